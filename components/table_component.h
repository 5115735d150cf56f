// TVIZARATable: one table of a database as a data set. It names the table, opens it
// through an engine cursor with the chosen exclusivity and read-only mode, selects the
// current index by name or by fields, follows a master data set, tells whether the
// table exists, and carries the table's field and index definitions, from which it
// creates and restructures the table (table_structure.h).
//
// Operations that need the table while the data set may be closed (definitions,
// existence, structure) hold the database for their reason and work on the data
// set's own cursor when it is open, else on a temporary cursor freed within the call.
//
// REQUIRES: one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/db_data_set.h"
#include "components/field_index_defs.h"
#include "components/params.h"
#include "components/table_structure.h"

namespace vizara::framework {
class TDataSource;
class TMasterDataLink;
class TStrings;
}  // namespace vizara::framework

namespace vizara::components {

class TVIZARATable : public TVIZARADBDataSet {
 public:
  explicit TVIZARATable(fw::TComponent* owner);
  ~TVIZARATable() override;

  // ---- published ----
  const std::string& TableName() const { return FTableName; }
  // A name with a path part moves that part into DatabaseName.
  void SetTableName(const std::string& value);
  bool Exclusive() const { return FExclusive; }
  void SetExclusive(bool value);
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool value);
  // IndexName and IndexFieldNames share one stored text: each reads empty while the
  // other one was set last.
  std::string IndexName() const { return FIndexAreFields ? std::string() : FIndexText; }
  void SetIndexName(const std::string& value);
  std::string IndexFieldNames() const { return FIndexAreFields ? FIndexText : std::string(); }
  void SetIndexFieldNames(const std::string& value);
  fw::TDataSource* MasterSource() const;
  // Raises "Circular data links are not allowed" for a source linked to this table.
  void SetMasterSource(fw::TDataSource* value);
  const std::string& MasterFields() const;
  void SetMasterFields(const std::string& value);
  // The table's own definitions; they hide the framework's field definitions, which
  // the framework keeps using for the fields.
  TVIZARAFieldDefs& FieldDefs() { return *FTableFieldDefs; }
  void SetFieldDefs(TVIZARAFieldDefs* value);
  TVIZARAIndexDefs& IndexDefs() { return *FIndexDefs; }
  void SetIndexDefs(TVIZARAIndexDefs* value);
  bool StoreDefs = false;
  bool IsFieldDefsStored() const { return StoreDefs && FTableFieldDefs->Count() > 0; }
  bool IsIndexDefsStored() const { return StoreDefs && FIndexDefs->Count() > 0; }
  std::string EngineVersion() const { return kComponentEngineVersion; }
  void SetEngineVersion(const std::string&) {}

  // ---- the table ----
  bool Exists();
  void DeleteTable();
  // The table parameters of a creation, with the values the component uses for its
  // own creations as defaults.
  void CreateTable(int32_t localeID = 0, uint16_t userMajorVersion = 1,
                   uint16_t userMinorVersion = 0, bool encrypted = false,
                   const std::string& password = "", const std::string& description = "",
                   int32_t indexPageSize = 4096, int32_t blobBlockSize = 512,
                   int32_t lastAutoIncValue = -1, const std::string& textIndexFields = "",
                   const fw::TStrings* textIndexStopWords = nullptr,
                   const std::string& textIndexSpaceChars = "",
                   const std::string& textIndexIncludeChars = "");
  // The same parameters and suppressBackups: without it the previous table files stay
  // as backup files. A last auto-increment value of -1 keeps the table's counter.
  // Definitions without a number (0) are new fields; the others continue the table's
  // fields of their numbers. Afterwards the definitions carry the table's new
  // numbers, their positions.
  void AlterTable(int32_t localeID = 0, uint16_t userMajorVersion = 1,
                  uint16_t userMinorVersion = 0, bool encrypted = false,
                  const std::string& password = "", const std::string& description = "",
                  int32_t indexPageSize = 4096, int32_t blobBlockSize = 512,
                  int32_t lastAutoIncValue = -1, const std::string& textIndexFields = "",
                  const fw::TStrings* textIndexStopWords = nullptr,
                  const std::string& textIndexSpaceChars = "",
                  const std::string& textIndexIncludeChars = "", bool suppressBackups = false);

  // ---- definitions ----
  void UpdateIndexDefs() override;
  void DefChanged(fw::TPersistent* sender) override;
  void DataEvent(fw::TDataEvent event, intptr_t info) override;
  // Fills an empty FieldDefs from the persistent data fields, else from the
  // framework's field definitions.
  void FieldDefsFromFields();
  // The definition conversions with this table's field definitions.
  static void FieldDefToDescriptor(uint8_t* descriptor, const std::string& name, int32_t fieldNo,
                                   uint8_t compression, TFieldCharCase charCase,
                                   const std::string& description, const std::string& maxValue,
                                   const std::string& minValue, const std::string& defaultValue,
                                   bool required, int32_t size, TFieldType dataType) {
    components::FieldDefToDescriptor(descriptor, name, fieldNo, compression, charCase,
                                     description, maxValue, minValue, defaultValue, required,
                                     size, dataType);
  }
  void IndexDefToDescriptor(uint8_t* descriptor, const std::string& name,
                            const std::string& fields, TIndexOptions options,
                            const std::string& descFields, TIndexCompression compression,
                            bool textIndex) const;
  TIndexDefValues DescriptorToIndexDef(const uint8_t* descriptor, int slot) const;
  void AddIndexDefFromValues(const std::string& name, const std::string& fields,
                             TIndexCompression compression, const std::string& descFields,
                             TIndexOptions options);

  // ---- transfer (on the open table's cursor, else on one opened for the call) ----
  void ImportTable(const std::string& fileName, char delimiter, bool firstLineFieldNames,
                   const fw::TStrings* fieldNames, const std::string& dateFormat,
                   const std::string& timeFormat, char decimalSeparator) override;
  void ExportTable(const std::string& fileName, char delimiter, bool writeFieldNames,
                   const fw::TStrings* fieldNames, const std::string& dateFormat,
                   const std::string& timeFormat, char decimalSeparator) override;
  void LoadFromStream(fw::TStream& stream) override;
  void SaveToStream(fw::TStream& stream) override;

  // ---- temporary cursors (need a database reason held) ----
  TDataCursor* OpenTemporaryCursor(bool open, bool exclusive);
  // Closes and frees a temporary cursor; the data set's own cursor is left alone.
  void CloseTemporaryCursor(TDataCursor*& cursor);

  // ---- provider support ----
  std::string PSGetTableName() const { return FTableName; }
  // A non-empty text names the table.
  void PSSetCommandText(const std::string& text);
  // Copies of the index definitions having one of the options (all for none).
  std::unique_ptr<fw::TIndexDefs> PSGetIndexDefs(TIndexOptions kinds);
  // A copy of the index that orders the rows (the current one, else the primary,
  // else a unique one, each only when its fields are fields of the data set); none
  // when there is no such index.
  std::unique_ptr<fw::TIndexDef> PSGetDefaultOrder();
  // The fields of the first unique index whose fields are all fields of the data set.
  std::string PSGetKeyFields();

  // ---- ranges and master-detail ----
  // Edit the start and end of a range (cleared) in the set-key state.
  void SetRangeStart();
  void SetRangeEnd();
  // Applies the range and goes to the first record when it changed anything.
  void ApplyRange();
  // Removes the range; the data set is resynchronised when there was one.
  void CancelRange();
  // Start and end of the range from the master fields' values.
  void SetLinkRanges();
  void SaveFilterAndRangeState() override;
  void RestoreFilterAndRangeState() override;
  // With parameters: the rows whose key equals the parameters' values; without: all.
  void PSSetParams(const TVIZARAParams* params);
  void GetDetailLinkFields(std::vector<fw::TField*>& masterFields,
                           std::vector<fw::TField*>& detailFields) override;
  fw::TDataSource* GetDataSource() const override { return MasterSource(); }

 protected:
  bool GetCanModify() const override;
  TDataCursor* CreateHandle() override;
  void DestroyHandle() override;
  void CursorOpened() override;
  void InitFieldDefs() override;
  void ClearFieldDefs() override;
  void AddFieldDefFromDescriptor(const TFieldDefValues& values, int fieldNo) override;
  void DoOnNewRecord() override;

  TDataCursor* OpenTableCursor();
  void SetIndex(const std::string& text, bool areFields);
  std::string ResolveIndexName(const std::string& text, bool areFields);
  void ApplyMasterLink();
  void MasterChanged();
  void MasterDisabled();
  void PrepareDesignTimeMemoryTable(bool opening);
  // The first index definition with the option whose fields resolve against the
  // data set's fields.
  TVIZARAIndexDef* FindUsableIndexDef(fw::TIndexOption option);
  // Parameter i sets the field of its name, or key field i when it has none.
  void AssignKeyParams(const TVIZARAParams& params);

 private:
  // Reads the definitions of a table cursor into both field-definition collections.
  void LoadFieldDefs(TDataCursor& cursor);
  // Runs a transfer on the open table's cursor, else on a temporary one.
  void WithTransferCursor(const std::function<void(TDataCursor&)>& transfer);
  TTableParams MakeParams(int32_t localeID, uint16_t userMajorVersion,
                          uint16_t userMinorVersion, bool encrypted, const std::string& password,
                          const std::string& description, int32_t indexPageSize,
                          int32_t blobBlockSize, int32_t lastAutoIncValue,
                          const std::string& textIndexFields,
                          const fw::TStrings* textIndexStopWords,
                          const std::string& textIndexSpaceChars,
                          const std::string& textIndexIncludeChars) const;
  // The cursor definitions are read from: the data set's own, the one being opened,
  // else a temporary one that ReleaseDefinitionCursor frees.
  TDataCursor* DefinitionCursor();
  void ReleaseDefinitionCursor(TDataCursor*& cursor);

  std::string FTableName;
  bool FExclusive = false;
  bool FReadOnly = false;
  std::string FIndexText;
  bool FIndexAreFields = false;
  std::unique_ptr<TVIZARAFieldDefs> FTableFieldDefs;
  std::unique_ptr<TVIZARAIndexDefs> FIndexDefs;
  std::unique_ptr<fw::TMasterDataLink> FMasterLink;
  // Set while definitions are loaded from the table or cleared: StoreDefs stays.
  bool FLoadingDefs = false;
  bool FClearingDefs = false;
  // The master link while filters and range are suspended.
  fw::TDataSource* FSavedMasterSource = nullptr;
  std::string FSavedMasterFields;
  TDataCursor* FOpeningCursor = nullptr;
};

}  // namespace vizara::components
