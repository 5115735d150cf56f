// The record count of a cursor in physical order without filters through its own
// appends, changes and deletes: it follows the posts one record at a time and always
// equals the records a walk of the cursor meets.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/engine/cursor/rewrite_fixture.h"
#include "tests/support/numbered.h"

namespace vizara {
namespace {

class CountTest : public test::PostingFixture {
 protected:
  void SetUp() override {
    test::PostingFixture::SetUp();
    TDataCursor& creator = NewCursor("Stock");
    test::CreateWith(creator, test::StockDef());
  }
  static int32_t Walk(TDataCursor& cursor) {
    std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
    int32_t count = 0;
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.get()) == 0) ++count;
    return count;
  }
};

TEST_F(CountTest, PhysicalOrderCountFollowsOwnPosts) {
  TDataCursor& cursor = NewCursor("Stock");
  cursor.OpenCursor();
  cursor.SwitchToIndex(kPhysicalOrderSlot);
  ASSERT_TRUE(cursor.UseFilterBitmap);
  for (int i = 0; i < 40; ++i) {
    test::AppendStock(cursor, test::Numbered("c", i), "n", i, "");
    ASSERT_EQ(cursor.GetRecordCount(), i + 1);
  }
  for (int n = 4; n <= 40; n += 4) {
    test::ReadForEdit(cursor, n);
    cursor.DeleteRecord(*cursor.CurrentRecord, false);
  }
  EXPECT_EQ(cursor.GetRecordCount(), 30);
  EXPECT_EQ(Walk(cursor), 30);
  // A change of a live record leaves the count alone.
  std::unique_ptr<TRecord> edited = cursor.MakeRecordBuffer();
  cursor.SetToBegin();
  ASSERT_EQ(cursor.GetNextRecord(edited.get()), 0);
  ASSERT_EQ(cursor.GetCurRecord(edited.get(), true), 0);
  test::SetInt(cursor, *edited, 4, 500);
  cursor.ModifyRecord(*edited, true, false, false);
  EXPECT_EQ(cursor.GetRecordCount(), 30);
  // Appends that take the slots of deleted records count once each.
  for (int i = 40; i < 55; ++i) test::AppendStock(cursor, test::Numbered("c", i), "n", i, "");
  EXPECT_EQ(cursor.GetRecordCount(), 45);
  EXPECT_EQ(Walk(cursor), 45);
  cursor.CloseCursor(false);
}

}  // namespace
}  // namespace vizara
