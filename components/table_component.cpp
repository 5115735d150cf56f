/*
 * Puts a stored table behind the data set interface: an open builds a cursor for the named table,
 * selects the index and then narrows it to the current master record. Work on a closed table runs
 * through short-lived cursors instead, inside a TDatabaseUse scope. Field and index definitions
 * are read from whichever cursor is at hand and stay valid until their updated mark is cleared by
 * a rename, an edit or a restructuring. FLoadingDefs and FClearingDefs tell the table's own
 * filling and emptying of those lists from edits by the program. Index, master link and ranges
 * depend on each other, so a switch of index lays the master range again.
 */
#include "components/table_component.h"

#include "components/database_component.h"
#include "engine/core/data_directory.h"
#include "engine/cursor/data_cursor.h"
#include "platform/db/data_source.h"
#include "platform/db/database_error.h"
#include "platform/db/field_defs.h"
#include "platform/exceptions.h"
#include "platform/strings.h"

namespace vizara::components {

using fw::DatabaseError;

namespace {

// Sets a flag for the length of a scope.
class TFlagScope {
 public:
  // The earlier value is kept instead of assuming false, because scopes nest: LoadFieldDefs holds
  // FLoadingDefs while AddFieldDefFromDescriptor takes it again, and the inner exit must leave it
  // true.
  explicit TFlagScope(bool& flag) : FFlag(flag), FSaved(flag) { flag = true; }
  ~TFlagScope() { FFlag = FSaved; }
  TFlagScope(const TFlagScope&) = delete;
  TFlagScope& operator=(const TFlagScope&) = delete;

 private:
  bool& FFlag;
  bool FSaved;
};

}  // namespace

TVIZARATable::TVIZARATable(fw::TComponent* owner)
    : TVIZARADBDataSet(owner),
      FTableFieldDefs(std::make_unique<TVIZARAFieldDefs>(this)),
      FIndexDefs(std::make_unique<TVIZARAIndexDefs>(this)),
      FMasterLink(std::make_unique<fw::TMasterDataLink>(this)) {
  // Both handlers capture a bare this pointer. The table owns the link and resets it in the
  // destructor body, so they cannot outlive the object they call.
  FMasterLink->OnMasterChange = [this](fw::TMasterDataLink*) { MasterChanged(); };
  FMasterLink->OnMasterDisable = [this](fw::TMasterDataLink*) { MasterDisabled(); };
}

TVIZARATable::~TVIZARATable() {
  Destroying();
  // Closed here: the base destructor can no longer reach this table's overrides.
  try {
    // An exception leaving a destructor would end the program, so a failed close is dropped here.
    Close();
  } catch (...) {
  }
  FMasterLink.reset();
  // The definitions tell the data set of their changes while they go away.
  FClearingDefs = true;
  // Either flag makes DefChanged return at once, before it looks at lists that are being freed.
  FLoadingDefs = true;
  FIndexDefs.reset();
  FTableFieldDefs.reset();
}

// ---------------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------------

void TVIZARATable::SetTableName(const std::string& value) {
  // While properties are being streamed in, the name is stored exactly as read: it is not split,
  // so it does not touch the database name, and no change event is sent.
  if (IsReading()) {
    FTableName = value;
    return;
  }
  const std::string name = NormalizePathDelimiters(value);
  if (name == FTableName) return;
  CheckInactive();
  // A directory in front of the name moves to the database name: directory "sales" with table
  // "orders" gives database "sales" and table "orders". The database is set first, so if that
  // raises, the old table name stays.
  if (HasPathPart(name)) {
    SetDatabaseName(ExtractFilePath(name));
    FTableName = ExtractFileName(name);
  } else {
    FTableName = name;
  }
  // Arrives at the DataEvent override, which marks both definition lists as outdated, since they
  // still describe the table of the previous name.
  DataEvent(fw::dePropertyChange, 0);
}

void TVIZARATable::SetExclusive(bool value) {
  if (value == FExclusive) return;
  CheckInactive();
  FExclusive = value;
}

void TVIZARATable::SetReadOnly(bool value) {
  if (value == FReadOnly) return;
  CheckInactive();
  FReadOnly = value;
}

bool TVIZARATable::GetCanModify() const { return TVIZARADBDataSet::GetCanModify() && !FReadOnly; }

void TVIZARATable::SetIndexName(const std::string& value) { SetIndex(value, false); }

// Index name and index fields share one text and one flag, so setting either property replaces the
// other. An empty field list is passed with the flag false, which makes clearing through either
// property end in the same state.
void TVIZARATable::SetIndexFieldNames(const std::string& value) { SetIndex(value, !value.empty()); }

fw::TDataSource* TVIZARATable::MasterSource() const {
  return FMasterLink != nullptr ? FMasterLink->DataSource() : nullptr;
}

void TVIZARATable::SetMasterSource(fw::TDataSource* value) {
  // Refuses a source that already depends on this table, directly or through other data sets,
  // before the link is touched; the old master stays in force.
  if (value != nullptr && IsLinkedTo(value)) {
    DatabaseError("Circular data links are not allowed", this);
  }
  FMasterLink->SetDataSource(value);
}

const std::string& TVIZARATable::MasterFields() const {
  // The function returns a reference, so the answer for a missing link needs a string that
  // outlives the call.
  static const std::string none;
  return FMasterLink != nullptr ? FMasterLink->FieldNames() : none;
}

void TVIZARATable::SetMasterFields(const std::string& value) { FMasterLink->SetFieldNames(value); }

void TVIZARATable::SetFieldDefs(TVIZARAFieldDefs* value) { FTableFieldDefs->Assign(value); }

void TVIZARATable::SetIndexDefs(TVIZARAIndexDefs* value) { FIndexDefs->Assign(value); }

void TVIZARATable::DefChanged(fw::TPersistent* sender) {
  if (FLoadingDefs || FClearingDefs) return;
  // The cast below relies on this test: just the table's two own lists get past it.
  if (sender != FTableFieldDefs.get() && sender != FIndexDefs.get()) return;
  StoreDefs = true;
  // Edited definitions no longer describe the stored table: the next refresh reads
  // them from it again.
  static_cast<fw::TDefCollection*>(sender)->SetUpdated(false);
}

void TVIZARATable::DataEvent(fw::TDataEvent event, intptr_t info) {
  // The definitions are gone once the destructor has freed them.
  if (event == fw::dePropertyChange && FTableFieldDefs != nullptr && FIndexDefs != nullptr) {
    // The lists are only marked here, not read again; the cost of reading falls on the next update
    // that needs them.
    FTableFieldDefs->SetUpdated(false);
    FIndexDefs->SetUpdated(false);
  }
  TVIZARADBDataSet::DataEvent(event, info);
}

// ---------------------------------------------------------------------------------
// Opening and closing
// ---------------------------------------------------------------------------------

TDataCursor* TVIZARATable::CreateHandle() {
  if (FTableName.empty()) DatabaseError("Missing table name", this);
  PrepareDesignTimeMemoryTable(true);
  // Makes the index lookup below read the indexes of the table now being opened instead of
  // trusting a list from an earlier open.
  FIndexDefs->SetUpdated(false);
  TDataCursor* cursor = OpenTableCursor();
  // Definitions read while the handle is being made come from this cursor: a second
  // cursor could not open a table opened exclusively.
  FOpeningCursor = cursor;
  try {
    const std::string name = ResolveIndexName(FIndexText, FIndexAreFields);
    if (!name.empty()) cursor->SetIndexName(name);
  } catch (...) {
    // Cleared before the cursor is deleted, so no definition read can pick up a dead pointer. The
    // cursor is not yet the table's handle, so CloseTemporaryCursor really closes and deletes it.
    FOpeningCursor = nullptr;
    CloseTemporaryCursor(cursor);
    throw;
  }
  FOpeningCursor = nullptr;
  return cursor;
}

TDataCursor* TVIZARATable::OpenTableCursor() {
  TDataCursor* cursor = NewTableCursor(FTableName, FExclusive, FReadOnly, true);
  // Takes over the mode the cursor reports, which need not be the one asked for, so that
  // GetCanModify follows the real state of the open table.
  FReadOnly = cursor->ReadOnly;
  return cursor;
}

void TVIZARATable::CursorOpened() {
  // The returned name is dropped, as CreateHandle has already selected the index; with an index
  // set, the call leaves the index list updated. The master range follows because it is laid on
  // the key fields of that index.
  ResolveIndexName(FIndexText, FIndexAreFields);
  ApplyMasterLink();
}

void TVIZARATable::DestroyHandle() {
  // The handle goes first: a design-time in-memory table is deleted through an exclusive cursor,
  // which a handle still holding the table would block.
  TVIZARADBDataSet::DestroyHandle();
  PrepareDesignTimeMemoryTable(false);
}

void TVIZARATable::PrepareDesignTimeMemoryTable(bool opening) {
  // Lets a designer open an in-memory table that no program has created: it is built from the
  // field definitions before the open and deleted after the close. At run time, or with a database
  // that is not in memory, nothing happens.
  if (!IsDesigning()) return;
  TDataDirectory* directory = Database() != nullptr ? Database()->Handle() : nullptr;
  if (directory == nullptr || !directory->IsMemory()) return;
  if (opening) {
    if (FTableFieldDefs->Count() == 0) {
      throw Exception("You must define at least one field before you can open an in-memory "
                      "table at design-time");
    }
    // Errors of creation are dropped, and CreateHandle goes on to OpenTableCursor in either case.
    // A table that is already there is used as it stands.
    try {
      if (!Exists()) CreateTable();
    } catch (...) {
    }
  } else {
    try {
      if (Exists()) DeleteTable();
    } catch (...) {
    }
  }
}

// ---------------------------------------------------------------------------------
// Existence, temporary cursors and table operations
// ---------------------------------------------------------------------------------

bool TVIZARATable::Exists() {
  // An open table answers without asking the directory. Otherwise the database use is taken before
  // the directory pointer is read, and a missing name or directory counts as "does not exist"
  // rather than as an error.
  if (Active()) return true;
  if (FTableName.empty()) return false;
  TDatabaseUse use(*this, kReasonTableOperation);
  TDataDirectory* directory = Database() != nullptr ? Database()->Handle() : nullptr;
  return directory != nullptr && directory->TableExists(FTableName, false, false);
}

TDataCursor* TVIZARATable::OpenTemporaryCursor(bool open, bool exclusive) {
  // With open false the cursor is only made and bound to the name. DeleteTable needs that form,
  // since the table it removes must not be held open.
  return NewTableCursor(FTableName, exclusive, FReadOnly, open);
}

void TVIZARATable::CloseTemporaryCursor(TDataCursor*& cursor) {
  // The table's own handle passes through untouched, so callers can hand back whatever cursor they
  // worked with and need not remember where it came from.
  if (cursor == nullptr || cursor == Handle()) return;
  TDataCursor* closing = cursor;
  // The caller's pointer is cleared before anything can raise, and the object is deleted on both
  // paths, so a failed close neither leaks the cursor nor leaves a dangling pointer behind.
  cursor = nullptr;
  try {
    closing->CloseCursor(true);
  } catch (...) {
    delete closing;
    throw;
  }
  delete closing;
}

void TVIZARATable::DeleteTable() {
  CheckInactive();
  TDatabaseUse use(*this, kReasonTableOperation);
  TDataCursor* cursor = OpenTemporaryCursor(false, true);
  try {
    cursor->DeleteTable();
  } catch (...) {
    CloseTemporaryCursor(cursor);
    throw;
  }
  CloseTemporaryCursor(cursor);
}

void TVIZARATable::WithTransferCursor(const std::function<void(TDataCursor&)>& transfer) {
  TDatabaseUse use(*this, kReasonTableOperation);
  // An open table transfers through its own cursor; a closed one gets a temporary, shared cursor
  // for this call. The import, export and stream methods all run through here and leave the
  // closing to it.
  TDataCursor* cursor = Handle() != nullptr ? Handle() : OpenTemporaryCursor(true, false);
  try {
    transfer(*cursor);
  } catch (...) {
    CloseTemporaryCursor(cursor);
    throw;
  }
  CloseTemporaryCursor(cursor);
}

void TVIZARATable::ImportTable(const std::string& fileName, char delimiter,
                               bool firstLineFieldNames, const fw::TStrings* fieldNames,
                               const std::string& dateFormat, const std::string& timeFormat,
                               char decimalSeparator) {
  WithTransferCursor([&](TDataCursor& cursor) {
    ImportIntoCursor(cursor, fileName, delimiter, firstLineFieldNames, fieldNames, dateFormat,
                     timeFormat, decimalSeparator);
  });
}

void TVIZARATable::ExportTable(const std::string& fileName, char delimiter,
                               bool writeFieldNames, const fw::TStrings* fieldNames,
                               const std::string& dateFormat, const std::string& timeFormat,
                               char decimalSeparator) {
  WithTransferCursor([&](TDataCursor& cursor) {
    ExportFromCursor(cursor, fileName, delimiter, writeFieldNames, fieldNames, dateFormat,
                     timeFormat, decimalSeparator);
  });
}

void TVIZARATable::LoadFromStream(fw::TStream& stream) {
  WithTransferCursor([&](TDataCursor& cursor) { LoadCursorFromStream(cursor, stream); });
}

void TVIZARATable::SaveToStream(fw::TStream& stream) {
  WithTransferCursor([&](TDataCursor& cursor) { SaveCursorToStream(cursor, stream); });
}

TTableParams TVIZARATable::MakeParams(int32_t localeID, uint16_t userMajorVersion,
                                      uint16_t userMinorVersion, bool encrypted,
                                      const std::string& password, const std::string& description,
                                      int32_t indexPageSize, int32_t blobBlockSize,
                                      int32_t lastAutoIncValue, const std::string& textIndexFields,
                                      const fw::TStrings* textIndexStopWords,
                                      const std::string& textIndexSpaceChars,
                                      const std::string& textIndexIncludeChars) const {
  // CreateTable and AlterTable both build their parameters here. Several neighbouring arguments
  // share a type, such as the page size, block size and last auto-increment value, so a change of
  // order must be made in both callers as well.
  TTableParams params;
  params.LocaleID = localeID;
  params.UserMajorVersion = userMajorVersion;
  params.UserMinorVersion = userMinorVersion;
  params.Encrypted = encrypted;
  params.Password = password;
  params.Description = description;
  params.IndexPageSize = indexPageSize;
  params.BlobBlockSize = blobBlockSize;
  params.LastAutoIncValue = lastAutoIncValue;
  params.TextIndexFields = textIndexFields;
  params.TextIndexStopWords = textIndexStopWords;
  params.TextIndexSpaceChars = textIndexSpaceChars;
  params.TextIndexIncludeChars = textIndexIncludeChars;
  return params;
}

void TVIZARATable::CreateTable(int32_t localeID, uint16_t userMajorVersion,
                               uint16_t userMinorVersion, bool encrypted,
                               const std::string& password, const std::string& description,
                               int32_t indexPageSize, int32_t blobBlockSize,
                               int32_t lastAutoIncValue, const std::string& textIndexFields,
                               const fw::TStrings* textIndexStopWords,
                               const std::string& textIndexSpaceChars,
                               const std::string& textIndexIncludeChars) {
  CheckInactive();
  FieldDefsFromFields();
  if (FTableName.empty()) DatabaseError("Missing table name", this);
  const TTableParams params =
      MakeParams(localeID, userMajorVersion, userMinorVersion, encrypted, password, description,
                 indexPageSize, blobBlockSize, lastAutoIncValue, textIndexFields,
                 textIndexStopWords, textIndexSpaceChars, textIndexIncludeChars);
  TDatabaseUse use(*this, kReasonTableOperation);
  // Read-only is passed as false whatever FReadOnly says, because creation writes. The cursor is
  // declared after the database use and is therefore destroyed before it, also when an exception
  // passes through.
  std::unique_ptr<TDataCursor> cursor(NewTableCursor(FTableName, true, false, false));
  CreateTableFromDefs(*cursor, *FTableFieldDefs, *FIndexDefs, params);
}

void TVIZARATable::AlterTable(int32_t localeID, uint16_t userMajorVersion,
                              uint16_t userMinorVersion, bool encrypted,
                              const std::string& password, const std::string& description,
                              int32_t indexPageSize, int32_t blobBlockSize,
                              int32_t lastAutoIncValue, const std::string& textIndexFields,
                              const fw::TStrings* textIndexStopWords,
                              const std::string& textIndexSpaceChars,
                              const std::string& textIndexIncludeChars, bool suppressBackups) {
  CheckInactive();
  FieldDefsFromFields();
  if (FTableName.empty()) DatabaseError("Missing table name", this);
  const TTableParams params =
      MakeParams(localeID, userMajorVersion, userMinorVersion, encrypted, password, description,
                 indexPageSize, blobBlockSize, lastAutoIncValue, textIndexFields,
                 textIndexStopWords, textIndexSpaceChars, textIndexIncludeChars);
  TDatabaseUse use(*this, kReasonTableOperation);
  std::unique_ptr<TDataCursor> cursor(NewTableCursor(FTableName, true, FReadOnly, false));
  // The adapters are registered in every case; the two bool arguments of the call below tell
  // whether the program has assigned a handler behind each of them.
  cursor->SetProgressCallback(this, &TVIZARADataSet::AlterProgressAdapter);
  cursor->SetDataLostCallback(this, &TVIZARADataSet::DataLostAdapter);
  AlterTableFromDefs(*cursor, *FTableFieldDefs, *FIndexDefs, params, suppressBackups,
                     bool(OnAlterProgress), bool(OnDataLost));
  // The table numbers its fields by position now. The definitions follow, so that a
  // further restructuring from them continues the right fields instead of moving
  // values into their neighbours; their next refresh reads them from the table.
  for (int i = 0; i < FTableFieldDefs->Count(); ++i) FTableFieldDefs->Items(i)->FieldNo = i + 1;
  // If a second definition had been removed, numbers 1, 3, 4 have now become 1, 2, 3. The marks
  // are cleared only after the restructuring succeeded; when it raises, definitions and numbers
  // stay as the program left them.
  FTableFieldDefs->SetUpdated(false);
  FIndexDefs->SetUpdated(false);
}

// ---------------------------------------------------------------------------------
// Definitions
// ---------------------------------------------------------------------------------

TDataCursor* TVIZARATable::DefinitionCursor() {
  // Prefers the open handle, then the cursor CreateHandle is still preparing, and only then opens
  // a temporary one. Each call needs a matching ReleaseDefinitionCursor, which closes just the
  // last kind.
  if (Handle() != nullptr) return Handle();
  if (FOpeningCursor != nullptr) return FOpeningCursor;
  return OpenTemporaryCursor(true, false);
}

void TVIZARATable::ReleaseDefinitionCursor(TDataCursor*& cursor) {
  // A borrowed cursor is only let go here, since CreateHandle still owns it. Outside an open
  // FOpeningCursor is null, so the test then matches nothing but a null cursor.
  if (cursor == FOpeningCursor) {
    cursor = nullptr;
    return;
  }
  CloseTemporaryCursor(cursor);
}

void TVIZARATable::InitFieldDefs() {
  TDatabaseUse use(*this, kReasonFieldDefs);
  if (FTableName.empty()) DatabaseError("Missing table name", this);
  TDataCursor* cursor = DefinitionCursor();
  try {
    LoadFieldDefs(*cursor);
  } catch (...) {
    ReleaseDefinitionCursor(cursor);
    throw;
  }
  ReleaseDefinitionCursor(cursor);
}

void TVIZARATable::LoadFieldDefs(TDataCursor& cursor) {
  // Without the flag DefChanged would take each added definition for an edit, set StoreDefs and
  // mark the list outdated while it is being filled.
  TFlagScope loading(FLoadingDefs);
  ClearFieldDefs();
  // Field numbers start at 1 and count hidden fields too, though those get no definition: with
  // three fields and the second hidden, the calls below carry 1 and 3, not 1 and 2.
  for (int32_t n = 1; n <= int32_t(cursor.FieldCount); ++n) {
    const FieldDescriptor& descriptor = cursor.GetFieldDef(n);
    if (descriptor.Hidden != 0) continue;
    const FieldDescriptorImage image = EncodeFieldDescriptor(descriptor);
    AddFieldDefFromDescriptor(DescriptorToFieldDef(image.data()), n);
  }
  // Set last, so an exception on the way does not mark a half-filled list as complete.
  FTableFieldDefs->SetUpdated(true);
}

void TVIZARATable::ClearFieldDefs() {
  // Fields are held twice, in the base class's list and in the table's own, which also carries
  // limits, descriptions and compression. Both are emptied together so they cannot describe
  // different tables.
  TFlagScope clearing(FClearingDefs);
  TVIZARADBDataSet::ClearFieldDefs();
  FTableFieldDefs->Clear();
}

void TVIZARATable::AddFieldDefFromDescriptor(const TFieldDefValues& values, int fieldNo) {
  TVIZARADBDataSet::AddFieldDefFromDescriptor(values, fieldNo);
  // A field of unknown type is handed to the base class but gets no entry in the table's own list.
  if (values.DataType == fw::ftUnknown) return;
  TFlagScope loading(FLoadingDefs);
  FTableFieldDefs->BeginUpdate();
  try {
    FTableFieldDefs->Add(values.FieldNo, values.Name, values.DataType, values.Size,
                         values.Required, values.DefaultValue, values.MinValue, values.MaxValue,
                         values.Description, values.CharCase, values.Compression);
  } catch (...) {
    FTableFieldDefs->EndUpdate();
    throw;
  }
  FTableFieldDefs->EndUpdate();
}

void TVIZARATable::UpdateIndexDefs() {
  if (FIndexDefs->Updated()) return;
  TDatabaseUse use(*this, kReasonIndexDefs);
  // The field definitions must be current first: the index reader is given them to relate each
  // index to its fields.
  FTableFieldDefs->Update();
  TDataCursor* cursor = DefinitionCursor();
  try {
    TFlagScope loading(FLoadingDefs);
    ReadIndexDefs(*cursor, *FTableFieldDefs, *FIndexDefs);
  } catch (...) {
    ReleaseDefinitionCursor(cursor);
    throw;
  }
  ReleaseDefinitionCursor(cursor);
  // Set only after a complete read. The test at the top then turns further calls into no-ops until
  // something clears the mark.
  FIndexDefs->SetUpdated(true);
}

void TVIZARATable::FieldDefsFromFields() {
  // Definitions are taken from the first source that has any: those already present, then the data
  // fields the program set up itself, then the base class's definitions.
  if (FTableFieldDefs->Count() > 0) return;
  if (!DefaultFields()) {
    for (fw::TField* field : Fields()) {
      // Calculated and lookup fields have no column in the table, so they must not become part of
      // its structure.
      if (field->FieldKind() != fw::fkData) continue;
      FTableFieldDefs->Add(field->FieldNo(), field->FieldName(), field->DataType(), field->Size(),
                           field->Required);
    }
  }
  if (FTableFieldDefs->Count() > 0) return;
  fw::TFieldDefs& platformDefs = TVIZARADBDataSet::FieldDefs();
  for (int i = 0; i < platformDefs.Count(); ++i) {
    FTableFieldDefs->AddFieldDef()->Assign(platformDefs.Items(i));
  }
}

void TVIZARATable::IndexDefToDescriptor(uint8_t* descriptor, const std::string& name,
                                        const std::string& fields, TIndexOptions options,
                                        const std::string& descFields,
                                        TIndexCompression compression, bool textIndex) const {
  // The namespace is needed: inside the class the bare name would find this method, not the free
  // function that does the work.
  components::IndexDefToDescriptor(descriptor, name, fields, options, descFields, compression,
                                   textIndex, *FTableFieldDefs);
}

TIndexDefValues TVIZARATable::DescriptorToIndexDef(const uint8_t* descriptor, int slot) const {
  return components::DescriptorToIndexDef(descriptor, slot, *FTableFieldDefs);
}

void TVIZARATable::AddIndexDefFromValues(const std::string& name, const std::string& fields,
                                         TIndexCompression compression,
                                         const std::string& descFields, TIndexOptions options) {
  components::AddIndexDefFromValues(*FIndexDefs,
                                    TIndexDefValues{name, fields, descFields, options, compression});
}

// ---------------------------------------------------------------------------------
// Current index
// ---------------------------------------------------------------------------------

void TVIZARATable::SetIndex(const std::string& text, bool areFields) {
  // An edit in progress is finished before the order changes under it. This happens even when the
  // new value turns out to equal the old one.
  if (Active()) CheckBrowseMode();
  if (text == FIndexText && areFields == FIndexAreFields) return;
  if (Active()) {
    // On an open table the switch comes before the properties are stored, so an index that cannot
    // be resolved or selected leaves the old values standing. The master range is applied again
    // because the key fields under it have changed.
    SwitchIndex(ResolveIndexName(text, areFields));
    ApplyMasterLink();
  }
  FIndexText = text;
  FIndexAreFields = areFields;
  if (Active()) Resync({});
}

std::string TVIZARATable::ResolveIndexName(const std::string& text, bool areFields) {
  // Empty text stands for no index and needs no definitions. A field list is translated to the
  // name of a matching index, while a plain name is returned as it is and left for the cursor to
  // judge.
  if (text.empty()) return {};
  FIndexDefs->Update();
  if (areFields) return FIndexDefs->FindIndexForFields(text)->Name();
  return text;
}

// ---------------------------------------------------------------------------------
// Provider support
// ---------------------------------------------------------------------------------

void TVIZARATable::PSSetCommandText(const std::string& text) {
  if (!text.empty()) SetTableName(text);
}

std::unique_ptr<fw::TIndexDefs> TVIZARATable::PSGetIndexDefs(TIndexOptions kinds) {
  FIndexDefs->Update();
  // The definitions are first copied into the platform's own type, so that the filter compares
  // option sets of one kind.
  fw::TIndexDefs all(nullptr);
  for (int i = 0; i < FIndexDefs->Count(); ++i) all.AddIndexDef()->Assign(FIndexDefs->Items(i));
  auto selected = std::make_unique<fw::TIndexDefs>(nullptr);
  for (int i = 0; i < all.Count(); ++i) {
    // An empty set selects every index. Otherwise one shared option is enough: asking for primary
    // and unique also returns an index that is only unique.
    if (kinds.Empty() || !(kinds * all.Items(i)->Options).Empty()) {
      selected->AddIndexDef()->Assign(all.Items(i));
    }
  }
  return selected;
}

TVIZARAIndexDef* TVIZARATable::FindUsableIndexDef(fw::TIndexOption option) {
  for (int i = 0; i < FIndexDefs->Count(); ++i) {
    TVIZARAIndexDef* def = FIndexDefs->Items(i);
    if (!def->Options().Has(option)) continue;
    try {
      // The list itself is not used. The call raises when an index field has no field object in
      // the data set, and such an index is passed over.
      GetFieldList(def->Fields());
      return def;
    } catch (const Exception&) {
    }
  }
  return nullptr;
}

std::unique_ptr<fw::TIndexDef> TVIZARATable::PSGetDefaultOrder() {
  // The current index wins if its fields are all present; otherwise the first usable primary index
  // is taken, then the first usable unique one, and null if there is none. The caller owns a copy,
  // so a later refresh of the definitions does not affect it.
  FIndexDefs->Update();
  TVIZARAIndexDef* order = nullptr;
  try {
    if (!IndexName().empty()) {
      order = FIndexDefs->Find(IndexName());
    } else if (!IndexFieldNames().empty()) {
      order = FIndexDefs->GetIndexForFields(IndexFieldNames(), false);
    }
    if (order != nullptr) GetFieldList(order->Fields());
  } catch (const Exception&) {
    order = nullptr;
  }
  if (order == nullptr) order = FindUsableIndexDef(fw::ixPrimary);
  if (order == nullptr) order = FindUsableIndexDef(fw::ixUnique);
  if (order == nullptr) return nullptr;
  auto copy = std::make_unique<fw::TIndexDef>(nullptr);
  copy->Assign(order);
  return copy;
}

std::string TVIZARATable::PSGetKeyFields() {
  if (!Exists()) return {};
  FIndexDefs->Update();
  for (int i = 0; i < FIndexDefs->Count(); ++i) {
    TVIZARAIndexDef* def = FIndexDefs->Items(i);
    if (!def->Options().Has(fw::ixUnique)) continue;
    // Without field objects there is nothing to check against, so the first unique index is taken.
    // Otherwise the first one whose fields all exist wins, and an empty result means no key was
    // found.
    if (FieldCount() == 0) return def->Fields();
    try {
      GetFieldList(def->Fields());
      return def->Fields();
    } catch (const Exception&) {
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------
// Master-detail
// ---------------------------------------------------------------------------------

void TVIZARATable::ApplyMasterLink() {
  // Neither ends an edit nor moves to a record, because it runs inside an open or an index switch,
  // and SetIndex resynchronizes by itself afterwards.
  if (!FMasterLink->Active() || FMasterLink->Fields().empty()) return;
  TVIZARADBDataSet::SetLinkRanges(FMasterLink->Fields());
  TVIZARADBDataSet::ApplyRange();
}

void TVIZARATable::MasterChanged() {
  // A pending detail edit belongs to the previous master record and must be finished before the
  // range moves to the next one.
  CheckBrowseMode();
  TVIZARADBDataSet::SetLinkRanges(FMasterLink->Fields());
  if (TVIZARADBDataSet::ApplyRange()) First();
}

void TVIZARATable::MasterDisabled() { CancelRange(); }

// Field values assigned after this call go into the start of the range, and after SetRangeEnd into
// its end; ApplyRange then puts both into force. PSSetParams follows the same order.
void TVIZARATable::SetRangeStart() { EditKeyBuffer(kRangeStart, true); }

void TVIZARATable::SetRangeEnd() { EditKeyBuffer(kRangeEnd, true); }

void TVIZARATable::ApplyRange() {
  CheckBrowseMode();
  if (TVIZARADBDataSet::ApplyRange()) First();
}

void TVIZARATable::SetLinkRanges() { TVIZARADBDataSet::SetLinkRanges(FMasterLink->Fields()); }

void TVIZARATable::SaveFilterAndRangeState() {
  TVIZARADBDataSet::SaveFilterAndRangeState();
  FSavedMasterFields = MasterFields();
  FSavedMasterSource = MasterSource();
  // Detached last, after the source has been noted. From here on, moves of the master no longer
  // disturb the range until the state is restored.
  FMasterLink->SetDataSource(nullptr);
}

void TVIZARATable::RestoreFilterAndRangeState() {
  TVIZARADBDataSet::RestoreFilterAndRangeState();
  // The field names go in before the source, so the link is already complete when it is connected
  // again.
  SetMasterFields(FSavedMasterFields);
  SetMasterSource(FSavedMasterSource);
}

void TVIZARATable::AssignKeyParams(const TVIZARAParams& params) {
  for (int i = 0; i < params.Count(); ++i) {
    TVIZARAParam* param = params.Items(i);
    // A nameless parameter goes by position, a named one by field: the nameless parameter at index
    // 1 fills the second key field, whatever the first one was called.
    fw::TField* field = param->Name().empty() ? GetKeyField(i) : FieldByName(param->Name());
    field->SetValue(param->Value());
  }
}

void TVIZARATable::PSSetParams(const TVIZARAParams* params) {
  if (params != nullptr && params->Count() > 0) {
    // The table must be open, as the key buffers and key fields belong to its cursor. The same
    // values go into both ends, so a single parameter of 5 gives the range 5 to 5, the records
    // whose key equals 5.
    Open();
    SetRangeStart();
    AssignKeyParams(*params);
    SetRangeEnd();
    AssignKeyParams(*params);
    CheckBrowseMode();
    TVIZARADBDataSet::ApplyRange();
    First();
  } else if (Active()) {
    // No parameters means no restriction, so a range left by an earlier call is removed.
    CancelRange();
  }
  PSReset();
}

void TVIZARATable::CancelRange() {
  CheckBrowseMode();
  // The cursor is first brought to the current record, so that once the range is gone the
  // resynchronization finds that same record again.
  UpdateCursorPos();
  if (ResetRange()) Resync({});
}

void TVIZARATable::DoOnNewRecord() {
  if (FMasterLink->Active()) {
    const std::vector<fw::TField*>& master = FMasterLink->Fields();
    // Links a new detail record to its master by copying the master values into the key fields in
    // index order. The shorter side sets the limit: two master fields over a one-field key copy
    // one value. The base version runs afterwards and sees the values in place.
    for (std::size_t i = 0; i < master.size() && int(i) < KeyFieldCount(); ++i) {
      GetKeyField(int(i))->SetValue(master[i]->Value());
    }
  }
  TVIZARADBDataSet::DoOnNewRecord();
}

void TVIZARATable::GetDetailLinkFields(std::vector<fw::TField*>& masterFields,
                                       std::vector<fw::TField*>& detailFields) {
  // Emptied first, so a table without a master reports two empty lists instead of the caller's old
  // content.
  masterFields.clear();
  detailFields.clear();
  fw::TDataSource* source = MasterSource();
  if (source == nullptr || source->DataSet() == nullptr || MasterFields().empty()) return;
  masterFields = source->DataSet()->GetFieldList(MasterFields());
  FIndexDefs->Update();
  // The detail side follows the index in force, by name or by fields, and falls back to the
  // primary index when neither property is set. If none is found, the detail list stays empty
  // although the master list is filled.
  const TVIZARAIndexDef* index = nullptr;
  if (!IndexName().empty()) {
    index = FIndexDefs->Find(IndexName());
  } else if (!IndexFieldNames().empty()) {
    index = FIndexDefs->GetIndexForFields(IndexFieldNames(), false);
  } else {
    for (int i = 0; i < FIndexDefs->Count() && index == nullptr; ++i) {
      if (FIndexDefs->Items(i)->Options().Has(fw::ixPrimary)) index = FIndexDefs->Items(i);
    }
  }
  if (index != nullptr) detailFields = GetFieldList(index->Fields());
}

}  // namespace vizara::components
