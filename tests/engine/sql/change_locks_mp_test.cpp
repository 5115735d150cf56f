// The record locks of an UPDATE or DELETE as another process sees them: inside the
// caller's transaction every changed row stays locked until the COMMIT and no other
// row is; after the commit (or after a statement that ran in a transaction of its own)
// the rows are free again, while a record that another session of the same process
// holds, lying among the changed ones, stays locked. A change of rows scattered over
// a larger table, walked by index and by scan, holds exactly its own rows' locks.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/query_statement.h"
#include "platform/byte_codec.h"
#include "tests/engine/core/child_process.h"
#include "tests/engine/core/lock_waits.h"
#include "tests/engine/cursor/posting_support.h"
#include "tests/engine/sql/sql_process_fixture.h"
#include "tests/engine/sql/sql_rows.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

using test::ChildChannel;
using test::ChildProcess;
using test::CodeOf;

constexpr int32_t kRows = 200;
// The record the other session of the parent holds: the statements skip its row.
constexpr int32_t kHeldElsewhere = 30;
// The records the watcher tries, in this order.
const std::vector<int32_t> kProbes{1, 10, 29, 30, 31, 60, 61, 101, 119, 120, 121, 150};

// Table w: row i (record i) has a = i, b = c = a scrambled order of 0 .. kScattered - 1;
// b is indexed, c is not. Each statement below changes a tenth of the rows, lying
// apart, so that none of their locks neighbour another.
constexpr int32_t kScattered = 8000;
int32_t Scrambled(int32_t i) { return int32_t(int64_t(i) * 7919 % kScattered); }

std::vector<int32_t> AllScattered() {
  std::vector<int32_t> all;
  for (int32_t n = 1; n <= kScattered; ++n) all.push_back(n);
  return all;
}

class ChangeLocksProcessTest : public test::SqlProcessFixture {
 protected:
  void SetUp() override {
    test::SqlProcessFixture::SetUp();
    MakeDatabase([](TDataDirectory& directory, TQueryStatement& statement) {
      Run(statement, "CREATE TABLE t (a INTEGER)");
      AppendNumbered(directory, "t", kRows);
      Run(statement, "CREATE TABLE w (a INTEGER, b INTEGER, c INTEGER)");
      Run(statement, "CREATE INDEX w_b ON w (b)");
      TDataCursor scattered(directory, false);
      scattered.SetTableName("w");
      scattered.OpenCursor();
      directory.StartTransaction(false, nullptr);
      std::unique_ptr<TRecord> row = scattered.MakeRecordBuffer();
      for (int32_t i = 1; i <= kScattered; ++i) {
        scattered.InitRecord(*row);
        const int32_t values[] = {i, Scrambled(i), Scrambled(i)};
        for (uint16_t field = 1; field <= 3; ++field) {
          uint8_t value[4];
          PutI32(value, values[field - 1]);
          scattered.SetFieldValue(field, *row, value, false, false);
        }
        scattered.AppendRecord(*row, false, true, false, false, false);
      }
      directory.Commit(false, true, false);
    });
  }

  // A second process that, at each 'p', tries every probe record of the table once and
  // answers with one character per probe: 'L' when another holds it, 'f' when it was
  // free.
  ChildProcess Watcher(const std::string& table = "t",
                       const std::vector<int32_t>& probes = kProbes) {
    const std::string path = dir.str();
    return ChildProcess([path, table, probes](ChildChannel& channel) {
      TDataSession session(*DataEngine());
      session.SetLockRetryCount(0);
      session.SetLockWaitTime(1);
      TDataDirectory* directory = session.OpenDirectory("", path, false, false, false);
      TDataCursor cursor(*directory, false);
      cursor.SetTableName(table);
      cursor.OpenCursor();
      channel.Send('r');
      while (channel.Receive() == 'p') {
        for (const int32_t n : probes) {
          const uint16_t code = CodeOf([&] { cursor.LockRecord(n); });
          cursor.ReadUnlockTable();
          if (code == 0) {
            cursor.UnlockRecord(n, true);
            channel.Send('f');
          } else {
            channel.Send(code == 10258 ? 'L' : '?');
          }
        }
      }
      return 0;
    });
  }

  static std::string Probe(ChildProcess& watcher, std::size_t probes = kProbes.size()) {
    watcher.Send('p');
    std::string seen;
    for (std::size_t i = 0; i < probes; ++i) seen += watcher.Receive();
    return seen;
  }
};

// For the probes 1 10 29 30 31 60 61 101 119 120 121 150.
constexpr const char* kOnlyHeldElsewhere = "fffLffffffff";

TEST_F(ChangeLocksProcessTest, ChangedRowsStayLockedUntilTheTransactionEnds) {
  struct Case {
    const char* Statement;
    bool CallersTransaction;
    const char* WhileOpen;  // the probes before the statement's changes are committed
  };
  const Case cases[] = {
      {"UPDATE t SET a = a + 1000 WHERE a <= 60 AND a <> 30", true, "LLLLLLffffff"},
      {"DELETE FROM t WHERE a > 100 AND a < 121", true, "fffLfffLLLff"},
      {"UPDATE t SET a = a + 1 WHERE a BETWEEN 119 AND 130", false, nullptr},
      {"DELETE FROM t WHERE a > 1000 AND a <= 1010", false, nullptr},
  };
  ChildProcess watcher = Watcher();
  ASSERT_EQ(watcher.Receive(), 'r');
  // Another session of this process holds a record among those the statements change.
  TDataSession other(*engine);
  TDataDirectory* otherDirectory = other.OpenDirectory("", dir.str(), false, false, false);
  auto holder = std::make_unique<TDataCursor>(*otherDirectory, false);
  holder->SetTableName("t");
  holder->OpenCursor();
  holder->LockRecord(kHeldElsewhere);
  holder->ReadUnlockTable();
  EXPECT_EQ(Probe(watcher), kOnlyHeldElsewhere);
  {
    TDataSession session(*engine);
    TDataDirectory* directory = session.OpenDirectory("", dir.str(), false, false, false);
    {
      TQueryStatement statement(*directory);
      for (const Case& item : cases) {
        SCOPED_TRACE(item.Statement);
        if (item.CallersTransaction) {
          ASSERT_EQ(test::RunStatement(statement, "START TRANSACTION").Code, 0);
        }
        const test::RunResult result = test::RunStatement(statement, item.Statement);
        ASSERT_EQ(result.Code, 0) << result.Message;
        EXPECT_GT(statement.RowsAffected, 0);
        if (item.CallersTransaction) {
          EXPECT_EQ(Probe(watcher), item.WhileOpen);
          ASSERT_EQ(test::RunStatement(statement, "COMMIT").Code, 0);
        }
        EXPECT_EQ(Probe(watcher), kOnlyHeldElsewhere);
      }
    }
    session.CloseAllDirectories();
  }
  holder->UnlockRecord(kHeldElsewhere, true);
  EXPECT_EQ(Probe(watcher), "ffffffffffff");
  holder.reset();
  other.CloseAllDirectories();
  watcher.Send('e');
  EXPECT_EQ(watcher.Wait(), 0);
}

// Two records no statement below changes, lying among those they change: one held by
// another session of this process, one by another process.
int32_t FirstUntouchedAfter(int32_t from) {
  int32_t i = from;
  while (Scrambled(i) < 2000 || Scrambled(i) >= 3000) ++i;
  return i;
}

TEST_F(ChangeLocksProcessTest, ScatteredChangesLockTheirOwnRowsOnly) {
  struct Case {
    const char* Statement;
    bool (*Changes)(int32_t i);  // whether the statement changes row i
    bool CallersTransaction;
    bool OtherReads;  // another process holds the table's read lock meanwhile
    bool Optimistic;  // under the optimistic lock protocol
  };
  const Case cases[] = {
      // Walked in the order of the index on b, not in record order.
      {"UPDATE w SET a = a + 100000 WHERE b < 800", [](int32_t i) { return Scrambled(i) < 800; },
       true, false, false},
      {"DELETE FROM w WHERE c >= 7200", [](int32_t i) { return Scrambled(i) >= 7200; }, true,
       false, false},
      // Its locks are taken one by one, as the table's write lock cannot be had.
      {"UPDATE w SET a = a - 100000 WHERE b < 800", [](int32_t i) { return Scrambled(i) < 800; },
       true, true, false},
      // Commits in batches that keep the transaction, and with it every row's lock.
      {"DELETE FROM w WHERE b BETWEEN 4000 AND 4799 COMMIT INTERVAL 100",
       [](int32_t i) { return Scrambled(i) >= 4000 && Scrambled(i) <= 4799; }, true, false,
       false},
      // In a transaction of its own.
      {"UPDATE w SET a = a + 1 WHERE c < 900", [](int32_t i) { return Scrambled(i) < 900; }, false,
       false, false},
      // The rows are locked when they are written.
      {"UPDATE w SET a = a - 1 WHERE b < 900", [](int32_t i) { return Scrambled(i) < 900; }, true,
       false, true},
  };
  const int32_t heldHere = FirstUntouchedAfter(3000);
  const int32_t heldThere = FirstUntouchedAfter(5000);
  const std::vector<int32_t> probes = AllScattered();
  auto expected = [&](bool (*changes)(int32_t)) {
    std::string seen;
    for (const int32_t n : probes) {
      seen += n == heldHere || n == heldThere || (changes != nullptr && changes(n)) ? 'L' : 'f';
    }
    return seen;
  };
  ChildProcess watcher = Watcher("w", probes);
  ASSERT_EQ(watcher.Receive(), 'r');
  // Holds its record from the start; 'R' takes the table's read lock and keeps it until
  // 'U'.
  const std::string path = dir.str();
  ChildProcess holder([path, heldThere](ChildChannel& channel) {
    TDataSession session(*DataEngine());
    TDataDirectory* directory = session.OpenDirectory("", path, false, false, false);
    TDataCursor cursor(*directory, false);
    cursor.SetTableName("w");
    cursor.OpenCursor();
    cursor.LockRecord(heldThere);
    cursor.ReadUnlockTable();
    channel.Send('r');
    for (char command = channel.Receive(); command != 'e'; command = channel.Receive()) {
      if (command == 'R') cursor.ReadLockTable();
      if (command == 'U') cursor.ReadUnlockTable();
      channel.Send(command);
    }
    cursor.UnlockRecord(heldThere, true);
    return 0;
  });
  ASSERT_EQ(holder.Receive(), 'r');
  TDataSession other(*engine);
  TDataDirectory* otherDirectory = other.OpenDirectory("", dir.str(), false, false, false);
  auto here = std::make_unique<TDataCursor>(*otherDirectory, false);
  here->SetTableName("w");
  here->OpenCursor();
  here->LockRecord(heldHere);
  here->ReadUnlockTable();
  EXPECT_EQ(Probe(watcher, probes.size()), expected(nullptr));
  {
    TDataSession session(*engine);
    TDataDirectory* directory = session.OpenDirectory("", dir.str(), false, false, false);
    {
      TQueryStatement statement(*directory);
      for (const Case& item : cases) {
        SCOPED_TRACE(item.Statement);
        if (item.OtherReads) {
          holder.Send('R');
          ASSERT_EQ(holder.Receive(), 'R');
        }
        if (item.CallersTransaction) {
          ASSERT_EQ(test::RunStatement(statement, "START TRANSACTION").Code, 0);
        }
        session.SetLockProtocol(item.Optimistic ? 1 : 0);
        const test::RunResult result = test::RunStatement(statement, item.Statement);
        ASSERT_EQ(result.Code, 0) << result.Message;
        EXPECT_EQ(statement.RowsAffected,
                  std::count_if(probes.begin(), probes.end(), item.Changes));
        EXPECT_EQ(Probe(watcher, probes.size()),
                  expected(item.CallersTransaction ? item.Changes : nullptr));
        if (item.OtherReads) {
          holder.Send('U');
          ASSERT_EQ(holder.Receive(), 'U');
        }
        if (item.CallersTransaction) {
          ASSERT_EQ(test::RunStatement(statement, "COMMIT").Code, 0);
        }
        EXPECT_EQ(Probe(watcher, probes.size()), expected(nullptr));
      }
    }
    session.CloseAllDirectories();
  }
  here->UnlockRecord(heldHere, true);
  here.reset();
  other.CloseAllDirectories();
  holder.Send('e');
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_EQ(Probe(watcher, probes.size()), std::string(probes.size(), 'f'));
  watcher.Send('e');
  EXPECT_EQ(watcher.Wait(), 0);
}

}  // namespace
}  // namespace vizara
