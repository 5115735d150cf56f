/*
 * Manages what an expression node owns: its operands, its value bytes and the handle by which a
 * long string can be found again. The typed setters size the buffer first and then store the
 * bytes, while the copying methods differ in whether they take the whole node, its operands too,
 * or just the value. GetValue hands out a long string as a length and a handle, which
 * FindValueHandle resolves through a process-wide table under a lock. The destructor takes the
 * handle out of that table, so a look-up does not return a destroyed token.
 */
#include "engine/expr/exp_token.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "engine/core/data_types.h"
#include "engine/expr/exp_program.h"
#include "engine/expr/like_matcher.h"
#include "platform/byte_codec.h"
#include "platform/short_string.h"

namespace vizara {

namespace {

// Long string values leave the token as a 32-bit handle instead of an address; the
// table maps live handles to their tokens so a stale handle finds nothing.
struct ValueHandleTable {
  std::mutex Lock;
  std::unordered_map<uint32_t, const TExpToken*> Tokens;
  uint32_t Next = 1;
};

ValueHandleTable& Handles() {
  static ValueHandleTable table;
  return table;
}

// Only ASCII letters are folded; bytes above 127 must match exactly.
bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

TExpToken::TExpToken() : Buffer_(kMinBufferSize) {}

TExpToken::~TExpToken() {
  // Zero means no handle was ever given out, so most of the work and the lock are skipped for such
  // tokens.
  if (Handle_ != 0) {
    ValueHandleTable& table = Handles();
    std::lock_guard<std::mutex> guard(table.Lock);
    table.Tokens.erase(Handle_);
  }
  // Freed with an explicit stack so that a very deep tree cannot exhaust the call stack.
  std::vector<std::unique_ptr<TExpToken>> pending;
  // Operands are moved out before their token is destroyed, so the destructor that then runs for
  // it finds none and does not recurse.
  auto collect = [&pending](TExpToken& token) {
    if (token.Left) pending.push_back(std::move(token.Left));
    if (token.Right) pending.push_back(std::move(token.Right));
    for (auto& argument : token.Arguments) {
      if (argument) pending.push_back(std::move(argument));
    }
    token.Arguments.clear();
  };
  collect(*this);
  while (!pending.empty()) {
    std::unique_ptr<TExpToken> token = std::move(pending.back());
    pending.pop_back();
    collect(*token);
  }
}

// Small and large sizes behave differently. With a buffer of 5000 bytes, a request for 10 cuts it
// to 1016, while a request for 3000 leaves it at 5000. Bytes added by growth are zero.
void TExpToken::ResizeBuffer(int32_t size) {
  if (size <= 0) {
    Buffer_.clear();
    Buffer_.shrink_to_fit();
  } else if (size <= kMinBufferSize) {
    Buffer_.resize(kMinBufferSize, 0);
  } else if (static_cast<std::size_t>(size) > Buffer_.size()) {
    Buffer_.resize(static_cast<std::size_t>(size), 0);
  }
}

void TExpToken::SetDataSize(int32_t size) {
  if (size < 0) size = 0;
  // A zero size keeps the buffer (NULL and empty values are still read from it) and
  // brings a freed one back.
  if (size != DataSize || static_cast<std::size_t>(size) > Buffer_.size() || Buffer_.empty()) {
    DataSize = size;
    // The lower bound of 1 matters when a freed buffer is brought back for size 0, since
    // SetBufferSize(0) would free it again.
    if (size > 0 || Buffer_.empty()) SetBufferSize(std::max(size, 1));
  }
}

void TExpToken::Assign(const TExpToken& other) {
  if (&other == this) return;
  // The program's steps point at the tokens and types of the tree as it was, so it must not
  // outlive this change.
  Program.reset();
  Text = other.Text;
  Kind = other.Kind;
  Code = other.Code;
  OptimizeLevel = other.OptimizeLevel;
  EstimatedCount = other.EstimatedCount;
  EstimatedCost = other.EstimatedCost;
  TreeDepth = other.TreeDepth;
  Name = other.Name;
  FieldNumber = other.FieldNumber;
  TableName = other.TableName;
  SourceTable = other.SourceTable;
  Owner = other.Owner;
  Functions = other.Functions;
  IsNull = other.IsNull;
  CompareLength = other.CompareLength;
  NoCase = other.NoCase;
  Reserved = other.Reserved;
  DataType = other.DataType;
  SubType = other.SubType;
  DataSize = other.DataSize;
  Scale = other.Scale;
  Parent = other.Parent;
  Height = other.Height;
  Buffer_ = other.Buffer_;
}

void TExpToken::TakeOver(std::unique_ptr<TExpToken> source) {
  if (!source || source.get() == this) return;
  // Detach this token's operands first: the source may live among them and must stay
  // alive until its fields and operands have moved over.
  std::unique_ptr<TExpToken> oldLeft = std::move(Left);
  std::unique_ptr<TExpToken> oldRight = std::move(Right);
  std::vector<std::unique_ptr<TExpToken>> oldArguments = std::move(Arguments);
  Arguments.clear();
  TExpToken* owned = source.get();
  // The source may still be held here as an operand while the parameter owns it too; letting go of
  // this second hold prevents a double free.
  if (oldLeft.get() == owned) oldLeft.release();
  if (oldRight.get() == owned) oldRight.release();
  for (auto& argument : oldArguments) {
    if (argument.get() == owned) argument.release();
  }
  Assign(*source);
  Left = std::move(source->Left);
  Right = std::move(source->Right);
  Arguments = std::move(source->Arguments);
  source->Arguments.clear();
  // Children that named the source as parent would be left pointing at a freed token, so they are
  // turned to this one. Other parent references stay as they are.
  for (TExpToken* child : {Left.get(), Right.get()}) {
    if (child && child->Parent == owned) child->Parent = this;
  }
  for (auto& argument : Arguments) {
    if (argument && argument->Parent == owned) argument->Parent = this;
  }
}

void TExpToken::AssignValue(const TExpToken& other) {
  if (&other == this) return;
  // Makes room for the source's whole buffer, which is copied regardless of DataSize. A source
  // whose buffer was freed still leaves a usable one here, with no bytes copied.
  SetBufferSize(std::max(other.ValueCapacity(), 1));
  if (other.ValueCapacity() > 0) {
    std::memcpy(Buffer_.data(), other.Buffer_.data(), other.Buffer_.size());
  }
  IsNull = other.IsNull;
  DataType = other.DataType;
  SubType = other.SubType;
  DataSize = other.DataSize;
  Scale = other.Scale;
}

bool TExpToken::IsLongString() const {
  // DataSize counts the terminator: 513 is a text of 512 characters and stays inline, 514 is the
  // first long one.
  return DataType == kTypeString && DataSize - 1 > kMaxInlineStringLength;
}

uint32_t TExpToken::ValueHandle() const {
  // A token keeps its first handle for life, so repeated reads of its value give the same number.
  if (Handle_ != 0) return Handle_;
  ValueHandleTable& table = Handles();
  std::lock_guard<std::mutex> guard(table.Lock);
  uint32_t id = table.Next;
  // Handles stay within 1 to 0x7FFFFFFF, positive as a signed 32-bit number, with zero kept for
  // "none". After the top the search wraps to 1 and steps over handles still in use.
  while (id == 0 || id > 0x7FFFFFFFu || table.Tokens.count(id) != 0) {
    id = (id == 0 || id > 0x7FFFFFFFu) ? 1 : id + 1;
  }
  table.Next = id + 1;
  table.Tokens[id] = this;
  Handle_ = id;
  return id;
}

// The lock covers only the look-up, so the caller must see to it that the token lives while the
// result is used.
const TExpToken* TExpToken::FindValueHandle(uint32_t handle) {
  ValueHandleTable& table = Handles();
  std::lock_guard<std::mutex> guard(table.Lock);
  auto found = table.Tokens.find(handle);
  return found == table.Tokens.end() ? nullptr : found->second;
}

uint8_t TExpToken::GetValueType() const { return IsLongString() ? uint8_t{kTypeBlob} : DataType; }

uint8_t TExpToken::GetValueSubType() const { return IsLongString() ? uint8_t{kSubMemo} : SubType; }

// The 8 bytes match what GetValue writes for a long string; type, subtype, size and value all
// depend on IsLongString and must keep agreeing.
int32_t TExpToken::GetValueSize() const { return IsLongString() ? 8 : DataSize; }

void TExpToken::GetValue(uint8_t* destination) const {
  if (IsLongString()) {
    // The length leaves out the terminator: a DataSize of 601 is written as 600, with the handle 4
    // bytes further on. The destination needs room for GetValueSize bytes.
    PutI32(destination, DataSize - 1);
    PutU32(destination + 4, ValueHandle());
    return;
  }
  int32_t size = std::min(DataSize, ValueCapacity());
  if (size > 0) std::memcpy(destination, Buffer_.data(), static_cast<std::size_t>(size));
}

bool TExpToken::SameToken(const TExpToken& a, const TExpToken& b) {
  if (a.Kind != b.Kind || a.Code != b.Code || !SameText(a.Name, b.Name) ||
      !SameText(a.TableName, b.TableName) || a.CompareLength != b.CompareLength ||
      a.NoCase != b.NoCase || a.Reserved != b.Reserved || a.DataType != b.DataType ||
      a.SubType != b.SubType || a.DataSize != b.DataSize || a.Scale != b.Scale) {
    return false;
  }
  // Only a constant's value belongs to its identity; in other nodes the buffer holds whatever the
  // last evaluation left there.
  if (a.Kind == kKindConstant) {
    if (a.IsNull != b.IsNull) return false;
    int32_t size = a.DataSize;
    // A size beyond either buffer, as after the buffer was freed, makes the tokens unequal and
    // keeps memcmp within both.
    if (size > a.ValueCapacity() || size > b.ValueCapacity()) return false;
    if (size > 0 && std::memcmp(a.Value(), b.Value(), static_cast<std::size_t>(size)) != 0) {
      return false;
    }
  }
  return true;
}

void TExpToken::SetArgument(std::size_t index, std::unique_ptr<TExpToken> token) {
  if (index >= Arguments.size()) Arguments.resize(index + 1);
  Arguments[index] = std::move(token);
}

void TExpToken::AddArgument(std::unique_ptr<TExpToken> token) {
  Arguments.push_back(std::move(token));
}

void TExpToken::SetStringValue(const std::string& text) {
  std::size_t length = text.size();
  // Sizing comes first because it may move the buffer. The extra byte is for the terminator, so an
  // empty text has DataSize 1. DataType and IsNull are left to the caller.
  SetDataSize(static_cast<int32_t>(length + 1));
  if (length > 0) std::memcpy(Buffer_.data(), text.data(), length);
  Buffer_[length] = 0;
}

std::string TExpToken::StringValue() const {
  int32_t size = std::min(DataSize, ValueCapacity());
  if (size <= 0) return std::string();
  const char* start = reinterpret_cast<const char*>(Buffer_.data());
  // The text ends at the first zero byte or at the size, so a value without a terminator is read
  // within its bounds, and one stored with a zero inside comes back shorter.
  return std::string(start, strnlen(start, static_cast<std::size_t>(size)));
}

// Like the other numeric setters, this changes only the size and the bytes; the caller sets
// DataType and clears IsNull.
void TExpToken::SetInt16Value(int16_t value) {
  SetDataSize(2);
  PutI16(Buffer_.data(), value);
}

void TExpToken::SetInt32Value(int32_t value) {
  SetDataSize(4);
  PutI32(Buffer_.data(), value);
}

void TExpToken::SetInt64Value(int64_t value) {
  SetDataSize(8);
  PutI64(Buffer_.data(), value);
}

void TExpToken::SetFloatValue(double value) {
  SetDataSize(8);
  PutF64(Buffer_.data(), value);
}

}  // namespace vizara
