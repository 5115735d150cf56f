/*
 * Serves one administrator's connection: it opens or resumes an admin session, checks the login,
 * and then answers requests on the configuration, the log and the main server. DispatchLoggedIn
 * finds the handler for a request code in a table; a handler reads its items from Request(), calls
 * the configuration or the server, and builds the answer between BeginReply and EncodeReply.
 * Failures are raised as exceptions, which the dispatcher turns into error replies. Items have no
 * names on the wire, so the order of the reads and writes is the protocol. HoldsUserConnection
 * records that this thread has counted a connection for its user, which has to be given back once.
 */
#include "server/admin/admin_thread.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/local_clock.h"
#include "engine/core/request_codes.h"
#include "engine/remote/message_format.h"
#include "platform/short_string.h"
#include "server/admin/admin_server.h"
#include "server/config/server_configuration.h"
#include "server/database_server.h"
#include "server/request_items.h"
#include "server/server_log.h"

namespace vizara::server {

namespace {

// The error codes of procedures and events.
constexpr uint16_t kInvalidProcedure = 11299;
constexpr uint16_t kNoProcedure = 11300;
constexpr uint16_t kDuplicateProcedure = 11301;
constexpr uint16_t kInvalidProcedureUser = 11302;
constexpr uint16_t kNoProcedureUser = 11303;
constexpr uint16_t kDuplicateProcedureUser = 11304;
constexpr uint16_t kInvalidEvent = 11305;
constexpr uint16_t kNoEvent = 11306;
constexpr uint16_t kDuplicateEvent = 11307;

// Matches whole names without regard to case: "Memory" is reserved, "memory2" is not, since the
// lengths must agree first.
bool IsReservedDatabaseName(const std::string& name) {
  auto same = [&](std::string_view reserved) {
    return name.size() == reserved.size() &&
           std::equal(name.begin(), name.end(), reserved.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  };
  return same("memory") || same("remote_query");
}

// The helpers from here on put the names involved into the error context, so that the error tells
// which user, database, procedure or event it concerns.
[[noreturn]] void RaiseUser(uint16_t code, const std::string& user) {
  ErrorContext context;
  context.User = user;
  RaiseError(code, context);
}

// The context has no use of its own for a pattern here: a database user's pattern travels in the
// User field, and stays empty for errors about the database alone.
[[noreturn]] void RaiseDatabase(uint16_t code, const std::string& database,
                                const std::string& pattern = {}) {
  ErrorContext context;
  context.Database = database;
  context.User = pattern;
  RaiseError(code, context);
}

// Carries the pattern in the User field, as RaiseDatabase does.
[[noreturn]] void RaiseProcedure(uint16_t code, const std::string& procedure,
                                 const std::string& pattern = {}) {
  ErrorContext context;
  context.Procedure = procedure;
  context.User = pattern;
  RaiseError(code, context);
}

[[noreturn]] void RaiseEvent(uint16_t code, const std::string& event) {
  ErrorContext context;
  context.Event = event;
  RaiseError(code, context);
}

}  // namespace

TAdminThread::TAdminThread(TDatabaseServer& server, TAdminServer& admin)
    : TBaseThread(server), Admin(admin) {}

// Valid only while a session is attached, as the pointer is dereferenced unchecked; the cast holds
// because TAdminServer attaches TAdminSession objects to these threads.
TAdminSession& TAdminThread::AdminSession() { return *static_cast<TAdminSession*>(Session); }

// Raises 11279 when the server has no configuration file. Login and the user connection counts go
// through Server.Config() instead and do not need the file.
TConfiguration& TAdminThread::Configuration() { return FullConfiguration(Server); }

void TAdminThread::StartConnection() {
  TBaseThread::StartConnection();
  // The listener is given a thread cache size, so a thread object may serve one connection after
  // another; a flag left over from the last one would release a count this one never took.
  HoldsUserConnection = false;
}

// Gives back what the connection holds, in whatever state it ended: without a session, before the
// login, or logged in. After a logout Session is null and there is nothing left to release.
void TAdminThread::EndConnection() {
  TBaseThread::EndConnection();
  Log(kLogInformation, log_category::kConnectionClosed, "Admin connection closed");
  if (Session != nullptr) {
    TAdminSession& session = AdminSession();
    // Comes before the disconnect for two reasons: the disconnect may free the session whose
    // UserName is read here, and a reconnect waiting for the session should find the count already
    // lowered. Otherwise a user allowed one connection could be refused while resuming it.
    if (HoldsUserConnection) Server.Config().ReleaseUserConnection(session.UserName);
    Admin.DisconnectAdminSession(session);
  }
  HoldsUserConnection = false;
  // The session may have been freed, or may be resumed by another thread, so this one must not
  // keep the pointer.
  Session = nullptr;
}

// ---------------------------------------------------------------------------------
// Items

std::vector<std::string> TAdminThread::ReadNames() {
  const uint32_t count = Request().ReadU32();
  // Each name is an item of at least four bytes: a count beyond what is left is a lie.
  const int64_t left = int64_t(message_header::kSize) + Request().GetPayloadLength() -
                       Request().GetPosition();
  // With 20 bytes left, 5 names pass and 6 are refused, as 24 is more than 20. The product is
  // taken in 64 bits because a count of 1073741824 times 4 would wrap to 0 in 32 bits. The test
  // comes before reserve, so a false count cannot ask for a huge allocation.
  if (int64_t(count) * 4 > left) RaiseError(VIZARA_REMOTEINVREQUEST);
  std::vector<std::string> names;
  names.reserve(count);
  for (uint32_t i = 0; i < count; ++i) names.push_back(CutShort(Request().ReadText()));
  return names;
}

// Writes the count and then the names, the layout that ReadNames expects.
void TAdminThread::WriteNames(const std::vector<std::string>& names) {
  Reply().AddU32(uint32_t(names.size()));
  for (const std::string& name : names) Reply().AddText(CutShort(name));
}

// Takes an item of exactly the size of a double; another length means that the client and this
// handler disagree about the layout, and the request is refused.
double TAdminThread::ReadDouble() {
  double value = 0;
  if (Request().ReadItem(&value, int32_t(sizeof value)) != int32_t(sizeof value))
    RaiseError(VIZARA_REMOTEINVREQUEST);
  return value;
}

void TAdminThread::WriteDouble(double value) { Reply().AddItem(&value, int32_t(sizeof value)); }

void TAdminThread::ReadFlags(uint8_t* flags, std::size_t count) {
  const std::vector<uint8_t> item = Request().ReadItem();
  // The target is an array of fixed size. A longer item would overrun it in the copy and a shorter
  // one would be read past its end, so the length has to match exactly.
  if (item.size() != count) RaiseError(VIZARA_REMOTEINVREQUEST);
  std::memcpy(flags, item.data(), count);
}

// Shared by AddEvent and ModifyEvent. GetEvent writes the same fields in the same order, so a
// change here has to be made there too.
void TAdminThread::ReadSchedule(TEventSchedule& schedule) {
  schedule.RunKind = Request().ReadByte();
  schedule.StartDate = ReadDouble();
  schedule.EndDate = ReadDouble();
  schedule.StartTime = ReadDouble();
  schedule.EndTime = ReadDouble();
  schedule.Interval = Request().ReadU16();
  ReadFlags(schedule.DayFlags.data(), schedule.DayFlags.size());
  schedule.DayOfMonth = Request().ReadByte();
  schedule.OrdinalWeekday = Request().ReadByte();
  ReadFlags(schedule.MonthFlags.data(), schedule.MonthFlags.size());
}

// The answer of requests for which success is all there is to tell.
void TAdminThread::ReplyEmpty() {
  BeginReply();
  EncodeReply();
}

// ---------------------------------------------------------------------------------
// Dispatch

void TAdminThread::DispatchLoggedIn(uint16_t code) {
  using THandler = void (TAdminThread::*)();
  // Pairs a request code with the member function that serves it.
  struct TEntry {
    uint16_t Code;
    THandler Handler;
  };
  // Built once and shared by all admin threads, which only read it. A new request needs a row
  // here; without one its code is answered as an invalid request.
  static const TEntry kHandlers[] = {
      {REQUEST_LOGOUT, &TAdminThread::Logout},
      {REQUEST_SESSIONPARAMS, &TAdminThread::SessionParams},
      {REQUEST_GETUSERNAMES, &TAdminThread::GetUserNames},
      {REQUEST_ADDUSER, &TAdminThread::AddUser},
      {REQUEST_MODIFYUSER, &TAdminThread::ModifyUser},
      {REQUEST_DELETEUSER, &TAdminThread::DeleteUser},
      {REQUEST_GETUSER, &TAdminThread::GetUser},
      {REQUEST_GETDBNAMES, &TAdminThread::GetDatabaseNames},
      {REQUEST_GETPROCNAMES, &TAdminThread::GetProcedureNames},
      {REQUEST_ADDDB, &TAdminThread::AddDatabase},
      {REQUEST_ADDPROC, &TAdminThread::AddProcedure},
      {REQUEST_MODIFYDB, &TAdminThread::ModifyDatabase},
      {REQUEST_MODIFYPROC, &TAdminThread::ModifyProcedure},
      {REQUEST_DELETEDB, &TAdminThread::DeleteDatabase},
      {REQUEST_DELETEPROC, &TAdminThread::DeleteProcedure},
      {REQUEST_GETDB, &TAdminThread::GetDatabase},
      {REQUEST_GETPROC, &TAdminThread::GetProcedure},
      {REQUEST_GETDBUSERNAMES, &TAdminThread::GetDatabaseUserNames},
      {REQUEST_GETPROCUSERNAMES, &TAdminThread::GetProcedureUserNames},
      {REQUEST_ADDDBUSER, &TAdminThread::AddDatabaseUser},
      {REQUEST_ADDPROCUSER, &TAdminThread::AddProcedureUser},
      {REQUEST_MODIFYDBUSER, &TAdminThread::ModifyDatabaseUser},
      {REQUEST_MODIFYPROCUSER, &TAdminThread::ModifyProcedureUser},
      {REQUEST_DELETEDBUSER, &TAdminThread::DeleteDatabaseUser},
      {REQUEST_DELETEPROCUSER, &TAdminThread::DeleteProcedureUser},
      {REQUEST_GETDBUSER, &TAdminThread::GetDatabaseUser},
      {REQUEST_GETPROCUSER, &TAdminThread::GetProcedureUser},
      {REQUEST_GETEVENTNAMES, &TAdminThread::GetEventNames},
      {REQUEST_ADDEVENT, &TAdminThread::AddEvent},
      {REQUEST_MODIFYEVENT, &TAdminThread::ModifyEvent},
      {REQUEST_DELETEEVENT, &TAdminThread::DeleteEvent},
      {REQUEST_GETEVENT, &TAdminThread::GetEvent},
      {REQUEST_MODIFYCONFIG, &TAdminThread::ModifySettings},
      {REQUEST_GETCONFIG, &TAdminThread::GetSettings},
      {REQUEST_GETLOGCOUNT, &TAdminThread::GetLogCount},
      {REQUEST_GETLOGRECORD, &TAdminThread::GetLogRecord},
      {REQUEST_GETSERVERNAME, &TAdminThread::GetServerName},
      {REQUEST_GETSERVERDESC, &TAdminThread::GetServerDescription},
      {REQUEST_STARTSERVER, &TAdminThread::StartServer},
      {REQUEST_STOPSERVER, &TAdminThread::StopServer},
      {REQUEST_GETUPTIME, &TAdminThread::GetUptime},
      {REQUEST_GETMEMORYUSAGE, &TAdminThread::GetMemoryUsage},
      {REQUEST_GETMAINPORT, &TAdminThread::GetMainPort},
      {REQUEST_GETADMINPORT, &TAdminThread::GetAdminPort},
      {REQUEST_GETMAINADDRESS, &TAdminThread::GetMainAddress},
      {REQUEST_GETADMINADDRESS, &TAdminThread::GetAdminAddress},
      {REQUEST_GETSESSIONS, &TAdminThread::GetSessionCount},
      {REQUEST_GETCONNECTEDSESSIONS, &TAdminThread::GetConnectedSessionCount},
      {REQUEST_GETSESSIONINFO, &TAdminThread::GetSessionInfo},
      {REQUEST_DISCONNECTSESSION, &TAdminThread::DisconnectSession},
      {REQUEST_REMOVESESSION, &TAdminThread::RemoveSession},
      {REQUEST_GETDATETIME, &TAdminThread::GetDateTime},
      {REQUEST_GETUTCDATETIME, &TAdminThread::GetUTCDateTime},
  };
  for (const TEntry& entry : kHandlers) {
    if (entry.Code != code) continue;
    // Catching here lets handlers simply raise on bad items or failed operations, and keeps the
    // exception from leaving the dispatcher.
    try {
      (this->*entry.Handler)();
    } catch (const std::exception& error) {
      // An engine error as itself, anything else as 11279.
      SendErrorReply(error);
    }
    return;
  }
  // Reached only when no row of the table has the code.
  SendInvalidRequest();
}

// ---------------------------------------------------------------------------------
// Connection and login

void TAdminThread::Connect() {
  if (RefuseSecondConnect()) return;
  // Each later step runs only while the result is 0, so the first failure is the code that the
  // client receives.
  uint16_t result = ReadConnectItems();
  if (result == 0) result = CheckConnect(true, "Admin connection");
  if (result == 0) {
    // The session is made before the reply goes out, but it is not logged in yet: if the
    // connection ends now, it is freed and not kept as dead.
    Admin.AddAdminSession(*this);
    Log(kLogInformation, log_category::kConnectionAccepted, "Admin connection accepted");
  }
  SendConnectReply(result);
}

void TAdminThread::Reconnect() {
  if (RefuseSecondConnect()) return;
  // Filled by ReadConnectItems with the ID of the session that the client wants back.
  uint32_t wanted = 0;
  uint16_t result = ReadConnectItems(&wanted);
  if (result == 0) result = CheckReconnect(true, "Admin re-connection", wanted);
  if (result == 0) {
    // The attempt may have to be repeated: when the session still hangs on an older connection,
    // ReconnectAdminSession shuts that socket down, sets retry and fails until the older thread
    // has let go.
    result = RetryReconnect(
        [&](bool& retry) { return Admin.ReconnectAdminSession(*this, wanted, retry); });
    if (result != 0) {
      Log(kLogWarning, log_category::kSessionNotFound,
          "Admin re-connection rejected, session not found", wanted, {});
    } else if (Server.Config().AcquireUserConnection(GetUserName())) {
      // The resumed session needs a count of its own, because the older connection released its
      // count when it ended.
      HoldsUserConnection = true;
      Log(kLogInformation, log_category::kReconnectionAccepted, "Admin re-connection accepted");
    } else {
      // The session is attached by now although the connection is refused. HoldsUserConnection
      // stays false, so EndConnection releases nothing and leaves the session in the list as dead,
      // open to a later reconnect.
      result = VIZARA_REMOTEMAXCONNECT;
      Log(kLogWarning, log_category::kConnectionRejected,
          "Connection rejected, max user connections reached");
    }
  }
  BeginReply(result);
  EncodeReply();
  if (result != 0) CloseAfterReply = true;
}

// Checks the credentials, then the administrator right, then the user's connection limit, and
// marks the session as logged in when all three pass.
void TAdminThread::Login() {
  if (LoggedIn()) {
    // A second login would count a second user connection for one session.
    SendInvalidRequest();
    return;
  }
  // No reply is sent in this case; the request is still wiped because it carries the login block.
  if (!AwaitLoginTurn()) {
    Request().Wipe();
    return;
  }
  uint16_t result = 0;
  std::string user;
  std::string password;
  // Whatever is wrong with the block ends as an invalid login. The client gets the same code for a
  // damaged block as for a wrong password.
  try {
    const uint32_t size = Request().ReadU32();
    std::vector<uint8_t> block = Request().ReadItem();
    // The size sent ahead of the block must equal its real length; a mismatch raises here and is
    // caught just below.
    if (block.size() != size) RaiseError(VIZARA_UNCOMPRESS);
    ReadLoginBlock(Server.GetEngine(), *ConnectionCipher(), block, user, password);
  } catch (const std::exception&) {
    result = VIZARA_REMOTEINVLOGIN;
  }
  // Done on both paths, after a good block as well as after a failed one, once nothing more is
  // read from the request.
  Request().Wipe();
  const uint32_t id = Session->SessionID;
  // The order of the branches matters. After a failed read CheckLogin is skipped, so half-read
  // credentials are not tried. The administrator test follows the password test, so only someone
  // with valid credentials learns that the user is no administrator. AcquireUserConnection comes
  // last because it takes a count, which a later refusal would have to give back.
  if (result != 0 || !Server.Config().CheckLogin(user, password)) {
    result = VIZARA_REMOTEINVLOGIN;
    Log(kLogWarning, log_category::kInvalidLogin, "Invalid admin login", id, user);
  } else if (!Server.Config().IsAdministrator(user)) {
    result = VIZARA_REMOTENOTADMIN;
    Log(kLogWarning, log_category::kInvalidLogin, "Invalid admin login", id, user);
  } else if (!Server.Config().AcquireUserConnection(user)) {
    result = VIZARA_REMOTEMAXCONNECT;
    Log(kLogWarning, log_category::kConnectionRejected,
        "Connection rejected, max user connections reached", id, user);
  } else {
    // From here on either Logout or EndConnection must release the count; the flag keeps them from
    // both doing it.
    HoldsUserConnection = true;
    Admin.LoginAdminSession(AdminSession(), user);
    Log(kLogInformation, log_category::kLogin, "Admin login");
  }
  std::fill(password.begin(), password.end(), '\0');
  // A refusal for the connection limit is reported neither as success nor as failure: the
  // credentials were right, yet nobody was logged in.
  if (result != VIZARA_REMOTEMAXCONNECT) LoginOutcome(result == 0);
  BeginReply(result);
  EncodeReply();
}

void TAdminThread::Logout() {
  Log(kLogInformation, log_category::kLogout, "Logout");
  TAdminSession& session = AdminSession();
  // The user name lives in the session, so the count is released before RemoveAdminSession frees
  // it.
  if (HoldsUserConnection) Server.Config().ReleaseUserConnection(session.UserName);
  HoldsUserConnection = false;
  // Closes this connection: no reply goes out.
  Admin.RemoveAdminSession(session);
  // The pointer is dead now. Null also makes EndConnection skip its release and disconnect.
  Session = nullptr;
}

// Reports success without reading any item or changing anything.
void TAdminThread::SessionParams() { ReplyEmpty(); }

// ---------------------------------------------------------------------------------
// Users

void TAdminThread::GetUserNames() {
  std::vector<std::string> names;
  // The names are fetched before the reply is begun, so an error raised by the configuration finds
  // no half-built answer. Most handlers below keep this order.
  Configuration().GetUserNames(names);
  BeginReply();
  WriteNames(names);
  EncodeReply();
}

void TAdminThread::AddUser() {
  // Cut before the test and the call, so the name that is checked, stored and reported in an error
  // is the same one.
  const std::string name = CutShort(Request().ReadText());
  if (name.empty()) RaiseError(VIZARA_REMOTEINVUSER);
  const std::string password = Request().ReadText();
  const std::string description = Request().ReadText();
  const bool administrator = Request().ReadByte() != 0;
  // Older clients do not send this item, and reading it anyway would run past their request; they
  // get the default limit.
  const uint16_t maxConnections = ClientVersion >= kVersionUserMaxConnections
                                      ? Request().ReadU16()
                                      : kDefaultUserMaxConnections;
  // False is taken to mean that the name exists already.
  if (!Configuration().AddUser(name, password, description, administrator, maxConnections))
    RaiseUser(VIZARA_REMOTEDUPUSER, name);
  ReplyEmpty();
}

void TAdminThread::ModifyUser() {
  const std::string name = CutShort(Request().ReadText());
  if (name.empty()) RaiseError(VIZARA_REMOTEINVUSER);
  const std::string password = Request().ReadText();
  const std::string description = Request().ReadText();
  const bool administrator = Request().ReadByte() != 0;
  // A request from an older client carries no limit, so the default is passed to the configuration
  // along with the other values.
  const uint16_t maxConnections = ClientVersion >= kVersionUserMaxConnections
                                      ? Request().ReadU16()
                                      : kDefaultUserMaxConnections;
  // Here false means that there is no such user, the reverse of AddUser.
  if (!Configuration().ModifyUser(name, password, description, administrator, maxConnections))
    RaiseUser(VIZARA_REMOTENOUSER, name);
  ReplyEmpty();
}

void TAdminThread::DeleteUser() {
  const std::string name = Request().ReadText();
  if (!Configuration().DeleteUser(name)) RaiseUser(VIZARA_REMOTENOUSER, name);
  ReplyEmpty();
}

void TAdminThread::GetUser() {
  const std::string name = Request().ReadText();
  TConfigUserInfo user;
  if (!Configuration().GetUser(name, user)) RaiseUser(VIZARA_REMOTENOUSER, name);
  // The items follow the order in which AddUser reads them after the name.
  BeginReply();
  Reply().AddText(user.Password);
  Reply().AddText(user.Description);
  Reply().AddByte(user.Administrator ? 1 : 0);
  // Sent last and only to clients that know it; for an older client the reply ends with the
  // administrator byte.
  if (ClientVersion >= kVersionUserMaxConnections) Reply().AddU16(user.MaxConnections);
  EncodeReply();
  std::fill(user.Password.begin(), user.Password.end(), '\0');
}

// ---------------------------------------------------------------------------------
// Databases and procedures

void TAdminThread::GetDatabaseNames() {
  std::vector<std::string> names;
  Configuration().GetDatabaseNames(GetUserName(), false, names);
  BeginReply();
  WriteNames(names);
  EncodeReply();
}

void TAdminThread::GetProcedureNames() {
  std::vector<std::string> names;
  Configuration().GetProcedureNames(GetUserName(), true, names);
  BeginReply();
  WriteNames(names);
  EncodeReply();
}

void TAdminThread::AddDatabase() {
  const std::string name = CutShort(Request().ReadText());
  // Reserved names are refused with the same code as an empty one, before the configuration is
  // asked.
  if (name.empty() || IsReservedDatabaseName(name)) RaiseDatabase(VIZARA_REMOTEINVDB, name);
  const std::string description = Request().ReadText();
  const std::string directory = Request().ReadText();
  bool invalidDirectory = false;
  // False has two causes, and invalidDirectory tells them apart: set, the directory was refused;
  // clear, the name is taken. The error names the database in both cases.
  if (!Configuration().AddDatabase(name, description, directory, invalidDirectory))
    RaiseDatabase(invalidDirectory ? VIZARA_REMOTEINVDB : VIZARA_REMOTEDUPDB, name);
  ReplyEmpty();
}

void TAdminThread::AddProcedure() {
  const std::string name = CutShort(Request().ReadText());
  // An empty name gives 11299, a name already taken 11301 below. Procedures have no reserved
  // names.
  if (name.empty()) RaiseProcedure(kInvalidProcedure, name);
  const std::string description = Request().ReadText();
  if (!Configuration().AddProcedure(name, description))
    RaiseProcedure(kDuplicateProcedure, name);
  ReplyEmpty();
}

void TAdminThread::ModifyDatabase() {
  const std::string name = Request().ReadText();
  const std::string description = Request().ReadText();
  const std::string directory = Request().ReadText();
  bool invalidDirectory = false;
  // As in AddDatabase the flag separates the two causes, but when it is clear the database was not
  // found.
  if (!Configuration().ModifyDatabase(name, description, directory, invalidDirectory))
    RaiseDatabase(invalidDirectory ? VIZARA_REMOTEINVDB : VIZARA_REMOTENODB, name);
  ReplyEmpty();
}

void TAdminThread::ModifyProcedure() {
  const std::string name = Request().ReadText();
  const std::string description = Request().ReadText();
  if (!Configuration().ModifyProcedure(name, description)) RaiseProcedure(kNoProcedure, name);
  ReplyEmpty();
}

void TAdminThread::DeleteDatabase() {
  const std::string name = Request().ReadText();
  if (!Configuration().DeleteDatabase(name)) RaiseDatabase(VIZARA_REMOTENODB, name);
  ReplyEmpty();
}

void TAdminThread::DeleteProcedure() {
  const std::string name = Request().ReadText();
  if (!Configuration().DeleteProcedure(name)) RaiseProcedure(kNoProcedure, name);
  ReplyEmpty();
}

void TAdminThread::GetDatabase() {
  const std::string name = Request().ReadText();
  std::string description;
  std::string directory;
  // The output strings are used only after success; on failure the error leaves before a reply is
  // begun.
  if (!Configuration().GetDatabase(name, description, directory))
    RaiseDatabase(VIZARA_REMOTENODB, name);
  BeginReply();
  Reply().AddText(description);
  Reply().AddText(directory);
  EncodeReply();
}

void TAdminThread::GetProcedure() {
  const std::string name = Request().ReadText();
  std::string description;
  if (!Configuration().GetProcedure(name, description)) RaiseProcedure(kNoProcedure, name);
  BeginReply();
  Reply().AddText(description);
  EncodeReply();
}

void TAdminThread::GetDatabaseUserNames() {
  const std::string name = Request().ReadText();
  std::vector<std::string> names;
  // An unknown database is an error, while a known one without users gives a reply with a count of
  // 0.
  if (!Configuration().GetDatabaseUserNames(name, names)) RaiseDatabase(VIZARA_REMOTENODB, name);
  BeginReply();
  WriteNames(names);
  EncodeReply();
}

void TAdminThread::GetProcedureUserNames() {
  const std::string name = Request().ReadText();
  std::vector<std::string> names;
  if (!Configuration().GetProcedureUserNames(name, names)) RaiseProcedure(kNoProcedure, name);
  BeginReply();
  WriteNames(names);
  EncodeReply();
}

namespace {

// Asks for the database and throws the details away. The callers use it after an operation has
// failed, so its answer selects the error code and does not affect the outcome.
bool DatabaseExists(TConfiguration& configuration, const std::string& name) {
  std::string description;
  std::string directory;
  return configuration.GetDatabase(name, description, directory);
}

// The counterpart of DatabaseExists for procedures, used in the same way.
bool ProcedureExists(TConfiguration& configuration, const std::string& name) {
  std::string description;
  return configuration.GetProcedure(name, description);
}

}  // namespace

void TAdminThread::AddDatabaseUser() {
  const std::string database = Request().ReadText();
  const std::string pattern = CutShort(Request().ReadText());
  // An empty pattern is refused before the rights are read; the rest of the request does not
  // matter once it has failed.
  if (pattern.empty()) RaiseDatabase(VIZARA_REMOTEINVDBUSER, database, pattern);
  const uint32_t rights = Request().ReadU32();
  TConfiguration& configuration = Configuration();
  // The configuration reports just a failure, so the cause is found afterwards: if the database
  // exists, the pattern must be there already; if not, the database is what is missing.
  if (!configuration.AddDatabaseUser(database, pattern, rights))
    RaiseDatabase(DatabaseExists(configuration, database) ? VIZARA_REMOTEDUPDBUSER
                                                          : VIZARA_REMOTENODB,
                  database, pattern);
  ReplyEmpty();
}

void TAdminThread::AddProcedureUser() {
  const std::string procedure = Request().ReadText();
  const std::string pattern = CutShort(Request().ReadText());
  if (pattern.empty()) RaiseProcedure(kInvalidProcedureUser, procedure, pattern);
  const uint32_t rights = Request().ReadU32();
  TConfiguration& configuration = Configuration();
  // Gives 11304 when the procedure exists and so already has the pattern, and 11300 when there is
  // no such procedure.
  if (!configuration.AddProcedureUser(procedure, pattern, rights))
    RaiseProcedure(ProcedureExists(configuration, procedure) ? kDuplicateProcedureUser
                                                             : kNoProcedure,
                   procedure, pattern);
  ReplyEmpty();
}

void TAdminThread::ModifyDatabaseUser() {
  const std::string database = Request().ReadText();
  const std::string pattern = Request().ReadText();
  const uint32_t rights = Request().ReadU32();
  TConfiguration& configuration = Configuration();
  // An existing database means here that the pattern was not found in it, not that it is a
  // duplicate.
  if (!configuration.ModifyDatabaseUser(database, pattern, rights))
    RaiseDatabase(DatabaseExists(configuration, database) ? VIZARA_REMOTENODBUSER
                                                          : VIZARA_REMOTENODB,
                  database, pattern);
  ReplyEmpty();
}

void TAdminThread::ModifyProcedureUser() {
  const std::string procedure = Request().ReadText();
  const std::string pattern = Request().ReadText();
  const uint32_t rights = Request().ReadU32();
  TConfiguration& configuration = Configuration();
  // Gives 11303 for a missing pattern and 11300 for a missing procedure; the same pair serves the
  // delete and the get below.
  if (!configuration.ModifyProcedureUser(procedure, pattern, rights))
    RaiseProcedure(ProcedureExists(configuration, procedure) ? kNoProcedureUser : kNoProcedure,
                   procedure, pattern);
  ReplyEmpty();
}

void TAdminThread::DeleteDatabaseUser() {
  const std::string database = Request().ReadText();
  const std::string pattern = Request().ReadText();
  TConfiguration& configuration = Configuration();
  // The pattern is compared as sent, without the cut that AddDatabaseUser makes.
  if (!configuration.DeleteDatabaseUser(database, pattern))
    RaiseDatabase(DatabaseExists(configuration, database) ? VIZARA_REMOTENODBUSER
                                                          : VIZARA_REMOTENODB,
                  database, pattern);
  ReplyEmpty();
}

void TAdminThread::DeleteProcedureUser() {
  const std::string procedure = Request().ReadText();
  const std::string pattern = Request().ReadText();
  TConfiguration& configuration = Configuration();
  if (!configuration.DeleteProcedureUser(procedure, pattern))
    RaiseProcedure(ProcedureExists(configuration, procedure) ? kNoProcedureUser : kNoProcedure,
                   procedure, pattern);
  ReplyEmpty();
}

void TAdminThread::GetDatabaseUser() {
  const std::string database = Request().ReadText();
  const std::string pattern = Request().ReadText();
  TConfiguration& configuration = Configuration();
  uint32_t rights = 0;
  if (!configuration.GetDatabaseUser(database, pattern, rights))
    RaiseDatabase(DatabaseExists(configuration, database) ? VIZARA_REMOTENODBUSER
                                                          : VIZARA_REMOTENODB,
                  database, pattern);
  BeginReply();
  // Sent with the same 32-bit width that the add and modify requests read.
  Reply().AddU32(rights);
  EncodeReply();
}

void TAdminThread::GetProcedureUser() {
  const std::string procedure = Request().ReadText();
  const std::string pattern = Request().ReadText();
  TConfiguration& configuration = Configuration();
  uint32_t rights = 0;
  // Rights of 0 are a valid answer, so a missing entry is told by the return value and not by the
  // number.
  if (!configuration.GetProcedureUser(procedure, pattern, rights))
    RaiseProcedure(ProcedureExists(configuration, procedure) ? kNoProcedureUser : kNoProcedure,
                   procedure, pattern);
  BeginReply();
  Reply().AddU32(rights);
  EncodeReply();
}

// ---------------------------------------------------------------------------------
// Events

void TAdminThread::GetEventNames() {
  std::vector<std::string> names;
  Configuration().GetEventNames(names);
  BeginReply();
  WriteNames(names);
  EncodeReply();
}

void TAdminThread::AddEvent() {
  const std::string name = CutShort(Request().ReadText());
  if (name.empty()) RaiseEvent(kInvalidEvent, name);
  const std::string description = Request().ReadText();
  TEventSchedule schedule;
  // The schedule is read completely before the event is added, so a malformed one raises and
  // leaves the configuration as it was.
  ReadSchedule(schedule);
  if (!Configuration().AddEvent(name, description, schedule)) RaiseEvent(kDuplicateEvent, name);
  ReplyEmpty();
}

void TAdminThread::ModifyEvent() {
  const std::string name = Request().ReadText();
  const std::string description = Request().ReadText();
  TEventSchedule schedule;
  ReadSchedule(schedule);
  // Replaces description and schedule together; a client that wants to change one field has to
  // send the others as well. An unknown name gives 11306.
  if (!Configuration().ModifyEvent(name, description, schedule)) RaiseEvent(kNoEvent, name);
  ReplyEmpty();
}

void TAdminThread::DeleteEvent() {
  const std::string name = Request().ReadText();
  if (!Configuration().DeleteEvent(name)) RaiseEvent(kNoEvent, name);
  ReplyEmpty();
}

void TAdminThread::GetEvent() {
  const std::string name = Request().ReadText();
  TConfigEventInfo event;
  if (!Configuration().GetEvent(name, event)) RaiseEvent(kNoEvent, name);
  const TEventSchedule& schedule = event.Schedule;
  // After the description come the fields in the order of ReadSchedule, so a client can use one
  // layout for both directions.
  BeginReply();
  Reply().AddText(event.Description);
  Reply().AddByte(schedule.RunKind);
  WriteDouble(schedule.StartDate);
  WriteDouble(schedule.EndDate);
  WriteDouble(schedule.StartTime);
  WriteDouble(schedule.EndTime);
  Reply().AddU16(schedule.Interval);
  Reply().AddItem(schedule.DayFlags.data(), int32_t(schedule.DayFlags.size()));
  Reply().AddByte(schedule.DayOfMonth);
  Reply().AddByte(schedule.OrdinalWeekday);
  Reply().AddItem(schedule.MonthFlags.data(), int32_t(schedule.MonthFlags.size()));
  // Found only in this reply: neither AddEvent nor ModifyEvent reads a last run from the client.
  WriteDouble(event.LastRun);
  EncodeReply();
}

// ---------------------------------------------------------------------------------
// Settings and log

void TAdminThread::ModifySettings() {
  // Collected in a local object first. A request that breaks off or has a wrong item raises before
  // anything is applied, so the settings change together or not at all.
  TConfigSettings settings;
  settings.DenyLogins = Request().ReadByte() != 0;
  settings.MaxConnections = Request().ReadU16();
  settings.ConnectionTimeout = Request().ReadU16();
  settings.DeadSessionInterval = Request().ReadU16();
  settings.DeadSessionExpiry = Request().ReadU16();
  settings.MaxDeadSessions = Request().ReadU16();
  settings.TempDirectory = Request().ReadText();
  // Two lists in a row, each with its own count in front; swapping the two reads would exchange
  // the authorized and the blocked addresses.
  settings.AuthorizedAddresses = ReadNames();
  settings.BlockedAddresses = ReadNames();
  // A value below the minimum is raised to it without an error; larger ones stay as sent.
  settings.ConnectionTimeout = std::max(settings.ConnectionTimeout, kMinConnectionTimeout);
  Configuration().ModifySettings(settings);
  // The running server is told separately, after the settings were accepted: if ModifySettings
  // raises, the old interval stays in force.
  Server.SetSweepInterval(settings.DeadSessionInterval);
  ReplyEmpty();
}

void TAdminThread::GetSettings() {
  TConfigSettings settings;
  Configuration().GetSettings(settings);
  // The items have the order and widths that ModifySettings reads, so the two methods must be
  // changed together.
  BeginReply();
  Reply().AddByte(settings.DenyLogins ? 1 : 0);
  Reply().AddU16(settings.MaxConnections);
  Reply().AddU16(settings.ConnectionTimeout);
  Reply().AddU16(settings.DeadSessionInterval);
  Reply().AddU16(settings.DeadSessionExpiry);
  Reply().AddU16(settings.MaxDeadSessions);
  Reply().AddText(settings.TempDirectory);
  WriteNames(settings.AuthorizedAddresses);
  WriteNames(settings.BlockedAddresses);
  EncodeReply();
}

void TAdminThread::GetLogCount() {
  const int32_t count = Server.GetLogCount();
  BeginReply();
  Reply().AddI32(count);
  EncodeReply();
}

void TAdminThread::GetLogRecord() {
  const int32_t number = Request().ReadI32();
  TLogRecord record;
  Server.GetLogRecord(number, record);
  BeginReply();
  // The record goes out as one item of raw bytes; its fields are not taken apart here.
  Reply().AddItem(record.Bytes.data(), int32_t(record.Bytes.size()));
  EncodeReply();
}

// ---------------------------------------------------------------------------------
// Server

void TAdminThread::GetServerName() {
  BeginReply();
  Reply().AddText(Server.GetServerName());
  EncodeReply();
}

void TAdminThread::GetServerDescription() {
  BeginReply();
  Reply().AddText(Server.GetServerDescription());
  EncodeReply();
}

void TAdminThread::StartServer() {
  // Concerns the main listener. The admin listener that carries this request is a separate one, so
  // the administrator stays connected across a stop and a start.
  Server.StartServer();
  ReplyEmpty();
}

void TAdminThread::StopServer() {
  Server.StopServer();
  ReplyEmpty();
}

void TAdminThread::GetUptime() {
  const int64_t uptime = Server.GetUptime();
  BeginReply();
  Reply().AddI64(uptime);
  EncodeReply();
}

void TAdminThread::GetMemoryUsage() {
  BeginReply();
  WriteDouble(0);
  EncodeReply();
}

void TAdminThread::GetMainPort() {
  const int32_t bound = Server.GetMainPort();
  BeginReply();
  // A bound port of 0 means that nothing is bound, and the configured port is sent instead. If
  // 40123 is bound while 0 is configured, the reply is 40123.
  Reply().AddI32(bound != 0 ? bound : Server.GetParams().ServerMainPort);
  EncodeReply();
}

void TAdminThread::GetAdminPort() {
  // Asks the admin server, which gives 0 when it has no listener; the fallback is the same as in
  // GetMainPort.
  const int32_t bound = Admin.GetPort();
  BeginReply();
  Reply().AddI32(bound != 0 ? bound : Server.GetParams().ServerAdminPort);
  EncodeReply();
}

void TAdminThread::GetMainAddress() {
  BeginReply();
  // The address comes from the parameters, not from the listener, so it is the configured one
  // whether or not the server runs.
  Reply().AddText(Server.GetParams().ServerMainAddress);
  EncodeReply();
}

void TAdminThread::GetAdminAddress() {
  BeginReply();
  Reply().AddText(Server.GetParams().ServerAdminAddress);
  EncodeReply();
}

void TAdminThread::GetSessionCount() {
  const int32_t count = Server.GetSessionCount();
  BeginReply();
  Reply().AddI32(count);
  EncodeReply();
}

void TAdminThread::GetConnectedSessionCount() {
  // A stopped server is not asked for its connected sessions and counts as having none;
  // GetSessionCount makes no such distinction.
  const int32_t count = Server.Stopped() ? 0 : Server.GetConnectedSessionCount();
  BeginReply();
  Reply().AddI32(count);
  EncodeReply();
}

void TAdminThread::GetSessionInfo() {
  const int32_t number = Request().ReadI32();
  TSessionInfo info;
  const bool found = Server.GetSessionInfo(number, info);
  BeginReply();
  // This byte tells the client whether more follows. For a number without a session it is 0 and
  // the reply ends here, so that a session which vanished while the client walks through the
  // numbers is no error.
  Reply().AddByte(found ? 1 : 0);
  if (found) {
    Reply().AddU32(info.SessionID);
    WriteDouble(info.CreationTime);
    WriteDouble(info.LastConnectTime);
    Reply().AddText(info.UserName);
    Reply().AddText(info.CurrentAddress);
    Reply().AddByte(info.Encrypted ? 1 : 0);
    Reply().AddText(info.LastAddress);
  }
  EncodeReply();
}

void TAdminThread::DisconnectSession() {
  const uint32_t id = Request().ReadU32();
  // The outcome travels as a byte in a successful reply: an ID for which nothing was done gives 0
  // and raises no error.
  const bool done = Server.DisconnectSessionByID(id);
  BeginReply();
  Reply().AddByte(done ? 1 : 0);
  EncodeReply();
}

void TAdminThread::RemoveSession() {
  const uint32_t id = Request().ReadU32();
  // Reports its outcome in the same way as DisconnectSession.
  const bool done = Server.RemoveSessionByID(id);
  BeginReply();
  Reply().AddByte(done ? 1 : 0);
  EncodeReply();
}

void TAdminThread::GetDateTime() {
  BeginReply();
  // Sent as a double, the form that the dates of schedules and sessions have on the wire as well.
  WriteDouble(Server.Now());
  EncodeReply();
}

void TAdminThread::GetUTCDateTime() {
  BeginReply();
  WriteDouble(Server.GetUTCDateTime());
  EncodeReply();
}

}  // namespace vizara::server
