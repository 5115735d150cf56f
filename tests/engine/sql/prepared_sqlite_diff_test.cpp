// Prepared statements against SQLite: generated statements over tables of every
// number kind and a text column (about one value in eight NULL) are prepared once and
// run many times, the parameters taking new values, new types or NULL on each run while
// another session changes rows between the runs; after every run the rows (and, for a
// change, the changed table) must be SQLite's. The dialect's documented rules are
// written out for SQLite: NULL is a value of its own (NULL = NULL holds, NULL <> 3
// holds, NULL >= NULL holds, an ordering comparison with one NULL is false, a NULL
// text compares as the empty text), integer arithmetic of small integers and integers
// wraps in 32 bits (a negation in the operand's own 16 bits for small integers and
// words), an integer divided by an integer is the true quotient, a NULL
// pattern is never LIKE anything, a NULL value only LIKE a pattern of "%" alone (read
// as a prefix comparison of the empty text), and TOP n is LIMIT n. A float zero is
// compared without its sign.
//
// The committed sizes are small and fixed; VIZARA_DIFF_SEED, VIZARA_DIFF_ROWS and
// VIZARA_DIFF_STATEMENTS (with VIZARA_DIFF_RUNS runs of each) run the same generator
// at other seeds and sizes; VIZARA_DIFF_VERBOSE prints every run.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/cursor/deferred_keys.h"
#include "engine/sql/group_memory.h"
#include "platform/byte_codec.h"
#include "tests/engine/sql/sql_fixture.h"
#include "tests/engine/sql/sql_rows.h"
#include "tests/engine/sql/sqlite_oracle.h"

namespace vizara::test {
namespace {

// The kinds of value a column, constant or parameter has.
// Pattern: a parameter slot of LIKE, bound as text.
enum class Kind { Small, Word, Whole, Large, Float, Text, Pattern };

struct Value {
  Kind Of = Kind::Whole;
  bool Null = false;
  int64_t I = 0;
  double F = 0;
  std::string S;
};

// Parameters in this dialect's binding and in SQLite's.
struct Bound {
  explicit Bound(const std::vector<Value>& values) {
    for (const Value& value : values) {
      FieldDescriptor descriptor;
      descriptor.Offset = static_cast<uint16_t>(Record.size());
      Record.push_back(value.Null ? 0 : 1);
      auto put = [this](const void* bytes, std::size_t size) {
        const auto* from = static_cast<const uint8_t*>(bytes);
        Record.insert(Record.end(), from, from + size);
      };
      switch (value.Of) {
        case Kind::Small: {
          descriptor.DataType = kTypeSmallInt;
          descriptor.PhysicalSize = 2;
          const int16_t v = value.Null ? 0 : static_cast<int16_t>(value.I);
          put(&v, 2);
          break;
        }
        case Kind::Word: {
          descriptor.DataType = kTypeWord;
          descriptor.PhysicalSize = 2;
          const uint16_t v = value.Null ? 0 : static_cast<uint16_t>(value.I);
          put(&v, 2);
          break;
        }
        case Kind::Whole: {
          descriptor.DataType = kTypeInteger;
          descriptor.PhysicalSize = 4;
          const int32_t v = value.Null ? 0 : static_cast<int32_t>(value.I);
          put(&v, 4);
          break;
        }
        case Kind::Large: {
          descriptor.DataType = kTypeLargeInt;
          descriptor.PhysicalSize = 8;
          const int64_t v = value.Null ? 0 : value.I;
          put(&v, 8);
          break;
        }
        case Kind::Float: {
          descriptor.DataType = kTypeFloat;
          descriptor.PhysicalSize = 8;
          const double v = value.Null ? 0 : value.F;
          put(&v, 8);
          break;
        }
        case Kind::Text:
        case Kind::Pattern: {
          descriptor.DataType = kTypeString;
          descriptor.PhysicalSize = 8;
          char text[8] = {};
          if (!value.Null) std::memcpy(text, value.S.data(), std::min<std::size_t>(value.S.size(), 7));
          put(text, 8);
          break;
        }
      }
      Descriptors.push_back(descriptor);
    }
  }
  std::vector<FieldDescriptor> Descriptors;
  std::vector<uint8_t> Record;
};

void BindSqlite(sqlite3_stmt* statement, const std::vector<Value>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int at = static_cast<int>(i) + 1;
    const Value& value = values[i];
    if (value.Null) {
      sqlite3_bind_null(statement, at);
    } else if (value.Of == Kind::Float) {
      sqlite3_bind_double(statement, at, value.F);
    } else if (value.Of == Kind::Text) {
      sqlite3_bind_text(statement, at, value.S.c_str(), -1, SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_int64(statement, at, value.I);
    }
  }
}

// The columns of the tables, their kinds and how they are declared in both.
struct Column {
  const char* Name;
  Kind Of;
};
constexpr Column kT[] = {{"a", Kind::Small}, {"b", Kind::Whole}, {"c", Kind::Large},
                         {"f", Kind::Float}, {"s", Kind::Text},  {"g", Kind::Word}};
const char* const kTexts[] = {"a", "ab", "abc", "b", "ba", "bab", "c", "cab", "abba", "bc"};

// An expression tree, written for this dialect once and for SQLite on each run, when
// the kinds of the parameters are known.
struct Node {
  enum What { Col, Param, Const, Arith, Negate, Compare, Logic, Not, IsNull, Between, In, Like };
  What Is = Const;
  std::string Name;  // column name, operator, or LIKE / NOT LIKE
  Kind Of = Kind::Whole;
  int Slot = 0;  // parameter number from 0
  Value Constant;
  std::vector<std::unique_ptr<Node>> Parts;
};
using Tree = std::unique_ptr<Node>;

std::string Wrap32(const std::string& text) {
  return "(((" + text + ") + 2147483648) & 4294967295) - 2147483648";
}

class Writer {
 public:
  explicit Writer(const std::vector<Value>* params) : Params(params) {}

  Kind KindOf(const Node& node) const {
    switch (node.Is) {
      case Node::Col:
      case Node::Const: return node.Of;
      case Node::Param: return Params != nullptr ? (*Params)[static_cast<std::size_t>(node.Slot)].Of : node.Of;
      case Node::Arith: {
        if (node.Name == "/") return Kind::Float;
        const Kind l = KindOf(*node.Parts[0]);
        const Kind r = KindOf(*node.Parts[1]);
        if (l == Kind::Float || r == Kind::Float) return Kind::Float;
        if (l == Kind::Large || r == Kind::Large) return Kind::Large;
        return Kind::Whole;
      }
      case Node::Negate: return KindOf(*node.Parts[0]);
      default: return Kind::Whole;
    }
  }

  std::string Ours(const Node& node) const {
    switch (node.Is) {
      case Node::Col: return node.Name;
      case Node::Param: return "?";
      case Node::Const: return Literal(node.Constant);
      case Node::Arith:
        if (node.Name == "MOD") return "MOD(" + Ours(*node.Parts[0]) + ", " + Ours(*node.Parts[1]) + ")";
        return "(" + Ours(*node.Parts[0]) + " " + node.Name + " " + Ours(*node.Parts[1]) + ")";
      case Node::Negate: return "(-(" + Ours(*node.Parts[0]) + "))";
      case Node::Compare:
      case Node::Logic:
        return "(" + Ours(*node.Parts[0]) + " " + node.Name + " " + Ours(*node.Parts[1]) + ")";
      case Node::Not: return "(NOT " + Ours(*node.Parts[0]) + ")";
      case Node::IsNull: return "(" + Ours(*node.Parts[0]) + " " + node.Name + ")";
      case Node::Between:
        return "(" + Ours(*node.Parts[0]) + " BETWEEN " + Ours(*node.Parts[1]) + " AND " +
               Ours(*node.Parts[2]) + ")";
      case Node::In: {
        std::string text = "(" + Ours(*node.Parts[0]) + " IN (";
        for (std::size_t i = 1; i < node.Parts.size(); ++i) {
          text += (i > 1 ? ", " : "") + Ours(*node.Parts[i]);
        }
        return text + "))";
      }
      case Node::Like:
        return "(" + Ours(*node.Parts[0]) + " " + node.Name + " " + Ours(*node.Parts[1]) + ")";
    }
    return "";
  }

  std::string Sqlite(const Node& node) const {
    switch (node.Is) {
      case Node::Col: return node.Name;
      case Node::Param: return "?" + std::to_string(node.Slot + 1);
      case Node::Const: return Literal(node.Constant);
      case Node::Arith: {
        const std::string l = Sqlite(*node.Parts[0]);
        const std::string r = Sqlite(*node.Parts[1]);
        if (node.Name == "/") return "(CAST(" + l + " AS REAL) / " + r + ")";
        if (node.Name == "MOD") return "(" + l + " % " + r + ")";
        const std::string text = "(" + l + " " + node.Name + " " + r + ")";
        return KindOf(node) == Kind::Whole ? "(" + Wrap32(text) + ")" : text;
      }
      case Node::Negate: {
        // A small integer negates in 16 bits, an integer in 32.
        const std::string text = "(-(" + Sqlite(*node.Parts[0]) + "))";
        switch (KindOf(node)) {
          case Kind::Small: return "((((" + text + ") + 32768) & 65535) - 32768)";
          case Kind::Word: return "((" + text + ") & 65535)";
          case Kind::Whole: return "(" + Wrap32(text) + ")";
          default: return text;
        }
      }
      case Node::Compare: return Comparison(node.Name, *node.Parts[0], *node.Parts[1]);
      case Node::Logic:
        return "(" + Sqlite(*node.Parts[0]) + " " + node.Name + " " + Sqlite(*node.Parts[1]) + ")";
      case Node::Not: return "(NOT " + Sqlite(*node.Parts[0]) + ")";
      case Node::IsNull: return "(" + Sqlite(*node.Parts[0]) + " " + node.Name + ")";
      case Node::Between:
        return "(" + Comparison(">=", *node.Parts[0], *node.Parts[1]) + " AND " +
               Comparison("<=", *node.Parts[0], *node.Parts[2]) + ")";
      case Node::In: {
        std::string text = "(";
        for (std::size_t i = 1; i < node.Parts.size(); ++i) {
          text += (i > 1 ? " OR " : "") + Comparison("=", *node.Parts[0], *node.Parts[i]);
        }
        return text + ")";
      }
      case Node::Like: {
        // A NULL pattern is never LIKE anything (and so NOT LIKE everything). A NULL
        // value is not LIKE anything either, but a pattern of a prefix and "%" is a
        // prefix comparison, in which a NULL text is the empty text: NULL LIKE '%'
        // holds. No stored text is empty, so the empty text stands for NULL alike.
        const std::string like = "COALESCE(COALESCE(" + Sqlite(*node.Parts[0]) + ", '') LIKE " +
                                 Sqlite(*node.Parts[1]) + ", 0)";
        return node.Name == "LIKE" ? "(" + like + ")" : "(NOT " + like + ")";
      }
    }
    return "";
  }

 private:
  static std::string Literal(const Value& value) {
    if (value.Null) return "NULL";
    if (value.Of == Kind::Text) return "'" + value.S + "'";
    if (value.Of == Kind::Float) {
      char text[40];
      std::snprintf(text, sizeof text, "%.1f", value.F);
      return text;
    }
    return std::to_string(value.I);
  }

  std::string Comparison(const std::string& op, const Node& left, const Node& right) const {
    if (KindOf(left) == Kind::Text) {
      // A NULL text is the empty text (no stored or bound text is empty).
      return "(COALESCE(" + Sqlite(left) + ", '') " + op + " COALESCE(" + Sqlite(right) + ", ''))";
    }
    const std::string l = Sqlite(left);
    const std::string r = Sqlite(right);
    if (op == "=") return "(" + l + " IS " + r + ")";
    if (op == "<>") return "(" + l + " IS NOT " + r + ")";
    if (op == ">=" || op == "<=") {
      return "COALESCE(" + l + " " + op + " " + r + ", (" + l + ") IS NULL AND (" + r + ") IS NULL)";
    }
    return "COALESCE(" + l + " " + op + " " + r + ", 0)";
  }

  const std::vector<Value>* Params;
};

// A statement of either dialect prepared once: the text for this dialect, a routine
// that writes SQLite's for the run's parameters, and the parameter slots' kinds.
struct Generated {
  std::vector<Tree> Trees;
  std::vector<std::string> Pieces;  // text around the trees: Pieces[i] Trees[i] ... last
  std::vector<std::string> SqlitePieces;
  std::vector<Kind> Slots;          // Text, or Whole for a number slot of any kind
  bool Ordered = false;
  bool Change = false;              // a change: the table named in Changed is compared
  std::string Changed;
  bool AssignsB = false;            // an UPDATE whose first assignment is of b

  std::string Ours() const {
    const Writer writer(nullptr);
    std::string text;
    for (std::size_t i = 0; i < Trees.size(); ++i) text += Pieces[i] + writer.Ours(*Trees[i]);
    return text + Pieces.back();
  }
  std::string Sqlite(const std::vector<Value>& params) const {
    const Writer writer(&params);
    std::string text;
    for (std::size_t i = 0; i < Trees.size(); ++i) text += SqlitePieces[i] + writer.Sqlite(*Trees[i]);
    return text + SqlitePieces.back();
  }
};

class Generator {
 public:
  explicit Generator(uint32_t seed) : Random(seed) {}

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(Random); }
  int64_t Between(int64_t low, int64_t high) {
    return std::uniform_int_distribution<int64_t>(low, high)(Random);
  }

  // A stored value of the kind: small numbers mostly, so that comparisons meet, and
  // now and then one near the edge of its range, so that arithmetic wraps.
  Value Stored(Kind kind, int nullOneIn = 8) {
    Value value;
    value.Of = kind;
    if (nullOneIn > 0 && Pick(nullOneIn) == 0) {
      value.Null = true;
      return value;
    }
    switch (kind) {
      case Kind::Small: value.I = Pick(6) == 0 ? Between(-32768, 32767) : Between(-20, 20); break;
      case Kind::Word: value.I = Pick(6) == 0 ? Between(65000, 65535) : Between(0, 40); break;
      case Kind::Whole:
        value.I = Pick(6) == 0 ? (Pick(2) == 0 ? Between(2147480000, 2147483647)
                                               : Between(-2147483648LL, -2147480000))
                               : Between(-60, 60);
        break;
      case Kind::Large:
        value.I = Pick(5) == 0 ? Between(-4000000000LL, 4000000000LL) : Between(-40, 40);
        break;
      case Kind::Float: value.F = Pick(3) == 0 ? static_cast<double>(Between(-20, 20)) : Between(-400, 400) / 8.0; break;
      case Kind::Text:
      case Kind::Pattern: value.S = kTexts[Pick(10)]; break;
    }
    return value;
  }

  // A parameter of a number slot: any number kind, or NULL, on each run.
  Value Parameter(Kind slot) {
    if (slot == Kind::Text || slot == Kind::Pattern) {
      // Patterns only where LIKE reads them: "%" and "_" sort by the locale's rules.
      Value value = Stored(Kind::Text, 7);
      if (!value.Null && slot == Kind::Pattern && Pick(2) == 0) {
        const char* patterns[] = {"a%", "%b", "_b%", "%a%", "%", "ab_", "b%b"};
        value.S = patterns[Pick(7)];
      }
      return value;
    }
    const Kind kinds[] = {Kind::Small, Kind::Word, Kind::Whole, Kind::Large, Kind::Float};
    Value value = Stored(kinds[Pick(5)], 7);
    // A large parameter stays within 32 bits, so that its products stay within 64.
    if (value.Of == Kind::Large && !value.Null && Pick(2) == 0) value.I = Between(-2147483647, 2147483647);
    return value;
  }

  Tree ColumnNode(const std::string& prefix, Kind kind) {
    std::vector<const Column*> fitting;
    for (const Column& column : kT) {
      if ((kind == Kind::Text) == (column.Of == Kind::Text)) fitting.push_back(&column);
    }
    const Column& column = *fitting[static_cast<std::size_t>(Pick(static_cast<int>(fitting.size())))];
    auto node = std::make_unique<Node>();
    node->Is = Node::Col;
    node->Name = prefix + column.Name;
    node->Of = column.Of;
    return node;
  }

  Tree ParamNode(Kind slot) {
    auto node = std::make_unique<Node>();
    node->Is = Node::Param;
    node->Slot = static_cast<int>(Slots->size());
    node->Of = slot;
    Slots->push_back(slot);
    return node;
  }

  Tree ConstNode(Kind kind) {
    auto node = std::make_unique<Node>();
    node->Is = Node::Const;
    node->Of = kind;
    node->Constant = Stored(kind, 0);
    if (kind == Kind::Float) node->Constant.F = static_cast<double>(Between(-80, 80)) / 2.0;
    // A literal is an integer when it fits 32 bits, else a large integer.
    if (kind != Kind::Float && kind != Kind::Text) {
      node->Constant.I = std::max<int64_t>(node->Constant.I, -2147483647);
      node->Of = node->Constant.I > 2147483647 || node->Constant.I < -2147483647 ? Kind::Large : Kind::Whole;
      node->Constant.Of = node->Of;
    }
    return node;
  }

  // A number: a column, a parameter, a constant or arithmetic of them. The bound is
  // the largest size it may reach, so that no product passes 64 bits in SQLite.
  Tree Number(const std::string& prefix, int depth, double& bound) {
    const int choice = depth >= 2 ? Pick(3) : Pick(6);
    if (choice == 0) {
      Tree node = ColumnNode(prefix, Kind::Whole);
      bound = node->Of == Kind::Large ? 4e9 : 2.2e9;
      return node;
    }
    if (choice == 1 && !NoParams) {
      bound = 4e9;
      return ParamNode(Kind::Whole);
    }
    if (choice <= 2) {
      const Kind kinds[] = {Kind::Small, Kind::Whole, Kind::Large, Kind::Float};
      Tree node = ConstNode(kinds[Pick(4)]);
      bound = 4e9;
      return node;
    }
    auto node = std::make_unique<Node>();
    if (Pick(8) == 0) {
      node->Is = Node::Negate;
      node->Parts.push_back(Number(prefix, depth + 1, bound));
      return node;
    }
    node->Is = Node::Arith;
    const char* ops[] = {"+", "-", "*", "+", "/", "MOD"};
    node->Name = ops[Pick(6)];
    double left = 0;
    double right = 0;
    if (node->Name == "MOD") {
      // Whole-number columns over a constant divisor, never -1.
      node->Parts.push_back(ColumnNode(prefix, Kind::Whole));
      if (node->Parts[0]->Of == Kind::Float) node->Parts[0]->Name = prefix + "b", node->Parts[0]->Of = Kind::Whole;
      auto divisor = std::make_unique<Node>();
      divisor->Is = Node::Const;
      divisor->Of = Kind::Whole;
      divisor->Constant.I = Pick(5) == 0 ? 0 : Between(2, 7) * (Pick(2) == 0 ? 1 : -1);
      node->Parts.push_back(std::move(divisor));
      bound = 4e9;
      return node;
    }
    node->Parts.push_back(Number(prefix, depth + 1, left));
    const std::size_t slots = Slots->size();
    node->Parts.push_back(Number(prefix, depth + 1, right));
    bound = node->Name == "*" ? left * right : left + right;
    if (bound > 4e18) {
      // Too large for SQLite's 64 bits: a sum of the left operand and a constant.
      node->Name = "+";
      node->Parts[1] = ConstNode(Kind::Small);
      Slots->resize(slots);
      bound = left + 4e4;
    }
    return node;
  }

  // A select-list number (a select list takes no parameters).
  Tree Item() {
    double bound = 0;
    NoParams = true;
    Tree node = Number("", 0, bound);
    NoParams = false;
    return node;
  }

  // The column compared with a parameter.
  Tree Single(const std::string& column) {
    const char* ops[] = {"=", "<>", ">", "<", ">=", "<="};
    auto node = std::make_unique<Node>();
    node->Is = Node::Compare;
    node->Name = ops[Pick(6)];
    auto named = std::make_unique<Node>();
    named->Is = Node::Col;
    named->Name = column;
    named->Of = column == "s" ? Kind::Text : column == "c" ? Kind::Large : Kind::Whole;
    node->Parts.push_back(std::move(named));
    node->Parts.push_back(ParamNode(column == "s" ? Kind::Text : Kind::Whole));
    return node;
  }

  Tree Text(const std::string& prefix) {
    return Pick(3) == 0 ? ParamNode(Kind::Text) : ColumnNode(prefix, Kind::Text);
  }

  Tree Condition(const std::string& prefix, int depth = 0) {
    auto node = std::make_unique<Node>();
    const char* ops[] = {"=", "<>", ">", "<", ">=", "<="};
    double bound = 0;
    switch (depth < 2 ? Pick(9) : Pick(6)) {
      case 0:
      case 1:
      case 2:
        node->Is = Node::Compare;
        node->Name = ops[Pick(6)];
        node->Parts.push_back(Number(prefix, 1, bound));
        node->Parts.push_back(Number(prefix, 1, bound));
        return node;
      case 3:
        node->Is = Node::Compare;
        node->Name = ops[Pick(6)];
        node->Parts.push_back(ColumnNode(prefix, Kind::Text));
        node->Parts.push_back(Pick(2) == 0 ? ConstNode(Kind::Text) : Text(prefix));
        return node;
      case 4:
        node->Is = Pick(2) == 0 ? Node::Between : Node::In;
        node->Parts.push_back(Number(prefix, 1, bound));
        for (int i = 0, n = node->Is == Node::Between ? 2 : 1 + Pick(3); i < n; ++i) {
          if (Pick(5) == 0) {
            auto null = std::make_unique<Node>();
            null->Constant.Null = true;
            node->Parts.push_back(std::move(null));
          } else {
            node->Parts.push_back(Pick(2) == 0 ? ParamNode(Kind::Whole) : ConstNode(Kind::Small));
          }
        }
        return node;
      case 5:
        if (Pick(2) == 0) {
          node->Is = Node::IsNull;
          node->Name = Pick(2) == 0 ? "IS NULL" : "IS NOT NULL";
          node->Parts.push_back(Number(prefix, 1, bound));
        } else {
          node->Is = Node::Like;
          node->Name = Pick(3) == 0 ? "NOT LIKE" : "LIKE";
          node->Parts.push_back(ColumnNode(prefix, Kind::Text));
          node->Parts.push_back(ParamNode(Kind::Pattern));
        }
        return node;
      case 6:
        node->Is = Node::Not;
        node->Parts.push_back(Condition(prefix, depth + 1));
        return node;
      default:
        node->Is = Node::Logic;
        node->Name = Pick(2) == 0 ? "AND" : "OR";
        node->Parts.push_back(Condition(prefix, depth + 1));
        node->Parts.push_back(Condition(prefix, depth + 1));
        return node;
    }
  }

  // The statement kinds, each prepared once and run many times.
  Generated Next() {
    Generated g;
    Slots = &g.Slots;
    auto piece = [&g](const std::string& ours, const std::string& theirs) {
      g.Pieces.push_back(ours);
      g.SqlitePieces.push_back(theirs);
    };
    auto tree = [&g](Tree node) { g.Trees.push_back(std::move(node)); };
    auto same = [&piece](const std::string& text) { piece(text, text); };
    double bound = 0;
    switch (Pick(13)) {
      case 0:
      case 1: {
        // Select-list programs and a row condition.
        const bool top = Pick(3) == 0;
        const std::string n = std::to_string(1 + Pick(30));
        same("SELECT id, ");
        tree(Item());
        same(", ");
        tree(Item());
        same(", s FROM t WHERE ");
        tree(Condition(""));
        if (top || Pick(2) == 0) {
          piece(std::string(" ORDER BY id") + (top ? " TOP " + n : ""),
                std::string(" ORDER BY id") + (top ? " LIMIT " + n : ""));
          g.Ordered = true;
        } else {
          same("");
        }
        break;
      }
      case 2: {
        // A join looking its rows up by u's unique key, read from a column of t, and
        // now and then a second one by another column.
        const std::string kind = Pick(2) == 0 ? "LEFT JOIN" : "INNER JOIN";
        // By u's unique key, by its index on v, or by a text no index holds.
        const char* keys[][2] = {{"u.k", "t.a"}, {"u.k", "t.b"}, {"u.k", "t.b"}, {"u.v", "t.a"}, {"u.w", "t.s"}};
        const int keyPick = Pick(5);
        const std::string key = std::string(keys[keyPick][1]);
        const std::string sought = keys[keyPick][0];
        const bool second = Pick(3) == 0;
        const std::string list = std::string("SELECT t.id, u.k, u.v, u.w") + (second ? ", z.w" : "") + " FROM t ";
        const std::string other = second ? (Pick(2) == 0 ? " LEFT JOIN" : " INNER JOIN") : "";
        const std::string on = list + kind + " u ON " + sought;
        const std::string rest = second ? other + " u z ON z.k = t.a" : "";
        const std::string theirRest = second ? other + " u AS z ON z.k IS t.a" : "";
        if (Pick(3) == 0) {
          // A condition of u's own in the ON clause, with parameters of its own.
          piece(on + " = " + key + " AND ", on + " IS " + key + " AND ");
          tree(Condition("u."));
          Rename(*g.Trees.back(), "u.");
          piece(rest + " WHERE ", theirRest + " WHERE ");
        } else {
          piece(on + " = " + key + rest + " WHERE ", on + " IS " + key + theirRest + " WHERE ");
        }
        // Now and then a WHERE that keeps most driver rows, so that the look-ups of
        // several hundred of them are made ahead.
        tree(Pick(3) == 0 ? Single("t.id") : Condition("t."));
        if (Pick(3) == 0) {
          const std::string n = std::to_string(1 + Pick(50));
          piece(" ORDER BY t.id, u.k TOP " + n, " ORDER BY t.id, u.k LIMIT " + n);
          g.Ordered = true;
        } else {
          same("");
        }
        break;
      }
      case 11: {
        // IN with a sub-query; NULL equals NULL here, so SQLite gets EXISTS with IS.
        const bool negated = Pick(2) == 0;
        const std::string column = Pick(3) == 0 ? "a" : "b";
        const std::string inner = Pick(2) == 0 ? "k" : "v";
        piece("SELECT id, " + column + " FROM t WHERE " + column + (negated ? " NOT" : "") +
                  " IN (SELECT " + inner + " FROM u WHERE ",
              "SELECT id, " + column + " FROM t WHERE " + (negated ? "NOT " : "") +
                  "EXISTS (SELECT 1 FROM u WHERE ");
        tree(Condition("u."));
        Rename(*g.Trees.back());
        piece(")", " AND u." + inner + " IS t." + column + ")");
        break;
      }
      case 12: {
        // A chain of three members, read left to right.
        const char* ops[] = {"UNION", "UNION ALL", "INTERSECT", "EXCEPT"};
        same("SELECT b, s FROM t WHERE ");
        tree(Condition(""));
        same(std::string(" ") + ops[Pick(4)] + " SELECT v, w FROM u WHERE ");
        tree(Condition("u."));
        Rename(*g.Trees.back());
        same(std::string(" ") + ops[Pick(4)] + " SELECT b, s FROM t WHERE ");
        tree(Condition(""));
        same("");
        break;
      }
      case 3: {
        // Set operations of two members.
        const char* ops[] = {"UNION", "UNION ALL", "INTERSECT", "EXCEPT"};
        const std::string op = ops[Pick(4)];
        const bool texts = Pick(2) == 0;
        same(texts ? "SELECT b, s FROM t WHERE " : "SELECT b FROM t WHERE ");
        tree(Condition(""));
        same(" " + op + (texts ? " SELECT v, w FROM u WHERE " : " SELECT v FROM u WHERE "));
        tree(Condition("u.") );
        same("");
        // u's columns are named apart: k v w for t's b ... written by their names.
        Rename(*g.Trees.back());
        break;
      }
      case 4: {
        const char* lists[] = {"a", "s", "a, s", "b, f", "c", "g, a"};
        const std::string list = lists[Pick(6)];
        same("SELECT DISTINCT " + list + " FROM t WHERE ");
        tree(Condition(""));
        if (Pick(2) == 0) {
          const std::string n = std::to_string(1 + Pick(20));
          piece(" ORDER BY " + list + " TOP " + n, " ORDER BY " + list + " LIMIT " + n);
          g.Ordered = true;
        } else {
          same("");
        }
        break;
      }
      case 5: {
        const char* keys[] = {"b", "c", "a, s", "f", "g"};
        const std::string key = keys[Pick(5)];
        // AVG of integers divides as integers.
        piece("SELECT " + key + ", COUNT(*), COUNT(s), SUM(a), MIN(s), MAX(f), MIN(c), AVG(b), AVG(f), SUM(",
              "SELECT " + key + ", COUNT(*), COUNT(s), SUM(a), MIN(s), MAX(f), MIN(c), SUM(b) / COUNT(b), AVG(f), SUM(");
        tree(Item());
        same(") FROM t WHERE ");
        tree(Condition(""));
        same(" GROUP BY " + key + (Pick(3) == 0 ? " HAVING COUNT(*) > 1" : ""));
        if (Pick(3) == 0) {
          const std::string n = std::to_string(1 + Pick(25));
          g.Pieces.back() += " ORDER BY " + key + " TOP " + n;
          g.SqlitePieces.back() += " ORDER BY " + key + " LIMIT " + n;
          g.Ordered = true;
        }
        break;
      }
      case 6: {
        // A point SELECT by key, a range on an index, MIN and MAX of an indexed column.
        switch (Pick(5)) {
          case 0:
            piece("SELECT id, a, b, c, f, s, g FROM t WHERE id = ", "SELECT id, a, b, c, f, s, g FROM t WHERE id IS ");
            tree(ParamNode(Kind::Whole));
            same("");
            break;
          case 3:
          case 4: {
            // One comparison of a column with a parameter: a range on an index (of
            // the key, b or s), or a scan of c.
            const char* columns[] = {"id", "b", "s", "c"};
            const std::string column = columns[Pick(4)];
            same("SELECT id, " + column + " FROM t WHERE ");
            if (column != "s" && Pick(3) == 0) {
              // An IN list over the key or an index, its items parameters, constants
              // or NULL.
              auto in = std::make_unique<Node>();
              in->Is = Node::In;
              in->Parts.push_back(std::make_unique<Node>());
              in->Parts.back()->Is = Node::Col;
              in->Parts.back()->Name = column;
              in->Parts.back()->Of = column == "c" ? Kind::Large : Kind::Whole;
              for (int i = 0, n = 1 + Pick(4); i < n; ++i) {
                if (Pick(6) == 0) {
                  in->Parts.push_back(std::make_unique<Node>());
                  in->Parts.back()->Constant.Null = true;
                } else {
                  in->Parts.push_back(Pick(3) == 0 ? ConstNode(Kind::Small) : ParamNode(Kind::Whole));
                }
              }
              tree(std::move(in));
            } else {
              tree(Single(column));
            }
            if (Pick(2) == 0) {
              same(" ORDER BY " + column + (Pick(2) == 0 ? " DESC" : "") + ", id");
              g.Ordered = true;
            } else {
              same("");
            }
            break;
          }
          case 1: {
            same("SELECT id, b FROM t WHERE ");
            auto range = std::make_unique<Node>();
            range->Is = Node::Between;
            range->Parts.push_back(ColumnNode("", Kind::Whole));
            range->Parts.back()->Name = "b";
            range->Parts.back()->Of = Kind::Whole;
            range->Parts.push_back(ParamNode(Kind::Whole));
            range->Parts.push_back(ParamNode(Kind::Whole));
            tree(std::move(range));
            same("");
            break;
          }
          default:
            g.Ordered = true;
            if (Pick(3) == 0) {
              same("SELECT MIN(b), MAX(b), MIN(s), MAX(s) FROM t");
              break;
            }
            if (Pick(2) == 0) {
              // A lone MIN or MAX of an indexed column, or a lone COUNT.
              const char* lone[] = {"MIN(b)", "MAX(b)", "MIN(s)", "MAX(s)", "COUNT(*)"};
              same(std::string("SELECT ") + lone[Pick(5)] + " FROM t");
              if (Pick(2) == 0) break;
              g.Pieces.back() += " WHERE ";
              g.SqlitePieces.back() += " WHERE ";
              tree(Condition(""));
              same("");
              break;
            }
            same("SELECT MIN(b), MAX(b), MIN(s), MAX(s) FROM t WHERE ");
            tree(Condition(""));
            same("");
            break;
        }
        break;
      }
      case 7: {
        // TOP n by a column that has no index.
        const std::string n = std::to_string(1 + Pick(40));
        const std::string order = Pick(2) == 0 ? "f DESC, id" : "c, id DESC";
        same("SELECT id, c, f FROM t WHERE ");
        tree(Condition(""));
        piece(" ORDER BY " + order + " TOP " + n, " ORDER BY " + order + " LIMIT " + n);
        g.Ordered = true;
        break;
      }
      case 8: {
        same("UPDATE t SET b = ");
        if (Pick(3) == 0) {
          // A change of the indexed column its own WHERE ranges over.
          auto sum = std::make_unique<Node>();
          sum->Is = Node::Arith;
          sum->Name = Pick(2) == 0 ? "+" : "-";
          sum->Parts.push_back(ColumnNode("", Kind::Whole));
          sum->Parts.back()->Name = "b";
          sum->Parts.back()->Of = Kind::Whole;
          sum->Parts.push_back(ConstNode(Kind::Small));
          sum->Parts.back()->Constant.I = 1 + Pick(3);
          tree(std::move(sum));
          same(", s = s WHERE ");
          tree(Single("b"));
          same("");
          g.Change = true;
          g.Changed = "t";
          g.AssignsB = true;
          break;
        }
        tree(Number("", 1, bound));
        same(", s = ");
        tree(Text(""));
        same(" WHERE ");
        tree(Condition(""));
        same("");
        g.Change = true;
        g.Changed = "t";
        g.AssignsB = true;
        break;
      }
      case 9: {
        same("DELETE FROM t WHERE ");
        tree(Condition(""));
        same("");
        g.Change = true;
        g.Changed = "t";
        break;
      }
      default: {
        same(std::string("INSERT INTO x (p, q, r) SELECT id, ") + (Pick(2) == 0 ? "b" : "a") + ", s FROM t WHERE ");
        tree(Condition(""));
        same("");
        g.Change = true;
        g.Changed = "x";
        break;
      }
    }
    return g;
  }

 private:
  // u's columns k, v, w stand for t's b, a (a whole number too) and s.
  // (Qualified: u.k, u.v and u.w.)
  static void Rename(Node& node, const std::string& qualifier = "") {
    if (node.Is == Node::Col) {
      const std::string name = node.Name.substr(2);
      if (name == "b" || name == "c") node.Name = qualifier + "k", node.Of = Kind::Whole;
      else if (name == "s") node.Name = qualifier + "w";
      else node.Name = qualifier + "v", node.Of = Kind::Whole;
    }
    for (auto& part : node.Parts) Rename(*part, qualifier);
  }

  std::mt19937 Random;
  std::vector<Kind>* Slots = nullptr;
  bool NoParams = false;
};

class PreparedDiffTest : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    if (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).find("Budget") !=
        std::string::npos) {
      // Caches of a few KB: u is many times larger than its cache, so that joins look
      // their rows up uncached.
      DataEngine()->MaxTableDataBufferSize = 16;
      DataEngine()->MaxTableIndexBufferSize = 8192;
    }
    Seed = static_cast<uint32_t>(Setting("VIZARA_DIFF_SEED", 41));
    RowCount = Setting("VIZARA_DIFF_ROWS", 900);
    ASSERT_EQ(sqlite3_open(":memory:", &Db), SQLITE_OK);
    Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c INTEGER, f REAL, s TEXT, g INTEGER)");
    Exec("CREATE TABLE u (k INTEGER PRIMARY KEY, v INTEGER, w TEXT)");
    Exec("CREATE TABLE x (p INTEGER, q INTEGER, r TEXT)");
    Ours("CREATE TABLE t (id INTEGER, a SMALLINT, b INTEGER, c LARGEINT, f FLOAT, s VARCHAR(7), "
         "g WORD, PRIMARY KEY (id))");
    Ours("CREATE INDEX tb ON t (b)");
    Ours("CREATE INDEX ts ON t (s)");
    Ours("CREATE TABLE u (k INTEGER, v INTEGER, w VARCHAR(7), PRIMARY KEY (k))");
    Ours("CREATE INDEX uv ON u (v)");
    Ours("CREATE TABLE x (p INTEGER, q INTEGER, r VARCHAR(7))");
    Generator values(Seed * 7 + 1);
    for (int id = 1; id <= RowCount; ++id) InsertT(values, id);
    TQueryStatement insert(*Directory);
    insert.Prepare("INSERT INTO u (k, v, w) VALUES (?, ?, ?)");
    sqlite3_stmt* theirs = nullptr;
    sqlite3_prepare_v2(Db, "INSERT INTO u VALUES (?, ?, ?)", -1, &theirs, nullptr);
    // u's keys cover t's small values of a and b, with gaps.
    for (int k = -70; k <= 70 + RowCount / 4; ++k) {
      if (values.Pick(4) == 0) continue;
      Value key;
      key.I = k;
      const std::vector<Value> row = {key, values.Stored(Kind::Whole), values.Stored(Kind::Text)};
      RunOurs(insert, row);
      Step(theirs, row);
    }
    sqlite3_finalize(theirs);
  }
  void TearDown() override {
    DataEngine()->MaxTableIndexBufferSize = Budget;
    DataEngine()->MaxTableDataBufferSize = DataBudget;
    TDeferredKeys::SetLeastRunBytes(std::size_t(1) << 20);
    TGroupMemory::SetLimit(GroupLimit);
    InsertOurs.reset();
    OtherInsert.reset();
    Other.reset();
    if (OtherSession) OtherSession->CloseAllDirectories();
    OtherSession.reset();
    sqlite3_close(Db);
    SqlFixture::TearDown();
  }

  void InsertT(Generator& values, int id) {
    if (!InsertOurs) {
      InsertOurs = std::make_unique<TQueryStatement>(*Directory);
      InsertOurs->Prepare("INSERT INTO t (id, a, b, c, f, s, g) VALUES (?, ?, ?, ?, ?, ?, ?)");
    }
    std::vector<Value> row(1);
    row[0].I = id;
    for (const Column& column : kT) row.push_back(values.Stored(column.Of));
    ASSERT_TRUE(RunOurs(*InsertOurs, row).empty());
    sqlite3_stmt* theirs = nullptr;
    sqlite3_prepare_v2(Db, "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?)", -1, &theirs, nullptr);
    Step(theirs, row);
    sqlite3_finalize(theirs);
  }

  void Exec(const std::string& text) {
    ASSERT_EQ(sqlite3_exec(Db, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << text;
  }
  void Ours(const std::string& text) {
    const RunResult result = RunStatement(*Statement, text);
    ASSERT_EQ(result.Code, 0) << text << ": " << result.Message;
  }
  static void Step(sqlite3_stmt* statement, const std::vector<Value>& values) {
    sqlite3_reset(statement);
    BindSqlite(statement, values);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_DONE);
  }
  // Runs a prepared statement with the values: its rows, or "error ..." when it failed.
  static std::vector<std::string> RunOurs(TQueryStatement& statement, const std::vector<Value>& values) {
    const Bound bound(values);
    TDataCursor* cursor = nullptr;
    std::string plan;
    try {
      statement.Execute(cursor, TStatementParams{bound.Descriptors, bound.Record, nullptr}, false, plan);
    } catch (const EVIZARAEngineError& error) {
      return {"error " + std::to_string(error.ErrorCode) + ": " + error.Context.Message};
    }
    return cursor != nullptr ? ReadRows(*cursor) : std::vector<std::string>{};
  }
  std::vector<std::string> Theirs(const std::string& text, const std::vector<Value>& values) {
    std::vector<std::string> rows;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(Db, text.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(Db) << ": " << text;
      return rows;
    }
    BindSqlite(statement, values);
    while (sqlite3_step(statement) == SQLITE_ROW) rows.push_back(SqliteRowText(statement));
    sqlite3_finalize(statement);
    return rows;
  }
  // The same row in both, as this dialect writes floats.
  std::vector<std::string> Table(const std::string& name) {
    const std::string text = name == "t" ? "SELECT id, a, b, c, f, s, g FROM t ORDER BY id"
                                         : "SELECT p, q, r FROM x ORDER BY p, q, r";
    return Rows(text);
  }
  std::vector<std::string> TheirTable(const std::string& name) {
    std::vector<std::string> rows = Theirs(name == "t" ? "SELECT id, a, b, c, f, s, g FROM t ORDER BY id"
                                                       : "SELECT p, q, r FROM x ORDER BY p, q, r",
                                           {});
    return rows;
  }

  // A change made between runs by another session: a row of t rewritten, deleted or added.
  void ChangeElsewhere(Generator& generator) {
    if (!Other) {
      OtherSession = std::make_unique<TDataSession>(*Engine);
      OtherDirectory = OtherSession->OpenDirectory("", Folder.str(), false, false, false);
      Other = std::make_unique<TQueryStatement>(*OtherDirectory);
    }
    const int id = 1 + generator.Pick(RowCount + Added);
    // Through the other session or through this one.
    TQueryStatement& changer = generator.Pick(2) == 0 ? *Other : *Statement;
    switch (generator.Pick(3)) {
      case 0: {
        const Value b = generator.Stored(Kind::Whole);
        const Value s = generator.Stored(Kind::Text);
        const std::string bt = b.Null ? "NULL" : std::to_string(b.I);
        const std::string st = s.Null ? "NULL" : "'" + s.S + "'";
        const std::string text = "UPDATE t SET b = " + bt + ", s = " + st + " WHERE id = " + std::to_string(id);
        ASSERT_EQ(RunStatement(changer, text).Code, 0) << text;
        Exec(text);
        if (Verbose) std::printf("elsewhere: %s\n", text.c_str());
        break;
      }
      case 1: {
        const std::string text = "DELETE FROM t WHERE id = " + std::to_string(id);
        ASSERT_EQ(RunStatement(changer, text).Code, 0) << text;
        Exec(text);
        break;
      }
      default: {
        ++Added;
        std::vector<Value> row(1);
        row[0].I = RowCount + Added;
        for (const Column& column : kT) row.push_back(generator.Stored(column.Of));
        if (!OtherInsert) {
          OtherInsert = std::make_unique<TQueryStatement>(*OtherDirectory);
          OtherInsert->Prepare("INSERT INTO t (id, a, b, c, f, s, g) VALUES (?, ?, ?, ?, ?, ?, ?)");
        }
        RunOurs(*OtherInsert, row);
        sqlite3_stmt* theirs = nullptr;
        sqlite3_prepare_v2(Db, "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?)", -1, &theirs, nullptr);
        Step(theirs, row);
        sqlite3_finalize(theirs);
      }
    }
  }

  // Statements prepared once, each run a few times with new parameters, changes by
  // another session between the runs, the tables compared after each change.
  void Campaign(int statements, int runs, bool spill) {
    if (spill) {
      // Batches of 8 KB: DISTINCT, set operations and groups go past the budget.
      TDeferredKeys::SetLeastRunBytes(0);
      TGroupMemory::SetLimit(4096);
    }
    Generator generator(Seed + (spill ? 1000 : 0));
    int compared = 0;
    int rowsSeen = 0;
    for (int i = 0; i < statements; ++i) {
      const Generated g = generator.Next();
      const std::string text = g.Ours();
      SCOPED_TRACE(text);
      TQueryStatement statement(*Directory);
      statement.RequestLive = !g.Change && generator.Pick(2) == 0;
      try {
        statement.Prepare(text);
      } catch (const EVIZARAEngineError& error) {
        FAIL() << "prepare: " << error.Context.Message;
      }
      for (int run = 0; run < runs; ++run) {
        std::vector<Value> params;
        for (const Kind slot : g.Slots) params.push_back(generator.Parameter(slot));
        std::string theirText = g.Sqlite(params);
        if (g.AssignsB) {
          // The assigned number is stored in b's 32 bits (a float truncated first).
          const auto from = theirText.find("UPDATE t SET b = ") + 17;
          const auto to = theirText.find(", s = ");
          const std::string value = theirText.substr(from, to - from);
          theirText = theirText.substr(0, from) + Wrap32("CAST(" + value + " AS INTEGER)") + theirText.substr(to);
        }
        std::string paramsText;
        for (const Value& p : params) {
          paramsText += p.Null ? " NULL" : p.Of == Kind::Text ? " '" + p.S + "'" : p.Of == Kind::Float ? " " + std::to_string(p.F) : " " + std::to_string(p.I);
          paramsText += "/" + std::to_string(static_cast<int>(p.Of));
        }
        SCOPED_TRACE("run " + std::to_string(run) + " params" + paramsText + "\nsqlite: " + theirText);
        if (Verbose) std::printf("%s | run %d params%s\n", text.c_str(), run, paramsText.c_str());
        std::vector<std::string> ours = SignlessZeros(RunOurs(statement, params));
        std::vector<std::string> theirs = SignlessZeros(Theirs(theirText, params));
        if (g.Change) {
          ASSERT_TRUE(ours.empty()) << ours.front();
          std::vector<std::string> table = SignlessZeros(Table(g.Changed));
          std::vector<std::string> theirTable = SignlessZeros(TheirTable(g.Changed));
          std::sort(table.begin(), table.end());
          std::sort(theirTable.begin(), theirTable.end());
          ASSERT_EQ(table, theirTable) << Apart(table, theirTable);
        } else {
          if (!g.Ordered) {
            std::sort(ours.begin(), ours.end());
            std::sort(theirs.begin(), theirs.end());
          }
          ASSERT_EQ(ours, theirs) << Apart(ours, theirs);
          rowsSeen += static_cast<int>(ours.size());
        }
        ++compared;
        if (generator.Pick(2) == 0) ChangeElsewhere(generator);
        if (HasFatalFailure()) return;
      }
    }
    ASSERT_EQ(Table("t"), TheirTable("t"));
    EXPECT_GT(rowsSeen, compared);
    std::printf("seed %u rows %d: %d runs of %d statements compared, %d rows\n", Seed, RowCount, compared,
                statements, rowsSeen);
  }

  sqlite3* Db = nullptr;
  uint32_t Seed = 0;
  int RowCount = 0;
  bool Verbose = Setting("VIZARA_DIFF_VERBOSE", 0) != 0;
  int Added = 0;
  int32_t Budget = DataEngine()->MaxTableIndexBufferSize;
  int32_t DataBudget = DataEngine()->MaxTableDataBufferSize;
  std::size_t GroupLimit = TGroupMemory::Limit();
  std::unique_ptr<TQueryStatement> InsertOurs;
  std::unique_ptr<TDataSession> OtherSession;
  std::unique_ptr<TQueryStatement> Other;
  std::unique_ptr<TQueryStatement> OtherInsert;
  TDataDirectory* OtherDirectory = nullptr;
};

TEST_F(PreparedDiffTest, RunsWithChangingParametersGiveSqlitesRows) {
  Campaign(Setting("VIZARA_DIFF_STATEMENTS", 120), Setting("VIZARA_DIFF_RUNS", 6), false);
}

TEST_F(PreparedDiffTest, RunsPastTheMemoryBudgetGiveSqlitesRows) {
  Campaign(Setting("VIZARA_DIFF_STATEMENTS", 120) / 4, Setting("VIZARA_DIFF_RUNS", 6) * 2 / 3, true);
}

}  // namespace
}  // namespace vizara::test
