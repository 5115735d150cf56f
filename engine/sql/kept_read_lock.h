// TKeptReadLock: the read lock of a joined table kept across the passes of the outer
// rows. Each look-up that misses the cache otherwise locks the table, checks it for
// changes and unlocks it again; kept, the lock is taken by the first miss and serves
// the misses that follow without any lock call.
//
// Writers of other processes must still get in: the lock is kept for at most
// kKeptSpan, then the passes of the next kKeptSpan lock per look-up as before, so a
// writer polling for the table finds it free about as often as it did. The lock is
// given back before this thread waits for any lock (TKeptLocks), before a callback
// of the program runs, and when the walk ends.
#pragma once

#include <chrono>
#include <optional>

#include "engine/cursor/data_cursor.h"

namespace vizara {

class TKeptReadLock {
 public:
  TKeptReadLock() = default;
  ~TKeptReadLock() { Release(); }
  TKeptReadLock(const TKeptReadLock&) = delete;
  TKeptReadLock& operator=(const TKeptReadLock&) = delete;

  // At the start of each pass over the table of cursor.
  void Pass(TDataCursor& cursor);
  // Gives the lock back; the next pass starts a span of plain look-ups.
  void Release();

  static constexpr std::chrono::microseconds kKeptSpan{1000};

 private:
  using TClock = std::chrono::steady_clock;
  static void ReleaseHolder(void* holder);

  std::optional<TReadLockScope> Scope;
  TClock::time_point Since{};
  bool Started = false;
};

}  // namespace vizara
