// The query component over SELECT results: the last statement's result becomes the
// data set, a canned result is read-only, a live result edits its table, DML scripts
// sum their rows and roll back their own transaction, and a detail query follows its
// master.
#include <gtest/gtest.h>

#include <filesystem>

#include <memory>
#include <string>
#include <vector>

#include "components/query_component.h"
#include "components/update_object.h"
#include "engine/core/engine_error.h"
#include "engine/sql/query_statement.h"
#include "platform/db/data_source.h"
#include "platform/db/field.h"
#include "tests/components/data_set_fixture.h"

namespace vizara::components {
namespace {

// Every test starts with the same five people, and the expected names, counts and sums below are
// worked out from their ages. Changing a row here changes those results.
class QuerySelectTest : public DataSetTest {
 protected:
  void SetUp() override {
    DataSetTest::SetUp();
    auto people = Table();
    people->Open();
    // The rows are in neither name nor age order, so a sorted result cannot come from the order in
    // which they were added.
    const std::vector<std::pair<std::string, int>> rows = {
        {"Dan", 52}, {"Ann", 31}, {"Cid", 17}, {"Bob", 44}, {"Eve", 28}};
    for (const auto& [name, age] : rows) {
      people->Append();
      people->FieldByName("Name")->SetAsString(name);
      people->FieldByName("Age")->SetAsInteger(age);
      people->FieldByName("Notes")->SetAsString("notes of " + name);
      people->Post();
    }
  }

  std::unique_ptr<TVIZARAQuery> Query(const std::string& sql = "") {
    auto query = std::make_unique<TVIZARAQuery>(nullptr);
    query->SetDatabaseName("Staff");
    if (!sql.empty()) query->SetSQLText(sql);
    return query;
  }

  // Reads the whole data set from the first record and leaves it at the end, so a caller that goes
  // on to edit must first move to a record.
  static std::vector<std::string> Column(fw::TDataSet& dataSet, const std::string& name) {
    std::vector<std::string> values;
    dataSet.First();
    while (!dataSet.Eof()) {
      values.push_back(dataSet.FieldByName(name)->AsString());
      dataSet.Next();
    }
    return values;
  }

  // Counts through a table of its own, which leaves a query's position alone. It opens the
  // database again, so checks that the database is closed belong before this call.
  int RecordCount(const std::string& name) {
    auto table = Table(name);
    table->Open();
    return table->RecordCount();
  }
};

TEST_F(QuerySelectTest, TwoSelectsShowTheSecond) {
  auto query = Query("SELECT Name FROM People WHERE Age < :Limit;\n"
                     "SELECT Name, Age FROM People WHERE Age > 30 ORDER BY Name");
  // The parameter list belongs to the current statement, which is the first one until the script
  // runs. The second statement has no marker.
  query->Params().FindParam("Limit")->SetAsInteger(30);
  query->Open();
  EXPECT_EQ(Column(*query, "Name"), (std::vector<std::string>{"Ann", "Bob", "Dan"}));
  // Only the second SELECT returns Age, so finding the field shows whose result became the data
  // set.
  ASSERT_NE(query->FindField("Age"), nullptr);
  // The first statement again, with its parameter.
  EXPECT_EQ(query->StatementLine(), 1);
  ASSERT_EQ(query->Params().Count(), 1);
  EXPECT_EQ(query->Params().Items(0)->Name(), "Limit");
  // The same text leaves the data set open; another one closes it.
  query->SetSQLText("SELECT Name FROM People WHERE Age < :Limit;\n"
                    "SELECT Name, Age FROM People WHERE Age > 30 ORDER BY Name");
  EXPECT_TRUE(query->Active());
  query->SetSQLText("SELECT Name FROM People");
  EXPECT_FALSE(query->Active());
  EXPECT_EQ(query->Reasons(), 0);
}

TEST_F(QuerySelectTest, ASkippedSelectLeavesTheNextOneItsResult) {
  auto query = Query("SELECT Missing FROM People; SELECT Name FROM People WHERE Age > 50");
  // Continuing skips the statement with the unknown field and goes on with the script. The second
  // SELECT then supplies the only result: Dan, aged 52.
  query->OnQueryError = [](fw::TComponent*, const std::exception&, TAbortAction& action) {
    action = aaContinue;
  };
  query->Open();
  EXPECT_EQ(Column(*query, "Name"), std::vector<std::string>{"Dan"});
  query->Close();
  EXPECT_EQ(query->Reasons(), 0);
}

TEST_F(QuerySelectTest, DmlThroughRunSQLSumsItsRowsAndReleasesTheDatabase) {
  auto query = Query("INSERT INTO People (Name, Age) VALUES ('Fay', 61);\n"
                     "UPDATE People SET Age = Age + 1 WHERE Age > 40");
  query->RunSQL();
  EXPECT_FALSE(query->Active());
  // One row is inserted. The update then finds three people over 40, Bob (44), Dan (52) and the
  // new Fay (61), for a sum of 4.
  EXPECT_EQ(query->RowsAffected(), 1 + 3);
  EXPECT_EQ(query->Reasons(), 0);
  EXPECT_EQ(query->Database(), nullptr);
  EXPECT_FALSE(database->Connected());
  EXPECT_EQ(RecordCount("People"), 6);
}

TEST_F(QuerySelectTest, AFailingInsertRollsBackTheScriptsTransaction) {
  struct Case {
    std::string Script;
    int Codes;
  };
  // The second insert of the same code fails in both scripts. In the first, the open transaction
  // takes the earlier row back with it, leaving 0. In the second, COMMIT has already kept that
  // row, so 1 remains. The first case leaves the table empty, which the second one's count relies
  // on.
  for (const Case& c : {Case{"START TRANSACTION; INSERT INTO Codes (Code) VALUES ('a');"
                             "INSERT INTO Codes (Code) VALUES ('a')", 0},
                        Case{"START TRANSACTION; INSERT INTO Codes (Code) VALUES ('b'); COMMIT;"
                             "INSERT INTO Codes (Code) VALUES ('b')", 1}}) {
    SCOPED_TRACE(c.Script);
    auto query = Query(c.Script);
    EXPECT_THROW(query->RunSQL(), EVIZARAEngineError);
    EXPECT_FALSE(database->Connected());
    EXPECT_EQ(RecordCount("Codes"), c.Codes);
    EXPECT_TRUE(VerifyTable("Codes"));
  }
}

// A result is saved into the database a database component names, as into a folder.
TEST_F(QuerySelectTest, AResultIsSavedIntoADatabaseNamedByItsComponent) {
  test::TempDir archiveFolder;
  TVIZARADatabase archive(nullptr);
  archive.SetDatabaseName("Archive");
  UseFolder(archive, archiveFolder.str());
  // The target database is closed in the first pass and open in the second, since saving has to
  // work in both states. Each pass uses its own table name, so a file left by the first cannot
  // satisfy the second.
  for (const bool open : {false, true}) {
    SCOPED_TRACE(open ? "open" : "closed");
    if (open) archive.Open();
    auto query = Query("SELECT Name FROM People WHERE Age > 40");
    query->Open();
    const std::string name = open ? "Elders" : "Older";
    query->SaveToTable("Archive", name);
    query->Close();
    // The table's file must appear in the folder of the named database and not in that of the
    // queried one.
    EXPECT_TRUE(std::filesystem::exists(archiveFolder.path() / (name + ".dat")));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / (name + ".dat")));
  }
  archive.Close();
}

TEST_F(QuerySelectTest, ACannedResultIsReadOnlyAndCanBeSavedAndExported) {
  auto query = Query("SELECT Name, Age * 2 AS Twice FROM People WHERE Age > 20 ORDER BY Name");
  query->Open();
  ASSERT_NE(query->Statement(), nullptr);
  EXPECT_FALSE(query->Statement()->ResultIsSourceCursor);
  EXPECT_FALSE(query->CanModify());
  EXPECT_EQ(Column(*query, "Name"), (std::vector<std::string>{"Ann", "Bob", "Dan", "Eve"}));
  // Twice is computed for each row in name order: 31, 44, 52 and 28 become 62, 88, 104 and 56.
  // Cid, aged 17, is filtered out.
  EXPECT_EQ(Column(*query, "Twice"), (std::vector<std::string>{"62", "88", "104", "56"}));
  // The result saved as a table of its own, and exported as delimited text.
  query->SaveToTable(FolderDatabase(folder.str()), "Twice");
  const std::string file = TransferName(folder.str(), "twice.csv");
  // A server writes a canned result's file beside the result, in the session's own
  // memory database, which the test database cannot import from.
  if (!Remote()) query->ExportTable(file, ',', true, nullptr, "yyyy-mm-dd", "hh:mm:ss", '.');
  query->Close();
  EXPECT_EQ(query->Reasons(), 0);
  EXPECT_EQ(query->Statement(), nullptr);
  EXPECT_EQ(RecordCount("Twice"), 4);
  // In the saved table the computed column is an ordinary field that a condition can use. Only
  // Dan's 104 is above 100.
  auto copy = Query("SELECT * FROM Twice WHERE Twice > 100");
  copy->Open();
  EXPECT_EQ(Column(*copy, "Name"), std::vector<std::string>{"Dan"});
  copy->Close();
  // No file was exported in a remote session, so there is nothing to import.
  if (Remote()) return;
  auto imported = Query("CREATE TABLE Again (Name CHAR(30), Twice INTEGER);"
                        "IMPORT TABLE Again FROM \"" + file + "\" WITH HEADERS");
  imported->RunSQL();
  // Creating the table adds nothing to the sum, and the header line is not counted as a row: the
  // four exported records remain.
  EXPECT_EQ(imported->RowsAffected(), 4);
}

TEST_F(QuerySelectTest, ALiveResultEditsItsTable) {
  auto query = Query("SELECT * FROM People WHERE Age > 20 ORDER BY Name");
  // Has to be set before Open, which decides whether the result is the table's own cursor or a
  // separate canned one.
  query->RequestLive = true;
  query->Open();
  ASSERT_NE(query->Statement(), nullptr);
  EXPECT_TRUE(query->Statement()->ResultIsSourceCursor);
  ASSERT_TRUE(query->CanModify());
  EXPECT_EQ(Column(*query, "Name"), (std::vector<std::string>{"Ann", "Bob", "Dan", "Eve"}));
  // Edit, insert, delete; the BLOB through the data set's BLOB stream.
  query->First();
  query->Edit();
  query->FieldByName("Age")->SetAsInteger(32);
  query->FieldByName("Notes")->SetAsString("changed");
  query->Post();
  query->Append();
  query->FieldByName("Name")->SetAsString("Gus");
  query->FieldByName("Age")->SetAsInteger(70);
  query->Post();
  // After the append the current record is no longer Bob's, and Delete removes whichever record is
  // current, so the row is looked up first.
  ASSERT_TRUE(query->Locate("Name", fw::Variant(std::string("Bob")), {}));
  query->Delete();
  query->Close();
  EXPECT_EQ(query->Reasons(), 0);
  auto people = Table();
  people->Open();
  // Five rows plus Gus minus Bob is five again, so the field checks below are needed to show that
  // the edits arrived.
  EXPECT_EQ(people->RecordCount(), 5);
  ASSERT_TRUE(people->Locate("Name", fw::Variant(std::string("Ann")), {}));
  EXPECT_EQ(people->FieldByName("Age")->AsInteger(), 32);
  EXPECT_EQ(people->FieldByName("Notes")->AsString(), "changed");
  people->Close();
  EXPECT_TRUE(VerifyTable());
}

TEST_F(QuerySelectTest, ADetailQueryFollowsItsMaster) {
  auto master = Table();
  master->Open();
  fw::TDataSource source(nullptr);
  source.SetDataSet(master.get());
  auto detail = Query("SELECT Name FROM People WHERE Age >= :Age ORDER BY Name");
  detail->SetDataSource(&source);
  master->First();
  // The expected names are worked out from the master's actual age, so the test does not depend on
  // which record comes first. With an age of 28, for example, everyone but Cid is expected.
  const int age = master->FieldByName("Age")->AsInteger();
  detail->Open();
  std::vector<std::string> expected;
  // Listed by name, because the detail query sorts by name and the two lists are compared element
  // by element.
  for (const auto& [name, years] : std::vector<std::pair<std::string, int>>{
           {"Ann", 31}, {"Bob", 44}, {"Cid", 17}, {"Dan", 52}, {"Eve", 28}}) {
    if (years >= age) expected.push_back(name);
  }
  EXPECT_EQ(Column(*detail, "Name"), expected);
  // The detail is neither closed nor opened again: moving the master alone must run it with the
  // new age.
  master->Last();
  const int last = master->FieldByName("Age")->AsInteger();
  expected.clear();
  for (const auto& [name, years] : std::vector<std::pair<std::string, int>>{
           {"Ann", 31}, {"Bob", 44}, {"Cid", 17}, {"Dan", 52}, {"Eve", 28}}) {
    if (years >= last) expected.push_back(name);
  }
  EXPECT_EQ(Column(*detail, "Name"), expected);
  detail->SetDataSource(nullptr);
}

TEST_F(QuerySelectTest, AnUpdateObjectAppliesAChangeWithOldAndNewValues) {
  // The delta of a middle tier: a record of "Codes" being edited; the change goes to
  // "People" by the update object's statement.
  auto delta = Table("Codes");
  delta->Open();
  delta->Append();
  delta->FieldByName("Code")->SetAsString("Ann");
  delta->Post();
  TVIZARAUpdateSQL update(nullptr);
  // The OLD_ prefix selects the field's value from before the edit, and the plain name the new
  // one. Here the row named "Ann" is found and renamed "Ada".
  update.ModifySQL = "UPDATE People SET Name = :Code WHERE Name = :OLD_Code";
  delta->SetUpdateObject(&update);
  delta->Edit();
  delta->FieldByName("Code")->SetAsString("Ada");
  // Called while the record is still being edited, when its old and new values both exist and
  // differ.
  EXPECT_TRUE(delta->PSUpdateRecord(fw::ukModify, delta.get()));
  // Once more: the old value no longer names a row.
  EXPECT_EQ(MessageOf([&] { delta->PSUpdateRecord(fw::ukModify, delta.get()); }),
            "Record not found or changed by another user");
  delta->Cancel();
  delta->SetUpdateObject(nullptr);
  // Cancel ends the edit but leaves the data set open, so it still holds one reason for the
  // database.
  EXPECT_EQ(delta->Reasons(), 1);
  delta->Close();
  auto query = Query("SELECT Name FROM People WHERE Name < 'B' ORDER BY Name");
  query->Open();
  // "Ann" also sorts before 'B', so her absence shows that the row was renamed and not added a
  // second time.
  EXPECT_EQ(Column(*query, "Name"), std::vector<std::string>{"Ada"});
}

TEST_F(QuerySelectTest, RowLimitAndProgressReachTheStatement) {
  auto query = Query("SELECT Name FROM People ORDER BY Name");
  // The limit must apply to the sorted rows. Dan and Ann were added first, so cutting before the
  // sort would give Ann and Dan instead of Ann and Bob.
  query->SetMaxRowCount(2);
  int reports = 0;
  query->OnQueryProgress = [&](fw::TComponent* sender, uint16_t, bool&) {
    EXPECT_EQ(sender, query.get());
    ++reports;
  };
  query->Open();
  EXPECT_EQ(Column(*query, "Name"), (std::vector<std::string>{"Ann", "Bob"}));
  // How many reports arrive is left open; the test only needs the event to have been reached.
  EXPECT_GT(reports, 0);
  query->Close();
  EXPECT_EQ(query->Reasons(), 0);
}

}  // namespace
}  // namespace vizara::components
