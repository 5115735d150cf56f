// Calendar arithmetic, the stored forms of dates and times, their fixed SQL text
// forms, and the date and interval helpers of the expression language.
//
// A date-time value (TDateTime) is a double counting days since 30 December 1899; its
// whole part is the day and the magnitude of its fraction the time of day, also for
// days before 1899 (-1.25 is 29 December 1899, 06:00). Stored forms: a date is a day
// number (1 January of year 1 is day 1, 30 December 1899 is 693,594), a time the
// milliseconds since midnight, a timestamp the double day number x 86,400,000 + time.
//
// The SQL text forms are fixed ("yyyy-mm-dd", 24-hour or AM/PM times) and read no
// regional conventions. Readers raise EConvertError with "'<text>' is not a valid ...".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/data_types.h"

namespace vizara {

using TDateTime = double;

inline constexpr int32_t kDateDelta = 693594;  // day number of 30 December 1899
inline constexpr int32_t kMSecsPerDayValue = 86400000;

struct TTimeStamp {
  int32_t Time = 0;  // milliseconds since midnight
  int32_t Date = 0;  // day number
};

// ---- calendar ----
bool IsLeapYear(int32_t year);
int DaysInMonth(int32_t year, int month);
// Years 1 to 9999, a real month and day, hours below 24, minutes and seconds below
// 60, milliseconds below 1000; false (value untouched) otherwise.
bool TryEncodeDate(int64_t year, int64_t month, int64_t day, TDateTime& value);
bool TryEncodeTime(int64_t hour, int64_t minute, int64_t second, int64_t msec,
                   TDateTime& value);
// Year, month and day of the value's day; all 0 for a day number below 1.
void DecodeDate(TDateTime value, int32_t& year, int& month, int& day);
void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec);
// 1 = Sunday to 7 = Saturday.
int DayOfWeek(TDateTime value);
// A date and a time of day as one value (the time counts away from zero on days
// before 1899, as the representation requires).
TDateTime ComposeDateTime(TDateTime date, TDateTime time);

// Raises EConvertError for a value that is not finite or lies beyond any day number.
TTimeStamp DateTimeToTimeStamp(TDateTime value);
// Raises EConvertError for a day number below 1 or a time outside the day.
TDateTime TimeStampToDateTime(const TTimeStamp& stamp);
double TimeStampToMSecs(const TTimeStamp& stamp);
TTimeStamp MSecsToTimeStamp(double msecs);

// ---- SQL literal forms ----
std::string DateToSQLStr(TDateTime value);
// Mode 1: 24-hour; any other mode: hours 1 to 12 and " AM" or " PM". Seconds are
// written when the seconds or the milliseconds are not 0, milliseconds (three digits)
// when they are not 0.
std::string TimeToSQLStr(int mode, TDateTime value);
std::string TimestampToSQLStr(int mode, TDateTime value);
TDateTime SQLStrToDate(std::string_view text);
TDateTime SQLStrToTime(std::string_view text);
TDateTime SQLStrToTimestamp(std::string_view text);
bool IsValidDateStr(std::string_view text);
bool IsValidTimeStr(std::string_view text);
bool IsValidTimestampStr(std::string_view text);

// ---- dates and intervals ----
int64_t ElapsedSeconds(TDateTime from, TDateTime to);
int64_t ElapsedHours(TDateTime from, TDateTime to);
int64_t ElapsedDays(TDateTime from, TDateTime to);
int64_t ElapsedWeeks(TDateTime from, TDateTime to);

// Ordinal codes of monthly events.
inline constexpr uint8_t kFirstWeekdayCode = 32;
inline constexpr uint8_t kSecondWeekdayCode = 33;
inline constexpr uint8_t kThirdWeekdayCode = 34;
inline constexpr uint8_t kFourthWeekdayCode = 35;
inline constexpr uint8_t kLastWeekdayCode = 36;
// True when the date is the first, second, third, fourth or last weekday w (1 =
// Sunday) of its month, by the ordinal code.
bool IsNthWeekdayOfMonth(uint8_t code, int weekday, TDateTime date);
int MondayBasedDayOfWeek(TDateTime date);  // 1 = Monday to 7 = Sunday
int DayNumberOfYear(TDateTime date);
// The Monday that begins week 1 of the year (the week that holds 4 January).
TDateTime FirstWeekStart(int32_t year);
int WeekOfYear(TDateTime date);

int64_t YearsFromMSecs(int64_t msecs);
int64_t DaysFromMSecs(int64_t msecs);
int64_t HoursFromMSecs(int64_t msecs);
int64_t MinsFromMSecs(int64_t msecs);
int64_t SecsFromMSecs(int64_t msecs);
int64_t MSecsFromMSecs(int64_t msecs);

// The year of today's date (local time).
int32_t CurrentYear();

}  // namespace vizara
