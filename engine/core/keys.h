// Byte-comparable key encodings of numbers, dates and times, and the small counter and
// byte routines that the index keys and their compression share.
//
// Invariant of every encoder: for two values a and b of one type, an unsigned byte
// comparison of their keys has the sign of the comparison of a and b (negative and
// positive zero give one key). Keys are fixed-length and written big-endian into the
// caller's buffer; a descending order is the caller's business (it reverses the sign
// of the byte comparison, the bytes stay the same).
#pragma once

#include <cstdint>

namespace vizara {

inline constexpr int kSmallIntKeySize = 2;
inline constexpr int kWordKeySize = 2;
inline constexpr int kIntegerKeySize = 4;
inline constexpr int kLargeIntKeySize = 8;
inline constexpr int kCurrencyKeySize = 8;
inline constexpr int kFloatKeySize = 8;

void SmallIntToKey(int16_t value, uint8_t* dest);
// Words and booleans: unsigned, so nothing is inverted.
void WordToKey(uint16_t value, uint8_t* dest);
// Integers, auto-increment values, dates as day numbers, times as milliseconds and
// RecordIDs.
void IntegerToKey(int32_t value, uint8_t* dest);
void LargeIntToKey(int64_t value, uint8_t* dest);
// A currency value (ten-thousandths), the key form of a BCD field.
void CurrencyToKey(int64_t value, uint8_t* dest);
// Floats, money and timestamps. A NaN gets the inverted form of the negative values.
void FloatToKey(double value, uint8_t* dest);

// The negative of a 32-bit value; the most negative value stays itself (no overflow).
int32_t NegateInt32(int32_t value);

// Counters that must stay positive: counter + 1, with 2147483647 (and anything not
// below it) wrapping to 1.
int32_t NextCounterValue(int32_t counter);

// Number of equal leading bytes of a and b, at most count and at most 254.
int CountCommonPrefix(const uint8_t* a, const uint8_t* b, uint16_t count);
// Number of zero bytes at the end of a byte string, counted backwards from `last`
// (its last byte), at most count and at most 254.
int CountTrailingZeros(const uint8_t* last, uint16_t count);
void ZeroFillBytes(uint8_t* dest, uint8_t count);

}  // namespace vizara
