// A canned result is a private table: opened exclusively and temporary, it holds no
// table locks and writes no journal, and its record hashes wait until a row leaves it.
// A row that leaves (a read of its RecordHash, SaveResult, SELECT INTO) carries the hash
// its values give, so a stored table verifies clean.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/core/md5.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/deferred_keys.h"
#include "platform/byte_codec.h"
#include "tests/engine/sql/sql_fixture.h"
#include "tests/engine/sql/sql_rows.h"
#include "tests/support/temp_dir.h"

namespace vizara::test {
namespace {

constexpr int kRows = 300;

class PrivateResultTest : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    // A folder of this test's own: the system's is shared with every other test.
    if (!Remote()) Session->SetPrivateDir(Private.str());
    MustRun("CREATE TABLE t (a INTEGER, c VARCHAR(20))");
    MustRun("START TRANSACTION");
    for (int i = 1; i <= kRows; ++i) {
      // NULLs and repeated names among the rows.
      const std::string name = i % 7 == 0 ? "NULL" : "'n" + std::to_string(i % 40) + "'";
      MustRun("INSERT INTO t VALUES (" + std::to_string(i) + ", " + name + ")");
    }
    MustRun("COMMIT");
  }

  // Files of the session's private folder whose names end so.
  int PrivateFilesEndingIn(const std::string& ending) {
    int count = 0;
    DIR* folder = opendir(Session->GetPrivateDir().c_str());
    if (folder == nullptr) return 0;
    while (const dirent* entry = readdir(folder)) {
      const std::string name = entry->d_name;
      if (name.size() >= ending.size() &&
          name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
        ++count;
      }
    }
    closedir(folder);
    return count;
  }

  // Every live record of the open table holds the hash its values give.
  static void ExpectStoredHashes(TDataCursor& cursor) {
    std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
    int rows = 0;
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.get()) == 0) {
      TMD5Digest computed{};
      cursor.ComputeRecordHash(*record, computed);
      EXPECT_EQ(TDataCursor::GetRecordHash(*record), computed) << "row " << rows;
      ++rows;
    }
    EXPECT_GT(rows, 0);
  }

  TempDir Private;
};

TEST_F(PrivateResultTest, ACannedResultTakesNoLocksAndWritesNoJournal) {
  if (Remote()) GTEST_SKIP() << "the result table lives on the server";
  const std::string journal = DataEngine()->TableJournalExtension;
  for (const char* text : {"SELECT a, c FROM t WHERE a > 2 ORDER BY c",
                           "SELECT DISTINCT c FROM t", "SELECT c, COUNT(*) FROM t GROUP BY c",
                           "SELECT a FROM t UNION ALL SELECT a FROM t",
                           "SELECT MIN(a), MAX(a) FROM t"}) {
    // Twice: the second run empties the result of the first.
    for (int run = 0; run < 2; ++run) {
      RunResult result = MustRun(text);
      ASSERT_NE(result.Cursor, nullptr) << text;
      TDataCursor& cursor = *result.Cursor;
      ASSERT_NE(cursor.Table, nullptr) << text;
      EXPECT_TRUE(cursor.Table->IsPrivate()) << text;
      EXPECT_EQ(cursor.Table->TableLocks, nullptr) << text;
      EXPECT_GT(cursor.GetRecordCount(), 0) << text;
      cursor.FlushBuffers(true, false, true, true, true);
      // The result's files are there, and no journal beside them.
      EXPECT_GT(PrivateFilesEndingIn(DataEngine()->TableDataTempExtension), 0) << text;
      EXPECT_EQ(PrivateFilesEndingIn(journal), 0) << text;
    }
  }
}

TEST_F(PrivateResultTest, EveryRecordOfAResultReadsWithItsHash) {
  // Locally and through a server: a record image that reaches the reader carries the
  // hash of its values, whatever the result table stores.
  RunResult result = MustRun("SELECT a, c FROM t WHERE a > 10 ORDER BY c DESC");
  ASSERT_NE(result.Cursor, nullptr);
  TDataCursor& cursor = *result.Cursor;
  const FieldDescriptor* hashField = cursor.FindFieldDefByNumber(kRecordHashFieldNumber);
  ASSERT_NE(hashField, nullptr);
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  int rows = 0;
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.get()) == 0) {
    TMD5Digest computed{};
    cursor.ComputeRecordHash(*record, computed);
    TMD5Digest read{};
    bool isNull = true;
    cursor.ReadFieldValue(*hashField, *record, read.data(), isNull);
    EXPECT_EQ(read, computed) << "row " << rows;
    ++rows;
  }
  EXPECT_EQ(rows, kRows - 10);
}

TEST_F(PrivateResultTest, AHashIsComputedAsTheRowLeavesTheResult) {
  if (Remote()) GTEST_SKIP() << "the result table lives on the server";
  RunResult result = MustRun("SELECT a, c FROM t WHERE a > 10 ORDER BY c DESC");
  ASSERT_NE(result.Cursor, nullptr);
  TDataCursor& cursor = *result.Cursor;
  ASSERT_TRUE(cursor.DefersRecordHashes());
  const FieldDescriptor* hashField = cursor.FindFieldDefByNumber(kRecordHashFieldNumber);
  ASSERT_NE(hashField, nullptr);
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  int rows = 0;
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.get()) == 0) {
    TMD5Digest computed{};
    cursor.ComputeRecordHash(*record, computed);
    EXPECT_EQ(TDataCursor::GetRecordHash(*record), TMD5Digest{}) << "stored, row " << rows;
    TMD5Digest read{};
    bool isNull = true;
    cursor.ReadFieldValue(*hashField, *record, read.data(), isNull);
    EXPECT_FALSE(isNull);
    EXPECT_EQ(read, computed) << "read, row " << rows;
    EXPECT_EQ(cursor.RecordHashOf(*record), computed) << "row " << rows;
    ++rows;
  }
  EXPECT_EQ(rows, kRows - 10);

  Statement->SaveResult(FolderDatabase(), "saved");
  MustRun("SELECT a, c INTO kept FROM t WHERE a > 10");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM saved"), std::vector<std::string>{"290"});
  // A statement of its own lets every table go.
  Statement = std::make_unique<TQueryStatement>(*Directory);
  for (const char* name : {"saved", "kept"}) {
    TDataCursor stored(*Directory, false);
    stored.SetTableName(name);
    stored.Exclusive = true;
    stored.OpenCursor();
    EXPECT_FALSE(stored.DefersRecordHashes()) << name;
    ExpectStoredHashes(stored);
    stored.CloseCursor(false);
    TDataCursor verifier(*Directory, false);
    verifier.SetTableName(name);
    verifier.Exclusive = true;
    EXPECT_TRUE(verifier.RepairTable(true, false, false, false, false)) << name;
  }
}

// The "Distinct" index of a DISTINCT result is put together only when something reads
// through it; read so after the rows were read in result order, or never before the
// next run empties the result (a small one deletes its rows one by one), it holds
// every row once, with the hash its values give: also when the held keys went to runs
// in a file (small index buffers) and the primary index took its runs first. A
// prepared statement run again with new values gives the rows the values name.
TEST_F(PrivateResultTest, TheDistinctIndexHoldsEveryRowWhenFirstReadThroughIt) {
  if (Remote()) GTEST_SKIP() << "the result table lives on the server";
  const auto name = [](int i) {
    return i % 7 == 0 ? std::string("NULL") : "n" + std::to_string(i % 40);
  };
  TDataEngine& engine = *DataEngine();
  const int32_t budget = engine.MaxTableIndexBufferSize;
  for (const bool spilled : {false, true}) {
    if (spilled) {
      engine.MaxTableIndexBufferSize = 1024;
      TDeferredKeys::SetLeastRunBytes(0);
    }
    for (const bool pairs : {false, true}) {
      Statement->Prepare(pairs ? "SELECT DISTINCT c, a FROM t WHERE a <= ?"
                               : "SELECT DISTINCT c FROM t WHERE a <= ?");
      for (const int32_t last : {300, 2, 5, 40, 1, 300}) {
        std::vector<FieldDescriptor> descriptors(1);
        descriptors[0].DataType = kTypeInteger;
        descriptors[0].PhysicalSize = 4;
        std::vector<uint8_t> value(5, 0);
        value[0] = 1;
        PutLE<int32_t>(value.data() + 1, last);
        TDataCursor* cursor = nullptr;
        std::string plan;
        ASSERT_TRUE(
            Statement->Execute(cursor, TStatementParams{descriptors, value, nullptr}, false, plan));
        ASSERT_NE(cursor, nullptr);
        std::set<std::string> expected;
        for (int i = 1; i <= last; ++i) {
          expected.insert(pairs ? name(i) + "|" + std::to_string(i) : name(i));
        }
        const std::string context =
            std::to_string(last) + (pairs ? " pairs" : "") + (spilled ? " spilled" : "");
        const std::vector<std::string> ordered = ReadRows(*cursor);
        EXPECT_EQ(std::set<std::string>(ordered.begin(), ordered.end()), expected) << context;
        EXPECT_EQ(ordered.size(), expected.size()) << context;
        // Some runs leave the index unread until the next run.
        if (last == 2 || last == 40) continue;
        cursor->SwitchToIndex(1);
        const std::vector<std::string> hashed = ReadRows(*cursor);
        EXPECT_EQ(std::set<std::string>(hashed.begin(), hashed.end()), expected) << context;
        EXPECT_EQ(hashed.size(), expected.size()) << context;
        ExpectStoredHashes(*cursor);
        cursor->SwitchToIndex(0);
      }
    }
  }
  TDeferredKeys::SetLeastRunBytes(std::size_t(1) << 20);
  engine.MaxTableIndexBufferSize = budget;
}

// A UNION ALL of two overlapping ranges gives a result whose order (that of its primary
// index) takes the rows of its two members by turns where they overlap; with small data
// buffers its rows lie in the file, and a read in that order reads both places. Read
// forward and back, by record number and through a bookmark, with NULLs and a memo
// column, and run again with other values, it gives every row in order.
TEST_F(PrivateResultTest, AResultMergingTwoMembersReadsInItsOrderFromTwoPlaces) {
  if (Remote()) GTEST_SKIP() << "the result table lives on the server";
  TDataEngine& engine = *DataEngine();
  struct Budget {
    TDataEngine& Engine;
    int32_t Saved = Engine.MaxTableDataBufferSize;
    ~Budget() { Engine.MaxTableDataBufferSize = Saved; }
  } budget{engine};
  engine.MaxTableDataBufferSize = 16 * 1024;
  constexpr int kManyRows = 3000;
  MustRun("CREATE TABLE u (a INTEGER, c VARCHAR(20), m MEMO, PRIMARY KEY (a))");
  MustRun("START TRANSACTION");
  const auto name = [](int i) { return i % 7 == 0 ? std::string("NULL") : "n" + std::to_string(i % 40); };
  for (int i = 1; i <= kManyRows; ++i) {
    const std::string c = name(i) == "NULL" ? "NULL" : "'" + name(i) + "'";
    const std::string m = i % 5 == 0 ? "NULL" : "'memo " + std::to_string(i) + "'";
    MustRun("INSERT INTO u VALUES (" + std::to_string(i) + ", " + c + ", " + m + ")");
  }
  MustRun("COMMIT");
  for (const bool memo : {false, true}) {
    const std::string columns = memo ? "a, c, m" : "a, c";
    Statement->Prepare("SELECT " + columns + " FROM u WHERE a <= ? UNION ALL SELECT " + columns +
                       " FROM u WHERE a > ?");
    for (const auto& [last, first] : {std::pair{2000, 1000}, std::pair{2500, 400}}) {
      const std::string context = std::to_string(last) + "/" + std::to_string(first) +
                                  (memo ? " memo" : "");
      std::vector<FieldDescriptor> descriptors(2);
      std::vector<uint8_t> values(10, 0);
      for (int k = 0; k < 2; ++k) {
        descriptors[std::size_t(k)].DataType = kTypeInteger;
        descriptors[std::size_t(k)].PhysicalSize = 4;
        descriptors[std::size_t(k)].Offset = uint16_t(5 * k);
        values[std::size_t(5 * k)] = 1;
        PutLE<int32_t>(values.data() + 5 * k + 1, k == 0 ? last : first);
      }
      TDataCursor* cursor = nullptr;
      std::string plan;
      ASSERT_TRUE(Statement->Execute(cursor, TStatementParams{descriptors, values, nullptr}, false,
                                     plan));
      ASSERT_NE(cursor, nullptr);
      std::vector<std::string> expected;
      for (int i = 1; i <= kManyRows; ++i) {
        std::string row = std::to_string(i) + "|" + name(i);
        if (memo) row += "|" + (i % 5 == 0 ? std::string("NULL") : "memo " + std::to_string(i));
        if (i <= last) expected.push_back(row);
        if (i > first) expected.push_back(row);
      }
      EXPECT_EQ(ReadRows(*cursor), expected) << context;
      std::unique_ptr<TRecord> record = cursor->MakeRecordBuffer();
      const auto text = [&](TRecord& r) {
        std::string row;
        for (int32_t i = 1; i <= cursor->FieldCount; ++i) {
          const FieldDescriptor& field = cursor->GetFieldDefAt(i);
          if (field.Hidden != 0) continue;
          if (!row.empty()) row += "|";
          row += FieldText(*cursor, field, i, r);
        }
        return row;
      };
      std::vector<std::string> backward;
      cursor->SetToEnd();
      while (cursor->GetPriorRecord(record.get()) == 0) backward.push_back(text(*record));
      EXPECT_EQ(backward, std::vector<std::string>(expected.rbegin(), expected.rend())) << context;
      const int32_t middle = int32_t(expected.size()) / 2;
      ASSERT_TRUE(cursor->SetToRecNo(middle)) << context;
      ASSERT_EQ(cursor->GetCurRecord(record.get(), false), 0) << context;
      EXPECT_EQ(text(*record), expected[std::size_t(middle - 1)]) << context;
      std::vector<uint8_t> bookmark(kPositionKeySize, 0);
      cursor->GetBookmark(bookmark.data());
      while (cursor->GetNextRecord(record.get()) == 0) {
      }
      ASSERT_TRUE(cursor->SetToBookmark(bookmark.data(), false, false)) << context;
      ASSERT_EQ(cursor->GetCurRecord(record.get(), false), 0) << context;
      EXPECT_EQ(text(*record), expected[std::size_t(middle - 1)]) << context;
    }
  }
}

// A forward walk of a result reads each row as the result holds it when the walk comes
// to it: rows edited, deleted and added through the cursor ahead of the walk (left in
// its cache, changed) are read as changed, gone and there, in the result's order, with
// the result's rows in memory and in its file.
TEST_F(PrivateResultTest, AForwardWalkReadsRowsChangedAheadOfIt) {
  if (Remote()) GTEST_SKIP() << "the result table lives on the server";
  TDataEngine& engine = *DataEngine();
  struct Budget {
    TDataEngine& Engine;
    int32_t Saved = Engine.MaxTableDataBufferSize;
    ~Budget() { Engine.MaxTableDataBufferSize = Saved; }
  } budget{engine};
  constexpr int kManyRows = 3000;
  MustRun("CREATE TABLE u (a INTEGER, c VARCHAR(20), PRIMARY KEY (a))");
  MustRun("START TRANSACTION");
  const auto name = [](int i) {
    return i % 7 == 0 ? std::string("NULL") : "n" + std::to_string(i % 40);
  };
  for (int i = 1; i <= kManyRows; ++i) {
    const std::string c = name(i) == "NULL" ? "NULL" : "'" + name(i) + "'";
    MustRun("INSERT INTO u VALUES (" + std::to_string(i) + ", " + c + ")");
  }
  MustRun("COMMIT");
  for (const int32_t buffers : {engine.MaxTableDataBufferSize, 16 * 1024}) {
    engine.MaxTableDataBufferSize = buffers;
    const std::string context = "buffers " + std::to_string(buffers);
    TDataCursor* cursor = MustRun("SELECT a, c FROM u WHERE a <= 2000 UNION ALL "
                                  "SELECT a, c FROM u WHERE a > 1000")
                              .Cursor;
    ASSERT_NE(cursor, nullptr) << context;
    std::vector<std::string> expected;
    for (int i = 1; i <= kManyRows; ++i) {
      const std::string row = std::to_string(i) + "|" + name(i);
      if (i <= 2000) expected.push_back(row);
      if (i > 1000) expected.push_back(row);
    }
    ASSERT_EQ(ReadRows(*cursor), expected) << context;
    std::unique_ptr<TRecord> record = cursor->MakeRecordBuffer();
    uint8_t bytes[24] = {};
    // Rows 1,501 and 2,601 (the first member's rows of a = 1,251 and 1,801) are
    // edited, row 2,001 (a = 1,501) is deleted, and a row a = 1,400 is added after the
    // two rows of that value.
    ASSERT_TRUE(cursor->SetToRecNo(1501)) << context;
    ASSERT_EQ(cursor->GetCurRecord(record.get(), true), 0) << context;
    std::memcpy(bytes, "edited", 7);
    cursor->SetFieldValue(2, *record, bytes, false, false);
    cursor->ModifyRecord(*record, true, false, false);
    ASSERT_TRUE(cursor->SetToRecNo(2601)) << context;
    ASSERT_EQ(cursor->GetCurRecord(record.get(), true), 0) << context;
    cursor->SetFieldValue(2, *record, nullptr, false, false);
    cursor->ModifyRecord(*record, true, false, false);
    ASSERT_TRUE(cursor->SetToRecNo(2001)) << context;
    ASSERT_EQ(cursor->GetCurRecord(record.get(), true), 0) << context;
    const std::string gone = RowText(*cursor, *record);
    cursor->DeleteRecord(*record, false);
    cursor->InitRecord(*record);
    PutI32(bytes, 1400);
    cursor->SetFieldValue(1, *record, bytes, false, false);
    std::memcpy(bytes, "added", 6);
    cursor->SetFieldValue(2, *record, bytes, false, false);
    cursor->AppendRecord(*record, false, true, false, false, false);
    expected[1500] = "1251|edited";
    expected[2600] = "1801|NULL";
    ASSERT_EQ(expected[2000], gone) << context;
    expected.erase(expected.begin() + 2000);
    // The two rows of a = 1,400 are rows 1,799 and 1,800, before the row deleted.
    expected.insert(expected.begin() + 1800, "1400|added");
    // The walk starts before the changes and reads over them.
    ASSERT_TRUE(cursor->SetToRecNo(1000)) << context;
    ASSERT_EQ(cursor->GetCurRecord(record.get(), false), 0) << context;
    std::vector<std::string> rows{RowText(*cursor, *record)};
    int32_t number = 1000;
    while (cursor->GetNextRecord(record.get()) == 0) {
      rows.push_back(RowText(*cursor, *record));
      ASSERT_EQ(cursor->GetRecordNumber(), ++number) << context;
    }
    EXPECT_EQ(rows, std::vector<std::string>(expected.begin() + 999, expected.end())) << context;
    EXPECT_EQ(ReadRows(*cursor), expected) << context;
  }
}

// A walk that reaches the last row of a result steps past it to the end, stays there
// on more steps, and comes back to the row; a row added while the walk stands on the
// last row is the next one it reads. Results of one row, of one leaf and of several.
TEST_F(PrivateResultTest, AWalkEndsAfterTheLastRowAndReadsARowAddedAfterIt) {
  if (Remote()) GTEST_SKIP() << "the result table lives on the server";
  for (const int last : {1, 5, kRows}) {
    const std::string context = "rows " + std::to_string(last);
    TDataCursor* cursor =
        MustRun("SELECT a, c FROM t WHERE a <= " + std::to_string(last)).Cursor;
    ASSERT_NE(cursor, nullptr) << context;
    std::unique_ptr<TRecord> record = cursor->MakeRecordBuffer();
    const auto next = [&] {
      return cursor->GetNextRecord(record.get()) == 0 ? RowText(*cursor, *record) : "EOF";
    };
    const auto prior = [&] {
      return cursor->GetPriorRecord(record.get()) == 0 ? RowText(*cursor, *record) : "BOF";
    };
    const auto row = [](int a) {
      return std::to_string(a) + "|" + (a % 7 == 0 ? "NULL" : "n" + std::to_string(a % 40));
    };
    cursor->SetToBegin();
    for (int a = 1; a <= last; ++a) ASSERT_EQ(next(), row(a)) << context;
    ASSERT_EQ(next(), "EOF") << context;
    ASSERT_EQ(next(), "EOF") << context;
    ASSERT_EQ(prior(), row(last)) << context;
    if (last > 1) {
      ASSERT_EQ(prior(), row(last - 1)) << context;
      ASSERT_EQ(next(), row(last)) << context;
    }
    // Standing on the last row, a row goes in after it.
    cursor->InitRecord(*record);
    uint8_t bytes[24] = {};
    PutI32(bytes, 1000);
    cursor->SetFieldValue(1, *record, bytes, false, false);
    std::memcpy(bytes, "added", 6);
    cursor->SetFieldValue(2, *record, bytes, false, false);
    cursor->AppendRecord(*record, false, true, false, false, false);
    ASSERT_EQ(next(), "1000|added") << context;
    ASSERT_EQ(next(), "EOF") << context;
    ASSERT_EQ(prior(), "1000|added") << context;
    ASSERT_EQ(prior(), row(last)) << context;
    // From the end back to the beginning, and so again once the first row is gone.
    std::vector<std::string> expected;
    for (int a = 1; a <= last; ++a) expected.push_back(row(a));
    expected.push_back("1000|added");
    ASSERT_EQ(ReadRows(*cursor), expected) << context;
    ASSERT_EQ(next(), "EOF") << context;
    cursor->SetToBegin();
    ASSERT_EQ(next(), row(1)) << context;
    cursor->DeleteRecord(*record, false);
    expected.erase(expected.begin());
    ASSERT_EQ(ReadRows(*cursor), expected) << context;
    ASSERT_EQ(ReadRows(*cursor), expected) << context;
  }
}

}  // namespace
}  // namespace vizara::test
