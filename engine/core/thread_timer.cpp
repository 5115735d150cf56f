/*
 * Runs each active timer on a worker thread that waits out the interval, calls the handler and
 * waits again. A change of settings goes through UpdateTimer, which retires the current thread and
 * starts a new one if the timer is still active. Retired threads collect in the timer's own list
 * and are joined once they report being finished. A thread that cannot be joined there, because
 * its handler is destroying the timer, passes to a process-wide reaper that later updates of other
 * timers sweep.
 */
#include "engine/core/thread_timer.h"

#include <chrono>
#include <utility>

namespace vizara {

namespace {

// Threads whose timer was destroyed from inside their own handler: they cannot join
// themselves, so they wait here until they have ended. Whatever is left is joined at
// process exit.
class TThreadReaper {
 public:
  ~TThreadReaper() {
    std::vector<std::unique_ptr<TTimerThread>> left;
    {
      std::lock_guard<std::mutex> lock(Mutex);
      // Taking the list out first means no join runs with Mutex held.
      left.swap(Threads);
    }
    left.clear();  // each destructor joins
  }

  void Adopt(std::unique_ptr<TTimerThread> thread) {
    std::lock_guard<std::mutex> lock(Mutex);
    Threads.push_back(std::move(thread));
  }

  // Joins the adopted threads that have ended, except the calling one.
  void JoinFinished() {
    // Declared outside the locked block, so the joins in its destructor come after Mutex is
    // released.
    std::vector<std::unique_ptr<TTimerThread>> finished;
    {
      std::lock_guard<std::mutex> lock(Mutex);
      for (auto it = Threads.begin(); it != Threads.end();) {
        if ((*it)->Finished() && !(*it)->IsCurrentThread()) {
          finished.push_back(std::move(*it));
          it = Threads.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

 private:
  std::mutex Mutex;
  std::vector<std::unique_ptr<TTimerThread>> Threads;
};

TThreadReaper& Reaper() {
  static TThreadReaper reaper;
  return reaper;
}

}  // namespace

TTimerThread::TTimerThread(TThreadTimer* timer, int32_t interval,
                           std::shared_ptr<const TTimerEvent> handler)
    : Interval(interval), Timer(timer), Handler(std::move(handler)) {
  Worker = std::thread([this] { Execute(); });
}

TTimerThread::~TTimerThread() {
  Stop();
  Join();
}

void TTimerThread::Start() {
  {
    std::lock_guard<std::mutex> lock(Mutex);
    Started = true;
  }
  Stopped.notify_all();
}

void TTimerThread::Stop() {
  {
    // Changing the flag under Mutex keeps the wakeup from falling between the worker's test of its
    // condition and its sleep.
    std::lock_guard<std::mutex> lock(Mutex);
    Terminated = true;
    Timer = nullptr;
  }
  Stopped.notify_all();
}

void TTimerThread::Join() {
  if (Worker.joinable() && !IsCurrentThread()) Worker.join();
}

bool TTimerThread::Finished() const {
  std::lock_guard<std::mutex> lock(Mutex);
  return Done;
}

void TTimerThread::Execute() {
  std::unique_lock<std::mutex> lock(Mutex);
  // Terminated also ends this wait, so a thread stopped before Start can still be joined.
  Stopped.wait(lock, [this] { return Started || Terminated; });
  while (!Terminated) {
    if (Interval < 0) {
      Stopped.wait(lock, [this] { return Terminated; });
    } else {
      // With Interval 1000 and a handler that takes 300 ms, calls begin about 1300 ms apart.
      Stopped.wait_for(lock, std::chrono::milliseconds(Interval), [this] { return Terminated; });
    }
    if (Terminated) break;
    // Copied under the lock because Stop clears Timer; unlocking before the call lets the handler
    // itself reach Stop, which takes the same mutex.
    TThreadTimer* timer = Timer;
    lock.unlock();
    // The handler may stop or destroy the timer; after it returns only this
    // thread's own members are touched.
    if (*Handler) (*Handler)(timer);
    lock.lock();
  }
  Done = true;
}

TThreadTimer::TThreadTimer() : OnTimer(std::make_shared<const TTimerEvent>()) {}

TThreadTimer::~TThreadTimer() {
  Enabled = false;
  UpdateTimer();
  for (auto& thread : Stopped) {
    if (thread->IsCurrentThread()) {
      Reaper().Adopt(std::move(thread));
    } else {
      thread->Join();
    }
  }
}

bool TThreadTimer::IsActive() const { return Interval != 0 && Enabled && *OnTimer; }

void TThreadTimer::StopThread() {
  if (Thread) {
    Thread->Stop();
    // The move leaves Thread null, which is what IsRunning tests.
    Stopped.push_back(std::move(Thread));
  }
}

void TThreadTimer::JoinFinished() {
  for (auto it = Stopped.begin(); it != Stopped.end();) {
    if ((*it)->Finished() && !(*it)->IsCurrentThread()) {
      it = Stopped.erase(it);  // joins a thread that has already ended
    } else {
      ++it;
    }
  }
  Reaper().JoinFinished();
}

void TThreadTimer::UpdateTimer() {
  StopThread();
  JoinFinished();
  if (IsActive()) {
    Thread = std::make_unique<TTimerThread>(this, Interval, OnTimer);
    Thread->Start();
  }
}

void TThreadTimer::SetInterval(int32_t interval) {
  if (interval == Interval) return;
  Interval = interval;
  UpdateTimer();
}

void TThreadTimer::SetEnabled(bool enabled) {
  if (enabled == Enabled) return;
  Enabled = enabled;
  UpdateTimer();
}

void TThreadTimer::SetOnTimer(TTimerEvent handler) {
  OnTimer = std::make_shared<const TTimerEvent>(std::move(handler));
  UpdateTimer();
}

void TThreadTimer::DoTimer() {
  // The local reference keeps the handler alive if it replaces OnTimer or destroys the timer
  // during the call.
  const std::shared_ptr<const TTimerEvent> handler = OnTimer;
  if (*handler) (*handler)(this);
}

}  // namespace vizara
