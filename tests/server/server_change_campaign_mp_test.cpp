// The clients of the change campaign (transfers in transactions, counters, moves of
// rows between other statements' WHERE, inserts and deletes, each journalled once it
// is acknowledged) run as separate processes against the server program, each over a
// connection of its own: half of them send the statement requests themselves, the
// others run the engine's statements through its remote session, SELECTs too.
// Between rounds the server is stopped and its tables are verified and replayed from
// the journals. In the second mode some clients are killed at random moments, inside
// their transactions too: the server sweeps their sessions and rolls back whatever
// they had not committed.
//
// VIZARA_CHANGES_ROUNDS, VIZARA_CHANGES_SEED, VIZARA_CHANGES_OPERATIONS and
// VIZARA_CHANGES_CLIENTS widen the run.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/remote/remote_client.h"
#include "tests/engine/core/child_process.h"
#include "tests/engine/sql/change_campaign.h"
#include "tests/engine/sql/statement_link.h"
#include "tests/server/server_site.h"
#include "tests/server/statement_client.h"

namespace vizara {
namespace {

using test::ChildChannel;
using test::ChildProcess;
using test::TStatementClient;
namespace changes = test::changes;

const int32_t kClients = test::changes::Setting("VIZARA_CHANGES_CLIENTS", 4);

// A link over the statement requests: one server statement per text, prepared on its
// first use.
class TServerLink : public changes::TLink {
 public:
  TServerLink(TDataEngine& engine, int32_t port) : Client(engine, port) {
    Client.Start();
    Database = Client.OpenDatabase(test::kLoadDatabase);
  }

  changes::TRan Run(const std::string& text, const std::vector<int32_t>& values) override {
    changes::TRan ran;
    auto found = Statements.find(text);
    if (found == Statements.end()) {
      const uint32_t statement = Client.CreateStatement(Database);
      ran.Code = Client.Prepare(statement, text);
      if (ran.Code != 0) return ran;
      found = Statements.emplace(text, statement).first;
    }
    const test::TExecuted executed = Client.Execute(found->second, values);
    ran.Code = executed.Code;
    ran.Rows = executed.RowsAffected;
    return ran;
  }

  std::optional<std::vector<std::string>> Select(const std::string&, const std::vector<int32_t>&,
                                                 bool) override {
    return std::nullopt;
  }

 private:
  TStatementClient Client;
  uint32_t Database = 0;
  std::map<std::string, uint32_t> Statements;
};

// The engine's own remote session on the server's database, for clients whose
// statements are the engine's and whose SELECTs read their rows.
class TRemoteStatements {
 public:
  TRemoteStatements(TDataEngine& engine, int32_t port) : Session(engine) {
    // Long enough for a wait on a killed client's locks until its session is swept.
    Session.RemoteTimeout = 120;
    Session.RemoteUser = "Admin";
    Session.RemotePassword = "KTPlume";
    Session.RemoteAddress = "127.0.0.1";
    Session.RemotePort = port;
    Session.SetRemote(true);
    Session.Connect();
    Session.Login();
    Directory = Session.OpenDirectory(test::kLoadDatabase, "", false, false, true);
  }
  ~TRemoteStatements() {
    try {
      Session.CloseDirectory(Directory, false);
      Session.Logout();
    } catch (...) {
      // The client ends either way.
    }
  }
  TRemoteStatements(const TRemoteStatements&) = delete;
  TRemoteStatements& operator=(const TRemoteStatements&) = delete;

  TDataSession Session;
  TDataDirectory* Directory = nullptr;
};

class ServerChangeCampaignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterRemoteClient();
    engine->Startup("vizara.lck");
    test::TSiteSettings settings;
    // A killed client's session, and with it its transaction and its locks, goes soon.
    settings.DeadSessionInterval = 1;
    settings.DeadSessionExpiry = 1;
    Site = std::make_unique<test::TServerSite>(*engine, settings);
    Site->Start();
    TServerLink link(*engine, Site->Server->Port);
    std::vector<std::string> texts = changes::SchemaStatements();
    const std::vector<std::string> movers = changes::MoverStatements(kClients);
    texts.insert(texts.end(), movers.begin(), movers.end());
    for (const std::string& text : texts) ASSERT_EQ(link.Run(text, {}).Code, 0) << text;
  }
  void TearDown() override {
    Site.reset();
    engine->Shutdown();
  }

  void RunRounds(bool kill) {
    const int32_t rounds = changes::Setting("VIZARA_CHANGES_ROUNDS", 2);
    const uint32_t seed = uint32_t(changes::Setting("VIZARA_CHANGES_SEED", 1));
    const int32_t operations = changes::Setting("VIZARA_CHANGES_OPERATIONS", 100);
    std::mt19937 random(seed * 7919u + (kill ? 1u : 0u));
    for (int32_t round = 0; round < rounds; ++round) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
      ASSERT_EQ(Site->Server->Stop(), 0) << Site->Server->Log();
      const changes::TState base = changes::ReadVerifiedState(*engine, Site->DatabaseFolder());
      ASSERT_FALSE(HasFailure());
      const int32_t port = Site->Start().Port;
      std::vector<std::string> journals;
      std::vector<std::unique_ptr<ChildProcess>> children;
      for (int32_t client = 0; client < kClients; ++client) {
        journals.push_back(Site->Folder.file("journal-" + std::to_string(kill) + "-" +
                                             std::to_string(round) + "-" + std::to_string(client)));
        const changes::TClientPlan plan =
            changes::PlanOfClient(client, kClients, round, kill, uint32_t(random()), operations);
        const std::string journal = journals.back();
        TDataEngine* clientEngine = &*engine;
        children.push_back(std::make_unique<ChildProcess>(
            [clientEngine, port, plan, &base, journal](ChildChannel& channel) {
              auto serve = [&](changes::TLink& link) {
                changes::TJournal lines(journal);
                changes::TClient client(link, plan, base, lines);
                channel.Send('r');
                if (channel.Receive() != 'g') return 10;
                return client.Run();
              };
              if (plan.Client % 2 == 0) {
                TServerLink link(*clientEngine, port);
                return serve(link);
              }
              TRemoteStatements remote(*clientEngine, port);
              int result = 0;
              {
                test::TStatementLink link(*remote.Directory);
                result = serve(link);
              }
              return result;
            }));
      }
      for (auto& child : children) ASSERT_EQ(child->Receive(), 'r');
      const std::vector<bool> killed = changes::StartAndKillSome(children, kill, random);
      children.clear();
      ASSERT_EQ(Site->Server->Stop(), 0) << Site->Server->Log();
      const changes::TState found = changes::ReadVerifiedState(*engine, Site->DatabaseFolder());
      std::map<char, std::pair<int32_t, int32_t>> tally;
      for (const std::string& problem :
           changes::CheckAgainstJournals(base, found, journals, killed, &tally))
        ADD_FAILURE() << problem;
      std::string counts;
      for (const auto& [op, outcome] : tally)
        counts += std::string(" ") + op + ":" + std::to_string(outcome.first) + "/" +
                  std::to_string(outcome.second);
      std::printf("round %d, acknowledged/failed:%s\n", int(round), counts.c_str());
      if (HasFailure()) return;
      Site->Start();
    }
  }

  TStandaloneEngine engine;
  std::unique_ptr<test::TServerSite> Site;
};

TEST_F(ServerChangeCampaignTest, EveryAcknowledgedChangeStandsAndNoOtherDoes) { RunRounds(false); }

TEST_F(ServerChangeCampaignTest, KilledClientsLeaveOnlyWhatTheyWereToldWasDone) { RunRounds(true); }

}  // namespace
}  // namespace vizara
