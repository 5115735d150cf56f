// The ways a join level and an IN sub-query reach their rows: a joined table that no
// index serves held in memory by an integer join column, the join order that keeps
// the indexes of a chain in use, and an IN sub-query's integer values held in memory.
// Each path gives the rows the plain ways give (NOJOINOPTIMIZE, a text column, no
// index), and the plan names the path taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/data_types.h"
#include "platform/byte_codec.h"
#include "tests/engine/sql/sql_fixture.h"
#include "tests/engine/sql/sql_rows.h"

namespace vizara::test {
namespace {

// The text with every "#" in it naming the table.
std::string Named(std::string text, const char* table) {
  for (auto at = text.find('#'); at != std::string::npos; at = text.find('#', at)) {
    text.replace(at, 1, table);
  }
  return text;
}

class JoinPathTest : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    for (const char* text : {
             "CREATE TABLE p (id INTEGER, k INTEGER, n SMALLINT, c VARCHAR(4))",
             "CREATE TABLE q (k INTEGER, v INTEGER, c VARCHAR(4), big LARGEINT)",
             "INSERT INTO p VALUES (1, 10, 10, 'x')",
             "INSERT INTO p VALUES (2, 20, 20, 'y')",
             "INSERT INTO p VALUES (3, NULL, NULL, NULL)",
             "INSERT INTO p VALUES (4, 30, 30, 'z')",
             "INSERT INTO p VALUES (5, 10, 10, 'x')",
             // q: two rows for 10, one NULL key, none for 20, one for 30.
             "INSERT INTO q VALUES (10, 100, 'x', 10)",
             "INSERT INTO q VALUES (30, 300, 'z', 30)",
             "INSERT INTO q VALUES (NULL, 0, NULL, NULL)",
             "INSERT INTO q VALUES (10, 101, 'x', 5000000000)",
             "INSERT INTO q VALUES (40, 400, 'w', 40)",
         }) {
      Run(text);
    }
  }
  std::vector<std::string> Run(const std::string& text) {
    const RunResult result = RunStatement(*Statement, text);
    EXPECT_EQ(result.Code, 0) << text << ": " << result.Message;
    if (result.Code != 0 || result.Cursor == nullptr) return {};
    std::vector<std::string> rows = ReadRows(*result.Cursor);
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // The plan of a statement as one text (lines joined where the plan wrapped them).
  std::string Plan(const std::string& text) {
    TDataCursor* cursor = nullptr;
    std::string plan;
    Statement->Prepare(text);
    Statement->Execute(cursor, TStatementParams{}, true, plan);
    std::string joined;
    for (std::size_t at = 0; at < plan.size();) {
      const std::size_t end = plan.find("\r\n", at);
      joined.append(plan, at, end == std::string::npos ? std::string::npos : end - at);
      if (end == std::string::npos) break;
      if (end == at) joined.push_back('\n');
      at = end + 2;
    }
    return joined;
  }
  static bool Has(const std::string& plan, const std::string& text) {
    return plan.find(text) != std::string::npos;
  }
  // Each text prepared in a statement of its own, with "#" naming the table.
  template <std::size_t N>
  std::vector<std::unique_ptr<TQueryStatement>> PreparedEach(const char* const (&texts)[N],
                                                             const char* table) {
    std::vector<std::unique_ptr<TQueryStatement>> prepared;
    for (const char* text : texts) {
      prepared.push_back(std::make_unique<TQueryStatement>(*Directory));
      prepared.back()->Prepare(Named(text, table));
    }
    return prepared;
  }
  // The rows of a run of a prepared statement, sorted; from is the value of its one
  // integer parameter, where it has one.
  static std::vector<std::string> SortedRun(TQueryStatement& statement,
                                            std::optional<int32_t> from = std::nullopt) {
    FieldDescriptor descriptor;
    descriptor.DataType = kTypeInteger;
    descriptor.PhysicalSize = 4;
    descriptor.Offset = 0;
    std::vector<FieldDescriptor> descriptors;
    std::vector<uint8_t> record;
    if (from) {
      descriptors.push_back(descriptor);
      record.assign(5, 0);
      record[0] = 1;
      PutLE<int32_t>(record.data() + 1, *from);
    }
    TDataCursor* cursor = nullptr;
    std::string plan;
    statement.Execute(cursor, TStatementParams{descriptors, record, nullptr}, false, plan);
    std::vector<std::string> rows;
    if (cursor != nullptr) rows = ReadRows(*cursor);
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

constexpr const char* kHeld = "rows held in memory by the value of";
constexpr const char* kFullRead = "so the table will be read in full for each row";

TEST_F(JoinPathTest, UnindexedIntegerJoinHoldsTheInnerRowsAndGivesTheSameRows) {
  struct Case {
    const char* Text;
    std::vector<std::string> Rows;
  };
  const Case cases[] = {
      {"SELECT p.id, q.v FROM p INNER JOIN q ON q.k = p.k",
       {"1|100", "1|101", "3|0", "4|300", "5|100", "5|101"}},
      // The outer side written first, and a SMALLINT outer value against an INTEGER column.
      {"SELECT p.id, q.v FROM p INNER JOIN q ON p.n = q.k",
       {"1|100", "1|101", "3|0", "4|300", "5|100", "5|101"}},
      // NULL equals NULL here; a LEFT JOIN stands in NULLs for a key without a match.
      {"SELECT p.id, q.v FROM p LEFT OUTER JOIN q ON q.k = p.k",
       {"1|100", "1|101", "2|NULL", "3|0", "4|300", "5|100", "5|101"}},
      // Further conditions on the held rows are still checked.
      {"SELECT p.id, q.v FROM p INNER JOIN q ON q.k = p.k AND q.v > 100",
       {"1|101", "4|300", "5|101"}},
      {"SELECT p.id, q.v FROM p LEFT OUTER JOIN q ON q.k = p.k AND q.v > 100",
       {"1|101", "2|NULL", "3|NULL", "4|300", "5|101"}},
      // A LARGEINT value beyond INTEGER range matches no INTEGER key.
      {"SELECT q.v, p.id FROM q INNER JOIN p ON p.k = q.big", {"0|3", "100|1", "100|5", "300|4"}},
      // Held keys far apart (10 to 5000000000), below and above every outer value.
      {"SELECT p.id, q.v FROM p INNER JOIN q ON q.big = p.k", {"1|100", "3|0", "4|300", "5|100"}},
      // Held keys close together (10 to 40): outer values below them all, in a gap
      // between them, on the highest.
      {"SELECT p.id, q.v FROM p LEFT OUTER JOIN q ON q.k = p.k - 25",
       {"1|NULL", "2|NULL", "3|0", "4|NULL", "5|NULL"}},
      {"SELECT p.id, q.v FROM p LEFT OUTER JOIN q ON q.k = p.k + 10",
       {"1|NULL", "2|300", "3|0", "4|400", "5|NULL"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    const std::string plain = std::string(c.Text) + " NOJOINOPTIMIZE";
    EXPECT_EQ(Run(c.Text), c.Rows);
    EXPECT_EQ(Run(plain), c.Rows);
    EXPECT_TRUE(Has(Plan(plain), kHeld)) << Plan(plain);
  }
  // A text join column is not held: the inner table is read for each outer row.
  const std::string text = "SELECT p.id, q.v FROM p INNER JOIN q ON q.c = p.c NOJOINOPTIMIZE";
  EXPECT_EQ(Run(text),
            (std::vector<std::string>{"1|100", "1|101", "3|0", "4|300", "5|100", "5|101"}));
  const std::string plan = Plan(text);
  EXPECT_FALSE(Has(plan, kHeld)) << plan;
  EXPECT_TRUE(Has(plan, kFullRead)) << plan;
  // An index on the join column serves the join instead.
  Run("CREATE INDEX qk ON q (k)");
  const std::string indexed =
      Plan("SELECT p.id, q.v FROM p INNER JOIN q ON q.k = p.k NOJOINOPTIMIZE");
  EXPECT_FALSE(Has(indexed, kHeld)) << indexed;
  EXPECT_FALSE(Has(indexed, kFullRead)) << indexed;
}

// An inner table with a unique index on the integer join column is looked up by key
// for each outer row: NULL keys (NULL equals NULL), SMALLINT and LARGEINT outer values
// (one beyond INTEGER range), an outer expression and a LEFT JOIN give the rows of the
// same table without the index.
TEST_F(JoinPathTest, KeySoughtInnerTableGivesTheRowsOfTheUnindexedOne) {
  for (const char* text : {"CREATE TABLE u (k INTEGER, w INTEGER)",
                           "CREATE TABLE v (k INTEGER, w INTEGER)"}) {
    Run(text);
  }
  for (const char* row : {"(10, 1)", "(20, 2)", "(NULL, 7)", "(40, 4)", "(5000, 5)"}) {
    Run(std::string("INSERT INTO u VALUES ") + row);
    Run(std::string("INSERT INTO v VALUES ") + row);
  }
  Run("CREATE UNIQUE INDEX uk ON u (k)");
  struct Case {
    const char* Text;
    std::vector<std::string> Rows;
  };
  const Case cases[] = {
      {"SELECT p.id, #.w FROM p INNER JOIN # ON #.k = p.k", {"1|1", "2|2", "3|7", "5|1"}},
      {"SELECT p.id, #.w FROM p LEFT OUTER JOIN # ON #.k = p.n",
       {"1|1", "2|2", "3|7", "4|NULL", "5|1"}},
      {"SELECT q.v, #.w FROM q INNER JOIN # ON #.k = q.big", {"0|7", "100|1", "400|4"}},
      {"SELECT p.id, #.w FROM p INNER JOIN # ON #.k = p.k + 10 AND #.w > 1",
       {"1|2", "3|7", "4|4", "5|2"}},
      {"SELECT p.id, q.v, #.w FROM p INNER JOIN q ON q.k = p.k INNER JOIN # ON #.k = q.v - 60",
       {"1|100|4", "5|100|4"}},
  };
  auto named = [](const std::string& text, const char* table) {
    return Named(text, table) + " NOJOINOPTIMIZE";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    const std::vector<std::string> plain = Run(named(c.Text, "v"));
    EXPECT_EQ(Run(named(c.Text, "u")), plain);
    // The last level looked its rows up in the unique index.
    if (QueryReadable()) {
      EXPECT_TRUE(Query().Prepared.SourceTables.back()->OnSeekIndex);
    }
    EXPECT_EQ(plain, c.Rows);
  }
}

// The rows a key look-up reads come from the table as it is at each run: a statement
// prepared once and run again after another statement updated, deleted, re-keyed and
// added rows of the sought table (and with new parameter values) gives the rows the
// same table without the index gives. Duplicate outer keys meet the one inner row; the
// sought rows' MEMO column reads as the row's own.
TEST_F(JoinPathTest, KeySoughtRowsFollowChangesAndValuesBetweenRuns) {
  Run("CREATE TABLE u (k INTEGER, w INTEGER, t MEMO)");
  Run("CREATE TABLE v (k INTEGER, w INTEGER, t MEMO)");
  Run("CREATE UNIQUE INDEX uk ON u (k)");
  // A negative key sorts before the others in the index's bytes.
  Run("INSERT INTO p VALUES (6, -20, -20, 'm')");
  const char* changes[][2] = {
      {"INSERT INTO # VALUES (-20, 9, 'm')", nullptr},
      {"INSERT INTO # VALUES (10, 1, 'a')", nullptr},
      {"INSERT INTO # VALUES (20, 2, 'b')", nullptr},
      {"INSERT INTO # VALUES (NULL, 7, 'n')", nullptr},
      {"INSERT INTO # VALUES (40, 4, 'd')", "first"},
      {"UPDATE # SET w = w * 10, t = 'changed' WHERE k = 10", "updated"},
      {"DELETE FROM # WHERE k = 20", "deleted"},
      {"UPDATE # SET k = 30 WHERE k = 40", "re-keyed"},
      {"INSERT INTO # VALUES (20, 22, 'again')", "added"},
      {"DELETE FROM # WHERE k IS NULL", "NULL key deleted"},
  };
  // p: keys 10, 20, NULL, 30, 10 again and -20, ids 1 to 6.
  const char* texts[] = {
      "SELECT p.id, #.w, #.t FROM p INNER JOIN # ON #.k = p.k WHERE p.id >= ? NOJOINOPTIMIZE",
      "SELECT p.id, #.w FROM p LEFT OUTER JOIN # ON #.k = p.k WHERE p.id >= ? NOJOINOPTIMIZE",
      "SELECT p.id, #.w, q.v FROM p INNER JOIN # ON #.k = p.k INNER JOIN q ON q.k = #.k "
      "WHERE p.id >= ? NOJOINOPTIMIZE",
  };
  std::vector<std::unique_ptr<TQueryStatement>> sought;
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    sought.push_back(std::make_unique<TQueryStatement>(*Directory));
  }
  bool prepared = false;
  for (const auto& change : changes) {
    Run(Named(change[0], "u"));
    Run(Named(change[0], "v"));
    if (change[1] == nullptr) continue;
    SCOPED_TRACE(change[1]);
    if (!prepared) {
      for (std::size_t i = 0; i < sought.size(); ++i) sought[i]->Prepare(Named(texts[i], "u"));
      prepared = true;
    }
    for (std::size_t i = 0; i < sought.size(); ++i) {
      SCOPED_TRACE(texts[i]);
      for (const int32_t from : {1, 3, 5, 6, 7}) {
        TQueryStatement plain(*Directory);
        plain.Prepare(Named(texts[i], "v"));
        const std::vector<std::string> expected = SortedRun(plain, from);
        EXPECT_EQ(SortedRun(*sought[i], from), expected) << "from " << from;
        if (from == 1) {
          EXPECT_FALSE(expected.empty());
        }
      }
    }
  }
  // The last state, written out: 10 re-valued, 20 added anew, 40 now 30, no NULL key.
  EXPECT_EQ(SortedRun(*sought[1], 1),
            (std::vector<std::string>{"1|10", "2|22", "3|NULL", "4|4", "5|10", "6|9"}));
}

// With a data cache far smaller than the sought table, the look-ups read the records
// the cache lacks straight from the file: the rows are those of the same table without
// the index, for NULL, missing, negative and repeated outer keys, after other
// statements changed, deleted, re-keyed and added sought rows between runs of the
// prepared join, and inside a transaction whose own changes the cache holds.
class JoinPathSmallCacheTest : public JoinPathTest {
 protected:
  void SetUp() override {
    Engine->MaxTableDataBufferSize = 1024;
    JoinPathTest::SetUp();
  }
  // The sought table (the last) of each statement is far larger than its cache: its
  // look-ups read uncached.
  void ExpectUncachedLookUps(const std::vector<std::unique_ptr<TQueryStatement>>& statements) {
    if (!QueryReadable()) return;
    for (const auto& statement : statements) {
      const auto& tables = statement->Query->Prepared.SourceTables;
      ASSERT_GE(tables.size(), 2u);
      EXPECT_TRUE(tables.back()->Cursor->LooksUpUncached());
    }
  }
};

TEST_F(JoinPathSmallCacheTest, KeySoughtRowsOfATableFarLargerThanTheCacheFollowChanges) {
  Run("CREATE TABLE u (k INTEGER, w INTEGER, t VARCHAR(8))");
  Run("CREATE TABLE v (k INTEGER, w INTEGER, t VARCHAR(8))");
  Run("CREATE UNIQUE INDEX uk ON u (k)");
  Run("CREATE TABLE o (id INTEGER, k INTEGER)");
  auto both = [this](const std::string& text) {
    for (const char* table : {"u", "v"}) {
      Run(Named(text, table));
    }
  };
  Run("START TRANSACTION");
  for (int32_t k = 1; k <= 400; ++k) {
    both("INSERT INTO # VALUES (" + std::to_string(k) + ", " + std::to_string(k * 3) + ", 'r" +
         std::to_string(k) + "')");
  }
  both("INSERT INTO # VALUES (NULL, -1, 'null')");
  int32_t id = 0;
  for (const char* k : {"5", "5", "NULL", "401", "-3", "400", "1", "200", "399"}) {
    Run("INSERT INTO o VALUES (" + std::to_string(++id) + ", " + k + ")");
  }
  Run("COMMIT");
  const char* texts[] = {
      "SELECT o.id, #.k, #.w, #.t FROM o INNER JOIN # ON #.k = o.k WHERE o.id >= ? "
      "NOJOINOPTIMIZE",
      "SELECT o.id, #.w, #.t FROM o LEFT OUTER JOIN # ON #.k = o.k WHERE o.id >= ? "
      "NOJOINOPTIMIZE",
  };
  const std::vector<std::unique_ptr<TQueryStatement>> sought = PreparedEach(texts, "u");
  ExpectUncachedLookUps(sought);
  auto compare = [&](const char* step) {
    SCOPED_TRACE(step);
    for (std::size_t i = 0; i < sought.size(); ++i) {
      SCOPED_TRACE(texts[i]);
      for (const int32_t from : {1, 3, 6}) {
        TQueryStatement plain(*Directory);
        plain.Prepare(Named(texts[i], "v"));
        const std::vector<std::string> expected = SortedRun(plain, from);
        EXPECT_EQ(SortedRun(*sought[i], from), expected) << "from " << from;
        EXPECT_FALSE(expected.empty());
      }
    }
  };
  compare("first");
  EXPECT_EQ(SortedRun(*sought[0], 1),
            (std::vector<std::string>{"1|5|15|r5", "2|5|15|r5", "3|NULL|-1|null", "6|400|1200|r400",
                                      "7|1|3|r1", "8|200|600|r200", "9|399|1197|r399"}));
  const char* changes[][2] = {
      {"UPDATE # SET w = 7, t = 'seven' WHERE k = 5", "updated"},
      {"DELETE FROM # WHERE k = 200", "deleted"},
      {"UPDATE # SET k = 402 WHERE k = 400", "re-keyed"},
      {"INSERT INTO # VALUES (401, 4, 'new')", "added"},
      {"DELETE FROM # WHERE k IS NULL", "NULL key deleted"},
  };
  for (const auto& change : changes) {
    both(change[0]);
    compare(change[1]);
  }
  // The transaction's own changes are in the cache, not yet in the file.
  Run("START TRANSACTION");
  both("UPDATE # SET w = 0, t = 'mine' WHERE k = 1");
  both("DELETE FROM # WHERE k = 399");
  compare("in a transaction");
  Run("COMMIT");
  compare("committed");
  EXPECT_EQ(SortedRun(*sought[1], 1),
            (std::vector<std::string>{"1|7|seven", "2|7|seven", "3|NULL|NULL", "4|4|new",
                                      "5|NULL|NULL", "6|NULL|NULL", "7|0|mine", "8|NULL|NULL",
                                      "9|NULL|NULL"}));
}

// With the sought table far larger than its cache and a driver of many rows, the
// look-ups of the level after the driver are made ahead of the walk in key order. The
// rows are those of the same table without the index, in the driver's order, for NULL,
// missing, negative and repeated keys; after changes between runs of the prepared join;
// and after a change made while the walk runs (from the progress callback, at its first
// row), which leaves records found ahead holding another key, deleted, or missing.
TEST_F(JoinPathSmallCacheTest, KeysSoughtAheadGiveTheRowsInTheDriversOrderAndFollowChanges) {
  Run("CREATE TABLE u (k INTEGER, w INTEGER, t VARCHAR(8))");
  Run("CREATE TABLE v (k INTEGER, w INTEGER, t VARCHAR(8))");
  Run("CREATE UNIQUE INDEX uk ON u (k)");
  Run("CREATE TABLE o (id INTEGER, k INTEGER, hid INTEGER)");
  // A small table held in memory between the driver and the sought table: driver rows
  // whose hid it lacks make no pass there, those of 2 make two.
  Run("CREATE TABLE h (id INTEGER, x VARCHAR(4))");
  for (const char* row : {"(1, 'a')", "(2, 'b')", "(4, 'd')", "(2, 'b2')"}) {
    Run(std::string("INSERT INTO h VALUES ") + row);
  }
  auto both = [&](const std::string& text) {
    for (const char* table : {"u", "v"}) Run(Named(text, table));
  };
  Run("START TRANSACTION");
  for (int32_t k = 1; k <= 1500; ++k) {
    both("INSERT INTO # VALUES (" + std::to_string(k) + ", " + std::to_string(k * 3) + ", 'r" +
         std::to_string(k) + "')");
  }
  both("INSERT INTO # VALUES (NULL, -1, 'null')");
  // Keys in no order, repeated, beyond the table at both ends, and NULL.
  uint32_t seed = 12345;
  for (int32_t id = 1; id <= 1400; ++id) {
    seed = seed * 1103515245u + 12345u;
    const int32_t k = static_cast<int32_t>((seed >> 8) % 1700) - 100;
    Run("INSERT INTO o VALUES (" + std::to_string(id) + ", " +
        (id % 13 == 0 ? std::string("NULL") : std::to_string(k)) + ", " +
        std::to_string(1 + id % 5) + ")");
  }
  Run("COMMIT");
  const char* texts[] = {
      "SELECT o.id, #.k, #.w, #.t FROM o INNER JOIN # ON #.k = o.k NOJOINOPTIMIZE",
      "SELECT o.id, o.k, #.w, #.t FROM o LEFT OUTER JOIN # ON #.k = o.k NOJOINOPTIMIZE",
      "SELECT o.id, h.x, #.k, #.w FROM o INNER JOIN h ON h.id = o.hid INNER JOIN # ON #.k = o.k "
      "NOJOINOPTIMIZE",
      "SELECT o.id, h.x, #.w FROM o INNER JOIN h ON h.id = o.hid LEFT OUTER JOIN # ON #.k = o.k "
      "NOJOINOPTIMIZE",
  };
  auto rowsOf = [](TQueryStatement& statement) {
    TDataCursor* cursor = nullptr;
    std::string plan;
    statement.Execute(cursor, TStatementParams{}, false, plan);
    return cursor != nullptr ? ReadRows(*cursor) : std::vector<std::string>{};
  };
  std::vector<std::unique_ptr<TQueryStatement>> sought;
  for (const char* text : texts) {
    sought.push_back(std::make_unique<TQueryStatement>(*Directory));
    sought.back()->Prepare(Named(text, "u"));
  }
  ExpectUncachedLookUps(sought);
  auto compare = [&](const char* step) {
    SCOPED_TRACE(step);
    for (std::size_t i = 0; i < sought.size(); ++i) {
      SCOPED_TRACE(texts[i]);
      TQueryStatement plain(*Directory);
      plain.Prepare(Named(texts[i], "v"));
      const std::vector<std::string> expected = rowsOf(plain);
      EXPECT_EQ(rowsOf(*sought[i]), expected);
      EXPECT_GT(expected.size(), 800u);
    }
  };
  compare("first");
  const std::vector<std::string> inner = rowsOf(*sought[0]);
  ASSERT_FALSE(inner.empty());
  // In the driver's order: by o.id, which o was filled in.
  EXPECT_TRUE(std::is_sorted(inner.begin(), inner.end(), [](const std::string& a,
                                                            const std::string& b) {
    return std::stoi(a.substr(0, a.find('|'))) < std::stoi(b.substr(0, b.find('|')));
  }));
  const char* changes[] = {
      "UPDATE # SET w = 7, t = 'seven' WHERE k = 5",
      "DELETE FROM # WHERE k >= 200 AND k < 260",
      "UPDATE # SET k = k + 2000 WHERE k >= 1000 AND k < 1010",
      "INSERT INTO # VALUES (1550, 4, 'new')",
      "INSERT INTO # VALUES (-7, 5, 'neg')",
  };
  for (const char* change : changes) {
    both(change);
    compare(change);
  }
  if (!QueryReadable()) return;
  // The same kinds of change made while the walk runs, after the records were found.
  for (std::size_t i = 0; i < sought.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    const int32_t at = static_cast<int32_t>(i) * 100;
    auto number = [](int32_t value) { return std::to_string(value); };
    const std::string during[] = {
        "UPDATE # SET k = k + 3000 WHERE k >= " + number(300 + at) + " AND k < " + number(320 + at),
        "DELETE FROM # WHERE k >= " + number(600 + at) + " AND k < " + number(650 + at),
        "INSERT INTO # VALUES (" + number(1600 + at) + ", 8, 'late')",
        "UPDATE # SET k = " + number(1601 + at) + " WHERE k = " + number(700 + at),
    };
    bool changed = false;
    sought[i]->SetQueryProgressCallback(nullptr, [&](void*, uint16_t, bool&) {
      if (changed) return;
      changed = true;
      for (const std::string& change : during) Run(Named(change, "u"));
    });
    const std::vector<std::string> rows = rowsOf(*sought[i]);
    sought[i]->SetQueryProgressCallback(nullptr, nullptr);
    EXPECT_TRUE(changed);
    for (const std::string& change : during) Run(Named(change, "v"));
    TQueryStatement plain(*Directory);
    plain.Prepare(Named(texts[i], "v"));
    EXPECT_EQ(rows, rowsOf(plain));
    // The next run finds its records ahead again, from the changed table.
    EXPECT_EQ(rowsOf(*sought[i]), rowsOf(plain));
  }
}

// A sought table far larger than its cache, enciphered, with a MEMO column: the passes
// take the columns each statement names (in a condition, a calculated column, a group,
// the MEMO) from the records read ahead, and give the rows of the same table without
// the index, also where the records found ahead lie far apart or close together.
TEST_F(JoinPathSmallCacheTest, KeysSoughtAheadReadTheColumnsOfAnEncipheredTable) {
  for (const char* table : {"u", "v"}) {
    Run(Named("CREATE TABLE # (k INTEGER, f FLOAT, t VARCHAR(12), m MEMO, w INTEGER, "
              "ENCRYPTED WITH 'pw')",
              table));
  }
  Run("CREATE UNIQUE INDEX uk ON u (k)");
  Run("CREATE TABLE o (id INTEGER, k INTEGER)");
  Run("START TRANSACTION");
  for (int32_t k = 1; k <= 1200; ++k) {
    const std::string memo = k % 7 == 0 ? "NULL" : "'memo " + std::to_string(k * 11) + "'";
    for (const char* table : {"u", "v"}) {
      Run(Named("INSERT INTO # VALUES (" + std::to_string(k) + ", " + std::to_string(k) +
                    " / 4.0, 'r" + std::to_string(k) + "', " + memo + ", " +
                    std::to_string(k % 9) + ")",
                table));
    }
  }
  // Keys close together (the first 300), then far apart, missing, repeated and NULL.
  int32_t id = 0;
  std::vector<std::string> keys;
  for (int32_t k = 1; k <= 300; ++k) keys.push_back(std::to_string(k));
  for (int32_t k = 1250; k >= 301; k -= 37) keys.push_back(std::to_string(k));
  for (const char* k : {"NULL", "5", "5", "-1", "1200"}) keys.emplace_back(k);
  for (const std::string& k : keys) {
    Run("INSERT INTO o VALUES (" + std::to_string(++id) + ", " + k + ")");
  }
  Run("COMMIT");
  const char* texts[] = {
      "SELECT o.id, #.m FROM o INNER JOIN # ON #.k = o.k NOJOINOPTIMIZE",
      "SELECT o.id, #.f * 2, UPPER(#.t) FROM o LEFT OUTER JOIN # ON #.k = o.k AND #.w <> 3 "
      "NOJOINOPTIMIZE",
      "SELECT #.w, COUNT(*), SUM(#.f) FROM o INNER JOIN # ON #.k = o.k GROUP BY #.w "
      "NOJOINOPTIMIZE",
  };
  const std::vector<std::unique_ptr<TQueryStatement>> sought = PreparedEach(texts, "u");
  ExpectUncachedLookUps(sought);
  for (std::size_t i = 0; i < sought.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    TQueryStatement plain(*Directory);
    plain.Prepare(Named(texts[i], "v"));
    const std::vector<std::string> expected = SortedRun(plain);
    EXPECT_EQ(SortedRun(*sought[i]), expected);
    EXPECT_GE(expected.size(), 9u);
  }
  const std::vector<std::string> memos = SortedRun(*sought[0]);
  for (const char* row : {"5|memo 55", "304|memo 12529"}) {
    EXPECT_NE(std::find(memos.begin(), memos.end(), row), memos.end()) << row;
  }
}

// The first run of a join over a cache that holds none of the sought records finds
// them ahead and reads them into the cache; keys further apart than 2^32 sort apart from
// their rows. The rows, in the driver's order, are those of the same table without the
// index, run after run, with sought rows changed between the runs.
TEST_F(JoinPathTest, KeysSoughtAheadFarApartGiveTheRowsOfTheUnindexedTable) {
  Run("CREATE TABLE u (k LARGEINT, w INTEGER)");
  Run("CREATE TABLE v (k LARGEINT, w INTEGER)");
  Run("CREATE UNIQUE INDEX uk ON u (k)");
  Run("CREATE TABLE o (id INTEGER, k LARGEINT)");
  Run("START TRANSACTION");
  for (int64_t i = 1; i <= 300; ++i) {
    const std::string key = std::to_string((i % 2 == 0 ? 1 : -1) * i * 10000000000LL);
    for (const char* table : {"u", "v"}) {
      Run(std::string("INSERT INTO ") + table + " VALUES (" + key + ", " + std::to_string(i) + ")");
    }
  }
  for (int64_t id = 1; id <= 400; ++id) {
    const int64_t i = (id * 37) % 320;  // 0 and 301..319 name no row
    const std::string key =
        id % 17 == 0 ? "NULL" : std::to_string((i % 2 == 0 ? 1 : -1) * i * 10000000000LL);
    Run("INSERT INTO o VALUES (" + std::to_string(id) + ", " + key + ")");
  }
  Run("COMMIT");
  const std::string text = "SELECT o.id, #.k, #.w FROM o LEFT OUTER JOIN # ON #.k = o.k "
                           "NOJOINOPTIMIZE";
  auto rowsOf = [](TQueryStatement& statement) {
    TDataCursor* cursor = nullptr;
    std::string plan;
    statement.Execute(cursor, TStatementParams{}, false, plan);
    return cursor != nullptr ? ReadRows(*cursor) : std::vector<std::string>{};
  };
  TQueryStatement sought(*Directory);
  sought.Prepare(Named(text, "u"));
  for (const char* change : {"", "UPDATE # SET w = 0 WHERE w < 50",
                             "DELETE FROM # WHERE w > 250",
                             "UPDATE # SET k = k + 1 WHERE w > 200"}) {
    SCOPED_TRACE(change);
    if (*change != '\0') {
      for (const char* table : {"u", "v"}) {
        std::string statement = change;
        statement.replace(statement.find('#'), 1, table);
        Run(statement);
      }
    }
    TQueryStatement plain(*Directory);
    plain.Prepare(Named(text, "v"));
    const std::vector<std::string> expected = rowsOf(plain);
    ASSERT_EQ(expected.size(), 400u);
    EXPECT_EQ(rowsOf(sought), expected);
    EXPECT_EQ(rowsOf(sought), expected);
  }
}

// Look-ups of consecutive keys land on the leaf the one before ended on, and are
// answered from it while it stays as it was. A prepared join run again after other
// statements changed the sought table (keys added inside a leaf, before the first and
// after the last key, deleted and re-keyed, values changed) gives the rows the same
// table without the index gives, for outer keys ascending, descending, repeated,
// missing, NULL and beyond both ends of the index.
TEST_F(JoinPathTest, KeysSoughtInOrderGiveTheRowsOfTheUnindexedTableAfterChanges) {
  Run("CREATE TABLE u (k INTEGER, w INTEGER)");
  Run("CREATE TABLE v (k INTEGER, w INTEGER)");
  Run("CREATE UNIQUE INDEX uk ON u (k)");
  Run("CREATE TABLE o (id INTEGER, k INTEGER)");
  Run("START TRANSACTION");
  // Even keys only, over a few leaves: the odd ones are missing inside them.
  for (int32_t k = 2; k <= 2400; k += 2) {
    Run("INSERT INTO u VALUES (" + std::to_string(k) + ", " + std::to_string(k * 3) + ")");
  }
  Run("INSERT INTO u VALUES (NULL, -1)");
  Run("INSERT INTO v SELECT * FROM u");
  std::vector<std::string> keys;
  for (int32_t k = 1; k <= 700; k += 3) keys.push_back(std::to_string(k));
  for (const char* k : {"NULL", "-5", "0", "2401", "5000", "2400", "2400", "2", "NULL"}) {
    keys.emplace_back(k);
  }
  for (int32_t k = 2402; k >= 1600; k -= 7) keys.push_back(std::to_string(k));
  for (int32_t k = 1; k <= 2405; k += 41) keys.push_back(std::to_string(k));
  int32_t id = 0;
  for (const std::string& k : keys) {
    Run("INSERT INTO o VALUES (" + std::to_string(++id) + ", " + k + ")");
  }
  Run("COMMIT");
  const char* texts[] = {
      "SELECT o.id, #.k, #.w FROM o INNER JOIN # ON #.k = o.k NOJOINOPTIMIZE",
      "SELECT o.id, #.w FROM o LEFT OUTER JOIN # ON #.k = o.k NOJOINOPTIMIZE",
  };
  const std::vector<std::unique_ptr<TQueryStatement>> sought = PreparedEach(texts, "u");
  auto compare = [&](const char* step) {
    SCOPED_TRACE(step);
    for (std::size_t i = 0; i < sought.size(); ++i) {
      SCOPED_TRACE(texts[i]);
      TQueryStatement plain(*Directory);
      plain.Prepare(Named(texts[i], "v"));
      const std::vector<std::string> expected = SortedRun(plain);
      // Twice: the second run starts on the leaf the first one ended on.
      EXPECT_EQ(SortedRun(*sought[i]), expected);
      EXPECT_EQ(SortedRun(*sought[i]), expected);
      EXPECT_GT(expected.size(), 100u);
      if (QueryReadable()) {
        EXPECT_TRUE(sought[i]->Query->Prepared.SourceTables.back()->OnSeekIndex);
      }
    }
  };
  compare("first");
  const char* changes[][2] = {
      {"INSERT INTO # VALUES (7, 70)", "added inside a leaf"},
      {"INSERT INTO # VALUES (2401, 24010)", "added after the last key"},
      {"INSERT INTO # VALUES (-5, -50)", "added before the first key"},
      {"DELETE FROM # WHERE k = 2 OR k = 2400 OR k = 1600", "deleted"},
      {"UPDATE # SET k = 5000 WHERE k = 2398", "re-keyed"},
      {"UPDATE # SET w = 0 WHERE k >= 10 AND k <= 20", "values changed"},
      {"DELETE FROM # WHERE k IS NULL", "NULL key deleted"},
  };
  for (const auto& change : changes) {
    for (const char* table : {"u", "v"}) Run(Named(change[0], table));
    compare(change[1]);
  }
  // The last state, in part: 7 added, 2 and 2400 gone, 2398 now 5000, 10 changed.
  const std::vector<std::string> last = SortedRun(*sought[0]);
  for (const char* row : {"3|7|70", "239|5000|7194", "238|2401|24010", "236|-5|-50"}) {
    EXPECT_NE(std::find(last.begin(), last.end(), row), last.end()) << row;
  }
  for (const char* row : {"240|2400|7200", "242|2|6"}) {
    EXPECT_EQ(std::find(last.begin(), last.end(), row), last.end()) << row;
  }
}

TEST_F(JoinPathTest, IndexedInnerTableWalkedFarMoreOftenThanItHasRowsIsHeld) {
  Run("CREATE INDEX qk ON q (k)");
  Run("CREATE TABLE d (id INTEGER, k INTEGER)");
  for (int i = 1; i <= 40; ++i) {
    Run("INSERT INTO d VALUES (" + std::to_string(i) + ", " +
        (i % 10 == 0 ? std::string("NULL") : std::to_string(i % 5 * 10)) + ")");
  }
  for (const char* kind : {"INNER", "LEFT OUTER"}) {
    const std::string text =
        std::string("SELECT d.id, q.v FROM d ") + kind + " JOIN q ON q.k = d.k NOJOINOPTIMIZE";
    SCOPED_TRACE(text);
    // q.k + 0 is neither served by the index nor held: q is read for each row of d.
    std::string plain = text;
    plain.replace(plain.find("q.k = "), 6, "q.k + 0 = ");
    const std::vector<std::string> rows = Run(text);
    EXPECT_EQ(rows.size(), std::string(kind) == "INNER" ? 36u : 48u);
    EXPECT_EQ(Run(plain), rows);
    const std::string plan = Plan(text);
    EXPECT_TRUE(Has(plan, "An index serves the join condition of the q table (q), but")) << plan;
    EXPECT_TRUE(Has(plan, kHeld)) << plan;
    EXPECT_TRUE(Has(Plan(plain), kFullRead));
  }
}

TEST_F(JoinPathTest, JoinOrderKeepsTheIndexesOfAChain) {
  // Like an order table (f) reaching a big table (g) and a chain of two small ones
  // (h, then m) through their keys: the smallest table first would read the others in
  // full, since h.mid and f.hid have no index.
  for (const char* text : {
           "CREATE TABLE f (id INTEGER, gid INTEGER, hid INTEGER, PRIMARY KEY (id))",
           "CREATE TABLE g (id INTEGER, w INTEGER, PRIMARY KEY (id))",
           "CREATE TABLE h (id INTEGER, mid INTEGER, PRIMARY KEY (id))",
           "CREATE TABLE m (id INTEGER, w INTEGER, PRIMARY KEY (id))",
       }) {
    Run(text);
  }
  for (int i = 1; i <= 40; ++i) {
    const std::string n = std::to_string(i);
    Run("INSERT INTO g VALUES (" + n + ", " + std::to_string(i * 3) + ")");
    if (i <= 20) {
      Run("INSERT INTO f VALUES (" + n + ", " + std::to_string(1 + i * 7 % 40) + ", " +
          std::to_string(1 + i % 8) + ")");
    }
    if (i <= 8) Run("INSERT INTO h VALUES (" + n + ", " + std::to_string(1 + i % 3) + ")");
    if (i <= 3) Run("INSERT INTO m VALUES (" + n + ", " + std::to_string(i * 100) + ")");
  }
  const std::string text =
      "SELECT f.id, g.w, h.id, m.w FROM f INNER JOIN g ON g.id = f.gid "
      "INNER JOIN h ON h.id = f.hid INNER JOIN m ON m.id = h.mid";
  const std::vector<std::string> rows = Run(text);
  EXPECT_EQ(rows.size(), 20u);
  EXPECT_EQ(Run(text + " NOJOINOPTIMIZE"), rows);
  const std::string plan = Plan(text);
  EXPECT_TRUE(Has(plan, "Optimized Join Ordering")) << plan;
  EXPECT_FALSE(Has(plan, kFullRead)) << plan;
}

// An IN sub-query of held integer values over an indexed column takes its rows from
// the index: the rows are those of the same table without the index, with NULL keys
// on both sides, repeated keys, values beyond the column's type, other conditions
// beside it, and the sub-query's table changed between runs of one statement.
TEST_F(JoinPathTest, InSubQueryOverAnIndexedColumnGivesTheRowsOfTheUnindexedOne) {
  Run("CREATE TABLE pi (id INTEGER, k INTEGER, n SMALLINT, c VARCHAR(4))");
  Run("INSERT INTO pi SELECT * FROM p");
  for (const char* row : {"(6, 40, 40, 'w')", "(7, -5, -5, 'v')", "(8, 10, 10, 'x')"}) {
    Run(std::string("INSERT INTO p VALUES ") + row);
    Run(std::string("INSERT INTO pi VALUES ") + row);
  }
  Run("CREATE INDEX pik ON pi (k)");
  Run("CREATE INDEX pin ON pi (n)");
  Run("CREATE INDEX piid ON pi (id)");
  // The IN goes with a condition an index answers, as the WHERE then is a filter.
  const char* texts[] = {
      "SELECT id FROM # WHERE id >= 1 AND k IN (SELECT k FROM q WHERE k IS NOT NULL)",
      "SELECT id FROM # WHERE id >= 1 AND k IN (SELECT k FROM q)",
      "SELECT id FROM # WHERE id > 0 AND n IN (SELECT big FROM q WHERE big > 20)",
      "SELECT id FROM # WHERE id > 0 AND n IN (SELECT v - 90 FROM q WHERE v > 0)",
      "SELECT id FROM # WHERE id <= 6 AND k IN (SELECT k FROM q WHERE v >= 100)",
      "SELECT id FROM # WHERE id <> 4 AND k IN (SELECT k FROM q WHERE v >= 100) AND c <> 'z'",
      "SELECT id FROM # WHERE id > 0 AND k NOT IN (SELECT k FROM q WHERE v >= 100)",
      "SELECT id FROM # WHERE id > 0 AND k IN (SELECT k FROM q WHERE v > 1000)",
      "SELECT id FROM # WHERE k IN (SELECT k FROM q WHERE v >= 100)",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const std::vector<std::string> plain = Run(Named(text, "p"));
    EXPECT_EQ(Run(Named(text, "pi")), plain);
  }
  EXPECT_EQ(Run(Named(texts[0], "pi")), (std::vector<std::string>{"1", "4", "5", "6", "8"}));
  // One statement run again after the sub-query's table lost and gained values.
  TQueryStatement indexed(*Directory);
  TQueryStatement plain(*Directory);
  indexed.Prepare(Named(texts[0], "pi"));
  plain.Prepare(Named(texts[0], "p"));
  for (const char* change : {"DELETE FROM q WHERE k = 10", "INSERT INTO q VALUES (-5, 1, 'v', 1)",
                             "UPDATE q SET k = 20 WHERE k = 40"}) {
    SCOPED_TRACE(change);
    Run(change);
    auto rows = [](TQueryStatement& statement) {
      TDataCursor* cursor = nullptr;
      std::string plan;
      statement.Execute(cursor, TStatementParams{}, false, plan);
      std::vector<std::string> read;
      if (cursor != nullptr) read = ReadRows(*cursor);
      std::sort(read.begin(), read.end());
      return read;
    };
    const std::vector<std::string> expected = rows(plain);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(rows(indexed), expected);
  }
}

TEST_F(JoinPathTest, InSubQueryOfIntegersLooksTheValuesUpInMemory) {
  struct Case {
    const char* Text;
    std::vector<std::string> Rows;
    bool Held;
  };
  const Case cases[] = {
      // NULL equals NULL: p's row 3 (all NULL) is in a result that holds a NULL, as
      // it would be in a list that holds one.
      {"SELECT id FROM p WHERE k IN (SELECT k FROM q)", {"1", "3", "4", "5"}, true},
      {"SELECT id FROM p WHERE k NOT IN (SELECT k FROM q)", {"2"}, true},
      // No NULL among q's rows with v > 100: row 3 is not in it.
      {"SELECT id FROM p WHERE n IN (SELECT k FROM q WHERE v > 100)", {"1", "4", "5"}, true},
      {"SELECT id FROM p WHERE n NOT IN (SELECT k FROM q WHERE v > 100)", {"2", "3"}, true},
      {"SELECT id FROM p WHERE k IN (SELECT big FROM q)", {"1", "3", "4", "5"}, true},
      {"SELECT id FROM p WHERE id <= 4 AND k IN (SELECT k FROM q WHERE v < 300)", {"1", "3"},
       true},
      // A text column is filtered instead.
      {"SELECT id FROM p WHERE c IN (SELECT c FROM q)", {"1", "3", "4", "5"}, false},
      {"SELECT id FROM p WHERE c NOT IN (SELECT c FROM q WHERE v > 0)", {"2", "3"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(Run(c.Text), c.Rows);
    const std::string plan = Plan(c.Text);
    EXPECT_EQ(Has(plan, "values of the sub-query held in memory"), c.Held) << plan;
    EXPECT_EQ(Has(plan, "bytes per candidate row"), !c.Held) << plan;
  }
  // The plan shows the sub-query in its brackets and, for the filter, what it costs.
  for (const char* text : {"SELECT id FROM p WHERE c IN (SELECT c FROM q WHERE v > 0) AND id <> 2",
                           "SELECT id FROM p WHERE k NOT IN (SELECT k FROM q) AND id <> 2"}) {
    SCOPED_TRACE(text);
    const std::string plan = Plan(text);
    std::string condition = text;
    condition = condition.substr(condition.find("WHERE ") + 6);
    condition = condition.substr(0, condition.find(" AND id"));
    EXPECT_TRUE(Has(plan, "Sub-Query Execution")) << plan;
    EXPECT_TRUE(Has(plan, "The expression:\n" + condition + "\n")) << plan;
    const std::size_t cost = plan.find("is estimated to cost ");
    if (std::string(text).find("c IN") != std::string::npos) {
      ASSERT_NE(cost, std::string::npos) << plan;
      EXPECT_GT(std::stoll(plan.substr(cost + 21)), 0) << plan;
    }
  }
  // Run again on the same handle after the sub-query's table changed.
  Statement->Prepare("SELECT id FROM p WHERE k IN (SELECT k FROM q)");
  for (const auto& expected : {std::vector<std::string>{"1", "3", "4", "5"},
                               std::vector<std::string>{"1", "2", "3", "4", "5"}}) {
    TDataCursor* cursor = nullptr;
    std::string plan;
    Statement->Execute(cursor, TStatementParams{}, false, plan);
    ASSERT_NE(cursor, nullptr);
    std::vector<std::string> rows = ReadRows(*cursor);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, expected);
    TQueryStatement other(*Directory);
    other.Prepare("INSERT INTO q VALUES (20, 200, 'y', 20)");
    TDataCursor* none = nullptr;
    other.Execute(none, TStatementParams{}, false, plan);
  }
}

}  // namespace
}  // namespace vizara::test
