/*
 * Builds a manual-reset event from a mutex, a condition variable, a flag and a pulse counter, with
 * free functions that forward to it. Set and Pulse change the state under the mutex and then wake
 * all waiters, which retest it before returning.
 */
#include "engine/core/sync.h"

#include <chrono>
#include <exception>

namespace vizara {

TCritSectionPtr AllocCritSection() { return std::make_unique<TCriticalSection>(); }

void FreeCritSection(TCritSectionPtr& section) { section.reset(); }

void TWaitEvent::Set() {
  {
    std::lock_guard<std::mutex> lock(Mutex);
    Signalled = true;
  }
  Changed.notify_all();
}

void TWaitEvent::Reset() {
  std::lock_guard<std::mutex> lock(Mutex);
  Signalled = false;
}

void TWaitEvent::Pulse() {
  {
    std::lock_guard<std::mutex> lock(Mutex);
    ++Generation;
    Signalled = false;
  }
  Changed.notify_all();
}

int TWaitEvent::Wait(uint32_t timeoutMs) {
  try {
    std::unique_lock<std::mutex> lock(Mutex);
    // Taken under the lock before sleeping, so a later Pulse is noticed although it leaves
    // Signalled false; earlier pulses do not count.
    const uint64_t generation = Generation;
    auto released = [&] { return Signalled || Generation != generation; };
    if (timeoutMs == kWaitInfinite) {
      Changed.wait(lock, released);
      return kWaitSignalled;
    }
    // A fixed deadline keeps spurious wake-ups from lengthening the wait; a timeout of 0 just
    // tests the state.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    return Changed.wait_until(lock, deadline, released) ? kWaitSignalled : kWaitTimedOut;
  } catch (const std::exception&) {
    return kWaitFailed;
  }
}

TWaitEventPtr CreateWaitEvent() { return std::make_unique<TWaitEvent>(); }
void SetWaitEvent(TWaitEvent& event) { event.Set(); }
void PulseWaitEvent(TWaitEvent& event) { event.Pulse(); }
void ResetWaitEvent(TWaitEvent& event) { event.Reset(); }
int WaitOnEvent(TWaitEvent& event, uint32_t timeoutMs) { return event.Wait(timeoutMs); }
void CloseWaitEvent(TWaitEventPtr& event) { event.reset(); }

}  // namespace vizara
