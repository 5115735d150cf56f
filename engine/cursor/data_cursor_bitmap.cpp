// The cursor's records bitmap while no expression or callback filter is evaluated: in
// physical order navigation walks FilterBitmap, which holds exactly the record slots
// that hold a live record, so that a walk never lands on a deleted slot. The cursor's
// own changes keep single bits current; a change by another process rebuilds it.
//
// Active filters are not evaluated here; with one active, the bitmap still holds the
// live records and the filter's own restriction is left to the filter code.
#include <algorithm>
#include <cstring>

#include "engine/core/table_format.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/navigation_support.h"

namespace vizara {

namespace {

bool IsDeleted(const TRecord& image) {
  return !image.Data.empty() && image.Data[0] == kRecordStateDeleted;
}

// The record's key lies inside the active range.
bool KeyInRange(TDataCursor& c, const TRecord& image) {
  if (!c.RangeActive || c.IsPhysicalOrder()) return true;
  TNavigator nav(c);
  std::array<uint8_t, kKeyBufferSize> key{};
  vizara::BuildKey(nav.Keys, image.Data.data(), c.RecordSize, key.data(), c.Context());
  return nav.InRange(key.data());
}

}  // namespace

void TDataCursor::UpdateFilterState() {
  const bool filtering = std::any_of(Filters.begin(), Filters.end(),
                                     [](const std::unique_ptr<TFilter>& f) { return f->Active; });
  UseFilterBitmap = filtering || IsPhysicalOrder();
}

void TDataCursor::RecomputeAllFilters() {
  if (!UseFilterBitmap || Table == nullptr || FilterBitmap == nullptr) return;
  const int32_t slots = GetPhysicalRecordCount();
  FilterBitmap->SetBitCount(slots);
  FilterBitmap->ClearAllBits();
  for (int32_t n = 1; n <= slots; ++n) {
    TRecord* stored = nullptr;
    bool current = GetRecordBuffer(n, true, 1, stored, false);
    if (!current && stored == nullptr) current = GetRecordBuffer(n, true, 1, stored, false);
    if (stored == nullptr) continue;
    const bool live = !IsDeleted(*stored);
    ReleaseRecordBuffer(stored);
    if (live) FilterBitmap->SetBit(n);
  }
}

void TDataCursor::CountFilteredRecords() {
  if (!UseFilterBitmap || FilterBitmap == nullptr) return;
  if (Table == nullptr || GetPhysicalRecordCount() == 0) {
    FilteredRecordCount = 0;
    return;
  }
  FilteredRecordCount = std::min(FilterBitmap->CountSetBits(), GetTotalRecordCount());
}

bool TDataCursor::RecordPassesFilters(const TRecord& record, int32_t recordNumber) {
  if (Table == nullptr || GetPhysicalRecordCount() == 0 || recordNumber < 1) return false;
  if (IsDeleted(record)) {
    // A deleted record is never visible, whatever order the cursor walks.
    if (UseFilterBitmap && FilterBitmap != nullptr) FilterBitmap->ClearBit(recordNumber);
    return false;
  }
  if (IsPhysicalOrder()) return true;
  return KeyInRange(*this, record);
}

void TDataCursor::FilterRecordChanged(int32_t recordNumber, const TRecord& newImage) {
  if (!UseFilterBitmap || FilterBitmap == nullptr || Table == nullptr) return;
  const int32_t slots = GetPhysicalRecordCount();
  if (slots == 0) return;
  if (FilterBitmap->GetBitCount() < slots) FilterBitmap->SetBitCount(slots);
  if (IsDeleted(newImage)) {
    FilterBitmap->ClearBit(recordNumber);
  } else {
    FilterBitmap->SetBit(recordNumber);
  }
}

void TDataCursor::FilterRecordDeleted(int32_t recordNumber) {
  if (!UseFilterBitmap || FilterBitmap == nullptr || Table == nullptr) return;
  if (GetPhysicalRecordCount() == 0) return;
  FilterBitmap->ClearBit(recordNumber);
  FilteredRecordCount = std::max(FilteredRecordCount - 1, 0);
}

void TDataCursor::BuildFilterKeyList() {
  if (!UseFilterBitmap || FilterKeyList == nullptr) return;
  // Without filters every record passes, so the list of few passing records is never
  // due; ordered navigation walks the index.
  FilterKeyList->clear();
  FilterKeyListPos = 0;
}

void TDataCursor::UpdateFilterKeyList(int32_t, const TRecord&, const TRecord&) {
  if (!UseFilterBitmap || FilterKeyList == nullptr || FilterKeyList->empty()) return;
  FilterKeyList->clear();
}

void TDataCursor::RemoveFromFilterKeyList(const TRecord& image) {
  if (!UseFilterBitmap || FilterKeyList == nullptr || FilterKeyList->empty()) return;
  TNavigator nav(*this);
  std::array<uint8_t, kKeyBufferSize> key{};
  vizara::BuildKey(nav.Keys, image.Data.data(), RecordSize, key.data(), Context());
  int32_t index = 0;
  if (FindSortedKey(key.data(), index)) {
    FilterKeyList->erase(FilterKeyList->begin() + index);
  }
}

bool TDataCursor::FindSortedKey(const uint8_t* key, int32_t& index) const {
  index = 0;
  if (FilterKeyList == nullptr || FilterKeyList->empty()) return false;
  TNavigator nav(const_cast<TDataCursor&>(*this));
  int32_t lo = 0;
  int32_t hi = int32_t(FilterKeyList->size()) - 1;
  while (lo <= hi) {
    const int32_t mid = (lo + hi) / 2;
    const int r = nav.Compare((*FilterKeyList)[std::size_t(mid)].data(), key);
    if (r == 0) {
      index = mid;
      return true;
    }
    if (r < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  index = lo;
  return false;
}

bool TDataCursor::HasActiveCallbackFilter() const {
  return std::any_of(Filters.begin(), Filters.end(), [](const std::unique_ptr<TFilter>& f) {
    return f->Active && f->IsCallback();
  });
}

void TDataCursor::FreeAllFilters() { Filters.clear(); }

}  // namespace vizara
