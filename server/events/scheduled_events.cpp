/*
 * Turns the names of due events, fetched from the configuration on each timer tick, into detached
 * threads that report back through a shared block holding a lock, a count and a set of names. A
 * name enters the set before its thread is created and leaves it when the run is over, which keeps
 * two runs of one event from overlapping. Failures raised by the engine during a run end as log
 * entries and do not reach the timer.
 */
#include "server/events/scheduled_events.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <thread>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/thread_timer.h"
#include "server/config/server_configuration.h"
#include "server/server_log.h"

namespace vizara::server {

namespace {

// Event threads run one step below normal priority.
void LowerThreadPriority() {
  const id_t thread = id_t(::gettid());
  // A priority of -1 is a valid result as well as the error value, so errno, cleared first, tells
  // the two apart.
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, thread);
  // A higher value means a lower priority: a thread at 0 goes to 1. If the read failed, the
  // priority stays as it is.
  if (errno == 0) ::setpriority(PRIO_PROCESS, thread, current + 1);
}

}  // namespace

TScheduledEvents::TScheduledEvents(TDataEngine& engine, TConfiguration& configuration,
                                   TLogHandler log, TClock clock)
    : Engine(engine),
      Configuration(configuration),
      OnLog(std::move(log)),
      Clock(std::move(clock)),
      Threads(std::make_shared<TThreads>()) {}

TScheduledEvents::~TScheduledEvents() {
  // No scan starts a thread once the timer is gone; then the running ones end.
  Timer.reset();
  WaitForEventThreads();
}

void TScheduledEvents::StartTimer(int32_t intervalMs) {
  Timer = std::make_unique<TThreadTimer>();
  Timer->SetOnTimer([this](TThreadTimer*) { CheckScheduledEvents(); });
  Timer->SetInterval(intervalMs);
  Timer->SetEnabled(true);
}

void TScheduledEvents::CheckScheduledEvents() {
  std::vector<std::string> due;
  try {
    Configuration.GetDueEvents(Clock(), due);
  } catch (const std::exception& error) {
    // A failed scan starts nothing; the timer stays enabled, so the next tick tries again.
    Log(kLogError, "Scheduled events could not be checked [" + std::string(error.what()) + "]");
    return;
  }
  for (const std::string& name : due) StartScheduledEvent(name);
}

void TScheduledEvents::StartScheduledEvent(const std::string& name) {
  std::shared_ptr<TThreads> threads = Threads;
  {
    std::lock_guard<std::mutex> guard(threads->Lock);
    // A name already in the set means its thread has not finished, so this request is dropped, not
    // queued.
    if (!threads->Names.insert(name).second) return;
    // Counted before the thread exists: if the thread counted itself, WaitForEventThreads could
    // see 0 and return while it was still starting.
    ++threads->Count;
  }
  try {
    std::thread([this, threads, name] {
      LowerThreadPriority();
      Execute(name);
      // The object may be destroyed as soon as the count reaches 0: nothing of it is
      // touched after this.
      std::lock_guard<std::mutex> guard(threads->Lock);
      threads->Names.erase(name);
      if (--threads->Count == 0) threads->Idle.notify_all();
    }).detach();
  } catch (const std::exception& error) {
    {
      std::lock_guard<std::mutex> guard(threads->Lock);
      // Thread creation failed, so the name and the count are taken back here. Otherwise the event
      // could never start again and the destructor would wait forever.
      threads->Names.erase(name);
      if (--threads->Count == 0) threads->Idle.notify_all();
    }
    // Logged after the lock is released, so a log handler may call RunningThreads without blocking
    // on itself.
    Log(kLogError, "Scheduled event " + name + " error [" + error.what() + "]");
  }
}

void TScheduledEvents::WaitForEventThreads() {
  std::unique_lock<std::mutex> guard(Threads->Lock);
  // Must not be called from an event thread: that thread is part of the count and would wait for
  // itself.
  Threads->Idle.wait(guard, [this] { return Threads->Count == 0; });
}

int32_t TScheduledEvents::RunningThreads() const {
  std::lock_guard<std::mutex> guard(Threads->Lock);
  return Threads->Count;
}

void TScheduledEvents::Execute(const std::string& name) {
  try {
    // An event deleted since the scan has nothing to run.
    if (!Configuration.SetEventRunning(name, true, Clock())) return;
  } catch (const std::exception& error) {
    Log(kLogError, "Scheduled event " + name + " error [" + error.what() + "]");
    return;
  }
  try {
    Log(kLogInformation, "Scheduled event " + name + " started");
    bool completed = false;
    Engine.DoServerScheduledEvent(name, completed);
    if (completed) {
      Configuration.EventCompleted(name);
      Log(kLogInformation, "Scheduled event " + name + " completed");
    } else {
      Log(kLogWarning, "Scheduled event " + name + " did not complete");
    }
  } catch (const std::exception& error) {
    Log(kLogError, "Scheduled event " + name + " error [" + error.what() + "]");
  } catch (...) {
    Log(kLogError, "Scheduled event " + name + " error [unknown]");
  }
  try {
    // Reached after success, an incomplete run and an exception alike, so the event does not stay
    // marked as running. An exception is swallowed because one that leaves a thread's function
    // ends the process.
    Configuration.SetEventRunning(name, false, Clock());
  } catch (...) {
  }
}

void TScheduledEvents::Log(uint8_t type, const std::string& message) {
  if (!OnLog) return;
  try {
    OnLog(type, message);
  } catch (...) {
  }
}

}  // namespace vizara::server
