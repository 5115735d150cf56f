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
  uint64_t prefix = 0;
  const int32_t taken = std::min<int32_t>(length, 8);
  for (int32_t i = 0; i < taken; ++i) prefix = (prefix << 8) | key[i];
  return prefix << (8 * (8 - taken));
}

// Sorts the entries of keys compared as bytes: by a number made of their first bytes,
// and by the rest of the key only where those are equal. Keys that differ early (a
// record hash, a first integer field) then sort as numbers, without a call per
// comparison.
void SortByPrefix(const uint8_t* base, std::size_t width, int32_t length,
                  std::vector<uint32_t>& order) {
  struct TEntry {
    uint64_t Prefix;
    uint32_t Index;
  };
  std::vector<TEntry> entries(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    entries[i] = {KeyPrefix(base + std::size_t(order[i]) * width, length), order[i]};
  }
  const std::size_t rest = length > 8 ? std::size_t(length - 8) : 0;
  const auto less = [&](const TEntry& a, const TEntry& b) {
    if (a.Prefix != b.Prefix) return a.Prefix < b.Prefix;
    if (rest == 0) return false;
    return std::memcmp(base + std::size_t(a.Index) * width + 8,
                       base + std::size_t(b.Index) * width + 8, rest) < 0;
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
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = entries[i].Index;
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
    Slots[std::size_t(slot)].KeyLength = length;
  }
}

TDeferredKeys::TDeferredKeys(TDataCursor& cursor, TOneSlot only, std::size_t batchBytes)
    : Cursor(cursor), BatchBytes(batchBytes) {
  if (only.Slot < 0 || only.Slot >= kIndexSlotCount) return;
  const int32_t length = cursor.KeyDescriptionOf(uint8_t(only.Slot))->KeyLength;
  if (length <= 0) return;
  Held[std::size_t(only.Slot)] = true;
  Slots[std::size_t(only.Slot)].KeyLength = length;
}

TDeferredKeys::~TDeferredKeys() = default;

void TDeferredKeys::Drop() {
  for (TSlotKeys& keys : Slots) keys.Entries.clear();
  Bytes = 0;
}

void TDeferredKeys::Add(int32_t slot, const uint8_t* key, int32_t recordNumber) {
  TSlotKeys& keys = Slots[std::size_t(slot)];
  std::array<uint8_t, 4> number{};
  PutLE<int32_t>(number.data(), recordNumber);
  keys.Entries.insert(keys.Entries.end(), key, key + keys.KeyLength);
  keys.Entries.insert(keys.Entries.end(), number.begin(), number.end());
  Bytes += std::size_t(keys.KeyLength) + 4;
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
  std::vector<uint32_t> order;
  for (int32_t slot = 0; slot < kIndexSlotCount; ++slot) {
    TSlotKeys& keys = Slots[std::size_t(slot)];
    if (keys.Entries.empty()) continue;
    const std::size_t width = std::size_t(keys.KeyLength) + 4;
    const std::size_t count = keys.Entries.size() / width;
    order.resize(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = uint32_t(i);
    const std::shared_ptr<const TKeyDescription> description =
        Cursor.KeyDescriptionOf(uint8_t(slot));
    const uint8_t* base = keys.Entries.data();
    const int32_t length = keys.KeyLength;
    // Keys that came in key order (a result built along its own order) stay as they
    // are: one pass that finds them in order is cheaper than sorting them.
    if (count < 2) {
      // One key is in order.
    } else if (description->ByteOrder) {
      const auto less = [&](uint32_t a, uint32_t b) {
        return std::memcmp(base + a * width, base + b * width, std::size_t(length)) < 0;
      };
      if (!std::is_sorted(order.begin(), order.end(), less)) SortByPrefix(base, width, length, order);
    } else {
      const auto less = [&](uint32_t a, uint32_t b) {
        return CompareKeys(*description, base + a * width, base + b * width, length) < 0;
      };
      if (!std::is_sorted(order.begin(), order.end(), less)) {
        std::sort(order.begin(), order.end(), less);
      }
    }
    Cursor.SelectIndexSlot(uint8_t(slot));
    if (Cursor.GetRootPage(slot) == 0) {
      // An empty index is built from the leaves up; an equal pair of keys is refused
      // as an insert would refuse the second.
      std::size_t at = 0;
      Cursor.BuildIndexFromSorted(
          *description, [&](const uint8_t*& key, int32_t& recordNumber) {
            if (at == order.size()) return false;
            const uint8_t* entry = base + std::size_t(order[at]) * width;
            if (at > 0 && CompareKeys(*description, key, entry, length) == 0) {
              RaiseKeyViolation(*description, Cursor.Context());
            }
            key = entry;
            recordNumber = GetLE<int32_t>(entry + length);
            ++at;
            return true;
          });
    } else {
      for (const uint32_t i : order) {
        const uint8_t* entry = base + i * width;
        Cursor.InsertKey(entry, GetLE<int32_t>(entry + length));
      }
    }
    keys.Entries.clear();
  }
  Bytes = 0;
}

}  // namespace vizara
