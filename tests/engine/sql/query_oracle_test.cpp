// Random SELECTs against SQLite: a grammar-driven generator composes queries over
// three tables of every number kind and text (about one value in eight NULL, many
// repeated, the ends of each integer kind, texts with trailing blanks, mixed case and
// LIKE's wildcards) with several indexes (one and two columns, unique, descending,
// case-insensitive). The queries nest IN and NOT IN sub-queries (in WHERE and in the
// sub-queries' own WHERE), join inner, LEFT and RIGHT (self-joins too, conditions
// in ON and in WHERE), group by columns and select-list positions with HAVING, take
// aggregates over empty and NULL-only groups, DISTINCT, UNION, EXCEPT and INTERSECT
// chains (each as it stands, DISTINCT and ALL) with ORDER BY, ORDER BY with TOP over
// ties, CASE, BETWEEN, LIKE with ESCAPE, arithmetic across number kinds, constants past a column's range against
// its index, and parameters of prepared statements run again with new values. The
// built-in functions stand in the select list, WHERE, ON, GROUP BY (by position),
// ORDER BY (by position) and inside aggregates: string functions nested in each other
// (SUBSTRING, the trims, LEFT, RIGHT, REPLACE, UPPER, LOWER, ||, + and CONCAT, CAST to
// a shorter text, COALESCE), numbers of texts (LENGTH, POSITION, OCCURS), ABS, MOD,
// SIGN, FLOOR, CEILING, ROUND, TRUNC, CAST between number kinds and through a text,
// IF, NULLIF and IFNULL.
//
// Each query runs four ways: live and canned, on the indexed tables and on copies of
// them without indexes; every run must give SQLite's rows, as a multiset, in order
// where ORDER BY fixes it, and under TOP only as far as the order decides (the rows of
// the last tie are any of SQLite's rows of that tie).
//
// The dialect's documented rules are written out for SQLite: NULL is a value of its
// own (NULL = NULL, NULL <> 3 and NULL >= NULL hold, an ordering comparison with one
// NULL is false), a NULL text compares as the empty text, which is NULL, an integer
// divided by an integer is the true quotient, AVG of integers divides as integers,
// LIKE tells capitals from small letters, x IN (SELECT ...) matches NULL by NULL, and
// TOP n is LIMIT n. A string function whose text is empty gives NULL, but || and CONCAT
// give the empty text, which is not NULL to IS NULL, = and <> (the NULL flags decide
// those first) until a result column stores it; a result column stores a text cut to
// the size its type declares and, unless it is a CHAR, without trailing blanks, and MIN
// and MAX compare the texts so stored. ROUND of a float divides by 0.1^n in a wider
// float than SQLite's, so a rounded float is only shown, never compared.
// The rows of a set operation take the first member's column types,
// so the members give columns of one kind. A large integer meets a float as a float, so no float made of a
// large integer past 2^53 is compared with one (SQLite compares them exactly), and LIKE
// '%' is left out (see Like). The grammar has no EXISTS, scalar, correlated or FROM
// sub-queries, no FULL joins and no COUNT(DISTINCT), and sub-queries stand in WHERE
// only, so the generator writes none of these.
//
// The committed run is small; VIZARA_QUERIES_SEED (the first seed), _COUNT (queries
// per seed), _SEEDS, _ROWS and _VERBOSE widen it for a campaign.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/sql/sql_fixture.h"
#include "tests/engine/sql/sql_rows.h"
#include "tests/engine/sql/sqlite_oracle.h"

namespace vizara::test {
namespace {

enum class Kind { Small, Word, Whole, Large, Float, Text, Fixed };

bool Textual(Kind kind) { return kind == Kind::Text || kind == Kind::Fixed; }

struct Column {
  const char* Name;
  Kind Of;
  const char* Ours;
  const char* Theirs;
  double Bound;  // the largest size a value reaches
};

// Every table has these columns; id is unique and never NULL. b stays small so that
// arithmetic and joins have a column without the kinds' ends.
const std::vector<Column> kColumns = {
    {"id", Kind::Whole, "INTEGER", "INTEGER", 1e4},     {"a", Kind::Small, "SMALLINT", "INTEGER", 32768},
    {"g", Kind::Word, "WORD", "INTEGER", 65535},        {"b", Kind::Whole, "INTEGER", "INTEGER", 40},
    {"i", Kind::Whole, "INTEGER", "INTEGER", 2147483648.0},
    {"l", Kind::Large, "LARGEINT", "INTEGER", 9.3e18},  {"f", Kind::Float, "FLOAT", "REAL", 1e10},
    {"s", Kind::Text, "VARCHAR(8)", "TEXT", 0},         {"c", Kind::Fixed, "CHAR(4)", "TEXT", 0}};

const char* const kTables[] = {"t", "u", "v"};

// The indexes of the indexed tables; the copies named with "n" have none.
const char* const kIndexes[] = {
    "CREATE UNIQUE INDEX t_id ON t (id)",     "CREATE INDEX t_i ON t (i)",
    "CREATE INDEX t_ag ON t (a, g)",          "CREATE INDEX t_l ON t (l DESC)",
    "CREATE NOCASE INDEX t_s ON t (s)",       "CREATE INDEX t_si ON t (s, i)",
    "CREATE INDEX t_c ON t (c DESC)",         "CREATE INDEX t_f ON t (f)",
    "CREATE INDEX t_b ON t (b)",              "CREATE UNIQUE INDEX u_id ON u (id)",
    "CREATE INDEX u_b ON u (b DESC)",         "CREATE NOCASE INDEX u_cs ON u (c, s)",
    "CREATE INDEX u_g ON u (g)",              "CREATE INDEX u_ai ON u (a, i DESC)",
    "CREATE INDEX v_b ON v (b)",              "CREATE NOCASE INDEX v_s ON v (s DESC)"};

// Values of each kind, the same literal in both dialects.
const std::vector<std::string>& Pool(Kind kind) {
  static const std::vector<std::string> small = {"-32768", "32767", "0", "1", "-1", "2", "7", "-3", "5", "12"};
  static const std::vector<std::string> word = {"0", "65535", "1", "2", "300", "7", "5", "12"};
  static const std::vector<std::string> whole = {"-2147483648", "2147483647", "0", "1", "-1", "5", "42", "7", "12"};
  static const std::vector<std::string> large = {"-9223372036854775807", "9223372036854775807", "0", "1", "-1",
                                                 "5000000000", "-5000000000", "42", "7"};
  static const std::vector<std::string> floats = {"-0.0", "0.0", "0.5", "-2.25", "1.125", "3.0", "7.0",
                                                  "10000000000.0", "-0.1", "5.0"};
  static const std::vector<std::string> texts = {"'abc'", "'ABC'", "'Abc'", "'ab'", "'a%b'", "'a_b'",
                                                 "'x'",   "'zz'",  "'Zz'",  "'b!'", "'Ab%'"};
  static const std::vector<std::string> fixed = {"'abc'", "'ABC'", "'ab '", "'ab'", "'a  '", "' x'",
                                                 "'zz'",  "'Zz'",  "'a%'",  "'_b '"};
  switch (kind) {
    case Kind::Small: return small;
    case Kind::Word: return word;
    case Kind::Whole: return whole;
    case Kind::Large: return large;
    case Kind::Float: return floats;
    case Kind::Fixed: return fixed;
    default: return texts;
  }
}

// Constants past a kind's ends or between its values, compared with its columns.
const std::vector<std::string>& Outside(Kind kind) {
  static const std::vector<std::string> small = {"32768", "-32769", "40000", "-40000", "2.5", "-0.5", "1e10"};
  static const std::vector<std::string> word = {"-1", "65536", "70000", "-70000", "0.5", "-0.5", "299.5"};
  static const std::vector<std::string> whole = {"2147483648", "-2147483649", "3000000000", "6.5", "-1e12"};
  static const std::vector<std::string> large = {"1e19", "-1e19", "9223372036854775807", "4999999999.5", "1e300"};
  static const std::vector<std::string> floats = {"1e300", "-1e300", "0", "5", "-0.0"};
  switch (kind) {
    case Kind::Small: return small;
    case Kind::Word: return word;
    case Kind::Whole: return whole;
    case Kind::Large: return large;
    default: return floats;
  }
}

// An expression in both dialects, with its kind and the largest size its value reaches.
struct Expr {
  std::string Ours;
  std::string Theirs;
  Kind Of = Kind::Whole;
  double Bound = 0;
  int Size = 0;  // of a text: the characters its type declares, which a result column holds
};

// A table of a FROM list under its correlation name.
struct Scope {
  std::string Table;
  std::string Alias;
};

// One generated query. The table names are written "$t", "$u", "$v" and replaced by the
// indexed tables or their copies. Keys is how many leading columns ORDER BY decides
// (by position), Top the TOP count (-1: none); SQLite's text has no LIMIT.
struct Drawn {
  std::string Ours;
  std::string Theirs;
  int Keys = 0;
  int Top = -1;
  int Params = 0;  // "?" in ours, "?N" in SQLite's
};

class Generator {
 public:
  explicit Generator(uint32_t seed) : Random(seed) {}

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(Random); }
  template <typename T>
  const T& Any(const std::vector<T>& items) {
    return items[static_cast<std::size_t>(Pick(static_cast<int>(items.size())))];
  }

  // A stored row: VALUES text of ours and of SQLite (a VARCHAR keeps no trailing
  // blanks, and the empty text is NULL).
  std::pair<std::string, std::string> Row(int id) {
    std::string ours = std::to_string(id);
    std::string theirs = ours;
    for (std::size_t n = 1; n < kColumns.size(); ++n) {
      const Column& column = kColumns[n];
      std::string value = Pick(8) == 0 ? "NULL" : Any(Pool(column.Of));
      // The kinds' ends now and then, the small values mostly.
      if (value.size() > 5 && Pick(3) != 0) value = Any(Pool(column.Of));
      if (std::string(column.Name) == "b" && value != "NULL") value = std::to_string(Pick(16) - 4);
      ours += ", " + value;
      theirs += ", " + value;
    }
    return {ours, theirs};
  }

  Drawn Next() {
    Params = 0;
    UseParams = Pick(6) == 0;
    switch (Pick(9)) {
      case 0:
      case 1:
      case 2: return Listed(false);
      case 3: return Listed(true);
      case 4:
      case 5: return Grouped();
      case 6: return Aggregated();
      default: return Combined();
    }
  }

 private:
  const Column& ColumnOfKind(bool text) {
    std::vector<const Column*> fitting;
    for (const Column& column : kColumns) {
      if (Textual(column.Of) == text) fitting.push_back(&column);
    }
    return *fitting[static_cast<std::size_t>(Pick(static_cast<int>(fitting.size())))];
  }
  const Scope& AnyScope(const std::vector<Scope>& scopes) { return Any(scopes); }
  static Expr Named(const Scope& scope, const Column& column) {
    const std::string name = scope.Alias + "." + column.Name;
    return {name, name, column.Of, column.Bound, column.Of == Kind::Text ? 8 : column.Of == Kind::Fixed ? 4 : 0};
  }
  Expr ColumnOf(const std::vector<Scope>& scopes, bool text) { return Named(AnyScope(scopes), ColumnOfKind(text)); }

  Expr Constant() {
    switch (Pick(5)) {
      case 0: {
        const std::string text = std::to_string(Pick(40) - 20) + ".5";
        return {text, text, Kind::Float, 20};
      }
      case 1: {
        if (!UseParams) break;
        ++Params;
        return {"?", "?" + std::to_string(Params), Kind::Whole, 2147483648.0};
      }
      default: break;
    }
    const std::string text = std::to_string(Pick(30) - 5);
    return {text, text, Kind::Whole, 30};
  }

  static Expr Widened(Expr e) {
    if (e.Of == Kind::Small || e.Of == Kind::Word) {
      e.Ours = "(" + e.Ours + " + 0)";
      e.Theirs = "(" + e.Theirs + " + 0)";
      e.Of = Kind::Whole;
    }
    return e;
  }
  static Expr Floated(Expr e) {
    if (e.Of != Kind::Float) {
      e.Ours = "(" + e.Ours + " + 0.0)";
      e.Theirs = "(" + e.Theirs + " + 0.0)";
      e.Of = Kind::Float;
    }
    return e;
  }
  // The branches of a conditional function take the type of the largest branch: all
  // floats when one is, else all of at least 32 bits.
  static Kind Unify(Expr& first, Expr& second) {
    const bool anyFloat = first.Of == Kind::Float || second.Of == Kind::Float;
    const bool anyLarge = first.Of == Kind::Large || second.Of == Kind::Large;
    first = anyFloat ? Floated(first) : Widened(first);
    second = anyFloat ? Floated(second) : Widened(second);
    return anyFloat ? Kind::Float : anyLarge ? Kind::Large : Kind::Whole;
  }

 public:
  // What make gives with no parameters: a select list, for one, takes none.
  template <typename Make>
  Expr Unbound(Make make) {
    const bool was = UseParams;
    UseParams = false;
    Expr e = make();
    UseParams = was;
    return e;
  }

  // A number over the scopes' columns. Arithmetic stays far from the 32 and 64 bits
  // integers wrap in and from a float's exact range.
  Expr Number(const std::vector<Scope>& scopes, int depth) {
    const int choice = depth >= 2 ? Pick(3) : Pick(14);
    if (choice >= 10) return Function(scopes, depth);
    if (choice <= 1) return ColumnOf(scopes, false);
    if (choice == 2) return Constant();
    if (choice <= 5) {
      const char* ops[] = {"+", "-", "*", "/"};
      const std::string op = ops[Pick(4)];
      const Expr left = Number(scopes, depth + 1);
      const Expr right = Number(scopes, depth + 1);
      Expr e;
      if (op == "/") {
        if (left.Bound > 1e12 || (right.Of != Kind::Float && right.Bound > 1e12)) return left;
        e.Of = Kind::Float;
        e.Bound = left.Bound * 4;
        e.Ours = "(" + left.Ours + " / " + right.Ours + ")";
        e.Theirs = "(CAST(" + left.Theirs + " AS REAL) / " + right.Theirs + ")";
        return e;
      }
      e.Of = left.Of == Kind::Float || right.Of == Kind::Float   ? Kind::Float
             : left.Of == Kind::Large || right.Of == Kind::Large ? Kind::Large
                                                                 : Kind::Whole;
      e.Bound = op == "*" ? left.Bound * right.Bound : left.Bound + right.Bound;
      if (e.Bound > 1e15 || (e.Of != Kind::Float && e.Of != Kind::Large && e.Bound > 2e9)) return left;
      e.Ours = "(" + left.Ours + " " + op + " " + right.Ours + ")";
      e.Theirs = "(" + left.Theirs + " " + op + " " + right.Theirs + ")";
      return e;
    }
    if (choice == 6) {
      Expr inner = Number(scopes, depth + 1);
      // A word negates within its 16 bits, and the kinds' ends have no negation.
      if (inner.Of == Kind::Word || inner.Bound > 1e15 || inner.Bound >= 32768) return inner;
      inner.Ours = "(-(" + inner.Ours + "))";
      inner.Theirs = "(-(" + inner.Theirs + "))";
      return inner;
    }
    if (choice == 7 || choice == 8) {
      // A parameter as a branch would leave the branches' type open.
      Expr then = Unbound([&] { return Number(scopes, depth + 1); });
      Expr other = Unbound([&] { return Number(scopes, depth + 1); });
      const auto when = Plain(scopes, depth + 1);
      const bool withElse = Pick(3) != 0;
      const Kind of = Unify(then, other);
      return {"CASE WHEN " + when.first + " THEN " + then.Ours + (withElse ? " ELSE " + other.Ours : "") + " END",
              "CASE WHEN " + when.second + " THEN " + then.Theirs + (withElse ? " ELSE " + other.Theirs : "") +
                  " END",
              of, std::max(then.Bound, other.Bound)};
    }
    Expr first = Unbound([&] { return Number(scopes, depth + 1); });
    Expr second = Unbound([&] { return Number(scopes, depth + 1); });
    const Kind of = Unify(first, second);
    return {"COALESCE(" + first.Ours + ", " + second.Ours + ")", "COALESCE(" + first.Theirs + ", " + second.Theirs + ")",
            of, std::max(first.Bound, second.Bound)};
  }

  // A number made by a built-in function; the arguments take no parameters, whose type
  // the function would leave open.
  Expr Function(const std::vector<Scope>& scopes, int depth) {
    auto number = [&] { return Unbound([&] { return Number(scopes, depth + 1); }); };
    switch (Pick(11)) {
      case 0: {
        // The smallest value of a kind has no absolute value in its kind.
        Expr inner = number();
        if (inner.Bound >= 32768) return inner;
        return {"ABS(" + inner.Ours + ")", "ABS(" + inner.Theirs + ")", inner.Of, inner.Bound};
      }
      case 1: {
        // Of whole numbers; a zero divisor gives NULL in both.
        const Expr left = number();
        const Expr right = Pick(2) == 0 ? number() : Expr{std::to_string(Pick(8) - 2), "", Kind::Whole, 6};
        const std::string divisor = right.Theirs.empty() ? right.Ours : right.Theirs;
        if (left.Of == Kind::Float || right.Of == Kind::Float) return left;
        const Kind of = left.Of == Kind::Large || right.Of == Kind::Large ? Kind::Large : Kind::Whole;
        const bool function = Pick(2) == 0;
        return {function ? "MOD(" + left.Ours + ", " + right.Ours + ")" : "(" + left.Ours + " MOD " + right.Ours + ")",
                "(" + left.Theirs + " % " + divisor + ")", of, std::min(left.Bound, right.Bound)};
      }
      case 2: {
        const Expr inner = number();
        return {"SIGN(" + inner.Ours + ")", "SIGN(" + inner.Theirs + ")", Kind::Whole, 1};
      }
      case 3: {
        // Whole numbers computed in 32 bits.
        const Expr inner = number();
        if (inner.Bound > 2e9) return inner;
        const std::string name = Pick(2) == 0 ? "FLOOR" : Pick(2) == 0 ? "CEILING" : "CEIL";
        const std::string theirs = name == "FLOOR" ? "FLOOR" : "CEILING";
        return {name + "(" + inner.Ours + ")", "CAST(" + theirs + "(" + inner.Theirs + ") AS INTEGER)", Kind::Large,
                inner.Bound + 1};
      }
      case 4: {
        // Halves away from zero in both; a whole number stays as it is.
        const Expr inner = number();
        if (inner.Of != Kind::Float && inner.Bound > 1e6) return inner;
        const int places = Pick(4);
        const bool truncated = inner.Of == Kind::Float && Pick(3) == 0 && inner.Bound < 1e9;
        if (truncated) {
          const std::string scale = places == 0 ? "1" : places == 1 ? "10" : places == 2 ? "100" : "1000";
          return {"TRUNC(" + inner.Ours + ", " + std::to_string(places) + ")",
                  "(CAST((" + inner.Theirs + ") * " + scale + " AS INTEGER) / " + scale + ".0)", Kind::Float,
                  inner.Bound};
        }
        const bool withPlaces = Pick(2) == 0;
        const std::string ours = "ROUND(" + inner.Ours + (withPlaces ? ", " + std::to_string(places) : "") + ")";
        if (inner.Of != Kind::Float) return {ours, inner.Theirs, inner.Of, inner.Bound};
        // x / 0.1^n + 0.5 cut to its whole part, times 0.1^n: 1.125 rounds to 1.12, as
        // 1.125 / 0.01 is a little below 112.5. That is worked in a wider float than
        // SQLite's, so a rounded float is shown, never compared.
        if (!Shown || depth != 1) return inner;
        std::string tenth = "1.0";
        for (int n = 0; withPlaces && n < places; ++n) tenth += " * 0.1";
        const std::string x = "(" + inner.Theirs + ")";
        return {ours,
                "CASE WHEN " + x + " > 0 THEN CAST(" + x + " / (" + tenth + ") + 0.5 AS INTEGER) * (" + tenth +
                    ") WHEN " + x + " < 0 THEN CAST(" + x + " / (" + tenth + ") - 0.5 AS INTEGER) * (" + tenth + ") ELSE " +
                    x + " END",
                inner.Of, inner.Bound + 1};
      }
      case 5: {
        // A conversion toward zero into a kind the value fits.
        const Expr inner = number();
        static const char* const kinds[][3] = {{"INTEGER", "INTEGER", "2e9"},
                                               {"SMALLINT", "INTEGER", "32767"},
                                               {"LARGEINT", "INTEGER", "1e15"},
                                               {"FLOAT", "REAL", "1e15"}};
        const auto& kind = kinds[Pick(4)];
        if (inner.Bound > std::atof(kind[2])) return inner;
        const Kind of = std::string(kind[1]) == "REAL" ? Kind::Float
                        : std::string(kind[0]) == "LARGEINT" ? Kind::Large
                                                             : Kind::Whole;
        return {"CAST(" + inner.Ours + " AS " + kind[0] + ")", "CAST(" + inner.Theirs + " AS " + kind[1] + ")", of,
                inner.Bound};
      }
      case 6: {
        Expr then = number();
        Expr other = number();
        const auto when = Plain(scopes, depth + 1);
        const Kind of = Unify(then, other);
        return {"IF(" + when.first + " THEN " + then.Ours + " ELSE " + other.Ours + ")",
                "CASE WHEN " + when.second + " THEN " + then.Theirs + " ELSE " + other.Theirs + " END", of,
                std::max(then.Bound, other.Bound)};
      }
      case 7: {
        // NULLIF and IFNULL compare and test by the dialect's rules.
        Expr first = number();
        Expr second = number();
        const Kind of = Unify(first, second);
        if (Pick(2) == 0) {
          return {"NULLIF(" + first.Ours + ", " + second.Ours + ")",
                  "CASE WHEN " + first.Theirs + " IS " + second.Theirs + " THEN NULL ELSE " + first.Theirs + " END", of,
                  first.Bound};
        }
        const Expr tested = Pick(2) == 0 ? Text(scopes, depth + 1) : number();
        return {"IFNULL(" + tested.Ours + ", " + first.Ours + ", " + second.Ours + ")",
                "CASE WHEN (" + tested.Theirs + ") IS NULL THEN " + first.Theirs + " ELSE " + second.Theirs + " END",
                of, std::max(first.Bound, second.Bound)};
      }
      case 8: {
        const Expr text = Text(scopes, depth + 1);
        return {"LENGTH(" + text.Ours + ")", "COALESCE(LENGTH(" + text.Theirs + "), 0)", Kind::Whole, 20};
      }
      case 9: {
        static const std::vector<std::string> sought = {"'a'", "'b'", "'b '", "'%'", "'Z'", "'ab'"};
        const std::string what = Any(sought);
        const Expr text = Text(scopes, depth + 1);
        const bool occurs = Pick(3) == 0;
        if (occurs) {
          // Occurrences that do not overlap: the sought texts here cannot overlap themselves.
          const std::string t = "COALESCE(" + text.Theirs + ", '')";
          return {"OCCURS(" + what + " IN " + text.Ours + ")",
                  "((LENGTH(" + t + ") - LENGTH(REPLACE(" + t + ", " + what + ", ''))) / LENGTH(" + what + "))",
                  Kind::Whole, 20};
        }
        return {"POSITION(" + what + (Pick(2) == 0 ? " IN " : ", ") + text.Ours + ")",
                "INSTR(COALESCE(" + text.Theirs + ", ''), " + what + ")", Kind::Whole, 20};
      }
      default: {
        // The number of a text of digits.
        const Expr inner = number();
        if (inner.Of == Kind::Float || inner.Bound > 1e15) return inner;
        return {"CAST(CAST(" + inner.Ours + " AS VARCHAR(20)) AS LARGEINT)", inner.Theirs, Kind::Large, inner.Bound};
      }
    }
  }

  // A text over the scopes' columns, through the string functions now and then. A
  // string function whose text is empty gives NULL (so SQLite's empty results are made
  // NULL) and a NULL argument reads as the empty text; || and CONCAT read NULL as the
  // empty text and give a text that is never NULL, even when empty. The kind is the
  // fixed kind when the text is a CHAR's, cut or changed.
  Expr Text(const std::vector<Scope>& scopes, int depth = 1) {
    Expr column = ColumnOf(scopes, true);
    if (depth < 3 && Pick(3) == 0) column = Text(scopes, depth + 1);
    auto empty = [](const std::string& theirs) { return "NULLIF(" + theirs + ", '')"; };
    // Most functions keep the type and size of their text.
    auto same = [&column](const std::string& ours, const std::string& theirs) {
      return Expr{ours, theirs, column.Of, 0, column.Size};
    };
    const std::string value = "COALESCE(" + column.Theirs + ", '')";
    switch (depth >= 3 ? Pick(3) : Pick(14)) {
      case 0: return same("UPPER(" + column.Ours + ")", "UPPER(" + column.Theirs + ")");
      case 1: return same("LOWER(" + column.Ours + ")", "LOWER(" + column.Theirs + ")");
      case 3: {
        // The start is raised to 1, a negative length is 0.
        const int from = Pick(6) - 1;
        const bool counted = Pick(3) != 0;
        const int count = Pick(6) - 1;
        const std::string sep = Pick(2) == 0 ? " FROM " : ", ";
        const std::string forSep = Pick(2) == 0 ? " FOR " : ", ";
        return same("SUBSTRING(" + column.Ours + sep + std::to_string(from) +
                        (counted ? forSep + std::to_string(count) : "") + ")",
                    empty("SUBSTR(" + value + ", " + std::to_string(std::max(from, 1)) +
                          (counted ? ", " + std::to_string(std::max(count, 0)) : "") + ")"));
      }
      case 4: {
        const char* ways[][2] = {{"BOTH", "TRIM"}, {"LEADING", "LTRIM"}, {"TRAILING", "RTRIM"}};
        const int way = Pick(3);
        const std::string trimmed = Pick(3) == 0 ? "a" : Pick(2) == 0 ? "b" : " ";
        return same("TRIM(" + std::string(ways[way][0]) + " '" + trimmed + "'" + (Pick(2) == 0 ? " FROM " : ", ") +
                        column.Ours + ")",
                    empty(std::string(ways[way][1]) + "(" + value + ", '" + trimmed + "')"));
      }
      case 5: {
        const char* ways[][2] = {{"ALLTRIM", "TRIM"}, {"LTRIM", "LTRIM"}, {"RTRIM", "RTRIM"}};
        const int way = Pick(3);
        return same(std::string(ways[way][0]) + "(" + column.Ours + ")",
                    empty(std::string(ways[way][1]) + "(" + value + ", ' ')"));
      }
      case 6: {
        const int count = Pick(6);
        const bool left = Pick(2) == 0;
        if (!left && count == 0) return column;
        return same(std::string(left ? "LEFT(" : "RIGHT(") + column.Ours + (Pick(2) == 0 ? " FOR " : ", ") +
                        std::to_string(count) + ")",
                    empty("SUBSTR(" + value + ", " +
                          (left ? "1, " + std::to_string(count) : "-" + std::to_string(count)) + ")"));
      }
      case 7: {
        // The text may grow past the size its type declares.
        static const std::vector<std::string> search = {"'a'", "'b'", "'ab'", "' '", "'Z'", "'%'"};
        static const std::vector<std::string> replacement = {"'x'", "'YY'", "'a'", "' '", "'b'"};
        const std::string what = Any(search);
        const std::string with = Any(replacement);
        return same("REPLACE(" + what + " WITH " + with + " IN " + column.Ours + ")",
                    empty("REPLACE(" + value + ", " + what + ", " + with + ")"));
      }
      case 8:
      case 9: {
        // Joined to a text or a constant; the joined text is not a CHAR's.
        Expr other = Text(scopes, depth + 1);
        if (Pick(2) == 0) {
          const std::string constant = Any(Pool(Kind::Text));
          other = {constant, constant, Kind::Text, 0, static_cast<int>(constant.size()) - 2};
        }
        const std::string both = "(" + value + " || COALESCE(" + other.Theirs + ", ''))";
        const int size = column.Size + other.Size;
        switch (Pick(3)) {
          case 0: return {"(" + column.Ours + " || " + other.Ours + ")", both, Kind::Text, 0, size};
          case 1: return {"(" + column.Ours + " + " + other.Ours + ")", both, Kind::Text, 0, size};
          default:
            return {"CONCAT(" + column.Ours + (Pick(2) == 0 ? " WITH " : ", ") + other.Ours + ")", both, Kind::Text, 0,
                    size};
        }
      }
      case 10: {
        const int length = 1 + Pick(5);
        return {"CAST(" + column.Ours + " AS " + (column.Of == Kind::Fixed ? "CHAR(" : "VARCHAR(") +
                    std::to_string(length) + "))",
                "SUBSTR(" + column.Theirs + ", 1, " + std::to_string(length) + ")", column.Of, 0, length};
      }
      case 11: {
        Expr other = ColumnOf(scopes, true);
        if (other.Of != column.Of) return column;
        return {"COALESCE(" + column.Ours + ", " + other.Ours + ")",
                "COALESCE(" + column.Theirs + ", " + other.Theirs + ")", column.Of, 0,
                std::max(column.Size, other.Size)};
      }
      default: return column;
    }
  }

  // A comparison by the dialect's NULL rules.
  // Texts are ordered with a NULL as the empty text, but = and <> test the NULL flags
  // first: a joined text that is empty is not NULL, and equals no NULL.
  static std::string Compared(const std::string& op, const Expr& left, const Expr& right) {
    if (Textual(left.Of) && (op == "=" || op == "<>")) {
      return "(" + left.Theirs + (op == "=" ? " IS " : " IS NOT ") + right.Theirs + ")";
    }
    if (Textual(left.Of)) {
      return "(COALESCE(" + left.Theirs + ", '') " + op + " COALESCE(" + right.Theirs + ", ''))";
    }
    const std::string& l = left.Theirs;
    const std::string& r = right.Theirs;
    if (op == "=") return "(" + l + " IS " + r + ")";
    if (op == "<>") return "(" + l + " IS NOT " + r + ")";
    if (op == ">=" || op == "<=") {
      return "COALESCE(" + l + " " + op + " " + r + ", (" + l + ") IS NULL AND (" + r + ") IS NULL)";
    }
    return "COALESCE(" + l + " " + op + " " + r + ", 0)";
  }

  std::pair<std::string, std::string> Plain(const std::vector<Scope>& scopes, int depth) {
    const int was = SubQueryDepth;
    const bool shown = Shown;
    SubQueryDepth = 9;
    // The numbers a condition compares are not shown, even inside a select item.
    Shown = false;
    auto c = Condition(scopes, depth);
    SubQueryDepth = was;
    Shown = shown;
    return c;
  }

  // A condition over the scopes' columns; sub-queries while SubQueryDepth allows.
  int SubQueryDepth = 0;
  //
  // A comparison between two tables ANDed into WHERE becomes their join, and a table may
  // be the target of one join only: so an atom reads one table, unless it stands in ON
  // or under OR or NOT, where it is checked on the joined rows.
  bool Crossing = false;
  std::pair<std::string, std::string> Condition(const std::vector<Scope>& all, int depth = 0) {
    const char* ops[] = {"=", "<>", ">", "<", ">=", "<="};
    const std::string op = ops[Pick(6)];
    const std::vector<Scope> scopes = Crossing ? all : std::vector<Scope>{AnyScope(all)};
    const bool was = Crossing;
    struct Restore {
      bool& Flag;
      bool Was;
      ~Restore() { Flag = Was; }
    } restore{Crossing, was};
    switch (depth < 2 ? Pick(13) : Pick(9)) {
      case 0:
      case 1: {
        const Expr left = Number(scopes, 1);
        Expr right = Pick(2) == 0 ? Constant() : Number(scopes, 1);
        // A large integer meets a float as a float here, past 2^53 SQLite compares them exactly.
        if ((left.Of == Kind::Float || right.Of == Kind::Float) && std::max(left.Bound, right.Bound) > 9e15) {
          right = Constant();
        }
        return {"(" + left.Ours + " " + op + " " + right.Ours + ")", Compared(op, left, right)};
      }
      case 2: {
        // A plain column, indexed more often than not, against a constant past its
        // kind's ends or between its values.
        const Expr left = ColumnOf(scopes, false);
        auto bound = [&](const Expr& column) {
          const std::string value = Pick(2) == 0 ? Any(Outside(column.Of)) : Any(Pool(column.Of));
          return Expr{value, value, Kind::Float, 0};
        };
        const Expr right = bound(left);
        std::pair<std::string, std::string> c{"(" + left.Ours + " " + op + " " + right.Ours + ")",
                                              Compared(op, left, right)};
        if (Pick(2) == 0) return c;
        // A range on the column, or on the two columns of an index: a = v AND g op w.
        const std::string alias = left.Ours.substr(0, left.Ours.find('.') + 1);
        const bool pair = Pick(2) == 0;
        const Expr first = pair ? Expr{alias + "a", alias + "a", Kind::Small, 32768} : left;
        const Expr second = pair ? Expr{alias + "g", alias + "g", Kind::Word, 65535} : left;
        const Expr low = bound(first);
        const Expr high = bound(second);
        const std::string firstOp = pair ? "=" : ops[Pick(6)];
        return {"(" + first.Ours + " " + firstOp + " " + low.Ours + " AND " + second.Ours + " " + op + " " + high.Ours +
                    ")",
                "(" + Compared(firstOp, first, low) + " AND " + Compared(op, second, high) + ")"};
      }
      case 3: {
        const Expr left = Text(scopes);
        Expr right = Pick(2) == 0 ? Text(scopes) : Expr{Any(Pool(left.Of)), "", Kind::Text};
        if (right.Theirs.empty()) right.Theirs = right.Ours;
        return {"(" + left.Ours + " " + op + " " + right.Ours + ")", Compared(op, left, right)};
      }
      case 4: {
        // BETWEEN with its bounds in either order, NULL now and then.
        const bool text = Pick(4) == 0;
        const Expr value = text ? Text(scopes) : Pick(2) == 0 ? ColumnOf(scopes, false) : Number(scopes, 1);
        Expr bounds[2];
        for (Expr& bound : bounds) {
          if (text) {
            bound = {Any(Pool(Kind::Text)), "", Kind::Text};
            bound.Theirs = bound.Ours;
          } else {
            bound = Pick(6) == 0 ? Expr{"NULL", "NULL", Kind::Whole, 0} : Pick(3) == 0
                                                                        ? Expr{Any(Pool(value.Of)), "", value.Of, 0}
                                                                        : Constant();
            if (bound.Theirs.empty()) bound.Theirs = bound.Ours;
          }
        }
        const bool negated = Pick(3) == 0;
        const std::string both =
            "(" + Compared(">=", value, bounds[0]) + " AND " + Compared("<=", value, bounds[1]) + ")";
        return {"(" + value.Ours + (negated ? " NOT" : "") + " BETWEEN " + bounds[0].Ours + " AND " + bounds[1].Ours +
                    ")",
                negated ? "(NOT " + both + ")" : both};
      }
      case 5: {
        // IN a list of numbers or texts with NULL items now and then.
        const bool text = Pick(3) == 0;
        const Expr value = text ? Text(scopes) : Pick(2) == 0 ? ColumnOf(scopes, false) : Number(scopes, 1);
        std::string ours;
        std::string theirs;
        for (int i = 0, n = 1 + Pick(4); i < n; ++i) {
          Expr item = Pick(5) == 0 ? Expr{"NULL", "NULL", Kind::Whole, 0}
                      : text      ? Expr{Any(Pool(value.Of)), Any(Pool(value.Of)), Kind::Text}
                                  : Constant();
          if (text) item.Theirs = item.Ours;
          ours += (i > 0 ? ", " : "") + item.Ours;
          theirs += (i > 0 ? " OR " : "") + Compared("=", value, item);
        }
        const bool negated = Pick(2) == 0;
        return {"(" + value.Ours + (negated ? " NOT IN (" : " IN (") + ours + "))",
                negated ? "(NOT (" + theirs + "))" : "(" + theirs + ")"};
      }
      case 6: {
        const bool text = Pick(3) == 0;
        const Expr value = text ? Text(scopes) : Number(scopes, 1);
        const std::string test = Pick(2) == 0 ? " IS NULL" : " IS NOT NULL";
        return {"((" + value.Ours + ")" + test + ")", "((" + value.Theirs + ")" + test + ")"};
      }
      case 7: return Like(scopes);
      case 8:
        if (SubQueryDepth < 2) return InSubQuery(scopes);
        return Condition(scopes, depth + 1);
      case 9: {
        Crossing = true;
        const auto inner = Condition(all, depth + 1);
        return {"(NOT " + inner.first + ")", "(NOT " + inner.second + ")"};
      }
      default: {
        const std::string join = Pick(2) == 0 ? " AND " : " OR ";
        Crossing = was || join == " OR ";
        const auto left = Condition(all, depth + 1);
        const auto right = Condition(all, depth + 1);
        return {"(" + left.first + join + right.first + ")", "(" + left.second + join + right.second + ")"};
      }
    }
  }

  // LIKE, case-sensitive, with "!" as the escape now and then. The pattern "%" alone is
  // left out: a condition on one table is prepared, which makes x LIKE '%' true for a
  // NULL x as well, while a condition over several tables is evaluated as it stands,
  // where a NULL is LIKE nothing.
  std::pair<std::string, std::string> Like(const std::vector<Scope>& scopes) {
    static const std::vector<std::string> plain = {"'a%'", "'%b'", "'_b%'", "'%a%'", "'A%'", "'ab_'", "'%c'", "'z%'"};
    static const std::vector<std::string> escaped = {"'a!%%'", "'a!_b'", "'%!%%'", "'%!_%'", "'b!!'", "'%!%'"};
    const Expr value = Text(scopes);
    const bool escape = Pick(2) == 0;
    const std::string pattern = escape ? Any(escaped) : Any(plain);
    const std::string tail = escape ? " ESCAPE '!'" : "";
    const bool negated = Pick(3) == 0;
    const std::string theirs = "(COALESCE(" + value.Theirs + ", '') LIKE " + pattern + tail + ")";
    return {"(" + value.Ours + (negated ? " NOT LIKE " : " LIKE ") + pattern + tail + ")",
            negated ? "(NOT " + theirs + ")" : theirs};
  }

  // x [NOT] IN (SELECT ...) over any table under a correlation name of its own; its
  // WHERE may hold a sub-query in turn. NULL equals NULL (and a NULL text the empty
  // text), so SQLite tests both sides with NULL replaced by a value no column holds.
  std::pair<std::string, std::string> InSubQuery(const std::vector<Scope>& scopes) {
    const std::string table = kTables[Pick(3)];
    const std::vector<Scope> inner = {{table, "q" + std::to_string(++Aliases)}};
    const bool text = Pick(4) == 0;
    const Column& selected = ColumnOfKind(text);
    Expr value = text ? ColumnOf(scopes, true) : Pick(2) == 0 ? ColumnOf(scopes, false) : Number(scopes, 1);
    // A float made of a large integer past 2^53 is its nearest float here, not in SQLite.
    if (value.Of == Kind::Float && value.Bound > 9e15) value = ColumnOf(scopes, false);
    // A text tested against a text of the other kind of text column would meet blanks.
    if (text && value.Of != selected.Of) return Condition(scopes, 2);
    ++SubQueryDepth;
    const auto where = Condition(inner, 1);
    --SubQueryDepth;
    const bool negated = Pick(2) == 0;
    const bool distinct = Pick(4) == 0;
    const std::string absent = text ? "''" : "-123456789012";
    // The sub-query's column: a column or, now and then, an expression over its table.
    Expr item = Named(inner[0], selected);
    if (!text && Pick(4) == 0) {
      item = Unbound([&] { return Number(inner, 1); });
      if (item.Of == Kind::Float && item.Bound > 9e15) item = Named(inner[0], selected);
    }
    if (text && Pick(3) == 0) {
      // A text expression: the sub-query is canned, so its texts are as a result
      // column holds them.
      const Expr computed = Stored(Text(inner));
      if (computed.Of == selected.Of) item = computed;
    }
    std::string ours = (distinct ? "DISTINCT " : "") + item.Ours + " FROM $" + table + " " + inner[0].Alias;
    std::string theirs = "COALESCE(" + item.Theirs + ", " + absent + ") FROM $" + table + " " + inner[0].Alias;
    if (Pick(5) == 0) {
      // Joined to a table of its own, whose rows repeat the sub-query's values.
      const std::string other = kTables[Pick(3)];
      const std::string alias = "q" + std::to_string(++Aliases);
      ours += " JOIN $" + other + " " + alias + " ON " + inner[0].Alias + ".b = " + alias + ".b";
      theirs += " JOIN $" + other + " " + alias + " ON " + inner[0].Alias + ".b IS " + alias + ".b";
    }
    if (Pick(4) != 0) {
      ours += " WHERE " + where.first;
      theirs += " WHERE " + where.second;
    }
    if (item.Ours == Named(inner[0], selected).Ours && Pick(5) == 0) {
      // A second member of the same column: the members' rows take the first member's
      // column types.
      const std::string other = kTables[Pick(3)];
      const std::string alias = "q" + std::to_string(++Aliases);
      const std::string op = Pick(2) == 0 ? " UNION " : " UNION ALL ";
      ours += op + "SELECT " + alias + "." + selected.Name + " FROM $" + other + " " + alias;
      theirs += op + "SELECT COALESCE(" + alias + "." + selected.Name + ", " + absent + ") FROM $" + other + " " + alias;
    }
    ours = "(" + value.Ours + (negated ? " NOT IN (SELECT " : " IN (SELECT ") + ours + "))";
    theirs = std::string(negated ? "(NOT (" : "((") + "COALESCE(" + value.Theirs + ", " + absent + ") IN (SELECT " +
             theirs + ")))";
    return {ours, theirs};
  }

  // The FROM list: one table, or two or three joined (each table the target of one
  // join), a table with itself now and then. Its text in both dialects and its scopes.
  struct Source {
    std::string Ours;
    std::string Theirs;
    std::vector<Scope> Scopes;
  };
  Source From() {
    Source source;
    const int count = Pick(5) < 2 ? 1 : Pick(3) == 0 ? 3 : 2;
    for (int n = 0; n < count; ++n) {
      const Scope scope{kTables[Pick(3)], "x" + std::to_string(n + 1)};
      const std::string named = "$" + scope.Table + " " + scope.Alias;
      if (n == 0) {
        source.Ours = source.Theirs = named;
        source.Scopes.push_back(scope);
        continue;
      }
      // RIGHT JOIN only first: SQLite (3.40) loses the rows of a RIGHT JOIN after a join
      // whose ON is false.
      const char* kinds[] = {" JOIN ", " INNER JOIN ", " LEFT JOIN ", " LEFT OUTER JOIN ", " RIGHT JOIN "};
      const std::string kind = kinds[Pick(n == 1 ? 5 : 4)];
      // The join's equality: a column of an earlier table with one of the new one.
      const Scope& earlier = source.Scopes[static_cast<std::size_t>(Pick(static_cast<int>(source.Scopes.size())))];
      static const std::vector<std::string> keys = {"b", "b", "a", "g", "i", "s"};
      const std::string key = Any(keys);
      const Kind of = key == "s" ? Kind::Text : Kind::Whole;
      const Expr left{earlier.Alias + "." + key, earlier.Alias + "." + key, of};
      const Expr right{scope.Alias + "." + key, scope.Alias + "." + key, of};
      std::string ours = left.Ours + " = " + right.Ours;
      std::string theirs = Compared("=", left, right);
      if (Pick(3) == 0) {
        // More in ON: a condition on the new table or on both (ON takes no sub-query).
        std::vector<Scope> both = source.Scopes;
        both.push_back(scope);
        Crossing = true;
        const auto more = Pick(2) == 0 ? Plain({scope}, 1) : Plain(both, 1);
        Crossing = false;
        ours += " AND " + more.first;
        theirs += " AND " + more.second;
      }
      source.Ours += kind + named + " ON " + ours;
      source.Theirs += kind + named + " ON " + theirs;
      source.Scopes.push_back(scope);
    }
    return source;
  }

  // A text as a result column holds it: cut to the size its type declares, without
  // its trailing blanks unless it is a CHAR's, and the empty text as NULL.
  static Expr Stored(Expr e) {
    if (e.Size > 0) e.Theirs = "SUBSTR(" + e.Theirs + ", 1, " + std::to_string(e.Size) + ")";
    if (e.Of == Kind::Text) e.Theirs = "RTRIM(" + e.Theirs + ", ' ')";
    if (Textual(e.Of)) e.Theirs = "NULLIF(" + e.Theirs + ", '')";
    return e;
  }

  // A select item: a column, or an expression now and then. Shown: the number being
  // made is a select item itself.
  bool Shown = false;
  Expr Item(const std::vector<Scope>& scopes) {
    switch (Pick(6)) {
      case 0: {
        Shown = true;
        const Expr e = Unbound([&] { return Number(scopes, 1); });
        Shown = false;
        return e;
      }
      case 1: return Stored(Text(scopes));
      default: return Named(AnyScope(scopes), Any(kColumns));
    }
  }

  // ORDER BY the first keys items, each way, then TOP now and then. An item that is a
  // plain column may be named instead of numbered (names: the items, empty for none).
  void Order(Drawn& q, const std::vector<std::string>& names, bool top) {
    if (Pick(3) == 0) return;
    q.Keys = 1 + Pick(static_cast<int>(names.size()));
    std::string order;
    for (int n = 1; n <= q.Keys; ++n) {
      const std::string& name = names[static_cast<std::size_t>(n - 1)];
      const bool plain = !name.empty() && name[0] == 'x' && name.find_first_of("( ") == std::string::npos;
      const std::string dir = Pick(2) == 0 ? " DESC" : "";
      order += (n > 1 ? ", " : "") + (plain && Pick(2) == 0 ? name : std::to_string(n)) + dir;
    }
    q.Ours += " ORDER BY " + order;
    q.Theirs += " ORDER BY " + order;
    if (top && Pick(2) == 0) {
      q.Top = Pick(12);
      q.Ours += " TOP " + std::to_string(q.Top);
    }
  }

  void Where(Drawn& q, const std::vector<Scope>& scopes) {
    if (Pick(4) == 0) return;
    const auto c = Condition(scopes);
    q.Ours += " WHERE " + c.first;
    q.Theirs += " WHERE " + c.second;
  }

  Drawn Listed(bool distinct) {
    Drawn q;
    const Source source = From();
    const int count = 1 + Pick(4);
    std::string ours;
    std::string theirs;
    std::vector<std::string> names;
    for (int n = 0; n < count; ++n) {
      const Expr e = Item(source.Scopes);
      ours += (n > 0 ? ", " : "") + e.Ours;
      theirs += (n > 0 ? ", " : "") + e.Theirs;
      names.push_back(e.Ours);
    }
    const std::string head = distinct ? "SELECT DISTINCT " : "SELECT ";
    q.Ours = head + ours + " FROM " + source.Ours;
    q.Theirs = head + theirs + " FROM " + source.Theirs;
    Where(q, source.Scopes);
    Order(q, names, true);
    return q;
  }

  // An aggregate in both dialects: AVG of integers divides as integers; SUM of the
  // columns that hold the kinds' ends would leave 64 bits in SQLite.
  std::pair<std::string, std::string> Aggregate(const std::vector<Scope>& scopes) {
    const Scope& scope = AnyScope(scopes);
    const Column& column = Any(kColumns);
    const std::string name = scope.Alias + "." + column.Name;
    const bool summable = !Textual(column.Of) && column.Bound < 1e5;
    if (Pick(4) == 0) return OfExpression(scopes);
    switch (Pick(6)) {
      case 0: return {"COUNT(*)", "COUNT(*)"};
      case 1: return {"COUNT(" + name + ")", "COUNT(" + name + ")"};
      case 2: return {"MIN(" + name + ")", "MIN(" + name + ")"};
      case 3: return {"MAX(" + name + ")", "MAX(" + name + ")"};
      case 4:
        if (!summable && column.Of != Kind::Float) return {"MAX(" + name + ")", "MAX(" + name + ")"};
        return {"SUM(" + name + ")", "SUM(" + name + ")"};
      default:
        if (column.Of == Kind::Float) return {"AVG(" + name + ")", "AVG(" + name + ")"};
        if (!summable) return {"MIN(" + name + ")", "MIN(" + name + ")"};
        return {"AVG(" + name + ")", "(SUM(" + name + ") / COUNT(" + name + "))"};
    }
  }

  // An aggregate of an expression: a number kept far from 64 bits and from a float's
  // exact range, or a text.
  std::pair<std::string, std::string> OfExpression(const std::vector<Scope>& scopes) {
    if (Pick(3) == 0) {
      // The texts are compared as a result column holds them.
      const Expr text = Text(scopes);
      if (Pick(3) == 0) return {"COUNT(" + text.Ours + ")", "COUNT(" + text.Theirs + ")"};
      const std::string name = Pick(2) == 0 ? "MIN(" : "MAX(";
      return {name + text.Ours + ")", name + Stored(text).Theirs + ")"};
    }
    Expr e = Unbound([&] { return Number(scopes, 1); });
    if (e.Bound > 1e9) e = Named(AnyScope(scopes), kColumns[3]);
    switch (Pick(5)) {
      case 0: return {"COUNT(" + e.Ours + ")", "COUNT(" + e.Theirs + ")"};
      case 1: return {"MIN(" + e.Ours + ")", "MIN(" + e.Theirs + ")"};
      case 2: return {"MAX(" + e.Ours + ")", "MAX(" + e.Theirs + ")"};
      case 3: return {"SUM(" + e.Ours + ")", "SUM(" + e.Theirs + ")"};
      default:
        if (e.Of == Kind::Float) return {"AVG(" + e.Ours + ")", "AVG(" + e.Theirs + ")"};
        return {"AVG(" + e.Ours + ")", "(SUM(" + e.Theirs + ") / COUNT(" + e.Theirs + "))"};
    }
  }

  // GROUP BY columns, or a select-list position of an expression, with HAVING.
  Drawn Grouped() {
    Drawn q;
    const Source source = From();
    const int keys = 1 + Pick(2);
    std::string ours;
    std::string theirs;
    std::string group;
    std::vector<std::string> names;
    std::vector<Expr> grouped;  // the keys that are columns
    for (int n = 0; n < keys; ++n) {
      // A column is grouped by its name or its position, an expression by its position.
      const bool column = Pick(3) != 0;
      const Expr e = column          ? Named(AnyScope(source.Scopes), Any(kColumns))
                     : Pick(3) == 0 ? Stored(Text(source.Scopes))
                                    : Unbound([&] { return Number(source.Scopes, Pick(2) + 1); });
      ours += (n > 0 ? ", " : "") + e.Ours;
      theirs += (n > 0 ? ", " : "") + e.Theirs;
      group += (n > 0 ? ", " : "") + (column && Pick(2) == 0 ? e.Ours : std::to_string(n + 1));
      names.push_back(column ? e.Ours : "");
      if (column) grouped.push_back(e);
    }
    // HAVING tests an aggregate of the select list.
    std::vector<std::pair<std::string, std::string>> aggregates;
    for (int n = 0, count = 1 + Pick(3); n < count; ++n) {
      aggregates.push_back(Aggregate(source.Scopes));
      ours += ", " + aggregates.back().first;
      theirs += ", " + aggregates.back().second;
    }
    q.Ours = "SELECT " + ours + " FROM " + source.Ours;
    q.Theirs = "SELECT " + theirs + " FROM " + source.Theirs;
    Where(q, source.Scopes);
    q.Ours += " GROUP BY " + group;
    q.Theirs += " GROUP BY " + group;
    // HAVING tests aggregates of the select list and grouped columns, one or two of them.
    auto atom = [&]() -> std::pair<std::string, std::string> {
      const char* ops[] = {"=", "<>", ">", "<", ">=", "<="};
      const std::string op = ops[Pick(6)];
      const auto& a = Any(aggregates);
      if (!grouped.empty() && Pick(2) == 0) {
        const Expr& key = Any(grouped);
        if (Pick(4) == 0) {
          const std::string test = Pick(2) == 0 ? " IS NULL" : " IS NOT NULL";
          return {"(" + key.Ours + test + ")", "(" + key.Theirs + test + ")"};
        }
        const std::string value = Any(Pool(key.Of));
        const Expr right{value, value, key.Of};
        return {"(" + key.Ours + " " + op + " " + value + ")", Compared(op, key, right)};
      }
      // A sum of floats may round otherwise in another order.
      auto floating = [](const std::string& text) {
        if (text.find(".f") != std::string::npos || text.find('/') != std::string::npos) return true;
        for (std::size_t at = text.find('.'); at != std::string::npos; at = text.find('.', at + 1)) {
          if (at > 0 && std::isdigit(static_cast<unsigned char>(text[at - 1])) != 0) return true;
        }
        return false;
      };
      if (a.first.rfind("COUNT", 0) != 0 && (a.first.rfind("SUM(", 0) != 0 || floating(a.first))) {
        return {"", ""};
      }
      const std::string limit = std::to_string(Pick(6));
      const Expr left{a.first, a.second, Kind::Large};
      const Expr right{limit, limit, Kind::Whole};
      return {"(" + a.first + " " + op + " " + limit + ")", Compared(op, left, right)};
    };
    if (Pick(2) == 0) {
      auto having = atom();
      if (Pick(3) == 0) {
        const auto more = atom();
        const std::string join = Pick(2) == 0 ? " AND " : " OR ";
        if (having.first.empty()) {
          having = more;
        } else if (!more.first.empty()) {
          having = {"(" + having.first + join + more.first + ")", "(" + having.second + join + more.second + ")"};
        }
      }
      if (!having.first.empty()) {
        q.Ours += " HAVING " + having.first;
        q.Theirs += " HAVING " + having.second;
      }
    }
    Order(q, names, true);
    return q;
  }

  // Aggregates of all the rows, which may be none.
  Drawn Aggregated() {
    Drawn q;
    const Source source = From();
    std::string ours;
    std::string theirs;
    for (int n = 0, count = 1 + Pick(4); n < count; ++n) {
      const auto a = Aggregate(source.Scopes);
      ours += (n > 0 ? ", " : "") + a.first;
      theirs += (n > 0 ? ", " : "") + a.second;
    }
    q.Ours = "SELECT " + ours + " FROM " + source.Ours;
    q.Theirs = "SELECT " + theirs + " FROM " + source.Theirs;
    Where(q, source.Scopes);
    return q;
  }

  // Two to three members of the same columns, combined left to right.
  Drawn Combined() {
    Drawn q;
    const int count = 1 + Pick(3);
    std::vector<std::string> names;
    for (int n = 0; n < count; ++n) names.push_back(kColumns[static_cast<std::size_t>(1 + Pick(8))].Name);
    const int members = 2 + Pick(2) / 2 + Pick(2) / 2;
    // SQLite names the columns k1, k2, ... to number the repeats of a row by.
    std::string keys;
    for (int n = 1; n <= count; ++n) keys += (n > 1 ? ", k" : "k") + std::to_string(n);
    auto numbered = [&keys](const std::string& rows) {
      return "SELECT " + keys + ", ROW_NUMBER() OVER (PARTITION BY " + keys + ") AS r FROM (" + rows + ")";
    };
    for (int m = 0; m < members; ++m) {
      const Scope scope{kTables[Pick(3)], "m" + std::to_string(m + 1)};
      std::string list;
      std::string named;
      for (std::size_t n = 0; n < names.size(); ++n) {
        const std::string column = scope.Alias + "." + names[n];
        list += (n > 0 ? ", " : "") + column;
        named += (n > 0 ? ", " : "") + column + " AS k" + std::to_string(n + 1);
      }
      Drawn member;
      member.Ours = "SELECT " + list + " FROM $" + scope.Table + " " + scope.Alias;
      member.Theirs = "SELECT " + named + " FROM $" + scope.Table + " " + scope.Alias;
      Where(member, {scope});
      if (m == 0) {
        q.Ours = member.Ours;
        q.Theirs = member.Theirs;
        continue;
      }
      static const char* const ops[] = {" UNION ",        " UNION ALL ",        " EXCEPT ",       " INTERSECT ",
                                        " UNION DISTINCT ", " EXCEPT DISTINCT ", " INTERSECT DISTINCT ",
                                        " EXCEPT ALL ",    " INTERSECT ALL "};
      const std::string op = ops[Pick(9)];
      q.Ours += op + member.Ours;
      // A row repeated n times in one side and m in the other stays min(n, m) times
      // under INTERSECT ALL and n - m times under EXCEPT ALL: SQLite numbers the
      // repeats and compares the numbered rows.
      if (op == " EXCEPT ALL " || op == " INTERSECT ALL ") {
        const std::string plain = op == " EXCEPT ALL " ? " EXCEPT " : " INTERSECT ";
        q.Theirs = "SELECT " + keys + " FROM (" + numbered(q.Theirs) + plain + numbered(member.Theirs) + ")";
      } else {
        const std::string plain = op.find("DISTINCT") != std::string::npos ? op.substr(0, op.find("DISTINCT")) : op;
        q.Theirs = "SELECT " + keys + " FROM (" + q.Theirs + ")" + plain + member.Theirs;
      }
    }
    Order(q, std::vector<std::string>(static_cast<std::size_t>(count)), true);
    return q;
  }

  bool UseParams = false;
  int Params = 0;
  int Aliases = 0;
  std::mt19937 Random;
};

// The text with "$t", "$u" and "$v" named as the tables of the suffix.
std::string Named(std::string text, const std::string& suffix) {
  for (std::size_t at = text.find('$'); at != std::string::npos; at = text.find('$', at)) {
    text.erase(at, 1);
    at += 1;
    text.insert(at, suffix);
  }
  return text;
}

// SQLite's text with its parameters "?N" replaced by their values, the highest first
// so that ?1 is not read out of ?12.
std::string Bound(std::string text, const std::vector<int32_t>& values) {
  for (std::size_t n = values.size(); n > 0; --n) {
    const std::string mark = "?" + std::to_string(n);
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
      text.replace(at, mark.size(), std::to_string(values[n - 1]));
    }
  }
  return text;
}

std::vector<std::string> Fields(const std::string& row) {
  std::vector<std::string> parts;
  for (std::size_t at = 0;;) {
    const std::size_t bar = row.find('|', at);
    parts.push_back(row.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
    if (bar == std::string::npos) return parts;
    at = bar + 1;
  }
}

// Where ours differ from SQLite's all rows (in SQLite's order) as far as the query
// decides them: empty when they agree. The first keys columns are what ORDER BY
// decides; rows of one key may come in any order, and under TOP the last key's rows are
// any of SQLite's rows of that key.
std::string Disagreement(std::vector<std::string> ours, std::vector<std::string> theirs, int keys, int top) {
  ours = SignlessZeros(std::move(ours));
  theirs = SignlessZeros(std::move(theirs));
  auto key = [keys](const std::string& row) {
    std::vector<std::string> f = Fields(row);
    f.resize(std::min<std::size_t>(f.size(), static_cast<std::size_t>(keys)));
    return f;
  };
  auto keyAlike = [&key](const std::string& x, const std::string& y) {
    const std::vector<std::string> a = key(x);
    const std::vector<std::string> b = key(y);
    std::string ja;
    std::string jb;
    for (const std::string& s : a) ja += s + "|";
    for (const std::string& s : b) jb += s + "|";
    return Alike({ja}, {jb});
  };
  const std::size_t wanted = top < 0 ? theirs.size() : std::min<std::size_t>(theirs.size(), static_cast<std::size_t>(top));
  if (ours.size() != wanted) return "ours has " + std::to_string(ours.size()) + " rows, SQLite " + std::to_string(wanted) + "\n" + Apart(ours, theirs);
  if (keys == 0) {
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    if (Alike(ours, theirs)) return "";
    return Apart(ours, theirs);
  }
  // Group by runs of equal keys in SQLite's order.
  std::size_t at = 0;
  while (at < wanted) {
    std::size_t end = at;
    while (end < theirs.size() && keyAlike(theirs[end], theirs[at])) ++end;
    const std::size_t used = std::min(end, wanted);
    for (std::size_t n = at; n < used; ++n) {
      if (!keyAlike(ours[n], theirs[at])) {
        return "row " + std::to_string(n) + " is ordered otherwise: [" + ours[n] + "] where SQLite has [" + theirs[n] + "]";
      }
    }
    std::vector<std::string> mine(ours.begin() + static_cast<std::ptrdiff_t>(at), ours.begin() + static_cast<std::ptrdiff_t>(used));
    std::vector<std::string> tie(theirs.begin() + static_cast<std::ptrdiff_t>(at), theirs.begin() + static_cast<std::ptrdiff_t>(end));
    std::sort(mine.begin(), mine.end());
    std::sort(tie.begin(), tie.end());
    if (used == end) {
      if (!Alike(mine, tie)) return "rows of one order key differ: " + Apart(mine, tie);
    } else if (!std::includes(tie.begin(), tie.end(), mine.begin(), mine.end())) {
      return "the rows of the last tie are not SQLite's: " + Apart(mine, tie);
    }
    at = end;
  }
  return "";
}

class QueryOracleTest : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    ASSERT_EQ(sqlite3_open(":memory:", &Db), SQLITE_OK);
    // LIKE tells capitals from small letters here.
    Theirs("PRAGMA case_sensitive_like = ON");
  }
  void TearDown() override {
    sqlite3_close(Db);
    SqlFixture::TearDown();
  }

  void Ours(const std::string& text) {
    const RunResult result = RunStatement(*Statement, text);
    ASSERT_EQ(result.Code, 0) << text << ": " << result.Message;
  }
  void Theirs(const std::string& text) {
    ASSERT_EQ(sqlite3_exec(Db, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << text << ": " << sqlite3_errmsg(Db);
  }

  // The three tables, each also as a copy without indexes ("tn", "un", "vn"); SQLite
  // has one of each.
  void Fill(uint32_t seed, int rows) {
    std::string ours;
    std::string theirs;
    for (const Column& column : kColumns) {
      ours += (ours.empty() ? "" : ", ") + std::string(column.Name) + " " + column.Ours;
      theirs += (theirs.empty() ? "" : ", ") + std::string(column.Name) + " " + column.Theirs;
    }
    for (const char* table : kTables) {
      ASSERT_NO_FATAL_FAILURE(Ours(std::string("CREATE TABLE ") + table + " (" + ours + ")"));
      ASSERT_NO_FATAL_FAILURE(Ours(std::string("CREATE TABLE ") + table + "n (" + ours + ")"));
      ASSERT_NO_FATAL_FAILURE(Theirs(std::string("CREATE TABLE ") + table + " (" + theirs + ")"));
    }
    for (const char* index : kIndexes) ASSERT_NO_FATAL_FAILURE(Ours(index));
    Generator values(seed * 7 + 1);
    const int counts[] = {rows, rows / 2, 10};
    int id = 0;
    for (std::size_t n = 0; n < 3; ++n) {
      for (int r = 0; r < counts[n]; ++r) {
        const auto row = values.Row(++id);
        ASSERT_NO_FATAL_FAILURE(Ours(std::string("INSERT INTO ") + kTables[n] + " VALUES (" + row.first + ")"));
        ASSERT_NO_FATAL_FAILURE(Ours(std::string("INSERT INTO ") + kTables[n] + "n VALUES (" + row.first + ")"));
        ASSERT_NO_FATAL_FAILURE(Theirs(std::string("INSERT INTO ") + kTables[n] + " VALUES (" + row.second + ")"));
      }
    }
  }

  // The query run every way against SQLite; false after the first failure.
  bool Check(const Drawn& q, Generator& generator) {
    std::vector<int32_t> values(static_cast<std::size_t>(q.Params));
    const int runs = q.Params > 0 ? 3 : 1;
    struct Way {
      bool Live;
      const char* Suffix;
    };
    const Way ways[] = {{false, ""}, {true, ""}, {false, "n"}, {true, "n"}};
    for (const Way& way : ways) {
      const std::string text = Named(q.Ours, way.Suffix);
      TQueryStatement statement(*Directory);
      statement.RequestLive = way.Live;
      try {
        statement.Prepare(text);
      } catch (const EVIZARAEngineError& error) {
        ADD_FAILURE() << "refused (" << error.ErrorCode << " " << error.Context.Message << "): " << text;
        return false;
      }
      // A prepared statement runs again with new values.
      for (int run = 0; run < runs; ++run) {
        for (int32_t& value : values) value = generator.Pick(6) == 0 ? generator.Pick(200000) - 100000 : generator.Pick(30) - 5;
        const IntegerParams params(values);
        TDataCursor* cursor = nullptr;
        std::string plan;
        try {
          statement.Execute(cursor, params.Params(), false, plan);
        } catch (const EVIZARAEngineError& error) {
          ADD_FAILURE() << "failed (" << error.ErrorCode << " " << error.Context.Message << "): " << text;
          return false;
        }
        if (cursor == nullptr) {
          ADD_FAILURE() << "no result: " << text;
          return false;
        }
        const std::vector<std::string> ours = ReadRows(*cursor);
        const std::string theirsText = Bound(Named(q.Theirs, ""), values);
        const std::vector<std::string> theirs = SqliteRows(Db, theirsText);
        const std::string apart = Disagreement(ours, theirs, q.Keys, q.Top);
        if (!apart.empty()) {
          std::string bound;
          for (const int32_t value : values) bound += " " + std::to_string(value);
          ADD_FAILURE() << (way.Live ? "live" : "canned") << (*way.Suffix != '\0' ? " without indexes" : " with indexes")
                        << ", parameters" << bound << ":\n" << text << "\nsqlite: " << theirsText << "\n" << apart;
          return false;
        }
        Rows += static_cast<int>(ours.size());
      }
    }
    return true;
  }

  sqlite3* Db = nullptr;
  int Rows = 0;
};

TEST_F(QueryOracleTest, GeneratedQueriesGiveSqlitesRowsEveryWay) {
  const uint32_t first = static_cast<uint32_t>(Setting("VIZARA_QUERIES_SEED", 1));
  const int seeds = Setting("VIZARA_QUERIES_SEEDS", 1);
  const int count = Setting("VIZARA_QUERIES_COUNT", 150);
  const int rows = Setting("VIZARA_QUERIES_ROWS", 60);
  const bool verbose = Setting("VIZARA_QUERIES_VERBOSE", 0) != 0;
  ASSERT_NO_FATAL_FAILURE(Fill(first, rows));
  // One query of ours and SQLite's ("ours|||theirs"), to study a failure by.
  const char* single = std::getenv("VIZARA_QUERIES_SQL");
  if (single != nullptr && *single != '\0') {
    const std::string text = single;
    const std::size_t bar = text.find("|||");
    Drawn q;
    q.Ours = text.substr(0, bar);
    q.Theirs = bar == std::string::npos ? q.Ours : text.substr(bar + 3);
    Generator generator(first);
    Check(q, generator);
    std::printf("%d rows\n", Rows);
    return;
  }
  int failures = 0;
  for (int s = 0; s < seeds; ++s) {
    const uint32_t seed = first + static_cast<uint32_t>(s);
    Generator generator(seed);
    for (int n = 0; n < count; ++n) {
      const Drawn q = generator.Next();
      if (verbose) std::printf("%u/%d: %s\n", seed, n, q.Ours.c_str());
      if (!Check(q, generator)) {
        std::printf("seed %u query %d failed\n", seed, n);
        if (++failures >= 5) return;
        break;
      }
    }
  }
  EXPECT_GT(Rows, count);
}

}  // namespace
}  // namespace vizara::test
