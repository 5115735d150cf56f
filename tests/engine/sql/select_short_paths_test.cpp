// The short ways a SELECT takes to its rows, checked against rows worked out here by
// brute force over the same generated data (with NULLs, and NULL equal to NULL as in
// the dialect's joins and IN): a TOP n kept in order without building the rows that
// sort after the last one kept, a joined level that reads the outer integer straight
// from the outer row (held rows, a unique key sought), and an IN sub-query answered
// from its integer values held as a bit set or a sorted list.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/engine/sql/sql_fixture.h"
#include "tests/engine/sql/sql_rows.h"

namespace vizara::test {
namespace {

using TValue = std::optional<int>;

std::string Text(const TValue& value) { return value ? std::to_string(*value) : "NULL"; }

// The dialect's equality: NULL equals NULL.
bool Same(const TValue& a, const TValue& b) { return a.has_value() == b.has_value() && (!a || *a == *b); }

std::string Literal(const TValue& value) { return value ? std::to_string(*value) : "NULL"; }

// a: 200 rows, k in 0..49 with NULLs (and a text column for the orders); b: 30 rows (held by the joins: no index on k),
// k with NULLs, w in -20..40 with NULLs, far = w * 100000 (values too spread for a bit
// set); c: 1,000 rows keyed by id (sought through its primary index).
struct TData {
  struct TRow {
    int Id;
    TValue K;
    TValue W;
  };
  std::vector<TRow> A;
  std::vector<TRow> B;
  std::vector<TRow> C;

  TData() {
    for (int id = 1; id <= 200; ++id) {
      A.push_back({id, id % 7 == 0 ? TValue() : TValue(id * 13 % 50), TValue(id % 11)});
    }
    for (int id = 1; id <= 30; ++id) {
      B.push_back({id, id % 5 == 0 ? TValue() : TValue(id * 3 % 60),
                   id % 6 == 0 ? TValue() : TValue(id * 7 % 61 - 20)});
    }
    for (int id = 1; id <= 1000; ++id) C.push_back({id, TValue(id % 40), TValue()});
  }
};

class SelectShortPathsTest : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    MustRun("CREATE TABLE a (id INTEGER, k INTEGER, w INTEGER, s VARCHAR(6), PRIMARY KEY (id))");
    MustRun("CREATE TABLE b (id INTEGER, k INTEGER, w INTEGER, far INTEGER, PRIMARY KEY (id))");
    MustRun("CREATE TABLE c (id INTEGER, k INTEGER, PRIMARY KEY (id))");
    MustRun("START TRANSACTION");
    for (const auto& row : Data.A) {
      // s: a text column with ties and NULLs, which the probe evaluates.
      const std::string text = row.Id % 4 == 0 ? "NULL" : "'x" + std::to_string(row.Id % 9) + "'";
      MustRun("INSERT INTO a (id, k, w, s) VALUES (" + std::to_string(row.Id) + ", " +
              Literal(row.K) + ", " + Literal(row.W) + ", " + text + ")");
    }
    for (const auto& row : Data.B) {
      const TValue far = row.W ? TValue(*row.W * 100000) : TValue();
      MustRun("INSERT INTO b (id, k, w, far) VALUES (" + std::to_string(row.Id) + ", " +
              Literal(row.K) + ", " + Literal(row.W) + ", " + Literal(far) + ")");
    }
    for (const auto& row : Data.C) {
      MustRun("INSERT INTO c (id, k) VALUES (" + std::to_string(row.Id) + ", " + Literal(row.K) +
              ")");
    }
    MustRun("COMMIT");
  }

  std::vector<std::string> Sorted(const std::string& text) {
    std::vector<std::string> rows = Rows(text);
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  TData Data;
};

TEST_F(SelectShortPathsTest, LeftJoinsWithNullKeysGiveTheRowsOfANestedLoop) {
  const auto findC = [&](const TValue& id) -> const TData::TRow* {
    for (const auto& row : Data.C) {
      if (Same(TValue(row.Id), id)) return &row;
    }
    return nullptr;
  };
  // a LEFT JOIN b ON b.k = a.k (held rows), then c sought by b.w (a NULL row of b
  // gives NULL, which no key of c equals).
  std::vector<std::string> held;
  std::vector<std::string> chain;
  std::vector<std::string> sought;
  std::vector<std::string> inner;
  for (const auto& a : Data.A) {
    bool matched = false;
    for (const auto& b : Data.B) {
      if (!Same(b.K, a.K)) continue;
      matched = true;
      held.push_back(std::to_string(a.Id) + "|" + std::to_string(b.Id));
      const TData::TRow* c = findC(b.W);
      chain.push_back(std::to_string(a.Id) + "|" + std::to_string(b.Id) + "|" +
                      (c != nullptr ? std::to_string(c->Id) : "NULL"));
    }
    if (!matched) {
      held.push_back(std::to_string(a.Id) + "|NULL");
      chain.push_back(std::to_string(a.Id) + "|NULL|NULL");
    }
    const TData::TRow* c = findC(a.K);
    sought.push_back(std::to_string(a.Id) + "|" + (c != nullptr ? Text(c->K) : "NULL"));
    if (c != nullptr) inner.push_back(std::to_string(a.Id) + "|" + Text(c->K));
  }
  for (auto* rows : {&held, &chain, &sought, &inner}) std::sort(rows->begin(), rows->end());
  EXPECT_EQ(Sorted("SELECT a.id, b.id FROM a LEFT OUTER JOIN b ON b.k = a.k"), held);
  EXPECT_EQ(Sorted("SELECT a.id, b.id, c.id FROM a LEFT OUTER JOIN b ON b.k = a.k "
                   "LEFT OUTER JOIN c ON c.id = b.w NOJOINOPTIMIZE"),
            chain);
  EXPECT_EQ(Sorted("SELECT a.id, c.k FROM a LEFT OUTER JOIN c ON c.id = a.k"), sought);
  EXPECT_EQ(Sorted("SELECT a.id, c.k FROM a INNER JOIN c ON a.k = c.id NOJOINOPTIMIZE"), inner);
}

TEST_F(SelectShortPathsTest, InSubQueryWithNullsAnswersAsTheDialectsEquality) {
  struct TCase {
    const char* Text;
    bool Not;
    bool Far;  // a.k * 100000 tested against b.far
  };
  const TCase cases[] = {
      {"SELECT id FROM a WHERE k IN (SELECT w FROM b)", false, false},
      {"SELECT id FROM a WHERE k NOT IN (SELECT w FROM b)", true, false},
      {"SELECT id FROM a WHERE k * 100000 IN (SELECT far FROM b)", false, true},
      {"SELECT id FROM a WHERE k * 100000 NOT IN (SELECT far FROM b)", true, true},
  };
  for (const TCase& test : cases) {
    std::vector<std::string> expected;
    for (const auto& a : Data.A) {
      const TValue tested = a.K && test.Far ? TValue(*a.K * 100000) : a.K;
      bool found = false;
      for (const auto& b : Data.B) {
        const TValue value = b.W && test.Far ? TValue(*b.W * 100000) : b.W;
        found = found || Same(tested, value);
      }
      if (found != test.Not) expected.push_back(std::to_string(a.Id));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Sorted(test.Text), expected) << test.Text;
  }
}

TEST_F(SelectShortPathsTest, TopRowsAreTheFirstRowsOfTheFullOrderWithTiesAndNulls) {
  // Plain columns (the probe's case), a calculated column (every row built), a
  // descending and a two-column order, a text order, and joins (one with rows of
  // NULLs).
  const char* selects[] = {
      "SELECT id, k, w FROM a ORDER BY k",
      "SELECT id, k, w FROM a ORDER BY w DESC, k",
      "SELECT id, k + 1, w FROM a ORDER BY w, id DESC",
      "SELECT k, id FROM a ORDER BY k DESC",
      "SELECT id, s, k FROM a ORDER BY s DESC, k",
      "SELECT a.id, b.id, b.w FROM a INNER JOIN b ON b.k = a.k ORDER BY b.w, a.id",
      "SELECT a.id, b.w FROM a LEFT OUTER JOIN b ON b.k = a.k ORDER BY b.w, a.id DESC",
  };
  for (const char* select : selects) {
    const std::vector<std::string> full = Rows(select);
    for (const int n : {0, 1, 5, 37, 199, 200, 400}) {
      const std::vector<std::string> top = Rows(std::string(select) + " TOP " + std::to_string(n));
      const std::vector<std::string> first(
          full.begin(), full.begin() + std::min<std::ptrdiff_t>(n, std::ptrdiff_t(full.size())));
      EXPECT_EQ(top, first) << select << " TOP " << n;
    }
  }
}

// A DISTINCT of copied columns passes over the rows it met before without building
// them: few values (NULLs among them), more different rows than the probe remembers,
// a condition, the rows of NULLs of a left join, and a calculated column (no probe).
TEST_F(SelectShortPathsTest, DistinctRowsAreTheDifferentRowsWithNullsAndManyValues) {
  const auto distinct = [](std::vector<std::string> rows) {
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
  };
  std::vector<std::string> k, wk, kWhere, kPlus, joined, ck;
  for (const auto& a : Data.A) {
    k.push_back(Text(a.K));
    wk.push_back(Text(a.W) + "|" + Text(a.K));
    if (a.W && *a.W > 3) kWhere.push_back(Text(a.K));
    kPlus.push_back(Text(a.K) + "|" + (a.K ? std::to_string(*a.K + 1) : "NULL"));
    bool matched = false;
    for (const auto& b : Data.B) {
      if (!Same(b.K, a.K)) continue;
      matched = true;
      joined.push_back(Text(b.W));
    }
    if (!matched) joined.push_back("NULL");
  }
  for (const auto& c : Data.C) ck.push_back(Text(c.K));
  ASSERT_GT(distinct(wk).size(), 64u);
  EXPECT_EQ(Sorted("SELECT DISTINCT k FROM a"), distinct(k));
  EXPECT_EQ(Sorted("SELECT DISTINCT w, k FROM a"), distinct(wk));
  EXPECT_EQ(Sorted("SELECT DISTINCT k FROM a WHERE w > 3"), distinct(kWhere));
  EXPECT_EQ(Sorted("SELECT DISTINCT k, k + 1 FROM a"), distinct(kPlus));
  EXPECT_EQ(Sorted("SELECT DISTINCT b.w FROM a LEFT OUTER JOIN b ON b.k = a.k"), distinct(joined));
  EXPECT_EQ(Sorted("SELECT DISTINCT k FROM c"), distinct(ck));
  // The rows kept are those met first: in file order each value's first row.
  std::vector<std::string> first;
  for (const auto& c : Data.C) {
    if (std::find(first.begin(), first.end(), Text(c.K)) == first.end()) first.push_back(Text(c.K));
  }
  EXPECT_EQ(Rows("SELECT DISTINCT k FROM c"), first);
}

// The probe copies order columns of each fixed-size type as their bytes: negative and
// fractional values, wide integers, ties and NULLs sort as the full order puts them.
TEST_F(SelectShortPathsTest, TopRowsOfEveryCopiedTypeAreTheFirstRowsOfTheFullOrder) {
  MustRun("CREATE TABLE n (id INTEGER, s SMALLINT, w WORD, l LARGEINT, f FLOAT, "
          "PRIMARY KEY (id))");
  MustRun("START TRANSACTION");
  for (int id = 1; id <= 300; ++id) {
    const std::string s = id % 9 == 0 ? "NULL" : std::to_string(id * 37 % 201 - 100);
    const std::string w = id % 10 == 0 ? "NULL" : std::to_string(id * 53 % 65000);
    const std::string l =
        id % 11 == 0 ? "NULL" : std::to_string((int64_t(id % 17) - 8) * 1000000000007LL);
    const std::string f = id % 8 == 0 ? "NULL" : std::to_string((id * 29 % 97 - 48) / 4.0);
    MustRun("INSERT INTO n (id, s, w, l, f) VALUES (" + std::to_string(id) + ", " + s + ", " + w +
            ", " + l + ", " + f + ")");
  }
  MustRun("COMMIT");
  const char* selects[] = {
      "SELECT id, s, f FROM n ORDER BY s, id",
      "SELECT id, w FROM n ORDER BY w DESC, id",
      "SELECT id, l, s FROM n ORDER BY l, s DESC, id",
      "SELECT id, f FROM n ORDER BY f DESC, id DESC",
  };
  for (const char* select : selects) {
    const std::vector<std::string> full = Rows(select);
    ASSERT_EQ(full.size(), 300u) << select;
    for (const int n : {1, 7, 150, 299}) {
      const std::vector<std::string> top = Rows(std::string(select) + " TOP " + std::to_string(n));
      const std::vector<std::string> first(full.begin(), full.begin() + n);
      EXPECT_EQ(top, first) << select << " TOP " << n;
    }
  }
}

// A row whose columns are all copied from source fields is built by those copies
// alone; a constant column beside them makes every column go its own way. The two give
// the same rows, in the same order, for every fixed-size type and text, with NULLs,
// duplicates, the rows of NULLs of an outer join and columns of two tables.
TEST_F(SelectShortPathsTest, RowsOfCopiedColumnsAreThoseOfColumnsBuiltOneByOne) {
  MustRun("CREATE TABLE n (id INTEGER, s SMALLINT, w WORD, l LARGEINT, f FLOAT, t VARCHAR(8), "
          "PRIMARY KEY (id))");
  MustRun("START TRANSACTION");
  for (int id = 1; id <= 300; ++id) {
    const std::string s = id % 9 == 0 ? "NULL" : std::to_string(id * 37 % 21 - 10);
    const std::string w = id % 10 == 0 ? "NULL" : std::to_string(id * 53 % 7);
    const std::string l =
        id % 11 == 0 ? "NULL" : std::to_string((int64_t(id % 5) - 2) * 1000000000007LL);
    const std::string f = id % 8 == 0 ? "NULL" : std::to_string((id * 29 % 9 - 4) / 4.0);
    const std::string t = id % 6 == 0   ? "NULL"
                          : id % 6 == 1 ? "''"
                                        : "'t" + std::to_string(id % 4) + " '";
    MustRun("INSERT INTO n (id, s, w, l, f, t) VALUES (" + std::to_string(id) + ", " + s + ", " +
            w + ", " + l + ", " + f + ", " + t + ")");
  }
  MustRun("COMMIT");
  const char* selects[] = {
      "SELECT id, s, w, l, f, t FROM n",
      "SELECT DISTINCT s, w FROM n",
      "SELECT DISTINCT l, f, t FROM n",
      "SELECT n.id, n.t, b.w, b.far FROM n LEFT OUTER JOIN b ON b.id = n.id",
      "SELECT DISTINCT b.k, n.w FROM n LEFT OUTER JOIN b ON b.id = n.s",
      "SELECT id, s FROM n WHERE id <= 200 UNION ALL SELECT id, s FROM n WHERE id > 100",
      "SELECT s, t FROM n WHERE id <= 200 UNION SELECT s, t FROM n WHERE id > 100",
      "SELECT w, l FROM n EXCEPT SELECT w, l FROM n WHERE w < 4",
      "SELECT t, id, f FROM n ORDER BY t, f DESC, id",
  };
  for (const char* text : selects) {
    const std::string select = text;
    // The constant goes after the columns of each member's list.
    std::string oneByOne;
    std::size_t from = 0;
    for (std::size_t at = select.find(" FROM ", from); at != std::string::npos;
         at = select.find(" FROM ", from)) {
      oneByOne += select.substr(from, at - from) + ", 0";
      from = at;
      const std::size_t next = select.find("SELECT", from);
      if (next == std::string::npos) break;
      oneByOne += select.substr(from, next - from);
      from = next;
    }
    oneByOne += select.substr(from);
    std::vector<std::string> expected = Rows(oneByOne);
    ASSERT_FALSE(expected.empty()) << oneByOne;
    for (std::string& row : expected) {
      ASSERT_GE(row.size(), 2u);
      ASSERT_EQ(row.substr(row.size() - 2), "|0") << oneByOne;
      row.resize(row.size() - 2);
    }
    EXPECT_EQ(Rows(select), expected) << select;
  }
}

}  // namespace
}  // namespace vizara::test
