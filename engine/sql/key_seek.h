// TKeySeek: a WHERE that names one row of the driver table by a unique key (the
// planner's TKeySeekPlan), answered by one look-up of the key instead of the filters.
// Each run sets it up with that run's value; the record that holds the key sought is
// the query's, kept from run to run.
#pragma once

#include <cstdint>
#include <memory>

namespace vizara {

class TDataQuery;
class TRecord;
class TSourceTable;

class TKeySeek {
 public:
  explicit TKeySeek(TDataQuery& query);

  // Sets up the look-up for this run; False when the WHERE is no such one, and the
  // filters answer it.
  bool Prepare();
  bool Prepared() const { return Slot >= 0; }
  // Reads the row into the driver's record; False when there is none.
  bool Read();

 private:
  TDataQuery& Query;
  TSourceTable* Driver;
  // The image of the key sought (TDataQuery::TRunRecords::Sought).
  std::unique_ptr<TRecord>& Image;
  int32_t Slot = -1;
  int32_t Field = 0;
  // The value is one the column cannot hold: it names no row.
  bool Misses = false;
};

}  // namespace vizara
