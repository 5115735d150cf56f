// How the evaluator's column reads see a record: read in place from the record image,
// they must give what the cursor's field reader gives, for every field type, for NULLs
// and for texts that fill their field.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/bcd.h"
#include "engine/core/data_types.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_token.h"
#include "platform/byte_codec.h"
#include "tests/engine/cursor/posting_support.h"

namespace vizara::test {
namespace {

// One table with a field for each type the column reads handle. The order matters to the tests,
// which go by number: 1 to 14 are filled by hand, 15 is the counter that the engine fills, and 16
// is the BLOB that the comparison leaves out.
TableDef EveryTypeDef() {
  TableDef def;
  def.Fields = {MakeField(1, "Text", kTypeString, 12),
                MakeField(2, "Fixed", kTypeString, 6, kSubFixed),
                MakeField(3, "Day", kTypeDate),
                MakeField(4, "Flag", kTypeBoolean),
                MakeField(5, "Small", kTypeSmallInt),
                MakeField(6, "Whole", kTypeInteger),
                MakeField(7, "Real", kTypeFloat),
                MakeField(8, "Money", kTypeBCD, 20),
                MakeField(9, "Raw", kTypeBytes, 5),
                MakeField(10, "Clock", kTypeTime),
                MakeField(11, "Stamp", kTypeTimestamp),
                MakeField(12, "Unsigned", kTypeWord),
                MakeField(13, "Varying", kTypeVarBytes, 9),
                MakeField(14, "Big", kTypeLargeInt),
                MakeField(15, "Counter", kTypeInteger, 0, kSubAutoInc),
                MakeField(16, "Note", kTypeBlob, 0, kSubMemo)};
  return def;
}

// Compares two ways of reading the same record: LoadColumnValue, which fills an expression token,
// and GetTableFieldValue, the cursor's field reader. ValueFor supplies the bytes to store, and
// ExpectColumnsAsFieldReader makes the comparison field by field.
class DataCursorColumnReadTest : public PostingFixture {
 protected:
  TDataCursor& CreateEveryType() {
    TDataCursor& creator = NewCursor("Every");
    CreateWith(creator, EveryTypeDef());
    creator.CloseCursor(false);
    TDataCursor& cursor = NewCursor("Every");
    cursor.OpenCursor();
    return cursor;
  }

  // Raw bytes for a field: a value of its type, or (full) as many bytes as it holds.
  static std::vector<uint8_t> ValueFor(const FieldDescriptor& field, bool full) {
    // One byte more than the field holds, all zero, so a text that fills its field is still
    // terminated in this buffer.
    std::vector<uint8_t> bytes(std::size_t(field.PhysicalSize) + 1, 0);
    switch (field.DataType) {
      case kTypeString:
        // A full text uses every byte of the field and leaves no room for a terminator inside it;
        // the short one is "abc".
        for (std::size_t i = 0; i < (full ? field.PhysicalSize : 3u); ++i) {
          bytes[i] = uint8_t('a' + i);
        }
        break;
      case kTypeDate: PutI32(bytes.data(), 738000); break;
      case kTypeBoolean: PutI16(bytes.data(), 1); break;
      case kTypeSmallInt: PutI16(bytes.data(), -1234); break;
      case kTypeInteger: PutI32(bytes.data(), full ? INT32_MIN : 77); break;
      // Negative zero equals 0.0 as a number but has its sign bit set, so only a comparison of the
      // bytes shows whether it came through unchanged.
      case kTypeFloat: PutF64(bytes.data(), full ? -0.0 : 2.5); break;
      case kTypeBCD: CurrToBCDValue(2, bytes.data(), full ? -1234500 : 15000); break;
      case kTypeTime: PutI32(bytes.data(), 3600000); break;
      case kTypeTimestamp: PutF64(bytes.data(), 63000000000000.0); break;
      case kTypeWord: PutU16(bytes.data(), 65535); break;
      case kTypeLargeInt: PutI64(bytes.data(), full ? INT64_MIN : 1234567890123LL); break;
      default:
        // Raw bytes begin with a zero (0, 37, 74 and so on), so a reader that took them for text
        // would stop at once.
        for (std::size_t i = 0; i < field.PhysicalSize; ++i) bytes[i] = uint8_t(i * 37);
        break;
    }
    return bytes;
  }

  // The column token of every non-BLOB field, read as the evaluator reads it, against
  // the cursor's field reader.
  static void ExpectColumnsAsFieldReader(TDataCursor& cursor, TRecord& record) {
    // Ends at 15 because field 16 is the memo, whose value is not held in the record like the
    // others.
    for (int32_t number = 1; number <= 15; ++number) {
      const FieldDescriptor& field = *cursor.GetTableFieldDef(number);
      TExpToken column;
      // The token gets only the column's number and type; the load has to supply the value, its
      // size and the NULL flag.
      column.FieldNumber = int16_t(number);
      column.DataType = field.DataType;
      // A value left over from another record must not show through.
      std::memset(column.Value(), 0xEE, std::size_t(column.ValueCapacity()));
      cursor.LoadColumnValue(record, column);

      std::vector<uint8_t> expected(std::size_t(field.PhysicalSize) + 1, 0);
      bool isNull = false;
      cursor.GetTableFieldValue(number, record, expected.data(), isNull);
      EXPECT_EQ(column.IsNull != 0, isNull) << field.Name;
      if (field.DataType == kTypeString) {
        // The search for the end of the text is limited to the field's size, since a text that
        // fills the field need not have a terminator within it.
        const std::string text =
            isNull ? std::string()
                   : std::string(reinterpret_cast<const char*>(expected.data()),
                                 strnlen(reinterpret_cast<const char*>(expected.data()),
                                         field.PhysicalSize));
        // The size of a text counts its terminator: "abc" gives 4, and a NULL text gives 1 for the
        // empty string.
        EXPECT_EQ(column.DataSize, int32_t(text.size()) + 1) << field.Name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(column.Value())), text) << field.Name;
      } else {
        // For a NULL column the token has to hold zeros across the field's size, whatever the
        // field reader left in its buffer. The 0xEE bytes put there before the load would show
        // here.
        if (isNull) std::fill(expected.begin(), expected.end(), 0);
        EXPECT_EQ(std::memcmp(column.Value(), expected.data(), field.PhysicalSize), 0) << field.Name;
      }
    }
  }
};

TEST_F(DataCursorColumnReadTest, EveryFieldTypeReadsAsTheFieldReaderReadsIt) {
  TDataCursor& cursor = CreateEveryType();
  for (const bool full : {false, true}) {
    std::unique_ptr<TRecord> record = NewRecord(cursor);
    // Stops before the counter, which the engine numbers itself on the append, and before the
    // memo, which stays NULL.
    for (int32_t number = 1; number <= 14; ++number) {
      const std::vector<uint8_t> value = ValueFor(*cursor.GetTableFieldDef(number), full);
      cursor.SetFieldValue(number, *record, value.data(), false, false);
    }
    cursor.AppendRecord(*record, true, true, false, false, false);
  }
  // A record of NULLs but its counter.
  std::unique_ptr<TRecord> empty = NewRecord(cursor);
  cursor.AppendRecord(*empty, true, true, false, false, false);

  cursor.SetToBegin();
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  int32_t rows = 0;
  while (cursor.GetNextRecord(record.get()) == 0) {
    ExpectColumnsAsFieldReader(cursor, *record);
    ++rows;
  }
  // Two filled records and the empty one. Without this count the test would also pass if the loop
  // had found no record at all.
  EXPECT_EQ(rows, 3);
}

TEST_F(DataCursorColumnReadTest, AColumnOfACutRecordIsRefused) {
  TDataCursor& cursor = CreateEveryType();
  std::unique_ptr<TRecord> record = NewRecord(cursor);
  // Cuts the record exactly where field 6 begins, so nothing of the integer is left. The load has
  // to report a corrupt record and not read beyond the data.
  record->Data.resize(std::size_t(cursor.GetTableFieldDef(6)->Offset));
  TExpToken column;
  column.FieldNumber = 6;
  column.DataType = kTypeInteger;
  EXPECT_EQ(CodeOf([&] { cursor.LoadColumnValue(*record, column); }), VIZARA_HEADERCORRUPT);
  column.FieldNumber = 1;
  column.DataType = kTypeString;
  // This time the cut is inside the field, two bytes past its offset. The text is refused although
  // its start is there, so the check has to cover the whole field and not just where it begins.
  record->Data.resize(std::size_t(cursor.GetTableFieldDef(1)->Offset) + 2);
  EXPECT_EQ(CodeOf([&] { cursor.LoadColumnValue(*record, column); }), VIZARA_HEADERCORRUPT);
}

}  // namespace
}  // namespace vizara::test
