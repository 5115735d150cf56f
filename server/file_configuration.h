// TFileConfiguration: the server's configuration kept in its configuration file
// (TConfiguration), as the server asks for it. Made by the server object at start:
// the file is named and keyed, loaded (a file held by another process, or of a
// layout that cannot be read, is a start failure), the temporary directory made;
// the configuration's own log entries and password changes reach the server log,
// and every default password still in force is warned about once.
#pragma once

#include <memory>
#include <string>

#include "server/config/server_configuration.h"
#include "server/server_configuration.h"

namespace vizara::server {

class TDatabaseServer;

class TFileConfiguration : public IServerConfiguration {
 public:
  TFileConfiguration(TDatabaseServer& server, const std::string& fileName,
                     const std::string& password);
  ~TFileConfiguration() override;

  TConfiguration& File() { return *Configuration; }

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
  void Save() override;

 private:
  std::unique_ptr<TConfiguration> Configuration;
};

// Makes every server created from now on keep its configuration in its file.
void UseConfigurationFile();

}  // namespace vizara::server
