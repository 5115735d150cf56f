// Internal helpers of the cursor's navigation, record fetch and BLOB files: the frame
// of a public read operation and the walker that moves a cursor over the entries of
// its current index (or over the records bitmap in physical order).
//
// A walker takes the current index's description when it is made (the cursor builds
// it once per index and state of the definitions); it must not outlive the operation
// that made it, because an index switch or a change of the index definitions makes
// that description stale.
//
// Position invariant kept by the walker: in index order CurrentPage is a private copy
// of the leaf that holds the current entry, PageEntry lies within its entries,
// RecordNumber is that entry's logical number in the whole index and
// PhysicalRecordNumber its record; in physical order only PhysicalRecordNumber names
// the position and RecordNumber is 0.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/cursor/data_cursor.h"
#include "engine/cursor/index_keys.h"
#include "engine/cursor/index_tree.h"

namespace vizara {

// The table read lock (or the change check) of one public operation, released on
// every path.
class TReadFrame {
 public:
  explicit TReadFrame(TDataCursor& cursor, bool resync = true) : Cursor(cursor) {
    Cursor.ResumeAtCurrent = false;
    if (resync) Cursor.ResyncForRead();
  }
  ~TReadFrame() {
    Cursor.ResumeAtCurrent = false;
    try {
      Cursor.ReadUnlockTable();
    } catch (...) {
    }
  }
  TReadFrame(const TReadFrame&) = delete;
  TReadFrame& operator=(const TReadFrame&) = delete;

 private:
  TDataCursor& Cursor;
};

// Marks the cursor as renewing (TDataCursor::InResync) for a scope; an inner scope
// leaves the mark to the outermost one.
class TRenewalScope {
 public:
  explicit TRenewalScope(TDataCursor& cursor) : Cursor(cursor), Outer(!cursor.InResync) {
    Cursor.InResync = true;
  }
  ~TRenewalScope() {
    if (Outer) Cursor.InResync = false;
  }
  TRenewalScope(const TRenewalScope&) = delete;
  TRenewalScope& operator=(const TRenewalScope&) = delete;

 private:
  TDataCursor& Cursor;
  bool Outer;
};

// The outcome of one step: Ok when the step reached an acceptable entry, Moved when it
// left the entry it started on, Changed when a page fetch found the table changed by
// another process (the caller re-seeks and repeats).
struct TStepResult {
  bool Ok = false;
  bool Moved = false;
  bool Changed = false;
};

// The first entry from `from` to `edge` (both within the page's entries, edge
// included, going the way edge lies) whose record the bitmap passes, or 0 when none
// does; every entry passes without a bitmap. The entries are read straight from the
// page, checked once, for walks that pass many hidden entries.
int32_t NextPassingEntry(const TPage& page, const TRecordsBitmap* visible, int32_t from,
                         int32_t edge);

// Whether the cursor stands in its kept copy of a private table's leaf, in key order
// with neither a range nor a filter, and the copy is as current as the page: only the
// cursor's own changes reach a private table's pages, every change of a page moves the
// clock, and no keys are held back from the index.
bool KeepsCurrentPrivateLeaf(const TDataCursor& c);

class TNavigator {
 public:
  explicit TNavigator(TDataCursor& cursor);

  TDataCursor& C;
  // The cursor's description of its current index (of no index in physical order),
  // kept for the walker's life.
  std::shared_ptr<const TKeyDescription> KeysHolder;
  const TKeyDescription& Keys;

  bool Physical() const { return C.IsPhysicalOrder(); }
  bool Filtering() const { return C.UseFilterBitmap; }
  int Compare(const uint8_t* a, const uint8_t* b) const {
    return CompareKeys(Keys, a, b, Keys.KeyLength);
  }
  bool HasEntry() const;
  const uint8_t* EntryKey() const;
  int32_t EntryRecord() const;
  // The record passes the filter bitmap (always without filters).
  bool RecordSet(int32_t record) const;
  bool EntryVisible() const { return RecordSet(EntryRecord()); }
  bool InRange(const uint8_t* key) const;

  // Descents; False when the table changed underneath.
  bool Descend(const uint8_t* key, int32_t length, TDescent how, bool nearest,
               TDescentResult& result);
  bool DescendInRange(const uint8_t* key, bool nearest, TDescentResult& result);
  void TakeLeaf(TDescentResult& result);
  // Any page of the index by number, pinned; False when the table changed.
  bool FetchLeafOrInner(int32_t number, TPinnedPage& page);
  // A neighbouring leaf by number, pinned; False when the table changed (a page that
  // cannot be fetched, is no leaf or holds no keys).
  bool FetchLeaf(int32_t number, TPinnedPage& page);
  // Makes the pinned leaf the position; CurrentPage is copied from it unless it still
  // is a current copy of it.
  void TakePage(const TPage& page, int32_t entry, int32_t logical);
  bool CopyIsCurrent(const TPage& page) const;

  // Single steps of the eight kinds (index order only).
  TStepResult StepRaw(bool forward);
  TStepResult StepInRange(bool forward);
  TStepResult StepFiltered(bool forward);
  TStepResult StepInRangeFiltered(bool forward);
  // The sorted key list of few passing records serves the steps.
  bool ListUsable() const;
  TStepResult StepList(bool forward);
  bool StepWithinPage(const uint8_t* key, bool forward);
  TStepResult StepUntilVisible(TStepResult (TNavigator::*step)(bool), bool forward);
  // The kind chosen by range and filters; in physical order the bitmap walk.
  TStepResult Step(bool forward);
  // After a descent to the range start (end): False when the range holds no key there.
  bool EnterRange(bool& changed);
  bool EnterRangeFromEnd(bool& changed);
};

}  // namespace vizara
