// TVIZARAQuery: the data set through which a program runs SQL. Its SQL text may hold
// a script of several statements separated by ";". A run walks the script statement
// by statement: each one is cut out with its ":name" markers turned into "?", prepared
// on an engine statement handle with its line and column inside the script, given the
// packed parameter values and executed, with the component's events bound to the
// handle's callbacks. When the last statement is a SELECT its result cursor becomes
// the data set's cursor: a canned result is browsed like a table, a live result is the
// source table's own cursor and edits the table.
//
// Statement errors go to OnQueryError, which lets the script continue, retry the
// statement or stop; without a handler the error propagates after a transaction the
// script itself started has been rolled back.
//
// The statement handle lives while the database is held: it is freed with the last
// reason for holding the database, and whenever SQL or the database binding changes.
//
// REQUIRES: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "components/db_data_set.h"
#include "components/params.h"
#include "platform/classes/string_list.h"
#include "platform/db/data_source.h"

namespace vizara {
class TQueryStatement;
}

namespace vizara::components {

class TVIZARAQuery;

// The query's link to its master data source: a change of the master's state or
// record runs the query again with the master's new values.
class TVIZARAQueryDataLink : public fw::TDetailDataLink {
 public:
  explicit TVIZARAQueryDataLink(TVIZARAQuery& query) : FQuery(query) {}
  fw::TDataSet* GetDetailDataSet() const override;

 protected:
  void ActiveChanged() override;
  void RecordChanged(fw::TField* field) override;
  void CheckBrowseMode() override;

 private:
  TVIZARAQuery& FQuery;
};

class TVIZARAQuery : public TVIZARADBDataSet {
 public:
  explicit TVIZARAQuery(fw::TComponent* owner);
  ~TVIZARAQuery() override;

  // ---- published ----
  std::string EngineVersion() const { return kComponentEngineVersion; }
  void SetEngineVersion(const std::string&) {}
  fw::TDataSource* DataSource() const { return FMasterLink->DataSource(); }
  // Raises "Circular data links are not allowed" for a source linked to this query.
  void SetDataSource(fw::TDataSource* value);
  bool ParamCheck = true;
  bool RequestLive = false;
  int32_t MaxRowCount() const { return FMaxRowCount; }
  void SetMaxRowCount(int32_t value);
  // The SQL text; changing it closes the data set and starts at the first statement.
  fw::TStringList& SQL() { return *FSQL; }
  // Copies the text when it differs from the current one.
  void SetSQL(const fw::TStrings& value);
  void SetSQLText(const std::string& text);
  // The parameters of the current statement.
  TVIZARAParams& Params() { return *FParams; }
  // Takes over the values of the given parameters by name.
  void SetParams(TVIZARAParams& value) { FParams->AssignValues(value); }
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool value);

  TAbortProgressEvent OnQueryProgress;
  // Kept for the form stream; no operation raises it.
  TProgressEvent OnSaveProgress;
  TNotifyEvent OnGetParams;
  TNotifyEvent BeforeExecute;
  TNotifyEvent AfterExecute;
  TAbortErrorEvent OnQueryError;

  // ---- statement ----
  TQueryStatement* Statement() const { return FStatement.get(); }
  bool Prepared() const { return FPrepared; }
  // Prepares the current statement, or frees its handle; the data set must be closed.
  void SetStatementPrepared(bool value);
  // Prepare holds the database as an open cursor does, so that the handle lasts until
  // UnPrepare or until the data set, once opened, closes again.
  void Prepare();
  void UnPrepare();
  void FreeStatement();
  // The statement at the scan position with its markers replaced by "?".
  const std::string& StatementText() const { return FStatementText; }
  int32_t StatementLine() const { return FScan.StatementLine; }
  int32_t StatementColumn() const { return FScan.StatementColumn; }
  // The plan text of the last executed statement, asked for with WantPlan.
  fw::TStringList& PlanText() { return *FPlanText; }
  bool WantPlan = false;
  // Sums over the statements of the last run.
  int32_t RowsAffected() const { return FRowsAffected; }
  double ExecutionTime() const { return FExecutionTime; }

  // Runs the script; a SELECT as its last statement opens the data set on its result,
  // otherwise the database is handed back.
  void RunSQL();
  void ExecSQL() { RunSQL(); }
  // Copies the result of the executed SELECT into a new table of a database.
  // databaseName: a folder path, or the name of a database component of the session.
  void SaveToTable(const std::string& databaseName, const std::string& tableName);

  // ---- the data set ----
  void CloseDataSet() override;
  bool UseDatabase(int bit, bool on) override;
  void ImportTable(const std::string& fileName, char delimiter, bool firstLineFieldNames,
                   const fw::TStrings* fieldNames, const std::string& dateFormat,
                   const std::string& timeFormat, char decimalSeparator) override;
  void ExportTable(const std::string& fileName, char delimiter, bool writeFieldNames,
                   const fw::TStrings* fieldNames, const std::string& dateFormat,
                   const std::string& timeFormat, char decimalSeparator) override;
  void LoadFromStream(fw::TStream& stream) override;
  void SaveToStream(fw::TStream& stream) override;
  void GetDetailLinkFields(std::vector<fw::TField*>& masterFields,
                           std::vector<fw::TField*>& detailFields) override;
  fw::TDataSource* GetDataSource() const override { return DataSource(); }

  // ---- master ----
  // Unbound parameters take the values of the master record's fields of their names.
  void SetParamsFromMaster();
  void RefreshFromMaster();

  // ---- provider support ----
  TVIZARAParams& PSGetParams();
  // A non-empty list replaces the parameters; the data set closes.
  void PSSetParams(const TVIZARAParams* params);
  void PSExecute() { RunSQL(); }
  // A non-empty text replaces the SQL text.
  void PSSetCommandText(const std::string& text);

 protected:
  bool GetCanModify() const override;
  TDataCursor* CreateHandle() override;
  // A canned result taken over from its statement goes with the statement: the handle
  // is of no use without the result table it filled.
  void DestroyHandle() override;
  bool CursorIsLiveResult() const override;
  // A result over a remote session, canned or live, stays its statement's.
  bool HandleIsBorrowed() const override;
  void DatabaseChanging() override { FreeStatement(); }

 private:
  // The database a result is saved into, as the engine names it.
  std::string SaveTarget(const std::string& databaseName) const;
  struct TScanState {
    int32_t Position = 1;
    int32_t Line = 1;
    int32_t Column = 1;
    int32_t StatementLine = 1;
    int32_t StatementColumn = 1;
  };

  void SQLChanged();
  void ScanNextStatement(bool rebuild);
  void PrepareStatement(const std::string& text);
  TDataCursor* ExecuteText();
  TDataCursor* ExecuteScript();
  // Binds the handle's callbacks for its statement kind; returns the wanted flags.
  void BindCallbacks(bool& progressWanted, bool& dataLossWanted, bool& logWanted,
                     bool& scriptTransaction);
  void UnbindCallbacks();
  void ExecuteStatement(TDataCursor*& result, bool progressWanted, bool dataLossWanted,
                        bool logWanted);
  void RollbackScriptTransaction(bool scriptTransaction);
  // A canned result the statement still holds passes to the data set.
  void TakeResultCursor(TDataCursor* cursor);
  bool DesignMode() const { return IsDesigning(); }

  std::unique_ptr<TQueryStatement> FStatement;
  std::unique_ptr<fw::TStringList> FSQL;
  std::unique_ptr<fw::TStringList> FPlanText;
  std::unique_ptr<TVIZARAParams> FParams;
  std::unique_ptr<TVIZARAParams> FProviderParams;
  std::unique_ptr<TVIZARAQueryDataLink> FMasterLink;
  bool FPrepared = false;
  // Where the prepared handle's statement began: a handle left from another statement
  // of the script is prepared anew.
  int32_t FPreparedLine = 0;
  int32_t FPreparedColumn = 0;
  std::string FPreparedText;
  std::string FStatementText;
  TScanState FScan;
  TScanState FSavedScan;
  int32_t FMaxRowCount = -1;
  bool FReadOnly = false;
  int32_t FRowsAffected = 0;
  double FExecutionTime = 0;
  bool FCursorHandedIn = false;
  // The data set's cursor is a canned result taken over from the statement.
  bool FResultTaken = false;
  TDataCursor* FHandedCursor = nullptr;
};

}  // namespace vizara::components
