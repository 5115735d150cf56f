/*
 * Ties a client's session to the connection thread serving it, to its engine session and to the
 * server's hooks. AttachThread and DetachThread set and clear the pointers between session and
 * thread as a pair. NotifyConnect stores the user data that the later hooks pass on, so it has to
 * run before them. The session also records the rights of opened databases and removes its
 * in-memory tables when it is destroyed.
 */
#include "server/server_session.h"

#include <algorithm>
#include <filesystem>
#include <vector>
#include <stdexcept>
#include <system_error>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/file_registry.h"
#include "platform/strings.h"
#include "server/connection_thread.h"
#include "server/database_server.h"

namespace vizara::server {

namespace {

// The full form of a directory name; the name itself when it cannot be made.
std::string FullDirectoryName(const std::string& name) {
  // With an error_code the call reports failure here instead of throwing.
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

// Copies the client's details out of the thread, so they must be filled in before the call.
// LastAddress keeps its value after a detach, while CurrentAddress is cleared there.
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

// The hooks run first, while the thread and addresses are still set. A session that never logged
// in reports its logout even with no thread attached; a logged-in one reports a disconnect only if
// it had a thread.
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
    // The destructor does not run when the constructor throws, so the engine session is freed
    // here.
    if (made != nullptr) server.GetEngine().FreeSession(made);
    throw std::logic_error("the engine makes no data sessions");
  }
  EngineSession->SetPrivateDir(FullDirectoryName(server.Config().GetSettings().TempDirectory));
}

TServerSession::~TServerSession() {
  if (EngineSession != nullptr) Server.GetEngine().FreeSession(EngineSession);
  // Nobody else reaches the folder: what the client left in it goes with the session.
  try {
    // An exception leaving a destructor would end the process, so a failed cleanup is dropped.
    DeleteMemoryTables({});
  } catch (...) {
  }
}

// Pruning waits until the map reaches a threshold, which spreads its cost over many calls. With 50
// live entries left the next one is at 100, with 10 left it is at 64. Handles are looked up under
// this session's id, so a database needs its owner set before its rights are recorded.
void TServerSession::SetRights(uint32_t directoryHandle, uint32_t rights) {
  Rights[directoryHandle] = rights;
  if (Rights.size() < PruneRightsAt) return;
  std::erase_if(Rights, [&](const auto& entry) {
    return FindSafeObject<TDataDirectory>(entry.first, SessionID) == nullptr;
  });
  PruneRightsAt = std::max<std::size_t>(64, 2 * Rights.size());
}

std::string TServerSession::MemoryFolder() const {
  std::string name = "S";
  name += std::to_string(SessionID);
  return name;
}

void TServerSession::DeleteMemoryTables(const std::string& prefix) {
  const std::string folder = AppendPathDelim(MemoryFolder());
  TDataEngine& engine = Server.GetEngine();
  const std::string* const extensions[] = {
      &engine.TableDataExtension,         &engine.TableDataTempExtension,
      &engine.TableDataUpgradeExtension,  &engine.TableDataBackupExtension,
      &engine.TableIndexExtension,        &engine.TableIndexTempExtension,
      &engine.TableIndexUpgradeExtension, &engine.TableIndexBackupExtension,
      &engine.TableBlobExtension,         &engine.TableBlobTempExtension,
      &engine.TableBlobUpgradeExtension,  &engine.TableBlobBackupExtension};
  // One pass for each extension; a listing or a file that fails is skipped and the rest are still
  // deleted.
  for (const std::string* extension : extensions) {
    std::vector<std::string> names;
    try {
      engine.Files().ListFiles(true, folder + prefix + "*" + *extension, true, names);
    } catch (...) {
      continue;
    }
    for (const std::string& name : names) {
      try {
        engine.Files().DeleteFile(folder + name, true);
      } catch (...) {
      }
    }
  }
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
