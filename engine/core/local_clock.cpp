/*
 * Reads the platform's local time as engine date values.
 */
#include "engine/core/local_clock.h"

#include "engine/core/date_time.h"
#include "platform/system.h"

namespace vizara {

double LocalNow() { return NowLocal(); }

// The cast drops the time of day before the shift.
int32_t LocalTodayDayNumber() { return int32_t(NowLocal()) + kDateDelta; }

}  // namespace vizara
