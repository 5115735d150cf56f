// Expressions, NULLs and clauses against SQLite: generated statements over three
// tables of every integer kind, floats and texts (about one value in eight NULL, many
// values repeated) give SQLite's rows, and generated changes leave SQLite's tables.
// The statements mix CASE, COALESCE, NULLIF, ABS, arithmetic across number kinds,
// string functions, BETWEEN and IN lists with NULL items, IN sub-queries (of the same
// table too) inside NOT and OR trees, aggregates over empty sets and NULL-only groups,
// GROUP BY several columns or a select-list position, HAVING, ORDER BY mixed
// directions with TOP, DISTINCT, joins of three tables, self-joins, LEFT JOINs with
// conditions in ON and in WHERE, ordered joins with TOP, groups over a LEFT JOIN,
// UPDATE ... FROM and DELETE with a sub-query. Numbers that differ past their fifth
// digit (float sums in another order) count as the same.
//
// The dialect's documented rules are written out for SQLite: NULL is a value of its
// own in comparisons (NULL = NULL and NULL <> 3 hold, NULL >= NULL holds, an ordering
// comparison with one NULL is false, a NULL text compares as the empty text), so
// SQLite tests IN (SELECT ...) with NULL replaced on both sides; an integer divided by
// an integer is the true quotient; AVG of integers divides as integers; a string
// function whose text is empty gives NULL and || reads NULL as the empty text; TOP n
// is LIMIT n. The branches of a conditional function take the type of the largest
// branch, so the generator makes them all floats or all at least 32-bit integers.
// HAVING refuses a NULL constant inside its aggregates, a table may be the target of
// one join only and a sub-query may not name a column of the statement around it, so
// the generator writes none of these.
//
// The committed sizes are small and fixed; VIZARA_DIFF_SEED, VIZARA_DIFF_ROWS and
// VIZARA_DIFF_STATEMENTS run the same generator at other seeds and sizes, and
// VIZARA_DIFF_VERBOSE prints every statement.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/sql/sql_fixture.h"
#include "tests/engine/sql/sql_rows.h"
#include "tests/engine/sql/sqlite_oracle.h"

namespace vizara::test {
namespace {

// Small, Word: 16 bits; Whole: 32; Large: 64.
enum class Kind { Small, Word, Whole, Large, Float, Text };

bool Integral(Kind kind) { return kind != Kind::Float && kind != Kind::Text; }

struct Column {
  const char* Name;
  Kind Of;
  double Bound;  // the largest size a value reaches
};

struct Table {
  const char* Name;
  std::vector<Column> Columns;
};

// t.id and u.k are unique and never NULL; r.k repeats and is NULL now and then.
const Table kT{"t", {{"id", Kind::Whole, 5000}, {"a", Kind::Small, 20}, {"b", Kind::Whole, 40},
                     {"c", Kind::Large, 5e9}, {"f", Kind::Float, 20}, {"g", Kind::Word, 40},
                     {"s", Kind::Text, 0}}};
const Table kU{"u", {{"k", Kind::Whole, 40}, {"v", Kind::Small, 20}, {"h", Kind::Float, 20},
                     {"w", Kind::Text, 0}}};
const Table kR{"r", {{"k", Kind::Whole, 12}, {"x", Kind::Large, 5e9}, {"y", Kind::Text, 0}}};

const char* const kTexts[] = {"a", "ab", "abc", "b", "ba", "bab", "c", "cab", "abba", "bc"};

// A table of the statement's FROM list under its correlation name. Ours is how this
// dialect names its columns (unqualified when the statement reads one table).
struct Scope {
  const Table* Of;
  std::string Alias;
  bool Qualify = false;
};

// An expression in both dialects, with its kind and the largest size its value reaches.
struct Expr {
  std::string Ours;
  std::string Theirs;
  Kind Of = Kind::Whole;
  double Bound = 0;
};

// One generated statement: a query whose rows are compared (in order when it fixes the
// order), or a change whose table is compared afterwards.
struct Generated {
  std::string Ours;
  std::string Theirs;
  bool Ordered = false;
  std::string Changed;  // the table a change changes; empty for a query
  bool Joined = false;  // a change through a join, which SQLite runs as it stands
};

class Generator {
 public:
  explicit Generator(uint32_t seed) : Random(seed) {}

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(Random); }
  int Between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(Random); }

  // A stored row of the table, as VALUES text of both dialects.
  std::string Row(const Table& table, int key) {
    std::string text;
    for (const Column& column : table.Columns) {
      if (!text.empty()) text += ", ";
      const std::string name = column.Name;
      if (name == "id" || (table.Name == std::string("u") && name == "k")) {
        text += std::to_string(key);
        continue;
      }
      if (Pick(8) == 0) {
        text += "NULL";
        continue;
      }
      switch (column.Of) {
        case Kind::Small: text += std::to_string(Between(-20, 20)); break;
        case Kind::Word: text += std::to_string(Between(0, 40)); break;
        case Kind::Whole: text += std::to_string(Between(-static_cast<int>(column.Bound), static_cast<int>(column.Bound))); break;
        case Kind::Large:
          text += Pick(6) == 0 ? std::to_string(static_cast<int64_t>(Between(-5, 5)) * 1000000000LL)
                               : std::to_string(Between(-40, 40));
          break;
        case Kind::Float: text += std::to_string(Between(-80, 80) / 4.0); break;
        case Kind::Text: text += std::string("'") + kTexts[Pick(10)] + "'"; break;
      }
    }
    return text;
  }

  Generated Next() {
    switch (Pick(14)) {
      case 0:
      case 1: return Listed();
      case 2:
      case 3: return Aggregated();
      case 4:
      case 5: return Grouped();
      case 6: return Ordered();
      case 7: return DistinctOrdered();
      case 8: return Joined();
      case 9: return Pick(2) == 0 ? Joined() : GroupedJoin();
      case 10: return Updated();
      case 11: return UpdatedFrom();
      case 12: return Deleted();
      default: return Inserted();
    }
  }

  int NextKey = 0;

 private:
  const Column& PickColumn(const Table& table, bool text) {
    std::vector<const Column*> fitting;
    for (const Column& column : table.Columns) {
      if ((column.Of == Kind::Text) == text) fitting.push_back(&column);
    }
    return *fitting[static_cast<std::size_t>(Pick(static_cast<int>(fitting.size())))];
  }

  static Expr Named(const Scope& scope, const Column& column) {
    const std::string name = column.Name;
    return {(scope.Qualify ? scope.Alias + "." : "") + name, scope.Alias + "." + name, column.Of,
            column.Bound};
  }

  Expr ColumnOf(const std::vector<Scope>& scopes, bool text) {
    const Scope& scope = scopes[static_cast<std::size_t>(Pick(static_cast<int>(scopes.size())))];
    return Named(scope, PickColumn(*scope.Of, text));
  }

  Expr Constant() {
    if (Pick(4) == 0) {
      const std::string text = std::to_string(Between(-40, 40) / 2) + ".5";
      return {text, text, Kind::Float, 20};
    }
    const std::string text = std::to_string(Between(-5, 30));
    return {text, text, Kind::Whole, 30};
  }

  // A value of at least 32 bits: the 16-bit kinds are widened by adding 0 (a
  // conditional function takes the type of its largest branch, and a small integer
  // or a word holds the other's values only in part).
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
  // Branches of one type: all floats when one is, else all of at least 32 bits (a
  // 32-bit value fits the 64 bits a branch of a large integer gives them all). The
  // kind they then give.
  static Kind Unify(std::vector<Expr*> branches) {
    bool anyFloat = false;
    bool anyLarge = false;
    for (const Expr* e : branches) {
      anyFloat = anyFloat || e->Of == Kind::Float;
      anyLarge = anyLarge || e->Of == Kind::Large;
    }
    for (Expr* e : branches) *e = anyFloat ? Floated(*e) : Widened(*e);
    return anyFloat ? Kind::Float : anyLarge ? Kind::Large : Kind::Whole;
  }

 public:
  // A number over the scopes' columns.
  Expr Number(const std::vector<Scope>& scopes, int depth) {
    const int choice = depth >= 2 ? Pick(3) : Pick(12);
    if (choice <= 1) {
      Expr e = ColumnOf(scopes, false);
      return e;
    }
    if (choice == 2) return Constant();
    if (choice <= 6) {
      const char* ops[] = {"+", "-", "*", "/", "MOD"};
      const std::string op = ops[Pick(5)];
      Expr left = Number(scopes, depth + 1);
      if (op == "MOD") {
        // Of whole numbers, by a constant that is 0 now and then (NULL in both).
        if (!Integral(left.Of)) return left;
        const std::string divisor = std::to_string(Between(-1, 6));
        return {"MOD(" + left.Ours + ", " + divisor + ")", "(" + left.Theirs + " % " + divisor + ")",
                left.Of == Kind::Large ? Kind::Large : Kind::Whole, left.Bound};
      }
      Expr right = Number(scopes, depth + 1);
      Expr e;
      if (op == "/") {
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
      // Far from 64 bits and from a float's exact range; 32-bit integers wrap here.
      if (e.Bound > 1e15 || (e.Of == Kind::Whole && e.Bound > 2e9)) return left;
      e.Ours = "(" + left.Ours + " " + op + " " + right.Ours + ")";
      e.Theirs = "(" + left.Theirs + " " + op + " " + right.Theirs + ")";
      return e;
    }
    if (choice == 7) {
      Expr inner = Number(scopes, depth + 1);
      // A word negates within its 16 bits.
      if (inner.Of == Kind::Word) return inner;
      const bool negated = Pick(2) == 0;
      inner.Ours = negated ? "(-(" + inner.Ours + "))" : "ABS(" + inner.Ours + ")";
      inner.Theirs = negated ? "(-(" + inner.Theirs + "))" : "ABS(" + inner.Theirs + ")";
      return inner;
    }
    if (choice == 8) {
      // A searched CASE, with or without ELSE.
      Expr then = Number(scopes, depth + 1);
      Expr other = Number(scopes, depth + 1);
      const auto when = Plain(scopes, depth + 1);
      const bool withElse = Pick(3) != 0;
      const Kind of = Unify({&then, &other});
      Expr e{"CASE WHEN " + when.first + " THEN " + then.Ours + (withElse ? " ELSE " + other.Ours : "") + " END",
             "CASE WHEN " + when.second + " THEN " + then.Theirs + (withElse ? " ELSE " + other.Theirs : "") + " END",
             of, std::max(then.Bound, other.Bound)};
      return e;
    }
    if (choice == 9) {
      // A simple CASE compares by the dialect's =: CASE NULL WHEN NULL matches.
      Expr tested = ColumnOf(scopes, false);
      if (tested.Of == Kind::Float) return tested;
      Expr first = Number(scopes, depth + 1);
      Expr second = Number(scopes, depth + 1);
      const bool nullWhen = Pick(3) == 0;
      const std::string value = nullWhen ? "NULL" : std::to_string(Between(-3, 10));
      const Kind of = Unify({&first, &second});
      return {"CASE " + tested.Ours + " WHEN " + value + " THEN " + first.Ours + " ELSE " + second.Ours + " END",
              "CASE WHEN " + tested.Theirs + " IS " + value + " THEN " + first.Theirs + " ELSE " + second.Theirs +
                  " END",
              of, std::max(first.Bound, second.Bound)};
    }
    if (choice == 10) {
      Expr first = Number(scopes, depth + 1);
      Expr second = Number(scopes, depth + 1);
      const Kind of = Unify({&first, &second});
      switch (Pick(3)) {
        case 0:
          return {"COALESCE(" + first.Ours + ", " + second.Ours + ")",
                  "COALESCE(" + first.Theirs + ", " + second.Theirs + ")", of,
                  std::max(first.Bound, second.Bound)};
        case 1: {
          // NULLIF compares by the dialect's =.
          return {"NULLIF(" + first.Ours + ", " + second.Ours + ")",
                  "CASE WHEN " + first.Theirs + " IS " + second.Theirs + " THEN NULL ELSE " + first.Theirs +
                      " END",
                  of, first.Bound};
        }
        default: {
          Expr tested = ColumnOf(scopes, Pick(3) == 0);
          return {"IFNULL(" + tested.Ours + ", " + first.Ours + ", " + second.Ours + ")",
                  "CASE WHEN " + tested.Theirs + " IS NULL THEN " + first.Theirs + " ELSE " + second.Theirs +
                      " END",
                  of, std::max(first.Bound, second.Bound)};
        }
      }
    }
    // Numbers from texts: a length and a position, never NULL.
    Expr text = Text(scopes, depth + 1);
    if (Pick(2) == 0) {
      return {"LENGTH(" + text.Ours + ")", "LENGTH(COALESCE(" + text.Theirs + ", ''))", Kind::Whole, 20};
    }
    const std::string sought = Pick(2) == 0 ? "'a'" : "'b'";
    return {"POSITION(" + sought + " IN " + text.Ours + ")", "INSTR(COALESCE(" + text.Theirs + ", ''), " + sought + ")",
            Kind::Whole, 20};
  }

  // A lower-case text over the scopes' columns. A text function that gives the empty
  // text gives NULL; || reads NULL as the empty text (and always adds a letter here).
  Expr Text(const std::vector<Scope>& scopes, int depth) {
    Expr column = ColumnOf(scopes, true);
    switch (depth >= 2 ? 0 : Pick(6)) {
      case 0: return column;
      case 1: {
        const int from = Between(1, 3);
        const int count = Between(0, 3);
        return {"SUBSTRING(" + column.Ours + " FROM " + std::to_string(from) + " FOR " + std::to_string(count) + ")",
                "NULLIF(SUBSTR(" + column.Theirs + ", " + std::to_string(from) + ", " + std::to_string(count) + "), '')",
                Kind::Text};
      }
      case 2: {
        const char* ways[][2] = {{"BOTH", "TRIM"}, {"LEADING", "LTRIM"}, {"TRAILING", "RTRIM"}};
        const int way = Pick(3);
        const std::string trimmed = Pick(2) == 0 ? "a" : "b";
        return {"TRIM(" + std::string(ways[way][0]) + " '" + trimmed + "' FROM " + column.Ours + ")",
                "NULLIF(" + std::string(ways[way][1]) + "(" + column.Theirs + ", '" + trimmed + "'), '')", Kind::Text};
      }
      case 3: {
        const std::string letter = Pick(2) == 0 ? "'a'" : "'c'";
        return {"(" + column.Ours + " || " + letter + ")", "(COALESCE(" + column.Theirs + ", '') || " + letter + ")",
                Kind::Text};
      }
      case 4: return {"LOWER(UPPER(" + column.Ours + "))", "LOWER(UPPER(" + column.Theirs + "))", Kind::Text};
      default: {
        Expr other = ColumnOf(scopes, true);
        return {"COALESCE(" + column.Ours + ", " + other.Ours + ")",
                "COALESCE(" + column.Theirs + ", " + other.Theirs + ")", Kind::Text};
      }
    }
  }

  // A comparison by the dialect's NULL rules.
  static std::string Compared(const std::string& op, const Expr& left, const Expr& right) {
    if (left.Of == Kind::Text) {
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

  // A condition without sub-queries: where a sub-query may not stand (select lists,
  // ON, sub-queries themselves).
  std::pair<std::string, std::string> Plain(const std::vector<Scope>& scopes, int depth = 0) {
    const bool was = SubQueries;
    SubQueries = false;
    auto c = Condition(scopes, depth);
    SubQueries = was;
    return c;
  }

  // A condition over the scopes' columns in both dialects; IN sub-queries only where
  // SubQueries allows them.
  bool SubQueries = false;
  std::pair<std::string, std::string> Condition(const std::vector<Scope>& scopes, int depth = 0) {
    const char* ops[] = {"=", "<>", ">", "<", ">=", "<="};
    const std::string op = ops[Pick(6)];
    switch (depth < 2 ? Pick(11) : Pick(7)) {
      case 0:
      case 1: {
        Expr left = Number(scopes, 1);
        Expr right = Pick(2) == 0 ? Constant() : Number(scopes, 1);
        return {"(" + left.Ours + " " + op + " " + right.Ours + ")", Compared(op, left, right)};
      }
      case 2: {
        Expr left = Text(scopes, 1);
        Expr right = Pick(2) == 0 ? Expr{"'" + std::string(kTexts[Pick(10)]) + "'", "", Kind::Text}
                                  : Text(scopes, 1);
        if (right.Theirs.empty()) right.Theirs = right.Ours;
        return {"(" + left.Ours + " " + op + " " + right.Ours + ")", Compared(op, left, right)};
      }
      case 3: {
        // BETWEEN with NULL bounds now and then.
        Expr value = Number(scopes, 1);
        Expr bounds[2];
        for (Expr& bound : bounds) bound = Pick(5) == 0 ? Expr{"NULL", "NULL", Kind::Whole, 0} : Constant();
        const bool negated = Pick(3) == 0;
        const std::string both = "(" + Compared(">=", value, bounds[0]) + " AND " + Compared("<=", value, bounds[1]) + ")";
        return {"(" + value.Ours + (negated ? " NOT" : "") + " BETWEEN " + bounds[0].Ours + " AND " + bounds[1].Ours + ")",
                negated ? "(NOT " + both + ")" : both};
      }
      case 4: {
        // IN a list with NULL items now and then.
        Expr value = Number(scopes, 1);
        std::string ours;
        std::string theirs;
        for (int i = 0, n = 1 + Pick(4); i < n; ++i) {
          const Expr item = Pick(4) == 0 ? Expr{"NULL", "NULL", Kind::Whole, 0} : Constant();
          ours += (i > 0 ? ", " : "") + item.Ours;
          theirs += (i > 0 ? " OR " : "") + Compared("=", value, item);
        }
        const bool negated = Pick(2) == 0;
        return {"(" + value.Ours + (negated ? " NOT IN (" : " IN (") + ours + "))",
                negated ? "(NOT (" + theirs + "))" : "(" + theirs + ")"};
      }
      case 5: {
        const bool text = Pick(3) == 0;
        Expr value = text ? Text(scopes, 1) : Number(scopes, 1);
        const std::string test = Pick(2) == 0 ? " IS NULL" : " IS NOT NULL";
        return {"((" + value.Ours + ")" + test + ")", "((" + value.Theirs + ")" + test + ")"};
      }
      case 6:
        if (SubQueries) return InSubQuery(scopes);
        return Condition(scopes, depth);
      case 7: {
        const auto inner = Condition(scopes, depth + 1);
        return {"(NOT " + inner.first + ")", "(NOT " + inner.second + ")"};
      }
      default: {
        const auto left = Condition(scopes, depth + 1);
        const auto right = Condition(scopes, depth + 1);
        const std::string join = Pick(2) == 0 ? " AND " : " OR ";
        return {"(" + left.first + join + right.first + ")", "(" + left.second + join + right.second + ")"};
      }
    }
  }

  // x [NOT] IN (SELECT ...) over u, r or t itself under the correlation name q. NULL
  // equals NULL (and a NULL text the empty text), so SQLite tests both sides with NULL
  // replaced by a value no column holds. The sub-query runs once, before the
  // statement's rows are read or changed (SQLite is given the rows to change apart
  // from the change, Campaign).
  std::pair<std::string, std::string> InSubQuery(const std::vector<Scope>& scopes) {
    const Table* tables[] = {&kU, &kR, &kT};
    const Table& table = *tables[Pick(3)];
    const Scope inner{&table, "q", true};
    const bool text = Pick(4) == 0;
    const Column& selected = PickColumn(table, text);
    Expr value = text ? ColumnOf(scopes, true) : Number(scopes, 1);
    const auto where = Plain({inner}, 2);
    const bool negated = Pick(2) == 0;
    const bool distinct = Pick(4) == 0;
    const std::string name = std::string("q.") + selected.Name;
    std::string ours = "(" + value.Ours + (negated ? " NOT IN (SELECT " : " IN (SELECT ") +
                       (distinct ? "DISTINCT " : "") + name + " FROM " + table.Name + " q";
    const bool filtered = Pick(4) != 0;
    if (filtered) ours += " WHERE " + where.first;
    ours += "))";
    const std::string absent = text ? "''" : "-123456789012";
    std::string theirs = std::string(negated ? "(NOT (" : "((") + "COALESCE(" + value.Theirs + ", " + absent +
                         ") IN (SELECT COALESCE(" + name + ", " + absent + ") FROM " + table.Name + " q" +
                         (filtered ? " WHERE " + where.second : "") + ")))";
    return {ours, theirs};
  }

 private:
  static std::vector<Scope> Single() { return {Scope{&kT, "t", false}}; }

  void Where(Generated& g, const std::vector<Scope>& scopes, int noneOneIn = 4) {
    if (Pick(noneOneIn) == 0) return;
    SubQueries = true;
    const auto c = Condition(scopes);
    SubQueries = false;
    g.Ours += " WHERE " + c.first;
    g.Theirs += " WHERE " + c.second;
  }

  // Select-list expressions and a condition.
  Generated Listed() {
    Generated g;
    const auto scopes = Single();
    std::string ours = "SELECT id";
    std::string theirs = "SELECT t.id";
    for (int i = 0, n = 1 + Pick(3); i < n; ++i) {
      const Expr e = Pick(3) == 0 ? Text(scopes, 0) : Number(scopes, 0);
      ours += ", " + e.Ours;
      theirs += ", " + e.Theirs;
    }
    g.Ours = ours + " FROM t";
    g.Theirs = theirs + " FROM t";
    Where(g, scopes);
    return g;
  }

  // An aggregate in both dialects, of a text only when allowed: AVG of integers
  // divides as integers.
  Expr Aggregate(const std::vector<Scope>& scopes, bool texts) {
    const bool text = texts && Pick(5) == 0;
    const Expr e = text ? ColumnOf(scopes, true) : (Pick(3) == 0 ? Number(scopes, 1) : ColumnOf(scopes, false));
    auto call = [&e](const std::string& name, Kind of) {
      return Expr{name + "(" + e.Ours + ")", name + "(" + e.Theirs + ")", of, 0};
    };
    const Kind sum = e.Of == Kind::Float ? Kind::Float : Kind::Large;
    if (text) {
      const char* names[] = {"MIN", "MAX", "COUNT"};
      const std::string name = names[Pick(3)];
      return call(name, name == "COUNT" ? Kind::Whole : Kind::Text);
    }
    switch (Pick(6)) {
      case 0: return call("SUM", sum);
      case 1: return call("MIN", e.Of);
      case 2: return call("MAX", e.Of);
      case 3: return call("COUNT", Kind::Whole);
      case 4: return {"COUNT(*)", "COUNT(*)", Kind::Whole, 0};
      default:
        if (e.Of == Kind::Float) return call("AVG", Kind::Float);
        return {"AVG(" + e.Ours + ")", "(SUM(" + e.Theirs + ") / COUNT(" + e.Theirs + "))", sum, 0};
    }
  }

  // Aggregates without GROUP BY over a set that is often empty or NULL only.
  Generated Aggregated() {
    Generated g;
    const auto scopes = Single();
    std::string ours = "SELECT ";
    std::string theirs = "SELECT ";
    const int n = Pick(4) == 0 ? 1 : 2 + Pick(4);
    for (int i = 0; i < n; ++i) {
      const Expr a = Aggregate(scopes, true);
      ours += (i > 0 ? ", " : "") + a.Ours;
      theirs += (i > 0 ? ", " : "") + a.Theirs;
    }
    if (Pick(4) == 0) {
      // An expression over aggregates.
      const Expr a = Aggregate(scopes, false);
      const Expr b = Aggregate(scopes, false);
      ours += ", " + a.Ours + " + " + b.Ours;
      theirs += ", " + a.Theirs + " + " + b.Theirs;
    }
    g.Ours = ours + " FROM t";
    g.Theirs = theirs + " FROM t";
    g.Ordered = true;
    if (Pick(4) == 0) {
      // No row, or only rows whose b is NULL.
      const std::string c = Pick(2) == 0 ? " WHERE id < 0" : " WHERE b IS NULL";
      g.Ours += c;
      g.Theirs += c;
    } else {
      Where(g, scopes, 3);
    }
    return g;
  }

  // GROUP BY one or two columns, or by a select-list position that holds an
  // expression, with HAVING over the aggregates listed.
  Generated Grouped() {
    Generated g;
    const auto scopes = Single();
    const char* keyChoices[][2] = {{"a", "t.a"}, {"g", "t.g"}, {"s", "t.s"}, {"a, s", "t.a, t.s"},
                                   {"g, a", "t.g, t.a"}, {"b", "t.b"}};
    std::string keysOurs;
    std::string keysTheirs;
    std::string group;
    const int choice = Pick(9);
    if (choice >= 6) {
      Expr e = choice == 6   ? Expr{"MOD(b, 4)", "(t.b % 4)", Kind::Whole, 4}
               : choice == 7 ? Text(scopes, 1)
                             : Expr{"CASE WHEN a > 0 THEN 1 ELSE 0 END", "CASE WHEN t.a > 0 THEN 1 ELSE 0 END",
                                    Kind::Whole, 1};
      keysOurs = e.Ours;
      keysTheirs = e.Theirs;
      group = "1";
    } else {
      keysOurs = group = keyChoices[choice][0];
      keysTheirs = keyChoices[choice][1];
    }
    std::vector<Expr> aggregates;
    for (int i = 0, n = 1 + Pick(3); i < n; ++i) aggregates.push_back(Aggregate(scopes, true));
    g.Ours = "SELECT " + keysOurs;
    g.Theirs = "SELECT " + keysTheirs;
    bool counted = false;
    for (const Expr& a : aggregates) {
      g.Ours += ", " + a.Ours;
      g.Theirs += ", " + a.Theirs;
      counted = counted || a.Ours == "COUNT(*)";
    }
    g.Ours += " FROM t";
    g.Theirs += " FROM t";
    Where(g, scopes, 3);
    g.Ours += " GROUP BY " + group;
    g.Theirs += " GROUP BY " + (choice >= 6 ? group : keysTheirs);
    const Expr& a = aggregates[static_cast<std::size_t>(Pick(static_cast<int>(aggregates.size())))];
    // HAVING verifies its aggregates again with no undetermined type allowed, which
    // refuses a NULL constant (IS NULL among them) inside them.
    if (Pick(2) == 0 && a.Of != Kind::Text && a.Ours.find("NULL") == std::string::npos) {
      // HAVING over a listed aggregate, by the dialect's comparison rules.
      const char* ops[] = {"=", "<>", ">", "<", ">=", "<="};
      const std::string op = ops[Pick(6)];
      const Expr limit = Constant();
      g.Ours += " HAVING " + a.Ours + " " + op + " " + limit.Ours;
      g.Theirs += " HAVING " + Compared(op, a, limit);
      if (counted && Pick(2) == 0) {
        g.Ours += " OR COUNT(*) > 3";
        g.Theirs += " OR COUNT(*) > 3";
      }
    }
    return g;
  }

  // ORDER BY several columns, NULLs among them, directions mixed, id last so that the
  // order is fixed; TOP now and then.
  Generated Ordered() {
    Generated g;
    const auto scopes = Single();
    const char* columns[] = {"a", "b", "c", "f", "g", "s"};
    std::vector<std::string> keys;
    for (int i = 0, n = 1 + Pick(3); i < n; ++i) {
      const std::string key = columns[Pick(6)];
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
    std::string list = "id";
    std::string order;
    for (const std::string& key : keys) {
      list += ", " + key;
      order += key + (Pick(2) == 0 ? " DESC" : Pick(2) == 0 ? " ASC" : "") + ", ";
    }
    order += Pick(2) == 0 ? "id DESC" : "id";
    g.Ours = "SELECT " + list + " FROM t";
    g.Theirs = g.Ours;
    Where(g, scopes);
    g.Ours += " ORDER BY " + order;
    g.Theirs += " ORDER BY " + order;
    if (Pick(2) == 0) {
      const std::string n = std::to_string(Between(1, 30));
      g.Ours += " TOP " + n;
      g.Theirs += " LIMIT " + n;
    }
    g.Ordered = true;
    return g;
  }

  // DISTINCT ordered by every listed column, so that the order is fixed.
  Generated DistinctOrdered() {
    Generated g;
    const auto scopes = Single();
    const char* lists[] = {"a", "s", "a, s", "g, b", "s, c", "f"};
    const std::string list = lists[Pick(6)];
    std::string order;
    for (std::size_t at = 0; at <= list.size();) {
      const std::size_t comma = std::min(list.find(", ", at), list.size());
      order += (order.empty() ? "" : ", ") + list.substr(at, comma - at) + (Pick(2) == 0 ? " DESC" : "");
      at = comma + 2;
    }
    g.Ours = "SELECT DISTINCT " + list + " FROM t";
    g.Theirs = g.Ours;
    Where(g, scopes);
    g.Ours += " ORDER BY " + order;
    g.Theirs += " ORDER BY " + order;
    if (Pick(2) == 0) {
      const std::string n = std::to_string(Between(1, 12));
      g.Ours += " TOP " + n;
      g.Theirs += " LIMIT " + n;
    }
    g.Ordered = true;
    return g;
  }

  // Joins of two or three tables, t with itself too, inner and LEFT, with conditions in
  // ON (of either table) and in WHERE (IS NULL of the right table's column too).
  Generated Joined() {
    Generated g;
    const int shape = Pick(4);
    std::vector<Scope> scopes;
    std::string from;
    std::string fromTheirs;
    auto onCondition = [this](const std::vector<Scope>& both, const std::string& equal, const std::string& equalTheirs,
                              std::string& ours, std::string& theirs) {
      ours = equal;
      theirs = equalTheirs;
      if (Pick(3) == 0) {
        // A condition of one of the two tables in ON.
        const auto c = Plain({both[static_cast<std::size_t>(Pick(static_cast<int>(both.size())))]}, 1);
        ours += " AND " + c.first;
        theirs += " AND " + c.second;
      }
    };
    const char* kinds[] = {"JOIN", "INNER JOIN", "LEFT JOIN", "LEFT OUTER JOIN"};
    const std::string kind = kinds[Pick(4)];
    std::string on;
    std::string onTheirs;
    if (shape == 0) {
      // A self-join of t.
      scopes = {Scope{&kT, "x", true}, Scope{&kT, "y", true}};
      const char* pairs[][2] = {{"x.b", "y.a"}, {"x.a", "y.g"}, {"x.s", "y.s"}, {"x.id", "y.b"}};
      const int p = Pick(4);
      onCondition(scopes, std::string(pairs[p][0]) + " = " + pairs[p][1],
                  std::string(pairs[p][0]) + " IS " + pairs[p][1], on, onTheirs);
      from = "t x " + kind + " t y ON " + on;
      fromTheirs = "t x " + kind + " t y ON " + onTheirs;
    } else {
      scopes = {Scope{&kT, "t", true}, Scope{&kU, "u", true}};
      const char* keys[] = {"t.b", "t.a", "t.g"};
      const std::string key = keys[Pick(3)];
      onCondition(scopes, key + " = u.k", key + " IS u.k", on, onTheirs);
      from = "t " + kind + " u ON " + on;
      fromTheirs = "t " + kind + " u ON " + onTheirs;
      if (shape >= 2) {
        // A third table, joined to t or to u.
        scopes.push_back(Scope{&kR, "r", true});
        const std::string third = kinds[Pick(4)];
        const std::string to = Pick(2) == 0 ? "u.v" : "t.a";
        std::string on2;
        std::string on2Theirs;
        onCondition({scopes[2]}, "r.k = " + to, "r.k IS " + to, on2, on2Theirs);
        from += " " + third + " r ON " + on2;
        fromTheirs += " " + third + " r ON " + on2Theirs;
      }
    }
    std::string ours = "SELECT ";
    std::string theirs = "SELECT ";
    for (std::size_t i = 0; i < scopes.size(); ++i) {
      for (int j = 0; j < 2; ++j) {
        const Expr e = j == 0 ? Named(scopes[i], scopes[i].Of->Columns[0]) : ColumnOf({scopes[i]}, Pick(3) == 0);
        ours += (i + j > 0 ? ", " : "") + e.Ours;
        theirs += (i + j > 0 ? ", " : "") + e.Theirs;
      }
    }
    const bool computed = Pick(3) == 0;
    if (computed) {
      const Expr e = Number(scopes, 1);
      ours += ", " + e.Ours;
      theirs += ", " + e.Theirs;
    }
    g.Ours = ours + " FROM " + from;
    g.Theirs = theirs + " FROM " + fromTheirs;
    if (kind.find("LEFT") == 0 && Pick(2) == 0) {
      // Rows of t without a match: the right table's key column IS NULL.
      const std::string right = scopes[1].Alias + "." + scopes[1].Of->Columns[0].Name;
      g.Ours += " WHERE " + right + " IS NULL";
      g.Theirs += " WHERE " + right + " IS NULL";
      if (Pick(2) == 0) {
        const auto c = Plain({scopes[0]}, 1);
        g.Ours += " AND " + c.first;
        g.Theirs += " AND " + c.second;
      }
    } else {
      // Comparisons across the first two tables only: a condition between two tables
      // joins them, and a table that two others join raises an error.
      Where(g, {scopes[0], scopes[1]}, 2);
      if (scopes.size() == 3 && Pick(2) == 0) {
        const auto c = Plain({scopes[2]}, 1);
        g.Ours += (g.Ours.find(" WHERE ") == std::string::npos ? " WHERE " : " AND ") + c.first;
        g.Theirs += (g.Theirs.find(" WHERE ") == std::string::npos ? " WHERE " : " AND ") + c.second;
      }
    }
    if (!computed && Pick(3) == 0) {
      // Ordered by every column listed (by position), directions mixed, so that the
      // order of the rows' texts is fixed; TOP now and then.
      std::string order;
      for (std::size_t i = 1; i <= scopes.size() * 2; ++i) {
        order += (i > 1 ? ", " : "") + std::to_string(i) + (Pick(2) == 0 ? " DESC" : "");
      }
      g.Ours += " ORDER BY " + order;
      g.Theirs += " ORDER BY " + order;
      if (Pick(2) == 0) {
        const std::string n = std::to_string(Between(1, 25));
        g.Ours += " TOP " + n;
        g.Theirs += " LIMIT " + n;
      }
      g.Ordered = true;
    }
    return g;
  }

  // Groups over a LEFT JOIN: rows of t without a match make groups whose u columns are
  // all NULL, over which COUNT of a column is 0 and the other aggregates NULL.
  Generated GroupedJoin() {
    Generated g;
    const std::vector<Scope> scopes = {Scope{&kT, "t", true}, Scope{&kU, "u", true}};
    const char* keys[] = {"u.v", "u.w", "t.g", "u.v, t.s"};
    const std::string key = keys[Pick(4)];
    g.Ours = g.Theirs = "SELECT " + key;
    for (int i = 0, n = 1 + Pick(3); i < n; ++i) {
      const Expr a = Aggregate(scopes, true);
      g.Ours += ", " + a.Ours;
      g.Theirs += ", " + a.Theirs;
    }
    const char* joined[] = {"t.b", "t.a", "t.g"};
    const std::string on = joined[Pick(3)];
    g.Ours += " FROM t LEFT JOIN u ON " + on + " = u.k";
    g.Theirs += " FROM t LEFT JOIN u ON " + on + " IS u.k";
    Where(g, {scopes[0]}, 2);
    g.Ours += " GROUP BY " + key;
    g.Theirs += " GROUP BY " + key;
    return g;
  }

  // An assignment of a number to the column of t that holds its kind within the
  // bounds the generator keeps for that column (b whole numbers up to 40, c large ones
  // up to 5e9, f floats up to 20), so that repeated changes never grow a value out of
  // range; anything else assigns a. A float -0 is stored as 0 (adding
  // 0.0 makes it so), as SQLite gives its zeros back without a sign.
  static std::string Assigned(const Expr& e, std::string& theirs) {
    if (e.Of == Kind::Float && e.Bound <= 20) {
      theirs = "f = (" + e.Theirs + " + 0.0)";
      return "f = (" + e.Ours + " + 0.0)";
    }
    if (e.Of == Kind::Large && e.Bound <= 5e9) {
      theirs = "c = " + e.Theirs;
      return "c = " + e.Ours;
    }
    if (Integral(e.Of) && e.Of != Kind::Large && e.Bound <= 40) {
      theirs = "b = " + e.Theirs;
      return "b = " + e.Ours;
    }
    theirs = "b = t.a";
    return "b = a";
  }

  Generated Updated() {
    Generated g;
    const auto scopes = Single();
    const Expr value = Number(scopes, 1);
    std::string theirs;
    g.Ours = "UPDATE t SET " + Assigned(value, theirs);
    g.Theirs = "UPDATE t SET " + theirs;
    if (Pick(2) == 0) {
      const Expr text = Pick(2) == 0 ? Expr{"SUBSTRING(s FROM 2 FOR 2)", "NULLIF(SUBSTR(t.s, 2, 2), '')", Kind::Text}
                                     : Expr{"'" + std::string(kTexts[Pick(10)]) + "'", "", Kind::Text};
      g.Ours += ", s = " + text.Ours;
      g.Theirs += ", s = " + (text.Theirs.empty() ? text.Ours : text.Theirs);
    }
    Where(g, scopes, 6);
    g.Changed = "t";
    return g;
  }

  // UPDATE t ... FROM t, u: u.k is unique, so each row of t meets one row of u at most.
  Generated UpdatedFrom() {
    Generated g;
    const std::vector<Scope> scopes = {Scope{&kT, "t", true}, Scope{&kU, "u", true}};
    const char* keys[] = {"t.b", "t.a", "t.g"};
    const std::string key = keys[Pick(3)];
    const Expr value = Number(scopes, 1);
    std::string theirs;
    g.Ours = "UPDATE t SET " + Assigned(value, theirs);
    g.Theirs = "UPDATE t SET " + theirs;
    if (Pick(2) == 0) {
      g.Ours += ", s = u.w";
      g.Theirs += ", s = u.w";
    }
    g.Ours += " FROM t, u WHERE " + key + " = u.k";
    g.Theirs += " FROM u WHERE " + key + " IS u.k";
    if (Pick(2) == 0) {
      const auto c = Plain(scopes, 1);
      g.Ours += " AND " + c.first;
      g.Theirs += " AND " + c.second;
    }
    g.Changed = "t";
    g.Joined = true;
    return g;
  }

  // DELETE with a condition that often holds a sub-query, of t itself too.
  Generated Deleted() {
    Generated g;
    const auto scopes = Single();
    g.Ours = g.Theirs = "DELETE FROM t";
    SubQueries = true;
    const auto c = Pick(2) == 0 ? InSubQuery(scopes) : Condition(scopes);
    SubQueries = false;
    // Narrowed to a part of the table, so that the table keeps most of its rows.
    const std::string part = std::to_string(Pick(7));
    g.Ours += " WHERE " + c.first + " AND MOD(id, 7) = " + part;
    g.Theirs += " WHERE " + c.second + " AND (t.id % 7) = " + part;
    g.Changed = "t";
    return g;
  }

  Generated Inserted() {
    Generated g;
    const std::string row = Row(kT, ++NextKey);
    g.Ours = g.Theirs = "INSERT INTO t VALUES (" + row + ")";
    g.Changed = "t";
    return g;
  }

  std::mt19937 Random;
};

class ClauseDiffTest : public SqlFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    Seed = static_cast<uint32_t>(Setting("VIZARA_DIFF_SEED", 61));
    RowCount = Setting("VIZARA_DIFF_ROWS", 160);
    ASSERT_EQ(sqlite3_open(":memory:", &Db), SQLITE_OK);
    Both("CREATE TABLE t (id INTEGER, a SMALLINT, b INTEGER, c LARGEINT, f FLOAT, g WORD, s VARCHAR(6))",
         "CREATE TABLE t (id INTEGER, a INTEGER, b INTEGER, c INTEGER, f REAL, g INTEGER, s TEXT)");
    Both("CREATE TABLE u (k INTEGER, v SMALLINT, h FLOAT, w VARCHAR(6))",
         "CREATE TABLE u (k INTEGER, v INTEGER, h REAL, w TEXT)");
    Both("CREATE TABLE r (k INTEGER, x LARGEINT, y VARCHAR(6))", "CREATE TABLE r (k INTEGER, x INTEGER, y TEXT)");
    if (GetParam()) {
      for (const char* text : {"CREATE INDEX tb ON t (b)", "CREATE INDEX ts ON t (s)", "CREATE INDEX tag ON t (a, g)",
                               "CREATE UNIQUE INDEX uk ON u (k)", "CREATE INDEX uv ON u (v)", "CREATE INDEX rk ON r (k)"}) {
        Ours(text);
      }
    }
    Generator values(Seed * 3 + (GetParam() ? 1 : 0));
    for (int id = 1; id <= RowCount; ++id) Both("INSERT INTO t VALUES (" + values.Row(kT, id) + ")");
    // u's keys cover t's values of a, b and g, with gaps.
    for (int k = -40; k <= 40; ++k) {
      if (values.Pick(5) != 0) Both("INSERT INTO u VALUES (" + values.Row(kU, k) + ")");
    }
    for (int i = 0; i < 40; ++i) {
      std::string row = values.Row(kR, 0);
      row = (values.Pick(8) == 0 ? std::string("NULL") : std::to_string(values.Between(-12, 12))) +
            row.substr(row.find(','));
      Both("INSERT INTO r VALUES (" + row + ")");
    }
    NextKey = RowCount;
  }
  void TearDown() override {
    sqlite3_close(Db);
    SqlFixture::TearDown();
  }

  void Ours(const std::string& text) {
    const RunResult result = RunStatement(*Statement, text);
    ASSERT_EQ(result.Code, 0) << text << ": " << result.Message;
  }
  void Both(const std::string& ours, const std::string& theirs = "") {
    Ours(ours);
    const std::string text = theirs.empty() ? ours : theirs;
    ASSERT_EQ(sqlite3_exec(Db, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << text << ": " << sqlite3_errmsg(Db);
  }

  // The change as SQLite is to make it. An UPDATE or DELETE decides its rows by the
  // table as it was before the statement, sub-queries included; SQLite runs a
  // sub-query of the changed table when first needed, after the rows before have
  // changed. So its rows are chosen first and then changed by their ids.
  std::string Snapshot(const Generated& g) {
    const auto where = g.Theirs.find(" WHERE ");
    if (g.Joined || where == std::string::npos || g.Theirs.rfind("INSERT", 0) == 0) return g.Theirs;
    std::string ids;
    for (const std::string& id : SqliteRows(Db, "SELECT t.id FROM t" + g.Theirs.substr(where))) {
      ids += (ids.empty() ? "" : ", ") + id;
    }
    return g.Theirs.substr(0, where) + " WHERE t.id IN (" + ids + ")";
  }

  std::vector<std::string> Table(const std::string& name) {
    return SignlessZeros(Rows("SELECT * FROM " + name + " ORDER BY id"));
  }

  void Campaign(int statements) {
    Generator generator(Seed + (GetParam() ? 500 : 0));
    generator.NextKey = NextKey;
    int queries = 0;
    int changes = 0;
    int rowsSeen = 0;
    for (int i = 0; i < statements; ++i) {
      const Generated g = generator.Next();
      SCOPED_TRACE(g.Ours + "\nsqlite: " + g.Theirs);
      if (Verbose) std::printf("%s\n", g.Ours.c_str());
      Statement->RequestLive = g.Changed.empty() && generator.Pick(2) == 0;
      const RunResult result = RunStatement(*Statement, g.Ours);
      ASSERT_EQ(result.Code, 0) << result.Message;
      if (!g.Changed.empty()) {
        ASSERT_EQ(sqlite3_exec(Db, Snapshot(g).c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(Db);
        const std::vector<std::string> ours = Table(g.Changed);
        const std::vector<std::string> theirs = SignlessZeros(SqliteRows(Db, "SELECT * FROM " + g.Changed + " ORDER BY id"));
        ASSERT_EQ(ours, theirs) << Apart(ours, theirs);
        ++changes;
        continue;
      }
      ASSERT_NE(result.Cursor, nullptr);
      std::vector<std::string> ours = SignlessZeros(ReadRows(*result.Cursor));
      std::vector<std::string> theirs = SignlessZeros(SqliteRows(Db, g.Theirs));
      if (!g.Ordered) {
        std::sort(ours.begin(), ours.end());
        std::sort(theirs.begin(), theirs.end());
      }
      if (Alike(ours, theirs)) ours = theirs;
      ASSERT_EQ(ours, theirs) << Apart(ours, theirs);
      rowsSeen += static_cast<int>(ours.size());
      ++queries;
    }
    EXPECT_GT(rowsSeen, queries);
    std::printf("seed %u rows %d: %d queries (%d rows) and %d changes compared\n", Seed, RowCount, queries, rowsSeen,
                changes);
  }

  sqlite3* Db = nullptr;
  uint32_t Seed = 0;
  int RowCount = 0;
  int NextKey = 0;
  bool Verbose = Setting("VIZARA_DIFF_VERBOSE", 0) != 0;
};

TEST_P(ClauseDiffTest, GeneratedStatementsGiveSqlitesRows) {
  Campaign(Setting("VIZARA_DIFF_STATEMENTS", 250));
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutIndexes, ClauseDiffTest, ::testing::Bool());

// x IN (SELECT ...) of whole numbers tested with float values: a float is in the
// result when it is whole and the result holds it, a fraction never is, whatever the
// values tested before it and whatever the column's integer kind (a word too); a
// float -0 (0 / -2.5) is the 0 the column holds.
TEST_F(SqlFixture, FloatsTestedAgainstWholeNumbersFindTheWholeOnes) {
  for (const char* text : {"CREATE TABLE t (id INTEGER, b INTEGER)", "CREATE TABLE r (x LARGEINT)",
                           "CREATE TABLE w (x WORD)"}) {
    MustRun(text);
  }
  // Fractions (7 / -2.5) come between the zeros.
  for (const char* row : {"1, 0", "2, 7", "3, 0", "4, NULL", "5, 5", "6, 0"}) {
    MustRun(std::string("INSERT INTO t VALUES (") + row + ")");
  }
  for (const char* x : {"0", "1", "2", "-2", "NULL"}) MustRun(std::string("INSERT INTO r VALUES (") + x + ")");
  for (const char* x : {"0", "1", "2", "NULL"}) MustRun(std::string("INSERT INTO w VALUES (") + x + ")");
  struct Case {
    const char* Text;
    std::vector<std::string> Rows;
  };
  const Case cases[] = {
      {"SELECT id FROM t WHERE (b / -2.5) IN (SELECT x FROM r)", {"1", "3", "4", "5", "6"}},
      {"SELECT id FROM t WHERE (b / -2.5) NOT IN (SELECT x FROM r)", {"2"}},
      {"SELECT id FROM t WHERE (b / -2.5) IN (SELECT x FROM w)", {"1", "3", "4", "6"}},
      {"SELECT id FROM t WHERE (b * 0.5) IN (SELECT x FROM w)", {"1", "3", "4", "6"}},
      {"SELECT id FROM t WHERE (b / 2.5) IN (SELECT x FROM w)", {"1", "3", "4", "5", "6"}},
      {"SELECT id FROM t WHERE (b / 2.5) NOT IN (SELECT x FROM w)", {"2"}},
      // Floats too large to be held as whole numbers are tested against the result's
      // index: its narrow keys cannot hold them.
      {"SELECT id FROM t WHERE (b * 1e300) IN (SELECT x FROM w)", {"1", "3", "4", "6"}},
      {"SELECT id FROM t WHERE (b * 1e300) NOT IN (SELECT x FROM w)", {"2", "5"}},
      {"SELECT id FROM t WHERE (b * -1e300) IN (SELECT x FROM r)", {"1", "3", "4", "6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    std::vector<std::string> rows = Rows(c.Text);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.Rows);
  }
}

}  // namespace
}  // namespace vizara::test
