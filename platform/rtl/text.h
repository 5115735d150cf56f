// Text helpers of the run time: single-byte engine text (Windows-1252 under locale 0),
// compared without regard to case through the platform layer's fixed case tables, and
// message patterns filled without ever reading an argument as a format.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vizara::framework {

// -1, 0 or 1, ignoring case.
int CompareText(std::string_view a, std::string_view b);
bool SameText(std::string_view a, std::string_view b);
std::string UpperCase(std::string_view text);
std::string LowerCase(std::string_view text);
std::string Trim(std::string_view text);
std::string TrimRight(std::string_view text);

// Replaces each "%s", "%d" or "%u" of the pattern, in order, by the next argument.
std::string FormatMessage(std::string_view pattern, std::initializer_list<std::string_view> args);

std::string IntToStr(int64_t value);
// Raises EConvertError "'%s' is not a valid integer value".
int64_t StrToInt64(std::string_view text);
int32_t StrToInt(std::string_view text);
bool TryStrToInt64(std::string_view text, int64_t& value);
// The shortest text that reads back as the same double, "." as decimal separator,
// without exponent for magnitudes from 1e-5 to 1e15.
std::string FloatToStr(double value);
// Raises EConvertError "'%s' is not a valid floating point value".
double StrToFloat(std::string_view text);
bool TryStrToFloat(std::string_view text, double& value);

// ";"-separated names: the pieces, blanks around each removed, empty pieces dropped.
std::vector<std::string> SplitNames(std::string_view names);

}  // namespace vizara::framework
