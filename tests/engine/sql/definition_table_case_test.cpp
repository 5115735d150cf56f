// A table is found whatever the letter case a statement names it in: on a file system
// that tells cases apart, statements naming "Emp" or "EMP" work on the files of "emp"
// and never make a second table beside them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "tests/engine/sql/sql_fixture.h"

namespace vizara::test {
namespace {

namespace fs = std::filesystem;

class DefinitionTableCaseTest : public SqlFixture {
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
    return 0;
  }
  // The table files of the folder, by their names on disk.
  std::vector<std::string> TableFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Folder.path())) {
      const std::string ext = entry.path().extension().string();
      if (ext == ".dat" || ext == ".idx" || ext == ".blb") {
        names.push_back(entry.path().filename().string());
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  int32_t FieldCount(const std::string& table) {
    TDataCursor cursor(*Directory, false);
    cursor.SetTableName(table);
    cursor.OpenCursor();
    return cursor.GetTableFieldCount();
  }
};

TEST_F(DefinitionTableCaseTest, StatementsFindTheTableInAnyCase) {
  ASSERT_EQ(Run("CREATE TABLE emp (a INTEGER)"), 0);
  const std::vector<std::string> empFiles = {"emp.dat", "emp.idx"};
  ASSERT_EQ(TableFiles(), empFiles);
  struct Case {
    std::string Text;
    uint16_t Code;
    int32_t Fields;  // of "emp" afterwards
  };
  const std::vector<Case> cases = {
      {"CREATE TABLE IF NOT EXISTS Emp (b INTEGER)", 0, 1},
      {"CREATE TABLE EMP (b INTEGER)", VIZARA_TABLEEXISTS, 1},
      {"ALTER TABLE Emp ADD b INTEGER", 0, 2},
      {"ALTER TABLE IF EXISTS eMP ADD c INTEGER", 0, 3},
      {"CREATE INDEX ByA ON EMP (a)", 0, 3},
      {"DROP INDEX Emp.ByA", 0, 3},
      {"EMPTY TABLE Emp", 0, 3},
      {"OPTIMIZE TABLE EMP", 0, 3},
      {"VERIFY TABLE eMp", 0, 3},
      {"REPAIR TABLE Emp", 0, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.Text), c.Code) << c.Text;
    EXPECT_EQ(FieldCount("emp"), c.Fields) << c.Text;
    // Rewritten files keep the name they had on disk.
    EXPECT_EQ(TableFiles(), empFiles) << c.Text;
  }
  EXPECT_EQ(Run("RENAME TABLE EMP TO Staff"), 0);
  EXPECT_FALSE(Directory->TableExists("emp", false, false));
  EXPECT_EQ(FieldCount("staff"), 3);
  EXPECT_EQ(Run("DROP TABLE STAFF"), 0);
  EXPECT_TRUE(TableFiles().empty());
  EXPECT_EQ(Run("DROP TABLE IF EXISTS Staff"), 0);
}

TEST_F(DefinitionTableCaseTest, TwoTablesDifferingOnlyInCaseNameNeitherByAThirdCase) {
  ASSERT_EQ(Run("CREATE TABLE emp (a INTEGER)"), 0);
  // A second table that only differs in case, as a copy from elsewhere may bring.
  fs::copy_file(Folder.path() / "emp.dat", Folder.path() / "EMP.dat");
  fs::copy_file(Folder.path() / "emp.idx", Folder.path() / "EMP.idx");
  EXPECT_EQ(Run("EMPTY TABLE emp"), 0);
  EXPECT_EQ(Run("EMPTY TABLE EMP"), 0);
  EXPECT_NE(Run("EMPTY TABLE Emp"), 0);
}

}  // namespace
}  // namespace vizara::test
