// Small readers and writers of token values shared by the evaluator, the functions and
// folding. Text values are zero-terminated inside the token's buffer; a token without
// a buffer reads as the empty text.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/core/bcd.h"
#include "engine/core/convert_error.h"
#include "engine/core/data_types.h"
#include "engine/expr/exp_token.h"
#include "platform/byte_codec.h"
#include "platform/locale.h"

namespace vizara::expvalue {

inline bool IsTextType(uint8_t type) { return type == kTypeString || type == kTypeBlob; }

inline bool IsIntegerType(uint8_t type) {
  return type == kTypeSmallInt || type == kTypeInteger || type == kTypeWord || type == kTypeLargeInt;
}

// The whole number a value of an integer type (IsIntegerType) holds.
inline int64_t ReadIntegerValue(uint8_t type, const uint8_t* value) {
  switch (type) {
    case kTypeSmallInt: return GetI16(value);
    case kTypeWord: return GetU16(value);
    case kTypeInteger: return GetI32(value);
    default: return GetI64(value);
  }
}

inline const char* TextOf(const TExpToken& token) {
  return token.ValueCapacity() > 0 ? reinterpret_cast<const char*>(token.Value()) : "";
}

inline std::size_t TextLength(const TExpToken& token) {
  return token.ValueCapacity() > 0
             ? strnlen(TextOf(token), static_cast<std::size_t>(token.ValueCapacity()))
             : 0;
}

inline std::string TextString(const TExpToken& token) {
  return std::string(TextOf(token), TextLength(token));
}

// A token's text with a terminator guaranteed: the buffer itself when the text ends
// inside it, else a terminated copy.
class TextView {
 public:
  explicit TextView(const TExpToken& token) : Length_(TextLength(token)) {
    if (Length_ < static_cast<std::size_t>(token.ValueCapacity())) {
      Text_ = TextOf(token);
    } else {
      Copy_.assign(TextOf(token), Length_);
      Text_ = Copy_.c_str();
    }
  }
  const char* c_str() const { return Text_; }
  std::size_t size() const { return Length_; }

 private:
  std::size_t Length_;
  const char* Text_ = "";
  std::string Copy_;
};

// Largest text an operator or function builds; longer results raise instead of
// exhausting memory.
inline constexpr int64_t kMaxStringResult = 64 * 1024 * 1024;

void CheckStringSize(int64_t length);

// Compares two texts under the locale (compareLength 0: whole texts). Byte-wise
// comparison (locale 0) never reads past the shorter text's terminator: bytes after
// both terminators are not part of either value.
int CompareTexts(LocaleId locale, const TExpToken& left, const TExpToken& right,
                 std::size_t compareLength, bool ignoreCase);

// Stores a boolean result (0 or 1), never NULL.
inline void SetBoolean(TExpToken& token, bool value) {
  token.IsNull = 0;
  if (token.DataSize < 2) token.SetDataSize(2);
  if (token.ValueCapacity() < 2) token.SetBufferSize(2);
  PutI16(token.Value(), value ? 1 : 0);
}

// The truth of a condition: the whole value of its type (not only its low 16 bits).
inline bool ConditionValue(const TExpToken& token) {
  if (token.ValueCapacity() < 8) return false;
  const uint8_t* v = token.Value();
  switch (token.DataType) {
    case kTypeInteger:
    case kTypeDate:
    case kTypeTime: return GetI32(v) != 0;
    case kTypeLargeInt: return GetI64(v) != 0;
    case kTypeFloat:
    case kTypeTimestamp: return GetF64(v) != 0;
    default: return GetI16(v) != 0;
  }
}

// A date's midnight in milliseconds; a day number below 1 has none.
inline double DateToMSecs(int32_t day) {
  if (day < 1) RaiseConvertError("'%s' is not a valid timestamp", std::to_string(day));
  return static_cast<double>(day) * kMillisecondsPerDay;
}

// Writes a whole number into the result's own type.
inline void WriteInt64Result(TExpToken& result, int64_t value) {
  result.SetBufferSize(std::max(result.DataSize, 34));
  uint8_t* out = result.Value();
  switch (result.DataType) {
    case kTypeSmallInt:
    case kTypeWord:
    case kTypeBoolean: PutI16(out, static_cast<int16_t>(value)); break;
    case kTypeInteger:
    case kTypeDate:
    case kTypeTime: PutI32(out, static_cast<int32_t>(value)); break;
    case kTypeFloat:
    case kTypeTimestamp: PutF64(out, static_cast<double>(value)); break;
    case kTypeBCD: {
      int64_t currency = 0;
      if (__builtin_mul_overflow(value, int64_t{10000}, &currency)) RaiseFloatOverflow();
      CurrToBCDValue(result.Scale, out, currency);
      break;
    }
    default: PutI64(out, value); break;
  }
}

inline void WriteIntegerResult(TExpToken& result, int32_t value) {
  result.IsNull = 0;
  WriteInt64Result(result, value);
}

inline void WriteFloatResult(TExpToken& result, double value) {
  result.SetBufferSize(std::max(result.DataSize, 34));
  const bool whole = result.DataType == kTypeSmallInt || result.DataType == kTypeWord ||
                     result.DataType == kTypeInteger || result.DataType == kTypeDate ||
                     result.DataType == kTypeTime || result.DataType == kTypeLargeInt;
  if (whole && !(value < 9223372036854775808.0 && value >= -9223372036854775808.0)) {
    RaiseFloatOverflow();
  }
  uint8_t* out = result.Value();
  switch (result.DataType) {
    case kTypeSmallInt:
    case kTypeWord: PutI16(out, static_cast<int16_t>(static_cast<int64_t>(std::trunc(value)))); break;
    case kTypeInteger:
    case kTypeDate:
    case kTypeTime: PutI32(out, static_cast<int32_t>(static_cast<int64_t>(std::trunc(value)))); break;
    case kTypeLargeInt: PutI64(out, static_cast<int64_t>(std::trunc(value))); break;
    case kTypeBCD: {
      double scaled = std::nearbyint(value * 10000.0);
      if (!(scaled < 9223372036854775808.0 && scaled >= -9223372036854775808.0)) RaiseFloatOverflow();
      CurrToBCDValue(result.Scale, out, static_cast<int64_t>(scaled));
      break;
    }
    default: PutF64(out, value); break;
  }
}

}  // namespace vizara::expvalue
