// Test helpers of the evaluator: a row of named cells that a column callback reads,
// and compile-and-evaluate shortcuts over the fake columns of expr_test_support.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/core/bcd.h"
#include "engine/core/data_types.h"
#include "engine/expr/exp_evaluator.h"
#include "engine/expr/exp_parser.h"
#include "engine/expr/exp_verifier.h"
#include "platform/byte_codec.h"
#include "tests/engine/expr/expr_test_support.h"

namespace vizara::test {

inline constexpr ParseFlags kEvalFlags = kParseAggregates | kParsePredicates | kParseQualifiedNames;

// One cell: NULL, or a number (integers, dates, times, booleans, currency counts for
// BCD), a float (floats and timestamps) or a text.
struct Cell {
  bool Null = true;
  int64_t Int = 0;
  double Float = 0;
  std::string Text;
  static Cell Nul() { return Cell{}; }
  static Cell I(int64_t v) { Cell c; c.Null = false; c.Int = v; return c; }
  static Cell F(double v) { Cell c; c.Null = false; c.Float = v; return c; }
  static Cell S(std::string v) { Cell c; c.Null = v.empty(); c.Text = std::move(v); return c; }
};

using Row = std::map<std::string, Cell>;

inline std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return text;
}

// Fills a column token from the row (cells missing from the row read as NULL).
inline void FillColumn(const Row& row, TExpToken& column) {
  auto found = row.find(Upper(column.Name));
  Cell cell = found == row.end() ? Cell{} : found->second;
  switch (column.DataType) {
    case kTypeString:
    case kTypeBlob:
      column.SetStringValue(cell.Null ? std::string() : cell.Text);
      break;
    default: {
      column.SetBufferSize(std::max(column.DataSize, 34));
      std::memset(column.Value(), 0, static_cast<std::size_t>(column.ValueCapacity()));
      if (cell.Null) break;
      uint8_t* v = column.Value();
      switch (column.DataType) {
        case kTypeBoolean:
        case kTypeSmallInt:
        case kTypeWord: PutI16(v, static_cast<int16_t>(cell.Int)); break;
        case kTypeInteger:
        case kTypeDate:
        case kTypeTime: PutI32(v, static_cast<int32_t>(cell.Int)); break;
        case kTypeLargeInt: PutI64(v, cell.Int); break;
        case kTypeFloat:
        case kTypeTimestamp: PutF64(v, cell.Float); break;
        case kTypeBCD: CurrToBCDValue(column.Scale, v, cell.Int); break;
        default: break;
      }
    }
  }
  column.IsNull = cell.Null ? 1 : 0;
}

inline TColumnCallback RowCallback() {
  return [](IExpressionOwner*, void* record, TExpToken& column) {
    FillColumn(*static_cast<const Row*>(record), column);
  };
}

// Parses and verifies; failures are test failures (the tree is then null).
inline std::unique_ptr<TExpToken> Compile(const std::string& text, bool makeConditions = false,
                                          ParseFlags flags = kEvalFlags) {
  static FakeColumns columns;
  static FakeCatalog catalog;
  std::unique_ptr<TExpToken> tree;
  TExpressionParser parser(nullptr);
  parser.Functions = &catalog;
  CaughtError error = CatchEngineError([&] { tree = parser.ParseFilter(text, flags); });
  if (error.Raised) {
    ADD_FAILURE() << "parse failed: " << text << ": " << error.Message;
    return nullptr;
  }
  TExpressionVerifier verifier(nullptr);
  verifier.Functions = &catalog;
  verifier.SetColumnResolver(&columns, FakeColumns::Resolve);
  error = CatchEngineError([&] { verifier.Verify(*tree, makeConditions, true); });
  if (error.Raised) {
    ADD_FAILURE() << "verify failed: " << text << ": " << error.Message;
    return nullptr;
  }
  return tree;
}

inline void Evaluate(TExpToken* tree, const Row& row = {}) {
  EvaluateExpression(tree, const_cast<Row*>(&row), nullptr, RowCallback(), 0);
}

// The root's value as text: "NULL", or the value by type (b:0/1, i:, L:, f:, s:'', d:,
// t:, ts:, c: currency count of a BCD).
inline std::string ValueText(const TExpToken& t) {
  if (t.IsNull) return "NULL";
  const uint8_t* v = t.Value();
  char buffer[64];
  switch (t.DataType) {
    case kTypeString:
    case kTypeBlob: return "'" + t.StringValue() + "'";
    case kTypeBoolean: return GetI16(v) ? "T" : "F";
    case kTypeSmallInt: return "i" + std::to_string(GetI16(v));
    case kTypeWord: return "i" + std::to_string(GetU16(v));
    case kTypeInteger: return "i" + std::to_string(GetI32(v));
    case kTypeDate: return "d" + std::to_string(GetI32(v));
    case kTypeTime: return "t" + std::to_string(GetI32(v));
    case kTypeLargeInt: return "L" + std::to_string(GetI64(v));
    case kTypeFloat:
      std::snprintf(buffer, sizeof buffer, "f%.17g", GetF64(v));
      return buffer;
    case kTypeTimestamp:
      std::snprintf(buffer, sizeof buffer, "ts%.17g", GetF64(v));
      return buffer;
    case kTypeBCD: return "c" + std::to_string(BCDValueToCurr(v));
    default: return "type" + std::to_string(t.DataType);
  }
}

inline std::string Eval(const std::string& text, const Row& row = {}, bool makeConditions = false) {
  std::unique_ptr<TExpToken> tree = Compile(text, makeConditions);
  if (!tree) return "<compile error>";
  Evaluate(tree.get(), row);
  return ValueText(*tree);
}

}  // namespace vizara::test
