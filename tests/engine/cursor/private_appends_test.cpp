// A run of appends to a private table (TPrivateAppends) stores what the same appends one
// by one store: the records with their record IDs, auto-increment values and NULLs, the
// keys of every index (held back, withheld or put in at once), the counts, and the
// cursor standing on the last record; a run ended and begun again goes on alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/data_table.h"
#include "engine/core/table_format.h"
#include "engine/cursor/private_appends.h"
#include "tests/engine/cursor/rewrite_fixture.h"
#include "platform/byte_codec.h"
#include "tests/support/numbered.h"

namespace vizara {
namespace {

using test::Row;

class PrivateAppendsTest : public test::PostingFixture {
 protected:
  void SetUp() override {
    test::PostingFixture::SetUp();
    Session->SetPrivateDir(Private.str());
  }
  TDataCursor& OpenPrivate(const std::string& name) {
    test::CreateWith(NewCursor(name), test::CodedItemsDef(12));
    TDataCursor& cursor = NewCursor(name);
    cursor.Exclusive = true;
    cursor.Temporary = true;
    cursor.OpenCursor();
    return cursor;
  }
  static std::unique_ptr<TRecord> Item(TDataCursor& cursor, int i) {
    std::unique_ptr<TRecord> record = test::NewRecord(cursor);
    test::SetText(cursor, *record, 2, test::Numbered("c", (i * 7919) % 100003));
    if (i % 6 != 0) test::SetText(cursor, *record, 3, test::Numbered("n", (i * 37) % 23));
    if (i % 4 != 0) test::SetInt(cursor, *record, 4, i);
    // Some records bring their own ID, which the append keeps.
    if (i % 50 == 7) test::SetInt(cursor, *record, 1, 100000 + i);
    return record;
  }
  test::TempDir Private;
};

TEST_F(PrivateAppendsTest, RunStoresWhatAppendsOneByOneStore) {
  TDataCursor& single = OpenPrivate("Single");
  TDataCursor& run = OpenPrivate("Run");
  ASSERT_TRUE(run.Table->IsPrivate());
  constexpr int kRows = 3000;
  std::vector<int32_t> singleNumbers;
  std::vector<int32_t> runNumbers;
  int32_t halfwayAt = -1;
  int32_t halfwayID = -1;
  for (int i = 0; i < kRows; ++i) {
    std::unique_ptr<TRecord> record = Item(single, i);
    single.AppendRecord(*record, false, true, true, true, false);
    singleNumbers.push_back(GetI32(record->Data.data() + record_header::kLink));
    if (i == kRows / 2) {
      halfwayAt = single.GetPhysicalRecordNumber();
      halfwayID = TDataCursor::GetRecordID(*single.CurrentRecord);
    }
  }
  {
    TPrivateAppends appends(run);
    for (int i = 0; i < kRows; ++i) {
      std::unique_ptr<TRecord> record = Item(run, i);
      appends.Append(*record, true);
      runNumbers.push_back(GetI32(record->Data.data() + record_header::kLink));
      // A run ended halfway and begun again by the next append.
      if (i == kRows / 2) {
        appends.End();
        EXPECT_EQ(run.GetPhysicalRecordNumber(), halfwayAt);
        EXPECT_EQ(TDataCursor::GetRecordID(*run.CurrentRecord), halfwayID);
      }
    }
    appends.End();
  }
  EXPECT_EQ(runNumbers, singleNumbers);
  // The cursor stands on the last record, as after its own append.
  EXPECT_EQ(run.GetPhysicalRecordNumber(), single.GetPhysicalRecordNumber());
  EXPECT_EQ(TDataCursor::GetRecordID(*run.CurrentRecord),
            TDataCursor::GetRecordID(*single.CurrentRecord));
  EXPECT_EQ(run.GetTotalRecordCount(), single.GetTotalRecordCount());
  EXPECT_EQ(run.GetLastRecordID(), single.GetLastRecordID());
  for (const char* index : {"*", "ByCode", "ByName", ""}) {
    SCOPED_TRACE(index);
    const std::vector<Row> expected = test::ReadRows(single, index);
    const std::vector<Row> got = test::ReadRows(run, index);
    ASSERT_EQ(got.size(), std::size_t(kRows));
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].RecordID, expected[i].RecordID);
      EXPECT_EQ(got[i].Physical, expected[i].Physical);
      EXPECT_EQ(got[i].Hash, expected[i].Hash);
      EXPECT_EQ(got[i].Values, expected[i].Values);
    }
  }
  test::ExpectIndexesMatchData(run);
  // Appends after the run go on from where it left the table.
  for (TDataCursor* cursor : {&single, &run}) {
    std::unique_ptr<TRecord> record = Item(*cursor, kRows);
    cursor->AppendRecord(*record, false, true, true, true, false);
  }
  EXPECT_EQ(test::ReadRows(run, "").back().Values, test::ReadRows(single, "").back().Values);
  single.CloseCursor(true);
  run.CloseCursor(true);
}

// A table the short path does not take (a shared, not private, one) is appended to one
// by one, with every check the append makes.
TEST_F(PrivateAppendsTest, TableNotPrivateAppendsOneByOne) {
  test::CreateWith(NewCursor("Shared"), test::CodedItemsDef(12));
  TDataCursor& cursor = NewCursor("Shared");
  cursor.OpenCursor();
  ASSERT_FALSE(cursor.Table->IsPrivate());
  {
    TPrivateAppends appends(cursor);
    for (int i = 0; i < 20; ++i) appends.Append(*Item(cursor, i), true);
  }
  EXPECT_EQ(cursor.GetTotalRecordCount(), 20);
  test::ExpectIndexesMatchData(cursor);
  cursor.CloseCursor(true);
}

}  // namespace
}  // namespace vizara
