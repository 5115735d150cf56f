// Optimizing a table: records rewritten in an index's order with their RecordIDs,
// hashes, BLOBs and counters; the old files kept as the backup or dropped; a failure
// at any step leaving the old table as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/core/error_codes.h"
#include "engine/core/table_file_swap.h"
#include "tests/engine/cursor/rewrite_fixture.h"
#include "tests/support/numbered.h"

namespace vizara {
namespace {

using test::CodeOf;
using test::Row;

class OptimizeTest : public test::PostingFixture {
 protected:
  void SetUp() override {
    test::PostingFixture::SetUp();
    TDataCursor& creator = NewCursor("Stock");
    test::CreateWith(creator, test::StockDef());
  }
  void TearDown() override {
    SetTableFileSwapFault({});
    test::PostingFixture::TearDown();
  }
  TDataCursor& OpenStock() {
    TDataCursor& cursor = NewCursor("Stock");
    cursor.Exclusive = true;
    cursor.OpenCursor();
    return cursor;
  }
  // 30 records whose codes run backwards, every third one deleted again.
  void Fill() {
    TDataCursor& cursor = OpenStock();
    for (int i = 0; i < 30; ++i) {
      test::AppendStock(cursor, test::Numbered("c", 100 - i), test::Numbered("n", i % 4), i,
                        i % 2 == 0 ? "memo " + std::to_string(i) : "");
    }
    for (int n = 3; n <= 30; n += 3) {
      test::ReadForEdit(cursor, n);
      cursor.DeleteRecord(test::CurrentImage(cursor), false);
    }
    cursor.CloseCursor(false);
  }
  TDataCursor& Closed() {
    TDataCursor& cursor = NewCursor("Stock");
    cursor.Exclusive = true;
    return cursor;
  }
  // The count an optimize returns: the server's reply does not carry it.
  int32_t Written(int32_t count) const { return Directory->IsRemote() ? 0 : count; }
};

TEST_F(OptimizeTest, RecordsFollowTheIndexAndKeepIdsHashesAndCounters) {
  Fill();
  TDataCursor& before = OpenStock();
  const std::vector<Row> byCode = test::ReadRows(before, "ByCode");
  const int32_t lastID = before.GetLastRecordID();
  const int32_t lastAutoInc = before.GetLastAutoIncValue();
  before.CloseCursor(false);

  TDataCursor& cursor = Closed();
  std::vector<int16_t> reports;
  cursor.SetProgressCallback(nullptr, [&](void*, int16_t p) { reports.push_back(p); });
  EXPECT_EQ(cursor.OptimizeTable("bycode", false, true), Written(20));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), 100);
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));

  TDataCursor& after = OpenStock();
  const std::vector<Row> physical = test::ReadRows(after);
  ASSERT_EQ(physical.size(), byCode.size());
  for (std::size_t i = 0; i < physical.size(); ++i) {
    EXPECT_EQ(physical[i], byCode[i]) << i;
    EXPECT_EQ(physical[i].Physical, int32_t(i + 1));
  }
  EXPECT_EQ(after.GetLastRecordID(), lastID);
  EXPECT_EQ(after.GetLastAutoIncValue(), lastAutoInc);
  test::ExpectIndexesMatchData(after);
  after.CloseCursor(false);
  EXPECT_EQ(test::FileNames(Folder.str()),
            (std::set<std::string>{"Stock.dat", "Stock.idx", "Stock.blb", "Stock.dbk",
                                   "Stock.ibk", "Stock.bbk"}));
}

TEST_F(OptimizeTest, WithoutBackupTheOldFilesGo) {
  Fill();
  EXPECT_EQ(Closed().OptimizeTable("", true, false), Written(20));
  EXPECT_EQ(test::FileNames(Folder.str()),
            (std::set<std::string>{"Stock.dat", "Stock.idx", "Stock.blb"}));
}

TEST_F(OptimizeTest, EmptyTableReportsCompletion) {
  TDataCursor& cursor = Closed();
  std::vector<int16_t> reports;
  cursor.SetProgressCallback(nullptr, [&](void*, int16_t p) { reports.push_back(p); });
  EXPECT_EQ(cursor.OptimizeTable("", true, true), 0);
  EXPECT_EQ(reports, std::vector<int16_t>{100});
  EXPECT_EQ(test::ReadRows(OpenStock()).size(), 0u);
}

TEST_F(OptimizeTest, GuardsAndUnknownIndex) {
  TDataCursor& open = OpenStock();
  EXPECT_EQ(CodeOf([&] { open.OptimizeTable("", true, false); }), VIZARA_TABLEOPEN);
  open.CloseCursor(false);
  TDataCursor& shared = NewCursor("Stock");
  EXPECT_EQ(CodeOf([&] { shared.OptimizeTable("", true, false); }), VIZARA_NEEDEXCLACCESS);
  TDataCursor& readOnly = Closed();
  readOnly.ReadOnly = true;
  EXPECT_EQ(CodeOf([&] { readOnly.OptimizeTable("", true, false); }), VIZARA_OSEACCES);
  const auto files = test::FolderFiles(Folder.str());
  EXPECT_EQ(CodeOf([&] { Closed().OptimizeTable("NoSuch", true, false); }),
            VIZARA_INVALIDINDEXNAME);
  EXPECT_EQ(test::FolderFiles(Folder.str()), files);
}

// A failure at each step of the swap, and one raised from the progress callback in
// the middle of the copy: the old table is there byte for byte and opens, and no
// scratch or temporary file is left.
TEST_F(OptimizeTest, FailureAtAnyStepLeavesTheOldTable) {
  Fill();
  const auto files = test::FolderFiles(Folder.str());
  for (const std::string step : {"incoming", "park", "park backup", "place", "backup", "done"}) {
    SCOPED_TRACE(step);
    // An older backup, so that the backup step has one to set aside.
    if (step == "park backup") {
      Closed().OptimizeTable("", false, false);
    }
    const auto start = test::FolderFiles(Folder.str());
    SetTableFileSwapFault([&](std::string_view at) {
      if (at == step) throw std::runtime_error("injected");
    });
    EXPECT_THROW(Closed().OptimizeTable("ByName", false, false), std::runtime_error);
    SetTableFileSwapFault({});
    EXPECT_EQ(test::FolderFiles(Folder.str()), start);
    TDataCursor& cursor = OpenStock();
    EXPECT_EQ(test::ReadRows(cursor).size(), 20u);
    cursor.CloseCursor(false);
  }
  // A remote progress report goes one way: the client cannot stop the server's work.
  if (Directory->IsRemote()) return;
  TDataCursor& cursor = Closed();
  cursor.SetProgressCallback(nullptr, [](void*, int16_t p) {
    if (p >= 50 && p < 100) throw std::runtime_error("stop");
  });
  EXPECT_THROW(cursor.OptimizeTable("", true, false), std::runtime_error);
  EXPECT_EQ(test::FolderFiles(Folder.str()).size(), files.size() + 3);  // the backups
  EXPECT_EQ(test::ReadRows(OpenStock()).size(), 20u);
}

}  // namespace
}  // namespace vizara
