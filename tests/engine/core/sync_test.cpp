/*
 * Exercises the critical section and the wait event with real threads and short sleeps. Counters
 * shared with those threads are atomic, except where the section itself is under test. Threads are
 * joined before the final checks and before the objects they use go away.
 */
#include "engine/core/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vizara {
namespace {

using namespace std::chrono_literals;

TEST(CritSection, IsReentrant) {
  TCritSectionPtr section = AllocCritSection();
  ASSERT_NE(section, nullptr);
  InitCritSection(*section);
  EnterCritSection(*section);
  // Two enters need two leaves: after the first leave the count is 1, so the other thread must
  // still block.
  EnterCritSection(*section);
  std::atomic<bool> entered{false};
  std::thread other([&] {
    EnterCritSection(*section);
    entered = true;
    LeaveCritSection(*section);
  });
  LeaveCritSection(*section);
  // A thread that starts late also leaves the flag false, so a slow machine cannot fail the check
  // below.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(entered.load());  // still owned once
  LeaveCritSection(*section);
  other.join();
  EXPECT_TRUE(entered.load());
  DeleteCritSection(*section);
  FreeCritSection(section);
  EXPECT_EQ(section, nullptr);
  FreeCritSection(section);  // nothing when already freed
}

TEST(CritSection, GuardsACounter) {
  TCriticalSection section;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        // The counter is a plain int, so only this guard keeps increments from being lost: 4
        // threads x 10000 = 40000.
        TCritSectionGuard guard(section);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
}

TEST(WaitEvent, StartsNotSignalledAndTimesOut) {
  TWaitEventPtr event = CreateWaitEvent();
  EXPECT_EQ(WaitOnEvent(*event, 0), kWaitTimedOut);
  EXPECT_EQ(WaitOnEvent(*event, 10), kWaitTimedOut);
  CloseWaitEvent(event);
  EXPECT_EQ(event, nullptr);
}

TEST(WaitEvent, SetStaysSignalledUntilReset) {
  TWaitEventPtr event = CreateWaitEvent();
  SetWaitEvent(*event);
  EXPECT_EQ(WaitOnEvent(*event, 0), kWaitSignalled);
  // Would hang here if the wait before it had used up the signal.
  EXPECT_EQ(WaitOnEvent(*event, kWaitInfinite), kWaitSignalled);
  ResetWaitEvent(*event);
  EXPECT_EQ(WaitOnEvent(*event, 0), kWaitTimedOut);
}

TEST(WaitEvent, PulseReleasesEveryWaiterAndLeavesItNotSignalled) {
  TWaitEvent event;
  std::atomic<int> waiting{0}, released{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      ++waiting;
      if (event.Wait(kWaitInfinite) == kWaitSignalled) ++released;
    });
  }
  while (waiting.load() < 3) std::this_thread::sleep_for(1ms);
  // Give the threads time to reach the wait itself; a pulse before that would be lost
  // for them, as it is on every platform.
  std::this_thread::sleep_for(50ms);
  PulseWaitEvent(event);
  // A waiter that missed the pulse would block this join forever, since nothing signals the event
  // again.
  for (auto& t : threads) t.join();
  EXPECT_EQ(released.load(), 3);
  EXPECT_EQ(WaitOnEvent(event, 0), kWaitTimedOut);
}

TEST(WaitEvent, PulseWithoutWaitersChangesNothing) {
  TWaitEvent event;
  event.Pulse();
  EXPECT_EQ(event.Wait(5), kWaitTimedOut);
}

}  // namespace
}  // namespace vizara
