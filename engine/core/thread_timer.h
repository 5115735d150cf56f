// TThreadTimer: an interval timer whose handler runs on a thread of its own
// (TTimerThread), used by the remote session's ping and by the database server.
//
// The timer is active exactly when Interval is not 0, Enabled is true and OnTimer is
// assigned; then one TTimerThread runs it. The handler runs once per interval counted
// from the end of the previous call, on the timer thread, and takes whatever locks it
// needs itself. The timer is driven (set up, changed, destroyed) from its owner's
// thread, or from inside its own handler.
//
// Threads are always joined, never left to free themselves:
// - a stopped thread never calls the handler again, even when the stop came while it
//   was running the handler;
// - a change of the settings stops the old thread without waiting for it (its
//   handler may be waiting for a lock the caller holds) and joins it later;
// - destroying the timer waits for every handler call of its threads to end, except
//   the one the destruction is called from: that thread is handed over to be joined
//   when it has finished, so a handler may destroy its own timer.
// A negative interval waits without end, so the handler never runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vizara {

class TThreadTimer;

// The handler, called with the timer as sender.
using TTimerEvent = std::function<void(TThreadTimer* sender)>;

class TTimerThread {
 public:
  // Creates the thread suspended; Start lets it run.
  TTimerThread(TThreadTimer* timer, int32_t interval, std::shared_ptr<const TTimerEvent> handler);
  // Stops and joins (the caller makes sure it is not the thread itself).
  ~TTimerThread();
  TTimerThread(const TTimerThread&) = delete;
  TTimerThread& operator=(const TTimerThread&) = delete;

  // Lets the thread run. Whatever the caller wrote before (the timer's own fields
  // among it) is visible to the thread from then on.
  void Start();
  // Ends the thread before its next wait or at once when it waits; never lost.
  void Stop();
  // Waits for the thread to end (nothing when called from the thread itself).
  void Join();
  bool IsCurrentThread() const { return Worker.get_id() == std::this_thread::get_id(); }
  bool Finished() const;

  const int32_t Interval;

 private:
  void Execute();

  mutable std::mutex Mutex;
  std::condition_variable Stopped;
  TThreadTimer* Timer;  // null once stopped: nothing may reach the timer any more
  bool Started = false;
  bool Terminated = false;
  bool Done = false;
  std::shared_ptr<const TTimerEvent> Handler;
  std::thread Worker;  // last: started when every other member is ready
};

class TThreadTimer {
 public:
  TThreadTimer();
  ~TThreadTimer();
  TThreadTimer(const TThreadTimer&) = delete;
  TThreadTimer& operator=(const TThreadTimer&) = delete;

  int32_t GetInterval() const { return Interval; }
  void SetInterval(int32_t interval);
  bool GetEnabled() const { return Enabled; }
  void SetEnabled(bool enabled);
  const TTimerEvent& GetOnTimer() const { return *OnTimer; }
  // Restarts a running timer even when the handler is the same.
  void SetOnTimer(TTimerEvent handler);

  // Calls the handler with this timer as sender when one is assigned.
  void DoTimer();
  // True while a timer thread runs.
  bool IsRunning() const { return Thread != nullptr; }

 private:
  bool IsActive() const;
  void UpdateTimer();
  void StopThread();
  void JoinFinished();

  int32_t Interval = 1000;
  std::unique_ptr<TTimerThread> Thread;
  // Shared with the running thread, so a new handler never replaces the one a
  // thread is calling.
  std::shared_ptr<const TTimerEvent> OnTimer;
  bool Enabled = false;
  // Threads stopped but not yet joined.
  std::vector<std::unique_ptr<TTimerThread>> Stopped;
};

}  // namespace vizara
