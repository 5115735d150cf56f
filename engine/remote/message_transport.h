// Moving whole messages over a TDataSocket: the framing read (signature, total
// length, the rest in pieces) and the write in pieces.
//
// A read waits at most the wait time for each piece, and, when the receiver says so,
// the whole message must arrive within its own time from its first byte, however
// slowly the peer trickles it. Only the wait for the first byte of a message may end
// as timed-out (the peer is idle and the caller may go on waiting); a message that
// stops half-way fails. The header is gathered across as many receives as the network
// splits it into. A total length below the header size or above the receiver's limit
// fails the read before anything is allocated, and the buffer grows with the bytes
// that arrive, never ahead of them from the announced length alone; a receiver may
// charge that growth to a budget shared with other receivers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/core/md5.h"

namespace vizara {

class TDataSocket;
class TDataEngine;

enum class TReceiveResult { Complete, TimedOut, Failed };

// Progress of a transfer: bytes moved so far and the message's total length (0 while
// the total is not known yet).
using TTransferProgress = std::function<void(int64_t bytes, int64_t total)>;

// The bytes that messages being received may hold together; each receive takes what
// its buffer grows by and gives it back when it ends. Thread-safe.
class TReceiveBudget {
 public:
  explicit TReceiveBudget(int64_t limit) : Limit(limit) {}
  // False (and nothing taken) when the bytes would pass the limit.
  bool Take(int64_t bytes);
  void Give(int64_t bytes) { Used.fetch_sub(bytes); }
  int64_t InUse() const { return Used.load(); }

 private:
  const int64_t Limit;
  std::atomic<int64_t> Used{0};
};

struct TReceiveOptions {
  int32_t WaitMs = 0;
  // The longest time from a message's first byte to its last; 0: no bound.
  int32_t MessageMs = 0;
  // The budget the buffer's growth is charged to while the message arrives; none
  // when null.
  TReceiveBudget* Budget = nullptr;
  // The largest total length accepted.
  uint32_t MaxTotalLength = 0;
  // Called once when the first data arrives and after each piece.
  TTransferProgress Progress;
};

// Reads one message into buffer (resized to its total length). The signature must be
// the engine's own digest or that of the default signature.
TReceiveResult ReceiveMessage(TDataSocket& socket, const TDataEngine& engine,
                              const TReceiveOptions& options, std::vector<uint8_t>& buffer);

// Writes total bytes of a finished message; false when the socket fails, closes, or
// takes nothing for waitMs.
bool SendMessage(TDataSocket& socket, const uint8_t* message, int32_t total, int32_t waitMs,
                 const TTransferProgress& progress);

}  // namespace vizara
