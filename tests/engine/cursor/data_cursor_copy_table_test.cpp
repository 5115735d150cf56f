// Copying the records a cursor sees into a new table: filters decide which go,
// calculated fields become stored ones, hidden columns stay behind, the copy's fields
// are numbered by position with the index keys following them, and a table of that
// name is replaced only by a complete copy.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/error_codes.h"
#include "tests/engine/cursor/rewrite_fixture.h"
#include "tests/support/calc_fields.h"

namespace vizara {
namespace {

using test::Row;

class CopyTableTest : public test::PostingFixture {
 protected:
  void Make(const test::TableDef& def, int rows = 10, int memoEvery = 2) {
    TDataCursor& creator = NewCursor("Stock");
    test::CreateWith(creator, def);
    TDataCursor& cursor = Open("Stock");
    for (int i = 0; i < rows; ++i) {
      test::AppendStock(cursor, test::Numbered("code", i), test::Numbered("n", i % 3), i * 10,
                        i % memoEvery == 0 ? test::Numbered("memo ", i) : "");
    }
    cursor.CloseCursor(false);
  }
  TDataCursor& Open(const std::string& name) {
    TDataCursor& cursor = NewCursor(name);
    cursor.OpenCursor();
    return cursor;
  }
  // The table's fields and a calculated "Double" = Qty * 2.
  void AddDouble(TDataCursor& cursor) {
    test::AddCalcFields(cursor, {{test::MakeField(0, "Double", kTypeInteger), "Qty * 2"}}, Trees);
  }
  void Filter(TDataCursor& cursor, const std::string& text) {
    TFilter* filter =
        cursor.AddFilter(nullptr, text.c_str(), nullptr, false, nullptr, false, false, false, false);
    cursor.ActivateFilter(filter);
  }

  std::vector<TCalcExpression> Trees;
};

TEST_F(CopyTableTest, FilteredCursorWithCalculatedAndHiddenColumns) {
  if (Directory->IsRemote())
    GTEST_SKIP() << "the server copies its own cursor: the request carries neither the client's "
                    "calculated and hidden field definitions nor a progress wish";
  Make(test::StockDef());
  TDataCursor& source = Open("Stock");
  AddDouble(source);
  source.FieldDefs[2]->Hidden = 1;  // Name: a hidden result column
  Filter(source, "Qty >= 30");
  std::vector<int16_t> reports;
  source.SetProgressCallback(nullptr, [&](void*, int16_t p) { reports.push_back(p); });
  source.CopyTable("", "Copy", true, false);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), 100);

  TDataCursor& copy = Open("Copy");
  ASSERT_EQ(copy.FieldCount, 5);
  const std::vector<std::string> names = {"ID", "Code", "Qty", "Memo", "Double"};
  for (int32_t n = 1; n <= 5; ++n) {
    EXPECT_EQ(copy.GetFieldDef(n).Name, names[std::size_t(n - 1)]);
    EXPECT_EQ(copy.GetFieldDef(n).FieldNumber, n);
    EXPECT_EQ(copy.GetFieldDef(n).Calculated, 0);
  }
  EXPECT_EQ(copy.GetIndexCount(), 1);  // ByName went with its hidden key field
  EXPECT_EQ(copy.GetIndexDef(1).GetName(), "ByCode");
  EXPECT_EQ(copy.GetIndexDef(1).GetFieldNumber(0), 2);
  const std::vector<Row> rows = test::ReadRows(copy);
  ASSERT_EQ(rows.size(), 7u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const int qty = int(i + 3) * 10;
    EXPECT_EQ(rows[i].Values[1], "code" + std::to_string(i + 3));
    EXPECT_EQ(rows[i].Values[2], std::to_string(qty));
    EXPECT_EQ(rows[i].Values[3], (i + 3) % 2 == 0 ? "memo " + std::to_string(i + 3) : "<null>");
    EXPECT_EQ(rows[i].Values[4], std::to_string(qty * 2));
    EXPECT_EQ(rows[i].RecordID, int32_t(i + 4));
  }
  test::ExpectIndexesMatchData(copy);
}

// A primary index over a column left behind: the copy keeps the default RecordID
// primary and the non-unique secondary index over duplicates stays secondary.
TEST_F(CopyTableTest, PrimaryNotCopiedKeepsTheDefaultPrimary) {
  if (Directory->IsRemote())
    GTEST_SKIP() << "hides a field in the client's definitions, which the server's copy never sees";
  test::TableDef def = test::StockDef();
  def.Indexes[0] = test::MakeIndex("", {2}, true);
  def.Indexes[1] = test::MakeIndex("ByName", {3}, false);
  def.SecondaryCount = 1;
  Make(def);
  TDataCursor& source = Open("Stock");
  source.FieldDefs[1]->Hidden = 1;  // Code
  source.CopyTable("", "Copy", true, false);
  TDataCursor& copy = Open("Copy");
  EXPECT_TRUE(copy.HasDefaultPrimaryIndex());
  ASSERT_EQ(copy.GetIndexCount(), 1);
  EXPECT_FALSE(copy.IsUniqueIndex(1));
  EXPECT_EQ(copy.GetTotalRecordCount(), 10);
  test::ExpectIndexesMatchData(copy);
}

TEST_F(CopyTableTest, PlainCopyKeepsHashesAndReplacesAnExistingTable) {
  Make(test::StockDef());
  TDataCursor& source = Open("Stock");
  // The database by the name its session knows it.
  source.CopyTable(Directory->IsRemote() ? Directory->DatabaseName : Folder.str(), "Copy", false,
                   false);
  const std::vector<Row> original = test::ReadRows(source);
  TDataCursor& first = Open("Copy");
  EXPECT_EQ(first.GetIndexCount(), 0);
  EXPECT_EQ(test::ReadRows(first), original);
  first.CloseCursor(false);
  Filter(source, "Qty < 20");
  source.CopyTable("", "Copy", true, false);
  TDataCursor& second = Open("Copy");
  EXPECT_EQ(second.GetTotalRecordCount(), 2);
  EXPECT_EQ(second.GetIndexCount(), 2);
  test::ExpectIndexesMatchData(second);
  second.CloseCursor(false);
  EXPECT_EQ(test::FileNames(Folder.str()),
            (std::set<std::string>{"Stock.dat", "Stock.idx", "Stock.blb", "Copy.dat", "Copy.idx",
                                   "Copy.blb"}));
}

// Enough records for every index to span many pages, so that the copy's indexes are
// built from sorted keys, not page by page as records arrive.
TEST_F(CopyTableTest, ManyRecordsWithBlobsAndSeveralIndexesCopyIdentically) {
  test::TableDef def = test::StockDef();
  def.Indexes[3] = test::MakeIndex("ByQty", {4}, false);
  def.Indexes[4] = test::MakeIndex("ByNameQty", {3, 4}, false);
  def.SecondaryCount = 4;
  Make(def, 2000, 20);
  TDataCursor& source = Open("Stock");
  source.CopyTable("", "Copy", true, false);
  TDataCursor& copy = Open("Copy");
  ASSERT_EQ(copy.GetIndexCount(), 4);
  EXPECT_EQ(test::ReadRows(copy), test::ReadRows(source));
  for (const std::string index : {"ByCode", "ByName", "ByQty", "ByNameQty"}) {
    EXPECT_EQ(test::ReadRows(copy, index), test::ReadRows(source, index)) << index;
  }
  test::ExpectIndexesMatchData(copy);
}

TEST_F(CopyTableTest, FailedCopyLeavesTheTargetAsItWas) {
  if (Directory->IsRemote())
    GTEST_SKIP() << "stops the copy from the local progress callback, which a copy asked "
                    "without progress never calls on a server";
  Make(test::StockDef());
  TDataCursor& source = Open("Stock");
  source.CopyTable("", "Copy", true, false);
  const auto files = test::FolderFiles(Folder.str());
  source.SetProgressCallback(nullptr, [](void*, int16_t p) {
    if (p >= 50 && p < 100) throw std::runtime_error("stop");
  });
  EXPECT_THROW(source.CopyTable("", "Copy", true, false), std::runtime_error);
  EXPECT_EQ(test::FolderFiles(Folder.str()), files);
  EXPECT_EQ(test::ReadRows(Open("Copy")).size(), 10u);
}

}  // namespace
}  // namespace vizara
