// TRunProgress: the progress a canned SELECT reports while it walks its driver table.
// The percentage is of the driver's records reached (a record joined to several rows
// counts once); the first record reached reports, and each later report waits until
// the percentage has grown by the query's step. The progress callback stops the run
// by its answer.
#pragma once

#include <cstdint>

namespace vizara {

class TDataQuery;

class TRunProgress {
 public:
  explicit TRunProgress(TDataQuery& query) : Query(query) {}

  // The records the walk can reach: the driver's count as the run starts.
  void Start(int32_t records) { Records = records; }
  int32_t RecordCount() const { return Records; }
  // Counts the driver record at that place as reached, unless it was the last one
  // reached; False when the callback stopped the run.
  bool Reach(int32_t physical);
  // A run that went to its end reports 100, unless that was its last report.
  void Finish();

 private:
  int32_t PercentAt(int64_t reached) const;
  // Finds the first count of records reached that reports again, once per report
  // instead of rounding a percentage for every record.
  void PlanNextReport();

  TDataQuery& Query;
  int32_t Records = 0;
  int32_t Reached = 0;
  int32_t LastPhysical = -1;
  int32_t LastPercent = 0;
  // No report comes before this many records are reached (the first one reports).
  int32_t NextReport = 0;
  bool Reported = false;
};

}  // namespace vizara
