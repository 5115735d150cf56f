// The buffer cache of a table file. A table's data, index and BLOB files are arrays of
// fixed-size items (records, pages, blocks) behind a header; TBufferedFile keeps
// recently used items in memory as TBuffer objects, hands them out pinned by item
// number, reads neighbouring items in one file read when a caller walks the file, and
// writes changed items back in runs of consecutive items with one write per run.
// Each file kind supplies its sizes, limits and header handling by overriding the
// per-kind operations.
//
// Every cache operation costs a few steps whatever the cache holds, and a write-back
// costs what is changed:
// - Buffers finds a cached buffer by its item number (a hash table).
// - The most-recently-used chain (MRUHead newest, MRUTail oldest) links every cached
//   buffer once; each buffer carries the stamp of its last move to the head, so the
//   stamps fall strictly along the chain.
// - Every cached buffer that is neither pinned nor changed sits on the unused list,
//   in chain order: its oldest end is the victim that a walk of the chain from the
//   tail would find first.
// - Every pinned buffer sits on the in-use list (its user may change it at any time).
// - Every changed buffer that is not pinned is in the changed set; a write-back sorts
//   that set by item number. A buffer moves between these sets only when it is pinned,
//   released, written back or dropped: its users change a buffer only while they hold
//   it.
// - Inside a transaction nothing reaches the table's files before the commit, yet the
//   cache keeps to its capacity: when no clean buffer is left to reuse, the oldest
//   changed buffers are saved, as the file images a write-back would make, to a spill
//   file private to the process (without a name, in the engine's temporary directory,
//   so that it goes with the process even when that is killed; never the table's
//   journal, which other processes read) and freed. A slot of the spill file whose
//   item was loaded back takes the next spilled one. An item is either cached
//   or spilled, never both: a fetch of a spilled item loads it from the spill file,
//   changed, and forgets its spilled image; a read-ahead from the table file passes
//   spilled items by. A write-back writes the spilled items with the cached ones in
//   item order. The spill file is made when first needed and removed once nothing is
//   spilled (after the commit's write-back) or the buffers are dropped.
// - While a commit gathers the file's writes for its journal (work that must go into
//   the commit runs then, such as held-back index keys), the changed buffers that make
//   room go to the journal instead, as the write-back would send them, and are spilled
//   there: a fetch loads them back from the journal, and the write-back has nothing
//   more to write for them. They would otherwise be written to the spill file, read
//   back and written to the journal all the same.
// A drop of the buffers keeps the emptied ones, up to the cache's capacity, as spares
// for the next items the cache takes in (not one made for another page or block size);
// a close frees them.
// A pinned buffer is never reused, written back by the cache's own choice, or freed:
// when the cache drops its buffers while one is pinned, that buffer leaves the cache
// and is freed by its last ReleaseBuffer. A buffer whose load fails is freed before it
// joins any of the sets. ReadPosition and ReadSize are 0 outside a read-ahead.
//
// REQUIRES: external synchronisation; the shared table's users serialise access to a
// table. Every positioning followed by a read or write runs under the file's access
// lock, because all handles of a disk file share one position.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/buffer_bytes.h"
#include "engine/core/buffer_map.h"
#include "engine/core/engine_file.h"
#include "engine/core/error_codes.h"

namespace vizara {

class TBufferedFile;

// A byte area that is never cleared: whoever uses it writes what it reads. It keeps
// an allocation of up to kKeptBytes between uses and gives back a larger one.
class TScratchImage {
 public:
  static constexpr std::size_t kKeptBytes = 256 * 1024;
  uint8_t* Reserve(std::size_t size) {
    if (size > Capacity) {
      Bytes.reset();
      Bytes.reset(new uint8_t[size]);
      Capacity = size;
    }
    return Bytes.get();
  }
  uint8_t* data() const { return Bytes.get(); }
  void Release() {
    if (Capacity > kKeptBytes) {
      Bytes.reset();
      Capacity = 0;
    }
  }

 private:
  std::unique_ptr<uint8_t[]> Bytes;
  std::size_t Capacity = 0;
};

// The images of one read-ahead block that a walk through the file keeps between its
// steps and copies its items out of (see TBufferedFile::CopyItem), instead of caching
// a buffer per item. It belongs to the walk, which ends it by going away.
//
// A walk in the order of an index may take the items of two places of the file by
// turns (the rows of two members of a set operation, merged by the result's order):
// the block then has an area for each, and it follows the last items taken, so that a
// walk that goes on item by item in either place reads blocks there too.
class TReadBlock {
 public:
  void Reset() {
    for (TArea& area : Areas) area.Count = 0;
    Streams = {};
  }

 private:
  friend class TBufferedFile;
  struct TArea {
    TScratchImage Image;
    int32_t First = 0;
    int32_t Count = 0;  // whole item images the area holds
    uint64_t Generation = 0;  // the file's content generation the images belong to
    bool Holds(int32_t n, uint64_t generation) const {
      return Count > 0 && Generation == generation && n >= First && n - First < Count;
    }
  };
  // The last item of a run of items taken one after the other, and the run's length.
  struct TStream {
    int32_t Last = 0;
    int32_t Length = 0;
  };
  // The area that holds item n of the generation, or null; it is the latest used then.
  TArea* Holding(int32_t n, uint64_t generation) {
    if (Areas[HotArea].Holds(n, generation)) return &Areas[HotArea];
    if (!Areas[HotArea ^ 1].Holds(n, generation)) return nullptr;
    HotArea ^= 1;
    return &Areas[HotArea];
  }
  // Counts item n as taken: it goes on a stream that ended just before it, or starts
  // one in place of the stream taken from longer ago. Returns the length of its stream.
  int32_t Took(int32_t n) {
    TStream& hot = Streams[HotStream];
    if (hot.Length > 0 && hot.Last + 1 == n) {
      hot.Last = n;
      return ++hot.Length;
    }
    HotStream ^= 1;
    TStream& other = Streams[HotStream];
    other.Length = other.Length > 0 && other.Last + 1 == n ? other.Length + 1 : 1;
    other.Last = n;
    return other.Length;
  }
  // The items of an area that ends just before item n, or 0.
  int32_t Continued(int32_t n) const {
    for (const TArea& area : Areas) {
      if (area.Count > 0 && area.First + area.Count == n) return area.Count;
    }
    return 0;
  }
  // The area to read item n's block into, the latest used then: one whose items end
  // just before n, else the one used longer ago.
  TArea& AreaFor(int32_t n) {
    const TArea& hot = Areas[HotArea];
    if (!(hot.Count > 0 && hot.First + hot.Count == n)) HotArea ^= 1;
    return Areas[HotArea];
  }
  std::array<TArea, 2> Areas;
  std::array<TStream, 2> Streams{};
  std::size_t HotArea = 0;
  std::size_t HotStream = 0;
};

// What the cache needs from the shared table that owns the file.
class TCacheTable {
 public:
  virtual ~TCacheTable() = default;
  virtual bool InTransaction() const = 0;
  // A header of one of the table's files was written or marked changed since the
  // table was opened: items may then exist only in the cache.
  virtual bool Written() const = 0;
  virtual void SetWritten() = 0;
  // The session's ForceBufferFlush setting.
  virtual bool ForceBufferFlush() const = 0;
  virtual std::string TableName() const = 0;
  virtual std::string DatabaseName() const = 0;
};

// What the cache needs from the cursor that asks for an item.
class TCacheCursor {
 public:
  virtual ~TCacheCursor() = default;
  // The cursor's session has StrictChangeDetection set (its operation then already
  // holds the table read lock).
  virtual bool StrictChangeDetection() const = 0;
  // Takes the table read lock for a read from the file; True when another process
  // changed the table, in which case the table has dropped all its buffers.
  virtual bool ReadLockTable() = 0;
  // Records that lie in one run in the cursor's current order, at most limit.
  virtual int32_t CountReadAheadRecords(int32_t limit, int32_t direction) = 0;
  // Records the cursor's current order visits after record n, where it stands, that
  // lie apart in the file, up to limit of them into records, for a miss of n whose
  // read-ahead is n alone: they are read under the same read lock. None unless the
  // cursor stands on n and knows them.
  virtual int32_t ListScatteredRecords(int32_t /*n*/, int32_t* /*records*/, int32_t /*limit*/,
                                       int32_t /*direction*/) {
    return 0;
  }
  // Blocks the cursor's current BLOB read still wants, at most limit.
  virtual int32_t GetBlobReadAheadCount(int32_t limit) = 0;
  // One line of verify or repair output.
  virtual void DoLogMessage(const std::string& text) = 0;
};

// Where a file's writes go while a commit gathers them for its journal.
class TWriteGatherer {
 public:
  virtual ~TWriteGatherer() = default;
  virtual void Add(int64_t offset, const void* bytes, int32_t count) = 0;
  // The file ends at size.
  virtual void Cut(int64_t size) = 0;
  // Whether AddKept and ReadKept work: the gatherer can give back what it gathered
  // before the commit ends.
  virtual bool Keeps() const { return false; }
  // As Add, for the image of an item the cache lets go of while the commit gathers:
  // where ReadKept finds the bytes again (only with Keeps).
  virtual int64_t AddKept(int64_t offset, const void* bytes, int32_t count) {
    Add(offset, bytes, count);
    return -1;
  }
  virtual void ReadKept(int64_t /*place*/, void* /*bytes*/, int32_t /*count*/) {}
};

// Which spilled item lies in which slot of the spill file (its image starts at slot
// times the image size). Item numbers are dense, so the slots are kept in pages of
// consecutive item numbers, made as spilled items arrive. A bulk load spills its new
// items in the order of their numbers to slots taken in turn: a page whose items all
// lie at one distance from their slots keeps that distance and a bit an item, and
// takes 4 bytes an item only once an item breaks the pattern (a load of a million
// records would otherwise hold megabytes of slot numbers until its commit).
class TSpillMap {
 public:
  int32_t Count() const { return Entries; }
  // The slot of item n, or -1 when it is not spilled.
  int32_t Find(int32_t n) const;
  void Set(int32_t n, int32_t slot);
  void Erase(int32_t n);
  // The first spilled item from n on, or 0 when there is none.
  int32_t Next(int32_t n) const;
  void Clear();

 private:
  static constexpr int32_t kPageItems = 1024;
  static constexpr int32_t kPageWords = kPageItems / 64;
  struct TPage {
    // Set while every item of the page lies at slot Base + its place in the page.
    std::unique_ptr<uint64_t[]> Present;
    int32_t Base = 0;
    // Otherwise each place's slot, -1 where its item is not spilled.
    std::unique_ptr<int32_t[]> Slots;
    int32_t Count = 0;
  };
  std::vector<TPage> Pages;
  int32_t Entries = 0;
};

// The cache values that differ by file kind: the corrupt error, the bytes of
// bookkeeping counted per buffer against the kind's share of the engine's buffer
// budget (see TBufferedFile::BudgetBufferCount), the MRU probe and the growth step.
struct TCacheKindValues {
  uint16_t CorruptError;
  int32_t BufferOverhead;
  uint8_t MRUProbeCount;
  uint8_t GrowStep;
};
inline constexpr TCacheKindValues kDataFileCache{VIZARA_FILECORRUPT, 36, 4, 64};  // records
inline constexpr TCacheKindValues kIndexFileCache{VIZARA_INDEXCORRUPT, 56, 2, 4};  // index pages
inline constexpr TCacheKindValues kBlobFileCache{VIZARA_MEMOCORRUPT, 56, 4, 32};  // BLOB blocks

// Read-ahead directions of GetBuffer: 0 none, 1 forward, any other value backward.
inline constexpr int32_t kReadNoDirection = 0;
inline constexpr int32_t kReadForward = 1;
inline constexpr int32_t kReadBackward = 2;

class TBuffer {
 public:
  explicit TBuffer(TBufferedFile* owner);
  virtual ~TBuffer() = default;
  TBuffer(const TBuffer&) = delete;
  TBuffer& operator=(const TBuffer&) = delete;
  // A kind may place a buffer in a larger allocation of ::operator new, with its bytes
  // behind it (TBufferBytes::UseRoom): every buffer goes back unsized.
  static void operator delete(void* place) { ::operator delete(place); }

  virtual void Assign(const TBuffer& other);
  virtual void PutData(const void* bytes);
  virtual void GetData(void* bytes) const;
  virtual void Clear(int32_t kindArgument);
  virtual void Load(const uint8_t* image);
  virtual void Save(uint8_t* image);
  virtual bool SameAsBuffer(const TBuffer& other) const;
  virtual bool SameAsData(const void* bytes) const;
  // Called by the write-back right after Save made image (imageSize bytes): the bytes
  // [from, to) of it that may differ from what the file holds for the item; the rest of
  // the image is what the file holds. The whole image unless the kind keeps track of
  // what its file holds (an empty span: the file holds the image already). The kind
  // may take the image as what the file will hold: a failed write calls
  // SetSynced(false).
  virtual void SavedChangedSpan(const uint8_t* /*image*/, int32_t imageSize, int32_t& from,
                                int32_t& to) {
    from = 0;
    to = imageSize;
  }
  // The image last loaded (true: loaded from the table file) or saved (true: written
  // to it) is what the file holds for the item, or (false) no longer known to be.
  virtual void SetSynced(bool /*synced*/) {}
  // Whether the buffer can hold an item of a file whose payload size is now `payload`
  // (kinds that take their size from the file when made answer for it).
  virtual bool SizedFor(int32_t /*payload*/) const { return true; }

  TBuffer* SetBufferNumber(int32_t number) {
    BufferNumber = number;
    return this;
  }
  // Bytes that come into use are zero.
  void SetDataSize(int32_t size);
  void Pin() { ++PinCount; }
  void Unpin() {
    if (PinCount > 0) --PinCount;
  }

  // Members are ordered so that no padding falls between them: every cached item
  // carries one of these.
  TBufferedFile* Owner;
  TBufferBytes Data;  // at least DataSize bytes
  TBuffer* Older = nullptr;
  TBuffer* Newer = nullptr;
  int32_t BufferNumber = 0;
  int32_t DataSize = 0;
  int16_t PinCount = 0;
  bool Changed = false;
  // Dropped from the cache while pinned; freed by its last release.
  bool Detached = false;

 protected:
  // The bytes start in roomSize bytes at room, which the buffer's own allocation
  // carries.
  TBuffer(TBufferedFile* owner, uint8_t* room, std::size_t roomSize);
  // As SetDataSize, for a caller that writes every byte of the new size at once:
  // bytes that come into use keep whatever the allocation held.
  void SetDataSizeForOverwrite(int32_t size);

 private:
  // Makes Data hold size bytes; new bytes are zero.
  void GrowData(std::size_t size);

  friend class TBufferedFile;
  enum class TCacheList : uint8_t { None, Unused, InUse };

  TCacheList List = TCacheList::None;
  int32_t ChangedSlot = -1;  // place in the owner's changed set; -1 outside it
  uint64_t UseStamp = 0;  // when the buffer last reached the head of the chain
  TBuffer* ListOlder = nullptr;
  TBuffer* ListNewer = nullptr;
};

class TBufferedFile : public TEngineFile {
 public:
  explicit TBufferedFile(TCacheTable* table, TFileRegistry* registry = nullptr);
  ~TBufferedFile() override;

  void Open() override;
  void Close() override;
  void CreateNew() override;

  // Per-kind operations.
  virtual std::unique_ptr<TBuffer> NewBuffer() = 0;
  [[noreturn]] virtual void RaiseBuffersCorrupt() = 0;
  virtual void CheckSizeLimit() = 0;
  virtual void AllocItemNumber() = 0;
  virtual int32_t MaxBufferCount() = 0;
  virtual int32_t MaxReadAhead() = 0;
  virtual int32_t ImageSize() = 0;
  virtual int32_t PayloadSize() = 0;
  virtual int64_t HeaderSize() = 0;
  virtual int32_t LastItemNumber() = 0;
  virtual int32_t ChangeCounter() = 0;
  virtual uint8_t MRUProbeCount() = 0;
  virtual uint8_t GrowStep() = 0;
  virtual int32_t ReadAheadCount(TCacheCursor* cursor, int32_t direction);
  // As ReadAheadCount, looking no further than `limit` items: the count costs the
  // cursor a step per item it looks at.
  virtual int32_t ReadAheadCountUpTo(TCacheCursor* cursor, int32_t direction, int32_t limit) {
    return std::min(ReadAheadCount(cursor, direction), limit);
  }
  // Items apart from item n to read with it when its read-ahead is the one item (see
  // TCacheCursor::ListScatteredRecords), at most limit; none by default.
  virtual int32_t ScatteredItems(TCacheCursor* /*cursor*/, int32_t /*n*/, int32_t /*direction*/,
                                 int32_t* /*items*/, int32_t /*limit*/) {
    return 0;
  }
  virtual void ResetCache();
  virtual void LoadHeader() = 0;
  virtual bool SaveHeader(bool force) = 0;
  virtual void HeaderChanged() = 0;
  virtual void ResetHeader();
  virtual void CheckHeader() = 0;
  virtual bool VerifyRepair(TCacheCursor* cursor, bool verifyOnly) = 0;
  virtual bool RefreshHeader() = 0;

  // True with a pinned buffer for item n; False without one when the table was
  // changed by another process.
  bool GetBuffer(TCacheCursor* cursor, int32_t kindArgument, int32_t n, bool readAheadAllowed,
                 int32_t direction, TBuffer*& buffer);
  // The items a pass will fetch next, in that order: those the cache lacks are read
  // now, nearby ones in one read, under the change check of a miss (at most
  // kMaxScatteredItems + 1 of them, and a sixteenth of the cache).
  void PrefetchItems(TCacheCursor* cursor, int32_t kindArgument, const int32_t* items,
                     int32_t count);
  static constexpr int32_t kMaxScatteredItems = 32;
  // The cached buffer of item n, or null: no read, no lock, no pin, and the cache's
  // order stays as it is. Only for a look at it before the caller's next call on the
  // file.
  const TBuffer* PeekCached(int32_t n) const { return Buffers.Find(n); }
  // For a read of item n that copies it out before its next call on the file: the
  // cached buffer, placed in the cache's order as a hit of GetBuffer and the release of
  // the buffer place it, without the pin between them. Null when the cache lacks the
  // item or a user holds its buffer (then GetBuffer).
  TBuffer* TouchHit(int32_t n);
  void ReleaseBuffer(TBuffer* buffer);
  // For a walk forward through the file that only reads: copies the current image of
  // item n into `into`, as GetBuffer and a copy of the buffer would, and reads ahead
  // into block instead of into buffers of the cache. A cached or spilled item comes
  // from the cache; any other comes from the block while the file's items were
  // neither written nor dropped since it was read (else a read-ahead of the usual
  // count, under the same read lock and change check as a cache miss, renews it).
  // True with the image; False without one when the table was changed by another
  // process, or n lies beyond the last item.
  bool CopyItem(TCacheCursor* cursor, int32_t kindArgument, int32_t n, TReadBlock& block,
                TBuffer& into);
  // The image CopyItem would copy item n from without looking further: the block's
  // area that holds it, or the append run, while no cached buffer can hold the item
  // newer. Null where CopyItem has more to do. The image is the file's (enciphered
  // where the file is), valid until the next call on the file.
  const uint8_t* HeldImage(int32_t n, TReadBlock& block);
  // For a look-up of one item in a file far larger than its cache (a join's key
  // look-ups spread over a large table meet few items again while they are cached):
  // copies the file's image of item n into `into` without caching it, as a miss of
  // GetBuffer without read-ahead and a copy of its buffer would. Taken only when the
  // cache neither holds nor spilled the item and no append run has it: kNotTaken then
  // leaves the read to GetBuffer. kChanged: the table was changed by another process.
  enum class TUncachedRead : uint8_t { kCopied, kChanged, kNotTaken };
  TUncachedRead CopyUncached(TCacheCursor* cursor, int32_t kindArgument, int32_t n,
                             TBuffer& into);
  // CopyUncached for many items at once (a join's look-ups found ahead, in file order):
  // the items (ascending, count of them) are read in one read of the file from the
  // first to the last, under the change check of a miss, and each is called with the
  // image of every one of them the cache neither holds nor spilled and no append run
  // has (a buffer valid until each returns). The others are left to the usual reads.
  // False when the table was changed by another process: nothing was given then.
  bool CopyUncachedItems(TCacheCursor* cursor, int32_t kindArgument, const int32_t* items,
                         int32_t count, const std::function<void(TBuffer& image)>& each);
  // A mark that moves on whenever items of the file may have changed under an image
  // read before: a write to the file, a drop of the buffers, a close.
  uint64_t Generation() const { return ContentGeneration; }
  // Whether the file's image of item n read when the mark was generation is the item
  // as this process knows it: nothing moved the mark since, and the cache neither holds
  // nor spilled the item (a change not yet written), nor has an append run it.
  bool FileImageCurrent(int32_t n, uint64_t generation) const {
    return generation == ContentGeneration && Buffers.Find(n) == nullptr &&
           Spilled.Find(n) < 0 && RunImage(n) == nullptr;
  }
  bool WriteChanged(bool makingRoom);
  void DiscardBuffers();
  // Frees buffers down to MaxBufferCount. Returns about how many bytes of buffers the
  // cache had grown by beyond that (in a transaction), whether freed here or already
  // dropped.
  int64_t TrimCache();
  // Moves every buffer that is neither pinned nor changed into a fresh allocation,
  // with its contents and its places in the chain and the unused list, an eighth of
  // them at a time, giving the heap back the places of each eighth before the next.
  void CompactBuffers();
  // The cached buffer of item n, or none.
  TBuffer* FindBuffer(int32_t n) const { return Buffers.Find(n); }
  int64_t GetEndOffset();

  // The cache capacity in buffers.
  int32_t BufferCapacity() const { return Capacity; }
  int32_t BufferCount() const { return Buffers.Count(); }
  int32_t SpareCount() const { return static_cast<int32_t>(SpareBuffers.size()); }
  // Changed items held in the spill file, and whether there is one.
  int32_t SpilledCount() const { return Spilled.Count(); }
  bool SpillFileOpen() const { return SpillHandle >= 0; }
  // The images the spill file has room for, held or free.
  int32_t SpillFileSlots() const { return SpillSlots; }
  // The first broken invariant of the cache's sets (see the top of this file), or
  // empty when they all hold. Walks everything: for tests.
  std::string CheckConsistency() const;

  // Writes count bytes at offset: to the gathering commit, or else to the file.
  void WriteAt(int64_t offset, const void* bytes, int32_t count);
  // Ends the file at size, the same way.
  void CutAt(int64_t size);
  // A commit that gathers this file's writes for its journal; none: writes go straight
  // to the file (and are synced there under ForceBufferFlush by whoever writes them).
  TWriteGatherer* Gatherer = nullptr;
  // The file of a table no other process reads (TDataTable::IsPrivate): while it holds
  // no item it ends at its header or has not been written at all, and nobody can see
  // the difference, so emptying it again costs no system call.
  bool PrivateFile = false;

  // ---- Appends kept in place (a private file outside transactions) ----
  // A private file's new items go, one image after the other, into one run held in
  // memory instead of a cached buffer each: no buffer object, no map or chain moves
  // per item. The run stands for the file's bytes of its items: every read of the
  // cache takes them from there (a buffer loaded from a run image is clean), no read
  // of the file ever reaches them, a write-back (WriteChanged) writes the run first,
  // in one write, and a drop of the buffers drops it with the changed buffers.
  // The run never holds more images than the cache holds buffers, and it costs its
  // image bytes alone; a full run goes to the file before the next item joins it.
  //
  // Whether the next item may be appended in place: a private file, outside a
  // transaction and a gathering commit, nothing spilled.
  bool CanAppendInPlace() const;
  // Starts an append in place of item LastItemNumber() + 1, which it returns: checks
  // the size limit and makes room in the run (writing a full run). Nothing changes
  // when it raises. FinishAppendInPlace must follow before any other call on the file.
  int32_t BeginAppendInPlace();
  // Takes the image `from` saves as the new item's and counts the item.
  void FinishAppendInPlace(TBuffer& from);
  // After BeginAppendInPlace: room in the run for up to `more` items that follow the
  // one begun, each taken by FinishAppendInPlace with no BeginAppendInPlace and no other
  // call on the file between them (a window of appends; the caller settles their size
  // limit). Returns how many: none while cached buffers compete for the run's room,
  // as each of those appends would make room for itself.
  int32_t ReserveAppendRoom(int32_t more);
  // Whether item n goes on the run as it stands, in room made for it: no write or drop
  // of the run came between the window's appends.
  bool ContinuesRun(int32_t n) const { return RunFirst + RunCount == n && RunCount < RunCapacity; }
  // Items the run holds now.
  int32_t AppendedCount() const { return RunCount; }
  // Writes the run to the file; nothing when it is empty.
  void WriteAppended();

  TCacheTable* Table;
  TBuffer* MRUHead = nullptr;
  TBuffer* MRUTail = nullptr;
  // Scratch list of one write-back: the changed buffers it writes, by item number.
  std::vector<TBuffer*> ChangedBuffers;
  int64_t ReadPosition = 0;
  int32_t ReadSize = 0;
  int32_t ReadAheadLimit = 1;

  // The cache capacity a kind takes from its share of the engine's buffer budget:
  // budget / (payload + overhead), at most maxCount, at least 1; maxCount for an
  // empty payload.
  static int32_t BudgetBufferCount(int32_t budget, int32_t payload, int32_t overhead,
                                   int32_t maxCount);

 protected:
  // Raises code with the table's and the database's names as context.
  [[noreturn]] void RaiseTableError(uint16_t code) const;

 private:
  using TCacheList = TBuffer::TCacheList;

  void ReadAhead(int32_t kindArgument, int32_t n, int32_t count, int32_t direction);
  // Caches the scattered items that go with a lone miss of item n, and n with them;
  // False when n is left to the caller.
  bool ReadScattered(TCacheCursor* cursor, int32_t kindArgument, int32_t n, int32_t direction);
  // Reads the items (up to kMaxScatteredItems + 1) that the cache lacks, with nearby
  // ones in one read, and caches them in the order given.
  void ReadItems(int32_t kindArgument, const int32_t* items, int32_t count);
  // Caches item n from its image as a read-ahead does: a changed or pinned buffer
  // keeps its contents, a spilled item is left alone.
  void LoadItem(int32_t kindArgument, int32_t n, const uint8_t* image);
  // Raises the read error for a failed read, or for a short one unless items may
  // exist only in the cache.
  void CheckReadCount(int32_t got, int32_t wanted);
  // As CopyItem through a pinned buffer of the cache.
  bool CopyThroughCache(TCacheCursor* cursor, int32_t kindArgument, int32_t n, TBuffer& into);
  // A spare buffer if there is one, or a new one.
  std::unique_ptr<TBuffer> FreshBuffer();
  // A buffer for item n, cleared, numbered and not yet cached: a fresh one while the
  // cache has room, or a victim taken out of the cache.
  std::unique_ptr<TBuffer> ObtainBuffer(int32_t n, int32_t kindArgument);
  // Caches an obtained buffer at the head of the chain.
  TBuffer* AdoptBuffer(std::unique_ptr<TBuffer> buffer);
  void PrefetchWalk(const TBuffer* hit);
  // Fills ChangedBuffers with the changed, unpinned buffers that keep accepts; those
  // changed back behind the cache's back go to the unused list.
  template <class Keep>
  void CollectChanged(Keep keep);
  // Saves the oldest changed, unpinned buffers to the spill file and frees them; False
  // when there is none.
  bool SpillChanged();
  // Caches the spilled item n from its slot, changed.
  TBuffer* LoadSpilled(int32_t n, int32_t slot, int32_t kindArgument);
  // Reads the images of count consecutive slots (one of a kept slot).
  void ReadSpilled(int32_t slot, uint8_t* images, int32_t count);
  // Sends the changed buffers of ChangedBuffers to the gathering commit as spilled
  // items (see the top of this file); False when the gatherer keeps nothing.
  bool SpillToGatherer();
  // The slot of a spilled item is free again.
  void FreeSpillSlot(int32_t slot);
  // Slots for count images to spill (see kSpillGrowth).
  void TakeSpillSlots(std::size_t count, std::vector<int32_t>& slots);
  // Forgets the spilled items that the gathering commit holds: it writes them.
  void ForgetKept();
  // Forgets every spilled item and removes the spill file.
  void DropSpill();
  TBuffer* FindVictim();
  void PrefetchVictims(TBuffer* victim);
  std::unique_ptr<TBuffer> TakeOut(TBuffer* buffer);
  void FreeBuffer(TBuffer* buffer);
  void PinBuffer(TBuffer* buffer);
  // Moves a cached buffer that a fetch found to the head of the chain and pins it.
  TBuffer* PinHit(TBuffer* buffer);
  // Puts an unpinned buffer into the unused list or the changed set, by its state.
  void Settle(TBuffer* buffer);
  void LinkAtHead(TBuffer* buffer);
  void Unlink(TBuffer* buffer);
  void MoveToHead(TBuffer* buffer);
  void AddUnused(TBuffer* buffer);
  void AddUnusedInOrder(std::vector<TBuffer*>& buffers);
  void InsertUnusedBefore(TBuffer* buffer, TBuffer* older);
  void AddInUse(TBuffer* buffer);
  void LeaveList(TBuffer* buffer);
  void AddChanged(TBuffer* buffer);
  void DropChanged(TBuffer* buffer);
  bool InTransaction() const { return Table != nullptr && Table->InTransaction(); }
  // The run's image of item n, or null when n is not in the run.
  const uint8_t* RunImage(int32_t n) const {
    if (n < RunFirst || n - RunFirst >= RunCount) return nullptr;
    return RunBytes.get() + static_cast<std::size_t>(n - RunFirst) * RunImageSize;
  }
  // How many of count items from n on (forward) lie before the run: a read of the
  // file stops there.
  int32_t BeforeRun(int32_t n, int32_t count) const {
    if (RunCount == 0 || n >= RunFirst) return count;
    return std::min(count, RunFirst - n);
  }
  // Forgets the run's items from item n on.
  void CutRun(int32_t n);

  TBufferMap<TBuffer> Buffers;
  TBuffer* UnusedNewest = nullptr;
  TBuffer* UnusedOldest = nullptr;
  TBuffer* InUseHead = nullptr;
  // The frontier of PrefetchVictims: a buffer on the unused list VictimLead links newer
  // than the last victim, or none. It never points at a buffer off that list.
  TBuffer* VictimAhead = nullptr;
  int32_t VictimLead = 0;
  std::vector<TBuffer*> ChangedSet;
  uint64_t UseClock = 0;
  std::vector<std::unique_ptr<TBuffer>> DetachedBuffers;
  // Buffers that a drop of the cache emptied, kept for the next items the cache takes
  // in: at most as many as the cache may hold besides what it caches, none once closed.
  std::vector<std::unique_ptr<TBuffer>> SpareBuffers;
  int32_t Capacity = 1;
  // Moves on whenever items of the file may have changed under a read block: a write
  // to the file, a drop of the buffers, a close.
  uint64_t ContentGeneration = 1;
  // The file images of one read-ahead and of one run of a write-back. Every item
  // image is filled in full before it is used (a read) or written (by the kind's
  // Save), so neither is cleared; a small one is kept for the next operation.
  TScratchImage ReadImage;
  TScratchImage WriteImage;
  // The buffer an uncached read loads its image into, as a cached one would be.
  std::unique_ptr<TBuffer> UncachedBuffer;
  // The changed items saved while a transaction lasts (see the top of this file), in a
  // spill file without a name, which goes when its handle is closed.
  TSpillMap Spilled;
  int32_t SpillHandle = -1;  // the spill file, which has no name
  int32_t SpillSlots = 0;  // slots the file has
  // Slots whose items were loaded back: a bit each, and how many.
  std::vector<uint64_t> FreeSpillSlots;
  int32_t FreeSpillCount = 0;
  // Where the next spill looks for free slots: the search goes round the file.
  int32_t SpillSweep = 0;
  // A spill goes to the file's end, in one write, while the file has no more than this
  // many times the slots it then holds images in; past that it takes free slots from
  // where the last one stopped on, round the file, and writes those next to each other
  // at once. Free slots are those of items loaded back, one here and one there; the
  // ones the sweep meets next were filled longest ago, and most of them are free
  // again. Taken one by one anywhere, each image was a write of its own, and a long
  // transaction spilled in as many writes as images.
  static constexpr int32_t kSpillGrowth = 3;
  // Items spilled to the gathering commit have slots from kKeptSlotBase on: the slot
  // less the base indexes KeptItems, which holds the item and where the gatherer keeps
  // its image (up to the last byte that differs from the file's image, the rest being
  // the file's). A spill file never has that many slots.
  static constexpr int32_t kKeptSlotBase = 1 << 30;
  struct TKeptItem {
    int32_t Item;
    int32_t Length;  // bytes of its image there, from the start
    int64_t Place;
  };
  std::vector<TKeptItem> KeptItems;
  std::size_t SpilledSinceReturn = 0;
  // The run of items appended in place: RunCount images of RunImageSize bytes from
  // item RunFirst on, in an allocation of RunCapacity images kept between runs.
  std::unique_ptr<uint8_t[]> RunBytes;
  std::size_t RunImageSize = 0;
  int32_t RunCapacity = 0;
  int32_t RunFirst = 0;
  int32_t RunCount = 0;
};

}  // namespace vizara
