/*
 * Implements a session's channel to a remote server: it connects, logs in, exchanges requests for
 * replies and keeps the connection alive. A request is built in Request, closed by FinishRequest
 * and sent; its answer lands in Reply, where ReceiveReply first serves password and progress
 * callbacks. Both buffers are shared with the ping thread, so an exchange has to hold the request
 * lock from the first item built to the last one read. Connect comes before Login, which needs its
 * cipher and starts the pings. A lost connection is resumed by Reconnect under the kept SessionID.
 */
#include "engine/remote/remote_client.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/field_descriptor.h"
#include "engine/remote/client_socket.h"
#include "engine/remote/ping_thread.h"
#include "engine/remote/remote_error.h"
#include "platform/byte_codec.h"
#include "platform/exceptions.h"
#include "platform/short_string.h"
#include "platform/system.h"

namespace vizara {

namespace {

constexpr uint8_t kBlobDataType = 3;

// The computer's name and this process's number: the server shows it in its session
// list; it tells nothing secret.
std::string ClientName() {
  return CutShort(CutShort(LocalComputerName(), 15) + std::to_string(CurrentProcessId()));
}

int32_t Percent(int64_t done, int64_t total) {
  // Multiplied in 64 bits and rounded down: 65536 of 200000 bytes gives 32. A total of 0 gives 0
  // instead of a division by zero.
  return total <= 0 ? 0 : int32_t(done * 100 / total);
}

// Holds the request lock for one scope of the client itself.
class TClientLock {
 public:
  explicit TClientLock(TRemoteClient& client) : Client(client) { Client.EnterRequestLock(); }
  ~TClientLock() { Client.LeaveRequestLock(); }
  TClientLock(const TClientLock&) = delete;
  TClientLock& operator=(const TClientLock&) = delete;

 private:
  TRemoteClient& Client;
};

}  // namespace

TRemoteClient::TRemoteClient(TDataSession& session)
    : Session(session),
      Engine(session.Engine),
      Request(session.Engine),
      Reply(session.Engine),
      PingTimer(std::make_unique<TThreadTimer>()) {}

// Pings end first, because the ping thread uses the socket, the buffers and the cipher released
// after it.
TRemoteClient::~TRemoteClient() {
  StopPing();
  Disconnect();
  FreeCipherContext();
}

// ---------------------------------------------------------------------------------
// Errors and settings

void TRemoteClient::Raise(uint16_t code, bool withUser) const {
  ErrorContext context;
  context.Server = Session.GetServerName();
  if (withUser) context.User = Session.RemoteUser;
  RaiseError(code, context);
}

int32_t TRemoteClient::WaitMs() const {
  // Seconds to milliseconds in 64 bits, then held to what an int32_t can carry: 180 gives 180000,
  // and anything above 2147483 seconds becomes 2147483647.
  return int32_t(std::clamp<int64_t>(int64_t(Session.RemoteTimeout) * 1000, 0, 0x7FFFFFFF));
}

TMessageShape TRemoteClient::Shape() const {
  TMessageShape shape;
  shape.CompressionLevel = Session.RemoteCompression;
  shape.PeerVersion = ServerVersion;
  shape.CompressAtUsedLevel = true;
  shape.Cipher = (Session.RemoteEncryption && !Handshake) ? Cipher.get() : nullptr;
  return shape;
}

// ---------------------------------------------------------------------------------
// The request lock

void TRemoteClient::EnterRequestLock() {
  // RequestLock is taken again by the same thread in nested exchanges, such as SendReconnect
  // inside SendSessionParams, so it must be recursive. LockDepth changes only while the lock is
  // held.
  RequestLock.lock();
  ++LockDepth;
}

void TRemoteClient::LeaveRequestLock() {
  // Only the outermost exchange may shrink the buffers: an inner one (a handler's
  // request during a server callback) returns to a reply that is still being read.
  if (--LockDepth == 0) {
    Request.Trim();
    Reply.Trim();
  }
  RequestLock.unlock();
}

// ---------------------------------------------------------------------------------
// Connection

void TRemoteClient::OpenSocket() {
  auto socket = std::make_unique<TDataSocket>();
  socket->Open(Session.RemoteHost, Session.RemoteAddress, Session.RemotePort,
               Session.RemoteService, WaitMs());
  Socket = std::move(socket);
}

// The socket's own error outlives the disconnect, so that the connect error can report it.
void TRemoteClient::RaiseConnectFailure() {
  const int32_t socketError = ThreadErrorState().PendingSocketError;
  Disconnect();
  SetPendingSocketError(socketError);
  Raise(VIZARA_REMOTECONNECT);
}

// The handshake's messages travel plain, whatever the session's encryption says.
void TRemoteClient::RunHandshake(void (TRemoteClient::*exchange)()) {
  // Shape and DecodeReply read this flag. It is cleared on failure too, or later messages would
  // stay plain.
  Handshake = true;
  try {
    (this->*exchange)();
  } catch (...) {
    Handshake = false;
    throw;
  }
  Handshake = false;
}

void TRemoteClient::Connect() {
  if (Connected) return;
  StopAsking = false;
  const uint32_t start = GetTicks();
  SessionID = 0;
  try {
    OpenSocket();
    // Set before the handshake, since SendMessage and ReceiveMessage refuse to work while it is
    // false.
    Connected = true;
    ReportTrace(TTraceKind::Connect, start);
    FreeCipherContext();
    MD5DigestString(Session.RemoteEncryptionPassword, EncryptionDigest);
    // Made even when the session is not encrypted, because Login enciphers the credentials on
    // every connection.
    Cipher = Engine.CryptoInit(EncryptionDigest.data(), int32_t(EncryptionDigest.size()),
                               &CipherSize);
  } catch (...) {
    RaiseConnectFailure();
  }
  RunHandshake(&TRemoteClient::SendConnectParams);
}

// A refused handshake leaves nothing to talk to: the connection goes before the error.
void TRemoteClient::ExchangeHandshakeRequest() {
  FinishRequest();
  // Sent without ExecuteRequest, whose retry would reconnect and so start another handshake from
  // within this one.
  SendRequest();
  uint16_t kind = 0;
  ReceiveReply(kind);
  if (Reply.GetCode() != 0) {
    const uint16_t code = Reply.GetCode();
    Disconnect();
    Raise(code);
  }
}

void TRemoteClient::SendConnectParams() {
  TClientLock lock(*this);
  Request.SetCode(REQUEST_CONNECTPARAMS);
  Request.Begin();
  Request.AddI64(kEngineVersion);
  Request.AddByte(Session.RemoteEncryption ? 1 : 0);
  Request.AddText(ClientName());
  Request.AddU32(kRemoteClientTag);
  ExchangeHandshakeRequest();
  // Items are read in the order they were written. A server at version 42200 sends no further
  // value, so 0 is stored and the next item is the text.
  SessionID = Reply.ReadU32();
  ServerVersion = Reply.ReadI64();
  ConnectReplyValue = ServerVersion >= kVersionConnectReplyValue ? Reply.ReadU32() : 0;
  (void)Reply.ReadText();  // the server's edition, not used
}

// Unlike Connect, this keeps SessionID, Cipher and ServerVersion: the server is given the old
// number, and a request already finished can be sent again as it is.
void TRemoteClient::Reconnect() {
  if (Connected) return;
  const uint32_t start = GetTicks();
  try {
    OpenSocket();
    Connected = true;
    ReportTrace(TTraceKind::Reconnect, start);
  } catch (...) {
    RaiseConnectFailure();
  }
  RunHandshake(&TRemoteClient::SendReconnect);
}

void TRemoteClient::SendReconnect() {
  TClientLock lock(*this);
  // The request buffer holds the interrupted request, which is sent again afterwards.
  TRemoteMessage kept = Request;
  struct TRestore {
    TRemoteMessage& Target;
    TRemoteMessage& Kept;
    // Runs on an exception as well, and before the lock is released, because restore is declared
    // after lock.
    ~TRestore() { Target = std::move(Kept); }
  } restore{Request, kept};
  Request.SetCode(REQUEST_RECONNECT);
  Request.Begin();
  Request.AddI64(kEngineVersion);
  Request.AddU32(SessionID);
  Request.AddByte(Session.RemoteEncryption ? 1 : 0);
  Request.AddText(ClientName());
  Request.AddU32(kRemoteClientTag);
  ExchangeHandshakeRequest();
}

// May be called repeatedly. Only the socket goes: SessionID, LoggedIn and the cipher remain for
// Reconnect. Connected is cleared before the trace handler runs, and what that handler throws is
// dropped.
void TRemoteClient::Disconnect() {
  if (Connected) {
    const uint32_t start = GetTicks();
    if (Socket) Socket->Close();
    Connected = false;
    try {
      ReportTrace(TTraceKind::Disconnect, start);
    } catch (...) {
    }
  }
  Socket.reset();
}

void TRemoteClient::FreeCipherContext() {
  Cipher.reset();
  CipherSize = 0;
  EncryptionDigest.fill(0);
}

void TRemoteClient::EnsureConnected() {
  if (!Connected) ReconnectWithPrompt();
}

void TRemoteClient::ReconnectWithPrompt() {
  // A refusal that also asked for no more questions makes later requests abort here without
  // calling the handler, until Connect clears the flag.
  if (StopAsking) throw EAbort();
  bool continueReconnect = true;
  const auto& handler = Session.RemoteReconnectHandler;
  if (handler.Bound()) {
    bool stopAsking = StopAsking;
    handler.Routine(handler.Object, continueReconnect, stopAsking);
    StopAsking = stopAsking;
    if (!continueReconnect) throw EAbort();
    StopAsking = false;
  }
  Reconnect();
}

// ---------------------------------------------------------------------------------
// Login and logout

bool TRemoteClient::AskLogin() {
  if (!Session.RemoteUser.empty() && !Session.RemotePassword.empty()) return true;
  const auto& handler = Session.RemoteLoginHandler;
  if (!handler.Bound()) return false;
  bool continueLogin = true;
  handler.Routine(handler.Object, Session.RemoteUser, Session.RemotePassword, continueLogin);
  Session.RemoteUser = CutShort(Session.RemoteUser);
  Session.RemotePassword = CutShort(Session.RemotePassword);
  return continueLogin;
}

void TRemoteClient::Login() {
  int attempts = 0;
  bool useStored = !Session.RemoteUser.empty() && !Session.RemotePassword.empty();
  for (;;) {
    if (!useStored && !AskLogin()) {
      Disconnect();
      Raise(VIZARA_REMOTEINVLOGIN, true);
    }
    if (!Connected || !Cipher) Raise(VIZARA_REMOTECONNECT);
    uint16_t code = 0;
    {
      TClientLock lock(*this);
      const std::string& user = Session.RemoteUser;
      const std::string& password = Session.RemotePassword;
      // One length byte precedes each text and the sum is padded with zeros to a multiple of 8. A
      // 5-byte user and a 7-byte password take 14 bytes, so 16: lengths at 0 and 6, texts at 1 and
      // 7, zeros at 14 and 15.
      const int32_t size = RoundUpToMultiple(int32_t(user.size() + password.size() + 2), 8);
      std::vector<uint8_t> block(std::size_t(size), 0);
      block[0] = uint8_t(user.size());
      std::memcpy(block.data() + 1, user.data(), user.size());
      block[1 + user.size()] = uint8_t(password.size());
      std::memcpy(block.data() + 2 + user.size(), password.data(), password.size());
      // Enciphered on every connection, plain or not: the credentials never travel in
      // the clear, and a login succeeds only when both sides share the password.
      Engine.EncryptBuffer(*Cipher, block.data(), size);
      Request.SetCode(REQUEST_LOGIN);
      Request.Begin();
      Request.AddU32(uint32_t(size));
      Request.AddItem(block.data(), size);
      std::fill(block.begin(), block.end(), uint8_t(0));
      FinishRequest();
      try {
        SendRequest();
        uint16_t kind = 0;
        ReceiveReply(kind);
      } catch (...) {
        // The buffer holds the credentials, so it is wiped whether or not the exchange succeeds.
        Request.Wipe();
        throw;
      }
      Request.Wipe();
      // Copied while the lock is held, since leaving the scope may trim the reply.
      code = Reply.GetCode();
    }
    if (code == 0) {
      LoggedIn = true;
      // Called after the lock's scope has ended: StartPing may join a ping thread that is itself
      // waiting for the lock.
      StartPing();
      return;
    }
    if (code != VIZARA_REMOTEINVLOGIN) {
      Disconnect();
      Raise(code, true);
    }
    // Saved for the error below, because the session's user is cleared to make AskLogin ask again.
    const std::string user = Session.RemoteUser;
    Session.RemoteUser.clear();
    Session.RemotePassword.clear();
    useStored = false;
    // A refusal of stored credentials counts too, so with them the login handler is called at most
    // twice.
    if (++attempts >= 3) {
      Disconnect();
      ErrorContext context;
      context.Server = Session.GetServerName();
      context.User = user;
      RaiseError(VIZARA_REMOTEINVLOGIN, context);
    }
  }
}

// A request that gets no reply: a lost connection is made again once, with the prompt.
void TRemoteClient::SendWithoutReply(uint16_t code) {
  EnsureConnected();
  Request.SetCode(code);
  Request.Begin();
  FinishRequest();
  try {
    SendRequest();
  } catch (const EVIZARAEngineError&) {
    // Reconnecting puts this request back into the buffer, so it can be sent again without being
    // rebuilt.
    ReconnectWithPrompt();
    SendRequest();
  }
}

void TRemoteClient::Logout() {
  if (!LoggedIn) return;
  // Before the lock is taken: the join would never end if the ping thread waited for a lock held
  // here.
  StopPing();
  try {
    TClientLock lock(*this);
    SendWithoutReply(REQUEST_LOGOUT);
    // No reply: the server ends the connection.
    LoggedIn = false;
    Disconnect();
  } catch (...) {
  }
}

void TRemoteClient::SendSessionParams() {
  TClientLock lock(*this);
  EnsureConnected();
  Request.SetCode(REQUEST_SESSIONPARAMS);
  Request.Begin();
  Request.AddByte(Session.ForceBufferFlush ? 1 : 0);
  Request.AddByte(Session.StrictChangeDetection ? 1 : 0);
  Request.AddByte(Session.LockRetryCount);
  Request.AddU16(Session.LockWaitTime);
  Request.AddByte(Session.LockProtocol);
  Request.AddU16(Session.ProgressSteps);
  FinishRequest();
  ExecuteRequest();
  CheckReply();
}

// ---------------------------------------------------------------------------------
// Exchange

void TRemoteClient::FinishRequest() { Request.Finish(Shape()); }

void TRemoteClient::SendRequest() {
  if (!SendMessage()) {
    // A message may have been cut off half-way, after which nothing more can be framed on this
    // stream. Clearing Connected also tells ExecuteRequest that a resend is worth trying.
    Disconnect();
    Raise(VIZARA_REMOTECOMMLOST);
  }
}

bool TRemoteClient::SendMessage() {
  try {
    if (!Socket || !Connected) return false;
    const uint32_t start = GetTicks();
    const int32_t total = Request.GetTotalLength();
    const int32_t step = Session.GetProgressStep();
    int32_t last = 0;
    ReportSendProgress(0, 0);
    const bool sent =
        vizara::SendMessage(*Socket, Request.Buffer().data(), total, WaitMs(),
                            [&](int64_t bytes, int64_t all) {
                              const int32_t percent = Percent(bytes, all);
                              // Reports only after at least step percent more. With step 40 and
                              // 200000 bytes moved in full pieces, 32 is skipped, 65 reported, 98
                              // and 100 skipped; the final 100 comes from the call after the
                              // transfer.
                              if (percent >= last + step) {
                                ReportSendProgress(int32_t(bytes), percent);
                                last = percent;
                              }
                            });
    if (!sent) return false;
    ReportSendProgress(total, 100);
    ReportTrace(TTraceKind::Request, start);
    return true;
  } catch (...) {
    return false;
  }
}

TReceiveResult TRemoteClient::ReceiveMessage() {
  if (!Socket || !Connected) return TReceiveResult::Failed;
  const uint32_t start = GetTicks();
  const int32_t step = Session.GetProgressStep();
  int32_t last = 0;
  TReceiveOptions options;
  options.WaitMs = WaitMs();
  options.MaxTotalLength = std::max<uint32_t>(Session.RemoteMessageLimit, message_header::kSize);
  options.Progress = [&](int64_t bytes, int64_t total) {
    if (total == 0) {
      ReportReceiveProgress(0, 0);
      return;
    }
    const int32_t percent = Percent(bytes, total);
    if (percent >= last + step) {
      ReportReceiveProgress(int32_t(bytes), percent);
      last = percent;
    }
  };
  const TReceiveResult result = vizara::ReceiveMessage(*Socket, Engine, options, Reply.Buffer());
  if (result != TReceiveResult::Complete) return result;
  ReportReceiveProgress(int32_t(Reply.Buffer().size()), 100);
  // The message has been read to its end, so if decoding throws the stream is still in step and
  // the connection is kept.
  DecodeReply();
  ReportTrace(TTraceKind::Reply, start);
  return result;
}

void TRemoteClient::DecodeReply() {
  TCipherContext* cipher = (Session.RemoteEncryption && !Handshake) ? Cipher.get() : nullptr;
  Reply.Decode(cipher, std::max<uint32_t>(Session.RemoteMessageLimit, message_header::kSize));
}

// Returns with an ordinary reply, or with a callback of another kind, its number in callbackKind
// and its further items unread in Reply. Password and progress callbacks are answered here and the
// wait begins again.
void TRemoteClient::ReceiveReply(uint16_t& callbackKind) {
  for (;;) {
    const TReceiveResult result = ReceiveMessage();
    if (result == TReceiveResult::TimedOut) {
      const auto& handler = Session.RemoteTimeoutHandler;
      // Without a handler a time-out falls through to the next test and counts as a lost
      // connection.
      if (handler.Bound()) {
        bool stayConnected = false;
        handler.Routine(handler.Object, stayConnected);
        if (stayConnected) continue;
        Disconnect();
        throw EAbort();
      }
    }
    if (result != TReceiveResult::Complete) {
      Disconnect();
      Raise(VIZARA_REMOTECOMMLOST);
    }
    if (Reply.GetCode() != VIZARA_REMOTECALLBACK) return;
    callbackKind = Reply.ReadU16();
    uint8_t answer = 0;
    if (callbackKind == kCallbackPassword) {
      answer = Session.AskPassword() ? 1 : 0;
    } else if (callbackKind == kCallbackProcedureProgress) {
      const std::string status = Reply.ReadText();
      const int16_t percent = Reply.ReadI16();
      bool abort = Reply.ReadByte() != 0;
      const auto& handler = Session.ProcedureProgressHandler;
      if (handler.Bound()) handler.Routine(handler.Object, status, percent, abort);
      answer = abort ? 1 : 0;
    } else {
      return;  // the caller's own pump serves the other kinds
    }
    Request.SetCode(REQUEST_CALLBACKRESPONSE);
    Request.Begin();
    Request.AddByte(answer);
    FinishRequest();
    SendRequest();
  }
}

// Needs the request lock and a finished request. A lost connection is tried again once; a failure
// of the second attempt reaches the caller.
void TRemoteClient::ExecuteRequest() {
  // Kept so that the resend is the very request, even when a callback answer was
  // built in the request buffer in between.
  const TRemoteMessage original = Request;
  uint16_t kind = 0;
  try {
    SendRequest();
    ReceiveReply(kind);
    return;
  } catch (const EVIZARAEngineError&) {
    // Only a lost connection is worth a second try; a reply that cannot be read came
    // over a connection that is still in step.
    if (Connected) throw;
  }
  ReconnectWithPrompt();
  // Reconnecting restores only what the buffer held, which may be a callback answer.
  Request = original;
  SendRequest();
  ReceiveReply(kind);
}

void TRemoteClient::CheckReply() {
  if (Reply.GetCode() != 0) RaiseRemoteError();
}

void TRemoteClient::RaiseRemoteError() {
  const uint16_t code = Reply.GetCode();
  // The version decides how the reply is read: peers before 40900 send no line and column.
  ErrorContext context = ReadErrorReply(Reply, ServerVersion);
  context.Server = Session.GetServerName();
  RaiseError(code, context);
}

// Writes the count, then all descriptors, then the values. The blobs are indexed by field, not by
// blob: with a blob only at field 2, its contents are in blobs[2].
void TRemoteClient::AddFieldDefinitions(uint16_t count, const FieldDescriptor* descriptors,
                                        const uint8_t* record,
                                        const std::vector<std::vector<uint8_t>>& blobs) {
  Request.AddU16(count);
  for (uint16_t i = 0; i < count; ++i) {
    const FieldDescriptorImage image = EncodeFieldDescriptor(descriptors[i]);
    Request.AddItem(image.data(), int32_t(image.size()));
  }
  for (uint16_t i = 0; i < count; ++i) {
    const FieldDescriptor& field = descriptors[i];
    // The null flag lies at Offset with the value after it, hence one byte more: offset 10 and
    // size 4 send bytes 10 to 14.
    Request.AddItem(record + field.Offset, int32_t(field.PhysicalSize) + 1);
    if (field.DataType == kBlobDataType && i < blobs.size())
      Request.AddItem(blobs[i].data(), int32_t(blobs[i].size()));
  }
}

// ---------------------------------------------------------------------------------
// Handlers

void TRemoteClient::ReportSendProgress(int32_t bytes, int32_t percent) {
  // Silent from the tick that asks for a ping until it is done, so the handler is not called from
  // the ping thread.
  if (PingAsked) return;
  const auto& handler = Session.SendProgressHandler;
  if (handler.Bound()) handler.Routine(handler.Object, bytes, percent);
}

void TRemoteClient::ReportReceiveProgress(int32_t bytes, int32_t percent) {
  if (PingAsked) return;
  const auto& handler = Session.ReceiveProgressHandler;
  if (handler.Bound()) handler.Routine(handler.Object, bytes, percent);
}

void TRemoteClient::ReportTrace(TTraceKind kind, uint32_t startTicks) {
  const auto& handler = Session.RemoteTraceHandler;
  if (!Session.RemoteTrace || !handler.Bound()) return;
  namespace tr = trace_record;
  TTraceRecord record;
  uint8_t* bytes = record.Bytes.data();
  PutF64(bytes + tr::kDateTime, NowLocal());
  PutU8(bytes + tr::kKind, uint8_t(kind));
  PutI32(bytes + tr::kDuration, int32_t(TicksBetween(startTicks, GetTicks())));
  PutU8(bytes + tr::kEncryption, Session.RemoteEncryption ? 1 : 0);
  PutU8(bytes + tr::kCompression, Session.RemoteCompression);
  PutTraceText(record, tr::kHost, Session.RemoteHost);
  PutTraceText(record, tr::kAddress, Session.RemoteAddress);
  PutI32(bytes + tr::kPort, Session.RemotePort);
  PutTraceText(record, tr::kService, Session.RemoteService);
  PutTraceText(record, tr::kUser, Session.RemoteUser);
  if (kind == TTraceKind::Request) {
    PutU16(bytes + tr::kRequestCode, Request.GetCode());
    PutTraceText(record, tr::kRequestName, Engine.GetRequestName(Request.GetCode()));
    PutI32(bytes + tr::kRequestSize, Request.GetTotalLength());
  } else if (kind == TTraceKind::Reply) {
    PutU16(bytes + tr::kReplyCode, Reply.GetCode());
    PutTraceText(record, tr::kReplyName, Engine.GetErrorName(Reply.GetCode()));
    PutI32(bytes + tr::kReplySize, message_header::kSize + Reply.GetPayloadLength());
  }
  try {
    handler.Routine(handler.Object, record);
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------------
// Pings

void TRemoteClient::StartPing() {
  if (!LoggedIn || !Session.RemotePing) return;
  // Ends an earlier ping thread, so a repeated login leaves just one. The timer is enabled last,
  // when the thread it wakes exists.
  StopPing();
  {
    std::lock_guard<std::mutex> guard(PingLock);
    PingThread = std::make_unique<TPingThread>([this] { SendPing(); });
  }
  PingTimer->SetOnTimer([this](TThreadTimer*) { PingTimerTick(); });
  PingTimer->SetInterval(int32_t(Session.RemotePingInterval) * 1000);
  PingTimer->SetEnabled(true);
}

void TRemoteClient::StopPing() {
  // The order matters: the timer is disabled, the thread taken out under PingLock, then joined
  // outside it, so a late tick finds no thread and returns at once.
  PingTimer->SetEnabled(false);
  std::unique_ptr<TPingThread> thread;
  {
    std::lock_guard<std::mutex> guard(PingLock);
    thread = std::move(PingThread);
  }
  thread.reset();  // ends and joins it
  // A wake-up dropped by the ending thread would leave this set, and later ticks would then ask
  // for no ping.
  PingAsked = false;
}

void TRemoteClient::PingTimerTick() {
  std::lock_guard<std::mutex> guard(PingLock);
  if (!PingThread) return;
  if (PingAsked.exchange(true)) return;
  PingThread->Wake();
}

void TRemoteClient::SendPing() {
  // Nothing may escape: an exception leaving the thread's function would end the process, and
  // PingAsked must be cleared for the next tick.
  try {
    TClientLock lock(*this);
    try {
      SendWithoutReply(REQUEST_PING);
    } catch (...) {
    }
  } catch (...) {
  }
  PingAsked = false;
}

// ---------------------------------------------------------------------------------

void RegisterRemoteClient() {
  // Each call makes a new client, and the caller owns it.
  SetSessionChannelFactory([](TDataSession& session) -> std::unique_ptr<TSessionChannel> {
    return std::make_unique<TRemoteClient>(session);
  });
}

}  // namespace vizara
