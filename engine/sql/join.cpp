#include "engine/sql/join.h"

#include <algorithm>

#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_prepare.h"
#include "engine/expr/exp_render.h"
#include "engine/expr/exp_tree.h"
#include "engine/sql/data_query.h"

namespace vizara {

namespace {

bool IsComparison(const TExpToken& token) {
  if (token.Kind != kKindBinary) return false;
  const uint8_t code = token.Code & 0x7F;
  return code >= kCodeEqual && code <= kCodeLessEqual;
}

void Collect(const TExpToken* tree, std::vector<TSourceTable*>& tables) {
  if (tree == nullptr) return;
  if (tree->Kind == kKindColumn) {
    auto* table = dynamic_cast<TSourceTable*>(tree->SourceTable);
    if (table != nullptr && std::find(tables.begin(), tables.end(), table) == tables.end()) {
      tables.push_back(table);
    }
  }
  Collect(tree->Left.get(), tables);
  Collect(tree->Right.get(), tables);
  for (const auto& argument : tree->Arguments) Collect(argument.get(), tables);
}

// A constant of the outer expression's type that stands in for it in a filter.
std::unique_ptr<TExpToken> MakeOuterConstant(const TExpToken& outer) {
  auto constant = std::make_unique<TExpToken>();
  constant->Kind = kKindConstant;
  constant->DataType = outer.DataType;
  constant->SubType = outer.SubType;
  constant->Scale = outer.Scale;
  constant->SetDataSize(std::max<int32_t>(outer.DataSize, 1));
  constant->IsNull = 1;
  constant->Line = outer.Line;
  constant->Column = outer.Column;
  return constant;
}

constexpr uint8_t kFullyOptimized = 2;

}  // namespace

void CollectSourceTables(const TExpToken* tree, std::vector<TSourceTable*>& tables) {
  Collect(tree, tables);
}

TJoin::TJoin(TDataQuery& query, TSourceTable& table, uint8_t kind, int16_t level)
    : Query(query), Table(table), Kind(kind), Level(level) {}

bool TJoin::RefersOnlyTo(const TExpToken* tree, bool self, bool outer) const {
  std::vector<TSourceTable*> tables;
  Collect(tree, tables);
  return std::all_of(tables.begin(), tables.end(), [&](const TSourceTable* table) {
    if (table == &Table) return self;
    return outer && table->JoinLevel < Level;
  });
}

void TJoin::BuildFilters() {
  TDataCursor& cursor = *Table.Cursor;
  std::unique_ptr<TExpToken> joinTree;
  Unserved = 0;
  for (TExpToken* condition : Conditions) {
    std::vector<TSourceTable*> tables;
    Collect(condition, tables);
    const bool selfOnly = RefersOnlyTo(condition, true, false);
    if (selfOnly && !tables.empty()) {
      std::unique_ptr<TExpToken> prepared = PrepareExpression(
          condition, &Query,
          [this](IExpressionOwner*, void*, TExpToken& column) { Query.ReadSourceColumnValue(column); },
          static_cast<LocaleId>(Query.LocaleID), false, false);
      if (prepared != nullptr && cursor.EvaluateFilterToken(prepared.get(), false) > 0) {
        TFilter* added = cursor.AddFilter(nullptr, nullptr, prepared.release(), true, nullptr, true,
                                          false, false, false);
        cursor.ActivateFilter(added);
        StaticTexts.push_back(ExpressionToText(condition));
        continue;
      }
      ++Unserved;
      continue;
    }
    // this.column <op> outer value, either way round.
    if (!IsComparison(*condition)) {
      ++Unserved;
      continue;
    }
    std::vector<TSourceTable*> left;
    std::vector<TSourceTable*> right;
    Collect(condition->Left.get(), left);
    Collect(condition->Right.get(), right);
    const bool leftSelf = !left.empty() && RefersOnlyTo(condition->Left.get(), true, false);
    const bool rightSelf = !right.empty() && RefersOnlyTo(condition->Right.get(), true, false);
    const bool leftOuter = RefersOnlyTo(condition->Left.get(), false, true);
    const bool rightOuter = RefersOnlyTo(condition->Right.get(), false, true);
    if (!((leftSelf && rightOuter) || (rightSelf && leftOuter))) {
      ++Unserved;
      continue;
    }
    std::unique_ptr<TExpToken> copy = CopyExpression(condition);
    std::unique_ptr<TExpToken>& outerSide = leftSelf && rightOuter ? copy->Right : copy->Left;
    std::unique_ptr<TExpToken> expression = std::move(outerSide);
    outerSide = MakeOuterConstant(*expression);
    outerSide->Parent = copy.get();
    TExpToken* constant = outerSide.get();
    // The column of this table goes on the left, where the index optimiser looks.
    if (!(leftSelf && rightOuter)) ReverseComparison(*copy);
    if (cursor.EvaluateFilterToken(copy.get(), false) < kFullyOptimized) {
      ++Unserved;
      continue;
    }
    OuterValues.push_back({constant, std::move(expression)});
    JoinTexts.push_back(ExpressionToText(condition));
    AppendAndCondition(joinTree, std::move(copy));
  }
  if (joinTree != nullptr) {
    JoinFilter = cursor.AddFilter(nullptr, nullptr, joinTree.release(), true, nullptr, true, false,
                                  false, false);
    JoinFilterActive = false;
  }
}

void TJoin::RefreshFilterValues() {
  if (JoinFilter == nullptr) return;
  for (TOuterValue& value : OuterValues) {
    Query.EvaluateOverSource(value.Expression.get());
    value.Constant->AssignValue(*value.Expression);
  }
  TDataCursor& cursor = *Table.Cursor;
  if (!JoinFilterActive) {
    cursor.ActivateFilter(JoinFilter);
    JoinFilterActive = true;
    return;
  }
  cursor.RefreshFilterValues(
      JoinFilter, nullptr, &Query,
      [this](IExpressionOwner*, void*, TExpToken& column) { Query.ReadSourceColumnValue(column); },
      static_cast<LocaleId>(Query.LocaleID));
}

bool TJoin::Holds() {
  return std::all_of(Conditions.begin(), Conditions.end(),
                     [this](TExpToken* condition) { return Query.SourceConditionHolds(condition); });
}

bool TJoin::First() {
  for (bool found = Table.First(); found; found = Table.Next()) {
    if (Holds()) return true;
  }
  return false;
}

bool TJoin::Next() {
  while (Table.Next()) {
    if (Holds()) return true;
  }
  return false;
}

std::vector<std::string> TJoin::Describe() const {
  std::vector<std::string> lines;
  for (const std::string& text : StaticTexts) lines.push_back("Filter on " + Table.Alias + ": " + text);
  if (Level > 1) {
    for (const std::string& text : JoinTexts) {
      lines.push_back("Join " + Table.Alias + " through an index: " + text);
    }
    if (JoinTexts.empty()) {
      lines.push_back("Join " + Table.Alias + " without an index: " + Table.Alias +
                      " is read whole for each outer row");
    }
  }
  if (Unserved > 0) {
    lines.push_back(std::to_string(Unserved) + " condition(s) on " + Table.Alias +
                    " checked on each row");
  }
  return lines;
}

}  // namespace vizara
