// The written-down version 2.x schema holds together: positions without gaps, indexes
// over fields that exist, upgrades that land where the new layout has them, and
// default rows that name real fields. Later tests compare the generator's tables with
// this data, so a slip here would hide a slip there.
#include "tests/seedwright/expected_schema.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace vizara {
namespace {

using test::TExpectedField;
using test::TExpectedTable;

// Returns a reference into the given vector, so the vector must outlive it; the tests keep theirs
// in a local variable. An unknown name throws, which ends the test as failed.
const TExpectedTable& TableNamed(const std::vector<TExpectedTable>& tables,
                                 const std::string& name) {
  for (const TExpectedTable& table : tables) {
    if (table.Name == name) return table;
  }
  throw std::invalid_argument(name);
}

// Absence is reported as nullptr and not by throwing, because one check accepts RecordID as an
// alternative. The pointer refers into the table.
const TExpectedField* FieldNamed(const TExpectedTable& table, const std::string& name) {
  for (const TExpectedField& field : table.Fields) {
    if (field.Name == name) return &field;
  }
  return nullptr;
}

// Comparing whole vectors checks the number of tables, their names and their order at once.
TEST(ExpectedSchemaTest, FifteenTablesInCreationOrder) {
  std::vector<std::string> names;
  for (const TExpectedTable& table : test::ExpectedSchema()) names.push_back(table.Name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "Users", "Departments", "Staffs", "Holidays", "SpecialRules",
                       "DefaultRules", "Vacations", "VacationTypes", "WorkPeriods",
                       "SystemInfos", "Company", "WorkPeriodProfiles", "HolidayProfiles",
                       "HolidayProfileNames", "WorkPeriodProfileNames"}));
}

TEST(ExpectedSchemaTest, FieldsAndIndexesHoldTogether) {
  const std::set<std::string> types = {"ftGuid",    "ftString", "ftMemo",  "ftBoolean",
                                       "ftInteger", "ftFloat",  "ftDate", "ftDateTime"};
  for (const TExpectedTable& table : test::ExpectedSchema()) {
    SCOPED_TRACE(table.Name);
    std::set<std::string> names;
    for (std::size_t i = 0; i < table.Fields.size(); ++i) {
      const TExpectedField& field = table.Fields[i];
      // Requiring the position to equal the index rules out gaps, repeats and wrong order
      // together.
      EXPECT_EQ(field.Position, int(i)) << field.Name;
      // insert reports false in second when the name is already in the set, so a duplicate field
      // fails here.
      EXPECT_TRUE(names.insert(field.Name).second) << field.Name;
      EXPECT_TRUE(types.count(field.Type)) << field.Name;
      const bool sized = field.Type == "ftString" || field.Type == "ftGuid";
      // Works in both directions: strings and GUIDs need a size, and the other types must have
      // none.
      EXPECT_EQ(field.Size > 0, sized) << field.Name;
      if (field.Type == "ftGuid") {
        EXPECT_EQ(field.Size, 38) << field.Name;
      }
    }
    const TExpectedField& key = table.Fields.front();
    EXPECT_EQ(key.Type, "ftGuid");
    EXPECT_EQ(key.Default, "CURRENT_GUID");
    // Counting back from the end ties the record state to the last four places. Users has 8
    // fields, so CreatedOn is looked for at 4 and Deleted at 7.
    if (table.Name != "SystemInfos") {
      const std::size_t n = table.Fields.size();
      EXPECT_EQ(table.Fields[n - 4].Name, "CreatedOn");
      EXPECT_EQ(table.Fields[n - 1].Name, "Deleted");
      EXPECT_EQ(table.Fields[n - 1].Default, "False");
    }
    // An ASSERT, since front() on an empty vector is undefined.
    ASSERT_FALSE(table.Indexes.empty());
    EXPECT_TRUE(table.Indexes.front().Primary);
    for (std::size_t i = 0; i < table.Indexes.size(); ++i) {
      const test::TExpectedIndex& index = table.Indexes[i];
      if (i > 0) {
        EXPECT_FALSE(index.Primary) << index.Name;
      }
      std::string rest = index.Fields;
      // Takes one name off the front per pass: "StaffID;Start" gives StaffID, then Start, and then
      // rest is empty and the loop ends.
      while (!rest.empty()) {
        const std::size_t semicolon = rest.find(';');
        const std::string field = rest.substr(0, semicolon);
        // The npos case needs its own branch. npos + 1 wraps to 0, so substr would return the
        // whole text again and the loop would not end.
        rest = semicolon == std::string::npos ? "" : rest.substr(semicolon + 1);
        // RecordID is allowed by name because it is the record identifier and not one of the
        // listed fields.
        EXPECT_TRUE(field == "RecordID" || FieldNamed(table, field) != nullptr) << index.Name;
      }
    }
  }
}

TEST(ExpectedSchemaTest, UpgradesInsertWhereTheNewLayoutHasTheField) {
  const std::vector<TExpectedTable> tables = test::ExpectedSchema();
  for (const test::TExpectedUpgrade& upgrade : test::ExpectedUpgrades()) {
    const TExpectedTable& table = TableNamed(tables, upgrade.Table);
    for (const TExpectedField& inserted : upgrade.Inserted) {
      // at() throws if an upgrade names a position beyond the table, where operator[] would read
      // out of bounds.
      const TExpectedField& now = table.Fields.at(std::size_t(inserted.Position));
      EXPECT_EQ(now.Name, inserted.Name) << upgrade.Table;
      EXPECT_EQ(now.Type, inserted.Type) << inserted.Name;
      EXPECT_EQ(now.Default, inserted.Default) << inserted.Name;
      // A GUID is listed with size 0 in the upgrade but must have 38 in the new table; other types
      // must agree exactly.
      EXPECT_EQ(now.Size, inserted.Type == "ftGuid" ? 38 : inserted.Size) << inserted.Name;
    }
  }
}

TEST(ExpectedSchemaTest, NineteenDefaultRowsNamingRealFields) {
  const std::vector<TExpectedTable> tables = test::ExpectedSchema();
  std::map<std::string, int> perTable;
  for (const test::TExpectedRow& row : test::ExpectedDefaultRows()) {
    ++perTable[row.Table];
    const TExpectedTable& table = TableNamed(tables, row.Table);
    for (const auto& [field, value] : row.Values) {
      EXPECT_NE(FieldNamed(table, field), nullptr) << row.Table << "." << field;
    }
    // Relies on the key being the first field of the table and the first value of the row.
    EXPECT_EQ(row.Values.front().first, table.Fields.front().Name) << "each row sets its key";
  }
  // The counts add up to 19. Comparing the whole map also fails if a row appears for a table not
  // listed here.
  EXPECT_EQ(perTable, (std::map<std::string, int>{{"Departments", 5},
                                                  {"Staffs", 1},
                                                  {"DefaultRules", 3},
                                                  {"VacationTypes", 3},
                                                  {"WorkPeriods", 4},
                                                  {"SystemInfos", 2},
                                                  {"Company", 1}}));
}

}  // namespace
}  // namespace vizara
