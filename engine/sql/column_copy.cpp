/*
 * Picks out the result columns that can be moved as stored bytes and moves them from record to
 * record. SourceOf makes the choice from the prepared query, and Copy relies on it: it does not
 * check again that the two fields are alike. Copy works on the record images through CopyBytes or
 * CopyText and falls back to reading and storing the value through the cursors when there is no
 * row or a field lies outside its image. In an image a field is one flag byte, 0 for NULL,
 * followed by PhysicalSize bytes of value.
 */
#include "engine/sql/column_copy.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/cursor/data_cursor.h"

namespace vizara {

namespace {

// The largest field copied.
constexpr uint16_t kMaxCopiedSize = 16;

// Types whose value the evaluator reads and the result stores as the field's bytes.
bool CopiedAlike(uint8_t type) {
  // A type not listed here is evaluated, so leaving one out costs speed and not correctness.
  switch (type) {
    case kTypeSmallInt:
    case kTypeInteger:
    case kTypeWord:
    case kTypeLargeInt:
    case kTypeFloat:
    case kTypeDate:
    case kTypeTime:
    case kTypeTimestamp:
      return true;
    default:
      return false;
  }
}

}  // namespace

TSourceTable* TColumnCopy::SourceOf(TDataQuery& query, const TResultField& column, bool texts) {
  // An aggregate's value is not that of the current row, so there is no field to copy it from.
  if (column.AggregateExpression || column.AggregateKind != kAggregateNone ||
      column.Expression == nullptr) {
    return nullptr;
  }
  const TExpToken& token = *column.Expression;
  TDataCursor* result = query.ResultCursor;
  const bool text = texts && token.DataType == kTypeString;
  // The column must keep its type on the way into the result, since a byte copy converts nothing;
  // a remote session on either side also leaves it to the evaluator.
  if (token.Kind != kKindColumn || token.FieldNumber <= 0 || result == nullptr ||
      result->RemoteSession || (!CopiedAlike(token.DataType) && !text) ||
      token.DataType != column.ResultType.DataType) {
    return nullptr;
  }
  for (const auto& table : query.Prepared.SourceTables) {
    if (static_cast<const ISourceTable*>(table.get()) != token.SourceTable) continue;
    if (table->Cursor == nullptr || table->Cursor->RemoteSession) return nullptr;
    const FieldDescriptor* source = table->Cursor->GetTableFieldDef(token.FieldNumber);
    const FieldDescriptor& target = result->GetFieldDef(column.ResultNumber);
    if (source == nullptr || source->DataType != token.DataType ||
        !(text ? TextAlike(*source, target) : StoredAlike(*source, target))) {
      return nullptr;
    }
    return table.get();
  }
  // The column is bound to no source table of this query.
  return nullptr;
}

void TColumnCopy::Copy(TDataCursor& result, TRecord& row, const TResultField& column,
                       TSourceTable& source) {
  TFields fields;
  Copy(result, row, column, source, fields);
}

void TColumnCopy::Copy(TDataCursor& result, TRecord& row, const TResultField& column,
                       TSourceTable& source, TFields& fields) {
  // To is tested for the first use because From may rightly be nullptr after a lookup. Only the
  // source cursor is compared, so a TFields must stay with one column and one result cursor.
  if (fields.SourceCursor != source.Cursor.get() || fields.To == nullptr) {
    fields.SourceCursor = source.Cursor.get();
    fields.From = source.Cursor->GetTableFieldDef(column.Expression->FieldNumber);
    fields.To = &result.GetFieldDef(column.ResultNumber);
  }
  const FieldDescriptor* from = fields.From;
  const bool text = from != nullptr && from->DataType == kTypeString;
  if (!source.NullRow && source.RecordBuffer != nullptr && from != nullptr) {
    // SourceOf found the two fields stored alike (or texts alike).
    const FieldDescriptor& to = *fields.To;
    if (text ? CopyText(*from, *source.RecordBuffer, to, row)
             : CopyBytes(*from, *source.RecordBuffer, to, row)) {
      // Needed here because the bytes went into the row without SetFieldValue.
      result.CalcFields(row);
      return;
    }
  }
  // The row of NULLs of an outer join, or a record too short for its field, which is
  // read as the evaluator reads it and fails as that read does.
  bool isNull = true;
  alignas(8) uint8_t small[kMaxCopiedSize] = {};
  std::vector<uint8_t> large;
  uint8_t* bytes = small;
  if (!source.NullRow && source.RecordBuffer != nullptr) {
    // Text needs a byte beyond its field: a field of 15 fits the 16 bytes of small, one of 16
    // needs 17 and takes the vector.
    if (text && std::size_t(from->PhysicalSize) + 1 > kMaxCopiedSize) {
      large.assign(std::size_t(from->PhysicalSize) + 1, 0);
      bytes = large.data();
    }
    source.Cursor->GetTableFieldValue(column.Expression->FieldNumber, *source.RecordBuffer, bytes,
                                      isNull);
  }
  // With no row to read, isNull is still true and the field is stored as NULL.
  result.SetFieldValue(column.ResultNumber, row, isNull ? nullptr : bytes, false, false);
}

bool TColumnCopy::StoredAlike(const FieldDescriptor& from, const FieldDescriptor& to) {
  return from.FieldNumber > 0 && to.FieldNumber > 0 && to.Calculated == 0 &&
         CopiedAlike(from.DataType) && to.DataType == from.DataType &&
         from.PhysicalSize <= kMaxCopiedSize && to.PhysicalSize == from.PhysicalSize;
}

bool TColumnCopy::CopyBytes(const FieldDescriptor& from, const TRecord& source,
                            const FieldDescriptor& to, TRecord& target) {
  const std::size_t size = to.PhysicalSize;
  // The flag byte counts too: a field of 4 bytes at offset 10 takes bytes 10 to 14, so the image
  // must hold at least 15.
  if (from.PhysicalSize != size || std::size_t(from.Offset) + 1 + size > source.Data.size() ||
      std::size_t(to.Offset) + 1 + size > target.Data.size()) {
    return false;
  }
  const uint8_t* in = source.Data.data() + from.Offset;
  uint8_t* out = target.Data.data() + to.Offset;
  if (in[0] != 0) {
    out[0] = 1;
    // The usual sizes as copies of their own length, which need no call.
    switch (size) {
      case 4: std::memcpy(out + 1, in + 1, 4); break;
      case 8: std::memcpy(out + 1, in + 1, 8); break;
      case 2: std::memcpy(out + 1, in + 1, 2); break;
      default: std::memcpy(out + 1, in + 1, size); break;
    }
  } else {
    // Clears flag and value together, so no bytes of an earlier value stay behind a NULL.
    std::memset(out, 0, size + 1);
  }
  return true;
}

// Wide strings are left out because CopyText measures and trims in single bytes, and a target with
// a CharCase because its letters might have to change.
bool TColumnCopy::TextAlike(const FieldDescriptor& from, const FieldDescriptor& to) {
  return from.FieldNumber > 0 && to.FieldNumber > 0 && from.Calculated == 0 &&
         to.Calculated == 0 && from.DataType == kTypeString && to.DataType == kTypeString &&
         from.SubType != kSubWide && to.SubType != kSubWide && to.CharCase == 0 &&
         to.PhysicalSize == from.PhysicalSize;
}

bool TColumnCopy::CopyText(const FieldDescriptor& from, const TRecord& source,
                           const FieldDescriptor& to, TRecord& target) {
  const std::size_t size = to.PhysicalSize;
  if (std::size_t(from.Offset) + 1 + from.PhysicalSize > source.Data.size() ||
      std::size_t(to.Offset) + 1 + size > target.Data.size()) {
    return false;
  }
  const uint8_t* in = source.Data.data() + from.Offset;
  uint8_t* out = target.Data.data() + to.Offset;
  // Clearing first leaves zeros behind a short text and, as the text may fill at most size - 1
  // bytes, a terminator after a long one: with size 5, "ABCDE" is stored as "ABCD".
  std::memset(out + 1, 0, size);
  std::size_t length = 0;
  if (in[0] != 0) {
    // The value read is the text up to its terminator; the store keeps what fits its
    // room (a terminator's byte short of the field) and drops trailing blanks.
    const std::size_t room = size > 0 ? size - 1 : 0;
    length = strnlen(reinterpret_cast<const char*>(in + 1),
                     std::min<std::size_t>(from.PhysicalSize, room));
    std::memcpy(out + 1, in + 1, length);
    // The value starts at out + 1, so out[length] is its last character: "ab" with two blanks goes
    // from length 4 to 2. A text of blanks alone comes down to 0 and so becomes NULL, while a
    // kSubFixed field keeps its blanks.
    if (to.SubType != kSubFixed) {
      while (length > 0 && out[length] == ' ') out[length--] = 0;
    }
  }
  // An empty text is NULL.
  out[0] = length > 0 ? 1 : 0;
  return true;
}

}  // namespace vizara
