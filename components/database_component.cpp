/*
 * Connects a named database component to an engine directory through a session. The session lists
 * its databases, and moving between sessions goes through one method that keeps the list and the
 * free notifications in step. Opening binds the session by name, activates it and opens a
 * directory, on which transactions then work; closing first closes the data sets and then releases
 * the directory. A component can also wrap a directory that is already open, which it never
 * closes. Names, paths and session can change only while closed, except during loading, when
 * values are stored unchecked.
 */
#include "components/database_component.h"

#include "components/db_data_set.h"
#include "components/engine_component.h"
#include "components/params.h"
#include "components/query_component.h"
#include "components/session_component.h"
#include "engine/core/data_session.h"
#include "platform/db/data_set.h"
#include "platform/db/database_error.h"
#include "platform/rtl/text.h"
#include "platform/strings.h"

namespace vizara::components {

namespace {

// Names and paths are cut to 255 bytes without an error; a 300-byte name keeps its first 255.
std::string ShortText(const std::string& text) { return text.substr(0, 255); }

}  // namespace

// The session is the owner itself if it is one, else the one AutoSessionOf finds for the owner,
// else the default session. If all three give null, the component stays unbound until BindSession
// finds one.
TVIZARADatabase::TVIZARADatabase(fw::TComponent* owner) : fw::TCustomConnection(owner) {
  auto* session = dynamic_cast<TVIZARASession*>(owner);
  if (session == nullptr) session = TVIZARASession::AutoSessionOf(owner);
  if (session == nullptr) session = components::Session();
  FSession = session;
  if (FSession != nullptr) {
    FSessionName = FSession->SessionName();
    FSession->AddDatabase(this);
  }
  FKeepConnection = true;
}

// Wraps a directory someone else opened. FDirectory_ is the open engine directory, while
// FDirectory is just its path text.
TVIZARADatabase::TVIZARADatabase(TVIZARASession* session, TDataDirectory* directory)
    : fw::TCustomConnection(nullptr), FWrapper(true) {
  FKeepConnection = true;
  MoveToSession(session);
  FDirectory_ = directory;
  // Marks the directory as borrowed, so DoDisconnect lets go of it without closing it.
  FAttached = true;
  FDatabaseName = directory->DatabaseName;
  FDirectory = directory->Path;
}

TVIZARADatabase::~TVIZARADatabase() {
  Destroying();
  try {
    // An error while closing is swallowed, because an exception must not leave a destructor.
    SetConnected(false);
  } catch (...) {
  }
  // Without this the session's list would keep a pointer to a destroyed database.
  if (FSession != nullptr) FSession->RemoveDatabase(this);
  FSession = nullptr;
}

// ---------------------------------------------------------------------------------
// Checks and properties
// ---------------------------------------------------------------------------------

void TVIZARADatabase::CheckOpen() const {
  if (!Connected()) fw::DatabaseError("Cannot perform this operation on a closed database");
}

void TVIZARADatabase::CheckClosed() const {
  if (Connected()) fw::DatabaseError("Cannot perform this operation on an open database");
}

void TVIZARADatabase::CheckDatabaseName() const {
  // Only a temporary database may go without a name.
  if (FDatabaseName.empty() && !FTemporary) fw::DatabaseError("Database name is missing");
}

void TVIZARADatabase::SetDatabaseName(const std::string& value) {
  const std::string name = ShortText(NormalizePathDelimiters(value));
  // While properties are being loaded, their order is not fixed and the session may not be bound
  // yet, so the checks are left to BindSession and DoConnect.
  if (IsReading()) {
    FDatabaseName = name;
    return;
  }
  if (name == FDatabaseName) return;
  CheckClosed();
  if (!name.empty() && !FTemporary && HasPathPart(name)) {
    fw::DatabaseErrorFmt("Database name '%s' is not valid", {name});
  }
  // Runs before the assignment, so a clash leaves the old name in place.
  CheckUniqueName(name);
  FDatabaseName = name;
}

void TVIZARADatabase::SetDirectory(const std::string& value) {
  const std::string path = NormalizePathDelimiters(value);
  if (IsReading()) {
    FDirectory = path;
    return;
  }
  if (path == FDirectory) return;
  CheckClosed();
  FDirectory = ShortText(StripTrailingPathDelims(path));
}

void TVIZARADatabase::SetRemoteDatabase(const std::string& value) {
  const std::string name = ShortText(StripPathDelims(NormalizePathDelimiters(value)));
  if (IsReading()) {
    FRemoteDatabase = name;
    return;
  }
  if (name == FRemoteDatabase) return;
  CheckClosed();
  FRemoteDatabase = name;
}

void TVIZARADatabase::SetKeepConnection(bool value) {
  if (value == FKeepConnection) return;
  FKeepConnection = value;
  // With the connection no longer kept, an unused database closes at once; one with users stays
  // open here.
  if (!value && FUseCount == 0 && !IsReading()) SetConnected(false);
}

void TVIZARADatabase::SetKeepTablesOpen(bool value) {
  // The flag is handed over when the directory is opened, so changing it later would not reach the
  // open one.
  CheckClosed();
  FKeepTablesOpen = value;
}

void TVIZARADatabase::SetSessionName(const std::string& value) {
  if (IsReading()) {
    FSessionName = value;
    return;
  }
  if (value == FSessionName) return;
  CheckClosed();
  FSessionName = value;
  // A session name that is not known yet raises no error here; DoConnect looks it up again and
  // insists on it.
  BindSession(false);
}

// Makes the name free within the session. An idle temporary database that holds it is deleted, so
// callers must not keep pointers to such databases across this call.
void TVIZARADatabase::CheckUniqueName(const std::string& name) {
  if (name.empty() || FSession == nullptr) return;
  TVIZARADatabase* other = FSession->LookupDatabase(name);
  if (other == nullptr || other == this) return;
  if (!other->FTemporary || other->FUseCount > 0) {
    fw::DatabaseErrorFmt("Database name '%s' already exists", {name});
  }
  delete other;
}

// The old session is left completely before the new one is entered, so the database is never
// listed in two sessions.
void TVIZARADatabase::MoveToSession(TVIZARASession* session) {
  if (session == FSession) return;
  if (FSession != nullptr) {
    FSession->RemoveDatabase(this);
    RemoveFreeNotification(FSession);
  }
  FSession = session;
  if (FSession != nullptr) {
    FreeNotification(FSession);
    FSession->AddDatabase(this);
  }
}

void TVIZARADatabase::BindSession(bool raiseWhenMissing) {
  TVIZARAEngine* engine = Engine();
  if (engine == nullptr) return;
  // GetSession is used where a session is required, FindSession where a missing one is acceptable.
  // A null result leaves the present session as it is.
  TVIZARASession* session =
      raiseWhenMissing ? engine->GetSession(FSessionName) : engine->FindSession(FSessionName);
  if (session != nullptr) MoveToSession(session);
  try {
    CheckUniqueName(FDatabaseName);
  } catch (...) {
    // The clashing name is cleared before the error goes on, so the database does not remain in
    // the session under a name already taken.
    FDatabaseName.clear();
    throw;
  }
  if (raiseWhenMissing && FSession != nullptr) FSession->SetActive(true);
}

void TVIZARADatabase::BindToSession(TVIZARASession* session) { MoveToSession(session); }

void TVIZARADatabase::Loaded() {
  fw::TCustomConnection::Loaded();
  // If the database is due to open after loading, the binding is left to DoConnect.
  if (!StreamedConnected()) BindSession(false);
}

void TVIZARADatabase::Notification(fw::TComponent* component, fw::TOperation operation) {
  fw::TCustomConnection::Notification(component, operation);
}

void TVIZARADatabase::SessionGone(TVIZARASession* session) {
  if (session != FSession) return;
  try {
    SetConnected(false);
  } catch (...) {
  }
  RemoveFreeNotification(FSession);
  // Cleared before BindSession below, so that MoveToSession does not call back into the session
  // that is going away.
  FSession = nullptr;
  // A wrapper, a database being destroyed, or one that was on the default session itself gets no
  // replacement and stays unbound.
  if (!FWrapper && session != components::Session() && !IsDestroying()) {
    // Bound to the default session from now on.
    FSessionName.clear();
    BindSession(false);
  }
}

// ---------------------------------------------------------------------------------
// Connecting
// ---------------------------------------------------------------------------------

void TVIZARADatabase::DoConnect() {
  // A directory is already there, as with a wrapper, so there is nothing to open.
  if (FDirectory_ != nullptr) return;
  // Fires before the name is checked and the session bound, so a handler can still supply either.
  if (OnConnecting) OnConnecting(this);
  CheckDatabaseName();
  BindSession(true);
  FSession->SetActive(true);
  TDataSession* engineSession = FSession->EngineSession();
  const std::string name = StripPathDelims(FDatabaseName);
  std::string directory;
  // A remote session is given the remote name and no path. For a memory path the engine resolves
  // the directory from the name; otherwise the FDirectory setting is used.
  if (FSession->SessionType() == stRemote) {
    FDirectory_ =
        engineSession->OpenDirectory(FRemoteDatabase, "", FKeepTablesOpen, false, false);
  } else if (IsMemoryPath(FDatabaseName)) {
    engineSession->ResolveDatabasePath(name, directory, 255);
    FDirectory_ = engineSession->OpenDirectory(name, directory, FKeepTablesOpen, false, false);
  } else {
    FDirectory_ = engineSession->OpenDirectory(name, FDirectory, FKeepTablesOpen, false, false);
  }
  // Opened here, so DoDisconnect has to close it.
  FAttached = false;
}

void TVIZARADatabase::DoDisconnect() {
  if (FDirectory_ == nullptr) return;
  // Data sets go first, while the directory they work on is still open.
  CloseDataSets();
  if (FAttached) {
    FAttached = false;
  } else if (FSession != nullptr && FSession->EngineSession() != nullptr) {
    FSession->EngineSession()->CloseDirectory(FDirectory_, false);
  }
  FDirectory_ = nullptr;
  FUseCount = 0;
}

void TVIZARADatabase::CloseDataSets() {
  // Closing a data set can lead back into this method. Only the outermost call clears the flag, so
  // it stays set until all the closing is done.
  const bool outer = !FClosingDataSets;
  FClosingDataSets = true;
  try {
    // Takes the last data set each time and reads the count anew, because closing one can remove
    // it, and perhaps others, from the list.
    while (DataSetCount() > 0) {
      fw::TDataSet* dataSet = DataSets(DataSetCount() - 1);
      // A data set of this database also drops what it prepared on it.
      if (auto* own = dynamic_cast<TVIZARADBDataSet*>(dataSet)) {
        own->CloseDataSet();
      } else {
        dataSet->Close();
      }
      // A data set that stays registered after closing would stop the loop.
      if (DataSetCount() > 0 && DataSets(DataSetCount() - 1) == dataSet) UnRegisterClient(dataSet);
    }
  } catch (...) {
    if (outer) FClosingDataSets = false;
    throw;
  }
  if (outer) FClosingDataSets = false;
}

// ---------------------------------------------------------------------------------
// Transactions
// ---------------------------------------------------------------------------------

void TVIZARADatabase::Commit(bool forceFlush) {
  CheckOpen();
  EndTransaction(true, forceFlush);
}

void TVIZARADatabase::Rollback() {
  CheckOpen();
  EndTransaction(false, false);
  // The rolled-back rows leave the data sets that showed them: their cursors' ranges
  // and counts were taken while the rows were there, and no change of the table's
  // counters tells them otherwise. A data set being edited keeps its buffer.
  for (int i = 0; i < DataSetCount(); ++i) {
    fw::TDataSet* dataSet = DataSets(i);
    if (dataSet->Active() && dataSet->State() == fw::dsBrowse) dataSet->Refresh();
  }
}

void TVIZARADatabase::StartTransaction(const std::vector<std::string>* tables) {
  CheckOpen();
  // Transactions do not nest: a second start raises an error and leaves the running one alone.
  if (FDirectory_->TransactionActive) {
    fw::DatabaseErrorFmt("Database '%s' already has an active transaction", {FDatabaseName});
  }
  FDirectory_->StartTransaction(false, tables);
}

void TVIZARADatabase::EndTransaction(bool commit, bool forceFlush) {
  // Also covers a missing directory, so the pointer is not used below when null.
  if (FDirectory_ == nullptr || !FDirectory_->TransactionActive) {
    fw::DatabaseErrorFmt("Database '%s' has no active transaction", {FDatabaseName});
  }
  if (commit) {
    FDirectory_->Commit(forceFlush, true, false);
  } else {
    FDirectory_->Rollback(false);
  }
}

// Can be asked on a closed database too, where the answer is false.
bool TVIZARADatabase::InTransaction() const {
  return FDirectory_ != nullptr && FDirectory_->TransactionActive;
}

// ---------------------------------------------------------------------------------
// Statements
// ---------------------------------------------------------------------------------

int32_t TVIZARADatabase::Execute(const std::string& sql, const TVIZARAParams* params,
                                 TVIZARAQuery* query) {
  // Opens the database if needed, then runs the statement on the given query or on a temporary one
  // that is destroyed on return.
  Open();
  std::unique_ptr<TVIZARAQuery> temporary;
  if (query == nullptr) {
    temporary = std::make_unique<TVIZARAQuery>(nullptr);
    query = temporary.get();
  }
  // The query is closed before its session, database and text are replaced. A query passed in
  // keeps these new settings afterwards.
  query->Close();
  query->SetSessionName(FSessionName);
  query->SetDatabaseName(FDatabaseName);
  query->SetSQLText(sql);
  // Null leaves the query's own parameters as they are. The const_cast is there because Assign
  // takes a non-const pointer.
  if (params != nullptr) query->Params().Assign(const_cast<TVIZARAParams*>(params));
  query->RunSQL();
  return query->RowsAffected();
}

}  // namespace vizara::components
