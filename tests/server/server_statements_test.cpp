// Statement handles over loopback: a definition statement prepared and run through
// its handle, and handles that are stale or belong to another session.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "engine/core/error_codes.h"
#include "engine/core/request_codes.h"
#include "tests/server/server_fixture.h"

namespace vizara {
namespace {

using test::ServerFixture;
using test::TRawClient;

// Sends raw statement requests to a live server and checks how it treats the handles they carry.
// The usual path is to open a database, create a statement on the returned handle, prepare a text
// and then execute it, with each step using the handle from the one before. Prepare and Execute
// hand back the whole reply, so a test can check for a refusal or read on through the items. A
// statement handle can be prepared again with a new text, which several tests rely on.
class ServerStatementsTest : public ServerFixture {
 protected:
  ServerStatementsTest() {
    std::filesystem::create_directories(Folder.path() / "db");
    // The "*" entry grants the rights to whichever user opens the database, so tests can use it
    // under either login.
    Config->AddDatabase({"Sales", (Folder.path() / "db").string() + "/", {{"*", AllRights}}});
  }

  // The second argument also lets a test open "Memory", which this class does not register.
  uint32_t Open(TRawClient& client, const std::string& name = "Sales") {
    TRemoteMessage reply = client.Exchange(REQUEST_OPENDATADIR, [&](TRemoteMessage& m) {
      m.AddText(name);
      m.AddByte(0);
    });
    EXPECT_EQ(reply.GetCode(), 0);
    return reply.ReadU32();
  }

  uint32_t CreateStatement(TRawClient& client, uint32_t database) {
    TRemoteMessage reply =
        client.Exchange(REQUEST_CREATESTMT, [&](TRemoteMessage& m) { m.AddU32(database); });
    EXPECT_EQ(reply.GetCode(), 0);
    return reply.ReadU32();
  }

  TRemoteMessage Prepare(TRawClient& client, uint32_t statement, const std::string& text) {
    return client.Exchange(REQUEST_PREPARESTMT, [&](TRemoteMessage& m) {
      m.AddU32(statement);
      // The length of the text goes ahead of the text itself. Items carry no names, so their order
      // here must match the order in which the server reads them.
      m.AddI32(int32_t(text.size()));
      m.AddText(text);
      m.AddByte(0);
      m.AddI32(-1);
      m.AddI32(1);
      m.AddI32(1);
    });
  }

  TRemoteMessage Execute(TRawClient& client, uint32_t statement) {
    return client.Exchange(REQUEST_EXECUTESTMT, [&](TRemoteMessage& m) {
      m.AddU32(statement);
      m.AddU16(0);
      m.AddByte(0);
      m.AddByte(0);
      m.AddByte(0);
      m.AddByte(0);
    });
  }
};

TEST_F(ServerStatementsTest, ADefinitionStatementRunsThroughItsHandle) {
  auto client = LoggedIn();
  const uint32_t database = Open(*client);
  const uint32_t statement = CreateStatement(*client, database);
  TRemoteMessage prepared = Prepare(*client, statement, "CREATE TABLE plain (a INTEGER)");
  ASSERT_EQ(prepared.GetCode(), 0);
  EXPECT_EQ(prepared.ReadByte(), 5);  // CREATE TABLE
  // The items of a reply can only be read in sequence, so three bytes are read and dropped to
  // reach the integer and the table name.
  prepared.ReadByte();
  prepared.ReadByte();
  prepared.ReadByte();
  EXPECT_EQ(prepared.ReadI32(), 0);
  EXPECT_EQ(prepared.ReadText(), "plain");
  TRemoteMessage executed = Execute(*client, statement);
  ASSERT_EQ(executed.GetCode(), 0);
  TRemoteMessage names =
      client->Exchange(REQUEST_GETTABLENAMES, [&](TRemoteMessage& m) { m.AddU32(database); });
  ASSERT_EQ(names.GetCode(), 0);
  // The reply holds the number of tables first and then their names; the assertion keeps the next
  // read from running on without a name.
  ASSERT_EQ(names.ReadU32(), 1u);
  EXPECT_EQ(names.ReadText(), "plain");
}

TEST_F(ServerStatementsTest, AStaleOrForeignStatementHandleGets11308) {
  auto ann = LoggedIn();
  auto bob = LoggedIn("bob", "bobpass");
  const uint32_t statement = CreateStatement(*ann, Open(*ann));
  // The handle is valid, but only in ann's session. Bob gets the same code that ann gets below for
  // a handle she has freed.
  EXPECT_EQ(Prepare(*bob, statement, "CREATE TABLE x (a INTEGER)").GetCode(),
            VIZARA_REMOTEINVREQUEST);
  ASSERT_EQ(
      ann->Exchange(REQUEST_FREESTMT, [&](TRemoteMessage& m) { m.AddU32(statement); }).GetCode(),
      0);
  EXPECT_EQ(Prepare(*ann, statement, "CREATE TABLE x (a INTEGER)").GetCode(),
            VIZARA_REMOTEINVREQUEST);
  // Freeing twice is refused with a code and does no harm to the connection.
  EXPECT_EQ(
      ann->Exchange(REQUEST_FREESTMT, [&](TRemoteMessage& m) { m.AddU32(statement); }).GetCode(),
      VIZARA_REMOTEINVREQUEST);
}

TEST_F(ServerStatementsTest, AStatementErrorKeepsTheConnectionUsable) {
  auto client = LoggedIn();
  const uint32_t statement = CreateStatement(*client, Open(*client));
  TRemoteMessage failed = Prepare(*client, statement, "CREATE TABLE (");
  EXPECT_NE(failed.GetCode(), 0);
  EXPECT_EQ(client->Exchange(REQUEST_GETSERVERNAME).GetCode(), 0);
}

TEST_F(ServerStatementsTest, AnExportStaysInsideTheDatabaseFolder) {
  auto client = LoggedIn();
  const uint32_t database = Open(*client);
  const uint32_t statement = CreateStatement(*client, database);
  ASSERT_EQ(Prepare(*client, statement, "CREATE TABLE t (a INTEGER)").GetCode(), 0);
  ASSERT_EQ(Execute(*client, statement).GetCode(), 0);
  // The first target would land beside the database folder, the second is an absolute path. Both
  // prepare without complaint, and the refusal comes only on execution.
  for (const char* target : {"../x.txt", "/tmp/x.txt"}) {
    ASSERT_EQ(Prepare(*client, statement, std::string("EXPORT TABLE t TO \"") + target + "\"")
                  .GetCode(),
              0);
    EXPECT_EQ(Execute(*client, statement).GetCode(), VIZARA_OSEACCES) << target;
  }
  // This is where "../x.txt" would have ended up, seen from the "db" folder.
  EXPECT_FALSE(std::filesystem::exists(Folder.path() / "x.txt"));
  ASSERT_EQ(Prepare(*client, statement, "EXPORT TABLE t TO \"x.txt\"").GetCode(), 0);
  EXPECT_EQ(Execute(*client, statement).GetCode(), 0);
  // A plain file name is resolved against the database folder, not the server's working directory.
  EXPECT_TRUE(std::filesystem::exists(Folder.path() / "db" / "x.txt"));
}

TEST_F(ServerStatementsTest, DeletingMemoryTablesReachesOnlyTheSessionsOwn) {
  auto ann = LoggedIn();
  auto bob = LoggedIn("bob", "bobpass");
  const uint32_t annMemory = Open(*ann, "Memory");
  const uint32_t bobMemory = Open(*bob, "Memory");
  // Both sessions create a table with the same name. That the second creation succeeds already
  // shows that their memory databases are separate.
  for (auto [client, memory] : {std::pair{ann.get(), annMemory}, std::pair{bob.get(), bobMemory}}) {
    const uint32_t statement = CreateStatement(*client, memory);
    ASSERT_EQ(Prepare(*client, statement, "CREATE TABLE m (a INTEGER)").GetCode(), 0);
    ASSERT_EQ(Execute(*client, statement).GetCode(), 0);
  }
  auto tableCount = [](TRawClient& client, uint32_t memory) {
    TRemoteMessage names =
        client.Exchange(REQUEST_GETTABLENAMES, [&](TRemoteMessage& m) { m.AddU32(memory); });
    // A refused request yields 99, which cannot be mistaken for the 0 or 1 tables the checks
    // expect.
    return names.GetCode() == 0 ? names.ReadU32() : 99u;
  };
  ASSERT_EQ(tableCount(*ann, annMemory), 1u);
  // The text looks like a path leading upwards, yet only ann's own tables may go.
  ASSERT_EQ(
      ann->Exchange(REQUEST_DELALLMEMTABLES, [](TRemoteMessage& m) { m.AddText("../"); }).GetCode(),
      0);
  EXPECT_EQ(tableCount(*ann, annMemory), 0u);
  EXPECT_EQ(tableCount(*bob, bobMemory), 1u);
}

TEST_F(ServerStatementsTest, ExecutingAfterARefusedPrepareIsRefusedAndTheServerGoesOn) {
  auto client = LoggedIn("bob", "bobpass");
  const uint32_t statement = CreateStatement(*client, Open(*client));
  // The handle first runs a good statement, so that a refused prepare has something old it could
  // wrongly fall back on.
  ASSERT_EQ(Prepare(*client, statement, "CREATE TABLE t (a INTEGER)").GetCode(), 0);
  ASSERT_EQ(Execute(*client, statement).GetCode(), 0);
  // Two of the texts name a missing table and one a missing column.
  for (const char* refused : {"SELECT * FROM nosuch", "INSERT INTO nosuch (a) VALUES (1)",
                              "SELECT nocol FROM t"}) {
    EXPECT_NE(Prepare(*client, statement, refused).GetCode(), 0) << refused;
    // The earlier statement must not run in place of the refused one.
    EXPECT_EQ(Execute(*client, statement).GetCode(), VIZARA_SQLEXEC) << refused;
    // Saving a result needs an executed statement as well, so it fails with the same code.
    EXPECT_EQ(client->Exchange(REQUEST_SAVERESULT, [&](TRemoteMessage& m) {
                       m.AddU32(statement);
                       m.AddText("Sales");
                       m.AddText("copy");
                       m.AddByte(0);
                     }).GetCode(),
              VIZARA_SQLEXEC)
        << refused;
    // The handle serves a new text.
    ASSERT_EQ(Prepare(*client, statement, "SELECT a FROM t").GetCode(), 0) << refused;
    EXPECT_EQ(Execute(*client, statement).GetCode(), 0) << refused;
  }
  // A fresh login from another user shows that the server process as a whole still serves, not
  // just this connection.
  auto other = LoggedIn();
  EXPECT_EQ(other->Exchange(REQUEST_GETSERVERNAME).GetCode(), 0);
}

}  // namespace
}  // namespace vizara
