/*
 * Runs a transaction statement by switching on its parsed kind to one of three handlers, each of
 * which tests the TransactionActive flag of the query's directory before calling that directory: a
 * start needs the flag clear, a commit or rollback needs it set.
 */
#include "engine/sql/transaction_executor.h"

#include <string>

#include "engine/core/data_directory.h"
#include "engine/sql/data_query.h"
#include "engine/sql/statement_kind.h"

namespace vizara {

void TTransactionExecutor::Execute() {
  switch (Query.Parsed().StatementKind) {
    case kStatementStartTransaction: return StartTransaction();
    case kStatementCommit: return Commit();
    case kStatementRollback: return Rollback();
    // A statement of another kind leaves the database untouched and raises no error here.
    default: break;
  }
}

void TTransactionExecutor::StartTransaction() {
  TDataDirectory& directory = Query.GetDirectory();
  if (directory.TransactionActive) {
    Query.RaiseExecutionError("Transaction already in progress for " +
                              directory.GetDisplayName() + " database");
  }
  // An empty list is the whole database, as no list is.
  directory.StartTransaction(false, Query.Parsed().TransactionTables.get());
}

void TTransactionExecutor::Commit() {
  TDataDirectory& directory = Query.GetDirectory();
  // COMMIT outside a transaction is reported as an error, not passed over as a no-op.
  if (!directory.TransactionActive) {
    Query.RaiseExecutionError("No transaction in progress for " + directory.GetDisplayName() +
                              " database");
  }
  // The statement decides the flush through CommitFlush; the other two arguments are the same for
  // every COMMIT.
  directory.Commit(Query.Parsed().CommitFlush, true, false);
}

void TTransactionExecutor::Rollback() {
  TDataDirectory& directory = Query.GetDirectory();
  if (!directory.TransactionActive) {
    Query.RaiseExecutionError("No transaction in progress for " + directory.GetDisplayName() +
                              " database");
  }
  directory.Rollback(false);
}

}  // namespace vizara
