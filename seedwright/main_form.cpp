/*
 * Opens or creates the database folder, then makes or upgrades its tables, reporting failures
 * through the view. FormCreate calls OpenDatabase and then RunTableSteps, which sends each missing
 * table to its create method and five of the existing ones to an upgrade method. Create methods
 * put their field and index definitions between BeginCreate and EndCreate; upgrades work from the
 * definitions stored in the table. An exception from a table step ends the run in FormCreate,
 * whereas OpenDatabase shows engine errors itself and leaves the database closed. Keys set by
 * earlier steps are read by later ones, so order matters.
 */
#include "seedwright/main_form.h"

#include <exception>
#include <utility>

#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "platform/program_folder.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/guid.h"

namespace vizara::seedwright {

namespace fw = vizara::framework;
using components::TVIZARAFieldDefs;
using components::TVIZARAIndexDefs;

// Only builds the components; nothing is opened until FormCreate. The folder name is joined as it
// is, so "/app/" gives "/app/Data", while "/app" without the slash would give "/appData".
TMainForm::TMainForm(IGeneratorView& view, std::string programFolder)
    : View_(view), DataFolder_(std::move(programFolder) + kDataFolderName) {
  dbMain_ = std::make_unique<TVIZARADatabase>(nullptr);
  dbMain = dbMain_.get();
  dbMain->SetDatabaseName(kDatabaseName);
  dbMain->SetSessionName("Default");
  dbMain->SetKeepTablesOpen(false);
  tblUsers = NewTable("Users");
  tblDepartments = NewTable("Departments");
  tblStaffs = NewTable("Staffs");
  tblHolidays = NewTable("Holidays");
  tblSpecialRules = NewTable("SpecialRules");
  tblDefaultRules = NewTable("DefaultRules");
  tblVacations = NewTable("Vacations");
  tblVacationTypes = NewTable("VacationTypes");
  tblWorkPeriods = NewTable("WorkPeriods");
  tblSystemInfos = NewTable("SystemInfos");
  tblCompany = NewTable("Company");
  tblWorkPeriodProfiles = NewTable("WorkPeriodProfiles");
  tblHolidayProfiles = NewTable("HolidayProfiles");
  tblHolidayProfileNames = NewTable("HolidayProfileNames");
  tblWorkPeriodProfileNames = NewTable("WorkPeriodProfileNames");
}

TMainForm::~TMainForm() {
  // The tables go first: each is a client of the database.
  Tables_.clear();
  dbMain_.reset();
}

// Tables_ owns the table and the returned pointer borrows it. Growth of the vector moves the
// unique_ptrs, not the tables, so pointers handed out earlier stay valid until the destructor
// clears Tables_.
TMainForm::TVIZARATable* TMainForm::NewTable(const std::string& tableName) {
  auto table = std::make_unique<TVIZARATable>(nullptr);
  table->SetDatabaseName(kDatabaseName);
  table->SetAutoDisplayLabels(false);
  table->CopyOnAppend = false;
  table->SetTableName(tableName);
  Tables_.push_back(std::move(table));
  return Tables_.back().get();
}

void TMainForm::FormCreate() {
  Completed_ = false;
  DefaultCompanyID = kDefaultCompanyID;
  try {
    OpenDatabase();
    // A database that cannot be opened was reported; every table step would fail.
    if (!dbMain->Connected()) return;
    RunTableSteps();
  } catch (const std::exception& error) {
    View_.ShowError(error.what());
    return;
  }
  View_.Close();
  Completed_ = true;
}

// Departments comes before Staffs, whose default row needs ITDepartmentID, and Staffs before
// DefaultRules and WorkPeriods, whose rows need DefaultStaffID. Move a step only with these keys
// in mind.
void TMainForm::RunTableSteps() {
  if (!tblUsers->Exists()) CreateUsers();
  if (!tblDepartments->Exists()) CreateDepartments();
  if (!tblStaffs->Exists()) {
    CreateStaffs();
  } else {
    UpgradeStaffs();
  }
  if (!tblHolidays->Exists()) CreateHolidays();
  if (!tblSpecialRules->Exists()) CreateSpecialRules();
  if (!tblDefaultRules->Exists()) CreateDefaultRules();
  if (!tblVacations->Exists()) CreateVacations();
  if (!tblVacationTypes->Exists()) {
    CreateVacationTypes();
  } else {
    UpgradeVacationTypes();
  }
  if (!tblWorkPeriods->Exists()) {
    CreateWorkPeriods();
  } else {
    UpgradeWorkPeriods();
  }
  if (!tblSystemInfos->Exists()) CreateSystemInfos();
  if (!tblCompany->Exists()) {
    CreateCompany();
  } else {
    UpgradeCompany();
  }
  if (!tblWorkPeriodProfiles->Exists()) CreateWorkPeriodProfiles();
  if (!tblHolidayProfiles->Exists()) {
    CreateHolidayProfiles();
  } else {
    UpgradeHolidayProfiles();
  }
  if (!tblHolidayProfileNames->Exists()) CreateHolidayProfileNames();
  if (!tblWorkPeriodProfileNames->Exists()) CreateWorkPeriodProfileNames();
}

void TMainForm::OpenDatabase() {
  CreateFolderIfMissing(DataFolder_);
  if (dbMain->Connected()) dbMain->Close();
  dbMain->SetDirectory(DataFolder_);
  try {
    dbMain->Open();
    // The engine opens a folder whose lock file it cannot write (a "Data" that is no
    // folder, a folder without write access) as a read-only database; the generator
    // could only fail at every table, so such an open counts as failed.
    if (dbMain->Handle()->ReadOnly) {
      ErrorContext context;
      context.Table = DataFolder_;
      RaiseError(VIZARA_OSEACCES, context);
    }
  } catch (const EVIZARAEngineError& error) {
    // Also reached after a read-only open, when the database is connected; closing it makes the
    // Connected check in FormCreate stop the run.
    if (dbMain->Connected()) dbMain->Close();
    // The full message: the context text alone is empty for most errors.
    View_.ShowError("Error occurred. \r\nError Code:" + std::to_string(error.ErrorCode) +
                    "\r\nError Message:" + error.what());
  }
}

// ---- the create step ----

bool TMainForm::BeginCreate(TVIZARATable& table) {
  table.SetExclusive(true);
  if (table.Exists()) return false;
  table.FieldDefs().Clear();
  table.IndexDefs().Clear();
  return true;
}

void TMainForm::EndCreate(TVIZARATable& table, const TRowWriter& rows) {
  table.CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, "", nullptr, "", "");
  if (!rows) return;
  try {
    table.Open();
    try {
      rows(table);
    } catch (...) {
      // Drops the row still being edited and closes the table ahead of DeleteTable below; rows
      // already posted go with the table.
      table.Cancel();
      table.Close();
      throw;
    }
    table.Close();
  } catch (...) {
    // The table and its rows are one unit: without all its rows it must not look
    // complete to the next run.
    try {
      table.DeleteTable();
    } catch (const std::exception&) {
      // The first failure is the one to report.
    }
    throw;
  }
}

// The opening lies outside the undo in EndCreate: if it fails, the run stops but the new table
// stays. It has no default rows to lack.
void TMainForm::EndCreateOpeningOnce(TVIZARATable& table) {
  EndCreate(table);
  table.Open();
  table.Close();
}

// 38 is the length of a braced GUID text: 32 hex digits, 4 hyphens and 2 braces. The row writers
// set their keys themselves; CURRENT_GUID is the default for rows that set none.
void TMainForm::AddKeyField(TVIZARATable& table, const std::string& name) {
  table.FieldDefs().Add(name, fw::ftGuid, 38, false, "CURRENT_GUID");
}

void TMainForm::AddField(TVIZARATable& table, const std::string& name,
                         components::TFieldType type, int32_t size,
                         const std::string& defaultValue) {
  table.FieldDefs().Add(name, type, size, false, defaultValue);
}

// Takes seven positions in a table, so a field more or less here shifts the positions given in
// UpgradeStaffs and UpgradeCompany.
void TMainForm::AddWeekFields(TVIZARATable& table) {
  for (const char* day :
       {"WorkMon", "WorkTue", "WorkWed", "WorkThu", "WorkFri", "WorkSat", "WorkSun"}) {
    AddField(table, day, fw::ftBoolean);
  }
}

void TMainForm::AddRecordStateFields(TVIZARATable& table) {
  AddField(table, "CreatedOn", fw::ftDateTime);
  AddField(table, "LastModifiedOn", fw::ftDateTime);
  AddField(table, "DeletedOn", fw::ftDateTime);
  AddField(table, "Deleted", fw::ftBoolean, 0, "False");
}

void TMainForm::AddPrimaryIndex(TVIZARATable& table, const std::string& fields,
                                const std::string& name) {
  table.IndexDefs().Add(name, fields, {fw::ixPrimary, fw::ixUnique});
}

void TMainForm::AddIndex(TVIZARATable& table, const std::string& field,
                         components::TIndexOptions options) {
  table.IndexDefs().Add("IDX_" + field, field, options);
}

// ---- the upgrade step ----

void TMainForm::ReadStoredDefinitions(TVIZARATable& table) {
  // An open table cannot change its exclusivity: close it first.
  table.SetActive(false);
  table.SetExclusive(true);
  table.FieldDefs().Update();
  table.IndexDefs().Update();
}

// Positions count from 0 in the list as it stands after the earlier insertions, so the fields must
// be given in ascending order. With 3, 4 and 5 all missing, each finds its place because the one
// before it has just been added.
bool TMainForm::UpgradeFields(TVIZARATable& table, const std::vector<TNewField>& fields) {
  ReadStoredDefinitions(table);
  bool inserted = false;
  for (const TNewField& field : fields) {
    if (table.FieldDefs().IndexOf(field.Name) != -1) continue;
    table.FieldDefs().Insert(field.Position, field.Name, field.Type, field.Size, false,
                             field.DefaultValue);
    inserted = true;
  }
  if (inserted) AlterTable(table);
  return inserted;
}

void TMainForm::AlterTable(TVIZARATable& table, bool suppressBackups) {
  table.AlterTable(0, 1, 0, false, "", "", 4096, 512, -1, "", nullptr, "", "", suppressBackups);
}

// ---- default-row values ----

std::string TMainForm::NewKey() { return fw::GUIDToString(fw::CreateGUID()); }

// Works on the row being inserted and does not post it. DeletedOn is left unset.
void TMainForm::SetRecordState(TVIZARATable& table) {
  table.FieldByName("CreatedOn")->SetAsDateTime(fw::Now());
  table.FieldByName("LastModifiedOn")->SetAsDateTime(fw::Now());
  table.FieldByName("Deleted")->SetAsBoolean(false);
}

}  // namespace vizara::seedwright
