// TMemoryConfiguration: a server configuration kept in memory only, filled by its
// owner. It serves a server that runs without a configuration file and the tests of
// the server's requests; it answers the same questions with the same rules as the
// configuration file's: address patterns (authorized, then blocked), users with a
// password compared in constant time and case-sensitively, names compared without
// regard to case, per-user connection limits, and database user patterns ("*" and "?"
// wildcards) whose first match in list order gives the rights.
//
// Thread-safe: every operation takes the object's lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "server/server_configuration.h"

namespace vizara::server {

class TMemoryConfiguration : public IServerConfiguration {
 public:
  struct TUser {
    std::string Name;
    std::string Password;
    bool Administrator = false;
    int32_t MaxConnections = 100;
    int32_t Connections = 0;
  };
  struct TDatabaseUser {
    std::string Pattern;
    uint32_t Rights = 0;
  };
  struct TDatabase {
    std::string Name;
    std::string Directory;
    std::vector<TDatabaseUser> Users;
  };
  struct TProcedure {
    std::string Name;
    std::vector<TDatabaseUser> Users;
  };

  TMemoryConfiguration();

  // ---- Filling ----
  void SetSettings(const TServerSettings& settings);
  void SetAddresses(std::vector<std::string> authorized, std::vector<std::string> blocked);
  void AddUser(const TUser& user);
  void AddDatabase(const TDatabase& database);
  void AddProcedure(const TProcedure& procedure);
  int32_t GetUserConnections(const std::string& userName) const;
  std::string GetUserPassword(const std::string& userName) const;

  // ---- IServerConfiguration ----
  TServerSettings GetSettings() const override;
  bool IsAddressAllowed(const std::string& address) override;
  bool CheckLogin(const std::string& userName, const std::string& password) override;
  bool IsAdministrator(const std::string& userName) override;
  bool AcquireUserConnection(const std::string& userName) override;
  void ReleaseUserConnection(const std::string& userName) override;
  void GetDatabaseNames(const std::string& userName, bool restricted,
                        std::vector<std::string>& names) override;
  void GetProcedureNames(const std::string& userName, bool restricted,
                         std::vector<std::string>& names) override;
  bool GetDatabasePath(const std::string& userName, const std::string& databaseName,
                       std::string& path, int32_t maxLength) override;
  uint32_t GetDatabaseRights(const std::string& userName,
                             const std::string& databaseName) override;
  bool CanExecuteProcedure(const std::string& userName, const std::string& procedureName) override;
  bool SetUserPassword(const std::string& userName, const std::string& password) override;
  bool DatabaseExists(const std::string& databaseName) override;
  bool GetDatabaseUser(const std::string& databaseName, const std::string& userName,
                       uint32_t& rights) override;
  void Save() override {}

 private:
  TUser* FindUser(const std::string& name);
  const TUser* FindUser(const std::string& name) const;
  TDatabase* FindDatabase(const std::string& name);
  TProcedure* FindProcedure(const std::string& name);
  bool IsAdmin(const std::string& userName) const;
  static uint32_t RightsOf(const std::vector<TDatabaseUser>& users, const std::string& userName);

  mutable std::mutex Lock;
  TServerSettings Settings;
  std::vector<std::string> Authorized;
  std::vector<std::string> Blocked;
  std::vector<TUser> Users;
  std::vector<TDatabase> Databases;
  std::vector<TProcedure> Procedures;
};

// True when both texts are equal, in a time that depends on their lengths only.
bool ConstantTimeEquals(const std::string& a, const std::string& b);

// An address as the address patterns see it: an IPv4 address mapped into IPv6
// ("::ffff:192.168.1.5") becomes the IPv4 address.
std::string NormalizeAddress(const std::string& address);

}  // namespace vizara::server
