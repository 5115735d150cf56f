// Table operations killed part way, and what they meet that a killed process left.
// A child process renames, empties, drops an index of, or rewrites a table and dies
// (SIGKILL) at the n-th step of its file swap or of its commit, for every n; the
// table then opens under its old or its new name and nowhere else, holds every row it
// held, verifies clean, and the operation done again succeeds and leaves only the
// table's files. A rename that finds a dead writer's commit in the journal finishes
// it first, and a table whose rewrite was killed in its swap is still there for a
// create or a delete.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/core/error_codes.h"
#include "engine/core/table_file_swap.h"
#include "engine/core/table_journal.h"
#include "platform/private_folder.h"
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

constexpr int kRows = 40;

std::set<std::string> TableFiles(const std::string& name) {
  return {name + ".dat", name + ".idx", name + ".blb"};
}

class TableOperationKilledTest : public ::testing::Test {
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
        test::AppendStock(cursor, test::Numbered("c", i), test::Numbered("n", i % 7), i,
                          i % 3 == 0 ? "memo " + std::to_string(i) : "");
      }
      SeedRows = test::ReadRows(cursor, "");
      cursor.CloseCursor(false);
    }
    session.CloseAllDirectories();
  }
  void TearDown() override { Engine->Shutdown(); }

  void FreshCopy() {
    fs::remove_all(Db);
    fs::copy(Seed, Db, fs::copy_options::recursive);
  }

  // Runs body on the database in a child process that kills itself at the n-th step
  // of a swap or a commit, after telling the parent the step's first letter; 0 when
  // it got through.
  char RunKilledAt(int n, const std::function<void(TDataDirectory&)>& body, int* status) {
    ChildProcess child([this, n, &body](ChildChannel& channel) {
      TDataSession session(*DataEngine());
      TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
      int calls = 0;
      auto step = [&](std::string_view name) {
        if (++calls == n) {
          channel.Send(name[0]);
          raise(SIGKILL);
        }
      };
      KillStep = step;
      SetTableFileSwapFault(step);
      SetTableJournalFault(step);
      SetTableDeleteFault(step);
      body(*directory);
      session.CloseAllDirectories();
      return 0;
    });
    const char step = child.Receive();
    *status = child.Wait();
    return step;
  }

  // A child appends a row and dies in its commit between the data file and the index
  // file: the journal is whole, the data file has the row and the index not yet.
  void LeaveDeadCommit() {
    int status = 0;
    const char step = RunKilledAt(
        2,
        [](TDataDirectory& directory) {
          TDataCursor cursor(directory, false);
          cursor.SetTableName("Stock");
          cursor.Exclusive = true;
          cursor.OpenCursor();
          test::AppendStock(cursor, "dead", "writer", 7, "the dead writer's memo");
          cursor.CloseCursor(false);
        },
        &status);
    ASSERT_EQ(step, 'f');
    ASSERT_EQ(status, 255 + SIGKILL);
    ASSERT_TRUE(fs::exists(Db + "Stock.jnl"));
  }

  std::unique_ptr<TDataCursor> Cursor(TDataDirectory& directory, const std::string& name) {
    auto cursor = std::make_unique<TDataCursor>(directory, false);
    cursor->SetTableName(name);
    return cursor;
  }

  // The table opens, verifies clean, holds exactly rows and each index holds them.
  void ExpectTable(TDataDirectory& directory, const std::string& name,
                   const std::vector<Row>& rows) {
    SCOPED_TRACE(name);
    auto cursor = Cursor(directory, name);
    const uint16_t code = test::CodeOf([&] { cursor->OpenCursor(); });
    ASSERT_EQ(code, 0);
    EXPECT_EQ(test::ReadRows(*cursor, ""), rows);
    test::ExpectIndexesMatchData(*cursor);
    cursor->CloseCursor(false);
    auto verifier = Cursor(directory, name);
    verifier->Exclusive = true;
    EXPECT_TRUE(verifier->RepairTable(true, false, false, false, false));
  }

  // A new table "Stock" that is given three rows of its own holds them and nothing else.
  void ExpectNewTableHoldsItsOwnRows(TDataDirectory& directory) {
    test::CreateWith(*Cursor(directory, "Stock"), test::StockDef());
    std::vector<Row> rows;
    {
      auto cursor = Cursor(directory, "Stock");
      cursor->Exclusive = true;
      cursor->OpenCursor();
      EXPECT_TRUE(test::ReadRows(*cursor, "").empty());
      for (int i = 0; i < 3; ++i) test::AppendStock(*cursor, test::Numbered("new", i), "new", i, "");
      rows = test::ReadRows(*cursor, "");
      cursor->CloseCursor(false);
    }
    ASSERT_EQ(rows.size(), 3u);
    ExpectTable(directory, "Stock", rows);
  }

  test::TempDir Dir;
  TStandaloneEngine Engine;
  std::string Seed;
  std::string Db;
  std::vector<Row> SeedRows;
  // In the child: counts as a step of its own where a body calls it.
  std::function<void(std::string_view)> KillStep;
};

struct RenameCase {
  const char* Name;
  std::string NewName;
};

// A new name of the longest length a table name may have, and one that differs in
// case only.
const RenameCase kRenames[] = {
    {"another name", "Ledger"},
    {"the longest name", std::string(kMaxTableNameLength, 'L')},
    {"the same name in capitals", "STOCK"},
};

TEST_F(TableOperationKilledTest, ARenameKilledAtEveryStepLeavesTheTableWholeUnderOneName) {
  for (const RenameCase& c : kRenames) {
    SCOPED_TRACE(c.Name);
    bool finished = false;
    for (int n = 1; !finished && n < 12; ++n) {
      SCOPED_TRACE(n);
      FreshCopy();
      int status = 0;
      const char step = RunKilledAt(
          n,
          [&c](TDataDirectory& directory) {
            TDataCursor cursor(directory, false);
            cursor.SetTableName("Stock");
            cursor.RenameTable(c.NewName);
          },
          &status);
      finished = step == 0;
      ASSERT_EQ(status, finished ? 0 : 255 + SIGKILL);
      // Each file is renamed on its own: a rename is cut short only by a death within.
      if (n == 1) {
        EXPECT_EQ(step, 'r');
      }

      TDataSession session(*Engine);
      TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
      const bool renamed = finished || step == 'd';
      if (c.NewName != "STOCK") {
        EXPECT_EQ(directory->TableExists("Stock", false, false), !renamed);
        EXPECT_EQ(directory->TableExists(c.NewName, false, false), renamed);
      }
      ExpectTable(*directory, renamed ? c.NewName : "Stock", SeedRows);
      // Done again, it gives every file the new name and leaves nothing else.
      if (!renamed) Cursor(*directory, "Stock")->RenameTable(c.NewName);
      EXPECT_EQ(test::FileNames(Db), TableFiles(c.NewName));
      ExpectTable(*directory, c.NewName, SeedRows);
      session.CloseAllDirectories();
    }
    EXPECT_TRUE(finished);
  }
}

TEST_F(TableOperationKilledTest, ARenameThatMeetsAFileOfTheNewNameLeavesTheTableAsItWas) {
  FreshCopy();
  // A stray BLOB file of the new name (a table deleted without its data file
  // having gone last, say): the rename is refused before the table loses a file.
  fs::copy_file(Db + "Stock.blb", Db + "Ledger.blb");
  TDataSession session(*Engine);
  TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
  EXPECT_NE(test::CodeOf([&] { Cursor(*directory, "Stock")->RenameTable("Ledger"); }), 0);
  std::set<std::string> files = TableFiles("Stock");
  files.insert("Ledger.blb");
  EXPECT_EQ(test::FileNames(Db), files);
  ExpectTable(*directory, "Stock", SeedRows);
  session.CloseAllDirectories();
}

TEST_F(TableOperationKilledTest, ARenameFinishesTheCommitOfADeadWriterFirst) {
  FreshCopy();
  LeaveDeadCommit();
  std::vector<Row> rows;
  TDataSession session(*Engine);
  TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
  Cursor(*directory, "Stock")->RenameTable("Ledger");
  EXPECT_EQ(test::FileNames(Db), TableFiles("Ledger"));
  {
    auto cursor = Cursor(*directory, "Ledger");
    cursor->OpenCursor();
    rows = test::ReadRows(*cursor, "");
    cursor->CloseCursor(false);
  }
  // The commit stood once its journal was whole.
  ASSERT_EQ(rows.size(), SeedRows.size() + 1);
  EXPECT_EQ(std::vector<Row>(rows.begin(), rows.end() - 1), SeedRows);
  EXPECT_EQ(rows.back().Values.at(1), "dead");
  ExpectTable(*directory, "Ledger", rows);
  session.CloseAllDirectories();
}

// A delete killed at each of its steps, on a table whose journal holds a dead writer's
// commit: the table is either still there, whole, for the delete to be done again, or
// gone without a trace, and a new table of its name is none of the old one's.
TEST_F(TableOperationKilledTest, ADeleteKilledAtEveryStepLeavesNothingForANewTableOfItsName) {
  bool finished = false;
  for (int n = 1; !finished && n < 20; ++n) {
    SCOPED_TRACE(n);
    FreshCopy();
    LeaveDeadCommit();
    int status = 0;
    const char step = RunKilledAt(
        n, [this](TDataDirectory& directory) { Cursor(directory, "Stock")->DeleteTable(); },
        &status);
    finished = step == 0;
    ASSERT_EQ(status, finished ? 0 : 255 + SIGKILL);
    TDataSession session(*Engine);
    TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
    if (directory->TableExists("Stock", false, false)) {
      EXPECT_FALSE(finished);
      EXPECT_EQ(test::CodeOf([&] { Cursor(*directory, "Stock")->DeleteTable(); }), 0);
    }
    EXPECT_TRUE(test::FileNames(Db).empty());
    ExpectNewTableHoldsItsOwnRows(*directory);
    EXPECT_EQ(test::FileNames(Db), TableFiles("Stock"));
    session.CloseAllDirectories();
  }
  EXPECT_TRUE(finished);
}

// A dead writer's journal whose table's files have gone (as a delete killed between the
// two used to leave): a table created or renamed into the name is not written by it.
TEST_F(TableOperationKilledTest, AJournalWithoutItsTableIsNotRedoneOntoANewTableOfTheName) {
  for (const bool rename : {false, true}) {
    SCOPED_TRACE(rename ? "rename" : "create");
    FreshCopy();
    LeaveDeadCommit();
    for (const std::string& name : TableFiles("Stock")) fs::remove(Db + name);
    TDataSession session(*Engine);
    TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
    if (rename) {
      for (const char* extension : {".dat", ".idx", ".blb"})
        fs::copy_file(Seed + "Stock" + extension, Db + "Ledger" + extension);
      Cursor(*directory, "Ledger")->RenameTable("Stock");
      ExpectTable(*directory, "Stock", SeedRows);
    } else {
      ExpectNewTableHoldsItsOwnRows(*directory);
    }
    EXPECT_EQ(test::FileNames(Db), TableFiles("Stock"));
    session.CloseAllDirectories();
  }
}

// An optimize killed while the table's own files stand aside under scratch names: the
// table is still there for anything that asks, and a delete finds it.
TEST_F(TableOperationKilledTest, ATableWhoseOptimizeWasKilledStillExists) {
  bool finished = false;
  for (int n = 1; !finished && n < 30; ++n) {
    SCOPED_TRACE(n);
    FreshCopy();
    int status = 0;
    const char step = RunKilledAt(
        n,
        [](TDataDirectory& directory) {
          TDataCursor cursor(directory, false);
          cursor.SetTableName("Stock");
          cursor.Exclusive = true;
          cursor.OptimizeTable("ByName", true, false);
        },
        &status);
    finished = step == 0;
    ASSERT_EQ(status, finished ? 0 : 255 + SIGKILL);
    TDataSession session(*Engine);
    TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
    EXPECT_TRUE(directory->TableExists("Stock", false, false));
    EXPECT_EQ(test::CodeOf([&] { test::CreateWith(*Cursor(*directory, "Stock"), test::StockDef()); }),
              VIZARA_TABLEEXISTS);
    EXPECT_EQ(test::CodeOf([&] { Cursor(*directory, "Stock")->DeleteTable(); }), 0);
    for (const std::string& name : test::FileNames(Db)) {
      EXPECT_NE(name.rfind("Stock", 0), 0u) << name;
      EXPECT_NE(fs::path(name).extension(), ".swp") << name;
      EXPECT_NE(fs::path(name).extension(), ".swl") << name;
    }
    session.CloseAllDirectories();
  }
  EXPECT_TRUE(finished);
}

struct RewriteCase {
  const char* Name;
  std::function<void(TDataCursor&)> Operation;
  // The tables there are once the operation is done.
  std::vector<std::string> Tables;
};

const RewriteCase kRewrites[] = {
    {"optimize", [](TDataCursor& cursor) { cursor.OptimizeTable("ByName", true, false); },
     {"Stock"}},
    {"copy",
     [](TDataCursor& cursor) {
       cursor.OpenCursor();
       cursor.CopyTable("", "Ledger", true, false);
       cursor.CloseCursor(false);
     },
     {"Stock", "Ledger"}},
};

// A rewrite killed at each step while its work table lies beside the table: done again,
// it leaves the tables and nothing of the killed one's work.
TEST_F(TableOperationKilledTest, ARewriteKilledAtEveryStepLeavesNoWorkTableOnceDoneAgain) {
  for (const RewriteCase& c : kRewrites) {
    SCOPED_TRACE(c.Name);
    bool finished = false;
    for (int n = 1; !finished && n < 30; ++n) {
      SCOPED_TRACE(n);
      FreshCopy();
      int status = 0;
      const char step = RunKilledAt(
          n,
          [this, &c](TDataDirectory& directory) {
            auto cursor = Cursor(directory, "Stock");
            cursor->Exclusive = true;
            c.Operation(*cursor);
          },
          &status);
      finished = step == 0;
      ASSERT_EQ(status, finished ? 0 : 255 + SIGKILL);
      TDataSession session(*Engine);
      TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
      ExpectTable(*directory, "Stock", SeedRows);
      // A table that shows is whole.
      if (directory->TableExists("Ledger", false, false)) {
        ExpectTable(*directory, "Ledger", SeedRows);
        Cursor(*directory, "Ledger")->DeleteTable();
      }
      {
        auto cursor = Cursor(*directory, "Stock");
        cursor->Exclusive = true;
        c.Operation(*cursor);
      }
      std::set<std::string> files;
      for (const std::string& table : c.Tables) {
        ExpectTable(*directory, table, SeedRows);
        files.merge(TableFiles(table));
      }
      EXPECT_EQ(test::FileNames(Db), files);
      session.CloseAllDirectories();
    }
    EXPECT_TRUE(finished);
  }
}

struct InPlaceCase {
  const char* Name;
  std::function<void(TDataCursor&)> Operation;
  // The rows once the operation is done.
  bool Emptied;
};

const InPlaceCase kInPlace[] = {
    {"empty", [](TDataCursor& cursor) { cursor.EmptyTable(); }, true},
    {"drop index", [](TDataCursor& cursor) { cursor.DeleteIndex("ByName"); }, false},
};

TEST_F(TableOperationKilledTest, AnEmptyOrAnIndexDropKilledInItsCommitIsWholeOrNotAtAll) {
  for (const InPlaceCase& c : kInPlace) {
    SCOPED_TRACE(c.Name);
    bool finished = false;
    for (int n = 1; !finished && n < 20; ++n) {
      SCOPED_TRACE(n);
      FreshCopy();
      int status = 0;
      const char step = RunKilledAt(
          n,
          [&c](TDataDirectory& directory) {
            TDataCursor cursor(directory, false);
            cursor.SetTableName("Stock");
            cursor.Exclusive = true;
            cursor.OpenCursor();
            c.Operation(cursor);
            cursor.CloseCursor(false);
          },
          &status);
      finished = step == 0;
      ASSERT_EQ(status, finished ? 0 : 255 + SIGKILL);
      TDataSession session(*Engine);
      TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
      std::vector<Row> rows;
      {
        auto cursor = Cursor(*directory, "Stock");
        cursor->OpenCursor();
        rows = test::ReadRows(*cursor, "");
        cursor->CloseCursor(false);
      }
      if (!c.Emptied || !rows.empty()) {
        EXPECT_EQ(rows, SeedRows);
      }
      ExpectTable(*directory, "Stock", rows);
      // Done again, it succeeds.
      {
        auto cursor = Cursor(*directory, "Stock");
        cursor->Exclusive = true;
        cursor->OpenCursor();
        const bool hasIndex = cursor->GetIndexCount() == 2;
        if (c.Emptied || hasIndex) c.Operation(*cursor);
        cursor->CloseCursor(false);
      }
      ExpectTable(*directory, "Stock", c.Emptied ? std::vector<Row>{} : SeedRows);
      EXPECT_EQ(test::FileNames(Db), TableFiles("Stock"));
      session.CloseAllDirectories();
    }
    EXPECT_TRUE(finished);
  }
}

}  // namespace
}  // namespace vizara

namespace vizara {
namespace {

// A repair killed at each step of its commit, and at random moments, on a table whose
// index file took damage: the repair done again leaves every row and a table that
// verifies clean, and a third run finds nothing to mend.
TEST_F(TableOperationKilledTest, ARepairKilledPartWayIsDoneAgainWithoutLosingARow) {
  bool finished = false;
  for (int n = 1; !finished && n < 30; ++n) {
    SCOPED_TRACE(n);
    FreshCopy();
    {
      std::vector<uint8_t> bytes = test::FileBytes(Db + "Stock.idx");
      for (std::size_t at = bytes.size() / 2; at < bytes.size() / 2 + 64; ++at) bytes[at] ^= 0x5A;
      std::ofstream(Db + "Stock.idx", std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    int status = 0;
    const char step = RunKilledAt(
        n,
        [](TDataDirectory& directory) {
          TDataCursor cursor(directory, false);
          cursor.SetTableName("Stock");
          cursor.Exclusive = true;
          cursor.RepairTable(false, false, false, false, false);
        },
        &status);
    finished = step == 0;
    ASSERT_EQ(status, finished ? 0 : 255 + SIGKILL);
    TDataSession session(*Engine);
    TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
    {
      auto repairer = Cursor(*directory, "Stock");
      repairer->Exclusive = true;
      EXPECT_EQ(test::CodeOf([&] { repairer->RepairTable(false, false, false, false, false); }), 0);
    }
    ExpectTable(*directory, "Stock", SeedRows);
    // A third run finds nothing to mend.
    {
      auto repairer = Cursor(*directory, "Stock");
      repairer->Exclusive = true;
      EXPECT_TRUE(repairer->RepairTable(false, false, false, false, false));
    }
    ExpectTable(*directory, "Stock", SeedRows);
    session.CloseAllDirectories();
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace vizara

namespace vizara {
namespace {

// Makes the index ByName unique: the records whose name an earlier record holds go.
// The callbacks are bound once the cursor is closed (its close drops them).
void MakeNamesUnique(TDataCursor& cursor, bool noBackup,
                     const std::function<void(TDataCursor&)>& bind = {}) {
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
  indexes[2].SetUnique(true);
  if (bind) bind(cursor);
  const TCharSet none{};
  cursor.AlterTable(0, 1, 0, false, "", "", 4096, 1024, -1, nullptr, none, none, noBackup, false,
                    false, int32_t(fields.size()), fields.data(), indexCount, indexes.data());
}

// An alter that makes an index unique rebuilds the index and drops the records that
// repeat one of its keys. Killed at each step (its copy of the index file, its progress,
// each question about a record it drops, its commit), with an index cache of one page,
// so that the rebuilt pages would reach the file while the rebuild runs: the table holds
// every row under the old index or the first of each name under the new one, verifies
// clean, and nothing of the run is left in the work folder or beside the table but the
// old index file kept as the backup. Done again, the alter finishes.
TEST_F(TableOperationKilledTest, AnAlterThatDropsRecordsKilledAtEveryStepIsWholeOrNotAtAll) {
  const std::string work = Dir.str() + "work/";
  std::vector<Row> kept;
  std::set<std::string> names;
  for (const Row& row : SeedRows) {
    if (names.insert(row.Values.at(2)).second) kept.push_back(row);
  }
  ASSERT_LT(kept.size(), SeedRows.size());
  for (const bool noBackup : {true, false}) {
    SCOPED_TRACE(noBackup ? "no backup" : "backup kept");
    bool finished = false;
    for (int n = 1; !finished && n < 200; ++n) {
      SCOPED_TRACE(n);
      FreshCopy();
      fs::remove_all(work);
      fs::create_directories(work);
      int status = 0;
      const char step = RunKilledAt(
          n,
          [&](TDataDirectory& directory) {
            DataEngine()->MaxTableIndexBufferSize = 1;
            directory.Session.SetPrivateDir(work);
            SetIndexBackupFault(KillStep);
            TDataCursor cursor(directory, false);
            cursor.SetTableName("Stock");
            cursor.Exclusive = true;
            MakeNamesUnique(cursor, noBackup, [this](TDataCursor& bound) {
              bound.SetProgressCallback(nullptr, [this](void*, int16_t) { KillStep("progress"); });
              bound.SetDataLostCallback(
                  nullptr, [this](void*, uint8_t, const std::string&, bool& go, bool& stop) {
                    KillStep("lost");
                    go = true;
                    stop = false;
                  });
            });
          },
          &status);
      finished = step == 0;
      ASSERT_EQ(status, finished ? 0 : 255 + SIGKILL);
      EXPECT_TRUE(test::FileNames(work).empty());

      TDataSession session(*Engine);
      TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
      std::vector<Row> rows;
      bool unique = false;
      {
        auto cursor = Cursor(*directory, "Stock");
        ASSERT_EQ(test::CodeOf([&] { cursor->OpenCursor(); }), 0);
        rows = test::ReadRows(*cursor, "");
        unique = cursor->GetIndexDef(2).GetUnique();
        cursor->CloseCursor(false);
      }
      EXPECT_EQ(rows, unique ? kept : SeedRows);
      if (finished) {
        EXPECT_TRUE(unique);
      }
      ExpectTable(*directory, "Stock", rows);
      std::set<std::string> files = TableFiles("Stock");
      if (unique && !noBackup) files.insert("Stock.ibk");
      EXPECT_EQ(test::FileNames(Db), files);
      if (!unique) {
        auto cursor = Cursor(*directory, "Stock");
        cursor->Exclusive = true;
        MakeNamesUnique(*cursor, true);
        ExpectTable(*directory, "Stock", kept);
      }
      session.CloseAllDirectories();
    }
    EXPECT_TRUE(finished);
  }
}

// The same alter, its old index file kept as the backup, where an older backup lies
// beside the table. Killed at every step (also those of putting the new backup in the
// older one's place), the table is whole under the old or the new index as above, and
// after the next open and the sweep of the folder's dead names a backup stays under
// the backup name: the older one unless the change committed, and then the older one
// or the new one (the index file as it was before the alter).
TEST_F(TableOperationKilledTest, AnAlterKilledAtEveryStepKeepsTheOlderIndexBackupOrTheNewOne) {
  const std::string work = Dir.str() + "work/";
  const std::string olderText = "an older backup";
  const std::vector<uint8_t> older(olderText.begin(), olderText.end());
  const std::vector<uint8_t> oldIndex = test::FileBytes(Seed + "Stock.idx");
  bool finished = false;
  bool replacedOlder = false;
  for (int n = 1; !finished && n < 200; ++n) {
    SCOPED_TRACE(n);
    FreshCopy();
    std::ofstream(Db + "Stock.ibk", std::ios::binary) << olderText;
    fs::remove_all(work);
    fs::create_directories(work);
    int status = 0;
    const char step = RunKilledAt(
        n,
        [&](TDataDirectory& directory) {
          directory.Session.SetPrivateDir(work);
          SetIndexBackupFault(KillStep);
          TDataCursor cursor(directory, false);
          cursor.SetTableName("Stock");
          cursor.Exclusive = true;
          MakeNamesUnique(cursor, false, [this](TDataCursor& bound) {
            bound.SetDataLostCallback(
                nullptr, [this](void*, uint8_t, const std::string&, bool& go, bool& stop) {
                  KillStep("lost");
                  go = true;
                  stop = false;
                });
          });
        },
        &status);
    finished = step == 0;
    ASSERT_EQ(status, finished ? 0 : 255 + SIGKILL);

    TDataSession session(*Engine);
    TDataDirectory* directory = session.OpenDirectory("", Db, false, false, false);
    bool unique = false;
    {
      auto cursor = Cursor(*directory, "Stock");
      ASSERT_EQ(test::CodeOf([&] { cursor->OpenCursor(); }), 0);
      unique = cursor->GetIndexDef(2).GetUnique();
      cursor->CloseCursor(false);
    }
    session.CloseAllDirectories();
    SweepTempFolder(Db);
    EXPECT_EQ(test::FileNames(Db), (std::set<std::string>{"Stock.dat", "Stock.idx", "Stock.blb",
                                                          "Stock.ibk"}))
        << step;
    const std::vector<uint8_t> backup = test::FileBytes(Db + "Stock.ibk");
    if (unique) {
      EXPECT_TRUE(backup == older || backup == oldIndex) << step;
      replacedOlder = replacedOlder || backup == oldIndex;
    } else {
      EXPECT_TRUE(backup == older) << step;
    }
    if (finished) {
      EXPECT_TRUE(unique);
      EXPECT_TRUE(backup == oldIndex);
    }
  }
  EXPECT_TRUE(finished);
  EXPECT_TRUE(replacedOlder);
}

}  // namespace
}  // namespace vizara
