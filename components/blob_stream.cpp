/*
 * Gives stream access to one BLOB field through the data set's engine cursor. The constructor
 * picks the record buffer that fits the data set's state, opens the BLOB in it where needed and
 * notes the handle. Read, Write, Truncate and SetSize then work on that buffer, asking for the
 * cursor again at each call and doing nothing once it is gone. The destructor gives the BLOB back
 * unless the field counts as modified; a changed value stays open with the record for later
 * streams and the post.
 */
#include "components/blob_stream.h"

#include <limits>
#include <memory>

#include "platform/byte_codec.h"
#include "platform/db/database_error.h"

namespace vizara::components {

using fw::DatabaseError;
using fw::DatabaseErrorFmt;

namespace {

// The states in which a writing stream may open its BLOB for change; editing a search key counts
// too.
bool EditingState(fw::TDataSetState state) {
  return state == fw::dsEdit || state == fw::dsInsert || state == fw::dsSetKey;
}

}  // namespace

TVIZARABlobStream::TVIZARABlobStream(fw::TField* field, fw::TBlobStreamMode mode)
    : FField(field), FDataSet(dynamic_cast<TVIZARABaseDataSet*>(field->DataSet())), FMode(mode) {
  if (FDataSet == nullptr) DatabaseError("Invalid class typecast");
  FFieldNo = uint16_t(field->FieldNo());
  // Without a record, as when browsing an empty data set, FOpened stays false: Read and Write
  // return 0 and the destructor has nothing to give back.
  if (!FDataSet->GetActiveRecordBuffer(FBuffer)) return;
  // A field already modified is taken to have its BLOB open in the record buffer, so it is not
  // opened again and FHandle stays 0. The filter and old-value states use buffers of their own and
  // open it regardless.
  if (ReadOnlyState() || !field->Modified) {
    uint8_t openMode = 1;
    if (mode != fw::bmRead) {
      if (field->ReadOnly) DatabaseErrorFmt("Field '%s' cannot be modified", {field->DisplayName()});
      openMode = 2;
      if (!EditingState(FDataSet->State())) {
        if (dynamic_cast<TVIZARADataSet*>(FDataSet) != nullptr) {
          DatabaseError("Table is not in edit or insert mode");
        }
        openMode = 1;
        // Other data sets get a reading stream instead of an error. FMode changes with it, or the
        // Truncate at the end would still empty the value.
        FMode = fw::bmRead;
      }
    }
    if (TDataCursor* cursor = FDataSet->CursorHandle(); cursor != nullptr) {
      int32_t size = 0;
      // Opened as the data set's own: the post and a cancel give it back.
      cursor->OpenBlob(FFieldNo, Record(), openMode, FDataSet->TableNumbering(), true, size, false);
      FHandle = BufferHandle(*cursor);
    }
  }
  // Must come before Truncate, which returns at once while this is false.
  FOpened = true;
  if (FMode == fw::bmWrite) Truncate();
}

TVIZARABlobStream::~TVIZARABlobStream() {
  if (!FOpened) return;
  // Set before the test below, so that a value this stream changed is kept open rather than freed.
  if (FModified) FField->Modified = true;
  try {
    if (ReadOnlyState() || !FField->Modified) {
      if (TDataCursor* cursor = FDataSet->CursorHandle(); cursor != nullptr) FreeOwnHandle(*cursor);
    }
    if (FModified) FDataSet->DataEvent(fw::deFieldChange, reinterpret_cast<intptr_t>(FField));
  } catch (...) {
    FDataSet->HandleException();
  }
}

bool TVIZARABlobStream::ReadOnlyState() const {
  return FDataSet->State() == fw::dsFilter || FDataSet->State() == fw::dsOldValue;
}

// Looks the buffer up at each call, so a buffer the data set no longer knows raises an error.
TRecord& TVIZARABlobStream::Record() const {
  TRecord* record = FDataSet->RecordOf(FBuffer);
  if (record == nullptr) DatabaseError("Invalid record buffer");
  return *record;
}

// Open handles are negative in the slot's four bytes: -3 is returned as it is, while 120 belongs
// to a stored value and gives 0.
int32_t TVIZARABlobStream::BufferHandle(TDataCursor& cursor) const {
  const FieldDescriptor* field = FDataSet->TableNumbering() ? cursor.GetTableFieldDef(FFieldNo)
                                                            : &cursor.GetFieldDef(FFieldNo);
  if (field == nullptr) return 0;
  uint8_t bytes[4] = {};
  bool isNull = true;
  cursor.ReadFieldValue(*field, Record(), bytes, isNull);
  const int32_t reference = GetI32(bytes);
  return reference < 0 ? reference : 0;
}

void TVIZARABlobStream::FreeOwnHandle(TDataCursor& cursor) {
  if (FHandle == 0 || BufferHandle(cursor) == FHandle) {
    cursor.FreeBlob(FFieldNo, Record(), FDataSet->TableNumbering(), false);
    return;
  }
  // The buffer was read again since (an edit takes the record as stored): the slot no
  // longer names the handle, so it goes back through a copy of the record that does,
  // and the buffer keeps its value. The cursor's own free also gives back a server's
  // buffer behind it.
  TBlobBuffer* blob = cursor.FindOpenBlob(FHandle);
  if (blob == nullptr) return;
  // Other openings still share this BLOB, so just this stream's share is given back.
  if (blob->OpenCount > 1) {
    blob->DecOpenCount();
    return;
  }
  const FieldDescriptor* field = FDataSet->TableNumbering() ? cursor.GetTableFieldDef(FFieldNo)
                                                            : &cursor.GetFieldDef(FFieldNo);
  if (field == nullptr) {
    cursor.RemoveOpenBlob(blob);
    return;
  }
  std::unique_ptr<TRecord> copy = cursor.MakeRecordBuffer();
  copy->Data = Record().Data;
  uint8_t handle[4] = {};
  PutI32(handle, FHandle);
  cursor.WriteFieldValue(*field, *copy, handle, blob->Size == 0);
  cursor.FreeBlob(FFieldNo, *copy, FDataSet->TableNumbering(), false);
}

int32_t TVIZARABlobStream::Read(void* buffer, int32_t count) {
  if (!FOpened || count <= 0) return 0;
  TDataCursor* cursor = FDataSet->CursorHandle();
  if (cursor == nullptr) return 0;
  int32_t copied = 0;
  cursor->ReadBlob(FFieldNo, Record(), FPosition, buffer, count, copied,
                   FDataSet->TableNumbering());
  FPosition += copied;
  return copied;
}

int32_t TVIZARABlobStream::Write(const void* buffer, int32_t count) {
  if (!FOpened) return 0;
  TDataCursor* cursor = FDataSet->CursorHandle();
  if (cursor == nullptr) return 0;
  cursor->WriteBlob(FFieldNo, Record(), FPosition, buffer, count, FDataSet->TableNumbering());
  FPosition += count;
  FModified = true;
  return count;
}

// The sum is made in 64 bits so that one beyond 32 bits is caught by the check below. With a size
// of 10, soEnd and -4 give position 6; an unknown origin keeps the position.
int64_t TVIZARABlobStream::Seek(int64_t offset, uint16_t origin) {
  int64_t position = FPosition;
  switch (origin) {
    case fw::soBeginning: position = offset; break;
    case fw::soCurrent: position = int64_t(FPosition) + offset; break;
    case fw::soEnd: position = offset + GetBlobSize(); break;
    default: break;
  }
  // A position the cursor cannot address never reaches it.
  if (position < 0 || position > std::numeric_limits<int32_t>::max()) {
    throw fw::EStreamError("Invalid BLOB stream position");
  }
  FPosition = int32_t(position);
  return FPosition;
}

// Leaves FPosition alone. To grow from 10 to 25 it writes zero bytes at offset 25; an equal size
// changes nothing and does not mark the value modified.
void TVIZARABlobStream::SetSize(int64_t size) {
  if (!FOpened) return;
  if (size < 0 || size > std::numeric_limits<int32_t>::max()) {
    throw fw::EStreamError("Invalid BLOB stream size");
  }
  TDataCursor* cursor = FDataSet->CursorHandle();
  if (cursor == nullptr) return;
  const int32_t current = GetBlobSize();
  const int32_t wanted = int32_t(size);
  if (wanted > current) {
    const uint8_t none = 0;
    cursor->WriteBlob(FFieldNo, Record(), wanted, &none, 0, FDataSet->TableNumbering());
    FModified = true;
  } else if (wanted < current) {
    cursor->TruncateBlob(FFieldNo, Record(), wanted, FDataSet->TableNumbering());
    FModified = true;
  }
}

// Cuts the value at FPosition, which is still 0 when the constructor calls it, so the whole value
// goes.
void TVIZARABlobStream::Truncate() {
  if (!FOpened) return;
  TDataCursor* cursor = FDataSet->CursorHandle();
  if (cursor == nullptr) return;
  cursor->TruncateBlob(FFieldNo, Record(), FPosition, FDataSet->TableNumbering());
  FModified = true;
}

int32_t TVIZARABlobStream::GetBlobSize() {
  if (!FOpened) return 0;
  TDataCursor* cursor = FDataSet->CursorHandle();
  if (cursor == nullptr) return 0;
  int32_t size = 0;
  cursor->GetBlobSize(FFieldNo, Record(), size, FDataSet->TableNumbering());
  return size;
}

}  // namespace vizara::components
