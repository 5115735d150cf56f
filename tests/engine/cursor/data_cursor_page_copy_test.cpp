// The cursor's private copy of its current leaf: a cursor that stands in the middle of
// a leaf while another cursor inserts, deletes or moves keys in that leaf must step
// over the page as it is now, never over the copy it took before the change. Every
// index is then walked and compared with the rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/engine/cursor/navigation_fixture.h"
#include "tests/support/numbered.h"

namespace vizara {
namespace {

using test::AppendRow;
using test::CurrentK;

// What the other cursor changes once the reader stands on K = 100.
enum class Change { InsertNext, DeleteNext, MoveNextAway, MoveFarKeyIn, ChangeRecordOnly };

struct Case {
  Change What;
  bool ChangeDetectionOff;  // the reader then relies on its own check of the leaf
};

std::string Name(const ::testing::TestParamInfo<Case>& info) {
  static const char* const names[] = {"InsertNext", "DeleteNext", "MoveNextAway", "MoveFarKeyIn",
                                      "ChangeRecordOnly"};
  return std::string(names[int(info.param.What)]) +
         (info.param.ChangeDetectionOff ? "_NoDetection" : "_Detection");
}

class PageCopyTest : public test::NavigationFixture,
                     public ::testing::WithParamInterface<Case> {
 protected:
  // K -> R of the rows as they should be.
  std::map<int32_t, int32_t> Rows;

  // Positions `cursor` on the row with key k of its current index and changes it.
  void ModifyK(TDataCursor& cursor, int32_t k, int32_t newK, int32_t newR) {
    std::unique_ptr<TRecord> image = test::KeyImage(cursor, 1, k);
    ASSERT_TRUE(test::SeekTo(cursor, test::KeyOf(cursor, *image)));
    std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
    ASSERT_EQ(cursor.GetCurRecord(record.get(), false), 0);
    ASSERT_EQ(cursor.GetCurRecord(record.get(), true), 0);
    test::SetInt(cursor, *record, 1, newK);
    test::SetText(cursor, *record, 2, test::Numbered("s", newK));
    test::SetInt(cursor, *record, 3, newR);
    cursor.ModifyRecord(*record, true, true, false);
    Rows.erase(k);
    Rows[newK] = newR;
  }

  void Apply(TDataCursor& writer, Change change) {
    writer.SetIndexName("ByK");
    switch (change) {
      case Change::InsertNext:
        AppendRow(writer, 105, 7);
        Rows[105] = 7;
        break;
      case Change::DeleteNext: {
        std::unique_ptr<TRecord> image = test::KeyImage(writer, 1, 110);
        ASSERT_TRUE(test::SeekTo(writer, test::KeyOf(writer, *image)));
        std::unique_ptr<TRecord> record = writer.MakeRecordBuffer();
        ASSERT_EQ(writer.GetCurRecord(record.get(), false), 0);
        writer.DeleteRecord(*record, true);
        Rows.erase(110);
        break;
      }
      case Change::MoveNextAway: ModifyK(writer, 110, 5, 2); break;
      case Change::MoveFarKeyIn: ModifyK(writer, 2500, 115, 1); break;
      case Change::ChangeRecordOnly: ModifyK(writer, 110, 110, 9); break;
    }
  }

  // The keys of field `field` met walking the whole index forward from the beginning.
  static std::vector<int32_t> Walk(TDataCursor& cursor, const std::string& index, int32_t field) {
    cursor.SetIndexName(index);
    std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
    std::vector<int32_t> seen;
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.get()) == 0) {
      seen.push_back(test::GetInt(cursor, *record, field));
    }
    return seen;
  }
};

TEST_P(PageCopyTest, StepsSeeTheLeafAsItIsNow) {
  const Case c = GetParam();
  TDataCursor& reader = Create(test::NumbersDef(), "Copies");
  for (int32_t k = 10; k <= 3000; k += 10) {
    AppendRow(reader, k, k % 7);
    Rows[k] = k % 7;
  }
  reader.ChangeDetectionOff = c.ChangeDetectionOff;
  reader.SetIndexName("ByK");
  std::unique_ptr<TRecord> record = reader.MakeRecordBuffer();
  reader.SetToBegin();
  // Several steps inside one leaf, so that the copy has been checked against the page
  // more than once before the change.
  while (reader.GetNextRecord(record.get()) == 0 && CurrentK(reader) < 100) {
  }
  ASSERT_EQ(CurrentK(reader), 100);

  TDataCursor& writer = Open("Copies");
  Apply(writer, c.What);

  std::vector<int32_t> expected;
  for (const auto& [k, r] : Rows) {
    if (k > 100) expected.push_back(k);
  }
  std::vector<int32_t> seen;
  while (reader.GetNextRecord(record.get()) == 0) seen.push_back(test::GetInt(reader, *record, 1));
  EXPECT_EQ(seen, expected);

  // And back again over the changed leaf.
  std::vector<int32_t> back;
  reader.SetToEnd();
  while (reader.GetPriorRecord(record.get()) == 0) back.push_back(test::GetInt(reader, *record, 1));
  std::vector<int32_t> all;
  for (const auto& [k, r] : Rows) all.push_back(k);
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(back, all);

  // Every index against the rows.
  TDataCursor& checker = Open("Copies");
  EXPECT_EQ(Walk(checker, "ByK", 1), all);
  std::vector<std::pair<int32_t, int32_t>> byR;
  for (const auto& [k, r] : Rows) byR.emplace_back(r, k);
  std::sort(byR.begin(), byR.end());
  std::vector<int32_t> rs = Walk(checker, "ByR", 3);
  ASSERT_EQ(rs.size(), byR.size());
  for (std::size_t i = 0; i < rs.size(); ++i) EXPECT_EQ(rs[i], byR[i].first) << i;
  std::vector<int32_t> primary = Walk(checker, "", 1);
  std::sort(primary.begin(), primary.end());
  EXPECT_EQ(primary, all);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, PageCopyTest,
    ::testing::Values(Case{Change::InsertNext, false}, Case{Change::InsertNext, true},
                      Case{Change::DeleteNext, false}, Case{Change::DeleteNext, true},
                      Case{Change::MoveNextAway, false}, Case{Change::MoveNextAway, true},
                      Case{Change::MoveFarKeyIn, false}, Case{Change::MoveFarKeyIn, true},
                      Case{Change::ChangeRecordOnly, false}, Case{Change::ChangeRecordOnly, true}),
    Name);

// A cursor's own posts change the leaf it stands on; its next steps follow the page.
TEST_F(PageCopyTest, OwnPostsInTheCurrentLeafAreStepped) {
  TDataCursor& cursor = Create(test::NumbersDef(), "Own");
  for (int32_t k = 10; k <= 500; k += 10) AppendRow(cursor, k, 0);
  cursor.SetIndexName("ByK");
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  std::unique_ptr<TRecord> image = test::KeyImage(cursor, 1, 200);
  ASSERT_TRUE(test::SeekTo(cursor, test::KeyOf(cursor, *image)));
  AppendRow(cursor, 205, 0);
  AppendRow(cursor, 207, 0);
  ASSERT_TRUE(test::SeekTo(cursor, test::KeyOf(cursor, *image)));
  std::vector<int32_t> seen;
  for (int i = 0; i < 4 && cursor.GetNextRecord(record.get()) == 0; ++i) {
    seen.push_back(test::GetInt(cursor, *record, 1));
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{205, 207, 210, 220}));
}

}  // namespace
}  // namespace vizara
