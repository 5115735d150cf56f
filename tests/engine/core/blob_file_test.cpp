/*
 * Exercises the file that stores BLOB values as chains of fixed-size blocks, from single blocks up
 * to header repair. The fixture keeps the file in memory under one name in a shared registry, so a
 * test can close it and read the same bytes back through a new object. Values go in through
 * StoreValue, which links blocks as it appends them, and are checked through the block accessors
 * or as raw bytes. The verify tests compare the messages collected by the cursor. Buffers taken
 * with Fetch have to be released before the file is closed.
 */
#include "engine/core/blob_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/file_registry.h"
#include "engine/core/table_format.h"
#include "index_blob_fakes.h"

namespace vizara {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr const char* kFileName = "/mem/orders.blb";

// Reads ahead at most one block and keeps the log messages, so that tests can compare the text
// VerifyRepair reports.
class LogCursor : public TCacheCursor {
 public:
  bool StrictChangeDetection() const override { return true; }
  bool ReadLockTable() override { return false; }
  int32_t CountReadAheadRecords(int32_t limit, int32_t) override { return std::min(1, limit); }
  int32_t GetBlobReadAheadCount(int32_t limit) override { return std::min(1, limit); }
  void DoLogMessage(const std::string& text) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

// Gives 0 when the action raises nothing. An exception of another type is not caught and fails the
// test.
uint16_t ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EVIZARAEngineError& e) {
    return e.ErrorCode;
  }
  return 0;
}

class BlobFileTest : public testing::Test {
 protected:
  void SetUp() override { engine->Startup("vizara.lck"); }
  void TearDown() override { engine->Shutdown(); }

  std::unique_ptr<TBlobFile> NewFile() {
    auto file = std::make_unique<TBlobFile>(&table, &registry);
    file->InMemory = true;
    file->FileName = kFileName;
    return file;
  }

  std::unique_ptr<TBlobFile> Create() {
    auto file = NewFile();
    file->CreateNew();
    file->SaveHeader(true);
    return file;
  }

  // Takes the file over and closes it before the new object opens the same name. What is read
  // afterwards therefore comes from the stored bytes and not from the old object's buffers.
  std::unique_ptr<TBlobFile> Reopen(std::unique_ptr<TBlobFile> file) {
    file->Close();
    file = NewFile();
    file->Open();
    return file;
  }

  // The caller must hand the block back with ReleaseBuffer.
  TBlock* Fetch(TBlobFile& file, int32_t n) {
    TBuffer* buffer = nullptr;
    EXPECT_TRUE(file.GetBuffer(&cursor, 0, n, false, kReadNoDirection, buffer));
    return static_cast<TBlock*>(buffer);
  }

  // Stores a value as the cursor does: full blocks, the rest in the last, the size
  // in the first, every block carrying the stamp.
  int32_t StoreValue(TBlobFile& file, const Bytes& value, int32_t stamp) {
    const int32_t payload = file.PayloadSize();
    int32_t first = 0;
    TBlock* previous = nullptr;
    for (size_t done = 0; done < value.size();) {
      // Asking for the number just past the last item makes the file append a block.
      const int32_t n = file.LastItemNumber() + 1;
      TBlock* block = Fetch(file, n);
      // With a payload of 494, a value of 1000 bytes is cut into 494, 494 and 12.
      const int32_t count = int32_t(std::min<size_t>(size_t(payload), value.size() - done));
      block->WriteData(0, count, value.data() + done);
      block->SetBlobID(stamp);
      if (previous == nullptr) {
        first = n;
        block->SetBlobSize(int32_t(value.size()));
      } else {
        // The previous block stays held until the number of its successor is known, so both
        // directions of the link can be set before it is released.
        block->SetPriorBlock(previous->BufferNumber);
        previous->SetNextBlock(n);
        file.ReleaseBuffer(previous);
      }
      previous = block;
      done += size_t(count);
    }
    file.ReleaseBuffer(previous);
    // Puts the blocks on the file before the header that counts them.
    file.WriteChanged(false);
    file.SaveHeader(false);
    return first;
  }

  TStandaloneEngine engine;
  TFileRegistry registry;
  test::FakeTable table;
  LogCursor cursor;
};

TEST_F(BlobFileTest, ThousandBytesTakeThreeBlocks) {
  auto file = Create();
  Bytes value(1000);
  // A running pattern makes swapped or shifted blocks show up in the comparison with the original
  // value.
  for (size_t i = 0; i < value.size(); ++i) value[i] = uint8_t(i * 7);
  const int32_t first = StoreValue(*file, value, 41);
  EXPECT_EQ(first, 1);
  file = Reopen(std::move(file));
  EXPECT_EQ(file->LastItemNumber(), 3);

  const std::vector<uint16_t> used = {494, 494, 12};
  // The size of the whole value stands in the first block, and the following ones carry 0.
  const std::vector<int32_t> sizes = {1000, 0, 0};
  Bytes back;
  int32_t n = first;
  int32_t prior = 0;
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_NE(n, 0);
    TBlock* block = Fetch(*file, n);
    EXPECT_EQ(block->GetUsedBytes(), used[i]);
    EXPECT_EQ(block->GetBlobSize(), sizes[i]);
    EXPECT_EQ(block->GetBlobID(), 41);
    EXPECT_EQ(block->GetPriorBlock(), prior);
    Bytes part(494);
    // ReadData returns the number of bytes it delivered. The last block is asked for 494 and gives
    // 12, so the part is cut to that length before it is appended.
    part.resize(size_t(block->ReadData(0, 494, part.data())));
    back.insert(back.end(), part.begin(), part.end());
    prior = n;
    n = block->GetNextBlock();
    file->ReleaseBuffer(block);
  }
  EXPECT_EQ(n, 0);
  EXPECT_EQ(back, value);

  // The first block's header on disk: prior 0, next 2, 494 used, stamp 41, size 1000.
  TEngineFile raw(&registry);
  raw.InMemory = true;
  raw.FileName = kFileName;
  file->Close();
  raw.Open();
  // Block 1 starts right after the file header of 512 bytes.
  raw.Seek(kSeekFromStart, 512);
  Bytes header(18);
  raw.Read(header.data(), 18);
  // The numbers are little-endian: 0xEE 0x01 is 494 and 0xE8 0x03 is 1000. Fields of 4, 4, 2, 4
  // and 4 bytes make up the 18, which leaves 494 of a 512-byte block for data.
  EXPECT_EQ(header, (Bytes{0, 0, 0, 0, 2, 0, 0, 0, 0xEE, 0x01, 41, 0, 0, 0, 0xE8, 0x03, 0, 0}));
}

TEST_F(BlobFileTest, BlockReadsAndWritesStayInsideThePayload) {
  TBlock block(nullptr, nullptr, 494);
  Bytes source(494, 0x5A);
  EXPECT_EQ(block.WriteData(0, 12, source.data()), 12);
  EXPECT_EQ(block.GetUsedBytes(), 12);
  EXPECT_EQ(block.DataSize, 12);
  Bytes out(600);
  // A length beyond the payload is an error, while one inside the payload but beyond the used
  // bytes is merely shortened, here from 494 to 12.
  EXPECT_EQ(ErrorOf([&] { block.ReadData(0, 600, out.data()); }), VIZARA_INVALIDBLOBLEN);
  EXPECT_EQ(block.ReadData(0, 494, out.data()), 12);
  // Offset and length are checked together: 490 + 10 is 500 and passes the end at 494.
  EXPECT_EQ(ErrorOf([&] { block.ReadData(490, 10, out.data()); }), VIZARA_INVALIDBLOBLEN);
  EXPECT_EQ(ErrorOf([&] { block.WriteData(490, 10, source.data()); }), VIZARA_INVALIDBLOBLEN);
  EXPECT_EQ(ErrorOf([&] { block.WriteData(0, 495, source.data()); }), VIZARA_INVALIDBLOBLEN);
  EXPECT_EQ(ErrorOf([&] { block.ReadData(-1, 4, out.data()); }), VIZARA_INVALIDBLOBLEN);

  // A damaged used-byte count is kept but never read with.
  Bytes image(512, 0);
  PutU16(&image[8], 60000);
  block.Load(image.data());
  EXPECT_EQ(block.GetUsedBytes(), 60000);
  EXPECT_LE(block.DataSize, 494);
  // Ten bytes would fit the payload, but the read is refused because the used-byte count is
  // impossible.
  EXPECT_EQ(ErrorOf([&] { block.ReadData(0, 10, out.data()); }), VIZARA_INVALIDBLOBLEN);
}

TEST_F(BlobFileTest, BlockPointers) {
  auto file = Create();
  // Zero is valid because it marks the end of a chain, even in a file without blocks.
  EXPECT_TRUE(file->IsValidBlockPointer(0));
  EXPECT_FALSE(file->IsValidBlockPointer(1));
  EXPECT_FALSE(file->IsValidBlockPointer(-1));
  // Four blocks hold 1976 bytes, so the last 24 need a fifth.
  StoreValue(*file, Bytes(2000, 1), 1);  // 5 blocks
  EXPECT_TRUE(file->IsValidBlockPointer(5));
  EXPECT_FALSE(file->IsValidBlockPointer(6));
  // Without a free block the next one is just past the end; once the header names a free block,
  // that one is used first.
  EXPECT_EQ(file->GetNextFreeBlock(), 6);
  file->SetFirstFreeBlock(3);
  EXPECT_EQ(file->GetNextFreeBlock(), 3);
}

TEST_F(BlobFileTest, NewFileVerifiesClean) {
  auto file = Create();
  // With true the file is only examined; with false, as in the repair tests, it is also corrected.
  EXPECT_TRUE(file->VerifyRepair(&cursor, true));
  EXPECT_TRUE(cursor.lines.empty());
  EXPECT_EQ(ErrorOf([&] { file->CheckHeader(); }), 0);
}

TEST_F(BlobFileTest, FreeBlockBeyondTheFile) {
  auto file = Create();
  StoreValue(*file, Bytes(4 * 494, 1), 1);
  // The file has four blocks, so 5 is the smallest pointer that is out of range.
  SetHeaderFirstFree(file->Header.data(), 5);
  EXPECT_EQ(ErrorOf([&] { file->CheckHeader(); }), VIZARA_HEADERCORRUPT);
  EXPECT_FALSE(file->VerifyRepair(&cursor, true));
  EXPECT_EQ(cursor.lines, std::vector<std::string>{"Invalid free BLOB block pointer in header"});
  EXPECT_EQ(GetHeaderFirstFree(file->Header.data()), 5);
  cursor.lines.clear();
  // A repairing run still returns false, because it reports that errors were found. A second run
  // is needed to see a file without errors.
  EXPECT_FALSE(file->VerifyRepair(&cursor, false));
  EXPECT_EQ(cursor.lines,
            std::vector<std::string>{"Invalid free BLOB block pointer in header, error fixed"});
  EXPECT_EQ(GetHeaderFirstFree(file->Header.data()), 0);
}

TEST_F(BlobFileTest, RepairCutsAPartialLastBlock) {
  table.BlockSize = 1024;
  auto file = Create();
  file->Seek(kSeekFromStart, 512);
  Bytes tail(2 * 1024 + 300, 0);
  // Written past the block cache, so the header does not know of these two whole blocks and 300
  // loose bytes.
  file->Write(tail.data(), int32_t(tail.size()));
  ASSERT_EQ(file->GetSize(), 512 + 2 * 1024 + 300);

  EXPECT_FALSE(file->VerifyRepair(&cursor, true));
  EXPECT_EQ(cursor.lines,
            (std::vector<std::string>{"BLOB blocks not aligned on even block size boundaries",
                                      "Physical BLOB block count not correct"}));
  EXPECT_EQ(file->GetSize(), 512 + 2 * 1024 + 300);

  cursor.lines.clear();
  EXPECT_FALSE(file->VerifyRepair(&cursor, false));
  EXPECT_EQ(cursor.lines, (std::vector<std::string>{
                              "BLOB blocks not aligned on even block size boundaries, error fixed",
                              "Physical BLOB block count not correct, error fixed"}));
  // The loose 300 bytes are cut off: 512 + 2 * 1024 is 2560. The next item number becomes 3, one
  // more than the two blocks left.
  EXPECT_EQ(file->GetSize(), 2560);
  EXPECT_EQ(GetHeaderNextItem(file->Header.data()), 3);
  EXPECT_EQ(file->Header[33], 1);

  cursor.lines.clear();
  EXPECT_TRUE(file->VerifyRepair(&cursor, true));
}

TEST_F(BlobFileTest, OpenRefusesForeignAndDamagedHeaders) {
  struct Case {
    const char* what;
    std::function<void(TBlobFile&)> damage;
    int32_t blockSize;
    uint16_t code;
  };
  const std::vector<Case> cases = {
      {"old version", [](auto& f) { SetHeaderVersion(f.Header.data(), 4); }, 512,
       VIZARA_OLDVERSION},
      {"newer version", [](auto& f) { SetHeaderVersion(f.Header.data(), 9); }, 512,
       VIZARA_BADSIGNATURE},
      {"other signature", [](auto& f) { f.Header[9] ^= 1; }, 512, VIZARA_BADSIGNATURE},
      {"block size below the block header", [](auto&) {}, 16, VIZARA_MEMOCORRUPT},
      {"block size too large", [](auto&) {}, 1 << 20, VIZARA_MEMOCORRUPT},
  };
  for (const auto& c : cases) {
    table.BlockSize = 512;
    auto file = Create();
    // The damage is done to the header in memory and reaches the file with the save that follows.
    // The block size is changed after closing, so that only the opening sees it.
    c.damage(*file);
    file->SaveHeader(true);
    file->Close();
    table.BlockSize = c.blockSize;
    auto again = NewFile();
    EXPECT_EQ(ErrorOf([&] { again->Open(); }), c.code) << c.what;
    again->Close();
    // The name is the same for all cases, so the file has to go before the next one is created.
    registry.DeleteFile(kFileName, true);
  }
}

TEST_F(BlobFileTest, EncryptedTablesEncipherHeaderAndBlocks) {
  table.Encrypted = true;
  auto file = Create();
  StoreValue(*file, Bytes(10, 0x33), 7);
  file = Reopen(std::move(file));
  // The header is readable again once loaded: one block is stored, so the next item is 2.
  EXPECT_EQ(GetHeaderNextItem(file->Header.data()), 2);
  TBlock* block = Fetch(*file, 1);
  EXPECT_EQ(block->GetUsedBytes(), 10);
  EXPECT_EQ(block->GetBlobID(), 7);
  file->ReleaseBuffer(block);
  file->Close();

  TEngineFile raw(&registry);
  raw.InMemory = true;
  raw.FileName = kFileName;
  raw.Open();
  Bytes image(512 + 18);
  raw.Read(image.data(), int32_t(image.size()));
  // The raw bytes are the complement of the plain ones, so version 6 appears as 249 and 10 used
  // bytes appear as 245.
  EXPECT_EQ(image[8], uint8_t(~6));         // version byte
  EXPECT_EQ(image[512 + 8], uint8_t(~10));  // used bytes of block 1
}

TEST(BlobBuffer, SizeAndOpenCount) {
  TBlobBuffer blob(nullptr);
  EXPECT_FALSE(blob.Modified);
  // Setting the size the buffer already has is no change, so Modified stays false here and again
  // at size 4.
  blob.SetSize(0);
  EXPECT_FALSE(blob.Modified);
  blob.SetSize(4);
  EXPECT_TRUE(blob.Modified);
  blob.Data[0] = 9;
  blob.Modified = false;
  blob.SetSize(4);
  EXPECT_FALSE(blob.Modified);
  blob.SetSize(8);
  // Growing keeps the bytes already there and fills the new ones with zero.
  EXPECT_EQ(blob.Data, (Bytes{9, 0, 0, 0, 0, 0, 0, 0}));
  blob.SaveOriginal();
  EXPECT_EQ(blob.OldSize, 8);
  EXPECT_EQ(blob.OldData, blob.Data);
  blob.DecOpenCount();
  EXPECT_EQ(blob.OpenCount, 0);
  blob.IncOpenCount();
  EXPECT_EQ(blob.OpenCount, 1);
}

TEST(BlobBuffer, CompressionRoundTrip) {
  TStandaloneEngine engine;
  TBlobBuffer blob(nullptr);
  blob.SetSize(5000);
  std::fill(blob.Data.begin(), blob.Data.end(), uint8_t('x'));
  // Cleared so that the test can tell that compressing, which alters the stored bytes but not the
  // value, does not count as a modification.
  blob.Modified = false;
  blob.Compress();  // level 0: nothing
  EXPECT_EQ(blob.Size, 5000);
  blob.Field.Compression = 6;
  blob.Compress();
  EXPECT_LT(blob.Size, 5000);
  EXPECT_FALSE(blob.Modified);
  blob.Decompress();
  EXPECT_EQ(blob.Size, 5000);
  EXPECT_EQ(blob.Data, Bytes(5000, uint8_t('x')));
}

}  // namespace
}  // namespace vizara
