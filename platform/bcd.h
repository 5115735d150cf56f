// The 34-byte BCD value: the stored form of a BCD field, the value buffer of the
// engine's BCD type and the native form of the data-set framework's BCD fields and
// parameters, so one writer and one reader serve both. Arithmetic is done on currency
// values (signed 64-bit counts of ten-thousandths); these routines convert between the
// two.
//
// Layout: byte 0 the precision p (number of digits in use, at most 64); byte 1 the
// sign (bit 7), a special flag (bit 6, always 0) and the number of decimal places d
// (bits 0-5); bytes 2-33 the digits, two per byte, first digit in the high nibble,
// most significant first: digits 0 to p - d - 1 are the integer part, the last d the
// fraction. Zero has every digit 0 and the sign bit clear.
#pragma once

#include <cstdint>

namespace vizara {

inline constexpr int kBCDValueSize = 34;
inline constexpr int kBCDDigitCapacity = 64;
inline constexpr uint8_t kBCDSignBit = 0x80;
inline constexpr uint8_t kBCDPlacesMask = 0x3F;

// Writes the value with precision 32 and the given places (bits 0-5, at most 32);
// fraction digits beyond the places are dropped. An integer part that does not fit in
// the 32 - places integer digits raises EMathError (overflow) before anything is
// written.
void CurrToBCDValue(uint8_t places, uint8_t* dest, int64_t value);

// The value as currency; fraction digits beyond the fourth round the last kept digit
// (a fifth digit above 5 rounds up, exactly 5 only when a later digit is not 0). A
// precision of 0 gives 0. A value outside the currency range raises EMathError.
int64_t BCDValueToCurr(const uint8_t* value);
// The same, false (currency 0) instead of raising.
bool TryBCDValueToCurr(const uint8_t* value, int64_t& currency);

}  // namespace vizara
