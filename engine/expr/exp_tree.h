// Routines over whole expression trees: deep copy, freeing, the last-placed token
// for error positions, and the codes of aggregate names.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/expr/exp_token.h"

namespace vizara {

// A deep copy (null gives null). Line and Column of the copies are 0.
std::unique_ptr<TExpToken> CopyExpression(const TExpToken* tree);

// Frees the tree and clears the reference.
void FreeExpression(std::unique_ptr<TExpToken>& tree);

// The token that stands last in the text: for a unary operator that of its operand,
// for binary and compare operators the later of the two operands' results (the
// right one on a tie), for every other token the token itself.
const TExpToken* LastTokenPosition(const TExpToken* tree);

// SUM 21, RUNSUM 22, COUNT 23, MIN 24, MAX 25, AVG 26, STDDEV 27 (without regard to
// case); any other name 0.
uint8_t AggregateCode(std::string_view name);

}  // namespace vizara
