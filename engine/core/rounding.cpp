/*
 * Rounds, truncates and raises to powers both floating-point numbers and currency counts held as
 * 64-bit integers. Float work runs in long double and narrows to double at the end; currency work
 * stays in integers, widening to 128 bits where an intermediate could overflow. Shared helpers
 * raise when a result would not fit.
 */
#include "engine/core/rounding.h"

#include <algorithm>
#include <cmath>

#include "engine/core/convert_error.h"

namespace vizara {
namespace {

constexpr uint8_t kMaxFloatPlaces = 20;
constexpr uint8_t kMaxCurrPlaces = 4;

// Truncation to 64 bits fails like the processor's conversion would: outside the
// range, or not a number.
int64_t TruncToInt64(long double x) {
  if (std::isnan(x)) RaiseInvalidFloatOp();
  long double t = std::trunc(x);
  // 2^63 itself is refused because int64_t ends one below it, while -2^63 still fits; infinities
  // are caught here too.
  if (t >= 9223372036854775808.0L || t < -9223372036854775808.0L) RaiseInvalidFloatOp();
  return static_cast<int64_t>(t);
}

int64_t CheckedCurrency(__int128 value) {
  if (value > INT64_MAX || value < INT64_MIN) RaiseFloatOverflow();
  return static_cast<int64_t>(value);
}

// One unit of the n-th decimal, in ten-thousandths: n = 1 gives 1000, n = 4 gives 1.
int64_t StepOf(uint8_t n) {
  int64_t step = 1;
  for (int i = n; i < kMaxCurrPlaces; ++i) step *= 10;
  return step;
}

}  // namespace

long double FloatInt(long double x) { return std::trunc(x); }

long double FloatPower(uint8_t n, long double x) {
  if (n == 0) return 1;
  if (x == 0) return 0;
  long double result = x;
  for (int i = 1; i < n; ++i) result *= x;
  return result;
}

double TruncateFloat(uint8_t n, double x) {
  if (x == 0) return 0;
  n = std::min(n, kMaxFloatPlaces);
  if (n == 0) return static_cast<double>(TruncToInt64(x));
  long double scale = FloatPower(n, 10);
  return static_cast<double>(static_cast<long double>(TruncToInt64(x * scale)) / scale);
}

double RoundFloat(uint8_t n, double x) {
  if (x == 0) return 0;
  n = std::min(n, kMaxFloatPlaces);
  long double half = x > 0 ? 0.5L : -0.5L;
  if (n == 0) return static_cast<double>(FloatInt(x + half));
  long double unit = FloatPower(n, 0.1L);
  return static_cast<double>(FloatInt(x / unit + half) * unit);
}

int64_t TruncateCurr(uint8_t n, int64_t c) {
  if (c == 0) return 0;
  int64_t step = StepOf(std::min(n, kMaxCurrPlaces));
  return c / step * step;
}

int64_t RoundCurr(uint8_t n, int64_t c) {
  if (c == 0) return 0;
  n = std::min(n, kMaxCurrPlaces);
  if (n == kMaxCurrPlaces) return c;
  int64_t step = StepOf(n);
  // Adds half a step away from zero, so the division can simply truncate: 12500 at n = 1 becomes
  // 13000, and -12500 becomes -13000. The sum may pass INT64_MAX, hence 128 bits.
  __int128 shifted = static_cast<__int128>(c) + (c > 0 ? step / 2 : -(step / 2));
  return CheckedCurrency(shifted / step * step);
}

int64_t CurrInt(int64_t c) { return c / kCurrencyOne * kCurrencyOne; }

int64_t CurrPower(uint8_t n, int64_t x) {
  if (n == 0) return kCurrencyOne;
  if (n == 1 || x == 0) return x;
  int64_t result = x;
  for (int i = 1; i < n; ++i) {
    __int128 product = static_cast<__int128>(result) * x;
    __int128 quotient = product / kCurrencyOne;
    __int128 remainder = product % kCurrencyOne;
    __int128 twice = remainder < 0 ? -remainder * 2 : remainder * 2;
    if (twice > kCurrencyOne || (twice == kCurrencyOne && (quotient & 1) != 0)) {
      // The product supplies the sign because the quotient may be 0. For 12345 squared, 152399025
      // leaves 15239 remainder 9025, which rounds to 15240.
      quotient += product < 0 ? -1 : 1;
    }
    result = CheckedCurrency(quotient);
  }
  return result;
}

}  // namespace vizara
