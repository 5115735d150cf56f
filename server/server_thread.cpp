/*
 * Serves the requests of one client connection, from handshake and login to work on databases.
 * DispatchLoggedIn picks a handler by request code; the handler reads its items in the order they
 * were sent, calls the engine and writes a reply, and an exception it throws becomes an error
 * reply. Engine callbacks reach the client in the middle of a request, and the client may send
 * nested requests before it answers. The Busy list and the position set aside protect the
 * interrupted request from these. HoldsUserConnection records the user's connection slot, which
 * has to be given back once.
 */
#include "server/server_thread.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/file_registry.h"
#include "engine/core/local_clock.h"
#include "engine/core/request_codes.h"
#include "engine/core/transfer_file_name.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/query_statement.h"
#include "platform/short_string.h"
#include "platform/strings.h"
#include "server/database_server.h"
#include "server/request_items.h"
#include "server/server_log.h"
#include "server/server_session.h"

namespace vizara::server {

namespace {

constexpr uint8_t kBlobFieldType = 3;
// The procedure is unknown or the user may not run it.
constexpr uint16_t kNoProcedure = 11300;

// Only the name's letters are lowered, so kMemory must stay in lower case: "Memory" and "MEMORY"
// both match. The cast to unsigned char is needed because tolower is undefined for negative
// values.
bool IsMemoryDatabase(const std::string& name) {
  static const std::string kMemory = "memory";
  if (name.size() != kMemory.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != kMemory[i]) return false;
  return true;
}

bool SameTextNoCase(const std::string& a, const std::string& b) {
  // The sizes are compared first because std::equal takes no end for b and would read past a
  // shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

[[noreturn]] void RaiseNotAuthorized(const std::string& user, const std::string& database) {
  ErrorContext context;
  context.User = user;
  context.Database = database;
  RaiseError(VIZARA_REMOTENOTAUTH, context);
}

}  // namespace

TServerThread::TServerThread(TDatabaseServer& server) : TBaseThread(server) {}

// Neither the pointer nor the type is checked here: a session must be attached, and it must be a
// TServerSession. EndConnection therefore tests Session before it calls this.
TServerSession& TServerThread::ServerSession() { return *static_cast<TServerSession*>(Session); }
TDataSession& TServerThread::EngineSession() { return ServerSession().GetEngineSession(); }
// Handles are given out and looked up under the session's id, not the thread's, so they stay valid
// when the client reconnects on another thread.
uint32_t TServerThread::Owner() { return ServerSession().SessionID; }

// A thread object can serve one connection after another, so whatever belongs to a single
// connection is reset here. A new member of that kind needs its reset here as well.
void TServerThread::StartConnection() {
  TBaseThread::StartConnection();
  HoldsUserConnection = false;
  RefusedLogins = 0;
  Busy.clear();
}

void TServerThread::EndConnection() {
  TBaseThread::EndConnection();
  Log(kLogInformation, log_category::kConnectionClosed, "Connection closed");
  if (Session != nullptr) {
    TServerSession& session = ServerSession();
    // The slot is counted by user name, so it is released while the session is still at hand.
    // After Logout the flag is false and Session is null, so nothing is released twice.
    if (HoldsUserConnection) Server.Config().ReleaseUserConnection(session.UserName);
    Server.DisconnectSession(session);
  }
  HoldsUserConnection = false;
  Session = nullptr;
}

// ---------------------------------------------------------------------------------
// Engine session handlers

void TServerThread::BindEngineSession(TServerSession& session) {
  // Each handler is registered with a raw pointer to this thread. When another thread takes over
  // the session, it must bind its own handlers, or the engine would call back into the thread that
  // left.
  TDataSession& engineSession = session.GetEngineSession();
  engineSession.SetPasswordHandler(this, [](void* object, bool& continueAsking) {
    continueAsking = static_cast<TServerThread*>(object)->PasswordCallback();
  });
  engineSession.SetDatabasePathHandler(
      this, [](void* object, const std::string& name, std::string& path, int32_t maxLength) {
        auto* thread = static_cast<TServerThread*>(object);
        if (IsMemoryDatabase(name)) {
          // The in-memory database maps to the session's own folder without asking the
          // configuration. A negative maxLength is raised to 0 first, as the cast would turn it
          // into a huge size.
          path = CutShort(thread->ServerSession().MemoryFolder(),
                          std::size_t(std::max(maxLength, 0)));
          return;
        }
        if (!thread->Server.Config().GetDatabasePath(thread->GetUserName(), name, path,
                                                     maxLength)) {
          ErrorContext context;
          context.Database = name;
          RaiseError(VIZARA_REMOTENODB, context);
        }
      });
  engineSession.SetDatabaseRightsHandler(
      this, [](void* object, const std::string& name, uint32_t& rights) {
        auto* thread = static_cast<TServerThread*>(object);
        rights = IsMemoryDatabase(name)
                     ? AllRights
                     : thread->Server.Config().GetDatabaseRights(thread->GetUserName(), name);
      });
  engineSession.SetRightCheckHandler(this, [](void* object, TDataDirectory& directory,
                                              int32_t right) {
    static_cast<TServerThread*>(object)->CheckRight(directory, right);
  });
  engineSession.SetProcedureProgressHandler(
      this, [](void* object, const std::string& status, int32_t percent, bool& abort) {
        static_cast<TServerThread*>(object)->ProcedureProgressCallback(status, percent, abort);
      });
}

// The rights recorded by OpenDatabase come first, so a change in the configuration does not affect
// a database that is already open until it is opened again. The configuration is asked only for a
// database that has no entry and is not in memory.
uint32_t TServerThread::RightsOf(TDataDirectory& directory) {
  bool found = false;
  const uint32_t rights = ServerSession().FindRights(directory.GetHandle(), found);
  if (found) return rights;
  if (directory.IsMemory()) return AllRights;
  return Server.Config().GetDatabaseRights(GetUserName(), directory.DatabaseName);
}

void TServerThread::CheckRight(TDataDirectory& directory, int32_t right) {
  if (right < 0 || right > 10) return;
  // The right is a bit number, and the shift binds tighter than the mask. With rights 0x400, right
  // 10 gives 1 and passes, while right 9 gives 0 and raises the error.
  if ((RightsOf(directory) >> right & 1u) == 0)
    RaiseNotAuthorized(GetUserName(), directory.DatabaseName);
}

// Sends a callback without items and waits for the answer, in which any byte but 0 means that the
// engine should go on asking. The result stays false unless an answer is read.
bool TServerThread::PasswordCallback() {
  bool result = false;
  Callback(0, nullptr, true, [&](TRemoteMessage& answer) { result = answer.ReadByte() != 0; });
  return result;
}

// A one-way message: no answer is requested, so the running step does not wait for the client's
// decision. LogMessageCallback works the same way.
void TServerThread::StepProgressCallback(const std::string& text, uint16_t percent) {
  Callback(
      4,
      [&](TRemoteMessage& m) {
        m.AddText(CutShort(text));
        m.AddU16(percent);
      },
      false, nullptr);
}

void TServerThread::LogMessageCallback(const std::string& text) {
  Callback(5, [&](TRemoteMessage& m) { m.AddText(CutShort(text)); }, false, nullptr);
}

void TServerThread::ProcedureProgressCallback(const std::string& status, int32_t percent,
                                              bool& abort) {
  // A thread that was told to end aborts the procedure itself; waiting for the client's answer
  // would hold up the shutdown.
  if (IsTerminated()) {
    abort = true;
    return;
  }
  Callback(
      7,
      [&](TRemoteMessage& m) {
        m.AddText(CutShort(status));
        m.AddU16(uint16_t(percent));
        // The client sees the current abort state, and its answer then replaces that state.
        m.AddByte(abort ? 1 : 0);
      },
      true, [&](TRemoteMessage& answer) { abort = answer.ReadByte() != 0; });
}

// ---------------------------------------------------------------------------------
// Items

TDataDirectory& TServerThread::ReadDatabase() {
  const uint32_t handle = Request().ReadU32();
  return CheckSafeObject<TDataDirectory>(handle, Owner());
}

TQueryStatement& TServerThread::ReadStatement() {
  const uint32_t handle = Request().ReadU32();
  return CheckSafeObject<TQueryStatement>(handle, Owner());
}

std::vector<std::string> TServerThread::ReadNames() {
  const uint32_t count = Request().ReadU32();
  std::vector<std::string> names;
  // Each name is an item of at least four bytes: a count beyond what is left is a lie.
  const int64_t left = int64_t(message_header::kSize) + Request().GetPayloadLength() -
                       Request().GetPosition();
  // The test comes before reserve, so a false count cannot cause a large allocation: 1000 names
  // need at least 4000 bytes, and with 40 left the request is refused. The product is taken in 64
  // bits because a count of 0x40000000 times 4 would wrap to 0 in 32.
  if (int64_t(count) * 4 > left) RaiseError(VIZARA_UNCOMPRESS);
  names.reserve(count);
  for (uint32_t i = 0; i < count; ++i) names.push_back(Request().ReadText());
  return names;
}

void TServerThread::WriteNames(const std::vector<std::string>& names) {
  Reply().AddU32(uint32_t(names.size()));
  for (const std::string& name : names) Reply().AddText(CutShort(name));
}

void TServerThread::WriteNamesI32(const std::vector<std::string>& names) {
  Reply().AddI32(int32_t(names.size()));
  for (const std::string& name : names) Reply().AddText(CutShort(name));
}

bool TServerThread::IsBusy(uint32_t handle) const {
  return std::find(Busy.begin(), Busy.end(), handle) != Busy.end();
}

void TServerThread::ReadParams(TProcedureParams& params) {
  // The count is taken from the descriptors that were read, so the two cannot disagree on what the
  // procedure gets.
  ReadParamBlock(Request(), params.Descriptors, params.Values, nullptr);
  params.Count = uint16_t(params.Descriptors.size());
}

void TServerThread::WriteParams(const TProcedureParams& params) {
  // Without a value buffer there is nothing the descriptors could point into, so the reply carries
  // a count of 0 and no further items.
  if (params.Values.empty()) {
    Reply().AddU16(0);
    return;
  }
  Reply().AddU16(params.Count);
  // All descriptors go out before the first value, in the same order, so that the reader knows the
  // layout of every value when it arrives.
  for (const FieldDescriptor& field : params.Descriptors) {
    const FieldDescriptorImage image = EncodeFieldDescriptor(field);
    Reply().AddItem(image.data(), int32_t(image.size()));
  }
  for (const FieldDescriptor& field : params.Descriptors) {
    // A value takes one byte more than its physical size. At offset 10 with size 4 it covers bytes
    // 10 to 14, so the buffer needs at least 15 bytes; the check stops a wrong descriptor from
    // sending memory behind the buffer.
    const std::size_t size = std::size_t(field.PhysicalSize) + 1;
    if (std::size_t(field.Offset) + size > params.Values.size()) RaiseError(VIZARA_REMOTEUNKNOWN);
    Reply().AddItem(params.Values.data() + field.Offset, int32_t(size));
    // A BLOB parameter takes two items, its value and an empty one; a reader has to consume both
    // to stay in step.
    if (field.DataType == kBlobFieldType) Reply().AddItem(nullptr, 0);
  }
}

// ---------------------------------------------------------------------------------
// Dispatch

void TServerThread::DispatchLoggedIn(uint16_t code) {
  using THandler = void (TServerThread::*)();
  using O = TRequestObject;
  using U = TRequestUse;
  // Object tells which kind of handle the request starts with, and Use whether the request may
  // disturb a request that was interrupted by a callback.
  struct TEntry {
    uint16_t Code;
    THandler Handler;
    TRequestObject Object;
    TRequestUse Use;
  };
  // The Object column has to agree with the first item the handler reads, as RequestObjects takes
  // that item for a handle of this kind. For None nothing is looked up, so such a request is never
  // refused as busy, whatever its Use says. A handler that moves a cursor counts as Changes even
  // if it writes no data.
  static const TEntry kHandlers[] = {
      {REQUEST_LOGOUT, &TServerThread::Logout, O::Session, U::Changes},
      {REQUEST_SESSIONPARAMS, &TServerThread::SessionParams, O::Session, U::Changes},
      {REQUEST_DELALLMEMTABLES, &TServerThread::DeleteAllMemoryTables, O::Session, U::Changes},
      {REQUEST_GETTABLENAMES, &TServerThread::GetTableNames, O::Database, U::Reads},
      {REQUEST_OPENDATADIR, &TServerThread::OpenDatabase, O::None, U::Reads},
      {REQUEST_CLOSEDATADIR, &TServerThread::CloseDatabase, O::Database, U::Changes},
      {REQUEST_ADDPASSWORD, &TServerThread::AddPassword, O::None, U::Reads},
      {REQUEST_DELPASSWORD, &TServerThread::RemovePassword, O::None, U::Reads},
      {REQUEST_DELALLPASSWORDS, &TServerThread::RemoveAllPasswords, O::None, U::Reads},
      {REQUEST_STARTTRANS, &TServerThread::StartTransaction, O::Database, U::Changes},
      {REQUEST_COMMITTRANS, &TServerThread::Commit, O::Database, U::Changes},
      {REQUEST_ROLLBACKTRANS, &TServerThread::Rollback, O::Database, U::Changes},
      {REQUEST_BACKUP, &TServerThread::Backup, O::Database, U::Changes},
      {REQUEST_BACKUPINFO, &TServerThread::GetBackupInfo, O::Database, U::Reads},
      {REQUEST_RESTORE, &TServerThread::Restore, O::Database, U::Changes},
      {REQUEST_CREATECURSOR, &TServerThread::CreateCursor, O::Database, U::Reads},
      {REQUEST_LOADFROMSTREAM, &TServerThread::LoadFromStream, O::Cursor, U::Changes},
      {REQUEST_SAVETOSTREAM, &TServerThread::SaveToStream, O::Cursor, U::Changes},
      {REQUEST_GETDATAHEADER, &TServerThread::GetDataHeader, O::Cursor, U::Reads},
      {REQUEST_TABLEEXISTS, &TServerThread::TableExists, O::Database, U::Reads},
      {REQUEST_TABLESIZE, &TServerThread::TableSize, O::Cursor, U::Reads},
      {REQUEST_CREATETABLE, &TServerThread::CreateTable, O::Cursor, U::Changes},
      {REQUEST_ALTERTABLE, &TServerThread::AlterTable, O::Cursor, U::Changes},
      {REQUEST_REPAIRTABLE, &TServerThread::RepairTable, O::Cursor, U::Changes},
      {REQUEST_UPGRADETABLE, &TServerThread::UpgradeTable, O::Cursor, U::Changes},
      {REQUEST_EMPTYTABLE, &TServerThread::EmptyTable, O::Cursor, U::Changes},
      {REQUEST_DELETETABLE, &TServerThread::DeleteTable, O::Cursor, U::Changes},
      {REQUEST_RENAMETABLE, &TServerThread::RenameTable, O::Cursor, U::Changes},
      {REQUEST_OPTIMIZETABLE, &TServerThread::OptimizeTable, O::Cursor, U::Changes},
      {REQUEST_COPYTABLE, &TServerThread::CopyTable, O::Cursor, U::Changes},
      {REQUEST_IMPORTTABLE, &TServerThread::ImportTable, O::Cursor, U::Changes},
      {REQUEST_EXPORTTABLE, &TServerThread::ExportTable, O::Cursor, U::Changes},
      {REQUEST_ADDPRIMARYINDEX, &TServerThread::AddPrimaryIndex, O::Cursor, U::Changes},
      {REQUEST_ADDSECONDARYINDEX, &TServerThread::AddSecondaryIndex, O::Cursor, U::Changes},
      {REQUEST_DELETEINDEX, &TServerThread::DeleteIndex, O::Cursor, U::Changes},
      {REQUEST_DELETEALLINDEXES, &TServerThread::DeleteAllIndexes, O::Cursor, U::Changes},
      {REQUEST_OPENBLOB, &TServerThread::OpenBlob, O::Cursor, U::Reads},
      {REQUEST_FREEBLOB, &TServerThread::FreeBlob, O::Cursor, U::Reads},
      {REQUEST_FREEALLBLOBS, &TServerThread::FreeAllBlobs, O::Cursor, U::Changes},
      {REQUEST_GETBLOB, &TServerThread::GetBlob, O::Cursor, U::Reads},
      {REQUEST_PUTBLOB, &TServerThread::PutBlob, O::Cursor, U::Changes},
      {REQUEST_TRUNCATEBLOB, &TServerThread::TruncateBlob, O::Cursor, U::Changes},
      {REQUEST_GETBLOBSIZE, &TServerThread::GetBlobSize, O::Cursor, U::Reads},
      {REQUEST_TEXTINDEXPARAMS, &TServerThread::GetTextIndexParams, O::Cursor, U::Reads},
      {REQUEST_ADDEXPRFILTER, &TServerThread::AddExprFilter, O::Cursor, U::Changes},
      {REQUEST_ADDCALLBACKFILTER, &TServerThread::AddCallbackFilter, O::Cursor, U::Changes},
      {REQUEST_DROPFILTER, &TServerThread::DropFilter, O::Cursor, U::Changes},
      {REQUEST_ACTIVATEFILTER, &TServerThread::ActivateFilter, O::Cursor, U::Changes},
      {REQUEST_DEACTIVATEFILTER, &TServerThread::DeactivateFilter, O::Cursor, U::Changes},
      {REQUEST_CREATESTMT, &TServerThread::CreateStatement, O::Database, U::Reads},
      {REQUEST_OPENCURSOR, &TServerThread::OpenCursor, O::Cursor, U::Changes},
      {REQUEST_CLOSECURSOR, &TServerThread::CloseCursor, O::Cursor, U::Changes},
      {REQUEST_FREECURSOR, &TServerThread::FreeCursor, O::Cursor, U::Changes},
      {REQUEST_SETINDEXNAME, &TServerThread::SetIndexName, O::Cursor, U::Changes},
      {REQUEST_SETTOBEGIN, &TServerThread::SetToBegin, O::Cursor, U::Changes},
      {REQUEST_SETTOEND, &TServerThread::SetToEnd, O::Cursor, U::Changes},
      {REQUEST_SETTORECNO, &TServerThread::SetToRecNo, O::Cursor, U::Changes},
      {REQUEST_SETTOCURSOR, &TServerThread::SetToCursor, O::Cursor, U::Changes},
      {REQUEST_GETCURRECORD, &TServerThread::GetCurRecord, O::Cursor, U::Changes},
      {REQUEST_CLONECURRECORD, &TServerThread::CloneCurRecord, O::Cursor, U::Changes},
      {REQUEST_GETNEXTRECORD, &TServerThread::GetNextRecord, O::Cursor, U::Changes},
      {REQUEST_GETPRIORRECORD, &TServerThread::GetPriorRecord, O::Cursor, U::Changes},
      {REQUEST_APPENDRECORD, &TServerThread::AppendRecord, O::Cursor, U::Changes},
      {REQUEST_MODIFYRECORD, &TServerThread::ModifyRecord, O::Cursor, U::Changes},
      {REQUEST_DELETERECORD, &TServerThread::DeleteRecord, O::Cursor, U::Changes},
      {REQUEST_CANCELRECORD, &TServerThread::CancelRecord, O::Cursor, U::Changes},
      {REQUEST_FLUSHBUFFERS, &TServerThread::FlushBuffers, O::Cursor, U::Changes},
      {REQUEST_FLUSHOSBUFFERS, &TServerThread::FlushOSBuffers, O::Cursor, U::Changes},
      {REQUEST_REFRESH, &TServerThread::Refresh, O::Cursor, U::Changes},
      {REQUEST_SETTOBOOKMARK, &TServerThread::SetToBookmark, O::Cursor, U::Changes},
      {REQUEST_FIND, &TServerThread::Find, O::Cursor, U::Changes},
      {REQUEST_LOCATE, &TServerThread::Locate, O::Cursor, U::Changes},
      {REQUEST_SETRANGE, &TServerThread::SetRange, O::Cursor, U::Changes},
      {REQUEST_RESETRANGE, &TServerThread::ResetRange, O::Cursor, U::Changes},
      {REQUEST_LOCKTABLE, &TServerThread::LockTable, O::Cursor, U::Changes},
      {REQUEST_UNLOCKTABLE, &TServerThread::UnlockTable, O::Cursor, U::Changes},
      {REQUEST_UNLOCKRECORD, &TServerThread::UnlockRecord, O::Cursor, U::Changes},
      {REQUEST_LOCKSEMAPHORE, &TServerThread::LockSemaphore, O::Cursor, U::Changes},
      {REQUEST_UNLOCKSEMAPHORE, &TServerThread::UnlockSemaphore, O::Cursor, U::Changes},
      {REQUEST_READNEXTRECORDBLOCK, &TServerThread::ReadNextRecordBlock, O::Cursor, U::Changes},
      {REQUEST_READPRIORRECORDBLOCK, &TServerThread::ReadPriorRecordBlock, O::Cursor, U::Changes},
      {REQUEST_READFIRSTRECORDBLOCK, &TServerThread::ReadFirstRecordBlock, O::Cursor, U::Changes},
      {REQUEST_READLASTRECORDBLOCK, &TServerThread::ReadLastRecordBlock, O::Cursor, U::Changes},
      {REQUEST_READABSOLUTERECORDBLOCK, &TServerThread::ReadAbsoluteRecordBlock, O::Cursor, U::Changes},
      {REQUEST_READBOOKMARKRECORDBLOCK, &TServerThread::ReadBookmarkRecordBlock, O::Cursor, U::Changes},
      {REQUEST_REFRESHRECORDBLOCK, &TServerThread::RefreshRecordBlock, O::Cursor, U::Changes},
      {REQUEST_ADDRECORDBLOCK, &TServerThread::AddRecordBlock, O::Cursor, U::Changes},
      {REQUEST_UPDATERECORDBLOCK, &TServerThread::UpdateRecordBlock, O::Cursor, U::Changes},
      {REQUEST_DELETERECORDBLOCK, &TServerThread::DeleteRecordBlock, O::Cursor, U::Changes},
      {REQUEST_PREPARESTMT, &TServerThread::PrepareStatement, O::Statement, U::Changes},
      {REQUEST_EXECUTESTMT, &TServerThread::ExecuteStatement, O::Statement, U::Changes},
      {REQUEST_FREESTMT, &TServerThread::FreeStatement, O::Statement, U::Changes},
      {REQUEST_SAVERESULT, &TServerThread::SaveResult, O::Statement, U::Changes},
      {840, &TServerThread::ChangePassword, O::None, U::Reads},
      {REQUEST_GETDBNAMES, &TServerThread::GetDatabaseNames, O::None, U::Reads},
      {REQUEST_GETPROCNAMES, &TServerThread::GetProcedureNames, O::None, U::Reads},
      {REQUEST_GETDBUSER, &TServerThread::GetDatabaseUser, O::None, U::Reads},
      {REQUEST_GETSERVERNAME, &TServerThread::GetServerName, O::None, U::Reads},
      {REQUEST_GETSERVERDESC, &TServerThread::GetServerDescription, O::None, U::Reads},
      {REQUEST_GETDATETIME, &TServerThread::GetDateTime, O::None, U::Reads},
      {REQUEST_GETUTCDATETIME, &TServerThread::GetUTCDateTime, O::None, U::Reads},
      {REQUEST_PROCEDURE, &TServerThread::CallProcedure, O::None, U::Reads},
  };
  const TEntry* entry = nullptr;
  for (const TEntry& candidate : kHandlers) {
    if (candidate.Code == code) {
      entry = &candidate;
      break;
    }
  }
  if (entry == nullptr) {
    SendInvalidRequest();
    return;
  }
  std::vector<uint32_t> used;
  std::vector<uint32_t> reached;
  // Runs before the handler and leaves the request rewound, so the handler still reads its handle
  // as the first item.
  RequestObjects(entry->Object, used, reached);
  // Applies only to a request that arrives during a callback wait. If Backup is running on
  // database 5 and the client sends a close for 5 from its progress callback, 5 is found busy and
  // the close is refused; listing the tables of 5 only reads and goes through. Requests on the
  // session itself are refused whenever they are nested, since they affect everything under it.
  if (CallbackDepth() > 0 && entry->Use == U::Changes &&
      (entry->Object == O::Session ||
       std::any_of(reached.begin(), reached.end(), [&](uint32_t h) { return IsBusy(h); }))) {
    // The interrupted request is still using what this one would change.
    SendInvalidRequest();
    return;
  }
  // The handles are marked only after the test above; marked earlier, a nested request would find
  // its own objects busy and be refused.
  TBusyGuard busy(Busy, used);
  // A request nested in a callback wait reads a position of its own, while the
  // request it interrupted may still be moving its cursor to the one it read (a
  // cursor that syncs computes its filters, which call back): that one is set aside
  // whole, its key buffer untouched, and put back when the nested request ends.
  struct TPositionAside {
    TPosition& Slot;
    TPosition Saved;
    explicit TPositionAside(TPosition& slot) : Slot(slot), Saved(std::move(slot)) {
      // A moved-from object has no dependable content, so the slot gets a fresh value for the
      // nested request.
      Slot = TPosition{};
    }
    // The guard stands outside the try block, so the outer position returns on success and on
    // failure alike, and only after an error reply was built.
    ~TPositionAside() { Slot = std::move(Saved); }
  } position(PendingPosition);
  try {
    (this->*entry->Handler)();
  } catch (const std::exception& error) {
    // This is why handlers can simply throw on a bad handle, a missing right or a short request:
    // the client gets an error reply and the connection goes on.
    SendErrorReply(error);
  }
}

// Fills two lists: used holds the objects the request works with, which are marked busy while it
// runs, and reached holds those it could change or free, which are tested against the busy ones.
// For an unknown handle both stay empty, and the handler's own lookup raises the error.
void TServerThread::RequestObjects(TRequestObject object, std::vector<uint32_t>& used,
                                   std::vector<uint32_t>& reached) {
  if (object == TRequestObject::None || object == TRequestObject::Session) return;
  uint32_t handle = 0;
  try {
    handle = Request().ReadU32();
  } catch (const std::exception&) {
    // The handler finds the request short and answers so.
  }
  // Without this the handler would take the item after the handle for the handle.
  Request().Rewind();
  const uint32_t owner = Owner();
  // A statement brings its result cursor along, which may belong to another database than the
  // statement, so both databases are noted. When a whole database is looked at, withDatabase is
  // false, because only what closing it would free matters then.
  auto addStatement = [&](TQueryStatement& statement, bool withDatabase) {
    reached.push_back(statement.GetHandle());
    if (withDatabase) used.push_back(statement.Directory.GetHandle());
    if (TDataCursor* result = statement.GetResultCursor()) {
      reached.push_back(result->GetHandle());
      if (withDatabase && result->Directory != nullptr)
        used.push_back(result->Directory->GetHandle());
    }
  };
  if (object == TRequestObject::Database) {
    TDataDirectory* database = FindSafeObject<TDataDirectory>(handle, owner);
    if (database == nullptr) return;
    // The cursors and statements below go into reached but not into used: a nested request may
    // still work on another cursor of this database while this request runs.
    used.push_back(handle);
    reached.push_back(handle);
    // Closing a database frees its cursors and statements with their results.
    for (TDirectoryCursor* cursor : database->Cursors)
      if (auto* dataCursor = dynamic_cast<TDataCursor*>(cursor))
        reached.push_back(dataCursor->GetHandle());
    for (TStatementHandle* statement : database->Statements)
      if (auto* query = dynamic_cast<TQueryStatement*>(statement)) addStatement(*query, false);
  } else if (object == TRequestObject::Statement) {
    TQueryStatement* statement = FindSafeObject<TQueryStatement>(handle, owner);
    if (statement == nullptr) return;
    addStatement(*statement, true);
    // A statement request works with all that it reaches, so the statement and its result cursor
    // are marked busy along with their databases.
    used.insert(used.end(), reached.begin(), reached.end());
  } else {
    TDataCursor* cursor = FindSafeObject<TDataCursor>(handle, owner);
    if (cursor == nullptr) return;
    used.push_back(handle);
    // The cursor's database is marked too, so a nested request cannot close it or end its
    // transaction while the cursor is at work.
    if (cursor->Directory != nullptr) used.push_back(cursor->Directory->GetHandle());
    reached.push_back(handle);
  }
}

// ---------------------------------------------------------------------------------
// Connection and login

void TServerThread::Connect() {
  // One handshake per connection: a second would make a second session.
  if (RefuseSecondConnect()) return;
  // The result stays 0 as long as the handshake is acceptable, and each step runs only then. The
  // session is added last, so a client refused for its items or for a missing encryption leaves no
  // session behind.
  uint16_t result = ReadConnectItems();
  if (result == 0) result = CheckConnect(Server.GetEncryptedOnly(), "Connection");
  if (result == 0) {
    result = Server.AddSession(*this);
    if (result == 0) {
      Log(kLogInformation, log_category::kConnectionAccepted, "Connection accepted");
    } else {
      Log(kLogWarning, log_category::kConnectionRejected,
          "Connection rejected, max connections reached");
    }
  }
  SendConnectReply(result);
}

void TServerThread::Reconnect() {
  if (RefuseSecondConnect()) return;
  // The id of the session the client wants back, filled in from its request. It is also used in
  // the log when no session could be attached.
  uint32_t wanted = 0;
  uint16_t result = ReadConnectItems(&wanted);
  if (result == 0) result = CheckReconnect(Server.GetEncryptedOnly(), "Re-connection", wanted);
  if (result == 0) {
    // An older connection of the session is told to end.
    result = RetryReconnect(
        [&](bool& retry) { return Server.ReconnectSession(*this, wanted, retry); });
    if (result == 0) {
      // A session keeps its user across connections, so no login follows a reconnection and the
      // user's slot has to be taken here. This needs the session attached, as the user name comes
      // with it.
      if (Server.Config().AcquireUserConnection(GetUserName())) {
        HoldsUserConnection = true;
        Log(kLogInformation, log_category::kReconnectionAccepted, "Re-connection accepted");
      } else {
        result = VIZARA_REMOTEMAXCONNECT;
        Log(kLogWarning, log_category::kConnectionRejected,
            "Connection rejected, max user connections reached");
      }
    } else if (result == VIZARA_REMOTEMAXCONNECT) {
      Log(kLogWarning, log_category::kConnectionRejected,
          "Re-connection rejected, max connections reached", wanted, {});
    } else {
      Log(kLogWarning, log_category::kSessionNotFound, "Re-connection rejected, session not found",
          wanted, {});
    }
  }
  BeginReply(result);
  EncodeReply();
  // The flag only marks the connection for closing, so the client still receives the reason for
  // the refusal.
  if (result != 0) CloseAfterReply = true;
}

// The checks run from cheap to binding: the login block is decoded, then come the general ban on
// logins, the password, the user's connection slot and at last the session. The first failure sets
// the result, and all the refusals that follow decoding leave through the same reply at the end.
void TServerThread::Login() {
  uint16_t result = 0;
  std::string user;
  std::string password;
  if (LoggedIn()) {
    // A second login would count a second user connection for one session.
    SendInvalidRequest();
    return;
  }
  if (!AwaitLoginTurn()) {
    Request().Wipe();
    return;
  }
  try {
    const uint32_t size = Request().ReadU32();
    std::vector<uint8_t> block = Request().ReadItem();
    // The size is sent apart from the block, and a mismatch means a damaged request. The error is
    // caught just below.
    if (block.size() != size) RaiseError(VIZARA_UNCOMPRESS);
    ReadLoginBlock(Server.GetEngine(), *ConnectionCipher(), block, user, password);
  } catch (const std::exception&) {
    // A block that cannot be decoded gets the same answer as a wrong password, so the reply does
    // not tell the two apart.
    result = VIZARA_REMOTEINVLOGIN;
  }
  // The request is wiped as soon as it is decoded, on failure too, so the login block does not
  // stay in the request buffer during the steps below.
  Request().Wipe();
  const uint32_t id = Session->SessionID;
  if (result != 0) {
    Log(kLogWarning, log_category::kInvalidLogin, "Invalid login", id, user);
  } else if (Server.Config().GetSettings().DenyLogins) {
    result = VIZARA_REMOTENOLOGIN;
    Log(kLogWarning, log_category::kLoginDenied, "Login denied", id, user);
  } else if (!Server.Config().CheckLogin(user, password)) {
    result = VIZARA_REMOTEINVLOGIN;
    Log(kLogWarning, log_category::kInvalidLogin, "Invalid login", id, user);
  } else if (Server.Config().AcquireUserConnection(user)) {
    HoldsUserConnection = true;
    result = Server.LoginSession(ServerSession(), user);
    if (result == 0) {
      Log(kLogInformation, log_category::kLogin, "Login");
    } else {
      // The slot taken a moment ago is given back, and the flag is cleared with it; otherwise
      // EndConnection would release it a second time.
      Server.Config().ReleaseUserConnection(user);
      HoldsUserConnection = false;
      Log(kLogWarning, log_category::kConnectionRejected,
          "Connection rejected, max connections reached", id, user);
      CloseAfterReply = true;
    }
  } else {
    result = VIZARA_REMOTEMAXCONNECT;
    Log(kLogWarning, log_category::kConnectionRejected,
        "Connection rejected, max user connections reached", id, user);
  }
  // Overwritten rather than cleared, because clear would only set the length and leave the
  // characters in memory.
  std::fill(password.begin(), password.end(), '\0');
  // A login refused for the server's own reasons says nothing about the password.
  if (result != VIZARA_REMOTENOLOGIN && result != VIZARA_REMOTEMAXCONNECT)
    LoginOutcome(result == 0);
  // Every refusal counts here, also those that LoginOutcome is not told of. The counter is reset
  // only by StartConnection, so the limit holds for the whole connection, and the last refusal is
  // still answered before the close.
  if (result != 0 && ++RefusedLogins >= kMaxRefusedLogins) CloseAfterReply = true;
  BeginReply(result);
  EncodeReply();
}

void TServerThread::Logout() {
  Log(kLogInformation, log_category::kLogout, "Logout");
  TServerSession& session = ServerSession();
  // The user name is needed to release the slot, so this comes before the session is removed. With
  // the flag and Session cleared, EndConnection later skips the session part and releases nothing
  // again.
  if (HoldsUserConnection) Server.Config().ReleaseUserConnection(session.UserName);
  HoldsUserConnection = false;
  Server.RemoveSession(session);
  Session = nullptr;
}

// ---------------------------------------------------------------------------------
// Session

void TServerThread::SessionParams() {
  // The items are read one by one into locals, since the order of evaluation within a call's
  // arguments is not fixed. All reads come before the first setter, so a request that is too short
  // changes none of the settings.
  const uint8_t forceFlush = Request().ReadByte();
  const uint8_t strict = Request().ReadByte();
  const uint8_t retryCount = Request().ReadByte();
  const uint16_t waitTime = Request().ReadU16();
  const uint8_t protocol = Request().ReadByte();
  const uint16_t steps = Request().ReadU16();
  TDataSession& session = EngineSession();
  session.SetForceBufferFlush(forceFlush != 0);
  session.SetStrictChangeDetection(strict != 0);
  session.SetLockRetryCount(retryCount);
  session.SetLockWaitTime(waitTime);
  session.SetLockProtocol(protocol);
  session.SetProgressSteps(steps);
  BeginReply();
  EncodeReply();
}

void TServerThread::DeleteAllMemoryTables() {
  // Only this session's in-memory database is reachable, whatever prefix is sent.
  ServerSession().DeleteMemoryTables(ExtractFileName(Request().ReadText()));
  BeginReply();
  EncodeReply();
}

// ---------------------------------------------------------------------------------
// Databases

void TServerThread::GetTableNames() {
  TDataDirectory& database = ReadDatabase();
  std::vector<std::string> names;
  // The names are collected before the reply is begun, so an engine error here interrupts no
  // half-written reply. The other handlers that only report data keep the same order.
  database.GetTableNames(names);
  BeginReply();
  WriteNames(names);
  EncodeReply();
}

void TServerThread::OpenDatabase() {
  const std::string name = Request().ReadText();
  bool keepOpen = false;
  // The byte is read only for clients from version 41700 on; for older ones keepOpen stays false
  // and the request is taken to end with the name.
  if (ClientVersion >= 41700) keepOpen = Request().ReadByte() != 0;
  TDataSession& session = EngineSession();
  TDataDirectory* database = nullptr;
  uint32_t rights = AllRights;
  if (!IsMemoryDatabase(name)) {
    std::string path;
    if (!Server.Config().GetDatabasePath(GetUserName(), name, path, 255)) {
      ErrorContext context;
      context.Database = name;
      RaiseError(VIZARA_REMOTENODB, context);
    }
    database = session.OpenDirectory(name, path, keepOpen, false, true);
    rights = Server.Config().GetDatabaseRights(GetUserName(), name);
  } else {
    // Any spelling of the name ends up here as "Memory" in the session's own folder, so clients
    // cannot reach each other's in-memory tables by name. The rights stay AllRights.
    database = session.OpenDirectory("Memory", ServerSession().MemoryFolder(), keepOpen, false,
                                     false);
  }
  try {
    // The owner is set first: SetRights may prune its entries by looking handles up under this
    // session's id, and the client's later requests find the database the same way.
    database->SetHandleOwner(Owner());
    ServerSession().SetRights(database->GetHandle(), rights);
    BeginReply();
    Reply().AddU32(database->GetHandle());
    Reply().AddByte(database->ReadOnly ? 1 : 0);
    EncodeReply();
  } catch (...) {
    // If the reply cannot be built, the client never learns the handle and could not close the
    // database, so it is closed here before the error goes on to the dispatcher.
    session.CloseDirectory(database, false);
    throw;
  }
}

void TServerThread::CloseDatabase() {
  TDataDirectory& database = ReadDatabase();
  // The reference must not be used after this call, since closing can free the object.
  EngineSession().CloseDirectory(&database, false);
  BeginReply();
  EncodeReply();
}

void TServerThread::AddPassword() {
  EngineSession().AddPassword(Request().ReadText());
  BeginReply();
  EncodeReply();
}

void TServerThread::RemovePassword() {
  EngineSession().RemovePassword(Request().ReadText());
  BeginReply();
  EncodeReply();
}

void TServerThread::RemoveAllPasswords() {
  EngineSession().RemoveAllPasswords();
  BeginReply();
  EncodeReply();
}

void TServerThread::StartTransaction() {
  TDataDirectory& database = ReadDatabase();
  std::vector<std::string> tables;
  if (ClientVersion >= 40600) tables = ReadNames();
  // An empty list and no list mean the same: the engine gets a null pointer in both cases, never
  // an empty list.
  database.StartTransaction(false, tables.empty() ? nullptr : &tables);
  BeginReply();
  EncodeReply();
}

void TServerThread::Commit() {
  TDataDirectory& database = ReadDatabase();
  (void)Request().ReadByte();  // the commit always ends the transaction
  // The byte before this one has to be read although it is ignored, or it would be taken for the
  // flush flag.
  const bool flush = Request().ReadByte() != 0;
  database.Commit(flush, true, false);
  BeginReply();
  EncodeReply();
}

void TServerThread::Rollback() {
  TDataDirectory& database = ReadDatabase();
  database.Rollback(false);
  BeginReply();
  EncodeReply();
}

namespace {

// Unbinds the database's progress and log handlers when the request ends.
struct TDirectoryHandlers {
  // The handlers hold a pointer to this thread. Left bound, they would send messages to the client
  // during later work on the database, when nobody asked for them. The destructor unbinds them
  // also when the backup or restore throws, and does no harm if none was set.
  TDataDirectory& Database;
  ~TDirectoryHandlers() {
    Database.SetProgressHandler(nullptr, nullptr);
    Database.SetLogHandler(nullptr, nullptr);
  }
};

}  // namespace

void TServerThread::Backup() {
  TDataDirectory& database = ReadDatabase();
  // The right is checked before the file name is read, so a user without it learns nothing about
  // files on the server.
  CheckRight(database, 9);
  const std::string fileName =
      ResolveTransferFileName(EngineSession(), database, Request().ReadText());
  const std::string description = Request().ReadText();
  const uint8_t compression = Request().ReadByte();
  const std::vector<std::string> tables = ReadNames();
  const bool progress = Request().ReadByte() != 0;
  const bool log = Request().ReadByte() != 0;
  // Stands before the first handler is set, so whatever throws from here on still leaves the
  // database without handlers.
  TDirectoryHandlers handlers{database};
  if (progress)
    database.SetProgressHandler(this, [](void* object, const std::string& text, uint16_t percent) {
      static_cast<TServerThread*>(object)->StepProgressCallback(text, percent);
    });
  if (log)
    database.SetLogHandler(this, [](void* object, const std::string& text) {
      static_cast<TServerThread*>(object)->LogMessageCallback(text);
    });
  const bool result = database.Backup(fileName, description, compression, tables, false, false);
  BeginReply();
  Reply().AddByte(result ? 1 : 0);
  EncodeReply();
}

void TServerThread::GetBackupInfo() {
  TDataDirectory& database = ReadDatabase();
  // Reading a backup's description needs the same right as restoring it.
  CheckRight(database, 10);
  const std::string fileName =
      ResolveTransferFileName(EngineSession(), database, Request().ReadText());
  std::string description;
  double when = 0;
  std::vector<std::string> tables;
  const bool result = database.GetBackupInfo(fileName, description, when, tables);
  BeginReply();
  // The reply has the same items whether the call succeeded or not; on failure the rest carries
  // whatever the engine left in the variables, which start out empty or zero.
  Reply().AddByte(result ? 1 : 0);
  Reply().AddText(CutShort(description));
  uint8_t bytes[8];
  // The time travels as the eight bytes of the double. memcpy is the defined way to get them;
  // reading the double through a pointer of another type is not.
  std::memcpy(bytes, &when, 8);
  Reply().AddItem(bytes, 8);
  WriteNames(tables);
  EncodeReply();
}

void TServerThread::Restore() {
  TDataDirectory& database = ReadDatabase();
  CheckRight(database, 10);
  const std::string fileName =
      ResolveTransferFileName(EngineSession(), database, Request().ReadText());
  // The items come in a fixed order, without the description and compression that a backup request
  // has between file name and tables.
  const std::vector<std::string> tables = ReadNames();
  const bool progress = Request().ReadByte() != 0;
  const bool log = Request().ReadByte() != 0;
  TDirectoryHandlers handlers{database};
  if (progress)
    database.SetProgressHandler(this, [](void* object, const std::string& text, uint16_t percent) {
      static_cast<TServerThread*>(object)->StepProgressCallback(text, percent);
    });
  if (log)
    database.SetLogHandler(this, [](void* object, const std::string& text) {
      static_cast<TServerThread*>(object)->LogMessageCallback(text);
    });
  // The progress and log callbacks run inside this call. The client can send requests meanwhile,
  // but the dispatcher refuses those that would change this database, as it is marked busy.
  const bool result = database.Restore(fileName, tables, false, false);
  BeginReply();
  Reply().AddByte(result ? 1 : 0);
  EncodeReply();
}

void TServerThread::CreateCursor() {
  TDataDirectory& database = ReadDatabase();
  // The unique_ptr frees the cursor if anything throws before the reply is complete, so no cursor
  // remains whose handle the client never got.
  auto cursor = std::make_unique<TDataCursor>(database, false);
  cursor->SetHandleOwner(Owner());
  BeginReply();
  Reply().AddU32(cursor->GetHandle());
  EncodeReply();
  // The database owns its cursors from here on.
  cursor.release();
}

// ---------------------------------------------------------------------------------
// Users, procedures and server information

void TServerThread::ChangePassword() {
  const std::string user = Request().ReadText();
  std::string password = Request().ReadText();
  // The request holds the new password, so it is wiped before anything can fail.
  Request().Wipe();
  // Users can change only their own password, compared without regard to case: "Anna" may send
  // "ANNA". For another name the configuration is not even called, and both failures raise the
  // same error. The local copy is overwritten on either path.
  if (!SameTextNoCase(user, GetUserName()) || !Server.Config().SetUserPassword(user, password)) {
    std::fill(password.begin(), password.end(), '\0');
    ErrorContext context;
    context.User = user;
    RaiseError(VIZARA_REMOTENOUSER, context);
  }
  std::fill(password.begin(), password.end(), '\0');
  BeginReply();
  EncodeReply();
}

void TServerThread::GetDatabaseNames() {
  std::vector<std::string> names;
  Server.Config().GetDatabaseNames(GetUserName(), true, names);
  BeginReply();
  WriteNames(names);
  EncodeReply();
}

void TServerThread::GetProcedureNames() {
  std::vector<std::string> names;
  Server.Config().GetProcedureNames(GetUserName(), true, names);
  BeginReply();
  WriteNames(names);
  EncodeReply();
}

void TServerThread::GetDatabaseUser() {
  const std::string database = Request().ReadText();
  const std::string user = Request().ReadText();
  ErrorContext context;
  context.Database = database;
  context.User = user;
  // Only the caller's own entry can be asked for. Another user's name is refused before the
  // database is looked up, so the answer does not show whether that database exists.
  if (!SameTextNoCase(user, GetUserName())) RaiseError(VIZARA_REMOTENODBUSER, context);
  if (!Server.Config().DatabaseExists(database)) {
    // A separate context without the user, because this error is about the database alone.
    ErrorContext noDatabase;
    noDatabase.Database = database;
    RaiseError(VIZARA_REMOTENODB, noDatabase);
  }
  uint32_t rights = 0;
  if (!Server.Config().GetDatabaseUser(database, user, rights))
    RaiseError(VIZARA_REMOTENODBUSER, context);
  BeginReply();
  Reply().AddU32(rights);
  EncodeReply();
}

void TServerThread::GetServerName() {
  BeginReply();
  Reply().AddText(Server.GetServerName());
  EncodeReply();
}

void TServerThread::GetServerDescription() {
  BeginReply();
  Reply().AddText(Server.GetServerDescription());
  EncodeReply();
}

void TServerThread::GetDateTime() {
  const double now = LocalNow();
  BeginReply();
  uint8_t bytes[8];
  std::memcpy(bytes, &now, 8);
  Reply().AddItem(bytes, 8);
  EncodeReply();
}

void TServerThread::GetUTCDateTime() {
  // The server object supplies this time, while GetDateTime takes the local clock; both send it as
  // the eight bytes of a double.
  const double now = Server.GetUTCDateTime();
  BeginReply();
  uint8_t bytes[8];
  std::memcpy(bytes, &now, 8);
  Reply().AddItem(bytes, 8);
  EncodeReply();
}

void TServerThread::CallProcedure() {
  const std::string name = Request().ReadText();
  // Checked before the parameters are read, so no parameter block is decoded for a procedure the
  // user may not run.
  if (!Server.Config().CanExecuteProcedure(GetUserName(), name)) {
    ErrorContext context;
    context.Procedure = name;
    RaiseError(kNoProcedure, context);
  }
  TProcedureParams input;
  ReadParams(input);
  TProcedureParams output;
  // The input is read completely before the call, because the procedure's progress callback waits
  // for the client's answer on this same connection. The output goes into a separate block and is
  // written only after the procedure has returned.
  EngineSession().CallServerProcedure(name, input, output);
  BeginReply();
  WriteParams(output);
  EncodeReply();
}

}  // namespace vizara::server
