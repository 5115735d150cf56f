#include "engine/core/crc32c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vizara {
namespace {

// The checksum bit by bit, as the polynomial defines it.
uint32_t BitByBit(const uint8_t* bytes, std::size_t count) {
  uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < count; ++i) {
    c ^= bytes[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0x82F63B78u ^ (c >> 1) : c >> 1;
  }
  return ~c;
}

TEST(Crc32C, MatchesTheKnownChecks) {
  const std::string digits = "123456789";
  EXPECT_EQ(Crc32C(0, reinterpret_cast<const uint8_t*>(digits.data()), digits.size()),
            0xE3069283u);
  EXPECT_EQ(Crc32C(0, nullptr, 0), 0u);
  const std::vector<uint8_t> zeros(32, 0);
  EXPECT_EQ(Crc32C(0, zeros.data(), zeros.size()), 0x8A9136AAu);
  const std::vector<uint8_t> ones(32, 0xFF);
  EXPECT_EQ(Crc32C(0, ones.data(), ones.size()), 0x62A8AB43u);
}

// Lengths around the lanes of the fast path (three lanes of 2048 bytes), from any
// alignment, whole and in pieces, give the sum bit by bit.
TEST(Crc32C, EveryLengthAndSplitGivesTheSumOfTheWhole) {
  std::mt19937 random(72);
  std::vector<uint8_t> data(40000);
  for (uint8_t& byte : data) byte = uint8_t(random());
  std::vector<std::size_t> lengths{0, 1, 7, 8, 9, 63, 64, 2047, 2048, 6143, 6144, 6145,
                                   12288, 12295, 18431, 39990};
  for (int i = 0; i < 60; ++i) lengths.push_back(random() % 39990);
  for (const std::size_t length : lengths) {
    const std::size_t start = random() % 8;
    const uint8_t* bytes = data.data() + start;
    const uint32_t expected = BitByBit(bytes, length);
    EXPECT_EQ(Crc32C(0, bytes, length), expected) << "length " << length;
    const std::size_t split = length == 0 ? 0 : random() % length;
    EXPECT_EQ(Crc32C(Crc32C(0, bytes, split), bytes + split, length - split), expected)
        << "length " << length << " split " << split;
  }
}

}  // namespace
}  // namespace vizara
