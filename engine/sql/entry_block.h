// TEntryBlock: entries of one fixed size in chunks, numbered in the order they came,
// each with its key bytes at a fixed place; an open-addressing table of entry numbers
// finds them by key. An entry costs its bytes and a few bytes of table, with no
// allocation of its own. It holds the groups and the DISTINCT rows of a SELECT and
// the rows a set operation compares.
//
// A block started with the hash function of its keys keeps a compact table: 4 bytes a
// slot (8 bits of the key's hash and the entry number), filled up to four fifths
// before it grows, where the plain table takes 8 bytes a slot (32 bits of hash) and
// doubles at three quarters. The compact table works out the hashes of its keys again
// as it doubles, and turns into the plain one past the entries its slots can number.
// While small it grows fourfold, so that fewer keys are hashed again. Set operations
// hold short rows by the hundred thousand: their table then takes a third of what the
// plain one takes, and a step of two such results stays in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace vizara {

class TEntryBlock {
 public:
  static constexpr std::size_t kNone = SIZE_MAX;

  // The hash of a key of keySize bytes, as the callers of FindOrAdd and Find give it.
  using THashOf = uint64_t (*)(const uint8_t* key, std::size_t keySize);
  // A hash of any bytes that serves the table: every bit of it depends on every byte,
  // worked out a word at a time.
  static uint64_t HashBytes(const uint8_t* bytes, std::size_t length);

  void Start(std::size_t stride, std::size_t keyOffset, std::size_t keySize,
             THashOf compactBy = nullptr);
  // The entries a compact table numbers before it turns into the plain one (about 16
  // million); tests lower it to reach the turn with few entries.
  static void SetCompactEntries(std::size_t entries);
  bool Started() const { return Stride != 0; }
  uint8_t* At(std::size_t number) const {
    return Chunks[number / PerChunk].get() + (number % PerChunk) * Stride;
  }
  // The number of the entry with the key; when there is none, a new entry with the
  // key and its other bytes unwritten, and added is set.
  std::size_t FindOrAdd(const uint8_t* key, uint64_t hash, bool& added);
  // The number of the entry with the key, or kNone.
  std::size_t Find(const uint8_t* key, uint64_t hash) const;
  std::size_t Count() const { return Entries; }
  std::size_t Bytes() const { return Entries * Stride + SlotCount * SlotBytes; }
  // Bytes, and those the table takes while it grows when the next entry makes it grow
  // (the old table and the new, twice as large, side by side).
  std::size_t PeakBytes() const;
  // Lets the table go, and each chunk once the entries before it are done with.
  void DropTable();
  void Done(std::size_t number);
  void Clear();

 private:
  void Grow();
  // The table's slots now, as Bytes counts them.
  void CountSlots();
  std::size_t FindOrAddCompact(const uint8_t* key, uint64_t hash, bool& added);
  std::size_t FindCompact(const uint8_t* key, uint64_t hash) const;
  // The compact table of twice the slots (or, past its numbers, the plain table) built
  // from the entries' keys.
  void GrowCompact();
  std::size_t NewEntry(const uint8_t* key) {
    if (Entries / PerChunk == Chunks.size()) AddChunk();
    const std::size_t number = Entries++;
    std::memcpy(At(number) + KeyOffset, key, KeySize);
    return number;
  }
  void AddChunk();

  std::size_t Stride = 0;
  std::size_t KeyOffset = 0;
  std::size_t KeySize = 0;
  std::size_t PerChunk = 1;
  std::vector<std::unique_ptr<uint8_t[]>> Chunks;
  std::size_t Entries = 0;
  // Per slot: the high half of the key's hash and the entry number + 1 (0: free).
  std::vector<uint64_t> Slots;
  // The compact table (while HashOf is set): per slot, the low 8 bits of the key's hash
  // in the top byte and the entry number + 1 below (0: free).
  std::vector<uint32_t> Small;
  THashOf HashOf = nullptr;
  std::size_t SlotCount = 0;
  std::size_t SlotBytes = sizeof(uint64_t);
};

}  // namespace vizara
