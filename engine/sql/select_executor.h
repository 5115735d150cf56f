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
#include "engine/sql/distinct_probe.h"
#include "engine/sql/join_loop.h"
#include "engine/sql/order_probe.h"
#include "engine/sql/result_rows.h"

namespace vizara {

class TPrivateAppends;
class TSetMerger;
struct TKeyDescription;
struct ErrorContext;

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
  // tables); for each one builds a result row and hands it on. False when aborted.
  bool WalkRows(const TRowHandler& handler, bool limitCandidates);
  // Calls source on each qualifying source row until it returns False; False when
  // the progress callback stopped the walk.
  bool ForEachSourceRow(const std::function<bool()>& source);
  void ReleaseBlobs();
  // Sets up the look-up of the one row a WHERE on a unique key names (instead of
  // the filters); False when the WHERE is no such one.
  bool PrepareKeySeek();
  // Reads that row into the driver's record; False when there is none.
  bool SeekKeyRow();
  bool RowLimitReached(int64_t candidates) const;
  bool ReportProgress(int32_t physical);
  int32_t PercentAt(int64_t rows) const;
  void PlanNextReport();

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
  // Makes kept a buffer of the cursor's records: the one of the last run while the
  // cursor's table made it and its records keep their size, else a new one.
  static void KeepRecord(std::unique_ptr<TRecord>& kept, TDataCursor& cursor);
  void WriteResultPlan(bool grouped);
  bool GenerateRows();
  bool GenerateDistinctRows();
  bool GenerateGroupedRows();
  bool GenerateSingleGroupRow();
  bool GenerateIdentityRow();
  bool AnswerByIndex(TRecord& row);
  // Reads the record at the first (or last) position of the cursor's order, or the
  // nearest one its filters pass in that direction, with no read-ahead; nonzero when
  // there is none.
  static uint16_t ReadIndexEnd(TDataCursor& cursor, bool first, TRecord& record);
  // Appends in ORDER BY order and keeps at most limit rows; False when the row does not
  // go in. trimmed (when given) sees each row the limit deletes.
  bool InsertLimitedRow(TRecord& row, int32_t limit, bool keepRecordID,
                        const std::function<void(const TRecord& row)>& trimmed = {});
  // Sets LastKey from the last row kept, unless known; False when there is none.
  bool KnowLastKey();
  // Whether the current source row, kept in order under ProbeLimit, would sort after
  // the last of a full result: then its row is never built (see TOrderProbe).
  bool ProbeSortsAfterLast();
  // hashed: the row already holds its record hash.
  void AppendRow(TRecord& row, bool keepRecordID, bool hashed = false);
  // A row that a set operation's first step drops as it comes: not added, but counted
  // as an added row is.
  void PassOverRow(TRecord& row, bool keepRecordID);
  // Deletes rows from the end (in primary-index order) down to limit rows; trimmed
  // (when given) sees each before it goes.
  void TrimToLimit(int32_t limit, const std::function<void(const TRecord& row)>& trimmed = {});
  // The smaller of TOP and the maximum row count; -1 when neither is given.
  int32_t ResultLimit() const;
  // The places in the file of the result rows, in the current index's order.
  std::vector<int32_t> RowsInOrder();
  // Reads and locks the result row at that place; False when it is gone.
  bool ReadPhysical(int32_t physical, TRecord& record);

  class TDeferredResultKeys;

  TDataQuery& Query;
  TDataCursor& Result;
  TDeferredResultKeys* Deferred = nullptr;  // while the result's keys wait
  TPrivateAppends* Appends = nullptr;       // while rows are appended in one run
  // While the first query's rows meet the first set member's step as they come.
  TSetMerger* Merger = nullptr;
  TSourceTable* Driver;
  TResultRows Rows;
  std::unique_ptr<TJoinLoop> Join;  // for a query over several tables
  // The query's buffers, kept from run to run (TDataQuery::TRunRecords).
  std::unique_ptr<TRecord>& Row;
  std::unique_ptr<TRecord>& Found;
  int32_t DriverCount = 0;
  int32_t RowsReached = 0;
  int32_t LastPhysical = -1;
  int32_t LastPercent = 0;
  // No report can come before this many rows are reached (the first row reports).
  int32_t NextReport = 0;
  bool Reported = false;
  bool Aborted = false;
  // While limited rows are kept in order: the primary key of the last one kept (valid
  // while LastKeyKnown) and the key of a candidate row.
  std::vector<uint8_t> LastKey;
  std::vector<uint8_t> CandidateKey;
  bool LastKeyKnown = false;
  // While a TOP n is kept in order with the probe: n, else -1.
  // A DISTINCT whose columns are all copied passes over rows met before (TDistinctProbe).
  std::unique_ptr<TDistinctProbe> Seen;
  int32_t ProbeLimit = -1;
  std::unique_ptr<TOrderProbe> Probe;
  std::unique_ptr<TRecord> ProbeRow;
  // The result's primary key description and error context while the probe runs.
  std::shared_ptr<const TKeyDescription> ProbeKeys;
  const ErrorContext* ProbeContext = nullptr;
  // The look-up of PrepareKeySeek: the index, the record holding the key, the field.
  int32_t SeekSlot = -1;
  std::unique_ptr<TRecord>& SeekImage;
  int32_t SeekField = 0;
  bool SeekMisses = false;
  // The result's row of the last run, left for this run's one row (ClearResult).
  bool LoneRowKept = false;
};

}  // namespace vizara
