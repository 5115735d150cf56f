/*
 * Reads and writes dates and times as SQL text and does the calendar and interval arithmetic on
 * them. The two TryRead functions split the text and give False on failure; the SQLStrTo functions
 * turn that into EConvertError, and the IsValid functions turn the exception back into a bool. The
 * calendar functions work on whole day numbers, the interval functions on differences of days and
 * milliseconds of the day.
 */
#include "engine/core/date_time.h"

#include <cmath>
#include <ctime>

#include "engine/core/convert_error.h"
#include "engine/core/number_text.h"
#include "platform/false_warnings.h"

namespace vizara {
namespace {

int64_t DayNumberOf(TDateTime value) { return DateTimeToTimeStamp(value).Date; }

std::string TwoDigits(int value) {
  std::string s = std::to_string(value);
  return s.size() < 2 ? "0" + s : s;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

bool ReadInt(std::string_view text, int64_t& value) { return TryTextToInt64(text, value); }

// Finds `marker` (upper case) in the upper-cased text.
size_t FindUpper(std::string_view text, std::string_view marker) {
  for (size_t i = 0; i + marker.size() <= text.size(); ++i) {
    bool same = true;
    for (size_t k = 0; k < marker.size() && same; ++k) {
      char c = text[i + k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      same = c == marker[k];
    }
    if (same) return i;
  }
  return std::string_view::npos;
}

bool TryReadSQLTime(std::string_view original, TDateTime& value) {
  std::string text(original);
  bool twelveHour = false;
  int offset = 0;
  // AM is looked for first, then PM, anywhere in the text and in either case. The letters are cut
  // out before the numbers are read, so "2:30 PM" leaves "2:30" and a blank to trim.
  size_t at = FindUpper(text, "AM");
  if (at != std::string::npos) {
    twelveHour = true;
  } else {
    at = FindUpper(text, "PM");
    if (at != std::string::npos) {
      twelveHour = true;
      offset = 12;
    }
  }
  if (twelveHour) text.erase(at, 2);
  std::string_view rest = TrimBlanks(text);

  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return false;
  int64_t hour = 0, minute = 0, second = 0, msec = 0;
  if (!ReadInt(rest.substr(0, colon), hour)) return false;
  rest.remove_prefix(colon + 1);
  colon = rest.find(':');
  if (!ReadInt(rest.substr(0, colon), minute)) return false;
  if (colon != std::string_view::npos) {
    rest.remove_prefix(colon + 1);
    size_t point = rest.find('.');
    if (!ReadInt(rest.substr(0, point), second)) return false;
    // The digits after the point are a whole number of milliseconds; TimeToSQLStr writes all
    // three, and ".007" reads as 7.
    if (point != std::string_view::npos && !ReadInt(rest.substr(point + 1), msec)) return false;
  }
  if (twelveHour) {
    // Hour 12 begins each half of the day: 12 AM becomes 0 and 12 PM stays 12, while 2 PM becomes
    // 14.
    if (hour == 12) {
      if (offset == 0) hour = 0;
    } else {
      hour += offset;
    }
  }
  return TryEncodeTime(hour, minute, second, msec, value);
}

bool TryReadSQLDate(std::string_view text, TDateTime& value) {
  size_t first = text.find('-');
  if (first == std::string_view::npos) return false;
  size_t second = text.find('-', first + 1);
  if (second == std::string_view::npos) return false;
  int64_t y = 0, m = 0, d = 0;
  if (!ReadInt(text.substr(0, first), y) || !ReadInt(text.substr(first + 1, second - first - 1), m) ||
      !ReadInt(text.substr(second + 1), d)) {
    return false;
  }
  return TryEncodeDate(y, m, d, value);
}

// Runs a reader for its exception alone and drops the value. Exceptions of other types pass
// through to the caller.
template <typename Fn>
bool Converts(Fn&& fn) {
  try {
    fn();
    return true;
  } catch (const EConvertError&) {
    return false;
  }
}

}  // namespace

// Day number 1 is a Monday, so the remainder is 0 for a Sunday and 1 for a Monday. A negative day
// number leaves a negative remainder, which is moved into 0 to 6.
int DayOfWeek(TDateTime value) {
  int64_t dayNumber = DayNumberOf(value);
  int64_t r = dayNumber % 7;
  if (r < 0) r += 7;
  return static_cast<int>(r) + 1;
}

std::string DateToSQLStr(TDateTime value) {
  int32_t y = 0;
  int m = 0, d = 0;
  DecodeDate(value, y, m, d);
  std::string year = std::to_string(y);
  if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
  return year + "-" + TwoDigits(m) + "-" + TwoDigits(d);
}

std::string TimeToSQLStr(int mode, TDateTime value) {
  int h = 0, n = 0, s = 0, ms = 0;
  DecodeTime(value, h, n, s, ms);
  bool twentyFour = mode == 1;
  int shownHour = h;
  if (!twentyFour) shownHour = h % 12 == 0 ? 12 : h % 12;
  std::string text = TwoDigits(shownHour) + ":" + TwoDigits(n);
  // Milliseconds force the seconds out, so that no part of the time is lost.
  if (s != 0 || ms != 0) {
    VZ_FALSE_WARNING_BEGIN("-Wrestrict")
    text += ":" + TwoDigits(s);
    VZ_FALSE_WARNING_END
    if (ms != 0) {
      // Padded on the left to three digits: 7 gives ".007". This relies on at most three digits,
      // since 3 minus the size is unsigned and would wrap.
      std::string z = std::to_string(ms);
      VZ_FALSE_WARNING_BEGIN("-Wrestrict")
      text += "." + std::string(3 - z.size(), '0') + z;
      VZ_FALSE_WARNING_END
    }
  }
  if (!twentyFour) text += h >= 12 ? " PM" : " AM";
  return text;
}

std::string TimestampToSQLStr(int mode, TDateTime value) {
  return DateToSQLStr(value) + " " + TimeToSQLStr(mode, value);
}

TDateTime SQLStrToDate(std::string_view text) {
  TDateTime value = 0;
  if (!TryReadSQLDate(text, value)) RaiseConvertError("'%s' is not a valid date", text);
  return value;
}

TDateTime SQLStrToTime(std::string_view text) {
  TDateTime value = 0;
  if (!TryReadSQLTime(text, value)) RaiseConvertError("'%s' is not a valid time", text);
  return value;
}

TDateTime SQLStrToTimestamp(std::string_view text) {
  // The first blank splits, so the time part may hold its own blank before AM or PM. The parts are
  // read separately, and an error names just the part that failed.
  size_t blank = text.find(' ');
  if (blank == std::string_view::npos) {
    if (text.find(':') != std::string_view::npos) return SQLStrToTime(text);
    return SQLStrToDate(text);
  }
  TDateTime date = SQLStrToDate(text.substr(0, blank));
  TDateTime time = SQLStrToTime(text.substr(blank + 1));
  return ComposeDateTime(date, time);
}

bool IsValidDateStr(std::string_view text) {
  return Converts([&] { SQLStrToDate(text); });
}

bool IsValidTimeStr(std::string_view text) {
  return Converts([&] { SQLStrToTime(text); });
}

bool IsValidTimestampStr(std::string_view text) {
  return Converts([&] { SQLStrToTimestamp(text); });
}

namespace {

struct Difference {
  double Days;
  double MSecs;
};

// The two differences can have opposite signs: 23:00 to 01:00 the next day is 1 day and
// -79,200,000 ms. Callers therefore add them before truncating, which gives 2 hours here.
Difference Between(TDateTime from, TDateTime to) {
  TTimeStamp a = DateTimeToTimeStamp(from);
  TTimeStamp b = DateTimeToTimeStamp(to);
  return {static_cast<double>(static_cast<int64_t>(b.Date) - a.Date),
          static_cast<double>(static_cast<int64_t>(b.Time) - a.Time)};
}

}  // namespace

int64_t ElapsedSeconds(TDateTime from, TDateTime to) {
  Difference d = Between(from, to);
  return static_cast<int64_t>(std::trunc(d.Days * 86400 + d.MSecs / 1000));
}

int64_t ElapsedHours(TDateTime from, TDateTime to) {
  Difference d = Between(from, to);
  return static_cast<int64_t>(std::trunc(d.Days * 24 + d.MSecs / 3600000));
}

// Counts full 24-hour spans, not midnights passed: 23:00 to 01:00 the next day gives 0.
int64_t ElapsedDays(TDateTime from, TDateTime to) {
  Difference d = Between(from, to);
  return static_cast<int64_t>(std::trunc(d.Days + d.MSecs / 86400000));
}

int64_t ElapsedWeeks(TDateTime from, TDateTime to) {
  Difference d = Between(from, to);
  return static_cast<int64_t>(std::trunc(d.Days / 7 + d.MSecs / 604800000));
}

bool IsNthWeekdayOfMonth(uint8_t code, int weekday, TDateTime date) {
  if (code < kFirstWeekdayCode || code > kLastWeekdayCode) return false;
  if (DayOfWeek(date) != weekday) return false;
  int32_t y = 0;
  int m = 0, d = 0;
  DecodeDate(date, y, m, d);
  // The last such weekday has no other 7 days later in the month: in a month of 30 days it falls
  // on day 24 to 30.
  if (code == kLastWeekdayCode) return d + 7 > DaysInMonth(y, m);
  int nth = code - kFirstWeekdayCode;  // 0 for the first
  // Days 1 to 7 hold the first of each weekday, days 8 to 14 the second. A fifth one, from day 29
  // on, matches just the last-weekday code.
  return (d - 1) / 7 == nth;
}

// Sunday, 1, gives 6 % 7 + 1 = 7; Monday, 2, gives 7 % 7 + 1 = 1.
int MondayBasedDayOfWeek(TDateTime date) { return (DayOfWeek(date) + 5) % 7 + 1; }

int DayNumberOfYear(TDateTime date) {
  int64_t day = DayNumberOf(date);
  int64_t y = 0;
  int m = 0, d = 0;
  DateOfDayNumber(day, y, m, d);
  return static_cast<int>(day - DayNumberOfDate(y, 1, 1) + 1);
}

namespace {

// Day number of the Monday that begins week 1 of the year; any year, so that the
// neighbours of years 1 and 9999 work too.
int64_t FirstWeekStartDay(int64_t year) {
  int64_t jan1 = DayNumberOfDate(year, 1, 1);
  int64_t mondayBased = ((jan1 - 1) % 7 + 7) % 7;  // 0 = Monday (day 1 was a Monday)
  int64_t firstMonday = jan1 + (7 - mondayBased) % 7;
  // A first Monday after 4 January means that week 1 began the Monday before. 1 January 2021 was a
  // Friday, so week 1 begins on the 4th; in 2020 it was a Wednesday, so the 6th moves back to 30
  // December 2019.
  return firstMonday - jan1 <= 3 ? firstMonday : firstMonday - 7;
}

}  // namespace

TDateTime FirstWeekStart(int32_t year) {
  return static_cast<double>(FirstWeekStartDay(year) - kDateDelta);
}

int WeekOfYear(TDateTime date) {
  int64_t day = DayNumberOf(date);
  int64_t y = 0;
  int m = 0, d = 0;
  DateOfDayNumber(day, y, m, d);
  // The next year is tried first, since late December can already be in its week 1, and the
  // previous year last, since early January can still be in its final week: 1 January 2021 is day
  // 369 counted from 30 December 2019, so week 53.
  int64_t start = FirstWeekStartDay(y + 1);
  if (day < start) start = FirstWeekStartDay(y);
  if (day < start) start = FirstWeekStartDay(y - 1);
  int n = static_cast<int>(static_cast<uint16_t>(day - start + 1));
  return n % 7 == 0 ? n / 7 : n / 7 + 1;
}

// These functions split one span into parts, each working on what the larger units leave, with a
// year fixed at 365 days. 90,061,001 ms gives 0 years and 1 of each other unit; 366 days give 1
// year and 1 day.
int64_t YearsFromMSecs(int64_t msecs) { return msecs / 31536000000; }
int64_t DaysFromMSecs(int64_t msecs) { return msecs % 31536000000 / 86400000; }
int64_t HoursFromMSecs(int64_t msecs) { return msecs % 31536000000 % 86400000 / 3600000; }
int64_t MinsFromMSecs(int64_t msecs) { return msecs % 31536000000 % 86400000 % 3600000 / 60000; }
int64_t SecsFromMSecs(int64_t msecs) {
  return msecs % 31536000000 % 86400000 % 3600000 % 60000 / 1000;
}
int64_t MSecsFromMSecs(int64_t msecs) {
  return msecs % 31536000000 % 86400000 % 3600000 % 60000 % 1000;
}

int32_t CurrentYear() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

}  // namespace vizara
