// A second launch of the migration on a version 2.x database that a first launch
// filled: it is refused before anything is written whenever a transfer would copy rows
// again, whatever the version 1.x database held; a database as the generator made it
// is never refused.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "portwell/main_form.h"
#include "tests/portwell/fake_transfer_view.h"
#include "tests/portwell/transfer_fixture.h"

namespace vizara {
namespace {

using test::TTestRow;

// Makes the cell a std::string outright, the kind of value that text and memo fields demand when
// the rows are written.
std::string Text(const char* text) { return text; }

const std::vector<std::string> kFinished = {"Data transfer finished."};
const std::vector<std::string> kRefused = {std::string(portwell::kAlreadyMigratedText)};

struct Case {
  const char* What;
  // Rows of the version 1.x tables, by table.
  std::vector<std::pair<const char*, std::vector<TTestRow>>> Rows;
  // Whether the second launch finds migrated rows (else it runs and copies nothing).
  bool Refused;
};

// Rows whose StaffID 99 matches no staff row, and a rule with no StaffID at all, still count as
// copied and lead to a refusal. Departments and system information alone do not.
const Case kCases[] = {
    {"every kind of row",
     {{"Departments", {{{"DepartmentID", 1}, {"DepartmentName", Text("Research")}}}},
      {"Staffs",
       {{{"StaffID", 10}, {"StaffName", Text("Ann")}, {"DepartmentID", 1}},
        {{"StaffID", 11}, {"StaffName", Text("Bob")}}}},
      {"SystemInfos", {{{"SystemInfoName", Text("WorkHours")}, {"SystemInfoValue", Text("7")}}}},
      {"Vacations", {{{"VacationID", 1}, {"StaffID", 10}, {"VacationType", Text("Vacation")}}}},
      {"WorkPeriods", {{{"WorkPeriodID", 1}, {"StaffID", 11}}}},
      {"Rules", {{{"RuleID", 1}, {"StaffID", 10}, {"Year", 2021}}}},
      {"Holidays", {{{"HolidayID", 1}, {"HolidayName", Text("New Year")}}}}},
     true},
    {"one staff member", {{"Staffs", {{{"StaffID", 10}, {"StaffName", Text("Ann")}}}}}, true},
    {"a vacation of unknown staff",
     {{"Vacations", {{{"VacationID", 1}, {"StaffID", 99}, {"VacationType", Text("Vacation")}}}}},
     true},
    {"a work period of unknown staff",
     {{"WorkPeriods", {{{"WorkPeriodID", 1}, {"StaffID", 99}}}}},
     true},
    {"a special rule of unknown staff", {{"Rules", {{{"RuleID", 1}, {"Year", 2020}}}}}, true},
    {"a holiday", {{"Holidays", {{{"HolidayID", 1}, {"HolidayName", Text("Local")}}}}}, true},
    {"departments only",
     {{"Departments",
       {{{"DepartmentID", 1}, {"DepartmentName", Text("IT")}},
        {{"DepartmentID", 2}, {"DepartmentName", Text("Research")}}}}},
     false},
    {"system information only",
     {{"SystemInfos", {{{"SystemInfoName", Text("WorkHours")}, {"SystemInfoValue", Text("7")}}}}},
     false},
    {"nothing", {}, false},
};

using RepeatedTransferTest = test::TransferTest;

TEST_F(RepeatedTransferTest, ASecondLaunchIsRefusedOnceRowsWereCopied) {
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.What);
    // Each case has an installation and a generator's database of its own.
    const std::string caseFolder = Root.str() + "case" + std::to_string(i) + "/";
    const std::string programFolder = caseFolder + "app/";
    const std::string newFolder = programFolder + "Data";
    // A fatal failure inside a helper only leaves the helper; this wrapper ends the test as well.
    ASSERT_NO_FATAL_FAILURE(CreateNewDatabase(programFolder));
    std::vector<test::TTestTable> tables = test::V1Tables();
    for (const auto& [table, rows] : c.Rows) test::TableNamed(tables, table).Rows = rows;
    test::WriteTestTables(caseFolder + "v1/Data", tables);
    // The path is written without the Data folder that holds the tables, and is replaced for each
    // case so that the form finds this case's old database.
    WriteRegistry("InstallationPath=" + caseFolder + "v1\n");
    const auto fresh = NewRowsIn(newFolder);

    {
      // The first launch has a scope of its own, so its view and form are gone before the second
      // pair is built and nothing held in them can carry over.
      test::TFakeTransferView view;
      portwell::TMainForm form(view, programFolder);
      form.FormCreate();
      view.PressStart();
      // The streamed message is evaluated only when the check fails, so front() is not called on
      // an empty list.
      EXPECT_TRUE(view.Errors.empty()) << view.Errors.front();
      EXPECT_EQ(view.Informations, kFinished) << "the generator's database is not refused";
    }
    const auto migrated = NewRowsIn(newFolder);
    // Shows that the first launch did change the new database; without it the later comparison
    // with this snapshot could pass on a transfer that did nothing.
    if (c.Refused) {
      EXPECT_NE(migrated, fresh);
    }

    test::TFakeTransferView view;
    portwell::TMainForm form(view, programFolder);
    form.FormCreate();
    // The form still offers Start on a filled database: a refusal comes when it is pressed, not
    // when the form is created.
    ASSERT_TRUE(view.StartEnabled);
    view.PressStart();
    EXPECT_TRUE(view.Errors.empty()) << view.Errors.front();
    // Holds for both outcomes: a refused launch writes nothing, and one that runs to the end has
    // nothing left to copy.
    EXPECT_EQ(NewRowsIn(newFolder), migrated) << "a second launch changes nothing";
    EXPECT_FALSE(view.StartEnabled);
    if (c.Refused) {
      EXPECT_EQ(view.Informations, kRefused);
      EXPECT_EQ(view.StatusLines,
                (std::vector<std::string>{"Transfer Status...", kRefused.front()}))
          << "refused before the first step";
      // The second form has its own key map, and an empty one shows that no key was recorded
      // before the refusal.
      EXPECT_EQ(form.KeyMap().Count(), 0u);
    } else {
      EXPECT_EQ(view.Informations, kFinished);
    }
  }
}

}  // namespace
}  // namespace vizara
