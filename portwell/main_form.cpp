#include "portwell/main_form.h"

#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "components/engine_component.h"
#include "engine/core/data_directory.h"
#include "platform/files.h"
#include "platform/registry_file.h"
#include "platform/rtl/guid.h"
#include "platform/rtl/variant.h"

namespace vizara::portwell {

namespace fw = vizara::framework;

namespace {

// The folder holds no version 1.x database. Coming from the registry's folder it reads
// as no installation found, as a missing registry value does.
class ENoVersion1Database : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The first of the tables whose data file the folder lacks, or "" when it has all.
// Looked at before the database is opened, since opening makes its lock file there.
std::string FirstMissingTable(const std::string& folder,
                              const std::vector<TMainForm::TVIZARATable*>& tables) {
  const std::string extension = components::Engine()->TableDataExtension();
  for (const TMainForm::TVIZARATable* table : tables) {
    if (!PhysicalFileExists(folder + "/" + table->TableName() + extension)) {
      return table->TableName();
    }
  }
  return "";
}

}  // namespace

TMainForm::TMainForm(ITransferView& view, std::string programFolder)
    : View_(view), DataFolder_(std::move(programFolder) + "Data") {
  dbNew_ = std::make_unique<TVIZARADatabase>(nullptr);
  dbOrig_ = std::make_unique<TVIZARADatabase>(nullptr);
  dbNew = dbNew_.get();
  dbOrig = dbOrig_.get();
  for (TVIZARADatabase* database : {dbNew, dbOrig}) {
    database->SetSessionName("Default");
    database->SetKeepTablesOpen(false);
  }
  dbNew->SetDatabaseName(kNewDatabaseName);
  dbOrig->SetDatabaseName(kOrigDatabaseName);

  tblDepartmentsOrig = NewTable(kOrigDatabaseName, "Departments");
  tblStaffsOrig = NewTable(kOrigDatabaseName, "Staffs");
  tblSysteminfoOrig = NewTable(kOrigDatabaseName, "SystemInfos");
  tblVacationsOrig = NewTable(kOrigDatabaseName, "Vacations");
  tblTypesOrig = NewTable(kOrigDatabaseName, "VacationTypes");
  tblWorkPeriodsOrig = NewTable(kOrigDatabaseName, "WorkPeriods");
  // The version 1.x per-staff limits live in its Staffs table.
  tblDefaultRulesOrig = NewTable(kOrigDatabaseName, "Staffs");
  tblRulesOrig = NewTable(kOrigDatabaseName, "Rules");
  tblHolidaysOrig = NewTable(kOrigDatabaseName, "Holidays");

  tblDepartmentsNew = NewTable(kNewDatabaseName, "Departments");
  tblStaffsNew = NewTable(kNewDatabaseName, "Staffs");
  tblSystemInfoNew = NewTable(kNewDatabaseName, "SystemInfos");
  tblVacationsNew = NewTable(kNewDatabaseName, "Vacations");
  tblTypesNew = NewTable(kNewDatabaseName, "VacationTypes");
  tblWorkPeriodsNew = NewTable(kNewDatabaseName, "WorkPeriods");
  tblDefaultRulesNew = NewTable(kNewDatabaseName, "DefaultRules");
  tblRulesNew = NewTable(kNewDatabaseName, "SpecialRules");
  tblHolidaysNew = NewTable(kNewDatabaseName, "Holidays");

  TTransferActions actions;
  actions.OnChoose = [this] { btnChooseClick(); };
  actions.OnStart = [this] { btnStartClick(); };
  actions.OnExit = [this] { btnExitClick(); };
  View_.BindActions(std::move(actions));
  View_.SetStartEnabled(false);
}

TMainForm::~TMainForm() {
  View_.BindActions({});
  // The tables go first: each is a client of its database.
  Tables_.clear();
  dbOrig_.reset();
  dbNew_.reset();
}

TMainForm::TVIZARATable* TMainForm::NewTable(const char* databaseName, const char* tableName) {
  auto table = std::make_unique<TVIZARATable>(nullptr);
  table->SetDatabaseName(databaseName);
  table->SetAutoDisplayLabels(false);
  table->CopyOnAppend = false;
  table->SetTableName(tableName);
  Tables_.push_back(std::move(table));
  return Tables_.back().get();
}

void TMainForm::UpdateStartEnabled() {
  View_.SetStartEnabled(NewOpen_ && OrigOpen_ && KeyMapOpen_ && !Finished_ && !NewReadOnly_);
}

void TMainForm::FormCreate() {
  const std::vector<TVIZARATable*> newTables = {
      tblStaffsNew,   tblDepartmentsNew, tblRulesNew,     tblDefaultRulesNew, tblSystemInfoNew,
      tblHolidaysNew, tblWorkPeriodsNew, tblVacationsNew, tblTypesNew};
  const std::string missing = FirstMissingTable(DataFolder_, newTables);
  if (!missing.empty()) {
    View_.ShowError("The Tessaly V2.x database is missing from the folder '" + DataFolder_ +
                    "' (it has no table '" + missing +
                    "'). The program seedwright makes it there: run seedwright, then start "
                    "Portwell again.");
    UpdateStartEnabled();
    return;
  }
  try {
    if (dbNew->Connected()) dbNew->Close();
    dbNew->SetDirectory(DataFolder_);
    dbNew->Open();
    for (TVIZARATable* table : newTables) table->Open();
    NewOpen_ = true;
  } catch (const std::exception& error) {
    // Without the version 2.x database there is nothing to transfer into.
    View_.ShowError(error.what());
    UpdateStartEnabled();
    return;
  }

  try {
    const std::optional<std::string> folder = ReadRegistryFolder(kRegistryKey, kRegistryValue);
    if (!folder) throw ENoVersion1Database("no version 1.x installation in the registry");
    OpenOldDB(*folder + "/Data");
    View_.SetStepOneText(std::string(kFoundText));
    View_.SetChooseEnabled(false);
    View_.SetFolderEnabled(false);
  } catch (const ENoVersion1Database&) {
    View_.ShowError(std::string(kCannotLocateText));
  } catch (const std::exception& error) {
    // The installation is there, but a table of it cannot be opened: the user needs
    // to know which, not that nothing was found.
    View_.ShowError(error.what());
  }

  createMemTable();
  UpdateStartEnabled();
}

void TMainForm::createMemTable() {
  kbmMemTable1_ = TKeyMap();
  KeyMapOpen_ = true;
}

void TMainForm::OpenOldDB(const std::string& folder) {
  View_.SetFolderText(folder);
  OrigOpen_ = false;
  UpdateStartEnabled();
  if (dbOrig->Connected()) dbOrig->Close();
  const std::vector<TVIZARATable*> oldTables = {
      tblStaffsOrig,   tblDepartmentsOrig, tblRulesOrig,     tblDefaultRulesOrig, tblSysteminfoOrig,
      tblHolidaysOrig, tblWorkPeriodsOrig, tblVacationsOrig, tblTypesOrig};
  const std::string missing = FirstMissingTable(folder, oldTables);
  if (!missing.empty()) {
    throw ENoVersion1Database("The folder '" + folder +
                              "' holds no Tessaly V1.x database (it has no table '" + missing +
                              "'). Choose the Data folder of a Tessaly V1.x installation.");
  }
  dbOrig->SetDirectory(folder);
  dbOrig->Open();
  for (TVIZARATable* table : oldTables) {
    try {
      table->Open();
    } catch (const std::exception& error) {
      throw std::runtime_error("The Tessaly V1.x table '" + table->TableName() +
                               "' in the folder '" + folder +
                               "' cannot be opened: " + error.what());
    }
  }
  OrigOpen_ = true;
  UpdateStartEnabled();
}

void TMainForm::btnChooseClick() {
  const std::optional<std::string> folder = View_.PickFolder();
  if (!folder) return;
  try {
    OpenOldDB(*folder);
  } catch (const std::exception& error) {
    View_.ShowError(error.what());
  }
}

void TMainForm::btnExitClick() { View_.Close(); }

void TMainForm::btnStartClick() {
  if (!(NewOpen_ && OrigOpen_ && KeyMapOpen_) || Finished_ || NewReadOnly_) return;
  try {
    dbNew->StartTransaction();
  } catch (const std::exception& error) {
    // Nothing was written. A database that takes no writes (its lock file is
    // read-only) stays so while the dialog is open: Start would only fail again.
    if (dbNew->Handle() != nullptr && dbNew->Handle()->ReadOnly) {
      NewReadOnly_ = true;
      UpdateStartEnabled();
    }
    View_.ShowError(error.what());
    return;
  }
  const std::size_t keyMapRows = kbmMemTable1_.Count();
  bool refused = false;
  try {
    try {
      // Looked at under the transaction's lock, so that two launches at once cannot
      // both find the database unfilled.
      if (HoldsMigratedRows()) {
        refused = true;
        dbNew->Rollback();  // nothing was written
      } else {
        RunSteps();
        dbNew->Commit();
      }
    } catch (...) {
      CancelPendingRows();
      dbNew->Rollback();
      throw;
    }
  } catch (const std::exception& error) {
    kbmMemTable1_.TruncateTo(keyMapRows);
    View_.AddStatusLine(std::string(kRolledBackText));
    View_.ShowError(error.what());
    return;
  }
  Finished_ = true;
  UpdateStartEnabled();
  if (refused) {
    View_.AddStatusLine(std::string(kAlreadyMigratedText));
    View_.ShowInformation(std::string(kAlreadyMigratedText));
    return;
  }
  View_.ShowInformation(std::string(kFinishedText));
}

void TMainForm::RunSteps() {
  TransferDepartments();
  TransferStaffs();
  TransferSystemInfo();
  TransferVacations();
  TransferTypes();
  TransferWorkPeriods();
  TransferDefaultRules();
  TransferRules();
  TransferHolidays();
}

// A second transfer would copy every staff member, vacation, work period, rule and
// holiday again; departments (matched by name) and the system information (edited in
// place) come out the same. So the database counts as migrated once it holds a row of
// the first kinds that the generator never writes: a staff member beside its one
// default member, any vacation, special rule or holiday, or a work period without an
// owner (the generator gives each of its periods one; a transfer leaves it empty for
// a version 1.x period of unknown staff). A version 1.x staff member always arrives
// with a staff row, so its default rules need no look of their own; the generator's
// departments, vacation types, default rules and system information never count.
//
// Each table is refreshed first: after a transfer rolled back here, an open table
// still counts the rows that were taken back.
bool TMainForm::HoldsMigratedRows() {
  for (TVIZARATable* table :
       {tblStaffsNew, tblVacationsNew, tblRulesNew, tblHolidaysNew, tblWorkPeriodsNew}) {
    table->Refresh();
  }
  if (tblStaffsNew->RecordCount() > 1) return true;
  for (TVIZARATable* table : {tblVacationsNew, tblRulesNew, tblHolidaysNew}) {
    if (table->RecordCount() > 0) return true;
  }
  TVIZARATable& periods = *tblWorkPeriodsNew;
  for (periods.First(); !periods.Eof(); periods.Next()) {
    if (periods.FieldByName("StaffID")->AsString().empty()) return true;
  }
  return false;
}

void TMainForm::CancelPendingRows() {
  for (const auto& table : Tables_) {
    if (table->Active() && table->State() != fw::dsBrowse) table->Cancel();
  }
}

// ---- the steps ----

void TMainForm::BeginStep(const char* statusLine) {
  View_.SetProgress(0);
  View_.AddStatusLine(statusLine);
}

template <typename CopyRow>
void TMainForm::CopyRows(const char* statusLine, TVIZARATable& from, CopyRow copyRow,
                         bool wholePercents) {
  BeginStep(statusLine);
  from.First();
  const int count = from.RecordCount();
  for (int i = 0; i < count; ++i) {
    if (wholePercents) {
      View_.SetProgress((i + 1) * 100 / count);
      View_.RepaintProgress();
    } else {
      View_.SetProgress((i + 1) * 100.0 / count);
    }
    copyRow();
    from.Next();
  }
}

void TMainForm::TransferDepartments() {
  TVIZARATable& from = *tblDepartmentsOrig;
  TVIZARATable& to = *tblDepartmentsNew;
  CopyRows("Transfer departments data...", from, [&] {
    const std::string origID = from.FieldByName("DepartmentID")->AsString();
    if (to.Locate("DepartmentName", fw::Variant(from.FieldByName("DepartmentName")->AsString()),
                  {})) {
      kbmMemTable1_.Add(kDepartmentKeyType, origID,
                        to.FieldByName("DepartmentID")->AsString());
      return;
    }
    const std::string key = NewKey();
    to.Insert();
    CopyText(from, to, "DepartmentName");
    CopyText(from, to, "DepartmentDesc");
    CopyRecordState(from, to);
    to.FieldByName("DepartmentID")->SetAsString(key);
    to.Post();
    kbmMemTable1_.Add(kDepartmentKeyType, origID, key);
  });
}

void TMainForm::TransferStaffs() {
  TVIZARATable& from = *tblStaffsOrig;
  TVIZARATable& to = *tblStaffsNew;
  CopyRows("Transfer staffs data...", from, [&] {
    const std::string key = NewKey();
    to.Insert();
    CopyText(from, to, "StaffName");
    CopyText(from, to, "Gender");
    MapKey(kDepartmentKeyType, from, "DepartmentID", to, "DepartmentID");
    CopyDateTime(from, to, "EnrollmentDate");
    CopyDateTime(from, to, "Birthday");
    CopyInteger(from, to, "StartYear");
    for (const char* flag : {"DefaultHoliday", "WorkMon", "WorkTue", "WorkWed", "WorkThu",
                             "WorkFri", "WorkSat", "WorkSun"}) {
      CopyBoolean(from, to, flag);
    }
    CopyRecordState(from, to);
    to.FieldByName("StaffID")->SetAsString(key);
    // The staff member first: a map row must never name a staff member that is not there.
    to.Post();
    kbmMemTable1_.Add(kStaffKeyType, from.FieldByName("StaffID")->AsString(), key);
  });
}

void TMainForm::TransferSystemInfo() {
  TVIZARATable& from = *tblSysteminfoOrig;
  TVIZARATable& to = *tblSystemInfoNew;
  BeginStep("Transfer system info data...");
  from.First();
  if (from.RecordCount() != 1) return;
  if (!to.Locate("SystemInfoName", fw::Variant("WorkHourQty"), {})) return;
  // The row keeps its name, by which the product finds it; the version 1.x value
  // replaces the default one.
  to.Edit();
  CopyText(from, to, "SystemInfoNotes");
  if (from.FindField("SystemInfoValue") != nullptr) CopyText(from, to, "SystemInfoValue");
  to.Post();
}

void TMainForm::TransferVacations() {
  TVIZARATable& from = *tblVacationsOrig;
  TVIZARATable& to = *tblVacationsNew;
  CopyRows("Transfer plans data...", from, [&] {
    to.Insert();
    MapKey(kStaffKeyType, from, "StaffID", to, "StaffID");
    const std::string type = from.FieldByName("VacationType")->AsString();
    const char* typeID = type == "Vacation"     ? kVacationTypeID
                         : type == "Sick Leave" ? kSickLeaveTypeID
                         : type == "Personal"   ? kPersonalTypeID
                                                : nullptr;
    if (typeID != nullptr) to.FieldByName("VacationTypeID")->SetAsString(typeID);
    CopyText(from, to, "VacationType");
    CopyText(from, to, "VacationNotes");
    CopyDateTime(from, to, "Start");
    CopyDateTime(from, to, "End");
    CopyFloat(from, "Duration", to, "Duration");
    CopyFloat(from, "CountedWorkHours", to, "CountedWorkHours");
    CopyFloat(from, "CountedWorkDays", to, "CountedWorkDays");
    CopyRecordState(from, to);
    to.FieldByName("VacationID")->SetAsString(NewKey());
    to.Post();
  });
}

void TMainForm::TransferTypes() {
  // The version 2.x types are the generator's, with the keys the other steps use.
  BeginStep("Transfer types data...");
}

void TMainForm::TransferWorkPeriods() {
  TVIZARATable& from = *tblWorkPeriodsOrig;
  TVIZARATable& to = *tblWorkPeriodsNew;
  CopyRows("Transfer work periods data...", from, [&] {
    to.Insert();
    CopyDateTime(from, to, "WorkPeriodStart");
    CopyDateTime(from, to, "WorkPeriodEnd");
    MapKey(kStaffKeyType, from, "StaffID", to, "StaffID");
    CopyRecordState(from, to);
    to.FieldByName("WorkPeriodID")->SetAsString(NewKey());
    to.Post();
  });
}

void TMainForm::TransferDefaultRules() {
  TVIZARATable& from = *tblDefaultRulesOrig;
  TVIZARATable& to = *tblDefaultRulesNew;
  CopyRows(
      "Transfer default rules data...", from,
      [&] {
        const std::pair<const char*, const char*> limits[] = {
            {kVacationTypeID, "VacationLimit"}, {kSickLeaveTypeID, "SickLeaveLimit"}};
        for (const auto& [typeID, limitField] : limits) {
          to.Insert();
          MapKey(kStaffKeyType, from, "StaffID", to, "StaffID");
          to.FieldByName("VacationTypeID")->SetAsString(typeID);
          CopyFloat(from, limitField, to, "RuleLimit");
          CopyRecordState(from, to);
          to.FieldByName("DefaultRuleID")->SetAsString(NewKey());
          to.Post();
        }
      },
      true);
}

void TMainForm::TransferRules() {
  TVIZARATable& from = *tblRulesOrig;
  TVIZARATable& to = *tblRulesNew;
  CopyRows("Transfer special rules data...", from, [&] {
    const std::pair<const char*, const char*> limits[] = {{kVacationTypeID, "VacLimit"},
                                                          {kSickLeaveTypeID, "SicLimit"}};
    for (const auto& [typeID, limitField] : limits) {
      to.Insert();
      MapKey(kStaffKeyType, from, "StaffID", to, "StaffID");
      to.FieldByName("VacationTypeID")->SetAsString(typeID);
      CopyFloat(from, limitField, to, "RuleLimit");
      CopyInteger(from, to, "Year");
      CopyRecordState(from, to);
      to.FieldByName("SpecialRuleID")->SetAsString(NewKey());
      to.Post();
    }
  });
}

void TMainForm::TransferHolidays() {
  TVIZARATable& from = *tblHolidaysOrig;
  TVIZARATable& to = *tblHolidaysNew;
  CopyRows("Transfer holidays data...", from, [&] {
    const std::string key = NewKey();
    to.Insert();
    CopyText(from, to, "HolidayName");
    CopyDateTime(from, to, "HolidayDate");
    MapKey(kStaffKeyType, from, "StaffID", to, "StaffID");
    CopyText(from, to, "HolidayCountry");
    CopyBoolean(from, to, "GlobalHoliday");
    CopyRecordState(from, to);
    to.FieldByName("HolidayID")->SetAsString(key);
    to.Post();
    kbmMemTable1_.Add(kHolidayKeyType, from.FieldByName("HolidayID")->AsString(), key);
  });
}

// ---- field copies ----

void TMainForm::CopyText(TVIZARATable& from, TVIZARATable& to, const std::string& field) {
  const fw::TField* source = from.FieldByName(field);
  if (source->IsNull()) {
    to.FieldByName(field)->Clear();
  } else {
    to.FieldByName(field)->SetAsString(source->AsString());
  }
}

void TMainForm::CopyInteger(TVIZARATable& from, TVIZARATable& to, const std::string& field) {
  const fw::TField* source = from.FieldByName(field);
  if (source->IsNull()) {
    to.FieldByName(field)->Clear();
  } else {
    to.FieldByName(field)->SetAsInteger(source->AsInteger());
  }
}

void TMainForm::CopyFloat(TVIZARATable& from, const std::string& fromField, TVIZARATable& to,
                          const std::string& toField) {
  const fw::TField* source = from.FieldByName(fromField);
  if (source->IsNull()) {
    to.FieldByName(toField)->Clear();
  } else {
    to.FieldByName(toField)->SetAsFloat(source->AsFloat());
  }
}

void TMainForm::CopyBoolean(TVIZARATable& from, TVIZARATable& to, const std::string& field) {
  const fw::TField* source = from.FieldByName(field);
  if (source->IsNull()) {
    to.FieldByName(field)->Clear();
  } else {
    to.FieldByName(field)->SetAsBoolean(source->AsBoolean());
  }
}

void TMainForm::CopyDateTime(TVIZARATable& from, TVIZARATable& to, const std::string& field) {
  const fw::TField* source = from.FieldByName(field);
  if (source->IsNull()) {
    to.FieldByName(field)->Clear();
  } else {
    to.FieldByName(field)->SetAsDateTime(source->AsDateTime());
  }
}

void TMainForm::CopyRecordState(TVIZARATable& from, TVIZARATable& to) {
  CopyDateTime(from, to, "CreatedOn");
  CopyDateTime(from, to, "LastModifiedOn");
  CopyDateTime(from, to, "DeletedOn");
  CopyBoolean(from, to, "Deleted");
}

void TMainForm::MapKey(std::string_view type, TVIZARATable& from, const std::string& fromField,
                       TVIZARATable& to, const std::string& toField) {
  const TKeyMap::Row* row = kbmMemTable1_.Locate(type, from.FieldByName(fromField)->AsString());
  if (row != nullptr) to.FieldByName(toField)->SetAsString(row->NewID);
}

std::string TMainForm::NewKey() { return fw::GUIDToString(fw::CreateGUID()); }

}  // namespace vizara::portwell
