// Small helpers of the expression parser and verifier over the engine's text and
// number routines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vizara::expsupport {

// Integer and float literal readers of the SQL text forms ("." is the decimal point
// whatever the locale). Each returns false when the whole text is not such a number.
bool ParseInt32Text(std::string_view text, int32_t& value);
bool ParseInt64Text(std::string_view text, int64_t& value);
bool ParseFloatText(std::string_view text, double& value);

// Keyword comparison: ASCII letters without regard to case, other bytes exactly.
bool SameKeyword(std::string_view a, std::string_view b);

// The engine's date and time literal conversion over a raw buffer: the
// zero-terminated SQL literal becomes the stored form of a date (2), time (10) or
// timestamp (11); false when the text does not read as one.
bool ConvertDateTimeLiteral(uint8_t* buffer, std::size_t bufferSize, uint8_t dataType);

}  // namespace vizara::expsupport
