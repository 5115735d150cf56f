/*
 * Moves values between the expression evaluator and custom function handlers. ExpressionValueText
 * turns a value handle into text. CustomFunctionResult first writes the variant into a scratch
 * buffer as the engine type closest to it, then has ConvertFieldValue turn it in place into the
 * declared type. A BLOB result bypasses that buffer, so its limit does not apply there.
 */
#include "components/custom_function_result.h"

#include <cstring>

#include "engine/core/bcd.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/field_convert.h"
#include "engine/expr/exp_token.h"
#include "platform/byte_codec.h"
#include "platform/rtl/date_time.h"

namespace vizara::components {

namespace fw = vizara::framework;

namespace {

constexpr std::size_t kValueBufferSize = 513;
// 513 - 1 = 512, which leaves one byte for the closing zero.
constexpr std::size_t kLongestText = kValueBufferSize - 1;

}  // namespace

std::string ExpressionValueText(uint32_t handle, uint32_t length) {
  const TExpToken* token = TExpToken::FindValueHandle(handle);
  if (token == nullptr) return {};
  std::string text = token->StringValue();
  if (text.size() > length) text.resize(length);
  return text;
}

bool CustomFunctionResult(const fw::Variant& value, uint8_t resultType,
                          std::vector<uint8_t>& result) {
  // Cleared first, so each false return leaves the result empty.
  result.clear();
  if (value.IsEmptyOrNull()) return false;
  if (resultType == kTypeBlob) {
    if (!value.IsString()) return false;
    const std::string text = value.AsString();
    // One byte more than the text, for the closing zero: "abc" gives 4 bytes.
    result.assign(text.size() + 1, 0);
    std::memcpy(result.data(), text.data(), text.size());
    return true;
  }

  // Zero-filled, so a text copied in below is already terminated.
  std::vector<uint8_t> buffer(kValueBufferSize, 0);
  uint8_t type = kTypeUnknown;
  uint16_t size = 0;
  uint8_t scale = 0;
  switch (value.VarType()) {
    case fw::varSmallint: case fw::varByte:
      type = kTypeSmallInt, size = 2;
      PutLE<int16_t>(buffer.data(), int16_t(value.AsInteger()));
      break;
    case fw::varInteger:
      type = kTypeInteger, size = 4;
      PutLE<int32_t>(buffer.data(), value.AsInteger());
      break;
    case fw::varSingle: case fw::varDouble:
      type = kTypeFloat, size = 8;
      PutLE<double>(buffer.data(), value.AsDouble());
      break;
    case fw::varCurrency:
      // A currency value is an integer scaled by 10000, so 12.5 is held as 125000; hence the scale
      // of 4.
      type = kTypeBCD, size = 34, scale = 4;
      CurrToBCDValue(4, buffer.data(), value.AsCurrency().Scaled);
      break;
    case fw::varDate:
      type = kTypeTimestamp, size = 8;
      PutLE<double>(buffer.data(), fw::TimeStampToMSecs(fw::DateTimeToTimeStamp(value.AsDateTime())));
      break;
    case fw::varBoolean:
      type = kTypeBoolean, size = 2;
      PutLE<uint16_t>(buffer.data(), NormalizeBoolean(value.AsBoolean() ? 1 : 0));
      break;
    case fw::varOleStr: case fw::varString: {
      const std::string text = value.AsString();
      // The value buffer has room for 512 characters and the zero; a longer text is
      // refused rather than written past it.
      if (text.size() > kLongestText) return false;
      type = kTypeString, size = uint16_t(text.size() + 1);
      std::memcpy(buffer.data(), text.data(), text.size());
      break;
    }
    default:
      return false;
  }
  const int32_t destSize = GetTypeValueSize(resultType, 0);
  // The size is tested before it is narrowed to 16 bits; a type without a positive size gives
  // false.
  if (destSize <= 0 || !ConvertFieldValue(type, size, scale, resultType, uint16_t(destSize),
                                          resultType == kTypeBCD ? 4 : 0, buffer.data())) {
    return false;
  }
  // A string returns just its used bytes, "abc" giving 3 + 1 = 4. The search stops at 512, so the
  // size stays within the buffer's 513.
  const std::size_t resultSize =
      resultType == kTypeString ? strnlen(reinterpret_cast<const char*>(buffer.data()), kLongestText) + 1
                                : std::size_t(destSize);
  result.assign(buffer.begin(), buffer.begin() + std::ptrdiff_t(resultSize));
  return true;
}

}  // namespace vizara::components
