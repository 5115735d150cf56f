// The database directory in one process: its registry of shared tables, table names,
// transactions over its tables, and the in-memory database.
#include "engine/core/data_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/core/error_codes.h"
#include "engine/core/lock_file.h"
#include "engine/core/private_directory.h"
#include "platform/strings.h"
#include "platform/system.h"
#include "tests/engine/core/directory_test_support.h"
#include "tests/support/temp_dir.h"
#include "platform/false_warnings.h"

namespace vizara {
namespace {

using test::AppendSample;
using test::CreateSampleTable;
using test::DeleteSample;
using test::EngineErrorOf;
using test::FileBytes;
using test::ReadSampleQty;
using test::UpdateSample;

// Opens one local directory on a fresh temporary folder for each test and checks its registry, its
// files on disk and its error codes. Creating a table writes files but registers nothing; opening
// one puts it in SharedTables and counts its users, and releasing it counts them down again. A
// transaction marks tables of that registry and keeps their changes from the files until a commit.
// The later tests leave the folder behind: one group uses the in-memory database, which belongs to
// the engine, and another a scripted channel that records what a remote directory would send to a
// server.
class DataDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::StartQuickEngine(*engine);
    session = std::make_unique<TDataSession>(*engine);
    directory = session->OpenDirectory("Sales", dir.str(), false, false, false);
  }
  void TearDown() override {
    // The session goes first, since its directories and their locks still need a running engine.
    session.reset();
    engine->Shutdown();
  }

  // A shared open. The result belongs to the directory, and each call needs its own Release before
  // the table can go.
  TDataTable* Open(const std::string& name) {
    return directory->OpenTable(name, "", false, false, false, false, false, true);
  }
  void Release(TDataTable* table) { directory->ReleaseTable(table, false, false, false, false); }

  std::vector<char> Bytes(const std::string& file) { return FileBytes(dir.path() / file); }

  test::TempDir dir;
  TStandaloneEngine engine;
  std::unique_ptr<TDataSession> session;
  // Owned by the session. After CloseDirectory it dangles, so a test that closes it must not use
  // it again.
  TDataDirectory* directory = nullptr;
};

TEST_F(DataDirectoryTest, ALocalDirectoryOwnsItsLockFile) {
  ASSERT_NE(directory->DirectoryLocks, nullptr);
  EXPECT_FALSE(directory->ReadOnly);
  // The lock file is there as soon as the directory is open, before it has a table.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "vizara.lck"));
  EXPECT_EQ(directory->GetDisplayName(), RemoveTrailingPathDelim(dir.str()));
  EXPECT_FALSE(directory->IsMemory());
  EXPECT_TRUE(TSafeObject::IsValidObject(directory));
}

TEST_F(DataDirectoryTest, CreatedTablesAreListedWithoutExtension) {
  CreateSampleTable(*directory, "Orders");
  // The flag asks for a BLOB column, which gives the table a third file, .blb. Orders has none and
  // gets two files.
  CreateSampleTable(*directory, "Items", true);
  std::vector<std::string> names;
  directory->GetTableNames(names);
  // Sorted here so that the test does not depend on the order in which the names are listed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Items", "Orders"}));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "Items.blb"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "Orders.blb"));
  // Creating a table leaves it closed; it enters the registry when it is opened.
  EXPECT_TRUE(directory->SharedTables.empty());
}

TEST_F(DataDirectoryTest, OpeningRegistersAndTheLastReleaseFrees) {
  CreateSampleTable(*directory, "Orders");
  TDataTable* first = Open("Orders");
  // Case and extension do not matter to the lookup, so this finds the table opened as Orders and
  // raises its counts to 2.
  TDataTable* second = Open("orders.dat");
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->OpenCount, 2);
  EXPECT_EQ(first->CursorCount, 2);
  Release(first);
  ASSERT_EQ(directory->SharedTables.size(), 1u);
  // The second release brings the count from 1 to 0 and frees the table. The pointer is dead from
  // here on, so just the registry is checked.
  Release(first);
  EXPECT_TRUE(directory->SharedTables.empty());
}

TEST_F(DataDirectoryTest, KeptTablesStayOpenAfterTheLastRelease) {
  CreateSampleTable(*directory, "Orders");
  directory->KeepTablesOpen = true;
  TDataTable* table = Open("Orders");
  Release(table);
  ASSERT_EQ(directory->SharedTables.size(), 1u);
  EXPECT_TRUE(table->Opened);
  // No user is left, yet the table is still open and registered. This state, with a count of 0, is
  // the one that rename has to deal with further down.
  EXPECT_EQ(table->OpenCount, 0);
}

TEST_F(DataDirectoryTest, TheRegistryStaysSortedByName) {
  for (const char* name : {"Orders", "Customers", "Items"}) CreateSampleTable(*directory, name);
  Open("Orders");
  Open("Items");
  Open("Customers");
  std::vector<std::string> order;
  for (const auto& table : directory->SharedTables) order.push_back(table->TableName);
  EXPECT_EQ(order, (std::vector<std::string>{"Customers", "Items", "Orders"}));
  int index = -1;
  EXPECT_FALSE(directory->FindTable("Invoices", index));
  // For a name that is not found the index is the place where it would go. In Customers, Items,
  // Orders the name Invoices sorts before Items, so it is 1.
  EXPECT_EQ(index, 1);
}

TEST_F(DataDirectoryTest, AnExclusiveOpenOfATableInUseIsRefused) {
  CreateSampleTable(*directory, "Orders");
  Open("Orders");
  EXPECT_EQ(EngineErrorOf([&] {
              // The third argument asks for exclusive use, which the shared open above rules out.
              directory->OpenTable("Orders", "", true, false, false, false, false, true);
            }),
            VIZARA_OSEACCES);
}

TEST_F(DataDirectoryTest, OpeningAMissingTableRegistersNothing) {
  EXPECT_EQ(EngineErrorOf([&] { Open("Missing"); }), VIZARA_OSENOENT);
  // A failed open must take back its entry, or later lookups would find a table without files.
  EXPECT_TRUE(directory->SharedTables.empty());
}

TEST_F(DataDirectoryTest, ReleasingATableOfAnotherDirectoryIsRefused) {
  test::TempDir otherDir;
  TDataDirectory* other = session->OpenDirectory("Other", otherDir.str(), false, false, false);
  CreateSampleTable(*other, "Orders");
  TDataTable* foreign = other->OpenTable("Orders", "", false, false, false, false, false, true);
  // The table is looked up in the registry of the directory that is asked, and this one has no
  // Orders. The refusal must also leave the other directory's entry alone.
  EXPECT_EQ(EngineErrorOf([&] { Release(foreign); }), VIZARA_OSENOENT);
  EXPECT_EQ(other->SharedTables.size(), 1u);
}

TEST_F(DataDirectoryTest, TableExistsLooksAtTheRegistryThenAtTheFiles) {
  CreateSampleTable(*directory, "Orders");
  EXPECT_TRUE(directory->TableExists("Orders", false, false));
  EXPECT_TRUE(directory->TableExists("Orders.dat", false, false));
  // With the second argument true just the registry counts, so a table that exists on disk but is
  // closed gives false. After the open below the same call gives true.
  EXPECT_FALSE(directory->TableExists("Orders", true, false));
  Open("Orders");
  EXPECT_TRUE(directory->TableExists("Orders", true, false));
  EXPECT_FALSE(directory->TableExists("Invoices", false, false));
}

TEST_F(DataDirectoryTest, TableExistsIgnoresAPathInTheName) {
  test::TempDir elsewhere;
  TDataDirectory* other = session->OpenDirectory("Other", elsewhere.str(), false, false, false);
  CreateSampleTable(*other, "Secret");
  const std::string outside = elsewhere.str() + "Secret";
  // Without its path the name is Secret, and this folder has no such table.
  EXPECT_FALSE(directory->TableExists(outside, false, false));
  EXPECT_FALSE(directory->TableExists("../" + elsewhere.path().filename().string() + "/Secret",
                                      false, false));
  // The same name succeeds here because the path is dropped and this directory has a Secret of its
  // own, not because the path was followed.
  EXPECT_TRUE(other->TableExists(outside, false, false));
}

// Every operation keeps to the database folder: a directory part in a table name is
// dropped, so a name that walks out of the folder names a table inside it.
TEST_F(DataDirectoryTest, EveryOperationDropsAPathInTheName) {
  test::TempDir elsewhere;
  TDataDirectory* other = session->OpenDirectory("Other", elsewhere.str(), false, false, false);
  CreateSampleTable(*other, "Victim");
  const std::string walkOut = "../" + elsewhere.path().filename().string() + "/Victim";
  // Two ways to point at the other folder's table: climbing out with ".." and an absolute path.
  const std::vector<std::string> names = {walkOut, elsewhere.str() + "Victim"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // This folder has no Victim yet, so each operation reports a missing file. The checks at the
    // end of the loop show that the table next door was not touched.
    EXPECT_EQ(EngineErrorOf([&] { directory->DeleteTable(name); }), VIZARA_OSENOENT);
    EXPECT_EQ(EngineErrorOf([&] { Open(name); }), VIZARA_OSENOENT);
    EXPECT_EQ(EngineErrorOf([&] { directory->RenameTable(name, *directory, "Moved", false); }),
              VIZARA_OSENOENT);
    EXPECT_TRUE(std::filesystem::exists(elsewhere.path() / "Victim.dat"));
    EXPECT_TRUE(std::filesystem::exists(elsewhere.path() / "Victim.idx"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "Moved.dat"));

  // Creates Victim in this folder, although the name leads out of it. From here on both folders
  // have a table of that name.
  CreateSampleTable(*directory, walkOut);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "Victim.dat"));
  // Without its path the target is Victim too, so this renames the table to its own name. That is
  // accepted and not reported as a taken name.
  directory->RenameTable("Victim", *directory, "../" + walkOut, false);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "Victim.dat"));
  TDataTable* table = Open(elsewhere.str() + "Victim.dat");
  EXPECT_EQ(table->TableName, "Victim");
  Release(table);
  directory->DeleteTable(walkOut);
  // The delete reached this folder's table, and the one the path pointed at is still there.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "Victim.dat"));
  EXPECT_TRUE(std::filesystem::exists(elsewhere.path() / "Victim.dat"));
}

// A folder whose path and file names do not fit a short string is refused with the
// code of a path the system cannot find; a cut name would name another file.
TEST_F(DataDirectoryTest, NamesThatDoNotFitAreRefusedNotCut) {
  // Nested folders bring the path to 240 characters with its trailing "/": the lock
  // file name still fits, a table name of 16 characters with ".dat" does not.
  std::filesystem::path deep = dir.path();
  // Each pass adds a separator and up to 50 letters, and the last pass adds just what is left.
  // From 20 characters the path grows to 71, 122, 173 and 224, then 14 letters bring it to 239, or
  // 240 with the trailing "/".
  while (deep.string().size() + 1 < 240)
    deep /= std::string(std::min<std::size_t>(50, 240 - deep.string().size() - 2), 'd');
  std::filesystem::create_directories(deep);
  ASSERT_EQ(deep.string().size() + 1, 240u);
  TDataDirectory* longDir = session->OpenDirectory("Deep", deep.string() + "/", false, false, false);
  // The lock file's path has 240 + 10 = 250 characters and fits, so the directory opens for
  // writing as usual.
  EXPECT_FALSE(longDir->ReadOnly);
  // 240 + 16 + 4 = 260 characters do not fit. Short.dat below makes 249 and does.
  EXPECT_EQ(EngineErrorOf([&] { CreateSampleTable(*longDir, "Sixteen_Letters_"); }),
            VIZARA_OSENOENT);
  CreateSampleTable(*longDir, "Short");
  EXPECT_TRUE(std::filesystem::exists(deep / "Short.dat"));
  // The new name is refused before a file moves, so the table keeps its old one.
  EXPECT_EQ(EngineErrorOf([&] { longDir->RenameTable("Short", *longDir, "Sixteen_Letters_", false); }),
            VIZARA_OSENOENT);
  EXPECT_TRUE(std::filesystem::exists(deep / "Short.dat"));
  // Even the question whether the table exists raises the error here. A plain false would say that
  // the name was looked up.
  EXPECT_EQ(EngineErrorOf([&] { longDir->TableExists("Sixteen_Letters_", false, false); }),
            VIZARA_OSENOENT);

  // A 250-character folder cannot hold the lock file's name.
  const std::string tooDeep = std::string(250, 'x') + "/";
  // 250 letters, the "/" and the 10 characters of the lock file's name make 261. In the next case
  // the folder alone is already too long.
  EXPECT_EQ(EngineErrorOf([&] { session->OpenDirectory("Deeper", tooDeep, false, false, false); }),
            VIZARA_OSENOENT);
  EXPECT_EQ(EngineErrorOf([&] {
              session->OpenDirectory("Deepest", std::string(300, 'x') + "/", false, false, false);
            }),
            VIZARA_OSENOENT);
}

// A name that cannot name a table file of its own is refused by every operation: a
// long name is not cut into the name of another table, and an empty or dot name makes
// no hidden files.
TEST_F(DataDirectoryTest, NamesOfNoTableOfTheirOwnAreRefused) {
  const std::string sixty = "Orders" + std::string(54, 'x');
  CreateSampleTable(*directory, sixty);
  CreateSampleTable(*directory, "Keep");
  // The first 60 of its 300 characters are the name of an existing table, so a name cut at 60
  // would hit that table instead of being refused.
  const std::string longName = sixty + std::string(240, 'y');
  ASSERT_EQ(longName.size(), 300u);
  // "Keep/" has nothing left once its directory part is dropped, although a table Keep exists, and
  // ".dat" has nothing left without its extension.
  const std::vector<std::string> names = {longName, "", "  ", ".", "..", "/", "Keep/", ".dat"};
  for (const std::string& name : names) {
    SCOPED_TRACE("'" + name + "'");
    EXPECT_EQ(EngineErrorOf([&] { CreateSampleTable(*directory, name); }), VIZARA_OSENOENT);
    // Keep is a valid table in every round, so the error comes from the new name alone. The next
    // check turns this round and gives the bad name as the source.
    EXPECT_EQ(EngineErrorOf([&] { directory->RenameTable("Keep", *directory, name, false); }),
              VIZARA_OSENOENT);
    EXPECT_EQ(EngineErrorOf([&] { directory->RenameTable(name, *directory, "Moved", false); }),
              VIZARA_OSENOENT);
    EXPECT_EQ(EngineErrorOf([&] { directory->DeleteTable(name); }), VIZARA_OSENOENT);
    EXPECT_EQ(EngineErrorOf([&] { Open(name); }), VIZARA_OSENOENT);
    // Unlike the other operations this one raises nothing for a bad name: no such table can exist,
    // so the answer is false.
    EXPECT_FALSE(directory->TableExists(name, false, false));
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / (sixty + ".dat")));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "Keep.dat"));
  // The files that would appear if an extension were put straight after an empty name, "." or
  // "..".
  for (const char* hidden : {".dat", ".idx", "..dat", "...dat"})
    EXPECT_FALSE(std::filesystem::exists(dir.path() / hidden)) << hidden;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "Moved.dat"));
}

// A rename says what is wrong with its names and moves no file.
TEST_F(DataDirectoryTest, ARenameRefusesAMissingTableAndATakenName) {
  CreateSampleTable(*directory, "Orders");
  CreateSampleTable(*directory, "Archive");
  // Compared after each case, since a rename that replaced its target would leave a file of the
  // same name with other contents.
  const std::vector<char> archive = Bytes("Archive.dat");
  struct Case {
    const char* From;
    const char* To;
    int Code;
  };
  // The last case names Archive in another case and with an extension. It counts as taken all the
  // same, even where the file system tells the two spellings apart.
  const Case cases[] = {
      {"Missing", "Other", VIZARA_OSENOENT},
      {"Orders", "Archive", VIZARA_TABLEEXISTS},
      {"Orders", "archive.dat", VIZARA_TABLEEXISTS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.From) + " -> " + c.To);
    EXPECT_EQ(EngineErrorOf([&] { directory->RenameTable(c.From, *directory, c.To, false); }),
              c.Code);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "Orders.dat"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "Orders.idx"));
    EXPECT_EQ(Bytes("Archive.dat"), archive);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "Other.dat"));
  }
  // A table kept open by the directory is a table too.
  directory->KeepTablesOpen = true;
  // Opened and released at once, Archive stays in the registry without a user. The name must be
  // refused in this state too.
  Release(Open("Archive"));
  EXPECT_EQ(EngineErrorOf([&] { directory->RenameTable("Orders", *directory, "Archive", false); }),
            VIZARA_TABLEEXISTS);
}

TEST_F(DataDirectoryTest, TemporaryNamesAreTheProcesssOwnAndSkipTakenOnes) {
  // The process number in the name keeps two processes that share a folder from picking the same
  // one.
  const std::string prefix = "vz" + std::to_string(CurrentProcessId()) + "_";
  const std::string first = directory->MakeTempTableName();
  EXPECT_EQ(first.substr(0, prefix.size()), prefix);
  // The call uses up a number, so the next name would get the one after it. If it returns 5, the
  // loop makes files 6, 7 and 8, and the directory has to go on to 9.
  const uint32_t next = NextTempTableNumber() + 1;
  for (uint32_t n = next; n < next + 3; ++n) {
    std::ofstream(dir.path() / (prefix + std::to_string(n) + ".dat")) << "x";
  }
  // The name comes back with its extension, ready to be used as a file name.
  EXPECT_EQ(directory->MakeTempTableName(), prefix + std::to_string(next + 3) + ".dat");
}

TEST_F(DataDirectoryTest, RenameAndDeleteWorkOnClosedTables) {
  CreateSampleTable(*directory, "Orders");
  directory->RenameTable("Orders", *directory, "Archive", false);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "Archive.dat"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "Orders.dat"));
  TDataTable* table = Open("Archive");
  // A table in use cannot be deleted. The release that follows frees it, and the same call then
  // succeeds.
  EXPECT_EQ(EngineErrorOf([&] { directory->DeleteTable("Archive"); }), VIZARA_OSEACCES);
  Release(table);
  directory->DeleteTable("Archive");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "Archive.dat"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "Archive.idx"));
}

TEST_F(DataDirectoryTest, AKeptTableIsClosedBeforeItIsRenamed) {
  CreateSampleTable(*directory, "Orders");
  directory->KeepTablesOpen = true;
  Release(Open("Orders"));
  // The table has no user but its files are open, so it has to be closed before they can move.
  directory->RenameTable("Orders", *directory, "Archive", false);
  EXPECT_TRUE(directory->KeepTablesOpen);
  // One entry under the new name: the old one is gone, and the directory still keeps its tables
  // open.
  ASSERT_EQ(directory->SharedTables.size(), 1u);
  EXPECT_EQ(directory->SharedTables[0]->TableName, "Archive");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "Archive.idx"));
}

TEST_F(DataDirectoryTest, AReadOnlyDirectoryRefusesWritesAndTransactions) {
  test::TempDir lockedDir;
  {
    // The stream lives in a block of its own, so that the bytes are written and the file is closed
    // before its mode changes.
    std::ofstream lock(lockedDir.path() / "vizara.lck", std::ios::binary);
    const char empty[8] = {1, 0, 0, 0, 4, 0, 0, 0};
    lock.write(empty, 8);
  }
  // Has to happen before the directory is opened, because that is when it finds out whether it can
  // write to its lock file.
  chmod((lockedDir.path() / "vizara.lck").c_str(), 0444);
  TDataDirectory* locked = session->OpenDirectory("Locked", lockedDir.str(), false, false, false);
  EXPECT_TRUE(locked->ReadOnly);
  // Caught by hand, since EngineErrorOf gives just the code and the context is checked here as
  // well.
  try {
    CreateSampleTable(*locked, "Orders");
    FAIL() << "no error";
  } catch (const EVIZARAEngineError& error) {
    EXPECT_EQ(error.ErrorCode, VIZARA_OSEACCES);
    EXPECT_EQ(error.Context.Table, "Orders");
    EXPECT_EQ(error.Context.Database, locked->GetDisplayName());
  }
  const std::vector<std::string> orders{"Orders"};
  // A null list starts a transaction on all tables, a list on the named ones. Both ways have to
  // refuse. The cast gives the two list entries one type.
  for (const std::vector<std::string>* tables : {static_cast<const std::vector<std::string>*>(nullptr), &orders}) {
    SCOPED_TRACE(tables == nullptr ? "all tables" : "listed tables");
    try {
      locked->StartTransaction(false, tables);
      FAIL() << "started";
    } catch (const EVIZARAEngineError& error) {
      EXPECT_EQ(error.ErrorCode, VIZARA_OSEACCES);
      // No table is at fault here, so the context names the file that could not be locked.
      EXPECT_EQ(error.Context.Table, (lockedDir.path() / "vizara.lck").string());
      EXPECT_EQ(error.Context.Database, locked->GetDisplayName());
    }
    // A refused start must not leave the flag set, or the directory would seem to be in a
    // transaction.
    EXPECT_FALSE(locked->TransactionActive);
  }
}

TEST_F(DataDirectoryTest, RollbackLeavesAllThreeFilesAsTheyWere) {
  CreateSampleTable(*directory, "Orders", true);
  TDataTable* table = Open("Orders");
  for (int32_t qty = 1; qty <= 3; ++qty) AppendSample(*table, qty);
  // Taken after the appends and before the transaction, so these bytes are the state that a
  // rollback must bring back.
  const auto data = Bytes("Orders.dat");
  const auto index = Bytes("Orders.idx");
  const auto blob = Bytes("Orders.blb");

  directory->StartTransaction(false, nullptr);
  EXPECT_TRUE(directory->TransactionActive);
  EXPECT_TRUE(table->InTransaction);
  AppendSample(*table, 4);
  UpdateSample(*table, 1, 10);
  DeleteSample(*table, 2);
  // The three changes are not in the data file yet; they wait for a commit.
  EXPECT_EQ(Bytes("Orders.dat"), data);
  directory->Rollback(false);

  EXPECT_FALSE(directory->TransactionActive);
  EXPECT_FALSE(table->InTransaction);
  EXPECT_EQ(Bytes("Orders.dat"), data);
  EXPECT_EQ(Bytes("Orders.idx"), index);
  EXPECT_EQ(Bytes("Orders.blb"), blob);
  // The open table has to forget the changes as well as the files: the append and the delete are
  // undone, and record 1 is 1 again and not 10.
  EXPECT_EQ(table->GetRecordCount(), 3);
  EXPECT_EQ(ReadSampleQty(*table, 1), 1);
}

TEST_F(DataDirectoryTest, CommitWritesTheChangesAndEndsTheTransaction) {
  CreateSampleTable(*directory, "Orders");
  TDataTable* table = Open("Orders");
  AppendSample(*table, 1);
  directory->StartTransaction(false, nullptr);
  AppendSample(*table, 2);
  UpdateSample(*table, 1, 7);
  directory->Commit(false, true, false);
  EXPECT_FALSE(directory->TransactionActive);
  // Zero means that the table holds no lock, neither that of the transaction nor one taken for the
  // commit.
  EXPECT_EQ(table->TableLocks->LockState, 0);
  // The last release frees the table, so the open below reads the rows from the files and not from
  // memory.
  Release(table);

  TDataTable* reopened = Open("Orders");
  EXPECT_EQ(reopened->GetRecordCount(), 2);
  EXPECT_EQ(ReadSampleQty(*reopened, 1), 7);
  EXPECT_EQ(ReadSampleQty(*reopened, 2), 2);
}

TEST_F(DataDirectoryTest, ACommitWithoutEndKeepsTheTransactionAndItsLock) {
  CreateSampleTable(*directory, "Orders");
  TDataTable* table = Open("Orders");
  directory->StartTransaction(false, nullptr);
  AppendSample(*table, 1);
  // The second argument is false: the changes are written, but the transaction goes on and keeps
  // other writers out.
  directory->Commit(false, false, false);
  EXPECT_TRUE(directory->TransactionActive);
  EXPECT_TRUE(table->InTransaction);
  EXPECT_TRUE(table->TableLocks->Holds(kTableTransLocked));
  // The file is already as long as the table says it should be, so the new record is on disk
  // before the transaction ends.
  EXPECT_EQ(FileBytes(dir.path() / "Orders.dat").size(),
            std::size_t(table->GetDataFileSize()));
  // Nothing has changed since the last commit; this call is here to end the transaction and free
  // its lock.
  directory->Commit(false, true, false);
  EXPECT_FALSE(table->TableLocks->Holds(kTableTransLocked));
}

TEST_F(DataDirectoryTest, ACommitThatCannotWriteReloadsTheTableAndReports) {
  CreateSampleTable(*directory, "Orders", false, true, "pw");
  TDataTable* table = Open("Orders");
  AppendSample(*table, 1);
  const auto data = Bytes("Orders.dat");
  directory->StartTransaction(false, nullptr);
  AppendSample(*table, 2);
  UpdateSample(*table, 1, 9);
  // Every record write of this encrypted table now fails.
  engine->SetOnEncryptBlock([](TCipherContext&, uint8_t*) { throw std::runtime_error("full"); });
  EXPECT_ANY_THROW(directory->Commit(false, true, false));
  // Has to be gone before the append further down, which encrypts a record again.
  engine->SetOnEncryptBlock(nullptr);
  // A failed commit does not end the transaction; the caller still has to roll it back.
  EXPECT_TRUE(directory->TransactionActive);
  // Checked before the rollback: the failed commit itself has put the table back to one record
  // with quantity 1, not 9.
  EXPECT_EQ(table->GetRecordCount(), 1);
  EXPECT_EQ(ReadSampleQty(*table, 1), 1);
  directory->Rollback(false);
  EXPECT_EQ(Bytes("Orders.dat"), data);
  // Nothing of the failed commit is left to reach the files with a later write.
  AppendSample(*table, 3);
  Release(table);
  TDataTable* reopened = Open("Orders");
  // Records 1 and 3 are there. The 2 and the 9 of the failed commit would show here if they had
  // stayed in a buffer.
  EXPECT_EQ(reopened->GetRecordCount(), 2);
  EXPECT_EQ(ReadSampleQty(*reopened, 1), 1);
  EXPECT_EQ(ReadSampleQty(*reopened, 2), 3);
}

TEST_F(DataDirectoryTest, TablesOpenedDuringATransactionJoinIt) {
  CreateSampleTable(*directory, "Orders");
  CreateSampleTable(*directory, "Items");
  // No table is open at this point, so the transaction starts with an empty registry.
  directory->StartTransaction(false, nullptr);
  TDataTable* table = Open("Items");
  // Without this mark, changes to a table opened late would go to the files at once and a rollback
  // could not undo them.
  EXPECT_TRUE(table->InTransaction);
  directory->Rollback(false);
  EXPECT_FALSE(table->InTransaction);
}

TEST_F(DataDirectoryTest, ARestrictedTransactionTakesItsTablesInSlotOrder) {
  CreateSampleTable(*directory, "Beta");
  CreateSampleTable(*directory, "Alpha");
  CreateSampleTable(*directory, "Gamma");
  // Slots follow the first shared open: Beta 1, Alpha 2, Gamma 3.
  TDataTable* beta = Open("Beta");
  TDataTable* alpha = Open("Alpha");
  Open("Gamma");
  ASSERT_LT(beta->TableLocks->Slot, alpha->TableLocks->Slot);

  // Named in the opposite order to the slots, and once with a path and an extension, which are
  // dropped as elsewhere.
  const std::vector<std::string> tables = {"sub/Alpha.dat", "Beta"};
  directory->StartTransaction(false, &tables);
  EXPECT_TRUE(directory->RestrictedTransaction);
  ASSERT_EQ(directory->TransactionTables.size(), 2u);
  // Beta comes first because its slot is lower, whatever the list says. With one order for
  // everybody, two transactions cannot each hold a table that the other waits for.
  EXPECT_EQ(directory->TransactionTables[0], beta);
  EXPECT_EQ(directory->TransactionTables[1], alpha);
  EXPECT_TRUE(beta->TableLocks->Holds(kTableTransLocked));
  EXPECT_TRUE(alpha->TableLocks->Holds(kTableTransLocked));
  // A table outside the list can start a transaction of its own.
  TDataTable* gamma = directory->SharedTables[2].get();
  // Index 2 is Gamma, since the registry is sorted by name: Alpha, Beta, Gamma.
  EXPECT_FALSE(gamma->InTransaction);
  directory->Commit(false, true, false);
  EXPECT_FALSE(beta->TableLocks->Holds(kTableTransLocked));
  EXPECT_TRUE(directory->TransactionTables.empty());
}

TEST_F(DataDirectoryTest, ARestrictedTransactionOpensItsUnregisteredTables) {
  CreateSampleTable(*directory, "Orders");
  const std::vector<std::string> tables = {"Orders"};
  directory->StartTransaction(false, &tables);
  ASSERT_EQ(directory->TransactionTables.size(), 1u);
  TDataTable* table = directory->TransactionTables[0];
  EXPECT_TRUE(table->InTransaction);
  // The transaction opened the table for itself, so no user is counted, and that is how it can
  // tell that the table may go at the end.
  EXPECT_EQ(table->OpenCount, 0);
  directory->Rollback(false);
  // It goes again with the transaction.
  EXPECT_TRUE(directory->SharedTables.empty());
}

TEST_F(DataDirectoryTest, AFailedStartLeavesNoTransaction) {
  CreateSampleTable(*directory, "Orders");
  TDataTable* table = Open("Orders");
  // Another session of this process holds the table's transaction byte.
  TDataSession other(*engine);
  // The same folder through a second session gives a directory object of its own, with its own
  // locks, so the two get in each other's way as two programs would.
  TDataDirectory* otherDirectory = other.OpenDirectory("Sales", dir.str(), false, false, false);
  const std::vector<std::string> tables = {"Orders"};
  otherDirectory->StartTransaction(false, &tables);
  ASSERT_TRUE(otherDirectory->TransactionActive);

  // A transaction on all tables needs Orders too, and one table that cannot be locked is enough to
  // refuse it.
  EXPECT_EQ(EngineErrorOf([&] { directory->StartTransaction(false, nullptr); }),
            VIZARA_TRANSLOCK);
  EXPECT_FALSE(directory->TransactionActive);
  // Whatever the start had already marked is taken back, so the table can be used as before.
  EXPECT_FALSE(table->InTransaction);
  EXPECT_EQ(EngineErrorOf([&] { directory->StartTransaction(false, &tables); }),
            VIZARA_TRANSLOCK);
  EXPECT_FALSE(directory->TransactionActive);
  EXPECT_FALSE(table->InTransaction);
  otherDirectory->Rollback(false);
  // Succeeds as soon as the other side lets go, so the two failed starts left no lock behind.
  directory->StartTransaction(false, nullptr);
  EXPECT_TRUE(directory->TransactionActive);
  directory->Rollback(false);
}

TEST_F(DataDirectoryTest, ADestroyedDirectoryRollsBackItsTransaction) {
  CreateSampleTable(*directory, "Orders");
  TDataTable* table = Open("Orders");
  AppendSample(*table, 1);
  const auto data = Bytes("Orders.dat");
  directory->StartTransaction(false, nullptr);
  AppendSample(*table, 2);
  // Frees the directory and its tables, so both pointers are dead after this line; what follows
  // looks at the file and opens the folder again.
  session->CloseDirectory(directory, false);
  EXPECT_EQ(Bytes("Orders.dat"), data);
  // The directory transaction lock went with it.
  TDataDirectory* again = session->OpenDirectory("Sales", dir.str(), false, false, false);
  // A lock left behind by the closed directory would make this start fail.
  again->StartTransaction(false, nullptr);
  EXPECT_TRUE(again->TransactionActive);
  again->Rollback(false);
}

TEST_F(DataDirectoryTest, CursorsAndStatementsLeaveTheirListsAndGoWithTheDirectory) {
  struct Cursor : TDirectoryCursor {
    // Joins the list when it is built and leaves it when it is destroyed, so the list holds no
    // pointer to a dead cursor.
    Cursor(TDataDirectory* d, int* freed) : Directory(d), Freed(freed) { d->AddCursor(this); }
    ~Cursor() override {
      // This also runs while the directory frees its cursors, so the list changes under that work.
      // The directory must not walk it as if it stayed the same.
      Directory->RemoveCursor(this);
      ++*Freed;
    }
    void AttachServerThread(void* thread) override { Thread = thread; }
    TDataDirectory* Directory;
    int* Freed;
    void* Thread = nullptr;
  };
  struct Statement : TStatementHandle {
    Statement(TDataDirectory* d, int* freed) : Directory(d), Freed(freed) {
      d->AddStatement(this);
    }
    ~Statement() override {
      Directory->RemoveStatement(this);
      ++*Freed;
    }
    void SetCallbackThread(void* thread) override { Thread = thread; }
    TDataDirectory* Directory;
    int* Freed;
    void* Thread = nullptr;
  };
  int freed = 0;
  {
    auto own = std::make_unique<Cursor>(directory, &freed);
    EXPECT_EQ(directory->Cursors.size(), 1u);
  }
  EXPECT_TRUE(directory->Cursors.empty());
  // Not deleted in this test: a cursor or a statement still in its list is freed by the directory.
  auto* cursor = new Cursor(directory, &freed);
  auto* statement = new Statement(directory, &freed);
  int thread = 0;
  // One call hands the thread to the cursors and to the statements.
  directory->AttachServerThread(&thread);
  EXPECT_EQ(cursor->Thread, &thread);
  EXPECT_EQ(statement->Thread, &thread);
  session->CloseDirectory(directory, false);
  // One for the cursor that left its block, and two for the cursor and the statement freed with
  // the directory.
  EXPECT_EQ(freed, 3);
}

TEST_F(DataDirectoryTest, ProgressTextsNameTheTableAndItsPart) {
  std::vector<std::string> steps;
  // The handler gets the object pointer back as its first argument. The lambda captures nothing,
  // so the list has to travel that way.
  directory->SetProgressHandler(&steps, [](void* object, const std::string& text, uint16_t) {
    static_cast<std::vector<std::string>*>(object)->push_back(text);
  });
  directory->ReportProgress(dir.str() + "Orders.dat", 10);
  // The extension is recognised in capitals too.
  directory->ReportProgress(dir.str() + "Orders.IDX", 20);
  directory->ReportProgress("Orders.blb", 30);
  directory->ReportProgress("Orders.txt", 40);
  // Four reports give three texts: a file that is no part of a table is passed over.
  EXPECT_EQ(steps, (std::vector<std::string>{"Orders (data)", "Orders (indexes)", "Orders (BLOBs)"}));
}

TEST_F(DataDirectoryTest, TheMemoryDatabaseOutlivesItsSessions) {
  {
    TDataSession first(*engine);
    // The last argument selects the in-memory database, so the path stays empty.
    TDataDirectory* memory = first.OpenDirectory("Memory", "", false, false, true);
    CreateSampleTable(*memory, "Scratch");
    TDataTable* table = memory->OpenTable("Scratch", "", false, false, false, false, false, true);
    // The table is not released and the session ends with the block. The row has to survive both.
    AppendSample(*table, 5);
  }
  {
    TDataSession second(*engine);
    // The database is found under its name in another case, with the rows of the first session.
    TDataDirectory* memory = second.OpenDirectory("memory", "", false, false, true);
    ASSERT_TRUE(memory->TableExists("Scratch", false, false));
    TDataTable* table = memory->OpenTable("Scratch", "", false, false, false, false, false, true);
    EXPECT_EQ(ReadSampleQty(*table, 1), 5);
    std::vector<std::string> names;
    memory->GetTableNames(names);
    EXPECT_EQ(names, std::vector<std::string>{"Scratch"});
  }
  // With an empty path a table written to disk by mistake would land in the current folder.
  EXPECT_FALSE(std::filesystem::exists("Scratch.dat"));
}

// A server that is always there: records each request's code and items and answers
// from a queue of reply items.
class ScriptedChannel : public TSessionChannel {
 public:
  bool IsConnected() const override { return true; }
  bool IsLoggedIn() const override { return true; }
  int32_t GetServerVersion() const override { return Version; }
  // Counts how deep the lock is held. Zero at the end of a test means that each request that took
  // it gave it back.
  void EnterRequestLock() override { ++Locks; }
  void LeaveRequestLock() override { --Locks; }
  void EnsureConnected() override {}
  void ReconnectWithPrompt() override {}
  // Starts a new entry, with the code as its first text. Items are added to the newest entry, so a
  // code has to come before them.
  void SetRequestCode(uint16_t code) override { Requests.push_back({std::to_string(code)}); }
  uint16_t GetRequestCode() const override { return 0; }
  void BeginRequest() override {}
  void AddRequestItem(const void* bytes, int32_t length) override {
    const auto* b = static_cast<const uint8_t*>(bytes);
    std::string text;
    // Printable bytes stay as they are and others become their number in angle brackets. The
    // handle 7 in four bytes reads "<7><0><0><0>", while a byte of 65 would read "A".
    for (int32_t i = 0; i < length; ++i) {
      VZ_FALSE_WARNING_BEGIN("-Wrestrict")
      text += (b[i] >= 32 && b[i] < 127) ? std::string(1, char(b[i])) : "<" + std::to_string(b[i]) + ">";
      VZ_FALSE_WARNING_END
    }
    Requests.back().push_back(text);
  }
  void FinishRequest() override {}
  void SendRequest() override {}
  void ReceiveReply(uint16_t& kind) override { kind = 0; }
  void ExecuteRequest() override {}
  uint16_t GetReplyCode() const override { return 0; }
  std::vector<uint8_t> ReadReplyItem() override {
    // A read that the test did not plan for ends in an error instead of an invented reply.
    if (Replies.empty()) RaiseError(VIZARA_UNCOMPRESS);
    std::vector<uint8_t> item = Replies.front();
    Replies.erase(Replies.begin());
    return item;
  }
  void CheckReply() override {}
  void SendSessionParams() override {}
  void Connect() override {}
  void Login() override {}
  void Logout() override {}
  void StartPing() override {}
  void StopPing() override {}
  void Disconnect() override {}
  void FreeCipherContext() override {}

  // The directory asks for this to decide what a request holds; the test with the older server
  // lowers it.
  int32_t Version = 42500;
  int Locks = 0;
  std::vector<std::vector<std::string>> Requests;
  std::vector<std::vector<uint8_t>> Replies;
};

TEST_F(DataDirectoryTest, RemoteDirectoriesSendTheirRequestsItemByItem) {
  TDataSession remote(*engine);
  remote.SetRemote(true);
  auto owned = std::make_unique<ScriptedChannel>();
  // Kept because the session takes over the channel below. It stays good as long as the session
  // lives.
  ScriptedChannel* channel = owned.get();
  remote.SetChannel(std::move(owned));
  TDataDirectory* database = remote.OpenDirectory("Sales", "", false, true, false);
  // Set by hand, as no server gives one out here. It is the first item of each request that
  // follows.
  database->ServerHandle = 7;

  const std::vector<std::string> tables = {"Orders", "Items"};
  database->StartTransaction(false, &tables);
  EXPECT_TRUE(database->TransactionActive);
  // The listed tables are noted on this side too, although no file is opened for them.
  EXPECT_EQ(database->TransactionTables.size(), 2u);
  database->Commit(true, true, false);
  // The reply has to be queued before the call that reads it; a single 1 is read as true and a 0
  // as false.
  channel->Replies = {{1}};
  EXPECT_TRUE(database->Backup("sales.vbk", "Nightly", 6, {"Orders"}, true, false));
  channel->Replies = {{0}};
  EXPECT_FALSE(database->TableExists("Invoices", false, false));

  const std::vector<std::vector<std::string>> expected = {
      {"110", "<7><0><0><0>", "<2><0><0><0>", "Orders", "Items"},
      {"120", "<7><0><0><0>", "<1>", "<1>"},
      {"131", "<7><0><0><0>", "sales.vbk", "Nightly", "<6>", "<1><0><0><0>", "Orders", "<1>",
       "<0>"},
      {"450", "<7><0><0><0>", "Invoices"}};
  // Compares the whole record, so an extra request or item fails as well as a wrong one. In the
  // first entry the handle is followed by the number of tables, 2, and then by their names.
  EXPECT_EQ(channel->Requests, expected);
  EXPECT_EQ(channel->Locks, 0);
}

TEST_F(DataDirectoryTest, AnOlderServerGetsNoTransactionTableList) {
  TDataSession remote(*engine);
  remote.SetRemote(true);
  auto owned = std::make_unique<ScriptedChannel>();
  owned->Version = 40500;
  ScriptedChannel* channel = owned.get();
  remote.SetChannel(std::move(owned));
  TDataDirectory* database = remote.OpenDirectory("Sales", "", false, true, false);
  database->StartTransaction(false, nullptr);
  database->Rollback(false);
  // Both requests stop after the handle, which is 0 because the test sets none. Not even a count
  // of tables is sent.
  const std::vector<std::vector<std::string>> expected = {{"110", "<0><0><0><0>"},
                                                          {"130", "<0><0><0><0>"}};
  EXPECT_EQ(channel->Requests, expected);
}

TEST(MemoryDatabaseLifeTest, TheMemoryDatabaseEndsWithTheEngine) {
  {
    TStandaloneEngine engine;
    test::StartQuickEngine(*engine);
    {
      TDataSession session(*engine);
      // The session ends with its block, so the engine is shut down with no user left.
      CreateSampleTable(*session.OpenDirectory("Memory", "", false, false, true), "Scratch");
    }
    engine->Shutdown();
  }
  // A new engine in the same process. A database tied to the process instead of the engine would
  // still hold Scratch here.
  TStandaloneEngine engine;
  test::StartQuickEngine(*engine);
  {
    TDataSession session(*engine);
    EXPECT_FALSE(session.OpenDirectory("Memory", "", false, false, true)
                     ->TableExists("Scratch", false, false));
  }
  engine->Shutdown();
}

}  // namespace
}  // namespace vizara
