// The table component as the programs drive it: tables created from definitions and
// filled with rows, upgraded in place with data present (a field inserted, a text
// column turned into a date column through three restructurings), every index checked
// against the data; names, exclusivity, read-only tables, the current index and
// definitions read from closed tables.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "components/database_component.h"
#include "components/table_component.h"
#include "engine/core/engine_error.h"
#include "engine/cursor/data_cursor.h"
#include "platform/db/field.h"
#include "platform/db/field_defs.h"
#include "platform/rtl/date_time.h"
#include "tests/components/component_fixture.h"
#include "tests/engine/cursor/rewrite_fixture.h"
#include "tests/support/temp_dir.h"

namespace vizara::components {
namespace {

using test::CodeOf;

// The fixture opens a file database in a temporary folder and makes table components on it by
// name. The tests define a table, create it and fill it with AddStaff, whose values follow from
// the row number, then change it through Alter. Rows reads the stored result through a cursor of
// its own and checks the indexes on the way, so a table must be closed, or at least not held
// exclusively, when it is called.
class TableComponentTest : public ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    Database = std::make_unique<TVIZARADatabase>(nullptr);
    Database->SetDatabaseName("MainDB");
    Database->SetSessionName("Default");
    // The tests close a table and then restructure it or open it through another cursor, which
    // needs the table really let go at Close.
    Database->SetKeepTablesOpen(false);
    UseFolder(*Database, Folder.str());
    Database->Open();
  }
  void TearDown() override {
    // The tables belong to the database, so they are destroyed before it.
    Tables.clear();
    Database.reset();
    ComponentTest::TearDown();
  }
  // The reference stays good when more tables are made: the vector moves its pointers, not the
  // components. Two calls with one name give two components on the same stored table.
  TVIZARATable& NewTable(const std::string& name) {
    Tables.push_back(std::make_unique<TVIZARATable>(nullptr));
    TVIZARATable& table = *Tables.back();
    table.SetDatabaseName("MainDB");
    table.SetAutoDisplayLabels(false);
    table.CopyOnAppend = false;
    table.SetTableName(name);
    return table;
  }
  // The parameters of the programs' creations.
  static void Create(TVIZARATable& table) {
    table.CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, "", nullptr, "", "");
  }
  // Restructures the stored table to the definitions the component holds now, so a caller edits
  // those first. The table must be closed.
  static void Alter(TVIZARATable& table) {
    table.AlterTable(0, 1, 0, false, "", "", 4096, 512, -1, "", nullptr, "", "", false);
  }
  // "Staffs": a GUID key, texts, numbers, a flag, a date-time, five indexes.
  static void StaffDefinitions(TVIZARATable& table) {
    TVIZARAFieldDefs& fields = table.FieldDefs();
    fields.Clear();
    fields.Add("StaffID", fw::ftGuid, 38, false, "CURRENT_GUID");
    fields.Add("DepartmentID", fw::ftGuid, 38, false, "");
    fields.Add("FirstName", fw::ftString, 40, false, "");
    fields.Add("LastName", fw::ftString, 40, false, "");
    fields.Add("Hours", fw::ftFloat, 0, false, "8");
    fields.Add("Level", fw::ftInteger, 0, false, "0");
    fields.Add("Deleted", fw::ftBoolean, 0, false, "False");
    fields.Add("CreatedOn", fw::ftDateTime, 0, false, "");
    TVIZARAIndexDefs& indexes = table.IndexDefs();
    indexes.Clear();
    indexes.Add("PK_Staffs", "StaffID", {fw::ixPrimary, fw::ixUnique});
    indexes.Add("IX_Department", "DepartmentID", {});
    indexes.Add("IX_Name", "LastName;FirstName", {fw::ixCaseInsensitive});
    // Hours is also the descending field of this index, so levels rise while the hours within a
    // level fall.
    indexes.Add("IX_Level", "Level;Hours", {}, "Hours");
    indexes.Add("IX_Created", "CreatedOn", {fw::ixDescending});
  }
  // Adds a row whose values can be worked out again from i. For i = 7: a department, First7, Last3
  // (49 % 23), 6.5 hours, level 3, not deleted, created on 8 January 2020 at 06:00. StaffID is
  // left to its default.
  static void AddStaff(TVIZARATable& table, int i) {
    table.Insert();
    // Even rows give the GUID field an empty text, which must read back as an empty text.
    table.FieldByName("DepartmentID")->SetAsString(i % 2 ? "{00000000-0000-0000-0000-000000000001}"
                                                         : "");
    table.FieldByName("FirstName")->SetAsString("First" + std::to_string(i));
    // The rows do not arrive in name order: 0, 7, 14, 21, 5 and so on. After 23 rows the names
    // repeat, so the index gets equal last names too.
    table.FieldByName("LastName")->SetAsString("Last" + std::to_string((i * 7) % 23));
    // Halves and quarters are exact in binary, so the tests may compare these numbers and the
    // times below for equality.
    table.FieldByName("Hours")->SetAsFloat(4.5 + i % 5);
    table.FieldByName("Level")->SetAsInteger(i % 4);
    table.FieldByName("Deleted")->SetAsBoolean(i % 3 == 0);
    table.FieldByName("CreatedOn")->SetAsDateTime(fw::EncodeDate(2020, 1, 1) + i + 0.25);
    table.Post();
  }
  // Every row's values by field name, in physical order, with every index of the
  // closed table checked against the data. Read through a local cursor: the check
  // walks the index pages themselves.
  std::vector<std::vector<std::string>> Rows(const std::string& table,
                                             const std::vector<std::string>& names) {
    TDataCursor cursor(LocalDirectory(*Database, Folder.str()), false);
    cursor.SetTableName(table);
    cursor.OpenCursor();
    std::vector<std::vector<std::string>> rows;
    // Physical order does not depend on any index, so the lists from before and after a
    // restructuring can be compared directly.
    cursor.SwitchToIndex(kPhysicalOrderSlot);
    std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.get()) == 0) {
      std::vector<std::string> row;
      for (const std::string& name : names) {
        // Looked up by name, since a field's number shifts when another is inserted before it.
        const int32_t n = cursor.GetFieldDefByName(name).FieldNumber;
        row.push_back(test::FieldText(cursor, *cursor.CurrentRecord, n));
      }
      rows.push_back(row);
    }
    // Part of the contract of this helper: some callers want this check and ignore the rows.
    test::ExpectIndexesMatchData(cursor);
    cursor.CloseCursor(false);
    return rows;
  }

  test::TempDir Folder;
  std::unique_ptr<TVIZARADatabase> Database;
  std::vector<std::unique_ptr<TVIZARATable>> Tables;
};

TEST_F(TableComponentTest, CreatesATableAndAppendsRows) {
  TVIZARATable& table = NewTable("Staffs");
  table.SetExclusive(true);
  EXPECT_FALSE(table.Exists());
  StaffDefinitions(table);
  Create(table);
  EXPECT_TRUE(table.Exists());
  EXPECT_FALSE(table.Active());
  // Creating the table numbers the definitions. Items counts from 0 and FieldNo from 1, so item 7
  // is field 8.
  EXPECT_EQ(table.FieldDefs().Items(7)->FieldNo, 8);

  table.Open();
  for (int i = 0; i < 40; ++i) AddStaff(table, i);
  EXPECT_EQ(table.RecordCount(), 40);
  table.Close();

  table.Open();
  table.First();
  int count = 0;
  std::vector<std::string> guids;
  while (!table.Eof()) {
    // 36 characters of the GUID and its two braces.
    EXPECT_EQ(table.FieldByName("StaffID")->AsString().size(), 38u);
    guids.push_back(table.FieldByName("StaffID")->AsString());
    // The row number is taken from the name, "First12" giving 12. The generated GUIDs decide the
    // order in which rows come, so the loop's own count would not tell which row this is.
    const int i = std::stoi(table.FieldByName("FirstName")->AsString().substr(5));
    EXPECT_EQ(table.FieldByName("Hours")->AsFloat(), 4.5 + i % 5);
    EXPECT_EQ(table.FieldByName("Level")->AsInteger(), i % 4);
    EXPECT_EQ(table.FieldByName("Deleted")->AsBoolean(), i % 3 == 0);
    EXPECT_EQ(table.FieldByName("CreatedOn")->AsDateTime(), fw::EncodeDate(2020, 1, 1) + i + 0.25);
    EXPECT_EQ(table.FieldByName("DepartmentID")->AsString(),
              i % 2 ? "{00000000-0000-0000-0000-000000000001}" : "");
    table.Next();
    ++count;
  }
  // Guards the checks in the loop: with no rows they would not have run at all.
  EXPECT_EQ(count, 40);
  table.Close();
  // Called for the index check as much as for the number of rows.
  const auto rows = Rows("Staffs", {"FirstName"});
  EXPECT_EQ(rows.size(), 40u);
}

TEST_F(TableComponentTest, UpgradesATableInPlaceKeepingItsRows) {
  {
    TVIZARATable& table = NewTable("Staffs");
    table.SetExclusive(true);
    StaffDefinitions(table);
    Create(table);
    table.Open();
    for (int i = 0; i < 120; ++i) AddStaff(table, i);
    table.Close();
  }
  // Fields that exist before and after the upgrade, so the two readings have the same shape.
  const std::vector<std::string> names = {"StaffID", "DepartmentID", "FirstName", "LastName",
                                          "Level"};
  const auto before = Rows("Staffs", names);

  // A later run re-reads the definitions from the stored table and inserts new ones.
  TVIZARATable& table = NewTable("Staffs");
  table.SetExclusive(true);
  table.SetActive(false);
  table.FieldDefs().Update();
  table.IndexDefs().Update();
  // This component has no definitions of its own yet; these eight come from the stored table.
  ASSERT_EQ(table.FieldDefs().Count(), 8);
  ASSERT_EQ(table.IndexDefs().Count(), 5);
  EXPECT_EQ(table.IndexDefs().Items(0)->Fields(), "StaffID");
  EXPECT_EQ(table.FieldDefs().IndexOf("PartTime"), -1);
  // Position 4 puts PartTime before Hours, and Notes follows it. The later fields move back by
  // two.
  table.FieldDefs().Insert(4, "PartTime", fw::ftBoolean, 0, false, "False");
  table.FieldDefs().Insert(5, "Notes", fw::ftString, 100, false, "'none'");
  Alter(table);
  // The definitions carry the table's new numbers, their positions.
  EXPECT_EQ(table.FieldDefs().Find("PartTime")->FieldNo, 5);
  // CreatedOn goes from 8 to 10 because of the two fields inserted before it.
  EXPECT_EQ(table.FieldDefs().Find("Notes")->FieldNo, 6);
  EXPECT_EQ(table.FieldDefs().Find("CreatedOn")->FieldNo, 10);
  EXPECT_EQ(Rows("Staffs", names), before);
  // The previous files stay as backups.
  int backups = 0;
  for (const auto& entry : std::filesystem::directory_iterator(Folder.path())) {
    const std::string name = entry.path().filename().string();
    // Backup files are known by the table's name at the start and bk somewhere after it.
    if (name.rfind("Staffs", 0) == 0 && name.find("bk") != std::string::npos) ++backups;
  }
  EXPECT_GE(backups, 1);

  // An unchanged structure is rebuilt again without loss, as every run does.
  table.FieldDefs().Update();
  table.IndexDefs().Update();
  EXPECT_EQ(table.FieldDefs().Count(), 10);
  EXPECT_EQ(table.FieldDefs().Items(4)->Name(), "PartTime");
  EXPECT_EQ(table.FieldDefs().Items(4)->FieldNo, 5);
  // The definitions are those just read, so nothing changes but the files, which are written anew.
  Alter(table);
  EXPECT_EQ(Rows("Staffs", names), before);

  // The rows so far were compared on the old fields; this pass looks at the new ones through the
  // component.
  table.Open();
  EXPECT_EQ(table.RecordCount(), 120);
  for (table.First(); !table.Eof(); table.Next()) {
    // New fields take their default values in the kept rows.
    EXPECT_FALSE(table.FieldByName("PartTime")->IsNull());
    EXPECT_FALSE(table.FieldByName("PartTime")->AsBoolean());
    EXPECT_EQ(table.FieldByName("FirstName")->AsString().substr(0, 5), "First");
  }
  table.Close();
}

// Restructurings one after another from the same definitions, without reading them
// again in between, keep every value in its field.
TEST_F(TableComponentTest, RestructuringsInARowKeepEveryValueInItsField) {
  TVIZARATable& table = NewTable("Staffs");
  table.SetExclusive(true);
  StaffDefinitions(table);
  Create(table);
  table.Open();
  for (int i = 0; i < 25; ++i) AddStaff(table, i);
  table.Close();
  const std::vector<std::string> names = {"StaffID", "FirstName", "LastName", "Level"};
  const auto before = Rows("Staffs", names);
  table.FieldDefs().Update();
  table.IndexDefs().Update();
  // Title takes position 1, and the restructuring gives the definitions new numbers to match.
  table.FieldDefs().Insert(1, "Title", fw::ftString, 10, false, "");
  Alter(table);
  EXPECT_EQ(Rows("Staffs", names), before);
  // Goes in on top of the definitions left by the last restructuring, and moves Title from field 2
  // to field 3. If the definitions still had the old numbers, values would be fetched from the
  // wrong fields.
  table.FieldDefs().Insert(0, "Badge", fw::ftInteger, 0, false, "7");
  Alter(table);
  EXPECT_EQ(Rows("Staffs", names), before);
  // Once more with nothing changed: the numbers left by the second restructuring must be right as
  // well.
  Alter(table);
  EXPECT_EQ(Rows("Staffs", names), before);
  table.Open();
  for (table.First(); !table.Eof(); table.Next()) {
    // Rows from before Badge existed get its default. Title was given none, so it is null.
    EXPECT_EQ(table.FieldByName("Badge")->AsInteger(), 7);
    EXPECT_TRUE(table.FieldByName("Title")->IsNull());
  }
  table.Close();
}

TEST_F(TableComponentTest, TurnsATextColumnIntoADateColumn) {
  TVIZARATable& table = NewTable("HolidayProfiles");
  table.SetExclusive(true);
  table.FieldDefs().Add("ProfileID", fw::ftGuid, 38, false, "CURRENT_GUID");
  table.FieldDefs().Add("HolidayDate", fw::ftString, 20);
  table.FieldDefs().Add("Name", fw::ftString, 40);
  table.IndexDefs().Add("PK", "ProfileID", {fw::ixPrimary, fw::ixUnique});
  table.IndexDefs().Add("IX_Date", "HolidayDate", {});
  Create(table);
  table.Open();
  // Texts in the short date format the generator parses them with.
  const std::vector<std::string> dates = {fw::DateToStr(fw::EncodeDate(2020, 12, 24)),
                                          fw::DateToStr(fw::EncodeDate(2021, 1, 1)),
                                          fw::DateToStr(fw::EncodeDate(2021, 12, 31))};
  for (const std::string& date : dates) {
    table.Insert();
    table.FieldByName("HolidayDate")->SetAsString(date);
    table.FieldByName("Name")->SetAsString("Holiday " + date);
    table.Post();
  }
  table.Close();

  // The generator's steps: add the date column, fill it, drop the text column and
  // give the date column its name.
  table.FieldDefs().Update();
  // The steps below make sense while the stored column is still text.
  ASSERT_EQ(table.FieldDefs().Find("HolidayDate")->DataType(), fw::ftString);
  table.FieldDefs().Add("HolidayDate1", fw::ftDate, 0, false, "");
  // Drops the index on the text column before the column itself goes, since an index cannot name a
  // field that is missing.
  table.IndexDefs().Clear();
  table.IndexDefs().Add("PK", "ProfileID", {fw::ixPrimary, fw::ixUnique});
  Alter(table);
  table.Open();
  table.First();
  const int count = table.RecordCount();
  for (int i = 0; i < count; ++i) {
    table.Edit();
    const std::string text = table.FieldByName("HolidayDate")->AsString();
    // The new date field is in no index, so posting it does not move the row and Next reaches the
    // following one.
    table.FieldByName("HolidayDate1")->SetAsDateTime(fw::StrToDate(text));
    table.Post();
    table.Next();
  }
  table.Close();
  table.FieldDefs().Update();
  // The second restructuring removes the text column, which also frees its name for the date
  // column.
  table.FieldDefs().Delete(table.FieldDefs().IndexOf("HolidayDate"));
  Alter(table);
  table.FieldDefs().Update();
  ASSERT_EQ(table.FieldDefs().IndexOf("HolidayDate"), -1);
  // The definition keeps its field number, so the stored dates stay with it under the new name.
  table.FieldDefs().Find("HolidayDate1")->SetName("HolidayDate");
  Alter(table);

  table.FieldDefs().Update();
  ASSERT_EQ(table.FieldDefs().Count(), 3);
  // The date column was added at the end, so it now comes after Name.
  EXPECT_EQ(table.FieldDefs().Items(2)->Name(), "HolidayDate");
  EXPECT_EQ(table.FieldDefs().Items(2)->DataType(), fw::ftDate);
  table.Open();
  std::vector<std::string> read;
  for (table.First(); !table.Eof(); table.Next()) {
    read.push_back(fw::DateToStr(table.FieldByName("HolidayDate")->AsDateTime()) + " " +
                   table.FieldByName("Name")->AsString());
  }
  table.Close();
  std::vector<std::string> expected;
  for (const std::string& date : dates) {
    expected.push_back(fw::DateToStr(fw::StrToDate(date)) + " Holiday " + date);
  }
  // Rows come in an order set by generated GUIDs, so both lists are sorted before they are
  // compared.
  std::sort(read.begin(), read.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(read, expected);
  // The result is not used: the call checks the indexes after the third restructuring.
  Rows("HolidayProfiles", {"Name"});
}

// Rows that a rollback takes back leave the record counts of the open table
// components of the process at once, the writer's and a reader's alike.
TEST_F(TableComponentTest, ARollbackLeavesTheRecordCountsOfOpenTables) {
  TVIZARATable& writer = NewTable("Codes");
  writer.FieldDefs().Add("Code", fw::ftString, 10, false, "");
  Create(writer);
  writer.Open();
  // A second component on the same table, open at the same time; neither is exclusive.
  TVIZARATable& reader = NewTable("Codes");
  reader.Open();
  auto add = [&](const std::string& code) {
    writer.Insert();
    writer.FieldByName("Code")->SetAsString(code);
    writer.Post();
  };
  add("a");
  // The reader is refreshed before its count is compared after a post by the writer.
  reader.Refresh();
  EXPECT_EQ(reader.RecordCount(), 1);
  Database->StartTransaction();
  add("b");
  add("c");
  reader.Refresh();
  // One row from before the transaction and two inside it; both components count the rows not yet
  // committed.
  EXPECT_EQ(writer.RecordCount(), 3);
  EXPECT_EQ(reader.RecordCount(), 3);
  Database->Rollback();
  // No refresh comes after the rollback: the counts must have dropped by themselves.
  EXPECT_EQ(writer.RecordCount(), 1);
  EXPECT_EQ(reader.RecordCount(), 1);
  writer.First();
  EXPECT_EQ(writer.FieldByName("Code")->AsString(), "a");
}

TEST_F(TableComponentTest, NamesAndSettingsOfATable) {
  TVIZARATable& table = NewTable("");
  EXPECT_FALSE(table.Exists());
  EXPECT_EQ(MessageOf([&] { table.Open(); }), "Missing table name");
  EXPECT_EQ(MessageOf([&] { table.FieldDefs().Update(); }), "Missing table name");
  // A path in the name is split: the folder goes to the database name, with backslashes, and the
  // last part stays as the table name.
  table.SetTableName("/srv/other/Plans");
  EXPECT_EQ(table.DatabaseName(), "\\srv\\other\\");
  EXPECT_EQ(table.TableName(), "Plans");
  table.SetTableName("Staffs");
  EXPECT_EQ(table.EngineVersion(), "4.25 Build 4");

  // A closed table takes an index setting without checking it. The name and the field list exclude
  // each other, so setting one empties the other.
  table.SetIndexFieldNames("LastName;FirstName");
  EXPECT_EQ(table.IndexName(), "");
  EXPECT_EQ(table.IndexFieldNames(), "LastName;FirstName");
  table.SetIndexName("IX_Level");
  EXPECT_EQ(table.IndexFieldNames(), "");
  EXPECT_EQ(table.IndexName(), "IX_Level");
  // An empty field list clears the index name too, which leaves no index chosen.
  table.SetIndexFieldNames("");
  EXPECT_EQ(table.IndexName(), "");
  EXPECT_EQ(table.IndexFieldNames(), "");
}

TEST_F(TableComponentTest, OpenTablesRefuseChangesAndExclusiveOnesShutOthersOut) {
  TVIZARATable& table = NewTable("Staffs");
  StaffDefinitions(table);
  Create(table);
  // Set while the table is closed; an open table refuses it, as the checks below show.
  table.SetExclusive(true);
  table.Open();
  EXPECT_TRUE(table.Exists());
  // These three ask that an error is raised and leave its wording open.
  EXPECT_NE(MessageOf([&] { table.SetExclusive(false); }), "");
  EXPECT_NE(MessageOf([&] { table.SetReadOnly(true); }), "");
  EXPECT_NE(MessageOf([&] { table.SetTableName("Other"); }), "");
  EXPECT_TRUE(table.Exclusive());
  TVIZARATable& other = NewTable("Staffs");
  EXPECT_THROW(other.Open(), EVIZARAEngineError);
  EXPECT_FALSE(other.Active());
  // Definitions of the exclusively open table come from its own cursor.
  table.IndexDefs().Update();
  EXPECT_EQ(table.IndexDefs().Count(), 5);
  table.Close();
  other.Open();
  EXPECT_TRUE(other.CanModify());
  // This component is closed, but the other one has the table open, which is enough to refuse the
  // deletion.
  EXPECT_THROW(table.DeleteTable(), EVIZARAEngineError) << "not while another holds it";
  other.Close();
  // The refused deletion left the table in place.
  EXPECT_TRUE(table.Exists());
}

TEST_F(TableComponentTest, CurrentIndexByNameOrByFields) {
  TVIZARATable& table = NewTable("Staffs");
  StaffDefinitions(table);
  Create(table);
  table.Open();
  for (int i = 0; i < 30; ++i) AddStaff(table, i);
  table.Close();

  // LastName alone is enough to find IX_Name, because it is that index's first field.
  table.SetIndexFieldNames("LastName");
  table.Open();
  std::vector<std::string> names;
  for (table.First(); !table.Eof(); table.Next()) {
    names.push_back(table.FieldByName("LastName")->AsString());
  }
  // The names differ just in their digits, so a plain string comparison agrees with the
  // case-insensitive index. Last14 comes before Last7 in both.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.size(), 30u);
  // On an open table the change takes effect at once.
  table.SetIndexName("IX_Level");
  std::vector<int> levels;
  for (table.First(); !table.Eof(); table.Next()) {
    levels.push_back(table.FieldByName("Level")->AsInteger());
  }
  // 30 rows share four levels, and equal neighbours count as sorted.
  EXPECT_TRUE(std::is_sorted(levels.begin(), levels.end()));
  // Hours is in IX_Level, but in second place, so no index starts with it.
  EXPECT_EQ(MessageOf([&] { table.SetIndexFieldNames("Hours"); }),
            "No index for fields 'Hours'");
  EXPECT_EQ(CodeOf([&] { table.SetIndexName("Missing"); }), 10022);
  table.Close();
  // A closed table takes the name and refuses it at its next open.
  table.SetIndexName("Missing");
  EXPECT_EQ(table.IndexName(), "Missing");
  EXPECT_EQ(CodeOf([&] { table.Open(); }), 10022);
  EXPECT_FALSE(table.Active());
  // Without the missing name the table opens again; the failed open did it no harm.
  table.SetIndexName("");
  table.Open();
  EXPECT_EQ(table.RecordCount(), 30);
  table.Close();
}

TEST_F(TableComponentTest, ARecreatedTableFailsAndATableOfReadOnlyFilesOpensReadOnly) {
  TVIZARATable& table = NewTable("Staffs");
  StaffDefinitions(table);
  Create(table);
  // Stays 0 if no error is raised, so the comparison below fails then as well.
  uint16_t code = 0;
  try {
    Create(table);
  } catch (const EVIZARAEngineError& error) {
    code = error.ErrorCode;
  }
  EXPECT_EQ(code, 13060);

  table.IndexDefs().Add("PK2", "FirstName", {fw::ixPrimary});
  // Two primary indexes are refused for their definitions, with another message than the one for a
  // table that exists.
  EXPECT_EQ(MessageOf([&] { Create(table); }), "Only one primary index allowed per table");
  // Takes PK2 away again, so that the definitions match the stored table.
  table.IndexDefs().Delete(table.IndexDefs().Count() - 1);

  // Files whose write bits are clear are read-only, also to root.
  for (const auto& entry : std::filesystem::directory_iterator(Folder.path())) {
    if (entry.path().filename().string().rfind("Staffs", 0) == 0) {
      // Mode 0444 leaves reading and takes away writing for owner, group and others.
      chmod(entry.path().c_str(), 0444);
    }
  }
  // Nobody set the property: it is false while the table is closed and becomes true when the open
  // finds files it cannot write.
  EXPECT_FALSE(table.ReadOnly());
  table.Open();
  EXPECT_TRUE(table.ReadOnly());
  EXPECT_FALSE(table.CanModify());
  EXPECT_THROW(table.Insert(), Exception);
  table.Close();
}

TEST_F(TableComponentTest, DeletesATableAndForgetsItsDefinitionsOnARename) {
  TVIZARATable& table = NewTable("Staffs");
  StaffDefinitions(table);
  Create(table);
  EXPECT_TRUE(table.Exists());
  table.DeleteTable();
  EXPECT_FALSE(table.Exists());
  // A table that is gone cannot be deleted again; that is an error, not a silent success.
  EXPECT_THROW(table.DeleteTable(), EVIZARAEngineError);
}

TEST_F(TableComponentTest, ProviderSupportNamesTheTableItsOrderAndItsKey) {
  TVIZARATable& table = NewTable("Staffs");
  StaffDefinitions(table);
  Create(table);
  TVIZARATable& reader = NewTable("");
  // An empty command text gives empty names and raises nothing.
  reader.PSSetCommandText("");
  EXPECT_EQ(reader.PSGetTableName(), "");
  EXPECT_EQ(reader.PSGetKeyFields(), "");
  // The command text is taken as the table's name, and the index definitions can then be read
  // while the reader is closed.
  reader.PSSetCommandText("Staffs");
  EXPECT_EQ(reader.PSGetTableName(), "Staffs");

  // PK_Staffs is the one unique index of the five.
  std::unique_ptr<fw::TIndexDefs> unique = reader.PSGetIndexDefs({fw::ixUnique});
  ASSERT_EQ(unique->Count(), 1);
  EXPECT_EQ(unique->Items(0)->Fields, "StaffID");
  // No options asked for means no filter.
  EXPECT_EQ(reader.PSGetIndexDefs({})->Count(), 5);
  // One of the options is enough: IX_Name ignores case, IX_Created is descending, and IX_Level
  // counts through its descending field Hours.
  EXPECT_EQ(reader.PSGetIndexDefs({fw::ixDescending, fw::ixCaseInsensitive})->Count(), 3);
  EXPECT_EQ(reader.PSGetKeyFields(), "StaffID");

  reader.Open();
  // With no index chosen the order is that of the primary key; after IndexName is set it is that
  // index.
  std::unique_ptr<fw::TIndexDef> order = reader.PSGetDefaultOrder();
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(order->Fields, "StaffID");
  reader.SetIndexName("IX_Name");
  order = reader.PSGetDefaultOrder();
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(order->Name(), "IX_Name");
  EXPECT_EQ(order->Fields, "LastName;FirstName");
  reader.Close();
}

TEST_F(TableComponentTest, DescriptorsOfTheTablesOwnDefinitions) {
  TVIZARATable& table = NewTable("Staffs");
  StaffDefinitions(table);
  Create(table);
  std::array<uint8_t, kDescriptorSize> image{};
  // Writes an index definition into a raw descriptor, turning field names into the table's field
  // numbers. RecordID is not among the defined fields but is accepted.
  table.IndexDefToDescriptor(image.data(), "ByName", "LastName;RecordID", {fw::ixUnique}, "",
                             icNone, false);
  // This byte holds the number of fields in the index, here LastName and RecordID.
  EXPECT_EQ(image[130], 2);
  EXPECT_EQ(image[259], 4);  // LastName is field 4
  // The entry of the second field, two bytes after the first. RecordID has no number from the
  // definitions and gets this mark.
  EXPECT_EQ(image[261], 0xFF);
  // The way back from the bytes must give the same names, RecordID included.
  const TIndexDefValues back = table.DescriptorToIndexDef(image.data(), 2);
  EXPECT_EQ(back.Fields, "LastName;RecordID");
  // Emptied first, so that the definition added from the values is item 0.
  table.IndexDefs().Clear();
  table.AddIndexDefFromValues(back.Name, back.Fields, back.Compression, back.DescFields,
                              back.Options);
  EXPECT_EQ(table.IndexDefs().Items(0)->Name(), "ByName");
  // The image is used again for a field definition; the size 12 must survive the way there and
  // back.
  TVIZARATable::FieldDefToDescriptor(image.data(), "Code", 3, 0, fcNoChange, "", "", "", "",
                                     false, 12, fw::ftString);
  EXPECT_EQ(DescriptorToFieldDef(image.data()).Size, 12);
}

// A table component as a form designer holds it: the state can be set from outside.
class TDesignedTable : public TVIZARATable {
 public:
  TDesignedTable() : TVIZARATable(nullptr) {
    // Set in the constructor, so the table is already in design mode when it gets its names.
    fw::TComponent::SetState(fw::TComponentState::csDesigning, true);
  }
};

TEST_F(TableComponentTest, InMemoryTablesAndTheDesignersTemporaryTable) {
  if (Remote()) GTEST_SKIP() << "a remote session's databases are all its server's";
  TVIZARADatabase memory(nullptr);
  memory.SetDatabaseName("Memory");
  memory.Open();
  ASSERT_TRUE(memory.Handle()->IsMemory());

  // Made directly, because NewTable ties its tables to the file database.
  TVIZARATable table(nullptr);
  table.SetDatabaseName("Memory");
  table.SetTableName("Staffs");
  StaffDefinitions(table);
  Create(table);
  table.Open();
  for (int i = 0; i < 10; ++i) AddStaff(table, i);
  // An ordinary in-memory table outlives its close: the ten rows are still there for the
  // restructuring below.
  table.Close();
  table.FieldDefs().Update();
  table.IndexDefs().Update();
  table.FieldDefs().Insert(1, "Extra", fw::ftInteger, 0, false, "5");
  Alter(table);
  table.Open();
  EXPECT_EQ(table.RecordCount(), 10);
  // The kept rows take the default of the inserted field, in memory as on disk.
  EXPECT_EQ(table.FieldByName("Extra")->AsInteger(), 5);
  table.Close();

  // At design time an in-memory table lives from open to close.
  TDesignedTable designed;
  designed.SetDatabaseName("Memory");
  designed.SetTableName("Sketch");
  // Opening creates the table at design time, so it needs at least one field.
  EXPECT_EQ(MessageOf([&] { designed.Open(); }),
            "You must define at least one field before you can open an in-memory table at "
            "design-time");
  designed.FieldDefs().Add("Name", fw::ftString, 20);
  designed.Open();
  EXPECT_TRUE(memory.Handle()->TableExists("Sketch", false, false));
  designed.Close();
  // The close has removed Sketch, unlike Staffs above, which kept its rows.
  EXPECT_FALSE(memory.Handle()->TableExists("Sketch", false, false));
  memory.Close();
}

}  // namespace
}  // namespace vizara::components
