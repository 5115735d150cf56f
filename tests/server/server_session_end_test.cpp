// What a session holds ends with it: its in-memory tables, the rights entries of the
// databases it opened, and the value SELECT @@IDENTITY answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/core/file_registry.h"
#include "engine/cursor/data_cursor.h"
#include "engine/remote/remote_client.h"
#include "engine/sql/query_statement.h"
#include "platform/strings.h"
#include "tests/engine/sql/sql_rows.h"
#include "tests/server/cursor_wire.h"
#include "tests/server/server_fixture.h"

namespace vizara {
namespace {

using test::ServerFixture;
using test::TWireSession;

// Sessions are run to their end against a server in the same process, and the tests then look at
// what they left behind. Raw clients drive the cases that need handles or a bare logout, while
// Remote gives a full engine session for plain SQL. The probes are the process's resident memory,
// read here from the Linux status file, the engine's in-memory files under a session's number, and
// the server's own session figures. Each probe is meaningful only once the session or handle it
// concerns has been closed.
int64_t ResidentKiB() {
  // Freed memory that the allocator keeps for reuse is no leak: hand it back first.
  malloc_trim(0);
  std::ifstream status("/proc/self/status");
  std::string word;
  // The file is read word by word; the label keeps its colon, and the next word is the size in
  // KiB. Without such a line the result is 0.
  while (status >> word) {
    if (word == "VmRSS:") {
      int64_t kib = 0;
      status >> kib;
      return kib;
    }
  }
  return 0;
}

class ServerSessionEndTest : public ServerFixture {
 protected:
  ServerSessionEndTest() {
    std::filesystem::create_directories(Folder.path() / "db");
    Config->AddDatabase({"Sales", (Folder.path() / "db").string() + "/", {{"*", AllRights}}});
  }

  // GoogleTest calls only this override, so the base class's SetUp has to be called from here.
  void SetUp() override {
    RegisterRemoteClient();
    ServerFixture::SetUp();
  }

  // A remote engine session logged in to the server.
  std::unique_ptr<TDataSession> Remote() {
    // The address, port and credentials are set before Connect and Login use them. The caller owns
    // the session, and the tests close its directories before logging out.
    auto session = std::make_unique<TDataSession>(*engine);
    session->RemoteTimeout = 10;
    session->RemoteUser = "bob";
    session->RemotePassword = "bobpass";
    session->RemoteAddress = "127.0.0.1";
    session->RemotePort = Port;
    session->SetRemote(true);
    session->Connect();
    session->Login();
    return session;
  }

  // The rows of a SELECT run through a statement handle.
  static std::vector<std::string> Rows(TDataDirectory& database, const std::string& text) {
    TQueryStatement statement(database);
    statement.Prepare(text);
    TDataCursor* cursor = nullptr;
    std::string plan;
    statement.Execute(cursor, TStatementParams{}, false, plan);
    // The rows are copied into strings while the statement still exists. A statement that yields
    // no cursor gives an empty list.
    return cursor != nullptr ? test::ReadRows(*cursor) : std::vector<std::string>{};
  }

  static void Run(TDataDirectory& database, const std::string& text) {
    TQueryStatement statement(database);
    statement.Prepare(text);
    TDataCursor* cursor = nullptr;
    std::string plan;
    statement.Execute(cursor, TStatementParams{}, false, plan);
  }

  std::vector<std::string> MemoryFiles(uint32_t sessionID) {
    std::vector<std::string> names;
    for (const std::string* extension : {&engine->TableDataExtension,
                                         &engine->TableIndexExtension}) {
      std::vector<std::string> found;
      try {
        engine->Files().ListFiles(
            true, AppendPathDelim("S" + std::to_string(sessionID)) + "*" + *extension, true, found);
      } catch (...) {
      }
      names.insert(names.end(), found.begin(), found.end());
    }
    return names;
  }
};

TEST_F(ServerSessionEndTest, InMemoryTablesGoWithTheirSessionAndMemoryStaysFlat) {
  int64_t afterFirst = 0;
  for (int round = 1; round <= 5; ++round) {
    auto client = LoggedIn("bob", "bobpass");
    // Copied now because the files are looked up by this number after the session has ended.
    const uint32_t id = client->SessionID;
    {
      TWireSession wire(*client);
      const uint32_t memory = wire.OpenDatabase("Memory");
      ASSERT_EQ(wire.Run(memory, "CREATE TABLE m (a INTEGER, b VARCHAR(60))"), 0);
      ASSERT_EQ(wire.Run(memory, "INSERT INTO m VALUES (1, 'a row of the in-memory table')"), 1);
      // 32,768 rows by doubling.
      for (int doubling = 0; doubling < 15; ++doubling)
        ASSERT_EQ(wire.Run(memory, "INSERT INTO m SELECT * FROM m"), 1 << doubling);
      // Shows that the patterns do find this session's files, so the empty list after the logout
      // means something.
      EXPECT_FALSE(MemoryFiles(id).empty());
      // Sent without waiting for a reply; the test waits for the server to close the connection
      // instead.
      client->Send(REQUEST_LOGOUT);
    }
    EXPECT_TRUE(client->ClosedByServer());
    // The client may see the connection close before the server has dropped the session, so the
    // test waits for the count to reach 0 before looking for files.
    EXPECT_TRUE(test::WaitFor([&] { return Server->GetSessionCount() == 0; }));
    EXPECT_EQ(MemoryFiles(id), std::vector<std::string>{}) << round;
    // The baseline is taken after a full round, so memory that is set up once and then kept does
    // not count as growth.
    if (round == 1) afterFirst = ResidentKiB();
  }
#ifndef __SANITIZE_ADDRESS__
  // One round's table alone is a few MiB. (The address sanitizer holds freed memory
  // back in its quarantine, so its resident size says nothing here.)
  EXPECT_LT(ResidentKiB() - afterFirst, 6 * 1024);
#else
  (void)afterFirst;
#endif
}

TEST_F(ServerSessionEndTest, RightsEntriesOfClosedDatabasesAreDropped) {
  auto client = LoggedIn("bob", "bobpass");
  TWireSession wire(*client);
  const uint32_t sales = wire.OpenDatabase("Sales");
  ASSERT_EQ(wire.Run(sales, "CREATE TABLE t (a INTEGER)"), 0);
  // Each pass frees a statement and closes a second handle to the same database, while the first
  // handle stays open and must keep working for the next pass.
  for (int i = 0; i < 800; ++i) {
    const uint32_t statement = wire.CreateStatement(sales);
    ASSERT_EQ(wire.Prepare(statement, "SELECT a FROM t").GetCode(), 0);
    ASSERT_EQ(client->Exchange(REQUEST_FREESTMT, [&](TRemoteMessage& m) { m.AddU32(statement); })
                  .GetCode(),
              0);
    const uint32_t other = wire.OpenDatabase("Sales");
    ASSERT_EQ(client->Exchange(REQUEST_CLOSEDATADIR, [&](TRemoteMessage& m) { m.AddU32(other); })
                  .GetCode(),
              0);
  }
  server::TSessionInfo info;
  ASSERT_TRUE(Server->GetSessionInfo(1, info));
  // One entry left behind per pass would make 800. The loose bound lets some linger but not pile
  // up.
  EXPECT_LT(info.RightsEntries, 150u);
}

TEST_F(ServerSessionEndTest, ANewSessionNeverSeesAnotherSessionsIdentity) {
  {
    auto setup = Remote();
    TDataDirectory* sales = setup->OpenDirectory("Sales", "", false, false, true);
    Run(*sales, "CREATE TABLE ai (id AUTOINC, v INTEGER)");
    setup->CloseDirectory(sales, false);
    setup->Logout();
  }
  for (int round = 1; round <= 10; ++round) {
    {
      // The writer is gone before the reader logs in, so anything the server kept from it could
      // show up in the new session.
      auto writer = Remote();
      TDataDirectory* sales = writer->OpenDirectory("Sales", "", false, false, true);
      Run(*sales, "INSERT INTO ai (v) VALUES (1)");
      // The table outlives the sessions and its counter runs on, so the third round's insert gets
      // id 3. This also shows that the writer itself does see its value.
      EXPECT_EQ(Rows(*sales, "SELECT @@IDENTITY"), std::vector<std::string>{std::to_string(round)});
      writer->CloseDirectory(sales, false);
      writer->Logout();
    }
    auto reader = Remote();
    TDataDirectory* sales = reader->OpenDirectory("Sales", "", false, false, true);
    // Zero is the answer for a session that has inserted nothing; a leftover from the writer would
    // show as the round's number.
    EXPECT_EQ(Rows(*sales, "SELECT @@IDENTITY"), std::vector<std::string>{"0"}) << round;
    reader->CloseDirectory(sales, false);
    reader->Logout();
  }
  // A local session is no different.
  for (int round = 1; round <= 3; ++round) {
    {
      TDataSession writer(*engine);
      // The name differs, but the folder is that of Sales, so this is the same table that was
      // created through the server.
      TDataDirectory* folder = writer.OpenDirectory(
          "Local", (Folder.path() / "db").string() + "/", false, false, true);
      Run(*folder, "INSERT INTO ai (v) VALUES (2)");
      // The ids continue after the ten remote rows, so only a value other than zero is asked for.
      EXPECT_NE(Rows(*folder, "SELECT @@IDENTITY"), std::vector<std::string>{"0"});
      writer.CloseDirectory(folder, false);
    }
    TDataSession reader(*engine);
    TDataDirectory* folder =
        reader.OpenDirectory("Local", (Folder.path() / "db").string() + "/", false, false, true);
    EXPECT_EQ(Rows(*folder, "SELECT @@IDENTITY"), std::vector<std::string>{"0"}) << round;
    reader.CloseDirectory(folder, false);
  }
}

}  // namespace
}  // namespace vizara
