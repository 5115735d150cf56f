// Replacing the default primary index by a user primary index and back again does not
// leave pages allocated to no index: the index file stops growing after the first
// round and every index still matches the records.
#include <gtest/gtest.h>

#include <string>

#include "tests/engine/cursor/rewrite_fixture.h"

namespace vizara {
namespace {

class PrimaryPagesTest : public test::PostingFixture {};

TEST_F(PrimaryPagesTest, AddAndDeletePrimaryRoundsReuseTheirPages) {
  TDataCursor& creator = NewCursor("Stock");
  test::CreateWith(creator, test::StockDef());
  TDataCursor& cursor = NewCursor("Stock");
  cursor.Exclusive = true;
  cursor.OpenCursor();
  for (int i = 0; i < 3000; ++i) {
    test::AppendStock(cursor, "code" + std::to_string(i), "n", i, "");
  }
  int32_t lastPageAfterFirstRound = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    cursor.AddPrimaryIndex(test::MakeIndex("", {2}, true), false, false, false);
    cursor.DeleteIndex("");
    EXPECT_TRUE(cursor.HasDefaultPrimaryIndex());
    if (round == 0) lastPageAfterFirstRound = cursor.GetLastIndexPage();
    EXPECT_EQ(cursor.GetLastIndexPage(), lastPageAfterFirstRound);
  }
  test::ExpectIndexesMatchData(cursor);
}

}  // namespace
}  // namespace vizara
