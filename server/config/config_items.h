// The items a server configuration holds: settings, users, databases and procedures
// with the rights of their user patterns, and scheduled events.
//
// These are plain values. The named collections are ordered by name without regard
// to letter case (the engine's deterministic Windows-1252 comparison), so user,
// database, procedure and event names and user patterns are all case-insensitive; a
// name keeps the letter case it was first added with. Passwords compare byte for byte.
// Every text is a short string (at most 255 bytes) wherever it came from.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/engine_services.h"
#include "platform/date_time.h"
#include "server/events/event_schedule.h"

namespace vizara {

// Rights of a user pattern: bit n is right n (kRightRead .. kRightRestore, AllRights
// for an administrator, engine_services.h). A procedure pattern uses bit 0 only.
inline constexpr uint32_t kReadRightBit = 1u << kRightRead;
inline constexpr uint32_t kRightExecuteBit = kReadRightBit;

// Orders names case-insensitively.
struct TConfigNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

template <typename T>
using TConfigNameMap = std::map<std::string, T, TConfigNameLess>;

// User pattern -> rights.
using TConfigRightsMap = TConfigNameMap<uint32_t>;

inline constexpr uint16_t kDefaultUserMaxConnections = 100;

struct TConfigUser {
  std::string Title;        // kept through the file; no request reads or writes it
  std::string Password;
  std::string Description;
  bool Administrator = false;
  uint16_t MaxConnections = kDefaultUserMaxConnections;
  uint16_t Connections = 0;  // counted now; not stored

  bool operator==(const TConfigUser&) const = default;
};

struct TConfigDatabase {
  std::string Description;
  std::string Directory;  // as given, "/" stored as "\", not expanded
  TConfigRightsMap Users;

  bool operator==(const TConfigDatabase&) const = default;
};

struct TConfigProcedure {
  std::string Description;
  TConfigRightsMap Users;

  bool operator==(const TConfigProcedure&) const = default;
};

struct TConfigEvent {
  std::string Description;
  TEventSchedule Schedule;
  TDateTime LastRun = 0;          // last completed run; 0 = never
  bool Running = false;           // a thread runs it now; not stored
  TDateTime RunTimeToRecord = 0;  // becomes LastRun when the running run completes; not stored

  bool operator==(const TConfigEvent&) const = default;
};

inline constexpr uint16_t kDefaultMaxConnections = 100;
inline constexpr uint16_t kDefaultConnectionTimeout = 300;
inline constexpr uint16_t kMinConnectionTimeout = 60;
inline constexpr uint16_t kDefaultDeadSessionInterval = 30;
inline constexpr uint16_t kDefaultDeadSessionExpiry = 43200;
inline constexpr uint16_t kDefaultMaxDeadSessions = 64;

struct TConfigSettings {
  bool DenyLogins = false;
  uint16_t MaxConnections = kDefaultMaxConnections;
  uint16_t ConnectionTimeout = kDefaultConnectionTimeout;      // seconds
  uint16_t DeadSessionInterval = kDefaultDeadSessionInterval;  // seconds
  uint16_t DeadSessionExpiry = kDefaultDeadSessionExpiry;      // seconds; 0 = no age limit
  uint16_t MaxDeadSessions = kDefaultMaxDeadSessions;
  std::string TempDirectory;
  std::vector<std::string> AuthorizedAddresses;  // in order, duplicates kept
  std::vector<std::string> BlockedAddresses;

  bool operator==(const TConfigSettings&) const = default;
};

// Everything a configuration file holds.
struct TConfigurationData {
  TConfigSettings Settings;
  TConfigNameMap<TConfigUser> Users;
  TConfigNameMap<TConfigDatabase> Databases;
  TConfigNameMap<TConfigProcedure> Procedures;
  TConfigNameMap<TConfigEvent> Events;

  bool operator==(const TConfigurationData&) const = default;
};

// The rights of the first pattern, in the map's order, that matches the user name
// ("*" any run of characters, letter case ignored); 0 when none matches.
uint32_t RightsOfUser(const TConfigRightsMap& patterns, std::string_view userName);

// The first matching authorized pattern lets an address in, then the first matching
// blocked pattern keeps it out; an empty authorized list refuses everyone. An
// IPv4-mapped IPv6 address ("::ffff:a.b.c.d") is matched as its IPv4 form.
bool AddressAllowedBy(const TConfigSettings& settings, std::string_view address);

// "::ffff:a.b.c.d" (any letter case) -> "a.b.c.d"; any other address as it is.
std::string NormalizeClientAddress(std::string_view address);

}  // namespace vizara
