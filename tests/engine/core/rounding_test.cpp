/*
 * Checks rounding, truncation, powers and minimum and maximum for currency amounts, held as whole
 * ten-thousandths in 64 bits, and for floating-point numbers. Table rows feed the parameterized
 * tests, and single tests cover the limits. Currency results must match exactly, while the rounded
 * and truncated doubles may differ by a few units in the last place. Results that do not fit must
 * raise EMathError.
 */
#include "engine/core/rounding.h"

#include <gtest/gtest.h>

#include <limits>

#include "engine/core/convert_error.h"

namespace vizara {
namespace {

// Value and Expected are ten-thousandths, so 12345 is 1.2345; Places is the number of decimals to
// keep.
struct CurrCase {
  uint8_t Places;
  int64_t Value;
  int64_t Expected;
};

// Halves go away from zero. Two places means steps of 100: 10050 lies midway between 10000 and
// 10100 and becomes 10100, and with no places -25000 becomes -30000. From four places on, nothing
// is left to round.
class RoundCurrCases : public ::testing::TestWithParam<CurrCase> {};
TEST_P(RoundCurrCases, Rounds) {
  EXPECT_EQ(RoundCurr(GetParam().Places, GetParam().Value), GetParam().Expected);
}
INSTANTIATE_TEST_SUITE_P(Table, RoundCurrCases,
                         ::testing::Values(CurrCase{2, 10050, 10100},     // 1.005 -> 1.01
                                           CurrCase{0, -25000, -30000},   // -2.5 -> -3
                                           CurrCase{0, 25000, 30000},     // 2.5 -> 3
                                           CurrCase{0, 24999, 20000},
                                           CurrCase{1, -12550, -13000},   // -1.255 -> -1.3
                                           CurrCase{3, 12345, 12350},
                                           CurrCase{4, 12345, 12345},
                                           CurrCase{9, 12345, 12345},     // capped at 4
                                           CurrCase{2, 0, 0}));

// Cuts toward zero on both sides: -25600 at one place becomes -25000, where rounding down would
// give -26000.
class TruncateCurrCases : public ::testing::TestWithParam<CurrCase> {};
TEST_P(TruncateCurrCases, Truncates) {
  EXPECT_EQ(TruncateCurr(GetParam().Places, GetParam().Value), GetParam().Expected);
}
INSTANTIATE_TEST_SUITE_P(Table, TruncateCurrCases,
                         ::testing::Values(CurrCase{1, -25600, -25000},   // -2.56 -> -2.5
                                           CurrCase{0, 29999, 20000},
                                           CurrCase{0, -29999, -20000},
                                           CurrCase{2, 12345, 12300},
                                           CurrCase{4, 12345, 12345}));

// The largest value ends in 5807, so rounding to whole units goes up, past what 64 bits hold.
TEST(RoundCurr, OverflowRaises) {
  EXPECT_THROW(RoundCurr(0, std::numeric_limits<int64_t>::max()), EMathError);
}

TEST(CurrInt, TruncatesTowardZero) {
  EXPECT_EQ(CurrInt(29999), 20000);
  EXPECT_EQ(CurrInt(-29999), -20000);
}

// The exponent comes first. Each product is scaled back: 10001 times 10001 is 100020001, and
// divided by 10000 it rounds to 10002. An exponent of 0 gives 10000, which is 1.
TEST(CurrPower, RoundsEachProduct) {
  EXPECT_EQ(CurrPower(0, 55555), 10000);
  EXPECT_EQ(CurrPower(1, 55555), 55555);
  EXPECT_EQ(CurrPower(5, 0), 0);
  EXPECT_EQ(CurrPower(2, 15000), 22500);  // 1.5^2
  EXPECT_EQ(CurrPower(2, 10001), 10002);  // 1.0001^2 = 1.00020001
  EXPECT_EQ(CurrPower(3, -20000), -80000);
  EXPECT_THROW(CurrPower(40, 100000), EMathError);
}

// These values are plain numbers, not ten-thousandths.
struct FloatCase {
  uint8_t Places;
  double Value;
  double Expected;
};

class RoundFloatCases : public ::testing::TestWithParam<FloatCase> {};
TEST_P(RoundFloatCases, Rounds) {
  EXPECT_DOUBLE_EQ(RoundFloat(GetParam().Places, GetParam().Value), GetParam().Expected);
}
INSTANTIATE_TEST_SUITE_P(Table, RoundFloatCases,
                         ::testing::Values(FloatCase{0, -2.5, -3.0}, FloatCase{0, 2.5, 3.0},
                                           FloatCase{0, 2.4999, 2.0}, FloatCase{1, 1.25, 1.3},
                                           FloatCase{2, -1.006, -1.01},
                                           FloatCase{3, 3.14159, 3.142}, FloatCase{2, 0.0, 0.0}));

class TruncateFloatCases : public ::testing::TestWithParam<FloatCase> {};
TEST_P(TruncateFloatCases, Truncates) {
  EXPECT_DOUBLE_EQ(TruncateFloat(GetParam().Places, GetParam().Value), GetParam().Expected);
}
INSTANTIATE_TEST_SUITE_P(Table, TruncateFloatCases,
                         ::testing::Values(FloatCase{0, -2.7, -2.0}, FloatCase{0, 2.7, 2.0},
                                           FloatCase{1, 1.29, 1.2}, FloatCase{2, -3.14159, -3.14},
                                           FloatCase{2, 0.0, 0.0}));

TEST(TruncateFloat, OutsideTheIntegerRangeRaises) {
  EXPECT_THROW(TruncateFloat(0, 1e19), EMathError);
  // 1e12 would fit by itself, but keeping ten places scales it to 1e22, beyond the 64-bit range.
  EXPECT_THROW(TruncateFloat(10, 1e12), EMathError);
  EXPECT_THROW(TruncateFloat(0, std::numeric_limits<double>::quiet_NaN()), EMathError);
}

// The exponent comes first here too: 3 and 2 give 8, not 9. Zero to the power of zero counts as 1.
TEST(FloatPower, SmallCases) {
  EXPECT_EQ(FloatPower(0, 0), 1);
  EXPECT_EQ(FloatPower(3, 0), 0);
  EXPECT_EQ(FloatPower(1, 7), 7);
  EXPECT_EQ(FloatPower(3, 2), 8);
  EXPECT_EQ(FloatInt(-2.9L), -2);
}

TEST(MinMax, PickTheRightOne) {
  EXPECT_EQ(IntMin(-1, 2), -1);
  EXPECT_EQ(IntMax(-1, 2), 2);
  EXPECT_EQ(Int64Min(-1, 2), -1);
  EXPECT_EQ(Int64Max(-1, 2), 2);
  EXPECT_EQ(SmallIntMin(-1, 2), -1);
  EXPECT_EQ(SmallIntMax(-1, 2), 2);
  // 65535, and 255 below, would read as -1 if taken as signed, and then the wrong one would win.
  EXPECT_EQ(WordMin(65535, 2), 2);
  EXPECT_EQ(WordMax(65535, 2), 65535);
  EXPECT_EQ(ByteMax(255, 2), 255);
  EXPECT_EQ(CurrMin(-1, 2), -1);
  EXPECT_EQ(CurrMax(-1, 2), 2);
  EXPECT_EQ(FloatMin(-1.5L, 2), -1.5L);
  EXPECT_EQ(FloatMax(-1.5L, 2), 2);
}

}  // namespace
}  // namespace vizara
