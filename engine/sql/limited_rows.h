// TLimitedRows: the rows of a TOP n (or of the statement's maximum row count) that do
// not come in result order, kept in that order as they come: the result's primary
// index orders them, and the rows past n are deleted from its end. While the result
// is in its primary index, a row that sorts after the last one of a full result is
// dropped without going in; where the select list allows it (TOrderProbe), such a
// candidate is told apart by its ORDER BY columns alone, before its row is built.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/cursor/index_keys.h"
#include "engine/sql/order_probe.h"

namespace vizara {

class TDataCursor;
class TDataQuery;
class TRecord;
class TResultRows;
struct ErrorContext;

class TLimitedRows {
 public:
  using TTrimmed = std::function<void(const TRecord& row)>;

  // found: a buffer of the result's records, which the last row is read into.
  // probe: candidates may be told apart before their rows are built (PassesOver).
  TLimitedRows(TDataQuery& query, TResultRows& rows, TRecord& found, int32_t limit, bool probe);
  ~TLimitedRows();
  TLimitedRows(const TLimitedRows&) = delete;
  TLimitedRows& operator=(const TLimitedRows&) = delete;

  // Whether the source row at hand would sort after the last row of a full result:
  // then its row need not be built.
  bool PassesOver();
  // Whether the row goes in: False when the limit is 0, or the result is full and the
  // row sorts after its last one.
  bool Admits(const TRecord& row);
  // After a row went in: trims the result back to the limit.
  void Appended(const TTrimmed& trimmed = {});

  // Deletes the result's rows from the end of its primary index down to limit rows (a
  // negative limit keeps them all); trimmed (when given) sees each before it goes.
  static void Trim(TDataCursor& result, TRecord& found, int32_t limit,
                   const TTrimmed& trimmed = {});

 private:
  // Whether the result is full, with the key of its last row in LastKey.
  bool Full();

  TDataCursor& Result;
  TRecord& Found;
  const int32_t Limit;
  std::unique_ptr<TOrderProbe> Probe;
  std::unique_ptr<TRecord> ProbeRow;
  // The result's primary key description and error context, taken on the first probe:
  // the index stays as it is while the rows are generated.
  std::shared_ptr<const TKeyDescription> ProbeKeys;
  const ErrorContext* ProbeContext = nullptr;
  // The primary key of the last row (valid while LastKeyKnown), and a candidate's.
  std::vector<uint8_t> LastKey;
  std::vector<uint8_t> CandidateKey;
  bool LastKeyKnown = false;
};

}  // namespace vizara
