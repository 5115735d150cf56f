// TVIZARASession: the component through which a program owns one engine session, local
// or (with the client-server subsystem) remote. It keeps the session settings, the
// list of the database components that use it, opens and closes databases on behalf of
// the data sets and offers its table passwords through ISessionPasswords.
//
// The engine session it makes is named SessionName + "_" + a number from a
// process-wide counter, so two session components never give their engine sessions the
// same name (the original took the component's address).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "components/component_types.h"
#include "components/params.h"
#include "engine/core/data_session.h"

namespace vizara::components {

class TVIZARADatabase;
class TVIZARAEngine;

// The three password operations a password dialog may call.
class ISessionPasswords {
 public:
  virtual ~ISessionPasswords() = default;
  virtual void AddPassword(const std::string& password) = 0;
  virtual void RemovePassword(const std::string& password) = 0;
  virtual void RemoveAllPasswords() = 0;
};

// Set by no part of this system; a program may supply its own dialogs.
extern std::function<bool(ISessionPasswords& passwords)> PasswordDialogHook;
extern std::function<bool(std::string& userName, std::string& password)> RemoteLoginDialogHook;

class TVIZARASession : public fw::TComponent, public ISessionPasswords {
 public:
  using TPasswordEvent = std::function<void(fw::TComponent* sender, bool& continueAsking)>;

  // Raises "This auto-session already exists" when the owner holds an auto-session.
  explicit TVIZARASession(fw::TComponent* owner);
  ~TVIZARASession() override;

  bool Active() const { return FEngineSession != nullptr; }
  void SetActive(bool value);
  void ActivateSession(bool value);
  void CheckActive() const;
  void CheckInactive() const;
  TDataSession* EngineSession() const { return FEngineSession; }
  // The parameters of a server procedure, in and out.
  TVIZARAParams& ProcedureParams() { return FProcedureParams; }
  std::string EngineVersion() const { return kComponentEngineVersion; }
  void SetEngineVersion(const std::string&) {}

  const std::string& SessionName() const { return FSessionName; }
  void SetSessionName(const std::string& value);
  bool AutoSessionName() const { return FAutoSessionName; }
  void SetAutoSessionName(bool value);
  // The owner's auto-session, or none. A database or data set made on that owner asks
  // for it itself: the owner's insert notification reaches the session while the new
  // component is still being constructed, before it is a database or data set.
  static TVIZARASession* AutoSessionOf(const fw::TComponent* owner);
  void SetName(const std::string& name) override;

  bool ForceBufferFlush() const { return FForceBufferFlush; }
  void SetForceBufferFlush(bool value);
  bool KeepConnections = true;
  uint8_t LockRetryCount() const { return FLockRetryCount; }
  void SetLockRetryCount(uint8_t value);
  uint16_t LockWaitTime() const { return FLockWaitTime; }
  void SetLockWaitTime(uint16_t value);
  TLockProtocol LockProtocol() const { return FLockProtocol; }
  void SetLockProtocol(TLockProtocol value);
  const std::string& PrivateDir() const { return FPrivateDir; }
  void SetPrivateDir(const std::string& value);
  uint16_t ProgressSteps() const { return FProgressSteps; }
  // A value above 100 is ignored.
  void SetProgressSteps(uint16_t value);
  bool StrictChangeDetection() const { return FStrictChangeDetection; }
  void SetStrictChangeDetection(bool value);

  TSessionType SessionType() const { return FSessionType; }
  void SetSessionType(TSessionType value);
  bool RemoteEncryption() const { return FRemoteEncryption; }
  void SetRemoteEncryption(bool value);
  // A secret: kept for the engine session only.
  void SetRemoteEncryptionPassword(const std::string& value);
  uint8_t RemoteCompression() const { return FRemoteCompression; }
  void SetRemoteCompression(uint8_t value);
  const std::string& RemoteHost() const { return FRemoteHost; }
  void SetRemoteHost(const std::string& value);
  const std::string& RemoteAddress() const { return FRemoteAddress; }
  void SetRemoteAddress(const std::string& value);
  int32_t RemotePort() const { return FRemotePort; }
  void SetRemotePort(int32_t value);
  const std::string& RemoteService() const { return FRemoteService; }
  void SetRemoteService(const std::string& value);
  bool RemoteTrace() const { return FRemoteTrace; }
  void SetRemoteTrace(bool value);
  const std::string& RemoteUser() const { return FRemoteUser; }
  void SetRemoteUser(const std::string& value);
  void SetRemotePassword(const std::string& value);
  uint16_t RemoteTimeout() const { return FRemoteTimeout; }
  // Values below 60 become 60.
  void SetRemoteTimeout(uint16_t value);
  bool RemotePing() const { return FRemotePing; }
  void SetRemotePing(bool value);
  uint16_t RemotePingInterval() const { return FRemotePingInterval; }
  // Values below 30 become 30.
  void SetRemotePingInterval(uint16_t value);

  TNotifyEvent OnStartup;
  TNotifyEvent OnShutdown;
  TPasswordEvent OnPassword;

  // ---- passwords (ISessionPasswords); the session must be active ----
  void AddPassword(const std::string& password) override;
  void RemovePassword(const std::string& password) override;
  void RemoveAllPasswords() override;

  // ---- databases ----
  void AddDatabase(TVIZARADatabase* database);
  void RemoveDatabase(TVIZARADatabase* database);
  int DatabaseCount() const { return int(FDatabases.size()); }
  TVIZARADatabase* Databases(int index) const { return FDatabases.at(std::size_t(index)); }
  TVIZARADatabase* LookupDatabase(const std::string& name) const;
  TVIZARADatabase* FindDatabase(const std::string& name) const;
  // An existing database component of that name, else a temporary one; opened and
  // its use counted.
  TVIZARADatabase* OpenDatabase(const std::string& name);
  void CloseDatabase(TVIZARADatabase* database);
  void AttachEngineSession(TDataSession* session);

 protected:
  void Loaded() override;
  void Notification(fw::TComponent* component, fw::TOperation operation) override;

 private:
  void CheckAutoSessionOwner(fw::TComponent* owner, bool anySession);
  void UpdateAutoSessionName();
  void PropagateSessionName();
  bool PasswordAdapter();

  TVIZARAEngine* FEngine;
  TDataSession* FEngineSession = nullptr;
  TVIZARAParams FProcedureParams{this};
  bool FAttached = false;
  std::vector<TVIZARADatabase*> FDatabases;
  bool FStreamedActive = false;
  int FAutoSessionNumber = -1;
  bool FRenaming = false;
  std::string FSessionName;
  bool FAutoSessionName = false;
  bool FForceBufferFlush = false;
  uint8_t FLockRetryCount = 15;
  uint16_t FLockWaitTime = 100;
  TLockProtocol FLockProtocol = lpPessimistic;
  std::string FPrivateDir;
  uint16_t FProgressSteps = 20;
  bool FStrictChangeDetection = false;
  TSessionType FSessionType = stLocal;
  bool FRemoteEncryption = false;
  std::string FRemoteEncryptionPassword;
  uint8_t FRemoteCompression = 0;
  std::string FRemoteHost;
  std::string FRemoteAddress = "127.0.0.1";
  int32_t FRemotePort = 12005;
  std::string FRemoteService;
  bool FRemoteTrace = false;
  std::string FRemoteUser;
  std::string FRemotePassword;
  uint16_t FRemoteTimeout = 300;
  bool FRemotePing = false;
  uint16_t FRemotePingInterval = 60;
};

}  // namespace vizara::components
