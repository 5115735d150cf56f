#include "server/config/config_file.h"

namespace vizara {

std::vector<uint8_t> WriteConfigurationBody(const TConfigurationData&) { return {}; }
void ReadConfigurationBody(const uint8_t*, std::size_t, int64_t, TConfigurationData&) {}
std::vector<uint8_t> EncodeConfigurationFile(TDataEngine&, TCipherContext&,
                                             const TConfigurationData&) {
  return {};
}
void DecodeConfigurationFile(TDataEngine&, TCipherContext&, const uint8_t*, std::size_t,
                             TConfigurationData&) {}
bool IsReadableConfigVersion(int64_t version) { return version >= kConfigFirstEncipheredVersion; }

}  // namespace vizara
