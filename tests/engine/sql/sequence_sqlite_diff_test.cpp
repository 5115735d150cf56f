// Sequences of statements against SQLite: each seed creates two tables of every
// integer kind, floats and texts, and then runs a random sequence of INSERTs (VALUES
// and INSERT ... SELECT from the same and the other table, grouped, ordered with TOP,
// DISTINCT, with computed columns), UPDATEs (of indexed and key columns, with
// expressions and built-in functions reading the row, UPDATE ... FROM), DELETEs (with
// sub-queries on the same and the other table), CREATE and DROP INDEX (one and two
// columns, unique, descending, case-insensitive), ALTER TABLE ADD and DROP of a
// column, and transactions that are committed or rolled back. After every statement
// the two engines agree on whether it ran, on the rows it affected, on both tables, on
// a query through each index of the changed table, and the engine's verify finds the
// changed table sound.
//
// Values: about one in eight NULL, many repeated, the bounds of each integer kind,
// texts with trailing blanks and mixed case, floats with -0 and fractions.
//
// The dialect's documented rules are written out for SQLite: NULL is a value of its
// own (NULL = NULL and NULL <> 3 hold, an ordering comparison with one NULL is false),
// so SQLite's conditions are written to give the same truth and never NULL; a unique
// index holds one NULL only (NULLs are equal keys), so SQLite runs each change in a
// savepoint and undoes it when a unique key of ours would be repeated; an UPDATE or
// DELETE picks its rows from the table as it was before it (SQLite's rows are picked
// first, then changed by their row ids); an integer divided by an integer is the true
// quotient; the empty text is NULL, and a VARCHAR drops the trailing blanks a CHAR
// keeps; a NULL text compares as the empty text; || and CONCAT read NULL as the empty
// text; a text is stored cut to its column's size; the SELECT of an INSERT that reads
// its own target, orders, groups or has a sub-query is canned, so its texts pass
// through a result column of the expression's type first. Three differences are kept
// out on purpose: a unique index is made only over rows whose keys do not repeat
// (built over repeated keys it drops the later rows), a refusal inside a transaction
// rolls the whole transaction back on both sides (ours keeps the rows the statement
// changed before it was refused, as only a statement's own transaction is undone), and
// a table holds at most a dozen indexes.
//
// The committed run is a handful of seeds; VIZARA_SEQUENCE_SEED (the first seed),
// VIZARA_SEQUENCE_SEEDS (how many) and VIZARA_SEQUENCE_STATEMENTS widen it, and
// VIZARA_SEQUENCE_VERBOSE prints every statement.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "tests/engine/sql/sql_fixture.h"
#include "tests/engine/sql/sql_rows.h"
#include "tests/engine/sql/sqlite_oracle.h"

namespace vizara::test {
namespace {

// Text is a VARCHAR, Fixed a CHAR (which keeps trailing blanks).
enum class Kind { Small, Word, Whole, Large, Float, Text, Fixed };

bool Textual(Kind kind) { return kind == Kind::Text || kind == Kind::Fixed; }

struct Column {
  const char* Name;
  Kind Of;
  const char* Ours;    // the type as this dialect declares it
  const char* Theirs;  // and SQLite
};

// Both tables hold the same columns in another order, so that INSERT ... SELECT
// between them names its columns.
const std::vector<Column> kT = {{"id", Kind::Whole, "INTEGER", "INTEGER"}, {"a", Kind::Small, "SMALLINT", "INTEGER"},
                                {"g", Kind::Word, "WORD", "INTEGER"},      {"i", Kind::Whole, "INTEGER", "INTEGER"},
                                {"l", Kind::Large, "LARGEINT", "INTEGER"}, {"f", Kind::Float, "FLOAT", "REAL"},
                                {"s", Kind::Text, "VARCHAR(8)", "TEXT"},   {"c", Kind::Fixed, "CHAR(4)", "TEXT"}};
const std::vector<Column> kU = {{"id", Kind::Whole, "INTEGER", "INTEGER"}, {"c", Kind::Fixed, "CHAR(4)", "TEXT"},
                                {"s", Kind::Text, "VARCHAR(8)", "TEXT"},
                                {"f", Kind::Float, "FLOAT", "REAL"},       {"l", Kind::Large, "LARGEINT", "INTEGER"},
                                {"i", Kind::Whole, "INTEGER", "INTEGER"},  {"g", Kind::Word, "WORD", "INTEGER"},
                                {"a", Kind::Small, "SMALLINT", "INTEGER"}};
const char* const kBase = "id, a, g, i, l, f, s, c";

Kind KindOf(const std::string& column) {
  for (const Column& c : kT) {
    if (column == c.Name) return c.Of;
  }
  return Kind::Whole;  // the added column x
}

// Values of each kind, in both dialects' literal form (the same text).
const std::vector<std::string>& Pool(Kind kind) {
  static const std::vector<std::string> small = {"-32768", "32767", "0", "1", "-1", "2", "7", "-3"};
  static const std::vector<std::string> word = {"0", "65535", "1", "2", "300", "7"};
  static const std::vector<std::string> whole = {"-2147483648", "2147483647", "0", "1", "-1", "5", "42", "7"};
  static const std::vector<std::string> large = {"-9223372036854775807", "9223372036854775807", "0", "1", "-1",
                                                 "1000000000000", "42", "7"};
  static const std::vector<std::string> floats = {"-0.0", "0.0", "0.5", "-2.25", "1.125", "3.0", "10000000000.0",
                                                  "-0.1"};
  static const std::vector<std::string> texts = {"'abc'", "'ABC'", "'Abc'", "'ab '", "'ab'", "'a  '", "' x'", "'zz'",
                                                 "'Zz'"};
  static const std::vector<std::string> fixed = {"'abc'", "'ABC'", "'ab '", "'ab'", "'a  '", "' x'", "'zz'", "'Zz'"};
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

struct Index {
  std::string Table;
  std::string Name;
  std::vector<std::string> Columns;
  bool Descending = false;
  bool NoCase = false;
  bool Unique = false;
};

// One generated statement in both dialects.
struct Step {
  std::string Ours;
  std::string Theirs;
  std::string Table;      // the table it changes; empty for a transaction statement
  bool Picked = false;    // an UPDATE or DELETE whose rows SQLite picks before it changes them
  bool Definition = false;
};

class SequenceTest : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    ASSERT_EQ(sqlite3_open(":memory:", &Db), SQLITE_OK);
  }
  void TearDown() override {
    sqlite3_close(Db);
    SqlFixture::TearDown();
  }

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(Random); }
  template <typename T>
  const T& Any(const std::vector<T>& items) {
    return items[static_cast<std::size_t>(Pick(static_cast<int>(items.size())))];
  }

  std::string Value(Kind kind) { return Pick(8) == 0 ? "NULL" : Any(Pool(kind)); }
  // A text is stored without its trailing blanks (a fixed-length string keeps them, a
  // VARCHAR does not), so SQLite is given the text as it is kept.
  static std::string Kept(const std::string& literal, Kind kind) {
    if (kind != Kind::Text || literal.size() < 2 || literal.front() != '\'') return literal;
    const std::string::size_type last = literal.find_last_not_of(' ', literal.size() - 2);
    return last == 0 ? "NULL" : literal.substr(0, last + 1) + "'";
  }
  std::string NonNull(Kind kind) { return Any(Pool(kind)); }

  bool HasX(const std::string& table) const { return table == "t" ? TX : UX; }
  std::vector<std::string> Columns(const std::string& table) const {
    std::vector<std::string> names;
    for (const Column& c : table == "t" ? kT : kU) names.push_back(c.Name);
    if (HasX(table)) names.push_back("x");
    return names;
  }
  bool UniqueOn(const std::string& table, const std::string& column) const {
    for (const Index& index : Indexes) {
      if (index.Table == table && index.Unique &&
          std::find(index.Columns.begin(), index.Columns.end(), column) != index.Columns.end()) {
        return true;
      }
    }
    return false;
  }

  // A condition on one row as both dialects write it; SQLite's never gives NULL and
  // holds where ours does.
  std::pair<std::string, std::string> Atom(const std::string& table, int depth) {
    std::vector<std::string> names = Columns(table);
    const std::string column = Any(names);
    const Kind kind = KindOf(column);
    // A number is compared with values of the other number kinds too, past its own
    // kind's ends among them.
    static const std::vector<Kind> numbers = {Kind::Small, Kind::Word, Kind::Whole, Kind::Large, Kind::Float};
    const std::string v = NonNull(!Textual(kind) && Pick(3) == 0 ? Any(numbers) : kind);
    switch (Pick(depth > 0 ? 8 : 7)) {
      case 0: return {column + " IS NULL", column + " IS NULL"};
      case 1: return {column + " IS NOT NULL", column + " IS NOT NULL"};
      case 2: return {column + " = " + v, "COALESCE(" + column + " = " + v + ", 0)"};
      // NULL differs from every value.
      case 3: return {column + " <> " + v, "COALESCE(" + column + " <> " + v + ", 1)"};
      case 4: return {column + " > " + v, "COALESCE(" + column + " > " + v + ", 0)"};
      case 5: return {column + " >= " + v, "COALESCE(" + column + " >= " + v + ", 0)"};
      case 6: {
        std::string low = v;
        std::string high = NonNull(!Textual(kind) && Pick(3) == 0 ? Any(numbers) : kind);
        if (Textual(kind) ? low > high : std::stod(low) > std::stod(high)) std::swap(low, high);
        return {column + " BETWEEN " + low + " AND " + high,
                "COALESCE(" + column + " BETWEEN " + low + " AND " + high + ", 0)"};
      }
      default: {
        // A sub-query of the same table or of the other one (which may lack x); its
        // values are never NULL.
        const std::string from = column != "x" && Pick(3) == 0 ? Other(table) : table;
        const auto inner = Condition(from, depth - 1);
        const std::string ours = column + " IN (SELECT " + column + " FROM " + from + " WHERE " + column +
                                 " IS NOT NULL AND (" + inner.first + "))";
        const std::string theirs = "COALESCE(" + column + " IN (SELECT " + column + " FROM " + from + " WHERE " +
                                   column + " IS NOT NULL AND (" + inner.second + ")), 0)";
        return {ours, theirs};
      }
    }
  }

  std::pair<std::string, std::string> Condition(const std::string& table, int depth = 1) {
    auto first = Atom(table, depth);
    switch (Pick(5)) {
      case 0: {
        const auto second = Atom(table, depth);
        return {"(" + first.first + " AND " + second.first + ")", "(" + first.second + " AND " + second.second + ")"};
      }
      case 1: {
        const auto second = Atom(table, depth);
        return {"(" + first.first + " OR " + second.first + ")", "(" + first.second + " OR " + second.second + ")"};
      }
      case 2: return {"NOT (" + first.first + ")", "NOT (" + first.second + ")"};
      default: return first;
    }
  }

  // A new value for a column: a constant, or an expression reading the row.
  std::pair<std::string, std::string> Assigned(const std::string& column, bool constantOnly) {
    const Kind kind = KindOf(column);
    if (constantOnly || Pick(3) == 0) {
      const std::string v = Value(kind);
      return {v, Kept(v, kind)};
    }
    if (Pick(2) == 0) return Computed(kind);
    switch (kind) {
      case Kind::Small: return {"CASE WHEN a > 0 THEN a - 1 ELSE a + 1 END", "CASE WHEN a > 0 THEN a - 1 ELSE a + 1 END"};
      case Kind::Word:
        switch (Pick(3)) {
          case 0: return {"ABS(a)", "ABS(a)"};
          case 1: return {"CASE WHEN g > 0 THEN g - 1 ELSE g + 1 END", "CASE WHEN g > 0 THEN g - 1 ELSE g + 1 END"};
          default: return {"g / 2", "g / 2"};
        }
      case Kind::Whole:
        // A key moved by a step towards 0 meets the rows of the range still to come.
        switch (Pick(3)) {
          case 0: return {"a + g", "a + g"};
          case 1: return {"CASE WHEN i > 0 THEN i - 1 ELSE i + 1 END", "CASE WHEN i > 0 THEN i - 1 ELSE i + 1 END"};
          default: return {"a * 3", "a * 3"};
        }
      case Kind::Large:
        switch (Pick(3)) {
          case 0: return {"i", "i"};
          case 1: return {"CASE WHEN l > 0 THEN l - 1 ELSE l + 1 END", "CASE WHEN l > 0 THEN l - 1 ELSE l + 1 END"};
          default: return {"a * g", "a * g"};
        }
      case Kind::Float:
        switch (Pick(3)) {
          case 0: return {"f * -1.0", "f * -1.0"};
          case 1: return {"f / 4", "f / 4"};
          default: return {"a / 2", "a / 2.0"};  // the true quotient
        }
      default:
        switch (Pick(3)) {
          case 0: return {"UPPER(" + column + ")", "UPPER(" + column + ")"};
          case 1: return {"LOWER(" + column + ")", "LOWER(" + column + ")"};
          // The empty text is NULL.
          default: return {"TRIM(BOTH ' ' FROM " + column + ")", "NULLIF(TRIM(" + column + "), '')"};
        }
    }
  }

  // The highest id of both tables.
  int64_t Highest() {
    int64_t highest = 0;
    for (const char* table : {"t", "u"}) {
      const std::string top = SqliteRows(Db, std::string("SELECT COALESCE(MAX(id), 0) FROM ") + table).at(0);
      highest = std::max<int64_t>(highest, std::stoll(top));
    }
    return highest;
  }

  int Count(const std::string& table) { return std::stoi(SqliteRows(Db, "SELECT COUNT(*) FROM " + table).at(0)); }

  std::string Other(const std::string& table) { return table == "t" ? "u" : "t"; }

  Step Inserted(const std::string& table) {
    Step step;
    step.Table = table;
    // Copies double a table at most; past a few hundred rows it only shrinks or takes
    // single rows, which keeps a run short.
    if (Pick(3) == 0 && MaxId < 100000000 && Count("t") + Count("u") < 300) {
      // Copies of rows of either table under new ids.
      const std::string from = Pick(2) == 0 ? table : Other(table);
      const auto c = Condition(from);
      const std::string shift = std::to_string(MaxId);
      std::string ours = "id + " + shift;
      std::string theirs = ours;
      std::string tail = " WHERE " + c.first;
      std::string theirTail = " WHERE " + c.second;
      switch (Pick(4)) {
        case 0: {
          // One row per group: the group's least id is a new id of its own.
          static const std::vector<std::string> keys = {"a", "g", "i", "s", "c"};
          const std::string key = Any(keys);
          const std::string& theirKey = key;
          // The grouped column stands as itself in the select list.
          ours = "MIN(id) + " + shift;
          const std::pair<const char*, const char*> items[] = {{"a", "MIN(a)"}, {"g", "MAX(g)"}, {"i", "COUNT(*)"},
                                                               {"l", "SUM(i)"}, {"f", "MIN(f)"}, {"s", "MAX(s)"},
                                                               {"c", "MIN(c)"}};
          for (const auto& item : items) ours += std::string(", ") + (key == item.first ? item.first : item.second);
          theirs = ours;
          tail += " GROUP BY " + key;
          theirTail += " GROUP BY " + theirKey;
          step.Ours = "INSERT INTO " + table + " (" + kBase + ") SELECT " + ours + " FROM " + from + tail;
          step.Theirs = "INSERT INTO " + table + " (" + kBase + ") SELECT " + theirs + " FROM " + from + theirTail;
          MaxId *= 2;
          return step;
        }
        case 1: {
          // The first rows of an order of the select items (i, a, f, id), with TOP; the
          // id decides ties.
          static const std::vector<std::string> orders = {"4 DESC, 1", "2, 1 DESC", "6, 1", "1 DESC"};
          const std::string order = Any(orders);
          const int top = Pick(6);
          tail += " ORDER BY " + order + " TOP " + std::to_string(top);
          theirTail += " ORDER BY " + order + " LIMIT " + std::to_string(top);
          break;
        }
        case 2: {
          // DISTINCT values of a column as new rows of their own (NULL stays out: it
          // would be a NULL id).
          const std::string key = Pick(2) == 0 ? "a" : "g";
          const std::string id = key + " + 40000 + " + shift;
          step.Ours = "INSERT INTO " + table + " (id, " + key + ") SELECT DISTINCT " + id + ", " + key + " FROM " + from +
                      " WHERE " + key + " IS NOT NULL AND " + c.first;
          step.Theirs = "INSERT INTO " + table + " (id, " + key + ") SELECT DISTINCT " + id + ", " + key + " FROM " +
                        from + " WHERE " + key + " IS NOT NULL AND " + c.second;
          MaxId = MaxId * 2 + 100000;
          return step;
        }
        default: break;
      }
      // The other columns copied, or computed from the row now and then.
      // The SELECT is canned when it reads its own target, orders, or has a sub-query.
      const bool canned =
          from == table || tail.find(" TOP ") != std::string::npos || c.first.find("SELECT") != std::string::npos;
      for (const char* column : {"a", "g", "i", "l", "f", "s", "c"}) {
        const auto value =
            Pick(3) == 0 ? Computed(KindOf(column), canned) : std::pair<std::string, std::string>{column, column};
        ours += std::string(", ") + value.first;
        theirs += std::string(", ") + value.second;
      }
      step.Ours = "INSERT INTO " + table + " (" + kBase + ") SELECT " + ours + " FROM " + from + tail;
      step.Theirs = "INSERT INTO " + table + " (" + kBase + ") SELECT " + theirs + " FROM " + from + theirTail;
      MaxId *= 2;
      return step;
    }
    std::string values = std::to_string(++MaxId);
    std::string kept = values;
    for (const char* column : {"a", "g", "i", "l", "f", "s", "c"}) {
      const std::string v = Value(KindOf(column));
      values += ", " + v;
      kept += ", " + Kept(v, KindOf(column));
    }
    step.Ours = "INSERT INTO " + table + " (" + kBase + ") VALUES (" + values + ")";
    step.Theirs = "INSERT INTO " + table + " (" + kBase + ") VALUES (" + kept + ")";
    return step;
  }

  // A value of the kind made by the built-in functions from the row. The smallest
  // small integer has no absolute value of its kind and stays as it is; a text is
  // stored cut to its column's size, a VARCHAR's without trailing blanks, the empty
  // text as NULL; || and CONCAT read NULL as the empty text, a string function that
  // gives the empty text gives NULL.
  //
  // Rows of an INSERT's SELECT that is canned (one that reads its own target, orders,
  // groups or has a sub-query) pass through its result table first, whose column
  // holds the text as the expression's type declares it (a CHAR's size and blanks, or
  // a VARCHAR of the size without trailing blanks).
  std::pair<std::string, std::string> Computed(Kind kind, bool canned = false) {
    switch (kind) {
      case Kind::Small:
        if (Pick(2) == 0) return {"ABS(a)", "CASE WHEN a = -32768 THEN a ELSE ABS(a) END"};
        return {"MOD(i, 1000)", "(i % 1000)"};
      case Kind::Word:
        if (Pick(2) == 0) return {"SIGN(i) + 1", "SIGN(i) + 1"};
        return {"LENGTH(s + c)", "LENGTH(COALESCE(s, '') || COALESCE(c, ''))"};
      case Kind::Whole:
        switch (Pick(3)) {
          case 0: return {"POSITION('b' IN s)", "INSTR(COALESCE(s, ''), 'b')"};
          case 1: return {"l MOD 100000", "(l % 100000)"};
          default: return {"IF(a > 0 THEN a + 0 ELSE g + 0)", "CASE WHEN COALESCE(a > 0, 0) THEN a + 0 ELSE g + 0 END"};
        }
      case Kind::Large:
        if (Pick(2) == 0) return {"CAST(i AS LARGEINT) * 3", "(i * 3)"};
        return {"COALESCE(l, i, a)", "COALESCE(l, i, a)"};
      case Kind::Float:
        if (Pick(2) == 0) return {"TRUNC(f, 1)", "(CAST(f * 10 AS INTEGER) / 10.0)"};
        return {"CAST(a AS FLOAT) / 3", "(a / 3.0)"};
      default: break;
    }
    const std::string column = Pick(2) == 0 ? "s" : "c";
    const int size = column == "s" ? 8 : 4;
    std::pair<std::string, std::string> e;
    int declared = size;         // the size the expression's type declares
    bool fixed = column == "c";  // whether its type is a CHAR's
    switch (Pick(5)) {
      case 0: e = {"SUBSTRING(" + column + " FROM 2)", "NULLIF(SUBSTR(COALESCE(" + column + ", ''), 2), '')"}; break;
      case 1:
        e = {column + " || 'xy '", "(COALESCE(" + column + ", '') || 'xy ')"};
        declared = size + 3;
        fixed = false;
        break;
      case 2:
        e = {"CONCAT(s WITH c)", "(COALESCE(s, '') || COALESCE(c, ''))"};
        declared = 12;
        fixed = false;
        break;
      case 3:
        e = {"REPLACE('a' WITH 'YYY' IN " + column + ")", "NULLIF(REPLACE(COALESCE(" + column + ", ''), 'a', 'YYY'), '')"};
        break;
      default: e = {"LEFT(" + column + ", 2)", "NULLIF(SUBSTR(COALESCE(" + column + ", ''), 1, 2), '')"}; break;
    }
    if (canned) {
      e.second = "SUBSTR(" + e.second + ", 1, " + std::to_string(declared) + ")";
      if (!fixed) e.second = "NULLIF(RTRIM(" + e.second + ", ' '), '')";
    }
    if (kind == Kind::Fixed) return {e.first, "NULLIF(SUBSTR(" + e.second + ", 1, 4), '')"};
    return {e.first, "NULLIF(RTRIM(SUBSTR(" + e.second + ", 1, 8), ' '), '')"};
  }

  Step Updated(const std::string& table) {
    Step step;
    step.Table = table;
    step.Picked = true;
    std::vector<std::string> names = Columns(table);
    // Indexed columns more often than the others.
    std::vector<std::string> wanted;
    for (const Index& index : Indexes) {
      if (index.Table == table) wanted.insert(wanted.end(), index.Columns.begin(), index.Columns.end());
    }
    std::string ours;
    std::string theirs;
    std::vector<std::string> set;
    const int count = 1 + Pick(2);
    for (int n = 0; n < count; ++n) {
      const std::string column = !wanted.empty() && Pick(2) == 0 ? Any(wanted) : Any(names);
      if (std::find(set.begin(), set.end(), column) != set.end()) continue;
      set.push_back(column);
      std::pair<std::string, std::string> value;
      if (column == "id") {
        // New keys past every key of both tables, so that no two rows meet: SQLite
        // tests a key as each row changes, ours when a row meets another's key, and
        // rows change in another order in each (the new keys may meet rows still to
        // come). Past every key, they leave 32 bits alone.
        const int64_t shift = std::max(MaxId, Highest());
        if (shift > 500000000) continue;
        value = {"id + " + std::to_string(shift), "id + " + std::to_string(shift)};
        MaxId = shift * 2;
      } else if (column == "x") {
        value = Pick(2) == 0 ? std::pair<std::string, std::string>{"i", "i"} : Assigned("i", true);
      } else {
        // A unique column takes constants only: keys changed one row after the other
        // may meet on the way to a state where none repeats.
        value = Assigned(column, UniqueOn(table, column));
      }
      ours += (ours.empty() ? "" : ", ") + column + " = " + value.first;
      theirs += (theirs.empty() ? "" : ", ") + column + " = " + value.second;
    }
    if (ours.empty()) ours = theirs = "i = i";
    if (MaxId >= 100000000 && std::find(set.begin(), set.end(), "id") != set.end()) {
      MaxId = 100000000;
    }
    const auto c = Condition(table);
    step.Ours = "UPDATE " + table + " SET " + ours + " WHERE " + c.first;
    step.Theirs = "UPDATE " + table + " SET " + theirs + " WHERE " + c.second;
    return step;
  }

  Step UpdatedFrom(const std::string& table) {
    Step step;
    step.Table = table;
    const std::string other = Other(table);
    std::vector<std::string> names = {"a", "g", "i", "l", "f", "s", "c"};
    const std::string column = Any(names);
    const auto c = Condition(other);
    // The other table's columns named alone would be the target's: qualify them.
    std::string ours = c.first;
    std::string theirs = c.second;
    step.Ours = "UPDATE " + table + " SET " + column + " = " + other + "." + column + " FROM " + table + ", " + other +
                " WHERE " + table + ".id = " + other + ".id AND " + other + ".i IS NOT NULL";
    step.Theirs = "UPDATE " + table + " SET " + column + " = " + other + "." + column + " FROM " + other + " WHERE " +
                  table + ".id = " + other + ".id AND " + other + ".i IS NOT NULL";
    if (UniqueOn(table, column)) step.Ours = step.Theirs = "";
    return step;
  }

  Step Deleted(const std::string& table) {
    Step step;
    step.Table = table;
    step.Picked = true;
    const auto c = Condition(table, 1);
    step.Ours = "DELETE FROM " + table + " WHERE " + c.first;
    step.Theirs = "DELETE FROM " + table + " WHERE " + c.second;
    return step;
  }

  Step IndexCreated(const std::string& table) {
    Step step;
    step.Table = table;
    step.Definition = true;
    Index index;
    index.Table = table;
    index.Name = table + "_x" + std::to_string(++IndexNumber);
    static const std::vector<std::vector<std::string>> shapes = {{"i"}, {"s"}, {"l"}, {"f"}, {"a", "g"},
                                                                 {"s", "i"}, {"g"}, {"a"}, {"i", "f"}, {"c"}, {"c", "a"}};
    index.Columns = Any(shapes);
    index.Descending = Pick(4) == 0;
    index.NoCase = Textual(KindOf(index.Columns[0])) && Pick(2) == 0;
    // Unique where the rows allow it: a unique index built over repeated keys drops
    // the later rows of each key (nobody is asked whether to go on), which SQLite has
    // no counterpart for.
    index.Unique = Pick(3) == 0 && !Repeats(table, &index);
    std::string list;
    for (const std::string& column : index.Columns) {
      list += (list.empty() ? "" : ", ") + column + (index.Descending ? " DESC" : "");
    }
    step.Ours = std::string("CREATE ") + (index.Unique ? "UNIQUE " : "") + (index.NoCase ? "NOCASE " : "") +
                "INDEX " + index.Name + " ON " + table + " (" + list + ")";
    // SQLite needs no index: the rows are the same with or without one.
    step.Theirs = "SELECT 1";
    Pending = index;
    return step;
  }

  Step IndexDropped(const std::string& table) {
    Step step;
    step.Table = table;
    step.Definition = true;
    std::vector<std::size_t> own;
    for (std::size_t n = 0; n < Indexes.size(); ++n) {
      if (Indexes[n].Table == table && Indexes[n].Name != "PRIMARY") own.push_back(n);
    }
    if (own.empty()) return IndexCreated(table);
    const std::size_t n = Any(own);
    step.Ours = "DROP INDEX " + table + "." + Indexes[n].Name;
    step.Theirs = "SELECT 1";
    Indexes.erase(Indexes.begin() + static_cast<std::ptrdiff_t>(n));
    return step;
  }

  Step Altered(const std::string& table) {
    Step step;
    step.Table = table;
    step.Definition = true;
    bool& has = table == "t" ? TX : UX;
    if (has) {
      step.Ours = "ALTER TABLE " + table + " DROP x";
      step.Theirs = "ALTER TABLE " + table + " DROP COLUMN x";
    } else {
      step.Ours = "ALTER TABLE " + table + " ADD x INTEGER";
      step.Theirs = "ALTER TABLE " + table + " ADD COLUMN x INTEGER";
    }
    has = !has;
    return step;
  }

  Step Next() {
    const std::string table = Pick(3) == 0 ? "u" : "t";
    const int kind = Pick(InTransaction ? 10 : 16);
    Step step;
    if (kind < 4) return Count(table) > 400 ? Deleted(table) : Inserted(table);
    if (kind < 6) return Updated(table);
    if (kind < 7) step = UpdatedFrom(table);
    if (kind >= 7 && kind < 9) return Deleted(table);
    if (kind == 9) {
      step.Ours = InTransaction ? (Pick(2) == 0 ? "COMMIT" : "ROLLBACK") : "START TRANSACTION";
      step.Theirs = InTransaction ? (step.Ours == "COMMIT" ? "COMMIT" : "ROLLBACK") : "BEGIN";
      return step;
    }
    // A table holds a limited number of indexes; a dozen is plenty here.
    const auto held = std::count_if(Indexes.begin(), Indexes.end(), [&](const Index& index) { return index.Table == table; });
    if (kind >= 10 && kind < 13) return held < 12 ? IndexCreated(table) : IndexDropped(table);
    if (kind == 13) return IndexDropped(table);
    if (kind >= 14) return Altered(table);
    if (step.Ours.empty()) return Inserted(table);
    return step;
  }

  // Whether the unique indexes of the table find a repeated key in SQLite's rows:
  // NULLs are equal keys, a case-insensitive index ignores case.
  bool Repeats(const std::string& table, const Index* only = nullptr) {
    std::vector<Index> indexes;
    for (const Index& index : Indexes) {
      if (index.Table == table && index.Unique) indexes.push_back(index);
    }
    if (only != nullptr) indexes = {*only};
    for (const Index& index : indexes) {
      std::string list;
      for (const std::string& column : index.Columns) {
        list += (list.empty() ? "" : ", ") + column + (index.NoCase ? " COLLATE NOCASE" : "");
      }
      if (!SqliteRows(Db, "SELECT 1 FROM " + table + " GROUP BY " + list + " HAVING COUNT(*) > 1").empty()) {
        return true;
      }
    }
    return false;
  }

  std::vector<std::string> Sorted(std::vector<std::string> rows) {
    rows = SignlessZeros(std::move(rows));
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  std::vector<std::string> OurRows(const std::string& text) {
    TQueryStatement statement(*Directory);
    const RunResult result = RunStatement(statement, text);
    EXPECT_EQ(result.Code, 0) << text << ": " << result.Message;
    if (result.Cursor == nullptr) return {};
    return ReadRows(*result.Cursor);
  }

  // The engine's own check of the table, which opens it alone.
  std::string Verified(const std::string& table) {
    TDataCursor cursor(*Directory, false);
    cursor.SetTableName(table);
    cursor.Exclusive = true;
    std::vector<std::string> log;
    cursor.SetLogMessageCallback(nullptr, [&](void*, const std::string& text) { log.push_back(text); });
    bool sound = false;
    try {
      sound = cursor.RepairTable(true, false, false, false, false);
    } catch (const EVIZARAEngineError& error) {
      return "verify raised " + std::to_string(error.ErrorCode) + " " + error.Context.Message;
    }
    if (sound) return "";
    std::string text = "verify:";
    for (std::size_t i = 0; i < log.size() && i < 12; ++i) text += " | " + log[i];
    return text;
  }

  void Compare(const std::string& table) {
    const std::vector<std::string> ours = Sorted(OurRows("SELECT * FROM " + table));
    const std::vector<std::string> theirs = Sorted(SqliteRows(Db, "SELECT * FROM " + table));
    ASSERT_EQ(ours, theirs) << "table " << table << "\n" << Apart(ours, theirs);
    for (const Index& index : Indexes) {
      if (index.Table != table) continue;
      const std::string first = index.Columns[0];
      const Kind kind = KindOf(first);
      static const std::vector<Kind> numbers = {Kind::Small, Kind::Word, Kind::Whole, Kind::Large, Kind::Float};
      const std::string v = NonNull(!Textual(kind) && Pick(3) == 0 ? Any(numbers) : kind);
      std::string order;
      std::string keys;
      for (const std::string& column : index.Columns) {
        order += (order.empty() ? "" : ", ") + column + (index.Descending ? " DESC" : "");
        keys += (keys.empty() ? "" : ", ") + column;
      }
      // The keys and ids of the rows one comparison finds through the index: the rows
      // apart from their order, and the keys in order (ties may come in any order).
      static const std::vector<std::string> ops = {" = ", " >= ", " > ", " < ", " <= ", " <> "};
      const std::string op = Any(ops);
      std::string theirs = first + op + v;
      // A NULL text is the empty text, which comes before every other; NULL differs
      // from every value.
      if (op == " <> " || (Textual(kind) && (op == " < " || op == " <= "))) {
        theirs = "(" + theirs + " OR " + first + " IS NULL)";
      }
      const std::string text = "SELECT " + keys + ", id FROM " + table + " WHERE " + first + op + v +
                               " ORDER BY " + order;
      SCOPED_TRACE("index " + index.Name + ": " + text);
      std::vector<std::string> ourRows = SignlessZeros(OurRows(text));
      std::vector<std::string> theirRows =
          SignlessZeros(SqliteRows(Db, "SELECT " + keys + ", id FROM " + table + " WHERE " + theirs + " ORDER BY " + order));
      ASSERT_EQ(Sorted(ourRows), Sorted(theirRows)) << Apart(ourRows, theirRows);
      for (std::vector<std::string>* rows : {&ourRows, &theirRows}) {
        for (std::string& row : *rows) row.erase(row.rfind('|'));
      }
      ASSERT_EQ(ourRows, theirRows) << "keys out of order";
    }
  }

  void Run(uint32_t seed, int statements) {
    Random.seed(seed);
    Indexes.clear();
    TX = UX = false;
    InTransaction = false;
    MaxId = 0;
    IndexNumber = 0;
    const bool keyed = Pick(2) == 0;
    std::string ours = "CREATE TABLE t (";
    std::string theirs = ours;
    for (const Column& c : kT) {
      ours += std::string(c.Name) + " " + c.Ours + ", ";
      theirs += std::string(c.Name) + " " + c.Theirs + ", ";
    }
    ours.resize(ours.size() - 2);
    theirs.resize(theirs.size() - 2);
    const std::string key = keyed ? ", PRIMARY KEY (id))" : ")";
    Exec(ours + key, theirs + key);
    if (keyed) Indexes.push_back({"t", "PRIMARY", {"id"}, false, false, true});
    ours = theirs = "CREATE TABLE u (";
    for (const Column& c : kU) {
      ours += std::string(c.Name) + " " + c.Ours + ", ";
      theirs += std::string(c.Name) + " " + c.Theirs + ", ";
    }
    ours.resize(ours.size() - 2);
    theirs.resize(theirs.size() - 2);
    Exec(ours + ")", theirs + ")");
    int ran = 0;
    int refused = 0;
    for (int n = 0; n < statements; ++n) {
      const Step step = Next();
      if (step.Ours.empty()) continue;
      SCOPED_TRACE("seed " + std::to_string(seed) + " statement " + std::to_string(n) + ": " + step.Ours +
                   "\nsqlite: " + step.Theirs);
      if (Verbose) std::printf("%s\n", step.Ours.c_str());
      Once(step, ran, refused);
      if (HasFatalFailure() || HasFailure()) return;
    }
    if (InTransaction) Exec("COMMIT", "COMMIT");
    std::printf("seed %u: %d statements ran, %d refused by both\n", seed, ran, refused);
  }

  // Runs a statement on a handle of its own, which lets go of the tables when it ends:
  // the verify opens them alone.
  RunResult Ran(const std::string& text, int& affected) {
    TQueryStatement statement(*Directory);
    RunResult result = RunStatement(statement, text);
    affected = statement.RowsAffected;
    result.Cursor = nullptr;
    return result;
  }

  void Exec(const std::string& ours, const std::string& theirs) {
    int affected = 0;
    const RunResult result = Ran(ours, affected);
    ASSERT_EQ(result.Code, 0) << ours << ": " << result.Message;
    ASSERT_EQ(sqlite3_exec(Db, theirs.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << theirs << ": "
                                                                                      << sqlite3_errmsg(Db);
  }

  void Once(const Step& step, int& ran, int& refused) {
    int affected = 0;
    const RunResult result = Ran(step.Ours, affected);
    if (step.Table.empty()) {
      ASSERT_EQ(result.Code, 0) << result.Message;
      ASSERT_EQ(sqlite3_exec(Db, step.Theirs.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(Db);
      InTransaction = step.Ours == "START TRANSACTION";
      ++ran;
      Compare("t");
      if (HasFatalFailure()) return;
      Compare("u");
      if (!InTransaction) {
        ASSERT_EQ(Verified("t"), "");
        ASSERT_EQ(Verified("u"), "");
      }
      return;
    }
    bool refuse = false;
    int changes = 0;
    if (!step.Definition) {
      std::string theirs = step.Theirs;
      if (step.Picked) {
        const std::string::size_type where = theirs.find(" WHERE ");
        std::string ids;
        for (const std::string& id :
             SqliteRows(Db, "SELECT rowid FROM " + step.Table + theirs.substr(where))) {
          ids += (ids.empty() ? "" : ", ") + id;
        }
        theirs = theirs.substr(0, where) + " WHERE rowid IN (" + ids + ")";
      }
      ASSERT_EQ(sqlite3_exec(Db, "SAVEPOINT step", nullptr, nullptr, nullptr), SQLITE_OK);
      const int code = sqlite3_exec(Db, theirs.c_str(), nullptr, nullptr, nullptr);
      changes = sqlite3_changes(Db);
      refuse = code != SQLITE_OK || Repeats(step.Table);
      if (code != SQLITE_OK && sqlite3_extended_errcode(Db) != SQLITE_CONSTRAINT_PRIMARYKEY) {
        FAIL() << "SQLite: " << sqlite3_errmsg(Db);
      }
      if (refuse) { ASSERT_EQ(sqlite3_exec(Db, "ROLLBACK TO step", nullptr, nullptr, nullptr), SQLITE_OK); }
      ASSERT_EQ(sqlite3_exec(Db, "RELEASE step", nullptr, nullptr, nullptr), SQLITE_OK);
    } else if (step.Ours.rfind("CREATE", 0) == 0) {
      if (result.Code == 0) Indexes.push_back(Pending);
    } else {
      ASSERT_EQ(sqlite3_exec(Db, step.Theirs.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(Db);
    }
    if (refuse) {
      ASSERT_NE(result.Code, 0) << "ran where a unique key repeats";
      ++refused;
      // Inside a transaction of the caller's, a refused change keeps the rows it
      // changed before the refusal (only its own transaction is undone): both sides
      // roll the whole transaction back.
      if (InTransaction) {
        Exec("ROLLBACK", "ROLLBACK");
        InTransaction = false;
      }
    } else {
      ASSERT_EQ(result.Code, 0) << result.Message;
      ++ran;
      if (!step.Definition) { ASSERT_EQ(affected, changes) << "rows affected"; }
    }
    Compare(step.Table);
    if (HasFatalFailure()) return;
    if (!InTransaction) { ASSERT_EQ(Verified(step.Table), ""); }
  }

  sqlite3* Db = nullptr;
  std::mt19937 Random;
  std::vector<Index> Indexes;
  Index Pending;
  bool TX = false;
  bool UX = false;
  bool InTransaction = false;
  int64_t MaxId = 0;
  int IndexNumber = 0;
  bool Verbose = Setting("VIZARA_SEQUENCE_VERBOSE", 0) != 0;
};

TEST_F(SequenceTest, StatementSequencesKeepSqlitesTablesAndSoundIndexes) {
  const int first = Setting("VIZARA_SEQUENCE_SEED", 1);
  const int seeds = Setting("VIZARA_SEQUENCE_SEEDS", 3);
  const int statements = Setting("VIZARA_SEQUENCE_STATEMENTS", 100);
  for (int seed = first; seed < first + seeds; ++seed) {
    // Each seed on fresh tables.
    if (seed != first) {
      Exec("DROP TABLE t", "DROP TABLE t");
      Exec("DROP TABLE u", "DROP TABLE u");
    }
    Run(static_cast<uint32_t>(seed), statements);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace vizara::test


namespace vizara::test {
namespace {

// A strict comparison with the last value of an integer kind (a > 32767 of a small
// integer, g < 0 of a word) holds for no row, through an index too, ascending or
// descending, of one column or the first of two.
TEST_F(SqlFixture, StrictComparisonsPastAnIntegerKindsEndFindNoRows) {
  MustRun("CREATE TABLE u (id INTEGER, a SMALLINT, g WORD, i INTEGER, l LARGEINT)");
  for (const char* row : {"1, 32767, 65535, 2147483647, 9223372036854775807", "2, -3, 7, 7, 7",
                          "3, NULL, NULL, NULL, NULL", "4, -32768, 0, -2147483648, -9223372036854775807"}) {
    MustRun(std::string("INSERT INTO u VALUES (") + row + ")");
  }
  const std::vector<std::string> conditions = {
      "a > 32767", "a < -32768", "g > 65535", "g < 0", "i > 2147483647", "i < -2147483648",
      "l > 9223372036854775807", "a >= 32767", "a <= -32768", "g >= 65535", "g <= 0", "i >= 2147483647",
      "NOT (a > 32767)", "NOT (g < 0)"};
  std::vector<std::vector<std::string>> plain;
  for (const std::string& condition : conditions) {
    std::vector<std::string> rows = Rows("SELECT id FROM u WHERE " + condition);
    std::sort(rows.begin(), rows.end());
    plain.push_back(rows);
  }
  EXPECT_EQ(plain[0], std::vector<std::string>{});
  EXPECT_EQ(plain[7], std::vector<std::string>{"1"});
  for (const char* indexes : {"", " DESC"}) {
    for (const char* column : {"a", "g", "i", "l"}) {
      MustRun(std::string("CREATE INDEX u_") + column + " ON u (" + column + indexes + ")");
    }
    MustRun(std::string("CREATE INDEX u_ga ON u (g") + indexes + ", a)");
    for (std::size_t n = 0; n < conditions.size(); ++n) {
      SCOPED_TRACE(conditions[n] + indexes);
      std::vector<std::string> rows = Rows("SELECT id FROM u WHERE " + conditions[n]);
      std::sort(rows.begin(), rows.end());
      EXPECT_EQ(rows, plain[n]);
    }
    for (const char* column : {"a", "g", "i", "l", "ga"}) MustRun(std::string("DROP INDEX u.u_") + column);
  }
  MustRun("CREATE INDEX u_a ON u (a)");
  MustRun("UPDATE u SET i = 0 WHERE a > 32767");
  EXPECT_EQ(Statement->RowsAffected, 0);
}

}  // namespace
}  // namespace vizara::test
