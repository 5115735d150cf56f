// A table's files given the backup names (the rename of a table to its own backup),
// killed part way: a child process runs it and dies (SIGKILL) at the n-th step, for
// every n. Afterwards the table is whole under its own names with the older backups as
// they were, or its files are whole under the backup names; no scratch file or log is
// left once the table's name is looked up. A dead writer's commit in the journal is
// finished on the files before they leave the table's name, and no journal is left to
// be redone onto the next table of that name.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/core/table_file_swap.h"
#include "engine/core/table_journal.h"
#include "tests/engine/core/child_process.h"
#include "tests/engine/core/directory_test_support.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

using test::ChildChannel;
using test::ChildProcess;

namespace fs = std::filesystem;

using test::FolderFiles;
using test::TFiles;

const char* const kOrdinary[] = {".dat", ".idx", ".blb"};
const char* const kBackup[] = {".dbk", ".ibk", ".bbk"};

class TableBackupFilesProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::StartQuickEngine(*Engine);
    Db = Dir.str() + "db/";
    fs::create_directories(Db);
    // Made and closed before any child: the parent holds no file open when it forks.
    TDataSession session(*Engine);
    TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
    test::CreateSampleTable(*directory, "Items", true);
    TDataTable* table = directory->OpenTable("Items", "", false, false, false, false, false, true);
    for (int32_t qty : {7, 8, 9}) test::AppendSample(*table, qty);
    directory->ReleaseTable(table, false, false, false, false);
    session.CloseAllDirectories();
    // Backups of an earlier run.
    for (const char* extension : kBackup) {
      std::ofstream(Db + "Items" + extension, std::ios::binary) << "older " << extension;
    }
    Before = FolderFiles(Db);
  }
  void TearDown() override { Engine->Shutdown(); }

  // The folder once the table's files took the backup names.
  TFiles BackedUp() const {
    TFiles files;
    for (int k = 0; k < 3; ++k) {
      files.Bytes["Items" + std::string(kBackup[k])] =
          Before.Bytes.at("Items" + std::string(kOrdinary[k]));
    }
    return files;
  }

  void FreshDatabase() {
    for (const auto& entry : fs::directory_iterator(Db)) fs::remove_all(entry.path());
    for (const auto& [name, bytes] : Before.Bytes) {
      std::ofstream(Db + name, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }
  }

  static void BackUp(TDataDirectory& directory) {
    directory.RenameTable("Items", directory, "Items", true);
  }

  test::TempDir Dir;
  TStandaloneEngine Engine;
  std::string Db;
  TFiles Before;
};

TEST_F(TableBackupFilesProcessTest, KilledAtEveryStepLeavesTheTableOrItsBackupWhole) {
  bool finished = false;
  int n = 1;
  for (; !finished && n < 40; ++n) {
    SCOPED_TRACE(n);
    FreshDatabase();
    ChildProcess child([this, n](ChildChannel& channel) {
      TDataSession session(*DataEngine());
      TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
      int calls = 0;
      SetTableFileSwapFault([&](std::string_view step) {
        if (++calls == n) {
          channel.Send(step[0]);
          raise(SIGKILL);
        }
      });
      BackUp(*directory);
      session.CloseAllDirectories();
      return 0;
    });
    const char step = child.Receive();
    const int status = child.Wait();
    finished = step == 0;
    ASSERT_EQ(status, finished ? 0 : 255 + SIGKILL);

    TDataSession session(*Engine);
    TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
    // The opening of a table that shows settles what the run left.
    if (directory->TableExists("Items", false, false)) {
      TDataTable* table =
          directory->OpenTable("Items", "", false, false, false, false, false, true);
      EXPECT_EQ(table->GetRecordCount(), 3);
      directory->ReleaseTable(table, false, false, false, false);
      EXPECT_EQ(FolderFiles(Db), Before) << step;
      BackUp(*directory);
    } else {
      EXPECT_EQ(FolderFiles(Db), BackedUp()) << step;
    }
    EXPECT_EQ(FolderFiles(Db), BackedUp());
    session.CloseAllDirectories();
  }
  EXPECT_TRUE(finished);
  // The run has steps to be killed at.
  EXPECT_GT(n, 2);
}

TEST_F(TableBackupFilesProcessTest, ADeadWritersCommitGoesWithTheFilesAndNotToTheNextTable) {
  ChildProcess writer([this](ChildChannel& channel) {
    TDataSession session(*DataEngine());
    TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
    TDataTable* table = directory->OpenTable("Items", "", false, false, false, false, false, true);
    // The journal is whole, and nothing of it has reached the table's files yet.
    SetTableJournalFault([&](std::string_view step) {
      if (step == "journal") {
        channel.Send('j');
        raise(SIGKILL);
      }
    });
    test::AppendSample(*table, 99);
    return 0;
  });
  ASSERT_EQ(writer.Receive(), 'j');
  ASSERT_EQ(writer.Wait(), 255 + SIGKILL);
  ASSERT_TRUE(fs::exists(Db + "Items.jnl"));

  TDataSession session(*Engine);
  TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
  BackUp(*directory);
  EXPECT_FALSE(fs::exists(Db + "Items.jnl"));
  // The backup holds the commit.
  const std::string copy = Dir.str() + "copy/";
  fs::create_directories(copy);
  for (int k = 0; k < 3; ++k) {
    fs::copy_file(Db + "Items" + kBackup[k], copy + "Items" + kOrdinary[k]);
  }
  TDataDirectory* copied = session.OpenDirectory("", copy, false, false, false);
  TDataTable* restored = copied->OpenTable("Items", "", false, false, false, false, false, true);
  EXPECT_EQ(restored->GetRecordCount(), 4);
  EXPECT_EQ(test::ReadSampleQty(*restored, 4), 99);
  copied->ReleaseTable(restored, false, false, false, false);
  // A new table of the name starts empty.
  test::CreateSampleTable(*directory, "Items", true);
  TDataTable* table = directory->OpenTable("Items", "", false, false, false, false, false, true);
  EXPECT_EQ(table->GetRecordCount(), 0);
  directory->ReleaseTable(table, false, false, false, false);
  session.CloseAllDirectories();
}

}  // namespace
}  // namespace vizara
