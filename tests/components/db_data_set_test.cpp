// A data set's hold on its database: reasons, temporary databases made for a folder
// name and freed with the last reason, names refused while held, and the database
// closing its data sets.
#include <gtest/gtest.h>

#include "tests/components/data_set_fixture.h"

namespace vizara::components {
namespace {

using DBDataSetTest = DataSetTest;

TEST_F(DBDataSetTest, AFolderNameGetsATemporaryDatabaseForEachUse) {
  const std::string path = FolderDatabase(folder.str());
  for (int round = 0; round < 2; ++round) {
    TTestTable table;
    table.SetDatabaseName(path);
    table.TableName = "People";
    EXPECT_EQ(Session()->FindDatabase(path), nullptr);
    // A table operation and a check for the table, each a use of its own.
    EXPECT_FALSE(table.UseDatabase(TVIZARADBDataSet::kReasonTableOperation, true));
    TVIZARADatabase* temporary = table.Database();
    ASSERT_NE(temporary, nullptr);
    EXPECT_TRUE(temporary->Temporary());
    EXPECT_TRUE(temporary->Handle()->TableExists("People", false, false));
    EXPECT_TRUE(table.UseDatabase(TVIZARADBDataSet::kReasonTableOperation, true));
    EXPECT_TRUE(table.UseDatabase(TVIZARADBDataSet::kReasonTableOperation, false));
    EXPECT_EQ(table.Database(), nullptr);
    EXPECT_EQ(Session()->FindDatabase(path), nullptr);

    // Opening holds it; several reasons still mean one use.
    table.Open();
    TVIZARADatabase* held = table.Database();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->UseCount(), 1);
    EXPECT_EQ(held->DataSetCount(), 1);
    table.UseDatabase(TVIZARADBDataSet::kReasonIndexDefs, true);
    EXPECT_EQ(held->UseCount(), 1);
    table.UseDatabase(TVIZARADBDataSet::kReasonIndexDefs, false);
    EXPECT_EQ(MessageOf([&] { table.SetDatabaseName("Elsewhere"); }),
              "Cannot perform this operation on an open dataset");
    table.Close();
    EXPECT_EQ(table.Database(), nullptr);
    EXPECT_EQ(table.Reasons(), 0);
    EXPECT_EQ(Session()->FindDatabase(path), nullptr);
  }
}

TEST_F(DBDataSetTest, ANamedDatabaseIsSharedAndClosesItsDataSets) {
  database->Open();
  auto first = Table();
  auto second = Table();
  first->Open();
  second->Open();
  EXPECT_EQ(first->Database(), database);
  EXPECT_EQ(database->UseCount(), 2);
  EXPECT_EQ(database->DataSetCount(), 2);
  second->Close();
  EXPECT_EQ(database->UseCount(), 1);
  second->Open();
  database->Close();
  EXPECT_FALSE(first->Active());
  EXPECT_FALSE(second->Active());
  EXPECT_EQ(first->Database(), nullptr);
  EXPECT_EQ(database->DataSetCount(), 0);
  // Opened again on demand, and closed with its last data set (no kept connection).
  first->Open();
  EXPECT_TRUE(database->Connected());
  first->Close();
  EXPECT_FALSE(database->Connected());
}

TEST_F(DBDataSetTest, ADatabaseWaitingForItsSessionMovesThere) {
  // A database component that names a session made after it stays with the default
  // session until a data set of that session asks for it.
  TVIZARADatabase moved(nullptr);
  moved.SetSessionName("Second");
  moved.SetDatabaseName("Moved");
  UseFolder(moved, folder.str());
  moved.SetKeepConnection(false);
  ASSERT_EQ(Session()->FindDatabase("Moved"), &moved);
  TVIZARASession second(nullptr);
  second.SetSessionName("Second");
  UseServer(second);
  TTestTable table;
  table.SetSessionName("Second");
  table.SetDatabaseName("Moved");
  table.TableName = "People";
  EXPECT_EQ(moved.Session(), Session());
  table.Open();
  EXPECT_EQ(table.Database(), &moved);
  EXPECT_EQ(moved.Session(), &second);
  EXPECT_EQ(Session()->FindDatabase("Moved"), nullptr);
  table.Close();
  EXPECT_FALSE(moved.Connected());
}

TEST_F(DBDataSetTest, ADatabaseThatGoesAwayIsNoLongerHeld) {
  auto table = Table();
  table->Open();
  table->UseDatabase(TVIZARADBDataSet::kReasonIndexDefs, true);
  ASSERT_EQ(table->Database(), database);
  delete database;
  database = nullptr;
  EXPECT_FALSE(table->Active());
  EXPECT_EQ(table->Database(), nullptr);
  EXPECT_EQ(table->Reasons(), 0);
  table->UseDatabase(TVIZARADBDataSet::kReasonIndexDefs, false);
  // The name finds a new database on demand.
  table->SetDatabaseName(FolderDatabase(folder.str()));
  table->Open();
  EXPECT_TRUE(table->Database()->Temporary());
  table->Close();
}

TEST_F(DBDataSetTest, NamesAndRefusals) {
  TTestTable table;
  table.SetDatabaseName("a/b/");
  EXPECT_EQ(table.DatabaseName(), "a\\b\\");
  table.SetDatabaseName("Staff");
  table.UseDatabase(TVIZARADBDataSet::kReasonFieldDefs, true);
  EXPECT_EQ(MessageOf([&] { table.SetDatabaseName("Other"); }),
            "Cannot perform this operation on an open database");
  table.SetDatabaseName("Staff");  // unchanged: nothing to refuse
  table.UseDatabase(TVIZARADBDataSet::kReasonFieldDefs, false);
  table.SetSessionName("Nowhere");
  table.TableName = "People";
  EXPECT_EQ(MessageOf([&] { table.Open(); }), "Session name 'Nowhere' is not valid");
  EXPECT_EQ(table.Reasons(), 0);
  table.SetSessionName("");
  table.TableName = "Missing";
  EXPECT_THROW(table.Open(), EVIZARAEngineError);
  EXPECT_EQ(table.Reasons(), 0);
  EXPECT_FALSE(database->Connected());
}

}  // namespace
}  // namespace vizara::components
