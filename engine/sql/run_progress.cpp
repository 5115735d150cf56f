/*
 * Counts driver records against a threshold, so that Reach rounds a percentage and calls the query
 * only once the count gets there, after which PlanNextReport moves the threshold on.
 */
#include "engine/sql/run_progress.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "engine/sql/data_query.h"

namespace vizara {

int32_t TRunProgress::PercentAt(int64_t reached) const {
  return static_cast<int32_t>(std::lround(static_cast<double>(reached) * 100.0 / Records));
}

// The percentage grows with the records reached: an estimate off by the rounding at
// most, then stepped to the exact count.
void TRunProgress::PlanNextReport() {
  const int64_t target = int64_t(LastPercent) + std::max<int64_t>(Query.GetProgressStep(), 1);
  const int64_t first = int64_t(Reached) + 1;
  // With 1000 records, 10 reported last and a step of 5, the target 15 gives 14.5 * 1000 / 100 =
  // 145, the first count that rounds to 15.
  int64_t reached = std::max(
      first, static_cast<int64_t>((static_cast<double>(target) - 0.5) * Records / 100.0));
  while (reached > first && PercentAt(reached - 1) >= target) --reached;
  while (PercentAt(reached) < target && reached < INT32_MAX) ++reached;
  NextReport = static_cast<int32_t>(std::min<int64_t>(reached, INT32_MAX));
}

bool TRunProgress::Reach(int32_t physical) {
  if (physical == LastPhysical) return true;
  LastPhysical = physical;
  ++Reached;
  // Leaving on a count of 0 also keeps PercentAt from dividing by it.
  if (Reached < NextReport || Records <= 0) return true;
  const int32_t percent = PercentAt(Reached);
  if (Reported && (percent < LastPercent + Query.GetProgressStep() || percent == LastPercent)) {
    PlanNextReport();
    return true;
  }
  LastPercent = std::min(percent, 100);
  Reported = true;
  // True from the query means stop, the reverse of this method's own answer.
  if (Query.ReportQueryProgress(static_cast<uint16_t>(LastPercent))) return false;
  PlanNextReport();
  return true;
}

void TRunProgress::Finish() {
  if (!Reported || LastPercent != 100) Query.ReportQueryProgress(100);
}

}  // namespace vizara
