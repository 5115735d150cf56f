// The time stamp of the verify and repair log lines. The clock is injectable so that
// a run's lines can be compared whole.
#pragma once

#include <functional>
#include <string>

namespace vizara {

// Local date and time as the engine's day values; an empty routine puts back the
// wall clock.
void SetRepairClock(std::function<double()> clock);
// "yyyy-mm-dd hh:nn:ss" of the current repair clock.
std::string RepairTimeText();

}  // namespace vizara
