/*
 * Accepts TCP connections and serves each on a worker thread, keeping some idle threads for reuse.
 * One accept thread polls the listening socket and passes each connection through Hand to an idle
 * or new worker, which serves it in WorkerLoop. The worker list, its entries' states and Stopping
 * are shared under Lock, and Wake signals changes to waiting threads. Finished workers are joined
 * by the accept thread, and the remaining ones by Stop.
 */
#include "server/server_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "engine/remote/client_socket.h"
#include "server/connection_thread.h"

namespace vizara::server {

namespace {

// Stop does not interrupt the poll, so this bounds how long the accept thread takes to notice
// Stopping on a quiet socket.
constexpr int kAcceptPollMs = 200;

// Returns a listening handle that the caller owns, or -1 with the reason in failure. An empty
// address means every interface: an IPv6 socket that also takes IPv4, or plain IPv4 when the IPv6
// lookup fails. The first address that can be bound wins, and failure may keep the text of an
// earlier one, so callers must test the handle.
int OpenListening(const std::string& address, int32_t port, std::string& failure) {
  addrinfo hints{};
  hints.ai_family = address.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  addrinfo* found = nullptr;
  const int error = ::getaddrinfo(address.empty() ? nullptr : address.c_str(), service.c_str(),
                                  &hints, &found);
  if (error != 0 && address.empty()) {
    hints.ai_family = AF_INET;
    if (::getaddrinfo(nullptr, service.c_str(), &hints, &found) != 0) found = nullptr;
  } else if (error != 0) {
    failure = ::gai_strerror(error);
    return -1;
  }
  int result = -1;
  for (addrinfo* a = found; a != nullptr && result < 0; a = a->ai_next) {
    const int handle = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (handle < 0) {
      failure = std::strerror(errno);
      continue;
    }
    const int on = 1;
    ::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (a->ai_family == AF_INET6 && address.empty()) {
      const int off = 0;
      ::setsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    // The error text is taken before close, which may change errno.
    if (::bind(handle, a->ai_addr, a->ai_addrlen) != 0 || ::listen(handle, 64) != 0) {
      failure = std::strerror(errno);
      ::close(handle);
      continue;
    }
    result = handle;
  }
  if (found != nullptr) ::freeaddrinfo(found);
  if (result < 0 && failure.empty()) failure = "no address to listen on";
  return result;
}

}  // namespace

// Gives the peer's address as text, or an empty string when it cannot be read. An IPv4 peer on the
// IPv6 socket is shown in IPv4 form, from the last 4 of the 16 address bytes.
std::string PeerAddress(int handle) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  } else if (peer.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      in_addr v4{};
      std::memcpy(&v4, v6->sin6_addr.s6_addr + 12, 4);
      ::inet_ntop(AF_INET, &v4, text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    }
  }
  return text;
}

// A negative cache size counts as 0, with which a worker ends after its first connection.
TServerListener::TServerListener(TConnectionFactory factory, int32_t threadCacheSize)
    : Factory(std::move(factory)), CacheSize(threadCacheSize < 0 ? 0 : threadCacheSize) {}

TServerListener::~TServerListener() { Stop(); }

// Does nothing when already active and throws std::runtime_error when no address can be opened.
// Port is read back from the socket, because port 0 lets the system choose one.
void TServerListener::Start(const std::string& address, int32_t port) {
  if (Active()) return;
  std::string failure;
  const int handle = OpenListening(address, port, failure);
  if (handle < 0) throw std::runtime_error(failure);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  Port = port;
  if (::getsockname(handle, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
    if (bound.ss_family == AF_INET)
      Port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    else if (bound.ss_family == AF_INET6)
      Port = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  }
  {
    std::lock_guard<std::mutex> guard(Lock);
    Stopping = false;
  }
  // Set before the thread starts, since AcceptLoop reads it without the lock.
  ListenHandle = handle;
  AcceptThread = std::thread([this] { AcceptLoop(); });
}

// The accept thread is joined before the handle it polls is closed and before the workers are
// collected, so no worker can be added afterwards. A second call finds nothing left to do.
void TServerListener::Stop() {
  {
    std::lock_guard<std::mutex> guard(Lock);
    Stopping = true;
    for (TWorker& worker : Workers) {
      if (worker.Connection) {
        worker.Connection->Terminate();
        worker.Connection->ShutdownSocket();
      }
    }
  }
  Wake.notify_all();
  if (AcceptThread.joinable()) AcceptThread.join();
  if (ListenHandle >= 0) {
    ::close(ListenHandle);
    ListenHandle = -1;
  }
  std::list<TWorker> ending;
  {
    std::lock_guard<std::mutex> guard(Lock);
    // Moved to a local list so that the joins run without Lock, which the workers need in order to
    // end. Splicing keeps the list nodes in place, so each worker's pointer to its entry stays
    // valid.
    ending.splice(ending.end(), Workers);
  }
  for (TWorker& worker : ending)
    if (worker.Thread.joinable()) worker.Thread.join();
  // A worker sets its handle to -1 when it takes it; one still set here was not taken.
  for (TWorker& worker : ending)
    if (worker.PendingHandle >= 0) ::close(worker.PendingHandle);
}

void TServerListener::AcceptLoop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(Lock);
      if (Stopping) return;
    }
    pollfd wait{ListenHandle, POLLIN, 0};
    const int ready = ::poll(&wait, 1, kAcceptPollMs);
    if (ready <= 0) {
      JoinFinished();
      continue;
    }
    const int handle = ::accept4(ListenHandle, nullptr, nullptr, SOCK_CLOEXEC);
    if (handle < 0) {
      // Out of descriptors the connection stays queued and poll reports it at once:
      // wait rather than spin, and let connections that end give descriptors back.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        JoinFinished();
        std::unique_lock<std::mutex> guard(Lock);
        // Stop's notification ends this wait early.
        Wake.wait_for(guard, std::chrono::milliseconds(kDescriptorBackoffMs),
                      [&] { return Stopping; });
      }
      continue;
    }
    const int on = 1;
    ::setsockopt(handle, IPPROTO_TCP, 1 /* TCP_NODELAY */, &on, sizeof on);
    Hand(handle, PeerAddress(handle));
    JoinFinished();
  }
}

// Needs Lock held by the caller. It only shuts the socket down: the worker stays Busy until
// ServeConnection returns, and Evicted keeps it from being chosen or counted as pending again.
bool TServerListener::EvictOldestPendingLocked() {
  TWorker* oldest = nullptr;
  for (TWorker& worker : Workers) {
    if (worker.Finished || !worker.Busy || worker.Evicted || !worker.Connection ||
        worker.Connection->IsAdmitted())
      continue;
    if (oldest == nullptr || worker.AcceptedAt < oldest->AcceptedAt) oldest = &worker;
  }
  if (oldest == nullptr) return false;
  oldest->Evicted = true;
  oldest->Connection->ShutdownSocket();
  return true;
}

// Takes over the handle: it goes to a worker or is closed here.
void TServerListener::Hand(int handle, const std::string& address) {
  std::unique_lock<std::mutex> guard(Lock);
  int32_t busy = 0;
  int32_t pending = 0;
  TWorker* idle = nullptr;
  for (TWorker& worker : Workers) {
    if (worker.Finished) continue;
    if (worker.Busy) {
      ++busy;
      if (!worker.Evicted && worker.Connection && !worker.Connection->IsAdmitted()) ++pending;
    } else if (idle == nullptr) {
      idle = &worker;
    }
  }
  if (Stopping) {
    ::close(handle);
    return;
  }
  // At the pending limit one waiting connection is evicted and the new one goes on. At the total
  // limit the new one is refused if there is nothing to evict.
  if (busy >= kMaxListenerConnections || pending >= kMaxPendingConnections) {
    // A connection still waiting for its login makes room; logged-in ones never do.
    if (!EvictOldestPendingLocked() && busy >= kMaxListenerConnections) {
      ::close(handle);
      return;
    }
  }
  const auto now = std::chrono::steady_clock::now();
  if (idle == nullptr) {
    Workers.emplace_back();
    idle = &Workers.back();
    try {
      idle->Connection = Factory();
      idle->Busy = true;
      // Filled in before the thread starts, so the first wait in WorkerLoop ends at once.
      idle->PendingHandle = handle;
      idle->PendingAddress = address;
      idle->AcceptedAt = now;
      TWorker* worker = idle;
      idle->Thread = std::thread([this, worker] { WorkerLoop(worker); });
    } catch (...) {
      // When the factory or the thread fails, the entry is removed and the connection closed, and
      // the listener goes on.
      Workers.pop_back();
      ::close(handle);
    }
    return;
  }
  idle->Busy = true;
  idle->Evicted = false;
  idle->PendingHandle = handle;
  idle->PendingAddress = address;
  idle->AcceptedAt = now;
  guard.unlock();
  // Idle workers and the accept loop share Wake, so waking just one thread could miss the chosen
  // worker.
  Wake.notify_all();
}

void TServerListener::WorkerLoop(TWorker* worker) {
  // Connection threads run one step below the normal priority.
  ::setpriority(PRIO_PROCESS, 0, ::getpriority(PRIO_PROCESS, 0) + 1);
  std::unique_lock<std::mutex> guard(Lock);
  for (;;) {
    Wake.wait(guard, [&] { return Stopping || worker->PendingHandle >= 0; });
    if (worker->PendingHandle < 0) break;
    const int handle = worker->PendingHandle;
    const std::string address = worker->PendingAddress;
    // Cleared under the lock, so that Stop does not close a handle that is now being served.
    worker->PendingHandle = -1;
    if (Stopping) worker->Connection->Terminate();
    guard.unlock();
    // An exception leaving the thread's function would end the whole process.
    try {
      worker->Connection->ServeConnection(std::make_unique<TDataSocket>(handle), handle, address);
    } catch (...) {
    }
    guard.lock();
    worker->Busy = false;
    if (Stopping) break;
    int32_t idle = 0;
    for (const TWorker& other : Workers)
      if (&other != worker && !other.Busy && !other.Finished) ++idle;
    // With a cache size of 2, this worker ends if two others are idle and stays if only one is.
    if (idle >= CacheSize) break;
  }
  worker->Finished = true;
}

void TServerListener::JoinFinished() {
  std::list<TWorker> done;
  {
    std::lock_guard<std::mutex> guard(Lock);
    for (auto it = Workers.begin(); it != Workers.end();) {
      // Taken before the splice, after which the iterator walks the other list.
      auto next = std::next(it);
      if (it->Finished) done.splice(done.end(), Workers, it);
      it = next;
    }
  }
  for (TWorker& worker : done)
    if (worker.Thread.joinable()) worker.Thread.join();
}

}  // namespace vizara::server
