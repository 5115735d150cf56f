// INSERT ... SELECT over every kind of fixed-size column, NULLs and extreme values
// among them: a target of the very types gets the source rows exactly, and a target of
// other types gets from a live SELECT what it gets from a canned one (whose rows go
// through a result table).
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/table_format.h"
#include "engine/cursor/data_cursor.h"
#include "tests/engine/sql/sql_fixture.h"

namespace vizara::test {
namespace {

constexpr const char* kColumns =
    "k INTEGER, s SMALLINT, w WORD, i INTEGER, l LARGEINT, f FLOAT, m MONEY, b BOOLEAN, "
    "d DATE, t TIME, ts TIMESTAMP, c VARCHAR(10), n DECIMAL(10,2)";
// The same column names with other types: widened, narrowed, number to text.
constexpr const char* kOtherColumns =
    "k INTEGER, s LARGEINT, w INTEGER, i FLOAT, l INTEGER, f INTEGER, m FLOAT, b SMALLINT, "
    "d TIMESTAMP, t INTEGER, ts DATE, c VARCHAR(10), n FLOAT";

class InsertSelectValuesTest : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    MustRun(std::string("CREATE TABLE src (") + kColumns + ")");
    const std::vector<std::string> rows = {
        "1, -32768, 0, -2147483648, -9223372036854775807, -1.5e300, -12.25, FALSE, "
        "'0001-01-01', '00:00:00', '2000-01-01 00:00:00', 'a', -99999999.99",
        "2, 32767, 65535, 2147483647, 9223372036854775807, 1.5e-300, 999999.99, TRUE, "
        "'9999-12-31', '23:59:59', '2024-02-29 12:34:56', 'zzzzzzzzzz', 99999999.99",
        "3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL",
        "4, 0, 1, 0, 0, 0.0, 0, FALSE, '1970-01-01', '12:00:00', '1970-01-01 00:00:00', '', 0",
        "5, -1, 7, 65537, 4294967297, 65537.7, -0.01, TRUE, '2000-02-29', '01:02:03', "
        "'1999-12-31 23:59:59', '65537', 0.5",
    };
    for (const std::string& row : rows) MustRun("INSERT INTO src VALUES (" + row + ")");
  }
};

TEST_F(InsertSelectValuesTest, ATargetOfTheSameTypesGetsTheSourceRows) {
  MustRun(std::string("CREATE TABLE same (") + kColumns + ")");
  const RunResult result = MustRun("INSERT INTO same SELECT * FROM src");
  if (QueryReadable()) {
    ASSERT_FALSE(Query().Parsed().SubQueries.empty());
    EXPECT_TRUE(Query().Prepared.SubQueries.front()->Prepared.LiveResult);
  }
  EXPECT_EQ(Statement->RowsAffected, 5);
  const std::vector<std::string> source = Rows("SELECT * FROM src ORDER BY k");
  ASSERT_EQ(source.size(), 5u);
  EXPECT_EQ(Rows("SELECT * FROM same ORDER BY k"), source);
  // Named columns in another order, some left out (their defaults: NULL).
  MustRun("EMPTY TABLE same");
  MustRun("INSERT INTO same (k, ts, l, f, b) SELECT k, ts, l, f, b FROM src");
  EXPECT_EQ(Rows("SELECT k, ts, l, f, b FROM same ORDER BY k"),
            Rows("SELECT k, ts, l, f, b FROM src ORDER BY k"));
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM same WHERE s IS NULL AND c IS NULL"),
            std::vector<std::string>{"5"});
}

TEST_F(InsertSelectValuesTest, ALiveSelectConvertsAsACannedOne) {
  MustRun(std::string("CREATE TABLE fromlive (") + kOtherColumns + ")");
  MustRun(std::string("CREATE TABLE fromcanned (") + kOtherColumns + ")");
  const RunResult live = RunStatement(*Statement, "INSERT INTO fromlive SELECT * FROM src");
  if (live.Code == 0 && QueryReadable()) {
    EXPECT_TRUE(Query().Prepared.SubQueries.front()->Prepared.LiveResult);
  }
  const RunResult canned =
      RunStatement(*Statement, "INSERT INTO fromcanned SELECT DISTINCT * FROM src");
  if (canned.Code == 0 && QueryReadable()) {
    EXPECT_FALSE(Query().Prepared.SubQueries.front()->Prepared.LiveResult);
  }
  // A value a column cannot take fails the same way on both.
  EXPECT_EQ(live.Code, canned.Code) << live.Message << " / " << canned.Message;
  EXPECT_EQ(Rows("SELECT * FROM fromlive ORDER BY k"), Rows("SELECT * FROM fromcanned ORDER BY k"));
}

TEST_F(InsertSelectValuesTest, ATargetOfTheSameTypesStoresTheRecordsOfItsValues) {
  // A live source's columns of the very types go into the target as their bytes. The
  // records stored agree byte for byte with those the source's own INSERT ... VALUES
  // stored through values.
  MustRun(std::string("CREATE TABLE same (") + kColumns + ")");
  MustRun("INSERT INTO same SELECT * FROM src");
  // The field bytes of each record (past its header), by its key.
  const auto images = [&](const char* table) {
    std::map<int32_t, std::vector<uint8_t>> byKey;
    RunResult result = MustRun(std::string("SELECT * FROM ") + table);
    if (result.Cursor == nullptr) return byKey;
    TDataCursor& cursor = *result.Cursor;
    std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
    const std::size_t size = std::min<std::size_t>(cursor.GetPhysicalRecordSize(), record->Data.size());
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.get()) == 0) {
      int32_t key = 0;
      bool isNull = true;
      cursor.GetFieldValue(1, *record, &key, isNull);
      byKey[key].assign(record->Data.data() + record_header::kSize, record->Data.data() + size);
    }
    return byKey;
  };
  const std::map<int32_t, std::vector<uint8_t>> stored = images("src");
  EXPECT_EQ(stored.size(), 5u);
  EXPECT_EQ(images("same"), stored);
}

}  // namespace
}  // namespace vizara::test

namespace vizara::test {
namespace {

class InsertSelectManyRowsTest : public SqlFixture {};

// Many times the rows the table's buffers hold, going in in no order of either
// secondary key: each commit's key flush changes far more index pages than the cache
// holds, and what it pushes out of the cache must come back whole when the flush
// needs it again and reach the files with the commit. Every row is then found
// through each index.
TEST_F(InsertSelectManyRowsTest, RowsInNoKeyOrderAreFoundThroughEveryIndex) {
  constexpr int32_t kParts = 150;
  MustRun("CREATE TABLE part (k INTEGER, name VARCHAR(8))");
  std::vector<std::string> names(kParts + 1);
  uint32_t seed = 12345;
  for (int32_t i = 1; i <= kParts; ++i) {
    for (int letter = 0; letter < 3; ++letter) {
      seed = seed * 1103515245u + 12345u;
      names[std::size_t(i)] += char('a' + (seed >> 16) % 26);
    }
    MustRun("INSERT INTO part VALUES (" + std::to_string(i) + ", '" + names[std::size_t(i)] + "')");
  }
  MustRun("CREATE TABLE big (k INTEGER, name VARCHAR(20), amount FLOAT, PRIMARY KEY (k))");
  MustRun("CREATE INDEX big_name ON big (name)");
  MustRun("CREATE INDEX big_amount ON big (amount)");
  MustRun("INSERT INTO big SELECT a.k * 1000 + b.k, a.name || b.name, b.k * 1000 + a.k "
          "FROM part a, part b");
  EXPECT_EQ(Statement->RowsAffected, kParts * kParts);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM big"), std::vector<std::string>{"22500"});

  std::map<std::string, int32_t> byName;
  for (int32_t a = 1; a <= kParts; ++a) {
    for (int32_t b = 1; b <= kParts; ++b) ++byName[names[std::size_t(a)] + names[std::size_t(b)]];
  }
  int32_t asked = 0;
  for (const auto& [name, count] : byName) {
    if (asked++ % 113 != 0) continue;
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM big WHERE name = '" + name + "'"),
              std::vector<std::string>{std::to_string(count)})
        << name;
  }
  // amount = b * 1000 + a: a range of whole thousands holds kParts rows per thousand.
  for (int32_t from = 1; from + 9 <= kParts; from += 37) {
    const int32_t to = from + 9;
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM big WHERE amount BETWEEN " + std::to_string(from * 1000) +
                   " AND " + std::to_string(to * 1000 + 999)),
              std::vector<std::string>{std::to_string(10 * kParts)})
        << from;
  }
  // In the order of each index, every row once.
  const std::vector<std::string> ordered = Rows("SELECT name FROM big ORDER BY name");
  ASSERT_EQ(ordered.size(), std::size_t(kParts * kParts));
  EXPECT_TRUE(std::is_sorted(ordered.begin(), ordered.end()));
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM big WHERE amount >= 0"), std::vector<std::string>{"22500"});
}

}  // namespace
}  // namespace vizara::test
