#include "engine/core/buffered_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/core/engine_error.h"
#include "engine/core/file_registry.h"
#include "platform/files.h"
#include "tests/engine/core/keeping_gatherer.h"

namespace vizara {
namespace {

constexpr int32_t kItemSize = 16;
constexpr int64_t kHeaderSize = 32;

class TestTable : public TCacheTable {
 public:
  bool InTransaction() const override { return inTransaction; }
  bool Written() const override { return written; }
  void SetWritten() override { written = true; }
  bool ForceBufferFlush() const override { return false; }
  std::string TableName() const override { return "Orders"; }
  std::string DatabaseName() const override { return "Shop"; }

  bool inTransaction = false;
  bool written = false;
};

class TestCursor : public TCacheCursor {
 public:
  bool StrictChangeDetection() const override { return strict; }
  bool ReadLockTable() override {
    ++readLocks;
    return changedByOthers;
  }
  int32_t CountReadAheadRecords(int32_t limit, int32_t) override { return std::min(run, limit); }
  int32_t ListScatteredRecords(int32_t, int32_t* records, int32_t limit, int32_t) override {
    int32_t count = 0;
    for (int32_t n : scattered) {
      if (count == limit) break;
      records[count++] = n;
    }
    return count;
  }
  int32_t GetBlobReadAheadCount(int32_t limit) override { return std::min(1, limit); }
  void DoLogMessage(const std::string&) override {}

  std::vector<int32_t> scattered;

  bool strict = false;
  bool changedByOthers = false;
  int32_t run = 1;
  int readLocks = 0;
};

// An image whose first byte is this is damaged: loading it copies the bytes and then
// raises the corrupt error, as the kinds do when they find a damaged header.
constexpr uint8_t kDamagedImage = 0xEE;

// Takes its size from the file when made, as index pages and BLOB blocks do.
class TestBuffer : public TBuffer {
 public:
  explicit TestBuffer(TBufferedFile* owner)
      : TBuffer(owner), Payload(owner != nullptr ? owner->PayloadSize() : 0) {}
  void Load(const uint8_t* image) override {
    TBuffer::Load(image);
    if (image[0] == kDamagedImage) Owner->RaiseBuffersCorrupt();
  }
  bool SizedFor(int32_t payload) const override { return payload == Payload; }
  const int32_t Payload;
};

// A buffered file of 16-byte items behind a 32-byte header that counts the reads and
// writes the cache makes.
class CountingFile : public TBufferedFile {
 public:
  CountingFile(TCacheTable* table, TFileRegistry* registry) : TBufferedFile(table, registry) {}
  ~CountingFile() override { Close(); }

  std::unique_ptr<TBuffer> NewBuffer() override { return std::make_unique<TestBuffer>(this); }
  [[noreturn]] void RaiseBuffersCorrupt() override { RaiseTableError(VIZARA_FILECORRUPT); }
  void CheckSizeLimit() override {
    if (LastItemNumber() >= maxItems) RaiseTableError(VIZARA_TABLEFULL);
  }
  void AllocItemNumber() override { ++itemCount; }
  int32_t MaxBufferCount() override { return capacity; }
  int32_t MaxReadAhead() override { return std::max(BufferCapacity() / 2, 1); }
  int32_t ImageSize() override { return kItemSize; }
  int32_t PayloadSize() override { return payload; }
  int64_t HeaderSize() override { return kHeaderSize; }
  int32_t LastItemNumber() override { return itemCount - 1; }
  int32_t ChangeCounter() override { return 0; }
  uint8_t MRUProbeCount() override { return 4; }
  uint8_t GrowStep() override { return 64; }
  int32_t ReadAheadCount(TCacheCursor* cursor, int32_t direction) override {
    if (cursor == nullptr) return 1;
    return cursor->CountReadAheadRecords(ReadAheadLimit, direction);
  }
  int32_t ScatteredItems(TCacheCursor* cursor, int32_t n, int32_t direction, int32_t* items,
                         int32_t limit) override {
    return cursor != nullptr ? cursor->ListScatteredRecords(n, items, limit, direction) : 0;
  }
  void LoadHeader() override {}
  bool SaveHeader(bool) override { return false; }
  void HeaderChanged() override {}
  void CheckHeader() override {}
  bool VerifyRepair(TCacheCursor*, bool) override { return true; }
  bool RefreshHeader() override { return false; }

  int32_t Read(void* buffer, int32_t count, bool allowShort) override {
    ++reads;
    readPositions.push_back(Seek(kSeekFromCurrent, 0));
    readSizes.push_back(count);
    return TBufferedFile::Read(buffer, count, allowShort);
  }
  void Write(const void* buffer, int32_t count) override {
    if (failWrites) RaiseFileError(VIZARA_WRITEERR);
    ++writes;
    writePositions.push_back(Seek(kSeekFromCurrent, 0));
    writeSizes.push_back(count);
    TBufferedFile::Write(buffer, count);
  }
  void ResetCounts() {
    reads = writes = 0;
    readPositions.clear();
    readSizes.clear();
    writePositions.clear();
    writeSizes.clear();
  }

  int32_t capacity = 4;
  // What buffers take their size from (at most the image size); a table's page or block
  // size can change.
  int32_t payload = kItemSize;
  int32_t itemCount = 1;  // the header's item count: the next item number
  int32_t maxItems = 1000;
  bool failWrites = false;
  int reads = 0;
  int writes = 0;
  std::vector<int64_t> readPositions;
  std::vector<int32_t> readSizes;
  std::vector<int64_t> writePositions;
  std::vector<int32_t> writeSizes;
};

class BufferCache : public ::testing::Test {
 protected:
  // A file of `items` items whose bytes all equal their item number.
  void MakeFile(int32_t items) {
    file = std::make_unique<CountingFile>(&table, &registry);
    file->InMemory = true;
    file->FileName = "/mem/orders.dat";
    file->CreateNew();
    std::vector<uint8_t> image(static_cast<std::size_t>(kHeaderSize + items * kItemSize), 0);
    for (int32_t i = 1; i <= items; ++i)
      std::memset(image.data() + kHeaderSize + (i - 1) * kItemSize, i, kItemSize);
    file->TBufferedFile::Write(image.data(), static_cast<int32_t>(image.size()));
    file->itemCount = items + 1;
    file->ResetCache();
    file->ResetCounts();
  }

  TBuffer* Fetch(int32_t n, bool readAhead = false, int32_t direction = kReadNoDirection) {
    TBuffer* buffer = nullptr;
    EXPECT_TRUE(file->GetBuffer(&cursor, 0, n, readAhead, direction, buffer));
    return buffer;
  }

  // Items 1 to 6 changed while all are held: a cache of 4 grows by its step, to 68.
  void GrowPastTheLimit() {
    std::vector<TBuffer*> held;
    for (int32_t n = 1; n <= 6; ++n) {
      held.push_back(Fetch(n));
      held.back()->Changed = true;
    }
    for (TBuffer* b : held) file->ReleaseBuffer(b);
    EXPECT_EQ(file->BufferCapacity(), 68);
  }

  uint8_t ByteOnFile(int32_t item) {
    uint8_t byte = 0;
    file->Seek(kSeekFromStart, kHeaderSize + (item - 1) * kItemSize);
    file->TBufferedFile::Read(&byte, 1, false);
    return byte;
  }

  uint16_t ErrorOf(const std::function<void()>& action) {
    try {
      action();
    } catch (const EVIZARAEngineError& e) {
      lastContext = e.Context;
      return e.ErrorCode;
    }
    return 0;
  }

  TFileRegistry registry;
  TestTable table;
  TestCursor cursor;
  std::unique_ptr<CountingFile> file;
  ErrorContext lastContext;
};

TEST_F(BufferCache, AtCapacityTheLeastRecentlyUsedBufferIsReused) {
  MakeFile(10);
  TBuffer* first = nullptr;
  for (int32_t n = 1; n <= 4; ++n) {
    TBuffer* b = Fetch(n);
    if (n == 1) first = b;
    file->ReleaseBuffer(b);
  }
  TBuffer* fifth = Fetch(5);
  file->ReleaseBuffer(fifth);

  EXPECT_EQ(fifth, first);
  EXPECT_EQ(fifth->BufferNumber, 5);
  EXPECT_EQ(fifth->Data[0], 5);
  EXPECT_EQ(file->BufferCount(), 4);
  EXPECT_EQ(file->BufferCapacity(), 4);
  EXPECT_EQ(file->FindBuffer(1), nullptr);
  EXPECT_EQ(file->reads, 5);
}

TEST_F(BufferCache, AHitNeedsNoRead) {
  MakeFile(10);
  file->ReleaseBuffer(Fetch(3));
  file->ReleaseBuffer(Fetch(7));
  file->ResetCounts();
  TBuffer* again = Fetch(3);
  EXPECT_EQ(again->Data[5], 3);
  EXPECT_EQ(file->MRUHead, again);
  file->ReleaseBuffer(again);
  EXPECT_EQ(file->reads, 0);
}

TEST_F(BufferCache, WhenEveryBufferIsChangedAndPinnedTheCacheGrowsByItsStep) {
  MakeFile(10);
  std::vector<TBuffer*> held;
  for (int32_t n = 1; n <= 4; ++n) {
    held.push_back(Fetch(n));
    held.back()->Changed = true;
  }
  TBuffer* fifth = Fetch(5);

  EXPECT_EQ(file->BufferCapacity(), 68);
  EXPECT_EQ(file->BufferCount(), 5);
  EXPECT_EQ(file->writes, 0);
  for (TBuffer* b : held) EXPECT_TRUE(b->Changed);
  file->ReleaseBuffer(fifth);
  for (TBuffer* b : held) {
    b->Changed = false;
    file->ReleaseBuffer(b);
  }
}

TEST_F(BufferCache, ChangedUnpinnedBuffersAreWrittenToMakeRoom) {
  MakeFile(10);
  for (int32_t n = 1; n <= 4; ++n) {
    TBuffer* b = Fetch(n);
    std::memset(b->Data.data(), 0x40 + n, kItemSize);
    b->Changed = true;
    file->ReleaseBuffer(b);
  }
  file->ResetCounts();
  file->ReleaseBuffer(Fetch(5));

  EXPECT_EQ(file->writes, 1);  // 1 to 4 are one run
  EXPECT_EQ(file->BufferCapacity(), 4);
  EXPECT_EQ(ByteOnFile(1), 0x41);
  EXPECT_EQ(ByteOnFile(4), 0x44);
  EXPECT_TRUE(table.written);
}

TEST_F(BufferCache, InATransactionChangedBuffersAreSpilledNotWrittenAndTheCacheKeepsItsSize) {
  MakeFile(10);
  table.inTransaction = true;
  for (int32_t n = 1; n <= 4; ++n) {
    TBuffer* b = Fetch(n);
    std::memset(b->Data.data(), 0x40 + n, kItemSize);
    b->Changed = true;
    file->ReleaseBuffer(b);
  }
  file->ReleaseBuffer(Fetch(5));
  EXPECT_EQ(file->writes, 0);
  EXPECT_EQ(file->BufferCapacity(), 4);
  EXPECT_EQ(file->BufferCount(), 4);
  EXPECT_EQ(file->SpilledCount(), 1);  // the oldest
  EXPECT_EQ(file->FindBuffer(1), nullptr);
  EXPECT_TRUE(file->SpillFileOpen());
  EXPECT_EQ(ByteOnFile(1), 1);
  EXPECT_EQ(file->CheckConsistency(), "");

  // Back from the spill file, changed, and no longer spilled.
  file->ResetCounts();
  TBuffer* first = Fetch(1);
  EXPECT_EQ(first->Data[0], 0x41);
  EXPECT_TRUE(first->Changed);
  EXPECT_EQ(file->reads, 0);
  file->ReleaseBuffer(first);
  EXPECT_EQ(file->CheckConsistency(), "");

  // The commit writes every change, spilled or cached, and the spill file goes.
  table.inTransaction = false;
  EXPECT_TRUE(file->WriteChanged(false));
  for (int32_t n = 1; n <= 4; ++n) EXPECT_EQ(ByteOnFile(n), 0x40 + n) << n;
  EXPECT_EQ(file->SpilledCount(), 0);
  EXPECT_FALSE(file->SpillFileOpen());
}

using test::KeepingGatherer;

TEST_F(BufferCache, WhileACommitGathersTheBuffersThatMakeRoomGoToItAndComeBackFromIt) {
  MakeFile(10);
  // Items 1 to 4 changed in the transaction, and item 1 spilled to the spill file.
  table.inTransaction = true;
  for (int32_t n : {1, 2, 3, 4, 5}) {
    TBuffer* b = Fetch(n);
    if (n <= 4) {
      std::memset(b->Data.data(), 0x20 + n, kItemSize);
      b->Changed = true;
    }
    file->ReleaseBuffer(b);
  }
  ASSERT_EQ(file->SpilledCount(), 1);
  ASSERT_TRUE(file->SpillFileOpen());

  // The commit gathers; work done now changes every item, one after the other.
  table.inTransaction = false;
  KeepingGatherer gathered;
  file->Gatherer = &gathered;
  file->ResetCounts();
  auto change = [&](int32_t n, uint8_t value) {
    TBuffer* b = Fetch(n);
    std::memset(b->Data.data(), value, kItemSize);
    b->Changed = true;
    file->ReleaseBuffer(b);
    ASSERT_LE(file->BufferCount(), 4);
    ASSERT_EQ(file->CheckConsistency(), "");
  };
  for (int32_t n = 1; n <= 10; ++n) change(n, uint8_t(0x40 + n));
  // Nothing reached the table file; what made room went to the commit, not to the
  // spill file, and the items left the cache.
  EXPECT_EQ(file->writes, 0);
  EXPECT_FALSE(gathered.regions.empty());
  EXPECT_GT(file->SpilledCount(), 0);
  EXPECT_EQ(file->FindBuffer(1), nullptr);
  // Item 1 comes back from the commit, with the change made in it, and changes again.
  file->ResetCounts();
  TBuffer* first = Fetch(1);
  EXPECT_EQ(first->Data[0], 0x41);
  EXPECT_EQ(first->Data[kItemSize - 1], 0x41);
  EXPECT_EQ(file->reads, 0);
  file->ReleaseBuffer(first);
  change(1, 0x61);

  // The write-back sends the rest; applied in order, the file holds every last image.
  EXPECT_TRUE(file->WriteChanged(false));
  file->Gatherer = nullptr;
  EXPECT_EQ(file->writes, 0);
  EXPECT_EQ(file->SpilledCount(), 0);
  EXPECT_FALSE(file->SpillFileOpen());
  EXPECT_EQ(file->CheckConsistency(), "");
  gathered.Apply(*file);
  EXPECT_EQ(ByteOnFile(1), 0x61);
  for (int32_t n = 2; n <= 10; ++n) EXPECT_EQ(ByteOnFile(n), 0x40 + n) << n;
  // Each item once, but item 1, which went twice.
  EXPECT_EQ(gathered.Writes(kHeaderSize), 2);
  for (int32_t n = 2; n <= 10; ++n) EXPECT_LE(gathered.Writes(kHeaderSize + (n - 1) * kItemSize), 1) << n;
}

TEST_F(BufferCache, SpilledAppendedItemsReachTheFileInOneRunWithTheCachedOnes) {
  MakeFile(2);
  table.inTransaction = true;
  for (int32_t n = 3; n <= 40; ++n) {
    TBuffer* b = Fetch(n);
    std::memset(b->Data.data(), n, kItemSize);
    b->Changed = true;
    file->ReleaseBuffer(b);
    ASSERT_LE(file->BufferCount(), 4);
  }
  EXPECT_GT(file->SpilledCount(), 30);
  // Beyond the end of the file: only the spill file has it.
  TBuffer* third = Fetch(3);
  EXPECT_EQ(third->Data[0], 3);
  file->ReleaseBuffer(third);
  EXPECT_EQ(file->writes, 0);

  table.inTransaction = false;
  file->ResetCounts();
  EXPECT_TRUE(file->WriteChanged(false));
  EXPECT_EQ(file->writes, 1);
  for (int32_t n = 3; n <= 40; ++n) EXPECT_EQ(ByteOnFile(n), n) << n;
  EXPECT_FALSE(file->SpillFileOpen());
}

TEST_F(BufferCache, ALargeCacheSpillsItsOldestQuarterInPiecesAndEveryImageComesBack) {
  // A quarter of this cache is more than the scratch image holds: it goes out in pieces.
  const int32_t capacity = 4 * int32_t(TScratchImage::kKeptBytes / kItemSize) + 64;
  MakeFile(2);
  file->capacity = capacity;
  file->maxItems = 2 * capacity;
  file->ResetCache();
  table.inTransaction = true;
  const int32_t last = capacity + 3;  // one more changed item than the cache holds
  // (0xEE would read as a damaged image.)
  auto value = [](int32_t n) { return uint8_t(1 + (n * 7 + n / 251) % 200); };
  for (int32_t n = 3; n <= last; ++n) {
    TBuffer* b = Fetch(n);
    std::memset(b->Data.data(), value(n), kItemSize);
    b->Changed = true;
    file->ReleaseBuffer(b);
  }
  EXPECT_EQ(file->SpilledCount(), capacity / 4);
  EXPECT_EQ(file->FindBuffer(3), nullptr);  // the oldest went
  EXPECT_NE(file->FindBuffer(last), nullptr);
  EXPECT_EQ(file->writes, 0);
  for (int32_t n = 3; n <= last; n += 97) {
    TBuffer* b = Fetch(n);
    ASSERT_EQ(b->Data[0], value(n)) << n;
    ASSERT_EQ(b->Data[kItemSize - 1], value(n)) << n;
    file->ReleaseBuffer(b);
  }
  EXPECT_EQ(file->CheckConsistency(), "");

  table.inTransaction = false;
  EXPECT_TRUE(file->WriteChanged(false));
  for (int32_t n = 3; n <= last; ++n) ASSERT_EQ(ByteOnFile(n), value(n)) << n;
  EXPECT_FALSE(file->SpillFileOpen());
}

TEST_F(BufferCache, ALongTransactionReusesItsSpillSlotsAndLosesNoImage) {
  // Items changed at random, far more than the cache holds: they go to the spill file
  // and come back again and again, and the slots they leave are taken again. (Past 237
  // an item's bytes would read as a damaged image.)
  constexpr int32_t kItems = 230;
  MakeFile(kItems);
  file->capacity = 24;
  file->ResetCache();
  table.inTransaction = true;
  std::vector<uint8_t> value(kItems + 1);
  for (int32_t n = 1; n <= kItems; ++n) value[std::size_t(n)] = uint8_t(n);
  std::mt19937 random(20261217u);
  int32_t mostSpilled = 0;
  for (int step = 0; step < 20000; ++step) {
    const int32_t n = 1 + int32_t(random() % kItems);
    TBuffer* b = Fetch(n);
    ASSERT_EQ(b->Data[0], value[std::size_t(n)]) << "step " << step << ", item " << n;
    const uint8_t next = uint8_t(1 + random() % 200);
    std::memset(b->Data.data(), next, kItemSize);
    b->Changed = true;
    value[std::size_t(n)] = next;
    file->ReleaseBuffer(b);
    mostSpilled = std::max(mostSpilled, file->SpilledCount());
  }
  EXPECT_EQ(file->writes, 0);
  EXPECT_EQ(file->CheckConsistency(), "");
  // The file holds at most three times the images spilled at once, and a batch.
  EXPECT_GT(mostSpilled, kItems / 2);
  EXPECT_LE(file->SpillFileSlots(), 3 * mostSpilled + file->capacity / 4);

  table.inTransaction = false;
  EXPECT_TRUE(file->WriteChanged(false));
  for (int32_t n = 1; n <= kItems; ++n) ASSERT_EQ(ByteOnFile(n), value[std::size_t(n)]) << n;
  EXPECT_FALSE(file->SpillFileOpen());
}

TEST_F(BufferCache, AReadAheadFromTheFilePassesSpilledItemsBy) {
  MakeFile(20);
  file->capacity = 8;
  file->ResetCache();
  table.inTransaction = true;
  for (int32_t n = 2; n <= 12; ++n) {
    TBuffer* b = Fetch(n);
    std::memset(b->Data.data(), 0x80 + n, kItemSize);
    b->Changed = true;
    file->ReleaseBuffer(b);
  }
  ASSERT_GT(file->SpilledCount(), 0);
  cursor.run = 4;
  for (int32_t n = 1; n <= 14; ++n) {
    TBuffer* b = Fetch(n, true, kReadForward);
    EXPECT_EQ(b->Data[0], n == 1 || n > 12 ? n : 0x80 + n) << n;
    file->ReleaseBuffer(b);
    ASSERT_LE(file->BufferCount(), 8);
    ASSERT_EQ(file->CheckConsistency(), "");
  }
  EXPECT_EQ(file->writes, 0);
  EXPECT_EQ(file->BufferCapacity(), 8);
}

TEST_F(BufferCache, DroppingTheBuffersForgetsTheSpilledItemsAndRemovesTheSpillFile) {
  MakeFile(10);
  table.inTransaction = true;
  for (int32_t n = 1; n <= 8; ++n) {
    TBuffer* b = Fetch(n);
    std::memset(b->Data.data(), 0x70, kItemSize);
    b->Changed = true;
    file->ReleaseBuffer(b);
  }
  ASSERT_GT(file->SpilledCount(), 0);
  file->DiscardBuffers();
  table.inTransaction = false;
  EXPECT_EQ(file->SpilledCount(), 0);
  EXPECT_FALSE(file->SpillFileOpen());
  for (int32_t n = 1; n <= 8; ++n) {
    TBuffer* b = Fetch(n);
    EXPECT_EQ(b->Data[0], n);
    file->ReleaseBuffer(b);
  }
  EXPECT_FALSE(file->WriteChanged(false));
}

TEST_F(BufferCache, ForwardReadAheadIsOneReadAndLeavesTheFirstItemAtTheHead) {
  MakeFile(20);
  file->capacity = 8;
  file->ResetCache();
  cursor.run = 3;
  TBuffer* b = Fetch(10, true, kReadForward);

  EXPECT_EQ(file->reads, 1);
  ASSERT_EQ(file->readSizes.size(), 1u);
  EXPECT_EQ(file->readSizes[0], 3 * kItemSize);
  EXPECT_EQ(file->readPositions[0], kHeaderSize + 9 * kItemSize);
  for (int32_t n : {10, 11, 12}) EXPECT_NE(file->FindBuffer(n), nullptr) << n;
  EXPECT_EQ(file->FindBuffer(13), nullptr);
  EXPECT_EQ(file->MRUHead, b);
  EXPECT_EQ(b->BufferNumber, 10);
  file->ReleaseBuffer(b);

  file->ResetCounts();
  file->ReleaseBuffer(Fetch(11, true, kReadForward));
  file->ReleaseBuffer(Fetch(12, true, kReadForward));
  EXPECT_EQ(file->reads, 0);
}

TEST_F(BufferCache, BackwardReadAheadEndsWithTheAskedItem) {
  MakeFile(20);
  file->capacity = 8;
  file->ResetCache();
  cursor.run = 3;
  TBuffer* b = Fetch(10, true, kReadBackward);
  EXPECT_EQ(file->reads, 1);
  EXPECT_EQ(file->readPositions[0], kHeaderSize + 7 * kItemSize);
  for (int32_t n : {8, 9, 10}) EXPECT_NE(file->FindBuffer(n), nullptr) << n;
  EXPECT_EQ(file->MRUHead, b);
  file->ReleaseBuffer(b);
}

// A lone miss of a walk reads the records the walk visits next with it, under its one
// read lock, leaving cached, spilled and out-of-file items alone; items near each
// other come in one read of the span between them (only the asked ones are cached),
// far ones in a read each. A miss without a direction, or one whose read-ahead is a
// run, reads nothing more.
TEST_F(BufferCache, ALoneMissReadsTheScatteredRecordsNextUnderItsLock) {
  MakeFile(3000);
  file->capacity = 128;
  file->ResetCache();
  file->ReleaseBuffer(Fetch(9));
  file->ResetCounts();
  cursor.readLocks = 0;
  cursor.scattered = {20, 9, 2600, 1200, 3500, 5};
  TBuffer* b = Fetch(3, true, kReadForward);
  EXPECT_EQ(file->MRUHead, b);
  EXPECT_EQ(b->Data[0], 3);
  file->ReleaseBuffer(b);
  EXPECT_EQ(cursor.readLocks, 1);
  // 3 to 20 in one read, 1200 and 2600 in one each.
  ASSERT_EQ(file->reads, 3);
  EXPECT_EQ(file->readSizes[0], 18 * kItemSize);
  EXPECT_EQ(file->readSizes[1], kItemSize);
  for (int32_t n : {5, 20, 1200, 2600}) {
    ASSERT_NE(file->FindBuffer(n), nullptr) << n;
    EXPECT_EQ(file->FindBuffer(n)->Data[0], uint8_t(n));
  }
  for (int32_t n : {4, 10, 19, 3500}) EXPECT_EQ(file->FindBuffer(n), nullptr) << n;
  EXPECT_EQ(file->CheckConsistency(), "");

  cursor.scattered = {30, 33};
  file->ResetCounts();
  file->ReleaseBuffer(Fetch(12));
  cursor.run = 2;
  file->ReleaseBuffer(Fetch(14, true, kReadForward));
  EXPECT_EQ(file->reads, 2);
  EXPECT_EQ(file->FindBuffer(30), nullptr);

  // A small cache reads none: a sixteenth of it is not one buffer.
  file->capacity = 8;
  file->ResetCache();
  cursor.run = 1;
  file->ResetCounts();
  file->ReleaseBuffer(Fetch(16, true, kReadForward));
  EXPECT_EQ(file->reads, 1);
}

// A pass that names the items it takes next gets those the cache lacks in as few reads
// as their places allow, under one change check, the first named ending newest; a
// changed buffer inside a span read keeps its changes, and a table changed by another
// process gets nothing read.
TEST_F(BufferCache, PrefetchedItemsComeInSpansAndKeepCachedChanges) {
  MakeFile(2000);
  file->capacity = 128;
  file->ResetCache();
  TBuffer* changed = Fetch(8);
  std::memset(changed->Data.data(), 0x77, kItemSize);
  changed->Changed = true;
  file->ReleaseBuffer(changed);
  file->ResetCounts();
  cursor.readLocks = 0;
  const int32_t items[] = {6, 8, 10, 1900, 7};
  file->PrefetchItems(&cursor, 0, items, 5);
  EXPECT_EQ(cursor.readLocks, 1);
  EXPECT_EQ(file->reads, 2);  // 6 to 10, and 1900
  EXPECT_EQ(file->MRUHead, file->FindBuffer(6));
  EXPECT_EQ(changed->Data[0], 0x77);
  EXPECT_TRUE(changed->Changed);
  for (int32_t n : {6, 7, 10, 1900}) {
    ASSERT_NE(file->FindBuffer(n), nullptr) << n;
    EXPECT_EQ(file->FindBuffer(n)->Data[0], uint8_t(n));
  }
  EXPECT_EQ(file->FindBuffer(9), nullptr);
  EXPECT_EQ(file->CheckConsistency(), "");

  // All cached: no read and no check.
  file->ResetCounts();
  file->PrefetchItems(&cursor, 0, items, 5);
  EXPECT_EQ(file->reads, 0);
  EXPECT_EQ(cursor.readLocks, 1);

  cursor.changedByOthers = true;
  const int32_t others[] = {100, 101};
  file->PrefetchItems(&cursor, 0, others, 2);
  EXPECT_EQ(file->reads, 0);
  EXPECT_EQ(file->FindBuffer(100), nullptr);
}

// A walk that copies items out of its read block: one read and one change check per
// block of the read-ahead count, and no buffer of the cache made for them.
TEST_F(BufferCache, ACopyingWalkReadsBlocksWithoutCachingTheirItems) {
  MakeFile(20);
  file->capacity = 8;
  file->ResetCache();  // limit 4
  cursor.run = 50;
  TReadBlock block;
  TBuffer into(file.get());
  for (int32_t n = 1; n <= 20; ++n) {
    ASSERT_TRUE(file->CopyItem(&cursor, 0, n, block, into)) << n;
    EXPECT_EQ(into.Data[0], n);
    EXPECT_EQ(into.Data[kItemSize - 1], n);
  }
  EXPECT_EQ(file->reads, 5);
  EXPECT_EQ(cursor.readLocks, 5);
  for (int32_t size : file->readSizes) EXPECT_EQ(size, 4 * kItemSize);
  EXPECT_EQ(file->BufferCount(), 0);

  // A lone item (a run of one) is a look-up, which the cache keeps.
  cursor.run = 1;
  block.Reset();
  ASSERT_TRUE(file->CopyItem(&cursor, 0, 7, block, into));
  EXPECT_EQ(into.Data[0], 7);
  EXPECT_NE(file->FindBuffer(7), nullptr);
  EXPECT_EQ(file->CheckConsistency(), "");
}

TEST_F(BufferCache, ACopyingWalkTakesCachedAndSpilledItemsAndRereadsAfterAWrite) {
  MakeFile(20);
  file->capacity = 4;
  file->ResetCache();  // limit 2
  table.inTransaction = true;
  for (int32_t n = 1; n <= 5; ++n) {  // 1 is spilled, 2 to 5 stay cached
    TBuffer* b = Fetch(n);
    std::memset(b->Data.data(), 0x60 + n, kItemSize);
    b->Changed = true;
    file->ReleaseBuffer(b);
  }
  ASSERT_EQ(file->SpilledCount(), 1);
  cursor.run = 50;
  TReadBlock block;
  TBuffer into(file.get());
  for (int32_t n = 1; n <= 8; ++n) {
    ASSERT_TRUE(file->CopyItem(&cursor, 0, n, block, into)) << n;
    EXPECT_EQ(into.Data[0], n <= 5 ? 0x60 + n : n) << n;
  }
  // The commit writes the changes; the block read before it is read again.
  table.inTransaction = false;
  ASSERT_TRUE(file->WriteChanged(false));
  std::vector<uint8_t> other(kItemSize, 0x33);
  file->WriteAt(kHeaderSize + 6 * kItemSize, other.data(), kItemSize);  // item 7
  file->DiscardBuffers();
  file->ResetCounts();
  for (int32_t n = 1; n <= 8; ++n) {
    ASSERT_TRUE(file->CopyItem(&cursor, 0, n, block, into)) << n;
    EXPECT_EQ(into.Data[0], n == 7 ? 0x33 : n <= 5 ? 0x60 + n : n) << n;
  }
  EXPECT_EQ(file->reads, 4);
  EXPECT_EQ(file->CheckConsistency(), "");
}

// A walk in the order of an index over a private file that takes the items of two
// places by turns (its read-ahead count is one item) reads blocks in both once each has
// gone on item by item; a changed item comes from the cache, a write to the file has
// the blocks read again, and a walk in no such order, or over a shared file, reads
// through the cache as before.
TEST_F(BufferCache, AWalkTakingTwoPlacesByTurnsReadsBlocksInBoth) {
  MakeFile(60);
  file->capacity = 64;
  file->ResetCache();
  cursor.run = 1;
  std::vector<int32_t> order;
  for (int32_t k = 0; k < 30; ++k) {
    order.push_back(1 + k);
    order.push_back(31 + k);
  }
  struct Case {
    const char* Name;
    bool Private;
    bool Shuffled;
  };
  for (const Case c : {Case{"private", true, false}, Case{"shared", false, false},
                       Case{"shuffled", true, true}}) {
    SCOPED_TRACE(c.Name);
    file->DiscardBuffers();
    file->PrivateFile = c.Private;
    std::vector<int32_t> items = order;
    if (c.Shuffled) {
      for (std::size_t i = 0; i < items.size(); ++i) {
        std::swap(items[i], items[(i * 37 + 11) % items.size()]);
      }
    }
    file->ResetCounts();
    TReadBlock block;
    TBuffer into(file.get());
    for (int32_t n : items) {
      ASSERT_TRUE(file->CopyItem(&cursor, 0, n, block, into)) << n;
      EXPECT_EQ(into.Data[0], n);
      EXPECT_EQ(into.Data[kItemSize - 1], n);
    }
    if (c.Private && !c.Shuffled) {
      // Three items of each place one by one, then blocks that double up to the rest.
      EXPECT_LE(file->reads, 14);
      EXPECT_LE(file->BufferCount(), 8);
    } else {
      EXPECT_EQ(file->reads, int32_t(items.size()));
    }
    EXPECT_EQ(file->CheckConsistency(), "");
  }

  // A changed item in a block comes from the cache; a write has the blocks read again.
  file->DiscardBuffers();
  file->PrivateFile = true;
  TReadBlock block;
  TBuffer into(file.get());
  for (std::size_t i = 0; i < 20; ++i) ASSERT_TRUE(file->CopyItem(&cursor, 0, order[i], block, into));
  TBuffer* changed = Fetch(12);
  std::memset(changed->Data.data(), 0x71, kItemSize);
  changed->Changed = true;
  file->ReleaseBuffer(changed);
  std::vector<uint8_t> other(kItemSize, 0x33);
  for (std::size_t i = 20; i < order.size(); ++i) {
    const int32_t n = order[i];
    if (n == 41) {
      ASSERT_TRUE(file->WriteChanged(false));
      file->WriteAt(kHeaderSize + 44 * kItemSize, other.data(), kItemSize);  // item 45
      file->DiscardBuffers();
    }
    ASSERT_TRUE(file->CopyItem(&cursor, 0, n, block, into)) << n;
    // Item 12 was written back before the drop, item 45 behind the cache after it.
    EXPECT_EQ(into.Data[0], n == 12 ? 0x71 : n == 45 ? 0x33 : n) << n;
  }
  EXPECT_EQ(file->CheckConsistency(), "");
}

TEST_F(BufferCache, ACopyingWalkOnATableChangedByAnotherProcessGetsNothing) {
  MakeFile(10);
  cursor.run = 50;
  cursor.changedByOthers = true;
  TReadBlock block;
  TBuffer into(file.get());
  into.Data[0] = 0x11;
  EXPECT_FALSE(file->CopyItem(&cursor, 0, 3, block, into));
  EXPECT_EQ(into.Data[0], 0x11);
  EXPECT_EQ(file->reads, 0);
  EXPECT_EQ(cursor.readLocks, 1);
  EXPECT_EQ(ErrorOf([&] { file->CopyItem(&cursor, 0, 0, block, into); }), VIZARA_FILECORRUPT);
}

TEST_F(BufferCache, ReadAheadIsCutAtTheLastItemAndByTheLimit) {
  MakeFile(11);
  file->capacity = 8;
  file->ResetCache();  // limit 4
  cursor.run = 50;
  file->ReleaseBuffer(Fetch(10, true, kReadForward));
  EXPECT_EQ(file->readSizes[0], 2 * kItemSize);
  file->ResetCounts();
  file->ReleaseBuffer(Fetch(1, true, kReadForward));
  EXPECT_EQ(file->readSizes[0], 4 * kItemSize);
}

TEST_F(BufferCache, ReadAheadKeepsChangesAndRefreshesCleanBuffers) {
  MakeFile(20);
  file->capacity = 8;
  file->ResetCache();
  TBuffer* changed = Fetch(11);
  std::memset(changed->Data.data(), 0x77, kItemSize);
  changed->Changed = true;
  file->ReleaseBuffer(changed);
  TBuffer* clean = Fetch(12);
  file->ReleaseBuffer(clean);
  // Another writer changes items 11 and 12 on the file.
  std::vector<uint8_t> other(2 * kItemSize, 0x55);
  file->Seek(kSeekFromStart, kHeaderSize + 10 * kItemSize);
  file->TBufferedFile::Write(other.data(), static_cast<int32_t>(other.size()));

  cursor.run = 3;
  file->ReleaseBuffer(Fetch(10, true, kReadForward));
  EXPECT_EQ(changed->Data[0], 0x77);
  EXPECT_TRUE(changed->Changed);
  EXPECT_EQ(clean->Data[0], 0x55);
}

TEST_F(BufferCache, ChangedItemsAreWrittenInRunsOfConsecutiveItems) {
  MakeFile(10);
  file->capacity = 8;
  file->ResetCache();
  for (int32_t n : {3, 4, 5, 9}) {
    TBuffer* b = Fetch(n);
    std::memset(b->Data.data(), 0xA0 + n, kItemSize);
    b->Changed = true;
    file->ReleaseBuffer(b);
  }
  file->ResetCounts();
  EXPECT_TRUE(file->WriteChanged(false));

  EXPECT_EQ(file->writes, 2);
  EXPECT_EQ(file->writePositions, (std::vector<int64_t>{kHeaderSize + 2 * kItemSize, kHeaderSize + 8 * kItemSize}));
  EXPECT_EQ(file->writeSizes, (std::vector<int32_t>{3 * kItemSize, kItemSize}));
  for (int32_t n : {3, 4, 5, 9}) EXPECT_EQ(ByteOnFile(n), 0xA0 + n);
  EXPECT_EQ(ByteOnFile(6), 6);
  EXPECT_FALSE(file->WriteChanged(false));
}

TEST_F(BufferCache, AChangedBufferStillPinnedAtWriteBackIsCorrupt) {
  MakeFile(10);
  TBuffer* b = Fetch(2);
  b->Changed = true;
  EXPECT_EQ(ErrorOf([&] { file->WriteChanged(false); }), VIZARA_FILECORRUPT);
  EXPECT_EQ(lastContext.Table, "Orders");
  EXPECT_EQ(lastContext.Database, "Shop");
  EXPECT_FALSE(file->WriteChanged(true));  // making room skips it
  EXPECT_EQ(file->writes, 0);
  b->Changed = false;
  file->ReleaseBuffer(b);
}

TEST_F(BufferCache, AFailedWriteLeavesTheRunChanged) {
  MakeFile(10);
  TBuffer* b = Fetch(2);
  b->Changed = true;
  file->ReleaseBuffer(b);
  file->failWrites = true;
  EXPECT_EQ(ErrorOf([&] { file->WriteChanged(false); }), VIZARA_WRITEERR);
  EXPECT_TRUE(b->Changed);
  file->failWrites = false;
  EXPECT_TRUE(file->WriteChanged(false));
  EXPECT_FALSE(b->Changed);
}

TEST_F(BufferCache, AnAppendReadsNothing) {
  MakeFile(5);
  TBuffer* b = Fetch(6);
  EXPECT_EQ(file->reads, 0);
  EXPECT_EQ(b->BufferNumber, 6);
  EXPECT_EQ(b->PinCount, 1);
  EXPECT_FALSE(b->Changed);
  for (uint8_t byte : b->Data) EXPECT_EQ(byte, 0);
  EXPECT_EQ(file->LastItemNumber(), 6);
  file->ReleaseBuffer(b);
}

TEST_F(BufferCache, AnAppendPastTheLimitIsTableFull) {
  MakeFile(5);
  file->maxItems = 5;
  EXPECT_EQ(ErrorOf([&] { Fetch(6); }), VIZARA_TABLEFULL);
}

TEST_F(BufferCache, ItemZeroIsCorrupt) {
  MakeFile(5);
  TBuffer* b = nullptr;
  EXPECT_EQ(ErrorOf([&] { file->GetBuffer(&cursor, 0, 0, false, 0, b); }), VIZARA_FILECORRUPT);
}

TEST_F(BufferCache, AMissOnATableChangedByAnotherProcessGivesNoBuffer) {
  MakeFile(5);
  cursor.changedByOthers = true;
  TBuffer* b = reinterpret_cast<TBuffer*>(1);
  EXPECT_FALSE(file->GetBuffer(&cursor, 0, 2, false, 0, b));
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(file->reads, 0);
  EXPECT_EQ(cursor.readLocks, 1);

  cursor.strict = true;  // the operation already holds the read lock
  EXPECT_TRUE(file->GetBuffer(&cursor, 0, 2, false, 0, b));
  EXPECT_EQ(cursor.readLocks, 1);
  file->ReleaseBuffer(b);
}

TEST_F(BufferCache, AShortReadIsAcceptedOnlyForItemsThatMayLiveInTheCache) {
  MakeFile(5);
  file->itemCount = 9;  // the header counts items that were never written
  EXPECT_EQ(ErrorOf([&] { Fetch(7); }), VIZARA_READERR);
  file->Exclusive = true;
  table.written = true;
  EXPECT_EQ(ErrorOf([&] { Fetch(7); }), VIZARA_FILECORRUPT);
}

TEST_F(BufferCache, APinnedBufferOutlivesDiscardUntilReleased) {
  MakeFile(5);
  TBuffer* b = Fetch(3);
  file->DiscardBuffers();
  EXPECT_EQ(file->BufferCount(), 0);
  EXPECT_EQ(file->MRUHead, nullptr);
  EXPECT_EQ(b->Data[0], 3);  // still valid memory
  file->ReleaseBuffer(b);
  TBuffer* again = Fetch(3);
  EXPECT_EQ(again->Data[0], 3);
  file->ReleaseBuffer(again);
}

TEST_F(BufferCache, ADropKeepsItsBuffersForTheItemsTakenInNext) {
  MakeFile(12);
  std::set<TBuffer*> dropped;
  for (int32_t n = 1; n <= 3; ++n) {
    TBuffer* b = Fetch(n);
    dropped.insert(b);
    if (n == 2) b->Changed = true;  // a drop forgets changes
    file->ReleaseBuffer(b);
  }
  TBuffer* held = Fetch(4);
  file->DiscardBuffers();
  EXPECT_EQ(file->BufferCount(), 0);
  EXPECT_EQ(file->SpareCount(), 3);  // the pinned one left the cache
  for (int32_t n = 5; n <= 8; ++n) {
    TBuffer* b = Fetch(n);
    EXPECT_EQ(b->Data[0], n);
    EXPECT_FALSE(b->Changed);
    EXPECT_EQ(dropped.count(b), n <= 7 ? 1u : 0u) << n;
    file->ReleaseBuffer(b);
  }
  EXPECT_EQ(file->SpareCount(), 0);
  EXPECT_EQ(file->CheckConsistency(), "");
  file->ReleaseBuffer(held);
  EXPECT_EQ(Fetch(4)->Data[0], 4);
}

// The table's header, read again at the drop, may bring another page size: the pages
// kept as spares were made for the old one and must not serve the new.
TEST_F(BufferCache, SparesServeOnlyThePayloadSizeTheyWereMadeFor) {
  MakeFile(8);
  for (int32_t n = 1; n <= 3; ++n) file->ReleaseBuffer(Fetch(n));
  file->payload = kItemSize / 2;
  file->DiscardBuffers();
  EXPECT_EQ(file->SpareCount(), 3);
  for (int32_t n = 4; n <= 5; ++n) {
    TBuffer* b = Fetch(n);
    EXPECT_EQ(static_cast<TestBuffer*>(b)->Payload, kItemSize / 2) << n;
    file->ReleaseBuffer(b);
  }
  EXPECT_EQ(file->SpareCount(), 0);
  // Spares of the size in force serve again.
  file->DiscardBuffers();
  TBuffer* b = Fetch(6);
  EXPECT_EQ(static_cast<TestBuffer*>(b)->Payload, kItemSize / 2);
  EXPECT_EQ(file->SpareCount(), 1);
  file->ReleaseBuffer(b);
}

TEST_F(BufferCache, SparesNeverOutgrowTheCacheAndGoWithTheClose) {
  MakeFile(10);
  GrowPastTheLimit();
  file->DiscardBuffers();
  EXPECT_EQ(file->SpareCount(), 6);
  file->TrimCache();
  EXPECT_EQ(file->SpareCount(), 4);
  file->ReleaseBuffer(Fetch(1));
  file->DiscardBuffers();
  file->TrimCache();
  EXPECT_EQ(file->SpareCount(), 4);
  file->Close();
  EXPECT_EQ(file->SpareCount(), 0);
}

TEST_F(BufferCache, TrimFreesDownToTheLimit) {
  MakeFile(10);
  GrowPastTheLimit();
  file->TrimCache();
  EXPECT_EQ(file->BufferCount(), 4);
  EXPECT_EQ(file->BufferCapacity(), 4);
  EXPECT_EQ(ByteOnFile(1), 1);  // written before it was freed
  EXPECT_GE(file->writes, 1);
}

TEST_F(BufferCache, TheMRUChainLinksEveryCachedBufferOnce) {
  MakeFile(20);
  file->capacity = 6;
  file->ResetCache();
  for (int32_t n : {4, 1, 9, 4, 12, 15, 2, 1, 7, 9}) file->ReleaseBuffer(Fetch(n));
  int count = 0;
  for (TBuffer* b = file->MRUHead; b != nullptr; b = b->Older) ++count;
  EXPECT_EQ(count, file->BufferCount());
  EXPECT_EQ(file->CheckConsistency(), "");
  EXPECT_EQ(file->MRUHead->BufferNumber, 9);
}

TEST_F(BufferCache, ABufferWhoseLoadFailsLeavesTheCache) {
  struct Case {
    const char* name;
    bool cachedBefore;  // the damaged item was cached, clean, before the read-ahead
    int32_t direction;
  };
  for (const Case& c : {Case{"new, forward", false, kReadForward},
                        Case{"new, backward", false, kReadBackward},
                        Case{"cached, forward", true, kReadForward},
                        Case{"cached, backward", true, kReadBackward}}) {
    SCOPED_TRACE(c.name);
    MakeFile(20);
    file->capacity = 8;
    file->ResetCache();
    if (c.cachedBefore) file->ReleaseBuffer(Fetch(11));
    const uint8_t damaged = kDamagedImage;
    file->Seek(kSeekFromStart, kHeaderSize + 10 * kItemSize);
    file->TBufferedFile::Write(&damaged, 1);

    cursor.run = 3;
    const int32_t from = c.direction == kReadForward ? 10 : 12;
    EXPECT_EQ(ErrorOf([&] { Fetch(from, true, c.direction); }), VIZARA_FILECORRUPT);
      EXPECT_EQ(file->FindBuffer(11), nullptr);
    int linked = 0;
    for (TBuffer* b = file->MRUHead; b != nullptr; b = b->Older) {
      EXPECT_NE(b->BufferNumber, 11);
      EXPECT_NE(file->FindBuffer(b->BufferNumber), nullptr) << b->BufferNumber;
      ++linked;
    }
    EXPECT_EQ(linked, file->BufferCount());
    EXPECT_EQ(file->CheckConsistency(), "");
    // Asked again, the item is read again and fails again; the rest reads on.
    EXPECT_EQ(ErrorOf([&] { Fetch(11); }), VIZARA_FILECORRUPT);
    TBuffer* next = Fetch(13);
    EXPECT_EQ(next->Data[0], 13);
    file->ReleaseBuffer(next);
    file->Close();
  }
}

TEST_F(BufferCache, ResetHeaderCutsTheFileAtTheHeader) {
  MakeFile(5);
  file->ResetHeader();
  EXPECT_EQ(file->GetSize(), kHeaderSize);
  EXPECT_TRUE(table.written);
}

TEST(BufferBudget, DataFileDefaults) {
  // A 100-byte record under the default data budget of 32768 bytes and 8192 buffers.
  EXPECT_EQ(TBufferedFile::BudgetBufferCount(32768, 100, kDataFileCache.BufferOverhead, 8192), 240);
  EXPECT_EQ(kDataFileCache.GrowStep, 64);
  EXPECT_EQ(kIndexFileCache.MRUProbeCount, 2);
}

TEST(BufferBudget, CountFollowsTheBudget) {
  EXPECT_EQ(TBufferedFile::BudgetBufferCount(32768, 100, 36, 8192), 240);
  EXPECT_EQ(TBufferedFile::BudgetBufferCount(32768, 0, 36, 8192), 8192);
  EXPECT_EQ(TBufferedFile::BudgetBufferCount(32768, 100000, 36, 8192), 1);
  EXPECT_EQ(TBufferedFile::BudgetBufferCount(65536, 1, 56, 100), 100);
}

TEST(Buffer, SetDataSizeKeepsTheAllocationAndZeroesNewBytes) {
  TestBuffer b(nullptr);
  b.SetDataSize(8);
  std::memset(b.Data.data(), 7, 8);
  b.SetDataSize(4);
  EXPECT_EQ(b.DataSize, 4);
  EXPECT_GE(b.Data.size(), 8u);
  b.SetDataSize(8);
  EXPECT_EQ(b.Data[3], 7);
  EXPECT_EQ(b.Data[4], 0);
  b.Pin();
  b.Unpin();
  b.Unpin();
  EXPECT_EQ(b.PinCount, 0);
}

// A cached buffer keeps its allocation for life: it grows an entry at a time (an index
// page), or takes each item it is reused for. It grows by a fraction of its size, not
// by doubling, and still reallocates seldom when it grows a byte at a time.
TEST(Buffer, GrowingKeepsTheAllocationNearItsSize) {
  // A first allocation is exact: a record or block buffer keeps the size it is made
  // with, whatever it is.
  for (const int32_t size : {80, 600, 1500, 4083}) {
    TestBuffer fixed(nullptr);
    fixed.SetDataSize(size);
    EXPECT_EQ(fixed.Data.capacity(), std::size_t(size));
  }

  // Growing again takes an eighth more at least, in whole kilobytes.
  TestBuffer b(nullptr);
  b.SetDataSize(4000);
  b.SetDataSize(4100);
  EXPECT_GE(b.Data.capacity(), 4500u);
  EXPECT_LE(b.Data.capacity(), 5120u);

  TestBuffer steps(nullptr);
  int moves = 0;
  const uint8_t* where = nullptr;
  for (int32_t size = 100; size <= 20000; ++size) {
    steps.SetDataSize(size);
    if (steps.Data.data() != where) ++moves;
    where = steps.Data.data();
    ASSERT_EQ(steps.Data[std::size_t(size) - 1], 0);
  }
  EXPECT_LE(moves, 60);
  EXPECT_LE(steps.Data.capacity(), 20000u + 20000u / 8);
}

}  // namespace
}  // namespace vizara
