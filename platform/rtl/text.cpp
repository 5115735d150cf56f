/*
 * Supplies the string, number and message helpers that the rest of the run time builds on. Number
 * parsing follows one pattern: trim, drop a leading plus, parse with from_chars and require that
 * the whole text was used. The Try functions report failure by returning false and leave the
 * output alone, and the throwing ones wrap them. from_chars and to_chars ignore the process
 * locale, so the decimal separator is fixed.
 */
#include "platform/rtl/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/exceptions.h"
#include "platform/locale.h"

namespace vizara::framework {

int CompareText(std::string_view a, std::string_view b) {
  const int result = CompareShortText(a, b);
  // Reduces the platform comparison to exactly -1, 0 or 1, which callers may test for by value.
  return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

bool SameText(std::string_view a, std::string_view b) { return CompareText(a, b) == 0; }

std::string UpperCase(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = AnsiUpperChar(c);
  return result;
}

std::string LowerCase(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = AnsiLowerChar(c);
  return result;
}

// Strips control characters as well as blanks. The unsigned cast matters where char is signed:
// byte 0xE9 would be negative there, compare below a blank and be cut off.
std::string Trim(std::string_view text) {
  std::size_t start = 0;
  std::size_t end = text.size();
  while (start < end && static_cast<unsigned char>(text[start]) <= ' ') ++start;
  while (end > start && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return std::string(text.substr(start, end - start));
}

std::string TrimRight(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return std::string(text.substr(0, end));
}

std::string FormatMessage(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string result;
  auto next = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() &&
        (pattern[i + 1] == 's' || pattern[i + 1] == 'd' || pattern[i + 1] == 'u')) {
      // Inserted text is not scanned again, so a "%s" inside an argument stays literal. A
      // placeholder without an argument vanishes, and surplus arguments are ignored.
      if (next != args.end()) result += *next++;
      ++i;
    } else {
      result += pattern[i];
    }
  }
  return result;
}

std::string IntToStr(int64_t value) { return std::to_string(value); }

bool TryStrToInt64(std::string_view text, int64_t& value) {
  std::string trimmed = Trim(text);
  std::string_view digits = trimmed;
  // from_chars accepts a minus but no plus.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return false;
  int64_t parsed = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  // The end test refuses partial matches such as "12a"; overflow arrives through error.
  if (error != std::errc() || end != digits.data() + digits.size()) return false;
  value = parsed;
  return true;
}

int64_t StrToInt64(std::string_view text) {
  int64_t value = 0;
  if (!TryStrToInt64(text, value)) {
    throw EConvertError(FormatMessage("'%s' is not a valid integer value", {text}));
  }
  return value;
}

int32_t StrToInt(std::string_view text) {
  const int64_t value = StrToInt64(text);
  if (value < INT32_MIN || value > INT32_MAX) {
    throw EConvertError(FormatMessage("'%s' is not a valid integer value", {text}));
  }
  return int32_t(value);
}

std::string FloatToStr(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  // Handled apart because zero would otherwise fall into the scientific branch and print as
  // "0e+00". Negative zero also loses its sign here.
  if (value == 0) return "0";
  char buffer[64];
  const double magnitude = std::fabs(value);
  const auto format = (magnitude >= 1e-5 && magnitude < 1e15) ? std::chars_format::fixed
                                                               : std::chars_format::scientific;
  // Without a precision argument to_chars writes the shortest digits that read back exactly: 0.1
  // gives "0.1", and 1e15 is the first power of ten printed with an exponent.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  if (error != std::errc()) return "0";
  std::string text(buffer, end);
  if (format == std::chars_format::scientific) {
    // "1e+20" reads as "1E+20" in the run time's form.
    for (char& c : text) {
      if (c == 'e') c = 'E';
    }
  }
  return text;
}

bool TryStrToFloat(std::string_view text, double& value) {
  std::string trimmed = Trim(text);
  std::string_view digits = trimmed;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return false;
  double parsed = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  // from_chars also reads "inf" and "nan", so the finite test is what refuses them. The INF and
  // NAN texts of FloatToStr therefore do not read back.
  if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(parsed)) {
    return false;
  }
  value = parsed;
  return true;
}

double StrToFloat(std::string_view text) {
  double value = 0;
  if (!TryStrToFloat(text, value)) {
    throw EConvertError(FormatMessage("'%s' is not a valid floating point value", {text}));
  }
  return value;
}

std::vector<std::string> SplitNames(std::string_view names) {
  std::vector<std::string> result;
  std::size_t start = 0;
  // Runs while start equals the size too, where substr is still valid and yields an empty piece.
  // "ID; Name;" gives ID and Name; order and duplicates are kept.
  while (start <= names.size()) {
    std::size_t end = names.find(';', start);
    if (end == std::string_view::npos) end = names.size();
    std::string piece = Trim(names.substr(start, end - start));
    if (!piece.empty()) result.push_back(piece);
    start = end + 1;
  }
  return result;
}

}  // namespace vizara::framework
