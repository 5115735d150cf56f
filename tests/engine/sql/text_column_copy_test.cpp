// Text columns copied from a source field into a result row: the rows read back are the
// texts the source holds (NULLs, empty texts, blanks before and after, a text that
// fills its field, fixed-length texts), and every stored result field is as storing
// its value writes it (an empty text is NULL, nothing behind the terminator), so that
// rows compare, hash and DISTINCT as rows built from evaluated values do. Plain
// selects, DISTINCT (within the memory bound and past it), outer joins that give rows
// of NULLs, UNION ALL and ORDER BY.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/group_memory.h"
#include "tests/engine/sql/sql_fixture.h"
#include "tests/engine/sql/sql_rows.h"

namespace vizara::test {
namespace {

constexpr int kRows = 600;

// v VARCHAR(10), f CHAR(6): NULLs, empty texts, leading and trailing blanks, texts that
// fill the field, and values met again.
std::string VOf(int id) {
  switch (id % 9) {
    case 0: return "NULL";
    case 1: return "''";
    case 2: return "'  lead'";
    case 3: return "'trail   '";
    case 4: return "'abcdefghij'";
    default: return "'v" + std::to_string(id % 23) + "'";
  }
}
std::string FOf(int id) {
  switch (id % 7) {
    case 0: return "NULL";
    case 1: return "'ab'";
    case 2: return "'abcdef'";
    case 3: return "''";
    default: return "'f" + std::to_string(id % 5) + "'";
  }
}

class TextColumnCopyTest : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    MustRun("CREATE TABLE t (id INTEGER, v VARCHAR(10), f CHAR(6), PRIMARY KEY (id))");
    MustRun("CREATE TABLE u (id INTEGER, w VARCHAR(10), PRIMARY KEY (id))");
    MustRun("START TRANSACTION");
    for (int id = 1; id <= kRows; ++id) {
      MustRun("INSERT INTO t (id, v, f) VALUES (" + std::to_string(id) + ", " + VOf(id) + ", " +
              FOf(id) + ")");
      if (id % 3 == 0) {
        MustRun("INSERT INTO u (id, w) VALUES (" + std::to_string(id) + ", " + VOf(id + 4) + ")");
      }
    }
    MustRun("COMMIT");
  }

  // The rows of the text, after checking that every string field of the result is
  // stored as a store of its text writes it.
  std::vector<std::string> CheckedRows(const std::string& text) {
    RunResult result = MustRun(text);
    if (result.Cursor == nullptr) return {};
    TDataCursor& cursor = *result.Cursor;
    if (!Remote()) {
      std::unique_ptr<TRecord> row = cursor.MakeRecordBuffer();
      std::unique_ptr<TRecord> stored = cursor.MakeRecordBuffer();
      cursor.SetToBegin();
      while (cursor.GetNextRecord(row.get()) == 0) {
        for (int32_t n = 1; n <= cursor.FieldCount; ++n) {
          const FieldDescriptor& field = cursor.GetFieldDefAt(n);
          if (field.DataType != kTypeString || field.Hidden != 0) continue;
          std::vector<char> value(std::size_t(field.PhysicalSize) + 1, '\0');
          bool isNull = false;
          cursor.GetFieldValue(n, *row, value.data(), isNull);
          cursor.InitRecord(*stored);
          cursor.SetFieldValue(n, *stored, isNull ? nullptr : value.data(), false, false);
          const uint8_t* got = row->Data.data() + field.Offset;
          const uint8_t* want = stored->Data.data() + field.Offset;
          EXPECT_EQ(std::memcmp(got, want, std::size_t(field.PhysicalSize) + 1), 0)
              << text << ": field " << field.Name << " of " << value.data();
        }
      }
      cursor.SetToBegin();
    }
    return ReadRows(cursor);
  }

  std::vector<std::string> Sorted(std::vector<std::string> rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  std::vector<std::string> Distinct(std::vector<std::string> rows) {
    rows = Sorted(rows);
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
  }
};

TEST_F(TextColumnCopyTest, CopiedTextsAreTheStoredValuesOfEveryShape) {
  // The evaluated form of each column (an expression of it) is the yardstick.
  const std::vector<std::string> evaluated = Rows("SELECT id, v || '', f || '' FROM t");
  ASSERT_EQ(evaluated.size(), std::size_t(kRows));
  EXPECT_EQ(CheckedRows("SELECT id, v, f FROM t"), evaluated);
  EXPECT_EQ(Distinct(CheckedRows("SELECT DISTINCT v FROM t")),
            Distinct(Rows("SELECT v || '' FROM t")));
  EXPECT_EQ(Sorted(CheckedRows("SELECT DISTINCT f, v FROM t")),
            Distinct(Rows("SELECT f || '', v || '' FROM t")));
  // The rows of NULLs an outer join makes for the rows without a match.
  EXPECT_EQ(Sorted(CheckedRows("SELECT t.id, u.w FROM t LEFT OUTER JOIN u ON u.id = t.id")),
            Sorted(Rows("SELECT t.id, u.w || '' FROM t LEFT OUTER JOIN u ON u.id = t.id")));
  EXPECT_EQ(Sorted(CheckedRows("SELECT id, v FROM t WHERE id <= 300 UNION ALL "
                               "SELECT id, v FROM t WHERE id > 200")),
            Sorted(Rows("SELECT id, v || '' FROM t WHERE id <= 300 UNION ALL "
                        "SELECT id, v || '' FROM t WHERE id > 200")));
  EXPECT_EQ(CheckedRows("SELECT v, id FROM t ORDER BY v, id"),
            Rows("SELECT v || '', id FROM t ORDER BY 1, 2"));
}

// A DISTINCT of texts past a small memory bound sets rows aside in runs: the rows kept
// are the same, in the same order, as those kept within the bound.
TEST_F(TextColumnCopyTest, DistinctTextsPastTheBoundKeepTheFirstRowOfEachValue) {
  if (Remote()) GTEST_SKIP() << "the memory bound is the server's";
  const std::vector<std::string> within = CheckedRows("SELECT DISTINCT v, f FROM t");
  std::vector<std::string> first;
  for (const std::string& row : Rows("SELECT v || '', f || '' FROM t")) {
    if (std::find(first.begin(), first.end(), row) == first.end()) first.push_back(row);
  }
  EXPECT_EQ(within, first);
  const std::size_t limit = TGroupMemory::Limit();
  TGroupMemory::SetLimit(2048);
  const std::vector<std::string> past = CheckedRows("SELECT DISTINCT v, f FROM t");
  TGroupMemory::SetLimit(limit);
  EXPECT_EQ(past, first);
}

}  // namespace
}  // namespace vizara::test
