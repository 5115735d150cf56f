/*
 * Unpacks request items that hold several values, checking each length before it is used to copy.
 * ReadLoginBlock deciphers a block and splits it into two strings, while ReadParamBlock builds a
 * record from descriptors and values that arrive one after the other. Both raise an engine error
 * on malformed input.
 */
#include "server/request_items.h"

#include <algorithm>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/remote/remote_message.h"
#include "platform/byte_codec.h"

namespace vizara::server {

namespace {

constexpr uint8_t kBlobType = 3;
// A BLOB value's slot: the flag, the length (uint32) and a reference (uint32).
constexpr std::size_t kBlobSlotSize = 9;

}  // namespace

void ReadLoginBlock(TDataEngine& engine, TCipherContext& cipher, std::vector<uint8_t>& block,
                    std::string& userName, std::string& password) {
  if (block.size() < 2 || block.size() > kMaxLoginBlockSize) RaiseError(VIZARA_UNCOMPRESS);
  engine.DecryptBuffer(cipher, block.data(), int32_t(block.size()));
  const std::size_t userLength = block[0];
  // The password's length byte must lie inside the block before it is read. With a user name of 5
  // bytes it is at index 6, and a password of 8 then needs 2 + 5 + 8 = 15 bytes; a block of 16
  // passes and its last byte is ignored.
  if (1 + userLength >= block.size()) RaiseError(VIZARA_UNCOMPRESS);
  const std::size_t passwordLength = block[1 + userLength];
  if (2 + userLength + passwordLength > block.size()) RaiseError(VIZARA_UNCOMPRESS);
  userName.assign(reinterpret_cast<const char*>(block.data() + 1), userLength);
  password.assign(reinterpret_cast<const char*>(block.data() + 2 + userLength), passwordLength);
  // The deciphered credentials are wiped from the caller's buffer once copied out.
  std::fill(block.begin(), block.end(), uint8_t(0));
}

void ReadParamBlock(TRemoteMessage& request, std::vector<FieldDescriptor>& descriptors,
                    std::vector<uint8_t>& record, std::vector<std::string>* blobs) {
  const uint16_t count = request.ReadU16();
  if (count > kMaxParamFields) RaiseError(VIZARA_REMOTEINVREQUEST);
  descriptors.clear();
  std::size_t recordSize = 1;
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t image[field_desc::kImageSize];
    if (request.ReadItem(image, int32_t(sizeof image)) != int32_t(sizeof image))
      RaiseError(VIZARA_UNCOMPRESS);
    descriptors.push_back(ReadFieldDescriptor(image));
    // Fields of 4 and 20 bytes give 1 + 5 + 21 = 27.
    recordSize += std::size_t(descriptors.back().PhysicalSize) + 1;
  }
  record.assign(recordSize, 0);
  for (const FieldDescriptor& field : descriptors) {
    const std::size_t size = std::size_t(field.PhysicalSize) + 1;
    // The offset comes from the request too, so it is checked before the value is written there.
    if (std::size_t(field.Offset) + size > record.size()) RaiseError(VIZARA_REMOTEINVREQUEST);
    if (request.ReadItem(record.data() + field.Offset, int32_t(size)) != int32_t(size))
      RaiseError(VIZARA_UNCOMPRESS);
    if (field.DataType != kBlobType) continue;
    if (blobs == nullptr || size < kBlobSlotSize) RaiseError(VIZARA_REMOTEINVREQUEST);
    const std::vector<uint8_t> bytes = request.ReadItem();
    // The size before the append is the new entry's index.
    PutU32(record.data() + field.Offset + 5, uint32_t(blobs->size()));
    blobs->emplace_back(bytes.begin(), bytes.end());
  }
}

}  // namespace vizara::server
