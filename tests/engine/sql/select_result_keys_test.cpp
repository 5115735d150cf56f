// The keys of a canned result: a DISTINCT result written without being read puts its
// keys into its indexes in bulk at the end, and one that must be searched while it is
// written (DISTINCT past its memory bound, TOP over an order no index gives, set
// operations) has them at once. Either way every row is reached through every index of the
// result, in both directions, and the rows are those a plain computation gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine/sql/group_memory.h"
#include "tests/engine/sql/sql_fixture.h"
#include "tests/engine/sql/sql_rows.h"

namespace vizara::test {
namespace {

constexpr int kRows = 1500;

// v: a permutation of 0..kRows-1 that no index orders; w = v MOD 97.
int ValueOf(int id) { return (id * 617) % kRows; }

class ResultKeysTest : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    MustRun("CREATE TABLE t (id INTEGER, v INTEGER, w INTEGER, PRIMARY KEY (id))");
    MustRun("START TRANSACTION");
    for (int id = 1; id <= kRows; ++id) {
      const int v = ValueOf(id);
      std::string text = "INSERT INTO t VALUES (";
      text += std::to_string(id);
      text += ", ";
      text += std::to_string(v);
      text += ", ";
      text += std::to_string(v % 97);
      text += ")";
      MustRun(text);
    }
    MustRun("COMMIT");
  }
  void TearDown() override {
    TGroupMemory::SetLimit(kDefaultLimit);
    SqlFixture::TearDown();
  }

  // The rows of a canned result in its order, after checking that each of its indexes
  // reaches every row and reads backwards as it reads forwards.
  std::vector<std::string> CheckedRows(const std::string& text) {
    RunResult result = MustRun(text);
    if (result.Cursor == nullptr) return {};
    TDataCursor& cursor = *result.Cursor;
    const int32_t count = cursor.GetRecordCount();
    const uint8_t slot = cursor.IndexSlot;
    for (int32_t index = 0; index <= cursor.GetIndexCount(); ++index) {
      cursor.SwitchToIndex(uint8_t(index));
      const std::vector<std::string> forward = ReadRows(cursor);
      EXPECT_EQ(int32_t(forward.size()), count) << text << ", index " << index;
      std::vector<std::string> backward;
      std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
      cursor.SetToEnd();
      while (cursor.GetPriorRecord(record.get()) == 0) backward.push_back(RowText(cursor, *record));
      std::reverse(backward.begin(), backward.end());
      EXPECT_EQ(backward, forward) << text << ", index " << index;
    }
    cursor.SwitchToIndex(slot);
    return ReadRows(cursor);
  }

  static constexpr std::size_t kDefaultLimit = std::size_t{64} << 20;
};

TEST_F(ResultKeysTest, OrderNoIndexGivesComesOutWhole) {
  // ids sorted by v, descending and ascending, with a WHERE a scan answers.
  std::vector<std::pair<int, int>> byValue;
  for (int id = 1; id <= kRows; ++id) byValue.emplace_back(ValueOf(id), id);
  std::sort(byValue.begin(), byValue.end());
  std::vector<std::string> ascending;
  for (const auto& [v, id] : byValue) ascending.push_back(std::to_string(id) + "|" + std::to_string(v));
  EXPECT_EQ(CheckedRows("SELECT id, v FROM t ORDER BY v"), ascending);

  std::vector<std::string> lowDescending;
  for (auto it = byValue.rbegin(); it != byValue.rend(); ++it) {
    if (it->first < 500) {
      lowDescending.push_back(std::to_string(it->second) + "|" + std::to_string(it->first));
    }
  }
  EXPECT_EQ(CheckedRows("SELECT id, v FROM t WHERE v < 500 ORDER BY v DESC"), lowDescending);

  // Without ORDER BY the result keeps the table's key order.
  const std::vector<std::string> plain = CheckedRows("SELECT id, w FROM t WHERE w = 5");
  ASSERT_FALSE(plain.empty());
  EXPECT_TRUE(std::is_sorted(plain.begin(), plain.end(), [](const std::string& a, const std::string& b) {
    return std::stoi(a) < std::stoi(b);
  }));

  // TOP over an order no index gives keeps the first rows as it goes.
  const std::vector<std::string> top = CheckedRows("SELECT id, v FROM t ORDER BY v TOP 7");
  EXPECT_EQ(top, std::vector<std::string>(ascending.begin(), ascending.begin() + 7));
}

TEST_F(ResultKeysTest, DistinctWithinAndPastItsMemoryBound) {
  std::set<int> ws;
  for (int id = 1; id <= kRows; ++id) ws.insert(ValueOf(id) % 97);
  for (const std::size_t limit : {kDefaultLimit, std::size_t(0), std::size_t(1200)}) {
    TGroupMemory::SetLimit(limit);
    const std::vector<std::string> all = CheckedRows("SELECT DISTINCT v FROM t");
    EXPECT_EQ(all.size(), std::size_t(kRows)) << limit;
    const std::vector<std::string> few = CheckedRows("SELECT DISTINCT w FROM t");
    EXPECT_EQ(few.size(), ws.size()) << limit;
    EXPECT_EQ(std::set<std::string>(few.begin(), few.end()).size(), ws.size()) << limit;
    const std::vector<std::string> ordered = CheckedRows("SELECT DISTINCT w FROM t ORDER BY w DESC TOP 3");
    EXPECT_EQ(ordered, (std::vector<std::string>{"96", "95", "94"})) << limit;
  }
}

TEST_F(ResultKeysTest, SetOperationsOverResultsWrittenInBulk) {
  const std::vector<std::string> joined =
      CheckedRows("SELECT id FROM t WHERE id <= 900 UNION SELECT id FROM t WHERE id > 600");
  EXPECT_EQ(joined.size(), std::size_t(kRows));
  const std::vector<std::string> both =
      CheckedRows("SELECT id FROM t WHERE id <= 900 UNION ALL SELECT id FROM t WHERE id > 600");
  EXPECT_EQ(both.size(), std::size_t(kRows + 300));
  const std::vector<std::string> left =
      CheckedRows("SELECT id FROM t WHERE id <= 900 EXCEPT SELECT id FROM t WHERE id > 600");
  EXPECT_EQ(left.size(), 600U);
}

TEST_F(ResultKeysTest, ReRunOfAPreparedResultAfterTheTableChanged) {
  // One handle runs again after rows changed: the result is rebuilt and its keys are
  // those of the new rows only.
  TQueryStatement prepared(*Directory);
  prepared.Prepare("SELECT v FROM t WHERE v < 100 ORDER BY v DESC");
  auto run = [&] {
    TDataCursor* cursor = nullptr;
    std::string plan;
    prepared.Execute(cursor, TStatementParams{}, false, plan);
    EXPECT_NE(cursor, nullptr);
    return cursor == nullptr ? std::vector<std::string>{} : ReadRows(*cursor);
  };
  ASSERT_EQ(run().size(), 100U);
  MustRun("DELETE FROM t WHERE v < 50");
  MustRun("UPDATE t SET v = v + 1000 WHERE v >= 50 AND v < 60");
  const std::vector<std::string> rows = run();
  ASSERT_EQ(rows.size(), 40U);
  EXPECT_EQ(rows.front(), "99");
  EXPECT_EQ(rows.back(), "60");
  EXPECT_EQ(CheckedRows("SELECT v FROM t WHERE v < 100 ORDER BY v DESC"), rows);
}

}  // namespace
}  // namespace vizara::test
