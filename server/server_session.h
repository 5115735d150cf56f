// TBaseSession: what a client is to the database server beyond one connection: its
// identity, its user once logged in, the addresses and the client it came from, and
// the connection thread it is attached to while connected. TServerSession, the main
// server's session, also owns the client's engine session, in which every database,
// cursor and statement of the client lives, and the user data of the server hooks.
//
// Sessions are kept by the server object (database_server.h) in its session list and
// attached, detached and freed only under its session lock. While a connection
// thread is attached it alone uses the session's engine session; a detached (dead)
// session is touched only by the server under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "engine/core/engine_hooks.h"
#include "engine/core/safe_object.h"

namespace vizara {
class TDataSession;
}

namespace vizara::server {

class TDatabaseServer;
class TBaseThread;

class TBaseSession : public TSafeObject {
 public:
  TBaseSession(TDatabaseServer& server, uint32_t sessionID);
  ~TBaseSession() override = default;

  bool HasThread() const { return Thread != nullptr; }
  void AttachThread(TBaseThread& thread);
  // Reports a logout (never logged in) or a disconnect (logged in), closes the
  // attached connection's socket and lets go of the thread.
  void DetachThread();
  bool LoggedIn() const { return !UserName.empty(); }

  virtual void NotifyConnect() {}
  virtual void NotifyReconnect() {}
  virtual void NotifyLogin() {}
  virtual void NotifyLogout() {}
  virtual void NotifyDisconnect() {}

  TDatabaseServer& Server;
  // Random, so that a client cannot guess another client's session.
  const uint32_t SessionID;
  double CreationTime = 0;
  double LastConnectTime = 0;
  TBaseThread* Thread = nullptr;
  std::string UserName;
  std::string CurrentAddress;
  std::string LastAddress;
  std::string ClientName;
  uint32_t ClientTag = 0;
  bool Encrypted = false;
};

class TServerSession : public TBaseSession {
 public:
  TServerSession(TDatabaseServer& server, uint32_t sessionID);
  // Frees the engine session with everything the client had open, and the session's
  // in-memory tables.
  ~TServerSession() override;

  void NotifyConnect() override;
  void NotifyReconnect() override;
  void NotifyLogin() override;
  void NotifyLogout() override;
  void NotifyDisconnect() override;

  TDataSession& GetEngineSession() { return *EngineSession; }
  // The rights given to an opened database, by the database's handle. Entries of
  // databases that are gone are dropped as new ones come.
  uint32_t FindRights(uint32_t directoryHandle, bool& found) const;
  void SetRights(uint32_t directoryHandle, uint32_t rights);
  std::size_t RightsEntryCount() const { return Rights.size(); }

  // The folder of the session's in-memory database: its own, whatever a client sends.
  std::string MemoryFolder() const;
  // Deletes the session's in-memory tables whose names start with the prefix (every
  // one for an empty prefix), with their index, BLOB and spare files.
  void DeleteMemoryTables(const std::string& prefix);

  TServerUserData UserData = nullptr;

 private:
  TDataSession* EngineSession = nullptr;
  std::unordered_map<uint32_t, uint32_t> Rights;
  std::size_t PruneRightsAt = 64;
};

}  // namespace vizara::server
