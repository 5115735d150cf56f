/*
 * Turns a parsed statement into bound state on its TDataQuery, which the execution code then
 * reads. Each Prepare method opens the source tables first, because binding columns needs their
 * cursors, then resolves names and checks types through the statement's shared verifier. A SELECT
 * next chooses between exposing the driver cursor and building a result table, and the two paths
 * allocate record buffers at different points. INSERT and UPDATE pair target columns with values
 * by position. The name lookups at the top work on the same prepared table and column lists.
 */
#include "engine/sql/statement_preparer.h"

#include <optional>
#include <algorithm>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/core/data_types.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_tree.h"
#include "engine/sql/join_loop.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/result_columns.h"
#include "engine/sql/result_table.h"
#include "platform/locale.h"

namespace vizara {

namespace {

// Limit, in bytes, for both the table.column origin and the database origin of a live result's
// field.
constexpr std::size_t kMaxOriginText = 100;

std::string Cut(std::string text, std::size_t size) {
  if (text.size() > size) text.resize(size);
  return text;
}

}  // namespace

// ---- Name resolution and rights on the query ----

TSourceTable* TDataQuery::FindSourceTable(std::string_view qualifier, std::string_view column,
                                          int32_t& fieldNumber, bool allowUnnamed) const {
  // An unnamed request asks for a table only, so fieldNumber is left untouched on that path and
  // the caller must not rely on it.
  const bool unnamed = column == "*" || (allowUnnamed && column.empty());
  if (!qualifier.empty()) {
    TSourceTable* table = FindSourceTableByAlias(qualifier);
    if (table == nullptr || unnamed) return table;
    // Field number 0 means the table has no such column; a qualified name then fails without
    // trying the other tables.
    const int32_t number = table->GetFieldNumber(column);
    if (number == 0) return nullptr;
    fieldNumber = number;
    return table;
  }
  if (unnamed) return GetDriverTable();
  // Without a qualifier the first table in list order that has the column wins. If the first and
  // second tables both have ID, a plain ID binds to the first.
  for (const auto& table : Prepared.SourceTables) {
    const int32_t number = table->GetFieldNumber(column);
    if (number != 0) {
      fieldNumber = number;
      return table.get();
    }
  }
  return nullptr;
}

// Returns a zero-based index into ResultFields, or -1 when nothing matches. A qualified name is
// compared with the column's table qualifier and source name, never with its result name. An
// unqualified name may also match the result name, and that match accepts an aggregate even when
// includeAggregates is false.
int32_t TDataQuery::FindResultColumn(bool includeAggregates, std::string_view name,
                                     std::string_view qualifier) const {
  for (std::size_t i = 0; i < Prepared.ResultFields.size(); ++i) {
    const TResultField& column = *Prepared.ResultFields[i];
    const bool aggregateOk = includeAggregates || column.AggregateKind == 0;
    if (!qualifier.empty()) {
      if (aggregateOk && CompareShortText(column.TableQualifier, qualifier) == 0 &&
          CompareShortText(column.Name, name) == 0) {
        return static_cast<int32_t>(i);
      }
      continue;
    }
    if ((aggregateOk && CompareShortText(column.Name, name) == 0) ||
        CompareShortText(column.ResultName, name) == 0) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

void TDataQuery::CheckReadRight(TDataDirectory& directory) {
  GetSession().CheckDatabaseRight(directory, kRightRead);
}

// The preparer is a temporary: all it decides is stored on the query, so nothing is lost when it
// goes at the end of the call.
void TDataQuery::PrepareSelect() { TStatementPreparer(*this).PrepareSelect(); }
void TDataQuery::PrepareInsert() { TStatementPreparer(*this).PrepareInsert(); }
void TDataQuery::PrepareUpdate() { TStatementPreparer(*this).PrepareUpdate(); }
void TDataQuery::PrepareDelete() { TStatementPreparer(*this).PrepareDelete(); }

// ---- The preparer ----

TStatementPreparer::TStatementPreparer(TDataQuery& query) : Query(query) {}

void TStatementPreparer::OpenSourceTables() {
  int16_t level = 0;
  for (auto& table : Query.Prepared.SourceTables) {
    // Levels count from 1 in the current table order, so any reordering for RIGHT joins has to
    // happen before this loop.
    table->JoinLevel = ++level;
    table->Open(Query.RequestLive);
  }
  // A locale named in the statement wins. Otherwise the driver table's locale is used, which can
  // be read only now that its cursor is open.
  if (!Query.Parsed().LocaleIDGiven && Query.GetDriverTable() != nullptr) {
    Query.Prepared.Options.LocaleID =
        static_cast<int32_t>(Query.GetDriverTable()->Cursor->GetLocaleID());
  }
}

void TStatementPreparer::OpenAutoIncTables() {
  for (auto& table : Query.Prepared.AutoIncTables) table->Open(false);
}

void TStatementPreparer::AllocSourceRecords() {
  for (auto& table : Query.Prepared.SourceTables) table->AllocRecordBuffer();
}

void TStatementPreparer::VerifyWhere() {
  // The parsed flag says that a WHERE was written; the prepared condition is tested as well
  // because it may be null even then.
  if (!Query.Parsed().HasWhere || Query.Prepared.WhereCondition == nullptr) return;
  TExpressionVerifier& verifier = *Query.Statement.Verifier;
  TDataQuery* query = &Query;
  // The resolver binds column names against this query's source tables and must stay in scope for
  // the calls below it.
  TColumnResolverScope scope(verifier, Query, [query](IExpressionOwner*, TExpToken& column) {
    return ResolveSourceColumn(*query, column);
  });
  verifier.Verify(*Query.Prepared.WhereCondition, true, true);
  // A WHERE must yield a boolean, so a bare numeric expression does not pass as a condition.
  verifier.CheckDataType(*Query.Prepared.WhereCondition, MakeTypeSet({kTypeBoolean}), kAnySubTypes,
                         true);
}

void TStatementPreparer::PrepareSelect() {
  const TParsedStatement& parsed = Query.Parsed();
  // This form reads no source table, so it needs only a result table and skips all binding.
  if (parsed.SelectIdentity) {
    TResultTable(Query).CreateResultTable();
    return;
  }
  RewriteRightJoins();
  OpenSourceTables();
  TResultColumns columns(Query);
  columns.BuildResultColumns();
  TExpressionVerifier& verifier = *Query.Statement.Verifier;
  if (!parsed.HasGroupBy) {
    if (parsed.HasHaving) {
      verifier.RaiseTokenError(*Query.Prepared.HavingCondition,
                               "A GROUP BY clause must exist in order to use the HAVING clause");
    }
    // Without GROUP BY, a select list made only of aggregates treats the whole input as one group.
    // CanReturnLiveResult reads this flag, so it has to be set before that call.
    Query.Prepared.ImplicitGrouping = columns.HasOnlyAggregates();
    Query.Prepared.AggregateShortcut =
        Query.Prepared.ImplicitGrouping && !HasJoins(Query) && columns.CanAnswerAggregateDirectly();
  }
  if (parsed.HasOrderBy) columns.CheckOrderBy();
  // The index search comes before the live result decision, since an ORDER BY permits a live
  // result only when an index already gives that order.
  columns.FindOrderByIndex();
  if (CanReturnLiveResult()) {
    Query.Prepared.LiveResult = true;
    Query.Prepared.ResultIsSourceCursor = true;
    VerifyWhere();
    ExtractJoinConditions();
    OpenAutoIncTables();
    // The cursor's records grow by the calculated fields: the buffers come after.
    SetUpLiveResult();
    AllocSourceRecords();
    TDataCursor& cursor = *Query.GetDriverTable()->Cursor;
    Query.ResultCursor = &cursor;
    cursor.SwitchToIndex(parsed.SubQueryRole == kRolePredicate ? uint8_t{255}
                                                               : Query.Prepared.OrderByIndex);
    return;
  }
  // From here on the rows go to a table of their own, so the source cursors keep their field
  // definitions and their buffers can be allocated at once.
  Query.Prepared.LiveResult = false;
  Query.Prepared.ResultIsSourceCursor = false;
  AllocSourceRecords();
  // A TopCount of -1 means no TOP was given. The ORDER BY index then no longer counts as found for
  // this result; with a TOP it is looked up again.
  if (parsed.TopCount == -1) {
    Query.Prepared.OrderByIndexFound = false;
  } else {
    columns.FindOrderByIndex();
  }
  VerifyWhere();
  VerifyJoinConditions();
  PrepareJoins();
  if (parsed.HasHaving) columns.PrepareHaving();
  // With GROUP BY the groups are distinct already: DISTINCT adds nothing.
  if (parsed.HasGroupBy) {
    columns.CheckGroupBy();
  } else if (parsed.Distinct) {
    columns.CheckDistinct();
  }
  // The result table is built from the columns, so it follows the HAVING, GROUP BY and DISTINCT
  // checks that work on them.
  TResultTable(Query).CreateResultTable();
  OpenAutoIncTables();
  // A lone MIN or MAX reads an end of its index, and every run leaves the driver on
  // that index: the first run finds it there too, instead of paying the switch (the
  // key description and a clear of the position) on top of its one read.
  const TResultField& first = *Query.Prepared.ResultFields.front();
  TDataCursor& driver = *Query.GetDriverTable()->Cursor;
  if (Query.Prepared.AggregateShortcut && Query.Prepared.ShortcutIndex >= 0 && !first.CountAll &&
      !driver.RemoteSession) {
    driver.SwitchToIndex(static_cast<uint8_t>(Query.Prepared.ShortcutIndex), false);
  }
}

// Reads flags that PrepareSelect sets earlier (ImplicitGrouping, OrderByIndexFound), so its answer
// holds only after those steps. A live result exposes the driver cursor itself, so whatever needs
// rows combined, sorted, dropped as duplicates or counted off rules it out.
bool TStatementPreparer::CanReturnLiveResult() const {
  if (!Query.RequestLive || !Query.Parsed().TargetTable.empty()) return false;
  if (Query.Parsed().Distinct || Query.Prepared.MultipleTables || Query.Parsed().HasGroupBy ||
      Query.Prepared.ImplicitGrouping || Query.Parsed().HasHaving) {
    return false;
  }
  if (Query.Parsed().HasOrderBy &&
      !(Query.Prepared.OrderByIndexFound && !Query.Prepared.OrderByCalculated)) {
    return false;
  }
  if (Query.Prepared.CalculatedBlob || Query.Parsed().TopCount != -1) return false;
  if (!Query.Parsed().SetMembers.empty() || !Query.Parsed().SubQueries.empty()) return false;
  // A set member and an IN sub-query are read as tables of their own.
  if (Query.Parsed().SetOperation != kSetNone || Query.Parsed().SubQueryRole == kRolePredicate) {
    return false;
  }
  if (HasJoins(Query)) return false;
  // A negative MaxRowCount means no limit; 0 is a real limit and also forces a separate result.
  if (Query.MaxRowCount >= 0) return false;
  switch (Query.Parsed().SubQueryRole) {
    case kRoleStatement: return true;
    case kRolePredicate: return !Query.Parsed().HasCalculatedColumns;
    // A live cursor over the table being filled could meet the rows the INSERT itself adds.
    // Selecting from the target therefore goes through a separate result, which is complete before
    // the inserting starts.
    case kRoleInsertSelect: return !ReadsInsertTarget();
    default: return false;
  }
}

void TStatementPreparer::VerifyJoinConditions() {
  TExpressionVerifier& verifier = *Query.Statement.Verifier;
  TDataQuery* query = &Query;
  for (const auto& join : Query.Prepared.JoinExpressions) {
    // A join may carry no condition, and then there is nothing to type.
    if (join->Condition == nullptr) continue;
    TColumnResolverScope scope(verifier, Query, [query](IExpressionOwner*, TExpToken& column) {
      return ResolveSourceColumn(*query, column);
    });
    verifier.Verify(*join->Condition, true, true);
    verifier.CheckDataType(*join->Condition, MakeTypeSet({kTypeBoolean}), kAnySubTypes, true);
  }
}

// Compares both database and table name with the parent's first source table, which is the INSERT
// target. The same table name in another database does not count, while the target joined in at
// any position does.
bool TStatementPreparer::ReadsInsertTarget() const {
  const TDataQuery* parent = Query.Parsed().ParentQuery;
  if (parent == nullptr || parent->Parsed().SourceTables.empty()) return false;
  const TSourceTable& target = *parent->Parsed().SourceTables.front();
  return std::any_of(Query.Prepared.SourceTables.begin(), Query.Prepared.SourceTables.end(), [&](const auto& table) {
    return CompareShortText(table->DatabaseName, target.DatabaseName) == 0 &&
           CompareShortText(table->TableName, target.TableName) == 0;
  });
}

void TStatementPreparer::SetUpLiveResult() {
  TSourceTable& driver = *Query.GetDriverTable();
  const bool servesClient = Query.GetSession().ServesRemoteClient();
  std::vector<FieldDescriptor> fields;
  fields.reserve(Query.Prepared.ResultFields.size());
  // Drops the expressions of an earlier setup. The new field descriptors carry handles to the
  // objects added below, so this list must keep owning them for as long as the cursor evaluates
  // those fields.
  Query.Prepared.LiveExpressions.clear();
  for (const auto& column : Query.Prepared.ResultFields) {
    FieldDescriptor field;
    if (column->Calculated) {
      field.DataType = column->ResultType.DataType;
      field.SubType = column->ResultType.SubType;
      if (field.DataType == kTypeString) {
        // A string's result type size is one more than its field size: 21 gives a field of 20. The
        // lower bound keeps a size of 0 or 1 from giving an empty field.
        field.Size = static_cast<uint16_t>(std::max(column->ResultType.Size - 1, 1));
      } else if (field.DataType == kTypeBytes || field.DataType == kTypeVarBytes) {
        field.Size = static_cast<uint16_t>(column->ResultType.Size);
      }
      if (field.DataType == kTypeBCD) field.Decimals = column->ResultType.Scale;
      field.Calculated = 1;
      Query.Prepared.LiveExpressions.push_back(
          std::make_unique<TCalcExpression>(CopyExpression(column->Expression.get())));
      field.Expression = Query.Prepared.LiveExpressions.back()->Handle();
      field.FieldNumber = static_cast<int16_t>(column->ResultNumber);
    } else {
      // A plain column starts as a copy of the source descriptor, so type, size and the other
      // attributes carry over and only the origin, number and name are replaced.
      field = *column->SourceTable->GetField(column->SourceFieldNumber);
      std::string origin = column->SourceTable->TableName;
      origin.append(".");
      origin.append(column->Name);
      field.Origin = Cut(origin, kMaxOriginText);
      field.SourceField = column->SourceFieldNumber;
      // A remote client is given the database name; a local session gets the directory path.
      field.OriginDatabase = Cut(servesClient ? column->SourceTable->DatabaseName
                                              : column->SourceTable->Directory->GetPath(),
                                 kMaxOriginText);
      // The record ID column keeps the field number from its source descriptor and is not
      // renumbered to its place in the result.
      if (column->SourceFieldNumber != kRecordIDFieldNumber) {
        field.FieldNumber = static_cast<int16_t>(column->ResultNumber);
      }
    }
    field.Name = Cut(column->ResultName, 60);
    fields.push_back(std::move(field));
  }
  std::vector<const FieldDescriptor*> pointers;
  // The addresses are collected only after the last push_back, when the vector can no longer move
  // its elements.
  for (const FieldDescriptor& field : fields) pointers.push_back(&field);
  driver.Cursor->SetFieldDefs(static_cast<int32_t>(pointers.size()), pointers.data(),
                              kMaxFieldNumber);
}

// Repeats only the typing steps, since parameter types can change with each binding. Tables stay
// open and target columns stay bound. INSERT has no conditions to repeat and DELETE no values.
void TStatementPreparer::VerifyForParameters() {
  const TParsedStatement& parsed = Query.Parsed();
  if (parsed.StatementKind != kStatementSelect) {
    if (parsed.StatementKind == kStatementInsert || parsed.StatementKind == kStatementUpdate) {
      VerifyUpdateValues();
    }
  }
  if (parsed.StatementKind != kStatementInsert) {
    VerifyWhere();
    VerifyResidualCondition();
    VerifyJoinConditions();
  }
}

// ---- INSERT, UPDATE and DELETE ----

void TStatementPreparer::PrepareInsert() {
  OpenSourceTables();
  AllocSourceRecords();
  if (Query.GetSession().ServesRemoteClient()) {
    Query.CheckRight(*Query.GetDriverTable()->Directory);
  }
  // The sub-query's columns become the value list first, because ResolveUpdateColumns compares the
  // number of values with the number of columns. The sub-query must already be prepared, as its
  // result fields and LiveResult flag are read here.
  if (!Query.Parsed().SubQueries.empty()) AddSubQueryValues();
  ResolveUpdateColumns(true);
  VerifyUpdateValues();
  OpenAutoIncTables();
}

void TStatementPreparer::PrepareUpdate() { PrepareChange(true); }

void TStatementPreparer::PrepareDelete() { PrepareChange(false); }

// Shared path of UPDATE and DELETE, which differ only in the SET columns and values. The RIGHT
// join rewrite reorders the tables, so it must precede opening them, which numbers the join
// levels.
void TStatementPreparer::PrepareChange(bool updateColumns) {
  RewriteRightJoins();
  OpenSourceTables();
  AllocSourceRecords();
  if (Query.GetSession().ServesRemoteClient()) {
    Query.CheckRight(*Query.GetDriverTable()->Directory);
  }
  if (updateColumns) {
    ResolveUpdateColumns(false);
    VerifyUpdateValues();
  }
  VerifyWhere();
  VerifyJoinConditions();
  PrepareJoins();
  OpenAutoIncTables();
}

void TStatementPreparer::AddSubQueryValues() {
  TDataQuery& select = *Query.Prepared.SubQueries.front();
  for (const auto& column : select.Prepared.ResultFields) {
    if (column->Hidden) continue;
    auto value = std::make_unique<TUpdateValue>(&Query);
    value->Text = column->Text;
    // With a live result the value is a copy of the select's own expression. With a separate
    // result the expression has already been computed into a row, so the value becomes a column
    // token that reads that field by its number.
    if (select.Prepared.LiveResult) {
      value->Token = CopyExpression(column->Expression.get());
    } else {
      auto token = std::make_unique<TExpToken>();
      token->Kind = kKindColumn;
      token->Owner = &select;
      token->TableName = column->TableQualifier;
      token->FieldNumber = static_cast<int16_t>(column->ResultNumber);
      token->Name = column->ResultName;
      token->Text = column->ResultName;
      token->DataType = column->ResultType.DataType;
      token->SubType = column->ResultType.SubType;
      // A size of 0 is raised to 1, so the token has room for at least one byte.
      token->SetDataSize(std::max<int32_t>(column->ResultType.Size, 1));
      token->Scale = column->ResultType.Scale;
      value->Token = std::move(token);
    }
    // The position in the statement text is carried over, so an error about this value can point
    // at the select column it came from.
    value->Token->Line = column->Expression->Line;
    value->Token->Column = column->Expression->Column;
    Query.Prepared.UpdateValues.push_back(std::move(value));
  }
}

void TStatementPreparer::ResolveUpdateColumns(bool allowStar) {
  auto& updateFields = Query.Prepared.UpdateFields;
  auto& updateValues = Query.Prepared.UpdateValues;
  TExpressionVerifier& verifier = *Query.Statement.Verifier;
  TSourceTable& target = *Query.GetDriverTable();
  // Columns are collected in a new list because a star grows into several entries, which would
  // disturb the loop over the old one.
  std::vector<std::unique_ptr<TUpdateField>> bound;
  for (auto& field : updateFields) {
    if (field->Name == "*") {
      if (!allowStar) {
        if (field->Token) verifier.TokenKindError(*field->Token, MakeKindSet({kKindColumn}));
        Query.RaiseExecutionError("Expected column name");
      }
      int32_t number = 0;
      if (Query.FindSourceTable(field->TableQualifier, "*", number, false) != &target) {
        if (field->Token) verifier.TokenKindError(*field->Token, MakeKindSet({kKindColumn}));
      }
      const int32_t count = target.Cursor->GetTableFieldCount();
      // Field positions count from 1. Hidden fields are left out, so a table of 5 fields with 1
      // hidden expands to 4 columns and needs 4 values.
      for (int32_t position = 1; position <= count; ++position) {
        const FieldDescriptor* descriptor = target.Cursor->GetTableFieldDefAt(position);
        if (descriptor == nullptr || descriptor->Hidden != 0) continue;
        auto column = std::make_unique<TUpdateField>(&Query);
        column->Name = descriptor->Name;
        column->TableQualifier = target.Alias;
        column->Text = descriptor->Name;
        column->Token = std::make_unique<TExpToken>();
        column->Token->Kind = kKindColumn;
        column->Token->Name = descriptor->Name;
        column->Token->TableName = target.Alias;
        // Expanded columns take the star's position, so a later error on one of them points at the
        // star.
        if (field->Token) {
          column->Token->Line = field->Token->Line;
          column->Token->Column = field->Token->Column;
        }
        ResolveSourceColumn(Query, *column->Token);
        bound.push_back(std::move(column));
      }
      continue;
    }
    int32_t number = 0;
    TSourceTable* table = Query.FindSourceTable(field->TableQualifier, field->Name, number, false);
    if (table == nullptr) verifier.TokenKindError(*field->Token, MakeKindSet({kKindColumn}));
    if (table != &target) {
      verifier.RaiseTokenError(*field->Token,
                               "Only columns from the table being updated can be assigned a value");
    }
    ResolveSourceColumn(Query, *field->Token);
    // The name is replaced by the table's own spelling and the qualifier by its alias, so later
    // steps see one form however the statement wrote it.
    field->Name = field->Token->Name = table->GetField(number)->Name;
    field->TableQualifier = table->Alias;
    bound.push_back(std::move(field));
  }
  updateFields = std::move(bound);
  const std::size_t columns = updateFields.size();
  const std::size_t values = updateValues.size();
  if (columns != values) {
    const char* message = "The number of columns must match match the number of values";
    if (columns == 0) Query.RaiseExecutionError(message);
    // Picks the column to blame. With 3 columns and 2 values it is index 2, the first column
    // lacking a value; with surplus values it is the last column. An empty column list has no
    // token to point at, hence the plain error before this.
    const TUpdateField& at = values > columns ? *updateFields.back() : *updateFields[values];
    verifier.RaiseTokenError(*at.Token, message);
  }
  Query.Prepared.HasBlobColumns =
      std::any_of(updateFields.begin(), updateFields.end(),
                  [](const auto& field) { return field->Token->DataType == kTypeBlob; });
}

void TStatementPreparer::VerifyUpdateValues() {
  TExpressionVerifier& verifier = *Query.Statement.Verifier;
  const bool insert = Query.Parsed().StatementKind == kStatementInsert;
  const bool fromSelect = insert && !Query.Parsed().SubQueries.empty();
  // A column in VALUES names nothing. One resolver serves every value: a prepared
  // statement runs this again for each execution with parameters.
  TDataQuery* query = &Query;
  // Left empty for INSERT from a SELECT: those values were bound in AddSubQueryValues and must not
  // be resolved against the target table.
  std::optional<TColumnResolverScope> scope;
  if (!fromSelect) {
    scope.emplace(verifier, Query, [query, insert](IExpressionOwner*, TExpToken& column) {
      // For INSERT the resolver refuses every column; for UPDATE a value may read the source
      // tables' columns.
      return !insert && ResolveSourceColumn(*query, column);
    });
  }
  for (std::size_t i = 0; i < Query.Prepared.UpdateValues.size(); ++i) {
    TExpToken& value = *Query.Prepared.UpdateValues[i]->Token;
    // Value and column are matched by index, which relies on ResolveUpdateColumns having rejected
    // lists of different lengths.
    TExpToken& target = *Query.Prepared.UpdateFields[i]->Token;
    if (!fromSelect) verifier.Verify(value, false, true);
    // Runs before the compatibility check, so the check sees the constant after any conversion to
    // the target's type.
    verifier.ConvertDateTimeConstant(target, value);
    verifier.CheckCompatibleTypes(target, value, true);
  }
}

}  // namespace vizara
