// The database component: opening through the default session, names and directories,
// the in-memory database, refused changes while open, transactions, and its data sets.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "components/database_component.h"
#include "components/engine_component.h"
#include "components/session_component.h"
#include "engine/core/data_directory.h"
#include "engine/core/engine_error.h"
#include "platform/db/data_set.h"
#include "tests/components/component_fixture.h"
#include "tests/support/temp_dir.h"

namespace vizara::components {
namespace {

using DatabaseComponentTest = ComponentTest;

// Nothing here opens a session or the engine: opening the database has to bring up both.
TEST_F(DatabaseComponentTest, OpensAFolderThroughTheDefaultSession) {
  test::TempDir folder;
  TVIZARADatabase database(nullptr);
  EXPECT_EQ(database.SessionName(), "Default");
  database.SetDatabaseName("MainDB");
  UseFolder(database, folder.str());
  database.SetKeepTablesOpen(false);
  // Counts handler calls, to show that one Open fires OnConnecting once.
  int connecting = 0;
  database.OnConnecting = [&](fw::TComponent*) { ++connecting; };
  database.Open();
  EXPECT_TRUE(database.Connected());
  EXPECT_EQ(connecting, 1);
  EXPECT_TRUE(Session()->Active());
  EXPECT_TRUE(Engine()->Active());
  // The lock file in the folder shows that the database really was opened on disk there.
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "vizara.lck"));
  EXPECT_FALSE(database.Handle()->IsMemory());
  database.Close();
  EXPECT_FALSE(database.Connected());
}

TEST_F(DatabaseComponentTest, NamesAndDirectoriesAreNormalised) {
  TVIZARADatabase database(nullptr);
  // The message shows a backslash although a slash was passed: the name is normalised first and
  // checked afterwards. The refused name is not kept.
  EXPECT_EQ(MessageOf([&] { database.SetDatabaseName("a/b"); }), "Database name 'a\\b' is not valid");
  EXPECT_EQ(database.DatabaseName(), "");
  // Slashes become backslashes and trailing ones are dropped. The remote name below loses its
  // leading one as well.
  database.SetDirectory("/srv/data//");
  EXPECT_EQ(database.Directory(), "\\srv\\data");
  database.SetRemoteDatabase("\\remote\\");
  EXPECT_EQ(database.RemoteDatabase(), "remote");
  // A directory alone is not enough; Open insists on a name.
  EXPECT_EQ(MessageOf([&] { database.Open(); }), "Database name is missing");
  database.SetDatabaseName("First");
  TVIZARADatabase second(nullptr);
  // Names are compared without regard to case, so "FIRST" collides with "First" within the
  // session.
  EXPECT_EQ(MessageOf([&] { second.SetDatabaseName("FIRST"); }), "Database name 'FIRST' already exists");
  // An unknown session name is accepted when set and refused only by Open, so components may be
  // set up in any order.
  second.SetSessionName("Nowhere");
  second.SetDatabaseName("Second");
  EXPECT_EQ(MessageOf([&] { second.Open(); }), "Session name 'Nowhere' is not valid");
}

TEST_F(DatabaseComponentTest, TemporaryDatabasesTakePathsAndGiveWay) {
  test::TempDir folder;
  const std::string path = folder.str();
  // No component exists for this folder, so the session makes a temporary one and connects it.
  TVIZARADatabase* temporary = Session()->OpenDatabase(ServedFolder(path));
  EXPECT_TRUE(temporary->Temporary());
  EXPECT_TRUE(temporary->Connected());
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "vizara.lck"));
  Session()->SetActive(true);
  Session()->CloseDatabase(temporary);  // kept: the session keeps connections
  EXPECT_EQ(Session()->FindDatabase(temporary->DatabaseName()), temporary);
  // With this off, a temporary database goes as soon as its last use ends.
  Session()->KeepConnections = false;
  TVIZARADatabase* memory = Session()->OpenDatabase("Memory");
  Session()->CloseDatabase(memory);
  // Looked up by name, because the pointer is no longer valid once the session has freed the
  // database.
  EXPECT_EQ(Session()->FindDatabase("Memory"), nullptr);  // freed with its last use
}

TEST_F(DatabaseComponentTest, MemoryInAnyCaseOpensTheInMemoryDatabase) {
  if (Remote()) GTEST_SKIP() << "a remote session's databases are all its server's";
  test::TempDir folder;
  TVIZARADatabase database(nullptr);
  database.SetDatabaseName("memory");
  // Given only to show that it is ignored: the name "memory" wins, and no lock file turns up in
  // the folder.
  database.SetDirectory(folder.str());
  database.Open();
  EXPECT_TRUE(database.Handle()->IsMemory());
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "vizara.lck"));
}

TEST_F(DatabaseComponentTest, ChangesWhileOpenAreRefused) {
  TVIZARADatabase database(nullptr);
  database.SetDatabaseName("Memory");
  test::TempDir folder;
  // In a remote run the database needs a folder, which must be set before Open since later changes
  // are refused.
  if (Remote()) UseFolder(database, folder.str());
  database.Open();
  const std::string open = "Cannot perform this operation on an open database";
  // The setters throw before changing anything, which the last line depends on: the name must
  // still be "Memory" to count as unchanged.
  EXPECT_EQ(MessageOf([&] { database.SetDirectory("x"); }), open);
  EXPECT_EQ(MessageOf([&] { database.SetDatabaseName("Other"); }), open);
  EXPECT_EQ(MessageOf([&] { database.SetRemoteDatabase("r"); }), open);
  EXPECT_EQ(MessageOf([&] { database.SetSessionName("S"); }), open);
  EXPECT_EQ(MessageOf([&] { database.SetKeepTablesOpen(false); }), open);
  database.SetDatabaseName("Memory");  // unchanged: nothing
}

TEST_F(DatabaseComponentTest, TransactionsNeedAnOpenDatabase) {
  TVIZARADatabase database(nullptr);
  database.SetDatabaseName("Memory");
  test::TempDir folder;
  if (Remote()) UseFolder(database, folder.str());
  // Commit has two different refusals, one for a closed database and one for an open one without a
  // transaction; the connection is checked first.
  EXPECT_EQ(MessageOf([&] { database.Commit(); }), "Cannot perform this operation on a closed database");
  database.Open();
  EXPECT_EQ(MessageOf([&] { database.Commit(); }), "Database 'Memory' has no active transaction");
  database.StartTransaction();
  EXPECT_TRUE(database.InTransaction());
  // Transactions do not nest. The refused second start leaves the first one active, so the
  // Rollback still has something to end.
  EXPECT_EQ(MessageOf([&] { database.StartTransaction(); }),
            "Database 'Memory' already has an active transaction");
  database.Rollback();
  EXPECT_FALSE(database.InTransaction());
}

// A database whose lock file cannot be written takes no writes: a transaction there
// would only hide that until the first post failed.
TEST_F(DatabaseComponentTest, ATransactionOnAReadOnlyDatabaseIsRefusedAtItsStart) {
  test::TempDir folder;
  TVIZARADatabase database(nullptr);
  database.SetDatabaseName("Locked");
  UseFolder(database, folder.str());
  // Opened and closed once so that the lock file exists; only then can its permissions be taken
  // away.
  database.Open();
  database.Close();
  const std::filesystem::path lockFile = folder.path() / "vizara.lck";
  // Replaces the whole permission set, leaving read access and no write access for anyone.
  std::filesystem::permissions(lockFile, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::group_read |
                                             std::filesystem::perms::others_read);
  database.Open();
  // Stops here if the database came up writable, as the rest would then test nothing.
  ASSERT_TRUE(database.Handle()->ReadOnly);
  try {
    database.StartTransaction();
    // Reached only if no exception came; FAIL also leaves the test at once.
    FAIL() << "started";
  } catch (const EVIZARAEngineError& error) {
    EXPECT_EQ(error.ErrorCode, VIZARA_OSEACCES);
    // A server's messages name its databases, not their files.
    const std::string named = Remote() ? "'" + FolderDatabase(folder.str()) + "'" : "vizara.lck";
    // The error must say what is locked: the lock file locally, the database's name through a
    // server.
    EXPECT_NE(std::string(error.what()).find(named), std::string::npos) << error.what();
  }
  EXPECT_FALSE(database.InTransaction());
}

// A data set that counts its closes, registered as a client of the database.
class CountingDataSet : public fw::TDataSet {
 public:
  // The database is borrowed and must outlive the data set, which unregisters from it when it
  // closes. Without an owner the object can live on the stack.
  CountingDataSet(TVIZARADatabase* database) : fw::TDataSet(nullptr), Database(database) {}
  // Closes here because in the base destructor the overrides below are already out of reach:
  // InternalClose would not run and the database would keep a dangling client.
  ~CountingDataSet() override { Close(); }
  TVIZARADatabase* Database;
  int Closes = 0;

 protected:
  // Eight zeroed bytes just to have a buffer; no record is ever read into it.
  fw::TRecordBuffer AllocRecordBuffer() override { return new uint8_t[8](); }
  void FreeRecordBuffer(fw::TRecordBuffer& buffer) override {
    delete[] buffer;
    buffer = nullptr;
  }
  // Every read reports the end, so the data set opens as an empty one and needs no real cursor.
  fw::TGetResult GetRecord(fw::TRecordBuffer, fw::TGetMode, bool) override { return fw::grEOF; }
  void InternalOpen() override {
    Opened = true;
    // Registration is what lets the database find and close this data set; InternalClose undoes
    // it.
    Database->RegisterClient(this);
  }
  void InternalClose() override {
    Opened = false;
    // Counted in InternalClose, which runs for a real close, whether asked for by the data set or
    // by its database.
    ++Closes;
    Database->UnRegisterClient(this);
  }
  bool IsCursorOpen() const override { return Opened; }
  void InternalInitFieldDefs() override {}
  void InternalFirst() override {}
  void InternalLast() override {}
  void InternalGotoBookmark(const uint8_t*) override {}
  void InternalSetToRecord(fw::TRecordBuffer) override {}
  void GetBookmarkData(fw::TRecordBuffer, uint8_t*) const override {}
  void SetBookmarkData(fw::TRecordBuffer, const uint8_t*) override {}
  fw::TBookmarkFlag GetBookmarkFlag(fw::TRecordBuffer) const override { return fw::bfCurrent; }
  void SetBookmarkFlag(fw::TRecordBuffer, fw::TBookmarkFlag) override {}
  void InternalDelete() override {}
  void InternalAddRecord(fw::TRecordBuffer, bool) override {}

 private:
  bool Opened = false;
};

TEST_F(DatabaseComponentTest, ClosingClosesItsDataSets) {
  TVIZARADatabase database(nullptr);
  database.SetDatabaseName("Memory");
  test::TempDir folder;
  if (Remote()) UseFolder(database, folder.str());
  database.Open();
  // Declared after the database and so destroyed before it, as their destructors may still need
  // it.
  CountingDataSet first(&database), second(&database);
  first.Open();
  second.Open();
  EXPECT_EQ(database.DataSetCount(), 2);
  database.Close();
  EXPECT_FALSE(first.Active());
  EXPECT_FALSE(second.Active());
  // One close each: a data set that was skipped or closed twice would change the sum.
  EXPECT_EQ(first.Closes + second.Closes, 2);
  EXPECT_EQ(database.DataSetCount(), 0);
}

}  // namespace
}  // namespace vizara::components
