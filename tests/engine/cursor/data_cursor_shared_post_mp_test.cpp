// Two processes post into one shared table at once with the default settings (change
// detection not strict): appends, key-changing modifies and deletes of rows each finds
// by its key first. Between rounds both stop, write down what they committed, and each
// checks that the other's rows arrived and that every index matches the records.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "tests/engine/core/child_process.h"
#include "tests/engine/cursor/ledger_workload.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

using test::ChildChannel;
using test::ChildProcess;

constexpr int kRounds = 10;
constexpr int kOperationsPerRound = 250;

class SharedPostProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine->Startup("vizara.lck");
    // Made and closed before any child: the parent holds no file open when it forks.
    TDataSession session(*engine);
    TDataDirectory* directory = session.OpenDirectory("", dir.str(), false, false, false);
    {
      TDataCursor creator(*directory, false);
      creator.SetTableName("Ledger");
      test::CreateWith(creator, test::LedgerDef(true));
    }
    session.CloseAllDirectories();
  }
  void TearDown() override { engine->Shutdown(); }

  test::TempDir dir;
  TStandaloneEngine engine;
};

std::string JournalPath(const std::string& folder, int owner) {
  return folder + "/journal-" + std::to_string(owner) + ".txt";
}

int RunWriter(const std::string& folder, int owner, ChildChannel& channel) {
  TDataSession session(*DataEngine());
  TDataDirectory* directory = session.OpenDirectory("", folder, false, false, false);
  auto cursor = std::make_unique<TDataCursor>(*directory, false);
  cursor->SetTableName("Ledger");
  cursor->OpenCursor();
  auto checker = std::make_unique<TDataCursor>(*directory, false);
  checker->SetTableName("Ledger");
  checker->OpenCursor();
  auto writer = std::make_unique<test::LedgerWriter>(*cursor, owner, 977u * uint32_t(owner), true);
  int failures = 0;
  for (int round = 0; round < kRounds; ++round) {
    channel.Receive();
    for (int i = 0; i < kOperationsPerRound; ++i) {
      const uint16_t code = test::CodeOf([&] { writer->Step(); });
      if (code != 0) {
        std::fprintf(stderr, "process %d round %d: error %u\n", owner, round, unsigned(code));
        ++failures;
      }
    }
    test::WriteJournal(JournalPath(folder, owner), writer->Rows);
    channel.Send('d');
    channel.Receive();
    std::map<std::string, test::LedgerRow> all;
    test::ReadJournal(JournalPath(folder, 1), all);
    test::ReadJournal(JournalPath(folder, 2), all);
    const std::vector<std::string> faults = test::CheckLedger(*checker, true, &all);
    if (!faults.empty()) {
      std::fprintf(stderr, "process %d round %d:\n%s", owner, round,
                   test::JoinFaults(faults).c_str());
      ++failures;
    }
    if (writer->WrongRows != 0) {
      std::fprintf(stderr, "process %d: %lld locates landed on another record\n", owner,
                   static_cast<long long>(writer->WrongRows));
      ++failures;
    }
    channel.Send(failures == 0 ? 'k' : 'f');
  }
  // The cursors go before their directory.
  writer.reset();
  checker.reset();
  cursor.reset();
  session.CloseAllDirectories();
  return failures == 0 ? 0 : 1;
}

TEST_F(SharedPostProcessTest, EachSeesTheOthersRowsAndEveryIndexStaysRight) {
  const std::string folder = dir.str();
  ChildProcess first([folder](ChildChannel& channel) { return RunWriter(folder, 1, channel); });
  ChildProcess second([folder](ChildChannel& channel) { return RunWriter(folder, 2, channel); });
  for (int round = 0; round < kRounds; ++round) {
    first.Send('g');
    second.Send('g');
    ASSERT_EQ(first.Receive(), 'd');
    ASSERT_EQ(second.Receive(), 'd');
    first.Send('c');
    second.Send('c');
    EXPECT_EQ(first.Receive(), 'k') << "round " << round;
    EXPECT_EQ(second.Receive(), 'k') << "round " << round;
  }
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(second.Wait(), 0);
}

}  // namespace
}  // namespace vizara
