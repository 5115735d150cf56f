// A cursor's filters: adding (parse, verify, prepare, optimise), activating,
// deactivating and dropping them, the combined records bitmap and count, the sorted
// key list of few passing records, and keeping all of them current after the cursor's
// own single-record changes.
//
// FilterBitmap holds exactly the visible records while UseFilterBitmap is set: with
// active filters the AND of their bitmaps (and of the range's), each of which holds
// live records only; in physical order without filters the live record slots, so that
// a walk never lands on a deleted slot.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/error_codes.h"
#include "engine/core/table_format.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_items.h"
#include "engine/cursor/navigation_support.h"
#include "engine/expr/exp_prepare.h"
#include "engine/expr/exp_verifier.h"
#include "engine/expr/exp_wire.h"
#include "platform/byte_codec.h"
#include "platform/false_warnings.h"

namespace vizara {

namespace {

// From this server version on an activation's reply carries the evaluation time.
constexpr int32_t kServerVersionFilterTime = 40600;
// Servers older than this read one spare option item in the add-filter requests.
constexpr int32_t kServerVersionNoSpareFilterItem = 41100;

// The server makes its own filter: from the prepared tree, or one that asks this
// client per record; the filter keeps the server's handle and level.
void AddRemoteFilter(TDataCursor& c, TFilter& filter, bool estimate) {
  const int32_t version = c.GetServerVersion();
  const bool spare = version < kServerVersionNoSpareFilterItem;
  auto readHandle = [&] {
    uint8_t handle[4] = {};
    if (c.ReadReplyItem(handle, 4) != 4) c.RaiseCursorError(VIZARA_UNCOMPRESS);
    filter.RemoteHandle = GetI32(handle);
  };
  if (filter.IsCallback) {
    c.RemoteRequest(
        REQUEST_ADDCALLBACKFILTER, false,
        [&] {
          c.AddRequestByte(filter.Cumulative ? 1 : 0);
          if (spare) c.AddRequestByte(0);
          c.AddRequestByte(estimate ? 1 : 0);
        },
        readHandle);
    return;
  }
  std::vector<uint8_t> expression;
  const bool older = version <= kServerVersionOldTokenKinds;
  if (older) DowngradeTokenKinds(filter.Expression);
  struct Renumber {
    TExpToken* Tree;
    bool Older;
    ~Renumber() {
      if (Older) UpgradeTokenKinds(Tree);
    }
  } renumber{filter.Expression, older};
  const int32_t length = WriteExpression(filter.Expression, expression);
  c.RemoteRequest(
      REQUEST_ADDEXPRFILTER, false,
      [&] {
        c.AddRequestInt32(length);
        c.AddRequestItem(expression.data(), length);
        c.AddRequestByte(filter.OwnsExpression ? 1 : 0);
        c.AddRequestByte(filter.Cumulative ? 1 : 0);
        if (spare) c.AddRequestByte(0);
        c.AddRequestByte(estimate ? 1 : 0);
      },
      [&] {
        readHandle();
        uint8_t level = 0;
        if (c.ReadReplyItem(&level, 1) != 1) c.RaiseCursorError(VIZARA_UNCOMPRESS);
        filter.OptimizeLevel = level;
      });
}

bool IsDeleted(const TRecord& image) {
  return !image.Data.empty() && image.Data[0] == kRecordStateDeleted;
}

bool AnyActive(const TDataCursor& c) {
  return std::any_of(c.Filters.begin(), c.Filters.end(),
                     [](const std::unique_ptr<TFilter>& f) { return f->Active; });
}

bool RangeUsed(const TDataCursor& c) { return c.RangeActive && !c.IsPhysicalOrder(); }

// The record's key lies inside the active range.
bool KeyInRange(TDataCursor& c, const TRecord& image) {
  if (!RangeUsed(c)) return true;
  TNavigator nav(c);
  std::array<uint8_t, kKeyBufferSize> key{};
  vizara::BuildKey(nav.Keys, image.Data.data(), c.RecordSize, key.data(), c.Context());
  return nav.InRange(key.data());
}

bool IsIntegerTypeCode(uint8_t type) {
  return type == kTypeSmallInt || type == kTypeInteger || type == kTypeWord ||
         type == kTypeLargeInt;
}

// The verifier makes a bare integer condition "x = TRUE", which preparation turns
// into "x = 1"; an integer condition means "not zero" when evaluated as a condition,
// so it becomes "x <> 0".
void IntegerConditionsAsNotZero(TExpToken* t) {
  if (t == nullptr) return;
  if (t->Kind == kKindBinary && t->Code == kCodeEqual && t->Left != nullptr &&
      t->Right != nullptr && t->Right->Kind == kKindConstant &&
      t->Right->DataType == kTypeBoolean && t->Right->Text == "TRUE" &&
      IsIntegerTypeCode(t->Left->DataType)) {
    t->Code = kCodeNotEqual;
    TExpToken& zero = *t->Right;
    VZ_FALSE_WARNING_BEGIN("-Wrestrict")
    zero.Text = "0";
    VZ_FALSE_WARNING_END
    zero.DataType = kTypeInteger;
    zero.SubType = 0;
    zero.SetDataSize(4);
    zero.SetInt32Value(0);
    zero.IsNull = 0;
  }
  IntegerConditionsAsNotZero(t->Left.get());
  IntegerConditionsAsNotZero(t->Right.get());
  for (auto& argument : t->Arguments) IntegerConditionsAsNotZero(argument.get());
}

// A comparison with its column on the right is mirrored; only the root and what lies
// under unary operators is looked at.
void NormalizeFilterComparison(TExpToken* t) {
  if (t == nullptr) return;
  if (t->Kind == kKindUnary) {
    NormalizeFilterComparison(t->Left.get());
    return;
  }
  if (t->Kind == kKindBinary && t->Code >= kCodeEqual && t->Code <= kCodeLessEqual &&
      !ContainsColumn(t->Left.get()) && ContainsColumn(t->Right.get())) {
    ReverseComparison(*t);
  }
}

// The filter's bitmap was filled from index keys alone: an expression every part of
// which an index answers, evaluated once over its keys.
bool AnsweredByIndex(const TFilter& f) {
  return !f.IsCallback && f.Expression != nullptr && f.OptimizeLevel == 2;
}

// The passing records are few enough among the table's for the sorted key list.
bool KeyListWanted(TDataCursor& c) {
  const int32_t slots = c.Table != nullptr ? c.GetPhysicalRecordCount() : 0;
  if (slots == 0 || c.IsPhysicalOrder() || c.RangeActive || c.FilteredRecordCount <= 0) {
    return false;
  }
  if (!AnyActive(c)) return false;
  const uint8_t threshold = DataEngine() != nullptr ? DataEngine()->TableFilterIndexThreshhold : 1;
  return double(c.FilteredRecordCount) / double(slots) * 100.0 <= double(threshold);
}

// Descents that found the table changed underneath, before it counts as damaged.
constexpr int kMaxFilterRestarts = 16;

std::unique_ptr<TFilter>* FindFilter(TDataCursor& c, const TFilter* filter) {
  for (auto& f : c.Filters) {
    if (f.get() == filter) return &f;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Expressions of filters

std::unique_ptr<TExpToken> TDataCursor::ParseFilterExpression(const std::string& text) {
  if (Parser == nullptr) Parser = std::make_unique<TExpressionParser>(this);
  Parser->ErrorCode = VIZARA_INVALIDFILTER;
  Parser->DatabaseName = GetDatabaseDisplayName();
  Parser->TableName = TableName;
  Parser->ContextName = std::string(kFilterContextName);
  return Parser->ParseFilter(text, kFilterParseFlags);
}

bool TDataCursor::ResolveFilterColumn(TExpToken& column) {
  const FieldDescriptor* field = FindTableFieldDefByName(column.Name);
  if (field == nullptr || field->FieldNumber == 0) return false;
  column.FieldNumber = field->FieldNumber;
  column.DataType = field->DataType;
  column.SubType = field->SubType;
  column.SetDataSize(std::max<int32_t>(field->PhysicalSize, 1));
  column.Scale = field->PhysicalDecimals;
  return true;
}

void TDataCursor::VerifyFilterExpression(TExpToken& tree) {
  if (Verifier == nullptr) Verifier = std::make_unique<TExpressionVerifier>(this);
  Verifier->ErrorCode = VIZARA_INVALIDFILTER;
  Verifier->DatabaseName = GetDatabaseDisplayName();
  Verifier->TableName = TableName;
  Verifier->ContextName = std::string(kFilterContextName);
  Verifier->SetColumnResolver(this, [this](IExpressionOwner*, TExpToken& column) {
    return ResolveFilterColumn(column);
  });
  Verifier->Verify(tree, true, true);
  if (tree.DataType != kTypeBoolean) {
    RaiseSyntaxError(VIZARA_INVALIDFILTER, GetDatabaseDisplayName(), TableName,
                     "filter expression must be a boolean expression", tree.Line, tree.Column);
  }
}

void TDataCursor::GetFilterColumnValue(void* record, TExpToken& column) {
  if (column.Owner == nullptr) column.Owner = this;
  // TEXTSEARCH and TEXTOCCURS look their words up through the column's source.
  if (column.SourceTable == nullptr) column.SourceTable = this;
  LoadColumnValue(*static_cast<TRecord*>(record), column);
}

// ---------------------------------------------------------------------------------
// Adding, activating, deactivating and dropping

TFilter* TDataCursor::AddFilter(void* callbackData, const char* text, TExpToken* tree,
                                bool ownsTree, std::function<TCursorRecordFilter> callback,
                                bool cumulative, bool estimate, bool caseInsensitive,
                                bool noPartialCompare) {
  if (int32_t(Filters.size()) >= kMaxFilters) RaiseCursorError(VIZARA_INTERNALLIMIT);
  auto filter = std::make_unique<TFilter>();
  filter->Cursor = this;
  filter->Cumulative = cumulative;
  if (text != nullptr) {
    std::unique_ptr<TExpToken> parsed = ParseFilterExpression(text);
    VerifyFilterExpression(*parsed);
    IntegerConditionsAsNotZero(parsed.get());
    NormalizeFilterComparison(parsed.get());
    TColumnCallback columns = [this](IExpressionOwner*, void* record, TExpToken& column) {
      GetFilterColumnValue(record, column);
    };
    filter->OwnedExpression = PrepareExpression(std::move(parsed), this, columns, LocaleID,
                                                caseInsensitive, noPartialCompare);
    if (filter->OwnedExpression == nullptr) {
      RaiseSyntaxError(VIZARA_INVALIDFILTER, GetDatabaseDisplayName(), TableName,
                       "invalid filter specified", 1, 1);
    }
    filter->Expression = filter->OwnedExpression.get();
    filter->OwnsExpression = true;
  } else if (tree != nullptr) {
    filter->Expression = tree;
    filter->OwnsExpression = ownsTree;
    if (ownsTree) filter->OwnedExpression.reset(tree);
  } else if (callback) {
    filter->Callback = std::move(callback);
    filter->CallbackData = callbackData;
    filter->IsCallback = true;
    filter->OwnsExpression = false;
  } else {
    RaiseSyntaxError(VIZARA_INVALIDFILTER, GetDatabaseDisplayName(), TableName,
                     "invalid filter specified", 1, 1);
  }
  if (filter->Expression != nullptr && !RemoteSession) {
    filter->OptimizeLevel = EvaluateFilterToken(filter->Expression, estimate);
    filter->Rewritten = ReorderAndOperands(filter->Expression, estimate);
    if (filter->Rewritten) filter->OptimizeLevel = EvaluateFilterToken(filter->Expression, estimate);
  }
  TFilter* added = filter.get();
  if (RemoteSession) AddRemoteFilter(*this, *added, estimate);
  // Non-cumulative filters stay ahead of every cumulative one.
  auto at = Filters.end();
  if (!cumulative) {
    at = std::find_if(Filters.begin(), Filters.end(),
                      [](const std::unique_ptr<TFilter>& f) { return f->Cumulative; });
  }
  Filters.insert(at, std::move(filter));
  return added;
}

namespace {

// After the set of active filters changed: the range bounds, the combined bitmap and
// count, the key list and the position.
void RefreshAfterFilterChange(TDataCursor& c) {
  c.CalcRangeBounds();
  if (c.UseFilterBitmap && !AnyActive(c)) {
    // Back to the live records of physical order.
    c.RecomputeAllFilters();
  } else if (c.UseFilterBitmap) {
    // A cumulative filter was evaluated only over the records of the filters ahead of
    // it; with one of those gone it would keep hiding records it passes.
    bool refreshed = false;
    for (auto& f : c.Filters) {
      if (!f->Active || !f->Cumulative || f->OptimizeLevel == 2) continue;
      if (!refreshed) c.RefreshRangeBitmap();
      refreshed = true;
      c.RecomputeFilter(*f);
    }
  }
  c.CountFilteredRecords();
  c.BuildFilterKeyList();
  c.Reposition();
}

}  // namespace

void TDataCursor::ActivateFilter(TFilter* filter, bool reposition) {
  if (filter != nullptr && FindFilter(*this, filter) == nullptr) {
    UpdateFilterState();
    RaiseCursorError(VIZARA_NOSUCHFILTER);
  }
  if (RemoteSession) {
    RemoteRequest(
        REQUEST_ACTIVATEFILTER, true,
        [&] { AddRequestInt32(filter != nullptr ? filter->RemoteHandle : 0); },
        [&] {
          for (auto& f : Filters) {
            if (filter == nullptr || f.get() == filter) f->Active = true;
          }
          UpdateFilterState();
          if (GetServerVersion() >= kServerVersionFilterTime) {
            uint8_t seconds[8] = {};
            if (ReadReplyItem(seconds, 8) != 8) RaiseCursorError(VIZARA_UNCOMPRESS);
            std::memcpy(&LastFilterTime, seconds, 8);
          }
          ReadCursorState();
        });
    return;
  }
  for (auto& f : Filters) {
    if (filter == nullptr || f.get() == filter) f->Active = true;
  }
  UpdateFilterState();
  TReadFrame frame(*this);
  CalcRangeBounds();
  const auto start = std::chrono::steady_clock::now();
  if (filter == nullptr) {
    RecomputeAllFilters();
  } else {
    RefreshRangeBitmap();
    RecomputeFilter(*filter);
  }
  const auto end = std::chrono::steady_clock::now();
  LastFilterTime = std::chrono::duration<double>(end - start).count();
  CountFilteredRecords();
  BuildFilterKeyList();
  if (reposition) Reposition();
}

void TDataCursor::ActivateFilterByKey(TFilter& filter, const TRecord* image) {
  if (FindFilter(*this, &filter) == nullptr) {
    UpdateFilterState();
    RaiseCursorError(VIZARA_NOSUCHFILTER);
  }
  const bool alone = std::all_of(Filters.begin(), Filters.end(), [&](const auto& f) {
    return f.get() == &filter || !f->Active;
  });
  if (RemoteSession || IsPhysicalOrder() || RangeActive || !KeyUnique || !alone ||
      FilterBitmap == nullptr || Table == nullptr) {
    ActivateFilter(&filter, false);
    return;
  }
  filter.Active = true;
  UpdateFilterState();
  TReadFrame frame(*this);
  CalcRangeBounds();
  const auto start = std::chrono::steady_clock::now();
  std::array<uint8_t, kKeyBufferSize> key;
  int32_t found = 0;
  if (image != nullptr && GetTotalRecordCount() > 0) {
    BuildKey(image->Data.data(), key.data());
    for (int attempt = 0;; ++attempt) {
      bool changed = false;
      if (SeekListKey(key.data(), changed)) found = PhysicalRecordNumber;
      if (!changed) break;
      if (attempt >= kMaxFilterRestarts) RaiseCursorError(VIZARA_INDEXCORRUPT);
    }
  }
  const int32_t slots = GetPhysicalRecordCount();
  if (found > slots) found = 0;
  if (found > 0) {
    // Read as the key list's build reads its records, without read-ahead: the walk
    // that follows copies the one record from the cache instead of reading a block
    // around it.
    TRecord* stored = nullptr;
    if (!GetRecordBuffer(found, false, 1, stored, false) && stored == nullptr) {
      GetRecordBuffer(found, false, 1, stored, false);
    }
    ReleaseRecordBuffer(stored);
  }
  FilterBitmap->SetBitCount(slots);
  filter.Bitmap.SetBitCount(slots);
  filter.Bitmap.ClearAllBits();
  if (found > 0) filter.Bitmap.SetBit(found);
  LastFilterTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  CountFilteredRecords();
  if (FilterKeyList == nullptr) return;
  FilterKeyListPos = 0;
  // The key list that BuildFilterKeyList would read from the record is the key sought.
  if (found > 0 && KeyListWanted(*this)) {
    FilterKeyListIndex = IndexSlot;
    const std::size_t length = SharedKeyDescription()->KeyLength;
    // The lone entry of the last run's list takes the key in the room it has.
    FilterKeyList->resize(1);
    FilterKeyList->front().assign(key.data(), key.data() + length);
  } else {
    FilterKeyList->clear();
  }
}

void TDataCursor::DeactivateFilter(TFilter* filter) {
  if (filter != nullptr && FindFilter(*this, filter) == nullptr) {
    UpdateFilterState();
    RaiseCursorError(VIZARA_NOSUCHFILTER);
  }
  auto deactivate = [&] {
    for (auto& f : Filters) {
      if (filter == nullptr || f.get() == filter) f->Active = false;
    }
    UpdateFilterState();
  };
  if (RemoteSession) {
    RemoteRequest(
        REQUEST_DEACTIVATEFILTER, true,
        [&] { AddRequestInt32(filter != nullptr ? filter->RemoteHandle : 0); },
        [&] {
          deactivate();
          ReadCursorState();
        });
    return;
  }
  deactivate();
  TReadFrame frame(*this);
  RefreshAfterFilterChange(*this);
}

void TDataCursor::DropFilter(TFilter* filter, bool localOnly) {
  if (filter != nullptr && FindFilter(*this, filter) == nullptr) {
    UpdateFilterState();
    RaiseCursorError(VIZARA_NOSUCHFILTER);
  }
  auto drop = [&] {
    if (filter == nullptr) {
      Filters.clear();
    } else {
      Filters.erase(std::remove_if(Filters.begin(), Filters.end(),
                                   [filter](const std::unique_ptr<TFilter>& f) {
                                     return f.get() == filter;
                                   }),
                    Filters.end());
    }
    UpdateFilterState();
  };
  if (RemoteSession) {
    if (localOnly) {
      drop();
      return;
    }
    RemoteRequest(
        REQUEST_DROPFILTER, true,
        [&] { AddRequestInt32(filter != nullptr ? filter->RemoteHandle : 0); },
        [&] {
          drop();
          ReadCursorState();
        });
    return;
  }
  drop();
  if (!Active) return;
  TReadFrame frame(*this);
  RefreshAfterFilterChange(*this);
}

void TDataCursor::RefreshFilterValues(TFilter* filter, void* record, IExpressionOwner* owner,
                                      const TColumnCallback& callback, LocaleId locale) {
  if (filter == nullptr || FindFilter(*this, filter) == nullptr) {
    UpdateFilterState();
    RaiseCursorError(VIZARA_NOSUCHFILTER);
  }
  if (RemoteSession) RemoteUnavailable();
  for (TFilter::TOuterValue& outer : filter->OuterValues) {
    if (outer.Constant == nullptr || outer.Source == nullptr) continue;
    std::unique_ptr<TExpToken> value =
        EvaluateToConstant(*outer.Constant, *outer.Source, record, owner, callback, locale);
    outer.Constant->AssignValue(*value);
  }
  TReadFrame frame(*this);
  RefreshRangeBitmap();
  RecomputeFilter(*filter);
  CountFilteredRecords();
  BuildFilterKeyList();
  Reposition();
}

void TDataCursor::FreeAllFilters() {
  Filters.clear();
  UpdateFilterState();
}

bool TDataCursor::HasActiveCallbackFilter() const {
  return std::any_of(Filters.begin(), Filters.end(), [](const std::unique_ptr<TFilter>& f) {
    return f->Active && f->IsCallback;
  });
}

void TDataCursor::UpdateFilterState() { UseFilterBitmap = AnyActive(*this) || IsPhysicalOrder(); }

// ---------------------------------------------------------------------------------
// Recomputing

void TDataCursor::RefreshRangeBitmap() {
  if (!RangeUsed(*this) || RangeBitmap == nullptr || Table == nullptr) return;
  FillBitmapFromRange(RangeStartKey(), RangeEndKey(), *RangeBitmap);
}

void TDataCursor::RecomputeFilter(TFilter& filter) {
  if (!filter.Active || Table == nullptr || FilterBitmap == nullptr) return;
  const int32_t slots = GetPhysicalRecordCount();
  if (slots == 0) return;
  FilterBitmap->SetBitCount(slots);
  uint8_t mode = 0;
  const bool range = RangeUsed(*this) && RangeBitmap != nullptr;
  if (range) {
    filter.Bitmap.Assign(*RangeBitmap);
    mode = 10;
  } else {
    filter.Bitmap.SetBitCount(slots);
    filter.Bitmap.SetAllBits();
  }
  if (filter.Cumulative && filter.OptimizeLevel != 2) {
    bool first = !range;
    for (auto& f : Filters) {
      if (f.get() == &filter) break;
      if (!f->Active) continue;
      f->Bitmap.SetBitCount(slots);
      if (first) {
        filter.Bitmap.Assign(f->Bitmap);
      } else {
        filter.Bitmap.AndWith(f->Bitmap);
      }
      first = false;
      mode = 10;
    }
  }
  RefreshFilter(filter, mode);
}

void TDataCursor::RecomputeAllFilters() {
  if (!UseFilterBitmap || Table == nullptr || FilterBitmap == nullptr) return;
  const int32_t slots = GetPhysicalRecordCount();
  FilterBitmap->SetBitCount(slots);
  if (!AnyActive(*this)) {
    // Physical order without filters: the live record slots. Where every slot holds a
    // live record, that needs no read of each one.
    if (GetTotalRecordCount() >= slots) {
      FilterBitmap->SetAllBits();
      return;
    }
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
    return;
  }
  if (slots == 0) return;
  RefreshRangeBitmap();
  for (auto& f : Filters) {
    if (f->Active) RecomputeFilter(*f);
  }
}

void TDataCursor::CountFilteredRecords() {
  if (!UseFilterBitmap || FilterBitmap == nullptr) return;
  if (Table == nullptr || GetPhysicalRecordCount() == 0) {
    FilteredRecordCount = 0;
    return;
  }
  const int32_t slots = GetPhysicalRecordCount();
  if (AnyActive(*this)) {
    bool first = true;
    if (RangeUsed(*this) && RangeBitmap != nullptr) {
      RangeBitmap->SetBitCount(slots);
      FilterBitmap->Assign(*RangeBitmap);
      first = false;
    }
    for (auto& f : Filters) {
      if (!f->Active) continue;
      f->Bitmap.SetBitCount(slots);
      if (first) {
        FilterBitmap->Assign(f->Bitmap);
      } else {
        FilterBitmap->AndWith(f->Bitmap);
      }
      first = false;
    }
  } else {
    FilterBitmap->SetBitCount(slots);
  }
  FilteredRecordCount = std::min(FilterBitmap->CountSetBits(), GetTotalRecordCount());
}

// ---------------------------------------------------------------------------------
// The sorted key list of few passing records

void TDataCursor::BuildFilterKeyList() {
  if (!UseFilterBitmap || FilterKeyList == nullptr) return;
  FilterKeyList->clear();
  FilterKeyListPos = 0;
  if (!KeyListWanted(*this)) return;
  struct Unlock {
    TDataCursor& C;
    ~Unlock() {
      try {
        C.ReadUnlockTable();
      } catch (...) {
      }
    }
  } unlock{*this};
  TNavigator nav(*this);
  FilterKeyListIndex = IndexSlot;
  FilterKeyList->reserve(std::size_t(FilteredRecordCount));
  // The error context of a damaged definition, the same for every record.
  const ErrorContext& context = Context();
  int32_t n = 0;
  int32_t prefetched = 0;
  while (FilterBitmap->FindNextSetBit(n)) {
    // Without read-ahead: a read-ahead would follow the run of the cursor's current
    // index page, which has nothing to do with the few records wanted here. They are
    // read a few at a time instead.
    if (n > prefetched) prefetched = PrefetchBitmapRecords(*FilterBitmap, n);
    TRecord* stored = nullptr;
    bool current = GetRecordBuffer(n, false, 1, stored, false);
    if (!current && stored == nullptr) current = GetRecordBuffer(n, false, 1, stored, false);
    if (stored == nullptr) continue;
    std::vector<uint8_t> key(nav.Keys.KeyLength, 0);
    try {
      vizara::BuildKey(nav.Keys, stored->Data.data(), int32_t(stored->Data.size()), key.data(),
                       context);
    } catch (...) {
      ReleaseRecordBuffer(stored);
      throw;
    }
    ReleaseRecordBuffer(stored);
    FilterKeyList->push_back(std::move(key));
  }
  const auto before = [&nav](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    return nav.Compare(a.data(), b.data()) < 0;
  };
  // Where records were added in key order (the primary index of an appended table)
  // the list comes out sorted already.
  if (!std::is_sorted(FilterKeyList->begin(), FilterKeyList->end(), before)) {
    std::sort(FilterKeyList->begin(), FilterKeyList->end(), before);
  }
}

void TDataCursor::UpdateFilterKeyList(int32_t recordNumber, const TRecord& newImage,
                                      const TRecord& oldImage) {
  if (!UseFilterBitmap || FilterKeyList == nullptr || FilterKeyList->empty()) return;
  TNavigator nav(*this);
  std::vector<uint8_t> key(nav.Keys.KeyLength, 0);
  vizara::BuildKey(nav.Keys, oldImage.Data.data(), RecordSize, key.data(), Context());
  int32_t index = 0;
  if (FindSortedKey(key.data(), index)) FilterKeyList->erase(FilterKeyList->begin() + index);
  if (GetPhysicalRecordCount() > 0 && FilteredRecordCount > 0 &&
      FilterBitmap->GetBit(recordNumber)) {
    vizara::BuildKey(nav.Keys, newImage.Data.data(), RecordSize, key.data(), Context());
    FindSortedKey(key.data(), index);
    FilterKeyList->insert(FilterKeyList->begin() + index, std::move(key));
  }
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

// ---------------------------------------------------------------------------------
// Single records

bool TDataCursor::RecordPassesFilters(const TRecord& record, int32_t recordNumber) {
  if (Table == nullptr || GetPhysicalRecordCount() == 0 || recordNumber < 1) return false;
  const int32_t slots = GetPhysicalRecordCount();
  if (IsDeleted(record)) {
    // A deleted record is never visible, whatever order the cursor walks.
    if (UseFilterBitmap) {
      if (RangeUsed(*this) && RangeBitmap != nullptr) RangeBitmap->ClearBit(recordNumber);
      for (auto& f : Filters) {
        if (!f->Active) continue;
        f->Bitmap.SetBitCount(slots);
        f->Bitmap.ClearBit(recordNumber);
      }
      if (FilterBitmap != nullptr) FilterBitmap->ClearBit(recordNumber);
    }
    return false;
  }
  if (IsPhysicalOrder()) return true;
  if (!UseFilterBitmap) return KeyInRange(*this, record);
  bool passes = true;
  if (RangeUsed(*this) && RangeBitmap != nullptr) {
    RangeBitmap->SetBitCount(slots);
    if (KeyInRange(*this, record)) {
      RangeBitmap->SetBit(recordNumber);
    } else {
      RangeBitmap->ClearBit(recordNumber);
      passes = false;
    }
  }
  // The image read for this slot is the one the bitmaps were kept for: the table did
  // not change without a refresh, and the cursor's own changes were tested on posting.
  const bool readHere = record.BufferNumber == recordNumber;
  for (auto& f : Filters) {
    if (!f->Active) continue;
    // A filter its indexes answer whole holds in its bitmap exactly the records whose
    // keys pass, and a callback filter the answers it was given for these images: a
    // set bit needs no second evaluation of the record (nor a second question).
    if (readHere && (AnsweredByIndex(*f) || f->IsCallback) && f->Bitmap.GetBit(recordNumber))
      continue;
    if (!CheckFilterRecord(*f, recordNumber, record)) passes = false;
  }
  if (!passes && FilterBitmap != nullptr) FilterBitmap->ClearBit(recordNumber);
  return passes;
}

void TDataCursor::FilterRecordChanged(int32_t recordNumber, const TRecord& newImage) {
  if (!UseFilterBitmap || FilterBitmap == nullptr || Table == nullptr) return;
  const int32_t slots = GetPhysicalRecordCount();
  if (slots == 0) return;
  if (FilterBitmap->GetBitCount() < slots) FilterBitmap->SetBitCount(slots);
  if (!AnyActive(*this)) {
    if (IsDeleted(newImage)) {
      FilterBitmap->ClearBit(recordNumber);
    } else {
      FilterBitmap->SetBit(recordNumber);
    }
    return;
  }
  if (RangeUsed(*this) && RangeBitmap != nullptr) {
    RangeBitmap->SetBitCount(slots);
    if (!IsDeleted(newImage) && KeyInRange(*this, newImage)) {
      RangeBitmap->SetBit(recordNumber);
    } else {
      RangeBitmap->ClearBit(recordNumber);
    }
  }
  for (auto& f : Filters) {
    if (f->Active) CheckFilterRecord(*f, recordNumber, newImage);
  }
}

void TDataCursor::FilterRecordDeleted(int32_t recordNumber) {
  if (!UseFilterBitmap || FilterBitmap == nullptr || Table == nullptr) return;
  if (GetPhysicalRecordCount() == 0) return;
  if (RangeUsed(*this) && RangeBitmap != nullptr) RangeBitmap->ClearBit(recordNumber);
  for (auto& f : Filters) {
    if (f->Active) f->Bitmap.ClearBit(recordNumber);
  }
  // Only this record's bit changes, so the count follows it.
  if (recordNumber >= 1 && recordNumber <= FilterBitmap->GetBitCount() &&
      FilterBitmap->GetBit(recordNumber)) {
    FilteredRecordCount = std::max(FilteredRecordCount - 1, 0);
  }
  FilterBitmap->ClearBit(recordNumber);
  FilteredRecordCount = std::min(FilteredRecordCount, std::max(GetTotalRecordCount(), 0));
}

}  // namespace vizara
