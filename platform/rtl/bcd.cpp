/*
 * Converts between Currency's scaled integer and packed decimal digits without passing through
 * floating point. Writing first drops or pads decimals to reach the asked places, then fills the
 * digits from the right. Reading walks from the left, cuts after the fourth decimal and multiplies
 * up when fewer are present.
 */
#include "platform/rtl/bcd.h"

#include <cstring>

#include "platform/exceptions.h"

namespace vizara::framework {

void CurrToBcd(Currency value, uint8_t (&bcd)[kBcdSize], int places) {
  if (places < 0) places = 0;
  if (places > 32) places = 32;
  const bool negative = value.Scaled < 0;
  uint64_t magnitude = negative ? uint64_t(0) - uint64_t(value.Scaled) : uint64_t(value.Scaled);
  // Bring the four stored decimals to the asked number of places.
  int decimals = 4;
  while (decimals > places) {
    magnitude /= 10;
    --decimals;
  }
  uint8_t digits[32] = {};
  // Digits are right-aligned: 12.5 at two places becomes 1250 in digits 28 to 31, packed as 0x12
  // and 0x50 in bytes 16 and 17.
  int position = 31;
  // Fraction digits beyond the four stored ones are zero.
  for (int extra = places - decimals; extra > 0 && position >= 0; --extra) digits[position--] = 0;
  while (magnitude != 0) {
    if (position < 0) throw EMathError("Floating point overflow");
    digits[position--] = uint8_t(magnitude % 10);
    magnitude /= 10;
  }
  std::memset(bcd, 0, kBcdSize);
  bcd[0] = 32;
  bcd[1] = uint8_t(places) | (negative ? 0x80 : 0);
  for (int i = 0; i < 32; ++i) {
    bcd[2 + i / 2] |= uint8_t(i % 2 == 0 ? digits[i] << 4 : digits[i]);
  }
}

bool TryBcdToCurr(const uint8_t* bcd, Currency& value) {
  value = Currency{};
  const int precision = bcd[0];
  const int places = bcd[1] & 0x3F;
  if (precision > 64 || places > precision) return false;
  uint64_t magnitude = 0;
  const uint64_t limit = uint64_t(INT64_MAX);
  for (int i = 0; i < precision; ++i) {
    const uint8_t byte = bcd[2 + i / 2];
    const int digit = i % 2 == 0 ? byte >> 4 : byte & 0x0F;
    // Tested before the cut below, so a nibble above 9 fails the record even past the fourth
    // decimal.
    if (digit > 9) return false;
    const int placeOfDigit = i - (precision - places);  // >= 0 inside the fraction
    if (placeOfDigit >= 4) continue;                    // beyond ten-thousandths: cut
    // Checked before multiplying, so that magnitude * 10 + digit stays within INT64_MAX.
    if (magnitude > (limit - uint64_t(digit)) / 10) return false;
    magnitude = magnitude * 10 + uint64_t(digit);
  }
  for (int shown = places < 4 ? places : 4; shown < 4; ++shown) {
    if (magnitude > limit / 10) return false;
    magnitude *= 10;
  }
  value.Scaled = (bcd[1] & 0x80) != 0 ? -int64_t(magnitude) : int64_t(magnitude);
  return true;
}

}  // namespace vizara::framework
