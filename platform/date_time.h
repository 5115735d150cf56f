// Date-time values and their time stamps: the calendar arithmetic that the engine's
// stored dates, times and timestamps and the data-set framework's fields share, so
// that a value written through either reads back the same through the other.
//
// A date-time value (TDateTime) is a double counting days since 30 December 1899; its
// whole part is the day and the magnitude of its fraction the time of day, also for
// days before 1899 (-1.25 is 29 December 1899, 06:00). A time stamp splits a value
// into a day number (1 January of year 1 is day 1, 30 December 1899 is day 693,594)
// and milliseconds since midnight; the stored timestamp is the day number x 86,400,000
// plus those milliseconds.
//
// Failures raise EConvertError. All routines are reentrant.
#pragma once

#include <cstdint>

namespace vizara {

using TDateTime = double;

inline constexpr int32_t kDateDelta = 693594;  // day number of 30 December 1899
inline constexpr int32_t kMSecsPerDay = 86400000;

struct TTimeStamp {
  int32_t Time = 0;  // milliseconds since midnight
  int32_t Date = 0;  // day number
  constexpr bool operator==(const TTimeStamp&) const = default;
};

bool IsLeapYear(int32_t year);
// 0 for a month outside 1 to 12.
int DaysInMonth(int32_t year, int month);

// The proleptic Gregorian calendar for any year, so that arithmetic next to years 1
// and 9999 works too: the day number of a date, and the date of a day number.
int64_t DayNumberOfDate(int64_t year, int64_t month, int64_t day);
void DateOfDayNumber(int64_t dayNumber, int64_t& year, int& month, int& day);

// Years 1 to 9999, a real month and day, hours below 24, minutes and seconds below
// 60, milliseconds below 1000; false (value untouched) otherwise.
bool TryEncodeDate(int64_t year, int64_t month, int64_t day, TDateTime& value);
bool TryEncodeTime(int64_t hour, int64_t minute, int64_t second, int64_t msec,
                   TDateTime& value);
// Year, month and day of the value's day; all 0 for a day number below 1.
void DecodeDate(TDateTime value, int32_t& year, int& month, int& day);
void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec);
// A date and a time of day as one value (the time counts away from zero on days
// before 1899, as the representation requires).
TDateTime ComposeDateTime(TDateTime date, TDateTime time);

// The time of day is rounded to the millisecond (ties to even); a time that rounds up
// to midnight belongs to the following day, whichever side of 1899 the day lies on.
// Day numbers below 1 and beyond year 9999 are given as they are: only a value that
// is not finite or lies beyond any 32-bit day number raises.
TTimeStamp DateTimeToTimeStamp(TDateTime value);
// Raises for a day number below 1 or a time outside the day.
TDateTime TimeStampToDateTime(const TTimeStamp& stamp);
double TimeStampToMSecs(const TTimeStamp& stamp);
// Days and milliseconds both truncated toward zero (a negative count gives a negative
// time, which TimeStampToDateTime refuses); raises for a count beyond any day number.
TTimeStamp MSecsToTimeStamp(double msecs);

}  // namespace vizara
