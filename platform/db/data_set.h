// TDataSet: the data-set contract. A derived data set supplies records through the
// protected virtual operations (record buffers, GetRecord, bookmarks, field data,
// Internal* steps); TDataSet drives them in a fixed order and keeps the states, the
// fields, the record buffers, the events and the data links.
//
// Buffers: one active record buffer (the window onto the current record) and one
// temporary buffer; the cursor behind the data set ("the cursor") may stand elsewhere
// than the active record, and UpdateCursorPos brings it back before any operation
// that works at its position. CursorPosChanged tells TDataSet the cursor has moved.
//
// Order of the operations a derived data set can rely on:
//   Open:   BeforeOpen, OpenCursor (InternalOpen; buffers), state browse, the first
//           record fetched (GetRecord next), AfterOpen, AfterScroll.
//   Close:  DoBeforeClose (BeforeClose), state inactive, CloseCursor (buffers freed,
//           InternalClose, default fields destroyed), AfterClose.
//   Insert: CheckBrowseMode, BeforeInsert, BeforeScroll, UpdateCursorPos,
//           InternalInsert, InitRecord (InternalInitRecord), state insert,
//           DoOnNewRecord (OnNewRecord), AfterInsert, AfterScroll.
//   Append: the same with InternalLast and the bookmark flag bfEOF.
//   Edit:   (empty: Insert) CheckBrowseMode, BeforeEdit, UpdateCursorPos,
//           InternalEdit, calculated fields, state edit, AfterEdit.
//   Post:   UpdateRecord, BeforePost, InternalPost (required-field check first),
//           state browse, Resync, AfterPost.
//   Cancel: BeforeCancel, UpdateCursorPos, InternalCancel, state browse, Resync,
//           AfterCancel.
//   Delete: (insert: Cancel) BeforeDelete, BeforeScroll, UpdateCursorPos,
//           InternalDelete, state browse, Resync, AfterDelete, AfterScroll.
// Failing Post, Delete and Edit steps go to OnPostError, OnDeleteError, OnEditError
// (daFail re-raises, daAbort aborts silently, daRetry tries again).
//
// A derived data set must close itself in its own destructor: the base destructor can
// no longer reach its overrides.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/classes/component.h"
#include "platform/classes/stream.h"
#include "platform/db/db_types.h"
#include "platform/db/field.h"
#include "platform/db/field_defs.h"
#include "platform/rtl/variant.h"

namespace vizara::framework {

class TDataSource;
class TDataLink;

class TDataSet : public TComponent {
 public:
  using TDataSetNotifyEvent = std::function<void(TDataSet* dataSet)>;
  using TDataSetErrorEvent =
      std::function<void(TDataSet* dataSet, const std::exception& error, TDataAction& action)>;
  using TFilterRecordEvent = std::function<void(TDataSet* dataSet, bool& accept)>;

  explicit TDataSet(TComponent* owner);
  ~TDataSet() override;

  // ---- state ----
  bool Active() const { return FActive; }
  void SetActive(bool value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  TDataSetState State() const { return FState; }
  bool Bof() const { return FBOF; }
  bool Eof() const { return FEOF; }
  bool IsEmpty() const { return FActive && FRecordCount == 0 && FState != dsInsert; }
  bool Modified() const { return FModified; }
  bool CanModify() const { return GetCanModify(); }
  bool DefaultFields() const { return FDefaultFields; }
  void CheckActive() const;
  void CheckInactive() const;
  void CheckBrowseMode();

  // ---- navigation ----
  void First();
  void Last();
  void Next();
  void Prior();
  int MoveBy(int distance);
  virtual int GetRecNo() const { return -1; }
  virtual void SetRecNo(int /*value*/) {}
  int RecNo() const { return GetRecNo(); }
  virtual int GetRecordCount() const { return -1; }
  int RecordCount() const { return GetRecordCount(); }
  virtual bool IsSequenced() const { return true; }
  void Refresh();
  void Resync(TResyncMode mode);
  void UpdateCursorPos();
  void CursorPosChanged() { FCurrentRecord = -1; }

  // ---- editing ----
  void Insert();
  void Append();
  void Edit();
  virtual void Post();
  virtual void Cancel();
  void Delete();
  void UpdateRecord();
  void ClearFields();
  bool GetCurrentRecord(TRecordBuffer buffer) { return DoGetCurrentRecord(buffer); }

  // ---- fields ----
  TFields& Fields() { return FFields; }
  const TFields& Fields() const { return FFields; }
  int FieldCount() const { return FFields.Count(); }
  TFieldDefs& FieldDefs() { return *FFieldDefs; }
  TField* FindField(const std::string& name) const { return FFields.FindField(name); }
  // Raises "Field '%s' not found" (with this data set's name in front).
  TField* FieldByName(const std::string& name) const;
  TField* FieldByNumber(int fieldNo) const { return FFields.FieldByNumber(fieldNo); }
  // The fields named in a ";"-separated list (each must exist).
  std::vector<TField*> GetFieldList(const std::string& names) const;
  Variant FieldValues(const std::string& names) const;
  void SetFieldValues(const std::string& names, const Variant& value);
  int CalcFieldsSize() const { return FCalcFieldsSize; }
  bool AutoCalcFields = true;
  // Field definitions are read from the data set when out of date.
  void UpdateFieldDefs();
  // Index definitions likewise (a data set with indexes overrides it).
  virtual void UpdateIndexDefs() {}
  // A definition collection of this data set changed.
  virtual void DefChanged(TPersistent* /*sender*/) {}
  // The fields made from the field definitions (a data set without persistent fields).
  void CreateFields();
  void DestroyFields();

  // ---- bookmarks ----
  bool BookmarkAvailable() const;
  TBookmark GetBookmark() const;
  void GotoBookmark(const TBookmark& bookmark);
  void SetBookmark(const TBookmark& bookmark) { GotoBookmark(bookmark); }
  int BookmarkSize() const { return FBookmarkSize; }
  virtual bool BookmarkValid(const uint8_t* bookmark);
  virtual int CompareBookmarks(const uint8_t* a, const uint8_t* b);

  // ---- search and filters ----
  virtual bool Locate(const std::string& keyFields, const Variant& keyValues,
                      TLocateOptions options);
  virtual Variant Lookup(const std::string& keyFields, const Variant& keyValues,
                         const std::string& resultFields);
  bool FindFirst() { return FindRecord(true, true); }
  bool FindLast() { return FindRecord(true, false); }
  bool FindNext() { return FindRecord(false, true); }
  bool FindPrior() { return FindRecord(false, false); }
  bool Found() const { return FFound; }
  bool Filtered() const { return FFiltered; }
  virtual void SetFiltered(bool value);
  const std::string& Filter() const { return FFilterText; }
  virtual void SetFilterText(const std::string& value);
  TFilterOptions FilterOptions() const { return FFilterOptions; }
  virtual void SetFilterOptions(TFilterOptions value);
  const TFilterRecordEvent& OnFilterRecord() const { return FOnFilterRecord; }
  virtual void SetOnFilterRecord(TFilterRecordEvent handler);

  // ---- BLOBs ----
  virtual std::unique_ptr<TStream> CreateBlobStream(TField* field, TBlobStreamMode mode);
  virtual int GetBlobFieldData(int fieldNo, TBlobByteData& buffer);

  // ---- links and controls ----
  void DisableControls();
  void EnableControls();
  bool ControlsDisabled() const { return FDisableCount != 0; }
  virtual void DataEvent(TDataEvent event, intptr_t info);
  // True when this data set is a detail of the source (directly or through others).
  bool IsLinkedTo(TDataSource* source) const;
  virtual TDataSource* GetDataSource() const { return nullptr; }
  virtual void GetDetailLinkFields(std::vector<TField*>& masterFields,
                                   std::vector<TField*>& detailFields);
  int BlockReadSize() const { return FBlockReadSize; }
  virtual void SetBlockReadSize(int value);

  // ---- the record buffer of a state ----
  TRecordBuffer ActiveBuffer() const;
  TRecordBuffer CalcBuffer() const { return FCalcBuffer; }
  TRecordBuffer TempBuffer() const { return FBuffers.size() > 1 ? FBuffers[1] : nullptr; }
  int BufferCount() const { return 1; }

  // ---- field data: called by the fields ----
  virtual bool GetFieldData(TField* field, void* buffer);
  virtual bool GetFieldData(int fieldNo, void* buffer);
  virtual void SetFieldData(TField* field, const void* buffer);
  virtual Variant GetStateFieldValue(TDataSetState state, TField* field);
  virtual void SetStateFieldValue(TDataSetState state, TField* field, const Variant& value);
  virtual bool GetIsIndexField(TField* /*field*/) { return false; }
  // Native form conversion between a field's buffer and the data set's; the native
  // forms are the stored ones here, so the default copies DataSize bytes.
  virtual void DataConvert(TField* field, const void* source, void* destination, bool toNative);

  // ---- events ----
  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
  TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
  TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
  TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
  TDataSetNotifyEvent BeforeRefresh, AfterRefresh;
  TDataSetNotifyEvent OnNewRecord, OnCalcFields;
  TDataSetErrorEvent OnPostError, OnEditError, OnDeleteError;

 protected:
  friend class TDataSource;
  friend class TField;

  // ---- what a derived data set supplies ----
  virtual TRecordBuffer AllocRecordBuffer() = 0;
  virtual void FreeRecordBuffer(TRecordBuffer& buffer) = 0;
  virtual TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) = 0;
  virtual int GetRecordSize() const { return 0; }
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  virtual bool IsCursorOpen() const = 0;
  virtual void InternalInitFieldDefs() = 0;
  virtual void InternalHandleException();
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual void InternalRefresh() {}
  virtual void InternalGotoBookmark(const uint8_t* bookmark) = 0;
  virtual void InternalSetToRecord(TRecordBuffer buffer) = 0;
  virtual void GetBookmarkData(TRecordBuffer buffer, uint8_t* data) const = 0;
  virtual void SetBookmarkData(TRecordBuffer buffer, const uint8_t* data) = 0;
  virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) const = 0;
  virtual void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) = 0;
  virtual void InitRecord(TRecordBuffer buffer);
  virtual void InternalInitRecord(TRecordBuffer /*buffer*/) {}
  virtual void InternalInsert() {}
  virtual void InternalEdit() {}
  // Checks the required fields; a derived post stores the record after calling it.
  virtual void InternalPost();
  virtual void InternalCancel() {}
  virtual void InternalDelete() = 0;
  virtual void InternalAddRecord(TRecordBuffer buffer, bool append) = 0;
  virtual bool GetCanModify() const { return true; }
  virtual void ClearCalcFields(TRecordBuffer /*buffer*/) {}
  virtual void CalculateFields(TRecordBuffer buffer);
  virtual bool DoGetCurrentRecord(TRecordBuffer /*buffer*/) { return false; }
  virtual int GetNextRecords();
  virtual int GetPriorRecords();
  virtual bool FindRecord(bool /*restart*/, bool /*goForward*/) { return false; }
  virtual void OpenCursor(bool infoQuery);
  virtual void CloseCursor();
  virtual void DoBeforeClose();
  virtual void DoOnNewRecord();
  virtual void InitFieldDefs();
  virtual TField* CreateField(TFieldDef* def);
  // Binds the fields to the field definitions and lays out the calculated fields.
  virtual void BindFields(bool binding);
  void Loaded() override;
  void Notification(TComponent* component, TOperation operation) override;

  // ---- helpers for derived data sets ----
  void SetState(TDataSetState value);
  // A temporary state for field access (restore with RestoreState).
  TDataSetState SetTempState(TDataSetState value);
  void RestoreState(TDataSetState saved);
  void SetModified(bool value) { FModified = value; }
  // The record left editing: the BLOB fields' modified marks no longer describe it.
  void FreeFieldBuffers();
  void SetFound(bool value) { FFound = value; }
  void SetBookmarkSize(int size) { FBookmarkSize = size; }
  void SetBufListSize(int count);
  void ClearBuffers();
  void GetCalcFields(TRecordBuffer buffer);
  bool GetNextRecord();
  bool GetPriorRecord();
  void CheckCanModify() const;
  void CheckRequiredFields();
  void SetCalcBuffer(TRecordBuffer buffer) { FCalcBuffer = buffer; }
  int ActiveRecordCount() const { return FRecordCount; }
  TDataSetState SavedState() const { return FSavedState; }
  void SetDefaultFields(bool value) { FDefaultFields = value; }
  void DoBeforeScroll();
  void DoAfterScroll();
  bool StreamedActive() const { return FStreamedActive; }

  std::unique_ptr<TFieldDefs> FFieldDefs;

 private:
  friend class TFieldDefs;
  using Operation = std::function<void()>;
  void CheckOperation(const Operation& operation, const TDataSetErrorEvent& errorEvent);
  void DoOpen();
  void DoClose();
  void FireEvent(const TDataSetNotifyEvent& event);
  void AddDataSource(TDataSource* source);
  void RemoveDataSource(TDataSource* source);
  void AddField(TField* field);
  void RemoveField(TField* field);
  void SendEvent(TDataEvent event, intptr_t info);

  bool FActive = false;
  bool FStreamedActive = false;
  TDataSetState FState = dsInactive;
  TDataSetState FSavedState = dsInactive;
  bool FBOF = true;
  bool FEOF = true;
  bool FModified = false;
  bool FFound = false;
  bool FDefaultFields = false;
  bool FFiltered = false;
  std::string FFilterText;
  TFilterOptions FFilterOptions;
  TFilterRecordEvent FOnFilterRecord;
  int FBlockReadSize = 0;
  int FBookmarkSize = 0;
  int FCalcFieldsSize = 0;
  TFields FFields;
  std::vector<TRecordBuffer> FBuffers;  // [0] the active record, [1] the temporary buffer
  int FRecordCount = 0;                 // records in the buffer window (0 or 1)
  int FActiveRecord = 0;
  int FCurrentRecord = -1;  // the buffer the cursor stands on; -1 unknown
  TRecordBuffer FCalcBuffer = nullptr;
  int FDisableCount = 0;
  bool FEnableEventPending = false;
  std::vector<TDataSource*> FDataSources;
};

}  // namespace vizara::framework
