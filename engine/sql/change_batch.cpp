#include "engine/sql/change_batch.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/deferred_keys.h"
#include "engine/sql/data_query.h"

namespace vizara {

TChangeBatch::TChangeBatch(TDataQuery& query, TSourceTable& target)
    : Query(query), Target(target), Cursor(*target.Cursor) {
  TDataDirectory& directory = *Target.Directory;
  Own = !directory.TransactionActive;
  Batching = Own || Query.Parsed().CommitIntervalGiven;
  if (Query.Parsed().CommitIntervalGiven) {
    Interval = Query.Parsed().CommitInterval;
  } else {
    const TDataEngine* engine = DataEngine();
    const int64_t bufferSize = engine != nullptr ? engine->MaxTableDataBufferSize : 32768;
    const int64_t bufferCount = engine != nullptr ? engine->MaxTableDataBufferCount : 8192;
    const int64_t recordSize = std::max<int64_t>(Cursor.GetPhysicalRecordSize(), 1);
    Interval = static_cast<int32_t>(std::min(bufferSize * 2 / recordSize, bufferCount));
  }
  // A record larger than the buffers (or an interval of 0) commits every row.
  if (Interval < 1) Interval = 1;
  if (Own) {
    const std::vector<std::string> tables{Target.TableName};
    directory.StartTransaction(false, &tables);
  }
}

int32_t TChangeBatch::RowsBeforeCommit() const {
  return Batching ? std::max(Interval - SinceCommit, 1) : -1;
}

void TChangeBatch::RowDone() {
  ++Processed;
  ++SinceCommit;
  const bool commit = Batching && SinceCommit >= Interval;
  if (Deferred != nullptr && Deferred->Full() && !commit) FlushDeferred();
  if (commit) {
    Commit(true, false);
    Cursor.SaveUpdateCounters();
    Committed = Processed;
    SinceCommit = 0;
  }
}

// The held keys go in as the cursor's own writes: the run's own transaction keeps every
// other writer out, so the counters they move are the cursor's. Otherwise each page the
// flush reads from the file would find the table changed and re-position the cursor.
void TChangeBatch::FlushDeferred() {
  TOwnWrites own(Cursor);
  Deferred->Flush();
}

// The held-back keys go in inside the commit, once it gathers the table's writes: the
// index pages the flush pushes out of the cache then go to the commit's journal at
// once, instead of to the transaction's spill file first (a batch of random keys
// changes most leaves of a large index, far more than the cache holds).
void TChangeBatch::Commit(bool flush, bool end) {
  TDataTable& table = *Cursor.Table;
  bool flushed = Deferred == nullptr || Deferred->Empty();
  // A table in the transaction is one the commit writes.
  if (!flushed && !table.InTransaction) {
    FlushDeferred();
    flushed = true;
  }
  if (!flushed) {
    table.SetCommitPreparation([this, &flushed] {
      FlushDeferred();
      flushed = true;
    });
  }
  struct TClear {
    TDataTable& Table;
    ~TClear() { Table.SetCommitPreparation(nullptr); }
  } clear{table};
  Target.Directory->Commit(flush, end, false);
  if (!flushed) Query.RaiseExecutionError("Internal error: the commit left keys unwritten");
}

void TChangeBatch::Finish(bool completed) {
  if (Own) {
    if (completed) {
      // The transaction keeps other writers out until its commit ends: a cursor that
      // holds the table's counters now knows every change but this commit's, and
      // takes over the counters the commit moves. Without that, its next statement
      // would read the whole table again to find what changed.
      const bool current = !Cursor.TableChanged();
      // A commit that fails (the held keys refused at its flush) leaves the
      // transaction to Fail's rollback.
      Commit(Query.Parsed().CommitFlush, true);
      Own = false;
      if (current) Cursor.SaveUpdateCounters();
      Committed = Processed;
    } else {
      Own = false;
      Target.Directory->Rollback(false);
    }
  } else if (completed || !Batching) {
    Committed = Processed;
  }
  Query.RowsAffected = Committed;
}

void TChangeBatch::Fail() noexcept {
  if (Own) {
    Own = false;
    try {
      Target.Directory->Rollback(false);
    } catch (...) {
      // The failure that ended the run is the one reported.
    }
  } else if (!Batching) {
    // Inside the caller's transaction the rows stay until the caller ends it.
    Committed = Processed;
  }
  Query.RowsAffected = Committed;
}

}  // namespace vizara
