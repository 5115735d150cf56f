// Moving a cursor: steps over the entries of the current index (or the records bitmap
// in physical order), first and last visible record, key seeks, skips, settling on a
// visible record, ranges, index switches and re-positioning after a change.
//
// A cursor always stands on an entry while the table has visible records; the crack
// flags only say that the next fetch in their direction returns the record the cursor
// stands on. A descent or step that meets a page changed by another process gives up
// and the operation starts again from the current record's key.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/error_codes.h"
#include "engine/core/table_format.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/deferred_keys.h"
#include "engine/cursor/navigation_support.h"
#include "platform/byte_codec.h"
#include "platform/locale.h"
#include "platform/short_string.h"

namespace vizara {

namespace {

// Restarts of one operation after changes by other processes before the index is
// taken for damaged (every restart re-reads the pages the change touched).
constexpr int kMaxRestarts = 16;

// The position key: the current entry's key, or the record number in physical order.
uint16_t PositionKeyLength(const TDataCursor& cursor) {
  return cursor.IsPhysicalOrder() ? 4 : cursor.KeyLength;
}

uint8_t PageSlot(const TDataCursor& cursor) {
  return cursor.IndexSlot <= kTextIndexSlot ? cursor.IndexSlot : uint8_t(kPrimaryIndexSlot);
}

bool SameIndexName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return LocaleCompareStr(0, a.c_str(), b.c_str(), a.size(), true) == 0;
}

}  // namespace

int32_t NextPassingEntry(const TPage& page, const TRecordsBitmap* visible, int32_t from,
                         int32_t edge) {
  if (visible == nullptr) return from;
  const uint8_t* entries = page.CheckedEntries();
  const std::ptrdiff_t stride = page.EntryStride();
  const uint8_t* pointer = entries + EntryPointerOffset(page.Layout());
  const int32_t delta = edge >= from ? 1 : -1;
  const int32_t place = visible->FirstSetAmong(pointer + std::ptrdiff_t(from - 1) * stride,
                                               stride * delta, (edge - from) * delta + 1);
  return place < 0 ? 0 : from + place * delta;
}

// ---------------------------------------------------------------------------------
// The walker

TNavigator::TNavigator(TDataCursor& cursor)
    : C(cursor), KeysHolder(cursor.SharedKeyDescription()), Keys(*KeysHolder) {}

// A page pinned by someone else besides the caller may be in the middle of a change.
bool TNavigator::CopyIsCurrent(const TPage& page) const {
  return C.CurrentPage->IsCopyOf(page) && page.PinCount == 1;
}

bool TNavigator::HasEntry() const {
  return C.CurrentPage != nullptr && C.PageEntry >= 1 &&
         C.PageEntry <= C.CurrentPage->GetKeyCount();
}

const uint8_t* TNavigator::EntryKey() const { return C.CurrentPage->GetEntryKey(C.PageEntry); }

int32_t TNavigator::EntryRecord() const {
  return HasEntry() ? C.CurrentPage->GetEntryPointer(C.PageEntry) : 0;
}

bool TNavigator::RecordSet(int32_t record) const {
  return !C.UseFilterBitmap || (C.FilterBitmap != nullptr && C.FilterBitmap->GetBit(record));
}

bool TNavigator::InRange(const uint8_t* key) const {
  if (!C.RangeActive) return true;
  return Compare(key, C.RangeStartKey()) >= 0 && Compare(key, C.RangeEndKey()) <= 0;
}

bool TNavigator::Descend(const uint8_t* key, int32_t length, TDescent how, bool nearest,
                         TDescentResult& result) {
  // A walker is made for every step; a descent's path is made only for a descent.
  TIndexPath path;
  TIndexTree tree(C, Keys, path);
  return tree.Descend(key, length, how, nearest, result);
}

bool TNavigator::DescendInRange(const uint8_t* key, bool nearest, TDescentResult& result) {
  // The tree's own descents bisect; inside a range the pages are walked from their
  // first entry so that the search never leaves the range's end.
  result = TDescentResult{};
  const int32_t root = C.GetRootPage(Keys.IndexSlot);
  if (root == 0) return true;
  TPinnedPage page;
  if (!FetchLeafOrInner(root, page)) return false;
  const uint8_t rootType = page->GetPageType();
  if ((rootType != kPageRootInner && rootType != kPageRootLeaf) || page->GetKeyCount() < 1) {
    C.RaiseCursorError(VIZARA_INDEXCORRUPT);
  }
  const ErrorContext& context = C.Context();
  int64_t logical = 1;
  for (int depth = 1;; ++depth) {
    const TPageSearchResult found =
        ScanPageInRange(Keys, *page, key, C.RangeEndKey(), nearest, logical, context);
    if (IsLeafPageType(page->GetPageType())) {
      result.Entry = found.Position;
      result.Found = found.Found;
      result.Logical = logical;
      result.Leaf = std::move(page);
      return true;
    }
    if (depth >= kMaxIndexDepth) C.RaiseCursorError(VIZARA_INDEXCORRUPT);
    TPinnedPage child;
    if (!FetchLeafOrInner(page->GetEntryPointer(found.Position), child)) return false;
    page = std::move(child);
  }
}

bool TNavigator::FetchLeafOrInner(int32_t number, TPinnedPage& page) {
  if (number < 1 || number > C.GetLastIndexPage()) C.RaiseCursorError(VIZARA_INDEXCORRUPT);
  TPage* raw = nullptr;
  if (!C.FetchPage(Keys.IndexSlot, number, raw) || raw == nullptr) return false;
  page = TPinnedPage(&C, raw, TPinUse::Read);
  return true;
}

bool TNavigator::FetchLeaf(int32_t number, TPinnedPage& page) {
  if (!FetchLeafOrInner(number, page)) return false;
  // A neighbour that is no leaf any more, or an empty one, was rebuilt meanwhile.
  return IsLeafPageType(page->GetPageType()) && page->GetKeyCount() > 0;
}

void TNavigator::TakePage(const TPage& page, int32_t entry, int32_t logical) {
  // A copy that is still current need not be made again.
  if (!CopyIsCurrent(page)) C.CurrentPage->Assign(page);
  C.CurrentPage->Changed = false;
  C.PageEntry = entry;
  C.RecordNumber = logical;
  C.PhysicalRecordNumber = EntryRecord();
}

void TNavigator::TakeLeaf(TDescentResult& result) {
  TakePage(*result.Leaf, result.Entry, int32_t(result.Logical));
  result.Leaf.Release();
}

TStepResult TNavigator::StepRaw(bool forward) {
  TStepResult step;
  if (!HasEntry()) return step;
  const int32_t count = C.CurrentPage->GetKeyCount();
  if (forward && C.PageEntry < count) {
    ++C.PageEntry;
    ++C.RecordNumber;
  } else if (!forward && C.PageEntry > 1) {
    --C.PageEntry;
    --C.RecordNumber;
  } else {
    const int32_t next = forward ? C.CurrentPage->GetNextPage() : C.CurrentPage->GetPriorPage();
    if (next == 0) return step;
    TPinnedPage page;
    if (!FetchLeaf(next, page)) {
      step.Changed = true;
      return step;
    }
    TakePage(*page, forward ? 1 : page->GetKeyCount(),
             forward ? C.RecordNumber + 1 : C.RecordNumber - 1);
  }
  C.PhysicalRecordNumber = EntryRecord();
  step.Ok = step.Moved = true;
  return step;
}

TStepResult TNavigator::StepInRange(bool forward) {
  TStepResult step = StepRaw(forward);
  if (!step.Ok) return step;
  if (forward ? Compare(EntryKey(), C.RangeEndKey()) > 0
              : Compare(EntryKey(), C.RangeStartKey()) < 0) {
    step.Ok = false;
  }
  return step;
}

// Steps with `step` until an entry passes the filters or the step fails.
TStepResult TNavigator::StepUntilVisible(TStepResult (TNavigator::*step)(bool), bool forward) {
  TStepResult total;
  for (;;) {
    const TStepResult one = (this->*step)(forward);
    total.Moved = total.Moved || one.Moved;
    if (!one.Ok) {
      total.Changed = one.Changed;
      return total;
    }
    if (EntryVisible()) {
      total.Ok = true;
      return total;
    }
  }
}

// The entries of the current leaf are tested against the bitmap straight from the page
// copy; the position moves once, to the first that passes or to the leaf's last entry
// in the direction of the step, from where the step crosses to the next leaf as one
// step at a time would have.
TStepResult TNavigator::StepFiltered(bool forward) {
  TStepResult total;
  for (;;) {
    if (HasEntry()) {
      const TPage& page = *C.CurrentPage;
      const int32_t count = page.GetKeyCount();
      const int32_t delta = forward ? 1 : -1;
      const int32_t edge = forward ? count : 1;
      int32_t entry = C.PageEntry;
      if (entry != edge) {
        // Without a bitmap no entry passes (RecordSet): the scan ends at the edge.
        const int32_t found =
            C.FilterBitmap != nullptr
                ? NextPassingEntry(page, C.FilterBitmap.get(), entry + delta, edge)
                : 0;
        entry = found != 0 ? found : edge;
      }
      if (entry != C.PageEntry) {
        C.RecordNumber += entry - C.PageEntry;
        C.PageEntry = entry;
        C.PhysicalRecordNumber = page.GetEntryPointer(entry);
        total.Moved = true;
        if (EntryVisible()) {
          total.Ok = true;
          return total;
        }
      }
    }
    const TStepResult one = StepRaw(forward);
    total.Moved = total.Moved || one.Moved;
    if (!one.Ok) {
      total.Changed = one.Changed;
      return total;
    }
    if (EntryVisible()) {
      total.Ok = true;
      return total;
    }
  }
}

TStepResult TNavigator::StepInRangeFiltered(bool forward) {
  return StepUntilVisible(&TNavigator::StepInRange, forward);
}

TStepResult TNavigator::Step(bool forward) {
  if (Physical()) {
    TStepResult step;
    int32_t record = C.PhysicalRecordNumber;
    const bool found = forward ? C.FilterBitmap->FindNextSetBit(record)
                               : C.FilterBitmap->FindPriorSetBit(record);
    if (found) {
      C.PhysicalRecordNumber = record;
      step.Ok = step.Moved = true;
    }
    return step;
  }
  if (ListUsable()) return StepList(forward);
  if (C.RangeActive && Filtering()) return StepInRangeFiltered(forward);
  if (C.RangeActive) return StepInRange(forward);
  if (Filtering()) return StepFiltered(forward);
  return StepRaw(forward);
}

bool TNavigator::ListUsable() const {
  return Filtering() && !Physical() && !C.RangeActive && C.FilterKeyList != nullptr &&
         !C.FilterKeyList->empty() && C.FilterKeyListIndex == C.IndexSlot;
}

namespace {

// A forward step of the key list to a key beyond the current leaf copy: the leaf after
// it is looked at first, and the key found there (its last entry at or below the key,
// as a seek finds it, where that entry is no leaf's last) is taken without a descent.
// False when the key does not lie there so; a fetch that found the table changed is
// left to the descent that follows.
bool StepToNextLeaf(TNavigator& nav, const uint8_t* key) {
  TDataCursor& c = nav.C;
  const TPage& page = *c.CurrentPage;
  const int32_t count = page.GetKeyCount();
  if (count < 1 || c.PageEntry < 1 || c.PageEntry > count) return false;
  // Only where the list holds a key for about every other leaf or more: with fewer the
  // next leaf seldom holds the key, and fetching it may cost a read of its own.
  const int64_t listed = c.FilterKeyList != nullptr ? int64_t(c.FilterKeyList->size()) : 0;
  if (listed * count * 2 < int64_t(c.GetTotalRecordCount())) return false;
  if (nav.Compare(key, page.GetEntryKey(count)) <= 0) return false;
  const int32_t number = page.GetNextPage();
  if (number == 0) return false;
  TPinnedPage next;
  if (!nav.FetchLeaf(number, next)) return false;
  const int32_t keys = next->GetKeyCount();
  if (keys < 2 || nav.Compare(next->GetEntryKey(keys), key) <= 0) return false;
  // Entry lo is not above the key (when lo is 0, none is), entry hi is above it.
  int32_t lo = 0;
  int32_t hi = keys;
  while (hi - lo > 1) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (nav.Compare(next->GetEntryKey(mid), key) <= 0) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  if (lo < 1 || nav.Compare(next->GetEntryKey(lo), key) != 0) return false;
  nav.TakePage(*next, lo, c.RecordNumber + (count - c.PageEntry) + lo);
  return true;
}

}  // namespace

// Few records pass: the sorted list of their keys names the next one, and a descent
// goes straight to it instead of walking the index entries in between.
TStepResult TNavigator::StepList(bool forward) {
  TStepResult step;
  if (!HasEntry()) return step;
  const int32_t size = int32_t(C.FilterKeyList->size());
  // The list entry the last step went to names the current entry while the walk goes
  // on from it; anything else is looked up.
  int32_t index = C.FilterKeyListPos;
  bool exact = index >= 0 && index < size &&
               Compare((*C.FilterKeyList)[std::size_t(index)].data(), EntryKey()) == 0;
  if (!exact) exact = C.FindSortedKey(EntryKey(), index);
  int32_t next = index;
  if (forward) {
    next = exact ? index + 1 : index;
  } else {
    next = index - 1;
  }
  if (next < 0 || next >= size) return step;
  // A copy: the seek below may rebuild the list.
  std::array<uint8_t, kKeyBufferSize> key;
  const std::vector<uint8_t>& listed = (*C.FilterKeyList)[std::size_t(next)];
  std::memcpy(key.data(), listed.data(), std::min<std::size_t>(listed.size(), key.size()));
  if (StepWithinPage(key.data(), forward) || (forward && StepToNextLeaf(*this, key.data()))) {
    C.FilterKeyListPos = next;
    step.Ok = step.Moved = true;
    return step;
  }
  bool changed = false;
  if (C.SeekListKey(key.data(), changed)) {
    C.FilterKeyListPos = next;
    step.Ok = step.Moved = true;
    return step;
  }
  if (changed) {
    step.Changed = true;
    return step;
  }
  // The list lost track of the index: walk the entries instead from now on.
  C.FilterKeyList->clear();
  return StepFiltered(forward);
}

// The key lies on the copy of the current leaf, which the step's caller has just
// compared with the page: the entry is found there without a descent. False when the
// key lies outside the copy's keys or is not among them.
bool TNavigator::StepWithinPage(const uint8_t* key, bool forward) {
  const TPage& page = *C.CurrentPage;
  const int32_t count = page.GetKeyCount();
  int32_t lo = forward ? C.PageEntry + 1 : 1;
  int32_t hi = forward ? count : C.PageEntry - 1;
  if (lo > hi || Compare(key, page.GetEntryKey(forward ? hi : lo)) * (forward ? 1 : -1) > 0) {
    return false;
  }
  while (lo <= hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    const int r = Compare(page.GetEntryKey(mid), key);
    if (r == 0) {
      C.RecordNumber += mid - C.PageEntry;
      C.PageEntry = mid;
      C.PhysicalRecordNumber = EntryRecord();
      return true;
    }
    if (r < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return false;
}

bool TNavigator::EnterRange(bool& changed) {
  const uint8_t* start = C.RangeStartKey();
  const uint8_t* end = C.RangeEndKey();
  if (Compare(EntryKey(), start) < 0) {
    // Every key of the leaf lies below the start: the next leaf may begin the range.
    const int32_t next = C.CurrentPage->GetNextPage();
    if (next == 0 || C.PageEntry != C.CurrentPage->GetKeyCount()) return false;
    TPinnedPage page;
    if (!FetchLeaf(next, page)) {
      changed = true;
      return false;
    }
    if (Compare(page->GetEntryKey(1), start) < 0) return false;
    TakePage(*page, 1, C.RecordNumber + 1);
    return Compare(EntryKey(), end) <= 0;
  }
  if (Compare(EntryKey(), end) <= 0) return true;
  const int32_t prior = C.CurrentPage->GetPriorPage();
  if (prior == 0 || C.PageEntry != 1) return false;
  TPinnedPage page;
  if (!FetchLeaf(prior, page)) {
    changed = true;
    return false;
  }
  const int32_t last = page->GetKeyCount();
  if (Compare(page->GetEntryKey(last), end) > 0) return false;
  TakePage(*page, last, C.RecordNumber - 1);
  return Compare(EntryKey(), start) >= 0;
}

bool TNavigator::EnterRangeFromEnd(bool& changed) {
  const uint8_t* start = C.RangeStartKey();
  const uint8_t* end = C.RangeEndKey();
  if (Compare(EntryKey(), end) > 0) {
    // Every key of the leaf lies above the end: the prior leaf may end the range.
    const int32_t prior = C.CurrentPage->GetPriorPage();
    if (prior == 0 || C.PageEntry != 1) return false;
    TPinnedPage page;
    if (!FetchLeaf(prior, page)) {
      changed = true;
      return false;
    }
    const int32_t last = page->GetKeyCount();
    if (Compare(page->GetEntryKey(last), end) > 0) return false;
    TakePage(*page, last, C.RecordNumber - 1);
    return Compare(EntryKey(), start) >= 0;
  }
  if (Compare(EntryKey(), start) >= 0) return true;
  const int32_t next = C.CurrentPage->GetNextPage();
  if (next == 0 || C.PageEntry != C.CurrentPage->GetKeyCount()) return false;
  TPinnedPage page;
  if (!FetchLeaf(next, page)) {
    changed = true;
    return false;
  }
  if (Compare(page->GetEntryKey(1), start) < 0) return false;
  TakePage(*page, 1, C.RecordNumber + 1);
  return Compare(EntryKey(), end) <= 0;
}

// ---------------------------------------------------------------------------------
// Position state

void TDataCursor::ClearPosition() {
  RecordNumber = 0;
  RangeFirst = 0;
  RangeLast = 0;
  FilteredRecordCount = 0;
  PhysicalRecordNumber = 0;
  FilterKeyListPos = 0;
  BOF = true;
  EOF_ = true;
  PageEntry = 0;
  if (CurrentPage != nullptr) CurrentPage->Clear(PageSlot(*this));
}

bool KeepsCurrentPrivateLeaf(const TDataCursor& c) {
  return !c.UseFilterBitmap && !c.RangeActive && c.KeptLeafClock != 0 && !c.RemoteSession &&
         c.Table != nullptr && c.Table->IsPrivate() && !c.IsPhysicalOrder() &&
         c.Filters.empty() && c.KeptLeafSlot == c.IndexSlot &&
         c.KeptLeafClock == TPage::ContentClock() && c.CurrentPage != nullptr &&
         c.KeptLeafPage == c.CurrentPage->BufferNumber &&
         (c.DeferredKeys == nullptr || c.DeferredKeys == c.PrivateKeys.get()) &&
         (c.PrivateKeys == nullptr || !c.PrivateKeys->Pending(c.IndexSlot));
}

namespace {

// Whether the cursor's leaf copy is the first leaf of a private table's order, as the
// page holds it: StandsOnFirstEntry's test, wherever in the copy the cursor stands.
bool KeepsFirstLeaf(const TDataCursor& c) {
  return KeepsCurrentPrivateLeaf(c) && c.CurrentPage->GetPriorPage() == 0 &&
         c.CurrentPage->GetKeyCount() >= 1;
}

// One attempt of GoFirst / GoLast; changed: a page changed underneath.
bool GoEdge(TDataCursor& c, bool first, bool& changed) {
  if (c.GetTotalRecordCount() == 0) {
    c.ClearPosition();
    return false;
  }
  // The first entry of a copy that is current needs no descent to it.
  if (first && KeepsFirstLeaf(c)) {
    c.CurrentPage->Changed = false;
    c.PageEntry = 1;
    c.RecordNumber = 1;
    c.PhysicalRecordNumber = c.CurrentPage->GetEntryPointer(1);
    c.BOF = c.EOF_ = false;
    return true;
  }
  TNavigator nav(c);
  if (nav.Physical()) {
    int32_t record = first ? 0 : c.FilterBitmap->GetBitCount() + 1;
    const bool found =
        first ? c.FilterBitmap->FindNextSetBit(record) : c.FilterBitmap->FindPriorSetBit(record);
    if (!found) {
      c.ClearPosition();
      return false;
    }
    c.BOF = c.EOF_ = false;
    c.RecordNumber = 0;
    c.PhysicalRecordNumber = record;
    return true;
  }
  TDescentResult result;
  bool entered = true;
  if (nav.ListUsable()) {
    // A copy on the stack (the seek may rebuild the list), not on the heap each time.
    std::array<uint8_t, kKeyBufferSize> key;
    const std::vector<uint8_t>& listed = first ? c.FilterKeyList->front() : c.FilterKeyList->back();
    std::memcpy(key.data(), listed.data(), std::min<std::size_t>(listed.size(), key.size()));
    // Standing on that key already (a second SetToBegin), the leaf is checked as a
    // skip checks it instead of descending to it again.
    if (!(c.BOF && c.EOF_) && nav.HasEntry() &&
        std::memcmp(nav.EntryKey(), key.data(), nav.Keys.KeyLength) == 0) {
      TPinnedPage page;
      if (!nav.FetchLeaf(c.CurrentPage->BufferNumber, page)) {
        changed = true;
        return false;
      }
      const int32_t entry = c.PageEntry;
      if (nav.CopyIsCurrent(*page) ||
          (entry <= page->GetKeyCount() &&
           std::memcmp(page->GetEntryKey(entry), key.data(), nav.Keys.KeyLength) == 0 &&
           page->GetEntryPointer(entry) == nav.EntryRecord())) {
        nav.TakePage(*page, entry, c.RecordNumber);
        page.Release();
        c.BOF = c.EOF_ = false;
        return true;
      }
    }
    if (c.SeekListKey(key.data(), changed)) {
      c.BOF = c.EOF_ = false;
      return true;
    }
    if (changed) return false;
    c.FilterKeyList->clear();
  }
  if (c.RangeActive) {
    const uint8_t* bound = first ? c.RangeStartKey() : c.RangeEndKey();
    if (!nav.Descend(bound, nav.Keys.KeyLength,
                     first ? TDescent::FirstAtOrAbove : TDescent::LastAtOrBelow, false, result)) {
      changed = true;
      return false;
    }
    if (!result.Leaf) {
      c.ClearPosition();
      return false;
    }
    nav.TakeLeaf(result);
    entered = first ? nav.EnterRange(changed) : nav.EnterRangeFromEnd(changed);
  } else {
    if (!nav.Descend(nullptr, 0, first ? TDescent::First : TDescent::Last, false, result)) {
      changed = true;
      return false;
    }
    if (!result.Leaf) {
      c.ClearPosition();
      return false;
    }
    nav.TakeLeaf(result);
  }
  if (changed) return false;
  if (!entered) {
    c.ClearPosition();
    return false;
  }
  if (nav.Filtering() && !nav.EntryVisible()) {
    const TStepResult step = nav.Step(first);
    if (step.Changed) {
      changed = true;
      return false;
    }
    if (!step.Ok) {
      c.ClearPosition();
      return false;
    }
  }
  c.BOF = c.EOF_ = false;
  return true;
}

}  // namespace

bool TDataCursor::GoFirst() {
  for (int attempt = 0;; ++attempt) {
    bool changed = false;
    const bool reached = GoEdge(*this, true, changed);
    if (!changed) return reached;
    if (attempt >= kMaxRestarts) RaiseCursorError(VIZARA_INDEXCORRUPT);
  }
}

bool TDataCursor::GoLast() {
  for (int attempt = 0;; ++attempt) {
    bool changed = false;
    const bool reached = GoEdge(*this, false, changed);
    if (!changed) return reached;
    if (attempt >= kMaxRestarts) RaiseCursorError(VIZARA_INDEXCORRUPT);
  }
}

// ---------------------------------------------------------------------------------
// Seeking

namespace {

// One attempt of SeekKey. positioned: the position was set (and the crack flags may be
// restored); changed: a page changed underneath.
bool SeekOnce(TDataCursor& c, const uint8_t* key, bool nearest, bool& positioned,
              bool& changed) {
  positioned = false;
  if (c.GetTotalRecordCount() == 0) {
    c.ClearPosition();
    return false;
  }
  TNavigator nav(c);
  if (nav.Physical()) {
    // In physical order the position key is the record number.
    c.GoToPhysicalRecord(GetI32(key));
    positioned = true;
    return c.PhysicalRecordNumber == GetI32(key);
  }
  TDescentResult result;
  if (c.RangeActive) {
    if (nav.Compare(key, c.RangeStartKey()) < 0) {
      c.GoFirst();
      return false;
    }
    if (nav.Compare(key, c.RangeEndKey()) > 0) {
      c.GoLast();
      return false;
    }
    if (!nav.DescendInRange(key, nearest, result)) {
      changed = true;
      return false;
    }
  } else if (!nav.Descend(key, nav.Keys.KeyLength, TDescent::Seek, nearest, result)) {
    changed = true;
    return false;
  }
  if (!result.Leaf) {
    c.ClearPosition();
    return false;
  }
  const bool landedVisible = nav.RecordSet(result.Leaf->GetEntryPointer(result.Entry));
  if (result.Found && landedVisible) {
    nav.TakeLeaf(result);
    c.BOF = c.EOF_ = false;
    positioned = true;
    return true;
  }
  if (!nearest) return false;
  nav.TakeLeaf(result);
  positioned = true;
  c.BOF = c.EOF_ = false;
  if (nav.Compare(nav.EntryKey(), key) < 0 || (nav.Filtering() && !landedVisible)) {
    const TStepResult step = nav.Step(true);
    if (step.Changed) {
      changed = true;
      return false;
    }
    if (!step.Ok) {
      if (step.Moved || (nav.Filtering() && !landedVisible)) {
        const TStepResult back = nav.Step(false);
        if (back.Changed) {
          changed = true;
          return false;
        }
        if (!back.Ok) {
          c.ClearPosition();
          positioned = false;
          return false;
        }
      }
      c.EOF_ = true;
    }
  }
  // A range without any key near the sought one holds no visible record.
  if (c.RangeActive && (!nav.InRange(nav.EntryKey()) || !nav.EntryVisible())) {
    c.ClearPosition();
    positioned = false;
  }
  return false;
}

}  // namespace

bool TDataCursor::SeekKey(const uint8_t* key, bool nearest, bool restoreCrack) {
  const bool savedBOF = BOF;
  const bool savedEOF = EOF_;
  // The key may be this cursor's own bookmark or range key; keep a copy through the moves.
  // Only its first PositionKeyLength bytes are ever read, so the rest is left as it is.
  std::array<uint8_t, kKeyBufferSize> sought;
  std::memcpy(sought.data(), key, std::min<std::size_t>(PositionKeyLength(*this), sought.size()));
  for (int attempt = 0;; ++attempt) {
    bool positioned = false;
    bool changed = false;
    const bool found = SeekOnce(*this, sought.data(), nearest, positioned, changed);
    if (changed) {
      if (attempt >= kMaxRestarts) RaiseCursorError(VIZARA_INDEXCORRUPT);
      continue;
    }
    if (restoreCrack && positioned) {
      if (savedBOF) {
        Skip(-1);
        if (!BOF) Skip(1);
      } else {
        BOF = false;
      }
      if (savedEOF) {
        Skip(1);
        if (!EOF_) Skip(-1);
      } else {
        EOF_ = false;
      }
    }
    return found;
  }
}

bool TDataCursor::SeekExactKey(const uint8_t* key) {
  if (GetTotalRecordCount() == 0 || IsPhysicalOrder()) return false;
  for (int attempt = 0;; ++attempt) {
    TNavigator nav(*this);
    TDescentResult result;
    const int32_t length = KeyUnique ? nav.Keys.KeyLength : nav.Keys.KeyLength - 4;
    if (nav.Descend(key, length, TDescent::Exact, false, result)) {
      if (!result.Leaf || !result.Found) return false;
      // Seeks that land on the leaf the cursor already holds a current copy of (the
      // look-ups of a join into a small table) need not copy it again.
      if (!nav.CopyIsCurrent(*result.Leaf)) CurrentPage->Assign(*result.Leaf);
      CurrentPage->Changed = false;
      PageEntry = result.Entry;
      PhysicalRecordNumber = nav.EntryRecord();
      BOF = EOF_ = false;
      return true;
    }
    if (attempt >= kMaxRestarts) RaiseCursorError(VIZARA_INDEXCORRUPT);
  }
}

bool TDataCursor::SeekListKey(const uint8_t* key, bool& changed) {
  changed = false;
  if (GetTotalRecordCount() == 0) {
    ClearPosition();
    return false;
  }
  TNavigator nav(*this);
  TDescentResult result;
  if (!nav.Descend(key, nav.Keys.KeyLength, TDescent::Seek, false, result)) {
    changed = true;
    return false;
  }
  if (!result.Leaf || !result.Found) return false;
  nav.TakeLeaf(result);
  BOF = EOF_ = false;
  return true;
}

void TDataCursor::ReseekCurrentRecord() {
  if (GetTotalRecordCount() == 0) {
    ClearPosition();
    return;
  }
  if (IsPhysicalOrder()) {
    SettlePhysical();
    return;
  }
  if (BOF && EOF_) {
    // A cursor without a position stands on the record it was given (a record it has
    // just posted), or else takes the beginning crack once records exist.
    const bool live = GetRecordID(*CurrentRecord) != 0 &&
                      GetRecordState(*CurrentRecord) != kRecordStateDeleted;
    if (!live) {
      if (GoFirst()) {
        BOF = true;
        EOF_ = false;
      }
      return;
    }
    BOF = EOF_ = false;
  } else if (BOF && InResync) {
    // Renewed after another process's change, the beginning crack stays where it is.
    // Found again by the record after it and a step back, it would give way to the
    // records that came in before that record: the cursor would stand on it as if it
    // had read it, and the next step would leave it out. (The cursor's own post puts
    // it on the posted record, which is what the seek does.)
    if (GoFirst()) BOF = true;
    return;
  }
  TNavigator nav(*this);
  std::array<uint8_t, kKeyBufferSize> key{};
  if (PositionMovedSinceRead() && nav.HasEntry()) {
    // The position moved on and its record was not read yet (a fetch found the table
    // changed): the record to find again is the one its entry names.
    std::memcpy(key.data(), nav.EntryKey(), nav.Keys.KeyLength);
  } else {
    vizara::BuildKey(nav.Keys, CurrentRecord->Data.data(), RecordSize, key.data(), Context());
  }
  SeekKey(key.data(), true, true);
}

// ---------------------------------------------------------------------------------
// Skipping and settling

namespace {

bool SkipOnce(TDataCursor& c, int32_t n, bool& changed) {
  if (c.GetTotalRecordCount() == 0) {
    c.ClearPosition();
    return false;
  }
  const bool forward = n > 0;
  int32_t steps = n > 0 ? n : -n;
  TNavigator nav(c);
  if (nav.Physical()) {
    TRecordsBitmap& bitmap = *c.FilterBitmap;
    int32_t record = c.PhysicalRecordNumber;
    if (c.BOF && c.EOF_) record = forward ? 0 : bitmap.GetBitCount() + 1;
    const bool found =
        forward ? bitmap.FindNextSetBit(record, steps) : bitmap.FindPriorSetBit(record, steps);
    c.RecordNumber = 0;
    if (found) {
      c.PhysicalRecordNumber = record;
      c.BOF = c.EOF_ = false;
      return true;
    }
    // Past either end the cursor stands on the last (first) present record with the
    // crack set, as in index order.
    record = forward ? bitmap.GetBitCount() + 1 : 0;
    if (!(forward ? bitmap.FindPriorSetBit(record) : bitmap.FindNextSetBit(record))) {
      c.ClearPosition();
      return false;
    }
    c.PhysicalRecordNumber = record;
    c.EOF_ = forward;
    c.BOF = !forward;
    return false;
  }
  if ((c.BOF && c.EOF_) || !nav.HasEntry()) {
    // Without a position a skip starts at the edge it moves away from.
    if (!(forward ? c.GoFirst() : c.GoLast())) return false;
    if (--steps == 0) return true;
  }
  // The kept copy of the leaf may be older than the file: compare its entry with the
  // page as it is now and re-seek the record when they differ.
  TPinnedPage page;
  if (!nav.FetchLeaf(c.CurrentPage->BufferNumber, page)) {
    changed = true;
    return false;
  }
  const int32_t entry = std::min(c.PageEntry, page->GetKeyCount());
  // A copy that is still current holds the entry as it is.
  if (!nav.CopyIsCurrent(*page) && (entry != c.PageEntry ||
      std::memcmp(page->GetEntryKey(entry), nav.EntryKey(), nav.Keys.KeyLength) != 0 ||
      page->GetEntryPointer(entry) != nav.EntryRecord())) {
    changed = true;
    return false;
  }
  nav.TakePage(*page, entry, c.RecordNumber);
  page.Release();
  for (int32_t i = 0; i < steps; ++i) {
    const TStepResult step = nav.Step(forward);
    if (step.Changed) {
      changed = true;
      return false;
    }
    if (step.Ok) {
      c.BOF = c.EOF_ = false;
      continue;
    }
    if (step.Moved || (nav.Filtering() && !nav.EntryVisible())) {
      const TStepResult back = nav.Step(!forward);
      if (back.Changed) {
        changed = true;
        return false;
      }
      if (!back.Ok) {
        c.ClearPosition();
        return false;
      }
    }
    c.EOF_ = forward;
    c.BOF = !forward;
    return false;
  }
  return true;
}

}  // namespace

bool TDataCursor::Skip(int32_t n) {
  if (ResumeAtCurrent) {
    // The record stood on now is the one after the record that went away: it counts
    // as the first step forward.
    ResumeAtCurrent = false;
    if (n > 0 && --n == 0) return true;
  }
  if (n == 0) return true;
  for (int attempt = 0;; ++attempt) {
    bool changed = false;
    const bool done = SkipOnce(*this, n, changed);
    if (!changed) {
      // The step compared the kept leaf with the page (or copied it afresh): it is
      // current until some page of the process changes.
      KeptLeafClock = 0;
      if (!IsPhysicalOrder() && CurrentPage != nullptr && !(BOF && EOF_)) {
        KeptLeafClock = TPage::ContentClock();
        KeptLeafSlot = IndexSlot;
        KeptLeafPage = CurrentPage->BufferNumber;
      }
      return done;
    }
    if (attempt >= kMaxRestarts) RaiseCursorError(VIZARA_INDEXCORRUPT);
    if (ResumeAtCurrent) {
      // The change was found on the way, and re-positioning put the cursor on a record
      // after the one it stood on (Resync): that counts as the first step.
      ResumeAtCurrent = false;
      if (n > 0) {
        if (--n == 0) return true;
        continue;
      }
    }
    ReseekCurrentRecord();
  }
}

// A page changed by another process is seen only once it is read again, and reading it
// moves the clock as every change in this process does: an unmoved clock since Skip
// last checked the kept leaf means the leaf still holds what the copy holds, and the
// step Skip would take (StepRaw within the leaf) is taken here without the page.
//
// Under filters the step goes to the next entry of the copy that the bitmap passes, as
// StepFiltered would; in a range, to an entry that still lies inside it, as
// StepInRange would. A step that has to leave the copy (or the range), and a walk of
// the sorted key list, are Skip's.
bool TDataCursor::StepKeptLeaf(bool forward) {
  if (KeptLeafClock == 0 || IsPhysicalOrder() || BOF || EOF_ || ResumeAtCurrent ||
      CurrentPage == nullptr || KeptLeafSlot != IndexSlot ||
      KeptLeafPage != CurrentPage->BufferNumber || KeptLeafClock != TPage::ContentClock()) {
    return false;
  }
  const int32_t count = CurrentPage->GetKeyCount();
  if (PageEntry < 1 || PageEntry > count || (forward ? PageEntry >= count : PageEntry <= 1)) {
    return false;
  }
  if (GetTotalRecordCount() == 0) return false;
  const int32_t delta = forward ? 1 : -1;
  int32_t entry = PageEntry + delta;
  if (UseFilterBitmap) {
    const bool listed = !RangeActive && FilterKeyList != nullptr && !FilterKeyList->empty() &&
                        FilterKeyListIndex == IndexSlot;
    if (listed || FilterBitmap == nullptr) return false;
    const int32_t edge = forward ? count : 1;
    entry = NextPassingEntry(*CurrentPage, FilterBitmap.get(), entry, edge);
    if (entry == 0) {
      // Nothing left in the copy passes: the position goes to the copy's edge, where
      // StepFiltered's scan of the copy would take it, and Skip goes on from there
      // without scanning those entries again. A range's steps stay Skip's own.
      if (!RangeActive) {
        RecordNumber += edge - PageEntry;
        PageEntry = edge;
        PhysicalRecordNumber = CurrentPage->GetEntryPointer(PageEntry);
      }
      return false;
    }
  }
  if (RangeActive) {
    const TNavigator nav(*this);
    const uint8_t* key = CurrentPage->GetEntryKey(entry);
    if (forward ? nav.Compare(key, RangeEndKey()) > 0 : nav.Compare(key, RangeStartKey()) < 0) {
      return false;
    }
  }
  RecordNumber += entry - PageEntry;
  PageEntry = entry;
  PhysicalRecordNumber = CurrentPage->GetEntryPointer(PageEntry);
  return true;
}

bool TDataCursor::StandsOnFirstEntry() const {
  // Only this cursor's own changes reach a private table's pages, and every change of
  // a page moves the clock; keys held back have not reached them yet.
  if (!BOF || EOF_ || UseFilterBitmap || RangeActive || KeptLeafClock == 0 || RemoteSession ||
      Table == nullptr || !Table->IsPrivate() || IsPhysicalOrder() || !Filters.empty() ||
      ResumeAtCurrent || KeptLeafSlot != IndexSlot ||
      KeptLeafClock != TPage::ContentClock() || CurrentPage == nullptr ||
      KeptLeafPage != CurrentPage->BufferNumber ||
      (DeferredKeys != nullptr && DeferredKeys != PrivateKeys.get()) ||
      (PrivateKeys != nullptr && PrivateKeys->Pending(IndexSlot))) {
    return false;
  }
  return PageEntry == 1 && RecordNumber == 1 && CurrentPage->GetPriorPage() == 0 &&
         CurrentPage->GetKeyCount() >= 1 &&
         PhysicalRecordNumber == CurrentPage->GetEntryPointer(1) && GetTotalRecordCount() > 0;
}

bool TDataCursor::SettleVisible(int32_t direction) {
  // Every record that fails is dropped from the bitmaps, so each loop ends; the cap
  // only guards against an index that keeps handing out the same failing entry.
  const int64_t cap = 2 * int64_t(std::max(GetPhysicalRecordCount(), 0)) + 4;
  auto passes = [this] { return RecordPassesFilters(*CurrentRecord, GetPhysicalRecordNumber()); };
  auto drop = [this] {
    CountFilteredRecords();
    RemoveFromFilterKeyList(*CurrentRecord);
  };
  const bool backwardFirst = direction == 2;
  const int32_t first = backwardFirst ? -1 : 1;
  int64_t guard = 0;
  while (!(backwardFirst ? BOF : EOF_)) {
    if (passes()) return true;
    drop();
    Skip(first);
    ReadCurrentRecord(backwardFirst ? 2 : direction);
    if (++guard > cap) break;
  }
  while (!(backwardFirst ? EOF_ : BOF)) {
    if (passes()) {
      if (backwardFirst) {
        BOF = true;
      } else {
        EOF_ = true;
      }
      return true;
    }
    drop();
    Skip(-first);
    ReadCurrentRecord(backwardFirst ? 1 : 2);
    if (++guard > cap) break;
  }
  if (BOF && EOF_) return false;
  if (passes()) return true;
  BOF = EOF_ = true;
  return false;
}

// ---------------------------------------------------------------------------------
// Physical order and record numbers

bool TDataCursor::SettlePhysical() {
  const int32_t count = FilterBitmap->GetBitCount();
  const bool hadPosition = !(BOF && EOF_);
  int32_t record = std::clamp(PhysicalRecordNumber, 0, count + 1);
  int32_t start = std::max(record - 1, 0);
  if (FilterBitmap->FindNextSetBit(start)) {
    PhysicalRecordNumber = start;
  } else if (FilterBitmap->FindPriorSetBit(record)) {
    PhysicalRecordNumber = record;
  } else {
    ClearPosition();
    return false;
  }
  RecordNumber = 0;
  if (!hadPosition) {
    BOF = true;
    EOF_ = false;
  }
  return true;
}

bool TDataCursor::GoToPhysicalRecord(int32_t n) {
  if (n == 0) return !(BOF && EOF_);
  if (GetTotalRecordCount() == 0) {
    ClearPosition();
    return false;
  }
  const int32_t last = GetPhysicalRecordCount();
  n = std::clamp(n, 1, std::max(last, 1));
  BOF = EOF_ = false;
  RecordNumber = 0;
  PhysicalRecordNumber = n;
  return SettlePhysical();
}

bool TDataCursor::GoToRecordNumber(int32_t n) {
  if (GetTotalRecordCount() == 0) {
    ClearPosition();
    return !(BOF && EOF_);
  }
  if (IsPhysicalOrder()) {
    if (n < 1) {
      if (GoFirst()) BOF = true;
      return !(BOF && EOF_);
    }
    int32_t record = 0;
    if (FilterBitmap->FindNextSetBit(record, n)) {
      BOF = EOF_ = false;
      RecordNumber = 0;
      PhysicalRecordNumber = record;
    } else if (GoLast()) {
      EOF_ = true;
    }
    return !(BOF && EOF_);
  }
  if (!GoFirst()) return false;
  if (n < RecordNumber - RangeFirst + 1) {
    BOF = true;
    EOF_ = false;
    return !(BOF && EOF_);
  }
  if (!GoLast()) return false;
  if (n > RecordNumber - RangeFirst + 1) {
    EOF_ = true;
    BOF = false;
    return !(BOF && EOF_);
  }
  for (int attempt = 0;; ++attempt) {
    TNavigator nav(*this);
    TDescentResult result;
    TIndexPath path;
    TIndexTree tree(*this, nav.Keys, path);
    if (!tree.DescendToLogical(int64_t(n) + RangeFirst - 1, result)) {
      if (attempt >= kMaxRestarts) RaiseCursorError(VIZARA_INDEXCORRUPT);
      continue;
    }
    if (!result.Leaf) {
      ClearPosition();
      return !(BOF && EOF_);
    }
    nav.TakeLeaf(result);
    BOF = EOF_ = false;
    if (nav.EntryVisible() && nav.InRange(nav.EntryKey())) return !(BOF && EOF_);
    const TStepResult step = nav.Step(true);
    if (step.Changed) {
      if (attempt >= kMaxRestarts) RaiseCursorError(VIZARA_INDEXCORRUPT);
      continue;
    }
    if (!step.Ok) {
      if (step.Moved || !nav.EntryVisible()) {
        const TStepResult back = nav.Step(false);
        if (!back.Ok) {
          ClearPosition();
          return !(BOF && EOF_);
        }
      }
      EOF_ = true;
    }
    return !(BOF && EOF_);
  }
}

// ---------------------------------------------------------------------------------
// Ranges

namespace {

// Fills the key from byte position e on with the lowest (or highest) value of the
// index field each byte belongs to.
void PadKey(TDataCursor& c, uint8_t* key, int32_t e, bool high) {
  TNavigator nav(c);
  const TKeyDescription& keys = nav.Keys;
  const uint8_t lowChar = c.SortTable[0];
  const uint8_t highChar = c.SortTable[255];
  if (keys.IsTextIndex()) {
    if (e + 2 <= 64) {
      const int32_t from = e == 0 ? 3 : 3 + (e - 1);
      for (int32_t b = std::max(from, 3); b <= 63; ++b) key[b] = high ? highChar : lowChar;
    }
    for (int32_t b = 64; b <= 67; ++b) key[b] = high ? 255 : 0;
    return;
  }
  e = std::max(e, 0);
  int32_t position = 0;
  for (int i = 0; i < keys.KeyFieldCount; ++i) {
    const FieldDescriptor& field = *keys.KeyFields[std::size_t(i)];
    const int32_t span = GetKeyFieldSize(field) + 1;
    const int32_t end = std::min<int32_t>(position + span, keys.KeyLength);
    const bool descending = keys.KeyFieldFlags[std::size_t(i)] != 0;
    const bool text = field.DataType == kTypeString;
    for (int32_t b = std::max(position, e); b < end; ++b) {
      // The null byte compares as a plain byte in every field; a field's first value
      // in index order is its lowest one, or its highest when it sorts descending.
      const bool byteOrder = !text || b == position;
      const bool smallest = high == descending;
      uint8_t value;
      if (byteOrder) {
        value = smallest ? 0 : 255;
      } else {
        value = smallest ? lowChar : highChar;
      }
      key[b] = value;
    }
    position += span;
  }
  for (int32_t b = std::max(position, e); b < keys.KeyLength; ++b) key[b] = high ? 255 : 0;
}

}  // namespace

void TDataCursor::PadKeyLow(uint8_t* key, int32_t fieldCount) { PadKey(*this, key, fieldCount, false); }

void TDataCursor::PadKeyHigh(uint8_t* key, int32_t fieldCount) { PadKey(*this, key, fieldCount, true); }

namespace {

// The range key of SetRange: given, built from a record image, padded where only
// leading fields count.
void MakeRangeKey(TDataCursor& c, bool keysGiven, const uint8_t* given, int32_t fieldCount,
                  bool high, uint8_t* out) {
  std::memset(out, 0, kKeyBufferSize);
  if (given == nullptr) return;
  TNavigator nav(c);
  const TKeyDescription& keys = nav.Keys;
  std::array<uint8_t, kKeyBufferSize> key{};
  if (keysGiven) {
    std::memcpy(key.data(), given, keys.KeyLength);
  } else {
    vizara::BuildKey(keys, given, c.RecordSize, key.data(), c.Context());
  }
  int32_t count = fieldCount;
  if ((count >= 1 && count < keys.KeyFieldCount) || !keys.KeyUnique) {
    if (count <= 0 || count > keys.KeyFieldCount) count = keys.KeyFieldCount;
    int32_t length = 0;
    for (int32_t i = 0; i < count; ++i) {
      length += GetKeyFieldSize(*keys.KeyFields[std::size_t(i)]) + 1;
    }
    if (high) {
      c.PadKeyHigh(key.data(), length);
    } else {
      c.PadKeyLow(key.data(), length);
    }
  }
  std::memcpy(out, key.data(), keys.KeyLength);
}

}  // namespace

void TDataCursor::SetRange(bool keysGiven, const uint8_t* start, int32_t startFieldCount,
                           const uint8_t* end, int32_t endFieldCount) {
  if (RemoteSession) return RemoteSetRange(keysGiven, start, startFieldCount, end, endFieldCount);
  TReadFrame frame(*this);
  MakeRangeKey(*this, keysGiven, start, startFieldCount, false, RangeStartKey());
  MakeRangeKey(*this, keysGiven, end, endFieldCount, true, RangeEndKey());
  RangeActive = true;
  RefreshRangeAndFilters();
  Reposition();
}

void TDataCursor::ResetRange() {
  if (RemoteSession) return RemoteResetRange();
  TReadFrame frame(*this);
  ClearRange();
  RefreshRangeAndFilters();
  Reposition();
}

void TDataCursor::ClearRange() {
  if (!RemoteSession) {
    RangeKeys.fill(0);
    RangeFirst = 1;
    RangeLast = GetTotalRecordCount();
  }
  RangeActive = false;
}

void TDataCursor::CalcRangeBounds() {
  if (RemoteSession || Table == nullptr) return;
  if (IsPhysicalOrder() || !RangeActive || UseFilterBitmap) {
    RangeFirst = 1;
    RangeLast = GetTotalRecordCount();
    return;
  }
  for (int attempt = 0;; ++attempt) {
    TNavigator nav(*this);
    if (nav.Compare(RangeStartKey(), RangeEndKey()) > 0) {
      RangeFirst = RangeLast = 0;
      return;
    }
    bool changed = false;
    auto bound = [&](bool first) -> int32_t {
      const uint8_t* key = first ? RangeStartKey() : RangeEndKey();
      TDescentResult result;
      if (!nav.Descend(key, nav.Keys.KeyLength,
                       first ? TDescent::FirstAtOrAbove : TDescent::LastAtOrBelow, false,
                       result)) {
        changed = true;
        return 0;
      }
      if (!result.Leaf) return 0;
      const int r = nav.Compare(result.Leaf->GetEntryKey(result.Entry), key);
      if (first ? r >= 0 : r <= 0) return int32_t(result.Logical);
      const int32_t neighbour = first ? result.Leaf->GetNextPage() : result.Leaf->GetPriorPage();
      if (neighbour == 0) return 0;
      TPinnedPage page;
      if (!nav.FetchLeaf(neighbour, page)) {
        changed = true;
        return 0;
      }
      if (first) {
        return nav.Compare(page->GetEntryKey(1), key) < 0 ? 0 : int32_t(result.Logical + 1);
      }
      return nav.Compare(page->GetEntryKey(page->GetKeyCount()), key) > 0
                 ? 0
                 : int32_t(result.Logical - 1);
    };
    const int32_t first = bound(true);
    const int32_t last = changed ? 0 : bound(false);
    if (!changed) {
      RangeFirst = first;
      RangeLast = last;
      return;
    }
    if (attempt >= kMaxRestarts) RaiseCursorError(VIZARA_INDEXCORRUPT);
  }
}

void TDataCursor::RefreshRangeAndFilters() {
  if (RemoteSession || Table == nullptr) return;
  CalcRangeBounds();
  if (UseFilterBitmap) {
    RecomputeAllFilters();
    CountFilteredRecords();
    BuildFilterKeyList();
  }
}

// ---------------------------------------------------------------------------------
// Index switching and re-positioning

void TDataCursor::SetIndexName(std::string_view name) {
  const std::string wanted = CutShort(std::string(name), 255);
  if (SameIndexName(wanted, IndexName) && !IsPhysicalOrder() && IndexSlot != kNoIndexSlot) {
    return;
  }
  int32_t found = -1;
  const int32_t count = Table != nullptr ? Table->GetSecondaryIndexCount() : 0;
  for (int32_t slot = 0; slot <= count && Table != nullptr; ++slot) {
    const IndexDescriptor& index = Table->GetIndexDef(slot);
    if (slot > 0 && index.GetFieldCount() == 0) continue;
    if (SameIndexName(index.GetName(), wanted)) {
      found = slot;
      break;
    }
  }
  if (found < 0) {
    ErrorContext context = Context();
    context.Index = wanted;
    RaiseError(VIZARA_INVALIDINDEXNAME, context);
  }
  if (RemoteSession) return RemoteSetIndexName(wanted, uint8_t(found));
  TReadFrame frame(*this);
  ClearRange();
  SelectIndexSlot(uint8_t(found));
  UpdateFilterState();
  RefreshRangeAndFilters();
  Reposition();
}

void TDataCursor::SwitchToIndex(uint8_t slot, bool placed) {
  if (slot == IndexSlot) return;
  if (RemoteSession) return RemoteSwitchToIndex(slot);
  TReadFrame frame(*this);
  ClearRange();
  SelectIndexSlot(slot);
  UpdateFilterState();
  RefreshRangeAndFilters();
  if (placed) {
    Reposition();
    return;
  }
  // The count of the records the filters pass stays what the refresh made it.
  const int32_t filtered = FilteredRecordCount;
  ClearPosition();
  FilteredRecordCount = filtered;
}

void TDataCursor::Reposition() {
  if (RemoteSession || !Active || CurrentRecord == nullptr) return;
  if (IsPhysicalOrder()) {
    RecordNumber = 0;
    SettlePhysical();
  } else {
    ReseekCurrentRecord();
  }
  ReadCurrentRecord(0);
  SettleVisible(0);
}

// ---------------------------------------------------------------------------------
// Beginning, end, record number, another cursor

void TDataCursor::SetToBegin() {
  if (RemoteSession) return RemoteSetToBegin();
  TReadFrame frame(*this);
  // A result set to its beginning after its run, and again by its reader.
  if (StandsOnFirstEntry()) return;
  GoFirst();
  ReadCurrentRecord(1);
  if (SettleVisible(1) && !BOF && !EOF_) {
    // Settled forward from the first entry of the order, the cursor stands on the
    // first visible record: no visible one lies before it, and nothing changes under
    // the frame's lock. The step back would only find that out and read the record
    // again; the crack before it is set here, and the leaf copy the step would have
    // checked is the one just taken.
    BOF = true;
    KeptLeafClock = 0;
    if (!IsPhysicalOrder() && CurrentPage != nullptr) {
      KeptLeafClock = TPage::ContentClock();
      KeptLeafSlot = IndexSlot;
      KeptLeafPage = CurrentPage->BufferNumber;
    }
    return;
  }
  Skip(-1);
  ReadCurrentRecord(2);
  SettleVisible(2);
}

void TDataCursor::SetToEnd() {
  if (RemoteSession) return RemoteSetToEnd();
  TReadFrame frame(*this);
  GoLast();
  ReadCurrentRecord(2);
  SettleVisible(2);
  Skip(1);
  ReadCurrentRecord(1);
  SettleVisible(1);
}

bool TDataCursor::SetToRecNo(int32_t n) {
  if (RemoteSession) {
    RemoteSetToRecNo(n);
    return n >= 1 && GetRecordNumber() == n;
  }
  TReadFrame frame(*this);
  GoToRecordNumber(n);
  ReadCurrentRecord(1);
  SettleVisible(1);
  // No record is numbered 0 (physical order numbers every record 0).
  return n >= 1 && GetRecordNumber() == n;
}

void TDataCursor::SetToCursor(TDataCursor& other) {
  if (RemoteSession) return RemoteSetToCursor(other);
  TReadFrame frame(*this);
  bool found = false;
  if (IsPhysicalOrder()) {
    const int32_t wanted = other.GetPhysicalRecordNumber();
    GoToPhysicalRecord(wanted);
    ReadCurrentRecord(0);
    SettleVisible(0);
    found = wanted != 0 && PhysicalRecordNumber == wanted && !(BOF && EOF_);
  } else {
    TNavigator nav(*this);
    std::array<uint8_t, kKeyBufferSize> key{};
    vizara::BuildKey(nav.Keys, other.CurrentRecord->Data.data(), RecordSize, key.data(),
                     Context());
    found = SeekKey(key.data(), false, false);
    ReadCurrentRecord(0);
    SettleVisible(0);
    found = found && CurrentRecordHasKey(key.data(), nav.Keys.KeyLength);
  }
  if (!found) RaiseCursorError(VIZARA_RECNOTFOUND);
}

// ---------------------------------------------------------------------------------
// Bookmarks

void TDataCursor::GetBookmark(uint8_t* bookmark) {
  const uint16_t length = PositionKeyLength(*this);
  if (RemoteSession) {
    if (IsPhysicalOrder()) {
      PutI32(bookmark, PhysicalRecordNumber);
    } else {
      std::memcpy(bookmark, PositionKey.data(), length);
    }
    return;
  }
  if (IsPhysicalOrder()) {
    PutI32(bookmark, PhysicalRecordNumber);
    return;
  }
  TNavigator nav(*this);
  if (nav.HasEntry() && !(BOF && EOF_)) {
    std::memcpy(bookmark, nav.EntryKey(), length);
  } else {
    std::memset(bookmark, 0, length);
  }
}

void TDataCursor::ClearBookmark(uint8_t* bookmark) { std::memset(bookmark, 0, PositionKeyLength(*this)); }

int32_t TDataCursor::CompareBookmarks(const uint8_t* a, const uint8_t* b) const {
  if (IsPhysicalOrder()) {
    const int32_t x = GetI32(a);
    const int32_t y = GetI32(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  TNavigator nav(const_cast<TDataCursor&>(*this));
  return nav.Compare(a, b);
}

bool TDataCursor::SetToBookmark(const uint8_t* bookmark, bool restoreCrack, bool noLock) {
  if (RemoteSession) return RemoteSetToBookmark(bookmark, restoreCrack, noLock);
  TReadFrame frame(*this, !noLock);
  const uint16_t length = PositionKeyLength(*this);
  std::array<uint8_t, kPositionKeySize> wanted{};
  std::memcpy(wanted.data(), bookmark, length);
  if (IsPhysicalOrder()) {
    GoToPhysicalRecord(GetI32(wanted.data()));
  } else {
    SeekKey(wanted.data(), true, restoreCrack);
  }
  ReadCurrentRecord(1);
  SettleVisible(1);
  if (restoreCrack) return true;
  std::array<uint8_t, kPositionKeySize> now{};
  GetBookmark(now.data());
  return CompareBookmarks(wanted.data(), now.data()) == 0;
}

void TDataCursor::SyncToClientPosition(const uint8_t* bookmark, bool clientBOF, bool clientEOF) {
  if (PositionSynced) return;
  BOF = clientBOF;
  EOF_ = clientEOF;
  std::array<uint8_t, kPositionKeySize> own{};
  GetBookmark(own.data());
  if (std::memcmp(own.data(), bookmark, PositionKeyLength(*this)) != 0) {
    SetToBookmark(bookmark, true, false);
  }
  PositionSynced = true;
}

// ---------------------------------------------------------------------------------
// Numbers and counts

int32_t TDataCursor::GetRecordNumber() const {
  if (RemoteSession) return RecordNumber;
  if (RecordNumber > 0 && GetRecordCount() != 0) return RecordNumber - RangeFirst + 1;
  return 0;
}

int32_t TDataCursor::GetPhysicalRecordNumber() const {
  if (RemoteSession) return PhysicalRecordNumber;
  if (Table == nullptr || GetTotalRecordCount() == 0) return 0;
  if (IsPhysicalOrder()) return PhysicalRecordNumber;
  if (CurrentPage == nullptr || PageEntry < 1 || PageEntry > CurrentPage->GetKeyCount()) return 0;
  return CurrentPage->GetEntryPointer(PageEntry);
}

int32_t TDataCursor::GetRecordCount() const {
  if (RemoteSession) return RecordCount;
  if (UseFilterBitmap) return FilteredRecordCount;
  if (RangeFirst <= 0 || RangeLast <= 0) return 0;
  return std::max(RangeLast - RangeFirst + 1, 0);
}

int32_t TDataCursor::GetTotalRecordCount() const {
  return Table != nullptr ? Table->GetRecordCount() : RecordCount;
}

// ---------------------------------------------------------------------------------
// Single steps for the other cursor topics (False when the step is not possible)

namespace {

bool StepOf(TDataCursor& c, TStepResult (TNavigator::*step)(bool), bool forward) {
  TNavigator nav(c);
  return (nav.*step)(forward).Ok;
}

}  // namespace

bool TDataCursor::StepNext() { return StepOf(*this, &TNavigator::StepRaw, true); }
bool TDataCursor::StepPrior() { return StepOf(*this, &TNavigator::StepRaw, false); }
bool TDataCursor::StepNextInRange() { return StepOf(*this, &TNavigator::StepInRange, true); }
bool TDataCursor::StepPriorInRange() { return StepOf(*this, &TNavigator::StepInRange, false); }
bool TDataCursor::StepNextFiltered() { return StepOf(*this, &TNavigator::StepFiltered, true); }
bool TDataCursor::StepPriorFiltered() { return StepOf(*this, &TNavigator::StepFiltered, false); }
bool TDataCursor::StepNextInRangeFiltered() {
  return StepOf(*this, &TNavigator::StepInRangeFiltered, true);
}
bool TDataCursor::StepPriorInRangeFiltered() {
  return StepOf(*this, &TNavigator::StepInRangeFiltered, false);
}

bool TDataCursor::NextLeafPage() {
  TNavigator nav(*this);
  if (!nav.HasEntry()) return false;
  PageEntry = CurrentPage->GetKeyCount();
  return nav.StepRaw(true).Ok;
}

bool TDataCursor::PriorLeafPage() {
  TNavigator nav(*this);
  if (!nav.HasEntry()) return false;
  PageEntry = 1;
  return nav.StepRaw(false).Ok;
}

bool TDataCursor::EnterRange() {
  TNavigator nav(*this);
  if (!nav.HasEntry()) return false;
  bool changed = false;
  return nav.EnterRange(changed) && !changed;
}

void TDataCursor::ActivateRange() { RangeActive = true; }

void TDataCursor::SetRangeStartKey(const uint8_t* key, int32_t length) {
  std::memset(RangeStartKey(), 0, kKeyBufferSize);
  std::memcpy(RangeStartKey(), key, std::size_t(std::clamp(length, 0, kKeyBufferSize)));
}

bool TDataCursor::NeedsRemoteFetch(uint16_t requestCode) const {
  return ReplyCopy.empty() || BufferedBytesLeft() <= 0 || GetLastRequestCode() != requestCode;
}

}  // namespace vizara
