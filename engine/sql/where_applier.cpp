#include "engine/sql/where_applier.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_prepare.h"
#include "engine/sql/data_query.h"
#include "engine/sql/plan_writer.h"

namespace vizara {

namespace {

std::string TableWords(const TSourceTable& table) {
  return table.TableName + " table (" + table.Alias + ")";
}

}  // namespace

TWhereApplier::TWhereApplier(TDataQuery& query) : Query(query), Planned(query.GetWantPlan()) {}

void TWhereApplier::WriteHeader() {
  if (Planned) TPlanWriter(Query).WhereHeader(Query.Prepared.WhereCondition.get());
}

void TWhereApplier::ApplyAll() {
  if (Query.Parsed().HasWhere && Query.Prepared.WhereCondition != nullptr) {
    WriteHeader();
    if (!Query.Prepared.LiveResult) Apply(1);
    Apply(0);
  }
  // A table whose last run's filters were freed without a recount and that got no
  // filter this run (its WHERE checked on each row, or none) would be read through
  // the old marks and range: they are recounted for the table as it now stands.
  for (auto& table : Query.Prepared.SourceTables) {
    if (!table->MarksOfFreedFilters || table->Cursor == nullptr) continue;
    table->MarksOfFreedFilters = false;
    if (table->Cursor->Filters.empty()) table->Cursor->DropFilter(nullptr, true);
  }
}

void TWhereApplier::Apply(uint8_t pass) {
  if (!Query.Parsed().HasWhere || Query.Prepared.WhereCondition == nullptr) return;
  for (const TWherePart& part : Query.Plan.WhereParts) ApplyPart(pass, part);
}

void TWhereApplier::ApplyPart(uint8_t pass, const TWherePart& part) {
  if (part.Table == nullptr) Query.RaiseExecutionError("Internal error: table filter error");
  TExpToken* condition = part.Condition;
  TSourceTable& table = *part.Table;
  TDataCursor& cursor = *table.Cursor;
  auto prepare = [&] {
    std::unique_ptr<TExpToken> prepared = PrepareExpression(
        condition, &Query,
        [this](IExpressionOwner*, void*, TExpToken& column) {
          Query.ReadSourceColumnValue(column);
        },
        static_cast<LocaleId>(Query.Prepared.Options.LocaleID), false, false);
    if (prepared == nullptr) Query.RaiseExecutionError("Internal error: table filter error");
    return prepared;
  };
  // A live result and a lone MIN, MAX or COUNT read the table through its filters;
  // each is applied once, in the first pass that runs.
  if (Query.Prepared.LiveResult || Query.Prepared.AggregateShortcut) {
    if (pass == (Query.Prepared.LiveResult ? 0 : 1)) Filter(condition, prepare(), table);
    return;
  }
  // A part that pass 1 found an index for was settled there; pass 0 need not prepare
  // and rate it again.
  if (pass == 0 && std::find(Indexed.begin(), Indexed.end(), condition) != Indexed.end()) return;
  std::unique_ptr<TExpToken> prepared = prepare();
  const uint8_t level = cursor.EvaluateFilterToken(prepared.get(), false);
  const bool outer = part.OuterTarget;
  if (level > 0) {
    if (pass != 1) return;
    Indexed.push_back(condition);
    if (outer) {
      PostJoin(condition, std::move(prepared), table, true);
    } else {
      Filter(condition, std::move(prepared), table);
    }
    return;
  }
  if (pass != 0) return;
  if (!Query.Prepared.MultipleTables || outer) {
    PostJoin(condition, std::move(prepared), table, outer);
    return;
  }
  TFilter* added = cursor.AddFilter(nullptr, nullptr, prepared.release(), true, nullptr, false,
                                    true, false, false);
  const auto cost = static_cast<uint64_t>(std::max<int64_t>(added->Expression->EstimatedCost, 0));
  if (Query.Run.PreJoinFiltered && cost > Query.Run.PreJoinCost) {
    cursor.DropFilter(added);
    PostJoin(condition, prepare(), table, false);
    return;
  }
  Install(condition, added, table);
}

void TWhereApplier::Filter(TExpToken* condition, std::unique_ptr<TExpToken> prepared,
                           TSourceTable& table) {
  Install(condition,
          table.Cursor->AddFilter(nullptr, nullptr, prepared.release(), true, nullptr, false,
                                  Query.Prepared.MultipleTables || Planned, false, false),
          table);
}

void TWhereApplier::Install(TExpToken* condition, TFilter* added, TSourceTable& table) {
  // A lone table is read from its beginning once its WHERE is in place (a live result
  // is set to its beginning, a walk starts with First), so finding its last record
  // again after each filter would be wasted; joined tables keep it.
  table.Cursor->ActivateFilter(added, Query.Parsed().MultipleTables);
  table.MarksOfFreedFilters = false;
  const TExpToken& tree = *added->Expression;
  Query.Run.PreJoinFiltered = true;
  Query.Run.PreJoinCost += static_cast<uint64_t>(std::max<int64_t>(tree.EstimatedCost, 0));
  if (!Planned) return;
  TPlanWriter(Query).Condition(
      condition, std::string(added->Rewritten ? "has been rewritten and is " : "is ") +
                     TPlanWriter::LevelWord(added->OptimizeLevel) + ", covers " +
                     std::to_string(tree.EstimatedCount) + " rows or index keys, costs " +
                     std::to_string(tree.EstimatedCost) + " bytes, and will be applied to the " +
                     TableWords(table) + " before any joins");
}

void TWhereApplier::PostJoin(TExpToken* condition, std::unique_ptr<TExpToken> prepared,
                             TSourceTable& table, bool outer) {
  AppendAndCondition(Query.Run.PostJoinCondition, std::move(prepared));
  if (!Planned) return;
  if (outer) {
    TPlanWriter(Query).Condition(
        condition,
        "will be applied to each candidate row in the result set as the result set is generated "
        "due to the " +
            TableWords(table) + " being the target of an OUTER join");
  } else {
    TPlanWriter(Query).Condition(condition, std::string("is ") + TPlanWriter::LevelWord(0) +
                                                " and will be applied to each candidate row in "
                                                "the " +
                                                TableWords(table) +
                                                " as the result set is generated");
  }
}

}  // namespace vizara
