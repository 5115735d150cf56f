// A database server started in the test's own process on a free loopback port, with
// a configuration made in memory and a clock the test may set.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "engine/core/data_engine.h"
#include "server/database_server.h"
#include "server/memory_configuration.h"
#include "tests/server/raw_client.h"
#include "tests/support/temp_dir.h"

namespace vizara::test {

// Polls until the condition holds or five seconds passed.
inline bool WaitFor(const std::function<bool()>& condition) {
  // 500 rounds of 10 milliseconds make the five seconds. The check after the loop still counts a
  // condition that came true during the last sleep.
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

class ServerFixture : public ::testing::Test {
 protected:
  ServerFixture() : Config(std::make_shared<server::TMemoryConfiguration>()) {
    server::TServerSettings settings;
    settings.DeadSessionInterval = 3600;  // the tests sweep themselves
    settings.TempDirectory = Folder.str();
    Config->SetSettings(settings);
    Config->SetAddresses({"*"}, {});
    Config->AddUser({"Admin", "KTPlume", true, 100, 0});
    Config->AddUser({"bob", "bobpass", false, 100, 0});
  }

  void SetUp() override { Start(); }

  void Start() {
    engine->IsServer = true;
    // The factory is kept outside the fixture, so it holds its own reference to the configuration
    // and not a pointer to the test object.
    std::shared_ptr<server::TMemoryConfiguration> config = Config;
    SetDataServerFactory([config](TDataEngine& e, const TServerStartupParams& p) {
      return std::unique_ptr<TDataServer>(new server::TDatabaseServer(e, p, config));
    });
    TServerStartupParams params;
    params.ServerMainAddress = "127.0.0.1";
    // Port 0 lets the system choose a free port; the real number is known only after StartServer
    // and is read back into Port.
    params.ServerMainPort = 0;
    params.ServerMainThreadCacheSize = 2;
    engine->Startup("vizara.lck", params);
    // The cast fits because the factory set above makes this type. The engine owns the server, so
    // the pointer must not be used after Shutdown.
    Server = static_cast<server::TDatabaseServer*>(engine->Server.get());
    // Set before StartServer, so the server runs on the test's clock from the beginning.
    Server->SetClock([this] { return Clock.load(); });
    Server->StartServer();
    Port = Server->GetMainPort();
  }

  void TearDown() override {
    engine->Shutdown();
    SetDataServerFactory({});
  }

  std::unique_ptr<TRawClient> LoggedIn(const std::string& user = "Admin",
                                       const std::string& password = "KTPlume") {
    auto client = std::make_unique<TRawClient>(*engine, Port);
    EXPECT_EQ(client->Connect().GetCode(), 0);
    EXPECT_EQ(client->Login(user, password), 0);
    return client;
  }

  // Members are destroyed in reverse order, so the folder outlives the engine that works in it.
  TempDir Folder;
  std::shared_ptr<server::TMemoryConfiguration> Config;
  TStandaloneEngine engine;
  server::TDatabaseServer* Server = nullptr;
  int32_t Port = 0;
  // Atomic, because a test may change it while server threads read it.
  std::atomic<double> Clock{46000.5};
};

}  // namespace vizara::test
