/*
 * Checks the conversions between numbers and their SQL, import and export text. The tables pair
 * values with texts and run through one function, once under the process's usual locale and once
 * under a comma-decimal one, because SQL text must keep its point in both. Import and export take
 * their separator as an argument and convert inside the caller's buffer, so those tests fill the
 * buffer first and then read the result from the same bytes.
 */
#include "engine/core/number_text.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "comma_locale.h"
#include "engine/core/bcd.h"
#include "engine/core/convert_error.h"
#include "engine/core/data_types.h"
#include "platform/byte_codec.h"

namespace vizara {
namespace {

struct FloatTextCase {
  double Value;
  const char* Text;
};

// Plain digits are expected up to 1e14 and down to 0.0001; 1e15 and 0.00001 switch to exponent
// form, written without a plus sign or padding zeros. Negative zero loses its sign.
constexpr FloatTextCase kFloatTexts[] = {
    {0.0, "0"},
    {-0.0, "0"},
    {1.0, "1"},
    {-1.5, "-1.5"},
    {0.1, "0.1"},
    {0.30000000000000004, "0.30000000000000004"},
    {123456789012345.0, "123456789012345"},
    {1e15, "1E15"},
    {1e14, "100000000000000"},
    {0.0001, "0.0001"},
    {0.00001, "1E-5"},
    {1.5e-7, "1.5E-7"},
    {-2.5e20, "-2.5E20"},
    {1234.5678, "1234.5678"},
    {1.7976931348623157e308, "1.7976931348623157E308"},
    {5e-324, "5E-324"},
};

struct CurrTextCase {
  // Currency is an integer count of ten-thousandths, so 12345 stands for 1.2345 and -5000 for
  // -0.5.
  int64_t Value;
  const char* Text;
};

constexpr CurrTextCase kCurrTexts[] = {
    {0, "0"},
    {10000, "1"},
    {-5000, "-0.5"},
    {12345, "1.2345"},
    {12300, "1.23"},
    {1, "0.0001"},
    {std::numeric_limits<int64_t>::max(), "922337203685477.5807"},
    {std::numeric_limits<int64_t>::min(), "-922337203685477.5808"},
};

struct CurrReadCase {
  const char* Text;
  bool Valid;
  int64_t Value;
};

constexpr CurrReadCase kCurrReads[] = {
    {"1.5", true, 15000},
    {"  -2.25  ", true, -22500},
    {"+3", true, 30000},
    {".5", true, 5000},
    {"5.", true, 50000},
    {"1e2", true, 1000000},
    {"1.23456", true, 12346},
    {"1.23455", true, 12346},   // half to even
    {"1.23445", true, 12344},   // half to even
    {"1.234451", true, 12345},
    {"922337203685477.5807", true, std::numeric_limits<int64_t>::max()},
    {"-922337203685477.5808", true, std::numeric_limits<int64_t>::min()},
    {"922337203685477.5808", false, 0},
    {"1e300", false, 0},
    {"1,5", false, 0},
    {"", false, 0},
    {"-", false, 0},
    {".", false, 0},
    {"1.2.3", false, 0},
    {"12abc", false, 0},
    {"1e", false, 0},
};

struct FloatReadCase {
  const char* Text;
  bool Valid;
  double Value;
};

// Underflow and overflow differ: 1e-400 is accepted as zero, 1e400 is refused. Spaces around a
// number are accepted, spaces within it are not.
constexpr FloatReadCase kFloatReads[] = {
    {"1.5", true, 1.5},       {" 2 ", true, 2.0},        {"-0.25", true, -0.25},
    {"1E3", true, 1000.0},    {"1.5e-3", true, 0.0015},  {"1e-400", true, 0.0},
    {"1e400", false, 0},      {"1,5", false, 0},         {"abc", false, 0},
    {"", false, 0},           {"INF", false, 0},         {"1 000", false, 0},
};

void CheckNumberTables() {
  for (const auto& c : kFloatTexts) {
    EXPECT_EQ(FloatToSQLStr(c.Value), c.Text) << c.Value;
    // Both zeros print as "0", which carries no sign to restore, so the read-back covers the other
    // values.
    if (std::string(c.Text) != "0") {
      EXPECT_EQ(SQLStrToFloat(c.Text), c.Value) << c.Text;
    }
  }
  for (const auto& c : kCurrTexts) {
    EXPECT_EQ(CurrToSQLStr(c.Value), c.Text);
    EXPECT_EQ(SQLStrToCurr(c.Text), c.Value) << c.Text;
  }
  for (const auto& c : kCurrReads) {
    EXPECT_EQ(IsValidCurrStr(c.Text), c.Valid) << c.Text;
    if (c.Valid) {
      EXPECT_EQ(SQLStrToCurr(c.Text), c.Value) << c.Text;
    } else {
      // Refused currency text must also throw, so the validity check and the conversion have to
      // agree on every row. For refused float text, only the validity answer is checked below.
      EXPECT_THROW(SQLStrToCurr(c.Text), EConvertError) << c.Text;
    }
  }
  for (const auto& c : kFloatReads) {
    EXPECT_EQ(IsValidFloatStr(c.Text), c.Valid) << c.Text;
    if (c.Valid) {
      EXPECT_EQ(SQLStrToFloat(c.Text), c.Value) << c.Text;
    }
  }
  // Import and export with a chosen separator, whatever the settings say.
  LocaleFormatSettings comma;
  // The settings and the separator argument disagree on purpose in some calls below; the argument
  // has to win, as with ';' under comma settings.
  comma.DecimalChar = ',';
  EXPECT_EQ(ParseFloatWithSeparator("1,5", ',', DefaultFormatSettings()), 1.5);
  EXPECT_EQ(ParseFloatWithSeparator("1,5", ',', comma), 1.5);
  EXPECT_EQ(ParseFloatWithSeparator("1;5", ';', comma), 1.5);
  EXPECT_EQ(ParseCurrWithSeparator("2,25", ',', DefaultFormatSettings()), 22500);
  EXPECT_EQ(FormatFloatWithSeparator(',', 1.25), "1,25");
  EXPECT_EQ(FormatCurrWithSeparator(',', -12500), "-1,25");
}

TEST(NumberText, Tables) { CheckNumberTables(); }

TEST(NumberText, SameUnderCommaDecimalLocale) {
  test::CommaDecimalLocale locale;
  // Without such a locale the tables would only repeat the plain run, so the test reports a skip
  // instead of a pass.
  if (!locale.Active()) GTEST_SKIP() << "no comma-decimal locale installed";
  CheckNumberTables();
}

TEST(NumberText, FloatTextReadsBackExactly) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<uint64_t> bits;
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns reach the whole exponent range, subnormals included, which random
    // decimal values would hardly do. The fixed seed makes a failure repeatable.
    double d = std::bit_cast<double>(bits(rng));
    // Infinities and NaN are passed over because their texts do not read back: "INF" is refused in
    // kFloatReads.
    if (!std::isfinite(d)) continue;
    std::string text = FloatToSQLStr(d);
    ASSERT_EQ(SQLStrToFloat(text), d) << text;
  }
}

TEST(NumberText, SpecialFloatTexts) {
  EXPECT_EQ(FloatToSQLStr(std::numeric_limits<double>::infinity()), "INF");
  EXPECT_EQ(FloatToSQLStr(-std::numeric_limits<double>::infinity()), "-INF");
  EXPECT_EQ(FloatToSQLStr(std::numeric_limits<double>::quiet_NaN()), "NAN");
}

TEST(NumberText, Booleans) {
  EXPECT_EQ(BooleanToSQLStr(true), "True");
  EXPECT_EQ(BooleanToSQLStr(false), "False");
  EXPECT_TRUE(SQLStrToBoolean("tRuE"));
  EXPECT_FALSE(SQLStrToBoolean("FALSE"));
  EXPECT_FALSE(IsValidBooleanStr("yes"));
  try {
    SQLStrToBoolean("yes");
    // Reached only if no exception came, so a conversion that accepts "yes" fails the test instead
    // of passing unnoticed.
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'yes' is not a valid boolean");
  }
}

// Each type is tried at the edge of its range and one step beyond, for example 65535 and 65536 for
// a word.
TEST(NumberText, IntegerRanges) {
  EXPECT_TRUE(IsValidWordStr("65535"));
  EXPECT_FALSE(IsValidWordStr("65536"));
  EXPECT_FALSE(IsValidWordStr("-1"));
  EXPECT_TRUE(IsValidSmallIntStr("-32768"));
  EXPECT_FALSE(IsValidSmallIntStr("32768"));
  EXPECT_TRUE(IsValidIntegerStr("-2147483648"));
  EXPECT_FALSE(IsValidIntegerStr("2147483648"));
  EXPECT_TRUE(IsValidLargeIntStr("-9223372036854775808"));
  EXPECT_TRUE(IsValidLargeIntStr("9223372036854775807"));
  EXPECT_FALSE(IsValidLargeIntStr("9223372036854775808"));
  // A trailing space is refused here although the currency and float tables accept one; a leading
  // space and a plus sign pass.
  EXPECT_FALSE(IsValidIntegerStr("12 "));
  EXPECT_FALSE(IsValidIntegerStr(""));
  EXPECT_TRUE(IsValidIntegerStr(" +12"));
  EXPECT_THROW(TextToInt32("x"), EConvertError);
}

TEST(ImportNumber, FloatWithCommaSeparator) {
  std::array<uint8_t, 513> buffer{};
  std::strcpy(reinterpret_cast<char*>(buffer.data()), "1,5");
  LocaleFormatSettings comma;
  comma.DecimalChar = ',';
  // The cast gives both list elements the same pointer type, which the braced list needs for its
  // type to be deduced.
  for (const LocaleFormatSettings* s : {&DefaultFormatSettings(), static_cast<const LocaleFormatSettings*>(&comma)}) {
    // The parse overwrites the text with the binary double, so the text has to be put back before
    // each pass.
    std::strcpy(reinterpret_cast<char*>(buffer.data()), "1,5");
    EXPECT_TRUE(ParseImportNumber(buffer, kTypeFloat, 0, ',', *s));
    EXPECT_EQ(GetF64(buffer.data()), 1.5);
  }
}

TEST(ImportNumber, BCDAndFailure) {
  std::array<uint8_t, 513> buffer{};
  std::strcpy(reinterpret_cast<char*>(buffer.data()), "12.345");
  EXPECT_TRUE(ParseImportNumber(buffer, kTypeBCD, 2, '.', DefaultFormatSettings()));
  // Two decimals are kept: 12.345 becomes 12.34, which is 123400 ten-thousandths. Rounding halves
  // up would give 123500.
  EXPECT_EQ(BCDValueToCurr(buffer.data()), 123400);
  std::strcpy(reinterpret_cast<char*>(buffer.data()), "nonsense");
  EXPECT_FALSE(ParseImportNumber(buffer, kTypeBCD, 2, '.', DefaultFormatSettings()));
  // A failed parse leaves a zero value in the buffer, not the text that was there, so a caller
  // that reads on finds a valid BCD number.
  EXPECT_EQ(BCDValueToCurr(buffer.data()), 0);
  std::strcpy(reinterpret_cast<char*>(buffer.data()), "nonsense");
  EXPECT_FALSE(ParseImportNumber(buffer, kTypeFloat, 0, '.', DefaultFormatSettings()));
  EXPECT_EQ(GetF64(buffer.data()), 0.0);
  std::strcpy(reinterpret_cast<char*>(buffer.data()), "text");
  // An integer field is not converted by this call: it reports success and the text stays as it
  // was, even when it is no number.
  EXPECT_TRUE(ParseImportNumber(buffer, kTypeInteger, 0, '.', DefaultFormatSettings()));
  EXPECT_STREQ(reinterpret_cast<char*>(buffer.data()), "text");
}

TEST(ExportNumber, FloatAndBCD) {
  std::array<uint8_t, 4097> buffer{};
  // The buffer holds the binary value on entry and the terminated text afterwards.
  PutF64(buffer.data(), -0.125);
  EXPECT_TRUE(FormatExportNumber(buffer, kTypeFloat, ','));
  EXPECT_STREQ(reinterpret_cast<char*>(buffer.data()), "-0,125");
  // 1234567 ten-thousandths with four decimals is 123.4567, and only the point is exchanged for
  // the separator.
  CurrToBCDValue(4, buffer.data(), 1234567);
  EXPECT_TRUE(FormatExportNumber(buffer, kTypeBCD, ';'));
  EXPECT_STREQ(reinterpret_cast<char*>(buffer.data()), "123;4567");
}

TEST(ExportNumber, TooSmallBufferGivesFalse) {
  // Eight bytes hold the double itself but not its text, which needs 19 characters and a
  // terminator. The buffer must then start with a zero byte, so it reads as an empty text and not
  // as a cut-off number.
  std::array<uint8_t, 8> buffer{};
  PutF64(buffer.data(), 0.30000000000000004);
  EXPECT_FALSE(FormatExportNumber(buffer, kTypeFloat, '.'));
  EXPECT_EQ(buffer[0], 0);
}

}  // namespace
}  // namespace vizara
