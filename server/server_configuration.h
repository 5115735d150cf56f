// What the database server asks of its configuration: the settings it runs with,
// the address and login checks, the users' connection counts, and the databases,
// procedures and rights that the main server's requests look up.
//
// The server reaches its configuration only through this interface, so that the
// connection threads, the session list and the requests can be exercised with a
// configuration made in memory.
//
// Implementations take their own lock in every operation; the server may call any of
// them from any connection thread, the sweep timer or its owner's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vizara::server {

// The settings the server reads at each use.
struct TServerSettings {
  bool DenyLogins = false;
  int32_t MaxConnections = 100;
  // Seconds a connection may stay silent before it is closed.
  int32_t ConnectionTimeout = 300;
  // Seconds between two sweeps of the dead sessions.
  int32_t DeadSessionInterval = 30;
  // Seconds after which a dead session is removed; 0: never for its age.
  int32_t DeadSessionExpiry = 43200;
  int32_t MaxDeadSessions = 64;
  std::string TempDirectory;
};

class IServerConfiguration {
 public:
  virtual ~IServerConfiguration() = default;

  virtual TServerSettings GetSettings() const = 0;

  virtual bool IsAddressAllowed(const std::string& address) = 0;
  virtual bool CheckLogin(const std::string& userName, const std::string& password) = 0;
  virtual bool IsAdministrator(const std::string& userName) = 0;
  virtual bool AcquireUserConnection(const std::string& userName) = 0;
  virtual void ReleaseUserConnection(const std::string& userName) = 0;

  // Restricted: only what the user may read (everything for an administrator).
  virtual void GetDatabaseNames(const std::string& userName, bool restricted,
                                std::vector<std::string>& names) = 0;
  virtual void GetProcedureNames(const std::string& userName, bool restricted,
                                 std::vector<std::string>& names) = 0;
  // False when the database is unknown or the user may not read it.
  virtual bool GetDatabasePath(const std::string& userName, const std::string& databaseName,
                               std::string& path, int32_t maxLength) = 0;
  virtual uint32_t GetDatabaseRights(const std::string& userName,
                                     const std::string& databaseName) = 0;
  virtual bool CanExecuteProcedure(const std::string& userName,
                                   const std::string& procedureName) = 0;
  // A user's own password change; False for an unknown user.
  virtual bool SetUserPassword(const std::string& userName, const std::string& password) = 0;
  virtual bool DatabaseExists(const std::string& databaseName) = 0;
  // The rights entry of one user pattern on a database; False when either is unknown.
  virtual bool GetDatabaseUser(const std::string& databaseName, const std::string& userName,
                               uint32_t& rights) = 0;
  // Writes the configuration back when it changed.
  virtual void Save() = 0;
};

}  // namespace vizara::server
