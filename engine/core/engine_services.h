// What the engine core needs of the layers above it: the global engine component that
// owns the one TDataEngine, the database server object a server engine makes and
// starts, the engine session as far as the engine object drives it, the server's log
// record, and the server-side database path and rights handlers of an engine session.
//
// The core only declares these; the component layer, the session and the server
// implement them and register themselves here. Nothing in the core includes a header
// of a higher layer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vizara {

class TDataEngine;
class TDataDirectory;

// ---------------------------------------------------------------------------------
// The global engine component. The component layer creates one per process, makes
// its TDataEngine and registers itself with SetEngineComponent; it unregisters
// (nullptr) before it frees the engine.
class TEngineComponent {
 public:
  virtual ~TEngineComponent() = default;
  virtual TDataEngine* GetDataEngine() const = 0;
};

// The registered engine component, or nullptr before one exists.
TEngineComponent* Engine();
void SetEngineComponent(TEngineComponent* component);

// ---------------------------------------------------------------------------------
// The engine session as the engine object drives it. The session class derives from
// this; the engine owns its sessions through it.
class TEngineSession {
 public:
  virtual ~TEngineSession() = default;
  // In-process mode: the session runs a hook of the engine (trigger, record error,
  // server procedure) on behalf of a caller that already holds its locks.
  virtual bool GetInProcessMode() const = 0;
  virtual void SetInProcessMode(bool value) = 0;
};

// Makes a new engine session for the engine. Registered by the session layer.
using TEngineSessionFactory = std::function<std::unique_ptr<TEngineSession>(TDataEngine&)>;
void SetEngineSessionFactory(TEngineSessionFactory factory);
const TEngineSessionFactory& GetEngineSessionFactory();

// ---------------------------------------------------------------------------------
// The database server object of a server engine.

// The server settings that start-up hands to the server object, in the order the
// server takes them. The passwords are secrets: never logged, shown or streamed; an
// empty one means the engine's DefaultEncryptionPassword.
struct TServerStartupParams {
  std::string ServerName{};
  std::string ServerDescription{};
  std::string ServerMainAddress{};
  int32_t ServerMainPort = 0;
  int32_t ServerMainThreadCacheSize = 0;
  std::string ServerAdminAddress{};
  int32_t ServerAdminPort = 0;
  int32_t ServerAdminThreadCacheSize = 0;
  bool ServerEncryptedOnly = false;
  std::string ServerEncryptionPassword{};
  std::string ServerConfigFileName{};
  std::string ServerConfigPassword{};
};

// Made by start-up with both listeners closed; freeing it ends the server.
class TDataServer {
 public:
  virtual ~TDataServer() = default;
  virtual void StartAdminServer() = 0;
  virtual void StartServer() = 0;
};

// Makes the server object. Registered by the server layer; a server engine cannot
// start without one.
using TDataServerFactory =
    std::function<std::unique_ptr<TDataServer>(TDataEngine&, const TServerStartupParams&)>;
void SetDataServerFactory(TDataServerFactory factory);
const TDataServerFactory& GetDataServerFactory();

// ---------------------------------------------------------------------------------
// The server log record: 416 bytes, packed, little-endian. The server builds it, the
// engine's log hooks pass it on unchanged and the admin server sends it whole, so it
// is kept as its bytes; the offsets below are its layout.
inline constexpr std::size_t kLogRecordSize = 416;

namespace log_record {
inline constexpr std::size_t kDateTime = 0;         // float64 local date-time
inline constexpr std::size_t kEventType = 8;        // 0 information, 1 warning, 2 error
inline constexpr std::size_t kCategory = 9;         // byte
inline constexpr std::size_t kMessage = 10;         // short string[255]
inline constexpr std::size_t kServerVersion = 266;  // int64
inline constexpr std::size_t kClientVersion = 274;  // int64, 0 when none
inline constexpr std::size_t kClientAddress = 282;  // short string[60]
inline constexpr std::size_t kEncrypted = 343;      // byte
inline constexpr std::size_t kUserName = 344;       // short string[30]
inline constexpr std::size_t kRequestCode = 375;    // uint16, 0 when none
inline constexpr std::size_t kRequestName = 377;    // short string[30]
inline constexpr std::size_t kThreadID = 408;       // int32, 0 when none
inline constexpr std::size_t kSessionID = 412;      // int32, 0 when none
}  // namespace log_record
static_assert(log_record::kMessage + 256 == log_record::kServerVersion);
static_assert(log_record::kClientAddress + 61 == log_record::kEncrypted);
static_assert(log_record::kUserName + 31 == log_record::kRequestCode);
static_assert(log_record::kRequestName + 31 == log_record::kThreadID);
static_assert(log_record::kSessionID + 4 == kLogRecordSize);

struct TLogRecord {
  std::array<uint8_t, kLogRecordSize> Bytes{};
};
static_assert(sizeof(TLogRecord) == kLogRecordSize);

// ---------------------------------------------------------------------------------
// Database rights of a server user: one bit per right.
inline constexpr int32_t kRightRead = 0;
inline constexpr int32_t kRightInsert = 1;
inline constexpr int32_t kRightUpdate = 2;
inline constexpr int32_t kRightDelete = 3;
inline constexpr int32_t kRightCreate = 4;
inline constexpr int32_t kRightAlter = 5;
inline constexpr int32_t kRightDrop = 6;
inline constexpr int32_t kRightRename = 7;
inline constexpr int32_t kRightMaintain = 8;
inline constexpr int32_t kRightBackup = 9;
inline constexpr int32_t kRightRestore = 10;
inline constexpr uint32_t AllRights = 2047;  // bits 0 to 10

// Server-side handlers of an engine session, bound only on a server.
// Database path: the directory of a named database, at most maxLength characters;
// raises the engine error when the database is unknown.
using TDatabasePathHandler =
    std::function<bool(const std::string& databaseName, std::string& directory, int32_t maxLength)>;
// Database rights: the connected user's rights on a named database.
using TDatabaseRightsHandler =
    std::function<void(const std::string& databaseName, uint32_t& rights)>;
// Right check: raises the engine error when the user lacks the right (0 to 10).
using TDatabaseRightCheckHandler = std::function<void(TDataDirectory& directory, int32_t right)>;

}  // namespace vizara
