/*
 * Serves one client connection from its accepted socket to its close, one request at a time. A
 * request is received into RequestMessage, decoded, passed through the session and login gates,
 * and answered from ReplyMessage, which is encoded before the dispatching loop sends it.
 * Handshake, Encrypted and the connection's cipher together decide whether a message is
 * enciphered. A request being handled can call back to the client, which nests the same receive,
 * decode and dispatch steps with the outer messages put aside. SocketLock guards the socket's
 * fields, so that another thread can shut the connection down.
 */
#include "server/connection_thread.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/local_clock.h"
#include "engine/core/lock_wait_call_off.h"
#include "engine/core/request_codes.h"
#include "engine/remote/client_socket.h"
#include "engine/remote/message_format.h"
#include "engine/remote/remote_error.h"
#include "platform/short_string.h"
#include "server/database_server.h"
#include "server/server_log.h"
#include "server/server_session.h"

namespace vizara::server {

TBaseThread::TBaseThread(TDatabaseServer& server)
    : Server(server), RequestMessage(server.GetEngine()), ReplyMessage(server.GetEngine()) {}

TBaseThread::~TBaseThread() = default;

// ---------------------------------------------------------------------------------
// The connection's life

void TBaseThread::ServeConnection(std::unique_ptr<TDataSocket> socket, int handle,
                                  const std::string& remoteAddress) {
  {
    std::lock_guard<std::mutex> guard(SocketLock);
    Socket = std::move(socket);
    SocketHandle = handle;
    SocketClosed = false;
  }
  // The window for logging in is measured from here. Requests and pings do not restart it.
  Accepted = std::chrono::steady_clock::now();
  Admitted = false;
  ThreadID = int32_t(::gettid());
  RemoteAddress = CutShort(remoteAddress);
  // A thread told to end gives up its lock waits: what it waits for may be freed only
  // after it has ended.
  const TLockWaitCallOff callOff(Terminated);
  if (!Terminated && SocketConnected()) {
    try {
      StartConnection();
      try {
        while (!Terminated && SocketConnected()) {
          try {
            const TReceiveResult result = ReceiveMessage();
            if (result == TReceiveResult::Complete) {
              try {
                ProcessRequest();
              } catch (const std::exception& error) {
                Log(kLogError, log_category::kRequestError,
                    "Internal error processing request [" + std::string(error.what()) + "]");
                // After a failed request the state of the exchange is unknown, so the connection
                // ends instead of reading on. Closing the socket also ends the loop through
                // SocketConnected.
                CloseSocket();
              }
            } else {
              CloseSocket();
            }
          } catch (const std::exception& error) {
            Log(kLogError, log_category::kRequestError,
                "Internal error receiving request [" + std::string(error.what()) + "]");
            CloseSocket();
          }
        }
      } catch (...) {
        // The handlers inside the loop catch only std::exception. Whatever else escapes passes
        // through here, so that the cipher and messages are cleared before the outer handlers log
        // it.
        EndConnection();
        throw;
      }
      EndConnection();
    } catch (const std::exception& error) {
      Log(kLogError, log_category::kRequestError,
          "Internal error [" + std::string(error.what()) + "]");
    } catch (...) {
      Log(kLogError, log_category::kRequestError, "Internal error [unknown]");
    }
  }
  // Must run before the guard below is taken: CloseSocket locks SocketLock itself, and a
  // std::mutex cannot be locked twice by one thread.
  CloseSocket();
  std::lock_guard<std::mutex> guard(SocketLock);
  Socket.reset();
  SocketHandle = -1;
}

void TBaseThread::StartConnection() {
  Handshake = true;
  Session = nullptr;
  CloseAfterReply = false;
  ClientName.clear();
  ClientTag = 0;
  ClientVersion = 0;
  Encrypted = false;
  // Each connection works on its own clone, so no cipher object is shared between connection
  // threads.
  Cipher = Server.GetCipher().Clone();
  ReplyLevel = 0;
  Depth = 0;
  SavedReplies.clear();
}

void TBaseThread::EndConnection() {
  Cipher.reset();
  // The buffer is wiped before the message is replaced, since requests can carry passwords and
  // other client data.
  RequestMessage.Wipe();
  RequestMessage = TRemoteMessage(Server.GetEngine());
  ReplyMessage = TRemoteMessage(Server.GetEngine());
  SavedReplies.clear();
  Handshake = false;
  CloseAfterReply = false;
  Admitted = false;
  // What is logged from here on belongs to no request.
  CurrentCode = 0;
}

// The order of the tests is the access rule. A ping needs nothing and gets no reply, connect and
// reconnect need no session, login needs a session, and everything else needs a login. Each
// refusal leaves an encoded invalid-request reply for the caller to send.
void TBaseThread::DispatchRequest(uint16_t code) {
  if (code == REQUEST_PING) return;
  // Inside a callback an outer request is still being handled for the current session and user, so
  // requests that would change either are refused.
  if (Depth > 0 && (code == REQUEST_CONNECTPARAMS || code == REQUEST_RECONNECT ||
                    code == REQUEST_LOGIN || code == REQUEST_LOGOUT)) {
    SendInvalidRequest();
    return;
  }
  if (code == REQUEST_CONNECTPARAMS) {
    Connect();
    return;
  }
  if (code == REQUEST_RECONNECT) {
    Reconnect();
    return;
  }
  if (!CheckSession()) return;
  if (code == REQUEST_LOGIN) {
    Login();
    return;
  }
  if (!CheckLogin()) return;
  DispatchLoggedIn(code);
}

// ---------------------------------------------------------------------------------
// The socket

bool TBaseThread::SocketConnected() const {
  std::lock_guard<std::mutex> guard(SocketLock);
  return !SocketClosed && Socket && Socket->Connected();
}

void TBaseThread::CloseSocket() {
  std::lock_guard<std::mutex> guard(SocketLock);
  if (SocketClosed || !Socket) return;
  // Set before Close, so that a Close that throws is not tried a second time.
  SocketClosed = true;
  try {
    Socket->Close();
  } catch (...) {
  }
}

// Wakes a thread blocked on the socket without closing it; the serving thread then sees the
// failure and does the closing.
void TBaseThread::ShutdownSocket() {
  // The descriptor stays open until the serving thread closes it under this lock, so
  // it cannot be another connection's by now.
  std::lock_guard<std::mutex> guard(SocketLock);
  if (SocketClosed || SocketHandle < 0) return;
  ::shutdown(SocketHandle, SHUT_RDWR);
}

// ---------------------------------------------------------------------------------
// Messages

int32_t TBaseThread::WaitMs() const {
  int32_t seconds = Server.Config().GetSettings().ConnectionTimeout;
  // A time-out of 0 or less counts as one second, so the result is at least 1000 ms.
  if (seconds <= 0) seconds = 1;
  return seconds * 1000;
}

// A logged-in client gets the full time-out for each message. Before that, all messages share one
// window, the shorter of the time-out and kHandshakeSeconds. With a window of 10000 ms, 4000 ms
// spent leaves 6000; after 12000 ms the difference of -2000 becomes 0, and ReceiveMessage fails
// without reading.
int32_t TBaseThread::LeftMs() const {
  const int32_t wait = WaitMs();
  if (LoggedIn()) return wait;
  const int64_t window = std::min<int64_t>(wait, int64_t(kHandshakeSeconds) * 1000);
  const int64_t spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - Accepted)
                            .count();
  return int32_t(std::max<int64_t>(window - spent, 0));
}

TReceiveResult TBaseThread::ReceiveMessage() {
  // Before a login every wait, and the whole message, ends with the window.
  const int32_t left = LeftMs();
  if (left <= 0 || !Socket) return TReceiveResult::Failed;
  TReceiveOptions options;
  options.WaitMs = left;
  options.MessageMs = left;
  options.MaxTotalLength = LoggedIn() ? kDefaultRemoteMessageLimit : kPreLoginMessageLimit;
  options.Budget = &Server.ReceiveBudget();
  return vizara::ReceiveMessage(*Socket, Server.GetEngine(), options, RequestMessage.Buffer());
}

void TBaseThread::DecodeRequest() {
  const uint32_t limit = LoggedIn() ? kDefaultRemoteMessageLimit : kPreLoginMessageLimit;
  // The connect request arrives in the clear, as the client states in it whether it wants
  // encryption. Later requests are deciphered only if it did.
  RequestMessage.Decode(!Handshake && Encrypted ? Cipher.get() : nullptr, limit);
  CurrentCode = RequestMessage.GetCode();
  // The reply is compressed at the level the client used for its request.
  ReplyLevel = SenderCompressionLevel(RequestMessage.GetCompressionByte());
}

void TBaseThread::ProcessRequest() {
  // Trims both buffers on every way out, exceptions included, so one large message does not hold
  // its memory while the connection idles.
  struct TTrim {
    TBaseThread& Thread;
    ~TTrim() { Thread.TrimBuffers(); }
  } trim{*this};
  try {
    DecodeRequest();
  } catch (const std::exception&) {
    // A request that does not decode is not the client's program talking.
    CloseSocket();
    return;
  }
  const uint16_t code = CurrentCode;
  DispatchRequest(code);
  Admitted = LoggedIn();
  if (Terminated || !SocketConnected()) return;
  // Returning here also leaves Handshake set, so a ping sent before the connect request does not
  // use up the handshake.
  if (code == REQUEST_PING) return;
  if (!SendMessage() || CloseAfterReply) CloseSocket();
  // Cleared only once the first reply has gone out. That reply is therefore in the clear even when
  // the client asked for encryption, and the next request is the first to be deciphered.
  Handshake = false;
}

bool TBaseThread::SendMessage() {
  if (!Socket) return false;
  const int32_t total = ReplyMessage.GetTotalLength();
  // A total shorter than a header, or longer than the bytes held, is never sent; the caller treats
  // the false result like a failed send.
  if (total < message_header::kSize || std::size_t(total) > ReplyMessage.Buffer().size())
    return false;
  return vizara::SendMessage(*Socket, ReplyMessage.Buffer().data(), total, WaitMs(), {});
}

void TBaseThread::TrimBuffers() {
  RequestMessage.Trim();
  ReplyMessage.Trim();
}

void TBaseThread::BeginReply(uint16_t result) {
  ReplyMessage.SetCode(result);
  ReplyMessage.Begin();
}

void TBaseThread::EncodeReply() {
  TMessageShape shape;
  shape.CompressionLevel = ReplyLevel;
  shape.PeerVersion = ClientVersion;
  shape.CompressAtUsedLevel = false;
  shape.Cipher = !Handshake && Encrypted ? Cipher.get() : nullptr;
  ReplyMessage.Finish(shape);
}

void TBaseThread::SendErrorReply(const std::exception& error) {
  const auto* engineError = dynamic_cast<const EVIZARAEngineError*>(&error);
  const uint16_t code = engineError != nullptr ? engineError->ErrorCode : 0;
  // These four codes are ordinary outcomes of working with records, so the client is told but the
  // log is not filled with them. An exception that is not an engine error counts as code 0 here.
  if (code != VIZARA_KEYORRECDELETED && code != VIZARA_NOCURRREC && code != VIZARA_RECNOTFOUND &&
      code != VIZARA_KEYVIOL)
    Log(kLogError, log_category::kRequestError, "Engine error [" + std::string(error.what()) + "]");
  WriteErrorReply(ReplyMessage, error, ClientVersion, Server.GetEngine().TableDataExtension);
  EncodeReply();
}

void TBaseThread::SendInvalidRequest() {
  WriteInvalidRequestReply(ReplyMessage, ClientVersion);
  EncodeReply();
}

// Returns true when it has refused. Handshake ends with the first reply of any kind, so a client
// whose first request was, say, a login without a session can no longer connect on this socket.
bool TBaseThread::RefuseSecondConnect() {
  if (Session == nullptr && Handshake) return false;
  SendInvalidRequest();
  CloseAfterReply = true;
  return true;
}

// The items must be read in the order the client wrote them. With wanted given, one more number is
// expected right after the version. When the request ends early, the items already read keep their
// new values.
uint16_t TBaseThread::ReadConnectItems(uint32_t* wanted) {
  try {
    ClientVersion = Request().ReadI64();
    if (wanted != nullptr) *wanted = Request().ReadU32();
    Encrypted = Request().ReadByte() != 0;
    ClientName = Request().ReadText();
    ClientTag = Request().ReadU32();
  } catch (const std::exception&) {
    return VIZARA_REMOTEINVREQUEST;
  }
  return 0;
}

uint16_t TBaseThread::CheckConnect(bool encryptionRequired, const std::string& kind) {
  // Integer division accepts versions 40000 to 49999: 42507 gives 4, while 39999 gives 3 and is
  // rejected.
  if (ClientVersion / 10000 != 4) {
    Log(kLogWarning, log_category::kConnectionRejected,
        "Connection rejected, incorrect client version");
    return VIZARA_REMOTEVERSION;
  }
  if (encryptionRequired && !Encrypted) {
    Log(kLogWarning, log_category::kConnectionRejected,
        kind + " rejected, encrypted connection required");
    return VIZARA_REMOTEENCRYPTREQ;
  }
  if (!Server.Config().IsAddressAllowed(RemoteAddress)) {
    Log(kLogWarning, log_category::kAddressBlocked, kind + " rejected, address is blocked");
    return VIZARA_REMOTEADDRESSBLOCK;
  }
  return 0;
}

// Nothing is attached yet, so the session number the client asked for is passed to the log with an
// empty user name.
uint16_t TBaseThread::CheckReconnect(bool encryptionRequired, const std::string& kind,
                                     uint32_t wanted) {
  if (encryptionRequired && !Encrypted) {
    Log(kLogWarning, log_category::kConnectionRejected,
        kind + " rejected, encrypted connection required", wanted, {});
    return VIZARA_REMOTEENCRYPTREQ;
  }
  if (!Server.Config().IsAddressAllowed(RemoteAddress)) {
    Log(kLogWarning, log_category::kAddressBlocked, kind + " rejected, address is blocked", wanted,
        {});
    return VIZARA_REMOTEADDRESSBLOCK;
  }
  return 0;
}

void TBaseThread::SendConnectReply(uint16_t result) {
  BeginReply(result);
  if (result == 0) {
    // A result of 0 requires Session to be set already.
    Reply().AddU32(Session->SessionID);
    Reply().AddI64(kServerVersion);
    if (ClientVersion >= kVersionConnectReplyValue) Reply().AddU32(4);
    // Exactly 14 bytes are sent, so the length must change along with kServerEdition.
    Reply().AddText(std::string_view(kServerEdition, 14));
  }
  EncodeReply();
  // The flag lets the client receive the reason first; ProcessRequest closes the socket after
  // sending.
  if (result != 0) CloseAfterReply = true;
}

// Calls attach at least once, then every 200 ms for as long as it sets retry. Its result counts
// only when retry stays false.
uint16_t TBaseThread::RetryReconnect(const std::function<uint16_t(bool& retry)>& attach) {
  const double start = LocalNow();
  const double limit = double(std::max(Server.Config().GetSettings().ConnectionTimeout, 1));
  for (;;) {
    bool retry = false;
    const uint16_t result = attach(retry);
    if (!retry) return result;
    // LocalNow counts in days, so the factor 86400 gives seconds: a difference of 0.0001 is 8.64
    // seconds.
    if ((LocalNow() - start) * 86400.0 > limit || IsTerminated()) return VIZARA_REMOTECONNECT;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

bool TBaseThread::AwaitLoginTurn() {
  const auto wait = Server.LoginThrottle().TakeTurn(RemoteAddress);
  const auto until = std::chrono::steady_clock::now() + wait;
  // A delay that would outlast the login window closes the connection now instead of holding the
  // thread for nothing.
  if (wait.count() >= LeftMs()) {
    CloseSocket();
    return false;
  }
  while (std::chrono::steady_clock::now() < until) {
    if (Terminated || !SocketConnected()) return false;
    // Sleeping at most 50 ms at a time lets the thread notice soon that it was told to end or that
    // the client has gone.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        until - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
  }
  return !Terminated && SocketConnected();
}

void TBaseThread::LoginOutcome(bool accepted) {
  if (accepted) {
    Server.LoginThrottle().Accepted(RemoteAddress);
  } else if (Server.LoginThrottle().Refused(RemoteAddress)) {
    Log(kLogWarning, log_category::kInvalidLogin,
        "Repeated invalid logins, further logins from this address are delayed");
  }
}

bool TBaseThread::CheckSession() {
  // The pointer alone is not enough; the object behind it must also still be valid.
  if (Session != nullptr && TSafeObject::IsValidObject(Session)) return true;
  SendInvalidRequest();
  return false;
}

bool TBaseThread::CheckLogin() {
  if (LoggedIn()) return true;
  SendInvalidRequest();
  return false;
}

bool TBaseThread::LoggedIn() const { return Session != nullptr && Session->LoggedIn(); }

std::string TBaseThread::GetUserName() const {
  return Session != nullptr ? Session->UserName : std::string();
}

void TBaseThread::Log(uint8_t type, uint8_t category, const std::string& message) {
  Log(type, category, message, Session != nullptr ? Session->SessionID : 0, GetUserName());
}

void TBaseThread::Log(uint8_t type, uint8_t category, const std::string& message,
                      uint32_t sessionID, const std::string& userName) {
  TLogEntry entry;
  entry.EventType = type;
  entry.Category = category;
  entry.Message = message;
  entry.ClientVersion = ClientVersion;
  entry.ClientAddress = RemoteAddress;
  entry.Encrypted = Encrypted ? 1 : 0;
  entry.UserName = userName;
  entry.RequestCode = CurrentCode;
  entry.ThreadID = ThreadID;
  entry.SessionID = int32_t(sessionID);
  Server.LogEvent(entry);
}

// ---------------------------------------------------------------------------------
// Callbacks

bool TBaseThread::Callback(uint16_t kind, const std::function<void(TRemoteMessage&)>& items,
                           bool answered, const std::function<void(TRemoteMessage&)>& answer) {
  if (Depth >= kMaxCallbackDepth || Terminated) return false;
  // The outer request may have a half-built reply and unread items. Both messages and the request
  // code are put aside here and restored on the normal and the exception path alike.
  SavedReplies.push_back(ReplyMessage);
  const TRemoteMessage savedRequest = RequestMessage;
  const uint16_t savedCode = CurrentCode;
  bool gotAnswer = false;
  ++Depth;
  try {
    BeginReply(VIZARA_REMOTECALLBACK);
    ReplyMessage.AddU16(kind);
    if (items) items(ReplyMessage);
    EncodeReply();
    const bool sent = SendMessage();
    if (answered) {
      if (!sent) {
        CloseSocket();
      } else if (WaitCallbackResponse() == TReceiveResult::Complete) {
        // The response must be read inside answer, because RequestMessage goes back to the outer
        // request afterwards.
        if (answer) answer(RequestMessage);
        gotAnswer = true;
      }
    }
  } catch (...) {
    --Depth;
    ReplyMessage = std::move(SavedReplies.back());
    SavedReplies.pop_back();
    RequestMessage = savedRequest;
    CurrentCode = savedCode;
    throw;
  }
  --Depth;
  ReplyMessage = std::move(SavedReplies.back());
  SavedReplies.pop_back();
  RequestMessage = savedRequest;
  CurrentCode = savedCode;
  return gotAnswer;
}

// While the response is awaited, the client may send other requests. Each is dispatched and
// answered here, and a callback made by one of them nests one level deeper, up to
// kMaxCallbackDepth.
TReceiveResult TBaseThread::WaitCallbackResponse() {
  while (!Terminated && SocketConnected()) {
    const TReceiveResult result = ReceiveMessage();
    if (result != TReceiveResult::Complete) return result;
    try {
      DecodeRequest();
    } catch (const std::exception&) {
      CloseSocket();
      return TReceiveResult::Failed;
    }
    if (CurrentCode == REQUEST_CALLBACKRESPONSE) return TReceiveResult::Complete;
    const uint16_t code = CurrentCode;
    DispatchRequest(code);
    if (code == REQUEST_PING) continue;
    if (!SocketConnected()) return TReceiveResult::Failed;
    // A failed send closes the socket, which ends the loop and reports Failed to the callback.
    if (!SendMessage()) CloseSocket();
  }
  return TReceiveResult::Failed;
}

}  // namespace vizara::server
