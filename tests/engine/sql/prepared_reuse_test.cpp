// A statement prepared once and run again and again with new parameter values gives
// what the same text gives when it is prepared anew for every run: the same rows, the
// same counts of changed rows and, after the changes, the same table.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_types.h"
#include "platform/byte_codec.h"
#include "tests/engine/sql/sql_fixture.h"

namespace vizara::test {
namespace {

constexpr int32_t kRuns = 10000;
constexpr int32_t kFirstRows = 40;
// In-memory tables: the runs commit no file writes, so ten thousand of them stay quick.
constexpr const char* kOnce = "[Memory\\p]";
constexpr const char* kEachTime = "[Memory\\q]";

// What one run gave: its rows (for a SELECT) and its count of rows.
struct Outcome {
  std::vector<std::string> Rows;
  int32_t Count = 0;
  bool operator==(const Outcome&) const = default;
};

Outcome RunWith(TQueryStatement& statement, const std::vector<int32_t>& values) {
  const IntegerParams bound(values);
  TDataCursor* cursor = nullptr;
  std::string plan;
  statement.Execute(cursor, bound.Params(), false, plan);
  Outcome outcome;
  outcome.Count = statement.RowsAffected;
  if (cursor != nullptr) outcome.Rows = ReadRows(*cursor);
  return outcome;
}

std::string Named(const std::string& text, const std::string& table) {
  std::string named = text;
  for (std::size_t at = named.find('#'); at != std::string::npos; at = named.find('#', at)) {
    named.replace(at, 1, table);
  }
  return named;
}

// A text, whether its result is live, and the values of a run from the run's number.
struct ReuseCase {
  std::string Text;
  bool Live;
  std::vector<int32_t> (*Values)(int32_t run);
};

class PreparedReuseTest : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    for (const char* table : {kOnce, kEachTime}) {
      MustRun(Named("CREATE TABLE # (a INTEGER, b INTEGER, c INTEGER, PRIMARY KEY (a))", table));
      MustRun(Named("CREATE INDEX b ON # (b)", table));
      for (int32_t a = 1; a <= kFirstRows; ++a) {
        MustRun(Named("INSERT INTO # (a, b, c) VALUES (" + std::to_string(a) + ", " +
                          std::to_string(a % 9) + ", " + std::to_string(a * 3) + ")",
                      table));
      }
    }
  }

  // Each text runs on one table through a statement prepared once and on its twin
  // through the fixture's statement prepared for every run; found and changed count
  // the rows the runs gave and the rows they changed.
  void ExpectRunsMatch(const std::vector<ReuseCase>& cases, int32_t runs, int64_t& found,
                       int64_t& changed) {
    std::vector<std::unique_ptr<TQueryStatement>> reused;
    for (const ReuseCase& c : cases) {
      reused.push_back(std::make_unique<TQueryStatement>(*Directory));
      reused.back()->RequestLive = c.Live;
      reused.back()->Prepare(Named(c.Text, kOnce));
    }
    for (int32_t run = 0; run < runs; ++run) {
      for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::vector<int32_t> values = cases[i].Values(run);
        const Outcome once = RunWith(*reused[i], values);
        Statement->RequestLive = cases[i].Live;
        Statement->Prepare(Named(cases[i].Text, kEachTime));
        const Outcome fresh = RunWith(*Statement, values);
        ASSERT_EQ(once, fresh) << cases[i].Text << " run " << run;
        found += static_cast<int64_t>(once.Rows.size());
        if (once.Rows.empty()) changed += once.Count;
      }
      if (run % 1000 == 999 || run == runs - 1) {
        Statement->RequestLive = false;
        const std::string all = "SELECT a, b, c FROM # ORDER BY a";
        ASSERT_EQ(Rows(Named(all, kOnce)), Rows(Named(all, kEachTime))) << "after run " << run;
      }
    }
  }
};

TEST_F(PreparedReuseTest, RunsOfOnePrepareMatchAPrepareForEachRun) {
  const std::vector<ReuseCase> cases = {
      {"INSERT INTO # (a, b, c) VALUES (?, ?, ?)", false,
       [](int32_t run) { return std::vector<int32_t>{1000 + run, run % 13, run}; }},
      {"UPDATE # SET b = b + ?, c = ? WHERE a = ?", false,
       [](int32_t run) {
         return std::vector<int32_t>{run % 5, -run, 1000 + (run * 7919) % (run + 1)};
       }},
      {"DELETE FROM # WHERE a = ? OR b > ?", false,
       [](int32_t run) { return std::vector<int32_t>{1000 + run - 3, 40 + run % 3}; }},
      {"SELECT a, b, c FROM # WHERE a = ?", true,
       [](int32_t run) { return std::vector<int32_t>{run % 2 == 0 ? 1000 + run : run % 50}; }},
      {"SELECT a, b, c FROM # WHERE a = ?", false,
       [](int32_t run) { return std::vector<int32_t>{1000 + run - run % 4}; }},
      {"SELECT b, COUNT(*), SUM(c) FROM # WHERE b >= ? AND a > ? GROUP BY b", false,
       [](int32_t run) { return std::vector<int32_t>{run % 11, run % 30}; }},
      {"SELECT x.a, y.a FROM # x INNER JOIN # y ON x.b = y.b WHERE x.a = ? AND y.c > ? "
       "ORDER BY x.a, y.a",
       false, [](int32_t run) { return std::vector<int32_t>{run % 45, run % 60}; }},
  };
  int64_t found = 0;
  int64_t changed = 0;
  ExpectRunsMatch(cases, kRuns, found, changed);
  // The runs found rows and changed rows, so the comparisons were not of empty results.
  EXPECT_GT(found, kRuns);
  EXPECT_GT(changed, kRuns);
}

// Over an OUTER join: a RIGHT OUTER join moves its table first, a value of the ON
// condition joins the rows anew each run, and a WHERE part on the table the join may
// stand in NULLs for is checked on each joined row while the other filters the driver.
TEST_F(PreparedReuseTest, RunsOverAnOuterJoinMatchAPrepareForEachRun) {
  const std::vector<ReuseCase> cases = {
      {"SELECT y.a, x.a, x.c FROM # x RIGHT OUTER JOIN # y ON x.b = y.b AND x.a < ? "
       "WHERE y.a >= ? AND (x.c IS NULL OR x.c > ?) ORDER BY y.a, x.a",
       false,
       [](int32_t run) { return std::vector<int32_t>{run % 41, run % 45, (run * 7) % 120}; }},
  };
  int64_t found = 0;
  int64_t changed = 0;
  ExpectRunsMatch(cases, kRuns / 5, found, changed);
  EXPECT_GT(found, kRuns / 5);
}

// Joins that look their inner rows up by key, with an outer value that is an
// expression of a parameter, and IN sub-queries whose tested value and rows both move
// with the parameters: each run looks up and tests anew.
TEST_F(PreparedReuseTest, RunsOfKeyJoinsAndInSubQueriesMatchAPrepareForEachRun) {
  const std::vector<ReuseCase> cases = {
      {"SELECT x.a, y.a, y.c FROM # x INNER JOIN # y ON y.a = x.b + ? WHERE x.a > ? "
       "ORDER BY x.a",
       false, [](int32_t run) { return std::vector<int32_t>{run % 35, run % 20}; }},
      {"SELECT x.a, y.c FROM # x LEFT OUTER JOIN # y ON y.a = x.c - ? ORDER BY x.a", false,
       [](int32_t run) { return std::vector<int32_t>{run % 90}; }},
      {"SELECT a, c FROM # WHERE b + ? IN (SELECT a FROM # WHERE c < ?) ORDER BY a", false,
       [](int32_t run) { return std::vector<int32_t>{run % 12, (run * 11) % 130}; }},
      {"SELECT a FROM # WHERE a - ? NOT IN (SELECT b FROM # WHERE a < ?) ORDER BY a", false,
       [](int32_t run) { return std::vector<int32_t>{run % 6, run % 41}; }},
  };
  int64_t found = 0;
  int64_t changed = 0;
  ExpectRunsMatch(cases, kRuns / 20, found, changed);
  EXPECT_GT(found, kRuns / 20);
}

}  // namespace
}  // namespace vizara::test
