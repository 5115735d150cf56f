// Limits, batches and rights of SELECT, INSERT, UPDATE and DELETE: the row limits
// count result rows, a statement's own transaction commits in batches and keeps only
// what it committed when it fails or is stopped, integer sums do not wrap, and
// SELECT INTO asks for the rights of making and replacing a table.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/error_codes.h"
#include "platform/byte_codec.h"
#include "tests/engine/sql/sql_fixture.h"
#include "tests/engine/sql/sql_rows.h"

namespace vizara::test {
namespace {

// Runs SQL text through the one Statement of the fixture and compares the rows, error code,
// Completed flag and RowsAffected with fixed values. Rows goes through MustRun and Run, and Count
// goes through Rows. Because the tests use the same Statement for setting up, changing and
// checking, a row limit or progress callback stays in force for later texts until it is set again,
// and RowsAffected has to be read before the next statement runs. Many tests start from
// MakeNumbers, whose remainders of 3 give groups of known size.
class ChangeStatementTest : public SqlFixture {
 protected:
  RunResult Run(const std::string& text) { return RunStatement(*Statement, text); }
  // Reports a failure with EXPECT and goes on, since an ASSERT cannot be used in a method that
  // returns a value. A failed setup step therefore shows up here first and may cause further
  // mismatches later in the test.
  RunResult MustRun(const std::string& text) {
    RunResult result = Run(text);
    EXPECT_EQ(result.Code, 0) << text << ": " << result.Message;
    return result;
  }
  // A statement without a cursor gives an empty list, the same as a query that finds no rows.
  std::vector<std::string> Rows(const std::string& text) {
    RunResult result = MustRun(text);
    return result.Cursor != nullptr ? ReadRows(*result.Cursor) : std::vector<std::string>{};
  }
  std::string Count(const std::string& table) {
    const auto rows = Rows("SELECT COUNT(*) FROM " + table);
    return rows.empty() ? std::string() : rows.front();
  }
  // t holds a = 1..count, c = a mod 3.
  void MakeNumbers(int32_t count, bool indexed) {
    MustRun("CREATE TABLE t (a INTEGER, c INTEGER)");
    // Made before the rows, so every INSERT below also has to maintain the index.
    if (indexed) MustRun("CREATE INDEX ia ON t (a)");
    // The ascending order matters: the batch tests select from t without ORDER BY and work out
    // from this order which row fails and which batches were committed before it.
    for (int32_t i = 1; i <= count; ++i) {
      MustRun("INSERT INTO t VALUES (" + std::to_string(i) + ", " + std::to_string(i % 3) + ")");
    }
  }
};

TEST_F(ChangeStatementTest, TheMaximumRowCountLimitsResultRowsNotTheRowsThatFeedThem) {
  MakeNumbers(10, true);
  Statement->SetMaxRowCount(5);
  // All ten rows feed the sum (1 + ... + 10 = 55) although the limit is 5; a limit on the rows
  // read would give 15 and 5.
  EXPECT_EQ(Rows("SELECT SUM(a), COUNT(*) FROM t"), std::vector<std::string>{"55|10"});
  EXPECT_EQ(Rows("SELECT c, COUNT(*) FROM t GROUP BY c"),
            (std::vector<std::string>{"0|3", "1|4", "2|3"}));
  Statement->SetMaxRowCount(2);
  // Three groups exist and two are returned, each with its full sum: 3 + 6 + 9 = 18 and 1 + 4 + 7
  // + 10 = 22.
  EXPECT_EQ(Rows("SELECT c, SUM(a) FROM t GROUP BY c"),
            (std::vector<std::string>{"0|18", "1|22"}));
  // The limit applies after the descending sort, so 2 and 1 stay and 0 is cut.
  EXPECT_EQ(Rows("SELECT DISTINCT c FROM t ORDER BY c DESC"), (std::vector<std::string>{"2", "1"}));
  // A live result is limited too: it is made as a result table of its own.
  Statement->RequestLive = true;
  EXPECT_EQ(Rows("SELECT a FROM t WHERE a > 3").size(), 2u);
  EXPECT_FALSE(Statement->LiveResult);
  // A limit of -1 lifts the restriction: all seven rows from 4 to 10 come back, and the result can
  // be live again.
  Statement->SetMaxRowCount(-1);
  EXPECT_EQ(Rows("SELECT a FROM t WHERE a > 3").size(), 7u);
  EXPECT_TRUE(Statement->LiveResult);
}

TEST_F(ChangeStatementTest, TopWithDistinctKeepsTopRowsAlsoWhenAnIndexGivesTheOrder) {
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed);
    MakeNumbers(9, indexed);
    // Doubles the table so that each value occurs twice. If TOP 3 counted rows before duplicates
    // were dropped, 1, 1, 2 would leave two values instead of three.
    MustRun("INSERT INTO t SELECT * FROM t");
    EXPECT_EQ(Rows("SELECT DISTINCT a FROM t ORDER BY a TOP 3"),
              (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(Rows("SELECT DISTINCT a FROM t ORDER BY a DESC TOP 2"),
              (std::vector<std::string>{"9", "8"}));
    // MakeNumbers creates t again in the second round, so the table has to be gone by then.
    MustRun("DROP TABLE t");
  }
}

TEST_F(ChangeStatementTest, SumsOfSmallIntegersDoNotWrap) {
  MustRun("CREATE TABLE s (v SMALLINT, w WORD)");
  // The largest values of both types. Doubled 17 times, the row becomes 131072 rows, and 32767 *
  // 131072 = 4294836224, which 32 signed bits cannot hold.
  MustRun("INSERT INTO s VALUES (32767, 65535)");
  // 2^17 rows: their sums pass 2^31 many times over.
  for (int i = 0; i < 17; ++i) MustRun("INSERT INTO s SELECT * FROM s");
  EXPECT_EQ(Rows("SELECT SUM(v), SUM(w), AVG(v), COUNT(*) FROM s"),
            std::vector<std::string>{"4294836224|8589803520|32767|131072"});
}

TEST_F(ChangeStatementTest, ACommitIntervalOfZeroCommitsEveryRow) {
  MakeNumbers(6, false);
  MustRun("CREATE TABLE k (a INTEGER, PRIMARY KEY (a))");
  // The key that the SELECT below collides with; its condition holds for all six rows of t.
  MustRun("INSERT INTO k VALUES (4)");
  // Row 4 of the SELECT meets the key already there.
  const RunResult failed = Run("INSERT INTO k SELECT a FROM t WHERE a <> 4 OR a = 4 COMMIT INTERVAL 0");
  EXPECT_EQ(failed.Code, VIZARA_KEYVIOL);
  // An error reply carries no row count: a remote failure reports none.
  EXPECT_EQ(Statement->RowsAffected, Remote() ? 0 : 3);
  // Rows 1, 2 and 3 were committed one at a time before row 4 failed. The 4 in the list is the row
  // inserted beforehand, and 5 and 6 were never reached.
  EXPECT_EQ(Rows("SELECT a FROM k ORDER BY a"), (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST_F(ChangeStatementTest, AFailedChangeKeepsAndCountsOnlyItsCommittedBatches) {
  MakeNumbers(10, false);
  MustRun("CREATE TABLE k (a INTEGER, PRIMARY KEY (a))");
  MustRun("INSERT INTO k VALUES (7)");
  // Rows 1 to 4 form a committed batch. Rows 5 and 6 are in the open batch when 7 meets the
  // existing key, so they are undone with it.
  const RunResult failed = Run("INSERT INTO k SELECT a FROM t COMMIT INTERVAL 4");
  EXPECT_EQ(failed.Code, VIZARA_KEYVIOL);
  EXPECT_EQ(Statement->RowsAffected, Remote() ? 0 : 4);
  // Four committed rows and the 7 that was there before.
  EXPECT_EQ(Count("k"), "5");
  // Without an interval the whole statement is one batch: nothing stays.
  MustRun("DELETE FROM k WHERE a <> 7");
  EXPECT_EQ(Run("INSERT INTO k SELECT a FROM t").Code, VIZARA_KEYVIOL);
  EXPECT_EQ(Statement->RowsAffected, 0);
  EXPECT_EQ(Count("k"), "1");
  // Inside the caller's transaction the failed statement's rows wait for the caller.
  MustRun("START TRANSACTION");
  EXPECT_EQ(Run("INSERT INTO k SELECT a FROM t").Code, VIZARA_KEYVIOL);
  // Whatever the failed statement left in the open transaction goes here, so the count is back to
  // the single row 7.
  MustRun("ROLLBACK");
  EXPECT_EQ(Count("k"), "1");
}

TEST_F(ChangeStatementTest, InsertSelectLeavesEveryIndexWholeAtEachCommit) {
  MakeNumbers(40, false);
  MustRun("CREATE TABLE k (a INTEGER, c INTEGER, PRIMARY KEY (a))");
  MustRun("CREATE INDEX kc ON k (c)");
  // Key 25 makes the later INSERT fail at a known row. Its c is 9 and not 25 mod 3 = 1, so this
  // row stays out of the lists for c = 1.
  MustRun("INSERT INTO k VALUES (25, 9)");
  // The rows of c = 1 found through the index on c, and by a condition no index serves.
  auto throughIndex = [&] { return Rows("SELECT a FROM k WHERE c = 1 ORDER BY a"); };
  auto byScan = [&] { return Rows("SELECT a FROM k WHERE c + 0 = 1 ORDER BY a"); };
  // Row 25 fails after four batches of six.
  EXPECT_EQ(Run("INSERT INTO k SELECT a, c FROM t COMMIT INTERVAL 6").Code, VIZARA_KEYVIOL);
  // Four batches of six are 24 rows, plus row 25 from before.
  EXPECT_EQ(Count("k"), "25");
  EXPECT_EQ(throughIndex(), (std::vector<std::string>{"1", "4", "7", "10", "13", "16", "19", "22"}));
  EXPECT_EQ(throughIndex(), byScan());
  MustRun("DELETE FROM k");
  MustRun("INSERT INTO k SELECT a, c FROM t");
  // The values 1, 4, ..., 40 are 14 rows.
  EXPECT_EQ(throughIndex().size(), 14u);
  EXPECT_EQ(throughIndex(), byScan());
  // A statement that reads the table it fills finds the rows it appended by then.
  MustRun("INSERT INTO k SELECT a + 100, c FROM k WHERE c = 1");
  // The 14 new rows have c = 1 as well and so meet the condition that selects them. A total of 28
  // shows that each source row was copied once and that the new ones did not feed the statement
  // again.
  EXPECT_EQ(throughIndex().size(), 28u);
  EXPECT_EQ(throughIndex(), byScan());
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM k WHERE c = 2"), std::vector<std::string>{"13"});
}

TEST_F(ChangeStatementTest, AStoppedChangeReportsFailureAndKeepsItsCommittedBatches) {
  MakeNumbers(100, false);
  MustRun("CREATE TABLE k (a INTEGER)");
  // Asks for the stop once half the work is reported; the flag is handed back through the
  // reference parameter.
  Statement->SetQueryProgressCallback(nullptr, [](void*, uint16_t percent, bool& abort) {
    abort = percent >= 50;
  });
  const RunResult stopped = Run("INSERT INTO k SELECT a FROM t COMMIT INTERVAL 7");
  // A stop is not an error: the code stays 0, and Completed is what tells it from a full run.
  EXPECT_EQ(stopped.Code, 0);
  EXPECT_FALSE(stopped.Completed);
  const int32_t kept = Statement->RowsAffected;
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 100);
  // Only whole batches of 7 survive. The exact number is left open because it depends on when
  // progress is reported.
  EXPECT_EQ(kept % 7, 0);
  // Without this the callback would also be asked during the statements below and could stop the
  // UPDATE.
  Statement->SetQueryProgressCallback(nullptr, nullptr);
  EXPECT_EQ(Count("k"), std::to_string(kept));
  const RunResult update = Run("UPDATE k SET a = a + 1000");
  EXPECT_TRUE(update.Completed);
  EXPECT_EQ(Statement->RowsAffected, kept);
}

TEST_F(ChangeStatementTest, ParametersAreTypedWithTheValuesOfEachRun) {
  MakeNumbers(6, true);
  std::vector<FieldDescriptor> descriptors(1);
  descriptors[0].DataType = kTypeInteger;
  descriptors[0].PhysicalSize = 4;
  // One leading byte, set to 1 below, and the four bytes of the integer make up the five bytes.
  std::vector<uint8_t> record(5, 0);
  record[0] = 1;
  // Rewrites the value in the shared record and executes again without a new Prepare, so a second
  // run that kept the first value would return 5 and 6 again.
  auto run = [&](int32_t value) {
    PutI32(&record[1], value);
    TDataCursor* cursor = nullptr;
    std::string plan;
    Statement->Execute(cursor, TStatementParams{descriptors, record, nullptr}, false, plan);
    return cursor != nullptr ? ReadRows(*cursor) : std::vector<std::string>{};
  };
  Statement->Prepare("SELECT a FROM t WHERE a > ? ORDER BY a");
  EXPECT_EQ(run(4), (std::vector<std::string>{"5", "6"}));
  EXPECT_EQ(run(5), (std::vector<std::string>{"6"}));
  Statement->Prepare("UPDATE t SET c = ? WHERE a = 2");
  run(77);
  EXPECT_EQ(Rows("SELECT c FROM t WHERE a = 2"), std::vector<std::string>{"77"});
}

TEST_F(ChangeStatementTest, AStoppedSelectKeepsTheRowsMadeSoFar) {
  MakeNumbers(100, false);
  Session->SetProgressSteps(10);
  std::vector<uint16_t> seen;
  // Collects the reported percentages as well as asking for the stop; seen is captured by
  // reference and cleared before the full run.
  Statement->SetQueryProgressCallback(nullptr, [&](void*, uint16_t percent, bool& abort) {
    seen.push_back(percent);
    abort = percent >= 50;
  });
  const RunResult stopped = Run("SELECT a FROM t ORDER BY a");
  EXPECT_EQ(stopped.Code, 0);
  EXPECT_FALSE(stopped.Completed);
  EXPECT_GT(Statement->RowsAffected, 0);
  EXPECT_LT(Statement->RowsAffected, 100);
  // Leaves the abort flag untouched, so this run goes to its end and its last report has to be
  // 100.
  Statement->SetQueryProgressCallback(nullptr, [&](void*, uint16_t percent, bool&) {
    seen.push_back(percent);
  });
  seen.clear();
  const RunResult whole = Run("SELECT a FROM t ORDER BY a");
  EXPECT_TRUE(whole.Completed);
  EXPECT_EQ(Statement->RowsAffected, 100);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100);
}

TEST_F(ChangeStatementTest, IdentityIsTheLastAutoIncrementValueAnInsertMade) {
  MustRun("CREATE TABLE ai (id AUTOINC, v INTEGER)");
  MustRun("INSERT INTO ai (v) VALUES (5)");
  MustRun("INSERT INTO ai (v) VALUES (6)");
  EXPECT_EQ(Rows("SELECT @@IDENTITY"), std::vector<std::string>{"2"});
  EXPECT_EQ(Rows("SELECT id, v FROM ai ORDER BY id"), (std::vector<std::string>{"1|5", "2|6"}));
}

TEST_F(ChangeStatementTest, AResultIsSavedAsATableOfItsOwn) {
  MakeNumbers(6, false);
  MustRun("SELECT a, c FROM t WHERE a > 2 ORDER BY a DESC");
  // Saves the result the statement holds from the SELECT just above, so no other statement may run
  // in between.
  Statement->SaveResult(FolderDatabase(), "saved");
  EXPECT_EQ(Rows("SELECT a, c FROM saved ORDER BY a"),
            (std::vector<std::string>{"3|0", "4|1", "5|2", "6|0"}));
}

TEST_F(ChangeStatementTest, ADeleteOverTwoTablesRemovesOnlyTheJoinedRows) {
  MakeNumbers(3, false);
  MustRun("CREATE TABLE u (a INTEGER)");
  // u is still empty, so no pair exists and nothing may be deleted.
  MustRun("DELETE FROM t, u WHERE t.a = u.a");
  EXPECT_EQ(Count("t"), "3");
  MustRun("INSERT INTO u VALUES (2)");
  MustRun("INSERT INTO u VALUES (2)");
  MustRun("DELETE FROM t, u WHERE t.a = u.a");
  // Row 2 of t meets two rows of u but is deleted and counted once. Rows go from t, the first
  // table named, while u keeps both of its rows.
  EXPECT_EQ(Statement->RowsAffected, 1);
  EXPECT_EQ(Count("t"), "2");
  EXPECT_EQ(Count("u"), "2");
}

// A change over a join of the table with itself joins each row with the other rows as
// they were before the statement: the rows it changed before do not count.
TEST_F(ChangeStatementTest, AChangeOverTheTableJoinedWithItselfSeesTheRowsAsTheyWere) {
  MustRun("CREATE TABLE q (id INTEGER, v INTEGER, PRIMARY KEY (id))");
  for (int i = 1; i <= 6; ++i) MustRun("INSERT INTO q VALUES (" + std::to_string(i) + ", 1)");
  // Row 1 has no predecessor and stays. Rows 2 to 6 each read the old 1 of the row before and
  // become 11; if row 3 saw the new 11 of row 2, the condition r.v < 5 would leave it out.
  MustRun("UPDATE q SET v = r.v + 10 FROM q JOIN q AS r ON r.id = q.id - 1 WHERE r.v < 5");
  EXPECT_EQ(Statement->RowsAffected, 5);
  EXPECT_EQ(Rows("SELECT id, v FROM q ORDER BY id"),
            (std::vector<std::string>{"1|1", "2|11", "3|11", "4|11", "5|11", "6|11"}));
  // Row 2 stays because its predecessor, row 1, holds 1. Rows 3 to 6 go, although the predecessors
  // of 4, 5 and 6 are deleted by the same statement.
  MustRun("DELETE FROM q JOIN q AS r ON r.id = q.id - 1 WHERE r.v > 5");
  EXPECT_EQ(Statement->RowsAffected, 4);
  EXPECT_EQ(Rows("SELECT id, v FROM q ORDER BY id"), (std::vector<std::string>{"1|1", "2|11"}));
}

TEST_F(ChangeStatementTest, SelectIntoAsksForTheRightsToMakeAndReplaceTheTable) {
  if (Remote()) GTEST_SKIP() << "the right checks are the server's, not the client session's";
  MakeNumbers(3, false);
  std::vector<int32_t> rights;
  bool refuseCreate = false;
  // Installed after MakeNumbers, so the rights its CREATE TABLE may ask for are not in the list.
  // refuseCreate is captured by reference, and setting it later changes the answer without a new
  // handler.
  Session->SetRightCheckHandler(nullptr, [&](void*, TDataDirectory&, int32_t right) {
    rights.push_back(right);
    if (refuseCreate && right == kRightCreate) throw std::runtime_error("no create right");
  });
  Engine->IsServer = true;
  MustRun("SELECT a INTO u FROM t");
  EXPECT_NE(std::find(rights.begin(), rights.end(), kRightCreate), rights.end());
  // u does not exist yet, so there is nothing to replace and no drop right is asked for.
  EXPECT_EQ(std::find(rights.begin(), rights.end(), kRightDrop), rights.end());
  rights.clear();
  MustRun("SELECT a, c INTO u FROM t WHERE a > 1");
  EXPECT_NE(std::find(rights.begin(), rights.end(), kRightDrop), rights.end());
  refuseCreate = true;
  // The refusal already comes out of Prepare, before anything is executed.
  EXPECT_THROW(Statement->Prepare("SELECT a INTO v FROM t"), std::runtime_error);
  Engine->IsServer = false;
  EXPECT_EQ(Rows("SELECT a, c FROM u ORDER BY a"), (std::vector<std::string>{"2|2", "3|0"}));
}

}  // namespace
}  // namespace vizara::test
