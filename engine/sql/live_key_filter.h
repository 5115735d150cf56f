// TLiveKeyFilter: the WHERE of a live result that names one row by a unique key
// (TKeySeekPlan), as a filter of the table's cursor that stays on it from run to run.
// The first run prepares and adds the filter as the general placement would; each
// later run puts its value into the filter's comparison and points the filter at the
// one record the index holds for it (TDataCursor::ActivateFilterByKey), instead of
// preparing, adding, evaluating over the table and dropping a filter every run. The
// filter stays what the general placement makes of the run's value: an edit through
// the result, or another process's change refreshed into the cursor, is tested by it
// as by any filter.
#pragma once

#include <cstdint>
#include <memory>

namespace vizara {

class TDataQuery;
class TDataCursor;
class TRecord;
class TExpToken;
struct TFilter;

class TLiveKeyFilter {
 public:
  explicit TLiveKeyFilter(TDataQuery& query) : Query(query) {}
  ~TLiveKeyFilter();
  TLiveKeyFilter(const TLiveKeyFilter&) = delete;
  TLiveKeyFilter& operator=(const TLiveKeyFilter&) = delete;

  // Whether this run's WHERE can be placed so (the plan named a unique key the result
  // cursor is ordered by, and no plan text is wanted).
  bool Serves() const;
  // Whether the cursor holds the filter of the last run and no other (nothing was put
  // on or taken off the result's filters since): then the run keeps it.
  bool Kept() const;
  // Places this run's WHERE; False when its value takes the general placement, for
  // which the cursor is left without filters.
  bool Place();

 private:
  TDataCursor& Cursor() const;

  TDataQuery& Query;
  TFilter* Filter = nullptr;
  std::unique_ptr<TRecord> Image;
};

}  // namespace vizara
