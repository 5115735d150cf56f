#include "server/events/event_schedule.h"

#include <cmath>

namespace vizara {

int64_t TimeOfDayMSecs(TDateTime) { return 0; }
int64_t DayNumberOf(TDateTime) { return 0; }
bool EventTimeWindowHolds(const TEventSchedule&, TDateTime) { return false; }
bool EventDateWindowHolds(const TEventSchedule&, TDateTime) { return false; }
bool IsEventDue(const TEventSchedule&, TDateTime, TDateTime) { return false; }
TDateTime EventRunTimeToRecord(const TEventSchedule&, TDateTime now) { return now; }

}  // namespace vizara
