// TRemoteClient: the remote half of an engine session. It is the session's request
// channel: the client socket, the plain connect and reconnect handshake, the login,
// the session parameters, the request lock, sending and receiving messages with
// progress and trace records, the server callbacks the session answers itself (table
// password and procedure progress), one reconnect after a lost connection, the
// raising of server errors and the keep-alive pings.
//
// Settings (address, port, time-out, credentials, encryption, compression, tracing,
// pings) are the session's fields; the client reads them when it needs them. The
// credentials and the encryption password are secrets: they go to the server only
// enciphered and appear in no trace record.
//
// Threads: the session's thread; the ping timer's thread, which only wakes the ping
// thread; the ping thread, which sends under the request lock. Every exchange holds
// the request lock (re-entrant: a handler that runs during a server callback may make
// requests of its own) from its first item to the last item of its final reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/core/data_session.h"
#include "engine/core/md5.h"
#include "engine/core/thread_timer.h"
#include "engine/remote/message_transport.h"
#include "engine/remote/remote_message.h"
#include "engine/remote/trace_record.h"

namespace vizara {

class TCipherContext;
class TDataSocket;
class TPingThread;

// The client tag every connect and reconnect of this program sends.
inline constexpr uint32_t kRemoteClientTag = 0x5A560425;

class TRemoteClient : public TSessionChannel {
 public:
  explicit TRemoteClient(TDataSession& session);
  ~TRemoteClient() override;
  TRemoteClient(const TRemoteClient&) = delete;
  TRemoteClient& operator=(const TRemoteClient&) = delete;

  // ---- TSessionChannel ----
  bool IsConnected() const override { return Connected; }
  bool IsLoggedIn() const override { return LoggedIn; }
  int32_t GetServerVersion() const override { return int32_t(ServerVersion); }
  void EnterRequestLock() override;
  void LeaveRequestLock() override;
  void EnsureConnected() override;
  void ReconnectWithPrompt() override;
  void SetRequestCode(uint16_t code) override { Request.SetCode(code); }
  uint16_t GetRequestCode() const override { return Request.GetCode(); }
  void BeginRequest() override { Request.Begin(); }
  void AddRequestItem(const void* bytes, int32_t length) override {
    Request.AddItem(bytes, length);
  }
  void FinishRequest() override;
  void SendRequest() override;
  void ReceiveReply(uint16_t& callbackKind) override;
  void ExecuteRequest() override;
  uint16_t GetReplyCode() const override { return Reply.GetCode(); }
  std::vector<uint8_t> ReadReplyItem() override { return Reply.ReadItem(); }
  void CheckReply() override;
  void SendSessionParams() override;
  void Connect() override;
  void Login() override;
  void Logout() override;
  void StartPing() override;
  void StopPing() override;
  void Disconnect() override;
  void FreeCipherContext() override;

  // ---- Further operations ----
  void Reconnect();
  [[noreturn]] void RaiseRemoteError();
  // Field definitions and their values as request items: the count, one 768-byte
  // item per descriptor, then per field its null flag and value from the record; a
  // BLOB field's slot is followed by one item with its bytes (blobs, by field
  // position; fields without an entry send none).
  void AddFieldDefinitions(uint16_t count, const FieldDescriptor* descriptors,
                           const uint8_t* record,
                           const std::vector<std::vector<uint8_t>>& blobs);
  const TRemoteMessage& GetRequest() const { return Request; }
  const TRemoteMessage& GetReply() const { return Reply; }
  TRemoteMessage& GetReply() { return Reply; }
  uint32_t GetSessionID() const { return SessionID; }
  bool PingPending() const { return PingAsked; }
  // The timer's handler: asks the ping thread for a ping unless one is pending.
  void PingTimerTick();

 private:
  [[noreturn]] void Raise(uint16_t code, bool withUser = false) const;
  void OpenSocket();
  void SendConnectParams();
  void SendReconnect();
  void ExchangeHandshakeRequest();
  void SendWithoutReply(uint16_t code);
  [[noreturn]] void RaiseConnectFailure();
  void RunHandshake(void (TRemoteClient::*exchange)());
  bool SendMessage();
  TReceiveResult ReceiveMessage();
  void DecodeReply();
  void SendPing();
  bool AskLogin();
  void ReportSendProgress(int32_t bytes, int32_t percent);
  void ReportReceiveProgress(int32_t bytes, int32_t percent);
  void ReportTrace(TTraceKind kind, uint32_t startTicks);
  TMessageShape Shape() const;
  int32_t WaitMs() const;

  TDataSession& Session;
  TDataEngine& Engine;
  std::recursive_mutex RequestLock;
  int32_t LockDepth = 0;
  std::atomic<bool> Connected{false};
  std::atomic<bool> LoggedIn{false};
  bool StopAsking = false;
  bool Handshake = false;
  uint32_t SessionID = 0;
  int64_t ServerVersion = 0;
  uint32_t ConnectReplyValue = 0;
  TMD5Digest EncryptionDigest{};
  std::unique_ptr<TCipherContext> Cipher;
  int32_t CipherSize = 0;
  std::unique_ptr<TDataSocket> Socket;
  TRemoteMessage Request;
  TRemoteMessage Reply;

  // Pings: the timer wakes the thread; PingAsked is set from the tick until the ping
  // went out, and keeps progress handlers quiet meanwhile.
  std::mutex PingLock;
  std::unique_ptr<TPingThread> PingThread;
  std::atomic<bool> PingAsked{false};
  std::unique_ptr<TThreadTimer> PingTimer;
};

// Makes every session created from now on use the remote client as its channel.
void RegisterRemoteClient();

}  // namespace vizara
