// TTraceRecord: the record a remote session hands to its trace handler for each
// connect, reconnect, disconnect, request sent and reply received. 1,567 bytes,
// packed, little-endian; kept as its bytes, like the server's log record, so that a
// handler sees exactly the layout below. It never holds a password.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vizara {

inline constexpr std::size_t kTraceRecordSize = 1567;

namespace trace_record {
inline constexpr std::size_t kDateTime = 0;       // float64, local time of the event
inline constexpr std::size_t kKind = 8;           // TTraceKind
inline constexpr std::size_t kDuration = 9;       // int32 milliseconds
inline constexpr std::size_t kEncryption = 13;    // byte
inline constexpr std::size_t kCompression = 14;   // byte
inline constexpr std::size_t kHost = 15;          // short string[255]
inline constexpr std::size_t kAddress = 271;      // short string[255]
inline constexpr std::size_t kPort = 527;         // int32
inline constexpr std::size_t kService = 531;      // short string[255]
inline constexpr std::size_t kUser = 787;         // short string[255]
inline constexpr std::size_t kRequestCode = 1043; // uint16, requests only
inline constexpr std::size_t kRequestName = 1045; // short string[255], requests only
inline constexpr std::size_t kRequestSize = 1301; // int32, requests only
inline constexpr std::size_t kReplyCode = 1305;   // uint16, replies only
inline constexpr std::size_t kReplyName = 1307;   // short string[255], replies only
inline constexpr std::size_t kReplySize = 1563;   // int32, replies only
}  // namespace trace_record
static_assert(trace_record::kHost + 256 == trace_record::kAddress);
static_assert(trace_record::kService + 256 == trace_record::kUser);
static_assert(trace_record::kRequestName + 256 == trace_record::kRequestSize);
static_assert(trace_record::kReplyName + 256 == trace_record::kReplySize);
static_assert(trace_record::kReplySize + 4 == kTraceRecordSize);

enum class TTraceKind : uint8_t { Connect = 0, Reconnect = 1, Disconnect = 2, Request = 3, Reply = 4 };

struct TTraceRecord {
  std::array<uint8_t, kTraceRecordSize> Bytes{};
};
static_assert(sizeof(TTraceRecord) == kTraceRecordSize);

// Writes a short string (length byte and characters, the rest zero) at an offset.
void PutTraceText(TTraceRecord& record, std::size_t offset, std::string_view text);
std::string_view GetTraceText(const TTraceRecord& record, std::size_t offset);

}  // namespace vizara
