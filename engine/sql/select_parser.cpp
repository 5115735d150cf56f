/*
 * Reads the clauses of a SELECT in their fixed order and records them in the query's parsed
 * statement, leaving table and column look-up to later preparation. ParseSelect drives the rest.
 * Its helpers share the parser's current token, so each must leave that token just after its own
 * clause. Select items are sorted into plain columns, aggregates and calculated expressions, and
 * aggregates inside a larger expression become hidden columns. Queries joined by UNION, INTERSECT
 * or EXCEPT are attached to the first query, which alone reads the chain's ORDER BY.
 */
#include "engine/sql/select_parser.h"

#include <limits>

#include "engine/core/data_types.h"
#include "engine/expr/exp_evaluator.h"
#include "engine/expr/exp_prepare.h"
#include "engine/expr/exp_render.h"
#include "engine/expr/exp_tree.h"
#include "engine/sql/query_statement.h"
#include "platform/false_warnings.h"
#include "platform/short_string.h"

namespace vizara {

namespace {

constexpr ParseFlags kSelectItemFlags =
    kParsePredicates | kParseAggregates | kParseStar | kParseQualifiedNames;
constexpr ParseFlags kHavingFlags = kParsePredicates | kParseAggregates | kParseQualifiedNames;

// FULL, CROSS and JOINOPTIMIZECOSTS stop the list so that they fail or are read as
// the clauses they are, never taken as correlation names.
constexpr std::string_view kSelectFromStopWords[] = {
    "EXCLUSIVE", "LEFT",           "RIGHT",     "INNER",  "JOIN",   "WHERE",
    "ORDER",     "GROUP",          "HAVING",    "TOP",    "RANGE",  "ENCRYPTED",
    "LOCALE",    "NOJOINOPTIMIZE", "UNION",     "INTERSECT", "EXCEPT", "FULL",
    "CROSS",     "JOINOPTIMIZECOSTS"};
// The same words plus COMMIT, so that a COMMIT after the SELECT of an INSERT is not taken as a
// correlation name of the last table.
constexpr std::string_view kInsertSelectFromStopWords[] = {
    "EXCLUSIVE", "LEFT",           "RIGHT",     "INNER",  "JOIN",   "WHERE",
    "ORDER",     "GROUP",          "HAVING",    "TOP",    "RANGE",  "ENCRYPTED",
    "LOCALE",    "NOJOINOPTIMIZE", "UNION",     "INTERSECT", "EXCEPT", "FULL",
    "CROSS",     "JOINOPTIMIZECOSTS", "COMMIT"};

// Relies on the aggregate codes lying together between SUM and STDDEV. A code added inside that
// range also needs a case in SetAggregateKind, whose default records COUNT.
bool IsAggregateCall(const TExpToken& token) {
  return token.Kind == kKindFunction && token.Code >= kCodeSum && token.Code <= kCodeStdDev;
}

// COUNT(*) also ends up with the name "*", taken from its argument, so the aggregate kind is what
// tells it from a bare star.
bool IsStarItem(const TResultField& item) { return item.Name == "*" && item.AggregateKind == 0; }

}  // namespace

void TSelectParser::ParseSelect() {
  if (Parser.AcceptTokenType('@')) {
    if (!Parser.IsTokenType('@')) Parser.ExpectedError("@");
    Parser.NextToken();
    ExpectKeyword("IDENTITY");
    Parsed.SelectIdentity = true;
    CheckStatementEnd();
    return;
  }
  AcceptKeyword("ALL");
  if (AcceptKeyword("DISTINCT")) Parsed.Distinct = true;
  do {
    Parsed.ResultFields.push_back(std::make_unique<TResultField>(&Query));
    ParseSelectItem(*Parsed.ResultFields.back());
  } while (Parser.AcceptTokenType(','));
  // True only when the star stands alone: SELECT * sets it, while SELECT *, a and SELECT COUNT(*)
  // do not.
  Parsed.SelectStar = Parsed.ResultFields.size() == 1 && IsStarItem(*Parsed.ResultFields.front());
  ParseInto();
  ExpectKeyword("FROM");
  const TDataQuery* parent = Parsed.ParentQuery;
  // A member of a set operation carries its operation, and the INSERT role is then found on its
  // parent, so both places are checked.
  const bool insertSelect =
      Parsed.SubQueryRole == kRoleInsertSelect ||
      (Parsed.SetOperation != kSetNone && parent != nullptr &&
       parent->Parsed().SubQueryRole == kRoleInsertSelect);
  if (insertSelect) {
    ParseFromList(kInsertSelectFromStopWords, true);
  } else {
    ParseFromList(kSelectFromStopWords, true);
  }
  ParseWhere();
  ParseGroupBy();
  ParseHaving();
  // A member leaves ORDER BY and any further set operation to the first query of the chain, but
  // still reads its own options and closing parenthesis.
  const bool member = Parsed.SetOperation != kSetNone;
  if (!member) ParseOrderBy();
  ParseSelectOptions();
  if (Parsed.Parenthesized) Parser.ExpectTokenType(')');
  if (member) return;
  // An explicit ORDER BY ends the query, so no set operation is read after it. The implicit order
  // of a predicate sub-query does not block one, since nobody wrote it.
  if (!Parsed.HasOrderBy || Parsed.ImplicitOrderBy) ParseSetOperations();
  if (Parsed.SubQueryRole == kRoleStatement) CheckStatementEnd();
}

void TSelectParser::ParseSelectItem(TResultField& item) {
  Parser.MarkExpressionStart();
  item.Expression = Parser.ParseExpression(kSelectItemFlags);
  if (AcceptKeyword("AS")) {
    item.Alias = Parser.ParsePrimary(kParseQualifiedNames);
  } else if (Parser.IsNameToken() && !IsAnyKeyword({"INTO", "FROM"})) {
    item.Alias = Parser.ParsePrimary(kParseQualifiedNames);
  }
  const std::string text = CutShort(Parser.GetMarkedText());
  const TExpToken& expression = *item.Expression;
  if (expression.Kind == kKindColumn) {
    item.Calculated = false;
    item.Text = text;
    item.TableQualifier = expression.TableName;
    item.Name = expression.Name;
    if (item.ResultName.empty() && item.Name != "*") item.ResultName = item.Name;
  } else if (ContainsAggregate(&expression)) {
    // SUM(x) alone makes the item itself the aggregate column. SUM(x) + 1 leaves the item's kind
    // at 0 and puts SUM(x) into a hidden column.
    if (IsAggregateCall(expression)) {
      SetAggregateKind(item, expression);
      item.Text = text;
    } else {
      CollectAggregates(expression);
      item.Calculated = true;
      item.AggregateExpression = true;
      item.Text = text;
      Parsed.HasCalculatedColumns = true;
      Parsed.HasAggregateExpressions = true;
    }
  } else {
    item.Calculated = true;
    item.Text = text;
    Parsed.HasCalculatedColumns = true;
  }
  // Must come after the cases above: SetAggregateKind clears ResultName, so in SUM(x) AS total an
  // alias stored earlier would be lost.
  if (item.Alias) {
    Verifier.CheckColumnToken(*item.Alias);
    item.ResultName = item.Alias->Name;
    item.NameDerived = false;
  }
}

// Serves both visible items and the hidden columns of CollectAggregates. An aggregate within the
// argument, as in MAX(SUM(x)), is an error reported at the outer call.
void TSelectParser::SetAggregateKind(TResultField& column, const TExpToken& call) {
  const TExpToken* argument = call.GetArgument(0);
  if (argument != nullptr && ContainsAggregate(argument)) {
    Verifier.RaiseErrorAt(call.Line, call.Column, "Invalid nesting of aggregate functions");
  }
  switch (call.Code) {
    case kCodeSum: column.AggregateKind = 1; break;
    case kCodeRunSum: column.AggregateKind = 2; Parsed.HasRunSum = true; break;
    case kCodeMin: column.AggregateKind = 3; break;
    case kCodeMax: column.AggregateKind = 4; break;
    case kCodeAvg: column.AggregateKind = 5; Parsed.HasAvg = true; break;
    case kCodeStdDev: column.AggregateKind = 6; Parsed.HasStdDev = true; break;
    default: column.AggregateKind = 8; break;
  }
  // A plain column argument is recorded by name, so SUM(x) is not calculated, while SUM(x * 2) is.
  // A call without an argument also takes the calculated branch.
  if (argument != nullptr && argument->Kind == kKindColumn) {
    column.TableQualifier = argument->TableName;
    column.Name = argument->Name;
    column.CountAll = call.Code == kCodeCount && argument->Name == "*";
    column.Calculated = false;
    column.ResultName.clear();
  } else {
    column.Calculated = true;
    Parsed.HasCalculatedColumns = true;
  }
}

// Walks the tree and adds one hidden column per aggregate call, without merging equal ones: SUM(x)
// + SUM(x) adds two. Each hidden column owns a copy of its call, so the item's expression stays
// whole. The walk stops at a call, which is why columns inside its argument are allowed.
void TSelectParser::CollectAggregates(const TExpToken& expression) {
  if (IsAggregateCall(expression)) {
    auto hidden = std::make_unique<TResultField>(&Query);
    hidden->Expression = CopyExpression(&expression);
    hidden->Hidden = true;
    SetAggregateKind(*hidden, expression);
    hidden->Text = CutShort(ExpressionToText(&expression));
    Parsed.HiddenColumns.push_back(std::move(hidden));
    return;
  }
  // Reached only outside every aggregate call: the calls return above.
  if (expression.Kind == kKindColumn) {
    Verifier.RaiseErrorAt(expression.Line, expression.Column,
                          "Invalid use of non-aggregated column in expression");
  }
  if (expression.Left) CollectAggregates(*expression.Left);
  if (expression.Right) CollectAggregates(*expression.Right);
  for (const auto& argument : expression.Arguments) {
    if (argument) CollectAggregates(*argument);
  }
}

void TSelectParser::ParseInto() {
  if (!Parser.IsKeyword("INTO")) return;
  // Only a statement's own SELECT makes a table of its own.
  if (Parsed.ParentQuery != nullptr) Parser.InvalidExpressionError();
  Parser.NextToken();
  // The rows have to be written to the target table, so a live cursor on the source will not do.
  Query.RequestLive = false;
  Parsed.TargetTable = ParseTableName();
}

void TSelectParser::ParseGroupBy() {
  if (!AcceptKeyword("GROUP")) return;
  ExpectKeyword("BY");
  Parsed.HasGroupBy = true;
  do {
    Parsed.GroupByItems.push_back(std::make_unique<TGroupByField>(&Query));
    ParseGroupByItem(*Parsed.GroupByItems.back());
  } while (Parser.AcceptTokenType(','));
}

// Upper bound for a column position in GROUP BY or ORDER BY. SELECT a, b gives 2; SELECT a, *
// gives 65535. The select list must already be complete.
int64_t TSelectParser::VisibleColumnLimit() const {
  // With a star the columns are known only once the tables are; the 16 bits that keep
  // the number are the bound until then.
  for (const auto& item : Parsed.ResultFields) {
    if (IsStarItem(*item)) return std::numeric_limits<uint16_t>::max();
  }
  return static_cast<int64_t>(Parsed.ResultFields.size());
}

// Also reads the column part of an ORDER BY item. A named item keeps ColumnNumber 0; an integer
// item gets its position.
void TSelectParser::ParseGroupByItem(TGroupByField& item) {
  Parser.MarkExpressionStart();
  item.Token = Parser.ParsePrimary(kParseQualifiedNames);
  item.Text = CutShort(Parser.GetMarkedText());
  const TExpToken& token = *item.Token;
  Verifier.CheckColumnOrConstantToken(token);
  if (token.Kind == kKindColumn) {
    item.TableQualifier = token.TableName;
    item.Name = token.Name;
    return;
  }
  Verifier.CheckIntegerOperand(token, false);
  // Checked in full width: a number is never cut to 16 bits into another column.
  const int64_t number = token.IsNull ? 0 : ValueAsInt64(token.DataType, token.Value());
  if (number < 1 || number > VisibleColumnLimit()) Verifier.ExpectedError(token, "column number");
  item.ColumnNumber = static_cast<uint16_t>(number);
}

void TSelectParser::ParseHaving() {
  if (!AcceptKeyword("HAVING")) return;
  Parsed.HasHaving = true;
  Parsed.HavingGiven = true;
  Parsed.HavingCondition = Parser.ParseExpression(kHavingFlags);
}

// Builds the same item that a written ORDER BY 1 would give, with the constant in the token and
// ColumnNumber agreeing. ImplicitOrderBy marks it as replaceable.
void TSelectParser::AddImplicitOrderBy() {
  Parsed.HasOrderBy = true;
  Parsed.ImplicitOrderBy = true;
  Parsed.OrderByNoCase = false;
  auto item = std::make_unique<TOrderByField>(&Query);
  VZ_FALSE_WARNING_BEGIN("-Wrestrict")
  item->Text = "1";
  VZ_FALSE_WARNING_END
  item->Token = std::make_unique<TExpToken>();
  item->Token->Kind = kKindConstant;
  item->Token->DataType = kTypeInteger;
  item->Token->Owner = &Query;
  item->Token->SetInt32Value(1);
  item->ColumnNumber = 1;
  Parsed.OrderByItems.push_back(std::move(item));
}

// Runs a second time for the first query of a chain, after its set operations. The HasOrderBy test
// keeps that second run from adding another implicit item.
void TSelectParser::ParseOrderBy() {
  if (!Parser.IsKeyword("ORDER")) {
    if (Parsed.SubQueryRole == kRolePredicate && !Parsed.HasOrderBy) AddImplicitOrderBy();
    return;
  }
  // Taken before the token advances, so the position is that of the word ORDER.
  Parsed.OrderByLine = Parser.CurrentLine();
  Parsed.OrderByColumn = Parser.TokenColumn();
  Parser.NextToken();
  ExpectKeyword("BY");
  if (Parsed.ImplicitOrderBy) {
    // An order written after a set operation replaces the sub-query's implicit one.
    Parsed.OrderByItems.clear();
    Parsed.ImplicitOrderBy = false;
  }
  Parsed.HasOrderBy = true;
  do {
    Parsed.OrderByItems.push_back(std::make_unique<TOrderByField>(&Query));
    ParseOrderByItem(*Parsed.OrderByItems.back());
  } while (Parser.AcceptTokenType(','));
  // NOCASE follows the last item and holds for the whole list.
  if (AcceptKeyword("NOCASE")) Parsed.OrderByNoCase = true;
}

void TSelectParser::ParseOrderByItem(TOrderByField& item) {
  ParseGroupByItem(item);
  if (AcceptKeyword("ASC") || AcceptKeyword("ASCENDING")) {
    item.Descending = false;
  } else if (AcceptKeyword("DESC") || AcceptKeyword("DESCENDING")) {
    item.Descending = true;
  }
  // Replaces the text stored by ParseGroupByItem, whose start mark still stands, so that the
  // direction is included.
  item.Text = CutShort(Parser.GetMarkedText());
}

void TSelectParser::ParseTop() {
  if (!AcceptKeyword("TOP")) return;
  Parsed.TopCount = ParseInteger();
  Parsed.TopCountGiven = true;
}

// The options are accepted in this order only.
void TSelectParser::ParseSelectOptions() {
  ParseTop();
  ParseLocale();
  ParseEncryption();
  ParseNoJoinOptimize();
  ParseJoinOptimizeCosts();
}

// Builds a flat chain: in A UNION B EXCEPT C, both B and C become members of A, in the order
// written. INTERSECT gets no precedence here.
void TSelectParser::ParseSetOperations() {
  bool any = false;
  while (IsAnyKeyword({"UNION", "INTERSECT", "EXCEPT"})) {
    uint8_t operation = Parser.IsKeyword("UNION") ? kSetUnion
                        : Parser.IsKeyword("INTERSECT") ? kSetIntersect
                                                        : kSetExcept;
    Parser.NextToken();
    if (AcceptKeyword("ALL")) {
      // Relies on the ALL form of each operation having the code right after the plain form.
      ++operation;
    } else {
      AcceptKeyword("DISTINCT");
    }
    auto member = std::make_unique<TDataQuery>(Query.Statement);
    member->RequestLive = true;
    // Must be set before the member is parsed, because ParseSelect reads it to know that it is in
    // a member.
    Writable(*member).SetOperation = operation;
    // Taken before the move below empties the pointer; the query then owns the member.
    TDataQuery& nested = *member;
    Query.AddSetMember(std::move(member));
    ParseNested(nested, false);
    any = true;
  }
  // Without a set operation, ParseSelect has already read the order and the options.
  if (!any) return;
  ParseOrderBy();
  ParseSelectOptions();
}

}  // namespace vizara
