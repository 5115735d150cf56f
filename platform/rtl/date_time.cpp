/*
 * Adds strict text forms and throwing encoders to the platform's date arithmetic. The parsers
 * share a cursor that each step moves past what it has read, and they leave the range checks of
 * the calendar and clock to TryEncodeDate and TryEncodeTime. The public readers trim the text, run
 * the parsers and then require the cursor to stand at the end, which is what refuses trailing
 * characters. Failures are reported with the caller's untrimmed text.
 */
#include "platform/rtl/date_time.h"

#include <cmath>
#include <cstdio>

#include "platform/exceptions.h"
#include "platform/rtl/text.h"
#include "platform/system.h"
#include "platform/false_warnings.h"

namespace vizara::framework {
namespace {

[[noreturn]] void BadText(std::string_view pattern, std::string_view text) {
  throw EConvertError(FormatMessage(pattern, {text}));
}

// Reads an unsigned decimal number of at most `maxDigits` digits at `pos`.
bool ReadNumber(std::string_view text, std::size_t& pos, int maxDigits, int& value) {
  int digits = 0;
  value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < maxDigits) {
    value = value * 10 + (text[pos] - '0');
    ++pos;
    ++digits;
  }
  // At least one digit is required. Digits past maxDigits stay unread, so the caller's next
  // separator or end check refuses them.
  return digits > 0;
}

bool ParseDate(std::string_view text, std::size_t& pos, TDateTime& value) {
  int year = 0, month = 0, day = 0;
  // One to four digits are taken as they stand, with no century added: "24-1-2" is in the year 24.
  if (!ReadNumber(text, pos, 4, year)) return false;
  if (pos >= text.size() || (text[pos] != '-' && text[pos] != '/')) return false;
  // The second separator has to match the first, so "2024-01/02" is refused.
  const char separator = text[pos++];
  if (!ReadNumber(text, pos, 2, month)) return false;
  if (pos >= text.size() || text[pos] != separator) return false;
  ++pos;
  if (!ReadNumber(text, pos, 2, day)) return false;
  return TryEncodeDate(year, month, day, value);
}

bool ParseTime(std::string_view text, std::size_t& pos, TDateTime& value) {
  int hour = 0, minute = 0, second = 0, msec = 0;
  if (!ReadNumber(text, pos, 2, hour)) return false;
  if (pos >= text.size() || text[pos] != ':') return false;
  ++pos;
  if (!ReadNumber(text, pos, 2, minute)) return false;
  // Seconds are optional, and milliseconds can only follow seconds: "10:30" and "10:30:05.5" are
  // read.
  if (pos < text.size() && text[pos] == ':') {
    ++pos;
    if (!ReadNumber(text, pos, 2, second)) return false;
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      const std::size_t start = pos;
      if (!ReadNumber(text, pos, 3, msec)) return false;
      // Scales a short fraction to milliseconds by the number of digits read: ".5" gives 500 and
      // ".25" gives 250.
      for (std::size_t i = pos - start; i < 3; ++i) msec *= 10;
    }
  }
  return TryEncodeTime(hour, minute, second, msec, value);
}

}  // namespace

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime value = 0;
  if (!TryEncodeDate(year, month, day, value)) throw EConvertError("Invalid argument to date encode");
  return value;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
  TDateTime value = 0;
  if (!TryEncodeTime(hour, minute, second, msec, value)) {
    throw EConvertError("Invalid argument to time encode");
  }
  return value;
}

// Both functions cut toward zero, so the time of day stays positive before day 0: -1.25 splits
// into day -1 and time 0.25.
TDateTime DateOf(TDateTime value) { return std::trunc(value); }
TDateTime TimeOf(TDateTime value) { return std::fabs(value - std::trunc(value)); }

std::string DateToStr(TDateTime value) {
  int year = 0, month = 0, day = 0;
  DecodeDate(value, year, month, day);
  // Four year digits are all that the readers take back.
  if (year < 1 || year > 9999) {
    throw EConvertError(FormatMessage("'%s' is not a valid timestamp", {FloatToStr(value)}));
  }
  // The year check above keeps the text at ten characters, within this buffer.
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", year, month, day);
  return buffer;
}

std::string TimeToStr(TDateTime value) {
  int hour = 0, minute = 0, second = 0, msec = 0;
  DecodeTime(value, hour, minute, second, msec);
  char buffer[24];
  if (msec != 0) {
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03d", hour, minute, second, msec);
  } else {
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", hour, minute, second);
  }
  return buffer;
}

std::string DateTimeToStr(TDateTime value) {
  // Midnight is judged by the stamp's Time, not by the raw fraction of the double.
  const TTimeStamp stamp = DateTimeToTimeStamp(value);
  std::string text = DateToStr(value);
  VZ_FALSE_WARNING_BEGIN("-Wrestrict")
  if (stamp.Time != 0) text += " " + TimeToStr(value);
  VZ_FALSE_WARNING_END
  return text;
}

TDateTime StrToDate(std::string_view text) {
  const std::string trimmed = Trim(text);
  std::size_t pos = 0;
  TDateTime value = 0;
  if (!ParseDate(trimmed, pos, value) || pos != trimmed.size()) BadText("'%s' is not a valid date", text);
  return value;
}

TDateTime StrToTime(std::string_view text) {
  const std::string trimmed = Trim(text);
  std::size_t pos = 0;
  TDateTime value = 0;
  if (!ParseTime(trimmed, pos, value) || pos != trimmed.size()) BadText("'%s' is not a valid time", text);
  return value;
}

TDateTime StrToDateTime(std::string_view text) {
  const std::string trimmed = Trim(text);
  std::size_t pos = 0;
  TDateTime date = 0;
  TDateTime time = 0;
  bool ok = ParseDate(trimmed, pos, date);
  // A date alone is complete and keeps time 0. Anything after it has to parse as a time, since
  // Trim has already removed trailing blanks.
  if (ok && pos < trimmed.size()) {
    while (pos < trimmed.size() && trimmed[pos] == ' ') ++pos;
    ok = ParseTime(trimmed, pos, time);
  }
  if (!ok || pos != trimmed.size()) BadText("'%s' is not a valid date and time", text);
  return ComposeDateTime(date, time);
}

TDateTime Now() { return NowLocal(); }

}  // namespace vizara::framework
