// TDataQuery: one SQL statement as the engine holds it. Each stage keeps its own part:
// the grammar (TStatementParser, TSelectParser and TDefinitionParser, which keep
// nothing of their own) fills the parsed statement (Parsed), which no later stage
// changes; preparation keeps what it decided about the rows and the result (Prepared,
// with its own copies of the source tables and joins, of the WHERE and HAVING trees
// and of the select and update lists, the tables LASTAUTOINC names, and the stages of
// the nested queries) and the table it defines, changes or fills (Target); the planner
// its plan of a SELECT, UPDATE or DELETE (Plan); and each execution its run state
// (Run), which the next Execute starts afresh. A query owns everything it holds:
// through its parsed statement the nested queries as written (the SELECT of an
// INSERT ... SELECT, every IN sub-query and the members of its set operations), which
// are parses only, and all parse records and trees; through its prepared statement
// the source tables it opened and ordered and the nested queries' stages, each a query
// of its own made over the nested query written, which it reads as its parse.
//
// A query is parsed once. Its statement handle makes a fresh query for every text it
// prepares, so nothing of an earlier text survives into the next one.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/field_descriptor.h"
#include "engine/core/index_format.h"
#include "engine/expr/exp_evaluator.h"
#include "engine/expr/exp_services.h"
#include "engine/expr/exp_token.h"
#include "engine/sql/definition_items.h"
#include "engine/sql/parsed_statement.h"
#include "engine/sql/prepared_query.h"
#include "engine/sql/prepared_target.h"
#include "engine/sql/query_plan.h"
#include "engine/sql/query_run.h"
#include "engine/sql/select_items.h"
#include "engine/sql/source_table.h"
#include "engine/sql/statement_kind.h"
#include "engine/sql/update_items.h"
#include "platform/strings.h"

namespace vizara {

class TQueryStatement;
class TDataDirectory;
class TDataSession;
class TDataCursor;
class TReadLockScope;
class TExpressionParser;
class TCalcExpression;
class TRecord;
class TLiveKeyFilter;

class TDataQuery : public ISqlQuery, public ISubQueryFilter {
  friend class TClauseParser;

 public:
  explicit TDataQuery(TQueryStatement& statement);
  // The stages of a nested query (an INSERT's SELECT, an IN sub-query or a set member)
  // that the outer query's preparation makes over the nested query as written, whose
  // parse it reads and never changes.
  TDataQuery(TDataQuery& outer, const TDataQuery& written);
  ~TDataQuery() override;
  TDataQuery(const TDataQuery&) = delete;
  TDataQuery& operator=(const TDataQuery&) = delete;

  // Parses one statement from the statement parser's current token. With
  // parenthesisRead the caller has already read the "(" that opens this SELECT.
  void Parse(TDataQuery* parent, bool parenthesisRead = false);

  // ISqlQuery: how the expression parser nests an IN sub-query.
  void SetSubQuerySettings(int32_t resultMode, int32_t role) override;
  void Parse(ISqlQuery* parent, TExpressionParser& parser) override;
  void AddSubQuery(std::unique_ptr<ISqlQuery> subQuery) override;
  // The text an IN predicate keeps of its sub-query, with any password as stars.
  std::string StatementText() const override { return SafeStatementText(); }
  // The verifier meets LASTAUTOINC or IDENT_CURRENT in a prepared tree: the table goes
  // to preparation's list (TPreparedQuery::AutoIncTables).
  ISourceTable* AddAutoIncSourceTable(const std::string& tableName) override;

  // The first prepared source table of that correlation name; an empty name gives the
  // first table; null when none matches.
  TSourceTable* FindSourceTableByAlias(std::string_view alias) const;
  // A correlation name already taken by a table written before in this query raises
  // the parse error at where that table stands.
  void CheckCorrelationName(std::string_view alias) const;

  void AddSubQuery(std::unique_ptr<TDataQuery> subQuery);
  void AddSetMember(std::unique_ptr<TDataQuery> member);

  // Lets the session's right check refuse the statement on that database.
  void CheckRight(TDataDirectory& directory);

  TQueryStatement& GetStatement() const { return Statement; }
  TDataSession& GetSession() const;
  TDataDirectory& GetDirectory() const;
  bool GetWantPlan() const;
  uint16_t GetProgressStep() const;
  // The first of the prepared source tables: the driver, or the changed table.
  TSourceTable* GetDriverTable() const {
    return Prepared.SourceTables.empty() ? nullptr : Prepared.SourceTables.front().get();
  }
  [[noreturn]] void RaiseExecutionError(const std::string& message) const;

  // Makes the parsed statement ready to run: the definition statements open their
  // target and build their descriptors here, so that a wrong column fails before
  // anything changes.
  void Prepare();
  // The target of the table the statement names (TPreparedTarget::Open).
  void OpenTargetTable() { Target.Open(*this, Parsed().TargetTable); }
  void OpenTargetTable(std::string_view tableName) { Target.Open(*this, tableName); }
  void ReleaseTargetTable() { Target.Release(GetSession()); }
  void PrepareCreateTable();
  void PrepareCreateIndex();
  void PrepareAlterTable();

  // Preparation of SELECT, INSERT, UPDATE and DELETE (statement_preparer.cpp).
  void PrepareSelect();
  void PrepareInsert();
  void PrepareUpdate();
  void PrepareDelete();
  // The first source table with a field of that name (with a qualifier: the table of
  // that correlation name, which must have the field); "*", or an empty name when
  // allowUnnamed, gives the table without a field number. Null when none matches.
  TSourceTable* FindSourceTable(std::string_view qualifier, std::string_view column,
                                int32_t& fieldNumber, bool allowUnnamed) const;
  // The 0-based index in Prepared.ResultFields of the first column of that name, or -1.
  int32_t FindResultColumn(bool includeAggregates, std::string_view name,
                           std::string_view qualifier) const;
  // The read right on a database a source table opened (server side only).
  void CheckReadRight(TDataDirectory& directory);

  // Column values of expressions (column_values.cpp): the current rows of the source
  // tables, or a record of the result table.
  void ReadSourceColumnValue(TExpToken& column);
  void ReadResultColumnValue(TRecord& record, TExpToken& column);
  bool SourceConditionHolds(TExpToken* condition);
  bool ResultConditionHolds(TExpToken* condition, TRecord& record);
  void EvaluateOverSource(TExpToken* tree);
  // EvaluateOverSource of a tree that stays unchanged for the run, evaluated on many
  // rows: through the run's program for it (TRunPrograms).
  void EvaluateOverSourceRows(TExpToken* tree);
  void EvaluateOverResult(TExpToken* tree, TRecord& record);

  // Runs the statement. For a SELECT the cursor is the result (the driver table's
  // own cursor for a live result); False when the query-progress callback aborted a
  // canned result, which then holds the rows made so far.
  bool Execute(TDataCursor*& cursor);
  TDataCursor* GetResultCursor() const { return ResultCursor; }
  void SaveResult(const std::string& databaseName, const std::string& tableName, bool option);
  // The statement's query-progress callback; True when it asked to stop.
  bool ReportQueryProgress(uint16_t percent);

  // ISubQueryFilter: an IN sub-query runs once; each test looks the tested value up in
  // the result's integer values held in memory, or filters the result down to the
  // rows equal to it (sub_query_filter.cpp).
  void FilterSubQuery(TExpToken& inToken) override;
  int64_t GetRecordCount() override { return Run.SubQueryMatches; }
  const std::vector<int64_t>* HeldIntegerValues(TExpToken& inToken, bool& holdsNull) override;
  ISubQueryFilter* AsSubQueryFilter() override { return this; }
  // "Sub-Query Execution": how the first test of a run was answered.
  void WriteSubQueryPlan(const TExpToken& inToken);
  // Reads the result's integer values into memory on the first test of a run.
  void ReadSubQueryValues();

  // The statement text with every password written after ENCRYPTED WITH (in this
  // query or any query nested in it) replaced by stars: the only form of the text
  // that may reach a plan, a log or an error context.
  std::string SafeStatementText() const;
  void AddPassword(const std::string& literal);

  TQueryStatement& Statement;

 private:
  // Declared before the stages' state, so that it goes last: what preparation and the
  // runs hold refers to its records.
  TParsedStatement ParsedStatement;
  const TDataQuery* Written = this;

 public:
  bool Executed = false;
  double ExecutionTime = 0;
  bool RequestLive = false;
  int32_t RowsAffected = 0;
  int32_t MaxRowCount = -1;
  // A set member that runs during the merge of its chain (see TSetMerger): while it
  // runs, RowSink takes each row it makes instead of its result table.
  bool StreamedMember = false;
  std::function<void(TRecord& row)> RowSink;

  // The statement as the grammar read it. Only the grammar (TClauseParser and the
  // parse hooks above) writes it, while the query parses; a nested query's stages read
  // the parse of the nested query written.
  const TParsedStatement& Parsed() const { return Written->ParsedStatement; }
  // The query whose parse this one's stages read: this query itself, or the nested
  // query as written that the outer query's preparation made this one for.
  const TDataQuery& WrittenQuery() const { return *Written; }
  // The query whose preparation made this nested one (null for a statement's own
  // query): an IN sub-query's filter reads that query's current rows.
  TDataQuery* Outer = nullptr;

  // The table the statement defines, changes or maintains, or a canned result's new
  // table, with the definitions' descriptors (TPreparedTarget).
  TPreparedTarget Target;

  // What preparation decided about the rows and the result (TPreparedQuery).
  TPreparedQuery Prepared;
  // The result of the last run: Target.Cursor for a canned result, the driver
  // table's cursor for a live one.
  TDataCursor* ResultCursor = nullptr;
  // What the planner decided for a SELECT, UPDATE or DELETE when it was prepared
  // (TQueryPlanner).
  TQueryPlan Plan;
  // The state of the current (or last) execution; each Execute starts a fresh one.
  TQueryRun Run;
  // Ends the set-up read lock of the run (see TQueryRun).
  void EndSetUpReadLock();
  // The kept filter of a live result on one row by its key; made on the first run.
  std::unique_ptr<TLiveKeyFilter> LiveKey;
  // Record buffers each run of a SELECT takes again (TSelectExecutor) rather than
  // making its own: the result row being built, a row read back from the result, the
  // row of the single group, and the image of the key a WHERE names.
  struct TRunRecords {
    std::unique_ptr<TRecord> Row;
    std::unique_ptr<TRecord> Found;
    std::unique_ptr<TRecord> Group;
    std::unique_ptr<TRecord> Sought;
    // Makes kept a buffer of the cursor's records: the one of the last run while the
    // cursor's table made it and its records keep their size, else a new one.
    static void Keep(std::unique_ptr<TRecord>& kept, TDataCursor& cursor);
  };
  TRunRecords RunRecords;

 private:
  void CollectPasswords(std::vector<std::string>& literals) const;
};

}  // namespace vizara
