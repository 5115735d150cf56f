// Dates and times of the run time. The values, their time stamps and the calendar
// are the platform's (platform/date_time.h), which the engine uses too, so that a
// field's stored day number, milliseconds or timestamp mean the same on both sides;
// the data-set fields keep dates as the day number, times as the milliseconds and
// date-times as the milliseconds of the whole time stamp.
//
// Text forms are the fixed ones of locale 0: "yyyy-mm-dd" and "hh:mm:ss", never the
// process's regional settings.
#pragma once

#include <string>
#include <string_view>

#include "platform/date_time.h"

namespace vizara::framework {

using vizara::TDateTime;
using vizara::kDateDelta;
using vizara::kMSecsPerDay;
using vizara::TTimeStamp;
using vizara::DateTimeToTimeStamp;
using vizara::TimeStampToDateTime;
using vizara::TimeStampToMSecs;
using vizara::MSecsToTimeStamp;
using vizara::TryEncodeDate;
using vizara::TryEncodeTime;
using vizara::DecodeDate;
using vizara::DecodeTime;

// Raise EConvertError "Invalid argument to date encode" / "... time encode".
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec);
// The day part and the time-of-day part of a value.
TDateTime DateOf(TDateTime value);
TDateTime TimeOf(TDateTime value);

// "yyyy-mm-dd"; "hh:mm:ss" (".zzz" added when there are milliseconds); a date-time
// gives the date, and " " and the time when the time is not midnight. A date outside
// years 1 to 9999 has no such form and raises EConvertError.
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
