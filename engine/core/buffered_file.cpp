#include "engine/core/buffered_file.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_set>

#include "engine/core/engine_error.h"
#include "platform/files.h"
#include "platform/system.h"

namespace vizara {

namespace {

// At most this many bytes of images go to the spill file, or to a commit's journal as
// one piece, at a time: they fit the kept scratch image.
constexpr std::size_t kSpillBatchBytes = TScratchImage::kKeptBytes;
// A write-back's runs of cached items are bounded by the cache; with spilled items a
// run could span all a transaction changed.
constexpr std::size_t kMaxRunBytes = 1 << 20;
// What a transaction spills before the free heap goes back to the system.
constexpr std::size_t kReturnAfterSpillBytes = 16 << 20;
// The largest block a copying walk reads at once (CopyItem).
constexpr int32_t kMaxWalkBlockBytes = 1 << 20;
// A walk through a private file in the order of an index reads a block where it has
// taken this many items one after the other (see CopyItem), of up to this many bytes.
constexpr int32_t kWalkStreamItems = 3;
constexpr int32_t kMaxStreamBlockBytes = 256 * 1024;

}  // namespace

// ---------------------------------------------------------------------------------
// TSpillMap

int32_t TSpillMap::Find(int32_t n) const {
  if (Entries == 0 || n <= 0) return -1;
  const std::size_t index = static_cast<std::size_t>(n / kPageItems);
  if (index >= Pages.size()) return -1;
  const TPage& page = Pages[index];
  const int32_t place = n % kPageItems;
  if (page.Present != nullptr)
    return (page.Present[place / 64] >> (place % 64) & 1) != 0 ? page.Base + place : -1;
  return page.Slots != nullptr ? page.Slots[place] : -1;
}

void TSpillMap::Set(int32_t n, int32_t slot) {
  const std::size_t index = static_cast<std::size_t>(n / kPageItems);
  if (index >= Pages.size()) Pages.resize(index + 1);
  TPage& page = Pages[index];
  const int32_t place = n % kPageItems;
  if (page.Count == 0) {
    page.Slots.reset();
    page.Present = std::make_unique<uint64_t[]>(kPageWords);  // zeroed
    page.Base = slot - place;
  }
  if (page.Present != nullptr) {
    uint64_t& word = page.Present[place / 64];
    const uint64_t bit = uint64_t(1) << (place % 64);
    if (slot == page.Base + place) {
      if ((word & bit) == 0) {
        word |= bit;
        ++page.Count;
        ++Entries;
      }
      return;
    }
    // The item breaks the page's pattern: the page takes a slot number an item.
    page.Slots.reset(new int32_t[kPageItems]);
    for (int32_t i = 0; i < kPageItems; ++i)
      page.Slots[i] = (page.Present[i / 64] >> (i % 64) & 1) != 0 ? page.Base + i : -1;
    page.Present.reset();
  }
  int32_t& entry = page.Slots[place];
  if (entry < 0) {
    ++page.Count;
    ++Entries;
  }
  entry = slot;
}

void TSpillMap::Erase(int32_t n) {
  if (Find(n) < 0) return;
  TPage& page = Pages[static_cast<std::size_t>(n / kPageItems)];
  const int32_t place = n % kPageItems;
  if (page.Present != nullptr)
    page.Present[place / 64] &= ~(uint64_t(1) << (place % 64));
  else
    page.Slots[place] = -1;
  --Entries;
  if (--page.Count == 0) {
    page.Present.reset();
    page.Slots.reset();
  }
}

int32_t TSpillMap::Next(int32_t n) const {
  if (Entries == 0) return 0;
  n = std::max(n, 1);
  for (std::size_t index = static_cast<std::size_t>(n / kPageItems); index < Pages.size();
       ++index) {
    const TPage& page = Pages[index];
    if (page.Count == 0) continue;
    const int32_t base = static_cast<int32_t>(index) * kPageItems;
    const int32_t from = std::max(n - base, 0);
    if (page.Present != nullptr) {
      for (int32_t w = from / 64; w < kPageWords; ++w) {
        uint64_t word = page.Present[w];
        if (w == from / 64) word &= ~uint64_t(0) << (from % 64);
        if (word != 0) return base + w * 64 + __builtin_ctzll(word);
      }
      continue;
    }
    for (int32_t i = from; i < kPageItems; ++i) {
      if (page.Slots[i] >= 0) return base + i;
    }
  }
  return 0;
}

void TSpillMap::Clear() {
  Pages.clear();
  Pages.shrink_to_fit();
  Entries = 0;
}

// ---------------------------------------------------------------------------------
// TBuffer

TBuffer::TBuffer(TBufferedFile* owner) : TBuffer(owner, nullptr, 0) {}

TBuffer::TBuffer(TBufferedFile* owner, uint8_t* room, std::size_t roomSize) : Owner(owner) {
  if (room != nullptr) Data.UseRoom(room, roomSize);
  int32_t size = owner != nullptr ? std::max(owner->PayloadSize(), 0) : 0;
  Data.assign(static_cast<std::size_t>(size), 0);
  DataSize = size;
}

void TBuffer::Assign(const TBuffer& other) {
  Changed = other.Changed;
  BufferNumber = other.BufferNumber;
  int32_t n = std::min(DataSize, other.DataSize);
  if (n > 0) std::memcpy(Data.data(), other.Data.data(), static_cast<std::size_t>(n));
}

void TBuffer::PutData(const void* bytes) {
  if (DataSize > 0) std::memcpy(Data.data(), bytes, static_cast<std::size_t>(DataSize));
  Changed = true;
}

void TBuffer::GetData(void* bytes) const {
  if (DataSize > 0) std::memcpy(bytes, Data.data(), static_cast<std::size_t>(DataSize));
}

void TBuffer::Clear(int32_t) {
  std::fill(Data.begin(), Data.end(), 0);
  Changed = false;
}

void TBuffer::Load(const uint8_t* image) {
  std::size_t n = std::min(Data.size(), static_cast<std::size_t>(std::max(Owner->PayloadSize(), 0)));
  if (n > 0) std::memcpy(Data.data(), image, n);
  Changed = false;
}

void TBuffer::Save(uint8_t* image) {
  const std::size_t payload = static_cast<std::size_t>(std::max(Owner->PayloadSize(), 0));
  std::size_t n = std::min(Data.size(), payload);
  if (n > 0) std::memcpy(image, Data.data(), n);
  // The image is not cleared beforehand, and every byte of it reaches the file.
  if (n < payload) std::memset(image + n, 0, payload - n);
  Changed = false;
}

// The whole DataSize takes part: a count cut to 16 bits would call two records of
// more than 65535 bytes equal after a change beyond that point.
bool TBuffer::SameAsBuffer(const TBuffer& other) const {
  if (other.DataSize < DataSize) return false;
  return DataSize <= 0 ||
         std::memcmp(Data.data(), other.Data.data(), static_cast<std::size_t>(DataSize)) == 0;
}

bool TBuffer::SameAsData(const void* bytes) const {
  if (bytes == nullptr) return false;
  return DataSize <= 0 || std::memcmp(Data.data(), bytes, static_cast<std::size_t>(DataSize)) == 0;
}

void TBuffer::SetDataSize(int32_t size) {
  if (size == DataSize) return;
  size = std::max(size, 0);
  // The allocation never shrinks; bytes that come back into use are zero (those
  // beyond the old allocation are zeroed by growing it).
  if (size > DataSize) {
    const std::size_t end = std::min(static_cast<std::size_t>(size), Data.size());
    if (end > static_cast<std::size_t>(DataSize))
      std::memset(Data.data() + DataSize, 0, end - static_cast<std::size_t>(DataSize));
    GrowData(static_cast<std::size_t>(size));
  }
  DataSize = size;
}

void TBuffer::SetDataSizeForOverwrite(int32_t size) {
  size = std::max(size, 0);
  GrowData(static_cast<std::size_t>(size));
  DataSize = size;
}

// An index page grows an entry at a time and a reused buffer takes the size of each
// item it is loaded with, so the allocation lives as long as the buffer: doubling it
// would leave a cache of pages nearly half empty. Growing by an eighth at least still
// spreads the copying of one-entry steps thin.
//
// An allocation that grows again does so to whole kilobytes. Page buffers of every
// byte count left holes in the heap that no later request fitted, so that a cache
// whose pages kept changing size kept taking fresh memory; in whole kilobytes the
// place one buffer leaves fits the next growth of another. A first allocation is
// exact: records and blocks keep the size they are made with.
void TBuffer::GrowData(std::size_t size) {
  constexpr std::size_t kGrowthQuantum = 1024;
  if (size <= Data.size()) return;
  if (size > Data.capacity()) {
    std::size_t capacity = size;
    if (Data.capacity() > 0) {
      capacity = std::max(size, Data.capacity() + Data.capacity() / 8);
      if (capacity > kGrowthQuantum / 2)
        capacity = (capacity + kGrowthQuantum - 1) / kGrowthQuantum * kGrowthQuantum;
    }
    Data.reserve(capacity);
  }
  Data.resize(size, 0);
}

// ---------------------------------------------------------------------------------
// TBufferedFile: life

TBufferedFile::TBufferedFile(TCacheTable* table, TFileRegistry* registry)
    : TEngineFile(registry), Table(table) {}

TBufferedFile::~TBufferedFile() {
  try {
    if (Opened) TBufferedFile::Close();
  } catch (...) {
    // Nothing is written here; a destructor must not throw.
  }
  DetachedBuffers.clear();
}

void TBufferedFile::Open() {
  ++ContentGeneration;
  if (!Opened) TEngineFile::Open();
}

void TBufferedFile::Close() {
  ++ContentGeneration;
  if (Opened) {
    DiscardBuffers();
    SpareBuffers.clear();
    UncachedBuffer.reset();
    RunBytes.reset();
    RunCapacity = 0;
    TEngineFile::Close();
  }
}

void TBufferedFile::CreateNew() { TEngineFile::CreateNew(); }

void TBufferedFile::RaiseTableError(uint16_t code) const {
  if (Table == nullptr) RaiseError(code, {.Table = GetContextName()});
  RaiseError(code, {.Database = Table->DatabaseName(), .Table = Table->TableName()});
}

int32_t TBufferedFile::BudgetBufferCount(int32_t budget, int32_t payload, int32_t overhead,
                                         int32_t maxCount) {
  if (payload <= 0) return maxCount;
  int64_t count = static_cast<int64_t>(budget) / (static_cast<int64_t>(payload) + overhead);
  count = std::min<int64_t>(count, maxCount);
  return static_cast<int32_t>(std::max<int64_t>(count, 1));
}

int32_t TBufferedFile::ReadAheadCount(TCacheCursor*, int32_t) { return 1; }

void TBufferedFile::ResetCache() {
  Capacity = std::max(MaxBufferCount(), 1);
  ReadAheadLimit = std::max(MaxReadAhead(), 1);
}

void TBufferedFile::WriteAt(int64_t offset, const void* bytes, int32_t count) {
  ++ContentGeneration;
  if (Gatherer != nullptr) {
    Gatherer->Add(offset, bytes, count);
    return;
  }
  FileAccessGuard guard(File);
  Seek(kSeekFromStart, offset);
  Write(bytes, count);
}

void TBufferedFile::CutAt(int64_t size) {
  ++ContentGeneration;
  if (RunCount > 0) {
    // An item the cut reaches into is gone whole.
    const int64_t imageSize = std::max(ImageSize(), 1);
    CutRun(static_cast<int32_t>(
        std::clamp<int64_t>((size - HeaderSize()) / imageSize + 1, 1, INT32_MAX)));
  }
  if (Gatherer != nullptr) {
    Gatherer->Cut(size);
    return;
  }
  if (PrivateFile && size == HeaderSize() && LastItemNumber() == 0) return;
  // A private file that nothing reached since this handle cut it there keeps that end.
  if (PrivateFile && CutSince(size)) return;
  {
    FileAccessGuard guard(File);
    Seek(kSeekFromStart, size);
    Write(nullptr, 0);
  }
  if (Table != nullptr && Table->ForceBufferFlush()) Flush();
}

void TBufferedFile::ResetHeader() {
  CutAt(HeaderSize());
  if (Table != nullptr) Table->SetWritten();
}

int64_t TBufferedFile::GetEndOffset() {
  return HeaderSize() + static_cast<int64_t>(LastItemNumber()) * ImageSize();
}

// ---------------------------------------------------------------------------------
// The most-recently-used chain

void TBufferedFile::LinkAtHead(TBuffer* buffer) {
  buffer->UseStamp = ++UseClock;
  buffer->Newer = nullptr;
  buffer->Older = MRUHead;
  if (MRUHead != nullptr) MRUHead->Newer = buffer;
  MRUHead = buffer;
  if (MRUTail == nullptr) MRUTail = buffer;
}

void TBufferedFile::Unlink(TBuffer* buffer) {
  if (buffer->Newer != nullptr)
    buffer->Newer->Older = buffer->Older;
  else if (MRUHead == buffer)
    MRUHead = buffer->Older;
  if (buffer->Older != nullptr)
    buffer->Older->Newer = buffer->Newer;
  else if (MRUTail == buffer)
    MRUTail = buffer->Newer;
  buffer->Newer = nullptr;
  buffer->Older = nullptr;
}

void TBufferedFile::MoveToHead(TBuffer* buffer) {
  if (MRUHead == buffer) return;
  Unlink(buffer);
  LinkAtHead(buffer);
  // Its new stamp is the newest, so on the unused list it belongs at the newest end.
  if (buffer->List == TCacheList::Unused) {
    LeaveList(buffer);
    AddUnused(buffer);
  }
}

// ---------------------------------------------------------------------------------
// The unused list, the in-use list and the changed set

void TBufferedFile::InsertUnusedBefore(TBuffer* buffer, TBuffer* older) {
  TBuffer* newer = older != nullptr ? older->ListNewer : UnusedOldest;
  buffer->ListOlder = older;
  buffer->ListNewer = newer;
  if (older != nullptr)
    older->ListNewer = buffer;
  else
    UnusedOldest = buffer;
  if (newer != nullptr)
    newer->ListOlder = buffer;
  else
    UnusedNewest = buffer;
  buffer->List = TCacheList::Unused;
}

// A buffer released right after its fetch is the newest: the walk is usually empty.
// It runs from the end nearer in stamps, so a buffer held long goes in from the old end.
void TBufferedFile::AddUnused(TBuffer* buffer) {
  const uint64_t stamp = buffer->UseStamp;
  if (UnusedNewest == nullptr || stamp > UnusedNewest->UseStamp) {
    InsertUnusedBefore(buffer, UnusedNewest);
    return;
  }
  if (stamp - UnusedOldest->UseStamp < UnusedNewest->UseStamp - stamp) {
    TBuffer* newer = UnusedOldest;
    while (newer != nullptr && newer->UseStamp < stamp) newer = newer->ListNewer;
    InsertUnusedBefore(buffer, newer != nullptr ? newer->ListOlder : UnusedNewest);
    return;
  }
  TBuffer* older = UnusedNewest;
  while (older != nullptr && older->UseStamp > stamp) older = older->ListOlder;
  InsertUnusedBefore(buffer, older);
}

// Many buffers at once (after a write-back): one merge walk from the newest end.
void TBufferedFile::AddUnusedInOrder(std::vector<TBuffer*>& buffers) {
  std::sort(buffers.begin(), buffers.end(),
            [](const TBuffer* a, const TBuffer* b) { return a->UseStamp > b->UseStamp; });
  TBuffer* older = UnusedNewest;
  for (TBuffer* buffer : buffers) {
    while (older != nullptr && older->UseStamp > buffer->UseStamp) older = older->ListOlder;
    InsertUnusedBefore(buffer, older);
  }
}

void TBufferedFile::AddInUse(TBuffer* buffer) {
  buffer->ListNewer = nullptr;
  buffer->ListOlder = InUseHead;
  if (InUseHead != nullptr) InUseHead->ListNewer = buffer;
  InUseHead = buffer;
  buffer->List = TCacheList::InUse;
}

void TBufferedFile::LeaveList(TBuffer* buffer) {
  if (buffer == VictimAhead) VictimAhead = nullptr;
  if (buffer->List == TCacheList::Unused) {
    if (buffer->ListNewer != nullptr)
      buffer->ListNewer->ListOlder = buffer->ListOlder;
    else
      UnusedNewest = buffer->ListOlder;
    if (buffer->ListOlder != nullptr)
      buffer->ListOlder->ListNewer = buffer->ListNewer;
    else
      UnusedOldest = buffer->ListNewer;
  } else if (buffer->List == TCacheList::InUse) {
    if (buffer->ListNewer != nullptr)
      buffer->ListNewer->ListOlder = buffer->ListOlder;
    else
      InUseHead = buffer->ListOlder;
    if (buffer->ListOlder != nullptr) buffer->ListOlder->ListNewer = buffer->ListNewer;
  }
  buffer->ListNewer = nullptr;
  buffer->ListOlder = nullptr;
  buffer->List = TCacheList::None;
}

void TBufferedFile::AddChanged(TBuffer* buffer) {
  if (buffer->ChangedSlot >= 0) return;
  buffer->ChangedSlot = static_cast<int32_t>(ChangedSet.size());
  ChangedSet.push_back(buffer);
}

void TBufferedFile::DropChanged(TBuffer* buffer) {
  const int32_t slot = buffer->ChangedSlot;
  if (slot < 0) return;
  TBuffer* last = ChangedSet.back();
  ChangedSet[static_cast<std::size_t>(slot)] = last;
  last->ChangedSlot = slot;
  ChangedSet.pop_back();
  buffer->ChangedSlot = -1;
}

void TBufferedFile::PinBuffer(TBuffer* buffer) {
  buffer->Pin();
  if (buffer->List != TCacheList::InUse) {
    LeaveList(buffer);
    AddInUse(buffer);
  }
}

void TBufferedFile::Settle(TBuffer* buffer) {
  LeaveList(buffer);
  if (buffer->Changed) {
    AddChanged(buffer);
  } else {
    DropChanged(buffer);
    AddUnused(buffer);
  }
}

// ---------------------------------------------------------------------------------
// Victims and freeing

TBuffer* TBufferedFile::FindVictim() {
  while (UnusedOldest != nullptr) {
    TBuffer* victim = UnusedOldest;
    if (!victim->Changed && victim->PinCount == 0) {
      Buffers.Prefetch(victim->BufferNumber);
      __builtin_prefetch(victim->Data.data());
      PrefetchVictims(victim);
      return victim;
    }
    // Changed or pinned behind the cache's back: it is no victim, and a changed one
    // must still be written.
    LeaveList(victim);
    if (victim->PinCount > 0)
      AddInUse(victim);
    else
      AddChanged(victim);
  }
  return nullptr;
}

// A read-ahead into a full cache takes its victims one after the other from the old
// end of the unused list, which a large cache has long moved out of the processor's
// caches: each victim, its image and its slot would cost a memory miss in turn. A
// frontier runs kVictimLead buffers ahead of the victims, so that their memory is
// being loaded while the victims before them are reused. The walk of the list is
// itself a chain of loads, so the frontier moves one link per victim, reading only a
// buffer that it asked for a step earlier.
void TBufferedFile::PrefetchVictims(TBuffer* victim) {
  constexpr int32_t kVictimLead = 16;
  if (VictimAhead == nullptr || VictimAhead == victim) {
    VictimAhead = victim;
    VictimLead = 0;
  } else if (VictimLead > 0) {
    --VictimLead;
  }
  for (int step = 0; step < 2 && VictimLead < kVictimLead; ++step) {
    TBuffer* const next = VictimAhead->ListNewer;
    if (next == nullptr) break;
    __builtin_prefetch(next);
    if (VictimAhead != victim) {
      __builtin_prefetch(VictimAhead->Data.data());
      Buffers.Prefetch(VictimAhead->BufferNumber);
    }
    VictimAhead = next;
    ++VictimLead;
  }
}

std::unique_ptr<TBuffer> TBufferedFile::TakeOut(TBuffer* buffer) {
  std::unique_ptr<TBuffer> owned = Buffers.Remove(buffer->BufferNumber);
  if (owned.get() != buffer) {
    if (owned != nullptr) Buffers.Insert(owned->BufferNumber, std::move(owned));
    RaiseBuffersCorrupt();
  }
  Unlink(buffer);
  LeaveList(buffer);
  DropChanged(buffer);
  return owned;
}

void TBufferedFile::FreeBuffer(TBuffer* buffer) {
  std::unique_ptr<TBuffer> owned = TakeOut(buffer);
  if (owned->PinCount > 0) {
    // Its user still holds it: it leaves the cache and dies with its last release.
    owned->Detached = true;
    DetachedBuffers.push_back(std::move(owned));
  }
}

// ---------------------------------------------------------------------------------
// Fetch and release

std::unique_ptr<TBuffer> TBufferedFile::FreshBuffer() {
  // A spare made before the table's page or block size changed no longer fits.
  while (!SpareBuffers.empty() && !SpareBuffers.back()->SizedFor(PayloadSize()))
    SpareBuffers.pop_back();
  if (SpareBuffers.empty()) return NewBuffer();
  std::unique_ptr<TBuffer> buffer = std::move(SpareBuffers.back());
  SpareBuffers.pop_back();
  return buffer;
}

std::unique_ptr<TBuffer> TBufferedFile::ObtainBuffer(int32_t n, int32_t kindArgument) {
  std::unique_ptr<TBuffer> buffer;
  if (Buffers.Count() < Capacity) {
    buffer = FreshBuffer();
  } else {
    TBuffer* victim = FindVictim();
    if (victim == nullptr) {
      // Inside a transaction the changes may not reach the table's files yet, nor while
      // a commit gathers them.
      if (InTransaction() || Gatherer != nullptr)
        SpillChanged();
      else
        WriteChanged(true);
      victim = FindVictim();
    }
    if (victim != nullptr) {
      buffer = TakeOut(victim);
    } else if (Buffers.Count() < Capacity) {
      buffer = FreshBuffer();  // spilled buffers made room
    } else {
      // Every buffer is pinned.
      Capacity += GrowStep();
      buffer = NewBuffer();
    }
  }
  buffer->Clear(kindArgument);
  buffer->SetBufferNumber(n);
  return buffer;
}

TBuffer* TBufferedFile::AdoptBuffer(std::unique_ptr<TBuffer> buffer) {
  TBuffer* adopted = buffer.get();
  Buffers.Insert(adopted->BufferNumber, std::move(buffer));
  LinkAtHead(adopted);
  return adopted;
}

bool TBufferedFile::GetBuffer(TCacheCursor* cursor, int32_t kindArgument, int32_t n,
                              bool readAheadAllowed, int32_t direction, TBuffer*& buffer) {
  buffer = nullptr;
  if (n <= 0) RaiseBuffersCorrupt();
  int32_t last = LastItemNumber();

  if (n == last + 1) {
    CheckSizeLimit();
    // A spilled image beyond the end (after a truncation) is stale.
    if (const int32_t stale = Spilled.Find(n); stale >= 0) {
      Spilled.Erase(n);
      FreeSpillSlot(stale);
    }
    TBuffer* appended = Buffers.Find(n);
    if (appended != nullptr) {
      // A stale cached item beyond the end (after a truncation) becomes the new one.
      if (appended->PinCount > 0) RaiseBuffersCorrupt();
      appended->Clear(kindArgument);
      MoveToHead(appended);
    } else {
      appended = AdoptBuffer(ObtainBuffer(n, kindArgument));
    }
    PinBuffer(appended);
    buffer = appended;
    AllocItemNumber();
    return true;
  }

  // Most recently used first: a walk through a file hits its last few items.
  TBuffer* probe = MRUHead;
  const int probes = MRUProbeCount();
  for (int i = 0; i < probes && probe != nullptr; ++i, probe = probe->Older) {
    if (probe->BufferNumber == n) {
      if (direction != kReadNoDirection) PrefetchWalk(probe);
      buffer = PinHit(probe);
      return true;
    }
  }
  if (TBuffer* hit = Buffers.Find(n)) {
    if (direction != kReadNoDirection) PrefetchWalk(hit);
    buffer = PinHit(hit);
    return true;
  }

  // A spilled item is this transaction's own, as a cached one is.
  if (const int32_t slot = Spilled.Find(n); slot >= 0) {
    TBuffer* loaded = LoadSpilled(n, slot, kindArgument);
    PinBuffer(loaded);
    buffer = loaded;
    return true;
  }

  // An item appended in place is read from its run as from the file, without a lock:
  // only a private file has a run.
  if (const uint8_t* image = RunImage(n)) {
    LoadItem(kindArgument, n, image);
    TBuffer* loaded = Buffers.Find(n);
    if (loaded == nullptr) RaiseBuffersCorrupt();
    PinBuffer(loaded);
    buffer = loaded;
    return true;
  }

  if (cursor != nullptr && !cursor->StrictChangeDetection()) {
    if (cursor->ReadLockTable()) return false;
  }

  int32_t count = 1;
  if (readAheadAllowed && direction != kReadNoDirection) {
    count = std::min(ReadAheadCount(cursor, direction), last - n + 1);
    if (direction != kReadForward) count = std::min(count, n);
    else count = BeforeRun(n, count);
    count = std::max(count, 1);
  }
  if (count > 1 || !readAheadAllowed || direction == kReadNoDirection ||
      !ReadScattered(cursor, kindArgument, n, direction)) {
    ReadAhead(kindArgument, n, count, direction);
  }

  TBuffer* found = Buffers.Find(n);
  if (found == nullptr || found->BufferNumber != n) RaiseBuffersCorrupt();
  PinBuffer(found);
  buffer = found;
  return true;
}

// A walk in an order that the file does not follow (a secondary index) misses on
// nearly every record, and each miss took the table's read lock, checked the change
// counter and let the lock go again: two lock calls around one read. The records the
// walk visits next are read under the lock of the first, so that the lock calls are
// shared (ReadItems). At most a sixteenth of the cache is read so, and only items that
// are neither cached nor spilled; item n, read last, ends at the head. False when n
// was left to the caller.
bool TBufferedFile::ReadScattered(TCacheCursor* cursor, int32_t kindArgument, int32_t n,
                                  int32_t direction) {
  if (cursor == nullptr) return false;
  const int32_t limit = std::min(kMaxScatteredItems, Capacity / 16);
  if (limit <= 0) return false;
  int32_t listed[kMaxScatteredItems];
  const int32_t found = std::min(ScatteredItems(cursor, n, direction, listed, limit), limit);
  if (found <= 0) return false;
  // The farthest first, so that the nearest are the newest in the cache, and n last.
  int32_t items[kMaxScatteredItems + 1];
  int32_t count = 0;
  for (int32_t i = found - 1; i >= 0; --i) {
    if (listed[i] != n) items[count++] = listed[i];
  }
  items[count++] = n;
  ReadItems(kindArgument, items, count);
  return Buffers.Find(n) != nullptr;
}

void TBufferedFile::PrefetchItems(TCacheCursor* cursor, int32_t kindArgument,
                                  const int32_t* items, int32_t count) {
  count = std::min({count, kMaxScatteredItems + 1, Capacity / 16});
  if (count <= 1) return;
  // Nothing to read when the cache holds them all; else the change check of a miss.
  int32_t missing = 0;
  for (int32_t i = 0; i < count && missing == 0; ++i) {
    if (items[i] > 0 && items[i] <= LastItemNumber() && Buffers.Find(items[i]) == nullptr &&
        Spilled.Find(items[i]) < 0) {
      ++missing;
    }
  }
  if (missing == 0) return;
  if (cursor != nullptr && !cursor->StrictChangeDetection() && cursor->ReadLockTable()) return;
  // The first asked for ends newest.
  int32_t ordered[kMaxScatteredItems + 1];
  std::reverse_copy(items, items + count, ordered);
  ReadItems(kindArgument, ordered, count);
}

// Items that lie close together in the file (a sparse walk in file order, or a dense
// one in another) come in one read of the span between them, which costs less than a
// read call each; only the items asked for are cached, in the order given (the last
// ends at the head). Items cached, spilled or beyond the end are skipped.
void TBufferedFile::ReadItems(int32_t kindArgument, const int32_t* given, int32_t count) {
  // A span read whole instead of two reads: about what one read call costs in copying.
  constexpr int64_t kCoalesceBytes = 16384;
  const int32_t last = LastItemNumber();
  int32_t items[kMaxScatteredItems + 1];
  int32_t wanted = 0;
  for (int32_t i = 0; i < count && wanted <= kMaxScatteredItems; ++i) {
    const int32_t item = given[i];
    if (item <= 0 || item > last) continue;
    if (Buffers.Find(item) != nullptr || Spilled.Find(item) >= 0) continue;
    if (const uint8_t* image = RunImage(item)) {
      LoadItem(kindArgument, item, image);
      continue;
    }
    if (std::find(items, items + wanted, item) != items + wanted) continue;
    items[wanted++] = item;
  }
  if (wanted == 0) return;
  int32_t sorted[kMaxScatteredItems + 1];
  std::copy(items, items + wanted, sorted);
  std::sort(sorted, sorted + wanted);

  const int32_t imageSize = ImageSize();
  if (imageSize <= 0) return;
  const int64_t span = std::max<int64_t>(kCoalesceBytes / imageSize, 1);
  // The reads: item numbers First..Last, at At in the image; Whole images came back.
  struct TSpan {
    int32_t First;
    int32_t Last;
    std::size_t At;
    int32_t Whole;
  };
  TSpan spans[kMaxScatteredItems + 1];
  int32_t spanCount = 0;
  std::size_t total = 0;
  for (int32_t i = 0; i < wanted;) {
    int32_t j = i;
    while (j + 1 < wanted && int64_t(sorted[j + 1]) - sorted[i] < span) ++j;
    spans[spanCount++] = TSpan{sorted[i], sorted[j], total, 0};
    total += static_cast<std::size_t>(sorted[j] - sorted[i] + 1) * std::size_t(imageSize);
    i = j + 1;
  }

  struct ReadState {
    TBufferedFile& file;
    ~ReadState() {
      file.ReadImage.Release();
      file.ReadPosition = 0;
      file.ReadSize = 0;
    }
  } state{*this};
  // The whole stretch from the first to the last item counts as being read: no
  // write-back to make room touches a changed item there meanwhile.
  ReadPosition = HeaderSize() + static_cast<int64_t>(sorted[0] - 1) * imageSize;
  ReadSize = static_cast<int32_t>(
      std::min<int64_t>(int64_t(sorted[wanted - 1] - sorted[0] + 1) * imageSize, INT32_MAX));
  uint8_t* const image = ReadImage.Reserve(total);
  {
    FileAccessGuard guard(File);
    for (int32_t s = 0; s < spanCount; ++s) {
      TSpan& piece = spans[s];
      const int32_t size = (piece.Last - piece.First + 1) * imageSize;
      Seek(kSeekFromStart, HeaderSize() + static_cast<int64_t>(piece.First - 1) * imageSize);
      const int32_t got = Read(image + piece.At, size, true);
      CheckReadCount(got, size);
      piece.Whole = got / imageSize;
    }
  }
  for (int32_t i = 0; i < wanted; ++i) {
    const int32_t item = items[i];
    for (int32_t s = 0; s < spanCount; ++s) {
      const TSpan& piece = spans[s];
      if (item < piece.First || item > piece.Last) continue;
      // Beyond a short read the item exists only in the cache.
      if (item - piece.First < piece.Whole) {
        LoadItem(kindArgument, item,
                 image + piece.At + static_cast<std::size_t>(item - piece.First) * imageSize);
      }
      break;
    }
  }
}

// As MoveToHead and then PinBuffer, without passing through the newest end of the
// unused list on the way to the in-use list: every step of a walk through the cache
// takes this path.
TBuffer* TBufferedFile::PinHit(TBuffer* buffer) {
  if (MRUHead != buffer) {
    Unlink(buffer);
    LinkAtHead(buffer);
  }
  buffer->Pin();
  if (buffer->List != TCacheList::InUse) {
    LeaveList(buffer);
    AddInUse(buffer);
  }
  return buffer;
}

// A read-ahead links its block along the chain in walking order, and a walk takes the
// items one after the other: the bytes of the next one and the buffer after it are
// loaded while this one is used (the next buffer itself was asked for one step
// earlier). A block larger than the processor's caches has left them by the time the
// walk reaches its end.
void TBufferedFile::PrefetchWalk(const TBuffer* hit) {
  const TBuffer* next = hit->Older;
  if (next == nullptr) return;
  __builtin_prefetch(next->Data.data());
  if (next->Older != nullptr) __builtin_prefetch(next->Older);
}

TBuffer* TBufferedFile::TouchHit(int32_t n) {
  TBuffer* hit = Buffers.Find(n);
  if (hit == nullptr || hit->PinCount > 0) return nullptr;
  if (MRUHead != hit) {
    Unlink(hit);
    LinkAtHead(hit);
  }
  Settle(hit);
  return hit;
}

void TBufferedFile::ReleaseBuffer(TBuffer* buffer) {
  if (buffer == nullptr) return;
  if (buffer->PinCount == 0) return;
  buffer->Unpin();
  if (buffer->PinCount > 0) return;
  if (buffer->Detached) {
    auto pos = std::find_if(DetachedBuffers.begin(), DetachedBuffers.end(),
                            [buffer](const std::unique_ptr<TBuffer>& b) { return b.get() == buffer; });
    if (pos != DetachedBuffers.end()) DetachedBuffers.erase(pos);
    return;
  }
  Settle(buffer);
}

namespace {

void CopyImage(const TBuffer& from, TBuffer& into) {
  const std::size_t size = std::min(from.Data.size(), into.Data.size());
  if (size > 0) std::memcpy(into.Data.data(), from.Data.data(), size);
}

}  // namespace

bool TBufferedFile::CopyThroughCache(TCacheCursor* cursor, int32_t kindArgument, int32_t n,
                                     TBuffer& into) {
  TBuffer* buffer = nullptr;
  if (!GetBuffer(cursor, kindArgument, n, true, kReadForward, buffer)) return false;
  CopyImage(*buffer, into);
  ReleaseBuffer(buffer);
  return true;
}

// The first two of CopyItem's ways, with the same bookkeeping of the block.
const uint8_t* TBufferedFile::HeldImage(int32_t n, TReadBlock& block) {
  if (n <= 0 || n > LastItemNumber()) return nullptr;
  if (!ChangedSet.empty() || InUseHead != nullptr || Spilled.Count() > 0) return nullptr;
  if (const TReadBlock::TArea* held = block.Holding(n, ContentGeneration)) {
    return held->Image.data() + static_cast<std::size_t>(n - held->First) * ImageSize();
  }
  const uint8_t* image = RunImage(n);
  if (image != nullptr) block.Took(n);
  return image;
}

// A walk that reads every item once gains nothing from caching them: a buffer made,
// linked, unlinked and freed per item (each freeing a victim that a large cache had
// long moved out of the processor's caches) cost several times the copy of the image.
// The block is read with the count and under the lock of the cache's own read-ahead,
// and no item is taken from it that the cache holds newer: cached and spilled items
// are looked up first, and any write to the file or drop of the buffers moves the
// generation on, after which the block is read again.
bool TBufferedFile::CopyItem(TCacheCursor* cursor, int32_t kindArgument, int32_t n,
                             TReadBlock& block, TBuffer& into) {
  if (n <= 0) RaiseBuffersCorrupt();
  // Beyond the end (the table was emptied under the walk) there is no item to read.
  if (n > LastItemNumber()) return false;
  const TReadBlock::TArea* held = block.Holding(n, ContentGeneration);
  const bool inBlock = held != nullptr;
  const auto fromBlock = [&] {
    into.Load(held->Image.data() + static_cast<std::size_t>(n - held->First) * ImageSize());
    return true;
  };
  // A clean buffer that nobody holds has the image the block has, and the block's is
  // nearer in memory. Every changed buffer is held or in the changed set: without
  // either, no cached item needs looking up (the look-up of a large cache costs a
  // memory miss per item).
  const bool cacheMayDiffer = !ChangedSet.empty() || InUseHead != nullptr || Spilled.Count() > 0;
  if (inBlock && !cacheMayDiffer) return fromBlock();
  // Items taken from an area go on its run; the others are counted into streams.
  int32_t streamLength = std::max(block.Took(n), block.Continued(n));
  // Nor does an item of the append run: a cached buffer of it was loaded from the run
  // and is clean (the look-up of the cache is the dearer part of such a read).
  if (!cacheMayDiffer) {
    if (const uint8_t* image = RunImage(n)) {
      into.Load(image);
      return true;
    }
  }
  if (const TBuffer* cached = Buffers.Find(n);
      cached != nullptr && (!inBlock || cached->Changed || cached->PinCount > 0)) {
    CopyImage(*cached, into);
    return true;
  }
  if (Spilled.Find(n) >= 0) return CopyThroughCache(cursor, kindArgument, n, into);
  if (const uint8_t* image = RunImage(n)) {
    into.Load(image);
    return true;
  }
  if (inBlock) return fromBlock();
  // A miss renews a shared file's block: the read below or the cache's goes through the
  // change check, after which nothing read before it is taken. A private file changes
  // only by this process's writes, which move the generation on.
  if (!PrivateFile) {
    for (TReadBlock::TArea& area : block.Areas) area.Count = 0;
  }
  if (cursor == nullptr || Gatherer != nullptr) return CopyThroughCache(cursor, kindArgument, n, into);
  // A read of one item is a look-up, which the cache keeps as before; but a private
  // file's walk that goes on item by item in one place while it takes items of another
  // place by turns reads a block there, as a walk in file order would: the order of its
  // index names one item at a time, which the cache would read one by one (or a few
  // scattered ones at a time) and keep a buffer for each. The block grows with the run
  // of items taken (a short run that ends costs a short read) up to a size two of
  // which stay within the processor's caches.
  const bool streaming = ReadAheadCountUpTo(cursor, kReadForward, 2) <= 1;
  if (streaming && (!PrivateFile || streamLength < kWalkStreamItems)) {
    return CopyThroughCache(cursor, kindArgument, n, into);
  }
  if (!cursor->StrictChangeDetection() && cursor->ReadLockTable()) return false;
  // The change check may have read a new header: the count and the end are taken now.
  // The block is at most kMaxWalkBlockBytes, whatever the read-ahead limit of a large
  // cache: the walk reads each image back right after the read wrote it, and a block
  // larger than the processor's caches comes back from memory. (A 16 MB cache read
  // 8 MB blocks, and walked a table larger than itself a tenth slower than a 2 MB one.)
  // The count looks no further than the block: counting up to the cache's limit at
  // every block cost a step per item of that limit.
  const int32_t imageSize = std::max(ImageSize(), 1);
  int32_t count = 0;
  if (streaming) {
    const int32_t blockItems = std::max(int32_t(kMaxStreamBlockBytes / imageSize), 2);
    count = BeforeRun(n, std::min({blockItems, 2 * streamLength, LastItemNumber() - n + 1}));
  } else {
    const int32_t blockItems = std::max(int32_t(kMaxWalkBlockBytes / imageSize), 2);
    count = BeforeRun(n, std::min(ReadAheadCountUpTo(cursor, kReadForward, blockItems),
                                  LastItemNumber() - n + 1));
  }
  if (count <= 1 || Buffers.Find(n) != nullptr || Spilled.Find(n) >= 0) {
    return CopyThroughCache(cursor, kindArgument, n, into);
  }
  TReadBlock::TArea& area = block.AreaFor(n);
  area.Count = 0;
  const int32_t wanted = count * imageSize;
  uint8_t* const image = area.Image.Reserve(static_cast<std::size_t>(wanted));
  int32_t got = 0;
  {
    FileAccessGuard guard(File);
    Seek(kSeekFromStart, HeaderSize() + static_cast<int64_t>(n - 1) * imageSize);
    got = Read(image, wanted, true);
  }
  CheckReadCount(got, wanted);
  const int32_t whole = got / imageSize;
  // Items beyond what the file holds exist only in the cache.
  if (whole == 0) return CopyThroughCache(cursor, kindArgument, n, into);
  area.First = n;
  area.Count = whole;
  area.Generation = ContentGeneration;
  into.Load(image);
  return true;
}

TBufferedFile::TUncachedRead TBufferedFile::CopyUncached(TCacheCursor* cursor,
                                                          int32_t kindArgument, int32_t n,
                                                          TBuffer& into) {
  if (cursor == nullptr || n <= 0 || n > LastItemNumber() || Buffers.Find(n) != nullptr ||
      Spilled.Find(n) >= 0 || RunImage(n) != nullptr) {
    return TUncachedRead::kNotTaken;
  }
  bool copied = false;
  const bool read = CopyUncachedItems(cursor, kindArgument, &n, 1, [&](TBuffer& image) {
    CopyImage(image, into);
    copied = true;
  });
  if (!read) return TUncachedRead::kChanged;
  return copied ? TUncachedRead::kCopied : TUncachedRead::kNotTaken;
}

bool TBufferedFile::CopyUncachedItems(TCacheCursor* cursor, int32_t kindArgument,
                                      const int32_t* items, int32_t count,
                                      const std::function<void(TBuffer& image)>& each) {
  if (cursor == nullptr || count <= 0 || items[0] <= 0) return true;
  if (!cursor->StrictChangeDetection() && cursor->ReadLockTable()) return false;
  // The change check may have read a new header: the end is taken now.
  const int32_t first = items[0];
  const int32_t last = std::min(items[count - 1], LastItemNumber());
  const int32_t imageSize = ImageSize();
  if (last < first || imageSize <= 0) return true;
  const std::size_t wanted = static_cast<std::size_t>(last - first + 1) * std::size_t(imageSize);
  uint8_t* const images = ReadImage.Reserve(wanted);
  struct TReleased {
    TScratchImage& Image;
    ~TReleased() { Image.Release(); }
  } released{ReadImage};
  int32_t got = 0;
  {
    FileAccessGuard guard(File);
    Seek(kSeekFromStart, HeaderSize() + static_cast<int64_t>(first - 1) * imageSize);
    got = Read(images, static_cast<int32_t>(wanted), true);
  }
  CheckReadCount(got, static_cast<int32_t>(wanted));
  // Items beyond what the file holds exist only in the cache.
  const int32_t whole = got / imageSize;
  if (UncachedBuffer == nullptr) UncachedBuffer = NewBuffer();
  for (int32_t i = 0; i < count; ++i) {
    const int32_t n = items[i];
    if (n - first >= whole) break;
    if (Buffers.Find(n) != nullptr || Spilled.Find(n) >= 0 || RunImage(n) != nullptr) continue;
    UncachedBuffer->Clear(kindArgument);
    UncachedBuffer->SetBufferNumber(n);
    UncachedBuffer->Load(images + static_cast<std::size_t>(n - first) * std::size_t(imageSize));
    each(*UncachedBuffer);
  }
  return true;
}

void TBufferedFile::CheckReadCount(int32_t got, int32_t wanted) {
  if (got < 0) RaiseFileError(VIZARA_READERR);
  if (got < wanted) {
    // Items may exist only in the cache once this process wrote a header change
    // while it alone writes (exclusive, or inside a transaction).
    bool exclusive = Exclusive || (File != nullptr && File->Exclusive);
    bool accepted = (exclusive || InTransaction()) && Table != nullptr && Table->Written();
    if (!accepted) RaiseFileError(VIZARA_READERR);
  }
}

void TBufferedFile::LoadItem(int32_t kindArgument, int32_t item, const uint8_t* image) {
  if (TBuffer* cached = Buffers.Find(item)) {
    // A changed or pinned buffer is newer than the file, or in use.
    if (cached->Changed || cached->PinCount > 0) return;
    try {
      cached->Load(image);
      cached->SetSynced(true);
    } catch (...) {
      // Half loaded from a damaged image: it no longer holds the item.
      FreeBuffer(cached);
      throw;
    }
    return;
  }
  // The file holds an older image of a spilled item, or none.
  if (Spilled.Find(item) >= 0) return;
  // A buffer whose load fails dies here, before anything links to it.
  std::unique_ptr<TBuffer> fresh = ObtainBuffer(item, kindArgument);
  fresh->Load(image);
  fresh->SetSynced(true);
  AddUnused(AdoptBuffer(std::move(fresh)));
}

void TBufferedFile::ReadAhead(int32_t kindArgument, int32_t n, int32_t count, int32_t direction) {
  struct ReadState {
    TBufferedFile& file;
    ~ReadState() {
      file.ReadImage.Release();
      file.ReadPosition = 0;
      file.ReadSize = 0;
    }
  } state{*this};

  const int32_t imageSize = ImageSize();
  const bool backward = direction != kReadNoDirection && direction != kReadForward;
  ReadSize = count * imageSize;
  if (backward)
    ReadPosition = HeaderSize() + static_cast<int64_t>(n) * imageSize - ReadSize;
  else
    ReadPosition = HeaderSize() + static_cast<int64_t>(n - 1) * imageSize;
  // Only the whole items the read returned are taken from the image.
  uint8_t* const readImage = ReadImage.Reserve(static_cast<std::size_t>(ReadSize));

  int32_t got = 0;
  {
    FileAccessGuard guard(File);
    Seek(kSeekFromStart, ReadPosition);
    got = Read(readImage, ReadSize, true);
  }
  CheckReadCount(got, ReadSize);

  const int32_t whole = imageSize > 0 ? got / imageSize : 0;
  const int32_t first = backward ? n - count + 1 : n;
  auto handle = [&](int32_t item) {
    LoadItem(kindArgument, item, readImage + static_cast<std::size_t>(item - first) * imageSize);
  };
  // n is handled last so that it ends at the head of the chain.
  if (backward) {
    int32_t end = std::min(n, first + whole - 1);
    for (int32_t item = first; item <= end; ++item) handle(item);
  } else {
    for (int32_t item = first + whole - 1; item >= n; --item) handle(item);
  }
}

// ---------------------------------------------------------------------------------
// Write-back and dropping

template <class Keep>
void TBufferedFile::CollectChanged(Keep keep) {
  ChangedBuffers.clear();
  std::vector<TBuffer*> cleaned;
  for (std::size_t i = ChangedSet.size(); i-- > 0;) {
    TBuffer* b = ChangedSet[i];
    if (b->PinCount > 0) continue;  // settled again at its release
    if (!b->Changed) {
      // Changed back behind the cache's back: it is unused again.
      DropChanged(b);
      cleaned.push_back(b);
      continue;
    }
    if (keep(b)) ChangedBuffers.push_back(b);
  }
  if (!cleaned.empty()) AddUnusedInOrder(cleaned);
}

bool TBufferedFile::WriteChanged(bool makingRoom) {
  const int32_t imageSize = ImageSize();
  const int64_t headerSize = HeaderSize();
  auto offsetOf = [&](const TBuffer* b) {
    return headerSize + static_cast<int64_t>(b->BufferNumber - 1) * imageSize;
  };
  // The block of a read-ahead in progress is being filled from the file.
  auto inReadBlock = [&](const TBuffer* b) {
    if (ReadSize <= 0) return false;
    const int64_t offset = offsetOf(b);
    return offset >= ReadPosition && offset < ReadPosition + ReadSize;
  };
  for (const TBuffer* b = InUseHead; b != nullptr; b = b->ListOlder) {
    if (b->Changed && !inReadBlock(b) && !makingRoom) RaiseBuffersCorrupt();
  }

  // The run first: a changed buffer of one of its items is newer than its image.
  const bool appended = RunCount > 0;
  WriteAppended();
  // Items spilled to the gathering commit are written already; it is the one writing
  // now (a commit that fails drops the buffers and the spilled items with them).
  const bool kept = !KeptItems.empty();
  if (kept) {
    if (Gatherer == nullptr) RaiseBuffersCorrupt();
    ForgetKept();
  }
  CollectChanged([&](const TBuffer* b) { return !inReadBlock(b); });
  if (ChangedBuffers.empty() && Spilled.Count() == 0) return appended || kept;
  std::sort(ChangedBuffers.begin(), ChangedBuffers.end(),
            [](const TBuffer* a, const TBuffer* b) { return a->BufferNumber < b->BufferNumber; });

  // Buffers of the runs that reached the file leave the changed set whatever happens
  // to later runs.
  struct WriteState {
    TBufferedFile& file;
    std::vector<TBuffer*> written;
    ~WriteState() {
      for (TBuffer* b : written) file.DropChanged(b);
      file.AddUnusedInOrder(written);
      file.WriteImage.Release();
      file.ChangedBuffers.clear();
    }
  } state{*this, {}};

  // The cached and the spilled items, merged by item number: an item is one or the
  // other. A spilled item has no buffer and a slot of the spill file.
  struct RunItem {
    int32_t Number;
    TBuffer* Buffer;
    int32_t Slot;
  };
  std::size_t nextCached = 0;
  int32_t nextSpilled = Spilled.Next(1);
  auto peek = [&](RunItem& item) {
    if (nextCached < ChangedBuffers.size() &&
        (nextSpilled == 0 || ChangedBuffers[nextCached]->BufferNumber < nextSpilled)) {
      TBuffer* b = ChangedBuffers[nextCached];
      item = {b->BufferNumber, b, -1};
      return true;
    }
    if (nextSpilled == 0) return false;
    item = {nextSpilled, nullptr, Spilled.Find(nextSpilled)};
    return true;
  };
  auto pass = [&](const RunItem& item) {
    if (item.Buffer != nullptr)
      ++nextCached;
    else
      nextSpilled = Spilled.Next(item.Number + 1);
  };

  const std::size_t maxRunItems =
      std::max<std::size_t>(kMaxRunBytes / static_cast<std::size_t>(imageSize), 1);
  std::vector<RunItem> run;
  RunItem item{};
  bool more = peek(item);
  while (more) {
    run.clear();
    do {
      run.push_back(item);
      pass(item);
      more = peek(item);
    } while (more && item.Number == run.back().Number + 1 && run.size() < maxRunItems);

    const std::size_t runBytes = run.size() * static_cast<std::size_t>(imageSize);
    // Each kind's Save fills its whole item image; spilled images are such images.
    uint8_t* const writeImage = WriteImage.Reserve(runBytes);
    try {
      // The write covers the run's images from the first changed byte of the first to
      // the last changed byte of the last: what lies outside is what the file holds.
      int64_t from = 0;
      int64_t to = static_cast<int64_t>(runBytes);
      for (std::size_t i = 0; i < run.size();) {
        uint8_t* const image = writeImage + i * static_cast<std::size_t>(imageSize);
        if (run[i].Buffer != nullptr) {
          run[i].Buffer->Save(image);
          // Every buffer hears of its image, though only the first and the last
          // shape the write: the file will hold the others whole.
          int32_t spanFrom = 0;
          int32_t spanTo = imageSize;
          run[i].Buffer->SavedChangedSpan(image, imageSize, spanFrom, spanTo);
          if (spanFrom >= spanTo) {  // nothing of this image changed
            spanFrom = imageSize;
            spanTo = 0;
          }
          if (i == 0) from = spanFrom;
          if (i + 1 == run.size()) to = static_cast<int64_t>(i) * imageSize + spanTo;
          ++i;
          continue;
        }
        // Items spilled together lie in consecutive slots: one read.
        std::size_t end = i + 1;
        while (end < run.size() && run[end].Buffer == nullptr && run[end].Slot == run[end - 1].Slot + 1)
          ++end;
        ReadSpilled(run[i].Slot, image, static_cast<int32_t>(end - i));
        i = end;
      }
      if (to > from) {
        WriteAt(headerSize + static_cast<int64_t>(run.front().Number - 1) * imageSize + from,
                writeImage + from, static_cast<int32_t>(to - from));
      }
    } catch (...) {
      // The run did not reach the file: its buffers and the spill file still hold the
      // only copy.
      for (const RunItem& r : run) {
        if (r.Buffer == nullptr) continue;
        r.Buffer->Changed = true;
        r.Buffer->SetSynced(false);
      }
      throw;
    }
    for (const RunItem& r : run) {
      if (r.Buffer != nullptr) {
        r.Buffer->SetSynced(true);
        state.written.push_back(r.Buffer);
      } else {
        Spilled.Erase(r.Number);
      }
    }
    if (Table != nullptr) Table->SetWritten();
  }
  if (Spilled.Count() == 0) DropSpill();
  return true;
}

// ---------------------------------------------------------------------------------
// Appends kept in place

bool TBufferedFile::CanAppendInPlace() const {
  return PrivateFile && Opened && Gatherer == nullptr && !InTransaction() &&
         Spilled.Count() == 0 && ReadSize == 0;
}

int32_t TBufferedFile::BeginAppendInPlace() {
  const int32_t n = LastItemNumber() + 1;
  CheckSizeLimit();
  const std::size_t imageSize = static_cast<std::size_t>(std::max(ImageSize(), 1));
  // The run and the cache's buffers together keep to the cache's capacity. A clean
  // buffer that nobody holds makes way for the new item, as it would for a fetched one:
  // a cache full of read records would otherwise send each item to the file alone.
  if (Buffers.Count() > 0 && RunCount >= Capacity - Buffers.Count()) {
    if (TBuffer* victim = FindVictim()) FreeBuffer(victim);
  }
  const int32_t room = std::max(Capacity - Buffers.Count(), 1);
  if (RunCount > 0 && (RunFirst + RunCount != n || RunImageSize != imageSize || RunCount >= room))
    WriteAppended();
  if (RunCount == 0) {
    if (RunImageSize != imageSize) {
      RunBytes.reset();
      RunCapacity = 0;
    }
    RunFirst = n;
    RunImageSize = imageSize;
  }
  if (RunCount == RunCapacity) {
    const int32_t capacity = std::max(std::min(std::max(RunCapacity * 2, 16), room), RunCount + 1);
    std::unique_ptr<uint8_t[]> grown(new uint8_t[static_cast<std::size_t>(capacity) * imageSize]);
    if (RunCount > 0)
      std::memcpy(grown.get(), RunBytes.get(), static_cast<std::size_t>(RunCount) * imageSize);
    RunBytes = std::move(grown);
    RunCapacity = capacity;
  }
  // What a truncation left of the item is stale; a pinned buffer of it would be a fault.
  if (TBuffer* stale = Buffers.Find(n)) {
    if (stale->PinCount > 0) RaiseBuffersCorrupt();
    FreeBuffer(stale);
  }
  if (const int32_t slot = Spilled.Find(n); slot >= 0) {
    Spilled.Erase(n);
    FreeSpillSlot(slot);
  }
  return n;
}

void TBufferedFile::FinishAppendInPlace(TBuffer& from) {
  from.Save(RunBytes.get() + static_cast<std::size_t>(RunCount) * RunImageSize);
  ++RunCount;
  AllocItemNumber();
}

int32_t TBufferedFile::ReserveAppendRoom(int32_t more) {
  if (more <= 0 || Buffers.Count() > 0) return 0;
  // BeginAppendInPlace left room for its own item: RunCount < Capacity.
  const int32_t taken = std::min(more, std::max(Capacity - RunCount - 1, 0));
  if (taken == 0) return 0;
  const int32_t needed = RunCount + 1 + taken;
  if (needed > RunCapacity) {
    const int32_t capacity = std::min(std::max(RunCapacity * 2, needed), Capacity);
    std::unique_ptr<uint8_t[]> grown(new uint8_t[static_cast<std::size_t>(capacity) * RunImageSize]);
    std::memcpy(grown.get(), RunBytes.get(), static_cast<std::size_t>(RunCount) * RunImageSize);
    RunBytes = std::move(grown);
    RunCapacity = capacity;
  }
  return taken;
}

void TBufferedFile::WriteAppended() {
  if (RunCount == 0) return;
  const int64_t at =
      HeaderSize() + static_cast<int64_t>(RunFirst - 1) * static_cast<int64_t>(RunImageSize);
  const std::size_t total = static_cast<std::size_t>(RunCount) * RunImageSize;
  const std::size_t perWrite = std::max<std::size_t>(kMaxRunBytes / RunImageSize, 1) * RunImageSize;
  // The run stays whole until every piece is written: one that failed is written again.
  for (std::size_t done = 0; done < total;) {
    const std::size_t piece = std::min(perWrite, total - done);
    WriteAt(at + static_cast<int64_t>(done), RunBytes.get() + done, static_cast<int32_t>(piece));
    done += piece;
  }
  RunCount = 0;
  if (Table != nullptr) Table->SetWritten();
}

void TBufferedFile::CutRun(int32_t n) {
  if (n <= RunFirst) {
    RunCount = 0;
  } else if (n - RunFirst < RunCount) {
    RunCount = n - RunFirst;
  }
}

// ---------------------------------------------------------------------------------
// The spill file

bool TBufferedFile::SpillChanged() {
  CollectChanged([](const TBuffer*) { return true; });
  struct SpillState {
    TBufferedFile& file;
    ~SpillState() {
      file.WriteImage.Release();
      file.ChangedBuffers.clear();
    }
  } state{*this};
  if (ChangedBuffers.empty()) return false;

  // The oldest quarter of the cache goes, so that a long transaction spills in few
  // rounds: each round looks through every changed buffer, and a larger batch only
  // makes a large cache spill as seldom as a small one. The images go out in pieces
  // that fit the scratch image.
  const int32_t imageSize = ImageSize();
  const std::size_t batch = static_cast<std::size_t>(std::max(Capacity / 4, 1));
  const std::size_t piece =
      std::max<std::size_t>(kSpillBatchBytes / static_cast<std::size_t>(std::max(imageSize, 1)), 1);
  auto older = [](const TBuffer* a, const TBuffer* b) { return a->UseStamp < b->UseStamp; };
  if (ChangedBuffers.size() > batch) {
    std::nth_element(ChangedBuffers.begin(), ChangedBuffers.begin() + static_cast<std::ptrdiff_t>(batch),
                     ChangedBuffers.end(), older);
    ChangedBuffers.resize(batch);
  }
  // In item order, the images of consecutive items lie in consecutive slots, which
  // the commit's write-back reads in one go.
  std::sort(ChangedBuffers.begin(), ChangedBuffers.end(),
            [](const TBuffer* a, const TBuffer* b) { return a->BufferNumber < b->BufferNumber; });
  if (Gatherer != nullptr && SpillToGatherer()) return true;

  const std::size_t bytes = ChangedBuffers.size() * static_cast<std::size_t>(imageSize);
  uint8_t* const images =
      WriteImage.Reserve(std::min(ChangedBuffers.size(), piece) * static_cast<std::size_t>(imageSize));
  std::vector<int32_t> slots;
  slots.reserve(ChangedBuffers.size());
  try {
    if (SpillHandle < 0) {
      // Without a name it goes with its handle, also when the process is killed.
      const std::string directory = GetTempDirectory();
      if (directory.empty()) RaiseTableError(VIZARA_WRITEERR);
      SpillHandle = CreateUnnamedEngineFile(directory);
      if (SpillHandle < 0) RaiseTableError(VIZARA_WRITEERR);
      SpillSlots = 0;
      FreeSpillSlots.clear();
      FreeSpillCount = 0;
      SpillSweep = 0;
    }
    for (std::size_t first = 0; first < ChangedBuffers.size(); first += piece) {
      const std::size_t last = std::min(first + piece, ChangedBuffers.size());
      for (std::size_t i = first; i < last; ++i)
        ChangedBuffers[i]->Save(images + (i - first) * static_cast<std::size_t>(imageSize));
      // Runs of consecutive slots are written at once.
      TakeSpillSlots(last - first, slots);
      for (std::size_t i = first; i < last;) {
        std::size_t end = i + 1;
        while (end < last && slots[end] == slots[end - 1] + 1) ++end;
        const int64_t at = static_cast<int64_t>(slots[i]) * imageSize;
        const int32_t count = static_cast<int32_t>((end - i) * static_cast<std::size_t>(imageSize));
        if (SeekEngineFile(SpillHandle, kSeekFromStart, at) != at ||
            WriteEngineFile(SpillHandle, images + (i - first) * static_cast<std::size_t>(imageSize),
                            count) != count) {
          RaiseTableError(VIZARA_WRITEERR);
        }
        i = end;
      }
    }
  } catch (...) {
    // Nothing was spilled: the buffers still hold the only copy, and the slots taken
    // are free again.
    for (TBuffer* b : ChangedBuffers) b->Changed = true;
    for (const int32_t slot : slots) FreeSpillSlot(slot);
    throw;
  }
  // The buffers stay as spares for the items the cache takes in next (the spilled ones
  // among them, loaded back): a buffer made anew for each of those cost more than the
  // spill and the load together.
  const std::size_t spareLimit = static_cast<std::size_t>(std::max(Capacity, 0));
  for (std::size_t i = 0; i < ChangedBuffers.size(); ++i) {
    Spilled.Set(ChangedBuffers[i]->BufferNumber, slots[i]);
    if (ChangedBuffers[i]->PinCount > 0 || SpareBuffers.size() >= spareLimit) {
      FreeBuffer(ChangedBuffers[i]);
    } else {
      SpareBuffers.push_back(TakeOut(ChangedBuffers[i]));
    }
  }
  // Buffers freed here (beyond the spares) and made again for what is loaded back leave
  // the heap in holes that the allocator keeps: now and then they go back to the
  // system, so that a long transaction's memory stays what its cache holds.
  SpilledSinceReturn += bytes;
  if (SpilledSinceReturn >= kReturnAfterSpillBytes) {
    SpilledSinceReturn = 0;
    ReturnFreeMemory();
  }
  return true;
}

void TBufferedFile::FreeSpillSlot(int32_t slot) {
  if (slot < 0 || slot >= kKeptSlotBase) return;
  const std::size_t word = std::size_t(slot) >> 6;
  if (word >= FreeSpillSlots.size()) FreeSpillSlots.resize(word + 1, 0);
  const uint64_t bit = uint64_t(1) << (slot & 63);
  if ((FreeSpillSlots[word] & bit) != 0) return;
  FreeSpillSlots[word] |= bit;
  ++FreeSpillCount;
}

void TBufferedFile::TakeSpillSlots(std::size_t count, std::vector<int32_t>& slots) {
  if (count == 0) return;
  const int64_t held = int64_t(SpillSlots) - FreeSpillCount;
  const int64_t wanted = int64_t(count);
  const bool atEnd = FreeSpillCount < wanted || SpillSlots + wanted <= kSpillGrowth * (held + wanted);
  if (atEnd) {
    if (wanted > kKeptSlotBase - int64_t(SpillSlots)) RaiseTableError(VIZARA_WRITEERR);
    for (std::size_t i = 0; i < count; ++i) slots.push_back(SpillSlots++);
    return;
  }
  const std::size_t words = FreeSpillSlots.size();
  std::size_t word = std::size_t(SpillSweep) >> 6;
  if (word >= words) word = 0;
  uint64_t bits = FreeSpillSlots[word] & (~uint64_t(0) << (SpillSweep & 63));
  for (std::size_t i = 0; i < count; ++i) {
    // There are at least count free slots: the search finds one within a round.
    while (bits == 0) {
      word = word + 1 < words ? word + 1 : 0;
      bits = FreeSpillSlots[word];
    }
    const int bit = std::countr_zero(bits);
    bits &= bits - 1;
    FreeSpillSlots[word] &= ~(uint64_t(1) << bit);
    slots.push_back(int32_t(word * 64 + std::size_t(bit)));
  }
  FreeSpillCount -= int32_t(count);
  SpillSweep = slots.back() + 1;
}

bool TBufferedFile::SpillToGatherer() {
  if (!Gatherer->Keeps()) return false;
  const int32_t imageSize = ImageSize();
  const int64_t headerSize = HeaderSize();
  // Items of consecutive numbers go to the gatherer as one piece, their images whole
  // but for the last: the commit then writes the run back with one call, not one call
  // an item (a batch of random keys changes most leaves of a large index).
  const std::size_t runItems =
      std::max<std::size_t>(kSpillBatchBytes / static_cast<std::size_t>(imageSize), 1);
  uint8_t* const images = WriteImage.Reserve(runItems * static_cast<std::size_t>(imageSize));
  std::vector<int64_t> places;
  std::vector<int32_t> lengths;
  places.reserve(ChangedBuffers.size());
  lengths.reserve(ChangedBuffers.size());
  try {
    for (std::size_t first = 0; first < ChangedBuffers.size();) {
      std::size_t end = first + 1;
      while (end < ChangedBuffers.size() && end - first < runItems &&
             ChangedBuffers[end]->BufferNumber == ChangedBuffers[end - 1]->BufferNumber + 1) {
        ++end;
      }
      int32_t from = 0;
      int32_t to = imageSize;
      for (std::size_t i = first; i < end; ++i) {
        uint8_t* const image = images + (i - first) * static_cast<std::size_t>(imageSize);
        ChangedBuffers[i]->Save(image);
        ChangedBuffers[i]->SavedChangedSpan(image, imageSize, from, to);
        lengths.push_back(imageSize);
      }
      // The last image from its start to its last changed byte: a fetch reads the
      // rest, which the file holds already, from the file.
      if (from == 0 && to > 0 && to < imageSize) lengths.back() = to;
      const int32_t count = static_cast<int32_t>(end - 1 - first) * imageSize + lengths.back();
      const int64_t place = Gatherer->AddKept(
          headerSize + static_cast<int64_t>(ChangedBuffers[first]->BufferNumber - 1) * imageSize,
          images, count);
      for (std::size_t i = first; i < end; ++i) {
        places.push_back(place + static_cast<int64_t>(i - first) * imageSize);
      }
      first = end;
    }
  } catch (...) {
    // The commit fails with it and drops the buffers; until then they hold the only copy.
    for (TBuffer* b : ChangedBuffers) b->Changed = true;
    throw;
  }
  ++ContentGeneration;
  const std::size_t spareLimit = static_cast<std::size_t>(std::max(Capacity, 0));
  for (std::size_t i = 0; i < ChangedBuffers.size(); ++i) {
    TBuffer* const b = ChangedBuffers[i];
    Spilled.Set(b->BufferNumber, kKeptSlotBase + static_cast<int32_t>(KeptItems.size()));
    KeptItems.push_back({b->BufferNumber, lengths[i], places[i]});
    if (b->PinCount > 0 || SpareBuffers.size() >= spareLimit) {
      FreeBuffer(b);
    } else {
      SpareBuffers.push_back(TakeOut(b));
    }
  }
  if (Table != nullptr) Table->SetWritten();
  return true;
}

TBuffer* TBufferedFile::LoadSpilled(int32_t n, int32_t slot, int32_t kindArgument) {
  // Making room may spill others; n is not cached, so its slot stays.
  std::unique_ptr<TBuffer> buffer = ObtainBuffer(n, kindArgument);
  struct ReadState {
    TBufferedFile& file;
    ~ReadState() { file.ReadImage.Release(); }
  } state{*this};
  uint8_t* const image = ReadImage.Reserve(static_cast<std::size_t>(ImageSize()));
  ReadSpilled(slot, image, 1);
  buffer->Load(image);
  // Newer than the table file, and nowhere else now.
  buffer->Changed = true;
  Spilled.Erase(n);
  FreeSpillSlot(slot);
  return AdoptBuffer(std::move(buffer));
}

void TBufferedFile::ReadSpilled(int32_t slot, uint8_t* images, int32_t count) {
  if (slot >= kKeptSlotBase) {
    const std::size_t kept = static_cast<std::size_t>(slot - kKeptSlotBase);
    if (count != 1 || Gatherer == nullptr || kept >= KeptItems.size()) RaiseBuffersCorrupt();
    const TKeptItem& item = KeptItems[kept];
    const int32_t imageSize = ImageSize();
    if (item.Length <= 0 || item.Length > imageSize) RaiseBuffersCorrupt();
    Gatherer->ReadKept(item.Place, images, item.Length);
    if (item.Length < imageSize) {
      // The rest of the image is what the file holds (see SpillToGatherer).
      const int32_t rest = imageSize - item.Length;
      FileAccessGuard guard(File);
      Seek(kSeekFromStart, HeaderSize() + static_cast<int64_t>(item.Item - 1) * imageSize + item.Length);
      if (Read(images + item.Length, rest, true) != rest) RaiseBuffersCorrupt();
    }
    return;
  }
  if (SpillHandle < 0) RaiseBuffersCorrupt();
  const int32_t imageSize = ImageSize();
  const int64_t at = static_cast<int64_t>(slot) * imageSize;
  if (SeekEngineFile(SpillHandle, kSeekFromStart, at) != at ||
      ReadEngineFile(SpillHandle, images, count * imageSize) != count * imageSize) {
    RaiseTableError(VIZARA_READERR);
  }
}

void TBufferedFile::ForgetKept() {
  for (std::size_t i = 0; i < KeptItems.size(); ++i) {
    // One loaded back since is cached (or spilled again) and written with the others.
    const int32_t item = KeptItems[i].Item;
    if (Spilled.Find(item) == kKeptSlotBase + static_cast<int32_t>(i)) Spilled.Erase(item);
  }
  KeptItems.clear();
  if (KeptItems.capacity() > 4096) std::vector<TKeptItem>().swap(KeptItems);
}

void TBufferedFile::DropSpill() {
  KeptItems.clear();
  Spilled.Clear();
  SpillSlots = 0;
  std::vector<uint64_t>().swap(FreeSpillSlots);
  FreeSpillCount = 0;
  SpillSweep = 0;
  // A temporary file goes with its last handle.
  if (SpillHandle >= 0) CloseEngineFile(SpillHandle);
  SpillHandle = -1;
}

void TBufferedFile::DiscardBuffers() {
  ++ContentGeneration;
  const std::size_t spareLimit = static_cast<std::size_t>(std::max(Capacity, 0));
  const std::size_t sparesBefore = SpareBuffers.size();
  // Every cached buffer is on the chain, so dropping costs what is cached, never the
  // size the map once grew to.
  for (TBuffer* b = MRUHead; b != nullptr;) {
    TBuffer* older = b->Older;
    std::unique_ptr<TBuffer> owned = Buffers.Remove(b->BufferNumber);
    b->Newer = nullptr;
    b->Older = nullptr;
    b->List = TCacheList::None;
    b->ListNewer = nullptr;
    b->ListOlder = nullptr;
    b->ChangedSlot = -1;
    if (owned != nullptr && owned->PinCount > 0) {
      // Its user still holds it: it leaves the cache and dies with its last release.
      owned->Detached = true;
      DetachedBuffers.push_back(std::move(owned));
    } else if (owned != nullptr && SpareBuffers.size() < spareLimit) {
      // The next items the cache takes in reuse its memory (a process whose table
      // another one keeps changing drops and refills its cache again and again).
      SpareBuffers.push_back(std::move(owned));
    }
    b = older;
  }
  // The most recently used first: their memory is the likeliest still in the
  // processor's caches.
  std::reverse(SpareBuffers.begin() + static_cast<std::ptrdiff_t>(sparesBefore), SpareBuffers.end());
  MRUHead = nullptr;
  MRUTail = nullptr;
  UnusedNewest = nullptr;
  UnusedOldest = nullptr;
  VictimAhead = nullptr;
  InUseHead = nullptr;
  ChangedSet.clear();
  // Made anew for the file as it is from now on (its items may have been resized).
  UncachedBuffer.reset();
  DropSpill();
  // The run's items are changes not yet written, as the changed buffers were.
  RunCount = 0;
}

int64_t TBufferedFile::TrimCache() {
  const int32_t limit = MaxBufferCount();
  // Only a transaction grows the cache past its limit.
  const int64_t grownBytes =
      static_cast<int64_t>(std::max(Capacity - limit, 0)) *
      (std::max(PayloadSize(), 0) + static_cast<int64_t>(sizeof(TBuffer)));
  while (Buffers.Count() > limit) {
    TBuffer* victim = FindVictim();
    if (victim == nullptr) {
      WriteChanged(true);
      victim = FindVictim();
      if (victim == nullptr) break;
    }
    FreeBuffer(victim);
  }
  Capacity = std::max(Buffers.Count(), limit);
  const std::size_t spareRoom = static_cast<std::size_t>(std::max(limit - Buffers.Count(), 0));
  if (SpareBuffers.size() > spareRoom) SpareBuffers.resize(spareRoom);
  Buffers.ShrinkToFit();
  // The write-back lists of a long transaction were sized for all it changed; what
  // is left after trimming fits in far less.
  auto shrink = [](std::vector<TBuffer*>& list) {
    if (list.capacity() > 4 * list.size() + 1024) std::vector<TBuffer*>(list).swap(list);
  };
  shrink(ChangedSet);
  shrink(ChangedBuffers);
  return grownBytes;
}

void TBufferedFile::CompactBuffers() {
  // The buffers move a slice at a time, so that the cache never stands in memory
  // twice. Every copy of a slice is made before any of its originals goes, and the
  // originals' places go back to the heap before the next slice is copied: an
  // allocator hands a freed place to the next request of its size, which would put
  // each copy where the one before it stood.
  constexpr int32_t kSlices = 8;
  constexpr std::size_t kMinSlice = 256;
  VictimAhead = nullptr;  // its buffer is about to be replaced by a copy
  std::size_t count = 0;
  for (const TBuffer* b = UnusedOldest; b != nullptr; b = b->ListNewer) ++count;
  const std::size_t slice = std::max(count / kSlices + 1, kMinSlice);
  std::vector<std::unique_ptr<TBuffer>> copies;
  std::vector<std::unique_ptr<TBuffer>> originals;
  copies.reserve(std::min(slice, count));
  originals.reserve(std::min(slice, count));
  TBuffer* next = UnusedOldest;
  while (next != nullptr) {
    if (!originals.empty()) {
      originals.clear();
      ReturnFreeMemory();
    }
    copies.clear();
    for (const TBuffer* b = next; b != nullptr && copies.size() < slice; b = b->ListNewer) {
      copies.push_back(NewBuffer());
      TBuffer& copy = *copies.back();
      // Assign takes the kind's own members, but of the bytes only what both buffers
      // hold in use (a new BLOB block holds none): the bytes are copied whole.
      copy.Assign(*b);
      copy.Data = b->Data;
      copy.DataSize = b->DataSize;
    }
    for (std::unique_ptr<TBuffer>& copy : copies) {
      TBuffer* const old = next;
      next = old->ListNewer;
      TBuffer* const fresh = copy.get();
      fresh->UseStamp = old->UseStamp;
      fresh->Older = old->Older;
      fresh->Newer = old->Newer;
      (old->Older != nullptr ? old->Older->Newer : MRUTail) = fresh;
      (old->Newer != nullptr ? old->Newer->Older : MRUHead) = fresh;
      fresh->List = TCacheList::Unused;
      fresh->ListOlder = old->ListOlder;
      fresh->ListNewer = old->ListNewer;
      (old->ListOlder != nullptr ? old->ListOlder->ListNewer : UnusedOldest) = fresh;
      (old->ListNewer != nullptr ? old->ListNewer->ListOlder : UnusedNewest) = fresh;
      originals.push_back(Buffers.Replace(fresh->BufferNumber, std::move(copy)));
    }
  }
}

// ---------------------------------------------------------------------------------
// Consistency

std::string TBufferedFile::CheckConsistency() const {
  int32_t linked = 0;
  std::unordered_set<const TBuffer*> unused;
  std::unordered_set<const TBuffer*> inUse;
  for (const TBuffer* b = UnusedOldest; b != nullptr; b = b->ListNewer) unused.insert(b);
  for (const TBuffer* b = InUseHead; b != nullptr; b = b->ListOlder) inUse.insert(b);
  const TBuffer* expectedUnused = UnusedNewest;
  for (const TBuffer* b = MRUHead; b != nullptr; b = b->Older) {
    const std::string item = "item " + std::to_string(b->BufferNumber);
    ++linked;
    if (Buffers.Find(b->BufferNumber) != b) return item + " is chained but not found";
    if (b->Older != nullptr && b->Older->UseStamp >= b->UseStamp)
      return item + ": stamps do not fall along the chain";
    if (b->Older == nullptr && MRUTail != b) return item + " ends the chain but is not its tail";
    const bool pinned = b->PinCount > 0;
    if (pinned != (inUse.count(b) > 0)) return item + ": pinned and in-use list disagree";
    const bool isUnused = !pinned && !b->Changed;
    if (isUnused != (unused.count(b) > 0)) return item + ": state and unused list disagree";
    if (isUnused) {
      // The unused list follows the chain's order.
      if (b != expectedUnused) return item + " is out of order on the unused list";
      expectedUnused = b->ListOlder;
    }
    const bool listed = b->ChangedSlot >= 0 &&
                        static_cast<std::size_t>(b->ChangedSlot) < ChangedSet.size() &&
                        ChangedSet[static_cast<std::size_t>(b->ChangedSlot)] == b;
    if (!pinned && b->Changed && !listed) return item + " is changed but not in the changed set";
    if (b->ChangedSlot >= 0 && !listed) return item + " has a stale changed-set place";
    if (Spilled.Find(b->BufferNumber) >= 0) return item + " is both cached and spilled";
  }
  if (linked != Buffers.Count()) return "the chain links " + std::to_string(linked) + " of " +
                                        std::to_string(Buffers.Count()) + " cached buffers";
  if (unused.size() + inUse.size() > static_cast<std::size_t>(linked))
    return "a list holds a buffer that is not cached";
  for (const TBuffer* b : ChangedSet) {
    if (Buffers.Find(b->BufferNumber) != b) return "the changed set holds a buffer that is not cached";
  }
  return {};
}

}  // namespace vizara
