#include "engine/sql/query_planner.h"

#include <algorithm>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_prepare.h"
#include "engine/expr/exp_value.h"
#include "engine/sql/column_copy.h"
#include "engine/sql/data_query.h"
#include "engine/sql/join.h"
#include "engine/sql/join_loop.h"
#include "engine/sql/where_applier.h"

namespace vizara {

TQueryPlan TQueryPlanner::Plan() const {
  TQueryPlan plan;
  plan.WhereParts = PlanWhereParts();
  if (Query.Parsed().StatementKind != kStatementSelect) return plan;
  plan.Grouped = Query.Parsed().HasGroupBy;
  plan.Generator = ChooseGenerator();
  plan.KeySeek = PlanKeySeek();
  plan.CopiedColumns = PlanCopiedColumns();
  return plan;
}

std::vector<TSourceTable*> TQueryPlanner::PlanCopiedColumns() const {
  std::vector<TSourceTable*> copied;
  if (Query.Prepared.LiveResult || Query.Parsed().SelectIdentity || Query.ResultCursor == nullptr) {
    return copied;
  }
  for (const auto& column : Query.Prepared.ResultFields) {
    copied.push_back(TColumnCopy::SourceOf(Query, *column, true));
  }
  return copied;
}

TRowGenerator TQueryPlanner::ChooseGenerator() const {
  if (Query.Parsed().SelectIdentity) return TRowGenerator::kIdentityRow;
  if (Query.Prepared.ImplicitGrouping) return TRowGenerator::kSingleGroupRow;
  // GROUP BY makes distinct rows whether DISTINCT is written or not.
  if (Query.Parsed().HasGroupBy) return TRowGenerator::kGroupedRows;
  if (Query.Parsed().Distinct) return TRowGenerator::kDistinctRows;
  return TRowGenerator::kRows;
}

TKeySeekPlan TQueryPlanner::PlanKeySeek() const {
  const TParsedStatement& parsed = Query.Parsed();
  // Anything beyond one table and one comparison (an order, an index shortcut, a
  // sub-query or a set member) takes the filters.
  const TSourceTable* driver = Query.GetDriverTable();
  if (!parsed.HasWhere || Query.Prepared.WhereCondition == nullptr ||
      Query.Prepared.SourceTables.size() != 1 || driver == nullptr || driver->Cursor == nullptr ||
      driver->RecordBuffer == nullptr || driver->Cursor->RemoteSession ||
      driver->RowCondition != nullptr || Query.Prepared.AggregateShortcut || parsed.HasOrderBy ||
      !parsed.SubQueries.empty() || !parsed.SetMembers.empty()) {
    return {};
  }
  const TExpToken& condition = *Query.Prepared.WhereCondition;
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

std::vector<TWherePart> TQueryPlanner::PlanWhereParts() const {
  std::vector<TWherePart> parts;
  const auto& sources = Query.Prepared.SourceTables;
  if (!Query.Parsed().HasWhere || Query.Prepared.WhereCondition == nullptr || sources.empty()) {
    return parts;
  }
  // Split at the ANDs over several tables only: a part over one table goes on it whole.
  std::vector<TExpToken*> pending{Query.Prepared.WhereCondition.get()};
  while (!pending.empty()) {
    TExpToken* condition = pending.back();
    pending.pop_back();
    if (condition == nullptr) continue;
    std::vector<TSourceTable*> tables;
    CollectSourceTables(condition, tables);
    if (tables.size() <= 1) {
      TSourceTable* table = tables.empty() ? sources.front().get() : tables.front();
      parts.push_back({condition, table, Query.Prepared.MultipleTables && IsOuterTarget(*table)});
    } else if (condition->Kind == kKindBinary && (condition->Code & 0x7F) == kCodeAnd) {
      pending.push_back(condition->Right.get());
      pending.push_back(condition->Left.get());
    } else {
      // Preparation leaves only ANDs over several tables here.
      parts.push_back({condition, nullptr, false});
    }
  }
  return parts;
}

bool TQueryPlanner::IsOuterTarget(const TSourceTable& table) const {
  for (const auto& join : Query.Prepared.JoinExpressions) {
    if (join->Kind != kJoinLeftOuter && join->Kind != kJoinRightOuter) continue;
    bool inside = false;
    int16_t left = join->Span;
    for (const auto& source : Query.Prepared.SourceTables) {
      if (source.get() == join->Table) inside = true;
      if (!inside) continue;
      if (left-- <= 0) break;
      if (source.get() == &table) return true;
    }
  }
  return false;
}

void TQueryPlanner::PlaceWhere() { TWhereApplier(Query).ApplyAll(); }

std::unique_ptr<TJoinLoop> TQueryPlanner::PlanJoins() {
  // The WHERE parts an index answers go on the source cursors before the order is
  // chosen, so that the counts it weighs are the filtered ones; the rest are placed
  // for the chosen order.
  TWhereApplier where(Query);
  if (Query.Prepared.WhereCondition != nullptr) {
    where.WriteHeader();
    where.Apply(1);
  }
  auto join = std::make_unique<TJoinLoop>(Query);
  join->Build(OrderJoins());
  where.Apply(0);
  join->WriteExecutionPlan();
  return join;
}

TJoinPlan TQueryPlanner::OrderJoins() const {
  TJoinPlan plan;
  plan.Conjuncts = JoinConjuncts(Query);
  const std::vector<TExpToken*>& conjuncts = plan.Conjuncts;
  std::vector<TSourceTable*> order;
  for (auto& table : Query.Prepared.SourceTables) order.push_back(table.get());
  const bool leftJoins = std::any_of(
      Query.Prepared.JoinExpressions.begin(), Query.Prepared.JoinExpressions.end(),
      [](const auto& join) { return join->Kind != kJoinInner && join->Kind != kJoinCartesian; });
  // Rows that come in the order of an index of the first table keep it as driver.
  // UPDATE and DELETE change the rows of the first table, which stays the driver.
  if (Query.Parsed().NoJoinOptimize || leftJoins || Query.Prepared.OrderByIndexFound ||
      order.size() < 2 || Query.Parsed().StatementKind != kStatementSelect) {
    plan.Order = std::move(order);
    return plan;
  }
  // With JOINOPTIMIZECOSTS a table counts the rows its own indexed conditions leave.
  auto rows = [&](TSourceTable* table) -> int64_t {
    int64_t count = table->Cursor->GetRecordCount();
    if (!Query.Parsed().JoinOptimizeCosts) return count;
    for (TExpToken* conjunct : conjuncts) {
      std::vector<TSourceTable*> tables;
      CollectSourceTables(conjunct, tables);
      if (tables.size() != 1 || tables.front() != table) continue;
      std::unique_ptr<TExpToken> prepared = PrepareExpression(
          conjunct, &Query,
          [this](IExpressionOwner*, void*, TExpToken& column) {
            Query.ReadSourceColumnValue(column);
          },
          static_cast<LocaleId>(Query.Prepared.Options.LocaleID), false, false);
      if (prepared == nullptr || table->Cursor->EvaluateFilterToken(prepared.get(), true) == 0) {
        continue;
      }
      count = std::min<int64_t>(count, prepared->EstimatedCount);
    }
    return count;
  };
  // Whether a comparison joins the table to a placed one.
  auto joinedTo = [&](TSourceTable* table, const std::vector<TSourceTable*>& placed) {
    return std::any_of(conjuncts.begin(), conjuncts.end(), [&](TExpToken* conjunct) {
      std::vector<TSourceTable*> tables;
      CollectSourceTables(conjunct, tables);
      if (std::find(tables.begin(), tables.end(), table) == tables.end()) return false;
      return std::any_of(tables.begin(), tables.end(), [&](TSourceTable* other) {
        return std::find(placed.begin(), placed.end(), other) != placed.end();
      });
    });
  };
  // From a driver, each next table is one joined to those placed, one an index
  // reaches from them before one read in full, then the one with the fewest rows.
  std::vector<int64_t> counts;
  for (TSourceTable* table : order) counts.push_back(rows(table));
  auto countOf = [&](TSourceTable* table) {
    return counts[static_cast<std::size_t>(std::find(order.begin(), order.end(), table) -
                                           order.begin())];
  };
  auto build = [&](TSourceTable* driver) {
    std::vector<TSourceTable*> chosen{driver};
    std::vector<TSourceTable*> remaining;
    for (TSourceTable* table : order) {
      if (table != driver) remaining.push_back(table);
    }
    while (!remaining.empty()) {
      auto best = remaining.end();
      bool bestJoined = false;
      uint8_t bestLevel = 0;
      for (auto it = remaining.begin(); it != remaining.end(); ++it) {
        const bool joined = joinedTo(*it, chosen);
        const uint8_t level = joined ? RateJoinedTable(**it, conjuncts, chosen) : 0;
        if (best == remaining.end() || (joined && !bestJoined) ||
            (joined == bestJoined && level > bestLevel) ||
            (joined == bestJoined && level == bestLevel && countOf(*it) < countOf(*best))) {
          best = it;
          bestJoined = joined;
          bestLevel = level;
        }
      }
      chosen.push_back(*best);
      remaining.erase(best);
    }
    return chosen;
  };
  // How well the indexes serve an order: the levels of its joined tables, ANDed.
  auto rate = [&](const std::vector<TSourceTable*>& levels) {
    uint8_t level = 2;
    std::vector<TSourceTable*> placed{levels.front()};
    for (std::size_t k = 1; k < levels.size(); ++k) {
      level = TDataCursor::AndOptimizationLevel(level,
                                                RateJoinedTable(*levels[k], conjuncts, placed));
      placed.push_back(levels[k]);
    }
    return level;
  };
  // The drivers, fewest rows first: the first whose order the indexes serve no worse
  // than the declared one is kept.
  std::vector<TSourceTable*> drivers = order;
  std::stable_sort(drivers.begin(), drivers.end(),
                   [&](TSourceTable* a, TSourceTable* b) { return countOf(a) < countOf(b); });
  const uint8_t declaredLevel = rate(order);
  std::vector<TSourceTable*> chosen = order;
  for (TSourceTable* driver : drivers) {
    std::vector<TSourceTable*> candidate = build(driver);
    if (rate(candidate) >= declaredLevel) {
      chosen = std::move(candidate);
      break;
    }
  }
  plan.Reordered = chosen != order;
  plan.Order = std::move(chosen);
  return plan;
}

}  // namespace vizara
