// The fifteen tables of the version 2.x database: fields in their order, indexes with
// the primary one first, and the default rows a new table receives.
#include <string>

#include "platform/rtl/date_time.h"
#include "seedwright/main_form.h"

namespace vizara::seedwright {

namespace fw = vizara::framework;
using fw::ftBoolean;
using fw::ftDate;
using fw::ftDateTime;
using fw::ftFloat;
using fw::ftInteger;
using fw::ftMemo;
using fw::ftString;
using fw::ixCaseInsensitive;

// Writes no default row, so EndCreate leaves the table closed and the Open at the end is the step
// that opens it, still exclusive as BeginCreate made it. The other create methods finish with
// their table closed.
void TMainForm::CreateUsers() {
  TVIZARATable& t = *tblUsers;
  if (!BeginCreate(t)) return;
  AddKeyField(t, "UserID");
  AddField(t, "UserName", ftString, 255);
  AddField(t, "UserPassword", ftString, 255);
  AddField(t, "StaffID", ftString, 38);
  AddRecordStateFields(t);
  AddPrimaryIndex(t, "RecordID");
  AddIndex(t, "UserID");
  AddIndex(t, "StaffID");
  AddIndex(t, "UserName");
  AddIndex(t, "Deleted");
  EndCreate(t);
  // The product keeps its users' table open while it runs.
  t.Open();
}

// Must run before CreateStaffs, which puts the key of the IT department kept here into its default
// row. Five rows are written, each with a key made during the run.
void TMainForm::CreateDepartments() {
  TVIZARATable& t = *tblDepartments;
  if (!BeginCreate(t)) return;
  AddKeyField(t, "DepartmentID");
  AddField(t, "DepartmentName", ftString, 255);
  AddField(t, "DepartmentDesc", ftMemo);
  AddRecordStateFields(t);
  AddPrimaryIndex(t, "RecordID");
  AddIndex(t, "DepartmentID");
  AddIndex(t, "Deleted");
  AddIndex(t, "DepartmentName", {ixCaseInsensitive});
  EndCreate(t, [this](TVIZARATable& table) {
    for (const char* name : {"Admin", "Finance", "HR", "IT", "Sales & Marketing"}) {
      const std::string key = NewKey();
      table.Insert();
      table.FieldByName("DepartmentID")->SetAsString(key);
      table.FieldByName("DepartmentName")->SetAsString(name);
      SetRecordState(table);
      table.Post();
      // Compared as std::string, since == between two char pointers would compare addresses and
      // not text. The name must stay the same as in the list above, or ITDepartmentID is not set.
      if (std::string(name) == "IT") ITDepartmentID = key;
    }
  });
}

// The order of the fields is bound to UpgradeStaffs, which inserts by position counted from 0:
// DifferentWorkingHoursPerDay is 10, the week fields 11 to 17, UseWorkPeriodProfile 18 and
// Inactive 23. A field added or moved here needs the matching change there, or old and new
// databases differ in layout.
void TMainForm::CreateStaffs() {
  TVIZARATable& t = *tblStaffs;
  if (!BeginCreate(t)) return;
  AddKeyField(t, "StaffID");
  AddField(t, "StaffName", ftString, 255);
  AddField(t, "Gender", ftString, 255);
  AddField(t, "DepartmentID", fw::ftGuid, 38);
  AddField(t, "EnrollmentDate", ftDate);
  AddField(t, "Birthday", ftDate);
  AddField(t, "Email", ftString, 255);
  AddField(t, "StaffNotes", ftMemo);
  AddField(t, "StartYear", ftInteger);
  AddField(t, "DefaultHoliday", ftBoolean, 0, "False");
  AddField(t, "DifferentWorkingHoursPerDay", ftBoolean, 0, "False");
  AddWeekFields(t);
  AddField(t, "UseWorkPeriodProfile", ftBoolean, 0, "False");
  AddField(t, "UseHolidayProfile", ftBoolean, 0, "False");
  AddField(t, "WorkPeriodProfileID", fw::ftGuid, 38);
  AddField(t, "HolidayProfileID", fw::ftGuid, 38);
  AddField(t, "EmployeeID", ftString, 255);
  AddField(t, "Inactive", ftBoolean, 0, "False");
  AddRecordStateFields(t);
  AddPrimaryIndex(t, "RecordID");
  AddIndex(t, "StaffID");
  AddIndex(t, "Deleted");
  AddIndex(t, "DepartmentID");
  AddIndex(t, "StaffName", {ixCaseInsensitive});
  EndCreate(t, [this](TVIZARATable& table) {
    int year = 0, month = 0, day = 0;
    fw::DecodeDate(fw::Now(), year, month, day);
    // Kept beyond this method: CreateDefaultRules and CreateWorkPeriods give rows to this staff
    // member by the same key.
    DefaultStaffID = NewKey();
    table.Insert();
    table.FieldByName("StaffID")->SetAsString(DefaultStaffID);
    table.FieldByName("DepartmentID")->SetAsString(ITDepartmentID);
    table.FieldByName("StaffName")->SetAsString("John Doe");
    // 1 June of the previous year, whatever the day of the run: seven months back on 1 January,
    // almost nineteen at the end of December. Only the year of the decoded date is used.
    table.FieldByName("EnrollmentDate")->SetAsDateTime(fw::EncodeDate(year - 1, 6, 1));
    table.FieldByName("DefaultHoliday")->SetAsBoolean(true);
    for (const char* workday : {"WorkMon", "WorkTue", "WorkWed", "WorkThu", "WorkFri"}) {
      table.FieldByName(workday)->SetAsBoolean(true);
    }
    // The week fields have no default value, so the two free days are written as false instead of
    // staying unset.
    table.FieldByName("WorkSat")->SetAsBoolean(false);
    table.FieldByName("WorkSun")->SetAsBoolean(false);
    table.FieldByName("Gender")->SetAsString("Male");
    SetRecordState(table);
    table.Post();
  });
}

void TMainForm::CreateHolidays() {
  TVIZARATable& t = *tblHolidays;
  if (!BeginCreate(t)) return;
  AddKeyField(t, "HolidayID");
  AddField(t, "HolidayName", ftString, 255);
  AddField(t, "HolidayDate", ftDate);
  AddField(t, "StaffID", fw::ftGuid, 38);
  AddField(t, "HolidayCountry", ftString, 255);
  AddField(t, "GlobalHoliday", ftBoolean, 0, "False");
  AddRecordStateFields(t);
  AddPrimaryIndex(t, "RecordID");
  AddIndex(t, "HolidayID");
  AddIndex(t, "StaffID");
  AddIndex(t, "Deleted");
  AddIndex(t, "HolidayName", {ixCaseInsensitive});
  EndCreateOpeningOnce(t);
}

// SpecialRules and DefaultRules share their layout; only the key differs.
void TMainForm::CreateRulesTable(TVIZARATable& t, const std::string& keyField) {
  // Adds definitions only: the caller must have passed BeginCreate, which clears the old ones, and
  // must end with EndCreate or EndCreateOpeningOnce. The key name serves twice, as field and as
  // index, so SpecialRuleID also gives IDX_SpecialRuleID.
  AddKeyField(t, keyField);
  AddField(t, "StaffID", fw::ftGuid, 38);
  AddField(t, "VacationTypeID", fw::ftGuid, 38);
  AddField(t, "RuleLimit", ftFloat);
  AddField(t, "Year", ftInteger);
  AddField(t, "Month", ftInteger);
  AddField(t, "Day", ftInteger);
  AddRecordStateFields(t);
  AddPrimaryIndex(t, "RecordID");
  AddIndex(t, keyField);
  AddIndex(t, "StaffID");
  AddIndex(t, "VacationTypeID");
  AddIndex(t, "Deleted");
}

void TMainForm::CreateSpecialRules() {
  TVIZARATable& t = *tblSpecialRules;
  if (!BeginCreate(t)) return;
  CreateRulesTable(t, "SpecialRuleID");
  EndCreateOpeningOnce(t);
}

// Needs CreateStaffs to have run first, for DefaultStaffID. It runs before CreateVacationTypes and
// can still name the vacation types, because their keys are constants and not made during the run.
void TMainForm::CreateDefaultRules() {
  TVIZARATable& t = *tblDefaultRules;
  if (!BeginCreate(t)) return;
  CreateRulesTable(t, "DefaultRuleID");
  EndCreate(t, [this](TVIZARATable& table) {
    const std::pair<const char*, double> limits[] = {
        {kVacationTypeID, 12.0}, {kSickLeaveTypeID, 5.0}, {kPersonalTypeID, 2.0}};
    for (const auto& [vacationType, limit] : limits) {
      table.Insert();
      table.FieldByName("DefaultRuleID")->SetAsString(NewKey());
      table.FieldByName("StaffID")->SetAsString(DefaultStaffID);
      table.FieldByName("VacationTypeID")->SetAsString(vacationType);
      table.FieldByName("RuleLimit")->SetAsFloat(limit);
      SetRecordState(table);
      table.Post();
    }
  });
}

void TMainForm::CreateVacations() {
  TVIZARATable& t = *tblVacations;
  if (!BeginCreate(t)) return;
  AddKeyField(t, "VacationID");
  AddField(t, "VacationTypeID", fw::ftGuid, 38);
  AddField(t, "VacationType", ftString, 255);
  AddField(t, "VacationNotes", ftMemo);
  AddField(t, "Start", ftDateTime);
  AddField(t, "End", ftDateTime);
  AddField(t, "Duration", ftFloat);
  AddField(t, "CountedWorkHours", ftFloat);
  AddField(t, "CountedWorkDays", ftFloat);
  AddField(t, "StaffID", fw::ftGuid, 38);
  AddRecordStateFields(t);
  AddPrimaryIndex(t, "RecordID");
  AddIndex(t, "VacationID");
  AddIndex(t, "VacationTypeID");
  AddIndex(t, "VacationType");
  AddIndex(t, "Start");
  AddIndex(t, "End");
  AddIndex(t, "StaffID");
  AddIndex(t, "Deleted");
  // Added directly because AddIndex builds the name from the field text: it would give
  // IDX_StaffID;Start, with the separator in the name. The order of the two fields lets the index
  // find one staff member's vacations in order of their start.
  t.IndexDefs().Add("IDX_StaffID_Start", "StaffID;Start", {});
  EndCreateOpeningOnce(t);
}

// UpgradeVacationTypes inserts VacationTypeCalcOption, VacationTypeYearOffset and
// VacationTypeNotes at 3, 4 and 5, the places they have here counted from 0; keep both in step.
void TMainForm::CreateVacationTypes() {
  TVIZARATable& t = *tblVacationTypes;
  if (!BeginCreate(t)) return;
  AddKeyField(t, "VacationTypeID");
  AddField(t, "VacationTypeName", ftString, 255);
  AddField(t, "VacationColor", ftString, 10);
  AddField(t, "VacationTypeCalcOption", ftInteger, 0, "0");
  AddField(t, "VacationTypeYearOffset", ftInteger, 0, "0");
  AddField(t, "VacationTypeNotes", ftMemo);
  AddRecordStateFields(t);
  AddPrimaryIndex(t, "RecordID");
  AddIndex(t, "VacationTypeID");
  AddIndex(t, "VacationTypeName");
  AddIndex(t, "Deleted");
  EndCreate(t, [](TVIZARATable& table) {
    // Uses the constant keys that the rows of DefaultRules refer to, so the two tables match even
    // when created in different runs. Each colour text has 9 characters and fits the field of 10.
    const char* types[][3] = {{kVacationTypeID, "Vacation", "$00E22B8A"},
                              {kSickLeaveTypeID, "Sick Leave", "$007280FA"},
                              {kPersonalTypeID, "Personal", "$00E16941"}};
    for (const auto& type : types) {
      table.Insert();
      table.FieldByName("VacationTypeID")->SetAsString(type[0]);
      table.FieldByName("VacationTypeName")->SetAsString(type[1]);
      table.FieldByName("VacationColor")->SetAsString(type[2]);
      table.FieldByName("VacationTypeCalcOption")->SetAsInteger(0);
      table.FieldByName("VacationTypeYearOffset")->SetAsInteger(0);
      SetRecordState(table);
      table.Post();
    }
  });
}

// DayOfWeek is at position 3 counted from 0, where UpgradeWorkPeriods inserts it into older
// tables, with the same default of -1.
void TMainForm::CreateWorkPeriods() {
  TVIZARATable& t = *tblWorkPeriods;
  if (!BeginCreate(t)) return;
  AddKeyField(t, "WorkPeriodID");
  AddField(t, "WorkPeriodStart", ftDateTime);
  AddField(t, "WorkPeriodEnd", ftDateTime);
  AddField(t, "DayOfWeek", ftInteger, 0, "-1");
  AddField(t, "StaffID", fw::ftGuid, 38);
  AddRecordStateFields(t);
  AddPrimaryIndex(t, "WorkPeriodID");
  AddIndex(t, "StaffID");
  AddIndex(t, "Deleted");
  EndCreate(t, [this](TVIZARATable& table) {
    // Times of day: 08:00-12:00 and 13:00-17:00, for the default staff member and
    // for the company.
    const std::string owners[] = {DefaultStaffID, DefaultStaffID, DefaultCompanyID,
                                  DefaultCompanyID};
    // Rows 0 and 1 belong to the staff member, 2 and 3 to the company, whose key goes into StaffID
    // as well; even rows are the morning.
    for (int i = 0; i < 4; ++i) {
      const bool morning = i % 2 == 0;
      table.Insert();
      table.FieldByName("WorkPeriodID")->SetAsString(NewKey());
      table.FieldByName("StaffID")->SetAsString(owners[i]);
      // A time of day is a fraction of a day with the date part 0: 8.0 / 24 is about 0.333 and
      // 13.0 / 24 about 0.542. The .0 matters, as 8 / 24 in integers would give 0, midnight.
      table.FieldByName("WorkPeriodStart")->SetAsDateTime(morning ? 8.0 / 24 : 13.0 / 24);
      table.FieldByName("WorkPeriodEnd")->SetAsDateTime(morning ? 12.0 / 24 : 17.0 / 24);
      table.FieldByName("DayOfWeek")->SetAsInteger(-1);
      SetRecordState(table);
      table.Post();
    }
  });
}

// Has no record state fields, unlike the other tables, so its row writer must not call
// SetRecordState, which looks for CreatedOn, LastModifiedOn and Deleted.
void TMainForm::CreateSystemInfos() {
  TVIZARATable& t = *tblSystemInfos;
  if (!BeginCreate(t)) return;
  AddKeyField(t, "SystemInfoID");
  AddField(t, "SystemInfoName", ftString, 255);
  AddField(t, "SystemInfoValue", ftString, 255);
  AddField(t, "SystemInfoNotes", ftString, 255);
  AddPrimaryIndex(t, "RecordID");
  EndCreate(t, [](TVIZARATable& table) {
    const std::pair<const char*, const char*> infos[] = {{"WorkHourQty", "8"},
                                                          {"GlobalLoginCheck", "0"}};
    for (const auto& [name, value] : infos) {
      table.Insert();
      table.FieldByName("SystemInfoID")->SetAsString(NewKey());
      table.FieldByName("SystemInfoName")->SetAsString(name);
      table.FieldByName("SystemInfoValue")->SetAsString(value);
      table.Post();
    }
  });
}

// The week fields take positions 6 to 12 counted from 0, and IndependentCalcOptionForEachType
// follows at 13, where UpgradeCompany inserts it. A field added before it must be allowed for in
// both places.
void TMainForm::CreateCompany() {
  TVIZARATable& t = *tblCompany;
  if (!BeginCreate(t)) return;
  AddKeyField(t, "CompanyID");
  AddField(t, "CompanyName", ftString, 255);
  AddField(t, "CompanyDesc", ftMemo);
  AddField(t, "CompanyInfo", ftString, 255);
  AddField(t, "FiscalYearStartOn", ftDateTime);
  AddField(t, "CalcOption", ftInteger, 0, "0");
  AddWeekFields(t);
  AddField(t, "IndependentCalcOptionForEachType", ftBoolean, 0, "False");
  AddRecordStateFields(t);
  AddPrimaryIndex(t, "RecordID");
  AddIndex(t, "CompanyID");
  AddIndex(t, "CompanyName");
  AddIndex(t, "Deleted");
  EndCreate(t, [this](TVIZARATable& table) {
    table.Insert();
    table.FieldByName("CompanyID")->SetAsString(DefaultCompanyID);
    table.FieldByName("CompanyName")->SetAsString("Your Company's Name");
    table.FieldByName("FiscalYearStartOn")->SetAsDateTime(fw::Now());
    table.FieldByName("CalcOption")->SetAsInteger(0);
    for (const char* workday : {"WorkMon", "WorkTue", "WorkWed", "WorkThu", "WorkFri"}) {
      table.FieldByName(workday)->SetAsBoolean(true);
    }
    table.FieldByName("WorkSat")->SetAsBoolean(false);
    table.FieldByName("WorkSun")->SetAsBoolean(false);
    table.FieldByName("IndependentCalcOptionForEachType")->SetAsBoolean(false);
    SetRecordState(table);
    table.Post();
  });
}

// WorkPeriodProfileID is text here but a GUID field in Staffs and WorkPeriodProfileNames; both
// hold 38 characters.
void TMainForm::CreateWorkPeriodProfiles() {
  TVIZARATable& t = *tblWorkPeriodProfiles;
  if (!BeginCreate(t)) return;
  AddKeyField(t, "WorkPeriodID");
  AddField(t, "WorkPeriodProfileID", ftString, 38);
  AddField(t, "WorkPeriodStart", ftDateTime);
  AddField(t, "WorkPeriodEnd", ftDateTime);
  AddField(t, "DayOfWeek", ftInteger, 0, "-1");
  AddRecordStateFields(t);
  // The name is given so that the primary index is called as AddIndex would call it; without it an
  // empty name would be passed, as for WorkPeriods.
  AddPrimaryIndex(t, "WorkPeriodID", "IDX_WorkPeriodID");
  AddIndex(t, "WorkPeriodProfileID");
  AddIndex(t, "Deleted");
  EndCreate(t);
}

void TMainForm::CreateHolidayProfiles() {
  TVIZARATable& t = *tblHolidayProfiles;
  if (!BeginCreate(t)) return;
  AddKeyField(t, "HolidayID");
  AddField(t, "HolidayProfileID", ftString, 38);
  AddField(t, "HolidayName", ftString, 255);
  // The date type marks the current layout: UpgradeHolidayProfiles returns at once when it finds
  // HolidayDate with a type other than text, and converts the table otherwise.
  AddField(t, "HolidayDate", ftDate);
  AddField(t, "HolidayCountry", ftString, 255);
  AddRecordStateFields(t);
  AddPrimaryIndex(t, "HolidayID", "IDX_HolidayID");
  AddIndex(t, "HolidayProfileID");
  AddIndex(t, "Deleted");
  EndCreate(t);
}

// The key, HolidayProfileID, is the field by which Staffs and the rows of HolidayProfiles name a
// profile; the primary index keeps it unique.
void TMainForm::CreateHolidayProfileNames() {
  TVIZARATable& t = *tblHolidayProfileNames;
  if (!BeginCreate(t)) return;
  AddKeyField(t, "HolidayProfileID");
  AddField(t, "HolidayProfileName", ftString, 255);
  AddRecordStateFields(t);
  AddPrimaryIndex(t, "HolidayProfileID", "IDX_HolidayProfileID");
  AddIndex(t, "HolidayProfileName");
  AddIndex(t, "Deleted");
  EndCreate(t);
}

// Repeats DifferentWorkingHoursPerDay and the week fields of Staffs under the same names, but no
// upgrade method counts on their positions here.
void TMainForm::CreateWorkPeriodProfileNames() {
  TVIZARATable& t = *tblWorkPeriodProfileNames;
  if (!BeginCreate(t)) return;
  AddKeyField(t, "WorkPeriodProfileID");
  AddField(t, "WorkPeriodProfileName", ftString, 255);
  AddField(t, "DifferentWorkingHoursPerDay", ftBoolean, 0, "False");
  AddWeekFields(t);
  AddRecordStateFields(t);
  AddPrimaryIndex(t, "WorkPeriodProfileID", "IDX_WorkPeriodProfileID");
  AddIndex(t, "WorkPeriodProfileName");
  AddIndex(t, "Deleted");
  EndCreate(t);
}

}  // namespace vizara::seedwright
