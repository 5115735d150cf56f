// The 34-byte BCD record, the native form of BCD fields and parameters: byte 0 the
// precision (digits in use), byte 1 the sign (bit 7) and the decimal places (bits
// 0-5), then 32 bytes of digits, two per byte, high nibble first, most significant
// first. It is the same layout the engine stores, so a field's bytes pass unchanged.
#pragma once

#include <cstdint>

#include "platform/rtl/currency.h"

namespace vizara::framework {

inline constexpr int kBcdSize = 34;

// Precision 32 and the given places (0 to 32); fraction digits past the places are cut.
// Raises EMathError "Floating point overflow" when the integer part needs more digits.
void CurrToBcd(Currency value, uint8_t (&bcd)[kBcdSize], int places = 4);
// False (value 0) when the record does not hold a number in the currency range.
bool TryBcdToCurr(const uint8_t* bcd, Currency& value);

}  // namespace vizara::framework
