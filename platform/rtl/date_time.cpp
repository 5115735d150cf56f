#include "platform/rtl/date_time.h"

#include <cmath>
#include <cstdio>

#include "platform/exceptions.h"
#include "platform/rtl/text.h"
#include "platform/system.h"
#include "platform/false_warnings.h"

namespace vizara::framework {
namespace {

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Day number (1 January of year 1 is day 1) of a valid date.
int32_t DayNumber(int year, int month, int day) {
  int32_t days = day;
  for (int m = 1; m < month; ++m) days += DaysInMonth(year, m);
  const int32_t y = year - 1;
  return days + y * 365 + y / 4 - y / 100 + y / 400;
}

void FromDayNumber(int32_t number, int& year, int& month, int& day) {
  // Walk whole 400-, 100-, 4- and 1-year periods, as the Gregorian cycle repeats.
  int32_t n = number - 1;
  int32_t y = 1;
  y += (n / 146097) * 400;
  n %= 146097;
  int32_t centuries = n / 36524;
  if (centuries == 4) centuries = 3;
  y += centuries * 100;
  n -= centuries * 36524;
  y += (n / 1461) * 4;
  n %= 1461;
  int32_t years = n / 365;
  if (years == 4) years = 3;
  y += years;
  n -= years * 365;
  year = y;
  month = 1;
  while (n >= DaysInMonth(year, month)) {
    n -= DaysInMonth(year, month);
    ++month;
  }
  day = n + 1;
}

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
  return digits > 0;
}

bool ParseDate(std::string_view text, std::size_t& pos, TDateTime& value) {
  int year = 0, month = 0, day = 0;
  if (!ReadNumber(text, pos, 4, year)) return false;
  if (pos >= text.size() || (text[pos] != '-' && text[pos] != '/')) return false;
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
  if (pos < text.size() && text[pos] == ':') {
    ++pos;
    if (!ReadNumber(text, pos, 2, second)) return false;
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      const std::size_t start = pos;
      if (!ReadNumber(text, pos, 3, msec)) return false;
      for (std::size_t i = pos - start; i < 3; ++i) msec *= 10;
    }
  }
  return TryEncodeTime(hour, minute, second, msec, value);
}

}  // namespace

TTimeStamp DateTimeToTimeStamp(TDateTime value) {
  if (!std::isfinite(value) || value < -693593.0 || value >= 2958466.0) {
    throw EConvertError(FormatMessage("'%s' is not a valid timestamp", {FloatToStr(value)}));
  }
  const double msecs = std::nearbyint(value * kMSecsPerDay);
  const int64_t total = int64_t(msecs);
  int64_t days = total / kMSecsPerDay;
  int64_t time = total % kMSecsPerDay;
  if (time < 0) time = -time;  // the fraction counts away from zero before 1899
  return TTimeStamp{int32_t(time), int32_t(days + kDateDelta)};
}

TDateTime TimeStampToDateTime(const TTimeStamp& stamp) {
  if (stamp.Date < 1 || stamp.Time < 0 || stamp.Time >= kMSecsPerDay) {
    throw EConvertError(FormatMessage("'%s.%s' is not a valid timestamp",
                                      {IntToStr(stamp.Date), IntToStr(stamp.Time)}));
  }
  const double day = double(stamp.Date - kDateDelta);
  const double fraction = double(stamp.Time) / kMSecsPerDay;
  return day < 0 ? day - fraction : day + fraction;
}

double TimeStampToMSecs(const TTimeStamp& stamp) {
  return double(stamp.Date) * kMSecsPerDay + stamp.Time;
}

TTimeStamp MSecsToTimeStamp(double msecs) {
  const double days = std::floor(msecs / kMSecsPerDay);
  return TTimeStamp{int32_t(msecs - days * kMSecsPerDay), int32_t(days)};
}

bool TryEncodeDate(int year, int month, int day, TDateTime& value) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month)) {
    return false;
  }
  value = double(DayNumber(year, month, day) - kDateDelta);
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& value) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      msec < 0 || msec > 999) {
    return false;
  }
  value = double(((hour * 60 + minute) * 60 + second) * 1000 + msec) / kMSecsPerDay;
  return true;
}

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

void DecodeDate(TDateTime value, int& year, int& month, int& day) {
  const TTimeStamp stamp = DateTimeToTimeStamp(value);
  FromDayNumber(stamp.Date, year, month, day);
}

void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec) {
  int32_t time = DateTimeToTimeStamp(value).Time;
  msec = time % 1000;
  time /= 1000;
  second = time % 60;
  time /= 60;
  minute = time % 60;
  hour = time / 60;
}

TDateTime DateOf(TDateTime value) { return std::trunc(value); }
TDateTime TimeOf(TDateTime value) { return std::fabs(value - std::trunc(value)); }

std::string DateToStr(TDateTime value) {
  int year = 0, month = 0, day = 0;
  DecodeDate(value, year, month, day);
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
  if (ok && pos < trimmed.size()) {
    while (pos < trimmed.size() && trimmed[pos] == ' ') ++pos;
    ok = ParseTime(trimmed, pos, time);
  }
  if (!ok || pos != trimmed.size()) BadText("'%s' is not a valid date and time", text);
  return date < 0 ? date - time : date + time;
}

TDateTime Now() { return NowLocal(); }

}  // namespace vizara::framework
