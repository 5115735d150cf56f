// TVIZARAEngine: the component face of the process's one engine core object. There is
// one per process, counted by reference: TVIZARAEngine::Acquire gives it (creating it
// on first use) and refuses a third holder with "An engine component already exists";
// Release lets go of one reference, and the last release deactivates the engine, frees
// every session component and the engine core.
//
// InitializeEngineComponents (called once by each program's main and by the tests)
// makes the engine component and the default session "Default";
// FinalizeEngineComponents releases the reference it took.
//
// The settings are the engine's: marked setters refuse changes while the engine runs
// ("Cannot perform this operation when the engine is active"); "engine" setters write
// the engine core at once, the rest reach it when Active becomes True. The built-in
// server passwords start as the engine's DefaultEncryptionPassword setting and are never
// written anywhere in the clear.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "components/component_types.h"
#include "components/functions.h"
#include "components/params.h"
#include "engine/core/data_engine.h"
#include "engine/core/engine_services.h"

namespace vizara::components {

class TVIZARASession;
class TVIZARADatabase;
class TVIZARARecord;

class TVIZARAEngine : public fw::TComponent, public TEngineComponent {
 public:
  // Counts one reference more; creates the component on first use.
  static TVIZARAEngine* Acquire();
  // Counts one reference less; the last one tears the component down.
  static void Release();
  static int ReferenceCount();

  TDataEngine* GetDataEngine() const override { return FDataEngine.get(); }

  bool Active() const { return FDataEngine->Active; }
  void SetActive(bool value);
  std::string EngineVersion() const { return kComponentEngineVersion; }
  void SetEngineVersion(const std::string&) {}
  void CheckInactive() const;
  void SetEngineDefaults();

  TEngineType EngineType() const { return FEngineType; }
  void SetEngineType(TEngineType value);
  const std::string& EngineSignature() const { return FEngineSignature; }
  void SetEngineSignature(const std::string& value);
  TVIZARAFunctions& Functions() { return *FFunctions; }
  void SetFunctions(TVIZARAFunctions& functions) { FFunctions->Assign(&functions); }
  bool LargeFileSupport() const { return FDataEngine->LargeFileSupport; }
  void SetLargeFileSupport(bool value);
  bool FilterRecordCounts = true;
  const std::string& LockFileName() const { return FLockFileName; }
  void SetLockFileName(const std::string& value);

  int32_t MaxTableDataBufferSize() const { return FDataEngine->MaxTableDataBufferSize; }
  void SetMaxTableDataBufferSize(int32_t value);
  int32_t MaxTableDataBufferCount() const { return FDataEngine->MaxTableDataBufferCount; }
  void SetMaxTableDataBufferCount(int32_t value);
  int32_t MaxTableIndexBufferSize() const { return FDataEngine->MaxTableIndexBufferSize; }
  void SetMaxTableIndexBufferSize(int32_t value);
  int32_t MaxTableIndexBufferCount() const { return FDataEngine->MaxTableIndexBufferCount; }
  void SetMaxTableIndexBufferCount(int32_t value);
  int32_t MaxTableBlobBufferSize() const { return FDataEngine->MaxTableBlobBufferSize; }
  void SetMaxTableBlobBufferSize(int32_t value);
  int32_t MaxTableBlobBufferCount() const { return FDataEngine->MaxTableBlobBufferCount; }
  void SetMaxTableBlobBufferCount(int32_t value);

  // The twelve table file extensions, by kind.
  enum TExtensionKind {
    ekData, ekIndex, ekBlob, ekDataBackup, ekIndexBackup, ekBlobBackup, ekDataUpgrade,
    ekIndexUpgrade, ekBlobUpgrade, ekDataTemp, ekIndexTemp, ekBlobTemp
  };
  const std::string& TableExtension(TExtensionKind kind) const;
  // A text without a leading "." gets one in front.
  void SetTableExtension(TExtensionKind kind, const std::string& value);
  const std::string& TableDataExtension() const { return TableExtension(ekData); }
  void SetTableDataExtension(const std::string& value) { SetTableExtension(ekData, value); }

  bool CreateTempTablesInDatabase() const { return FDataEngine->CreateTempTablesInDatabase; }
  void SetCreateTempTablesInDatabase(bool value);
  uint8_t TableFilterIndexThreshhold() const { return FDataEngine->TableFilterIndexThreshhold; }
  void SetTableFilterIndexThreshhold(uint8_t value);
  uint16_t TableReadLockWaitTime() const { return FDataEngine->TableReadLockWaitTime; }
  void SetTableReadLockWaitTime(uint16_t value);
  uint16_t TableReadLockRetryCount() const { return FDataEngine->TableReadLockRetryCount; }
  void SetTableReadLockRetryCount(uint16_t value);
  uint16_t TableWriteLockWaitTime() const { return FDataEngine->TableWriteLockWaitTime; }
  void SetTableWriteLockWaitTime(uint16_t value);
  uint16_t TableWriteLockRetryCount() const { return FDataEngine->TableWriteLockRetryCount; }
  void SetTableWriteLockRetryCount(uint16_t value);
  uint16_t TableTransLockWaitTime() const { return FDataEngine->TableTransLockWaitTime; }
  void SetTableTransLockWaitTime(uint16_t value);
  uint16_t TableTransLockRetryCount() const { return FDataEngine->TableTransLockRetryCount; }
  void SetTableTransLockRetryCount(uint16_t value);
  uint16_t TableMaxReadLockCount() const { return FDataEngine->TableMaxReadLockCount; }
  void SetTableMaxReadLockCount(uint16_t value);

  // Server settings, handed to the engine at start-up.
  const TServerStartupParams& ServerSettings() const { return FServer; }
  void SetServerName(const std::string& value);
  void SetServerDescription(const std::string& value);
  void SetServerMainAddress(const std::string& value);
  void SetServerMainPort(int32_t value);
  void SetServerMainThreadCacheSize(int32_t value);
  void SetServerAdminAddress(const std::string& value);
  void SetServerAdminPort(int32_t value);
  void SetServerAdminThreadCacheSize(int32_t value);
  void SetServerEncryptedOnly(bool value);
  void SetServerEncryptionPassword(const std::string& value);
  void SetServerConfigFileName(const std::string& value);
  void SetServerConfigPassword(const std::string& value);

  // ---- events ----
  TNotifyEvent OnStartup;
  TNotifyEvent OnShutdown;
  TNotifyEvent OnServerStart;
  TNotifyEvent OnServerStop;
  using TCompressEvent = std::function<void(fw::TComponent* sender, const uint8_t* input,
                                            int32_t inputBytes, uint8_t level,
                                            std::vector<uint8_t>& output)>;
  using TDecompressEvent = std::function<void(fw::TComponent* sender, const uint8_t* input,
                                              int32_t inputBytes, std::vector<uint8_t>& output)>;
  using TTextIndexFilterEvent =
      std::function<void(fw::TComponent* sender, const std::string& tableName,
                         const std::string& fieldName, std::string& textToIndex)>;
  using TTextIndexTokenFilterEvent =
      std::function<void(fw::TComponent* sender, const std::string& tableName,
                         const std::string& fieldName, const std::string& token, bool& include)>;
  // The cipher's state is the bytes the init handler gives; the block handlers work on
  // one 8-byte block in place.
  using TCryptoInitEvent = std::function<void(fw::TComponent* sender, const uint8_t* key,
                                              int32_t keyBytes, std::vector<uint8_t>& data)>;
  using TCryptoBlockEvent =
      std::function<void(fw::TComponent* sender, std::vector<uint8_t>& data, uint8_t* block)>;
  using TCryptoResetEvent = std::function<void(fw::TComponent* sender, std::vector<uint8_t>& data)>;
  using TCustomFunctionEvent =
      std::function<void(fw::TComponent* sender, const std::string& functionName,
                         TVIZARAParams& functionParams, fw::Variant& result)>;
  // Record events: the handler sees the record through the trigger record; a
  // before-trigger's field changes go into the record written.
  using TTriggerEvent =
      std::function<void(fw::TComponent* sender, TVIZARASession* triggerSession,
                         TVIZARADatabase* triggerDatabase, const std::string& tableName,
                         TVIZARARecord& currentRecord)>;
  using TErrorEvent =
      std::function<void(fw::TComponent* sender, TVIZARASession* errorSession,
                         TVIZARADatabase* errorDatabase, const std::string& tableName,
                         TVIZARARecord& currentRecord, const std::exception& e,
                         fw::TDataAction& action)>;
  TTriggerEvent BeforeInsertTrigger, AfterInsertTrigger, BeforeUpdateTrigger, AfterUpdateTrigger,
      BeforeDeleteTrigger, AfterDeleteTrigger;
  TErrorEvent OnInsertError, OnUpdateError, OnDeleteError;

  // Assigning registers the adapter with the engine core; clearing it gives the engine
  // its built-in behaviour back.
  void SetOnCryptoInit(TCryptoInitEvent handler);
  void SetOnEncryptBlock(TCryptoBlockEvent handler);
  void SetOnDecryptBlock(TCryptoBlockEvent handler);
  void SetOnCryptoReset(TCryptoResetEvent handler);
  void SetOnCustomFunction(TCustomFunctionEvent handler);
  void SetOnCompress(TCompressEvent handler);
  void SetOnDecompress(TDecompressEvent handler);
  void SetOnTextIndexFilter(TTextIndexFilterEvent handler);
  void SetOnTextIndexTokenFilter(TTextIndexTokenFilterEvent handler);
  const TCompressEvent& OnCompress() const { return FOnCompress; }

  // Server events: called by the engine core on a database server's threads.
  std::function<void(fw::TComponent* sender, const TLogRecord& logRecord)> OnServerLogEvent;
  std::function<void(fw::TComponent* sender, int32_t& logCount)> OnServerLogCount;
  std::function<void(fw::TComponent* sender, int32_t number, TLogRecord& logRecord)>
      OnServerLogRecord;
  std::function<void(fw::TComponent* sender, bool isEncrypted, const std::string& connectAddress,
                     TServerUserData& userData)>
      OnServerConnect;
  std::function<void(fw::TComponent* sender, bool isEncrypted, const std::string& connectAddress,
                     TServerUserData userData)>
      OnServerReconnect;
  std::function<void(fw::TComponent* sender, const std::string& userName, TServerUserData userData)>
      OnServerLogin;
  std::function<void(fw::TComponent* sender, TServerUserData& userData)> OnServerLogout;
  std::function<void(fw::TComponent* sender, TServerUserData userData,
                     const std::string& lastConnectAddress)>
      OnServerDisconnect;
  std::function<void(fw::TComponent* sender, const std::string& eventName, bool& completed)>
      OnServerScheduledEvent;
  // The procedure's parameters are the session's ProcedureParams, in and out.
  std::function<void(fw::TComponent* sender, TVIZARASession* serverSession,
                     const std::string& procedureName)>
      OnServerProcedure;

  // ---- session registry (under the engine lock) ----
  void AddSession(TVIZARASession* session);
  void RemoveSession(TVIZARASession* session);
  // An empty name gives the default session; otherwise the first of that name
  // (ignoring case), or nil.
  TVIZARASession* FindSession(const std::string& name);
  // Frees the session if the engine still counts it, under the engine lock: a server
  // thread freeing its wrapper never races the owner's FreeSessions or
  // DeactivateSessions over the same session.
  void FreeSessionIfCounted(TVIZARASession* session);
  // Raises "Session name '%s' is not valid" instead of giving nil.
  TVIZARASession* GetSession(const std::string& name);
  void DeactivateSessions();
  void FreeSessions();
  int AllocSessionNumber();
  void ReleaseSessionNumber(int number);
  int SessionCount();
  TVIZARASession* DefaultSession() const { return FDefaultSession; }

 protected:
  void Loaded() override;

 private:
  friend void InitializeEngineComponents();
  TVIZARAEngine();
  ~TVIZARAEngine() override;
  void CheckMarked(bool changed) const;

  std::unique_ptr<TDataEngine> FDataEngine;
  std::unique_ptr<TVIZARAFunctions> FFunctions;
  bool FStreamedActive = false;
  std::vector<TVIZARASession*> FSessions;
  std::recursive_mutex FLock;
  std::vector<bool> FSessionNumbers;
  TVIZARASession* FDefaultSession = nullptr;
  TEngineType FEngineType = etClient;
  std::string FEngineSignature;
  std::string FLockFileName = "vizara.lck";
  TServerStartupParams FServer;
  TCryptoInitEvent FOnCryptoInit;
  TCryptoBlockEvent FOnEncryptBlock;
  TCryptoBlockEvent FOnDecryptBlock;
  TCryptoResetEvent FOnCryptoReset;
  TCustomFunctionEvent FOnCustomFunction;
  TCompressEvent FOnCompress;
  TDecompressEvent FOnDecompress;
  TTextIndexFilterEvent FOnTextIndexFilter;
  TTextIndexTokenFilterEvent FOnTextIndexTokenFilter;
};

// The engine component (nil before InitializeEngineComponents and after the last
// release) and the default session component.
TVIZARAEngine* Engine();
TVIZARASession* Session();

// Once per process (later calls do nothing until FinalizeEngineComponents).
void InitializeEngineComponents();
void FinalizeEngineComponents();

}  // namespace vizara::components
