#include "engine/sql/entry_block.h"

#include <algorithm>
#include <cstring>

namespace vizara {

namespace {

// Entries are allocated this many bytes at a time; a holder may pass its bound by less
// than one chunk.
constexpr std::size_t kChunkBytes = std::size_t{64} << 10;
// The tables start with this many slots and double when three quarters are taken.
constexpr std::size_t kFirstSlots = 64;

bool TableCrowded(std::size_t taken, std::size_t slots) { return taken * 4 > slots * 3; }

// A compact slot's tag stays apart from the hash bits that place it (those from bit 32
// up), so that the slots a probe passes over mostly differ in it.
constexpr uint32_t kNumberBits = 24;
constexpr uint32_t kNumberMask = (uint32_t{1} << kNumberBits) - 1;
// Entry numbers + 1 a compact slot holds.
constexpr std::size_t kCompactEntries = kNumberMask;
std::size_t CompactEntries = kCompactEntries;

bool CompactCrowded(std::size_t taken, std::size_t slots) { return taken * 5 > slots * 4; }
// A compact table of fewer slots grows fourfold (it takes 64 KB then).
constexpr std::size_t kCompactFourfold = std::size_t{1} << 14;

uint32_t CompactTag(uint64_t hash) { return static_cast<uint32_t>(hash & 0xff) << kNumberBits; }

std::size_t CompactHome(uint64_t hash, std::size_t mask) {
  return static_cast<std::size_t>(hash >> 32) & mask;
}

}  // namespace

uint64_t TEntryBlock::HashBytes(const uint8_t* bytes, std::size_t length) {
  constexpr uint64_t kSpread = 0xFF51AFD7ED558CCDull;
  uint64_t hash = 0x9E3779B97F4A7C15ull ^ length;
  const auto mix = [&hash](uint64_t word) {
    hash = (hash ^ word) * kSpread;
    hash ^= hash >> 32;
  };
  std::size_t at = 0;
  for (; at + 8 <= length; at += 8) {
    uint64_t word = 0;
    std::memcpy(&word, bytes + at, 8);
    mix(word);
  }
  if (at < length) {
    // The last word ends at the last byte, over bytes taken already where the bytes
    // are longer than a word: every key of one length is read alike.
    uint64_t tail = 0;
    if (length >= 8) {
      std::memcpy(&tail, bytes + length - 8, 8);
    } else {
      std::memcpy(&tail, bytes, length);
    }
    mix(tail);
  }
  // The table takes its slot from the high half and a tag from the low byte: both
  // are mixed from the whole.
  hash ^= hash >> 33;
  hash *= 0xC4CEB9FE1A85EC53ull;
  return hash ^ (hash >> 33);
}

void TEntryBlock::Start(std::size_t stride, std::size_t keyOffset, std::size_t keySize,
                        THashOf compactBy) {
  Clear();
  Stride = std::max<std::size_t>(stride, 1);
  KeyOffset = keyOffset;
  KeySize = keySize;
  PerChunk = std::max<std::size_t>(kChunkBytes / Stride, 1);
  HashOf = compactBy;
  if (HashOf != nullptr) {
    Small.assign(kFirstSlots, 0);
  } else {
    Slots.assign(kFirstSlots, 0);
  }
  CountSlots();
}

void TEntryBlock::CountSlots() {
  SlotBytes = HashOf != nullptr ? sizeof(uint32_t) : sizeof(uint64_t);
  SlotCount = HashOf != nullptr ? Small.size() : Slots.size();
}

void TEntryBlock::SetCompactEntries(std::size_t entries) {
  CompactEntries = std::min(std::max<std::size_t>(entries, 1), kCompactEntries);
}

void TEntryBlock::AddChunk() {
  Chunks.push_back(std::make_unique_for_overwrite<uint8_t[]>(PerChunk * Stride));
}

std::size_t TEntryBlock::FindOrAddCompact(const uint8_t* key, uint64_t hash, bool& added) {
  const uint32_t tag = CompactTag(hash);
  const std::size_t mask = Small.size() - 1;
  std::size_t i = CompactHome(hash, mask);
  for (;; i = (i + 1) & mask) {
    const uint32_t slot = Small[i];
    if (slot == 0) break;
    if ((slot & ~kNumberMask) != tag) continue;
    const std::size_t number = (slot & kNumberMask) - 1;
    if (std::memcmp(At(number) + KeyOffset, key, KeySize) == 0) {
      added = false;
      return number;
    }
  }
  const std::size_t number = NewEntry(key);
  Small[i] = tag | static_cast<uint32_t>(number + 1);
  if (CompactCrowded(Entries, Small.size()) || Entries >= CompactEntries) GrowCompact();
  added = true;
  return number;
}

std::size_t TEntryBlock::FindCompact(const uint8_t* key, uint64_t hash) const {
  const uint32_t tag = CompactTag(hash);
  const std::size_t mask = Small.size() - 1;
  for (std::size_t i = CompactHome(hash, mask);; i = (i + 1) & mask) {
    const uint32_t slot = Small[i];
    if (slot == 0) return kNone;
    if ((slot & ~kNumberMask) != tag) continue;
    const std::size_t number = (slot & kNumberMask) - 1;
    if (std::memcmp(At(number) + KeyOffset, key, KeySize) == 0) return number;
  }
}

void TEntryBlock::GrowCompact() {
  // The slots keep too few bits of each hash to place it anew: the keys are hashed
  // again, in the order the entries came.
  if (Entries >= CompactEntries) {
    std::vector<uint32_t>().swap(Small);
    std::size_t size = kFirstSlots;
    while (TableCrowded(Entries, size)) size *= 2;
    Slots.assign(size, 0);
    const std::size_t mask = size - 1;
    for (std::size_t number = 0; number < Entries; ++number) {
      const uint64_t hash = HashOf(At(number) + KeyOffset, KeySize);
      const auto tag = static_cast<uint32_t>(hash >> 32);
      std::size_t i = tag & mask;
      while (Slots[i] != 0) i = (i + 1) & mask;
      Slots[i] = (uint64_t{tag} << 32) | (number + 1);
    }
    HashOf = nullptr;
    CountSlots();
    return;
  }
  std::vector<uint32_t> slots(Small.size() * (Small.size() < kCompactFourfold ? 4 : 2), 0);
  const std::size_t mask = slots.size() - 1;
  for (std::size_t number = 0; number < Entries; ++number) {
    const uint64_t hash = HashOf(At(number) + KeyOffset, KeySize);
    std::size_t i = CompactHome(hash, mask);
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = CompactTag(hash) | static_cast<uint32_t>(number + 1);
  }
  Small.swap(slots);
  CountSlots();
}

std::size_t TEntryBlock::FindOrAdd(const uint8_t* key, uint64_t hash, bool& added) {
  if (HashOf != nullptr) return FindOrAddCompact(key, hash, added);
  const auto tag = static_cast<uint32_t>(hash >> 32);
  const std::size_t mask = Slots.size() - 1;
  std::size_t i = tag & mask;
  for (;; i = (i + 1) & mask) {
    const uint64_t slot = Slots[i];
    if (slot == 0) break;
    if (static_cast<uint32_t>(slot >> 32) != tag) continue;
    const std::size_t number = static_cast<uint32_t>(slot) - 1;
    if (std::memcmp(At(number) + KeyOffset, key, KeySize) == 0) {
      added = false;
      return number;
    }
  }
  const std::size_t number = NewEntry(key);
  Slots[i] = (uint64_t{tag} << 32) | (number + 1);
  if (TableCrowded(Entries, Slots.size())) Grow();
  added = true;
  return number;
}

std::size_t TEntryBlock::Find(const uint8_t* key, uint64_t hash) const {
  if (HashOf != nullptr) return Small.empty() ? kNone : FindCompact(key, hash);
  if (Slots.empty()) return kNone;
  const auto tag = static_cast<uint32_t>(hash >> 32);
  const std::size_t mask = Slots.size() - 1;
  for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
    const uint64_t slot = Slots[i];
    if (slot == 0) return kNone;
    if (static_cast<uint32_t>(slot >> 32) != tag) continue;
    const std::size_t number = static_cast<uint32_t>(slot) - 1;
    if (std::memcmp(At(number) + KeyOffset, key, KeySize) == 0) return number;
  }
}

std::size_t TEntryBlock::PeakBytes() const {
  if (HashOf != nullptr) {
    const bool grows = SlotCount != 0 && CompactCrowded(Entries + 1, SlotCount);
    const std::size_t times = SlotCount < kCompactFourfold ? 4 : 2;
    return Bytes() + (grows ? times * SlotCount * SlotBytes : 0);
  }
  const bool grows = SlotCount != 0 && TableCrowded(Entries + 1, SlotCount);
  return Bytes() + (grows ? 2 * SlotCount * SlotBytes : 0);
}

void TEntryBlock::Grow() {
  std::vector<uint64_t> slots(Slots.size() * 2, 0);
  const std::size_t mask = slots.size() - 1;
  for (const uint64_t slot : Slots) {
    if (slot == 0) continue;
    std::size_t i = static_cast<uint32_t>(slot >> 32) & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = slot;
  }
  Slots.swap(slots);
  CountSlots();
}

void TEntryBlock::DropTable() {
  std::vector<uint64_t>().swap(Slots);
  std::vector<uint32_t>().swap(Small);
  SlotCount = 0;
}

void TEntryBlock::Done(std::size_t number) {
  if ((number + 1) % PerChunk == 0) Chunks[number / PerChunk].reset();
}

void TEntryBlock::Clear() {
  // Swapped out, so that the memory goes back at once.
  std::vector<std::unique_ptr<uint8_t[]>>().swap(Chunks);
  DropTable();
  Entries = 0;
  Stride = 0;
  HashOf = nullptr;
}

}  // namespace vizara
