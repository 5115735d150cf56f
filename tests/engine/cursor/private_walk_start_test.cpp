// A private table's cursor set to its beginning and set there again, or stepped from
// there to its first record, reads what a shared table's cursor reads after the same
// changes: records appended before the first one (at once or with their keys held
// back), the first one deleted, edited or moved away by its key, filters and ranges
// put on or taken off, another index, a step back off the front, an emptied table.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_table.h"
#include "engine/cursor/private_appends.h"
#include "tests/engine/cursor/rewrite_fixture.h"
#include "tests/support/numbered.h"

namespace vizara {
namespace {

constexpr int kRows = 400;

void AppendItem(TDataCursor& cursor, const std::string& code, int qty) {
  std::unique_ptr<TRecord> record = test::NewRecord(cursor);
  test::SetText(cursor, *record, 2, code);
  test::SetText(cursor, *record, 3, test::Numbered("n", qty % 7));
  test::SetInt(cursor, *record, 4, qty);
  test::Append(cursor, *record);
}

// The first record of the current order, read and locked for a change.
std::unique_ptr<TRecord> LockFirst(TDataCursor& cursor) {
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  cursor.SetToBegin();
  EXPECT_EQ(cursor.GetNextRecord(record.get()), 0);
  EXPECT_EQ(cursor.GetCurRecord(record.get(), true), 0);
  return record;
}

// Every record from the beginning, set there twice over, by its fields.
std::vector<std::string> ReadFromBegin(TDataCursor& cursor) {
  std::vector<std::string> rows;
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  cursor.SetToBegin();
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.get()) == 0) {
    std::string row;
    for (int32_t f = 1; f <= 4; ++f) row += test::FieldText(cursor, *record, f) + "|";
    rows.push_back(row);
  }
  return rows;
}

class PrivateWalkStartTest : public test::PostingFixture {
 protected:
  void SetUp() override {
    test::PostingFixture::SetUp();
    Session->SetPrivateDir(Private.str());
  }
  TDataCursor& Open(const std::string& name, bool privately) {
    test::CreateWith(NewCursor(name), test::CodedItemsDef(12));
    TDataCursor& cursor = NewCursor(name);
    cursor.Exclusive = true;
    cursor.Temporary = privately;
    cursor.OpenCursor();
    EXPECT_EQ(cursor.Table->IsPrivate(), privately);
    for (int i = 1; i <= kRows; ++i) AppendItem(cursor, test::Numbered("c", 1000 + i * 3), i);
    cursor.SwitchToIndex(1);
    return cursor;
  }
  test::TempDir Private;
};

TEST_F(PrivateWalkStartTest, ReadsFromTheBeginningAsASharedTableAfterEveryChange) {
  struct Case {
    const char* Name;
    std::function<void(TDataCursor&)> Change;
  };
  const std::vector<Case> cases = {
      {"nothing", [](TDataCursor&) {}},
      {"appended before the first", [](TDataCursor& c) { AppendItem(c, "a0", 9000); }},
      {"appended with held keys",
       [](TDataCursor& c) {
         // Appends that skip their key checks: a private table holds their keys back.
         for (int i = 0; i < 3; ++i) {
           std::unique_ptr<TRecord> record = test::NewRecord(c);
           test::SetText(c, *record, 2, test::Numbered("b", i));
           test::SetInt(c, *record, 4, 7000 + i);
           c.AppendRecord(*record, false, true, true, true, false);
         }
       }},
      {"appended in one run",
       [](TDataCursor& c) {
         TPrivateAppends appends(c);
         for (int i = 0; i < 3; ++i) {
           std::unique_ptr<TRecord> record = test::NewRecord(c);
           test::SetText(c, *record, 2, test::Numbered("b", i));
           test::SetInt(c, *record, 4, 7000 + i);
           appends.Append(*record, true);
         }
         appends.End();
       }},
      {"first deleted",
       [](TDataCursor& c) {
         std::unique_ptr<TRecord> first = LockFirst(c);
         c.DeleteRecord(*first, false);
       }},
      {"first edited",
       [](TDataCursor& c) {
         std::unique_ptr<TRecord> first = LockFirst(c);
         test::SetInt(c, *first, 4, -5);
         c.ModifyRecord(*first, true, false, false);
       }},
      {"first moved to the end",
       [](TDataCursor& c) {
         std::unique_ptr<TRecord> first = LockFirst(c);
         test::SetText(c, *first, 2, "zz");
         c.ModifyRecord(*first, true, false, false);
       }},
      {"filter put on",
       [](TDataCursor& c) {
         TFilter* odd = c.AddFilter(nullptr, "Qty > 2", nullptr, true, nullptr, false, false,
                                    false, false);
         c.ActivateFilter(odd);
       }},
      {"filter taken off",
       [](TDataCursor& c) {
         TFilter* later = c.AddFilter(nullptr, "Qty > 2", nullptr, true, nullptr, false, false,
                                      false, false);
         c.ActivateFilter(later);
         c.SetToBegin();
         c.DropFilter(later);
       }},
      {"range set",
       [](TDataCursor& c) {
         std::unique_ptr<TRecord> low = test::NewRecord(c);
         std::unique_ptr<TRecord> high = test::NewRecord(c);
         test::SetText(c, *low, 2, test::Numbered("c", 1100));
         test::SetText(c, *high, 2, test::Numbered("c", 1200));
         c.SetRange(false, low->Data.data(), 1, high->Data.data(), 1);
       }},
      {"another index", [](TDataCursor& c) { c.SwitchToIndex(2); }},
      {"stepped back off the front, then appended before the first",
       [](TDataCursor& c) {
         std::unique_ptr<TRecord> record = c.MakeRecordBuffer();
         c.SetToBegin();
         EXPECT_EQ(c.GetNextRecord(record.get()), 0);
         EXPECT_NE(c.GetPriorRecord(record.get()), 0);
         AppendItem(c, "a1", 9001);
       }},
      {"emptied, then one appended",
       [](TDataCursor& c) {
         c.EmptyTable();
         AppendItem(c, "c5", 5);
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    const std::string suffix = std::to_string(&test - cases.data());
    TDataCursor& mine = Open("Mine" + suffix, true);
    TDataCursor& shared = Open("Shared" + suffix, false);
    for (TDataCursor* cursor : {&mine, &shared}) {
      // Set to the beginning, stepped onto the first record and set back there: the
      // change comes while the cursor stands at the beginning.
      std::unique_ptr<TRecord> record = cursor->MakeRecordBuffer();
      cursor->SetToBegin();
      ASSERT_EQ(cursor->GetNextRecord(record.get()), 0);
      cursor->SetToBegin();
      cursor->SetToBegin();
      test.Change(*cursor);
    }
    const std::vector<std::string> expected = ReadFromBegin(shared);
    EXPECT_EQ(ReadFromBegin(mine), expected);
    // Read again with nothing changed in between.
    EXPECT_EQ(ReadFromBegin(mine), expected);
    EXPECT_EQ(mine.GetRecordCount(), shared.GetRecordCount());
  }
}

}  // namespace
}  // namespace vizara
