/*
 * Decides whom the configuration admits and with what rights. AddressAllowedBy first reduces an
 * address to one form, then tests it against the authorized and blocked patterns. Names are
 * ordered through TConfigNameLess, and RightsOfUser depends on that order because it stops at the
 * first match.
 */
#include "server/config/config_items.h"

#include "engine/core/pattern_match.h"
#include "platform/locale.h"

namespace vizara {

namespace {

// "*" any run of characters, letter case ignored, no escape character.
bool MatchesPattern(std::string_view text, std::string_view pattern) {
  return MatchWildcard(text, pattern, false, {}, false);
}

bool AnyMatches(const std::vector<std::string>& patterns, std::string_view text) {
  for (const auto& pattern : patterns) {
    if (MatchesPattern(text, pattern)) return true;
  }
  return false;
}

}  // namespace

bool TConfigNameLess::operator()(std::string_view a, std::string_view b) const {
  return CompareShortText(a, b) < 0;
}

uint32_t RightsOfUser(const TConfigRightsMap& patterns, std::string_view userName) {
  // Rights of several matching patterns are not merged: when a pattern with rights 1 comes before
  // another match with rights 3, the result is 1.
  for (const auto& [pattern, rights] : patterns) {
    if (MatchesPattern(userName, pattern)) return rights;
  }
  return 0;
}

std::string NormalizeClientAddress(std::string_view address) {
  static constexpr std::string_view kMappedPrefix = "::ffff:";
  // The strict comparison leaves a bare "::ffff:" as it is.
  if (address.size() > kMappedPrefix.size() &&
      CompareShortText(address.substr(0, kMappedPrefix.size()), kMappedPrefix) == 0) {
    const std::string_view rest = address.substr(kMappedPrefix.size());
    // Only the dotted IPv4 form is a mapped address; "::ffff:1:2" is plain IPv6.
    if (rest.find(':') == std::string_view::npos && rest.find('.') != std::string_view::npos) {
      return std::string(rest);
    }
  }
  return std::string(address);
}

bool AddressAllowedBy(const TConfigSettings& settings, std::string_view address) {
  const std::string normalized = NormalizeClientAddress(address);
  return AnyMatches(settings.AuthorizedAddresses, normalized) &&
         !AnyMatches(settings.BlockedAddresses, normalized);
}

}  // namespace vizara
