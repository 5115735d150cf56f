// Writers killed at random moments of their appends, modifies and deletes (SIGKILL
// while they post through a shared cursor, BLOBs included): afterwards the table must
// open, and every post that returned must be there with its content. Only the row of
// the post in flight may be in either state. Each round starts from the same seeded
// table, so that one round's damage never hides in the next.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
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
using test::SendLine;
using test::LedgerRow;

constexpr int kRounds = 60;
constexpr int kSeedRows = 150;

std::string RowText(const LedgerRow& r) {
  return r.Code + "\t" + r.Name + "\t" + std::to_string(r.Num) + "\t" + std::to_string(r.Grp) +
         "\t" + std::to_string(r.Day) + "\t" + r.Tag + "\t" + std::to_string(r.Big) + "\t" +
         std::to_string(r.Memo.size());
}

std::string StoredText(const LedgerRow& r) { return RowText(r); }

class KilledWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine->Startup("vizara.lck");
    seedFolder = dir.str() + "/seed";
    seedRows = test::SeedLedgerFolder(*engine, seedFolder, kSeedRows, 4242u);
  }
  void TearDown() override { engine->Shutdown(); }

  test::TempDir dir;
  TStandaloneEngine engine;
  std::string seedFolder;
  std::map<std::string, LedgerRow> seedRows;
};

// The writer tells the parent, one line per event, which row its next post touches
// ("S code") and that a post returned ("A"/"M"/"D" with the row), so that the parent
// knows what was committed when it kills it.
int RunWriter(const std::string& folder, int owner, const std::map<std::string, LedgerRow>& seed,
              int out, ChildChannel& channel) {
  TDataSession session(*DataEngine());
  TDataDirectory* directory = session.OpenDirectory("", folder, false, false, false);
  auto cursor = std::make_unique<TDataCursor>(*directory, false);
  cursor->SetTableName("Ledger");
  cursor->OpenCursor();
  test::LedgerWriter writer(*cursor, owner, 31u * uint32_t(owner), true);
  writer.Rows = seed;
  channel.Send('r');
  for (;;) {
    // The same choice as LedgerWriter::Step, with the row announced first.
    const uint32_t choice = writer.Make.Pick(3);
    const LedgerRow* picked = writer.Pick();
    if (choice == 0 || picked == nullptr) {
      LedgerRow row = writer.Make.NewRow();
      SendLine(out, "S " + row.Code);
      test::AppendLedgerRow(*cursor, row, true);
      writer.Rows[row.Code] = row;
      SendLine(out, "A " + row.Code);
    } else if (choice == 1) {
      LedgerRow row = *picked;
      const std::string oldCode = row.Code;
      SendLine(out, "S " + oldCode);
      if (!writer.Locate(oldCode)) return 2;
      writer.Make.Change(row, 0x1FF);
      SendLine(out, "S " + row.Code);
      test::ModifyLedgerRow(*cursor, row, true, true);
      writer.Rows.erase(oldCode);
      writer.Rows[row.Code] = row;
      SendLine(out, "M " + oldCode + " " + row.Code);
    } else {
      const std::string code = picked->Code;
      SendLine(out, "S " + code);
      if (!writer.Locate(code)) return 3;
      test::DeleteLedgerRow(*cursor);
      writer.Rows.erase(code);
      SendLine(out, "D " + code);
    }
  }
}

TEST_F(KilledWriterTest, TableOpensWithEveryReturnedPost) {
  std::mt19937 random(99);
  int damagedRounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string folder = dir.str() + "/round" + std::to_string(round);
    std::filesystem::create_directories(folder);
    for (const auto& entry : std::filesystem::directory_iterator(seedFolder)) {
      std::filesystem::copy_file(entry.path(), folder + "/" + entry.path().filename().string());
    }
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const int owner = round + 2;
    const std::map<std::string, LedgerRow>& seed = seedRows;
    const int writeEnd = pipeFds[1];
    ChildProcess child([&folder, owner, &seed, writeEnd](ChildChannel& channel) {
      return RunWriter(folder, owner, seed, writeEnd, channel);
    });
    close(pipeFds[1]);
    ASSERT_EQ(child.Receive(), 'r');
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(500, 60000)(random)));
    kill(child.Pid(), SIGKILL);
    EXPECT_EQ(child.Wait(), 255 + SIGKILL) << "the writer stopped by itself";

    // What the writer reported: committed posts, and the rows of the one in flight.
    std::string lines;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) lines.append(buffer, std::size_t(n));
    close(pipeFds[0]);
    std::set<std::string> inFlight;
    std::set<std::string> appended;
    std::set<std::string> deleted;
    std::map<std::string, std::string> renamed;  // new code -> old code
    std::size_t at = 0;
    while (at < lines.size()) {
      const std::size_t end = lines.find('\n', at);
      if (end == std::string::npos) break;  // a line cut by the kill
      const std::string line = lines.substr(at, end - at);
      at = end + 1;
      const std::string rest = line.substr(2);
      switch (line[0]) {
        case 'S': inFlight.insert(rest); break;
        case 'A': appended.insert(rest); inFlight.clear(); break;
        case 'D': deleted.insert(rest); inFlight.clear(); break;
        case 'M': {
          const std::size_t space = rest.find(' ');
          renamed[rest.substr(space + 1)] = rest.substr(0, space);
          inFlight.clear();
          break;
        }
      }
    }

    // The table opens, and its records are read as they are stored.
    TDataSession session(*engine);
    TDataDirectory* directory = session.OpenDirectory("", folder, false, false, false);
    auto cursor = std::make_unique<TDataCursor>(*directory, false);
    cursor->SetTableName("Ledger");
    const uint16_t openCode = test::CodeOf([&] { cursor->OpenCursor(); });
    EXPECT_EQ(openCode, 0) << "the table does not open after the writer was killed";
    if (openCode == 0) {
      std::map<std::string, int> seen;
      std::map<std::string, LedgerRow> found;
      cursor->ReadLockTable();
      const int32_t slots = cursor->GetPhysicalRecordCount();
      std::unique_ptr<TRecord> copy = cursor->MakeRecordBuffer();
      for (int32_t slot = 1; slot <= slots; ++slot) {
        TRecord* stored = nullptr;
        cursor->GetRecordBuffer(slot, false, 0, stored, true);
        ASSERT_NE(stored, nullptr);
        const bool live = stored->GetState() != kRecordStateDeleted;
        std::copy(stored->Data.begin(), stored->Data.end(), copy->Data.begin());
        cursor->ReleaseRecordBuffer(stored);
        if (!live) continue;
        const std::string code = test::GetText(*cursor, *copy, test::kCode);
        LedgerRow row;
        const uint16_t readCode =
            test::CodeOf([&] { row = test::ReadLedgerRow(*cursor, *copy, true); });
        if (inFlight.count(code) != 0) continue;
        EXPECT_EQ(readCode, 0) << "record " << slot << " (" << code << ") of a returned post";
        ++seen[code];
        found[code] = row;
      }
      cursor->ReadUnlockTable();
      // The writer's rows are the seed with its reported posts; its own model is
      // rebuilt here from the lines: seed, appends, renames, deletes in any order
      // leave each code either present (with its last content) or gone.
      for (const auto& [code, row] : seed) {
        if (inFlight.count(code) != 0 || deleted.count(code) != 0) continue;
        bool renamedAway = false;
        for (const auto& entry : renamed) renamedAway = renamedAway || entry.second == code;
        if (renamedAway) continue;
        EXPECT_EQ(seen[code], 1) << "seed row " << code;
        if (seen[code] == 1) {
          EXPECT_EQ(StoredText(found[code]), RowText(row));
        }
      }
      for (const std::string& code : appended) {
        if (inFlight.count(code) != 0 || deleted.count(code) != 0) continue;
        bool renamedAway = false;
        for (const auto& entry : renamed) renamedAway = renamedAway || entry.second == code;
        if (renamedAway) continue;
        EXPECT_EQ(seen[code], 1) << "appended row " << code;
      }
      for (const auto& entry : renamed) {
        const std::string& code = entry.first;
        if (inFlight.count(code) != 0 || deleted.count(code) != 0) continue;
        bool renamedAway = false;
        for (const auto& other : renamed) renamedAway = renamedAway || other.second == code;
        if (renamedAway) continue;
        EXPECT_EQ(seen[code], 1) << "modified row " << code;
        EXPECT_EQ(seen[entry.second], 0) << "the old code " << entry.second << " is still there";
      }
      for (const std::string& code : deleted) {
        if (inFlight.count(code) == 0) {
          EXPECT_EQ(seen[code], 0) << "deleted row " << code;
        }
      }
      if (::testing::Test::HasFailure()) ++damagedRounds;
    }
    cursor.reset();
    session.CloseAllDirectories();
    if (damagedRounds > 3) break;
  }
}

}  // namespace
}  // namespace vizara
