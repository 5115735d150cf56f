// Transfers through the table component: a table exported to delimited text and
// imported into another (field list, header line, dates, decimal separator), a table
// saved to a stream and loaded into an empty one, open or closed, with every index
// checked against the data afterwards; engine errors passing through unchanged,
// progress events, and parameters carrying a table as its stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "components/database_component.h"
#include "components/params.h"
#include "components/table_component.h"
#include "engine/core/engine_error.h"
#include "engine/cursor/data_cursor.h"
#include "platform/classes/stream.h"
#include "platform/classes/string_list.h"
#include "platform/db/field.h"
#include "platform/rtl/date_time.h"
#include "tests/components/component_fixture.h"
#include "tests/engine/cursor/rewrite_fixture.h"
#include "tests/support/temp_dir.h"

namespace vizara::components {
namespace {

// Default columns for Rows, in the order their values appear in a row. Notes is last, which lets a
// test reach the memo with row.back().
const std::vector<std::string> kColumns = {"ID", "Name", "Amount", "Day", "Notes"};
// Delimited text carries no BLOB contents: an imported memo is null.
const std::vector<std::string> kTextColumns = {"ID", "Name", "Amount", "Day"};

class TableTransferTest : public ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    Database = std::make_unique<TVIZARADatabase>(nullptr);
    Database->SetDatabaseName("MainDB");
    Database->SetSessionName("Default");
    Database->SetKeepTablesOpen(false);
    UseFolder(*Database, Folder.str());
    Database->Open();
  }
  // Tables are destroyed before the database they are bound to by name, and the base class is torn
  // down last.
  void TearDown() override {
    Tables.clear();
    Database.reset();
    ComponentTest::TearDown();
  }
  // "Items" shape: an integer key, a case-insensitive name index, a descending
  // amount index and a date index.
  TVIZARATable& NewItems(const std::string& name) {
    // Owned by the fixture, so the returned reference survives later calls. Tests also reach
    // tables by position: front() is the first one made and back() the latest.
    Tables.push_back(std::make_unique<TVIZARATable>(nullptr));
    TVIZARATable& table = *Tables.back();
    table.SetDatabaseName("MainDB");
    table.SetTableName(name);
    TVIZARAFieldDefs& fields = table.FieldDefs();
    fields.Add("ID", fw::ftInteger, 0, true, "");
    fields.Add("Name", fw::ftString, 30, false, "");
    fields.Add("Amount", fw::ftFloat, 0, false, "");
    fields.Add("Day", fw::ftDate, 0, false, "");
    fields.Add("Notes", fw::ftMemo, 0, false, "");
    TVIZARAIndexDefs& indexes = table.IndexDefs();
    indexes.Add("PK", "ID", {fw::ixPrimary, fw::ixUnique});
    indexes.Add("IX_Name", "Name", {fw::ixCaseInsensitive});
    indexes.Add("IX_Amount", "Amount", {fw::ixDescending});
    indexes.Add("IX_Day", "Day;ID", {});
    // Creates the table on disk but does not open it, so a test can use the result as a closed
    // target or call Open itself.
    table.CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, "", nullptr, "", "");
    return table;
  }
  // Appends one row through the data set, which must be open. The date is the given day of March
  // 2026.
  static void Add(TVIZARATable& table, int id, const std::string& name, double amount,
                  int day, const std::string& notes) {
    table.Insert();
    table.FieldByName("ID")->SetAsInteger(id);
    table.FieldByName("Name")->SetAsString(name);
    table.FieldByName("Amount")->SetAsFloat(amount);
    table.FieldByName("Day")->SetAsDateTime(fw::EncodeDate(2026, 3, day));
    // Left unassigned when empty, so the memo stays null and does not become an empty text.
    if (!notes.empty()) table.FieldByName("Notes")->SetAsString(notes);
    table.Post();
  }
  // A filled "Source" table, left open.
  TVIZARATable& Source() {
    TVIZARATable& table = NewItems("Source");
    table.Open();
    // The rows carry what a transfer could damage: a line break and quotes in a memo, a separator
    // inside a name, and a negative amount. All three amounts are exact in binary, so a trip
    // through decimal text can return equal values.
    Add(table, 1, "Anna", 12.5, 3, "first line\r\nsecond, with \"quotes\"");
    Add(table, 2, "bert", -0.25, 14, "");
    Add(table, 3, "Cleo; Dee", 1234567.125, 28, "x");
    return table;
  }
  // Every row's values in key order, with every index of the closed table checked
  // against the data.
  std::vector<std::vector<std::string>> Rows(const std::string& table,
                                             const std::vector<std::string>& columns = kColumns) {
    // Opens the folder through a local cursor of its own, apart from the table components, so what
    // is compared is the stored data and not a data set's view of it.
    TDataCursor cursor(LocalDirectory(*Database, Folder.str()), false);
    cursor.SetTableName(table);
    cursor.OpenCursor();
    std::vector<std::vector<std::string>> rows;
    std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.get()) == 0) {
      std::vector<std::string> row;
      for (const std::string& name : columns) {
        const FieldDescriptor& field = cursor.GetFieldDefByName(name);
        // Floats are read as doubles and printed with six decimals, 12.5 as 12.500000, with the
        // same null marker as the other fields.
        if (field.DataType == kTypeFloat) {
          double value = 0;
          bool isNull = true;
          cursor.GetFieldValue(field.FieldNumber, *cursor.CurrentRecord, &value, isNull);
          row.push_back(isNull ? "<null>" : std::to_string(value));
        } else {
          row.push_back(test::FieldText(cursor, *cursor.CurrentRecord, field.FieldNumber));
        }
      }
      rows.push_back(row);
    }
    test::ExpectIndexesMatchData(cursor);
    cursor.CloseCursor(false);
    return rows;
  }
  // Joins the two parts directly, so the folder string has to end with a separator.
  std::string Path(const std::string& name) const { return Folder.str() + name; }
  // The name a transfer is given for a file of the folder.
  std::string File(const std::string& name) const { return TransferName(Folder.str(), name); }
  std::string ReadFile(const std::string& name) const {
    // Binary mode keeps the carriage returns, which the expected texts spell out.
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void WriteFile(const std::string& name, const std::string& text) const {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // an import opens it.
    std::ofstream(Path(name), std::ios::binary) << text;
  }
  // The caller owns the list and passes on a plain pointer, so the result must be kept in a
  // variable for the length of the transfer.
  static std::unique_ptr<fw::TStringList> List(const std::vector<std::string>& names) {
    auto list = std::make_unique<fw::TStringList>();
    for (const std::string& name : names) list->Add(name);
    return list;
  }

  test::TempDir Folder;
  std::unique_ptr<TVIZARADatabase> Database;
  std::vector<std::unique_ptr<TVIZARATable>> Tables;
};

TEST_F(TableTransferTest, ExportWritesTheListedFieldsWithHeaderDatesAndDecimalSeparator) {
  TVIZARATable& source = Source();
  auto fields = List({"Name", "Amount", "Day"});
  // The list selects the columns and sets their order. Names are quoted, which keeps the semicolon
  // in "Cleo; Dee" from ending the value, and the comma as decimal separator turns 12.5 into 12,5.
  source.ExportTable(File("out.txt"), ';', true, fields.get(), "dd.mm.yyyy", "hh:nn", ',');
  EXPECT_EQ(ReadFile("out.txt"),
            "Name;Amount;Day\r\n"
            "\"Anna\";12,5;03.03.2026\r\n"
            "\"bert\";-0,25;14.03.2026\r\n"
            "\"Cleo; Dee\";1234567,125;28.03.2026\r\n");
}

TEST_F(TableTransferTest, ExportedTextImportsIntoAnotherTableEqual) {
  Source().ExportTable(File("all.txt"), ';', true, nullptr, "dd.mm.yyyy", "hh:nn", ',');
  TVIZARATable& byHeader = NewItems("ByHeader");
  // No field list is given, so the header line names the columns. The target is closed during this
  // import, while the second one below runs on an open table.
  byHeader.ImportTable(File("all.txt"), ';', true, nullptr, "dd.mm.yyyy", "hh:nn", ',');
  Tables.front()->Close();
  EXPECT_EQ(Rows("ByHeader", kTextColumns), Rows("Source", kTextColumns));
  // The source has memos in rows 1 and 3, yet every imported one is null.
  for (const auto& row : Rows("ByHeader")) EXPECT_EQ(row.back(), "<null>");

  // Without a header line every field is read in field order.
  Tables.front()->Open();
  Tables.front()->ExportTable(File("plain.txt"), ',', false, nullptr, "yyyy-mm-dd", "hh:nn",
                              '.');
  TVIZARATable& inOrder = NewItems("InOrder");
  inOrder.Open();
  inOrder.ImportTable(File("plain.txt"), ',', false, nullptr, "yyyy-mm-dd", "hh:nn", '.');
  // The open data set must count the imported rows without being reopened.
  EXPECT_EQ(inOrder.RecordCount(), 3);
  inOrder.Close();
  Tables.front()->Close();
  EXPECT_EQ(Rows("InOrder", kTextColumns), Rows("Source", kTextColumns));
}

TEST_F(TableTransferTest, ImportByFieldListSkipsAColumnTheTableLacks) {
  // The second line puts the delimiter inside single quotes and has no line end. It must still
  // arrive as a complete row with the name Hal|lo.
  WriteFile("list.txt", "7|Gus|ignored|2,5|05/03/2026\r\n8|'Hal|lo'|x|-1|31/03/2026");
  TVIZARATable& target = NewItems("Target");
  target.Open();
  // The list gives a field to each column by position. Its third name is not in the table, so
  // "ignored" and "x" are read past and the values behind them still reach Amount and Day. The
  // lower-case name shows that case does not matter.
  auto fields = List({"ID", "name", "Missing", "Amount", "Day"});
  target.ImportTable(File("list.txt"), '|', false, fields.get(), "dd/mm/yyyy", "hh:nn", ',');
  // The open data set shows what came in.
  ASSERT_EQ(target.RecordCount(), 2);
  target.First();
  EXPECT_EQ(target.FieldByName("Name")->AsString(), "Gus");
  target.Close();
  const std::vector<std::vector<std::string>> rows = Rows("Target");
  ASSERT_EQ(rows.size(), 2u);
  // The expected rows are entered through the data set, so both sides are read by the same Rows
  // code and compare as text.
  NewItems("Expected").Open();
  Add(*Tables.back(), 7, "Gus", 2.5, 5, "");
  Add(*Tables.back(), 8, "Hal|lo", -1, 31, "");
  Tables.back()->Close();
  EXPECT_EQ(rows, Rows("Expected"));
}

TEST_F(TableTransferTest, StreamOfOneTableLoadsIntoEmptyOnesOpenOrClosed) {
  TVIZARATable& source = Source();
  fw::TMemoryStream stream;
  // Bytes already in the stream have to be replaced, not appended to. The comparison with a fresh
  // stream at the end of the test would fail if these five remained.
  stream.WriteBuffer("stale", 5);
  source.SaveToStream(stream);
  EXPECT_GT(stream.Size(), 16);

  TVIZARATable& open = NewItems("OpenTarget");
  open.Open();
  open.LoadFromStream(stream);
  EXPECT_EQ(open.RecordCount(), 3);
  open.First();
  EXPECT_EQ(open.FieldByName("Notes")->AsString(), "first line\r\nsecond, with \"quotes\"");
  open.Close();

  TVIZARATable& closed = NewItems("ClosedTarget");
  // The same stream is loaded a second time without the test rewinding it, so a load must not
  // depend on where the previous one stopped. The closed target also has to be closed again
  // afterwards.
  closed.LoadFromStream(stream);
  EXPECT_FALSE(closed.Active());

  // The stream holds what the open table shows: its filter applies.
  source.SetFilterText("Amount > 0");
  source.SetFiltered(true);
  fw::TMemoryStream filtered;
  source.SaveToStream(filtered);
  TVIZARATable& visible = NewItems("Visible");
  visible.LoadFromStream(filtered);

  source.Close();
  const auto expected = Rows("Source");
  EXPECT_EQ(Rows("OpenTarget"), expected);
  EXPECT_EQ(Rows("ClosedTarget"), expected);
  // Row 2 has the amount -0.25 and fails the filter, which leaves the first and third rows.
  EXPECT_EQ(Rows("Visible"), (std::vector<std::vector<std::string>>{expected[0], expected[2]}));

  // A stream of a closed table is saved through a cursor of its own.
  fw::TMemoryStream again;
  // Filter text and Filtered are still set on the closed table, yet the result equals the stream
  // saved before the filter. A cursor opened just for the save does not take the filter over.
  source.SaveToStream(again);
  EXPECT_EQ(again.Bytes(), stream.Bytes());
}

TEST_F(TableTransferTest, PendingEditIsPostedBeforeATransfer) {
  TVIZARATable& source = Source();
  source.First();
  source.Edit();
  // Left unposted on purpose. The export must post it first, so the file shows Ada and the data
  // set returns to browsing.
  source.FieldByName("Name")->SetAsString("Ada");
  auto fields = List({"Name"});
  source.ExportTable(File("names.txt"), ',', false, fields.get(), "yyyy-mm-dd", "hh:nn", '.');
  EXPECT_EQ(source.State(), fw::dsBrowse);
  EXPECT_EQ(ReadFile("names.txt"), "\"Ada\"\r\n\"bert\"\r\n\"Cleo; Dee\"\r\n");
}

// Runs failing transfers one after another on the same open table and checks after each that the
// error arrives as raised and that the data set still has its rows and position.
TEST_F(TableTransferTest, FailuresPassThroughAndLeaveTheDataSetBrowsing) {
  // Seven values on the line against five fields in the table.
  WriteFile("wide.txt", "1,a,2,,,,extra\r\n");
  struct Case {
    const char* name;
    std::function<void(TVIZARATable&)> transfer;
    // Tells which exception type is expected: true for an engine error, false for an error raised
    // by the component layer.
    bool engine;
    uint16_t code;  // 0: any
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing import file",
       [&](TVIZARATable& t) {
         t.ImportTable(File("none.txt"), ',', false, nullptr, "yyyy-mm-dd", "hh:nn", '.');
       },
       true, 0, ""},
      {"too many values on a line",
       [&](TVIZARATable& t) {
         t.ImportTable(File("wide.txt"), ',', false, nullptr, "yyyy-mm-dd", "hh:nn", '.');
       },
       true, 0, "Invalid number of fields in import data"},
      {"unknown export field",
       [&](TVIZARATable& t) {
         auto fields = List({"Name", "Nope"});
         t.ExportTable(File("x.txt"), ',', false, fields.get(), "yyyy-mm-dd", "hh:nn", '.');
       },
       true, 9985, ""},
      {"field list longer than the descriptor array",
       [&](TVIZARATable& t) {
         // One list of 1025 names is too long for the component layer, which raises its own
         // EDatabaseError instead of an engine error.
         std::vector<std::string> names(1025, "Name");
         auto fields = List(names);
         t.ImportTable(File("wide.txt"), ',', false, fields.get(), "yyyy-mm-dd", "hh:nn", '.');
       },
       false, 0, "Too many fields for import or export"},
      {"stream of another kind",
       [&](TVIZARATable& t) {
         fw::TMemoryStream stream;
         const std::string junk(40, 'j');
         stream.WriteBuffer(junk.data(), int32_t(junk.size()));
         t.LoadFromStream(stream);
       },
       true, 0, "Invalid signature in stream data"},
  };
  TVIZARATable& source = Source();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Moves to the row with ID 3, so the check after the failure can tell a kept position from a
    // reset one.
    source.Last();
    try {
      c.transfer(source);
      ADD_FAILURE() << "no error";
    } catch (const EVIZARAEngineError& error) {
      EXPECT_TRUE(c.engine);
      if (c.code != 0) {
        EXPECT_EQ(error.ErrorCode, c.code);
      }
      // Engine messages are matched by part, since the engine may put more text around them. The
      // component's own message below must match in full.
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    } catch (const EDatabaseError& error) {
      EXPECT_FALSE(c.engine);
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    EXPECT_EQ(source.State(), fw::dsBrowse);
    EXPECT_EQ(source.RecordCount(), 3);
    EXPECT_EQ(source.FieldByName("ID")->AsInteger(), 3);
    // Moving to the first row shows that the data set can still navigate after the failure.
    source.First();
    EXPECT_EQ(source.FieldByName("ID")->AsInteger(), 1);
  }
  source.Close();
  EXPECT_EQ(Rows("Source").size(), 3u);
}

TEST_F(TableTransferTest, EachTransferReportsItsProgress) {
  TVIZARATable& source = Source();
  std::vector<std::string> calls;
  // Builds one handler per transfer kind. The kind is captured by value because the handler
  // outlives the argument, while calls is shared by reference and gathers the reports of all four
  // transfers.
  auto record = [&calls](const std::string& kind) {
    return [&calls, kind](fw::TComponent*, uint16_t percent) {
      calls.push_back(kind + " " + std::to_string(percent));
    };
  };
  source.OnExportProgress = record("export");
  source.OnSaveToStreamProgress = record("save");
  source.ExportTable(File("p.txt"), ',', false, nullptr, "yyyy-mm-dd", "hh:nn", '.');
  fw::TMemoryStream stream;
  source.SaveToStream(stream);
  TVIZARATable& target = NewItems("Target");
  target.OnImportProgress = record("import");
  target.ImportTable(File("p.txt"), ',', false, nullptr, "yyyy-mm-dd", "hh:nn", '.');
  TVIZARATable& loaded = NewItems("Loaded");
  loaded.OnLoadFromStreamProgress = record("load");
  loaded.LoadFromStream(stream);
  for (const char* kind : {"export", "save", "import", "load"}) {
    SCOPED_TRACE(kind);
    // Only the closing 100 percent is required. How many steps are reported before it is left
    // open.
    EXPECT_NE(std::find(calls.begin(), calls.end(), std::string(kind) + " 100"), calls.end());
  }
}

TEST_F(TableTransferTest, EmptyStreamLoadsNothingAndABareDataSetChoosesNoCursor) {
  TVIZARATable& source = Source();
  fw::TMemoryStream empty;
  uint16_t last = 0;
  source.OnLoadFromStreamProgress = [&last](fw::TComponent*, uint16_t percent) {
    last = percent;
  };
  // An empty stream is accepted, unlike the 40 junk bytes above, which fail on their signature.
  // The handler must still report 100, and since last starts at 0 this proves it was called. The
  // three rows stay.
  source.LoadFromStream(empty);
  EXPECT_EQ(last, 100);
  EXPECT_EQ(source.RecordCount(), 3);

  TVIZARADataSet bare(nullptr);
  // The base data set has no table behind it, so both stream calls have to end in an error.
  EXPECT_EQ(MessageOf([&] { bare.SaveToStream(empty); }), "Abstract error");
  EXPECT_EQ(MessageOf([&] { bare.LoadFromStream(empty); }), "Abstract error");
}

TEST_F(TableTransferTest, ParameterCarriesATableAsItsStream) {
  TVIZARATable& source = Source();
  fw::TMemoryStream stream;
  source.SaveToStream(stream);
  fw::TComponent owner(nullptr);
  TVIZARAParams params(&owner);
  TVIZARAParam* param = params.AddParam();
  // Assigning a table stores its rows in the parameter as a blob, byte for byte what SaveToStream
  // writes. Comparing through a string built from both ends of the buffer keeps zero bytes in the
  // check.
  param->Assign(&source);
  EXPECT_EQ(param->DataType(), fw::ftBlob);
  const std::vector<uint8_t>& bytes = stream.Bytes();
  EXPECT_EQ(param->AsString(), std::string(bytes.begin(), bytes.end()));

  TVIZARATable& target = NewItems("Target");
  // The way back: the closed target loads its rows from the parameter's bytes, and Rows then
  // compares both tables, memos included.
  target.Assign(param);
  source.Close();
  EXPECT_EQ(Rows("Target"), Rows("Source"));
}

}  // namespace
}  // namespace vizara::components
