/*
 * Checks the Blowfish cipher on single blocks and in cipher block chaining. The block tests
 * encipher known blocks and decipher the result again. The chaining tests rely on state in the
 * context: each CBC call takes one 8-byte block and moves the chain on, so the order of calls
 * matters. BlowfishResetChain must come between encrypting and decrypting the same data.
 */
#include "engine/core/blowfish.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

namespace vizara {
namespace {

using Block = std::array<uint8_t, 8>;

// Expects 16 hex digits and turns them into 8 bytes, two digits at a time.
Block FromHex(const char* hex) {
  Block b{};
  for (int i = 0; i < 8; ++i) {
    unsigned v = 0;
    std::sscanf(hex + 2 * i, "%2x", &v);
    b[i] = uint8_t(v);
  }
  return b;
}

struct EcbVector {
  const char* key;
  const char* plain;
  const char* cipher;
};

class BlowfishEcb : public ::testing::TestWithParam<EcbVector> {};

TEST_P(BlowfishEcb, EnciphersAndDeciphersTheKnownBlock) {
  const Block key = FromHex(GetParam().key);
  const Block plain = FromHex(GetParam().plain);
  const Block expected = FromHex(GetParam().cipher);
  TBlowfishContext c;
  BlowfishInit(c, key.data(), key.size());
  Block out{};
  BlowfishEncipher(c, plain.data(), out.data());
  EXPECT_EQ(out, expected);
  Block back{};
  BlowfishDecipher(c, out.data(), back.data());
  EXPECT_EQ(back, plain);
}

INSTANTIATE_TEST_SUITE_P(
    Known, BlowfishEcb,
    ::testing::Values(EcbVector{"0000000000000000", "0000000000000000", "4EF997456198DD78"},
                      EcbVector{"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
                      EcbVector{"3000000000000000", "1000000000000001", "7D856F9A613063F2"}));

class BlowfishCbc : public ::testing::Test {
 protected:
  // A 16-byte key, the size of the password digest the engine keys the cipher with.
  void SetUp() override {
    for (int i = 0; i < 16; ++i) key[i] = uint8_t(0xA0 + i);
    BlowfishInit(c, key, sizeof(key));
  }
  uint8_t key[16];
  TBlowfishContext c;
};

TEST_F(BlowfishCbc, SameBlockTwiceDiffersAndResetRepeats) {
  const Block plain = FromHex("0123456789ABCDEF");
  Block first{}, second{}, again{};
  BlowfishEncryptCBC(c, plain.data(), first.data());
  // The block is the same, but it is now combined with the first cipher block instead of the
  // starting vector.
  BlowfishEncryptCBC(c, plain.data(), second.data());
  EXPECT_NE(first, second);
  BlowfishResetChain(c);
  BlowfishEncryptCBC(c, plain.data(), again.data());
  EXPECT_EQ(first, again);
}

TEST_F(BlowfishCbc, FirstBlockWithZeroIvIsThePlainCipher) {
  const Block plain = FromHex("0011223344556677");
  Block cbc{}, ecb{};
  BlowfishEncryptCBC(c, plain.data(), cbc.data());
  // A zero starting vector leaves the first block unchanged by the XOR. The plain call does not
  // depend on the chain that the call before has advanced.
  BlowfishEncipher(c, plain.data(), ecb.data());
  EXPECT_EQ(cbc, ecb);
}

TEST_F(BlowfishCbc, DecryptsInPlaceAfterEncrypting) {
  uint8_t data[32];
  for (int i = 0; i < 32; ++i) data[i] = uint8_t(i * 13);
  uint8_t original[32];
  std::memcpy(original, data, sizeof(data));
  for (int i = 0; i < 32; i += 8) BlowfishEncryptCBC(c, data + i, data + i);
  EXPECT_NE(std::memcmp(data, original, sizeof(data)), 0);
  // After four blocks the chain holds the last cipher block, while decrypting has to start from
  // the initial vector again.
  BlowfishResetChain(c);
  // Input and output are the same memory, so the cipher block must be kept for the chain before
  // the plain text overwrites it.
  for (int i = 0; i < 32; i += 8) BlowfishDecryptCBC(c, data + i, data + i);
  EXPECT_EQ(std::memcmp(data, original, sizeof(data)), 0);
}

TEST(BlowfishIv, ChainStartsAtTheGivenIv) {
  const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t iv[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  TBlowfishContext c;
  BlowfishInit(c, key, sizeof(key), iv);
  EXPECT_EQ(std::memcmp(c.Chain, iv, 8), 0);
  EXPECT_EQ(std::memcmp(c.IV, iv, 8), 0);
  // Zeros combined with the vector give the vector itself, so the expected output is the vector
  // enciphered directly.
  const Block plain = FromHex("0000000000000000");
  Block out{}, expected{};
  BlowfishEncryptCBC(c, plain.data(), out.data());
  BlowfishEncipher(c, iv, expected.data());
  EXPECT_EQ(out, expected);
  BlowfishResetChain(c);
  EXPECT_EQ(std::memcmp(c.Chain, iv, 8), 0);
}

}  // namespace
}  // namespace vizara
