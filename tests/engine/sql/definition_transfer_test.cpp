// EXPORT TABLE then IMPORT TABLE through statements: a table with a column of every
// type the statements can declare gives back the same rows, NULLs included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/bcd.h"
#include "engine/core/data_types.h"
#include "engine/cursor/data_cursor.h"
#include "platform/byte_codec.h"
#include "tests/engine/cursor/rewrite_fixture.h"
#include "tests/engine/sql/sql_fixture.h"

namespace vizara::test {
namespace {

// What the text file carries of a column's values.
enum class Carried {
  kValue,    // the value itself
  kNothing,  // BLOBs: an empty text out, NULL in
  kPrefix,   // variable bytes: the raw bytes as text, length word first, so up to the
             // first zero byte
  kCounted,  // auto-increment: the table imported into counts on by itself
};

// One column: its declaration, the value row i gives it, and what comes back.
struct ColumnCase {
  std::string Declaration;
  // May be null, and the column is then left unset when rows are filled. The field number counts
  // from 1.
  std::function<bool(TDataCursor&, TRecord&, int32_t field, int32_t i)> Set;
  Carried Back = Carried::kValue;
};

// No length is passed, so the buffer must be as long as the column's stored value. The result is
// always true, which lets the setters end with this call.
bool SetBytes(TDataCursor& cursor, TRecord& record, int32_t field, const uint8_t* bytes) {
  cursor.SetFieldValue(field, record, bytes, false, false);
  return true;
}

// Built once and then shared. A column's position here is its place in both tables: entry k is
// field k + 1, and the filling and comparing loops rely on that.
const std::vector<ColumnCase>& Columns() {
  static const std::vector<ColumnCase> cases = {
      {"name VARCHAR(60)",
       [](TDataCursor& c, TRecord& r, int32_t f, int32_t i) {
         // Rows 0 to 3 take one text each. Quotes, a comma, a line break and a leading space are
         // what a delimited text file can most easily lose or split on.
         const std::string texts[] = {"plain", "with \"quotes\", commas", "two\r\nlines", " lead"};
         SetText(c, r, f, texts[i % 4]);
         return true;
       }},
      {"code CHAR(8)",
       [](TDataCursor& c, TRecord& r, int32_t f, int32_t i) {
         std::string code = "c";
         code += std::to_string(i);
         SetText(c, r, f, code);
         return true;
       }},
      {"id GUID",
       [](TDataCursor& c, TRecord& r, int32_t f, int32_t i) {
         std::string guid = "{6F9619FF-8B86-D011-B42D-00C04FC964F0}";
         // Replaces the first digit after the brace. Rows 0 to 3 give '0' to '3', so the GUID
         // stays well formed and differs in each row.
         guid[1] = char('0' + i);
         SetText(c, r, f, guid);
         return true;
       }},
      {"day DATE",
       [](TDataCursor& c, TRecord& r, int32_t f, int32_t i) {
         uint8_t v[4];
         PutI32(v, 739000 + i * 37);
         return SetBytes(c, r, f, v);
       }},
      {"flag BOOLEAN",
       [](TDataCursor& c, TRecord& r, int32_t f, int32_t i) {
         uint8_t v[2];
         PutU16(v, uint16_t(i % 2));
         return SetBytes(c, r, f, v);
       }},
      {"small SMALLINT",
       [](TDataCursor& c, TRecord& r, int32_t f, int32_t i) {
         uint8_t v[2];
         // The casts keep the bit pattern of the negative number: row 0 is -32768, stored as
         // 0x8000, and row 3 is -29768.
         PutU16(v, uint16_t(int16_t(-32768 + i * 1000)));
         return SetBytes(c, r, f, v);
       }},
      {"whole INTEGER",
       [](TDataCursor& c, TRecord& r, int32_t f, int32_t i) {
         uint8_t v[4];
         PutI32(v, i == 0 ? INT32_MIN + 1 : 123456789 * i);
         return SetBytes(c, r, f, v);
       }},
      {"serial AUTOINC", nullptr, Carried::kCounted},
      {"ratio FLOAT",
       [](TDataCursor& c, TRecord& r, int32_t f, int32_t i) {
         uint8_t v[8];
         // Rows 0, 1 and 3 have no finite decimal form, such as 33333.33... in row 0. As the
         // stored bytes are compared, the text must carry enough digits to give back the very same
         // double.
         PutF64(v, 1.0 / 3.0 * double(i + 1) * 1e5);
         return SetBytes(c, r, f, v);
       }},
      {"cash MONEY",
       [](TDataCursor& c, TRecord& r, int32_t f, int32_t i) {
         uint8_t v[8];
         PutF64(v, -12.25 * double(i + 1));
         return SetBytes(c, r, f, v);
       }},
      {"price DECIMAL(12,2)",
       [](TDataCursor& c, TRecord& r, int32_t f, int32_t i) {
         uint8_t v[34]{};
         // The outer factor keeps the last two digits at zero: row 0 passes -5000, row 1 passes
         // 123451700.
         CurrToBCDValue(2, v, (int64_t(i) * 1234567 - 50) * 100);
         return SetBytes(c, r, f, v);
       }},
      {"at TIME",
       [](TDataCursor& c, TRecord& r, int32_t f, int32_t i) {
         uint8_t v[4];
         // Milliseconds since midnight: row 0 is 00:01:01.001 and each row adds an hour, so the
         // single millisecond must survive the text.
         PutI32(v, 3600000 * i + 61001);
         return SetBytes(c, r, f, v);
       }},
      {"stamp TIMESTAMP",
       [](TDataCursor& c, TRecord& r, int32_t f, int32_t i) {
         uint8_t v[8];
         // A day number turned into milliseconds, plus 45296789 for the time of day, which is
         // 12:34:56.789.
         PutF64(v, (739000.0 + double(i)) * 86400000.0 + 45296789.0);
         return SetBytes(c, r, f, v);
       }},
      {"tally WORD",
       [](TDataCursor& c, TRecord& r, int32_t f, int32_t i) {
         uint8_t v[2];
         // Rows run from 65535 down to 65532, all above the signed 16-bit range, so a signed
         // reading would bring them back negative.
         PutU16(v, uint16_t(65535 - i));
         return SetBytes(c, r, f, v);
       }},
      {"big LARGEINT",
       [](TDataCursor& c, TRecord& r, int32_t f, int32_t i) {
         uint8_t v[8];
         // Row 0 is 7; from row 1 on, at -8999999999993, the values no longer fit in 32 bits.
         PutI64(v, -9000000000000LL * int64_t(i) + 7);
         return SetBytes(c, r, f, v);
       }},
      {"raw BYTES(4)",
       [](TDataCursor& c, TRecord& r, int32_t f, int32_t i) {
         // The last two bytes lie above ASCII and none is zero. The column counts as kValue, so
         // all four must come back unchanged.
         const uint8_t v[4] = {'r', 0x7F, uint8_t(0x80 + i), 0xFF};
         return SetBytes(c, r, f, v);
       }},
      {"varied VARBYTES(8)",
       [](TDataCursor& c, TRecord& r, int32_t f, int32_t i) {
         uint8_t v[10]{};
         PutU16(v, uint16_t(i + 1));
         // Writes as many letters as the length word says: row 2 holds 3 and then "abc". The rest
         // of the ten bytes, two for the length and eight for data, stays zero.
         for (int32_t k = 0; k <= i; ++k) v[2 + k] = uint8_t('a' + k);
         return SetBytes(c, r, f, v);
       },
       Carried::kPrefix},
      {"notes MEMO",
       [](TDataCursor& c, TRecord& r, int32_t f, int32_t i) {
         std::string memo = "memo ";
         memo += std::to_string(i);
         memo += "\r\nsecond, line \"quoted\"";
         SetBlobText(c, r, f, memo);
         return true;
       },
       Carried::kNothing},
      {"data BLOB",
       [](TDataCursor& c, TRecord& r, int32_t f, int32_t i) {
         // The list of characters keeps the leading zero byte, where a string made from a literal
         // would end at it.
         std::string bytes = {'\0', '\x01', '\xFE', '"', ','};
         bytes.push_back(char(i));
         SetBlobText(c, r, f, bytes);
         return true;
       },
       Carried::kNothing},
  };
  return cases;
}

// Used for both tables, so that source and target have the same columns in the same order.
std::string Definition() {
  std::string text;
  for (const ColumnCase& column : Columns()) {
    if (!text.empty()) text += ", ";
    text += column.Declaration;
  }
  return text;
}

class DefinitionTransferTest : public SqlFixture {
 protected:
  void MustRun(const std::string& text) {
    try {
      Statement->Prepare(text);
      TDataCursor* cursor = nullptr;
      std::string plan;
      Statement->Execute(cursor, TStatementParams{}, false, plan);
    } catch (const EVIZARAEngineError& error) {
      FAIL() << text << ": " << error.ErrorCode << " " << error.Context.Message;
    }
  }
  std::unique_ptr<TDataCursor> Open(const std::string& name) {
    auto cursor = std::make_unique<TDataCursor>(*Directory, false);
    cursor->SetTableName(name);
    cursor->OpenCursor();
    return cursor;
  }
  // Every field of every row as stored bytes, BLOBs by their contents.
  static std::vector<std::vector<std::string>> StoredRows(TDataCursor& cursor) {
    std::vector<std::vector<std::string>> rows;
    // A remote cursor's slot is the server's: a table without a primary index reads in
    // physical order there by itself.
    if (!cursor.Directory->IsRemote()) cursor.SwitchToIndex(kPhysicalOrderSlot);
    std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.get()) == 0) {
      std::vector<std::string> row;
      for (int32_t f = 1; f <= cursor.FieldCount; ++f) {
        const FieldDescriptor& d = cursor.GetFieldDef(f);
        if (d.DataType == kTypeBlob) {
          // The kNothing check compares this text with "<null>", so GetBlobText has to give that
          // marker for a NULL BLOB.
          row.push_back(GetBlobText(cursor, *record, f));
          continue;
        }
        // At least nine bytes, even for a two-byte column; only the first PhysicalSize bytes go
        // into the row.
        std::vector<uint8_t> bytes(std::max<std::size_t>(d.PhysicalSize, 8) + 1, 0);
        bool isNull = true;
        cursor.GetFieldValue(f, *record, bytes.data(), isNull);
        row.push_back(isNull ? "<null>"
                             : std::string(bytes.begin(), bytes.begin() + d.PhysicalSize));
      }
      rows.push_back(row);
    }
    return rows;
  }
};

TEST_F(DefinitionTransferTest, EveryColumnTypeComesBackFromItsExport) {
  MustRun("CREATE TABLE source (" + Definition() + ")");
  MustRun("CREATE TABLE target (" + Definition() + ")");
  constexpr int32_t kRows = 5;
  {
    auto cursor = Open("source");
    for (int32_t i = 0; i < kRows; ++i) {
      std::unique_ptr<TRecord> record = NewRecord(*cursor);
      // The last row leaves every column it can NULL.
      if (i < kRows - 1) {
        for (std::size_t k = 0; k < Columns().size(); ++k) {
          if (Columns()[k].Set) Columns()[k].Set(*cursor, *record, int32_t(k + 1), i);
        }
      }
      Append(*cursor, *record);
      cursor->FreeAllBlobs(true, true);
    }
  }
  const std::string file = FolderFile("every.txt");
  for (const std::string options : {"WITH HEADERS", "DELIMITER ';'"}) {
    SCOPED_TRACE(options);
    // Without this the second round would add its five rows to the five of the first, and the row
    // counts would differ.
    MustRun("EMPTY TABLE target");
    MustRun("EXPORT TABLE source TO \"" + file + "\" " + options);
    // The header line does not count as a row: both option sets must report five, for the export
    // and for the import.
    EXPECT_EQ(Statement->RowsAffected, kRows);
    MustRun("IMPORT TABLE target FROM \"" + file + "\" " + options);
    EXPECT_EQ(Statement->RowsAffected, kRows);
    auto source = Open("source");
    auto target = Open("target");
    // Expected values are read back from the source table, not worked out again from the setters,
    // so stored bytes are compared with stored bytes. Rows are paired by position, which relies on
    // the import keeping the order of the export.
    const auto expected = StoredRows(*source);
    const auto got = StoredRows(*target);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t row = 0; row < got.size(); ++row) {
      for (std::size_t k = 0; k < Columns().size(); ++k) {
        const ColumnCase& column = Columns()[k];
        const std::string& value = got[row][k];
        switch (column.Back) {
          case Carried::kValue:
            EXPECT_EQ(value, expected[row][k]) << column.Declaration << ", row " << row;
            break;
          case Carried::kNothing:
            EXPECT_EQ(value, "<null>") << column.Declaration << ", row " << row;
            break;
          case Carried::kPrefix:
            // The length word's low byte is all the text holds.
            if (expected[row][k] != "<null>") {
              // For row 2 the stored value begins 03 00 'a'. The text stops at the zero, so 03
              // followed by a zero byte is expected back, and what comes after those two bytes is
              // not compared.
              EXPECT_EQ(value.substr(0, 2), expected[row][k].substr(0, 1) + '\0')
                  << column.Declaration << ", row " << row;
            }
            break;
          case Carried::kCounted:
            EXPECT_NE(value, "<null>") << column.Declaration << ", row " << row;
            break;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vizara::test
