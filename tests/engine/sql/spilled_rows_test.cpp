// DISTINCT and the set operations past the memory bound, where the rows compared go to
// sorted runs in a file: many rows beyond small bounds (nothing held, the bound reached
// part of the way, a batch of runs holding a few hundred entries), NULLs, values met
// again across runs, each operation and its ALL form (with BLOB columns too), chains,
// members that stream and members read from their tables, a statement prepared once and
// run with new values. Each result is the result held wholly in memory, row for row
// with the same record IDs, and holds the rows a plain model of the operation works out
// here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/core/data_table.h"
#include "engine/core/data_types.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/group_memory.h"
#include "platform/byte_codec.h"
#include "tests/engine/sql/sql_fixture.h"
#include "tests/engine/sql/sql_rows.h"

namespace vizara::test {
namespace {

constexpr int kRows = 3000;
constexpr std::size_t kDefaultLimit = std::size_t{64} << 20;

// a: 53 values, NULL for every seventh row; b: 19 texts, NULL for every eleventh;
// w: 1500 texts longer than a record hash (most met twice), NULL for every thirteenth.
std::string AOf(int id) { return id % 7 == 0 ? "NULL" : std::to_string((id * 37) % 53); }
std::string BOf(int id) { return id % 11 == 0 ? "NULL" : "b" + std::to_string(id % 19); }
std::string WOf(int id) {
  return id % 13 == 0 ? "NULL" : "a-wide-value-number-" + std::to_string((id * 7) % 1500);
}
// m: a memo that follows a, so that rows equal in a are equal.
std::string MOf(int id) { return id % 7 == 0 ? "NULL" : "memo of " + AOf(id); }
std::string Quoted(const std::string& value) {
  return value == "NULL" ? value : "'" + value + "'";
}

using TBag = std::map<std::string, int>;

// A member of the model: the rows of the ids in [low, high] as the columns give them.
struct TPart {
  std::function<std::string(int)> Row;
  int Low;
  int High;
  TBag Bag() const {
    TBag bag;
    for (int id = Low; id <= High; ++id) ++bag[Row(id)];
    return bag;
  }
};

TBag AsSet(const TBag& bag) {
  TBag set;
  for (const auto& [row, count] : bag) {
    if (count > 0) set[row] = 1;
  }
  return set;
}

enum class TStep { kUnion, kUnionAll, kIntersect, kIntersectAll, kExcept, kExceptAll };

TBag Apply(const TBag& left, TStep step, const TBag& right) {
  TBag out;
  switch (step) {
    case TStep::kUnionAll:
      out = left;
      for (const auto& [row, count] : right) out[row] += count;
      return out;
    case TStep::kUnion:
      out = AsSet(left);
      for (const auto& [row, count] : right) out[row] = 1;
      return out;
    case TStep::kIntersect:
    case TStep::kIntersectAll:
      for (const auto& [row, count] : left) {
        const auto found = right.find(row);
        if (found == right.end()) continue;
        out[row] = step == TStep::kIntersect ? 1 : std::min(count, found->second);
      }
      return out;
    case TStep::kExcept:
    case TStep::kExceptAll:
      for (const auto& [row, count] : left) {
        const auto found = right.find(row);
        const int taken = found == right.end() ? 0 : found->second;
        if (step == TStep::kExcept) {
          if (taken == 0) out[row] = 1;
        } else if (count > taken) {
          out[row] = count - taken;
        }
      }
      return out;
  }
  return out;
}

const char* Keyword(TStep step) {
  switch (step) {
    case TStep::kUnion: return " UNION ";
    case TStep::kUnionAll: return " UNION ALL ";
    case TStep::kIntersect: return " INTERSECT ";
    case TStep::kIntersectAll: return " INTERSECT ALL ";
    case TStep::kExcept: return " EXCEPT ";
    case TStep::kExceptAll: return " EXCEPT ALL ";
  }
  return "";
}

class SpilledRowsTest : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    MustRun("CREATE TABLE t (id INTEGER, a INTEGER, b VARCHAR(10), w VARCHAR(40), m MEMO, "
            "PRIMARY KEY (id))");
    MustRun("START TRANSACTION");
    for (int id = 1; id <= kRows; ++id) {
      MustRun("INSERT INTO t VALUES (" + std::to_string(id) + ", " + AOf(id) + ", " +
              Quoted(BOf(id)) + ", " + Quoted(WOf(id)) + ", " + Quoted(MOf(id)) + ")");
    }
    MustRun("COMMIT");
  }
  void TearDown() override {
    TGroupMemory::SetLimit(kDefaultLimit);
    SqlFixture::TearDown();
  }

  // The rows in the result's order, each with its record ID, within the memory bound.
  std::vector<std::string> RowsWithIDs(const std::string& text, std::size_t limit) {
    TGroupMemory::SetLimit(limit);
    RunResult result = MustRun(text);
    TGroupMemory::SetLimit(kDefaultLimit);
    std::vector<std::string> rows;
    if (result.Cursor == nullptr) return rows;
    // The runs and the rows set aside went into files beside the result (named as this
    // process names its temporary files), gone once the rows are in.
    if (result.Cursor->Table != nullptr && result.Cursor->Table->DataFile != nullptr &&
        !result.Cursor->Table->DataFile->InMemory) {
      const std::filesystem::path data(result.Cursor->Table->DataFile->FileName);
      const std::string name = data.filename().string();
      const std::string ours = name.substr(0, name.find('_') + 1);
      for (const auto& file : std::filesystem::directory_iterator(data.parent_path())) {
        const std::string other = file.path().filename().string();
        if (other.rfind(ours, 0) != 0) continue;
        EXPECT_NE(file.path().extension(), ".tmp") << text << ": " << file.path();
      }
    }
    const std::vector<std::string> values = ReadRows(*result.Cursor);
    std::unique_ptr<TRecord> record = result.Cursor->MakeRecordBuffer();
    result.Cursor->SetToBegin();
    for (std::size_t i = 0; result.Cursor->GetNextRecord(record.get()) == 0; ++i) {
      rows.push_back(values.at(i) + "#" + std::to_string(TDataCursor::GetRecordID(*record)));
    }
    return rows;
  }

  // The result held in memory holds the model's rows, and every bound gives it again.
  void Check(const std::string& text, const TBag& model) {
    const std::vector<std::string> held = RowsWithIDs(text, kDefaultLimit);
    TBag bag;
    for (const std::string& row : held) ++bag[row.substr(0, row.rfind('#'))];
    EXPECT_EQ(bag, model) << text;
    for (const std::size_t limit : kBounds) {
      EXPECT_EQ(RowsWithIDs(text, limit), held) << text << " within " << limit << " bytes";
    }
  }

  // Nothing held; a few rows held; about half of them held.
  static constexpr std::size_t kBounds[] = {0, 2048, 9000, 60000};
};

TEST_F(SpilledRowsTest, DistinctRowsPastTheBound) {
  const TPart ab{[](int id) { return AOf(id) + "|" + BOf(id); }, 1, kRows};
  const TPart wide{[](int id) { return WOf(id); }, 1, kRows};
  const TPart wideA{[](int id) { return WOf(id) + "|" + AOf(id); }, 1, kRows};
  const TPart bw{[](int id) { return BOf(id) + "|" + WOf(id); }, 1, kRows};
  Check("SELECT DISTINCT a FROM t", AsSet(TPart{[](int id) { return AOf(id); }, 1, kRows}.Bag()));
  Check("SELECT DISTINCT a, b FROM t", AsSet(ab.Bag()));
  Check("SELECT DISTINCT w FROM t", AsSet(wide.Bag()));
  Check("SELECT DISTINCT w, a FROM t", AsSet(wideA.Bag()));
  Check("SELECT DISTINCT b, w FROM t", AsSet(bw.Bag()));
  // An order of the result's own: the rows come out sorted whatever the bound.
  std::vector<std::string> sorted;
  for (const auto& [row, count] : AsSet(wide.Bag())) {
    if (row != "NULL") sorted.push_back(row);
  }
  const std::string ordered = "SELECT DISTINCT w FROM t WHERE w IS NOT NULL ORDER BY w";
  EXPECT_EQ(Rows(ordered), sorted);
  for (const std::size_t limit : kBounds) {
    TGroupMemory::SetLimit(limit);
    EXPECT_EQ(Rows(ordered), sorted) << limit;
    TGroupMemory::SetLimit(kDefaultLimit);
  }
}

TEST_F(SpilledRowsTest, DistinctWithTopKeepsTheFirstRowsThatCame) {
  // Without an order of its own the result keeps the source's record IDs: the first
  // 700 values of w as the rows came.
  std::vector<std::string> expected;
  std::set<std::string> seen;
  for (int id = 1; id <= kRows && expected.size() < 700; ++id) {
    if (seen.insert(WOf(id)).second) expected.push_back(WOf(id) + "#" + std::to_string(id));
  }
  const std::string text = "SELECT DISTINCT w FROM t TOP 700";
  EXPECT_EQ(RowsWithIDs(text, kDefaultLimit), expected);
  for (const std::size_t limit : kBounds) EXPECT_EQ(RowsWithIDs(text, limit), expected) << limit;
}

// A limit over an order of the result's own trims rows as others come; a value trimmed
// may come again and go in again. Holding the rows in the result gives what searching
// the result's index gives (nothing held), row for row with the same record IDs.
TEST_F(SpilledRowsTest, DistinctWithTopOverAnOrderOfItsOwn) {
  const std::vector<std::string> texts = {
      "SELECT DISTINCT a, b FROM t WHERE b IS NOT NULL ORDER BY b TOP 15",
      "SELECT DISTINCT w, a FROM t ORDER BY a DESC TOP 40",
      "SELECT DISTINCT b FROM t ORDER BY b TOP 5",
      "SELECT DISTINCT a, b FROM t ORDER BY a TOP 600",
  };
  for (const std::string& text : texts) {
    const std::vector<std::string> held = RowsWithIDs(text, kDefaultLimit);
    EXPECT_FALSE(held.empty()) << text;
    for (const std::size_t limit : kBounds) {
      EXPECT_EQ(RowsWithIDs(text, limit), held) << text << " within " << limit << " bytes";
    }
  }
  // The b values kept are the least of the distinct rows'.
  std::set<std::pair<std::string, std::string>> rows;
  for (int id = 1; id <= kRows; ++id) {
    if (BOf(id) != "NULL") rows.insert({BOf(id), AOf(id)});
  }
  std::vector<std::string> least;
  for (const auto& [b, a] : rows) {
    if (least.size() < 15) least.push_back(b);
  }
  std::vector<std::string> kept;
  for (const std::string& row : Rows(texts[0])) kept.push_back(row.substr(row.find('|') + 1));
  EXPECT_EQ(kept, least);
}

TEST_F(SpilledRowsTest, EachSetOperationPastTheBound) {
  // Members that overlap on ids 1001..2000; values met again within each member and
  // across them.
  const auto ab = [](int id) { return AOf(id) + "|" + BOf(id); };
  const auto wa = [](int id) { return WOf(id) + "|" + AOf(id); };
  const auto keyed = [](int id) { return std::to_string(id) + "|" + AOf(id) + "|" + BOf(id); };
  struct TCase {
    std::string Columns;
    std::function<std::string(int)> Row;
    std::string OrderBy = "2";
  };
  const std::vector<TCase> cases = {
      // Rows shorter than a record hash, told apart by their bytes in the runs.
      {"a", [](int id) { return AOf(id); }, "1"},
      {"a, b", ab},
      {"w, a", wa},
      // The source's key: the member streams its rows into the merge.
      {"id, a, b", keyed},
  };
  const std::vector<TStep> steps = {TStep::kUnion,        TStep::kUnionAll, TStep::kIntersect,
                                    TStep::kIntersectAll, TStep::kExcept,   TStep::kExceptAll};
  for (const TCase& c : cases) {
    const std::string left = "SELECT " + c.Columns + " FROM t WHERE id <= 2000";
    const std::string right = "SELECT " + c.Columns + " FROM t WHERE id > 1000";
    const TBag leftBag = TPart{c.Row, 1, 2000}.Bag();
    const TBag rightBag = TPart{c.Row, 1001, kRows}.Bag();
    for (const TStep step : steps) {
      Check(left + Keyword(step) + right, Apply(leftBag, step, rightBag));
      // An order of the result's own: its rows get record IDs of their own, which the
      // rows dropped as they come still take up.
      Check(left + Keyword(step) + right + " ORDER BY " + c.OrderBy,
            Apply(leftBag, step, rightBag));
    }
  }
  // The ALL forms take BLOB columns, whose values the rows' bytes do not hold.
  const auto am = [](int id) { return AOf(id) + "|" + MOf(id); };
  for (const TStep step : {TStep::kIntersectAll, TStep::kExceptAll, TStep::kUnionAll}) {
    Check("SELECT a, m FROM t WHERE id <= 2000" + std::string(Keyword(step)) +
              "SELECT a, m FROM t WHERE id > 1000",
          Apply(TPart{am, 1, 2000}.Bag(), step, TPart{am, 1001, kRows}.Bag()));
  }
  // A small member against many rows, and many member rows against a few.
  const TBag all = TPart{wa, 1, kRows}.Bag();
  const TBag few = TPart{wa, 2900, kRows}.Bag();
  for (const TStep step : steps) {
    Check("SELECT w, a FROM t" + std::string(Keyword(step)) +
              "SELECT w, a FROM t WHERE id >= 2900",
          Apply(all, step, few));
    Check("SELECT w, a FROM t WHERE id >= 2900" + std::string(Keyword(step)) +
              "SELECT w, a FROM t",
          Apply(few, step, all));
  }
}

TEST_F(SpilledRowsTest, ChainsPastTheBound) {
  const auto ab = [](int id) { return AOf(id) + "|" + BOf(id); };
  const TBag low = TPart{ab, 1, 1500}.Bag();
  const TBag mid = TPart{ab, 1000, 2500}.Bag();
  const TBag high = TPart{ab, 2200, kRows}.Bag();
  const std::string lowText = "SELECT a, b FROM t WHERE id <= 1500";
  const std::string midText = "SELECT a, b FROM t WHERE id >= 1000 AND id <= 2500";
  const std::string highText = "SELECT a, b FROM t WHERE id >= 2200";
  const std::vector<std::pair<TStep, TStep>> chains = {
      {TStep::kUnionAll, TStep::kExceptAll}, {TStep::kUnionAll, TStep::kIntersectAll},
      {TStep::kUnionAll, TStep::kUnion},     {TStep::kExceptAll, TStep::kUnionAll},
      {TStep::kIntersect, TStep::kUnion},    {TStep::kUnion, TStep::kExcept},
  };
  for (const auto& [first, second] : chains) {
    Check(lowText + Keyword(first) + midText + Keyword(second) + highText,
          Apply(Apply(low, first, mid), second, high));
  }
}

// EXCEPT holds the rows it keeps among the member's values: a bound reached anywhere
// (while the member's rows come, or between the kept rows and later rows of their
// values, as the first step or a later one of a chain) drops those later rows, and
// keeps one row of each value the member lacks, the first that came.
TEST_F(SpilledRowsTest, ExceptDropsLaterRowsOfKeptValuesWhereverTheBoundFalls) {
  const auto wa = [](int id) { return WOf(id) + "|" + AOf(id); };
  const auto ab = [](int id) { return AOf(id) + "|" + BOf(id); };
  struct TCase {
    std::string Text;
    TBag Model;
  };
  const std::vector<TCase> cases = {
      {"SELECT w, a FROM t EXCEPT SELECT w, a FROM t WHERE id >= 2500",
       Apply(TPart{wa, 1, kRows}.Bag(), TStep::kExcept, TPart{wa, 2500, kRows}.Bag())},
      {"SELECT a, b FROM t EXCEPT SELECT a, b FROM t WHERE id <= 40",
       Apply(TPart{ab, 1, kRows}.Bag(), TStep::kExcept, TPart{ab, 1, 40}.Bag())},
      {"SELECT w, a FROM t WHERE id <= 1200 UNION ALL SELECT w, a FROM t WHERE id > 2000 "
       "EXCEPT SELECT w, a FROM t WHERE id >= 2800",
       Apply(Apply(TPart{wa, 1, 1200}.Bag(), TStep::kUnionAll, TPart{wa, 2001, kRows}.Bag()),
             TStep::kExcept, TPart{wa, 2800, kRows}.Bag())},
  };
  for (const TCase& c : cases) {
    const std::vector<std::string> held = RowsWithIDs(c.Text, kDefaultLimit);
    TBag bag;
    for (const std::string& row : held) ++bag[row.substr(0, row.rfind('#'))];
    EXPECT_EQ(bag, c.Model) << c.Text;
    for (std::size_t limit = 500; limit <= 120000; limit = limit * 3 / 2) {
      EXPECT_EQ(RowsWithIDs(c.Text, limit), held) << c.Text << " within " << limit << " bytes";
    }
  }
}

// A statement prepared once and run with new parameter values past the bound gives, run
// after run, the rows the same text gives held in memory.
TEST_F(SpilledRowsTest, PreparedOnceRunPastTheBoundWithNewValues) {
  const auto runWith = [&](const std::vector<int32_t>& values) {
    const IntegerParams bound(values);
    TDataCursor* cursor = nullptr;
    std::string plan;
    EXPECT_TRUE(Statement->Execute(cursor, bound.Params(), false, plan));
    return cursor != nullptr ? ReadRows(*cursor) : std::vector<std::string>{};
  };
  const auto literal = [](std::string text, const std::vector<int32_t>& values) {
    for (const int32_t value : values) text.replace(text.find('?'), 1, std::to_string(value));
    return text;
  };
  const std::vector<std::string> texts = {
      "SELECT DISTINCT w, a FROM t WHERE id <= ?",
      "SELECT a, b FROM t WHERE id <= ? EXCEPT ALL SELECT a, b FROM t WHERE id > ?",
      "SELECT w FROM t WHERE id <= ? UNION SELECT w FROM t WHERE id > ?",
  };
  const std::vector<std::vector<int32_t>> runs = {
      {2500, 500}, {300, 2900}, {kRows, 0}, {1200, 1000}};
  for (const std::string& text : texts) {
    std::vector<std::vector<std::string>> held;
    for (std::vector<int32_t> values : runs) {
      if (text.find("DISTINCT") != std::string::npos) values.resize(1);
      held.push_back(Rows(literal(text, values)));
    }
    TGroupMemory::SetLimit(2048);
    Statement->Prepare(text);
    for (std::size_t run = 0; run < runs.size(); ++run) {
      std::vector<int32_t> values = runs[run];
      if (text.find("DISTINCT") != std::string::npos) values.resize(1);
      EXPECT_EQ(runWith(values), held[run]) << literal(text, values);
    }
    TGroupMemory::SetLimit(kDefaultLimit);
  }
}

}  // namespace
}  // namespace vizara::test
