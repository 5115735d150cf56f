// Every kind of column that an index can order (small, word, whole and large integers,
// floats, money, decimals, dates, times, timestamps, booleans, fixed texts) against its
// index: random conditions (comparisons with constants of the column's own kind, of
// other number kinds and past the kind's range, BETWEEN and NOT BETWEEN, IN and NOT
// IN, IS NULL, joined by AND, OR and NOT) must give, live and canned, the rows they give
// on a copy of the table without indexes; so must ORDER BY over the column both ways,
// MIN, MAX and COUNT of it, GROUP BY and DISTINCT of it, and joins (inner and LEFT) that
// seek the indexed inner table by the outer row's value of another kind of the same
// family (a DECIMAL against a FLOAT, a DATE against a TIMESTAMP); UPDATEs of the
// column under such conditions change both tables alike. Each table holds the
// ends of each kind, negative zero, and about one NULL in eight; on every other seed
// each index has a second column of another kind after the first.
//
// VIZARA_TYPED_SEED (the first seed), VIZARA_TYPED_SEEDS and VIZARA_TYPED_ROUNDS (statements
// per seed) widen the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/sql/sql_fixture.h"

namespace vizara::test {
namespace {

struct TypedColumn {
  const char* Name;
  const char* Type;
  char Family;      // columns of one family may be compared: numbers, dates, times, ...
  bool Descending;  // the index orders it from the largest
  bool Number;      // constants of other number kinds are compared with it
  std::vector<std::string> Values;
  // Constants the conditions take beside the values: between them, past the kind's
  // range, of another kind.
  std::vector<std::string> Between;
};

const std::vector<TypedColumn>& Columns() {
  static const std::vector<TypedColumn> columns = {
      {"a", "SMALLINT", 'N', false, true,
       {"-32768", "32767", "0", "1", "-1", "7", "300", "-300"},
       {"2", "-2", "6.5", "-0.5", "40000", "-40000", "7.0", "299.99"}},
      {"w", "WORD", 'N', true, true,
       {"0", "65535", "1", "7", "300", "32768"},
       {"-1", "70000", "6.5", "0.5", "32767", "65534.5"}},
      {"i", "INTEGER", 'N', false, true,
       {"-2147483648", "2147483647", "0", "1", "-1", "7", "65536", "-65536"},
       {"3000000000", "-3000000000", "6.5", "-0.5", "65535.5", "2"}},
      {"l", "LARGEINT", 'N', true, true,
       {"-9223372036854775807", "9223372036854775807", "0", "1", "-1", "4294967297",
        "-4294967297"},
       {"4294967296", "-4294967296.5", "0.5", "2", "1e19", "-1e19"}},
      {"f", "FLOAT", 'N', false, true,
       {"-0.0", "0.0", "0.5", "-0.5", "1e300", "-1e300", "1.5e-300", "-2.25", "7.0",
        "123456.789"},
       {"0.25", "-0.25", "7", "-3", "1e-310", "2.5e300", "-1e-300"}},
      {"m", "MONEY", 'N', true, true,
       {"-12.25", "0", "0.01", "-0.01", "999999.99", "7"},
       {"0.005", "-0.005", "7.5", "-13", "1000000", "6"}},
      {"d", "DECIMAL(10,2)", 'N', false, true,
       {"-99999999.99", "99999999.99", "0", "0.5", "-0.5", "0.01", "-0.01", "7.25", "-7.25"},
       {"0.001", "-0.001", "7", "-8", "100000000", "0.25", "7.255"}},
      {"dt", "DATE", 'D', true, false,
       {"'0001-01-01'", "'9999-12-31'", "'1970-01-01'", "'2000-02-29'", "'1999-12-31'",
        "'2024-01-01'"},
       {"'2000-03-01'", "'1899-12-30'", "'1969-12-31'", "'2023-12-31'"}},
      {"tm", "TIME", 'T', false, false,
       {"'00:00:00'", "'23:59:59'", "'12:00:00'", "'01:02:03'", "'12:00:01'"},
       {"'06:00:00'", "'12:00:00.5'", "'23:59:58'"}},
      {"ts", "TIMESTAMP", 'D', true, false,
       {"'1970-01-01 00:00:00'", "'2000-01-01 00:00:00'", "'1999-12-31 23:59:59'",
        "'2024-02-29 12:34:56'", "'1899-12-30 00:00:00'", "'1800-01-01 12:00:00'"},
       {"'2000-01-01 00:00:01'", "'1899-12-29 23:59:59'", "'1899-12-30 00:00:01'",
        "'2100-01-01 00:00:00'"}},
      {"b", "BOOLEAN", 'B', false, false, {"TRUE", "FALSE"}, {}},
      {"c", "CHAR(4)", 'S', true, false,
       {"'abc'", "'ab '", "'a'", "''", "'ABC'", "'zz'", "' x'"},
       {"'ab'", "'b'", "'a  '", "'abcd'"}},
  };
  return columns;
}

class Generator {
 public:
  explicit Generator(uint32_t seed) : Random(seed) {}

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(Random); }

  const TypedColumn& Column() { return Columns()[std::size_t(Pick(int(Columns().size())))]; }

  std::string Value(const TypedColumn& column) {
    return column.Values[std::size_t(Pick(int(column.Values.size())))];
  }

  // A constant for a condition on the column.
  std::string Constant(const TypedColumn& column) {
    if (Pick(12) == 0) return "NULL";
    if (!column.Between.empty() && Pick(3) == 0)
      return column.Between[std::size_t(Pick(int(column.Between.size())))];
    if (column.Number && Pick(8) == 0) {
      // A value of another number kind.
      const TypedColumn& other = Columns()[std::size_t(Pick(7))];
      return Value(other);
    }
    return Value(column);
  }

  std::string Condition(int depth) {
    const int pick = Pick(depth > 0 ? 9 : 6);
    if (pick == 6) return "NOT (" + Condition(depth - 1) + ")";
    if (pick == 7) return "(" + Condition(depth - 1) + ") AND (" + Condition(depth - 1) + ")";
    if (pick == 8) return "(" + Condition(depth - 1) + ") OR (" + Condition(depth - 1) + ")";
    const TypedColumn& column = Column();
    const std::string name = column.Name;
    switch (pick) {
      case 0:
      case 1: {
        static const char* ops[] = {"=", "<>", "<", "<=", ">", ">="};
        return name + " " + ops[Pick(6)] + " " + Constant(column);
      }
      case 2:
        return name + (Pick(2) ? " NOT" : "") + " BETWEEN " + Constant(column) + " AND " +
               Constant(column);
      case 3: {
        std::string list = Constant(column);
        for (int n = Pick(4); n > 0; --n) list += ", " + Constant(column);
        return name + (Pick(2) ? " NOT" : "") + " IN (" + list + ")";
      }
      case 4: return name + (Pick(2) ? " IS NOT NULL" : " IS NULL");
      default: {
        // Two ranges of one column, which the index answers together.
        static const char* low[] = {">", ">="};
        static const char* high[] = {"<", "<="};
        return name + " " + low[Pick(2)] + " " + Constant(column) + " AND " + name + " " +
               high[Pick(2)] + " " + Constant(column);
      }
    }
  }

 private:
  std::mt19937 Random;
};

// What two results of one statement do not share: the rows only one of them has, or,
// with the same rows, the first place where their orders part.
std::string Difference(const std::vector<std::string>& got, const std::vector<std::string>& expected) {
  std::vector<std::string> a = got;
  std::vector<std::string> b = expected;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::vector<std::string> extra;
  std::vector<std::string> missing;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(extra));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(missing));
  if (extra.empty() && missing.empty()) {
    const auto parted = std::mismatch(got.begin(), got.end(), expected.begin());
    return "  the same rows in another order, from row " +
           std::to_string(parted.first - got.begin()) + ": " + *parted.first + " before " +
           *parted.second;
  }
  return "  only with indexes " + ::testing::PrintToString(extra) + "\n  only without " +
         ::testing::PrintToString(missing);
}

class TypedIndexTest : public SqlFixture {
 protected:
  // t with an index on every column, n the same rows without any.
  void MakeTables(uint32_t seed, int rows) {
    std::string columns = "id INTEGER";
    for (const TypedColumn& column : Columns())
      columns += std::string(", ") + column.Name + " " + column.Type;
    MustRun("CREATE TABLE t (" + columns + ", PRIMARY KEY (id))");
    MustRun("CREATE TABLE n (" + columns + ")");
    // On even seeds each index leads with its column and goes on with the next one's:
    // the conditions then bound the first field of a key of two kinds.
    const std::vector<TypedColumn>& all = Columns();
    for (std::size_t k = 0; k < all.size(); ++k) {
      const std::string second =
          seed % 2 == 0 ? std::string(", ") + all[(k + 1) % all.size()].Name : std::string();
      MustRun(std::string("CREATE INDEX t_") + all[k].Name + " ON t (" + all[k].Name +
              (all[k].Descending ? " DESC" : "") + second + ")");
    }
    Generator generator(seed);
    for (int id = 1; id <= rows; ++id) {
      std::string values = std::to_string(id);
      for (const TypedColumn& column : Columns())
        values += ", " + (generator.Pick(8) == 0 ? std::string("NULL") : generator.Value(column));
      MustRun("INSERT INTO t VALUES (" + values + ")");
      MustRun("INSERT INTO n VALUES (" + values + ")");
    }
    // Deleted rows leave holes in the data and the indexes.
    MustRun("DELETE FROM t WHERE MOD(id, 11) = 3");
    MustRun("DELETE FROM n WHERE MOD(id, 11) = 3");
  }

  // The rows of the text (sorted unless ordered) or the error it raised.
  std::vector<std::string> Outcome(const std::string& text, bool live, bool ordered) {
    Statement->RequestLive = live;
    const RunResult result = RunStatement(*Statement, text);
    if (result.Code != 0) return {"error " + std::to_string(result.Code) + ": " + result.Message};
    std::vector<std::string> rows;
    if (result.Cursor != nullptr) rows = ReadRows(*result.Cursor);
    if (!ordered) std::sort(rows.begin(), rows.end());
    return rows;
  }

  // The change with its table ("{t}") made on n and on t: both end alike (the same
  // count of rows, or the same error).
  void ExpectSameChange(const std::string& text, int& failed) {
    auto outcome = [this, &text](char table) {
      std::string s = text;
      s.replace(s.find("{t}"), 3, 1, table);
      const RunResult result = RunStatement(*Statement, s);
      if (result.Code != 0) return "error " + std::to_string(result.Code) + ": " + result.Message;
      return std::to_string(Statement->RowsAffected) + " rows";
    };
    const std::string expected = outcome('n');
    const std::string got = outcome('t');
    if (got == expected) return;
    ++failed;
    ADD_FAILURE() << text << "\n  with indexes " << got << "\n  without " << expected;
  }

  // The text with its tables ("{t}") on t gives, live and canned, what it gives on n
  // canned.
  void ExpectSame(const std::string& text, bool ordered, int& failed, int& errors) {
    auto on = [&text](char table) {
      std::string s = text;
      for (std::size_t at = s.find("{t}"); at != std::string::npos; at = s.find("{t}", at))
        s.replace(at, 3, 1, table);
      return s;
    };
    const std::vector<std::string> expected = Outcome(on('n'), false, ordered);
    if (!expected.empty() && expected.front().rfind("error ", 0) == 0) ++errors;
    const std::string indexed = on('t');
    for (bool live : {false, true}) {
      const std::vector<std::string> got = Outcome(indexed, live, ordered);
      if (got == expected) continue;
      ++failed;
      ADD_FAILURE() << (live ? "live: " : "canned: ") << indexed << "\n" << Difference(got, expected);
    }
  }
};

TEST_F(TypedIndexTest, IndexedColumnsOfEveryKindAnswerAsAnUnindexedCopyDoes) {
  const uint32_t first = static_cast<uint32_t>(Setting("VIZARA_TYPED_SEED", 1));
  const int seeds = Setting("VIZARA_TYPED_SEEDS", 1);
  const int rounds = Setting("VIZARA_TYPED_ROUNDS", 150);
  for (uint32_t seed = first; seed < first + uint32_t(seeds); ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    if (seed != first) {
      MustRun("DROP TABLE t");
      MustRun("DROP TABLE n");
    }
    MakeTables(seed, 240);
    Generator generator(seed * 7919u + 1);
    int failed = 0;
    int errors = 0;
    int runs = 0;
    for (int round = 0; round < rounds && failed < 5; ++round, ++runs) {
      const std::string condition = generator.Condition(round % 3);
      const TypedColumn& column = generator.Column();
      const std::string name = column.Name;
      switch (round % 9) {
        case 0:
        case 1:
        case 2: ExpectSame("SELECT id FROM {t} WHERE " + condition, false, failed, errors); break;
        case 3: {
          const std::string way = generator.Pick(2) ? " DESC" : "";
          const std::size_t at = std::size_t(&column - Columns().data());
          const std::string next = Columns()[(at + 1) % Columns().size()].Name;
          ExpectSame("SELECT id, " + name + ", " + next + " FROM {t} WHERE " + condition +
                         " ORDER BY " + name + way + ", " + next + ", id",
                     true, failed, errors);
          break;
        }
        case 4: {
          const std::string where = generator.Pick(2) ? " WHERE " + condition : "";
          ExpectSame("SELECT MIN(" + name + "), MAX(" + name + "), COUNT(" + name + ") FROM {t}" +
                         where,
                     false, failed, errors);
          break;
        }
        case 5:
          ExpectSame(generator.Pick(2) ? "SELECT " + name + ", COUNT(*) FROM {t} WHERE " +
                                             condition + " GROUP BY " + name
                                       : "SELECT DISTINCT " + name + " FROM {t} WHERE " + condition,
                     false, failed, errors);
          break;
        case 6: {
          // One change of indexed values, made the same on both tables: both must then
          // hold the same rows, and later statements read the changed keys.
          const std::string set = name + " = " + generator.Constant(column);
          ExpectSameChange("UPDATE {t} SET " + set + " WHERE " + condition, failed);
          ExpectSame("SELECT * FROM {t} ORDER BY id", true, failed, errors);
          break;
        }
        default: {
          // The inner table is sought by the outer row's value, of another kind of the
          // same family.
          std::vector<const TypedColumn*> family;
          for (const TypedColumn& other : Columns())
            if (other.Family == column.Family) family.push_back(&other);
          const TypedColumn& inner = *family[std::size_t(generator.Pick(int(family.size())))];
          static const char* ops[] = {"=", "=", "<", ">=", "<>"};
          const std::string op = column.Family == 'B' ? "=" : ops[generator.Pick(5)];
          ExpectSame(std::string("SELECT x.id, y.id FROM {t} x ") +
                         (generator.Pick(2) ? "LEFT OUTER" : "INNER") + " JOIN {t} y ON x." +
                         name + " " + op + " y." + inner.Name + " WHERE x.id <= 40",
                     false, failed, errors);
        }
      }
    }
    // The conditions are to be answered, not refused.
    EXPECT_LT(errors, runs / 4) << "too many statements refused on both tables";
  }
}

// Past 2^53 a float stands for several LARGEINT values: each compares with it as the
// float nearest it. An indexed LARGEINT column finds all of them, as the records do.
TEST_F(TypedIndexTest, AFloatPastTheWholeNumbersItHoldsFindsEveryLargeIntEqualToIt) {
  for (const char* table : {"t", "n"})
    MustRun(std::string("CREATE TABLE ") + table + " (id INTEGER, l LARGEINT, f FLOAT, PRIMARY KEY (id))");
  MustRun("CREATE INDEX t_l ON t (l)");
  const char* rows[] = {"1, -9223372036854775807, -9223372036854775808.0",
                        "2, -9223372036854775806, 0.0",
                        "3, 9007199254740993, 9007199254740992.0",
                        "4, 9007199254740992, 1.0",
                        "5, 1, NULL"};
  for (const char* row : rows)
    for (const char* table : {"t", "n"})
      MustRun(std::string("INSERT INTO ") + table + " VALUES (" + row + ")");
  int failed = 0;
  int errors = 0;
  for (const char* text :
       {"SELECT id FROM {t} WHERE l = -9223372036854775808.0",
        "SELECT id FROM {t} WHERE l = 9007199254740992.0",
        "SELECT id FROM {t} WHERE l >= 9007199254740992.0",
        "SELECT id FROM {t} WHERE l < -9.2e18",
        "SELECT x.id, y.id FROM {t} x INNER JOIN {t} y ON x.f = y.l"})
    ExpectSame(text, false, failed, errors);
  EXPECT_EQ(errors, 0);
}

}  // namespace
}  // namespace vizara::test
