// CREATE INDEX killed: a child process adds an index and dies (SIGKILL) at the n-th
// step of the build, for every n: before and after its backup of the index file, at
// each progress report of the key loading, before and after the backup is dropped,
// and at each step of the commit that writes the new index. The next process that
// opens the table leaves no backup, and the table verifies with the index either whole
// or absent, whether the build held its keys in memory or spilled them to sorted runs
// in a temporary file. A backup cut short while it was copied goes the same way; a
// backup that a rewrite kept beside the table stays.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/core/table_journal.h"
#include "engine/cursor/deferred_keys.h"
#include "tests/engine/core/child_process.h"
#include "tests/engine/core/lock_waits.h"
#include "tests/engine/cursor/held_run_files.h"
#include "tests/engine/cursor/rewrite_fixture.h"
#include "tests/support/numbered.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

using test::ChildChannel;
using test::ChildProcess;

namespace fs = std::filesystem;

constexpr int kRows = 300;

class KilledIndexBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ShortenTableLockWaits(*Engine);
    Engine->Startup("vizara.lck");
    Seed = Dir.str() + "seed/";
    Db = Dir.str() + "db/";
    fs::create_directories(Seed);
    // Made and closed before any child: the parent holds no file open when it forks.
    TDataSession session(*Engine);
    TDataDirectory* directory = session.OpenDirectory("", Seed, false, false, false);
    {
      TDataCursor creator(*directory, false);
      creator.SetTableName("Stock");
      test::CreateWith(creator, test::StockDef());
      TDataCursor cursor(*directory, false);
      cursor.SetTableName("Stock");
      cursor.Exclusive = true;
      cursor.OpenCursor();
      for (int i = 0; i < kRows; ++i) {
        test::AppendStock(cursor, test::Numbered("c", i), test::Numbered("n", i % 7), i % 13,
                          i % 5 == 0 ? "memo " + std::to_string(i) : "");
      }
      cursor.CloseCursor(false);
    }
    session.CloseAllDirectories();
  }
  void TearDown() override { Engine->Shutdown(); }

  void FreshCopy() {
    fs::remove_all(Db);
    fs::copy(Seed, Db, fs::copy_options::recursive);
  }

  // The child adds the index "ByQty" and kills itself at the n-th step, after telling
  // the parent the step's first letter; 0 when it got through. With spilled, its index
  // budget is so small that the build's keys go to sorted runs in a temporary file
  // before they are merged into the index.
  char RunKilledAt(int n, int* status, bool spilled = false) {
    FreshCopy();
    ChildProcess child([this, n, spilled](ChildChannel& channel) {
      if (spilled) {
        DataEngine()->MaxTableIndexBufferSize = 1024;
        TDeferredKeys::SetLeastRunBytes(0);
      }
      TDataSession session(*DataEngine());
      TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
      int calls = 0;
      auto step = [&](std::string_view name) {
        if (++calls == n) {
          // "R": killed while it held runs of its keys.
          channel.Send(test::HeldRunFiles(Db) > 0 ? 'R' : name[0]);
          raise(SIGKILL);
        }
      };
      SetIndexBackupFault(step);
      SetTableJournalFault(step);
      {
        TDataCursor cursor(*directory, false);
        cursor.SetTableName("Stock");
        cursor.Exclusive = true;
        cursor.OpenCursor();
        cursor.SetProgressCallback(nullptr, [&](void*, int16_t) { step("progress"); });
        cursor.AddSecondaryIndex(test::MakeIndex("ByQty", {4}, false), false, false, false);
        cursor.CloseCursor(false);
      }
      session.CloseAllDirectories();
      return 0;
    });
    const char step = child.Receive();
    *status = child.Wait();
    return step;
  }

  // Opens the table as any process would, then checks that no backup is left and that
  // the table verifies with the new index whole or absent; whether it is there.
  bool ExpectWholeTable() {
    TDataSession session(*Engine);
    TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
    bool indexed = false;
    {
      TDataCursor cursor(*directory, false);
      cursor.SetTableName("Stock");
      cursor.OpenCursor();
      EXPECT_FALSE(fs::exists(Db + "Stock.ibk"));
      EXPECT_EQ(int32_t(test::ReadRows(cursor, "").size()), kRows);
      test::ExpectIndexesMatchData(cursor);
      for (int32_t slot = 1; slot <= cursor.GetIndexCount(); ++slot) {
        indexed = indexed || cursor.GetIndexDef(slot).GetName() == "ByQty";
      }
      if (indexed) {
        EXPECT_EQ(int32_t(test::ReadRows(cursor, "ByQty").size()), kRows);
      }
      cursor.CloseCursor(false);
      TDataCursor verifier(*directory, false);
      verifier.SetTableName("Stock");
      verifier.Exclusive = true;
      EXPECT_TRUE(verifier.RepairTable(true, false, false, false, false));
    }
    session.CloseAllDirectories();
    return indexed;
  }

  test::TempDir Dir;
  TStandaloneEngine Engine;
  std::string Seed;
  std::string Db;
};

TEST_F(KilledIndexBuildTest, TheNextOpenLeavesNoBackupAndTheIndexWholeOrAbsent) {
  for (const bool spilled : {false, true}) {
    SCOPED_TRACE(spilled ? "keys spilled to runs" : "keys held in memory");
    bool finished = false;
    bool backedUp = false;
    bool killedWithRuns = false;
    for (int n = 1; !finished && n < 200; ++n) {
      SCOPED_TRACE(n);
      int status = 0;
      const char step = RunKilledAt(n, &status, spilled);
      finished = step == 0;
      ASSERT_EQ(status, finished ? 0 : 255 + SIGKILL);
      backedUp = backedUp || fs::exists(Db + "Stock.ibk");
      killedWithRuns = killedWithRuns || step == 'R';
      for (const auto& entry : fs::directory_iterator(Db)) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
      }
      const bool indexed = ExpectWholeTable();
      if (finished) {
        EXPECT_TRUE(indexed);
      }
    }
    EXPECT_TRUE(finished);
    EXPECT_TRUE(backedUp) << "no kill left a backup to settle";
    // A build killed while it held runs of its keys leaves nothing of them behind.
    EXPECT_EQ(killedWithRuns, spilled);
  }
}

TEST_F(KilledIndexBuildTest, ABackupCutShortIsDroppedAndAKeptOneStays) {
  for (const bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "cut short" : "of another index file");
    FreshCopy();
    std::vector<char> bytes;
    {
      std::ifstream in(Db + "Stock.idx", std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_GT(bytes.size(), 1000u);
    if (cut) {
      bytes.resize(bytes.size() / 2);
    } else {
      bytes[0] = char(bytes[0] + 1);  // the change counter of an older index file
    }
    std::ofstream(Db + "Stock.ibk", std::ios::binary)
        .write(bytes.data(), std::streamsize(bytes.size()));
    TDataSession session(*Engine);
    TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
    {
      TDataCursor cursor(*directory, false);
      cursor.SetTableName("Stock");
      cursor.OpenCursor();
      EXPECT_EQ(fs::exists(Db + "Stock.ibk"), !cut);
      cursor.CloseCursor(false);
    }
    session.CloseAllDirectories();
  }
}

}  // namespace
}  // namespace vizara
