// Grouping and DISTINCT held in memory: the groups (and the rows DISTINCT has kept)
// live in a hash table while the rows go by and reach the result table at the end.
// Every statement gives the same rows in the same order with the groups held, with
// none held (every group goes to the result table as it appears) and with a memory
// bound reached half-way, after which the rest goes through the result table.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <utility>
#include <vector>

#include "engine/sql/group_memory.h"
#include "tests/engine/sql/sql_fixture.h"
#include "tests/engine/sql/sql_rows.h"

namespace vizara::test {
namespace {

class GroupingTest : public SqlFixture {
 protected:
  void TearDown() override {
    TGroupMemory::SetLimit(kDefaultLimit);
    SqlFixture::TearDown();
  }
  // The rows of the text with the given memory bound.
  std::vector<std::string> RowsWithin(const std::string& text, std::size_t limit) {
    TGroupMemory::SetLimit(limit);
    std::vector<std::string> rows = Rows(text);
    TGroupMemory::SetLimit(kDefaultLimit);
    return rows;
  }
  // The rows held in memory, checked against the rows with nothing held and with the
  // bound reached after about a third of the groups.
  std::vector<std::string> Checked(const std::string& text, std::size_t partLimit) {
    const std::vector<std::string> held = Rows(text);
    EXPECT_EQ(RowsWithin(text, 0), held) << text << " (nothing held)";
    EXPECT_EQ(RowsWithin(text, partLimit), held) << text << " (bound reached)";
    return held;
  }
  // t: n rows; g with NULLs and ties, s text with NULLs, f FLOAT, m MONEY, d DECIMAL,
  // flag BOOLEAN.
  void MakeTable(int n) {
    MustRun(
        "CREATE TABLE t (id INTEGER, g INTEGER, s VARCHAR(12), f FLOAT, m MONEY, "
        "d DECIMAL(10,2), flag BOOLEAN, PRIMARY KEY (id))");
    MustRun("START TRANSACTION");
    for (int i = 1; i <= n; ++i) {
      const std::string g = i % 7 == 0 ? "NULL" : std::to_string((i * 13) % 23);
      const std::string s = i % 11 == 0 ? "NULL" : "'k" + std::to_string(i % 9) + "'";
      std::string text = "INSERT INTO t VALUES (";
      text += std::to_string(i) + ", " + g + ", " + s + ", ";
      text += std::to_string(i % 5) + ".25, " + std::to_string(i % 4) + ".5, ";
      text += std::to_string(i % 6) + ".75, ";
      text += i % 3 == 0 ? "NULL" : (i % 2 == 0 ? "TRUE" : "FALSE");
      text += ")";
      MustRun(text);
    }
    MustRun("COMMIT");
  }

  static constexpr std::size_t kDefaultLimit = std::size_t{64} << 20;
};

// HAVING may test the grouped columns as well as the aggregates, and may ask whether
// either is NULL.
TEST_F(GroupingTest, HavingTestsGroupedColumnsAndNulls) {
  MustRun("CREATE TABLE z (g INTEGER, a INTEGER)");
  for (const char* row : {"1, NULL", "2, 3", "2, 4", "NULL, 5", "3, NULL", "3, 1"}) {
    MustRun(std::string("INSERT INTO z VALUES (") + row + ")");
  }
  struct Case {
    const char* Text;
    std::vector<std::string> Rows;
  };
  const Case cases[] = {
      {"SELECT g FROM z GROUP BY g HAVING g > 1", {"2", "3"}},
      {"SELECT g FROM z GROUP BY g HAVING g IS NULL", {"NULL"}},
      {"SELECT g FROM z GROUP BY g HAVING NOT (g IS NULL) AND g < 3", {"1", "2"}},
      {"SELECT g, SUM(a) FROM z GROUP BY g HAVING SUM(a) IS NULL", {"1|NULL"}},
      {"SELECT g, SUM(a) FROM z GROUP BY g HAVING SUM(a) IS NOT NULL AND g <> 3",
       {"2|7", "NULL|5"}},
      {"SELECT g, COUNT(a) FROM z GROUP BY g HAVING COUNT(a) = 1 OR g IS NULL",
       {"3|1", "NULL|1"}},
      {"SELECT g, SUM(a) FROM z GROUP BY g HAVING SUM(a) + NULL > 1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    std::vector<std::string> rows = Rows(c.Text);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.Rows);
  }
}

TEST_F(GroupingTest, NullKeysFormOneGroupAndTheOrderStays) {
  MakeTable(40);
  // 40 rows: g NULL for 7, 14, 21, 28, 35.
  const std::vector<std::string> rows = Checked("SELECT g, COUNT(*) FROM t GROUP BY g", 1000);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front(), "NULL|5");
  // Without ORDER BY the groups come in key order.
  EXPECT_EQ(rows[1].substr(0, 2), "0|");
  const std::vector<std::string> texts = {
      "SELECT g, s, COUNT(*), SUM(f), AVG(m), MIN(d), MAX(s) FROM t GROUP BY g, s",
      "SELECT s, AVG(d), AVG(f), SUM(m), STDDEV(f), COUNT(g) FROM t GROUP BY s",
      // Ties of an order over aggregates keep the order the groups appeared in.
      "SELECT g, COUNT(*) AS n FROM t GROUP BY g ORDER BY n DESC",
      "SELECT g, SUM(id), COUNT(*) FROM t GROUP BY g HAVING COUNT(*) > 1 ORDER BY 2",
      "SELECT flag, g, MIN(s), RUNSUM(id) FROM t GROUP BY flag, g",
      "SELECT g, COUNT(*) FROM t GROUP BY g ORDER BY g DESC TOP 4",
      "SELECT g * 2 AS h, SUM(f) + 1 FROM t WHERE id > 5 GROUP BY h",
  };
  for (const std::string& text : texts) Checked(text, 1000);
}

TEST_F(GroupingTest, ManyGroupsBeyondTheMemoryBound) {
  MakeTable(600);
  // Each id its own group: the bound is reached long before the last.
  const std::vector<std::string> rows =
      Checked("SELECT id, g, SUM(m), AVG(d) FROM t GROUP BY id, g", 4096);
  ASSERT_EQ(rows.size(), 600U);
  EXPECT_EQ(rows.front(), "1|13|1.5|1.7500");
  const std::vector<std::string> ordered =
      Checked("SELECT id MOD 250 AS k, COUNT(*), MAX(s) FROM t GROUP BY k ORDER BY 2, 1", 4096);
  EXPECT_EQ(ordered.size(), 250U);
  EXPECT_EQ(ordered.front(), "0|2|k7");
}

TEST_F(GroupingTest, DistinctOverMixedTypes) {
  MakeTable(90);
  const std::vector<std::string> texts = {
      "SELECT DISTINCT g FROM t",
      "SELECT DISTINCT s, flag FROM t",
      "SELECT DISTINCT f, m, d, flag FROM t",
      "SELECT DISTINCT g, s FROM t ORDER BY s DESC",
      "SELECT DISTINCT s FROM t ORDER BY s TOP 3",
      "SELECT DISTINCT flag, g FROM t TOP 5",
  };
  for (const std::string& text : texts) Checked(text, 2000);
  EXPECT_EQ(Rows("SELECT DISTINCT flag FROM t ORDER BY flag"),
            (std::vector<std::string>{"NULL", "FALSE", "TRUE"}));
  EXPECT_EQ(Rows("SELECT DISTINCT s FROM t ORDER BY s TOP 3"),
            (std::vector<std::string>{"NULL", "k0", "k1"}));
  EXPECT_EQ(Rows("SELECT DISTINCT f FROM t").size(), 5U);
}

// -0.0 = 0.0, so DISTINCT and the set operations take them for one value, as GROUP BY
// does, whichever of the two comes first and however the rows are held.
TEST_F(GroupingTest, NegativeZeroIsOneValueWithZero) {
  MustRun("CREATE TABLE z (id INTEGER, f FLOAT, PRIMARY KEY (id))");
  MustRun("CREATE TABLE u (id INTEGER, f FLOAT, PRIMARY KEY (id))");
  const char* const zValues[] = {"-0.0", "0.0", "1.5", "NULL", "0.0 * -1", "2.5 - 2.5"};
  int id = 0;
  for (const char* value : zValues) {
    MustRun("INSERT INTO z VALUES (" + std::to_string(++id) + ", " + value + ")");
  }
  for (const char* value : {"0.0", "-0.0", "7"}) {
    MustRun("INSERT INTO u VALUES (" + std::to_string(++id) + ", " + value + ")");
  }
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"SELECT f, COUNT(*) FROM z GROUP BY f", 3},
      {"SELECT DISTINCT f FROM z", 3},
      {"SELECT DISTINCT f, f * 2 FROM z ORDER BY f", 3},
      {"SELECT DISTINCT f FROM z ORDER BY f DESC TOP 2", 2},
      {"SELECT f FROM z UNION SELECT f FROM u", 4},
      {"SELECT f FROM z INTERSECT SELECT f FROM u", 1},
      {"SELECT f FROM z EXCEPT SELECT f FROM u", 2},
      {"SELECT f FROM z INTERSECT ALL SELECT f FROM u", 2},
      {"SELECT f FROM z EXCEPT ALL SELECT f FROM u", 4},
      {"SELECT f FROM u UNION ALL SELECT f FROM z UNION SELECT -f FROM u", 5},
  };
  for (const auto& [text, count] : cases) {
    EXPECT_EQ(Checked(text, 200).size(), count) << text;
  }
}

}  // namespace
}  // namespace vizara::test
