// An index added to a table of records is built from its sorted keys, leaves first.
// Whatever the index (duplicates, NULLs, descending, case-insensitive, compressed
// leaves, several fields), it must hold what the same index holds when it was there
// before the records came and took their keys one by one, reach every record under
// its own key, and verify clean.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/cursor/deferred_keys.h"
#include "tests/engine/cursor/rewrite_fixture.h"
#include "tests/support/numbered.h"

namespace vizara {
namespace {

using test::Row;

constexpr int kRecords = 4000;

struct IndexCase {
  const char* Name;
  std::vector<int16_t> Fields;
  bool Descending;
  bool CaseInsensitive;
  uint8_t Compression;
};

const IndexCase kCases[] = {
    {"ByName", {2}, false, false, kCompressNone},
    {"ByNameCase", {2}, false, true, kCompressNone},
    {"ByQtyDown", {3}, true, false, kCompressNone},
    {"ByNamePacked", {2, 3}, false, false, kCompressBoth},
    {"ByQtyNameDownCasePacked", {3, 2}, true, true, kCompressBoth},
    {"ByNameTrailing", {2}, false, false, kCompressTrailing},
};

class BulkIndexBuildTest : public test::PostingFixture {
 protected:
  // ID auto-increment, Name string(24), Qty integer; no secondary index yet.
  static test::TableDef Definition() {
    test::TableDef def;
    def.Fields.push_back(test::MakeField(1, "ID", kTypeInteger, 0, kSubAutoInc));
    def.Fields.push_back(test::MakeField(2, "Name", kTypeString, 24));
    def.Fields.push_back(test::MakeField(3, "Qty", kTypeInteger));
    // Small pages: trees of three and more levels.
    def.PageSize = 1024;
    return def;
  }
  static IndexDescriptor Index(const IndexCase& c) {
    IndexDescriptor index = test::MakeIndex(c.Name, c.Fields, false);
    index.SetDescending(c.Descending);
    index.SetCaseInsensitive(c.CaseInsensitive);
    index.SetCompression(c.Compression);
    return index;
  }
  TDataCursor& Open(const std::string& table) {
    TDataCursor& cursor = NewCursor(table);
    cursor.Exclusive = true;
    cursor.OpenCursor();
    return cursor;
  }
  // Names that repeat, differ only in case, share long prefixes or are NULL; quantities
  // that repeat or are NULL; none in the order of the records.
  static void Fill(TDataCursor& cursor) {
    for (int i = 0; i < kRecords; ++i) {
      std::unique_ptr<TRecord> record = test::NewRecord(cursor);
      const int k = (i * 7919) % 613;
      if (i % 9 == 0) {
        test::SetNull(cursor, *record, 2);
      } else {
        std::string name = test::Numbered(k % 2 == 0 ? "Prefix-shared-" : "prefix-", k % 97);
        if (k % 5 == 0) name.assign(1, 'z');
        test::SetText(cursor, *record, 2, name);
      }
      if (i % 11 == 0) {
        test::SetNull(cursor, *record, 3);
      } else {
        test::SetInt(cursor, *record, 3, (k * 31) % 50 - 25);
      }
      test::Append(cursor, *record);
    }
  }
  static std::vector<std::pair<int32_t, std::vector<std::string>>> Walk(TDataCursor& cursor,
                                                                         const std::string& name) {
    std::vector<std::pair<int32_t, std::vector<std::string>>> rows;
    for (const Row& row : test::ReadRows(cursor, name)) rows.emplace_back(row.RecordID, row.Values);
    return rows;
  }
  bool Verifies(const std::string& table) {
    TDataCursor& verifier = NewCursor(table);
    verifier.Exclusive = true;
    return verifier.RepairTable(true, false, false, false, false);
  }
};

TEST_F(BulkIndexBuildTest, AnIndexBuiltFromSortedKeysEqualsOneBuiltKeyByKey) {
  for (const IndexCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    const std::string bulk = std::string("bulk_") + c.Name;
    const std::string single = std::string("single_") + c.Name;
    {
      test::TableDef def = Definition();
      TDataCursor& creator = NewCursor(bulk);
      test::CreateWith(creator, def);
      def.Indexes[1] = Index(c);
      def.SecondaryCount = 1;
      TDataCursor& other = NewCursor(single);
      test::CreateWith(other, def);
    }
    TDataCursor& keyByKey = Open(single);
    Fill(keyByKey);
    TDataCursor& built = Open(bulk);
    Fill(built);
    built.AddSecondaryIndex(Index(c), false, false, false);

    const auto expected = Walk(keyByKey, c.Name);
    const auto actual = Walk(built, c.Name);
    ASSERT_EQ(actual.size(), std::size_t(kRecords));
    EXPECT_EQ(actual, expected);
    test::ExpectIndexesMatchData(built);
    // Backwards too: the leaves are chained both ways.
    built.SetIndexName(c.Name);
    built.SetToEnd();
    std::unique_ptr<TRecord> record = built.MakeRecordBuffer();
    std::vector<int32_t> backwards;
    while (built.GetPriorRecord(record.get()) == 0) {
      backwards.push_back(TDataCursor::GetRecordID(*record));
    }
    ASSERT_EQ(backwards.size(), expected.size());
    for (std::size_t i = 0; i < backwards.size(); ++i) {
      EXPECT_EQ(backwards[i], expected[expected.size() - 1 - i].first) << i;
    }
    keyByKey.CloseCursor(false);
    built.CloseCursor(false);
    EXPECT_TRUE(Verifies(bulk));
    // More keys go into the built tree as into any other.
    TDataCursor& grown = Open(bulk);
    Fill(grown);
    test::ExpectIndexesMatchData(grown);
    grown.CloseCursor(false);
    EXPECT_TRUE(Verifies(bulk));
  }
}

TEST_F(BulkIndexBuildTest, AnIndexAddedAfterDeletesAndChangesHoldsTheRecordsLeft) {
  // The build reads the records in blocks, past deleted slots and records changed since
  // they were written first; a unique index dropping its later duplicates takes those
  // records out of every index.
  const IndexCase& c = kCases[4];
  test::TableDef def = Definition();
  TDataCursor& creator = NewCursor("changed");
  test::CreateWith(creator, def);
  def.Indexes[1] = Index(c);
  def.SecondaryCount = 1;
  TDataCursor& other = NewCursor("changed_single");
  test::CreateWith(other, def);
  // Every 13th record deleted, every 10th given another quantity.
  const auto change = [](TDataCursor& cursor) {
    std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
    cursor.SwitchToIndex(kPhysicalOrderSlot);
    cursor.SetToBegin();
    int i = 0;
    while (cursor.GetNextRecord(record.get()) == 0) {
      ASSERT_EQ(cursor.GetCurRecord(record.get(), true), 0);
      if (i % 13 == 0) {
        cursor.DeleteRecord(*record, false);
      } else if (i % 10 == 0) {
        test::SetInt(cursor, *record, 3, 1000 + i);
        cursor.ModifyRecord(*record, true, false, false);
      }
      ++i;
    }
    cursor.SwitchToIndex(kPrimaryIndexSlot);
  };
  TDataCursor& keyByKey = Open("changed_single");
  Fill(keyByKey);
  change(keyByKey);
  TDataCursor& built = Open("changed");
  Fill(built);
  change(built);
  built.AddSecondaryIndex(Index(c), false, false, false);
  const auto expected = Walk(keyByKey, c.Name);
  EXPECT_EQ(expected.size(), std::size_t(kRecords - (kRecords + 12) / 13));
  EXPECT_EQ(Walk(built, c.Name), expected);
  test::ExpectIndexesMatchData(built);

  // Unique on the quantity: the first record of each quantity stays.
  IndexDescriptor unique = test::MakeIndex("UniqueQty", {3}, true);
  built.AddSecondaryIndex(unique, true, false, false);
  std::set<std::string> quantities;
  for (const auto& row : expected) quantities.insert(row.second[2]);
  const auto left = Walk(built, "UniqueQty");
  EXPECT_EQ(left.size(), quantities.size());
  test::ExpectIndexesMatchData(built);
  built.CloseCursor(false);
  EXPECT_TRUE(Verifies("changed"));
}

TEST_F(BulkIndexBuildTest, HeldKeysOfAUniqueIndexBuildItAndRefuseAnEqualPair) {
  for (const bool withDuplicate : {false, true}) {
    SCOPED_TRACE(withDuplicate);
    const std::string table = withDuplicate ? "held_twice" : "held";
    test::TableDef def = Definition();
    def.Indexes[1] = test::MakeIndex("ByQty", {3}, true);
    def.SecondaryCount = 1;
    TDataCursor& creator = NewCursor(table);
    test::CreateWith(creator, def);
    TDataCursor& cursor = Open(table);
    TDeferredKeys held(cursor, TDeferredKeys::TOneSlot{1});
    ASSERT_TRUE(held.Takes(1));
    EXPECT_FALSE(held.Takes(kPrimaryIndexSlot));
    cursor.DeferredKeys = &held;
    // The index stays empty until the flush, so an equal key gets past the append.
    for (int i = 0; i < 500; ++i) {
      std::unique_ptr<TRecord> record = test::NewRecord(cursor);
      test::SetInt(cursor, *record, 3, withDuplicate && i == 321 ? 17 : (i * 7) % 500);
      test::Append(cursor, *record);
    }
    cursor.DeferredKeys = nullptr;
    if (withDuplicate) {
      EXPECT_EQ(test::CodeOf([&] { held.Flush(); }), VIZARA_KEYVIOL);
      cursor.CloseCursor(true);
      continue;
    }
    held.Flush();
    test::ExpectIndexesMatchData(cursor);
    const std::vector<Row> rows = test::ReadRows(cursor, "ByQty");
    ASSERT_EQ(rows.size(), 500u);
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].Values[2], std::to_string(i));
    cursor.CloseCursor(false);
    EXPECT_TRUE(Verifies(table));
  }
}

TEST_F(BulkIndexBuildTest, APrivateTableHoldsItsKeysUntilAnIndexIsUsed) {
  test::TableDef def = Definition();
  def.Indexes[0] = test::MakeIndex("", {3, 1}, true);
  def.Indexes[1] = Index(kCases[3]);
  def.SecondaryCount = 1;
  TDataCursor& cursor = NewCursor("private");
  cursor.Temporary = true;
  test::CreateWith(cursor, def);
  cursor.OpenCursor();
  ASSERT_TRUE(cursor.Table->IsPrivate());
  auto append = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      std::unique_ptr<TRecord> record = test::NewRecord(cursor);
      test::SetText(cursor, *record, 2, i % 13 == 0 ? "" : test::Numbered("n", (i * 37) % 101));
      if (i % 17 != 0) test::SetInt(cursor, *record, 3, (i * 53) % 211);
      // As a result appends its rows: no two share a primary key, and none is checked.
      cursor.AppendRecord(*record, false, true, true, false, false);
    }
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    append(round * 1000, round * 1000 + 1000);
    // The keys wait: before the first round the indexes have no root at all.
    if (round == 0) {
      EXPECT_EQ(cursor.Table->GetIndexRootPage(0), 0);
      EXPECT_EQ(cursor.Table->GetIndexRootPage(1), 0);
    }
    test::ExpectIndexesMatchData(cursor);
    EXPECT_EQ(cursor.GetTotalRecordCount(), (round + 1) * 1000);
  }
  // Emptied, the table forgets the keys of its rows; the next ones are held anew.
  append(3000, 3100);
  cursor.EmptyTable();
  append(5000, 5500);
  test::ExpectIndexesMatchData(cursor);
  EXPECT_EQ(cursor.GetTotalRecordCount(), 500);
  cursor.CloseCursor(true);
}

}  // namespace
}  // namespace vizara
