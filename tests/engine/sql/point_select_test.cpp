// A prepared SELECT that names one row by its unique key, run again and again with new
// parameter values, live and canned: each run gives exactly the row its value names
// (none for a missing key, a NULL or a value the key column cannot hold), a live result
// stands on that row for every later move of its cursor, and a run sees the changes
// made between runs.
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/data_types.h"
#include "platform/byte_codec.h"
#include "tests/engine/sql/sql_fixture.h"

namespace vizara::test {
namespace {

constexpr int32_t kRows = 400;

// One parameter value: a 32-bit or 64-bit integer, or NULL.
struct Value {
  int64_t Number = 0;
  bool Large = false;
  bool Null = false;
};

struct Bound {
  explicit Bound(const Value& value) {
    FieldDescriptor descriptor;
    descriptor.DataType = value.Large ? kTypeLargeInt : kTypeInteger;
    descriptor.PhysicalSize = value.Large ? 8 : 4;
    descriptor.Offset = 0;
    Descriptors.push_back(descriptor);
    Record.assign(1 + descriptor.PhysicalSize, 0);
    Record[0] = value.Null ? 0 : 1;
    if (value.Large) {
      PutLE<int64_t>(Record.data() + 1, value.Number);
    } else {
      PutLE<int32_t>(Record.data() + 1, static_cast<int32_t>(value.Number));
    }
  }
  std::vector<FieldDescriptor> Descriptors;
  std::vector<uint8_t> Record;
};

class PointSelectTest : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    MustRun("CREATE TABLE t (a INTEGER, b INTEGER, c VARCHAR(12), PRIMARY KEY (a))");
    MustRun("CREATE INDEX tb ON t (b)");
    MustRun("START TRANSACTION");
    for (int32_t a = 1; a <= kRows; ++a) {
      MustRun("INSERT INTO t (a, b, c) VALUES (" + std::to_string(a) + ", " +
              std::to_string(a % 7) + ", 'r" + std::to_string(a) + "')");
      Model[a] = a % 7;
    }
    MustRun("COMMIT");
    // Gaps: keys that were there once.
    for (int32_t a = 10; a <= kRows; a += 37) {
      MustRun("DELETE FROM t WHERE a = " + std::to_string(a));
      Model.erase(a);
    }
  }

  static std::string Row(int32_t a, int32_t b) {
    return std::to_string(a) + "|" + std::to_string(b) + "|r" + std::to_string(a);
  }

  std::vector<std::string> Expected(const Value& value) const {
    if (value.Null) return {};
    const auto found = Model.find(value.Number);
    if (found == Model.end()) return {};
    return {Row(static_cast<int32_t>(found->first), found->second)};
  }

  static std::vector<std::string> Run(TQueryStatement& statement, const Value& value,
                                      TDataCursor*& cursor) {
    const Bound bound(value);
    std::string plan;
    cursor = nullptr;
    statement.Execute(cursor, TStatementParams{bound.Descriptors, bound.Record, nullptr}, false,
                      plan);
    EXPECT_NE(cursor, nullptr);
    if (cursor == nullptr) return {};
    return ReadRows(*cursor);
  }

  // Column b of each row by its key a.
  std::map<int64_t, int32_t> Model;
};

TEST_F(PointSelectTest, EachRunGivesTheRowItsValueNames) {
  const std::vector<Value> values = {
      {1},     {kRows},  {0},  {-1},  {10},  {kRows + 1}, {.Null = true}, {47},
      {std::numeric_limits<int32_t>::max()}, {std::numeric_limits<int32_t>::min()},
      {(int64_t(1) << 32) + 5, true},  // 5 in its low 32 bits: not key 5
      {-(int64_t(1) << 40), true},       {123, true},  {.Number = 123, .Null = true},
  };
  struct Shape {
    const char* Text;
    bool Live;
  };
  for (const Shape shape : {Shape{"SELECT a, b, c FROM t WHERE a = ?", true},
                            Shape{"SELECT a, b, c FROM t WHERE a = ?", false},
                            Shape{"SELECT a, b, c FROM t WHERE ? = a", true},
                            Shape{"SELECT a, b, c FROM t WHERE ? = a", false}}) {
    TQueryStatement statement(*Directory);
    statement.RequestLive = shape.Live;
    statement.Prepare(shape.Text);
    ASSERT_EQ(statement.LiveResult, shape.Live) << shape.Text;
    int32_t hits = 0;
    // Every value after every other, and runs over all keys in a scattered order.
    std::vector<Value> runs;
    for (const Value& first : values) {
      for (const Value& second : values) {
        runs.push_back(first);
        runs.push_back(second);
      }
    }
    for (int32_t i = 0; i < 3 * kRows; ++i) runs.push_back({(int64_t(i) * 101) % (kRows + 3)});
    for (const Value& value : runs) {
      TDataCursor* cursor = nullptr;
      const std::vector<std::string> rows = Run(statement, value, cursor);
      const std::vector<std::string> expected = Expected(value);
      ASSERT_EQ(rows, expected) << shape.Text << (shape.Live ? " live" : " canned") << " value "
                                << value.Number << (value.Null ? " (NULL)" : "");
      ASSERT_EQ(statement.RowsAffected, static_cast<int32_t>(expected.size()));
      ASSERT_EQ(cursor->GetRecordCount(), static_cast<int32_t>(expected.size()));
      if (expected.empty()) continue;
      ++hits;
      // The result's one row is its last too, and the cursor comes back to it.
      std::unique_ptr<TRecord> record = cursor->MakeRecordBuffer();
      cursor->SetToEnd();
      ASSERT_EQ(cursor->GetPriorRecord(record.get()), 0);
      ASSERT_NE(cursor->GetPriorRecord(record.get()), 0);
      ASSERT_EQ(ReadRows(*cursor), expected);
    }
    EXPECT_GT(hits, kRows);
  }
}

TEST_F(PointSelectTest, ARunSeesTheChangesMadeSinceTheLastOne) {
  for (const bool live : {true, false}) {
    TQueryStatement statement(*Directory);
    statement.RequestLive = live;
    statement.Prepare("SELECT a, b, c FROM t WHERE a = ?");
    TDataCursor* cursor = nullptr;
    for (int32_t round = 0; round < 40; ++round) {
      const int32_t key = 3 + round * 7;
      ASSERT_EQ(Run(statement, {key}, cursor), Expected({key})) << key;
      // The row changes, goes, and a new one takes its key, each between two runs.
      MustRun("UPDATE t SET b = b + 100 WHERE a = " + std::to_string(key));
      if (Model.count(key) != 0) Model[key] += 100;
      ASSERT_EQ(Run(statement, {key}, cursor), Expected({key})) << key;
      MustRun("DELETE FROM t WHERE a = " + std::to_string(key));
      Model.erase(key);
      ASSERT_EQ(Run(statement, {key}, cursor), Expected({key})) << key;
      MustRun("INSERT INTO t (a, b, c) VALUES (" + std::to_string(key) + ", " +
              std::to_string(round) + ", 'r" + std::to_string(key) + "')");
      Model[key] = round;
      ASSERT_EQ(Run(statement, {key}, cursor), Expected({key})) << key;
    }
  }
}


// A canned result written over by the next run's row holds what a fresh statement's
// result holds: the same row with the same record ID, and the same last record ID,
// over rows with NULLs, rows changed between runs, misses and a TOP that keeps none.
TEST_F(PointSelectTest, ARerunHoldsTheRecordAFreshStatementMakes) {
  for (int32_t a = 5; a <= kRows; a += 9) {
    MustRun("UPDATE t SET b = NULL, c = NULL WHERE a = " + std::to_string(a));
  }
  auto runOnce = [](TQueryStatement& statement, const Value& value) {
    TDataCursor* cursor = nullptr;
    std::vector<std::string> rows = Run(statement, value, cursor);
    std::vector<int64_t> shape = {cursor == nullptr ? -1 : cursor->GetLastRecordID()};
    if (cursor != nullptr) {
      std::unique_ptr<TRecord> record = cursor->MakeRecordBuffer();
      cursor->SetToBegin();
      while (cursor->GetNextRecord(record.get()) == 0) {
        shape.push_back(TDataCursor::GetRecordID(*record));
      }
    }
    rows.push_back(::testing::PrintToString(shape));
    return rows;
  };
  for (const char* text : {"SELECT a, b, c FROM t WHERE a = ?", "SELECT c, a FROM t WHERE ? = a",
                           "SELECT a, b FROM t WHERE a = ? TOP 0"}) {
    TQueryStatement statement(*Directory);
    statement.Prepare(text);
    ASSERT_FALSE(statement.LiveResult) << text;
    for (int32_t i = 0; i < kRows; ++i) {
      // Keys up and down the table (record IDs below and above the last run's), with
      // misses and NULLs among them.
      Value value{(int64_t(i) * 173) % (kRows + 5)};
      if (i % 23 == 0) value.Null = true;
      if (i % 31 == 0) {
        // Another statement changes the row between two runs.
        MustRun("UPDATE t SET c = " + std::string(i % 2 == 0 ? "NULL" : "'x'") +
                " WHERE a = " + std::to_string(value.Number));
      }
      TQueryStatement fresh(*Directory);
      fresh.Prepare(text);
      ASSERT_EQ(runOnce(statement, value), runOnce(fresh, value))
          << text << " value " << value.Number << (value.Null ? " (NULL)" : "");
    }
  }
}


// A live result keeps its WHERE on the table's cursor from run to run: rows edited
// through it join or leave it as their key says, and filters put on it between runs
// go with the next run as before.
TEST_F(PointSelectTest, ALiveResultFollowsEditsThroughItAndDropsFiltersPutOnIt) {
  TQueryStatement statement(*Directory);
  statement.RequestLive = true;
  statement.Prepare("SELECT a, b, c FROM t WHERE a = ?");
  ASSERT_TRUE(statement.LiveResult);
  TDataCursor* cursor = nullptr;
  auto edit = [&](int32_t field, int32_t value) {
    std::unique_ptr<TRecord> record = cursor->MakeRecordBuffer();
    cursor->SetToBegin();
    ASSERT_EQ(cursor->GetNextRecord(record.get()), 0);
    ASSERT_EQ(cursor->GetCurRecord(record.get(), true), 0);
    uint8_t bytes[4] = {};
    PutI32(bytes, value);
    cursor->SetTableFieldValue(field, *record, bytes, false);
    cursor->ModifyRecord(*record, true, true, false);
  };
  for (int32_t round = 0; round < 3; ++round) {
    const int32_t key = 5 + round;
    const int32_t moved = 900 + round;
    ASSERT_EQ(Run(statement, {key}, cursor), Expected({key}));
    // A change of a column the WHERE does not read keeps the row in the result.
    edit(2, 1000 + round);
    const std::string changed =
        std::to_string(key) + "|" + std::to_string(1000 + round) + "|r" + std::to_string(key);
    ASSERT_EQ(ReadRows(*cursor), std::vector<std::string>{changed});
    EXPECT_EQ(cursor->GetRecordCount(), 1);
    // A new key takes it out.
    edit(1, moved);
    EXPECT_EQ(ReadRows(*cursor), std::vector<std::string>{});
    EXPECT_EQ(cursor->GetRecordCount(), 0);
    const std::string movedRow =
        std::to_string(moved) + "|" + std::to_string(1000 + round) + "|r" + std::to_string(key);
    ASSERT_EQ(Run(statement, {key}, cursor), std::vector<std::string>{});
    ASSERT_EQ(Run(statement, {moved}, cursor), std::vector<std::string>{movedRow});
    // A filter of the program's own that hides the row lasts until the next run.
    TFilter* hiding = cursor->AddFilter(nullptr, "b = -1", nullptr, false, nullptr, false, false,
                                        false, false);
    cursor->ActivateFilter(hiding);
    EXPECT_EQ(ReadRows(*cursor), std::vector<std::string>{});
    ASSERT_EQ(Run(statement, {moved}, cursor), std::vector<std::string>{movedRow});
    EXPECT_EQ(cursor->Filters.size(), 1u);
    ASSERT_EQ(Run(statement, {key + 20}, cursor), Expected({key + 20}));
  }
}


// The row a key names brings its MEMO column along, live and canned, run after run.
TEST_F(PointSelectTest, TheRowsMemoComesWithIt) {
  constexpr int32_t kMemoRows = 30;
  MustRun("CREATE TABLE m (a INTEGER, n VARCHAR(8), m MEMO, PRIMARY KEY (a))");
  MustRun("START TRANSACTION");
  for (int32_t a = 1; a <= kMemoRows; ++a) {
    const std::string memo = a % 4 == 0 ? "NULL" : "'memo of " + std::to_string(a) + "'";
    MustRun("INSERT INTO m VALUES (" + std::to_string(a) + ", 'n" + std::to_string(a) + "', " +
            memo + ")");
  }
  MustRun("COMMIT");
  for (const bool live : {true, false}) {
    TQueryStatement statement(*Directory);
    statement.RequestLive = live;
    statement.Prepare("SELECT a, n, m FROM m WHERE a = ?");
    for (int32_t i = 0; i < 3 * kMemoRows; ++i) {
      const int32_t a = (i * 7) % (kMemoRows + 2);
      std::vector<std::string> expected;
      if (a >= 1 && a <= kMemoRows) {
        expected.push_back(std::to_string(a) + "|n" + std::to_string(a) + "|" +
                           (a % 4 == 0 ? "NULL" : "memo of " + std::to_string(a)));
      }
      TDataCursor* cursor = nullptr;
      ASSERT_EQ(Run(statement, {a}, cursor), expected) << a << (live ? " live" : " canned");
    }
  }
}

}  // namespace
}  // namespace vizara::test
