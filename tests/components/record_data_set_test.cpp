// The record of trigger events: one engine record shown through field objects, read
// and changed in the engine's own buffer, with the cursor's or the table's numbering.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "components/database_component.h"
#include "components/record_data_set.h"
#include "components/table_structure.h"
#include "engine/cursor/data_cursor.h"
#include "platform/db/field.h"
#include "tests/components/component_fixture.h"
#include "tests/engine/cursor/rewrite_fixture.h"
#include "tests/support/temp_dir.h"

namespace vizara::components {
namespace {

// The fixture stores one People row (C1, Ann, 41, a note) through a real cursor and keeps it in
// two engine buffers: Record, which a trigger may change, and Old, which holds the values before
// the change. The tests bind Trigger to both and compare what its fields show with what the
// buffers hold. Trigger is made with the fixture but shows nothing useful before Bind.
class RecordDataSetTest : public ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    Database = std::make_unique<TVIZARADatabase>(nullptr);
    Database->SetDatabaseName("TriggerDB");
    UseFolder(*Database, Folder.str());
    Database->Open();
    TVIZARAFieldDefs fields(nullptr);
    fields.Add("Code", fw::ftString, 10);
    fields.Add("Name", fw::ftString, 20);
    fields.Add("Age", fw::ftInteger);
    fields.Add("Notes", fw::ftMemo);
    TVIZARAIndexDefs indexes(nullptr);
    indexes.Add("ByName", "Name", {});
    {
      // The creating cursor is exclusive, so it lives in its own block and is gone before the
      // shared cursor below opens the same table.
      TDataCursor creator(*Database->Handle(), false);
      creator.SetTableName("People");
      creator.Exclusive = true;
      CreateTableFromDefs(creator, fields, indexes, TTableParams{});
    }
    Cursor = std::make_unique<TDataCursor>(*Database->Handle(), false);
    Cursor->SetTableName("People");
    Cursor->OpenCursor();
    std::unique_ptr<TRecord> record = test::NewRecord(*Cursor);
    test::SetText(*Cursor, *record, 1, "C1");
    test::SetText(*Cursor, *record, 2, "Ann");
    test::SetInt(*Cursor, *record, 3, 41);
    test::SetBlobText(*Cursor, *record, 4, "a long note");
    test::Append(*Cursor, *record);
    Cursor->FreeAllBlobs(true, true);
    Record = Cursor->MakeRecordBuffer();
    Old = Cursor->MakeRecordBuffer();
    // The row is read back from the table, so Record holds a stored record rather than the buffer
    // filled above.
    Cursor->SetToBegin();
    ASSERT_EQ(Cursor->GetNextRecord(Record.get()), 0);
    // A separate copy: when a test sets Age to 42 in Record, Old still says 41.
    Old->Assign(*Record);
  }
  void TearDown() override {
    // Trigger holds plain pointers to the cursor and the records, and the cursor is built on the
    // database's handle, so they go in this order.
    Trigger.reset();
    Cursor->CloseCursor(false);
    Cursor.reset();
    Database.reset();
    ComponentTest::TearDown();
  }

  test::TempDir Folder;
  std::unique_ptr<TVIZARADatabase> Database;
  std::unique_ptr<TDataCursor> Cursor;
  std::unique_ptr<TRecord> Record, Old;
  std::unique_ptr<TVIZARARecord> Trigger = std::make_unique<TVIZARARecord>();
};

TEST_F(RecordDataSetTest, ShowsExactlyTheBoundRecord) {
  // 7 is the number RecNo must give back, and the last argument picks the cursor's field numbering
  // instead of the table's.
  Trigger->Bind(Cursor.get(), 7, Record.get(), Old.get(), false);
  TVIZARARecordDataSet& data = Trigger->DataSet();
  EXPECT_TRUE(data.Active());
  EXPECT_EQ(data.RecordCount(), 1);
  EXPECT_EQ(data.RecNo(), 7);
  EXPECT_EQ(Trigger->FieldByName("Code")->AsString(), "C1");
  EXPECT_EQ(Trigger->FieldByName("Age")->AsInteger(), 41);
  EXPECT_EQ(Trigger->FieldByName("Notes")->AsString(), "a long note");
  // With a single record one Next is enough to reach the end, and First followed by Prior reaches
  // the beginning.
  data.Next();
  EXPECT_TRUE(data.Eof());
  data.First();
  data.Prior();
  EXPECT_TRUE(data.Bof());
  EXPECT_EQ(data.RecordCount(), 1);
  EXPECT_EQ(data.BookmarkSize(), 0);
}

TEST_F(RecordDataSetTest, ChangesGoIntoTheEngineBufferOnlyWhileEditing) {
  Trigger->Bind(Cursor.get(), 1, Record.get(), Old.get(), false);
  // In the browse state an assignment changes nothing and raises nothing.
  Trigger->FieldByName("Age")->SetAsInteger(99);
  // Field 3 is Age, read from the engine's buffer past the field objects.
  EXPECT_EQ(test::GetInt(*Cursor, *Record, 3), 41);
  EXPECT_FALSE(Trigger->IsEditing());

  Trigger->BeginEdit();
  EXPECT_TRUE(Trigger->IsEditing());
  Trigger->FieldByName("Age")->SetAsInteger(42);
  Trigger->FieldByName("Name")->SetAsString("Anne");
  EXPECT_EQ(test::GetInt(*Cursor, *Record, 3), 42);
  EXPECT_EQ(test::GetText(*Cursor, *Record, 2), "Anne");
  // The old values come from the old record.
  EXPECT_EQ(Trigger->FieldByName("Age")->OldValue().AsInteger(), 41);
  Trigger->EndEdit();
  EXPECT_FALSE(Trigger->IsEditing());
  // Ending the edit keeps the change in the buffer, where the engine would take it from.
  EXPECT_EQ(test::GetInt(*Cursor, *Record, 3), 42);
  // Nothing was posted to the table.
  std::unique_ptr<TRecord> stored = Cursor->MakeRecordBuffer();
  // A second buffer takes the row from the table again: 41 there against 42 in Record.
  Cursor->SetToBegin();
  ASSERT_EQ(Cursor->GetNextRecord(stored.get()), 0);
  EXPECT_EQ(test::GetInt(*Cursor, *stored, 3), 41);

  // An edit without changes is cancelled; a new bind shows the new record.
  Trigger->BeginEdit();
  Trigger->EndEdit();
  EXPECT_FALSE(Trigger->IsEditing());
  // The same object is bound again without an unbind; its field must drop the 42 of Record and
  // show the 41 of the stored row.
  Trigger->Bind(Cursor.get(), 1, stored.get(), Old.get(), false);
  EXPECT_EQ(Trigger->FieldByName("Age")->AsInteger(), 41);
}

TEST_F(RecordDataSetTest, TableNumberingReadsTheTablesFields) {
  // The posting cursor shows the table's fields in reverse order.
  std::vector<FieldDescriptor> reversed;
  // With four fields this takes 4, 3, 2, 1, so Notes comes first and Code last.
  for (int32_t n = Cursor->FieldCount; n >= 1; --n) reversed.push_back(Cursor->GetFieldDef(n));
  std::vector<const FieldDescriptor*> pointers;
  for (std::size_t i = 0; i < reversed.size(); ++i) {
    // A descriptor's number must be its new position: Notes goes from 4 to 1, Code from 1 to 4.
    reversed[i].FieldNumber = int16_t(i + 1);
    // The addresses stay good because reversed is full before this loop and does not grow
    // afterwards.
    pointers.push_back(&reversed[i]);
  }
  Cursor->SetFieldDefs(int32_t(pointers.size()), pointers.data(), 1023);
  ASSERT_EQ(Cursor->GetFieldDef(1).Name, "Notes");

  Trigger->Bind(Cursor.get(), 1, Record.get(), Old.get(), true);
  TVIZARARecordDataSet& data = Trigger->DataSet();
  EXPECT_EQ(data.Fields().Fields(0)->FieldName(), "Code");
  EXPECT_EQ(Trigger->FieldByName("Code")->AsString(), "C1");
  EXPECT_EQ(Trigger->FieldByName("Age")->AsInteger(), 41);
  EXPECT_EQ(Trigger->FieldByName("Notes")->AsString(), "a long note");
  Trigger->BeginEdit();
  Trigger->FieldByName("Code")->SetAsString("C2");
  Trigger->EndEdit();
  bool isNull = true;
  char text[32]{};
  // Reads by the table's numbering, where Code is still field 1 although the cursor now has it as
  // 4.
  Cursor->GetTableFieldValue(1, *Record, text, isNull);
  EXPECT_EQ(std::string(text), "C2");

  // With the cursor's numbering the same record shows the cursor's order.
  TVIZARARecord cursorOrder;
  // A second trigger record over the same buffer, so it sees the C2 written through the first one.
  cursorOrder.Bind(Cursor.get(), 1, Record.get(), Old.get(), false);
  EXPECT_EQ(cursorOrder.DataSet().Fields().Fields(0)->FieldName(), "Notes");
  EXPECT_EQ(cursorOrder.FieldByName("Code")->AsString(), "C2");
}

}  // namespace
}  // namespace vizara::components
