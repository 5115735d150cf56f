// TScheduledEvents: the run of the server's scheduled events. Its event timer scans
// the configuration's events every minute; each event due at that moment runs on an
// event thread of its own, which marks the event running, calls the engine's
// scheduled-event hook, records the run when the hook says it completed, logs the
// outcome and lets the event go.
//
// Event threads free themselves when they end; the object counts them, and its
// destruction stops the timer and waits for every event thread still running, so an
// event thread never outlives the configuration or the log it uses.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/date_time.h"

namespace vizara {
class TDataEngine;
class TConfiguration;
class TThreadTimer;
}  // namespace vizara

namespace vizara::server {

// The scan's period.
inline constexpr int32_t kEventScanInterval = 60000;

class TScheduledEvents {
 public:
  // Receives the log entries of the event threads: type, message (category 15).
  using TLogHandler = std::function<void(uint8_t type, const std::string& message)>;
  using TClock = std::function<TDateTime()>;

  TScheduledEvents(TDataEngine& engine, TConfiguration& configuration, TLogHandler log,
                   TClock clock);
  ~TScheduledEvents();
  TScheduledEvents(const TScheduledEvents&) = delete;
  TScheduledEvents& operator=(const TScheduledEvents&) = delete;

  // Scans at every interval from now on (kEventScanInterval by default).
  void StartTimer(int32_t intervalMs = kEventScanInterval);
  // Starts an event thread for every idle event due now; does not wait for them.
  // An event that has a thread already gets no second one.
  void CheckScheduledEvents();
  void StartScheduledEvent(const std::string& name);
  // Waits until no event thread runs.
  void WaitForEventThreads();
  int32_t RunningThreads() const;

 private:
  // What the event threads share with the object; it lives as long as the last of
  // them, so a thread may still signal it after the object is gone.
  struct TThreads {
    std::mutex Lock;
    std::condition_variable Idle;
    int32_t Count = 0;
    // The events that have a thread: a scan that finds one of them still idle (its
    // thread has not marked it yet) starts no second one.
    std::set<std::string> Names;
  };

  void Execute(const std::string& name);
  void Log(uint8_t type, const std::string& message);

  TDataEngine& Engine;
  TConfiguration& Configuration;
  TLogHandler OnLog;
  TClock Clock;
  std::shared_ptr<TThreads> Threads;
  std::unique_ptr<TThreadTimer> Timer;
};

}  // namespace vizara::server
