#include "engine/core/field_convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "engine/core/bcd.h"
#include "engine/core/convert_error.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/date_time.h"
#include "engine/core/local_clock.h"
#include "engine/core/number_text.h"
#include "engine/core/table_format.h"
#include "platform/byte_codec.h"

namespace vizara {
namespace {

constexpr std::size_t kTextLimit = 255;  // longest text read from or written as a value
constexpr std::size_t kBCDSize = 34;
constexpr int64_t kCurrencyScale = 10000;
constexpr double kTwoPow63 = 9223372036854775808.0;

// ---------------------------------------------------------------------------------
// Text forms. The SQL literal forms are fixed; currency text follows the decimal
// character of the process-wide regional settings.

char RegionalDecimalChar() {
  const TDataEngine* engine = DataEngine();
  return engine != nullptr ? engine->GetFormatSettings().DecimalChar
                           : DefaultFormatSettings().DecimalChar;
}

bool TrySQLTextToDay(std::string_view text, int32_t& day) {
  try {
    day = DateTimeToTimeStamp(SQLStrToDate(text)).Date;
    return true;
  } catch (const EConvertError&) {
    return false;
  }
}

bool TrySQLTextToTime(std::string_view text, int32_t& ms) {
  try {
    ms = DateTimeToTimeStamp(SQLStrToTime(text)).Time;
    return true;
  } catch (const EConvertError&) {
    return false;
  }
}

bool TrySQLTextToTimestamp(std::string_view text, double& ms) {
  try {
    ms = TimeStampToMSecs(DateTimeToTimeStamp(SQLStrToTimestamp(text)));
    return true;
  } catch (const EConvertError&) {
    return false;
  }
}

bool TrySQLTextToBoolean(std::string_view text, bool& flag) {
  try {
    flag = SQLStrToBoolean(text);
    return true;
  } catch (const EConvertError&) {
    return false;
  }
}

bool TrySQLTextToFloat(std::string_view text, double& value) {
  try {
    value = SQLStrToFloat(text);
    return true;
  } catch (const EConvertError&) {
    return false;
  }
}

std::string DayToSQLText(int32_t day) { return DateToSQLStr(double(day) - kDateDelta); }

std::string TimeToSQLText(int32_t ms) {
  return TimeToSQLStr(1, double(ms) / kMillisecondsPerDay);
}

// ---------------------------------------------------------------------------------
// The converted value's destination in the caller's buffer.
struct Destination {
  uint8_t Type;
  uint16_t Size;
  uint8_t Scale;
  uint8_t* Buffer;
};

// Source values narrower than their type's width (a short source size) read as if
// zero-extended, never past the source size.
template <typename T>
T ReadSource(const uint8_t* buffer, uint16_t sourceSize) {
  uint8_t bytes[sizeof(T)] = {};
  std::memcpy(bytes, buffer, std::min<std::size_t>(sourceSize, sizeof(T)));
  return GetLE<T>(bytes);
}

// Writes the first destination-size bytes: the value's bytes, zero beyond them.
void StoreBytes(const Destination& d, const void* bytes, std::size_t count) {
  const std::size_t n = std::min<std::size_t>(count, d.Size);
  std::memmove(d.Buffer, bytes, n);
  if (d.Size > n) std::memset(d.Buffer + n, 0, d.Size - n);
}

template <typename T>
void Store(const Destination& d, T value) {
  uint8_t bytes[sizeof(T)];
  PutLE(bytes, value);
  StoreBytes(d, bytes, sizeof(T));
}

// A text result is written whole with its terminator, whatever the destination size.
void StoreText(const Destination& d, std::string_view text) {
  text = text.substr(0, kTextLimit);
  std::memcpy(d.Buffer, text.data(), text.size());
  d.Buffer[text.size()] = 0;
}

void StoreCurrencyAsBCD(const Destination& d, int64_t currency) {
  uint8_t bcd[kBCDSize];
  CurrToBCDValue(d.Scale, bcd, currency);
  StoreBytes(d, bcd, kBCDSize);
}

// A destination the source's row does not list: zero bytes.
bool FailUnlisted(const Destination& d) {
  std::memset(d.Buffer, 0, d.Size);
  return false;
}

// A guarded conversion that failed: the destination type's zero value.
bool FailValue(const Destination& d) {
  switch (d.Type) {
    case kTypeString:
      d.Buffer[0] = 0;
      break;
    case kTypeDate:
      Store<int32_t>(d, kDateTimeDayDelta);
      break;
    case kTypeTimestamp:
      Store<double>(d, double(kDateTimeDayDelta) * kMillisecondsPerDay);
      break;
    default:
      std::memset(d.Buffer, 0, d.Size);
      break;
  }
  return false;
}

bool IsBytesType(uint8_t type) { return type == kTypeBytes || type == kTypeVarBytes; }

// Stores a whole number into an integer-family destination: the destination keeps
// the value's low 16 or 32 bits, without a range check, as every integer conversion
// of the engine does (a value beyond a small integer wraps, it does not fail).
bool StoreWhole(const Destination& d, int64_t value) {
  const auto bits = static_cast<uint64_t>(value);
  switch (d.Type) {
    case kTypeSmallInt:
    case kTypeWord:
      Store<uint16_t>(d, static_cast<uint16_t>(bits));
      return true;
    case kTypeInteger:
      Store<uint32_t>(d, static_cast<uint32_t>(bits));
      return true;
    case kTypeLargeInt:
      Store<int64_t>(d, value);
      return true;
    default:
      return FailUnlisted(d);
  }
}

bool IsWholeType(uint8_t type) {
  return type == kTypeSmallInt || type == kTypeWord || type == kTypeInteger ||
         type == kTypeLargeInt;
}

// Booleans produced from numbers have all 16 bits set for true.
void StoreNumericBoolean(const Destination& d, bool value) {
  Store<uint16_t>(d, value ? 0xFFFF : 0);
}

// The integer text rule of every integer destination: leading blanks, an optional
// sign, then decimal digits or hexadecimal digits after "$" or "0x"; nothing after the
// digits. Hexadecimal digits give the bit pattern of the parse width.
bool ParseIntegerText(std::string_view text, int bits, int64_t& value) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i < text.size() && text[i] == '$') {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i >= text.size()) return false;
  const uint64_t limitUnsigned = bits == 64 ? UINT64_MAX : (uint64_t(1) << bits) - 1;
  uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = unsigned(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = unsigned(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = unsigned(c - 'A' + 10);
    } else {
      return false;
    }
    const unsigned base = hex ? 16 : 10;
    if (magnitude > (limitUnsigned - digit) / base) return false;
    magnitude = magnitude * base + digit;
  }
  const uint64_t signedMax = (uint64_t(1) << (bits - 1)) - 1;
  if (hex) {
    // The digits are the bits of the width; the sign then applies to that value.
    int64_t pattern = bits == 64 ? int64_t(magnitude)
                                 : int64_t(int32_t(uint32_t(magnitude)));
    if (negative) {
      if (pattern == std::numeric_limits<int64_t>::min()) return false;
      pattern = -pattern;
      if (bits == 32 && pattern == int64_t(INT32_MAX) + 1) return false;
    }
    value = pattern;
    return true;
  }
  if (negative) {
    if (magnitude > signedMax + 1) return false;
    value = magnitude == signedMax + 1 ? (bits == 64 ? std::numeric_limits<int64_t>::min()
                                                     : -int64_t(magnitude))
                                       : -int64_t(magnitude);
  } else {
    if (magnitude > signedMax) return false;
    value = int64_t(magnitude);
  }
  return true;
}

// ---------------------------------------------------------------------------------
// The rows of the conversion matrix, one per source kind.

bool FromString(const uint8_t* buffer, uint16_t sourceSize, const Destination& d) {
  // The text is read as if laid into a zero-filled work area of the source size, so
  // it never reads past the source value.
  const std::size_t length = strnlen(reinterpret_cast<const char*>(buffer), sourceSize);
  const std::string text(reinterpret_cast<const char*>(buffer), length);
  const std::string_view shortText = std::string_view(text).substr(0, kTextLimit);

  if (IsBytesType(d.Type)) {
    const std::size_t count = std::min<std::size_t>(sourceSize, d.Size);
    if (count > length) std::memset(d.Buffer + length, 0, count - length);
    return true;
  }
  switch (d.Type) {
    case kTypeDate: {
      int32_t day;
      if (!TrySQLTextToDay(shortText, day)) return FailValue(d);
      Store<int32_t>(d, day);
      return true;
    }
    case kTypeTime: {
      int32_t ms;
      if (!TrySQLTextToTime(shortText, ms)) return FailValue(d);
      Store<int32_t>(d, ms);
      return true;
    }
    case kTypeTimestamp: {
      double ms;
      if (!TrySQLTextToTimestamp(shortText, ms)) return FailValue(d);
      Store<double>(d, ms);
      return true;
    }
    case kTypeBoolean: {
      bool flag;
      if (!TrySQLTextToBoolean(shortText, flag)) return FailValue(d);
      Store<uint16_t>(d, flag ? 1 : 0);
      return true;
    }
    case kTypeSmallInt:
    case kTypeWord:
    case kTypeInteger: {
      int64_t value;
      if (!ParseIntegerText(text, 32, value)) return FailValue(d);
      return StoreWhole(d, value);
    }
    case kTypeLargeInt: {
      int64_t value;
      if (!ParseIntegerText(text, 64, value)) return FailValue(d);
      return StoreWhole(d, value);
    }
    case kTypeFloat: {
      double value;
      if (!TrySQLTextToFloat(shortText, value)) return FailValue(d);
      Store<double>(d, value);
      return true;
    }
    case kTypeBCD: {
      int64_t currency;
      if (!TryTextToCurrency(text, RegionalDecimalChar(), currency)) return FailValue(d);
      StoreCurrencyAsBCD(d, currency);
      return true;
    }
    default:
      return FailUnlisted(d);
  }
}

bool FromDate(int32_t day, const Destination& d) {
  switch (d.Type) {
    case kTypeString:
      if (day < 1) return FailValue(d);
      StoreText(d, DayToSQLText(day));
      return true;
    case kTypeTimestamp:
      if (day < 1) return FailValue(d);
      Store<double>(d, double(day) * kMillisecondsPerDay);
      return true;
    default:
      return IsBytesType(d.Type) ? true : FailUnlisted(d);
  }
}

bool FromTime(int32_t ms, const Destination& d) {
  switch (d.Type) {
    case kTypeString:
      if (ms < 0) return FailValue(d);
      StoreText(d, TimeToSQLText(ms));
      return true;
    case kTypeTimestamp:
      if (ms < 0) return FailValue(d);
      Store<double>(d, double(LocalTodayDayNumber()) * kMillisecondsPerDay + ms);
      return true;
    default:
      return IsBytesType(d.Type) ? true : FailUnlisted(d);
  }
}

// Splits a timestamp into day number and milliseconds of the day; False when the
// value is not a finite count inside the 64-bit range.
bool SplitTimestamp(double value, int32_t& day, int32_t& ms) {
  const double whole = std::nearbyint(value);  // ties to even
  if (!std::isfinite(whole) || whole < -kTwoPow63 || whole >= kTwoPow63) return false;
  const int64_t count = int64_t(whole);
  const int64_t days = count / kMillisecondsPerDay;
  if (days < INT32_MIN || days > INT32_MAX) return false;
  day = int32_t(days);
  ms = int32_t(count % kMillisecondsPerDay);
  return true;
}

bool FromTimestamp(double value, const Destination& d) {
  int32_t day = 0;
  int32_t ms = 0;
  switch (d.Type) {
    case kTypeString:
      if (!SplitTimestamp(value, day, ms) || day < 1 || ms < 0) return FailValue(d);
      StoreText(d, DayToSQLText(day) + " " + TimeToSQLText(ms));
      return true;
    case kTypeDate:
      if (!SplitTimestamp(value, day, ms)) return FailValue(d);
      Store<int32_t>(d, day);
      return true;
    case kTypeTime:
      if (!SplitTimestamp(value, day, ms)) return FailValue(d);
      Store<int32_t>(d, ms);
      return true;
    default:
      return IsBytesType(d.Type) ? true : FailUnlisted(d);
  }
}

bool FromBoolean(bool value, const Destination& d) {
  switch (d.Type) {
    case kTypeString:
      StoreText(d, value ? "True" : "False");
      return true;
    case kTypeSmallInt:
    case kTypeInteger:
    case kTypeWord:
    case kTypeLargeInt:
      return StoreWhole(d, value ? 1 : 0);
    case kTypeFloat:
      Store<double>(d, value ? 1.0 : 0.0);
      return true;
    case kTypeBCD:
      StoreCurrencyAsBCD(d, value ? kCurrencyScale : 0);
      return true;
    default:
      return IsBytesType(d.Type) ? true : FailUnlisted(d);
  }
}

bool FromWhole(int64_t value, const Destination& d) {
  if (IsWholeType(d.Type)) return StoreWhole(d, value);
  switch (d.Type) {
    case kTypeString:
      StoreText(d, std::to_string(value));
      return true;
    case kTypeBoolean:
      StoreNumericBoolean(d, value != 0);
      return true;
    case kTypeFloat:
      Store<double>(d, double(value));
      return true;
    case kTypeBCD:
      if (value > INT64_MAX / kCurrencyScale || value < INT64_MIN / kCurrencyScale) {
        return FailValue(d);
      }
      StoreCurrencyAsBCD(d, value * kCurrencyScale);
      return true;
    default:
      return IsBytesType(d.Type) ? true : FailUnlisted(d);
  }
}

// A finite double truncated toward zero, when it lies inside the 64-bit range.
bool TruncateToWhole(double value, int64_t& whole) {
  const double t = std::trunc(value);
  if (!std::isfinite(t) || t < -kTwoPow63 || t >= kTwoPow63) return false;
  whole = int64_t(t);
  return true;
}

bool FromFloat(double value, const Destination& d) {
  if (IsWholeType(d.Type)) {
    int64_t whole;
    if (!TruncateToWhole(value, whole)) return FailValue(d);
    return StoreWhole(d, whole);
  }
  switch (d.Type) {
    case kTypeString:
      StoreText(d, FloatToSQLStr(value));
      return true;
    case kTypeBoolean:
      StoreNumericBoolean(d, value != 0);
      return true;
    case kTypeBCD: {
      const double scaled = std::nearbyint(value * double(kCurrencyScale));
      if (!std::isfinite(scaled) || scaled < -kTwoPow63 || scaled >= kTwoPow63) {
        return FailValue(d);
      }
      StoreCurrencyAsBCD(d, int64_t(scaled));
      return true;
    }
    default:
      return IsBytesType(d.Type) ? true : FailUnlisted(d);
  }
}

bool FromBCD(const uint8_t* buffer, uint16_t sourceSize, const Destination& d) {
  if (IsBytesType(d.Type)) return true;
  uint8_t bcd[kBCDSize] = {};
  std::memcpy(bcd, buffer, std::min<std::size_t>(sourceSize, kBCDSize));
  switch (d.Type) {
    case kTypeString:
    case kTypeBoolean:
    case kTypeFloat:
    case kTypeSmallInt:
    case kTypeWord:
    case kTypeInteger:
    case kTypeLargeInt:
      break;
    default:
      return FailUnlisted(d);
  }
  // A value beyond the currency range does not convert (also toward a boolean).
  int64_t currency;
  try {
    currency = BCDValueToCurr(bcd);
  } catch (const EMathError&) {
    return FailValue(d);
  }
  switch (d.Type) {
    case kTypeString:
      StoreText(d, CurrencyToText(currency, RegionalDecimalChar()));
      return true;
    case kTypeBoolean:
      StoreNumericBoolean(d, currency != 0);
      return true;
    case kTypeFloat:
      Store<double>(d, double(currency) / double(kCurrencyScale));
      return true;
    default:
      return StoreWhole(d, currency / kCurrencyScale);
  }
}

bool FromBytes(uint16_t sourceSize, const Destination& d) {
  if (d.Type == kTypeBlob) return FailUnlisted(d);
  if (d.Type == kTypeString) {
    // A text taken from raw bytes always ends inside the destination.
    if (d.Size == 0) return true;
    const std::size_t end = std::min<std::size_t>(sourceSize, d.Size - 1u);
    d.Buffer[end] = 0;
    return true;
  }
  if (d.Size < sourceSize && d.Size > 0) d.Buffer[d.Size - 1] = 0;
  return true;
}


bool ConvertRow(uint8_t sourceType, uint16_t sourceSize, const uint8_t* buffer,
                const Destination& d) {
  switch (sourceType) {
    case kTypeString:
      return FromString(buffer, sourceSize, d);
    case kTypeDate:
      return FromDate(ReadSource<int32_t>(buffer, sourceSize), d);
    case kTypeTime:
      return FromTime(ReadSource<int32_t>(buffer, sourceSize), d);
    case kTypeTimestamp:
      return FromTimestamp(ReadSource<double>(buffer, sourceSize), d);
    case kTypeBoolean:
      return FromBoolean(ReadSource<uint16_t>(buffer, sourceSize) != 0, d);
    case kTypeSmallInt:
      return FromWhole(ReadSource<int16_t>(buffer, sourceSize), d);
    case kTypeWord:
      return FromWhole(ReadSource<uint16_t>(buffer, sourceSize), d);
    case kTypeInteger:
      return FromWhole(ReadSource<int32_t>(buffer, sourceSize), d);
    case kTypeLargeInt:
      return FromWhole(ReadSource<int64_t>(buffer, sourceSize), d);
    case kTypeFloat:
      return FromFloat(ReadSource<double>(buffer, sourceSize), d);
    case kTypeBCD:
      return FromBCD(buffer, sourceSize, d);
    case kTypeBytes:
    case kTypeVarBytes:
      return FromBytes(sourceSize, d);
    case kTypeBlob:
      // BLOB columns are moved by their own routines; a BLOB value passes untouched.
      return true;
    default:
      return FailUnlisted(d);
  }
}

}  // namespace

bool ConvertFieldValue(uint8_t sourceType, uint16_t sourceSize, uint8_t /*sourceScale*/,
                       uint8_t destType, uint16_t destSize, uint8_t destScale,
                       uint8_t* buffer) {
  if (sourceType == destType) {
    if (sourceType == kTypeString && sourceSize > destSize && destSize > 0) {
      buffer[destSize - 1] = 0;
    }
    return true;
  }
  const Destination d{destType, destSize, destScale, buffer};
  if (destType == kTypeBlob && sourceType != kTypeBlob) return FailUnlisted(d);
  try {
    return ConvertRow(sourceType, sourceSize, buffer, d);
  } catch (const EMathError&) {
    // A currency value whose whole part has no room at the destination scale.
    return FailValue(d);
  } catch (const EConvertError&) {
    return FailValue(d);
  }
}

uint16_t NormalizeBoolean(uint16_t value) { return value != 0 ? 1 : 0; }

int32_t SignOf(int32_t value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

}  // namespace vizara
