// TDataEngine: the one engine object of a process. It holds every engine-wide setting,
// the limits and the byte-range lock layout computed at start-up, the locale list,
// the engine sessions, the process-wide format settings, the replaceable hooks and
// the loaded custom functions, and, for a server engine, the database server object.
// Every engine routine reaches it through DataEngine().
//
// Invariants: settings and the lock layout are written only while the engine is
// stopped (Active false) and are read without a lock afterwards; the session list is
// changed and walked only inside the session lock; locales are loaded once after
// construction and live until destruction. Start-up and shut-down may alternate any
// number of times; each start-up recomputes the layout from LargeFileSupport.
//
// The last-error state lives per thread (engine_error.h); the error members here
// forward to it. The file registries are the process's TFileRegistry
// (file_registry.h); the engine frees their objects at shut-down.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/compression.h"
#include "engine/core/engine_error.h"
#include "engine/core/engine_hooks.h"
#include "engine/core/engine_services.h"
#include "engine/core/field_descriptor.h"
#include "engine/core/format_settings.h"
#include "engine/core/md5.h"
#include "engine/core/request_codes.h"
#include "platform/string_list.h"

namespace vizara {

class TDataEngine;
class TFileRegistry;

// The default engine signature text: its digest stamps every table file, backup file
// and remote message of this engine.
inline constexpr std::string_view kDefaultEngineSignature = "VZ-ENGINE1";
static_assert(kDefaultEngineSignature.size() == 10);

// The locale id of German with the phone-book sort order, which the engine lists
// although the system does not enumerate it.
inline constexpr uint32_t kGermanPhoneBookLocale = 0x10407;
inline constexpr std::string_view kAnsiStandardLocaleName = "ANSI Standard";

// One entry of the engine's locale list.
class TDataLocale {
 public:
  TDataLocale(TDataEngine* engine, uint32_t localeID, std::string name, std::string abbreviation);

  // Position 31 + k holds the character that the locale puts in place k among the
  // characters 31 to 255; 0 to 30 are the identity. Built on first request.
  void GetSortOrderTable(std::array<uint8_t, 256>& table);

  TDataEngine* Engine;
  uint32_t LocaleID;
  std::string Name;
  std::string Abbreviation;
  std::array<uint8_t, 256> SortOrder{};
  bool SortOrderBuilt = false;

 private:
  std::mutex SortOrderLock;  // the table may be asked for from several threads
};

class TDataEngine {
 public:
  TDataEngine();
  ~TDataEngine();
  TDataEngine(const TDataEngine&) = delete;
  TDataEngine& operator=(const TDataEngine&) = delete;

  // ---- Start-up and shut-down ----
  void Startup(const std::string& lockFileName, const TServerStartupParams& server = {});
  void Shutdown();
  void StartAdminServer();
  void StartServer();
  void SetEngineSignature(std::string_view text);

  // ---- Locales and formats ----
  // LoadLocales makes the locale list available; the list itself is made on first use.
  // Making it checks every locale the system knows, which maps megabytes of locale data
  // into a process that may use one locale or none, so an entry asked for by id is made
  // on its own.
  void LoadLocales();
  void FreeLocales();
  // "ANSI Standard" first, then the system's locales by name; empty before LoadLocales.
  const std::vector<TDataLocale*>& GetLocales() const;
  // The list's entry for the id; nullptr when the list does not hold it.
  TDataLocale* FindLocale(uint32_t localeID) const;
  bool IsValidLocaleID(uint32_t localeID) const;
  bool LocaleExists(std::string_view name) const;
  uint32_t FindLocaleID(std::string_view name) const;
  void GetSortOrderTable(uint32_t localeID, std::array<uint8_t, 256>& table);
  void GetLocaleFormatSettings(uint32_t localeID, LocaleFormatSettings& settings) const;
  void LockFormatSettings() { FormatSettingsLock.lock(); }
  void UnlockFormatSettings() { FormatSettingsLock.unlock(); }
  // The process-wide settings that the text conversions use unless given others.
  void SaveFormatSettings(LocaleFormatSettings& settings) const;
  void ApplyFormatSettings(const LocaleFormatSettings& settings);
  const LocaleFormatSettings& GetFormatSettings() const { return FormatSettings; }

  // ---- Sessions ----
  void CreateSession(TEngineSession*& session);
  void FreeSession(TEngineSession* session);
  void FreeAllSessions();
  void LockSessions() { SessionLock.lock(); }
  void UnlockSessions() { SessionLock.unlock(); }
  // Walk only inside the session lock.
  const std::vector<std::unique_ptr<TEngineSession>>& GetSessions() const { return Sessions; }

  // ---- File registries ----
  TFileRegistry& Files();
  void LockPhysicalFiles();
  void UnlockPhysicalFiles();
  void LockMemoryFiles();
  void UnlockMemoryFiles();
  void FreePhysicalFiles();
  void FreeMemoryFiles();

  // ---- Table format versions ----
  static bool IsValidTableVersion(uint8_t version) { return version < 7; }
  static std::string GetTableVersionText(uint8_t version);

  // ---- Errors (the calling thread's last-error state) ----
  [[noreturn]] void RaiseError(uint16_t code, const ErrorContext& context = {}) {
    vizara::RaiseError(code, context);
  }
  void SetErrorContext(uint16_t code, int32_t osError, int32_t socketError,
                       const ErrorContext& context) {
    vizara::SetErrorContext(code, osError, socketError, context);
  }
  void ClearErrorContext() { vizara::ClearErrorContext(); }
  uint16_t FetchOSError() { return vizara::FetchOSError(); }
  // The state is per thread, so these only keep callers that bracket it working.
  void LockErrorState() {}
  void UnlockErrorState() {}
  std::string BuildErrorMessage(uint16_t code) const { return vizara::BuildErrorMessage(code); }
  uint16_t GetErrorCode(const std::exception& error) const { return vizara::GetErrorCode(error); }
  std::string GetErrorName(uint16_t code) const { return vizara::GetErrorName(code); }
  std::string GetRequestName(uint16_t code) const { return vizara::GetRequestName(code); }

  // ---- Hooks: cipher and compression ----
  void SetOnCryptoInit(TCryptoInitHook hook) { OnCryptoInit = std::move(hook); }
  void SetOnEncryptBlock(TCryptoBlockHook hook) { OnEncryptBlock = std::move(hook); }
  void SetOnDecryptBlock(TCryptoBlockHook hook) { OnDecryptBlock = std::move(hook); }
  void SetOnCryptoReset(TCryptoResetHook hook) { OnCryptoReset = std::move(hook); }
  void SetOnCompress(TCompressHook hook) { OnCompress = std::move(hook); }
  void SetOnDecompress(TDecompressHook hook) { OnDecompress = std::move(hook); }

  // A new cipher context keyed with the bytes; contextSize receives its size.
  std::unique_ptr<TCipherContext> CryptoInit(const uint8_t* key, int32_t keyLength,
                                             int32_t* contextSize = nullptr);
  void EncryptBlock(TCipherContext& context, uint8_t* block);
  void DecryptBlock(TCipherContext& context, uint8_t* block);
  void CryptoReset(TCipherContext& context);
  // The whole 8-byte blocks in place; the last length mod 8 bytes stay as they are;
  // the chain is reset afterwards in every case.
  void EncryptBuffer(TCipherContext& context, uint8_t* buffer, int32_t length);
  void DecryptBuffer(TCipherContext& context, uint8_t* buffer, int32_t length);
  // Any failure raises 15001 / 15002. An inflated result longer than the limit (the
  // caller's largest sensible size) is a failure too, also from a bound hook.
  std::vector<uint8_t> Compress(const uint8_t* input, int32_t inputLength, int32_t level);
  std::vector<uint8_t> Decompress(const uint8_t* input, int32_t inputLength,
                                  std::size_t limit = kDecompressLimit);

  // ---- Hooks: full-text indexing ----
  void SetOnTextIndexFilter(TTextIndexFilterHook hook) { OnTextIndexFilter = std::move(hook); }
  void SetOnTextIndexTokenFilter(TTextIndexTokenFilterHook hook) {
    OnTextIndexTokenFilter = std::move(hook);
  }
  // The text to index: the hook's rewrite, or the text itself without a hook or when
  // the hook fails.
  std::string DoTextIndexFilter(const std::string& tableName, const std::string& fieldName,
                                std::string_view text);
  // True without a hook and when the hook fails.
  bool DoTextIndexTokenFilter(const std::string& tableName, const std::string& fieldName,
                              const std::string& word);
  // Counting: each word once (the list is sorted and ignores duplicates), its count
  // as the item's object. Otherwise every word in text order, the 0-based position of
  // its first kept byte as the object.
  void BuildTextIndexWords(const std::string& tableName, const std::string& fieldName,
                           std::string_view text, TLocaleStringList& words,
                           const TTextCharSet& spaceChars, const TTextCharSet& includeChars,
                           bool counting, bool wildcard);
  // Appends the default stop words and gives the default character sets.
  void GetTextIndexDefaults(TStringList& stopWords, TTextCharSet& spaceChars,
                            TTextCharSet& includeChars) const;

  // ---- Hooks: custom functions ----
  void SetOnLoadCustomFunctions(TLoadCustomFunctionsHook hook) {
    OnLoadCustomFunctions = std::move(hook);
  }
  void SetOnCustomFunction(TCustomFunctionHook hook) { OnCustomFunction = std::move(hook); }
  void LoadCustomFunctions();
  void ClearCustomFunctions();
  const TCustomFunctionDescriptor* FindCustomFunction(std::string_view name) const;
  uint16_t GetCustomFunctionCount() const { return uint16_t(CustomFunctions.size()); }
  // False (NULL) without a hook or when the hook gives no block.
  bool DoCustomFunction(const std::string& functionName, int32_t paramCount,
                        const std::vector<FieldDescriptor>& paramDescriptors,
                        const uint8_t* paramRecord, uint8_t resultType,
                        std::vector<uint8_t>& result);

  // ---- Hooks: records ----
  void SetOnTrigger(TTriggerHook hook) { OnTrigger = std::move(hook); }
  bool HasTriggerHook() const { return static_cast<bool>(OnTrigger); }
  void SetOnRecordError(TRecordErrorHook hook) { OnRecordError = std::move(hook); }
  bool HasRecordErrorHook() const { return static_cast<bool>(OnRecordError); }
  void DoTrigger(int32_t kind, TEngineSession* session, TDataDirectory* directory,
                 TDataCursor* cursor, int32_t recordNumber, uint8_t* record,
                 uint8_t* secondRecord);
  void DoRecordError(int32_t kind, TEngineSession* session, TDataDirectory* directory,
                     TDataCursor* cursor, int32_t recordNumber, uint8_t* record,
                     const std::exception& error, int32_t& action);

  // ---- Hooks: server (each caller does nothing unless IsServer and bound) ----
  void SetOnServerStart(TServerEventHook hook) { OnServerStart = std::move(hook); }
  void SetOnServerStop(TServerEventHook hook) { OnServerStop = std::move(hook); }
  void SetOnServerLogEvent(TServerLogEventHook hook) { OnServerLogEvent = std::move(hook); }
  void SetOnServerLogCount(TServerLogCountHook hook) { OnServerLogCount = std::move(hook); }
  void SetOnServerLogRecord(TServerLogRecordHook hook) { OnServerLogRecord = std::move(hook); }
  void SetOnServerConnect(TServerConnectHook hook) { OnServerConnect = std::move(hook); }
  void SetOnServerReconnect(TServerReconnectHook hook) { OnServerReconnect = std::move(hook); }
  void SetOnServerLogin(TServerLoginHook hook) { OnServerLogin = std::move(hook); }
  void SetOnServerLogout(TServerLogoutHook hook) { OnServerLogout = std::move(hook); }
  void SetOnServerDisconnect(TServerDisconnectHook hook) { OnServerDisconnect = std::move(hook); }
  void SetOnServerScheduledEvent(TServerScheduledEventHook hook) {
    OnServerScheduledEvent = std::move(hook);
  }
  void SetOnServerProcedure(TServerProcedureHook hook) { OnServerProcedure = std::move(hook); }

  void DoServerStart();
  void DoServerStop();
  void DoServerLogEvent(const TLogRecord& record);
  int32_t DoServerLogCount();
  void DoServerLogRecord(int32_t number, TLogRecord& record);
  TServerUserData DoServerConnect(bool encrypted, const std::string& clientAddress);
  void DoServerReconnect(bool encrypted, const std::string& clientAddress,
                         TServerUserData userData);
  void DoServerLogin(const std::string& userName, TServerUserData userData);
  void DoServerLogout(TServerUserData& userData);
  void DoServerDisconnect(TServerUserData userData, const std::string& lastClientAddress);
  void DoServerScheduledEvent(const std::string& eventName, bool& completed);
  void DoServerProcedure(TEngineSession* session, const std::string& procedureName,
                         const TProcedureParams& input, TProcedureParams& output);

  // ---- State ----
  bool Active = false;
  bool IsServer = false;
  bool MapCaseIntoCopy = false;
  std::unique_ptr<TDataServer> Server;

  // ---- Settings (assigned only while the engine is stopped) ----
  std::string EngineSignature;
  TMD5Digest EngineSignatureDigest{};
  // The digest of the default signature text, which every engine also accepts.
  TMD5Digest DefaultSignatureDigest{};
  // The engine's default encryption and configuration password. A secret: never
  // logged, shown or written anywhere in the clear.
  std::string DefaultEncryptionPassword;
  bool LargeFileSupport = false;
  std::string LockFileName = "vizara.lck";
  std::string TableDataExtension = ".dat";
  std::string TableIndexExtension = ".idx";
  std::string TableBlobExtension = ".blb";
  std::string TableDataBackupExtension = ".dbk";
  std::string TableIndexBackupExtension = ".ibk";
  std::string TableBlobBackupExtension = ".bbk";
  std::string TableDataUpgradeExtension = ".dup";
  std::string TableIndexUpgradeExtension = ".iup";
  std::string TableBlobUpgradeExtension = ".bup";
  std::string TableDataTempExtension = ".dat";
  std::string TableIndexTempExtension = ".idx";
  std::string TableBlobTempExtension = ".blb";
  std::string TableJournalExtension = ".jnl";
  bool CreateTempTablesInDatabase = false;
  int32_t MaxTableDataBufferSize = 32768;
  int32_t MaxTableDataBufferCount = 8192;
  int32_t MaxTableIndexBufferSize = 65536;
  int32_t MaxTableIndexBufferCount = 8192;
  int32_t MaxTableBlobBufferSize = 32768;
  int32_t MaxTableBlobBufferCount = 8192;
  uint8_t TableFilterIndexThreshhold = 1;
  uint16_t TableReadLockWaitTime = 3;
  uint16_t TableReadLockRetryCount = 32768;
  uint16_t TableWriteLockWaitTime = 3;
  uint16_t TableWriteLockRetryCount = 32768;
  uint16_t TableTransLockWaitTime = 3;
  uint16_t TableTransLockRetryCount = 32768;
  uint16_t TableMaxReadLockCount = 100;

  // ---- Limits and lock layout (computed by start-up) ----
  int64_t MaxFileSize = 0;
  int32_t MaxRecordCount = 0;
  int64_t LockRegionTop = 0;
  int64_t RecordLockTop = 0;
  int64_t ListRegionSize = 0;
  int64_t TransRegionSize = 0;
  int64_t TableRangeSize = 0;
  int64_t DirectoryWriteSize = 0;
  int64_t RecordLockCount = 0;
  int64_t ListRegionBase = 0;
  int64_t TableRangeBase = 0;
  int64_t SemaphoreLockBase = 0;
  int64_t MaxSemaphoreCount = 0;

 private:
  class SectionCodec;

  TDataLocale* FindLocaleLocked(uint32_t localeID) const;

  // Entries are made as they are asked for and kept until FreeLocales, so a pointer to
  // one stays valid outside the lock; an id outside the list keeps a null entry.
  mutable std::mutex LocalesLock;
  bool LocalesLoaded = false;
  mutable bool LocalesListed = false;
  mutable std::map<uint32_t, std::unique_ptr<TDataLocale>> LocaleEntries;
  mutable std::vector<TDataLocale*> Locales;
  std::recursive_mutex FormatSettingsLock;
  std::recursive_mutex SessionLock;
  LocaleFormatSettings FormatSettings{};
  std::vector<std::unique_ptr<TEngineSession>> Sessions;
  std::vector<TCustomFunctionDescriptor> CustomFunctions;
  std::unique_ptr<SectionCodec> Codec;

  TCryptoInitHook OnCryptoInit;
  TCryptoBlockHook OnEncryptBlock;
  TCryptoBlockHook OnDecryptBlock;
  TCryptoResetHook OnCryptoReset;
  TCompressHook OnCompress;
  TDecompressHook OnDecompress;
  TTextIndexFilterHook OnTextIndexFilter;
  TTextIndexTokenFilterHook OnTextIndexTokenFilter;
  TLoadCustomFunctionsHook OnLoadCustomFunctions;
  TCustomFunctionHook OnCustomFunction;
  TTriggerHook OnTrigger;
  TRecordErrorHook OnRecordError;
  TServerEventHook OnServerStart;
  TServerEventHook OnServerStop;
  TServerLogEventHook OnServerLogEvent;
  TServerLogCountHook OnServerLogCount;
  TServerLogRecordHook OnServerLogRecord;
  TServerConnectHook OnServerConnect;
  TServerReconnectHook OnServerReconnect;
  TServerLoginHook OnServerLogin;
  TServerLogoutHook OnServerLogout;
  TServerDisconnectHook OnServerDisconnect;
  TServerScheduledEventHook OnServerScheduledEvent;
  TServerProcedureHook OnServerProcedure;
};

// The process's engine object: the one held by the global engine component, or
// nullptr before there is one.
TDataEngine* DataEngine();

// An engine object for a process without the component layer (tools and tests):
// creates the engine, loads its locales and registers itself as the global engine
// component; unregisters and frees the engine on destruction.
class TStandaloneEngine : public TEngineComponent {
 public:
  TStandaloneEngine();
  ~TStandaloneEngine() override;
  TStandaloneEngine(const TStandaloneEngine&) = delete;
  TStandaloneEngine& operator=(const TStandaloneEngine&) = delete;
  TDataEngine* GetDataEngine() const override { return Engine.get(); }
  TDataEngine& operator*() const { return *Engine; }
  TDataEngine* operator->() const { return Engine.get(); }

 private:
  std::unique_ptr<TDataEngine> Engine;
};

// ---- Field value helpers ----
void SetPhysicalFieldSize(FieldDescriptor& descriptor);
void SetPhysicalFieldDecimals(FieldDescriptor& descriptor);
int32_t GetTypeValueSize(uint8_t dataType, uint8_t subType);
int32_t GetKeyFieldSize(const FieldDescriptor& descriptor);
// Writes the field's key bytes from key + 1 on (the byte at key is the caller's). With
// caseInsensitive a string value is upper-cased in place first.
void EncodeKeyField(const FieldDescriptor& descriptor, uint8_t* value, uint8_t* key,
                    bool caseInsensitive, uint32_t localeID);
bool IsValidFieldValueText(std::string_view text, uint8_t dataType);

// ---- Ordering helpers (-1, 0 or 1) ----
struct TSortEntry {
  uint32_t LocaleID = 0;
  uint8_t Character = 0;
};
int CompareSortEntries(const TSortEntry& a, const TSortEntry& b);
int CompareLocaleNames(const TDataLocale& a, const TDataLocale& b);
// Names compared trimmed and without case (the file and table registries).
int CompareFileObjectName(std::string_view fileName, std::string_view name);
int CompareTableName(std::string_view tableName, std::string_view name);

}  // namespace vizara
