// TBaseThread: serves the connections of one listener thread, one after another: it
// reads a request, lets its dispatcher run the handler, sends the reply and repeats
// until the connection ends. It does the server's half of every message: framing off
// the socket, deciphering and inflating requests, reading their items, building,
// compressing and enciphering replies, error replies and the nested receive loop of
// a callback that waits for the client's answer.
//
// Safety limits of a server that faces a network:
// - a connection must have logged in within its first-request window (the connection
//   time-out, at most kHandshakeSeconds) from its accept, whatever it sends meanwhile,
//   or it is closed;
// - before a login, a message may be at most kPreLoginMessageLimit bytes; afterwards
//   the limit on the wire and inflated is kDefaultRemoteMessageLimit;
// - a whole message must arrive within the connection time-out from its first byte;
//   its buffer grows with the bytes that arrive and is charged to the server's
//   receive budget, shared by every connection;
// - a callback wait may nest kMaxCallbackDepth deep; deeper callbacks take their
//   default answer.
//
// Threads: everything runs on the serving thread, except ShutdownSocket and
// Terminate, which any thread may call to make the serving thread let go.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/remote/message_transport.h"
#include "engine/remote/remote_message.h"

namespace vizara {
class TDataSocket;
class TCipherContext;
}  // namespace vizara

namespace vizara::server {

class TDatabaseServer;
class TBaseSession;

inline constexpr uint32_t kPreLoginMessageLimit = 4096;
inline constexpr int32_t kHandshakeSeconds = 10;
inline constexpr int32_t kMaxCallbackDepth = 8;

class TBaseThread {
 public:
  explicit TBaseThread(TDatabaseServer& server);
  virtual ~TBaseThread();
  TBaseThread(const TBaseThread&) = delete;
  TBaseThread& operator=(const TBaseThread&) = delete;

  // Serves one accepted connection on the calling thread until it ends.
  void ServeConnection(std::unique_ptr<TDataSocket> socket, int handle,
                       const std::string& remoteAddress);

  // Closes the client socket; on the serving thread only.
  void CloseSocket();
  // Makes the serving thread's next wait on the socket fail; from any thread.
  void ShutdownSocket();
  void Terminate() { Terminated = true; }
  bool IsTerminated() const { return Terminated; }
  // Logged in as of the last request served; from any thread.
  bool IsAdmitted() const { return Admitted; }
  bool SocketConnected() const;
  int32_t GetThreadID() const { return ThreadID; }

  TDatabaseServer& Server;
  TBaseSession* Session = nullptr;
  bool Handshake = false;
  bool CloseAfterReply = false;
  int64_t ClientVersion = 0;
  bool Encrypted = false;
  uint8_t ReplyLevel = 0;
  std::string RemoteAddress;
  std::string ClientName;
  uint32_t ClientTag = 0;

 protected:
  virtual void StartConnection();
  virtual void EndConnection();
  // The dispatch both servers share: a ping gets no reply; the handshake requests and
  // the login (refused inside a callback wait, 11308) go to their handlers; anything
  // else needs a session and a login (11308 otherwise) and goes to DispatchLoggedIn.
  void DispatchRequest(uint16_t code);
  // The handlers of each server; by default the request is invalid.
  virtual void Connect() { SendInvalidRequest(); }
  virtual void Reconnect() { SendInvalidRequest(); }
  virtual void Login() { SendInvalidRequest(); }
  virtual void DispatchLoggedIn(uint16_t) { SendInvalidRequest(); }

  // ---- For the handlers ----
  TRemoteMessage& Request() { return RequestMessage; }
  TRemoteMessage& Reply() { return ReplyMessage; }
  uint16_t RequestCode() const { return CurrentCode; }
  void BeginReply(uint16_t result = 0);
  void EncodeReply();
  void SendErrorReply(const std::exception& error);
  void SendInvalidRequest();
  bool CheckSession();
  bool CheckLogin();
  std::string GetUserName() const;
  bool LoggedIn() const;
  int32_t CallbackDepth() const { return Depth; }

  // ---- The handshake steps of the main and the admin server ----
  // A second connect or reconnect on one connection would make a second session: it
  // is answered as an invalid request and the connection closes. True when refused.
  bool RefuseSecondConnect();
  // Reads a connect request's items (a reconnect's carries the session it wants
  // after the version); 0, or 11308 for a request that cannot be read.
  uint16_t ReadConnectItems(uint32_t* wanted = nullptr);
  // The checks of a connect (the client's version, encryption when required, the
  // address) after its items were read; 0, or the refusal, logged with the kind of
  // connection ("Connection", "Admin connection") in front.
  uint16_t CheckConnect(bool encryptionRequired, const std::string& kind);
  // The same for a reconnect ("Re-connection", "Admin re-connection"), without the
  // version check, naming the session it wants.
  uint16_t CheckReconnect(bool encryptionRequired, const std::string& kind, uint32_t wanted);
  // The connect reply: the session, the server's version and edition on success.
  void SendConnectReply(uint16_t result);
  // Attaches to a session again while attach asks for a retry: an older connection
  // of the session gets as long to let go as a client gets to send a request.
  uint16_t RetryReconnect(const std::function<uint16_t(bool& retry)>& attach);
  // Refused logins cost time per client address (login_throttle.h): a login waits for
  // its address's turn first; false when the connection ended or its first-request
  // window closed meanwhile (the connection is then closed without a reply).
  bool AwaitLoginTurn();
  // The outcome of a login, for the address's turns; a refusal that starts to delay
  // the address is logged once per period.
  void LoginOutcome(bool accepted);
  // Logs through the server with this connection's fields.
  void Log(uint8_t type, uint8_t category, const std::string& message);
  void Log(uint8_t type, uint8_t category, const std::string& message, uint32_t sessionID,
           const std::string& userName);

  // A callback to the client: the reply being built is set aside, a reply with
  // result 11284, the kind and the items is sent, and for an answered kind the
  // client's requests are served until its answer (780) comes, which answer reads.
  // The reply and the request being served are restored in every case. False when
  // no answer came (the caller keeps its default).
  bool Callback(uint16_t kind, const std::function<void(TRemoteMessage&)>& items, bool answered,
                const std::function<void(TRemoteMessage&)>& answer);

  TCipherContext* ConnectionCipher() { return Cipher.get(); }

 private:
  TReceiveResult ReceiveMessage();
  void DecodeRequest();
  void ProcessRequest();
  bool SendMessage();
  TReceiveResult WaitCallbackResponse();
  void TrimBuffers();
  int32_t WaitMs() const;
  // What is left of the first-request window before a login, in milliseconds; the
  // connection time-out once logged in; 0 when the window is over.
  int32_t LeftMs() const;

  std::unique_ptr<TDataSocket> Socket;
  int SocketHandle = -1;
  mutable std::mutex SocketLock;
  bool SocketClosed = true;
  std::atomic<bool> Terminated{false};
  std::atomic<bool> Admitted{false};
  std::chrono::steady_clock::time_point Accepted;
  int32_t ThreadID = 0;
  std::unique_ptr<TCipherContext> Cipher;
  TRemoteMessage RequestMessage;
  TRemoteMessage ReplyMessage;
  std::vector<TRemoteMessage> SavedReplies;
  uint16_t CurrentCode = 0;
  int32_t Depth = 0;
};

}  // namespace vizara::server
