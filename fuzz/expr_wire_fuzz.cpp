// Reads arbitrary bytes as the wire form of an expression, in the current and in the
// older kind numbering. A damaged buffer must raise an engine error; a buffer that
// reads must write back to exactly the same bytes, copy, compare and render, and may
// be evaluated (the platform's arithmetic errors are expected outcomes there).
// Anything else (a crash, a sanitizer report, a foreign exception, a leak) is a finding.
//
// Random bytes rarely form a tree, so a run given an empty corpus directory first
// fills it with the wire forms of what the parser and verifier make of a set of filter
// and SQL expressions (files "seed-N"), in both numberings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/core/convert_error.h"
#include "engine/core/engine_error.h"
#include <dirent.h>

#include <fstream>
#include <string>
#include <string_view>

#include "engine/core/data_types.h"
#include "engine/expr/exp_evaluator.h"
#include "engine/expr/exp_parser.h"
#include "engine/expr/exp_verifier.h"
#include "engine/expr/exp_prepare.h"
#include "engine/expr/exp_render.h"
#include "engine/expr/exp_tree.h"
#include "engine/expr/exp_wire.h"
#include "fuzz/corpus_folder.h"

namespace {

using namespace vizara;

// Columns read as zero values of their type (strings empty and NULL).
void ZeroColumn(IExpressionOwner*, void*, TExpToken& column) {
  column.SetBufferSize(std::max(column.DataSize, 1) + 1);
  std::memset(column.Value(), 0, static_cast<std::size_t>(column.ValueCapacity()));
  column.IsNull = 1;
}

// Nodes that can build large texts; a tree of many of them may legitimately hold
// more memory than a fuzzing run allows, so such trees are not evaluated.
int CountGrowingNodes(const TExpToken* t) {
  if (t == nullptr) return 0;
  int count = (t->Kind == kKindFunction && (t->Code == kCodeRepeat || t->Code == kCodeReplace ||
                                            t->Code == kCodeConcat)) ||
                      (t->Kind == kKindBinary && t->Code == kCodeAdd)
                  ? 1
                  : 0;
  count += CountGrowingNodes(t->Left.get()) + CountGrowingNodes(t->Right.get());
  for (const auto& argument : t->Arguments) count += CountGrowingNodes(argument.get());
  return count;
}

void Exercise(const uint8_t* data, std::size_t size, bool older) {
  std::unique_ptr<TExpToken> tree;
  try {
    ReadExpression(data, size, tree, older);
  } catch (const EVIZARAEngineError&) {
    if (tree) std::abort();  // a failed read must leave the tree unchanged
    return;
  }
  if (!tree) std::abort();
  if (older) DowngradeTokenKinds(tree.get());
  std::vector<uint8_t> again;
  const int32_t written = WriteExpression(tree.get(), again);
  if (static_cast<std::size_t>(written) != size || std::memcmp(again.data(), data, size) != 0) {
    std::abort();
  }
  if (older) UpgradeTokenKinds(tree.get());
  std::unique_ptr<TExpToken> copy = CopyExpression(tree.get());
  if (!SameExpression(tree.get(), copy.get())) std::abort();
  (void)ExpressionToText(tree.get());
  (void)ContainsColumn(tree.get());
  (void)ContainsAggregate(tree.get());
  (void)FindFirstColumn(tree.get());
  if (CountGrowingNodes(copy.get()) > 4) return;
  try {
    EvaluateExpression(copy.get(), nullptr, nullptr, ZeroColumn, 0);
  } catch (const EVIZARAEngineError&) {
  } catch (const EConvertError&) {
  } catch (const EMathError&) {
  }
}

// ---- Seeds ----

struct SeedColumn {
  std::string_view Name;
  uint8_t Type;
  uint8_t SubType;
  int32_t Size;
  uint8_t Scale;
};

constexpr SeedColumn kSeedColumns[] = {
    {"NAME", kTypeString, 0, 21, 0},    {"QTY", kTypeInteger, 0, 4, 0},
    {"ACTIVE", kTypeBoolean, 0, 2, 0},  {"PRICE", kTypeFloat, kSubMoney, 8, 0},
    {"BORN", kTypeDate, 0, 4, 0},       {"AT", kTypeTime, 0, 4, 0},
    {"STAMP", kTypeTimestamp, 0, 8, 0}, {"NOTES", kTypeBlob, kSubMemo, 8, 0},
    {"AMOUNT", kTypeBCD, 0, 34, 2},     {"BIG", kTypeLargeInt, 0, 8, 0},
};

bool ResolveSeedColumn(IExpressionOwner*, TExpToken& column) {
  for (std::size_t i = 0; i < std::size(kSeedColumns); ++i) {
    const SeedColumn& c = kSeedColumns[i];
    std::string upper(column.Name);
    for (char& ch : upper) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    }
    if (upper != c.Name) continue;
    column.FieldNumber = static_cast<int16_t>(i + 1);
    column.DataType = c.Type;
    column.SubType = c.SubType;
    column.DataSize = c.Size;
    column.Scale = c.Scale;
    return true;
  }
  return false;
}

constexpr const char* kSeedTexts[] = {
    "QTY > 10",
    "NAME = 'Smith' AND QTY BETWEEN 1 AND 99",
    "UPPER(NAME) LIKE 'A%' OR NOT ACTIVE",
    "PRICE * QTY >= 100.5 AND BORN < '2020-01-31'",
    "NAME IN ('a', 'b', 'c') OR AMOUNT <> 12.25",
    "SUBSTRING(NAME FROM 2 FOR 3) = 'mit'",
    "TRIM(BOTH ' ' FROM NAME) || 'x' = 'Annx'",
    "EXTRACT(YEAR FROM BORN) = 1999 AND AT > '10:30:00'",
    "STAMP IS NULL OR NOTES IS NOT NULL",
    "CAST(QTY AS VARCHAR(10)) = '12'",
    "CASE WHEN QTY > 5 THEN 'many' ELSE 'few' END = 'many'",
    "ABS(BIG - 100) < 5 AND MOD(QTY, 3) = 1",
    "LOWER(NAME) CONTAINS 'on' AND (QTY + 1) / 2 > 3",
    "COALESCE(NAME, 'none') <> '' AND -QTY < 0",
    "POSITION('a' IN NAME) > 0",
    "CURRENT_DATE > BORN",
    "NAME = ? AND QTY > ?",
    "COUNT(*) > 1",
    "SUM(QTY) + AVG(PRICE) > MAX(BIG)",
    "T.NAME = 'x'",
};

void WriteSeeds(const std::string& folder) {
  if (!vizara::fuzz::NeedsSeeds(folder.c_str())) return;
  const ParseFlags flagSets[] = {kFilterParseFlags,
                                 ParseFlags(kParseAggregates | kParseStar | kParsePredicates |
                                            kParseParameters | kParseQualifiedNames)};
  int number = 0;
  for (const char* text : kSeedTexts) {
    for (const ParseFlags flags : flagSets) {
      TExpressionParser parser(nullptr);
      parser.Functions = nullptr;
      TExpressionVerifier verifier(nullptr);
      verifier.Functions = nullptr;
      verifier.SetColumnResolver(nullptr, ResolveSeedColumn);
      std::unique_ptr<TExpToken> tree;
      try {
        parser.SetExpression(text, 1, 1);
        parser.NextToken();
        tree = parser.ParseExpression(flags);
        verifier.Verify(*tree, flags == kFilterParseFlags, true);
      } catch (const EVIZARAEngineError&) {
        continue;
      }
      for (const bool older : {false, true}) {
        if (older) DowngradeTokenKinds(tree.get());
        std::vector<uint8_t> wire;
        WriteExpression(tree.get(), wire);
        std::ofstream out(folder + "/seed-" + std::to_string(number++), std::ios::binary);
        const char first = older ? 1 : 0;
        out.write(&first, 1);
        out.write(reinterpret_cast<const char*>(wire.data()), std::streamsize(wire.size()));
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  if (const char* folder = vizara::fuzz::FirstCorpusFolder(*argc, *argv)) WriteSeeds(folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the numbering; the rest is the buffer.
  Exercise(data + 1, size - 1, (data[0] & 1) != 0);
  return 0;
}
