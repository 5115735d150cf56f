// TMainForm: the migration utility. It opens the version 2.x database in the folder
// "Data" beside the program file, finds the version 1.x database through the registry
// or a folder the user picks, and on "Start" copies the version 1.x rows into the
// version 2.x tables in nine steps, carrying department, staff and holiday keys over
// through the in-memory key map.
//
// Unlike the first utility, the nine steps run as one transaction of the version 2.x
// database: a failed step cancels its half-made row and rolls everything back (the key
// map forgets the rows it gained), so that a second press starts clean; a finished
// transfer disables Start, and Start refuses, before it writes anything, a version 2.x
// database that an earlier launch already filled, so that nothing is copied twice;
// NULL values stay NULL; the system information keeps its name and takes the version
// 1.x value; and the type "Personal" keeps its key and its text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "components/database_component.h"
#include "components/table_component.h"
#include "portwell/key_map.h"
#include "portwell/transfer_view.h"

namespace vizara::portwell {

inline constexpr const char* kNewDatabaseName = "NewDB";
inline constexpr const char* kOrigDatabaseName = "OrigDB";
inline constexpr std::string_view kRegistryKey = "HKEY_LOCAL_MACHINE\\Software\\Tessaly\\Installation";
inline constexpr std::string_view kRegistryValue = "InstallationPath";
inline constexpr std::string_view kFoundText =
    "(System automatically found Tessaly V1.x's data location. Please go to step 2)";
inline constexpr std::string_view kCannotLocateText =
    "Cannot locate Tessaly V1.x installation folder. ";
inline constexpr std::string_view kFinishedText = "Data transfer finished.";
inline constexpr std::string_view kRolledBackText =
    "Transfer failed: the version 2.x data was left as it was before.";
// Shown in the status memo and in an information box when Start finds the version 2.x
// database filled by an earlier transfer.
inline constexpr std::string_view kAlreadyMigratedText =
    "The version 2.x database already holds migrated data: the transfer was not started "
    "and nothing was changed.";

// The fixed keys of the version 2.x vacation types.
inline constexpr const char* kVacationTypeID = "{EBB39B33-6FF4-4E93-A8F4-D3C66AE7DD7B}";
inline constexpr const char* kSickLeaveTypeID = "{9C0C667D-5480-4358-A3C0-8FE295D10792}";
inline constexpr const char* kPersonalTypeID = "{12135A60-C8A8-4CFC-9F15-A2DC7A72FEBF}";

class TMainForm {
 public:
  using TVIZARADatabase = components::TVIZARADatabase;
  using TVIZARATable = components::TVIZARATable;

  // programFolder: the folder of the program file, with a trailing "/"; the version
  // 2.x database lives in its subfolder "Data".
  TMainForm(ITransferView& view, std::string programFolder);
  ~TMainForm();
  TMainForm(const TMainForm&) = delete;
  TMainForm& operator=(const TMainForm&) = delete;

  void FormCreate();
  void OpenOldDB(const std::string& folder);
  void createMemTable();
  void btnChooseClick();
  void btnStartClick();
  void btnExitClick();

  void TransferDepartments();
  void TransferStaffs();
  void TransferSystemInfo();
  void TransferVacations();
  void TransferTypes();
  void TransferWorkPeriods();
  void TransferDefaultRules();
  void TransferRules();
  void TransferHolidays();

  const TKeyMap& KeyMap() const { return kbmMemTable1_; }

  TVIZARADatabase* dbNew = nullptr;
  TVIZARADatabase* dbOrig = nullptr;
  TVIZARATable* tblDepartmentsOrig = nullptr;
  TVIZARATable* tblStaffsOrig = nullptr;
  TVIZARATable* tblSysteminfoOrig = nullptr;
  TVIZARATable* tblVacationsOrig = nullptr;
  TVIZARATable* tblTypesOrig = nullptr;
  TVIZARATable* tblWorkPeriodsOrig = nullptr;
  TVIZARATable* tblDefaultRulesOrig = nullptr;
  TVIZARATable* tblRulesOrig = nullptr;
  TVIZARATable* tblHolidaysOrig = nullptr;
  TVIZARATable* tblDepartmentsNew = nullptr;
  TVIZARATable* tblStaffsNew = nullptr;
  TVIZARATable* tblSystemInfoNew = nullptr;
  TVIZARATable* tblVacationsNew = nullptr;
  TVIZARATable* tblTypesNew = nullptr;
  TVIZARATable* tblWorkPeriodsNew = nullptr;
  TVIZARATable* tblDefaultRulesNew = nullptr;
  TVIZARATable* tblRulesNew = nullptr;
  TVIZARATable* tblHolidaysNew = nullptr;

 private:
  TVIZARATable* NewTable(const char* databaseName, const char* tableName);
  void UpdateStartEnabled();
  void RunSteps();
  void CancelPendingRows();
  bool HoldsMigratedRows();

  // The common shape of a copying step: the bar at 0 and the memo line, then each
  // version 1.x row copied, the bar following. The default-rules step moves the bar
  // in whole percents and repaints it at once.
  template <typename CopyRow>
  void CopyRows(const char* statusLine, TVIZARATable& from, CopyRow copyRow,
                bool wholePercents = false);
  void BeginStep(const char* statusLine);

  // Field copies; a NULL stays NULL.
  static void CopyText(TVIZARATable& from, TVIZARATable& to, const std::string& field);
  static void CopyInteger(TVIZARATable& from, TVIZARATable& to, const std::string& field);
  static void CopyFloat(TVIZARATable& from, const std::string& fromField, TVIZARATable& to,
                        const std::string& toField);
  static void CopyBoolean(TVIZARATable& from, TVIZARATable& to, const std::string& field);
  static void CopyDateTime(TVIZARATable& from, TVIZARATable& to, const std::string& field);
  static void CopyRecordState(TVIZARATable& from, TVIZARATable& to);
  // The version 2.x key of a version 1.x key of the kind, when the map has it.
  void MapKey(std::string_view type, TVIZARATable& from, const std::string& fromField,
              TVIZARATable& to, const std::string& toField);
  static std::string NewKey();

  ITransferView& View_;
  std::string DataFolder_;
  std::unique_ptr<TVIZARADatabase> dbNew_;
  std::unique_ptr<TVIZARADatabase> dbOrig_;
  std::vector<std::unique_ptr<TVIZARATable>> Tables_;
  TKeyMap kbmMemTable1_;
  bool NewOpen_ = false;
  bool OrigOpen_ = false;
  bool KeyMapOpen_ = false;
  // A transfer finished, or was refused: Start stays disabled.
  bool Finished_ = false;
  // The version 2.x database refused a transaction because it cannot be written.
  bool NewReadOnly_ = false;
};

}  // namespace vizara::portwell
