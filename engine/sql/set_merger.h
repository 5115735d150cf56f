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
// Most members run before the first query and are read back from their own result
// tables. A plain member (one table, no grouping, DISTINCT, TOP or ORDER BY of its own)
// whose rows keep their place in the result however they come runs during the merge
// instead and hands each row it makes straight to the merge: it writes no table.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/md5.h"
#include "engine/sql/data_query.h"
#include "engine/sql/result_rows.h"

namespace vizara {

class TSetMerger {
 public:
  explicit TSetMerger(TDataQuery& query);

  // Merges every member into the query's result. False when the query-progress
  // callback stopped a member that runs during the merge.
  bool Merge();

  // Whether the member runs during the merge and streams its rows into it. Decided
  // from the prepared queries alone, so that the run of the members before the first
  // query and the merge agree.
  static bool StreamsRows(const TDataQuery& query, const TDataQuery& member);

 private:
  struct TRowKey {
    int32_t Physical;
    TMD5Digest Hash;
  };
  using TRowAction = std::function<void(TRecord& row, const TMD5Digest& hash)>;
  bool MergeMember(TDataQuery& member);
  // Calls each on each of the member's rows in turn, brought into the result's
  // columns (one buffer, filled again for each row), with the row's hash, which the
  // row also carries (unless hashed is false: then neither). False when the progress
  // callback stopped a streamed member.
  bool ConvertRows(TDataQuery& member, const TRowAction& each, bool hashed = true);
  // The result's rows by their places in the file, with the hashes their records hold.
  std::vector<TRowKey> ResultKeys();
  void DeleteRows(const std::vector<int32_t>& physicals);
  // hashed: the row holds its record hash already.
  void AppendRow(TRecord& row, bool hashed = true);

  TDataQuery& Query;
  TDataCursor& Result;
  TResultRows Rows;
  std::unique_ptr<TRecord> Buffer;
};

// Reads and locks the row of the cursor at that place in the file; False when gone.
bool ReadRowAt(TDataCursor& cursor, int32_t physical, TRecord& record);

}  // namespace vizara
