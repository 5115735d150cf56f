// CAST to an integer type, and a value stored into an integer column of another type:
// both convert the same way. The target keeps the low 16 or 32 bits of the whole
// value without a range check (a float or decimal is first cut toward zero to a
// 64-bit whole number); only a value that is no whole number of that width gives
// NULL for CAST and refuses the statement when stored: a text that does not read as
// an integer of the parse's width (32 bits below LARGEINT), or a float beyond 64 bits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/sql/sql_fixture.h"
#include "tests/engine/sql/sql_rows.h"

namespace vizara::test {
namespace {

class CastValuesTest : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    MustRun(
        "CREATE TABLE v (s SMALLINT, w WORD, i INTEGER, l LARGEINT, f FLOAT, d DECIMAL(10,2), "
        "b BOOLEAN, c VARCHAR(20))");
    MustRun(
        "INSERT INTO v VALUES (-1, 65535, 65537, 4294967297, 65537.7, 65537.25, TRUE, '65537')");
  }
  std::string One(const std::string& expression) {
    const std::vector<std::string> rows = Rows("SELECT " + expression + " FROM v");
    return rows.size() == 1 ? rows.front() : "rows: " + std::to_string(rows.size());
  }
};

TEST_F(CastValuesTest, IntegerTargetsKeepTheLowBits) {
  struct Case {
    const char* Expression;
    const char* Value;
  };
  const Case cases[] = {
      // Constants at and beyond each range.
      {"CAST(32767 AS SMALLINT)", "32767"},
      {"CAST(32768 AS SMALLINT)", "-32768"},
      {"CAST(-32769 AS SMALLINT)", "32767"},
      {"CAST(65537 AS SMALLINT)", "1"},
      {"CAST(65535 AS WORD)", "65535"},
      {"CAST(65537 AS WORD)", "1"},
      {"CAST(-1 AS WORD)", "65535"},
      {"CAST(2147483647 AS INTEGER)", "2147483647"},
      {"CAST(2147483648 AS INTEGER)", "-2147483648"},
      {"CAST(4294967297 AS INTEGER)", "1"},
      {"CAST(9223372036854775807 AS LARGEINT)", "9223372036854775807"},
      {"CAST(65537.7 AS SMALLINT)", "1"},
      {"CAST(-2.7 AS INTEGER)", "-2"},
      {"CAST(4294967297.5 AS INTEGER)", "1"},
      {"CAST(1e20 AS INTEGER)", "NULL"},
      {"CAST(1e20 AS LARGEINT)", "NULL"},
      {"CAST('65537' AS SMALLINT)", "1"},
      {"CAST('70000' AS WORD)", "4464"},
      {"CAST('-1' AS WORD)", "65535"},
      {"CAST('4294967297' AS INTEGER)", "NULL"},
      {"CAST('4294967297' AS SMALLINT)", "NULL"},
      {"CAST('4294967297' AS LARGEINT)", "4294967297"},
      {"CAST('x' AS INTEGER)", "NULL"},
      // Columns of each source type.
      {"CAST(s AS WORD)", "65535"},
      {"CAST(s AS INTEGER)", "-1"},
      {"CAST(s AS LARGEINT)", "-1"},
      {"CAST(w AS SMALLINT)", "-1"},
      {"CAST(w AS INTEGER)", "65535"},
      {"CAST(w AS LARGEINT)", "65535"},
      {"CAST(i AS SMALLINT)", "1"},
      {"CAST(i AS WORD)", "1"},
      {"CAST(i AS LARGEINT)", "65537"},
      {"CAST(l AS SMALLINT)", "1"},
      {"CAST(l AS WORD)", "1"},
      {"CAST(l AS INTEGER)", "1"},
      {"CAST(f AS SMALLINT)", "1"},
      {"CAST(f AS WORD)", "1"},
      {"CAST(f AS INTEGER)", "65537"},
      {"CAST(d AS SMALLINT)", "1"},
      {"CAST(d AS WORD)", "1"},
      {"CAST(d AS LARGEINT)", "65537"},
      {"CAST(b AS SMALLINT)", "1"},
      {"CAST(b AS WORD)", "1"},
      {"CAST(c AS SMALLINT)", "1"},
      {"CAST(c AS INTEGER)", "65537"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Expression);
    EXPECT_EQ(One(c.Expression), c.Value);
  }
  // The converted value, not NULL, reaches the WHERE.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM v WHERE CAST(i AS SMALLINT) = 1 AND CAST(l AS INTEGER) = 1"),
            std::vector<std::string>{"1"});
}

TEST_F(CastValuesTest, StoredValuesKeepTheLowBits) {
  struct Case {
    const char* Set;
    const char* Column;
    const char* Value;
  };
  const Case cases[] = {
      {"s = 70000", "s", "4464"},
      {"s = i", "s", "1"},
      {"s = l", "s", "1"},
      {"s = f", "s", "1"},
      {"s = d", "s", "1"},
      {"s = CAST(c AS INTEGER)", "s", "1"},
      {"w = -1", "w", "65535"},
      {"w = i", "w", "1"},
      {"i = l", "i", "1"},
      {"i = 4294967297", "i", "1"},
      {"i = CAST(i AS SMALLINT)", "i", "1"},
      {"l = f", "l", "65537"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Set);
    MustRun(std::string("UPDATE v SET ") + c.Set);
    EXPECT_EQ(One(c.Column), c.Value);
    MustRun(
        "UPDATE v SET s = -1, w = 65535, i = 65537, l = 4294967297, f = 65537.7, d = 65537.25");
  }
  // A value beyond any whole number refuses the statement and changes nothing.
  for (const char* set : {"i = 1e20", "s = 1e20", "s = -1e19"}) {
    SCOPED_TRACE(set);
    const RunResult result = RunStatement(*Statement, std::string("UPDATE v SET ") + set);
    EXPECT_NE(result.Code, 0);
    EXPECT_NE(result.Message.find("type mismatch"), std::string::npos) << result.Message;
    EXPECT_EQ(One("s, i"), "-1|65537");
  }
  // Every row keeps a value: none turns NULL, so none drops out of a WHERE.
  MustRun("CREATE TABLE n (i INTEGER)");
  for (int k = 0; k < 11; ++k) {
    MustRun("INSERT INTO n VALUES (" + std::to_string(k == 5 ? 65537 : k * 1000) + ")");
  }
  MustRun("UPDATE n SET i = CAST(i AS SMALLINT)");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM n WHERE i IS NOT NULL"), std::vector<std::string>{"11"});
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM n WHERE i = 1"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace vizara::test
