#include "engine/sql/order_probe.h"

#include <algorithm>

#include "engine/core/data_types.h"
#include "engine/core/index_format.h"
#include "engine/cursor/data_cursor.h"

namespace vizara {

namespace {

bool PlainColumn(const TResultField& column) {
  if (column.AggregateExpression || column.AggregateKind != kAggregateNone ||
      column.Expression == nullptr || column.ResultType.DataType == kTypeBlob) {
    return false;
  }
  const uint8_t kind = column.Expression->Kind;
  return kind == kKindColumn || kind == kKindConstant;
}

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

// The source table a plain column of a fixed-size type is copied from, or nullptr.
TSourceTable* DirectSource(TDataQuery& query, const TResultField& column) {
  const TExpToken& token = *column.Expression;
  TDataCursor* result = query.ResultCursor;
  if (token.Kind != kKindColumn || token.FieldNumber <= 0 || result == nullptr ||
      result->RemoteSession || !CopiedAlike(token.DataType) ||
      token.DataType != column.ResultType.DataType) {
    return nullptr;
  }
  for (const auto& table : query.SourceTables) {
    if (static_cast<const ISourceTable*>(table.get()) != token.SourceTable) continue;
    if (table->Cursor == nullptr || table->Cursor->RemoteSession) return nullptr;
    const FieldDescriptor* source = table->Cursor->GetTableFieldDef(token.FieldNumber);
    const FieldDescriptor& target = result->GetFieldDef(column.ResultNumber);
    if (source == nullptr || source->DataType != token.DataType || source->PhysicalSize > 16 ||
        target.DataType != token.DataType || target.PhysicalSize != source->PhysicalSize) {
      return nullptr;
    }
    return table.get();
  }
  return nullptr;
}

}  // namespace

TOrderProbe::TOrderProbe(TDataQuery& query, TResultRows& rows) : Query(query), Rows(rows) {
  if (!query.HasOrderBy || query.OrderByItems.empty()) return;
  for (const auto& column : query.ResultFields) {
    if (!PlainColumn(*column)) return;
  }
  // The key holds as many ORDER BY columns as the result's primary index does.
  const std::size_t count =
      std::min<std::size_t>(query.OrderByItems.size(), kMaxIndexKeyFields - 1);
  std::vector<TColumn> columns;
  for (std::size_t i = 0; i < count; ++i) {
    const uint16_t number = query.OrderByItems[i]->ColumnNumber;
    const auto found = std::find_if(query.ResultFields.begin(), query.ResultFields.end(),
                                    [number](const auto& column) {
                                      return number != 0 && column->ResultNumber == number;
                                    });
    if (found == query.ResultFields.end()) return;
    columns.push_back({found->get(), DirectSource(query, **found)});
  }
  Columns = std::move(columns);
}

void TOrderProbe::Build(TRecord& row) {
  for (const TColumn& column : Columns) {
    TResultField& field = *column.Field;
    TSourceTable* source = column.Source;
    if (source == nullptr) {
      Query.EvaluateOverSource(field.Expression.get());
      Rows.StoreValue(row, field.ResultNumber, field.ResultType, *field.Expression);
      continue;
    }
    // As the column reads: NULL on a row of NULLs of an OUTER join.
    alignas(8) uint8_t bytes[16] = {};
    bool isNull = true;
    if (!source->NullRow && source->RecordBuffer != nullptr) {
      source->Cursor->GetTableFieldValue(field.Expression->FieldNumber, *source->RecordBuffer,
                                         bytes, isNull);
    }
    Query.ResultCursor->SetFieldValue(field.ResultNumber, row, isNull ? nullptr : bytes, false,
                                      false);
  }
}

}  // namespace vizara
