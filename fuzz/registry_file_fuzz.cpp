// Reads arbitrary text as a registry file and looks the installation folder's value up
// in it, once under the fixed key and once under a key and name taken from the input.
// A value that comes back must be non-empty, free of line breaks and blanks at its
// ends, and part of the input. Anything else is a finding: a crash, a sanitizer report
// or a broken rule.
//
// Input: byte 0 is the length n of a key, bytes 1 to n the key, the rest the file.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/registry_file.h"

namespace {

void Check(std::string_view text, std::string_view key, std::string_view name) {
  const auto value = vizara::FindIniValue(text, key, name);
  if (!value) return;
  if (value->empty() || value->find('\n') != std::string::npos ||
      value->front() == ' ' || value->back() == ' ' ||
      text.find(*value) == std::string_view::npos) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t keyLength = std::min<std::size_t>(data[0], size - 1);
  const std::string_view key(reinterpret_cast<const char*>(data) + 1, keyLength);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1 + keyLength,
                              size - 1 - keyLength);
  Check(text, "HKEY_LOCAL_MACHINE\\Software\\Tessaly\\Installation", "InstallationPath");
  Check(text, key, key);
  return 0;
}
