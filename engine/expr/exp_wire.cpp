/*
 * Flattens an expression tree into one byte buffer and rebuilds it. Writing sets aside a node's
 * bytes, places its sub-trees behind them and fills in the node last, when the child positions are
 * known. Reading runs forward once with a single running position and demands that each child
 * start exactly there. WriteWireNode, ReadWireNode and WireNodeSize share one item order and one
 * size rule, so they have to change together. The older kind numbering is a separate pass over a
 * finished tree.
 */
#include "engine/expr/exp_wire.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "platform/byte_codec.h"

namespace vizara {

namespace {

// Never returns, so code after a failed check may rely on the condition. The position is a byte
// offset into the buffer.
[[noreturn]] void Damaged(std::size_t position, const char* what) {
  RaiseError(VIZARA_REMOTEINVREQUEST, {.Message = std::string("Damaged expression data at position ") +
                                                  std::to_string(position) + ": " + what});
}

bool KnownCode(uint8_t code) {
  return code == 0 || (code >= kCodeEqual && code <= kCodeOr) ||
         (code >= kCodeNegate && code <= kCodeCurrentGuid) ||
         (code >= kCodeNullIf && code <= kCodeThenList);
}

bool KnownDataType(uint8_t type) {
  return type <= kTypeWord || type == kTypeVarBytes || type == kTypeLargeInt;
}

// Judges the kind as it stands in the buffer, before any renumbering, which is why the older
// numbering needs a list of its own.
bool KnownKind(uint8_t kind, bool older) {
  if (older) {
    return kind == 0 || kind == 1 || kind == 2 || kind == 3 || kind == 4 || kind == 5 ||
           kind == 10 || kind == 12;
  }
  return kind <= kKindConstant || kind == kKindFunction;
}

// Upgraded reverses the mappings listed here: a column becomes 4, and 4 becomes a column again.
// Kinds that are not listed keep their number, so a mapping added to one function needs its
// counterpart in the other.
uint8_t Downgraded(uint8_t kind) {
  switch (kind) {
    case kKindExtendedBinary: return 12;
    case kKindColumn: return 4;
    case kKindConstant: return 5;
    case 7: return 6;
    case kKindFunction: return 10;
    default: return kind;
  }
}

uint8_t Upgraded(uint8_t kind) {
  switch (kind) {
    case 12: return kKindExtendedBinary;
    case 4: return kKindColumn;
    case 5: return kKindConstant;
    case 6: return 7;
    case 10: return kKindFunction;
    default: return kind;
  }
}

// ---- one node ------------------------------------------------------------------------

// Appends items at a running position, growing the buffer to exactly the end of the
// item when it is shorter (new bytes zero).
class ItemWriter {
 public:
  ItemWriter(std::vector<uint8_t>& buffer, int64_t at) : Buffer_(buffer), At_(at) {}

  // The item claims length bytes but only present bytes are copied. With length 10 and present 6
  // the position moves on by 14, and the last 4 bytes stay as the buffer has them, zero if newly
  // grown.
  void Bytes(const void* bytes, std::size_t length, std::size_t present) {
    // Growing first also ensures that length fits the int32 written next. The data pointer is
    // taken afterwards because growing can move the storage.
    Grow(At_ + 4 + static_cast<int64_t>(length));
    PutI32(Buffer_.data() + At_, static_cast<int32_t>(length));
    if (present > 0 && bytes != nullptr) std::memcpy(Buffer_.data() + At_ + 4, bytes, present);
    At_ += 4 + static_cast<int64_t>(length);
  }
  void Text(const std::string& text) { Bytes(text.data(), text.size(), text.size()); }
  void Byte(uint8_t value) { Bytes(&value, 1, 1); }
  void I16(int16_t value) {
    uint8_t b[2];
    PutI16(b, value);
    Bytes(b, 2, 2);
  }
  void I32(int32_t value) {
    uint8_t b[4];
    PutI32(b, value);
    Bytes(b, 4, 4);
  }
  int64_t At() const { return At_; }

 private:
  void Grow(int64_t end) {
    if (end > INT32_MAX) RaiseError(VIZARA_OSENOMEM, {.Message = "Expression too large to send"});
    if (static_cast<std::size_t>(end) > Buffer_.size()) Buffer_.resize(static_cast<std::size_t>(end), 0);
  }

  std::vector<uint8_t>& Buffer_;
  int64_t At_;
};

// Reads items at a running position; every length is checked against what remains.
class ItemReader {
 public:
  ItemReader(const uint8_t* buffer, std::size_t size, std::size_t at)
      : Buffer_(buffer), Size_(size), At_(at) {}

  const uint8_t* Bytes(std::size_t& length) {
    // At_ is compared first because the unsigned subtraction would wrap for a start beyond the
    // end. With 20 bytes and At_ at 10, 10 remain, so n may be at most 6 after its own 4 length
    // bytes.
    if (At_ > Size_ || Size_ - At_ < 4) Damaged(At_, "item length");
    const int32_t n = GetI32(Buffer_ + At_);
    if (n < 0 || static_cast<std::size_t>(n) > Size_ - At_ - 4) Damaged(At_, "item length");
    // Points into the caller's buffer without copying, so the result lasts only as long as that
    // buffer.
    const uint8_t* bytes = Buffer_ + At_ + 4;
    length = static_cast<std::size_t>(n);
    At_ += 4 + length;
    return bytes;
  }
  std::string Text(std::size_t limit) {
    std::size_t length = 0;
    const uint8_t* bytes = Bytes(length);
    if (length > limit) Damaged(At_, "text too long");
    return std::string(reinterpret_cast<const char*>(bytes), length);
  }
  const uint8_t* Fixed(std::size_t size) {
    std::size_t length = 0;
    const std::size_t at = At_;
    const uint8_t* bytes = Bytes(length);
    if (length != size) Damaged(at, "item size");
    return bytes;
  }
  uint8_t Byte() { return *Fixed(1); }
  int16_t I16() { return GetI16(Fixed(2)); }
  int32_t I32() { return GetI32(Fixed(4)); }
  std::size_t At() const { return At_; }
  std::size_t Remaining() const { return Size_ - At_; }

 private:
  const uint8_t* Buffer_;
  std::size_t Size_;
  std::size_t At_;
};

// A node of kind 0 stands for an empty argument slot and carries nothing.
bool IsEmptyNode(const TExpToken& node) {
  // A kind 0 node that holds data must be refused, not silently dropped. ArgumentsOffset needs no
  // test, as ReadWireNode accepts zero exactly when there are no arguments.
  return node.Kind == 0 && node.Text.empty() && node.Name.empty() && node.Code == 0 &&
         node.OptimizeLevel == 0 && node.FieldNumber == 0 && node.DataSize == 0 && node.IsNull == 0 &&
         node.CompareLength == 0 && node.NoCase == 0 && node.Reserved == 0 && node.DataType == 0 &&
         node.SubType == 0 && node.Scale == 0 && node.LeftOffset == 0 && node.RightOffset == 0 &&
         node.Arguments.empty();
}

}  // namespace

int32_t WriteWireNode(TExpToken& node, std::vector<uint8_t>& buffer, int32_t position) {
  node.WritePosition = position;
  ItemWriter w(buffer, position);
  w.Text(node.Text);
  w.Byte(node.Kind);
  w.Byte(node.Code);
  w.Byte(node.OptimizeLevel);
  w.Text(node.Name);
  w.I16(node.FieldNumber);
  // A negative DataSize goes out as 0, as WireNodeSize counts it. If DataSize is 12 and the
  // token's capacity 8, the item still claims 12 bytes but only 8 are read from the token.
  const int32_t size = node.DataSize > 0 ? node.DataSize : 0;
  w.I32(size);
  w.Bytes(node.Value(), static_cast<std::size_t>(size),
          static_cast<std::size_t>(std::max(0, std::min(size, node.ValueCapacity()))));
  w.Byte(node.IsNull);
  w.I32(node.CompareLength);
  w.Byte(node.NoCase);
  w.Byte(node.Reserved);
  w.Byte(node.DataType);
  w.Byte(node.SubType);
  w.Byte(node.Scale);
  w.I32(node.LeftOffset);
  w.I32(node.RightOffset);
  w.I32(static_cast<int32_t>(node.Arguments.size()));
  w.I32(node.ArgumentsOffset);
  return static_cast<int32_t>(w.At());
}

// Fills the node while reading, so a failure can leave it half changed. ReadExpression shields its
// caller by reading into tokens of its own.
int32_t ReadWireNode(TExpToken& node, const uint8_t* buffer, std::size_t size, int32_t position,
                     bool olderNumbering) {
  if (position < 0) Damaged(0, "position");
  const std::size_t start = static_cast<std::size_t>(position);
  ItemReader r(buffer, size, start);
  node.ReadPosition = position;
  node.Text = r.Text(size);
  node.Kind = r.Byte();
  node.Code = r.Byte();
  node.OptimizeLevel = r.Byte();
  node.Name = r.Text(255);
  node.FieldNumber = r.I16();
  const int32_t dataSize = r.I32();
  std::size_t length = 0;
  const uint8_t* value = r.Bytes(length);
  // The value's size is sent twice, as a number and as the item's length, and the two have to
  // agree.
  if (dataSize < 0 || static_cast<std::size_t>(dataSize) != length) Damaged(start, "value size");
  // One byte more than the value keeps a text terminated whatever the bytes say.
  node.SetBufferSize(dataSize + 1);
  if (length > 0) std::memcpy(node.Value(), value, length);
  node.Value()[length] = 0;
  node.DataSize = dataSize;
  node.IsNull = r.Byte();
  node.CompareLength = r.I32();
  node.NoCase = r.Byte();
  node.Reserved = r.Byte();
  node.DataType = r.Byte();
  node.SubType = r.Byte();
  node.Scale = r.Byte();
  node.LeftOffset = r.I32();
  node.RightOffset = r.I32();
  const int32_t count = r.I32();
  node.ArgumentsOffset = r.I32();
  if (!KnownKind(node.Kind, olderNumbering)) Damaged(start, "unknown kind");
  if (!KnownCode(node.Code)) Damaged(start, "unknown code");
  if (!KnownDataType(node.DataType)) Damaged(start, "unknown data type");
  if (node.CompareLength < 0) Damaged(start, "compare length");
  // Every argument takes at least one node's fixed bytes.
  if (count < 0 || static_cast<std::size_t>(count) > r.Remaining() / kWireNodeFixedSize) {
    Damaged(start, "argument count");
  }
  // A count without a position, or a position without a count, contradicts itself. Whether a
  // nonzero position is the right one is tested in Reader, which knows where the left and right
  // sub-trees end.
  if ((count == 0) != (node.ArgumentsOffset == 0)) Damaged(start, "argument position");
  // The count is bounded before this allocation: with 300 bytes remaining it is at most 2. The
  // entries stay null until Reader fills them.
  node.Arguments.clear();
  node.Arguments.resize(static_cast<std::size_t>(count));
  return static_cast<int32_t>(r.At());
}

namespace {

// ---- whole trees ---------------------------------------------------------------------

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& buffer) : Buffer_(buffer) {}

  // One frame per level of the tree: the node's own work (its size, its bytes) stays
  // out of line, and an empty argument slot is written from one shared node, so that a
  // tree as deep as the reader accepts fits the stack in every build.
  int64_t Write(TExpToken* token, int64_t p) {
    TExpToken& node = token != nullptr ? *token : Empty_;
    // r is where the next sub-tree starts. A root of 111 bytes with a lone left node of 115 puts
    // that node at 111 and the right sub-tree at 226.
    int64_t r = p + NodeSize(node);
    // A token may carry offsets from an earlier write or read; without this reset a child it no
    // longer has would leave a stale position.
    node.LeftOffset = 0;
    node.RightOffset = 0;
    node.ArgumentsOffset = 0;
    if (node.Left) {
      node.LeftOffset = Position(r);
      r = Write(node.Left.get(), r);
    }
    if (node.Right) {
      node.RightOffset = Position(r);
      r = Write(node.Right.get(), r);
    }
    if (!node.Arguments.empty()) {
      // One position serves all arguments because they follow each other. A null slot still gets a
      // node, so later arguments keep their index.
      node.ArgumentsOffset = Position(r);
      for (auto& argument : node.Arguments) r = Write(argument.get(), r);
    }
    // Comes last because the three offsets are among the node's bytes. If there were children,
    // they have already grown the buffer past this node, and the gap they left is filled here.
    WriteNode(node, p);
    return r;
  }

 private:
  static int32_t Position(int64_t r) {
    if (r > INT32_MAX) RaiseError(VIZARA_OSENOMEM, {.Message = "Expression too large to send"});
    return static_cast<int32_t>(r);
  }

  [[gnu::noinline]] static int64_t NodeSize(const TExpToken& node) { return WireNodeSize(node); }
  [[gnu::noinline]] void WriteNode(TExpToken& node, int64_t p) {
    node.WriteToStream(Buffer_, Position(p));
  }

  std::vector<uint8_t>& Buffer_;
  TExpToken Empty_;
};

// The sub-trees follow their node in pre-order, so each child position must be the
// running position where it is read.
class Reader {
 public:
  Reader(const uint8_t* buffer, std::size_t size, bool older)
      : Buffer_(buffer), Size_(size), Older_(older) {}

  // Reads the sub-tree at p; an empty argument node gives null.
  std::unique_ptr<TExpToken> Read(std::size_t& p, int32_t depth, bool argument) {
    // Bounds the recursion, which takes one call per level. The root is level 1, so level 4096
    // passes and 4097 is refused.
    if (depth > kMaxWireDepth) Damaged(p, "tree too deep");
    const std::size_t start = p;
    auto token = std::make_unique<TExpToken>();
    TExpToken& node = *token;
    p = static_cast<std::size_t>(node.ReadFromStream(Buffer_, Size_, static_cast<int32_t>(p), Older_));
    const std::size_t count = node.Arguments.size();
    // A missing Left or Right is told by offset 0, so a kind 0 node means an empty slot only in an
    // argument's place. As the root or a side child it is damage.
    if (node.Kind == 0) {
      if (!argument || !IsEmptyNode(node)) Damaged(start, "empty node");
      return nullptr;
    }
    if (node.LeftOffset != 0) {
      // A negative offset becomes a huge unsigned number and fails too. Equality with p also rules
      // out shared, overlapping or looping sub-trees.
      if (static_cast<std::size_t>(node.LeftOffset) != p) Damaged(start, "left position");
      node.Left = Read(p, depth + 1, false);
    }
    if (node.RightOffset != 0) {
      if (static_cast<std::size_t>(node.RightOffset) != p) Damaged(start, "right position");
      node.Right = Read(p, depth + 1, false);
    }
    if (count > 0) {
      if (static_cast<std::size_t>(node.ArgumentsOffset) != p) Damaged(start, "argument position");
      for (std::size_t i = 0; i < count; ++i) node.SetArgument(i, Read(p, depth + 1, true));
    }
    return token;
  }

 private:
  const uint8_t* Buffer_;
  std::size_t Size_;
  bool Older_;
};

// Missing sides and empty argument slots arrive here as null. The map sees only the node's own
// kind, so the order of visits does not affect the result.
void Renumber(TExpToken* tree, uint8_t (*map)(uint8_t)) {
  if (tree == nullptr) return;
  Renumber(tree->Left.get(), map);
  Renumber(tree->Right.get(), map);
  for (auto& argument : tree->Arguments) Renumber(argument.get(), map);
  tree->Kind = map(tree->Kind);
}

}  // namespace

// Summed in 64 bits so that large parts cannot wrap. A Text of 5 bytes, a Name of 3 and a DataSize
// of 8 give 111 + 5 + 3 + 8 = 127.
int64_t WireNodeSize(const TExpToken& token) {
  return int64_t{kWireNodeFixedSize} + static_cast<int64_t>(token.Text.size()) +
         static_cast<int64_t>(token.Name.size()) + (token.DataSize > 0 ? token.DataSize : 0);
}

// Stops at INT32_MAX instead of wrapping to a negative size.
int32_t TExpToken::NodeSize() const {
  return static_cast<int32_t>(std::min<int64_t>(WireNodeSize(*this), INT32_MAX));
}

int32_t TExpToken::WriteToStream(std::vector<uint8_t>& buffer, int32_t position) {
  return WriteWireNode(*this, buffer, position);
}

int32_t TExpToken::ReadFromStream(const uint8_t* buffer, std::size_t size, int32_t position,
                                  bool olderNumbering) {
  return ReadWireNode(*this, buffer, size, position, olderNumbering);
}

int32_t WriteExpression(TExpToken* tree, std::vector<uint8_t>& buffer) {
  if (tree == nullptr) return 0;
  // Clearing also keeps old bytes out of the result: the part of a value beyond the token's
  // storage is not written and is zero only because it is newly grown.
  buffer.clear();
  Writer writer(buffer);
  int64_t end = writer.Write(tree, 0);
  buffer.resize(static_cast<std::size_t>(end));
  return static_cast<int32_t>(end);
}

int32_t ReadExpression(const uint8_t* buffer, std::size_t size, std::unique_ptr<TExpToken>& tree,
                       bool olderNumbering) {
  if (buffer == nullptr) return 0;
  // Node positions are passed as int32, so the size is limited before Reader casts one.
  if (size > static_cast<std::size_t>(INT32_MAX)) Damaged(0, "buffer too large");
  Reader reader(buffer, size, olderNumbering);
  std::size_t p = 0;
  std::unique_ptr<TExpToken> root = reader.Read(p, 1, false);
  if (p != size) Damaged(p, "bytes after the expression");
  // Waits for the whole tree because KnownKind has to see the older numbers. The root is not null
  // here, as Reader refuses a kind 0 node in its place.
  if (olderNumbering) UpgradeTokenKinds(root.get());
  tree = std::move(root);
  return static_cast<int32_t>(p);
}

void DowngradeTokenKinds(TExpToken* tree) { Renumber(tree, Downgraded); }

void UpgradeTokenKinds(TExpToken* tree) { Renumber(tree, Upgraded); }

}  // namespace vizara
