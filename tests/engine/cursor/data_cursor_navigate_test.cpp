// Navigation of one cursor: crack states, first and last record, skips past either
// end, key seeks, ranges with their counts, record numbers, index switches, bookmarks,
// positioning on another cursor and physical order.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/core/error_codes.h"
#include "tests/engine/cursor/navigation_fixture.h"

namespace vizara {
namespace {

using test::AppendRow;
using test::CodeOf;
using test::CurrentID;
using test::CurrentK;

// Drives one cursor over small tables and compares return codes, the BOF and EOF_ flags and the
// row reached with values that follow from the fill. Rows go in with K rising from 1, so K, the
// place in index "ByK" and RecordID order agree, and a record number can be checked by reading K.
// Tests move either by GetNextRecord and GetPriorRecord, which fill a buffer and return a code, or
// by calls such as SetToRecNo, Skip and SeekKey, which return a bool and leave the row to be read
// through the cursor. Tests that need local steps or physical order skip themselves on a remote
// directory.
class NavigateTest : public test::NavigationFixture {
 protected:
  // Rows K = 1..count (R = K mod 3), the cursor on index "ByK".
  TDataCursor& Numbers(int32_t count, const std::string& name = "Numbers") {
    TDataCursor& cursor = Create(test::NumbersDef(), name);
    for (int32_t k = 1; k <= count; ++k) AppendRow(cursor, k, k % 3);
    cursor.SetIndexName("ByK");
    return cursor;
  }
  // The bounds are record images with K filled in, unlike SeekKey, which takes an index key built
  // by KeyOf. Both ends belong to the range, and low above high is passed on unchecked because one
  // test needs such a range.
  void SetKRange(TDataCursor& cursor, int32_t low, int32_t high) {
    std::unique_ptr<TRecord> start = test::KeyImage(cursor, 1, low);
    std::unique_ptr<TRecord> end = test::KeyImage(cursor, 1, high);
    cursor.SetRange(false, start->Data.data(), 0, end->Data.data(), 0);
  }
};

TEST_F(NavigateTest, EmptyTableHasNoPosition) {
  TDataCursor& cursor = Create(test::NumbersDef(), "Empty");
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  cursor.SetToBegin();
  // With no records both flags hold at once; a filled table sets just the one for the end that was
  // reached.
  EXPECT_TRUE(cursor.BOF);
  EXPECT_TRUE(cursor.EOF_);
  EXPECT_EQ(cursor.GetNextRecord(record.get()), VIZARA_EOF);
  // An empty table has its own answer here: the same call after SetToBegin on a filled table
  // returns VIZARA_BOF.
  EXPECT_EQ(cursor.GetCurRecord(record.get(), false), VIZARA_NOCURRREC);
  EXPECT_EQ(cursor.GetPriorRecord(record.get()), VIZARA_BOF);
  EXPECT_EQ(cursor.GetRecordCount(), 0);
  EXPECT_EQ(cursor.GetRecordNumber(), 0);
  cursor.SetToEnd();
  EXPECT_TRUE(cursor.BOF && cursor.EOF_);
  // CheckError turns the returned code into an exception, and CodeOf hands that code back for the
  // comparison.
  EXPECT_EQ(CodeOf([&] { cursor.CheckError(cursor.GetCurRecord(record.get(), false), ""); }),
            VIZARA_NOCURRREC);
}

TEST_F(NavigateTest, BeginningCrackFetchesTheFirstRecord) {
  TDataCursor& cursor = Numbers(10);
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  cursor.SetToBegin();
  // SetToBegin stands before record 1, not on it, so asking for the current record returns the
  // crack's code. The first GetNextRecord then has to deliver K = 1.
  EXPECT_EQ(cursor.GetCurRecord(record.get(), false), VIZARA_BOF);
  ASSERT_EQ(cursor.GetNextRecord(record.get()), 0);
  EXPECT_EQ(test::GetInt(cursor, *record, 1), 1) << "the first record, not the second";
  EXPECT_EQ(cursor.GetRecordNumber(), 1);
  EXPECT_EQ(cursor.GetRecordCount(), 10);
  cursor.SetToEnd();
  EXPECT_EQ(cursor.GetCurRecord(record.get(), false), VIZARA_EOF);
  ASSERT_EQ(cursor.GetPriorRecord(record.get()), 0);
  EXPECT_EQ(test::GetInt(cursor, *record, 1), 10);
  EXPECT_EQ(cursor.GetRecordNumber(), 10);
}

TEST_F(NavigateTest, SkipPastTheEndStopsOnTheLastRecord) {
  if (Directory->IsRemote())
    GTEST_SKIP() << "moves with the local navigation steps (skip, key seek, record read), which have no request of their own";
  TDataCursor& cursor = Numbers(10);
  ASSERT_TRUE(cursor.SetToRecNo(8));
  EXPECT_EQ(CurrentK(cursor), 8);
  // Five steps from record 8 would reach 13 of 10, so Skip returns false and stops at 10.
  EXPECT_FALSE(cursor.Skip(5));
  cursor.ReadCurrentRecord(0);
  EXPECT_TRUE(cursor.EOF_);
  // Only the end that was overrun gets its flag, although the cursor was moved by a count and not
  // by SetToEnd.
  EXPECT_FALSE(cursor.BOF);
  EXPECT_EQ(CurrentK(cursor), 10);
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  // The cursor shows K = 10 and is still on the end crack, so this returns VIZARA_EOF. That is why
  // the next GetPriorRecord yields 10 and not 9.
  EXPECT_EQ(cursor.GetCurRecord(record.get(), false), VIZARA_EOF);
  ASSERT_EQ(cursor.GetPriorRecord(record.get()), 0);
  EXPECT_EQ(test::GetInt(cursor, *record, 1), 10) << "the end crack returns the last record";
  // Twenty steps back from record 10 overrun the start, so the mirror case holds: BOF is set and K
  // = 1 is the current row.
  EXPECT_FALSE(cursor.Skip(-20));
  cursor.ReadCurrentRecord(0);
  EXPECT_TRUE(cursor.BOF);
  EXPECT_EQ(CurrentK(cursor), 1);
}

TEST_F(NavigateTest, RecordNumbersOutsideTheRecordsSetACrack) {
  TDataCursor& cursor = Numbers(10);
  // Valid numbers run from 1 to the record count. 0 falls before them and sets BOF; 11 falls after
  // them, sets EOF_ and leaves the last record current.
  EXPECT_FALSE(cursor.SetToRecNo(0));
  EXPECT_TRUE(cursor.BOF);
  EXPECT_FALSE(cursor.EOF_);
  EXPECT_FALSE(cursor.SetToRecNo(11));
  EXPECT_TRUE(cursor.EOF_);
  EXPECT_EQ(CurrentK(cursor), 10);
  // The loop starts from the end crack left above, so it also shows that a valid number leads out
  // of a crack.
  for (int32_t n = 1; n <= 10; ++n) {
    ASSERT_TRUE(cursor.SetToRecNo(n));
    EXPECT_EQ(CurrentK(cursor), n);
  }
}

TEST_F(NavigateTest, RangeCountsComeFromTheIndex) {
  TDataCursor& cursor = Numbers(100);
  SetKRange(cursor, 10, 20);
  // Both bounds count: 20 - 10 + 1 = 11.
  EXPECT_EQ(cursor.GetRecordCount(), 11);
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  cursor.SetToBegin();
  ASSERT_EQ(cursor.GetNextRecord(record.get()), 0);
  EXPECT_EQ(test::GetInt(cursor, *record, 1), 10);
  // Record numbers are relative to the range, so K = 10 is number 1 here and K = 20 is number 11.
  EXPECT_EQ(cursor.GetRecordNumber(), 1);
  cursor.SetToEnd();
  ASSERT_EQ(cursor.GetPriorRecord(record.get()), 0);
  EXPECT_EQ(test::GetInt(cursor, *record, 1), 20);
  EXPECT_EQ(cursor.GetRecordNumber(), 11);
  // Starts at 1 because K = 20 has already been fetched; ten more steps back reach K = 10, and the
  // next one fails at the range's start.
  int visited = 1;
  while (cursor.GetPriorRecord(record.get()) == 0) ++visited;
  EXPECT_EQ(visited, 11);

  // Crossed bounds select nothing: no error is raised, both range ends read 0 and a walk ends at
  // once.
  SetKRange(cursor, 15, 12);
  EXPECT_EQ(cursor.RangeFirst, 0);
  EXPECT_EQ(cursor.RangeLast, 0);
  EXPECT_EQ(cursor.GetRecordCount(), 0);
  cursor.SetToBegin();
  EXPECT_EQ(cursor.GetNextRecord(record.get()), VIZARA_EOF);

  // Here the bounds are in order but lie above the highest key, 100, which must also count as
  // empty. ResetRange then brings all 100 records back.
  SetKRange(cursor, 200, 300);
  EXPECT_EQ(cursor.GetRecordCount(), 0);
  cursor.ResetRange();
  EXPECT_EQ(cursor.GetRecordCount(), 100);
}

TEST_F(NavigateTest, SeekInsideARange) {
  if (Directory->IsRemote())
    GTEST_SKIP() << "moves with the local navigation steps (skip, key seek, record read), which have no request of their own";
  TDataCursor& cursor = Numbers(100);
  SetKRange(cursor, 10, 20);
  // Builds the index key for k, seeks it, then reads the record so that CurrentK shows where the
  // seek ended. The result is that of SeekKey alone, so a miss can still have moved the cursor.
  auto seek = [&](int32_t k, bool nearest) {
    std::unique_ptr<TRecord> image = test::KeyImage(cursor, 1, k);
    const std::vector<uint8_t> key = test::KeyOf(cursor, *image);
    const bool found = cursor.SeekKey(key.data(), nearest, false);
    cursor.ReadCurrentRecord(0);
    return found;
  };
  EXPECT_TRUE(seek(15, false));
  EXPECT_EQ(CurrentK(cursor), 15);
  // The sixth record of the range: 15 - 10 + 1.
  EXPECT_EQ(cursor.GetRecordNumber(), 6);
  // A key above the range stops on the range's last record without setting a crack flag. Without a
  // range, the seek for 500 below also ends on the last record but does set EOF_.
  EXPECT_FALSE(seek(50, true));
  EXPECT_EQ(CurrentK(cursor), 20) << "above the range: its last record";
  EXPECT_FALSE(cursor.BOF || cursor.EOF_);
  // A key below the range moves to the range's first record even though nearest is false. Without
  // a range, a failed exact seek stays where it was, as the seek for -3 below shows.
  EXPECT_FALSE(seek(5, false));
  EXPECT_EQ(CurrentK(cursor), 10);
  cursor.ResetRange();
  EXPECT_FALSE(seek(500, true));
  EXPECT_EQ(CurrentK(cursor), 100);
  EXPECT_TRUE(cursor.EOF_);
  // Sets a known position, K = 40, for the failing seek that follows to leave untouched.
  ASSERT_TRUE(seek(40, false));
  EXPECT_FALSE(seek(-3, false)) << "a missing key";
  EXPECT_EQ(CurrentK(cursor), 40) << "an exact seek that fails leaves the position";
}

TEST_F(NavigateTest, NonUniqueRangeCoversEveryRecordID) {
  TDataCursor& cursor = Numbers(30);
  cursor.SetIndexName("ByR");
  std::unique_ptr<TRecord> image = test::KeyImage(cursor, 3, 2);
  // One image serves as both bounds, so the range is a single R value. Of K = 1..30, the rows 2,
  // 5, ..., 29 have K mod 3 = 2, which makes 10.
  cursor.SetRange(false, image->Data.data(), 0, image->Data.data(), 0);
  EXPECT_EQ(cursor.GetRecordCount(), 10);
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  cursor.SetToBegin();
  int32_t previous = 0;
  int count = 0;
  while (cursor.GetNextRecord(record.get()) == 0) {
    EXPECT_EQ(test::GetInt(cursor, *record, 3), 2);
    // The comparison is strict, so a record delivered twice would fail here. Starting previous at
    // 0 requires the first RecordID to be positive.
    EXPECT_GT(TDataCursor::GetRecordID(*record), previous) << "equal keys in RecordID order";
    previous = TDataCursor::GetRecordID(*record);
    // The increment sits inside the macro because gtest evaluates each argument exactly once;
    // count therefore rises by one per record and must match its number.
    EXPECT_EQ(cursor.GetRecordNumber(), ++count);
  }
  EXPECT_EQ(count, 10);
}

TEST_F(NavigateTest, IndexSwitchKeepsTheRecordAndDropsTheRange) {
  TDataCursor& cursor = Numbers(20);
  SetKRange(cursor, 5, 9);
  // The third record of the range 5..9 is K = 7, which is also the seventh row appended; the
  // primary index therefore numbers it 7 below.
  ASSERT_TRUE(cursor.SetToRecNo(3));
  const int32_t id = CurrentID(cursor);
  EXPECT_EQ(CurrentK(cursor), 7);
  // The index was defined as "ByR"; the lower-case spelling has to find it too.
  cursor.SetIndexName("byr");
  EXPECT_FALSE(cursor.RangeActive);
  EXPECT_EQ(cursor.GetRecordCount(), 20);
  EXPECT_EQ(CurrentID(cursor), id);
  cursor.SetIndexName("");
  EXPECT_EQ(cursor.IndexSlot, 0);
  EXPECT_EQ(CurrentID(cursor), id);
  EXPECT_EQ(cursor.GetRecordNumber(), 7) << "the primary index is in RecordID order";
  // A rejected name raises an error before the position is lost: the same record is current
  // afterwards.
  EXPECT_EQ(CodeOf([&] { cursor.SetIndexName("Nope"); }), VIZARA_INVALIDINDEXNAME);
  EXPECT_EQ(CurrentID(cursor), id);
}

TEST_F(NavigateTest, BookmarksReturnToTheirRecord) {
  TDataCursor& cursor = Numbers(50);
  ASSERT_TRUE(cursor.SetToRecNo(17));
  std::array<uint8_t, kPositionKeySize> mark{};
  cursor.GetBookmark(mark.data());
  std::array<uint8_t, kPositionKeySize> other{};
  cursor.SetToRecNo(40);
  cursor.GetBookmark(other.data());
  // Bookmarks compare by position in the current index, so record 17 sorts before record 40 and
  // the result is negative.
  EXPECT_LT(cursor.CompareBookmarks(mark.data(), other.data()), 0);
  EXPECT_TRUE(cursor.SetToBookmark(mark.data(), false, false));
  EXPECT_EQ(CurrentK(cursor), 17);
  cursor.ClearBookmark(other.data());
  EXPECT_FALSE(cursor.SetToBookmark(other.data(), false, false));
  EXPECT_EQ(CurrentK(cursor), 1) << "the zero key lands on the first record";
}

TEST_F(NavigateTest, SetToCursorFindsTheOtherCursorsRecord) {
  TDataCursor& cursor = Numbers(30);
  TDataCursor& other = Open("Numbers");
  // The cursors use different indexes, so the record has to be found in an order other than the
  // one the source cursor stands in.
  other.SetIndexName("ByR");
  ASSERT_TRUE(cursor.SetToRecNo(22));
  other.SetToCursor(cursor);
  EXPECT_EQ(CurrentID(other), CurrentID(cursor));
  // A record outside the other cursor's range cannot be reached.
  std::unique_ptr<TRecord> image = test::KeyImage(other, 3, 0);
  // K = 22 has R = 1, so a range on R = 0 leaves it out.
  other.SetRange(false, image->Data.data(), 0, image->Data.data(), 0);
  EXPECT_EQ(CodeOf([&] { other.SetToCursor(cursor); }), VIZARA_RECNOTFOUND);
}

// A forward walk reads its records ahead in blocks; records another cursor changes or
// deletes in the middle of the walk are read as they are now.
TEST_F(NavigateTest, AForwardWalkSeesChangesMadeDuringIt) {
  TDataCursor& cursor = Numbers(600);
  TDataCursor& other = Open("Numbers");
  other.SetIndexName("ByK");
  std::unique_ptr<TRecord> image = cursor.MakeRecordBuffer();
  std::unique_ptr<TRecord> edit = other.MakeRecordBuffer();
  // ASSERT macros return from the enclosing function, which must return void; here they leave only
  // this lambda and the walk goes on. Afterwards edit holds the row found, ready for the change or
  // the delete.
  auto seek = [&](int32_t k) {
    std::unique_ptr<TRecord> key = test::KeyImage(other, 1, k);
    const std::vector<uint8_t> sought = test::KeyOf(other, *key);
    // A remote cursor seeks through the server's find.
    ASSERT_TRUE(other.IsRemote() ? other.Find(true, sought.data(), 0, false, 0, nullptr)
                                 : other.SeekKey(sought.data(), false, false));
    ASSERT_EQ(other.GetCurRecord(edit.get(), false), 0);
    ASSERT_EQ(other.GetCurRecord(edit.get(), true), 0);
  };
  std::vector<int32_t> ks;
  std::string text;
  cursor.SetToBegin();
  while (cursor.GetNextRecord(image.get()) == 0) {
    const int32_t k = CurrentK(cursor);
    ks.push_back(k);
    if (k == 300) text = test::GetText(cursor, *image, 2);
    // The edits happen 200 records ahead of the walk, so rows 300 and 301 have not yet been
    // delivered when they change.
    if (k == 100) {
      seek(300);
      test::SetText(other, *edit, 2, "changed");
      other.ModifyRecord(*edit, true, true, false);
      seek(301);
      other.DeleteRecord(*edit, true);
    }
  }
  EXPECT_EQ(text, "changed");
  // 600 rows less the deleted 301. This must hold before ks[300] is read: ks[299] is 300, so the
  // next entry shows the gap.
  ASSERT_EQ(ks.size(), 599u);
  EXPECT_EQ(ks[300], 302);  // 301 was deleted
  EXPECT_EQ(ks.back(), 600);
}

TEST_F(NavigateTest, PhysicalOrderWalksOnlyLiveRecords) {
  if (Directory->IsRemote())
    GTEST_SKIP() << "walks the physical order, which only a local cursor selects";
  TDataCursor& cursor = Numbers(6);
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  // Rows were appended in K order to a new table, so K equals the slot number and these deletes
  // leave slots 1, 3, 4 and 6.
  for (int32_t k : {2, 5}) {
    std::unique_ptr<TRecord> image = test::KeyImage(cursor, 1, k);
    const std::vector<uint8_t> key = test::KeyOf(cursor, *image);
    ASSERT_TRUE(cursor.SeekKey(key.data(), false, false));
    ASSERT_EQ(cursor.GetCurRecord(record.get(), false), 0);
    cursor.DeleteRecord(*record, true);
  }
  cursor.SwitchToIndex(kPhysicalOrderSlot);
  EXPECT_EQ(cursor.GetRecordCount(), 4);
  cursor.SetToBegin();
  std::vector<int32_t> slots;
  while (cursor.GetNextRecord(record.get()) == 0) {
    slots.push_back(cursor.GetPhysicalRecordNumber());
    EXPECT_EQ(cursor.GetRecordNumber(), 0);
  }
  EXPECT_EQ(slots, (std::vector<int32_t>{1, 3, 4, 6}));
  // Physical order has no logical numbers: the n-th live record, numbered 0.
  EXPECT_FALSE(cursor.SetToRecNo(3));
  // The third live record is in slot 4, since slot 2 is free and not counted.
  EXPECT_EQ(cursor.GetPhysicalRecordNumber(), 4);
  std::array<uint8_t, kPositionKeySize> mark{};
  cursor.GetBookmark(mark.data());
  // In physical order the bookmark begins with the slot number as a 32-bit integer, which is what
  // SetToBookmark returns to below.
  EXPECT_EQ(GetI32(mark.data()), 4);
  cursor.SetToBegin();
  EXPECT_TRUE(cursor.SetToBookmark(mark.data(), false, false));
  EXPECT_EQ(cursor.GetPhysicalRecordNumber(), 4);
  // A new record of another cursor reuses a freed slot and joins the walk.
  TDataCursor& writer = Open("Numbers");
  AppendRow(writer, 77, 0);
  // The row came from another cursor, so this one refreshes before it counts again: 4 + 1 = 5. The
  // last slot is still 6, so the row took a freed slot and not a seventh.
  cursor.Refresh();
  EXPECT_EQ(cursor.GetRecordCount(), 5);
  cursor.SetToEnd();
  ASSERT_EQ(cursor.GetPriorRecord(record.get()), 0);
  EXPECT_EQ(cursor.GetPhysicalRecordNumber(), 6);
  EXPECT_FALSE(cursor.Skip(10));
  EXPECT_TRUE(cursor.EOF_);
  EXPECT_EQ(cursor.GetPhysicalRecordNumber(), 6) << "past the end: on the last record";
}

TEST_F(NavigateTest, OwnPostsKeepCountsAndBitmapCurrent) {
  if (Directory->IsRemote())
    GTEST_SKIP() << "walks the physical order, which only a local cursor selects";
  TDataCursor& cursor = Numbers(6);
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  SetKRange(cursor, 2, 50);
  // The range 2..50 holds K = 2..6. Appending 30 falls inside it and raises the count to 6.
  EXPECT_EQ(cursor.GetRecordCount(), 5);
  AppendRow(cursor, 30, 0);
  EXPECT_EQ(cursor.GetRecordCount(), 6);
  EXPECT_EQ(CurrentK(cursor), 30) << "the cursor stands on the appended record";
  ASSERT_EQ(cursor.GetCurRecord(record.get(), false), 0);
  cursor.DeleteRecord(*record, true);
  EXPECT_EQ(cursor.GetRecordCount(), 5);
  cursor.SwitchToIndex(kPhysicalOrderSlot);
  // The switch leaves the range behind, so K = 1 counts again: 6 rows and not 5.
  EXPECT_EQ(cursor.GetRecordCount(), 6);
  AppendRow(cursor, 31, 0);
  EXPECT_EQ(cursor.GetRecordCount(), 7);
  cursor.SetToEnd();
  ASSERT_EQ(cursor.GetPriorRecord(record.get()), 0);
  EXPECT_EQ(test::GetInt(cursor, *record, 1), 31) << "the new record joined the walk";
  ASSERT_EQ(cursor.GetCurRecord(record.get(), false), 0);
  cursor.DeleteRecord(*record, true);
  EXPECT_EQ(cursor.GetRecordCount(), 6);
  cursor.SetToEnd();
  ASSERT_EQ(cursor.GetPriorRecord(record.get()), 0);
  EXPECT_EQ(test::GetInt(cursor, *record, 1), 6) << "the deleted slot left the walk";
}

TEST_F(NavigateTest, ADamagedIndexPageReadsAsIndexCorrupt) {
  if (Directory->IsRemote())
    GTEST_SKIP() << "damages the index file under the server, which keeps the pages it read; and reads the physical order";
  TDataCursor& writer = Numbers(300, "Damaged");
  // Root page and page size come from the open cursor, so both are read before it closes; the file
  // is changed only after that.
  const int32_t root = writer.GetIndexRootPage();
  const int32_t pageSize = writer.GetIndexPageSize();
  writer.CloseCursor(false);
  {
    // One byte: the root page's type, past every valid one.
    std::fstream index(Folder.file("Damaged.idx"), std::ios::in | std::ios::out | std::ios::binary);
    // Pages are numbered from 1, so page 1 starts right at kIndexPagesOffset. The cast makes the
    // product 64 bits wide. Opening the stream for both in and out keeps the file's other bytes.
    index.seekp(kIndexPagesOffset + int64_t(root - 1) * pageSize + page_header::kPageType);
    index.put(char(0xFF));
  }
  TDataCursor& cursor = Open("Damaged");
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  // The second pass checks that the error is reported again, and that the first failure did not
  // leave the page accepted.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(CodeOf([&] {
                cursor.SetIndexName("ByK");
                cursor.SetToBegin();
                cursor.CheckError(cursor.GetNextRecord(record.get()), "");
              }),
              VIZARA_INDEXCORRUPT);
  }
  // The records themselves still read in physical order.
  cursor.SwitchToIndex(kPhysicalOrderSlot);
  // The same cursor that failed twice on the index must still be able to walk the records without
  // it.
  cursor.SetToBegin();
  ASSERT_EQ(cursor.GetNextRecord(record.get()), 0);
  EXPECT_EQ(test::GetInt(cursor, *record, 1), 1);
  cursor.CloseCursor(false);
}

}  // namespace
}  // namespace vizara
