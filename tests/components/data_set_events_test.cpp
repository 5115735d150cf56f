// The callbacks a data set hands to its cursor, copying on append, display labels from
// the table's descriptions, and provider transactions through the database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/components/data_set_fixture.h"

namespace vizara::components {
namespace {

using DataSetEventsTest = DataSetTest;

// The adapters are called directly with the data set as an untyped pointer, so no table has to be
// opened. The handlers all append to one list, and a single comparison at the end checks both that
// each adapter reaches its own event and that the values arrive unchanged.
TEST_F(DataSetEventsTest, CursorCallbacksReachTheEvents) {
  TTestTable table;
  std::vector<std::string> seen;
  // The returned handler outlives this call, so it copies the name pointer, which points to a
  // string literal, and keeps a reference to the list alone.
  auto progress = [&](const char* name) {
    return [&seen, name](fw::TComponent*, uint16_t percent) {
      seen.push_back(std::string(name) + " " + std::to_string(percent));
    };
  };
  auto stepped = [&](const char* name) {
    return [&seen, name](fw::TComponent*, const std::string& step, uint16_t percent) {
      seen.push_back(std::string(name) + " " + step + " " + std::to_string(percent));
    };
  };
  auto log = [&](const char* name) {
    return [&seen, name](fw::TComponent*, const std::string& text) {
      seen.push_back(std::string(name) + " " + text);
    };
  };
  table.OnIndexProgress = progress("index");
  table.OnOptimizeProgress = progress("optimize");
  table.OnAlterProgress = progress("alter");
  table.OnImportProgress = progress("import");
  table.OnExportProgress = progress("export");
  table.OnLoadFromStreamProgress = progress("load");
  table.OnSaveToStreamProgress = progress("save");
  table.OnVerifyProgress = stepped("verify");
  table.OnRepairProgress = stepped("repair");
  table.OnUpgradeProgress = stepped("upgrade");
  table.OnVerifyLog = log("verify-log");
  table.OnRepairLog = log("repair-log");
  table.OnUpgradeLog = log("upgrade-log");
  void* self = &table;
  // Each call carries a different value, so two adapters wired to each other's events would show
  // up in the list. For example, 20 passed to the optimize adapter must come back as "optimize
  // 20".
  TVIZARADataSet::IndexProgressAdapter(self, 10);
  TVIZARADataSet::OptimizeProgressAdapter(self, 20);
  TVIZARADataSet::AlterProgressAdapter(self, 30);
  TVIZARADataSet::ImportProgressAdapter(self, 40);
  TVIZARADataSet::ExportProgressAdapter(self, 50);
  TVIZARADataSet::LoadFromStreamProgressAdapter(self, 60);
  TVIZARADataSet::SaveToStreamProgressAdapter(self, 70);
  TVIZARADataSet::VerifyProgressAdapter(self, "a", 1);
  TVIZARADataSet::RepairProgressAdapter(self, "b", 2);
  TVIZARADataSet::UpgradeProgressAdapter(self, "c", 3);
  TVIZARADataSet::VerifyLogAdapter(self, "x");
  TVIZARADataSet::RepairLogAdapter(self, "y");
  TVIZARADataSet::UpgradeLogAdapter(self, "z");
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "index 10", "optimize 20", "alter 30", "import 40", "export 50", "load 60",
                      "save 70", "verify a 1", "repair b 2", "upgrade c 3", "verify-log x",
                      "repair-log y", "upgrade-log z"}));

  // The cause starts as dlUnknown and both flags below start as false, so the values checked after
  // the call can have come from the handler alone.
  TDataLossCause cause = dlUnknown;
  table.OnDataLost = [&](fw::TComponent* sender, TDataLossCause c, const std::string& context,
                         bool& continueWork, bool& stopAsking) {
    EXPECT_EQ(sender, &table);
    EXPECT_EQ(context, "record 4");
    cause = c;
    continueWork = true;
    stopAsking = true;
  };
  bool continueWork = false;
  bool stopAsking = false;
  // The cause goes in as the number 1 and must reach the handler as dlKeyViolation. The two flags
  // are passed by reference, which is how the handler's answer gets back to the caller.
  TVIZARADataSet::DataLostAdapter(self, 1, "record 4", continueWork, stopAsking);
  EXPECT_EQ(cause, dlKeyViolation);
  EXPECT_TRUE(continueWork);
  EXPECT_TRUE(stopAsking);

  // Unassigned events are passed over.
  TTestTable quiet;
  // There is nothing to compare here: the check is that both calls return without throwing.
  TVIZARADataSet::IndexProgressAdapter(&quiet, 5);
  TVIZARADataSet::DataLostAdapter(&quiet, 2, "", continueWork, stopAsking);
}

// Name and Age are read before anything is assigned, so their values can come from nowhere but the
// copied record.
TEST_F(DataSetEventsTest, CopyOnAppendStartsFromTheCurrentRecord) {
  auto table = Table();
  table->CopyOnAppend = true;
  table->Open();
  table->Append();  // nothing current yet: an empty record
  EXPECT_TRUE(table->FieldByName("Name")->IsNull());
  table->FieldByName("Name")->SetAsString("Ann");
  table->FieldByName("Age")->SetAsInteger(41);
  table->Post();
  table->Insert();
  EXPECT_EQ(table->FieldByName("Name")->AsString(), "Ann");
  EXPECT_EQ(table->FieldByName("Age")->AsInteger(), 41);
  table->FieldByName("Name")->SetAsString("Ann's twin");
  // The twin gets another age so that the append further down can tell its source: 41 means the
  // first record was copied, 7 would mean the last one.
  table->FieldByName("Age")->SetAsInteger(7);
  table->Post();
  EXPECT_EQ(table->RecordCount(), 2);
  // ID is an auto-increment field, so the copy must not take over the first record's number
  // together with its other values.
  EXPECT_NE(table->FieldByName("ID")->AsInteger(), 1);

  // An append copies the record that was current too, not the last one.
  table->First();
  ASSERT_EQ(table->FieldByName("Name")->AsString(), "Ann");
  table->Append();
  EXPECT_EQ(table->FieldByName("Name")->AsString(), "Ann");
  EXPECT_EQ(table->FieldByName("Age")->AsInteger(), 41);
  table->FieldByName("Name")->SetAsString("Ann's third");
  table->Post();
  EXPECT_EQ(table->RecordCount(), 3);
  // Age was not assigned in this round, so 41 here shows that a copied value is also stored by the
  // post.
  EXPECT_EQ(table->FieldByName("Age")->AsInteger(), 41);
}

// CreatePeople gives a description to Name alone. Name therefore changes its label to "Full name",
// while Age has no description and keeps its field name. The option takes effect on a table that
// is already open.
TEST_F(DataSetEventsTest, DisplayLabelsComeFromTheTableDescriptions) {
  auto table = Table();
  table->Open();
  EXPECT_EQ(table->FieldByName("Name")->DisplayLabel(), "Name");
  table->SetAutoDisplayLabels(true);
  EXPECT_EQ(table->FieldByName("Name")->DisplayLabel(), "Full name");
  EXPECT_EQ(table->FieldByName("Age")->DisplayLabel(), "Age");
}

TEST_F(DataSetEventsTest, ProviderTransactionsHoldTheDatabase) {
  database->Open();
  auto table = Table();
  EXPECT_FALSE(table->PSInTransaction());
  table->PSStartTransaction();
  // Reasons is a set of bits, one for each reason the data set holds the database. The table is
  // not open yet, so the provider bit stands alone.
  EXPECT_EQ(table->Reasons(), 1u << TVIZARADBDataSet::kReasonProvider);
  EXPECT_TRUE(table->PSInTransaction());
  table->Open();
  table->Append();
  table->FieldByName("Name")->SetAsString("rolled back");
  table->Post();
  // Passing false rolls the transaction back, which undoes the append posted above. The table
  // stays open, so its cursor bit remains after the provider bit is gone.
  table->PSEndTransaction(false);
  EXPECT_FALSE(table->PSInTransaction());
  EXPECT_EQ(table->Reasons(), 1u << TVIZARADBDataSet::kReasonOpenCursor);
  // The refresh comes before the count so that the data set reads the table as the rollback left
  // it.
  table->Refresh();
  EXPECT_EQ(table->RecordCount(), 0);

  // A transaction that cannot start leaves the reason clear.
  database->StartTransaction();
  auto other = Table();
  // The database is already in a transaction of its own, so the provider's start fails. The zero
  // below shows that the failed start does not keep holding the database.
  EXPECT_THROW(other->PSStartTransaction(), EDatabaseError);
  EXPECT_EQ(other->Reasons(), 0);
  database->Rollback();
}

}  // namespace
}  // namespace vizara::components
