/*
 * Supplies the offset tables for table versions before 6 and turns old header values into current
 * ones. The version byte picks one of two layouts, split at version 3, for field definitions,
 * index definitions and the index header size. ConvertHeader reads its text through HeaderText, so
 * length capping and unscrambling happen in one place. The functions share no state and can be
 * called in any order.
 */
#include "engine/cursor/legacy_format.h"

#include <algorithm>
#include <cstring>

#include "platform/byte_codec.h"
#include "platform/locale.h"
#include "platform/strings.h"

namespace vizara::legacy {

FieldLayout FieldLayoutOf(uint8_t version) {
  if (version >= 3) return {768, 89, 90, 92, 93, 94, 145, 196};
  return {265, 87, 88, 90, 0, 92, 143, 194};
}

std::size_t IndexHeaderSizeOf(uint8_t version) { return version >= 3 ? 4096 : 2560; }

IndexLayout IndexLayoutOf(uint8_t version) {
  if (version >= 3) return {120, true, 31, 33, 34, 35, 36, 37, 54};
  return {76, false, 31, 32, 33, 34, 0, 35, 36};
}

int32_t BlockOfOffset(int32_t offset, int32_t blockSize) {
  if (offset <= 0 || blockSize <= 0) return offset;
  // The first block starts right after the file header and has number 1; with 4096-byte blocks,
  // offset 8704 gives (8704 - 512) / 4096 + 1 = 3. An offset inside a block gives that block's
  // number.
  return int32_t((int64_t(offset) - int64_t(blob_file::kHeaderSize)) / blockSize + 1);
}

std::string HeaderText(const uint8_t* image, std::size_t at, std::size_t limit, bool scrambled) {
  // The stored length byte is capped at limit, so a damaged length cannot pull in bytes of the
  // following fields.
  std::string text(reinterpret_cast<const char*>(image + at + 1),
                   std::min<std::size_t>(image[at], limit));
  if (scrambled && !text.empty()) {
    ScrambleBuffer(text.data(), uint32_t(text.size()), kLegacyHeaderScrambleKey1,
                   kLegacyHeaderScrambleKey2);
  }
  return text;
}

void ConvertHeader(const uint8_t* old, uint8_t* header, const SignatureDigest& signature,
                   std::string& oldPassword) {
  using namespace legacy::header;
  // Must come before the writes below: whatever they do not set stays zero.
  std::memset(header, 0, data_header::kSize);
  PutI32(header + common_header::kChangeCounter, GetI32(old + kChangeCounter));
  header[common_header::kVersion] = old[kVersion];
  SetHeaderSignature(header, signature);
  PutI32(header + common_header::kFirstFree, GetI32(old + kFirstFree));
  PutI32(header + common_header::kNextItem, GetI32(old + kNextRecord));
  PutI32(header + data_header::kLastRecordID, GetI32(old + kLastRecordID));
  // The last record ID also seeds the auto-increment counter, so both start from the same value.
  PutI32(header + data_header::kLastAutoInc, GetI32(old + kLastRecordID));
  PutU16(header + data_header::kRecordSize, GetU16(old + kRecordSize));
  PutU16(header + data_header::kFieldCount, GetU16(old + kFieldCount));
  PutU16(header + data_header::kBlobFieldCount, GetU16(old + kBlobFieldCount));
  PutI32(header + data_header::kBlobBlockSize, GetI32(old + kBlobBlockSize));
  PutI32(header + data_header::kBlobStamp, GetI32(old + kBlobStamp));
  PutI32(header + data_header::kIndexPageSize, 4096);
  std::memcpy(header + data_header::kLastUpdate, old + kLastUpdate, 8);
  const bool encrypted = old[kEncrypted] != 0;
  const std::string description = HeaderText(old, kDescription, kDescriptionMax, encrypted);
  header[data_header::kDescription] = uint8_t(description.size());
  std::memcpy(header + data_header::kDescription + 1, description.data(), description.size());
  header[data_header::kEncrypted] = encrypted ? 1 : 0;
  // Assigned in both cases, so a caller's earlier string never survives.
  oldPassword = encrypted ? HeaderText(old, kPassword, kPasswordMax, true) : std::string();
  PutI32(header + data_header::kLocaleID,
         int32_t(MakeLocaleId(GetU16(old + kLanguageID), GetU16(old + kSortID))));
  PutU16(header + data_header::kUserMajor, GetU16(old + kUserMajor));
  PutU16(header + data_header::kUserMinor, GetU16(old + kUserMinor));
}

}  // namespace vizara::legacy
