// A prepared SELECT, UPDATE or DELETE over one table whose WHERE one run answers
// through a filter of the table's cursor (an index range, or a condition folded to a
// constant) and the next run checks row by row: the next run reads the table as it
// stands, never through the marks or the range the last run's filter left. Each run is
// compared with the same text prepared anew for that run.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_types.h"
#include "tests/engine/sql/sql_fixture.h"

namespace vizara::test {
namespace {

const char* const kTexts[] = {"a", "ab", "abc", "b", "ba", "bab", "c", "cab", "abba", "bc"};

// One text parameter.
struct TextParameter {
  explicit TextParameter(const std::string& text) {
    FieldDescriptor descriptor;
    descriptor.DataType = kTypeString;
    descriptor.PhysicalSize = 8;
    descriptor.Offset = 0;
    Descriptors.push_back(descriptor);
    Record.assign(9, 0);
    Record[0] = 1;
    std::memcpy(Record.data() + 1, text.data(), std::min<std::size_t>(text.size(), 7));
  }
  std::vector<FieldDescriptor> Descriptors;
  std::vector<uint8_t> Record;
};

std::vector<std::string> RunWith(TQueryStatement& statement, const std::string& text) {
  const TextParameter bound(text);
  TDataCursor* cursor = nullptr;
  std::string plan;
  statement.Execute(cursor, TStatementParams{bound.Descriptors, bound.Record, nullptr}, false,
                    plan);
  return cursor != nullptr ? ReadRows(*cursor) : std::vector<std::string>{};
}

class WhereRerunTest : public SqlFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    for (const char* table : {"once", "fresh"}) {
      const std::string name = table;
      MustRun("CREATE TABLE " + name + " (id INTEGER, s VARCHAR(7), PRIMARY KEY (id))");
      if (GetParam()) MustRun("CREATE INDEX " + name + "s ON " + name + " (s)");
      for (int id = 0; id < 40; ++id) {
        MustRun("INSERT INTO " + name + " VALUES (" + std::to_string(id) + ", '" + kTexts[id % 10] +
                "')");
      }
    }
  }
};

// 'a%' and '%' become a prefix comparison and TRUE = TRUE, which a cursor filter
// answers; '%b', 'b_' and 'cab' stay LIKE, checked on each row.
TEST_P(WhereRerunTest, RunsCheckedRowByRowAfterAFilteredRunSeeEveryRow) {
  const std::vector<std::string> patterns = {"cab", "a%", "%b", "a%", "%", "b_", "b%", "%", "%b"};
  for (const std::string where : {"s LIKE ?", "NOT (s LIKE ?)", "s LIKE ? OR id < 3"}) {
    for (const bool live : {false, true}) {
      TQueryStatement once(*Directory);
      once.RequestLive = live;
      once.Prepare("SELECT id, s FROM once WHERE " + where + " ORDER BY id");
      for (const std::string& pattern : patterns) {
        SCOPED_TRACE(where + " with " + pattern + (live ? " (live)" : ""));
        Statement->RequestLive = live;
        Statement->Prepare("SELECT id, s FROM fresh WHERE " + where + " ORDER BY id");
        const std::vector<std::string> fresh = RunWith(*Statement, pattern);
        EXPECT_EQ(RunWith(once, pattern), fresh);
      }
    }
  }
}

// The same for changes: each run changes the rows its own pattern picks.
TEST_P(WhereRerunTest, ChangesCheckedRowByRowAfterAFilteredRunSeeEveryRow) {
  const std::vector<std::string> patterns = {"a%", "%b", "%", "b_", "c%", "%a", "_"};
  for (const std::string change :
       {"UPDATE # SET id = id + 100 WHERE NOT (s LIKE ?)", "DELETE FROM # WHERE s LIKE ?"}) {
    auto named = [&change](const std::string& table) {
      std::string text = change;
      text.replace(text.find('#'), 1, table);
      return text;
    };
    TQueryStatement once(*Directory);
    once.Prepare(named("once"));
    for (const std::string& pattern : patterns) {
      SCOPED_TRACE(change + " with " + pattern);
      RunWith(once, pattern);
      Statement->Prepare(named("fresh"));
      RunWith(*Statement, pattern);
      EXPECT_EQ(Rows("SELECT id, s FROM once ORDER BY id"), Rows("SELECT id, s FROM fresh ORDER BY id"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutIndex, WhereRerunTest, ::testing::Bool());

}  // namespace
}  // namespace vizara::test
