// Transactions and backups of a directory as other processes see them: writers are
// kept out, readers see the last committed rows, and a commit shows up whole.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/core/error_codes.h"
#include "tests/engine/core/child_process.h"
#include "tests/engine/core/directory_test_support.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

using test::AppendSample;
using test::ChildChannel;
using test::ChildProcess;
using test::CreateSampleTable;
using test::EngineErrorOf;
using test::ReadSampleQty;
using test::UpdateSample;

// Plays a parent and a forked child against one database folder and checks what the child can read
// and lock while the parent is in the middle of a transaction or a backup. The tables are made and
// closed first, then the child is forked, and after that each side opens a session of its own.
// Single bytes over the child's channel set the order of the steps: the child waits for one before
// it looks, or reports that it is ready. Its verdict comes back as a byte or as its exit status,
// because a test failure noted in the child would not reach the parent.
class DirectoryProcessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The session closes its directory and tables while the engine still runs. The check on Active
    // covers a test that stopped before it started the engine.
    session.reset();
    if (engine->Active) engine->Shutdown();
  }

  // Tables Orders (quantities 10 and 20) and Items (empty), made and closed again, so
  // that no engine file is open when a child is forked.
  void MakeTables() {
    // Orders is not released here: the session is local, so its end closes the table and the
    // directory.
    TDataSession setup(*engine);
    TDataDirectory* directory = setup.OpenDirectory("Sales", dir.str(), false, false, false);
    CreateSampleTable(*directory, "Orders");
    CreateSampleTable(*directory, "Items");
    TDataTable* orders = directory->OpenTable("Orders", "", false, false, false, false, false, true);
    AppendSample(*orders, 10);
    AppendSample(*orders, 20);
  }

  // The pointer belongs to the session and dies with it in TearDown. Call this after the fork, so
  // that the child inherits no open files.
  TDataDirectory* OpenDirectory() {
    session = std::make_unique<TDataSession>(*engine);
    return session->OpenDirectory("Sales", dir.str(), false, false, false);
  }

  test::TempDir dir;
  TStandaloneEngine engine;
  std::unique_ptr<TDataSession> session;
};

// In a child: a session of its own on the same directory.
struct ChildSide {
  explicit ChildSide(const std::string& path)
      : Session(*DataEngine()),
        Directory(Session.OpenDirectory("Sales", path, false, false, false)) {}
  TDataTable* Open(const std::string& name) {
    return Directory->OpenTable(name, "", false, false, false, false, false, true);
  }
  // Must stay above Directory: members are initialised in the order they are declared, and
  // Directory is opened through this session.
  TDataSession Session;
  TDataDirectory* Directory;
};

TEST_F(DirectoryProcessTest, AnOpenTransactionKeepsWritersOutAndShowsReadersTheCommittedRows) {
  test::StartQuickEngine(*engine);
  MakeTables();
  const std::string path = dir.str();
  ChildProcess child([path](ChildChannel& channel) {
    // Waits until the parent has changed rows inside its transaction; looking earlier would prove
    // nothing.
    channel.Receive();
    ChildSide side(path);
    TDataTable* orders = side.Open("Orders");
    orders->ReadLock();
    // The parent has by now appended 30 and set record 1 to 100, so two records and a 10 mean that
    // the uncommitted rows stay hidden.
    const bool committedRows = orders->GetRecordCount() == 2 && ReadSampleQty(*orders, 1) == 10;
    orders->ReadUnlock();
    // The refused lock is not held, so no unlock follows it.
    const int refused = EngineErrorOf([&] { orders->WriteLock(); });
    channel.Send(committedRows && refused == VIZARA_WRITELOCK ? 'y' : 'n');
    channel.Receive();
    orders->ReadLock();
    const bool newRows = orders->GetRecordCount() == 3 && ReadSampleQty(*orders, 1) == 100 &&
                         ReadSampleQty(*orders, 3) == 30;
    orders->ReadUnlock();
    // With the transaction over, this process may write again.
    const int allowed = EngineErrorOf([&] {
      orders->WriteLock();
      orders->WriteUnlock();
    });
    channel.Send(newRows && allowed == 0 ? 'y' : 'n');
    return 0;
  });

  TDataDirectory* directory = OpenDirectory();
  TDataTable* orders = directory->OpenTable("Orders", "", false, false, false, false, false, true);
  directory->StartTransaction(false, nullptr);
  AppendSample(*orders, 30);
  UpdateSample(*orders, 1, 100);
  child.Send('g');
  EXPECT_EQ(child.Receive(), 'y');
  // The second argument ends the transaction, which frees the lock the child tries next.
  directory->Commit(false, true, false);
  child.Send('g');
  EXPECT_EQ(child.Receive(), 'y');
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(DirectoryProcessTest, ARestrictedTransactionKeepsWritersOutOfItsTablesOnly) {
  test::StartQuickEngine(*engine);
  MakeTables();
  const std::string path = dir.str();
  ChildProcess child([path](ChildChannel& channel) {
    channel.Receive();
    ChildSide side(path);
    TDataTable* orders = side.Open("Orders");
    TDataTable* items = side.Open("Items");
    const int ordersWrite = EngineErrorOf([&] { orders->WriteLock(); });
    // Items is not in the parent's list, so its lock is granted and has to be given back.
    const int itemsWrite = EngineErrorOf([&] {
      items->WriteLock();
      items->WriteUnlock();
    });
    orders->ReadLock();
    const bool reads = orders->GetRecordCount() == 2;
    orders->ReadUnlock();
    channel.Send(ordersWrite == VIZARA_WRITELOCK && itemsWrite == 0 && reads ? 'y' : 'n');
    return 0;
  });

  TDataDirectory* directory = OpenDirectory();
  const std::vector<std::string> tables = {"Orders"};
  directory->StartTransaction(false, &tables);
  // The parent opened no table itself; the transaction opened Orders, the one name in its list.
  AppendSample(*directory->TransactionTables[0], 30);
  child.Send('g');
  EXPECT_EQ(child.Receive(), 'y');
  EXPECT_EQ(child.Wait(), 0);
  // Comes after the child has ended, so the locks were held during all of its attempts.
  directory->Rollback(false);
}

TEST_F(DirectoryProcessTest, AReaderNeverSeesHalfOfACommit) {
  // Readers and the committer wait for each other here instead of giving up early.
  engine->TableReadLockRetryCount = 2000;
  // With 2000 retries a side that meets the other's lock tries again, so a short wait does not
  // become an error that ends the test.
  engine->TableWriteLockRetryCount = 2000;
  engine->TableTransLockRetryCount = 2000;
  engine->TableReadLockWaitTime = 1;
  engine->TableWriteLockWaitTime = 1;
  engine->TableTransLockWaitTime = 1;
  engine->Startup("vizara.lck");
  MakeTables();
  constexpr int32_t kAdded = 300;
  const std::string path = dir.str();
  ChildProcess child([path](ChildChannel& channel) {
    ChildSide side(path);
    TDataTable* orders = side.Open("Orders");
    TDataTable* items = side.Open("Items");
    channel.Send('r');
    // Both tables read under their read locks at once: either both show the commit or
    // neither does, and a table that shows it shows all of it.
    for (int round = 0; round < 100000; ++round) {
      orders->ReadLock();
      items->ReadLock();
      const int32_t orderCount = orders->GetRecordCount();
      const int32_t itemCount = items->GetRecordCount();
      bool whole = true;
      if (orderCount == 2 + kAdded) {
        // Rows 1 and 2 hold 10 and 20; from row 3 on the quantity equals the row number, so a row
        // not yet written shows up as a mismatch.
        for (int32_t n = 3; n <= orderCount && whole; ++n) whole = ReadSampleQty(*orders, n) == n;
      }
      items->ReadUnlock();
      orders->ReadUnlock();
      const bool before = orderCount == 2 && itemCount == 0;
      const bool after = orderCount == 2 + kAdded && itemCount == kAdded;
      // Counts of 302 and 300 are the finished commit, 2 and 0 the state before it. A mix such as
      // 302 and 0 fails.
      if (!whole || (!before && !after)) return 1;
      if (after) return 0;
      // Leave the writer a gap between two looks.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return 2;
  });
  ASSERT_EQ(child.Receive(), 'r');

  TDataDirectory* directory = OpenDirectory();
  TDataTable* orders = directory->OpenTable("Orders", "", false, false, false, false, false, true);
  TDataTable* items = directory->OpenTable("Items", "", false, false, false, false, false, true);
  directory->StartTransaction(false, nullptr);
  for (int32_t n = 3; n <= 2 + kAdded; ++n) {
    AppendSample(*orders, n);
    AppendSample(*items, n);
  }
  directory->Commit(false, true, false);
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(DirectoryProcessTest, ABackupKeepsWritersOutAndLetsReadersIn) {
  test::StartQuickEngine(*engine);
  MakeTables();
  const std::string path = dir.str();
  ChildProcess child([path](ChildChannel& channel) {
    channel.Receive();
    ChildSide side(path);
    TDataTable* orders = side.Open("Orders");
    const int write = EngineErrorOf([&] { orders->WriteLock(); });
    orders->ReadLock();
    const bool reads = ReadSampleQty(*orders, 2) == 20;
    orders->ReadUnlock();
    channel.Send(write == VIZARA_WRITELOCK && reads ? 'y' : 'n');
    return 0;
  });

  TDataDirectory* directory = OpenDirectory();
  struct Probe {
    ChildProcess* Child;
    bool Asked = false;
    char Answer = 0;
  } probe{&child};
  directory->SetProgressHandler(&probe, [](void* object, const std::string&, uint16_t) {
    auto* p = static_cast<Probe*>(object);
    // The child answers once, so a second question would wait for a byte that does not come.
    if (p->Asked) return;
    p->Asked = true;
    p->Child->Send('g');
    p->Answer = p->Child->Receive();
  });
  test::TempDir backupDir;
  // The child is asked from inside this call, while the backup is at work. Without a progress
  // report Answer stays 0 and the next check fails.
  EXPECT_TRUE(directory->Backup(backupDir.file("sales.vbk"), "", 0, {"Orders"}, false, false));
  EXPECT_EQ(probe.Answer, 'y');
  EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
}  // namespace vizara
