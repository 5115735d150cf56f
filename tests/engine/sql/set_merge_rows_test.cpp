// UNION, UNION ALL, EXCEPT and INTERSECT over rows with NULLs and columns of mixed
// types (the member's values brought into the first query's columns): rows are the
// same when all their values are, NULLs included, and the first row of each value is
// the one kept, in the order the rows came.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/sql/group_memory.h"
#include "engine/sql/query_statement.h"
#include "platform/byte_codec.h"

#include "tests/engine/sql/sql_fixture.h"
#include "tests/engine/sql/sql_rows.h"

namespace vizara::test {
namespace {

class SetMergeRowsTest : public SqlFixture {
 protected:
  void MakeTables() {
    MustRun("CREATE TABLE a (id INTEGER, n INTEGER, m MONEY, s VARCHAR(8), PRIMARY KEY (id))");
    MustRun(
        "CREATE TABLE b (id INTEGER, f FLOAT, d DECIMAL(10,2), s VARCHAR(8), PRIMARY KEY (id))");
    const char* rowsOfA[] = {"1, 1, 1.5, 'x'",   "2, NULL, 2.25, 'y'", "3, 1, 1.5, 'x'",
                             "4, 3, NULL, NULL", "5, NULL, 2.25, 'y'", "6, 4, 0, 'z'"};
    for (const char* row : rowsOfA) MustRun(std::string("INSERT INTO a VALUES (") + row + ")");
    const char* rowsOfB[] = {"1, 1, 1.5, 'x'", "2, NULL, 2.25, 'y'", "3, 3, NULL, NULL",
                             "4, 7, 7.75, 'w'", "5, 7, 7.75, 'w'"};
    for (const char* row : rowsOfB) MustRun(std::string("INSERT INTO b VALUES (") + row + ")");
  }
};

TEST_F(SetMergeRowsTest, NullsAndMixedTypes) {
  MakeTables();
  const std::string first = "SELECT n, m, s FROM a";
  const std::string second = "SELECT f, d, s FROM b";
  EXPECT_EQ(Rows(first + " UNION " + second),
            (std::vector<std::string>{"1|1.5|x", "NULL|2.25|y", "3|NULL|NULL", "4|0|z",
                                      "7|7.75|w"}));
  EXPECT_EQ(Rows(first + " UNION ALL " + second).size(), 11U);
  EXPECT_EQ(Rows(first + " EXCEPT " + second), (std::vector<std::string>{"4|0|z"}));
  EXPECT_EQ(Rows(first + " INTERSECT " + second),
            (std::vector<std::string>{"1|1.5|x", "NULL|2.25|y", "3|NULL|NULL"}));
  EXPECT_EQ(Rows(second + " EXCEPT " + first), (std::vector<std::string>{"7|7.7500|w"}));
  EXPECT_EQ(Rows(first + " EXCEPT ALL " + second),
            (std::vector<std::string>{"1|1.5|x", "NULL|2.25|y", "4|0|z"}));
  // A chain reads left to right; UNION ALL rows then lose their duplicates.
  EXPECT_EQ(Rows(second + " UNION ALL " + second + " UNION " + first).size(), 5U);
}

TEST_F(SetMergeRowsTest, ManyRows) {
  MustRun("CREATE TABLE t (id INTEGER, k INTEGER, PRIMARY KEY (id))");
  MustRun("START TRANSACTION");
  for (int i = 1; i <= 600; ++i) {
    MustRun("INSERT INTO t VALUES (" + std::to_string(i) + ", " +
            (i % 10 == 0 ? std::string("NULL") : std::to_string(i % 250)) + ")");
  }
  MustRun("COMMIT");
  const std::string low = "SELECT k FROM t WHERE id <= 400";
  const std::string high = "SELECT k FROM t WHERE id > 200";
  const std::vector<std::string> united = Rows(low + " UNION " + high);
  // The values 1 to 249 but those of multiples of ten only, once each, and NULL.
  EXPECT_EQ(united.size(), 226U);
  EXPECT_EQ(united.front(), "1");
  EXPECT_EQ(Rows(low + " UNION ALL " + high).size(), 800U);
  EXPECT_TRUE(Rows(low + " EXCEPT " + high).empty());
  EXPECT_EQ(Rows("SELECT id FROM t WHERE id <= 400 EXCEPT SELECT id FROM t WHERE id > 200").size(),
            200U);
}

// A plain member whose columns at the places of the result's key hold its table's
// whole primary key streams its rows into the merge; the same member with that column
// calculated ("id + 0") is read back from its own table. Both give the same rows in
// the same order, alone and in chains with grouped and DISTINCT members, under ORDER
// BY and TOP on the whole set.
TEST_F(SetMergeRowsTest, StreamedMembersGiveTheRowsOfTabledOnes) {
  MakeTables();
  struct Case {
    const char* Streamed;
    const char* Tabled;
    std::vector<bool> Streams;
  };
  const Case cases[] = {
      {"SELECT id, n FROM a UNION ALL SELECT id, f FROM b",
       "SELECT id, n FROM a UNION ALL SELECT id + 0, f FROM b", {true}},
      {"SELECT id, n FROM a UNION SELECT id, f FROM b",
       "SELECT id, n FROM a UNION SELECT id + 0, f FROM b", {true}},
      {"SELECT id, n FROM a EXCEPT SELECT id, f FROM b",
       "SELECT id, n FROM a EXCEPT SELECT id + 0, f FROM b", {true}},
      {"SELECT id, s FROM a INTERSECT SELECT id, s FROM b",
       "SELECT id, s FROM a INTERSECT SELECT id + 0, s FROM b", {true}},
      {"SELECT id, s FROM a EXCEPT ALL SELECT id, s FROM b WHERE id < 3",
       "SELECT id, s FROM a EXCEPT ALL SELECT id + 0, s FROM b WHERE id < 3", {true}},
      {"SELECT id, s FROM a UNION ALL SELECT id, s FROM b UNION SELECT DISTINCT id, s FROM b "
       "EXCEPT SELECT id, s FROM b WHERE id > 4",
       "SELECT id, s FROM a UNION ALL SELECT id + 0, s FROM b UNION SELECT DISTINCT id, s FROM b "
       "EXCEPT SELECT id + 0, s FROM b WHERE id > 4",
       {true, false, true}},
      {"SELECT id, s FROM a UNION ALL SELECT MIN(id), s FROM b GROUP BY s UNION ALL "
       "SELECT id, s FROM b",
       "SELECT id, s FROM a UNION ALL SELECT MIN(id), s FROM b GROUP BY s UNION ALL "
       "SELECT id + 0, s FROM b",
       {false, true}},
      {"SELECT id, m FROM a UNION ALL SELECT id, d FROM b ORDER BY 1 DESC TOP 7",
       "SELECT id, m FROM a UNION ALL SELECT id + 0, d FROM b ORDER BY 1 DESC TOP 7", {true}},
      // The key of the result is the ORDER BY column, which the member's key is not in:
      // the member keeps its table.
      {"SELECT id, s FROM a UNION ALL SELECT id, s FROM b ORDER BY 2 TOP 8",
       "SELECT id, s FROM a UNION ALL SELECT id + 0, s FROM b ORDER BY 2 TOP 8", {false}},
      // Without the key in the result, rows come in the order of their records.
      {"SELECT n, s FROM a UNION ALL SELECT f, s FROM b",
       "SELECT n, s FROM a UNION ALL SELECT f + 0, s FROM b", {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Streamed);
    const std::vector<std::string> streamed = Rows(c.Streamed);
    if (QueryReadable()) {
      std::vector<bool> streams;
      for (const auto& member : Query().Prepared.SetMembers) streams.push_back(member->StreamedMember);
      EXPECT_EQ(streams, c.Streams);
    }
    EXPECT_EQ(streamed, Rows(c.Tabled));
  }
  // The rows themselves: by key, and rows of the same key in the order they came.
  EXPECT_EQ(Rows("SELECT id, n FROM a UNION ALL SELECT id, f FROM b"),
            (std::vector<std::string>{"1|1", "1|1", "2|NULL", "2|NULL", "3|1", "3|3", "4|3",
                                      "4|7", "5|NULL", "5|7", "6|4"}));
  EXPECT_EQ(Rows("SELECT id, n FROM a UNION SELECT id, f FROM b"),
            (std::vector<std::string>{"1|1", "2|NULL", "3|1", "3|3", "4|3", "4|7", "5|NULL",
                                      "5|7", "6|4"}));
  EXPECT_EQ(Rows("SELECT id, n FROM a EXCEPT SELECT id, f FROM b"),
            (std::vector<std::string>{"3|1", "4|3", "5|NULL", "6|4"}));
  EXPECT_EQ(Rows("SELECT id, n FROM a UNION ALL SELECT id, f FROM b ORDER BY 1 DESC TOP 3"),
            (std::vector<std::string>{"6|4", "5|NULL", "5|7"}));
}

// Records out of key order (keys written backwards, some deleted and written again
// into the freed places): a streamed member walks them in the file's order, and the
// result is still in key order.
TEST_F(SetMergeRowsTest, StreamedRowsOutOfKeyOrder) {
  MustRun("CREATE TABLE c (id INTEGER, v INTEGER, PRIMARY KEY (id))");
  for (int i = 12; i >= 1; --i) {
    MustRun("INSERT INTO c VALUES (" + std::to_string(i) + ", " + std::to_string(i % 4) + ")");
  }
  MustRun("DELETE FROM c WHERE id IN (2, 9)");
  MustRun("INSERT INTO c VALUES (20, 0)");
  MustRun("INSERT INTO c VALUES (2, 2)");
  const std::vector<std::string> all =
      Rows("SELECT id, v FROM c WHERE id > 6 UNION ALL SELECT id, v FROM c WHERE id < 11");
  EXPECT_EQ(all, (std::vector<std::string>{"1|1", "2|2", "3|3", "4|0", "5|1", "6|2", "7|3",
                                           "7|3", "8|0", "8|0", "10|2", "10|2", "11|3", "12|0",
                                           "20|0"}));
  EXPECT_EQ(all, Rows("SELECT id, v FROM c WHERE id > 6 UNION ALL "
                      "SELECT id + 0, v FROM c WHERE id < 11"));
  EXPECT_EQ(Rows("SELECT v, id FROM c WHERE id > 6 UNION SELECT v, id FROM c WHERE id < 11"),
            Rows("SELECT v, id FROM c WHERE id > 6 UNION SELECT v, id + 0 FROM c WHERE id < 11"));
  EXPECT_EQ(Rows("SELECT id FROM c EXCEPT SELECT id FROM c WHERE v = 0"),
            (std::vector<std::string>{"1", "2", "3", "5", "6", "7", "10", "11"}));
}

// Parameters of a streamed member take each run's values.
TEST_F(SetMergeRowsTest, StreamedMemberWithParameters) {
  MakeTables();
  Statement->Prepare("SELECT id, n FROM a WHERE id < ? UNION ALL SELECT id, f FROM b WHERE id > ?");
  auto run = [&](int32_t below, int32_t above) {
    std::vector<FieldDescriptor> descriptors(2);
    std::vector<uint8_t> record;
    for (std::size_t i = 0; i < 2; ++i) {
      descriptors[i].DataType = kTypeInteger;
      descriptors[i].PhysicalSize = 4;
      descriptors[i].Offset = static_cast<uint16_t>(record.size());
      record.push_back(1);
      record.resize(record.size() + 4);
      PutLE<int32_t>(record.data() + record.size() - 4, i == 0 ? below : above);
    }
    TDataCursor* cursor = nullptr;
    std::string plan;
    Statement->Execute(cursor, TStatementParams{descriptors, record, nullptr}, false, plan);
    if (cursor == nullptr) return std::vector<std::string>{};
    std::vector<std::string> (*read)(TDataCursor&) = ReadRows;
    return read(*cursor);
  };
  EXPECT_EQ(run(3, 3), (std::vector<std::string>{"1|1", "2|NULL", "4|7", "5|7"}));
  EXPECT_EQ(run(2, 4), (std::vector<std::string>{"1|1", "5|7"}));
  if (QueryReadable()) {
    // The member's count (which its plan reports) is of the rows it handed over.
    EXPECT_TRUE(Query().Prepared.SetMembers.front()->StreamedMember);
    EXPECT_EQ(Query().Prepared.SetMembers.front()->RowsAffected, 1);
  }
}

// A run that writes a plan or reports its progress runs its members before the first
// query, whether or not they could stream: the member's section comes first in the
// plan, its progress reports come first, and a stop asked for at its first report ends
// the run at once.
TEST_F(SetMergeRowsTest, PlannedOrFollowedRunsRunTheirMembersFirst) {
  MakeTables();
  // Streams when the run neither writes a plan nor reports progress; b's WHERE leaves
  // 4 of its rows (reports of 25% each), a has 6.
  const std::string text = "SELECT id, n FROM a UNION ALL SELECT id, f FROM b WHERE id > 1";
  const std::vector<uint16_t> memberFirst = {25, 50, 75, 100, 17, 33, 50, 67, 83, 100};
  struct Case {
    bool Plan;
    bool Followed;
    int StopAt;  // the report that asks to stop (1-based), 0 for none
  };
  const Case cases[] = {{true, false, 0}, {false, true, 0}, {true, true, 0}, {false, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Plan ? "plan " : "") + (c.Followed ? "followed " : "") +
                 std::to_string(c.StopAt));
    std::vector<uint16_t> reports;
    if (c.Followed) {
      Statement->SetQueryProgressCallback(nullptr, [&](void*, uint16_t percent, bool& stop) {
        reports.push_back(percent);
        if (int(reports.size()) == c.StopAt) stop = true;
      });
    }
    Statement->Prepare(text);
    TDataCursor* cursor = nullptr;
    std::string plan;
    const bool done = Statement->Execute(cursor, TStatementParams{}, c.Plan, plan);
    Statement->SetQueryProgressCallback(nullptr, nullptr);
    if (c.StopAt != 0) {
      EXPECT_FALSE(done);
      EXPECT_EQ(reports, (std::vector<uint16_t>{25}));
      continue;
    }
    EXPECT_TRUE(done);
    if (c.Followed) {
      EXPECT_EQ(reports, memberFirst);
    }
    if (c.Plan) {
      const std::size_t member = plan.find("UNION ALL query");
      const std::size_t first = plan.find("a (a) table opened");
      ASSERT_NE(member, std::string::npos);
      ASSERT_NE(first, std::string::npos);
      EXPECT_LT(member, first);
    }
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(ReadRows(*cursor),
              (std::vector<std::string>{"1|1", "2|NULL", "2|NULL", "3|1", "3|3", "4|3", "4|7",
                                        "5|NULL", "5|7", "6|4"}));
  }
  // Neither: the member streams, with the same rows.
  EXPECT_EQ(Rows(text).size(), 10U);
  if (QueryReadable()) {
    EXPECT_TRUE(Query().Prepared.SetMembers.front()->StreamedMember);
  }
}

// A streamed member whose rows are laid out as the result's hands them on as they come;
// one read back from its own table has them converted. Both give the same rows, with
// NULLs, values met in both members and in one member twice, held in memory and past
// the memory bound (where the rows go through sorted runs).
TEST_F(SetMergeRowsTest, StreamedRowsOfTheResultsLayoutWithinAndPastTheBound) {
  const char* columns = "(id INTEGER, n INTEGER, f FLOAT, s VARCHAR(10), PRIMARY KEY (id))";
  MustRun(std::string("CREATE TABLE p ") + columns);
  MustRun(std::string("CREATE TABLE q ") + columns);
  auto value = [](int id, int every, const std::string& text) {
    return id % every == 0 ? std::string("NULL") : text;
  };
  MustRun("START TRANSACTION");
  for (int id = 1; id <= 3000; ++id) {
    // p and q share the values of the ids they both have (1001 to 3000), and each holds
    // every value of n, f and s many times.
    const std::string row = std::to_string(id) + ", " + value(id, 7, std::to_string(id % 40)) +
                            ", " + value(id, 11, std::to_string(id % 30) + ".5") + ", " +
                            value(id, 13, "'v" + std::to_string(id % 20) + "'");
    MustRun("INSERT INTO p VALUES (" + row + ")");
    const int other = id + 1000;
    MustRun("INSERT INTO q VALUES (" + std::to_string(other) + ", " +
            value(other, 7, std::to_string(other % 40)) + ", " +
            value(other, 11, std::to_string(other % 30) + ".5") + ", " +
            value(other, 13, "'v" + std::to_string(other % 20) + "'") + ")");
  }
  MustRun("COMMIT");
  const std::string first = "SELECT id, n, f, s FROM p WHERE id <= 2500";
  const std::string second = "SELECT id, n, f, s FROM q WHERE id <= 3500";
  const std::string tabled = "SELECT id + 0, n, f, s FROM q WHERE id <= 3500";
  const std::string byValue = "SELECT n, f, s FROM p WHERE id <= 2500";
  const std::string secondByValue = "SELECT n, f, s FROM q WHERE id <= 3500";
  const char* operations[] = {" UNION ALL ", " UNION ", " EXCEPT ", " INTERSECT ",
                              " EXCEPT ALL ", " INTERSECT ALL "};
  const std::size_t counts[] = {5000, 3500, 1000, 1500, 1000, 1500};
  const std::size_t before = TGroupMemory::Limit();
  for (const std::size_t limit : {before, std::size_t{4096}}) {
    TGroupMemory::SetLimit(limit);
    for (std::size_t i = 0; i < std::size(operations); ++i) {
      SCOPED_TRACE(std::string(operations[i]) + " within " + std::to_string(limit));
      const std::vector<std::string> streamed = Rows(first + operations[i] + second);
      if (QueryReadable()) {
        EXPECT_TRUE(Query().Prepared.SetMembers.front()->StreamedMember);
      }
      EXPECT_EQ(streamed.size(), counts[i]);
      EXPECT_EQ(streamed, Rows(first + operations[i] + tabled));
      // Rows without the key: duplicates within and across the members.
      EXPECT_EQ(Rows(byValue + operations[i] + secondByValue),
                Rows(byValue + operations[i] + "SELECT n + 0, f, s FROM q WHERE id <= 3500"));
    }
  }
  TGroupMemory::SetLimit(before);
}

}  // namespace
}  // namespace vizara::test
