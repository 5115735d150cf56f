// TAdminThread: the connection thread of the admin listener. It serves one admin
// connection at a time with the main server's connection machinery (TBaseThread:
// framing, ciphering, items, replies) and its own dispatcher: the handshake, the
// login of administrators, and the requests that maintain the configuration, read
// the log, manage the main server's sessions and listener and tell the server's
// facts.
//
// Only encrypted connections are served, and only administrators log in. A request
// before the handshake or the login is answered 11308 and the connection stays open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/connection_thread.h"

namespace vizara {
class TConfiguration;
struct TEventSchedule;
}  // namespace vizara

namespace vizara::server {

class TAdminServer;
class TAdminSession;

// The first client version that sends and reads a user's max connections.
inline constexpr int64_t kVersionUserMaxConnections = 40900;

class TAdminThread : public TBaseThread {
 public:
  TAdminThread(TDatabaseServer& server, TAdminServer& admin);

 protected:
  void StartConnection() override;
  void EndConnection() override;
  void Connect() override;
  void Reconnect() override;
  void Login() override;
  void DispatchLoggedIn(uint16_t code) override;

 private:
  TAdminSession& AdminSession();
  TConfiguration& Configuration();
  std::vector<std::string> ReadNames();
  void WriteNames(const std::vector<std::string>& names);
  double ReadDouble();
  void WriteDouble(double value);
  void ReadFlags(uint8_t* flags, std::size_t count);
  void ReadSchedule(TEventSchedule& schedule);
  void ReplyEmpty();

  // ---- Connection and login ----
  void Logout();
  void SessionParams();

  // ---- Users ----
  void GetUserNames();
  void AddUser();
  void ModifyUser();
  void DeleteUser();
  void GetUser();

  // ---- Databases and procedures ----
  void GetDatabaseNames();
  void GetProcedureNames();
  void AddDatabase();
  void AddProcedure();
  void ModifyDatabase();
  void ModifyProcedure();
  void DeleteDatabase();
  void DeleteProcedure();
  void GetDatabase();
  void GetProcedure();
  void GetDatabaseUserNames();
  void GetProcedureUserNames();
  void AddDatabaseUser();
  void AddProcedureUser();
  void ModifyDatabaseUser();
  void ModifyProcedureUser();
  void DeleteDatabaseUser();
  void DeleteProcedureUser();
  void GetDatabaseUser();
  void GetProcedureUser();

  // ---- Events ----
  void GetEventNames();
  void AddEvent();
  void ModifyEvent();
  void DeleteEvent();
  void GetEvent();

  // ---- Settings and log ----
  void ModifySettings();
  void GetSettings();
  void GetLogCount();
  void GetLogRecord();

  // ---- Server ----
  void GetServerName();
  void GetServerDescription();
  void StartServer();
  void StopServer();
  void GetUptime();
  void GetMemoryUsage();
  void GetMainPort();
  void GetAdminPort();
  void GetMainAddress();
  void GetAdminAddress();
  void GetSessionCount();
  void GetConnectedSessionCount();
  void GetSessionInfo();
  void DisconnectSession();
  void RemoveSession();
  void GetDateTime();
  void GetUTCDateTime();

  TAdminServer& Admin;
  // This connection counted one of its user's connections.
  bool HoldsUserConnection = false;
};

}  // namespace vizara::server
