// Prepared SELECTs that reach their rows the short ways, run again after another
// process changed the tables: a join that looks each inner row up in a unique index,
// grouping and DISTINCT held in memory, and a point SELECT by key. Each run gives the
// rows of the tables as they are then.
#include <gtest/gtest.h>

#include <algorithm>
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

// The literal counts and sums in the test depend on this number. With ids 1 to 50 and g = id MOD
// 3, g 0 holds 3, 6, ..., 48: 16 rows with the sum 408. Changing it means working those rows out
// again.
constexpr int32_t kInner = 50;

class SeekProcessTest : public test::SqlProcessFixture {
 protected:
  void SetUp() override {
    test::SqlProcessFixture::SetUp();
    MakeDatabase([](TDataDirectory&, TQueryStatement& statement) {
      auto run = [&](const std::string& text) { Run(statement, text); };
      run("CREATE TABLE t (id INTEGER, name VARCHAR(8), g INTEGER, PRIMARY KEY (id))");
      run("CREATE TABLE s (sid INTEGER, tid INTEGER)");
      run("START TRANSACTION");
      for (int32_t i = 1; i <= kInner; ++i) {
        run("INSERT INTO t VALUES (" + std::to_string(i) + ", 'n" + std::to_string(i) + "', " +
            std::to_string(i % 3) + ")");
      }
      // s: tid 2, 4, ..., 20, one NULL and one without a match.
      for (int32_t i = 1; i <= 10; ++i) {
        // Each tid here is at most 20, well within the ids of t, so these ten rows each find
        // exactly one partner.
        run("INSERT INTO s VALUES (" + std::to_string(i) + ", " + std::to_string(2 * i) + ")");
      }
      // This row and the next match nothing at first, so only the outer join returns them. 99
      // gains a partner once the other process inserts that id; NULL never equals a key.
      run("INSERT INTO s VALUES (11, NULL)");
      run("INSERT INTO s VALUES (12, 99)");
      run("COMMIT");
    });
  }
};

// Executes the statement as it was prepared, without preparing it again, which is what the test is
// about. Pass sorted where the statement promises no order. The sort is by text, so "10|n20" comes
// before "1|n2", and expected rows must be sorted the same way.
std::vector<std::string> RunAgain(TQueryStatement& statement, bool sorted = false) {
  TDataCursor* cursor = nullptr;
  std::string plan;
  statement.Execute(cursor, TStatementParams{}, false, plan);
  if (cursor == nullptr) return {};
  std::vector<std::string> rows = test::ReadRows(*cursor);
  if (sorted) std::sort(rows.begin(), rows.end());
  return rows;
}

TEST_F(SeekProcessTest, EachRunSeesTheTablesAsAnotherProcessLeftThem) {
  const std::string path = dir.str();
  // The child waits for 'g' before it opens the directory, so the first runs below see the tables
  // unchanged. Its results 10 and 11 tell a wrong signal from a failed statement.
  ChildProcess other([path](ChildChannel& channel) {
    if (channel.Receive() != 'g') return 10;
    TDataSession session(*DataEngine());
    TDataDirectory* directory = session.OpenDirectory("", path, false, false, false);
    {
      // The inner block ends the statement before its directory is closed.
      TQueryStatement statement(*directory);
      for (const char* text :
           {"DELETE FROM t WHERE id = 4", "UPDATE t SET name = 'x6', g = 7 WHERE id = 6",
            "INSERT INTO t VALUES (99, 'n99', 7)", "INSERT INTO t VALUES (100, 'n100', 8)"}) {
        if (test::RunStatement(statement, text).Code != 0) return 11;
      }
    }
    // Closing comes before 'd', so the parent runs its statements again only when the child is
    // done with the tables.
    session.CloseAllDirectories();
    channel.Send('d');
    return 0;
  });
  TDataSession session(*engine);
  TDataDirectory* directory = session.OpenDirectory("", path, false, false, false);
  {
    // These five statements live across the child's changes and are each prepared once. Preparing
    // one again after the signal would defeat the test.
    TQueryStatement join(*directory);
    join.Prepare("SELECT s.sid, t.name FROM s INNER JOIN t ON t.id = s.tid NOJOINOPTIMIZE");
    TQueryStatement left(*directory);
    left.Prepare("SELECT s.sid, t.name FROM s LEFT OUTER JOIN t ON t.id = s.tid NOJOINOPTIMIZE");
    TQueryStatement grouped(*directory);
    grouped.Prepare("SELECT g, COUNT(*), SUM(id) FROM t GROUP BY g");
    TQueryStatement distinct(*directory);
    distinct.Prepare("SELECT DISTINCT g FROM t");
    TQueryStatement point(*directory);
    point.Prepare("SELECT id, name FROM t WHERE id = 6");

    std::vector<std::string> joined;
    for (int32_t i = 1; i <= 10; ++i) {
      joined.push_back(std::to_string(i) + "|n" + std::to_string(2 * i));
    }
    std::sort(joined.begin(), joined.end());
    // The second pass covers a repeated run with nothing changed in between.
    for (int run = 0; run < 2; ++run) {
      EXPECT_EQ(RunAgain(join, true), joined);
      // The inner table was reached through its primary index for each outer row.
      EXPECT_TRUE(join.Query->Prepared.SourceTables[1]->OnSeekIndex);
    }
    std::vector<std::string> withNulls = joined;
    withNulls.push_back("11|NULL");
    withNulls.push_back("12|NULL");
    std::sort(withNulls.begin(), withNulls.end());
    EXPECT_EQ(RunAgain(left, true), withNulls);
    EXPECT_EQ(RunAgain(grouped), (std::vector<std::string>{"0|16|408", "1|17|425", "2|17|442"}));
    EXPECT_EQ(RunAgain(distinct, true), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(RunAgain(point), std::vector<std::string>{"6|n6"});

    // The parent runs nothing between this signal and the answer, so the order of changes and
    // reads is fixed.
    other.Send('g');
    ASSERT_EQ(other.Receive(), 'd');
    EXPECT_EQ(other.Wait(), 0);

    // 4 is gone, 6 renamed, and 99 (which s names) is new.
    std::vector<std::string> after{"12|n99"};
    // Row 2 pointed at id 4 and drops out of the inner join; the other rows stay, with 3 taking
    // the new name.
    for (const std::string& row : joined) {
      if (row == "2|n4") continue;
      after.push_back(row == "3|n6" ? "3|x6" : row);
    }
    std::sort(after.begin(), after.end());
    EXPECT_EQ(RunAgain(join, true), after);
    std::vector<std::string> leftAfter;
    // Here row 2 remains with a NULL name, since the outer row survives the loss of its partner.
    for (const std::string& row : withNulls) {
      if (row == "2|n4") {
        leftAfter.push_back("2|NULL");
      } else if (row == "3|n6") {
        leftAfter.push_back("3|x6");
      } else {
        leftAfter.push_back(row == "12|NULL" ? "12|n99" : row);
      }
    }
    std::sort(leftAfter.begin(), leftAfter.end());
    EXPECT_EQ(RunAgain(left, true), leftAfter);
    // 4 (g 1) gone, 6 moved from g 0 to g 7, 99 in g 7, 100 in g 8.
    EXPECT_EQ(RunAgain(grouped), (std::vector<std::string>{"0|15|402", "1|16|421", "2|17|442",
                                                          "7|2|105", "8|1|100"}));
    // 7 appears once though ids 6 and 99 both carry it, and 0 stays because 15 other rows still
    // have it.
    EXPECT_EQ(RunAgain(distinct, true), (std::vector<std::string>{"0", "1", "2", "7", "8"}));
    EXPECT_EQ(RunAgain(point), std::vector<std::string>{"6|x6"});
  }
  session.CloseAllDirectories();
}

}  // namespace
}  // namespace vizara
