// The table a statement works on: a canned result's own table in the private
// directory, and, for a session that serves a remote client, a database named in the
// statement found through the server's list of databases, never as a folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "platform/system.h"
#include "tests/engine/sql/sql_fixture.h"

namespace vizara::test {
namespace {

namespace fs = std::filesystem;

// Checks which table a query or statement ends up working on. The first test has a query open its
// target table twice under an empty name and looks at where the tables lie and how they are named.
// The second makes a one-row table in a folder, binds path and right handlers to the session,
// switches the engine to server mode and then names the folder, an unknown database and a known
// one in EMPTY TABLE. Run turns an engine error into its code, so a refusal can be compared, while
// RowsOf and AddRow use cursors of their own, apart from the statement.
class DefinitionTargetTest : public SqlFixture {
 protected:
  uint16_t Run(const std::string& text) {
    try {
      Statement->Prepare(text);
      TDataCursor* cursor = nullptr;
      std::string plan;
      Statement->Execute(cursor, TStatementParams{}, false, plan);
    } catch (const EVIZARAEngineError& error) {
      return error.ErrorCode;
    }
    // Zero stands for success; exceptions of other types are not turned into codes and reach the
    // test.
    return 0;
  }
  int32_t RowsOf(TDataDirectory& directory, const std::string& table) {
    TDataCursor cursor(directory, false);
    cursor.SetTableName(table);
    cursor.OpenCursor();
    return cursor.GetRecordCount();
  }
  void AddRow(TDataDirectory& directory, const std::string& table) {
    TDataCursor cursor(directory, false);
    cursor.SetTableName(table);
    cursor.OpenCursor();
    std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
    cursor.InitRecord(*record);
    cursor.AppendRecord(*record, false, true, false, false, false);
  }
};

TEST_F(DefinitionTargetTest, ACannedResultGetsANewTableInThePrivateDirectory) {
  if (Remote()) GTEST_SKIP() << "the query's target table is the server's";
  TempDir privateFolder;
  Session->SetPrivateDir(privateFolder.str());
  // Query() is taken only after a statement has been prepared and run. IF EXISTS lets this one
  // succeed without the test making a table t.
  ASSERT_EQ(Run("EMPTY TABLE IF EXISTS t"), 0);
  TDataQuery& query = Query();
  std::vector<std::string> names;
  // Two rounds on the same query, so that the check after the loop can show the second name
  // differs from the first.
  for (int i = 0; i < 2; ++i) {
    query.OpenTargetTable("");
    ASSERT_NE(query.Target.Cursor, nullptr);
    EXPECT_EQ(query.Target.Directory->GetPath(), Session->GetPrivateDir());
    const std::string name = query.Target.Cursor->TableName;
    std::string prefix = "vz";
    prefix += std::to_string(CurrentProcessId());
    prefix += '_';
    // rfind from position 0 is a test of how the name begins: in process 1234 it must start with
    // "vz1234_". What follows the prefix is left open.
    EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
    EXPECT_EQ(query.Target.Cursor->GetDisplayName(), "query (" + name + ")");
    names.push_back(name);
  }
  EXPECT_NE(names[0], names[1]);
}

TEST_F(DefinitionTargetTest, AClientNamesDatabasesThroughTheServersList) {
  if (Remote()) GTEST_SKIP() << "the path and right handlers are those of a local session";
  TempDir sales;
  {
    TDataDirectory* directory = Session->OpenDirectory("", sales.str(), false, false, false);
    {
      // The inner block ends the statement's life before the directory it refers to is closed.
      TQueryStatement setup(*directory);
      setup.Prepare("CREATE TABLE t (a INTEGER)");
      TDataCursor* cursor = nullptr;
      std::string plan;
      setup.Execute(cursor, TStatementParams{}, false, plan);
    }
    // One row makes the outcome visible: a refused statement must leave it, the accepted one must
    // report it as affected.
    AddRow(*directory, "t");
    Session->CloseDirectory(directory, false);
  }
  // What a server binds: its databases by name, and the user's rights on them.
  std::vector<std::string> checked;
  Session->SetDatabasePathHandler(
      nullptr, [&sales](void*, const std::string& name, std::string& path, int32_t) {
        // The name is compared exactly, and the folder goes back through the path parameter. Every
        // other name ends in the error that the two refused statements are expected to return.
        if (name != "Sales") {
          ErrorContext context;
          context.Database = name;
          RaiseError(VIZARA_REMOTENODB, context);
        }
        path = sales.str();
      });
  Session->SetRightCheckHandler(nullptr, [&checked](void*, TDataDirectory& directory, int32_t) {
    checked.push_back(directory.DatabaseName);
  });
  Engine->IsServer = true;

  // A folder of the server's is no database of the client's.
  const std::string folder = sales.path().string();
  EXPECT_EQ(Run("EMPTY TABLE \"" + folder + "/t\""), VIZARA_REMOTENODB);
  EXPECT_EQ(Run("EMPTY TABLE \"Elsewhere\\t\""), VIZARA_REMOTENODB);
  // Opened by path through the session, so the rows are counted without going through the
  // statement's own lookup. The count of 1 shows that neither refusal emptied the table.
  TDataDirectory* check = Session->OpenDirectory("", sales.str(), false, false, false);
  EXPECT_EQ(RowsOf(*check, "t"), 1);

  EXPECT_EQ(Run("EMPTY TABLE \"Sales\\t\""), 0);
  EXPECT_EQ(Statement->RowsAffected, 1);
  EXPECT_EQ(RowsOf(*check, "t"), 0);
  // One entry in all: the refused statements never got as far as a right check, and the accepted
  // one was checked once, under its database name and not its folder.
  EXPECT_EQ(checked, std::vector<std::string>{"Sales"});
  Session->CloseDirectory(check, false);
  Engine->IsServer = false;
}

}  // namespace
}  // namespace vizara::test
