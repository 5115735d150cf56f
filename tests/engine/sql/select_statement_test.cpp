// SELECT, INSERT, UPDATE and DELETE on one table, run through the statement handle
// against real table files. The cases run with and without an index that serves the
// WHERE, and with a live and a canned result where both are possible.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "tests/engine/sql/sql_fixture.h"
#include "tests/engine/sql/sql_rows.h"

namespace vizara::test {
namespace {

// The helpers run everything on the fixture's one Statement. Settings such as RequestLive stay in
// force until a test changes them, and LiveResult or RowsAffected is read right after the
// statement it belongs to, before another runs on the same handle.
class StatementTest : public SqlFixture {
 protected:
  RunResult Run(const std::string& text) { return RunStatement(*Statement, text); }
  // A failure is recorded and the test goes on, since a fatal assertion cannot be used in a
  // function that returns a value. Callers must therefore cope with a result that has no cursor.
  RunResult MustRun(const std::string& text) {
    RunResult result = Run(text);
    EXPECT_EQ(result.Code, 0) << text << ": " << result.Message;
    return result;
  }
  // Each row is one string, its columns joined by "|" and a NULL written as NULL. Without a cursor
  // the list is empty, so a failed SELECT looks like one without rows, apart from the failure
  // MustRun has recorded.
  std::vector<std::string> Rows(const std::string& text) {
    RunResult result = MustRun(text);
    if (result.Cursor == nullptr) return {};
    return ReadRows(*result.Cursor);
  }
  std::vector<std::string> Names(const std::string& text) {
    RunResult result = MustRun(text);
    if (result.Cursor == nullptr) return {};
    return ColumnNames(*result.Cursor);
  }
  // The index covers a alone: conditions and orders on b or c have no index in either setting.
  void MakeTable(bool indexed) {
    MustRun("CREATE TABLE t (a INTEGER, b VARCHAR(10), c INTEGER, s SMALLINT)");
    if (indexed) MustRun("CREATE INDEX ia ON t (a)");
  }
  // Each string is the inside of a VALUES list in the order a, b, c, s, with texts already quoted.
  void Fill(const std::vector<std::string>& rows) {
    for (const std::string& values : rows) MustRun("INSERT INTO t VALUES (" + values + ")");
  }
};

// ---- Names ----

TEST_F(StatementTest, ResultColumnsAreNamedUniquely) {
  MakeTable(false);
  const std::string alias70(70, 'q');
  const std::string last60(60, 'q');
  // A repeated name takes the suffix _1, also when the first use comes from the star. RecordID
  // takes it at its first use, as a column or as an alias. An alias of 70 characters is cut to 60.
  const struct {
    std::string Text;
    std::vector<std::string> Names;
  } cases[] = {
      {"SELECT a, a FROM t", {"a", "a_1"}},
      {"SELECT RecordID FROM t", {"RecordID_1"}},
      {"SELECT a AS RecordID FROM t", {"RecordID_1"}},
      {"SELECT SUM(a), SUM(a) FROM t", {"Sum Of a", "Sum Of a_1"}},
      {"SELECT a + 1, a + 2 FROM t", {"Expression", "Expression_1"}},
      {"SELECT COUNT(*) FROM t", {"Count Of *"}},
      {"SELECT AVG(a + 1), MIN(c) FROM t", {"Average Of Expr", "Min Of c"}},
      {"SELECT a AS " + alias70 + " FROM t", {last60}},
      {"SELECT *, a FROM t", {"a", "b", "c", "s", "a_1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Names(c.Text), c.Names) << c.Text;
}

// ---- Live or canned ----

TEST_F(StatementTest, LiveOnlyWhereTheDriverCursorCanBeTheResult) {
  // With the index on a, ORDER BY a can stay live while ORDER BY c cannot.
  MakeTable(true);
  MustRun("CREATE TABLE m (a INTEGER, k MEMO)");
  const struct {
    std::string Text;
    bool Live;
  } cases[] = {
      {"SELECT * FROM t", true},
      {"SELECT a, c * 2 FROM t WHERE c > 1", true},
      {"SELECT COUNT(*) FROM t", false},
      {"SELECT * FROM t ORDER BY a", true},
      {"SELECT * FROM t ORDER BY c", false},
      {"SELECT DISTINCT a FROM t", false},
      {"SELECT * FROM t TOP 2", false},
      {"SELECT a, UPPER(k) FROM m", false},
      {"SELECT a, k FROM m", true},
  };
  // This is a request only: the statement falls back to a canned result where it must, and
  // LiveResult tells which was given.
  Statement->RequestLive = true;
  for (const auto& c : cases) {
    RunResult result = MustRun(c.Text);
    EXPECT_EQ(Statement->LiveResult, c.Live) << c.Text;
    EXPECT_EQ(Statement->ResultIsSourceCursor, c.Live) << c.Text;
  }
  // The sub-queries are the server's in a remote session.
  MustRun("INSERT INTO t SELECT * FROM t");
  if (!Remote()) {
    // The SELECT reads the table being filled, so it is canned although live results are still
    // requested.
    EXPECT_FALSE(Query().Prepared.SubQueries.front()->Prepared.LiveResult);
  }
  // Source and target differ here, so the sub-query may be live. t is empty, so this adds nothing
  // to m and the counts below start from no rows.
  MustRun("INSERT INTO m (a) SELECT a FROM t");
  if (!Remote()) {
    EXPECT_TRUE(Query().Prepared.SubQueries.front()->Prepared.LiveResult);
  }
  // A BLOB's NULL state and its count come from its reference.
  MustRun("INSERT INTO m VALUES (100, 'long text')");
  MustRun("INSERT INTO m (a) VALUES (1)");
  Statement->RequestLive = false;
  EXPECT_EQ(Rows("SELECT COUNT(k), COUNT(*) FROM m"), std::vector<std::string>{"1|2"});
  EXPECT_EQ(Rows("SELECT a FROM m WHERE k IS NOT NULL"), std::vector<std::string>{"100"});
  EXPECT_EQ(Rows("SELECT a, k FROM m WHERE k IS NULL OR a > 50 ORDER BY a"),
            (std::vector<std::string>{"1|NULL", "100|long text"}));
  Statement->RequestLive = false;
  MustRun("SELECT * FROM t");
  // The same text was live above; without the request it is canned again.
  EXPECT_FALSE(Statement->LiveResult);
}

// ---- Errors ----

TEST_F(StatementTest, StatementErrorsNameTheirPlace) {
  MakeTable(false);
  MustRun("CREATE TABLE u (a INTEGER, b INTEGER)");
  // Column counts from 1, and 0 means that the place is not checked. In SELECT SUM(MAX(a)) the
  // outer SUM starts at 8; in the first INSERT, 19 is the b that has no value.
  const struct {
    std::string Text;
    std::string Message;
    int32_t Column;
  } cases[] = {
      {"SELECT a FROM t HAVING a > 1", "A GROUP BY clause must exist in order to use the HAVING clause", 0},
      {"SELECT a, COUNT(*) FROM t",
       "Invalid use of aggregate function(s), the necessary GROUP BY clause is missing", 0},
      {"SELECT SUM(MAX(a)) FROM t", "Invalid nesting of aggregate functions", 8},
      {"INSERT INTO t (a, b) VALUES (1)", "The number of columns must match match the number of values", 19},
      {"INSERT INTO t (a) VALUES (1, 2)", "The number of columns must match match the number of values", 16},
      {"UPDATE t SET x.a = 1 FROM t, u x",
       "Only columns from the table being updated can be assigned a value", 0},
      {"SELECT SUM(a) + b FROM t GROUP BY b", "Invalid use of non-aggregated column in expression", 17},
      {"SELECT a FROM t GROUP BY b HAVING SUM(c) > 5",
       "Expression in HAVING clause not found in source columns", 0},
      {"SELECT t.* AS x FROM t", "Invalid use of column correlation name x", 0},
  };
  for (const auto& c : cases) {
    const RunResult result = Run(c.Text);
    EXPECT_EQ(result.Code, 11949) << c.Text;
    // The message is searched for the text, not compared whole, so it may hold more around it.
    EXPECT_NE(result.Message.find(c.Message), std::string::npos) << c.Text << ": " << result.Message;
    if (c.Column != 0) {
      EXPECT_EQ(result.Column, c.Column) << c.Text << ": " << result.Message;
    }
  }
  // A constant beside an aggregate needs no GROUP BY.
  MustRun("SELECT 'k', COUNT(*) FROM t");
}

// ---- Cases with and without an index, live and canned ----

class StatementCaseTest : public StatementTest,
                          public ::testing::WithParamInterface<std::tuple<bool, bool>> {
 protected:
  // The table is made after the base class has set up the Statement it runs on. The first
  // parameter chooses the index, the second a live request; the expected rows are the same for all
  // four pairs.
  void SetUp() override {
    StatementTest::SetUp();
    MakeTable(std::get<0>(GetParam()));
    Statement->RequestLive = std::get<1>(GetParam());
  }
};

TEST_P(StatementCaseTest, AggregatesOverEmptyAndSmallTables) {
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM t"), std::vector<std::string>{"0"});
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM t WHERE a > 5"), std::vector<std::string>{"0"});
  // Over no rows COUNT gives 0, but SUM and MIN give NULL.
  EXPECT_EQ(Rows("SELECT SUM(a) FROM t"), std::vector<std::string>{"NULL"});
  EXPECT_EQ(Rows("SELECT MIN(a) FROM t"), std::vector<std::string>{"NULL"});
  // The NULL must not win MIN, and the negative value shows that MAX does not start from 0.
  Fill({"NULL, 'n', 1, 1", "-5, 'm', 2, 2"});
  EXPECT_EQ(Rows("SELECT MAX(a) FROM t"), std::vector<std::string>{"-5"});
  EXPECT_EQ(Rows("SELECT MIN(a) FROM t"), std::vector<std::string>{"-5"});
  EXPECT_EQ(Rows("SELECT COUNT(a), COUNT(*) FROM t"), std::vector<std::string>{"1|2"});
  // The integer average is cut: (1 + 2) / 2 gives 1.
  EXPECT_EQ(Rows("SELECT AVG(c) FROM t"), std::vector<std::string>{"1"});
  // One value has a deviation of 0, not NULL.
  EXPECT_EQ(Rows("SELECT STDDEV(c) FROM t WHERE c = 2"), std::vector<std::string>{"0"});
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM t WHERE a = -5"), std::vector<std::string>{"1"});
  MustRun("DELETE FROM t");
  Fill({"1, 'x', 1, 1", "2, 'y', 2, 2", "3, 'z', 3, 3"});
  // RUNSUM carries its total from group to group: 1, then 1 + 2, then 3 + 3.
  EXPECT_EQ(Rows("SELECT a, RUNSUM(c) FROM t GROUP BY a ORDER BY a"),
            (std::vector<std::string>{"1|1", "2|3", "3|6"}));
  // The squared differences from the mean 2 add up to 2; divided by n - 1 = 2 that gives 1, whose
  // root is 1.
  EXPECT_EQ(Rows("SELECT STDDEV(c) FROM t"), std::vector<std::string>{"1"});
  EXPECT_EQ(Rows("SELECT SUM(c) * 2, COUNT(*) FROM t WHERE a >= 2"), std::vector<std::string>{"10|2"});
}

TEST_P(StatementCaseTest, WhereOrderGroupDistinctAndTop) {
  // The rows go in out of order, so insertion order cannot pass for a sorted result.
  Fill({"3, 'c', 10, 1", "1, 'a', 20, 2", "2, 'b', 10, 3", "5, 'e', 30, 4", "4, 'd', 20, 5"});
  EXPECT_EQ(Rows("SELECT a, b FROM t WHERE a > 2 ORDER BY a"),
            (std::vector<std::string>{"3|c", "4|d", "5|e"}));
  EXPECT_EQ(Rows("SELECT a FROM t WHERE a >= 2 AND c = 10 ORDER BY a DESC"),
            (std::vector<std::string>{"3", "2"}));
  // The second condition computes on a, and the OR joins it to one on b, so the index on a alone
  // does not answer this WHERE.
  EXPECT_EQ(Rows("SELECT a FROM t WHERE b LIKE 'd%' OR a + 0 = 1 ORDER BY a"),
            (std::vector<std::string>{"1", "4"}));
  EXPECT_EQ(Rows("SELECT c, COUNT(*), SUM(a) FROM t GROUP BY c ORDER BY c"),
            (std::vector<std::string>{"10|2|5", "20|2|5", "30|1|5"}));
  // The group 30 has a single row and is dropped by HAVING.
  EXPECT_EQ(Rows("SELECT c, MAX(a), COUNT(*) FROM t GROUP BY c HAVING COUNT(*) > 1 "
                 "ORDER BY c DESC"),
            (std::vector<std::string>{"20|4|2", "10|3|2"}));
  EXPECT_EQ(Rows("SELECT DISTINCT c FROM t ORDER BY c"),
            (std::vector<std::string>{"10", "20", "30"}));
  EXPECT_EQ(Rows("SELECT a FROM t ORDER BY a TOP 2"), (std::vector<std::string>{"1", "2"}));
  // Rows 1 and 4 tie at c = 20 for the second place, and a decides for 1.
  EXPECT_EQ(Rows("SELECT a, c FROM t ORDER BY c DESC, a TOP 2"),
            (std::vector<std::string>{"5|30", "1|20"}));
  EXPECT_EQ(Rows("SELECT DISTINCT c FROM t ORDER BY c DESC TOP 2"),
            (std::vector<std::string>{"30", "20"}));
  // Both rows give 30 (1 * 10 + 20 and 2 * 10 + 10), so the tie leaves the expected list the same.
  EXPECT_EQ(Rows("SELECT a * 10 + c AS v FROM t WHERE a < 3 ORDER BY v"),
            (std::vector<std::string>{"30", "30"}));
}

TEST_P(StatementCaseTest, InsertUpdateDeleteCountTheirRows) {
  Fill({"1, 'a', 10, 1", "2, 'b', 20, 2", "3, 'c', 30, 3"});
  MustRun("UPDATE t SET c = c + a, b = 'u' WHERE a >= 2");
  EXPECT_EQ(Statement->RowsAffected, 2);
  EXPECT_EQ(Rows("SELECT a, b, c FROM t ORDER BY a"),
            (std::vector<std::string>{"1|a|10", "2|u|22", "3|u|33"}));
  // This moves each key up to where the next row's was. A walk along the index that met a moved
  // row again would change it twice; the count of 3 and the values 2, 3, 4 rule that out.
  MustRun("UPDATE t SET a = a + 1");
  EXPECT_EQ(Statement->RowsAffected, 3);
  EXPECT_EQ(Rows("SELECT a FROM t ORDER BY a"), (std::vector<std::string>{"2", "3", "4"}));
  // The new rows 13 and 14 also satisfy a > 2, so the SELECT must not see them. The column b is
  // not named and becomes NULL.
  MustRun("INSERT INTO t (a, c) SELECT a + 10, c FROM t WHERE a > 2");
  EXPECT_EQ(Statement->RowsAffected, 2);
  EXPECT_EQ(Rows("SELECT a, b, c FROM t WHERE a > 10 ORDER BY a"),
            (std::vector<std::string>{"13|NULL|22", "14|NULL|33"}));
  // The rows 4, 13 and 14 go.
  MustRun("DELETE FROM t WHERE a > 3");
  EXPECT_EQ(Statement->RowsAffected, 3);
  EXPECT_EQ(Rows("SELECT a FROM t ORDER BY a"), (std::vector<std::string>{"2", "3"}));
  // The copy takes the two rows present at its start and ends at four, without reading its own
  // inserts.
  MustRun("INSERT INTO t SELECT * FROM t");
  EXPECT_EQ(Statement->RowsAffected, 2);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM t"), std::vector<std::string>{"4"});
}

INSTANTIATE_TEST_SUITE_P(IndexAndResult, StatementCaseTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()));

}  // namespace
}  // namespace vizara::test
