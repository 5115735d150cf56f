// WHERE conditions that an index answers as a run of equal or neighbouring keys:
// runs of every length from none to more than a dozen keys, some across leaf
// boundaries, with NULLs in the indexed column, live and canned. Each result holds
// exactly the rows the condition names, and a live result counts them.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/engine/sql/sql_fixture.h"

namespace vizara::test {
namespace {

constexpr int32_t kValues = 400;

class FilterKeyRunsTest : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    MustRun("CREATE TABLE t (id INTEGER, v INTEGER, PRIMARY KEY (id))");
    MustRun("CREATE INDEX tv ON t (v)");
    // Value k has k mod 14 rows (none for some values); every 50th row holds NULL. The
    // rows of a value are not added together, so that their keys come in any order.
    std::vector<std::optional<int32_t>> values;
    for (int32_t k = 0; k < kValues; ++k) {
      for (int32_t n = 0; n < k % 14; ++n) values.push_back(k);
    }
    for (std::size_t i = 0; i < values.size(); i += 50) values[i].reset();
    std::vector<std::size_t> order(values.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = (i * 7919) % order.size();
    MustRun("START TRANSACTION");
    int32_t id = 0;
    for (std::size_t i : order) {
      ++id;
      const std::optional<int32_t>& v = values[i];
      MustRun("INSERT INTO t VALUES (" + std::to_string(id) + ", " +
              (v ? std::to_string(*v) : std::string("NULL")) + ")");
      if (v) Model[*v].push_back(id);
    }
    MustRun("COMMIT");
  }

  std::vector<std::string> Expected(int32_t low, int32_t high) const {
    std::vector<int32_t> ids;
    for (auto it = Model.lower_bound(low); it != Model.end() && it->first <= high; ++it) {
      ids.insert(ids.end(), it->second.begin(), it->second.end());
    }
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> rows;
    for (int32_t id : ids) rows.push_back(std::to_string(id));
    return rows;
  }

  // The rows of the text, sorted, and the count the result gives for itself.
  std::vector<std::string> Run(TQueryStatement& statement, const std::string& text,
                               int32_t& count) {
    const RunResult result = RunStatement(statement, text);
    EXPECT_EQ(result.Code, 0) << text << ": " << result.Message;
    if (result.Cursor == nullptr) return {"no cursor"};
    count = result.Cursor->GetRecordCount();
    std::vector<std::string> rows = ReadRows(*result.Cursor);
    std::sort(rows.begin(), rows.end(),
              [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
    return rows;
  }

  std::map<int32_t, std::vector<int32_t>> Model;
};

TEST_F(FilterKeyRunsTest, ARunOfKeysOfAnyLengthGivesItsRowsExactly) {
  struct Range {
    int32_t Low;
    int32_t High;
  };
  std::vector<Range> ranges;
  for (int32_t k = -1; k <= kValues; k += (k < 60 ? 1 : 7)) ranges.push_back({k, k});
  for (int32_t low = 0; low < kValues; low += 23) {
    for (int32_t width : {1, 2, 3, 5, 9, 30}) ranges.push_back({low, low + width});
  }
  for (const bool live : {true, false}) {
    TQueryStatement statement(*Directory);
    statement.RequestLive = live;
    for (const Range& range : ranges) {
      const std::string text =
          range.Low == range.High
              ? "SELECT id FROM t WHERE v = " + std::to_string(range.Low)
              : "SELECT id FROM t WHERE v >= " + std::to_string(range.Low) + " AND v <= " +
                    std::to_string(range.High);
      int32_t count = -1;
      const std::vector<std::string> expected = Expected(range.Low, range.High);
      ASSERT_EQ(Run(statement, text, count), expected) << text << (live ? " live" : " canned");
      EXPECT_EQ(count, static_cast<int32_t>(expected.size())) << text;
    }
  }
}

}  // namespace
}  // namespace vizara::test
