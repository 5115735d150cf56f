/*
 * Wraps an engine session in a component that holds its name, settings, password handling and
 * databases. Settings live in fields, so they can be set while inactive; activation creates an
 * engine session and copies them into it, then connects and logs in if the session is remote.
 * Deactivation closes the databases first and then frees the engine session, or just lets go of
 * one that was attached. An auto-named session also passes its name to the data sets and databases
 * of the same owner. Databases opened by name are use-counted and may be temporary ones made on
 * demand.
 */
#include "components/session_component.h"

#include <algorithm>
#include <atomic>

#include "components/database_component.h"
#include "components/db_data_set.h"
#include "components/engine_component.h"
#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "platform/db/database_error.h"
#include "platform/rtl/application.h"
#include "platform/rtl/text.h"
#include "platform/strings.h"

namespace vizara::components {

// Asked when OnPassword is unset and the engine is not a server; left empty, no password is
// supplied.
std::function<bool(ISessionPasswords& passwords)> PasswordDialogHook;
// Left empty, a remote login that asks for credentials is told not to continue.
std::function<bool(std::string& userName, std::string& password)> RemoteLoginDialogHook;

namespace {

// Numbers the engine sessions of this process; never reused while the process runs.
std::atomic<uint32_t> gEngineSessionCounter{0};

// Limits text to 255 characters: 300 become 255, shorter text is unchanged.
std::string Cut(const std::string& text) { return text.substr(0, 255); }

}  // namespace

// The base class gets a null owner and the component is inserted later, so a failed check throws
// before the owner has learned of this session.
TVIZARASession::TVIZARASession(fw::TComponent* owner) : fw::TComponent(nullptr), FEngine(Engine()) {
  if (FEngine == nullptr) fw::DatabaseError("The engine component does not exist");
  // Without it a remote session's login block is keyed apart from every server's.
  FRemoteEncryptionPassword = FEngine->GetDataEngine()->DefaultEncryptionPassword;
  // False means that only another auto-session on the owner is refused; ordinary sessions may
  // stand side by side.
  CheckAutoSessionOwner(owner, false);
  if (owner != nullptr) owner->InsertComponent(this);
  FEngine->AddSession(this);
}

// Deactivation comes first because it still needs the engine and the database list. Its errors are
// dropped, so the number is released and the session unregistered even if closing fails.
TVIZARASession::~TVIZARASession() {
  Destroying();
  try {
    SetActive(false);
  } catch (...) {
  }
  if (FAutoSessionName) FEngine->ReleaseSessionNumber(FAutoSessionNumber);
  FEngine->RemoveSession(this);
  // The databases hear of this session's end while it is still whole.
  const std::vector<TVIZARADatabase*> databases = FDatabases;
  // Walks a copy because a database may respond by calling RemoveDatabase, which would invalidate
  // iterators over FDatabases.
  for (TVIZARADatabase* database : databases) database->SessionGone(this);
  FDatabases.clear();
}

// ---------------------------------------------------------------------------------
// Activation
// ---------------------------------------------------------------------------------

void TVIZARASession::SetActive(bool value) {
  // While properties are being streamed in, the wish is only noted; Loaded acts on it once the
  // other settings have arrived.
  if (IsReading()) {
    FStreamedActive = value;
    return;
  }
  if (value != Active()) ActivateSession(value);
}

void TVIZARASession::Loaded() {
  fw::TComponent::Loaded();
  try {
    // The name goes out before activation, so the owner's data sets and databases already refer to
    // this session when it starts.
    if (FAutoSessionName) PropagateSessionName();
    if (FStreamedActive) SetActive(true);
  } catch (...) {
    // At design time the error is shown instead of thrown, so loading can carry on.
    if (!IsDesigning()) throw;
    fw::HandleApplicationException();
  }
}

// Serves both directions. The deactivating half also cleans up after a failed activation, so it
// must cope with a null or half-configured engine session.
void TVIZARASession::ActivateSession(bool value) {
  if (value) {
    if (FEngine->EngineType() == etServer && FSessionType == stRemote) {
      fw::DatabaseError("Cannot activate a remote session with the server engine");
    }
    FEngine->SetActive(true);
    // Runs before the name test, so the handler still has a chance to supply a missing name.
    if (OnStartup) OnStartup(this);
    if (FSessionName.empty()) fw::DatabaseError("Session name is missing");
    TVIZARASession* defaultSession = Session();
    // The default session is activated ahead of the others; excluding this one stops it from
    // calling itself without end.
    if (defaultSession != nullptr && defaultSession != this) defaultSession->SetActive(true);
    TEngineSession* made = nullptr;
    FEngine->GetDataEngine()->CreateSession(made);
    FEngineSession = dynamic_cast<TDataSession*>(made);
    // This session made the engine session itself, so deactivation has to free it.
    FAttached = false;
    try {
      // Tested inside the try so that the catch below undoes this failure as well.
      if (FEngineSession == nullptr) fw::DatabaseError("The engine made no session");
      // The counter is shared by all names in the process: if a session named Main takes the fifth
      // number, its engine session is called Main_5.
      FEngineSession->SessionName =
          Cut(FSessionName + "_" + std::to_string(++gEngineSessionCounter));
      FEngineSession->SetPrivateDir(FPrivateDir);
      FEngineSession->SetStrictChangeDetection(FStrictChangeDetection);
      FEngineSession->SetForceBufferFlush(FForceBufferFlush);
      FEngineSession->SetLockRetryCount(FLockRetryCount);
      FEngineSession->SetLockWaitTime(FLockWaitTime);
      FEngineSession->SetLockProtocol(FLockProtocol);
      FEngineSession->SetProgressSteps(FProgressSteps);
      FEngineSession->SetPasswordHandler(this, [this](void*, bool& continueAsking) {
        continueAsking = PasswordAdapter();
      });
      FEngineSession->SetInProcessMode(true);
      if (FSessionType == stLocal) {
        FEngineSession->SetRemote(false);
      } else {
        // Encryption, address and credentials are put in place before Connect, which opens the
        // connection with them.
        FEngineSession->SetRemoteEncryption(FRemoteEncryption);
        FEngineSession->SetRemoteEncryptionPassword(FRemoteEncryptionPassword);
        FEngineSession->RemoteCompression = FRemoteCompression;
        FEngineSession->RemoteHost = Cut(FRemoteHost);
        FEngineSession->RemoteAddress = Cut(FRemoteAddress);
        FEngineSession->RemotePort = FRemotePort;
        FEngineSession->RemoteService = Cut(FRemoteService);
        FEngineSession->RemoteTrace = FRemoteTrace;
        FEngineSession->RemoteUser = Cut(FRemoteUser);
        FEngineSession->RemotePassword = Cut(FRemotePassword);
        FEngineSession->RemoteTimeout = FRemoteTimeout;
        FEngineSession->SetRemotePing(FRemotePing);
        FEngineSession->SetRemotePingInterval(FRemotePingInterval);
        FEngineSession->SetRemote(true);
        FEngineSession->Connect();
        FEngineSession->SetRemoteLoginHandler(
            this, [](void*, std::string& user, std::string& password, bool& continueLogin) {
              continueLogin = RemoteLoginDialogHook ? RemoteLoginDialogHook(user, password) : false;
            });
        // The login handler is asked only while the session activates.
        struct TUnbindLogin {
          // Unbinds the handler on success and on failure alike. During unwinding this destructor
          // runs before the catch block below frees the engine session, so the pointer is still
          // valid here.
          TDataSession* Session;
          ~TUnbindLogin() { Session->SetRemoteLoginHandler(nullptr, nullptr); }
        } unbind{FEngineSession};
        FEngineSession->Login();
        FEngineSession->SendSessionParams();
      }
    } catch (...) {
      // Closes databases, frees what was made and fires OnShutdown, then the original error goes
      // on to the caller.
      ActivateSession(false);
      throw;
    }
    return;
  }
  // Counts down and checks the index again because handling one database may remove others. With
  // three databases, if the step at index 2 removes two, index 1 is skipped and index 0 is still
  // handled.
  for (std::size_t i = FDatabases.size(); i-- > 0;) {
    if (i >= FDatabases.size()) continue;
    TVIZARADatabase* database = FDatabases[i];
    // Temporary databases are deleted; the others stay in place and are just disconnected.
    if (database->Temporary()) {
      delete database;
    } else {
      database->SetConnected(false);
    }
  }
  if (FEngineSession != nullptr) {
    if (FAttached) {
      // An attached engine session belongs to someone else, so it is neither logged out nor freed.
      FAttached = false;
    } else {
      if (FEngineSession->Remote) FEngineSession->Logout();
      FEngine->GetDataEngine()->FreeSession(FEngineSession);
    }
  }
  // Cleared before OnShutdown, so the handler already finds the session without its engine
  // session.
  FEngineSession = nullptr;
  if (OnShutdown) OnShutdown(this);
}

void TVIZARASession::CheckActive() const {
  if (!Active()) fw::DatabaseError("Cannot perform this operation on an inactive session");
}

void TVIZARASession::CheckInactive() const {
  if (Active()) fw::DatabaseError("Cannot perform this operation on an active session");
}

bool TVIZARASession::PasswordAdapter() {
  if (OnPassword) {
    // Starts as false, so a handler that leaves it alone stops the asking. An assigned OnPassword
    // also rules out the dialog.
    bool continueAsking = false;
    OnPassword(this, continueAsking);
    return continueAsking;
  }
  if (FEngine->EngineType() == etServer) return false;
  if (PasswordDialogHook) return PasswordDialogHook(*this);
  return false;
}

// Adopts an engine session made elsewhere and copies its settings into the fields. It writes the
// fields directly, passing by the setters' inactive and duplicate-name checks.
void TVIZARASession::AttachEngineSession(TDataSession* session) {
  FEngineSession = session;
  FAttached = true;
  FSessionName = session->SessionName;
  FPrivateDir = session->GetPrivateDir();
  FStrictChangeDetection = session->StrictChangeDetection;
  FForceBufferFlush = session->ForceBufferFlush;
  FLockRetryCount = session->LockRetryCount;
  FLockWaitTime = session->LockWaitTime;
  FLockProtocol = TLockProtocol(session->LockProtocol);
  FProgressSteps = session->ProgressSteps;
  session->SetPasswordHandler(this, [this](void*, bool& continueAsking) {
    continueAsking = PasswordAdapter();
  });
}

// ---------------------------------------------------------------------------------
// Names and auto-sessions
// ---------------------------------------------------------------------------------

void TVIZARASession::CheckAutoSessionOwner(fw::TComponent* owner, bool anySession) {
  // Looks for other sessions on the same owner and throws if one is in the way. With anySession a
  // plain session is enough to refuse; without it, only an auto-session is. No owner means no
  // conflict.
  if (owner == nullptr) return;
  for (int i = 0; i < owner->ComponentCount(); ++i) {
    auto* other = dynamic_cast<TVIZARASession*>(owner->Components(i));
    if (other == nullptr || other == this) continue;
    if (anySession) fw::DatabaseError("The active auto-session can be the only active session");
    if (other->FAutoSessionName) fw::DatabaseError("This auto-session already exists");
  }
}

// Returns the first auto-session among the owner's components, or null if there is none.
TVIZARASession* TVIZARASession::AutoSessionOf(const fw::TComponent* owner) {
  if (owner == nullptr) return nullptr;
  for (int i = 0; i < owner->ComponentCount(); ++i) {
    auto* session = dynamic_cast<TVIZARASession*>(owner->Components(i));
    if (session != nullptr && session->FAutoSessionName) return session;
  }
  return nullptr;
}

void TVIZARASession::SetSessionName(const std::string& value) {
  if (value == FSessionName) return;
  // Streamed names are taken without the checks below, since other components may not be loaded
  // yet.
  if (IsReading()) {
    FSessionName = value;
    return;
  }
  // The name of an auto-session is derived, so only UpdateAutoSessionName, which sets FRenaming,
  // may change it.
  if (FAutoSessionName && !FRenaming) {
    fw::DatabaseError("Cannot perform this operation on the active auto-session");
  }
  CheckInactive();
  // An empty name is accepted here and refused later, on activation.
  if (!value.empty()) {
    TVIZARASession* other = FEngine->FindSession(value);
    if (other != nullptr && other != this) {
      fw::DatabaseErrorFmt("Session name '%s' already exists", {value});
    }
  }
  FSessionName = value;
}

void TVIZARASession::SetAutoSessionName(bool value) {
  if (value == FAutoSessionName) return;
  if (value) {
    CheckInactive();
    CheckAutoSessionOwner(Owner(), true);
    FAutoSessionNumber = FEngine->AllocSessionNumber();
    // Set before the renaming, so a failure has to take back both the flag and the number. A
    // number of -1 means none is held.
    FAutoSessionName = true;
    try {
      UpdateAutoSessionName();
    } catch (...) {
      FAutoSessionName = false;
      FEngine->ReleaseSessionNumber(FAutoSessionNumber);
      FAutoSessionNumber = -1;
      throw;
    }
  } else {
    // Gives the number back but leaves the last generated session name in place.
    FEngine->ReleaseSessionNumber(FAutoSessionNumber);
    FAutoSessionNumber = -1;
    FAutoSessionName = false;
  }
}

void TVIZARASession::UpdateAutoSessionName() {
  FRenaming = true;
  try {
    // The number is shown one higher than stored: a component named Main with number 0 gets the
    // session name Main_1.
    SetSessionName(Name() + "_" + std::to_string(FAutoSessionNumber + 1));
  } catch (...) {
    // Reset on failure too; otherwise later outside renames would slip past the auto-session
    // check.
    FRenaming = false;
    throw;
  }
  FRenaming = false;
  PropagateSessionName();
}

void TVIZARASession::SetName(const std::string& name) {
  // The component name must change first, because the session name is built from it.
  fw::TComponent::SetName(name);
  if (FAutoSessionName) UpdateAutoSessionName();
}

void TVIZARASession::PropagateSessionName() {
  fw::TComponent* owner = Owner();
  if (owner == nullptr) return;
  for (int i = 0; i < owner->ComponentCount(); ++i) {
    fw::TComponent* component = owner->Components(i);
    if (auto* dataSet = dynamic_cast<TVIZARADBDataSet*>(component)) {
      // Data sets are compared without regard to case, databases exactly, so a database differing
      // just in case is renamed while such a data set is left alone.
      if (!fw::SameText(dataSet->SessionName(), FSessionName)) dataSet->SetSessionName(FSessionName);
    } else if (auto* database = dynamic_cast<TVIZARADatabase*>(component)) {
      if (database->SessionName() != FSessionName) database->SetSessionName(FSessionName);
    }
  }
}

void TVIZARASession::Notification(fw::TComponent* component, fw::TOperation operation) {
  fw::TComponent::Notification(component, operation);
  // Catches components added to the owner after the name was propagated, so they join this session
  // as well.
  if (!FAutoSessionName || operation != fw::TOperation::opInsert || component == this) return;
  // The notification may concern a component of another owner, which must keep its own session.
  if (Owner() == nullptr || component->Owner() != Owner()) return;
  if (auto* dataSet = dynamic_cast<TVIZARADBDataSet*>(component)) {
    dataSet->BindToSessionName(FSessionName);
  } else if (auto* database = dynamic_cast<TVIZARADatabase*>(component)) {
    database->BindToSession(this);
  }
}

// ---------------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------------

void TVIZARASession::SetForceBufferFlush(bool value) {
  // This setter and the similar ones below keep the value in a field and pass it on when an engine
  // session exists; otherwise ActivateSession delivers it later.
  if (value == FForceBufferFlush) return;
  FForceBufferFlush = value;
  if (FEngineSession != nullptr) FEngineSession->SetForceBufferFlush(value);
}

void TVIZARASession::SetLockRetryCount(uint8_t value) {
  if (value == FLockRetryCount) return;
  FLockRetryCount = value;
  if (FEngineSession != nullptr) FEngineSession->SetLockRetryCount(value);
}

void TVIZARASession::SetLockWaitTime(uint16_t value) {
  if (value == FLockWaitTime) return;
  FLockWaitTime = value;
  if (FEngineSession != nullptr) FEngineSession->SetLockWaitTime(value);
}

void TVIZARASession::SetLockProtocol(TLockProtocol value) {
  if (value == FLockProtocol) return;
  FLockProtocol = value;
  if (FEngineSession != nullptr) FEngineSession->SetLockProtocol(value);
}

void TVIZARASession::SetPrivateDir(const std::string& value) {
  if (value == FPrivateDir) return;
  FPrivateDir = value;
  if (FEngineSession != nullptr) FEngineSession->SetPrivateDir(value);
}

void TVIZARASession::SetProgressSteps(uint16_t value) {
  // Values above 100 are ignored, not clamped: 150 leaves the old setting in force.
  if (value > 100 || value == FProgressSteps) return;
  FProgressSteps = value;
  if (FEngineSession != nullptr) FEngineSession->SetProgressSteps(value);
}

void TVIZARASession::SetStrictChangeDetection(bool value) {
  if (value == FStrictChangeDetection) return;
  FStrictChangeDetection = value;
  if (FEngineSession != nullptr) FEngineSession->SetStrictChangeDetection(value);
}

// Generates setters for values that are handed over during activation and so may not change while
// active. Equality is tested first, so assigning the current value to an active session is not an
// error.
#define VZ_INACTIVE_SETTER(Name, Type)          \
  void TVIZARASession::Set##Name(Type value) {  \
    if (value == F##Name) return;               \
    CheckInactive();                            \
    F##Name = value;                            \
  }
VZ_INACTIVE_SETTER(SessionType, TSessionType)
VZ_INACTIVE_SETTER(RemoteEncryption, bool)
VZ_INACTIVE_SETTER(RemoteEncryptionPassword, const std::string&)
VZ_INACTIVE_SETTER(RemoteHost, const std::string&)
VZ_INACTIVE_SETTER(RemoteAddress, const std::string&)
VZ_INACTIVE_SETTER(RemotePort, int32_t)
VZ_INACTIVE_SETTER(RemoteService, const std::string&)
VZ_INACTIVE_SETTER(RemoteUser, const std::string&)
VZ_INACTIVE_SETTER(RemotePassword, const std::string&)
#undef VZ_INACTIVE_SETTER

void TVIZARASession::SetRemoteCompression(uint8_t value) {
  FRemoteCompression = value;
  if (FEngineSession != nullptr) FEngineSession->RemoteCompression = value;
}

void TVIZARASession::SetRemoteTrace(bool value) {
  FRemoteTrace = value;
  if (FEngineSession != nullptr) FEngineSession->RemoteTrace = value;
}

void TVIZARASession::SetRemoteTimeout(uint16_t value) {
  // Raises short timeouts to 60, so 10 becomes 60 and 90 stays 90. The field keeps the adjusted
  // value, and the engine gets the same one.
  FRemoteTimeout = value < 60 ? 60 : value;
  if (FEngineSession != nullptr) FEngineSession->RemoteTimeout = FRemoteTimeout;
}

void TVIZARASession::SetRemotePing(bool value) {
  FRemotePing = value;
  if (FEngineSession != nullptr) FEngineSession->SetRemotePing(value);
}

void TVIZARASession::SetRemotePingInterval(uint16_t value) {
  // Works like the timeout with a floor of 30: 5 becomes 30.
  FRemotePingInterval = value < 30 ? 30 : value;
  if (FEngineSession != nullptr) FEngineSession->SetRemotePingInterval(FRemotePingInterval);
}

// ---------------------------------------------------------------------------------
// Passwords
// ---------------------------------------------------------------------------------

void TVIZARASession::AddPassword(const std::string& password) {
  // Passwords go straight to the engine session and the component keeps no copy, so an active
  // session is required.
  CheckActive();
  FEngineSession->AddPassword(Cut(password));
}

void TVIZARASession::RemovePassword(const std::string& password) {
  CheckActive();
  // Cut the same way as in AddPassword, so an overlong password still matches the entry made from
  // it.
  FEngineSession->RemovePassword(Cut(password));
}

void TVIZARASession::RemoveAllPasswords() {
  CheckActive();
  FEngineSession->RemoveAllPasswords();
}

// ---------------------------------------------------------------------------------
// Databases
// ---------------------------------------------------------------------------------

void TVIZARASession::AddDatabase(TVIZARADatabase* database) { FDatabases.push_back(database); }

void TVIZARASession::RemoveDatabase(TVIZARADatabase* database) {
  // Removes each entry for this database; one that is not listed changes nothing.
  FDatabases.erase(std::remove(FDatabases.begin(), FDatabases.end(), database), FDatabases.end());
}

TVIZARADatabase* TVIZARASession::LookupDatabase(const std::string& name) const {
  for (TVIZARADatabase* database : FDatabases) {
    // Unnamed databases are passed over unless temporary, so an empty search name does not match a
    // database that has yet to be named.
    if (database->DatabaseName().empty() && !database->Temporary()) continue;
    if (fw::SameText(database->DatabaseName(), name)) return database;
  }
  return nullptr;
}

// Returns the first match in list order, ignoring case. Unlike LookupDatabase, its own loop lets
// an empty name match an unnamed database.
TVIZARADatabase* TVIZARASession::FindDatabase(const std::string& name) const {
  for (TVIZARADatabase* database : FDatabases) {
    if (fw::SameText(database->DatabaseName(), name)) return database;
  }
  return LookupDatabase(name);
}

TVIZARADatabase* TVIZARASession::OpenDatabase(const std::string& name) {
  SetActive(true);
  TVIZARADatabase* database = FindDatabase(name);
  // Tracks a database created by this call, so the catch deletes that one and leaves a found one
  // alone.
  TVIZARADatabase* made = nullptr;
  try {
    if (database == nullptr) {
      made = new TVIZARADatabase(this);
      made->SetTemporary(true);
      made->SetDatabaseName(name);
      // For a remote session the name refers to a database on the server. Locally, a name with a
      // path part becomes the directory, unless it is a memory path.
      if (FSessionType == stRemote) {
        made->SetRemoteDatabase(name);
      } else if (HasPathPart(name) && !IsMemoryPath(name)) {
        made->SetDirectory(name);
      }
      made->SetKeepConnection(KeepConnections);
      database = made;
    }
    database->SetConnected(true);
  } catch (...) {
    delete made;
    throw;
  }
  // Counted after the connection succeeds, so a failed open needs no matching CloseDatabase.
  database->IncUseCount();
  return database;
}

void TVIZARASession::CloseDatabase(TVIZARADatabase* database) {
  if (database == nullptr) return;
  database->DecUseCount();
  // The last user closes the database unless it is set to keep its connection. After two opens,
  // the first close lowers the count from 2 to 1 and stops here.
  if (database->UseCount() > 0 || database->KeepConnection()) return;
  if (!database->Temporary()) {
    database->SetConnected(false);
  } else if (!database->IsDestroying()) {
    // A temporary database goes away with its last user, so the caller must not use the pointer
    // afterwards. The test above prevents a second delete when the database is already being
    // destroyed.
    delete database;
  }
}

}  // namespace vizara::components
