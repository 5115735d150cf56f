/*
 * Converts between 64-bit currency counts and packed decimal digits using integer arithmetic
 * alone, so no binary floating-point error can enter. The writer splits the value into whole part
 * and fraction and lays both out around a fixed decimal point. The reader adds up the digits in
 * 128 bits, rounds, and then checks the range; the raising reader is a wrapper around the one that
 * reports failure.
 */
#include "platform/bcd.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/exceptions.h"

namespace vizara {
namespace {

constexpr int kWrittenPrecision = 32;
constexpr uint64_t kCurrencyMagnitudeLimit = 0x8000000000000000ull;  // |INT64_MIN|

[[noreturn]] void RaiseOverflow() { throw EMathError("Floating point overflow"); }

// Even indexes are high nibbles: digit 5 is the low nibble of byte 4.
int DigitAt(const uint8_t* value, int index) {
  uint8_t b = value[2 + index / 2];
  return index % 2 == 0 ? b >> 4 : b & 0x0F;
}

void SetDigit(uint8_t* value, int index, int digit) {
  uint8_t& b = value[2 + index / 2];
  if (index % 2 == 0) {
    b = static_cast<uint8_t>((b & 0x0F) | (digit << 4));
  } else {
    b = static_cast<uint8_t>((b & 0xF0) | digit);
  }
}

// Negating as unsigned gives 2^63 for INT64_MIN, where signed negation would overflow.
uint64_t Magnitude(int64_t value) {
  return value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
}

}  // namespace

// With 2 places, 123456 splits into 12 and 3456: the point is at index 30, 1 and 2 go to 28 and
// 29, 3 and 4 to 30 and 31, and the value reads 12.34.
void CurrToBCDValue(uint8_t places, uint8_t* dest, int64_t value) {
  // Places beyond the digit area would put the decimal point outside it.
  int d = std::min<int>(places & kBCDPlacesMask, kWrittenPrecision);
  uint64_t magnitude = Magnitude(value);
  uint64_t whole = magnitude / 10000;
  uint32_t fraction = static_cast<uint32_t>(magnitude % 10000);

  // A zero whole part takes no digits, so a pure fraction fits even with 32 places.
  std::string wholeDigits = whole == 0 ? std::string() : std::to_string(whole);
  if (static_cast<int>(wholeDigits.size()) > kWrittenPrecision - d) RaiseOverflow();

  std::memset(dest, 0, kBCDValueSize);
  dest[0] = kWrittenPrecision;
  dest[1] = static_cast<uint8_t>(d);
  if (value == 0) return;

  int pointAt = kWrittenPrecision - d;  // index of the first fraction digit
  for (int i = 0; i < static_cast<int>(wholeDigits.size()); ++i) {
    SetDigit(dest, pointAt - static_cast<int>(wholeDigits.size()) + i, wholeDigits[i] - '0');
  }
  int fractionDigits[4] = {static_cast<int>(fraction / 1000), static_cast<int>(fraction / 100 % 10),
                           static_cast<int>(fraction / 10 % 10), static_cast<int>(fraction % 10)};
  for (int i = 0; i < 4 && i < d; ++i) SetDigit(dest, pointAt + i, fractionDigits[i]);
  if (value < 0) dest[1] |= kBCDSignBit;
}

bool TryBCDValueToCurr(const uint8_t* value, int64_t& currency) {
  currency = 0;
  // The clamp keeps digit reads inside the 32 digit bytes whatever the precision byte says.
  int precision = std::min<int>(value[0], kBCDDigitCapacity);
  if (precision == 0) return true;
  int places = value[1] & kBCDPlacesMask;
  bool negative = (value[1] & kBCDSignBit) != 0;

  // Digit i is worth 10^(precision - places - 1 - i); in ten-thousandths that is
  // 10^(precision - places + 3 - i).
  unsigned __int128 sum = 0;
  int roundIndex = -1;
  for (int i = 0; i < precision; ++i) {
    int power = precision - places + 3 - i;
    int digit = DigitAt(value, i);
    if (power < 0) {
      roundIndex = i;
      break;
    }
    if (digit == 0) continue;
    // Zeros were skipped above, so long zero padding is accepted; a nonzero digit this high is
    // already out of range.
    if (power > 19) return false;
    unsigned __int128 worth = digit;
    for (int k = 0; k < power; ++k) worth *= 10;
    sum += worth;
    if (sum > kCurrencyMagnitudeLimit) return false;
  }
  if (roundIndex >= 0) {
    int digit = DigitAt(value, roundIndex);
    bool later = false;
    for (int i = roundIndex + 1; i < precision && !later; ++i) later = DigitAt(value, i) != 0;
    // The increment can reach the limit, so the range is tested again below: 2^63 is valid only as
    // a negative value.
    if (digit > 5 || (digit == 5 && later)) ++sum;
  }
  if (negative) {
    if (sum > kCurrencyMagnitudeLimit) return false;
    currency = static_cast<int64_t>(0 - static_cast<uint64_t>(sum));
    return true;
  }
  if (sum >= kCurrencyMagnitudeLimit) return false;
  currency = static_cast<int64_t>(sum);
  return true;
}

int64_t BCDValueToCurr(const uint8_t* value) {
  int64_t currency = 0;
  if (!TryBCDValueToCurr(value, currency)) RaiseOverflow();
  return currency;
}

}  // namespace vizara
