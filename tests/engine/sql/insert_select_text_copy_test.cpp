// INSERT ... SELECT takes the plain text columns of its live source into string fields
// of the same size as storing their values writes them, field to field: every text
// field of the target is what storing the source field's value read back writes (NULLs,
// empty texts, leading and trailing blanks, texts that fill their field, fixed texts
// into plain fields and plain texts into fixed ones, fields of another size, which take
// their values converted), and a target of the source's own columns gets, byte for
// byte, the records that inserts of the same values row by row make.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "tests/engine/sql/sql_fixture.h"

namespace vizara::test {
namespace {

constexpr int kRows = 300;

// v VARCHAR(10), f CHAR(6) of the source.
std::string VOf(int id) {
  switch (id % 9) {
    case 0: return "NULL";
    case 1: return "''";
    case 2: return "'  lead'";
    case 3: return "'trail   '";
    case 4: return "'abcdefghij'";
    case 5: return "'   '";
    default: return "'v" + std::to_string(id % 23) + "'";
  }
}
std::string FOf(int id) {
  switch (id % 7) {
    case 0: return "NULL";
    case 1: return "'ab'";
    case 2: return "'abcdef'";
    case 3: return "''";
    case 4: return "'x  '";
    default: return "'f" + std::to_string(id % 5) + "'";
  }
}

class InsertSelectTextCopyTest : public SqlFixture {
 protected:
  // Calls visit(cursor, record) on each record of the table in the order of its primary
  // index.
  template <class Visit>
  void EachRecord(const std::string& table, Visit visit) {
    TDataCursor cursor(*Directory, false);
    cursor.SetTableName(table);
    cursor.OpenCursor();
    std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.get()) == 0) visit(cursor, *record);
    cursor.CloseCursor(false);
  }
  std::vector<std::vector<uint8_t>> Records(const std::string& table) {
    std::vector<std::vector<uint8_t>> images;
    EachRecord(table, [&](TDataCursor&, const TRecord& record) {
      images.emplace_back(record.Data.data(), record.Data.data() + record.Data.size());
    });
    return images;
  }
  // The texts of fields 2 and 3 of each record, read as a statement reads a column.
  struct TTexts {
    std::string Values[2];
    bool Null[2] = {};
  };
  std::vector<TTexts> Texts(const std::string& table) {
    std::vector<TTexts> texts;
    EachRecord(table, [&](TDataCursor& cursor, const TRecord& record) {
      TTexts& row = texts.emplace_back();
      for (int32_t n = 2; n <= 3; ++n) {
        std::vector<char> value(std::size_t(cursor.GetFieldDefAt(n).PhysicalSize) + 1, '\0');
        cursor.GetFieldValue(n, record, value.data(), row.Null[n - 2]);
        row.Values[n - 2] = value.data();
      }
    });
    return texts;
  }
};

TEST_F(InsertSelectTextCopyTest, CopiedTextsAreTheStoresOfTheValuesRead) {
  if (Remote()) GTEST_SKIP() << "reads the tables' records";
  struct Target {
    const char* Name;
    const char* Columns;
  };
  const Target targets[] = {
      {"same", "v VARCHAR(10), f CHAR(6)"},
      {"swapped", "v CHAR(10), f VARCHAR(6)"},
      {"resized", "v VARCHAR(7), f CHAR(9)"},
  };
  MustRun("CREATE TABLE src (id INTEGER, v VARCHAR(10), f CHAR(6), PRIMARY KEY (id))");
  MustRun("CREATE TABLE inserted (id INTEGER, v VARCHAR(10), f CHAR(6), PRIMARY KEY (id))");
  for (const Target& target : targets) {
    MustRun(std::string("CREATE TABLE ") + target.Name + " (id INTEGER, " + target.Columns +
            ", PRIMARY KEY (id))");
  }
  MustRun("START TRANSACTION");
  for (int id = 1; id <= kRows; ++id) {
    const std::string values =
        " (id, v, f) VALUES (" + std::to_string(id) + ", " + VOf(id) + ", " + FOf(id) + ")";
    MustRun("INSERT INTO src" + values);
    MustRun("INSERT INTO inserted" + values);
  }
  MustRun("COMMIT");
  const std::vector<TTexts> source = Texts("src");
  ASSERT_EQ(source.size(), std::size_t(kRows));
  for (const Target& target : targets) {
    SCOPED_TRACE(target.Name);
    MustRun(std::string("INSERT INTO ") + target.Name + " SELECT * FROM src");
    std::size_t row = 0;
    EachRecord(target.Name, [&](TDataCursor& cursor, const TRecord& record) {
      ASSERT_LT(row, source.size());
      std::unique_ptr<TRecord> stored = cursor.MakeRecordBuffer();
      cursor.InitRecord(*stored);
      for (int32_t n = 2; n <= 3; ++n) {
        const FieldDescriptor& field = cursor.GetFieldDefAt(n);
        const TTexts& read = source[row];
        std::vector<char> value(std::max<std::size_t>(field.PhysicalSize, 16) + 1, '\0');
        std::copy(read.Values[n - 2].begin(), read.Values[n - 2].end(), value.begin());
        cursor.SetFieldValue(n, *stored, read.Null[n - 2] ? nullptr : value.data(), false, false);
        const uint8_t* got = record.Data.data() + field.Offset;
        const uint8_t* want = stored->Data.data() + field.Offset;
        EXPECT_EQ(std::vector<uint8_t>(got, got + field.PhysicalSize + 1),
                  std::vector<uint8_t>(want, want + field.PhysicalSize + 1))
            << "row " << row + 1 << ", field " << field.Name << " of '" << read.Values[n - 2]
            << "'";
      }
      ++row;
    });
    EXPECT_EQ(row, source.size());
  }
  EXPECT_EQ(Records("same"), Records("inserted"));
}

}  // namespace
}  // namespace vizara::test
