// The programs a run lays out for its ON conditions, select-list expressions and
// aggregate arguments give what the tree walk gives: every statement of the table runs
// once with the programs and once with every tree walked, over tables of every number
// type and text with NULLs, and both runs must give the same rows byte for byte (with
// their column types and sizes) or the same error at the same place. A prepared
// statement runs with parameter values whose types change between runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/sql/query_run.h"
#include "platform/byte_codec.h"
#include "tests/engine/sql/sql_fixture.h"

namespace vizara::test {
namespace {

// Every field of every row as its type, size and bytes: two results read alike only
// when they are alike to the last bit.
std::vector<std::string> RawRows(TDataCursor& cursor) {
  std::vector<std::string> rows;
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.get()) == 0) {
    std::string row;
    for (int32_t i = 1; i <= cursor.FieldCount; ++i) {
      const FieldDescriptor& field = cursor.GetFieldDefAt(i);
      if (field.Hidden != 0) continue;
      char head[32];
      std::snprintf(head, sizeof head, "|%d:%d:", field.DataType, field.PhysicalSize);
      row += head;
      std::vector<uint8_t> value(std::max<std::size_t>(field.PhysicalSize, 8) + 1, 0);
      bool isNull = false;
      cursor.GetFieldValue(i, *record, value.data(), isNull);
      if (isNull) {
        row += "NULL";
        continue;
      }
      for (std::size_t b = 0; b < field.PhysicalSize; ++b) {
        std::snprintf(head, sizeof head, "%02x", value[b]);
        row += head;
      }
    }
    rows.push_back(row);
  }
  return rows;
}

// One parameter value: an integer, a float or NULL.
struct Param {
  enum { kInteger, kFloat, kNull } Kind = kInteger;
  int32_t Integer = 0;
  double Float = 0;
};

Param Whole(int32_t value) { return {Param::kInteger, value, 0}; }
Param Real(double value) { return {Param::kFloat, 0, value}; }
Param Null() { return {Param::kNull, 0, 0}; }

struct Outcome {
  uint16_t Code = 0;
  std::string Message;
  int32_t Line = 0;
  int32_t Column = 0;
  std::vector<std::string> Rows;
};

void ExpectSame(const Outcome& walked, const Outcome& laidOut, const std::string& what) {
  EXPECT_EQ(walked.Code, laidOut.Code) << what << ": " << laidOut.Message;
  EXPECT_EQ(walked.Message, laidOut.Message) << what;
  EXPECT_EQ(walked.Line, laidOut.Line) << what;
  EXPECT_EQ(walked.Column, laidOut.Column) << what;
  EXPECT_EQ(walked.Rows, laidOut.Rows) << what;
}

// Sets the switch for one scope and puts it back however the scope ends.
struct WalkOnly {
  explicit WalkOnly(bool off) : Was(TRunPrograms::Off) { TRunPrograms::Off = off; }
  ~WalkOnly() { TRunPrograms::Off = Was; }
  bool Was;
};

constexpr int kRows = 240;
constexpr uint16_t kOtherFault = 0xFFFF;

class RunProgramsTest : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    MustRun(
        "CREATE TABLE t (a INTEGER, k INTEGER, s SMALLINT, w WORD, l LARGEINT, f FLOAT, "
        "c VARCHAR(6), x VARCHAR(3))");
    MustRun("CREATE TABLE u (a INTEGER, k INTEGER, s SMALLINT, f FLOAT, c VARCHAR(6))");
    MustRun("CREATE INDEX uk ON u (k)");
    const char* texts[] = {"ab", "abc", "zz", "", "Ab%", "b_a"};
    // Each column has its own rhythm of NULLs, so every pair of them meets NULL and
    // value in all four ways.
    auto orNull = [](int i, int every, const std::string& value) {
      return i % every == every - 1 ? std::string("NULL") : value;
    };
    for (int i = 0; i < kRows; ++i) {
      const std::string text = std::string("'") + texts[i % 6] + "'";
      MustRun("INSERT INTO t VALUES (" + std::to_string(i) + ", " +
              orNull(i, 7, std::to_string(i % 13)) + ", " +
              orNull(i, 5, std::to_string((i * 37) % 200 - 100)) + ", " +
              orNull(i, 11, std::to_string((i * 331) % 65536)) + ", " +
              orNull(i, 9, std::to_string(int64_t{i} * 40000000011LL - 4000000000000LL)) +
              ", " + orNull(i, 6, std::to_string(i * 0.25 - 7)) + ", " +
              orNull(i, 8, text) + ", " + orNull(i, 4, "'abc'") + ")");
      if (i < 90) {
        MustRun("INSERT INTO u VALUES (" + std::to_string(i) + ", " +
                orNull(i, 10, std::to_string(i % 17)) + ", " +
                orNull(i, 4, std::to_string((i * 13) % 40 - 20)) + ", " +
                orNull(i, 7, std::to_string(i * 1.5)) + ", " + orNull(i, 5, text) + ")");
      }
    }
  }

  Outcome RunOnce(const std::string& text, bool walkOnly) {
    WalkOnly scope(walkOnly);
    Outcome outcome;
    try {
      RunResult result = RunStatement(*Statement, text);
      outcome.Code = result.Code;
      outcome.Message = result.Message;
      outcome.Line = result.Line;
      outcome.Column = result.Column;
      if (result.Cursor != nullptr) outcome.Rows = RawRows(*result.Cursor);
    } catch (const std::exception& error) {
      // A fault of arithmetic comes as an exception of its own.
      outcome.Code = kOtherFault;
      outcome.Message = error.what();
    }
    return outcome;
  }

  Outcome RunPrepared(TQueryStatement& statement, const std::vector<Param>& values,
                      bool walkOnly) {
    WalkOnly scope(walkOnly);
    std::vector<FieldDescriptor> descriptors;
    std::vector<uint8_t> record;
    for (const Param& value : values) {
      FieldDescriptor descriptor;
      descriptor.Offset = static_cast<uint16_t>(record.size());
      record.push_back(value.Kind == Param::kNull ? 0 : 1);
      switch (value.Kind) {
        case Param::kInteger:
        case Param::kNull:
          descriptor.DataType = kTypeInteger;
          descriptor.PhysicalSize = 4;
          record.resize(record.size() + 4);
          PutLE<int32_t>(record.data() + record.size() - 4, value.Integer);
          break;
        case Param::kFloat:
          descriptor.DataType = kTypeFloat;
          descriptor.PhysicalSize = 8;
          record.resize(record.size() + 8);
          PutF64(record.data() + record.size() - 8, value.Float);
          break;
      }
      descriptors.push_back(descriptor);
    }
    Outcome outcome;
    try {
      TDataCursor* cursor = nullptr;
      std::string plan;
      statement.Execute(cursor, TStatementParams{descriptors, record, nullptr}, false, plan);
      if (cursor != nullptr) outcome.Rows = RawRows(*cursor);
    } catch (const EVIZARAEngineError& error) {
      outcome.Code = error.ErrorCode;
      outcome.Message = error.Context.Message;
      outcome.Line = error.Context.Line;
      outcome.Column = error.Context.Column;
    } catch (const std::exception& error) {
      outcome.Code = kOtherFault;
      outcome.Message = error.what();
    }
    return outcome;
  }
};

struct Case {
  const char* Text;
  // The statement fails on a row after its first (so in the program), alike both ways.
  bool Fails = false;
};

const Case kCases[] = {
    // Select-list expressions of every operator over every type, NULLs among them.
    {"SELECT a, a * 2 + s, s - w, l - a, l * 2, w + 1, f * 2, f + a, -s, -f, a / 7, f / 4 FROM t"},
    {"SELECT a, c, c || x, UPPER(c), s > k, f <= s, c = x, c LIKE 'a%', x NOT LIKE '%b%', "
     "c LIKE 'b_a', s BETWEEN -10 AND 50, f NOT BETWEEN 0 AND 9 FROM t"},
    {"SELECT a, (a > 100 AND s < 0) OR k = 3, NOT (k > 5), k IN (1, 4, 9), s IS NULL, "
     "c IS NOT NULL, CAST(f AS INTEGER), CAST(a AS VARCHAR(5)) || c FROM t"},
    {"SELECT a, s * s * s, l + l, w * w * 70000, f * f * f * 1e300 FROM t WHERE a < 30"},
    // Errors met on a later row, with their positions.
    {"SELECT a, 1000 / (a - 120), f / (a - 120), l * (a - 200) * 100000000 FROM t"},
    {"SELECT a, f * 1e300 * 1e300 FROM t WHERE a > 40", true},
    // Aggregates of expressions, over one group and over many.
    {"SELECT SUM(a * 2 + s), AVG(f + a), COUNT(s - 1), MIN(c || x), MAX(l - a), "
     "SUM(f * s), COUNT(*) FROM t"},
    {"SELECT k, SUM(a * s), AVG(f * 2), COUNT(c || 'q'), MIN(s + w), MAX(f - s), "
     "SUM(l / 3) FROM t GROUP BY k"},
    {"SELECT s + k, COUNT(*), SUM(w - a), MIN(UPPER(c)) FROM t GROUP BY 1"},
    {"SELECT c, SUM(a), STDDEV(f * a), MAX(a - s) FROM t GROUP BY c HAVING SUM(a) > 10"},
    // ON conditions that no index answers alone: on the inner side, both sides, NULLs.
    {"SELECT t.a, u.a, t.s + u.s FROM t JOIN u ON t.k = u.k AND t.s + 1 > u.s * 2"},
    {"SELECT t.a, u.a FROM t JOIN u ON t.k + 0 = u.k AND u.c LIKE '%b%'"},
    {"SELECT t.a, u.a, u.f FROM t LEFT JOIN u ON t.k = u.k AND u.f * 2 > t.f"},
    {"SELECT t.a, u.a FROM t LEFT OUTER JOIN u ON u.a = t.a AND t.c = u.c"},
    {"SELECT t.a, u.a FROM u RIGHT JOIN t ON t.s < u.s - 15 AND u.k = t.k"},
    {"SELECT t.a, u.a, v.a FROM t JOIN u ON t.k = u.k AND u.s > t.s JOIN t v ON v.a = u.a + 1 "
     "AND v.f > u.f - 10"},
    {"SELECT t.k, SUM(t.a * u.s), COUNT(u.f), MAX(t.c || u.c) FROM t LEFT JOIN u "
     "ON t.k = u.k AND t.a > u.a GROUP BY t.k"},
    {"SELECT t.a, u.a FROM t JOIN u ON t.k = u.k AND 100 / (u.a - 45) > t.a"},
    {"SELECT t.a, u.a FROM t JOIN u ON t.k = u.k AND u.f * 1e300 * 1e300 > t.f", true},
};

TEST_F(RunProgramsTest, StatementsGiveTheWalksRowsAndErrors) {
  for (const Case& c : kCases) {
    const Outcome walked = RunOnce(c.Text, true);
    const Outcome laidOut = RunOnce(c.Text, false);
    ExpectSame(walked, laidOut, c.Text);
    if (c.Fails) {
      EXPECT_NE(laidOut.Code, 0) << c.Text;
    } else {
      EXPECT_EQ(laidOut.Code, 0) << c.Text << ": " << laidOut.Message;
      EXPECT_FALSE(laidOut.Rows.empty()) << c.Text;
    }
  }
}

TEST_F(RunProgramsTest, PreparedStatementsFollowTheirParameters) {
  const char* texts[] = {
      "SELECT a, a * 3 + s, f - s, c FROM t WHERE a < ? AND f > ?",
      "SELECT k, SUM(a * s), MIN(f + a), COUNT(*) FROM t WHERE s > ? OR f < ? GROUP BY k",
      "SELECT t.a, u.a, u.s * 2 FROM t LEFT JOIN u ON t.k = u.k AND u.s > ? AND u.f < t.f + ?",
      "SELECT t.a, u.a FROM t JOIN u ON t.k = u.k AND u.s * ? > t.s - ?",
  };
  const std::vector<std::vector<Param>> runs = {
      {Whole(3), Whole(-2)},  {Real(2.5), Real(-0.5)}, {Null(), Whole(4)},
      {Whole(70000), Null()}, {Whole(-1), Real(3.75)},
  };
  for (const char* text : texts) {
    TQueryStatement laidOut(*Directory);
    TQueryStatement walked(*Directory);
    laidOut.Prepare(text);
    walked.Prepare(text);
    for (std::size_t run = 0; run < runs.size(); ++run) {
      ExpectSame(RunPrepared(walked, runs[run], true), RunPrepared(laidOut, runs[run], false),
                 std::string(text) + " run " + std::to_string(run));
    }
  }
}

// Row conditions of whole numbers only (comparisons of column arithmetic with a
// parameter) are answered without their root's token: a SELECT, an UPDATE and a DELETE
// prepared once give the walk's rows and leave the walk's table over parameters that
// are NULL, at the edges of 32 bits (where the arithmetic wraps), zero for a remainder,
// and a float (whose new type takes the general way).
TEST_F(RunProgramsTest, WholeNumberRowConditionsFollowTheirParameters) {
  const char* selects[] = {
      "SELECT a, s, w, l FROM t WHERE a * 2 - s > ?",
      "SELECT a, l FROM t WHERE l - a * ? <= w",
      "SELECT a, s, k FROM t WHERE (s * s) MOD ? = k",
      "SELECT a FROM t WHERE ? < w + s * 3",
      "SELECT a FROM t WHERE k = ?",
      "SELECT a FROM t WHERE a * ? + 2147483000 > a",
  };
  const char* changes[] = {
      "UPDATE t SET a = a + 1000 WHERE k = ?",
      "UPDATE t SET s = s + 1 WHERE s * ? - w < 0",
      "DELETE FROM t WHERE a MOD ? = 1",
      "DELETE FROM t WHERE l > a * ?",
  };
  const std::vector<std::vector<Param>> runs = {
      {Whole(3)},          {Whole(-7)}, {Null()},  {Whole(2147483647)}, {Whole(-2147483647 - 1)},
      {Whole(0)},          {Real(2.5)}, {Whole(1)}, {Whole(100)},
  };
  for (const char* text : selects) {
    TQueryStatement laidOut(*Directory);
    TQueryStatement walked(*Directory);
    laidOut.Prepare(text);
    walked.Prepare(text);
    int found = 0;
    for (std::size_t run = 0; run < runs.size(); ++run) {
      const Outcome expected = RunPrepared(walked, runs[run], true);
      ExpectSame(expected, RunPrepared(laidOut, runs[run], false),
                 std::string(text) + " run " + std::to_string(run));
      found += expected.Rows.empty() ? 0 : 1;
    }
    EXPECT_GT(found, 1) << text;
  }
  // A text column LIKE a constant, answered in place too, with NULLs on both sides.
  const char* likes[] = {
      "SELECT a, c FROM t WHERE c LIKE '%b%'", "SELECT a FROM t WHERE c NOT LIKE 'a%'",
      "SELECT a FROM t WHERE x LIKE '%'",      "SELECT a FROM t WHERE c LIKE NULL",
      "SELECT a FROM t WHERE c NOT LIKE 'b!_a' ESCAPE '!'",
      "DELETE FROM t WHERE c LIKE '_b%' AND a < 100",
  };
  for (const char* text : likes) {
    MustRun("START TRANSACTION");
    const Outcome walked = RunOnce(text, true);
    const Outcome walkedRows = RunOnce("SELECT * FROM t", true);
    MustRun("ROLLBACK");
    MustRun("START TRANSACTION");
    ExpectSame(walked, RunOnce(text, false), text);
    ExpectSame(walkedRows, RunOnce("SELECT * FROM t", true), text);
    MustRun("ROLLBACK");
  }
  const Outcome original = RunOnce("SELECT * FROM t", true);
  for (const char* text : changes) {
    TQueryStatement laidOut(*Directory);
    TQueryStatement walked(*Directory);
    laidOut.Prepare(text);
    walked.Prepare(text);
    int changedRuns = 0;
    for (std::size_t run = 0; run < runs.size(); ++run) {
      const std::string what = std::string(text) + " run " + std::to_string(run);
      Outcome changed[2];
      Outcome after[2];
      for (const bool walkOnly : {true, false}) {
        MustRun("START TRANSACTION");
        changed[walkOnly ? 0 : 1] = RunPrepared(walkOnly ? walked : laidOut, runs[run], walkOnly);
        after[walkOnly ? 0 : 1] = RunOnce("SELECT * FROM t", true);
        MustRun("ROLLBACK");
      }
      // The same error (a float where a remainder takes whole numbers) or none.
      ExpectSame(changed[0], changed[1], what);
      ExpectSame(after[0], after[1], what);
      changedRuns += after[0].Rows != original.Rows ? 1 : 0;
    }
    EXPECT_GT(changedRuns, 2) << text;
  }
}

}  // namespace
}  // namespace vizara::test
