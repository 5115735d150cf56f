/*
 * Implements a cursor over records that shows one record at a time, with states for browsing and
 * editing, fields, bookmarks and notices to data sources. Derived classes supply the records
 * through the Internal methods and GetRecord. FBuffers[0] holds the active record and FBuffers[1]
 * takes each read, and the two are swapped on success. Moves and edits first settle pending
 * changes through CheckBrowseMode, then act on the cursor and end in DataEvent, which passes the
 * news to the sources. FCurrentRecord tells whether the cursor stands on the active record, and
 * UpdateCursorPos moves it there before work that depends on it.
 */
#include "platform/db/data_set.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/db/data_source.h"
#include "platform/db/database_error.h"
#include "platform/rtl/application.h"
#include "platform/rtl/text.h"

namespace vizara::framework {

TDataSet::TDataSet(TComponent* owner)
    : TComponent(owner), FFieldDefs(std::make_unique<TFieldDefs>(this)) {}

TDataSet::~TDataSet() {
  Destroying();
  // The derived data set has closed itself; whatever remains is released here without
  // its overrides.
  while (!FDataSources.empty()) FDataSources.back()->SetDataSet(nullptr);
  // Fields the data set made for itself are deleted. Of those left, the ones owned by this
  // component are deleted and the others only detached, so that no field keeps a pointer to a
  // destroyed data set.
  if (FDefaultFields) DestroyFields();
  // A copy, because RemoveField shortens FFields during the loop.
  const std::vector<TField*> remaining(FFields.begin(), FFields.end());
  for (TField* field : remaining) {
    if (field->Owner() == this) {
      delete field;
    } else {
      RemoveField(field);
    }
  }
  DestroyComponents();
}

// ---------------------------------------------------------------------------------
// Opening and closing
// ---------------------------------------------------------------------------------

void TDataSet::SetActive(bool value) {
  if (IsLoading()) {
    FStreamedActive = value;
    return;
  }
  if (value == FActive) return;
  if (value) {
    DoOpen();
  } else {
    DoClose();
  }
}

void TDataSet::DoOpen() {
  FireEvent(BeforeOpen);
  try {
    OpenCursor(false);
  } catch (...) {
    // The data set must look closed again before the error goes on. A second error from
    // CloseCursor is swallowed, so the caller sees the one that made opening fail.
    FState = dsInactive;
    try {
      CloseCursor();
    } catch (...) {
    }
    throw;
  }
  FActive = true;
  ClearBuffers();
  SetState(dsBrowse);
  GetNextRecords();
  // The first record has just been read, so the cursor is at the beginning. With no record both
  // flags are true, which is how an empty data set looks.
  FBOF = true;
  FEOF = FRecordCount == 0;
  DataEvent(deDataSetChange, 0);
  FireEvent(AfterOpen);
  if (!IsEmpty()) DoAfterScroll();
}

void TDataSet::DoClose() {
  DoBeforeClose();
  FActive = false;
  SetState(dsInactive);
  try {
    CloseCursor();
  } catch (...) {
    // AfterClose fires even when CloseCursor fails, since FActive and the state already say closed
    // by then.
    FireEvent(AfterClose);
    throw;
  }
  FireEvent(AfterClose);
}

void TDataSet::OpenCursor(bool infoQuery) {
  // An info query fills the field definitions only; it allocates no record buffers and leaves
  // FDefaultFields alone.
  if (infoQuery) {
    InternalInitFieldDefs();
    return;
  }
  // Counted before InternalOpen, so fields added while opening do not pass for fields set up
  // beforehand. The destructor uses the flag to decide whether to delete them all.
  FDefaultFields = FFields.Count() == 0;
  InternalOpen();
  SetBufListSize(BufferCount() + 1);
}

void TDataSet::CloseCursor() {
  // Buffers are released while the cursor is still open, before InternalClose runs.
  SetBufListSize(0);
  ClearBuffers();
  InternalClose();
}

void TDataSet::DoBeforeClose() { FireEvent(BeforeClose); }

void TDataSet::Loaded() {
  TComponent::Loaded();
  if (!FStreamedActive) return;
  try {
    SetActive(true);
  } catch (...) {
    if (!IsDesigning()) throw;
    HandleApplicationException();
  }
}

void TDataSet::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
}

void TDataSet::CheckActive() const {
  if (!FActive) DatabaseError("Cannot perform this operation on a closed dataset", this);
}

void TDataSet::CheckInactive() const {
  if (FActive) DatabaseError("Cannot perform this operation on an open dataset", this);
}

void TDataSet::CheckCanModify() const {
  if (!GetCanModify()) DatabaseError("Cannot modify a read-only dataset", this);
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  DataEvent(deCheckBrowseMode, 0);
  switch (FState) {
    case dsEdit:
    case dsInsert:
      // Sources write their pending input into the fields first, which can set FModified through
      // deFieldChange. Testing the flag earlier could cancel an edit that has just received a
      // value.
      UpdateRecord();
      if (FModified) {
        Post();
      } else {
        Cancel();
      }
      break;
    case dsSetKey:
      Post();
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------
// States and buffers
// ---------------------------------------------------------------------------------

void TDataSet::SetState(TDataSetState value) {
  if (FState == value) return;
  FState = value;
  // A new state starts unmodified, so FModified speaks only for the current edit or insert.
  FModified = false;
  DataEvent(deUpdateState, 0);
}

TDataSetState TDataSet::SetTempState(TDataSetState value) {
  // Unlike SetState this sends no event and keeps FModified, so sources do not notice a short
  // switch. Each caller must pass the returned state to RestoreState on every way out, exceptions
  // included.
  const TDataSetState saved = FState;
  FSavedState = saved;
  FState = value;
  return saved;
}

void TDataSet::RestoreState(TDataSetState saved) { FState = saved; }

TRecordBuffer TDataSet::ActiveBuffer() const {
  return FBuffers.empty() ? nullptr : FBuffers[std::size_t(FActiveRecord)];
}

void TDataSet::SetBufListSize(int count) {
  while (int(FBuffers.size()) > count) {
    TRecordBuffer buffer = FBuffers.back();
    FBuffers.pop_back();
    FreeRecordBuffer(buffer);
  }
  while (int(FBuffers.size()) < count) FBuffers.push_back(AllocRecordBuffer());
  if (FBuffers.empty()) FRecordCount = 0;
}

void TDataSet::ClearBuffers() {
  FRecordCount = 0;
  FActiveRecord = 0;
  // -1 matches no buffer index, so the cursor does not count as standing on a record.
  FCurrentRecord = -1;
  FBOF = true;
  FEOF = true;
}

// The temporary buffer receives the record; on success it becomes the active one.
bool TDataSet::GetNextRecord() {
  if (FBuffers.size() < 2) return false;
  // A relative read starts from the cursor, so it must first stand on the active record. After
  // ClearBuffers there is none, and the read starts where InternalFirst or InternalLast left the
  // cursor.
  if (FRecordCount > 0) UpdateCursorPos();
  // Reading into the spare buffer keeps the active record intact when there is no next one.
  if (GetRecord(FBuffers[1], gmNext, true) != grOK) {
    CursorPosChanged();
    return false;
  }
  std::swap(FBuffers[0], FBuffers[1]);
  FRecordCount = 1;
  FActiveRecord = 0;
  FCurrentRecord = 0;
  return true;
}

bool TDataSet::GetPriorRecord() {
  if (FBuffers.size() < 2) return false;
  if (FRecordCount > 0) UpdateCursorPos();
  if (GetRecord(FBuffers[1], gmPrior, true) != grOK) {
    CursorPosChanged();
    return false;
  }
  std::swap(FBuffers[0], FBuffers[1]);
  FRecordCount = 1;
  FActiveRecord = 0;
  FCurrentRecord = 0;
  return true;
}

int TDataSet::GetNextRecords() { return GetNextRecord() ? 1 : 0; }

int TDataSet::GetPriorRecords() { return GetPriorRecord() ? 1 : 0; }

void TDataSet::UpdateCursorPos() {
  if (FRecordCount == 0) return;
  // Equal indexes mean the cursor is already there, which saves a needless reposition.
  if (FCurrentRecord != FActiveRecord) InternalSetToRecord(ActiveBuffer());
  FCurrentRecord = FActiveRecord;
}

void TDataSet::Resync(TResyncMode mode) {
  CheckActive();
  if (FBuffers.size() < 2) return;
  TRecordBuffer buffer = FBuffers[1];
  // With rmExact the record itself must still be found, or an error is raised. Otherwise the
  // nearest one will do, tried in the order current, next, prior. After the last of several
  // records is deleted, for example, the first two reads can fail and the prior record becomes
  // active.
  if (mode.Has(rmExact)) {
    CursorPosChanged();
    if (GetRecord(buffer, gmCurrent, true) != grOK) DatabaseError("Record not found", this);
  } else if (GetRecord(buffer, gmCurrent, false) != grOK &&
             GetRecord(buffer, gmNext, false) != grOK &&
             GetRecord(buffer, gmPrior, false) != grOK) {
    ClearBuffers();
    DataEvent(deDataSetChange, 0);
    return;
  }
  std::swap(FBuffers[0], FBuffers[1]);
  FRecordCount = 1;
  FActiveRecord = 0;
  FCurrentRecord = 0;
  // Both flags are cleared even on the first or last record; the edge is found again only when a
  // later move fails.
  FBOF = false;
  FEOF = false;
  DataEvent(deDataSetChange, 0);
}

// ---------------------------------------------------------------------------------
// Navigation
// ---------------------------------------------------------------------------------

void TDataSet::First() {
  CheckBrowseMode();
  DoBeforeScroll();
  // Without this, GetNextRecord would see a loaded record and pull the cursor back to it, undoing
  // InternalFirst.
  ClearBuffers();
  try {
    InternalFirst();
    GetNextRecords();
  } catch (...) {
    // The flags are made to fit what was loaded and the sources are told before the error goes on,
    // so they do not keep showing the old record.
    FBOF = true;
    FEOF = FRecordCount == 0;
    DataEvent(deDataSetChange, 0);
    throw;
  }
  FBOF = true;
  FEOF = FRecordCount == 0;
  DataEvent(deDataSetChange, 0);
  DoAfterScroll();
}

void TDataSet::Last() {
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  try {
    InternalLast();
    // The last record is read backward from where InternalLast leaves the cursor.
    GetPriorRecords();
  } catch (...) {
    FEOF = true;
    FBOF = FRecordCount == 0;
    DataEvent(deDataSetChange, 0);
    throw;
  }
  FEOF = true;
  FBOF = FRecordCount == 0;
  DataEvent(deDataSetChange, 0);
  DoAfterScroll();
}

void TDataSet::Next() { MoveBy(1); }

void TDataSet::Prior() { MoveBy(-1); }

int TDataSet::MoveBy(int distance) {
  CheckBrowseMode();
  int moved = 0;
  // A move further past an edge already reached does nothing, fires no event and returns 0.
  if ((distance > 0 && !FEOF) || (distance < 0 && !FBOF)) {
    FBOF = false;
    FEOF = false;
    DoBeforeScroll();
    while (distance > 0) {
      // Running out of records ends the move and sets the edge flag. On the second of three
      // records, MoveBy(5) moves once, fails on the next read, sets FEOF and returns 1, with the
      // third record still active.
      if (GetNextRecords() == 0) {
        FEOF = true;
        break;
      }
      ++moved;
      --distance;
    }
    while (distance < 0) {
      if (GetPriorRecords() == 0) {
        FBOF = true;
        break;
      }
      --moved;
      ++distance;
    }
    // The signed number of records moved goes along with the event. If none was moved, an edge
    // flag has still changed, so a plain change is sent.
    DataEvent(moved != 0 ? deDataSetScroll : deDataSetChange, moved);
    DoAfterScroll();
  }
  return moved;
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  // The cursor must be on the active record before the refresh, so that Resync looks for it there
  // and settles for a neighbour if it is gone.
  UpdateCursorPos();
  FireEvent(BeforeRefresh);
  InternalRefresh();
  Resync({});
  FireEvent(AfterRefresh);
}

void TDataSet::DoBeforeScroll() { FireEvent(BeforeScroll); }

void TDataSet::DoAfterScroll() { FireEvent(AfterScroll); }

// ---------------------------------------------------------------------------------
// Editing
// ---------------------------------------------------------------------------------

void TDataSet::InitRecord(TRecordBuffer buffer) {
  InternalInitRecord(buffer);
  ClearCalcFields(buffer);
  // BookmarkAvailable accepts only bfCurrent, so a record that is not yet posted gives no
  // bookmark.
  SetBookmarkFlag(buffer, bfInserted);
}

void TDataSet::DoOnNewRecord() { FireEvent(OnNewRecord); }

void TDataSet::Insert() {
  CheckBrowseMode();
  CheckCanModify();
  FireEvent(BeforeInsert);
  DoBeforeScroll();
  UpdateCursorPos();
  InternalInsert();
  // The cursor stays on the record that was current, so that Cancel finds it again;
  // the buffer counts as the cursor's own from now on.
  TRecordBuffer buffer = FBuffers[0];
  InitRecord(buffer);
  FRecordCount = 1;
  FActiveRecord = 0;
  FCurrentRecord = 0;
  FBOF = false;
  FEOF = false;
  SetState(dsInsert);
  try {
    DoOnNewRecord();
  } catch (...) {
    // A failing OnNewRecord handler gives up the insert: back to browsing, with a stored record
    // read again over the blank buffer.
    SetState(dsBrowse);
    Resync({});
    throw;
  }
  // Values set in OnNewRecord do not count as changes. CheckBrowseMode therefore cancels a new
  // record nobody touched instead of posting it.
  FModified = false;
  DataEvent(deDataSetChange, 0);
  FireEvent(AfterInsert);
  DoAfterScroll();
}

void TDataSet::Append() {
  CheckBrowseMode();
  CheckCanModify();
  FireEvent(BeforeInsert);
  DoBeforeScroll();
  // Unlike Insert, this gives up the former position, because the cursor goes to the end of the
  // data.
  ClearBuffers();
  InternalLast();
  InternalInsert();
  TRecordBuffer buffer = FBuffers[0];
  InitRecord(buffer);
  // Replaces the bfInserted mark set by InitRecord, which lets a derived class tell an append from
  // an insert.
  SetBookmarkFlag(buffer, bfEOF);
  FRecordCount = 1;
  FActiveRecord = 0;
  FCurrentRecord = 0;
  FBOF = false;
  FEOF = false;
  SetState(dsInsert);
  try {
    DoOnNewRecord();
  } catch (...) {
    SetState(dsBrowse);
    Resync({});
    throw;
  }
  FModified = false;
  DataEvent(deDataSetChange, 0);
  FireEvent(AfterInsert);
  DoAfterScroll();
}

void TDataSet::Edit() {
  if (FState == dsEdit || FState == dsInsert) return;
  // There is nothing to edit in an empty data set, so editing starts a new record instead.
  if (FRecordCount == 0) {
    Insert();
    return;
  }
  CheckBrowseMode();
  CheckCanModify();
  FireEvent(BeforeEdit);
  UpdateCursorPos();
  CheckOperation([this] { InternalEdit(); }, OnEditError);
  GetCalcFields(ActiveBuffer());
  // The state changes only after InternalEdit has succeeded, so a failed edit leaves the data set
  // browsing.
  SetState(dsEdit);
  DataEvent(deRecordChange, 0);
  FireEvent(AfterEdit);
}

void TDataSet::UpdateRecord() {
  switch (FState) {
    case dsEdit: case dsInsert: case dsSetKey: case dsCalcFields: case dsFilter:
    case dsNewValue: case dsInternalCalc:
      break;
    default:
      DatabaseError("Dataset not in edit or insert mode", this);
  }
  DataEvent(deUpdateRecord, 0);
}

void TDataSet::Post() {
  UpdateRecord();
  // Outside edit and insert, dsSetKey for example, only the request to write pending input has an
  // effect.
  if (FState != dsEdit && FState != dsInsert) return;
  DataEvent(deCheckBrowseMode, 0);
  FireEvent(BeforePost);
  // If posting fails the state stays dsEdit or dsInsert, so the values are kept and can be
  // corrected and posted again.
  CheckOperation([this] { InternalPost(); }, OnPostError);
  SetState(dsBrowse);
  Resync({});
  FireEvent(AfterPost);
}

void TDataSet::InternalPost() { CheckRequiredFields(); }

void TDataSet::FreeFieldBuffers() {
  for (TField* field : FFields) field->Modified = false;
}

void TDataSet::CheckRequiredFields() {
  for (TField* field : FFields) {
    // Read-only and non-data fields are skipped even when marked required. The first empty field
    // ends the check with an error.
    if (field->Required && !field->ReadOnly && field->FieldKind() == fkData && field->IsNull()) {
      DatabaseErrorFmt("Field '%s' must have a value", {field->DisplayName()});
    }
  }
}

void TDataSet::Cancel() {
  if (FState != dsEdit && FState != dsInsert) return;
  DataEvent(deCheckBrowseMode, 0);
  FireEvent(BeforeCancel);
  // Insert and Append leave both indexes at 0, so for a new record this normally moves nothing and
  // the unstored buffer is not searched for.
  UpdateCursorPos();
  InternalCancel();
  SetState(dsBrowse);
  Resync({});
  FireEvent(AfterCancel);
}

void TDataSet::Delete() {
  CheckActive();
  // A record being inserted is not stored yet, so deleting it means cancelling it. In dsEdit the
  // deletion goes ahead and the pending changes are dropped without a post.
  if (FState == dsInsert || FState == dsSetKey) {
    Cancel();
    return;
  }
  if (FRecordCount == 0) DatabaseError("Cannot perform this operation on an empty dataset", this);
  DataEvent(deCheckBrowseMode, 0);
  FireEvent(BeforeDelete);
  DoBeforeScroll();
  UpdateCursorPos();
  CheckOperation([this] { InternalDelete(); }, OnDeleteError);
  SetState(dsBrowse);
  Resync({});
  FireEvent(AfterDelete);
  DoAfterScroll();
}

void TDataSet::ClearFields() {
  if (FState != dsEdit && FState != dsInsert) DatabaseError("Dataset not in edit or insert mode", this);
  for (TField* field : FFields) {
    if (field->FieldKind() == fkData && !field->ReadOnly) field->Clear();
  }
}

void TDataSet::CheckOperation(const Operation& operation, const TDataSetErrorEvent& errorEvent) {
  for (;;) {
    try {
      operation();
      return;
    } catch (const EDatabaseError& error) {
      // Failing is the default, so without a handler, or with one that leaves the action alone,
      // the original error is thrown again. daAbort turns it into EAbort, and any other action
      // runs the operation once more. Errors of other types are not caught here.
      TDataAction action = daFail;
      if (errorEvent) errorEvent(this, error, action);
      if (action == daFail) throw;
      if (action == daAbort) throw EAbort();
    }
  }
}

// ---------------------------------------------------------------------------------
// Fields
// ---------------------------------------------------------------------------------

TField* TDataSet::FieldByName(const std::string& name) const {
  TField* field = FFields.FindField(name);
  if (field == nullptr) DatabaseErrorFmt("Field '%s' not found", {name}, this);
  return field;
}

std::vector<TField*> TDataSet::GetFieldList(const std::string& names) const {
  std::vector<TField*> fields;
  for (const std::string& name : SplitNames(names)) fields.push_back(FieldByName(name));
  return fields;
}

Variant TDataSet::FieldValues(const std::string& names) const {
  const std::vector<TField*> fields = GetFieldList(names);
  // A single field gives its plain value; any other number gives an array in the order of the
  // names.
  if (fields.size() == 1) return fields[0]->AsVariant();
  std::vector<Variant> values;
  for (TField* field : fields) values.push_back(field->AsVariant());
  return Variant::Array(std::move(values));
}

void TDataSet::SetFieldValues(const std::string& names, const Variant& value) {
  const std::vector<TField*> fields = GetFieldList(names);
  if (fields.size() == 1 && !value.IsArray()) {
    fields[0]->SetAsVariant(value);
    return;
  }
  // Stops at the shorter of the two lists: three fields and an array of two set the first two
  // fields and leave the third. A single field given an array takes its first element.
  for (std::size_t i = 0; i < fields.size() && i < value.ArrayCount(); ++i) {
    fields[i]->SetAsVariant(value[i]);
  }
}

void TDataSet::UpdateFieldDefs() {
  // The definitions are read once and kept until dePropertyChange clears the flag.
  if (FFieldDefs->Updated()) return;
  InitFieldDefs();
  FFieldDefs->SetUpdated(true);
}

void TDataSet::InitFieldDefs() {
  if (IsCursorOpen()) {
    InternalInitFieldDefs();
    return;
  }
  OpenCursor(true);
  try {
    // The definitions have been read by now, so an error while closing is ignored.
    CloseCursor();
  } catch (...) {
  }
}

TField* TDataSet::CreateField(TFieldDef* def) { return def->CreateField(this); }

void TDataSet::CreateFields() {
  for (int i = 0; i < FFieldDefs->Count(); ++i) {
    TFieldDef* def = FFieldDefs->Items(i);
    if (def->DataType() != ftUnknown && !def->Attributes().Has(faHiddenCol)) CreateField(def);
  }
}

void TDataSet::DestroyFields() {
  while (FFields.Count() > 0) {
    TField* field = FFields.Fields(FFields.Count() - 1);
    // The loop relies on a deleted field taking itself off FFields; otherwise the count would not
    // reach zero.
    delete field;
  }
}

void TDataSet::BindFields(bool binding) {
  FCalcFieldsSize = 0;
  for (TField* field : FFields) {
    if (!binding) continue;
    if (field->FieldKind() == fkCalculated || field->FieldKind() == fkLookup) {
      field->FFieldNo = -1;
      // Calculated and lookup fields are packed one after another, each taking its data size plus
      // one byte. Sizes 4 and 8 get offsets 0 and 5 and a total of 14.
      field->FOffset = FCalcFieldsSize;
      FCalcFieldsSize += field->DataSize() + 1;
    } else {
      auto* def = static_cast<TFieldDef*>(FFieldDefs->Find(field->FieldName()));
      if (def == nullptr) DatabaseErrorFmt("Field '%s' not found", {field->DisplayName()}, this);
      // Other fields are tied by name to a definition and take its number; a field without one
      // raises an error. Unbinding skips all this and only resets the calculated size.
      field->FFieldNo = def->FieldNo;
    }
  }
}

void TDataSet::AddField(TField* field) {
  field->FDataSet = this;
  FFields.Add(field);
}

void TDataSet::RemoveField(TField* field) {
  FFields.Remove(field);
  field->FDataSet = nullptr;
}

bool TDataSet::GetFieldData(TField* field, void* buffer) { return GetFieldData(field->FieldNo(), buffer); }

bool TDataSet::GetFieldData(int /*fieldNo*/, void* /*buffer*/) { return false; }

void TDataSet::SetFieldData(TField* /*field*/, const void* /*buffer*/) {}

Variant TDataSet::GetStateFieldValue(TDataSetState state, TField* field) {
  // The field reads its value as if the data set were in the given state. The state is put back
  // before an error goes on, or the data set would be stuck in it.
  const TDataSetState saved = SetTempState(state);
  Variant value;
  try {
    value = field->AsVariant();
  } catch (...) {
    RestoreState(saved);
    throw;
  }
  RestoreState(saved);
  return value;
}

void TDataSet::SetStateFieldValue(TDataSetState state, TField* field, const Variant& value) {
  const TDataSetState saved = SetTempState(state);
  try {
    field->SetAsVariant(value);
  } catch (...) {
    RestoreState(saved);
    throw;
  }
  RestoreState(saved);
}

void TDataSet::DataConvert(TField* field, const void* source, void* destination, bool /*toNative*/) {
  // A plain byte copy in both directions; both buffers must hold DataSize() bytes and must not
  // overlap.
  std::memcpy(destination, source, std::size_t(field->DataSize()));
}

void TDataSet::GetCalcFields(TRecordBuffer buffer) {
  if (FCalcFieldsSize == 0 && !OnCalcFields) return;
  // In dsCalcFields a field change does not start another calculation in DataEvent, so handlers
  // can assign calculated fields without endless recursion.
  const TDataSetState saved = SetTempState(dsCalcFields);
  // The former buffer is kept so that a nested call hands it back to the outer one.
  TRecordBuffer savedBuffer = FCalcBuffer;
  FCalcBuffer = buffer;
  try {
    ClearCalcFields(buffer);
    CalculateFields(buffer);
  } catch (...) {
    FCalcBuffer = savedBuffer;
    RestoreState(saved);
    throw;
  }
  FCalcBuffer = savedBuffer;
  RestoreState(saved);
}

void TDataSet::CalculateFields(TRecordBuffer /*buffer*/) { FireEvent(OnCalcFields); }

void TDataSet::InternalHandleException() { HandleApplicationException(); }

// ---------------------------------------------------------------------------------
// Bookmarks, search and filters
// ---------------------------------------------------------------------------------

bool TDataSet::BookmarkAvailable() const {
  return FActive && (FState == dsBrowse || FState == dsEdit || FState == dsInsert) &&
         FRecordCount > 0 && GetBookmarkFlag(ActiveBuffer()) == bfCurrent;
}

TBookmark TDataSet::GetBookmark() const {
  // An empty bookmark stands for no position, and GotoBookmark ignores it, so the two can be
  // paired without a test.
  if (!BookmarkAvailable()) return {};
  TBookmark bookmark(static_cast<std::size_t>(FBookmarkSize));
  GetBookmarkData(ActiveBuffer(), bookmark.data());
  return bookmark;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  if (bookmark.empty()) return;
  CheckBrowseMode();
  DoBeforeScroll();
  InternalGotoBookmark(bookmark.data());
  // Of the two modes Resync looks only at rmExact, so a bookmark whose record is gone raises
  // instead of landing on a neighbour.
  Resync({rmExact, rmCenter});
  DoAfterScroll();
}

bool TDataSet::BookmarkValid(const uint8_t* /*bookmark*/) { return false; }

int TDataSet::CompareBookmarks(const uint8_t* /*a*/, const uint8_t* /*b*/) { return 0; }

bool TDataSet::Locate(const std::string& /*keyFields*/, const Variant& /*keyValues*/,
                      TLocateOptions /*options*/) {
  return false;
}

Variant TDataSet::Lookup(const std::string& /*keyFields*/, const Variant& /*keyValues*/,
                         const std::string& /*resultFields*/) {
  return Variant::Null();
}

// This and the next three setters only store their value; no record is read again here.
void TDataSet::SetFiltered(bool value) { FFiltered = value; }

void TDataSet::SetFilterText(const std::string& value) { FFilterText = value; }

void TDataSet::SetFilterOptions(TFilterOptions value) { FFilterOptions = value; }

void TDataSet::SetOnFilterRecord(TFilterRecordEvent handler) { FOnFilterRecord = std::move(handler); }

std::unique_ptr<TStream> TDataSet::CreateBlobStream(TField* /*field*/, TBlobStreamMode /*mode*/) {
  return nullptr;
}

int TDataSet::GetBlobFieldData(int fieldNo, TBlobByteData& buffer) {
  TField* field = FieldByNumber(fieldNo);
  if (field == nullptr) return 0;
  std::unique_ptr<TStream> stream = CreateBlobStream(field, bmRead);
  if (!stream) return 0;
  const int64_t size = stream->Size();
  if (size > 0) {
    // The buffer grows but does not shrink, so the returned size tells how much is valid. A
    // 10-byte blob read into 100 bytes leaves the size at 100 and returns 10.
    if (int64_t(buffer.size()) < size) buffer.resize(std::size_t(size));
    stream->SetPosition(0);
    stream->ReadBuffer(buffer.data(), int32_t(size));
  }
  return int(size);
}

void TDataSet::SetBlockReadSize(int value) { FBlockReadSize = value; }

void TDataSet::GetDetailLinkFields(std::vector<TField*>& masterFields,
                                   std::vector<TField*>& detailFields) {
  masterFields.clear();
  detailFields.clear();
}

// ---------------------------------------------------------------------------------
// Events and links
// ---------------------------------------------------------------------------------

void TDataSet::FireEvent(const TDataSetNotifyEvent& event) {
  if (event) event(this);
}

void TDataSet::DataEvent(TDataEvent event, intptr_t info) {
  switch (event) {
    case deFieldChange: {
      // For deFieldChange, info must carry a TField pointer.
      auto* field = reinterpret_cast<TField*>(info);
      if (field->FieldKind() == fkData || field->FieldKind() == fkInternalCalc) FModified = true;
      if (FState != dsSetKey && FState != dsCalcFields && AutoCalcFields && FCalcFieldsSize > 0 &&
          ActiveBuffer() != nullptr) {
        // Calculated fields are brought up to date before Change runs, so its handlers see values
        // that fit the new input.
        GetCalcFields(ActiveBuffer());
      }
      field->Change();
      break;
    }
    case dePropertyChange:
      FFieldDefs->SetUpdated(false);
      break;
    default:
      break;
  }
  if (FDisableCount == 0) {
    SendEvent(event, info);
  } else {
    // While controls are disabled, events are only noted as missed; the modified flag and the
    // calculations above still take effect.
    FEnableEventPending = true;
  }
}

void TDataSet::SendEvent(TDataEvent event, intptr_t info) {
  // A copy: a handler may detach its source.
  const std::vector<TDataSource*> sources = FDataSources;
  for (TDataSource* source : sources) {
    // A source removed earlier in the loop may be destroyed by now, so its pointer is compared but
    // not followed.
    if (std::find(FDataSources.begin(), FDataSources.end(), source) != FDataSources.end()) {
      source->DataEvent(event, info);
    }
  }
}

void TDataSet::DisableControls() {
  // Calls nest, and only the outermost one forgets events missed before.
  if (FDisableCount++ == 0) FEnableEventPending = false;
}

void TDataSet::EnableControls() {
  // Only the call matching the first DisableControls goes on; a surplus call is ignored and the
  // count does not drop below zero.
  if (FDisableCount == 0 || --FDisableCount != 0) return;
  if (FEnableEventPending) {
    FEnableEventPending = false;
    // However many events were missed, two general ones replace them, the state first and then the
    // data.
    SendEvent(deUpdateState, 0);
    SendEvent(deDataSetChange, 0);
  }
}

bool TDataSet::IsLinkedTo(TDataSource* source) const {
  // Walks from the source's data set through the masters of each data set.
  int guard = 0;
  // The limit ends the walk when masters form a ring that does not include this data set.
  while (source != nullptr && guard++ < 1000) {
    TDataSet* dataSet = source->DataSet();
    if (dataSet == nullptr) return false;
    if (dataSet == this) return true;
    source = dataSet->GetDataSource();
  }
  return false;
}

void TDataSet::AddDataSource(TDataSource* source) { FDataSources.push_back(source); }

void TDataSet::RemoveDataSource(TDataSource* source) {
  FDataSources.erase(std::remove(FDataSources.begin(), FDataSources.end(), source),
                     FDataSources.end());
}

}  // namespace vizara::framework
