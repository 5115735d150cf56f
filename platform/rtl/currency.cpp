/*
 * Moves money values between doubles, text and the scaled integer. Text is handled digit by digit
 * in unsigned integers, so decimal fractions never pick up binary rounding errors. Only the
 * conversion from double works in floating point, and it checks the range before it casts.
 */
#include "platform/rtl/currency.h"

#include <cmath>

#include "platform/exceptions.h"
#include "platform/rtl/text.h"

namespace vizara::framework {

Currency Currency::FromDouble(double value) {
  // nearbyint follows the current rounding mode, by default half to even: 0.03125 scales to 312.5
  // and gives 312, stored as 0.0312.
  const double scaled = std::nearbyint(value * double(kScale));
  // 2^63 itself is not representable; the bound is exclusive.
  if (!std::isfinite(scaled) || scaled >= 9223372036854775808.0 || scaled < -9223372036854775808.0) {
    throw EMathError("Floating point overflow");
  }
  return Currency{int64_t(scaled)};
}

std::string CurrToStr(Currency value) {
  const bool negative = value.Scaled < 0;
  // Work in unsigned arithmetic so the most negative value has a magnitude.
  const uint64_t magnitude = negative ? uint64_t(0) - uint64_t(value.Scaled) : uint64_t(value.Scaled);
  std::string text = std::to_string(magnitude / Currency::kScale);
  uint64_t fraction = magnitude % Currency::kScale;
  if (fraction != 0) {
    std::string digits = std::to_string(fraction);
    // Restores the leading zeros that to_string loses: 0.05 has the fraction 500, which becomes
    // "0500" and then "05".
    digits.insert(0, 4 - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return negative ? "-" + text : text;
}

Currency StrToCurr(std::string_view text) {
  const std::string trimmed = Trim(text);
  std::string_view rest = trimmed;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  uint64_t whole = 0;
  uint64_t fraction = 0;
  int fractionDigits = 0;
  bool digitSeen = false;
  bool pointSeen = false;
  bool roundUp = false;
  for (char c : rest) {
    if (c == '.' && !pointSeen) {
      pointSeen = true;
    } else if (c >= '0' && c <= '9') {
      digitSeen = true;
      if (!pointSeen) {
        whole = whole * 10 + uint64_t(c - '0');
        if (whole > 922337203685477ULL) digitSeen = false;  // beyond the range
      } else if (fractionDigits < 4) {
        fraction = fraction * 10 + uint64_t(c - '0');
        ++fractionDigits;
      } else if (fractionDigits == 4) {
        // Only the fifth decimal decides, and a 5 rounds away from zero, unlike FromDouble:
        // "1.00015" gives 10002. Later digits are checked as digits but do not count.
        roundUp = c >= '5';
        ++fractionDigits;
      }
    } else {
      digitSeen = false;
      break;
    }
    // Stops once the whole part is too large; otherwise the next digit would set digitSeen again
    // and hide the error. A leading point passes, so ".5" is read.
    if (!digitSeen && c != '.') break;
  }
  if (!digitSeen) {
    throw EConvertError(FormatMessage("'%s' is not a valid floating point value", {text}));
  }
  // Brings short fractions to ten-thousandths: "12.5" has fraction 5, which becomes 5000.
  while (fractionDigits < 4) {
    fraction *= 10;
    ++fractionDigits;
  }
  uint64_t scaled = whole * uint64_t(Currency::kScale) + fraction + (roundUp ? 1 : 0);
  return Currency{negative ? int64_t(uint64_t(0) - scaled) : int64_t(scaled)};
}

}  // namespace vizara::framework
