// TTransactionExecutor: START TRANSACTION, COMMIT and ROLLBACK of the statement's own
// database. The database keeps the transaction; this class only checks that the
// statement fits its state and says so in the engine's execution error when it does not.
#pragma once

namespace vizara {

class TDataQuery;

class TTransactionExecutor {
 public:
  explicit TTransactionExecutor(TDataQuery& query) : Query(query) {}

  void Execute();

 private:
  void StartTransaction();
  void Commit();
  void Rollback();

  TDataQuery& Query;
};

}  // namespace vizara
