// Keys of a bulk load held back from the indexes that can never refuse a record (the
// secondary indexes that are not unique: their keys end in the RecordID) and put in
// later, batch by batch, in key order; an index still empty then is built from the
// leaves up (TIndexTree::BuildFromSorted). In key order the inserts walk each tree from
// its first leaf to its last once per batch; in the order of the records every key
// lands on a page of its own, which is read and written again as soon as the index
// outgrows its buffers.
//
// The cursor's appends hand over the keys while the cursor points at the holder
// (TDataCursor::DeferredKeys); the owner of the run calls Flush when Full and once at
// the end, before the table is closed. Keys not flushed are dropped with the holder
// (a run that fails discards its table).
//
// A holder whose table lies on disk and is private, that fills a rewrite's table or that
// builds one index never gets Full: a batch as large as the table's index buffers is sorted and written as a
// run to a temporary file of the holder's own, and Flush merges the runs and the last
// batch into one pass per index, so that an empty index is still built from the leaves
// up while the keys held in memory stay within the buffer budget. The file is deleted
// when it is closed (after each Flush, on Drop, with the holder); one left by a crash
// has a name no table has, and nothing opens it again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/index_format.h"

namespace vizara {

class TDataCursor;

class TDeferredKeys {
 public:
  // The slots held back are those of the cursor's open table now. withPrimary also
  // holds back the primary index: for an owner that reads the table through no index
  // before the last Flush, and whose primary keys can never meet (they end in a
  // RecordID no other record has) or whose run a flush that refuses an equal pair
  // ends, undoing the records of the keys it held.
  explicit TDeferredKeys(TDataCursor& cursor, std::size_t batchBytes = kDefaultBatchBytes,
                         bool withPrimary = false);
  // Holds back the keys of one slot only, unique or not: an index being built from the
  // records of its table.
  struct TOneSlot {
    int32_t Slot = 0;
  };
  TDeferredKeys(TDataCursor& cursor, TOneSlot only, std::size_t batchBytes = kDefaultBatchBytes);
  // Holds back the secondary keys of a table that a copy, an optimize or an alter
  // fills: nobody else opens it (it is exclusive, under a name of its own) and the run
  // reads it through no index before the last Flush, so its batches go to runs as a
  // private table's do.
  struct TRewrite {};
  TDeferredKeys(TDataCursor& cursor, TRewrite);
  ~TDeferredKeys();
  TDeferredKeys(const TDeferredKeys&) = delete;
  TDeferredKeys& operator=(const TDeferredKeys&) = delete;

  // About 16 MB of keys per batch: a few batches for a table of a million records.
  static constexpr std::size_t kDefaultBatchBytes = std::size_t(16) << 20;

  // The least batch a holder writes as a run (1 MB); tests lower it to reach the runs
  // with few keys.
  static void SetLeastRunBytes(std::size_t bytes);

  bool Takes(int32_t slot) const {
    return slot >= 0 && slot < kIndexSlotCount && Held[std::size_t(slot)];
  }
  void Add(int32_t slot, const uint8_t* key, int32_t recordNumber);
  // A private table's holder keeps no keys of its held secondary indexes while the
  // table only grows from empty: a flush builds such an index from the records then,
  // and one that nothing reads through (a result's "Distinct" or "GroupBy" index) costs
  // no key sorted or written. Every change of a stored record but an append must flush
  // first (Withholding), since the records are the keys' only copy.
  void WithholdSecondaryKeys() { MayWithhold = true; }
  // Whether the key of the slot for the new record n is left to the records (counted
  // then, and not to be built or added); False for a key to Add.
  bool Withhold(int32_t slot, int32_t recordNumber) {
    // The primary index is read by every walk of the table: its keys are held.
    return MayWithhold && slot > 0 && Takes(slot) && WithholdFrom(slot, recordNumber);
  }
  // Keys are left to the records.
  bool Withholding() const;
  bool Full() const { return Runs == nullptr && Bytes >= BatchBytes; }
  bool Empty() const { return Bytes == 0 && !Spilled() && !Withholding(); }
  // Keys of the slot wait.
  bool Pending(int32_t slot) const {
    return slot >= 0 && slot < kIndexSlotCount &&
           (Slots[std::size_t(slot)].Count != 0 || SpilledRuns[std::size_t(slot)] != 0 ||
            Withheld[std::size_t(slot)] != 0);
  }
  // Forgets every held key (their records are gone).
  void Drop();
  // Every held key into its index, slot by slot in key order; the cursor's index slot
  // is restored.
  void Flush();
  // The held keys of one slot into its index; the other slots' keys wait on.
  void Flush(int32_t slot);

 private:
  // A slot's entries (key, then the record number in 4 bytes) in blocks of a power of
  // two of them: a batch takes the memory its keys fill, where one growing array
  // held up to twice that and copied itself at every doubling.
  struct TSlotKeys {
    int32_t KeyLength = 0;
    std::size_t Width = 0;  // bytes per entry
    uint32_t BlockShift = 0;  // entries per block: 1 << BlockShift
    std::size_t Count = 0;
    std::vector<std::unique_ptr<uint8_t[]>> Blocks;

    void Take(int32_t keyLength);
    uint8_t* Entry(std::size_t i) const {
      return Blocks[i >> BlockShift].get() + (i & ((std::size_t(1) << BlockShift) - 1)) * Width;
    }
    void Clear() {
      Blocks.clear();
      Blocks.shrink_to_fit();
      Count = 0;
    }
    // Forgets the keys but keeps a lone block: a small result's keys come again on
    // every run of its statement.
    void Forget() {
      if (Blocks.size() > 1) Clear();
      Count = 0;
    }
  };

  // The runs written so far and the file they lie in.
  class TRunFile;
  bool Spilled() const;
  // Sorts the batch of each slot and writes it as a run; the batch is then empty.
  void SpillBatch();
  // Whether the holder's batches go to runs (always with sole, else when the table is
  // private), and how large they are then.
  void ChooseSpill(bool sole);
  // Holds back the secondary indexes that are not unique, and the primary one too with
  // withPrimary.
  void HoldSecondary(bool withPrimary);
  // Puts the slot's batch and runs into its index (Flush, Flush(slot)).
  void FlushSlot(int32_t slot);
  // Withhold past its first checks.
  bool WithholdFrom(int32_t slot, int32_t recordNumber);
  // Adds the keys of a withheld slot, built from the table's records.
  void GatherWithheld(int32_t slot);

  TDataCursor& Cursor;
  std::size_t BatchBytes;
  std::unique_ptr<TRunFile> Runs;
  std::array<std::size_t, kIndexSlotCount> SpilledRuns{};
  std::size_t Bytes = 0;
  std::array<bool, kIndexSlotCount> Held{};
  bool MayWithhold = false;
  // Records whose keys of the slot are left to the records (none: the slot's keys are
  // held as they come).
  std::array<std::size_t, kIndexSlotCount> Withheld{};
  std::array<TSlotKeys, kIndexSlotCount> Slots;
};

}  // namespace vizara
