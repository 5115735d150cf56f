// TDataSocket: the blocking TCP connection of a remote session (and, adopted from an
// accepted or paired descriptor, of anything else that speaks the message format).
//
// Every wait is a poll with a time-out, so nothing blocks for longer than the caller
// allows: receives and sends are made only after the socket reported readiness, and
// never block themselves. A peer that closes the connection, and any socket error,
// leave the socket not connected.
//
// Failures store errno as the engine's pending socket error and throw ESocketError
// ("Socket Error"); the remote session turns that into its engine error.
//
// REQUIRES: external synchronization.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/exceptions.h"

namespace vizara {

class ESocketError : public Exception {
 public:
  ESocketError() : Exception("Socket Error") {}
};

class TDataSocket {
 public:
  TDataSocket() = default;
  // Takes over a connected descriptor.
  explicit TDataSocket(int handle);
  ~TDataSocket();
  TDataSocket(const TDataSocket&) = delete;
  TDataSocket& operator=(const TDataSocket&) = delete;

  // Connects to the host name (or, when empty, the address) at the service (or, when
  // empty, the port), trying every address getaddrinfo gives, IPv4 and IPv6, each for
  // at most timeoutMs.
  void Open(std::string_view host, std::string_view address, int32_t port,
            std::string_view service, int32_t timeoutMs);
  void Close();
  bool Connected() const { return Handle >= 0 && !PeerClosed; }

  // True when data (or the end of the stream) can be read within timeoutMs.
  bool WaitReadable(int32_t timeoutMs);
  // True when data can be sent within timeoutMs.
  bool WaitWritable(int32_t timeoutMs);
  // What is there, up to count bytes; 0 when the peer closed the connection.
  int32_t Receive(void* buffer, int32_t count);
  // What the socket takes now, up to count bytes; 0 when it takes nothing.
  int32_t Send(const void* buffer, int32_t count);

 private:
  [[noreturn]] void Fail(int error);
  bool Wait(short events, int32_t timeoutMs);

  int Handle = -1;
  bool PeerClosed = false;
};

}  // namespace vizara
