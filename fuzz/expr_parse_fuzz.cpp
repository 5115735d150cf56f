// Parses and verifies arbitrary text as a filter and as an SQL expression against a
// small column set. Any engine error is an expected outcome; anything else (a crash,
// a sanitizer report, a foreign exception, a leak) is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/expr/exp_parser.h"
#include "engine/expr/exp_verifier.h"

namespace {

using namespace vizara;

struct Column {
  std::string_view Name;
  uint8_t Type;
  uint8_t SubType;
  int32_t Size;
  uint8_t Scale;
};

constexpr Column kColumns[] = {
    {"NAME", kTypeString, 0, 21, 0},      {"QTY", kTypeInteger, 0, 4, 0},
    {"ACTIVE", kTypeBoolean, 0, 2, 0},    {"PRICE", kTypeFloat, kSubMoney, 8, 0},
    {"BORN", kTypeDate, 0, 4, 0},         {"AT", kTypeTime, 0, 4, 0},
    {"STAMP", kTypeTimestamp, 0, 8, 0},   {"NOTES", kTypeBlob, kSubMemo, 8, 0},
    {"PIC", kTypeBlob, kSubGraphic, 8, 0}, {"AMOUNT", kTypeBCD, 0, 34, 2},
    {"BIG", kTypeLargeInt, 0, 8, 0},      {"BIN", kTypeBytes, 0, 16, 0},
};

bool Resolve(IExpressionOwner*, TExpToken& column) {
  for (std::size_t i = 0; i < std::size(kColumns); ++i) {
    const Column& c = kColumns[i];
    if (c.Name.size() != column.Name.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < c.Name.size() && same; ++k) {
      char a = column.Name[k];
      if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
      same = a == c.Name[k];
    }
    if (!same) continue;
    column.FieldNumber = static_cast<int16_t>(i + 1);
    column.DataType = c.Type;
    column.SubType = c.SubType;
    column.DataSize = c.Size;
    column.Scale = c.Scale;
    return true;
  }
  return false;
}

void Run(std::string_view text, ParseFlags flags, bool makeConditions, bool undetermined) {
  TExpressionParser parser(nullptr);
  parser.Functions = nullptr;
  TExpressionVerifier verifier(nullptr);
  verifier.Functions = nullptr;
  verifier.SetColumnResolver(nullptr, Resolve);
  try {
    parser.SetExpression(text, 1, 1);
    parser.NextToken();
    std::unique_ptr<TExpToken> tree = parser.ParseExpression(flags);
    verifier.Verify(*tree, makeConditions, undetermined);
    // A second walk over the rewritten tree must hold up as well.
    verifier.Verify(*tree, makeConditions, undetermined);
  } catch (const EVIZARAEngineError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Run(text, kFilterParseFlags, true, true);
  Run(text, kParseAggregates | kParseStar | kParsePredicates | kParseParameters |
                kParseQualifiedNames,
      false, false);
  return 0;
}
