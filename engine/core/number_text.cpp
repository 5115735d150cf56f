/*
 * Converts numbers to and from text, for SQL, for locale formats and for import and export
 * buffers. Decimal text goes through ScanDecimal, which splits it into digits and powers of ten;
 * from there one path builds a double and another an exact count of ten-thousandths in an int64,
 * the form of currency values. The Try functions report bad text by returning False and leave the
 * result untouched, while their counterparts without Try raise a convert error. The import and
 * export functions work in place, replacing text in the caller's buffer by a binary value or the
 * reverse.
 */
#include "engine/core/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "engine/core/bcd.h"
#include "engine/core/convert_error.h"
#include "engine/core/data_types.h"
#include "platform/byte_codec.h"

namespace vizara {
namespace {

// SQL text uses this point whatever the locale settings say.
constexpr char kSQLDecimalChar = '.';

// A decimal number as written: sign, all its digits without the point, how many of
// them stand after the point, and the written exponent.
struct DecimalText {
  // The value is Digits x 10^(Exponent - FractionDigits): "-12.50E3" gives Negative, "1250", 2 and
  // 3, so -1250 x 10^1 = -12500.
  bool Negative = false;
  std::string Digits;
  int64_t FractionDigits = 0;
  int64_t Exponent = 0;
};

// Allows spaces around the number but not inside it, and a point without digits on one side, as in
// ".5" or "5.". Digits are appended, so out must be fresh, and after False it may be partly
// filled.
bool ScanDecimal(std::string_view text, char decimalChar, DecimalText& out) {
  size_t i = 0;
  size_t n = text.size();
  while (i < n && text[i] == ' ') ++i;
  if (i < n && (text[i] == '+' || text[i] == '-')) out.Negative = text[i++] == '-';
  bool point = false;
  for (; i < n; ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      out.Digits += c;
      if (point) ++out.FractionDigits;
    } else if (c == decimalChar && !point) {
      point = true;
    } else {
      break;
    }
  }
  // Refuses empty text, a lone sign and a lone point.
  if (out.Digits.empty()) return false;
  if (i < n && (text[i] == 'E' || text[i] == 'e')) {
    ++i;
    bool negativeExponent = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) negativeExponent = text[i++] == '-';
    size_t start = i;
    int64_t exponent = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
      // Far beyond any double; capping keeps the arithmetic finite.
      exponent = std::min<int64_t>(exponent * 10 + (text[i] - '0'), 100000);
    }
    // An E must be followed by at least one digit, so "1E" and "1E+" fail.
    if (i == start) return false;
    out.Exponent = negativeExponent ? -exponent : exponent;
  }
  while (i < n && text[i] == ' ') ++i;
  // Anything left over, such as a second point or a letter, makes the whole text invalid.
  return i == n;
}

std::string Replace(std::string_view text, char from, char to) {
  std::string result(text);
  std::replace(result.begin(), result.end(), from, to);
  return result;
}

bool ReadInRange(std::string_view text, int64_t low, int64_t high) {
  int64_t value = 0;
  return TryTextToInt64(text, value) && value >= low && value <= high;
}

// Turns the two conversion exceptions into False; any other exception passes through to the
// caller.
template <typename Fn>
bool Converts(Fn&& fn) {
  try {
    fn();
    return true;
  } catch (const EConvertError&) {
    return false;
  } catch (const EMathError&) {
    return false;
  }
}

// The null-terminated text at the start of a buffer.
std::string_view BufferText(std::span<const uint8_t> buffer) {
  const char* p = reinterpret_cast<const char*>(buffer.data());
  size_t len = 0;
  while (len < buffer.size() && p[len] != '\0') ++len;
  return std::string_view(p, len);
}

bool StoreText(std::span<uint8_t> buffer, const std::string& text) {
  if (buffer.empty()) return false;
  // The terminator needs a byte too. Text that does not fit is not cut short, as a shortened
  // number would be a wrong one; the buffer gets empty text instead.
  if (text.size() + 1 > buffer.size()) {
    buffer[0] = 0;
    return false;
  }
  std::memcpy(buffer.data(), text.data(), text.size());
  buffer[text.size()] = 0;
  return true;
}

}  // namespace

// Unlike the decimal reader, this one skips leading spaces only, so "12 " fails.
bool TryTextToInt64(std::string_view text, int64_t& value) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    // Tests before multiplying that the new magnitude stays within 2^63. At 922337203685477580 a
    // further 8 gives exactly 2^63 and passes, while a 9 fails.
    if (magnitude > (0x8000000000000000ull - uint64_t(c - '0')) / 10) return false;
    magnitude = magnitude * 10 + uint64_t(c - '0');
  }
  // The magnitude 2^63 is valid only with a minus sign, as the lowest int64.
  if (!negative && magnitude > uint64_t(std::numeric_limits<int64_t>::max())) return false;
  // Negated as an unsigned value, because the lowest int64 has no positive counterpart to negate.
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

int32_t TextToInt32(std::string_view text) {
  int64_t value = 0;
  // Text that is a valid 64-bit number but too large for 32 bits raises the same error as text
  // that is no number.
  if (!TryTextToInt64(text, value) || value < std::numeric_limits<int32_t>::min() ||
      value > std::numeric_limits<int32_t>::max()) {
    RaiseConvertError(kInvalidIntegerText, text);
  }
  return static_cast<int32_t>(value);
}

int64_t TextToInt64(std::string_view text) {
  int64_t value = 0;
  if (!TryTextToInt64(text, value)) RaiseConvertError(kInvalidIntegerText, text);
  return value;
}

bool TryTextToFloat(std::string_view text, char decimalChar, double& value) {
  DecimalText d;
  if (!ScanDecimal(text, decimalChar, d)) return false;
  // The number is rebuilt without a point, so from_chars never meets the caller's decimal
  // character: "12,5" becomes "125e-1". The sign is left out and applied at the end.
  std::string normal = d.Digits;
  normal += 'e';
  normal += std::to_string(d.Exponent - d.FractionDigits);
  double result = 0;
  auto [ptr, ec] = std::from_chars(normal.data(), normal.data() + normal.size(), result,
                                   std::chars_format::scientific);
  if (ptr != normal.data() + normal.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // Too small for a double reads as zero; too large fails.
    if (d.Exponent - d.FractionDigits > 0) return false;
    result = 0;
  } else if (ec != std::errc()) {
    return false;
  }
  if (std::isinf(result)) return false;
  value = d.Negative ? -result : result;
  return true;
}

double TextToFloat(std::string_view text, char decimalChar) {
  double value = 0;
  if (!TryTextToFloat(text, decimalChar, value)) RaiseConvertError(kInvalidFloatText, text);
  return value;
}

bool TryTextToCurrency(std::string_view text, char decimalChar, int64_t& value) {
  DecimalText d;
  if (!ScanDecimal(text, decimalChar, d)) return false;
  // The number is Digits x 10^shift ten-thousandths.
  int64_t shift = d.Exponent - d.FractionDigits + 4;
  std::string digits = d.Digits;
  size_t first = digits.find_first_not_of('0');
  // Only zeros, whatever the sign or exponent; the steps below can then rely on a first digit that
  // is not zero.
  if (first == std::string::npos) {
    value = 0;
    return true;
  }
  digits.erase(0, first);
  std::string kept;
  std::string dropped;
  if (shift >= 0) {
    // 2^63 has 19 digits, so a longer number cannot fit. Checking here also keeps a huge exponent
    // from building a huge string of zeros.
    if (static_cast<int64_t>(digits.size()) + shift > 19) return false;
    kept = digits + std::string(static_cast<size_t>(shift), '0');
  } else if (-shift >= static_cast<int64_t>(digits.size())) {
    // All digits lie below a ten-thousandth. The zeros in front keep their places for the
    // rounding: "0.000006" drops "06", whose lead is 0, and gives 0.
    dropped = std::string(static_cast<size_t>(-shift) - digits.size(), '0') + digits;
  } else {
    // "12.34567" has shift -1, so "123456" is kept and "7" dropped, which rounds up to 123457, or
    // 12.3457.
    kept = digits.substr(0, digits.size() - static_cast<size_t>(-shift));
    dropped = digits.substr(kept.size());
  }
  if (kept.size() > 19) return false;
  unsigned __int128 magnitude = 0;
  for (char c : kept) magnitude = magnitude * 10 + unsigned(c - '0');
  if (!dropped.empty()) {
    // Half to even, as a binary scaling of the decimal text would round.
    char lead = dropped[0];
    bool rest = dropped.find_first_not_of('0', 1) != std::string::npos;
    // An exact half goes to the even neighbour: "0.00015" keeps 1 and becomes 2, while "0.00005"
    // keeps nothing and stays 0.
    if (lead > '5' || (lead == '5' && (rest || (magnitude & 1) != 0))) ++magnitude;
  }
  const unsigned __int128 limit = 0x8000000000000000ull;
  // Tested after rounding, which can itself reach the limit; only a negative value may equal 2^63.
  if (d.Negative ? magnitude > limit : magnitude >= limit) return false;
  uint64_t m = static_cast<uint64_t>(magnitude);
  value = d.Negative ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m);
  return true;
}

int64_t TextToCurrency(std::string_view text, char decimalChar) {
  int64_t value = 0;
  if (!TryTextToCurrency(text, decimalChar, value)) RaiseConvertError(kInvalidFloatText, text);
  return value;
}

std::string FloatToText(double value, char decimalChar) {
  // The decimal readers here do not accept these three words, so such a value cannot be read back
  // from its text.
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  // Covers negative zero as well, which therefore loses its sign.
  if (value == 0) return "0";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string result;
  if (sci[0] == '-') {
    result += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  // Digits before the point in plain notation.
  int before = exponent + 1;
  // Plain notation is used from 0.0001 (before = -3) up to 15 digits before the point; 0.00001
  // becomes "1E-5" and 10^15 becomes "1E15".
  if (before > 15 || before < -3) {
    result += digits[0];
    if (digits.size() > 1) {
      result += decimalChar;
      result.append(digits, 1);
    }
    result += 'E';
    result += std::to_string(exponent);
  } else if (before <= 0) {
    result += '0';
    result += decimalChar;
    // For 0.0025 the digits are "25" and before is -2, so two zeros follow the point.
    result.append(static_cast<size_t>(-before), '0');
    result += digits;
  } else if (static_cast<size_t>(before) >= digits.size()) {
    // A whole number: 1500 has the digits "15" and before 4, so two zeros are added and no point.
    result += digits;
    result.append(static_cast<size_t>(before) - digits.size(), '0');
  } else {
    result.append(digits, 0, static_cast<size_t>(before));
    result += decimalChar;
    result.append(digits, static_cast<size_t>(before));
  }
  return result;
}

std::string CurrencyToText(int64_t value, char decimalChar) {
  // The unsigned negation also holds for the lowest int64, whose magnitude does not fit the signed
  // type.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string result = value < 0 ? "-" : "";
  result += std::to_string(magnitude / 10000);
  uint32_t fraction = static_cast<uint32_t>(magnitude % 10000);
  if (fraction != 0) {
    char digits[5] = {char('0' + fraction / 1000), char('0' + fraction / 100 % 10),
                      char('0' + fraction / 10 % 10), char('0' + fraction % 10), 0};
    std::string_view f(digits, 4);
    // Trailing zeros are dropped: 123450 splits into 12 and "3450" and gives "12.345". The
    // fraction is not zero here, so a digit is always left.
    f = f.substr(0, f.find_last_not_of('0') + 1);
    result += decimalChar;
    result += f;
  }
  return result;
}

std::string BooleanToSQLStr(bool flag) { return flag ? "True" : "False"; }

std::string FloatToSQLStr(double value) { return FloatToText(value, kSQLDecimalChar); }

std::string CurrToSQLStr(int64_t value) { return CurrencyToText(value, kSQLDecimalChar); }

bool SQLStrToBoolean(std::string_view text) {
  // Folds only ASCII letters of the text, so the word passed in must be in capitals. Spaces are
  // not trimmed, and " true" is no boolean.
  auto same = [&](std::string_view word) {
    return text.size() == word.size() &&
           std::equal(text.begin(), text.end(), word.begin(), [](char a, char b) {
             return (a >= 'a' && a <= 'z' ? char(a - 32) : a) == b;
           });
  };
  if (same("TRUE")) return true;
  if (same("FALSE")) return false;
  RaiseConvertError("'%s' is not a valid boolean", text);
}

double SQLStrToFloat(std::string_view text) { return TextToFloat(text, kSQLDecimalChar); }

int64_t SQLStrToCurr(std::string_view text) { return TextToCurrency(text, kSQLDecimalChar); }

// The range checks read the text as a 64-bit integer first, so a number too long even for that is
// refused as well.
bool IsValidWordStr(std::string_view text) { return ReadInRange(text, 0, 65535); }

bool IsValidSmallIntStr(std::string_view text) { return ReadInRange(text, -32768, 32767); }

bool IsValidIntegerStr(std::string_view text) {
  return ReadInRange(text, std::numeric_limits<int32_t>::min(),
                     std::numeric_limits<int32_t>::max());
}

bool IsValidLargeIntStr(std::string_view text) {
  int64_t value = 0;
  return TryTextToInt64(text, value);
}

bool IsValidBooleanStr(std::string_view text) {
  return Converts([&] { SQLStrToBoolean(text); });
}

bool IsValidFloatStr(std::string_view text) {
  double value = 0;
  return TryTextToFloat(text, kSQLDecimalChar, value);
}

bool IsValidCurrStr(std::string_view text) {
  int64_t value = 0;
  return TryTextToCurrency(text, kSQLDecimalChar, value);
}

double ParseFloatWithSeparator(std::string_view text, char separator,
                               const LocaleFormatSettings& settings) {
  // Every separator is replaced, not just the first, so "1,2,3" gets two points and fails. The
  // locale's own decimal character is accepted too, and an error quotes the text after the
  // replacement.
  std::string replaced = Replace(text, separator, settings.DecimalChar);
  double value = 0;
  if (!TryTextToFloat(replaced, settings.DecimalChar, value)) {
    RaiseConvertError(kInvalidFloatText, replaced);
  }
  return value;
}

int64_t ParseCurrWithSeparator(std::string_view text, char separator,
                               const LocaleFormatSettings& settings) {
  std::string replaced = Replace(text, separator, settings.DecimalChar);
  int64_t value = 0;
  if (!TryTextToCurrency(replaced, settings.DecimalChar, value)) {
    RaiseConvertError(kInvalidFloatText, replaced);
  }
  return value;
}

std::string FormatFloatWithSeparator(char separator, double value) {
  return FloatToText(value, separator);
}

std::string FormatCurrWithSeparator(char separator, int64_t value) {
  return CurrencyToText(value, separator);
}

// Types other than float and BCD are left as they are and count as success. For these two the
// buffer ends up holding a binary value even when the text is bad: zero, with False as the result,
// or just zero bytes if it is too small for the value.
bool ParseImportNumber(std::span<uint8_t> buffer, uint8_t type, uint8_t places,
                       char separator, const LocaleFormatSettings& settings) {
  if (type != kTypeFloat && type != kTypeBCD) return true;
  std::string text(BufferText(buffer));
  if (type == kTypeFloat) {
    double value = 0;
    bool ok = buffer.size() >= 8 &&
              Converts([&] { value = ParseFloatWithSeparator(text, separator, settings); });
    if (buffer.size() >= 8) {
      PutF64(buffer.data(), ok ? value : 0.0);
    } else {
      std::fill(buffer.begin(), buffer.end(), uint8_t{0});
    }
    return ok;
  }
  if (buffer.size() < static_cast<size_t>(kBCDValueSize)) {
    std::fill(buffer.begin(), buffer.end(), uint8_t{0});
    return false;
  }
  // The packing runs inside the guard too, so a convert or math error it raises also leads to the
  // zero below.
  bool ok = Converts([&] {
    int64_t value = ParseCurrWithSeparator(text, separator, settings);
    CurrToBCDValue(places, buffer.data(), value);
  });
  if (!ok) CurrToBCDValue(places, buffer.data(), 0);
  return ok;
}

// The reverse of ParseImportNumber: the value is read out completely before StoreText writes over
// the same bytes.
bool FormatExportNumber(std::span<uint8_t> buffer, uint8_t type, char separator) {
  if (type != kTypeFloat && type != kTypeBCD) return true;
  std::string text;
  bool ok = false;
  if (type == kTypeFloat) {
    if (buffer.size() >= 8) {
      text = FormatFloatWithSeparator(separator, GetF64(buffer.data()));
      ok = true;
    }
  } else if (buffer.size() >= static_cast<size_t>(kBCDValueSize)) {
    ok = Converts([&] { text = FormatCurrWithSeparator(separator, BCDValueToCurr(buffer.data())); });
  }
  if (!ok) text.clear();
  // StoreText stands first so that it runs even after a failure and leaves empty text instead of
  // the old binary value. A number too long for the buffer also gives empty text and False.
  return StoreText(buffer, text) && ok;
}

}  // namespace vizara
