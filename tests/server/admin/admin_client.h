// The admin requests as a test speaks them: a client of the message format over a
// loopback socket that enciphers every request after the handshake (or not, when a
// test asks for a plain connection) and reads every item of every reply. Every wait
// has a time-out.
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

// Sends admin requests over a loopback socket and hands back the decoded replies for a test to
// check. Connect or Reconnect goes first, in the clear; once it is answered with 0 the client sets
// Enciphered as asked, and from then on Send and Receive both go by that flag and the one Cipher.
// Login follows Connect, while a successful Reconnect takes its place. Exchange is Send followed
// by Receive; Send alone is for a request that gets no reply.
inline constexpr int32_t kAdminWaitMs = 10000;

class TAdminClient {
 public:
  // The key is the MD5 digest of the engine's default encryption password. The cipher is made here
  // even for a plain connection, since Login enciphers its block whatever Enciphered says. The
  // engine is held by reference and has to outlive the client.
  TAdminClient(TDataEngine& engine, int32_t port, int64_t version = kEngineVersion)
      : Engine(engine), Version(version) {
    Socket.Open("", "127.0.0.1", port, "", kAdminWaitMs);
    TMD5Digest digest{};
    MD5DigestString(Engine.DefaultEncryptionPassword, digest);
    Cipher = Engine.CryptoInit(digest.data(), int32_t(digest.size()), nullptr);
  }

  TRemoteMessage Exchange(uint16_t code, const std::function<void(TRemoteMessage&)>& fill = {}) {
    Send(code, fill);
    return Receive();
  }

  void Send(uint16_t code, const std::function<void(TRemoteMessage&)>& fill = {}) {
    TRemoteMessage request(Engine);
    request.SetCode(code);
    request.Begin();
    if (fill) fill(request);
    TMessageShape shape;
    shape.PeerVersion = Version;
    shape.Cipher = Enciphered ? Cipher.get() : nullptr;
    request.Finish(shape);
    if (!SendMessage(Socket, request.Buffer().data(), request.GetTotalLength(), kAdminWaitMs, {}))
      throw std::runtime_error("the request could not be sent");
  }

  TRemoteMessage Receive() {
    TReceiveOptions options;
    options.WaitMs = kAdminWaitMs;
    options.MaxTotalLength = 1u << 26;
    TRemoteMessage reply(Engine);
    if (ReceiveMessage(Socket, Engine, options, reply.Buffer()) != TReceiveResult::Complete)
      throw std::runtime_error("no whole reply came");
    reply.Decode(Enciphered ? Cipher.get() : nullptr, 1u << 26);
    return reply;
  }

  // True when the server closes the connection within the wait.
  bool ClosedByServer(int32_t waitMs = kAdminWaitMs) {
    uint8_t byte = 0;
    try {
      // Bytes still on their way are read and dropped, because the end of the stream shows up as a
      // read of 0 after them. The wait starts anew with each byte, and a socket error counts as
      // closed.
      while (Socket.WaitReadable(waitMs)) {
        if (Socket.Receive(&byte, 1) == 0) return true;
      }
    } catch (...) {
      return true;
    }
    return !Socket.Connected();
  }

  uint16_t Connect(bool encrypted = true) {
    TRemoteMessage reply = Exchange(0, [&](TRemoteMessage& m) {
      m.AddI64(Version);
      m.AddByte(encrypted ? 1 : 0);
      m.AddText("adminhost");
      m.AddU32(kRemoteClientTag);
    });
    // The flag changes after the reply is decoded: set earlier, the plain reply would be run
    // through the cipher. A refusal leaves SessionID and Enciphered as they were.
    if (reply.GetCode() == 0) {
      SessionID = reply.ReadU32();
      Enciphered = encrypted;
    }
    return reply.GetCode();
  }

  uint16_t Reconnect(uint32_t sessionID, bool encrypted = true) {
    TRemoteMessage reply = Exchange(10, [&](TRemoteMessage& m) {
      m.AddI64(Version);
      m.AddU32(sessionID);
      m.AddByte(encrypted ? 1 : 0);
      m.AddText("adminhost");
      m.AddU32(kRemoteClientTag);
    });
    if (reply.GetCode() == 0) {
      SessionID = sessionID;
      Enciphered = encrypted;
    }
    return reply.GetCode();
  }

  uint16_t Login(const std::string& user, const std::string& password) {
    // Two length bytes and both texts, rounded up to whole 8-byte blocks: Admin and KTPlume give 5
    // + 7 + 2 = 14, so 16 bytes with 2 zero bytes at the end. One byte holds a length, so neither
    // text may exceed 255 bytes.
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

  // Connected and logged in as the built-in administrator; throws otherwise.
  void Open(const std::string& user = "Admin", const std::string& password = "KTPlume") {
    if (Connect() != 0) throw std::runtime_error("the admin handshake failed");
    if (Login(user, password) != 0) throw std::runtime_error("the admin login failed");
  }

  static double ReadDouble(TRemoteMessage& reply) {
    double value = 0;
    if (reply.ReadItem(&value, int32_t(sizeof value)) != int32_t(sizeof value))
      throw std::runtime_error("not a float64 item");
    return value;
  }
  static void AddDouble(TRemoteMessage& request, double value) {
    request.AddItem(&value, int32_t(sizeof value));
  }
  static std::vector<std::string> ReadNames(TRemoteMessage& reply) {
    // A count comes first and sizes the list, then that many texts are read in order.
    std::vector<std::string> names(reply.ReadU32());
    for (std::string& name : names) name = reply.ReadText();
    return names;
  }

  TDataEngine& Engine;
  const int64_t Version;
  TDataSocket Socket;
  std::unique_ptr<TCipherContext> Cipher;
  bool Enciphered = false;
  uint32_t SessionID = 0;
};

}  // namespace vizara::test
