// Operations on whole expression trees shared by filters, the SQL engine and the
// server: preparing a verified tree for repeated evaluation (folding column-free
// sub-trees into constants, prefix comparisons for trailing wildcards and simple LIKE
// patterns), tree comparison, the predicates the optimisers ask of a tree and their
// rewriting operations. Copy, free and the aggregate codes are in exp_tree.h.
//
// PrepareExpression never changes the given tree (sub-trees are folded from copies)
// and returns a new tree that its caller owns; it refers to no token of the given tree
// except through Owner, SourceTable and Parent.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/expr/exp_evaluator.h"
#include "engine/expr/exp_token.h"
#include "engine/expr/exp_tree.h"

namespace vizara {

// caseInsensitive and noPartialCompare are the filter options. Tokens of an unknown
// kind give null; an already prepared comparison (kind 3) keeps its preparation.
std::unique_ptr<TExpToken> PrepareExpression(const TExpToken* tree, IExpressionOwner* owner,
                                             const TColumnCallback& callback, LocaleId locale,
                                             bool caseInsensitive, bool noPartialCompare);
// The same from a tree the caller gives away: the constant items of IN lists move
// into the prepared tree instead of being copied, which gives the same tree.
std::unique_ptr<TExpToken> PrepareExpression(std::unique_ptr<TExpToken> tree,
                                             IExpressionOwner* owner,
                                             const TColumnCallback& callback, LocaleId locale,
                                             bool caseInsensitive, bool noPartialCompare);

// Evaluates the source tree once and returns a constant holding its value, converted
// to the reference's type when that conversion is exact (a value the reference's type
// cannot hold keeps its own type, so SmallCol = 40000 never matches 32767).
std::unique_ptr<TExpToken> EvaluateToConstant(const TExpToken& reference, TExpToken& source,
                                              void* record, IExpressionOwner* owner,
                                              const TColumnCallback& callback, LocaleId locale);

bool SameExpression(const TExpToken* a, const TExpToken* b);
TExpToken* FindFirstColumn(TExpToken* tree);

bool ContainsColumn(const TExpToken* tree);
bool ContainsNonAggregateColumn(const TExpToken* tree);
bool ContainsConstant(const TExpToken* tree);
bool ContainsNot(const TExpToken* tree);
bool ContainsTextSearch(const TExpToken* tree);
bool ContainsAggregate(const TExpToken* tree);

// Exchanges the codes > and <, >= and <=.
void MirrorCompareOperator(TExpToken& token);
TExpToken& SwapOperands(TExpToken& token);
TExpToken& ReverseComparison(TExpToken& token);
// Two tokens under different parents exchange their places (as Left, Right or an
// argument of the parent); nothing happens when either has no parent.
void SwapTokensInTree(TExpToken& a, TExpToken& b);
// A null tree becomes the condition; otherwise tree := tree AND condition.
void AppendAndCondition(std::unique_ptr<TExpToken>& tree, std::unique_ptr<TExpToken> condition);

}  // namespace vizara
