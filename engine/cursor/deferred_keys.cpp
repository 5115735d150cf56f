#include "engine/cursor/deferred_keys.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/cursor/index_keys.h"
#include "platform/byte_codec.h"

namespace vizara {

namespace {

// The first (up to) eight bytes of a key as a number that orders as the bytes do.
uint64_t KeyPrefix(const uint8_t* key, int32_t length) {
  if (length >= 8) {
    uint64_t word = 0;
    std::memcpy(&word, key, 8);
    return __builtin_bswap64(word);
  }
  uint64_t prefix = 0;
  for (int32_t i = 0; i < length; ++i) prefix = (prefix << 8) | key[i];
  return length > 0 ? prefix << (8 * (8 - length)) : 0;
}

// A key of a batch as the sort of keys compared as bytes sees it. Packed to twelve
// bytes: the sort holds one per key beside the batch it sorts, at its largest.
#pragma pack(push, 4)
struct TPrefixEntry {
  uint64_t Prefix;
  uint32_t Index;
};
#pragma pack(pop)
static_assert(sizeof(TPrefixEntry) == 12);

// The entries of keys compared as bytes (entry i at at(i)), in key order: by a
// number made of their first bytes, and by the rest of the key only where those are
// equal. Keys that differ early (a record hash, a first integer field) then sort as
// numbers, without a call per comparison.
template <class EntryAt>
std::vector<TPrefixEntry> SortByPrefix(EntryAt at, std::size_t count, int32_t length) {
  std::vector<TPrefixEntry> entries(count);
  for (std::size_t i = 0; i < count; ++i) {
    entries[i].Prefix = KeyPrefix(at(i), length);
    entries[i].Index = uint32_t(i);
  }
  const std::size_t rest = length > 8 ? std::size_t(length - 8) : 0;
  const auto less = [&](const TPrefixEntry& a, const TPrefixEntry& b) {
    const uint64_t prefixA = a.Prefix;
    const uint64_t prefixB = b.Prefix;
    if (prefixA != prefixB) return prefixA < prefixB;
    if (rest == 0) return false;
    return std::memcmp(at(a.Index) + 8, at(b.Index) + 8, rest) < 0;
  };
  // Keys that came in a few ascending runs (the rows of a result, then those of the
  // next member of a set operation) are merged run by run instead of sorted.
  constexpr std::size_t kMergedRuns = 8;
  std::vector<std::size_t> runs{0};
  for (std::size_t i = 1; i < entries.size() && runs.size() <= kMergedRuns; ++i) {
    if (less(entries[i], entries[i - 1])) runs.push_back(i);
  }
  if (runs.size() > kMergedRuns) {
    std::sort(entries.begin(), entries.end(), less);
  } else {
    for (std::size_t run = 1; run < runs.size(); ++run) {
      const std::size_t end = run + 1 < runs.size() ? runs[run + 1] : entries.size();
      std::inplace_merge(entries.begin(), entries.begin() + std::ptrdiff_t(runs[run]),
                         entries.begin() + std::ptrdiff_t(end), less);
    }
  }
  return entries;
}

}  // namespace

TDeferredKeys::TDeferredKeys(TDataCursor& cursor, std::size_t batchBytes, bool withPrimary)
    : Cursor(cursor), BatchBytes(batchBytes) {
  const int32_t count = std::min(cursor.GetIndexCount(), kMaxSecondaryIndexes);
  for (int32_t slot = withPrimary ? 0 : 1; slot <= count; ++slot) {
    if (slot > 0 && cursor.IsUniqueIndex(slot)) continue;
    const int32_t length = cursor.KeyDescriptionOf(uint8_t(slot))->KeyLength;
    if (length <= 0) continue;
    Held[std::size_t(slot)] = true;
    Slots[std::size_t(slot)].Take(length);
  }
}

TDeferredKeys::TDeferredKeys(TDataCursor& cursor, TOneSlot only, std::size_t batchBytes)
    : Cursor(cursor), BatchBytes(batchBytes) {
  if (only.Slot < 0 || only.Slot >= kIndexSlotCount) return;
  const int32_t length = cursor.KeyDescriptionOf(uint8_t(only.Slot))->KeyLength;
  if (length <= 0) return;
  Held[std::size_t(only.Slot)] = true;
  Slots[std::size_t(only.Slot)].Take(length);
}

TDeferredKeys::~TDeferredKeys() = default;

void TDeferredKeys::Drop() {
  for (TSlotKeys& keys : Slots) keys.Clear();
  Bytes = 0;
}

void TDeferredKeys::TSlotKeys::Take(int32_t keyLength) {
  // About 16 KB a block: a small result's batch stays small.
  constexpr std::size_t kBlockBytes = 16 * 1024;
  KeyLength = keyLength;
  Width = std::size_t(keyLength) + 4;
  BlockShift = 0;
  while ((std::size_t(2) << BlockShift) * Width <= kBlockBytes) ++BlockShift;
}

void TDeferredKeys::Add(int32_t slot, const uint8_t* key, int32_t recordNumber) {
  TSlotKeys& keys = Slots[std::size_t(slot)];
  const std::size_t perBlock = std::size_t(1) << keys.BlockShift;
  if ((keys.Count & (perBlock - 1)) == 0 && (keys.Count >> keys.BlockShift) == keys.Blocks.size()) {
    keys.Blocks.push_back(std::make_unique_for_overwrite<uint8_t[]>(perBlock * keys.Width));
  }
  uint8_t* entry = keys.Entry(keys.Count);
  const std::size_t length = std::size_t(keys.KeyLength);
  std::memcpy(entry, key, length);
  PutLE<int32_t>(entry + length, recordNumber);
  ++keys.Count;
  Bytes += keys.Width;
}

void TDeferredKeys::Flush() {
  if (Bytes == 0) return;
  const uint8_t savedSlot = Cursor.IndexSlot;
  struct RestoreSlot {
    TDataCursor& C;
    uint8_t Slot;
    ~RestoreSlot() {
      try {
        C.SelectIndexSlot(Slot);
      } catch (...) {
      }
    }
  } restore{Cursor, savedSlot};
  for (int32_t slot = 0; slot < kIndexSlotCount; ++slot) {
    TSlotKeys& keys = Slots[std::size_t(slot)];
    if (keys.Count == 0) continue;
    const std::size_t count = keys.Count;
    const std::shared_ptr<const TKeyDescription> description =
        Cursor.KeyDescriptionOf(uint8_t(slot));
    const int32_t length = keys.KeyLength;
    const auto at = [&keys](std::size_t i) -> const uint8_t* { return keys.Entry(i); };
    // The entries in key order: as they are when they came in key order (a result
    // built along its own order: one pass that finds them in order is cheaper than
    // sorting them), else through the sorted indexes of one of these.
    std::vector<TPrefixEntry> byPrefix;
    std::vector<uint32_t> order;
    bool inOrder = true;
    for (std::size_t i = 1; i < count && inOrder; ++i) {
      inOrder = description->ByteOrder
                    ? std::memcmp(at(i - 1), at(i), std::size_t(length)) <= 0
                    : CompareKeys(*description, at(i - 1), at(i), length) <= 0;
    }
    if (inOrder) {
      // Taken as they are.
    } else if (description->ByteOrder) {
      byPrefix = SortByPrefix(at, count, length);
    } else {
      order.resize(count);
      for (std::size_t i = 0; i < count; ++i) order[i] = uint32_t(i);
      std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return CompareKeys(*description, at(a), at(b), length) < 0;
      });
    }
    const auto entry = [&](std::size_t k) {
      if (!byPrefix.empty()) return at(byPrefix[k].Index);
      if (!order.empty()) return at(order[k]);
      return at(k);
    };
    Cursor.SelectIndexSlot(uint8_t(slot));
    if (Cursor.GetRootPage(slot) == 0) {
      // An empty index is built from the leaves up; an equal pair of keys is refused
      // as an insert would refuse the second.
      std::size_t next = 0;
      Cursor.BuildIndexFromSorted(
          *description, [&](const uint8_t*& key, int32_t& recordNumber) {
            if (next == count) return false;
            const uint8_t* item = entry(next);
            if (next > 0 && CompareKeys(*description, key, item, length) == 0) {
              RaiseKeyViolation(*description, Cursor.Context());
            }
            key = item;
            recordNumber = GetLE<int32_t>(item + length);
            ++next;
            return true;
          });
    } else {
      for (std::size_t k = 0; k < count; ++k) {
        const uint8_t* item = entry(k);
        Cursor.InsertKey(item, GetLE<int32_t>(item + length));
      }
    }
    // The slot's batch goes before the next slot's sort and pages: the flush holds
    // one slot's keys at a time beside what it builds.
    keys.Clear();
  }
  Bytes = 0;
}

}  // namespace vizara
