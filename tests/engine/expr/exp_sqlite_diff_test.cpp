// Differential test: generated expressions over generated rows, evaluated by the
// engine and, translated to the engine's semantics, by SQLite. The translations:
// two-valued NULL comparisons through IS / IS NOT and COALESCE, NULL and the empty
// text as one string value (string functions that give the empty text give NULL),
// integer division as float, MOD as %, the argument order of SUBSTRING and REPLACE,
// case-sensitive LIKE. Where no translation exists the engine's answer is checked
// against a literal expectation.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/core/date_time.h"
#include "tests/engine/expr/exp_eval_support.h"

namespace vizara {
namespace {

using test::Cell;
using test::Row;

// One generated expression: its engine text and its SQLite translation.
struct Pair {
  // Compound texts come wrapped in parentheses, as a function call or as CASE ... END, so that a
  // caller can embed them as operands without changing precedence.
  std::string Engine;
  std::string Sql;
};

// Builds both texts in step by mutual recursion: integers draw on strings and conditions,
// conditions on numbers and strings. Each nesting passes a smaller depth, and at zero or below
// only the first cases of a switch can be picked, which ends the recursion. Expressions and rows
// share one random sequence, so an added or removed draw changes the cases that follow it.
class Generator {
 public:
  explicit Generator(uint32_t seed) : Random_(seed) {}

  // Gives 0 to n - 1. The argument must be at least 1, because n - 1 is unsigned and wraps for
  // zero.
  uint32_t Pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(Random_); }

  Pair IntExpr(int depth) {
    // Depth zero leaves a column or a literal. Above that, 11 values are drawn; 2 and 3 share a
    // branch, so arithmetic comes up twice as often as the other forms.
    switch (depth <= 0 ? Pick(2) : Pick(11)) {
      case 0: {
        static const char* kColumns[][2] = {{"Qty", "qty"}, {"Small", "small"}, {"Big", "big"}};
        auto& c = kColumns[Pick(3)];
        return {c[0], c[1]};
      }
      case 1: {
        // The cast comes before the subtraction so that small draws turn negative instead of
        // wrapping: a draw of 0 gives -20, a draw of 40 gives 20.
        std::string v = std::to_string(static_cast<int>(Pick(41)) - 20);
        return {v, "(" + v + ")"};
      }
      case 2:
      case 3: {
        static const char* kOps[] = {"+", "-", "*"};
        const char* op = kOps[Pick(3)];
        Pair a = IntExpr(depth - 1), b = IntExpr(depth - 1);
        // The blanks around the operator matter with negative literals: "Qty - -5" is a
        // subtraction, while "Qty --5" would start a line comment. At depth 3 a product has at
        // most eight leaves of size 100, so 10^16 is the limit and SQLite's 64-bit integers do not
        // overflow into REAL.
        return {"(" + a.Engine + " " + op + " " + b.Engine + ")", "(" + a.Sql + " " + op + " " + b.Sql + ")"};
      }
      case 4: {
        Pair a = IntExpr(depth - 1), b = IntExpr(depth - 1);
        // The right side can be 0, as a literal or from a column. SQLite's % then gives NULL, so
        // the engine has to give NULL as well.
        return {"(" + a.Engine + " MOD " + b.Engine + ")", "(" + a.Sql + " % " + b.Sql + ")"};
      }
      case 5: {
        Pair a = IntExpr(depth - 1);
        return {"ABS(" + a.Engine + ")", "abs(" + a.Sql + ")"};
      }
      case 6: {
        Pair s = StrExpr(depth - 1);
        // SQLite's length(NULL) is NULL, but a NULL string counts as the empty text here and has
        // length 0.
        return {"LENGTH(" + s.Engine + ")", "COALESCE(length(" + s.Sql + "), 0)"};
      }
      case 7: {
        static const char* kSought[] = {"a", "b", "ab", "x"};
        std::string lit = kSought[Pick(4)];
        Pair s = StrExpr(depth - 1);
        // instr takes the searched text first and the sought text second, the reverse of POSITION.
        // A NULL text contains nothing, hence 0.
        return {"POSITION('" + lit + "' IN " + s.Engine + ")", "COALESCE(instr(" + s.Sql + ", '" + lit + "'), 0)"};
      }
      case 8: {
        Pair c = Condition(depth - 1), a = IntExpr(depth - 1), b = IntExpr(depth - 1);
        return {"CASE WHEN " + c.Engine + " THEN " + a.Engine + " ELSE " + b.Engine + " END",
                "CASE WHEN " + c.Sql + " THEN " + a.Sql + " ELSE " + b.Sql + " END"};
      }
      case 9: {
        Pair a = IntExpr(depth - 1), b = IntExpr(depth - 1);
        return {"COALESCE(" + a.Engine + ", " + b.Engine + ")", "coalesce(" + a.Sql + ", " + b.Sql + ")"};
      }
      default: {
        Pair a = IntExpr(depth - 1);
        // The inner parentheses keep the sign apart from a negative operand: -5 becomes -(-5), not
        // --5.
        return {"(-(" + a.Engine + "))", "(-(" + a.Sql + "))"};
      }
    }
  }

  Pair FloatExpr(int depth) {
    switch (depth <= 0 ? Pick(2) : Pick(6)) {
      case 0: return {"Rate", "rate"};
      case 1: {
        // These values are exact in binary, so the literals themselves bring no rounding
        // difference. 0.0 is included to reach division by zero, which is NULL in SQLite.
        static const char* kFloats[] = {"2.5", "0.5", "-1.25", "0.0", "3.0"};
        std::string v = kFloats[Pick(5)];
        return {v, "(" + v + ")"};
      }
      case 2: {
        // Integer division gives the true quotient.
        Pair a = IntExpr(depth - 1), b = IntExpr(depth - 1);
        // Casting one operand is enough to make SQLite divide as REAL: 7 / 2 would give 3, CAST(7
        // AS REAL) / 2 gives 3.5.
        return {"(" + a.Engine + " / " + b.Engine + ")", "(CAST(" + a.Sql + " AS REAL) / " + b.Sql + ")"};
      }
      case 3: {
        static const char* kOps[] = {"+", "-", "*", "/"};
        const char* op = kOps[Pick(4)];
        Pair a = FloatExpr(depth - 1);
        // Only the right operand may be an integer. The left one is REAL or NULL in SQLite, so "/"
        // needs no cast here.
        Pair b = Pick(2) ? FloatExpr(depth - 1) : IntExpr(depth - 1);
        return {"(" + a.Engine + " " + op + " " + b.Engine + ")", "(" + a.Sql + " " + op + " " + b.Sql + ")"};
      }
      // Rates are multiples of 0.5, so exact halves do occur. SQLite rounds them away from zero,
      // 2.5 to 3 and -2.5 to -3, and the engine must agree.
      case 4: return {"ROUND(Rate)", "round(rate)"};
      default: {
        Pair a = FloatExpr(depth - 1);
        return {"ABS(" + a.Engine + ")", "abs(" + a.Sql + ")"};
      }
    }
  }

  // SQLite text of a string is NULL exactly where the engine's is NULL.
  Pair StrExpr(int depth) {
    switch (depth <= 0 ? Pick(2) : Pick(10)) {
      case 0: return {"Name", "name"};
      case 1: {
        static const char* kTexts[] = {"'a'", "'ab'", "'ba'", "'abc'", "'bb'", "''"};
        std::string t = kTexts[Pick(6)];
        // The engine's empty literal is a NULL string, so SQLite gets NULL in its place.
        return {t, t == "''" ? "NULL" : t};
      }
      case 2: {
        Pair a = StrExpr(depth - 1), b = StrExpr(depth - 1);
        // COALESCE lets a NULL operand add nothing, where a bare || would make the whole result
        // NULL. There is no NULLIF as in the functions below: two NULL operands give an empty
        // text, which ExpectSame accepts only from a non-NULL engine value.
        return {"(" + a.Engine + " + " + b.Engine + ")",
                "(COALESCE(" + a.Sql + ", '') || COALESCE(" + b.Sql + ", ''))"};
      }
      case 3: {
        Pair a = StrExpr(depth - 1);
        const char* f = Pick(2) ? "UPPER" : "LOWER";
        return {std::string(f) + "(" + a.Engine + ")", std::string(f) + "(" + a.Sql + ")"};
      }
      case 4: {
        Pair a = StrExpr(depth - 1);
        std::string from = std::to_string(1 + Pick(4));
        std::string count = std::to_string(Pick(4));
        // A count of 0 or a start past the end gives the empty text, which NULLIF turns into NULL:
        // 'ab' FROM 3 FOR 2 is NULL. The start is never 0, because the two sides treat that
        // differently; LiteralExpectations covers it.
        return {"SUBSTRING(" + a.Engine + " FROM " + from + " FOR " + count + ")",
                "NULLIF(substr(COALESCE(" + a.Sql + ", ''), " + from + ", " + count + "), '')"};
      }
      case 5: {
        Pair a = StrExpr(depth - 1);
        static const char* kWhat[] = {"a", "b", "ab"};
        static const char* kWith[] = {"", "x", "bb"};
        std::string what = kWhat[Pick(3)], with = kWith[Pick(3)];
        // SQLite takes the text first, then the sought part, then the replacement. Replacing 'a'
        // by '' in 'a' leaves nothing, so the result is NULL.
        return {"REPLACE('" + what + "' WITH '" + with + "' IN " + a.Engine + ")",
                "NULLIF(replace(COALESCE(" + a.Sql + ", ''), '" + what + "', '" + with + "'), '')"};
      }
      case 6: {
        Pair a = StrExpr(depth - 1);
        static const char* kModes[][2] = {{"BOTH", "trim"}, {"LEADING", "ltrim"}, {"TRAILING", "rtrim"}};
        auto& m = kModes[Pick(3)];
        // SQLite reads the second argument as a set of characters. With the single letter 'a' a
        // set and a string mean the same: LEADING on 'aab' leaves 'b', and BOTH on 'a' leaves
        // NULL.
        return {std::string("TRIM(") + m[0] + " 'a' FROM " + a.Engine + ")",
                std::string("NULLIF(") + m[1] + "(COALESCE(" + a.Sql + ", ''), 'a'), '')"};
      }
      case 7: {
        Pair a = StrExpr(depth - 1);
        std::string n = std::to_string(1 + Pick(3));
        return {"LEFT(" + a.Engine + ", " + n + ")", "NULLIF(substr(COALESCE(" + a.Sql + ", ''), 1, " + n + "), '')"};
      }
      case 8: {
        Pair a = StrExpr(depth - 1);
        std::string n = std::to_string(1 + Pick(3));
        // A negative start counts from the end, and without a length substr runs to the end: -2 on
        // 'abc' gives 'bc'. A text shorter than n comes back whole.
        return {"RIGHT(" + a.Engine + ", " + n + ")", "NULLIF(substr(COALESCE(" + a.Sql + ", ''), -" + n + "), '')"};
      }
      default: {
        Pair a = StrExpr(depth - 1), b = StrExpr(depth - 1);
        return {"CONCAT(" + a.Engine + ", " + b.Engine + ")",
                "(COALESCE(" + a.Sql + ", '') || COALESCE(" + b.Sql + ", ''))"};
      }
    }
  }

  // Engine comparisons are never NULL: NULL = NULL is true, one NULL is false for =
  // and true for <>, both NULL satisfy >= and <=.
  static Pair Compare(const Pair& a, const Pair& b, int op) {
    // The index is the op argument, so the order of this table ties the switch below to the
    // callers: Condition passes 4 and 5 for the bounds of BETWEEN.
    static const char* kOps[] = {"=", "<>", ">", "<", ">=", "<="};
    std::string e = "(" + a.Engine + " " + kOps[op] + " " + b.Engine + ")";
    std::string s;
    switch (op) {
      case 0: s = "(" + a.Sql + " IS " + b.Sql + ")"; break;
      case 1: s = "(" + a.Sql + " IS NOT " + b.Sql + ")"; break;
      case 2:
      // With a NULL on either side SQLite's comparison is NULL, and the fallback 0 makes it false.
      case 3: s = "COALESCE(" + a.Sql + " " + kOps[op] + " " + b.Sql + ", 0)"; break;
      default:
        // The fallback is reached only when an operand is NULL, and it is true only when both are:
        // NULL >= NULL gives 1, NULL >= 5 gives 0.
        s = "COALESCE(" + a.Sql + " " + kOps[op] + " " + b.Sql + ", (" + a.Sql + ") IS NULL AND (" + b.Sql +
            ") IS NULL)";
        break;
    }
    return {e, s};
  }

  Pair Numeric(int depth) { return Pick(3) == 0 ? FloatExpr(depth) : IntExpr(depth); }

  Pair Condition(int depth) {
    // The first five forms call no Condition, so they are the ones left at depth zero. They still
    // pass depth - 1, and the expression methods treat a negative depth like zero. Each SQL text
    // here yields 0 or 1 and never NULL, which is why NOT, AND and OR can be translated word for
    // word.
    switch (depth <= 0 ? Pick(5) : Pick(9)) {
      case 0: return Compare(Numeric(depth - 1), Numeric(depth - 1), static_cast<int>(Pick(6)));
      case 1: {
        // Strings order with NULL as the empty text; = and <> keep the NULL rules.
        Pair a = StrExpr(depth - 1), b = StrExpr(depth - 1);
        int op = static_cast<int>(Pick(6));
        // Ordering treats NULL as '', so NULL < 'a' is true here, while for numbers Compare makes
        // a comparison with one NULL false.
        if (op < 2) return Compare(a, b, op);
        static const char* kOps[] = {"=", "<>", ">", "<", ">=", "<="};
        return {"(" + a.Engine + " " + kOps[op] + " " + b.Engine + ")",
                "(COALESCE(" + a.Sql + ", '') " + kOps[op] + " COALESCE(" + b.Sql + ", ''))"};
      }
      case 2: {
        Pair v = IntExpr(depth - 1);
        const bool negated = Pick(2);
        std::string e = v.Engine + (negated ? " NOT IN (" : " IN (");
        std::string s = "(";
        const int n = 1 + static_cast<int>(Pick(3));
        for (int i = 0; i < n; ++i) {
          // One item in four is a NULL literal. SQL's own IN would then give NULL for 5 IN (1,
          // NULL); the chain of IS tests gives (5 IS 1) OR (5 IS NULL), which is 0, and a NULL
          // value does match a NULL item.
          Pair item = Pick(4) == 0 ? Pair{"NULL", "NULL"} : IntExpr(0);
          e += (i ? ", " : "") + item.Engine;
          s += (i ? " OR " : "") + std::string("(") + v.Sql + " IS " + item.Sql + ")";
        }
        e += ")";
        s += ")";
        return {"(" + e + ")", negated ? "(NOT " + s + ")" : s};
      }
      case 3: {
        Pair v = IntExpr(depth - 1), low = IntExpr(0), high = IntExpr(0);
        const bool negated = Pick(2);
        // BETWEEN is the pair >= and <=, so it inherits their NULL rule: a NULL value lies between
        // two NULL bounds but not between numbers. The bounds are drawn independently, and a low
        // one above the high one is an ordinary case.
        Pair ge = Compare(v, low, 4), le = Compare(v, high, 5);
        std::string s = "(" + ge.Sql + " AND " + le.Sql + ")";
        return {"(" + v.Engine + (negated ? " NOT" : "") + " BETWEEN " + low.Engine + " AND " + high.Engine + ")",
                negated ? "(NOT " + s + ")" : s};
      }
      case 4: {
        static const char* kPatterns[] = {"'a%'", "'%b'", "'a_'", "'%'", "'_b%'", "'ab'", "'%a%'"};
        std::string p = kPatterns[Pick(7)];
        Pair v = StrExpr(depth - 1);
        const bool negated = Pick(2);
        // A NULL text matches no pattern, not even '%'. The 0 is set inside the negation, so NOT
        // LIKE is true for NULL.
        std::string s = "COALESCE(" + v.Sql + " LIKE " + p + ", 0)";
        return {"(" + v.Engine + (negated ? " NOT" : "") + " LIKE " + p + ")", negated ? "(NOT " + s + ")" : s};
      }
      case 5: {
        Pair a = Condition(depth - 1), b = Condition(depth - 1);
        return {"(" + a.Engine + " AND " + b.Engine + ")", "(" + a.Sql + " AND " + b.Sql + ")"};
      }
      case 6: {
        Pair a = Condition(depth - 1), b = Condition(depth - 1);
        return {"(" + a.Engine + " OR " + b.Engine + ")", "(" + a.Sql + " OR " + b.Sql + ")"};
      }
      case 7: {
        Pair a = Condition(depth - 1);
        return {"(NOT " + a.Engine + ")", "(NOT " + a.Sql + ")"};
      }
      default: return {"(Active = TRUE)", "(active IS 1)"};
    }
  }

  Row MakeRow() {
    Row row;
    auto maybe = [&](const char* name, Cell cell) {
      // One column in five is left out of the row, which stands for NULL. The value is drawn
      // before this test, because arguments are evaluated before the call.
      if (Pick(5) != 0) row[name] = cell;
    };
    maybe("QTY", Cell::I(static_cast<int64_t>(Pick(201)) - 100));
    maybe("SMALL", Cell::I(static_cast<int64_t>(Pick(21)) - 10));
    maybe("BIG", Cell::I(static_cast<int64_t>(Pick(201)) - 100));
    // Gives -10 to 10 in steps of 0.5, which doubles hold exactly.
    maybe("RATE", Cell::F((static_cast<double>(Pick(41)) - 20) / 2));
    maybe("ACTIVE", Cell::I(Pick(2)));
    // The names use the same few letters as the patterns, sought texts and trim character, so that
    // matches and misses both come up often.
    static const char* kNames[] = {"a", "ab", "abc", "b", "ba", "bab", "aab", "xa"};
    maybe("NAME", Cell::S(kNames[Pick(8)]));
    return row;
  }

 private:
  std::mt19937 Random_;
};

// Computes expressions in an in-memory database without tables: the row is supplied as bound
// parameters of a one-row subquery.
class Sqlite {
 public:
  Sqlite() {
    EXPECT_EQ(sqlite3_open(":memory:", &Db_), SQLITE_OK);
    // LIKE ignores the case of ASCII letters by default in SQLite, which would make 'A' match 'a%'
    // after an UPPER.
    sqlite3_exec(Db_, "PRAGMA case_sensitive_like = ON", nullptr, nullptr, nullptr);
  }
  ~Sqlite() { sqlite3_close(Db_); }

  // The expression's value on the row, in the form of ValueText ("NULL", numbers as
  // numbers, texts quoted).
  bool Evaluate(const std::string& expression, const Row& row, int& type, double& number,
                std::string& text) {
    // The aliases are the column names that Generator writes into its SQL texts, and the parameter
    // numbers must agree with the bind calls below.
    std::string sql = "SELECT (" + expression +
                      ") FROM (SELECT ?1 AS qty, ?2 AS small, ?3 AS big, ?4 AS rate, ?5 AS name, "
                      "?6 AS active)";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(Db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "sqlite: " << sqlite3_errmsg(Db_) << " in " << sql;
      return false;
    }
    // A column missing from the row and a cell marked Null are both bound as NULL.
    auto bindInt = [&](int index, const char* name) {
      auto found = row.find(name);
      if (found == row.end() || found->second.Null) {
        sqlite3_bind_null(statement, index);
      } else {
        sqlite3_bind_int64(statement, index, found->second.Int);
      }
    };
    bindInt(1, "QTY");
    bindInt(2, "SMALL");
    bindInt(3, "BIG");
    if (auto f = row.find("RATE"); f != row.end() && !f->second.Null) {
      sqlite3_bind_double(statement, 4, f->second.Float);
    } else {
      sqlite3_bind_null(statement, 4);
    }
    if (auto f = row.find("NAME"); f != row.end() && !f->second.Null) {
      sqlite3_bind_text(statement, 5, f->second.Text.c_str(), -1, SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(statement, 5);
    }
    bindInt(6, "ACTIVE");
    bool ok = sqlite3_step(statement) == SQLITE_ROW;
    if (ok) {
      // The type is read first, because asking for the text may convert the value, and the type is
      // undefined after that.
      type = sqlite3_column_type(statement, 0);
      number = sqlite3_column_double(statement, 0);
      const unsigned char* t = sqlite3_column_text(statement, 0);
      // The text is copied here because the pointer belongs to the statement and ends with the
      // finalize below. A NULL result leaves the text empty, so only the type tells the two apart.
      text = t != nullptr ? reinterpret_cast<const char*>(t) : "";
    } else {
      ADD_FAILURE() << "sqlite step: " << sqlite3_errmsg(Db_) << " in " << sql;
    }
    // Runs after a failed step too: sqlite3_close refuses to close a connection that still has
    // open statements.
    sqlite3_finalize(statement);
    return ok;
  }

 private:
  sqlite3* Db_ = nullptr;
};

std::string RowText(const Row& row) {
  std::string text;
  for (const auto& [name, cell] : row) {
    // Picks the Cell member by column name, in line with what MakeRow stores. Columns left out as
    // NULL do not appear in the message.
    text += name + "=" + (cell.Null ? "NULL" : (name == "RATE" ? std::to_string(cell.Float) : name == "NAME" ? cell.Text : std::to_string(cell.Int))) + " ";
  }
  return text;
}

// Compares the engine's root value with SQLite's.
void ExpectSame(const TExpToken& root, int type, double number, const std::string& text,
                const std::string& what) {
  if (root.IsNull && root.DataType != kTypeString) {
    EXPECT_EQ(type, SQLITE_NULL) << what << " sqlite=" << text;
    return;
  }
  switch (root.DataType) {
    case kTypeString: {
      if (root.IsNull) {
        EXPECT_EQ(type, SQLITE_NULL) << what << " sqlite='" << text << "'";
      } else {
        // Checking the type as well keeps an empty engine text from passing as equal to SQLite's
        // NULL.
        EXPECT_EQ(type, SQLITE_TEXT) << what << " engine='" << root.StringValue() << "'";
        EXPECT_EQ(root.StringValue(), text) << what;
      }
      return;
    }
    case kTypeBoolean:
      EXPECT_EQ(type, SQLITE_INTEGER) << what;
      // SQLite has no boolean type and gives 0 or 1, so a true engine value must be stored as
      // exactly 1.
      EXPECT_EQ(GetI16(root.Value()), static_cast<int16_t>(number)) << what;
      return;
    default: {
      // Either numeric type is accepted, because only the value has to agree, not how SQLite
      // stores it.
      ASSERT_TRUE(type == SQLITE_INTEGER || type == SQLITE_FLOAT) << what << " type " << type;
      const double value = ValueAsFloat(root.DataType, root.Value());
      // The tolerance is relative above 1 and absolute below it: 1e-3 for a result of 1e6, 1e-9
      // for 0.25.
      EXPECT_NEAR(value, number, 1e-9 * std::max(1.0, std::fabs(number))) << what;
    }
  }
}

bool IsConditionTest(int which) { return which == 0; }

// Compiles each generated expression once and evaluates the same tree on ten rows, so a value left
// over from an earlier row would show up as a difference. The kind in which is 0 for conditions, 1
// for integers, 2 for floats and anything else for strings.
void RunDifferential(int which, int expressions, uint32_t seed) {
  Generator generator(seed);
  Sqlite sqlite;
  int compared = 0;
  int trues = 0;
  int nulls = 0;
  for (int i = 0; i < expressions; ++i) {
    Pair pair;
    bool condition = false;
    switch (which) {
      case 0: pair = generator.Condition(3); condition = true; break;
      case 1: pair = generator.IntExpr(3); break;
      case 2: pair = generator.FloatExpr(2); break;
      default: pair = generator.StrExpr(3); break;
    }
    auto tree = test::Compile(pair.Engine, condition);
    ASSERT_TRUE(tree) << pair.Engine;
    for (int r = 0; r < 10; ++r) {
      Row row = generator.MakeRow();
      test::Evaluate(tree.get(), row);
      int type = 0;
      double number = 0;
      std::string text;
      ASSERT_TRUE(sqlite.Evaluate(pair.Sql, row, type, number, text));
      ExpectSame(*tree, type, number, text, pair.Engine + "  |  " + pair.Sql + "  |  " + RowText(row));
      // Stops at the first difference. A failed check inside ExpectSame leaves only that function,
      // so the loop has to ask for itself.
      if (::testing::Test::HasFailure()) return;
      if (tree->IsNull) ++nulls;
      if (condition && GetI16(tree->Value()) != 0) ++trues;
      ++compared;
    }
  }
  EXPECT_EQ(compared, expressions * 10);
  // The generated cases are not all alike.
  if (IsConditionTest(which)) {
    // Guards against a generator whose cases prove little: of 15000 comparisons more than 1500 and
    // fewer than 13500 must be true. For the other kinds some results must be NULL, but fewer than
    // 13500.
    EXPECT_GT(trues, compared / 10);
    EXPECT_LT(trues, compared * 9 / 10);
  } else {
    EXPECT_GT(nulls, 0);
    EXPECT_LT(nulls, compared * 9 / 10);
  }
}

TEST(ExpSqliteDiffTest, Conditions) { RunDifferential(0, 1500, 1); }
TEST(ExpSqliteDiffTest, IntegerExpressions) { RunDifferential(1, 1500, 2); }
TEST(ExpSqliteDiffTest, FloatExpressions) { RunDifferential(2, 1500, 3); }
TEST(ExpSqliteDiffTest, StringExpressions) { RunDifferential(3, 1500, 4); }

// Where the engine's semantics have no SQLite translation.
TEST(ExpSqliteDiffTest, LiteralExpectations) {
  TDateTime day = 0;
  ASSERT_TRUE(TryEncodeDate(2010, 1, 1, day));
  Row row{{"BORN", Cell::I(static_cast<int64_t>(day) + kDateDelta)}};
  // 1 January 2010 was a Friday, so by ISO counting it still belongs to week 53 of 2009.
  EXPECT_EQ(test::Eval("EXTRACT(WEEK FROM Born)", row), "i53");
  // SQLite would take the leading digits and give 12.
  EXPECT_EQ(test::Eval("CAST('12x' AS INTEGER)"), "NULL");
  // SQLite's instr finds an empty text at position 1.
  EXPECT_EQ(test::Eval("POSITION('' IN 'abc')"), "i0");
  EXPECT_EQ(test::Eval("ROUND(-2.5)"), "f-3");
  // A start of 0 acts like 1 in the engine, while SQLite's substr('abcdef', 0, 2) gives only 'a'.
  EXPECT_EQ(test::Eval("SUBSTRING('abcdef' FROM 0 FOR 2)"), "'ab'");
  EXPECT_EQ(test::Eval("'ab' + NULL"), "'ab'");
  EXPECT_EQ(test::Eval("NULL = NULL", {}, true), "T");
}

}  // namespace
}  // namespace vizara
