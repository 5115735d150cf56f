// TRemoteMessage: one message buffer of a remote connection, in both directions. A
// sender builds a message item by item and finishes it (header, compression, cipher);
// a receiver fills the buffer with a complete message off the socket, decodes it
// (cipher, header, decompression) and reads its items.
//
// Invariants:
// - Bytes holds at least the 27 header bytes once Begin or Decode ran.
// - While reading, Position <= 27 + PayloadLength <= Bytes.size(): an item is read
//   only when it lies wholly inside the payload, else 15002 and nothing moves.
// - The payload is never inflated past the limit the receiver gives.
//
// REQUIRES: external synchronization (the session's request lock, or the one thread
// of a server connection).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/md5.h"
#include "engine/remote/message_format.h"

namespace vizara {

class TDataEngine;
class TCipherContext;

// How a finished message is shaped.
struct TMessageShape {
  // The sender's compression level L, 0 to 9.
  uint8_t CompressionLevel = 0;
  // The peer's engine version; 0 while it is unknown.
  int64_t PeerVersion = 0;
  // A client compresses at the level it used; a server at its level L, whatever the
  // compression byte says.
  bool CompressAtUsedLevel = true;
  // Enciphers bytes 20 to the end; none for a plain message (and the handshake).
  TCipherContext* Cipher = nullptr;
};

class TRemoteMessage {
 public:
  explicit TRemoteMessage(TDataEngine& engine);

  // ---- Building ----
  void SetCode(uint16_t code) { Code = code; }
  uint16_t GetCode() const { return Code; }
  void Begin();
  void AddItem(const void* bytes, int32_t length);
  void AddByte(uint8_t value) { AddItem(&value, 1); }
  void AddU16(uint16_t value);
  void AddI32(int32_t value);
  void AddU32(uint32_t value);
  void AddI64(int64_t value);
  void AddText(std::string_view text) { AddItem(text.data(), int32_t(text.size())); }
  // Fills the header and compresses and enciphers as the shape says; 15001 when
  // compression fails.
  void Finish(const TMessageShape& shape);

  // ---- Receiving ----
  // The buffer that a receive fills with exactly one whole message.
  std::vector<uint8_t>& Buffer() { return Bytes; }
  const std::vector<uint8_t>& Buffer() const { return Bytes; }
  // Deciphers (with a cipher), reads the header and inflates the payload; 15002 for
  // a payload length beyond the message and for a payload that does not inflate
  // within limit bytes.
  void Decode(TCipherContext* cipher, uint32_t limit);

  // ---- Reading ----
  // Reads the items from the first one again; after building, the items just added.
  void Rewind() { Position = message_header::kSize; }
  // The next item; 15002 when it runs past the payload.
  std::vector<uint8_t> ReadItem();
  // The next item into a destination of fixed size; 15002 when it runs past the
  // payload or does not fit.
  int32_t ReadItem(void* destination, int32_t capacity);
  // Items of an exact width; 15002 for any other length.
  uint8_t ReadByte();
  uint16_t ReadU16();
  int16_t ReadI16();
  int32_t ReadI32();
  uint32_t ReadU32();
  int64_t ReadI64();
  // A text item cut to a short string.
  std::string ReadText();

  // ---- Header ----
  uint8_t GetCompressionByte() const { return CompressionByte; }
  int32_t GetPayloadLength() const { return PayloadLength; }
  // The bytes on the wire; after decoding 27 + the inflated payload length.
  int32_t GetTotalLength() const { return TotalLength; }
  int32_t GetPosition() const { return Position; }

  // Gives memory back when the buffer grew past what an ordinary exchange needs.
  void Trim();
  // Overwrites the buffer, for messages that carried secrets.
  void Wipe();

 private:
  void Grow(std::size_t size);
  const uint8_t* TakeItem(int32_t& length);

  TDataEngine* Engine;
  std::vector<uint8_t> Bytes;
  uint16_t Code = 0;
  uint8_t CompressionByte = 0;
  int32_t PayloadLength = 0;
  int32_t TotalLength = 0;
  int32_t Position = message_header::kSize;
};

// True when the digest is the engine's own signature digest or the default one.
bool IsAcceptedSignature(const TDataEngine& engine, const uint8_t* digest);

}  // namespace vizara
