// TDataSession: one engine session, the unit of work of a session component or of one
// client connection on a database server. It keeps the session's settings, the
// databases it has opened (shared per path and counted by use), the table passwords
// it knows and the bindings of the handlers through which the engine asks the
// application for passwords and reports remote progress.
//
// A session is local (it works on files through its directories) or remote (every
// operation becomes a request to a database server). Every operation has a local
// body; the remote bodies talk through TSessionChannel, the request channel that the
// remote client provides. Until a client is linked in, the channel refuses to connect
// with 11280, so a remote session fails cleanly instead of pretending to work.
//
// TDataPassword: one table password of a session: its text, its MD5 digest and a
// cipher context keyed with that digest.
//
// Invariants:
// - Passwords move between Passwords and RemovedPasswords and are freed only with the
//   session, so a cipher context that a shared table borrows (TTablePassword) lives as
//   long as the session; a password removed and added again is the same object.
// - No text appears twice in Passwords.
// - Every directory in Directories has UseCount >= 1, except while it is being closed.
//
// REQUIRES: one thread at a time (the owner's, or the server's connection thread for
// that client). Remote calls serialise on the channel's request lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/engine_hooks.h"
#include "engine/core/engine_services.h"
#include "engine/core/md5.h"
#include "engine/core/request_codes.h"
#include "engine/core/table_services.h"

namespace vizara {

class TDataEngine;
class TDataSession;
class TDataDirectory;
class TCipherContext;
struct TTraceRecord;

// The largest message a remote session accepts from a server, and the largest payload
// one may inflate to, unless the session is given another limit.
inline constexpr uint32_t kDefaultRemoteMessageLimit = 64u << 20;

// Server versions from which a request carries its newer items.
inline constexpr int32_t kServerVersionTransactionTables = 40600;
inline constexpr int32_t kServerVersionKeepTablesOpen = 41700;

// ---------------------------------------------------------------------------------
// The request channel of a remote session: connection, message building, sending,
// receiving and reply reading. The remote client implements it; the session and its
// directories build every remote operation on it.
class TSessionChannel {
 public:
  virtual ~TSessionChannel() = default;

  virtual bool IsConnected() const = 0;
  virtual bool IsLoggedIn() const = 0;
  // The server's version scaled by 10,000, learnt at connection.
  virtual int32_t GetServerVersion() const = 0;

  virtual void EnterRequestLock() = 0;
  virtual void LeaveRequestLock() = 0;
  virtual void EnsureConnected() = 0;
  virtual void ReconnectWithPrompt() = 0;

  virtual void SetRequestCode(uint16_t code) = 0;
  virtual uint16_t GetRequestCode() const = 0;
  virtual void BeginRequest() = 0;
  virtual void AddRequestItem(const void* bytes, int32_t length) = 0;
  virtual void FinishRequest() = 0;
  virtual void SendRequest() = 0;
  // The next message of the exchange; a callback kind that the channel does not
  // answer itself comes back in callbackKind (0 for a reply).
  virtual void ReceiveReply(uint16_t& callbackKind) = 0;
  virtual void ExecuteRequest() = 0;
  virtual uint16_t GetReplyCode() const = 0;
  // The next item of the current reply (15002 when the reply is short).
  virtual std::vector<uint8_t> ReadReplyItem() = 0;
  virtual void CheckReply() = 0;

  virtual void SendSessionParams() = 0;
  // Opens the connection and runs the plain handshake; 11280 when no server answers.
  virtual void Connect() = 0;
  // Logs in with the session's stored credentials or those its login handler gives.
  virtual void Login() = 0;
  // Ends the server's session and the connection; never fails.
  virtual void Logout() = 0;
  // Keep-alive pings, after the session's ping settings changed.
  virtual void StartPing() = 0;
  virtual void StopPing() = 0;
  virtual void Disconnect() = 0;
  virtual void FreeCipherContext() = 0;
};

// Makes the channel of a session; registered by the remote client. Without one,
// sessions get a channel that cannot connect.
using TSessionChannelFactory = std::function<std::unique_ptr<TSessionChannel>(TDataSession&)>;
void SetSessionChannelFactory(TSessionChannelFactory factory);

// Holds a session's (or directory's) request lock for one scope.
class TRequestLockGuard {
 public:
  explicit TRequestLockGuard(TSessionChannel& channel) : Channel(channel) {
    Channel.EnterRequestLock();
  }
  ~TRequestLockGuard() { Channel.LeaveRequestLock(); }
  TRequestLockGuard(const TRequestLockGuard&) = delete;
  TRequestLockGuard& operator=(const TRequestLockGuard&) = delete;

 private:
  TSessionChannel& Channel;
};

// ---------------------------------------------------------------------------------
// Handler bindings: an object and a routine that receives it first, so that a server
// can re-point every handler to a new connection thread.
template <typename Signature>
struct THandlerBinding {
  void* Object = nullptr;
  std::function<Signature> Routine;
  bool Bound() const { return static_cast<bool>(Routine); }
};

using TRemoteLoginHandler = void(void* object, std::string& userName, std::string& password,
                                 bool& continueLogin);
using TRemoteTimeoutHandler = void(void* object, bool& keepWaiting);
using TRemoteProgressHandler = void(void* object, int32_t bytes, int32_t percent);
using TRemoteTraceHandler = void(void* object, const TTraceRecord& record);
using TRemoteReconnectHandler = void(void* object, bool& continueReconnect, bool& stopAsking);
using TSessionDatabasePathHandler = void(void* object, const std::string& databaseName,
                                         std::string& path, int32_t maxLength);
using TSessionDatabaseRightsHandler = void(void* object, const std::string& databaseName,
                                           uint32_t& rights);
using TSessionRightCheckHandler = void(void* object, TDataDirectory& directory, int32_t right);
using TPasswordHandler = void(void* object, bool& continueAsking);
using TProcedureProgressHandler = void(void* object, const std::string& status, int32_t percent,
                                       bool& abort);

// ---------------------------------------------------------------------------------
class TDataPassword {
 public:
  explicit TDataPassword(TDataSession* session);
  ~TDataPassword();
  TDataPassword(const TDataPassword&) = delete;
  TDataPassword& operator=(const TDataPassword&) = delete;

  // Text, its digest and a new cipher context keyed with the digest.
  void SetText(std::string_view text);
  // True when the stored (enciphered) digest deciphers to this password's digest.
  bool MatchesDigest(const TMD5Digest& storedDigest) const;
  bool TextEquals(std::string_view text) const;
  // Copies the text, the digest and a reference to the other's cipher context, which
  // stays the other's.
  void Assign(const TDataPassword& other);
  // The form a shared table keeps.
  TTablePassword AsTablePassword() const;

  TDataSession* Session;
  std::string Text;
  TMD5Digest Digest{};
  TCipherContext* CipherContext = nullptr;
  // The size of CipherContext when this object owns it, else 0.
  int32_t CipherContextSize = 0;

 private:
  std::unique_ptr<TCipherContext> OwnedContext;
};

// ---------------------------------------------------------------------------------
class TDataSession : public TEngineSession, public TTableSession {
 public:
  explicit TDataSession(TDataEngine& engine);
  ~TDataSession() override;
  TDataSession(const TDataSession&) = delete;
  TDataSession& operator=(const TDataSession&) = delete;

  // ---- Settings ----
  // The folder of the session's temporary tables: its own when one was set, else the
  // per-user folder of the system's temporary folder, made ready for use (11013 when
  // that folder is refused).
  std::string GetPrivateDir() const;
  // An empty text goes back to the per-user folder.
  void SetPrivateDir(std::string_view text);
  // The percentage between two progress reports.
  uint16_t GetProgressStep() const;
  void SetProgressSteps(uint16_t value);
  void SetForceBufferFlush(bool value);
  void SetStrictChangeDetection(bool value);
  void SetLockRetryCount(uint8_t value);
  void SetLockWaitTime(uint16_t value);
  void SetLockProtocol(uint8_t value);
  // Stored only while the session is not connected.
  void SetRemote(bool value);
  void SetRemoteEncryption(bool value);
  void SetRemoteEncryptionPassword(std::string_view value);
  void SetRemotePing(bool value);
  void SetRemotePingInterval(uint16_t seconds);

  // ---- Passwords ----
  // Also the shared table's way to add the password of a table it creates.
  void AddPassword(const std::string& text) override;
  void RemovePassword(std::string_view text);
  void RemoveAllPasswords();
  bool HasPassword(std::string_view text) const;
  TDataPassword* FindPasswordByText(std::string_view text) const;
  TDataPassword* FindPasswordByDigest(const TMD5Digest& storedDigest) const;

  // ---- Databases ----
  TDataDirectory* OpenDirectory(std::string_view databaseName, std::string_view directoryPath,
                                bool keepTablesOpen, bool noRequest, bool matchName);
  void CloseDirectory(TDataDirectory* directory, bool noRequest);
  void CloseAllDirectories();

  // ---- Server side ----
  bool ServesRemoteClient() const;
  bool GetInProcessMode() const override { return InProcess; }
  void SetInProcessMode(bool value) override;
  void AttachServerThread(void* thread);
  void CallServerProcedure(const std::string& procedureName, const TProcedureParams& input,
                           TProcedureParams& output);

  // ---- Handler binders ----
  void SetRemoteLoginHandler(void* object, std::function<TRemoteLoginHandler> routine);
  void SetRemoteTimeoutHandler(void* object, std::function<TRemoteTimeoutHandler> routine);
  void SetSendProgressHandler(void* object, std::function<TRemoteProgressHandler> routine);
  void SetReceiveProgressHandler(void* object, std::function<TRemoteProgressHandler> routine);
  void SetRemoteTraceHandler(void* object, std::function<TRemoteTraceHandler> routine);
  void SetRemoteReconnectHandler(void* object, std::function<TRemoteReconnectHandler> routine);
  void SetDatabasePathHandler(void* object, std::function<TSessionDatabasePathHandler> routine);
  void SetDatabaseRightsHandler(void* object,
                                std::function<TSessionDatabaseRightsHandler> routine);
  void SetRightCheckHandler(void* object, std::function<TSessionRightCheckHandler> routine);
  void SetPasswordHandler(void* object, std::function<TPasswordHandler> routine);
  void SetProcedureProgressHandler(void* object,
                                   std::function<TProcedureProgressHandler> routine);

  // ---- Handler callers ----
  // True when the caller should look for a fitting password again.
  bool AskPassword() override;
  void ResolveDatabasePath(const std::string& databaseName, std::string& path, int32_t maxLength);
  void GetDatabaseRights(const std::string& databaseName, uint32_t& rights);
  void CheckDatabaseRight(TDataDirectory& directory, int32_t right);

  // ---- Remote connection ----
  void Connect() { RequestChannel->Connect(); }
  void Login() { RequestChannel->Login(); }
  void Logout() { RequestChannel->Logout(); }
  void SendSessionParams() { RequestChannel->SendSessionParams(); }
  // RemoteHost, else RemoteAddress: the server's name in every remote error.
  std::string GetServerName() const { return RemoteHost.empty() ? RemoteAddress : RemoteHost; }

  // ---- Remote channel ----
  TSessionChannel& Channel() { return *RequestChannel; }
  // Replaces the request channel (the remote client, or a test double).
  void SetChannel(std::unique_ptr<TSessionChannel> channel);
  bool IsConnected() const { return RequestChannel->IsConnected(); }
  int32_t GetServerVersion() const { return RequestChannel->GetServerVersion(); }

  // ---- TTableSession ----
  uint8_t GetLockRetryCount() const override { return LockRetryCount; }
  uint16_t GetLockWaitTime() const override { return LockWaitTime; }
  bool GetStrictChangeDetection() const override { return StrictChangeDetection; }
  bool GetForceBufferFlush() const override { return ForceBufferFlush; }
  bool IsRemote() const override { return Remote; }
  bool FindPasswordByText(const std::string& text, TTablePassword& password) override;
  bool FindPasswordByDigest(const TMD5Digest& storedDigest, TTablePassword& password) override;
  std::vector<uint8_t> ReadReplyItem() override { return RequestChannel->ReadReplyItem(); }

  TDataEngine& Engine;
  // The session's name (at most 255 characters), given by the component that made it.
  std::string SessionName;
  std::vector<std::unique_ptr<TDataDirectory>> Directories;
  // Empty: the per-user folder.
  std::string PrivateDir;
  uint16_t ProgressSteps = 20;
  // The last auto-increment value an INSERT statement of the session produced (what
  // SELECT @@IDENTITY answers); it ends with the session.
  int32_t LastIdentity = 0;
  std::vector<std::unique_ptr<TDataPassword>> Passwords;
  std::vector<std::unique_ptr<TDataPassword>> RemovedPasswords;
  bool ForceBufferFlush = false;
  bool StrictChangeDetection = false;
  uint8_t LockRetryCount = 15;
  uint16_t LockWaitTime = 100;
  uint8_t LockProtocol = 0;
  bool Remote = false;
  bool InProcess = false;
  bool RemoteEncryption = false;
  // A secret: never logged, shown or streamed.
  std::string RemoteEncryptionPassword;
  uint8_t RemoteCompression = 0;
  std::string RemoteHost;
  std::string RemoteAddress = "127.0.0.1";
  int32_t RemotePort = 12005;
  std::string RemoteService;
  std::string RemoteUser;
  // A secret: never logged, shown or streamed.
  std::string RemotePassword;
  bool RemoteTrace = false;
  int32_t RemoteTimeout = 300;
  bool RemotePing = false;
  uint16_t RemotePingInterval = 60;
  uint32_t RemoteMessageLimit = kDefaultRemoteMessageLimit;

  THandlerBinding<TRemoteLoginHandler> RemoteLoginHandler;
  THandlerBinding<TRemoteTimeoutHandler> RemoteTimeoutHandler;
  THandlerBinding<TRemoteProgressHandler> SendProgressHandler;
  THandlerBinding<TRemoteProgressHandler> ReceiveProgressHandler;
  THandlerBinding<TRemoteTraceHandler> RemoteTraceHandler;
  THandlerBinding<TRemoteReconnectHandler> RemoteReconnectHandler;
  THandlerBinding<TSessionDatabasePathHandler> DatabasePathHandler;
  THandlerBinding<TSessionDatabaseRightsHandler> DatabaseRightsHandler;
  THandlerBinding<TSessionRightCheckHandler> RightCheckHandler;
  THandlerBinding<TPasswordHandler> PasswordHandler;
  THandlerBinding<TPasswordHandler> SavedPasswordHandler;
  THandlerBinding<TProcedureProgressHandler> ProcedureProgressHandler;

  // A session component made by the server for this session's handlers; freed with
  // the session.
  std::shared_ptr<void> ServerSessionComponent;

 private:
  // Sends one request whose only item is the text (or none), under the request lock.
  void SendPasswordRequest(uint16_t code, const std::string_view* text);
  void SettingChanged();
  TDataDirectory* FindDirectoryByName(std::string_view databaseName) const;

  std::unique_ptr<TSessionChannel> RequestChannel;
};

// Registers TDataSession as the engine's session type. Linking data_session.cpp does
// it too; programs that create sessions only through the engine call it once.
void RegisterDataSessionFactory();

}  // namespace vizara
