// Older layouts of five tables brought up to the version 2.x layout in place: missing
// fields inserted at their places, and the text dates of HolidayProfiles turned into
// a date field.
#include <string>

#include "platform/rtl/date_time.h"
#include "seedwright/main_form.h"

namespace vizara::seedwright {

namespace fw = vizara::framework;
using fw::ftBoolean;
using fw::ftInteger;

void TMainForm::UpgradeStaffs() {
  // The two GUID fields come without a size: the table gives every GUID field 38
  // characters.
  UpgradeFields(*tblStaffs, {{10, "DifferentWorkingHoursPerDay", ftBoolean, 0, "False"},
                             {18, "UseWorkPeriodProfile", ftBoolean, 0, "False"},
                             {19, "UseHolidayProfile", ftBoolean, 0, "False"},
                             {20, "WorkPeriodProfileID", fw::ftGuid, 0, ""},
                             {21, "HolidayProfileID", fw::ftGuid, 0, ""},
                             {22, "EmployeeID", fw::ftString, 255, ""},
                             {23, "Inactive", ftBoolean, 0, "False"}});
}

void TMainForm::UpgradeVacationTypes() {
  UpgradeFields(*tblVacationTypes, {{3, "VacationTypeCalcOption", ftInteger, 0, "0"},
                                    {4, "VacationTypeYearOffset", ftInteger, 0, "0"},
                                    {5, "VacationTypeNotes", fw::ftMemo, 0, ""}});
}

void TMainForm::UpgradeWorkPeriods() {
  UpgradeFields(*tblWorkPeriods, {{3, "DayOfWeek", ftInteger, 0, "-1"}});
}

void TMainForm::UpgradeCompany() {
  UpgradeFields(*tblCompany, {{13, "IndependentCalcOptionForEachType", ftBoolean, 0, "False"}});
}

void TMainForm::UpgradeHolidayProfiles() {
  TVIZARATable& t = *tblHolidayProfiles;
  t.SetActive(false);
  t.SetExclusive(true);
  auto& defs = t.FieldDefs();
  // Each alteration below writes the index definitions as well: read from the table,
  // so that the table keeps its indexes.
  defs.Update();
  t.IndexDefs().Update();
  if (defs.IndexOf("HolidayDate") != -1 &&
      defs.Find("HolidayDate")->DataType() != fw::ftString) {
    return;  // the table is current
  }
  if (defs.IndexOf("HolidayDate1") == -1) defs.Add("HolidayDate1", fw::ftDate, 0);
  // This alteration's backup files keep the table with its text dates; the two that
  // follow make none, so that theirs do not take its place.
  AlterTable(t);

  t.Open();
  try {
    t.First();
    const int count = t.RecordCount();
    for (int i = 0; i < count; ++i) {
      t.Edit();
      const std::string text = t.FieldByName("HolidayDate")->AsString();
      if (text.empty()) {
        t.FieldByName("HolidayDate1")->Clear();  // no date to convert
      } else {
        t.FieldByName("HolidayDate1")->SetAsDateTime(fw::StrToDate(text));
      }
      t.Post();
      t.Next();
    }
  } catch (...) {
    t.Cancel();
    t.Close();
    throw;
  }
  t.Close();

  defs.Update();
  if (defs.IndexOf("HolidayDate") != -1) defs.Delete(defs.IndexOf("HolidayDate"));
  AlterTable(t, true);

  defs.Update();
  if (defs.IndexOf("HolidayDate1") != -1 && defs.IndexOf("HolidayDate") == -1) {
    defs.Find("HolidayDate1")->SetName("HolidayDate");
  }
  AlterTable(t, true);
}

}  // namespace vizara::seedwright
