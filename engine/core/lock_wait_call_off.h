// TLockWaitCallOff: lets whoever runs a thread call off that thread's lock waits. A
// server thread told to end its connection may be waiting for a lock that is freed
// only after it has ended (a stopping server frees the sessions of dropped
// connections, and the transactions they hold, once its threads are gone). Called off,
// every lock wait of the thread gives up at its next turn, as if its retries were
// spent, and the operation fails with its usual lock error.
#pragma once

#include <atomic>

namespace vizara {

class TLockWaitCallOff {
 public:
  // While it lives, the calling thread's lock waits give up once calledOff is true.
  explicit TLockWaitCallOff(const std::atomic<bool>& calledOff);
  ~TLockWaitCallOff();
  TLockWaitCallOff(const TLockWaitCallOff&) = delete;
  TLockWaitCallOff& operator=(const TLockWaitCallOff&) = delete;

  // Whether the calling thread's lock waits are called off.
  static bool CalledOff();
  // Whether somebody may call them off (a wait then wakes now and then to look).
  static bool Watched();

 private:
  const std::atomic<bool>* Outer;
};

}  // namespace vizara
