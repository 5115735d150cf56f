// Record blocks: reads against step-by-step navigation, the end and beginning codes,
// and the per-record outcomes of refresh, add, update and delete.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "platform/byte_codec.h"
#include "tests/engine/cursor/navigation_fixture.h"
#include "tests/engine/cursor/posting_support.h"

namespace vizara::test {
namespace {

// Reads and changes records many at a time through flat buffers and compares the results with
// single steps or known values of K. A block pairs a buffer of record images with a buffer of
// bookmarks, where entry i of one belongs to entry i of the other. Reads deliver a count and an
// end or beginning code, while refresh, add, update and delete write each record's outcome into
// the start of its image. The helpers cut single records, states and codes out of these buffers.
class BlockTest : public NavigationFixture {
 protected:
  // Count goes both ways: it holds the number of records asked for before a read and the number
  // delivered after it.
  struct Block {
    std::vector<uint8_t> Records;
    std::vector<uint8_t> Bookmarks;
    int32_t Count = 0;
    uint16_t Result = 0;
  };
  // Makes a block with room for n records. A read may lower Count, so a loop takes a new block
  // before each call instead of reusing the old one. The filler 0xCC keeps untouched entries from
  // looking like zeroed results.
  static Block Sized(TDataCursor& c, int32_t n) {
    Block b;
    b.Records.assign(std::size_t(n) * c.RecordSize, 0xCC);
    b.Bookmarks.assign(std::size_t(n) * c.GetKeyLength(), 0xCC);
    b.Count = n;
    return b;
  }
  // Copies record i into a record buffer of its own, because GetInt works on a TRecord and not on
  // a slice. Field 1 is K.
  static int32_t KAt(TDataCursor& c, const Block& b, int32_t i) {
    std::unique_ptr<TRecord> r = c.MakeRecordBuffer();
    std::copy_n(b.Records.begin() + std::ptrdiff_t(i) * c.RecordSize, c.RecordSize, r->Data.begin());
    return GetInt(c, *r, 1);
  }
  // Goes by Count, so it covers just the delivered records and not the whole buffer.
  static std::vector<int32_t> Ks(TDataCursor& c, const Block& b) {
    std::vector<int32_t> ks;
    for (int32_t i = 0; i < b.Count; ++i) ks.push_back(KAt(c, b, i));
    return ks;
  }
  // The first byte of a record image, where the block calls report the record's outcome: 0 for a
  // record that was refreshed, added or updated.
  static uint8_t State(TDataCursor& c, const Block& b, int32_t i) {
    return b.Records[std::size_t(i) * c.RecordSize];
  }
  // The 32-bit code in bytes 1 to 4, right behind the state. It has a meaning only when the state
  // is not 0; otherwise these bytes belong to the image.
  static int32_t Code(TDataCursor& c, const Block& b, int32_t i) {
    return GetI32(b.Records.data() + std::size_t(i) * c.RecordSize + 1);
  }
};

TEST_F(BlockTest, FirstAndLastOfASmallTable) {
  TDataCursor& c = Create(NumbersDef(), "small");
  for (int k = 1; k <= 4; ++k) AppendRow(c, k, 0);
  c.SetIndexName("ByK");
  Block first = Sized(c, 10);
  first.Result = c.ReadFirstRecordBlock(first.Count, first.Records.data(), first.Bookmarks.data());
  EXPECT_EQ(first.Count, 4);
  // Running out of records is reported together with the records found: 4 of 10 arrive along with
  // the code.
  EXPECT_EQ(first.Result, VIZARA_EOF);
  EXPECT_EQ(Ks(c, first), (std::vector<int32_t>{1, 2, 3, 4}));
  Block last = Sized(c, 10);
  last.Result = c.ReadLastRecordBlock(last.Count, last.Records.data(), last.Bookmarks.data());
  EXPECT_EQ(last.Count, 4);
  EXPECT_EQ(last.Result, VIZARA_BOF);
  // A block read from the end is still in ascending order, the same as one read from the
  // beginning.
  EXPECT_EQ(Ks(c, last), (std::vector<int32_t>{1, 2, 3, 4}));
}

TEST_F(BlockTest, BlocksEqualStepByStepNavigationOnAFilteredRangedCursor) {
  TDataCursor& c = Create(NumbersDef(), "walk");
  // R cycles through 0 to 4, so the rows of the range lie scattered over K and the filter on K
  // cuts through each group of R.
  for (int k = 1; k <= 300; ++k) AppendRow(c, k, k % 5);
  c.SetIndexName("ByR");
  std::unique_ptr<TRecord> low = KeyImage(c, 3, 1);
  std::unique_ptr<TRecord> high = KeyImage(c, 3, 3);
  c.SetRange(false, low->Data.data(), 1, high->Data.data(), 1);
  TFilter* f = c.AddFilter(nullptr, "K > 40 AND K < 250", nullptr, true, nullptr, false, true, false, false);
  c.ActivateFilter(f);
  std::vector<int32_t> steps;
  c.SetToBegin();
  std::unique_ptr<TRecord> image = c.MakeRecordBuffer();
  while (c.GetNextRecord(image.get()) == 0) steps.push_back(CurrentK(c));
  // Without this, two empty lists would compare equal below and prove nothing.
  ASSERT_FALSE(steps.empty());

  std::vector<int32_t> blocks;
  Block b = Sized(c, 7);
  uint16_t result = c.ReadFirstRecordBlock(b.Count, b.Records.data(), b.Bookmarks.data());
  for (;;) {
    // The records are taken before the result is looked at, since the call that reports the end
    // can still deliver some.
    for (int32_t k : Ks(c, b)) blocks.push_back(k);
    if (result != 0) break;
    b = Sized(c, 7);
    result = c.ReadNextRecordBlock(b.Count, b.Records.data(), b.Bookmarks.data());
  }
  EXPECT_EQ(result, VIZARA_EOF);
  EXPECT_EQ(blocks, steps);

  std::vector<int32_t> backward;
  b = Sized(c, 9);
  result = c.ReadLastRecordBlock(b.Count, b.Records.data(), b.Bookmarks.data());
  for (;;) {
    std::vector<int32_t> part = Ks(c, b);
    // Blocks come from the end towards the beginning but ascend inside, so each goes in front of
    // what is already collected.
    backward.insert(backward.begin(), part.begin(), part.end());
    if (result != 0) break;
    // The next block ends before the first record of this one.
    c.SetToBookmark(b.Bookmarks.data(), false, false);
    b = Sized(c, 9);
    result = c.ReadPriorRecordBlock(b.Count, b.Records.data(), b.Bookmarks.data());
  }
  EXPECT_EQ(result, VIZARA_BOF);
  EXPECT_EQ(backward, steps);
}

TEST_F(BlockTest, AbsoluteAndBookmarkBlocks) {
  TDataCursor& c = Create(NumbersDef(), "absolute");
  for (int k = 1; k <= 20; ++k) AppendRow(c, k, 0);
  c.SetIndexName("ByK");
  Block b = Sized(c, 3);
  c.ReadAbsoluteRecordBlock(0, b.Count, b.Records.data(), b.Bookmarks.data());
  EXPECT_EQ(Ks(c, b), (std::vector<int32_t>{1, 2, 3}));
  b = Sized(c, 3);
  // Positions count from 0: position 5 is the sixth record, K 6.
  c.ReadAbsoluteRecordBlock(5, b.Count, b.Records.data(), b.Bookmarks.data());
  EXPECT_EQ(Ks(c, b), (std::vector<int32_t>{6, 7, 8}));

  // A bookmark of record 10.
  Block ten = Sized(c, 1);
  c.ReadAbsoluteRecordBlock(9, ten.Count, ten.Records.data(), ten.Bookmarks.data());
  ASSERT_EQ(Ks(c, ten), (std::vector<int32_t>{10}));
  // The first record lies skip places after the bookmarked one: 10 + 1 = 11 and 10 + 3 = 13.
  for (auto [skip, first] : {std::pair{1, 11}, std::pair{3, 13}}) {
    b = Sized(c, 2);
    c.ReadBookmarkRecordBlock(skip, ten.Bookmarks.data(), true, b.Count, b.Records.data(), b.Bookmarks.data());
    EXPECT_EQ(KAt(c, b, 0), first);
    // The cursor ends on the bookmarked record, not on the last record of the block.
    EXPECT_EQ(CurrentK(c), 10);
  }
  // A bookmark of a deleted record.
  c.SetToBookmark(ten.Bookmarks.data(), false, false);
  std::unique_ptr<TRecord> image = c.MakeRecordBuffer();
  // The record is read first and then again for editing, and the delete gets that image.
  c.GetCurRecord(image.get(), false);
  c.GetCurRecord(image.get(), true);
  c.DeleteRecord(*image, true);
  b = Sized(c, 2);
  EXPECT_EQ(c.ReadBookmarkRecordBlock(1, ten.Bookmarks.data(), false, b.Count, b.Records.data(),
                                      b.Bookmarks.data()),
            VIZARA_EOF);
  // Nothing is delivered although records 11 to 20 follow: once the bookmarked record is gone, the
  // call does not go on from its neighbour.
  EXPECT_EQ(b.Count, 0);
}

TEST_F(BlockTest, DeleteAndRefreshReportEachRecord) {
  TDataCursor& c = Create(NumbersDef(), "delete");
  for (int k = 1; k <= 6; ++k) AppendRow(c, k, 0);
  c.SetIndexName("ByK");
  Block b = Sized(c, 3);
  c.ReadFirstRecordBlock(b.Count, b.Records.data(), b.Bookmarks.data());
  ASSERT_EQ(b.Count, 3);
  // Another cursor deletes record 2 first.
  TDataCursor& other = Open("delete");
  other.SetIndexName("ByK");
  Block gone = Sized(other, 2);
  other.ReadFirstRecordBlock(gone.Count, gone.Records.data(), gone.Bookmarks.data());
  int32_t removed = 0;
  Block second = Sized(other, 1);
  // Cuts the second record and its bookmark out of the block, so that the delete below covers
  // record 2 alone. Both cursors are on the same table, so the sizes of c fit here too.
  std::copy_n(gone.Records.begin() + c.RecordSize, c.RecordSize, second.Records.begin());
  std::copy_n(gone.Bookmarks.begin() + c.GetKeyLength(), c.GetKeyLength(), second.Bookmarks.begin());
  other.DeleteRecordBlock(1, removed, second.Records.data(), second.Bookmarks.data());
  ASSERT_EQ(removed, 1);

  // A copy, because the refresh writes states into the images and b is still needed as it was
  // read.
  Block refresh = b;
  c.RefreshRecordBlock(3, refresh.Records.data(), refresh.Bookmarks.data());
  EXPECT_EQ(State(c, refresh, 0), 0);
  EXPECT_EQ(State(c, refresh, 1), 1);
  // A missing record is marked in its own entry, and the records after it are still refreshed.
  EXPECT_EQ(Code(c, refresh, 1), VIZARA_KEYORRECDELETED);
  EXPECT_EQ(State(c, refresh, 2), 0);

  c.DeleteRecordBlock(3, removed, b.Records.data(), b.Bookmarks.data());
  // Counts the records really deleted: 1 and 3 of the three, since record 2 was gone already.
  EXPECT_EQ(removed, 2);
  EXPECT_EQ(State(c, b, 0), 1);
  // State 1 alone does not mean a failure here. A deleted record has code 0, while one that was
  // missing before carries an error code.
  EXPECT_EQ(Code(c, b, 0), 0);
  EXPECT_EQ(State(c, b, 1), 1);
  EXPECT_EQ(Code(c, b, 1), VIZARA_KEYORRECDELETED);
  EXPECT_EQ(State(c, b, 2), 1);
  // Six rows less one by the other cursor and two by this one.
  EXPECT_EQ(c.GetRecordCount(), 3);
}

// Packed values of the three fields of NumbersDef (and the memo when given).
std::vector<uint8_t> Packed(TDataCursor& c, int32_t k, const std::string& s, int32_t r,
                            const std::string* memo = nullptr) {
  std::vector<uint8_t> packed;
  // Appends one field as a leading byte 1 and then its full physical size. A short value is padded
  // with zeros and a long one cut off, so the next field starts at the expected place.
  auto field = [&](int32_t f, const uint8_t* bytes, std::size_t n) {
    packed.push_back(1);
    std::vector<uint8_t> stored(c.GetFieldDef(f).PhysicalSize, 0);
    std::copy_n(bytes, std::min(n, stored.size()), stored.begin());
    packed.insert(packed.end(), stored.begin(), stored.end());
  };
  uint8_t number[4];
  PutI32(number, k);
  field(1, number, 4);
  // The length includes the terminating zero of the string.
  field(2, reinterpret_cast<const uint8_t*>(s.c_str()), s.size() + 1);
  PutI32(number, r);
  field(3, number, 4);
  if (memo != nullptr) {
    // A memo follows as the byte 1, its length in 4 bytes, 4 zero bytes and the text itself. The 9
    // characters of "memo text" thus take 1 + 4 + 4 + 9 = 18 bytes.
    packed.push_back(1);
    uint8_t length[4];
    PutI32(length, int32_t(memo->size()));
    packed.insert(packed.end(), length, length + 4);
    packed.insert(packed.end(), 4, 0);
    packed.insert(packed.end(), memo->begin(), memo->end());
  }
  return packed;
}

TEST_F(BlockTest, AddAndUpdateReportTheirOutcome) {
  TDataCursor& c = Create(NumbersDef(true), "add");
  c.SetIndexName("ByK");
  const std::string memo = "memo text";
  std::unique_ptr<TRecord> record = NewRecord(c);
  std::vector<uint8_t> bookmark(c.GetKeyLength(), 0);
  // Starts at a value that is no possible count, so the check below shows that the call has set
  // it.
  int32_t count = -1;
  std::vector<uint8_t> packed = Packed(c, 5, "five", 1, &memo);
  c.AddRecordBlock(count, packed.data(), *record, bookmark.data());
  EXPECT_EQ(count, 1);
  EXPECT_EQ(record->Data[0], 0);
  EXPECT_EQ(c.GetRecordCount(), 1);
  std::unique_ptr<TRecord> current = NewRecord(c);
  // The cursor stands on the added record, so no search is needed before reading it back.
  ASSERT_EQ(c.GetCurRecord(current.get(), false), 0);
  EXPECT_EQ(ReadMemo(c, *current), std::vector<uint8_t>(memo.begin(), memo.end()));

  // A second record with the same unique K fails with the key violation.
  std::unique_ptr<TRecord> duplicate = NewRecord(c);
  c.AddRecordBlock(count, packed.data(), *duplicate, bookmark.data());
  EXPECT_EQ(count, 0);
  // A refused add is marked with state 2, unlike the 1 used for a record that is no longer there.
  EXPECT_EQ(duplicate->Data[0], 2);
  EXPECT_EQ(GetI32(duplicate->Data.data() + 1), VIZARA_KEYVIOL);
  EXPECT_EQ(c.GetRecordCount(), 1);

  // Update through the bookmark of the first.
  c.SetToBegin();
  std::unique_ptr<TRecord> image = c.MakeRecordBuffer();
  ASSERT_EQ(c.GetNextRecord(image.get()), 0);
  c.GetBookmark(bookmark.data());
  // K changes from 5 to 6, which moves the record in the index that the cursor is using.
  std::vector<uint8_t> changed = Packed(c, 6, "six", 2, &memo);
  // The record buffer holds the record as it was read.
  std::unique_ptr<TRecord> buffer = c.MakeRecordBuffer();
  std::copy(image->Data.begin(), image->Data.end(), buffer->Data.begin());
  c.UpdateRecordBlock(count, changed.data(), *buffer, bookmark.data());
  EXPECT_EQ(count, 1);
  EXPECT_EQ(buffer->Data[0], 0);
  // The cursor follows the record to its new key.
  EXPECT_EQ(CurrentK(c), 6);
  // The old bookmark finds nothing any more.
  std::vector<uint8_t> old(c.GetKeyLength(), 0);
  std::unique_ptr<TRecord> five = KeyImage(c, 1, 5);
  // Builds the key of K 5, which the update has just removed. The copy below takes old.size()
  // bytes, so the key has to be at least that long.
  std::vector<uint8_t> key = KeyOf(c, *five);
  std::copy_n(key.begin(), old.size(), old.begin());
  c.UpdateRecordBlock(count, changed.data(), *buffer, old.data());
  EXPECT_EQ(count, 0);
  EXPECT_EQ(buffer->Data[0], 1);
  EXPECT_EQ(GetI32(buffer->Data.data() + 1), VIZARA_KEYORRECDELETED);
}

}  // namespace
}  // namespace vizara::test
