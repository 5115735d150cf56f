// A small data set over a vector of rows, written for the framework's tests: it has no
// engine behind it, so the tests see exactly what TDataSet does with the operations it
// is given. Rows keep their values in the fields' native forms; a row's id (its
// bookmark) never changes while the row lives.
//
// Record buffer: per field a null-flag byte and the native value, then the calculated
// fields' area, then the row id (4 bytes, the bookmark), the record number (4 bytes)
// and the bookmark flag (1 byte).
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/data_set.h"
#include "platform/db/data_source.h"
#include "platform/db/database_error.h"
#include "platform/rtl/text.h"

namespace vizara::framework::testing {

// Size counts only for the text and byte types; NativeSize ignores it for the others.
struct Column {
  std::string Name;
  TFieldType Type = ftUnknown;
  int Size = 0;
  bool Required = false;
};

// Gives the bytes a value takes after its null flag; text has one more for its terminator, so a
// string of size 10 takes 11. The result has to agree with the field's DataSize(), because
// GetFieldData and SetFieldData copy that many bytes into slots laid out from this number. A type
// not listed gets the flag byte alone.
inline int NativeSize(TFieldType type, int size) {
  switch (type) {
    case ftString: case ftFixedChar: case ftWideString: case ftGuid: return size + 1;
    case ftSmallint: case ftWord: case ftBoolean: return 2;
    case ftInteger: case ftAutoInc: case ftDate: case ftTime: return 4;
    case ftLargeint: case ftFloat: case ftCurrency: case ftDateTime: return 8;
    case ftBCD: return 34;
    case ftBytes: return size;
    case ftVarBytes: return size + 2;
    default: return 0;
  }
}

// The cursor is Pos, an index into Rows: -1 stands before the first row and Rows.size() after the
// last. Reads go through Accept, which hides rows by master value and by filter handler, so
// positions in Rows and visible record numbers differ as soon as a row is hidden.
class VectorDataSet : public TDataSet {
 public:
  struct Row {
    int32_t Id = 0;
    std::vector<uint8_t> Image;  // the data part of a record buffer
  };

  VectorDataSet(TComponent* owner, std::vector<Column> columns)
      : TDataSet(owner), Columns(std::move(columns)), MasterLink(this) {
    // Each slot is one flag byte plus the native value. A string of size 10 followed by an integer
    // gives offsets 0 and 12 and a DataSize of 17.
    int offset = 0;
    for (const Column& column : Columns) {
      Offsets.push_back(offset);
      offset += 1 + NativeSize(column.Type, column.Size);
    }
    DataSize = offset;
    // Both handlers hold a pointer to this object, so the link must not fire once the object is
    // gone; the destructor detaches it first.
    MasterLink.OnMasterChange = [this](TMasterDataLink*) { MasterChanged(); };
    MasterLink.OnMasterDisable = [this](TMasterDataLink*) { MasterDisabled(); };
  }

  ~VectorDataSet() override {
    // Closing has to happen in this destructor: once it has finished, virtual calls reach the base
    // class's versions and no longer InternalClose or FreeRecordBuffer from here. The master is
    // detached before that, so the close runs without a link.
    Destroying();
    MasterLink.SetDataSource(nullptr);
    Close();
  }

  // ---- test controls ----
  std::vector<Row> Rows;
  bool ReadOnlyData = false;
  // Master-detail: the detail field that must equal the master's first link field.
  std::string DetailField;

  void SetMasterSource(TDataSource* source) {
    // The check comes before the link is changed, so a refused source leaves the former master in
    // place.
    if (source != nullptr && IsLinkedTo(source)) {
      DatabaseError("Circular data links are not allowed", this);
    }
    MasterLink.SetDataSource(source);
  }
  void SetMasterFields(const std::string& names) { MasterLink.SetFieldNames(names); }
  TDataSource* GetDataSource() const override { return MasterLink.DataSource(); }

  // Appends a row directly (before opening), values as text per column (nullopt: null).
  void AddRow(const std::vector<std::optional<std::string>>& values) {
    Row row;
    row.Id = NextId++;
    // All zero means every null flag is 0, so columns given as nullopt, or beyond the end of a
    // short list, are null without further work.
    row.Image.assign(std::size_t(DataSize), 0);
    Rows.push_back(row);
    // Fill through a scratch field per column so the native forms come out right.
    for (std::size_t i = 0; i < values.size() && i < Columns.size(); ++i) {
      if (!values[i]) continue;
      // The field has no owner, so both ways out of the loop body have to delete it.
      TField* field = CreateFieldOfType(Columns[i].Type, nullptr);
      // While this is set, SetFieldData sends the field's native value straight into the new row
      // and skips its state check, so rows can be added to a closed data set. The pointer into
      // Rows holds because nothing is added to Rows before it is cleared.
      ScratchRow = &Rows.back();
      ScratchColumn = int(i);
      field->SetSize(Columns[i].Size);
      field->SetFieldName(Columns[i].Name);
      ScratchField = field;
      field->SetDataSet(this);
      try {
        field->SetAsString(*values[i]);
      } catch (...) {
        delete field;
        ScratchRow = nullptr;
        throw;
      }
      delete field;
      ScratchRow = nullptr;
    }
  }

  TField* AddCalcField(TFieldType type, const std::string& name, int size = 0) {
    TField* field = CreateFieldOfType(type, this);
    // Name, size and kind are set before the field joins the data set, so it joins complete.
    field->SetFieldName(name);
    if (size != 0) field->SetSize(size);
    field->SetFieldKind(fkCalculated);
    field->SetDataSet(this);
    return field;
  }

  // All the columns as persistent fields (so that calculated fields can join them).
  void AddPersistentFields() {
    for (const Column& column : Columns) {
      TField* field = CreateFieldOfType(column.Type, this);
      if (column.Size != 0) field->SetSize(column.Size);
      field->SetFieldName(column.Name);
      field->Required = column.Required;
      field->SetDataSet(this);
    }
  }

  // Tries the visible rows from the first one on, wherever the cursor stands, and moves the cursor
  // only on a match. Without one it returns false and raises no scroll events.
  bool Locate(const std::string& keyFields, const Variant& keyValues,
              TLocateOptions options) override {
    CheckBrowseMode();
    const std::vector<TField*> fields = GetFieldList(keyFields);
    for (std::size_t p = 0; p < Rows.size(); ++p) {
      if (!Accept(int(p))) continue;
      // Accept loads the filter buffer only when a filter handler runs, so the row is loaded here
      // in any case. The temporary state then makes the fields read that buffer and not the
      // current record.
      LoadFilterBuffer(int(p));
      const TDataSetState saved = SetTempState(dsFilter);
      bool match = true;
      for (std::size_t i = 0; i < fields.size() && match; ++i) {
        // A single value is compared with each listed field; an array gives one value per field,
        // in the same order.
        const Variant wanted = keyValues.IsArray() ? keyValues[i] : keyValues;
        const Variant have = fields[i]->AsVariant();
        if (options.Has(loCaseInsensitive) && wanted.IsString() && have.IsString()) {
          match = SameText(wanted.AsString(), have.AsString());
        } else {
          // Variant equality converts between types, so the text "3" finds the integer 3.
          match = have == wanted;
        }
      }
      RestoreState(saved);
      if (match) {
        // The event before scrolling runs while the old record is still current; Pos has to be set
        // before Resync, which refills the buffers around it.
        DoBeforeScroll();
        Pos = int(p);
        Resync({rmExact, rmCenter});
        DoAfterScroll();
        return true;
      }
    }
    return false;
  }

 public:
  // Looks for the id among all rows, so the bookmark of a row hidden by the filter still counts as
  // valid.
  bool BookmarkValid(const uint8_t* bookmark) override {
    int32_t id = 0;
    std::memcpy(&id, bookmark, 4);
    return FindRow(id) >= 0;
  }
  // Orders by place in Rows and not by id, because an inserted row has a high id but may stand
  // early. A null bookmark sorts after a real one, and an id that is gone has place -1 and sorts
  // before the rows.
  int CompareBookmarks(const uint8_t* a, const uint8_t* b) override {
    if (a == nullptr && b == nullptr) return 0;
    if (a == nullptr) return 1;
    if (b == nullptr) return -1;
    int32_t ia = 0, ib = 0;
    std::memcpy(&ia, a, 4);
    std::memcpy(&ib, b, 4);
    const int pa = FindRow(ia), pb = FindRow(ib);
    return pa < pb ? -1 : (pa > pb ? 1 : 0);
  }


 protected:
  // ---- buffers ----
  int BufferSize() const { return DataSize + CalcFieldsSize() + 9; }
  // The nine bytes after the calculated fields start here: row id at +0, record number at +4, flag
  // at +8. With 17 data bytes and no calculated fields these are bytes 17, 21 and 25.
  int InfoOffset() const { return DataSize + CalcFieldsSize(); }

  // The trailing parentheses zero the block, so a new buffer reads as all nulls.
  TRecordBuffer AllocRecordBuffer() override { return new uint8_t[std::size_t(BufferSize())](); }
  void FreeRecordBuffer(TRecordBuffer& buffer) override {
    delete[] buffer;
    buffer = nullptr;
  }
  int GetRecordSize() const override { return DataSize; }

  // ---- opening ----
  void InternalInitFieldDefs() override {
    FieldDefs().Clear();
    for (std::size_t i = 0; i < Columns.size(); ++i) {
      TFieldDef* def = FieldDefs().Add(Columns[i].Name, Columns[i].Type, Columns[i].Size,
                                       Columns[i].Required);
      // Numbers start at 1; the field data methods subtract 1 to index Offsets.
      def->FieldNo = int(i) + 1;
    }
  }
  void InternalOpen() override {
    FieldDefs().SetUpdated(false);
    UpdateFieldDefs();
    if (DefaultFields()) CreateFields();
    BindFields(true);
    SetBookmarkSize(4);
    // BufferSize counts the calculated fields, so both buffers are sized only after the fields are
    // created and bound.
    OldBuffer.assign(std::size_t(BufferSize()), 0);
    FilterBuffer.assign(std::size_t(BufferSize()), 0);
    Opened = true;
    Pos = -1;
    MasterActive = false;
    // The master may be active already. Its value is taken directly, because MasterChanged would
    // also call First in the middle of opening.
    if (MasterLink.Active() && !MasterLink.Fields().empty()) TakeMasterValue();
  }
  void InternalClose() override {
    BindFields(false);
    if (DefaultFields()) DestroyFields();
    Opened = false;
  }
  bool IsCursorOpen() const override { return Opened; }

  // ---- records ----
  bool Accept(int p) {
    // Decides whether a row is visible: the master value is tested first, then the filter handler,
    // so the handler sees only rows that belong to the current master.
    const Row& row = Rows[std::size_t(p)];
    if (MasterActive && !DetailField.empty()) {
      const int column = ColumnIndex(DetailField);
      std::vector<uint8_t> wanted = MasterValue;
      const int size = 1 + NativeSize(Columns[std::size_t(column)].Type, Columns[std::size_t(column)].Size);
      // Flag and value are compared as raw bytes. A null master value is all zero and so matches
      // the rows whose detail field is null.
      if (std::memcmp(row.Image.data() + Offsets[std::size_t(column)], wanted.data(), std::size_t(size)) != 0) {
        return false;
      }
    }
    if (Filtered() && OnFilterRecord()) {
      LoadFilterBuffer(p);
      // In this state RecordOfState hands out the filter buffer, so the handler's field reads see
      // row p. The former state has to come back even if the handler throws.
      const TDataSetState saved = SetTempState(dsFilter);
      bool accept = true;
      try {
        OnFilterRecord()(this, accept);
      } catch (...) {
        RestoreState(saved);
        throw;
      }
      RestoreState(saved);
      return accept;
    }
    return true;
  }

  void LoadFilterBuffer(int p) {
    // Only the data part is copied. The calculated area keeps the zeros from opening, so
    // calculated fields read as null in a filter handler and in Locate.
    std::memcpy(FilterBuffer.data(), Rows[std::size_t(p)].Image.data(), std::size_t(DataSize));
  }

  void Fill(TRecordBuffer buffer, int p) {
    const Row& row = Rows[std::size_t(p)];
    std::memcpy(buffer, row.Image.data(), std::size_t(DataSize));
    std::memcpy(buffer + InfoOffset(), &row.Id, 4);
    // Counts visible rows up to p, so numbers start at 1: with the second of three rows hidden,
    // the third gets 2. This runs the filter again over the earlier rows for each record fetched.
    const int32_t recNo = VisibleNumber(p);
    std::memcpy(buffer + InfoOffset() + 4, &recNo, 4);
    buffer[InfoOffset() + 8] = bfCurrent;
    // Comes last because the calculation reads the data already placed in the buffer.
    GetCalcFields(buffer);
  }

  int VisibleNumber(int p) {
    int number = 0;
    for (int i = 0; i <= p; ++i) {
      if (Accept(i)) ++number;
    }
    return number;
  }

  TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool /*doCheck*/) override {
    const int n = int(Rows.size());
    switch (mode) {
      case gmNext: {
        int p = Pos + 1;
        while (p < n && !Accept(p)) ++p;
        if (p >= n) {
          Pos = n;
          return grEOF;
        }
        Pos = p;
        break;
      }
      case gmPrior: {
        // Taking the smaller value keeps the start inside Rows if rows were removed while the
        // cursor stood after the end.
        int p = std::min(Pos, n) - 1;
        while (p >= 0 && !Accept(p)) --p;
        if (p < 0) {
          Pos = -1;
          return grBOF;
        }
        Pos = p;
        break;
      }
      case gmCurrent:
        if (Pos < 0) return grBOF;
        if (Pos >= n) return grEOF;
        // A current row that has become hidden is an error and not a reason to move; the caller
        // decides where to go.
        if (!Accept(Pos)) return grError;
        break;
    }
    Fill(buffer, Pos);
    return grOK;
  }

  // Stands before the first row, so the next gmNext yields the first visible one; InternalLast
  // mirrors this for gmPrior.
  void InternalFirst() override { Pos = -1; }
  void InternalLast() override { Pos = int(Rows.size()); }

  int FindRow(int32_t id) const {
    for (std::size_t i = 0; i < Rows.size(); ++i) {
      if (Rows[i].Id == id) return int(i);
    }
    return -1;
  }
  void InternalGotoBookmark(const uint8_t* bookmark) override {
    // Copied byte by byte because a bookmark need not be aligned for a 32-bit read.
    int32_t id = 0;
    std::memcpy(&id, bookmark, 4);
    const int p = FindRow(id);
    // DatabaseError throws, so Pos keeps its place when the row is gone.
    if (p < 0) DatabaseError("Record not found", this);
    Pos = p;
  }
  void InternalSetToRecord(TRecordBuffer buffer) override { InternalGotoBookmark(buffer + InfoOffset()); }
  void GetBookmarkData(TRecordBuffer buffer, uint8_t* data) const override {
    std::memcpy(data, buffer + InfoOffset(), 4);
  }
  void SetBookmarkData(TRecordBuffer buffer, const uint8_t* data) override {
    std::memcpy(buffer + InfoOffset(), data, 4);
  }
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) const override {
    return TBookmarkFlag(buffer[InfoOffset() + 8]);
  }
  void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) override {
    buffer[InfoOffset() + 8] = flag;
  }
  int GetRecNo() const override {
    CheckActive();
    TRecordBuffer buffer = ActiveBuffer();
    if (buffer == nullptr || IsEmpty()) return 0;
    int32_t recNo = 0;
    // This is the number stored when the record was fetched, not a fresh count. A buffer cleared
    // for a new record gives 0.
    std::memcpy(&recNo, buffer + InfoOffset() + 4, 4);
    return recNo;
  }
  int GetRecordCount() const override {
    CheckActive();
    int count = 0;
    // Accept may load the filter buffer and switch the state, so it cannot be const; the state is
    // restored before it returns.
    auto* self = const_cast<VectorDataSet*>(this);
    for (std::size_t i = 0; i < Rows.size(); ++i) {
      if (self->Accept(int(i))) ++count;
    }
    return count;
  }

  // ---- editing ----
  void InternalInitRecord(TRecordBuffer buffer) override {
    std::memset(buffer, 0, std::size_t(BufferSize()));
  }
  void ClearCalcFields(TRecordBuffer buffer) override {
    std::memset(buffer + DataSize, 0, std::size_t(CalcFieldsSize()));
  }
  void InternalEdit() override {
    if (FailEdit) DatabaseError("Record is locked", this);
    // Keeps the record as it was before the edit; field reads in state dsOldValue come from this
    // copy.
    std::memcpy(OldBuffer.data(), ActiveBuffer(), std::size_t(BufferSize()));
  }
  void InternalPost() override {
    // The base class goes first: if it refuses the record, the count of forced failures is not
    // used up.
    TDataSet::InternalPost();
    if (FailPosts > 0) {
      --FailPosts;
      DatabaseError("Post refused", this);
    }
    TRecordBuffer buffer = ActiveBuffer();
    if (State() == dsEdit) {
      // Only the image changes. The row keeps its id, so bookmarks to it stay good.
      std::memcpy(Rows[std::size_t(Pos)].Image.data(), buffer, std::size_t(DataSize));
      return;
    }
    Row row;
    row.Id = NextId++;
    row.Image.assign(buffer, buffer + DataSize);
    // An insert goes before the record that was current; an append to the end.
    int at = GetBookmarkFlag(buffer) == bfEOF || Pos < 0 || Pos >= int(Rows.size())
                 ? int(Rows.size())
                 : Pos;
    // With Pos 1 in three rows the new row gets index 1 and the former one moves to 2. Pos then
    // stands on the new row.
    Rows.insert(Rows.begin() + at, row);
    Pos = at;
  }
  void InternalAddRecord(TRecordBuffer buffer, bool /*append*/) override {
    Row row;
    row.Id = NextId++;
    row.Image.assign(buffer, buffer + DataSize);
    Rows.push_back(row);
    Pos = int(Rows.size()) - 1;
  }
  // Pos stays as it is and so names the row that followed, or the end if the last row was deleted,
  // which gmCurrent reports as grEOF.
  void InternalDelete() override { Rows.erase(Rows.begin() + Pos); }
  bool GetCanModify() const override { return !ReadOnlyData; }

  // ---- field data ----
  TRecordBuffer RecordOfState() {
    // Picks the buffer that field reads and writes mean at this moment. No record gives nullptr,
    // which GetFieldData reports as null.
    switch (State()) {
      case dsCalcFields: return CalcBuffer();
      case dsFilter: return FilterBuffer.data();
      case dsOldValue: return OldBuffer.data();
      default: return IsEmpty() ? nullptr : ActiveBuffer();
    }
  }

  int ColumnIndex(const std::string& name) const {
    for (std::size_t i = 0; i < Columns.size(); ++i) {
      if (SameText(Columns[i].Name, name)) return int(i);
    }
    return -1;
  }

  bool GetFieldData(TField* field, void* buffer) override {
    // A field being loaded by AddRow has no place in a record yet and reads as null.
    if (ScratchRow != nullptr && field == ScratchField) return false;
    TRecordBuffer record = RecordOfState();
    if (record == nullptr) return false;
    uint8_t* at = nullptr;
    if (field->FieldKind() == fkCalculated) {
      at = record + DataSize + field->Offset();
    } else {
      at = record + Offsets[std::size_t(field->FieldNo() - 1)];
    }
    if (at[0] == 0) return false;
    // Without a buffer the call only asks whether the value is null.
    if (buffer != nullptr) std::memcpy(buffer, at + 1, std::size_t(field->DataSize()));
    return true;
  }

  void SetFieldData(TField* field, const void* buffer) override {
    if (ScratchRow != nullptr && field == ScratchField) {
      uint8_t* at = ScratchRow->Image.data() + Offsets[std::size_t(ScratchColumn)];
      at[0] = buffer != nullptr ? 1 : 0;
      if (buffer != nullptr) std::memcpy(at + 1, buffer, std::size_t(field->DataSize()));
      return;
    }
    const TDataSetState state = State();
    if (state != dsEdit && state != dsInsert && state != dsCalcFields && state != dsSetKey) {
      DatabaseError("Not in edit mode", this);
    }
    // Read-only fields can still be filled by a calculation.
    if (field->ReadOnly && state != dsCalcFields) {
      DatabaseErrorFmt("Field '%s' cannot be modified", {field->DisplayName()});
    }
    // Runs before the record is touched, so a refused value leaves the old one standing.
    field->Validate(buffer);
    TRecordBuffer record = RecordOfState();
    uint8_t* at = field->FieldKind() == fkCalculated
                      ? record + DataSize + field->Offset()
                      : record + Offsets[std::size_t(field->FieldNo() - 1)];
    at[0] = buffer != nullptr ? 1 : 0;
    std::memset(at + 1, 0, std::size_t(field->DataSize()));
    if (buffer != nullptr) std::memcpy(at + 1, buffer, std::size_t(field->DataSize()));
    // Values set during a calculation are not edits, so no change is announced for them.
    if (state != dsCalcFields) DataEvent(deFieldChange, reinterpret_cast<intptr_t>(field));
  }

  // ---- master-detail ----
  void MasterChanged() {
    // The new value must be in place first, since First fetches through Accept, which compares
    // with it.
    TakeMasterValue();
    First();
  }
  void TakeMasterValue() {
    TField* master = MasterLink.Fields().front();
    const int column = ColumnIndex(DetailField);
    const Column& detail = Columns[std::size_t(column)];
    // Built like the detail column's slot, flag then value, so Accept can compare the two
    // directly; an integer key makes 5 bytes. Only the first link field counts, it must have the
    // detail column's native form, and DetailField must name a column by now.
    MasterValue.assign(std::size_t(1 + NativeSize(detail.Type, detail.Size)), 0);
    std::vector<uint8_t> native(std::size_t(master->DataSize()) + 1, 0);
    if (master->GetData(native.data())) {
      MasterValue[0] = 1;
      std::memcpy(MasterValue.data() + 1, native.data(), std::size_t(master->DataSize()));
    }
    MasterActive = true;
  }
  void MasterDisabled() {
    MasterActive = false;
    First();
  }

 public:
  // Counts down: 2 refuses the next two posts and lets the third through.
  int FailPosts = 0;
  bool FailEdit = false;

 private:
  std::vector<Column> Columns;
  std::vector<int> Offsets;
  int DataSize = 0;
  int Pos = -1;
  // Ids are not given out twice, so the bookmark of a deleted row cannot lead to another row.
  int32_t NextId = 1;
  bool Opened = false;
  std::vector<uint8_t> OldBuffer;
  std::vector<uint8_t> FilterBuffer;
  TMasterDataLink MasterLink;
  bool MasterActive = false;
  std::vector<uint8_t> MasterValue;
  // Set only while AddRow loads a value; the field data methods test it before anything else.
  Row* ScratchRow = nullptr;
  int ScratchColumn = 0;
  TField* ScratchField = nullptr;
};

}  // namespace vizara::framework::testing
