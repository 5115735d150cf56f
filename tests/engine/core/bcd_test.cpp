#include "engine/core/bcd.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "engine/core/convert_error.h"

namespace vizara {
namespace {

using Bcd = std::array<uint8_t, kBCDValueSize>;

// A value from its precision, places byte and digit text ("00...12345").
Bcd MakeBcd(uint8_t precision, uint8_t placesByte, const std::string& digits) {
  Bcd v{};
  v[0] = precision;
  v[1] = placesByte;
  for (size_t i = 0; i < digits.size(); ++i) {
    uint8_t d = static_cast<uint8_t>(digits[i] - '0');
    v[2 + i / 2] |= i % 2 == 0 ? uint8_t(d << 4) : d;
  }
  return v;
}

std::string Digits(const Bcd& v) {
  std::string s;
  for (int i = 0; i < 32; ++i) {
    uint8_t b = v[2 + i / 2];
    s += char('0' + (i % 2 == 0 ? b >> 4 : b & 0x0F));
  }
  return s;
}

TEST(CurrToBCDValue, PlacesTheDecimalPoint) {
  Bcd v{};
  CurrToBCDValue(2, v.data(), 1234500);  // 123.45
  EXPECT_EQ(v[0], 32);
  EXPECT_EQ(v[1], 2);
  EXPECT_EQ(Digits(v), std::string(27, '0') + "12345");
}

TEST(CurrToBCDValue, NegativeHalf) {
  Bcd v{};
  CurrToBCDValue(2, v.data(), -5000);  // -0.5
  EXPECT_EQ(v[1], 0x80 | 2);
  EXPECT_EQ(Digits(v).substr(29), "050");
}

TEST(CurrToBCDValue, ZeroAndTruncatedFraction) {
  Bcd v{};
  v.fill(0xAA);
  CurrToBCDValue(3, v.data(), 0);
  EXPECT_EQ(v[0], 32);
  EXPECT_EQ(v[1], 3);
  EXPECT_EQ(Digits(v), std::string(32, '0'));
  CurrToBCDValue(1, v.data(), 12399);  // 1.2399 keeps one place: 1.2
  EXPECT_EQ(Digits(v), std::string(30, '0') + "12");
  CurrToBCDValue(6, v.data(), 12345);  // 1.2345 with six places
  EXPECT_EQ(Digits(v), std::string(25, '0') + "1234500");
}

TEST(CurrToBCDValue, ExtremesRoundTrip) {
  for (int64_t c : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
                    int64_t{1}, int64_t{-1}, int64_t{10000}, int64_t{-9999}}) {
    for (uint8_t places : {4, 8, 17}) {
      Bcd v{};
      CurrToBCDValue(places, v.data(), c);
      EXPECT_EQ(BCDValueToCurr(v.data()), c) << c << " places " << int(places);
    }
  }
}

TEST(CurrToBCDValue, IntegerPartThatDoesNotFitRaises) {
  Bcd v{};
  EXPECT_THROW(CurrToBCDValue(30, v.data(), 1000 * 10000), EMathError);
}

struct ReadCase {
  uint8_t Precision;
  uint8_t PlacesByte;
  std::string DigitText;
  int64_t Expected;
};

class BCDValueToCurrCases : public ::testing::TestWithParam<ReadCase> {};

TEST_P(BCDValueToCurrCases, Reads) {
  const ReadCase& c = GetParam();
  Bcd v = MakeBcd(c.Precision, c.PlacesByte, c.DigitText);
  EXPECT_EQ(BCDValueToCurr(v.data()), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BCDValueToCurrCases,
    ::testing::Values(
        // Six places: the fifth decimal rounds; exactly 5 only with a later digit.
        ReadCase{10, 6, "0000123450", 1234}, ReadCase{10, 6, "0000123451", 1235},
        ReadCase{10, 6, "0000123460", 1235}, ReadCase{10, 6, "0000123449", 1234},
        ReadCase{10, 0x80 | 6, "0000123451", -1235},
        ReadCase{32, 2, std::string(27, '0') + "12345", 1234500},
        ReadCase{32, 0x80 | 2, std::string(29, '0') + "050", -5000},
        ReadCase{4, 0, "9999", 99990000}, ReadCase{0, 2, "12345", 0},
        // Rounding carries into the kept digits.
        ReadCase{8, 5, "00099999", 10000},
        // The currency range's edges.
        ReadCase{19, 4, "9223372036854775807", std::numeric_limits<int64_t>::max()},
        ReadCase{19, 0x80 | 4, "9223372036854775808", std::numeric_limits<int64_t>::min()},
        // Places beyond the precision: all digits are fraction behind leading zeros.
        ReadCase{2, 4, "12", 12}));

TEST(BCDValueToCurr, OverflowRaisesInsteadOfWrapping) {
  Bcd big = MakeBcd(19, 4, "9223372036854775808");
  EXPECT_THROW(BCDValueToCurr(big.data()), EMathError);
  Bcd huge = MakeBcd(32, 0, std::string(31, '0') + "9");
  EXPECT_EQ(BCDValueToCurr(huge.data()), 90000);
  Bcd wide = MakeBcd(32, 0, "1" + std::string(31, '0'));
  EXPECT_THROW(BCDValueToCurr(wide.data()), EMathError);
  Bcd rounding = MakeBcd(20, 5, "92233720368547758079");
  EXPECT_THROW(BCDValueToCurr(rounding.data()), EMathError);
}

struct LegacyCase {
  int64_t Legacy;
  int64_t Expected;
};

class LegacyBCDCases : public ::testing::TestWithParam<LegacyCase> {};

TEST_P(LegacyBCDCases, Reads) {
  EXPECT_EQ(LegacyBCDToCurr(GetParam().Legacy), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(Table, LegacyBCDCases,
                         ::testing::Values(LegacyCase{123452, 1234500}, LegacyCase{452, 4500},
                                           LegacyCase{52, 500}, LegacyCase{-123452, -1234500},
                                           LegacyCase{1230, 1230000}, LegacyCase{0, 0},
                                           LegacyCase{123456786, 123457}));

TEST(LegacyBCDToCurr, OutOfRangeRaisesConvertError) {
  EXPECT_THROW(LegacyBCDToCurr(std::numeric_limits<int64_t>::max() - 7), EConvertError);
}

}  // namespace
}  // namespace vizara
