/*
 * Pins the MD5 functions to literal digests and to one another. Known texts are hashed in one call
 * and compared as hex; computed digests are compared with MD5DigestsEqual. The context route,
 * MD5Init, then any number of MD5Update calls, then MD5Final, must give the same digest as
 * MD5DigestBuffer over the same bytes, so a change to either route shows up as a disagreement.
 */
#include "engine/core/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace vizara {
namespace {

// Each byte becomes two lower-case digits with a leading zero, so 0x0a gives "0a"; the third char
// of the buffer is for the terminator snprintf writes.
std::string Hex(const TMD5Digest& d) {
  std::string s;
  char buf[3];
  for (uint8_t b : d) {
    std::snprintf(buf, sizeof(buf), "%02x", b);
    s += buf;
  }
  return s;
}

struct Vector {
  const char* text;
  const char* digest;
};

class MD5Vectors : public ::testing::TestWithParam<Vector> {};

TEST_P(MD5Vectors, MatchTheKnownDigest) {
  TMD5Digest d;
  MD5DigestString(GetParam().text, d);
  EXPECT_EQ(Hex(d), GetParam().digest);
}

INSTANTIATE_TEST_SUITE_P(
    Rfc1321, MD5Vectors,
    ::testing::Values(
        Vector{"", "d41d8cd98f00b204e9800998ecf8427e"},
        Vector{"a", "0cc175b9c0f1b6a831c399e269772661"},
        Vector{"abc", "900150983cd24fb0d6963f7d28e17f72"},
        Vector{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        Vector{"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        Vector{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
               "d174ab98d277d9f5a5611c2c9f419d9f"},
        Vector{"1234567890123456789012345678901234567890123456789012345678901234567890"
               "1234567890",
               "57edf4a22be3c955ac49da2e2107b67a"}));

TEST(MD5, MillionAs) {
  const std::string text(1000000, 'a');
  TMD5Digest d;
  MD5DigestString(text, d);
  EXPECT_EQ(Hex(d), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(MD5, PiecewiseUpdatesGiveTheSameDigest) {
  std::vector<uint8_t> data(1000);
  // The bytes change from one 64-byte block to the next, so a block hashed twice or out of order
  // changes the digest.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
  TMD5Digest whole;
  MD5DigestBuffer(data.data(), data.size(), whole);
  // Pieces of 63, 64 and 65 bytes end just before, on and just after a block boundary. The last
  // piece may be shorter: 1000 bytes in pieces of 64 leave 40.
  for (std::size_t chunk : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 200u}) {
    TMD5Context c;
    MD5Init(c);
    for (std::size_t i = 0; i < data.size(); i += chunk) {
      MD5Update(c, data.data() + i, std::min(chunk, data.size() - i));
    }
    TMD5Digest d;
    MD5Final(d, c);
    EXPECT_TRUE(MD5DigestsEqual(d, whole)) << "chunk " << chunk;
  }
}

// The one-call digest pads its tail itself: every length around the block and padding
// boundaries gives the digest of the context functions.
TEST(MD5, OneCallDigestMatchesTheContextAtEveryTailLength) {
  std::vector<uint8_t> data(300);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + 5);
  // A tail of 55 bytes still fits one block with the 0x80 byte and the 8-byte length (55 + 1 + 8 =
  // 64); 56 needs another block.
  for (std::size_t length = 0; length <= data.size(); ++length) {
    TMD5Context c;
    MD5Init(c);
    MD5Update(c, data.data(), length);
    TMD5Digest expected;
    MD5Final(expected, c);
    TMD5Digest d;
    MD5DigestBuffer(data.data(), length, d);
    EXPECT_TRUE(MD5DigestsEqual(d, expected)) << "length " << length;
  }
}

TEST(MD5, StringEqualsBufferOfItsCharacters) {
  const std::string text = "Tessaly";
  TMD5Digest a, b;
  MD5DigestString(text, a);
  MD5DigestBuffer(text.data(), text.size(), b);
  EXPECT_TRUE(MD5DigestsEqual(a, b));
  // One flipped bit in the last byte must count, so a comparison that stops short of byte 15 fails
  // here.
  b[15] ^= 1;
  EXPECT_FALSE(MD5DigestsEqual(a, b));
}

TEST(MD5, FinalWipesTheContext) {
  TMD5Context c;
  MD5Init(c);
  MD5Update(c, "secret", 6);
  TMD5Digest d;
  MD5Final(d, c);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&c);
  // ASSERT stops at the first byte that is not zero and prints its offset, which points to the
  // field left behind.
  for (std::size_t i = 0; i < sizeof(c); ++i) ASSERT_EQ(bytes[i], 0) << i;
}

}  // namespace
}  // namespace vizara
