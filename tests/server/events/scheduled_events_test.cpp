// The run of scheduled events: the scan over the configuration with a clock of the
// test's own, the event threads through the engine's hook, the run recorded, the log
// entries, and the destruction that waits for running events.
#include "server/events/scheduled_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/date_time.h"
#include "server/config/server_configuration.h"
#include "server/server_log.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

using server::TScheduledEvents;

TDateTime At(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  TDateTime date = 0, time = 0;
  EXPECT_TRUE(TryEncodeDate(year, month, day, date));
  EXPECT_TRUE(TryEncodeTime(hour, minute, second, 0, time));
  return date + time;
}

// Day 0 of TDateTime leaves just the fraction, the form StartTime and EndTime take here.
TDateTime TimeOfDay(int hour, int minute) { return At(1899, 12, 30, hour, minute); }

// Open dates, a 02:00 to 04:00 window, every day and month selected.
TEventSchedule Schedule(uint8_t kind, uint16_t interval = 1) {
  TEventSchedule s;
  s.RunKind = kind;
  s.StartDate = At(2020, 1, 1);
  s.EndDate = At(2030, 12, 31);
  s.StartTime = TimeOfDay(2, 0);
  s.EndTime = TimeOfDay(4, 0);
  s.Interval = interval;
  // All days and months are open, so a test about flags has to set its own.
  s.DayFlags.fill(1);
  s.MonthFlags.fill(1);
  return s;
}

// Gives each test an engine, a configuration in a temporary folder and a scheduler whose clock is
// Now and whose log is the vector Log. Tests add events, set a hook that stands for the work,
// scan, and then read the run count, the log and the stored last run.
class ScheduledEventsTest : public ::testing::Test {
 protected:
  ScheduledEventsTest() : Configuration(*engine) {
    engine->IsServer = true;
    Configuration.SetFileName(Folder.file("events.scf"));
    Configuration.LoadFromFile();
    Events = std::make_unique<TScheduledEvents>(
        *engine, Configuration,
        [this](uint8_t type, const std::string& message) {
          // Entries can come from event threads while the test reads the log, so both sides take
          // LogLock.
          std::lock_guard<std::mutex> guard(LogLock);
          Log.push_back({type, message});
        },
        [this] { return Now.load(); });
  }

  ~ScheduledEventsTest() override {
    // The scheduler goes first, because its destruction waits for running events, and those may
    // still be inside the hook. Clearing the hook afterwards leaves the engine no lambda that
    // points into this fixture.
    Events.reset();
    engine->SetOnServerScheduledEvent({});
  }

  // Counts the hook's calls; each completes when `complete` says so.
  void CountRuns(bool complete = true) {
    // `complete` is captured by value because the hook is called after CountRuns has returned. A
    // hook set later takes the place of this one.
    engine->SetOnServerScheduledEvent([this, complete](const std::string&, bool& completed) {
      ++Runs;
      completed = complete;
    });
  }

  // One scan at the moment given, waited for to the end.
  void ScanAt(TDateTime now) {
    // The clock must be set before the scan, which reads it through the callback. Waiting at the
    // end makes the run count, the log and the last run final, so a test can check them right
    // away. A hook that blocks until the test releases it must not be used with this method, as
    // the wait would not end.
    Now = now;
    Events->CheckScheduledEvents();
    Events->WaitForEventThreads();
  }

  TDateTime LastRun(const std::string& name) {
    TConfigEventInfo event;
    EXPECT_TRUE(Configuration.GetEvent(name, event));
    return event.LastRun;
  }

  // Looks for an exact match anywhere in the log, so it tells neither how often a message was
  // written nor in what order.
  bool Logged(uint8_t type, const std::string& message) {
    std::lock_guard<std::mutex> guard(LogLock);
    for (const auto& [t, m] : Log)
      if (t == type && m == message) return true;
    return false;
  }

  test::TempDir Folder;
  TStandaloneEngine engine;
  TConfiguration Configuration;
  // Atomic, like Runs, because the test and the event threads may touch it at the same time.
  std::atomic<double> Now{0};
  std::atomic<int> Runs{0};
  std::mutex LogLock;
  std::vector<std::pair<uint8_t, std::string>> Log;
  // Declared last because its callbacks use the members above, which must exist before it and
  // outlive it.
  std::unique_ptr<TScheduledEvents> Events;
};

TEST_F(ScheduledEventsTest, AOnceEventRunsAtTheFirstScanAndNeverAgain) {
  CountRuns();
  ASSERT_TRUE(Configuration.AddEvent("Nightly", "", Schedule(kEventRunOnce)));
  ScanAt(At(2026, 1, 1, 2, 0, 40));
  EXPECT_EQ(Runs, 1);
  // The start of the window is recorded, not the moment of the run.
  EXPECT_DOUBLE_EQ(LastRun("Nightly"), At(2026, 1, 1, 2));
  EXPECT_TRUE(Logged(server::kLogInformation, "Scheduled event Nightly started"));
  EXPECT_TRUE(Logged(server::kLogInformation, "Scheduled event Nightly completed"));
  // One scan falls in the same window and one in the next day's; the stored last run has to hold
  // back both.
  ScanAt(At(2026, 1, 1, 2, 1, 40));
  ScanAt(At(2026, 1, 2, 2, 1, 40));
  EXPECT_EQ(Runs, 1);
  TConfigEventInfo event;
  ASSERT_TRUE(Configuration.GetEvent("Nightly", event));
  EXPECT_FALSE(event.Running);
}

// With no hook nothing sets `completed`, so the run ends with a warning and the last run stays 0,
// which keeps the event due.
TEST_F(ScheduledEventsTest, WithoutAHandlerTheRunDoesNotCompleteAndTheLastRunIsKept) {
  ASSERT_TRUE(Configuration.AddEvent("Orphan", "", Schedule(kEventRunOnce)));
  ScanAt(At(2026, 1, 1, 3));
  EXPECT_TRUE(Logged(server::kLogWarning, "Scheduled event Orphan did not complete"));
  EXPECT_EQ(LastRun("Orphan"), 0);
  // Still due: the next scan runs it again.
  CountRuns();
  ScanAt(At(2026, 1, 1, 3, 1));
  EXPECT_EQ(Runs, 1);
  EXPECT_DOUBLE_EQ(LastRun("Orphan"), At(2026, 1, 1, 2));
}

// The exception is thrown on the event's thread and has to be caught there, since one that leaves
// a std::thread ends the process. Afterwards the event must not stay marked as running, and its
// last run remains 0.
TEST_F(ScheduledEventsTest, AnErrorOfTheHandlerIsLoggedAndTheEventIsFreed) {
  engine->SetOnServerScheduledEvent(
      [](const std::string&, bool&) { throw std::runtime_error("disk full"); });
  ASSERT_TRUE(Configuration.AddEvent("Faulty", "", Schedule(kEventRunOnce)));
  ScanAt(At(2026, 1, 1, 3));
  EXPECT_TRUE(Logged(server::kLogError, "Scheduled event Faulty error [disk full]"));
  TConfigEventInfo event;
  ASSERT_TRUE(Configuration.GetEvent("Faulty", event));
  EXPECT_FALSE(event.Running);
  EXPECT_EQ(event.LastRun, 0);
}

// The scans must be in order of time, as each one meets the last run that the earlier ones stored.
struct ScanCase {
  const char* Name;
  TEventSchedule Event;
  std::vector<TDateTime> Scans;
  int Runs;
};

// Takes the schedules through real scans, with the last run kept in the configuration. In the
// daily case the run of 3 January at 02:00:40 is stored as 02:00:00, so the scan of 5 January at
// 02:00:10 is a full two days on; counted from the actual moment it would be 30 seconds short.
TEST_F(ScheduledEventsTest, RunsByKindThroughTheScan) {
  TEventSchedule lateWindow = Schedule(kEventRunDaily);
  lateWindow.StartTime = TimeOfDay(22, 0);
  lateWindow.EndTime = TimeOfDay(2, 0);
  TEventSchedule weekly = Schedule(kEventRunWeekly);  // Mondays and Fridays
  // Index 0 is Sunday, so 1 and 5 are Monday and Friday. Of the three scans the Friday one, four
  // days after the first run, does not count.
  weekly.DayFlags = {0, 1, 0, 0, 0, 1, 0};
  TEventSchedule day31 = Schedule(kEventRunMonthly);
  day31.DayOfMonth = 31;
  TEventSchedule lastFriday = Schedule(kEventRunMonthly);
  // 36 asks for the last occurrence in the month of the weekday below, where 6 is Friday counted
  // from 1 for Sunday.
  lastFriday.DayOfMonth = 36;
  lastFriday.OrdinalWeekday = 6;
  TEventSchedule monthly = Schedule(kEventRunMonthly);
  monthly.DayOfMonth = 5;
  // 5 January 2026 is a Monday; 30 January 2026 the last Friday of January.
  const std::vector<ScanCase> cases = {
      {"daily every second day", Schedule(kEventRunDaily, 2),
       {At(2026, 1, 1, 2, 0, 40), At(2026, 1, 2, 2, 0, 40), At(2026, 1, 3, 2, 0, 40),
        At(2026, 1, 4, 3), At(2026, 1, 5, 2, 0, 10)},
       3},
      {"a window from 22:00 to 02:00", lateWindow,
       {At(2026, 1, 1, 23), At(2026, 1, 2, 1), At(2026, 1, 2, 22, 30)},
       0},
      {"weekly Monday and Friday", weekly,
       {At(2026, 1, 5, 2, 30), At(2026, 1, 9, 2, 30), At(2026, 1, 12, 2, 30)},
       2},
      {"monthly day 31 skips 30-day months", day31,
       {At(2026, 3, 31, 3), At(2026, 4, 30, 3), At(2026, 5, 31, 3)},
       2},
      {"the last Friday", lastFriday,
       {At(2026, 1, 23, 3), At(2026, 1, 30, 3), At(2026, 2, 27, 3)},
       2},
      {"monthly once per window", monthly,
       {At(2026, 1, 5, 2, 0, 30), At(2026, 1, 5, 2, 1, 30), At(2026, 1, 5, 3, 59),
        At(2026, 2, 5, 2, 1)},
       2},
      {"kind 5", Schedule(5), {At(2026, 1, 1, 3), At(2026, 1, 2, 3)}, 0},
  };
  CountRuns();
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Runs = 0;
    // The event is deleted again at the end of the round, so each scan sees a single event and
    // Runs belongs to this case alone.
    ASSERT_TRUE(Configuration.AddEvent(c.Name, "", c.Event));
    for (TDateTime now : c.Scans) ScanAt(now);
    EXPECT_EQ(Runs, c.Runs);
    ASSERT_TRUE(Configuration.DeleteEvent(c.Name));
  }
}

// The hook blocks until the test lets it go, which holds the event in its running state across two
// scans.
TEST_F(ScheduledEventsTest, AnEventRunsOnceAtATimeAndTheDestructionWaitsForIt) {
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  engine->SetOnServerScheduledEvent([&](const std::string&, bool& completed) {
    ++Runs;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The pause leaves time between the release and `finished`, so a destruction that did not wait
    // would most likely be caught by the check below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
    completed = true;
  });
  ASSERT_TRUE(Configuration.AddEvent("Slow", "", Schedule(kEventRunHourly)));
  Now = At(2026, 1, 1, 3);
  // ScanAt would wait for the blocked hook here and never return. The second scan finds the event
  // still running and must not start another thread.
  Events->CheckScheduledEvents();
  Events->CheckScheduledEvents();
  EXPECT_EQ(Events->RunningThreads(), 1);
  release = true;
  // Returns when the event's thread is done. The hook refers to local variables of this test, so
  // the thread must not outlive them.
  Events.reset();
  EXPECT_TRUE(finished);
  EXPECT_EQ(Runs, 1);
}

TEST_F(ScheduledEventsTest, AnEventDeletedWhileItRunsEndsQuietly) {
  std::atomic<bool> release{false};
  engine->SetOnServerScheduledEvent([&](const std::string&, bool& completed) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    completed = true;
  });
  ASSERT_TRUE(Configuration.AddEvent("Gone", "", Schedule(kEventRunOnce)));
  Now = At(2026, 1, 1, 3);
  Events->CheckScheduledEvents();
  // Waits until the event has really started, so that the deletion meets a running event. The
  // thread count ends the loop as well if the thread is gone without that entry.
  while (Events->RunningThreads() == 1 && !Logged(server::kLogInformation,
                                                  "Scheduled event Gone started"))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(Configuration.DeleteEvent("Gone"));
  release = true;
  // The thread uses the local `release`, so it must end before the test does; the wait also lets
  // it finish its entry in the configuration, which must not bring the deleted event back.
  Events->WaitForEventThreads();
  std::vector<std::string> names;
  Configuration.GetEventNames(names);
  EXPECT_TRUE(names.empty());
}

}  // namespace
}  // namespace vizara
