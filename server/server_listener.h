// TServerListener: the listening socket of a server and the threads that serve its
// connections. An accept thread takes each connection and hands it to an idle
// connection thread, or starts a new one; a thread whose connection ended waits for
// the next one while the cache (its thread cache size) has room, and ends otherwise.
// At most kMaxListenerConnections connections are served at once, and at most
// kMaxPendingConnections of them may be waiting for their login: a new connection
// beyond either limit makes the oldest connection that has not logged in end, so
// that peers that never log in cannot keep a client out (each connection has its
// own first-request window besides); when every connection is logged in, a new
// one beyond the limit is closed as soon as it is accepted.
//
// When the process or the system runs out of descriptors, the accept thread waits
// a while before it accepts again instead of spinning on the refused accept.
//
// Stop closes the listening socket, tells every connection thread to end, shuts its
// socket down and joins every thread before it returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vizara::server {

class TBaseThread;

inline constexpr int32_t kMaxListenerConnections = 1024;
inline constexpr int32_t kMaxPendingConnections = 256;
// The accept thread's pause after running out of descriptors.
inline constexpr int kDescriptorBackoffMs = 250;

// Makes the connection object of a new serving thread.
using TConnectionFactory = std::function<std::unique_ptr<TBaseThread>()>;

class TServerListener {
 public:
  TServerListener(TConnectionFactory factory, int32_t threadCacheSize);
  ~TServerListener();
  TServerListener(const TServerListener&) = delete;
  TServerListener& operator=(const TServerListener&) = delete;

  // Binds the address (empty: every local address) and port and starts accepting;
  // raises std::runtime_error with the system's reason when that fails.
  void Start(const std::string& address, int32_t port);
  void Stop();
  bool Active() const { return ListenHandle >= 0; }
  int32_t BoundPort() const { return Port; }

 private:
  struct TWorker {
    std::unique_ptr<TBaseThread> Connection;
    std::thread Thread;
    int PendingHandle = -1;
    std::string PendingAddress;
    std::chrono::steady_clock::time_point AcceptedAt;
    bool Evicted = false;
    bool Busy = false;
    bool Finished = false;
  };

  void AcceptLoop();
  void WorkerLoop(TWorker* worker);
  void Hand(int handle, const std::string& address);
  // Makes the oldest connection that has not logged in end; false when there is none.
  bool EvictOldestPendingLocked();
  void JoinFinished();

  TConnectionFactory Factory;
  int32_t CacheSize;
  int ListenHandle = -1;
  int32_t Port = 0;
  std::thread AcceptThread;
  bool Stopping = false;
  std::mutex Lock;
  std::condition_variable Wake;
  std::list<TWorker> Workers;
};

// The peer's address as text; an IPv4 address mapped into IPv6 comes as IPv4.
std::string PeerAddress(int handle);

}  // namespace vizara::server
