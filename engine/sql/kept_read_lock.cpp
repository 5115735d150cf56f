#include "engine/sql/kept_read_lock.h"

#include "engine/core/kept_locks.h"

namespace vizara {

void TKeptReadLock::Pass(TDataCursor& cursor) {
  const TClock::time_point now = TClock::now();
  if (Scope.has_value()) {
    if (now - Since < kKeptSpan) return;
    Release();
    Since = now;
    return;
  }
  // A plain span runs its length before the lock is kept again (the first pass keeps).
  if (Started && now - Since < kKeptSpan) return;
  Started = true;
  Since = now;
  Scope.emplace(cursor);
  TKeptLocks::Register(this, &TKeptReadLock::ReleaseHolder);
}

void TKeptReadLock::Release() {
  if (!Scope.has_value()) return;
  TKeptLocks::Unregister(this);
  // The scope's end gives the lock back, if a miss took it, and never raises.
  Scope.reset();
  Since = TClock::now();
}

void TKeptReadLock::ReleaseHolder(void* holder) { static_cast<TKeptReadLock*>(holder)->Release(); }

}  // namespace vizara
