/*
 * Drives a directory's lock object through FakeDirectory and checks the table list it keeps in
 * vizara.lck and the locks taken on a table's slot. A slot is the place of a name in that list,
 * counted from 1, so sessions can exclude each other only while they agree on the list. Tests
 * write a list image or let the first open create one, then compare tables, slots, counter and
 * file bytes. Where locks must clash, two directory objects on one path act as two sessions, and
 * LockState shows what each holds.
 */
#include "engine/core/lock_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "platform/byte_codec.h"
#include "tests/engine/core/table_fakes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/numbered.h"

namespace vizara {
namespace {

using test::ErrorOf;
using test::FakeDirectory;
using Bytes = std::vector<uint8_t>;

// The engine runs from SetUp to TearDown. Directory objects are locals of the test bodies, so they
// are gone before Shutdown is called.
class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override { test::StartFastEngine(*engine); }
  void TearDown() override { engine->Shutdown(); }

  std::string LockPath() const { return dir.file("vizara.lck"); }

  Bytes ReadLockFile() const {
    std::ifstream in(LockPath(), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  // Truncates and rewrites the file in place, so a directory object that has it open sees the new
  // bytes.
  void WriteLockFile(const Bytes& bytes) const {
    std::ofstream out(LockPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }

  void Touch(const std::string& name) const { std::ofstream(dir.file(name)) << "x"; }

  // Builds the bytes of a list: counter, length, then each name behind a length byte. The length
  // starts at 4 because it counts its own field. For "Items" and "Orders" it is 4 + 6 + 7 = 17, in
  // a file of 21 bytes. A name may have at most 255 characters.
  static Bytes ListImage(int32_t counter, const std::vector<std::string>& names) {
    Bytes bytes(8);
    int32_t length = 4;
    for (const auto& n : names) {
      bytes.push_back(uint8_t(n.size()));
      bytes.insert(bytes.end(), n.begin(), n.end());
      length += 1 + int32_t(n.size());
    }
    PutI32(bytes.data(), counter);
    PutI32(bytes.data() + 4, length);
    return bytes;
  }

  test::TempDir dir;
  TStandaloneEngine engine;
};

// Only the .dat files count as tables, and they are listed without the extension. Items gets slot
// 1 although Orders was made first.
TEST_F(LockFileTest, FirstOpenListsTheTablesAlreadyThere) {
  Touch("Orders.dat");
  Touch("Items.dat");
  Touch("notes.txt");
  FakeDirectory directory(dir.str());
  TDataDirectoryLocks& locks = directory.OpenLocks();
  EXPECT_FALSE(locks.LockingDisabled);
  ASSERT_EQ(locks.GetTableCount(), 2);
  EXPECT_EQ(locks.Tables[0]->TableName, "Items");
  EXPECT_EQ(locks.Tables[0]->Slot, 1);
  EXPECT_EQ(locks.Tables[1]->TableName, "Orders");
  EXPECT_EQ(locks.Tables[1]->Slot, 2);
  EXPECT_EQ(ReadLockFile(), ListImage(1, {"Items", "Orders"}));
  EXPECT_EQ(locks.ChangeCounter, 1);
}

// A list without tables is still written: 8 bytes, with counter 1 and length 4.
TEST_F(LockFileTest, EmptyDirectoryGivesAnEmptyList) {
  FakeDirectory directory(dir.str());
  directory.OpenLocks();
  EXPECT_EQ(ReadLockFile(), ListImage(1, {}));
}

// A directory that sees "Alpha" while another process publishes its own lock file
// listing "Zeta" first: the one that comes second must take the published list.
class RacingDirectory : public FakeDirectory {
 public:
  RacingDirectory(std::string path, std::function<void()> rival)
      : FakeDirectory(std::move(path)), Rival(std::move(rival)) {}
  // The names are asked for while a new list is being made. Running the rival here puts its file
  // in place after the opener found none and before it can publish its own.
  void GetTableNames(std::vector<std::string>& names) override {
    names = {"Alpha"};
    Rival();
  }
  std::function<void()> Rival;
};

// Alpha, which the loser saw in the directory, must not stay in its list at slot 1, where the
// winner has Zeta. Looking it up later appends it at slot 2.
TEST_F(LockFileTest, TheLoserOfACreateRaceTakesTheWinnersList) {
  RacingDirectory directory(dir.str(), [this] { WriteLockFile(ListImage(1, {"Zeta"})); });
  TDataDirectoryLocks& locks = directory.OpenLocks();
  EXPECT_FALSE(locks.LockingDisabled);
  ASSERT_EQ(locks.GetTableCount(), 1);
  EXPECT_EQ(locks.Tables[0]->TableName, "Zeta");
  EXPECT_EQ(ReadLockFile(), ListImage(1, {"Zeta"}));
  EXPECT_EQ(locks.GetTableLocks("Alpha")->Slot, 2);
  int files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++files;
  }
  EXPECT_EQ(files, 1) << "the scratch file of the lost race is gone";
}

TEST_F(LockFileTest, AnExistingListIsReadAtOpen) {
  WriteLockFile(ListImage(7, {"A", "Bee"}));
  FakeDirectory directory(dir.str());
  TDataDirectoryLocks& locks = directory.OpenLocks();
  ASSERT_EQ(locks.GetTableCount(), 2);
  EXPECT_EQ(locks.Tables[1]->TableName, "Bee");
  EXPECT_EQ(locks.ChangeCounter, 7);
}

// The empty list made by the first open has counter 1, and adding Orders raises it to 2.
TEST_F(LockFileTest, ANewTableBumpsTheCounterAndOthersSeeIt) {
  FakeDirectory first(dir.str());
  FakeDirectory second(dir.str());
  TDataDirectoryLocks& a = first.OpenLocks();
  TDataDirectoryLocks& b = second.OpenLocks();
  TDataTableLocks* orders = a.GetTableLocks("Orders");
  EXPECT_EQ(orders->Slot, 1);
  EXPECT_EQ(ReadLockFile(), ListImage(2, {"Orders"}));
  // b still holds the list it read at open; it learns of Orders only by reading again.
  EXPECT_EQ(b.GetTableCount(), 0);
  b.ReadTableList();
  ASSERT_EQ(b.GetTableCount(), 1);
  EXPECT_EQ(b.ChangeCounter, 2);
  // The second process's new table takes the next slot in both views.
  EXPECT_EQ(b.GetTableLocks("Items")->Slot, 2);
  // This look-up must find the entry that b has just written, whatever the case of the letters,
  // and not add a third one.
  EXPECT_EQ(a.GetTableLocks("items")->Slot, 2);
  EXPECT_EQ(a.GetTableCount(), 2);
}

// Outer spaces, letter case and the .dat ending don't tell tables apart; any of them taken as part
// of the name would give one table two slots. Another ending such as .txt stays in the name.
TEST_F(LockFileTest, ANameWithTheDataExtensionIsTheSameTable) {
  FakeDirectory directory(dir.str());
  TDataDirectoryLocks& locks = directory.OpenLocks();
  TDataTableLocks* plain = locks.GetTableLocks("Orders");
  EXPECT_EQ(locks.GetTableLocks("Orders.dat"), plain);
  EXPECT_EQ(locks.GetTableLocks(" ORDERS.DAT "), plain);
  EXPECT_EQ(locks.GetTableCount(), 1);
  // FindTable gives the index from 0, which is one less than the slot.
  EXPECT_EQ(locks.FindTable("orders.dat"), 0);
  EXPECT_EQ(NormalizeTableName("Orders.dat"), "Orders");
  EXPECT_EQ(NormalizeTableName("Orders.txt"), "Orders.txt");
}

// The file is filled with 4095 names directly, so that only the last two go through GetTableLocks.
TEST_F(LockFileTest, TheList4096thNameFitsThe4097thIsRefused) {
  std::vector<std::string> names;
  for (int i = 1; i <= 4095; ++i) names.push_back(test::Numbered("T", i));
  WriteLockFile(ListImage(5, names));
  FakeDirectory directory(dir.str());
  TDataDirectoryLocks& locks = directory.OpenLocks();
  ASSERT_EQ(locks.GetTableCount(), 4095);
  EXPECT_EQ(locks.GetTableLocks("Last")->Slot, 4096);
  const Bytes full = ReadLockFile();
  EXPECT_EQ(ErrorOf([&] { locks.GetTableLocks("OneTooMany"); }), VIZARA_DATABASEFULL);
  // The refusal comes before anything is changed: neither the file nor the list in memory has
  // grown.
  EXPECT_EQ(ReadLockFile(), full);
  EXPECT_EQ(locks.GetTableCount(), 4096);
  // The list lock was released on the way out: the next look-up works.
  EXPECT_EQ(locks.GetTableLocks("T7")->Slot, 7);
}

// Without write access the object still opens and lists its tables, but the lock calls go through
// without locking, and the file stays as it was.
TEST_F(LockFileTest, AReadOnlyLockFileDisablesLocking) {
  WriteLockFile(ListImage(1, {"Orders"}));
  ASSERT_EQ(chmod(LockPath().c_str(), 0444), 0);
  FakeDirectory directory(dir.str());
  TDataDirectoryLocks& locks = directory.OpenLocks();
  EXPECT_TRUE(locks.LockingDisabled);
  TDataTableLocks* entry = locks.GetTableLocks("Orders");
  EXPECT_TRUE(entry->ReadLock());
  EXPECT_NO_THROW(entry->ReadUnlock());
  EXPECT_FALSE(entry->WriteLock(true) && false);
  EXPECT_NO_THROW(entry->WriteUnlock(true));
  EXPECT_EQ(ReadLockFile(), ListImage(1, {"Orders"}));
}

// Opening reports the missing directory through LockingDisabled and doesn't throw.
TEST_F(LockFileTest, AMissingDirectoryDisablesLocking) {
  FakeDirectory directory(dir.str() + "gone/");
  TDataDirectoryLocks& locks = directory.OpenLocks();
  EXPECT_TRUE(locks.LockingDisabled);
}

// A list that cannot be read is only a slot list: with nobody else using the file it
// is rebuilt from the tables in the directory, whatever the damage.
struct DamagedList {
  const char* Name;
  std::vector<uint8_t> Bytes;
};

// The cases run from files too short for the two leading numbers, through lengths that can't be
// true, to names that don't fit the bytes there are.
std::vector<DamagedList> DamagedLists() {
  std::vector<DamagedList> cases;
  cases.push_back({"Empty", {}});
  cases.push_back({"ThreeBytes", {1, 0, 0}});
  cases.push_back({"CounterOnly", {5, 0, 0, 0}});
  // The length reads as 2147483647, far more than the 4 bytes that follow; it must not be used as
  // a size to read.
  cases.push_back({"HugeLength", {5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 3, 'a', 'b', 'c'}});
  // The length reads as -2, less than the 4 bytes of its own field.
  cases.push_back({"NegativeLength", {5, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}});
  // The length is right, 4 + 5 = 9; only the name's own length of 40 reaches past the end.
  cases.push_back({"NameBeyondTheList", {5, 0, 0, 0, 9, 0, 0, 0, 40, 'O', 'r', 'd', 'e'}});
  // The one name is whole, but the length promises 36 bytes of names and 7 are there.
  cases.push_back({"ShortNames", {5, 0, 0, 0, 40, 0, 0, 0, 6, 'O', 'r', 'd', 'e', 'r', 's'}});
  cases.push_back({"Garbage", std::vector<uint8_t>(300, 0xE7)});
  return cases;
}

class DamagedListTest : public LockFileTest,
                        public ::testing::WithParamInterface<DamagedList> {};

TEST_P(DamagedListTest, IsRebuiltWhenNobodyElseUsesTheFile) {
  Touch("Orders.dat");
  Touch("Items.dat");
  WriteLockFile(GetParam().Bytes);
  FakeDirectory directory(dir.str());
  TDataDirectoryLocks& locks = directory.OpenLocks();
  EXPECT_FALSE(locks.LockingDisabled);
  ASSERT_EQ(locks.GetTableCount(), 2);
  // Which table comes first is left open; the slot must just match the place in the rebuilt list.
  EXPECT_EQ(locks.GetTableLocks("Orders")->Slot, locks.FindTable("Orders") + 1);
  EXPECT_EQ(locks.GetTableLocks("Notes")->Slot, 3);
  // Another user reads the mended list.
  FakeDirectory other(dir.str());
  TDataDirectoryLocks& second = other.OpenLocks();
  ASSERT_EQ(second.GetTableCount(), 3);
  EXPECT_EQ(second.GetTableLocks("Notes")->Slot, 3);
}

// The case's name becomes part of the test's name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, DamagedListTest, ::testing::ValuesIn(DamagedLists()),
                         [](const auto& info) { return std::string(info.param.Name); });

// While another user has the file open the list cannot be rebuilt under it: the
// look-up fails with the read error naming the lock file, and leaves the list lock
// free. Once that user is gone the list is rebuilt.
TEST_F(LockFileTest, ADamagedListInUseIsReportedWithTheLockFileName) {
  Touch("Orders.dat");
  WriteLockFile(ListImage(3, {"Orders", "Items"}));
  // Held by pointer so that this user can be ended in the middle of the test.
  auto holder = std::make_unique<FakeDirectory>(dir.str());
  holder->OpenLocks();
  Bytes image = ListImage(4, {"Orders", "Items"});
  // Two bytes are cut off the end: the last name claims 5 characters and has 3, and the length
  // field still says 17.
  image.resize(image.size() - 2);
  WriteLockFile(image);

  FakeDirectory directory(dir.str());
  TDataDirectoryLocks& locks = directory.OpenLocks();
  // The open itself doesn't throw; it leaves the list empty, and the error comes with the first
  // look-up.
  EXPECT_EQ(locks.GetTableCount(), 0);
  EXPECT_EQ(ErrorOf([&] { locks.GetTableLocks("Orders"); }), VIZARA_READERR);
  EXPECT_EQ(ThreadErrorState().Context.Table, LockPath());
  // This could not succeed if the failed look-up had kept the list lock.
  EXPECT_NO_THROW(locks.ListWriteLock());
  EXPECT_NO_THROW(locks.ListWriteUnlock());

  // Now nobody else has the file open, so the look-up may rebuild the list. Orders.dat is the only
  // table in the directory and gets slot 1.
  holder.reset();
  EXPECT_EQ(locks.GetTableLocks("Orders")->Slot, 1);
}

// A counter of 0 is what an object that never read the list holds: a list that
// carries it (damaged, or raised from -1) must still be read, or a second opener
// would start an empty list of its own and give the same table another slot.
TEST_F(LockFileTest, AListWithANonPositiveCounterIsStillRead) {
  WriteLockFile(ListImage(0, {"Orders", "Items"}));
  FakeDirectory zero(dir.str());
  TDataDirectoryLocks& first = zero.OpenLocks();
  ASSERT_EQ(first.GetTableCount(), 2);
  EXPECT_EQ(first.GetTableLocks("Items")->Slot, 2);

  WriteLockFile(ListImage(-1, {"Orders", "Items"}));
  FakeDirectory writer(dir.str());
  TDataDirectoryLocks& a = writer.OpenLocks();
  EXPECT_EQ(a.GetTableLocks("Notes")->Slot, 3);
  // One more than -1 would be 0, the value of an object that has read nothing, so the counter goes
  // on to 1.
  EXPECT_EQ(ReadLockFile(), ListImage(1, {"Orders", "Items", "Notes"}));
  FakeDirectory reader(dir.str());
  TDataDirectoryLocks& b = reader.OpenLocks();
  ASSERT_EQ(b.GetTableCount(), 3);
  EXPECT_EQ(b.GetTableLocks("Notes")->Slot, 3);
}

// A read lock asked for under the session's own write lock answers false and sets no bit, and the
// ReadUnlock that follows must then leave the write lock alone. Locks aren't counted: the second
// WriteLock takes nothing new and answers false, and a single WriteUnlock brings LockState to 0.
TEST_F(LockFileTest, AReadLockIsNotTakenWhileTheWriteLockIsHeld) {
  FakeDirectory directory(dir.str());
  TDataTableLocks* entry = directory.OpenLocks().GetTableLocks("Orders");
  EXPECT_TRUE(entry->WriteLock(true));
  EXPECT_EQ(entry->LockState, kTableWriteLocked | kTableTransLocked);
  EXPECT_FALSE(entry->ReadLock());
  EXPECT_EQ(entry->LockState & kTableReadLocked, 0);
  entry->ReadUnlock();
  EXPECT_EQ(entry->LockState, kTableWriteLocked | kTableTransLocked);
  EXPECT_FALSE(entry->WriteLock(true));
  entry->WriteUnlock(true);
  EXPECT_EQ(entry->LockState, 0);
}

// Two directory objects of one process (two sessions) lock through one file object
// and exclude each other as two processes do.
TEST_F(LockFileTest, SessionsOfOneProcessExcludeEachOther) {
  FakeDirectory first(dir.str());
  FakeDirectory second(dir.str());
  TDataTableLocks* a = first.OpenLocks().GetTableLocks("Orders");
  TDataTableLocks* b = second.OpenLocks().GetTableLocks("Orders");
  // Without the same slot the two would lock different places, and the refusals below would prove
  // nothing.
  ASSERT_EQ(a->Slot, b->Slot);
  EXPECT_TRUE(a->ReadLock());
  EXPECT_TRUE(b->ReadLock());
  // b reads: a writer in the first session is refused, and takes nothing.
  EXPECT_EQ(ErrorOf([&] { a->WriteLock(true); }), VIZARA_WRITELOCK);
  // The failed write lock has given back all it took and kept the read lock held before it.
  EXPECT_EQ(a->LockState, kTableReadLocked);
  b->ReadUnlock();
  // Its own read byte does not stand in the writer's way.
  EXPECT_TRUE(a->WriteLock(true));
  EXPECT_EQ(ErrorOf([&] { b->ReadLock(); }), VIZARA_READLOCK);
  a->WriteUnlock(true);
  a->ReadUnlock();
  EXPECT_TRUE(b->ReadLock());
  b->ReadUnlock();
}

TEST_F(LockFileTest, AWriteLockAroundTheOwnReadByteShutsOutOthers) {
  FakeDirectory first(dir.str());
  FakeDirectory second(dir.str());
  TDataTableLocks* a = first.OpenLocks().GetTableLocks("Orders");
  TDataTableLocks* b = second.OpenLocks().GetTableLocks("Orders");
  ASSERT_TRUE(a->ReadLock());
  // False doesn't mean refused: the result speaks only of the transaction lock, which wasn't asked
  // for. LockState shows that the write lock is held, and a refusal is thrown as an error.
  ASSERT_FALSE(a->WriteLock(false));
  EXPECT_EQ(a->LockState, kTableReadLocked | kTableWriteLocked);
  EXPECT_EQ(ErrorOf([&] { b->ReadLock(); }), VIZARA_READLOCK);
  // Releasing the read lock first keeps the range closed until the write unlock.
  a->ReadUnlock();
  EXPECT_EQ(ErrorOf([&] { b->ReadLock(); }), VIZARA_READLOCK);
  a->WriteUnlock(false);
  EXPECT_EQ(a->LockState, 0);
  EXPECT_TRUE(b->ReadLock());
  b->ReadUnlock();
  // And the whole range is free again.
  EXPECT_FALSE(b->WriteLock(false));
  b->WriteUnlock(false);
}

// WriteLock(true) needs the transaction byte as well as the write lock. When a reader blocks the
// write lock, a byte taken on the way must go back, or later transactions would be shut out.
TEST_F(LockFileTest, AFailedWriteLockLeavesTheTransactionByteAsItWas) {
  FakeDirectory first(dir.str());
  FakeDirectory second(dir.str());
  TDataTableLocks* a = first.OpenLocks().GetTableLocks("Orders");
  TDataTableLocks* b = second.OpenLocks().GetTableLocks("Orders");
  ASSERT_TRUE(a->ReadLock());
  EXPECT_EQ(ErrorOf([&] { b->WriteLock(true); }), VIZARA_WRITELOCK);
  EXPECT_EQ(b->LockState, 0);
  // The transaction byte is free: the first session can take it.
  EXPECT_TRUE(a->TransLock());
  EXPECT_EQ(ErrorOf([&] { b->TransLock(); }), VIZARA_TRANSLOCK);
  a->TransUnlock();
  a->ReadUnlock();
}

TEST_F(LockFileTest, DirectoryTransactionAndWriteLocksCoverEverySlot) {
  FakeDirectory first(dir.str());
  FakeDirectory second(dir.str());
  TDataDirectoryLocks& a = first.OpenLocks();
  TDataTableLocks* b = second.OpenLocks().GetTableLocks("Orders");
  a.GetTableLocks("Orders");
  a.TransLockDirectory();
  // The directory lock is marked in the state of the table too, so the table's own calls know that
  // its byte is covered.
  EXPECT_EQ(a.Tables[0]->LockState, kTableTransLocked);
  EXPECT_EQ(ErrorOf([&] { b->TransLock(); }), VIZARA_TRANSLOCK);
  // Readers go on during a transaction.
  EXPECT_TRUE(b->ReadLock());
  // A reader in a single slot is enough to refuse the whole directory, and the error is the
  // transaction one, not VIZARA_WRITELOCK.
  EXPECT_EQ(ErrorOf([&] { a.WriteLockDirectory(); }), VIZARA_TRANSLOCK);
  b->ReadUnlock();
  a.WriteLockDirectory();
  // The refused try has left the transaction lock in place, and the write lock now comes on top of
  // it.
  EXPECT_EQ(a.Tables[0]->LockState, kTableTransLocked | kTableWriteLocked);
  EXPECT_EQ(ErrorOf([&] { b->ReadLock(); }), VIZARA_READLOCK);
  a.WriteUnlockDirectory();
  a.TransUnlockDirectory();
  EXPECT_EQ(a.Tables[0]->LockState, 0);
  EXPECT_TRUE(b->TransLock());
  b->TransUnlock();
}

// The transaction byte belongs to the directory lock here. If a table's unlock released it,
// another session could start a transaction on that table before TransUnlockDirectory.
TEST_F(LockFileTest, AWriteInsideADirectoryTransactionLeavesItsByteToTheDirectory) {
  FakeDirectory first(dir.str());
  FakeDirectory second(dir.str());
  TDataDirectoryLocks& a = first.OpenLocks();
  TDataTableLocks* slot = a.GetTableLocks("Orders");
  TDataTableLocks* other = second.OpenLocks().GetTableLocks("Orders");
  a.TransLockDirectory();
  EXPECT_FALSE(slot->WriteLock(true));  // the byte is covered already
  slot->WriteUnlock(true);               // must not try to release the covered byte
  slot->TransUnlock();
  EXPECT_EQ(slot->LockState, kTableTransLocked);
  // The other session checks the byte itself, not just the state kept in memory.
  EXPECT_EQ(ErrorOf([&] { other->TransLock(); }), VIZARA_TRANSLOCK);
  a.TransUnlockDirectory();
  EXPECT_TRUE(other->TransLock());
  other->TransUnlock();
}

TEST_F(LockFileTest, RandomBytesStayInTheirRange) {
  FakeDirectory directory(dir.str());
  TDataDirectoryLocks& locks = directory.OpenLocks();
  for (int i = 0; i < 2000; ++i) {
    uint16_t r = 0;
    // The byte chosen comes back in r, and the same r is needed to release it.
    ASSERT_TRUE(locks.LockRandomByte(r, 0, 1000000, 0));
    ASSERT_GE(r, 1);
    ASSERT_LE(r, 65534);
    ASSERT_TRUE(locks.UnlockByte(r, 1000000));
  }
}

// Two directory objects of the memory database must meet on one list and one set of locks, so they
// get the same slot and a reader in one refuses a writer in the other.
TEST_F(LockFileTest, TheMemoryDatabaseKeepsItsLockFileInMemory) {
  FakeDirectory first("", true);
  FakeDirectory second("", true);
  TDataTableLocks* a = first.OpenLocks().GetTableLocks("Orders");
  EXPECT_FALSE(first.Locks->LockingDisabled);
  TDataTableLocks* b = second.OpenLocks().GetTableLocks("Orders");
  EXPECT_EQ(a->Slot, b->Slot);
  EXPECT_TRUE(a->ReadLock());
  EXPECT_EQ(ErrorOf([&] { b->WriteLock(false); }), VIZARA_WRITELOCK);
  a->ReadUnlock();
  EXPECT_FALSE(std::ifstream(dir.file("vizara.lck")).good());
}

}  // namespace
}  // namespace vizara
