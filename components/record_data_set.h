// The record of a trigger or error event: TVIZARARecord hands the handler one record
// that the engine is inserting, updating or deleting, through the ordinary field
// objects of a TVIZARARecordDataSet. The record's buffers belong to the engine and are
// read and written through the cursor that posts it: the data set has no navigation,
// no bookmarks and no posting of its own, and field changes go straight into the
// engine's buffer.
//
// With table numbering, field numbers are the table's own rather than the posting
// cursor's (a cursor may show the table's fields in another order).
//
// REQUIRES: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "components/data_set.h"

namespace vizara::components {

class TVIZARARecordDataSet : public TVIZARABaseDataSet {
 public:
  explicit TVIZARARecordDataSet(fw::TComponent* owner);
  ~TVIZARARecordDataSet() override;

  void BindCursor(TDataCursor* cursor, bool tableNumbering);
  void SetRecordNumber(int32_t recordNumber) { FRecordNumber = recordNumber; }
  void SetRecordBuffer(TRecord* record) { FRecord = record; }
  void SetOldRecordBuffer(TRecord* record) { FOldRecord = record; }
  bool TableNumbering() const override { return FTableNumbering; }
  virtual void ClearFieldDefs();

  // The old record in the old-value state, else the record; always available.
  bool GetActiveRecordBuffer(TRecordBuffer& buffer) override;
  TDataCursor* CursorHandle() const override { return FCursor; }
  TRecord* RecordOf(TRecordBuffer buffer) const override;

  int GetRecordCount() const override { return 1; }
  int GetRecNo() const override { return FRecordNumber; }
  bool GetFieldData(fw::TField* field, void* buffer) override;
  bool GetFieldData(int fieldNo, void* buffer) override;
  // Stores only in the edit, insert and set-key states; otherwise nothing happens.
  void SetFieldData(fw::TField* field, const void* buffer) override;
  void SetStateFieldValue(fw::TDataSetState state, fw::TField* field,
                          const Variant& value) override;
  bool GetIsIndexField(fw::TField* field) override;
  std::unique_ptr<fw::TStream> CreateBlobStream(fw::TField* field,
                                                fw::TBlobStreamMode mode) override;
  int GetBlobFieldData(int fieldNo, fw::TBlobByteData& buffer) override;
  void CloseBlob(fw::TField* field);

 protected:
  TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(TRecordBuffer& buffer) override { buffer = nullptr; }
  fw::TGetResult GetRecord(TRecordBuffer buffer, fw::TGetMode mode, bool doCheck) override;
  int GetRecordSize() const override;
  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() const override { return FCursor != nullptr; }
  void InternalInitFieldDefs() override;
  void InternalHandleException() override;
  void InternalFirst() override {}
  void InternalLast() override {}
  void InternalGotoBookmark(const uint8_t*) override {}
  void InternalSetToRecord(TRecordBuffer) override {}
  void GetBookmarkData(TRecordBuffer, uint8_t*) const override {}
  void SetBookmarkData(TRecordBuffer, const uint8_t*) override {}
  fw::TBookmarkFlag GetBookmarkFlag(TRecordBuffer) const override { return fw::bfCurrent; }
  void SetBookmarkFlag(TRecordBuffer, fw::TBookmarkFlag) override {}
  void InitRecord(TRecordBuffer) override {}
  void InternalPost() override {}
  void InternalDelete() override {}
  void InternalAddRecord(TRecordBuffer, bool) override {}
  bool GetCanModify() const override { return true; }

 private:
  void ReadIndexInfo();
  TRecord* ActiveRecord();

  TDataCursor* FCursor = nullptr;
  bool FTableNumbering = false;
  int32_t FPosition = 0;
  bool FKeyCaseInsensitive = false;
  int FKeyFieldCount = 0;
  std::vector<uint16_t> FKeyFieldNumbers;
  uint16_t FKeyLength = 0;
  int32_t FRecordNumber = 0;
  TRecord* FRecord = nullptr;
  TRecord* FOldRecord = nullptr;
};

class TVIZARARecord {
 public:
  TVIZARARecord();
  ~TVIZARARecord();
  TVIZARARecord(const TVIZARARecord&) = delete;
  TVIZARARecord& operator=(const TVIZARARecord&) = delete;

  // Binds the record the engine posts; the data set is refreshed when open, else
  // opened.
  void Bind(TDataCursor* cursor, int32_t recordNumber, TRecord* record, TRecord* oldRecord,
            bool tableNumbering);
  void BeginEdit();
  bool IsEditing() const;
  // Posts a modified record (into the engine's buffer), else cancels the edit.
  void EndEdit();

  TVIZARARecordDataSet& DataSet() { return *FDataSet; }
  fw::TField* FieldByName(const std::string& name) const { return FDataSet->FieldByName(name); }
  fw::TField* FindField(const std::string& name) const { return FDataSet->FindField(name); }

 private:
  std::unique_ptr<TVIZARARecordDataSet> FDataSet;
};

}  // namespace vizara::components
