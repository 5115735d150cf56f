#include "engine/sql/join_loop.h"

#include <algorithm>

#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_prepare.h"
#include "engine/sql/data_query.h"

namespace vizara {

namespace {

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
  return query.SourceTables.size() > 1 || !query.JoinExpressions.empty();
}

TJoinLoop::TJoinLoop(TDataQuery& query) : Query(query) {}

std::vector<TSourceTable*> TJoinLoop::ChooseOrder(const std::vector<TExpToken*>& conjuncts) {
  std::vector<TSourceTable*> order;
  for (auto& table : Query.SourceTables) order.push_back(table.get());
  const bool leftJoins = std::any_of(
      Query.JoinExpressions.begin(), Query.JoinExpressions.end(),
      [](const auto& join) { return join->Kind != kJoinInner && join->Kind != kJoinCartesian; });
  // Rows that come in the order of an index of the first table keep it as driver.
  if (Query.NoJoinOptimize || leftJoins || Query.OrderByIndexFound || order.size() < 2) {
    return order;
  }
  // With JOINOPTIMIZECOSTS a table counts the rows its own indexed conditions leave.
  auto rows = [&](TSourceTable* table) -> int64_t {
    int64_t count = table->Cursor->GetRecordCount();
    if (!Query.JoinOptimizeCosts) return count;
    for (TExpToken* conjunct : conjuncts) {
      std::vector<TSourceTable*> tables;
      CollectSourceTables(conjunct, tables);
      if (tables.size() != 1 || tables.front() != table) continue;
      std::unique_ptr<TExpToken> prepared = PrepareExpression(
          conjunct, &Query,
          [this](IExpressionOwner*, void*, TExpToken& column) { Query.ReadSourceColumnValue(column); },
          static_cast<LocaleId>(Query.LocaleID), false, false);
      if (prepared == nullptr || table->Cursor->EvaluateFilterToken(prepared.get(), true) == 0) {
        continue;
      }
      count = std::min<int64_t>(count, prepared->EstimatedCount);
    }
    return count;
  };
  // Tables joined to a placed table by a comparison go first, fewest rows first.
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
  std::vector<TSourceTable*> remaining = order;
  std::vector<TSourceTable*> chosen;
  while (!remaining.empty()) {
    auto best = remaining.end();
    bool bestJoined = false;
    for (auto it = remaining.begin(); it != remaining.end(); ++it) {
      const bool joined = !chosen.empty() && joinedTo(*it, chosen);
      if (best == remaining.end() || (joined && !bestJoined) ||
          (joined == bestJoined && rows(*it) < rows(*best))) {
        best = it;
        bestJoined = joined;
      }
    }
    chosen.push_back(*best);
    remaining.erase(best);
  }
  if (chosen != order) Reordered = true;
  return chosen;
}

void TJoinLoop::Build() {
  // The WHERE clause and the ON conditions of inner joins filter the joined rows.
  std::vector<TExpToken*> conjuncts;
  if (Query.HasWhere) SplitConjuncts(Query.WhereCondition.get(), conjuncts);
  for (const auto& join : Query.JoinExpressions) {
    if (join->Kind != kJoinLeftOuter) SplitConjuncts(join->Condition.get(), conjuncts);
  }
  int16_t level = 0;
  for (TSourceTable* table : ChooseOrder(conjuncts)) {
    uint8_t kind = kJoinInner;
    for (const auto& join : Query.JoinExpressions) {
      if (join->Table == table && join->Kind == kJoinLeftOuter) kind = kJoinLeftOuter;
    }
    table->JoinLevel = ++level;
    Levels.push_back(std::make_unique<TJoin>(Query, *table, kind, level));
  }
  auto levelOf = [&](const std::vector<TSourceTable*>& tables) {
    int16_t highest = 1;
    for (const TSourceTable* table : tables) highest = std::max(highest, table->JoinLevel);
    return highest;
  };
  auto nullable = [&](const std::vector<TSourceTable*>& tables) {
    return std::any_of(tables.begin(), tables.end(), [&](const TSourceTable* table) {
      return Levels[static_cast<std::size_t>(table->JoinLevel - 1)]->Kind == kJoinLeftOuter;
    });
  };
  for (TExpToken* conjunct : conjuncts) {
    std::vector<TSourceTable*> tables;
    CollectSourceTables(conjunct, tables);
    if (nullable(tables)) {
      Residual.push_back(conjunct);
    } else {
      Levels[static_cast<std::size_t>(levelOf(tables) - 1)]->AddCondition(conjunct);
    }
  }
  // The ON condition of a LEFT OUTER join decides which rows of its table match.
  for (const auto& join : Query.JoinExpressions) {
    if (join->Kind != kJoinLeftOuter) continue;
    std::vector<TExpToken*> parts;
    SplitConjuncts(join->Condition.get(), parts);
    for (TExpToken* part : parts) {
      std::vector<TSourceTable*> tables;
      CollectSourceTables(part, tables);
      if (levelOf(tables) > join->Table->JoinLevel) {
        Query.RaiseExecutionError("JOIN clause expression for table " + join->Table->Alias +
                                  " is invalid");
      }
      Levels[static_cast<std::size_t>(join->Table->JoinLevel - 1)]->AddCondition(part);
    }
  }
  for (auto& join : Levels) join->BuildFilters();
}

TSourceTable& TJoinLoop::Driver() const { return Levels.front()->Table; }

bool TJoinLoop::Run(const std::function<bool()>& row, const std::function<bool()>& driverRow) {
  Row = &row;
  DriverRow = &driverRow;
  Stopped = false;
  Walk(0);
  for (auto& join : Levels) join->Table.NullRow = false;
  return !Stopped;
}

bool TJoinLoop::Walk(std::size_t level) {
  if (level == Levels.size()) {
    for (TExpToken* condition : Residual) {
      if (!Query.SourceConditionHolds(condition)) return true;
    }
    if (!(*Row)()) Stopped = true;
    return !Stopped;
  }
  TJoin& join = *Levels[level];
  join.RefreshFilterValues();
  bool matched = false;
  for (bool found = join.First(); found; found = join.Next()) {
    if (level == 0 && !(*DriverRow)()) {
      Stopped = true;
      return false;
    }
    matched = true;
    if (!Walk(level + 1)) return false;
  }
  if (matched || join.Kind != kJoinLeftOuter) return true;
  join.Table.NullRow = true;
  const bool go = Walk(level + 1);
  join.Table.NullRow = false;
  return go;
}

std::vector<std::string> TJoinLoop::Describe() const {
  std::vector<std::string> lines;
  std::string order = Reordered ? "Join order (driver with fewest rows first):" : "Join order:";
  for (const auto& join : Levels) {
    order.append(" ");
    order.append(join->Table.Alias);
    if (join->Kind == kJoinLeftOuter) order.append(" (LEFT OUTER)");
  }
  lines.push_back(order);
  for (const auto& join : Levels) {
    for (std::string& line : join->Describe()) lines.push_back(std::move(line));
  }
  if (!Residual.empty()) {
    lines.push_back(std::to_string(Residual.size()) +
                    " condition(s) over LEFT OUTER tables checked on each joined row");
  }
  return lines;
}

}  // namespace vizara
