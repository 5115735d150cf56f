// The short ways a SELECT takes instead of walking every row: COUNT(*) from the
// table's record count, MIN and MAX from an end of an index, TOP without an index
// holding no more than TOP rows while it sorts, and a prepared statement that gives the
// same rows each time it runs (a join and the index shortcuts keep no state of the
// run before).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/engine/sql/sql_fixture.h"
#include "tests/engine/sql/sql_rows.h"

namespace vizara::test {
namespace {

class ShortcutTest : public SqlFixture {
 protected:
  // Runs the prepared statement again and reads its rows.
  std::vector<std::string> RunAgain() {
    TDataCursor* cursor = nullptr;
    std::string plan;
    Statement->Execute(cursor, TStatementParams{}, false, plan);
    return cursor != nullptr ? ReadRows(*cursor) : std::vector<std::string>{};
  }
  // t: a 1..n (indexed, unique), b = (a * 7) mod 50 (not indexed), c with some NULLs.
  void MakeTable(int n) {
    MustRun("CREATE TABLE t (a INTEGER, b INTEGER, c INTEGER, PRIMARY KEY (a))");
    MustRun("CREATE INDEX ic ON t (c)");
    MustRun("START TRANSACTION");
    for (int a = 1; a <= n; ++a) {
      const std::string c = a % 5 == 0 ? "NULL" : std::to_string(1000 - a);
      MustRun("INSERT INTO t VALUES (" + std::to_string(a) + ", " + std::to_string(a * 7 % 50) +
              ", " + c + ")");
    }
    MustRun("COMMIT");
  }
};

TEST_F(ShortcutTest, CountAllComesFromTheRecordCount) {
  MakeTable(60);
  MustRun("DELETE FROM t WHERE a > 50");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM t"), std::vector<std::string>{"50"});
  if (QueryReadable()) {
    EXPECT_TRUE(Query().AggregateShortcut);
    EXPECT_EQ(Query().ShortcutIndex, -1);
  }
  // With a WHERE the count is that of the filtered records.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM t WHERE a <= 20"), std::vector<std::string>{"20"});
  if (QueryReadable()) {
    EXPECT_TRUE(Query().AggregateShortcut);
  }
  // Not for a count of a column, which skips NULLs.
  EXPECT_EQ(Rows("SELECT COUNT(c) FROM t"), std::vector<std::string>{"40"});
  if (QueryReadable()) {
    EXPECT_FALSE(Query().AggregateShortcut);
  }
}

TEST_F(ShortcutTest, MinAndMaxComeFromAnIndexEndSkippingNulls) {
  MakeTable(40);
  struct Case {
    std::string Text;
    std::string Value;
  } cases[] = {
      {"SELECT MIN(a) FROM t", "1"},
      {"SELECT MAX(a) FROM t", "40"},
      // c falls as a rises; every fifth row is NULL, and NULLs sort first.
      {"SELECT MIN(c) FROM t", "961"},
      {"SELECT MAX(c) FROM t", "999"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Rows(c.Text), std::vector<std::string>{c.Value}) << c.Text;
    if (!QueryReadable()) continue;
    EXPECT_TRUE(Query().AggregateShortcut) << c.Text;
    EXPECT_GE(Query().ShortcutIndex, 0) << c.Text;
  }
  // Without an index on the column the rows are walked.
  EXPECT_EQ(Rows("SELECT MAX(b) FROM t"), std::vector<std::string>{"49"});
  if (QueryReadable()) {
    EXPECT_FALSE(Query().AggregateShortcut);
  }
  // Run again after the table changed, the prepared shortcut sees the change.
  Statement->Prepare("SELECT MIN(c) FROM t");
  EXPECT_EQ(RunAgain(), std::vector<std::string>{"961"});
  MustRun("INSERT INTO t VALUES (100, 1, 5)");
  Statement->Prepare("SELECT MIN(c) FROM t");
  EXPECT_EQ(RunAgain(), std::vector<std::string>{"5"});
  EXPECT_EQ(RunAgain(), std::vector<std::string>{"5"});
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM t"), std::vector<std::string>{"41"});
}

TEST_F(ShortcutTest, TopWithoutAnIndexHoldsAtMostTopRowsWhileItSorts) {
  MakeTable(400);
  Session->SetProgressSteps(100);
  int32_t largest = 0;
  int32_t reports = 0;
  Statement->SetQueryProgressCallback(nullptr, [&](void*, uint16_t, bool&) {
    ++reports;
    if (!QueryReadable()) return;
    if (TDataCursor* result = Query().ResultCursor) {
      largest = std::max(largest, result->GetRecordCount());
    }
  });
  const std::vector<std::string> rows = Rows("SELECT a, b FROM t ORDER BY b DESC, a TOP 3");
  EXPECT_EQ(rows, (std::vector<std::string>{"7|49", "57|49", "107|49"}));
  EXPECT_GT(reports, 10);
  EXPECT_LE(largest, 3);
  Statement->SetQueryProgressCallback(nullptr, nullptr);
}

TEST_F(ShortcutTest, APreparedJoinGivesTheSameRowsEachRun) {
  MakeTable(30);
  MustRun("CREATE TABLE u (k INTEGER, ta INTEGER, PRIMARY KEY (k))");
  for (int k = 1; k <= 12; ++k) {
    MustRun("INSERT INTO u VALUES (" + std::to_string(k) + ", " + std::to_string(k * 2) + ")");
  }
  const std::string texts[] = {
      "SELECT u.k, t.b FROM u INNER JOIN t ON t.a = u.ta",
      "SELECT u.k, t.b FROM u INNER JOIN t ON t.a = u.ta WHERE t.b > 10",
      "SELECT t.a, u.k FROM t LEFT OUTER JOIN u ON u.ta = t.a",
  };
  for (const std::string& text : texts) {
    const std::vector<std::string> first = Rows(text);
    ASSERT_FALSE(first.empty()) << text;
    std::vector<std::string> sortedFirst = first;
    std::sort(sortedFirst.begin(), sortedFirst.end());
    for (int run = 0; run < 3; ++run) {
      std::vector<std::string> again = RunAgain();
      std::sort(again.begin(), again.end());
      EXPECT_EQ(again, sortedFirst) << text << " run " << run;
    }
  }
}

}  // namespace
}  // namespace vizara::test
