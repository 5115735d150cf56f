// The buffers of one cached file by item number: an open-addressing hash table with
// linear probing. Lookups, insertions and removals cost a few probes whatever the
// cache holds, where a sorted array moved every entry behind the place it touched.
//
// The map owns its buffers. Item numbers are 1-based, so 0 marks an empty slot.
//
// REQUIRES: external synchronisation (the owning file's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vizara {

template <class Buffer>
class TBufferMap {
 public:
  int32_t Count() const { return Entries; }
  std::size_t SlotCount() const { return Slots.size(); }

  Buffer* Find(int32_t number) const {
    if (Entries == 0) return nullptr;
    for (std::size_t i = Home(number);; i = (i + 1) & Mask) {
      const Slot& slot = Slots[i];
      if (slot.Number == number) return slot.Item.get();
      if (slot.Number == 0) return nullptr;
    }
  }

  // Starts loading the home slot of a number that is about to be looked up.
  void Prefetch(int32_t number) const {
    if (Entries != 0) __builtin_prefetch(&Slots[Home(number)]);
  }

  // The number must not be in the map yet.
  void Insert(int32_t number, std::unique_ptr<Buffer> item) {
    if ((std::size_t(Entries) + 1) * 4 > Slots.size() * 3) Grow();
    std::size_t i = Home(number);
    while (Slots[i].Number != 0) i = (i + 1) & Mask;
    Slots[i].Number = number;
    Slots[i].Item = std::move(item);
    ++Entries;
  }

  // Puts another buffer in the place of the number's, which it returns; the number
  // must be in the map.
  std::unique_ptr<Buffer> Replace(int32_t number, std::unique_ptr<Buffer> item) {
    std::size_t i = Home(number);
    while (Slots[i].Number != number) i = (i + 1) & Mask;
    Slots[i].Item.swap(item);
    return item;
  }

  // Takes the buffer of the number out of the map; empty when it is not there.
  std::unique_ptr<Buffer> Remove(int32_t number) {
    if (Entries == 0) return nullptr;
    std::size_t i = Home(number);
    while (Slots[i].Number != number) {
      if (Slots[i].Number == 0) return nullptr;
      i = (i + 1) & Mask;
    }
    std::unique_ptr<Buffer> item = std::move(Slots[i].Item);
    Slots[i].Number = 0;
    --Entries;
    // Later members of the probe run move back into the gap, so that every lookup
    // still meets its number before an empty slot.
    std::size_t gap = i;
    for (std::size_t j = (i + 1) & Mask; Slots[j].Number != 0; j = (j + 1) & Mask) {
      const std::size_t home = Home(Slots[j].Number);
      // The entry at j may fill the gap when its home does not lie in (gap, j].
      const bool reachable = gap <= j ? (home > gap && home <= j) : (home > gap || home <= j);
      if (reachable) continue;
      Slots[gap].Number = Slots[j].Number;
      Slots[gap].Item = std::move(Slots[j].Item);
      Slots[j].Number = 0;
      gap = j;
    }
    return item;
  }

  // Gives back the slots of a map that shrank far below its size, as after the large
  // cache of a long transaction was trimmed: the map is rebuilt at most three-eighths
  // full when it is less than a fifth full. (A shrink by just four times kept the
  // table of a 1,000,000-item transaction, 32 MB, under a cache of 144,000 items.)
  void ShrinkToFit() {
    std::size_t size = 16;
    while (std::size_t(Entries) * 4 > size * 3 / 2) size *= 2;
    if (Slots.size() > size * 2) Rebuild(size);
  }

  template <class Visit>
  void ForEach(Visit&& visit) const {
    for (const Slot& slot : Slots) {
      if (slot.Number != 0) visit(slot.Item.get());
    }
  }

 private:
  struct Slot {
    int32_t Number = 0;
    std::unique_ptr<Buffer> Item;
  };

  // Eight consecutive numbers share a home group of eight neighbouring slots, and
  // Fibonacci hashing spreads the groups over the table. A walk through a file, and
  // the victims it frees in the order it cached them, then touch one cache line for
  // several items, where spreading every number of a large cache over the table cost
  // a memory miss per item; groups of numbers that lie apart still land apart.
  static constexpr int kGroupBits = 3;

  std::size_t Home(int32_t number) const {
    const uint32_t value = uint32_t(number);
    const std::size_t group =
        std::size_t((uint64_t(value >> kGroupBits) * 0x9E3779B97F4A7C15ull) >> Shift);
    return ((group << kGroupBits) | (value & ((1u << kGroupBits) - 1))) & Mask;
  }

  void Grow() { Rebuild(Slots.empty() ? 16 : Slots.size() * 2); }

  void Rebuild(std::size_t size) {
    std::vector<Slot> old = std::move(Slots);
    Slots = std::vector<Slot>(size);
    Mask = size - 1;
    // The hash picks one of size / 8 groups.
    Shift = 64 + kGroupBits;
    for (std::size_t s = size; s > 1; s >>= 1) --Shift;
    Entries = 0;
    for (Slot& slot : old) {
      if (slot.Number != 0) Insert(slot.Number, std::move(slot.Item));
    }
  }

  std::vector<Slot> Slots;
  std::size_t Mask = 0;
  int Shift = 64;
  int32_t Entries = 0;
};

}  // namespace vizara
