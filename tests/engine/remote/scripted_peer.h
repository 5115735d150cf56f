// A scripted server for the remote client's tests: a loopback listener on a free port
// whose thread accepts connections one after another and runs one script per
// connection. Scripts read the client's messages and answer with recorded frames
// through the same codec the client uses. Every wait has a time-out, so a client that
// misbehaves fails its test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/error_codes.h"
#include "engine/core/md5.h"
#include "engine/remote/client_socket.h"
#include "engine/remote/message_transport.h"
#include "engine/remote/remote_message.h"

namespace vizara::test {

inline constexpr int32_t kPeerWaitMs = 5000;

class TPeerConnection {
 public:
  TPeerConnection(TDataEngine& engine, int handle) : Engine(engine), Socket(handle) {}

  // The next whole message as it came off the wire, or an exception.
  std::vector<uint8_t> ReceiveRaw() {
    TReceiveOptions options;
    options.WaitMs = kPeerWaitMs;
    options.MaxTotalLength = 1u << 24;
    std::vector<uint8_t> raw;
    if (ReceiveMessage(Socket, Engine, options, raw) != TReceiveResult::Complete)
      throw std::runtime_error("the peer received no whole message");
    return raw;
  }

  // The next message, deciphered with the cipher when one is given.
  TRemoteMessage Receive(TCipherContext* cipher = nullptr) {
    TRemoteMessage message(Engine);
    message.Buffer() = ReceiveRaw();
    LastRaw = message.Buffer();
    message.Decode(cipher, 1u << 24);
    return message;
  }

  TRemoteMessage Expect(uint16_t code, TCipherContext* cipher = nullptr) {
    TRemoteMessage message = Receive(cipher);
    if (message.GetCode() != code)
      throw std::runtime_error("expected request " + std::to_string(code) + ", got " +
                               std::to_string(message.GetCode()));
    return message;
  }

  // A reply with the code and whatever items fill adds.
  void Reply(uint16_t code, const std::function<void(TRemoteMessage&)>& fill = {},
             TCipherContext* cipher = nullptr) {
    TRemoteMessage reply(Engine);
    reply.SetCode(code);
    reply.Begin();
    if (fill) fill(reply);
    TMessageShape shape;
    shape.PeerVersion = kEngineVersion;
    shape.Cipher = cipher;
    reply.Finish(shape);
    SendRaw(reply.Buffer().data(), reply.GetTotalLength());
  }

  void SendRaw(const uint8_t* bytes, std::size_t count) {
    if (!SendMessage(Socket, bytes, int32_t(count), kPeerWaitMs, {}))
      throw std::runtime_error("the peer could not send");
  }

  // The connect exchange as a server of the given version answers it.
  void AnswerConnect(int64_t serverVersion = kEngineVersion, uint32_t sessionID = 77) {
    Expect(REQUEST_CONNECTPARAMS);
    Reply(0, [&](TRemoteMessage& reply) {
      reply.AddU32(sessionID);
      reply.AddI64(serverVersion);
      if (serverVersion >= kVersionConnectReplyValue) reply.AddU32(4);
      reply.AddText("Test edition  ");
    });
  }

  void AnswerLogin() {
    Expect(REQUEST_LOGIN);
    Reply(0);
  }

  // Waits until the client closes its end.
  bool WaitForClose() {
    uint8_t byte = 0;
    try {
      while (Socket.WaitReadable(kPeerWaitMs)) {
        if (Socket.Receive(&byte, 1) == 0 && !Socket.Connected()) return true;
      }
    } catch (const ESocketError&) {
      return true;  // a reset is a close too
    }
    return false;
  }

  void Close() { Socket.Close(); }

  TDataEngine& Engine;
  TDataSocket Socket;
  std::vector<uint8_t> LastRaw;
};

class TScriptedPeer {
 public:
  using Script = std::function<void(TPeerConnection&)>;

  TScriptedPeer(TDataEngine& engine, std::vector<Script> scripts)
      : Engine(engine), Scripts(std::move(scripts)) {
    Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(Listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (bind(Listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(Listener, 4) != 0)
      throw std::runtime_error("no loopback listener");
    socklen_t size = sizeof(address);
    getsockname(Listener, reinterpret_cast<sockaddr*>(&address), &size);
    ListenPort = ntohs(address.sin_port);
    Worker = std::thread([this] { Run(); });
  }

  ~TScriptedPeer() {
    if (Worker.joinable()) Worker.join();
    close(Listener);
  }

  int Port() const { return ListenPort; }

  // Waits for every script to end and gives what went wrong in them.
  std::vector<std::string> Finish() {
    if (Worker.joinable()) Worker.join();
    std::lock_guard<std::mutex> guard(Lock);
    return Errors;
  }

 private:
  void Run() {
    for (std::size_t i = 0; i < Scripts.size(); ++i) {
      pollfd entry{Listener, POLLIN, 0};
      if (poll(&entry, 1, kPeerWaitMs) <= 0) {
        Fail("no connection " + std::to_string(i + 1));
        return;
      }
      const int handle = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (handle < 0) {
        Fail("accept failed");
        return;
      }
      TPeerConnection connection(Engine, handle);
      try {
        Scripts[i](connection);
      } catch (const std::exception& error) {
        Fail("connection " + std::to_string(i + 1) + ": " + error.what());
      }
    }
  }

  void Fail(const std::string& text) {
    std::lock_guard<std::mutex> guard(Lock);
    Errors.push_back(text);
  }

  TDataEngine& Engine;
  std::vector<Script> Scripts;
  int Listener = -1;
  int ListenPort = 0;
  std::mutex Lock;
  std::vector<std::string> Errors;
  std::thread Worker;
};

}  // namespace vizara::test
