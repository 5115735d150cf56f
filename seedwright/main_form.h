// TMainForm: the database generator. Its creation handler (FormCreate) does all the
// work: it opens the database in the folder "Data" beside the program file, creates
// each of the fifteen tables of the version 2.x database that is missing, brings the
// older layouts of five of them up to date, writes the default rows into the tables
// it created in this run, and closes the window.
//
// The fields, indexes and default rows of each table are in the create methods
// (main_form_tables.cpp), the upgrades of older layouts in main_form_upgrades.cpp.
//
// Unlike the first generator, a run stops at its first failure (the window shows it
// and is not closed), a table is created together with its default rows as one unit
// (a failure while writing the rows deletes the table again, so a later run creates it
// anew instead of taking a half-filled table for complete), and an upgrade rewrites a
// table only when a field is missing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/database_component.h"
#include "components/table_component.h"
#include "seedwright/generator_view.h"

namespace vizara::seedwright {

// The fixed keys that the migration utility relies on as well.
inline constexpr const char* kDefaultCompanyID = "{30E108FD-19B6-44D0-BE65-9A2A236910BD}";
inline constexpr const char* kVacationTypeID = "{EBB39B33-6FF4-4E93-A8F4-D3C66AE7DD7B}";
inline constexpr const char* kSickLeaveTypeID = "{9C0C667D-5480-4358-A3C0-8FE295D10792}";
inline constexpr const char* kPersonalTypeID = "{12135A60-C8A8-4CFC-9F15-A2DC7A72FEBF}";

inline constexpr const char* kDatabaseName = "MainDB";
inline constexpr const char* kDataFolderName = "Data";

class TMainForm {
 public:
  using TVIZARADatabase = components::TVIZARADatabase;
  using TVIZARATable = components::TVIZARATable;

  // programFolder: the folder of the program file, with a trailing "/"; the database
  // lives in its subfolder "Data".
  TMainForm(IGeneratorView& view, std::string programFolder);
  ~TMainForm();
  TMainForm(const TMainForm&) = delete;
  TMainForm& operator=(const TMainForm&) = delete;

  // The creation handler: the whole generation. A failure is shown in the error box
  // and ends the run; the window then stays open.
  void FormCreate();
  // True when the last FormCreate ran to its end and closed the window.
  bool Completed() const { return Completed_; }
  // Where the database is.
  const std::string& DataFolder() const { return DataFolder_; }

  void OpenDatabase();

  void CreateUsers();
  void CreateDepartments();
  void CreateStaffs();
  void CreateHolidays();
  void CreateSpecialRules();
  void CreateDefaultRules();
  void CreateVacations();
  void CreateVacationTypes();
  void CreateWorkPeriods();
  void CreateSystemInfos();
  void CreateCompany();
  void CreateWorkPeriodProfiles();
  void CreateHolidayProfiles();
  void CreateHolidayProfileNames();
  void CreateWorkPeriodProfileNames();

  void UpgradeStaffs();
  void UpgradeVacationTypes();
  void UpgradeWorkPeriods();
  void UpgradeCompany();
  void UpgradeHolidayProfiles();

  // Keys carried from one step to later ones (braced GUID texts, or empty).
  std::string DefaultCompanyID;
  std::string ITDepartmentID;
  std::string DefaultStaffID;

  // The components, as the window holds them.
  TVIZARADatabase* dbMain = nullptr;
  TVIZARATable* tblUsers = nullptr;
  TVIZARATable* tblDepartments = nullptr;
  TVIZARATable* tblStaffs = nullptr;
  TVIZARATable* tblHolidays = nullptr;
  TVIZARATable* tblSpecialRules = nullptr;
  TVIZARATable* tblDefaultRules = nullptr;
  TVIZARATable* tblVacations = nullptr;
  TVIZARATable* tblVacationTypes = nullptr;
  TVIZARATable* tblWorkPeriods = nullptr;
  TVIZARATable* tblSystemInfos = nullptr;
  TVIZARATable* tblCompany = nullptr;
  TVIZARATable* tblWorkPeriodProfiles = nullptr;
  TVIZARATable* tblHolidayProfiles = nullptr;
  TVIZARATable* tblHolidayProfileNames = nullptr;
  TVIZARATable* tblWorkPeriodProfileNames = nullptr;

 private:
  // Rows written into a just-created table, one Insert ... Post each.
  using TRowWriter = std::function<void(TVIZARATable& table)>;

  TVIZARATable* NewTable(const std::string& tableName);
  void RunTableSteps();

  // The create step: BeginCreate makes the table exclusive and gives false when it
  // exists already (nothing is done then); otherwise it clears the definitions, which
  // the create method then fills. EndCreate creates the table and writes its rows.
  bool BeginCreate(TVIZARATable& table);
  void EndCreate(TVIZARATable& table, const TRowWriter& rows = nullptr);
  // A table without default rows that the generator opens once after creating it.
  void EndCreateOpeningOnce(TVIZARATable& table);

  // Field and index definitions of the create methods.
  static void AddKeyField(TVIZARATable& table, const std::string& name);
  static void AddField(TVIZARATable& table, const std::string& name, components::TFieldType type,
                       int32_t size = 0, const std::string& defaultValue = "");
  static void AddWeekFields(TVIZARATable& table);
  static void AddRecordStateFields(TVIZARATable& table);
  static void AddPrimaryIndex(TVIZARATable& table, const std::string& fields,
                              const std::string& name = "");
  static void AddIndex(TVIZARATable& table, const std::string& field,
                       components::TIndexOptions options = {});
  static void CreateRulesTable(TVIZARATable& table, const std::string& keyField);

  // The upgrade step: the stored definitions, then each missing field inserted at its
  // position; the table is altered when any was inserted. True when it was.
  struct TNewField {
    int Position;
    std::string Name;
    components::TFieldType Type;
    int32_t Size;
    std::string DefaultValue;
  };
  bool UpgradeFields(TVIZARATable& table, const std::vector<TNewField>& fields);
  void ReadStoredDefinitions(TVIZARATable& table);
  static void AlterTable(TVIZARATable& table, bool suppressBackups = false);

  // Default-row values.
  static std::string NewKey();
  static void SetRecordState(TVIZARATable& table);

  IGeneratorView& View_;
  std::string DataFolder_;
  bool Completed_ = false;
  std::unique_ptr<TVIZARADatabase> dbMain_;
  std::vector<std::unique_ptr<TVIZARATable>> Tables_;
};

}  // namespace vizara::seedwright
