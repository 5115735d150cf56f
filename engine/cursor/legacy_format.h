// The reading side of the table formats before version 6: the offsets of the old data
// file header, field definitions, index file header and index definitions, and the
// conversions of their values that both the closed-table header read and the upgrade
// need. The BLOB file kept the current block header, with byte offsets in place of
// block numbers up to version 4.
//
// An old encrypted table was scrambled, not enciphered: the header's password and
// description under the header key pair of table_format.h, everything else under the
// data key pair, one scrambling call per unit (see the upgrade for the units).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/core/table_format.h"

namespace vizara::legacy {

// The data file header, 127 bytes at offset 0.
namespace header {
inline constexpr std::size_t kChangeCounter = 0;
inline constexpr std::size_t kBlobBlockSize = 4;
inline constexpr std::size_t kVersion = 8;
inline constexpr std::size_t kFirstFree = 9;
inline constexpr std::size_t kNextRecord = 13;
inline constexpr std::size_t kLastRecordID = 17;
inline constexpr std::size_t kRecordSize = 21;
inline constexpr std::size_t kFieldCount = 23;
inline constexpr std::size_t kBlobFieldCount = 25;
inline constexpr std::size_t kLastUpdate = 27;
inline constexpr std::size_t kDescription = 35;  // length byte and up to 50 characters
inline constexpr std::size_t kEncrypted = 86;
inline constexpr std::size_t kPassword = 87;     // length byte and up to 15 characters
inline constexpr std::size_t kLanguageID = 103;
inline constexpr std::size_t kSortID = 105;
inline constexpr std::size_t kUserMajor = 107;
inline constexpr std::size_t kUserMinor = 109;
inline constexpr std::size_t kBlobStamp = 112;
inline constexpr std::size_t kSize = 127;
inline constexpr std::size_t kDescriptionMax = 50;
inline constexpr std::size_t kPasswordMax = 15;
}  // namespace header

// One field definition. The first six values sit alike in both sizes; the rest move.
struct FieldLayout {
  std::size_t Size;         // 768 (versions 3 to 5) or 265 (0 to 2)
  std::size_t BCDDecimals;  // byte
  std::size_t Offset;       // u16 offset of the field in the old record
  std::size_t Required;
  std::size_t CharCase;     // 0: not kept by the version
  std::size_t MinValue;     // short strings of up to 50 characters
  std::size_t MaxValue;
  std::size_t DefaultValue;
};
namespace field {
inline constexpr std::size_t kFieldNumber = 0;  // int16
inline constexpr std::size_t kName = 2;         // length byte and up to 30 characters
inline constexpr std::size_t kDescription = 33; // length byte and up to 50 characters
inline constexpr std::size_t kDataType = 84;
inline constexpr std::size_t kSubType = 85;
inline constexpr std::size_t kSize = 86;        // one byte
inline constexpr std::size_t kDecimals = 87;
inline constexpr std::size_t kNameMax = 30;
inline constexpr std::size_t kTextMax = 50;
}  // namespace field
FieldLayout FieldLayoutOf(uint8_t version);

// The index file: a header of 4096 bytes (versions 3 to 5) or 2560 (0 to 2); pages of
// 4096 bytes, page n at n x 4096.
namespace index_file {
inline constexpr std::size_t kChangeCounter = 0;
inline constexpr std::size_t kSecondaryCount = 13;
inline constexpr std::size_t kDefinitions = 14;     // slots 0 to n
inline constexpr std::size_t kTextFieldCount = 3891;  // version 5
inline constexpr std::size_t kTextFields = 3908;      // version 5: 16 x int16
inline constexpr std::size_t kTextParamsPage = 3950;  // version 5: int32, 0 none
inline constexpr std::size_t kDefaultPrimary = 3978;  // versions 3 to 5
inline constexpr int32_t kPageSize = 4096;
inline constexpr std::size_t kPageNextPage = 7;       // int32 in a page
inline constexpr int32_t kKeyFieldMax = 16;
}  // namespace index_file
std::size_t IndexHeaderSizeOf(uint8_t version);

// One index definition.
struct IndexLayout {
  std::size_t Size;         // 120 (versions 3 to 5) or 76 (0 to 2)
  bool WideKeySize;         // int16 key size, else one byte
  std::size_t KeySize;
  std::size_t Descending;
  std::size_t CaseInsensitive;
  std::size_t Unique;
  std::size_t Compression;  // 0: not kept by the version (no compression)
  std::size_t FieldCount;
  std::size_t Fields;       // 16 x int16
};
IndexLayout IndexLayoutOf(uint8_t version);

// The BLOB file: a 512-byte header (first free at 9, next block at 13), blocks from 512.
namespace blob_file {
inline constexpr std::size_t kHeaderSize = 512;
inline constexpr std::size_t kFirstFree = 9;
inline constexpr std::size_t kNextBlock = 13;
inline constexpr std::size_t kBlockHeaderSize = 18;
}  // namespace blob_file

// Up to version 4 BLOB references are byte offsets in the BLOB file.
inline bool UsesByteOffsets(uint8_t version) { return version <= 4; }
// A byte offset p of an old BLOB file as a block number: p itself when 0 or less.
int32_t BlockOfOffset(int32_t offset, int32_t blockSize);

// The short string at `at` with at most `limit` characters, unscrambled with the old
// header key when the table was encrypted.
std::string HeaderText(const uint8_t* image, std::size_t at, std::size_t limit, bool scrambled);

// The current data header built in memory from an old one as it stands: the old
// version byte, record size and BLOB block size, record count 0, index page size
// 4096, no password digest. The old password (empty unless encrypted) comes back apart.
void ConvertHeader(const uint8_t* old, uint8_t* header, const SignatureDigest& signature,
                   std::string& oldPassword);

}  // namespace vizara::legacy
