// The remote run of a test suite: the suite's shared fixture asks RemoteSuiteWanted()
// and, when it is set, serves its temporary folder through a database server started
// in the test's own engine on a free loopback port, and opens its directory through
// a remote session of that engine instead of a local one. The tests themselves stay
// as they are.
//
// The test executables of the files the build registers for the "remote-suite" label
// are compiled with VIZARA_REMOTE_SUITE_BUILD and linked with the server; their
// second CTest entry sets VIZARA_REMOTE_SUITE=1. Without it they run locally.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/remote/remote_client.h"
#include "server/database_server.h"
#include "server/memory_configuration.h"

namespace vizara::test {

inline bool RemoteSuiteWanted() {
  const char* value = std::getenv("VIZARA_REMOTE_SUITE");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// The database the suite's folder is served as, and its user.
inline constexpr const char* kRemoteSuiteDatabase = "Suite";
inline constexpr const char* kRemoteSuiteUser = "Admin";
inline constexpr const char* kRemoteSuitePassword = "KTPlume";

class TRemoteSuiteServer {
 public:
  // Starts the engine as a server of the folder; the engine is shut down by its
  // owner as usual, which stops the server.
  TRemoteSuiteServer(TDataEngine& engine, const std::string& folder) : Engine(engine) {
    RegisterRemoteClient();
    Config = std::make_shared<server::TMemoryConfiguration>();
    server::TServerSettings settings;
    settings.DeadSessionInterval = 3600;
    settings.TempDirectory = folder;
    Config->SetSettings(settings);
    Config->SetAddresses({"127.0.0.1"}, {});
    Config->AddUser({kRemoteSuiteUser, kRemoteSuitePassword, true, 100, 0});
    ServeFolder(kRemoteSuiteDatabase, folder);
    engine.IsServer = true;
    SetDataServerFactory([config = Config](TDataEngine& e, const TServerStartupParams& p) {
      return std::unique_ptr<TDataServer>(new server::TDatabaseServer(e, p, config));
    });
  }

  ~TRemoteSuiteServer() { SetDataServerFactory({}); }

  TRemoteSuiteServer(const TRemoteSuiteServer&) = delete;
  TRemoteSuiteServer& operator=(const TRemoteSuiteServer&) = delete;

  // In place of the engine's plain start-up.
  void Startup() {
    TServerStartupParams params;
    params.ServerMainAddress = "127.0.0.1";
    params.ServerMainPort = 0;
    params.ServerMainThreadCacheSize = 2;
    Engine.Startup("vizara.lck", params);
    auto* server = static_cast<server::TDatabaseServer*>(Engine.Server.get());
    server->StartServer();
    Port = server->GetMainPort();
  }

  // A session of the engine connected and logged in to the server.
  std::unique_ptr<TDataSession> NewSession() {
    auto session = std::make_unique<TDataSession>(Engine);
    // Generous: a statement over a large table under a sanitizer on a loaded machine
    // may run for minutes, and a timeout here would only report the machine's load.
    session->RemoteTimeout = 300;
    session->RemoteUser = kRemoteSuiteUser;
    session->RemotePassword = kRemoteSuitePassword;
    session->RemoteAddress = "127.0.0.1";
    session->RemotePort = Port;
    session->SetRemote(true);
    session->Connect();
    session->Login();
    return session;
  }

  // One more folder served, as the database of that name (the server may be running).
  void ServeFolder(const std::string& databaseName, const std::string& folder) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path += '/';
    Config->AddDatabase({databaseName, path, {{"*", AllRights}}});
  }

  int32_t GetPort() const { return Port; }

  TDataDirectory* OpenDirectory(TDataSession& session) {
    return session.OpenDirectory(kRemoteSuiteDatabase, "", false, false, true);
  }

 private:
  TDataEngine& Engine;
  std::shared_ptr<server::TMemoryConfiguration> Config;
  int32_t Port = 0;
};

}  // namespace vizara::test
