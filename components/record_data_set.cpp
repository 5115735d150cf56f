/*
 * Shows one engine-owned record through the ordinary data set interface. Bind on the record
 * wrapper hands over the cursor, the record number and both buffers, then opens or refreshes the
 * data set, which builds its field definitions and index key data from the cursor. Field and BLOB
 * calls pick the old or current record by state and pass it to the cursor under one of two field
 * numberings. A small position counter stands in for navigation. The cursor and records are
 * borrowed, so they must stay valid while the data set uses them.
 */
#include "components/record_data_set.h"

#include <algorithm>

#include "components/blob_stream.h"
#include "engine/core/index_format.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/index_keys.h"
#include "platform/db/database_error.h"
#include "platform/rtl/application.h"

namespace vizara::components {

// ---------------------------------------------------------------------------------
// TVIZARARecordDataSet
// ---------------------------------------------------------------------------------

TVIZARARecordDataSet::TVIZARARecordDataSet(fw::TComponent* owner) : TVIZARABaseDataSet(owner) {}

// Closes here because virtual calls reach this class's overrides only while its own destructor
// runs. A failure is dropped, since an exception leaving a destructor would end the process.
TVIZARARecordDataSet::~TVIZARARecordDataSet() {
  Destroying();
  try {
    Close();
  } catch (...) {
  }
}

// Just stores the pointer and the numbering; definitions built for an earlier cursor stay until
// the next InternalOpen.
void TVIZARARecordDataSet::BindCursor(TDataCursor* cursor, bool tableNumbering) {
  FCursor = cursor;
  FTableNumbering = tableNumbering;
}

void TVIZARARecordDataSet::ClearFieldDefs() { FieldDefs().Clear(); }

// Gives false and a null buffer when the record chosen by the state is not set, for example in the
// old-value state with no old record bound.
bool TVIZARARecordDataSet::GetActiveRecordBuffer(TRecordBuffer& buffer) {
  TRecord* record = ActiveRecord();
  buffer = record != nullptr ? record->Data.data() : nullptr;
  return buffer != nullptr;
}

TRecord* TVIZARARecordDataSet::ActiveRecord() {
  return State() == fw::dsOldValue ? FOldRecord : FRecord;
}

// Maps a buffer back to its record by address. A pointer other than the old record's storage, null
// included, yields the current record.
TRecord* TVIZARARecordDataSet::RecordOf(TRecordBuffer buffer) const {
  if (FOldRecord != nullptr && buffer == FOldRecord->Data.data()) return FOldRecord;
  return FRecord;
}

TRecordBuffer TVIZARARecordDataSet::AllocRecordBuffer() {
  // Every framework buffer is the engine's record: nothing of its own is allocated.
  return FRecord != nullptr ? FRecord->Data.data() : nullptr;
}

int TVIZARARecordDataSet::GetRecordSize() const {
  return FCursor != nullptr ? FCursor->RecordSize : 0;
}

// FPosition is 0 before the record, 1 on it and above 1 past it. The buffer argument goes unused
// because AllocRecordBuffer already hands out the record's own storage.
fw::TGetResult TVIZARARecordDataSet::GetRecord(TRecordBuffer, fw::TGetMode mode, bool) {
  if (FCursor == nullptr) return fw::grError;
  switch (mode) {
    case fw::gmCurrent:
      if (FPosition == 1) return fw::grOK;
      return FPosition > 1 ? fw::grEOF : fw::grBOF;
    case fw::gmNext:
      // After opening, the first step moves 0 to 1 and succeeds; the second moves 1 to 2 and
      // reports the end. Stepping back from 2 returns to 1 and succeeds again.
      ++FPosition;
      return FPosition <= 1 ? fw::grOK : fw::grEOF;
    case fw::gmPrior:
      --FPosition;
      return FPosition < 1 ? fw::grBOF : fw::grOK;
  }
  return fw::grError;
}

void TVIZARARecordDataSet::InternalOpen() {
  // Marks the definitions stale so UpdateFieldDefs rebuilds them for the cursor now bound. The
  // order matters: fields are created from the definitions, and binding needs the fields.
  FieldDefs().SetUpdated(false);
  UpdateFieldDefs();
  ReadIndexInfo();
  if (DefaultFields()) CreateFields();
  BindFields(true);
  FPosition = 0;
}

void TVIZARARecordDataSet::InternalClose() {
  // Fields are unbound before the default ones are destroyed. Emptying the key list makes
  // GetIsIndexField answer false until the next open.
  BindFields(false);
  if (DefaultFields()) DestroyFields();
  FKeyCaseInsensitive = false;
  FKeyFieldCount = 0;
  FKeyFieldNumbers.clear();
  FKeyLength = 0;
}

void TVIZARARecordDataSet::InternalInitFieldDefs() {
  ClearFieldDefs();
  if (FCursor == nullptr) return;
  const int32_t count = FTableNumbering ? FCursor->GetTableFieldCount() : FCursor->FieldCount;
  for (int32_t n = 1; n <= count; ++n) {
    const FieldDescriptor* descriptor =
        FTableNumbering ? FCursor->GetTableFieldDef(n) : &FCursor->GetFieldDef(n);
    // Skipped fields leave gaps instead of renumbering the rest: with field 2 of 3 hidden, the
    // definitions carry 1 and 3, which are still the numbers the cursor expects.
    if (descriptor == nullptr || descriptor->Hidden != 0) continue;
    const FieldDescriptorImage image = EncodeFieldDescriptor(*descriptor);
    AddFieldDefFromDescriptor(DescriptorToFieldDef(image.data()), n);
  }
}

void TVIZARARecordDataSet::ReadIndexInfo() {
  // Cleared first, so a missing cursor leaves an empty key and not the previous one.
  FKeyCaseInsensitive = false;
  FKeyFieldCount = 0;
  FKeyFieldNumbers.clear();
  FKeyLength = 0;
  if (FCursor == nullptr) return;
  uint8_t slot = FCursor->IndexSlot;
  // A slot outside the descriptor range falls back to the primary index, keeping the lookup below
  // within bounds.
  if (slot >= kIndexSlotCount) slot = kPrimaryIndexSlot;
  const IndexDescriptor& index = FCursor->GetIndexDef(slot);
  FKeyCaseInsensitive = index.GetCaseInsensitive();
  FKeyFieldCount = std::min<int>(index.GetFieldCount(), kMaxIndexKeyFields);
  for (int i = 0; i < FKeyFieldCount; ++i) {
    FKeyFieldNumbers.push_back(uint16_t(index.GetFieldNumber(i)));
  }
  FKeyLength = index.GetKeySize();
}

void TVIZARARecordDataSet::InternalHandleException() { fw::HandleApplicationException(); }

bool TVIZARARecordDataSet::GetFieldData(int fieldNo, void* buffer) {
  TRecord* record = ActiveRecord();
  if (FCursor == nullptr || record == nullptr) return false;
  // Starts as true so that a value counts as present only once the cursor says so. A null field
  // and an unbound record both come back as false.
  bool isNull = true;
  if (FTableNumbering) {
    FCursor->GetTableFieldValue(fieldNo, *record, buffer, isNull);
  } else {
    FCursor->GetFieldValue(fieldNo, *record, buffer, isNull);
  }
  return !isNull;
}

bool TVIZARARecordDataSet::GetFieldData(fw::TField* field, void* buffer) {
  return GetFieldData(field->FieldNo(), buffer);
}

void TVIZARARecordDataSet::SetFieldData(fw::TField* field, const void* buffer) {
  const fw::TDataSetState state = State();
  if (state != fw::dsEdit && state != fw::dsInsert && state != fw::dsSetKey) return;
  TRecord* record = ActiveRecord();
  if (FCursor == nullptr || record == nullptr) return;
  // Fields numbered zero or below, such as calculated ones, have no place in the record; nothing
  // is stored for them, but the change event below still goes out.
  if (field->FieldNo() > 0) {
    if (FTableNumbering) {
      FCursor->SetTableFieldValue(field->FieldNo(), *record, buffer, false);
    } else {
      FCursor->SetFieldValue(field->FieldNo(), *record, buffer, false, false);
    }
  }
  DataEvent(fw::deFieldChange, reinterpret_cast<intptr_t>(field));
}

void TVIZARARecordDataSet::SetStateFieldValue(fw::TDataSetState state, fw::TField* field,
                                              const Variant& value) {
  // Writes to the old values are dropped without an error, so the stored record keeps what it
  // holds.
  if (state == fw::dsOldValue) return;
  TVIZARABaseDataSet::SetStateFieldValue(state, field, value);
}

bool TVIZARARecordDataSet::GetIsIndexField(fw::TField* field) {
  const int number = field->FieldNo();
  // Tested before the cast to 16 bits, which would turn -1 into 65535.
  if (number <= 0) return false;
  return std::find(FKeyFieldNumbers.begin(), FKeyFieldNumbers.end(), uint16_t(number)) !=
         FKeyFieldNumbers.end();
}

std::unique_ptr<fw::TStream> TVIZARARecordDataSet::CreateBlobStream(fw::TField* field,
                                                                    fw::TBlobStreamMode mode) {
  if (field == nullptr || !field->IsBlob()) fw::DatabaseError("Invalid class typecast");
  return std::make_unique<TVIZARABlobStream>(field, mode);
}

// Returns the BLOB's size, which the caller must use instead of the buffer's: the buffer grows but
// does not shrink. A 500-byte buffer stays at 500 when a 120-byte BLOB is read and 120 is
// returned.
int TVIZARARecordDataSet::GetBlobFieldData(int fieldNo, fw::TBlobByteData& buffer) {
  TRecord* record = ActiveRecord();
  if (FCursor == nullptr || record == nullptr) return 0;
  int32_t size = 0;
  FCursor->OpenBlob(uint16_t(fieldNo), *record, 1, FTableNumbering, true, size, false);
  try {
    if (size > 0) {
      if (int32_t(buffer.size()) < size) buffer.resize(std::size_t(size));
      int32_t copied = 0;
      FCursor->ReadBlob(uint16_t(fieldNo), *record, 0, buffer.data(), size, copied,
                        FTableNumbering);
    }
  } catch (...) {
    // Pairs with OpenBlob when the read or the resize fails. OpenBlob stands outside the try, so
    // its own failure frees nothing here.
    FCursor->FreeBlob(uint16_t(fieldNo), *record, FTableNumbering, false);
    throw;
  }
  FCursor->FreeBlob(uint16_t(fieldNo), *record, FTableNumbering, false);
  return size;
}

void TVIZARARecordDataSet::CloseBlob(fw::TField* field) {
  // The state at the time of the call decides whether the old or the current record's BLOB is
  // freed.
  TRecord* record = ActiveRecord();
  if (FCursor == nullptr || record == nullptr) return;
  FCursor->FreeBlob(uint16_t(field->FieldNo()), *record, FTableNumbering, false);
}

// ---------------------------------------------------------------------------------
// TVIZARARecord
// ---------------------------------------------------------------------------------

TVIZARARecord::TVIZARARecord() : FDataSet(std::make_unique<TVIZARARecordDataSet>(nullptr)) {}

TVIZARARecord::~TVIZARARecord() = default;

void TVIZARARecord::Bind(TDataCursor* cursor, int32_t recordNumber, TRecord* record,
                         TRecord* oldRecord, bool tableNumbering) {
  // Cursor and buffers are set before the data set is touched, because opening reads the cursor at
  // once.
  FDataSet->BindCursor(cursor, tableNumbering);
  FDataSet->SetRecordNumber(recordNumber);
  FDataSet->SetRecordBuffer(record);
  FDataSet->SetOldRecordBuffer(oldRecord);
  if (FDataSet->Active()) {
    FDataSet->Refresh();
  } else {
    FDataSet->Open();
  }
}

void TVIZARARecord::BeginEdit() { FDataSet->Edit(); }

bool TVIZARARecord::IsEditing() const { return FDataSet->State() == fw::dsEdit; }

void TVIZARARecord::EndEdit() {
  if (!IsEditing()) return;
  if (FDataSet->Modified()) {
    // InternalPost is empty, so posting writes nothing to a table: SetFieldData has already put
    // the values into the buffer.
    FDataSet->Post();
  } else {
    FDataSet->Cancel();
  }
}

}  // namespace vizara::components
