// A transaction that changes far more records and BLOB blocks than the table's caches
// hold: the caches keep their size, the changes wait in the process's spill file, the
// transaction reads its own changes back, other processes see nothing before the
// commit, and a rollback leaves nothing behind.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/blob_file.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "platform/files.h"
#include "tests/engine/core/table_builder.h"
#include "tests/engine/core/table_fakes.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

using test::FakeDirectory;

// Runs one oversized transaction against a table whose caches are kept tiny, and checks it from
// three sides: the table that makes it, a second table on the same folder, and the file sizes on
// disk. ChangeMany makes the changes and notes the cache capacities and last record number from
// before. ExpectBounded compares the caches with those capacities, and ExpectChanged reads the
// results back by the same arithmetic that wrote them, so ChangeMany has to run before both.
constexpr int32_t kRecords = 3000;
// With 3000 records this gives 1000 blocks: block b belongs to record 3b, the relation
// ExpectChanged uses to get from a block to its record.
constexpr int32_t kBlobEvery = 3;

// The bytes of the BLOB block that belongs to record i.
uint8_t BlockByte(int32_t i, int32_t at) { return uint8_t(i * 31 + at); }

class TransactionSpill : public ::testing::TestWithParam<bool> {
 protected:
  // Two directory objects share one folder, each with its own session, so a table opened through
  // the second plays the outside reader. Both sessions get the password in the plain run too;
  // GetParam alone decides whether the table is encrypted.
  void SetUp() override {
    // Caches of a few dozen buffers each.
    engine->MaxTableDataBufferSize = 2048;
    engine->MaxTableBlobBufferSize = 8192;
    test::StartFastEngine(*engine);
    directory = std::make_unique<FakeDirectory>(dir.str());
    directory->OpenLocks();
    other = std::make_unique<FakeDirectory>(dir.str());
    other->OpenLocks();
    directory->Session.AddPassword("secret");
    other->Session.AddPassword("secret");
    test::CreateTestTable(*directory, "Orders", true, GetParam(), GetParam() ? "secret" : "");
  }
  // The tables are locals of the test body and already gone here; the directories go next, and the
  // engine is shut down last.
  void TearDown() override {
    directory.reset();
    other.reset();
    engine->Shutdown();
  }

  std::unique_ptr<TDataTable> OpenTable(FakeDirectory& owner) {
    auto table = std::make_unique<TDataTable>(&owner);
    table->TableName = "Orders";
    table->Open(false, true);
    return table;
  }

  static int32_t Qty(TDataTable& table, int32_t n) {
    TRecord* record = nullptr;
    EXPECT_TRUE(table.GetRecordBuffer(nullptr, n, true, kReadForward, record));
    const int32_t qty = test::GetQty(*record);
    table.ReleaseRecordBuffer(record);
    return qty;
  }

  static void SetQty(TDataTable& table, int32_t n, int32_t qty) {
    TRecord* record = nullptr;
    ASSERT_TRUE(table.GetRecordBuffer(nullptr, n, false, kReadNoDirection, record));
    test::SetQty(*record, qty);
    table.ReleaseRecordBuffer(record);
  }

  // The caller must hand the block back with ReleaseBuffer. A number one past LastItemNumber gives
  // a new block, which is how ChangeMany appends.
  static TBlock* Block(TDataTable& table, int32_t n) {
    TBuffer* buffer = nullptr;
    EXPECT_TRUE(table.BlobFile->GetBuffer(nullptr, 0, n, false, kReadNoDirection, buffer));
    return static_cast<TBlock*>(buffer);
  }

  // The caches never outgrow what they had before the transaction.
  void ExpectBounded(TDataTable& table) {
    ASSERT_LE(table.DataFile->BufferCount(), dataCapacity);
    ASSERT_EQ(table.DataFile->BufferCapacity(), dataCapacity);
    ASSERT_LE(table.BlobFile->BufferCount(), blobCapacity);
    ASSERT_EQ(table.BlobFile->BufferCapacity(), blobCapacity);
  }

  // Appends kRecords records, one BLOB block to every third, then changes every
  // seventh record and rewrites every fourth block, all in one transaction.
  void ChangeMany(TDataTable& table) {
    dataCapacity = table.DataFile->BufferCapacity();
    blobCapacity = table.BlobFile->BufferCapacity();
    // Guards the premise: with fewer than 300 data buffers, 3000 changed records cannot all stay
    // cached.
    ASSERT_LT(dataCapacity, kRecords / 10);
    base = table.GetLastRecordNumber();
    for (int32_t i = 1; i <= kRecords; ++i) {
      ASSERT_EQ(test::AppendTestRecord(table, i), base + i);
      if (i % kBlobEvery == 0) {
        TBlock* block = Block(table, table.BlobFile->LastItemNumber() + 1);
        std::vector<uint8_t> bytes(std::size_t(block->Payload()));
        for (std::size_t at = 0; at < bytes.size(); ++at) bytes[at] = BlockByte(i, int32_t(at));
        block->WriteData(0, int32_t(bytes.size()), bytes.data());
        block->SetBlobID(i);
        block->SetBlobSize(int32_t(bytes.size()));
        table.BlobFile->ReleaseBuffer(block);
      }
      // Checked after each record, so an overrun that is trimmed again later is caught too.
      ASSERT_NO_FATAL_FAILURE(ExpectBounded(table));
    }
    ASSERT_GT(table.DataFile->SpilledCount(), kRecords / 2);
    ASSERT_GT(table.BlobFile->SpilledCount(), 0);
    // i runs 7, 14 and so on to 2996, 428 records in all. That is more than the cache can hold, so
    // some have to come back from the spill file to be changed.
    for (int32_t i = 7; i <= kRecords; i += 7) {
      SetQty(table, base + i, -i);
      ASSERT_NO_FATAL_FAILURE(ExpectBounded(table));
    }
    // Blocks are addressed from 1 and not from a base, so the BLOB file must be empty when
    // ChangeMany starts.
    for (int32_t b = 4; b <= kRecords / kBlobEvery; b += 4) {
      TBlock* block = Block(table, b);
      std::vector<uint8_t> bytes(std::size_t(block->Payload()));
      block->ReadData(0, int32_t(bytes.size()), bytes.data());
      // Only the first byte changes but the whole payload is written back, so bytes lost or mixed
      // up on the way through the spill file show up in ExpectChanged.
      bytes[0] = 0xA5;
      block->WriteData(0, int32_t(bytes.size()), bytes.data());
      table.BlobFile->ReleaseBuffer(block);
      ASSERT_NO_FATAL_FAILURE(ExpectBounded(table));
    }
    ASSERT_EQ(table.DataFile->CheckConsistency(), "");
    ASSERT_EQ(table.BlobFile->CheckConsistency(), "");
  }

  // Every record and block as ChangeMany left them.
  void ExpectChanged(TDataTable& table) {
    ASSERT_EQ(table.GetLastRecordNumber(), base + kRecords);
    // Every seventh quantity was negated: for i = 14 it must read -14, for i = 15 still 15.
    for (int32_t i = 1; i <= kRecords; ++i)
      ASSERT_EQ(Qty(table, base + i), i % 7 == 0 ? -i : i) << "record " << i;
    for (int32_t b = 1; b <= kRecords / kBlobEvery; ++b) {
      const int32_t i = b * kBlobEvery;
      TBlock* block = Block(table, b);
      std::vector<uint8_t> bytes(std::size_t(block->Payload()));
      block->ReadData(0, int32_t(bytes.size()), bytes.data());
      EXPECT_EQ(block->GetBlobID(), i);
      table.BlobFile->ReleaseBuffer(block);
      // Block 4 belongs to record 12: its first byte is 0xA5 instead of 12 * 31 = 372, which is
      // 116 in a byte, while byte 1 is still 117.
      ASSERT_EQ(bytes[0], b % 4 == 0 ? 0xA5 : BlockByte(i, 0)) << "block " << b;
      for (std::size_t at = 1; at < bytes.size(); ++at)
        ASSERT_EQ(bytes[at], BlockByte(i, int32_t(at))) << "block " << b << " byte " << at;
    }
  }

  // Declared first and so destroyed last: the folder stays until the engine and the directories
  // that use it are gone.
  test::TempDir dir;
  TStandaloneEngine engine;
  std::unique_ptr<FakeDirectory> directory;
  std::unique_ptr<FakeDirectory> other;
  // Both are zero until ChangeMany sets them, so ExpectBounded cannot be used before that.
  int32_t dataCapacity = 0;
  int32_t blobCapacity = 0;
  int32_t base = 0;  // records before the transaction
};

TEST_P(TransactionSpill, ChangesBeyondTheCacheWaitInTheSpillFileUntilTheCommit) {
  auto table = OpenTable(*directory);
  auto reader = OpenTable(*other);
  const auto dataSize = std::filesystem::file_size(dir.file("Orders.dat"));
  table->BeginTransaction();
  ASSERT_NO_FATAL_FAILURE(ChangeMany(*table));
  ASSERT_TRUE(table->DataFile->SpillFileOpen());
  ASSERT_TRUE(table->BlobFile->SpillFileOpen());
  // The spill file is private: nothing new beside the table, and no journal yet.
  EXPECT_FALSE(std::filesystem::exists(dir.file("Orders.jnl")) &&
               std::filesystem::file_size(dir.file("Orders.jnl")) > 0);

  // The transaction reads its own changes, spilled or cached.
  ASSERT_NO_FATAL_FAILURE(ExpectChanged(*table));
  ASSERT_NO_FATAL_FAILURE(ExpectBounded(*table));

  // Nobody else sees anything yet.
  reader->RefreshIfChanged();
  EXPECT_EQ(reader->GetRecordCount(), 0);
  EXPECT_EQ(reader->GetLastRecordNumber(), 0);
  EXPECT_EQ(std::filesystem::file_size(dir.file("Orders.dat")), dataSize);

  table->CommitTransaction(false, true);
  EXPECT_EQ(table->DataFile->SpilledCount(), 0);
  EXPECT_EQ(table->BlobFile->SpilledCount(), 0);
  EXPECT_FALSE(table->DataFile->SpillFileOpen());
  EXPECT_FALSE(table->BlobFile->SpillFileOpen());

  reader->RefreshIfChanged();
  EXPECT_EQ(reader->GetRecordCount(), kRecords);
  ASSERT_NO_FATAL_FAILURE(ExpectChanged(*reader));
  // Both earlier tables are closed first, so the last check rests on what the commit left in the
  // files and not on buffers they held.
  reader.reset();
  table->Close(false, false);
  auto fresh = OpenTable(*other);
  ASSERT_NO_FATAL_FAILURE(ExpectChanged(*fresh));
}

TEST_P(TransactionSpill, ARollbackLeavesTheTableAsBeforeAndNoSpillFile) {
  auto table = OpenTable(*directory);
  table->BeginTransaction();
  for (int32_t i = 1; i <= 5; ++i) test::AppendTestRecord(*table, 100 + i);
  table->CommitTransaction(false, true);
  const auto dataSize = std::filesystem::file_size(dir.file("Orders.dat"));
  const auto blobSize = std::filesystem::file_size(dir.file("Orders.blb"));

  table->BeginTransaction();
  // A committed record changed ahead of the 3000 appends: after the rollback it must read 102
  // again, not 999.
  SetQty(*table, 2, 999);
  // base is 5 here, so the appended records are numbers 6 to 3005.
  ASSERT_NO_FATAL_FAILURE(ChangeMany(*table));
  ASSERT_TRUE(table->DataFile->SpillFileOpen());
  table->RollbackTransaction();

  EXPECT_EQ(table->DataFile->SpilledCount(), 0);
  EXPECT_EQ(table->BlobFile->SpilledCount(), 0);
  EXPECT_FALSE(table->DataFile->SpillFileOpen());
  EXPECT_EQ(table->GetLastRecordNumber(), 5);
  EXPECT_EQ(table->BlobFile->LastItemNumber(), 0);
  for (int32_t i = 1; i <= 5; ++i) EXPECT_EQ(Qty(*table, i), 100 + i);
  EXPECT_EQ(std::filesystem::file_size(dir.file("Orders.dat")), dataSize);
  EXPECT_EQ(std::filesystem::file_size(dir.file("Orders.blb")), blobSize);
}

// Each test runs twice, with false for the plain table and true for the encrypted one.
INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, TransactionSpill, ::testing::Bool());

}  // namespace
}  // namespace vizara
