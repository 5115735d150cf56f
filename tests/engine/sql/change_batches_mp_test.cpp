// A 20,000-row INSERT ... SELECT outside a transaction commits every interval rows:
// another process sees the target's row count grow in whole batches while the
// statement runs, a failure at row 15,000 leaves exactly the batches committed before
// it, and inside the caller's transaction a ROLLBACK leaves nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/query_statement.h"
#include "platform/byte_codec.h"
#include "tests/engine/core/child_process.h"
#include "tests/engine/core/lock_waits.h"
#include "tests/engine/sql/sql_process_fixture.h"
#include "tests/engine/sql/sql_rows.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

using test::ChildChannel;
using test::ChildProcess;

constexpr int32_t kSourceRows = 20000;
constexpr int32_t kFailingRow = 15000;

// The interval the statement computes for a table of that record size.
int32_t BatchInterval(int32_t recordSize) {
  const TDataEngine& engine = *DataEngine();
  return std::min<int32_t>(engine.MaxTableDataBufferSize * 2 / recordSize,
                           engine.MaxTableDataBufferCount);
}

class ChangeBatchesProcessTest : public test::SqlProcessFixture {
 protected:
  void SetUp() override {
    test::SqlProcessFixture::SetUp();
    MakeDatabase([this](TDataDirectory& directory, TQueryStatement& statement) {
      Run(statement, "CREATE TABLE src (a INTEGER)");
      Run(statement, "CREATE TABLE dst (a INTEGER, PRIMARY KEY (a))");
      AppendNumbered(directory, "src", kSourceRows);
      TDataCursor target(directory, false);
      target.SetTableName("dst");
      target.OpenCursor();
      Interval = BatchInterval(target.GetPhysicalRecordSize());
    });
  }

  // A second process that reads dst's row count each time the parent asks ('q'),
  // answers 'k', and at 'e' reads the number the parent sends and checks its counts:
  // each a whole number of batches, none falling, at least three between none and
  // all, and the last one equal to the number sent. base: the rows there before.
  ChildProcess Watcher(int32_t base) {
    const std::string path = dir.str();
    const int32_t interval = Interval;
    return ChildProcess([path, interval, base](ChildChannel& channel) {
      TDataSession session(*DataEngine());
      TDataDirectory* directory = session.OpenDirectory("", path, false, false, false);
      TDataCursor cursor(*directory, false);
      cursor.SetTableName("dst");
      cursor.OpenCursor();
      std::vector<int32_t> counts;
      channel.Send('r');
      for (;;) {
        const char c = channel.Receive();
        cursor.Refresh();
        const int32_t count = cursor.GetTotalRecordCount();
        if (c == 'q') {
          counts.push_back(count);
          channel.Send('k');
          continue;
        }
        std::string expected;
        for (char d = channel.Receive(); d != '.'; d = channel.Receive()) expected += d;
        if (count != std::stoi(expected)) return 10;
        break;
      }
      int32_t between = 0;
      for (std::size_t i = 0; i < counts.size(); ++i) {
        if ((counts[i] - base) % interval != 0) return 11;
        if (i > 0 && counts[i] < counts[i - 1]) return 12;
        if (counts[i] > base && counts[i] < kSourceRows) ++between;
      }
      return between >= 3 ? 0 : 13;
    });
  }

  int32_t Interval = 0;
};

TEST_F(ChangeBatchesProcessTest, AnotherProcessSeesTheRowsArriveInWholeBatches) {
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing);
    if (failing) {
      // The row the statement will meet at row 15,000, put there before the fork.
      TDataSession session(*engine);
      TDataDirectory* directory = session.OpenDirectory("", dir.str(), false, false, false);
      {
        TQueryStatement statement(*directory);
        ASSERT_EQ(test::RunStatement(statement, "DELETE FROM dst").Code, 0);
        ASSERT_EQ(test::RunStatement(statement, "INSERT INTO dst VALUES (" +
                                                    std::to_string(kFailingRow) + ")")
                      .Code,
                  0);
      }
      session.CloseAllDirectories();
    }
    ChildProcess watcher = Watcher(failing ? 1 : 0);
    ASSERT_EQ(watcher.Receive(), 'r');
    TDataSession session(*engine);
    session.SetProgressSteps(10);
    TDataDirectory* directory = session.OpenDirectory("", dir.str(), false, false, false);
    int32_t expected = kSourceRows;
    {
      TQueryStatement statement(*directory);
      if (failing) expected = (kFailingRow - 1) / Interval * Interval;
      statement.SetQueryProgressCallback(nullptr, [&](void*, uint16_t percent, bool&) {
        if (percent < 100) {
          watcher.Send('q');
          watcher.Receive();
        }
      });
      const test::RunResult result = test::RunStatement(statement, "INSERT INTO dst SELECT a FROM src");
      if (failing) {
        EXPECT_EQ(result.Code, VIZARA_KEYVIOL);
        EXPECT_EQ(statement.RowsAffected, expected);
        expected += 1;  // the row that was there
      } else {
        EXPECT_EQ(result.Code, 0) << result.Message;
        EXPECT_TRUE(result.Completed);
        EXPECT_EQ(statement.RowsAffected, kSourceRows);
      }
    }
    watcher.Send('e');
    for (const char d : std::to_string(expected)) watcher.Send(d);
    watcher.Send('.');
    EXPECT_EQ(watcher.Wait(), 0);
    session.CloseAllDirectories();
  }
}

TEST_F(ChangeBatchesProcessTest, InsideTheCallersTransactionARollbackLeavesNothing) {
  TDataSession session(*engine);
  TDataDirectory* directory = session.OpenDirectory("", dir.str(), false, false, false);
  {
    TQueryStatement statement(*directory);
    ASSERT_EQ(test::RunStatement(statement, "START TRANSACTION").Code, 0);
    const test::RunResult result = test::RunStatement(statement, "INSERT INTO dst SELECT a FROM src");
    EXPECT_EQ(result.Code, 0) << result.Message;
    EXPECT_EQ(statement.RowsAffected, kSourceRows);
    ASSERT_EQ(test::RunStatement(statement, "ROLLBACK").Code, 0);
    const test::RunResult count = test::RunStatement(statement, "SELECT COUNT(*) FROM dst");
    ASSERT_NE(count.Cursor, nullptr);
    EXPECT_EQ(test::ReadRows(*count.Cursor), std::vector<std::string>{"0"});
  }
  session.CloseAllDirectories();
}

}  // namespace
}  // namespace vizara
