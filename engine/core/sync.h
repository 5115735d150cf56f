// Critical sections and wait events: the engine's in-process locks and the events its
// threads sleep on.
//
// A critical section is re-entrant: the thread that owns it may enter it again and
// must leave it as often as it entered. It satisfies Lockable, so std::lock_guard and
// std::unique_lock work with it.
//
// A wait event is manual-reset and starts not signalled. Pulse releases exactly the
// threads that are waiting at that moment and leaves the event not signalled; Set
// keeps it signalled, so a thread that is not yet waiting still sees it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace vizara {

class TCriticalSection {
 public:
  TCriticalSection() = default;
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  void Enter() { Mutex.lock(); }
  void Leave() { Mutex.unlock(); }
  bool TryEnter() { return Mutex.try_lock(); }

  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }

 private:
  std::recursive_mutex Mutex;
};

using TCritSectionGuard = std::lock_guard<TCriticalSection>;
using TCritSectionPtr = std::unique_ptr<TCriticalSection>;

// A new critical section, ready to use.
TCritSectionPtr AllocCritSection();
// Kept for the callers' sake: a section is ready from construction and released by
// its destructor, so these have nothing to do.
inline void InitCritSection(TCriticalSection&) {}
inline void DeleteCritSection(TCriticalSection&) {}
inline void EnterCritSection(TCriticalSection& section) { section.Enter(); }
inline void LeaveCritSection(TCriticalSection& section) { section.Leave(); }
// Frees the section and sets the pointer to null; nothing when it is null.
void FreeCritSection(TCritSectionPtr& section);

// Results of WaitOnEvent, as the engine's callers test them.
inline constexpr int kWaitAbandoned = 0;
inline constexpr int kWaitSignalled = 1;
inline constexpr int kWaitTimedOut = 2;
inline constexpr int kWaitFailed = 3;
// A time-out that never ends.
inline constexpr uint32_t kWaitInfinite = 0xFFFFFFFF;

class TWaitEvent {
 public:
  TWaitEvent() = default;
  TWaitEvent(const TWaitEvent&) = delete;
  TWaitEvent& operator=(const TWaitEvent&) = delete;

  void Set();
  void Reset();
  void Pulse();
  // kWaitSignalled, kWaitTimedOut or kWaitFailed.
  int Wait(uint32_t timeoutMs);

 private:
  std::mutex Mutex;
  std::condition_variable Changed;
  // Counts pulses, so a waiter can tell that one happened while it slept even though
  // the event is not signalled any more.
  uint64_t Generation = 0;
  bool Signalled = false;
};

using TWaitEventPtr = std::unique_ptr<TWaitEvent>;

TWaitEventPtr CreateWaitEvent();
void SetWaitEvent(TWaitEvent& event);
void PulseWaitEvent(TWaitEvent& event);
void ResetWaitEvent(TWaitEvent& event);
int WaitOnEvent(TWaitEvent& event, uint32_t timeoutMs);
// Closes the event and sets the pointer to null; nothing when it is null.
void CloseWaitEvent(TWaitEventPtr& event);

}  // namespace vizara
