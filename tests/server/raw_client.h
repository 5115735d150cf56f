// A client for the server's tests that speaks the message format directly over a
// loopback socket, so that a test can send what the engine's own client never would
// (foreign versions, forged handles, oversized frames, a second login) and look at
// every item of every reply. Every wait has a time-out.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/md5.h"
#include "engine/remote/client_socket.h"
#include "engine/remote/message_transport.h"
#include "engine/remote/remote_client.h"
#include "engine/remote/remote_message.h"

namespace vizara::test {

inline constexpr int32_t kRawWaitMs = 10000;
// How long a reply may take: a statement over tens of thousands of rows takes seconds
// under the sanitizers on a loaded machine, and a reply that never comes fails the test
// all the same.
inline constexpr int32_t kReplyWaitMs = 60000;

class TRawClient {
 public:
  TRawClient(TDataEngine& engine, int32_t port) : Engine(engine) {
    Socket.Open("", "127.0.0.1", port, "", kRawWaitMs);
    TMD5Digest digest{};
    MD5DigestString(Engine.DefaultEncryptionPassword, digest);
    Cipher = Engine.CryptoInit(digest.data(), int32_t(digest.size()), nullptr);
  }

  void Send(uint16_t code, const std::function<void(TRemoteMessage&)>& fill = {}) {
    TRemoteMessage request(Engine);
    request.SetCode(code);
    request.Begin();
    if (fill) fill(request);
    TMessageShape shape;
    shape.PeerVersion = kEngineVersion;
    request.Finish(shape);
    SendRaw(request.Buffer().data(), std::size_t(request.GetTotalLength()));
  }

  void SendRaw(const uint8_t* bytes, std::size_t count) {
    if (!SendMessage(Socket, bytes, int32_t(count), kRawWaitMs, {}))
      throw std::runtime_error("the request could not be sent");
  }

  TRemoteMessage Receive() {
    TReceiveOptions options;
    options.WaitMs = kReplyWaitMs;
    options.MaxTotalLength = 1u << 26;
    TRemoteMessage reply(Engine);
    if (ReceiveMessage(Socket, Engine, options, reply.Buffer()) != TReceiveResult::Complete)
      throw std::runtime_error("no whole reply came");
    reply.Decode(nullptr, 1u << 26);
    return reply;
  }

  TRemoteMessage Exchange(uint16_t code, const std::function<void(TRemoteMessage&)>& fill = {}) {
    Send(code, fill);
    return Receive();
  }

  // True when the server closes the connection within the wait.
  bool ClosedByServer(int32_t waitMs = kRawWaitMs) {
    uint8_t byte = 0;
    try {
      while (Socket.WaitReadable(waitMs)) {
        if (Socket.Receive(&byte, 1) == 0) return true;
      }
    } catch (...) {
      return true;
    }
    return !Socket.Connected();
  }

  TRemoteMessage Connect(int64_t version = kEngineVersion, uint32_t tag = kRemoteClientTag,
                         const std::string& name = "testhost4242") {
    TRemoteMessage reply = Exchange(0, [&](TRemoteMessage& m) {
      m.AddI64(version);
      m.AddByte(0);
      m.AddText(name);
      m.AddU32(tag);
    });
    if (reply.GetCode() == 0) {
      SessionID = reply.ReadU32();
    }
    return reply;
  }

  TRemoteMessage Reconnect(uint32_t sessionID, uint32_t tag = kRemoteClientTag,
                           const std::string& name = "testhost4242") {
    return Exchange(10, [&](TRemoteMessage& m) {
      m.AddI64(kEngineVersion);
      m.AddU32(sessionID);
      m.AddByte(0);
      m.AddText(name);
      m.AddU32(tag);
    });
  }

  uint16_t Login(const std::string& user, const std::string& password) {
    const int32_t size = int32_t((user.size() + password.size() + 2 + 7) / 8 * 8);
    std::vector<uint8_t> block(std::size_t(size), 0);
    block[0] = uint8_t(user.size());
    std::memcpy(block.data() + 1, user.data(), user.size());
    block[1 + user.size()] = uint8_t(password.size());
    std::memcpy(block.data() + 2 + user.size(), password.data(), password.size());
    Engine.EncryptBuffer(*Cipher, block.data(), size);
    return Exchange(20, [&](TRemoteMessage& m) {
             m.AddU32(uint32_t(size));
             m.AddItem(block.data(), size);
           }).GetCode();
  }

  TDataEngine& Engine;
  TDataSocket Socket;
  std::unique_ptr<TCipherContext> Cipher;
  uint32_t SessionID = 0;
};

}  // namespace vizara::test
