// Text forms of integers, floats, currency values and booleans.
//
// Three families: the run-time forms that follow a decimal character the caller
// gives (CurrencyToText, TextToFloat, ...); the SQL literal forms (…SQLStr…), which are
// fixed and never depend on regional conventions; and the forms of delimited text
// import and export, whose decimal separator is chosen per import or export.
//
// Float text is the shortest form that reads back to the same double. Currency text
// has up to four decimals and no trailing zeros. Failures to read a text raise
// EConvertError (convert_error.h); nothing here reads the process locale.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/core/format_settings.h"

namespace vizara {

// ---- run-time forms -------------------------------------------------------------

// Optional leading blanks, an optional sign and decimal digits; nothing after them.
bool TryTextToInt64(std::string_view text, int64_t& value);
int32_t TextToInt32(std::string_view text);  // raises "'%s' is not a valid integer value"
int64_t TextToInt64(std::string_view text);

// Digits, at most one decimal character, an optional exponent ("E" or "e", a sign,
// digits), leading and trailing blanks allowed; no thousands separators. A value
// beyond the double range fails; one too small for it reads as 0.
bool TryTextToFloat(std::string_view text, char decimalChar, double& value);
double TextToFloat(std::string_view text, char decimalChar);
// As TextToFloat, read exactly to ten-thousandths (further digits round half to even);
// a value outside the currency range fails.
bool TryTextToCurrency(std::string_view text, char decimalChar, int64_t& value);
int64_t TextToCurrency(std::string_view text, char decimalChar);

// Shortest round-trip digits; plain notation for magnitudes from 1E-4 to below 1E15,
// else "d.dddE<exponent>"; "NAN", "INF", "-INF"; both zeros give "0".
std::string FloatToText(double value, char decimalChar);
std::string CurrencyToText(int64_t value, char decimalChar);

// ---- SQL literal forms ----------------------------------------------------------

std::string BooleanToSQLStr(bool flag);  // "True" or "False"
std::string FloatToSQLStr(double value);
std::string CurrToSQLStr(int64_t value);
bool SQLStrToBoolean(std::string_view text);  // raises "'%s' is not a valid boolean"
double SQLStrToFloat(std::string_view text);
int64_t SQLStrToCurr(std::string_view text);

bool IsValidWordStr(std::string_view text);
bool IsValidSmallIntStr(std::string_view text);
bool IsValidIntegerStr(std::string_view text);
bool IsValidLargeIntStr(std::string_view text);
bool IsValidBooleanStr(std::string_view text);
bool IsValidFloatStr(std::string_view text);
bool IsValidCurrStr(std::string_view text);

// ---- import and export ----------------------------------------------------------

// The separator stands for the decimal character of `settings`.
double ParseFloatWithSeparator(std::string_view text, char separator,
                               const LocaleFormatSettings& settings);
int64_t ParseCurrWithSeparator(std::string_view text, char separator,
                               const LocaleFormatSettings& settings);
std::string FormatFloatWithSeparator(char separator, double value);
std::string FormatCurrWithSeparator(char separator, int64_t value);

// `buffer` holds a null-terminated text on entry (read up to its terminator or the
// buffer's end). For type 7 it is replaced by the float (8 bytes), for type 8 by the
// BCD value (34 bytes) with `places` decimals; a text that does not read, or a buffer
// too small for the value, stores 0 (as much of it as fits) and gives False. Other
// types: True, the buffer unchanged.
bool ParseImportNumber(std::span<uint8_t> buffer, uint8_t type, uint8_t places,
                       char separator, const LocaleFormatSettings& settings);
// `buffer` holds a stored float or BCD value on entry; it is replaced by its
// null-terminated text. A text that does not fit gives an empty text and False.
// Other types: True, the buffer unchanged.
bool FormatExportNumber(std::span<uint8_t> buffer, uint8_t type, char separator);

}  // namespace vizara
