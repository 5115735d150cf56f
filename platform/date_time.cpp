/*
 * Converts between calendar dates, clock times, date-time doubles and time stamps. Two helpers map
 * civil dates to days since 1970 and back, and the day-number functions shift that count so that 1
 * January of year 1 is day 1. DecodeDate and DecodeTime both go through DateTimeToTimeStamp, so
 * they agree on one rounded millisecond. Nothing is kept between calls.
 */
#include "platform/date_time.h"

#include <charconv>
#include <cmath>
#include <string>

#include "platform/exceptions.h"

namespace vizara {
namespace {

constexpr int64_t kDayNumberOf1970 = 719163;
constexpr double kMaxDays = 1.0e9;  // far beyond year 9999, well inside int32 day numbers

// Days since 1970-01-01 of a proleptic Gregorian date, for any year.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so the leap day comes last and one formula covers the month
  // lengths. For 1 January 1970, y becomes 1969, era 4, doy 306 and doe 135080, giving 584388 +
  // 135080 - 719468 = 0.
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
  // Takes out the leap days before dividing by 365. On the last day of an era, doe 146096, this is
  // (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would be 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

[[noreturn]] void RaiseInvalid(std::string_view what, const std::string& text) {
  throw EConvertError("'" + text + "' is not a valid " + std::string(what));
}

std::string NumberText(double value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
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

int64_t DayNumberOfDate(int64_t year, int64_t month, int64_t day) {
  return DaysFromCivil(year, month, day) + kDayNumberOf1970;
}

void DateOfDayNumber(int64_t dayNumber, int64_t& year, int& month, int& day) {
  CivilFromDays(dayNumber - kDayNumberOf1970, year, month, day);
}

bool TryEncodeDate(int64_t year, int64_t month, int64_t day, TDateTime& value) {
  // The ranges are tested before the narrowing casts, so a huge year cannot wrap into a valid one.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(static_cast<int32_t>(year), static_cast<int>(month))) {
    return false;
  }
  value = static_cast<double>(DayNumberOfDate(year, month, day) - kDateDelta);
  return true;
}

bool TryEncodeTime(int64_t hour, int64_t minute, int64_t second, int64_t msec,
                   TDateTime& value) {
  if (hour < 0 || hour >= 24 || minute < 0 || minute >= 60 || second < 0 || second >= 60 ||
      msec < 0 || msec >= 1000) {
    return false;
  }
  value = static_cast<double>(hour * 3600000 + minute * 60000 + second * 1000 + msec) /
          kMSecsPerDay;
  return true;
}

void DecodeDate(TDateTime value, int32_t& year, int& month, int& day) {
  // A time that rounds up to midnight already counts as the next day here, matching the zero time
  // DecodeTime gives.
  const int64_t dayNumber = DateTimeToTimeStamp(value).Date;
  if (dayNumber < 1) {
    year = 0;
    month = 0;
    day = 0;
    return;
  }
  int64_t y = 0;
  DateOfDayNumber(dayNumber, y, month, day);
  year = static_cast<int32_t>(y);
}

void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec) {
  const int32_t ms = DateTimeToTimeStamp(value).Time;
  hour = ms / 3600000;
  minute = ms / 60000 % 60;
  second = ms / 1000 % 60;
  msec = ms % 1000;
}

TDateTime ComposeDateTime(TDateTime date, TDateTime time) {
  return date < 0 ? date - std::fabs(time) : date + time;
}

TTimeStamp DateTimeToTimeStamp(TDateTime value) {
  // NaN fails every comparison, so the magnitude test alone would let it reach the integer casts.
  if (!std::isfinite(value) || std::fabs(value) > kMaxDays) {
    RaiseInvalid("date and time", NumberText(value));
  }
  // The day and the time of day are taken apart before rounding: rounding the whole
  // value's milliseconds would floor a negative value to the day before its own, and
  // its product with the day length would lose the millisecond for late years.
  const double whole = std::trunc(value);
  const double ms = std::nearbyint(std::fabs(value - whole) * kMSecsPerDay);
  TTimeStamp stamp;
  stamp.Date = kDateDelta + static_cast<int32_t>(whole);
  stamp.Time = static_cast<int32_t>(ms);
  if (stamp.Time >= kMSecsPerDay) {
    // Rounding reached midnight: it belongs to the following day.
    stamp.Time -= kMSecsPerDay;
    stamp.Date += 1;
  }
  return stamp;
}

TDateTime TimeStampToDateTime(const TTimeStamp& stamp) {
  if (stamp.Date < 1 || stamp.Time < 0 || stamp.Time >= kMSecsPerDay) {
    RaiseInvalid("timestamp", std::to_string(stamp.Date) + "." + std::to_string(stamp.Time));
  }
  const double date = static_cast<double>(stamp.Date - kDateDelta);
  const double time = static_cast<double>(stamp.Time) / kMSecsPerDay;
  // Day 693593 with 21600000 ms gives -1 - 0.25 = -1.25; adding would give -0.75, which is 18:00
  // on the following day.
  return date < 0 ? date - time : date + time;
}

double TimeStampToMSecs(const TTimeStamp& stamp) {
  // The cast comes before the product, which would overflow int32 from day 25 on.
  return static_cast<double>(stamp.Date) * kMSecsPerDay + stamp.Time;
}

TTimeStamp MSecsToTimeStamp(double msecs) {
  if (!std::isfinite(msecs) || std::fabs(msecs) > kMaxDays * kMSecsPerDay) {
    RaiseInvalid("timestamp", NumberText(msecs));
  }
  const double days = std::trunc(msecs / kMSecsPerDay);
  TTimeStamp stamp;
  stamp.Date = static_cast<int32_t>(days);
  // A count of -86400001 gives Date -1 and Time -1.
  stamp.Time = static_cast<int32_t>(msecs - days * kMSecsPerDay);
  return stamp;
}

}  // namespace vizara
