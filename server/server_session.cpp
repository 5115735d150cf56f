#include "server/server_session.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "server/connection_thread.h"
#include "server/database_server.h"

namespace vizara::server {

namespace {

// The full form of a directory name; the name itself when it cannot be made.
std::string FullDirectoryName(const std::string& name) {
  std::error_code error;
  const std::filesystem::path full = std::filesystem::absolute(name, error);
  return error ? name : full.string();
}

}  // namespace

TBaseSession::TBaseSession(TDatabaseServer& server, uint32_t sessionID)
    : Server(server), SessionID(sessionID) {
  CreationTime = server.Now();
  LastConnectTime = CreationTime;
}

void TBaseSession::AttachThread(TBaseThread& thread) {
  thread.Session = this;
  Thread = &thread;
  CurrentAddress = thread.RemoteAddress;
  LastAddress = thread.RemoteAddress;
  ClientName = thread.ClientName;
  ClientTag = thread.ClientTag;
  Encrypted = thread.Encrypted;
  LastConnectTime = Server.Now();
}

void TBaseSession::DetachThread() {
  if (!LoggedIn()) {
    NotifyLogout();
    if (Thread == nullptr) return;
  } else {
    if (Thread == nullptr) return;
    NotifyDisconnect();
  }
  Thread->CloseSocket();
  LastConnectTime = Server.Now();
  Thread->Session = nullptr;
  CurrentAddress.clear();
  Encrypted = false;
  Thread = nullptr;
}

TServerSession::TServerSession(TDatabaseServer& server, uint32_t sessionID)
    : TBaseSession(server, sessionID) {
  TEngineSession* made = nullptr;
  server.GetEngine().CreateSession(made);
  EngineSession = dynamic_cast<TDataSession*>(made);
  if (EngineSession == nullptr) {
    if (made != nullptr) server.GetEngine().FreeSession(made);
    throw std::logic_error("the engine makes no data sessions");
  }
  EngineSession->SetPrivateDir(FullDirectoryName(server.Config().GetSettings().TempDirectory));
}

TServerSession::~TServerSession() {
  if (EngineSession != nullptr) Server.GetEngine().FreeSession(EngineSession);
}

uint32_t TServerSession::FindRights(uint32_t directoryHandle, bool& found) const {
  auto it = Rights.find(directoryHandle);
  found = it != Rights.end();
  return found ? it->second : 0;
}

void TServerSession::NotifyConnect() { UserData = Server.ServerConnect(Encrypted, CurrentAddress); }
void TServerSession::NotifyReconnect() {
  Server.ServerReconnect(Encrypted, CurrentAddress, UserData);
}
void TServerSession::NotifyLogin() { Server.ServerLogin(UserName, UserData); }
void TServerSession::NotifyLogout() { Server.ServerLogout(UserData); }
void TServerSession::NotifyDisconnect() { Server.ServerDisconnect(UserData, LastAddress); }

}  // namespace vizara::server
