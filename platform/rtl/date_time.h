// Dates and times of the run time. TDateTime counts days since 30 December 1899, its
// fraction the time of day (for days before 1899 the magnitude of the fraction).
// TTimeStamp splits a value into a day number (1 January of year 1 is day 1, 30
// December 1899 is day 693594) and milliseconds since midnight; the data-set fields
// keep dates as that day number, times as those milliseconds and date-times as the
// milliseconds of the whole time stamp.
//
// Text forms are the fixed ones of locale 0: "yyyy-mm-dd" and "hh:mm:ss", never the
// process's regional settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vizara::framework {

using TDateTime = double;

inline constexpr int32_t kDateDelta = 693594;
inline constexpr int32_t kMSecsPerDay = 86400000;

struct TTimeStamp {
  int32_t Time = 0;  // milliseconds since midnight
  int32_t Date = 0;  // day number
  constexpr bool operator==(const TTimeStamp&) const = default;
};

// Raise EConvertError for values outside years 1 to 9999 (or not finite).
TTimeStamp DateTimeToTimeStamp(TDateTime value);
TDateTime TimeStampToDateTime(const TTimeStamp& stamp);
double TimeStampToMSecs(const TTimeStamp& stamp);
TTimeStamp MSecsToTimeStamp(double msecs);

bool TryEncodeDate(int year, int month, int day, TDateTime& value);
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& value);
// Raise EConvertError "Invalid argument to date encode" / "... time encode".
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec);
void DecodeDate(TDateTime value, int& year, int& month, int& day);
void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec);
// The day part and the time-of-day part of a value.
TDateTime DateOf(TDateTime value);
TDateTime TimeOf(TDateTime value);

// "yyyy-mm-dd"; "hh:mm:ss" (".zzz" added when there are milliseconds); a date-time
// gives the date, and " " and the time when the time is not midnight.
std::string DateToStr(TDateTime value);
std::string TimeToStr(TDateTime value);
std::string DateTimeToStr(TDateTime value);
// Read the forms above ("/" is taken as well as "-"); raise EConvertError
// "'%s' is not a valid date" / "... time" / "... date and time".
TDateTime StrToDate(std::string_view text);
TDateTime StrToTime(std::string_view text);
TDateTime StrToDateTime(std::string_view text);

// The current local date and time.
TDateTime Now();

}  // namespace vizara::framework
