/*
 * Turns the older packed decimal into a currency value by way of decimal text, with the sign set
 * aside while digits are counted.
 */
#include "engine/core/bcd.h"

#include <string>

#include "engine/core/number_text.h"
#include "platform/false_warnings.h"

namespace vizara {

int64_t LegacyBCDToCurr(int64_t legacy) {
  std::string digits = std::to_string(legacy);
  bool negative = !digits.empty() && digits[0] == '-';
  if (negative) digits.erase(0, 1);
  size_t places = static_cast<size_t>(digits.back() - '0');
  digits.pop_back();
  // Pads small values: 53 means digit 5 with 3 places, which becomes 005 and then 0.005.
  if (digits.size() < places) digits.insert(0, places - digits.size(), '0');
  std::string text = digits.substr(0, digits.size() - places);
  VZ_FALSE_WARNING_BEGIN("-Wrestrict")
  if (text.empty()) text = "0";
  VZ_FALSE_WARNING_END
  text += '.';
  text += digits.substr(digits.size() - places);
  if (negative) text.insert(0, 1, '-');
  return TextToCurrency(text, '.');
}

}  // namespace vizara
