// Optimize and alter killed while they put the new files in place: a child process
// rewrites the table and dies (SIGKILL) at the n-th step of the file swap, for every n.
// Afterwards the table opens, verifies clean and holds every row, with exactly the old
// files (byte for byte, older backups untouched) or exactly the new ones (the old files
// as the backup when it is kept); no scratch file or swap log is left.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/table_file_swap.h"
#include "tests/engine/core/child_process.h"
#include "tests/engine/core/lock_waits.h"
#include "tests/engine/cursor/rewrite_fixture.h"
#include "tests/support/numbered.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

using test::ChildChannel;
using test::ChildProcess;
using test::Row;

namespace fs = std::filesystem;

struct RewriteCase {
  const char* Name;
  bool Alter;  // Name widened from 20 to 30 characters; else an optimize by Name
  bool NoBackup;
};

const RewriteCase kCases[] = {
    {"optimize keeping the backup", false, false},
    {"optimize without backup", false, true},
    {"alter keeping the backup", true, false},
    {"alter without backup", true, true},
};

const char* const kTableFiles[] = {"Stock.dat", "Stock.idx", "Stock.blb"};
const char* const kBackupFiles[] = {"Stock.dbk", "Stock.ibk", "Stock.bbk"};

// What the tests compare of a row: its RecordID and values (an alter recomputes hashes).
std::vector<std::string> Visible(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& row : rows) {
    std::string text = std::to_string(row.RecordID);
    for (const std::string& value : row.Values) text += "|" + value;
    out.push_back(text);
  }
  return out;
}

class KilledSwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ShortenTableLockWaits(*Engine);
    Engine->Startup("vizara.lck");
    Seed = Dir.str() + "seed/";
    Db = Dir.str() + "db/";
    Work = Dir.str() + "work/";
    fs::create_directories(Seed);
    fs::create_directories(Work);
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
      for (int i = 0; i < 24; ++i) {
        test::AppendStock(cursor, test::Numbered("c", 100 - i), test::Numbered("n", i % 5), i,
                          i % 3 == 0 ? "memo " + std::to_string(i) : "");
      }
      for (int n = 4; n <= 24; n += 4) {
        test::ReadForEdit(cursor, n);
        cursor.DeleteRecord(*cursor.CurrentRecord, false);
      }
      cursor.CloseCursor(false);
      // An earlier optimize leaves backups, which a kept backup replaces.
      TDataCursor optimizer(*directory, false);
      optimizer.SetTableName("Stock");
      optimizer.Exclusive = true;
      optimizer.OptimizeTable("", false, false);
      cursor.OpenCursor();
      SeedRows = Visible(test::ReadRows(cursor, ""));
      cursor.CloseCursor(false);
    }
    session.CloseAllDirectories();
    SeedFiles = test::FolderFiles(Seed);
  }
  void TearDown() override { Engine->Shutdown(); }

  // The child rewrites a fresh copy of the seed table and kills itself at the n-th
  // step of the swap, after telling the parent the step's first letter; 0 when it got
  // through.
  char RunKilledAt(const RewriteCase& c, int n, int* status) {
    fs::remove_all(Db);
    fs::copy(Seed, Db, fs::copy_options::recursive);
    ChildProcess child([this, &c, n](ChildChannel& channel) {
      TDataSession session(*DataEngine());
      session.SetPrivateDir(Work);
      TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
      int calls = 0;
      SetTableFileSwapFault([&](std::string_view step) {
        if (++calls == n) {
          channel.Send(step[0]);
          raise(SIGKILL);
        }
      });
      {
        TDataCursor cursor(*directory, false);
        cursor.SetTableName("Stock");
        cursor.Exclusive = true;
        if (c.Alter) {
          Alter(cursor, c.NoBackup);
        } else {
          cursor.OptimizeTable("ByName", c.NoBackup, false);
        }
      }
      session.CloseAllDirectories();
      return 0;
    });
    const char step = child.Receive();
    *status = child.Wait();
    return step;
  }

  static void Alter(TDataCursor& cursor, bool noBackup) {
    cursor.OpenCursor();
    std::vector<FieldDescriptor> fields;
    for (int32_t p = 1; p <= cursor.GetTableFieldCount(); ++p) {
      fields.push_back(*cursor.Table->GetFieldDef(p));
    }
    const int32_t indexCount = cursor.GetIndexCount();
    std::array<IndexDescriptor, kIndexSlotCount> indexes{};
    for (int32_t slot = 0; slot <= indexCount; ++slot) indexes[slot] = cursor.GetIndexDef(slot);
    indexes[kTextIndexSlot] = cursor.GetIndexDef(kTextIndexSlot);
    cursor.CloseCursor(false);
    fields[2].Size = 30;
    SetPhysicalFieldSize(fields[2]);
    const TCharSet none{};
    cursor.AlterTable(0, 1, 0, false, "", "test", 4096, 1024, -1, nullptr, none, none, noBackup,
                      false, false, int32_t(fields.size()), fields.data(), indexCount,
                      indexes.data());
  }

  // Opens the table the way any process would (which settles a killed swap), then
  // checks it holds every row with the old or the new layout.
  void ExpectWholeTable(bool altered) {
    TDataSession session(*Engine);
    TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
    {
      TDataCursor verifier(*directory, false);
      verifier.SetTableName("Stock");
      verifier.Exclusive = true;
      EXPECT_TRUE(verifier.RepairTable(true, false, false, false, false));
      TDataCursor cursor(*directory, false);
      cursor.SetTableName("Stock");
      cursor.OpenCursor();
      EXPECT_EQ(cursor.GetFieldDef(3).Size, altered ? 30 : 20);
      EXPECT_EQ(Visible(test::ReadRows(cursor, "")), SeedRows);
      test::ExpectIndexesMatchData(cursor);
      cursor.CloseCursor(false);
    }
    session.CloseAllDirectories();
  }

  test::TempDir Dir;
  TStandaloneEngine Engine;
  std::string Seed;
  std::string Db;
  std::string Work;
  std::vector<std::string> SeedRows;
  std::map<std::string, std::vector<uint8_t>> SeedFiles;
};

TEST_F(KilledSwapTest, TableIsWholeAfterAKillAtEveryStep) {
  for (const RewriteCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    bool finished = false;
    for (int n = 1; !finished && n < 40; ++n) {
      SCOPED_TRACE(n);
      int status = 0;
      const char step = RunKilledAt(c, n, &status);
      finished = step == 0;
      ASSERT_EQ(status, finished ? 0 : 255 + SIGKILL);
      // Once every new file has the table's name ("backup", "done", "delete") the
      // swap is finished, before that undone.
      const bool placed = finished || step == 'b' || step == 'd';
      ExpectWholeTable(placed && c.Alter);

      const auto files = test::FolderFiles(Db);
      for (const auto& [name, bytes] : files) {
        EXPECT_NE(fs::path(name).extension(), ".swp") << name;
        EXPECT_NE(fs::path(name).extension(), ".swl") << name;
      }
      for (int k = 0; k < 3; ++k) {
        if (!placed) {
          // Reading (the verify) leaves the files as they are.
          EXPECT_EQ(files.at(kTableFiles[k]), SeedFiles.at(kTableFiles[k])) << kTableFiles[k];
        }
        const char* backupSource = placed && !c.NoBackup ? kTableFiles[k] : kBackupFiles[k];
        EXPECT_EQ(files.at(kBackupFiles[k]), SeedFiles.at(backupSource)) << kBackupFiles[k];
      }
    }
    EXPECT_TRUE(finished);
  }
}

}  // namespace
}  // namespace vizara
