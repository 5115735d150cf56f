/*
 * Turns the parsed select list of a query into typed, numbered and uniquely named result columns,
 * and checks the clauses that refer to them. BuildResultColumns comes first, since the other steps
 * look columns up in the list it leaves in Query.Prepared. CheckOrderBy then turns ORDER BY names
 * into column numbers, which FindOrderByIndex reads to look for an index with that order.
 * PrepareHaving rewrites aggregate calls into references to the finished columns. Errors are
 * raised through the statement's verifier at the token concerned.
 */
#include "engine/sql/result_columns.h"

#include <algorithm>
#include <string>

#include "engine/core/data_types.h"
#include "engine/core/field_descriptor.h"
#include "engine/core/index_format.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_prepare.h"
#include "engine/expr/exp_tree.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/result_column_name.h"
#include "platform/false_warnings.h"
#include "platform/locale.h"

namespace vizara {

namespace {

constexpr std::size_t kMaxResultColumns = 1024;
constexpr std::size_t kMaxOrderItems = 1024;
// A result column holds at most 512 characters or bytes (513 with a string's end).
constexpr int32_t kMaxColumnSize = 513;
constexpr int32_t kMaxBytesSize = 512;

// The range test relies on the aggregate codes lying together, from kCodeSum to kCodeStdDev.
bool IsAggregateCall(const TExpToken& token) {
  return token.Kind == kKindFunction && token.Code >= kCodeSum && token.Code <= kCodeStdDev;
}

TColumnType TypeOf(const TExpToken& token) {
  return {token.DataType, token.SubType, token.DataSize, token.Scale};
}

// The column token of a table field, at the given place of the statement.
std::unique_ptr<TExpToken> MakeColumnToken(TDataQuery& query, TSourceTable& table,
                                           const FieldDescriptor& field, int32_t line,
                                           int32_t column) {
  auto token = std::make_unique<TExpToken>();
  token->Kind = kKindColumn;
  token->Name = field.Name;
  token->Text = field.Name;
  token->TableName = table.Alias;
  token->FieldNumber = field.FieldNumber;
  token->SourceTable = &table;
  token->Owner = &query;
  token->DataType = field.DataType;
  token->SubType = field.SubType;
  // A field without a physical size gets 1, so that a bound column token never carries a size of
  // 0. The resolvers below keep the same minimum.
  token->SetDataSize(std::max<int32_t>(field.PhysicalSize, 1));
  token->Scale = field.PhysicalDecimals;
  token->Line = line;
  token->Column = column;
  return token;
}

}  // namespace

// Binds a column token to a field of the query's source tables and copies the field's type into
// it. Returns false when no table or field fits, which leaves the error to the verifier that
// asked.
bool ResolveSourceColumn(TDataQuery& query, TExpToken& column) {
  // The operand of IN (SELECT ...) stands for the sub-query's one result column.
  auto* owner = dynamic_cast<TDataQuery*>(column.Owner);
  if (owner != nullptr && owner != &query && owner->Parsed().SubQueryRole == kRolePredicate &&
      !owner->Prepared.ResultFields.empty()) {
    const TResultField& only = *owner->Prepared.ResultFields.front();
    // With a live result the column is sought in the sub-query's own source tables. In the nested
    // call the owner and the query are the same, so this branch is not entered twice.
    if (owner->Prepared.LiveResult) {
      column.Name = only.Name;
      return ResolveSourceColumn(*owner, column);
    }
    // Otherwise the token refers to the sub-query's result: the field number is the column's
    // position there, and the null source table shows that it is no table field.
    column.TableName = only.TableQualifier;
    column.FieldNumber = static_cast<int16_t>(only.ResultNumber);
    column.Name = only.ResultName;
    column.SourceTable = nullptr;
    column.DataType = only.ValueType.DataType;
    column.SubType = only.ValueType.SubType;
    column.SetDataSize(std::max<int32_t>(only.ValueType.Size, 1));
    column.Scale = only.ValueType.Scale;
    return true;
  }
  // A column an earlier verification bound to a table of this query (a run verifying
  // its parameters' types again) still names that field: the names are not looked up
  // again, but the type is laid out afresh, as a run's values may have resized it.
  TSourceTable* table = nullptr;
  int32_t number = column.FieldNumber;
  if (column.Owner == &query && column.SourceTable != nullptr && number != 0) {
    // The stored pointer is only compared with the query's own tables and is not followed. If none
    // matches, the lookup by name below decides.
    for (const auto& own : query.Prepared.SourceTables) {
      if (own.get() == column.SourceTable) table = own.get();
    }
  }
  if (table == nullptr) {
    table = query.FindSourceTable(column.TableName, column.Name, number, false);
    // A table found without a field number does not bind the column either.
    if (table == nullptr || number == 0) return false;
  }
  const FieldDescriptor* field = table->GetField(number);
  if (field == nullptr) return false;
  column.SourceTable = table;
  column.Owner = &query;
  column.TableName = table->Alias;
  column.FieldNumber = static_cast<int16_t>(number);
  column.DataType = field->DataType;
  column.SubType = field->SubType;
  column.SetDataSize(std::max<int32_t>(field->PhysicalSize, 1));
  column.Scale = field->PhysicalDecimals;
  return true;
}

// The counterpart of ResolveSourceColumn for HAVING: the token is bound to a result column by
// name. It takes ResultType, not ValueType, because the condition tests the aggregate's outcome;
// for a sum of 32-bit integers that is the 64-bit type.
bool ResolveResultColumn(TDataQuery& query, TExpToken& column) {
  const int32_t index = query.FindResultColumn(true, column.Name, column.TableName);
  if (index < 0) return false;
  const TResultField& field = *query.Prepared.ResultFields[static_cast<std::size_t>(index)];
  column.SourceTable = nullptr;
  column.Owner = &query;
  column.FieldNumber = static_cast<int16_t>(field.ResultNumber);
  column.TableName = field.TableQualifier;
  column.DataType = field.ResultType.DataType;
  column.SubType = field.ResultType.SubType;
  column.SetDataSize(std::max<int32_t>(field.ResultType.Size, 1));
  column.Scale = field.ResultType.Scale;
  return true;
}

// The verifier is taken from the statement here, so the statement must already have one.
TResultColumns::TResultColumns(TDataQuery& query)
    : Query(query), Verifier(*query.Statement.Verifier) {}

// The order of the steps matters: stars are expanded before the columns are counted, types are
// known before names are given, and aggregate calls are replaced last, since that copies the names
// and numbers given before.
void TResultColumns::BuildResultColumns() {
  const TParsedStatement& parsed = Query.Parsed();
  // Runs before the list is expanded, so that whatever it adds is typed, numbered and named like
  // the other columns.
  Query.Prepared.AddHiddenColumns(Query, Query.Statement.Params);
  ExpandStars();
  // Counted after the expansion, so the fields a star stands for count too. 1024 columns pass;
  // with 1025 the error is placed at the last of them, index 1024.
  if (Query.Prepared.ResultFields.size() > kMaxResultColumns) {
    const TResultField& extra = *Query.Prepared.ResultFields[kMaxResultColumns];
    Verifier.RaiseTokenError(*extra.Expression, "Maximum number of columns (" +
                                                    std::to_string(kMaxResultColumns) +
                                                    ") exceeded");
  }
  for (auto& column : Query.Prepared.ResultFields) TypeColumn(*column);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < Query.Prepared.ResultFields.size(); ++i) {
    TResultField& column = *Query.Prepared.ResultFields[i];
    // Numbers start at 1, which leaves 0 free to mean that there is no column.
    column.ResultNumber = static_cast<uint16_t>(i + 1);
    BindAndName(column, names);
  }
  if (parsed.HasAggregateExpressions) {
    for (auto& column : Query.Prepared.ResultFields) {
      if (column->AggregateExpression) ReplaceAggregateCalls(*column->Expression);
    }
  }
  // SELECT a, SUM(b) without GROUP BY ends here, since a has no single value for the whole result.
  // Both flags come from BindAndName; the error is placed at the first aggregate column.
  if (Query.Prepared.HasAggregateColumns && Query.Prepared.HasOtherColumns && !parsed.HasGroupBy) {
    for (auto& column : Query.Prepared.ResultFields) {
      if (column->AggregateKind != 0) {
        Verifier.RaiseTokenError(*column->Expression,
                                 "Invalid use of aggregate function(s), the necessary GROUP BY "
                                 "clause is missing");
      }
    }
  }
  // ResolveSourceColumn takes the first result column of an IN sub-query as its value, so a second
  // one would have no meaning.
  if (parsed.SubQueryRole == kRolePredicate && Query.Prepared.ResultFields.size() > 1) {
    Verifier.RaiseTokenError(*Query.Prepared.ResultFields[1]->Expression,
                             "The number of columns in an IN sub-query cannot be more than 1");
  }
}

// Builds a new list, so that the fields of a star take its place among the other columns: x, *, y
// gives x, the table's fields, then y.
void TResultColumns::ExpandStars() {
  std::vector<std::unique_ptr<TResultField>> expanded;
  for (auto& column : Query.Prepared.ResultFields) {
    // The star of COUNT(*) is an aggregate's argument and stays a single column.
    if (column->Name != "*" || column->AggregateKind != 0) {
      expanded.push_back(std::move(column));
      continue;
    }
    // One alias cannot name the several columns a star may stand for.
    if (column->Alias) {
      Verifier.RaiseTokenError(*column->Alias,
                               "Invalid use of column correlation name " + column->Alias->Name);
    }
    const TExpToken* star = column->Expression.get();
    if (!column->TableQualifier.empty()) {
      int32_t number = 0;
      TSourceTable* table = Query.FindSourceTable(column->TableQualifier, "*", number, false);
      if (table == nullptr) Verifier.TokenKindError(*star, MakeKindSet({kKindColumn}));
      AddTableColumns(*table, star, expanded);
      continue;
    }
    std::vector<TSourceTable*> tables;
    for (auto& table : Query.Prepared.SourceTables) tables.push_back(table.get());
    // The fields follow the tables' numbers, whatever order SourceTables keeps them in. The sort
    // works on plain pointers, so the owning list stays as it is.
    std::stable_sort(tables.begin(), tables.end(),
                     [](const TSourceTable* a, const TSourceTable* b) {
                       return static_cast<uint16_t>(a->Number) < static_cast<uint16_t>(b->Number);
                     });
    for (TSourceTable* table : tables) AddTableColumns(*table, star, expanded);
  }
  // The old list owns the star tokens read above, so it is replaced only after the last of them is
  // expanded. The new tokens have copied line and column and do not point back to them.
  Query.Prepared.ResultFields = std::move(expanded);
}

// Appends a column for each visible field of the table. Fields are walked by position, but the
// column keeps the field's own number, as later steps look fields up by it. Without a star token
// the place is given as 0, 0.
void TResultColumns::AddTableColumns(TSourceTable& table, const TExpToken* star,
                                     std::vector<std::unique_ptr<TResultField>>& into) {
  const int32_t count = table.Cursor->GetTableFieldCount();
  for (int32_t position = 1; position <= count; ++position) {
    const FieldDescriptor* field = table.Cursor->GetTableFieldDefAt(position);
    if (field == nullptr || field->Hidden != 0) continue;
    auto column = std::make_unique<TResultField>(&Query);
    column->SourceTable = &table;
    column->TableQualifier = table.Alias;
    column->Name = field->Name;
    column->SourceFieldNumber = field->FieldNumber;
    column->Text = field->Name;
    column->Expression = MakeColumnToken(Query, table, *field, star != nullptr ? star->Line : 0,
                                         star != nullptr ? star->Column : 0);
    into.push_back(std::move(column));
  }
}

// Finds two types: ValueType is what is read from the source, ResultType what the column delivers.
// For SUM of a 16-bit field the first is the 16-bit type and the second a 64-bit integer; for a
// plain column both start from the same expression.
void TResultColumns::TypeColumn(TResultField& column) {
  TExpToken& expression = *column.Expression;
  TDataQuery* query = &Query;
  {
    TColumnResolverScope scope(Verifier, Query, [query](IExpressionOwner*, TExpToken& token) {
      return ResolveSourceColumn(*query, token);
    });
    Verifier.Verify(expression, false, true);
  }
  const TExpToken* argument = column.AggregateKind != 0 ? expression.GetArgument(0) : nullptr;
  // A count without an argument has no value to take a type from, so a 4-byte integer stands in.
  if (column.CountAll || (column.AggregateKind == kAggregateCount && argument == nullptr)) {
    column.ValueType = {kTypeInteger, 0, 4, 0};
  } else {
    column.ValueType = TypeOf(argument != nullptr ? *argument : expression);
  }
  column.ResultType = TypeOf(expression);
  // Sums of 16- and 32-bit integers are kept in 64 bits, so that many large values
  // add up without wrapping.
  const uint8_t valueType = column.ValueType.DataType;
  if ((column.AggregateKind == kAggregateSum || column.AggregateKind == kAggregateRunSum ||
       column.AggregateKind == kAggregateAvg) &&
      (valueType == kTypeSmallInt || valueType == kTypeWord || valueType == kTypeInteger)) {
    column.ResultType = {kTypeLargeInt, 0, 8, 0};
  }
  // The cut does not hide an oversized bytes column: a size of 2000 becomes 513, which is still
  // above the 512 tested below and raises the error.
  column.ValueType.Size = std::min(column.ValueType.Size, kMaxColumnSize);
  column.ResultType.Size = std::min(column.ResultType.Size, kMaxColumnSize);
  switch (valueType) {
    case kTypeBlob:
      Query.Prepared.HasBlobColumns = true;
      if (column.Calculated) Query.Prepared.CalculatedBlob = true;
      break;
    case kTypeString:
      // A size of 0 or 1 has no room for a character beside the string's end, so the length counts
      // as unknown and the column gets the widest size.
      if (column.ValueType.Size <= 1) column.ValueType.Size = kMaxColumnSize;
      if (column.ResultType.Size <= 1) column.ResultType.Size = kMaxColumnSize;
      break;
    case kTypeBytes:
    case kTypeVarBytes:
      if (column.ValueType.Size > kMaxBytesSize) {
        Verifier.RaiseTokenError(expression, "Maximum field size (" +
                                                 std::to_string(kMaxBytesSize) +
                                                 ") exceeded for column expression " +
                                                 column.Text);
      }
      if (column.ValueType.Size == 0) column.ValueType.Size = kMaxBytesSize;
      if (column.ResultType.Size == 0) column.ResultType.Size = kMaxBytesSize;
      break;
    default:
      break;
  }
  if (column.ResultType.DataType == kTypeUnknown) {
    Verifier.RaiseTokenError(expression, "Invalid column expression");
  }
}

// Ties the column to a source table, records whether the query has aggregates or other columns,
// and gives the final name. Even a calculated column must find a table, or the error is raised.
void TResultColumns::BindAndName(TResultField& column, std::vector<std::string>& names) {
  int32_t number = 0;
  TSourceTable* table =
      Query.FindSourceTable(column.TableQualifier, column.Calculated ? "" : column.Name, number,
                            true);
  if (table == nullptr) Verifier.TokenKindError(*column.Expression, MakeKindSet({kKindColumn}));
  column.SourceTable = table;
  column.TableQualifier = table->Alias;
  std::string source;
  if (column.AggregateKind != 0) {
    Query.Prepared.HasAggregateColumns = true;
    if (column.CountAll) {
      int32_t first = 0;
      // COUNT(*) belongs to no field, so the table's first field is used for it. The result name
      // is still made from "*", so that field does not show in it.
      table->GetFirstField(first, column.Name);
      column.SourceFieldNumber = static_cast<int16_t>(first);
      VZ_FALSE_WARNING_BEGIN("-Wrestrict")
      source = "*";
      VZ_FALSE_WARNING_END
    } else if (!column.Calculated) {
      column.SourceFieldNumber = static_cast<int16_t>(number);
      source = column.Name;
    }
  } else {
    // SUM(a) + b needs b from single rows and counts as another column, while SUM(a) + 1 does not.
    // BuildResultColumns bases its GROUP BY check on this.
    if (!column.Calculated || ContainsNonAggregateColumn(column.Expression.get())) {
      Query.Prepared.HasOtherColumns = true;
    }
    if (!column.Calculated) {
      column.SourceFieldNumber = static_cast<int16_t>(number);
      source = column.Name;
    }
  }
  // ResultName goes in as the alias, or empty, and comes out unique. Columns must therefore pass
  // here in order, each seeing the names before it.
  column.ResultName = MakeResultColumnName(column.ResultName, source, column.AggregateKind, names);
  names.push_back(column.ResultName);
}

// Rewrites the aggregate calls inside a larger expression, such as SUM(a) / COUNT(b), into
// references to the hidden columns that hold them. A call without a matching hidden column stays
// as it is, and its arguments are not searched.
void TResultColumns::ReplaceAggregateCalls(TExpToken& expression) {
  if (IsAggregateCall(expression)) {
    for (const auto& column : Query.Prepared.ResultFields) {
      if (!column->Hidden || !SameExpression(column->Expression.get(), &expression)) continue;
      expression.Arguments.clear();
      expression.Kind = kKindColumn;
      expression.Code = kCodeNone;
      expression.Name = column->ResultName;
      expression.FieldNumber = static_cast<int16_t>(column->ResultNumber);
      expression.SourceTable = nullptr;
      // The type is copied at once, as no resolver pass follows here. It may be wider than that of
      // the call: a sum of integers is referred to as a 64-bit value.
      expression.DataType = column->ResultType.DataType;
      expression.SubType = column->ResultType.SubType;
      expression.SetDataSize(std::max<int32_t>(column->ResultType.Size, 1));
      expression.Scale = column->ResultType.Scale;
      return;
    }
    return;
  }
  if (expression.Left) ReplaceAggregateCalls(*expression.Left);
  if (expression.Right) ReplaceAggregateCalls(*expression.Right);
  for (auto& argument : expression.Arguments) {
    if (argument) ReplaceAggregateCalls(*argument);
  }
}

// Checks the items of ORDER BY or GROUP BY against the result columns and refuses BLOBs. An item
// names its column or gives its number. Only a name is written to columns, so that list must
// already have an entry for each item, and a numbered item's entry stays as it came in.
template <typename Item>
void TResultColumns::CheckItems(const std::vector<std::unique_ptr<Item>>& items,
                                std::vector<uint16_t>& columns, const char* limitText,
                                const char* numberText, const char* nameText) {
  if (items.size() > kMaxOrderItems) {
    Verifier.RaiseTokenError(*items[kMaxOrderItems]->Token,
                             std::string(limitText) + std::to_string(kMaxOrderItems) +
                                 ") exceeded");
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item* item = items[i].get();
    if (item->ColumnNumber != 0) {
      if (item->ColumnNumber > Query.Prepared.ResultFields.size()) {
        Verifier.ExpectedError(*item->Token, "column number");
      }
      // Item numbers start at 1 and the list at 0: ORDER BY 2 means the column at index 1.
      const TResultField& column = *Query.Prepared.ResultFields[item->ColumnNumber - 1u];
      if (column.ValueType.DataType == kTypeBlob) {
        Verifier.RaiseTokenError(*item->Token, numberText);
      }
      continue;
    }
    const int32_t index = Query.FindResultColumn(false, item->Name, item->TableQualifier);
    if (index < 0) Verifier.ExpectedError(*item->Token, "column name");
    const TResultField& column = *Query.Prepared.ResultFields[static_cast<std::size_t>(index)];
    if (column.ValueType.DataType == kTypeBlob) Verifier.RaiseTokenError(*item->Token, nameText);
    columns[i] = column.ResultNumber;
  }
}

void TResultColumns::CheckOrderBy() {
  CheckItems(Query.Parsed().OrderByItems, Query.Prepared.OrderByColumns,
             "Maximum number of ORDER BY columns (", "Invalid ORDER BY BLOB column number",
             "Invalid ORDER BY BLOB column name");
}

void TResultColumns::CheckGroupBy() {
  CheckItems(Query.Parsed().GroupByItems, Query.Prepared.GroupByColumns,
             "Maximum number of GROUP BY columns (", "Invalid GROUP BY BLOB column number",
             "Invalid GROUP BY BLOB column name");
}

// Tests hidden columns as well as visible ones.
void TResultColumns::CheckDistinct() {
  for (const auto& column : Query.Prepared.ResultFields) {
    if (column->ValueType.DataType == kTypeBlob) {
      Verifier.RaiseTokenError(*column->Expression, "Invalid DISTINCT BLOB column");
    }
  }
}

// Looks for an index of the driver table that has the order asked for. It reads OrderByColumns, so
// CheckOrderBy must have run. The results are cleared first, so that leaving early at any point
// means no index.
void TResultColumns::FindOrderByIndex() {
  Query.Prepared.OrderByIndexFound = false;
  Query.Prepared.OrderByIndex = 0;
  Query.Prepared.OrderByCalculated = false;
  if (Query.Parsed().OrderByItems.empty()) return;
  TSourceTable* driver = Query.GetDriverTable();
  // An order of more fields than an index holds is no index's order.
  if (driver == nullptr ||
      Query.Parsed().OrderByItems.size() > static_cast<std::size_t>(kMaxIndexKeyFields)) {
    return;
  }
  IndexDescriptor wanted;
  wanted.SetFieldCount(static_cast<uint8_t>(Query.Parsed().OrderByItems.size()));
  wanted.SetCaseInsensitive(Query.Parsed().OrderByNoCase);
  bool descending = false;
  for (std::size_t i = 0; i < Query.Parsed().OrderByItems.size(); ++i) {
    const TOrderByField& item = *Query.Parsed().OrderByItems[i];
    const uint16_t number = Query.Prepared.OrderByColumns[i];
    if (number == 0 || number > Query.Prepared.ResultFields.size()) return;
    const TResultField& column = *Query.Prepared.ResultFields[number - 1u];
    // Aggregates are ordered by their results, which no table index holds.
    if (column.Calculated || column.AggregateKind != 0 || column.SourceTable != driver ||
        column.SourceFieldNumber == 0) {
      // Set also for a plain column of another table than the driver, not only for calculated
      // ones.
      Query.Prepared.OrderByCalculated = true;
      return;
    }
    wanted.SetFieldNumber(static_cast<int>(i), column.SourceFieldNumber);
    wanted.SetFieldDescending(static_cast<int>(i), item.Descending);
    descending = descending || item.Descending;
  }
  wanted.SetDescending(descending);
  // An index of one table cannot order rows that come from several set members. The test stands
  // after the loop so that OrderByCalculated is settled for such statements too.
  if (!Query.Parsed().SetMembers.empty()) return;
  TDataCursor& cursor = *driver->Cursor;
  // For an IN sub-query with an implicit order the direction is left out of the match, since IN
  // asks only whether a value is present.
  const bool descendingCheck =
      !(Query.Parsed().ImplicitOrderBy && Query.Parsed().SubQueryRole == kRolePredicate);
  const int32_t last = cursor.GetIndexCount();
  // The last slot is included: with an index count of 3, slots 0 to 3 are tried. Slots without
  // fields are passed over, and the lowest match wins.
  for (int32_t slot = 0; slot <= last; ++slot) {
    const IndexDescriptor& index = cursor.GetIndexDef(slot);
    if (index.GetFieldCount() == 0) continue;
    if (cursor.IndexMatchesFields(wanted, index, true, descendingCheck)) {
      Query.Prepared.OrderByIndexFound = true;
      Query.Prepared.OrderByIndex = static_cast<uint8_t>(slot);
      return;
    }
  }
}

// A calculated column without a plain source column, such as a constant, does not count against
// this. The flags are set by BindAndName, so BuildResultColumns must have run.
bool TResultColumns::HasOnlyAggregates() const {
  return Query.Prepared.HasAggregateColumns && !Query.Prepared.HasOtherColumns;
}

// Tells whether the query's one column is a COUNT(*), or a MIN or MAX that an index can supply.
// COUNT(*) returns true with ShortcutIndex still -1, so a true result does not promise an index.
// Conditions on the rows are not looked at here.
bool TResultColumns::CanAnswerAggregateDirectly() {
  Query.Prepared.ShortcutIndex = -1;
  if (!Query.Parsed().SubQueries.empty() || Query.Prepared.SourceTables.size() != 1 ||
      Query.Prepared.ResultFields.size() != 1) {
    return false;
  }
  const TResultField& column = *Query.Prepared.ResultFields.front();
  if (column.CountAll) return true;
  if ((column.AggregateKind != kAggregateMin && column.AggregateKind != kAggregateMax) ||
      column.Calculated || column.SourceFieldNumber <= 0) {
    return false;
  }
  const int16_t field = column.SourceFieldNumber;
  TDataCursor& cursor = *Query.GetDriverTable()->Cursor;
  // A case-insensitive index orders texts apart from the values' own order, so its
  // first or last key is the least or greatest of a text column only by chance.
  const bool text = cursor.GetFieldDefAt(field).DataType == kTypeString;
  int32_t slot = -1;
  // The case-sensitive index is tried first; the second search is made only for fields that are
  // not text. The slot is the one set by the search that succeeded.
  if (!cursor.FindIndexForFields(1, &field, false, false, slot) &&
      (text || !cursor.FindIndexForFields(1, &field, true, false, slot))) {
    return false;
  }
  Query.Prepared.ShortcutIndex = slot;
  return true;
}

void TResultColumns::PrepareHaving() {
  TExpToken& having = *Query.Prepared.HavingCondition;
  // Columns inside aggregate calls are source columns; the rest stand for result columns
  // and are bound once the calls are replaced, so until then they have no type. A HAVING
  // condition holds no parameters (the parser refuses them): once every column is bound,
  // what is left without a type is a NULL, which a test may take (SUM(a) IS NULL). Both
  // passes therefore let undetermined types through; the condition itself must still be
  // Boolean.
  TDataQuery* query = &Query;
  {
    TColumnResolverScope scope(Verifier, Query, [query](IExpressionOwner*, TExpToken& token) {
      // In SUM(a) > Total, the walk up from a meets the call, so a is bound to its table. Total
      // meets none and is accepted unbound, to be resolved in the second pass.
      for (const TExpToken* parent = token.Parent; parent != nullptr; parent = parent->Parent) {
        if (IsAggregateCall(*parent)) return ResolveSourceColumn(*query, token);
      }
      return true;
    });
    Verifier.Verify(having, true, true);
  }
  // Must stand between the passes: the first needs the calls with their arguments, the second
  // needs them as column names. SUM(a) > 5 is by then a test of the result column that holds the
  // sum.
  ResolveHaving(Query.Prepared.HavingCondition);
  {
    TColumnResolverScope scope(Verifier, Query, [query](IExpressionOwner*, TExpToken& token) {
      return ResolveResultColumn(*query, token);
    });
    Verifier.Verify(*Query.Prepared.HavingCondition, true, true);
  }
  if (Query.Prepared.HavingCondition->DataType != kTypeBoolean) {
    Verifier.CheckDataType(*Query.Prepared.HavingCondition, MakeTypeSet({kTypeBoolean}),
                           kAnySubTypes, false);
  }
}

// Unlike ReplaceAggregateCalls it accepts visible aggregate columns as well as hidden ones, and
// raises an error when none matches. The type is not set here; the second pass of PrepareHaving
// takes it from the result column.
void TResultColumns::ResolveHaving(std::unique_ptr<TExpToken>& token) {
  if (token == nullptr) return;
  if (IsAggregateCall(*token)) {
    for (const auto& column : Query.Prepared.ResultFields) {
      if (column->AggregateKind == 0 || !SameExpression(column->Expression.get(), token.get())) {
        continue;
      }
      token->Arguments.clear();
      token->Kind = kKindColumn;
      token->Code = kCodeNone;
      token->Name = column->ResultName;
      // The reference goes by result name alone, so a table qualifier left over must not take part
      // in the lookup.
      token->TableName.clear();
      token->FieldNumber = static_cast<int16_t>(column->ResultNumber);
      token->SourceTable = nullptr;
      return;
    }
    Verifier.RaiseTokenError(*token, "Expression in HAVING clause not found in source columns");
  }
  // An operand that is not there, such as the second one of a unary operator, arrives as null and
  // returns at the top.
  if (token->Kind == kKindUnary || token->Kind == kKindBinary || token->Kind == kKindCompare) {
    ResolveHaving(token->Left);
    ResolveHaving(token->Right);
  }
}

}  // namespace vizara
