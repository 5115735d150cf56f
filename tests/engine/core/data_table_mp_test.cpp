// The shared table between real processes: change detection, record and semaphore
// locks, exclusive opens, and a soak of several writers on one table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/core/error_codes.h"
#include "engine/core/table_format.h"
#include "tests/engine/core/child_process.h"
#include "tests/engine/core/table_builder.h"
#include "tests/engine/core/table_fakes.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

using test::ChildChannel;
using test::ChildProcess;
using test::ErrorOf;
using test::FakeDirectory;

// One process's view of a database: its directory (with the lock file) and one table.
struct Opened {
  // The lock file is opened before the table, and the name and the exclusive flag are set before
  // Open, which acts on them. If Open throws, the members already built are still destroyed.
  Opened(const std::string& path, const std::string& name, bool exclusive = false)
      : Directory(path) {
    Directory.OpenLocks();
    Table = std::make_unique<TDataTable>(&Directory);
    Table->TableName = name;
    Table->Exclusive = exclusive;
    Table->Open(false, true);
  }
  // Declared before the table that points to it, so the table is destroyed first and can still
  // reach its directory while closing.
  FakeDirectory Directory;
  std::unique_ptr<TDataTable> Table;
};

class DataTableProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::StartFastEngine(*engine);
    // Made before any child: the parent then holds no file open while it forks.
    FakeDirectory creator(dir.str());
    test::CreateTestTable(creator, "Orders");
  }
  void TearDown() override { engine->Shutdown(); }

  test::TempDir dir;
  TStandaloneEngine engine;
};

TEST_F(DataTableProcessTest, AnotherProcesssWritesAreSeenAtTheNextReadLock) {
  // A copy of the path is captured by value, so each child has its own and depends on nothing in
  // the fixture.
  const std::string path = dir.str();
  ChildProcess reader([path](ChildChannel& channel) {
    Opened db(path, "Orders");
    TDataTable& table = *db.Table;
    // One empty lock cycle takes in the current state of the files. Without it the first measured
    // lock could report a change merely because nothing had been read before.
    table.ReadLock();
    table.ReadUnlock();
    channel.Send('o');
    for (int step = 0; step < 3; ++step) {
      // Only the arrival of the letter counts. It holds the reader back until the parent knows
      // that the write has finished, so the test needs no sleeps.
      channel.Receive();
      const bool changed = table.ReadLock();
      const int32_t count = table.GetRecordCount();
      table.ReadUnlock();
      // Two results in one byte: 10 for a reported change plus the record count. 11 means changed
      // with one record, 1 means unchanged with one record.
      channel.Send(char((changed ? 10 : 0) + count));
    }
    return 0;
  });
  ChildProcess writer([path](ChildChannel& channel) {
    Opened db(path, "Orders");
    TDataTable& table = *db.Table;
    channel.Send('o');
    channel.Receive();
    table.WriteLock();
    test::AppendTestRecord(table, 1);
    // The changes must be written before the lock is released, or another process could take its
    // read lock and still find the old files.
    table.WriteChanges(false, false, false, false, false);
    table.WriteUnlock();
    channel.Send('d');
    channel.Receive();
    // Index pages alone.
    table.WriteLock();
    TPage* page = nullptr;
    // Asks for the page one past the last, so the index grows while the records stay as they are.
    table.GetIndexPage(nullptr, 0, table.GetLastIndexPage() + 1, page);
    // The mark makes WriteChanges write the page, so it is set before the page is handed back.
    page->Changed = true;
    table.ReleaseIndexPage(page);
    table.WriteChanges(false, false, false, false, false);
    table.WriteUnlock();
    channel.Send('d');
    return 0;
  });
  // Both children must have the table open before the first write. A reader that opened later
  // would take in the append while opening and see no change afterwards.
  ASSERT_EQ(reader.Receive(), 'o');
  ASSERT_EQ(writer.Receive(), 'o');

  writer.Send('a');
  ASSERT_EQ(writer.Receive(), 'd');
  reader.Send('r');
  EXPECT_EQ(reader.Receive(), 10 + 1) << "the append is reported";

  writer.Send('i');
  ASSERT_EQ(writer.Receive(), 'd');
  reader.Send('r');
  // The count is still 1, so only the change report can tell the reader about the new index page.
  EXPECT_EQ(reader.Receive(), 10 + 1) << "an index-only write is reported";

  // No write came in between, so a change that was reported once must not be reported again.
  reader.Send('r');
  EXPECT_EQ(reader.Receive(), 1) << "nothing changed since";
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_EQ(reader.Wait(), 0);
}

// The reader's records stay cached between its operations: only the data header's
// counter, which an in-place change moves and nothing else, tells it to drop them.
TEST_F(DataTableProcessTest, AnInPlaceChangeIsSeenAtTheNextReadLock) {
  const std::string path = dir.str();
  {
    // A block of its own closes the table and its files again before the children are forked.
    Opened db(path, "Orders");
    db.Table->WriteLock();
    test::AppendTestRecord(*db.Table, 5);
    db.Table->WriteChanges(false, false, false, false, false);
    db.Table->WriteUnlock();
  }
  // Takes one full read cycle and packs it into a byte: 100 for a reported change plus the
  // quantity. The largest result here is 109, which still fits a signed char.
  auto readQty = [](TDataTable& table) {
    const bool changed = table.ReadLock();
    TRecord* record = nullptr;
    table.GetRecordBuffer(nullptr, 1, false, 0, record);
    // The value is copied out first, because the buffer may not be used after its release.
    const int32_t qty = test::GetQty(*record);
    table.ReleaseRecordBuffer(record);
    table.ReadUnlock();
    return char((changed ? 100 : 0) + qty);
  };
  ChildProcess reader([path, readQty](ChildChannel& channel) {
    Opened db(path, "Orders");
    // This first read brings the record into the cache. Without it the later reads would come from
    // the file anyway and prove nothing about dropping stale records.
    channel.Send(readQty(*db.Table));
    for (int step = 0; step < 3; ++step) {
      channel.Receive();
      channel.Send(readQty(*db.Table));
    }
    return 0;
  });
  ChildProcess writer([path](ChildChannel& channel) {
    Opened db(path, "Orders");
    TDataTable& table = *db.Table;
    channel.Send('o');
    // Two rounds, because noticing the first change must also leave the reader ready to notice the
    // next one.
    for (int32_t qty : {7, 9}) {
      channel.Receive();
      table.WriteLock();
      TRecord* record = nullptr;
      table.GetRecordBuffer(nullptr, 1, false, 0, record);
      test::SetQty(*record, qty);
      table.ReleaseRecordBuffer(record);
      table.WriteChanges(false, false, false, false, false);
      table.WriteUnlock();
      channel.Send('d');
    }
    return 0;
  });
  // The first byte is already a reading, 5 with no change reported, and not a letter.
  ASSERT_EQ(reader.Receive(), 5);
  ASSERT_EQ(writer.Receive(), 'o');

  reader.Send('r');
  EXPECT_EQ(reader.Receive(), 5) << "nothing changed: the cached record stands";
  writer.Send('m');
  ASSERT_EQ(writer.Receive(), 'd');
  reader.Send('r');
  EXPECT_EQ(reader.Receive(), 100 + 7) << "the change is reported and read";
  writer.Send('m');
  ASSERT_EQ(writer.Receive(), 'd');
  reader.Send('r');
  EXPECT_EQ(reader.Receive(), 100 + 9) << "and the next one too";
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_EQ(reader.Wait(), 0);
}

TEST_F(DataTableProcessTest, RecordAndSemaphoreLocksAcrossProcesses) {
  const std::string path = dir.str();
  ChildProcess holder([path](ChildChannel& channel) {
    Opened db(path, "Orders");
    // Locks go by number: the table is empty and record 5 need not exist. A successful LockRecord
    // outside a write lock is followed by one ReadUnlock, and the record lock outlasts it.
    db.Table->LockRecord(5);
    db.Table->ReadUnlock();
    if (!db.Table->LockSemaphore(1024)) return 1;
    channel.Send('h');
    // Keeps both locks until the parent sends a letter. They are never released by hand; the end
    // of the process has to do it.
    channel.Receive();
    return 0;
  });
  ASSERT_EQ(holder.Receive(), 'h');

  // A failed expectation inside a child would not reach the parent, so each step returns its own
  // number and the exit code names the one that failed.
  ChildProcess contender([path](ChildChannel&) {
    Opened db(path, "Orders");
    TDataTable& table = *db.Table;
    // Small values keep the refusals short. Three retries of 20 ms give the lower limit of 60 ms
    // checked below.
    db.Directory.Session.LockRetryCount = 3;
    db.Directory.Session.LockWaitTime = 20;
    const auto start = std::chrono::steady_clock::now();
    if (ErrorOf([&] { table.LockRecord(5); }) != VIZARA_RECLOCKFAILED) return 2;
    // Three sleeps between four tries.
    if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(60)) return 3;
    // This asks about the table's own locks. The holder has record 5, but the failed attempt must
    // not leave an entry here.
    if (table.IsRecordLocked(5)) return 4;
    table.LockRecord(6);
    // Record 6 is held here and record 5 by the holder. The same call is repeated further down
    // with record 6 released, which shows that the holder's lock alone is enough for a refusal.
    if (ErrorOf([&] { table.LockTable(); }) != VIZARA_LOCKED) return 5;
    table.UnlockRecord(6);
    table.ReadUnlock();
    // Semaphores run from 1 to 1024. Numbers outside that range return false and raise no error.
    if (table.LockSemaphore(0) || table.LockSemaphore(1025)) return 6;
    if (table.LockSemaphore(1024)) return 7;
    // The neighbouring number is free, so each semaphore is a lock of its own.
    if (!table.LockSemaphore(1023)) return 8;
    // The all-records lock covers record 5 as well: refused while the holder keeps it.
    if (ErrorOf([&] { table.LockTable(); }) != VIZARA_LOCKED) return 9;
    return 0;
  });
  EXPECT_EQ(contender.Wait(), 0);
  holder.Send('e');
  EXPECT_EQ(holder.Wait(), 0);

  // The holder is gone, so everything it kept must be available at once.
  ChildProcess after([path](ChildChannel&) {
    Opened db(path, "Orders");
    db.Table->LockRecord(5);
    db.Table->ReadUnlock();
    if (!db.Table->LockSemaphore(1024)) return 1;
    // The record lock is given up before the whole table is locked. The semaphore is still held
    // and does not stand in the way.
    db.Table->UnlockRecord(5);
    db.Table->LockTable();
    return 0;
  });
  EXPECT_EQ(after.Wait(), 0);
}

TEST_F(DataTableProcessTest, AnExclusiveOpenKeepsOtherProcessesOut) {
  const std::string path = dir.str();
  ChildProcess owner([path](ChildChannel& channel) {
    Opened db(path, "Orders", true);
    // With no other process able to open the table there is nobody to coordinate with, so an
    // exclusive open has no lock object.
    if (db.Table->TableLocks != nullptr) return 1;
    channel.Send('x');
    channel.Receive();
    return 0;
  });
  ASSERT_EQ(owner.Receive(), 'x');
  ChildProcess other([path](ChildChannel&) {
    // Built by hand instead of with Opened, whose constructor would throw before the error could
    // be checked step by step.
    FakeDirectory directory(path);
    directory.OpenLocks();
    TDataTable table(&directory);
    table.TableName = "Orders";
    if (ErrorOf([&] { table.Open(false, true); }) != VIZARA_OSEACCES) return 1;
    if (table.Opened) return 2;
    // Deleting and renaming need the files to themselves, so they meet the same refusal as
    // opening.
    if (ErrorOf([&] { table.DeleteFiles(); }) != VIZARA_OSEACCES) return 3;
    if (ErrorOf([&] { table.Rename(&directory, "Sales", false); }) != VIZARA_OSEACCES) return 4;
    TDataTable exclusive(&directory);
    exclusive.TableName = "Orders";
    exclusive.Exclusive = true;
    if (ErrorOf([&] { exclusive.Open(false, true); }) != VIZARA_OSEACCES) return 5;
    return 0;
  });
  EXPECT_EQ(other.Wait(), 0);
  owner.Send('e');
  EXPECT_EQ(owner.Wait(), 0);
  // An ordinary open by the old name also shows that the refused delete and rename left the files
  // in place.
  ChildProcess later([path](ChildChannel&) {
    Opened db(path, "Orders");
    return db.Table->Opened ? 0 : 1;
  });
  EXPECT_EQ(later.Wait(), 0);
}

// ---------------------------------------------------------------------------------
// Soak: processes append, modify, read and delete records of one table at random for
// a few seconds, each under the table write lock (reads under the read lock), with
// strict change detection on. Each logs what it did; afterwards the table must hold
// exactly the records appended and not deleted, each with its last version, a hash
// that matches its body and a RecordID of its own.

constexpr int kSoakProcesses = 4;
constexpr auto kSoakTime = std::chrono::milliseconds(3000);

// The result is the child's exit code: 0 for success, 10 for a record whose hash does not fit, 11
// for a free slot that was not deleted, 12 for a log that could not be written.
int SoakBody(const std::string& path, const std::string& logName, int id) {
  // Here the writers really wait for each other: the engine's own lock waits.
  TDataEngine& engine = *DataEngine();
  // The engine is stopped and started again around the new values, because the child begins with
  // the engine its parent had already started.
  engine.Shutdown();
  // Several writers queue for one table, so waiting is normal here. A short retry limit would end
  // the soak with lock errors that say nothing about the data.
  engine.TableReadLockRetryCount = 32768;
  engine.TableWriteLockRetryCount = 32768;
  engine.TableTransLockRetryCount = 32768;
  engine.TableReadLockWaitTime = 1;
  engine.TableWriteLockWaitTime = 1;
  engine.TableTransLockWaitTime = 1;
  engine.Startup("vizara.lck");
  Opened db(path, "Orders");
  TDataTable& table = *db.Table;
  db.Directory.Session.StrictChangeDetection = true;
  std::ofstream log(logName);
  // Process id and child number together give each child its own sequence. Runs therefore differ
  // and cannot be replayed.
  std::mt19937 random(uint32_t(getpid()) * 7919u + uint32_t(id));
  const auto end = std::chrono::steady_clock::now() + kSoakTime;
  while (std::chrono::steady_clock::now() < end) {
    // Eight equal chances: 0 to 2 append, 3 and 4 modify, 5 deletes, 6 and 7 read.
    const int op = int(random() % 8);
    if (op >= 6) {
      // A read: the cache must show what the last writer wrote.
      table.ReadLock();
      const int32_t last = table.GetLastRecordNumber();
      if (last > 0) {
        TRecord* record = nullptr;
        // Picks a number from 1 to the last record, which may be a deleted slot. Those are exempt
        // from the hash check.
        table.GetRecordBuffer(nullptr, 1 + int32_t(random() % uint32_t(last)), false, 0, record);
        const bool bad = record->GetState() != kRecordStateDeleted &&
                         record->GetRecordHash() != test::BodyHash(*record);
        table.ReleaseRecordBuffer(record);
        if (bad) return 10;
      }
      table.ReadUnlock();
      continue;
    }
    table.WriteLock();
    // Read after the write lock is taken, so both numbers include what other processes have just
    // written.
    const int32_t last = table.GetLastRecordNumber();
    const int32_t count = table.GetRecordCount();
    int32_t n = 0;
    // Below ten records every write is an append. That keeps the table from running empty and
    // ensures that the remainder by the last number further down never divides by zero.
    if (count < 10 || op <= 2) {
      n = table.GetNextFreeRecord();
      table.LockRecord(n);
      TRecord* record = nullptr;
      table.GetRecordBuffer(nullptr, n, false, 0, record);
      // A number up to the last record is a reused slot and has to leave the free chain. With a
      // chain of 7, 3 and slot 7 taken, the head becomes 3. A number beyond the last is a new slot
      // and was never in the chain.
      if (n <= last) {
        if (record->GetState() != kRecordStateDeleted) return 11;
        table.SetFirstFreeRecord(record->GetNextFree());
      }
      record->SetState(0);
      record->SetRecordNumber(n);
      // Drawn under the write lock, so two processes cannot get the same number. Deleting a record
      // does not give its number back.
      const int32_t recordID = table.AdvanceNextRecordID();
      record->SetRecordID(recordID);
      record->Data[25] = 1;
      record->Data[26] = char('A' + id);
      // The quantity serves as the record's version and starts at 0; each modification adds one.
      test::SetQty(*record, 0);
      table.ReleaseRecordBuffer(record);
      table.IncRecordCount();
      log << "A " << recordID << "\n";
    } else {
      n = 1 + int32_t(random() % uint32_t(last));
      table.LockRecord(n);
      TRecord* record = nullptr;
      table.GetRecordBuffer(nullptr, n, false, 0, record);
      if (record->GetState() != kRecordStateDeleted) {
        const int32_t recordID = record->GetRecordID();
        if (op <= 4) {
          // The old version is read and raised under one write lock. If two writers ever started
          // from the same version, both would log the same number, and the evaluation would find
          // the pair twice.
          const int32_t version = test::GetQty(*record) + 1;
          test::SetQty(*record, version);
          log << "M " << recordID << " " << version << "\n";
        } else {
          record->SetState(kRecordStateDeleted);
          // The old head must be read before the next line replaces it. In the other order the
          // slot would point to itself and the rest of the chain would be lost.
          record->SetNextFree(table.DataFile->GetFirstFreeRecord());
          table.SetFirstFreeRecord(n);
          table.DecRecordCount();
          log << "D " << recordID << "\n";
        }
      }
      table.ReleaseRecordBuffer(record);
    }
    // Runs even when the chosen slot was already deleted and nothing changed. Writing comes before
    // both unlocks, so the next process finds finished data.
    table.WriteChanges(false, false, false, false, false);
    table.UnlockRecord(n);
    table.WriteUnlock();
  }
  log.flush();
  // A missing log line would later look like a lost record, so a write error in the log fails the
  // child.
  return log.good() ? 0 : 12;
}

TEST_F(DataTableProcessTest, SoakOfWritersKeepsEveryRecord) {
  // The logs get a folder of their own and stay out of the database directory.
  test::TempDir logs;
  const std::string path = dir.str();
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int i = 0; i < kSoakProcesses; ++i) {
    const std::string logName = logs.file("log" + std::to_string(i));
    children.push_back(std::make_unique<ChildProcess>(
        [path, logName, i](ChildChannel&) { return SoakBody(path, logName, i); }));
  }
  // Waiting starts only after all children are running; waiting inside the loop above would run
  // them one after another.
  for (auto& child : children) EXPECT_EQ(child->Wait(), 0);

  std::set<int32_t> appended;
  std::set<int32_t> deleted;
  std::map<int32_t, int32_t> lastVersion;
  // Holds each logged pair of RecordID and version. A second insert of the same pair means that
  // one modification overwrote another.
  std::set<std::pair<int32_t, int32_t>> versions;
  int operations = 0;
  for (int i = 0; i < kSoakProcesses; ++i) {
    std::ifstream in(logs.file("log" + std::to_string(i)));
    std::string kind;
    int32_t recordID = 0;
    while (in >> kind >> recordID) {
      ++operations;
      if (kind == "A") {
        EXPECT_TRUE(appended.insert(recordID).second) << "RecordID " << recordID << " twice";
      } else if (kind == "D") {
        EXPECT_TRUE(deleted.insert(recordID).second) << "deleted twice: " << recordID;
      } else {
        // Only modifications carry a version, so it is read here and not in the loop's condition.
        int32_t version = 0;
        in >> version;
        EXPECT_TRUE(versions.insert({recordID, version}).second)
            << "lost update of " << recordID << " at version " << version;
        // The logs are read file by file and not in order of time, so the highest version counts,
        // not the one read last.
        lastVersion[recordID] = std::max(lastVersion[recordID], version);
      }
    }
  }
  // Guards against a soak that passes because the children hardly got to work.
  EXPECT_GT(operations, 100);

  Opened db(path, "Orders");
  TDataTable& table = *db.Table;
  const int32_t last = table.GetLastRecordNumber();
  // Maps each RecordID found in the table to its version. A failed insert means that two slots
  // carry the same number.
  std::map<int32_t, int32_t> live;
  int32_t deletedSlots = 0;
  for (int32_t n = 1; n <= last; ++n) {
    TRecord* record = nullptr;
    ASSERT_TRUE(table.GetRecordBuffer(nullptr, n, false, 0, record));
    if (record->GetState() == kRecordStateDeleted) {
      ++deletedSlots;
    } else {
      EXPECT_EQ(record->GetRecordHash(), test::BodyHash(*record)) << "record " << n;
      EXPECT_TRUE(live.emplace(record->GetRecordID(), test::GetQty(*record)).second)
          << "RecordID " << record->GetRecordID() << " in two records";
    }
    table.ReleaseRecordBuffer(record);
  }
  // The counter kept in the table must agree with the records actually found.
  EXPECT_EQ(table.GetRecordCount(), int32_t(live.size()));
  for (int32_t recordID : appended) {
    if (deleted.count(recordID) != 0) {
      EXPECT_EQ(live.count(recordID), 0u) << "deleted record " << recordID << " is back";
    } else {
      ASSERT_EQ(live.count(recordID), 1u) << "record " << recordID << " was lost";
      // A record that was never modified has no entry, and the lookup then yields 0, the version
      // it was appended with.
      EXPECT_EQ(live[recordID], lastVersion[recordID]) << "record " << recordID;
    }
  }
  // The opposite direction: the table must not hold records that no log mentions.
  for (const auto& [recordID, version] : live) {
    EXPECT_EQ(appended.count(recordID), 1u) << "record " << recordID << " came from nowhere";
  }
  for (int32_t recordID : deleted) EXPECT_EQ(appended.count(recordID), 1u);
  // The free chain holds exactly the deleted slots.
  int32_t chain = 0;
  // Zero ends the chain. The comparison with the last number stops the walk if links ever form a
  // circle.
  for (int32_t n = table.DataFile->GetFirstFreeRecord(); n != 0 && chain <= last; ++chain) {
    TRecord* record = nullptr;
    ASSERT_TRUE(table.GetRecordBuffer(nullptr, n, false, 0, record));
    EXPECT_EQ(record->GetState(), kRecordStateDeleted);
    n = record->GetNextFree();
    table.ReleaseRecordBuffer(record);
  }
  EXPECT_EQ(chain, deletedSlots);
  // The table began empty and each append drew one number, so the last RecordID equals the number
  // of appends, whatever was deleted since.
  EXPECT_EQ(table.GetLastRecordID(), int32_t(appended.size()));
}

}  // namespace
}  // namespace vizara
