// A table held open by another process: it cannot be opened exclusively or
// restructured until the other process lets go, and is then restructured with every
// row and index intact.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "components/database_component.h"
#include "components/table_component.h"
#include "engine/core/engine_error.h"
#include "platform/db/field.h"
#include "tests/components/component_fixture.h"
#include "tests/engine/core/child_process.h"
#include "tests/engine/cursor/rewrite_fixture.h"
#include "tests/support/temp_dir.h"

namespace vizara::components {
namespace {

using TableProcessTest = ComponentTest;

// Fills the component's definitions from scratch: both lists are cleared first, so it may be
// called on a table that already has some. ID takes its value from the default expression, which
// is why the rows below are inserted without setting it.
void Define(TVIZARATable& table) {
  table.FieldDefs().Clear();
  table.FieldDefs().Add("ID", fw::ftGuid, 38, false, "CURRENT_GUID");
  table.FieldDefs().Add("Name", fw::ftString, 30);
  table.FieldDefs().Add("Qty", fw::ftInteger);
  table.IndexDefs().Clear();
  table.IndexDefs().Add("PK", "ID", {fw::ixPrimary, fw::ixUnique});
  table.IndexDefs().Add("ByName", "Name", {fw::ixCaseInsensitive});
  table.IndexDefs().Add("ByQty", "Qty;Name", {});
}

TEST_F(TableProcessTest, AnotherProcessesOpenTableKeepsItsStructure) {
  test::TempDir folder;
  const std::string path = folder.str();
  {
    TVIZARATable table(nullptr);
    // The folder is part of the table name, so no database component is needed.
    table.SetTableName(path + "Stock");
    table.SetExclusive(true);
    Define(table);
    table.CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, "", nullptr, "", "");
    table.Open();
    for (int i = 0; i < 50; ++i) {
      table.Insert();
      table.FieldByName("Name")->SetAsString("item " + std::to_string(i));
      // The remainder gives nine values for 50 rows, so ByQty has many equal quantities that Name
      // must put in order.
      table.FieldByName("Qty")->SetAsInteger(i % 9);
      table.Post();
    }
    table.Close();
  }
  // The parent holds no table file open while it forks.
  test::ChildProcess child([&](test::ChildChannel& channel) {
    TVIZARATable table(nullptr);
    table.SetTableName(path + "Stock");
    table.Open();
    // The return value becomes the child's exit code, which the parent expects to be 0; 1 and 2
    // tell the two failures apart.
    if (table.RecordCount() != 50) return 1;
    // The letters keep the processes in step: a says the table is open here, b asks to let go, c
    // says it is closed. Without them the parent could try before the child has opened the table.
    channel.Send('a');
    if (channel.Receive() != 'b') return 2;
    table.Close();
    channel.Send('c');
    return 0;
  });
  ASSERT_EQ(child.Receive(), 'a');
  TVIZARATable table(nullptr);
  table.SetTableName(path + "Stock");
  table.SetExclusive(true);
  table.FieldDefs().Update();
  table.IndexDefs().Update();
  // Changes the definitions in memory; the stored table changes with AlterTable.
  table.FieldDefs().Insert(2, "Price", fw::ftCurrency, 0, false, "0");
  EXPECT_THROW(table.Open(), EVIZARAEngineError);
  EXPECT_THROW(
      table.AlterTable(0, 1, 0, false, "", "", 4096, 512, -1, "", nullptr, "", "", true),
      EVIZARAEngineError);
  child.Send('b');
  // Waiting for c makes sure that the restructuring starts after the child has closed the table.
  EXPECT_EQ(child.Receive(), 'c');
  EXPECT_EQ(child.Wait(), 0);

  // Reads the definitions from the stored table again, which drops the Price added before the
  // refused attempt.
  table.FieldDefs().Update();
  table.IndexDefs().Update();
  ASSERT_EQ(table.FieldDefs().IndexOf("Price"), -1) << "the refused change left no trace";
  table.FieldDefs().Insert(2, "Price", fw::ftCurrency, 0, false, "0");
  table.AlterTable(0, 1, 0, false, "", "", 4096, 512, -1, "", nullptr, "", "", true);
  table.Open();
  EXPECT_EQ(table.RecordCount(), 50);
  // Position 2 counts from zero, so Price stands after Name and before Qty.
  EXPECT_EQ(table.FieldDefs().Items(2)->Name(), "Price");
  table.Close();

  TVIZARADatabase database(nullptr);
  database.SetDatabaseName("Check");
  database.SetDirectory(path);
  database.Open();
  TDataCursor cursor(*database.Handle(), false);
  cursor.SetTableName("Stock");
  cursor.OpenCursor();
  // The row count alone would not show a damaged index, so the indexes are compared with the rows
  // through a cursor.
  test::ExpectIndexesMatchData(cursor);
  // Three indexes were defined; the primary one is not part of this count.
  EXPECT_EQ(cursor.GetIndexCount(), 2);
  cursor.CloseCursor(false);
}

}  // namespace
}  // namespace vizara::components
