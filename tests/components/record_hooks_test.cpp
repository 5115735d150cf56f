// Triggers and record errors as a program sees them through the engine component: a
// table component posts rows, the handlers see and change them through the trigger
// record, a handler's own exception becomes the engine's trigger error, and an error
// handler's retry repeats the write with the record as it left it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "components/database_component.h"
#include "components/engine_component.h"
#include "components/record_data_set.h"
#include "components/session_component.h"
#include "components/table_component.h"
#include "engine/core/engine_error.h"
#include "platform/db/field.h"
#include "tests/components/component_fixture.h"
#include "tests/support/temp_dir.h"

namespace vizara::components {
namespace {

// The fixture keeps an open Items table whose primary key on Code is unique, so posting a Code
// twice is a ready way to a failing insert. The tests assign handlers to the shared engine
// component and then post rows through the table component. The effect shows in the stored rows,
// in what the handler was given, or in the error that comes out of Post.
class RecordHooksTest : public ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    Database = std::make_unique<TVIZARADatabase>(nullptr);
    Database->SetDatabaseName("HookDB");
    UseFolder(*Database, Folder.str());
    Database->Open();
    Table = std::make_unique<TVIZARATable>(nullptr);
    Table->SetDatabaseName("HookDB");
    Table->SetTableName("Items");
    TVIZARAFieldDefs& fields = Table->FieldDefs();
    fields.Add("Code", fw::ftString, 10);
    fields.Add("Qty", fw::ftInteger);
    // The unique key is what makes the second row with code A fail in the error tests.
    Table->IndexDefs().Add("PK", "Code", {fw::ixPrimary, fw::ixUnique});
    Table->CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, "", nullptr, "", "");
    Table->Open();
  }
  void TearDown() override {
    Engine()->SetEngineDefaults();
    // The table was opened through the database, so it goes first.
    Table.reset();
    Database.reset();
    ComponentTest::TearDown();
  }
  // The handlers run inside Post, so whatever error is left over comes out of this method. A
  // caller that catches it must call Cancel before using the table again.
  void Append(const std::string& code, int32_t qty) {
    Table->Append();
    Table->FieldByName("Code")->SetAsString(code);
    Table->FieldByName("Qty")->SetAsInteger(qty);
    Table->Post();
  }

  test::TempDir Folder;
  std::unique_ptr<TVIZARADatabase> Database;
  std::unique_ptr<TVIZARATable> Table;
};

using HookAdaptersOnTablesTest = RecordHooksTest;

TEST_F(RecordHooksTest, OnlyTheAssignedTriggerRunsAfterTheWrite) {
  std::vector<std::string> calls;
  Engine()->AfterInsertTrigger = [&](fw::TComponent*, TVIZARASession* session,
                                     TVIZARADatabase* database, const std::string& table,
                                     TVIZARARecord& record) {
    EXPECT_NE(session, nullptr);
    EXPECT_NE(database, nullptr);
    // Table name and Code together show that the record is the row just posted, and the order of
    // the entries is the order of the posts.
    calls.push_back(table + ":" + record.FieldByName("Code")->AsString());
  };
  Append("A", 1);
  Append("B", 2);
  EXPECT_EQ(calls, (std::vector<std::string>{"Items:A", "Items:B"}));
}

TEST_F(RecordHooksTest, BeforeTriggerChangesTheRecordWritten) {
  Engine()->BeforeInsertTrigger = [](fw::TComponent*, TVIZARASession*, TVIZARADatabase*,
                                     const std::string&, TVIZARARecord& record) {
    fw::TField* qty = record.FieldByName("Qty");
    // The handler assigns straight away, with no BeginEdit of its own, and the assignment reaches
    // the row being written: 4 becomes 40.
    qty->SetAsInteger(qty->AsInteger() * 10);
  };
  Engine()->BeforeUpdateTrigger = [](fw::TComponent*, TVIZARASession*, TVIZARADatabase*,
                                     const std::string&, TVIZARARecord& record) {
    record.FieldByName("Qty")->SetAsInteger(record.FieldByName("Qty")->AsInteger() + 1);
  };
  Append("A", 4);
  Table->First();
  EXPECT_EQ(Table->FieldByName("Qty")->AsInteger(), 40);
  Table->Edit();
  Table->FieldByName("Qty")->SetAsInteger(7);
  // The update trigger sees the 7 set here and adds 1, so 8 is stored.
  Table->Post();
  // Closing and opening again makes the value come from the stored row, not from what the
  // component held after the post.
  Table->Close();
  Table->Open();
  EXPECT_EQ(Table->FieldByName("Qty")->AsInteger(), 8);
}

TEST_F(RecordHooksTest, HandlersOwnExceptionBecomesTheTriggerError) {
  Engine()->BeforeInsertTrigger = [](fw::TComponent*, TVIZARASession*, TVIZARADatabase*,
                                     const std::string&, TVIZARARecord&) {
    // A plain standard exception, not one of the engine's. The caller gets it as an engine error
    // that carries this text and the table's name.
    throw std::runtime_error("no rows today");
  };
  try {
    Append("A", 1);
    // FAIL returns from the test, so the lines after the catch run just when an error was raised.
    FAIL() << "no error";
  } catch (const EVIZARAEngineError& error) {
    EXPECT_EQ(error.ErrorCode, 11314);
    EXPECT_NE(std::string(error.what()).find("no rows today"), std::string::npos);
    EXPECT_NE(std::string(error.what()).find("Items"), std::string::npos);
  }
  // Drops the row whose post failed, so the count is of stored rows.
  Table->Cancel();
  EXPECT_EQ(Table->RecordCount(), 0);
}

TEST_F(RecordHooksTest, ErrorHandlerRetryWritesTheRecordAsItLeftIt) {
  Append("A", 1);
  int errors = 0;
  Engine()->OnInsertError = [&](fw::TComponent*, TVIZARASession*, TVIZARADatabase*,
                                const std::string&, TVIZARARecord& record, const std::exception&,
                                fw::TDataAction& action) {
    // The retry writes A2, which is free, so the handler runs once. With the code left at A the
    // repeated write would meet the same duplicate key.
    ++errors;
    record.FieldByName("Code")->SetAsString("A2");  // away from the duplicate key
    action = fw::daRetry;
  };
  Append("A", 2);
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(Table->RecordCount(), 2);
  std::vector<std::string> rows;
  for (Table->First(); !Table->Eof(); Table->Next()) {
    rows.push_back(Table->FieldByName("Code")->AsString() + "=" +
                   Table->FieldByName("Qty")->AsString());
  }
  // The second row keeps its Qty of 2, since the handler changed Code alone.
  EXPECT_EQ(rows, (std::vector<std::string>{"A=1", "A2=2"}));
}

TEST_F(RecordHooksTest, ErrorHandlerFailKeepsTheError) {
  Append("A", 1);
  Engine()->OnInsertError = [](fw::TComponent*, TVIZARASession*, TVIZARADatabase*,
                               const std::string&, TVIZARARecord&, const std::exception&,
                               fw::TDataAction& action) { action = fw::daFail; };
  EXPECT_THROW(Append("A", 2), EVIZARAEngineError);
  // The refused row is still pending in the table component; after the cancel the first row alone
  // is left.
  Table->Cancel();
  EXPECT_EQ(Table->RecordCount(), 1);
}

// The cipher events replace the engine's own cipher: a table written through them reads
// back through them, and its file holds no plain text.
TEST_F(HookAdaptersOnTablesTest, CipherEventsEncipherATable) {
  TVIZARAEngine& engine = *Engine();
  auto xorBlock = [](fw::TComponent*, std::vector<uint8_t>& key, uint8_t* block) {
    // The key bytes are repeated over the 8 bytes of a block. XOR with the same value twice gives
    // the byte back, so one function serves both directions: with a key byte of 1 the mask is
    // 0x5B, 0x50 becomes 0x0B, and 0x0B becomes 0x50 again.
    for (int i = 0; i < 8; ++i) block[i] ^= uint8_t(0x5A + key[std::size_t(i) % key.size()]);
  };
  auto install = [&] {
    engine.SetOnCryptoInit([](fw::TComponent*, const uint8_t* key, int32_t bytes,
                              std::vector<uint8_t>& data) {
      data.assign(key, key + bytes);
      // xorBlock takes the remainder by the key's size, so the key must not be empty, or that
      // would divide by zero.
      if (data.empty()) data.push_back(0);
    });
    engine.SetOnEncryptBlock(xorBlock);
    engine.SetOnDecryptBlock(xorBlock);
    engine.SetOnCryptoReset([](fw::TComponent*, std::vector<uint8_t>&) {});
  };
  // The events must be in place before the table is created, as its pages are enciphered from then
  // on.
  install();
  // The session holds the password, so the table components below open the table without being
  // given one.
  Session()->AddPassword("secret");
  {
    // The table lives in this block so that it is gone before the database is closed and the file
    // read.
    TVIZARATable table(nullptr);
    table.SetDatabaseName("HookDB");
    table.SetTableName("Vault");
    table.FieldDefs().Add("Word", fw::ftString, 20);
    table.CreateTable(0, 1, 0, true, "secret", "", 4096, 512, 0, "", nullptr, "", "");
    table.Open();
    for (const char* word : {"PLAINWORDONE", "PLAINWORDTWO"}) {
      table.Append();
      table.FieldByName("Word")->SetAsString(word);
      table.Post();
    }
  }
  // The raw file is read once the database has let go of it.
  Database->Close();
  std::ifstream in(Folder.str() + "/Vault.dat", std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The two words share this beginning, so one search covers both.
  EXPECT_EQ(bytes.find("PLAINWORD"), std::string::npos);

  // Expects the database closed and closes it again, so that a call reads the table anew. If the
  // open or a read throws, the database is left as it was at that point.
  auto readBack = [&] {
    Database->Open();
    TVIZARATable table(nullptr);
    table.SetDatabaseName("HookDB");
    table.SetTableName("Vault");
    table.Open();
    std::vector<std::string> words;
    for (table.First(); !table.Eof(); table.Next()) words.push_back(table.FieldByName("Word")->AsString());
    table.Close();
    Database->Close();
    return words;
  };
  EXPECT_EQ(readBack(), (std::vector<std::string>{"PLAINWORDONE", "PLAINWORDTWO"}));
  // The engine's own cipher does not read it.
  engine.SetOnCryptoInit(nullptr);
  engine.SetOnEncryptBlock(nullptr);
  engine.SetOnDecryptBlock(nullptr);
  engine.SetOnCryptoReset(nullptr);
  // Stays empty if reading raises an error. Both an error and unreadable words are accepted;
  // getting the two words back is not.
  std::vector<std::string> words;
  try {
    words = readBack();
  } catch (const std::exception&) {
  }
  EXPECT_NE(words, (std::vector<std::string>{"PLAINWORDONE", "PLAINWORDTWO"}));
}

}  // namespace
}  // namespace vizara::components
