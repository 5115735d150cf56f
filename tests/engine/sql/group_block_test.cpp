// Groups and DISTINCT rows held in one block: many groups over several chunks of the
// block, keys of every fixed-size kind (NULLs, FLOAT, MONEY, DECIMAL, negative and
// zero values), groups met again long after they appeared and groups met again at
// once. Each statement gives the same rows held in memory, with nothing held and with
// the bound reached part of the way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sql/group_memory.h"
#include "tests/engine/sql/sql_fixture.h"
#include "tests/engine/sql/sql_rows.h"

namespace vizara::test {
namespace {

class GroupBlockTest : public SqlFixture {
 protected:
  void TearDown() override {
    TGroupMemory::SetLimit(kDefaultLimit);
    SqlFixture::TearDown();
  }
  std::vector<std::string> RowsWithin(const std::string& text, std::size_t limit) {
    TGroupMemory::SetLimit(limit);
    RunResult result = MustRun(text);
    TGroupMemory::SetLimit(kDefaultLimit);
    if (result.Cursor == nullptr) return {};
    return ReadRows(*result.Cursor);
  }
  std::vector<std::string> Checked(const std::string& text) {
    const std::vector<std::string> held = RowsWithin(text, kDefaultLimit);
    EXPECT_EQ(RowsWithin(text, 0), held) << text << " (nothing held)";
    EXPECT_EQ(RowsWithin(text, 30000), held) << text << " (bound reached)";
    return held;
  }
  // t: n rows; r the same for three rows in a row; f FLOAT, m MONEY and d DECIMAL
  // with negatives, zeros and NULLs.
  void MakeTable(int n) {
    MustRun(
        "CREATE TABLE t (id INTEGER, r INTEGER, f FLOAT, m MONEY, d DECIMAL(10,2), "
        "PRIMARY KEY (id))");
    MustRun("START TRANSACTION");
    for (int i = 1; i <= n; ++i) {
      std::string text = "INSERT INTO t VALUES (";
      text += std::to_string(i) + ", " + std::to_string((i - 1) / 3) + ", ";
      text += i % 13 == 0 ? std::string("NULL") : std::to_string(i % 7 - 3) + ".5";
      text += ", ";
      text += i % 17 == 0 ? std::string("NULL") : std::to_string(i % 5 - 2) + ".25";
      text += ", ";
      text += i % 19 == 0 ? std::string("NULL") : std::to_string(i % 9 - 4) + ".75";
      text += ")";
      MustRun(text);
    }
    MustRun("COMMIT");
  }

  static constexpr std::size_t kDefaultLimit = std::size_t{64} << 20;
};

TEST_F(GroupBlockTest, ManyGroupsOverSeveralChunks) {
  MakeTable(2400);
  // 1,100 groups, each met again 1,100 rows later.
  const std::vector<std::string> spread =
      Checked("SELECT id MOD 1100 AS k, COUNT(*), SUM(m), AVG(d), MIN(f) FROM t GROUP BY k");
  ASSERT_EQ(spread.size(), 1100U);
  EXPECT_EQ(spread.front(), "0|2|-4.5|-1.0000|-2.5");
  // 800 groups, each met three times in a row.
  const std::vector<std::string> runs =
      Checked("SELECT r, COUNT(*), SUM(id), MAX(d) FROM t GROUP BY r");
  ASSERT_EQ(runs.size(), 800U);
  EXPECT_EQ(runs.back(), "799|3|7197|2.7500");
  // Ties of an order over aggregates keep the order the groups appeared in.
  Checked("SELECT id MOD 1000 AS k, COUNT(*) AS n FROM t GROUP BY k ORDER BY n DESC");
  Checked("SELECT id MOD 900 AS k, SUM(m) FROM t GROUP BY k HAVING SUM(m) > 0");
}

TEST_F(GroupBlockTest, KeysOfEveryKind) {
  MakeTable(300);
  const std::vector<std::string> texts = {
      "SELECT f, COUNT(*), SUM(id) FROM t GROUP BY f",
      "SELECT m, d, COUNT(*), AVG(f) FROM t GROUP BY m, d",
      "SELECT d, f, m, MAX(id) FROM t GROUP BY d, f, m",
      "SELECT f * 0 AS z, COUNT(*) FROM t GROUP BY z",
  };
  for (const std::string& text : texts) Checked(text);
  const std::vector<std::string> floats =
      Checked("SELECT f, COUNT(*) FROM t WHERE id <= 26 GROUP BY f");
  EXPECT_EQ(floats, (std::vector<std::string>{"NULL|2", "-3.5|3", "-2.5|4", "-1.5|4", "0.5|4",
                                              "1.5|4", "2.5|3", "3.5|2"}));
}

TEST_F(GroupBlockTest, DistinctBeyondTheBound) {
  MakeTable(2400);
  const std::vector<std::string> many = Checked("SELECT DISTINCT id MOD 1500 FROM t");
  EXPECT_EQ(many.size(), 1500U);
  Checked("SELECT DISTINCT f, m, d FROM t");
  Checked("SELECT DISTINCT id MOD 700, m FROM t ORDER BY 2 DESC");
}

}  // namespace
}  // namespace vizara::test
