/*
 * Checks the reading of integers whose last digit counts the decimals of the digits before it,
 * into a currency value scaled by 10000. For example 123452 is 12345 with 2 decimals, so 1234500,
 * and 12345678 with 6 decimals rounds to 123457.
 */
#include "engine/core/bcd.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "engine/core/convert_error.h"

namespace vizara {
namespace {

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
  // The value ends in 0, so it has no decimals, and scaling its other digits by 10000 overflows 64
  // bits.
  EXPECT_THROW(LegacyBCDToCurr(std::numeric_limits<int64_t>::max() - 7), EConvertError);
}

}  // namespace
}  // namespace vizara
