// What the engine component hands between the engine core and a custom function
// handler: the text behind an argument that the expression evaluator passed as a long
// string, and the handler's variant result in the engine's native form of the
// function's declared result type.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/rtl/variant.h"

namespace vizara::components {

// The text of a long-string argument (empty for a stale handle), at most length bytes.
std::string ExpressionValueText(uint32_t handle, uint32_t length);

// False (SQL NULL) for an empty or null result, a result that does not convert to the
// declared type, and a text over 512 characters for a declared type other than BLOB,
// which has no room in the value buffer.
bool CustomFunctionResult(const framework::Variant& value, uint8_t resultType,
                          std::vector<uint8_t>& result);

}  // namespace vizara::components
