/*
 * Builds and reads messages made of a header and a payload of items, each a 32-bit length followed
 * by its bytes. A sender calls Begin, adds items and then calls Finish, which compresses the
 * payload, fills the header and enciphers, in that order. A receiver fills the buffer and calls
 * Decode, which undoes these steps in reverse before items are read. Both directions share one
 * buffer, one Position and one PayloadLength, so a message object is either being built or being
 * read.
 */
#include "engine/remote/remote_message.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "platform/byte_codec.h"
#include "platform/short_string.h"

namespace vizara {

namespace mh = message_header;

// The engine is borrowed, not owned, and must outlive the message.
TRemoteMessage::TRemoteMessage(TDataEngine& engine) : Engine(&engine) {}

// ---------------------------------------------------------------------------------
// Building

void TRemoteMessage::Grow(std::size_t size) {
  if (Bytes.size() < size) Bytes.resize(size);
}

// Code is left alone, so it may be set before or after this call. The buffer keeps its size and
// old bytes, which saves reallocating for the next message.
void TRemoteMessage::Begin() {
  Grow(mh::kSize);
  Position = mh::kSize;
  PayloadLength = 0;
  TotalLength = 0;
}

// A negative length becomes an empty item, and an empty item never touches the source pointer. The
// source must not lie inside this message's own buffer, because growing may move it. For example,
// a 2-byte item added at Position 27 puts its length at 27 and its data at 31, leaving Position 33
// and PayloadLength 6.
void TRemoteMessage::AddItem(const void* bytes, int32_t length) {
  if (length < 0) length = 0;
  const int64_t end = int64_t(Position) + 4 + length;
  // Nothing can carry a message whose length does not fit its 32-bit field.
  if (end > std::numeric_limits<int32_t>::max() - 8) RaiseError(VIZARA_COMPRESS);
  Grow(std::size_t(end));
  PutI32(Bytes.data() + Position, length);
  if (length > 0) std::memcpy(Bytes.data() + Position + 4, bytes, std::size_t(length));
  Position = int32_t(end);
  PayloadLength += 4 + length;
}

void TRemoteMessage::AddU16(uint16_t value) {
  uint8_t bytes[2];
  PutU16(bytes, value);
  AddItem(bytes, 2);
}

void TRemoteMessage::AddI32(int32_t value) {
  uint8_t bytes[4];
  PutI32(bytes, value);
  AddItem(bytes, 4);
}

void TRemoteMessage::AddU32(uint32_t value) {
  uint8_t bytes[4];
  PutU32(bytes, value);
  AddItem(bytes, 4);
}

void TRemoteMessage::AddI64(int64_t value) {
  uint8_t bytes[8];
  PutI64(bytes, value);
  AddItem(bytes, 8);
}

void TRemoteMessage::Finish(const TMessageShape& shape) {
  const uint8_t level = std::min(shape.CompressionLevel, kMaxCompressionLevel);
  const uint8_t used = ChooseCompressionLevel(level, PayloadLength, shape.PeerVersion);
  if (used != 0) {
    // With used 1 and level 6, for instance, a client compresses at 1 and a server at 6, while the
    // compression byte is built from both numbers either way.
    const int32_t compressAt = shape.CompressAtUsedLevel ? used : level;
    std::vector<uint8_t> packed =
        Engine->Compress(Bytes.data() + mh::kSize, PayloadLength, compressAt);
    // The margin of 64 leaves room for the header and padding, so the total length still fits 32
    // bits.
    if (packed.size() > std::size_t(std::numeric_limits<int32_t>::max() - 64))
      RaiseError(VIZARA_COMPRESS);
    Bytes.resize(mh::kSize + packed.size());
    std::memcpy(Bytes.data() + mh::kSize, packed.data(), packed.size());
    PayloadLength = int32_t(packed.size());
  }
  CompressionByte = vizara::CompressionByte(used, level);
  TotalLength = int32_t(MessageTotalLength(PayloadLength));
  // The padding keeps whatever the buffer held; a receiver ignores it.
  Grow(std::size_t(TotalLength));
  // The pointer is taken only after the last Grow, which may have moved the buffer.
  uint8_t* header = Bytes.data();
  std::memcpy(header + mh::kSignature, Engine->EngineSignatureDigest.data(), kMD5DigestSize);
  PutI32(header + mh::kTotalLength, TotalLength);
  PutU8(header + mh::kCompression, CompressionByte);
  PutU16(header + mh::kCode, Code);
  PutI32(header + mh::kPayloadLength, PayloadLength);
  // Enciphering comes last because it covers header fields that have to be filled in first; Decode
  // deciphers before it reads them.
  if (shape.Cipher != nullptr)
    Engine->EncryptBuffer(*shape.Cipher, header + kCipherStart, TotalLength - kCipherStart);
}

// ---------------------------------------------------------------------------------
// Receiving

void TRemoteMessage::Decode(TCipherContext* cipher, uint32_t limit) {
  if (Bytes.size() < std::size_t(mh::kSize)) RaiseError(VIZARA_UNCOMPRESS);
  // The length comes from the buffer's size, so the receiver must size the buffer to the message;
  // leftover bytes would be deciphered too.
  const int32_t total = int32_t(std::min<std::size_t>(Bytes.size(), std::size_t(std::numeric_limits<int32_t>::max())));
  if (cipher != nullptr) Engine->DecryptBuffer(*cipher, Bytes.data() + kCipherStart, total - kCipherStart);
  const uint8_t* header = Bytes.data();
  TotalLength = total;
  CompressionByte = GetU8(header + mh::kCompression);
  Code = GetU16(header + mh::kCode);
  const uint32_t payload = GetU32(header + mh::kPayloadLength);
  // With the payload length at zero until the checks pass, a message that fails to decode offers
  // no items to read.
  PayloadLength = 0;
  Position = mh::kSize;
  // The size check at the top keeps this subtraction from going negative. A total of 59 allows a
  // payload of at most 32; the rest is padding.
  if (payload > uint32_t(total - mh::kSize)) RaiseError(VIZARA_UNCOMPRESS);
  if (UsedCompressionLevel(CompressionByte) != 0) {
    // The limit counts the header too: a limit of 100 leaves 73 bytes for the inflated payload,
    // and one of 27 or less leaves none.
    const std::size_t room = limit > uint32_t(mh::kSize) ? limit - uint32_t(mh::kSize) : 0;
    std::vector<uint8_t> plain =
        Engine->Decompress(Bytes.data() + mh::kSize, int32_t(payload), room);
    if (plain.size() > room) RaiseError(VIZARA_UNCOMPRESS);
    Bytes.resize(mh::kSize + plain.size());
    if (!plain.empty()) std::memcpy(Bytes.data() + mh::kSize, plain.data(), plain.size());
    PayloadLength = int32_t(plain.size());
    TotalLength = mh::kSize + PayloadLength;
  } else {
    PayloadLength = int32_t(payload);
  }
}

// ---------------------------------------------------------------------------------
// Reading

const uint8_t* TRemoteMessage::TakeItem(int32_t& length) {
  const int64_t end = int64_t(mh::kSize) + PayloadLength;
  if (end - Position < 4) RaiseError(VIZARA_UNCOMPRESS);
  const uint32_t size = GetU32(Bytes.data() + Position);
  // The length is read as unsigned, so a negative one shows up as a huge size and fails here.
  // Position moves only after both checks.
  if (int64_t(size) > end - Position - 4) RaiseError(VIZARA_UNCOMPRESS);
  const uint8_t* data = Bytes.data() + Position + 4;
  Position += 4 + int32_t(size);
  length = int32_t(size);
  return data;
}

std::vector<uint8_t> TRemoteMessage::ReadItem() {
  int32_t length = 0;
  const uint8_t* data = TakeItem(length);
  return std::vector<uint8_t>(data, data + length);
}

int32_t TRemoteMessage::ReadItem(void* destination, int32_t capacity) {
  const int32_t start = Position;
  int32_t length = 0;
  const uint8_t* data = TakeItem(length);
  if (length > capacity) {
    // TakeItem has already stepped past the item; going back lets the caller read it again with a
    // larger destination.
    Position = start;
    RaiseError(VIZARA_UNCOMPRESS);
  }
  if (length > 0) std::memcpy(destination, data, std::size_t(length));
  return length;
}

namespace {

template <typename T>
T ReadExact(TRemoteMessage& message, T (*get)(const void*)) {
  uint8_t bytes[sizeof(T)] = {};
  // Without the width test a shorter item would pass as a number padded with zero bytes.
  if (message.ReadItem(bytes, int32_t(sizeof(T))) != int32_t(sizeof(T)))
    RaiseError(VIZARA_UNCOMPRESS);
  return get(bytes);
}

}  // namespace

uint8_t TRemoteMessage::ReadByte() { return ReadExact<uint8_t>(*this, GetU8); }
uint16_t TRemoteMessage::ReadU16() { return ReadExact<uint16_t>(*this, GetU16); }
int16_t TRemoteMessage::ReadI16() { return ReadExact<int16_t>(*this, GetI16); }
int32_t TRemoteMessage::ReadI32() { return ReadExact<int32_t>(*this, GetI32); }
uint32_t TRemoteMessage::ReadU32() { return ReadExact<uint32_t>(*this, GetU32); }
int64_t TRemoteMessage::ReadI64() { return ReadExact<int64_t>(*this, GetI64); }

std::string TRemoteMessage::ReadText() {
  int32_t length = 0;
  const uint8_t* data = TakeItem(length);
  // Position has moved past the whole item even when the text is cut, so the next read starts at
  // the next item.
  return CutShort(std::string_view(reinterpret_cast<const char*>(data), std::size_t(length)));
}

void TRemoteMessage::Trim() {
  if (Bytes.size() <= std::size_t(kMessageBufferKeepSize)) return;
  Bytes.resize(kMessageBufferKeepSize);
  // Resizing alone would keep the capacity, and with it the memory.
  Bytes.shrink_to_fit();
  TotalLength = std::min(TotalLength, kMessageBufferKeepSize);
  PayloadLength = std::min(PayloadLength, kMessageBufferKeepSize - mh::kSize);
  // Position is clamped last because its bound uses the PayloadLength just reduced.
  Position = std::min(Position, mh::kSize + PayloadLength);
}

// Only the bytes are cleared; the lengths and Position stay, so Begin or Decode must run before
// the buffer is used again.
void TRemoteMessage::Wipe() {
  // volatile keeps the compiler from dropping a store it sees no reader for.
  volatile uint8_t* bytes = Bytes.data();
  for (std::size_t i = 0; i < Bytes.size(); ++i) bytes[i] = 0;
}

// The digest must point to at least kMD5DigestSize readable bytes. Finish writes the engine's own
// digest, so a peer with the same one matches on the first comparison.
bool IsAcceptedSignature(const TDataEngine& engine, const uint8_t* digest) {
  return std::memcmp(digest, engine.EngineSignatureDigest.data(), kMD5DigestSize) == 0 ||
         std::memcmp(digest, engine.DefaultSignatureDigest.data(), kMD5DigestSize) == 0;
}

}  // namespace vizara
