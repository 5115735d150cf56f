// TSetMerger: UNION, INTERSECT and EXCEPT [ALL]. The members of a chain are merged into
// the first query's result flat, left to right: ((first op1 second) op2 third) ... Each
// member's rows are first brought into the result's columns (by position), then:
//   UNION ALL appends them; UNION appends them and keeps one row of each value;
//   INTERSECT keeps the result rows that the member has (once each; ALL keeps as many
//   as both have); EXCEPT drops the result rows that the member has (ALL drops one row
//   per member row).
// Rows are the same when all their columns are, NULLs included; each step starts from
// the result as the step before left it, so a chain of INTERSECTs keeps only the rows
// that all its members have.
//
// The rows compared are held in memory by their images (TRowImages) up to
// TRowImages::Bound. Past it they become entries of sorted runs (TDigestRuns): the
// step is then worked out value by value once all the rows of both sides have come,
// and the member rows a UNION adds are set aside until then, so that they are added
// in the order they came. A step taken on the first query's rows as they come sets
// the rows aside past the bound, and each goes or is passed over once they have all
// come (FinishFirstRows), in the order they came.
//
// Most members run before the first query and are read back from their own result
// tables. A plain member (one table, no grouping, DISTINCT, TOP or ORDER BY of its own)
// whose rows keep their place in the result however they come runs during the merge
// instead and hands each row it makes straight to the merge: it writes no table. A run
// that writes a plan or reports its progress runs every member first, as those show.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/data_query.h"
#include "engine/sql/digest_runs.h"
#include "engine/sql/hash_image.h"
#include "engine/sql/result_rows.h"
#include "engine/sql/row_images.h"

namespace vizara {

class TPrivateAppends;

class TSetMerger {
 public:
  explicit TSetMerger(TDataQuery& query);
  ~TSetMerger();
  TSetMerger(const TSetMerger&) = delete;
  TSetMerger& operator=(const TSetMerger&) = delete;

  // Merges every member into the query's result. False when the query-progress
  // callback stopped a member that runs during the merge.
  bool Merge();

  // Whether the step of the first member is taken on the first query's rows as they
  // are made (TakeFirstRow), instead of on its result table afterwards: a row that
  // the step would delete is not added. That spares the pass over the result and the
  // deletes, and gives the same rows in the same order, with the same record IDs.
  bool FiltersFirstRows() const { return Filtering; }
  // Before the first query's rows: takes in the first member's rows where its step
  // needs them (EXCEPT, INTERSECT). False when the progress callback stopped a
  // member that runs now.
  bool PrepareFirstRows();
  // What becomes of a row of the first query: it stays in the result, it does not
  // (it is passed over), or it is set aside until FinishFirstRows.
  enum TFirstRow { kKeepRow, kDropRow, kSetAside };
  TFirstRow TakeFirstRow(TRecord& row);
  // After the first query's rows: calls each on the rows set aside, in the order they
  // came (in the record given, one of the result's), with whether the row stays.
  void FinishFirstRows(TRecord& row, const std::function<void(TRecord& row, bool keep)>& each);

  // Whether the member runs during the merge and streams its rows into it. Decided
  // once per run, before the members run, and kept in the member (StreamedMember), so
  // that the run of the members before the first query and the merge agree.
  static bool StreamsRows(const TDataQuery& query, const TDataQuery& member);

 private:
  using TRowAction = std::function<void(TRecord& row)>;
  bool MergeMember(TDataQuery& member, bool first);
  // Calls each on each of the member's rows in turn, brought into the result's
  // columns (one buffer, filled again for each row). False when the progress callback
  // stopped a streamed member.
  bool ConvertRows(TDataQuery& member, const TRowAction& each);
  // Whether the member's rows, whose visible columns go to the result's as copied[i]
  // from from[i] (nullptr: converted), are laid out byte for byte as the result's.
  bool SameLayout(TDataCursor& theirs, const std::vector<const FieldDescriptor*>& copied,
                  const std::vector<const FieldDescriptor*>& from);
  // Counts the member's rows by their values.
  bool CountRows(TDataQuery& member);
  // Whether the rows held take more than the bound.
  bool OverBound() const;
  // Turns the rows held into entries of runs: the result rows met as kHeld, the
  // member's counts as kMemberRows.
  void Spill();
  // The key the row goes into the runs by (TDigestRuns::KeyOf).
  const TMD5Digest& RunKey(const TRecord& row);
  // Whether a result row stays after the step of a member whose rows were counted;
  // each call takes the next row of the result in the order of its records.
  bool Keeps(uint8_t operation, const TRecord& row);
  // Calls each on the result's rows by their places in the file, in that order.
  void ForEachResultRow(const std::function<void(int32_t physical, const TRecord& row)>& each);
  void DeleteRows(const std::vector<int32_t>& physicals);
  void AppendRow(TPrivateAppends& appends, TRecord& row);

  TDataQuery& Query;
  TDataCursor& Result;
  THashImage Images;
  TResultRows Rows;
  std::unique_ptr<TRecord> Buffer;
  bool Filtering = false;
  // Whether the first member's rows were counted before the first query's rows.
  bool FirstCounted = false;
  const std::size_t Bound;
  // The rows of the member being merged, by value, with how many of each it has
  // where its step counts them (the ALL forms; else each value is held once). EXCEPT
  // holds the rows it keeps here too.
  std::unique_ptr<TRowImages> Counted;
  bool Counting = false;
  // The result rows met so far, by value.
  std::unique_ptr<TRowImages> Seen;
  // The rows past the bound.
  std::unique_ptr<TDigestRuns> Runs;
  TMD5Digest Key{};
};

// Reads and locks the row of the cursor at that place in the file; False when gone.
bool ReadRowAt(TDataCursor& cursor, int32_t physical, TRecord& record);

}  // namespace vizara
