/*
 * Formats, parses and creates GUIDs. Parsing checks the length and all punctuation first, and the
 * hexadecimal readers then index fixed positions without bounds checks of their own. The throwing
 * reader is a wrapper around the one that returns false. New GUIDs are assembled from 16 bytes
 * supplied by the platform layer.
 */
#include "platform/rtl/guid.h"

#include <cstdio>

#include "platform/exceptions.h"
#include "platform/rtl/text.h"
#include "platform/system.h"

namespace vizara::framework {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The caller guarantees that pos + digits lies inside the text. A digit count up to 16 fits the
// result.
bool ReadHex(std::string_view text, std::size_t pos, int digits, uint64_t& value) {
  value = 0;
  for (int i = 0; i < digits; ++i) {
    const int digit = HexValue(text[pos + std::size_t(i)]);
    if (digit < 0) return false;
    value = value * 16 + uint64_t(digit);
  }
  return true;
}

}  // namespace

std::string GUIDToString(const TGUID& guid) {
  // The text takes 38 characters and its terminating zero.
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                unsigned(guid.D1), unsigned(guid.D2), unsigned(guid.D3), guid.D4[0], guid.D4[1],
                guid.D4[2], guid.D4[3], guid.D4[4], guid.D4[5], guid.D4[6], guid.D4[7]);
  return buffer;
}

bool TryStringToGUID(std::string_view text, TGUID& guid) {
  if (text.size() != 38 || text[0] != '{' || text[9] != '-' || text[14] != '-' || text[19] != '-' ||
      text[24] != '-' || text[37] != '}') {
    return false;
  }
  // Parsed into a local, so the caller's guid keeps its old value when a later group fails.
  TGUID result;
  uint64_t value = 0;
  if (!ReadHex(text, 1, 8, value)) return false;
  result.D1 = uint32_t(value);
  if (!ReadHex(text, 10, 4, value)) return false;
  result.D2 = uint16_t(value);
  if (!ReadHex(text, 15, 4, value)) return false;
  result.D3 = uint16_t(value);
  // Start of each byte pair; the step from 22 to 25 skips the dash at position 24.
  static const std::size_t kD4[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(text, kD4[i], 2, value)) return false;
    result.D4[i] = uint8_t(value);
  }
  guid = result;
  return true;
}

TGUID StringToGUID(std::string_view text) {
  TGUID guid;
  if (!TryStringToGUID(text, guid)) {
    throw EConvertError(FormatMessage("'%s' is not a valid GUID value", {text}));
  }
  return guid;
}

TGUID CreateGUID() {
  uint8_t bytes[16];
  NewGUIDBytes(bytes);
  TGUID guid;
  // The first three fields are read low byte first through shifts, whatever the machine's byte
  // order: bytes 78 56 34 12 give D1 = 0x12345678. The last eight bytes are copied in order.
  guid.D1 = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
            uint32_t(bytes[3]) << 24;
  guid.D2 = uint16_t(bytes[4] | bytes[5] << 8);
  guid.D3 = uint16_t(bytes[6] | bytes[7] << 8);
  for (int i = 0; i < 8; ++i) guid.D4[i] = bytes[8 + i];
  return guid;
}

}  // namespace vizara::framework
