/*
 * Checks the date and time library against fixed expected values: day numbers, time stamps, SQL
 * text, ISO weeks and elapsed intervals. The Date and Time helpers build inputs through the same
 * encoders that Calendar.DayNumbers pins to literal numbers, so later tests can compare whole
 * values exactly. The SQL text table is a plain function, run once under the default locale and
 * once under a comma-decimal one.
 */
#include "engine/core/date_time.h"

#include <gtest/gtest.h>

#include <string>

#include "comma_locale.h"
#include "engine/core/convert_error.h"

namespace vizara {
namespace {

// A rejected date is recorded as a non-fatal failure and the test goes on with whatever v holds,
// so the streamed y-m-d shows which input was refused.
TDateTime Date(int y, int m, int d) {
  TDateTime v = 0;
  EXPECT_TRUE(TryEncodeDate(y, m, d, v)) << y << "-" << m << "-" << d;
  return v;
}

TDateTime Time(int h, int n, int s, int ms) {
  TDateTime v = 0;
  EXPECT_TRUE(TryEncodeTime(h, n, s, ms, v));
  return v;
}

// Returns the message text so one line can check both that a reader throws and what it says. A
// read that succeeds yields "no error", which matches none of the expected messages. Exceptions
// other than EConvertError pass through and fail the calling test.
std::string ErrorOf(TDateTime (*read)(std::string_view), std::string_view text) {
  try {
    read(text);
  } catch (const EConvertError& e) {
    return e.what();
  }
  return "no error";
}

// Two numberings meet here: a TDateTime counts days from 1899-12-30 as 0.0, while a TTimeStamp
// counts from 0001-01-01 as 1. They differ by 693594 for whole days. The supported years are 1 to
// 9999, and 1900 has no 29 February because a century year must divide by 400 to be a leap year.
TEST(Calendar, DayNumbers) {
  EXPECT_EQ(DateTimeToTimeStamp(0.0).Date, 693594);
  EXPECT_EQ(DateTimeToTimeStamp(Date(1, 1, 1)).Date, 1);
  EXPECT_EQ(DateTimeToTimeStamp(Date(9999, 12, 31)).Date, 3652059);
  EXPECT_EQ(Date(1899, 12, 30), 0.0);
  EXPECT_EQ(Date(2000, 1, 1), 36526.0);
  TDateTime v = 0;
  EXPECT_FALSE(TryEncodeDate(2009, 2, 29, v));
  EXPECT_TRUE(TryEncodeDate(2008, 2, 29, v));
  EXPECT_FALSE(TryEncodeDate(1900, 2, 29, v));
  EXPECT_FALSE(TryEncodeDate(0, 1, 1, v));
  EXPECT_FALSE(TryEncodeDate(10000, 1, 1, v));
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, v));
  EXPECT_FALSE(TryEncodeTime(0, 0, 0, 1000, v));
}

// For negative days the fraction still counts forward from midnight but is stored with the day's
// sign: day -1 at 06:00 is -1 - 0.25 = -1.25. Plain addition would give -0.75, which reads as
// 18:00 on 1899-12-30, so such values must go through ComposeDateTime.
TEST(Calendar, DaysBefore1899KeepTheirTime) {
  TDateTime v = ComposeDateTime(Date(1899, 12, 29), Time(6, 0, 0, 0));
  EXPECT_EQ(v, -1.25);
  TTimeStamp s = DateTimeToTimeStamp(v);
  EXPECT_EQ(s.Date, 693593);
  EXPECT_EQ(s.Time, 6 * 3600000);
  EXPECT_EQ(TimeStampToDateTime(s), v);
  EXPECT_EQ(TimestampToSQLStr(1, v), "1899-12-29 06:00");
}

TEST(Calendar, TimeStampConversions) {
  // The first member is Time: 36307005 ms is 10:05:07.005. The combined count is about 6.3e13,
  // well under 2^53, so a double holds it exactly and the way back loses nothing.
  TTimeStamp s{36307005, 733776};
  EXPECT_EQ(TimeStampToMSecs(s), 733776.0 * 86400000 + 36307005);
  TTimeStamp back = MSecsToTimeStamp(TimeStampToMSecs(s));
  EXPECT_EQ(back.Date, s.Date);
  EXPECT_EQ(back.Time, s.Time);
  // Day 0 lies just before the first valid day, 1, so it is refused, as is a value far too large
  // for a day number.
  EXPECT_THROW(TimeStampToDateTime({0, 0}), EConvertError);
  EXPECT_THROW(DateTimeToTimeStamp(1e300), EConvertError);
}

void CheckSQLDateTimeTables() {
  EXPECT_EQ(DateToSQLStr(Date(2009, 1, 5)), "2009-01-05");
  EXPECT_EQ(DateToSQLStr(Date(12, 11, 3)), "0012-11-03");
  EXPECT_EQ(TimeToSQLStr(1, Time(10, 5, 0, 0)), "10:05");
  EXPECT_EQ(TimeToSQLStr(1, Time(10, 5, 7, 0)), "10:05:07");
  // Milliseconds are never lost and always three digits.
  EXPECT_EQ(TimeToSQLStr(1, Time(10, 5, 0, 500)), "10:05:00.500");
  EXPECT_EQ(TimeToSQLStr(1, Time(10, 5, 7, 5)), "10:05:07.005");
  EXPECT_EQ(TimeToSQLStr(1, Time(23, 59, 59, 999)), "23:59:59.999");
  // Modes 0 and 2 write a 12-hour clock and mode 1 a 24-hour one. Midnight's hour becomes 12 AM
  // and noon's 12 PM.
  EXPECT_EQ(TimeToSQLStr(0, Time(0, 30, 0, 0)), "12:30 AM");
  EXPECT_EQ(TimeToSQLStr(0, Time(12, 30, 0, 0)), "12:30 PM");
  EXPECT_EQ(TimeToSQLStr(2, Time(13, 1, 2, 0)), "01:01:02 PM");
  EXPECT_EQ(TimestampToSQLStr(1, Date(2009, 1, 5) + Time(10, 5, 7, 5)), "2009-01-05 10:05:07.005");

  EXPECT_EQ(SQLStrToDate("2009-01-05"), Date(2009, 1, 5));
  EXPECT_EQ(SQLStrToTime("10:05:07.005"), Time(10, 5, 7, 5));
  // The digits after the point are a count of milliseconds, not a decimal fraction: ".5" means 5
  // ms, and half a second has to be written ".500".
  EXPECT_EQ(SQLStrToTime("10:05:07.5"), Time(10, 5, 7, 5));
  EXPECT_EQ(SQLStrToTime("10:05:00.500"), Time(10, 5, 0, 500));
  EXPECT_EQ(SQLStrToTime("10:05"), Time(10, 5, 0, 0));
  EXPECT_EQ(SQLStrToTime("12:30 AM"), Time(0, 30, 0, 0));
  EXPECT_EQ(SQLStrToTime("12:30 pm"), Time(12, 30, 0, 0));
  EXPECT_EQ(SQLStrToTime("01:15 PM"), Time(13, 15, 0, 0));
  EXPECT_EQ(SQLStrToTimestamp("2009-01-05 10:05"), Date(2009, 1, 5) + Time(10, 5, 0, 0));
  // A timestamp may consist of a date or a time alone; the absent half counts as zero.
  EXPECT_EQ(SQLStrToTimestamp("2009-01-05"), Date(2009, 1, 5));
  EXPECT_EQ(SQLStrToTimestamp("10:05"), Time(10, 5, 0, 0));

  EXPECT_EQ(ErrorOf(SQLStrToDate, "2009-02-30"), "'2009-02-30' is not a valid date");
  EXPECT_EQ(ErrorOf(SQLStrToDate, "2009/01/05"), "'2009/01/05' is not a valid date");
  EXPECT_EQ(ErrorOf(SQLStrToDate, "2009-01"), "'2009-01' is not a valid date");
  EXPECT_EQ(ErrorOf(SQLStrToTime, "1005"), "'1005' is not a valid time");
  EXPECT_EQ(ErrorOf(SQLStrToTime, "24:00"), "'24:00' is not a valid time");
  EXPECT_EQ(ErrorOf(SQLStrToTime, "13:00 PM"), "'13:00 PM' is not a valid time");
  // The message quotes just the half that failed, not the whole timestamp.
  EXPECT_EQ(ErrorOf(SQLStrToTimestamp, "2009-01-05 25:00"), "'25:00' is not a valid time");
  EXPECT_TRUE(IsValidDateStr("2009-12-31"));
  EXPECT_FALSE(IsValidDateStr("2009-13-01"));
  EXPECT_TRUE(IsValidTimeStr("00:00"));
  EXPECT_FALSE(IsValidTimeStr("x"));
  EXPECT_TRUE(IsValidTimestampStr("2009-12-31 23:59:59.999"));
  EXPECT_FALSE(IsValidTimestampStr("2009-12-31 23:60"));
}

TEST(SQLDateTime, Tables) { CheckSQLDateTimeTables(); }

TEST(SQLDateTime, SameUnderCommaDecimalLocale) {
  test::CommaDecimalLocale locale;
  // The skip leaves the test body at once, so a machine without such a locale reports a skip and
  // not a pass.
  if (!locale.Active()) GTEST_SKIP() << "no comma-decimal locale installed";
  CheckSQLDateTimeTables();
}

TEST(SQLDateTime, EveryMillisecondRoundTrips) {
  // The step of 997 shares no factor with 1000, so the 86,660 samples still cover each millisecond
  // value from 0 to 999 without walking the full day.
  for (int ms = 0; ms < 86400000; ms += 997) {
    TDateTime t = static_cast<double>(ms) / 86400000;
    TDateTime back = SQLStrToTime(TimeToSQLStr(1, t));
    // Most fractions of a day are inexact in binary, so comparing whole milliseconds tests the
    // rounding. ASSERT stops at the first mismatch instead of reporting thousands.
    ASSERT_EQ(DateTimeToTimeStamp(back).Time, ms) << TimeToSQLStr(1, t);
    back = SQLStrToTime(TimeToSQLStr(0, t));
    ASSERT_EQ(DateTimeToTimeStamp(back).Time, ms) << TimeToSQLStr(0, t);
  }
}

struct WeekCase {
  int Y, M, D;
  int Week;
};

class WeekOfYearCases : public ::testing::TestWithParam<WeekCase> {};
TEST_P(WeekOfYearCases, IsoWeek) {
  const WeekCase& c = GetParam();
  EXPECT_EQ(WeekOfYear(Date(c.Y, c.M, c.D)), c.Week) << c.Y << "-" << c.M << "-" << c.D;
}
// ISO weeks start on Monday and belong to the year of their Thursday. Friday 2010-01-01 therefore
// falls in week 53 of 2009, and Monday 2008-12-29 in week 1 of 2009. The last two rows are the
// ends of the supported range, where a neighbouring year cannot be encoded.
INSTANTIATE_TEST_SUITE_P(Table, WeekOfYearCases,
                         ::testing::Values(WeekCase{2010, 1, 1, 53}, WeekCase{2010, 1, 4, 1},
                                           WeekCase{2010, 1, 3, 53}, WeekCase{2009, 12, 31, 53},
                                           WeekCase{2008, 12, 29, 1}, WeekCase{2008, 12, 28, 52},
                                           WeekCase{2015, 12, 31, 53}, WeekCase{2016, 1, 3, 53},
                                           WeekCase{2016, 1, 4, 1}, WeekCase{2021, 1, 1, 53},
                                           WeekCase{2024, 12, 30, 1}, WeekCase{2026, 12, 12, 50},
                                           WeekCase{9999, 12, 31, 52}, WeekCase{1, 1, 1, 1}));

TEST(Weeks, FirstWeekStart) {
  EXPECT_EQ(FirstWeekStart(2010), Date(2010, 1, 4));
  // Week 1 is the week holding 4 January. In 2009 that day is a Sunday, so the week began on
  // 2008-12-29.
  EXPECT_EQ(FirstWeekStart(2009), Date(2008, 12, 29));
  EXPECT_EQ(FirstWeekStart(2015), Date(2014, 12, 29));
  EXPECT_EQ(FirstWeekStart(2021), Date(2021, 1, 4));
}

TEST(Weeks, DayOfWeekAndDayOfYear) {
  // DayOfWeek counts from Sunday as 1, MondayBasedDayOfWeek from Monday as 1 to Sunday as 7.
  EXPECT_EQ(DayOfWeek(Date(2010, 1, 1)), 6);  // Friday
  EXPECT_EQ(MondayBasedDayOfWeek(Date(2010, 1, 1)), 5);
  EXPECT_EQ(MondayBasedDayOfWeek(Date(2010, 1, 3)), 7);  // Sunday
  EXPECT_EQ(MondayBasedDayOfWeek(Date(2010, 1, 4)), 1);
  EXPECT_EQ(DayNumberOfYear(Date(2010, 1, 1)), 1);
  EXPECT_EQ(DayNumberOfYear(Date(2008, 12, 31)), 366);
  // This date is day -5, where C++'s % gives a negative remainder, so it covers weekdays on the
  // negative side.
  EXPECT_EQ(DayOfWeek(Date(1899, 12, 25)), 2);  // a Monday before 1899-12-30
}

TEST(Weeks, NthWeekdayOfMonth) {
  const int monday = 2;
  // March 2010: Mondays on 1, 8, 15, 22, 29.
  for (int d = 1; d <= 31; ++d) {
    TDateTime date = Date(2010, 3, d);
    EXPECT_EQ(IsNthWeekdayOfMonth(kFirstWeekdayCode, monday, date), d == 1) << d;
    EXPECT_EQ(IsNthWeekdayOfMonth(kSecondWeekdayCode, monday, date), d == 8) << d;
    EXPECT_EQ(IsNthWeekdayOfMonth(kThirdWeekdayCode, monday, date), d == 15) << d;
    EXPECT_EQ(IsNthWeekdayOfMonth(kFourthWeekdayCode, monday, date), d == 22) << d;
    // The month has five Mondays, so the fourth (22) and the last (29) must be told apart.
    EXPECT_EQ(IsNthWeekdayOfMonth(kLastWeekdayCode, monday, date), d == 29) << d;
    // 37 is none of the codes tested above and must match no day.
    EXPECT_FALSE(IsNthWeekdayOfMonth(37, monday, date));
  }
}

TEST(Intervals, Elapsed) {
  TDateTime from = Date(2010, 1, 1) + Time(12, 0, 0, 0);
  TDateTime to = Date(2010, 1, 3) + Time(11, 59, 59, 500);
  // The span is half a second short of 48 hours. Partial units are dropped toward zero, giving 1
  // day, 47 hours and 172799 seconds, and the swapped arguments give the same figure negated.
  EXPECT_EQ(ElapsedDays(from, to), 1);
  EXPECT_EQ(ElapsedHours(from, to), 47);
  EXPECT_EQ(ElapsedSeconds(from, to), 2 * 86400 - 1);
  EXPECT_EQ(ElapsedSeconds(to, from), -(2 * 86400 - 1));
  EXPECT_EQ(ElapsedWeeks(Date(2010, 1, 1), Date(2010, 1, 15)), 2);
  EXPECT_EQ(ElapsedWeeks(Date(2010, 1, 1), Date(2010, 1, 14)), 1);
}

TEST(Intervals, PartsOfMilliseconds) {
  // A year here is a fixed 365 days, or 31536000000 ms. Each function returns what is left after
  // the larger units are taken out, so exactly one year has 0 days.
  EXPECT_EQ(YearsFromMSecs(31536000000), 1);
  EXPECT_EQ(DaysFromMSecs(31536000000), 0);
  int64_t ms = 2 * 31536000000 + 3 * 86400000LL + 4 * 3600000 + 5 * 60000 + 6 * 1000 + 7;
  EXPECT_EQ(YearsFromMSecs(ms), 2);
  EXPECT_EQ(DaysFromMSecs(ms), 3);
  EXPECT_EQ(HoursFromMSecs(ms), 4);
  EXPECT_EQ(MinsFromMSecs(ms), 5);
  EXPECT_EQ(SecsFromMSecs(ms), 6);
  EXPECT_EQ(MSecsFromMSecs(ms), 7);
  // A negative duration gives each checked part its own minus sign; nothing is borrowed from the
  // larger unit.
  EXPECT_EQ(HoursFromMSecs(-ms), -4);
  EXPECT_EQ(MSecsFromMSecs(-ms), -7);
}

TEST(Intervals, CurrentYearIsPlausible) {
  EXPECT_GE(CurrentYear(), 2020);
}

}  // namespace
}  // namespace vizara
