// Rounding, truncation and powers of floats (in extended precision) and currency
// values (exact, on the count of ten-thousandths), and the smaller and larger of two
// values. Results that leave the 64-bit or currency range raise EMathError.
#pragma once

#include <cstdint>

namespace vizara {

// Whole part of x, truncated toward zero, in extended precision.
long double FloatInt(long double x);
// x multiplied by itself n times: 1 for n = 0, 0 for x = 0, x for n = 1.
long double FloatPower(uint8_t n, long double x);
// x truncated toward zero to n decimals (n at most 20); x x 10^n must fit in 64 bits.
double TruncateFloat(uint8_t n, double x);
// x rounded half away from zero to n decimals (n at most 20).
double RoundFloat(uint8_t n, double x);

// Currency values count ten-thousandths.
inline constexpr int64_t kCurrencyOne = 10000;
int64_t TruncateCurr(uint8_t n, int64_t c);  // n at most 4
int64_t RoundCurr(uint8_t n, int64_t c);     // half away from zero, n at most 4
int64_t CurrInt(int64_t c);
// x multiplied by itself n times, each product rounded to four decimals (half to even).
int64_t CurrPower(uint8_t n, int64_t x);

inline int32_t IntMin(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t IntMax(int32_t a, int32_t b) { return a > b ? a : b; }
inline int64_t Int64Min(int64_t a, int64_t b) { return a < b ? a : b; }
inline int64_t Int64Max(int64_t a, int64_t b) { return a > b ? a : b; }
inline int16_t SmallIntMin(int16_t a, int16_t b) { return a < b ? a : b; }
inline int16_t SmallIntMax(int16_t a, int16_t b) { return a > b ? a : b; }
inline uint16_t WordMin(uint16_t a, uint16_t b) { return a < b ? a : b; }
inline uint16_t WordMax(uint16_t a, uint16_t b) { return a > b ? a : b; }
inline uint8_t ByteMax(uint8_t a, uint8_t b) { return a > b ? a : b; }
inline int64_t CurrMin(int64_t a, int64_t b) { return a < b ? a : b; }
inline int64_t CurrMax(int64_t a, int64_t b) { return a > b ? a : b; }
inline long double FloatMin(long double a, long double b) { return a < b ? a : b; }
inline long double FloatMax(long double a, long double b) { return a > b ? a : b; }

}  // namespace vizara
