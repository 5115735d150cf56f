// Sessions of one process that wait for one table's write lock: they line up and get
// it in the order they asked for it, and every one of them gets through.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/error_codes.h"
#include "engine/core/lock_file.h"
#include "engine/core/range_wait_queue.h"
#include "tests/engine/core/table_fakes.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

using test::ErrorOf;
using test::FakeDirectory;

class LockFileQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine's own waits: about 100 s before a held lock is reported.
    engine->TableWriteLockRetryCount = 32768;
    engine->TableWriteLockWaitTime = 3;
    engine->TableTransLockRetryCount = 32768;
    engine->TableTransLockWaitTime = 3;
    engine->Startup("vizara.lck");
  }
  void TearDown() override {
    directories.clear();
    engine->Shutdown();
  }

  // One directory object per session, each with the table's slot entry.
  std::vector<TDataTableLocks*> Sessions(int count) {
    std::vector<TDataTableLocks*> entries;
    for (int i = 0; i < count; ++i) {
      directories.push_back(std::make_unique<FakeDirectory>(dir.str()));
      entries.push_back(directories.back()->OpenLocks().GetTableLocks("Orders"));
    }
    return entries;
  }

  int WaitingForRange(const TDataTableLocks* entry) const {
    const int64_t start = engine->TableRangeBase - int64_t(entry->Slot) * engine->TableRangeSize;
    return TRangeWaitQueues::Waiting(entry->DirectoryLocks->LockFile.File, start);
  }

  test::TempDir dir;
  TStandaloneEngine engine;
  std::vector<std::unique_ptr<FakeDirectory>> directories;
};

void WaitUntil(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(LockFileQueueTest, WritersGetTheLockInTheOrderTheyAskedForIt) {
  constexpr int kWriters = 24;
  std::vector<TDataTableLocks*> entries = Sessions(kWriters + 1);
  TDataTableLocks* holder = entries[kWriters];
  holder->WriteLock(false);

  std::mutex orderLock;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      TDataTableLocks* entry = entries[std::size_t(i)];
      if (ErrorOf([&] { entry->WriteLock(false); }) != 0) return;
      {
        std::lock_guard guard(orderLock);
        order.push_back(i);
      }
      entry->WriteUnlock(false);
    });
    // The next one asks only once this one waits in line.
    WaitUntil([&] { return WaitingForRange(holder) == i + 1; });
  }
  holder->WriteUnlock(false);
  for (auto& thread : threads) thread.join();

  std::vector<int> expected;
  for (int i = 0; i < kWriters; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(WaitingForRange(holder), 0);
}

// Many sessions writing and reading over and over: each of them gets through every
// time, and never two writers at once.
TEST_F(LockFileQueueTest, ManyWritersAllGetThrough) {
  constexpr int kWriters = 32;
  constexpr int kRounds = 40;
  std::vector<TDataTableLocks*> entries = Sessions(kWriters);
  std::atomic<int> grants{0};
  std::atomic<int> failures{0};
  std::atomic<int> inside{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      TDataTableLocks* entry = entries[std::size_t(i)];
      for (int round = 0; round < kRounds; ++round) {
        if (ErrorOf([&] { entry->WriteLock(true); }) != 0) {
          ++failures;
          continue;
        }
        if (++inside != 1) ++failures;
        ++grants;
        // Readers come and go beside the writers.
        --inside;
        entry->WriteUnlock(true);
        if (ErrorOf([&] { entry->ReadLock(); }) != 0) {
          ++failures;
          continue;
        }
        entry->ReadUnlock();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(grants.load(), kWriters * kRounds);
}

// A session that keeps the lock still makes the waiter give up with the lock error.
TEST_F(LockFileQueueTest, AWaiterStillGivesUpWhenTheLockIsKept) {
  engine->Shutdown();
  engine->TableWriteLockRetryCount = 5;
  engine->TableWriteLockWaitTime = 2;
  engine->Startup("vizara.lck");
  std::vector<TDataTableLocks*> entries = Sessions(3);
  entries[0]->WriteLock(false);
  ASSERT_TRUE(entries[0]->Holds(kTableWriteLocked));
  std::atomic<int> first{0};
  std::thread waiter([&] { first = ErrorOf([&] { entries[1]->WriteLock(false); }); });
  EXPECT_EQ(ErrorOf([&] { entries[2]->WriteLock(false); }), VIZARA_WRITELOCK);
  waiter.join();
  EXPECT_EQ(first.load(), VIZARA_WRITELOCK);
  EXPECT_EQ(WaitingForRange(entries[0]), 0);
  entries[0]->WriteUnlock(false);
  EXPECT_FALSE(entries[1]->WriteLock(false));
  entries[1]->WriteUnlock(false);
}

}  // namespace
}  // namespace vizara
