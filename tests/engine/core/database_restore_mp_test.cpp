// A database restore killed part way: a child process restores a table from a backup
// file and dies (SIGKILL) at the n-th step, for every n: at each log line (so also
// between the extraction of two files) and at each step of the swap that puts the
// extracted files in place. The next opening of the table then finds exactly the old
// table or exactly the restored one, file for file, never a mix and never nothing
// where a table was; the folder's sweep of dead processes' names leaves nothing but
// the table's files, and the restore done again succeeds. A dead writer's commit in the
// old table's journal never reaches the restored files, and a restore of a table that
// another process has open fails and changes nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/core/table_file_swap.h"
#include "engine/core/table_journal.h"
#include "platform/private_folder.h"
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

// The table "Items" of a folder of its own: its rows' quantities, with or without a
// BLOB field.
struct TableImage {
  const char* Folder;
  bool WithBlob;
  std::vector<int32_t> Rows;
};

const TableImage kBackedUp = {"blob", true, {1, 2}};
const TableImage kBackedUpPlain = {"plain", false, {4}};
const TableImage kOld = {"old", true, {7, 8, 9}};
const TableImage kOldPlain = {"oldplain", false, {5, 6}};

struct RestoreCase {
  const char* Name;
  const TableImage* Old;  // none: the database has no such table yet
  const TableImage* Restored;
};

const RestoreCase kCases[] = {
    {"replaces a table", &kOld, &kBackedUp},
    {"makes a new table", nullptr, &kBackedUp},
    {"gives a table a BLOB file", &kOldPlain, &kBackedUp},
    {"takes a table's BLOB file away", &kOld, &kBackedUpPlain},
};

class DatabaseRestoreProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::StartQuickEngine(*Engine);
    Db = Dir.str() + "db/";
    // Made and closed before any child: the parent holds no file open when it forks.
    TDataSession session(*Engine);
    for (const TableImage* image : {&kBackedUp, &kBackedUpPlain, &kOld, &kOldPlain}) {
      const std::string folder = Dir.str() + image->Folder + "/";
      fs::create_directories(folder);
      TDataDirectory* directory = session.OpenDirectory("", folder, false, false, false);
      test::CreateSampleTable(*directory, "Items", image->WithBlob);
      TDataTable* table =
          directory->OpenTable("Items", "", false, false, false, false, false, true);
      for (int32_t qty : image->Rows) test::AppendSample(*table, qty);
      directory->ReleaseTable(table, false, false, false, false);
      if (image == &kBackedUp || image == &kBackedUpPlain) {
        ASSERT_TRUE(directory->Backup(BackupOf(*image), "", 6, {"Items"}, false, false));
      }
    }
    session.CloseAllDirectories();
  }
  void TearDown() override { Engine->Shutdown(); }

  std::string BackupOf(const TableImage& image) const {
    return Dir.str() + image.Folder + ".vbk";
  }

  TFiles FilesOf(const TableImage* image) const {
    return image == nullptr ? TFiles{} : FolderFiles(Dir.str() + image->Folder + "/");
  }

  void FreshDatabase(const RestoreCase& c) {
    fs::remove_all(Db);
    fs::create_directories(Db);
    if (c.Old != nullptr) {
      for (const auto& [name, bytes] : FilesOf(c.Old).Bytes) {
        fs::copy_file(Dir.str() + c.Old->Folder + "/" + name, Db + name);
      }
    }
  }

  // Runs the restore in a child process that kills itself at the n-th step (a log line
  // or a swap step), after telling the parent the step's first letter ('l' for a log
  // line); 0 when it got through.
  char RunKilledAt(const RestoreCase& c, int n, int* status) {
    ChildProcess child([this, &c, n](ChildChannel& channel) {
      TDataSession session(*DataEngine());
      TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
      int calls = 0;
      auto step = [&](std::string_view name) {
        if (++calls == n) {
          channel.Send(name[0]);
          raise(SIGKILL);
        }
      };
      directory->SetLogHandler(nullptr, [&](void*, const std::string&) { step("log"); });
      SetTableFileSwapFault(step);
      const bool restored = directory->Restore(BackupOf(*c.Restored), {"Items"}, false, false);
      session.CloseAllDirectories();
      return restored ? 0 : 1;
    });
    const char step = child.Receive();
    *status = child.Wait();
    return step;
  }

  // The table opens (settling what a killed restore left) and holds the image's rows.
  void ExpectTable(TDataDirectory& directory, const TableImage& image) {
    TDataTable* table = directory.OpenTable("Items", "", false, false, false, false, false, true);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->GetRecordCount(), int32_t(image.Rows.size()));
    for (std::size_t i = 0; i < image.Rows.size(); ++i) {
      EXPECT_EQ(test::ReadSampleQty(*table, int32_t(i + 1)), image.Rows[i]);
    }
    directory.ReleaseTable(table, false, false, false, false);
  }

  test::TempDir Dir;
  TStandaloneEngine Engine;
  std::string Db;
};

TEST_F(DatabaseRestoreProcessTest, KilledAtEveryStepLeavesTheOldOrTheRestoredTableWhole) {
  for (const RestoreCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    bool finished = false;
    for (int n = 1; !finished && n < 40; ++n) {
      SCOPED_TRACE(n);
      FreshDatabase(c);
      int status = 0;
      const char step = RunKilledAt(c, n, &status);
      finished = step == 0;
      ASSERT_EQ(status, finished ? 0 : 255 + SIGKILL);

      TDataSession session(*Engine);
      TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
      const TFiles restored = FilesOf(c.Restored);
      // A table that shows is whole: the restored one once its data file is in place.
      if (directory->TableExists("Items", false, false)) {
        const bool isRestored = test::FileBytes(Db + "Items.dat") == restored.Bytes.at("Items.dat");
        EXPECT_TRUE(isRestored || !finished);
        ExpectTable(*directory, isRestored ? *c.Restored : *c.Old);
      } else {
        EXPECT_EQ(c.Old, nullptr) << step;
      }
      // What a dead process's claim of the folder held goes with the folder's next
      // sweep; then the folder holds exactly the old or the restored table's files.
      SweepTempFolder(Db);
      const TFiles after = FolderFiles(Db);
      EXPECT_TRUE(after == FilesOf(c.Old) || after == restored)
          << step << ": " << ::testing::PrintToString(after);
      // Done again, the restore succeeds and leaves the restored table alone.
      ASSERT_TRUE(directory->Restore(BackupOf(*c.Restored), {"Items"}, false, false));
      EXPECT_EQ(FolderFiles(Db), restored);
      ExpectTable(*directory, *c.Restored);
      session.CloseAllDirectories();
    }
    EXPECT_TRUE(finished);
  }
}

// A writer that died in its commit left a whole journal, which names its table by
// name alone: it is not redone onto the restored files, whether the old table is still
// there (its commit is finished on the old files first) or its files are gone.
TEST_F(DatabaseRestoreProcessTest, ADeadWritersCommitIsNotRedoneOntoTheRestoredTable) {
  const RestoreCase& c = kCases[0];
  for (const bool oldFilesGone : {false, true}) {
    SCOPED_TRACE(oldFilesGone ? "old files gone" : "old table there");
    FreshDatabase(c);
    ChildProcess writer([this](ChildChannel& channel) {
      TDataSession session(*DataEngine());
      TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
      TDataTable* table =
          directory->OpenTable("Items", "", false, false, false, false, false, true);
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
    if (oldFilesGone) {
      for (const char* name : {"Items.dat", "Items.idx", "Items.blb"}) fs::remove(Db + name);
    }

    TDataSession session(*Engine);
    TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
    ASSERT_TRUE(directory->Restore(BackupOf(*c.Restored), {"Items"}, false, false));
    ExpectTable(*directory, *c.Restored);
    EXPECT_EQ(FolderFiles(Db), FilesOf(c.Restored));
    session.CloseAllDirectories();
  }
}

// A table that another process has open keeps its files: the restore fails and leaves
// the table and the folder as they were; once the table is closed, it succeeds.
TEST_F(DatabaseRestoreProcessTest, ATableOpenElsewhereIsNotReplaced) {
  const RestoreCase& c = kCases[0];
  FreshDatabase(c);
  const TFiles before = FolderFiles(Db);
  ChildProcess reader([this](ChildChannel& channel) {
    TDataSession session(*DataEngine());
    TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
    TDataTable* table = directory->OpenTable("Items", "", false, false, false, false, false, false);
    channel.Send('o');
    channel.Receive();
    directory->ReleaseTable(table, false, false, false, false);
    session.CloseAllDirectories();
    return 0;
  });
  ASSERT_EQ(reader.Receive(), 'o');
  {
    TDataSession session(*Engine);
    TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
    EXPECT_FALSE(directory->Restore(BackupOf(*c.Restored), {"Items"}, false, false));
    EXPECT_EQ(FolderFiles(Db), before);
    session.CloseAllDirectories();
  }
  reader.Send('c');
  EXPECT_EQ(reader.Wait(), 0);
  TDataSession session(*Engine);
  TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
  ASSERT_TRUE(directory->Restore(BackupOf(*c.Restored), {"Items"}, false, false));
  EXPECT_EQ(FolderFiles(Db), FilesOf(c.Restored));
  ExpectTable(*directory, *c.Restored);
  session.CloseAllDirectories();
}

}  // namespace
}  // namespace vizara
