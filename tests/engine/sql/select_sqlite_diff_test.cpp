// Single-table SELECTs against SQLite: the same generated table (about one value in
// ten of b, c and d NULL) in both, a few hundred generated statements with WHERE,
// ORDER BY, GROUP BY, HAVING, DISTINCT and TOP, and the same rows back. The dialect's
// documented differences are written out for SQLite: AVG of integers divides as
// integers, TOP n is LIMIT n after the ORDER BY, MOD(x, n) is x % n, and NULL is a
// value of its own (NULL <> 3 holds, and a NULL text compares as the empty text).
// Rows are compared in order where the statement fixes the order completely, else as
// sorted lists. A table of NULL cases follows, each either the same in both dialects
// or written out for SQLite where this dialect's rules differ.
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
        // NULL <> 3 holds here; the other comparisons with a NULL are false, as a
        // NULL comparison is not true in SQLite.
        const std::string n = Number(0, 9);
        const std::string c = "b " + op + " " + n;
        return {c, op == "<>" ? "(b IS NOT " + n + ")" : c};
      }
      case 2: {
        // A NULL text compares as the empty text here.
        const std::string value = " '" + std::string(1, char('p' + Pick(6))) + "'";
        return {"c " + op + value, "COALESCE(c, '') " + op + value};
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
                                   {"COUNT(d)", "COUNT(d)"},
                                   {"SUM(d)", "SUM(d)"},
                                   {"MIN(c)", "MIN(c)"},
                                   {"MAX(a)", "MAX(a)"},
                                   {"AVG(d)", "(SUM(d) / COUNT(d))"}};
    const int first = Pick(6);
    const int second = Pick(6);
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
    g.Ours = "SELECT COUNT(*), COUNT(b), SUM(a), MIN(d), MAX(c), AVG(b) FROM t";
    g.Theirs = "SELECT COUNT(*), COUNT(b), SUM(a), MIN(d), MAX(c), (SUM(b) / COUNT(b)) FROM t";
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
    // About one value in ten of b, c and d is NULL.
    auto orNull = [&random](const std::string& value) {
      return random() % 10 == 0 ? std::string("NULL") : value;
    };
    for (int i = 0; i < kRows; ++i) {
      const std::string values =
          std::to_string(keys[static_cast<std::size_t>(i)]) + ", " +
          orNull(std::to_string(random() % 10)) + ", " +
          orNull(std::string{'\'', char('p' + random() % 6), '\''}) + ", " +
          orNull(std::to_string(static_cast<int>(random() % 2001) - 1000));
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

// NULLs in aggregates, groups, DISTINCT, IN and joins. Where this dialect's rules
// differ from SQLite's, the case gives the SQLite text that states the same rule
// (NULL = NULL holds here: SQLite's IS), and says so.
TEST_P(SqliteDiffTest, NullCasesGiveTheSameRows) {
  for (const char* text : {"CREATE TABLE n (g INTEGER, v INTEGER, s VARCHAR(4))",
                           "CREATE TABLE m (k INTEGER)", "CREATE TABLE e (k INTEGER)"}) {
    Exec(text);
    Ours(text);
  }
  if (GetParam()) {
    Ours("CREATE INDEX ng ON n (g)");
    Ours("CREATE INDEX nv ON n (v)");
    Ours("CREATE INDEX mk ON m (k)");
  }
  for (const char* values :
       {"n VALUES (1, NULL, NULL)", "n VALUES (1, NULL, 'a')", "n VALUES (2, 5, 'b')",
        "n VALUES (2, NULL, NULL)", "n VALUES (2, 7, 'a')", "n VALUES (NULL, 3, 'c')",
        "n VALUES (NULL, NULL, NULL)", "n VALUES (3, 9, 'b')", "m VALUES (5)",
        "m VALUES (NULL)", "m VALUES (9)", "m VALUES (4)", "e VALUES (5)", "e VALUES (9)"}) {
    Exec(std::string("INSERT INTO ") + values);
    Ours(std::string("INSERT INTO ") + values);
  }
  struct Case {
    const char* Ours;
    const char* Theirs;  // null: the same text
    bool Ordered;
  };
  const Case cases[] = {
      // COUNT of a column counts its values: 0 for a group of NULLs, never NULL.
      {"SELECT COUNT(v) FROM n WHERE g = 1", nullptr, false},
      {"SELECT COUNT(v) - 2, COUNT(*) FROM n WHERE g = 1", nullptr, false},
      {"SELECT COUNT(v), SUM(v), MIN(v), MAX(v), COUNT(s), MIN(s), MAX(s) FROM n WHERE g = 1",
       nullptr, false},
      {"SELECT COUNT(v), SUM(v), MIN(v), MAX(v), COUNT(s), MIN(s), MAX(s) FROM n", nullptr, false},
      {"SELECT COUNT(v), SUM(v), MIN(v) FROM n WHERE g = 4", nullptr, false},
      // A group by a NULL key holds all the NULL keys; AVG of integers divides as integers.
      {"SELECT g, COUNT(*), COUNT(v), SUM(v), MIN(v), MAX(v), AVG(v) FROM n GROUP BY g",
       "SELECT g, COUNT(*), COUNT(v), SUM(v), MIN(v), MAX(v), SUM(v) / COUNT(v) FROM n GROUP BY g",
       false},
      {"SELECT g, COUNT(v) FROM n GROUP BY g HAVING COUNT(v) = 0", nullptr, false},
      {"SELECT s, COUNT(*), COUNT(g) FROM n GROUP BY s ORDER BY s", nullptr, true},
      {"SELECT g, s, COUNT(*) FROM n GROUP BY g, s", nullptr, false},
      // DISTINCT keeps one NULL; NULL sorts first ascending and last descending in both.
      {"SELECT DISTINCT v FROM n", nullptr, false},
      {"SELECT DISTINCT g, s FROM n", nullptr, false},
      {"SELECT DISTINCT v FROM n ORDER BY v", nullptr, true},
      {"SELECT DISTINCT v FROM n ORDER BY v DESC", nullptr, true},
      // IN with a list: NULL IN (..., NULL) holds here, and NOT IN then does not.
      {"SELECT g, v FROM n WHERE v IN (3, NULL)", "SELECT g, v FROM n WHERE v IS 3 OR v IS NULL",
       false},
      {"SELECT g, v FROM n WHERE v NOT IN (3, NULL)",
       "SELECT g, v FROM n WHERE NOT (v IS 3 OR v IS NULL)", false},
      {"SELECT g, v FROM n WHERE v IN (3, 5)", nullptr, false},
      // ... and a NULL is NOT IN a list without NULL here.
      {"SELECT g, v FROM n WHERE v NOT IN (3, 5)",
       "SELECT g, v FROM n WHERE NOT (v IS 3 OR v IS 5)", false},
      // IN with a sub-query agrees with the list form, on either side's NULLs.
      {"SELECT g, v FROM n WHERE v IN (SELECT k FROM m)",
       "SELECT g, v FROM n WHERE EXISTS (SELECT 1 FROM m WHERE m.k IS n.v)", false},
      {"SELECT g, v FROM n WHERE v NOT IN (SELECT k FROM m)",
       "SELECT g, v FROM n WHERE NOT EXISTS (SELECT 1 FROM m WHERE m.k IS n.v)", false},
      {"SELECT g, v FROM n WHERE v IN (SELECT k FROM e)", nullptr, false},
      {"SELECT g, v FROM n WHERE v NOT IN (SELECT k FROM e)",
       "SELECT g, v FROM n WHERE NOT EXISTS (SELECT 1 FROM e WHERE e.k IS n.v)", false},
      {"SELECT k FROM m WHERE k IN (SELECT v FROM n WHERE g = 2)",
       "SELECT k FROM m WHERE EXISTS (SELECT 1 FROM n WHERE n.g = 2 AND n.v IS m.k)", false},
      {"SELECT k FROM m WHERE k NOT IN (SELECT v FROM n WHERE g = 3)",
       "SELECT k FROM m WHERE NOT EXISTS (SELECT 1 FROM n WHERE n.g = 3 AND n.v IS m.k)", false},
      {"SELECT s FROM n WHERE s IN (SELECT s FROM n WHERE g = 1)",
       "SELECT s FROM n AS o WHERE EXISTS (SELECT 1 FROM n WHERE n.g = 1 AND n.s IS o.s)", false},
      // Joins on NULL keys match them here.
      {"SELECT n.g, n.v, m.k FROM n JOIN m ON n.v = m.k",
       "SELECT n.g, n.v, m.k FROM n JOIN m ON n.v IS m.k", false},
      {"SELECT n.g, m.k FROM n LEFT JOIN m ON n.v = m.k",
       "SELECT n.g, m.k FROM n LEFT JOIN m ON n.v IS m.k", false},
      {"SELECT n.g, m.k FROM n, m WHERE n.v = m.k AND n.g > 1",
       "SELECT n.g, m.k FROM n, m WHERE n.v IS m.k AND n.g > 1", false},
      // Ordering comparisons with a NULL are false in both.
      {"SELECT g FROM n WHERE v > 4", nullptr, false},
      {"SELECT g FROM n WHERE v <= 5 OR g >= 3", nullptr, false},
      // NULL <> 5 holds here.
      {"SELECT g, v FROM n WHERE v <> 5", "SELECT g, v FROM n WHERE v IS NOT 5", false},
      {"SELECT v FROM n UNION SELECT k FROM m", nullptr, false},
      {"SELECT v FROM n INTERSECT SELECT k FROM m", nullptr, false},
      {"SELECT v FROM n EXCEPT SELECT k FROM m", nullptr, false},
  };
  Statement->RequestLive = GetParam();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Ours);
    const RunResult result = RunStatement(*Statement, c.Ours);
    ASSERT_EQ(result.Code, 0) << result.Message;
    ASSERT_NE(result.Cursor, nullptr);
    std::vector<std::string> ours = ReadRows(*result.Cursor);
    std::vector<std::string> theirs = Theirs(c.Theirs != nullptr ? c.Theirs : c.Ours);
    if (!c.Ordered) {
      std::sort(ours.begin(), ours.end());
      std::sort(theirs.begin(), theirs.end());
    }
    EXPECT_EQ(ours, theirs);
  }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutIndexes, SqliteDiffTest, ::testing::Bool());

}  // namespace
}  // namespace vizara::test
