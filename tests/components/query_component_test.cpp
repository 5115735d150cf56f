// The query component: scripts cut statement by statement, parameter markers, the
// statement handle's life, the error event's retry, continue and abort, the rollback
// of a script's own transaction and the release of the database in every outcome,
// the events bound by statement kind, and SQL through the database component and the
// provider support.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "components/query_component.h"
#include "components/update_object.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/expr/exp_token.h"
#include "engine/sql/query_statement.h"
#include "platform/db/data_source.h"
#include "platform/db/field.h"
#include "platform/exceptions.h"
#include "platform/rtl/currency.h"
#include "platform/rtl/date_time.h"
#include "tests/components/data_set_fixture.h"

namespace vizara::components {
namespace {

class QueryTest : public DataSetTest {
 protected:
  std::unique_ptr<TVIZARAQuery> Query(const std::string& sql = "") {
    auto query = std::make_unique<TVIZARAQuery>(nullptr);
    query->SetDatabaseName("Staff");
    if (!sql.empty()) query->SetSQLText(sql);
    return query;
  }

  bool TableExists(const std::string& name) {
    auto table = Table(name);
    TDatabaseUse use(*table, TVIZARADBDataSet::kReasonTableOperation);
    return table->Database()->Handle()->TableExists(name, false, false);
  }

  // The number of records of a table, read through a data set of its own.
  int RecordCount(const std::string& name) {
    auto table = Table(name);
    table->Open();
    return table->RecordCount();
  }

  // The query holds nothing and the test database is closed again.
  void ExpectReleased(TVIZARAQuery& query) {
    EXPECT_FALSE(query.Active());
    EXPECT_EQ(query.Reasons(), 0);
    EXPECT_EQ(query.Database(), nullptr);
    EXPECT_EQ(query.Statement(), nullptr);
    EXPECT_FALSE(database->Connected());
  }
};

TEST_F(QueryTest, AScriptRunsEveryStatementAndRewindsToTheFirst) {
  auto query = Query("CREATE TABLE First (A INTEGER);\n"
                     "/* a comment\n   over two lines */ CREATE TABLE Second (B INTEGER);\n"
                     "-- the last one\nCREATE TABLE Third (C INTEGER)");
  // The space and comments after a ";" end the statement before it.
  EXPECT_EQ(query->StatementText(), "CREATE TABLE First (A INTEGER)\n/**/ ");
  std::vector<std::string> texts;
  std::vector<int> lines;
  query->BeforeExecute = [&](fw::TComponent*) {
    texts.push_back(query->StatementText());
    lines.push_back(query->StatementLine());
  };
  query->RunSQL();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[1], "CREATE TABLE Second (B INTEGER)\n-- the last one\n");
  EXPECT_EQ(lines, (std::vector<int>{1, 3, 5}));
  EXPECT_TRUE(TableExists("First"));
  EXPECT_TRUE(TableExists("Second"));
  EXPECT_TRUE(TableExists("Third"));
  // Back at the first statement.
  EXPECT_EQ(query->StatementText(), "CREATE TABLE First (A INTEGER)\n/**/ ");
  EXPECT_EQ(query->StatementLine(), 1);
  ExpectReleased(*query);
  // A statement that is the whole text stays where it ended and runs again.
  query->SetSQLText("CREATE TABLE Fourth (D INTEGER)");
  query->RunSQL();
  EXPECT_EQ(query->StatementText(), "CREATE TABLE Fourth (D INTEGER)\n");
  EXPECT_THROW(query->RunSQL(), EVIZARAEngineError);
  ExpectReleased(*query);
}

TEST_F(QueryTest, MarkersBecomeParametersOfTheirStatement) {
  auto query = Query("DROP TABLE :Name; EMPTY TABLE :[Other Name] ':kept'");
  EXPECT_EQ(query->StatementText(), "DROP TABLE ? ");
  ASSERT_EQ(query->Params().Count(), 1);
  EXPECT_EQ(query->Params().Items(0)->Name(), "Name");
  // Without ParamCheck a new text leaves the list alone.
  query->ParamCheck = false;
  query->SetSQLText("EMPTY TABLE :[Other Name] ':kept'");
  EXPECT_EQ(query->StatementText(), "EMPTY TABLE ? ':kept'\n");
  ASSERT_EQ(query->Params().Count(), 1);
  EXPECT_EQ(query->Params().Items(0)->Name(), "Name");
  query->ParamCheck = true;
  query->SetSQLText("EMPTY TABLE :[Other Name] ':x'");
  ASSERT_EQ(query->Params().Count(), 1);
  EXPECT_EQ(query->Params().Items(0)->Name(), "Other Name");
}

TEST_F(QueryTest, AParseErrorInTheThirdStatementNamesItsPlaceInTheScript) {
  auto query = Query("CREATE TABLE A (X INTEGER);\nCREATE TABLE B (X INTEGER);\n"
                     "  CREATE TABLE C (X INTEGER,,)");
  try {
    query->RunSQL();
    FAIL() << "the script ran";
  } catch (const EVIZARAEngineError& error) {
    // The second comma: column 3 of line 3 is where the statement begins.
    EXPECT_EQ(error.Context.Line, 3);
    EXPECT_EQ(error.Context.Column, 29);
  }
  EXPECT_TRUE(TableExists("A"));
  EXPECT_TRUE(TableExists("B"));
  EXPECT_FALSE(TableExists("C"));
  EXPECT_EQ(query->StatementText(), "CREATE TABLE A (X INTEGER)\n");
  ExpectReleased(*query);
}

TEST_F(QueryTest, WhatFollowsTheLastSemicolon) {
  // Space and comments after the last ";" are no statement of their own.
  auto query = Query("CREATE TABLE A (X INTEGER);  \n -- done\n\n");
  int statements = 0;
  query->BeforeExecute = [&](fw::TComponent*) { ++statements; };
  query->RunSQL();
  EXPECT_EQ(statements, 1);
  EXPECT_TRUE(TableExists("A"));
  ExpectReleased(*query);
  // The text of the SQL lines ends in a line break, so a character after the last
  // ";" never stands alone at the end: it is run, and a wrong one is reported.
  query->SetSQLText("CREATE TABLE B (X INTEGER); x");
  try {
    query->RunSQL();
    FAIL() << "the character was not run";
  } catch (const EVIZARAEngineError& error) {
    EXPECT_EQ(error.Context.Line, 1);
    EXPECT_EQ(error.Context.Column, 29);
  }
  EXPECT_TRUE(TableExists("B"));
  ExpectReleased(*query);
}

TEST_F(QueryTest, TheErrorEventRetriesContinuesOrAborts) {
  const std::string script = "CREATE TABLE A (X INTEGER); DROP TABLE Later; CREATE TABLE B (X INTEGER)";
  struct Case {
    TAbortAction Action;
    bool Created;  // the statement after the failing one ran
  };
  for (const Case& c : {Case{aaContinue, true}, Case{aaAbort, false}}) {
    SCOPED_TRACE(int(c.Action));
    auto query = Query(script);
    int errors = 0;
    query->OnQueryError = [&](fw::TComponent*, const std::exception&, TAbortAction& action) {
      ++errors;
      action = c.Action;
    };
    if (c.Action == aaAbort) {
      EXPECT_THROW(query->RunSQL(), EAbort);
    } else {
      query->RunSQL();
    }
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(TableExists("B"), c.Created);
    ExpectReleased(*query);
    query->SetSQLText("DROP TABLE IF EXISTS A; DROP TABLE IF EXISTS B");
    query->RunSQL();
  }

  // Retry: the handler makes the missing table on its second call, and the statement
  // then succeeds.
  auto query = Query(script);
  int errors = 0;
  query->OnQueryError = [&](fw::TComponent*, const std::exception&, TAbortAction& action) {
    if (++errors == 2) CreateCodes(*query->Database()->Handle());
    action = aaRetry;
  };
  // "Codes" is made again under the name the statement drops.
  query->SetSQLText("CREATE TABLE A (X INTEGER); DROP TABLE Codes; DROP TABLE Codes; "
                    "CREATE TABLE B (X INTEGER)");
  query->RunSQL();
  EXPECT_EQ(errors, 2);
  EXPECT_TRUE(TableExists("B"));
  EXPECT_FALSE(TableExists("Codes"));
  ExpectReleased(*query);
}

TEST_F(QueryTest, AFailingScriptRollsBackItsOwnTransaction) {
  struct Case {
    std::string Script;
    bool Handler;        // an error handler that raises
    int RowsAfterwards;  // of the two rows added during the script
  };
  const std::vector<Case> cases = {
      {"START TRANSACTION; CREATE TABLX Y", false, 0},
      {"START TRANSACTION; CREATE TABLX Y", true, 0},
      {"START TRANSACTION; COMMIT; CREATE TABLX Y", false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Script + (c.Handler ? " (handler)" : ""));
    auto codes = Table("Codes");
    codes->Open();
    while (!codes->IsEmpty()) codes->Delete();
    auto query = Query(c.Script);
    // Rows are added through a table of the same database once the script's
    // transaction has started. (A statement that changes a table's structure would
    // commit the transaction itself.)
    int statement = 0;
    query->AfterExecute = [&](fw::TComponent*) {
      if (++statement != 1) return;
      ASSERT_TRUE(database->InTransaction());
      for (const char* code : {"one", "two"}) {
        codes->Append();
        codes->FieldByName("Code")->SetAsString(code);
        codes->Post();
      }
    };
    if (c.Handler) {
      query->OnQueryError = [](fw::TComponent*, const std::exception&, TAbortAction&) {
        throw std::runtime_error("handler gave up");
      };
    }
    EXPECT_ANY_THROW(query->RunSQL());
    EXPECT_FALSE(database->InTransaction());
    codes->Close();
    ExpectReleased(*query);
    EXPECT_EQ(RecordCount("Codes"), c.RowsAfterwards);
  }
}

TEST_F(QueryTest, TheHandleLivesWhileTheDatabaseIsHeld) {
  auto query = Query("CREATE TABLE A (X INTEGER)");
  query->Prepare();
  ASSERT_NE(query->Statement(), nullptr);
  EXPECT_TRUE(query->Prepared());
  EXPECT_EQ(query->Statement()->StatementKind, kStatementCreateTable);
  // The same text changes nothing; another one drops the handle.
  query->SetSQLText("CREATE TABLE A (X INTEGER)");
  EXPECT_TRUE(query->Prepared());
  query->SetMaxRowCount(5);
  EXPECT_EQ(query->Statement()->MaxRowCount, 5);
  query->SetSQLText("CREATE TABLE B (X INTEGER)");
  EXPECT_FALSE(query->Prepared());
  ExpectReleased(*query);
  // A handle that fails to prepare is gone, and so is the database.
  query->SetSQLText("CREATE TABLX B");
  EXPECT_THROW(query->Prepare(), EVIZARAEngineError);
  ExpectReleased(*query);
  // Closing the database drops a prepared handle with its data sets.
  query->SetSQLText("CREATE TABLE B (X INTEGER)");
  query->Prepare();
  database->Close();
  EXPECT_EQ(query->Statement(), nullptr);
  EXPECT_EQ(query->Reasons(), 0);
}

TEST_F(QueryTest, RowsAffectedAndExecutionTimeSumTheRun) {
  const std::string file = TransferName(folder.str(), "people.csv");
  auto people = Table();
  people->Open();
  for (const char* name : {"Ann", "Bob", "Cid"}) {
    people->Append();
    people->FieldByName("Name")->SetAsString(name);
    people->Post();
  }
  people->Close();
  auto query = Query("EXPORT TABLE People TO \"" + file + "\" WITH HEADERS;"
                     "IMPORT TABLE People FROM \"" + file + "\" WITH HEADERS");
  query->RunSQL();
  EXPECT_EQ(query->RowsAffected(), 6);
  EXPECT_GE(query->ExecutionTime(), 0.0);
  EXPECT_EQ(RecordCount("People"), 6);
  ExpectReleased(*query);
}

// A canned result opens, closes and opens again; the handle and the statement go
// once, over a local and a remote session alike.
TEST_F(QueryTest, ACannedResultReopensAndIsFreedOnce) {
  auto people = Table();
  people->Open();
  for (const char* name : {"Cid", "Ann", "Bob"}) {
    people->Append();
    people->FieldByName("Name")->SetAsString(name);
    people->Post();
  }
  people->Close();
  auto query = Query("SELECT Name FROM People ORDER BY Name");
  for (int round = 0; round < 2; ++round) {
    query->Open();
    ASSERT_NE(query->Statement(), nullptr);
    EXPECT_FALSE(query->Statement()->ResultIsSourceCursor);
    EXPECT_EQ(query->RecordCount(), 3);
    EXPECT_EQ(query->FieldByName("Name")->AsString(), "Ann");
    query->Close();
    ExpectReleased(*query);
  }
}

TEST_F(QueryTest, StatementKindsReportThroughTheirEvents) {
  auto query = Query("VERIFY TABLE People; REPAIR TABLE People; CREATE INDEX BySalary ON People (Salary);"
                     "ALTER TABLE People DROP Small; OPTIMIZE TABLE People");
  std::vector<std::string> seen;
  query->OnVerifyProgress = [&](fw::TComponent* sender, const std::string&, uint16_t) {
    EXPECT_EQ(sender, query.get());
    seen.push_back("verify");
  };
  query->OnVerifyLog = [&](fw::TComponent*, const std::string&) { seen.push_back("verify log"); };
  query->OnRepairProgress = [&](fw::TComponent*, const std::string&, uint16_t) {
    seen.push_back("repair");
  };
  query->OnRepairLog = [&](fw::TComponent*, const std::string&) { seen.push_back("repair log"); };
  query->OnIndexProgress = [&](fw::TComponent*, uint16_t) { seen.push_back("index"); };
  query->OnAlterProgress = [&](fw::TComponent*, uint16_t) { seen.push_back("alter"); };
  query->OnOptimizeProgress = [&](fw::TComponent*, uint16_t) { seen.push_back("optimize"); };
  query->RunSQL();
  for (const char* event : {"verify", "verify log", "repair", "repair log", "index", "alter",
                            "optimize"}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), event), seen.end()) << event;
  }
  // Nothing stays bound after the run.
  EXPECT_TRUE(VerifyTable());
  ExpectReleased(*query);
}

TEST_F(QueryTest, PropertiesRefuseWhatTheyMust) {
  auto query = Query();
  EXPECT_EQ(query->EngineVersion(), "4.25 Build 4");
  EXPECT_EQ(MessageOf([&] { query->RunSQL(); }), "No SQL statement available");
  EXPECT_EQ(MessageOf([&] { query->Open(); }), "No SQL statement available");
  EXPECT_EQ(MessageOf([&] { query->Prepare(); }), "No SQL statement available");
  ExpectReleased(*query);
  // A data source of the query itself would make a circle.
  fw::TDataSource source(nullptr);
  source.SetDataSet(query.get());
  EXPECT_EQ(MessageOf([&] { query->SetDataSource(&source); }),
            "Circular data links are not allowed");
  // Opening a statement without a result has no cursor to show.
  query->SetSQLText("CREATE TABLE A (X INTEGER)");
  EXPECT_EQ(MessageOf([&] { query->Open(); }), "Error creating table handle");
  EXPECT_TRUE(TableExists("A"));
  ExpectReleased(*query);
}

TEST_F(QueryTest, TheDatabaseAndTheProviderRunStatements) {
  database->Open();
  EXPECT_EQ(database->Execute("CREATE TABLE A (X INTEGER); CREATE TABLE B (X INTEGER)"), 0);
  EXPECT_TRUE(TableExists("A"));
  EXPECT_TRUE(TableExists("B"));
  database->Close();

  auto table = Table("Codes");
  table->PSExecuteStatement("DROP TABLE A", nullptr);
  EXPECT_FALSE(TableExists("A"));
  EXPECT_EQ(table->Reasons(), 0);
  EXPECT_FALSE(database->Connected());

  // A failing statement gives the reason back as well.
  EXPECT_THROW(table->PSExecuteStatement("DROP TABLE Missing", nullptr), EVIZARAEngineError);
  EXPECT_EQ(table->Reasons(), 0);
}

TEST_F(QueryTest, AnUpdateObjectAppliesAChangeThroughItsStatement) {
  auto table = Table("Codes");
  table->Open();
  table->Append();
  table->FieldByName("Code")->SetAsString("old");
  table->Post();
  TVIZARAUpdateSQL update(nullptr);
  table->SetUpdateObject(&update);
  // Without a statement for the kind nothing is applied.
  EXPECT_FALSE(table->PSUpdateRecord(fw::ukModify, table.get()));
  // A statement that touches no row means the record changed meanwhile.
  update.ModifySQL = "EMPTY TABLE B";
  database->Open();
  database->Execute("CREATE TABLE B (X INTEGER)");
  EXPECT_EQ(MessageOf([&] { table->PSUpdateRecord(fw::ukModify, table.get()); }),
            "Record not found or changed by another user");
  // OnUpdateRecord comes first.
  table->OnUpdateRecord = [](fw::TDataSet*, fw::TUpdateKind, fw::TUpdateAction& action) {
    action = fw::uaApplied;
  };
  EXPECT_TRUE(table->PSUpdateRecord(fw::ukModify, table.get()));
  table->SetUpdateObject(nullptr);
}

TEST_F(QueryTest, ParametersReachTheStatementPackedByType) {
  if (Remote()) GTEST_SKIP() << "reads the parameter tokens of the statement, which the server keeps";
  auto query = Query(
      "SELECT * FROM People WHERE Name = :Text OR Name = :Blank OR Name = :Nothing OR "
      "Age = :Int OR Salary = :Float OR Active = :Flag OR Born = :Day OR Alarm = :Clock OR "
      "Stamp = :Moment OR Small = :Short OR Notes = :Memo OR Salary = :Money OR "
      "ID = :Big OR Name = :Text");
  TVIZARAParams& params = query->Params();
  ASSERT_EQ(params.Count(), 14);
  params.FindParam("Text")->SetValue(fw::Variant(std::string("Ann  ")));
  params.FindParam("Blank")->SetValue(fw::Variant(std::string("   ")));
  params.FindParam("Nothing")->SetDataType(fw::ftString);
  params.FindParam("Int")->SetAsInteger(42);
  params.FindParam("Float")->SetAsFloat(1.5);
  params.FindParam("Flag")->SetAsBoolean(true);
  params.FindParam("Day")->SetAsDate(fw::EncodeDate(2000, 1, 1));
  params.FindParam("Clock")->SetAsTime(fw::EncodeTime(1, 0, 0, 5));
  params.FindParam("Moment")->SetAsDateTime(fw::EncodeDate(2000, 1, 1));
  params.FindParam("Short")->SetAsSmallInt(-3);
  params.FindParam("Memo")->SetAsMemo(std::string(600, 'm'));
  params.FindParam("Money")->SetAsCurrency(fw::Currency::FromDouble(2.25));
  params.FindParam("Big")->SetAsLargeInt(int64_t{1} << 40);

  // What the statement's "?" tokens hold once the statement ran (or failed and was
  // skipped).
  struct Token {
    uint8_t Type = 0;
    uint8_t SubType = 0;
    bool Null = true;
    std::string Bytes;
  };
  std::vector<Token> tokens;
  query->OnQueryError = [](fw::TComponent*, const std::exception&, TAbortAction& action) {
    action = aaContinue;
  };
  query->AfterExecute = [&](fw::TComponent*) {
    for (const TExpToken* token : query->Statement()->Params) {
      tokens.push_back({token->DataType, token->SubType, token->IsNull != 0,
                        std::string(reinterpret_cast<const char*>(token->Value()),
                                    std::size_t(token->DataSize))});
    }
  };
  try {
    query->RunSQL();
  } catch (const std::exception&) {
  }
  query->Close();
  ExpectReleased(*query);
  ASSERT_EQ(tokens.size(), 14u);
  auto number = [](const Token& token, auto value) {
    decltype(value) read{};
    if (token.Bytes.size() >= sizeof read) std::memcpy(&read, token.Bytes.data(), sizeof read);
    return read;
  };
  // Strings travel without trailing blanks; a blank or unset one is NULL.
  EXPECT_EQ(tokens[0].Type, kTypeString);
  EXPECT_FALSE(tokens[0].Null);
  EXPECT_STREQ(tokens[0].Bytes.c_str(), "Ann");
  EXPECT_TRUE(tokens[1].Null);
  EXPECT_TRUE(tokens[2].Null);
  EXPECT_EQ(tokens[3].Type, kTypeInteger);
  EXPECT_EQ(number(tokens[3], int32_t{}), 42);
  EXPECT_EQ(tokens[4].Type, kTypeFloat);
  EXPECT_EQ(number(tokens[4], double{}), 1.5);
  EXPECT_EQ(tokens[5].Type, kTypeBoolean);
  EXPECT_EQ(number(tokens[5], int16_t{}), 1);
  EXPECT_EQ(tokens[6].Type, kTypeDate);
  EXPECT_EQ(number(tokens[6], int32_t{}), 730120);
  EXPECT_EQ(tokens[7].Type, kTypeTime);
  EXPECT_EQ(number(tokens[7], int32_t{}), 3600005);
  EXPECT_EQ(tokens[8].Type, kTypeTimestamp);
  EXPECT_EQ(number(tokens[8], double{}), 730120.0 * 86400000.0);
  EXPECT_EQ(tokens[9].Type, kTypeSmallInt);
  EXPECT_EQ(number(tokens[9], int16_t{}), -3);
  // A long text is a memo whose bytes come from the side table.
  EXPECT_EQ(tokens[10].Type, kTypeBlob);
  EXPECT_EQ(tokens[10].SubType, kSubMemo);
  EXPECT_EQ(std::string(tokens[10].Bytes.c_str()), std::string(600, 'm'));
  EXPECT_EQ(tokens[11].Type, kTypeFloat);
  EXPECT_EQ(tokens[11].SubType, kSubMoney);
  EXPECT_EQ(number(tokens[11], double{}), 2.25);
  EXPECT_EQ(tokens[12].Type, kTypeLargeInt);
  EXPECT_EQ(number(tokens[12], int64_t{}), int64_t{1} << 40);
  // A name used twice carries the first one's value.
  EXPECT_STREQ(tokens[13].Bytes.c_str(), "Ann");
}

TEST_F(QueryTest, UnboundParametersFollowTheMasterRecord) {
  auto master = Table();
  master->Open();
  for (const auto& [name, age] : {std::pair{"Ann", 30}, std::pair{"Bob", 40}}) {
    master->Append();
    master->FieldByName("Name")->SetAsString(name);
    master->FieldByName("Age")->SetAsInteger(age);
    master->Post();
  }
  master->First();
  fw::TDataSource source(nullptr);
  source.SetDataSet(master.get());
  auto query = Query("SELECT * FROM People WHERE Name = :Name AND Age > :Age AND ID <> :ID");
  query->SetDataSource(&source);
  query->Params().FindParam("ID")->SetAsInteger(7);
  query->SetParamsFromMaster();
  EXPECT_EQ(query->Params().FindParam("Name")->AsString(), "Ann");
  EXPECT_EQ(query->Params().FindParam("Age")->AsInteger(), 30);
  EXPECT_EQ(query->Params().FindParam("Age")->DataType(), fw::ftInteger);
  EXPECT_FALSE(query->Params().FindParam("Age")->Bound());
  // A bound value stays; an unbound one follows the next master record.
  EXPECT_EQ(query->Params().FindParam("ID")->AsInteger(), 7);
  master->Next();
  query->SetParamsFromMaster();
  EXPECT_EQ(query->Params().FindParam("Name")->AsString(), "Bob");
  // The link fields are the master's fields that name parameters.
  std::vector<fw::TField*> masterFields;
  std::vector<fw::TField*> detailFields;
  query->GetDetailLinkFields(masterFields, detailFields);
  ASSERT_EQ(masterFields.size(), 3u);
  EXPECT_EQ(masterFields[0], master->FieldByName("Name"));
  EXPECT_TRUE(detailFields.empty());
  // A parameter without a master field of its name.
  query->SetSQLText("SELECT * FROM People WHERE Name = :Missing");
  EXPECT_EQ(MessageOf([&] { query->SetParamsFromMaster(); }), "Field 'Missing' not found");
  query->SetDataSource(nullptr);
}

}  // namespace
}  // namespace vizara::components
