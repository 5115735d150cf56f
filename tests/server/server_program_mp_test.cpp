// The server program as a client meets it: started as a process on loopback, used by
// the engine's remote session, refused where a client misbehaves, and stopped with
// SIGTERM.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/error_codes.h"
#include "engine/core/request_codes.h"
#include "engine/remote/remote_client.h"
#include "platform/byte_codec.h"
#include "tests/server/raw_client.h"
#include "tests/server/server_process.h"

namespace vizara {
namespace {

using test::TRawClient;
using test::TServerProcess;

// Two kinds of client meet the server here: a TDataSession, which goes through the engine's own
// remote code, and a TRawClient, which sends single requests so that a test can look at one reply
// code or at a closed connection. SetUp starts the engine that both are built on. The server is a
// local variable of the test, so an ASSERT that leaves the test early still ends the process
// through its destructor.
class ServerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterRemoteClient();
    engine->Startup("vizara.lck");
  }
  void TearDown() override { engine->Shutdown(); }

  // Gives a session that is set up but not connected: the caller calls Connect and Login. That gap
  // lets a test choose encryption and compression first.
  std::unique_ptr<TDataSession> RemoteSession(int32_t port) {
    auto session = std::make_unique<TDataSession>(*engine);
    session->RemoteTimeout = 10;
    session->RemoteUser = "Admin";
    session->RemotePassword = "KTPlume";
    session->RemoteAddress = "127.0.0.1";
    session->RemotePort = port;
    session->SetRemote(true);
    return session;
  }

  TStandaloneEngine engine;
};

TEST_F(ServerProgramTest, ARemoteSessionConnectsLogsInWorksAndLogsOut) {
  TServerProcess server;
  // Both passes use one server process, so the encrypted session also has to get in after the
  // plain one has logged out.
  for (const bool encrypted : {false, true}) {
    auto session = RemoteSession(server.Port);
    session->SetRemoteEncryption(encrypted);
    session->RemoteCompression = 6;
    session->Connect();
    session->Login();
    // This session creates no tables in Memory, so an empty list of names is the right answer;
    // only a null directory is a failure.
    TDataDirectory* memory = session->OpenDirectory("Memory", "", false, false, true);
    ASSERT_NE(memory, nullptr);
    std::vector<std::string> names;
    memory->GetTableNames(names);
    EXPECT_TRUE(names.empty());
    session->CloseDirectory(memory, false);
    session->Logout();
  }
  // Stop waits for the process to end, so the log read next is whole and has the line about
  // stopping in it.
  EXPECT_EQ(server.Stop(), 0) << server.Log();
  const std::string log = server.Log();
  for (const char* text : {"Starting server on address 127.0.0.1 and port", "Connection accepted",
                           "Login", "Logout", "Connection closed", "Stopping server"})
    EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
  EXPECT_EQ(log.find("Engine error"), std::string::npos) << log;
}

TEST_F(ServerProgramTest, OnlyVersionFourClientsAreAccepted) {
  TServerProcess server;
  struct TCase {
    int64_t Version;
    uint16_t Code;
  };
  // The cases are the two sides of both bounds: 39999 and 50000 lie just outside the accepted
  // versions, 40000 and 49999 are the first and last inside.
  for (const TCase& c : {TCase{39999, VIZARA_REMOTEVERSION}, TCase{50000, VIZARA_REMOTEVERSION},
                         TCase{40000, 0}, TCase{49999, 0}}) {
    TRawClient client(*engine, server.Port);
    const TRemoteMessage reply = client.Connect(c.Version);
    EXPECT_EQ(reply.GetCode(), c.Code) << c.Version;
    if (c.Code != 0) {
      // A refused client first gets its reply, which Connect has read by now, and then loses the
      // connection.
      EXPECT_TRUE(client.ClosedByServer()) << c.Version;
    }
  }
}

TEST_F(ServerProgramTest, TheConnectReplyHasItsFourthItemFromVersion42300) {
  TServerProcess server;
  // 42300 is the first version that gets the extra item and 42299 the last that does not.
  for (const int64_t version : {42300, 42299}) {
    TRawClient client(*engine, server.Port);
    TRemoteMessage reply = client.Connect(version);
    ASSERT_EQ(reply.GetCode(), 0);
    EXPECT_NE(client.SessionID, 0u);
    // Reading moves the reply's position, so the items have to be taken in the order they were
    // sent; the extra number comes second.
    EXPECT_EQ(reply.ReadI64(), 42500);
    if (version >= 42300) {
      EXPECT_EQ(reply.ReadU32(), 4u);
    }
    EXPECT_EQ(reply.ReadText().size(), 14u);
    // The payload starts after the 27 header bytes. Ending exactly at its length shows that
    // nothing follows the text, so an extra item sent to 42299 would be noticed.
    EXPECT_EQ(reply.GetPosition(), 27 + reply.GetPayloadLength()) << version;
  }
}

TEST_F(ServerProgramTest, RequestsOutOfTheirPlaceGet11308) {
  TServerProcess server;
  {
    // A connection of its own, because this request comes before any connect message.
    TRawClient fresh(*engine, server.Port);
    EXPECT_EQ(fresh.Exchange(REQUEST_GETNEXTRECORD).GetCode(), VIZARA_REMOTEINVREQUEST);
  }
  TRawClient client(*engine, server.Port);
  ASSERT_EQ(client.Connect().GetCode(), 0);
  // Connected but not logged in: the session exists, yet it may not ask for tables.
  EXPECT_EQ(client.Exchange(REQUEST_GETTABLENAMES, [](TRemoteMessage& m) { m.AddU32(1); })
                .GetCode(),
            VIZARA_REMOTEINVREQUEST);
  ASSERT_EQ(client.Login("Admin", "KTPlume"), 0);
  // No callback is waiting for an answer on this connection.
  EXPECT_EQ(client.Exchange(REQUEST_CALLBACKRESPONSE).GetCode(), VIZARA_REMOTEINVREQUEST);
  // A second login on one connection would count the user twice.
  EXPECT_EQ(client.Login("Admin", "KTPlume"), VIZARA_REMOTEINVREQUEST);
  // A handle that names nothing of this session.
  EXPECT_EQ(client.Exchange(REQUEST_GETTABLENAMES, [](TRemoteMessage& m) { m.AddU32(0xDEADBEEF); })
                .GetCode(),
            VIZARA_REMOTEINVREQUEST);
  // The refusals above have not cost the client its session: a proper request is still answered.
  TRemoteMessage name = client.Exchange(REQUEST_GETSERVERNAME);
  ASSERT_EQ(name.GetCode(), 0);
  EXPECT_EQ(name.ReadText(), "DBSRVR");
}

TEST_F(ServerProgramTest, AHugeFrameBeforeLoginEndsTheConnection) {
  TServerProcess server;
  TRawClient client(*engine, server.Port);
  uint8_t header[27] = {};
  // The signature is the right one, so it is the size at offset 16 that the server has to object
  // to. Only the header is sent, so the server must decide without waiting for the 4294967288
  // bytes it announces.
  std::memcpy(header, engine->EngineSignatureDigest.data(), 16);
  PutU32(header + 16, 0xFFFFFFF8u);
  client.SendRaw(header, sizeof header);
  EXPECT_TRUE(client.ClosedByServer());
  // The server goes on serving others.
  TRawClient other(*engine, server.Port);
  EXPECT_EQ(other.Connect().GetCode(), 0);
}

TEST_F(ServerProgramTest, ThreeRefusedLoginsCloseTheConnection) {
  TServerProcess server;
  TRawClient client(*engine, server.Port);
  ASSERT_EQ(client.Connect().GetCode(), 0);
  // The right password in the wrong case is refused; a user name, as the logout test shows, may
  // differ in case.
  EXPECT_EQ(client.Login("Admin", "ktplume"), VIZARA_REMOTEINVLOGIN);
  // An unknown user gets the same code as a wrong password.
  EXPECT_EQ(client.Login("nobody", "KTPlume"), VIZARA_REMOTEINVLOGIN);
  EXPECT_EQ(client.Login("Admin", "wrong"), VIZARA_REMOTEINVLOGIN);
  EXPECT_TRUE(client.ClosedByServer());
}

TEST_F(ServerProgramTest, ALogoutGetsNoReplyAndEndsTheSession) {
  TServerProcess server;
  uint32_t id = 0;
  {
    TRawClient client(*engine, server.Port);
    ASSERT_EQ(client.Connect().GetCode(), 0);
    ASSERT_EQ(client.Login("ADMIN", "KTPlume"), 0);
    // Kept for the reconnect below, which comes after this client is gone.
    id = client.SessionID;
    // Send rather than Exchange, since Exchange would wait for a reply that does not come.
    client.Send(REQUEST_LOGOUT);
    EXPECT_TRUE(client.ClosedByServer());
  }
  TRawClient again(*engine, server.Port);
  // The id was valid until the logout, so the refusal shows that the session itself has ended and
  // not just its connection.
  EXPECT_EQ(again.Reconnect(id).GetCode(), VIZARA_REMOTECONNECT);
  EXPECT_TRUE(again.ClosedByServer());
}

TEST_F(ServerProgramTest, ALostConnectionIsTakenUpAgainByReconnect) {
  TServerProcess server;
  uint32_t id = 0;
  {
    // This block ends without a logout, so the server loses the connection but keeps the session.
    TRawClient client(*engine, server.Port);
    ASSERT_EQ(client.Connect().GetCode(), 0);
    ASSERT_EQ(client.Login("Admin", "KTPlume"), 0);
    id = client.SessionID;
  }
  {
    TRawClient otherTag(*engine, server.Port);
    // The id alone is not enough: the tag must match too. The failed try must also leave the
    // session in place for the next client.
    EXPECT_EQ(otherTag.Reconnect(id, 0x1234).GetCode(), VIZARA_REMOTECONNECT);
  }
  TRawClient again(*engine, server.Port);
  ASSERT_EQ(again.Reconnect(id, kRemoteClientTag, "TESTHOST4242").GetCode(), 0);
  // No login is sent on the new connection; the request is answered within the session taken up
  // again.
  TRemoteMessage name = again.Exchange(REQUEST_GETSERVERDESC);
  EXPECT_EQ(name.GetCode(), 0);
}

}  // namespace
}  // namespace vizara

namespace vizara {
namespace {

using test::TRawClient;
using test::TServerProcess;

// The configuration file lies in a folder of the test's own, because a TServerProcess has a
// separate temporary folder and two servers could not share a file there.
class ServerProgramConfigTest : public ServerProgramTest {};

// Sends the user and then the new password, and returns the reply's code, 0 when the change was
// made. Both tests call it on a client that is already logged in.
uint16_t ChangePassword(TRawClient& client, const std::string& user, const std::string& password) {
  return client
      .Exchange(840,
                [&](TRemoteMessage& m) {
                  m.AddText(user);
                  m.AddText(password);
                })
      .GetCode();
}

TEST_F(ServerProgramConfigTest, APasswordChangeIsSavedInTheConfigurationFile) {
  // Declared before the servers, so the folder is removed only after they have gone.
  test::TempDir shared;
  const std::string file = shared.file("site.scf");
  const std::vector<std::string> environment = {"VIZARA_CONFIG_PASSWORD=tallowfern"};
  {
    TServerProcess server({"--config", file}, environment);
    const std::string log = server.Log();
    EXPECT_NE(log.find("A built-in default password is in force: Admin"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("configuration password"), std::string::npos) << log;
    TRawClient client(*engine, server.Port);
    ASSERT_EQ(client.Connect().GetCode(), 0);
    ASSERT_EQ(client.Login("Admin", "KTPlume"), 0);
    EXPECT_EQ(ChangePassword(client, "Admin", "quietLake7"), 0);
    // Checked while the server still runs: the change is written when it is made, not at the stop.
    ASSERT_TRUE(std::filesystem::exists(file));
    // The mask leaves just the nine permission bits, which must be exactly read and write for the
    // owner.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The first server must have ended before another one is started on its file.
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_NE(server.Log().find("Password changed"), std::string::npos);
  }
  TServerProcess again({"--config", file}, environment);
  TRawClient old(*engine, again.Port);
  ASSERT_EQ(old.Connect().GetCode(), 0);
  // A change held only in memory would be lost by now, and the built-in password would work again.
  EXPECT_EQ(old.Login("Admin", "KTPlume"), VIZARA_REMOTEINVLOGIN);
  TRawClient fresh(*engine, again.Port);
  ASSERT_EQ(fresh.Connect().GetCode(), 0);
  EXPECT_EQ(fresh.Login("Admin", "quietLake7"), 0);
  EXPECT_EQ(again.Stop(), 0);
}

TEST_F(ServerProgramConfigTest, ASecondServerOnTheSameConfigurationFileDoesNotStart) {
  test::TempDir shared;
  const std::string file = shared.file("site.scf");
  {
    // A configuration that has been changed once is on disk.
    TServerProcess maker({"--config", file});
    TRawClient client(*engine, maker.Port);
    ASSERT_EQ(client.Connect().GetCode(), 0);
    ASSERT_EQ(client.Login("Admin", "KTPlume"), 0);
    ASSERT_EQ(ChangePassword(client, "Admin", "quietLake7"), 0);
    ASSERT_EQ(maker.Stop(), 0);
  }
  TServerProcess first({"--config", file});
  try {
    // The constructor throws when the process ends before its port answers, and puts the log into
    // the message. The second server has ports of its own, so the file is what the two have in
    // common.
    TServerProcess second({"--config", file});
    ADD_FAILURE() << "the second server started";
  } catch (const std::runtime_error& error) {
    // The program's own prefix tells its refusal from other runtime errors, such as finding no
    // free port.
    EXPECT_NE(std::string(error.what()).find("vizara-server:"), std::string::npos)
        << error.what();
  }
  // The failed start must not have disturbed the server that holds the file.
  TRawClient client(*engine, first.Port);
  EXPECT_EQ(client.Connect().GetCode(), 0);
  EXPECT_EQ(first.Stop(), 0);
}

}  // namespace
}  // namespace vizara
