// A join that looks its inner rows up in an index keeps the inner table's read lock
// across the look-ups of many outer rows. Another process that writes both tables in
// transactions meanwhile must still get in (the kept lock is given back in time, and
// before the reader waits for a lock the writer holds), and each run of the join gives
// whole rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/sql/query_statement.h"
#include "tests/engine/core/child_process.h"
#include "tests/engine/core/lock_waits.h"
#include "tests/engine/sql/sql_rows.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

using test::ChildChannel;
using test::ChildProcess;

constexpr int32_t kRows = 3000;
constexpr int32_t kWrites = 25;

class KeptLockProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ShortenTableLockWaits(*engine);
    engine->Startup("vizara.lck");
    TDataSession session(*engine);
    TDataDirectory* directory = session.OpenDirectory("", dir.str(), false, false, false);
    {
      TQueryStatement statement(*directory);
      auto run = [&](const std::string& text) {
        ASSERT_EQ(test::RunStatement(statement, text).Code, 0) << text;
      };
      run("CREATE TABLE t (id INTEGER, name VARCHAR(40), g INTEGER, PRIMARY KEY (id))");
      run("CREATE TABLE s (sid INTEGER, tid INTEGER, w INTEGER, PRIMARY KEY (sid))");
      run("START TRANSACTION");
      for (int32_t i = 1; i <= kRows; ++i) {
        run("INSERT INTO t VALUES (" + std::to_string(i) + ", 'name of row " + std::to_string(i) +
            "', 0)");
      }
      // The outer rows name the inner ones out of order, so that the look-ups miss the
      // cache of the inner table.
      for (int32_t i = 1; i <= kRows; ++i) {
        const int32_t tid = 1 + static_cast<int32_t>((int64_t{i} * 1543) % kRows);
        run("INSERT INTO s VALUES (" + std::to_string(i) + ", " + std::to_string(tid) + ", 0)");
      }
      run("COMMIT");
    }
    session.CloseAllDirectories();
  }
  void TearDown() override { engine->Shutdown(); }

  test::TempDir dir;
  TStandaloneEngine engine;
};

TEST_F(KeptLockProcessTest, WritersOfBothTablesGetInWhileJoinsRun) {
  const std::string path = dir.str();
  ChildProcess writer([path](ChildChannel& channel) {
    if (channel.Receive() != 'g') return 10;
    TDataSession session(*DataEngine());
    TDataDirectory* directory = session.OpenDirectory("", path, false, false, false);
    {
      TQueryStatement statement(*directory);
      for (int32_t k = 1; k <= kWrites; ++k) {
        const std::string key = std::to_string(k * 97);
        for (const std::string& text :
             {std::string("START TRANSACTION"), "UPDATE s SET w = w + 1 WHERE sid = " + key,
              "UPDATE t SET g = g + 1 WHERE id = " + key, std::string("COMMIT")}) {
          const test::RunResult result = test::RunStatement(statement, text);
          if (result.Code != 0) return 20 + (k % 50);
        }
      }
    }
    session.CloseAllDirectories();
    channel.Send('d');
    return 0;
  });
  TDataSession session(*engine);
  TDataDirectory* directory = session.OpenDirectory("", path, false, false, false);
  {
    TQueryStatement join(*directory);
    join.Prepare(
        "SELECT SUM(s.w), SUM(t.g), COUNT(*) FROM s INNER JOIN t ON t.id = s.tid NOJOINOPTIMIZE");
    writer.Send('g');
    std::vector<std::string> seen;
    for (int run = 0; run < 12; ++run) {
      TDataCursor* cursor = nullptr;
      std::string plan;
      ASSERT_NO_THROW(join.Execute(cursor, TStatementParams{}, false, plan));
      ASSERT_NE(cursor, nullptr);
      const std::vector<std::string> rows = test::ReadRows(*cursor);
      ASSERT_EQ(rows.size(), 1U);
      // Every outer row found its inner row.
      EXPECT_EQ(rows[0].substr(rows[0].rfind('|') + 1), std::to_string(kRows));
      seen.push_back(rows[0]);
    }
    ASSERT_EQ(writer.Receive(), 'd');
    EXPECT_EQ(writer.Wait(), 0);
    // Once the writer is done, every change of both tables is joined.
    TDataCursor* cursor = nullptr;
    std::string plan;
    join.Execute(cursor, TStatementParams{}, false, plan);
    ASSERT_NE(cursor, nullptr);
    const std::string all = std::to_string(kWrites);
    EXPECT_EQ(test::ReadRows(*cursor),
              std::vector<std::string>{all + "|" + all + "|" + std::to_string(kRows)});
  }
  session.CloseAllDirectories();
}

}  // namespace
}  // namespace vizara
