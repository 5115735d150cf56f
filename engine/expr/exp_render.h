// ExpressionToText: an expression tree as text, for query plans and messages. No
// parentheses are written; constants and columns appear as their Text.
#pragma once

#include <string>

#include "engine/expr/exp_token.h"

namespace vizara {

// The tree as text (null gives the empty text).
std::string ExpressionToText(const TExpToken* tree);

}  // namespace vizara
