/*
 * Adapts the stored configuration to the interface the server queries: a call is handed to the one
 * owned TConfiguration and its answer returned. The work done here is at the edges, where settings
 * move between two structs, client addresses are normalized and a signed length becomes an
 * unsigned one. Construction follows a fixed order, with the log handlers first, then the file's
 * name and password, then the load, and last the checks that look at what was loaded. The methods
 * take no lock of their own.
 */
#include "server/file_configuration.h"

#include <algorithm>

#include "server/database_server.h"
#include "server/memory_configuration.h"
#include "server/server_log.h"

namespace vizara::server {

TFileConfiguration::TFileConfiguration(TDatabaseServer& server, const std::string& fileName,
                                       const std::string& password)
    : Configuration(std::make_unique<TConfiguration>(server.GetEngine())) {
  // The handlers keep this plain pointer and own nothing, so the server must outlive any call the
  // configuration makes to them.
  TDatabaseServer* logTo = &server;
  // Set before the load, so entries the configuration writes while it reads the file already reach
  // the server log.
  Configuration->SetLogHandler(
      [logTo](TConfigLogKind kind, uint8_t category, const std::string& message) {
        TLogEntry entry;
        // Any kind other than Error and Warning is logged as information.
        entry.EventType = kind == TConfigLogKind::Error     ? kLogError
                          : kind == TConfigLogKind::Warning ? kLogWarning
                                                            : kLogInformation;
        entry.Category = category;
        entry.Message = message;
        logTo->LogEvent(entry);
      });
  Configuration->SetPasswordChangeHandler([logTo](const std::string& userName) {
    // EventType is not set here, so the entry goes out with the default type of TLogEntry. The
    // entry names the user but carries no password.
    TLogEntry entry;
    entry.Category = log_category::kConfigurationFile;
    entry.Message = "Password changed";
    entry.UserName = userName;
    logTo->LogEvent(entry);
  });
  // The name and the password have to be in place before LoadFromFile, which takes no arguments
  // and works from what was set.
  Configuration->SetFileName(fileName);
  Configuration->SetPassword(password);
  Configuration->LoadFromFile();
  // Comes after the load because the directory to check is one of the loaded settings.
  Configuration->CheckTempDirectory();
  // Asked only after the load, so the answer reflects the stored passwords. Each item returned
  // gives a warning of its own: two items, two entries.
  for (const std::string& what : Configuration->DefaultPasswordsInForce()) {
    TLogEntry entry;
    entry.EventType = kLogWarning;
    entry.Category = log_category::kConfigurationFile;
    entry.Message = "A built-in default password is in force: " + what;
    server.LogEvent(entry);
  }
}

TFileConfiguration::~TFileConfiguration() = default;

// Builds a fresh copy on each call, so a later change in the configuration does not alter settings
// already handed out. A field added to both structs must be copied here too, or the server sees
// its default.
TServerSettings TFileConfiguration::GetSettings() const {
  TConfigSettings stored;
  Configuration->GetSettings(stored);
  TServerSettings settings;
  settings.DenyLogins = stored.DenyLogins;
  settings.MaxConnections = stored.MaxConnections;
  settings.ConnectionTimeout = stored.ConnectionTimeout;
  settings.DeadSessionInterval = stored.DeadSessionInterval;
  settings.DeadSessionExpiry = stored.DeadSessionExpiry;
  settings.MaxDeadSessions = stored.MaxDeadSessions;
  settings.TempDirectory = stored.TempDirectory;
  return settings;
}

bool TFileConfiguration::IsAddressAllowed(const std::string& address) {
  // A client seen through an IPv6 socket arrives as "::ffff:a.b.c.d"; it is reduced to "a.b.c.d"
  // so that address patterns written in IPv4 form apply to it.
  return Configuration->IsAddressAllowed(NormalizeAddress(address));
}
bool TFileConfiguration::CheckLogin(const std::string& userName, const std::string& password) {
  return Configuration->CheckLogin(userName, password);
}
bool TFileConfiguration::IsAdministrator(const std::string& userName) {
  return Configuration->IsAdministrator(userName);
}
bool TFileConfiguration::AcquireUserConnection(const std::string& userName) {
  return Configuration->AcquireUserConnection(userName);
}
void TFileConfiguration::ReleaseUserConnection(const std::string& userName) {
  Configuration->ReleaseUserConnection(userName);
}
void TFileConfiguration::GetDatabaseNames(const std::string& userName, bool restricted,
                                          std::vector<std::string>& names) {
  Configuration->GetDatabaseNames(userName, restricted, names);
}
void TFileConfiguration::GetProcedureNames(const std::string& userName, bool restricted,
                                           std::vector<std::string>& names) {
  Configuration->GetProcedureNames(userName, restricted, names);
}
bool TFileConfiguration::GetDatabasePath(const std::string& userName,
                                         const std::string& databaseName, std::string& path,
                                         int32_t maxLength) {
  // A negative limit becomes 0. Converted directly, -1 would turn into the largest std::size_t and
  // lift the limit altogether.
  return Configuration->GetDatabasePath(userName, databaseName, path,
                                        std::size_t(std::max(maxLength, 0)));
}
uint32_t TFileConfiguration::GetDatabaseRights(const std::string& userName,
                                               const std::string& databaseName) {
  return Configuration->GetDatabaseRights(userName, databaseName);
}
bool TFileConfiguration::CanExecuteProcedure(const std::string& userName,
                                             const std::string& procedureName) {
  return Configuration->CanExecuteProcedure(userName, procedureName);
}
bool TFileConfiguration::SetUserPassword(const std::string& userName,
                                         const std::string& password) {
  return Configuration->SetUserPassword(userName, password);
}
bool TFileConfiguration::DatabaseExists(const std::string& databaseName) {
  // GetDatabase fills both strings, but only its result matters here; they are discarded.
  std::string description;
  std::string directory;
  return Configuration->GetDatabase(databaseName, description, directory);
}
bool TFileConfiguration::GetDatabaseUser(const std::string& databaseName,
                                         const std::string& userName, uint32_t& rights) {
  return Configuration->GetDatabaseUser(databaseName, userName, rights);
}
void TFileConfiguration::Save() { Configuration->SaveToFile(); }

void UseConfigurationFile() {
  // Only stores the factory: no file is opened until a server calls it. An exception from the
  // constructor, such as a failed load, passes through the factory to that caller.
  SetConfigurationFactory(
      [](TDatabaseServer& server, const std::string& fileName, const std::string& password) {
        return std::make_shared<TFileConfiguration>(server, fileName, password);
      });
}

}  // namespace vizara::server
