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

}  // namespace

void TEntryBlock::Start(std::size_t stride, std::size_t keyOffset, std::size_t keySize) {
  Clear();
  Stride = std::max<std::size_t>(stride, 1);
  KeyOffset = keyOffset;
  KeySize = keySize;
  PerChunk = std::max<std::size_t>(kChunkBytes / Stride, 1);
  Slots.assign(kFirstSlots, 0);
}

std::size_t TEntryBlock::FindOrAdd(const uint8_t* key, uint64_t hash, bool& added) {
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
  if (Entries / PerChunk == Chunks.size()) {
    Chunks.push_back(std::make_unique_for_overwrite<uint8_t[]>(PerChunk * Stride));
  }
  const std::size_t number = Entries++;
  std::memcpy(At(number) + KeyOffset, key, KeySize);
  Slots[i] = (uint64_t{tag} << 32) | (number + 1);
  if (TableCrowded(Entries, Slots.size())) Grow();
  added = true;
  return number;
}

std::size_t TEntryBlock::Find(const uint8_t* key, uint64_t hash) const {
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
  const bool grows = !Slots.empty() && TableCrowded(Entries + 1, Slots.size());
  return Bytes() + (grows ? 2 * Slots.size() * sizeof(uint64_t) : 0);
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
}

void TEntryBlock::DropTable() { std::vector<uint64_t>().swap(Slots); }

void TEntryBlock::Done(std::size_t number) {
  if ((number + 1) % PerChunk == 0) Chunks[number / PerChunk].reset();
}

void TEntryBlock::Clear() {
  // Swapped out, so that the memory goes back at once.
  std::vector<std::unique_ptr<uint8_t[]>>().swap(Chunks);
  DropTable();
  Entries = 0;
  Stride = 0;
}

}  // namespace vizara
