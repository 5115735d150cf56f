// TAdminServer: the second listener of the database server, on which administrators
// maintain the configuration, read the log, manage the main server's sessions and
// start and stop the main listener. It owns the admin listener with its connection
// threads (TAdminThread) and the list of admin sessions (TAdminSession).
//
// Sessions follow the main server's rule: an admin session is attached to exactly one
// connection thread or dead; attaching, detaching and freeing happen under the admin
// session lock, and a session is freed only by the thread that serves it (logout, or
// the end of a connection that never logged in) or, once no thread serves it, by the
// server's destruction. A reconnect that finds the session still attached to an older
// connection shuts that connection's socket down and waits for its thread to let go.
//
// Stop (and the destruction) stops the listener, which joins every admin thread;
// only then are the sessions freed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/server_session.h"

namespace vizara {
class TConfiguration;
}

namespace vizara::server {

class TDatabaseServer;
class TServerListener;
class TBaseThread;

class TAdminSession : public TBaseSession {
 public:
  using TBaseSession::TBaseSession;
};

class TAdminServer {
 public:
  explicit TAdminServer(TDatabaseServer& server);
  ~TAdminServer();
  TAdminServer(const TAdminServer&) = delete;
  TAdminServer& operator=(const TAdminServer&) = delete;

  // Raises std::runtime_error when the address and port cannot be bound.
  void Start(const std::string& address, int32_t port, int32_t threadCacheSize);
  void Stop();
  bool Active() const;
  int32_t GetPort() const;

  // ---- Admin sessions ----
  // Makes a session and attaches it to the thread.
  void AddAdminSession(TBaseThread& thread);
  // 0 when the session was attached to the thread; 11280 when no logged-in session
  // matched. retry: the session is still attached to an older connection, whose
  // socket has just been shut down.
  uint16_t ReconnectAdminSession(TBaseThread& thread, uint32_t sessionID, bool& retry);
  void LoginAdminSession(TAdminSession& session, const std::string& userName);
  // On the serving thread: keeps a logged-in session as dead, frees one that never
  // logged in.
  void DisconnectAdminSession(TAdminSession& session);
  // On the serving thread: frees the session (a logout).
  void RemoveAdminSession(TAdminSession& session);
  int32_t GetAdminSessionCount();

 private:
  uint32_t NewSessionID() const;
  TAdminSession* FindLocked(uint32_t sessionID) const;
  void FreeLocked(TAdminSession& session);

  TDatabaseServer& Server;
  std::unique_ptr<TServerListener> Listener;
  mutable std::mutex ListenerLock;
  std::mutex SessionLock;
  std::vector<std::unique_ptr<TAdminSession>> Sessions;
};

// The configuration behind the server's, with every operation of the admin requests;
// raises 11279 when the server runs on a configuration without a file.
TConfiguration& FullConfiguration(TDatabaseServer& server);

}  // namespace vizara::server
