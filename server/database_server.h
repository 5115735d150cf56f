// TDatabaseServer: the database server of an engine that runs as a server engine. It
// owns the main listener, the configuration, the list of client sessions with its
// lock and counters, the sweep of dead sessions, the cipher context of the
// connections and the one entry point of the server log, and it forwards the
// sessions' connect, reconnect, login, logout and disconnect to the engine's hooks.
//
// Sessions: every session of the list is either attached to exactly one connection
// thread or dead (detached). Attaching, detaching, counting and freeing happen under
// the session lock. A session is freed by the thread that serves it (logout, or the
// end of a connection that never logged in) or, while dead, by the sweep; another
// thread that needs a session's connection to end closes that connection's socket
// and waits for its owner to let go (reconnect).
//
// The admin listener (admin/admin_server.h) and the scheduled events
// (events/scheduled_events.h) belong to the server too; its destruction stops both
// listeners (joining every connection thread) and waits for every event thread before
// it saves and frees the configuration and frees the sessions.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/engine_hooks.h"
#include "engine/core/engine_services.h"
#include "engine/core/thread_timer.h"
#include "engine/remote/message_transport.h"
#include "server/login_throttle.h"
#include "server/server_configuration.h"
#include "server/server_log.h"

namespace vizara {
class TDataEngine;
class TCipherContext;
}  // namespace vizara

namespace vizara::server {

class TBaseThread;
class TServerThread;
class TServerSession;
class TServerListener;
class TDatabaseServer;
class TAdminServer;
class TScheduledEvents;

// Makes the configuration of a new server from its file name and password.
using TConfigurationFactory = std::function<std::shared_ptr<IServerConfiguration>(
    TDatabaseServer& server, const std::string& fileName, const std::string& password)>;
void SetConfigurationFactory(TConfigurationFactory factory);

// Registers TDatabaseServer as the engine's server object.
void RegisterDatabaseServer();

// What one session looks like from outside (the admin requests and the tests).
struct TSessionInfo {
  uint32_t SessionID = 0;
  double CreationTime = 0;
  double LastConnectTime = 0;
  std::string UserName;
  std::string CurrentAddress;
  bool Encrypted = false;
  std::string LastAddress;
  // The rights entries the session keeps for its open databases.
  std::size_t RightsEntries = 0;
};

// The bytes that the messages every connection is receiving may hold together.
inline constexpr int64_t kServerReceiveBudget = int64_t(256) << 20;

// The text of the server's edition in the connect reply: 14 characters.
inline constexpr char kServerEdition[] = "VIZARA Server ";
static_assert(sizeof(kServerEdition) == 15);

class TDatabaseServer : public TDataServer {
 public:
  TDatabaseServer(TDataEngine& engine, const TServerStartupParams& params,
                  std::shared_ptr<IServerConfiguration> configuration = nullptr);
  ~TDatabaseServer() override;

  // ---- Listeners ----
  void StartAdminServer() override;
  void StopAdminServer();
  // The port the admin listener listens on; 0 while it does not.
  int32_t GetAdminPort() const;
  void StartServer() override;
  void StopServer();
  bool Stopped() const { return IsStopped; }
  // The port the main listener listens on (useful when it was given as 0).
  int32_t GetMainPort() const;

  // ---- Settings and services ----
  TDataEngine& GetEngine() { return Engine; }
  IServerConfiguration& Config() { return *Configuration; }
  const TCipherContext& GetCipher() const { return *Cipher; }
  TReceiveBudget& ReceiveBudget() { return Budget; }
  TLoginThrottle& LoginThrottle() { return Throttle; }
  const std::string& GetServerName() const { return Params.ServerName; }
  const std::string& GetServerDescription() const { return Params.ServerDescription; }
  bool GetEncryptedOnly() const { return Params.ServerEncryptedOnly; }
  const TServerStartupParams& GetParams() const { return Params; }
  // The period of the dead-session sweep from now on.
  void SetSweepInterval(int32_t seconds);
  // The run of the scheduled events; null for a configuration without a file.
  TScheduledEvents* GetScheduledEvents() { return Events.get(); }
  // The local date-time now; tests give the server a clock of their own.
  double Now() const;
  void SetClock(std::function<double()> clock);
  double GetUTCDateTime() const;
  int64_t GetUptime() const;
  // Whether a reconnect must come from the session's last address (the default).
  bool ReconnectFromLastAddressOnly = true;

  // ---- Log ----
  void LogEvent(TLogEntry entry);
  int32_t GetLogCount();
  void GetLogRecord(int32_t number, TLogRecord& record);

  // ---- Sessions ----
  // Adds a session for a connection that has not logged in yet; 0.
  uint16_t AddSession(TServerThread& thread);
  // Checks the limit of logged-in connections (MaxConnections) and logs the session
  // in under one lock; 0 or 11282.
  uint16_t LoginSession(TServerSession& session, const std::string& userName);
  // 0 when the session was attached to the thread; 11280 when no session matched;
  // 11282 when the connection limit is reached. retry: the session is still attached
  // to an older connection, whose socket has just been shut down.
  uint16_t ReconnectSession(TServerThread& thread, uint32_t sessionID, bool& retry);
  // On the thread that serves the session (the end of its connection, a logout).
  bool DisconnectSession(TServerSession& session);
  bool RemoveSession(TServerSession& session);
  // From any other thread (the admin requests): the session's connection is shut
  // down and its serving thread lets go of it before the session is kept as dead
  // (disconnect) or freed (remove). False when no such session exists.
  bool DisconnectSessionByID(uint32_t sessionID);
  bool RemoveSessionByID(uint32_t sessionID);
  void RemoveDeadSessions();
  int32_t GetSessionCount();
  int32_t GetConnectedSessionCount();
  bool GetSessionInfo(int32_t number, TSessionInfo& info);
  void FreeAllSessions();

  // ---- Hooks ----
  TServerUserData ServerConnect(bool encrypted, const std::string& address);
  void ServerReconnect(bool encrypted, const std::string& address, TServerUserData userData);
  void ServerLogin(const std::string& userName, TServerUserData userData);
  void ServerLogout(TServerUserData& userData);
  void ServerDisconnect(TServerUserData userData, const std::string& lastAddress);

 private:
  // Whether one more logged-in session may be connected.
  bool CanAcceptLoginLocked() const;
  // Shuts the session's connection down and waits until its thread has let go of it;
  // False when the session is gone by then.
  bool ReleaseFromConnection(uint32_t sessionID);
  uint32_t NewSessionID() const;
  TServerSession* FindSessionLocked(uint32_t sessionID) const;
  void FreeSessionLocked(std::size_t index, uint8_t category, const std::string& failure);
  void LogListener(uint8_t type, uint8_t category, const std::string& message);
  std::string ListenerText(const std::string& withAddress, const std::string& allAddresses) const;
  static std::string ListenerText(const std::string& withAddress, const std::string& allAddresses,
                                  const std::string& address, int32_t port);

  TDataEngine& Engine;
  TServerStartupParams Params;
  std::shared_ptr<IServerConfiguration> Configuration;
  std::unique_ptr<TCipherContext> Cipher;
  std::unique_ptr<TServerListener> MainListener;
  std::unique_ptr<TThreadTimer> SweepTimer;
  std::mutex SweepLock;
  std::unique_ptr<TAdminServer> AdminServer;
  std::unique_ptr<TScheduledEvents> Events;
  mutable std::mutex ClockLock;
  std::function<double()> Clock;
  double StartTime = 0;
  std::atomic<bool> IsStopped{true};
  std::mutex ListenerLock;

  std::mutex SessionLock;
  std::vector<std::unique_ptr<TServerSession>> Sessions;
  int32_t ConnectedCount = 0;

  std::mutex LogLock;
  TReceiveBudget Budget{kServerReceiveBudget};
  TLoginThrottle Throttle;
};

}  // namespace vizara::server
