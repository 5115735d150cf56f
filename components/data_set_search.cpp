// What a data set does with more than its current record: ranges from key buffers,
// the filter expression and the record-event filter on the cursor, record search by
// field values, and the suspension of filters and range around work that needs the
// whole table.
#include <cstring>
#include <vector>

#include "components/data_set.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/index_keys.h"
#include "platform/db/database_error.h"

namespace vizara::components {

using fw::DatabaseError;
using fw::DatabaseErrorFmt;

namespace {

// The highest number of key fields LocateRecord accepts: 128 pass, 129 raise an error.
constexpr int kMaxLocateFields = 128;

// Runs the body; an engine error "no current record" makes it count as not found.
template <typename Body>
bool FoundUnlessNoCurrentRecord(Body body) {
  try {
    body();
  } catch (const EVIZARAEngineError& error) {
    // Only this one code means "not found". Every other engine error goes on to the caller, so a
    // real failure is not mistaken for an empty result.
    if (error.ErrorCode == VIZARA_NOCURRREC) return false;
    throw;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Key buffers and ranges
// ---------------------------------------------------------------------------------

void TVIZARADataSet::SaveKeyBuffers() {
  // Each buffer is copied before it is blanked. There is one saved set, so a second save before
  // the restore overwrites the first.
  for (int i = 0; i < kKeyBufferCount; ++i) {
    CopyKeyBuffer(FKeyBuffers[i], FSavedKeyBuffers[i]);
    FKeyBuffers[i].Modified = false;
    FKeyBuffers[i].FieldCount = 0;
    // The image's memory is kept and only its content is zeroed, so ApplyRange, which tests the
    // range start's image for null, can still work afterwards.
    if (FKeyBuffers[i].Image != nullptr) std::memset(FKeyBuffers[i].Image, 0, FRecordSize);
  }
}

void TVIZARADataSet::RestoreKeyBuffers() {
  for (int i = 0; i < kKeyBufferCount; ++i) CopyKeyBuffer(FSavedKeyBuffers[i], FKeyBuffers[i]);
  // The applied range counts as none, so that the next ApplyRange sets it again.
  for (int i : {int(kAppliedStart), int(kAppliedEnd)}) {
    FKeyBuffers[i].Modified = false;
    FKeyBuffers[i].FieldCount = 0;
    if (FKeyBuffers[i].Image != nullptr) std::memset(FKeyBuffers[i].Image, 0, FRecordSize);
  }
}

// Sets the range on the cursor only when the requested start and end differ from the applied pair.
// The result is true only when SetRange was called, which tells the caller that the visible
// records may have changed.
bool TVIZARADataSet::ApplyRange() {
  if (FCursor == nullptr || FKeyBuffers[kRangeStart].Image == nullptr) return false;
  if (SameKeyBuffers(FKeyBuffers[kRangeStart], FKeyBuffers[kAppliedStart]) &&
      SameKeyBuffers(FKeyBuffers[kRangeEnd], FKeyBuffers[kAppliedEnd])) {
    return false;
  }
  std::vector<uint8_t> start(kKeyBufferSize, 0);
  std::vector<uint8_t> end(kKeyBufferSize, 0);
  const TKeyBuffer& from = FKeyBuffers[kRangeStart];
  const TKeyBuffer& to = FKeyBuffers[kRangeEnd];
  // An unmodified bound is not built at all; null goes to SetRange in its place. With only the
  // start modified on 2 fields, the cursor gets the start key with count 2 and a null end key.
  if (from.Modified) FCursor->BuildKey(from.Image, start.data());
  if (to.Modified) FCursor->BuildKey(to.Image, end.data());
  FCursor->SetRange(true, from.Modified ? start.data() : nullptr, from.FieldCount,
                    to.Modified ? end.data() : nullptr, to.FieldCount);
  // Recorded only after SetRange has returned. If it throws, the applied pair still differs from
  // the request and the next call tries again.
  CopyKeyBuffer(FKeyBuffers[kRangeStart], FKeyBuffers[kAppliedStart]);
  CopyKeyBuffer(FKeyBuffers[kRangeEnd], FKeyBuffers[kAppliedEnd]);
  return true;
}

// Makes a range that holds the records whose leading key fields equal the sources' values, by
// filling the start buffer and copying it to the end. Two sources give FieldCount 2 in both
// bounds. Nothing reaches the cursor until ApplyRange is called.
void TVIZARADataSet::SetLinkRanges(const std::vector<fw::TField*>& sources) {
  TKeyBuffer& start = FKeyBuffers[kRangeStart];
  // Someone may be editing another key buffer at this moment, so the pointer is kept and put back
  // on both the normal and the failing path.
  TKeyBuffer* const edited = FEditedKey;
  const fw::TDataSetState saved = SetTempState(fw::dsSetKey);
  try {
    FEditedKey = &start;
    ClearKeyBuffer(start);
    start.Modified = true;
    for (std::size_t i = 0; i < sources.size(); ++i) SetKeyField(int(i), sources[i]);
    start.FieldCount = int32_t(sources.size());
  } catch (...) {
    FEditedKey = edited;
    RestoreState(saved);
    throw;
  }
  FEditedKey = edited;
  RestoreState(saved);
  // Reached only when every field was set, so a failure leaves the end buffer as it was.
  CopyKeyBuffer(start, FKeyBuffers[kRangeEnd]);
}

// ---------------------------------------------------------------------------------
// Filters
// ---------------------------------------------------------------------------------

TFilter* TVIZARADataSet::AddExpressionFilter(const std::string& text,
                                             fw::TFilterOptions options) {
  // Null stands for "no filter" throughout: ReplaceFilter stores it in the slot and activates
  // nothing.
  if (FCursor == nullptr) return nullptr;
  return FCursor->AddFilter(nullptr, text.c_str(), nullptr, true, nullptr, false, true,
                            options.Has(fw::foCaseInsensitive),
                            options.Has(fw::foNoPartialCompare));
}

// Registers this as the user data that FilterRecordCallback casts back. As with the expression
// filter, the result is only built; ReplaceFilter decides whether it becomes active.
TFilter* TVIZARADataSet::AddCallbackFilter() {
  if (FCursor == nullptr) return nullptr;
  return FCursor->AddFilter(this, nullptr, nullptr, false, &TVIZARADataSet::FilterRecordCallback,
                            true, true, false, false);
}

// Puts a new filter into one of the two slots and drops the old one from the cursor. The new one
// is activated only while filtering is on or forced, so callers must set those flags before
// calling.
void TVIZARADataSet::ReplaceFilter(TFilter*& slot, TFilter* filter) {
  if (Filtered() || FFiltersForced) {
    CursorPosChanged();
    if (slot != nullptr) FCursor->DropFilter(slot);
    slot = filter;
    if (filter != nullptr) FCursor->ActivateFilter(filter);
  } else {
    if (slot != nullptr) FCursor->DropFilter(slot);
    slot = filter;
  }
}

// Builds both filters anew from the current text and handler, replacing any that were left in the
// slots by DeactivateFilters.
void TVIZARADataSet::ActivateFilters() {
  FFilterTime = 0.0;
  if (FCursor == nullptr) return;
  ReplaceFilter(FExprFilter, Filter().empty() ? nullptr : AddExpressionFilter(Filter(), FilterOptions()));
  FFilterTime += FCursor->LastFilterTime;
  ReplaceFilter(FCallbackFilter, OnFilterRecord() ? AddCallbackFilter() : nullptr);
  FFilterTime += FCursor->LastFilterTime;
}

// The filters are switched off but not dropped, and the slots go on pointing to them. A later
// ReplaceFilter drops them.
void TVIZARADataSet::DeactivateFilters() {
  if (FCursor == nullptr) return;
  if (FCallbackFilter != nullptr) FCursor->DeactivateFilter(FCallbackFilter);
  if (FExprFilter != nullptr) FCursor->DeactivateFilter(FExprFilter);
}

bool TVIZARADataSet::FilterRecordCallback(void* userData, uint16_t recordSize,
                                          const uint8_t* image, int32_t /*recordNumber*/) {
  auto& self = *static_cast<TVIZARADataSet*>(userData);
  // Without a buffer to show the record in, or a handler to ask, the record is accepted.
  if (self.FFilterScratch == nullptr || !self.OnFilterRecord()) return true;
  // The cursor hands a bare image: the handler reads it through a record of our own.
  TRecord& scratch = self.Rec(self.FFilterScratch);
  // The smaller of the two sizes limits the copy, so it cannot run past the scratch record: a
  // 200-byte image and 120 bytes of scratch copy 120.
  const std::size_t size = std::min<std::size_t>(recordSize, scratch.Data.size());
  std::memcpy(self.FFilterScratch, image, size);
  const fw::TDataSetState saved = self.SetTempState(fw::dsFilter);
  // The buffer may already be in use, for example by LocateRecord, which points it at its own
  // temporary record. It is put back after the handler has run.
  const TRecordBuffer previous = self.FFilterBuffer;
  self.FFilterBuffer = self.FFilterScratch;
  bool accept = true;
  try {
    self.OnFilterRecord()(&self, accept);
  } catch (...) {
    // A handler that failed has not shown that the record belongs: it stays hidden.
    accept = false;
    // The exception ends here and is not rethrown into the cursor's filter loop.
    self.InternalHandleException();
  }
  self.FFilterBuffer = previous;
  self.RestoreState(saved);
  return accept;
}

void TVIZARADataSet::SetFiltered(bool value) {
  if (!Active()) {
    // With no open cursor to act on, only the flag is stored.
    TVIZARABaseDataSet::SetFiltered(value);
    return;
  }
  CheckBrowseMode();
  if (value != Filtered()) {
    // The flag has to change before ActivateFilters, because ReplaceFilter reads Filtered() to
    // decide whether to activate what it stores.
    TVIZARABaseDataSet::SetFiltered(value);
    if (value) {
      ActivateFilters();
    } else {
      DeactivateFilters();
    }
  }
  // Also runs when the value did not change, so setting the same value on an active data set still
  // moves to the first record.
  First();
}

void TVIZARADataSet::SetFilterText(const std::string& value) {
  SetFilterTextAndOptions(value, FilterOptions());
}

void TVIZARADataSet::SetFilterOptions(fw::TFilterOptions value) {
  SetFilterTextAndOptions(Filter(), value);
}

void TVIZARADataSet::SetFilterTextAndOptions(const std::string& text, fw::TFilterOptions options) {
  const bool live = Active() && Filtered();
  if (live) {
    CheckBrowseMode();
    if (text != Filter() || !(options == FilterOptions())) {
      // The new filter is built before anything is replaced. If the expression is rejected with an
      // exception, the old filter, text and options all stay in force.
      TFilter* filter = text.empty() ? nullptr : AddExpressionFilter(text, options);
      FFilterTime = 0.0;
      ReplaceFilter(FExprFilter, filter);
      FFilterTime = FCursor->LastFilterTime;
    }
  }
  // While not live, this is all that happens: the text is stored and becomes a cursor filter when
  // ActivateFilters next runs.
  TVIZARABaseDataSet::SetFilterText(text);
  TVIZARABaseDataSet::SetFilterOptions(options);
  if (live) First();
}

void TVIZARADataSet::SetOnFilterRecord(TFilterRecordEvent handler) {
  if (!Active() || !Filtered()) {
    TVIZARABaseDataSet::SetOnFilterRecord(std::move(handler));
    return;
  }
  CheckBrowseMode();
  // Read before the move, since a moved-from handler can no longer tell whether one was given.
  const bool given = static_cast<bool>(handler);
  // The handler is stored before the filter is activated, because FilterRecordCallback looks it up
  // through OnFilterRecord() and would accept every record if it were still empty.
  TVIZARABaseDataSet::SetOnFilterRecord(std::move(handler));
  TFilter* filter = given ? AddCallbackFilter() : nullptr;
  FFilterTime = 0.0;
  ReplaceFilter(FCallbackFilter, filter);
  FFilterTime = FCursor->LastFilterTime;
  First();
}

void TVIZARADataSet::ForceFilters(bool on) {
  if (!Active()) return;
  CheckBrowseMode();
  if (on == FFiltersForced) return;
  // Set before ActivateFilters, which relies on it through ReplaceFilter: with Filtered() off,
  // this flag alone makes the new filters active.
  FFiltersForced = on;
  if (on) {
    ActivateFilters();
  } else {
    DeactivateFilters();
  }
}

// ---------------------------------------------------------------------------------
// Record search
// ---------------------------------------------------------------------------------

bool TVIZARADataSet::FindRecord(bool restart, bool goForward) {
  // Steps to the next or prior record that passes the filters, even if filtering is switched off.
  // With restart the step begins at the matching end of the table, otherwise at the current
  // record.
  CheckBrowseMode();
  DoBeforeScroll();
  bool found = false;
  CursorPosChanged();
  UpdateCursorPos();
  // Filters are forced only when they are not on already, and only then removed again. Otherwise
  // the search would switch off filtering that the user had turned on.
  const bool force = !Filtered();
  if (force) ForceFilters(true);
  try {
    uint16_t code = 0;
    if (goForward) {
      if (restart) FCursor->SetToBegin();
      code = FCursor->GetNextRecord(nullptr);
    } else {
      if (restart) FCursor->SetToEnd();
      code = FCursor->GetPriorRecord(nullptr);
    }
    // Zero means the cursor reached a record. The resync runs while the filters are still in
    // place, and a "no current record" error in it counts as not found.
    if (code == 0) {
      found = FoundUnlessNoCurrentRecord([this] { Resync({fw::rmExact, fw::rmCenter}); });
    }
  } catch (...) {
    if (force) ForceFilters(false);
    throw;
  }
  if (force) ForceFilters(false);
  SetFound(found);
  // The after-scroll event follows only a successful move, while the before-scroll event has fired
  // in every case.
  if (found) DoAfterScroll();
  return found;
}

// Searches for a record by field values and leaves the match in the temporary buffer, without
// refreshing the rows the data set shows. Locate follows it with a resync, and Lookup reads its
// result fields from the buffer.
bool TVIZARADataSet::LocateRecord(const std::string& keyFields, const Variant& keyValues,
                                  fw::TLocateOptions options) {
  CheckBrowseMode();
  CursorPosChanged();
  const std::vector<fw::TField*> fields = GetFieldList(keyFields);
  if (int(fields.size()) > kMaxLocateFields) DatabaseError("Too many fields for locate");
  if (fields.empty()) DatabaseError("No fields specified for locate");
  TRecordBuffer temp = TempBuffer();
  // This state together with FFilterBuffer makes the fields work on the temporary record, so the
  // search values do not touch the current one. Both are restored on success and on failure.
  const fw::TDataSetState saved = SetTempState(fw::dsFilter);
  const TRecordBuffer previous = FFilterBuffer;
  FFilterBuffer = temp;
  bool found = false;
  try {
    FCursor->ClearRecordBuffer(Rec(temp));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      fw::TField* field = fields[i];
      // Array values pair with the fields by position, and fields beyond its end are searched as
      // null. A single value belongs to the first field: with two fields and the value 7, the
      // search is for 7 and null.
      const Variant value = keyValues.IsArray()
                                ? (i < keyValues.ArrayCount() ? keyValues[i] : Variant::Null())
                                : (i == 0 ? keyValues : Variant::Null());
      if (field->IsBlob()) {
        DatabaseErrorFmt("Blob field '%s' not allowed in locate or lookup",
                         {field->FieldName()}, this);
      }
      if (value.IsEmptyOrNull()) {
        field->Clear();
      } else if (field->DataType() == fw::ftLargeint) {
        field->SetAsLargeInt(value.AsInt64());
      } else {
        field->SetAsVariant(value);
      }
    }
    // Zero asks for whole values. For a partial search it is the length of the last field's text
    // as stored, so "Smi" gives 3; only a string in last place can match partially.
    uint16_t partial = 0;
    if (options.Has(fw::loPartialKey) && fields.back()->DataType() == fw::ftString) {
      partial = uint16_t(fields.back()->AsString().size());
    }
    std::vector<int16_t> numbers;
    // The cursor searches by field number, so each name is looked up in its source definitions, in
    // the same order as the fields.
    for (fw::TField* field : fields) {
      const FieldDescriptor* descriptor = FCursor->GetSourceFieldDef(field->FieldName());
      if (descriptor == nullptr) {
        DatabaseErrorFmt("Field '%s' not found", {field->FieldName()}, this);
      }
      numbers.push_back(descriptor->FieldNumber);
    }
    // One record serves both as the search values going in and as the place for the record found.
    TRecord& record = Rec(temp);
    found = FCursor->Locate(int32_t(numbers.size()), numbers.data(), &record,
                            options.Has(fw::loCaseInsensitive), partial, &record);
  } catch (...) {
    FFilterBuffer = previous;
    RestoreState(saved);
    throw;
  }
  FFilterBuffer = previous;
  RestoreState(saved);
  return found;
}

bool TVIZARADataSet::Locate(const std::string& keyFields, const Variant& keyValues,
                            fw::TLocateOptions options) {
  // Fires before the search, so handlers see it even when no record matches.
  DoBeforeScroll();
  bool found = LocateRecord(keyFields, keyValues, options);
  if (found) {
    // The cursor already stands on the match; this brings the shown rows to it. If the record
    // cannot be read as current any more, the answer becomes false.
    found = FoundUnlessNoCurrentRecord([this] { Resync({fw::rmExact, fw::rmCenter}); });
    if (found) DoAfterScroll();
  }
  return found;
}

// Returns null when nothing matches. The empty options mean whole values and no case folding.
Variant TVIZARADataSet::Lookup(const std::string& keyFields, const Variant& keyValues,
                               const std::string& resultFields) {
  Variant result = Variant::Null();
  if (!LocateRecord(keyFields, keyValues, {})) return result;
  TRecordBuffer temp = TempBuffer();
  const TRecordBuffer calcBuffer = CalcBuffer();
  const fw::TDataSetState saved = SetTempState(fw::dsCalcFields);
  // Calculated fields are worked out and read in the temporary record that LocateRecord filled, so
  // the caller's calculation buffer is set aside and returned on both paths.
  SetCalcBuffer(temp);
  try {
    // Clears leftovers first, so a calculated field that gets no value for this record does not
    // show an earlier one.
    ClearCalcFields(temp);
    CalculateFields(temp);
    // Must be read before the buffer and state are restored, or the values would come from another
    // record.
    result = FieldValues(resultFields);
  } catch (...) {
    SetCalcBuffer(calcBuffer);
    RestoreState(saved);
    throw;
  }
  SetCalcBuffer(calcBuffer);
  RestoreState(saved);
  return result;
}

// ---------------------------------------------------------------------------------
// Suspension
// ---------------------------------------------------------------------------------

void TVIZARADataSet::SaveFilterAndRangeState() {
  // Everything is read before the calls below reset it. Like the key buffers, there is one saved
  // set, so suspensions do not nest.
  FSavedFilters.Filtered = Filtered();
  FSavedFilters.Forced = FFiltersForced;
  FSavedFilters.Text = Filter();
  FSavedFilters.Options = FilterOptions();
  FSavedFilters.ExprFilter = FExprFilter;
  FSavedFilters.CallbackFilter = FCallbackFilter;
  FSavedFilters.FilterTime = FFilterTime;
  // Suspended filters stay built on the cursor but hide nothing until they return.
  DeactivateFilters();
  // Emptying the slots protects the saved filters: a ReplaceFilter call during the suspension
  // would otherwise drop them from the cursor.
  FExprFilter = nullptr;
  FCallbackFilter = nullptr;
  FFilterTime = 0.0;
  FFiltersForced = false;
  // The base class setters only store here; this class's own versions would also move to the first
  // record or rebuild filters.
  TVIZARABaseDataSet::SetFiltered(false);
  TVIZARABaseDataSet::SetFilterText("");
  TVIZARABaseDataSet::SetFilterOptions({});
  SaveKeyBuffers();
}

void TVIZARADataSet::ClearFiltersAndRange() {
  // Going first, this makes the later setters take their store-only path, so they build no filter
  // and do not move the cursor again.
  SetFiltered(false);
  ForceFilters(false);
  SetOnFilterRecord(nullptr);
  SetFilterText("");
  SetFilterOptions({});
  ResetRange();
}

void TVIZARADataSet::RestoreFilterAndRangeState() {
  // The slots are refilled with the filters that were kept on the cursor, so nothing has to be
  // built again.
  FExprFilter = FSavedFilters.ExprFilter;
  FCallbackFilter = FSavedFilters.CallbackFilter;
  FFiltersForced = FSavedFilters.Forced;
  FFilterTime = FSavedFilters.FilterTime;
  TVIZARABaseDataSet::SetFilterText(FSavedFilters.Text);
  TVIZARABaseDataSet::SetFilterOptions(FSavedFilters.Options);
  TVIZARABaseDataSet::SetFiltered(FSavedFilters.Filtered);
  // Activated only if they were in effect when saved; otherwise they go back to being stored but
  // idle.
  if (FCursor != nullptr && (FSavedFilters.Filtered || FSavedFilters.Forced)) {
    CursorPosChanged();
    if (FExprFilter != nullptr) FCursor->ActivateFilter(FExprFilter);
    if (FCallbackFilter != nullptr) FCursor->ActivateFilter(FCallbackFilter);
  }
  // Comes before ApplyRange, which compares the restored request with the applied pair that this
  // call blanks.
  RestoreKeyBuffers();
  ApplyRange();
}

}  // namespace vizara::components
