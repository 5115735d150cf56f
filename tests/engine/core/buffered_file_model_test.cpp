// The buffer cache against a model: random fetches (with read-ahead both ways),
// changes, pins, releases, appends, write-backs, transactions, trims and discards,
// run beside a plain model of the policy (a list in most-recently-used order walked
// from its tail for victims, and a map of item contents for the file). After every
// step the cache must hold the model's items in the model's order with the model's
// contents, and the file must hold what the model wrote: so the victims are the
// model's, and nothing changed is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/core/buffered_file.h"
#include "engine/core/engine_error.h"
#include "engine/core/file_registry.h"

namespace vizara {
namespace {

constexpr int64_t kHeaderSize = 32;
// File and model share these two constants, because a different probe depth or growth would make
// their policies drift apart.
constexpr uint8_t kProbeCount = 4;
constexpr uint8_t kGrowStep = 64;

// Its inTransaction flag decides what a full cache does with changed buffers: write them to the
// file, or spill them until the transaction ends.
class ModelTable : public TCacheTable {
 public:
  bool InTransaction() const override { return inTransaction; }
  bool Written() const override { return written; }
  void SetWritten() override { written = true; }
  bool ForceBufferFlush() const override { return false; }
  std::string TableName() const override { return "Model"; }
  std::string DatabaseName() const override { return "Models"; }
  bool inTransaction = false;
  bool written = false;
};

class ModelCursor : public TCacheCursor {
 public:
  bool StrictChangeDetection() const override { return true; }
  bool ReadLockTable() override { return false; }
  // The test sets run before each fetch, and the cache's own limit still caps it.
  int32_t CountReadAheadRecords(int32_t limit, int32_t) override { return std::min(run, limit); }
  int32_t GetBlobReadAheadCount(int32_t limit) override { return std::min(1, limit); }
  void DoLogMessage(const std::string&) override {}
  int32_t run = 1;
};

// A file of plain fixed-size items after a 32-byte header. An item has no header of its own, so
// image and payload have the same size.
class ItemFile : public TBufferedFile {
 public:
  ItemFile(TCacheTable* table, TFileRegistry* registry, int32_t capacity)
      : TBufferedFile(table, registry), capacity(capacity) {}
  // Closes while the overrides of this class are still in place; in the base destructor virtual
  // calls would no longer reach them.
  ~ItemFile() override { Close(); }

  std::unique_ptr<TBuffer> NewBuffer() override { return std::make_unique<TBuffer>(this); }
  [[noreturn]] void RaiseBuffersCorrupt() override { RaiseTableError(VIZARA_FILECORRUPT); }
  void CheckSizeLimit() override {}
  void AllocItemNumber() override { ++itemCount; }
  int32_t MaxBufferCount() override { return capacity; }
  // Has to agree with Limit in the model, since both cap the length of a read-ahead.
  int32_t MaxReadAhead() override { return std::max(capacity / 2, 1); }
  int32_t ImageSize() override { return itemSize; }
  int32_t PayloadSize() override { return itemSize; }
  int64_t HeaderSize() override { return kHeaderSize; }
  int32_t LastItemNumber() override { return itemCount - 1; }
  int32_t ChangeCounter() override { return 0; }
  uint8_t MRUProbeCount() override { return kProbeCount; }
  uint8_t GrowStep() override { return kGrowStep; }
  int32_t ReadAheadCount(TCacheCursor* cursor, int32_t direction) override {
    return cursor->CountReadAheadRecords(ReadAheadLimit, direction);
  }
  void LoadHeader() override {}
  bool SaveHeader(bool) override { return false; }
  void HeaderChanged() override {}
  void CheckHeader() override {}
  bool VerifyRepair(TCacheCursor*, bool) override { return true; }
  bool RefreshHeader() override { return false; }
  // Counts the writes, so that the test can compare them with the runs of neighbouring items the
  // model expects.
  void Write(const void* buffer, int32_t count) override {
    ++writes;
    TBufferedFile::Write(buffer, count);
  }

  int32_t capacity;
  int32_t itemSize = 16;
  // The number the next item will get. Items start at 1, so 1 means an empty file.
  int32_t itemCount = 1;
  int writes = 0;
};

// The policy, written plainly.
class CacheModel {
 public:
  struct Item {
    int32_t Number;
    uint8_t Value;
    bool Changed = false;
    int Pins = 0;
  };

  CacheModel(int32_t capacity, int32_t items) : Base(capacity), Capacity(capacity) {
    // Item n is filled with the low byte of n, as in the file image the test writes; item 300
    // holds 44.
    for (int32_t n = 1; n <= items; ++n) Disk[n] = uint8_t(n);
    Last = items;
    Limit = std::max(capacity / 2, 1);
  }

  Item* Find(int32_t n) {
    auto pos = Where.find(n);
    // The pointer stays valid while other items come, go or move, because list nodes keep their
    // place in memory. The test relies on this for the buffers it holds.
    return pos == Where.end() ? nullptr : &*pos->second;
  }
  void Erase(std::list<Item>::iterator pos) {
    // The map entry goes first, since its key is read from the node that is erased next.
    Where.erase(pos->Number);
    Chain.erase(pos);
  }
  void Clear() {
    Chain.clear();
    Where.clear();
  }
  uint8_t OnDisk(int32_t n) const {
    auto pos = Disk.find(n);
    return pos == Disk.end() ? 0 : pos->second;
  }
  // The highest number written gives the length of the file in items.
  int32_t DiskItems() const { return Disk.empty() ? 0 : Disk.rbegin()->first; }

  // False when the write-back must fail because a changed buffer is pinned.
  bool WriteChanged(bool makingRoom, int32_t blockFirst = 0, int32_t blockLast = -1) {
    // Sorted by number, so that neighbouring items can be written together.
    std::map<int32_t, uint8_t> collected;
    for (Item& item : Chain) {
      if (!item.Changed) continue;
      // Leaves out the items of a run that is just being read. The default range, 0 to -1, is
      // empty and leaves out nothing.
      if (item.Number >= blockFirst && item.Number <= blockLast) continue;
      if (item.Pins > 0) {
        if (makingRoom) continue;
        // Returns before a flag or the disk has been touched, so a refused write-back changes
        // nothing.
        return false;
      }
      collected[item.Number] = item.Value;
    }
    for (Item& item : Chain) {
      if (collected.count(item.Number) > 0) item.Changed = false;
    }
    // Inserting does not replace existing entries, so a changed item in the cache wins over an
    // older spilled copy of the same number.
    collected.insert(Spilled.begin(), Spilled.end());
    Spilled.clear();
    int32_t previous = -1;
    for (auto& [n, value] : collected) {
      // A gap starts a new run: items 3, 4, 5 and 9 make two.
      if (n != previous + 1) ++Runs;
      previous = n;
      Disk[n] = value;
    }
    return true;
  }

  // Walks from the oldest item towards the newest and takes the first one that is neither changed
  // nor pinned. Returns the end of the chain if there is none.
  std::list<Item>::iterator FindVictim() {
    for (auto pos = Chain.end(); pos != Chain.begin();) {
      --pos;
      if (!pos->Changed && pos->Pins == 0) return pos;
    }
    return Chain.end();
  }

  // A buffer for n at the head of the chain.
  Item& Obtain(int32_t n, int32_t blockFirst = 0, int32_t blockLast = -1) {
    // Eviction is tried in stages: an unchanged old item first, then one made available by writing
    // back or spilling. Spilling shortens the chain itself, so there may be room although no
    // victim is found. If the cache is still full, the rest is in use and the capacity grows by a
    // step.
    if (int32_t(Chain.size()) >= Capacity) {
      auto victim = FindVictim();
      if (victim == Chain.end()) {
        if (InTransaction)
          Spill();
        else
          WriteChanged(true, blockFirst, blockLast);
        victim = FindVictim();
      }
      if (victim != Chain.end())
        Erase(victim);
      else if (int32_t(Chain.size()) >= Capacity)
        Capacity += kGrowStep;
    }
    Chain.push_front(Item{n, 0});
    Where[n] = Chain.begin();
    return Chain.front();
  }

  // The oldest quarter of the cache's changed, unpinned items leaves it for the spill.
  void Spill() {
    // A capacity of 4 spills one item at a time, 64 spills 16 and 4096 spills 1024.
    const std::size_t batch = std::size_t(std::max(Capacity / 4, 1));
    std::vector<int32_t> spilled;
    for (auto pos = Chain.rbegin(); pos != Chain.rend() && spilled.size() < batch; ++pos) {
      if (pos->Changed && pos->Pins == 0) spilled.push_back(pos->Number);
    }
    // Erased in a second pass, because removing items during the walk would invalidate its
    // iterator.
    for (int32_t n : spilled) {
      Spilled[n] = Find(n)->Value;
      Erase(Where.at(n));
    }
  }

  // Splicing moves the node itself, so the iterators in Where and the pointers in held stay valid.
  void MoveToHead(int32_t n) { Chain.splice(Chain.begin(), Chain, Where.at(n)); }

  // The fetch of n, with count items read ahead in the direction when it misses.
  Item& Fetch(int32_t n, int32_t run, int32_t direction) {
    // The number after the last is an append: nothing is read, and the item begins as zeros with
    // one pin.
    if (n == Last + 1) {
      Spilled.erase(n);
      Item& appended = Obtain(n);
      ++appended.Pins;
      ++Last;
      return appended;
    }
    int probed = 0;
    // The first few items are tried in order before the map is asked, as in the cache. Both ways
    // end alike, with the item at the head and one more pin.
    for (auto pos = Chain.begin(); pos != Chain.end() && probed < kProbeCount; ++pos, ++probed) {
      if (pos->Number == n) {
        MoveToHead(n);
        ++Chain.front().Pins;
        return Chain.front();
      }
    }
    if (Find(n) != nullptr) {
      MoveToHead(n);
      ++Chain.front().Pins;
      return Chain.front();
    }
    if (auto spilled = Spilled.find(n); spilled != Spilled.end()) {
      // Copied before Obtain, which may write back and clear the spilled items, leaving the
      // iterator invalid.
      const uint8_t value = spilled->second;
      Item& loaded = Obtain(n);
      loaded.Value = value;
      // The value has not reached the file through this fetch, so the item must come back as
      // changed or it could be evicted and lost.
      loaded.Changed = true;
      Spilled.erase(n);
      ++loaded.Pins;
      return loaded;
    }
    int32_t count = 1;
    if (direction != kReadNoDirection) {
      // The distance to the last item limits both directions, and a backward run also ends at item
      // 1. With n = 3, run 5, limit 32 and last item 20, a backward read takes 3 items, from 1 to
      // 3.
      count = std::min(std::min(run, Limit), Last - n + 1);
      if (direction != kReadForward) count = std::min(count, n);
      count = std::max(count, 1);
    }
    const bool backward = direction != kReadNoDirection && direction != kReadForward;
    const int32_t first = backward ? n - count + 1 : n;
    const int32_t last = first + count - 1;
    auto handle = [&](int32_t item) {
      if (Item* cached = Find(item)) {
        // A changed or pinned item keeps its contents, since the copy on the file may be older or
        // a user may be working with the buffer.
        if (!cached->Changed && cached->Pins == 0) cached->Value = OnDisk(item);
        return;
      }
      // The file still has the value from before the change, so a spilled item is not loaded from
      // it.
      if (Spilled.count(item) > 0) return;
      // Passing the run on keeps a write-back made for room from writing items that lie inside the
      // range being read.
      Obtain(item, first, last).Value = OnDisk(item);
    };
    if (backward) {
      // Both loops finish with n, so the requested item ends up newest. A forward read of 5 to 7
      // loads 7, 6 and 5 and leaves 5 at the head.
      for (int32_t item = first; item <= n; ++item) handle(item);
    } else {
      for (int32_t item = last; item >= n; --item) handle(item);
    }
    Item* found = Find(n);
    ++found->Pins;
    return *found;
  }

  void Trim() {
    while (int32_t(Chain.size()) > Base) {
      auto victim = FindVictim();
      if (victim == Chain.end()) {
        // Changed items become victims once written. If there is still none, the remaining items
        // are pinned and trimming stops.
        WriteChanged(true);
        victim = FindVictim();
        if (victim == Chain.end()) break;
      }
      Erase(victim);
    }
    // Growth is taken back as far as possible, but not below the number of items still held.
    Capacity = std::max(int32_t(Chain.size()), Base);
  }

  const int32_t Base;
  int32_t Capacity;
  int32_t Limit;
  int32_t Last;
  bool InTransaction = false;
  int Runs = 0;
  std::list<Item> Chain;  // newest first
  std::unordered_map<int32_t, std::list<Item>::iterator> Where;
  std::map<int32_t, uint8_t> Disk;
  // Changed items saved to the spill file while a transaction lasts.
  std::map<int32_t, uint8_t> Spilled;
};

struct Held {
  int32_t Number;
  TBuffer* Buffer;
  // Pinned items are not evicted, so the pointer holds until the cache is discarded. It is then
  // cleared, and later changes and releases touch the file's buffer alone.
  CacheModel::Item* Model;  // null once the buffer was dropped from the cache
};

// A large cache of large items spills its oldest quarter in several writes.
struct CacheShape {
  int32_t Capacity;
  int32_t ItemSize;
};

class CacheModelTest : public ::testing::TestWithParam<CacheShape> {
 protected:
  // The counts are compared at each call. The full check also walks the chain and reads the whole
  // file, which is too slow for each step of a large cache.
  void Check(const CacheModel& model, bool full) {
    ASSERT_EQ(file->BufferCount(), int32_t(model.Chain.size()));
    ASSERT_EQ(file->BufferCapacity(), model.Capacity);
    ASSERT_EQ(file->LastItemNumber(), model.Last);
    if (!full) return;
    ASSERT_EQ(file->CheckConsistency(), "");
    // The file's chain and the model's list both run from newest to oldest, so walking them side
    // by side compares order as well as contents.
    const TBuffer* b = file->MRUHead;
    for (const CacheModel::Item& item : model.Chain) {
      ASSERT_NE(b, nullptr);
      ASSERT_EQ(b->BufferNumber, item.Number) << "the chain's order (and so the victims) differ";
      ASSERT_EQ(b->Data[0], item.Value) << "item " << item.Number;
      // Items are filled with a single value, so the first and last byte reveal one that was
      // copied or written in part.
      ASSERT_EQ(b->Data[file->itemSize - 1], item.Value) << "item " << item.Number;
      ASSERT_EQ(b->Changed, item.Changed) << "item " << item.Number;
      ASSERT_EQ(b->PinCount, item.Pins) << "item " << item.Number;
      b = b->Older;
    }
    ASSERT_EQ(b, nullptr);
    CheckDisk(model);
  }

  void CheckDisk(const CacheModel& model) {
    const int64_t size = file->GetSize();
    // With 14 items of 16 bytes, the file has 32 + 224 = 256 bytes.
    ASSERT_EQ(size, kHeaderSize + int64_t(model.DiskItems()) * file->itemSize);
    std::vector<uint8_t> image(std::size_t(size - kHeaderSize));
    file->Seek(kSeekFromStart, kHeaderSize);
    if (!image.empty()) file->TBufferedFile::Read(image.data(), int32_t(image.size()), false);
    for (int32_t n = 1; n <= model.DiskItems(); ++n) {
      const uint8_t* at = image.data() + std::size_t(n - 1) * file->itemSize;
      ASSERT_EQ(at[0], model.OnDisk(n)) << "item " << n << " on the file";
      ASSERT_EQ(at[file->itemSize - 1], model.OnDisk(n)) << "item " << n << " on the file";
    }
  }

  static uint16_t ErrorOf(const std::function<void()>& action) {
    try {
      action();
    } catch (const EVIZARAEngineError& e) {
      return e.ErrorCode;
    }
    return 0;
  }

  TFileRegistry registry;
  ModelTable table;
  ModelCursor cursor;
  std::unique_ptr<ItemFile> file;
};

TEST_P(CacheModelTest, RandomUseMatchesThePolicy) {
  const int32_t capacity = GetParam().Capacity;
  // Half as many items again as the cache can hold, plus 8, so eviction is unavoidable: 14 for a
  // capacity of 4 and 6152 for 4096.
  const int32_t items = capacity * 3 / 2 + 8;
  const int steps = capacity >= 1024 ? 12000 : 4000;
  const int fullCheckEvery = capacity >= 1024 ? 500 : 1;

  file = std::make_unique<ItemFile>(&table, &registry, capacity);
  file->itemSize = GetParam().ItemSize;
  file->InMemory = true;
  file->FileName = "/mem/model.dat";
  file->CreateNew();
  std::vector<uint8_t> image(std::size_t(kHeaderSize + int64_t(items) * file->itemSize), 0);
  for (int32_t n = 1; n <= items; ++n)
    std::memset(image.data() + kHeaderSize + (n - 1) * file->itemSize, uint8_t(n), file->itemSize);
  // The call names the base class and so bypasses the write counter. The item count is set by hand
  // afterwards, because no item was allocated through the cache.
  file->TBufferedFile::Write(image.data(), int32_t(image.size()));
  file->itemCount = items + 1;
  file->ResetCache();

  CacheModel model(capacity, items);
  std::vector<Held> held;
  // The seed depends on the capacity alone, so a failing step can be reproduced.
  std::mt19937 random(uint32_t(capacity) * 7919u + 17u);
  auto below = [&](int32_t n) { return int32_t(random() % uint32_t(std::max(n, 1))); };
  // Goes two past the usual read-ahead limit, so that capped runs occur too; a capacity of 4 has a
  // limit of 2 and runs of up to 4.
  const int32_t maxRun = std::max(capacity / 2, 2) + 2;

  auto release = [&](std::size_t index) {
    // Copied because the entry is erased before its buffer is released.
    Held h = held[index];
    held.erase(held.begin() + std::ptrdiff_t(index));
    file->ReleaseBuffer(h.Buffer);
    if (h.Model != nullptr) --h.Model->Pins;
  };
  auto releaseAll = [&] {
    while (!held.empty()) release(held.size() - 1);
  };

  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const int32_t action = below(100);
    // Six held buffers can pin a cache of four completely and force it to grow. When a condition
    // fails, the number falls through to a later branch: with six held, a fetch becomes a change,
    // and with none held, a change becomes a write-back.
    if (action < 35 && held.size() < 6) {
      // Fetch: a recent item, any item on the file, or the next item (an append).
      int32_t n = 0;
      const int32_t pick = below(10);
      if (pick == 0) {
        n = model.Last + 1;
      } else if (pick < 4 && !model.Chain.empty()) {
        auto pos = model.Chain.begin();
        // Stays among the eight newest items, so that hits occur both within the four probed
        // places and just behind them.
        std::advance(pos, below(std::min<int32_t>(int32_t(model.Chain.size()), 8)));
        n = pos->Number;
      } else {
        n = 1 + below(model.DiskItems());
      }
      // Items past the file's end exist only in the cache: fetch them only there.
      if (n <= model.Last && n > model.DiskItems() && model.Find(n) == nullptr &&
          model.Spilled.count(n) == 0)
        continue;
      const int32_t direction = below(3) == 0 ? kReadNoDirection
                                : below(2) == 0 ? kReadForward
                                                : kReadBackward;
      int32_t run = 1 + below(maxRun);
      // A forward run must not reach past the end of the file, where items exist only in the
      // cache.
      if (direction == kReadForward) run = std::min(run, model.DiskItems() - n + 1);
      cursor.run = std::max(run, 1);
      TBuffer* buffer = nullptr;
      // Has to be determined before the model fetches, because that raises Last.
      const bool appending = n == model.Last + 1;
      ASSERT_TRUE(file->GetBuffer(&cursor, 0, n, direction != kReadNoDirection, direction, buffer));
      CacheModel::Item& item = model.Fetch(n, cursor.run, direction);
      ASSERT_EQ(buffer->BufferNumber, n);
      ASSERT_EQ(buffer->Data[0], appending ? 0 : item.Value);
      // The same item may be held more than once; each entry stands for one pin and is released
      // separately.
      held.push_back({n, buffer, &item});
      if (appending) {
        // An appended item is filled at once, as every caller does.
        const uint8_t value = uint8_t(1 + below(255));
        std::memset(buffer->Data.data(), value, file->itemSize);
        buffer->Changed = true;
        item.Value = value;
        item.Changed = true;
      }
    } else if (action < 50 && !held.empty()) {
      // Change a held buffer.
      Held& h = held[std::size_t(below(int32_t(held.size())))];
      const uint8_t value = uint8_t(1 + below(255));
      std::memset(h.Buffer->Data.data(), value, file->itemSize);
      h.Buffer->Changed = true;
      // A buffer dropped from the cache can still be written to by its holder, but the model no
      // longer expects the change anywhere.
      if (h.Model != nullptr) {
        h.Model->Value = value;
        h.Model->Changed = true;
      }
    } else if (action < 85 && !held.empty()) {
      release(std::size_t(below(int32_t(held.size()))));
    } else if (action < 89) {
      const int writesBefore = file->writes;
      const int runsBefore = model.Runs;
      // The model decides first whether the write-back can succeed. A pinned changed buffer makes
      // both fail, and then neither writes a run.
      const bool expectOk = model.WriteChanged(false);
      const uint16_t error = ErrorOf([&] { file->WriteChanged(false); });
      ASSERT_EQ(error, expectOk ? 0 : VIZARA_FILECORRUPT);
      ASSERT_EQ(file->writes - writesBefore, model.Runs - runsBefore) << "one write per run";
    } else if (action < 91) {
      // When making room, pinned changed buffers are passed over instead of raising an error.
      file->WriteChanged(true);
      model.WriteChanged(true);
    } else if (action < 94) {
      // A transaction begins, or ends as the shared table commits it.
      if (!table.inTransaction) {
        table.inTransaction = model.InTransaction = true;
      } else {
        // The commit writes all changed buffers and would fail on one that is still pinned.
        releaseAll();
        table.inTransaction = model.InTransaction = false;
        file->WriteChanged(false);
        ASSERT_TRUE(model.WriteChanged(false));
        file->TrimCache();
        model.Trim();
        // As after a large transaction: every unused buffer moves, nothing else changes.
        file->CompactBuffers();
      }
    } else if (action < 96) {
      file->TrimCache();
      model.Trim();
      // Held buffers stay where their users hold them.
      if (action == 95) file->CompactBuffers();
    } else if (action < 97) {
      // Dropped as when another process changed the table: the held buffers stay
      // valid until released, but their changes are gone, and the header is read again.
      file->DiscardBuffers();
      model.Clear();
      model.Spilled.clear();
      for (Held& h : held) h.Model = nullptr;
      // Appended items that had not been written are gone, so the last number falls back to what
      // is on the file.
      model.Last = model.DiskItems();
      file->itemCount = model.Last + 1;
    }
    Check(model, step % fullCheckEvery == 0);
    // A fatal failure inside Check leaves only that function, so the loop has to be ended here.
    if (HasFatalFailure()) return;
  }

  // Everything released and written: every change reached the file.
  releaseAll();
  // The transaction has to end first, so that the final write-back puts spilled changes on the
  // file as well.
  table.inTransaction = model.InTransaction = false;
  EXPECT_EQ(ErrorOf([&] { file->WriteChanged(false); }), 0);
  ASSERT_TRUE(model.WriteChanged(false));
  Check(model, true);
  for (const CacheModel::Item& item : model.Chain) EXPECT_FALSE(item.Changed);
}

// The smallest cache is easily pinned full. The last shape spills 1024 items of 1024 bytes, one
// mebibyte, at a time.
INSTANTIATE_TEST_SUITE_P(Capacities, CacheModelTest,
                         ::testing::Values(CacheShape{4, 16}, CacheShape{64, 16},
                                           CacheShape{4096, 16}, CacheShape{4096, 1024}));

}  // namespace
}  // namespace vizara
