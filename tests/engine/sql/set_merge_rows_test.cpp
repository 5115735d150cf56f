// UNION, UNION ALL, EXCEPT and INTERSECT over rows with NULLs and columns of mixed
// types (the member's values brought into the first query's columns): rows are the
// same when all their values are, NULLs included, and the first row of each value is
// the one kept, in the order the rows came.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/sql/sql_fixture.h"
#include "tests/engine/sql/sql_rows.h"

namespace vizara::test {
namespace {

class SetMergeRowsTest : public SqlFixture {
 protected:
  void MakeTables() {
    MustRun("CREATE TABLE a (id INTEGER, n INTEGER, m MONEY, s VARCHAR(8), PRIMARY KEY (id))");
    MustRun(
        "CREATE TABLE b (id INTEGER, f FLOAT, d DECIMAL(10,2), s VARCHAR(8), PRIMARY KEY (id))");
    const char* rowsOfA[] = {"1, 1, 1.5, 'x'",   "2, NULL, 2.25, 'y'", "3, 1, 1.5, 'x'",
                             "4, 3, NULL, NULL", "5, NULL, 2.25, 'y'", "6, 4, 0, 'z'"};
    for (const char* row : rowsOfA) MustRun(std::string("INSERT INTO a VALUES (") + row + ")");
    const char* rowsOfB[] = {"1, 1, 1.5, 'x'", "2, NULL, 2.25, 'y'", "3, 3, NULL, NULL",
                             "4, 7, 7.75, 'w'", "5, 7, 7.75, 'w'"};
    for (const char* row : rowsOfB) MustRun(std::string("INSERT INTO b VALUES (") + row + ")");
  }
};

TEST_F(SetMergeRowsTest, NullsAndMixedTypes) {
  MakeTables();
  const std::string first = "SELECT n, m, s FROM a";
  const std::string second = "SELECT f, d, s FROM b";
  EXPECT_EQ(Rows(first + " UNION " + second),
            (std::vector<std::string>{"1|1.5|x", "NULL|2.25|y", "3|NULL|NULL", "4|0|z",
                                      "7|7.75|w"}));
  EXPECT_EQ(Rows(first + " UNION ALL " + second).size(), 11U);
  EXPECT_EQ(Rows(first + " EXCEPT " + second), (std::vector<std::string>{"4|0|z"}));
  EXPECT_EQ(Rows(first + " INTERSECT " + second),
            (std::vector<std::string>{"1|1.5|x", "NULL|2.25|y", "3|NULL|NULL"}));
  EXPECT_EQ(Rows(second + " EXCEPT " + first), (std::vector<std::string>{"7|7.7500|w"}));
  EXPECT_EQ(Rows(first + " EXCEPT ALL " + second),
            (std::vector<std::string>{"1|1.5|x", "NULL|2.25|y", "4|0|z"}));
  // A chain reads left to right; UNION ALL rows then lose their duplicates.
  EXPECT_EQ(Rows(second + " UNION ALL " + second + " UNION " + first).size(), 5U);
}

TEST_F(SetMergeRowsTest, ManyRows) {
  MustRun("CREATE TABLE t (id INTEGER, k INTEGER, PRIMARY KEY (id))");
  MustRun("START TRANSACTION");
  for (int i = 1; i <= 600; ++i) {
    MustRun("INSERT INTO t VALUES (" + std::to_string(i) + ", " +
            (i % 10 == 0 ? std::string("NULL") : std::to_string(i % 250)) + ")");
  }
  MustRun("COMMIT");
  const std::string low = "SELECT k FROM t WHERE id <= 400";
  const std::string high = "SELECT k FROM t WHERE id > 200";
  const std::vector<std::string> united = Rows(low + " UNION " + high);
  // The values 1 to 249 but those of multiples of ten only, once each, and NULL.
  EXPECT_EQ(united.size(), 226U);
  EXPECT_EQ(united.front(), "1");
  EXPECT_EQ(Rows(low + " UNION ALL " + high).size(), 800U);
  EXPECT_TRUE(Rows(low + " EXCEPT " + high).empty());
  EXPECT_EQ(Rows("SELECT id FROM t WHERE id <= 400 EXCEPT SELECT id FROM t WHERE id > 200").size(),
            200U);
}

}  // namespace
}  // namespace vizara::test
