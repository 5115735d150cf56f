// The run-time library's own failures that are not engine errors: a text that does
// not convert (EConvertError) and a floating-point or currency result that cannot be
// represented (EMathError). Callers that report them to a user treat them as foreign
// exceptions of the engine (code 11047), so they stay outside the engine's error path.
#pragma once

#include <string>
#include <string_view>

#include "platform/exceptions.h"

namespace vizara {

// Throws EConvertError with `format`, whose one "%s" is replaced by `text` (the text
// is inserted as it is, never read as a format).
[[noreturn]] void RaiseConvertError(std::string_view format, std::string_view text);

// "Floating point overflow": a result outside the double, 64-bit or currency range.
[[noreturn]] void RaiseFloatOverflow();
// "Invalid floating point operation": a NaN or infinity where a number is needed.
[[noreturn]] void RaiseInvalidFloatOp();

// Messages of the conversions that are not dates, times or booleans.
inline constexpr std::string_view kInvalidIntegerText = "'%s' is not a valid integer value";
inline constexpr std::string_view kInvalidFloatText = "'%s' is not a valid floating point value";

}  // namespace vizara
