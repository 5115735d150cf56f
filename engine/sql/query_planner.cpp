#include "engine/sql/query_planner.h"

#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_value.h"
#include "engine/sql/data_query.h"
#include "engine/sql/join.h"

namespace vizara {

TQueryPlan TQueryPlanner::Plan() const {
  TQueryPlan plan;
  plan.Grouped = Query.HasGroupBy;
  plan.Generator = ChooseGenerator();
  plan.KeySeek = PlanKeySeek();
  return plan;
}

TRowGenerator TQueryPlanner::ChooseGenerator() const {
  if (Query.SelectIdentity) return TRowGenerator::kIdentityRow;
  if (Query.Prepared.ImplicitGrouping) return TRowGenerator::kSingleGroupRow;
  // GROUP BY makes distinct rows whether DISTINCT is written or not.
  if (Query.HasGroupBy) return TRowGenerator::kGroupedRows;
  if (Query.Distinct) return TRowGenerator::kDistinctRows;
  return TRowGenerator::kRows;
}

TKeySeekPlan TQueryPlanner::PlanKeySeek() const {
  // Anything beyond one table and one comparison (an order, an index shortcut, a
  // sub-query or a set member) takes the filters.
  const TSourceTable* driver = Query.GetDriverTable();
  if (!Query.HasWhere || Query.WhereCondition == nullptr || Query.SourceTables.size() != 1 ||
      driver == nullptr || driver->Cursor == nullptr || driver->RecordBuffer == nullptr ||
      driver->Cursor->RemoteSession || driver->RowCondition != nullptr ||
      Query.Prepared.AggregateShortcut || Query.HasOrderBy || !Query.SubQueries.empty() ||
      !Query.SetMembers.empty()) {
    return {};
  }
  const TExpToken& condition = *Query.WhereCondition;
  if (condition.Kind != kKindBinary || (condition.Code & 0x7F) != kCodeEqual) return {};
  TDataCursor& cursor = *driver->Cursor;
  for (int32_t side = 0; side < 2; ++side) {
    const TExpToken* column = side == 0 ? condition.Left.get() : condition.Right.get();
    TExpToken* value = side == 0 ? condition.Right.get() : condition.Left.get();
    if (column == nullptr || value == nullptr || column->Kind != kKindColumn ||
        column->SourceTable != static_cast<const ISourceTable*>(driver) ||
        column->FieldNumber <= 0 || !expvalue::IsIntegerType(column->DataType)) {
      continue;
    }
    std::vector<TSourceTable*> tables;
    CollectSourceTables(value, tables);
    if (!tables.empty() || value->Kind != kKindConstant) continue;
    const FieldDescriptor* field = cursor.FindFieldDefByNumber(column->FieldNumber);
    if (field == nullptr || field->DataType != column->DataType) continue;
    for (int32_t i = 0; i <= cursor.GetIndexCount(); ++i) {
      const IndexDescriptor& index = cursor.GetIndexDef(i);
      if (cursor.IsUniqueIndex(i) && index.GetFieldCount() == 1 &&
          index.GetFieldNumber(0) == column->FieldNumber) {
        return {i, column->FieldNumber, side};
      }
    }
  }
  return {};
}

}  // namespace vizara
