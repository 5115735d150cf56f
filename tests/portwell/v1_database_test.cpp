// The test builder of version 1.x databases: what it writes through the cursor reads
// back the same, field by field, NULLs and memos included.
#include "tests/portwell/support/v1_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

using test::TTestRow;
using test::TTestTable;
using test::TTestValue;

// The fields' order is kept, so comparing two results checks the sequence of the fields as well as
// their names.
std::vector<std::string> Names(const std::vector<test::TTestField>& fields) {
  std::vector<std::string> names;
  for (const auto& f : fields) names.push_back(f.Name);
  return names;
}

// Rows are matched by index, so they must come back in the order they were written. Only the
// fields listed in the table are compared; an extra field in a row that was read goes unnoticed. A
// failed ASSERT leaves this function but not the calling test.
void ExpectRows(const std::vector<TTestRow>& actual, const TTestTable& table) {
  ASSERT_EQ(actual.size(), table.Rows.size()) << table.Name;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    for (const test::TTestField& field : table.Fields) {
      // A field that the written row leaves out is expected back as an empty TTestValue. The
      // second Departments row gives no DepartmentDesc, for example, so it must read back as NULL.
      const auto given = table.Rows[i].find(field.Name);
      const TTestValue expected =
          given == table.Rows[i].end() ? TTestValue{} : given->second;
      const auto read = actual[i].find(field.Name);
      // This has to be an ASSERT, because the next line dereferences the iterator.
      ASSERT_NE(read, actual[i].end()) << field.Name;
      EXPECT_EQ(read->second, expected) << table.Name << " row " << i << " " << field.Name
                                        << ": " << test::ToText(read->second) << " vs "
                                        << test::ToText(expected);
    }
  }
}

// The table names must match exactly and in order, while the field check below only asks that each
// listed field is present, so a table may hold more. VacationTypes has no entry in that list; only
// its name is checked.
TEST(V1DatabaseTest, LayoutHasTheFieldsTheMigrationReads) {
  std::vector<TTestTable> tables = test::V1Tables();
  std::vector<std::string> names;
  for (const auto& t : tables) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Departments", "Staffs", "SystemInfos", "Vacations",
                                             "VacationTypes", "WorkPeriods", "Rules",
                                             "Holidays"}));
  const std::vector<std::pair<std::string, std::vector<std::string>>> read = {
      {"Departments",
       {"DepartmentID", "DepartmentName", "DepartmentDesc", "CreatedOn", "LastModifiedOn",
        "DeletedOn", "Deleted"}},
      {"Staffs",
       {"StaffID", "StaffName", "Gender", "DepartmentID", "EnrollmentDate", "Birthday",
        "StartYear", "DefaultHoliday", "WorkMon", "WorkTue", "WorkWed", "WorkThu", "WorkFri",
        "WorkSat", "WorkSun", "CreatedOn", "LastModifiedOn", "DeletedOn", "Deleted",
        "VacationLimit", "SickLeaveLimit"}},
      {"SystemInfos", {"SystemInfoName", "SystemInfoNotes"}},
      {"Vacations",
       {"StaffID", "VacationType", "VacationNotes", "Start", "End", "Duration",
        "CountedWorkHours", "CountedWorkDays", "CreatedOn", "LastModifiedOn", "DeletedOn",
        "Deleted"}},
      {"WorkPeriods",
       {"StaffID", "WorkPeriodStart", "WorkPeriodEnd", "CreatedOn", "LastModifiedOn",
        "DeletedOn", "Deleted"}},
      {"Rules",
       {"StaffID", "VacLimit", "SicLimit", "Year", "CreatedOn", "LastModifiedOn", "DeletedOn",
        "Deleted"}},
      {"Holidays",
       {"HolidayID", "HolidayName", "HolidayDate", "StaffID", "HolidayCountry", "GlobalHoliday",
        "CreatedOn", "LastModifiedOn", "DeletedOn", "Deleted"}},
  };
  for (const auto& [table, fields] : read) {
    const std::vector<std::string> present = Names(test::TableNamed(tables, table).Fields);
    for (const std::string& field : fields) {
      EXPECT_NE(std::find(present.begin(), present.end(), field), present.end())
          << table << "." << field;
    }
  }
}

// Fills three tables with values of different kinds, writes the whole layout to one folder, then
// reads fields and rows back through separate calls.
TEST(V1DatabaseTest, RowsReadBackAsWritten) {
  test::TempDir dir;
  const std::string folder = dir.file("v1/Data");
  std::vector<TTestTable> tables = test::V1Tables();
  const double created = test::TestDateTime(2009, 3, 4, 10, 30);
  // The first row carries a memo of 2000 characters, the second a name with a byte above 0x7F. The
  // second also leaves out most fields to exercise NULLs.
  test::TableNamed(tables, "Departments").Rows = {
      {{"DepartmentID", 1}, {"DepartmentName", std::string("IT")},
       {"DepartmentDesc", std::string(2000, 'd')}, {"CreatedOn", created},
       {"Deleted", false}},
      {{"DepartmentID", 2}, {"DepartmentName", std::string("Caf\xE9")}},  // NULLs elsewhere
  };
  // 30 December 1899 is day zero of Delphi's TDateTime. The comparison expects the given value
  // back, not the empty value of a field that was left out.
  test::TableNamed(tables, "Staffs").Rows = {
      {{"StaffID", 7}, {"StaffName", std::string("Ann")}, {"DepartmentID", 1},
       {"EnrollmentDate", test::TestDateTime(2005, 6, 1)}, {"StartYear", 2005},
       {"WorkMon", true}, {"WorkSun", false}, {"VacationLimit", 12.5}, {"SickLeaveLimit", 5.0},
       {"DeletedOn", test::TestDateTime(1899, 12, 30)}},
  };
  test::TableNamed(tables, "Vacations").Rows = {
      {{"StaffID", 7}, {"VacationType", std::string("Personal")},
       {"Start", test::TestDateTime(2010, 1, 4, 8, 0)},
       {"End", test::TestDateTime(2010, 1, 5, 17, 0)}, {"Duration", 1.5}},
  };
  test::WriteTestTables(folder, tables);
  // The loop covers every table of the layout, not just the three filled above.
  for (const TTestTable& table : tables) {
    EXPECT_EQ(Names(test::ReadTestTableFields(folder, table.Name)), Names(table.Fields));
    ExpectRows(test::ReadTestTableRows(folder, table.Name), table);
  }
  // Equal names and values would not reveal the column's type, so the field at index 2 is checked
  // separately for being a memo blob.
  const auto fields = test::ReadTestTableFields(folder, "Departments");
  EXPECT_EQ(fields[2].DataType, kTypeBlob);
  EXPECT_EQ(fields[2].SubType, kSubMemo);
}

TEST(V1DatabaseTest, ReplacesATableAndLeavesARunningEngineRunning) {
  test::TempDir dir;
  TStandaloneEngine engine;
  // The engine is started before the builder is used, so both writes and the reads happen while
  // the process already has an active one.
  engine->Startup("vizara.lck");
  std::vector<TTestTable> tables = test::V1Tables();
  // This is a copy, so removing a field below leaves the layout in tables as it was.
  TTestTable rules = test::TableNamed(tables, "Rules");
  rules.Rows = {{{"StaffID", 1}, {"Year", 2010}}};
  test::WriteTestTables(dir.str(), {rules});
  // The second write differs from the first in both layout and row count. Leftovers of the first
  // would show up as a Year field or as a count other than two.
  test::RemoveField(rules, "Year");
  rules.Rows = {{{"StaffID", 2}, {"SicLimit", 3.0}}, {{"StaffID", 3}}};
  test::WriteTestTables(dir.str(), {rules});
  EXPECT_TRUE(engine->Active) << "the engine of the process stays running";
  EXPECT_EQ(Names(test::ReadTestTableFields(dir.str(), "Rules")), Names(rules.Fields));
  ExpectRows(test::ReadTestTableRows(dir.str(), "Rules"), rules);
  engine->Shutdown();
}

TEST(V1DatabaseTest, RefusesRowsThatDoNotFitTheLayout) {
  test::TempDir dir;
  std::vector<TTestTable> tables = test::V1Tables();
  TTestTable rules = test::TableNamed(tables, "Rules");
  rules.Rows = {{{"NoSuchField", 1}}};
  EXPECT_THROW(test::WriteTestTables(dir.str(), {rules}), std::invalid_argument);
  // Year is given as an integer in the test above, so text is the wrong type even though it reads
  // as a number. Assigning Rows anew drops the unknown field, so this throw has its own cause.
  rules.Rows = {{{"Year", std::string("2010")}}};
  EXPECT_THROW(test::WriteTestTables(dir.str(), {rules}), std::invalid_argument);
  // This test starts no engine itself, so a null pointer here shows that the builder cleaned up
  // even though both calls ended in an exception.
  EXPECT_EQ(DataEngine(), nullptr) << "the builder's own engine is gone with the call";
}

}  // namespace
}  // namespace vizara
