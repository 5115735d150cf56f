// Joins, IN sub-queries and their errors over small tables whose rows are chosen so
// that a LEFT JOIN row without a match would show the last row read of the unmatched
// table if its columns did not read NULL.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/core/error_codes.h"
#include "engine/sql/plan_writer.h"
#include "tests/engine/sql/sql_fixture.h"
#include "tests/engine/sql/sql_rows.h"

namespace vizara::test {
namespace {

class JoinStatementTest : public SqlFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    for (const char* text :
         {"CREATE TABLE p (id INTEGER, k INTEGER, name VARCHAR(10))",
          "CREATE TABLE q (k INTEGER, v INTEGER)", "CREATE TABLE r (v INTEGER, w VARCHAR(5))",
          "INSERT INTO p VALUES (1, 10, 'one')", "INSERT INTO p VALUES (2, 20, 'two')",
          "INSERT INTO p VALUES (3, 30, 'three')", "INSERT INTO q VALUES (10, 100)",
          "INSERT INTO q VALUES (10, 101)", "INSERT INTO q VALUES (30, 300)",
          "INSERT INTO r VALUES (100, 'a')", "INSERT INTO r VALUES (300, 'c')"}) {
      Run(text);
    }
    if (GetParam()) {
      Run("CREATE INDEX qk ON q (k)");
      Run("CREATE INDEX rv ON r (v)");
    }
  }
  std::vector<std::string> Run(const std::string& text) {
    const RunResult result = RunStatement(*Statement, text);
    EXPECT_EQ(result.Code, 0) << text << ": " << result.Message;
    if (result.Code != 0 || result.Cursor == nullptr) return {};
    std::vector<std::string> rows = ReadRows(*result.Cursor);
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

TEST_P(JoinStatementTest, RowsOfJoinsAndSubQueries) {
  struct Case {
    const char* Text;
    std::vector<std::string> Rows;
  };
  const Case cases[] = {
      {"SELECT p.id, q.v FROM p LEFT JOIN q ON p.k = q.k", {"1|100", "1|101", "2|NULL", "3|300"}},
      {"SELECT p.id, q.v FROM q RIGHT OUTER JOIN p ON p.k = q.k",
       {"1|100", "1|101", "2|NULL", "3|300"}},
      // The unmatched row reads NULL in a condition after the join ...
      {"SELECT p.id FROM p LEFT JOIN q ON p.k = q.k WHERE q.v IS NULL", {"2"}},
      {"SELECT p.id FROM p LEFT JOIN q ON p.k = q.k WHERE q.v = 300", {"3"}},
      // ... and in a later join.
      {"SELECT p.id, r.w FROM p LEFT JOIN q ON p.k = q.k LEFT JOIN r ON r.v = q.v",
       {"1|NULL", "1|a", "2|NULL", "3|c"}},
      {"SELECT p.id, r.w FROM p LEFT JOIN q ON p.k = q.k JOIN r ON r.v = q.v", {"1|a", "3|c"}},
      {"SELECT p.id, q.v FROM p, q WHERE p.k = q.k", {"1|100", "1|101", "3|300"}},
      {"SELECT p.id, q.v FROM q, p WHERE q.k = p.k AND q.v > 100", {"1|101", "3|300"}},
      {"SELECT p.id, q.v, r.w FROM p INNER JOIN q ON q.k = p.k INNER JOIN r ON r.v = q.v",
       {"1|100|a", "3|300|c"}},
      {"SELECT COUNT(*) FROM p, q", {"9"}},
      {"SELECT p.id FROM p LEFT JOIN q ON p.k = q.k AND q.v > 200", {"1", "2", "3"}},
      {"SELECT id FROM p WHERE k IN (SELECT k FROM q)", {"1", "3"}},
      {"SELECT id FROM p WHERE k NOT IN (SELECT k FROM q)", {"2"}},
      {"SELECT id FROM p WHERE k IN (SELECT k FROM q WHERE v > 200) OR id = 2", {"2", "3"}},
      {"SELECT DISTINCT p.id FROM p, q WHERE p.k = q.k", {"1", "3"}},
      {"SELECT p.name, COUNT(*) FROM p LEFT JOIN q ON q.k = p.k GROUP BY p.name",
       {"one|2", "three|1", "two|1"}},
      {"SELECT p.id, q.v FROM p JOIN q ON q.k = p.k ORDER BY q.v DESC TOP 1", {"3|300"}},
      // A RIGHT JOIN after other joins joins its table to all of them: an r row that
      // matches no (p, q) row reads NULL in both.
      {"SELECT p.id, q.v, r.w FROM p JOIN q ON q.k = p.k RIGHT JOIN r ON r.v = q.v AND r.w = 'c'",
       {"3|300|c", "NULL|NULL|a"}},
      {"SELECT r.w, p.id FROM r RIGHT JOIN q ON q.v = r.v RIGHT JOIN p ON p.k = q.k",
       {"NULL|1", "NULL|2", "a|1", "c|3"}},
      {"SELECT p.id, r.w FROM p LEFT JOIN q ON p.k = q.k RIGHT OUTER JOIN r ON r.v = q.v",
       {"1|a", "3|c"}},
      // A LEFT JOIN target's own WHERE condition sees the NULL row, never a filtered table.
      {"SELECT p.id FROM p LEFT JOIN q ON p.k = q.k WHERE q.v < 101 OR q.v IS NULL", {"1", "2"}},
      // Comparisons between tables in WHERE, with and without a join.
      {"SELECT p.id, q.v FROM p, q WHERE q.v > p.k * 10 AND p.k = q.k", {"1|101"}},
      {"SELECT p.id, q.v FROM p JOIN q ON p.k = q.k WHERE q.v - 100 > p.id", {"3|300"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(Run(c.Text), c.Rows);
  }
}

TEST_P(JoinStatementTest, JoinedAndMergedRowsFeedInsertAndOrderBy) {
  Run("INSERT INTO r SELECT q.v, p.name FROM p, q WHERE p.k = q.k AND q.v > 100");
  EXPECT_EQ(Run("SELECT v, w FROM r"),
            (std::vector<std::string>{"100|a", "101|one", "300|c", "300|three"}));
  const RunResult result =
      RunStatement(*Statement, "SELECT k FROM q UNION SELECT k FROM p ORDER BY k DESC");
  ASSERT_EQ(result.Code, 0) << result.Message;
  EXPECT_EQ(ReadRows(*result.Cursor), (std::vector<std::string>{"30", "20", "10"}));
}

TEST_P(JoinStatementTest, JoinTreesThatCannotBeBuiltAreRefused) {
  struct Case {
    const char* Text;
    const char* Message;
  };
  const Case cases[] = {
      {"SELECT p.id FROM p LEFT JOIN q ON q.k = r.v JOIN r ON r.v = p.k",
       "Table correlation name r in JOIN clause expression is invalid"},
      {"SELECT p.id FROM p JOIN q ON q.k = 10", "JOIN clause expression for table q is invalid"},
      {"SELECT r.w FROM r, p LEFT JOIN q ON p.k = q.k WHERE r.v = q.v",
       "Table correlation name q is the target of multiple join conditions in the WHERE or JOIN "
       "clause"},
      {"DELETE FROM p RIGHT JOIN q ON p.k = q.k", "p table cannot be the target of a RIGHT OUTER JOIN"},
      {"UPDATE p SET id = 5 FROM p RIGHT JOIN q ON p.k = q.k",
       "p table cannot be the target of a RIGHT OUTER JOIN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    const RunResult result = RunStatement(*Statement, c.Text);
    EXPECT_EQ(result.Code, VIZARA_SQLPARSE);
    EXPECT_EQ(result.Message.rfind(c.Message, 0), 0U) << result.Message;
  }
  EXPECT_EQ(Run("SELECT id FROM p"), (std::vector<std::string>{"1", "2", "3"}));
}

// UPDATE and DELETE over several tables change each row of their table that takes
// part in a joined row once; an UPDATE takes its values from that joined row.
TEST_P(JoinStatementTest, UpdateAndDeleteOverJoins) {
  const RunResult update =
      RunStatement(*Statement, "UPDATE q SET v = v + p.id FROM q, p WHERE q.k = p.k");
  ASSERT_EQ(update.Code, 0) << update.Message;
  EXPECT_EQ(Statement->RowsAffected, 3);
  EXPECT_EQ(Run("SELECT k, v FROM q"), (std::vector<std::string>{"10|101", "10|102", "30|303"}));
  const RunResult left = RunStatement(
      *Statement, "UPDATE p SET name = 'none' FROM p LEFT JOIN q ON p.k = q.k WHERE q.v IS NULL");
  ASSERT_EQ(left.Code, 0) << left.Message;
  EXPECT_EQ(Run("SELECT id, name FROM p"),
            (std::vector<std::string>{"1|one", "2|none", "3|three"}));
  const RunResult deleted =
      RunStatement(*Statement, "DELETE FROM q JOIN p ON p.k = q.k WHERE p.name = 'one'");
  ASSERT_EQ(deleted.Code, 0) << deleted.Message;
  EXPECT_EQ(Statement->RowsAffected, 2);
  EXPECT_EQ(Run("SELECT k, v FROM q"), (std::vector<std::string>{"30|303"}));
  const RunResult again = RunStatement(*Statement, "DELETE FROM p, q WHERE p.k = q.k");
  ASSERT_EQ(again.Code, 0) << again.Message;
  EXPECT_EQ(Run("SELECT id FROM p"), (std::vector<std::string>{"1", "2"}));
}

// Where an index serves the join condition the plan says how the filter of the inner
// table is optimised; where none does, it says that the table is read once and held
// by its integer join column.
TEST_P(JoinStatementTest, ThePlanSaysHowEachJoinedTableIsReached) {
  TDataCursor* cursor = nullptr;
  std::string plan;
  Statement->Prepare("SELECT p.id, q.v FROM p LEFT JOIN q ON p.k = q.k");
  Statement->Execute(cursor, TStatementParams{}, true, plan);
  const std::string note =
      "NOTE: No index serves the join condition of the q table (q), so the table will \r\n"
      "be read once and its rows held in memory by the value of q.k, which each row of \r\n"
      "the tables joined before it looks up";
  if (GetParam()) {
    EXPECT_NE(plan.find("The expression:\r\n\r\np.k = q.k\r\n\r\nis OPTIMIZED\r\n"),
              std::string::npos)
        << plan;
    EXPECT_EQ(plan.find(note), std::string::npos) << plan;
  } else {
    EXPECT_NE(plan.find(note), std::string::npos) << plan;
  }
}

TEST_P(JoinStatementTest, ThePlanIsFramedAndWrappedAtEightyColumns) {
  TDataCursor* cursor = nullptr;
  std::string plan;
  const std::string text =
      "SELECT p.id, q.v, r.w FROM p JOIN q ON q.k = p.k JOIN r ON r.v = q.v WHERE "
      "p.name <> 'a quoted literal that is long enough to run past the end of the line, by a long way' "
      "AND p.id IN (SELECT id FROM p WHERE k > 5)";
  Statement->Prepare(text);
  Statement->Execute(cursor, TStatementParams{}, true, plan);
  const std::string equals(80, '=');
  const std::string dashes(80, '-');
  EXPECT_EQ(plan.rfind(equals + "\r\nSQL statement (Executed with 4.25 Build 4)\r\n" + equals +
                       "\r\n\r\nSELECT p.id",
                       0),
            0U)
      << plan;
  // The sub-query's report stands after the statement's header.
  const auto sub = plan.find(dashes + "\r\nSub-query\r\n" + dashes);
  EXPECT_NE(sub, std::string::npos) << plan;
  EXPECT_LT(sub, plan.find("Join Ordering")) << plan;
  EXPECT_NE(plan.find("\r\n" + equals + "\r\n>>>>> 2 rows affected in "), std::string::npos)
      << plan;
  EXPECT_EQ(plan.substr(plan.size() - 92), " seconds\r\n" + equals + "\r\n") << plan;
  // Every line fits in 80 columns except the one that holds the quoted literal whole.
  std::size_t start = 0;
  int longLines = 0;
  while (start < plan.size()) {
    const std::size_t end = plan.find("\r\n", start);
    const std::string line = plan.substr(start, end - start);
    if (line.size() > 80) {
      ++longLines;
      EXPECT_NE(line.find("'a quoted literal that is long enough to run past the end of the line, by a long way'"),
                std::string::npos)
          << line;
    }
    start = end + 2;
  }
  EXPECT_GE(longLines, 1) << plan;
}

TEST_P(JoinStatementTest, ThePlanTellsHowASingleTableWhereIsApplied) {
  TDataCursor* cursor = nullptr;
  std::string plan;
  Statement->Prepare("SELECT v FROM q WHERE k = 10");
  Statement->Execute(cursor, TStatementParams{}, true, plan);
  const std::string expected =
      GetParam() ? "WHERE Clause Execution\r\n----------------------\r\n\r\nThe expression:\r\n\r\n"
                   "k = 10\r\n\r\nis OPTIMIZED, covers "
                 : "WHERE Clause Execution\r\n----------------------\r\n\r\nThe expression:\r\n\r\n"
                   "k = 10\r\n\r\nis UN-OPTIMIZED and will be applied to each candidate row in the q "
                   "table (q) as \r\nthe result set is generated\r\n";
  EXPECT_NE(plan.find(expected), std::string::npos) << plan;
}

// The plan of a statement, the seconds masked and CR LF written as LF.
std::string PlanLines(TQueryStatement& statement, const std::string& text) {
  TDataCursor* cursor = nullptr;
  std::string plan;
  statement.Prepare(text);
  statement.Execute(cursor, TStatementParams{}, true, plan);
  // Built by appending: g++ 12 at -O3 misreads an in-place replace.
  std::string masked;
  for (std::size_t at = 0;;) {
    const std::size_t found = plan.find(" rows affected in ", at);
    if (found == std::string::npos) {
      masked.append(plan, at, std::string::npos);
      break;
    }
    const std::size_t from = found + 18;
    masked.append(plan, at, from - at);
    masked.push_back('S');
    at = plan.find(" seconds", from);
  }
  std::string lines;
  for (std::size_t at = 0; at < masked.size();) {
    const std::size_t end = masked.find("\r\n", at);
    lines.append(masked, at, end - at);
    lines.push_back('\n');
    at = end + 2;
  }
  return lines;
}

// Whole plans (with the indexes, which the plans name): an optimised single-table
// WHERE with a quoted literal too long for a line, a three-table join that keeps its
// order (fewer rows first would leave both joins without an index), and an IN
// sub-query.
TEST_P(JoinStatementTest, GoldenPlans) {
  if (!GetParam()) GTEST_SKIP() << "the plans name the indexes";
  struct Case {
    const char* Text;
    const char* Golden;
  };
  const Case cases[] = {
      {"SELECT v, w FROM r WHERE v = 100 AND w <> 'a quoted literal that is far too long to stand "
       "on one line of the plan, whatever'",
       R"(================================================================================
SQL statement (Executed with 4.25 Build 4)
================================================================================

SELECT v, w FROM r WHERE v = 100 AND w <> 
'a quoted literal that is far too long to stand on one line of the plan, whatever'

Tables Involved
---------------

r (r) table opened shared, has 2 rows

Result Set Generation
---------------------

Result set will be canned

Result set will consist of one or more rows

WHERE Clause Execution
----------------------

The expression:

v = 100 AND w <> 
'a quoted literal that is far too long to stand on one line of the plan, whatever'

is PARTIALLY-OPTIMIZED, covers 1 rows or index keys, costs 52 bytes, and will 
be applied to the r table (r) before any joins

================================================================================
>>>>> 1 rows affected in S seconds
================================================================================
)"},
      {"SELECT p.id, q.v, r.w FROM p JOIN q ON q.k = p.k JOIN r ON r.v = q.v WHERE p.id < 3",
       R"(================================================================================
SQL statement (Executed with 4.25 Build 4)
================================================================================

SELECT p.id, q.v, r.w FROM p JOIN q ON q.k = p.k JOIN r ON r.v = q.v WHERE p.id 
< 3

Tables Involved
---------------

p (p) table opened shared, has 3 rows
q (q) table opened shared, has 3 rows
r (r) table opened shared, has 2 rows

Result Set Generation
---------------------

Result set will be canned

Result set will consist of one or more rows

WHERE Clause Execution
----------------------

Join Ordering
-------------

The driver table is the p table (p)

The p table (p) is joined to the q table (q) with the INNER JOIN expression:

q.k = p.k

The q table (q) is joined to the r table (r) with the INNER JOIN expression:

r.v = q.v

Optimizer will attempt to re-order the joins to a more optimal order
Use the NOJOINOPTIMIZE clause at the end of the SQL statement to force the 
optimizer to leave the joins in their declared order

The joins are already in optimal order and cannot be optimized any further

The expression:

p.id < 3

is UN-OPTIMIZED, covers 3 rows or index keys, costs 144 bytes, and will be 
applied to the p table (p) before any joins

Join Execution
--------------

Costs ARE NOT being taken into account when executing this join
Use the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force the 
optimizer to consider costs when optimizing this join

The expression:

q.k = p.k

is OPTIMIZED

The expression:

r.v = q.v

is OPTIMIZED

================================================================================
>>>>> 1 rows affected in S seconds
================================================================================
)"},
      {"SELECT id FROM p WHERE k IN (SELECT k FROM q WHERE v > 100)", R"(================================================================================
SQL statement (Executed with 4.25 Build 4)
================================================================================

SELECT id FROM p WHERE k IN (SELECT k FROM q WHERE v > 100)

--------------------------------------------------------------------------------
Sub-query
--------------------------------------------------------------------------------

SELECT k FROM q WHERE v > 100

Tables Involved
---------------

q (q) table opened shared, has 3 rows

Result Set Generation
---------------------

Result set will be canned

Result set will consist of one or more rows

WHERE Clause Execution
----------------------

The expression:

v > 100

is UN-OPTIMIZED and will be applied to each candidate row in the q table (q) as 
the result set is generated

--------------------------------------------------------------------------------

Tables Involved
---------------

p (p) table opened shared, has 3 rows

Result Set Generation
---------------------

Result set will be canned

Result set will consist of one or more rows

WHERE Clause Execution
----------------------

The expression:

k IN (SELECT k FROM q WHERE v > 100)

is UN-OPTIMIZED and will be applied to each candidate row in the p table (p) as 
the result set is generated

Sub-Query Execution
-------------------

The expression:

k IN (SELECT k FROM q WHERE v > 100)

is OPTIMIZED and will be answered from the 2 values of the sub-query held in 
memory

================================================================================
>>>>> 2 rows affected in S seconds
================================================================================
)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    const std::string lines = PlanLines(*Statement, c.Text);
    EXPECT_TRUE(lines == c.Golden) << lines;
  }
}

TEST(PlanWrapping, BreaksAfterSpaceCommaOrHyphenOutsideQuotes) {
  struct Case {
    std::string Text;
    std::size_t Width;
    std::string Wrapped;
  };
  const Case cases[] = {
      {"one two three", 8, "one two \r\nthree"},
      {"alpha,beta-gamma", 7, "alpha,\r\nbeta-\r\ngamma"},
      {"x 'a b c d e' y", 6, "x \r\n'a b c d e' \r\ny"},
      {"unbreakable", 4, "unbreakable"},
      {"short", 80, "short"},
      {"a\nbb cc", 4, "a\nbb \r\ncc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WrapPlanText(c.Text, c.Width), c.Wrapped) << c.Text;
  }
}

// A condition on the joined table alone holds in ON for the rows it holds for in the
// WHERE: it is checked in the prepared form its filter answers, where a pattern of "%"
// alone holds for a NULL too. With and without the index, the joined table's rows come
// through its filters or from a held copy, which checks the conditions itself.
TEST_P(JoinStatementTest, ConditionsOfTheJoinedTableAloneHoldInOnAsInWhere) {
  Run("INSERT INTO r VALUES (100, NULL)");
  const char* conditions[] = {"r.w LIKE '%'", "r.w LIKE 'a%'", "NOT (r.w LIKE 'a%')",
                              "r.w LIKE '%%'", "r.w IS NULL", "r.w > 'b'"};
  for (const char* condition : conditions) {
    SCOPED_TRACE(condition);
    const std::string join = "SELECT q.k, r.w FROM q INNER JOIN r ON r.v = q.v";
    const std::vector<std::string> where = Run(join + " WHERE " + condition);
    EXPECT_EQ(Run(join + " AND " + condition), where);
    EXPECT_EQ(Run(join + " AND " + condition + " NOJOINOPTIMIZE"), where);
  }
  EXPECT_EQ(Run("SELECT q.k, r.w FROM q INNER JOIN r ON r.v = q.v AND r.w LIKE '%'"),
            (std::vector<std::string>{"10|NULL", "10|a", "30|c"}));
  // The NULL row of r matches in ON, beside the row of q that matches nothing.
  EXPECT_EQ(Run("SELECT q.k, r.w FROM q LEFT OUTER JOIN r ON r.v = q.v AND r.w LIKE '%'"),
            (std::vector<std::string>{"10|NULL", "10|NULL", "10|a", "30|c"}));
}

// A joined table that no index reaches is read once and its rows held in memory by the
// join column; the rows held keep only the columns the statement reads. Each column
// here is read by one clause alone, and every clause must still find its values.
TEST_P(JoinStatementTest, AHeldTableGivesEveryColumnEachClauseReads) {
  Run("CREATE TABLE h (a INTEGER, b VARCHAR(8), c INTEGER, d FLOAT, e INTEGER, k INTEGER)");
  for (const char* row : {"1, 'x', 5, 1.5, 7, 10", "2, 'y', 6, 2.5, 8, 10", "3, 'z', 7, NULL, 9, 30"}) {
    Run(std::string("INSERT INTO h VALUES (") + row + ")");
  }
  struct Case {
    const char* Text;
    std::vector<std::string> Rows;
  };
  const Case cases[] = {
      {"SELECT p.id, h.b FROM p JOIN h ON h.k = p.k", {"1|x", "1|y", "3|z"}},
      {"SELECT p.id FROM p JOIN h ON h.k = p.k WHERE h.c > 5", {"1", "3"}},
      {"SELECT p.id, h.a FROM p JOIN h ON h.k = p.k AND h.e <> 8", {"1|1", "3|3"}},
      {"SELECT p.id, h.e FROM p JOIN h ON h.k = p.k ORDER BY 2 DESC TOP 1", {"3|9"}},
      {"SELECT p.id, SUM(h.e) FROM p JOIN h ON h.k = p.k GROUP BY p.id", {"1|15", "3|9"}},
      {"SELECT h.b, COUNT(*) FROM p JOIN h ON h.k = p.k GROUP BY h.b", {"x|1", "y|1", "z|1"}},
      {"SELECT p.id, h.a + h.c FROM p LEFT JOIN h ON h.k = p.k", {"1|6", "1|8", "2|NULL", "3|10"}},
      {"SELECT p.id FROM p JOIN h ON h.k = p.k WHERE h.d IS NULL", {"3"}},
      {"SELECT p.id FROM p JOIN h ON h.k = p.k WHERE h.a IN (SELECT v - 99 FROM q)", {"1", "1"}},
      {"SELECT h.* FROM p JOIN h ON h.k = p.k WHERE p.id = 3", {"3|z|7|NULL|9|30"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.Text), c.Rows) << c.Text;
  TDataCursor* cursor = nullptr;
  std::string plan;
  Statement->Prepare(cases[0].Text);
  Statement->Execute(cursor, TStatementParams{}, true, plan);
  EXPECT_NE(plan.find("its rows held in memory by the value of h.k"), std::string::npos) << plan;
}

// A float of -0.0 equals the integer 0, whether the integer is looked up through an
// index or read row by row.
TEST_P(JoinStatementTest, ANegativeZeroJoinsTheZeroOfAnIntegerColumn) {
  Run("CREATE TABLE f (id INTEGER, x FLOAT)");
  Run("INSERT INTO f VALUES (1, 0.0)");
  Run("INSERT INTO f VALUES (2, 2.5)");
  Run("UPDATE f SET x = x * -1.0");
  Run("INSERT INTO q VALUES (0, 7)");
  EXPECT_EQ(Run("SELECT f.id, q.v FROM f JOIN q ON q.k = f.x"), (std::vector<std::string>{"1|7"}));
  EXPECT_EQ(Run("SELECT f.id, q.v FROM f LEFT JOIN q ON q.k = f.x"),
            (std::vector<std::string>{"1|7", "2|NULL"}));
  EXPECT_EQ(Run("SELECT v FROM q WHERE k = -0.0"), (std::vector<std::string>{"7"}));
}

// A fraction equals no whole number: the index of a narrow integer column must not
// be asked for the key of 2.5, which it cannot hold.
TEST_P(JoinStatementTest, AFractionJoinsNoRowOfANarrowIntegerColumn) {
  Run("CREATE TABLE f (id INTEGER, x FLOAT)");
  Run("CREATE TABLE w (k WORD, s SMALLINT)");
  for (const char* row : {"1, 2.0", "2, 2.5", "3, -0.5", "4, NULL", "5, 70000.0"}) {
    Run(std::string("INSERT INTO f VALUES (") + row + ")");
  }
  for (const char* row : {"0, 0", "2, 2", "3, -3"}) Run(std::string("INSERT INTO w VALUES (") + row + ")");
  if (GetParam()) {
    Run("CREATE INDEX wk ON w (k)");
    Run("CREATE INDEX ws ON w (s)");
  }
  EXPECT_EQ(Run("SELECT f.id, w.k FROM f JOIN w ON w.k = f.x"), (std::vector<std::string>{"1|2"}));
  EXPECT_EQ(Run("SELECT f.id, w.s FROM f LEFT JOIN w ON w.s = f.x"),
            (std::vector<std::string>{"1|2", "2|NULL", "3|NULL", "4|NULL", "5|NULL"}));
  EXPECT_EQ(Run("SELECT f.id FROM f WHERE f.x IN (SELECT k FROM w)"),
            (std::vector<std::string>{"1"}));
  EXPECT_EQ(Run("SELECT f.id FROM f WHERE (f.x + 0.5) IN (SELECT s + 0 FROM w)"),
            (std::vector<std::string>{"3"}));
  // Beyond the column's range: no row, with the index as without it.
  EXPECT_EQ(Run("SELECT k FROM w WHERE k = 1e300"), (std::vector<std::string>{}));
  EXPECT_EQ(Run("SELECT k FROM w WHERE k < 1e300"), (std::vector<std::string>{"0", "2", "3"}));
  EXPECT_EQ(Run("SELECT k FROM w WHERE k IN (70000.0, 2)"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(Run("SELECT s FROM w WHERE s BETWEEN -1e300 AND 0.5"), (std::vector<std::string>{"-3", "0"}));
  EXPECT_EQ(Run("SELECT f.id FROM f JOIN w ON w.k = f.x * 1e300"), (std::vector<std::string>{}));
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutIndexes, JoinStatementTest, ::testing::Bool());

}  // namespace
}  // namespace vizara::test
