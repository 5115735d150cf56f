#include "engine/expr/exp_tree.h"

#include "engine/expr/exp_support.h"

namespace vizara {

std::unique_ptr<TExpToken> CopyExpression(const TExpToken* tree) {
  if (tree == nullptr) return nullptr;
  auto copy = std::make_unique<TExpToken>();
  copy->Assign(*tree);
  copy->Left = CopyExpression(tree->Left.get());
  copy->Right = CopyExpression(tree->Right.get());
  copy->Arguments.reserve(tree->Arguments.size());
  for (const auto& argument : tree->Arguments) {
    copy->Arguments.push_back(CopyExpression(argument.get()));
  }
  return copy;
}

void FreeExpression(std::unique_ptr<TExpToken>& tree) { tree.reset(); }

const TExpToken* LastTokenPosition(const TExpToken* tree) {
  while (tree != nullptr) {
    if (tree->Kind == kKindUnary) {
      if (!tree->Left) return tree;
      tree = tree->Left.get();
    } else if (tree->Kind == kKindBinary || tree->Kind == kKindCompare) {
      const TExpToken* left = LastTokenPosition(tree->Left.get());
      const TExpToken* right = LastTokenPosition(tree->Right.get());
      if (left == nullptr) return right != nullptr ? right : tree;
      if (right == nullptr) return left;
      if (left->Line > right->Line || (left->Line == right->Line && left->Column > right->Column)) {
        return left;
      }
      return right;
    } else {
      return tree;
    }
  }
  return tree;
}

uint8_t AggregateCode(std::string_view name) {
  static constexpr struct {
    std::string_view Name;
    uint8_t Code;
  } kAggregates[] = {{"SUM", kCodeSum}, {"RUNSUM", kCodeRunSum}, {"COUNT", kCodeCount},
                     {"MIN", kCodeMin}, {"MAX", kCodeMax},       {"AVG", kCodeAvg},
                     {"STDDEV", kCodeStdDev}};
  for (const auto& entry : kAggregates) {
    if (expsupport::SameKeyword(name, entry.Name)) return entry.Code;
  }
  return 0;
}

}  // namespace vizara
