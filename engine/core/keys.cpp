#include "engine/core/keys.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/byte_codec.h"

namespace vizara {
namespace {

// The prefix and trailing-zero counts are stored in one byte of a compressed key,
// where 255 is reserved.
constexpr int kMaxCompressedCount = 254;

}  // namespace

void SmallIntToKey(int16_t value, uint8_t* dest) {
  PutBE16(dest, static_cast<uint16_t>(value) ^ 0x8000u);
}

void WordToKey(uint16_t value, uint8_t* dest) { PutBE16(dest, value); }

void IntegerToKey(int32_t value, uint8_t* dest) {
  PutBE32(dest, static_cast<uint32_t>(value) ^ 0x80000000u);
}

void LargeIntToKey(int64_t value, uint8_t* dest) {
  PutBE64(dest, static_cast<uint64_t>(value) ^ 0x8000000000000000ull);
}

void CurrencyToKey(int64_t value, uint8_t* dest) { LargeIntToKey(value, dest); }

void FloatToKey(double value, uint8_t* dest) {
  uint64_t bits = std::bit_cast<uint64_t>(value);
  // value >= 0 is also true for -0.0, whose bits then carry the top bit already and
  // give the key of +0.0.
  if (value >= 0.0) {
    bits |= 0x8000000000000000ull;
  } else {
    bits = ~bits;
  }
  PutBE64(dest, bits);
}

int32_t NegateInt32(int32_t value) {
  return static_cast<int32_t>(0u - static_cast<uint32_t>(value));
}

int32_t NextCounterValue(int32_t counter) {
  if (counter >= 2147483647) return 1;
  return counter + 1;
}

int CountCommonPrefix(const uint8_t* a, const uint8_t* b, uint16_t count) {
  int limit = std::min<int>(count, kMaxCompressedCount);
  int n = 0;
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

int CountTrailingZeros(const uint8_t* last, uint16_t count) {
  int limit = std::min<int>(count, kMaxCompressedCount);
  int n = 0;
  while (n < limit && *(last - n) == 0) ++n;
  return n;
}

void ZeroFillBytes(uint8_t* dest, uint8_t count) { std::memset(dest, 0, count); }

}  // namespace vizara
