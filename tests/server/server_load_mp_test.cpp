// The server program under load: clients append, modify, delete and check rows on
// tables of their own and on a shared one, and afterwards every acknowledged row is
// there once with its value, nothing else is, and every index agrees with its table;
// a server killed in the middle of the load loses nothing it acknowledged.
//
// The suite's run is short and light. By hand, for a longer and wider one:
//   VIZARA_LOAD_CLIENTS=200 VIZARA_LOAD_SECONDS=600 ./server_server_load_mp_test
//     --gtest_filter=ServerLoadTest.ClientsAppendModifyDelete*    (one command line)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/remote/remote_client.h"
#include "tests/server/load_driver.h"
#include "tests/server/server_site.h"
#include "tests/server/statement_client.h"

namespace vizara {
namespace {

using test::TLoadDriver;
using test::TLoadOptions;
using test::TLoadResult;
using test::TServerSite;

double Setting(const char* name, double fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atof(text) : fallback;
}

class ServerLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterRemoteClient();
    engine->Startup("vizara.lck");
  }
  void TearDown() override { engine->Shutdown(); }

  TStandaloneEngine engine;
};

// Samples the server's resident memory twice a second while the load runs.
class TMemorySampler {
 public:
  explicit TMemorySampler(TServerSite& site) : Site(site) {
    Thread = std::thread([this] {
      while (!Done) {
        const int64_t kib = Site.ServerResidentKiB();
        if (kib > 0) Samples.push_back(kib);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    });
  }
  ~TMemorySampler() { Finish(); }
  void Finish() {
    Done = true;
    if (Thread.joinable()) Thread.join();
  }
  // The sample a quarter into the run (after warm-up), the highest, and the last.
  std::string Summary() const {
    if (Samples.empty()) return "no samples";
    int64_t peak = 0;
    for (const int64_t kib : Samples) peak = std::max(peak, kib);
    return "after warm-up " + std::to_string(Samples[Samples.size() / 4] / 1024) + " MiB, peak " +
           std::to_string(peak / 1024) + " MiB, at the end " +
           std::to_string(Samples.back() / 1024) + " MiB";
  }

 private:
  TServerSite& Site;
  std::atomic<bool> Done{false};
  std::vector<int64_t> Samples;
  std::thread Thread;
};

TEST_F(ServerLoadTest, ClientsAppendModifyDeleteAndCheckAndNothingIsLostOrDoubled) {
  TLoadOptions options;
  options.Clients = int32_t(Setting("VIZARA_LOAD_CLIENTS", 4));
  options.Seconds = Setting("VIZARA_LOAD_SECONDS", 30);
  ASSERT_GE(options.Clients, 1);
  ASSERT_LE(options.Clients, 390);
  TServerSite site(*engine);
  test::TServerProcess& server = site.Start();
  test::CreateLoadTables(*engine, server.Port, options.Clients);
  TLoadResult result;
  std::string memory;
  {
    TMemorySampler sampler(site);
    const auto start = std::chrono::steady_clock::now();
    result = TLoadDriver(*engine, server.Port, options).Run();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sampler.Finish();
    memory = sampler.Summary();
    std::cout << options.Clients << " clients, " << seconds << " s: " << result.Acknowledged
              << " requests acknowledged (" << int64_t(double(result.Acknowledged) / seconds)
              << " per second), " << result.Refused << " refused; server memory " << memory
              << std::endl;
  }
  for (const test::TClientJournal& journal : result.Journals)
    EXPECT_TRUE(journal.Failure.empty()) << journal.Failure;
  EXPECT_EQ(result.Mismatches, 0);
  EXPECT_GT(result.Acknowledged, 0);
  ASSERT_EQ(server.Stop(), 0) << server.Log();
  EXPECT_EQ(server.Log().find("Engine error"), std::string::npos) << server.Log();
  test::ExpectTablesMatchJournals(*engine, site.DatabaseFolder(), result.Journals);
}

TEST_F(ServerLoadTest, AServerKilledDuringTheLoadLosesNothingItAcknowledged) {
  TLoadOptions options;
  options.Clients = 4;
  options.Seconds = 60;
  TServerSite site(*engine);
  test::TServerProcess& server = site.Start();
  test::CreateLoadTables(*engine, server.Port, options.Clients);
  TLoadDriver driver(*engine, server.Port, options);
  TLoadResult result;
  std::thread load([&] { result = driver.Run(); });
  std::this_thread::sleep_for(std::chrono::seconds(4));
  ::kill(server.Pid, SIGKILL);
  load.join();
  EXPECT_EQ(result.FailedClients, options.Clients);
  EXPECT_GT(result.Acknowledged, 0);
  EXPECT_EQ(result.Mismatches, 0);

  // Started again on the same files, the server serves at once.
  test::TServerProcess& again = site.Start();
  {
    test::TStatementClient client(*engine, again.Port);
    client.Start();
    const uint32_t statement = client.CreateStatement(client.OpenDatabase(test::kLoadDatabase));
    ASSERT_EQ(client.Prepare(statement, "UPDATE shared SET v = v WHERE id = ?"), 0);
    EXPECT_EQ(client.Execute(statement, {0}).Code, 0);
    client.Logout();
  }
  ASSERT_EQ(again.Stop(), 0) << again.Log();
  test::ExpectTablesMatchJournals(*engine, site.DatabaseFolder(), result.Journals);
}

}  // namespace
}  // namespace vizara
