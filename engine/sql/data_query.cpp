/*
 * Takes one SQL statement from parsed text through preparation and planning to a run. The grammar
 * fills the parsed statement, Prepare builds the working state from it and Execute may then run
 * many times, each time with a fresh Run. Nested queries and set members are queries of their own:
 * each stage goes through them before the statement around them, except that a member able to
 * stream its rows runs later, inside the merge. Results come back through the cursor, RowsAffected
 * and ExecutionTime. The parts of a query refer to one another, so the destructor takes them down
 * in a fixed order.
 */
#include "engine/sql/data_query.h"

#include <chrono>

#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/core/kept_locks.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/change_executor.h"
#include "engine/sql/definition_executor.h"
#include "engine/sql/live_key_filter.h"
#include "engine/sql/plan_writer.h"
#include "engine/sql/query_planner.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/select_executor.h"
#include "engine/sql/set_merger.h"
#include "engine/sql/statement_preparer.h"
#include "engine/sql/transaction_executor.h"
#include "engine/sql/statement_parser.h"
#include "platform/locale.h"

namespace vizara {

namespace {

// What a plan or log shows in place of a password literal.
constexpr std::string_view kHiddenPasswordLiteral = "'********'";

}  // namespace

// Written keeps its default, this query itself, so Parsed() reads the parse that this query's own
// grammar run fills.
TDataQuery::TDataQuery(TQueryStatement& statement) : Statement(statement) {}

// The buffer is matched by the data file that made it and by its size, so a table opened anew or
// restructured gets a new one. A cursor without a table matches no kept buffer. Replacing the
// buffer frees the old one, so no reference to it may be held across this call.
void TDataQuery::TRunRecords::Keep(std::unique_ptr<TRecord>& kept, TDataCursor& cursor) {
  if (kept != nullptr && cursor.Table != nullptr && kept->Owner == cursor.Table->DataFile.get() &&
      kept->DataSize == cursor.RecordSize) {
    return;
  }
  kept = cursor.MakeRecordBuffer();
}

// The own ParsedStatement stays empty here, since Parsed() goes through Written. Both the outer
// query and the written one must therefore outlive this query. RequestLive and MaxRowCount are
// copied because they lie outside the parsed statement.
TDataQuery::TDataQuery(TDataQuery& outer, const TDataQuery& written)
    : Statement(outer.Statement),
      Written(&written),
      RequestLive(written.RequestLive),
      MaxRowCount(written.MaxRowCount),
      Outer(&outer) {}

// Join expressions refer to source tables, so they go before the tables.
TDataQuery::~TDataQuery() {
  Prepared.JoinExpressions.clear();
  ParsedStatement.JoinExpressions.clear();
  ResultCursor = nullptr;
  // A canned result's temporary table goes with its query.
  if (Target.Cursor != nullptr && Target.Cursor->Active && Target.Cursor->Temporary) {
    // An exception that left a destructor would end the program, so a failed close is swallowed
    // here.
    try {
      Target.Cursor->CloseCursor(true);
    } catch (...) {
      // The files of a temporary table are left to the folder's clean-up.
    }
  }
  ReleaseTargetTable();
  // The source tables' calculated fields refer to the live expressions: the tables go
  // first.
  Prepared.SourceTables.clear();
  Prepared.LiveExpressions.clear();
}

void TDataQuery::Parse(TDataQuery* parent, bool parenthesisRead) {
  TStatementParser(*this).Parse(parent, parenthesisRead);
}

// Only mode 1 asks for a live result. The role is narrowed to one byte, so it must lie between 0
// and 255: 300 would be kept as 44.
void TDataQuery::SetSubQuerySettings(int32_t resultMode, int32_t role) {
  RequestLive = resultMode == 1;
  ParsedStatement.SubQueryRole = static_cast<uint8_t>(role);
}

void TDataQuery::Parse(ISqlQuery* parent, TExpressionParser& /*parser*/) {
  // The expression parser hands over the statement's own tokenizer, which this query
  // reaches through its statement anyway.
  Parse(dynamic_cast<TDataQuery*>(parent), false);
}

// Ownership moves to the list only when the object is a TDataQuery. An object of another class is
// dropped without an error, and the unique_ptr deletes it on return.
void TDataQuery::AddSubQuery(std::unique_ptr<ISqlQuery> subQuery) {
  auto* query = dynamic_cast<TDataQuery*>(subQuery.get());
  if (query == nullptr) return;
  // Both pointers name the same object, so the first owner must let go before the list's own
  // unique_ptr takes over, or it would be deleted twice.
  subQuery.release();
  ParsedStatement.SubQueries.emplace_back(query);
}

namespace {

// The first match in list order wins, so the result depends on the order of the tables when a name
// occurs twice.
TSourceTable* FindByAlias(const std::vector<std::unique_ptr<TSourceTable>>& tables,
                          std::string_view alias) {
  for (const auto& table : tables) {
    if (CompareShortText(table->Alias, alias) == 0) return table.get();
  }
  return nullptr;
}

}  // namespace

TSourceTable* TDataQuery::FindSourceTableByAlias(std::string_view alias) const {
  if (alias.empty()) return GetDriverTable();
  return FindByAlias(Prepared.SourceTables, alias);
}

// This reads the parsed tables, not the prepared ones, as it serves the grammar. It must run
// before the new table joins that list, or the table would find itself. An empty name is not
// checked.
void TDataQuery::CheckCorrelationName(std::string_view alias) const {
  const TSourceTable* other = alias.empty() ? nullptr : FindByAlias(Parsed().SourceTables, alias);
  if (other == nullptr) return;
  Statement.Verifier->RaiseErrorAt(other->Line, other->Column,
                                   "Duplicate table or table correlation name " +
                                       std::string(alias));
}

void TDataQuery::AddSubQuery(std::unique_ptr<TDataQuery> subQuery) {
  ParsedStatement.SubQueries.push_back(std::move(subQuery));
}

void TDataQuery::AddSetMember(std::unique_ptr<TDataQuery> member) {
  ParsedStatement.SetMembers.push_back(std::move(member));
}

// The list holds pointers, so the address returned stays good when later tables make the list
// grow. The table gets only its name here; Execute raises an error if it still has no cursor by
// then.
ISourceTable* TDataQuery::AddAutoIncSourceTable(const std::string& tableName) {
  auto table = std::make_unique<TSourceTable>(this);
  table->SetTableName(tableName);
  Prepared.AutoIncTables.push_back(std::move(table));
  return Prepared.AutoIncTables.back().get();
}

void TDataQuery::CheckRight(TDataDirectory& directory) {
  const int32_t right = RequiredRight(Parsed().StatementKind);
  if (right != kRightNone) GetSession().CheckDatabaseRight(directory, right);
}

TDataSession& TDataQuery::GetSession() const { return Statement.GetSession(); }

TDataDirectory& TDataQuery::GetDirectory() const { return Statement.Directory; }

bool TDataQuery::GetWantPlan() const { return Statement.WantPlan; }

uint16_t TDataQuery::GetProgressStep() const { return Statement.GetProgressStep(); }

void TDataQuery::RaiseExecutionError(const std::string& message) const {
  Statement.RaiseExecutionError(message);
}

// The nested queries are prepared first: an INSERT's SELECT and an IN sub-query give
// their result columns to the statement around them.
void TDataQuery::Prepare() {
  const TParsedStatement& parsed = Parsed();
  // Start comes first because the loops below go over the nested stages it sets up from the parse.
  Prepared.Start(*this, Statement.Params);
  for (auto& query : Prepared.SubQueries) query->Prepare();
  for (auto& member : Prepared.SetMembers) member->Prepare();
  switch (parsed.StatementKind) {
    case kStatementSelect:
      PrepareSelect();
      // The planner works on what the preparation just decided, so it runs last. An INSERT gets no
      // plan of its own; its SELECT was planned in its own Prepare above.
      Plan = TQueryPlanner(*this).Plan();
      break;
    case kStatementInsert: PrepareInsert(); break;
    case kStatementUpdate:
      PrepareUpdate();
      Plan = TQueryPlanner(*this).Plan();
      break;
    case kStatementDelete:
      PrepareDelete();
      Plan = TQueryPlanner(*this).Plan();
      break;
    case kStatementCreateTable:
      PrepareCreateTable();
      break;
    case kStatementAlterTable:
      PrepareAlterTable();
      break;
    case kStatementCreateIndex:
      PrepareCreateIndex();
      break;
    default:
      // These range tests, here and in Execute, rely on the order of the statement kinds: a new
      // kind must be placed inside the right range. Kinds outside this one, such as the
      // transaction statements, need no preparation.
      if (parsed.StatementKind >= kStatementEmptyTable &&
          parsed.StatementKind <= kStatementDropIndex) {
        OpenTargetTable();
      }
      break;
  }
}

bool TDataQuery::Execute(TDataCursor*& cursor) {
  cursor = nullptr;
  // Nothing of the last run's placement or sub-query answers holds for this one.
  Run = TQueryRun{};
  // The clock starts before the nested queries run, so their time counts in this statement's
  // ExecutionTime.
  const auto started = std::chrono::steady_clock::now();
  const bool planned = GetWantPlan() && Parsed().StatementKind >= kStatementSelect &&
                       Parsed().StatementKind <= kStatementDelete;
  if (planned) TPlanWriter(*this).Header();
  for (auto& query : Prepared.SubQueries) {
    // An aborted nested query ends the whole run here, before the statement itself makes or
    // changes a row.
    if (!query->Execute(cursor)) return false;
  }
  for (auto& member : Prepared.SetMembers) {
    // A member that streams its rows into the merge runs there.
    member->StreamedMember = Parsed().StatementKind == kStatementSelect && !Prepared.LiveResult &&
                             TSetMerger::StreamsRows(*this, *member);
    if (member->StreamedMember) continue;
    if (!member->Execute(cursor)) return false;
  }
  // The nested runs used the caller's cursor for their own results. Without this reset a statement
  // that returns no rows would hand back the result of its sub-query.
  cursor = nullptr;
  bool done = true;
  if (!Statement.Params.empty() && Parsed().StatementKind >= kStatementSelect &&
      Parsed().StatementKind <= kStatementDelete && !Parsed().SelectIdentity) {
    TStatementPreparer(*this).VerifyForParameters();
  }
  if (Parsed().StatementKind == kStatementSelect) {
    // The destructor ends the lock on every way out of this branch, exceptions included. Ending it
    // earlier by hand is fine, as a second reset of an empty pointer does nothing.
    struct TSetUpEnd {
      TDataQuery& Query;
      ~TSetUpEnd() { Query.EndSetUpReadLock(); }
    } setUpEnd{*this};
    // Over several tables a held lock could wait on a writer that waits on it.
    const auto& tables = Prepared.SourceTables;
    if (tables.size() == 1 && tables.front()->Cursor != nullptr) {
      Run.SetUpReadLock = std::make_unique<TReadLockScope>(*tables.front()->Cursor);
    }
    for (const auto& table : tables) table->Cursor->Refresh();
    if (planned && !Parsed().SelectIdentity) TPlanWriter(*this).TablesInvolved();
    for (auto& table : Prepared.AutoIncTables) {
      // A null cursor means that preparation never opened the table the function names.
      if (table->Cursor == nullptr) {
        RaiseExecutionError("Illegal use of LASTAUTOINC() or IDENT_CURRENT() functions");
      }
      table->Cursor->Refresh();
    }
    // A live result whose WHERE names one row by a unique key keeps its filter from
    // the last run, pointed at this run's row.
    TLiveKeyFilter* keyed = nullptr;
    if (Prepared.LiveResult) {
      if (LiveKey == nullptr) LiveKey = std::make_unique<TLiveKeyFilter>(*this);
      if (LiveKey->Serves()) keyed = LiveKey.get();
    }
    // The reset is left out when the key filter is kept, as Place below only moves that filter to
    // the new row. In the other cases the tables are reset first, and when no key filter can be
    // placed the planner places the whole WHERE.
    if (keyed == nullptr || !keyed->Kept()) TSelectExecutor::ResetSourceTables(*this);
    if (Prepared.LiveResult) {
      if (keyed == nullptr || !keyed->Place()) TQueryPlanner(*this).PlaceWhere();
      ResultCursor->SetToBegin();
      EndSetUpReadLock();
    } else {
      done = TSelectExecutor(*this).Execute();
    }
    // A member streaming into a merge counted the rows it handed over.
    if (!RowSink) RowsAffected = ResultCursor->GetRecordCount();
    cursor = ResultCursor;
  } else if (Parsed().StatementKind >= kStatementInsert &&
             Parsed().StatementKind <= kStatementDelete) {
    // An INSERT without a sub-query reads no source tables, so its plan lists none.
    if (planned && (Parsed().StatementKind != kStatementInsert || !Parsed().SubQueries.empty())) {
      for (const auto& table : Prepared.SourceTables) table->Cursor->Refresh();
      TPlanWriter(*this).TablesInvolved();
    }
    done = TChangeExecutor(*this).Execute();
  } else if (Parsed().StatementKind >= kStatementCreateTable &&
             Parsed().StatementKind <= kStatementDropIndex) {
    TDefinitionExecutor(*this).Execute();
  } else if (Parsed().StatementKind >= kStatementStartTransaction &&
             Parsed().StatementKind <= kStatementCommit) {
    TTransactionExecutor(*this).Execute();
  } else {
    const std::string name =
        Parsed().ContextName.empty() ? std::string("SQL statement") : Parsed().ContextName;
    // This call does not return, so an unsupported statement never reaches the line that sets
    // Executed. Without a context name the text reads "The SQL statement cannot be executed by
    // this engine".
    RaiseExecutionError("The " + name + " cannot be executed by this engine");
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  ExecutionTime = elapsed.count() > 0 ? elapsed.count() : 0;
  Executed = true;
  if (planned) TPlanWriter(*this).Footer(ExecutionTime);
  return done;
}

void TDataQuery::EndSetUpReadLock() { Run.SetUpReadLock.reset(); }

bool TDataQuery::ReportQueryProgress(uint16_t percent) {
  // The program's callback may take its time: no read lock is kept through it.
  TKeptLocks::ReleaseBeforeWait();
  // The flag starts as False, so a callback that leaves it alone lets the run go on.
  bool abort = false;
  Statement.DoQueryProgress(percent, abort);
  return abort;
}

void TDataQuery::SaveResult(const std::string& databaseName, const std::string& tableName,
                            bool option) {
  // RaiseExecutionError does not return, so the lines below can count on a result cursor. A
  // statement that gives no result, such as an UPDATE, ends here.
  if (ResultCursor == nullptr || !Executed) {
    RaiseExecutionError("There is no query result to save");
  }
  // The lambda captures nothing and gets the query back through the data pointer, so this query
  // must stay alive as long as the cursor may report progress.
  ResultCursor->SetProgressCallback(this, [](void* data, int16_t percent) {
    static_cast<TDataQuery*>(data)->Statement.DoProgress(static_cast<uint16_t>(percent));
  });
  ResultCursor->CopyTable(databaseName, tableName, true, option);
}

void TDataQuery::AddPassword(const std::string& literal) {
  // An empty literal must stay out of the list: it would match at every position, and the loop in
  // SafeStatementText would insert stars without end.
  if (!literal.empty()) ParsedStatement.PasswordLiterals.push_back(literal);
}

// Nested queries keep their literals in their own parse, so the walk goes down through sub-queries
// and set members to any depth.
void TDataQuery::CollectPasswords(std::vector<std::string>& literals) const {
  literals.insert(literals.end(), Parsed().PasswordLiterals.begin(),
                  Parsed().PasswordLiterals.end());
  for (const auto& query : Parsed().SubQueries) query->CollectPasswords(literals);
  for (const auto& query : Parsed().SetMembers) query->CollectPasswords(literals);
}

std::string TDataQuery::SafeStatementText() const {
  std::vector<std::string> literals;
  CollectPasswords(literals);
  std::string text = Parsed().Text;
  for (const std::string& literal : literals) {
    // The search goes on behind the stars just written, so a password that is itself made of such
    // stars cannot loop forever. A literal found at 40 is replaced by the 10 characters of the
    // mask and the search resumes at 50. The mask has the same length for every password, so it
    // does not show how long the password was.
    for (std::size_t at = text.find(literal); at != std::string::npos;
         at = text.find(literal, at + kHiddenPasswordLiteral.size())) {
      text.replace(at, literal.size(), kHiddenPasswordLiteral);
    }
  }
  return text;
}

}  // namespace vizara
