// A canned result made again by each run of its prepared statement: the result of a
// run holds that run's rows and nothing of the last one, whatever was done with the
// last result (walked, edited, saved) and however many rows it had, and it reads as a
// table (order, record count, record numbers, a walk from either end) as the result
// of the same text prepared anew does.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/cursor/data_cursor.h"
#include "platform/byte_codec.h"
#include "platform/string_list.h"
#include "platform/strings.h"
#include "tests/engine/sql/sql_fixture.h"

namespace vizara::test {
namespace {

constexpr int32_t kRows = 60;

// One integer parameter, or NULL.
struct Parameter {
  explicit Parameter(std::optional<int32_t> value) {
    FieldDescriptor descriptor;
    descriptor.DataType = kTypeInteger;
    descriptor.PhysicalSize = 4;
    descriptor.Offset = 0;
    Descriptors.push_back(descriptor);
    Record.assign(5, 0);
    Record[0] = value.has_value() ? 1 : 0;
    PutLE<int32_t>(Record.data() + 1, value.value_or(0));
  }
  std::vector<FieldDescriptor> Descriptors;
  std::vector<uint8_t> Record;
};

// Everything a reader sees of a result: its rows from the start and from the end,
// its record count and the record number of each row.
struct Seen {
  std::vector<std::string> Rows;
  std::vector<std::string> Backwards;
  int32_t Count = 0;
  std::vector<int32_t> Numbers;
  bool operator==(const Seen&) const = default;
};

Seen Look(TDataCursor& cursor) {
  Seen seen;
  seen.Rows = ReadRows(cursor);
  seen.Count = cursor.GetRecordCount();
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.get()) == 0) seen.Numbers.push_back(cursor.GetRecordNumber());
  cursor.SetToEnd();
  std::vector<std::string> backwards;
  while (cursor.GetPriorRecord(record.get()) == 0) backwards.push_back(RowText(cursor, *record));
  seen.Backwards.assign(backwards.rbegin(), backwards.rend());
  return seen;
}

class CannedRerunTest : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    MustRun("CREATE TABLE t (a INTEGER, b INTEGER, c VARCHAR(10), PRIMARY KEY (a))");
    MustRun("CREATE INDEX tb ON t (b)");
    MustRun("START TRANSACTION");
    for (int32_t a = 1; a <= kRows; ++a) {
      // Groups of b from one to nine rows, and NULLs in b and c.
      const int32_t b = a % 9 == 0 ? -1 : a % 11;
      MustRun("INSERT INTO t (a, b, c) VALUES (" + std::to_string(a) + ", " +
              (b < 0 ? std::string("NULL") : std::to_string(b)) + ", " +
              (a % 13 == 0 ? std::string("NULL") : "'c" + std::to_string(a % 5) + "'") + ")");
    }
    MustRun("COMMIT");
    Other = std::make_unique<TDataCursor>(*Directory, false);
    Other->SetTableName("t");
    Other->OpenCursor();
  }
  void TearDown() override {
    if (Other != nullptr) Other->CloseCursor(false);
    Other.reset();
    SqlFixture::TearDown();
  }

  static TDataCursor* Run(TQueryStatement& statement, std::optional<int32_t> value) {
    const Parameter bound(value);
    TDataCursor* cursor = nullptr;
    std::string plan;
    statement.Execute(cursor, TStatementParams{bound.Descriptors, bound.Record, nullptr}, false,
                      plan);
    return cursor;
  }

  // Another cursor on the table changes a row between two runs: moves one into
  // another group, takes one out, or adds one.
  void ChangeThroughOtherCursor(int32_t step) {
    std::unique_ptr<TRecord> record = Other->MakeRecordBuffer();
    Other->SetToBegin();
    int32_t skip = (step * 7) % std::max(Other->GetRecordCount(), 1);
    while (Other->GetNextRecord(record.get()) == 0 && skip-- > 0) {
    }
    uint8_t bytes[4] = {};
    switch (step % 3) {
      case 0:
        ASSERT_EQ(Other->GetCurRecord(record.get(), true), 0);
        PutI32(bytes, step % 11);
        Other->SetTableFieldValue(2, *record, bytes, false);
        Other->ModifyRecord(*record, true, false, false);
        break;
      case 1:
        if (Other->GetRecordCount() > kRows / 2) {
          ASSERT_EQ(Other->GetCurRecord(record.get(), true), 0);
          Other->DeleteRecord(*record, false);
        }
        break;
      default:
        Other->InitRecord(*record);
        PutI32(bytes, 1000 + Appended++);
        Other->SetTableFieldValue(1, *record, bytes, false);
        PutI32(bytes, step % 4);
        Other->SetTableFieldValue(2, *record, bytes, false);
        Other->AppendRecord(*record, false, true, false, false, false);
        break;
    }
  }

  std::unique_ptr<TDataCursor> Other;
  int32_t Appended = 0;
};

// Each text, prepared once and run with a new value after every change another cursor
// makes, reads as the same text prepared anew for that run; between runs its result is
// walked, edited and saved, and none of that reaches the next run.
TEST_F(CannedRerunTest, EachRunReadsAsAFreshPrepareWhateverWasDoneWithTheLastResult) {
  const std::vector<std::string> texts = {
      "SELECT a, b, c FROM t WHERE a = ?",
      "SELECT a, c FROM t WHERE b = ?",
      "SELECT a, c FROM t WHERE b = ? ORDER BY c DESC, a",
      "SELECT DISTINCT c FROM t WHERE b = ?",
      "SELECT c, COUNT(*), MIN(a) FROM t WHERE b = ? GROUP BY c",
      "SELECT a, c FROM t WHERE b >= ? ORDER BY c, a TOP 3",
      "SELECT MIN(b) FROM t",
      "SELECT MAX(b) FROM t",
      "SELECT MAX(a), COUNT(*) FROM t WHERE b = ?",
  };
  // Hits, misses, NULLs and values beyond every key, in a scattered order.
  std::vector<std::optional<int32_t>> values;
  for (int32_t i = 0; i < 70; ++i) {
    if (i % 10 == 4) {
      values.push_back(std::nullopt);
    } else if (i % 3 == 0) {
      values.push_back((i * 37) % (kRows + 8) - (i % 6 == 0 ? kRows : 0));
    } else {
      values.push_back((i * 5) % 13);
    }
  }
  for (const std::string& text : texts) {
    TQueryStatement reused(*Directory);
    reused.RequestLive = false;
    reused.Prepare(text);
    ASSERT_FALSE(reused.LiveResult) << text;
    int32_t step = 0;
    int32_t filled = 0;
    for (const std::optional<int32_t>& value : values) {
      SCOPED_TRACE(text + " with " + (value ? std::to_string(*value) : "NULL"));
      TDataCursor* once = Run(reused, value);
      ASSERT_NE(once, nullptr);
      TQueryStatement fresh(*Directory);
      fresh.RequestLive = false;
      fresh.Prepare(text);
      TDataCursor* anew = Run(fresh, value);
      ASSERT_NE(anew, nullptr);
      const Seen expected = Look(*anew);
      ASSERT_EQ(Look(*once), expected);
      ASSERT_EQ(reused.RowsAffected, fresh.RowsAffected);
      if (expected.Count > 0) ++filled;
      // What a reader may do with the result before the next run.
      switch (step % 4) {
        case 0: {
          // An edit of a row: its own business, or refused; either way the next run
          // starts from its own rows.
          std::unique_ptr<TRecord> record = once->MakeRecordBuffer();
          once->SetToBegin();
          if (once->GetNextRecord(record.get()) == 0) {
            try {
              once->GetCurRecord(record.get(), true);
              once->DeleteRecord(*record, false);
              ASSERT_EQ(once->GetRecordCount(), expected.Count - 1);
            } catch (const EVIZARAEngineError&) {
            }
          }
          break;
        }
        case 1: {
          reused.SaveResult(FolderDatabase(), "saved");
          const std::vector<std::string> saved = Rows("SELECT * FROM saved");
          ASSERT_EQ(saved.size(), expected.Rows.size());
          MustRun("DROP TABLE saved");
          break;
        }
        case 2:
          // Left part way through a walk.
          once->SetToBegin();
          {
            std::unique_ptr<TRecord> record = once->MakeRecordBuffer();
            once->GetNextRecord(record.get());
          }
          break;
        default:
          break;
      }
      ChangeThroughOtherCursor(step++);
    }
    EXPECT_GT(filled, 10) << text;
  }
}

// A result whose row count goes up and down from run to run, across the few rows whose
// keys go into the result's indexes one by one and the many that are built in a batch,
// keeps its order and its secondary index whole: a DISTINCT or GROUP BY of the result
// rows read through that index, and the rows sorted by an ORDER BY, are those of a
// fresh prepare each time.
TEST_F(CannedRerunTest, ResultsGrowingAndShrinkingKeepTheirOrderAndIndexes) {
  MustRun("CREATE TABLE u (a INTEGER, b INTEGER, PRIMARY KEY (a))");
  MustRun("START TRANSACTION");
  for (int32_t a = 1; a <= 200; ++a) {
    MustRun("INSERT INTO u (a, b) VALUES (" + std::to_string(a) + ", " + std::to_string(a % 17) +
            ")");
  }
  MustRun("COMMIT");
  const std::vector<std::string> texts = {
      "SELECT a, b FROM u WHERE a <= ? ORDER BY b DESC, a",
      "SELECT DISTINCT b FROM u WHERE a <= ?",
      "SELECT b, COUNT(*) FROM u WHERE a <= ? GROUP BY b ORDER BY b DESC",
      "SELECT a FROM u WHERE a <= ?",
  };
  const std::vector<int32_t> limits = {0, 1, 2, 3, 4, 5, 1, 6, 0, 40, 2, 4, 199, 1, 3, 5, 4, 0,
                                       2, 17, 18, 1};
  for (const std::string& text : texts) {
    TQueryStatement reused(*Directory);
    reused.Prepare(text);
    for (const int32_t limit : limits) {
      SCOPED_TRACE(text + " with " + std::to_string(limit));
      TDataCursor* once = Run(reused, limit);
      ASSERT_NE(once, nullptr);
      TQueryStatement fresh(*Directory);
      fresh.Prepare(text);
      TDataCursor* anew = Run(fresh, limit);
      ASSERT_NE(anew, nullptr);
      ASSERT_EQ(Look(*once), Look(*anew));
      // The secondary index of a DISTINCT or GROUP BY result holds every row.
      if (once->GetIndexCount() >= 1) {
        once->SwitchToIndex(1);
        anew->SwitchToIndex(1);
        EXPECT_EQ(ReadRows(*once).size(), ReadRows(*anew).size());
        once->SwitchToIndex(0);
        anew->SwitchToIndex(0);
      }
    }
  }
}

// The record a reader gets of a one-row result, header bytes and all; empty without one.
std::vector<uint8_t> LoneImage(TDataCursor& cursor) {
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  cursor.SetToBegin();
  if (cursor.GetNextRecord(record.get()) != 0) return {};
  return {record->Data.begin(), record->Data.begin() + cursor.RecordSize};
}

// The one row of a lone MIN, MAX or COUNT is written over from run to run. Whatever the
// reader did with the last result (edited its row, added a row, deleted the row, saved
// it, indexed its column), each run's row is the record a fresh prepare makes, byte for
// byte, and reads as that result does.
TEST_F(CannedRerunTest, ALoneAggregateRowWrittenOverIsTheRowOfAFreshRun) {
  const std::vector<std::string> texts = {
      "SELECT MIN(b) FROM t",
      "SELECT MAX(b) FROM t",
      "SELECT COUNT(*) FROM t",
      "SELECT MAX(a) FROM t WHERE b >= 5",
  };
  // What the reader does with the result before the next run.
  enum Deed { kNothing, kEdit, kAppend, kDelete, kSave, kIndex, kDeedCount };
  for (const std::string& text : texts) {
    TQueryStatement reused(*Directory);
    reused.RequestLive = false;
    reused.Prepare(text);
    bool indexed = false;
    for (int32_t step = 0; step < 3 * kDeedCount; ++step) {
      SCOPED_TRACE(text + " step " + std::to_string(step));
      TDataCursor* once = Run(reused, std::nullopt);
      ASSERT_NE(once, nullptr);
      TQueryStatement fresh(*Directory);
      fresh.RequestLive = false;
      fresh.Prepare(text);
      TDataCursor* anew = Run(fresh, std::nullopt);
      ASSERT_NE(anew, nullptr);
      ASSERT_EQ(Look(*once), Look(*anew));
      ASSERT_EQ(once->GetRecordCount(), 1);
      ASSERT_EQ(LoneImage(*once), LoneImage(*anew));
      if (indexed) {
        // The reader's index holds this run's row.
        once->SwitchToIndex(1);
        EXPECT_EQ(ReadRows(*once), ReadRows(*anew));
        once->SwitchToIndex(0);
      }
      std::unique_ptr<TRecord> record = once->MakeRecordBuffer();
      once->SetToBegin();
      ASSERT_EQ(once->GetNextRecord(record.get()), 0);
      uint8_t bytes[4] = {};
      switch (Deed(step % kDeedCount)) {
        case kEdit:
          ASSERT_EQ(once->GetCurRecord(record.get(), true), 0);
          PutI32(bytes, -7 - step);
          once->SetTableFieldValue(1, *record, bytes, false);
          once->ModifyRecord(*record, true, false, false);
          ASSERT_EQ(ReadRows(*once), std::vector<std::string>{std::to_string(-7 - step)});
          break;
        case kAppend:
          once->InitRecord(*record);
          PutI32(bytes, 4242);
          once->SetTableFieldValue(1, *record, bytes, false);
          once->AppendRecord(*record, false, true, false, false, false);
          ASSERT_EQ(once->GetRecordCount(), 2);
          break;
        case kDelete:
          ASSERT_EQ(once->GetCurRecord(record.get(), true), 0);
          once->DeleteRecord(*record, false);
          ASSERT_EQ(once->GetRecordCount(), 0);
          break;
        case kSave: {
          const std::vector<std::string> rows = ReadRows(*once);
          reused.SaveResult(FolderDatabase(), "saved");
          EXPECT_EQ(Rows("SELECT * FROM saved"), rows);
          MustRun("DROP TABLE saved");
          break;
        }
        case kIndex:
          if (!indexed) {
            IndexDescriptor index;
            index.SetName("ByValue");
            index.SetFieldNumber(0, 1);
            index.SetFieldCount(1);
            once->AddSecondaryIndex(index, false, false, false);
            indexed = true;
          }
          break;
        default:
          break;
      }
      ChangeThroughOtherCursor(step);
    }
  }
}

// The full-text parameters a table holds: stop words, space and include characters.
struct TextParams {
  std::vector<std::string> StopWords;
  TCharSet Space{};
  TCharSet Include{};
  bool operator==(const TextParams&) const = default;
};

TextParams ParamsOf(TDataCursor& cursor) {
  TextParams params;
  TLocaleStringList& words = cursor.GetStopWords();
  for (int32_t i = 0; i < words.Count(); ++i) params.StopWords.push_back(words.Get(i));
  cursor.GetSpaceChars(params.Space);
  cursor.GetIncludeChars(params.Include);
  return params;
}

// A canned result, and a copy of it saved after any run, holds the full-text
// parameters a new table gets, however often the statement ran and its result was
// emptied.
TEST_F(CannedRerunTest, ResultsAndTheirSavedCopiesKeepTheFullTextParametersOfANewTable) {
  MustRun("CREATE TABLE fresh (a INTEGER)");
  TDataCursor table(*Directory, false);
  table.SetTableName("fresh");
  table.OpenCursor();
  const TextParams expected = ParamsOf(table);
  table.CloseCursor(false);
  ASSERT_FALSE(expected.StopWords.empty());
  for (const std::string& text : {std::string("SELECT a, c FROM t WHERE a = ?"),
                                  std::string("SELECT MAX(a) FROM t WHERE b = ?")}) {
    TQueryStatement reused(*Directory);
    reused.Prepare(text);
    for (int32_t run = 0; run < 4; ++run) {
      SCOPED_TRACE(text + " run " + std::to_string(run));
      TDataCursor* result = Run(reused, 1 + run);
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(ParamsOf(*result), expected);
      reused.SaveResult(FolderDatabase(), "saved");
      TDataCursor saved(*Directory, false);
      saved.SetTableName("saved");
      saved.OpenCursor();
      EXPECT_EQ(ParamsOf(saved), expected);
      saved.CloseCursor(false);
      MustRun("DROP TABLE saved");
    }
  }
}

}  // namespace
}  // namespace vizara::test
