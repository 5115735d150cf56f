// A live query result edits its table while another process has the table open: the
// other process's cursor sees every row changed, added and removed through the query,
// and every index matches the data afterwards.
#include <gtest/gtest.h>

#include <string>

#include "components/database_component.h"
#include "components/query_component.h"
#include "components/table_component.h"
#include "engine/sql/query_statement.h"
#include "platform/db/field.h"
#include "tests/components/component_fixture.h"
#include "tests/engine/core/child_process.h"
#include "tests/engine/cursor/rewrite_fixture.h"
#include "tests/support/temp_dir.h"

namespace vizara::components {
namespace {

using QueryProcessTest = ComponentTest;

// The other process's view of a row: -1 when it is missing.
int QtyOf(TVIZARATable& table, const std::string& name) {
  // Locate also moves the table to the row it finds, so after a result other than -1 the caller
  // can read further fields of that same row.
  if (!table.Locate("Name", fw::Variant(name), {})) return -1;
  return table.FieldByName("Qty")->AsInteger();
}

TEST_F(QueryProcessTest, ALiveResultsChangesReachAnotherProcess) {
  test::TempDir folder;
  const std::string path = folder.str();
  {
    // The inner block closes and destroys this table before the other process is started, so the
    // two processes never share the object that built the data.
    TVIZARATable table(nullptr);
    table.SetTableName(path + "Stock");
    table.FieldDefs().Add("ID", fw::ftAutoInc);
    table.FieldDefs().Add("Name", fw::ftString, 30);
    table.FieldDefs().Add("Qty", fw::ftInteger);
    table.FieldDefs().Add("Notes", fw::ftMemo);
    table.IndexDefs().Add("PK", "ID", {fw::ixPrimary, fw::ixUnique});
    table.IndexDefs().Add("ByName", "Name", {});
    table.IndexDefs().Add("ByQty", "Qty", {});
    table.CreateTable();
    table.Open();
    for (int i = 0; i < 20; ++i) {
      table.Append();
      // Numbering from 100 keeps the names equally long, so their text order is also the order in
      // which the rows were added.
      table.FieldByName("Name")->SetAsString("item " + std::to_string(100 + i));
      // Quantities cycle through 0 to 4, so "Qty > 2" matches i = 3, 4, 8, 9, 13, 14, 18 and 19:
      // eight rows, with "item 103" and "item 104" first by name.
      table.FieldByName("Qty")->SetAsInteger(i % 5);
      table.FieldByName("Notes")->SetAsString(std::string(300 + i, 'n'));
      table.Post();
    }
  }
  // The processes take turns by single characters: 'a' says the table is open here, 'b' that the
  // query has finished its changes, 'c' that the checks passed. Each failed check returns its own
  // number, which the parent's Wait comparison then shows.
  test::ChildProcess child([&](test::ChildChannel& channel) {
    TVIZARATable table(nullptr);
    table.SetTableName(path + "Stock");
    table.Open();
    channel.Send('a');
    if (channel.Receive() != 'b') return 1;
    table.Refresh();
    // One row is deleted and one added, so the count is 20 before and after. It cannot prove the
    // changes by itself; the lookups below do.
    if (table.RecordCount() != 20) return 2;
    if (QtyOf(table, "item 103") != 33) return 3;
    // Reads the row that the lookup of "item 103" just found, so this check has to stay before the
    // next QtyOf call.
    if (table.FieldByName("Notes")->AsString() != "edited") return 4;
    if (QtyOf(table, "item 200") != 9) return 5;
    if (QtyOf(table, "item 104") != -1) return 6;
    channel.Send('c');
    return 0;
  });
  ASSERT_EQ(child.Receive(), 'a');
  {
    TVIZARAQuery query(nullptr);
    query.SetDatabaseName(path);
    query.RequestLive = true;
    query.SetSQLText("SELECT * FROM Stock WHERE Qty > 2 ORDER BY Name");
    query.Open();
    // RequestLive only asks for a live result. Without the table's own cursor behind the result,
    // the edits below would not test what the other process sees.
    ASSERT_TRUE(query.Statement()->ResultIsSourceCursor);
    ASSERT_TRUE(query.CanModify());
    EXPECT_EQ(query.RecordCount(), 8);
    query.First();
    EXPECT_EQ(query.FieldByName("Name")->AsString(), "item 103");
    query.Edit();
    query.FieldByName("Qty")->SetAsInteger(33);
    query.FieldByName("Notes")->SetAsString("edited");
    query.Post();
    // The new quantity 33 still meets the condition and the name is unchanged, so the edited row
    // keeps its place and the next one is "item 104".
    query.Next();
    EXPECT_EQ(query.FieldByName("Name")->AsString(), "item 104");
    query.Delete();
    query.Append();
    query.FieldByName("Name")->SetAsString("item 200");
    query.FieldByName("Qty")->SetAsInteger(9);
    query.Post();
    query.Close();
  }
  child.Send('b');
  EXPECT_EQ(child.Receive(), 'c');
  EXPECT_EQ(child.Wait(), 0);

  TVIZARADatabase database(nullptr);
  database.SetDatabaseName("Check");
  database.SetDirectory(path);
  database.Open();
  TDataCursor cursor(*database.Handle(), false);
  cursor.SetTableName("Stock");
  cursor.OpenCursor();
  // The edit moves an entry of ByQty, while the delete and the append touch all three indexes.
  test::ExpectIndexesMatchData(cursor);
  cursor.CloseCursor(false);
}

}  // namespace
}  // namespace vizara::components
