// GUIDs and their text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper case
// hexadecimal; reading ignores case).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vizara::framework {

struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {};
  bool operator==(const TGUID&) const = default;
};

std::string GUIDToString(const TGUID& guid);
// Raises EConvertError "'%s' is not a valid GUID value".
TGUID StringToGUID(std::string_view text);
bool TryStringToGUID(std::string_view text, TGUID& guid);
// A new random (version 4) GUID.
TGUID CreateGUID();

}  // namespace vizara::framework
