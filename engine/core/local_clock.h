// The local wall clock as the engine's date-time values: the last-update stamp of
// table headers and "today" of value conversions.
#pragma once

#include <cstdint>

namespace vizara {

// Now, local time, as days since 30 December 1899 with the time as fraction.
double LocalNow();
// Today's local date as a day number (1 January of year 1 is day 1).
int32_t LocalTodayDayNumber();

}  // namespace vizara
