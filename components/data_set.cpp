/*
 * Puts an engine cursor behind the framework's data set and turns opening, fetching, positioning,
 * editing and closing into cursor calls. The framework passes plain byte pointers, which FRecords
 * maps to the TRecord objects the cursor needs. A full buffer holds the record image, the
 * calculated fields, an information block and the bookmark, laid out by ComputeBufferLayout.
 * Opening creates the cursor first and derives fields, index data, layout and buffers from it;
 * closing gives the buffers back before the cursor goes. GetActiveRecordBuffer decides for each
 * state which buffer field and BLOB access uses.
 */
#include "components/data_set.h"

#include <algorithm>
#include <cstring>

#include "components/blob_stream.h"
#include "components/engine_component.h"
#include "components/update_object.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "platform/byte_codec.h"
#include "platform/db/database_error.h"
#include "platform/rtl/application.h"

namespace vizara::components {

using fw::DatabaseError;
using fw::DatabaseErrorFmt;

namespace {

// Offsets within the record information block.
constexpr int kInfoRecordNumber = 0;
// Follows the four bytes of the record number, which take offsets 0 to 3.
constexpr int kInfoBookmarkFlag = 4;
// Bytes 0 to 4 are in use; the bookmark starts after the full eight.
constexpr int kInfoSize = 8;

bool CursorHasActiveFilter(const TDataCursor& cursor) {
  for (const std::unique_ptr<TFilter>& filter : cursor.Filters) {
    if (filter->Active) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------
// TVIZARABaseDataSet
// ---------------------------------------------------------------------------------

void TVIZARABaseDataSet::DataConvert(fw::TField* field, const void* source, void* destination,
                                     bool toNative) {
  // Clears the 34 bytes of a BCD value first, so bytes the conversion does not write are zero
  // instead of leftovers.
  if (toNative && field->DataType() == fw::ftBCD) std::memset(destination, 0, 34);
  fw::TDataSet::DataConvert(field, source, destination, toNative);
}

// Adds one field definition under the number the caller gives. A field of unknown type is skipped,
// and the numbers of the others do not shift because of it.
void TVIZARABaseDataSet::AddFieldDefFromDescriptor(const TFieldDefValues& values, int fieldNo) {
  if (values.DataType == fw::ftUnknown) return;
  fw::TFieldDefs& defs = FieldDefs();
  defs.BeginUpdate();
  try {
    fw::TFieldDef* def = defs.AddFieldDef();
    def->SetName(values.Name);
    def->SetDataType(values.DataType);
    def->SetSize(values.Size);
    // An auto-increment field is not marked required even when its descriptor says so, so it may
    // be left empty.
    def->SetRequired(values.Required && values.DataType != fw::ftAutoInc);
    def->FieldNo = fieldNo;
  } catch (...) {
    // BeginUpdate needs its matching EndUpdate on the failure path too.
    defs.EndUpdate();
    throw;
  }
  defs.EndUpdate();
}

// ---------------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------------

TVIZARADataSet::TVIZARADataSet(fw::TComponent* owner) : TVIZARABaseDataSet(owner) {
  FReadAheadCount = 1;
}

TVIZARADataSet::~TVIZARADataSet() {
  // Unlinks the update object first, so that it does not keep a pointer to a destroyed data set.
  SetUpdateObject(nullptr);
  Destroying();
  try {
    // Closed here because the base destructor would no longer reach this class's overrides. Errors
    // are dropped, since a destructor must not throw.
    Close();
  } catch (...) {
  }
}

// Makes a zeroed record of at least the given size and returns its bytes as the framework's
// buffer. It needs an open cursor.
TRecordBuffer TVIZARADataSet::NewRecord(std::size_t size) {
  std::unique_ptr<TRecord> record = FCursor->MakeRecordBuffer();
  // The resize has to come before the address is taken: the address is the key in FRecords, and a
  // later resize could move the bytes. Moving the unique_ptr into the map leaves them in place.
  if (record->Data.size() < size) record->Data.resize(size);
  std::fill(record->Data.begin(), record->Data.end(), uint8_t(0));
  TRecordBuffer buffer = record->Data.data();
  FRecords.emplace(buffer, std::move(record));
  return buffer;
}

// Gives the record back to the cursor if there still is one, drops the map entry and sets the
// caller's pointer to null. A null buffer is ignored, so a second call on the same variable does
// no harm.
void TVIZARADataSet::DisposeRecord(TRecordBuffer& buffer) {
  if (buffer == nullptr) return;
  auto found = FRecords.find(buffer);
  if (found != FRecords.end()) {
    if (FCursor != nullptr) {
      FCursor->FreeRecordBuffer(found->second);
    }
    FRecords.erase(found);
  }
  buffer = nullptr;
}

// Null means the buffer did not come from NewRecord; DoGetCurrentRecord uses this to recognise a
// buffer of the caller's.
TRecord* TVIZARADataSet::RecordOf(TRecordBuffer buffer) const {
  auto found = FRecords.find(buffer);
  return found == FRecords.end() ? nullptr : found->second.get();
}

TRecord& TVIZARADataSet::Rec(TRecordBuffer buffer) const {
  TRecord* record = RecordOf(buffer);
  // Every buffer handed to the cursor is one of the data set's own.
  if (record == nullptr) DatabaseError("Invalid record buffer", this);
  return *record;
}

TRecordBuffer TVIZARADataSet::AllocRecordBuffer() { return NewRecord(FBufferSize); }

void TVIZARADataSet::FreeRecordBuffer(TRecordBuffer& buffer) { DisposeRecord(buffer); }

void TVIZARADataSet::SetAutoDisplayLabels(bool value) {
  if (value == FAutoDisplayLabels) return;
  FAutoDisplayLabels = value;
  ApplyDisplayLabels();
}

void TVIZARADataSet::SetReadAheadCount(int32_t value) {
  // Zero and negative counts are ignored. A count set while closed is kept, and InternalOpen
  // passes it to the cursor.
  if (value == FReadAheadCount || value <= 0) return;
  FReadAheadCount = value;
  if (FCursor != nullptr) FCursor->ReadAheadCount = value;
}

void TVIZARADataSet::SetBlockReadSize(int value) {
  TVIZARABaseDataSet::SetBlockReadSize(value);
  // A block size of 0 leaves the read-ahead count as it was, because SetReadAheadCount ignores it.
  SetReadAheadCount(value);
}

// ---------------------------------------------------------------------------------
// Opening and closing
// ---------------------------------------------------------------------------------

void TVIZARADataSet::OpenCursor(bool infoQuery) {
  // The handle must exist before the base class goes on: InternalOpen and InternalInitFieldDefs
  // use FCursor without testing it.
  FCursor = CreateHandle();
  if (FCursor == nullptr) DatabaseError("Error creating table handle");
  TVIZARABaseDataSet::OpenCursor(infoQuery);
}

void TVIZARADataSet::CloseCursor() {
  // The base class closes first, while the cursor is still there to take back the buffers that
  // InternalClose disposes of.
  TVIZARABaseDataSet::CloseCursor();
  if (FCursor != nullptr) {
    DestroyHandle();
    FCursor = nullptr;
  }
}

void TVIZARADataSet::DestroyHandle() {
  // Buffers the framework did not give back go before the cursor that made them.
  for (auto& entry : FRecords) FCursor->FreeRecordBuffer(entry.second);
  FRecords.clear();
  // A borrowed cursor belongs to someone else, so it is forgotten without being closed or deleted.
  if (HandleIsBorrowed()) {
    FCursor = nullptr;
    return;
  }
  TDataCursor* cursor = FCursor;
  // Cleared before the close, so that a failure cannot leave FCursor pointing at a deleted cursor.
  // The cursor is deleted on both paths and the error is passed on.
  FCursor = nullptr;
  try {
    cursor->CloseCursor(true);
  } catch (...) {
    delete cursor;
    throw;
  }
  delete cursor;
}

// The order matters: the layout needs the bookmark size and the calculated fields' size, so it
// follows the binding of the fields, and the buffers follow the layout.
void TVIZARADataSet::InternalOpen() {
  FRecordSize = FCursor->RecordSize;
  SetBookmarkSize(FCursor->GetKeyLength());
  FCanModify = !FCursor->ReadOnly;
  FieldDefs().SetUpdated(false);
  UpdateFieldDefs();
  ReadIndexInfo();
  if (DefaultFields()) CreateFields();
  BindFields(true);
  // ApplyDisplayLabels returns at once while this is false.
  FOpened = true;
  ApplyDisplayLabels();
  ApplyFieldOrigins();
  ComputeBufferLayout(false);
  // The old-value buffer gets the full layout, whereas the filter scratch and the key buffers hold
  // just the record image.
  FOldRecordBuffer = NewRecord(FBufferSize);
  FFilterScratch = NewRecord(FRecordSize);
  AllocKeyBuffers();
  FCursor->ReadAheadCount = FReadAheadCount;
  CursorOpened();
  // Filters become active before the cursor goes to the start, so the first fetch already obeys
  // them.
  if (Filtered()) ActivateFilters();
  FCursor->SetToBegin();
}

void TVIZARADataSet::InternalClose() {
  // The cursor goes away with its filters: the handles are only forgotten.
  FExprFilter = nullptr;
  FCallbackFilter = nullptr;
  FSavedFilters.ExprFilter = nullptr;
  FSavedFilters.CallbackFilter = nullptr;
  FFilterBuffer = nullptr;
  // These disposals need FCursor, which CloseCursor destroys afterwards.
  FreeKeyBuffers();
  DisposeRecord(FOldRecordBuffer);
  DisposeRecord(FFilterScratch);
  BindFields(false);
  if (FOpened && DefaultFields()) DestroyFields();
  FOpened = false;
  FKeyCaseInsensitive = false;
  FKeyFieldCount = 0;
  FKeyFieldNumbers.clear();
  FKeyLength = 0;
  FCanModify = false;
}

void TVIZARADataSet::InternalInitFieldDefs() {
  ClearFieldDefs();
  for (int32_t n = 1; n <= int32_t(FCursor->FieldCount); ++n) {
    const FieldDescriptor& descriptor = FCursor->GetFieldDef(n);
    // A hidden field gets no definition but keeps its number: with field 2 of 3 hidden, the
    // definitions carry the numbers 1 and 3.
    if (descriptor.Hidden != 0) continue;
    const FieldDescriptorImage image = EncodeFieldDescriptor(descriptor);
    AddFieldDefFromDescriptor(DescriptorToFieldDef(image.data()), n);
  }
}

void TVIZARADataSet::ClearFieldDefs() { FieldDefs().Clear(); }

// Takes labels from the cursor's field descriptions. Calculated and lookup fields, and numbers
// outside 1 to FieldCount, have no descriptor to read; an empty description leaves the label
// alone.
void TVIZARADataSet::ApplyDisplayLabels() {
  if (FCursor == nullptr || !FAutoDisplayLabels || !FOpened) return;
  for (fw::TField* field : Fields()) {
    if (field->FieldKind() == fw::fkCalculated || field->FieldKind() == fw::fkLookup) continue;
    if (field->FieldNo() <= 0 || field->FieldNo() > int(FCursor->FieldCount)) continue;
    const FieldDescriptor& descriptor = FCursor->GetFieldDef(field->FieldNo());
    if (!descriptor.Description.empty()) field->SetDisplayLabel(descriptor.Description);
  }
}

void TVIZARADataSet::ApplyFieldOrigins() {
  if (FCursor == nullptr) return;
  for (fw::TField* field : Fields()) {
    if (field->FieldKind() == fw::fkCalculated || field->FieldKind() == fw::fkLookup) continue;
    if (field->FieldNo() <= 0 || field->FieldNo() > int(FCursor->FieldCount)) continue;
    field->Origin = FCursor->GetFieldDef(field->FieldNo()).Origin;
  }
}

// With a record of 100 bytes, 20 bytes of calculated fields and a bookmark of 30, the information
// block starts at 120, the bookmark at 128, and the buffer takes 158. A refresh reads the sizes
// from the cursor again, since the bookmark size follows the key length of the current index.
void TVIZARADataSet::ComputeBufferLayout(bool refresh) {
  if (refresh) {
    FRecordSize = FCursor->RecordSize;
    SetBookmarkSize(FCursor->GetKeyLength());
  }
  const int calcSize = CalcFieldsSize();
  FInfoOffset = uint16_t(FRecordSize + calcSize);
  FBookmarkOffset = uint16_t(FInfoOffset + kInfoSize);
  FBufferSize = uint16_t(FBookmarkOffset + BookmarkSize());
}

// Caches the current index's key fields, case rule and key size. The values are reset first, so
// each early return leaves the state of having no index.
uint16_t TVIZARADataSet::ReadIndexInfo() {
  FKeyCaseInsensitive = false;
  FKeyFieldCount = 0;
  FKeyFieldNumbers.clear();
  FKeyLength = 0;
  if (FCursor == nullptr || CursorIsLiveResult()) return 0;
  const uint8_t slot = FCursor->IndexSlot;
  if (slot >= kIndexSlotCount) return 0;
  const IndexDescriptor& index = FCursor->GetIndexDef(slot);
  FKeyCaseInsensitive = index.GetCaseInsensitive();
  // Capped at kMaxKeyFields, so an index with more fields is represented by its first ones.
  FKeyFieldCount = std::min<int>(index.GetFieldCount(), kMaxKeyFields);
  for (int i = 0; i < FKeyFieldCount; ++i) {
    FKeyFieldNumbers.push_back(uint16_t(index.GetFieldNumber(i)));
  }
  FKeyLength = index.GetKeySize();
  return FKeyLength;
}

void TVIZARADataSet::DoBeforeClose() {
  const fw::TDataSetState state = State();
  // Closing discards a pending edit, insert or key edit rather than posting it.
  if (state == fw::dsEdit || state == fw::dsInsert || state == fw::dsSetKey) Cancel();
  TVIZARABaseDataSet::DoBeforeClose();
}

void TVIZARADataSet::InternalHandleException() { fw::HandleApplicationException(); }

// ---------------------------------------------------------------------------------
// Fetching records
// ---------------------------------------------------------------------------------

fw::TGetResult TVIZARADataSet::GetRecord(TRecordBuffer buffer, fw::TGetMode mode, bool doCheck) {
  // Returned codes and caught exceptions are both reduced to one code below, so the start or end
  // of the data gives the same result whichever way the cursor reports it.
  if (FCursor == nullptr) return fw::grError;
  TRecord& record = Rec(buffer);
  uint16_t code = 0;
  std::exception_ptr failure;
  try {
    switch (mode) {
      case fw::gmCurrent: code = FCursor->GetCurRecord(&record, false); break;
      case fw::gmNext: code = FCursor->GetNextRecord(&record); break;
      case fw::gmPrior: code = FCursor->GetPriorRecord(&record); break;
    }
  } catch (const std::exception& error) {
    code = GetErrorCode(error);
    // Kept so that the original exception, with its details, can be thrown again if the caller
    // asked for checks.
    failure = std::current_exception();
  }
  uint8_t* info = InfoOf(buffer);
  switch (code) {
    case 0:
      // A fetched record gets its flag and number, then its calculated fields, and finally the
      // bookmark that InternalSetToRecord later uses to return to it.
      info[kInfoBookmarkFlag] = fw::bfCurrent;
      PutI32(info + kInfoRecordNumber, FCursor->GetRecordNumber());
      GetCalcFields(buffer);
      FCursor->GetBookmark(BookmarkOf(buffer));
      return fw::grOK;
    case VIZARA_BOF:
      PutI32(info + kInfoRecordNumber, FCursor->GetRecordNumber());
      return fw::grBOF;
    case VIZARA_EOF:
      PutI32(info + kInfoRecordNumber, FCursor->GetRecordNumber());
      return fw::grEOF;
    case VIZARA_NOCURRREC:
      PutI32(info + kInfoRecordNumber, FCursor->GetRecordNumber());
      break;
    default:
      break;
  }
  // With doCheck false a failure shows only as grError.
  if (doCheck) {
    if (failure) std::rethrow_exception(failure);
    FCursor->CheckError(code, "");
  }
  return fw::grError;
}

bool TVIZARADataSet::DoGetCurrentRecord(TRecordBuffer buffer) {
  // Refuses a row not flagged bfCurrent, such as one just being inserted, which has no stored
  // record to read.
  if (FCursor == nullptr || IsEmpty() || ActiveBuffer() == nullptr ||
      GetBookmarkFlag(ActiveBuffer()) != fw::bfCurrent) {
    return false;
  }
  // The cursor may stand elsewhere after a fetch; this brings it to the active record before the
  // read.
  UpdateCursorPos();
  TRecord* own = RecordOf(buffer);
  if (own != nullptr) return FCursor->GetCurRecord(own, false) == 0;
  // A buffer of the caller's: read into a record of the cursor, then copy the image.
  std::unique_ptr<TRecord> record = FCursor->MakeRecordBuffer();
  const bool found = FCursor->GetCurRecord(record.get(), false) == 0;
  // Copies just the record image, so the caller's buffer needs FRecordSize bytes and gets no
  // bookmark or calculated fields.
  if (found) std::memcpy(buffer, record->Data.data(), FRecordSize);
  FCursor->FreeRecordBuffer(record);
  return found;
}

// Raises the read-ahead to the number of buffers for this one batch: with 20 buffers a setting of
// 1 becomes 20, while 50 stays 50. The old count returns on success and on failure.
int TVIZARADataSet::GetNextRecords() {
  if (FCursor == nullptr) return 0;
  const int32_t saved = FCursor->ReadAheadCount;
  FCursor->ReadAheadCount = std::max<int32_t>(BufferCount(), saved);
  int result = 0;
  try {
    result = TVIZARABaseDataSet::GetNextRecords();
  } catch (...) {
    if (FCursor != nullptr) FCursor->ReadAheadCount = saved;
    throw;
  }
  // Tested again, because the cursor may have gone during the fetch.
  if (FCursor != nullptr) FCursor->ReadAheadCount = saved;
  return result;
}

// The backward counterpart of GetNextRecords, with the same temporary read-ahead.
int TVIZARADataSet::GetPriorRecords() {
  if (FCursor == nullptr) return 0;
  const int32_t saved = FCursor->ReadAheadCount;
  FCursor->ReadAheadCount = std::max<int32_t>(BufferCount(), saved);
  int result = 0;
  try {
    result = TVIZARABaseDataSet::GetPriorRecords();
  } catch (...) {
    if (FCursor != nullptr) FCursor->ReadAheadCount = saved;
    throw;
  }
  if (FCursor != nullptr) FCursor->ReadAheadCount = saved;
  return result;
}

void TVIZARADataSet::InternalFirst() { FCursor->SetToBegin(); }

void TVIZARADataSet::InternalLast() { FCursor->SetToEnd(); }

void TVIZARADataSet::InternalRefresh() { FCursor->Refresh(); }

// ---------------------------------------------------------------------------------
// Record numbers and counts
// ---------------------------------------------------------------------------------

int32_t TVIZARADataSet::RecordNumberOf(TRecordBuffer buffer) const {
  return buffer == nullptr ? 0 : GetI32(buffer + FInfoOffset + kInfoRecordNumber);
}

int TVIZARADataSet::GetRecNo() const {
  CheckActive();
  // While calculated fields are being worked out, the record concerned is in the calculation
  // buffer, not the active one.
  const TRecordBuffer buffer = State() == fw::dsCalcFields ? CalcBuffer() : ActiveBuffer();
  return RecordNumberOf(buffer);
}

void TVIZARADataSet::SetRecNo(int value) {
  CheckBrowseMode();
  // Going to the current number does nothing and raises no scroll events.
  if (value == RecNo()) return;
  DoBeforeScroll();
  FCursor->SetToRecNo(value);
  // The cursor has moved on its own, so the buffers are filled again around the new record.
  Resync({fw::rmCenter});
  DoAfterScroll();
}

int TVIZARADataSet::GetRecordCount() const {
  CheckActive();
  if (FCursor == nullptr) return 0;
  TVIZARAEngine* engine = Engine();
  // With FilterRecordCounts on, or no engine, the cursor's own count is used. With it off, a
  // filtered cursor or a live query result with a query source reports the total count instead.
  if (engine == nullptr || engine->FilterRecordCounts) return FCursor->GetRecordCount();
  if (CursorHasActiveFilter(*FCursor) || (CursorIsLiveResult() && FCursor->QuerySource)) {
    return FCursor->GetTotalRecordCount();
  }
  return FCursor->GetRecordCount();
}

// Follows the choice in GetRecordCount. With FilterRecordCounts off an open cursor is enough;
// otherwise an active filter or a live query result with a query source makes the answer false.
bool TVIZARADataSet::IsSequenced() const {
  TVIZARAEngine* engine = Engine();
  if (engine != nullptr && !engine->FilterRecordCounts) return FCursor != nullptr;
  return FCursor != nullptr && !CursorHasActiveFilter(*FCursor) &&
         !(CursorIsLiveResult() && FCursor->QuerySource);
}

// Gives the cursor's own count whatever FilterRecordCounts says.
int32_t TVIZARADataSet::GetFilteredRecordCount() {
  CheckActive();
  return FCursor == nullptr ? 0 : FCursor->GetRecordCount();
}

// ---------------------------------------------------------------------------------
// Bookmarks
// ---------------------------------------------------------------------------------

void TVIZARADataSet::GetBookmarkData(TRecordBuffer buffer, uint8_t* data) const {
  // The caller's memory must have room for BookmarkSize() bytes, which can change when the index
  // does.
  std::memcpy(data, BookmarkOf(buffer), std::size_t(BookmarkSize()));
}

void TVIZARADataSet::SetBookmarkData(TRecordBuffer buffer, const uint8_t* data) {
  std::memcpy(BookmarkOf(buffer), data, std::size_t(BookmarkSize()));
}

fw::TBookmarkFlag TVIZARADataSet::GetBookmarkFlag(TRecordBuffer buffer) const {
  return fw::TBookmarkFlag(InfoOf(buffer)[kInfoBookmarkFlag]);
}

void TVIZARADataSet::SetBookmarkFlag(TRecordBuffer buffer, fw::TBookmarkFlag flag) {
  InfoOf(buffer)[kInfoBookmarkFlag] = uint8_t(flag);
}

void TVIZARADataSet::InternalGotoBookmark(const uint8_t* bookmark) {
  FCursor->SetToBookmark(bookmark, false, false);
}

void TVIZARADataSet::InternalSetToRecord(TRecordBuffer buffer) {
  // Relies on the bookmark stored in the buffer, so the buffer must have been filled by GetRecord
  // or SetBookmarkData.
  FCursor->SetToBookmark(BookmarkOf(buffer), false, false);
}

bool TVIZARADataSet::BookmarkValid(const uint8_t* bookmark) {
  if (FCursor == nullptr || bookmark == nullptr) return false;
  // The test really moves the cursor, so the framework is told first that the cursor may no longer
  // match the active record.
  CursorPosChanged();
  return FCursor->SetToBookmark(bookmark, false, false);
}

// A null bookmark sorts after a real one and two nulls are equal. The cursor's result is reduced
// to its sign, so -7 becomes -1.
int TVIZARADataSet::CompareBookmarks(const uint8_t* a, const uint8_t* b) {
  if (a == nullptr && b == nullptr) return 0;
  if (a == nullptr) return 1;
  if (b == nullptr) return -1;
  if (FCursor == nullptr) return 0;
  const int32_t result = FCursor->CompareBookmarks(a, b);
  return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

// ---------------------------------------------------------------------------------
// Field data
// ---------------------------------------------------------------------------------

bool TVIZARADataSet::GetActiveRecordBuffer(TRecordBuffer& buffer) {
  // Stays null when the state has no buffer, and the function then returns false.
  buffer = nullptr;
  switch (State()) {
    case fw::dsSetKey:
      if (FEditedKey != nullptr) buffer = FEditedKey->Image;
      break;
    case fw::dsCalcFields:
      buffer = CalcBuffer();
      break;
    case fw::dsFilter:
      buffer = FFilterBuffer;
      break;
    case fw::dsOldValue:
      buffer = FOldRecordBuffer;
      break;
    case fw::dsEdit:
    case fw::dsInsert:
    case fw::dsNewValue:
      buffer = ActiveBuffer();
      break;
    case fw::dsInactive:
    case fw::dsBrowse:
    case fw::dsBlockRead:
      // Outside editing, an empty data set has no record behind its active buffer, so none is
      // offered.
      if (!IsEmpty()) buffer = ActiveBuffer();
      break;
    default:
      break;
  }
  return buffer != nullptr;
}

// False stands for a null value as well as for a missing cursor or record.
bool TVIZARADataSet::GetFieldData(int fieldNo, void* buffer) {
  TRecordBuffer record = nullptr;
  if (FCursor == nullptr || !GetActiveRecordBuffer(record)) return false;
  bool isNull = true;
  FCursor->GetFieldValue(fieldNo, Rec(record), buffer, isNull);
  return !isNull;
}

bool TVIZARADataSet::GetFieldData(fw::TField* field, void* buffer) {
  if (field->FieldNo() > 0) return GetFieldData(field->FieldNo(), buffer);
  switch (State()) {
    case fw::dsBrowse:
    case fw::dsEdit:
    case fw::dsInsert:
    case fw::dsCalcFields:
    case fw::dsBlockRead: {
      TRecordBuffer record = nullptr;
      if (!GetActiveRecordBuffer(record)) return false;
      // A field without a cursor number lives after the record image as a presence byte followed
      // by its value. With a record of 100 bytes and an offset of 5, the byte is at 105 and the
      // value starts at 106.
      const uint8_t* at = record + FRecordSize + field->Offset();
      const bool has = at[0] != 0;
      if (has && buffer != nullptr) std::memcpy(buffer, at + 1, std::size_t(field->DataSize()));
      return has;
    }
    default:
      return true;
  }
}

void TVIZARADataSet::SetFieldData(fw::TField* field, const void* buffer) {
  const fw::TDataSetState state = State();
  switch (state) {
    case fw::dsEdit: case fw::dsInsert: case fw::dsSetKey: case fw::dsCalcFields:
    case fw::dsFilter: case fw::dsNewValue: case fw::dsInternalCalc:
      break;
    default:
      DatabaseError("Table is not in edit or insert mode");
  }
  // A key edit accepts just the fields of the current index. When no key fields are known the
  // index test is skipped, but a negative field number is still refused.
  if (state == fw::dsSetKey &&
      (field->FieldNo() < 0 || (FKeyFieldCount > 0 && !GetIsIndexField(field)))) {
    DatabaseErrorFmt("Field '%s' is not in the current index", {field->DisplayName()});
  }
  TRecordBuffer record = nullptr;
  if (!GetActiveRecordBuffer(record)) return;
  if (field->FieldNo() <= 0) {
    uint8_t* at = record + FRecordSize + field->Offset();
    // A null buffer clears the presence byte and leaves the old value bytes, which GetFieldData
    // then ignores.
    at[0] = buffer != nullptr ? 1 : 0;
    if (buffer != nullptr) std::memcpy(at + 1, buffer, std::size_t(field->DataSize()));
  } else {
    // While fields are being calculated, those stored by the cursor must not change.
    if (state == fw::dsCalcFields) DatabaseError("Table is not in edit or insert mode");
    // A read-only field still takes values for a search key or a filter, as neither alters the
    // stored record.
    if (field->ReadOnly && state != fw::dsSetKey && state != fw::dsFilter) {
      DatabaseErrorFmt("Field '%s' cannot be modified", {field->DisplayName()});
    }
    // Validation precedes the store, so a rejected value leaves the record as it was.
    field->Validate(buffer);
    if (field->FieldKind() != fw::fkInternalCalc) {
      FCursor->SetFieldValue(field->FieldNo(), Rec(record), buffer, false, false);
    }
  }
  // These states work on buffers behind the scenes, so no field change is announced.
  if (state == fw::dsCalcFields || state == fw::dsFilter || state == fw::dsNewValue) return;
  DataEvent(fw::deFieldChange, reinterpret_cast<intptr_t>(field));
  if (field->FieldKind() == fw::fkData && HasCursorCalcFields()) {
    // The engine recomputed its calculated fields with the new value.
    for (fw::TField* other : Fields()) {
      if (other == field || other->FieldNo() <= 0 ||
          other->FieldNo() > int(FCursor->FieldCount)) {
        continue;
      }
      if (FCursor->GetFieldDef(other->FieldNo()).Calculated != 0) {
        DataEvent(fw::deFieldChange, reinterpret_cast<intptr_t>(other));
      }
    }
  }
}

bool TVIZARADataSet::HasCursorCalcFields() const {
  return FCursor != nullptr && FCursor->HasCalcFields;
}

void TVIZARADataSet::SetStateFieldValue(fw::TDataSetState state, fw::TField* field,
                                        const Variant& value) {
  if (state == fw::dsOldValue) {
    DatabaseErrorFmt("Field '%s' cannot be modified", {field->DisplayName()});
  }
  TVIZARABaseDataSet::SetStateFieldValue(state, field, value);
}

bool TVIZARADataSet::GetIsIndexField(fw::TField* field) {
  // Must precede the cast below: -1 would turn into 65535, which can stand for a record ID in an
  // index.
  if (field->FieldNo() <= 0) return false;
  for (uint16_t number : FKeyFieldNumbers) {
    if (number == uint16_t(field->FieldNo())) return true;
  }
  return false;
}

void TVIZARADataSet::ClearCalcFields(TRecordBuffer buffer) {
  // Zeroes the presence bytes along with the values, so each calculated field reads as null until
  // it is set.
  if (CalcFieldsSize() > 0) std::memset(buffer + FRecordSize, 0, std::size_t(CalcFieldsSize()));
}

// ---------------------------------------------------------------------------------
// BLOB fields
// ---------------------------------------------------------------------------------

int TVIZARADataSet::GetBlobFieldData(int fieldNo, fw::TBlobByteData& buffer) {
  TRecordBuffer active = nullptr;
  if (FCursor == nullptr || !GetActiveRecordBuffer(active)) return 0;
  TRecord& record = Rec(active);
  int32_t size = 0;
  // Opened just for this read and freed on success and failure alike, so no handle stays in the
  // record.
  FCursor->OpenBlob(uint16_t(fieldNo), record, 1, false, true, size, false);
  try {
    if (size > 0) {
      // The buffer grows but does not shrink: one of 100 bytes stays that long for a value of 40,
      // so the caller must go by the returned size.
      if (int32_t(buffer.size()) < size) buffer.resize(std::size_t(size));
      int32_t copied = 0;
      FCursor->ReadBlob(uint16_t(fieldNo), record, 0, buffer.data(), size, copied, false);
    }
  } catch (...) {
    FCursor->FreeBlob(uint16_t(fieldNo), record, false, false);
    throw;
  }
  FCursor->FreeBlob(uint16_t(fieldNo), record, false, false);
  return size;
}

std::unique_ptr<fw::TStream> TVIZARADataSet::CreateBlobStream(fw::TField* field,
                                                              fw::TBlobStreamMode mode) {
  if (field == nullptr || !field->IsBlob()) DatabaseError("Invalid class typecast");
  return std::make_unique<TVIZARABlobStream>(field, mode);
}

void TVIZARADataSet::CloseBlob(fw::TField* field) {
  TRecordBuffer active = nullptr;
  if (FCursor == nullptr || !GetActiveRecordBuffer(active)) return;
  FCursor->FreeBlob(uint16_t(field->FieldNo()), Rec(active), false, false);
}

// ---------------------------------------------------------------------------------
// Editing and posting
// ---------------------------------------------------------------------------------

void TVIZARADataSet::InitRecord(TRecordBuffer buffer) {
  TVIZARABaseDataSet::InitRecord(buffer);
  // A new record has no number or stored position yet; the flag keeps DoGetCurrentRecord from
  // reading it as a stored one.
  PutI32(InfoOf(buffer) + kInfoRecordNumber, 0);
  InfoOf(buffer)[kInfoBookmarkFlag] = fw::bfInserted;
}

void TVIZARADataSet::InternalInitRecord(TRecordBuffer buffer) { FCursor->InitRecord(Rec(buffer)); }

void TVIZARADataSet::NoteCopySource() {
  // Cleared first, so that a bookmark from an earlier record cannot serve as the source. The bytes
  // are copied because the active buffer is soon reused.
  FCopySource.clear();
  if (!CopyOnAppend || State() != fw::dsBrowse || ActiveRecordCount() == 0) return;
  const uint8_t* bookmark = BookmarkOf(ActiveBuffer());
  FCopySource.assign(bookmark, bookmark + BookmarkSize());
}

void TVIZARADataSet::DataEvent(fw::TDataEvent event, intptr_t info) {
  // Every insert and append starts by bringing the data set to browse mode: the record
  // current then is the one a copy on append starts from.
  if (event == fw::deCheckBrowseMode) NoteCopySource();
  TVIZARABaseDataSet::DataEvent(event, info);
}

void TVIZARADataSet::DoOnNewRecord() {
  TRecordBuffer active = nullptr;
  bool copied = false;
  if (CopyOnAppend && GetActiveRecordBuffer(active)) {
    if (GetBookmarkFlag(active) != fw::bfEOF) {
      // An insert: the cursor still stands on the record that was current.
      FCursor->CloneCurRecord(&Rec(active));
      copied = true;
    } else if (!FCopySource.empty() &&
               FCursor->SetToBookmark(FCopySource.data(), false, false)) {
      // An append took the cursor to the end: back to that record for the copy, and
      // to the end again.
      FCursor->CloneCurRecord(&Rec(active));
      FCursor->SetToEnd();
      copied = true;
    }
  }
  // After a copy the old values are the copied ones; otherwise they are blank, not those of a
  // record edited before.
  if (copied) {
    std::memcpy(FOldRecordBuffer, active, FRecordSize);
  } else {
    FCursor->ClearRecordBuffer(Rec(FOldRecordBuffer));
  }
  TVIZARABaseDataSet::DoOnNewRecord();
}

void TVIZARADataSet::InternalEdit() {
  TRecordBuffer active = ActiveBuffer();
  uint16_t code = 0;
  try {
    // Reads the record afresh, so the edit starts from the stored values instead of what was
    // fetched earlier.
    code = FCursor->GetCurRecord(&Rec(active), true);
  } catch (...) {
    std::memcpy(FOldRecordBuffer, active, FRecordSize);
    throw;
  }
  // Saved before the check below, so the old values match the active buffer even when the code is
  // an error.
  std::memcpy(FOldRecordBuffer, active, FRecordSize);
  FCursor->CheckError(code, "");
}

void TVIZARADataSet::InternalPost() {
  TVIZARABaseDataSet::InternalPost();
  if (FCursor == nullptr) return;
  TRecord& record = Rec(ActiveBuffer());
  // The state separates changing a stored record from adding one; in other states nothing reaches
  // the cursor.
  if (State() == fw::dsEdit) {
    FCursor->ModifyRecord(record, true, true, false);
  } else if (State() == fw::dsInsert) {
    FCursor->AppendRecord(record, true, true, false, false, false);
  }
}

void TVIZARADataSet::InternalAddRecord(TRecordBuffer buffer, bool /*append*/) {
  // Records go where the engine's indexes put them, whatever the caller asked for.
  FCursor->AppendRecord(Rec(buffer), true, true, false, false, false);
}

void TVIZARADataSet::InternalCancel() {
  if (FCursor == nullptr) return;
  // An insert has no stored record under edit, so only an edit is cancelled at the cursor.
  if (State() == fw::dsEdit) FCursor->CancelRecord();
  TRecordBuffer active = ActiveBuffer();
  if (active == nullptr) return;
  // The BLOBs the data set's streams opened go back; the stored values return.
  FCursor->FreeRecordBlobs(Rec(active));
  FreeFieldBuffers();
}

void TVIZARADataSet::InternalDelete() {
  if (FCursor == nullptr) return;
  // Gives back open BLOBs and drops a pending edit before the record itself goes.
  InternalCancel();
  FreeFieldBuffers();
  FCursor->DeleteRecord(Rec(ActiveBuffer()), true);
}

void TVIZARADataSet::Post() {
  TVIZARABaseDataSet::Post();
  if (State() == fw::dsBrowse) FreeFieldBuffers();
  // In a key edit, posting means accepting the key. EndKeyEdit also returns to browse mode, which
  // NoteCopySource requires before it notes a record.
  if (State() == fw::dsSetKey) EndKeyEdit(true);
  // An insert or append that posted the pending edit first copies the posted record.
  NoteCopySource();
}

void TVIZARADataSet::Cancel() {
  TVIZARABaseDataSet::Cancel();
  // Cancelling a key edit restores the key as it was when EditKeyBuffer started.
  if (State() == fw::dsSetKey) EndKeyEdit(false);
  NoteCopySource();
}

// ---------------------------------------------------------------------------------
// Key buffers and the current index
// ---------------------------------------------------------------------------------

void TVIZARADataSet::AllocKeyBuffers() {
  try {
    for (int i = 0; i < kKeyBufferCount; ++i) {
      FKeyBuffers[i].Image = NewRecord(FRecordSize);
      ClearKeyBuffer(FKeyBuffers[i]);
      FSavedKeyBuffers[i].Image = NewRecord(FRecordSize);
      ClearKeyBuffer(FSavedKeyBuffers[i]);
    }
  } catch (...) {
    // Frees the buffers made so far; entries not yet reached hold null images, which DisposeRecord
    // ignores.
    FreeKeyBuffers();
    throw;
  }
}

void TVIZARADataSet::FreeKeyBuffers() {
  for (int i = 0; i < kKeyBufferCount; ++i) {
    DisposeRecord(FKeyBuffers[i].Image);
    DisposeRecord(FSavedKeyBuffers[i].Image);
    FKeyBuffers[i] = TKeyBuffer{};
    FSavedKeyBuffers[i] = TKeyBuffer{};
  }
  // It pointed to one of the entries just reset.
  FEditedKey = nullptr;
}

// Empties the key but keeps its image allocated, so that the entry can be used again.
void TVIZARADataSet::ClearKeyBuffer(TKeyBuffer& key) {
  key.Modified = false;
  key.FieldCount = 0;
  if (key.Image == nullptr) return;
  std::memset(key.Image, 0, FRecordSize);
  FCursor->ClearRecordBuffer(Rec(key.Image));
}

// Copies the image's bytes and not its pointer, so each entry goes on owning its own buffer.
void TVIZARADataSet::CopyKeyBuffer(const TKeyBuffer& from, TKeyBuffer& to) const {
  to.Modified = from.Modified;
  to.FieldCount = from.FieldCount;
  if (from.Image != nullptr && to.Image != nullptr) std::memcpy(to.Image, from.Image, FRecordSize);
}

// Both images must be allocated, since the comparison reads FRecordSize bytes from each.
bool TVIZARADataSet::SameKeyBuffers(const TKeyBuffer& a, const TKeyBuffer& b) const {
  return a.Modified == b.Modified && a.FieldCount == b.FieldCount &&
         std::memcmp(a.Image, b.Image, FRecordSize) == 0;
}

void TVIZARADataSet::SetKeyFieldCount(int index, int32_t count) {
  if (index >= 0 && index < kKeyBufferCount) FKeyBuffers[index].FieldCount = count;
}

// Also empties the key buffers that describe the applied range, so they do not outlive it. The
// result tells whether a range was active.
bool TVIZARADataSet::ResetRange() {
  if (FCursor == nullptr || !FCursor->RangeActive) return false;
  FCursor->ResetRange();
  ClearKeyBuffer(FKeyBuffers[kAppliedStart]);
  ClearKeyBuffer(FKeyBuffers[kAppliedEnd]);
  return true;
}

void TVIZARADataSet::SwitchIndex(const std::string& indexName) {
  // The range is expressed in the old index's key, so it goes before the index changes.
  ResetRange();
  UpdateCursorPos();
  FCursor->SetIndexName(indexName);
  FKeyCaseInsensitive = false;
  FKeyFieldCount = 0;
  FKeyFieldNumbers.clear();
  FKeyLength = 0;
  // The new index can change the key length and with it the bookmark and buffer sizes, so the old
  // buffers are released before the layout is computed and new ones are made after.
  SetBufListSize(0);
  ComputeBufferLayout(true);
  try {
    SetBufListSize(BufferCount() + 1);
  } catch (...) {
    try {
      // Without its buffers the data set cannot go on, so it is closed; the first error is passed
      // on even if the close fails too.
      Close();
    } catch (...) {
    }
    throw;
  }
  ReadIndexInfo();
}

fw::TField* TVIZARADataSet::GetKeyField(int index) {
  if (index < 0 || index >= FKeyFieldCount) DatabaseError("Field index out of range");
  const uint16_t number = FKeyFieldNumbers[std::size_t(index)];
  // 0xFFFE and 0xFFFF are markers for the record hash and record ID rather than field numbers, so
  // they are not looked up.
  fw::TField* field = number < 0xFFFE ? FieldByNumber(number) : nullptr;
  if (field != nullptr) return field;
  std::string name;
  if (number == 0xFFFF) {
    name = "RecordID";
  } else if (number == 0xFFFE) {
    name = "RecordHash";
  } else if (number >= 1 && int(number) <= FieldDefs().Count()) {
    // Field numbers start at 1 and the definitions at 0, so number 3 reads item 2. The name serves
    // the error message.
    name = FieldDefs().Items(number - 1)->Name();
  }
  DatabaseErrorFmt("Cannot access index field '%s'", {name});
}

void TVIZARADataSet::SetKeyField(int index, fw::TField* source) {
  GetKeyField(index)->SetAsVariant(source->AsVariant());
}

void TVIZARADataSet::EditKeyBuffer(int index, bool clear) {
  CheckBrowseMode();
  FEditedKey = &FKeyBuffers[index];
  // Saved before the optional clearing, so that a cancel brings back the earlier key even when the
  // edit starts empty.
  CopyKeyBuffer(*FEditedKey, FKeyBuffers[kSavedKey]);
  if (clear) ClearKeyBuffer(*FEditedKey);
  SetState(fw::dsSetKey);
  // Carries over the key's own modified mark, which EndKeyEdit stores back when the key is kept.
  SetModified(FEditedKey->Modified);
  DataEvent(fw::deDataSetChange, 0);
}

void TVIZARADataSet::EndKeyEdit(bool keep) {
  DataEvent(fw::deCheckBrowseMode, 0);
  if (FEditedKey != nullptr) {
    if (keep) {
      FEditedKey->Modified = Modified();
    } else {
      CopyKeyBuffer(FKeyBuffers[kSavedKey], *FEditedKey);
    }
  }
  SetState(fw::dsBrowse);
  DataEvent(fw::deDataSetChange, 0);
}

// ---------------------------------------------------------------------------------
// Update object and provider support
// ---------------------------------------------------------------------------------

void TVIZARADataSet::SetUpdateObject(TVIZARADataSetUpdateObject* value) {
  if (value == FUpdateObject) return;
  if (FUpdateObject != nullptr && FUpdateObject->DataSet() == this) {
    FUpdateObject->SetDataSet(nullptr);
  }
  FUpdateObject = value;
  if (value != nullptr) {
    TVIZARADataSet* other = value->DataSet();
    // The other data set's call sets the object's data set to null, so it has to run before
    // SetDataSet(this) below.
    if (other != nullptr && other != this) other->SetUpdateObject(nullptr);
    FUpdateObject = value;
    value->SetDataSet(this);
  }
}

}  // namespace vizara::components
