// The bytes of a remote message, written down once: the 27-byte header, the item
// layout, the compression byte and the version gates of the peers.
//
// A message is the header, a payload of items (a uint32 length and that many bytes
// each) and padding up to a multiple of 8. All integers are little-endian.
//
//   offset  size  field
//   0       16    MD5 digest of the sender's engine signature
//   16      4     total length: 27 + payload length rounded up to 8
//   20      1     compression byte
//   21      2     request code, or the reply's result code
//   23      4     payload length (after compression)
//
// Compression byte: U when the level used U equals the sender's level L, else U + 10 L;
// so below 10 it is both, from 10 on the units digit is the level used (0: plain) and
// the tens digit the sender's level.
#pragma once

#include <cstdint>

namespace vizara {

namespace message_header {
inline constexpr int32_t kSignature = 0;
inline constexpr int32_t kTotalLength = 16;
inline constexpr int32_t kCompression = 20;
inline constexpr int32_t kCode = 21;
inline constexpr int32_t kPayloadLength = 23;
inline constexpr int32_t kSize = 27;
}  // namespace message_header
static_assert(message_header::kPayloadLength + 4 == message_header::kSize);

// Messages are sent and received in pieces of at most this many bytes.
inline constexpr int32_t kMessagePieceSize = 65536;
// Message buffers are trimmed back to this size after every exchange.
inline constexpr int32_t kMessageBufferKeepSize = 65528;
// The enciphered range starts here: the digest and the total length stay plain, so a
// receiver can check and frame a message before it deciphers it.
inline constexpr int32_t kCipherStart = message_header::kTotalLength + 4;

// This engine's version, scaled by 10,000.
inline constexpr int64_t kEngineVersion = 42500;
// Peers from this version on skip compression of small payloads.
inline constexpr int64_t kVersionSmallPayloads = 41100;
// Peers from this version on carry line and column in error replies.
inline constexpr int64_t kVersionErrorPosition = 40900;
// Servers from this version on send a further value in their connect reply.
inline constexpr int64_t kVersionConnectReplyValue = 42300;

inline constexpr uint8_t kMaxCompressionLevel = 9;

// The level used for a payload of n bytes by a sender at level L talking to a peer of
// the given version (0 while the version is unknown).
constexpr uint8_t ChooseCompressionLevel(uint8_t level, int64_t payloadLength,
                                         int64_t peerVersion) {
  if (level == 0 || peerVersion < kVersionSmallPayloads) return level;
  if (payloadLength <= 16) return 0;
  if (payloadLength <= 1024) return 1;
  return level;
}

constexpr uint8_t CompressionByte(uint8_t usedLevel, uint8_t level) {
  return usedLevel == level ? level : uint8_t(usedLevel + 10 * level);
}

// The level the payload was compressed at; 0 for a plain payload.
constexpr uint8_t UsedCompressionLevel(uint8_t byte) {
  return byte < 10 ? byte : uint8_t(byte % 10);
}

// The sender's own level. A byte above 99 would name a level no sender has; it is
// clamped, so that a reply at that level can still be made.
constexpr uint8_t SenderCompressionLevel(uint8_t byte) {
  const uint8_t level = byte < 10 ? byte : uint8_t(byte / 10);
  return level > kMaxCompressionLevel ? kMaxCompressionLevel : level;
}

// 27 + payload rounded up to a multiple of 8.
constexpr int64_t MessageTotalLength(int64_t payloadLength) {
  return (message_header::kSize + payloadLength + 7) / 8 * 8;
}

}  // namespace vizara
