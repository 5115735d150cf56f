/*
 * Decides whether a scheduled event may run at a given moment and which time its run is recorded
 * under. Both entry points split date-times into a day number and milliseconds, so window checks
 * compare integers. The two work as a pair: the time recorded for one run comes back as the last
 * run of the next check, which measures the interval or recognises a window already used.
 */
#include "server/events/event_schedule.h"

#include <cmath>

#include "engine/core/date_time.h"
#include "platform/exceptions.h"

namespace vizara {

namespace {

// The day number and time of day of a value; false for a value that is no date.
bool StampOf(TDateTime value, TTimeStamp& stamp) {
  if (!std::isfinite(value)) return false;
  try {
    stamp = DateTimeToTimeStamp(value);
  } catch (const EConvertError&) {
    return false;
  }
  return stamp.Date >= 1;
}

// Widening the day number first keeps the product in 64 bits; a present-day date in milliseconds
// overflows 32.
int64_t StampMSecs(const TTimeStamp& stamp) {
  return int64_t(stamp.Date) * kMSecsPerDay + stamp.Time;
}

// The start of the window a run starting at now belongs to (not for hourly events).
bool WindowStart(const TEventSchedule& schedule, const TTimeStamp& now, TTimeStamp& start) {
  TTimeStamp startTime;
  if (!StampOf(schedule.StartTime, startTime)) return false;
  start.Time = startTime.Time;
  // With a 22:00 start, 01:30 on day 100 belongs to the window opened on day 99.
  start.Date = now.Time < startTime.Time ? now.Date - 1 : now.Date;
  return start.Date >= 1;
}

bool TimeWindowHolds(const TEventSchedule& schedule, const TTimeStamp& now) {
  TTimeStamp start, end;
  if (!StampOf(schedule.StartTime, start) || !StampOf(schedule.EndTime, end)) return false;
  return start.Time <= now.Time && now.Time <= end.Time;
}

bool DateWindowHolds(const TEventSchedule& schedule, const TTimeStamp& now) {
  TTimeStamp start, end;
  if (!StampOf(schedule.StartDate, start) || !StampOf(schedule.EndDate, end)) return false;
  return start.Date <= now.Date && now.Date <= end.Date;
}

bool MonthlyDayHolds(const TEventSchedule& schedule, TDateTime now) {
  int32_t year = 0;
  int month = 0, day = 0;
  DecodeDate(now, year, month, day);
  if (month < 1 || month > 12 || schedule.MonthFlags[std::size_t(month - 1)] == 0) return false;
  if (schedule.DayOfMonth >= 1 && schedule.DayOfMonth <= 31) return day == schedule.DayOfMonth;
  return IsNthWeekdayOfMonth(schedule.DayOfMonth, schedule.OrdinalWeekday, now);
}

}  // namespace

bool EventTimeWindowHolds(const TEventSchedule& schedule, TDateTime now) {
  TTimeStamp stamp;
  return StampOf(now, stamp) && TimeWindowHolds(schedule, stamp);
}

bool EventDateWindowHolds(const TEventSchedule& schedule, TDateTime now) {
  TTimeStamp stamp;
  return StampOf(now, stamp) && DateWindowHolds(schedule, stamp);
}

bool IsEventDue(const TEventSchedule& schedule, TDateTime lastRun, TDateTime now) {
  TTimeStamp nowStamp, lastStamp;
  if (!StampOf(now, nowStamp) || !std::isfinite(lastRun)) return false;
  const bool neverRan = lastRun == 0;
  // Zero skips the conversion and leaves lastStamp unset, so the monthly case must test neverRan
  // before reading it.
  if (!neverRan && !StampOf(lastRun, lastStamp)) return false;
  const bool windows = TimeWindowHolds(schedule, nowStamp) && DateWindowHolds(schedule, nowStamp);
  switch (schedule.RunKind) {
    case kEventRunOnce:
      return neverRan && windows;
    case kEventRunHourly:
      return windows && ElapsedHours(lastRun, now) >= schedule.Interval;
    case kEventRunDaily:
      return windows && ElapsedDays(lastRun, now) >= schedule.Interval;
    case kEventRunWeekly:
      return windows && schedule.DayFlags[std::size_t(DayOfWeek(now) - 1)] != 0 &&
             ElapsedWeeks(lastRun, now) >= schedule.Interval;
    case kEventRunMonthly: {
      if (!windows || !MonthlyDayHolds(schedule, now)) return false;
      // One run per window: the run recorded the window's start as its last run.
      TTimeStamp start;
      if (!WindowStart(schedule, nowStamp, start)) return false;
      // After a run recorded as the 5th at 02:00, a check at 03:00 that day finds equal stamps and
      // refuses a second run.
      return neverRan || StampMSecs(lastStamp) < StampMSecs(start);
    }
    default:
      return false;
  }
}

TDateTime EventRunTimeToRecord(const TEventSchedule& schedule, TDateTime now) {
  TTimeStamp nowStamp, start;
  if (schedule.RunKind == kEventRunHourly || !StampOf(now, nowStamp) ||
      !WindowStart(schedule, nowStamp, start)) {
    return now;
  }
  // Recording the start keeps late runs from drifting: a daily 02:00 event run at 02:05 records
  // 02:00, so a full day has passed by 02:00 tomorrow.
  return TimeStampToDateTime(start);
}

}  // namespace vizara
