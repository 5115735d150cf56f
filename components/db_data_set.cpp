/*
 * Gives a data set a session name and a database name, and holds the database component only while
 * at least one reason bit is set. UseDatabase is the centre: the first bit in FReasons opens the
 * database and registers the data set as its client, and clearing the last one goes through
 * ReleaseDatabase, which unregisters it and hands the database back. Cursors take one bit and the
 * provider calls another, so one can end without closing the database under the other.
 * NewTableCursor needs a bit to be held already.
 */
#include "components/db_data_set.h"

#include "components/database_component.h"
#include "components/engine_component.h"
#include "components/params.h"
#include "components/query_component.h"
#include "components/session_component.h"
#include "components/update_object.h"
#include "platform/db/database_error.h"
#include "platform/strings.h"

namespace vizara::components {

using fw::DatabaseError;

// Without an auto-session on the owner the session name stays empty, which the engine's
// FindSession resolves to the default session.
TVIZARADBDataSet::TVIZARADBDataSet(fw::TComponent* owner) : TVIZARADataSet(owner) {
  if (const TVIZARASession* session = TVIZARASession::AutoSessionOf(owner)) {
    FSessionName = session->SessionName();
  }
}

// Close runs here because virtual calls still reach this class's CloseCursor; later, in the base
// destructor, they would not. ReleaseDatabase then drops whatever reasons are left, such as a
// provider transaction that was not ended.
TVIZARADBDataSet::~TVIZARADBDataSet() {
  Destroying();
  try {
    Close();
  } catch (...) {
  }
  ReleaseDatabase();
}

// ---------------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------------

void TVIZARADBDataSet::SetDatabaseName(const std::string& value) {
  if (IsReading()) {
    FDatabaseName = value;
    return;
  }
  const std::string name = NormalizePathDelimiters(value);
  if (name == FDatabaseName) return;
  CheckInactive();
  DatabaseChanging();
  // Tested after DatabaseChanging, so a reason that a derived class gives up there no longer
  // blocks the change.
  if (FReasons != 0) DatabaseError("Cannot perform this operation on an open database");
  FDatabaseName = name;
  DataEvent(fw::dePropertyChange, 0);
}

void TVIZARADBDataSet::SetSessionName(const std::string& value) {
  if (IsReading()) {
    FSessionName = value;
    return;
  }
  if (value == FSessionName) return;
  CheckInactive();
  DatabaseChanging();
  FSessionName = value;
  DataEvent(fw::dePropertyChange, 0);
}

// ---------------------------------------------------------------------------------
// Holding the database
// ---------------------------------------------------------------------------------

bool TVIZARADBDataSet::UseDatabase(int bit, bool on) {
  // With an open cursor (bit 0) and a provider transaction (bit 6) FReasons is 1 + 64 = 65;
  // clearing bit 6 leaves 1, and the database stays held.
  const uint16_t mask = uint16_t(1u << bit);
  const bool wasSet = (FReasons & mask) != 0;
  if (on && !wasSet) {
    if (FReasons == 0) {
      ResolveDatabaseSession();
      TVIZARADatabase* database = OpenDatabase();
      FDatabase = database;
      // A database that goes down while held (closed or freed by its program) closes
      // this data set itself; the reference must not outlive it.
      database->RegisterClient(this, [this](fw::TCustomConnection* connection, bool connecting) {
        // Both fields are cleared together, so a later UseDatabase(bit, false) finds its bit unset
        // and does nothing.
        if (!connecting && connection == FDatabase) {
          FDatabase = nullptr;
          FReasons = 0;
        }
      });
    }
    // Set after the open: if OpenDatabase raises for the first reason, FReasons stays 0 and the
    // next call tries again.
    FReasons = uint16_t(FReasons | mask);
  } else if (!on && wasSet) {
    FReasons = uint16_t(FReasons & ~mask);
    if (FReasons == 0) ReleaseDatabase();
  }
  return wasSet;
}

void TVIZARADBDataSet::ReleaseDatabase() {
  FReasons = 0;
  TVIZARADatabase* database = FDatabase;
  if (database == nullptr) return;
  // Cleared before the calls below, so a nested ReleaseDatabase finds nothing to release and the
  // use is not given back twice.
  FDatabase = nullptr;
  database->UnRegisterClient(this);
  TVIZARASession* session = database->Session();
  if (database->ClosingDataSets() || session == nullptr) {
    // The database is closing this data set on its way down: it drops its uses itself.
    database->DecUseCount();
    return;
  }
  session->CloseDatabase(database);
}

TVIZARADatabase* TVIZARADBDataSet::OpenDatabase() {
  TVIZARAEngine* engine = Engine();
  if (engine == nullptr) fw::DatabaseErrorFmt("Session name '%s' is not valid", {FSessionName});
  return engine->GetSession(FSessionName)->OpenDatabase(FDatabaseName);
}

// When the named session does not know the database but the default session does, that component
// is asked to bind to its session before OpenDatabase looks it up.
void TVIZARADBDataSet::ResolveDatabaseSession() {
  if (FSessionName.empty() || FDatabaseName.empty()) return;
  TVIZARAEngine* engine = Engine();
  if (engine == nullptr) return;
  TVIZARASession* session = engine->FindSession(FSessionName);
  if (session == nullptr || session->FindDatabase(FDatabaseName) != nullptr) return;
  TVIZARASession* standard = engine->DefaultSession();
  if (standard == nullptr) return;
  if (TVIZARADatabase* database = standard->FindDatabase(FDatabaseName); database != nullptr) {
    database->BindSession(true);
  }
}

void TVIZARADBDataSet::OpenCursor(bool infoQuery) {
  UseDatabase(kReasonOpenCursor, true);
  TVIZARADataSet::OpenCursor(infoQuery);
}

void TVIZARADBDataSet::CloseCursor() {
  try {
    // The cursor closes before the reason goes, because dropping the last reason may close the
    // database under it. The reason is dropped on failure too, or the database would stay held.
    TVIZARADataSet::CloseCursor();
  } catch (...) {
    UseDatabase(kReasonOpenCursor, false);
    throw;
  }
  UseDatabase(kReasonOpenCursor, false);
}

TDataCursor* TVIZARADBDataSet::NewTableCursor(const std::string& tableName, bool exclusive,
                                              bool readOnly, bool open) {
  if (FDatabase == nullptr || FDatabase->Handle() == nullptr) {
    DatabaseError("Cannot perform this operation on a closed database");
  }
  auto* cursor = new TDataCursor(*FDatabase->Handle(), false);
  try {
    // The settings must be in place before OpenCursor. Until the return the cursor belongs to this
    // method, so a failure deletes it.
    cursor->SetTableName(tableName);
    cursor->Exclusive = exclusive;
    cursor->ReadOnly = readOnly;
    if (open) cursor->OpenCursor();
  } catch (...) {
    delete cursor;
    throw;
  }
  return cursor;
}

// ---------------------------------------------------------------------------------
// Provider support
// ---------------------------------------------------------------------------------

bool TVIZARADBDataSet::PSInTransaction() {
  TVIZARAEngine* engine = Engine();
  if (engine == nullptr) fw::DatabaseErrorFmt("Session name '%s' is not valid", {FSessionName});
  // A lookup that takes no reason; a database that is not found counts as having no transaction.
  TVIZARADatabase* database = engine->GetSession(FSessionName)->LookupDatabase(FDatabaseName);
  return database != nullptr && database->InTransaction();
}

void TVIZARADBDataSet::PSStartTransaction() {
  // After a successful start the provider reason stays set until PSEndTransaction. On failure it
  // is cleared unless it was held before this call.
  const bool wasSet = UseDatabase(kReasonProvider, true);
  try {
    FDatabase->StartTransaction();
  } catch (...) {
    if (!wasSet) UseDatabase(kReasonProvider, false);
    throw;
  }
}

void TVIZARADBDataSet::PSEndTransaction(bool commit) {
  try {
    // FDatabase is null here if the database went down during the transaction; the reason is then
    // already cleared.
    if (FDatabase != nullptr) FDatabase->EndTransaction(commit, true);
  } catch (...) {
    UseDatabase(kReasonProvider, false);
    throw;
  }
  UseDatabase(kReasonProvider, false);
}

int32_t TVIZARADBDataSet::PSExecuteStatement(const std::string& sql, const TVIZARAParams* params,
                                             TVIZARAQuery** result) {
  // Inside a provider transaction the bit is already set, so the end of this scope leaves it
  // alone.
  TDatabaseUse use(*this, kReasonProvider);
  std::unique_ptr<TVIZARAParams> copy;
  if (params != nullptr && params->Count() > 0) {
    copy = std::make_unique<TVIZARAParams>(nullptr);
    copy->Assign(const_cast<TVIZARAParams*>(params));
  }
  if (result == nullptr) return FDatabase->Execute(sql, copy.get(), nullptr);
  // Owned here until Execute has succeeded; an error frees the query and leaves *result untouched.
  auto query = std::make_unique<TVIZARAQuery>(nullptr);
  const int32_t rows = FDatabase->Execute(sql, copy.get(), query.get());
  *result = query.release();
  return rows;
}

bool TVIZARADBDataSet::PSUpdateRecord(fw::TUpdateKind kind, fw::TDataSet* delta) {
  if (TVIZARADataSet::PSUpdateRecord(kind, delta)) return true;
  TVIZARADataSetUpdateObject* updateObject = UpdateObject();
  if (updateObject == nullptr) return false;
  const std::string sql = updateObject->GetSQL(kind);
  if (sql.empty()) return false;
  TVIZARAParams params(nullptr);
  TStatementPosition where;
  int line = 1;
  int column = 1;
  std::string statement;
  // Parsing serves to fill params with the parameters the SQL names; the resulting statement text
  // is not used, and the original sql is executed.
  params.ParseStatement(sql, where, true, line, column, statement);
  AssignUpdateParams(delta, params);
  // Zero rows means the statement matched no record, which is raised as a conflict instead of
  // being returned as false, the answer for "no update statement".
  if (PSExecuteStatement(sql, &params) == 0) {
    DatabaseError("Record not found or changed by another user");
  }
  return true;
}

}  // namespace vizara::components
