// The fixed SQL text forms of dates and times, and the date and interval helpers of
// the expression language, over the date-time values and time stamps of
// platform/date_time.h.
//
// The SQL text forms are fixed ("yyyy-mm-dd", 24-hour or AM/PM times) and read no
// regional conventions. Readers raise EConvertError with "'<text>' is not a valid ...".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/data_types.h"
#include "platform/date_time.h"

namespace vizara {

// 1 = Sunday to 7 = Saturday.
int DayOfWeek(TDateTime value);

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
