// A run of appends to a private table (TPrivateAppends) stores what the same appends one
// by one store: the records with their record IDs, auto-increment values and NULLs, the
// keys of every index (held back, withheld or put in at once), the counts, and the
// cursor standing on the last record; a run ended and begun again goes on alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/core/error_codes.h"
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

// The data file takes a run's records in windows: a run over many windows, with the
// cache small enough that its run of appends goes to the file again and again, and with
// the engine's record limit or file size limit reached inside a window, or with the run
// written to the file between two appends of a window, stores and refuses the records
// the appends one by one store and refuse, and leaves the headers' change counters where
// those leave them.
TEST_F(PrivateAppendsTest, WindowsKeepTheLimitsAndMarksOfAppendsOneByOne) {
  TDataEngine& engine = *Engine;
  const int32_t savedBudget = engine.MaxTableDataBufferSize;
  const int32_t savedCount = engine.MaxRecordCount;
  const int64_t savedSize = engine.MaxFileSize;
  struct TRestore {
    TDataEngine& Engine;
    int32_t Budget;
    int32_t Count;
    int64_t Size;
    ~TRestore() {
      Engine.MaxTableDataBufferSize = Budget;
      Engine.MaxRecordCount = Count;
      Engine.MaxFileSize = Size;
    }
  } restore{engine, savedBudget, savedCount, savedSize};
  struct Case {
    const char* Name;
    int32_t Budget;      // 0: the engine's own
    int32_t MostRecords;  // 0: the engine's own
    bool SizeLimit;      // the file size limit stops the records past MostRecords instead
    int WriteEvery;      // the run goes to the file before every so many appends (0: never)
  };
  const Case cases[] = {
      {"many windows", 0, 0, false, 0},
      {"small cache", 4096, 0, false, 0},
      {"record limit", 0, 700, false, 0},
      {"record limit, small cache", 4096, 300, false, 0},
      {"size limit", 4096, 600, true, 0},
      {"run written between appends", 0, 0, false, 97},
  };
  constexpr int kRows = 1000;
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    engine.MaxTableDataBufferSize = c.Budget != 0 ? c.Budget : savedBudget;
    engine.MaxRecordCount = savedCount;
    engine.MaxFileSize = savedSize;
    ++made;
    TDataCursor& single = OpenPrivate(test::Numbered("Single", made));
    TDataCursor& run = OpenPrivate(test::Numbered("Run", made));
    if (c.MostRecords != 0 && !c.SizeLimit) engine.MaxRecordCount = c.MostRecords;
    if (c.SizeLimit) {
      TDataFile& file = *single.Table->DataFile;
      // The limit is checked before each record: the file may end at it.
      engine.MaxFileSize = file.HeaderSize() + int64_t(c.MostRecords - 1) * file.ImageSize();
    }
    // The record past the limit is refused, with nothing of it stored, and so is every
    // later one.
    std::vector<uint16_t> singleErrors;
    std::vector<uint16_t> runErrors;
    for (int i = 0; i < kRows; ++i) {
      try {
        single.AppendRecord(*Item(single, i), false, true, true, true, false);
      } catch (const EVIZARAEngineError& error) {
        singleErrors.push_back(error.ErrorCode);
      }
    }
    {
      TPrivateAppends appends(run);
      for (int i = 0; i < kRows; ++i) {
        if (c.WriteEvery != 0 && i % c.WriteEvery == c.WriteEvery - 1) {
          run.Table->DataFile->WriteAppended();
        }
        try {
          appends.Append(*Item(run, i), true);
        } catch (const EVIZARAEngineError& error) {
          runErrors.push_back(error.ErrorCode);
        }
      }
    }
    const int32_t stored = c.MostRecords != 0 ? c.MostRecords : kRows;
    EXPECT_EQ(runErrors, singleErrors);
    // The size limit holds the index file too, which may refuse a record stored already.
    if (c.SizeLimit) {
      EXPECT_GE(runErrors.size(), std::size_t(kRows - stored));
      EXPECT_EQ(std::count(runErrors.begin(), runErrors.end(), VIZARA_TABLEFULL),
                std::ptrdiff_t(runErrors.size()));
    } else {
      EXPECT_EQ(runErrors, std::vector<uint16_t>(std::size_t(kRows - stored), VIZARA_TABLEFULL));
    }
    engine.MaxRecordCount = savedCount;
    engine.MaxFileSize = savedSize;
    EXPECT_EQ(run.GetTotalRecordCount(), stored);
    EXPECT_EQ(run.GetTotalRecordCount(), single.GetTotalRecordCount());
    EXPECT_EQ(run.GetLastRecordID(), single.GetLastRecordID());
    EXPECT_EQ(run.GetPhysicalRecordNumber(), single.GetPhysicalRecordNumber());
    EXPECT_EQ(run.Table->DataFile->ChangeCounter(), single.Table->DataFile->ChangeCounter());
    EXPECT_EQ(run.Table->IndexFile->ChangeCounter(), single.Table->IndexFile->ChangeCounter());
    for (const char* index : {"*", "ByCode", ""}) {
      SCOPED_TRACE(index);
      const std::vector<Row> expected = test::ReadRows(single, index);
      const std::vector<Row> got = test::ReadRows(run, index);
      ASSERT_EQ(got.size(), std::size_t(stored));
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].RecordID, expected[i].RecordID);
        EXPECT_EQ(got[i].Physical, expected[i].Physical);
        EXPECT_EQ(got[i].Values, expected[i].Values);
      }
    }
    test::ExpectIndexesMatchData(run);
    single.CloseCursor(true);
    run.CloseCursor(true);
  }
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
