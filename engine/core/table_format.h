// The byte layout of the table files, written down once: the 33-byte header part that
// the data, index and BLOB files share, the 512-byte data file header, the 768-byte
// field descriptor and the 25-byte record header. Everything else in the engine
// reads and writes these through the offsets and accessors here, never through its
// own numbers.
//
// Integers are little-endian and unaligned (platform/byte_codec.h). Short strings are
// a length byte followed by the characters; the bytes after the last character are
// written as zero.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/byte_codec.h"

namespace vizara {

// The format version that this engine writes and accepts in all three table files.
inline constexpr uint8_t kTableFileVersion = 6;
// Tables of the formats before version 6 were scrambled, not enciphered: the header's
// password and description under one fixed key pair, everything else under another.
// These are the engine's own pairs.
inline constexpr uint8_t kLegacyHeaderScrambleKey1 = 0x5B;
inline constexpr uint8_t kLegacyHeaderScrambleKey2 = 0xC7;
inline constexpr uint8_t kLegacyDataScrambleKey1 = 0x3D;
inline constexpr uint8_t kLegacyDataScrambleKey2 = 0xA9;

// Stored dates of last update are the date-time minus this many days; readers add it
// back. It is also the day number of 30 December 1899 (date-time zero).
inline constexpr int32_t kDateTimeDayDelta = 693594;

using SignatureDigest = std::array<uint8_t, 16>;

// ---------------------------------------------------------------------------------
// The common part of the three table file headers (data, index, BLOB).
namespace common_header {
inline constexpr std::size_t kChangeCounter = 0;  // int32, grows with every header write
inline constexpr std::size_t kUnused = 4;         // 4 zero bytes
inline constexpr std::size_t kVersion = 8;        // byte, kTableFileVersion
inline constexpr std::size_t kSignature = 9;      // 16 bytes, engine signature digest
inline constexpr std::size_t kFirstFree = 25;     // int32 first item of the free chain, 0 none
inline constexpr std::size_t kNextItem = 29;      // int32 last item number + 1
inline constexpr std::size_t kSize = 33;
}  // namespace common_header
static_assert(common_header::kNextItem + 4 == common_header::kSize);
static_assert(common_header::kSignature + 16 == common_header::kFirstFree);

// The decoded common header.
struct TableFileHeader {
  int32_t ChangeCounter = 0;
  uint8_t Version = 0;
  SignatureDigest Signature{};
  int32_t FirstFreeItem = 0;
  int32_t NextItemNumber = 0;
};

// Reads bytes 0..32 of a header image.
TableFileHeader ReadTableFileHeader(const uint8_t* image);
// Writes bytes 0..32 of a header image (the unused bytes 4..7 as zero).
void WriteTableFileHeader(uint8_t* image, const TableFileHeader& header);

// Field-by-field access to the common part of a header image.
inline int32_t GetHeaderChangeCounter(const uint8_t* image) {
  return GetI32(image + common_header::kChangeCounter);
}
inline void SetHeaderChangeCounter(uint8_t* image, int32_t value) {
  PutI32(image + common_header::kChangeCounter, value);
}
inline uint8_t GetHeaderVersion(const uint8_t* image) { return image[common_header::kVersion]; }
inline void SetHeaderVersion(uint8_t* image, uint8_t value) { image[common_header::kVersion] = value; }
SignatureDigest GetHeaderSignature(const uint8_t* image);
void SetHeaderSignature(uint8_t* image, const SignatureDigest& digest);
inline int32_t GetHeaderFirstFree(const uint8_t* image) {
  return GetI32(image + common_header::kFirstFree);
}
inline void SetHeaderFirstFree(uint8_t* image, int32_t value) {
  PutI32(image + common_header::kFirstFree, value);
}
inline int32_t GetHeaderNextItem(const uint8_t* image) {
  return GetI32(image + common_header::kNextItem);
}
inline void SetHeaderNextItem(uint8_t* image, int32_t value) {
  PutI32(image + common_header::kNextItem, value);
}

// The open-time stamp check shared by the three table files: 0 when the header carries
// version 6 and either accepted signature digest; VIZARA_OLDVERSION (12035) for a
// version byte below 7 other than 6; VIZARA_BADSIGNATURE (12036) for a version of 7 or
// more, or for a digest that is neither the engine's own nor the default signature's.
uint16_t CheckTableFileStamp(const uint8_t* image, const SignatureDigest& engineDigest,
                             const SignatureDigest& defaultDigest);

// ---------------------------------------------------------------------------------
// The data file header (512 bytes at offset 0; never enciphered).
namespace data_header {
inline constexpr std::size_t kLastRecordID = 33;     // int32
inline constexpr std::size_t kLastAutoInc = 37;      // int32
inline constexpr std::size_t kRecordCount = 41;      // int32, live records
inline constexpr std::size_t kRecordSize = 45;       // u16, multiple of 8, <= 65,534
inline constexpr std::size_t kFieldCount = 47;       // u16, <= 1,024
inline constexpr std::size_t kBlobFieldCount = 49;   // u16, <= 128
inline constexpr std::size_t kBlobBlockSize = 51;    // int32
inline constexpr std::size_t kBlobStamp = 55;        // int32
inline constexpr std::size_t kIndexPageSize = 59;    // int32
inline constexpr std::size_t kLastUpdate = 63;       // double, date-time - 693,594
inline constexpr std::size_t kDescription = 71;      // short string (100)
inline constexpr std::size_t kEncrypted = 172;       // byte
inline constexpr std::size_t kPasswordDigest = 173;  // 16 bytes
inline constexpr std::size_t kLocaleID = 189;        // int32
inline constexpr std::size_t kUserMajor = 193;       // u16
inline constexpr std::size_t kUserMinor = 195;       // u16
inline constexpr std::size_t kHeaderChanged = 197;   // byte, in-memory changed flag
inline constexpr std::size_t kUnused = 198;          // 314 zero bytes
inline constexpr std::size_t kSize = 512;
}  // namespace data_header
static_assert(data_header::kUnused + 314 == data_header::kSize);
static_assert(data_header::kDescription + 101 == data_header::kEncrypted);
static_assert(data_header::kPasswordDigest + 16 == data_header::kLocaleID);

inline constexpr uint16_t kMaxFieldCount = 1024;
inline constexpr uint16_t kMaxBlobFieldCount = 128;
inline constexpr uint32_t kMaxRecordSize = 65534;
inline constexpr std::size_t kTableDescriptionMax = 100;

// ---------------------------------------------------------------------------------
// The field descriptor (768 bytes; one per field after the data header, and the form
// in which the engine's layers exchange field definitions).
namespace field_desc {
inline constexpr std::size_t kFieldNumber = 0;        // int16
inline constexpr std::size_t kName = 2;               // short string (60)
inline constexpr std::size_t kDescription = 63;       // short string (100)
inline constexpr std::size_t kDataType = 164;         // byte
inline constexpr std::size_t kSubType = 165;          // byte
inline constexpr std::size_t kSize = 166;             // u16 declared size
inline constexpr std::size_t kDecimals = 168;         // byte declared decimals
inline constexpr std::size_t kPhysicalSize = 169;     // u16 stored size
inline constexpr std::size_t kPhysicalDecimals = 171; // byte
inline constexpr std::size_t kOffset = 172;           // u16 record offset of the null flag
inline constexpr std::size_t kRequired = 174;         // byte
inline constexpr std::size_t kCharCase = 175;         // byte 0 as entered, 1 upper, 2 lower
inline constexpr std::size_t kMinValue = 176;         // short string (100)
inline constexpr std::size_t kMaxValue = 277;         // short string (100)
inline constexpr std::size_t kDefaultValue = 378;     // short string (100)
inline constexpr std::size_t kCompression = 479;      // byte, BLOB compression level
// Bytes the data file leaves zero and the cursor uses in its own copies.
inline constexpr std::size_t kCalculated = 480;       // byte
inline constexpr std::size_t kExpression = 481;       // int32 expression handle
inline constexpr std::size_t kHidden = 485;           // byte
inline constexpr std::size_t kOrigin = 486;           // short string (100)
inline constexpr std::size_t kSourceField = 587;      // int16
inline constexpr std::size_t kPosition = 589;         // u16
inline constexpr std::size_t kOriginDatabase = 591;   // short string (100)
inline constexpr std::size_t kTail = 692;             // 76 zero bytes
inline constexpr std::size_t kImageSize = 768;
}  // namespace field_desc
static_assert(field_desc::kMinValue + 3 * 101 == field_desc::kCompression);
static_assert(field_desc::kOriginDatabase + 101 == field_desc::kTail);

inline constexpr std::size_t kFieldNameMax = 60;
inline constexpr std::size_t kFieldTextMax = 100;  // description, min, max, default

// ---------------------------------------------------------------------------------
// The record image: a 25-byte header, then per stored field a null flag (1 = value)
// and the stored bytes, zero bytes up to the record size (a multiple of 8).
namespace record_header {
inline constexpr std::size_t kState = 0;       // byte: 1 deleted (free chain)
inline constexpr std::size_t kLink = 1;        // int32 next free on disk, record number in memory
inline constexpr std::size_t kRecordID = 5;    // int32
inline constexpr std::size_t kRecordHash = 9;  // 16 bytes MD5 of the field area
inline constexpr std::size_t kSize = 25;
}  // namespace record_header
static_assert(record_header::kRecordHash + 16 == record_header::kSize);

inline constexpr uint8_t kRecordStateDeleted = 1;

// File offset of record 1 of a data file with this many fields; record n lies
// (n - 1) x record size further on.
inline constexpr int64_t DataFileHeaderSize(uint32_t fieldCount) {
  return int64_t(data_header::kSize) + int64_t(field_desc::kImageSize) * fieldCount;
}

// ---------------------------------------------------------------------------------
// Short strings inside images: a length byte and up to `limit` characters. Reading
// caps the length at the limit so a damaged length byte never reads past the slot.
std::string GetShortString(const uint8_t* slot, std::size_t limit);
// Writes the text cut to `limit` characters and zero-fills the rest of the slot.
void PutShortString(uint8_t* slot, std::size_t limit, std::string_view text);

}  // namespace vizara
