/*
 * Keeps the admin listener and the list of admin sessions, each guarded by its own mutex. Start
 * gives the listener a factory that makes one TAdminThread per call, and those threads call back
 * here to add, reconnect, log in, disconnect and remove their sessions. The helpers that search or
 * change the list take no lock themselves: their callers hold SessionLock, which is not recursive.
 */
#include "server/admin/admin_server.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <random>

#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "platform/short_string.h"
#include "server/admin/admin_thread.h"
#include "server/connection_thread.h"
#include "server/database_server.h"
#include "server/file_configuration.h"
#include "server/server_listener.h"

namespace vizara::server {

namespace {

// Compares without regard to case. The sizes are compared first because this form of std::equal
// reads as many characters from b as a has.
bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Works by a dynamic cast, so it fails for a configuration of another class; the cast result is
// tested before use.
TConfiguration& FullConfiguration(TDatabaseServer& server) {
  auto* file = dynamic_cast<TFileConfiguration*>(&server.Config());
  if (file == nullptr) {
    ErrorContext context;
    context.Message = "the server has no configuration file";
    RaiseError(VIZARA_REMOTEUNKNOWN, context);
  }
  return file->File();
}

TAdminServer::TAdminServer(TDatabaseServer& server) : Server(server) {}

TAdminServer::~TAdminServer() {
  // Stopped before SessionLock is taken: an admin thread that ends calls DisconnectAdminSession,
  // which needs that lock, so joining it while holding the lock would hang.
  Stop();
  std::lock_guard<std::mutex> guard(SessionLock);
  Sessions.clear();
}

void TAdminServer::Start(const std::string& address, int32_t port, int32_t threadCacheSize) {
  std::lock_guard<std::mutex> guard(ListenerLock);
  // Starting an active listener does nothing, even with another address or port; an inactive one
  // is replaced below.
  if (Listener && Listener->Active()) return;
  Listener = std::make_unique<TServerListener>(
      [this]() -> std::unique_ptr<TBaseThread> {
        return std::make_unique<TAdminThread>(Server, *this);
      },
      threadCacheSize);
  Listener->Start(address, port);
}

void TAdminServer::Stop() {
  std::lock_guard<std::mutex> guard(ListenerLock);
  if (Listener) Listener->Stop();
}

bool TAdminServer::Active() const {
  std::lock_guard<std::mutex> guard(ListenerLock);
  return Listener && Listener->Active();
}

int32_t TAdminServer::GetPort() const {
  std::lock_guard<std::mutex> guard(ListenerLock);
  return Listener ? Listener->BoundPort() : 0;
}

// Draws random IDs until one is neither 0 nor in use. The caller holds SessionLock until the
// session is in the list, or two threads could pick the same ID.
uint32_t TAdminServer::NewSessionID() const {
  for (;;) {
    uint32_t id = 0;
    if (::getrandom(&id, sizeof id, 0) != ssize_t(sizeof id)) {
      std::random_device device;
      id = device();
    }
    if (id != 0 && FindLocked(id) == nullptr) return id;
  }
}

TAdminSession* TAdminServer::FindLocked(uint32_t sessionID) const {
  for (const auto& session : Sessions)
    if (session->SessionID == sessionID) return session.get();
  return nullptr;
}

// Destroys the session, so the caller's reference is dead afterwards.
void TAdminServer::FreeLocked(TAdminSession& session) {
  auto it = std::find_if(Sessions.begin(), Sessions.end(),
                         [&](const auto& s) { return s.get() == &session; });
  if (it != Sessions.end()) Sessions.erase(it);
}

void TAdminServer::AddAdminSession(TBaseThread& thread) {
  std::lock_guard<std::mutex> guard(SessionLock);
  auto session = std::make_unique<TAdminSession>(Server, NewSessionID());
  session->AttachThread(thread);
  Sessions.push_back(std::move(session));
}

uint16_t TAdminServer::ReconnectAdminSession(TBaseThread& thread, uint32_t sessionID,
                                             bool& retry) {
  std::lock_guard<std::mutex> guard(SessionLock);
  retry = false;
  TAdminSession* session = FindLocked(sessionID);
  // Every mismatch gives the same code, so the client cannot tell an unknown ID from a wrong name,
  // tag or address.
  if (session == nullptr || !session->LoggedIn() ||
      !SameText(session->ClientName, thread.ClientName) || session->ClientTag != thread.ClientTag ||
      session->LastAddress != thread.RemoteAddress || session->Thread == &thread)
    return VIZARA_REMOTECONNECT;
  // Waiting here would keep the older thread out of DisconnectAdminSession, which needs the lock
  // held now; the caller tries again instead.
  if (session->Thread != nullptr) {
    session->Thread->ShutdownSocket();
    retry = true;
    return VIZARA_REMOTECONNECT;
  }
  session->AttachThread(thread);
  return 0;
}

void TAdminServer::LoginAdminSession(TAdminSession& session, const std::string& userName) {
  std::lock_guard<std::mutex> guard(SessionLock);
  session.UserName = CutShort(userName);
}

void TAdminServer::DisconnectAdminSession(TAdminSession& session) {
  std::lock_guard<std::mutex> guard(SessionLock);
  if (FindLocked(session.SessionID) != &session) return;
  session.DetachThread();
  // A logged-in session stays in the list without a thread, where ReconnectAdminSession can find
  // it.
  if (!session.LoggedIn()) FreeLocked(session);
}

void TAdminServer::RemoveAdminSession(TAdminSession& session) {
  std::lock_guard<std::mutex> guard(SessionLock);
  if (FindLocked(session.SessionID) != &session) return;
  session.UserName.clear();
  session.DetachThread();
  FreeLocked(session);
}

// Counts dead sessions too, since they stay in the list.
int32_t TAdminServer::GetAdminSessionCount() {
  std::lock_guard<std::mutex> guard(SessionLock);
  return int32_t(Sessions.size());
}

}  // namespace vizara::server
