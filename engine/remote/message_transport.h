// Moving whole messages over a TDataSocket: the framing read (signature, total
// length, the rest in pieces) and the write in pieces.
//
// A read waits at most the wait time for each piece. Only the wait for the first byte
// of a message may end as timed-out (the peer is idle and the caller may go on
// waiting); a message that stops half-way fails. The header is gathered across as
// many receives as the network splits it into. A total length below the header size
// or above the receiver's limit fails the read before anything is allocated.
#pragma once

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

struct TReceiveOptions {
  int32_t WaitMs = 0;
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
