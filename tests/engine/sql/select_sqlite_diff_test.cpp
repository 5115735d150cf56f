// Single-table SELECTs against SQLite: the same generated table (no NULLs) in both,
// a few hundred generated statements with WHERE, ORDER BY, GROUP BY, HAVING, DISTINCT
// and TOP, and the same rows back. The dialect's documented differences are written
// out for SQLite: AVG of integers divides as integers, TOP n is LIMIT n after the
// ORDER BY, MOD(x, n) is x % n. Rows are compared in order where the statement fixes
// the order completely, else as sorted lists.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/sql/sql_fixture.h"
#include "tests/engine/sql/sql_rows.h"

namespace vizara::test {
namespace {

constexpr int kRows = 240;

struct Generated {
  std::string Ours;
  std::string Theirs;
  bool Ordered = false;  // the order is fixed completely
};

class Generator {
 public:
  explicit Generator(uint32_t seed) : Random(seed) {}

  Generated Next() {
    switch (Pick(4)) {
      case 0: return Plain();
      case 1: return Grouped();
      case 2: return DistinctRows();
      default: return Aggregates();
    }
  }

 private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(Random); }
  std::string Number(int low, int high) {
    return std::to_string(std::uniform_int_distribution<int>(low, high)(Random));
  }

  // A condition in both dialects.
  std::pair<std::string, std::string> Condition(int depth = 0) {
    const char* ops[] = {"=", "<>", ">", "<", ">=", "<="};
    const std::string op = ops[Pick(6)];
    switch (depth < 2 ? Pick(6) : Pick(4)) {
      case 0: {
        const std::string c = "a " + op + " " + Number(0, kRows);
        return {c, c};
      }
      case 1: {
        const std::string c = "b " + op + " " + Number(0, 9);
        return {c, c};
      }
      case 2: {
        const std::string c = "c " + op + " '" + std::string(1, char('p' + Pick(6))) + "'";
        return {c, c};
      }
      case 3: {
        const std::string n = Number(2, 5);
        const std::string k = Number(0, 1);
        return {"MOD(a, " + n + ") = " + k, "(a % " + n + ") = " + k};
      }
      default: {
        const auto left = Condition(depth + 1);
        const auto right = Condition(depth + 1);
        const std::string join = Pick(2) == 0 ? " AND " : " OR ";
        return {"(" + left.first + join + right.first + ")",
                "(" + left.second + join + right.second + ")"};
      }
    }
  }

  void AddWhere(Generated& g) {
    if (Pick(3) == 0) return;
    const auto c = Condition();
    g.Ours += " WHERE " + c.first;
    g.Theirs += " WHERE " + c.second;
  }

  Generated Plain() {
    Generated g;
    const char* lists[] = {"a, b, c", "a, c", "b, d", "a, b * 2 + d", "*"};
    const std::string list = lists[Pick(5)];
    g.Ours = g.Theirs = "SELECT " + list + " FROM t";
    AddWhere(g);
    if (Pick(2) == 0) {
      // a is unique: ordering by it fixes the order.
      const bool desc = Pick(2) == 0;
      const std::string order = Pick(2) == 0 ? (desc ? "a DESC" : "a") : (desc ? "d DESC, a" : "d, a");
      if (list == "a, c" || list == "a, b, c" || list == "*" || order.rfind("a", 0) == 0) {
        if (order.find('d') != std::string::npos && list.find('d') == std::string::npos &&
            list != "*") {
          return g;
        }
        if (order.find('a') != std::string::npos && list.find('a') == std::string::npos &&
            list != "*") {
          return g;
        }
        g.Ours += " ORDER BY " + order;
        g.Theirs += " ORDER BY " + order;
        g.Ordered = true;
        if (Pick(2) == 0) {
          const std::string top = Number(0, 20);
          g.Ours += " TOP " + top;
          g.Theirs += " LIMIT " + top;
        }
      }
    }
    return g;
  }

  Generated Grouped() {
    Generated g;
    const bool two = Pick(2) == 0;
    const std::string keys = two ? "b, c" : "b";
    const char* aggregates[][2] = {{"COUNT(*)", "COUNT(*)"},
                                   {"SUM(d)", "SUM(d)"},
                                   {"MIN(c)", "MIN(c)"},
                                   {"MAX(a)", "MAX(a)"},
                                   {"AVG(d)", "(SUM(d) / COUNT(d))"}};
    const int first = Pick(5);
    const int second = Pick(5);
    g.Ours = "SELECT " + keys + ", COUNT(*), " + aggregates[first][0] + ", " +
             aggregates[second][0] + " FROM t";
    g.Theirs = "SELECT " + keys + ", COUNT(*), " + aggregates[first][1] + ", " +
               aggregates[second][1] + " FROM t";
    AddWhere(g);
    g.Ours += " GROUP BY " + keys;
    g.Theirs += " GROUP BY " + keys;
    if (Pick(2) == 0) {
      const std::string n = Number(1, 30);
      g.Ours += " HAVING COUNT(*) > " + n;
      g.Theirs += " HAVING COUNT(*) > " + n;
    }
    if (Pick(2) == 0) {
      g.Ours += " ORDER BY " + keys;
      g.Theirs += " ORDER BY " + keys;
      g.Ordered = true;
      if (Pick(2) == 0) {
        const std::string top = Number(1, 8);
        g.Ours += " TOP " + top;
        g.Theirs += " LIMIT " + top;
      }
    }
    return g;
  }

  Generated DistinctRows() {
    Generated g;
    const char* lists[] = {"b", "c", "b, c", "d, b"};
    const std::string list = lists[Pick(4)];
    g.Ours = g.Theirs = "SELECT DISTINCT " + list + " FROM t";
    AddWhere(g);
    if (Pick(2) == 0) {
      const std::string order = list + (Pick(2) == 0 ? "" : "");
      g.Ours += " ORDER BY " + order;
      g.Theirs += " ORDER BY " + order;
      g.Ordered = true;
      if (Pick(2) == 0) {
        const std::string top = Number(1, 6);
        g.Ours += " TOP " + top;
        g.Theirs += " LIMIT " + top;
      }
    }
    return g;
  }

  Generated Aggregates() {
    Generated g;
    g.Ours = "SELECT COUNT(*), SUM(a), MIN(d), MAX(c), AVG(b) FROM t";
    g.Theirs = "SELECT COUNT(*), SUM(a), MIN(d), MAX(c), (SUM(b) / COUNT(b)) FROM t";
    AddWhere(g);
    g.Ordered = true;
    return g;
  }

  std::mt19937 Random;
};

class SqliteDiffTest : public SqlFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    ASSERT_EQ(sqlite3_open(":memory:", &Db), SQLITE_OK);
    Exec("CREATE TABLE t (a INTEGER, b INTEGER, c VARCHAR(4), d INTEGER)");
    Ours("CREATE TABLE t (a INTEGER, b INTEGER, c VARCHAR(4), d INTEGER)");
    if (GetParam()) {
      Ours("CREATE INDEX ia ON t (a)");
      Ours("CREATE INDEX ib ON t (b, c)");
    }
    std::mt19937 random(7);
    std::vector<int> keys(kRows);
    for (int i = 0; i < kRows; ++i) keys[static_cast<std::size_t>(i)] = i + 1;
    std::shuffle(keys.begin(), keys.end(), random);
    for (int i = 0; i < kRows; ++i) {
      const std::string values = std::to_string(keys[static_cast<std::size_t>(i)]) + ", " +
                                 std::to_string(random() % 10) + ", '" +
                                 std::string(1, char('p' + random() % 6)) + "', " +
                                 std::to_string(static_cast<int>(random() % 2001) - 1000);
      Exec("INSERT INTO t VALUES (" + values + ")");
      Ours("INSERT INTO t VALUES (" + values + ")");
    }
  }
  void TearDown() override {
    sqlite3_close(Db);
    SqlFixture::TearDown();
  }
  void Exec(const std::string& text) {
    ASSERT_EQ(sqlite3_exec(Db, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << text;
  }
  void Ours(const std::string& text) {
    const RunResult result = RunStatement(*Statement, text);
    ASSERT_EQ(result.Code, 0) << text << ": " << result.Message;
  }
  std::vector<std::string> Theirs(const std::string& text) {
    std::vector<std::string> rows;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(Db, text.c_str(), -1, &statement, nullptr), SQLITE_OK) << text;
    if (statement == nullptr) return rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        if (i > 0) row += "|";
        const unsigned char* value = sqlite3_column_text(statement, i);
        row += value == nullptr ? "NULL" : reinterpret_cast<const char*>(value);
      }
      rows.push_back(row);
    }
    sqlite3_finalize(statement);
    return rows;
  }

  sqlite3* Db = nullptr;
};

TEST_P(SqliteDiffTest, GeneratedSelectsGiveTheSameRows) {
  Generator generator(GetParam() ? 11 : 29);
  // With the indexes, results are live wherever they can be.
  Statement->RequestLive = GetParam();
  for (int i = 0; i < 300; ++i) {
    const Generated g = generator.Next();
    SCOPED_TRACE(g.Ours);
    const RunResult result = RunStatement(*Statement, g.Ours);
    ASSERT_EQ(result.Code, 0) << result.Message;
    ASSERT_NE(result.Cursor, nullptr);
    std::vector<std::string> ours = ReadRows(*result.Cursor);
    std::vector<std::string> theirs = Theirs(g.Theirs);
    if (!g.Ordered) {
      std::sort(ours.begin(), ours.end());
      std::sort(theirs.begin(), theirs.end());
    }
    ASSERT_EQ(ours, theirs) << g.Theirs;
  }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutIndexes, SqliteDiffTest, ::testing::Bool());

}  // namespace
}  // namespace vizara::test
