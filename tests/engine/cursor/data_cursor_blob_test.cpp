// BLOB access of a cursor: open, read, write, truncate and free; the open limit and
// the handle checks; block chains, their reuse and their stamps; compression; and the
// record clone's own copy of a value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/error_codes.h"
#include "tests/engine/cursor/navigation_fixture.h"

namespace vizara {
namespace {

using test::CodeOf;
using test::ReadMemo;
using test::WriteMemo;

// Drives a table whose field 4 is a memo: values are written through a record image, posted, and
// read back through the same or a second cursor. In an image the memo field holds the first block
// of a stored chain as a positive number, 0 for NULL, or a negative handle that names an open
// buffer of one cursor. The tests follow a value through these forms, from open and write to post
// and free. Those that look into blocks, the free chain or OpenBlobs are skipped on a remote
// directory.
class BlobTest : public test::NavigationFixture {
 protected:
  // Field numbers count from 1 while the Fields vector counts from 0, so Fields[3] is the field
  // that the tests address as 4.
  TDataCursor& Memos(int32_t blockSize = 512, uint8_t compression = 0,
                     const std::string& name = "Memos") {
    test::TableDef def = test::NumbersDef(true, blockSize);
    def.Fields[3].Compression = compression;
    return Create(def, name);
  }
  // Appends row k with a memo value; the cursor stands on it afterwards.
  void AppendWithMemo(TDataCursor& cursor, int32_t k, const std::vector<uint8_t>& value) {
    // The memo goes into the image before the append, because the append posts what the image's
    // handle names. The append does not close the writer's buffer, so a test that counts OpenBlobs
    // must first clear it with FreeAllBlobs or compare against an earlier count. An empty value
    // opens nothing.
    std::unique_ptr<TRecord> record = test::Row(cursor, k, 0);
    if (!value.empty()) WriteMemo(cursor, *record, value);
    cursor.AppendRecord(*record, true, true, false, false, false);
  }
  // The current record read for editing, with the memo replaced and posted.
  void RewriteMemo(TDataCursor& cursor, const std::vector<uint8_t>& value) {
    // Works on whatever record the cursor stands on, so a caller with a fresh cursor has to
    // navigate first. The ASSERT lines leave only this helper when they fail; the calling test
    // runs on with the value unchanged.
    std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
    ASSERT_EQ(cursor.GetCurRecord(record.get(), false), 0);
    ASSERT_EQ(cursor.GetCurRecord(record.get(), true), 0);
    WriteMemo(cursor, *record, value);
    cursor.ModifyRecord(*record, true, true, false);
  }
  // Fetches block n of the BLOB file for inspection. The caller hands it back with
  // ReleaseBlobBlock. A failed fetch is recorded but does not stop the test, so the pointer can
  // still be null here.
  TBlock* Block(TDataCursor& cursor, int32_t n) {
    TBlock* block = nullptr;
    EXPECT_TRUE(cursor.GetBlobBlock(n, 0, block));
    return block;
  }
};

TEST_F(BlobTest, ValueLivesInAChainOfFullBlocks) {
  if (Directory->IsRemote()) GTEST_SKIP() << "reads the BLOB blocks of the file";
  TDataCursor& cursor = Memos(512);
  const std::vector<uint8_t> value = test::Bytes(1000, 1);
  AppendWithMemo(cursor, 1, value);
  const int32_t first = test::MemoReference(cursor, test::CurrentImage(cursor));
  ASSERT_GT(first, 0);
  std::vector<int32_t> used;
  int32_t n = first;
  // -1 marks that no block has been seen yet, so the total size is taken from the first block of
  // the chain and not overwritten by later ones.
  int32_t blobSize = -1;
  const int32_t stamp = cursor.GetBlobStamp(4, test::CurrentImage(cursor), false);
  while (n != 0) {
    TBlock* block = Block(cursor, n);
    ASSERT_NE(block, nullptr);
    if (blobSize < 0) blobSize = block->GetBlobSize();
    EXPECT_EQ(block->GetBlobID(), stamp) << "every block carries the record's stamp";
    used.push_back(block->GetUsedBytes());
    // The next number has to be read before the release, since the block may not be touched
    // afterwards. A next block of 0 ends the chain.
    n = block->GetNextBlock();
    cursor.ReleaseBlobBlock(block);
  }
  // A 512-byte block carries 494 bytes of the value, so 1000 bytes split into 494 + 494 + 12.
  EXPECT_EQ(used, (std::vector<int32_t>{494, 494, 12}));
  EXPECT_EQ(blobSize, 1000);
  EXPECT_EQ(cursor.GetBlobBlockCount(1000), 3);
  // 988 is exactly 2 * 494: a value that fills its last block needs no empty block after it.
  EXPECT_EQ(cursor.GetBlobBlockCount(988), 2);
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  ASSERT_EQ(cursor.GetCurRecord(record.get(), false), 0);
  EXPECT_EQ(ReadMemo(cursor, *record), value);
  EXPECT_EQ(test::MemoReference(cursor, *record), first) << "the last free puts the block back";
}

TEST_F(BlobTest, ShorterValueReusesTheFirstBlockAndFreesTheRest) {
  if (Directory->IsRemote()) GTEST_SKIP() << "reads the BLOB blocks and the free chain of the file";
  TDataCursor& cursor = Memos(512);
  // 1000 bytes take three blocks. The 400 bytes written next fit into one, which leaves two blocks
  // to be freed.
  AppendWithMemo(cursor, 1, test::Bytes(1000, 1));
  const int32_t first = test::MemoReference(cursor, test::CurrentImage(cursor));
  const int32_t blocks = cursor.GetLastBlobBlock();
  RewriteMemo(cursor, test::Bytes(400, 2));
  // The record keeps its reference because the first block is written in place; only the blocks
  // behind it leave the chain.
  EXPECT_EQ(test::MemoReference(cursor, test::CurrentImage(cursor)), first);
  EXPECT_EQ(cursor.GetLastBlobBlock(), blocks) << "no block taken";
  TBlock* block = Block(cursor, first);
  EXPECT_EQ(block->GetNextBlock(), 0);
  EXPECT_EQ(block->GetBlobSize(), 400);
  cursor.ReleaseBlobBlock(block);
  const int32_t freed = cursor.GetNextFreeBlobBlock();
  EXPECT_NE(freed, first);
  EXPECT_LE(freed, blocks) << "the old tail is on the free chain";
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  ASSERT_EQ(cursor.GetCurRecord(record.get(), false), 0);
  EXPECT_EQ(ReadMemo(cursor, *record), test::Bytes(400, 2));
  // A longer value takes the freed blocks again before the file grows.
  AppendWithMemo(cursor, 2, test::Bytes(900, 3));
  // 900 bytes need two blocks (494 + 406), just the number freed above, so the last block number
  // stays the same.
  EXPECT_EQ(cursor.GetLastBlobBlock(), blocks);
  // An empty value frees the whole chain and stores reference 0, NULL.
  RewriteMemo(cursor, {});
  // The append moved the cursor, so it is the memo of row 2 that was emptied here; row 1 keeps its
  // 400 bytes.
  EXPECT_EQ(test::MemoReference(cursor, test::CurrentImage(cursor)), 0);
  EXPECT_TRUE(test::MemoIsNull(cursor, test::CurrentImage(cursor)));
}

TEST_F(BlobTest, AtMost128OpenBlobs) {
  if (Directory->IsRemote()) GTEST_SKIP() << "reads the cursor's own BLOB buffers";
  TDataCursor& cursor = Memos();
  std::vector<std::unique_ptr<TRecord>> records;
  int32_t size = -1;
  for (int i = 0; i < kMaxOpenBlobs; ++i) {
    // Each open needs an image of its own: opening the same image again would only count up its
    // existing buffer. The images are kept because they hold the handles that the later calls go
    // by.
    records.push_back(test::NewRecord(cursor));
    cursor.OpenBlob(4, *records.back(), 1, false, false, size, false);
    EXPECT_EQ(size, 0);
  }
  std::unique_ptr<TRecord> extra = test::NewRecord(cursor);
  // This would be one buffer more than kMaxOpenBlobs, so it is refused and leaves the limit as it
  // was.
  EXPECT_EQ(CodeOf([&] { cursor.OpenBlob(4, *extra, 1, false, false, size, false); }),
            VIZARA_OPENBLOBLIMIT);
  // The limit applies to new buffers only. This image already holds a handle, so the open succeeds
  // although the list is full.
  cursor.OpenBlob(4, *records[7], 1, false, false, size, false);
  EXPECT_EQ(cursor.OpenBlobs.size(), std::size_t(kMaxOpenBlobs)) << "opening again adds none";
  // The image was opened twice, so it takes two frees to drop its buffer. Only then is there a
  // place for the extra record.
  cursor.FreeBlob(4, *records[7], false, false);
  cursor.FreeBlob(4, *records[7], false, false);
  cursor.OpenBlob(4, *extra, 1, false, false, size, false);
  cursor.FreeAllBlobs(true, false);
  EXPECT_TRUE(cursor.OpenBlobs.empty());
}

TEST_F(BlobTest, HandlesNameOnlyOpenBlobsOfTheirCursor) {
  TDataCursor& cursor = Memos();
  TDataCursor& other = Open("Memos");
  std::unique_ptr<TRecord> record = test::NewRecord(cursor);
  int32_t size = 0;
  cursor.OpenBlob(4, *record, 2, false, false, size, false);
  const int32_t handle = test::MemoReference(cursor, *record);
  // A negative field value marks a handle; stored references are positive, so the two cannot be
  // mixed up.
  EXPECT_LT(handle, 0);
  std::vector<uint8_t> out(4);
  int32_t copied = 0;
  // Another cursor's handle, a made-up one and a freed one find nothing.
  EXPECT_EQ(CodeOf([&] { other.ReadBlob(4, *record, 0, out.data(), 4, copied, false); }),
            VIZARA_INVALIDBLOBHANDLE);
  // Opening reports a foreign handle with another code than reading does: the open takes the field
  // value for a reference and refuses it as an invalid offset.
  EXPECT_EQ(CodeOf([&] { other.OpenBlob(4, *record, 1, false, false, size, false); }),
            VIZARA_INVALIDBLOBOFFSET);
  std::unique_ptr<TRecord> forged = test::NewRecord(cursor);
  uint8_t bytes[4];
  PutI32(bytes, -123456);
  // Puts the number into the image as the raw field value, without any open behind it.
  cursor.SetFieldValue(4, *forged, bytes, true, false);
  EXPECT_EQ(CodeOf([&] { cursor.GetBlobSize(4, *forged, size, false); }),
            VIZARA_INVALIDBLOBHANDLE);
  cursor.FreeBlob(4, *record, false, false);
  // The server's reply to a free carries no record: a remote caller's image keeps the
  // handle, which names nothing now.
  if (!cursor.IsRemote()) {
    EXPECT_EQ(test::MemoReference(cursor, *record), 0);
  }
  // Puts the old handle number back into an image. The number was valid until the free, so this
  // shows that a buffer does not outlive its last free.
  cursor.SetFieldValue(4, *forged, [&] {
    PutI32(bytes, handle);
    return bytes;
  }(), true, false);
  EXPECT_EQ(CodeOf([&] { cursor.ReadBlob(4, *forged, 0, out.data(), 4, copied, false); }),
            VIZARA_INVALIDBLOBHANDLE)
      << "a read after the free";
  // Field 2 holds a string, and the field type is refused whatever the image contains.
  EXPECT_EQ(CodeOf([&] { cursor.OpenBlob(2, *record, 1, false, false, size, false); }),
            VIZARA_NOTABLOB);
}

TEST_F(BlobTest, InMemoryReadsWritesAndTruncations) {
  TDataCursor& cursor = Memos();
  std::unique_ptr<TRecord> record = test::NewRecord(cursor);
  int32_t size = -1;
  cursor.OpenBlob(4, *record, 2, false, false, size, false);
  EXPECT_EQ(size, 0);
  // Opening a new value does not make it non-NULL, although the field now holds a handle; the
  // first write does.
  EXPECT_TRUE(test::MemoIsNull(cursor, *record));
  const std::vector<uint8_t> data = test::Bytes(10, 9);
  // Writing 10 bytes at offset 5 of an empty value gives 15 bytes, with the gap 0 to 4 filled with
  // zeros.
  cursor.WriteBlob(4, *record, 5, data.data(), 10, false);
  cursor.GetBlobSize(4, *record, size, false);
  EXPECT_EQ(size, 15);
  EXPECT_FALSE(test::MemoIsNull(cursor, *record));
  // The filler 0xEE differs from zero, so the zeros found below in the first five bytes must come
  // from the read.
  std::vector<uint8_t> out(20, 0xEE);
  int32_t copied = 0;
  // A read past the end is no error: of the 20 bytes asked for, the 15 that exist are copied and
  // counted.
  cursor.ReadBlob(4, *record, 0, out.data(), 20, copied, false);
  EXPECT_EQ(copied, 15);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 5), std::vector<uint8_t>(5, 0));
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 5, out.begin() + 15), data);
  cursor.TruncateBlob(4, *record, 12, false);
  // The value now ends at 12, so a read of 10 bytes from offset 8 gives 4.
  cursor.ReadBlob(4, *record, 8, out.data(), 10, copied, false);
  EXPECT_EQ(copied, 4);
  // An offset equal to the size is still valid and gives 0 bytes.
  cursor.ReadBlob(4, *record, 12, out.data(), 10, copied, false);
  EXPECT_EQ(copied, 0);
  // Offsets, counts and sizes out of range are refused.
  EXPECT_EQ(CodeOf([&] { cursor.ReadBlob(4, *record, -1, out.data(), 2, copied, false); }),
            VIZARA_INVALIDBLOBOFFSET);
  EXPECT_EQ(CodeOf([&] { cursor.ReadBlob(4, *record, 0, out.data(), -2, copied, false); }),
            VIZARA_INVALIDBLOBLEN);
  // 2147483600 + 100 lies above the largest int32_t, 2147483647, so the end of the write cannot be
  // expressed and the length is refused.
  EXPECT_EQ(CodeOf([&] { cursor.WriteBlob(4, *record, 2147483600, data.data(), 100, false); }),
            VIZARA_INVALIDBLOBLEN);
  EXPECT_EQ(CodeOf([&] { cursor.WriteBlob(4, *record, -5, data.data(), 1, false); }),
            VIZARA_INVALIDBLOBOFFSET);
  EXPECT_EQ(CodeOf([&] { cursor.TruncateBlob(4, *record, -1, false); }), VIZARA_INVALIDBLOBLEN);
  // The size is still 12, so none of the refused calls changed the value before it failed.
  cursor.GetBlobSize(4, *record, size, false);
  EXPECT_EQ(size, 12);
  // A read-only open ignores writes.
  std::unique_ptr<TRecord> reader = test::NewRecord(cursor);
  cursor.OpenBlob(4, *reader, 1, false, false, size, false);
  cursor.WriteBlob(4, *reader, 0, data.data(), 10, false);
  cursor.TruncateBlob(4, *reader, 3, false);
  // Both calls above returned without an error, yet the size remains 0.
  cursor.GetBlobSize(4, *reader, size, false);
  EXPECT_EQ(size, 0);
}

TEST_F(BlobTest, TwoOpensOfOneFieldShareTheBuffer) {
  if (Directory->IsRemote()) GTEST_SKIP() << "reads the cursor's own BLOB buffers";
  TDataCursor& cursor = Memos();
  AppendWithMemo(cursor, 1, test::Bytes(30, 4));
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  ASSERT_EQ(cursor.GetCurRecord(record.get(), false), 0);
  // Remembered before any open, because the open replaces this reference in the image with a
  // handle.
  const int32_t stored = test::MemoReference(cursor, *record);
  cursor.FreeAllBlobs(true, false);  // the writer's own open stays after its post
  int32_t size = 0;
  cursor.OpenBlob(4, *record, 2, false, false, size, false);
  cursor.OpenBlob(4, *record, 2, false, false, size, false);
  // The second open finds the handle in the image and raises the count of the same buffer instead
  // of making another.
  ASSERT_EQ(cursor.OpenBlobs.size(), 1u);
  EXPECT_EQ(cursor.OpenBlobs[0]->OpenCount, 2);
  // Changes the buffer alone; the stored chain is written by a post, which never comes here.
  cursor.TruncateBlob(4, *record, 3, false);
  cursor.FreeBlob(4, *record, false, false);
  EXPECT_LT(test::MemoReference(cursor, *record), 0) << "still open";
  cursor.FreeBlob(4, *record, false, false);
  // The second free brings the count to 0, drops the buffer and puts the stored reference back
  // into the image.
  EXPECT_EQ(test::MemoReference(cursor, *record), stored);
  EXPECT_EQ(ReadMemo(cursor, *record), test::Bytes(30, 4)) << "unposted changes are dropped";
}

TEST_F(BlobTest, AnotherCursorsRewriteIsSeen) {
  TDataCursor& cursor = Memos();
  AppendWithMemo(cursor, 1, test::Bytes(700, 5));
  std::unique_ptr<TRecord> old = cursor.MakeRecordBuffer();
  ASSERT_EQ(cursor.GetCurRecord(old.get(), false), 0);
  // The stamp travels in the record image and ties it to one version of the value, which is how a
  // later open notices that the chain was rewritten.
  const int32_t oldStamp = cursor.GetBlobStamp(4, *old, false);

  TDataCursor& other = Open("Memos");
  other.SetToBegin();
  std::unique_ptr<TRecord> record = other.MakeRecordBuffer();
  // Places the second cursor on the record, which RewriteMemo needs as its current one.
  ASSERT_EQ(other.GetNextRecord(record.get()), 0);
  RewriteMemo(other, test::Bytes(1200, 6));

  // The old image still describes the 700 bytes. Opening it must fetch the record's present
  // reference and stamp, or it would return the wrong length or a mix of old and new blocks.
  EXPECT_EQ(ReadMemo(cursor, *old), test::Bytes(1200, 6));
  EXPECT_NE(cursor.GetBlobStamp(4, *old, false), oldStamp) << "the image takes the new stamp";
}

TEST_F(BlobTest, DeletedRecordGives8708) {
  if (Directory->IsRemote()) GTEST_SKIP() << "reads the free chain and the cursor's own BLOB buffers";
  TDataCursor& cursor = Memos();
  AppendWithMemo(cursor, 1, test::Bytes(700, 5));
  std::unique_ptr<TRecord> old = cursor.MakeRecordBuffer();
  ASSERT_EQ(cursor.GetCurRecord(old.get(), false), 0);

  TDataCursor& other = Open("Memos");
  other.SetToBegin();
  std::unique_ptr<TRecord> record = other.MakeRecordBuffer();
  ASSERT_EQ(other.GetNextRecord(record.get()), 0);
  other.DeleteRecord(*record, true);
  EXPECT_LE(other.GetNextFreeBlobBlock(), other.GetLastBlobBlock())
      << "the chain went back to the free blocks";

  int32_t size = 0;
  // Compared with the count before the open and not with zero, since the append above left the
  // writer's buffer open.
  const std::size_t open = cursor.OpenBlobs.size();
  // The image still names the first block of the freed chain. The open must fail, because those
  // blocks can be handed to another value.
  EXPECT_EQ(CodeOf([&] { cursor.OpenBlob(4, *old, 1, false, false, size, false); }),
            VIZARA_KEYORRECDELETED);
  EXPECT_EQ(cursor.OpenBlobs.size(), open) << "the failed open leaves no buffer";
}

TEST_F(BlobTest, StaleChainIsNotReusedByAWriter) {
  if (Directory->IsRemote()) GTEST_SKIP() << "runs the BLOB steps of a local post";
  TDataCursor& cursor = Memos();
  AppendWithMemo(cursor, 1, test::Bytes(700, 5));
  std::unique_ptr<TRecord> mine = cursor.MakeRecordBuffer();
  ASSERT_EQ(cursor.GetCurRecord(mine.get(), false), 0);
  // The new value exists only in this cursor's buffer, while the image behind it still belongs to
  // the 700-byte version.
  WriteMemo(cursor, *mine, test::Bytes(100, 1));
  // Meanwhile another cursor rewrites the value.
  TDataCursor& other = Open("Memos");
  other.SetToBegin();
  std::unique_ptr<TRecord> record = other.MakeRecordBuffer();
  ASSERT_EQ(other.GetNextRecord(record.get()), 0);
  RewriteMemo(other, test::Bytes(1200, 6));
  // Runs only the BLOB step of a post. A reader with an outdated image is given the new value, as
  // in AnotherCursorsRewriteIsSeen, but a writer is refused: the rewrite kept the same first
  // block, so writing 100 bytes there would destroy the other cursor's 1200.
  EXPECT_EQ(CodeOf([&] { test::PostBlobs(cursor, *mine); }), VIZARA_KEYORRECDELETED);
  std::unique_ptr<TRecord> now = other.MakeRecordBuffer();
  ASSERT_EQ(other.GetCurRecord(now.get(), false), 0);
  EXPECT_EQ(ReadMemo(other, *now), test::Bytes(1200, 6)) << "the other value is intact";
}

TEST_F(BlobTest, PostTouchesOnlyTheFieldsOfItsImage) {
  if (Directory->IsRemote()) GTEST_SKIP() << "runs the BLOB steps of a local post";
  TDataCursor& cursor = Memos();
  AppendWithMemo(cursor, 1, test::Bytes(100, 1));
  AppendWithMemo(cursor, 2, test::Bytes(100, 2));
  // Reading in the order of K makes the first image row 1 and the second row 2.
  cursor.SetIndexName("ByK");
  cursor.SetToBegin();
  std::unique_ptr<TRecord> first = cursor.MakeRecordBuffer();
  ASSERT_EQ(cursor.GetNextRecord(first.get()), 0);
  std::unique_ptr<TRecord> second = cursor.MakeRecordBuffer();
  ASSERT_EQ(cursor.GetNextRecord(second.get()), 0);
  WriteMemo(cursor, *first, test::Bytes(50, 7));
  WriteMemo(cursor, *second, test::Bytes(60, 8));
  const int32_t secondHandle = test::MemoReference(cursor, *second);
  // The post goes by the handles found in this image, not by the list of open buffers, so the
  // buffer of row 2 stays open and unwritten.
  test::PostBlobs(cursor, *first);
  EXPECT_GT(test::MemoReference(cursor, *first), 0);
  EXPECT_EQ(test::MemoReference(cursor, *second), secondHandle) << "the other record stays open";
  // A handle of another record's value in a posted image is refused.
  std::unique_ptr<TRecord> mixed = cursor.MakeRecordBuffer();
  // Builds an image that is row 1 in every field except the memo, which gets the open handle of
  // row 2. Posting it would store one record's value under another.
  std::memcpy(mixed->Data.data(), first->Data.data(), mixed->Data.size());
  uint8_t bytes[4];
  PutI32(bytes, secondHandle);
  cursor.SetFieldValue(4, *mixed, bytes, true, false);
  EXPECT_EQ(CodeOf([&] { test::PostBlobs(cursor, *mixed); }), VIZARA_MEMOCORRUPT);
}

TEST_F(BlobTest, CompressedFieldRoundTrips) {
  if (Directory->IsRemote()) GTEST_SKIP() << "reads the BLOB blocks of the file";
  TDataCursor& cursor = Memos(512, 6);
  std::vector<uint8_t> value(5000);
  // Runs of 100 equal letters, cycling through a to e (byte 250 is c), so the 5000 bytes compress
  // well.
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = uint8_t('a' + (i / 100) % 5);
  std::unique_ptr<TRecord> record = test::Row(cursor, 1, 0);
  WriteMemo(cursor, *record, value);
  cursor.AppendRecord(*record, true, true, false, false, false);
  TBlock* block = Block(cursor, test::MemoReference(cursor, test::CurrentImage(cursor)));
  // The size in the first block is that of the stored bytes, not of the 5000 bytes a reader gets
  // back.
  EXPECT_LT(block->GetBlobSize(), 1000) << "the stored form is compressed";
  EXPECT_GT(block->GetBlobSize(), 0);
  cursor.ReleaseBlobBlock(block);
  std::unique_ptr<TRecord> again = cursor.MakeRecordBuffer();
  ASSERT_EQ(cursor.GetCurRecord(again.get(), false), 0);
  EXPECT_EQ(ReadMemo(cursor, *again), value);
}

TEST_F(BlobTest, OpenValueStaysPlainAfterItsPost) {
  if (Directory->IsRemote()) GTEST_SKIP() << "runs the BLOB steps of a local post";
  TDataCursor& cursor = Memos(512, 6);
  std::vector<uint8_t> value(3000, 'x');
  std::unique_ptr<TRecord> record = test::Row(cursor, 1, 0);
  int32_t size = 0;
  cursor.OpenBlob(4, *record, 2, false, false, size, false);
  cursor.WriteBlob(4, *record, 0, value.data(), int32_t(value.size()), false);
  // Keep a second open so that the buffer outlives the post.
  std::unique_ptr<TRecord> keeper = cursor.MakeRecordBuffer();
  // The copied image carries the same handle, so the open below counts as a second open of the
  // same buffer.
  std::memcpy(keeper->Data.data(), record->Data.data(), keeper->Data.size());
  cursor.OpenBlob(4, *keeper, 2, false, false, size, false);
  test::PostBlobs(cursor, *record);
  // The post stores a compressed form of the value, but the open buffer has to stay uncompressed:
  // the keeper still sees 3000 bytes, not the stored size.
  cursor.GetBlobSize(4, *keeper, size, false);
  EXPECT_EQ(size, 3000);
}

TEST_F(BlobTest, FreeingAfterThePostGivesBackTheStoredReferenceAndStamp) {
  TDataCursor& cursor = Memos();
  std::vector<uint8_t> value(700, 'm');
  std::unique_ptr<TRecord> record = test::Row(cursor, 1, 0);
  WriteMemo(cursor, *record, value);
  cursor.AppendRecord(*record, true, true, false, false, false);
  // Ends the writer's own open. Locally this replaces the handle in the image with the reference
  // and stamp that the post produced.
  cursor.FreeRecordBlobs(*record);
  std::unique_ptr<TRecord> stored = cursor.MakeRecordBuffer();
  ASSERT_EQ(cursor.GetCurRecord(stored.get(), false), 0);
  // The server's replies to the post and the free carry no record: a remote caller's
  // copy names no value afterwards, and the stored one is read from the record again.
  if (!cursor.IsRemote()) {
    EXPECT_EQ(test::MemoReference(cursor, *record), test::MemoReference(cursor, *stored));
    EXPECT_EQ(cursor.GetBlobStamp(4, *record, false), cursor.GetBlobStamp(4, *stored, false));
    EXPECT_EQ(ReadMemo(cursor, *record), value);
  } else {
    EXPECT_EQ(test::MemoReference(cursor, *record), 0);
  }
  EXPECT_EQ(ReadMemo(cursor, *stored), value);
}

TEST_F(BlobTest, CloneMakesASeparateCopy) {
  if (Directory->IsRemote()) GTEST_SKIP() << "reads the cursor's own BLOB buffers";
  test::TableDef def = test::NumbersDef(true, 512);
  // An auto-increment field shows that the clone does not take over a number that has to be new
  // for each record.
  def.Fields.push_back(test::MakeField(5, "N", kTypeInteger, 0, kSubAutoInc));
  TDataCursor& cursor = Create(def, "Clones");
  std::unique_ptr<TRecord> record = test::Row(cursor, 1, 3);
  WriteMemo(cursor, *record, test::Bytes(800, 3));
  cursor.AppendRecord(*record, true, true, false, false, false);
  std::unique_ptr<TRecord> clone = cursor.MakeRecordBuffer();
  ASSERT_EQ(cursor.CloneCurRecord(clone.get()), 0);
  bool isNull = false;
  cursor.GetFieldValue(5, *clone, nullptr, isNull);
  EXPECT_TRUE(isNull) << "the auto-increment field stays NULL";
  EXPECT_EQ(test::GetInt(cursor, *clone, 3), 3);
  const int32_t handle = test::MemoReference(cursor, *clone);
  ASSERT_LT(handle, 0) << "the memo is a new open value";
  // Looks at the buffer itself, because a clone that merely pointed to the original chain would
  // read back the same bytes.
  TBlobBuffer* copy = cursor.FindOpenBlob(handle);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->FirstBlock, 0) << "not a share of the stored chain";
  // The copy counts as changed although nobody wrote to it; the append therefore stores it as a
  // value of its own.
  EXPECT_TRUE(copy->Modified);
  // K is unique in this table, so the clone needs a new K before it can be appended.
  test::SetInt(cursor, *clone, 1, 2);
  cursor.AppendRecord(*clone, true, true, false, false, false);
  EXPECT_NE(test::MemoReference(cursor, test::CurrentImage(cursor)),
            test::MemoReference(cursor, *record));
  std::unique_ptr<TRecord> stored = cursor.MakeRecordBuffer();
  // The append left the cursor on the clone's record, so this reads back the copied value.
  ASSERT_EQ(cursor.GetCurRecord(stored.get(), false), 0);
  EXPECT_EQ(ReadMemo(cursor, *stored), test::Bytes(800, 3));
}

TEST_F(BlobTest, RecordWideOpensAndReleases) {
  if (Directory->IsRemote()) GTEST_SKIP() << "reads the cursor's own BLOB buffers";
  TDataCursor& cursor = Memos();
  AppendWithMemo(cursor, 1, test::Bytes(40, 1));
  // Drops the buffer left by the append, so that the counts below cover only this test's opens.
  cursor.FreeAllBlobs(true, false);
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  ASSERT_EQ(cursor.GetCurRecord(record.get(), false), 0);
  const int32_t stored = test::MemoReference(cursor, *record);
  // Snapshots for a trigger: opened without a request, released without one.
  cursor.OpenRecordBlobs(*record, false);
  ASSERT_EQ(cursor.OpenBlobs.size(), 1u);
  // OpenRecordBlobs uses mode 3, apart from the 1 and 2 that the tests pass for reading and
  // writing.
  EXPECT_EQ(cursor.OpenBlobs[0]->OpenMode, 3);
  // Takes the bare image bytes instead of a record, and puts the stored reference back into them.
  cursor.ReleaseRecordBlobs(record->Data.data(), false);
  EXPECT_TRUE(cursor.OpenBlobs.empty());
  EXPECT_EQ(test::MemoReference(cursor, *record), stored);
  // The internal buffers go with FreeAllBlobs (all False), the others stay.
  std::unique_ptr<TRecord> other = test::NewRecord(cursor);
  int32_t size = 0;
  // The fifth argument marks this buffer as internal; the next open leaves it false, so the two
  // differ in what FreeAllBlobs(false) does to them.
  cursor.OpenBlob(4, *record, 1, false, true, size, false);
  cursor.OpenBlob(4, *other, 2, false, false, size, false);
  cursor.FreeAllBlobs(false, false);
  ASSERT_EQ(cursor.OpenBlobs.size(), 1u);
  EXPECT_FALSE(cursor.OpenBlobs[0]->Internal);
  // The record buffer still holds the freed handle: it names nothing now.
  EXPECT_EQ(CodeOf([&] { cursor.OpenBlob(4, *record, 1, false, false, size, false); }),
            VIZARA_INVALIDBLOBOFFSET);
  // Reading the record again replaces the dead handle with the stored reference, after which the
  // field can be opened.
  ASSERT_EQ(cursor.GetCurRecord(record.get(), false), 0);
  // An unchanged open value of a record buffer is freed with it.
  cursor.OpenBlob(4, *record, 1, false, false, size, false);
  cursor.FreeRecordBlobs(*record);
  EXPECT_EQ(test::MemoReference(cursor, *record), stored);
  // The buffer that remains belongs to the other record; FreeRecordBlobs closes only what its own
  // image names.
  EXPECT_EQ(cursor.OpenBlobs.size(), 1u);
}

}  // namespace
}  // namespace vizara
