/*
 * Exercises ConvertFieldValue, which rewrites a field value in place as another field type, so
 * source and result share one buffer. Small builders turn C++ values into the byte layouts that
 * fields use, and a table of cases pairs source bytes with the return value and bytes expected
 * after the call. One parameterised test runs the table row by row, comparing bytes even for
 * conversions that fail. Separate tests cover a result that depends on today's date, a zero-sized
 * destination, and the helpers NormalizeBoolean and SignOf.
 */
#include "engine/core/field_convert.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "engine/core/bcd.h"
#include "engine/core/data_types.h"
#include "platform/byte_codec.h"

namespace vizara {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- value builders ----------------------------------------------------------------

template <typename T>
Bytes LE(T value) {
  // The vector gets its full size first because PutLE writes through a raw pointer and cannot grow
  // it. The width comes from T alone.
  Bytes b(sizeof(T));
  PutLE(b.data(), value);
  return b;
}
// These wrappers fix the width by parameter type. A plain literal such as 5 is an int, so LE(5)
// would give four bytes even where a two-byte field is meant.
Bytes I16(int16_t v) { return LE(v); }
Bytes U16(uint16_t v) { return LE(v); }
Bytes I32(int32_t v) { return LE(v); }
Bytes I64(int64_t v) { return LE(v); }
// Also used for timestamps, which are stored as a double counting milliseconds.
Bytes F64(double v) { return LE(v); }
// Text with its terminator.
Bytes Text(const std::string& s) {
  Bytes b(s.begin(), s.end());
  // With the terminator included, Text("") is one zero byte, so a failed conversion to text is
  // still checked for leaving an empty string rather than the old contents.
  b.push_back(0);
  return b;
}
// The currency argument is a whole number of ten-thousandths: 12.5 is passed as 125000, and the
// integer 7 as 70000. The number of decimal places is stored with the value, so an expected BCD
// must be built with the same places as the row's DestScale to match byte for byte.
Bytes BCD(int64_t currency, uint8_t places) {
  Bytes b(kBCDValueSize);
  // CurrToBCDValue takes the places first and the amount last, and fills the buffer through a raw
  // pointer, hence the sizing to kBCDValueSize above.
  CurrToBCDValue(places, b.data(), currency);
  return b;
}
// The expected contents where a conversion to BCD or to a BLOB fails.
Bytes Zeros(std::size_t n) { return Bytes(n, 0); }

// Dates are day numbers with day 1 on 1 January of year 1. The other day number in the table,
// 693594, is 30 December 1899, the date-time zero that is left behind when a date cannot be
// converted.
constexpr int32_t kDay20000301 = 730180;  // 1 March 2000
// A timestamp is day number times this value plus the milliseconds since midnight. For 12:30 the
// second part is 12 * 3600000 + 30 * 60000 = 45000000. It is a double so that the product, about
// 6.3e13, is not computed in 32-bit integers; a double holds whole numbers of that size exactly,
// so results can be compared for equality.
constexpr double kMsPerDay = 86400000.0;

// One row of the table. The order of the fields matters, since rows are filled in by position and
// several neighbours are plain integers that would swap without a compile error.
struct ConvertCase {
  // Becomes part of the test name through CaseName, so two names must still differ once their
  // blanks and punctuation have turned into underscores.
  const char* Name;
  uint8_t SourceType;
  // The declared size of the field, which need not equal Source.size(). Text("  42") supplies five
  // bytes for a field of 20, and one bytes row declares 3 but supplies a fourth byte, 'x', to show
  // that it is replaced by the terminator.
  uint16_t SourceSize;
  Bytes Source;
  uint8_t DestType;
  // For strings this counts the terminator, so a size of 6 keeps five characters:
  // "abcdefghijklmnopqrs" becomes "abcde". Bytes cut to a shorter field also lose their last byte
  // to a zero: ten bytes 1 to 10 put into a 4-byte integer give 1, 2, 3, 0.
  uint16_t DestSize;
  // Decimal places for a BCD destination; the rows for other types pass 0.
  uint8_t DestScale;
  // False means the value could not be converted, not that bits were lost. Integer text must fit
  // 32 bits, or 64 for a large integer, but is then cut to the field: "70000" succeeds as a small
  // integer holding 70000 - 65536 = 4464, while "4294967297" fails. Numeric sources wrap likewise:
  // 3e9 becomes 3000000000 - 4294967296 = -1294967296 in an integer, whereas 1e20, beyond even 64
  // bits, fails.
  bool Result;
  // Failures have defined contents too. Numbers become 0 and text becomes empty, but a bad date
  // literal leaves 693594, while a pair of types that is not supported, such as integer to date,
  // leaves 0. The list may be longer than DestSize: a BLOB source is expected to come through with
  // all eight bytes unchanged although the destination is a 4-byte integer.
  Bytes Expected;  // the first bytes of the buffer after the call
};

// Rows are grouped by source type. Some expected values are easy to misread. In "12:30:15.5" the
// digits after the point count milliseconds, so it gives 45015005, not 45015500. True is stored as
// 1 when it comes from text but as 0xFFFF when it comes from a number. Floats are cut toward zero
// for integers, yet round half to even for BCD: 0.03125 is 312.5 ten-thousandths and gives 312,
// while 0.09375 is 937.5 and gives 938.
const std::vector<ConvertCase>& Cases() {
  // A function-local static is built on the first call, so the table is complete whenever the test
  // registration asks for it, and the returned reference stays valid for the whole run.
  static const std::vector<ConvertCase> cases = {
      // Same type.
      {"string cut to a shorter string", kTypeString, 20, Text("abcdefghijklmnopqrs"),
       kTypeString, 6, 0, true, Text("abcde")},
      {"integer to integer untouched", kTypeInteger, 4, I32(-7), kTypeInteger, 4, 0, true, I32(-7)},

      // From string.
      {"blanks before digits", kTypeString, 20, Text("  42"), kTypeInteger, 4, 0, true, I32(42)},
      {"blank after digits", kTypeString, 20, Text("42 "), kTypeInteger, 4, 0, false, I32(0)},
      {"decimal point in an integer", kTypeString, 20, Text("4.2"), kTypeInteger, 4, 0, false, I32(0)},
      {"dollar hexadecimal", kTypeString, 20, Text("$1F"), kTypeInteger, 4, 0, true, I32(31)},
      {"0x hexadecimal", kTypeString, 20, Text("0x1F"), kTypeInteger, 4, 0, true, I32(31)},
      {"signed text", kTypeString, 20, Text("-17"), kTypeInteger, 4, 0, true, I32(-17)},
      {"empty text to integer", kTypeString, 20, Text(""), kTypeInteger, 4, 0, false, I32(0)},
      {"integer text out of 32 bits", kTypeString, 20, Text("2147483648"), kTypeInteger, 4, 0,
       false, I32(0)},
      {"lowest integer text", kTypeString, 20, Text("-2147483648"), kTypeInteger, 4, 0, true,
       I32(INT32_MIN)},
      {"70000 keeps its low 16 bits as a small integer", kTypeString, 20, Text("70000"),
       kTypeSmallInt, 2, 0, true, I16(4464)},
      {"70000 keeps its low 16 bits as a word", kTypeString, 20, Text("70000"), kTypeWord, 2, 0,
       true, U16(4464)},
      {"65537 as a small integer is 1", kTypeString, 20, Text("65537"), kTypeSmallInt, 2, 0, true,
       I16(1)},
      {"integer text out of 32 bits is no small integer", kTypeString, 20, Text("4294967297"),
       kTypeSmallInt, 2, 0, false, I16(0)},
      {"largest word text", kTypeString, 20, Text("65535"), kTypeWord, 2, 0, true, U16(65535)},
      {"negative word text keeps its bits", kTypeString, 20, Text("-1"), kTypeWord, 2, 0, true,
       U16(65535)},
      {"lowest small integer text", kTypeString, 20, Text("-32768"), kTypeSmallInt, 2, 0, true,
       I16(INT16_MIN)},
      {"largest large integer text", kTypeString, 30, Text("9223372036854775807"), kTypeLargeInt,
       8, 0, true, I64(INT64_MAX)},
      {"large integer text out of 64 bits", kTypeString, 30, Text("9223372036854775808"),
       kTypeLargeInt, 8, 0, false, I64(0)},
      {"true in lower case", kTypeString, 10, Text("true"), kTypeBoolean, 2, 0, true, U16(1)},
      {"FALSE in upper case", kTypeString, 10, Text("FALSE"), kTypeBoolean, 2, 0, true, U16(0)},
      {"TRUE stored as 1", kTypeString, 10, Text("TRUE"), kTypeBoolean, 2, 0, true, U16(1)},
      {"yes is no boolean", kTypeString, 10, Text("yes"), kTypeBoolean, 2, 0, false, U16(0)},
      {"float text with a point", kTypeString, 20, Text("2.5"), kTypeFloat, 8, 0, true, F64(2.5)},
      {"float text that does not read", kTypeString, 20, Text("2.5x"), kTypeFloat, 8, 0, false,
       F64(0)},
      {"currency text to BCD", kTypeString, 20, Text("12.345"), kTypeBCD, 34, 2, true,
       BCD(123400, 2)},
      {"bad currency text to BCD", kTypeString, 20, Text("twelve"), kTypeBCD, 34, 2, false,
       Zeros(34)},
      {"date literal", kTypeString, 20, Text("2000-03-01"), kTypeDate, 4, 0, true,
       I32(kDay20000301)},
      {"bad date literal gives date-time zero", kTypeString, 20, Text("2000-02-30"), kTypeDate,
       4, 0, false, I32(693594)},
      {"time literal with milliseconds", kTypeString, 20, Text("12:30:15.5"), kTypeTime, 4, 0,
       true, I32(45015005)},
      {"bad time literal", kTypeString, 20, Text("25:00"), kTypeTime, 4, 0, false, I32(0)},
      {"timestamp literal", kTypeString, 30, Text("2000-03-01 12:30"), kTypeTimestamp, 8, 0, true,
       F64(kDay20000301 * kMsPerDay + 45000000)},
      {"bad timestamp literal gives date-time zero", kTypeString, 30, Text("nonsense"),
       kTypeTimestamp, 8, 0, false, F64(693594 * kMsPerDay)},
      {"text to bytes zero-fills after the text", kTypeString, 6,
       Bytes{'a', 'b', 0, 'x', 'y', 'z'}, kTypeBytes, 6, 0, true, Bytes{'a', 'b', 0, 0, 0, 0}},
      {"text to a BLOB", kTypeString, 6, Text("abc"), kTypeBlob, 8, 0, false, Zeros(8)},

      // From date.
      {"date to text", kTypeDate, 4, I32(kDay20000301), kTypeString, 11, 0, true,
       Text("2000-03-01")},
      {"date 0 to text fails empty", kTypeDate, 4, I32(0), kTypeString, 11, 0, false, Text("")},
      {"date to timestamp at midnight", kTypeDate, 4, I32(kDay20000301), kTypeTimestamp, 8, 0,
       true, F64(kDay20000301 * kMsPerDay)},
      {"date 0 to timestamp fails", kTypeDate, 4, I32(0), kTypeTimestamp, 8, 0, false,
       F64(693594 * kMsPerDay)},
      {"date to bytes keeps its bytes", kTypeDate, 4, I32(0x01020304), kTypeBytes, 4, 0, true,
       I32(0x01020304)},
      {"date to boolean is not listed", kTypeDate, 4, I32(5), kTypeBoolean, 2, 0, false, U16(0)},

      // From time.
      {"time to text without zero seconds", kTypeTime, 4, I32(45000000), kTypeString, 30, 0, true,
       Text("12:30")},
      {"time to text with seconds", kTypeTime, 4, I32(45015000), kTypeString, 30, 0, true,
       Text("12:30:15")},
      {"negative time to text fails", kTypeTime, 4, I32(-1), kTypeString, 30, 0, false, Text("")},
      {"time to integer is not listed", kTypeTime, 4, I32(5), kTypeInteger, 4, 0, false, I32(0)},

      // From timestamp.
      {"timestamp to text", kTypeTimestamp, 8, F64(kDay20000301 * kMsPerDay + 45000000),
       kTypeString, 30, 0, true, Text("2000-03-01 12:30")},
      {"timestamp to time", kTypeTimestamp, 8, F64(kDay20000301 * kMsPerDay + 45000000), kTypeTime,
       4, 0, true, I32(45000000)},
      {"timestamp to date", kTypeTimestamp, 8, F64(kDay20000301 * kMsPerDay + 45000000), kTypeDate,
       4, 0, true, I32(kDay20000301)},
      {"timestamp rounds half milliseconds to even", kTypeTimestamp, 8,
       F64(kDay20000301 * kMsPerDay + 2.5), kTypeTime, 4, 0, true, I32(2)},
      {"timestamp before day 1 to text fails", kTypeTimestamp, 8, F64(1000), kTypeString, 30, 0,
       false, Text("")},
      {"timestamp out of range to date fails", kTypeTimestamp, 8, F64(1e300), kTypeDate, 4, 0,
       false, I32(693594)},
      {"timestamp to float is not listed", kTypeTimestamp, 8, F64(5), kTypeFloat, 8, 0, false,
       F64(0)},

      // From boolean.
      {"true to text", kTypeBoolean, 2, U16(1), kTypeString, 10, 0, true, Text("True")},
      {"false to text", kTypeBoolean, 2, U16(0), kTypeString, 10, 0, true, Text("False")},
      {"any non-zero boolean is true", kTypeBoolean, 2, U16(0xFFFF), kTypeInteger, 4, 0, true,
       I32(1)},
      {"boolean to small integer", kTypeBoolean, 2, U16(1), kTypeSmallInt, 2, 0, true, I16(1)},
      {"boolean to large integer", kTypeBoolean, 2, U16(1), kTypeLargeInt, 8, 0, true, I64(1)},
      {"boolean to float", kTypeBoolean, 2, U16(1), kTypeFloat, 8, 0, true, F64(1.0)},
      {"boolean to BCD", kTypeBoolean, 2, U16(1), kTypeBCD, 34, 2, true, BCD(10000, 2)},
      {"boolean to date leaves day 0", kTypeBoolean, 2, U16(1), kTypeDate, 4, 0, false, I32(0)},

      // From the integers.
      {"small integer to text", kTypeSmallInt, 2, I16(-5), kTypeString, 10, 0, true, Text("-5")},
      {"word read as unsigned", kTypeWord, 2, U16(65535), kTypeString, 10, 0, true,
       Text("65535")},
      {"integer 5 to boolean sets all bits", kTypeInteger, 4, I32(5), kTypeBoolean, 2, 0, true,
       U16(0xFFFF)},
      {"integer 0 to boolean", kTypeInteger, 4, I32(0), kTypeBoolean, 2, 0, true, U16(0)},
      {"integer 70000 keeps its low 16 bits", kTypeInteger, 4, I32(70000), kTypeSmallInt, 2, 0,
       true, I16(4464)},
      {"integer 65537 as a word is 1", kTypeInteger, 4, I32(65537), kTypeWord, 2, 0, true, U16(1)},
      {"word above 32767 keeps its bits as a small integer", kTypeWord, 2, U16(40000),
       kTypeSmallInt, 2, 0, true, I16(-25536)},
      {"negative small integer keeps its bits as a word", kTypeSmallInt, 2, I16(-1), kTypeWord, 2,
       0, true, U16(65535)},
      {"small integer sign-extended", kTypeSmallInt, 2, I16(-3), kTypeInteger, 4, 0, true, I32(-3)},
      {"word zero-extended", kTypeWord, 2, U16(65535), kTypeLargeInt, 8, 0, true, I64(65535)},
      {"large integer beyond 32 bits keeps its low 32 bits", kTypeLargeInt, 8,
       I64(5000000000LL), kTypeInteger, 4, 0, true, I32(705032704)},
      {"4294967297 as an integer is 1", kTypeLargeInt, 8, I64(4294967297LL), kTypeInteger, 4, 0,
       true, I32(1)},
      {"large integer inside 32 bits", kTypeLargeInt, 8, I64(-5), kTypeInteger, 4, 0, true,
       I32(-5)},
      {"integer to float", kTypeInteger, 4, I32(-9), kTypeFloat, 8, 0, true, F64(-9.0)},
      {"integer to BCD", kTypeInteger, 4, I32(7), kTypeBCD, 34, 2, true, BCD(70000, 2)},
      {"large integer beyond currency", kTypeLargeInt, 8, I64(INT64_MAX), kTypeBCD, 34, 2, false,
       Zeros(34)},
      {"integer to bytes keeps its bytes", kTypeInteger, 4, I32(0x11223344), kTypeVarBytes, 4, 0,
       true, I32(0x11223344)},
      {"integer to date is not listed", kTypeInteger, 4, I32(5), kTypeDate, 4, 0, false, I32(0)},

      // From float.
      {"float truncated toward zero", kTypeFloat, 8, F64(-2.7), kTypeInteger, 4, 0, true, I32(-2)},
      {"1e20 does not fit an integer", kTypeFloat, 8, F64(1e20), kTypeInteger, 4, 0, false,
       I32(0)},
      {"3e9 keeps its low 32 bits as an integer", kTypeFloat, 8, F64(3e9), kTypeInteger, 4, 0,
       true, I32(-1294967296)},
      {"3e9 fits a large integer", kTypeFloat, 8, F64(3e9), kTypeLargeInt, 8, 0, true,
       I64(3000000000LL)},
      {"1e20 does not fit a large integer", kTypeFloat, 8, F64(1e20), kTypeLargeInt, 8, 0, false,
       I64(0)},
      {"40000.0 keeps its low 16 bits as a small integer", kTypeFloat, 8, F64(40000.0),
       kTypeSmallInt, 2, 0, true, I16(-25536)},
      {"65537.7 truncated to a small integer is 1", kTypeFloat, 8, F64(65537.7), kTypeSmallInt, 2,
       0, true, I16(1)},
      {"NaN is no integer", kTypeFloat, 8, F64(std::nan("")), kTypeInteger, 4, 0, false, I32(0)},
      {"float to text", kTypeFloat, 8, F64(1.5), kTypeString, 30, 0, true, Text("1.5")},
      {"float to boolean", kTypeFloat, 8, F64(0.5), kTypeBoolean, 2, 0, true, U16(0xFFFF)},
      {"0.03125 to BCD rounds half to even", kTypeFloat, 8, F64(0.03125), kTypeBCD, 34, 4, true,
       BCD(312, 4)},
      {"0.09375 to BCD rounds half to even", kTypeFloat, 8, F64(0.09375), kTypeBCD, 34, 4, true,
       BCD(938, 4)},
      {"float beyond currency", kTypeFloat, 8, F64(1e300), kTypeBCD, 34, 4, false, Zeros(34)},
      {"float to date is not listed", kTypeFloat, 8, F64(5), kTypeDate, 4, 0, false, I32(0)},

      // From BCD.
      {"BCD to text", kTypeBCD, 34, BCD(125000, 2), kTypeString, 30, 0, true, Text("12.5")},
      {"BCD to integer truncates", kTypeBCD, 34, BCD(-125000, 2), kTypeInteger, 4, 0, true,
       I32(-12)},
      {"BCD to float", kTypeBCD, 34, BCD(125000, 2), kTypeFloat, 8, 0, true, F64(12.5)},
      {"BCD to boolean", kTypeBCD, 34, BCD(125000, 2), kTypeBoolean, 2, 0, true, U16(0xFFFF)},
      {"BCD beyond a small integer keeps its low 16 bits", kTypeBCD, 34, BCD(400000000, 2),
       kTypeSmallInt, 2, 0, true, I16(-25536)},
      {"BCD to bytes keeps its bytes", kTypeBCD, 34, BCD(125000, 2), kTypeBytes, 34, 0, true,
       BCD(125000, 2)},
      {"BCD to date is not listed", kTypeBCD, 34, BCD(125000, 2), kTypeDate, 4, 0, false, I32(0)},

      // From bytes.
      {"ten bytes to a 4-byte integer", kTypeBytes, 10,
       Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, kTypeInteger, 4, 0, true, Bytes{1, 2, 3, 0}},
      {"bytes to a longer string end with a terminator", kTypeBytes, 3, Bytes{'a', 'b', 'c', 'x'},
       kTypeString, 10, 0, true, Text("abc")},
      {"bytes to a string of the same size", kTypeVarBytes, 4, Bytes{'a', 'b', 'c', 'd'},
       kTypeString, 4, 0, true, Text("abc")},
      {"bytes to a BLOB", kTypeBytes, 4, Bytes{1, 2, 3, 4}, kTypeBlob, 8, 0, false, Zeros(8)},

      // BLOB and unknown types.
      {"BLOB source passes untouched", kTypeBlob, 8, I64(0x0102030405060708LL), kTypeInteger, 4,
       0, true, I64(0x0102030405060708LL)},
      {"integer to BLOB", kTypeInteger, 4, I32(5), kTypeBlob, 8, 0, false, Zeros(8)},
      {"boolean to BLOB", kTypeBoolean, 2, U16(1), kTypeBlob, 8, 0, false, Zeros(8)},
      {"unknown destination type", kTypeInteger, 4, I32(5), 0, 4, 0, false, I32(0)},
  };
  return cases;
}

// Adds no state of its own; it exists to tie the test body to the table's row type.
class ConvertMatrix : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(ConvertMatrix, Converts) {
  const ConvertCase& c = GetParam();
  // A buffer of the size every caller guarantees, filled with a marker so that bytes
  // the conversion should have written are seen.
  std::vector<uint8_t> buffer(600, 0xAB);
  // Only the source bytes replace the marker. Text shorter than its field is therefore followed by
  // 0xAB, and a conversion that read past the terminator would give a wrong result.
  std::memcpy(buffer.data(), c.Source.data(), c.Source.size());
  const bool result = ConvertFieldValue(c.SourceType, c.SourceSize, 0, c.DestType, c.DestSize,
                                        c.DestScale, buffer.data());
  // A non-fatal check, so the bytes are still compared when the return value is wrong and one run
  // shows both differences.
  EXPECT_EQ(result, c.Result);
  // Fatal on purpose: the next line builds an iterator range of this length, which must not run
  // past the end of the buffer.
  ASSERT_LE(c.Expected.size(), buffer.size());
  // Bytes after the expected ones are not compared, so a row has to list every byte it wants
  // checked.
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + long(c.Expected.size())), c.Expected);
}

// GoogleTest accepts only letters, digits and underscores in parameterised test names, so "0x
// hexadecimal" is registered as "0x_hexadecimal".
std::string CaseName(const ::testing::TestParamInfo<ConvertCase>& info) {
  std::string name = info.param.Name;
  for (char& ch : name) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

// Without this line the TEST_P body has no parameters and never runs. New rows in the table are
// picked up here with no further change.
INSTANTIATE_TEST_SUITE_P(Matrix, ConvertMatrix, ::testing::ValuesIn(Cases()), CaseName);

// A time has no date, so the conversion supplies the current local one. The expected value changes
// daily, which is why this case stands outside the table and works out today's day number by its
// own arithmetic.
TEST(ConvertFieldValue, TimeToTimestampCarriesToday) {
  std::vector<uint8_t> buffer(16, 0);
  // 45000000 is 12:30. The four-byte time grows into an eight-byte timestamp in the same place, so
  // the buffer must have room for the larger type.
  PutI32(buffer.data(), 45000000);
  const std::time_t now = std::time(nullptr);
  // Fatal, because the bytes read back below mean nothing as a timestamp if the conversion failed.
  ASSERT_TRUE(ConvertFieldValue(kTypeTime, 4, 0, kTypeTimestamp, 8, 0, buffer.data()));
  const double ms = GetF64(buffer.data());
  std::tm local{};
  localtime_r(&now, &local);
  // Day number of today from the civil date.
  const int y = local.tm_year + 1900 - (local.tm_mon < 2 ? 1 : 0);
  const int m = local.tm_mon + 1;
  // The calendar repeats every 400 years, which are 146097 days.
  const int era = y / 400;
  const int yoe = y - era * 400;
  // Day of the year from 0 for 1 March. Months from March run 31, 30, 31, 30, 31 days, 153 for
  // five, and the integer division reproduces that pattern. For 1 January, m is 1, so (153 * 10 +
  // 2) / 5 = 306 days have passed.
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + local.tm_mday - 1;
  // Within the 400-year cycle, a leap day is added every fourth year and taken back every
  // hundredth.
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t daysSince0000_03_01 = int64_t(era) * 146097 + doe;
  // 1 January of year 1 lies 306 days after 1 March of year 0, so subtracting 305 makes it day 1.
  // For 1 March 2000, era is 5 and doe is 0: 5 * 146097 - 305 = 730180, the same as kDay20000301.
  const int64_t today = daysSince0000_03_01 - 305;  // day 1 is 1 January of year 1
  EXPECT_EQ(ms, double(today) * kMsPerDay + 45000000);
}

// A destination size of 0 leaves no last byte for the terminator, and DestSize - 1 would point
// outside the array. The call is still expected to succeed and to leave the first byte alone.
TEST(ConvertFieldValue, BytesSizeZeroStringStaysInBounds) {
  uint8_t buffer[4] = {'a', 'b', 'c', 'd'};
  EXPECT_TRUE(ConvertFieldValue(kTypeBytes, 4, 0, kTypeString, 0, 0, buffer));
  EXPECT_EQ(buffer[0], 'a');
}

// Conversions store true as either 1 or 0xFFFF, so two true values can differ as raw words.
// Folding every non-zero value tested here to 1 makes them compare equal.
TEST(NormalizeBoolean, FoldsToZeroOrOne) {
  EXPECT_EQ(NormalizeBoolean(0), 0);
  EXPECT_EQ(NormalizeBoolean(1), 1);
  EXPECT_EQ(NormalizeBoolean(2), 1);
  EXPECT_EQ(NormalizeBoolean(0xFFFF), 1);
}

// The magnitude is dropped, so 7 gives 1 and -5 gives -1, while zero stays 0.
TEST(SignOf, ReducesToSign) {
  EXPECT_EQ(SignOf(-5), -1);
  EXPECT_EQ(SignOf(0), 0);
  EXPECT_EQ(SignOf(7), 1);
}

}  // namespace
}  // namespace vizara
