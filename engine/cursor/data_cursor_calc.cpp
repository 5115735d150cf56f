// Calculated fields of a cursor: their evaluation against a record buffer through the
// expression evaluator, the column callback that feeds the evaluator from the record,
// the ids under which descriptors name their expression trees, the field definitions
// of a server-side result with their expressions, and the last auto-increment value
// that the expression functions ask of the cursor.
//
// A descriptor never holds a pointer to its tree: its Expression is an id in the
// process-wide table below, so a stale or damaged id finds nothing instead of
// touching freed memory. A calculated field whose id finds no tree keeps its slot as
// it stands.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/blob_file.h"
#include "engine/core/data_types.h"
#include "engine/core/error_codes.h"
#include "engine/core/field_convert.h"
#include "engine/core/safe_object.h"
#include "engine/core/table_format.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_evaluator.h"
#include "engine/expr/exp_wire.h"
#include "platform/byte_codec.h"

namespace vizara {

namespace {

THandleTable<TExpToken>& CalcExpressions() {
  static THandleTable<TExpToken> table;
  return table;
}

// Sets a flag for the lifetime of the guard, also when the body raises.
class TFlagGuard {
 public:
  explicit TFlagGuard(bool& flag) : Flag(flag) { Flag = true; }
  ~TFlagGuard() { Flag = false; }
  TFlagGuard(const TFlagGuard&) = delete;
  TFlagGuard& operator=(const TFlagGuard&) = delete;

 private:
  bool& Flag;
};

bool IsStringType(uint8_t type) { return type == kTypeString; }

}  // namespace

// ---------------------------------------------------------------------------------
// Expression ids

int32_t RegisterCalcExpression(TExpToken* tree) {
  if (tree == nullptr) return 0;
  return int32_t(CalcExpressions().Add(tree));
}

void UnregisterCalcExpression(int32_t handle) {
  if (handle != 0) CalcExpressions().Remove(uint32_t(handle));
}

TExpToken* FindCalcExpression(int32_t handle) {
  if (handle == 0) return nullptr;
  return CalcExpressions().Find(uint32_t(handle), 0);
}

TCalcExpression::TCalcExpression(std::unique_ptr<TExpToken> tree)
    : Tree_(std::move(tree)), Handle_(RegisterCalcExpression(Tree_.get())) {}

TCalcExpression::~TCalcExpression() { UnregisterCalcExpression(Handle_); }

TCalcExpression::TCalcExpression(TCalcExpression&& other) noexcept
    : Tree_(std::move(other.Tree_)), Handle_(other.Handle_) {
  other.Handle_ = 0;
}

TCalcExpression& TCalcExpression::operator=(TCalcExpression&& other) noexcept {
  if (this != &other) {
    UnregisterCalcExpression(Handle_);
    Tree_ = std::move(other.Tree_);
    Handle_ = other.Handle_;
    other.Handle_ = 0;
  }
  return *this;
}

// ---------------------------------------------------------------------------------
// Evaluation

void TDataCursor::CalcFields(TRecord& record) {
  if (!HasCalcFields || Calculating) return;
  // Buffers made before the calculated fields were defined lack their slots.
  if (record.DataSize < int32_t(RecordSize)) record.SetDataSize(RecordSize);
  const TColumnCallback callback = [this](IExpressionOwner*, void* image, TExpToken& column) {
    GetCalcColumnValue(*static_cast<TRecord*>(image), column);
  };
  for (int32_t n = 1; n <= int32_t(FieldCount); ++n) {
    const FieldDescriptor& field = GetFieldDef(n);
    if (field.Calculated == 0) continue;
    TExpToken* tree = FindCalcExpression(field.Expression);
    if (tree == nullptr) continue;
    EvaluateExpression(tree, &record, this, callback, LocaleID);
    StoreCalcResult(n, field, *tree, record);
  }
}

// The result goes into the slot through the field writer. The value handed over is a
// copy bounded to the slot, so a result narrower than its field never lets the writer
// read past the token's buffer; a result of another type than the field's is
// converted, and one that cannot be converted is stored as NULL.
void TDataCursor::StoreCalcResult(int32_t n, const FieldDescriptor& field, const TExpToken& result,
                                  TRecord& record) {
  if (field.DataType == kTypeBlob) {
    StoreCalcBlob(field, result, record);
    return;
  }
  if (result.IsNull != 0) {
    SetFieldValue(n, record, nullptr, true, false);
    return;
  }
  const std::size_t available =
      std::size_t(std::clamp(result.DataSize, 0, result.ValueCapacity()));
  // Conversion to a string writes up to 256 bytes whatever the field's size.
  const std::size_t room =
      std::max<std::size_t>({std::size_t(field.PhysicalSize) + 1, available + 1, 257});
  std::vector<uint8_t> value(room, 0);
  std::memcpy(value.data(), result.Value(), available);
  const bool sameType = result.DataType == field.DataType ||
                        (IsStringType(result.DataType) && IsStringType(field.DataType));
  if (!sameType &&
      !ConvertFieldValue(result.DataType, uint16_t(std::min<int32_t>(result.DataSize, 0xFFFF)),
                         result.Scale, field.DataType, field.PhysicalSize, field.PhysicalDecimals,
                         value.data())) {
    SetFieldValue(n, record, nullptr, true, false);
    return;
  }
  SetFieldValue(n, record, value.data(), true, false);
}

// A calculated BLOB never has blocks in the BLOB file: a slot of a reference and a
// stamp cannot hold the value, and a buffer per computed record would outlive the
// record copies that name it. So the slot says only whether the value is empty, and
// opening the field computes the value into a buffer of its own (OpenBlob), which
// posts never stamp, write or store back. A slot that holds such a buffer while the
// record changes gets the new value in that buffer, so an open reader stays current.
void TDataCursor::StoreCalcBlob(const FieldDescriptor& field, const TExpToken& result,
                                TRecord& record) {
  std::vector<uint8_t> value;
  const bool hasValue = CalcBlobValue(field, result, value);
  uint8_t bytes[4] = {};
  bool isNull = false;
  ReadFieldValue(field, record, bytes, isNull);
  TBlobBuffer* open = FindOpenBlob(GetI32(bytes));
  if (open != nullptr && open->Field.Calculated != 0 &&
      open->Field.FieldNumber == field.FieldNumber) {
    open->Data = std::move(value);
    open->Size = int32_t(open->Data.size());
    open->Modified = false;
    record.Data[field.Offset] = open->Size > 0 ? 1 : 0;
    return;
  }
  WriteCalcBlobSlot(field, record, hasValue && !value.empty());
}

bool TDataCursor::CalcBlobValue(const FieldDescriptor& field, const TExpToken& result,
                                std::vector<uint8_t>& value) {
  value.clear();
  if (result.IsNull != 0) return false;
  const std::size_t available =
      std::size_t(std::clamp(result.DataSize, 0, result.ValueCapacity()));
  const uint8_t* bytes = result.Value();
  const bool memo = field.SubType == kSubMemo;
  if (IsStringType(result.DataType) ||
      (result.DataType == kTypeBlob && (memo || result.SubType == kSubMemo))) {
    // Texts end at their terminator.
    const std::size_t length =
        strnlen(reinterpret_cast<const char*>(bytes), available);
    value.assign(bytes, bytes + length);
  } else if (result.DataType == kTypeBlob) {
    value.assign(bytes, bytes + available);
  } else {
    // Any other value is stored as its text.
    std::vector<uint8_t> text(std::max<std::size_t>(available + 1, 257), 0);
    std::memcpy(text.data(), bytes, available);
    if (!ConvertFieldValue(result.DataType,
                           uint16_t(std::min<int32_t>(result.DataSize, 0xFFFF)), result.Scale,
                           kTypeString, 256, 0, text.data())) {
      return false;
    }
    value.assign(text.begin(), text.begin() + std::ptrdiff_t(strnlen(
                                                  reinterpret_cast<const char*>(text.data()),
                                                  text.size())));
  }
  return true;
}

bool TDataCursor::EvaluateCalcBlob(const FieldDescriptor& field, TRecord& record,
                                   std::vector<uint8_t>& value) {
  value.clear();
  TExpToken* tree = FindCalcExpression(field.Expression);
  if (tree == nullptr || Calculating) return false;
  if (record.DataSize < int32_t(RecordSize)) record.SetDataSize(RecordSize);
  const TColumnCallback callback = [this](IExpressionOwner*, void* image, TExpToken& column) {
    GetCalcColumnValue(*static_cast<TRecord*>(image), column);
  };
  EvaluateExpression(tree, &record, this, callback, LocaleID);
  return CalcBlobValue(field, *tree, value);
}

void TDataCursor::WriteCalcBlobSlot(const FieldDescriptor& field, TRecord& record,
                                    bool hasValue) {
  if (std::size_t(field.Offset) + 1 + field.PhysicalSize > record.Data.size()) {
    RaiseCursorError(VIZARA_HEADERCORRUPT);
  }
  uint8_t* at = record.Data.data() + field.Offset;
  std::memset(at + 1, 0, field.PhysicalSize);
  at[0] = hasValue ? 1 : 0;
}

bool TDataCursor::GetCalcColumnValue(TRecord& record, TExpToken& column) {
  if (Calculating) return true;
  TFlagGuard guard(Calculating);
  LoadColumnValue(record, column);
  return true;
}

// The column's value as the evaluator reads it: BLOBs whole (memos terminated), strings
// up to their terminator, a NULL as zero bytes.
void TDataCursor::LoadColumnValue(TRecord& record, TExpToken& column) {
  const FieldDescriptor* field = GetTableFieldDef(column.FieldNumber);
  if (field == nullptr) RaiseCursorError(VIZARA_OUTOFRANGE, std::to_string(column.FieldNumber));
  const bool memo = field->DataType == kTypeBlob && field->SubType == kSubMemo;
  bool isNull = false;
  if (field->DataType == kTypeBlob) {
    ReadFieldValue(*field, record, nullptr, isNull);
    if (isNull) {
      column.SetDataSize(memo ? 1 : 0);
      if (memo) column.Value()[0] = 0;
    } else {
      // A remote open names the server's buffer in the record and its free leaves
      // that name behind: the value is read through a copy, so that the record keeps
      // naming its stored value.
      std::unique_ptr<TRecord> copy;
      if (RemoteSession) {
        copy = MakeRecordBuffer();
        std::memcpy(copy->Data.data(), record.Data.data(),
                    std::min<std::size_t>(RecordSize, record.Data.size()));
      }
      TRecord& source = copy != nullptr ? *copy : record;
      const uint16_t number = uint16_t(column.FieldNumber);
      int32_t size = 0;
      OpenBlob(number, source, 1, true, true, size, false);
      try {
        size = std::max(size, 0);
        column.SetDataSize(memo ? size + 1 : size);
        int32_t copied = 0;
        if (size > 0) ReadBlob(number, source, 0, column.Value(), size, copied, true);
        if (memo) column.Value()[copied] = 0;
      } catch (...) {
        FreeBlob(number, source, true, true);
        throw;
      }
      FreeBlob(number, source, true, true);
    }
  } else if (field->FieldNumber == kRecordIDFieldNumber ||
             field->FieldNumber == kRecordHashFieldNumber) {
    // The header's pseudo fields: never NULL, a deferred hash computed on demand.
    if (field->DataType == kTypeString) {
      std::vector<char> text(std::size_t(field->PhysicalSize) + 1, '\0');
      ReadFieldValue(*field, record, text.data(), isNull);
      const std::size_t length = strnlen(text.data(), field->PhysicalSize);
      column.SetDataSize(int32_t(length) + 1);
      std::memcpy(column.Value(), text.data(), length);
      column.Value()[length] = 0;
    } else {
      if (column.ValueCapacity() < int32_t(field->PhysicalSize)) {
        column.SetBufferSize(field->PhysicalSize);
      }
      ReadFieldValue(*field, record, column.Value(), isNull);
    }
  } else {
    // Read in place from the record image: a null flag byte, then the value.
    const std::size_t size = field->PhysicalSize;
    if (std::size_t(field->Offset) + 1 + size > record.Data.size()) {
      RaiseCursorError(VIZARA_HEADERCORRUPT);
    }
    const uint8_t* at = record.Data.data() + field->Offset;
    isNull = at[0] == 0;
    if (field->DataType == kTypeString) {
      // The text up to its terminator, at most the field's size.
      const char* text = reinterpret_cast<const char*>(at + 1);
      const std::size_t length = isNull ? 0 : strnlen(text, size);
      column.SetDataSize(int32_t(length) + 1);
      std::memcpy(column.Value(), text, length);
      column.Value()[length] = 0;
    } else {
      if (column.ValueCapacity() < int32_t(size)) column.SetBufferSize(int32_t(size));
      uint8_t* value = column.Value();
      // The evaluator sees a NULL as zero bytes.
      if (isNull) {
        std::memset(value, 0, size);
      } else if (size == 8) {
        std::memcpy(value, at + 1, 8);
      } else if (size == 4) {
        std::memcpy(value, at + 1, 4);
      } else if (size == 2) {
        std::memcpy(value, at + 1, 2);
      } else {
        std::memcpy(value, at + 1, size);
      }
    }
  }
  column.IsNull = isNull ? 1 : 0;
}

// ---------------------------------------------------------------------------------
// Field definitions of a server-side result

void TDataCursor::ReadFieldDefs() {
  const std::vector<uint8_t> countItem = ReadReplyItem();
  if (countItem.size() < 2) RaiseCursorError(VIZARA_UNCOMPRESS);
  const int32_t count = GetI16(countItem.data());
  if (count < 0 || count > kMaxCursorFields) RaiseCursorError(VIZARA_FLDLIMIT);
  const bool olderNumbering = GetServerVersion() <= kServerVersionOldTokenKinds;
  std::vector<FieldDescriptor> fields;
  std::vector<TCalcExpression> expressions;
  fields.reserve(std::size_t(count));
  for (int32_t i = 0; i < count; ++i) {
    const std::vector<uint8_t> image = ReadReplyItem();
    if (image.size() != field_desc::kImageSize) RaiseCursorError(VIZARA_UNCOMPRESS);
    FieldDescriptor field = ReadFieldDescriptor(image.data());
    // The id a server sends means nothing here.
    field.Expression = 0;
    if (field.Calculated != 0) {
      const std::vector<uint8_t> lengthItem = ReadReplyItem();
      if (lengthItem.size() < 4) RaiseCursorError(VIZARA_UNCOMPRESS);
      const int32_t length = GetI32(lengthItem.data());
      const std::vector<uint8_t> wire = ReadReplyItem();
      if (length < 0 || std::size_t(length) != wire.size()) RaiseCursorError(VIZARA_UNCOMPRESS);
      std::unique_ptr<TExpToken> tree;
      if (length > 0) ReadExpression(wire.data(), wire.size(), tree, olderNumbering);
      if (tree != nullptr) {
        expressions.emplace_back(std::move(tree));
        field.Expression = expressions.back().Handle();
      }
    }
    fields.push_back(std::move(field));
  }
  std::vector<const FieldDescriptor*> pointers;
  pointers.reserve(fields.size());
  for (const FieldDescriptor& field : fields) pointers.push_back(&field);
  SetFieldDefs(count, pointers.data(), kMaxFieldNumber);
  // The server's cursor computes these fields too: their slots are part of its record.
  RemoteRecordSize = RecordSize;
  // Only now: replacing the definitions freed the trees of the former ones.
  for (TCalcExpression& expression : expressions) {
    OwnedCalcExpressions.push_back(std::move(expression));
  }
}

}  // namespace vizara
