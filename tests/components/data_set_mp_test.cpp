// Two processes posting through table data sets on one table: each sees the other's
// appends and edits after a refresh, and the indexes hold every record afterwards.
#include <gtest/gtest.h>

#include <string>

#include "tests/components/data_set_fixture.h"
#include "tests/engine/core/child_process.h"

namespace vizara::components {
namespace {

using DataSetProcessTest = DataSetTest;

TEST_F(DataSetProcessTest, PostsOfOneProcessReachTheOther) {
  const std::string path = folder.str();
  // The parent holds no table file open while it forks.
  test::ChildProcess child([&](test::ChildChannel& channel) {
    TTestTable table;
    table.SetDatabaseName(path);
    table.TableName = "People";
    table.Open();
    for (int i = 0; i < 20; ++i) {
      table.Append();
      table.FieldByName("Name")->SetAsString("child " + std::to_string(i));
      table.FieldByName("Age")->SetAsInteger(i);
      table.FieldByName("Notes")->SetAsString("memo of child " + std::to_string(i));
      table.Post();
    }
    channel.Send('a');
    if (channel.Receive() != 'b') return 1;
    table.Refresh();
    if (table.RecordCount() != 21) return 2;
    table.Last();
    if (table.FieldByName("Name")->AsString() != "parent") return 3;
    table.First();
    if (table.FieldByName("Notes")->AsString() != "edited by the parent") return 4;
    table.Close();
    channel.Send('c');
    return 0;
  });
  ASSERT_EQ(child.Receive(), 'a');
  {
    auto table = Table();
    table->Open();
    EXPECT_EQ(table->RecordCount(), 20);
    table->First();
    EXPECT_EQ(table->FieldByName("Notes")->AsString(), "memo of child 0");
    table->Edit();
    table->FieldByName("Notes")->SetAsString("edited by the parent");
    table->Post();
    table->Append();
    table->FieldByName("Name")->SetAsString("parent");
    table->Post();
    table->Close();
  }
  child.Send('b');
  EXPECT_EQ(child.Receive(), 'c');
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_TRUE(VerifyTable());
}

}  // namespace
}  // namespace vizara::components
