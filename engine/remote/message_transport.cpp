#include "engine/remote/message_transport.h"

#include <algorithm>
#include <chrono>

#include "engine/remote/client_socket.h"
#include "engine/remote/message_format.h"
#include "engine/remote/remote_message.h"
#include "platform/byte_codec.h"

namespace vizara {

namespace mh = message_header;

namespace {

enum class TPiece { Done, Failed };

using TClock = std::chrono::steady_clock;

// The wait of one piece: the receiver's wait, cut to what is left of the message's
// own time; false when that is gone.
bool PieceWait(const TReceiveOptions& options, TClock::time_point started, int32_t& waitMs) {
  waitMs = options.WaitMs;
  if (options.MessageMs <= 0) return true;
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - started).count();
  const int64_t left = int64_t(options.MessageMs) - spent;
  if (left <= 0) return false;
  waitMs = int32_t(std::min<int64_t>(waitMs, left));
  return true;
}

// Fills ranges of a message, however the network splits them; each receive waits at
// most its piece wait, and a piece that does not come within it fails the range. The
// message buffer grows with what arrives (at most doubling what is there).
class TReceiver {
 public:
  TReceiver(TDataSocket& socket, const TReceiveOptions& options, std::vector<uint8_t>& buffer)
      : Socket(socket), Options(options), Buffer(buffer), Started(TClock::now()) {}
  ~TReceiver() {
    if (Options.Budget != nullptr && Charged > 0) Options.Budget->Give(Charged);
  }
  TReceiver(const TReceiver&) = delete;
  TReceiver& operator=(const TReceiver&) = delete;

  // [from, to) of fixed, or of the message buffer when fixed is null.
  TPiece Range(uint8_t* fixed, int64_t from, int64_t to, int64_t total) {
    int64_t at = from;
    while (at < to) {
      int32_t wait = 0;
      if (!PieceWait(Options, Started, wait) || !Socket.WaitReadable(wait)) return TPiece::Failed;
      const int32_t piece = int32_t(std::min<int64_t>(to - at, kMessagePieceSize));
      uint8_t* into = fixed;
      if (into == nullptr) {
        if (!Grow(at + piece, to)) return TPiece::Failed;
        into = Buffer.data();
      }
      const int32_t got = Socket.Receive(into + at, piece);
      if (got == 0 && !Socket.Connected()) return TPiece::Failed;
      at += got;
      if (got > 0 && total > 0 && Options.Progress) Options.Progress(at, total);
    }
    return TPiece::Done;
  }

 private:
  bool Grow(int64_t needed, int64_t limit) {
    const int64_t size = int64_t(Buffer.size());
    if (needed <= size) return true;
    const int64_t wanted = std::min(limit, std::max(needed, size * 2));
    if (Options.Budget != nullptr) {
      if (!Options.Budget->Take(wanted - size)) return false;
      Charged += wanted - size;
    }
    Buffer.resize(std::size_t(wanted));
    return true;
  }

  TDataSocket& Socket;
  const TReceiveOptions& Options;
  std::vector<uint8_t>& Buffer;
  const TClock::time_point Started;
  int64_t Charged = 0;
};

}  // namespace

bool TReceiveBudget::Take(int64_t bytes) {
  int64_t used = Used.load();
  do {
    if (used + bytes > Limit) return false;
  } while (!Used.compare_exchange_weak(used, used + bytes));
  return true;
}

TReceiveResult ReceiveMessage(TDataSocket& socket, const TDataEngine& engine,
                              const TReceiveOptions& options, std::vector<uint8_t>& buffer) {
  try {
    if (!socket.WaitReadable(options.WaitMs)) return TReceiveResult::TimedOut;
    if (options.Progress) options.Progress(0, 0);
    TReceiver receiver(socket, options, buffer);
    uint8_t head[kCipherStart];
    if (receiver.Range(head, 0, mh::kTotalLength, 0) != TPiece::Done) return TReceiveResult::Failed;
    // A foreign digest means the stream is not ours (or out of step): read no further.
    if (!IsAcceptedSignature(engine, head)) return TReceiveResult::Failed;
    if (receiver.Range(head, mh::kTotalLength, kCipherStart, 0) != TPiece::Done)
      return TReceiveResult::Failed;
    const uint32_t total = GetU32(head + mh::kTotalLength);
    if (total < uint32_t(mh::kSize) || total > options.MaxTotalLength) return TReceiveResult::Failed;
    // The room an earlier message left is used again; beyond it the buffer grows
    // with the bytes, never ahead of them.
    buffer.resize(std::min<std::size_t>(std::max<std::size_t>(buffer.size(), kCipherStart), total));
    std::copy(head, head + kCipherStart, buffer.begin());
    if (receiver.Range(nullptr, kCipherStart, total, total) != TPiece::Done)
      return TReceiveResult::Failed;
    buffer.resize(total);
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
