// The 34-byte BCD value at every scale: the bytes written for a currency value (the
// stored form of BCD fields on both sides of the engine and the framework), and the
// currency read back from values of any precision and places, with the rounding of
// digits beyond the fourth decimal and the ends of the currency range.
#include "platform/bcd.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/exceptions.h"

namespace vizara {
namespace {

using Bcd = std::array<uint8_t, kBCDValueSize>;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

std::string Zeros(std::size_t n) { return std::string(n, '0'); }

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

TEST(BCDValue, WritesEveryScale) {
  struct Case {
    int64_t currency;  // ten-thousandths
    uint8_t places;
    bool fits;
    uint8_t placesByte;
    std::string digits;
  };
  const Case cases[] = {
      {1234500, 2, true, 2, Zeros(27) + "12345"},  // 123.45
      {-5000, 2, true, 0x80 | 2, Zeros(29) + "050"},
      {0, 3, true, 3, Zeros(32)},
      {12399, 1, true, 1, Zeros(30) + "12"},  // fraction digits beyond the places are cut
      {12399, 0, true, 0, Zeros(31) + "1"},
      {-12399, 0, true, 0x80, Zeros(31) + "1"},
      {12345, 6, true, 6, Zeros(25) + "1234500"},
      {-1, 2, true, 0x80 | 2, Zeros(32)},  // cut to zero, still negative
      {1, 32, true, 32, "0001" + Zeros(28)},
      {9999, 32, true, 32, "9999" + Zeros(28)},
      {10000, 32, false, 0, ""},  // no integer digit is left
      {1000 * 10000, 30, false, 0, ""},
      {99 * 10000, 30, true, 30, "99" + Zeros(30)},
      {1, 40, true, 32, "0001" + Zeros(28)},  // places beyond the digit area
      {12345, 0x45, true, 5, Zeros(26) + "123450"},  // only bits 0-5 are places
      {kMax, 4, true, 4, Zeros(13) + "9223372036854775807"},
      {kMin, 4, true, 0x80 | 4, Zeros(13) + "9223372036854775808"},
      {kMax, 17, true, 17, "9223372036854775807" + Zeros(13)},
      {kMin, 17, true, 0x80 | 17, "9223372036854775808" + Zeros(13)},
      {kMax, 18, false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.currency) + " with places " + std::to_string(c.places));
    Bcd v;
    v.fill(0xAA);
    if (!c.fits) {
      EXPECT_THROW(CurrToBCDValue(c.places, v.data(), c.currency), EMathError);
      EXPECT_EQ(v[0], 0xAA) << "nothing is written before the overflow is known";
      continue;
    }
    CurrToBCDValue(c.places, v.data(), c.currency);
    EXPECT_EQ(v, MakeBcd(32, c.placesByte, c.digits));
    // Whatever the scale cut, the value reads back as what was kept.
    const int cut = c.placesByte & kBCDPlacesMask;
    int64_t kept = c.currency;
    for (int i = cut; i < 4; ++i) kept /= 10;
    for (int i = cut; i < 4; ++i) kept *= 10;
    EXPECT_EQ(BCDValueToCurr(v.data()), kept);
  }
}

TEST(BCDValue, ReadsAnyPrecisionAndPlaces) {
  struct Case {
    uint8_t precision;
    uint8_t placesByte;
    std::string digits;
    bool inRange;
    int64_t currency;
  };
  const Case cases[] = {
      // Six places: the fifth decimal rounds; exactly 5 only with a later digit.
      {10, 6, "0000123450", true, 1234},
      {10, 6, "0000123451", true, 1235},
      {10, 6, "0000123460", true, 1235},
      {10, 6, "0000123449", true, 1234},
      {10, 0x80 | 6, "0000123451", true, -1235},
      {10, 0x80 | 6, "0000123450", true, -1234},
      {8, 5, "00099999", true, 10000},  // rounding carries into the kept digits
      {32, 2, Zeros(27) + "12345", true, 1234500},
      {32, 0x80 | 2, Zeros(29) + "050", true, -5000},
      {4, 0, "9999", true, 99990000},
      {0, 2, "12345", true, 0},  // no digits in use
      {2, 4, "12", true, 12},    // places beyond the precision: leading zeros
      {2, 5, "56", true, 6},
      {32, 0, Zeros(31) + "9", true, 90000},
      {19, 4, "9223372036854775807", true, kMax},
      {19, 0x80 | 4, "9223372036854775808", true, kMin},
      {19, 4, "9223372036854775808", false, 0},
      {20, 5, "92233720368547758079", false, 0},  // rounding leaves the range
      {32, 0, "1" + Zeros(31), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digits + " precision " + std::to_string(c.precision) + " places byte " +
                 std::to_string(c.placesByte));
    const Bcd v = MakeBcd(c.precision, c.placesByte, c.digits);
    int64_t currency = 42;
    EXPECT_EQ(TryBCDValueToCurr(v.data(), currency), c.inRange);
    EXPECT_EQ(currency, c.currency);
    if (c.inRange) {
      EXPECT_EQ(BCDValueToCurr(v.data()), c.currency);
    } else {
      EXPECT_THROW(BCDValueToCurr(v.data()), EMathError);
    }
  }
}

}  // namespace
}  // namespace vizara
