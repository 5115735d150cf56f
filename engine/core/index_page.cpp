#include "engine/core/index_page.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <vector>

#include "engine/core/engine_error.h"
#include "engine/core/index_blob_table.h"
#include "engine/core/index_definitions.h"

namespace vizara {

namespace {

// Content stamps are unique in the process: a page object never meets a stamp that
// another object or another state of itself had.
std::atomic<uint64_t> ContentStampClock{0};

uint64_t NextContentStamp() {
  return ContentStampClock.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint8_t* EntryAt(const IndexLayout& l, uint8_t* entries, int32_t index) {
  return entries + size_t(index) * size_t(IndexEntrySize(l));
}
const uint8_t* EntryAt(const IndexLayout& l, const uint8_t* entries, int32_t index) {
  return entries + size_t(index) * size_t(IndexEntrySize(l));
}

// In a non-unique index the cut zero bytes lie just before the RecordID suffix when the
// unshared part of the key still holds the whole suffix and something before it.
bool KeepsSuffix(const IndexLayout& l, int32_t d) {
  return !l.Unique && l.KeySize - d >= kRecordIDSuffixSize + 1;
}

// The counts a compressed leaf entry is packed with, against its predecessor.
void PackCounts(const IndexLayout& l, const uint8_t* previousKey, const uint8_t* key, int32_t& d,
                int32_t& t) {
  d = 0;
  t = 0;
  switch (l.Compression) {
    case kCompressDuplicates:
      d = CountDuplicateBytes(l, previousKey, key);
      break;
    case kCompressTrailing:
      t = CountTrailingZeros(l, key, 0);
      break;
    default:  // both
      d = CountDuplicateBytes(l, previousKey, key);
      t = CountTrailingZeros(l, key, d);
      break;
  }
}

}  // namespace

int32_t CountDuplicateBytes(const IndexLayout& layout, const uint8_t* previousKey,
                            const uint8_t* key) {
  if (previousKey == nullptr) return 0;
  const int32_t limit = std::min(layout.KeySize, kMaxPackCount);
  int32_t n = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time: the first differing byte is the lowest differing one.
    for (; n + 8 <= limit; n += 8) {
      uint64_t a;
      uint64_t b;
      std::memcpy(&a, previousKey + n, 8);
      std::memcpy(&b, key + n, 8);
      if (a != b) return n + std::countr_zero(a ^ b) / 8;
    }
  }
  while (n < limit && previousKey[n] == key[n]) ++n;
  return n;
}

int32_t CountTrailingZeros(const IndexLayout& layout, const uint8_t* key, int32_t d) {
  const int32_t k = layout.KeySize;
  int32_t end = k;  // the zeros counted end just before `end`
  int32_t span = k - d;
  if (!layout.Unique) {
    if (k - d < kRecordIDSuffixSize + 1) return 0;
    end = k - kRecordIDSuffixSize;
    span = k - d - kRecordIDSuffixSize;
  }
  const int32_t limit = std::min(span, kMaxPackCount);
  int32_t t = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time from the end: the zeros nearest the end are the highest.
    for (; t + 8 <= limit; t += 8) {
      uint64_t word;
      std::memcpy(&word, key + end - t - 8, 8);
      if (word != 0) return t + std::countl_zero(word) / 8;
    }
  }
  while (t < limit && key[end - 1 - t] == 0) ++t;
  return t;
}

int32_t CompressedEntrySize(const IndexLayout& layout, int32_t d, int32_t t) {
  switch (layout.Compression) {
    case kCompressDuplicates:
      return layout.KeySize - d + 5;
    case kCompressTrailing:
      return layout.KeySize - t + 5;
    default:
      return layout.KeySize - d - t + 6;
  }
}

int32_t PlainEntrySize(const IndexLayout& layout, uint8_t pageType) {
  if (IsInnerPageType(pageType) && !layout.NoCounts) return layout.KeySize + 8;
  return layout.KeySize + 4;
}

void ComputeEntryCounts(const IndexLayout& layout, uint8_t* entries, int32_t index) {
  uint8_t* entry = EntryAt(layout, entries, index);
  const uint8_t* previous = index > 0 ? EntryAt(layout, entries, index - 1) : nullptr;
  int32_t d = 0;
  int32_t t = 0;
  PackCounts(layout, previous, entry, d, t);
  entry[EntryDupOffset(layout)] = uint8_t(d);
  entry[EntryTrailOffset(layout)] = uint8_t(t);
}

int32_t StoredEntryPackedSize(const IndexLayout& layout, const uint8_t* entries, int32_t index) {
  const uint8_t* entry = EntryAt(layout, entries, index);
  return CompressedEntrySize(layout, entry[EntryDupOffset(layout)],
                             entry[EntryTrailOffset(layout)]);
}

void UpdatePackedSize(const IndexLayout& layout, uint8_t pageType, uint8_t* entries,
                      int32_t keyCount, int32_t position, bool inserted, int32_t& packedSize) {
  if (!IsCompressedLeaf(layout, pageType)) {
    packedSize = 0;
    return;
  }
  if (position < 1 || position > keyCount) return;
  const int32_t n = position - 1;  // 0-based
  const bool chained = layout.Compression != kCompressTrailing;
  const bool hasNext = n + 1 < keyCount;
  if (inserted) {
    ComputeEntryCounts(layout, entries, n);
    packedSize += StoredEntryPackedSize(layout, entries, n);
    if (chained && hasNext) {
      packedSize -= StoredEntryPackedSize(layout, entries, n + 1);
      ComputeEntryCounts(layout, entries, n + 1);
      packedSize += StoredEntryPackedSize(layout, entries, n + 1);
    }
    return;
  }
  packedSize -= StoredEntryPackedSize(layout, entries, n);
  if (chained && hasNext) {
    packedSize -= StoredEntryPackedSize(layout, entries, n + 1);
    uint8_t* next = EntryAt(layout, entries, n + 1);
    const uint8_t* previous = n > 0 ? EntryAt(layout, entries, n - 1) : nullptr;
    int32_t d = 0;
    int32_t t = 0;
    PackCounts(layout, previous, next, d, t);
    next[EntryDupOffset(layout)] = uint8_t(d);
    next[EntryTrailOffset(layout)] = uint8_t(t);
    packedSize += StoredEntryPackedSize(layout, entries, n + 1);
  }
}

int32_t MeasurePackedEntries(const IndexLayout& layout, uint8_t pageType, uint8_t* entries,
                             int32_t keyCount) {
  if (pageType == kPageRaw || keyCount <= 0) return 0;
  if (!IsCompressedLeaf(layout, pageType)) return keyCount * PlainEntrySize(layout, pageType);
  int32_t total = 0;
  for (int32_t i = 0; i < keyCount; ++i) {
    ComputeEntryCounts(layout, entries, i);
    total += StoredEntryPackedSize(layout, entries, i);
  }
  return total;
}

int32_t PackIndexEntries(const IndexLayout& layout, uint8_t pageType, uint8_t* entries,
                         int32_t keyCount, uint8_t* out, int32_t capacity) {
  if (keyCount <= 0) return 0;
  const int32_t k = layout.KeySize;
  int32_t used = 0;
  auto put = [&](const uint8_t* bytes, int32_t count) {
    std::memcpy(out + used, bytes, size_t(count));
    used += count;
  };

  if (!IsCompressedLeaf(layout, pageType)) {
    const int32_t size = PlainEntrySize(layout, pageType);
    if (int64_t(size) * keyCount > capacity) return -1;
    for (int32_t i = 0; i < keyCount; ++i) put(EntryAt(layout, entries, i), size);
    return used;
  }

  const bool storesD = layout.Compression != kCompressTrailing;
  const bool storesT = layout.Compression != kCompressDuplicates;
  for (int32_t i = 0; i < keyCount; ++i) {
    ComputeEntryCounts(layout, entries, i);
    uint8_t* entry = EntryAt(layout, entries, i);
    const int32_t d = entry[EntryDupOffset(layout)];
    const int32_t t = entry[EntryTrailOffset(layout)];
    if (used + CompressedEntrySize(layout, d, t) > capacity) return -1;
    if (storesD) out[used++] = uint8_t(d);
    if (storesT) out[used++] = uint8_t(t);
    if (t > 0 && KeepsSuffix(layout, d)) {
      put(entry + d, k - kRecordIDSuffixSize - t - d);
      std::memcpy(out + used, entry + k - kRecordIDSuffixSize, kRecordIDSuffixSize);
      used += kRecordIDSuffixSize;
    } else {
      put(entry + d, k - d - t);
    }
    std::memcpy(out + used, entry + EntryPointerOffset(layout), 4);
    used += 4;
  }
  return used;
}

int32_t UnpackIndexEntries(const IndexLayout& layout, uint8_t pageType, const uint8_t* in,
                           int32_t size, int32_t keyCount, uint8_t* entries) {
  if (keyCount <= 0) return 0;
  const int32_t k = layout.KeySize;
  if (k <= 0 || k > kMaxIndexKeySize) return -1;
  if (size < 0) return -1;

  // Every byte of every entry is written: the bytes the image does not hold (cut
  // zeros, counts not stored) are zero.
  const size_t entrySize = size_t(IndexEntrySize(layout));
  if (!IsCompressedLeaf(layout, pageType)) {
    const int32_t plain = PlainEntrySize(layout, pageType);
    if (int64_t(plain) * keyCount > size) return -1;
    uint8_t* entry = entries;
    const uint8_t* from = in;
    // What the image does not hold is the subtree count (without counts) and the two
    // count bytes: 6 or 2 bytes, zeroed by stores of a known size.
    const size_t tail = entrySize - size_t(plain);
    if (tail == 6) {
      for (int32_t i = 0; i < keyCount; ++i, entry += entrySize, from += plain) {
        std::memcpy(entry, from, size_t(plain));
        std::memset(entry + plain, 0, 6);
      }
    } else if (tail == 2) {
      for (int32_t i = 0; i < keyCount; ++i, entry += entrySize, from += plain) {
        std::memcpy(entry, from, size_t(plain));
        std::memset(entry + plain, 0, 2);
      }
    } else {
      for (int32_t i = 0; i < keyCount; ++i, entry += entrySize, from += plain) {
        std::memcpy(entry, from, size_t(plain));
        std::memset(entry + plain, 0, tail);
      }
    }
    return plain * keyCount;
  }

  const bool storesD = layout.Compression != kCompressTrailing;
  const bool storesT = layout.Compression != kCompressDuplicates;
  constexpr int32_t suffixSize = kRecordIDSuffixSize;
  int32_t used = 0;
  uint8_t* entry = entries;
  for (int32_t i = 0; i < keyCount; ++i, entry += entrySize) {
    int32_t d = 0;
    int32_t t = 0;
    if (storesD) {
      if (used >= size) return -1;
      d = in[used++];
    }
    if (storesT) {
      if (used >= size) return -1;
      t = in[used++];
    }
    // Counts the packer can never write mark a damaged page.
    if (d > kMaxPackCount || t > kMaxPackCount || d > k || t > k - d) return -1;
    if (i == 0 && d != 0) return -1;  // nothing to share with
    const bool suffix = t > 0 && KeepsSuffix(layout, d);
    if (t > 0 && !layout.Unique && !suffix) return -1;
    if (suffix && t > k - d - suffixSize) return -1;
    // The key bytes the entry stores, then the pointer.
    const int32_t stored = k - d - t;
    if (stored + 4 > size - used) return -1;
    if (d > 0) std::memcpy(entry, entry - entrySize, size_t(d));
    if (suffix) {
      const int32_t head = stored - suffixSize;
      std::memcpy(entry + d, in + used, size_t(head));
      std::memset(entry + d + head, 0, size_t(t));
      std::memcpy(entry + k - suffixSize, in + used + head, suffixSize);
    } else {
      std::memcpy(entry + d, in + used, size_t(stored));
      std::memset(entry + k - t, 0, size_t(t));
    }
    used += stored;
    std::memcpy(entry + k, in + used, 4);  // the pointer
    used += 4;
    std::memset(entry + k + 4, 0, 4);  // no subtree count in a leaf
    entry[k + 8] = uint8_t(d);
    entry[k + 9] = uint8_t(t);
  }
  return used;
}

int32_t MaxStorableKeys(const IndexLayout& layout, uint8_t pageType, int32_t payload) {
  if (payload <= 0) return 0;
  int32_t smallest;
  if (IsCompressedLeaf(layout, pageType)) {
    // Both counts at their limit leave the fewest key bytes; a packed entry still holds
    // its count byte(s) and the pointer.
    smallest = std::max(5, layout.KeySize - 2 * kMaxPackCount + 5);
  } else {
    smallest = std::max(1, PlainEntrySize(layout, pageType));
  }
  return payload / smallest;
}

// ---------------------------------------------------------------------------------
// TPage

TPage::TPage(TBufferedFile* owner, const TIndexDefinitions* definitions, TIndexBlobTable* table,
             int32_t payload)
    : TBuffer(owner),
      Definitions(definitions),
      CipherTable(table),
      PayloadBytes(owner != nullptr ? std::max(owner->PayloadSize(), 0) : std::max(payload, 0)) {
  SetDataSize(0);
  Touch();
}

void TPage::Touch() {
  Stamp = NextContentStamp();
  CopiedFrom = 0;
}

uint64_t TPage::ContentClock() { return ContentStampClock.load(std::memory_order_relaxed); }

bool TPage::IsCopyOf(const TPage& page) const {
  return CopiedFrom != 0 && CopiedFrom == page.Stamp && BufferNumber == page.BufferNumber;
}

void TPage::Corrupt() const {
  if (Owner != nullptr) Owner->RaiseBuffersCorrupt();
  RaiseError(VIZARA_INDEXCORRUPT);
}

// A raw page's payload, or a page whose type was changed after it was loaded, may hold
// fewer bytes than its key count claims; entries are only ever read inside Data.
bool TPage::EntriesFit() const {
  return int64_t(KeyCount) * EntryStride() <= int64_t(DataSize);
}

void TPage::Unpack() {
  if (PackedStride == 0) return;
  const int32_t packed = PackedStride;
  PackedStride = 0;
  if (KeyCount <= 0) return;
  if (int64_t(KeyCount) * packed > int64_t(DataSize)) {
    SetDataSize(0);
    KeyCount = 0;
    Corrupt();
  }
  // From the last entry back: an unpacked entry never starts before its packed form,
  // so no entry is overwritten before it is moved.
  const size_t full = size_t(IndexEntrySize(Info));
  const size_t tail = full - size_t(packed);
  SetDataSizeForOverwrite(KeyCount * int32_t(full));  // keeps the packed bytes
  uint8_t* base = Data.data();
  for (int32_t i = KeyCount - 1; i >= 0; --i) {
    uint8_t* to = base + size_t(i) * full;
    std::memmove(to, base + size_t(i) * size_t(packed), size_t(packed));
    std::memset(to + packed, 0, tail);
  }
}

uint8_t* TPage::UnpackedEntries() {
  Unpack();
  return Data.data();
}

void TPage::CheckPosition(int32_t n) const {
  if (n < 1 || n > KeyCount || !EntriesFit()) Corrupt();
}

uint8_t* TPage::EntryPtr(int32_t n) {
  return Data.data() + size_t(n - 1) * size_t(EntryStride());
}

const uint8_t* TPage::EntryPtr(int32_t n) const {
  return Data.data() + size_t(n - 1) * size_t(EntryStride());
}

void TPage::Assign(const TBuffer& other) {
  const auto* page = dynamic_cast<const TPage*>(&other);
  if (page == nullptr) {
    TBuffer::Assign(other);
    ForgetFileImage();
    Touch();
    return;
  }
  Changed = page->Changed;
  BufferNumber = page->BufferNumber;
  PageType = page->PageType;
  KeyCount = page->KeyCount;
  PriorPage = page->PriorPage;
  NextPage = page->NextPage;
  PackedSize = page->PackedSize;
  Info = page->Info;
  PackedStride = page->PackedStride;
  ForgetFileImage();
  SetDataSizeForOverwrite(page->DataSize);
  if (DataSize > 0) std::memcpy(Data.data(), page->Data.data(), size_t(DataSize));
  Touch();
  CopiedFrom = page->Stamp;
}

// Entries are only ever read inside DataSize, and growing DataSize zeroes what comes
// into use, so the bytes beyond it are left as they are.
void TPage::Clear(int32_t slot) {
  SetDataSize(0);
  Touch();
  ForgetFileImage();
  // A buffer that held an inner page and is reused for a leaf would keep its sums.
  if (CountSums.capacity() != 0) std::vector<int64_t>().swap(CountSums);
  Changed = false;
  PageType = 0;
  KeyCount = 0;
  PriorPage = 0;
  NextPage = 0;
  PackedSize = 0;
  PackedStride = 0;
  Info = IndexLayout{};
  if (slot == kRawPageSlot || slot == kRawPageSlotAlt || Definitions == nullptr || slot < 0 ||
      slot >= kIndexSlotCount) {
    return;
  }
  const IndexDescriptor& d = Definitions->GetIndexDef(slot);
  Info.KeySize = d.GetKeySize();
  Info.Unique = d.GetUnique();
  Info.NoCounts = d.GetNoCounts();
  Info.Compression = d.GetCompression();
}

void TPage::Load(const uint8_t* image) {
  // The image belongs to the cache's read block: an enciphered one is deciphered in a
  // copy of its own.
  std::vector<uint8_t> deciphered;
  const uint8_t* plain = image;
  ForgetFileImage();
  const bool enciphered = Enciphered();
  if (enciphered) {
    const int32_t imageSize = PayloadBytes + kIndexPageHeaderSize;
    deciphered.assign(image, image + imageSize);
    CipherTable->DecryptBuffer(deciphered.data(), imageSize);
    plain = deciphered.data();
  }
  PageType = plain[page_header::kPageType];
  KeyCount = GetU16(plain + page_header::kKeyCount);
  PriorPage = GetI32(plain + page_header::kPriorPage);
  NextPage = GetI32(plain + page_header::kNextPage);
  PackedSize = GetU16(plain + page_header::kPackedSize);
  Changed = false;
  Touch();
  UnpackKeys(plain + kIndexPageHeaderSize);
  // What the entries took: all of a plain page's, the measured of a compressed leaf.
  int32_t used = 0;
  if (PageType == kPageRaw)
    used = PayloadBytes;
  else if (KeyCount > 0)
    used = IsCompressedLeaf(Info, PageType) ? PackedSize : KeyCount * PlainEntrySize(Info, PageType);
  ImageEnd = kIndexPageHeaderSize + std::min(used, PayloadBytes);
  if (!enciphered && IsInnerPageType(PageType)) InnerImage.assign(plain, plain + ImageEnd);
}

bool TPage::Enciphered() const { return CipherTable != nullptr && CipherTable->IsEncrypted(); }

void TPage::SetSynced(bool synced) {
  if (!synced) {
    ForgetFileImage();
    return;
  }
  SyncedEnd = ImageEnd;
}

namespace {

// The first offset in [0, size) where a and b differ, or size.
int32_t FirstDifference(const uint8_t* a, const uint8_t* b, int32_t size) {
  constexpr int32_t kChunk = 64;
  int32_t i = 0;
  while (i + kChunk <= size && std::memcmp(a + i, b + i, kChunk) == 0) i += kChunk;
  while (i < size && a[i] == b[i]) ++i;
  return i;
}

// One past the last offset in [0, size) where a and b differ, or 0.
int32_t LastDifference(const uint8_t* a, const uint8_t* b, int32_t size) {
  constexpr int32_t kChunk = 64;
  int32_t i = size;
  while (i >= kChunk && std::memcmp(a + i - kChunk, b + i - kChunk, kChunk) == 0) i -= kChunk;
  while (i > 0 && a[i - 1] == b[i - 1]) --i;
  return i;
}

}  // namespace

void TPage::SavedChangedSpan(const uint8_t* image, int32_t imageSize, int32_t& from, int32_t& to) {
  from = 0;
  to = imageSize;
  const bool known = SyncedEnd >= 0 && PageType != kPageRaw && !Enciphered();
  if (known) {
    // The file holds zeros after its entries, as the image does after the new ones.
    to = std::min(std::max(SyncedEnd, ImageEnd), imageSize);
    if (IsInnerPageType(PageType) && int32_t(InnerImage.size()) == SyncedEnd) {
      const int32_t common = std::min(SyncedEnd, ImageEnd);
      from = FirstDifference(image, InnerImage.data(), common);
      if (from == common && SyncedEnd == ImageEnd) {
        to = from;  // the same image
      } else if (SyncedEnd == ImageEnd) {
        to = LastDifference(image, InnerImage.data(), common);
      }
    }
  }
  // The image the file will hold once written.
  if (!Enciphered() && IsInnerPageType(PageType) && PageType != kPageRaw)
    InnerImage.assign(image, image + std::min(ImageEnd, imageSize));
  else
    InnerImage.clear();
}

void TPage::UnpackKeys(const uint8_t* entryArea) {
  Touch();
  PackedStride = 0;
  if (PageType == kPageRaw) {
    SetDataSizeForOverwrite(PayloadBytes);
    if (PayloadBytes > 0) std::memcpy(Data.data(), entryArea, size_t(PayloadBytes));
    return;
  }
  if (KeyCount == 0) {
    // Freed pages keep whatever else their header held; there is nothing to read.
    SetDataSize(0);
    return;
  }
  if (PageType > kPageRaw || Info.KeySize <= 0 || Info.KeySize > kMaxIndexKeySize ||
      KeyCount > MaxStorableKeys(Info, PageType, PayloadBytes)) {
    Corrupt();
  }
  if (!IsCompressedLeaf(Info, PageType)) {
    // Entries of one size are kept as they stand (see the class).
    const int32_t plain = PlainEntrySize(Info, PageType);
    if (int64_t(plain) * KeyCount > PayloadBytes) {
      SetDataSize(0);
      KeyCount = 0;
      Corrupt();
    }
    SetDataSizeForOverwrite(KeyCount * plain);
    std::memcpy(Data.data(), entryArea, size_t(KeyCount) * size_t(plain));
    PackedStride = plain;
    return;
  }
  // The unpacker writes every byte of the entries.
  SetDataSizeForOverwrite(KeyCount * IndexEntrySize(Info));
  const int32_t used =
      UnpackIndexEntries(Info, PageType, entryArea, PayloadBytes, KeyCount, Data.data());
  if (used < 0) {
    // Half unpacked: what the page holds is no set of entries.
    SetDataSize(0);
    KeyCount = 0;
    Corrupt();
  }
  // The entries as read are the truth; a stale packed size would mislead IsOverfull.
  PackedSize = IsCompressedLeaf(Info, PageType) ? used : PackedSize;
}

void TPage::Save(uint8_t* image) {
  Touch();  // packing rewrites the count bytes and the packed size
  const int32_t imageSize = PayloadBytes + kIndexPageHeaderSize;
  const int32_t used = PackKeys(image + kIndexPageHeaderSize);
  if (used < PayloadBytes)
    std::memset(image + kIndexPageHeaderSize + used, 0, size_t(PayloadBytes - used));
  if (IsCompressedLeaf(Info, PageType) && PageType != kPageRaw)
    PackedSize = KeyCount > 0 ? used : 0;
  ImageEnd = kIndexPageHeaderSize + std::min(used, PayloadBytes);
  // Entries of one size that a split or a change of type unpacked go back to the form
  // the image stores them in, as a load would give them: a page that stays cached then
  // costs its later saves one copy of the entry area, as a page read back would. (Only
  // unpinned pages are saved, so no caller holds their entries.)
  if (PackedStride == 0 && KeyCount > 0 && PageType != kPageRaw &&
      !IsCompressedLeaf(Info, PageType)) {
    const int32_t plain = PlainEntrySize(Info, PageType);
    SetDataSizeForOverwrite(KeyCount * plain);
    std::memcpy(Data.data(), image + kIndexPageHeaderSize, size_t(used));
    PackedStride = plain;
  }
  image[page_header::kPageType] = PageType;
  PutU16(image + page_header::kKeyCount, uint16_t(KeyCount));
  PutI32(image + page_header::kPriorPage, PriorPage);
  PutI32(image + page_header::kNextPage, NextPage);
  PutU16(image + page_header::kPackedSize, uint16_t(PackedSize));
  if (CipherTable != nullptr && CipherTable->IsEncrypted()) {
    CipherTable->EncryptBuffer(image, imageSize);
  }
  Changed = false;
}

int32_t TPage::PackKeys(uint8_t* entryArea) {
  Touch();
  if (PageType == kPageRaw) {
    const int32_t n = std::min(DataSize, PayloadBytes);
    if (n > 0) std::memcpy(entryArea, Data.data(), size_t(n));
    return n;
  }
  if (KeyCount == 0) return 0;
  if (PackedStride != 0) {
    // Kept as the image stores them.
    const int64_t size = int64_t(KeyCount) * PackedStride;
    if (size > DataSize || size > PayloadBytes) Corrupt();
    std::memcpy(entryArea, Data.data(), size_t(size));
    return int32_t(size);
  }
  if (DataSize < KeyCount * IndexEntrySize(Info)) Corrupt();
  const int32_t used =
      PackIndexEntries(Info, PageType, Data.data(), KeyCount, entryArea, PayloadBytes);
  if (used < 0) Corrupt();
  return used;
}

void TPage::SetPageType(uint8_t type) {
  if (PageType == type) return;
  Unpack();  // the packed size of an entry depends on the type
  PageType = type;
  MarkChanged();
}

void TPage::SetKeyCount(int32_t count) {
  // Every stored entry takes at least 4 bytes, so even an overfull page never holds more
  // than a quarter of its payload plus one; anything above is damage, and refusing it
  // keeps a damaged count or key size from sizing a huge buffer.
  if (count < 0 || count > 0xFFFF || count > PayloadBytes / 4 + 1) Corrupt();
  if (count > 0 && Info.KeySize > kMaxIndexKeySize) Corrupt();
  if (KeyCount == count) return;
  KeyCount = count;
  SetDataSize(count * EntryStride());
  MarkChanged();
}

void TPage::SetPriorPage(int32_t page) {
  if (PriorPage == page) return;
  PriorPage = page;
  MarkChanged();
}

void TPage::SetNextPage(int32_t page) {
  if (NextPage == page) return;
  NextPage = page;
  MarkChanged();
}

const uint8_t* TPage::CheckedEntries() const {
  if (!EntriesFit()) Corrupt();
  return Data.data();
}

const uint8_t* TPage::GetEntry(int32_t n) const {
  CheckPosition(n);
  return EntryPtr(n);
}

int32_t TPage::GetEntryPointer(int32_t n) const {
  if (KeyCount == 0) return 0;
  CheckPosition(n);
  return GetI32(EntryPtr(n) + EntryPointerOffset(Info));
}

void TPage::SetEntryPointer(int32_t n, int32_t value) {
  if (KeyCount == 0) return;
  CheckPosition(n);
  PutI32(EntryPtr(n) + EntryPointerOffset(Info), value);
  MarkChanged();
}

void TPage::SetEntryKey(const uint8_t* key, int32_t n) {
  CheckPosition(n);
  std::memcpy(EntryPtr(n), key, size_t(Info.KeySize));
  MarkChanged();
}

void TPage::InsertKey(const uint8_t* key, int32_t& p) {
  if (p < 0 || p > KeyCount || KeyCount >= 0xFFFF || !EntriesFit()) Corrupt();
  const int32_t size = EntryStride();
  SetKeyCount(KeyCount + 1);
  uint8_t* at = Data.data() + size_t(p) * size_t(size);
  std::memmove(at + size, at, size_t(KeyCount - 1 - p) * size_t(size));
  std::memset(at, 0, size_t(size));
  std::memcpy(at, key, size_t(Info.KeySize));
  p += 1;
  MarkChanged();
}

bool TPage::AppendEntry(const uint8_t* key, int32_t pointer, int32_t count) {
  if (KeyCount >= 0xFFFF || !EntriesFit()) Corrupt();
  if (Info.KeySize > kMaxIndexKeySize) Corrupt();
  const int32_t before = KeyCount;
  const int32_t stride = EntryStride();
  // Whether the entry fits is known before it is written: a bottom-up build appends
  // every key of the index here, so the counts and the packed size are kept as the
  // entry goes in instead of being worked out and taken back.
  int32_t d = 0;
  int32_t t = 0;
  const bool compressed = IsCompressedLeaf(Info, PageType);
  if (compressed) {
    const uint8_t* previous =
        before > 0 ? Data.data() + size_t(before - 1) * size_t(stride) : nullptr;
    PackCounts(Info, previous, key, d, t);
    const int32_t size = CompressedEntrySize(Info, d, t);
    if (PackedSize + size > PayloadBytes) return false;
    PackedSize += size;
  } else {
    if (before + 1 > GetMaxKeys()) return false;
    PackedSize = 0;
  }
  if (before + 1 > PayloadBytes / 4 + 1) Corrupt();
  // Every byte of the entry is written below, so its bytes need no zeroing first.
  KeyCount = before + 1;
  SetDataSizeForOverwrite(KeyCount * stride);
  uint8_t* at = Data.data() + size_t(before) * size_t(stride);
  std::memcpy(at, key, size_t(Info.KeySize));
  PutI32(at + EntryPointerOffset(Info), pointer);
  if (stride > EntryCountOffset(Info)) PutI32(at + EntryCountOffset(Info), KeepsCounts() ? count : 0);
  if (stride > EntryDupOffset(Info)) {
    at[EntryDupOffset(Info)] = uint8_t(d);
    at[EntryTrailOffset(Info)] = uint8_t(t);
  }
  MarkChanged();
  return true;
}

int32_t TPage::AppendLeafEntries(const uint8_t* const* entries, int32_t count,
                                 std::size_t pointerAt) {
  if (count <= 0) return 0;
  if (!IsLeafPageType(PageType) || KeyCount >= 0xFFFF || !EntriesFit()) Corrupt();
  if (Info.KeySize > kMaxIndexKeySize) Corrupt();
  const int32_t before = KeyCount;
  const int32_t stride = EntryStride();
  const std::size_t keySize = std::size_t(Info.KeySize);
  const bool compressed = IsCompressedLeaf(Info, PageType);
  // The counts of the entries that fit, a chunk at a time, worked out before any is
  // written: the entries are sized for all of them at once.
  constexpr int32_t kChunk = 64;
  std::array<uint8_t, kChunk> dups{};
  std::array<uint8_t, kChunk> trails{};
  const int32_t most = PayloadBytes / 4 + 1;
  const int32_t maxKeys = compressed ? 0 : GetMaxKeys();
  int32_t packed = PackedSize;
  int32_t taken = 0;
  const int32_t chunk = std::min(count, kChunk);
  const uint8_t* previous =
      before > 0 ? Data.data() + std::size_t(before - 1) * std::size_t(stride) : nullptr;
  for (; taken < chunk; ++taken) {
    const uint8_t* key = entries[taken];
    if (compressed) {
      int32_t d = 0;
      int32_t t = 0;
      PackCounts(Info, previous, key, d, t);
      const int32_t size = CompressedEntrySize(Info, d, t);
      if (packed + size > PayloadBytes) break;
      packed += size;
      dups[std::size_t(taken)] = uint8_t(d);
      trails[std::size_t(taken)] = uint8_t(t);
    } else if (before + taken + 1 > maxKeys) {
      break;
    }
    if (before + taken + 1 > most) Corrupt();
    previous = key;
  }
  if (taken == 0) return 0;
  PackedSize = compressed ? packed : 0;
  KeyCount = before + taken;
  SetDataSizeForOverwrite(KeyCount * stride);
  const bool counts = stride > EntryCountOffset(Info);
  const bool marks = stride > EntryDupOffset(Info);
  uint8_t* at = Data.data() + std::size_t(before) * std::size_t(stride);
  for (int32_t i = 0; i < taken; ++i, at += stride) {
    const uint8_t* entry = entries[i];
    std::memcpy(at, entry, keySize);
    PutI32(at + EntryPointerOffset(Info), GetLE<int32_t>(entry + pointerAt));
    if (counts) PutI32(at + EntryCountOffset(Info), 0);
    if (marks) {
      at[EntryDupOffset(Info)] = dups[std::size_t(i)];
      at[EntryTrailOffset(Info)] = trails[std::size_t(i)];
    }
  }
  MarkChanged();
  // A chunk taken whole goes on with the next.
  if (taken == chunk && count > chunk) {
    return taken + AppendLeafEntries(entries + chunk, count - chunk, pointerAt);
  }
  return taken;
}

void TPage::DeleteKey(int32_t& p) {
  CheckPosition(p);
  const int32_t size = EntryStride();
  uint8_t* at = EntryPtr(p);
  std::memmove(at, at + size, size_t(KeyCount - p) * size_t(size));
  SetKeyCount(KeyCount - 1);
  p = std::min(p, KeyCount);
  MarkChanged();
}

int32_t TPage::GetSubtreeCount(int32_t n) const {
  if (KeyCount == 0) return 0;
  if (IsLeafPageType(PageType)) return 1;
  CheckPosition(n);
  if (!KeepsCounts()) return 0;  // none stored
  return GetI32(EntryPtr(n) + EntryCountOffset(Info));
}

void TPage::SetSubtreeCount(int32_t n, int32_t count) {
  if (KeyCount == 0 || !KeepsCounts()) return;
  CheckPosition(n);
  PutI32(EntryPtr(n) + EntryCountOffset(Info), count);
  MarkChanged();
}

void TPage::IncSubtreeCount(int32_t n) {
  if (KeyCount == 0 || !KeepsCounts()) return;
  CheckPosition(n);
  uint8_t* p = EntryPtr(n) + EntryCountOffset(Info);
  PutI32(p, int32_t(uint32_t(GetI32(p)) + 1u));
  MarkChanged();
}

void TPage::DecSubtreeCount(int32_t n) {
  if (KeyCount == 0 || !KeepsCounts()) return;
  CheckPosition(n);
  uint8_t* p = EntryPtr(n) + EntryCountOffset(Info);
  PutI32(p, int32_t(uint32_t(GetI32(p)) - 1u));
  MarkChanged();
}

namespace {

// The sum of the subtree counts of the first `count` entries.
int64_t SumCounts(const IndexLayout& layout, const uint8_t* entries, int32_t stride,
                  int32_t count) {
  if (count <= 0) return 0;  // an empty page may have no entry area at all
  const uint8_t* at = entries + EntryCountOffset(layout);
  int64_t total = 0;
  for (int32_t i = 0; i < count; ++i, at += stride) total += GetI32(at);
  return total;
}

}  // namespace

int64_t TPage::GetTotalKeyCount() const {
  if (!IsInnerPageType(PageType)) return KeyCount;
  if (!EntriesFit()) Corrupt();
  if (!KeepsCounts()) return 0;
  return SumCounts(Info, Data.data(), EntryStride(), KeyCount);
}

int64_t TPage::CountKeysBefore(int32_t n) const {
  if (!IsInnerPageType(PageType)) return int64_t(n) - 1;
  if (!EntriesFit()) Corrupt();
  if (!KeepsCounts()) return 0;
  const int32_t count = std::min(n - 1, KeyCount);
  // Every descent that keeps logical numbers sums the counts before its entry in each
  // inner page; the running sums are kept with the page until it changes (a new stamp).
  constexpr int32_t kSummedDirectly = 8;
  if (count <= kSummedDirectly) return SumCounts(Info, Data.data(), EntryStride(), count);
  if (CountSumsStamp != Stamp || CountSums.size() != size_t(KeyCount) + 1) {
    CountSums.resize(size_t(KeyCount) + 1);
    const size_t stride = size_t(EntryStride());
    const uint8_t* at = Data.data() + EntryCountOffset(Info);
    int64_t total = 0;
    CountSums[0] = 0;
    for (int32_t i = 1; i <= KeyCount; ++i, at += stride) {
      total += GetI32(at);
      CountSums[size_t(i)] = total;
    }
    CountSumsStamp = Stamp;
  }
  return CountSums[size_t(count)];
}

int32_t TPage::GetMaxKeys() const {
  const int32_t per = KeepsCounts() ? Info.KeySize + 8 : Info.KeySize + 4;
  return per > 0 ? PayloadBytes / per : 0;
}

bool TPage::IsOverfull() const {
  if (IsCompressedLeaf(Info, PageType)) return PackedSize > PayloadBytes;
  return KeyCount > GetMaxKeys();
}

void TPage::SizeToPayload() {
  Unpack();
  SetDataSize(PayloadBytes);
  Touch();
}

int32_t TPage::CountDuplicates(int32_t a, int32_t b) const {
  if (a == 0) return 0;
  CheckPosition(a);
  CheckPosition(b);
  return CountDuplicateBytes(Info, EntryPtr(a), EntryPtr(b));
}

int32_t TPage::CountTrailing(int32_t n, int32_t d) const {
  CheckPosition(n);
  if (d < 0 || d > Info.KeySize) Corrupt();
  return CountTrailingZeros(Info, EntryPtr(n), d);
}

uint8_t TPage::GetDupCount(int32_t n) const {
  CheckPosition(n);
  if (PackedStride != 0) return 0;  // entries of one size share nothing
  return EntryPtr(n)[EntryDupOffset(Info)];
}

void TPage::SetDupCount(int32_t n, uint8_t count) {
  CheckPosition(n);
  Unpack();  // packed entries have no room for it
  EntryPtr(n)[EntryDupOffset(Info)] = count;
  MarkChanged();
}

uint8_t TPage::GetTrailCount(int32_t n) const {
  CheckPosition(n);
  if (PackedStride != 0) return 0;
  return EntryPtr(n)[EntryTrailOffset(Info)];
}

void TPage::SetTrailCount(int32_t n, uint8_t count) {
  CheckPosition(n);
  Unpack();
  EntryPtr(n)[EntryTrailOffset(Info)] = count;
  MarkChanged();
}

void TPage::UpdateCompressedSize(int32_t n, bool inserted) {
  Touch();
  if (IsCompressedLeaf(Info, PageType)) CheckPosition(n);  // also: every entry fits
  UpdatePackedSize(Info, PageType, Data.data(), KeyCount, n, inserted, PackedSize);
}

void TPage::CalcCompressedSize() {
  Touch();
  if (!IsCompressedLeaf(Info, PageType)) {
    PackedSize = 0;
    return;
  }
  if (!EntriesFit()) Corrupt();
  int32_t total = 0;
  for (int32_t i = 0; i < KeyCount; ++i) total += StoredEntryPackedSize(Info, Data.data(), i);
  PackedSize = total;
}

}  // namespace vizara
