// The files of a table moved under a name in another letter case than the one on disk,
// killed part way: a child process renames the table "Items" (to "Moved", or to its own
// backup names) under one spelling and dies (SIGKILL) at the n-th step, for every n;
// the parent then looks the table up under another spelling. Table names ignore case,
// files on this system do not: whatever spelling the run or the lookup uses, the table
// is whole under its own names (and reads so) or whole under the names it was given,
// with no scratch file or log left and no index rebuilt over a half-moved table.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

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

struct CaseRun {
  const char* Name;
  bool AsBackup;
  const char* RunAs;     // the spelling the killed run names the table by
  const char* LookUpAs;  // the spelling the next lookup uses
};

const CaseRun kRuns[] = {
    {"rename, looked up in upper case", false, "Items", "ITEMS"},
    {"rename in lower case, looked up as stored", false, "items", "Items"},
    {"rename in upper case, looked up in lower case", false, "ITEMS", "items"},
    {"backup, looked up in upper case", true, "Items", "ITEMS"},
    {"backup in lower case, looked up as stored", true, "items", "Items"},
    {"backup in upper case, looked up in lower case", true, "ITEMS", "items"},
};

// The folder with its names in lower case: the outcome is judged by name without case.
TFiles Folded(const TFiles& files) {
  TFiles folded;
  for (const auto& [name, bytes] : files.Bytes) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    folded.Bytes[lower] = bytes;
  }
  return folded;
}

class TableNameCaseProcessTest : public ::testing::Test {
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
    for (const char* extension : kBackup) {
      std::ofstream(Db + "Items" + extension, std::ios::binary) << "older " << extension;
    }
    Before = FolderFiles(Db);
  }
  void TearDown() override { Engine->Shutdown(); }

  // The folder once the run went through, by name without case.
  TFiles Moved(const CaseRun& run) const {
    TFiles files;
    for (int k = 0; k < 3; ++k) {
      const std::vector<char>& bytes = Before.Bytes.at("Items" + std::string(kOrdinary[k]));
      if (run.AsBackup) {
        files.Bytes["items" + std::string(kBackup[k])] = bytes;
      } else {
        files.Bytes["moved" + std::string(kOrdinary[k])] = bytes;
        files.Bytes["items" + std::string(kBackup[k])] =
            Before.Bytes.at("Items" + std::string(kBackup[k]));
      }
    }
    return files;
  }

  void FreshDatabase() {
    for (const auto& entry : fs::directory_iterator(Db)) fs::remove_all(entry.path());
    for (const auto& [name, bytes] : Before.Bytes) {
      std::ofstream(Db + name, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }
  }

  static void Run(TDataDirectory& directory, const CaseRun& run) {
    directory.RenameTable(run.RunAs, directory, run.AsBackup ? run.RunAs : "Moved", run.AsBackup);
  }

  test::TempDir Dir;
  TStandaloneEngine Engine;
  std::string Db;
  TFiles Before;
};

TEST_F(TableNameCaseProcessTest, KilledAtEveryStepAndLookedUpInAnotherCase) {
  for (const CaseRun& run : kRuns) {
    SCOPED_TRACE(run.Name);
    bool finished = false;
    int n = 1;
    for (; !finished && n < 40; ++n) {
      SCOPED_TRACE(n);
      FreshDatabase();
      ChildProcess child([this, &run, n](ChildChannel& channel) {
        TDataSession session(*DataEngine());
        TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
        int calls = 0;
        SetTableFileSwapFault([&](std::string_view step) {
          if (++calls == n) {
            channel.Send(step[0]);
            raise(SIGKILL);
          }
        });
        Run(*directory, run);
        session.CloseAllDirectories();
        return 0;
      });
      const char step = child.Receive();
      const int status = child.Wait();
      finished = step == 0;
      ASSERT_EQ(status, finished ? 0 : 255 + SIGKILL);

      TDataSession session(*Engine);
      TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
      if (directory->TableExists(run.LookUpAs, false, false)) {
        TDataTable* table =
            directory->OpenTable(run.LookUpAs, "", false, false, false, false, false, true);
        EXPECT_EQ(table->GetRecordCount(), 3);
        directory->ReleaseTable(table, false, false, false, false);
        EXPECT_EQ(Folded(FolderFiles(Db)), Folded(Before)) << step;
      } else {
        EXPECT_EQ(Folded(FolderFiles(Db)), Moved(run)) << step;
      }
      session.CloseAllDirectories();
    }
    EXPECT_TRUE(finished);
    EXPECT_GT(n, 2);
  }
}

// A writer that opened the table under one spelling dies once its commit is whole in
// the journal, before any of it reached the table's files: whoever opens the table
// next, under any spelling, finishes the commit, and no journal is left.
TEST_F(TableNameCaseProcessTest, ADeadWritersCommitIsFinishedUnderAnySpelling) {
  const std::pair<const char*, const char*> spellings[] = {
      {"Items", "ITEMS"}, {"items", "Items"}, {"ITEMS", "items"}};
  for (const auto& [writeAs, openAs] : spellings) {
    SCOPED_TRACE(std::string(writeAs) + " then " + openAs);
    FreshDatabase();
    ChildProcess writer([this, writeAs = writeAs](ChildChannel& channel) {
      TDataSession session(*DataEngine());
      TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
      TDataTable* table = directory->OpenTable(writeAs, "", false, false, false, false, false, true);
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

    TDataSession session(*Engine);
    TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
    TDataTable* table = directory->OpenTable(openAs, "", false, false, false, false, false, true);
    EXPECT_EQ(table->GetRecordCount(), 4);
    EXPECT_EQ(test::ReadSampleQty(*table, 4), 99);
    directory->ReleaseTable(table, false, false, false, false);
    session.CloseAllDirectories();
    for (const auto& [name, bytes] : FolderFiles(Db).Bytes) {
      EXPECT_NE(fs::path(name).extension(), ".jnl") << name;
    }
  }
}

// The same for a commit over two tables, whose journals name each other by the
// spellings the writer used: each table, opened under another spelling, finishes its
// part of the commit.
TEST_F(TableNameCaseProcessTest, ADeadWritersCommitOverTwoTablesIsFinishedUnderAnySpelling) {
  FreshDatabase();
  {
    TDataSession session(*Engine);
    test::CreateSampleTable(*session.OpenDirectory("", Db, false, false, false), "Other", true);
    session.CloseAllDirectories();
  }
  ChildProcess writer([this](ChildChannel& channel) {
    TDataSession session(*DataEngine());
    TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
    TDataTable* items = directory->OpenTable("items", "", false, false, false, false, false, true);
    TDataTable* other = directory->OpenTable("OTHER", "", false, false, false, false, false, true);
    directory->StartTransaction(false, nullptr);
    test::AppendSample(*items, 99);
    test::AppendSample(*other, 98);
    SetTableJournalFault([&](std::string_view step) {
      if (step == "journal") {
        channel.Send('j');
        raise(SIGKILL);
      }
    });
    directory->Commit(false, true, false);
    return 0;
  });
  ASSERT_EQ(writer.Receive(), 'j');
  ASSERT_EQ(writer.Wait(), 255 + SIGKILL);

  for (const char* first : {"oTHER", "ITEMS"}) {
    SCOPED_TRACE(first);
    TDataSession session(*Engine);
    TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
    TDataTable* table = directory->OpenTable(first, "", false, false, false, false, false, true);
    const bool isItems = std::string(first) == "ITEMS";
    EXPECT_EQ(table->GetRecordCount(), isItems ? 4 : 1);
    EXPECT_EQ(test::ReadSampleQty(*table, isItems ? 4 : 1), isItems ? 99 : 98);
    directory->ReleaseTable(table, false, false, false, false);
    session.CloseAllDirectories();
  }
  for (const auto& [name, bytes] : FolderFiles(Db).Bytes) {
    EXPECT_NE(fs::path(name).extension(), ".jnl") << name;
  }
}

}  // namespace
}  // namespace vizara
