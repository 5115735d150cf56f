// Keys held back during a bulk append and put in afterwards in key order: which
// indexes take part, batches flushed as they fill, and an alter that rewrites a table
// of many records, some of them deleted, leaving every index right.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/core/error_codes.h"
#include "engine/cursor/deferred_keys.h"
#include "tests/engine/cursor/rewrite_fixture.h"
#include "tests/support/numbered.h"

namespace vizara {
namespace {

using test::Row;

class DeferredKeysTest : public test::PostingFixture {
 protected:
  void SetUp() override {
    test::PostingFixture::SetUp();
    Session->SetPrivateDir(Private.str());
    TDataCursor& creator = NewCursor("Stock");
    test::CreateWith(creator, test::StockDef());
  }
  TDataCursor& Open() {
    TDataCursor& cursor = NewCursor("Stock");
    cursor.Exclusive = true;
    cursor.OpenCursor();
    return cursor;
  }
  // Names in an order unlike that of the records, with many duplicates.
  static std::string NameOf(int i) { return test::Numbered("n", (i * 37) % 23); }
  static std::vector<std::string> SortedNames(const std::vector<Row>& rows) {
    std::vector<std::string> names;
    for (const Row& row : rows) names.push_back(row.Values[2]);
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::vector<std::string> Names(const std::vector<Row>& rows) {
    std::vector<std::string> names;
    for (const Row& row : rows) names.push_back(row.Values[2]);
    return names;
  }

  test::TempDir Private;
};

TEST_F(DeferredKeysTest, NonUniqueKeysWaitForTheFlushInBatches) {
  TDataCursor& cursor = Open();
  // A batch of a few hundred bytes: many flushes into a growing index.
  TDeferredKeys deferred(cursor, 300);
  EXPECT_FALSE(deferred.Takes(kPrimaryIndexSlot));
  EXPECT_FALSE(deferred.Takes(1));  // ByCode is unique: it must refuse duplicates at once
  EXPECT_TRUE(deferred.Takes(2));   // ByName
  EXPECT_FALSE(deferred.Takes(kTextIndexSlot));
  cursor.DeferredKeys = &deferred;
  int flushes = 0;
  for (int i = 0; i < 400; ++i) {
    test::AppendStock(cursor, test::Numbered("c", i), NameOf(i), i, "");
    if (deferred.Full()) {
      deferred.Flush();
      ++flushes;
    }
  }
  // A duplicate of a unique key is still refused when it comes.
  EXPECT_EQ(test::CodeOf([&] { test::AppendStock(cursor, "c7", "x", 0, ""); }), VIZARA_KEYVIOL);
  deferred.Flush();
  cursor.DeferredKeys = nullptr;
  EXPECT_GT(flushes, 10);
  test::ExpectIndexesMatchData(cursor);
  const std::vector<Row> byName = test::ReadRows(cursor, "ByName");
  ASSERT_EQ(byName.size(), 400u);
  EXPECT_EQ(Names(byName), SortedNames(byName));
  cursor.CloseCursor(false);
}

TEST_F(DeferredKeysTest, OneBatchOfManyBlocksBuildsTheIndexInKeyOrder) {
  TDataCursor& cursor = Open();
  // One batch whose keys fill many of the holder's blocks, in an order unlike theirs,
  // goes into the empty index at once: every key lands, in key order.
  TDeferredKeys deferred(cursor);
  cursor.DeferredKeys = &deferred;
  constexpr int kCount = 3000;
  for (int i = 0; i < kCount; ++i) {
    test::AppendStock(cursor, test::Numbered("c", i), test::Numbered("n", (i * 7919) % kCount),
                      i, "");
  }
  EXPECT_FALSE(deferred.Full());
  EXPECT_TRUE(deferred.Pending(2));
  deferred.Flush();
  EXPECT_FALSE(deferred.Pending(2));
  EXPECT_TRUE(deferred.Empty());
  cursor.DeferredKeys = nullptr;
  test::ExpectIndexesMatchData(cursor);
  const std::vector<Row> byName = test::ReadRows(cursor, "ByName");
  ASSERT_EQ(byName.size(), std::size_t(kCount));
  EXPECT_EQ(Names(byName), SortedNames(byName));
  std::vector<std::string> names = Names(byName);
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
  cursor.CloseCursor(false);
}

TEST_F(DeferredKeysTest, RewriteOfManyRecordsKeepsEveryIndex) {
  {
    TDataCursor& cursor = Open();
    for (int i = 0; i < 600; ++i) {
      test::AppendStock(cursor, test::Numbered("c", 1000 - i), NameOf(i), i,
                        i % 50 == 0 ? test::Numbered("memo ", i) : "");
    }
    for (int n = 5; n <= 600; n += 7) {
      test::ReadForEdit(cursor, n);
      cursor.DeleteRecord(*cursor.CurrentRecord, false);
    }
    cursor.CloseCursor(false);
  }
  TDataCursor& before = Open();
  const std::vector<Row> byName = test::ReadRows(before, "ByName");
  const std::vector<Row> byCode = test::ReadRows(before, "ByCode");
  std::vector<FieldDescriptor> fields;
  for (int32_t p = 1; p <= before.GetTableFieldCount(); ++p) {
    fields.push_back(*before.Table->GetFieldDef(p));
  }
  std::array<IndexDescriptor, kIndexSlotCount> indexes{};
  const int32_t indexCount = before.GetIndexCount();
  for (int32_t slot = 0; slot <= indexCount; ++slot) indexes[slot] = before.GetIndexDef(slot);
  indexes[kTextIndexSlot] = before.GetIndexDef(kTextIndexSlot);
  before.CloseCursor(false);

  // A new field: every record is written anew.
  fields.push_back(test::MakeField(6, "Extra", kTypeInteger));
  TDataCursor& altering = NewCursor("Stock");
  altering.Exclusive = true;
  const TCharSet none{};
  altering.AlterTable(0, 1, 0, false, "", "test", 4096, 1024, -1, nullptr, none, none, true,
                      false, false, int32_t(fields.size()), fields.data(), indexCount,
                      indexes.data());

  TDataCursor& after = Open();
  ASSERT_EQ(after.GetTableFieldCount(), 6);
  test::ExpectIndexesMatchData(after);
  const std::vector<Row> namesAfter = test::ReadRows(after, "ByName");
  ASSERT_EQ(namesAfter.size(), byName.size());
  EXPECT_EQ(Names(namesAfter), Names(byName));
  const std::vector<Row> codesAfter = test::ReadRows(after, "ByCode");
  ASSERT_EQ(codesAfter.size(), byCode.size());
  for (std::size_t i = 0; i < codesAfter.size(); ++i) {
    EXPECT_EQ(codesAfter[i].RecordID, byCode[i].RecordID);
    EXPECT_EQ(codesAfter[i].Values[4], byCode[i].Values[4]);
    EXPECT_EQ(codesAfter[i].Values[5], "<null>");
  }
  after.CloseCursor(false);
}

}  // namespace
}  // namespace vizara
