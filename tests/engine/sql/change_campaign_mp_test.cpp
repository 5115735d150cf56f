// Several processes run a seeded mix of transfers, counters, moves of rows between
// other statements' WHERE, inserts and deletes against the same tables at once, each
// keeping a journal of what it was told succeeded. After each round the tables are
// verified and replayed from the journals: nothing acknowledged is lost, nothing
// failed or rolled back is there, and no row was changed by a statement it no longer
// met. In the second mode some processes are killed at random moments, some in the
// middle of a commit.
//
// VIZARA_CHANGES_ROUNDS, VIZARA_CHANGES_SEED, VIZARA_CHANGES_OPERATIONS and
// VIZARA_CHANGES_CLIENTS widen the run.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/table_journal.h"
#include "engine/sql/query_statement.h"
#include "tests/engine/core/child_process.h"
#include "tests/engine/sql/change_campaign.h"
#include "tests/engine/sql/sql_process_fixture.h"
#include "tests/engine/sql/statement_link.h"

namespace vizara {
namespace {

using test::ChildChannel;
using test::ChildProcess;
namespace changes = test::changes;

const int32_t kClients = test::changes::Setting("VIZARA_CHANGES_CLIENTS", 4);

class ChangeCampaignProcessTest : public test::SqlProcessFixture {
 protected:
  void SetUp() override {
    test::SqlProcessFixture::SetUp();
    MakeDatabase([](TDataDirectory&, TQueryStatement& statement) {
      for (const std::string& text : changes::SchemaStatements()) Run(statement, text);
      for (const std::string& text : changes::MoverStatements(kClients)) Run(statement, text);
    });
  }

  // With VIZARA_CHANGES_KEEP naming a directory, a failed round's journals and the
  // database's files as the round left them are copied there, for reading what each
  // client did and was told against what the tables hold.
  static void KeepJournals(const std::vector<std::string>& journals) {
    const char* keep = std::getenv("VIZARA_CHANGES_KEEP");
    if (keep == nullptr || *keep == 0 || journals.empty()) return;
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::path(journals.front()).parent_path();
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      if (!entry.is_regular_file(error)) continue;
      std::filesystem::copy_file(entry.path(), std::filesystem::path(keep) / entry.path().filename(),
                                 std::filesystem::copy_options::overwrite_existing, error);
    }
  }

  void RunRounds(bool kill) {
    const int32_t rounds = changes::Setting("VIZARA_CHANGES_ROUNDS", 2);
    const uint32_t seed = uint32_t(changes::Setting("VIZARA_CHANGES_SEED", 1));
    const int32_t operations = changes::Setting("VIZARA_CHANGES_OPERATIONS", 150);
    std::mt19937 random(seed * 7919u + (kill ? 1u : 0u));
    const std::string path = dir.str();
    for (int32_t round = 0; round < rounds; ++round) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
      const changes::TState base = changes::ReadVerifiedState(*engine, path);
      ASSERT_FALSE(HasFailure());
      std::vector<std::string> journals;
      std::vector<std::unique_ptr<ChildProcess>> children;
      for (int32_t client = 0; client < kClients; ++client) {
        journals.push_back(dir.file("journal-" + std::to_string(kill) + "-" +
                                    std::to_string(round) + "-" + std::to_string(client)));
        const changes::TClientPlan plan =
            changes::PlanOfClient(client, kClients, round, kill, uint32_t(random()), operations);
        const std::string journal = journals.back();
        children.push_back(std::make_unique<ChildProcess>(
            [path, plan, kill, &base, journal](ChildChannel& channel) {
              if (kill) {
                // Some die in the middle of a commit: between its journals' writing and
                // their application, between two tables, or before the journals empty.
                // Every step comes after the commit's journals were written whole, so the
                // change stands, and its journal says so. Some die while they redo a dead
                // client's commit: that commit is still to be redone, and their own
                // change was not yet written.
                auto random = std::make_shared<std::mt19937>(plan.Seed);
                SetTableJournalFault([random, journal](std::string_view step) {
                  if (step == "recovery") {
                    if ((*random)() % 8 == 0) ::kill(::getpid(), SIGKILL);
                    return;
                  }
                  if ((*random)() % 1000 != 0) return;
                  changes::TJournal(journal).Line("sealed");
                  ::kill(::getpid(), SIGKILL);
                });
              }
              TDataSession session(*DataEngine());
              // Half the clients hold the table's read lock over each read, the others
              // trust the change counters they last read.
              session.SetStrictChangeDetection(plan.Client % 2 == 1);
              TDataDirectory* directory = session.OpenDirectory("", path, false, false, false);
              int result = 0;
              {
                test::TStatementLink link(*directory);
                changes::TJournal lines(journal);
                changes::TClient client(link, plan, base, lines);
                channel.Send('r');
                if (channel.Receive() != 'g') return 10;
                result = client.Run();
              }
              session.CloseAllDirectories();
              return result;
            }));
      }
      for (auto& child : children) ASSERT_EQ(child->Receive(), 'r');
      const std::vector<bool> killed = changes::StartAndKillSome(children, kill, random);
      children.clear();
      const changes::TState found = changes::ReadVerifiedState(*engine, path);
      std::map<char, std::pair<int32_t, int32_t>> tally;
      for (const std::string& problem :
           changes::CheckAgainstJournals(base, found, journals, killed, &tally))
        ADD_FAILURE() << problem;
      std::string counts;
      for (const auto& [op, outcome] : tally)
        counts += std::string(" ") + op + ":" + std::to_string(outcome.first) + "/" +
                  std::to_string(outcome.second);
      std::printf("round %d, %d killed, acknowledged/failed:%s\n", int(round),
                  int(std::count(killed.begin(), killed.end(), true)), counts.c_str());
      if (HasFailure()) {
        KeepJournals(journals);
        return;
      }
    }
  }
};

TEST_F(ChangeCampaignProcessTest, EveryAcknowledgedChangeStandsAndNoOtherDoes) { RunRounds(false); }

TEST_F(ChangeCampaignProcessTest, KilledProcessesLeaveOnlyWhatTheyWereToldWasDone) {
  RunRounds(true);
}

}  // namespace
}  // namespace vizara
