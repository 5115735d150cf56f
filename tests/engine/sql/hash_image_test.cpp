// THashImage gives a row the bytes the cursor's own RecordHashImage gives it: in place
// where every byte of the image is a field's, else with hidden columns, BLOB fields and
// bytes outside the fields as zeros, whatever the row held there before.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/sql/hash_image.h"
#include "tests/engine/sql/sql_fixture.h"

namespace vizara::test {
namespace {

class HashImageTest : public SqlFixture {
 protected:
  std::vector<uint8_t> CursorImage(TDataCursor& cursor, const TRecord& row) {
    std::vector<uint8_t> scratch;
    std::size_t length = 0;
    const uint8_t* image = cursor.RecordHashImage(row, scratch, length);
    return image == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(image, image + length);
  }
  // Every row of the table, through a holder made with the cursor as set up; inPlace:
  // 1 the image is the row's own bytes, 0 a copy, -1 either.
  void ExpectSameImages(TDataCursor& cursor, int inPlace) {
    THashImage images(cursor);
    std::unique_ptr<TRecord> row = cursor.MakeRecordBuffer();
    cursor.SetToBegin();
    int rows = 0;
    while (cursor.GetNextRecord(row.get()) == 0) {
      ++rows;
      // Two images of the row in turn: nothing of the first is left in the second.
      for (int pass = 0; pass < 2; ++pass) {
        std::size_t length = 0;
        const uint8_t* image = images.Of(*row, length);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(image, image + length), CursorImage(cursor, *row));
        if (inPlace >= 0) {
          EXPECT_EQ(image == row->Data.data() + 25, inPlace == 1);
        }
      }
    }
    EXPECT_EQ(rows, 4);
  }
};

TEST_F(HashImageTest, SameBytesAsTheCursorsImage) {
  if (Remote()) GTEST_SKIP() << "reads a local cursor's record buffers";
  MustRun("CREATE TABLE plain (id INTEGER, n INTEGER, s VARCHAR(7), f FLOAT, PRIMARY KEY (id))");
  MustRun("CREATE TABLE memo (id INTEGER, n INTEGER, k MEMO, s VARCHAR(7), PRIMARY KEY (id))");
  const char* values[] = {"1, 5, 'abc', 1.5", "2, NULL, NULL, NULL", "3, -7, 'abcdefg', 0",
                          "4, 5, 'x', -2.25"};
  const char* memos[] = {"1, 5, 'a memo', 'abc'", "2, NULL, NULL, NULL",
                         "3, -7, 'another', 'abcdefg'", "4, 5, NULL, 'x'"};
  for (const char* row : values) MustRun(std::string("INSERT INTO plain VALUES (") + row + ")");
  for (const char* row : memos) MustRun(std::string("INSERT INTO memo VALUES (") + row + ")");
  {
    TDataCursor cursor(*Directory, false);
    cursor.SetTableName("plain");
    cursor.OpenCursor();
    ExpectSameImages(cursor, 1);
    // A result's columns, all shown: bytes of the record that no field holds count as
    // zeros.
    cursor.QueryResult = true;
    ExpectSameImages(cursor, -1);
    // A hidden column in the middle, then at the end.
    cursor.FieldDefs[1]->Hidden = 1;
    ExpectSameImages(cursor, 0);
    cursor.FieldDefs[1]->Hidden = 0;
    cursor.FieldDefs[3]->Hidden = 1;
    ExpectSameImages(cursor, 0);
    cursor.CloseCursor(false);
  }
  TDataCursor cursor(*Directory, false);
  cursor.SetTableName("memo");
  cursor.OpenCursor();
  ExpectSameImages(cursor, 0);
  cursor.QueryResult = true;
  cursor.FieldDefs[0]->Hidden = 1;
  ExpectSameImages(cursor, 0);
  cursor.CloseCursor(false);
}

}  // namespace
}  // namespace vizara::test
