/*
 * Runs a query over several tables as a recursive nested loop and writes the join sections of its
 * plan. Build has to come first: it numbers the tables, makes the levels and the groups of the
 * outer joins, hands each condition to a level, a group or the residual list, and only then lets
 * the levels choose their filters. Run and RunDriverRow both enter the recursion in Walk, where
 * the Matched flag of a group decides whether its tables stand in NULLs. The plan methods read the
 * same placement.
 */
#include "engine/sql/join_loop.h"

#include <algorithm>

#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_prepare.h"
#include "engine/expr/exp_render.h"
#include "engine/sql/data_query.h"
#include "engine/sql/plan_writer.h"
#include "engine/sql/query_planner.h"

namespace vizara {

namespace {

// Flattens nested ANDs from left to right, so a AND (b AND c) gives a, b, c. An OR stays whole as
// one conjunct, and a null tree adds nothing. The pointers still belong to the tree.
void SplitConjuncts(TExpToken* tree, std::vector<TExpToken*>& conjuncts) {
  if (tree == nullptr) return;
  if (tree->Kind == kKindBinary && (tree->Code & 0x7F) == kCodeAnd) {
    SplitConjuncts(tree->Left.get(), conjuncts);
    SplitConjuncts(tree->Right.get(), conjuncts);
    return;
  }
  conjuncts.push_back(tree);
}

}  // namespace

bool HasJoins(const TDataQuery& query) {
  return query.Prepared.SourceTables.size() > 1 || !query.Prepared.JoinExpressions.empty();
}

TJoinLoop::TJoinLoop(TDataQuery& query) : Query(query) {}

std::vector<TExpToken*> JoinConjuncts(const TDataQuery& query) {
  // The WHERE parts over several tables and the ON conditions of inner joins that
  // stand in no OUTER join filter the joined rows alike.
  std::vector<TExpToken*> conjuncts;
  SplitConjuncts(query.Prepared.ResidualCondition.get(), conjuncts);
  // With an OUTER join present, the ON conditions are left out here because each belongs to a
  // scope; Build places them itself.
  if (!HasOuterJoins(query)) {
    for (const auto& join : query.Prepared.JoinExpressions) {
      SplitConjuncts(join->Condition.get(), conjuncts);
    }
  }
  return conjuncts;
}

bool HasOuterJoins(const TDataQuery& query) {
  return std::any_of(query.Prepared.JoinExpressions.begin(), query.Prepared.JoinExpressions.end(),
                     [](const auto& join) { return join->Kind == kJoinLeftOuter; });
}

void TJoinLoop::Build(const TJoinPlan& plan) {
  const std::vector<TExpToken*>& conjuncts = plan.Conjuncts;
  const std::vector<TSourceTable*>& order = plan.Order;
  const bool outerJoins = HasOuterJoins(Query);
  Reordered = plan.Reordered;
  std::vector<TSourceTable*> declared;
  for (auto& table : Query.Prepared.SourceTables) declared.push_back(table.get());
  std::string declaredText;
  if (Reordered && Query.GetWantPlan()) {
    std::vector<std::vector<TExpToken*>> placed(declared.size());
    for (TExpToken* conjunct : conjuncts) {
      std::vector<TSourceTable*> tables;
      CollectSourceTables(conjunct, tables);
      std::size_t at = 0;
      // The last declared table that the conjunct reads wins, as it is the first point at which
      // all its tables stand on a row. A conjunct over tables 0 and 2 goes to 2; one that reads no
      // table stays at 0.
      for (std::size_t i = 0; i < declared.size(); ++i) {
        if (std::find(tables.begin(), tables.end(), declared[i]) != tables.end()) at = i;
      }
      placed[at].push_back(conjunct);
    }
    // This runs while Levels is still empty, so DescribeOrder words each join here as inner or
    // cartesian.
    declaredText = DescribeOrder(declared, placed);
  }
  int16_t level = 0;
  for (TSourceTable* table : order) {
    // JoinLevel counts from 1 while Levels is indexed from 0, hence the "JoinLevel - 1" further
    // on. Every table needs its number before the first Place, which reads it.
    table->JoinLevel = ++level;
    Levels.push_back(std::make_unique<TJoin>(Query, *table, kJoinInner, level));
  }
  if (!outerJoins) {
    for (TExpToken* conjunct : conjuncts) Place(conjunct, -1);
  } else {
    // All groups are registered before any condition is placed, because Place asks GroupOf whether
    // a table lies in a nested join. A join whose table has JoinLevel 2 and Span 1 covers the
    // half-open range 1 to 2, that is Levels[1] alone.
    std::vector<const TJoinExpression*> outer;
    for (const auto& join : Query.Prepared.JoinExpressions) {
      if (join->Kind != kJoinLeftOuter) continue;
      TGroup group;
      group.Start = static_cast<std::size_t>(join->Table->JoinLevel - 1);
      group.End = std::min(Levels.size(), group.Start + static_cast<std::size_t>(join->Span));
      Groups.push_back(group);
      outer.push_back(join.get());
      if (group.Start < Levels.size()) Levels[group.Start]->Kind = kJoinLeftOuter;
    }
    for (TExpToken* conjunct : conjuncts) Place(conjunct, -1);
    for (std::size_t g = 0; g < outer.size(); ++g) {
      std::vector<TExpToken*> parts;
      SplitConjuncts(outer[g]->Condition.get(), parts);
      for (TExpToken* part : parts) Place(part, static_cast<int32_t>(g));
    }
    for (const auto& join : Query.Prepared.JoinExpressions) {
      if (join->Kind == kJoinLeftOuter) continue;
      std::vector<TExpToken*> parts;
      SplitConjuncts(join->Condition.get(), parts);
      // An inner join written inside the reach of an OUTER join belongs to that group: its failure
      // means "no match" there, not a lost outer row.
      const int32_t scope = GroupOf(static_cast<std::size_t>(join->Table->JoinLevel - 1));
      for (TExpToken* part : parts) Place(part, scope);
    }
  }
  // One entry more than there are levels, since a group that covers the last level ends at
  // Levels.size().
  EndingAt.assign(Levels.size() + 1, {});
  StartingAt.assign(Levels.size() + 1, -1);
  for (std::size_t g = 0; g < Groups.size(); ++g) {
    const TGroup& group = Groups[g];
    if (group.End <= Levels.size()) EndingAt[group.End].push_back(g);
    if (group.Start <= Levels.size()) {
      int32_t& starting = StartingAt[group.Start];
      if (starting < 0 || group.End > Groups[static_cast<std::size_t>(starting)].End) {
        starting = static_cast<int32_t>(g);
      }
    }
  }
  for (std::vector<std::size_t>& ending : EndingAt) {
    // Of groups 1 to 3 and 2 to 3, the second comes first, so its kept conditions are checked
    // before the enclosing join can count as matched.
    std::stable_sort(ending.begin(), ending.end(), [this](std::size_t a, std::size_t b) {
      return Groups[a].Start > Groups[b].Start;
    });
  }
  // Each later level is walked about once per row of the driver.
  const int64_t passes = Levels.empty() ? 0 : Levels.front()->Table.Cursor->GetRecordCount();
  // Needs every condition placed. The choices made here, such as holding rows in memory, are what
  // the lock and look-ahead steps below ask about.
  for (auto& join : Levels) join->BuildFilters(passes);
  // A level keeps its read lock between passes when every level after it holds its
  // rows in memory (reads nothing per pass) and the statement only reads.
  bool heldBelow = Query.Parsed().StatementKind == kStatementSelect;
  // Goes from the last level back to level 1 and leaves the driver out. If level 2 holds its rows
  // and level 1 does not, level 1 keeps its lock; if neither does, only level 2 keeps one.
  for (std::size_t level = Levels.size(); level-- > 1;) {
    TJoin& join = *Levels[level];
    join.KeepReadLock(heldBelow && !join.RowsHeld());
    heldBelow = heldBelow && join.RowsHeld();
  }
  AheadLevel = 0;
  for (std::size_t level = 1; level < Levels.size() && AheadLevel == 0; ++level) {
    if (Query.Parsed().StatementKind == kStatementSelect && Levels[level]->CanSeekAhead(*Levels[0])) {
      AheadLevel = level;
    }
  }
  if (Query.GetWantPlan()) WriteOrderingPlan(Reordered ? declaredText : DescribeLevels());
}

std::string TJoinLoop::DescribeOrder(const std::vector<TSourceTable*>& order,
                                     const std::vector<std::vector<TExpToken*>>& conditions) const {
  auto name = [](const TSourceTable& table) {
    return table.TableName + " table (" + table.Alias + ")";
  };
  std::string text = "The driver table is the " + name(*order.front());
  for (std::size_t k = 1; k < order.size(); ++k) {
    const TSourceTable& table = *order[k];
    // Joined to the latest table before it that its conditions read.
    const TSourceTable* joining = nullptr;
    for (TExpToken* condition : conditions[k]) {
      std::vector<TSourceTable*> tables;
      CollectSourceTables(condition, tables);
      for (std::size_t i = 0; i < k; ++i) {
        if (std::find(tables.begin(), tables.end(), order[i]) == tables.end()) continue;
        // Conditions come in any order, so a later one may name an earlier table; the position is
        // compared to keep the latest.
        if (joining == nullptr || i > static_cast<std::size_t>(
                                          std::find(order.begin(), order.end(), joining) -
                                          order.begin())) {
          joining = order[i];
        }
      }
    }
    if (joining == nullptr) joining = order[k - 1];
    const bool outer = k < Levels.size() && Levels[k]->Kind == kJoinLeftOuter;
    text.append("\r\n\r\nThe " + name(*joining) + " is joined to the " + name(table));
    if (conditions[k].empty()) {
      text.append(outer ? " with a LEFT OUTER JOIN" : " with a CARTESIAN JOIN");
      continue;
    }
    text.append(outer ? " with the LEFT OUTER JOIN expression:\r\n\r\n"
                      : " with the INNER JOIN expression:\r\n\r\n");
    for (std::size_t i = 0; i < conditions[k].size(); ++i) {
      if (i > 0) text.append(" AND ");
      text.append(ExpressionToText(conditions[k][i]));
    }
  }
  return text;
}

std::string TJoinLoop::DescribeLevels() const {
  // Covers only the conditions checked on the levels. Those kept for the end of a group or for the
  // joined row appear in WriteExecutionPlan.
  std::vector<TSourceTable*> order;
  std::vector<std::vector<TExpToken*>> conditions;
  for (const auto& join : Levels) {
    order.push_back(&join->Table);
    conditions.push_back(join->GetConditions());
  }
  return DescribeOrder(order, conditions);
}

void TJoinLoop::WriteOrderingPlan(const std::string& declared) const {
  TPlanWriter plan(Query);
  plan.Section("Join Ordering");
  plan.Paragraph(declared);
  if (!Query.Parsed().NoJoinOptimize) {
    plan.AddLine("Optimizer will attempt to re-order the joins to a more optimal order");
    plan.Paragraph(
        "Use the NOJOINOPTIMIZE clause at the end of the SQL statement to force the optimizer to "
        "leave the joins in their declared order");
  }
  if (Reordered) {
    plan.Section("Optimized Join Ordering");
    plan.Paragraph(DescribeLevels());
  } else if (Query.Parsed().NoJoinOptimize) {
    plan.Paragraph(
        "The joins have not been attempted to be optimized due to the inclusion of the "
        "NOJOINOPTIMIZE clause");
  } else {
    plan.Paragraph("The joins are already in optimal order and cannot be optimized any further");
  }
}

int32_t TJoinLoop::GroupOf(std::size_t level) const {
  int32_t innermost = -1;
  for (std::size_t g = 0; g < Groups.size(); ++g) {
    const TGroup& group = Groups[g];
    if (level < group.Start || level >= group.End) continue;
    // Groups that cover the same level are compared by width, and the narrowest is the innermost.
    if (innermost < 0 || group.End - group.Start <
                             Groups[static_cast<std::size_t>(innermost)].End -
                                 Groups[static_cast<std::size_t>(innermost)].Start) {
      innermost = static_cast<int32_t>(g);
    }
  }
  return innermost;
}

void TJoinLoop::Place(TExpToken* condition, int32_t scope) {
  std::vector<TSourceTable*> tables;
  CollectSourceTables(condition, tables);
  const TGroup* group = scope >= 0 ? &Groups[static_cast<std::size_t>(scope)] : nullptr;
  // An ON condition never goes before the first level of its group, even if it reads only earlier
  // tables. Checked there, it would drop the outer row instead of giving it a row of NULLs.
  std::size_t at = group != nullptr ? group->Start : 0;
  bool nested = false;
  for (const TSourceTable* table : tables) {
    const auto level = static_cast<std::size_t>(table->JoinLevel - 1);
    at = std::max(at, level);
    const bool inside = group == nullptr || (level >= group->Start && level < group->End);
    // A table before the group is not nested, as its row, or its NULLs, are already settled. One
    // inside the scope but under another group may still turn to NULLs, so the condition has to
    // wait for that join.
    if (inside && GroupOf(level) != scope) nested = true;
  }
  if (nested) {
    if (group == nullptr) {
      Residual.push_back(condition);
    } else {
      Groups[static_cast<std::size_t>(scope)].EndConditions.push_back(condition);
    }
    return;
  }
  Levels[at]->AddCondition(condition);
}

TSourceTable& TJoinLoop::Driver() const { return Levels.front()->Table; }

bool TJoinLoop::Run(const std::function<bool()>& row, const std::function<bool()>& driverRow) {
  Row = &row;
  DriverRow = &driverRow;
  Stopped = false;
  // The read locks the levels keep end with the walk, however it ends.
  struct TKeptEnd {
    TJoinLoop& Loop;
    ~TKeptEnd() {
      for (auto& join : Loop.Levels) join->ReleaseKeptLock();
    }
  } keptEnd{*this};
  // The look-ups of a level keyed by the driver's rows may be made ahead, in key order,
  // when the walk reads all the driver's rows (no limit ends it early).
  TJoin* ahead = nullptr;
  if (AheadLevel != 0 && Query.Parsed().TopCount < 0 && Query.MaxRowCount < 0 &&
      Levels[AheadLevel]->SeekAheadPays(*Levels[0])) {
    ahead = Levels[AheadLevel].get();
  }
  struct TAheadEnd {
    TJoin* Level;
    ~TAheadEnd() {
      if (Level != nullptr) Level->EndSeekAhead();
    }
  } aheadEnd{ahead};
  // The walk must number the driver's rows from 0, as SeekAhead does, or a pass would take the
  // records of another row.
  DriverRows = 0;
  if (ahead != nullptr) ahead->SeekAhead(*Levels[0], AheadRow);
  Walk(0, Levels.size() + 1);
  for (auto& join : Levels) join->Table.NullRow = false;
  return !Stopped;
}

bool TJoinLoop::RunDriverRow(const std::function<bool()>& row) {
  Row = &row;
  Stopped = false;
  if (Levels.empty()) return true;
  // Starts at level 1, so the driver's cursor is not moved and DriverRow is not called. A driver
  // row that fails its conditions gives True with no call of row.
  if (Levels.front()->Holds()) Walk(1, Levels.size() + 1);
  for (auto& join : Levels) join->Table.NullRow = false;
  return !Stopped;
}

// False means that the walk was stopped and passes straight up through the levels. A failed
// condition returns True: only this combination of rows is given up.
bool TJoinLoop::Walk(std::size_t level, std::size_t nullFrom) {
  // The OUTER joins that end here are complete: innermost first, each checks the
  // conditions it kept for this point and counts as matched.
  for (const std::size_t g : EndingAt[level]) {
    TGroup& group = Groups[g];
    if (group.Start >= nullFrom) continue;
    for (TExpToken* condition : group.EndConditions) {
      if (!Query.SourceConditionHolds(condition)) return true;
    }
    group.Matched = true;
  }
  if (level == Levels.size()) {
    for (TExpToken* condition : Residual) {
      if (!Query.SourceConditionHolds(condition)) return true;
    }
    if (!Query.SourceConditionHolds(Query.Run.PostJoinCondition.get())) return true;
    if (!(*Row)()) Stopped = true;
    return !Stopped;
  }
  TGroup* starting =
      StartingAt[level] >= 0 ? &Groups[static_cast<std::size_t>(StartingAt[level])] : nullptr;
  // Matching starts afresh for each combination of outer rows.
  if (starting != nullptr) starting->Matched = false;
  TJoin& join = *Levels[level];
  // Has to precede First, which reads through filters that hold the values of the current outer
  // rows.
  join.RefreshFilterValues();
  for (bool found = join.First(); found; found = join.Next()) {
    if (level == 0) {
      // Set before the deeper levels run, since the look-ahead level reads it through the
      // reference given to SeekAhead.
      AheadRow = DriverRows++;
      if (!(*DriverRow)()) {
        Stopped = true;
        return false;
      }
    }
    // Levels.size() + 1 lies beyond any group's start, so no group is skipped on a real row.
    if (!Walk(level + 1, Levels.size() + 1)) return false;
  }
  if (starting == nullptr || starting->Matched) return true;
  for (std::size_t i = starting->Start; i < starting->End; ++i) Levels[i]->Table.NullRow = true;
  // Jumps over all levels of the group to the one after it. The NULL marks are cleared afterwards
  // even when the walk stops, so that the next pass reads real rows again.
  const bool go = Walk(starting->End, starting->Start);
  for (std::size_t i = starting->Start; i < starting->End; ++i) Levels[i]->Table.NullRow = false;
  return go;
}

void TJoinLoop::WriteExecutionPlan() const {
  if (!Query.GetWantPlan()) return;
  TPlanWriter plan(Query);
  std::vector<TExpToken*> checked = Residual;
  for (const TGroup& group : Groups) {
    checked.insert(checked.end(), group.EndConditions.begin(), group.EndConditions.end());
  }
  if (!checked.empty()) {
    plan.Section("Scan Expression Execution");
    std::string text;
    for (TExpToken* condition : checked) {
      if (!text.empty()) text.append(" AND ");
      text.append(ExpressionToText(condition));
    }
    plan.Paragraph("The expression:");
    plan.Paragraph(text);
    plan.Paragraph(
        "is UN-OPTIMIZED and will be applied to each candidate row in the result set as the "
        "result set is generated");
  }
  plan.Section("Join Execution");
  if (Query.Parsed().JoinOptimizeCosts) {
    plan.AddLine("Costs ARE being taken into account when executing this join");
    plan.Paragraph(
        "Remove the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force the "
        "optimizer to stop considering costs when optimizing this join");
  } else {
    plan.AddLine("Costs ARE NOT being taken into account when executing this join");
    plan.Paragraph(
        "Use the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force the "
        "optimizer to consider costs when optimizing this join");
  }
  for (const auto& join : Levels) join->WritePlan(plan);
}

std::unique_ptr<TJoinLoop> GatherJoinedRows(TDataQuery& query, const std::function<void()>& row) {
  std::unique_ptr<TJoinLoop> join = TQueryPlanner(query).PlanJoins();
  // Both callbacks return True, so every joined row is met. They end with this call; RunDriverRow
  // sets its own Row and never reaches the level that uses DriverRow.
  join->Run(
      [&] {
        row();
        return true;
      },
      [] { return true; });
  return join;
}

}  // namespace vizara
