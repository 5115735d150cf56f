/*
 * Keeps the single engine component of the process, which owns the data engine, passes its
 * callbacks on to the program's events, holds the server settings and registers the sessions.
 * InitializeEngineComponents acquires the component and creates the default session; the last
 * Release deletes the component together with the sessions still listed. SetActive starts and
 * stops the data engine, and the checked setters refuse a real change while it runs. Hook setters
 * register a callback with the data engine when given a handler and remove it when given none. One
 * recursive mutex guards the session list and the session numbers.
 */
#include "components/engine_component.h"

#include <algorithm>

#include "components/custom_function_result.h"
#include "components/hook_wrappers.h"
#include "components/record_hook_adapters.h"
#include "components/session_component.h"
#include "engine/remote/remote_client.h"
#include "platform/db/database_error.h"
#include "platform/rtl/application.h"
#include "platform/rtl/text.h"
#include "platform/false_warnings.h"

namespace vizara::components {

namespace {

// Outside Acquire and Release, gEngine is null exactly when gReferences is 0. The count goes no
// higher than 2.
TVIZARAEngine* gEngine = nullptr;
int gReferences = 0;
bool gInitialized = false;

// Gives an extension its leading dot: "dat" becomes ".dat", while ".dat" stays as it is. The limit
// of 255 characters includes the dot.
std::string WithDot(const std::string& value) {
  std::string text = value;
  VZ_FALSE_WARNING_BEGIN("-Wrestrict")
  if (text.empty() || text[0] != '.') text.insert(0, ".");
  VZ_FALSE_WARNING_END
  return text.substr(0, 255);
}

}  // namespace

TVIZARAEngine* Engine() { return gEngine; }

// Null when there is no engine component, and also when the default session has been removed from
// it.
TVIZARASession* Session() { return gEngine != nullptr ? gEngine->DefaultSession() : nullptr; }

// ---------------------------------------------------------------------------------
// Creation and release
// ---------------------------------------------------------------------------------

TVIZARAEngine* TVIZARAEngine::Acquire() {
  // The first call creates the component, the second shares it and a third raises. At design time
  // the second holder gets it stopped and reset to its defaults.
  if (gEngine != nullptr) {
    if (gReferences == 2) fw::DatabaseError("An engine component already exists");
    if (gEngine->IsDesigning()) {
      gEngine->SetActive(false);
      gEngine->SetEngineDefaults();
    }
  } else {
    gEngine = new TVIZARAEngine();
  }
  // Counted last, so an exception from the constructor or from SetActive leaves the count as it
  // was.
  ++gReferences;
  return gEngine;
}

void TVIZARAEngine::Release() {
  if (gEngine == nullptr || gReferences == 0) return;
  if (--gReferences > 0) return;
  TVIZARAEngine* engine = gEngine;
  // gEngine is cleared after the delete, not before: code that runs from the destructor, such as
  // the destructors of the sessions it frees, can still reach the component through Engine().
  delete engine;
  gEngine = nullptr;
}

int TVIZARAEngine::ReferenceCount() { return gReferences; }

// The callbacks registered below test their event at the moment of the call. A program can
// therefore set or clear an event such as OnServerStart at a later time without registering
// anything again. They capture this, which is why the destructor has to remove them.
TVIZARAEngine::TVIZARAEngine()
    : fw::TComponent(nullptr), FDataEngine(std::make_unique<TDataEngine>()) {
  FDataEngine->LoadLocales();
  FFunctions = std::make_unique<TVIZARAFunctions>(this);
  SetEngineDefaults();
  SetEngineComponent(this);
  // Registered once for the lifetime of the component; the adapter reads Functions.
  FDataEngine->SetOnLoadCustomFunctions(
      [this](std::vector<TCustomFunctionDescriptor>& descriptors, int32_t capacity) {
        std::vector<TCustomFunctionDescriptor> made;
        FFunctions->GetDescriptors(made);
        for (TCustomFunctionDescriptor& descriptor : made) {
          // Entries already in the list count towards the capacity: with a capacity of 10 and 8
          // entries present, two functions are added and the rest are left out.
          if (int32_t(descriptors.size()) >= capacity) break;
          descriptors.push_back(std::move(descriptor));
        }
      });
  FDataEngine->SetOnTrigger([this](int32_t kind, TEngineSession* session,
                                   TDataDirectory* directory, TDataCursor* cursor,
                                   int32_t recordNumber, uint8_t* storedImage, uint8_t* record) {
    RunTrigger(*this, kind, session, directory, cursor, recordNumber, storedImage, record);
  });
  FDataEngine->SetOnRecordError([this](int32_t kind, TEngineSession* session,
                                       TDataDirectory* directory, TDataCursor* cursor,
                                       int32_t recordNumber, uint8_t* record,
                                       const std::exception& error, int32_t& action) {
    RunRecordError(*this, kind, session, directory, cursor, recordNumber, record, error, action);
  });
  FDataEngine->SetOnServerStart([this] {
    if (OnServerStart) OnServerStart(this);
  });
  FDataEngine->SetOnServerStop([this] {
    if (OnServerStop) OnServerStop(this);
  });
  FDataEngine->SetOnServerLogEvent([this](const TLogRecord& record) {
    if (OnServerLogEvent) {
      const TLogRecord copy = record;
      OnServerLogEvent(this, copy);
    }
  });
  FDataEngine->SetOnServerLogCount([this] {
    // Without a handler the engine is told that there are 0 log records.
    int32_t count = 0;
    if (OnServerLogCount) OnServerLogCount(this, count);
    return count;
  });
  FDataEngine->SetOnServerLogRecord([this](int32_t number, TLogRecord& record) {
    if (OnServerLogRecord) OnServerLogRecord(this, number, record);
  });
  // Connect and logout receive the user data by reference, so their handlers can set or replace
  // it. Reconnect, login and disconnect get it by value, and an assignment there does not reach
  // the engine.
  FDataEngine->SetOnServerConnect(
      [this](bool encrypted, const std::string& address, TServerUserData& userData) {
        if (OnServerConnect) OnServerConnect(this, encrypted, address, userData);
      });
  FDataEngine->SetOnServerReconnect(
      [this](bool encrypted, const std::string& address, TServerUserData userData) {
        if (OnServerReconnect) OnServerReconnect(this, encrypted, address, userData);
      });
  FDataEngine->SetOnServerLogin([this](const std::string& userName, TServerUserData userData) {
    if (OnServerLogin) OnServerLogin(this, userName, userData);
  });
  FDataEngine->SetOnServerLogout([this](TServerUserData& userData) {
    if (OnServerLogout) OnServerLogout(this, userData);
  });
  FDataEngine->SetOnServerDisconnect([this](TServerUserData userData, const std::string& address) {
    if (OnServerDisconnect) OnServerDisconnect(this, userData, address);
  });
  FDataEngine->SetOnServerScheduledEvent([this](const std::string& eventName, bool& completed) {
    if (OnServerScheduledEvent) OnServerScheduledEvent(this, eventName, completed);
  });
  FDataEngine->SetOnServerProcedure([this](TEngineSession* session, const std::string& name,
                                           const TProcedureParams& input, TProcedureParams& output) {
    // Emptied first, so that a missing handler or a missing wrapper session gives the caller an
    // empty result instead of old values.
    output = TProcedureParams{};
    if (!OnServerProcedure) return;
    TVIZARASession* wrapper = WrapperSession(session);
    if (wrapper == nullptr) return;
    // One parameter list serves both directions: it is loaded with the input, the handler reads
    // and changes it, and what it then contains is saved as the output.
    TVIZARAParams& params = wrapper->ProcedureParams();
    params.LoadFromBuffers(input.Descriptors, input.Values.data());
    OnServerProcedure(this, wrapper, name);
    TParamBuffers buffers;
    output.Count = params.SaveToBuffers(buffers);
    output.Descriptors = std::move(buffers.Descriptors);
    output.Values = std::move(buffers.Values);
  });
}

// The order matters. Sessions are deactivated and freed while the data engine still exists, then
// the callbacks that capture this are removed. FFunctions goes after the callback that reads it,
// and the data engine goes last.
TVIZARAEngine::~TVIZARAEngine() {
  Destroying();
  try {
    // An error while stopping is swallowed because a destructor must not throw; the sessions are
    // freed in either case.
    SetActive(false);
  } catch (...) {
  }
  FreeSessions();
  FDataEngine->SetOnLoadCustomFunctions(nullptr);
  FDataEngine->SetOnTrigger(nullptr);
  FDataEngine->SetOnRecordError(nullptr);
  FDataEngine->SetOnServerStart(nullptr);
  FDataEngine->SetOnServerStop(nullptr);
  FDataEngine->SetOnServerLogEvent(nullptr);
  FDataEngine->SetOnServerLogCount(nullptr);
  FDataEngine->SetOnServerLogRecord(nullptr);
  FDataEngine->SetOnServerConnect(nullptr);
  FDataEngine->SetOnServerReconnect(nullptr);
  FDataEngine->SetOnServerLogin(nullptr);
  FDataEngine->SetOnServerLogout(nullptr);
  FDataEngine->SetOnServerDisconnect(nullptr);
  FDataEngine->SetOnServerScheduledEvent(nullptr);
  FDataEngine->SetOnServerProcedure(nullptr);
  FFunctions.reset();
  SetEngineComponent(nullptr);
  FDataEngine.reset();
}

// Repeated calls do nothing until FinalizeEngineComponents has run. The flag is set after Acquire,
// so a failed Acquire can be tried again.
void InitializeEngineComponents() {
  if (gInitialized) return;
  // Sessions made from here on can work against a database server.
  RegisterRemoteClient();
  TVIZARAEngine::Acquire();
  gInitialized = true;
  try {
    auto* session = new TVIZARASession(nullptr);
    // Made the default before it gets its name, so a lookup with an empty name already finds it
    // while SetSessionName runs.
    gEngine->FDefaultSession = session;
    session->SetSessionName("Default");
  } catch (...) {
    gInitialized = false;
    // Gives back the reference taken above. If it was the last one, the engine goes and takes with
    // it a session that is already in its list.
    TVIZARAEngine::Release();
    throw;
  }
}

// Gives back the one reference InitializeEngineComponents took; the component lives on if another
// holder has acquired it.
void FinalizeEngineComponents() {
  if (!gInitialized) return;
  gInitialized = false;
  TVIZARAEngine::Release();
}

// ---------------------------------------------------------------------------------
// Activation and settings
// ---------------------------------------------------------------------------------

void TVIZARAEngine::SetActive(bool value) {
  // While properties are being streamed in, the value is just remembered. Loaded applies it once
  // the other settings have been read, since the engine must not start with half of them.
  if (IsReading()) {
    FStreamedActive = value;
    return;
  }
  if (value == Active()) return;
  if (value) {
    // Called while the engine is still inactive, so the handler can change settings that
    // CheckMarked would refuse afterwards. The lock file name and FServer are read after it
    // returns.
    if (OnStartup) OnStartup(this);
    FDataEngine->Startup(FLockFileName.substr(0, 255), FServer);
    FDataEngine->StartAdminServer();
    FDataEngine->StartServer();
  } else {
    // Sessions are deactivated before the data engine they work with shuts down; OnShutdown comes
    // last and finds the engine stopped.
    DeactivateSessions();
    FDataEngine->Shutdown();
    if (OnShutdown) OnShutdown(this);
  }
}

void TVIZARAEngine::Loaded() {
  fw::TComponent::Loaded();
  try {
    SetActive(FStreamedActive);
  } catch (...) {
    // At design time a failed start is reported and loading goes on, so the designer can still
    // open the component. At run time the exception reaches the caller.
    if (!IsDesigning()) throw;
    fw::HandleApplicationException();
  }
}

// Streaming is exempt, so that property values can be read in whatever the state of the engine.
void TVIZARAEngine::CheckInactive() const {
  if (FDataEngine->Active && !IsReading()) {
    fw::DatabaseError("Cannot perform this operation when the engine is active");
  }
}

// Setters pass whether the value differs from the current one. Assigning the same value again is
// accepted even while the engine is active.
void TVIZARAEngine::CheckMarked(bool changed) const {
  if (changed) CheckInactive();
}

// Writes the settings directly, without CheckMarked, so the engine should be inactive here: the
// constructor calls it before any start, and Acquire calls SetActive(false) first.
void TVIZARAEngine::SetEngineDefaults() {
  FEngineType = etClient;
  FDataEngine->IsServer = false;
  FEngineSignature = std::string(kDefaultEngineSignature);
  FDataEngine->SetEngineSignature(FEngineSignature);
  FDataEngine->LargeFileSupport = false;
  FilterRecordCounts = true;
  FLockFileName = "vizara.lck";
  FDataEngine->MaxTableDataBufferSize = 32768;
  FDataEngine->MaxTableDataBufferCount = 8192;
  FDataEngine->MaxTableIndexBufferSize = 65536;
  FDataEngine->MaxTableIndexBufferCount = 8192;
  FDataEngine->MaxTableBlobBufferSize = 32768;
  FDataEngine->MaxTableBlobBufferCount = 8192;
  // The index is cast to TExtensionKind below, so the entries must keep the order of that
  // enumeration. The last three repeat the first three.
  static const char* const kExtensions[12] = {".dat", ".idx", ".blb", ".dbk", ".ibk", ".bbk",
                                              ".dup", ".iup", ".bup", ".dat", ".idx", ".blb"};
  for (int kind = 0; kind < 12; ++kind) {
    // TableExtension returns a reference to the data engine's own string, so assigning through it
    // changes the setting.
    const_cast<std::string&>(TableExtension(TExtensionKind(kind))) = kExtensions[kind];
  }
  FDataEngine->TableFilterIndexThreshhold = 1;
  FDataEngine->TableReadLockWaitTime = 3;
  FDataEngine->TableReadLockRetryCount = 32768;
  FDataEngine->TableWriteLockWaitTime = 3;
  FDataEngine->TableWriteLockRetryCount = 32768;
  FDataEngine->TableTransLockWaitTime = 3;
  FDataEngine->TableTransLockRetryCount = 32768;
  FDataEngine->TableMaxReadLockCount = 100;
  // Starts from a fresh structure, so the fields not assigned below, such as the two server
  // addresses, return to their initial values as well.
  FServer = TServerStartupParams{};
  FServer.ServerName = "DBSRVR";
  FServer.ServerDescription = "VIZARA Database Server";
  FServer.ServerMainPort = 12005;
  FServer.ServerMainThreadCacheSize = 10;
  FServer.ServerAdminPort = 12006;
  FServer.ServerAdminThreadCacheSize = 1;
  // The built-in password is the engine's setting, not a second copy of the literal.
  FServer.ServerEncryptionPassword = FDataEngine->DefaultEncryptionPassword;
  FServer.ServerConfigFileName = "dbsrvr.scf";
  FServer.ServerConfigPassword = FDataEngine->DefaultEncryptionPassword;
  if (FFunctions) FFunctions->Clear();
  // These setters also remove the callback from the data engine. The plain events further down are
  // just emptied, because the callbacks the constructor registers stay in place and test them.
  SetOnCryptoInit(nullptr);
  SetOnEncryptBlock(nullptr);
  SetOnDecryptBlock(nullptr);
  SetOnCryptoReset(nullptr);
  SetOnCustomFunction(nullptr);
  SetOnCompress(nullptr);
  SetOnDecompress(nullptr);
  SetOnTextIndexFilter(nullptr);
  SetOnTextIndexTokenFilter(nullptr);
  OnServerStart = nullptr;
  OnServerStop = nullptr;
  OnServerLogEvent = nullptr;
  OnServerLogCount = nullptr;
  OnServerLogRecord = nullptr;
  OnServerConnect = nullptr;
  OnServerReconnect = nullptr;
  OnServerLogin = nullptr;
  OnServerLogout = nullptr;
  OnServerDisconnect = nullptr;
  OnServerScheduledEvent = nullptr;
  OnServerProcedure = nullptr;
  BeforeInsertTrigger = AfterInsertTrigger = BeforeUpdateTrigger = AfterUpdateTrigger = nullptr;
  BeforeDeleteTrigger = AfterDeleteTrigger = nullptr;
  OnInsertError = OnUpdateError = OnDeleteError = nullptr;
}

void TVIZARAEngine::SetEngineType(TEngineType value) {
  CheckMarked(value != FEngineType);
  FEngineType = value;
  // The data engine knows a yes or no, not the type: etServer gives true and other types give
  // false.
  FDataEngine->IsServer = value == etServer;
}

void TVIZARAEngine::SetEngineSignature(const std::string& value) {
  CheckMarked(value != FEngineSignature);
  FEngineSignature = value;
  // The component keeps the full text for its property, while the data engine receives the first
  // 255 characters.
  FDataEngine->SetEngineSignature(value.substr(0, 255));
}

void TVIZARAEngine::SetLargeFileSupport(bool value) {
  CheckMarked(value != FDataEngine->LargeFileSupport);
  FDataEngine->LargeFileSupport = value;
}

void TVIZARAEngine::SetLockFileName(const std::string& value) {
  CheckMarked(value != FLockFileName);
  // Stored in full; SetActive cuts it to 255 characters when it starts the engine.
  FLockFileName = value;
}

// A value below the minimum is raised to it, not refused: 4096 for MaxTableDataBufferSize is
// stored as 8192. CheckMarked compares the value as given, before it is raised.
#define VZ_BUFFER_SETTER(Name, Minimum)                 \
  void TVIZARAEngine::Set##Name(int32_t value) {        \
    CheckMarked(value != FDataEngine->Name);            \
    FDataEngine->Name = value < Minimum ? Minimum : value; \
  }
VZ_BUFFER_SETTER(MaxTableDataBufferSize, 8192)
VZ_BUFFER_SETTER(MaxTableDataBufferCount, 16)
VZ_BUFFER_SETTER(MaxTableIndexBufferSize, 32768)
VZ_BUFFER_SETTER(MaxTableIndexBufferCount, 8)
VZ_BUFFER_SETTER(MaxTableBlobBufferSize, 8192)
VZ_BUFFER_SETTER(MaxTableBlobBufferCount, 32)
#undef VZ_BUFFER_SETTER

const std::string& TVIZARAEngine::TableExtension(TExtensionKind kind) const {
  TDataEngine& e = *FDataEngine;
  // The references returned are to members of the data engine, which SetTableExtension and
  // SetEngineDefaults write through. A kind not listed falls to the temporary blob extension.
  switch (kind) {
    case ekData: return e.TableDataExtension;
    case ekIndex: return e.TableIndexExtension;
    case ekBlob: return e.TableBlobExtension;
    case ekDataBackup: return e.TableDataBackupExtension;
    case ekIndexBackup: return e.TableIndexBackupExtension;
    case ekBlobBackup: return e.TableBlobBackupExtension;
    case ekDataUpgrade: return e.TableDataUpgradeExtension;
    case ekIndexUpgrade: return e.TableIndexUpgradeExtension;
    case ekBlobUpgrade: return e.TableBlobUpgradeExtension;
    case ekDataTemp: return e.TableDataTempExtension;
    case ekIndexTemp: return e.TableIndexTempExtension;
    default: return e.TableBlobTempExtension;
  }
}

void TVIZARAEngine::SetTableExtension(TExtensionKind kind, const std::string& value) {
  // An empty text becomes "." alone: the rule needs a first character to look at.
  const std::string text = WithDot(value);
  // Compared after the dot is added: "dat" against a current ".dat" is no change and passes even
  // while the engine is active.
  CheckMarked(text != TableExtension(kind));
  const_cast<std::string&>(TableExtension(kind)) = text;
}

void TVIZARAEngine::SetCreateTempTablesInDatabase(bool value) {
  CheckMarked(value != FDataEngine->CreateTempTablesInDatabase);
  FDataEngine->CreateTempTablesInDatabase = value;
}

void TVIZARAEngine::SetTableFilterIndexThreshhold(uint8_t value) {
  CheckMarked(value != FDataEngine->TableFilterIndexThreshhold);
  // Values above 100 are ignored without an error: 150 on an inactive engine leaves the old
  // setting. The check above comes first, so on an active engine the same call raises.
  if (value > 100) return;
  FDataEngine->TableFilterIndexThreshhold = value;
}

// The full range of uint16_t is accepted, 0 included; unlike the buffer setters there is no
// minimum.
#define VZ_WORD_SETTER(Name)                      \
  void TVIZARAEngine::Set##Name(uint16_t value) { \
    CheckMarked(value != FDataEngine->Name);      \
    FDataEngine->Name = value;                    \
  }
VZ_WORD_SETTER(TableReadLockWaitTime)
VZ_WORD_SETTER(TableReadLockRetryCount)
VZ_WORD_SETTER(TableWriteLockWaitTime)
VZ_WORD_SETTER(TableWriteLockRetryCount)
VZ_WORD_SETTER(TableTransLockWaitTime)
VZ_WORD_SETTER(TableTransLockRetryCount)
#undef VZ_WORD_SETTER

void TVIZARAEngine::SetTableMaxReadLockCount(uint16_t value) {
  CheckMarked(value != FDataEngine->TableMaxReadLockCount);
  // Zero is ignored and the previous count kept, so this setter cannot store a limit of 0.
  if (value == 0) return;
  FDataEngine->TableMaxReadLockCount = value;
}

// These change FServer alone. It is handed to the data engine by Startup, so a new value takes
// effect at the next activation.
#define VZ_SERVER_SETTER(Name, Type)               \
  void TVIZARAEngine::Set##Name(Type value) {      \
    CheckMarked(value != FServer.Name);            \
    FServer.Name = value;                          \
  }
VZ_SERVER_SETTER(ServerName, const std::string&)
VZ_SERVER_SETTER(ServerDescription, const std::string&)
VZ_SERVER_SETTER(ServerMainAddress, const std::string&)
VZ_SERVER_SETTER(ServerMainPort, int32_t)
VZ_SERVER_SETTER(ServerMainThreadCacheSize, int32_t)
VZ_SERVER_SETTER(ServerAdminAddress, const std::string&)
VZ_SERVER_SETTER(ServerAdminPort, int32_t)
VZ_SERVER_SETTER(ServerAdminThreadCacheSize, int32_t)
VZ_SERVER_SETTER(ServerEncryptedOnly, bool)
VZ_SERVER_SETTER(ServerEncryptionPassword, const std::string&)
VZ_SERVER_SETTER(ServerConfigFileName, const std::string&)
VZ_SERVER_SETTER(ServerConfigPassword, const std::string&)
#undef VZ_SERVER_SETTER

// ---------------------------------------------------------------------------------
// Hook events
// ---------------------------------------------------------------------------------

namespace {

// The cipher state a crypto handler keeps: the bytes its init handler gave.
std::vector<uint8_t>& CipherBytes(TCipherContext& context) {
  // The cast is not checked: it relies on the context being the TCipherBytesContext that the
  // OnCryptoInit callback creates.
  return static_cast<TCipherBytesContext&>(context).Bytes;
}

}  // namespace

void TVIZARAEngine::SetOnCryptoInit(TCryptoInitEvent handler) {
  // The other hook setters follow this pattern. The handler is kept in a member and the callback
  // calls it through that member; an empty handler registers nullptr, so that the data engine sees
  // no hook at all instead of one that does nothing.
  FOnCryptoInit = std::move(handler);
  if (!FOnCryptoInit) {
    FDataEngine->SetOnCryptoInit(nullptr);
    return;
  }
  FDataEngine->SetOnCryptoInit([this](const uint8_t* key, int32_t keyLength) {
    // A new context for each call keeps the state of different keys apart. The handler fills
    // Bytes, and the data engine owns the context from the return on.
    auto context = std::make_unique<TCipherBytesContext>();
    if (FOnCryptoInit) FOnCryptoInit(this, key, keyLength, context->Bytes);
    return std::unique_ptr<TCipherContext>(std::move(context));
  });
}

void TVIZARAEngine::SetOnEncryptBlock(TCryptoBlockEvent handler) {
  FOnEncryptBlock = std::move(handler);
  if (!FOnEncryptBlock) {
    FDataEngine->SetOnEncryptBlock(nullptr);
    return;
  }
  // The block and the bytes in the context are passed on without a copy, so the handler changes
  // them in place.
  FDataEngine->SetOnEncryptBlock([this](TCipherContext& context, uint8_t* block) {
    if (FOnEncryptBlock) FOnEncryptBlock(this, CipherBytes(context), block);
  });
}

void TVIZARAEngine::SetOnDecryptBlock(TCryptoBlockEvent handler) {
  FOnDecryptBlock = std::move(handler);
  if (!FOnDecryptBlock) {
    FDataEngine->SetOnDecryptBlock(nullptr);
    return;
  }
  FDataEngine->SetOnDecryptBlock([this](TCipherContext& context, uint8_t* block) {
    if (FOnDecryptBlock) FOnDecryptBlock(this, CipherBytes(context), block);
  });
}

void TVIZARAEngine::SetOnCryptoReset(TCryptoResetEvent handler) {
  FOnCryptoReset = std::move(handler);
  if (!FOnCryptoReset) {
    FDataEngine->SetOnCryptoReset(nullptr);
    return;
  }
  FDataEngine->SetOnCryptoReset([this](TCipherContext& context) {
    if (FOnCryptoReset) FOnCryptoReset(this, CipherBytes(context));
  });
}

void TVIZARAEngine::SetOnCustomFunction(TCustomFunctionEvent handler) {
  FOnCustomFunction = std::move(handler);
  if (!FOnCustomFunction) {
    FDataEngine->SetOnCustomFunction(nullptr);
    return;
  }
  FDataEngine->SetOnCustomFunction(
      [this](const std::string& functionName, int32_t, const std::vector<FieldDescriptor>& descriptors,
             const uint8_t* values, uint8_t resultType, std::vector<uint8_t>& result,
             bool& hasResult) {
        // Returning here leaves result and hasResult as the data engine set them.
        if (!FOnCustomFunction) return;
        // The handler answers through this value. CustomFunctionResult then converts it to bytes
        // for resultType, and what it returns tells the data engine whether there is a result.
        fw::Variant value;
        {
          TVIZARAParams params(this);
          params.LoadFromBuffers(descriptors, values, ExpressionValueText);
          FOnCustomFunction(this, functionName, params, value);
        }
        hasResult = CustomFunctionResult(value, resultType, result);
      });
}

void TVIZARAEngine::SetOnCompress(TCompressEvent handler) {
  FOnCompress = std::move(handler);
  if (!FOnCompress) {
    FDataEngine->SetOnCompress(nullptr);
    return;
  }
  FDataEngine->SetOnCompress([this](const uint8_t* input, int32_t inputLength, int32_t level,
                                    std::vector<uint8_t>& output) {
    // The level is narrowed to uint8_t for the event, so values from 0 to 255 arrive unchanged.
    if (FOnCompress) FOnCompress(this, input, inputLength, uint8_t(level), output);
  });
}

void TVIZARAEngine::SetOnDecompress(TDecompressEvent handler) {
  FOnDecompress = std::move(handler);
  if (!FOnDecompress) {
    FDataEngine->SetOnDecompress(nullptr);
    return;
  }
  FDataEngine->SetOnDecompress(
      [this](const uint8_t* input, int32_t inputLength, std::vector<uint8_t>& output) {
        if (FOnDecompress) FOnDecompress(this, input, inputLength, output);
      });
}

void TVIZARAEngine::SetOnTextIndexFilter(TTextIndexFilterEvent handler) {
  FOnTextIndexFilter = std::move(handler);
  if (!FOnTextIndexFilter) {
    FDataEngine->SetOnTextIndexFilter(nullptr);
    return;
  }
  FDataEngine->SetOnTextIndexFilter(
      [this](const std::string& table, const std::string& field, std::string& text) {
        // The text is passed by reference: what the handler leaves in it is what the data engine
        // gets back.
        if (FOnTextIndexFilter) FOnTextIndexFilter(this, table, field, text);
      });
}

void TVIZARAEngine::SetOnTextIndexTokenFilter(TTextIndexTokenFilterEvent handler) {
  FOnTextIndexTokenFilter = std::move(handler);
  if (!FOnTextIndexTokenFilter) {
    FDataEngine->SetOnTextIndexTokenFilter(nullptr);
    return;
  }
  FDataEngine->SetOnTextIndexTokenFilter([this](const std::string& table, const std::string& field,
                                                const std::string& word, bool& include) {
    // If the handler does not touch include, the data engine's own decision about the word stands.
    if (FOnTextIndexTokenFilter) FOnTextIndexTokenFilter(this, table, field, word, include);
  });
}

// ---------------------------------------------------------------------------------
// Session registry
// ---------------------------------------------------------------------------------

void TVIZARAEngine::AddSession(TVIZARASession* session) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  // Appended in order of arrival. DeactivateSessions and FreeSessions work from the end, so the
  // newest session goes first.
  FSessions.push_back(session);
}

void TVIZARAEngine::RemoveSession(TVIZARASession* session) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  // A session that is not in the list is ignored.
  FSessions.erase(std::remove(FSessions.begin(), FSessions.end(), session), FSessions.end());
  // Without this, FindSession with an empty name would return a pointer to a session that has
  // gone.
  if (session == FDefaultSession) FDefaultSession = nullptr;
}

TVIZARASession* TVIZARAEngine::FindSession(const std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  // An empty name stands for the default session, and the answer is null when there is none. For
  // other names the first match in the list wins.
  if (name.empty()) return FDefaultSession;
  for (TVIZARASession* session : FSessions) {
    if (fw::SameText(session->SessionName(), name)) return session;
  }
  return nullptr;
}

TVIZARASession* TVIZARAEngine::GetSession(const std::string& name) {
  TVIZARASession* session = FindSession(name);
  // Also reached with an empty name when there is no default session; callers can rely on a result
  // that is not null.
  if (session == nullptr) fw::DatabaseErrorFmt("Session name '%s' is not valid", {name});
  return session;
}

void TVIZARAEngine::DeactivateSessions() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  for (std::size_t i = FSessions.size(); i-- > 0;) {
    // Deactivating a session may shorten the list, so the index is tested again. With three
    // sessions, if the first step at index 2 leaves one in the list, index 1 is skipped and index
    // 0 is still handled.
    if (i < FSessions.size()) FSessions[i]->SetActive(false);
  }
}

void TVIZARAEngine::FreeSessionIfCounted(TVIZARASession* session) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  // The pointer is looked up by value without being followed, so a session that has already left
  // the list is not deleted a second time.
  if (std::find(FSessions.begin(), FSessions.end(), session) != FSessions.end()) delete session;
}

void TVIZARAEngine::FreeSessions() {
  // The session destructor calls RemoveSession on this same thread while the lock is held, which
  // is why the mutex has to be recursive.
  std::lock_guard<std::recursive_mutex> guard(FLock);
  // The last entry is read anew in each round because a destructor may remove more than its own
  // session. The loop ends only because each destructor takes its session off the list.
  while (!FSessions.empty()) {
    TVIZARASession* session = FSessions.back();
    delete session;  // its destructor removes it from the list
  }
}

int TVIZARAEngine::AllocSessionNumber() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  // The lowest free number is used again: with 0, 1 and 2 taken and 1 released, the next call
  // returns 1 and the one after it 3.
  for (std::size_t i = 0; i < FSessionNumbers.size(); ++i) {
    if (!FSessionNumbers[i]) {
      FSessionNumbers[i] = true;
      return int(i);
    }
  }
  FSessionNumbers.push_back(true);
  return int(FSessionNumbers.size()) - 1;
}

void TVIZARAEngine::ReleaseSessionNumber(int number) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  // Numbers out of range, negative ones included, are ignored. The list keeps its length, and the
  // freed place waits for AllocSessionNumber.
  if (number >= 0 && std::size_t(number) < FSessionNumbers.size()) {
    FSessionNumbers[std::size_t(number)] = false;
  }
}

int TVIZARAEngine::SessionCount() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  // A snapshot: other threads may add or remove sessions as soon as the lock is released.
  return int(FSessions.size());
}

}  // namespace vizara::components
