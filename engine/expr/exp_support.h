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

// Replaces the zero-terminated SQL literal in the buffer (at least 8 bytes) by the
// stored form of a date (2), time (10) or timestamp (11); false, with the stored form
// of date-time 0, when the text does not read as one. Other types: true, unchanged.
bool ConvertDateTimeLiteral(uint8_t* buffer, std::size_t bufferSize, uint8_t dataType);

}  // namespace vizara::expsupport
