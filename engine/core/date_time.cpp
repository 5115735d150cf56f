#include "engine/core/date_time.h"

#include <cmath>
#include <ctime>

#include "engine/core/convert_error.h"
#include "engine/core/number_text.h"
#include "platform/false_warnings.h"

namespace vizara {
namespace {

constexpr int64_t kDayNumberOf1970 = 719163;
constexpr double kMaxDays = 1.0e9;  // far beyond year 9999, well inside int32 day numbers

// Days since 1970-01-01 of a proleptic Gregorian date, for any year.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

int64_t DayNumber(int64_t y, int64_t m, int64_t d) {
  return DaysFromCivil(y, m, d) + kDayNumberOf1970;
}

int64_t DayNumberOf(TDateTime value) { return DateTimeToTimeStamp(value).Date; }

void YearMonthDayOfDay(int64_t dayNumber, int64_t& y, int& m, int& d) {
  CivilFromDays(dayNumber - kDayNumberOf1970, y, m, d);
}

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
    if (point != std::string_view::npos && !ReadInt(rest.substr(point + 1), msec)) return false;
  }
  if (twelveHour) {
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

bool IsLeapYear(int32_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysInMonth(int32_t year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool TryEncodeDate(int64_t year, int64_t month, int64_t day, TDateTime& value) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(static_cast<int32_t>(year), static_cast<int>(month))) {
    return false;
  }
  value = static_cast<double>(DayNumber(year, month, day) - kDateDelta);
  return true;
}

bool TryEncodeTime(int64_t hour, int64_t minute, int64_t second, int64_t msec,
                   TDateTime& value) {
  if (hour < 0 || hour >= 24 || minute < 0 || minute >= 60 || second < 0 || second >= 60 ||
      msec < 0 || msec >= 1000) {
    return false;
  }
  value = static_cast<double>(hour * 3600000 + minute * 60000 + second * 1000 + msec) /
          kMillisecondsPerDay;
  return true;
}

void DecodeDate(TDateTime value, int32_t& year, int& month, int& day) {
  int64_t dayNumber = DayNumberOf(value);
  if (dayNumber < 1) {
    year = 0;
    month = 0;
    day = 0;
    return;
  }
  int64_t y = 0;
  YearMonthDayOfDay(dayNumber, y, month, day);
  year = static_cast<int32_t>(y);
}

void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec) {
  int32_t ms = DateTimeToTimeStamp(value).Time;
  hour = ms / 3600000;
  minute = ms / 60000 % 60;
  second = ms / 1000 % 60;
  msec = ms % 1000;
}

int DayOfWeek(TDateTime value) {
  int64_t dayNumber = DayNumberOf(value);
  int64_t r = dayNumber % 7;
  if (r < 0) r += 7;
  return static_cast<int>(r) + 1;
}

TDateTime ComposeDateTime(TDateTime date, TDateTime time) {
  return date < 0 ? date - std::fabs(time) : date + time;
}

TTimeStamp DateTimeToTimeStamp(TDateTime value) {
  if (!std::isfinite(value) || std::fabs(value) > kMaxDays) {
    RaiseConvertError("'%s' is not a valid date and time", FloatToText(value, '.'));
  }
  double whole = std::trunc(value);
  double ms = std::nearbyint(std::fabs(value - whole) * kMillisecondsPerDay);
  TTimeStamp stamp;
  stamp.Date = kDateDelta + static_cast<int32_t>(whole);
  stamp.Time = static_cast<int32_t>(ms);
  if (stamp.Time >= kMillisecondsPerDay) {
    // Rounding reached midnight: it belongs to the following day.
    stamp.Time -= kMillisecondsPerDay;
    stamp.Date += 1;
  }
  return stamp;
}

TDateTime TimeStampToDateTime(const TTimeStamp& stamp) {
  if (stamp.Date < 1 || stamp.Time < 0 || stamp.Time >= kMillisecondsPerDay) {
    RaiseConvertError("'%s' is not a valid timestamp",
                      std::to_string(stamp.Date) + "." + std::to_string(stamp.Time));
  }
  double date = static_cast<double>(stamp.Date - kDateDelta);
  double time = static_cast<double>(stamp.Time) / kMillisecondsPerDay;
  return date < 0 ? date - time : date + time;
}

double TimeStampToMSecs(const TTimeStamp& stamp) {
  return static_cast<double>(stamp.Date) * kMillisecondsPerDay + stamp.Time;
}

TTimeStamp MSecsToTimeStamp(double msecs) {
  if (!std::isfinite(msecs) || std::fabs(msecs) > kMaxDays * kMillisecondsPerDay) {
    RaiseConvertError("'%s' is not a valid timestamp", FloatToText(msecs, '.'));
  }
  double days = std::trunc(msecs / kMillisecondsPerDay);
  TTimeStamp stamp;
  stamp.Date = static_cast<int32_t>(days);
  stamp.Time = static_cast<int32_t>(msecs - days * kMillisecondsPerDay);
  return stamp;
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
  if (code == kLastWeekdayCode) return d + 7 > DaysInMonth(y, m);
  int nth = code - kFirstWeekdayCode;  // 0 for the first
  return (d - 1) / 7 == nth;
}

int MondayBasedDayOfWeek(TDateTime date) { return (DayOfWeek(date) + 5) % 7 + 1; }

int DayNumberOfYear(TDateTime date) {
  int64_t day = DayNumberOf(date);
  int64_t y = 0;
  int m = 0, d = 0;
  YearMonthDayOfDay(day, y, m, d);
  return static_cast<int>(day - DayNumber(y, 1, 1) + 1);
}

namespace {

// Day number of the Monday that begins week 1 of the year; any year, so that the
// neighbours of years 1 and 9999 work too.
int64_t FirstWeekStartDay(int64_t year) {
  int64_t jan1 = DayNumber(year, 1, 1);
  int64_t mondayBased = ((jan1 - 1) % 7 + 7) % 7;  // 0 = Monday (day 1 was a Monday)
  int64_t firstMonday = jan1 + (7 - mondayBased) % 7;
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
  YearMonthDayOfDay(day, y, m, d);
  int64_t start = FirstWeekStartDay(y + 1);
  if (day < start) start = FirstWeekStartDay(y);
  if (day < start) start = FirstWeekStartDay(y - 1);
  int n = static_cast<int>(static_cast<uint16_t>(day - start + 1));
  return n % 7 == 0 ? n / 7 : n / 7 + 1;
}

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
