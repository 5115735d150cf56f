#include "engine/cursor/deferred_keys.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/core/error_codes.h"
#include "engine/core/table_format.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/index_keys.h"
#include "engine/cursor/spill_file.h"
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
  // Made as they are filled in: a vector of the count would zero them first.
  std::vector<TPrefixEntry> entries;
  entries.reserve(count);
  const std::size_t rest = length > 8 ? std::size_t(length - 8) : 0;
  const auto less = [&](const TPrefixEntry& a, const TPrefixEntry& b) {
    const uint64_t prefixA = a.Prefix;
    const uint64_t prefixB = b.Prefix;
    if (prefixA != prefixB) return prefixA < prefixB;
    if (rest == 0) return false;
    return std::memcmp(at(a.Index) + 8, at(b.Index) + 8, rest) < 0;
  };
  // Keys that came in a few ascending runs (the rows of a result, then those of the
  // next member of a set operation) are merged run by run instead of sorted. The runs
  // are found as the entries are made.
  constexpr std::size_t kMergedRuns = 8;
  std::vector<std::size_t> runs{0};
  for (std::size_t i = 0; i < count; ++i) {
    entries.push_back({KeyPrefix(at(i), length), uint32_t(i)});
    if (i > 0 && runs.size() <= kMergedRuns && less(entries[i], entries[i - 1])) {
      runs.push_back(i);
    }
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

// A batch's entries (entry i at at(i)) in key order: as they are when they came in key
// order (a result built along its own order: one pass that finds them in order is
// cheaper than sorting them), else through the sorted indexes of one of these.
struct TOrder {
  std::vector<TPrefixEntry> ByPrefix;
  std::vector<uint32_t> Order;
  // No two keys are equal (seen as they came in key order, or after a sort of keys
  // compared as bytes): a unique index built from them needs no comparison of
  // neighbours.
  bool Strict = false;

  template <class EntryAt>
  const uint8_t* Get(EntryAt at, std::size_t k) const {
    if (!ByPrefix.empty()) return at(ByPrefix[k].Index);
    if (!Order.empty()) return at(Order[k]);
    return at(k);
  }
};

template <class EntryAt>
TOrder SortEntries(EntryAt at, std::size_t count, int32_t length,
                   const TKeyDescription& description) {
  TOrder sorted;
  bool inOrder = true;
  bool strict = true;
  if (description.ByteOrder) {
    // Neighbours are told apart by their first bytes as a number; the rest of the key
    // is compared only where those are equal.
    const std::size_t rest = length > 8 ? std::size_t(length - 8) : 0;
    uint64_t before = count > 0 ? KeyPrefix(at(0), length) : 0;
    for (std::size_t i = 1; i < count && inOrder; ++i) {
      const uint64_t prefix = KeyPrefix(at(i), length);
      int c = before < prefix ? -1 : before > prefix ? 1 : 0;
      if (c == 0 && rest != 0) c = std::memcmp(at(i - 1) + 8, at(i) + 8, rest);
      inOrder = c <= 0;
      strict = strict && c < 0;
      before = prefix;
    }
  } else {
    for (std::size_t i = 1; i < count && inOrder; ++i) {
      const int c = CompareKeys(description, at(i - 1), at(i), length);
      inOrder = c <= 0;
      strict = strict && c < 0;
    }
  }
  if (inOrder) {
    // Taken as they are.
    sorted.Strict = strict;
  } else if (description.ByteOrder) {
    sorted.ByPrefix = SortByPrefix(at, count, length);
    // Sorted neighbours whose first bytes differ differ: only those with the same
    // first bytes are compared whole to tell whether any two keys are equal.
    const std::vector<TPrefixEntry>& keys = sorted.ByPrefix;
    const std::size_t rest = length > 8 ? std::size_t(length - 8) : 0;
    strict = true;
    for (std::size_t k = 1; k < keys.size() && strict; ++k) {
      if (keys[k].Prefix != keys[k - 1].Prefix) continue;
      strict = rest != 0 &&
               std::memcmp(at(keys[k - 1].Index) + 8, at(keys[k].Index) + 8, rest) != 0;
    }
    sorted.Strict = strict;
  } else {
    sorted.Order.resize(count);
    for (std::size_t i = 0; i < count; ++i) sorted.Order[i] = uint32_t(i);
    std::sort(sorted.Order.begin(), sorted.Order.end(), [&](uint32_t a, uint32_t b) {
      return CompareKeys(description, at(a), at(b), length) < 0;
    });
  }
  return sorted;
}

// The smallest batch that goes to a run: below it a run would cost more reads of the
// file in the merge than its sort saves.
std::atomic<std::size_t> LeastRunBytes{std::size_t(1) << 20};
// What the merge reads of a run at a time.
constexpr std::size_t kRunReadBytes = 32 * 1024;

}  // namespace

// The runs of sorted entries (key, then the record number in 4 bytes) of the holder,
// one after the other in a temporary file beside the table's own.
class TDeferredKeys::TRunFile {
 public:
  struct TRun {
    int32_t Slot = 0;
    int64_t Offset = 0;
    std::size_t Count = 0;
  };

  explicit TRunFile(const TDataCursor& cursor) : File(cursor) {}

  void Write(const uint8_t* bytes, std::size_t length) { File.Append(bytes, length); }
  void Read(int64_t offset, uint8_t* into, std::size_t length) { File.Read(offset, into, length); }
  int64_t End() const { return File.Size(); }
  // Closing deletes the file (it is temporary): the runs are gone.
  void Close() {
    List.clear();
    File.Close();
  }

  std::vector<TRun> List;

 private:
  TSpillFile File;
};

void TDeferredKeys::SetLeastRunBytes(std::size_t bytes) {
  LeastRunBytes.store(bytes, std::memory_order_relaxed);
}

bool TDeferredKeys::Spilled() const { return Runs != nullptr && !Runs->List.empty(); }

void TDeferredKeys::ChooseSpill(bool sole) {
  TDataTable* table = Cursor.Table;
  if (table == nullptr || Cursor.RemoteSession || table->DataFile == nullptr ||
      table->DataFile->InMemory) {
    return;
  }
  if (!sole && !table->IsPrivate()) return;
  const TDataEngine* engine = DataEngine();
  const std::size_t budget =
      engine != nullptr ? std::size_t(std::max(engine->MaxTableIndexBufferSize, 0)) : 0;
  BatchBytes =
      std::min(BatchBytes, std::max(budget, LeastRunBytes.load(std::memory_order_relaxed)));
  Runs = std::make_unique<TRunFile>(Cursor);
}

void TDeferredKeys::SpillBatch() {
  std::vector<uint8_t> staged;
  staged.reserve(kRunReadBytes);
  for (int32_t slot = 0; slot < kIndexSlotCount; ++slot) {
    TSlotKeys& keys = Slots[std::size_t(slot)];
    if (keys.Count == 0) continue;
    const std::shared_ptr<const TKeyDescription> description =
        Cursor.KeyDescriptionOf(uint8_t(slot));
    const auto at = [&keys](std::size_t i) -> const uint8_t* { return keys.Entry(i); };
    const TOrder order = SortEntries(at, keys.Count, keys.KeyLength, *description);
    const TRunFile::TRun run{slot, Runs->End(), keys.Count};
    for (std::size_t k = 0; k < keys.Count; ++k) {
      if (staged.size() + keys.Width > kRunReadBytes) {
        Runs->Write(staged.data(), staged.size());
        staged.clear();
      }
      const uint8_t* entry = order.Get(at, k);
      staged.insert(staged.end(), entry, entry + keys.Width);
    }
    if (!staged.empty()) Runs->Write(staged.data(), staged.size());
    staged.clear();
    Runs->List.push_back(run);
    ++SpilledRuns[std::size_t(slot)];
    // The blocks stay for the next batch.
    keys.Count = 0;
  }
  Bytes = 0;
}

TDeferredKeys::TDeferredKeys(TDataCursor& cursor, std::size_t batchBytes, bool withPrimary)
    : Cursor(cursor), BatchBytes(batchBytes) {
  ChooseSpill(false);
  HoldSecondary(withPrimary);
}

TDeferredKeys::TDeferredKeys(TDataCursor& cursor, TRewrite)
    : Cursor(cursor), BatchBytes(kDefaultBatchBytes) {
  ChooseSpill(true);
  HoldSecondary(false);
}

void TDeferredKeys::HoldSecondary(bool withPrimary) {
  TDataCursor& cursor = Cursor;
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
  ChooseSpill(true);
  if (only.Slot < 0 || only.Slot >= kIndexSlotCount) return;
  const int32_t length = cursor.KeyDescriptionOf(uint8_t(only.Slot))->KeyLength;
  if (length <= 0) return;
  Held[std::size_t(only.Slot)] = true;
  Slots[std::size_t(only.Slot)].Take(length);
}

TDeferredKeys::~TDeferredKeys() = default;

void TDeferredKeys::Drop() {
  // Only a held slot has keys: a small result emptied before each run holds one or two.
  for (std::size_t slot = 0; slot < Slots.size(); ++slot) {
    if (Held[slot]) Slots[slot].Forget();
  }
  Bytes = 0;
  SpilledRuns = {};
  Withheld = {};
  if (Runs != nullptr) Runs->Close();
}

void TDeferredKeys::TSlotKeys::Take(int32_t keyLength) {
  // About 16 KB a block: a small result's batch stays small.
  constexpr std::size_t kBlockBytes = 16 * 1024;
  KeyLength = keyLength;
  Width = std::size_t(keyLength) + 4;
  BlockShift = 0;
  while ((std::size_t(2) << BlockShift) * Width <= kBlockBytes) ++BlockShift;
}

bool TDeferredKeys::Withholding() const {
  return std::any_of(Withheld.begin(), Withheld.end(), [](std::size_t n) { return n != 0; });
}

bool TDeferredKeys::WithholdFrom(int32_t slot, int32_t recordNumber) {
  std::size_t& withheld = Withheld[std::size_t(slot)];
  if (withheld == 0) {
    // Only the table's first record starts it: the keys built from the records are
    // then every key the index gets.
    if (Slots[std::size_t(slot)].Count != 0 || SpilledRuns[std::size_t(slot)] != 0 ||
        recordNumber != 1 || Cursor.Table == nullptr || Cursor.GetPhysicalRecordCount() != 1 ||
        Cursor.Table->GetIndexRootPage(slot) != 0) {
      return false;
    }
  }
  ++withheld;
  return true;
}

void TDeferredKeys::GatherWithheld(int32_t slot) {
  if (Withheld[std::size_t(slot)] == 0) return;
  Withheld[std::size_t(slot)] = 0;
  TDataCursor& cursor = Cursor;
  const std::shared_ptr<const TKeyDescription> description = cursor.KeyDescriptionOf(uint8_t(slot));
  const int32_t recordSize = int32_t(cursor.Table->GetRecordSize());
  const int32_t total = cursor.GetPhysicalRecordCount();
  std::array<uint8_t, kKeyBufferSize> key{};
  for (int32_t n = 1; n <= total; ++n) {
    TRecord* record = nullptr;
    cursor.GetRecordBuffer(n, true, 1, record, true);
    if (record == nullptr) cursor.RaiseCursorError(VIZARA_FILECORRUPT);
    struct TRelease {
      TDataCursor& C;
      TRecord* R;
      ~TRelease() { C.ReleaseRecordBuffer(R); }
    } release{cursor, record};
    if (record->GetState() == kRecordStateDeleted) continue;
    BuildKey(*description, record->Data.data(), recordSize, key.data(), cursor.Context());
    Add(slot, key.data(), n);
  }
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
  if (Bytes >= BatchBytes && Runs != nullptr) SpillBatch();
}

namespace {

// The entries of one slot in key order: the runs of the file merged with the last
// batch. A run's entries are read a few kilobytes at a time; equal keys come in the
// order they were added (earlier runs first).
class TMergedEntries {
 public:
  template <class EntryAt>
  TMergedEntries(const TKeyDescription& description, int32_t length, std::size_t width,
                 const TOrder& order, EntryAt at, std::size_t count)
      : Description(description), Length(length), Width(width) {
    TSource batch;
    batch.Left = count;
    Sources.push_back(std::move(batch));
    BatchAt = [&order, at](std::size_t k) { return order.Get(at, k); };
  }

  void AddRun(int64_t offset, std::size_t count) {
    TSource run;
    run.FromFile = true;
    run.Offset = offset;
    run.Left = count;
    // The batch stays the last source: on equal keys the runs, added earlier, win.
    Sources.insert(Sources.end() - 1, std::move(run));
  }

  // Starts the merge: reads the first entries of every run.
  template <class ReadRun>
  void Start(ReadRun read) {
    Read = read;
    for (uint32_t i = 0; i < Sources.size(); ++i) {
      if (Advance(Sources[i])) Heap.push_back(i);
    }
    std::make_heap(Heap.begin(), Heap.end(), Later());
  }

  // The next entry, or nullptr at the end; it stays valid until the call after next.
  // The source that gave the last entry stays out of the heap while its next key still
  // comes first: runs that follow one another (keys that came in order, as record IDs
  // do) then cost one comparison per entry instead of a heap's pop and push.
  const uint8_t* Next() {
    if (!HasCurrent) {
      if (Heap.empty()) return nullptr;
      std::pop_heap(Heap.begin(), Heap.end(), Later());
      Current = Heap.back();
      Heap.pop_back();
      HasCurrent = true;
    }
    TSource& source = Sources[Current];
    Flip ^= 1;
    uint8_t* copy = Last[Flip].data();
    std::memcpy(copy, source.Key, Width);
    if (!Advance(source)) {
      HasCurrent = false;
    } else if (!Heap.empty() && Later()(Current, Heap.front())) {
      Heap.push_back(Current);
      std::push_heap(Heap.begin(), Heap.end(), Later());
      HasCurrent = false;
    }
    return copy;
  }

 private:
  struct TSource {
    bool FromFile = false;
    int64_t Offset = 0;
    std::size_t Left = 0;  // entries not yet taken
    std::size_t At = 0;    // the batch: the next entry's place in key order
    std::vector<uint8_t> Buffer;
    std::size_t Filled = 0;  // a run: entries read into Buffer, and the next one
    std::size_t Taken = 0;
    const uint8_t* Key = nullptr;
  };

  bool Advance(TSource& source) {
    if (!source.FromFile) {
      if (source.Left == 0) return false;
      source.Key = BatchAt(source.At++);
      --source.Left;
      return true;
    }
    if (source.Taken < source.Filled) {
      source.Key = source.Buffer.data() + source.Taken++ * Width;
      return true;
    }
    if (source.Left == 0) return false;
    const std::size_t fits = std::max<std::size_t>(kRunReadBytes / Width, 1);
    const std::size_t n = std::min(source.Left, fits);
    source.Buffer.resize(n * Width);
    Read(source.Offset, source.Buffer.data(), n * Width);
    source.Offset += int64_t(n * Width);
    source.Left -= n;
    source.Filled = n;
    source.Taken = 1;
    source.Key = source.Buffer.data();
    return true;
  }

  // The heap's order: its top is the source with the smallest key, the earlier of two
  // with equal keys.
  struct TLater {
    const TMergedEntries* M;
    bool operator()(uint32_t a, uint32_t b) const {
      const uint8_t* keyA = M->Sources[a].Key;
      const uint8_t* keyB = M->Sources[b].Key;
      const int c = M->Description.ByteOrder
                        ? std::memcmp(keyA, keyB, std::size_t(M->Length))
                        : CompareKeys(M->Description, keyA, keyB, M->Length);
      return c != 0 ? c > 0 : a > b;
    }
  };
  TLater Later() const { return TLater{this}; }

  const TKeyDescription& Description;
  const int32_t Length;
  const std::size_t Width;
  std::vector<TSource> Sources;
  std::vector<uint32_t> Heap;
  // The source taken from last, out of the heap while HasCurrent.
  uint32_t Current = 0;
  bool HasCurrent = false;
  std::function<const uint8_t*(std::size_t)> BatchAt;
  std::function<void(int64_t, uint8_t*, std::size_t)> Read;
  std::array<std::array<uint8_t, kKeyBufferSize + 4>, 2> Last{};
  int Flip = 0;
};

}  // namespace

namespace {

// Selects the cursor's index slot again however a flush ends.
struct TRestoreSlot {
  TDataCursor& C;
  uint8_t Slot;
  ~TRestoreSlot() {
    try {
      C.SelectIndexSlot(Slot);
    } catch (...) {
    }
  }
};

}  // namespace

void TDeferredKeys::Flush() {
  if (Empty()) return;
  const TRestoreSlot restore{Cursor, Cursor.IndexSlot};
  for (int32_t slot = 0; slot < kIndexSlotCount; ++slot) {
    GatherWithheld(slot);
    FlushSlot(slot);
  }
  Bytes = 0;
  if (Runs != nullptr) Runs->Close();
}

void TDeferredKeys::Flush(int32_t slot) {
  if (!Pending(slot)) return;
  const TRestoreSlot restore{Cursor, Cursor.IndexSlot};
  GatherWithheld(slot);
  const std::size_t bytes = Slots[std::size_t(slot)].Count * Slots[std::size_t(slot)].Width;
  FlushSlot(slot);
  Bytes -= std::min(Bytes, bytes);
  if (Runs == nullptr) return;
  std::vector<TRunFile::TRun>& list = Runs->List;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [slot](const TRunFile::TRun& run) { return run.Slot == slot; }),
             list.end());
  if (list.empty()) Runs->Close();
}

void TDeferredKeys::FlushSlot(int32_t slot) {
  {
    TSlotKeys& keys = Slots[std::size_t(slot)];
    const std::size_t runs = SpilledRuns[std::size_t(slot)];
    if (keys.Count == 0 && runs == 0) return;
    const std::size_t count = keys.Count;
    const int32_t length = keys.KeyLength;
    // The few keys of a small result, written and read again on every run of its
    // statement, go in by plain inserts: each lands on the one page there is, where a
    // sort and a tree built from the leaves up cost more than the descents.
    constexpr std::size_t kKeysInsertedAlone = 4;
    if (runs == 0 && count <= kKeysInsertedAlone) {
      const TKeyDescription& description = Cursor.CachedKeyDescription(uint8_t(slot));
      Cursor.SelectIndexSlot(uint8_t(slot));
      for (std::size_t i = 0; i < count; ++i) {
        const uint8_t* item = keys.Entry(i);
        Cursor.InsertKey(description, item, GetLE<int32_t>(item + length));
      }
      keys.Forget();
      return;
    }
    const std::shared_ptr<const TKeyDescription> description =
        Cursor.KeyDescriptionOf(uint8_t(slot));
    const auto at = [&keys](std::size_t i) -> const uint8_t* { return keys.Entry(i); };
    const TOrder order = SortEntries(at, count, length, *description);
    // The entries in key order: the batch's own, or merged with the slot's runs.
    std::unique_ptr<TMergedEntries> merged;
    if (runs != 0) {
      merged = std::make_unique<TMergedEntries>(*description, length, keys.Width, order, at,
                                                count);
      for (const TRunFile::TRun& run : Runs->List) {
        if (run.Slot == slot) merged->AddRun(run.Offset, run.Count);
      }
      TRunFile& file = *Runs;
      merged->Start([&file](int64_t offset, uint8_t* into, std::size_t bytes) {
        file.Read(offset, into, bytes);
      });
    }
    Cursor.SelectIndexSlot(uint8_t(slot));
    const bool empty = Cursor.GetRootPage(slot) == 0;
    // Keys that came strictly ascending and meet no run cannot hold an equal pair.
    const bool distinct = merged == nullptr && order.Strict;
    // take() gives the entries in key order, then nullptr; each stays where it is until
    // the flush ends when stable, else only until the call after next.
    std::vector<uint8_t> staged;
    const auto put = [&](auto take, bool stable) {
      if (empty) {
        // An empty index is built from the leaves up; an equal pair of keys is refused
        // as an insert would refuse the second, once the keys before it are in.
        const uint8_t* previous = nullptr;
        bool refused = false;
        Cursor.BuildIndexFromSorted(
            *description, [&](const uint8_t** entries, std::size_t most) -> std::size_t {
              if (refused) RaiseKeyViolation(*description, Cursor.Context());
              if (!stable && staged.size() < most * keys.Width) staged.resize(most * keys.Width);
              std::size_t n = 0;
              while (n < most) {
                const uint8_t* item = take();
                if (item == nullptr) break;
                if (previous != nullptr && !distinct &&
                    CompareKeys(*description, previous, item, length) == 0) {
                  if (n == 0) RaiseKeyViolation(*description, Cursor.Context());
                  refused = true;
                  break;
                }
                if (!stable) {
                  uint8_t* copy = staged.data() + n * keys.Width;
                  std::memcpy(copy, item, keys.Width);
                  item = copy;
                }
                entries[n++] = item;
                previous = item;
              }
              return n;
            });
      } else {
        Cursor.InsertSortedKeys(*description, [&](const uint8_t*& key, int32_t& recordNumber) {
          const uint8_t* item = take();
          if (item == nullptr) return false;
          key = item;
          recordNumber = GetLE<int32_t>(item + length);
          return true;
        });
      }
    };
    std::size_t next = 0;
    // Sorted, the entries are taken from all over the batch: each is asked for from
    // memory a few keys before its turn.
    constexpr std::size_t kAhead = 8;
    if (merged != nullptr) {
      put([&] { return merged->Next(); }, false);
    } else if (!order.ByPrefix.empty()) {
      put([&]() -> const uint8_t* {
        if (next >= count) return nullptr;
        if (next + kAhead < count) __builtin_prefetch(at(order.ByPrefix[next + kAhead].Index));
        return at(order.ByPrefix[next++].Index);
      }, true);
    } else if (!order.Order.empty()) {
      put([&]() -> const uint8_t* {
        if (next >= count) return nullptr;
        if (next + kAhead < count) __builtin_prefetch(at(order.Order[next + kAhead]));
        return at(order.Order[next++]);
      }, true);
    } else {
      put([&]() -> const uint8_t* { return next < count ? at(next++) : nullptr; }, true);
    }
    // The slot's batch goes before the next slot's sort and pages: the flush holds
    // one slot's keys at a time beside what it builds.
    keys.Clear();
    SpilledRuns[std::size_t(slot)] = 0;
  }
}

}  // namespace vizara
