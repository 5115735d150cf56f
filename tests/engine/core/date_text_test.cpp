/*
 * Checks the conversions between text and date, time and timestamp values, in both directions. One
 * group parses and formats with patterns given by the caller, one reads text by regional settings,
 * and one converts a byte buffer in place, where text goes in and a binary value comes out, or the
 * reverse. Expected values are mostly built with the Date and Time helpers, so these tests rely on
 * the encoders being right. The pattern checks sit in a shared function that runs under the normal
 * locale and again under one with a decimal comma.
 */
#include "engine/core/date_text.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "comma_locale.h"
#include "engine/core/convert_error.h"
#include "engine/core/data_types.h"
#include "platform/byte_codec.h"

namespace vizara {
namespace {

// A date that can't be encoded is reported as a failure but doesn't stop the test; the caller
// still gets a value and goes on.
TDateTime Date(int y, int m, int d) {
  TDateTime v = 0;
  EXPECT_TRUE(TryEncodeDate(y, m, d, v));
  return v;
}

TDateTime Time(int h, int n, int s, int ms) {
  TDateTime v = 0;
  EXPECT_TRUE(TryEncodeTime(h, n, s, ms, v));
  return v;
}

const LocaleFormatSettings& Std() { return DefaultFormatSettings(); }

// The 0xEE fill leaves no zero bytes behind the text, so a conversion has to stop at the
// terminator that strcpy writes. The text and its terminator must fit in N bytes.
template <size_t N>
void SetText(std::array<uint8_t, N>& buffer, const char* text) {
  buffer.fill(0xEE);
  std::strcpy(reinterpret_cast<char*>(buffer.data()), text);
}

// Reads up to the first zero byte, so it only suits a buffer that holds terminated text, not one
// holding a binary value.
template <size_t N>
std::string TextOf(const std::array<uint8_t, N>& buffer) {
  return reinterpret_cast<const char*>(buffer.data());
}

// With a window of 50 in 2009 the hundred years start at 2009 - 50 = 1959: 59 gives 1959 and 58
// gives 2058. A window of 0 keeps the current century, so 99 gives 2099 and 5 gives 2005.
TEST(TwoDigitYears, Window) {
  EXPECT_EQ(ExpandTwoDigitYear(9, 50, 2009), 2009);
  EXPECT_EQ(ExpandTwoDigitYear(58, 50, 2009), 2058);
  EXPECT_EQ(ExpandTwoDigitYear(59, 50, 2009), 1959);
  EXPECT_EQ(ExpandTwoDigitYear(99, 50, 2009), 1999);
  EXPECT_EQ(ExpandTwoDigitYear(99, 0, 2009), 2099);
  EXPECT_EQ(ExpandTwoDigitYear(5, 0, 2009), 2005);
}

void CheckFormatTables() {
  EXPECT_EQ(ParseDateWithFormat("05.01.2009", "dd.mm.yyyy", Std()), Date(2009, 1, 5));
  // The pattern decides the order of the parts, so 1/5 is January 5 here. Single letters accept
  // single digits, and the month letter may be in either case.
  EXPECT_EQ(ParseDateWithFormat("1/5/2009", "M/d/yyyy", Std()), Date(2009, 1, 5));
  EXPECT_EQ(ParseDateWithFormat("2009-01-05", "yyyy-mm-dd", Std()), Date(2009, 1, 5));
  // The century depends on the day the test runs, so the expected year is computed from the
  // current year rather than written down. The 50 must match the window in the default settings.
  int32_t y = CurrentYear();
  int64_t expected = ExpandTwoDigitYear(9, 50, y);
  EXPECT_EQ(ParseDateWithFormat("05.01.09", "dd.mm.yy", Std()),
            Date(static_cast<int>(expected), 1, 5));
  // The day is checked against the calendar, and a date with its year missing is refused; a time
  // may leave out its seconds, which then count as 0.
  EXPECT_THROW(ParseDateWithFormat("31.02.2009", "dd.mm.yyyy", Std()), EConvertError);
  EXPECT_THROW(ParseDateWithFormat("05.01", "dd.mm.yyyy", Std()), EConvertError);
  try {
    ParseDateWithFormat("x.01.2009", "dd.mm.yyyy", Std());
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'x.01.2009' is not a valid date");
  }

  EXPECT_EQ(ParseTimeWithFormat("10:05:07.005", "hh:mm:ss.zzz"), Time(10, 5, 7, 5));
  EXPECT_EQ(ParseTimeWithFormat("10:05:07.005 PM", "hh:mm:ss.zzz ampm"), Time(22, 5, 7, 5));
  // Hour 12 is the special case of the 12-hour clock: 12 AM becomes hour 0, while 12 PM stays 12
  // instead of gaining another 12 hours.
  EXPECT_EQ(ParseTimeWithFormat("12:30:00.000 AM", "hh:mm:ss.zzz ampm"), Time(0, 30, 0, 0));
  EXPECT_EQ(ParseTimeWithFormat("12:30:00.000 PM", "hh:mm:ss.zzz ampm"), Time(12, 30, 0, 0));
  EXPECT_EQ(ParseTimeWithFormat("10:05", "hh:mm:ss"), Time(10, 5, 0, 0));
  EXPECT_EQ(ParseTimeWithFormat("10.05.07", "hh.mm.ss"), Time(10, 5, 7, 0));
  EXPECT_EQ(ParseTimeWithFormat("7:5", "h:m"), Time(7, 5, 0, 0));
  EXPECT_THROW(ParseTimeWithFormat("25:00", "hh:mm"), EConvertError);
  EXPECT_THROW(ParseTimeWithFormat("10:xx", "hh:mm"), EConvertError);

  EXPECT_EQ(ParseTimestampWithFormats("2009-01-05 10:05:07.005 PM", "yyyy-mm-dd",
                                      "hh:mm:ss.zzz ampm", Std()),
            Date(2009, 1, 5) + Time(22, 5, 7, 5));
  // Before day 0 (1899-12-30) the time fraction counts away from zero: day -1 at 06:00 is -1 -
  // 0.25 = -1.25. Plain addition would give -0.75, which means 18:00 on day 0.
  EXPECT_EQ(ParseTimestampWithFormats("1899-12-29 06:00", "yyyy-mm-dd", "hh:mm", Std()), -1.25);
  try {
    ParseTimestampWithFormats("2009-01-05", "yyyy-mm-dd", "hh:mm", Std());
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'2009-01-05' is not a valid date and time");
  }

  TDateTime v = Date(2009, 1, 5) + Time(22, 5, 7, 5);
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd", v, Std()), "2009-01-05");
  EXPECT_EQ(FormatDateTime("hh:mm:ss.zzz ampm", v, Std()), "10:05:07.005 PM");
  // Without an AM/PM marker in the pattern the hour is written on the 24-hour clock, so the same
  // value gives 22 here and 10 above.
  EXPECT_EQ(FormatDateTime("hh:nn", v, Std()), "22:05");
  // The slash stands for the date separator of the settings, here a dash. An m means the month
  // here, but minutes when it follows an hour, as in h:mm.
  EXPECT_EQ(FormatDateTime("d/m/yy", v, Std()), "5-1-09");
  EXPECT_EQ(FormatDateTime("dddd, mmmm d, yyyy", v, Std()), "Monday, January 5, 2009");
  EXPECT_EQ(FormatDateTime("ddd mmm", v, Std()), "Mon Jan");
  // The marker takes its letter case from the pattern, and A/P writes a single letter.
  EXPECT_EQ(FormatDateTime("h:mm am/pm", v, Std()), "10:05 pm");
  EXPECT_EQ(FormatDateTime("h:mm A/P", v, Std()), "10:05 P");
  EXPECT_EQ(FormatDateTime("'at' hh\"h\"", v, Std()), "at 22h");
  EXPECT_EQ(FormatDateTime("c", v, Std()), "2009-01-05 22:05:07");
  EXPECT_EQ(FormatDateTime("ddddd t", v, Std()), "2009-01-05 22:05");
  EXPECT_EQ(FormatDateTime("hh:mm:ss.zzz ampm", Time(0, 30, 0, 0), Std()), "12:30:00.000 AM");
}

TEST(FormatDateTimeText, Tables) { CheckFormatTables(); }

// Without such a locale the run would only repeat the test above, so it is skipped rather than
// passed.
TEST(FormatDateTimeText, SameUnderCommaDecimalLocale) {
  test::CommaDecimalLocale locale;
  if (!locale.Active()) GTEST_SKIP() << "no comma-decimal locale installed";
  CheckFormatTables();
}

// Name arrays start at January and at Sunday, so index 1 is Monday. The slashes turn into the dot
// set as separator, while dots in the pattern are copied as they are.
TEST(FormatDateTimeText, GermanSettingsAreUsed) {
  LocaleFormatSettings de;
  de.DateChar = '.';
  de.ShortDatePattern = "dd/mm/yyyy";
  de.MonthNames[0] = "Januar";
  de.DayNames[1] = "Montag";
  TDateTime v = Date(2009, 1, 5);
  EXPECT_EQ(FormatDateTime("ddddd", v, de), "05.01.2009");
  EXPECT_EQ(FormatDateTime("dddd, d. mmmm yyyy", v, de), "Montag, 5. Januar 2009");
}

TEST(RegionalText, DatesAndTimes) {
  EXPECT_TRUE(IsValidRegionalDateStr("2009-01-05", Std()));
  EXPECT_FALSE(IsValidRegionalDateStr("2009-02-30", Std()));
  EXPECT_FALSE(IsValidRegionalDateStr("05.01.2009", Std()));
  LocaleFormatSettings de;
  de.DateChar = '.';
  de.ShortDatePattern = "dd.MM.yyyy";
  EXPECT_TRUE(IsValidRegionalDateStr("05.01.2009", de));
  EXPECT_EQ(RegionalStrToDate("05.01.2009", de), Date(2009, 1, 5));
  LocaleFormatSettings us;
  us.DateChar = '/';
  us.ShortDatePattern = "M/d/yyyy";
  EXPECT_EQ(RegionalStrToDate("1/5/2009", us), Date(2009, 1, 5));
  EXPECT_TRUE(IsValidRegionalTimeStr("10:05", Std()));
  EXPECT_TRUE(IsValidRegionalTimeStr("10:05:07.5", Std()));
  // A lone number is no time; it takes a minutes part or an AM/PM marker to make it one.
  EXPECT_TRUE(IsValidRegionalTimeStr("10 PM", Std()));
  EXPECT_FALSE(IsValidRegionalTimeStr("10", Std()));
  EXPECT_FALSE(IsValidRegionalTimeStr("25:00", Std()));
  EXPECT_EQ(RegionalStrToTime("1:15 PM", Std()), Time(13, 15, 0, 0));
  EXPECT_TRUE(IsValidRegionalDateTimeStr("2009-01-05 10:05", Std()));
  // Either half may be missing here, whereas ParseTimestampWithFormats refuses a date without a
  // time.
  EXPECT_TRUE(IsValidRegionalDateTimeStr("2009-01-05", Std()));
  EXPECT_TRUE(IsValidRegionalDateTimeStr("10:05", Std()));
  EXPECT_FALSE(IsValidRegionalDateTimeStr("tomorrow", Std()));
}

TEST(DateTimeBuffers, ConvertLiterals) {
  std::array<uint8_t, 32> buffer{};
  SetText(buffer, "2009-01-05");
  EXPECT_TRUE(ConvertDateTimeLiteral(buffer, kTypeDate));
  EXPECT_EQ(GetI32(buffer.data()), DateTimeToTimeStamp(Date(2009, 1, 5)).Date);
  SetText(buffer, "10:05:07.005");
  EXPECT_TRUE(ConvertDateTimeLiteral(buffer, kTypeTime));
  // Milliseconds since midnight: 10 * 3600000 + 5 * 60000 + 7 * 1000 + 5 = 36307005.
  EXPECT_EQ(GetI32(buffer.data()), 36307005);
  SetText(buffer, "2009-01-05 10:05");
  EXPECT_TRUE(ConvertDateTimeLiteral(buffer, kTypeTimestamp));
  // A timestamp is a double of milliseconds: the day number 733412 times 86400000, plus 36300000
  // for 10:05.
  EXPECT_EQ(GetF64(buffer.data()), 733412.0 * 86400000 + 36300000);
  SetText(buffer, "nonsense");
  EXPECT_FALSE(ConvertDateTimeLiteral(buffer, kTypeDate));
  // A failed conversion still overwrites the text, with the value of a zero TDateTime: day 693594
  // is 1899-12-30, and a time becomes 0.
  EXPECT_EQ(GetI32(buffer.data()), 693594);
  SetText(buffer, "nonsense");
  EXPECT_FALSE(ConvertDateTimeLiteral(buffer, kTypeTime));
  EXPECT_EQ(GetI32(buffer.data()), 0);
  SetText(buffer, "nonsense");
  EXPECT_FALSE(ConvertDateTimeLiteral(buffer, kTypeTimestamp));
  EXPECT_EQ(GetF64(buffer.data()), 693594.0 * 86400000);
  SetText(buffer, "2009-01-05");
  // A type that is no date or time counts as success and leaves the text as it was.
  EXPECT_TRUE(ConvertDateTimeLiteral(buffer, kTypeString));
  EXPECT_EQ(TextOf(buffer), "2009-01-05");
}

// Two bytes can't hold the four-byte date, so not even the fallback value is written and the text
// stays.
TEST(DateTimeBuffers, LiteralInATooSmallBufferIsRefused) {
  std::array<uint8_t, 2> tiny{'1', 0};
  EXPECT_FALSE(ConvertDateTimeLiteral(tiny, kTypeDate));
  EXPECT_EQ(tiny[0], '1');
}

TEST(DateTimeBuffers, ImportAndExportRoundTrip) {
  std::array<uint8_t, 513> buffer{};
  const char* dateFormat = "yyyy-mm-dd";
  const char* timeFormat = "hh:mm:ss.zzz ampm";
  SetText(buffer, "2009-01-05 10:05:07.005 PM");
  ASSERT_TRUE(ParseImportDateTime(buffer, kTypeTimestamp, dateFormat, timeFormat, Std()));
  EXPECT_TRUE(FormatExportDateTime(buffer, kTypeTimestamp, dateFormat, timeFormat, Std()));
  EXPECT_EQ(TextOf(buffer), "2009-01-05 10:05:07.005 PM");

  SetText(buffer, "05.01.09");
  ASSERT_TRUE(ParseImportDateTime(buffer, kTypeDate, "dd.mm.yy", timeFormat, Std()));
  EXPECT_TRUE(FormatExportDateTime(buffer, kTypeDate, "dd.mm.yy", timeFormat, Std()));
  EXPECT_EQ(TextOf(buffer), "05.01.09");

  SetText(buffer, "12:00:00.000 PM");
  ASSERT_TRUE(ParseImportDateTime(buffer, kTypeTime, dateFormat, timeFormat, Std()));
  // The stored value is checked as well, since a mistake made alike in import and export would
  // cancel out in the round trip.
  EXPECT_EQ(GetI32(buffer.data()), 12 * 3600000);
  EXPECT_TRUE(FormatExportDateTime(buffer, kTypeTime, dateFormat, timeFormat, Std()));
  EXPECT_EQ(TextOf(buffer), "12:00:00.000 PM");

  SetText(buffer, "2009-13-01");
  EXPECT_FALSE(ParseImportDateTime(buffer, kTypeDate, dateFormat, timeFormat, Std()));
  EXPECT_EQ(GetI32(buffer.data()), 693594);
}

TEST(DateTimeBuffers, ExportOfAnInvalidValueGivesEmptyText) {
  std::array<uint8_t, 64> buffer{};
  PutI32(buffer.data(), 0);  // day 0 does not exist
  EXPECT_FALSE(FormatExportDateTime(buffer, kTypeDate, "yyyy-mm-dd", "hh:mm", Std()));
  EXPECT_EQ(TextOf(buffer), "");
  // 86400000 is 24 * 3600000, one past the last millisecond of a day.
  PutI32(buffer.data(), 86400000);
  EXPECT_FALSE(FormatExportDateTime(buffer, kTypeTime, "yyyy-mm-dd", "hh:mm", Std()));
  EXPECT_EQ(TextOf(buffer), "");
}

}  // namespace
}  // namespace vizara
