// A private table's appends are kept as images in one run of its data file, not as a
// cached record each: the run goes to the file as it fills, and every read meets the
// records wherever they stand (run, cache or file). Many records past a small buffer
// budget, some changed while still in the run; every index checked against the data;
// a table emptied and refilled; and a copy whose stored bytes match those of a copy of
// the same rows appended through the cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_file.h"
#include "engine/core/data_table.h"
#include "engine/core/table_format.h"
#include "tests/engine/cursor/rewrite_fixture.h"
#include "tests/support/numbered.h"

namespace vizara {
namespace {

using test::Row;

class PrivateAppendTest : public test::PostingFixture {
 protected:
  void SetUp() override {
    test::PostingFixture::SetUp();
    // A cache of a few dozen records: the run fills and goes to the file many times.
    Engine->MaxTableDataBufferSize = 4096;
    Session->SetPrivateDir(Private.str());
  }

  TDataCursor& OpenItems(const std::string& name, bool temporary, bool encrypted = false) {
    test::TableDef def = test::CodedItemsDef(20);
    if (encrypted) {
      def.Encrypted = true;
      def.Password = "Runs4all";
      Session->AddPassword(def.Password);
    }
    test::CreateWith(NewCursor(name), def);
    TDataCursor& cursor = NewCursor(name);
    cursor.Exclusive = true;
    cursor.Temporary = temporary;
    cursor.OpenCursor();
    return cursor;
  }

  static std::string NameOf(int i) {
    return i % 5 == 0 ? std::string() : test::Numbered("n", (i * 37) % 23);
  }

  // Appends row i the way a result is written (keys unchecked, held back while the
  // table is private) or with its keys checked one by one.
  static void AppendItem(TDataCursor& cursor, int i, bool checked) {
    std::unique_ptr<TRecord> record = test::NewRecord(cursor);
    test::SetText(cursor, *record, 2, test::Numbered("c", i));
    if (!NameOf(i).empty()) test::SetText(cursor, *record, 3, NameOf(i));
    test::SetInt(cursor, *record, 4, i);
    cursor.AppendRecord(*record, false, true, !checked, false, false);
  }

  static std::vector<std::string> Expected(int i, int qty) {
    return {std::to_string(i + 1), test::Numbered("c", i), NameOf(i).empty() ? "<null>" : NameOf(i),
            std::to_string(qty)};
  }

  static std::vector<std::string> ValuesOf(TDataCursor& cursor, TRecord& record) {
    std::vector<std::string> values;
    for (int32_t f = 1; f <= cursor.FieldCount; ++f)
      values.push_back(test::FieldText(cursor, record, f));
    return values;
  }

  test::TempDir Private;
};

// Rows appended past the budget read back in every order, through the cache's look-up
// of one record and through a walk, while the run holds some of them; a record changed
// while in the run keeps its change when the run goes to the file. An enciphered table
// keeps its images enciphered in the run as in the file.
TEST_F(PrivateAppendTest, ManyRowsPastTheBudgetReadBackWhereverTheyStand) {
  constexpr int kRows = 3000;
  struct Case {
    const char* Name;
    bool Checked;
    bool Encrypted;
  };
  for (const Case& c : {Case{"ItemsA", false, false}, Case{"ItemsB", true, false},
                        Case{"ItemsC", false, true}}) {
    SCOPED_TRACE(c.Name);
    const bool checked = c.Checked;
    TDataCursor& cursor = OpenItems(c.Name, true, c.Encrypted);
    ASSERT_TRUE(cursor.Table->IsPrivate());
    TDataFile& file = *cursor.Table->DataFile;
    std::map<int, int> changedQty;
    bool runSeen = false;
    for (int i = 0; i < kRows; ++i) {
      AppendItem(cursor, i, checked);
      runSeen = runSeen || file.AppendedCount() > 1;
      // The cache takes no buffer per appended record.
      ASSERT_LE(file.BufferCount(), file.BufferCapacity());
      if (i % 401 == 7 || i == kRows - 1) {
        // The newest record, still in the run, read alone and changed there.
        ASSERT_GT(file.AppendedCount(), 0);
        TRecord* stored = test::ReadRecordBuffer(cursor, i + 1);
        EXPECT_EQ(ValuesOf(cursor, *stored), Expected(i, i));
        cursor.ReleaseRecordBuffer(stored);
        test::ReadForEdit(cursor, i + 1);
        std::unique_ptr<TRecord> edit = test::EditCopy(cursor);
        test::SetInt(cursor, *edit, 4, -i);
        cursor.ModifyRecord(*edit, true, false, false);
        changedQty[i] = -i;
      }
      if (i == kRows / 2) {
        // A walk halfway: records in the file, in the cache and in the run.
        const std::vector<Row> rows = test::ReadRows(cursor);
        ASSERT_EQ(int(rows.size()), i + 1);
        for (int r = 0; r <= i; ++r) {
          const int qty = changedQty.count(r) != 0 ? changedQty[r] : r;
          ASSERT_EQ(rows[std::size_t(r)].Values, Expected(r, qty)) << "row " << r;
        }
      }
    }
    EXPECT_TRUE(runSeen);
    test::ExpectIndexesMatchData(cursor);
    const std::vector<Row> rows = test::ReadRows(cursor);
    ASSERT_EQ(int(rows.size()), kRows);
    for (int r = 0; r < kRows; ++r) {
      const int qty = changedQty.count(r) != 0 ? changedQty[r] : r;
      ASSERT_EQ(rows[std::size_t(r)].Values, Expected(r, qty)) << "row " << r;
    }
    EXPECT_EQ(test::ReadRows(cursor, "ByCode").size(), std::size_t(kRows));
    // Written whole and read again from the file alone.
    cursor.FlushBuffers(true, false, true, true, true);
    EXPECT_EQ(file.AppendedCount(), 0);
    cursor.DiscardBuffers(false, false, false);
    EXPECT_EQ(test::ReadRows(cursor), rows);
    cursor.CloseCursor(false);
  }
}

// An emptied private table takes new rows in place from its first record on: none of
// the rows it held before comes back, neither from the run nor from the file's bytes
// that the emptying left, and its indexes hold the new rows alone.
TEST_F(PrivateAppendTest, EmptiedTableRefillsWithItsNewRowsAlone) {
  TDataCursor& cursor = OpenItems("Items", true);
  TDataFile& file = *cursor.Table->DataFile;
  for (const int rows : {2000, 30, 700, 0, 5}) {
    SCOPED_TRACE(rows);
    for (int i = 0; i < rows; ++i) AppendItem(cursor, i, false);
    const std::vector<Row> read = test::ReadRows(cursor);
    ASSERT_EQ(int(read.size()), rows);
    for (int r = 0; r < rows; ++r) ASSERT_EQ(read[std::size_t(r)].Values, Expected(r, r));
    test::ExpectIndexesMatchData(cursor);
    cursor.EmptyTable();
    EXPECT_EQ(file.AppendedCount(), 0);
    EXPECT_EQ(cursor.GetTotalRecordCount(), 0);
  }
  cursor.CloseCursor(false);
}

// A cache full of clean records read back makes way for the run record by record, as
// for fetched records: the run grows instead of going to the file with each record,
// and the two together keep to the cache's capacity.
TEST_F(PrivateAppendTest, ACacheFullOfReadRecordsMakesWayForTheRun) {
  TDataCursor& cursor = OpenItems("Items", true);
  TDataFile& file = *cursor.Table->DataFile;
  const int first = 3 * file.BufferCapacity();
  for (int i = 0; i < first; ++i) AppendItem(cursor, i, false);
  cursor.FlushBuffers(true, false, true, true, true);
  for (int n = 1; n <= first; ++n) cursor.ReleaseRecordBuffer(test::ReadRecordBuffer(cursor, n));
  ASSERT_EQ(file.BufferCount(), file.BufferCapacity());
  int longestRun = 0;
  for (int i = first; i < first + file.BufferCapacity(); ++i) {
    AppendItem(cursor, i, false);
    longestRun = std::max(longestRun, file.AppendedCount());
    ASSERT_LE(file.BufferCount() + file.AppendedCount(), file.BufferCapacity());
  }
  EXPECT_GT(longestRun, file.BufferCapacity() / 2);
  const std::vector<Row> rows = test::ReadRows(cursor);
  ASSERT_EQ(int(rows.size()), first + file.BufferCapacity());
  for (int r = 0; r < int(rows.size()); ++r) ASSERT_EQ(rows[std::size_t(r)].Values, Expected(r, r));
  test::ExpectIndexesMatchData(cursor);
  cursor.CloseCursor(false);
}

// A private table written in place and a shared one written through the cache, copied
// as a saved result is: the copies store the same record bytes, hashes included.
TEST_F(PrivateAppendTest, CopyStoresTheBytesOfACopyWrittenThroughTheCache) {
  constexpr int kRows = 1500;
  TDataCursor& inPlace = OpenItems("Fast", true);
  TDataCursor& cached = OpenItems("Slow", false);
  ASSERT_TRUE(inPlace.Table->IsPrivate());
  ASSERT_FALSE(cached.Table->IsPrivate());
  for (int i = 0; i < kRows; ++i) {
    AppendItem(inPlace, i, false);
    AppendItem(cached, i, false);
  }
  inPlace.CopyTable("", "FastCopy", true, false);
  cached.CopyTable("", "SlowCopy", true, false);
  inPlace.CloseCursor(false);
  cached.CloseCursor(false);

  const auto records = [&](const std::string& name) {
    const std::vector<uint8_t> bytes = test::FileBytes(Folder.file(name + ".dat"));
    const std::size_t header = std::size_t(DataFileHeaderSize(4));
    EXPECT_GT(bytes.size(), header);
    return std::vector<uint8_t>(bytes.begin() + std::ptrdiff_t(std::min(header, bytes.size())),
                                bytes.end());
  };
  const std::vector<uint8_t> fast = records("FastCopy");
  EXPECT_EQ(fast, records("SlowCopy"));
  EXPECT_EQ(fast, records("Slow"));

  TDataCursor& copy = NewCursor("FastCopy");
  copy.OpenCursor();
  const std::vector<Row> rows = test::ReadRows(copy);
  ASSERT_EQ(int(rows.size()), kRows);
  for (const Row& row : rows) EXPECT_NE(row.Hash, TMD5Digest{});
  test::ExpectIndexesMatchData(copy);
  copy.CloseCursor(false);
}

}  // namespace
}  // namespace vizara
