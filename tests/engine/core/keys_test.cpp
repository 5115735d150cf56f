/*
 * Checks that the key encoders turn a value into bytes whose memcmp order is the order of the
 * values. Some tests pin the exact bytes of chosen values. The KeyOrder tests gather edge cases
 * and random values and hand them with an encoder to ExpectKeyOrder, which encodes and compares
 * them pair by pair. The rest covers counter and negation arithmetic at the int32_t limits and the
 * helpers that count equal or zero bytes.
 */
#include "engine/core/keys.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine/core/date_time.h"

namespace vizara {
namespace {

template <size_t N>
std::vector<uint8_t> Bytes(const uint8_t (&key)[N]) {
  return std::vector<uint8_t>(key, key + N);
}

std::vector<uint8_t> IntKey(int32_t v) {
  uint8_t k[4];
  IntegerToKey(v, k);
  return Bytes(k);
}

std::vector<uint8_t> FloatKey(double v) {
  uint8_t k[8];
  FloatToKey(v, k);
  return Bytes(k);
}

// The highest byte comes first, so memcmp meets the sign before anything else. Unflipped, -1
// (0xFFFFFFFF) would sort above 0; flipped, it becomes 0x7FFFFFFF and lies just below 0x80000000.
TEST(Keys, IntegerKeysFlipTheSignBit) {
  EXPECT_EQ(IntKey(-1), (std::vector<uint8_t>{0x7F, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(IntKey(0), (std::vector<uint8_t>{0x80, 0x00, 0x00, 0x00}));
  EXPECT_EQ(IntKey(1), (std::vector<uint8_t>{0x80, 0x00, 0x00, 0x01}));
}

// A positive double has its sign bit flipped: 1.0 is 3F F0 and becomes BF F0. A negative one has
// all bits inverted, as a larger magnitude must sort lower: -1.0 is BF F0 and becomes 40 0F FF and
// so on. Inverting -0.0 would give 7F FF, so it must be given the key of 0.0.
TEST(Keys, FloatKeys) {
  EXPECT_EQ(FloatKey(1.0), (std::vector<uint8_t>{0xBF, 0xF0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(FloatKey(-1.0), (std::vector<uint8_t>{0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_LT(FloatKey(-2.0), FloatKey(-1.0));
  EXPECT_EQ(FloatKey(-0.0), FloatKey(0.0));
  EXPECT_EQ(FloatKey(0.0), (std::vector<uint8_t>{0x80, 0, 0, 0, 0, 0, 0, 0}));
}

// An unsigned word needs no flip, a signed one does: -32768 is 0x8000 and becomes 0x0000, 32767 is
// 0x7FFF and becomes 0xFFFF.
TEST(Keys, WordKeysKeepTheirBits) {
  uint8_t k[2];
  WordToKey(65535, k);
  EXPECT_EQ(Bytes(k), (std::vector<uint8_t>{0xFF, 0xFF}));
  WordToKey(0, k);
  EXPECT_EQ(Bytes(k), (std::vector<uint8_t>{0x00, 0x00}));
  SmallIntToKey(-32768, k);
  EXPECT_EQ(Bytes(k), (std::vector<uint8_t>{0x00, 0x00}));
  SmallIntToKey(32767, k);
  EXPECT_EQ(Bytes(k), (std::vector<uint8_t>{0xFF, 0xFF}));
}

// memcmp promises only the sign of its result, so it is cut to -1, 0 or 1 before it is set against
// CompareValues.
int Sign(int v) { return (v > 0) - (v < 0); }

template <typename T>
int CompareValues(T a, T b) {
  return (a > b) - (a < b);
}

// For every pair, the keys compare as the values do.
template <typename T, typename Encode>
void ExpectKeyOrder(const std::vector<T>& values, Encode encode, size_t size) {
  std::vector<uint8_t> ka(size), kb(size);
  for (size_t i = 0; i < values.size(); ++i) {
    encode(values[i], ka.data());
    // Starting at 0 again meets each pair both ways round, and each value with itself, where the
    // keys must be equal.
    for (size_t j = 0; j < values.size(); ++j) {
      encode(values[j], kb.data());
      ASSERT_EQ(Sign(std::memcmp(ka.data(), kb.data(), size)), CompareValues(values[i], values[j]))
          << "values " << values[i] << " and " << values[j];
    }
  }
}

class KeyOrder : public ::testing::Test {
 protected:
  // The fixed seed lets a failing pair be met again. gtest makes a new fixture for each test, so
  // one test's draws don't shift another's.
  std::mt19937_64 rng{20261212};
  static constexpr int kRandom = 300;

  template <typename T>
  std::vector<T> IntegerValues() {
    // For an unsigned type the minimum is 0 and T(-1) is the maximum, so some values come twice;
    // equal values must give equal keys.
    std::vector<T> v = {std::numeric_limits<T>::min(), T(std::numeric_limits<T>::min() + 1), T(-1),
                        T(0), T(1), T(std::numeric_limits<T>::max() - 1),
                        std::numeric_limits<T>::max()};
    std::uniform_int_distribution<int64_t> any(std::numeric_limits<T>::min(),
                                               std::numeric_limits<T>::max());
    std::uniform_int_distribution<int64_t> small(-300, 300);
    // Odd turns draw from the whole range; even turns stay within 300 of zero, where keys differ
    // in the low bytes or just in sign.
    for (int i = 0; i < kRandom; ++i) v.push_back(T(i % 2 ? any(rng) : small(rng)));
    return v;
  }
};

TEST_F(KeyOrder, SmallInt) {
  ExpectKeyOrder(IntegerValues<int16_t>(), SmallIntToKey, 2);
}

TEST_F(KeyOrder, Word) { ExpectKeyOrder(IntegerValues<uint16_t>(), WordToKey, 2); }

TEST_F(KeyOrder, Integer) { ExpectKeyOrder(IntegerValues<int32_t>(), IntegerToKey, 4); }

TEST_F(KeyOrder, LargeInt) { ExpectKeyOrder(IntegerValues<int64_t>(), LargeIntToKey, 8); }

TEST_F(KeyOrder, Currency) { ExpectKeyOrder(IntegerValues<int64_t>(), CurrencyToKey, 8); }

TEST_F(KeyOrder, DateDayNumbersAndTimes) {
  std::vector<int32_t> values = {1, 2, kDateDelta - 1, kDateDelta, kDateDelta + 1, 3652059,
                                 0, 999, 86399999, -1};
  std::uniform_int_distribution<int32_t> days(1, 3652059);
  std::uniform_int_distribution<int32_t> msecs(0, 86399999);
  for (int i = 0; i < kRandom; ++i) values.push_back(i % 2 ? days(rng) : msecs(rng));
  ExpectKeyOrder(values, IntegerToKey, 4);
}

TEST_F(KeyOrder, FloatsAndTimestamps) {
  const double inf = std::numeric_limits<double>::infinity();
  const double denorm = std::numeric_limits<double>::denorm_min();
  std::vector<double> values = {0.0,     -0.0,   inf,    -inf,   denorm, -denorm,
                                denorm * 12345, -denorm * 12345,
                                std::numeric_limits<double>::min(),
                                -std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::max(),
                                -std::numeric_limits<double>::max(), 1.0, -1.0, 0.5, -2.0,
                                693594.0 * 86400000.0};
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<uint64_t> bits;
  std::uniform_int_distribution<int32_t> days(1, 3652059);
  for (int i = 0; i < kRandom; ++i) {
    switch (i % 3) {
      case 0: values.push_back(unit(rng) * 1e6); break;
      case 1: {
        // Random bits reach exponents that unit(rng) * 1e6 hardly ever would. NaN is left out: it
        // is neither above nor below a number, so CompareValues would call it equal to everything.
        double d = std::bit_cast<double>(bits(rng));
        if (!std::isnan(d)) values.push_back(d);
        break;
      }
      default: values.push_back(double(days(rng)) * 86400000.0 + double(days(rng) % 86400000));
    }
  }
  ExpectKeyOrder(values, FloatToKey, 8);
}

// The step after the largest int32_t goes to 1, so neither a negative value nor 0 follows.
TEST(Counters, NextCounterValueWrapsToOne) {
  EXPECT_EQ(NextCounterValue(2147483647), 1);
  EXPECT_EQ(NextCounterValue(0), 1);
  EXPECT_EQ(NextCounterValue(41), 42);
}

// The smallest int32_t has no positive counterpart in 32 bits and comes back unchanged.
TEST(Counters, NegateInt32) {
  EXPECT_EQ(NegateInt32(5), -5);
  EXPECT_EQ(NegateInt32(-7), 7);
  EXPECT_EQ(NegateInt32(std::numeric_limits<int32_t>::min()), std::numeric_limits<int32_t>::min());
}

TEST(ByteRoutines, CommonPrefixStopsAt254) {
  std::vector<uint8_t> a(300, 'x'), b(300, 'x');
  EXPECT_EQ(CountCommonPrefix(a.data(), b.data(), 300), 254);
  EXPECT_EQ(CountCommonPrefix(a.data(), b.data(), 10), 10);
  b[3] = 'y';
  EXPECT_EQ(CountCommonPrefix(a.data(), b.data(), 300), 3);
}

// The pointer names the last byte and the count runs towards lower addresses. With a[296] set,
// bytes 299, 298 and 297 count, which gives 3. Filling 290 to 299 clears it again and the limit of
// 254 applies.
TEST(ByteRoutines, TrailingZerosCountBackwards) {
  std::vector<uint8_t> a(300, 0);
  EXPECT_EQ(CountTrailingZeros(&a[299], 300), 254);
  a[296] = 1;
  EXPECT_EQ(CountTrailingZeros(&a[299], 300), 3);
  EXPECT_EQ(CountTrailingZeros(&a[299], 2), 2);
  ZeroFillBytes(&a[290], 10);
  EXPECT_EQ(CountTrailingZeros(&a[299], 300), 254);
}

}  // namespace
}  // namespace vizara
