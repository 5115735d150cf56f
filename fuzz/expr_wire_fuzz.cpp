// Reads arbitrary bytes as the wire form of an expression, in the current and in the
// older kind numbering. A damaged buffer must raise an engine error; a buffer that
// reads must write back to exactly the same bytes, copy, compare and render, and may
// be evaluated (the platform's arithmetic errors are expected outcomes there).
// Anything else (a crash, a sanitizer report, a foreign exception, a leak) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/core/convert_error.h"
#include "engine/core/engine_error.h"
#include "engine/expr/exp_evaluator.h"
#include "engine/expr/exp_prepare.h"
#include "engine/expr/exp_render.h"
#include "engine/expr/exp_tree.h"
#include "engine/expr/exp_wire.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the numbering; the rest is the buffer.
  Exercise(data + 1, size - 1, (data[0] & 1) != 0);
  return 0;
}
