// The order in which threads of this process wait for a byte range of a lock file.
//
// Byte-range locks have no queue: a range held elsewhere is tried again after a pause,
// and whoever tries first after the holder lets go gets it. Between processes that is
// the protocol. Between the sessions of one process (a server's connections) it lets
// a busy range go to the same few lucky pollers again and again while others wait for
// minutes. So the threads of this process that wait for one range line up here: only
// the first in line tries the range, a release by a thread of this process wakes it at
// once, and it leaves the line (waking the next) when it has the range or its time is
// up. A range held by another process is still tried once per pause, as before.
//
// A line is named by the lock file's shared file object and the start of the range.
// Invariants:
// - Threads of one line try the range in the order they joined it.
// - A thread waits at most the time its tries and pauses would have taken, then gives
//   up as before.
#pragma once

#include <cstdint>
#include <functional>

namespace vizara {

class TRangeWaitQueues {
 public:
  // Tries tryLock until it succeeds, in turn with the other waiters of the range
  // (file, start): once at once when nobody waits, then, at the head of the line,
  // after every release of the range in this process or at the latest after waitTime
  // ms, for at most retries * waitTime ms in all. True when tryLock succeeded.
  static bool Acquire(const void* file, int64_t start, uint16_t retries, uint16_t waitTime,
                      const std::function<bool()>& tryLock);
  // A thread of this process let go of (a part of) the range (file, start).
  static void Released(const void* file, int64_t start);
  // How many threads wait in line for the range (file, start) now.
  static int Waiting(const void* file, int64_t start);
};

}  // namespace vizara
