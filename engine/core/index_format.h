// Byte layout of a table's index file: the 512-byte header, the 32 index descriptors of
// 768 bytes, and the 13-byte header of every index page. All integers are little-endian
// and unaligned; every access goes through the byte codec at the offsets below, so no
// other file needs to know an offset.
//
// File layout: header at 0, descriptor area at 512, page n (1-based) at
// kIndexPagesOffset + (n - 1) x index page size.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/byte_codec.h"

namespace vizara {

inline constexpr int32_t kIndexHeaderSize = 512;
inline constexpr int32_t kIndexDescriptorSize = 768;
inline constexpr int32_t kIndexSlotCount = 32;
inline constexpr int32_t kIndexDescriptorAreaOffset = 512;
inline constexpr int32_t kIndexDescriptorAreaSize = kIndexSlotCount * kIndexDescriptorSize;
inline constexpr int64_t kIndexPagesOffset = 0x6200;
static_assert(kIndexDescriptorAreaSize == 24576);
static_assert(kIndexPagesOffset == kIndexHeaderSize + kIndexDescriptorAreaSize);

inline constexpr int32_t kIndexPageHeaderSize = 13;
inline constexpr int32_t kIndexEntryExtra = 10;  // pointer, subtree count, two count bytes
inline constexpr int32_t kMaxIndexKeySize = 4106;
inline constexpr int32_t kMaxIndexKeyFields = 128;
inline constexpr int32_t kMaxSecondaryIndexes = 30;
inline constexpr int32_t kRecordIDSuffixSize = 4;  // ends every key of a non-unique index
inline constexpr int32_t kMaxPackCount = 254;      // limit of a duplicate or trailing count
inline constexpr int32_t kIndexNameMax = 60;

inline constexpr int32_t kPrimaryIndexSlot = 0;
inline constexpr int32_t kTextIndexSlot = 31;
// Slot arguments of TPage::Clear that mean a raw page (no key layout).
inline constexpr int32_t kRawPageSlot = 0x80;
inline constexpr int32_t kRawPageSlotAlt = 0xFF;
inline constexpr const char* kTextIndexName = "Sys Text";
inline constexpr int32_t kTextIndexKeySize = 68;

inline constexpr int16_t kRecordIDFieldNumber = -1;
inline constexpr int16_t kRecordHashFieldNumber = -2;

// Offsets of the index file header after the 33 common bytes.
namespace index_header {
inline constexpr int32_t kSecondaryCount = 33;
inline constexpr int32_t kRootPages = 34;       // 32 x int32
inline constexpr int32_t kDataRootPages = 162;  // 32 x int32
inline constexpr int32_t kChangedFlag = 290;
}  // namespace index_header

// Offsets inside one 768-byte index descriptor.
namespace index_desc {
inline constexpr int32_t kName = 0;  // length byte + 60 characters
inline constexpr int32_t kKeySize = 61;
inline constexpr int32_t kDescending = 126;
inline constexpr int32_t kCaseInsensitive = 127;
inline constexpr int32_t kUnique = 128;
inline constexpr int32_t kCompression = 129;
inline constexpr int32_t kFieldCount = 130;
inline constexpr int32_t kFieldDescending = 131;  // 128 bytes
inline constexpr int32_t kFieldNumbers = 259;     // 128 x int16
inline constexpr int32_t kNoCounts = 515;
inline constexpr int32_t kReserved516 = 516;
inline constexpr int32_t kRemoveMark = 517;
inline constexpr int32_t kTail = 518;
}  // namespace index_desc

// Offsets of the 13-byte index page header.
namespace page_header {
inline constexpr int32_t kPageType = 0;
inline constexpr int32_t kKeyCount = 1;
inline constexpr int32_t kPriorPage = 3;
inline constexpr int32_t kNextPage = 7;
inline constexpr int32_t kPackedSize = 11;
}  // namespace page_header
static_assert(page_header::kPackedSize + 2 == kIndexPageHeaderSize);

enum IndexPageType : uint8_t {
  kPageRootInner = 0,
  kPageInner = 1,
  kPageLeaf = 2,
  kPageRootLeaf = 3,
  kPageRaw = 4,
};

inline bool IsInnerPageType(uint8_t type) { return type == kPageRootInner || type == kPageInner; }
inline bool IsLeafPageType(uint8_t type) { return type == kPageLeaf || type == kPageRootLeaf; }

enum IndexCompression : uint8_t {
  kCompressNone = 0,
  kCompressDuplicates = 1,
  kCompressTrailing = 2,
  kCompressBoth = 3,
};

// One index descriptor as it stands on disk. The image is the truth; accessors read and
// write it through the codec so that unused bytes survive a round trip untouched.
class IndexDescriptor {
 public:
  std::array<uint8_t, kIndexDescriptorSize> Bytes{};

  const uint8_t* data() const { return Bytes.data(); }
  uint8_t* data() { return Bytes.data(); }
  void Clear() { Bytes.fill(0); }
  bool operator==(const IndexDescriptor&) const = default;

  // The length byte is clamped to the 60 characters the slot holds, so a damaged
  // length never reads into the next field.
  std::string GetName() const {
    size_t length = Bytes[index_desc::kName];
    if (length > size_t(kIndexNameMax)) length = kIndexNameMax;
    return std::string(reinterpret_cast<const char*>(&Bytes[index_desc::kName + 1]), length);
  }
  // The stored length byte as it is, for the checks that refuse a name over 60.
  uint8_t GetRawNameLength() const { return Bytes[index_desc::kName]; }
  void SetName(std::string_view name) {
    if (name.size() > size_t(kIndexNameMax)) name = name.substr(0, kIndexNameMax);
    std::memset(&Bytes[index_desc::kName], 0, 1 + kIndexNameMax);
    Bytes[index_desc::kName] = uint8_t(name.size());
    if (!name.empty()) std::memcpy(&Bytes[index_desc::kName + 1], name.data(), name.size());
  }

  uint16_t GetKeySize() const { return GetU16(&Bytes[index_desc::kKeySize]); }
  void SetKeySize(uint16_t size) { PutU16(&Bytes[index_desc::kKeySize], size); }
  bool GetDescending() const { return Bytes[index_desc::kDescending] != 0; }
  void SetDescending(bool on) { Bytes[index_desc::kDescending] = on ? 1 : 0; }
  bool GetCaseInsensitive() const { return Bytes[index_desc::kCaseInsensitive] != 0; }
  void SetCaseInsensitive(bool on) { Bytes[index_desc::kCaseInsensitive] = on ? 1 : 0; }
  bool GetUnique() const { return Bytes[index_desc::kUnique] != 0; }
  void SetUnique(bool on) { Bytes[index_desc::kUnique] = on ? 1 : 0; }
  uint8_t GetCompression() const { return Bytes[index_desc::kCompression]; }
  void SetCompression(uint8_t mode) { Bytes[index_desc::kCompression] = mode; }
  uint8_t GetFieldCount() const { return Bytes[index_desc::kFieldCount]; }
  void SetFieldCount(uint8_t count) { Bytes[index_desc::kFieldCount] = count; }
  bool GetNoCounts() const { return Bytes[index_desc::kNoCounts] != 0; }
  void SetNoCounts(bool on) { Bytes[index_desc::kNoCounts] = on ? 1 : 0; }
  uint8_t GetRemoveMark() const { return Bytes[index_desc::kRemoveMark]; }
  void SetRemoveMark(uint8_t mark) { Bytes[index_desc::kRemoveMark] = mark; }

  // Key fields are numbered from 0 to 127 here.
  int16_t GetFieldNumber(int i) const { return GetI16(&Bytes[index_desc::kFieldNumbers + 2 * i]); }
  void SetFieldNumber(int i, int16_t number) {
    PutI16(&Bytes[index_desc::kFieldNumbers + 2 * i], number);
  }
  bool GetFieldDescending(int i) const { return Bytes[index_desc::kFieldDescending + i] != 0; }
  void SetFieldDescending(int i, bool on) { Bytes[index_desc::kFieldDescending + i] = on ? 1 : 0; }
};
static_assert(sizeof(IndexDescriptor) == kIndexDescriptorSize);

}  // namespace vizara
