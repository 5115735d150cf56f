/*
 * Exercises table handles against real files in a temporary directory: opening, locking,
 * transactions, encryption, renaming and the refusal of damaged headers. Two directory objects on
 * one path play two sessions of the same process, so a lock taken through one can be seen to block
 * the other. Refusals come as thrown engine errors, which ErrorOf turns into a code, with 0 for no
 * error; most lock calls therefore say nothing of refusal in their bool result. LockRecord leaves
 * the table's read lock held, so many tests follow it with ReadUnlock before they go on.
 */
#include "engine/core/data_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/error_codes.h"
#include "engine/core/index_format.h"
#include "engine/core/table_format.h"
#include "tests/engine/core/table_builder.h"
#include "tests/engine/core/table_fakes.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

using test::ErrorOf;
using test::FakeDirectory;

// The engine is started before the directories are made and shut down after they are gone. The
// tables themselves are locals of the test bodies, so they are destroyed before TearDown; they
// hold a raw pointer to their directory, which has to outlive them.
class DataTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::StartFastEngine(*engine);
    directory = std::make_unique<FakeDirectory>(dir.str());
    directory->OpenLocks();
    other = std::make_unique<FakeDirectory>(dir.str());
    other->OpenLocks();
  }
  void TearDown() override {
    directory.reset();
    other.reset();
    engine->Shutdown();
  }

  // Name and exclusive mode are set before Open because Open takes neither as an argument. If Open
  // throws, the unique_ptr destroys the half-opened table and the error passes on to the caller,
  // which the damaged header test relies on.
  std::unique_ptr<TDataTable> OpenTable(FakeDirectory& owner, const std::string& name,
                                        bool exclusive = false) {
    auto table = std::make_unique<TDataTable>(&owner);
    table->TableName = name;
    table->Exclusive = exclusive;
    table->Open(false, true);
    return table;
  }

  bool Exists(const std::string& name) const { return std::filesystem::exists(dir.file(name)); }

  test::TempDir dir;
  TStandaloneEngine engine;
  std::unique_ptr<FakeDirectory> directory;
  std::unique_ptr<FakeDirectory> other;
};

// BuildFileNames is called without opening anything, so no file need exist. The expected names
// join dir.str() and the file name directly, which requires dir.str() to end in a separator.
TEST_F(DataTableTest, ANameWithOrWithoutTheDataExtensionNamesTheSameFiles) {
  TDataTable plain(directory.get());
  plain.TableName = "Orders";
  plain.BuildFileNames(false);
  TDataTable extended(directory.get());
  extended.TableName = "Orders.dat";
  extended.BuildFileNames(false);
  EXPECT_EQ(plain.DataFile->FileName, dir.str() + "Orders.dat");
  EXPECT_EQ(plain.IndexFile->FileName, dir.str() + "Orders.idx");
  EXPECT_EQ(plain.BlobFile->FileName, dir.str() + "Orders.blb");
  EXPECT_EQ(extended.DataFile->FileName, plain.DataFile->FileName);
  EXPECT_EQ(extended.IndexFile->FileName, plain.IndexFile->FileName);
  EXPECT_EQ(extended.BlobFile->FileName, plain.BlobFile->FileName);
}

TEST_F(DataTableTest, CreateMakesTheFilesAndOpenReadsThem) {
  // The third argument asks for a BLOB field. That is what brings the .blb file into being;
  // "Plain" is made without it and gets two files.
  test::CreateTestTable(*directory, "Orders", true);
  EXPECT_TRUE(Exists("Orders.dat"));
  EXPECT_TRUE(Exists("Orders.idx"));
  EXPECT_TRUE(Exists("Orders.blb"));
  test::CreateTestTable(*directory, "Plain");
  EXPECT_FALSE(Exists("Plain.blb"));

  auto table = OpenTable(*directory, "Orders.dat");
  EXPECT_TRUE(table->Opened);
  EXPECT_EQ(table->OpenCount, 1);
  // The BLOB field is one of the three, not a fourth beside them.
  EXPECT_EQ(table->GetFieldCount(), 3);
  EXPECT_EQ(table->GetBlobFieldCount(), 1);
  EXPECT_EQ(table->GetDescription(), "Test");
  EXPECT_FALSE(table->RebuildIndex);
  EXPECT_FALSE(table->ReadOnly);
  ASSERT_NE(table->TableLocks, nullptr);
  // The table was opened as "Orders.dat", but the lock object carries the bare name, so handles
  // opened with and without the extension agree on it. LockState 0 shows that Open gives back
  // whatever lock it may have used.
  EXPECT_EQ(table->TableLocks->TableName, "Orders");
  EXPECT_EQ(table->TableLocks->LockState, 0);
  table->Close(false, false);
  EXPECT_FALSE(table->Opened);
  EXPECT_EQ(table->TableLocks, nullptr);
}

TEST_F(DataTableTest, AMissingIndexFileIsMadeAnew) {
  test::CreateTestTable(*directory, "Orders");
  // A missing index is the one loss that Open makes good by itself: it creates a new file and sets
  // RebuildIndex to tell the caller that the keys have to be built again. A missing data file is
  // an error instead.
  std::filesystem::remove(dir.file("Orders.idx"));
  auto table = OpenTable(*directory, "Orders");
  EXPECT_TRUE(table->RebuildIndex);
  EXPECT_TRUE(Exists("Orders.idx"));
}

TEST_F(DataTableTest, AShortIndexFileIsReportedNotReplaced) {
  test::CreateTestTable(*directory, "Orders");
  // 100 bytes are too few for what Open reads from the index. Unlike a missing file this one may
  // still hold something of value, so the open fails with a read error and the size stays at 100,
  // which shows that the file was neither extended nor made again.
  std::filesystem::resize_file(dir.file("Orders.idx"), 100);
  TDataTable table(directory.get());
  table.TableName = "Orders";
  EXPECT_EQ(ErrorOf([&] { table.Open(false, true); }), VIZARA_READERR);
  EXPECT_FALSE(table.Opened);
  // A failed open must not be counted, or a later Close would be matched against an open that
  // never took place.
  EXPECT_EQ(table.OpenCount, 0);
  EXPECT_EQ(std::filesystem::file_size(dir.file("Orders.idx")), 100u);
}

TEST_F(DataTableTest, AMissingDataFileFails) {
  TDataTable table(directory.get());
  table.TableName = "Nothing";
  EXPECT_EQ(ErrorOf([&] { table.Open(false, true); }), VIZARA_OSENOENT);
  EXPECT_FALSE(table.Opened);
}

TEST_F(DataTableTest, AReadOnlyDataFileOpensReadOnlyWithoutLocks) {
  test::CreateTestTable(*directory, "Orders");
  // The mode is changed after the table has been created, since creating it needs write access.
  ASSERT_EQ(chmod(dir.file("Orders.dat").c_str(), 0444), 0);
  auto table = OpenTable(*directory, "Orders");
  EXPECT_TRUE(table->ReadOnly);
  EXPECT_TRUE(table->ReadOnlyOnDisk);
  EXPECT_EQ(table->TableLocks, nullptr);
  // With no lock object there is nothing to lock, and both calls return false instead of throwing.
  // Code that works on a read-only table can therefore keep its usual lock calls.
  EXPECT_FALSE(table->ReadLock());
  EXPECT_FALSE(table->WriteLock());
  // Nothing is written to a read-only table.
  table->MarkHeadersChanged(true, true, true);
  EXPECT_NO_THROW(table->WriteChanges(true, true, true, true, true));
}

TEST_F(DataTableTest, CreateFailureDeletesOnlyWhatItCreated) {
  // An index file of that name, held open elsewhere: the index cannot be created.
  std::ofstream(dir.file("Orders.idx")) << "someone else's";
  TEngineFile holder;
  holder.FileName = dir.file("Orders.idx");
  holder.Open();
  TDataTable table(directory.get());
  table.TableName = "Orders";
  table.Exclusive = true;
  // CreateTable receives bare pointers into these two vectors, so they are named locals that live
  // until the call is over.
  const auto fields = test::TestFields(false);
  const auto indexes = test::TestIndexes();
  EXPECT_NE(ErrorOf([&] {
              table.CreateTable(0, 1, 0, false, "", "", 4096, 512, -1, 2, fields.data(), 0,
                                indexes.data());
            }),
            0);
  // The outcome to keep: the data file is gone although the call wanted to make it, while the
  // index file that was there before stays. A cleanup that removed files by name alone would
  // delete the index of somebody else.
  EXPECT_FALSE(table.Opened);
  EXPECT_FALSE(Exists("Orders.dat"));
  EXPECT_TRUE(Exists("Orders.idx"));
  holder.Close();
}

TEST_F(DataTableTest, RecordLocksAndTheAllRecordsLock) {
  test::CreateTestTable(*directory, "Orders");
  auto table = OpenTable(*directory, "Orders");
  auto second = OpenTable(*other, "Orders");

  // False is not a refusal here, as the next check finds the record locked. A refusal arrives as
  // an error code.
  EXPECT_FALSE(table->LockRecord(5));
  EXPECT_TRUE(table->IsRecordLocked(5));
  // A record lock is not counted: a second lock through the same table is refused as well. Record
  // numbers start at 1, so 0 is refused too.
  EXPECT_EQ(ErrorOf([&] { table->LockRecord(5); }), VIZARA_RECLOCKFAILED);
  EXPECT_EQ(ErrorOf([&] { table->LockRecord(0); }), VIZARA_RECLOCKFAILED);
  // Another session of this process waits its retries and gives up.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorOf([&] { second->LockRecord(5); }), VIZARA_RECLOCKFAILED);
  const auto waited = std::chrono::steady_clock::now() - start;
  // Three waits of 10 ms give the lower bound of 30 ms. There is no upper bound, because a loaded
  // machine may take longer, and the steady clock keeps changes of the system time out of the
  // measurement.
  EXPECT_GE(waited, std::chrono::milliseconds(3 * 10));
  // Its read lock was released on the way out.
  EXPECT_EQ(second->TableLocks->LockState, 0);
  // IsRecordLocked answers for the table's own locks. Record 5 is held through the first table at
  // this point, and the second still reports false.
  EXPECT_FALSE(second->IsRecordLocked(5));

  // A table that holds a record of its own cannot take the all-records lock, and it cannot release
  // record 6, which it does not hold.
  EXPECT_EQ(ErrorOf([&] { table->LockTable(); }), VIZARA_LOCKED);
  EXPECT_EQ(ErrorOf([&] { table->UnlockRecord(6); }), VIZARA_UNLOCKFAILED);
  // Gives back the read lock that LockRecord left behind; UnlockRecord releases the record and is
  // a separate step.
  table->ReadUnlock();
  table->UnlockRecord(5);
  EXPECT_FALSE(table->IsRecordLocked(5));
  EXPECT_FALSE(second->LockRecord(5));
  second->UnlockRecord(5);
  second->ReadUnlock();

  // A record far above the bitmap's first size grows it.
  EXPECT_FALSE(table->LockRecord(100000));
  EXPECT_TRUE(table->IsRecordLocked(100000));
  table->UnlockRecord(100000);
  table->ReadUnlock();

  EXPECT_FALSE(table->LockTable());
  EXPECT_TRUE(table->TableLocked);
  // Under the all-records lock a single record lock succeeds without being noted, so
  // IsRecordLocked(9) stays false and there is no record to unlock later. The other handle is
  // still refused record 9.
  EXPECT_FALSE(table->LockRecord(9));
  EXPECT_FALSE(table->IsRecordLocked(9));
  EXPECT_EQ(ErrorOf([&] { second->LockRecord(9); }), VIZARA_RECLOCKFAILED);
  second->ReadUnlock();
  EXPECT_EQ(ErrorOf([&] { second->LockTable(); }), VIZARA_LOCKED);
  // The all-records lock is not counted either: its holder is refused a second one, and after one
  // UnlockTable a further one fails.
  EXPECT_EQ(ErrorOf([&] { table->LockTable(); }), VIZARA_LOCKED);
  table->UnlockTable();
  EXPECT_EQ(ErrorOf([&] { table->UnlockTable(); }), VIZARA_UNLOCKFAILED);
  EXPECT_FALSE(second->LockRecord(9));
}

TEST_F(DataTableTest, Semaphores) {
  test::CreateTestTable(*directory, "Orders");
  auto table = OpenTable(*directory, "Orders");
  auto second = OpenTable(*other, "Orders");
  // Semaphore numbers run from 1 to 1024. The neighbours 0 and 1025 are turned down with false,
  // not with an error as for record locks.
  EXPECT_FALSE(table->LockSemaphore(0));
  EXPECT_FALSE(table->LockSemaphore(1025));
  EXPECT_TRUE(table->LockSemaphore(1024));
  EXPECT_TRUE(table->LockSemaphore(1));
  // The bitmap does not stop a second lock of the same semaphore: its byte does.
  EXPECT_FALSE(table->LockSemaphore(1024));
  EXPECT_FALSE(second->LockSemaphore(1024));
  EXPECT_TRUE(table->UnlockSemaphore(1024));
  // False because the unlock before it already released 1024. The second handle can then take it.
  EXPECT_FALSE(table->UnlockSemaphore(1024));
  EXPECT_TRUE(second->LockSemaphore(1024));
  // Semaphore 1 is the one this table still holds. 1024 now belongs to the other handle.
  table->UnlockAllSemaphores();
  EXPECT_TRUE(second->LockSemaphore(1));
}

// Follows one record through its states: locked, unlocked but deferred, locked again, deferred
// again, and released by the commit. Until the transaction ends other handles must not get at the
// record, or they could work on data that the transaction has not yet written.
TEST_F(DataTableTest, UnlocksInsideATransactionAreDeferred) {
  test::CreateTestTable(*directory, "Orders");
  auto table = OpenTable(*directory, "Orders");
  auto second = OpenTable(*other, "Orders");
  table->BeginTransaction();
  EXPECT_TRUE(table->InTransaction);
  table->LockRecord(5);
  table->ReadUnlock();
  table->UnlockRecord(5);
  // The unlock moves the record from the locked set to the deferred set. To its own table it
  // counts as unlocked, to the second handle it is still taken.
  EXPECT_FALSE(table->IsRecordLocked(5));
  EXPECT_TRUE(table->IsRecordUnlockDeferred(5));
  EXPECT_EQ(ErrorOf([&] { second->LockRecord(5); }), VIZARA_RECLOCKFAILED);
  // Locking it again needs no byte: it is still held.
  EXPECT_FALSE(table->LockRecord(5));
  EXPECT_TRUE(table->IsRecordLocked(5));
  EXPECT_FALSE(table->IsRecordUnlockDeferred(5));
  table->UnlockRecord(5);
  // A deferred record counts as held for the all-records lock.
  EXPECT_EQ(ErrorOf([&] { table->LockTable(); }), VIZARA_LOCKED);
  table->ReadUnlock();
  // The second argument ends the transaction and with it the deferral. With false, as further
  // down, the changes are committed while the transaction and its locks go on.
  table->CommitTransaction(false, true);
  EXPECT_FALSE(table->InTransaction);
  EXPECT_FALSE(table->IsRecordUnlockDeferred(5));
  EXPECT_FALSE(second->LockRecord(5));
  second->UnlockRecord(5);
  second->ReadUnlock();

  table->BeginTransaction();
  table->LockTable();
  table->UnlockTable();
  EXPECT_TRUE(table->TableUnlockDeferred);
  // The all-records lock goes through the same two states as a record: no longer locked for its
  // owner, yet still held against the others.
  EXPECT_FALSE(table->TableLocked);
  EXPECT_EQ(ErrorOf([&] { second->LockRecord(8); }), VIZARA_RECLOCKFAILED);
  // A commit that keeps the transaction keeps the deferred lock.
  table->CommitTransaction(false, false);
  EXPECT_TRUE(table->InTransaction);
  EXPECT_TRUE(table->TableUnlockDeferred);
  table->CommitTransaction(false, true);
  EXPECT_FALSE(table->TableUnlockDeferred);
  EXPECT_FALSE(second->LockRecord(8));
}

// A commit releases the bytes of many records in several calls: every one of them is
// free afterwards for another handle.
TEST_F(DataTableTest, ACommitReleasesTheLocksOfManyRecords) {
  test::CreateTestTable(*directory, "Orders");
  auto table = OpenTable(*directory, "Orders");
  auto second = OpenTable(*other, "Orders");
  // The locking loop steps by 1 while n is at most 20000, which takes it to 20001, and by 3 from
  // there: 20004, 20007 and so on up to 39999. That makes 20001 + 6666 = 26667 records, with two
  // free records in each gap.
  constexpr int32_t kRecords = 40000;
  table->BeginTransaction();
  // Every record of a long run, then every third beyond it: runs and gaps.
  for (int32_t n = 1; n <= kRecords; n += n <= kRecords / 2 ? 1 : 3) {
    table->LockRecord(n);
    table->ReadUnlock();
    table->UnlockRecord(n);
  }
  // Shows that the unlocks really were deferred. Without this the count of 0 after the commit
  // would prove nothing.
  EXPECT_TRUE(table->IsRecordUnlockDeferred(kRecords / 2));
  table->CommitTransaction(false, true);
  int32_t deferred = 0;
  // Failures are counted and checked once, so that a broken release gives one number instead of
  // thousands of messages.
  for (int32_t n = 1; n <= kRecords; ++n) deferred += table->IsRecordUnlockDeferred(n) ? 1 : 0;
  EXPECT_EQ(deferred, 0);
  int32_t refused = 0;
  for (int32_t n = 1; n <= kRecords; ++n) {
    // All 40000 numbers are probed, those in the gaps as well. After a refusal nothing is held, so
    // the loop moves on without unlocking.
    if (ErrorOf([&] { second->LockRecord(n); }) != 0) {
      ++refused;
      continue;
    }
    second->UnlockRecord(n);
    second->ReadUnlock();
  }
  EXPECT_EQ(refused, 0);
}

// Appends inside a transaction hold their records' bytes until it ends, also when
// the bytes are taken ahead of the appends: another handle finds each appended record
// locked and the records that were there before free, and once the transaction ends,
// by a commit or a rollback, every record byte is free again.
TEST_F(DataTableTest, AppendsInATransactionHoldTheirRecordsUntilItEnds) {
  test::CreateTestTable(*directory, "Orders");
  auto table = OpenTable(*directory, "Orders");
  auto second = OpenTable(*other, "Orders");
  // The probes below expect many refusals. Without retries and waits each of them returns at once.
  other->Session.LockRetryCount = 0;
  other->Session.LockWaitTime = 0;
  // These become records 1 to 5, written before the transaction starts, and stand for the records
  // that it must leave free.
  for (int32_t i = 0; i < 5; ++i) test::AppendTestRecord(*table, i);
  table->WriteChanges(false, false, false, false, false);
  // An append as a cursor makes it: the new record's byte, the record, the unlock.
  const auto append = [&] {
    // The number is one past the last record, so the lock is taken on a record that does not exist
    // yet. The read lock is given back before the append, and the final unlock is deferred by the
    // transaction.
    const int32_t n = table->GetLastRecordNumber() + 1;
    table->LockRecord(n);
    table->ReadUnlock();
    test::AppendTestRecord(*table, n);
    table->UnlockRecord(n);
    return n;
  };
  // Probes by taking the lock and giving it straight back. It tells about other handles as long as
  // the second table holds nothing itself, so each successful probe has to undo both locks.
  const auto free = [&](int32_t n) {
    if (ErrorOf([&] { second->LockRecord(n); }) != 0) return false;
    second->UnlockRecord(n);
    second->ReadUnlock();
    return true;
  };
  // One attempt at the all-records lock covers every record at once: a single record still held by
  // the first table is enough to refuse it.
  const auto allFree = [&] {
    if (ErrorOf([&] { second->LockTable(); }) != 0) return false;
    second->UnlockTable();
    return true;
  };

  table->BeginTransaction();
  int32_t last = 0;
  for (int32_t i = 0; i < 3000; ++i) last = append();
  // 5 records from before plus 3000 appends give 3005.
  ASSERT_EQ(last, 3005);
  // The sample takes the first append (6), the last (3005) and some between: 1029 is the 1024th
  // append and 1030 the 1025th.
  for (const int32_t n : {6, 7, 1029, 1030, 2000, 3005}) {
    EXPECT_FALSE(free(n)) << n;
    EXPECT_TRUE(table->IsRecordUnlockDeferred(n)) << n;
  }
  for (const int32_t n : {1, 5}) EXPECT_TRUE(free(n)) << n;
  // The table's own all-records lock is refused while it holds records.
  EXPECT_EQ(ErrorOf([&] { table->LockTable(); }), VIZARA_LOCKED);
  table->ReadUnlock();
  table->CommitTransaction(false, false);
  // The commit kept the transaction open, so the appended records are still held, and the next
  // append carries on at 3006.
  EXPECT_FALSE(free(6));
  EXPECT_FALSE(free(3005));
  EXPECT_EQ(append(), 3006);
  EXPECT_FALSE(free(3006));
  table->CommitTransaction(false, true);
  // The probe goes far past the last record, 3006, because bytes taken ahead of appends that were
  // never made have to be free again too. ASSERT stops at the first record still held.
  for (int32_t n = 1; n <= 5000; ++n) ASSERT_TRUE(free(n)) << n;
  EXPECT_TRUE(allFree());

  table->BeginTransaction();
  for (int32_t i = 0; i < 10; ++i) last = append();
  EXPECT_FALSE(free(last));
  EXPECT_FALSE(allFree());
  table->RollbackTransaction();
  EXPECT_TRUE(allFree());
  // The rolled back appends started at 3007; the range covers them and the numbers after them.
  for (int32_t n = 3000; n <= 5000; ++n) ASSERT_TRUE(free(n)) << n;

  // Records locked in the transaction that are not appends come and go as before.
  table->BeginTransaction();
  // Mixes an appended record with record 2, which was there before the transaction. Both must be
  // held until the commit, however they came to be locked.
  last = append();
  table->LockRecord(2);
  table->ReadUnlock();
  table->UnlockRecord(2);
  EXPECT_FALSE(free(2));
  EXPECT_FALSE(free(last));
  table->CommitTransaction(false, true);
  EXPECT_TRUE(allFree());
  table->Close(false, false);
  EXPECT_TRUE(allFree());
}

TEST_F(DataTableTest, ARollbackReleasesDeferredLocksAndDropsChanges) {
  test::CreateTestTable(*directory, "Orders");
  auto table = OpenTable(*directory, "Orders");
  auto second = OpenTable(*other, "Orders");
  table->BeginTransaction();
  test::AppendTestRecord(*table, 7);
  // Inside the transaction this write does not reach the data file for good: the size checked
  // below is that of an empty table.
  table->WriteChanges(false, false, false, false, false);
  table->LockRecord(3);
  table->UnlockRecord(3);
  table->RollbackTransaction();
  EXPECT_EQ(table->GetRecordCount(), 0);
  EXPECT_EQ(table->GetLastRecordNumber(), 0);
  // 512 bytes of header and two field descriptors of 768 bytes make 2048, which leaves no room for
  // a record.
  EXPECT_EQ(std::filesystem::file_size(dir.file("Orders.dat")),
            std::uintmax_t(512 + 2 * 768));
  EXPECT_FALSE(second->LockRecord(3));
}

TEST_F(DataTableTest, CloseReleasesTheRecordLocksItHolds) {
  test::CreateTestTable(*directory, "Orders");
  auto table = OpenTable(*directory, "Orders");
  auto second = OpenTable(*other, "Orders");
  // Neither the record nor the semaphore is released by hand, so it is left to Close to free both
  // for the second handle.
  table->LockRecord(7);
  table->LockSemaphore(3);
  table->Close(false, false);
  EXPECT_FALSE(second->LockRecord(7));
  EXPECT_TRUE(second->LockSemaphore(3));
}

TEST_F(DataTableTest, CloseReleasesDeferredUnlocksLeftByAFailedCommit) {
  test::CreateTestTable(*directory, "Orders");
  auto table = OpenTable(*directory, "Orders");
  auto second = OpenTable(*other, "Orders");
  // A transaction over a list of tables: the table holds its own transaction byte.
  directory->Restricted = true;
  table->BeginTransaction();
  // The plain comparison shows that the transaction bit is the only one set: starting the
  // transaction left no read or write lock behind.
  EXPECT_EQ(table->TableLocks->LockState, kTableTransLocked);
  table->LockRecord(5);
  table->UnlockRecord(5);
  ASSERT_TRUE(table->IsRecordUnlockDeferred(5));
  // What a commit that failed before it released its deferred locks leaves behind.
  table->InTransaction = false;
  table->Close(false, false);
  // The table's own list of deferred records has to be emptied along with the bytes. Otherwise a
  // table opened again would take record 5 for one it still holds.
  EXPECT_FALSE(table->IsRecordUnlockDeferred(5));
  EXPECT_FALSE(second->LockRecord(5));
  second->UnlockRecord(5);
  // The transaction byte went with the close as well.
  EXPECT_TRUE(second->TableLocks->TransLock());
}

TEST_F(DataTableTest, AWriterThatHoldsTheReadLockKeepsBoth) {
  test::CreateTestTable(*directory, "Orders");
  auto table = OpenTable(*directory, "Orders");
  auto second = OpenTable(*other, "Orders");
  directory->Session.StrictChangeDetection = true;
  table->ReadLock();
  table->WriteLock();
  // The write lock comes on top of the read lock and brings the transaction bit with it. Releasing
  // it must take away just those two bits, since the caller has not yet given up reading.
  EXPECT_EQ(table->TableLocks->LockState, kTableReadLocked | kTableWriteLocked | kTableTransLocked);
  EXPECT_EQ(ErrorOf([&] { second->ReadLock(); }), VIZARA_READLOCK);
  table->LockRecord(1);
  table->UnlockRecord(1);
  table->WriteUnlock();
  EXPECT_EQ(table->TableLocks->LockState, kTableReadLocked);
  EXPECT_EQ(ErrorOf([&] { second->WriteLock(); }), VIZARA_WRITELOCK);
  // One ReadUnlock is enough although both ReadLock and LockRecord asked for the read lock. Were a
  // second one needed, the write lock below would be refused.
  table->ReadUnlock();
  EXPECT_FALSE(second->WriteLock());
  second->WriteUnlock();
}

TEST_F(DataTableTest, ATableStaysOpenWhileCountedOpensRemain) {
  test::CreateTestTable(*directory, "Orders");
  auto table = OpenTable(*directory, "Orders");
  // A second Open on the same object raises the count, and the files stay open until as many
  // closes have followed. With KeepTablesOpen set even the last close leaves them open, unless its
  // second argument is true.
  table->Open(false, true);
  EXPECT_EQ(table->OpenCount, 2);
  table->Close(false, false);
  EXPECT_TRUE(table->Opened);
  table->Close(false, false);
  EXPECT_FALSE(table->Opened);
  directory->KeepTablesOpen = true;
  table->Open(false, true);
  table->Close(false, false);
  EXPECT_TRUE(table->Opened);
  table->Close(false, true);
  EXPECT_FALSE(table->Opened);
}

TEST_F(DataTableTest, EveryWriteMovesTheDataChangeCounter) {
  test::CreateTestTable(*directory, "Orders");
  auto writer = OpenTable(*directory, "Orders");
  auto reader = OpenTable(*other, "Orders");
  // ReadLock returns true when the table was changed by others since this handle last looked. Here
  // nothing has been written since the reader opened it.
  EXPECT_FALSE(reader->ReadLock());
  reader->ReadUnlock();

  writer->WriteLock();
  test::AppendTestRecord(*writer, 1);
  writer->WriteChanges(false, false, false, false, false);
  writer->WriteUnlock();
  EXPECT_TRUE(reader->ReadLock());
  EXPECT_EQ(reader->GetRecordCount(), 1);
  reader->ReadUnlock();
  // The reader caught up at the lock before, so the same change is not reported twice.
  EXPECT_FALSE(reader->ReadLock());
  reader->ReadUnlock();

  // An index page alone.
  const int32_t before = writer->GetDataUpdateCounter();
  writer->WriteLock();
  TPage* page = nullptr;
  // The last index page was 0, so this asks for page 1, which the reader finds as the last page
  // afterwards. Changed is set before the page is released, and it is that mark which makes
  // WriteChanges write it.
  ASSERT_TRUE(writer->GetIndexPage(nullptr, 0, writer->GetLastIndexPage() + 1, page));
  page->Changed = true;
  writer->ReleaseIndexPage(page);
  writer->WriteChanges(false, false, false, false, false);
  writer->WriteUnlock();
  EXPECT_GT(writer->GetDataUpdateCounter(), before);
  EXPECT_TRUE(reader->ReadLock());
  EXPECT_EQ(reader->GetLastIndexPage(), 1);
  reader->ReadUnlock();
}

TEST_F(DataTableTest, WritesInsideATransactionWaitForTheCommit) {
  test::CreateTestTable(*directory, "Orders");
  auto writer = OpenTable(*directory, "Orders");
  // File size serves as the witness: the write inside the transaction must leave it alone, and the
  // commit must make it grow.
  const auto size = std::filesystem::file_size(dir.file("Orders.dat"));
  writer->BeginTransaction();
  test::AppendTestRecord(*writer, 1);
  writer->WriteChanges(false, true, true, true, false);
  EXPECT_EQ(std::filesystem::file_size(dir.file("Orders.dat")), size);
  writer->CommitTransaction(false, true);
  EXPECT_GT(std::filesystem::file_size(dir.file("Orders.dat")), size);
  auto reader = OpenTable(*other, "Orders");
  EXPECT_EQ(reader->GetRecordCount(), 1);
}

TEST_F(DataTableTest, AnEncryptedTableNeedsItsPassword) {
  // The password goes into the session first, as both the creation and the later opens take place
  // in that session.
  directory->Session.AddPassword("secret");
  test::CreateTestTable(*directory, "Vault", false, true, "secret");
  auto table = OpenTable(*directory, "Vault");
  EXPECT_TRUE(table->IsEncrypted());
  EXPECT_EQ(table->GetPassword(), "secret");
  test::AppendTestRecord(*table, 42);
  table->WriteChanges(false, false, false, false, false);
  table->Close(false, false);

  table = OpenTable(*directory, "Vault");
  TRecord* record = nullptr;
  // The table was closed and opened again, so the value has to come out of the encrypted file. The
  // buffer is handed out to the caller and must be released.
  ASSERT_TRUE(table->GetRecordBuffer(nullptr, 1, false, 0, record));
  EXPECT_EQ(test::GetQty(*record), 42);
  table->ReleaseRecordBuffer(record);

  TDataTable stranger(other.get());
  stranger.TableName = "Vault";
  EXPECT_EQ(ErrorOf([&] { stranger.Open(false, true); }), VIZARA_NOTSUFFTABLERIGHTS);
  // The session of the second directory does not know the password. It is asked once, and the open
  // is then refused.
  EXPECT_EQ(other->Session.PasswordRequests, 1);
  EXPECT_FALSE(stranger.Opened);
}

TEST_F(DataTableTest, RenameAndDeleteMoveAllThreeFiles) {
  test::CreateTestTable(*directory, "Orders", true);
  {
    TDataTable table(directory.get());
    table.TableName = "Orders";
    // The new name may carry the data extension; it is taken off before the names of the three
    // files are built. The block ends the table object before the next one works on the same
    // files.
    table.Rename(directory.get(), "Sales.dat", false);
  }
  EXPECT_FALSE(Exists("Orders.dat"));
  EXPECT_TRUE(Exists("Sales.dat"));
  EXPECT_TRUE(Exists("Sales.idx"));
  EXPECT_TRUE(Exists("Sales.blb"));
  {
    TDataTable table(directory.get());
    table.TableName = "Sales";
    // The same name with true as the last argument turns the files into backups, with .dbk, .ibk
    // and .bbk in place of .dat, .idx and .blb.
    table.Rename(directory.get(), "Sales", true);
  }
  EXPECT_TRUE(Exists("Sales.dbk"));
  EXPECT_TRUE(Exists("Sales.ibk"));
  EXPECT_TRUE(Exists("Sales.bbk"));
  test::CreateTestTable(*directory, "Gone");
  TDataTable gone(directory.get());
  gone.TableName = "Gone";
  gone.DeleteFiles();
  EXPECT_FALSE(Exists("Gone.dat"));
  EXPECT_FALSE(Exists("Gone.idx"));
}

TEST_F(DataTableTest, AnExclusiveTableWritesItsChangesAtClose) {
  test::CreateTestTable(*directory, "Orders");
  auto table = OpenTable(*directory, "Orders", true);
  EXPECT_EQ(table->TableLocks, nullptr);
  // There is no WriteChanges after the append: with the table held exclusively the record may wait
  // in memory, and Close has to write it.
  test::AppendTestRecord(*table, 5);
  table->Close(false, false);
  auto reader = OpenTable(*other, "Orders");
  EXPECT_EQ(reader->GetRecordCount(), 1);
}

// A damaged header is refused by an exclusive open as by a shared one, before
// anything is read through it or written where it points; the files stay as they were.
TEST_F(DataTableTest, EveryOpenRefusesADamagedHeader) {
  test::CreateTestTable(*directory, "Orders", true);
  {
    auto table = OpenTable(*directory, "Orders", true);
    // Three records, so that the counts used as damage below, 40 records and a free record 9, both
    // lie beyond the end.
    for (int32_t qty = 1; qty <= 3; ++qty) test::AppendTestRecord(*table, qty);
    table->Close(false, false);
  }
  using Bytes = std::vector<uint8_t>;
  auto bytesOf = [&](const std::string& name) {
    std::ifstream in(dir.file(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  };
  auto put = [&](const std::string& name, const Bytes& bytes) {
    std::ofstream(dir.file(name), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  };
  const std::vector<std::string> names = {"Orders.dat", "Orders.idx", "Orders.blb"};
  std::vector<Bytes> pristine;
  // The copies are taken while the table is closed, when all changes have reached the files.
  for (const std::string& name : names) pristine.push_back(bytesOf(name));
  // Field n's descriptor follows the data header.
  auto field = [](int32_t n, std::size_t at) { return std::size_t(512 + 768 * (n - 1)) + at; };
  struct Case {
    const char* What;
    int File;  // into names
    std::function<void(Bytes&)> Damage;
    int Code;
  };
  // For the field cases field(2, at) is 512 + 768 * 1 + at, or 1280 + at, a place inside the
  // second descriptor. The expected code is the same for all but the locale, where the header is
  // well formed but names something that cannot be loaded.
  const Case cases[] = {
      {"records counted beyond the file", 0,
       [](Bytes& b) { PutI32(b.data() + common_header::kNextItem, 40); }, VIZARA_HEADERCORRUPT},
      {"a free record beyond the records", 0,
       [](Bytes& b) { PutI32(b.data() + common_header::kFirstFree, 9); }, VIZARA_HEADERCORRUPT},
      {"a field's offset moved", 0,
       [&](Bytes& b) { PutU16(b.data() + field(2, field_desc::kOffset), 50); },
       VIZARA_HEADERCORRUPT},
      {"a field's type lost", 0, [&](Bytes& b) { b[field(2, field_desc::kDataType)] = 0; },
       VIZARA_HEADERCORRUPT},
      {"a locale that is not there", 0,
       [](Bytes& b) { PutU32(b.data() + data_header::kLocaleID, 0x7FFF1234u); },
       VIZARA_CANNOTLOADLDDRV},
      {"a free index page before the first", 1,
       [](Bytes& b) { PutI32(b.data() + common_header::kFirstFree, -3); }, VIZARA_HEADERCORRUPT},
      {"a free BLOB block before the first", 2,
       [](Bytes& b) { PutI32(b.data() + common_header::kFirstFree, -7); }, VIZARA_HEADERCORRUPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // All three files are put back for each case, so one damage never adds to the one before it.
    for (std::size_t i = 0; i < names.size(); ++i) put(names[i], pristine[i]);
    Bytes damaged = pristine[std::size_t(c.File)];
    c.Damage(damaged);
    put(names[std::size_t(c.File)], damaged);
    for (const bool exclusive : {false, true}) {
      SCOPED_TRACE(exclusive ? "exclusive" : "shared");
      // The table returned by a wrongly successful open would be destroyed at once, and the code
      // would be 0. Both modes run on the same damaged files, which is sound because the bytes are
      // compared after each.
      EXPECT_EQ(ErrorOf([&] { OpenTable(*directory, "Orders", exclusive); }), c.Code);
      for (std::size_t i = 0; i < names.size(); ++i) {
        // Compared inside EXPECT_TRUE, so that a failure prints the file name and not the whole
        // content of two files.
        EXPECT_TRUE(bytesOf(names[i]) == (int(i) == c.File ? damaged : pristine[i])) << names[i];
      }
    }
  }
}

TEST_F(DataTableTest, ATemporaryExclusiveTableClosedWithDiscardDropsItsChanges) {
  test::CreateTestTable(*directory, "Scratch");
  auto table = std::make_unique<TDataTable>(directory.get());
  table->TableName = "Scratch";
  table->Exclusive = true;
  table->Temporary = true;
  table->Open(false, true);
  test::AppendTestRecord(*table, 5);
  // The first argument discards the pending record. Close must manage this without an error even
  // though the table still has unwritten changes.
  EXPECT_NO_THROW(table->Close(true, false));
  EXPECT_FALSE(table->Opened);
  // A temporary table's files go with their last handle.
  EXPECT_FALSE(Exists("Scratch.dat"));
}

}  // namespace
}  // namespace vizara
