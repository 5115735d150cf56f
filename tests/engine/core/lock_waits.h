// Short table-lock waits for tests where several cursors or processes contend: a lock
// that is held is tried again every 2 ms, so a test waits milliseconds where the
// engine's defaults would wait seconds before it reports a held lock.
#pragma once

#include <cstdint>

#include "engine/core/data_engine.h"

namespace vizara::test {

inline void ShortenTableLockWaits(TDataEngine& engine, uint16_t retries = 50) {
  engine.TableReadLockRetryCount = retries;
  engine.TableReadLockWaitTime = 2;
  engine.TableWriteLockRetryCount = retries;
  engine.TableWriteLockWaitTime = 2;
  engine.TableTransLockRetryCount = retries;
  engine.TableTransLockWaitTime = 2;
}

}  // namespace vizara::test
