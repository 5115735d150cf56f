// A DECIMAL value keeps the scale of the column it lands in: a MIN or MAX of a
// DECIMAL(10,2) column, a value of another scale merged by a set operation, and one
// stored by INSERT ... SELECT or UPDATE all hold two places in a DECIMAL(10,2) column
// (rounded half away from zero at the last place), so equal values compare and merge
// as equal. Values are read here with the places their stored form carries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/bcd.h"
#include "tests/engine/sql/sql_fixture.h"
#include "tests/engine/sql/sql_rows.h"

namespace vizara::test {
namespace {

class DecimalScaleTest : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    MustRun("CREATE TABLE d (g INTEGER, x DECIMAL(10,2))");
    MustRun("CREATE TABLE h (y DECIMAL(10,4), z DECIMAL(10,0))");
    MustRun("INSERT INTO d VALUES (1, 2.75)");
    MustRun("INSERT INTO d VALUES (1, 1.5)");
    MustRun("INSERT INTO d VALUES (2, -0.25)");
    MustRun("INSERT INTO h VALUES (2.7512, 3)");
    MustRun("INSERT INTO h VALUES (1.5, 2)");
    MustRun("INSERT INTO h VALUES (-2.755, -1)");
  }

  // Each row's decimal values with the places they are stored with; a value whose
  // places differ from its column's scale is marked.
  std::vector<std::string> Decimals(const std::string& text) {
    const RunResult result = MustRun(text);
    std::vector<std::string> rows;
    if (result.Cursor == nullptr) return rows;
    TDataCursor& cursor = *result.Cursor;
    std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.get()) == 0) {
      std::string row;
      for (int32_t i = 1; i <= cursor.FieldCount; ++i) {
        const FieldDescriptor& field = cursor.GetFieldDefAt(i);
        if (field.Hidden != 0 || field.DataType != kTypeBCD) continue;
        uint8_t value[40] = {};
        bool isNull = false;
        cursor.GetFieldValue(i, *record, value, isNull);
        if (!row.empty()) row += "|";
        if (isNull) {
          row += "NULL";
          continue;
        }
        const int places = value[1] & kBCDPlacesMask;
        const int64_t currency = BCDValueToCurr(value);
        std::string digits = std::to_string(std::llabs(currency));
        digits.insert(0, digits.size() < 5 ? 5 - digits.size() : 0, '0');
        std::string text(currency < 0 ? 1 : 0, '-');
        text += digits.substr(0, digits.size() - 4);
        if (places > 0) {
          text += '.';
          text += digits.substr(digits.size() - 4, std::min(places, 4));
        }
        if (places != field.PhysicalDecimals) text += " (scale " + std::to_string(places) + ")";
        row += text;
      }
      rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

TEST_F(DecimalScaleTest, ResultsKeepTheirColumnsScale) {
  struct Case {
    const char* Text;
    std::vector<std::string> Rows;
  };
  const Case cases[] = {
      {"SELECT MIN(x), MAX(x) FROM d", {"-0.25|2.75"}},
      {"SELECT g, MIN(x), MAX(x), SUM(x) FROM d GROUP BY g", {"-0.25|-0.25|-0.25", "1.50|2.75|4.25"}},
      {"SELECT MIN(y), MAX(z) FROM h", {"-2.7550|3"}},
      // The column takes the first query's type; a member's value takes its scale.
      {"SELECT x FROM d UNION SELECT y FROM h", {"-0.25", "-2.76", "1.50", "2.75"}},
      {"SELECT x FROM d UNION ALL SELECT z FROM h", {"-0.25", "-1.00", "1.50", "2.00", "2.75", "3.00"}},
      {"SELECT y FROM h UNION SELECT x FROM d", {"-0.2500", "-2.7550", "1.5000", "2.7500", "2.7512"}},
      {"SELECT x FROM d INTERSECT SELECT y FROM h", {"1.50", "2.75"}},
      {"SELECT y FROM h EXCEPT SELECT x FROM d", {"-2.7550", "2.7512"}},
      {"SELECT MAX(x) FROM d UNION SELECT MAX(y) FROM h", {"2.75"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(Decimals(c.Text), c.Rows);
  }
}

TEST_F(DecimalScaleTest, StoredValuesTakeTheColumnsScale) {
  MustRun("INSERT INTO d (g, x) SELECT 3, y FROM h");
  EXPECT_EQ(Decimals("SELECT x FROM d WHERE g = 3"),
            (std::vector<std::string>{"-2.76", "1.50", "2.75"}));
  // Equal values are stored alike: DISTINCT and MIN see them as equal.
  EXPECT_EQ(Decimals("SELECT DISTINCT x FROM d"),
            (std::vector<std::string>{"-0.25", "-2.76", "1.50", "2.75"}));
  EXPECT_EQ(Decimals("SELECT MIN(x), MAX(x) FROM d WHERE g = 3"),
            (std::vector<std::string>{"-2.76|2.75"}));
  MustRun("UPDATE d SET x = y FROM d, h WHERE d.g = 3 AND h.z = -1");
  EXPECT_EQ(Decimals("SELECT x FROM d WHERE g = 3"),
            (std::vector<std::string>{"-2.76", "-2.76", "-2.76"}));
  MustRun("UPDATE h SET y = z");
  EXPECT_EQ(Decimals("SELECT y FROM h"),
            (std::vector<std::string>{"-1.0000", "2.0000", "3.0000"}));
}

}  // namespace
}  // namespace vizara::test
