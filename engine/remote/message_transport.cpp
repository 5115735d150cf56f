#include "engine/remote/message_transport.h"

#include <algorithm>

#include "engine/remote/client_socket.h"
#include "engine/remote/message_format.h"
#include "engine/remote/remote_message.h"
#include "platform/byte_codec.h"

namespace vizara {

namespace mh = message_header;

namespace {

enum class TPiece { Done, Failed };

// Fills [from, to) of the buffer, however the network splits it; each receive waits
// at most waitMs, and a piece that does not come within it fails the range.
TPiece ReceiveRange(TDataSocket& socket, uint8_t* buffer, int64_t from, int64_t to, int32_t waitMs,
                    const TReceiveOptions& options, int64_t total) {
  int64_t at = from;
  while (at < to) {
    if (!socket.WaitReadable(waitMs)) return TPiece::Failed;
    const int32_t piece = int32_t(std::min<int64_t>(to - at, kMessagePieceSize));
    const int32_t got = socket.Receive(buffer + at, piece);
    if (got == 0 && !socket.Connected()) return TPiece::Failed;
    at += got;
    if (got > 0 && total > 0 && options.Progress) options.Progress(at, total);
  }
  return TPiece::Done;
}

}  // namespace

TReceiveResult ReceiveMessage(TDataSocket& socket, const TDataEngine& engine,
                              const TReceiveOptions& options, std::vector<uint8_t>& buffer) {
  try {
    const int32_t wait = options.WaitMs;
    if (!socket.WaitReadable(wait)) return TReceiveResult::TimedOut;
    if (options.Progress) options.Progress(0, 0);
    uint8_t head[kCipherStart];
    if (ReceiveRange(socket, head, 0, mh::kTotalLength, wait, options, 0) != TPiece::Done)
      return TReceiveResult::Failed;
    // A foreign digest means the stream is not ours (or out of step): read no further.
    if (!IsAcceptedSignature(engine, head)) return TReceiveResult::Failed;
    if (ReceiveRange(socket, head, mh::kTotalLength, kCipherStart, wait, options, 0) != TPiece::Done)
      return TReceiveResult::Failed;
    const uint32_t total = GetU32(head + mh::kTotalLength);
    if (total < uint32_t(mh::kSize) || total > options.MaxTotalLength) return TReceiveResult::Failed;
    buffer.resize(total);
    std::copy(head, head + kCipherStart, buffer.begin());
    if (ReceiveRange(socket, buffer.data(), kCipherStart, total, wait, options, total) !=
        TPiece::Done)
      return TReceiveResult::Failed;
    return TReceiveResult::Complete;
  } catch (...) {
    return TReceiveResult::Failed;
  }
}

bool SendMessage(TDataSocket& socket, const uint8_t* message, int32_t total, int32_t waitMs,
                 const TTransferProgress& progress) {
  try {
    int32_t sent = 0;
    while (sent < total) {
      if (!socket.Connected() || !socket.WaitWritable(waitMs)) return false;
      const int32_t piece = std::min(total - sent, kMessagePieceSize);
      const int32_t done = socket.Send(message + sent, piece);
      if (done == 0 && !socket.Connected()) return false;
      sent += done;
      if (done > 0 && progress) progress(sent, total);
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace vizara
