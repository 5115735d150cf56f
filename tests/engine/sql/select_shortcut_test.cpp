// The short ways a SELECT takes instead of walking every row: COUNT(*) from the
// table's record count, MIN and MAX from an end of an index, TOP without an index
// holding no more than TOP rows while it sorts, and a prepared statement that gives the
// same rows each time it runs (a join and the index shortcuts keep no state of the
// run before). Also the progress a walk over the rows reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "engine/core/data_types.h"
#include "platform/byte_codec.h"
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
    MakeTableRows(n);
  }
  void MakeTableRows(int n) {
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
    EXPECT_TRUE(Query().Prepared.AggregateShortcut);
    EXPECT_EQ(Query().Prepared.ShortcutIndex, -1);
  }
  // With a WHERE the count is that of the filtered records.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM t WHERE a <= 20"), std::vector<std::string>{"20"});
  if (QueryReadable()) {
    EXPECT_TRUE(Query().Prepared.AggregateShortcut);
  }
  // Not for a count of a column, which skips NULLs.
  EXPECT_EQ(Rows("SELECT COUNT(c) FROM t"), std::vector<std::string>{"40"});
  if (QueryReadable()) {
    EXPECT_FALSE(Query().Prepared.AggregateShortcut);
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
    EXPECT_TRUE(Query().Prepared.AggregateShortcut) << c.Text;
    EXPECT_GE(Query().Prepared.ShortcutIndex, 0) << c.Text;
  }
  // Without an index on the column the rows are walked.
  EXPECT_EQ(Rows("SELECT MAX(b) FROM t"), std::vector<std::string>{"49"});
  if (QueryReadable()) {
    EXPECT_FALSE(Query().Prepared.AggregateShortcut);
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

// MIN and MAX of a text compare its bytes, capitals first: a case-insensitive index
// orders the texts otherwise and cannot answer them, while it still answers for a
// number, and a case-sensitive index beside it answers for the text.
TEST_F(ShortcutTest, MinAndMaxOfATextTakeNoCaseInsensitiveIndex) {
  for (const char* text : {"CREATE TABLE t (s VARCHAR(8), c CHAR(4), n INTEGER)", "CREATE NOCASE INDEX ts ON t (s)",
                           "CREATE NOCASE INDEX tc ON t (c DESC)", "CREATE INDEX tcs ON t (c, s)",
                           "CREATE NOCASE INDEX tn ON t (n)"}) {
    MustRun(text);
  }
  for (const char* row : {"'a%b', 'b', 3", "'Ab%', 'B', 1", "'Zz', 'zz', NULL", "'x', 'Zz', 7", "NULL, NULL, 2"}) {
    MustRun(std::string("INSERT INTO t VALUES (") + row + ")");
  }
  struct Case {
    const char* Text;
    const char* Value;
    bool Shortcut;
  } cases[] = {
      {"SELECT MIN(s) FROM t", "Ab%", false},  {"SELECT MAX(s) FROM t", "x", false},
      {"SELECT MIN(c) FROM t", "B", true},     {"SELECT MAX(c) FROM t", "zz", true},
      {"SELECT MIN(n) FROM t", "1", true},     {"SELECT MAX(n) FROM t", "7", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Rows(c.Text), std::vector<std::string>{c.Value}) << c.Text;
    if (QueryReadable()) {
      EXPECT_EQ(Query().Prepared.AggregateShortcut, c.Shortcut) << c.Text;
    }
  }
}

TEST_F(ShortcutTest, MinAndMaxStayRightAcrossRunsAsRowsComeAndGo) {
  MustRun("CREATE TABLE e (a INTEGER, c INTEGER, PRIMARY KEY (a))");
  MustRun("CREATE INDEX ec ON e (c)");
  const std::string texts[] = {"SELECT MIN(c) FROM e", "SELECT MAX(c) FROM e",
                               "SELECT MIN(a) FROM e", "SELECT MAX(a) FROM e",
                               "SELECT MIN(c) FROM e WHERE a > 2"};
  // Each step changes the table, then every statement runs (prepared anew and run
  // again on the same handle, whose result table keeps its pages between runs).
  struct Step {
    std::string Change;
    std::vector<std::string> Values;  // one per text
  } steps[] = {
      {"", {"NULL", "NULL", "NULL", "NULL", "NULL"}},
      {"INSERT INTO e VALUES (1, NULL)", {"NULL", "NULL", "1", "1", "NULL"}},
      {"INSERT INTO e VALUES (2, NULL)", {"NULL", "NULL", "1", "2", "NULL"}},
      {"INSERT INTO e VALUES (3, 30)", {"30", "30", "1", "3", "30"}},
      {"INSERT INTO e VALUES (4, 10)", {"10", "30", "1", "4", "10"}},
      {"INSERT INTO e VALUES (5, 50)", {"10", "50", "1", "5", "10"}},
      {"DELETE FROM e WHERE c = 10 OR c = 50", {"30", "30", "1", "3", "30"}},
      {"DELETE FROM e WHERE a = 1", {"30", "30", "2", "3", "30"}},
      {"DELETE FROM e WHERE c = 30", {"NULL", "NULL", "2", "2", "NULL"}},
      {"DELETE FROM e", {"NULL", "NULL", "NULL", "NULL", "NULL"}},
  };
  for (const Step& step : steps) {
    if (!step.Change.empty()) MustRun(step.Change);
    for (std::size_t i = 0; i < std::size(texts); ++i) {
      const std::vector<std::string> expected{step.Values[i]};
      EXPECT_EQ(Rows(texts[i]), expected) << step.Change << ": " << texts[i];
      for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(RunAgain(), expected) << step.Change << ": " << texts[i] << " run " << run;
      }
    }
  }
}

// A lone MIN or MAX stands its table on the index it reads as it is prepared: changes
// made by another handle between the preparation and the first run (and between runs)
// are seen, with and without a WHERE.
TEST_F(ShortcutTest, MinAndMaxPreparedBeforeTheTableChangesSeeTheChange) {
  MakeTable(30);
  TQueryStatement other(*Directory);
  auto change = [&](const std::string& text) {
    other.Prepare(text);
    TDataCursor* cursor = nullptr;
    std::string plan;
    other.Execute(cursor, TStatementParams{}, false, plan);
  };
  const struct {
    std::string Text;
    std::string Change;       // made between the preparation and the first run
    std::string First;        // the first run's answer
    std::string Again;        // made between the first and the second run
    std::string Second;       // the second run's answer
  } cases[] = {
      {"SELECT MIN(c) FROM t", "INSERT INTO t VALUES (101, 1, 7)", "7",
       "DELETE FROM t WHERE a = 101", "971"},
      {"SELECT MAX(c) FROM t", "UPDATE t SET c = 2000 WHERE a = 9", "2000",
       "UPDATE t SET c = NULL WHERE a = 9", "999"},
      {"SELECT MAX(a) FROM t", "DELETE FROM t WHERE a >= 28", "27",
       "INSERT INTO t VALUES (500, 0, NULL)", "500"},
      {"SELECT MIN(a) FROM t WHERE c > 980", "DELETE FROM t WHERE a <= 2", "3",
       "UPDATE t SET c = 10 WHERE a = 3", "4"},
      {"SELECT MIN(c) FROM t WHERE a > 25", "UPDATE t SET c = NULL WHERE a > 25", "NULL",
       "INSERT INTO t VALUES (40, 0, 4)", "4"},
      {"SELECT MAX(c) FROM t", "DELETE FROM t", "NULL", "INSERT INTO t VALUES (1, 1, NULL)",
       "NULL"},
  };
  for (const auto& c : cases) {
    MustRun("DELETE FROM t");
    MakeTableRows(30);
    Statement->Prepare(c.Text);
    change(c.Change);
    EXPECT_EQ(RunAgain(), std::vector<std::string>{c.First}) << c.Text << " / " << c.Change;
    change(c.Again);
    EXPECT_EQ(RunAgain(), std::vector<std::string>{c.Second}) << c.Text << " / " << c.Again;
    // Prepared anew, the statement gives what its handle's second run gave.
    EXPECT_EQ(Rows(c.Text), std::vector<std::string>{c.Second}) << c.Text;
  }
}

TEST_F(ShortcutTest, APreparedPointSelectFollowsItsParametersAndTheData) {
  MakeTable(20);
  std::vector<FieldDescriptor> descriptors(1);
  descriptors[0].DataType = kTypeInteger;
  descriptors[0].PhysicalSize = 4;
  std::vector<uint8_t> record(5, 0);
  auto run = [&](int32_t value) {
    record[0] = 1;
    PutI32(&record[1], value);
    TDataCursor* cursor = nullptr;
    std::string plan;
    Statement->Execute(cursor, TStatementParams{descriptors, record, nullptr}, false, plan);
    return cursor != nullptr ? ReadRows(*cursor) : std::vector<std::string>{};
  };
  for (const bool live : {false, true}) {
    Statement->RequestLive = live;
    Statement->Prepare("SELECT a, b, c FROM t WHERE a = ?");
    EXPECT_EQ(run(7), std::vector<std::string>{"7|49|993"}) << live;
    EXPECT_EQ(run(5), std::vector<std::string>{"5|35|NULL"}) << live;
    EXPECT_EQ(run(99), std::vector<std::string>{}) << live;
    EXPECT_EQ(run(7), std::vector<std::string>{"7|49|993"}) << live;
  }
  Statement->RequestLive = false;
  Statement->Prepare("SELECT a, b, c FROM t WHERE a = ?");
  EXPECT_EQ(run(3), std::vector<std::string>{"3|21|997"});
  // The table changes between runs of the handle.
  {
    TQueryStatement other(*Directory);
    for (const char* text : {"UPDATE t SET b = 1 WHERE a = 3", "DELETE FROM t WHERE a = 4",
                             "INSERT INTO t VALUES (99, 2, 3)"}) {
      other.Prepare(text);
      TDataCursor* cursor = nullptr;
      std::string plan;
      other.Execute(cursor, TStatementParams{}, false, plan);
    }
  }
  EXPECT_EQ(run(3), std::vector<std::string>{"3|1|997"});
  EXPECT_EQ(run(4), std::vector<std::string>{});
  EXPECT_EQ(run(99), std::vector<std::string>{"99|2|3"});
  // Other shapes of a WHERE on the unique key, each run twice on its handle.
  const struct {
    std::string Text;
    std::vector<std::string> Rows;
  } shapes[] = {
      {"SELECT a FROM t WHERE 6 = a", {"6"}},
      {"SELECT a FROM t WHERE a = 5000000000", {}},
      {"SELECT a FROM t WHERE a = -2", {}},
      {"SELECT b, COUNT(c) FROM t WHERE a = 6 GROUP BY b", {"42|1"}},
      {"SELECT DISTINCT b FROM t WHERE a = 10", {"20"}},
      {"SELECT a, b FROM t WHERE a = 10 AND b > 30", {}},
      {"SELECT a, b FROM t WHERE a = 10 OR a = 11", {"10|20", "11|27"}},
  };
  for (const auto& shape : shapes) {
    EXPECT_EQ(Rows(shape.Text), shape.Rows) << shape.Text;
    EXPECT_EQ(RunAgain(), shape.Rows) << shape.Text;
  }
  Statement->Prepare("SELECT a, b, c FROM t WHERE a = ?");
  // A parameter of another type than the last run's.
  descriptors[0].DataType = kTypeFloat;
  descriptors[0].PhysicalSize = 8;
  record.assign(9, 0);
  record[0] = 1;
  const double eight = 8.0;
  std::memcpy(&record[1], &eight, sizeof eight);
  {
    TDataCursor* cursor = nullptr;
    std::string plan;
    Statement->Execute(cursor, TStatementParams{descriptors, record, nullptr}, false, plan);
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(ReadRows(*cursor), std::vector<std::string>{"8|6|992"});
  }
}

TEST_F(ShortcutTest, ALeftJoinThroughAUniqueKeyStandsInNullsForMissingRows) {
  MakeTable(10);
  MustRun("CREATE TABLE u (k INTEGER, ta INTEGER, PRIMARY KEY (k))");
  const char* rows[] = {"(1, 2)", "(2, 40)", "(3, NULL)", "(4, 5)", "(5, 9)"};
  for (const char* row : rows) MustRun(std::string("INSERT INTO u VALUES ") + row);
  struct Case {
    std::string Text;
    std::vector<std::string> Rows;
    std::vector<std::string> WithoutNine;  // once the row a = 9 of t is gone
  } cases[] = {
      {"SELECT u.k, t.a, t.c FROM u LEFT OUTER JOIN t ON t.a = u.ta",
       {"1|2|998", "2|NULL|NULL", "3|NULL|NULL", "4|5|NULL", "5|9|991"},
       {"1|2|998", "2|NULL|NULL", "3|NULL|NULL", "4|5|NULL", "5|NULL|NULL"}},
      // A condition of the inner table's own, checked on the row the key finds.
      {"SELECT u.k, t.a FROM u LEFT OUTER JOIN t ON t.a = u.ta AND t.b > 20",
       {"1|NULL", "2|NULL", "3|NULL", "4|5", "5|NULL"},
       {"1|NULL", "2|NULL", "3|NULL", "4|5", "5|NULL"}},
      // An indexed one, which puts a filter on the inner table.
      {"SELECT u.k, t.a FROM u LEFT OUTER JOIN t ON t.a = u.ta AND t.c > 995",
       {"1|2", "2|NULL", "3|NULL", "4|NULL", "5|NULL"},
       {"1|2", "2|NULL", "3|NULL", "4|NULL", "5|NULL"}},
      {"SELECT u.k, t.a FROM u LEFT OUTER JOIN t ON t.a = u.ta WHERE t.a IS NULL",
       {"2|NULL", "3|NULL"},
       {"2|NULL", "3|NULL", "5|NULL"}},
      {"SELECT u.k, t.b FROM u INNER JOIN t ON t.a = u.ta", {"1|14", "4|35", "5|13"},
       {"1|14", "4|35"}},
  };
  auto sorted = [](std::vector<std::string> rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sorted(Rows(c.Text)), c.Rows) << c.Text;
    EXPECT_EQ(sorted(RunAgain()), c.Rows) << c.Text;
    // Again on the same handle after a row of the inner table went away, and after
    // it came back.
    {
      TQueryStatement other(*Directory);
      other.Prepare("DELETE FROM t WHERE a = 9");
      TDataCursor* cursor = nullptr;
      std::string plan;
      other.Execute(cursor, TStatementParams{}, false, plan);
    }
    EXPECT_EQ(sorted(RunAgain()), c.WithoutNine) << c.Text;
    {
      TQueryStatement other(*Directory);
      other.Prepare("INSERT INTO t VALUES (9, 13, 991)");
      TDataCursor* cursor = nullptr;
      std::string plan;
      other.Execute(cursor, TStatementParams{}, false, plan);
    }
    EXPECT_EQ(sorted(RunAgain()), c.Rows) << c.Text;
  }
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

// A walk over the rows reports the rounded share of the rows reached whenever it has
// grown by the session's step since the last report (by one point at least), and 100
// at the end.
TEST_F(ShortcutTest, AWalkReportsItsProgressAtEachStep) {
  struct TCase {
    int Rows;
    uint16_t Steps;  // the session's setting: the step is 100 / Steps
  };
  const TCase cases[] = {{1, 10}, {3, 100}, {7, 3}, {150, 100}, {150, 7}, {333, 200},
                         {333, 1}, {401, 0}, {999, 33}};
  for (const TCase& c : cases) {
    MakeTable(c.Rows);
    Session->SetProgressSteps(c.Steps);
    const int step = c.Steps == 0 ? 100 : 100 / c.Steps;
    std::vector<int> expected;
    int last = 0;
    bool reported = false;
    for (int row = 1; row <= c.Rows; ++row) {
      const auto percent = static_cast<int>(std::lround(row * 100.0 / c.Rows));
      if (reported && (percent < last + step || percent == last)) continue;
      last = std::min(percent, 100);
      reported = true;
      expected.push_back(last);
    }
    if (!reported || last != 100) expected.push_back(100);
    std::vector<int> seen;
    Statement->SetQueryProgressCallback(
        nullptr, [&](void*, uint16_t percent, bool&) { seen.push_back(percent); });
    const std::vector<std::string> rows = Rows("SELECT a FROM t WHERE b >= 0");
    Statement->SetQueryProgressCallback(nullptr, nullptr);
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(c.Rows));
    EXPECT_EQ(seen, expected) << c.Rows << " rows, steps " << c.Steps;
    MustRun("DROP TABLE t");
  }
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
