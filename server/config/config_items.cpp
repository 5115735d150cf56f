#include "server/config/config_items.h"

#include "platform/locale.h"

namespace vizara {

bool TConfigNameLess::operator()(std::string_view a, std::string_view b) const {
  return CompareShortText(a, b) < 0;
}

uint32_t RightsOfUser(const TConfigRightsMap&, std::string_view) { return 0; }
bool AddressAllowedBy(const TConfigSettings&, std::string_view) { return false; }
std::string NormalizeClientAddress(std::string_view address) { return std::string(address); }

}  // namespace vizara
