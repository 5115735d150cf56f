// The migration through the fake dialog: a version 1.x database with departments,
// staff with and without a known department, vacations of each type, rules, work
// periods, holidays and NULLs, copied into a fresh version 2.x database; a failure
// in the middle; and the registry's ways of not naming a version 1.x folder.
#include "portwell/main_form.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/portwell/fake_transfer_view.h"
#include "tests/portwell/transfer_fixture.h"

namespace vizara {
namespace {

using test::TestDateTime;
using test::TTestRow;
using test::TTestValue;

// A value built without content stands for NULL, both in rows to write and in expected fields.
const TTestValue kNull{};
// The text becomes a std::string first, because a bare literal is a pointer and could convert to
// bool.
TTestValue Text(const char* text) { return std::string(text); }

// The version 2.x keys that migrated rows must carry in VacationTypeID. The 1.x rows hold just the
// type's name, so the migration has to supply them.
constexpr const char* kVacation = "{EBB39B33-6FF4-4E93-A8F4-D3C66AE7DD7B}";
constexpr const char* kSickLeave = "{9C0C667D-5480-4358-A3C0-8FE295D10792}";
constexpr const char* kPersonal = "{12135A60-C8A8-4CFC-9F15-A2DC7A72FEBF}";

// Record-state values of the fixture's rows.
TTestRow State(int n) {
  // n is used as the day of the month, so it must be a valid day in each month used. Giving each
  // row its own n exposes state copied from the wrong row. State(5) is created on 5 January 2015,
  // modified on 5 February 2016, deleted on 5 March 2017 and has Deleted false; even numbers give
  // true, so rows marked as deleted are migrated too.
  return {{"CreatedOn", TestDateTime(2015, 1, n, 8, 0)},
          {"LastModifiedOn", TestDateTime(2016, 2, n, 9, 15)},
          {"DeletedOn", TestDateTime(2017, 3, n)},
          {"Deleted", n % 2 == 0}};
}
// Joins two sets of fields. A field present in both keeps the value from the first row, since
// insert does not overwrite.
TTestRow With(TTestRow row, const TTestRow& more) {
  row.insert(more.begin(), more.end());
  return row;
}

// Fills the 1.x table definitions with rows that each stand for one case: complete rows, rows with
// most fields left NULL, and references to a department 99 and a staff member 77 that do not
// exist. The tables are returned by value, so a test can break its own copy.
std::vector<test::TTestTable> FixtureTables() {
  std::vector<test::TTestTable> tables = test::V1Tables();
  auto& departments = test::TableNamed(tables, "Departments").Rows;
  departments = {
      With({{"DepartmentID", 1}, {"DepartmentName", Text("IT")}}, State(1)),
      With({{"DepartmentID", 2}, {"DepartmentName", Text("Research")},
            {"DepartmentDesc", Text("Labs")}},
           State(2)),
      {{"DepartmentID", 3}, {"DepartmentName", Text("Legal")}},  // NULL state
  };
  // Ann has all fields, Bob lacks dates and work days, and Cid points to the missing department 99
  // and has no limits. The limits matter twice: they are staff fields here but become default
  // rules in version 2.x.
  auto& staffs = test::TableNamed(tables, "Staffs").Rows;
  staffs = {
      With({{"StaffID", 10}, {"StaffName", Text("Ann")}, {"Gender", Text("Female")},
            {"DepartmentID", 1}, {"EnrollmentDate", TestDateTime(2010, 5, 3)},
            {"Birthday", TestDateTime(1980, 7, 9)}, {"StartYear", 2010},
            {"DefaultHoliday", true}, {"WorkMon", true}, {"WorkTue", true},
            {"WorkWed", true}, {"WorkThu", true}, {"WorkFri", false}, {"WorkSat", false},
            {"WorkSun", false}, {"VacationLimit", 20.0}, {"SickLeaveLimit", 10.0}},
           State(3)),
      With({{"StaffID", 11}, {"StaffName", Text("Bob")}, {"Gender", Text("Male")},
            {"DepartmentID", 2}, {"StartYear", 2012}, {"VacationLimit", 15.5},
            {"SickLeaveLimit", 4.0}},
           State(4)),
      {{"StaffID", 12}, {"StaffName", Text("Cid")}, {"DepartmentID", 99}},
  };
  // The 1.x name WorkHours differs from the 2.x name WorkHourQty, so this row tests the
  // translation between the two.
  test::TableNamed(tables, "SystemInfos").Rows = {
      {{"SystemInfoName", Text("WorkHours")}, {"SystemInfoValue", Text("7.5")},
       {"SystemInfoNotes", Text("per day")}}};
  // Rows 1 to 3 use each known type once. Row 4 writes "sick leave" in lower case and names staff
  // 77, so neither reference can be resolved.
  test::TableNamed(tables, "Vacations").Rows = {
      With({{"VacationID", 1}, {"StaffID", 10}, {"VacationType", Text("Vacation")},
            {"VacationNotes", Text("beach")}, {"Start", TestDateTime(2020, 8, 1, 8, 0)},
            {"End", TestDateTime(2020, 8, 14, 17, 0)}, {"Duration", 10.0},
            {"CountedWorkHours", 80.0}, {"CountedWorkDays", 10.0}},
           State(5)),
      With({{"VacationID", 2}, {"StaffID", 11}, {"VacationType", Text("Sick Leave")},
            {"Duration", 1.0}},
           State(6)),
      {{"VacationID", 3}, {"StaffID", 12}, {"VacationType", Text("Personal")}},
      {{"VacationID", 4}, {"StaffID", 77}, {"VacationType", Text("sick leave")}},
  };
  // Period times are fractions of a day: 8.0 / 24 is eight in the morning.
  test::TableNamed(tables, "WorkPeriods").Rows = {
      With({{"WorkPeriodID", 1}, {"StaffID", 10}, {"WorkPeriodStart", 8.0 / 24},
            {"WorkPeriodEnd", 16.0 / 24}},
           State(7)),
      {{"WorkPeriodID", 2}, {"StaffID", 77}},
  };
  // One 1.x rule holds a vacation limit and a sick-leave limit side by side, and version 2.x keeps
  // them as two rows. Rule 2 has neither limit, which shows whether its rows are still made.
  test::TableNamed(tables, "Rules").Rows = {
      With({{"RuleID", 1}, {"StaffID", 10}, {"VacLimit", 25.0}, {"SicLimit", 6.0},
            {"Year", 2021}},
           State(8)),
      {{"RuleID", 2}, {"StaffID", 11}, {"Year", 2022}},
  };
  test::TableNamed(tables, "Holidays").Rows = {
      With({{"HolidayID", 100}, {"HolidayName", Text("New Year")},
            {"HolidayDate", TestDateTime(2021, 1, 1)}, {"StaffID", 10},
            {"HolidayCountry", Text("NZ")}, {"GlobalHoliday", true}},
           State(9)),
      {{"HolidayID", 101}, {"HolidayName", Text("Local")}},
  };
  return tables;
}

// Adds the 1.x fixture to the base set-up, so each test starts with a source to migrate and a
// generated 2.x database as the target. Tests that need another source write it themselves and
// change the registry before they create a form.
class MigrationTest : public test::TransferTest {
 protected:
  void SetUp() override {
    test::TransferTest::SetUp();
    test::WriteTestTables(OldFolder(), FixtureTables());
  }
};

std::string KeyOf(const TTestValue& value) { return test::TextOf(value); }

// Expects the version 2.x row to hold these values, field by field.
void ExpectRow(const TTestRow& row, const TTestRow& expected, const std::string& what) {
  // Only the listed fields are compared, so an expectation can leave out random keys or fields
  // that do not matter. A missing field ends this helper but not the calling test.
  for (const auto& [field, value] : expected) {
    ASSERT_TRUE(row.count(field)) << what << "." << field;
    EXPECT_EQ(row.at(field), value) << what << "." << field << ": " << test::ToText(row.at(field))
                                    << " instead of " << test::ToText(value);
  }
}

TEST_F(MigrationTest, TransfersEveryStepWithRemappedKeys) {
  // The generator's rows are the baseline: later checks count added rows against them and
  // recognise new rows by their absence from them.
  const auto before = NewRows();
  test::TFakeTransferView view;
  portwell::TMainForm form(view, ProgramFolder());
  // Building the form does not yet look for the old database; FormCreate does that and sets the
  // controls, so it must run before they are checked.
  form.FormCreate();
  ASSERT_TRUE(view.Errors.empty()) << view.Errors[0];
  EXPECT_EQ(view.StepOneText, portwell::kFoundText);
  EXPECT_FALSE(view.ChooseEnabled);
  EXPECT_FALSE(view.FolderEnabled);
  EXPECT_EQ(view.FolderText, OldFolder());
  ASSERT_TRUE(view.StartEnabled);

  view.PressStart();
  ASSERT_TRUE(view.Errors.empty()) << view.Errors[0];
  EXPECT_EQ(view.Informations, std::vector<std::string>{"Data transfer finished."});
  EXPECT_EQ(view.StatusLines,
            (std::vector<std::string>{"Transfer Status...", "Transfer departments data...",
                                      "Transfer staffs data...", "Transfer system info data...",
                                      "Transfer plans data...", "Transfer types data...",
                                      "Transfer work periods data...",
                                      "Transfer default rules data...",
                                      "Transfer special rules data...",
                                      "Transfer holidays data..."}));
  // Each step starts at 0 and moves to 100 * k / n after row k of n, so three rows give 33.3, 66.7
  // and 100. The default-rules step reports whole numbers instead, and the system info and types
  // steps stay at 0. The doubles are compared exactly, so a change in the order of the form's
  // arithmetic can fail this check.
  const double third = 100.0 / 3;
  EXPECT_EQ(view.Progress, (std::vector<double>{0, third, 2 * third, 100,   // departments
                                                0, third, 2 * third, 100,   // staff
                                                0,                          // system info
                                                0, 25, 50, 75, 100,         // vacations
                                                0,                          // types
                                                0, 50, 100,                 // work periods
                                                0, 33, 66, 100,             // default rules
                                                0, 50, 100,                 // special rules
                                                0, 50, 100}));              // holidays
  EXPECT_EQ(view.Repaints, 3) << "the default-rules step repaints after each row";
  EXPECT_FALSE(view.StartEnabled) << "a finished transfer is not run again";

  const auto after = NewRows();
  // Departments: IT matched by name, the other two copied.
  const auto& departments = after.at("Departments");
  // Three departments were read but two were added, because IT already exists in version 2.x. The
  // look-ups below rely on new rows standing last, in 1.x order.
  ASSERT_EQ(departments.size(), before.at("Departments").size() + 2);
  std::string itKey;
  for (const TTestRow& row : before.at("Departments")) {
    // The key IT had before the transfer. Ann's department must lead to this row and not to a
    // second IT.
    if (row.at("DepartmentName") == Text("IT")) itKey = KeyOf(row.at("DepartmentID"));
  }
  const TTestRow& research = departments[departments.size() - 2];
  const TTestRow& legal = departments.back();
  ExpectRow(research, With({{"DepartmentName", Text("Research")}, {"DepartmentDesc", Text("Labs")}},
                           State(2)),
            "Research");
  // A NULL state must stay NULL; filling in the current time or false would change what the old
  // data says.
  ExpectRow(legal, {{"DepartmentName", Text("Legal")}, {"DepartmentDesc", kNull},
                    {"CreatedOn", kNull}, {"LastModifiedOn", kNull}, {"DeletedOn", kNull},
                    {"Deleted", kNull}},
            "Legal");

  // Staff: after the generator's John Doe, in the 1.x order.
  const auto& staffs = after.at("Staffs");
  ASSERT_EQ(staffs.size(), 4u);
  // Ann's department number 1 has to come out as IT's existing key. This works because the
  // departments step runs first and leaves the pair DepartmentID:1 in the key map.
  ExpectRow(staffs[1],
            With({{"StaffName", Text("Ann")}, {"Gender", Text("Female")},
                  {"DepartmentID", Text(itKey.c_str())},
                  {"EnrollmentDate", TestDateTime(2010, 5, 3)},
                  {"Birthday", TestDateTime(1980, 7, 9)}, {"StartYear", 2010},
                  {"DefaultHoliday", true}, {"WorkMon", true}, {"WorkThu", true},
                  {"WorkFri", false}, {"WorkSun", false}},
                 State(3)),
            "Ann");
  ExpectRow(staffs[2], {{"StaffName", Text("Bob")}, {"DepartmentID", research.at("DepartmentID")},
                        {"EnrollmentDate", kNull}, {"DefaultHoliday", kNull}},
            "Bob");
  // Department 99 was never mapped. The staff row is still copied, with a NULL department, so no
  // person is lost over a broken reference.
  ExpectRow(staffs[3], {{"StaffName", Text("Cid")}, {"DepartmentID", kNull}, {"Gender", kNull},
                        {"StartYear", kNull}, {"DeletedOn", kNull}, {"Deleted", kNull}},
            "Cid");
  // The new keys are random, so they are taken from the rows just identified by name and serve as
  // the expected owners in all later tables.
  const TTestValue ann = staffs[1].at("StaffID"), bob = staffs[2].at("StaffID"),
                   cid = staffs[3].at("StaffID");

  // System information: the WorkHourQty row keeps its name and takes the 1.x value.
  const auto& infos = after.at("SystemInfos");
  // Still two rows: the 1.x setting updates the existing one in place instead of adding a third.
  ASSERT_EQ(infos.size(), 2u);
  ExpectRow(infos[0], {{"SystemInfoName", Text("WorkHourQty")}, {"SystemInfoValue", Text("7.5")},
                       {"SystemInfoNotes", Text("per day")}},
            "WorkHourQty");
  ExpectRow(infos[1], before.at("SystemInfos")[1], "GlobalLoginCheck");

  const auto& vacations = after.at("Vacations");
  ASSERT_EQ(vacations.size(), 4u);
  ExpectRow(vacations[0],
            With({{"StaffID", ann}, {"VacationTypeID", Text(kVacation)},
                  {"VacationType", Text("Vacation")}, {"VacationNotes", Text("beach")},
                  {"Start", TestDateTime(2020, 8, 1, 8, 0)},
                  {"End", TestDateTime(2020, 8, 14, 17, 0)}, {"Duration", 10.0},
                  {"CountedWorkHours", 80.0}, {"CountedWorkDays", 10.0}},
                 State(5)),
            "vacation");
  // Fields the 1.x row left out, such as CountedWorkHours, must arrive as NULL and not as zero.
  ExpectRow(vacations[1], {{"StaffID", bob}, {"VacationTypeID", Text(kSickLeave)},
                           {"Duration", 1.0}, {"CountedWorkHours", kNull}},
            "sick leave");
  ExpectRow(vacations[2], {{"StaffID", cid}, {"VacationTypeID", Text(kPersonal)},
                           {"VacationType", Text("Personal")}},
            "personal");
  // The type match is case-sensitive, so "sick leave" finds no type key, and staff 77 is not in
  // the key map. Both keys become NULL while the type's text is kept.
  ExpectRow(vacations[3], {{"StaffID", kNull}, {"VacationTypeID", kNull},
                           {"VacationType", Text("sick leave")}},
            "unknown type and staff");

  // Work periods are kept in the order of their random keys: the new ones are those
  // the generator did not write.
  const auto& periods = after.at("WorkPeriods");
  // Four periods come from the generator and two from the fixture.
  ASSERT_EQ(periods.size(), 6u);
  std::vector<TTestRow> newPeriods;
  for (const TTestRow& row : periods) {
    // Whole rows are compared, random key included, so a generator row is found only if the
    // migration left it unchanged.
    if (std::find(before.at("WorkPeriods").begin(), before.at("WorkPeriods").end(), row) ==
        before.at("WorkPeriods").end()) {
      newPeriods.push_back(row);
    }
  }
  ASSERT_EQ(newPeriods.size(), 2u);
  // Random keys can put the two new rows in either order. Swapping when the first is not Ann's
  // gives the checks below a fixed order.
  if (newPeriods[0].at("StaffID") != ann) std::swap(newPeriods[0], newPeriods[1]);
  // The fixture's periods name no weekday, and the migrated ones are expected to hold -1 there.
  ExpectRow(newPeriods[0], With({{"StaffID", ann}, {"WorkPeriodStart", 8.0 / 24},
                                 {"WorkPeriodEnd", 16.0 / 24}, {"DayOfWeek", -1}},
                                State(7)),
            "Ann's period");
  ExpectRow(newPeriods[1], {{"StaffID", kNull}, {"WorkPeriodStart", kNull}, {"DayOfWeek", -1}},
            "unknown staff's period");

  const auto& defaults = after.at("DefaultRules");
  // Three rows come from the generator, then two for each of the three staff members: vacation
  // first, sick leave second.
  ASSERT_EQ(defaults.size(), 3u + 6u);
  const TTestValue owners[] = {ann, bob, cid};
  const TTestValue limits[][2] = {{20.0, 10.0}, {15.5, 4.0}, {kNull, kNull}};
  for (int s = 0; s < 3; ++s) {
    for (int k = 0; k < 2; ++k) {
      // The index skips the generator's three rows and then counts in pairs. Bob's sick leave has
      // s = 1 and k = 1, which is row 3 + 2 + 1 = 6 with limit 4.0. Cid has no limits but still
      // gets both rows, with NULL in RuleLimit.
      ExpectRow(defaults[3 + 2 * s + k],
                {{"StaffID", owners[s]}, {"VacationTypeID", Text(k == 0 ? kVacation : kSickLeave)},
                 {"RuleLimit", limits[s][k]}},
                "default rule " + std::to_string(s) + "/" + std::to_string(k));
    }
  }
  // A default rule takes its record state from the staff row it was made from, here Ann's
  // State(3).
  ExpectRow(defaults[3], State(3), "default rule state");

  const auto& special = after.at("SpecialRules");
  // The two 1.x rules give two rows each. Rule 1 splits into 25.0 for vacation and 6.0 for sick
  // leave, both for Ann.
  ASSERT_EQ(special.size(), 4u);
  ExpectRow(special[0], With({{"StaffID", ann}, {"VacationTypeID", Text(kVacation)},
                              {"RuleLimit", 25.0}, {"Year", 2021}, {"Month", kNull}},
                             State(8)),
            "special rule 1");
  ExpectRow(special[1], {{"StaffID", ann}, {"VacationTypeID", Text(kSickLeave)}, {"RuleLimit", 6.0}},
            "special rule 2");
  // Missing limits do not suppress the rows: the year is carried over and the limit stays NULL.
  ExpectRow(special[2], {{"StaffID", bob}, {"RuleLimit", kNull}, {"Year", 2022}}, "special rule 3");
  ExpectRow(special[3], {{"StaffID", bob}, {"VacationTypeID", Text(kSickLeave)}}, "special rule 4");

  const auto& holidays = after.at("Holidays");
  ASSERT_EQ(holidays.size(), 2u);
  ExpectRow(holidays[0], With({{"HolidayName", Text("New Year")},
                               {"HolidayDate", TestDateTime(2021, 1, 1)}, {"StaffID", ann},
                               {"HolidayCountry", Text("NZ")}, {"GlobalHoliday", true}},
                              State(9)),
            "New Year");
  ExpectRow(holidays[1], {{"HolidayName", Text("Local")}, {"StaffID", kNull},
                          {"GlobalHoliday", kNull}},
            "Local");

  // The types step writes nothing, so the keys that vacations and rules refer to remain valid.
  EXPECT_EQ(after.at("VacationTypes"), before.at("VacationTypes"));

  // Every new key is a fresh braced GUID; the key map holds what was mapped.
  const std::regex guid("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}",
                        std::regex::icase);
  // Names the key field of each table in the new database. The look-up below uses at(), which
  // throws for a table that is not listed, so a table added to the snapshot needs an entry here.
  const std::map<std::string, std::string> keyFields = {
      {"Staffs", "StaffID"},           {"Departments", "DepartmentID"},
      {"SpecialRules", "SpecialRuleID"}, {"DefaultRules", "DefaultRuleID"},
      {"SystemInfos", "SystemInfoID"}, {"Holidays", "HolidayID"},
      {"WorkPeriods", "WorkPeriodID"}, {"Vacations", "VacationID"},
      {"VacationTypes", "VacationTypeID"}};
  std::set<std::string> keys;
  for (const auto& [table, rows] : after) {
    for (const TTestRow& row : rows) {
      const std::string key = KeyOf(row.at(keyFields.at(table)));
      EXPECT_TRUE(std::regex_match(key, guid)) << table << ": " << key;
      // One set serves all tables, so a key repeated in two different tables fails as well as one
      // repeated within a table.
      EXPECT_TRUE(keys.insert(key).second) << table << ": " << key;
    }
  }
  std::vector<std::string> mapped;
  for (const auto& row : form.KeyMap().Rows()) {
    mapped.push_back(row.Type + ":" + row.OrigID);
  }
  // Departments, staff and holidays are recorded, in the order of the steps; vacations, periods
  // and rules are not. IT is recorded although no row was added for it, because staff still need
  // its number translated.
  EXPECT_EQ(mapped, (std::vector<std::string>{"DepartmentID:1", "DepartmentID:2", "DepartmentID:3",
                                              "StaffID:10", "StaffID:11", "StaffID:12",
                                              "HolidayID:100", "HolidayID:101"}));
  // Positions follow the list above: 0 is IT, 3 is Ann and 6 is the first holiday.
  EXPECT_EQ(form.KeyMap().Rows()[0].NewID, itKey);
  EXPECT_EQ(form.KeyMap().Rows()[3].NewID, KeyOf(ann));
  EXPECT_EQ(form.KeyMap().Rows()[6].NewID, KeyOf(holidays[0].at("HolidayID")));

  // The fake ignores a press on a disabled button, so this relies on Start having been disabled
  // after the successful run.
  view.PressStart();
  EXPECT_EQ(NewRows(), after) << "a second press copies nothing";
}

TEST_F(MigrationTest, AFailedStepLeavesTheNewDatabaseAsItWasAndStartUsable) {
  // A version 1.x folder whose vacations lack a field: step 4 fails at its first row,
  // after the departments, staff and system information were written.
  std::vector<test::TTestTable> broken = FixtureTables();
  // The field goes from the definition and, on the next line, from the rows, so that the two still
  // agree when the tables are written.
  test::RemoveField(test::TableNamed(broken, "Vacations"), "Duration");
  for (auto& row : test::TableNamed(broken, "Vacations").Rows) row.erase("Duration");
  test::WriteTestTables(OldFolder("broken"), broken);
  // FormCreate reads the registry, so the broken folder has to be named before the form is
  // created.
  WriteRegistry("InstallationPath=" + Root.str() + "broken\n");

  const auto before = NewRows();
  test::TFakeTransferView view;
  portwell::TMainForm form(view, ProgramFolder());
  form.FormCreate();
  ASSERT_TRUE(view.StartEnabled);
  view.PressStart();
  ASSERT_EQ(view.Errors.size(), 1u);
  EXPECT_NE(view.Errors[0].find("Duration"), std::string::npos) << view.Errors[0];
  EXPECT_TRUE(view.Informations.empty());
  ASSERT_GE(view.StatusLines.size(), 2u);
  // The last line but one names the step that failed, and the last one reports the rollback.
  EXPECT_EQ(view.StatusLines[view.StatusLines.size() - 2], "Transfer plans data...");
  EXPECT_EQ(view.StatusLines.back(), portwell::kRolledBackText);
  // The whole database is compared, so departments, staff and system information written by the
  // earlier steps must be gone too.
  EXPECT_EQ(NewRows(), before);
  // The map has to be emptied with the rollback. Locate answers with the first row added, so pairs
  // left from the failed run would give the retry keys of rows that no longer exist.
  EXPECT_EQ(form.KeyMap().Count(), 0u);
  EXPECT_TRUE(view.StartEnabled);

  // A clean retry from a sound folder.
  view.PickerAnswers.push_back(OldFolder());
  form.btnChooseClick();  // the button itself is locked: the registry named the folder
  view.PressStart();
  EXPECT_EQ(view.Informations, std::vector<std::string>{"Data transfer finished."});
  const auto after = NewRows();
  // These are the counts of a single successful run: the failed attempt left nothing behind that
  // the retry doubled.
  EXPECT_EQ(after.at("Staffs").size(), 4u);
  EXPECT_EQ(after.at("Departments").size(), before.at("Departments").size() + 2);
  EXPECT_EQ(after.at("Vacations").size(), 4u);
}

TEST_F(MigrationTest, AReadOnlyVersion2DatabaseIsReportedAsSuchAndNotTriedAgain) {
  const auto before = NewRows();
  const std::filesystem::path lockFile = std::filesystem::path(NewFolder()) / "vizara.lck";
  ASSERT_TRUE(std::filesystem::exists(lockFile));
  std::filesystem::permissions(lockFile, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::group_read |
                                             std::filesystem::perms::others_read);
  test::TFakeTransferView view;
  portwell::TMainForm form(view, ProgramFolder());
  form.FormCreate();
  // Opening the form succeeds with the read-only lock file; the problem is reported only when
  // Start is pressed.
  ASSERT_TRUE(view.Errors.empty()) << view.Errors[0];
  ASSERT_TRUE(view.StartEnabled);
  view.PressStart();
  ASSERT_EQ(view.Errors.size(), 1u);
  EXPECT_NE(view.Errors[0].find("11013"), std::string::npos) << view.Errors[0];
  EXPECT_NE(view.Errors[0].find("vizara.lck"), std::string::npos) << view.Errors[0];
  EXPECT_TRUE(view.Informations.empty());
  // After a failed step Start stays usable, but here it is disabled.
  EXPECT_FALSE(view.StartEnabled);
  EXPECT_EQ(form.KeyMap().Count(), 0u);
  EXPECT_EQ(NewRows(), before);
}

TEST_F(MigrationTest, RegistryThatNamesNoVersion1FolderAsksForThePicker) {
  // Has the Data folder of an installation but no tables in it, for the last case below.
  std::filesystem::create_directories(Root.path() / "empty" / "Data");
  struct Case {
    const char* What;
    std::function<void()> Arrange;
  };
  const Case cases[] = {
      {"missing file", [&] { setenv("TESSALY_REGISTRY", Root.file("none.ini").c_str(), 1); }},
      {"missing value", [&] { WriteRegistry("Other=1\n"); }},
      {"relative path", [&] { WriteRegistry("InstallationPath=v1\n"); }},
      {"missing folder", [&] { WriteRegistry("InstallationPath=" + Root.str() + "gone\n"); }},
      {"no 1.x tables", [&] { WriteRegistry("InstallationPath=" + Root.str() + "empty\n"); }},
  };
  // Each case replaces the registry state left by the one before and gets a new view and form, so
  // errors and button states do not carry over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    c.Arrange();
    test::TFakeTransferView view;
    portwell::TMainForm form(view, ProgramFolder());
    form.FormCreate();
    EXPECT_EQ(view.Errors, std::vector<std::string>{"Cannot locate Tessaly V1.x installation folder. "});
    // Looking for tables in the empty folder must not create a lock file there.
    EXPECT_FALSE(std::filesystem::exists(Root.path() / "empty" / "Data" / "vizara.lck"));
    EXPECT_EQ(view.StepOneText, portwell::kStepOneText);
    EXPECT_TRUE(view.ChooseEnabled);
    EXPECT_FALSE(view.StartEnabled);

    // An empty answer is what the picker gives when the user cancels.
    view.PickerAnswers.push_back(std::nullopt);
    view.PressChoose();
    EXPECT_FALSE(view.StartEnabled) << "cancelled";
    view.PickerAnswers.push_back(OldFolder());
    view.PressChoose();
    EXPECT_EQ(view.FolderText, OldFolder());
    EXPECT_TRUE(view.StartEnabled);
    // The one error is still FormCreate's: neither the cancelled pick nor the good one adds
    // another.
    EXPECT_EQ(view.Errors.size(), 1u);
  }
}

TEST_F(MigrationTest, APickedFolderThatIsNoVersion1DatabaseIsReported) {
  // With nothing in the registry, FormCreate reports the first error, so the picked folder's
  // message is the second, at index 1.
  WriteRegistry("");
  test::TFakeTransferView view;
  portwell::TMainForm form(view, ProgramFolder());
  form.FormCreate();
  std::filesystem::create_directories(Root.path() / "other");
  std::ofstream(Root.file("other/notes.txt")) << "not a table";
  view.PickerAnswers.push_back(Root.str() + "other");
  view.PressChoose();
  ASSERT_EQ(view.Errors.size(), 2u);
  EXPECT_NE(view.Errors[1].find("no Tessaly V1.x database"), std::string::npos) << view.Errors[1];
  EXPECT_NE(view.Errors[1].find(Root.str() + "other"), std::string::npos) << view.Errors[1];
  EXPECT_EQ(view.FolderText, Root.str() + "other") << "shown all the same";
  EXPECT_FALSE(view.StartEnabled);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(Root.path() / "other")) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"notes.txt"}) << "the folder is left as it was";
}

// Damage to one table of a version 1.x database that the registry names: the box
// names that table, where a folder without the database says it cannot locate one.
TEST_F(MigrationTest, ADamagedVersion1TableIsNamed) {
  // Opening for both reading and writing keeps the file's contents; with output alone it would be
  // emptied. The junk therefore replaces count bytes in place and leaves the file's length as it
  // was, provided the range lies inside it.
  auto overwrite = [](const std::filesystem::path& file, std::size_t at, std::size_t count) {
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekp(std::streamoff(at));
    const std::string junk(count, '\xA5');
    stream.write(junk.data(), std::streamsize(junk.size()));
  };
  struct Case {
    const char* Table;
    const char* What;
    std::function<void(const std::filesystem::path& folder)> Damage;
  };
  const Case cases[] = {
      {"Staffs", "data file header overwritten",
       [&](const std::filesystem::path& folder) { overwrite(folder / "Staffs.dat", 0, 64); }},
      {"Holidays", "data file cut inside its header",
       [](const std::filesystem::path& folder) {
         std::filesystem::resize_file(folder / "Holidays.dat", 100);
       }},
      {"Vacations", "index file header overwritten",
       [&](const std::filesystem::path& folder) { overwrite(folder / "Vacations.idx", 0, 64); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // Each case gets its own installation, damaged0 to damaged2, so damage from one case cannot
    // cause the next one's error.
    const std::string installation = "damaged" + std::to_string(n++);
    // The order matters: sound tables are written, one is damaged, the registry is pointed at
    // them, and only then does the form look.
    test::WriteTestTables(OldFolder(installation), FixtureTables());
    c.Damage(OldFolder(installation));
    WriteRegistry("InstallationPath=" + Root.str() + installation + "\n");
    test::TFakeTransferView view;
    portwell::TMainForm form(view, ProgramFolder());
    form.FormCreate();
    ASSERT_EQ(view.Errors.size(), 1u);
    // The table's name is searched for with its quotes, so a chance match elsewhere in the message
    // does not count.
    EXPECT_NE(view.Errors[0].find(std::string("'") + c.Table + "'"), std::string::npos)
        << view.Errors[0];
    EXPECT_NE(view.Errors[0].find(OldFolder(installation)), std::string::npos) << view.Errors[0];
    EXPECT_TRUE(view.ChooseEnabled) << "another folder can be picked";
    EXPECT_FALSE(view.StartEnabled);
  }
}

// The box says that the version 2.x database is missing and which program makes it,
// and a folder without it is left as it was.
TEST_F(MigrationTest, WithoutTheVersion2DatabaseStartStaysDisabled) {
  struct Case {
    const char* What;
    std::function<void()> Arrange;
  };
  const Case cases[] = {
      {"no folder", [&] { std::filesystem::remove_all(NewFolder()); }},
      {"empty folder",
       [&] {
         std::filesystem::remove_all(NewFolder());
         std::filesystem::create_directories(NewFolder());
       }},
      {"a table missing",
       [&] {
         // A table's files share its name and differ in extension. Removing one that does not
         // exist is no error, so the loop works whether or not the table has all three.
         for (const char* extension : {".dat", ".idx", ".blb"}) {
           std::filesystem::remove(NewFolder() + "/Holidays" + extension);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    c.Arrange();
    // The first two cases leave no lock file and the third may keep one, so the check below
    // compares with this state instead of a fixed answer.
    const bool hadLockFile = std::filesystem::exists(NewFolder() + "/vizara.lck");
    {
      // The inner block destroys the form and view before their database folder is deleted and
      // generated again.
      test::TFakeTransferView view;
      portwell::TMainForm form(view, ProgramFolder());
      form.FormCreate();
      ASSERT_EQ(view.Errors.size(), 1u);
      const std::string& message = view.Errors[0];
      EXPECT_NE(message.find("V2.x database is missing"), std::string::npos) << message;
      EXPECT_NE(message.find(NewFolder()), std::string::npos) << message;
      EXPECT_NE(message.find("seedwright"), std::string::npos) << message;
      EXPECT_EQ(std::filesystem::exists(NewFolder() + "/vizara.lck"), hadLockFile);
      EXPECT_FALSE(view.StartEnabled);
      // A good 1.x folder is not enough: Start needs both databases, and the pick does not repeat
      // the error about the missing one.
      view.PickerAnswers.push_back(OldFolder());
      view.PressChoose();
      EXPECT_FALSE(view.StartEnabled);
      EXPECT_EQ(view.Errors.size(), 1u);
    }
    // The next case starts from the generator's database.
    std::filesystem::remove_all(NewFolder());
    // A fatal failure inside the helper returns only from the helper; this macro also ends the
    // test, so no case runs on a half-made database.
    ASSERT_NO_FATAL_FAILURE(CreateNewDatabase(ProgramFolder()));
  }
}

}  // namespace
}  // namespace vizara
