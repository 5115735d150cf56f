// Changes another process commits in one transaction larger than the journal keeps in
// memory (every row updated, 1% deleted by an indexed WHERE, 1% updated by an
// unindexed one) are what this process then finds: its point SELECTs, prepared before
// and run again, live and canned, and a walk through every index of the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/query_statement.h"
#include "tests/engine/core/child_process.h"
#include "tests/engine/core/lock_waits.h"
#include "tests/engine/sql/sql_rows.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

using test::ChildChannel;
using test::ChildProcess;

// Builds a table and an in-memory Model of it, lets a child process change the table, applies the
// same changes to Model and compares the two. SetUp fills both from the same formulas and closes
// its session before the test forks. The test then keeps to a fixed order: prepare and run the
// SELECTs, signal the child, wait for its answer and its exit, and only then update Model and read
// again. Text turns a Model row into the form ReadRows gives, so the comparisons are between
// strings.
constexpr int32_t kRows = 25000;

struct Row {
  double B = 0;
  std::string C;
  int32_t D = 0;
  int32_t G = 0;
};

// Six significant digits are enough to keep neighbouring values of b apart: they differ by 1 /
// 25000 = 0.00004 and stay below 3, as in 2.89332.
std::string Text(int32_t a, const Row& row) {
  char b[64];
  std::snprintf(b, sizeof b, "%.6g", row.B);
  return std::to_string(a) + "|" + b + "|" + row.C + "|" + std::to_string(row.D) + "|" +
         std::to_string(row.G);
}

class ChangeVisibilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Done before Startup, so the shortened waits are in place from the start.
    test::ShortenTableLockWaits(*engine);
    engine->Startup("vizara.lck");
    // Made and closed before the child: the parent holds no file open when it forks.
    TDataSession session(*engine);
    TDataDirectory* directory = session.OpenDirectory("", dir.str(), false, false, false);
    {
      // The inner block ends the statement before the session closes the directory it works on.
      TQueryStatement statement(*directory);
      auto run = [&](const std::string& text) {
        ASSERT_EQ(test::RunStatement(statement, text).Code, 0) << text;
      };
      run("CREATE TABLE t (a INTEGER, b FLOAT, c VARCHAR(16), d INTEGER, g INTEGER, "
          "PRIMARY KEY (a))");
      run("CREATE INDEX tb ON t (b)");
      run("CREATE INDEX tc ON t (c)");
      // One transaction around all 25000 inserts, so they are committed together.
      run("START TRANSACTION");
      for (int32_t a = 1; a <= kRows; ++a) {
        Row row;
        // 7919 has no common factor with 25000, so k takes each value from 0 to 24999 once and b
        // has no duplicates. The order by index tb is therefore fully determined.
        const int64_t k = (int64_t(a) * 7919) % kRows;
        row.B = static_cast<double>(k) / kRows;
        char c[17];
        // The product reaches 25000 * 104729, about 2.6 billion, and needs the 64 bits. The values
        // are again all different, and the zero padding makes text order equal to number order:
        // row 107 gets n0006003.
        std::snprintf(c, sizeof c, "n%07d", static_cast<int32_t>((int64_t(a) * 104729) % kRows));
        row.C = c;
        row.D = a;
        row.G = a % 100;
        Model[a] = row;
        // The literal is the model's value: k / kRows in binary floating point.
        run("INSERT INTO t VALUES (" + std::to_string(a) + ", " + std::to_string(k) + " / " +
            std::to_string(kRows) + ".0, '" + row.C + "', " + std::to_string(row.D) + ", " +
            std::to_string(row.G) + ")");
      }
      run("COMMIT");
    }
    session.CloseAllDirectories();
  }
  void TearDown() override { engine->Shutdown(); }

  // Declared before engine and so destroyed after it: the folder outlives the engine that works in
  // it.
  test::TempDir dir;
  TStandaloneEngine engine;
  std::map<int32_t, Row> Model;
};

TEST_F(ChangeVisibilityTest, AnotherProcessesLargeCommitIsSeenWhole) {
  const std::string path = dir.str();
  ChildProcess other([path](ChildChannel& channel) {
    // Holds the child back until the parent has read the old rows. The return values 10 and 11
    // tell a wrong signal from a failed statement when the parent checks the exit code.
    if (channel.Receive() != 'g') return 10;
    TDataSession session(*DataEngine());
    TDataDirectory* directory = session.OpenDirectory("", path, false, false, false);
    {
      TQueryStatement statement(*directory);
      // The range bounds fall between two values of b, so that no rounding decides.
      for (const char* text : {"START TRANSACTION", "UPDATE t SET b = b + 2, d = d + 1",
                               "DELETE FROM t WHERE b BETWEEN 2.50002 AND 2.51002",
                               "UPDATE t SET g = g + 1000 WHERE g = 7", "COMMIT"}) {
        if (test::RunStatement(statement, text).Code != 0) return 11;
      }
    }
    session.CloseAllDirectories();
    // Sent after COMMIT and after the directories are closed, so the parent does not look before
    // the change is complete.
    channel.Send('d');
    return 0;
  });
  TDataSession session(*engine);
  TDataDirectory* directory = session.OpenDirectory("", path, false, false, false);
  {
    TQueryStatement live(*directory);
    live.RequestLive = true;
    // Row 107 is changed by both updates and survives the delete: b goes from 0.89332 to 2.89332,
    // outside the deleted range, d from 107 to 108 and g from 7 to 1007.
    live.Prepare("SELECT a, b, c, d, g FROM t WHERE a = 107");
    TQueryStatement canned(*directory);
    canned.Prepare("SELECT a, b, c, d, g FROM t WHERE a = 107");
    // Executes without preparing again, so the later runs use the statements as they were prepared
    // before the other process made its changes.
    auto run = [](TQueryStatement& statement) {
      TDataCursor* cursor = nullptr;
      std::string plan;
      statement.Execute(cursor, TStatementParams{}, false, plan);
      return cursor != nullptr ? test::ReadRows(*cursor) : std::vector<std::string>{};
    };
    // Reads the old row first, so that a stale copy kept by this process would show up in the
    // second comparison.
    EXPECT_EQ(run(live), std::vector<std::string>{Text(107, Model[107])});
    EXPECT_EQ(run(canned), std::vector<std::string>{Text(107, Model[107])});

    other.Send('g');
    ASSERT_EQ(other.Receive(), 'd');
    ASSERT_EQ(other.Wait(), 0);

    int32_t deleted = 0;
    // Follows the order of the child's statements: raise b and d, delete by the new b, then change
    // g among the rows that are left.
    for (auto at = Model.begin(); at != Model.end();) {
      Row& row = at->second;
      row.B += 2;
      row.D += 1;
      if (row.B >= 2.50002 && row.B <= 2.51002) {
        // erase returns the next row, so the loop must not advance again here or it would skip
        // one.
        at = Model.erase(at);
        ++deleted;
        continue;
      }
      if (row.G == 7) row.G += 1000;
      ++at;
    }
    // The range covers k from 12501 to 12750, which is 250 rows; the check for more than 125 makes
    // sure the delete really took place in Model.
    ASSERT_GT(deleted, kRows / 200);
    EXPECT_EQ(run(live), std::vector<std::string>{Text(107, Model[107])});
    EXPECT_EQ(run(canned), std::vector<std::string>{Text(107, Model[107])});

    struct Order {
      const char* Index;  // empty: the primary index
      bool (*Before)(const std::pair<int32_t, Row>&, const std::pair<int32_t, Row>&);
    };
    const Order orders[] = {
        {"", [](const auto& x, const auto& y) { return x.first < y.first; }},
        {"tb", [](const auto& x, const auto& y) { return x.second.B < y.second.B; }},
        {"tc", [](const auto& x, const auto& y) { return x.second.C < y.second.C; }},
    };
    for (const Order& order : orders) {
      // A fresh copy is sorted for each index. No two rows share a key in any of the three orders,
      // so exactly one sequence is right.
      std::vector<std::pair<int32_t, Row>> rows(Model.begin(), Model.end());
      std::sort(rows.begin(), rows.end(), order.Before);
      std::vector<std::string> expected;
      for (const auto& [a, row] : rows) expected.push_back(Text(a, row));
      TDataCursor cursor(*directory, false);
      cursor.SetTableName("t");
      cursor.OpenCursor();
      if (order.Index[0] != '\0') cursor.SetIndexName(order.Index);
      EXPECT_EQ(cursor.GetRecordCount(), static_cast<int32_t>(expected.size()));
      // Compared inside EXPECT_TRUE, so a mismatch names the index instead of printing two lists
      // of 24750 rows.
      EXPECT_TRUE(test::ReadRows(cursor) == expected) << "index '" << order.Index << "'";
      cursor.CloseCursor(false);
    }
  }
  session.CloseAllDirectories();
}

}  // namespace
}  // namespace vizara
