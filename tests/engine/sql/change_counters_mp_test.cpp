// Prepared statements run again and again over a table with deleted records: each run
// of a handle sees the changes of the handle's own last run, of the other handles of
// its session and of another process, and a change by key that meets no row changes
// nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/sql/query_statement.h"
#include "tests/engine/core/child_process.h"
#include "tests/engine/core/lock_waits.h"
#include "tests/engine/sql/sql_process_fixture.h"
#include "tests/engine/sql/sql_rows.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

using test::ChildChannel;
using test::ChildProcess;

// Parent and child each open their own session on one table of 200 rows. The parent prepares six
// statements once, then runs them repeatedly in a fixed order, so each expected result rests on
// the runs before it. Single bytes over the channel hold the child's changes back until the
// parent's first round is done, and hold the parent's second round back until the child has
// finished.
constexpr int32_t kRows = 200;

class ChangeCountersProcessTest : public test::SqlProcessFixture {
 protected:
  void SetUp() override {
    test::SqlProcessFixture::SetUp();
    MakeDatabase([](TDataDirectory&, TQueryStatement& statement) {
      Run(statement, "CREATE TABLE t (a INTEGER, b INTEGER)");
      Run(statement, "CREATE INDEX ia ON t (a)");
      Run(statement, "START TRANSACTION");
      for (int32_t i = 1; i <= kRows; ++i) {
        Run(statement, "INSERT INTO t VALUES (" + std::to_string(i) + ", 0)");
      }
      Run(statement, "COMMIT");
    });
  }
};

// Runs a handle prepared once; the rows of a SELECT, else the rows it changed.
std::vector<std::string> RunAgain(TQueryStatement& statement) {
  // Reset to null for each run, because a cursor left null after Execute is what marks a statement
  // without a result set.
  TDataCursor* cursor = nullptr;
  std::string plan;
  statement.Execute(cursor, TStatementParams{}, false, plan);
  if (cursor != nullptr) return test::ReadRows(*cursor);
  return {std::to_string(statement.RowsAffected)};
}

// Both bounds are inclusive, and from > to gives an empty list. Rows(171, 172, "0") gives "171|0"
// and "172|0".
std::vector<std::string> Rows(int32_t from, int32_t to, const std::string& b) {
  std::vector<std::string> rows;
  for (int32_t i = from; i <= to; ++i) rows.push_back(std::to_string(i) + "|" + b);
  return rows;
}

std::vector<std::string> Joined(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST_F(ChangeCountersProcessTest, EveryRunSeesTheChangesOfItsHandleItsSessionAndAnotherProcess) {
  const std::string path = dir.str();
  ChildProcess other([path](ChildChannel& channel) {
    // A failure here returns before 'd' is sent; the distinct codes 10 and 11 tell which step
    // failed.
    if (channel.Receive() != 'g') return 10;
    TDataSession session(*DataEngine());
    TDataDirectory* directory = session.OpenDirectory("", path, false, false, false);
    {
      TQueryStatement statement(*directory);
      for (const char* text : {"DELETE FROM t WHERE a > 190", "UPDATE t SET b = 100 WHERE a = 185"}) {
        if (test::RunStatement(statement, text).Code != 0) return 11;
      }
    }
    // Closing comes before 'd', so the parent resumes after the child's statements and session
    // directories are done with.
    session.CloseAllDirectories();
    channel.Send('d');
    return 0;
  });
  TDataSession session(*engine);
  TDataDirectory* directory = session.OpenDirectory("", path, false, false, false);
  {
    TQueryStatement update(*directory);
    // Adding to b rather than setting it makes each run depend on the last: a run that read a
    // stale b would leave a wrong sum.
    update.Prepare("UPDATE t SET b = b + 1 WHERE a > 180");
    TQueryStatement remove(*directory);
    // Row 175 lies inside the range the two SELECTs read, so the delete leaves a gap they must
    // show.
    remove.Prepare("DELETE FROM t WHERE a <= 10 OR a = 175");
    TQueryStatement byKey(*directory);
    byKey.Prepare("UPDATE t SET b = 7 WHERE a = 5");
    TQueryStatement live(*directory);
    live.Prepare("SELECT a, b FROM t WHERE a > 170");
    TQueryStatement canned(*directory);
    canned.Prepare("SELECT a, b FROM t WHERE a > 170 ORDER BY b, a");
    TQueryStatement count(*directory);
    count.Prepare("SELECT COUNT(*), MIN(a), MAX(a) FROM t");

    EXPECT_EQ(RunAgain(live), Rows(171, 200, "0"));
    EXPECT_EQ(RunAgain(remove), std::vector<std::string>{"11"});
    EXPECT_EQ(RunAgain(remove), std::vector<std::string>{"0"});
    // Row 5 went with the first run of remove, so the key matches nothing.
    EXPECT_EQ(RunAgain(byKey), std::vector<std::string>{"0"});
    // 200 rows less 11 leaves 189, and with 1 to 10 gone the lowest a is 11.
    EXPECT_EQ(RunAgain(count), std::vector<std::string>{"189|11|200"});
    EXPECT_EQ(RunAgain(update), std::vector<std::string>{"20"});
    const auto once = Joined({Rows(171, 174, "0"), Rows(176, 180, "0"), Rows(181, 200, "1")});
    EXPECT_EQ(RunAgain(live), once);
    // Sorting by b, then a, gives the same order as live here, since b does not fall as a rises.
    EXPECT_EQ(RunAgain(canned), once);
    EXPECT_EQ(RunAgain(update), std::vector<std::string>{"20"});

    other.Send('g');
    ASSERT_EQ(other.Receive(), 'd');
    EXPECT_EQ(other.Wait(), 0);

    // The child deleted 191 to 200: 189 - 10 = 179, and the highest a is now 190.
    EXPECT_EQ(RunAgain(count), std::vector<std::string>{"179|11|190"});
    EXPECT_EQ(RunAgain(update), std::vector<std::string>{"10"});
    // Three update runs bring b to 3, while row 185, set to 100 by the child after the second,
    // gets just the third and ends at 101.
    const auto after = Joined({Rows(171, 174, "0"), Rows(176, 180, "0"), Rows(181, 184, "3"),
                               {"185|101"}, Rows(186, 190, "3")});
    EXPECT_EQ(RunAgain(live), after);
    // Here the two orders part: 101 is the largest b, so row 185 moves behind row 190.
    EXPECT_EQ(RunAgain(canned), Joined({Rows(171, 174, "0"), Rows(176, 180, "0"), Rows(181, 184, "3"),
                                   Rows(186, 190, "3"), {"185|101"}}));
    EXPECT_EQ(RunAgain(remove), std::vector<std::string>{"0"});
    EXPECT_EQ(RunAgain(count), std::vector<std::string>{"179|11|190"});
  }
  session.CloseAllDirectories();
}

}  // namespace
}  // namespace vizara
