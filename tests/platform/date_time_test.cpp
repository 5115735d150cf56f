// Date-time values and their time stamps at the edges: the day 0 of the
// representation, days before 1899 whose time counts away from zero, times that round
// up to midnight, leap days, and the ends of years 1 and 9999. The engine's stored
// forms and the framework's fields both go through these routines, so one table
// serves both; the framework's text form is checked beside the split.
#include "platform/date_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/exceptions.h"
#include "platform/rtl/date_time.h"

namespace vizara {
namespace {

constexpr double kLastMSecOfDay = 86399999.0 / 86400000;

struct SplitCase {
  const char* what;
  TDateTime value;
  int32_t date;
  int32_t time;
  int32_t year;
  int month;
  int day;
  const char* text;  // the framework's text form
};

TEST(TimeStamp, SplitsValuesAtTheEdges) {
  const SplitCase cases[] = {
      {"day 0", 0.0, 693594, 0, 1899, 12, 30, "1899-12-30"},
      {"day 0 as negative zero", -0.0, 693594, 0, 1899, 12, 30, "1899-12-30"},
      {"day 0, time from above", 0.75, 693594, 64800000, 1899, 12, 30, "1899-12-30 18:00:00"},
      {"day 0, time from below", -0.75, 693594, 64800000, 1899, 12, 30, "1899-12-30 18:00:00"},
      {"day before 1899, time away from zero", -1.25, 693593, 21600000, 1899, 12, 29,
       "1899-12-29 06:00:00"},
      {"day 0, just short of midnight from below", -0.9999999999, 693595, 0, 1899, 12, 31,
       "1899-12-31"},
      {"day -1, just short of midnight", -1.9999999999, 693594, 0, 1899, 12, 30, "1899-12-30"},
      {"day -1, last millisecond", -1 - kLastMSecOfDay, 693593, 86399999, 1899, 12, 29,
       "1899-12-29 23:59:59.999"},
      {"day 1, just short of midnight", 1.9999999999, 693596, 0, 1900, 1, 1, "1900-01-01"},
      {"no leap day in 1900", 61.0, 693655, 0, 1900, 3, 1, "1900-03-01"},
      {"leap day 2000 at noon", 36585.5, 730179, 43200000, 2000, 2, 29, "2000-02-29 12:00:00"},
      {"leap day 2024, just short of midnight", 45351.9999999999, 738946, 0, 2024, 3, 1,
       "2024-03-01"},
      {"leap day 1600, evening before 1899", -109512.75, 584082, 64800000, 1600, 2, 29,
       "1600-02-29 18:00:00"},
      {"first day", -693593.0, 1, 0, 1, 1, 1, "0001-01-01"},
      {"first day at noon", -693593.5, 1, 43200000, 1, 1, 1, "0001-01-01 12:00:00"},
      {"second day, last millisecond", -693592 - kLastMSecOfDay, 2, 86399999, 1, 1, 2,
       "0001-01-02 23:59:59.999"},
      {"last day", 2958465.0, 3652059, 0, 9999, 12, 31, "9999-12-31"},
      {"last day, last millisecond", 2958465 + kLastMSecOfDay, 3652059, 86399999, 9999, 12, 31,
       "9999-12-31 23:59:59.999"},
      {"late day, millisecond just below one half", 218610.71296552662, 912204, 61600221, 2498,
       7, 12, "2498-07-12 17:06:40.221"},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.what);
    const TTimeStamp stamp = DateTimeToTimeStamp(c.value);
    EXPECT_EQ(stamp.Date, c.date);
    EXPECT_EQ(stamp.Time, c.time);
    int32_t year = 0;
    int month = 0, day = 0;
    DecodeDate(c.value, year, month, day);
    EXPECT_EQ(year, c.year);
    EXPECT_EQ(month, c.month);
    EXPECT_EQ(day, c.day);
    EXPECT_EQ(framework::DateTimeToStr(c.value), c.text);
    // The stamp is the value's rounded form: it survives every way back and forth.
    EXPECT_EQ(DateTimeToTimeStamp(TimeStampToDateTime(stamp)), stamp);
    EXPECT_EQ(MSecsToTimeStamp(TimeStampToMSecs(stamp)), stamp);
  }
}

TEST(TimeStamp, OutsideTheDayNumbers) {
  // Day numbers below 1 and beyond year 9999 split as they are; only the way back and
  // the four-digit text form refuse them.
  const TTimeStamp before = DateTimeToTimeStamp(-693594.25);
  EXPECT_EQ(before, (TTimeStamp{21600000, 0}));
  int32_t year = -1;
  int month = -1, day = -1;
  DecodeDate(-693594.25, year, month, day);
  EXPECT_EQ(year, 0);
  EXPECT_EQ(month, 0);
  EXPECT_EQ(day, 0);
  EXPECT_THROW(TimeStampToDateTime(before), EConvertError);
  EXPECT_THROW(framework::DateToStr(-693594.25), EConvertError);
  EXPECT_EQ(DateTimeToTimeStamp(2958466.0), (TTimeStamp{0, 3652060}));
  EXPECT_THROW(framework::DateTimeToStr(2958465.9999999999), EConvertError);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  for (double value : {nan, infinity, -infinity, 1.0e9 + 1, -1.0e9 - 1}) {
    EXPECT_THROW(DateTimeToTimeStamp(value), EConvertError) << value;
    EXPECT_THROW(MSecsToTimeStamp(value * kMSecsPerDay), EConvertError) << value;
  }
  const TTimeStamp refused[] = {{0, 0}, {0, -1}, {-1, 693594}, {kMSecsPerDay, 693594}};
  for (const TTimeStamp& stamp : refused) {
    EXPECT_THROW(TimeStampToDateTime(stamp), EConvertError) << stamp.Date << "." << stamp.Time;
  }
  // A negative count keeps its sign in both parts, so it never reads as a valid stamp.
  EXPECT_EQ(MSecsToTimeStamp(-1.0), (TTimeStamp{-1, 0}));
  EXPECT_EQ(MSecsToTimeStamp(-86400001.0), (TTimeStamp{-1, -1}));
}

TEST(Calendar, EncodesOnlyRealDates) {
  struct Case {
    int year, month, day;
    bool valid;
    TDateTime value;
  };
  const Case dates[] = {
      {1899, 12, 30, true, 0.0},     {1, 1, 1, true, -693593.0},   {9999, 12, 31, true, 2958465.0},
      {2000, 2, 29, true, 36585.0},  {1600, 2, 29, true, -109512.0}, {1900, 2, 29, false, 0},
      {2100, 2, 29, false, 0},       {2023, 2, 29, false, 0},      {0, 12, 31, false, 0},
      {10000, 1, 1, false, 0},       {2024, 13, 1, false, 0},      {2024, 0, 1, false, 0},
      {2024, 4, 31, false, 0},       {2024, 1, 0, false, 0},
  };
  for (const Case& c : dates) {
    TDateTime value = 12345.0;
    EXPECT_EQ(TryEncodeDate(c.year, c.month, c.day, value), c.valid)
        << c.year << "-" << c.month << "-" << c.day;
    EXPECT_EQ(value, c.valid ? c.value : 12345.0) << c.year << "-" << c.month << "-" << c.day;
  }
  struct TimeCase {
    int hour, minute, second, msec;
    bool valid;
    int32_t msecs;
  };
  const TimeCase times[] = {
      {0, 0, 0, 0, true, 0},         {23, 59, 59, 999, true, 86399999}, {12, 0, 0, 0, true, 43200000},
      {24, 0, 0, 0, false, 0},       {0, 60, 0, 0, false, 0},           {0, 0, 60, 0, false, 0},
      {0, 0, 0, 1000, false, 0},     {-1, 0, 0, 0, false, 0},           {0, 0, 0, -1, false, 0},
  };
  for (const TimeCase& c : times) {
    TDateTime value = 0.5;
    EXPECT_EQ(TryEncodeTime(c.hour, c.minute, c.second, c.msec, value), c.valid) << c.msecs;
    if (c.valid) {
      EXPECT_EQ(DateTimeToTimeStamp(value).Time, c.msecs);
    } else {
      EXPECT_EQ(value, 0.5) << "an invalid time leaves the value as it was";
    }
  }
  // Every day of the calendar against a walk of days, months and years.
  int64_t year = 1;
  int month = 1, day = 1;
  for (int64_t number = 1; number <= 3652059; ++number) {
    int64_t y = 0;
    int m = 0, d = 0;
    DateOfDayNumber(number, y, m, d);
    ASSERT_TRUE(y == year && m == month && d == day) << number;
    ASSERT_EQ(DayNumberOfDate(y, m, d), number);
    if (++day > DaysInMonth(int32_t(year), month)) {
      day = 1;
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
  }
}

}  // namespace
}  // namespace vizara
