/*
 * Lets threads of this process wait in arrival order for a lock on the same file and start
 * position. Only the head of a line tries the lock; the others sleep until they become head, reach
 * their deadline or are called off. Whoever gives up such a lock calls Released, which makes the
 * head try again early. One mutex guards all lines, and a line exists only while somebody stands
 * in it.
 */
#include "engine/core/range_wait_queue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "engine/core/kept_locks.h"
#include "engine/core/lock_wait_call_off.h"

namespace vizara {

namespace {

using Clock = std::chrono::steady_clock;

struct TWaiter {
  std::condition_variable Wake;
};

struct TLine {
  std::deque<TWaiter*> Waiters;
  // Counts the releases seen while somebody waits; the head compares it before and
  // after a try, so a release between its try and its wait is not missed.
  uint64_t Releases = 0;
};

using TKey = std::pair<const void*, int64_t>;

std::mutex& LinesLock() {
  static std::mutex lock;
  return lock;
}

std::map<TKey, TLine>& Lines() {
  static std::map<TKey, TLine> lines;
  return lines;
}

}  // namespace

bool TRangeWaitQueues::Acquire(const void* file, int64_t start, uint16_t retries,
                               uint16_t waitTime, const std::function<bool()>& tryLock) {
  // The line may be waited in: nothing this thread keeps may hold up whoever it waits for.
  TKeptLocks::ReleaseBeforeWait();
  // For example, 10 retries of 500 ms give 5000 ms. The unsigned cast keeps the largest product,
  // 65535 * 65535 = 4294836225, in range. If either value is 0, the head still tries once, while a
  // thread behind others leaves without a try.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(uint32_t(retries) * waitTime);
  const std::chrono::milliseconds pause(waitTime);
  // A thread whose waits may be called off looks now and then, in line too.
  const bool watched = TLockWaitCallOff::Watched();
  constexpr std::chrono::milliseconds kLookAgain(50);
  TWaiter me;
  std::unique_lock lock(LinesLock());
  auto& lines = Lines();
  const TKey key{file, start};
  // The reference stays valid while the mutex is dropped: map nodes do not move, and a line is
  // erased only when empty, which it cannot be while this thread stands in it.
  TLine& line = lines[key];
  line.Waiters.push_back(&me);
  bool locked = false;
  std::exception_ptr failure;
  for (;;) {
    if (line.Waiters.front() == &me) {
      const uint64_t seen = line.Releases;
      // The try runs without the mutex, so other threads can join the line and Released can count
      // meanwhile.
      lock.unlock();
      try {
        locked = tryLock();
      } catch (...) {
        // Kept until this thread has left the line; a throw from here would leave a dangling
        // pointer to its waiter in the queue.
        failure = std::current_exception();
      }
      lock.lock();
      if (locked || failure) break;
      const Clock::time_point now = Clock::now();
      if (now >= deadline || TLockWaitCallOff::CalledOff()) break;
      const Clock::time_point until = std::min(now + pause, deadline);
      me.Wake.wait_until(lock, until, [&] { return line.Releases != seen; });
    } else {
      const Clock::time_point now = Clock::now();
      if (now >= deadline || TLockWaitCallOff::CalledOff()) break;
      const Clock::time_point until = watched ? std::min(now + kLookAgain, deadline) : deadline;
      me.Wake.wait_until(lock, until, [&] { return line.Waiters.front() == &me; });
    }
  }
  // Asked before the removal, because only a departing head has to wake its successor, which might
  // otherwise sleep until its deadline.
  const bool wasHead = line.Waiters.front() == &me;
  for (auto it = line.Waiters.begin(); it != line.Waiters.end(); ++it) {
    if (*it == &me) {
      line.Waiters.erase(it);
      break;
    }
  }
  if (line.Waiters.empty()) {
    lines.erase(key);
  } else if (wasHead) {
    line.Waiters.front()->Wake.notify_one();
  }
  lock.unlock();
  if (failure) std::rethrow_exception(failure);
  return locked;
}

// Call it after the lock has been given up, or the woken head may try too soon. Without a line
// nothing is recorded.
void TRangeWaitQueues::Released(const void* file, int64_t start) {
  std::lock_guard lock(LinesLock());
  auto& lines = Lines();
  const auto found = lines.find(TKey{file, start});
  if (found == lines.end()) return;
  ++found->second.Releases;
  found->second.Waiters.front()->Wake.notify_one();
}

// The count includes the head, even while it is trying the lock.
int TRangeWaitQueues::Waiting(const void* file, int64_t start) {
  std::lock_guard lock(LinesLock());
  const auto& lines = Lines();
  const auto found = lines.find(TKey{file, start});
  return found == lines.end() ? 0 : static_cast<int>(found->second.Waiters.size());
}

}  // namespace vizara
