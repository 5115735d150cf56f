// Several writers killed with SIGKILL at random moments of their appends, modifies
// and deletes on one shared table (BLOBs included), then a repair: afterwards a second
// verification finds nothing, every index holds exactly one key per live record in
// order, and every live record reads whole, its memo included. Each round starts from
// the same seeded table.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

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
using test::LedgerRow;

// Runs rounds of a cycle in which writer processes are killed, the table is repaired and the
// result is checked. The parent copies the seed folder, starts the writers, waits until each has
// reported that it is ready, and kills them after a random delay. Only when all of them have been
// reaped does it repair the copy, verify it, and then read it through an ordinary cursor. No
// memory is shared with the writers after they start, so the checks rest on what the table itself
// holds.
constexpr int kRounds = 30;
constexpr int kWriters = 3;
constexpr int kSeedRows = 120;

// The seed table is built once, after the engine has started, and the rounds change only copies of
// it.
class KilledRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine->Startup("vizara.lck");
    seedFolder = dir.str() + "/seed";
    seedRows = test::SeedLedgerFolder(*engine, seedFolder, kSeedRows, 777u);
  }
  void TearDown() override { engine->Shutdown(); }

  test::TempDir dir;
  TStandaloneEngine engine;
  std::string seedFolder;
  std::map<std::string, LedgerRow> seedRows;
};

// A writer works on its share of the seed rows and its own new ones until killed.
int RunWriter(const std::string& folder, int owner, std::map<std::string, LedgerRow> rows,
              ChildChannel& channel) {
  // The child opens its own session, directory and cursor, so it competes with the other writers
  // as a separate user of the table.
  TDataSession session(*DataEngine());
  TDataDirectory* directory = session.OpenDirectory("", folder, false, false, false);
  auto cursor = std::make_unique<TDataCursor>(*directory, false);
  cursor->SetTableName("Ledger");
  cursor->OpenCursor();
  test::LedgerWriter writer(*cursor, owner, 53u * uint32_t(owner), true);
  writer.Rows = std::move(rows);
  // Sent only after the table is open and the rows are assigned. The loop below has no exit, so a
  // normal end of this process would need an error.
  channel.Send('r');
  for (;;) writer.Step();
}

TEST_F(KilledRepairTest, RepairAfterKilledWritersVerifiesClean) {
  // The fixed seed repeats the same delays on every run, but where a kill lands in a writer's work
  // still depends on scheduling.
  std::mt19937 random(2026);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string folder = dir.str() + "/round" + std::to_string(round);
    std::filesystem::create_directories(folder);
    for (const auto& entry : std::filesystem::directory_iterator(seedFolder)) {
      std::filesystem::copy_file(entry.path(), folder + "/" + entry.path().filename().string());
    }
    std::vector<std::map<std::string, LedgerRow>> shares(kWriters);
    int i = 0;
    // Deals the rows out in turn, so the 120 seed rows become three separate shares of 40 and no
    // two writers start with the same row.
    for (const auto& [code, row] : seedRows) shares[std::size_t(i++ % kWriters)][code] = row;
    std::vector<std::unique_ptr<ChildProcess>> writers;
    for (int w = 0; w < kWriters; ++w) {
      // Gives each writer a number of its own across all rounds: 10 to 12 in round 0, 13 to 15 in
      // round 1.
      const int owner = 10 + round * kWriters + w;
      std::map<std::string, LedgerRow> share = shares[std::size_t(w)];
      writers.push_back(std::make_unique<ChildProcess>(
          [&folder, owner, share](ChildChannel& channel) {
            return RunWriter(folder, owner, share, channel);
          }));
    }
    // The delay starts only when all writers are ready, so the kills fall into their posting and
    // not into their opening of the table.
    for (auto& writer : writers) ASSERT_EQ(writer->Receive(), 'r');
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(1000, 80000)(random)));
    // All are signalled before any is waited for, so they die close together. Wait reports a death
    // by signal as 255 plus its number, which tells it from a normal exit.
    for (auto& writer : writers) kill(writer->Pid(), SIGKILL);
    for (auto& writer : writers) EXPECT_EQ(writer->Wait(), 255 + SIGKILL);

    TDataSession session(*engine);
    TDataDirectory* directory = session.OpenDirectory("", folder, false, false, false);
    std::vector<std::string> log;
    // Uses a new exclusive cursor for each pass. The result is true when the pass found no faults,
    // so a first pass that returns false is a normal outcome here.
    auto run = [&](bool verifyOnly) {
      TDataCursor cursor(*directory, false);
      cursor.SetTableName("Ledger");
      cursor.Exclusive = true;
      cursor.SetLogMessageCallback(nullptr,
                                   [&](void*, const std::string& text) { log.push_back(text); });
      return cursor.RepairTable(verifyOnly, false, false, false, false);
    };
    bool repaired = false;
    EXPECT_EQ(test::CodeOf([&] { repaired = run(false); }), 0);
    // Drops the messages of the repair, so that a failure prints only what the second pass
    // reported.
    log.clear();
    bool sound = false;
    EXPECT_EQ(test::CodeOf([&] { sound = run(true); }), 0);
    EXPECT_TRUE(sound) << "repair " << (repaired ? "found nothing" : "mended faults")
                       << "; the verification after it reports:\n"
                       << [&] {
                            std::string text;
                            for (const std::string& line : log) text += line + "\n";
                            return text;
                          }();

    // Every index against the data, and every live record whole.
    auto cursor = std::make_unique<TDataCursor>(*directory, false);
    cursor->SetTableName("Ledger");
    ASSERT_EQ(test::CodeOf([&] { cursor->OpenCursor(); }), 0);
    const std::vector<std::string> faults = test::CheckLedger(*cursor, true, nullptr);
    // The streamed text is evaluated only when the check fails, so front is never called on an
    // empty list.
    EXPECT_TRUE(faults.empty()) << faults.front();
    const int32_t slots = cursor->GetPhysicalRecordCount();
    std::unique_ptr<TRecord> copy = cursor->MakeRecordBuffer();
    int32_t live = 0;
    for (int32_t slot = 1; slot <= slots; ++slot) {
      TRecord* stored = nullptr;
      cursor->GetRecordBuffer(slot, false, 0, stored, true);
      ASSERT_NE(stored, nullptr);
      const bool isLive = stored->GetState() != kRecordStateDeleted;
      // The stored record goes back to the cursor before the row is read, so its data is copied
      // first. The copy takes over only the data, hence the slot number is set by hand.
      std::copy(stored->Data.begin(), stored->Data.end(), copy->Data.begin());
      copy->BufferNumber = slot;
      cursor->ReleaseRecordBuffer(stored);
      if (!isLive) continue;
      ++live;
      EXPECT_EQ(test::CodeOf([&] { test::ReadLedgerRow(*cursor, *copy, true); }), 0)
          << "record " << slot;
    }
    // The slots counted as live one by one must agree with the record count that the table keeps.
    EXPECT_EQ(live, cursor->GetTotalRecordCount());
    // The cursor was built on a directory of this session, so it goes before the directories are
    // closed.
    cursor.reset();
    session.CloseAllDirectories();
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace vizara
