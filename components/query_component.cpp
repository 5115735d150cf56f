/*
 * Cuts an SQL script into statements, runs them in turn and gives the resulting cursor to the data
 * set. A change of the text resets FScan; ScanNextStatement then fills FStatementText and FParams,
 * and SetStatementPrepared turns the text into the handle FStatement. An open reaches
 * ExecuteScript through CreateHandle, while RunSQL runs the script first and passes the finished
 * cursor to Open. These steps share their state, so a statement must be scanned before it is
 * prepared and prepared before it is executed. UseDatabase ties the life of the handle to the hold
 * on the database.
 */
#include "components/query_component.h"

#include <string_view>

#include "components/database_component.h"
#include "components/session_component.h"
#include "engine/core/data_directory.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/statement_kind.h"
#include "platform/db/database_error.h"
#include "platform/db/field.h"
#include "platform/exceptions.h"

namespace vizara::components {

using fw::DatabaseError;

// Every array the packed parameters go into holds this many entries.
constexpr int kMaxStatementParams = 1024;

// ---------------------------------------------------------------------------------
// Master link
// ---------------------------------------------------------------------------------

fw::TDataSet* TVIZARAQueryDataLink::GetDetailDataSet() const { return &FQuery; }

void TVIZARAQueryDataLink::ActiveChanged() {
  // RefreshFromMaster looks at the master's state itself, so a master that has closed leaves the
  // query open on its last rows.
  if (FQuery.Active()) FQuery.RefreshFromMaster();
}

void TVIZARAQueryDataLink::RecordChanged(fw::TField* field) {
  // A null field stands for a change of the whole record. A change to a single field does not
  // rerun the query.
  if (field == nullptr && FQuery.Active()) FQuery.RefreshFromMaster();
}

void TVIZARAQueryDataLink::CheckBrowseMode() {
  if (FQuery.Active()) FQuery.CheckBrowseMode();
}

// ---------------------------------------------------------------------------------
// Construction and properties
// ---------------------------------------------------------------------------------

TVIZARAQuery::TVIZARAQuery(fw::TComponent* owner)
    : TVIZARADBDataSet(owner),
      FSQL(std::make_unique<fw::TStringList>()),
      FPlanText(std::make_unique<fw::TStringList>()),
      FParams(std::make_unique<TVIZARAParams>(this)),
      FProviderParams(std::make_unique<TVIZARAParams>(this)),
      FMasterLink(std::make_unique<TVIZARAQueryDataLink>(*this)) {
  // Catches edits made directly through SQL() as well as those from SetSQL, so both end in the
  // same rescan.
  FSQL->OnChange = [this](fw::TPersistent*) { SQLChanged(); };
}

TVIZARAQuery::~TVIZARAQuery() {
  Destroying();
  // An exception must not leave a destructor, and closing can raise, so errors end here and the
  // cleanup below still runs.
  try {
    CloseDataSet();
  } catch (...) {
  }
  FreeStatement();
  // The link holds a reference to this query, so it goes while the query's other members still
  // exist.
  FMasterLink.reset();
  FSQL->OnChange = nullptr;
}

void TVIZARAQuery::SetDataSource(fw::TDataSource* value) {
  if (value != nullptr && IsLinkedTo(value)) {
    DatabaseError("Circular data links are not allowed", this);
  }
  FMasterLink->SetDataSource(value);
}

void TVIZARAQuery::SetMaxRowCount(int32_t value) {
  if (value == FMaxRowCount) return;
  FMaxRowCount = value;
  // A statement that already exists takes the new limit at once; a later one gets it from
  // FMaxRowCount in PrepareStatement.
  if (FStatement != nullptr) FStatement->SetMaxRowCount(value);
}

void TVIZARAQuery::SetSQL(const fw::TStrings& value) {
  // Equal text leaves an open data set and a prepared handle untouched.
  if (value.GetText() == FSQL->GetText()) return;
  CloseDataSet();
  // Holds back the change notice until the whole text is in place, so SQLChanged scans the
  // finished script once and not a half-filled list. EndUpdate must also run on failure, or later
  // edits would go unnoticed.
  FSQL->BeginUpdate();
  try {
    FSQL->Assign(const_cast<fw::TStrings*>(&value));
  } catch (...) {
    FSQL->EndUpdate();
    throw;
  }
  FSQL->EndUpdate();
}

void TVIZARAQuery::SetSQLText(const std::string& text) {
  fw::TStringList lines;
  lines.SetText(text);
  SetSQL(lines);
}

void TVIZARAQuery::SetReadOnly(bool value) {
  if (value == FReadOnly) return;
  CheckInactive();
  FReadOnly = value;
}

// A canned result is a private copy of the rows: changes to it would reach no table.
bool TVIZARAQuery::GetCanModify() const {
  return TVIZARADBDataSet::GetCanModify() && !FReadOnly && !FResultTaken;
}

bool TVIZARAQuery::CursorIsLiveResult() const {
  // The handle test makes this false between the run of a statement and the moment the data set
  // has its cursor.
  return FStatement != nullptr && FStatement->ResultIsSourceCursor && Handle() != nullptr &&
         FStatement->StatementKind == kStatementSelect;
}

bool TVIZARAQuery::HandleIsBorrowed() const {
  // The data set must not free a cursor the statement owns. For a remote statement the comparison
  // of the two cursors shows whether the data set is working on the statement's own result.
  if (CursorIsLiveResult()) return true;
  return FStatement != nullptr && FStatement->IsRemote() && Handle() != nullptr &&
         Handle() == FStatement->GetResultCursor();
}

// ---------------------------------------------------------------------------------
// Scanning the script
// ---------------------------------------------------------------------------------

void TVIZARAQuery::SQLChanged() {
  FScan = TScanState{};
  // While the component is being read from its stream, the text is scanned without rebuilding
  // FParams or closing the data set.
  if (IsReading()) {
    ScanNextStatement(false);
    return;
  }
  CloseDataSet();
  // With ParamCheck off the parameter list is not rebuilt from the text, so a list made by hand
  // survives; in the designer it is rebuilt regardless.
  ScanNextStatement(ParamCheck || DesignMode());
  DataEvent(fw::dePropertyChange, 0);
}

void TVIZARAQuery::ScanNextStatement(bool rebuild) {
  // Keeps the position before this statement; a retry in ExecuteScript goes back to it to cut out
  // the same statement again.
  FSavedScan = FScan;
  const std::string script = FSQL->GetText();
  TStatementPosition where{FScan.Position, FScan.Line, FScan.Column};
  int statementLine = 1;
  int statementColumn = 1;
  std::string text;
  if (rebuild) {
    // The new list is built apart from FParams so that values already set can be carried over by
    // AssignValues before the old list is cleared. Clearing first would lose them.
    TVIZARAParams parsed(this);
    parsed.ParseStatement(script, where, true, statementLine, statementColumn, text);
    parsed.AssignValues(*FParams);
    FParams->Clear();
    FParams->Assign(&parsed);
  } else {
    FParams->ParseStatement(script, where, false, statementLine, statementColumn, text);
  }
  FScan.Position = where.Position;
  FScan.Line = where.Line;
  FScan.Column = where.Column;
  FScan.StatementLine = statementLine;
  FScan.StatementColumn = statementColumn;
  // An empty text here means that no statement was found; ExecuteScript ends its loop on it and
  // SetStatementPrepared refuses to prepare it.
  FStatementText = text;
}

// ---------------------------------------------------------------------------------
// Statement handle
// ---------------------------------------------------------------------------------

void TVIZARAQuery::SetStatementPrepared(bool value) {
  CheckInactive();
  // A handle that a run left for another statement of the script does not stand for
  // the current one.
  if (value && FPrepared &&
      (FPreparedText != FStatementText || FPreparedLine != FScan.StatementLine ||
       FPreparedColumn != FScan.StatementColumn)) {
    FreeStatement();
  }
  if (value == FPrepared) return;
  if (value) {
    if (FStatementText.empty()) DatabaseError("No SQL statement available", this);
    PrepareStatement(FStatementText);
  } else {
    FreeStatement();
  }
  // Set last, because PrepareStatement clears the flag through FreeStatement and a failed prepare
  // must leave it false.
  FPrepared = value;
}

void TVIZARAQuery::Prepare() {
  CheckInactive();
  const bool held = UseDatabase(kReasonOpenCursor, true);
  try {
    SetStatementPrepared(true);
  } catch (...) {
    // A failed prepare gives the hold back only when UseDatabase returned false for it, so that a
    // hold counted as already there stays in place.
    if (!held) UseDatabase(kReasonOpenCursor, false);
    throw;
  }
}

void TVIZARAQuery::UnPrepare() {
  SetStatementPrepared(false);
  // The hold may already have gone with the closing of the data set, so its bit is tested before
  // it is given back.
  if ((Reasons() & (1u << kReasonOpenCursor)) != 0) UseDatabase(kReasonOpenCursor, false);
}

void TVIZARAQuery::PrepareStatement(const std::string& text) {
  TVIZARADatabase* database = Database();
  if (database == nullptr || database->Handle() == nullptr) {
    DatabaseError("Cannot perform this operation on a closed database", this);
  }
  FreeStatement();
  FStatement = std::make_unique<TQueryStatement>(*database->Handle());
  try {
    // The live request and the row limit are handed over before Prepare, so they are in force when
    // the statement is prepared.
    FStatement->RequestLive = RequestLive;
    FStatement->SetMaxRowCount(FMaxRowCount);
    FStatement->Prepare(text, FScan.StatementLine, FScan.StatementColumn);
  } catch (...) {
    // A handle that failed to prepare is dropped, so a non-null FStatement is not left over from a
    // failed prepare.
    FStatement.reset();
    throw;
  }
  // Text and position are noted after success; SetStatementPrepared compares them to see whether
  // the handle still fits the current statement.
  FPreparedText = text;
  FPreparedLine = FScan.StatementLine;
  FPreparedColumn = FScan.StatementColumn;
}

void TVIZARAQuery::FreeStatement() {
  // Handle and flag go together: a set flag without a handle would make SetStatementPrepared
  // return early and leave ExecuteScript with a null statement.
  FStatement.reset();
  FPrepared = false;
}

// ---------------------------------------------------------------------------------
// Holding the database and closing
// ---------------------------------------------------------------------------------

void TVIZARAQuery::CloseDataSet() {
  // Close comes first because UnPrepare goes through CheckInactive, which refuses an open data
  // set.
  Close();
  // Also gives back a hold that Prepare took.
  UnPrepare();
}

bool TVIZARAQuery::UseDatabase(int bit, bool on) {
  // Each reason is one bit. With bit 0 switched off, reasons of 1 leave nothing, so the statement
  // is freed before the base class lets go of the database; reasons of 5 leave 4, and the
  // statement stays.
  const uint16_t mask = uint16_t(1u << bit);
  // The handle works on the database: it never outlives the last reason to hold it.
  if (!on && (Reasons() & mask) != 0 && (Reasons() & ~mask) == 0) FreeStatement();
  return TVIZARADBDataSet::UseDatabase(bit, on);
}

// ---------------------------------------------------------------------------------
// Running
// ---------------------------------------------------------------------------------

TDataCursor* TVIZARAQuery::CreateHandle() {
  // RunSQL has already run the script when it calls Open; without this branch the script would run
  // a second time.
  if (FCursorHandedIn) return FHandedCursor;
  return ExecuteText();
}

TDataCursor* TVIZARAQuery::ExecuteText() {
  if (FSQL->Count() == 0) DatabaseError("No SQL statement available", this);
  TDataCursor* cursor = ExecuteScript();
  TakeResultCursor(cursor);
  return cursor;
}

void TVIZARAQuery::TakeResultCursor(TDataCursor* cursor) {
  // A live cursor is the source table's own and stays with the statement, so nothing is taken
  // over.
  if (cursor == nullptr || FStatement == nullptr || FStatement->ResultIsSourceCursor) return;
  // A canned result belongs to the data set, which closes and frees it.
  TDataQuery& query = *FStatement->Query;
  if (query.Target.Cursor.get() != cursor) return;
  // Releasing the smart pointer stops the statement from freeing the cursor too. FResultTaken
  // records the change of owner for GetCanModify and DestroyHandle.
  static_cast<void>(query.Target.Cursor.release());
  FResultTaken = true;
}

void TVIZARAQuery::DestroyHandle() {
  // The flag is copied because it is reset before the base call. The cursor is destroyed while its
  // statement still exists, and the statement is freed afterwards.
  const bool taken = FResultTaken;
  FResultTaken = false;
  TVIZARADBDataSet::DestroyHandle();
  if (taken) FreeStatement();
}

void TVIZARAQuery::RunSQL() {
  CheckInactive();
  // Holds the database across the run and the opening; if the last hold were dropped in between,
  // UseDatabase would free the statement and its result.
  UseDatabase(kReasonOpenCursor, true);
  try {
    TDataCursor* cursor = ExecuteText();
    if (FStatement != nullptr && FStatement->StatementKind == kStatementSelect &&
        cursor != nullptr) {
      // Tells CreateHandle to use this cursor. Both members are reset on success and on failure,
      // or a later Open would pick up a stale cursor.
      FCursorHandedIn = true;
      FHandedCursor = cursor;
      try {
        Open();
      } catch (...) {
        FCursorHandedIn = false;
        FHandedCursor = nullptr;
        throw;
      }
      FCursorHandedIn = false;
      FHandedCursor = nullptr;
    } else {
      // There is no result to browse, so the hold ends here. After a successful Open it is left in
      // place for the open data set.
      UseDatabase(kReasonOpenCursor, false);
    }
  } catch (...) {
    UseDatabase(kReasonOpenCursor, false);
    throw;
  }
}

void TVIZARAQuery::BindCallbacks(bool& progressWanted, bool& dataLossWanted, bool& logWanted,
                                 bool& scriptTransaction) {
  TQueryStatement& statement = *FStatement;
  // The three wanted flags start afresh for this statement, while scriptTransaction keeps its
  // value from earlier statements unless this one starts or ends a transaction.
  progressWanted = false;
  dataLossWanted = false;
  logWanted = false;
  // Wraps an adapter that takes a signed percentage in the unsigned signature the statement
  // expects. The inner lambda keeps just the function pointer; the component arrives as data.
  auto progress = [](void (*adapter)(void*, int16_t)) {
    return [adapter](void* data, uint16_t percent) { adapter(data, int16_t(percent)); };
  };
  auto stepped = [](void (*adapter)(void*, const std::string&, int16_t)) {
    return [adapter](void* data, const std::string& step, uint16_t percent) {
      adapter(data, step, int16_t(percent));
    };
  };
  // goOn and stopAsking are references, so the answers given by the event handler travel back to
  // the running statement.
  auto dataLost = [](void* data, uint8_t cause, const std::string& context, bool& goOn,
                     bool& stopAsking) {
    TVIZARADataSet::DataLostAdapter(data, cause, context, goOn, stopAsking);
  };
  switch (statement.StatementKind) {
    case kStatementSelect:
    case kStatementInsert:
    case kStatementUpdate:
    case kStatementDelete:
      // Unlike the table operations this callback can abort the run. It is bound even without a
      // handler, so the event is tested before the call.
      statement.SetQueryProgressCallback(this, [](void* data, uint16_t percent, bool& abort) {
        auto& query = *static_cast<TVIZARAQuery*>(data);
        if (query.OnQueryProgress) query.OnQueryProgress(&query, percent, abort);
      });
      progressWanted = bool(OnQueryProgress);
      break;
    case kStatementAlterTable:
      statement.SetProgressCallback(this, progress(&TVIZARADataSet::AlterProgressAdapter));
      statement.SetDataLostCallback(this, dataLost);
      progressWanted = bool(OnAlterProgress);
      dataLossWanted = bool(OnDataLost);
      break;
    case kStatementOptimizeTable:
      statement.SetProgressCallback(this, progress(&TVIZARADataSet::OptimizeProgressAdapter));
      progressWanted = bool(OnOptimizeProgress);
      break;
    case kStatementExportTable:
      statement.SetProgressCallback(this, progress(&TVIZARADataSet::ExportProgressAdapter));
      progressWanted = bool(OnExportProgress);
      break;
    case kStatementImportTable:
      statement.SetProgressCallback(this, progress(&TVIZARADataSet::ImportProgressAdapter));
      progressWanted = bool(OnImportProgress);
      break;
    case kStatementVerifyTable:
      statement.SetStepProgressCallback(this, stepped(&TVIZARADataSet::VerifyProgressAdapter));
      statement.SetLogCallback(this, &TVIZARADataSet::VerifyLogAdapter);
      progressWanted = bool(OnVerifyProgress);
      logWanted = bool(OnVerifyLog);
      break;
    case kStatementRepairTable:
      statement.SetStepProgressCallback(this, stepped(&TVIZARADataSet::RepairProgressAdapter));
      statement.SetLogCallback(this, &TVIZARADataSet::RepairLogAdapter);
      progressWanted = bool(OnRepairProgress);
      logWanted = bool(OnRepairLog);
      break;
    case kStatementUpgradeTable:
      statement.SetStepProgressCallback(this, stepped(&TVIZARADataSet::UpgradeProgressAdapter));
      statement.SetLogCallback(this, &TVIZARADataSet::UpgradeLogAdapter);
      progressWanted = bool(OnUpgradeProgress);
      logWanted = bool(OnUpgradeLog);
      break;
    case kStatementCreateIndex:
      statement.SetProgressCallback(this, progress(&TVIZARADataSet::IndexProgressAdapter));
      statement.SetDataLostCallback(this, dataLost);
      progressWanted = bool(OnIndexProgress);
      dataLossWanted = bool(OnDataLost);
      break;
    // Set before the statement has run; RollbackScriptTransaction also asks the database, so a
    // start that failed with no transaction open rolls back nothing.
    case kStatementStartTransaction: scriptTransaction = true; break;
    case kStatementRollback:
    case kStatementCommit: scriptTransaction = false; break;
    default: break;
  }
}

void TVIZARAQuery::UnbindCallbacks() {
  // The callbacks carry this component as their data, so they are removed after the run, whatever
  // kind was bound. The handle may be gone by then, hence the test.
  if (FStatement == nullptr) return;
  FStatement->SetQueryProgressCallback(nullptr, nullptr);
  FStatement->SetProgressCallback(nullptr, nullptr);
  FStatement->SetStepProgressCallback(nullptr, nullptr);
  FStatement->SetDataLostCallback(nullptr, nullptr);
  FStatement->SetLogCallback(nullptr, nullptr);
}

void TVIZARAQuery::ExecuteStatement(TDataCursor*& result, bool progressWanted,
                                    bool dataLossWanted, bool logWanted) {
  // Cleared before the run, so a statement that fails does not show the plan of an earlier one.
  FPlanText->Clear();
  std::string plan;
  // The blob reader below refers to these buffers, so they have to live until Execute returns.
  TParamBuffers buffers;
  FParams->SaveToBuffers(buffers, kMaxStatementParams);
  TStatementParams params;
  params.Descriptors = buffers.Descriptors;
  params.Record = buffers.Values;
  params.Blobs = [&buffers](uint32_t reference, uint32_t length) {
    // substr stops at the end of the data: for a 10-byte blob a length of 4 yields the first 4
    // bytes and a length of 20 yields 10.
    return std::string(buffers.Blob(reference).substr(0, length));
  };
  FStatement->Execute(result, params, WantPlan, plan, progressWanted, dataLossWanted, logWanted);
  // Adds to the totals ExecuteScript set to zero: updates of 3 and then 5 rows give 8. A statement
  // that raises leaves before this line and adds nothing.
  FRowsAffected += FStatement->RowsAffected;
  FExecutionTime += FStatement->ExecutionTime;
  FPlanText->SetText(plan);
}

void TVIZARAQuery::RollbackScriptTransaction(bool scriptTransaction) {
  TVIZARADatabase* database = Database();
  // Without a transaction start in the script there is no rollback, so one the program opened
  // beforehand stays open for the program to decide.
  if (!scriptTransaction || database == nullptr || !database->InTransaction()) return;
  database->Rollback();
}

TDataCursor* TVIZARAQuery::ExecuteScript() {
  FRowsAffected = 0;
  FExecutionTime = 0;
  TAbortAction action = aaContinue;
  TDataCursor* result = nullptr;
  bool scriptTransaction = false;
  bool rewind = false;
  const auto length = int32_t(FSQL->GetText().size());
  // After a script of several statements the scan returns to the first one, so that StatementText
  // and Params describe it again and the next run starts there. A script that was used up by its
  // first scan needs no rewind.
  auto rewindScan = [&] {
    if (!rewind) return;
    FScan = TScanState{};
    ScanNextStatement(ParamCheck || DesignMode());
  };
  try {
    while (action != aaAbort) {
      try {
        try {
          SetStatementPrepared(true);
        } catch (...) {
          // Noted on failure too, because the outer handler rewinds before the error leaves the
          // method.
          if (!rewind && FScan.Position < length) rewind = true;
          throw;
        }
        if (!rewind && FScan.Position < length) rewind = true;
        bool progressWanted = false;
        bool dataLossWanted = false;
        bool logWanted = false;
        BindCallbacks(progressWanted, dataLossWanted, logWanted, scriptTransaction);
        const uint8_t kind = FStatement->StatementKind;
        // Relies on the select, insert, update and delete kinds lying next to each other in value;
        // other kinds get no parameter events and no master values.
        if (kind >= kStatementSelect && kind <= kStatementDelete) {
          if (FParams->Count() > 0 && OnGetParams) OnGetParams(this);
          // Comes after OnGetParams, so a parameter the handler leaves bound keeps its value, as
          // SetParamsFromMaster passes over bound ones.
          if (DataSource() != nullptr) SetParamsFromMaster();
        }
        // Runs inside the guarded block, so a standard exception from this handler is reported to
        // OnQueryError like a statement error.
        if (BeforeExecute) BeforeExecute(this);
        try {
          ExecuteStatement(result, progressWanted, dataLossWanted, logWanted);
        } catch (...) {
          UnbindCallbacks();
          throw;
        }
        UnbindCallbacks();
      } catch (const std::exception& error) {
        // The cursor of an earlier statement must not be returned as the result of the one that
        // failed.
        result = nullptr;
        if (!OnQueryError || DesignMode()) {
          RollbackScriptTransaction(scriptTransaction);
          throw;
        }
        try {
          OnQueryError(this, error, action);
        } catch (...) {
          // A handler that raises ends the run like an unhandled error.
          RollbackScriptTransaction(scriptTransaction);
          throw;
        }
        switch (action) {
          case aaAbort:
            RollbackScriptTransaction(scriptTransaction);
            throw EAbort();
          // Moves the scan back, so the ScanNextStatement call below cuts out the same statement
          // and the loop prepares and runs it again.
          case aaRetry: FScan = FSavedScan; break;
          case aaContinue: break;
        }
      }
      // Also reached after an error that the handler answered with continue or retry, not just
      // after a successful statement.
      if (AfterExecute) AfterExecute(this);
      // In a script of 40 characters, position 18 means there is text left to scan and 40 ends the
      // run. Leaving here keeps the last statement's handle, which still holds the result.
      if (FScan.Position >= length) break;
      ScanNextStatement(ParamCheck || DesignMode());
      // Blank text after a final ";" yields no statement. This test stands before the handle is
      // freed, since freeing it first would destroy the result of the last real statement.
      if (FStatementText.empty()) break;
      SetStatementPrepared(false);
    }
    if (result != nullptr && result->ReadOnly) FReadOnly = true;
  } catch (...) {
    // A failure while rewinding is swallowed so that the caller sees the error that ended the run.
    try {
      rewindScan();
    } catch (...) {
    }
    throw;
  }
  rewindScan();
  return result;
}

void TVIZARAQuery::SaveToTable(const std::string& databaseName, const std::string& tableName) {
  // Works on the statement left by the last run, so it has to be called before closing frees that
  // handle.
  if (FStatement == nullptr || FStatement->StatementKind != kStatementSelect) {
    DatabaseError("No SQL statement available", this);
  }
  FStatement->SaveResult(SaveTarget(databaseName), tableName, false);
}

std::string TVIZARAQuery::SaveTarget(const std::string& databaseName) const {
  // The name of a database component of the query's session stands for its database:
  // a server's database by the name the server knows it under, else its folder.
  TVIZARADatabase* held = Database();
  if (databaseName.empty() || held == nullptr || held->Session() == nullptr) return databaseName;
  TVIZARADatabase* named = held->Session()->FindDatabase(databaseName);
  // A name that matches no component is passed on unchanged, which is how a plain folder path gets
  // through.
  if (named == nullptr) return databaseName;
  // An open database answers from its engine handle. A closed one has none, so the component's own
  // settings are used below.
  if (const TDataDirectory* directory = named->Handle()) {
    return directory->IsRemote() || directory->IsMemory() ? directory->DatabaseName
                                                          : directory->Path;
  }
  return named->RemoteDatabase().empty() ? named->Directory() : named->RemoteDatabase();
}

// ---------------------------------------------------------------------------------
// Table operations on the result cursor
// ---------------------------------------------------------------------------------

void TVIZARAQuery::ImportTable(const std::string& fileName, char delimiter,
                               bool firstLineFieldNames, const fw::TStrings* fieldNames,
                               const std::string& dateFormat, const std::string& timeFormat,
                               char decimalSeparator) {
  // The check also guards the dereference of Handle() that follows; the three methods below rely
  // on it in the same way.
  CheckActive();
  ImportIntoCursor(*Handle(), fileName, delimiter, firstLineFieldNames, fieldNames, dateFormat,
                   timeFormat, decimalSeparator);
}

void TVIZARAQuery::ExportTable(const std::string& fileName, char delimiter, bool writeFieldNames,
                               const fw::TStrings* fieldNames, const std::string& dateFormat,
                               const std::string& timeFormat, char decimalSeparator) {
  CheckActive();
  ExportFromCursor(*Handle(), fileName, delimiter, writeFieldNames, fieldNames, dateFormat,
                   timeFormat, decimalSeparator);
}

void TVIZARAQuery::LoadFromStream(fw::TStream& stream) {
  CheckActive();
  LoadCursorFromStream(*Handle(), stream);
}

void TVIZARAQuery::SaveToStream(fw::TStream& stream) {
  CheckActive();
  SaveCursorToStream(*Handle(), stream);
}

// ---------------------------------------------------------------------------------
// Master
// ---------------------------------------------------------------------------------

void TVIZARAQuery::GetDetailLinkFields(std::vector<fw::TField*>& masterFields,
                                       std::vector<fw::TField*>& detailFields) {
  masterFields.clear();
  detailFields.clear();
  fw::TDataSource* source = DataSource();
  if (source == nullptr || source->DataSet() == nullptr) return;
  fw::TDataSet& master = *source->DataSet();
  for (int i = 0; i < FParams->Count(); ++i) {
    const std::string& name = FParams->Items(i)->Name();
    fw::TField* field = master.FindField(name);
    // Parameters are tied to master fields by name, and one without a master field of its name is
    // no part of the link.
    if (field == nullptr) continue;
    masterFields.push_back(field);
    if (fw::TField* detail = FindField(name)) detailFields.push_back(detail);
  }
}

void TVIZARAQuery::SetParamsFromMaster() {
  fw::TDataSource* source = DataSource();
  if (source == nullptr || source->DataSet() == nullptr) return;
  fw::TDataSet& master = *source->DataSet();
  master.FieldDefs().Update();
  for (int i = 0; i < FParams->Count(); ++i) {
    // The qualified call reaches the base collection's item, which is cast to the component's own
    // parameter type for its bound flag.
    auto* param = static_cast<TVIZARAParam*>(FParams->fw::TCollection::Items(i));
    if (param->Bound()) continue;
    param->AssignField(master.FieldByName(param->Name()));
    // Kept unbound so that the next run fills it again: when the master moves from order 7 to
    // order 8, the parameter follows instead of staying at 7.
    param->SetBound(false);
  }
}

void TVIZARAQuery::RefreshFromMaster() {
  // Keeps linked controls from following the close and reopen. The calls must balance, so
  // EnableControls also runs when the reopening fails.
  DisableControls();
  try {
    fw::TDataSource* source = DataSource();
    fw::TDataSet* master = source != nullptr ? source->DataSet() : nullptr;
    // In the set-key state the master's fields hold search values being entered and not a record,
    // so the query is left alone.
    if (master != nullptr && master->Active() && master->State() != fw::dsSetKey) {
      Close();
      Open();
    }
  } catch (...) {
    EnableControls();
    throw;
  }
  EnableControls();
}

// ---------------------------------------------------------------------------------
// Provider support
// ---------------------------------------------------------------------------------

TVIZARAParams& TVIZARAQuery::PSGetParams() {
  // The caller gets a copy, so changes to it do not touch FParams until they come back through
  // PSSetParams. The next call overwrites the same list.
  FProviderParams->Assign(FParams.get());
  return *FProviderParams;
}

void TVIZARAQuery::PSSetParams(const TVIZARAParams* params) {
  // A null or empty list leaves the parameters as they are, yet the data set still closes, so the
  // next open runs the script again.
  if (params != nullptr && params->Count() > 0) {
    FParams->Assign(const_cast<TVIZARAParams*>(params));
  }
  Close();
}

void TVIZARAQuery::PSSetCommandText(const std::string& text) {
  // With ParamCheck on, a new text rebuilds the parameter list, so a list meant for that text has
  // to be passed to PSSetParams afterwards.
  if (!text.empty()) SetSQLText(text);
}

}  // namespace vizara::components
