/*
 * Gives the parser and verifier strict literal readers and an ASCII keyword comparison, and gives
 * custom function look-ups a catalog that asks the process's engine. The number readers share one
 * contract: the result counts only when they return true, because the output may already have been
 * written when a later check fails.
 */
#include "engine/expr/exp_support.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <span>
#include <system_error>

#include "engine/core/convert_error.h"
#include "engine/core/data_engine.h"
#include "engine/core/date_text.h"
#include "engine/core/number_text.h"
#include "engine/expr/exp_services.h"

namespace vizara {

namespace {

class EngineCatalog final : public ICustomFunctionCatalog {
 public:
  const TCustomFunctionDescriptor* FindCustomFunction(std::string_view name) const override {
    // The engine is fetched on each look-up, so the shared catalog can be handed out before an
    // engine exists and finds functions once there is one.
    TDataEngine* engine = DataEngine();
    return engine != nullptr ? engine->FindCustomFunction(name) : nullptr;
  }
};

}  // namespace

const ICustomFunctionCatalog& EngineFunctionCatalog() {
  static const EngineCatalog catalog;
  return catalog;
}

namespace expsupport {

namespace {

template <typename T>
bool ParseIntegral(std::string_view text, T& value) {
  if (text.empty()) return false;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto [end, error] = std::from_chars(first, last, value);
  // from_chars stops at the first character it cannot use, so "12a" parses as 12 and is refused
  // only by the end test. Values out of range come back as an error.
  return error == std::errc() && end == last;
}

}  // namespace

bool ParseInt32Text(std::string_view text, int32_t& value) { return ParseIntegral(text, value); }

bool ParseInt64Text(std::string_view text, int64_t& value) { return ParseIntegral(text, value); }

bool ParseFloatText(std::string_view text, double& value) {
  if (!IsValidFloatStr(text)) return false;
  try {
    value = SQLStrToFloat(text);
  } catch (const EConvertError&) {
    return false;
  }
  return std::isfinite(value);
}

bool SameKeyword(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

bool ConvertDateTimeLiteral(uint8_t* buffer, std::size_t bufferSize, uint8_t dataType) {
  // The qualified name is needed: unqualified, it would find this function itself and not the
  // engine's.
  return vizara::ConvertDateTimeLiteral(std::span<uint8_t>(buffer, bufferSize), dataType);
}

}  // namespace expsupport
}  // namespace vizara
