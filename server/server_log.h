// The server log entry: what one event of the database server says, the 416-byte
// record it becomes (written field by field, so the bytes are the same on every
// platform), and one line of text for a log kept as text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/engine_services.h"

namespace vizara::server {

inline constexpr uint8_t kLogInformation = 0;
inline constexpr uint8_t kLogWarning = 1;
inline constexpr uint8_t kLogError = 2;

// Categories of log entries.
namespace log_category {
inline constexpr uint8_t kRequestError = 0;
inline constexpr uint8_t kListenerStart = 1;
inline constexpr uint8_t kListenerStop = 2;
inline constexpr uint8_t kConnectionAccepted = 3;
inline constexpr uint8_t kReconnectionAccepted = 4;
inline constexpr uint8_t kConnectionClosed = 5;
inline constexpr uint8_t kLogin = 6;
inline constexpr uint8_t kLogout = 7;
inline constexpr uint8_t kDeadSessionRemoved = 8;
inline constexpr uint8_t kSessionNotFound = 9;
inline constexpr uint8_t kAddressBlocked = 10;
inline constexpr uint8_t kConnectionRejected = 11;
inline constexpr uint8_t kInvalidLogin = 12;
inline constexpr uint8_t kLoginDenied = 13;
inline constexpr uint8_t kConfigurationFile = 14;
inline constexpr uint8_t kScheduledEvent = 15;
}  // namespace log_category

// The version every log entry of this server carries.
inline constexpr int64_t kServerVersion = 42500;

struct TLogEntry {
  uint8_t EventType = kLogInformation;
  uint8_t Category = 0;
  double DateTime = 0;
  std::string Message;
  int64_t ServerVersion = kServerVersion;
  int64_t ClientVersion = 0;
  std::string ClientAddress;
  uint8_t Encrypted = 0;
  std::string UserName;
  uint16_t RequestCode = 0;
  std::string RequestName;
  int32_t ThreadID = 0;
  int32_t SessionID = 0;
};

// Texts are cut to their fields' widths.
TLogRecord MakeLogRecord(const TLogEntry& entry);
TLogEntry ReadLogRecord(const TLogRecord& record);
// "<time> <type> [<category>] <message>" and the connection fields that are set, on
// one line: control bytes and backslashes of the texts are written as \xHH.
std::string FormatLogRecord(const TLogRecord& record);

}  // namespace vizara::server
