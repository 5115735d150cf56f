// A comparison of a column with a constant may be written either way round: "2 = a2"
// is taken as "a2 = 2", so that the index on a2 filters the table before the joins
// (or, over one table, before the rows are read) instead of the comparison being
// checked on every row. The two ways give the same rows and the same plan; an IN or
// a BETWEEN keeps its tested value where it was written.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/engine/sql/sql_fixture.h"
#include "tests/engine/sql/sql_rows.h"

namespace vizara::test {
namespace {

constexpr int kTables = 5;
constexpr int kRows = 20;

class ConditionSidesTest : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    for (int t = 1; t <= kTables; ++t) {
      const std::string n = std::to_string(t);
      Run("CREATE TABLE t" + n + " (a" + n + " INTEGER, b" + n + " INTEGER)");
      Run("CREATE INDEX ia" + n + " ON t" + n + " (a" + n + ")");
      for (int i = 1; i <= kRows; ++i) {
        Run("INSERT INTO t" + n + " VALUES (" + std::to_string(i) + ", " +
            std::to_string((i * 7 + t) % kRows) + ")");
      }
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
  // The plan's sections after the statement's own text, lines joined where the plan
  // wrapped them.
  std::string Plan(const std::string& text) {
    TDataCursor* cursor = nullptr;
    std::string plan;
    Statement->Prepare(text);
    Statement->Execute(cursor, TStatementParams{}, true, plan);
    std::string joined;
    for (std::size_t at = 0; at < plan.size();) {
      const std::size_t end = plan.find("\r\n", at);
      joined.append(plan, at, end == std::string::npos ? std::string::npos : end - at);
      if (end == std::string::npos) break;
      if (end == at) joined.push_back('\n');
      at = end + 2;
    }
    const std::size_t sections = joined.find("Tables Involved");
    const std::size_t footer = joined.find(">>>>>");
    return joined.substr(sections, footer == std::string::npos ? footer : footer - sections);
  }
  static bool Has(const std::string& plan, const std::string& text) {
    return plan.find(text) != std::string::npos;
  }
};

TEST_F(ConditionSidesTest, ConstantFirstJoinFiltersUseEachIndex) {
  const std::string columns = "SELECT b1, b2, b3, b4, b5 FROM t1, t2, t3, t4, t5 WHERE ";
  const std::string columnFirst = columns + "a1 = 1 AND a2 = 2 AND a3 = 3 AND a4 = 4 AND a5 = 5";
  const std::string expected = Run(columnFirst).empty() ? "" : Run(columnFirst).front();
  ASSERT_EQ(Run(columnFirst).size(), 1u);
  const std::string plan = Plan(columnFirst);
  for (int t = 1; t <= kTables; ++t) {
    const std::string n = std::to_string(t);
    EXPECT_TRUE(Has(plan, "a" + n + " = " + n + "\nis OPTIMIZED, covers")) << plan;
    EXPECT_TRUE(Has(plan, "to the t" + n + " table (t" + n + ") before any joins")) << plan;
  }
  EXPECT_FALSE(Has(plan, "Scan Expression Execution")) << plan;
  for (const char* where : {"a1 = 1 AND 2 = a2 AND 3 = a3 AND 4 = a4 AND 5 = a5",
                            "1 = a1 AND 2 = a2 AND 3 = a3 AND 4 = a4 AND 5 = a5",
                            "5 = a5 AND a4 = 4 AND 3 = a3 AND a2 = 2 AND 1 = a1"}) {
    const std::string text = columns + where;
    SCOPED_TRACE(text);
    EXPECT_EQ(Run(text), std::vector<std::string>{expected});
    const std::string constantFirst = Plan(text);
    if (std::string(where).rfind("5 = a5", 0) == 0) {
      // The conditions in another order are filtered in that order.
      for (int t = 1; t <= kTables; ++t) {
        const std::string n = std::to_string(t);
        EXPECT_TRUE(Has(constantFirst, "a" + n + " = " + n + "\nis OPTIMIZED, covers"))
            << constantFirst;
      }
      EXPECT_FALSE(Has(constantFirst, "Scan Expression Execution")) << constantFirst;
    } else {
      EXPECT_EQ(constantFirst, plan);
    }
  }
}

TEST_F(ConditionSidesTest, ConstantFirstComparisonsOverOneTableUseTheIndex) {
  struct Case {
    const char* ConstantFirst;
    const char* ColumnFirst;
  };
  const Case cases[] = {
      {"7 = a1", "a1 = 7"},
      {"7 <> a1", "a1 <> 7"},
      {"7 < a1", "a1 > 7"},
      {"7 > a1", "a1 < 7"},
      {"7 <= a1", "a1 >= 7"},
      {"7 >= a1", "a1 <= 7"},
      {"NOT (3 < a1) AND 2 <> b1", "NOT (a1 > 3) AND b1 <> 2"},
      {"(5 > a1 OR 18 <= a1) AND 4 < b1 + 1", "(a1 < 5 OR a1 >= 18) AND b1 + 1 > 4"},
  };
  for (const bool live : {false, true}) {
    Statement->RequestLive = live;
    for (const Case& c : cases) {
      const std::string text = std::string("SELECT a1, b1 FROM t1 WHERE ") + c.ConstantFirst;
      const std::string reference = std::string("SELECT a1, b1 FROM t1 WHERE ") + c.ColumnFirst;
      SCOPED_TRACE(text + (live ? " (live)" : ""));
      const std::vector<std::string> rows = Run(reference);
      EXPECT_FALSE(rows.empty());
      EXPECT_EQ(Run(text), rows);
      EXPECT_EQ(Plan(text), Plan(reference));
    }
  }
  Statement->RequestLive = false;
  EXPECT_TRUE(Has(Plan("SELECT a1, b1 FROM t1 WHERE 7 = a1"), "a1 = 7\nis OPTIMIZED, covers"));
}

// IN and BETWEEN are not turned: their first argument is what is tested.
TEST_F(ConditionSidesTest, InAndBetweenKeepTheirTestedValueFirst) {
  EXPECT_EQ(Run("SELECT a1 FROM t1 WHERE 3 IN (a1, b1)"), Run("SELECT a1 FROM t1 WHERE a1 = 3 OR b1 = 3"));
  EXPECT_EQ(Run("SELECT a1 FROM t1 WHERE 5 BETWEEN a1 AND b1"),
            Run("SELECT a1 FROM t1 WHERE a1 <= 5 AND b1 >= 5"));
  EXPECT_EQ(Run("SELECT a1 FROM t1 WHERE 5 NOT BETWEEN a1 AND b1"),
            Run("SELECT a1 FROM t1 WHERE NOT (a1 <= 5 AND b1 >= 5)"));
}

}  // namespace
}  // namespace vizara::test
