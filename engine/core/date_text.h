// Dates and times as text under caller-given formats: the readers and writers of
// delimited text import and export, the date-time formatter, and the regional
// readers behind the validity tests. Every routine that depends on regional
// conventions takes them as a LocaleFormatSettings record; none reads the process
// locale. Readers raise EConvertError with "'<text>' is not a valid ...".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/core/date_time.h"
#include "engine/core/format_settings.h"

namespace vizara {

// A year read from one or two digits, put into the hundred years that begin `window`
// years before `currentYear` (window 0: the current century).
int64_t ExpandTwoDigitYear(int64_t twoDigitYear, int32_t window, int32_t currentYear);

// The format gives the order of day, month and year ("dd.mm.yy": D, M, Y) and the
// separator (its first character that is no field letter and no blank).
TDateTime ParseDateWithFormat(std::string_view text, std::string_view dateFormat,
                              const LocaleFormatSettings& settings);
// The format gives the order of hours, minutes, seconds and milliseconds (H, M, S, Z),
// the separator, and with "AM"/"PM" in it the 12-hour form; seconds may be followed
// by "." and milliseconds.
TDateTime ParseTimeWithFormat(std::string_view text, std::string_view timeFormat);
// The text before the first blank as a date, the rest as a time.
TDateTime ParseTimestampWithFormats(std::string_view text, std::string_view dateFormat,
                                    std::string_view timeFormat,
                                    const LocaleFormatSettings& settings);

// The date-time formatter: d dd ddd dddd ddddd dddddd, m mm mmm mmmm (minutes right
// after an hour field), yy yyyy, h hh, n nn, s ss, z zzz, t tt, c, am/pm a/p ampm,
// "/" and ":" as the date and time characters, quoted literals.
std::string FormatDateTime(std::string_view format, TDateTime value,
                           const LocaleFormatSettings& settings);

// Readers under the regional conventions of `settings`: numbers separated by the date
// character in the order of the short date pattern (a missing year is the current
// one), times as hours, minutes, optional seconds and milliseconds with the time
// character and an optional morning or afternoon text.
TDateTime RegionalStrToDate(std::string_view text, const LocaleFormatSettings& settings);
TDateTime RegionalStrToTime(std::string_view text, const LocaleFormatSettings& settings);
TDateTime RegionalStrToDateTime(std::string_view text, const LocaleFormatSettings& settings);
bool IsValidRegionalDateStr(std::string_view text, const LocaleFormatSettings& settings);
bool IsValidRegionalTimeStr(std::string_view text, const LocaleFormatSettings& settings);
bool IsValidRegionalDateTimeStr(std::string_view text, const LocaleFormatSettings& settings);

// Value buffers. Types 2 (date, stored as 4 bytes), 10 (time, 4 bytes) and 11
// (timestamp, 8 bytes); any other type gives True and leaves the buffer unchanged.
//
// The buffer holds a null-terminated SQL literal, replaced by the stored form; a text
// that does not read stores the stored form of date-time 0 and gives False (so does a
// buffer too small for the stored form, which is then left as it is).
bool ConvertDateTimeLiteral(std::span<uint8_t> buffer, uint8_t type);
// The same with the import readers and the given formats.
bool ParseImportDateTime(std::span<uint8_t> buffer, uint8_t type, std::string_view dateFormat,
                         std::string_view timeFormat, const LocaleFormatSettings& settings);
// The buffer holds a stored value, replaced by its null-terminated text under the date
// format, the time format, or both joined by a blank; a value that does not format, or
// a text that does not fit, gives an empty text and False.
bool FormatExportDateTime(std::span<uint8_t> buffer, uint8_t type, std::string_view dateFormat,
                          std::string_view timeFormat, const LocaleFormatSettings& settings);

}  // namespace vizara
