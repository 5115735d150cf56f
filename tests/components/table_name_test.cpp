// Names that cannot name a table of their own (too long, empty, "." or "..") are
// refused by every way a program names a table: the cursor, the table component and
// SQL (and in the remote run the server behind them). None is cut: a 300-character
// name whose first 60 characters name an existing table leaves that table untouched.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/database_component.h"
#include "components/query_component.h"
#include "components/table_component.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "tests/components/data_set_fixture.h"

namespace vizara::components {
namespace {

// The engine's code of a refusal, -1 for a refusal by the component layer itself, 0
// when nothing was refused.
int RefusalOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const EVIZARAEngineError& error) {
    return error.ErrorCode;
  } catch (const std::exception&) {
    return -1;
  }
  return 0;
}

class TableNameTest : public DataSetTest {
 protected:
  void SetUp() override {
    DataSetTest::SetUp();
    database->SetKeepConnection(true);
    database->Open();
    CreatePeople(*database->Handle(), Sixty);
    Sql("INSERT INTO [" + Sixty + "] (Name) VALUES ('Kept')");
    Sql("INSERT INTO People (Name) VALUES ('Kept')");
  }
  void Sql(const std::string& text) {
    TVIZARAQuery query(nullptr);
    query.SetDatabaseName("Staff");
    query.SetSQLText(text);
    query.ExecSQL();
  }
  std::unique_ptr<TVIZARATable> Component(const std::string& name) {
    auto table = std::make_unique<TVIZARATable>(nullptr);
    table->SetDatabaseName("Staff");
    table->SetTableName(name);
    return table;
  }
  std::unique_ptr<TDataCursor> Cursor(const std::string& name) {
    auto cursor = std::make_unique<TDataCursor>(*database->Handle(), false);
    cursor->SetTableName(name);
    return cursor;
  }
  int RowsOf(const std::string& name) {
    auto table = Component(name);
    table->Open();
    return table->RecordCount();
  }

  const std::string Sixty = "Orders" + std::string(54, 'x');
};

TEST_F(TableNameTest, EveryEntryRefusesANameOfNoTableItsOwnAndCutsNone) {
  const std::string longName = Sixty + std::string(240, 'y');
  ASSERT_EQ(longName.size(), 300u);
  struct Entry {
    const char* What;
    std::function<void(const std::string&)> Run;
    // SQL reports a name it cannot read as a syntax error of its own.
    bool AnyCode;
  };
  const TCharSet none{};
  const std::vector<Entry> entries = {
      {"cursor delete", [&](const std::string& n) { Cursor(n)->DeleteTable(); }, false},
      {"cursor empty", [&](const std::string& n) { Cursor(n)->EmptyTable(); }, false},
      {"cursor open", [&](const std::string& n) { Cursor(n)->OpenCursor(); }, false},
      {"cursor rename from", [&](const std::string& n) { Cursor(n)->RenameTable("Moved"); },
       false},
      {"cursor rename to", [&](const std::string& n) { Cursor("People")->RenameTable(n); },
       false},
      {"cursor create with replace",
       [&](const std::string& n) {
         auto cursor = Cursor(n);
         FieldDescriptor field = MakeField(1, "X", kTypeInteger);
         std::array<IndexDescriptor, kIndexSlotCount> indexes{};
         cursor->CreateTable(0, 1, 0, false, "", "", 4096, 512, -1, nullptr, none, none, true, 1,
                             &field, 1, 0, indexes.data(), 0);
       },
       false},
      {"component delete", [&](const std::string& n) { Component(n)->DeleteTable(); }, false},
      {"component alter",
       [&](const std::string& n) {
         auto table = Component(n);
         table->FieldDefs().Add("X", fw::ftInteger, 0, false, "");
         table->AlterTable();
       },
       false},
      {"component create",
       [&](const std::string& n) {
         auto table = Component(n);
         table->FieldDefs().Add("X", fw::ftInteger, 0, false, "");
         table->CreateTable();
       },
       false},
      {"component open", [&](const std::string& n) { Component(n)->Open(); }, false},
      {"SQL drop", [&](const std::string& n) { Sql("DROP TABLE [" + n + "]"); }, true},
      {"SQL empty", [&](const std::string& n) { Sql("EMPTY TABLE [" + n + "]"); }, true},
      {"SQL create",
       [&](const std::string& n) { Sql("CREATE TABLE [" + n + "] (X INTEGER)"); }, true},
      {"SQL rename from", [&](const std::string& n) { Sql("RENAME TABLE [" + n + "] TO Moved"); },
       true},
      {"SQL rename to", [&](const std::string& n) { Sql("RENAME TABLE People TO [" + n + "]"); },
       true},
      {"SQL select", [&](const std::string& n) { Sql("SELECT * FROM [" + n + "]"); }, true},
  };
  for (const std::string& name : {longName, std::string("."), std::string(".."),
                                  std::string("  "), std::string("")}) {
    for (const Entry& entry : entries) {
      SCOPED_TRACE(std::string(entry.What) + " '" + name.substr(0, 70) + "'");
      const int code = RefusalOf([&] { entry.Run(name); });
      // The component refuses an empty name before it reaches the engine.
      if (entry.AnyCode || name.empty())
        EXPECT_NE(code, 0);
      else
        EXPECT_EQ(code, VIZARA_OSENOENT);
    }
  }
  EXPECT_EQ(RowsOf(Sixty), 1);
  EXPECT_EQ(RowsOf("People"), 1);
  EXPECT_FALSE(database->Handle()->TableExists("Moved", false, false));
  for (const char* hidden : {".dat", ".idx", "..dat", "...dat"})
    EXPECT_FALSE(std::filesystem::exists(folder.path() / hidden)) << hidden;
}

}  // namespace
}  // namespace vizara::components
