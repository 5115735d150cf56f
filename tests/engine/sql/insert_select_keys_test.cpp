// INSERT ... SELECT in a transaction of its own holds the keys of its batches back and
// puts them in, in key order, before each commit. The tables it fills must equal, byte
// for byte and index by index, those filled row by row inside the caller's transaction
// (where every key goes in at its append), across page splits, duplicate keys and BLOB
// columns; and a primary key met twice must end the run as a refused append did: the
// batches committed before the one holding the second row stay, nothing of that batch
// does, and every index agrees with the records. A record copied field by field as
// bytes takes its source record's stored hash, which must be the hash it would have
// made itself.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "tests/engine/sql/sql_fixture.h"

namespace vizara::test {
namespace {

constexpr const char* kColumns = "k INTEGER, name VARCHAR(12), amount FLOAT, note MEMO";
// Without a BLOB field, a copied record's field area is its source record's.
constexpr const char* kPlainColumns = "k INTEGER, name VARCHAR(12), amount FLOAT, note VARCHAR(12)";

class InsertSelectKeysTest : public SqlFixture {
 protected:
  // Rows 1..count: k scrambled and unique (the duplicate, when asked, makes row
  // duplicateAt take the k of row duplicateOf), names and amounts with many equals, a
  // note on every third row.
  void MakeSource(const std::string& table, int32_t count, int32_t duplicateAt = 0,
                  int32_t duplicateOf = 0, const char* columns = kColumns) {
    MustRun("CREATE TABLE " + table + " (" + columns + ")");
    MustRun("START TRANSACTION");
    for (int32_t row = 1; row <= count; ++row) {
      const int32_t k = Key(row == duplicateAt ? duplicateOf : row);
      std::string name;
      for (uint32_t v = uint32_t(k) * 2654435761u % 9973u; name.size() < 5; v /= 7) {
        name += char('a' + v % 7);
      }
      const std::string note = row % 3 == 0 ? "'note " + std::to_string(k) + "'" : "NULL";
      MustRun("INSERT INTO " + table + " VALUES (" + std::to_string(k) + ", '" + name + "', " +
              std::to_string(k % 97) + ".5, " + note + ")");
    }
    MustRun("COMMIT");
  }
  static int32_t Key(int32_t row) { return int32_t(uint32_t(row) * 7919u % 1000003u); }

  void MakeTarget(const std::string& table, const char* columns = kColumns) {
    MustRun("CREATE TABLE " + table + " (" + columns + ", PRIMARY KEY (k))");
    MustRun("CREATE INDEX " + table + "_name ON " + table + " (name)");
    MustRun("CREATE INDEX " + table + "_amount ON " + table + " (amount)");
  }

  std::unique_ptr<TDataCursor> Open(const std::string& table) {
    auto cursor = std::make_unique<TDataCursor>(*Directory, false);
    cursor->SetTableName(table);
    cursor->OpenCursor();
    return cursor;
  }

  // The rows the statement commits at a time into the table.
  int32_t Interval(const std::string& table) {
    const int32_t size = Open(table)->GetPhysicalRecordSize();
    return std::min<int32_t>(Engine->MaxTableDataBufferSize * 2 / size,
                             Engine->MaxTableDataBufferCount);
  }

  // Every stored record image by its record number, then the record numbers in the
  // order of each index.
  std::map<int32_t, std::vector<uint8_t>> Images(const std::string& table) {
    std::unique_ptr<TDataCursor> cursor = Open(table);
    std::unique_ptr<TRecord> record = cursor->MakeRecordBuffer();
    std::map<int32_t, std::vector<uint8_t>> images;
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.get()) == 0) {
      images[cursor->GetPhysicalRecordNumber()].assign(
          record->Data.begin(), record->Data.begin() + cursor->GetPhysicalRecordSize());
    }
    return images;
  }
  std::vector<std::vector<int32_t>> IndexOrders(const std::string& table) {
    std::unique_ptr<TDataCursor> cursor = Open(table);
    std::unique_ptr<TRecord> record = cursor->MakeRecordBuffer();
    std::vector<std::vector<int32_t>> orders;
    for (int32_t slot = 0; slot <= cursor->GetIndexCount(); ++slot) {
      cursor->SwitchToIndex(slot);
      std::vector<int32_t>& order = orders.emplace_back();
      cursor->SetToBegin();
      while (cursor->GetNextRecord(record.get()) == 0) {
        order.push_back(cursor->GetPhysicalRecordNumber());
      }
    }
    return orders;
  }
};

TEST_F(InsertSelectKeysTest, ATableFilledInBatchesEqualsOneFilledRowByRow) {
  for (const char* columns : {kColumns, kPlainColumns}) {
    SCOPED_TRACE(columns);
    const std::string n = columns == kColumns ? "1" : "2";
    MakeSource("src" + n, 4000, 0, 0, columns);
    MakeTarget("bulk" + n, columns);
    MakeTarget("plain" + n, columns);
    ASSERT_LT(Interval("bulk" + n) * 3, 4000);
    MustRun("INSERT INTO bulk" + n + " SELECT * FROM src" + n);
    EXPECT_EQ(Statement->RowsAffected, 4000);
    MustRun("START TRANSACTION");
    MustRun("INSERT INTO plain" + n + " SELECT * FROM src" + n);
    MustRun("COMMIT");

    // The source's records were stored through values, each hashing its own image.
    const std::map<int32_t, std::vector<uint8_t>> images = Images("src" + n);
    ASSERT_EQ(images.size(), 4000u);
    EXPECT_TRUE(Images("plain" + n) == images);
    EXPECT_TRUE(Images("bulk" + n) == images);
    const std::vector<std::vector<int32_t>> orders = IndexOrders("plain" + n);
    ASSERT_EQ(orders.size(), 3u);
    for (const std::vector<int32_t>& order : orders) EXPECT_EQ(order.size(), 4000u);
    EXPECT_EQ(IndexOrders("bulk" + n), orders);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM bulk" + n + " WHERE note IS NOT NULL"),
              std::vector<std::string>{"1333"});
  }
}

struct RefusalCase {
  const char* Name;
  int32_t DuplicateAt;  // the source row that repeats a key: in batch DuplicateAt / interval
  int32_t DuplicateOf;  // the earlier row whose key it repeats; 0: a row already in the target
};

TEST_F(InsertSelectKeysTest, APrimaryKeyMetTwiceLeavesTheBatchesCommittedBeforeIt) {
  constexpr int32_t kRows = 4000;
  const RefusalCase cases[] = {
      {"InTheFirstBatch", 40, 3},
      {"InALaterBatchOfAnEarlierOne", 3900, 5},
      {"OfARowThereBefore", 1500, 0},
  };
  int32_t number = 0;
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string source = "src" + std::to_string(++number);
    const std::string target = "dst" + std::to_string(number);
    const int32_t before = c.DuplicateOf == 0 ? 1 : 0;
    // A row there before takes the key row DuplicateAt will bring.
    MakeSource(source, kRows, c.DuplicateAt, c.DuplicateOf == 0 ? kRows + 1 : c.DuplicateOf);
    MakeTarget(target);
    if (before != 0) {
      MustRun("INSERT INTO " + target + " VALUES (" + std::to_string(Key(kRows + 1)) +
              ", 'first', 1.5, 'there before')");
    }
    const int32_t interval = Interval(target);
    ASSERT_LT(interval * 3, kRows);
    const RunResult result = RunStatement(*Statement, "INSERT INTO " + target +
                                                          " SELECT * FROM " + source);
    EXPECT_EQ(result.Code, VIZARA_KEYVIOL);
    const int32_t kept = before + (c.DuplicateAt - 1) / interval * interval;
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM " + target),
              std::vector<std::string>{std::to_string(kept)});
    for (const std::vector<int32_t>& order : IndexOrders(target)) {
      EXPECT_EQ(int32_t(order.size()), kept);
    }
    // The rows kept are the source's first ones, found through the primary index.
    const std::string firstKept = before + interval <= kept ? "1" : "0";
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM " + target + " WHERE k = " + std::to_string(Key(1))),
              std::vector<std::string>{firstKept});
    // The table takes rows again, its indexes whole.
    MustRun("INSERT INTO " + target + " VALUES (-1, 'again', 0.5, NULL)");
    EXPECT_EQ(Rows("SELECT name FROM " + target + " WHERE k = -1"),
              std::vector<std::string>{"again"});
  }
}

}  // namespace
}  // namespace vizara::test
