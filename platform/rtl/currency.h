// Currency: a signed 64-bit count of ten-thousandths, the run time's fixed-point money
// type. Conversions from double round half to even at the fourth decimal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vizara::framework {

struct Currency {
  int64_t Scaled = 0;  // value x 10000

  static constexpr int64_t kScale = 10000;
  static constexpr Currency FromScaled(int64_t scaled) { return Currency{scaled}; }
  // Raises EMathError "Floating point overflow" outside the currency range.
  static Currency FromDouble(double value);
  static constexpr Currency FromInt(int64_t value) { return Currency{value * kScale}; }
  double ToDouble() const { return double(Scaled) / kScale; }
  constexpr bool operator==(const Currency&) const = default;
  constexpr auto operator<=>(const Currency&) const = default;
};

// "12.5", "-0.0001", "3": no trailing zeros, "." as decimal separator.
std::string CurrToStr(Currency value);
// Raises EConvertError "'%s' is not a valid floating point value".
Currency StrToCurr(std::string_view text);

}  // namespace vizara::framework
