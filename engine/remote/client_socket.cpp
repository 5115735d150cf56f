/*
 * Carries one TCP connection: connecting with a time limit, waiting for readiness, and moving
 * bytes without blocking. Open tries the resolved addresses in turn and keeps the first descriptor
 * that connects. A caller waits with WaitReadable or WaitWritable and then calls Receive or Send,
 * whose result of 0 has to be read together with Connected(). Errors pass through Fail, which
 * records the code and throws; a lost peer also sets PeerClosed, while the descriptor stays held
 * until Close.
 */
#include "engine/remote/client_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "engine/core/engine_error.h"

namespace vizara {

namespace {

// Frees the resolved list on every way out of Open, the early return and Fail's exception
// included.
struct TAddressList {
  addrinfo* List = nullptr;
  ~TAddressList() {
    if (List != nullptr) freeaddrinfo(List);
  }
};

bool SetBlocking(int handle, bool blocking) {
  const int flags = fcntl(handle, F_GETFL);
  if (flags < 0) return false;
  return fcntl(handle, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

// One attempt on one address: a non-blocking connect whose completion is awaited at
// most timeoutMs. Returns the connected descriptor, or -1 with errno set.
int ConnectOne(const addrinfo& address, int32_t timeoutMs) {
  const int handle =
      socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol);
  if (handle < 0) return -1;
  // The code is passed in because close may change errno, which ConnectOne's caller reads
  // afterwards.
  auto fail = [handle](int error) {
    close(handle);
    errno = error;
    return -1;
  };
  if (!SetBlocking(handle, false)) return fail(errno);
  if (connect(handle, address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail(errno);
    pollfd entry{handle, POLLOUT, 0};
    int ready = 0;
    do {
      ready = poll(&entry, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return fail(errno);
    if (ready == 0) return fail(ETIMEDOUT);
    // Writable only means that the attempt has ended. SO_ERROR tells how: for a refused connection
    // poll returns 1 and the error here is ECONNREFUSED.
    int error = 0;
    socklen_t size = sizeof(error);
    if (getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return fail(errno);
    if (error != 0) return fail(error);
  }
  if (!SetBlocking(handle, true)) return fail(errno);
  // Requests are small and wait for their replies; batching them only adds latency.
  const int on = 1;
  if (setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) return fail(errno);
  return handle;
}

}  // namespace

TDataSocket::TDataSocket(int handle) : Handle(handle) {}

TDataSocket::~TDataSocket() { Close(); }

void TDataSocket::Fail(int error) {
  SetPendingSocketError(error);
  throw ESocketError();
}

void TDataSocket::Open(std::string_view host, std::string_view address, int32_t port,
                       std::string_view service, int32_t timeoutMs) {
  Close();
  const std::string node(host.empty() ? address : host);
  const std::string serviceName = service.empty() ? std::to_string(port) : std::string(service);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_ADDRCONFIG;
  TAddressList addresses;
  const int result = getaddrinfo(node.empty() ? nullptr : node.c_str(), serviceName.c_str(),
                                 &hints, &addresses.List);
  // getaddrinfo returns its own codes, not errno values; only EAI_SYSTEM leaves the cause in
  // errno, so the others are reported as EHOSTUNREACH.
  if (result != 0) Fail(result == EAI_SYSTEM ? errno : EHOSTUNREACH);
  int lastError = ECONNREFUSED;
  for (const addrinfo* entry = addresses.List; entry != nullptr; entry = entry->ai_next) {
    const int handle = ConnectOne(*entry, timeoutMs);
    if (handle >= 0) {
      Handle = handle;
      PeerClosed = false;
      return;
    }
    // The last address decides the error: a time-out on the first and a refusal on the second
    // report ECONNREFUSED.
    lastError = errno;
  }
  Fail(lastError);
}

void TDataSocket::Close() {
  if (Handle >= 0) close(Handle);
  Handle = -1;
  PeerClosed = false;
}

bool TDataSocket::Wait(short events, int32_t timeoutMs) {
  if (Handle < 0) Fail(ENOTCONN);
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so a signal does not extend the wait: with 1000 ms and an
  // interruption after 300, the next poll gets about 700.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd entry{Handle, events, 0};
    const int ready = poll(&entry, 1, int(left > 0 ? left : 0));
    if (ready > 0) return true;  // errors and hang-ups show in the next call
    if (ready == 0) return false;
    if (errno != EINTR) Fail(errno);
  }
}

bool TDataSocket::WaitReadable(int32_t timeoutMs) { return Wait(POLLIN, timeoutMs); }

bool TDataSocket::WaitWritable(int32_t timeoutMs) { return Wait(POLLOUT, timeoutMs); }

int32_t TDataSocket::Receive(void* buffer, int32_t count) {
  if (Handle < 0) Fail(ENOTCONN);
  for (;;) {
    // An empty socket and a closed peer both return 0; only the second sets PeerClosed, so
    // Connected() tells them apart.
    const ssize_t got = recv(Handle, buffer, std::size_t(count), MSG_DONTWAIT);
    if (got > 0) return int32_t(got);
    if (got == 0) {
      PeerClosed = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    PeerClosed = true;
    Fail(errno);
  }
}

int32_t TDataSocket::Send(const void* buffer, int32_t count) {
  if (Handle < 0) Fail(ENOTCONN);
  for (;;) {
    // A vanished peer must be an error, never a signal that ends the process.
    const ssize_t sent = send(Handle, buffer, std::size_t(count), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return int32_t(sent);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    // Set before Fail throws, so that Connected() is false for whoever catches the error.
    PeerClosed = true;
    Fail(errno);
  }
}

}  // namespace vizara
