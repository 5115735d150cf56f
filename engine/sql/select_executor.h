// TSelectExecutor: runs a prepared SELECT. A live result puts the WHERE conditions on
// the driver table's cursor as filters and hands that cursor back; a canned result is
// made by one of five generators (plain rows, DISTINCT rows, grouped rows, the single
// group of aggregates without GROUP BY, and the @@IDENTITY row) into the result table.
//
// The WHERE conditions an index can answer become filters of the driver cursor; the
// rest is checked on every candidate row. TOP and the statement's maximum row count
// limit the rows of the result (after grouping and DISTINCT), never the rows that feed
// the aggregates.
//
// A set member that streams into its chain's merge (the query's RowSink is set) makes
// its plain rows as usual but hands each one to the sink instead of its result table.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/sql/data_query.h"
#include "engine/sql/join_loop.h"
#include "engine/sql/key_seek.h"
#include "engine/sql/result_rows.h"
#include "engine/sql/run_progress.h"

namespace vizara {

class TLimitedRows;
class TPrivateAppends;
class TSetMerger;

class TSelectExecutor {
 public:
  explicit TSelectExecutor(TDataQuery& query);
  ~TSelectExecutor();
  TSelectExecutor(const TSelectExecutor&) = delete;
  TSelectExecutor& operator=(const TSelectExecutor&) = delete;

  // False when the query-progress callback stopped the run.
  bool Execute();

  // Drops the filters and the per-row condition of the last run.
  static void ResetSourceTables(TDataQuery& query);

 private:
  // Returns False to end the walk.
  using TRowHandler = std::function<bool(TRecord& row)>;
  // Walks the qualifying rows (of the driver table, or the joined rows of several
  // tables); for each one builds a result row and hands it on. A source row that
  // passOver (when given) names is passed over unbuilt. False when aborted.
  bool WalkRows(const TRowHandler& handler, bool limitCandidates,
                const std::function<bool()>& passOver = {});
  // Calls source on each qualifying source row until it returns False; False when
  // the progress callback stopped the walk.
  bool ForEachSourceRow(const std::function<bool()>& source);
  void ReleaseBlobs();
  bool RowLimitReached(int64_t candidates) const;

  // Whether the run makes one row at most, which may go over the last run's.
  bool MakesLoneRow() const;
  // Empties the result table for this run's rows. With loneRow (the run makes one row
  // at most) a private result that holds one row keeps it for the run to write over
  // (LoneRowKept).
  void ClearResult(bool loneRow = false);
  // Writes the run's one row over the kept one; False when there is none or the result
  // had to be emptied for the row instead.
  bool ReplaceKeptRow(TRecord& row);
  // Puts the run's one row into the result: over the kept one where it can.
  void StoreLoneRow(TRecord& row);
  // A run that ends (or fails) with the last run's row still kept empties the result,
  // as it would have been without it.
  struct TKeptRowScope {
    explicit TKeptRowScope(TSelectExecutor& owner) : Owner(owner) {}
    ~TKeptRowScope();
    TKeptRowScope(const TKeptRowScope&) = delete;
    TKeptRowScope& operator=(const TKeptRowScope&) = delete;
    TSelectExecutor& Owner;
  };
  void WriteResultPlan(bool grouped);
  // merger: the set operation that takes the first query's rows as they come.
  bool GenerateRows(TSetMerger* merger);
  bool GenerateDistinctRows();
  bool GenerateGroupedRows();
  bool GenerateSingleGroupRow();
  bool GenerateIdentityRow();
  bool AnswerByIndex(TRecord& row);
  // Reads the record at the first (or last) position of the cursor's order, or the
  // nearest one its filters pass in that direction, with no read-ahead; nonzero when
  // there is none.
  static uint16_t ReadIndexEnd(TDataCursor& cursor, bool first, TRecord& record);
  // Appends the row among the limited rows kept in order; False when it does not go
  // in. trimmed (when given) sees each row the limit deletes.
  bool InsertLimitedRow(TLimitedRows& kept, TRecord& row, bool keepRecordID,
                        const std::function<void(const TRecord& row)>& trimmed = {});
  // hashed: the row already holds its record hash.
  void AppendRow(TRecord& row, bool keepRecordID, bool hashed = false);
  // A row that a set operation's first step drops as it comes: not added, but counted
  // as an added row is.
  void PassOverRow(TRecord& row, bool keepRecordID);
  // The smaller of TOP and the maximum row count; -1 when neither is given.
  int32_t ResultLimit() const;
  // The places in the file of the result rows, in the current index's order.
  std::vector<int32_t> RowsInOrder();
  // Reads and locks the result row at that place; False when it is gone.
  bool ReadPhysical(int32_t physical, TRecord& record);

  class TDeferredResultKeys;
  class TAppendRun;

  TDataQuery& Query;
  TDataCursor& Result;
  TDeferredResultKeys* Deferred = nullptr;  // while the result's keys wait
  TPrivateAppends* Appends = nullptr;       // while rows are appended in one run
  TSourceTable* Driver;
  TResultRows Rows;
  std::unique_ptr<TJoinLoop> Join;  // for a query over several tables
  // The query's buffers, kept from run to run (TDataQuery::TRunRecords).
  std::unique_ptr<TRecord>& Row;
  std::unique_ptr<TRecord>& Found;
  TRunProgress Progress;
  // The look-up of the one row a WHERE on a unique key names, when the run takes it.
  TKeySeek Seek;
  // The result's row of the last run, left for this run's one row (ClearResult).
  bool LoneRowKept = false;
};

}  // namespace vizara
