#include "engine/cursor/deferred_keys.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/cursor/index_keys.h"
#include "platform/byte_codec.h"

namespace vizara {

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
      // The first eight bytes of each key, read as one number, settle nearly every
      // comparison without reaching the keys themselves.
      struct TSortEntry {
        uint64_t Prefix;
        uint32_t Index;
      };
      const std::size_t head = std::min<std::size_t>(8, std::size_t(length));
      std::vector<TSortEntry> entries(count);
      for (std::size_t i = 0; i < count; ++i) {
        uint8_t bytes[8] = {};
        std::memcpy(bytes, base + i * width, head);
        uint64_t prefix = 0;
        for (const uint8_t byte : bytes) prefix = (prefix << 8) | byte;
        entries[i] = {prefix, uint32_t(i)};
      }
      const auto less = [&](const TSortEntry& a, const TSortEntry& b) {
        if (a.Prefix != b.Prefix) return a.Prefix < b.Prefix;
        return std::memcmp(base + a.Index * width + head, base + b.Index * width + head,
                           std::size_t(length) - head) < 0;
      };
      if (!std::is_sorted(entries.begin(), entries.end(), less)) {
        std::sort(entries.begin(), entries.end(), less);
        for (std::size_t i = 0; i < count; ++i) order[i] = entries[i].Index;
      }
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
