/*
 * Exercises the timer's public calls against a real background thread: when it counts as running,
 * which thread calls the handler, and what stopping, restarting or destroying it does while a call
 * is in progress. Handlers report through atomics that the test thread polls with a deadline,
 * while checks that no further call comes sleep for many intervals and then compare a count. Those
 * atomics are declared before the timer where the test scope owns it, so the timer is destroyed
 * first and its handler never outlives what it captured by reference.
 */
#include "engine/core/thread_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace vizara {
namespace {

using namespace std::chrono_literals;

// Polls until the condition holds or a generous time has passed.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  // The clock is read only after the condition fails, so the condition is tested at least once
  // even with a zero limit. A steady clock keeps the deadline unaffected by system time changes.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ThreadTimer, StartsIdleWithOneSecond) {
  TThreadTimer timer;
  EXPECT_EQ(timer.GetInterval(), 1000);
  EXPECT_FALSE(timer.GetEnabled());
  EXPECT_FALSE(timer.IsRunning());
  timer.SetInterval(1000);
  EXPECT_FALSE(timer.IsRunning());
}

TEST(ThreadTimer, RunsOnlyWhenEnabledWithAHandlerAndAnInterval) {
  std::atomic<int> ticks{0};
  TThreadTimer timer;
  timer.SetEnabled(true);
  EXPECT_FALSE(timer.IsRunning());  // no handler yet
  timer.SetInterval(0);
  timer.SetOnTimer([&](TThreadTimer*) { ++ticks; });
  EXPECT_FALSE(timer.IsRunning());  // interval 0 never runs
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks.load(), 0);
  timer.SetInterval(2);
  EXPECT_TRUE(timer.IsRunning());
  EXPECT_TRUE(Eventually([&] { return ticks.load() >= 3; }));
}

// Unlike an interval of 0, a negative one does start the thread: the timer reports running, yet
// the handler is not called.
TEST(ThreadTimer, NegativeIntervalNeverFires) {
  std::atomic<int> ticks{0};
  TThreadTimer timer;
  timer.SetInterval(-1);
  timer.SetOnTimer([&](TThreadTimer*) { ++ticks; });
  timer.SetEnabled(true);
  EXPECT_TRUE(timer.IsRunning());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ticks.load(), 0);
}

TEST(ThreadTimer, HandlerGetsTheTimerAsSenderOnAnotherThread) {
  TThreadTimer timer;
  std::atomic<TThreadTimer*> sender{nullptr};
  std::atomic<bool> otherThread{false};
  const auto owner = std::this_thread::get_id();
  timer.SetInterval(1);
  timer.SetOnTimer([&](TThreadTimer* t) {
    // Stored before the sender, because the test waits on the sender and reads this flag right
    // after.
    otherThread = std::this_thread::get_id() != owner;
    sender = t;
  });
  timer.SetEnabled(true);
  ASSERT_TRUE(Eventually([&] { return sender.load() != nullptr; }));
  EXPECT_EQ(sender.load(), &timer);
  EXPECT_TRUE(otherThread.load());
}

TEST(ThreadTimer, DisablingStopsTheCallsEvenDuringAHandler) {
  std::atomic<int> ticks{0};
  std::atomic<bool> inHandler{false}, release{false};
  TThreadTimer timer;
  timer.SetInterval(1);
  timer.SetOnTimer([&](TThreadTimer*) {
    ++ticks;
    inHandler = true;
    while (!release) std::this_thread::sleep_for(1ms);
    inHandler = false;
  });
  timer.SetEnabled(true);
  ASSERT_TRUE(Eventually([&] { return inHandler.load(); }));
  // This has to return without waiting for the handler, which is held until release is set on the
  // next line.
  timer.SetEnabled(false);  // the stop arrives while the handler runs
  release = true;
  ASSERT_TRUE(Eventually([&] { return !inHandler.load(); }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks.load(), 1);
  EXPECT_FALSE(timer.IsRunning());
}

TEST(ThreadTimer, SetOnTimerRestartsTheThread) {
  // The first call blocks its thread; a second call can then only come from a new one.
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
  auto handler = [&](TThreadTimer*) {
    // The increment is atomic, so exactly one call sees 1 and blocks; later calls pass straight
    // through.
    if (++calls == 1) {
      while (!release) std::this_thread::sleep_for(1ms);
    }
  };
  TThreadTimer timer;
  timer.SetInterval(1);
  timer.SetEnabled(true);
  timer.SetOnTimer(handler);
  ASSERT_TRUE(Eventually([&] { return calls.load() >= 1; }));
  timer.SetOnTimer(handler);  // the same handler still restarts
  EXPECT_TRUE(Eventually([&] { return calls.load() >= 2; }));
  // Must come before the scope ends, since destroying the timer waits for a handler still running.
  release = true;
}

TEST(ThreadTimer, HandlerMayDestroyItsOwnTimer) {
  for (int round = 0; round < 20; ++round) {
    auto timer = std::make_unique<TThreadTimer>();
    // Keeps the address for the handler's comparison, as the smart pointer becomes null once it
    // gives up ownership.
    std::atomic<TThreadTimer*> raw{timer.get()};
    std::atomic<int> calls{0};
    std::atomic<bool> destroyed{false};
    timer->SetInterval(1);
    timer->SetOnTimer([&](TThreadTimer* sender) {
      ++calls;
      EXPECT_EQ(sender, raw.load());
      delete sender;
      // Written through the handler's own captures after the delete, so the handler object has to
      // outlive the timer until this call returns.
      destroyed = true;
    });
    timer->SetEnabled(true);
    // From here on the timer belongs to its handler.
    timer.release();
    ASSERT_TRUE(Eventually([&] { return destroyed.load(); }));
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(calls.load(), 1);
  }
  // A later timer joins the threads that ended meanwhile.
  TThreadTimer later;
  later.SetInterval(5);
}

TEST(ThreadTimer, DestroyingWaitsForARunningHandler) {
  std::atomic<bool> inHandler{false}, finished{false};
  {
    TThreadTimer timer;
    timer.SetInterval(1);
    timer.SetOnTimer([&](TThreadTimer* sender) {
      inHandler = true;
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(sender->GetInterval(), 1);  // the timer is still alive
      finished = true;
    });
    timer.SetEnabled(true);
    ASSERT_TRUE(Eventually([&] { return inHandler.load(); }));
  }
  // Read without polling: the 50 ms handler can only have finished if the destructor at the
  // closing brace waited for it.
  EXPECT_TRUE(finished.load());
}

TEST(ThreadTimer, HandlerMayChangeItsOwnTimer) {
  std::atomic<int> ticks{0};
  TThreadTimer timer;
  timer.SetInterval(1);
  timer.SetOnTimer([&](TThreadTimer* sender) {
    // The count is raised afterwards, so the third call sees 2 here and 2 + 1 matches.
    if (ticks + 1 == 3) sender->SetEnabled(false);
    ++ticks;  // after the change, so that the test sees it once it sees the count
  });
  timer.SetEnabled(true);
  ASSERT_TRUE(Eventually([&] { return ticks.load() >= 3; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ticks.load(), 3);
  EXPECT_FALSE(timer.IsRunning());
}

TEST(ThreadTimer, ManyRestartsLeaveNoThreadBehind) {
  std::atomic<int> ticks{0};
  TThreadTimer timer;
  timer.SetOnTimer([&](TThreadTimer*) { ++ticks; });
  timer.SetEnabled(true);
  // The intervals cycle through 2, 3 and 1 and never reach 0, so the timer must still be running
  // after the last change.
  for (int i = 1; i <= 200; ++i) timer.SetInterval(i % 3 + 1);
  EXPECT_TRUE(timer.IsRunning());
}

}  // namespace
}  // namespace vizara
