// The configuration file of a server site for the load and fault tests and the
// server benchmark: one database "Load" open to everyone, room for many connections,
// and dead sessions swept as asked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/core/data_engine.h"
#include "engine/core/engine_services.h"
#include "server/config/server_configuration.h"

namespace vizara::test {

inline constexpr const char* kLoadDatabase = "Load";

struct TSiteSettings {
  uint16_t MaxConnections = 400;
  uint16_t DeadSessionInterval = 30;
  uint16_t DeadSessionExpiry = 43200;
};

// Writes the file (keyed with the built-in password) and makes the database folder.
inline void WriteSiteConfig(TDataEngine& engine, const std::string& file,
                            const std::string& databaseFolder, const TSiteSettings& settings) {
  std::filesystem::create_directories(databaseFolder);
  TConfiguration config(engine);
  config.SetFileName(file);
  config.SetDefaults();
  config.ModifyUser("Admin", "KTPlume", "", true, settings.MaxConnections);
  bool invalid = false;
  config.AddDatabase(kLoadDatabase, "", databaseFolder, invalid);
  config.AddDatabaseUser(kLoadDatabase, "*", AllRights);
  TConfigSettings stored;
  config.GetSettings(stored);
  stored.MaxConnections = settings.MaxConnections;
  stored.DeadSessionInterval = settings.DeadSessionInterval;
  stored.DeadSessionExpiry = settings.DeadSessionExpiry;
  config.ModifySettings(stored);
  config.SaveToFile();
  config.ReleaseFile();
}

}  // namespace vizara::test
