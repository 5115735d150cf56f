/*
 * Checks the decision whether a scheduled event is due, and the time that is recorded as its last
 * run, with fixed dates instead of a clock. Small builders make a schedule that is open on every
 * day and narrow it for a case. A table of single decisions comes first; the later tests play a
 * scheduler, scanning minute by minute and feeding the recorded time back as the last run. That
 * feedback matters, because the next decision depends on what was recorded and not just on the
 * moment of the run. A last run of 0 stands for an event that never ran.
 */
#include "server/events/event_schedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/core/date_time.h"

namespace vizara {
namespace {

// Date and time can be added because a TDateTime counts whole days and holds the time of day as
// the fraction: 06:00 adds 0.25. An impossible date or time is reported as a test failure.
TDateTime At(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  TDateTime date = 0, time = 0;
  EXPECT_TRUE(TryEncodeDate(year, month, day, date));
  EXPECT_TRUE(TryEncodeTime(hour, minute, second, 0, time));
  return date + time;
}

// 30 December 1899 is day 0 of TDateTime, so the result is the bare time of day: 02:00 gives 2/24,
// about 0.083.
TDateTime Clock(int hour, int minute) { return At(1899, 12, 30, hour, minute); }

// Open dates, a 02:00 to 04:00 window, every day and month selected.
TEventSchedule Schedule(uint8_t kind, uint16_t interval = 1) {
  TEventSchedule s;
  s.RunKind = kind;
  s.StartDate = At(2020, 1, 1);
  s.EndDate = At(2030, 12, 31);
  s.StartTime = Clock(2, 0);
  s.EndTime = Clock(4, 0);
  s.Interval = interval;
  // With every flag set, neither the day nor the month can be what holds an event back; a case
  // that tests the flags clears them itself.
  s.DayFlags.fill(1);
  s.MonthFlags.fill(1);
  return s;
}

// One decision: the event, when it last ran, the moment of the scan and the expected answer. Name
// appears in the failure message.
struct DueCase {
  std::string Name;
  TEventSchedule Event;
  TDateTime LastRun;
  TDateTime Now;
  bool Due;
};

// DayFlags starts with Sunday at index 0, so the ones at 1 and 5 are Monday and Friday. The window
// covers nearly the whole day, which leaves the flags and the week's interval to decide the 10:00
// cases.
TEventSchedule Weekly() {  // Mondays and Fridays
  TEventSchedule s = Schedule(kEventRunWeekly);
  s.StartTime = Clock(0, 0);
  s.EndTime = Clock(23, 59);
  s.DayFlags = {0, 1, 0, 0, 0, 1, 0};
  return s;
}

// A day up to 31 is a day of the calendar. The cases below use 33 for the second and 36 for the
// last occurrence of the weekday, which counts from 1 for Sunday: Friday is 6 here but index 5 in
// DayFlags.
TEventSchedule Monthly(uint8_t day, uint8_t weekday = 0) {
  TEventSchedule s = Schedule(kEventRunMonthly);
  s.DayOfMonth = day;
  s.OrdinalWeekday = weekday;
  return s;
}

// Takes the schedule by value, so the caller's stays as it was. The change is a plain function
// pointer, which a lambda converts to only if it captures nothing.
TEventSchedule With(TEventSchedule s, void (*change)(TEventSchedule&)) {
  change(s);
  return s;
}

TEST(EventScheduleTest, DueByKindAndWindows) {
  // 1 January 2026 is a Thursday.
  const std::vector<DueCase> cases = {
      {"once never ran, windows hold", Schedule(kEventRunOnce), 0, At(2026, 1, 1, 3), true},
      {"once after a run", Schedule(kEventRunOnce), At(2026, 1, 1, 2), At(2026, 1, 1, 3), false},
      {"once before the window", Schedule(kEventRunOnce), 0, At(2026, 1, 1, 1, 59), false},
      {"once at the window's end", Schedule(kEventRunOnce), 0, At(2026, 1, 1, 4), true},
      {"once after the end date", Schedule(kEventRunOnce), 0, At(2031, 1, 1, 3), false},
      {"once before the start date", Schedule(kEventRunOnce), 0, At(2019, 12, 31, 3), false},
      {"hourly within the hour", Schedule(kEventRunHourly), At(2026, 1, 1, 2, 10, 30),
       At(2026, 1, 1, 3, 10, 29), false},
      {"hourly an hour on", Schedule(kEventRunHourly), At(2026, 1, 1, 2, 10, 30),
       At(2026, 1, 1, 3, 10, 30), true},
      {"daily 2 one day on", Schedule(kEventRunDaily, 2), At(2026, 1, 1, 2),
       At(2026, 1, 2, 2, 1), false},
      {"daily 2 two days on", Schedule(kEventRunDaily, 2), At(2026, 1, 1, 2),
       At(2026, 1, 3, 2, 0, 40), true},
      {"daily window across midnight", With(Schedule(kEventRunDaily),
                                            [](TEventSchedule& s) {
                                              // The start lies after the end, and the expected
                                              // answer at 23:00 is false: a window does not wrap
                                              // past midnight.
                                              s.StartTime = Clock(22, 0);
                                              s.EndTime = Clock(2, 0);
                                            }),
       0, At(2026, 1, 1, 23), false},
      {"weekly Friday after Monday", Weekly(), At(2026, 1, 5, 0), At(2026, 1, 9, 10), false},
      {"weekly next Monday", Weekly(), At(2026, 1, 5, 0), At(2026, 1, 12, 10), true},
      {"weekly day not flagged", Weekly(), At(2026, 1, 5, 0), At(2026, 1, 13, 10), false},
      {"weekly never ran on a Friday", Weekly(), 0, At(2026, 1, 9, 10), true},
      {"monthly day 31 in April", Monthly(31), 0, At(2026, 4, 30, 3), false},
      {"monthly day 31 in May", Monthly(31), 0, At(2026, 5, 31, 3), true},
      {"monthly last Friday", Monthly(36, 6), 0, At(2026, 1, 30, 3), true},
      {"monthly a Friday not last", Monthly(36, 6), 0, At(2026, 1, 23, 3), false},
      {"monthly second Friday", Monthly(33, 6), 0, At(2026, 1, 9, 3), true},
      {"monthly code out of range", Monthly(37, 6), 0, At(2026, 1, 9, 3), false},
      {"monthly month not flagged",
       With(Monthly(1), [](TEventSchedule& s) { s.MonthFlags[0] = 0; }), 0, At(2026, 1, 1, 3),
       false},
      {"monthly run in this window", Monthly(1), At(2026, 1, 1, 2), At(2026, 1, 1, 3), false},
      {"monthly run last month", Monthly(1), At(2025, 12, 1, 2), At(2026, 1, 1, 3), true},
      {"run kind 5", Schedule(5), 0, At(2026, 1, 1, 3), false},
      {"now not a date", Schedule(kEventRunOnce), 0, std::numeric_limits<double>::quiet_NaN(),
       false},
      {"last run not a date", Schedule(kEventRunDaily), std::numeric_limits<double>::infinity(),
       At(2026, 1, 1, 3), false},
      {"start time not a date",
       With(Schedule(kEventRunOnce),
            [](TEventSchedule& s) { s.StartTime = std::numeric_limits<double>::quiet_NaN(); }),
       0, At(2026, 1, 1, 3), false},
  };
  // EXPECT_EQ lets the loop go on after a failure, so one run reports every wrong case by its
  // name.
  for (const auto& c : cases) {
    EXPECT_EQ(IsEventDue(c.Event, c.LastRun, c.Now), c.Due) << c.Name;
  }
}

// Recording the start of the window keeps later runs from drifting: a daily run at 02:00:40 is
// stored as 02:00:00. An hourly event is stored at its actual moment, since its next run is
// counted from there.
TEST(EventScheduleTest, RecordsTheStartOfTheWindowExceptHourly) {
  const TEventSchedule daily = Schedule(kEventRunDaily);
  EXPECT_EQ(EventRunTimeToRecord(daily, At(2026, 1, 1, 2, 0, 40)), At(2026, 1, 1, 2));
  // Before the start time of day: the window began yesterday.
  EXPECT_EQ(EventRunTimeToRecord(daily, At(2026, 1, 1, 1, 30)), At(2025, 12, 31, 2));
  const TDateTime now = At(2026, 1, 1, 2, 17, 5);
  EXPECT_EQ(EventRunTimeToRecord(Schedule(kEventRunHourly), now), now);
}

TEST(EventScheduleTest, DailyRunsEverySecondDayShortlyAfterTheWindowOpens) {
  const TEventSchedule s = Schedule(kEventRunDaily, 2);
  TDateTime last = 0;
  std::vector<int> runDays;
  // A scan every minute of ten days, each due event completing at once.
  for (int day = 1; day <= 10; ++day) {
    for (int minute = 0; minute < 24 * 60; ++minute) {
      // Scans fall 40 seconds past the minute, so the first one inside the window is at 02:00:40,
      // minute 120.
      const TDateTime now = At(2026, 3, day, minute / 60, minute % 60, 40);
      if (IsEventDue(s, last, now)) {
        runDays.push_back(day);
        EXPECT_EQ(minute, 120) << day;
        // Day 1 is stored as 02:00. Day 2 is then one day on and is passed over, day 3 is two days
        // on and runs, and so forth to day 9.
        last = EventRunTimeToRecord(s, now);
      }
    }
  }
  EXPECT_EQ(runDays, (std::vector<int>{1, 3, 5, 7, 9}));
}

TEST(EventScheduleTest, MonthlyRunsOncePerWindow) {
  const TEventSchedule s = Monthly(15);
  TDateTime last = 0;
  int runs = 0;
  for (int minute = 0; minute < 24 * 60; ++minute) {
    const TDateTime now = At(2026, 6, 15, minute / 60, minute % 60);
    // The window holds many scans, from minute 120 on, and the first is due. It stores 02:00 of 15
    // June as the last run, which has to hold back the remaining scans of that window.
    if (IsEventDue(s, last, now)) {
      ++runs;
      last = EventRunTimeToRecord(s, now);
    }
  }
  EXPECT_EQ(runs, 1);
  // The same last run must not hold back the window of the following month.
  EXPECT_TRUE(IsEventDue(s, last, At(2026, 7, 15, 2, 30)));
}

TEST(EventScheduleTest, HourlyCountsFromTheActualStart) {
  const TEventSchedule s = With(Schedule(kEventRunHourly), [](TEventSchedule& e) {
    e.StartTime = Clock(0, 0);
    e.EndTime = Clock(23, 59);
  });
  TDateTime last = 0;
  std::vector<int> runMinutes;
  for (int minute = 0; minute < 5 * 60; ++minute) {
    // Scans at 40 seconds past each minute, first one at 00:00:40.
    const TDateTime now = At(2026, 2, 2, minute / 60, minute % 60, 40);
    // After the run at 00:00:40 the scan at 01:00:40 is exactly one hour on and must already
    // count. Were the hour lost to rounding of the fractions, the list would show 61 in place of
    // 60.
    if (IsEventDue(s, last, now)) {
      runMinutes.push_back(minute);
      last = EventRunTimeToRecord(s, now);
    }
  }
  EXPECT_EQ(runMinutes, (std::vector<int>{0, 60, 120, 180, 240}));
}

}  // namespace
}  // namespace vizara
