// The data sets bound to an engine cursor: TVIZARABaseDataSet (the common base, which
// hands BLOB streams their record buffer) and TVIZARADataSet (record buffers, opening
// and closing, fetching, field data in the engine's native forms, posting, bookmarks,
// record counts, BLOBs, key buffers, ranges, filters and record search).
//
// Record buffer of a data set (one per framework buffer), R = the cursor's record
// size, C = the calculated-fields size, B = the cursor's key length:
//   0 .. R-1          the cursor's record image (stored fields, then the engine's
//                     calculated fields)
//   R .. R+C-1        calculated and lookup fields: a flag byte, then the value
//   R+C .. R+C+7      record information: int32 logical record number, bookmark flag
//   R+C+8 .. +B-1     the bookmark (the cursor's position key)
// Each buffer is the data bytes of an engine record object, so the cursor works on it
// in place: the record's size stays R, the bytes behind it are the data set's.
//
// REQUIRES: one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "components/component_types.h"
#include "components/field_index_defs.h"
#include "engine/cursor/data_cursor.h"
#include "platform/classes/stream.h"
#include "platform/classes/string_list.h"
#include "platform/db/data_set.h"

namespace vizara::components {

using fw::TRecordBuffer;
using fw::Variant;

class TVIZARADataSetUpdateObject;

class TVIZARABaseDataSet : public fw::TDataSet {
 public:
  explicit TVIZARABaseDataSet(fw::TComponent* owner) : fw::TDataSet(owner) {}

  // The record buffer that field access works on in the current state; false when
  // there is none.
  virtual bool GetActiveRecordBuffer(TRecordBuffer& buffer) = 0;
  // The cursor behind the data set (none while closed) and the engine record whose
  // data a buffer of this data set is; BLOB streams work through them.
  virtual TDataCursor* CursorHandle() const { return nullptr; }
  virtual TRecord* RecordOf(TRecordBuffer buffer) const = 0;
  // True when field numbers are the table's own rather than the cursor's (the BLOB
  // calls then name table fields).
  virtual bool TableNumbering() const { return false; }
  // Exceptions raised inside callbacks that may not propagate go here.
  void HandleException() { InternalHandleException(); }
  void DataConvert(fw::TField* field, const void* source, void* destination,
                   bool toNative) override;

 protected:
  // Adds one framework field definition from a descriptor's definition values.
  virtual void AddFieldDefFromDescriptor(const TFieldDefValues& values, int fieldNo);
};

class TVIZARADataSet : public TVIZARABaseDataSet {
 public:
  explicit TVIZARADataSet(fw::TComponent* owner);
  ~TVIZARADataSet() override;

  TDataCursor* Handle() const { return FCursor; }
  TDataCursor* CursorHandle() const override { return FCursor; }
  TRecord* RecordOf(TRecordBuffer buffer) const override;
  bool GetActiveRecordBuffer(TRecordBuffer& buffer) override;

  // ---- published ----
  bool AutoDisplayLabels() const { return FAutoDisplayLabels; }
  void SetAutoDisplayLabels(bool value);
  bool CopyOnAppend = false;
  int32_t ReadAheadCount() const { return FReadAheadCount; }
  void SetReadAheadCount(int32_t value);
  void SetBlockReadSize(int value) override;
  TVIZARADataSetUpdateObject* UpdateObject() const { return FUpdateObject; }
  void SetUpdateObject(TVIZARADataSetUpdateObject* value);

  // ---- engine events ----
  TSteppedProgressEvent OnVerifyProgress, OnRepairProgress, OnUpgradeProgress;
  TLogEvent OnVerifyLog, OnRepairLog, OnUpgradeLog;
  TProgressEvent OnIndexProgress, OnCopyProgress, OnOptimizeProgress, OnAlterProgress;
  TProgressEvent OnImportProgress, OnExportProgress, OnLoadFromStreamProgress,
      OnSaveToStreamProgress;
  TDataLostEvent OnDataLost;
  using TUpdateRecordEvent = std::function<void(fw::TDataSet* dataSet, fw::TUpdateKind kind,
                                                fw::TUpdateAction& action)>;
  using TUpdateErrorEvent =
      std::function<void(fw::TDataSet* dataSet, const std::exception& error,
                         fw::TUpdateKind kind, fw::TUpdateAction& action)>;
  TUpdateRecordEvent OnUpdateRecord;
  TUpdateErrorEvent OnCachedUpdateError;

  // ---- counts, bookmarks, BLOBs ----
  int GetRecNo() const override;
  void SetRecNo(int value) override;
  int GetRecordCount() const override;
  bool IsSequenced() const override;
  virtual int32_t GetFilteredRecordCount();
  bool BookmarkValid(const uint8_t* bookmark) override;
  int CompareBookmarks(const uint8_t* a, const uint8_t* b) override;
  std::unique_ptr<fw::TStream> CreateBlobStream(fw::TField* field,
                                                fw::TBlobStreamMode mode) override;
  int GetBlobFieldData(int fieldNo, fw::TBlobByteData& buffer) override;
  void CloseBlob(fw::TField* field);

  // ---- field data ----
  bool GetFieldData(fw::TField* field, void* buffer) override;
  bool GetFieldData(int fieldNo, void* buffer) override;
  void SetFieldData(fw::TField* field, const void* buffer) override;
  void SetStateFieldValue(fw::TDataSetState state, fw::TField* field,
                          const Variant& value) override;
  bool GetIsIndexField(fw::TField* field) override;

  void Post() override;
  void Cancel() override;
  void DataEvent(fw::TDataEvent event, intptr_t info) override;

  // ---- provider support ----
  virtual void PSReset();
  virtual bool PSIsSQLSupported() const { return true; }
  // An engine error becomes the framework's update error with the engine's code and
  // the previous error's code; other errors stay as they are.
  virtual std::exception_ptr PSGetUpdateException(const std::exception_ptr& error,
                                                  const std::exception* previous);
  // OnUpdateRecord applies the change when it answers uaApplied.
  virtual bool PSUpdateRecord(fw::TUpdateKind kind, fw::TDataSet* delta);

  // ---- current index, key buffers and ranges ----
  uint16_t ReadIndexInfo();
  void SwitchIndex(const std::string& indexName);
  int KeyFieldCount() const { return FKeyFieldCount; }
  fw::TField* GetKeyField(int index);
  void SetKeyField(int index, fw::TField* source);
  // Key buffers: 0 search key, 1 range start, 2 range end, 3 and 4 the applied range,
  // 5 the saved key while one is edited.
  enum { kSearchKey = 0, kRangeStart = 1, kRangeEnd = 2, kAppliedStart = 3, kAppliedEnd = 4,
         kSavedKey = 5, kKeyBufferCount = 6 };
  void EditKeyBuffer(int index, bool clear);
  void EndKeyEdit(bool keep);
  // The number of leading key fields a key buffer gives (0: all of them).
  void SetKeyFieldCount(int index, int32_t count);
  bool ResetRange();
  // Applies the range of key buffers 1 and 2 unless it is the one applied already.
  bool ApplyRange();
  // Start and end of the range: the leading key fields take the sources' values.
  void SetLinkRanges(const std::vector<fw::TField*>& sources);

  // ---- filters and record search ----
  void SetFiltered(bool value) override;
  void SetFilterText(const std::string& value) override;
  void SetFilterOptions(fw::TFilterOptions value) override;
  void SetOnFilterRecord(TFilterRecordEvent handler) override;
  // Puts the filters on the cursor without Filtered (a search of a data set that is
  // not filtered still passes only what the filters would show).
  void ForceFilters(bool on);
  bool FiltersForced() const { return FFiltersForced; }
  // Seconds the engine spent building the active filters.
  double FilterTime() const { return FFilterTime; }
  bool Locate(const std::string& keyFields, const Variant& keyValues,
              fw::TLocateOptions options) override;
  Variant Lookup(const std::string& keyFields, const Variant& keyValues,
                 const std::string& resultFields) override;

  // ---- suspension of filters and range ----
  virtual void SaveFilterAndRangeState();
  virtual void ClearFiltersAndRange();
  virtual void RestoreFilterAndRangeState();

  // The record callback filter: OnFilterRecord on the record the cursor looks at.
  static bool FilterRecordCallback(void* userData, uint16_t recordSize, const uint8_t* image,
                                   int32_t recordNumber);

  // ---- transfer to and from delimited text and table streams ----
  // Import appends the file's rows; without field names in the first line the columns
  // go to the listed fields in order (a name the table lacks skips its column), or to
  // every field when there is no list. Export writes the listed fields, or all. The
  // stream operations replace the table's records by, or write them as, a table stream.
  // Each component works on its own cursor or on one it opens for the call; a data set
  // that chooses none raises "Abstract error".
  virtual void ImportTable(const std::string& fileName, char delimiter,
                           bool firstLineFieldNames, const fw::TStrings* fieldNames,
                           const std::string& dateFormat, const std::string& timeFormat,
                           char decimalSeparator);
  virtual void ExportTable(const std::string& fileName, char delimiter, bool writeFieldNames,
                           const fw::TStrings* fieldNames, const std::string& dateFormat,
                           const std::string& timeFormat, char decimalSeparator);
  virtual void LoadFromStream(fw::TStream& stream);
  virtual void SaveToStream(fw::TStream& stream);

  // Callback adapters handed to the cursor (the data set is the user data).
  static void IndexProgressAdapter(void* userData, int16_t percent);
  static void VerifyProgressAdapter(void* userData, const std::string& step, int16_t percent);
  static void VerifyLogAdapter(void* userData, const std::string& text);
  static void RepairProgressAdapter(void* userData, const std::string& step, int16_t percent);
  static void RepairLogAdapter(void* userData, const std::string& text);
  static void UpgradeProgressAdapter(void* userData, const std::string& step, int16_t percent);
  static void UpgradeLogAdapter(void* userData, const std::string& text);
  static void OptimizeProgressAdapter(void* userData, int16_t percent);
  static void AlterProgressAdapter(void* userData, int16_t percent);
  static void DataLostAdapter(void* userData, uint8_t cause, const std::string& context,
                              bool& continueOn, bool& stopAsking);
  static void ImportProgressAdapter(void* userData, int16_t percent);
  static void ExportProgressAdapter(void* userData, int16_t percent);
  static void LoadFromStreamProgressAdapter(void* userData, int16_t percent);
  static void SaveToStreamProgressAdapter(void* userData, int16_t percent);

 protected:
  // ---- the framework's operations ----
  TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(TRecordBuffer& buffer) override;
  fw::TGetResult GetRecord(TRecordBuffer buffer, fw::TGetMode mode, bool doCheck) override;
  int GetRecordSize() const override { return FRecordSize; }
  void OpenCursor(bool infoQuery) override;
  void CloseCursor() override;
  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() const override { return FCursor != nullptr; }
  void InternalInitFieldDefs() override;
  void InternalHandleException() override;
  void InternalFirst() override;
  void InternalLast() override;
  void InternalRefresh() override;
  void InternalGotoBookmark(const uint8_t* bookmark) override;
  void InternalSetToRecord(TRecordBuffer buffer) override;
  void GetBookmarkData(TRecordBuffer buffer, uint8_t* data) const override;
  void SetBookmarkData(TRecordBuffer buffer, const uint8_t* data) override;
  fw::TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) const override;
  void SetBookmarkFlag(TRecordBuffer buffer, fw::TBookmarkFlag flag) override;
  void InitRecord(TRecordBuffer buffer) override;
  void InternalInitRecord(TRecordBuffer buffer) override;
  void InternalEdit() override;
  void InternalPost() override;
  void InternalCancel() override;
  void InternalDelete() override;
  void InternalAddRecord(TRecordBuffer buffer, bool append) override;
  bool GetCanModify() const override { return FCanModify; }
  void ClearCalcFields(TRecordBuffer buffer) override;
  bool DoGetCurrentRecord(TRecordBuffer buffer) override;
  int GetNextRecords() override;
  int GetPriorRecords() override;
  void DoBeforeClose() override;
  void DoOnNewRecord() override;
  bool FindRecord(bool restart, bool goForward) override;

  // ---- new virtual operations ----
  // Makes the engine cursor (ownership passes to the data set); none here.
  virtual TDataCursor* CreateHandle() { return nullptr; }
  virtual void DestroyHandle();
  virtual void ClearFieldDefs();
  // End of opening, before the filters and the first record.
  virtual void CursorOpened() {}
  virtual void ApplyDisplayLabels();
  virtual void ApplyFieldOrigins();
  // A live query result belongs to its statement: the data set neither closes it nor
  // reads its index information.
  virtual bool CursorIsLiveResult() const { return false; }
  // A handle another object owns is left to it when the data set closes.
  virtual bool HandleIsBorrowed() const { return CursorIsLiveResult(); }

  // ---- helpers for derived data sets ----
  void ComputeBufferLayout(bool refresh);
  int32_t RecordNumberOf(TRecordBuffer buffer) const;
  // The record information block and the bookmark of a buffer.
  uint8_t* InfoOf(TRecordBuffer buffer) const { return buffer + FInfoOffset; }
  uint8_t* BookmarkOf(TRecordBuffer buffer) const { return buffer + FBookmarkOffset; }
  TRecordBuffer OldRecordBuffer() const { return FOldRecordBuffer; }
  bool HasCursorCalcFields() const;

  // Filter slots.
  TFilter* AddExpressionFilter(const std::string& text, fw::TFilterOptions options);
  TFilter* AddCallbackFilter();
  void ReplaceFilter(TFilter*& slot, TFilter* filter);
  void ActivateFilters();
  void DeactivateFilters();
  bool LocateRecord(const std::string& keyFields, const Variant& keyValues,
                    fw::TLocateOptions options);

  // The transfer routines the components run on their chosen cursor.
  void ImportIntoCursor(TDataCursor& cursor, const std::string& fileName, char delimiter,
                        bool firstLineFieldNames, const fw::TStrings* fieldNames,
                        const std::string& dateFormat, const std::string& timeFormat,
                        char decimalSeparator);
  void ExportFromCursor(TDataCursor& cursor, const std::string& fileName, char delimiter,
                        bool writeFieldNames, const fw::TStrings* fieldNames,
                        const std::string& dateFormat, const std::string& timeFormat,
                        char decimalSeparator);
  void LoadCursorFromStream(TDataCursor& cursor, fw::TStream& stream);
  void SaveCursorToStream(TDataCursor& cursor, fw::TStream& stream);

 private:
  struct TKeyBuffer {
    bool Modified = false;
    int32_t FieldCount = 0;
    TRecordBuffer Image = nullptr;  // the record image (R bytes of an engine record)
  };
  // An engine record whose data bytes are one of the data set's buffers.
  TRecordBuffer NewRecord(std::size_t size);
  void DisposeRecord(TRecordBuffer& buffer);
  void AllocKeyBuffers();
  void FreeKeyBuffers();
  void ClearKeyBuffer(TKeyBuffer& key);
  void CopyKeyBuffer(const TKeyBuffer& from, TKeyBuffer& to) const;
  bool SameKeyBuffers(const TKeyBuffer& a, const TKeyBuffer& b) const;
  void SaveKeyBuffers();
  void RestoreKeyBuffers();
  void SetFilterTextAndOptions(const std::string& text, fw::TFilterOptions options);
  // Runs a transfer; an open data set is in browse mode before it and follows the
  // cursor afterwards, also after a failure (resynchronised when records came in).
  void RunTransfer(bool resync, const std::function<void()>& transfer);
  TRecord& Rec(TRecordBuffer buffer) const;

  TDataCursor* FCursor = nullptr;
  std::unordered_map<const uint8_t*, std::unique_ptr<TRecord>> FRecords;
  // Filter state.
  bool FFiltersForced = false;
  TFilter* FExprFilter = nullptr;
  TFilter* FCallbackFilter = nullptr;
  TRecordBuffer FFilterBuffer = nullptr;
  TRecordBuffer FFilterScratch = nullptr;  // holds the image a callback filter looks at
  double FFilterTime = 0.0;
  struct TSavedFilterState {
    bool Filtered = false;
    bool Forced = false;
    std::string Text;
    fw::TFilterOptions Options;
    TFilter* ExprFilter = nullptr;
    TFilter* CallbackFilter = nullptr;
    double FilterTime = 0.0;
  } FSavedFilters;
  // Current index information.
  bool FKeyCaseInsensitive = false;
  int FKeyFieldCount = 0;
  std::vector<uint16_t> FKeyFieldNumbers;
  uint16_t FKeyLength = 0;
  bool FCanModify = false;
  TRecordBuffer FOldRecordBuffer = nullptr;
  // CopyOnAppend: the bookmark of the record current when an insert or append began
  // (empty: none); an append moves the cursor to the end before the copy is made.
  std::vector<uint8_t> FCopySource;
  void NoteCopySource();
  TKeyBuffer FKeyBuffers[kKeyBufferCount];
  TKeyBuffer FSavedKeyBuffers[kKeyBufferCount];
  TKeyBuffer* FEditedKey = nullptr;
  // Buffer layout.
  uint16_t FRecordSize = 0;
  uint16_t FBookmarkOffset = 0;
  uint16_t FInfoOffset = 0;
  uint16_t FBufferSize = 0;
  bool FOpened = false;
  bool FAutoDisplayLabels = false;
  int32_t FReadAheadCount = 1;
  TVIZARADataSetUpdateObject* FUpdateObject = nullptr;

  friend class TVIZARADataSetUpdateObject;
};

}  // namespace vizara::components
