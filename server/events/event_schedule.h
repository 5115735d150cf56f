// The schedule of a server event and the rule that says when it is due.
//
// Everything here is a pure function of the schedule, the event's last run and the
// moment asked about ("now", the caller's clock), so the event timer of the server
// and the tests share one rule. Date-times are the platform's day counts (whole days
// since 30 December 1899, the fraction the time of day); only the date part of the
// date window and only the time-of-day part of the time window count.
#pragma once

#include <array>
#include <cstdint>

#include "platform/date_time.h"

namespace vizara {

// Run kinds; any other value never runs.
inline constexpr uint8_t kEventRunOnce = 0;
inline constexpr uint8_t kEventRunHourly = 1;
inline constexpr uint8_t kEventRunDaily = 2;
inline constexpr uint8_t kEventRunWeekly = 3;
inline constexpr uint8_t kEventRunMonthly = 4;

struct TEventSchedule {
  uint8_t RunKind = kEventRunOnce;
  TDateTime StartDate = 0;
  TDateTime EndDate = 0;
  TDateTime StartTime = 0;
  TDateTime EndTime = 0;
  uint16_t Interval = 0;                // whole hours, days or weeks between runs
  std::array<uint8_t, 7> DayFlags{};    // weekly: index 0 Sunday .. 6 Saturday
  uint8_t DayOfMonth = 0;               // monthly: 1..31, or an ordinal code 32..36
  uint8_t OrdinalWeekday = 0;           // monthly with an ordinal code: 1 Sunday .. 7 Saturday
  std::array<uint8_t, 12> MonthFlags{};  // monthly: index 0 January

  bool operator==(const TEventSchedule&) const = default;
};

// T(start) <= T(now) <= T(end); a start after the end never holds.
bool EventTimeWindowHolds(const TEventSchedule& schedule, TDateTime now);
// D(start) <= D(now) <= D(end).
bool EventDateWindowHolds(const TEventSchedule& schedule, TDateTime now);

// Whether an idle event is due at `now`, given the last completed run (0 = never). The
// elapsed hours, days and weeks are whole ones from the last run to now, so an event
// that never ran is due as soon as its windows hold. A monthly event is due once per
// window: not again once a run has been recorded for the window it is in. A value
// that is no date (not finite, or beyond the calendar) never makes an event due.
bool IsEventDue(const TEventSchedule& schedule, TDateTime lastRun, TDateTime now);

// The run time a run starting at `now` records as its last run when it completes: for
// an hourly event `now`; for every other kind the start of the window, that is the
// time of day of the start time on today's date, or on yesterday's date when the time
// of day now is before it.
TDateTime EventRunTimeToRecord(const TEventSchedule& schedule, TDateTime now);

}  // namespace vizara
