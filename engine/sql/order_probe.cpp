#include "engine/sql/order_probe.h"

#include <algorithm>

#include "engine/core/data_types.h"
#include "engine/core/index_format.h"
#include "engine/sql/column_copy.h"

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

}  // namespace

TOrderProbe::TOrderProbe(TDataQuery& query, TResultRows& rows) : Query(query), Rows(rows) {
  if (!query.Parsed().HasOrderBy || query.Parsed().OrderByItems.empty()) return;
  for (const auto& column : query.Prepared.ResultFields) {
    if (!PlainColumn(*column)) return;
  }
  // The key holds as many ORDER BY columns as the result's primary index does.
  const std::size_t count =
      std::min<std::size_t>(query.Parsed().OrderByItems.size(), kMaxIndexKeyFields - 1);
  std::vector<TColumn> columns;
  for (std::size_t i = 0; i < count; ++i) {
    const uint16_t number = query.Prepared.OrderByColumns[i];
    const auto& results = query.Prepared.ResultFields;
    const auto found = std::find_if(results.begin(), results.end(), [number](const auto& column) {
      return number != 0 && column->ResultNumber == number;
    });
    if (found == results.end()) return;
    columns.push_back({found->get(), TColumnCopy::SourceOf(query, **found)});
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
    TColumnCopy::Copy(*Query.ResultCursor, row, field, *source);
  }
}

}  // namespace vizara
