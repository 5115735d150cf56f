// A model test of posting through a shared cursor, as the programs post: a table with
// nine secondary indexes of every kind on 1,024-byte pages (trees of several levels),
// thousands of appends, key-changing modifies and deletes, each of a row found by its
// key first; every hundred operations each index is walked both ways and compared
// with the records, and the records with a std::map of the committed rows. Page splits
// during a post raise the table's change counters; the cursor must take them for its
// own writes, never for another user's.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>

#include "engine/core/error_codes.h"
#include "tests/engine/cursor/ledger_workload.h"
#include "tests/engine/cursor/navigation_fixture.h"

namespace vizara {
namespace {

using test::CheckLedger;
using test::JoinFaults;
using test::LedgerWriter;

struct SharedPostCase {
  const char* Name;
  bool WithMemo;
  bool InTransactions;
};

class SharedPostModelTest : public test::NavigationFixture,
                            public ::testing::WithParamInterface<SharedPostCase> {};

TEST_P(SharedPostModelTest, EveryIndexMatchesTheRecords) {
  const SharedPostCase& c = GetParam();
  TDataCursor& writerCursor = Create(test::LedgerDef(c.WithMemo), "Ledger");
  ASSERT_FALSE(writerCursor.Exclusive);
  TDataCursor& checker = Open("Ledger");
  LedgerWriter writer(writerCursor, 1, 20261213u + (c.WithMemo ? 1 : 0), c.WithMemo);
  for (int i = 0; i < 1500; ++i) writer.Append();
  ASSERT_EQ(JoinFaults(CheckLedger(checker, c.WithMemo, &writer.Rows)), "");

  for (int round = 0; round < 25; ++round) {
    const bool transaction = c.InTransactions && round % 2 == 1;
    if (transaction) Directory->StartTransaction(false, nullptr);
    for (int i = 0; i < 100; ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", operation " + std::to_string(i));
      ASSERT_EQ(test::CodeOf([&] { writer.Step(); }), 0);
    }
    if (transaction) Directory->Commit(false, true, false);
    ASSERT_EQ(writer.WrongRows, 0) << "a locate landed on another record";
    ASSERT_EQ(JoinFaults(CheckLedger(checker, c.WithMemo, &writer.Rows)), "")
        << "after round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedPostModelTest,
                         ::testing::Values(SharedPostCase{"Plain", false, false},
                                           SharedPostCase{"Memo", true, false},
                                           SharedPostCase{"Transactions", false, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A second cursor of the same session posts between the first one's seek and its
// modify: the first cursor must still change the record it found, with the keys it
// had, and leave every index right.
TEST_F(SharedPostModelTest, AnotherCursorsPostsBetweenSeekAndModify) {
  TDataCursor& first = Create(test::LedgerDef(false), "Ledger");
  TDataCursor& second = Open("Ledger");
  TDataCursor& checker = Open("Ledger");
  LedgerWriter a(first, 1, 7u, false);
  LedgerWriter b(second, 2, 8u, false);
  for (int i = 0; i < 600; ++i) (i % 2 == 0 ? a : b).Append();
  for (int i = 0; i < 300; ++i) {
    const test::LedgerRow* picked = a.Pick();
    ASSERT_NE(picked, nullptr);
    test::LedgerRow row = *picked;
    const std::string oldCode = row.Code;
    ASSERT_TRUE(a.Locate(oldCode));
    std::unique_ptr<TRecord> edit = test::EditCopy(first);
    ASSERT_EQ(first.GetCurRecord(edit.get(), true), 0);
    b.Step();
    a.Make.Change(row, 0xFF);
    test::FillLedgerRecord(first, *edit, row, false, false);
    ASSERT_EQ(test::CodeOf([&] { first.ModifyRecord(*edit, true, true, false); }), 0)
        << "operation " << i;
    a.Rows.erase(oldCode);
    a.Rows[row.Code] = row;
  }
  std::map<std::string, test::LedgerRow> all = a.Rows;
  all.insert(b.Rows.begin(), b.Rows.end());
  EXPECT_EQ(JoinFaults(CheckLedger(checker, false, &all)), "");
}

// The resident size of this process, in KB; 0 where unknown.
int64_t ResidentKB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

// A transaction keeps its changed buffers within the caches' budget (what does not fit
// waits in a spill file until the commit), so its memory does not grow with its size;
// the record locks it holds take a bit each. The rows are made again for the check
// rather than kept: the test's own allocations would hide the engine's.
TEST_F(SharedPostModelTest, ALargeTransactionKeepsItsMemoryBounded) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory itself";
#endif
  constexpr int kBefore = 200;
  constexpr int kInTransaction = 20000;
  // The caches' budget and the commit's journal buffer, with room to spare; keeping
  // every changed buffer would take several times this.
  constexpr int64_t kBoundKB = 12 * 1024;
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    const std::string name = commit ? "Kept" : "Dropped";
    const uint32_t seed = commit ? 11u : 12u;
    TDataCursor& cursor = Create(test::LedgerDef(false), name);
    TDataCursor& checker = Open(name);
    cursor.SetIndexName("ByCode");
    test::LedgerRows make(1, seed);
    for (int i = 0; i < kBefore; ++i) test::AppendLedgerRow(cursor, make.NewRow(), false);

    Directory->StartTransaction(false, nullptr);
    const int64_t start = ResidentKB();
    for (int i = 0; i < kInTransaction; ++i) test::AppendLedgerRow(cursor, make.NewRow(), false);
    const int64_t during = ResidentKB();
    if (commit)
      Directory->Commit(false, true, false);
    else
      Directory->Rollback(false);
    const int64_t after = ResidentKB();
    EXPECT_LT(during - start, kBoundKB) << "resident " << start << " KB at the start, " << during
                                        << " KB in the transaction";
    EXPECT_LT(after - start, kBoundKB) << "resident " << start << " KB at the start, " << after
                                       << " KB after the transaction";

    std::map<std::string, test::LedgerRow> rows;
    test::LedgerRows again(1, seed);
    for (int i = 0; i < kBefore + (commit ? kInTransaction : 0); ++i) {
      test::LedgerRow row = again.NewRow();
      rows[row.Code] = row;
    }
    EXPECT_EQ(JoinFaults(CheckLedger(checker, false, &rows)), "");
  }
}

}  // namespace
}  // namespace vizara
