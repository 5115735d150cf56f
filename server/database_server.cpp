/*
 * Keeps the list of client sessions and runs what serves them: the main and admin listeners, the
 * sweep of dead sessions, the scheduled events and the log. The constructor builds these parts but
 * opens no port; StartServer and StartAdminServer do that. A connection thread enters through
 * AddSession, LoginSession or ReconnectSession and leaves through DisconnectSession or
 * RemoveSession. A logged-in session outlives its connection, so a client can come back to it
 * until the sweep removes it. SessionLock guards the list, and methods ending in Locked expect
 * their caller to hold it.
 */
#include "server/database_server.h"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/date_time.h"
#include "engine/core/local_clock.h"
#include "engine/core/md5.h"
#include "platform/short_string.h"
#include "platform/strings.h"
#include "platform/system.h"
#include "server/admin/admin_server.h"
#include "server/connection_thread.h"
#include "server/events/scheduled_events.h"
#include "server/file_configuration.h"
#include "server/memory_configuration.h"
#include "server/server_listener.h"
#include "server/server_session.h"
#include "server/server_thread.h"

namespace vizara::server {

namespace {

// Guards the factory itself, not the calls made through it.
std::mutex gFactoryLock;

// The static lives inside a function so that it is constructed at its first use, even if another
// file sets the factory while its own statics are being initialised.
TConfigurationFactory& Factory() {
  static TConfigurationFactory factory;
  return factory;
}

// The configuration of a server that has no configuration file behind it: every
// address may connect and the one user is the built-in administrator.
std::shared_ptr<IServerConfiguration> DefaultConfiguration() {
  auto made = std::make_shared<TMemoryConfiguration>();
  made->SetAddresses({"*"}, {});
  TMemoryConfiguration::TUser admin;
  admin.Name = "Admin";
  admin.Password = "KTPlume";
  admin.Administrator = true;
  made->AddUser(admin);
  return made;
}

// Compares byte by byte without regard to case. The sizes are compared first because std::equal is
// given no end for b. The casts are needed since tolower is undefined for negative char values.
bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Affects only servers constructed afterwards, because the constructor asks for the factory once.
void SetConfigurationFactory(TConfigurationFactory factory) {
  std::lock_guard<std::mutex> guard(gFactoryLock);
  Factory() = std::move(factory);
}

void RegisterDatabaseServer() {
  SetDataServerFactory([](TDataEngine& engine, const TServerStartupParams& params) {
    return std::unique_ptr<TDataServer>(new TDatabaseServer(engine, params));
  });
}

TDatabaseServer::TDatabaseServer(TDataEngine& engine, const TServerStartupParams& params,
                                 std::shared_ptr<IServerConfiguration> configuration)
    : Engine(engine), Params(params) {
  Params.ServerName = CutShort(Params.ServerName);
  Params.ServerDescription = CutShort(Params.ServerDescription);
  if (Params.ServerEncryptionPassword.empty())
    Params.ServerEncryptionPassword = Engine.DefaultEncryptionPassword;
  // The cipher's key is the 16-byte MD5 digest of the password, so its length does not depend on
  // the password's.
  TMD5Digest digest{};
  MD5DigestString(Params.ServerEncryptionPassword, digest);
  Cipher = Engine.CryptoInit(digest.data(), int32_t(digest.size()), nullptr);
  std::string fileName = Params.ServerConfigFileName.empty() ? std::string("dbsrvr")
                                                             : Params.ServerConfigFileName;
  fileName = ReplaceFileExt(fileName, ".scf", ".scf");
  const std::string password = Params.ServerConfigPassword.empty()
                                   ? Engine.DefaultEncryptionPassword
                                   : Params.ServerConfigPassword;
  // A configuration handed in by the caller wins; then comes the registered factory, and the
  // built-in default last.
  if (!configuration) {
    TConfigurationFactory factory;
    {
      // The factory is copied under the lock and called after its release, so one that runs long
      // or calls SetConfigurationFactory itself blocks nobody.
      std::lock_guard<std::mutex> guard(gFactoryLock);
      factory = Factory();
    }
    configuration = factory ? factory(*this, fileName, password) : DefaultConfiguration();
  }
  Configuration = std::move(configuration);
  // The listener calls this to make its connection threads. Each thread refers to this server, so
  // the destructor must end them before the members go.
  MainListener = std::make_unique<TServerListener>(
      [this]() -> std::unique_ptr<TBaseThread> { return std::make_unique<TServerThread>(*this); },
      Params.ServerMainThreadCacheSize);
  SweepTimer = std::make_unique<TThreadTimer>();
  SweepTimer->SetOnTimer([this](TThreadTimer*) { RemoveDeadSessions(); });
  // The timer takes milliseconds. A setting of 0 or less counts as 1 and gives 1000, so the sweep
  // never spins without a pause.
  SweepTimer->SetInterval(std::max(Configuration->GetSettings().DeadSessionInterval, 1) * 1000);
  SweepTimer->SetEnabled(true);
  AdminServer = std::make_unique<TAdminServer>(*this);
  // Scheduled events work on the configuration's file, so a server whose configuration is kept in
  // memory has none and Events stays null.
  if (auto* file = dynamic_cast<TFileConfiguration*>(Configuration.get())) {
    Events = std::make_unique<TScheduledEvents>(
        Engine, file->File(),
        [this](uint8_t type, const std::string& message) {
          LogListener(type, log_category::kScheduledEvent, message);
        },
        [this] { return Now(); });
    Events->StartTimer();
  }
}

// An exception leaving a destructor would end the process, so each step that may throw is caught
// and the next one still runs.
TDatabaseServer::~TDatabaseServer() {
  // Nothing may still use the configuration or the sessions when they are freed: the
  // admin threads, the sweep, the event threads and the main connection threads end
  // first.
  try {
    StopAdminServer();
  } catch (...) {
  }
  {
    // SetSweepInterval uses the timer under the same lock and tests it for null. The sweep itself
    // takes SessionLock, not this one, so a sweep in progress can finish.
    std::lock_guard<std::mutex> guard(SweepLock);
    SweepTimer.reset();
  }
  Events.reset();
  try {
    StopServer();
  } catch (...) {
  }
  try {
    Configuration->Save();
  } catch (...) {
  }
  FreeAllSessions();
  MainListener.reset();
  AdminServer.reset();
}

// ---------------------------------------------------------------------------------
// Clock

double TDatabaseServer::Now() const {
  // The replacement clock runs while ClockLock is held, so it must not call Now or SetClock.
  std::lock_guard<std::mutex> guard(ClockLock);
  return Clock ? Clock() : LocalNow();
}

void TDatabaseServer::SetClock(std::function<double()> clock) {
  std::lock_guard<std::mutex> guard(ClockLock);
  Clock = std::move(clock);
}

double TDatabaseServer::GetUTCDateTime() const { return NowUTC(); }

int64_t TDatabaseServer::GetUptime() const {
  // A stopped server answers -1, which cannot be confused with the 0 of one that has just started.
  if (IsStopped) return -1;
  return ElapsedSeconds(StartTime, Now());
}

// ---------------------------------------------------------------------------------
// Listener

std::string TDatabaseServer::ListenerText(const std::string& withAddress,
                                          const std::string& allAddresses) const {
  return ListenerText(withAddress, allAddresses, Params.ServerMainAddress, Params.ServerMainPort);
}

std::string TDatabaseServer::ListenerText(const std::string& withAddress,
                                          const std::string& allAddresses,
                                          const std::string& address, int32_t port) {
  // With an empty address the port follows allAddresses directly: port 9000 gives "Starting server
  // on all addresses and port 9000".
  std::string text;
  if (!address.empty()) {
    text = withAddress;
    text += address;
    text += " and port ";
  } else {
    text = allAddresses;
  }
  text += std::to_string(port);
  return text;
}

void TDatabaseServer::LogListener(uint8_t type, uint8_t category, const std::string& message) {
  TLogEntry entry;
  entry.EventType = type;
  entry.Category = category;
  entry.Message = message;
  // The time is left unset, so LogEvent stamps the entry with the server's clock.
  LogEvent(entry);
}

void TDatabaseServer::StartServer() {
  // Held through the whole start, so a start and a stop from two threads run one after the other.
  // Starting a running server does nothing and logs nothing.
  std::lock_guard<std::mutex> guard(ListenerLock);
  if (!IsStopped) return;
  LogListener(kLogInformation, log_category::kListenerStart,
              ListenerText("Starting server on address ",
                           "Starting server on all addresses and port "));
  try {
    MainListener->Start(Params.ServerMainAddress, Params.ServerMainPort);
  } catch (const std::exception& error) {
    LogListener(kLogError, log_category::kListenerStart,
                "Internal error starting server [" + std::string(error.what()) + "]");
    // IsStopped is still true here, so after a failed start StartServer can be called again.
    throw;
  }
  // Set before IsStopped is cleared, because GetUptime looks at IsStopped first and then relies on
  // the start time.
  StartTime = Now();
  IsStopped = false;
  if (Params.ServerEncryptionPassword == Engine.DefaultEncryptionPassword) {
    // Every copy of the engine knows that password: encrypted connections keep out
    // nobody who has one.
    LogListener(kLogWarning, log_category::kListenerStart,
                "The default encryption password is in force; encrypted connections are "
                "readable by anyone with a copy of the engine");
  }
  Engine.DoServerStart();
}

void TDatabaseServer::StopServer() {
  std::lock_guard<std::mutex> guard(ListenerLock);
  if (IsStopped) return;
  LogListener(kLogInformation, log_category::kListenerStop,
              ListenerText("Stopping server on address ",
                           "Stopping server on all addresses and port "));
  // Set before the listener ends its connections, so GetUptime already answers -1 while they are
  // closing.
  IsStopped = true;
  try {
    MainListener->Stop();
  } catch (const std::exception& error) {
    LogListener(kLogError, log_category::kListenerStop,
                "Internal error stopping server [" + std::string(error.what()) + "]");
    throw;
  }
  Engine.DoServerStop();
}

int32_t TDatabaseServer::GetMainPort() const { return MainListener->BoundPort(); }

void TDatabaseServer::StartAdminServer() {
  LogListener(kLogInformation, log_category::kListenerStart,
              ListenerText("Starting admin server on address ",
                           "Starting admin server on all addresses and port ",
                           Params.ServerAdminAddress, Params.ServerAdminPort));
  try {
    AdminServer->Start(Params.ServerAdminAddress, Params.ServerAdminPort,
                       Params.ServerAdminThreadCacheSize);
  } catch (const std::exception& error) {
    LogListener(kLogError, log_category::kListenerStart,
                "Internal error starting admin server [" + std::string(error.what()) + "]");
    throw;
  }
}

void TDatabaseServer::StopAdminServer() {
  // An admin server that is not running is left alone without a log entry, which lets the
  // destructor call this in any state.
  if (!AdminServer || !AdminServer->Active()) return;
  LogListener(kLogInformation, log_category::kListenerStop,
              ListenerText("Stopping admin server on address ",
                           "Stopping admin server on all addresses and port ",
                           Params.ServerAdminAddress, Params.ServerAdminPort));
  try {
    AdminServer->Stop();
  } catch (const std::exception& error) {
    LogListener(kLogError, log_category::kListenerStop,
                "Internal error stopping admin server [" + std::string(error.what()) + "]");
    throw;
  }
}

int32_t TDatabaseServer::GetAdminPort() const { return AdminServer->GetPort(); }

void TDatabaseServer::SetSweepInterval(int32_t seconds) {
  std::lock_guard<std::mutex> guard(SweepLock);
  // The timer is null once the destructor has dropped it; the call then has no effect.
  if (SweepTimer) SweepTimer->SetInterval(std::max(seconds, 1) * 1000);
}

// ---------------------------------------------------------------------------------
// Log

void TDatabaseServer::LogEvent(TLogEntry entry) {
  // Callers may already hold ListenerLock or SessionLock, and Now takes ClockLock inside. Locks
  // are thus taken in the order SessionLock, LogLock, ClockLock, and an engine log handler that
  // called back into a session method of this server could deadlock.
  std::lock_guard<std::mutex> guard(LogLock);
  // A time already set by the caller is kept; 0 means none was given.
  if (entry.DateTime == 0) entry.DateTime = Now();
  entry.RequestName = Engine.GetRequestName(entry.RequestCode);
  Engine.DoServerLogEvent(MakeLogRecord(entry));
}

int32_t TDatabaseServer::GetLogCount() {
  std::lock_guard<std::mutex> guard(LogLock);
  return Engine.DoServerLogCount();
}

void TDatabaseServer::GetLogRecord(int32_t number, TLogRecord& record) {
  std::lock_guard<std::mutex> guard(LogLock);
  Engine.DoServerLogRecord(number, record);
}

// ---------------------------------------------------------------------------------
// Sessions

uint32_t TDatabaseServer::NewSessionID() const {
  // Draws random numbers until one is neither 0 nor in use by a listed session. The caller holds
  // SessionLock and must list the session before releasing it, or another thread could draw the
  // same number.
  for (;;) {
    uint32_t id = 0;
    // Anything but four full bytes from the system call makes the draw fall back to random_device.
    if (::getrandom(&id, sizeof id, 0) != ssize_t(sizeof id)) {
      std::random_device device;
      id = device();
    }
    if (id != 0 && FindSessionLocked(id) == nullptr) return id;
  }
}

// The pointer is good only while the caller holds SessionLock, since another thread may free the
// session as soon as it is released. That is why ReleaseFromConnection looks it up again in each
// round.
TServerSession* TDatabaseServer::FindSessionLocked(uint32_t sessionID) const {
  for (const auto& session : Sessions)
    if (session->SessionID == sessionID) return session.get();
  return nullptr;
}

bool TDatabaseServer::CanAcceptLoginLocked() const {
  // Connections that have not logged in have a cap of their own at the listener;
  // only logged-in ones count here, so those can never keep a user out.
  int32_t loggedIn = 0;
  for (const auto& session : Sessions)
    if (session->HasThread() && session->LoggedIn()) ++loggedIn;
  // The newcomer is not in the count yet, hence the strict comparison: with a limit of 5, a login
  // that finds 4 is accepted and one that finds 5 is refused.
  return loggedIn < Configuration->GetSettings().MaxConnections;
}

uint16_t TDatabaseServer::AddSession(TServerThread& thread) {
  std::lock_guard<std::mutex> guard(SessionLock);
  auto session = std::make_unique<TServerSession>(*this, NewSessionID());
  // The reference survives the move into the list and later growth of the vector, because only the
  // owning pointers move, never the sessions.
  TServerSession& made = *session;
  Sessions.push_back(std::move(session));
  thread.BindEngineSession(made);
  made.AttachThread(thread);
  ++ConnectedCount;
  made.NotifyConnect();
  return 0;
}

uint16_t TDatabaseServer::LoginSession(TServerSession& session, const std::string& userName) {
  std::lock_guard<std::mutex> guard(SessionLock);
  // Checked before the session is touched, so a refused login leaves its name and the engine
  // session as they were.
  if (!CanAcceptLoginLocked()) return VIZARA_REMOTEMAXCONNECT;
  session.UserName = CutShort(userName);
  TDataSession& engineSession = session.GetEngineSession();
  // The ID keeps the names of one user's sessions apart: user Ann in session 17 becomes Ann_17,
  // cut if it gets too long.
  std::string name = session.UserName;
  name += '_';
  name += std::to_string(session.SessionID);
  engineSession.SessionName = CutShort(name);
  engineSession.RemoteUser = session.UserName;
  session.NotifyLogin();
  return 0;
}

uint16_t TDatabaseServer::ReconnectSession(TServerThread& thread, uint32_t sessionID,
                                           bool& retry) {
  std::lock_guard<std::mutex> guard(SessionLock);
  // Cleared first, so that only the one case in which waiting helps sets it.
  retry = false;
  TServerSession* session = FindSessionLocked(sessionID);
  // An unknown ID, a session without a login and a different client all get the same answer.
  // Client names match without regard to case, tags exactly.
  if (session == nullptr || !session->LoggedIn() ||
      !SameText(session->ClientName, thread.ClientName) || session->ClientTag != thread.ClientTag)
    return VIZARA_REMOTECONNECT;
  if (ReconnectFromLastAddressOnly && session->LastAddress != thread.RemoteAddress)
    return VIZARA_REMOTECONNECT;
  // A thread that asks for the session it already serves is turned away here; the next step would
  // shut down its own socket.
  if (session->Thread == &thread) return VIZARA_REMOTECONNECT;
  if (session->Thread != nullptr) {
    // Its connection still holds it: end that connection and let its thread let go.
    session->Thread->ShutdownSocket();
    retry = true;
    return VIZARA_REMOTECONNECT;
  }
  // The session has no thread at this point, so it is not among those counted against the limit.
  if (!CanAcceptLoginLocked()) return VIZARA_REMOTEMAXCONNECT;
  session->GetEngineSession().AttachServerThread(&thread);
  thread.BindEngineSession(*session);
  session->AttachThread(thread);
  ++ConnectedCount;
  session->NotifyReconnect();
  return 0;
}

void TDatabaseServer::FreeSessionLocked(std::size_t index, uint8_t category,
                                        const std::string& failure) {
  // The session leaves the list before it is destroyed, so no lookup can find it half gone. Later
  // sessions move down by one, and indexes the caller still holds behind this one are off.
  std::unique_ptr<TServerSession> owned = std::move(Sessions[index]);
  Sessions.erase(Sessions.begin() + std::ptrdiff_t(index));
  // Copied now because the session no longer exists when the log entry is filled.
  const uint32_t id = owned->SessionID;
  const std::string user = owned->UserName;
  const std::string address = owned->LastAddress;
  try {
    owned.reset();
  } catch (const std::exception& error) {
    TLogEntry entry;
    entry.EventType = kLogError;
    entry.Category = category;
    entry.Message = failure + " [" + error.what() + "]";
    entry.UserName = user;
    entry.ClientAddress = address;
    entry.SessionID = int32_t(id);
    LogEvent(entry);
  }
}

bool TDatabaseServer::DisconnectSession(TServerSession& session) {
  std::lock_guard<std::mutex> guard(SessionLock);
  // The session is found by comparing pointers only. One that is already off the list is reported
  // as false without being dereferenced.
  auto it = std::find_if(Sessions.begin(), Sessions.end(),
                         [&](const auto& s) { return s.get() == &session; });
  if (it == Sessions.end()) return false;
  // Must be asked before DetachThread; afterwards the session has no thread and the count would
  // stay too high.
  if (session.HasThread()) --ConnectedCount;
  session.DetachThread();
  // A session with a login stays listed without a thread, ready for ReconnectSession. One that
  // never logged in has nothing to come back to and is freed, after which the reference is dead.
  if (!session.LoggedIn())
    FreeSessionLocked(std::size_t(it - Sessions.begin()), log_category::kConnectionClosed,
                      "Internal error removing session");
  return true;
}

// Frees the session for good whether it was logged in or not, unlike DisconnectSession. The
// caller's reference is invalid after a true result.
bool TDatabaseServer::RemoveSession(TServerSession& session) {
  std::lock_guard<std::mutex> guard(SessionLock);
  auto it = std::find_if(Sessions.begin(), Sessions.end(),
                         [&](const auto& s) { return s.get() == &session; });
  if (it == Sessions.end()) return false;
  session.UserName.clear();
  if (session.HasThread()) --ConnectedCount;
  session.DetachThread();
  FreeSessionLocked(std::size_t(it - Sessions.begin()), log_category::kConnectionClosed,
                    "Internal error removing session");
  return true;
}

bool TDatabaseServer::ReleaseFromConnection(uint32_t sessionID) {
  {
    // The inner block ends the lock before the wait below, since the serving thread needs it to
    // detach.
    std::lock_guard<std::mutex> guard(SessionLock);
    TServerSession* session = FindSessionLocked(sessionID);
    if (session == nullptr) return false;
    if (session->Thread == nullptr) return true;
    session->Thread->ShutdownSocket();
  }
  // The serving thread sees its socket fail at its next wait and detaches the session.
  const int32_t seconds = std::max(Configuration->GetSettings().ConnectionTimeout, 1) + 5;
  // Fifty rounds of 20 ms make a second. A connection time-out of 30 gives 35 seconds, or 1750
  // rounds, before the wait is given up with false.
  for (int32_t waited = 0; waited < seconds * 50; ++waited) {
    {
      std::lock_guard<std::mutex> guard(SessionLock);
      TServerSession* session = FindSessionLocked(sessionID);
      // A session without a login is freed when its thread lets go, so it may vanish during the
      // wait; that counts as false.
      if (session == nullptr) return false;
      if (session->Thread == nullptr) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool TDatabaseServer::DisconnectSessionByID(uint32_t sessionID) {
  return ReleaseFromConnection(sessionID);
}

bool TDatabaseServer::RemoveSessionByID(uint32_t sessionID) {
  // The lock is free between this call and the next line, so the client may reconnect in that gap.
  // The loop therefore asks again for a thread and leaves a session that has one alone.
  if (!ReleaseFromConnection(sessionID)) return false;
  std::lock_guard<std::mutex> guard(SessionLock);
  for (std::size_t i = 0; i < Sessions.size(); ++i) {
    TServerSession& session = *Sessions[i];
    if (session.SessionID != sessionID || session.HasThread()) continue;
    session.UserName.clear();
    session.DetachThread();
    FreeSessionLocked(i, log_category::kConnectionClosed, "Internal error removing session");
    return true;
  }
  return false;
}

void TDatabaseServer::RemoveDeadSessions() {
  std::lock_guard<std::mutex> guard(SessionLock);
  bool removed = true;
  // A removal shifts the list, so each one ends the scan and a new one starts with the count of
  // dead sessions back at 0. The loop ends after a scan that removed nothing.
  while (removed) {
    removed = false;
    int32_t dead = 0;
    for (std::size_t i = 0; i < Sessions.size(); ++i) {
      TServerSession& session = *Sessions[i];
      if (session.HasThread()) continue;
      ++dead;
      const TServerSettings settings = Configuration->GetSettings();
      // The count follows list order, which is order of creation. With a maximum of 2 and three
      // dead sessions that have not expired, the third makes 3 > 2 and is removed: the one created
      // last goes first.
      const bool tooMany = dead > settings.MaxDeadSessions;
      // An expiry of 0 turns the age check off. Otherwise the age in seconds since the last
      // connect must exceed it, so at exactly the expiry the session still stays.
      const bool expired = settings.DeadSessionExpiry != 0 &&
                           ElapsedSeconds(session.LastConnectTime, Now()) >
                               int64_t(settings.DeadSessionExpiry);
      if (!tooMany && !expired) continue;
      session.NotifyLogout();
      // Filled before the session is freed but logged after it, so an error while freeing appears
      // in the log ahead of this entry.
      TLogEntry entry;
      entry.EventType = kLogWarning;
      entry.Category = log_category::kDeadSessionRemoved;
      entry.Message = "Dead session removed";
      entry.UserName = session.UserName;
      entry.ClientAddress = session.LastAddress;
      entry.SessionID = int32_t(session.SessionID);
      FreeSessionLocked(i, log_category::kDeadSessionRemoved,
                        "Internal error removing dead session");
      LogEvent(entry);
      removed = true;
      break;
    }
  }
}

int32_t TDatabaseServer::GetSessionCount() {
  std::lock_guard<std::mutex> guard(SessionLock);
  return int32_t(Sessions.size());
}

int32_t TDatabaseServer::GetConnectedSessionCount() {
  std::lock_guard<std::mutex> guard(SessionLock);
  // Counts every session with a connection, logged in or not, so it may be higher than the number
  // CanAcceptLoginLocked compares with the limit.
  return ConnectedCount;
}

bool TDatabaseServer::GetSessionInfo(int32_t number, TSessionInfo& info) {
  std::lock_guard<std::mutex> guard(SessionLock);
  // Numbers run from 1 to the session count and are mere list positions: after a removal the same
  // number may name another session. A caller stepping through them should expect false before its
  // earlier count is reached.
  if (number < 1 || number > int32_t(Sessions.size())) return false;
  const TServerSession& session = *Sessions[std::size_t(number - 1)];
  info.SessionID = session.SessionID;
  info.CreationTime = session.CreationTime;
  info.LastConnectTime = session.LastConnectTime;
  info.UserName = session.UserName;
  info.CurrentAddress = session.CurrentAddress;
  info.Encrypted = session.HasThread() && session.Encrypted;
  info.LastAddress = session.LastAddress;
  info.RightsEntries = session.RightsEntryCount();
  return true;
}

void TDatabaseServer::FreeAllSessions() {
  std::lock_guard<std::mutex> guard(SessionLock);
  // Freeing from the back means no other session has to move.
  while (!Sessions.empty())
    FreeSessionLocked(Sessions.size() - 1, log_category::kConnectionClosed,
                      "Internal error removing session");
  // FreeSessionLocked does not adjust the count for sessions that still had a thread, so it is
  // reset here.
  ConnectedCount = 0;
}

// ---------------------------------------------------------------------------------
// Hooks

TServerUserData TDatabaseServer::ServerConnect(bool encrypted, const std::string& address) {
  return Engine.DoServerConnect(encrypted, address);
}
void TDatabaseServer::ServerReconnect(bool encrypted, const std::string& address,
                                      TServerUserData userData) {
  Engine.DoServerReconnect(encrypted, address, userData);
}
void TDatabaseServer::ServerLogin(const std::string& userName, TServerUserData userData) {
  Engine.DoServerLogin(userName, userData);
}
// The user data is passed by reference here, unlike in the other hooks, so a change made during
// the logout can reach the caller's copy.
void TDatabaseServer::ServerLogout(TServerUserData& userData) { Engine.DoServerLogout(userData); }
void TDatabaseServer::ServerDisconnect(TServerUserData userData, const std::string& lastAddress) {
  Engine.DoServerDisconnect(userData, lastAddress);
}

}  // namespace vizara::server
