#include "engine/sql/column_copy.h"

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

TSourceTable* TColumnCopy::SourceOf(TDataQuery& query, const TResultField& column) {
  if (column.AggregateExpression || column.AggregateKind != kAggregateNone ||
      column.Expression == nullptr) {
    return nullptr;
  }
  const TExpToken& token = *column.Expression;
  TDataCursor* result = query.ResultCursor;
  if (token.Kind != kKindColumn || token.FieldNumber <= 0 || result == nullptr ||
      result->RemoteSession || !CopiedAlike(token.DataType) ||
      token.DataType != column.ResultType.DataType) {
    return nullptr;
  }
  for (const auto& table : query.Prepared.SourceTables) {
    if (static_cast<const ISourceTable*>(table.get()) != token.SourceTable) continue;
    if (table->Cursor == nullptr || table->Cursor->RemoteSession) return nullptr;
    const FieldDescriptor* source = table->Cursor->GetTableFieldDef(token.FieldNumber);
    const FieldDescriptor& target = result->GetFieldDef(column.ResultNumber);
    if (source == nullptr || source->DataType != token.DataType ||
        !StoredAlike(*source, target)) {
      return nullptr;
    }
    return table.get();
  }
  return nullptr;
}

void TColumnCopy::Copy(TDataCursor& result, TRecord& row, const TResultField& column,
                       TSourceTable& source) {
  if (!source.NullRow && source.RecordBuffer != nullptr) {
    // SourceOf found the two fields stored alike.
    const FieldDescriptor* from = source.Cursor->GetTableFieldDef(column.Expression->FieldNumber);
    if (from != nullptr &&
        CopyBytes(*from, *source.RecordBuffer, result.GetFieldDef(column.ResultNumber), row)) {
      result.CalcFields(row);
      return;
    }
  }
  alignas(8) uint8_t bytes[kMaxCopiedSize] = {};
  bool isNull = true;
  if (!source.NullRow && source.RecordBuffer != nullptr) {
    source.Cursor->GetTableFieldValue(column.Expression->FieldNumber, *source.RecordBuffer, bytes,
                                      isNull);
  }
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
  if (from.PhysicalSize != size || std::size_t(from.Offset) + 1 + size > source.Data.size() ||
      std::size_t(to.Offset) + 1 + size > target.Data.size()) {
    return false;
  }
  const uint8_t* in = source.Data.data() + from.Offset;
  uint8_t* out = target.Data.data() + to.Offset;
  if (in[0] != 0) {
    out[0] = 1;
    std::memcpy(out + 1, in + 1, size);
  } else {
    std::memset(out, 0, size + 1);
  }
  return true;
}

}  // namespace vizara
