// Test helpers of the expression language: a compact rendering of tree shapes, a
// fake column set, a fake custom-function catalog and capture of engine errors.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/expr/exp_parser.h"
#include "engine/expr/exp_token.h"
#include "engine/expr/exp_verifier.h"
#include "platform/byte_codec.h"

namespace vizara::test {

// Shape of a tree: operators in prefix form, constants with a type mark
// (5:i integer, 5:L large integer, 5:f float, 'x' string, TRUE/FALSE, NULL),
// functions as F<code>(arguments).
inline std::string Render(const TExpToken* token) {
  // Makes an empty child or argument slot visible instead of dropping it, so a wrong tree shape
  // shows in the comparison.
  if (token == nullptr) return "nil";
  auto op = [](const TExpToken& t) -> std::string {
    switch (t.Code) {
      case kCodeEqual: return "=";
      case kCodeNotEqual: return "<>";
      case kCodeGreater: return ">";
      case kCodeLess: return "<";
      case kCodeGreaterEqual: return ">=";
      case kCodeLessEqual: return "<=";
      case kCodeNot: return "NOT";
      case kCodeAnd: return "AND";
      case kCodeOr: return "OR";
      case kCodeNegate: return "neg";
      case kCodePlusSign: return "pos";
      case kCodeAdd: return "+";
      case kCodeSubtract: return "-";
      case kCodeMultiply: return "*";
      case kCodeDivide: return "/";
      case kCodeMod: return "MOD";
      case kCodeLike: return "LIKE";
      case kCodeNotLike: return "NOTLIKE";
      case kCodeInList: return "IN";
      case kCodeNotInList: return "NOTIN";
      case kCodeInSelect: return "INSELECT";
      case kCodeNotInSelect: return "NOTINSELECT";
      case kCodeBetween: return "BETWEEN";
      case kCodeNotBetween: return "NOTBETWEEN";
      // An operator without a name here still gets a distinct text from its code.
      default: return "op" + std::to_string(t.Code);
    }
  };
  switch (token->Kind) {
    case kKindUnary:
      return "(" + op(*token) + " " + Render(token->Left.get()) + ")";
    case kKindBinary:
    case kKindCompare:
      return "(" + op(*token) + " " + Render(token->Left.get()) + " " +
             Render(token->Right.get()) + ")";
    // Lists and ranges keep their operands in Arguments, with the tested value first, and not in
    // Left and Right. "Qty IN (1, 2)" gives (IN Qty 1:i 2:i).
    case kKindExtendedBinary: {
      std::string text = "(" + op(*token);
      for (const auto& a : token->Arguments) text += " " + Render(a.get());
      return text + ")";
    }
    case kKindColumn:
      // Prints the name as the token holds it; the fake resolver matches without regard to case
      // but does not change it.
      return token->TableName.empty() ? token->Name : token->TableName + "." + token->Name;
    case kKindConstant: {
      // Tested before the value is touched, because the bytes of a null constant carry no meaning.
      if (token->IsNull) return "NULL";
      const uint8_t* v = token->Value();
      switch (token->DataType) {
        case kTypeString: return "'" + token->StringValue() + "'";
        case kTypeBoolean: return GetI16(v) ? "TRUE" : "FALSE";
        case kTypeInteger: return std::to_string(GetI32(v)) + ":i";
        case kTypeLargeInt: return std::to_string(GetI64(v)) + ":L";
        case kTypeFloat: {
          char buffer[64];
          // %g keeps six significant digits, so 1234567 prints as 1.23457e+06 and two floats that
          // differ only further down look equal.
          std::snprintf(buffer, sizeof buffer, "%g:f", GetF64(v));
          return buffer;
        }
        case kTypeDate: return std::to_string(GetI32(v)) + ":d";
        case kTypeTime: return std::to_string(GetI32(v)) + ":t";
        case kTypeTimestamp: {
          char buffer[64];
          // The fraction is rounded away, and snprintf cuts the text at the buffer size if the
          // number is very long.
          std::snprintf(buffer, sizeof buffer, "%.0f:ts", GetF64(v));
          return buffer;
        }
        default: return "const" + std::to_string(token->DataType);
      }
    }
    case kKindFunction: {
      // Only the code and the arguments are shown. The target type of a cast is not, so CAST(Name
      // AS BOOLEAN) is just F50(Name), and a test of the type must read the token.
      std::string text = "F" + std::to_string(token->Code) + "(";
      for (std::size_t i = 0; i < token->Arguments.size(); ++i) {
        if (i > 0) text += ", ";
        text += Render(token->Arguments[i].get());
      }
      return text + ")";
    }
    default:
      return "?";
  }
}

// Plain copy of an engine error that outlives the exception. When Raised is false the other
// members keep their zero or empty defaults.
struct CaughtError {
  bool Raised = false;
  uint16_t Code = 0;
  std::string Message;
  int32_t Line = 0;
  int32_t Column = 0;
  std::string Table;
  std::string Database;
};

// Runs the action and turns an engine error into a value that tests can compare. Exceptions of
// other types are not caught; they leave the helper and fail the test. The action's return value
// is dropped, so results have to be stored through a captured reference.
template <typename F>
CaughtError CatchEngineError(F&& action) {
  CaughtError caught;
  try {
    action();
  } catch (const EVIZARAEngineError& error) {
    caught.Raised = true;
    caught.Code = error.ErrorCode;
    caught.Message = error.Context.Message;
    caught.Line = error.Context.Line;
    caught.Column = error.Context.Column;
    caught.Table = error.Context.Table;
    caught.Database = error.Context.Database;
  }
  return caught;
}

// What the resolver copies into a column token. The size of a plain string counts its terminator:
// 21 for NAME is 20 characters and one more byte.
struct FakeColumn {
  uint8_t DataType;
  uint8_t SubType;
  int32_t DataSize;
  uint8_t Scale;
};

// A small table: the resolver binds these names (without regard to case).
class FakeColumns : public IExpressionOwner {
 public:
  // Keys must be in capitals, because Resolve raises the looked-up name to capitals before it
  // searches.
  FakeColumns() {
    Columns = {
        {"NAME", {kTypeString, 0, 21, 0}},     {"CODE", {kTypeString, kSubFixed, 11, 0}},
        {"QTY", {kTypeInteger, 0, 4, 0}},      {"ID", {kTypeInteger, kSubAutoInc, 4, 0}},
        {"ACTIVE", {kTypeBoolean, 0, 2, 0}},   {"PRICE", {kTypeFloat, kSubMoney, 8, 0}},
        {"DISCOUNT", {kTypeFloat, 0, 8, 0}},   {"RATE", {kTypeFloat, 0, 8, 0}},
        {"BORN", {kTypeDate, 0, 4, 0}},        {"AT", {kTypeTime, 0, 4, 0}},
        {"STAMP", {kTypeTimestamp, 0, 8, 0}},  {"NOTES", {kTypeBlob, kSubMemo, 8, 0}},
        {"PIC", {kTypeBlob, kSubGraphic, 8, 0}}, {"DATA", {kTypeBlob, 0, 8, 0}},
        {"AMOUNT", {kTypeBCD, 0, 34, 2}},      {"BIG", {kTypeLargeInt, 0, 8, 0}},
        {"SMALL", {kTypeSmallInt, 0, 2, 0}},   {"W", {kTypeWord, 0, 2, 0}},
        {"BIN", {kTypeBytes, 0, 16, 0}},       {"VBIN", {kTypeVarBytes, 0, 16, 0}},
        {"WIDE", {kTypeString, kSubWide, 41, 0}}, {"G", {kTypeString, kSubGUID, 39, 0}},
    };
  }
  static bool Resolve(IExpressionOwner* data, TExpToken& column) {
    // The cast is unchecked, so the owner passed in must really be a FakeColumns object.
    auto* self = static_cast<FakeColumns*>(data);
    std::string upper;
    for (char c : column.Name) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    auto found = self->Columns.find(upper);
    // Returning false makes the verifier report that it expected a column name; the token is left
    // unbound.
    if (found == self->Columns.end()) return false;
    int16_t number = 1;
    // The field number is the 1-based place in the map's alphabetical order, not the order of the
    // list above: ACTIVE is 1, AMOUNT 2, AT 3. Adding a name that sorts earlier shifts the numbers
    // behind it and breaks tests that expect one.
    for (auto it = self->Columns.begin(); it != found; ++it) ++number;
    column.FieldNumber = number;
    column.DataType = found->second.DataType;
    column.SubType = found->second.SubType;
    column.DataSize = found->second.DataSize;
    column.Scale = found->second.Scale;
    return true;
  }
  std::map<std::string, FakeColumn> Columns;
};

// Custom functions MYFN (integer, string) -> boolean and NOW2 () -> timestamp.
class FakeCatalog : public ICustomFunctionCatalog {
 public:
  FakeCatalog() {
    TCustomFunctionDescriptor f;
    f.Name = "MYFN";
    f.ResultType = kTypeBoolean;
    f.ParamCount = 2;
    f.Params[0].DataType = kTypeInteger;
    f.Params[1].DataType = kTypeString;
    Functions.push_back(f);
    TCustomFunctionDescriptor g;
    g.Name = "NOW2";
    g.ResultType = kTypeTimestamp;
    Functions.push_back(g);
  }
  // Returns a pointer into Functions, or null for an unknown name. The pointer holds only while
  // the vector is not changed, so the catalog is filled once in the constructor.
  const TCustomFunctionDescriptor* FindCustomFunction(std::string_view name) const override {
    for (const auto& f : Functions) {
      // Equal lengths are required first, which keeps the index into name within range and stops a
      // prefix such as MYF from matching.
      if (f.Name.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < name.size(); ++i) {
        char a = f.Name[i], b = name[i];
        // Both sides are raised to capitals, for ASCII letters only, so "myfn" finds MYFN whatever
        // the locale.
        if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
        if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
        if (a != b) same = false;
      }
      if (same) return &f;
    }
    return nullptr;
  }
  std::vector<TCustomFunctionDescriptor> Functions;
};

}  // namespace vizara::test
