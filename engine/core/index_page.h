// Packing of index page entries between the unpacked form kept in memory and the packed
// form stored in a page image.
//
// In memory an entry is K key bytes, the int32 pointer (child page or record number), the
// int32 subtree count, the duplicate-count byte and the trailing-count byte (K + 10 bytes).
// On disk inner pages store key and pointer (and the subtree count unless the index keeps
// none); leaf pages store key and pointer, in compressed indexes with the leading bytes
// shared with the previous key and/or the zero bytes ending the key cut away. In a
// non-unique index the 4-byte RecordID suffix is never cut: the cut zeros are those
// just before it.
//
// The unpacker trusts nothing of the image: every count byte and every length is checked
// against the key size and the bytes left, and a page that does not add up is reported as
// damaged instead of being read past its end.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/buffered_file.h"
#include "engine/core/index_format.h"
#include "platform/byte_codec.h"

namespace vizara {

// What a page needs of its index to read and write its entries.
struct IndexLayout {
  int32_t KeySize = 0;
  bool Unique = false;
  bool NoCounts = false;
  uint8_t Compression = kCompressNone;
};

inline int32_t IndexEntrySize(const IndexLayout& layout) {
  return layout.KeySize + kIndexEntryExtra;
}

// Offsets inside one unpacked entry.
inline int32_t EntryPointerOffset(const IndexLayout& l) { return l.KeySize; }
inline int32_t EntryCountOffset(const IndexLayout& l) { return l.KeySize + 4; }
inline int32_t EntryDupOffset(const IndexLayout& l) { return l.KeySize + 8; }
inline int32_t EntryTrailOffset(const IndexLayout& l) { return l.KeySize + 9; }

inline bool IsCompressedLeaf(const IndexLayout& layout, uint8_t pageType) {
  return IsLeafPageType(pageType) && layout.Compression != kCompressNone;
}

// Leading bytes the two keys share, at most 254; 0 without a previous key.
int32_t CountDuplicateBytes(const IndexLayout& layout, const uint8_t* previousKey,
                            const uint8_t* key);
// Zero bytes that can be cut from the key when its first d bytes are already shared.
int32_t CountTrailingZeros(const IndexLayout& layout, const uint8_t* key, int32_t d);
// Packed size of one leaf entry of a compressed index with the given counts.
int32_t CompressedEntrySize(const IndexLayout& layout, int32_t d, int32_t t);
// Packed size of one entry of an inner or uncompressed leaf page.
int32_t PlainEntrySize(const IndexLayout& layout, uint8_t pageType);

// Computes the count bytes of entry `index` (0-based) against entry index - 1 as the
// packer would write them, and stores them in the entry.
void ComputeEntryCounts(const IndexLayout& layout, uint8_t* entries, int32_t index);
// Packed size of entry `index` from its stored count bytes.
int32_t StoredEntryPackedSize(const IndexLayout& layout, const uint8_t* entries, int32_t index);

// Keeps packedSize right around one insertion (after entry `position`, 1-based, was
// inserted) or one removal (before entry `position` is removed), updating the count
// bytes of the entry and of its successor, whose predecessor changes. Pages that are not
// compressed leaves get 0.
void UpdatePackedSize(const IndexLayout& layout, uint8_t pageType, uint8_t* entries,
                      int32_t keyCount, int32_t position, bool inserted, int32_t& packedSize);

// Bytes the packed entries of a page occupy; stores the count bytes of compressed leaf
// entries on the way, so the entries agree with what is packed.
int32_t MeasurePackedEntries(const IndexLayout& layout, uint8_t pageType, uint8_t* entries,
                             int32_t keyCount);

// Packs keyCount entries into out. Returns the bytes written, or -1 when they would not
// fit in capacity (nothing past capacity is touched).
int32_t PackIndexEntries(const IndexLayout& layout, uint8_t pageType, uint8_t* entries,
                         int32_t keyCount, uint8_t* out, int32_t capacity);

// Unpacks keyCount entries from `in` (size bytes available) into entries, which must hold
// keyCount x (K + 10) bytes. Returns the bytes consumed, or -1 when the image is damaged.
int32_t UnpackIndexEntries(const IndexLayout& layout, uint8_t pageType, const uint8_t* in,
                           int32_t size, int32_t keyCount, uint8_t* entries);

// The largest key count an image of `payload` bytes can possibly hold for this layout;
// a stored key count above it is damage, and checking it first keeps a damaged count
// from sizing a huge buffer.
int32_t MaxStorableKeys(const IndexLayout& layout, uint8_t pageType, int32_t payload);

class TIndexDefinitions;
class TIndexBlobTable;

// One index page in the cache. Data holds the entries unpacked (key count x (K + 10)
// bytes, in key order) or, for a raw page, the payload as it stands. A page loaded with
// entries of a fixed packed size (an inner page, or a leaf of an index without
// compression) keeps them as the image stores them: reads, searches and the changes of
// keys, pointers and counts work on the packed entries in place, so a load and a save
// copy the entry area once instead of converting every entry. A change of page type,
// the count bytes of compressed entries and UnpackedEntries unpack them. The index
// information (K, unique, counts kept, compression) is taken from the descriptor of the
// page's slot when the buffer is cleared, so a page is always cleared with its slot
// before its image is loaded. Positions are 1-based; a position outside the page is an
// inconsistent index and raises 8965.
class TPage : public TBuffer {
 public:
  // definitions give the slot descriptors; table the cipher (may be null: plain).
  // payload is the page size - 13; with an owner it is the owner's PayloadSize.
  TPage(TBufferedFile* owner, const TIndexDefinitions* definitions, TIndexBlobTable* table,
        int32_t payload);

  void Assign(const TBuffer& other) override;
  void Clear(int32_t slot) override;
  // A damaged image raises 8965.
  void Load(const uint8_t* image) override;
  // A page whose entries do not fit raises 8965 rather than writing past the image.
  void Save(uint8_t* image) override;
  // Of a page whose file image is known (not enciphered, not raw): up to the end of
  // the longer of its entry areas, the file's and the new; of an inner page, only the
  // bytes that differ from the file's image (a subtree count, typically).
  void SavedChangedSpan(const uint8_t* image, int32_t imageSize, int32_t& from,
                        int32_t& to) override;
  void SetSynced(bool synced) override;
  bool SizedFor(int32_t payload) const override { return payload == PayloadBytes; }

  uint8_t GetPageType() const { return PageType; }
  void SetPageType(uint8_t type);
  int32_t GetKeyCount() const { return KeyCount; }
  void SetKeyCount(int32_t count);
  int32_t GetPriorPage() const { return PriorPage; }
  void SetPriorPage(int32_t page);
  int32_t GetNextPage() const { return NextPage; }
  void SetNextPage(int32_t page);
  int32_t GetCompressedSize() const { return PackedSize; }

  const uint8_t* GetEntry(int32_t n) const;
  const uint8_t* GetEntryKey(int32_t n) const { return GetEntry(n); }
  // The unpacked entries, entry 1 first, EntryStride bytes apart: a search that visits
  // many entries checks the page once here (8965 when its entries do not fit) instead
  // of once per entry, and then stays within positions 1..key count.
  const uint8_t* CheckedEntries() const;
  int32_t EntryStride() const { return PackedStride != 0 ? PackedStride : IndexEntrySize(Info); }
  // The entries unpacked (unpacking them first if the page keeps them packed), for a
  // caller that reads or writes Data in that form.
  uint8_t* UnpackedEntries();
  bool KeepsPackedEntries() const { return PackedStride != 0; }
  int32_t GetEntryPointer(int32_t n) const;
  void SetEntryPointer(int32_t n, int32_t value);
  void SetEntryKey(const uint8_t* key, int32_t n);
  // p: 0-based insertion index in, the new entry's 1-based position out.
  void InsertKey(const uint8_t* key, int32_t& p);
  // p: the entry to remove in, clamped to the new key count out.
  void DeleteKey(int32_t& p);
  // For a build from the leaves up: puts an entry after the last one, with its pointer
  // and (kept by an inner page) subtree count, as InsertKey, SetEntryPointer,
  // SetSubtreeCount and UpdateCompressedSize would. False, with the page holding what it
  // held, when the entry would make the page overfull.
  bool AppendEntry(const uint8_t* key, int32_t pointer, int32_t count);
  // AppendEntry(entries[i], record number, 0) for a leaf, for as many entries in turn as
  // the page takes: each entry is its key, with its record number (4 bytes, little-endian)
  // pointerAt bytes on. Returns how many went in; the first one refused leaves the page
  // holding the ones before it. The page is checked and changed once per call, not per
  // entry.
  int32_t AppendLeafEntries(const uint8_t* const* entries, int32_t count, std::size_t pointerAt);
  int32_t GetSubtreeCount(int32_t n) const;
  void SetSubtreeCount(int32_t n, int32_t count);
  void IncSubtreeCount(int32_t n);
  void DecSubtreeCount(int32_t n);
  int64_t GetTotalKeyCount() const;
  int64_t CountKeysBefore(int32_t n) const;
  int32_t GetMaxKeys() const;
  bool IsOverfull() const;
  void SizeToPayload();
  int32_t CountDuplicates(int32_t a, int32_t b) const;
  int32_t CountTrailing(int32_t n, int32_t d) const;
  uint8_t GetDupCount(int32_t n) const;
  void SetDupCount(int32_t n, uint8_t count);
  uint8_t GetTrailCount(int32_t n) const;
  void SetTrailCount(int32_t n, uint8_t count);
  void UpdateCompressedSize(int32_t n, bool inserted);
  void CalcCompressedSize();
  // Packs into the entry area of an image (payload bytes); returns the bytes used.
  int32_t PackKeys(uint8_t* entryArea);
  void UnpackKeys(const uint8_t* entryArea);

  const IndexLayout& Layout() const { return Info; }
  int32_t Payload() const { return PayloadBytes; }

  // Content stamps tell a page copy that is still current from one that may not be.
  // Every change made through these operations (Clear, Load, Assign, Save and every
  // setter included) gives the page a new stamp from a clock of the process; whoever
  // writes Data or the header fields directly calls Touch afterwards. Assign records the
  // stamp of its source, so IsCopyOf is True while neither page changed since.
  void Touch();
  bool IsCopyOf(const TPage& page) const;
  // The page's stamp now: while the page keeps it, its content is what it was.
  uint64_t ContentStamp() const { return Stamp; }
  // The last stamp handed out in the process: while it stays the same, no page changed.
  static uint64_t ContentClock();

  uint8_t PageType = 0;
  int32_t KeyCount = 0;
  int32_t PriorPage = 0;
  int32_t NextPage = 0;
  int32_t PackedSize = 0;
  IndexLayout Info;

 private:
  [[noreturn]] void Corrupt() const;
  void MarkChanged() {
    Changed = true;
    Touch();
  }
  uint8_t* EntryPtr(int32_t n);
  const uint8_t* EntryPtr(int32_t n) const;
  bool EntriesFit() const;
  // Unpacks entries kept packed, in place; nothing to do for unpacked ones.
  void Unpack();
  void CheckPosition(int32_t n) const;
  bool KeepsCounts() const { return IsInnerPageType(PageType) && !Info.NoCounts; }

  bool Enciphered() const;
  void ForgetFileImage() {
    SyncedEnd = -1;
    InnerImage.clear();
  }

  const TIndexDefinitions* Definitions;
  TIndexBlobTable* CipherTable;
  int32_t PayloadBytes;
  // The size of one entry while Data keeps the entries as the image packs them (every
  // entry the same size); 0 while they are unpacked.
  int32_t PackedStride = 0;
  // Where the header and packed entries of the image last loaded or saved end.
  int32_t ImageEnd = 0;
  // The file holds the image last loaded or saved, which ended at SyncedEnd, and
  // zeros after it; -1 when that is not known (a new, cleared or copied page).
  int32_t SyncedEnd = -1;
  // Of an inner page, the bytes [0, ImageEnd) of the image last loaded or saved
  // (empty for other pages): a change of subtree counts writes only what differs.
  std::vector<uint8_t> InnerImage;
  uint64_t Stamp = 0;
  uint64_t CopiedFrom = 0;  // the source's stamp when this page was assigned from it
  // Running sums of the subtree counts of an inner page (element i: entries 1..i), valid
  // while CountSumsStamp is the page's stamp.
  mutable std::vector<int64_t> CountSums;
  mutable uint64_t CountSumsStamp = 0;
};

}  // namespace vizara
