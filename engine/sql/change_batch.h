// TChangeBatch: the commits of one run of an INSERT, UPDATE or DELETE. Outside a
// transaction of the caller the run starts one of its own, restricted to the target
// table, and commits it every interval rows (the COMMIT INTERVAL given, else as many
// rows as the engine's table buffers hold; an interval of 0 commits every row);
// inside the caller's transaction it commits only when an interval was given. A run
// that fails or is stopped rolls its own transaction back to the last commit, and the
// statement's RowsAffected counts only the rows that stayed committed.
//
// Keys the run holds back (TDeferredKeys) go in before each commit, inside it once it
// gathers the table's writes.
#pragma once

#include <cstdint>

namespace vizara {

class TDataCursor;
class TDataQuery;
class TDeferredKeys;
class TSourceTable;

class TChangeBatch {
 public:
  // Starts the run's own transaction where it takes one.
  TChangeBatch(TDataQuery& query, TSourceTable& target);
  TChangeBatch(const TChangeBatch&) = delete;
  TChangeBatch& operator=(const TChangeBatch&) = delete;

  // Whether the run is in a transaction of its own.
  bool OwnTransaction() const { return Own; }
  // The keys the run holds back from now on (nullptr: none).
  void HoldKeys(TDeferredKeys* keys) { Deferred = keys; }
  // The most rows that go in before the next commit (at least 1); -1 when no commit
  // comes before the run's end.
  int32_t RowsBeforeCommit() const;
  // A row was changed: commits where the interval is reached.
  void RowDone();
  // The run went to its end (completed) or was stopped: commits or rolls back its own
  // transaction, and sets the statement's RowsAffected.
  void Finish(bool completed);
  // The run failed: rolls back its own transaction and sets RowsAffected.
  void Fail() noexcept;

 private:
  void FlushDeferred();
  void Commit(bool flush, bool end);

  TDataQuery& Query;
  TSourceTable& Target;
  TDataCursor& Cursor;
  bool Own = false;
  bool Batching = false;
  int32_t Interval = 0;
  int32_t SinceCommit = 0;
  int32_t Processed = 0;
  int32_t Committed = 0;
  TDeferredKeys* Deferred = nullptr;
};

}  // namespace vizara
