// The locks a thread keeps only to spare lock calls are given back before it waits.
#include "engine/core/kept_locks.h"

#include <gtest/gtest.h>

namespace vizara {
namespace {

// Each holder once, and a holder that gave its lock back by itself not at all.
TEST(KeptLocks, AreGivenBackBeforeAWait) {
  int released = 0;
  auto release = [](void* holder) { ++*static_cast<int*>(holder); };
  TKeptLocks::Register(&released, release);
  TKeptLocks::Register(&released, release);
  TKeptLocks::ReleaseBeforeWait();
  EXPECT_EQ(released, 1);
  TKeptLocks::ReleaseBeforeWait();
  EXPECT_EQ(released, 1);
  TKeptLocks::Register(&released, release);
  TKeptLocks::Unregister(&released);
  TKeptLocks::ReleaseBeforeWait();
  EXPECT_EQ(released, 1);
}

}  // namespace
}  // namespace vizara
