// DISTINCT rows told apart in memory by the bytes of their record hash, held, past the
// memory bound and with nothing held; a canned order over long texts that share their
// first bytes (its keys sort by those bytes first); and UNION ALL rows that go into the
// result without a hash of their own, then meet later members of the chain. Each
// result is checked against the rows worked out here.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/md5.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/deferred_keys.h"
#include "engine/sql/group_memory.h"
#include "engine/sql/row_images.h"
#include "tests/engine/sql/sql_fixture.h"
#include "tests/engine/sql/sql_rows.h"

namespace vizara::test {
namespace {

constexpr int kRows = 2000;

// A text of 20 characters that shares its first 12 with every other: only the last
// ones tell them apart.
std::string TextOf(int id) {
  std::string digits = std::to_string((id * 7919) % kRows);
  return "common-head-" + std::string(8 - digits.size(), '0') + digits;
}

// k: 0..39, NULL for every eleventh row; s: NULL for every thirteenth row, else one of
// 25 texts.
std::string KeyOf(int id) { return id % 11 == 0 ? "NULL" : std::to_string(id % 40); }
std::string ShortOf(int id) {
  return id % 13 == 0 ? "NULL" : "'v" + std::to_string(id % 25) + "'";
}

// w: one of 37 texts longer than a record hash, NULL for every seventeenth row.
std::string WideOf(int id) {
  return id % 17 == 0 ? "NULL" : "'a-longer-value-" + std::to_string(id % 37) + "'";
}

class DistinctRowsTest : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    MustRun("CREATE TABLE t (id INTEGER, k INTEGER, s VARCHAR(8), name VARCHAR(30), "
            "w VARCHAR(24), PRIMARY KEY (id))");
    MustRun("START TRANSACTION");
    for (int id = 1; id <= kRows; ++id) {
      MustRun("INSERT INTO t VALUES (" + std::to_string(id) + ", " + KeyOf(id) + ", " +
              ShortOf(id) + ", '" + TextOf(id) + "', " + WideOf(id) + ")");
    }
    MustRun("COMMIT");
  }
  void TearDown() override {
    TGroupMemory::SetLimit(kDefaultLimit);
    SqlFixture::TearDown();
  }
  std::vector<std::string> RowsWithin(const std::string& text, std::size_t limit) {
    TGroupMemory::SetLimit(limit);
    std::vector<std::string> rows = Rows(text);
    TGroupMemory::SetLimit(kDefaultLimit);
    return rows;
  }

  static constexpr std::size_t kDefaultLimit = std::size_t{64} << 20;
};

TEST_F(DistinctRowsTest, DuplicatesAndNullsHeldPastTheBoundAndWithNothingHeld) {
  // The first row of each value is kept, in the order the rows came.
  std::vector<std::string> expected;
  std::set<std::string> seen;
  for (int id = 1; id <= kRows; ++id) {
    std::string k = KeyOf(id);
    std::string s = ShortOf(id);
    if (s != "NULL") s = s.substr(1, s.size() - 2);
    const std::string row = k + "|" + s;
    if (seen.insert(row).second) expected.push_back(row);
  }
  const std::string text = "SELECT DISTINCT k, s FROM t";
  const std::vector<std::string> held = RowsWithin(text, kDefaultLimit);
  std::vector<std::string> sortedHeld = held;
  std::vector<std::string> sortedExpected = expected;
  std::sort(sortedHeld.begin(), sortedHeld.end());
  std::sort(sortedExpected.begin(), sortedExpected.end());
  EXPECT_EQ(sortedHeld, sortedExpected);
  EXPECT_EQ(RowsWithin(text, 0), held) << "nothing held";
  EXPECT_EQ(RowsWithin(text, 2000), held) << "bound reached part of the way";
  // Every row distinct: each is kept.
  EXPECT_EQ(RowsWithin("SELECT DISTINCT name FROM t", 0).size(), std::size_t(kRows));
  // Rows longer than their record hash are held by their hashes once they pass the
  // bound, and the holder is full only when those pass it too: duplicates met after
  // the turn are still found.
  const std::string wide = "SELECT DISTINCT w, k FROM t";
  const std::vector<std::string> wideRows = RowsWithin(wide, kDefaultLimit);
  std::set<std::string> wideExpected;
  for (int id = 1; id <= kRows; ++id) {
    std::string w = WideOf(id);
    if (w != "NULL") w = w.substr(1, w.size() - 2);
    wideExpected.insert(w + "|" + KeyOf(id));
  }
  EXPECT_EQ(std::set<std::string>(wideRows.begin(), wideRows.end()), wideExpected);
  EXPECT_EQ(wideRows.size(), wideExpected.size());
  for (const std::size_t limit : {std::size_t(0), std::size_t(3000), std::size_t(30000)}) {
    EXPECT_EQ(RowsWithin(wide, limit), wideRows) << limit;
  }
  const std::vector<std::string> names = RowsWithin("SELECT DISTINCT name FROM t", kDefaultLimit);
  for (const std::size_t limit : {std::size_t(4000), std::size_t(40000), std::size_t(70000)}) {
    EXPECT_EQ(RowsWithin("SELECT DISTINCT name FROM t", limit), names) << limit;
  }
}

// Past the bound the rows held stay, to be looked up, where few rows are still to come
// (a later row of a value held before the bound goes no further), and go into the runs
// otherwise; the rows set aside keep the first of each value among them. Bounds that
// fall before, among and after the values' first rows (short rows held by their bytes,
// long ones by their hashes, NULLs in both) give the first row of each value, in the
// order the rows came.
TEST_F(DistinctRowsTest, RowsPastTheBoundMeetTheRowsHeldBeforeIt) {
  struct TCase {
    std::string Text;
    std::function<std::string(int)> Row;
  };
  const auto bare = [](std::string text) {
    return text == "NULL" ? text : text.substr(1, text.size() - 2);
  };
  const std::vector<TCase> cases = {
      {"SELECT DISTINCT k, s FROM t", [&](int id) { return KeyOf(id) + "|" + bare(ShortOf(id)); }},
      {"SELECT DISTINCT w, k FROM t", [&](int id) { return bare(WideOf(id)) + "|" + KeyOf(id); }},
      {"SELECT DISTINCT s FROM t", [&](int id) { return bare(ShortOf(id)); }},
  };
  for (const TCase& c : cases) {
    std::vector<std::string> expected;
    std::set<std::string> seen;
    for (int id = 1; id <= kRows; ++id) {
      if (seen.insert(c.Row(id)).second) expected.push_back(c.Row(id));
    }
    for (const std::size_t limit : {std::size_t(0), std::size_t(300), std::size_t(1500),
                                    std::size_t(6000), std::size_t(25000), std::size_t(40000),
                                    kDefaultLimit}) {
      EXPECT_EQ(RowsWithin(c.Text, limit), expected) << c.Text << " within " << limit;
    }
  }
}

// A DISTINCT without a limit appends its rows in one run; one with a limit it never
// reaches (TOP) appends them one by one. The two give the same result: its rows in
// order both ways, record numbers, record IDs and record hashes, in memory, past the
// bound and with nothing held, ordered by the source and by a column, and the result
// takes an edit and a delete afterwards.
TEST_F(DistinctRowsTest, RowsAppendedInOneRunAreThoseAppendedOneByOne) {
  struct Look {
    std::vector<std::string> Rows;
    std::vector<std::string> Backward;
    std::vector<int32_t> IDs;
    int32_t Count = 0;
    bool operator==(const Look&) const = default;
  };
  const auto look = [this](const std::string& text, std::size_t limit) {
    TGroupMemory::SetLimit(limit);
    TDataCursor* cursor = MustRun(text).Cursor;
    TGroupMemory::SetLimit(kDefaultLimit);
    Look seen;
    if (cursor == nullptr) return seen;
    std::unique_ptr<TRecord> record = cursor->MakeRecordBuffer();
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.get()) == 0) {
      seen.Rows.push_back(RowText(*cursor, *record));
      EXPECT_EQ(cursor->GetRecordNumber(), int32_t(seen.Rows.size())) << text;
      seen.IDs.push_back(TDataCursor::GetRecordID(*record));
      if (!Remote()) {
        TMD5Digest computed{};
        cursor->ComputeRecordHash(*record, computed);
        TMD5Digest stored = TDataCursor::GetRecordHash(*record);
        EXPECT_EQ(stored, computed) << text << " row " << seen.Rows.size();
      }
    }
    cursor->SetToEnd();
    while (cursor->GetPriorRecord(record.get()) == 0) {
      seen.Backward.push_back(RowText(*cursor, *record));
    }
    seen.Count = cursor->GetRecordCount();
    // The result is the reader's: a row edited and one deleted stay so.
    if (!Remote() && seen.Count > 2) {
      cursor->SetToBegin();
      EXPECT_EQ(cursor->GetNextRecord(record.get()), 0);
      EXPECT_EQ(cursor->GetCurRecord(record.get(), true), 0);
      cursor->DeleteRecord(*record, false);
      EXPECT_EQ(cursor->GetRecordCount(), seen.Count - 1) << text;
      EXPECT_EQ(ReadRows(*cursor),
                std::vector<std::string>(seen.Rows.begin() + 1, seen.Rows.end()))
          << text;
    }
    return seen;
  };
  for (const char* text : {"SELECT DISTINCT k, s FROM t", "SELECT DISTINCT name FROM t",
                           "SELECT DISTINCT w, k FROM t ORDER BY k",
                           "SELECT DISTINCT id, s FROM t"}) {
    for (const std::size_t limit : {kDefaultLimit, std::size_t(2000), std::size_t(0)}) {
      const Look run = look(text, limit);
      const Look oneByOne = look(std::string(text) + " TOP 100000", limit);
      EXPECT_FALSE(run.Rows.empty()) << text;
      EXPECT_EQ(run.Rows.size(), std::size_t(run.Count)) << text;
      EXPECT_EQ(run.Backward, std::vector<std::string>(run.Rows.rbegin(), run.Rows.rend()))
          << text;
      EXPECT_TRUE(run == oneByOne) << text << " within " << limit;
    }
  }
}

TEST_F(DistinctRowsTest, SetOperationsOverLongRowsPastTheBound) {
  // Names of 701..1300 twice, less one row for each of 1001..2000.
  const std::string text =
      "SELECT name FROM t WHERE id <= 1300 UNION ALL SELECT name FROM t WHERE id > 700 "
      "EXCEPT ALL SELECT name FROM t WHERE id > 1000";
  const std::vector<std::string> held = RowsWithin(text, kDefaultLimit);
  EXPECT_EQ(held.size(), 1600U);
  const std::string united =
      "SELECT name FROM t WHERE id <= 1300 UNION SELECT name FROM t WHERE id > 700";
  const std::string kept =
      "SELECT name FROM t WHERE id <= 1300 INTERSECT ALL SELECT name FROM t WHERE id > 700";
  EXPECT_EQ(RowsWithin(united, kDefaultLimit).size(), std::size_t(kRows));
  EXPECT_EQ(RowsWithin(kept, kDefaultLimit).size(), 600U);
  for (const std::size_t limit : {std::size_t(0), std::size_t(20000)}) {
    EXPECT_EQ(RowsWithin(text, limit), held) << limit;
    EXPECT_EQ(RowsWithin(united, limit), RowsWithin(united, kDefaultLimit)) << limit;
    EXPECT_EQ(RowsWithin(kept, limit), RowsWithin(kept, kDefaultLimit)) << limit;
  }
}

// The keys of a result's indexes go to runs in a file once a small batch fills, and
// are merged into one build: the rows, and their order through the result's index, are
// those of a result whose keys were all held at once.
// Rows longer than their record hash, held by their bytes with the hash each was given
// kept beside them: the rows are found again before and after the holder turns to
// hashes, and the keys drained are the hashes a holder that works them out again gives.
TEST_F(DistinctRowsTest, HashesKeptBesideHeldRowsAreTheRowsHashes) {
  if (Remote()) GTEST_SKIP() << "the rows are held beside a local result";
  RunResult result = MustRun("SELECT name, w FROM t");
  ASSERT_NE(result.Cursor, nullptr);
  TDataCursor& cursor = *result.Cursor;
  std::vector<std::unique_ptr<TRecord>> rows;
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.get()) == 0) {
    rows.push_back(cursor.MakeRecordBuffer());
    rows.back()->Data = record->Data;
  }
  ASSERT_EQ(rows.size(), std::size_t(kRows));
  // The rows take several times the bound: the holders turn to hashes early on.
  TGroupMemory::SetLimit(std::size_t(50) << 10);
  TRowImages kept(cursor, false, false, true);
  TRowImages worked(cursor, false, false, false);
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      bool added = false;
      TMD5Digest hash{};
      const std::size_t entry = kept.FindOrAdd(*rows[i], added, &hash);
      EXPECT_EQ(added, pass == 0) << "row " << i;
      if (pass == 0) {
        TMD5Digest computed{};
        cursor.ComputeRecordHash(*rows[i], computed);
        EXPECT_EQ(hash, computed) << "row " << i;
      }
      EXPECT_EQ(kept.Find(*rows[i]), entry) << "row " << i;
      bool alsoAdded = false;
      worked.FindOrAdd(*rows[i], alsoAdded);
    }
  }
  TGroupMemory::SetLimit(kDefaultLimit);
  std::vector<TMD5Digest> keptKeys;
  std::vector<TMD5Digest> workedKeys;
  kept.Drain([&](const TMD5Digest& key, int64_t) { keptKeys.push_back(key); });
  worked.Drain([&](const TMD5Digest& key, int64_t) { workedKeys.push_back(key); });
  EXPECT_EQ(keptKeys.size(), rows.size());
  EXPECT_EQ(keptKeys, workedKeys);
}

TEST_F(DistinctRowsTest, ResultKeysFromSpilledRunsMatchKeysHeldAtOnce) {
  const std::vector<std::string> texts = {
      "SELECT DISTINCT name FROM t ORDER BY name",
      "SELECT DISTINCT w, k FROM t ORDER BY w DESC, k",
      "SELECT DISTINCT k, s FROM t",
      "SELECT name FROM t WHERE id <= 1300 UNION SELECT name FROM t WHERE id > 700 ORDER BY 1",
  };
  std::vector<std::vector<std::string>> whole;
  for (const std::string& text : texts) whole.push_back(Rows(text));
  std::vector<std::string> names;
  for (int id = 1; id <= kRows; ++id) names.push_back(TextOf(id));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(whole[0], names);
  // Batches of 8 KB: the keys of each result go to many runs.
  TDataEngine& engine = *DataEngine();
  const int32_t budget = engine.MaxTableIndexBufferSize;
  engine.MaxTableIndexBufferSize = 8192;
  TDeferredKeys::SetLeastRunBytes(0);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(Rows(texts[i]), whole[i]) << texts[i];
    EXPECT_EQ(RowsWithin(texts[i], 3000), whole[i]) << texts[i] << " past the bound";
  }
  TDeferredKeys::SetLeastRunBytes(std::size_t(1) << 20);
  engine.MaxTableIndexBufferSize = budget;
}

TEST_F(DistinctRowsTest, KeysThatShareTheirFirstBytesSortWhole) {
  std::vector<std::string> expected;
  for (int id = 1; id <= kRows; ++id) expected.push_back(TextOf(id));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Rows("SELECT name FROM t ORDER BY name"), expected);
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(Rows("SELECT name FROM t ORDER BY name DESC"), expected);
}

TEST_F(DistinctRowsTest, UnionAllRowsMeetLaterMembers) {
  // Rows 1..1200 and 801..2000 of k: those of 801..1200 twice.
  const std::string low = "SELECT k FROM t WHERE id <= 1200";
  const std::string high = "SELECT k FROM t WHERE id > 800";
  std::map<std::string, int> counts;
  for (int id = 1; id <= 1200; ++id) ++counts[KeyOf(id)];
  for (int id = 801; id <= kRows; ++id) ++counts[KeyOf(id)];
  EXPECT_EQ(Rows(low + " UNION ALL " + high).size(), std::size_t(kRows + 400));
  // Ordered by t's key: two runs of keys in order, merged into one.
  std::vector<std::string> byKey;
  for (int id = 1; id <= 1200; ++id) byKey.push_back(std::to_string(id) + "|" + KeyOf(id));
  for (int id = 801; id <= kRows; ++id) byKey.push_back(std::to_string(id) + "|" + KeyOf(id));
  std::stable_sort(byKey.begin(), byKey.end(), [](const std::string& a, const std::string& b) {
    return std::stoi(a) < std::stoi(b);
  });
  EXPECT_EQ(Rows("SELECT id, k FROM t WHERE id <= 1200 UNION ALL SELECT id, k FROM t WHERE id > 800 "
                 "UNION ALL SELECT id, k FROM t WHERE id > 1500 AND id <= 1400"),
            byKey);
  // The rows UNION ALL put in lose their duplicates to a later UNION, and go one for
  // one against the rows of a later EXCEPT ALL.
  EXPECT_EQ(Rows(low + " UNION ALL " + high + " UNION SELECT k FROM t WHERE id = 1").size(),
            counts.size());
  std::size_t left = 0;
  std::map<std::string, int> taken = counts;
  for (int id = 1; id <= 400; ++id) --taken[KeyOf(id)];
  for (const auto& [value, count] : taken) left += std::size_t(std::max(count, 0));
  EXPECT_EQ(
      Rows(low + " UNION ALL " + high + " EXCEPT ALL SELECT k FROM t WHERE id <= 400").size(),
      left);
  std::set<std::string> few;
  for (int id = 1; id <= 40; ++id) few.insert(KeyOf(id));
  EXPECT_EQ(
      Rows(low + " UNION ALL " + high + " INTERSECT SELECT k FROM t WHERE id <= 40").size(),
      few.size());
}

// A set operation whose first step is taken on the first query's rows as they come (a
// row it drops is never added) gives the rows, the order and the record IDs of one
// that adds every row and deletes the dropped ones afterwards (as a run that writes a
// plan, or whose progress is followed, does): streamed and tabled members, NULLs and
// duplicates, the ALL forms, chains, and results ordered by the source's record IDs.
TEST_F(DistinctRowsTest, FirstRowsDroppedAsTheyComeKeepTheirRecordIDs) {
  const auto rowsWithIDs = [&](const std::string& text, bool plan, bool followed) {
    if (followed) {
      Statement->SetQueryProgressCallback(nullptr, [](void*, uint16_t, bool&) {});
    }
    Statement->Prepare(text);
    TDataCursor* cursor = nullptr;
    std::string planText;
    EXPECT_TRUE(Statement->Execute(cursor, TStatementParams{}, plan, planText)) << text;
    Statement->SetQueryProgressCallback(nullptr, nullptr);
    std::vector<std::string> rows;
    if (cursor == nullptr) return rows;
    const std::vector<std::string> values = ReadRows(*cursor);
    std::unique_ptr<TRecord> record = cursor->MakeRecordBuffer();
    cursor->SetToBegin();
    for (std::size_t i = 0; cursor->GetNextRecord(record.get()) == 0; ++i) {
      rows.push_back(values.at(i) + "#" + std::to_string(TDataCursor::GetRecordID(*record)));
    }
    return rows;
  };
  const std::string plain = "SELECT id, k, s FROM t WHERE id <= 1300";
  const std::string keyed = "SELECT id, k, s FROM t WHERE id > 700";  // streams
  const std::string tabled = "SELECT id + 0, k, s FROM t WHERE id > 700";
  const std::string values = "SELECT k, s FROM t WHERE id <= 1300";  // no key of t
  const std::string others = "SELECT k, s FROM t WHERE id > 1900";
  const std::vector<std::string> statements = {
      plain + " UNION " + keyed,
      plain + " UNION " + tabled,
      plain + " EXCEPT " + keyed,
      plain + " EXCEPT ALL " + tabled,
      plain + " INTERSECT " + keyed,
      plain + " INTERSECT ALL " + tabled,
      values + " UNION " + others,
      values + " EXCEPT " + others,
      values + " EXCEPT ALL " + others,
      values + " INTERSECT " + others,
      values + " INTERSECT ALL " + others,
      values + " EXCEPT ALL " + others + " UNION ALL " + others,
      plain + " EXCEPT " + keyed + " UNION ALL " + tabled + " UNION " + plain,
  };
  for (const std::string& text : statements) {
    const std::vector<std::string> asTheyCome = rowsWithIDs(text, false, false);
    EXPECT_FALSE(asTheyCome.empty()) << text;
    EXPECT_EQ(rowsWithIDs(text, true, false), asTheyCome) << text << " (with a plan)";
    EXPECT_EQ(rowsWithIDs(text, false, true), asTheyCome) << text << " (progress followed)";
  }
}

}  // namespace
}  // namespace vizara::test
