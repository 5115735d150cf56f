// The peers of the hostile campaign against the server program: a raw connection
// whose every wait is bounded (an answer slower than the bound counts as a hang),
// requests kept as their items so that a peer can damage them item by item or byte
// by byte, the handles every peer has been given (freed ones among them) for the
// others to forge, and what the peers found.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/error_codes.h"
#include "engine/core/md5.h"
#include "engine/core/request_codes.h"
#include "engine/remote/client_socket.h"
#include "engine/remote/message_transport.h"
#include "engine/remote/remote_client.h"
#include "engine/remote/remote_message.h"
#include "platform/byte_codec.h"

namespace vizara::test {

// An answer slower than this is a hang; generous for a Debug build on a busy machine.
inline constexpr int32_t kAnswerBoundMs = 20000;

using TItems = std::vector<std::vector<uint8_t>>;

inline std::vector<uint8_t> U32Item(uint32_t value) {
  std::vector<uint8_t> item(4);
  PutU32(item.data(), value);
  return item;
}
inline std::vector<uint8_t> I32Item(int32_t value) { return U32Item(uint32_t(value)); }
inline std::vector<uint8_t> U16Item(uint16_t value) {
  std::vector<uint8_t> item(2);
  PutU16(item.data(), value);
  return item;
}
inline std::vector<uint8_t> I64Item(int64_t value) {
  std::vector<uint8_t> item(8);
  std::memcpy(item.data(), &value, 8);
  return item;
}
inline std::vector<uint8_t> ByteItem(uint8_t value) { return {value}; }
inline std::vector<uint8_t> TextItem(const std::string& text) {
  return {text.begin(), text.end()};
}

struct TWireRequest {
  uint16_t Code = 0;
  TItems Items;
};

// The message of a request as the wire carries it.
inline std::vector<uint8_t> Frame(TDataEngine& engine, const TWireRequest& request,
                                  TCipherContext* cipher = nullptr, uint8_t compression = 0) {
  TRemoteMessage message(engine);
  message.SetCode(request.Code);
  message.Begin();
  for (const std::vector<uint8_t>& item : request.Items)
    message.AddItem(item.data(), int32_t(item.size()));
  TMessageShape shape;
  shape.PeerVersion = kEngineVersion;
  shape.CompressionLevel = compression;
  shape.Cipher = cipher;
  message.Finish(shape);
  return {message.Buffer().begin(), message.Buffer().begin() + message.GetTotalLength()};
}

// What became of a request: answered, the connection closed by the server, nothing
// within the bound, or a reply that does not decode.
enum class TOutcome { Answered, Closed, Hung, Garbled };

inline const char* OutcomeName(TOutcome outcome) {
  switch (outcome) {
    case TOutcome::Answered: return "answered";
    case TOutcome::Closed: return "closed";
    case TOutcome::Hung: return "no answer within the bound";
    case TOutcome::Garbled: return "a reply that does not decode";
  }
  return "?";
}

// What the peers found, from their threads.
class TFindings {
 public:
  void Add(const std::string& finding) {
    std::lock_guard<std::mutex> guard(Lock);
    ++Count;
    if (List.size() < 40) List.push_back(finding);
  }
  int64_t Total() const {
    std::lock_guard<std::mutex> guard(Lock);
    return Count;
  }
  std::string Text() const {
    std::lock_guard<std::mutex> guard(Lock);
    std::string text;
    for (const std::string& finding : List) text += finding + "\n";
    return text;
  }

 private:
  mutable std::mutex Lock;
  std::vector<std::string> List;
  int64_t Count = 0;
};

// The handles peers were given, live or freed, for other peers to send as theirs.
class THandlePool {
 public:
  void Add(uint32_t handle) {
    std::lock_guard<std::mutex> guard(Lock);
    if (Handles.size() < 4096) Handles.push_back(handle);
  }
  uint32_t Pick(std::mt19937& random) {
    std::lock_guard<std::mutex> guard(Lock);
    return Handles.empty() ? uint32_t(random()) : Handles[random() % Handles.size()];
  }

 private:
  std::mutex Lock;
  std::vector<uint32_t> Handles;
};

// A connection of a peer. Every send and receive is bounded; a callback that comes
// before the reply is answered, after requests nested in its wait when the peer
// gives some.
class TPeerLink {
 public:
  using TNested = std::function<std::optional<std::vector<uint8_t>>()>;

  TPeerLink(TDataEngine& engine, int32_t port) : Engine(engine) {
    Socket.Open("", "127.0.0.1", port, "", kAnswerBoundMs);
    TMD5Digest digest{};
    MD5DigestString(Engine.DefaultEncryptionPassword, digest);
    Cipher = Engine.CryptoInit(digest.data(), int32_t(digest.size()), nullptr);
  }

  // The cipher for requests after the handshake of an enciphered connection.
  TCipherContext* RequestCipher() { return Enciphered ? Cipher.get() : nullptr; }

  std::vector<uint8_t> Make(const TWireRequest& request) {
    return Frame(Engine, request, RequestCipher(), Compression);
  }

  // paceMs: when not 0, the bytes go one by one with that pause between them.
  bool Send(const std::vector<uint8_t>& bytes, int32_t paceMs = 0) {
    try {
      if (paceMs == 0)
        return SendMessage(Socket, bytes.data(), int32_t(bytes.size()), kAnswerBoundMs, {});
      for (const uint8_t byte : bytes) {
        if (!Socket.WaitWritable(kAnswerBoundMs) || Socket.Send(&byte, 1) != 1) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(paceMs));
      }
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // Sends what the socket takes without waiting long; the bytes sent.
  std::size_t SendWhatFits(const std::vector<uint8_t>& bytes) {
    std::size_t at = 0;
    try {
      while (at < bytes.size() && Socket.WaitWritable(200)) {
        const int32_t sent = Socket.Send(bytes.data() + at, int32_t(bytes.size() - at));
        if (sent <= 0) break;
        at += std::size_t(sent);
      }
    } catch (const std::exception&) {
    }
    return at;
  }

  TOutcome Receive(TRemoteMessage& reply) {
    TReceiveOptions options;
    options.WaitMs = kAnswerBoundMs;
    options.MessageMs = kAnswerBoundMs;
    options.MaxTotalLength = 1u << 26;
    TReceiveResult result = TReceiveResult::Failed;
    try {
      result = ReceiveMessage(Socket, Engine, options, reply.Buffer());
    } catch (const std::exception&) {
      return TOutcome::Closed;
    }
    if (result == TReceiveResult::TimedOut) return TOutcome::Hung;
    if (result != TReceiveResult::Complete) return TOutcome::Closed;
    try {
      reply.Decode(ReplyCipher ? Cipher.get() : nullptr, 1u << 26);
    } catch (const std::exception&) {
      return TOutcome::Garbled;
    }
    return TOutcome::Answered;
  }

  // Sends a request and reads until its reply, answering the callbacks before it.
  TOutcome Exchange(const std::vector<uint8_t>& frame, TRemoteMessage& reply,
                    const TNested& nested = {}, int32_t paceMs = 0, int32_t depth = 0) {
    if (!Send(frame, paceMs)) return TOutcome::Closed;
    for (;;) {
      const TOutcome outcome = Receive(reply);
      if (outcome != TOutcome::Answered || reply.GetCode() != VIZARA_REMOTECALLBACK)
        return outcome;
      uint16_t kind = 0;
      try {
        kind = reply.ReadU16();
      } catch (const std::exception&) {
        return TOutcome::Garbled;
      }
      // Progress steps and log lines are told, not asked.
      if (kind == 2 || kind == 4 || kind == 5) continue;
      ++Callbacks;
      // Deeper than the server lets callbacks nest.
      if (nested && depth < 10) {
        if (std::optional<std::vector<uint8_t>> inner = nested()) {
          TRemoteMessage innerReply(Engine);
          const TOutcome got = Exchange(*inner, innerReply, nested, 0, depth + 1);
          if (got != TOutcome::Answered) return got;
        }
      }
      // A record passes the filter; nothing is aborted; data loss is refused.
      const TWireRequest answer{REQUEST_CALLBACKRESPONSE,
                                {ByteItem(kind == kCallbackRecordFilter ? 1 : 0), ByteItem(1)}};
      if (!Send(Make(answer))) return TOutcome::Closed;
    }
  }

  TOutcome Exchange(const TWireRequest& request, TRemoteMessage& reply,
                    const TNested& nested = {}) {
    return Exchange(Make(request), reply, nested);
  }

  // The handshake and the login; the outcome, with the reply code of the step that
  // was refused in code.
  TOutcome LogIn(uint16_t& code, bool encrypted = false, const std::string& user = "Admin",
                 const std::string& password = "KTPlume") {
    TRemoteMessage reply(Engine);
    TOutcome outcome = Exchange(
        TWireRequest{REQUEST_CONNECTPARAMS,
                     {I64Item(kEngineVersion), ByteItem(encrypted ? 1 : 0), TextItem("campaign"),
                      U32Item(kRemoteClientTag)}},
        reply);
    if (outcome != TOutcome::Answered) return outcome;
    code = reply.GetCode();
    if (code != 0) return outcome;
    Enciphered = encrypted;
    ReplyCipher = encrypted;
    TWireRequest login{REQUEST_LOGIN, {}};
    const int32_t size = int32_t((user.size() + password.size() + 2 + 7) / 8 * 8);
    std::vector<uint8_t> block(std::size_t(size), 0);
    block[0] = uint8_t(user.size());
    std::memcpy(block.data() + 1, user.data(), user.size());
    block[1 + user.size()] = uint8_t(password.size());
    std::memcpy(block.data() + 2 + user.size(), password.data(), password.size());
    Engine.EncryptBuffer(*Cipher, block.data(), size);
    login.Items = {U32Item(uint32_t(size)), block};
    outcome = Exchange(login, reply);
    if (outcome == TOutcome::Answered) code = reply.GetCode();
    return outcome;
  }

  TDataEngine& Engine;
  TDataSocket Socket;
  std::unique_ptr<TCipherContext> Cipher;
  bool Enciphered = false;
  bool ReplyCipher = false;
  // The level requests are compressed at, 0 to 9.
  uint8_t Compression = 0;
  int64_t Callbacks = 0;
};

}  // namespace vizara::test
