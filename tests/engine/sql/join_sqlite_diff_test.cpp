// Joins, IN sub-queries and set operations against SQLite: the same generated tables
// (about one value in twelve of k, b and c NULL) in both, a few hundred generated
// statements, and the same rows back (compared as sorted lists). Each join also runs
// with NOJOINOPTIMIZE and, for joins written as a FROM list, with the list reversed.
// Table s matches t on k for about one row in ten, so a LEFT JOIN from t to s mostly
// stands in NULLs. NULL equals NULL here, in joins and IN alike: SQLite is given IS
// for each equality, and EXISTS with IS for IN (SELECT ...).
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

struct TableShape {
  const char* Name;
  int Rows;
  int KeyRange;  // k is drawn from 0..KeyRange-1
};

constexpr TableShape kTables[] = {{"t", 60, 30}, {"u", 70, 40}, {"v", 40, 25}, {"s", 50, 300}};

// Every equality of a generated or fixed statement compares columns that may hold
// NULL: SQLite's IS is this dialect's =.
std::string NullSafe(std::string text) {
  for (auto at = text.find(" = "); at != std::string::npos; at = text.find(" = ", at + 4)) {
    text.replace(at, 3, " IS ");
  }
  return text;
}

class Generator {
 public:
  explicit Generator(uint32_t seed) : Random(seed) {}

  std::string Next() {
    Sqlite.clear();
    std::string text;
    switch (Pick(3)) {
      case 0: text = Join(); break;
      case 1: text = InSubQuery(); break;
      default: text = SetChain(); break;
    }
    if (Sqlite.empty()) Sqlite = NullSafe(text);
    return text;
  }

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(Random); }

 private:
  std::string Number(int low, int high) {
    return std::to_string(std::uniform_int_distribution<int>(low, high)(Random));
  }

  // A join of two or three tables, each kind of join in any place. Reversed then
  // holds the same statement with the FROM list written the other way round (a LEFT
  // join becomes a RIGHT join and the other way round) where that keeps its meaning:
  // two tables, or three over inner joins only; else it is empty.
  std::string Join() {
    const char* kinds[] = {"JOIN", "INNER JOIN", "LEFT JOIN", "LEFT OUTER JOIN", "RIGHT JOIN",
                           "RIGHT OUTER JOIN"};
    const bool three = Pick(2) == 0;
    const bool sparse = Pick(4) == 0;
    const std::string second = sparse ? "s" : "u";
    std::string columns = "SELECT t.a, t.k, " + second + ".a, " + second + ".b";
    if (three) columns += ", v.a, v.c";
    const std::string firstKind = kinds[Pick(6)];
    std::string firstOn = "t.k = " + second + ".k";
    if (Pick(3) == 0) firstOn += " AND " + second + ".b > " + Number(0, 5);
    std::string secondKind;
    std::string secondOn;
    if (three) {
      secondKind = kinds[Pick(6)];
      secondOn = "v.k = " + second + ".b";
      // NULL <> x holds here (NULL is a value of its own), so columns that a join may
      // leave NULL are compared with > only, on the left.
      if (Pick(2) == 0) secondOn += " AND v.a > t.b";
    }
    std::string where;
    if (Pick(2) == 0) where += " WHERE t.b < " + Number(2, 9);
    if (Pick(3) == 0) where += " WHERE " + second + ".a > " + Number(0, 40);
    // A comparison between the tables in the WHERE clause.
    if (Pick(3) == 0) where += " WHERE " + second + ".b > t.b";
    where = FixWhere(where);
    std::string text = columns + " FROM t " + firstKind + " " + second + " ON " + firstOn;
    if (three) text += " " + secondKind + " v ON " + secondOn;
    text += where;
    Reversed.clear();
    if (!three) {
      Reversed = columns + " FROM " + second + " " + Mirror(firstKind) + " t ON " + firstOn + where;
    } else if (Inner(firstKind) && Inner(secondKind) && secondOn.find("t.") == std::string::npos) {
      Reversed = columns + " FROM v " + secondKind + " " + second + " ON " + secondOn + " " +
                 firstKind + " t ON " + firstOn + where;
    }
    return text;
  }

  static bool Inner(const std::string& kind) { return kind.find("JOIN") == 0 || kind[0] == 'I'; }

  static std::string Mirror(const std::string& kind) {
    if (kind.rfind("LEFT", 0) == 0) return "RIGHT" + kind.substr(4);
    if (kind.rfind("RIGHT", 0) == 0) return "LEFT" + kind.substr(5);
    return kind;
  }

  // Two WHEREs become WHERE ... AND ...
  static std::string FixWhere(std::string text) {
    for (auto first = text.find(" WHERE "); first != std::string::npos;) {
      const auto next = text.find(" WHERE ", first + 1);
      if (next == std::string::npos) break;
      text.replace(next, 7, " AND ");
    }
    return text;
  }

  std::string InSubQuery() {
    const bool negated = Pick(2) == 0;
    const std::string column = Pick(2) == 0 ? "k" : "b";
    const std::string limit = Number(5, 70);
    std::string text = "SELECT a, k FROM t WHERE k " + std::string(negated ? "NOT " : "") +
                       "IN (SELECT " + column + " FROM u WHERE a < " + limit + ")";
    Sqlite = "SELECT a, k FROM t WHERE " + std::string(negated ? "NOT " : "") +
             "EXISTS (SELECT 1 FROM u WHERE u.a < " + limit + " AND u." + column + " IS t.k)";
    if (Pick(2) == 0) {
      const std::string other = " AND b > " + Number(0, 6);
      text += other;
      Sqlite += other;
    }
    return text;
  }

  std::string SetChain() {
    const char* ops[] = {"UNION", "UNION ALL", "INTERSECT", "EXCEPT", "INTERSECT ALL",
                         "EXCEPT ALL"};
    const char* tables[] = {"t", "u", "v"};
    std::string text = Member(tables[Pick(3)]);
    const int members = 1 + Pick(3);
    for (int i = 0; i < members; ++i) {
      text += std::string(" ") + ops[Pick(6)] + " " + Member(tables[Pick(3)]);
    }
    return text;
  }

  std::string Member(const std::string& table) {
    return "SELECT b, c FROM " + table + " WHERE a < " + Number(5, 70);
  }

  std::mt19937 Random;

 public:
  std::string Reversed;
  // The statement as SQLite is to read it.
  std::string Sqlite;
};

// SQLite writes ALL forms of INTERSECT and EXCEPT only without ALL: the ALL forms are
// checked by the fixed cases below instead.
bool SqliteUnderstands(const std::string& text) {
  return text.find("INTERSECT ALL") == std::string::npos &&
         text.find("EXCEPT ALL") == std::string::npos;
}

std::string WithoutJoinOptimize(const std::string& text) {
  const auto setAt = text.find(" UNION");
  if (setAt != std::string::npos) return text;
  return text + " NOJOINOPTIMIZE";
}

class JoinDiffTest : public SqlFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    ASSERT_EQ(sqlite3_open(":memory:", &Db), SQLITE_OK);
    std::mt19937 random(17);
    for (const TableShape& shape : kTables) {
      const std::string name = shape.Name;
      const std::string create =
          "CREATE TABLE " + name + " (a INTEGER, k INTEGER, b INTEGER, c VARCHAR(4))";
      Exec(create);
      Ours(create);
      if (GetParam()) {
        Ours("CREATE INDEX " + name + "k ON " + name + " (k)");
        Ours("CREATE INDEX " + name + "b ON " + name + " (b)");
      }
      for (int i = 0; i < shape.Rows; ++i) {
        // About one value in twelve of k, b and c is NULL.
        auto orNull = [&random](const std::string& value) {
          return random() % 12 == 0 ? std::string("NULL") : value;
        };
        std::string values = std::to_string(i);
        values += ", ";
        values += orNull(
            std::to_string(static_cast<int>(random() % static_cast<uint32_t>(shape.KeyRange))));
        values += ", ";
        values += orNull(std::to_string(static_cast<int>(random() % 8)));
        values += ", ";
        values += orNull(std::string{'\'', static_cast<char>('p' + random() % 4), '\''});
        Exec("INSERT INTO " + name + " VALUES (" + values + ")");
        Ours("INSERT INTO " + name + " VALUES (" + values + ")");
      }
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
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  std::vector<std::string> Run(const std::string& text) {
    const RunResult result = RunStatement(*Statement, text);
    EXPECT_EQ(result.Code, 0) << text << ": " << result.Message;
    if (result.Code != 0 || result.Cursor == nullptr) return {"error"};
    std::vector<std::string> rows = ReadRows(*result.Cursor);
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  sqlite3* Db = nullptr;
};

TEST_P(JoinDiffTest, GeneratedStatementsGiveTheSameRows) {
  Generator generator(GetParam() ? 5 : 23);
  Statement->RequestLive = GetParam();
  int compared = 0;
  int reversed = 0;
  for (int i = 0; i < 300; ++i) {
    generator.Reversed.clear();
    const std::string text = generator.Next();
    if (!SqliteUnderstands(text)) continue;
    SCOPED_TRACE(text);
    const std::vector<std::string> theirs = Theirs(generator.Sqlite);
    ASSERT_EQ(Run(text), theirs) << generator.Sqlite;
    ASSERT_EQ(Run(WithoutJoinOptimize(text)), theirs);
    if (!generator.Reversed.empty()) {
      ASSERT_EQ(Run(generator.Reversed), theirs) << generator.Reversed;
      ASSERT_EQ(Run(generator.Reversed + " NOJOINOPTIMIZE"), theirs) << generator.Reversed;
      ++reversed;
    }
    if (text.find(" UNION") == std::string::npos) {
      ASSERT_EQ(Run(text + " JOINOPTIMIZECOSTS"), theirs);
    }
    ++compared;
  }
  EXPECT_GT(compared, 150);
  EXPECT_GT(reversed, 30);
}

TEST_P(JoinDiffTest, ReversedFromListsGiveTheSameRows) {
  Generator generator(GetParam() ? 3 : 9);
  const char* conditions[] = {"t.k = u.k", "t.k = u.k AND u.b = v.k", "u.b = v.k AND t.c = v.c",
                              "t.k = u.k AND t.b < u.b", "t.a < 5 AND u.a < 4"};
  for (const char* condition : conditions) {
    for (const bool three : {false, true}) {
      const std::string where = condition;
      if (!three && where.find("v.") != std::string::npos) continue;
      const std::string list = three ? "t, u, v" : "t, u";
      const std::string reversed = three ? "v, u, t" : "u, t";
      const std::string columns = three ? "t.a, u.a, v.a" : "t.a, u.a";
      const std::string text = "SELECT " + columns + " FROM " + list + " WHERE " + where;
      SCOPED_TRACE(text);
      const std::vector<std::string> theirs = Theirs(NullSafe(text));
      EXPECT_EQ(Run(text), theirs);
      EXPECT_EQ(Run("SELECT " + columns + " FROM " + reversed + " WHERE " + where), theirs);
      EXPECT_EQ(Run(text + " NOJOINOPTIMIZE"), theirs);
      EXPECT_EQ(Run(text + " JOINOPTIMIZECOSTS"), theirs);
    }
  }
}

// Chains read flat, left to right, as SQLite reads them: two INTERSECT members keep
// only what all three queries have.
TEST_P(JoinDiffTest, SetChainsGiveTheSameRows) {
  for (const char* text :
       {"SELECT b, c FROM t INTERSECT SELECT b, c FROM u INTERSECT SELECT b, c FROM v",
        "SELECT b FROM t WHERE a < 40 INTERSECT SELECT b FROM u WHERE a > 10 INTERSECT "
        "SELECT b FROM v WHERE a < 20",
        "SELECT b, c FROM t UNION ALL SELECT b, c FROM u INTERSECT SELECT b, c FROM v",
        "SELECT b, c FROM t UNION SELECT b, c FROM u EXCEPT SELECT b, c FROM v WHERE a < 30",
        "SELECT k FROM t EXCEPT SELECT k FROM u UNION SELECT k FROM v INTERSECT SELECT k FROM s",
        "SELECT c FROM t WHERE a < 10 UNION ALL SELECT c FROM u WHERE a < 10 UNION ALL "
        "SELECT c FROM v WHERE a < 10"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Run(text), Theirs(text));
  }
}

// INTERSECT ALL and EXCEPT ALL keep and drop one row per match; SQLite has neither, so
// the expected rows are written out.
TEST_P(JoinDiffTest, AllFormsCountRows) {
  Ours("CREATE TABLE x (n INTEGER)");
  Ours("CREATE TABLE y (n INTEGER)");
  Ours("CREATE TABLE z (n INTEGER)");
  for (const char* n : {"1", "1", "1", "2", "2", "3", "4"}) Ours(std::string("INSERT INTO x VALUES (") + n + ")");
  for (const char* n : {"1", "2", "2", "2", "3", "5"}) Ours(std::string("INSERT INTO y VALUES (") + n + ")");
  for (const char* n : {"1", "2", "4"}) Ours(std::string("INSERT INTO z VALUES (") + n + ")");
  struct Case {
    const char* Text;
    std::vector<std::string> Rows;
  };
  const Case cases[] = {
      {"SELECT n FROM x EXCEPT ALL SELECT n FROM y", {"1", "1", "4"}},
      {"SELECT n FROM x INTERSECT ALL SELECT n FROM y", {"1", "2", "2", "3"}},
      {"SELECT n FROM x EXCEPT SELECT n FROM y", {"4"}},
      {"SELECT n FROM x INTERSECT SELECT n FROM y", {"1", "2", "3"}},
      // Two INTERSECTs keep only what all three have.
      {"SELECT n FROM x INTERSECT SELECT n FROM y INTERSECT SELECT n FROM z", {"1", "2"}},
      {"SELECT n FROM x INTERSECT ALL SELECT n FROM y INTERSECT ALL SELECT n FROM z", {"1", "2"}},
      {"SELECT n FROM x UNION SELECT n FROM y", {"1", "2", "3", "4", "5"}},
      {"SELECT n FROM z UNION ALL SELECT n FROM z", {"1", "1", "2", "2", "4", "4"}},
      {"SELECT n FROM x UNION ALL SELECT n FROM z EXCEPT SELECT n FROM y", {"4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(Run(c.Text), c.Rows);
  }
}

// IN sub-queries whose tested value is an expression, a text or a column of a joined
// table, against EXISTS with IS in SQLite (NULL equals NULL here).
TEST_P(JoinDiffTest, InSubQueriesOfExpressionsGiveTheSameRows) {
  const struct {
    const char* Text;
    const char* Sqlite;
  } cases[] = {
      {"SELECT a, k FROM t WHERE k + 1 IN (SELECT b FROM u WHERE a < 30)",
       "SELECT a, k FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.a < 30 AND u.b IS t.k + 1)"},
      {"SELECT a, k FROM t WHERE k - b NOT IN (SELECT k FROM v)",
       "SELECT a, k FROM t WHERE NOT EXISTS (SELECT 1 FROM v WHERE v.k IS t.k - t.b)"},
      {"SELECT a, c FROM t WHERE c IN (SELECT c FROM u WHERE a < 20)",
       "SELECT a, c FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.a < 20 AND u.c IS t.c)"},
      {"SELECT a, c FROM t WHERE c NOT IN (SELECT c FROM v WHERE a < 2) AND a < 50",
       "SELECT a, c FROM t WHERE NOT EXISTS (SELECT 1 FROM v WHERE v.a < 2 AND v.c IS t.c) "
       "AND a < 50"},
      {"SELECT a FROM t WHERE b IN (SELECT k FROM s) OR b IS NULL",
       "SELECT a FROM t WHERE EXISTS (SELECT 1 FROM s WHERE s.k IS t.b) OR b IS NULL"},
      {"SELECT t.a, u.a FROM t INNER JOIN u ON t.k = u.k WHERE u.b IN (SELECT b FROM v WHERE a "
       "< 15)",
       "SELECT t.a, u.a FROM t INNER JOIN u ON t.k IS u.k WHERE EXISTS (SELECT 1 FROM v WHERE "
       "v.a < 15 AND v.b IS u.b)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    const std::vector<std::string> theirs = Theirs(c.Sqlite);
    EXPECT_FALSE(theirs.empty()) << c.Sqlite;
    EXPECT_EQ(Run(c.Text), theirs);
  }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutIndexes, JoinDiffTest, ::testing::Bool());

}  // namespace
}  // namespace vizara::test
