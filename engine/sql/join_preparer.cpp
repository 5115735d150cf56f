// The join tree of a SELECT, UPDATE or DELETE over several tables, as preparation
// builds it on its own copies of the tables and joins written. A FROM list reads left
// to right: every table joins what stands before it (a comma is a join without a
// condition). A RIGHT OUTER join of table T to what stands before it is the LEFT
// OUTER join of T to all of that, so T moves in front of those tables and the join
// covers them all (its Span). The WHERE parts that read
// several tables leave WhereCondition for ResidualCondition, where the join loop
// takes each comparison between two tables as a join condition; what stays in
// WhereCondition reads one table (or none) and becomes a filter of that table or a
// condition checked on each candidate row (TWhereApplier).
#include <algorithm>
#include <string>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/expr/exp_prepare.h"
#include "engine/sql/join.h"
#include "engine/sql/join_loop.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/result_columns.h"
#include "engine/sql/statement_preparer.h"

namespace vizara {

namespace {

TJoinExpression* ExpressionOf(TDataQuery& query, const TSourceTable* table) {
  for (auto& join : query.Prepared.JoinExpressions) {
    if (join->Table == table) return join.get();
  }
  return nullptr;
}

std::size_t PositionOf(const TDataQuery& query, const TSourceTable* table) {
  for (std::size_t i = 0; i < query.Prepared.SourceTables.size(); ++i) {
    if (query.Prepared.SourceTables[i].get() == table) return i;
  }
  return query.Prepared.SourceTables.size();
}

bool IsComparison(const TExpToken& token) {
  if (token.Kind != kKindBinary) return false;
  const uint8_t code = token.Code & 0x7F;
  return code >= kCodeEqual && code <= kCodeLessEqual;
}

// Takes every part of the AND tree that reads several tables out into parts.
void TakeMultiTableParts(std::unique_ptr<TExpToken>& node,
                         std::vector<std::unique_ptr<TExpToken>>& parts) {
  if (node == nullptr) return;
  if (node->Kind == kKindBinary && (node->Code & 0x7F) == kCodeAnd) {
    TakeMultiTableParts(node->Left, parts);
    TakeMultiTableParts(node->Right, parts);
    TExpToken* parent = node->Parent;
    if (node->Left == nullptr && node->Right == nullptr) {
      node.reset();
    } else if (node->Left == nullptr) {
      node = std::move(node->Right);
      node->Parent = parent;
    } else if (node->Right == nullptr) {
      node = std::move(node->Left);
      node->Parent = parent;
    }
    return;
  }
  std::vector<TSourceTable*> tables;
  CollectSourceTables(node.get(), tables);
  if (tables.size() < 2) return;
  node->Parent = nullptr;
  parts.push_back(std::move(node));
}

// Puts the column side of a comparison with columns on one side only on the left,
// where the filters of a table look for a column an index answers: written with the
// constant first ("2 = x") it would otherwise be checked on every row. Only the
// comparisons of the AND, OR and NOT tree are turned; an IN, LIKE or BETWEEN keeps
// its tested value first, as written.
void PutColumnsLeft(TExpToken* node) {
  if (node == nullptr) return;
  if (node->Kind == kKindUnary && node->Code == kCodeNot) {
    PutColumnsLeft(node->Left.get());
    return;
  }
  if (node->Kind == kKindBinary && (node->Code == kCodeAnd || node->Code == kCodeOr)) {
    PutColumnsLeft(node->Left.get());
    PutColumnsLeft(node->Right.get());
    return;
  }
  if (IsComparison(*node) && !ContainsColumn(node->Left.get()) &&
      ContainsColumn(node->Right.get())) {
    ReverseComparison(*node);
    // The plan renders the operator from its text, which must read as turned too.
    const char* turned = nullptr;
    switch (node->Code) {
      case kCodeGreater: turned = ">"; break;
      case kCodeLess: turned = "<"; break;
      case kCodeGreaterEqual: turned = ">="; break;
      case kCodeLessEqual: turned = "<="; break;
      default: break;
    }
    if (turned != nullptr) node->Text = std::string(turned);
  }
}

}  // namespace

void TStatementPreparer::RewriteRightJoins() {
  const TParsedStatement& parsed = Query.Parsed();
  bool any = false;
  for (const auto& join : Query.Prepared.JoinExpressions) {
    any = any || join->Kind == kJoinRightOuter;
  }
  if (!any) return;
  if (parsed.StatementKind == kStatementUpdate || parsed.StatementKind == kStatementDelete) {
    // The changed table stands first and would become a joined table.
    const TSourceTable& target = *Query.GetDriverTable();
    Query.Statement.Verifier->RaiseErrorAt(
        target.Line, target.Column,
        target.TableName + " table cannot be the target of a RIGHT OUTER JOIN");
  }
  // The tables in FROM order, each moved in front of what it joins when its join is
  // a RIGHT OUTER join.
  std::vector<std::unique_ptr<TSourceTable>> written = std::move(Query.Prepared.SourceTables);
  std::vector<std::unique_ptr<TSourceTable>> order;
  for (auto& table : written) {
    TJoinExpression* join = ExpressionOf(Query, table.get());
    if (join == nullptr || join->Kind != kJoinRightOuter || order.empty()) {
      order.push_back(std::move(table));
      continue;
    }
    join->Kind = kJoinLeftOuter;
    join->Written = table.get();
    join->Table = order.front().get();
    join->Span = static_cast<int16_t>(order.size());
    order.insert(order.begin(), std::move(table));
  }
  Query.Prepared.SourceTables = std::move(order);
}

void TStatementPreparer::CheckJoinClauses() {
  TExpressionVerifier& verifier = *Query.Statement.Verifier;
  for (const auto& join : Query.Prepared.JoinExpressions) {
    if (join->Condition == nullptr) continue;
    const TSourceTable* joined = join->Written != nullptr ? join->Written : join->Table;
    std::vector<TSourceTable*> tables;
    CollectSourceTables(join->Condition.get(), tables);
    const TSourceTable* later = nullptr;
    bool other = false;
    for (const TSourceTable* table : tables) {
      if (table != joined) other = true;
      if (table->Number > joined->Number && (later == nullptr || table->Number > later->Number)) {
        later = table;
      }
    }
    if (later != nullptr) {
      verifier.RaiseTokenError(*join->Condition, "Table correlation name " + later->Alias +
                                                     " in JOIN clause expression is invalid");
    }
    if (!other) {
      verifier.RaiseTokenError(*join->Condition,
                               "JOIN clause expression for table " + joined->Alias + " is invalid");
    }
  }
}

void TStatementPreparer::ExtractJoinConditions() {
  if (!Query.Parsed().HasWhere || Query.Prepared.WhereCondition == nullptr) return;
  PutColumnsLeft(Query.Prepared.WhereCondition.get());
  if (!HasJoins(Query)) return;
  std::vector<std::unique_ptr<TExpToken>> parts;
  TakeMultiTableParts(Query.Prepared.WhereCondition, parts);
  for (auto& part : parts) AppendAndCondition(Query.Prepared.ResidualCondition, std::move(part));
  if (Query.Prepared.ResidualCondition != nullptr) Query.Prepared.MultipleTables = true;
}

void TStatementPreparer::CheckJoinTargets() {
  if (Query.Prepared.ResidualCondition == nullptr) return;
  std::vector<TExpToken*> parts;
  std::vector<TExpToken*> pending{Query.Prepared.ResidualCondition.get()};
  while (!pending.empty()) {
    TExpToken* node = pending.back();
    pending.pop_back();
    if (node->Kind == kKindBinary && (node->Code & 0x7F) == kCodeAnd) {
      pending.push_back(node->Left.get());
      pending.push_back(node->Right.get());
    } else {
      parts.push_back(node);
    }
  }
  for (TExpToken* part : parts) {
    if (!IsComparison(*part)) continue;
    std::vector<TSourceTable*> left;
    std::vector<TSourceTable*> right;
    CollectSourceTables(part->Left.get(), left);
    CollectSourceTables(part->Right.get(), right);
    if (left.size() != 1 || right.size() != 1 || left.front() == right.front()) continue;
    // A comparison with the target of an OUTER join would join that table a second
    // time, unless it compares it with the table the OUTER join starts from.
    TSourceTable* earlier = left.front();
    TSourceTable* later = right.front();
    if (PositionOf(Query, earlier) > PositionOf(Query, later)) std::swap(earlier, later);
    const TJoinExpression* join = ExpressionOf(Query, later);
    if (join == nullptr || join->Kind != kJoinLeftOuter || join->Span != 1) continue;
    std::vector<TSourceTable*> joining;
    CollectSourceTables(join->Condition.get(), joining);
    if (std::find(joining.begin(), joining.end(), earlier) != joining.end()) continue;
    Query.Statement.Verifier->RaiseTokenError(
        *part, "Table correlation name " + later->Alias +
                   " is the target of multiple join conditions in the WHERE or JOIN clause");
  }
}

void TStatementPreparer::VerifyResidualCondition() {
  if (Query.Prepared.ResidualCondition == nullptr) return;
  TExpressionVerifier& verifier = *Query.Statement.Verifier;
  TDataQuery* query = &Query;
  TColumnResolverScope scope(verifier, Query, [query](IExpressionOwner*, TExpToken& column) {
    return ResolveSourceColumn(*query, column);
  });
  verifier.Verify(*Query.Prepared.ResidualCondition, true, true);
  verifier.CheckDataType(*Query.Prepared.ResidualCondition, MakeTypeSet({kTypeBoolean}),
                         kAnySubTypes, true);
}

void TStatementPreparer::PrepareJoins() {
  if (!HasJoins(Query)) {
    ExtractJoinConditions();
    return;
  }
  CheckJoinClauses();
  ExtractJoinConditions();
  CheckJoinTargets();
}

}  // namespace vizara
