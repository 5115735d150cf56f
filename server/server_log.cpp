/*
 * Converts log entries to fixed-size binary records and back, and renders a record as one line of
 * text. MakeLogRecord and ReadLogRecord mirror each other: both use the same offsets and text
 * widths, so a field changed in one must change in the other. Texts go through PutShort and
 * GetShort, as a length byte and an area of fixed width. FormatLogRecord decodes the record first,
 * so its line shows texts as they were cut for storage.
 */
#include "server/server_log.h"

#include <algorithm>
#include <cstring>

#include "engine/core/date_time.h"
#include "platform/byte_codec.h"

namespace vizara::server {

namespace lr = log_record;

namespace {

// Takes width + 1 bytes at the target. The width must not exceed 255, as the length has one byte:
// 40 characters in a field of 30 store the length 30 and the first 30 bytes.
void PutShort(uint8_t* at, std::string_view text, std::size_t width) {
  const std::size_t n = std::min(text.size(), width);
  at[0] = uint8_t(n);
  // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
  if (n > 0) std::memcpy(at + 1, text.data(), n);
  // The bytes after the text carry no meaning; they are cleared all the same.
  std::memset(at + 1 + n, 0, width - n);
}

std::string GetShort(const uint8_t* at, std::size_t width) {
  // The stored length is not relied on: a damaged record with length 200 in a 60-byte field gives
  // 60 bytes instead of running into the next field.
  const std::size_t n = std::min<std::size_t>(at[0], width);
  return std::string(reinterpret_cast<const char*>(at + 1), n);
}

// Messages quote what clients sent (database, table and user names): a line break or
// a terminal control in them would let a client write lines of its own into the log.
void AppendQuoted(std::string& line, std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped too, so an escape in the log is unambiguous: a line feed becomes
    // \x0A and a typed backslash \x5C. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text
    // readable.
    if (byte < 0x20 || byte == 0x7F || byte == '\\') {
      line += "\\x";
      line += kHex[byte >> 4];
      line += kHex[byte & 15];
    } else {
      line += c;
    }
  }
}

}  // namespace

TLogRecord MakeLogRecord(const TLogEntry& entry) {
  TLogRecord record;
  uint8_t* b = record.Bytes.data();
  PutF64(b + lr::kDateTime, entry.DateTime);
  PutU8(b + lr::kEventType, entry.EventType);
  PutU8(b + lr::kCategory, entry.Category);
  PutShort(b + lr::kMessage, entry.Message, 255);
  PutI64(b + lr::kServerVersion, entry.ServerVersion);
  PutI64(b + lr::kClientVersion, entry.ClientVersion);
  PutShort(b + lr::kClientAddress, entry.ClientAddress, 60);
  PutU8(b + lr::kEncrypted, entry.Encrypted);
  PutShort(b + lr::kUserName, entry.UserName, 30);
  PutU16(b + lr::kRequestCode, entry.RequestCode);
  PutShort(b + lr::kRequestName, entry.RequestName, 30);
  PutI32(b + lr::kThreadID, entry.ThreadID);
  PutI32(b + lr::kSessionID, entry.SessionID);
  return record;
}

TLogEntry ReadLogRecord(const TLogRecord& record) {
  const uint8_t* b = record.Bytes.data();
  TLogEntry entry;
  entry.DateTime = GetF64(b + lr::kDateTime);
  entry.EventType = GetU8(b + lr::kEventType);
  entry.Category = GetU8(b + lr::kCategory);
  entry.Message = GetShort(b + lr::kMessage, 255);
  entry.ServerVersion = GetI64(b + lr::kServerVersion);
  entry.ClientVersion = GetI64(b + lr::kClientVersion);
  entry.ClientAddress = GetShort(b + lr::kClientAddress, 60);
  entry.Encrypted = GetU8(b + lr::kEncrypted);
  entry.UserName = GetShort(b + lr::kUserName, 30);
  entry.RequestCode = GetU16(b + lr::kRequestCode);
  entry.RequestName = GetShort(b + lr::kRequestName, 30);
  entry.ThreadID = GetI32(b + lr::kThreadID);
  entry.SessionID = GetI32(b + lr::kSessionID);
  return entry;
}

std::string FormatLogRecord(const TLogRecord& record) {
  const TLogEntry e = ReadLogRecord(record);
  static const char* const kTypes[] = {"information", "warning", "error"};
  std::string line = TimestampToSQLStr(1, e.DateTime);
  line += ' ';
  // The type is a raw byte of the record, so a value above 2 must not index the table.
  line += e.EventType < 3 ? kTypes[e.EventType] : "?";
  line += " [";
  line += std::to_string(e.Category);
  line += "] ";
  AppendQuoted(line, e.Message);
  if (!e.ClientAddress.empty()) {
    line += "; address ";
    AppendQuoted(line, e.ClientAddress);
  }
  if (!e.UserName.empty()) {
    line += "; user ";
    AppendQuoted(line, e.UserName);
  }
  // Code 0 is also "no request": it is named only for a connection's entries.
  if (!e.RequestName.empty() && (e.RequestCode != 0 || !e.ClientAddress.empty())) {
    line += "; request ";
    line += e.RequestName;
  }
  if (e.SessionID != 0) {
    line += "; session ";
    // The record holds the id as signed; the cast prints it as unsigned, so a stored -1 reads
    // 4294967295.
    line += std::to_string(uint32_t(e.SessionID));
  }
  return line;
}

}  // namespace vizara::server
