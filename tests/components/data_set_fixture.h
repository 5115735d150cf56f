// Data-set tests: a folder with a "People" table of every field type the programs use,
// a plain data set that opens a table of a database by name (as the table component
// does), and the engine's own verification of a closed table's indexes.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "components/database_component.h"
#include "components/db_data_set.h"
#include "components/engine_component.h"
#include "components/session_component.h"
#include "engine/core/data_types.h"
#include "engine/core/index_format.h"
#include "engine/cursor/data_cursor.h"
#include "tests/components/component_fixture.h"
#include "tests/support/temp_dir.h"

namespace vizara::components {

// A data set on one table of its database, opened by name.
class TTestTable : public TVIZARADBDataSet {
 public:
  explicit TTestTable(fw::TComponent* owner = nullptr) : TVIZARADBDataSet(owner) {}
  ~TTestTable() override {
    Destroying();
    try {
      Close();
    } catch (...) {
    }
  }
  std::string TableName;
  std::string IndexName;
  bool Exclusive = false;
  bool ReadOnlyOpen = false;
  using TVIZARADBDataSet::NewTableCursor;
  using TVIZARADataSet::OldRecordBuffer;
  using fw::TDataSet::GetRecord;
  using fw::TDataSet::TempBuffer;

  // The transfers, on the open data set's cursor.
  void ImportTable(const std::string& fileName, char delimiter, bool firstLineFieldNames,
                   const fw::TStrings* fieldNames, const std::string& dateFormat,
                   const std::string& timeFormat, char decimalSeparator) override {
    CheckActive();
    ImportIntoCursor(*Handle(), fileName, delimiter, firstLineFieldNames, fieldNames, dateFormat,
                     timeFormat, decimalSeparator);
  }
  void ExportTable(const std::string& fileName, char delimiter, bool writeFieldNames,
                   const fw::TStrings* fieldNames, const std::string& dateFormat,
                   const std::string& timeFormat, char decimalSeparator) override {
    CheckActive();
    ExportFromCursor(*Handle(), fileName, delimiter, writeFieldNames, fieldNames, dateFormat,
                     timeFormat, decimalSeparator);
  }
  void LoadFromStream(fw::TStream& stream) override {
    CheckActive();
    LoadCursorFromStream(*Handle(), stream);
  }
  void SaveToStream(fw::TStream& stream) override {
    CheckActive();
    SaveCursorToStream(*Handle(), stream);
  }

 protected:
  TDataCursor* CreateHandle() override {
    TDataCursor* cursor = NewTableCursor(TableName, Exclusive, ReadOnlyOpen, true);
    if (!IndexName.empty()) {
      try {
        cursor->SetIndexName(IndexName);
      } catch (...) {
        cursor->CloseCursor(true);
        delete cursor;
        throw;
      }
    }
    return cursor;
  }
};

inline FieldDescriptor MakeField(int16_t number, const std::string& name, uint8_t type,
                                 uint16_t size = 0, uint8_t subType = 0) {
  FieldDescriptor field;
  field.FieldNumber = number;
  field.Name = name;
  field.DataType = type;
  field.SubType = subType;
  field.Size = size;
  return field;
}

// "People": ID auto-increment, Name string(30) (index "ByName"), Age integer (index
// "ByAge"), Salary float, Active Boolean, Born date, Alarm time, Stamp timestamp,
// Key GUID, Notes memo, Photo graphic, Small small integer.
inline void CreatePeople(TDataDirectory& directory, const std::string& name = "People") {
  std::vector<FieldDescriptor> fields = {
      MakeField(1, "ID", kTypeInteger, 0, kSubAutoInc), MakeField(2, "Name", kTypeString, 30),
      MakeField(3, "Age", kTypeInteger),                MakeField(4, "Salary", kTypeFloat),
      MakeField(5, "Active", kTypeBoolean),             MakeField(6, "Born", kTypeDate),
      MakeField(7, "Alarm", kTypeTime),                 MakeField(8, "Stamp", kTypeTimestamp),
      MakeField(9, "Key", kTypeString, 38, kSubGUID),   MakeField(10, "Notes", kTypeBlob, 0, kSubMemo),
      MakeField(11, "Photo", kTypeBlob, 0, kSubGraphic), MakeField(12, "Small", kTypeSmallInt),
  };
  fields[1].Description = "Full name";
  std::array<IndexDescriptor, kIndexSlotCount> indexes{};
  indexes[1].SetName("ByName");
  indexes[1].SetFieldNumber(0, 2);
  indexes[1].SetFieldCount(1);
  indexes[2].SetName("ByAge");
  indexes[2].SetFieldNumber(0, 3);
  indexes[2].SetFieldCount(1);
  TDataCursor cursor(directory, false);
  cursor.SetTableName(name);
  cursor.Exclusive = true;
  const TCharSet none{};
  cursor.CreateTable(0, 1, 0, false, "", "", 4096, 512, -1, nullptr, none, none, true,
                     int32_t(fields.size()), fields.data(), int32_t(fields.size()) - 1, 2,
                     indexes.data(), kIndexSlotCount - 1);
}

// "Codes": Code string(10) with the unique index "ByCode", Notes memo.
inline void CreateCodes(TDataDirectory& directory) {
  std::vector<FieldDescriptor> fields = {MakeField(1, "Code", kTypeString, 10),
                                         MakeField(2, "Notes", kTypeBlob, 0, kSubMemo)};
  std::array<IndexDescriptor, kIndexSlotCount> indexes{};
  indexes[1].SetName("ByCode");
  indexes[1].SetUnique(true);
  indexes[1].SetFieldNumber(0, 1);
  indexes[1].SetFieldCount(1);
  TDataCursor cursor(directory, false);
  cursor.SetTableName("Codes");
  cursor.Exclusive = true;
  const TCharSet none{};
  cursor.CreateTable(0, 1, 0, false, "", "", 4096, 512, -1, nullptr, none, none, true,
                     int32_t(fields.size()), fields.data(), int32_t(fields.size()) - 1, 1,
                     indexes.data(), kIndexSlotCount - 1);
}

class DataSetTest : public ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    Session()->KeepConnections = false;
    database = new TVIZARADatabase(nullptr);
    database->SetDatabaseName("Staff");
    UseFolder(*database, folder.str());
    database->SetKeepConnection(false);
    database->Open();
    CreatePeople(*database->Handle());
    CreateCodes(*database->Handle());
    database->Close();
  }
  void TearDown() override {
    delete database;
    ComponentTest::TearDown();
  }

  // A table data set of the test database (not opened).
  std::unique_ptr<TTestTable> Table(const std::string& name = "People") {
    auto table = std::make_unique<TTestTable>();
    table->SetDatabaseName("Staff");
    table->TableName = name;
    return table;
  }

  // The engine's verification of the closed table: every index against the records.
  bool VerifyTable(const std::string& name = "People") {
    auto table = Table(name);
    TDatabaseUse use(*table, TVIZARADBDataSet::kReasonTableOperation);
    std::unique_ptr<TDataCursor> cursor(table->NewTableCursor(name, true, false, false));
    return cursor->RepairTable(true, false, false, false, false);
  }

  test::TempDir folder;
  TVIZARADatabase* database = nullptr;
};

}  // namespace vizara::components
