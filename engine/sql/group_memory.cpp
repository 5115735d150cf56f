#include "engine/sql/group_memory.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>

#include "engine/core/data_types.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/index_keys.h"
#include "engine/sql/data_query.h"

namespace vizara {

namespace {

// Bytes of groups and kept rows held in memory for one statement, like the rows a join
// holds.
std::atomic<std::size_t> MemoryLimit{std::size_t{64} << 20};

// The groups are allocated this many bytes at a time; the holder may pass its bound
// by less than one chunk.
constexpr std::size_t kChunkBytes = std::size_t{64} << 10;
// The tables start with this many slots and double when three quarters are taken.
constexpr std::size_t kFirstSlots = 64;

bool TableCrowded(std::size_t taken, std::size_t slots) { return taken * 4 > slots * 3; }

}  // namespace

std::size_t TGroupMemory::Limit() { return MemoryLimit.load(std::memory_order_relaxed); }

void TGroupMemory::SetLimit(std::size_t bytes) {
  MemoryLimit.store(bytes, std::memory_order_relaxed);
}

TGroupMemory::TGroupMemory(TDataCursor& result) : Result(result) {}

TGroupMemory::~TGroupMemory() = default;

bool TGroupMemory::CanHoldDistinct(TDataCursor& result) { return !result.RemoteSession; }

bool TGroupMemory::CanHoldGroups(TDataQuery& query, TDataCursor& result) {
  if (result.RemoteSession || result.GetBlobFieldCount() != 0) return false;
  if (result.GetLocaleID() == 0) return true;
  // Under a locale, text keys of different bytes can still be the same key.
  for (const auto& item : query.Parsed().GroupByItems) {
    if (result.GetFieldDef(item->ColumnNumber).DataType == kTypeString) return false;
  }
  return true;
}

// ---- The entry block ----

void TGroupMemory::TEntryBlock::Start(std::size_t stride, std::size_t keyOffset,
                                      std::size_t keySize) {
  Clear();
  Stride = std::max<std::size_t>(stride, 1);
  KeyOffset = keyOffset;
  KeySize = keySize;
  PerChunk = std::max<std::size_t>(kChunkBytes / Stride, 1);
  Slots.assign(kFirstSlots, 0);
}

std::size_t TGroupMemory::TEntryBlock::FindOrAdd(const uint8_t* key, uint64_t hash,
                                                 bool& added) {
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

void TGroupMemory::TEntryBlock::Grow() {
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

void TGroupMemory::TEntryBlock::DropTable() { std::vector<uint64_t>().swap(Slots); }

void TGroupMemory::TEntryBlock::Done(std::size_t number) {
  if ((number + 1) % PerChunk == 0) Chunks[number / PerChunk].reset();
}

void TGroupMemory::TEntryBlock::Clear() {
  // Swapped out, so that the memory goes back at once.
  std::vector<std::unique_ptr<uint8_t[]>>().swap(Chunks);
  DropTable();
  Entries = 0;
  Stride = 0;
}

// ---- Groups ----

void TGroupMemory::PutBackCurrent() {
  if (CurrentGroup == kNoGroup) return;
  std::memcpy(Groups.At(CurrentGroup), Current->Data.data(), RecordSize);
}

TRecord* TGroupMemory::FindOrAdd(const TRecord& row) {
  const std::size_t keySize = std::min<std::size_t>(Result.GetKeyLength(), KeyBytes.size());
  if (!Groups.Started()) {
    Current = Result.MakeRecordBuffer();
    RecordSize = Current->Data.size();
    Groups.Start(RecordSize + keySize, RecordSize, keySize);
    CurrentGroup = kNoGroup;
  }
  Result.BuildKey(row.Data.data(), KeyBytes.data());
  const uint64_t hash = std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(KeyBytes.data()), keySize));
  bool added = false;
  const std::size_t number = Groups.FindOrAdd(KeyBytes.data(), hash, added);
  if (!added) {
    if (number != CurrentGroup) {
      PutBackCurrent();
      std::memcpy(Current->Data.data(), Groups.At(number), RecordSize);
      CurrentGroup = number;
    }
    return Current.get();
  }
  // A new group: the row's image (a fresh record's bytes where the row is shorter).
  // The record handed out last stays its group's.
  uint8_t* place = Groups.At(number);
  const std::size_t copied = std::min(row.Data.size(), RecordSize);
  std::memcpy(place, row.Data.data(), copied);
  if (copied < RecordSize) {
    const std::unique_ptr<TRecord> blank = Result.MakeRecordBuffer();
    std::memcpy(place + copied, blank->Data.data() + copied, RecordSize - copied);
  }
  Bytes = Groups.Bytes();
  return nullptr;
}

void TGroupMemory::WriteGroups(const std::function<void(TRecord& group)>& finish) {
  if (Groups.Started()) {
    PutBackCurrent();
    CurrentGroup = kNoGroup;
    Groups.DropTable();
    for (std::size_t number = 0; number < Groups.Count(); ++number) {
      std::memcpy(Current->Data.data(), Groups.At(number), RecordSize);
      if (finish) finish(*Current);
      Result.AppendRecord(*Current, false, true, true, true, false);
      Groups.Done(number);
    }
  }
  Clear();
}

// ---- DISTINCT ----

bool TGroupMemory::AddHash(const TMD5Digest& hash) {
  if (!Hashes.Started()) Hashes.Start(hash.size(), 0, hash.size());
  uint64_t start = 0;
  std::memcpy(&start, hash.data(), sizeof(start));
  bool added = false;
  Hashes.FindOrAdd(hash.data(), start, added);
  if (added) Bytes = Hashes.Bytes();
  return added;
}

void TGroupMemory::Clear() {
  Groups.Clear();
  Hashes.Clear();
  Current.reset();
  CurrentGroup = kNoGroup;
  Bytes = 0;
}

}  // namespace vizara
