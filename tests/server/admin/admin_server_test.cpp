// The admin server in the test's own process: a server on a configuration file in a
// folder of the test's own, both listeners on free loopback ports, and the admin
// requests spoken by a test client.
#include "server/admin/admin_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/error_codes.h"
#include "engine/core/request_codes.h"
#include "server/database_server.h"
#include "server/file_configuration.h"
#include "server/server_log.h"
#include "tests/server/admin/admin_client.h"
#include "tests/server/raw_client.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

using test::TAdminClient;
using test::TRawClient;

// Runs the database server with its admin listener inside the test process and checks the reply
// codes and items of admin requests. SetUp installs the factories and log callbacks, starts the
// engine and then both listeners, and keeps the ports; Admin gives a logged-in client, and Logged
// searches the entries that the log callback put into Log under LogLock. The tests cover logins
// and session take-over, the configured objects and settings, the main server's sessions, and the
// delay after refused logins. State carries over from step to step within a test, but a new
// fixture starts the next one.
class AdminServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both registrations go in before Startup, after which engine->Server is there to be used; the
    // cast to TDatabaseServer below relies on this one.
    server::RegisterDatabaseServer();
    server::UseConfigurationFile();
    engine->IsServer = true;
    // The server logs from its own threads while the test reads, hence the lock here, in the count
    // callback and in Logged.
    engine->SetOnServerLogEvent([this](const TLogRecord& record) {
      std::lock_guard<std::mutex> guard(LogLock);
      Log.push_back(server::ReadLogRecord(record));
    });
    engine->SetOnServerLogCount([this] {
      std::lock_guard<std::mutex> guard(LogLock);
      return int32_t(Log.size());
    });
    TServerStartupParams params;
    params.ServerName = "Vault";
    params.ServerDescription = "The test's server";
    params.ServerMainAddress = "127.0.0.1";
    params.ServerAdminAddress = "127.0.0.1";
    params.ServerConfigFileName = Folder.file("admin.scf");
    engine->Startup("vizara.lck", params);
    Server = static_cast<server::TDatabaseServer*>(engine->Server.get());
    Server->StartAdminServer();
    Server->StartServer();
    Port = Server->GetMainPort();
    AdminPort = Server->GetAdminPort();
  }

  void TearDown() override {
    // Shutdown comes while Log and LogLock still exist, since the callbacks use them, and before
    // the factories are cleared. These are set outside the fixture, so they are emptied for
    // whatever test runs next.
    engine->Shutdown();
    SetDataServerFactory({});
    server::SetConfigurationFactory({});
  }

  // Open throws when the handshake or the login is refused, so a returned client is logged in.
  // Destroying it drops the connection without a logout.
  std::unique_ptr<TAdminClient> Admin(int64_t version = kEngineVersion) {
    auto client = std::make_unique<TAdminClient>(*engine, AdminPort, version);
    client->Open();
    return client;
  }

  bool Logged(const std::string& message, const std::string& user) {
    std::lock_guard<std::mutex> guard(LogLock);
    for (const server::TLogEntry& entry : Log)
      if (entry.Message == message && entry.UserName == user) return true;
    return false;
  }

  test::TempDir Folder;
  TStandaloneEngine engine;
  server::TDatabaseServer* Server = nullptr;
  int32_t Port = 0;
  int32_t AdminPort = 0;
  std::mutex LogLock;
  std::vector<server::TLogEntry> Log;
};

TEST_F(AdminServerTest, OnlyEncryptedConnectionsOfAdministratorsAreServed) {
  {
    TAdminClient plain(*engine, AdminPort);
    EXPECT_EQ(plain.Connect(false), VIZARA_REMOTEENCRYPTREQ);
    EXPECT_TRUE(plain.ClosedByServer());
  }
  auto admin = Admin();
  // The items are name, password, description, administrator flag and maximum connections; the 0
  // makes bob an ordinary user, which the login below depends on.
  EXPECT_EQ(admin->Exchange(REQUEST_ADDUSER, [](TRemoteMessage& m) {
                   m.AddText("bob");
                   m.AddText("bobpass");
                   m.AddText("");
                   m.AddByte(0);
                   m.AddU16(5);
                 }).GetCode(),
            0);
  TAdminClient bob(*engine, AdminPort);
  ASSERT_EQ(bob.Connect(), 0);
  // Before a login nothing but the login is served, and the connection stays open.
  EXPECT_EQ(bob.Exchange(REQUEST_GETUSERNAMES).GetCode(), VIZARA_REMOTEINVREQUEST);
  // A right password without administrator rights has its own code, while a wrong password and an
  // unknown name share one. The connection outlives these three refusals, and Admin then logs in
  // on it.
  EXPECT_EQ(bob.Login("bob", "bobpass"), VIZARA_REMOTENOTADMIN);
  EXPECT_EQ(bob.Login("bob", "wrong"), VIZARA_REMOTEINVLOGIN);
  EXPECT_EQ(bob.Login("nobody", "bobpass"), VIZARA_REMOTEINVLOGIN);
  EXPECT_EQ(bob.Login("Admin", "KTPlume"), 0);
  EXPECT_TRUE(Logged("Invalid admin login", "bob"));
  EXPECT_TRUE(Logged("Invalid admin login", "nobody"));
  EXPECT_TRUE(Logged("Admin login", "Admin"));
  // A code outside the admin table.
  EXPECT_EQ(bob.Exchange(REQUEST_GETMAINTHREADCACHESIZE).GetCode(), VIZARA_REMOTEINVREQUEST);
  EXPECT_EQ(bob.Exchange(REQUEST_OPENDATADIR).GetCode(), VIZARA_REMOTEINVREQUEST);
  // A logout gets no reply: the connection ends.
  bob.Send(REQUEST_LOGOUT);
  EXPECT_TRUE(bob.ClosedByServer());
}

TEST_F(AdminServerTest, ALoggedInAdminSessionIsTakenUpAgainUntilItLogsOut) {
  auto first = Admin();
  const uint32_t id = first->SessionID;
  // The client goes without REQUEST_LOGOUT, so the session stays on the server and the kept number
  // can take it up.
  first.reset();
  {
    TAdminClient plain(*engine, AdminPort);
    EXPECT_EQ(plain.Reconnect(id, false), VIZARA_REMOTEENCRYPTREQ);
  }
  TAdminClient second(*engine, AdminPort);
  ASSERT_EQ(second.Reconnect(id), 0);
  // Served without a Login on this connection, because the session brings its login with it.
  EXPECT_EQ(second.Exchange(REQUEST_GETSERVERNAME).ReadText(), "Vault");
  // Taken up from a second connection while the first still holds it.
  TAdminClient third(*engine, AdminPort);
  ASSERT_EQ(third.Reconnect(id), 0);
  EXPECT_TRUE(second.ClosedByServer());
  third.Send(REQUEST_LOGOUT);
  EXPECT_TRUE(third.ClosedByServer());
  TAdminClient fourth(*engine, AdminPort);
  EXPECT_EQ(fourth.Reconnect(id), VIZARA_REMOTECONNECT);
  EXPECT_TRUE(fourth.ClosedByServer());
}

TEST_F(AdminServerTest, UsersDatabasesProceduresAndEvents) {
  auto admin = Admin();
  // Name and limit are captured by value, since the returned function is kept in the case table
  // and runs after the arguments are gone. The same holds for text and textRights.
  auto user = [](const std::string& name, uint16_t max) {
    return [name, max](TRemoteMessage& m) {
      m.AddText(name);
      m.AddText("pw");
      m.AddText("a user");
      m.AddByte(0);
      m.AddU16(max);
    };
  };
  // Writes just the texts it is given, which also makes requests cut short. The add of a nameless
  // user sends one empty text and still gets the code for a bad name, so the name is judged before
  // the missing items matter.
  auto text = [](std::vector<std::string> items) {
    return [items](TRemoteMessage& m) {
      for (const std::string& item : items) m.AddText(item);
    };
  };
  auto textRights = [](std::string a, std::string b, uint32_t rights) {
    return [a, b, rights](TRemoteMessage& m) {
      m.AddText(a);
      m.AddText(b);
      m.AddU32(rights);
    };
  };
  struct TCase {
    const char* Name;
    uint16_t Code;
    std::function<void(TRemoteMessage&)> Fill;
    uint16_t Result;
  };
  // Run from top to bottom on one server, so later rows build on earlier ones: Sales has to be
  // added before its pattern c*, and Purge before its pattern *. Several repeated adds differ in
  // case, such as carol then CAROL or c* then C*, to show that these names are compared without
  // case.
  const std::vector<TCase> cases = {
      {"add user", REQUEST_ADDUSER, user("carol", 7), 0},
      {"add the user again", REQUEST_ADDUSER, user("CAROL", 7), VIZARA_REMOTEDUPUSER},
      {"add a nameless user", REQUEST_ADDUSER, text({""}), VIZARA_REMOTEINVUSER},
      {"modify an unknown user", REQUEST_MODIFYUSER, user("dave", 3), VIZARA_REMOTENOUSER},
      {"delete an unknown user", REQUEST_DELETEUSER, text({"dave"}), VIZARA_REMOTENOUSER},
      {"add memory", REQUEST_ADDDB, text({"memory"}), VIZARA_REMOTEINVDB},
      {"add remote_query", REQUEST_ADDDB, text({"REMOTE_query"}), VIZARA_REMOTEINVDB},
      {"add a database without a directory", REQUEST_ADDDB, text({"Sales", "d", ""}), 0},
      {"add it again", REQUEST_ADDDB, text({"sales", "d", ""}), VIZARA_REMOTEDUPDB},
      {"modify an unknown database", REQUEST_MODIFYDB, text({"Nope", "d", ""}),
       VIZARA_REMOTENODB},
      {"add a user pattern", REQUEST_ADDDBUSER, textRights("Sales", "c*", 3), 0},
      {"add it again", REQUEST_ADDDBUSER, textRights("Sales", "C*", 3), VIZARA_REMOTEDUPDBUSER},
      {"add an empty pattern", REQUEST_ADDDBUSER, text({"Sales", ""}), VIZARA_REMOTEINVDBUSER},
      {"a pattern on an unknown database", REQUEST_ADDDBUSER, textRights("Nope", "c*", 3),
       VIZARA_REMOTENODB},
      {"modify an unknown pattern", REQUEST_MODIFYDBUSER, textRights("Sales", "x", 1),
       VIZARA_REMOTENODBUSER},
      {"delete an unknown pattern", REQUEST_DELETEDBUSER, text({"Sales", "x"}),
       VIZARA_REMOTENODBUSER},
      {"add a procedure", REQUEST_ADDPROC, text({"Purge", "p"}), 0},
      {"add it again", REQUEST_ADDPROC, text({"purge", "p"}), 11301},
      {"add a nameless procedure", REQUEST_ADDPROC, text({""}), 11299},
      {"modify an unknown procedure", REQUEST_MODIFYPROC, text({"Nope", "p"}), 11300},
      {"add a procedure user", REQUEST_ADDPROCUSER, textRights("Purge", "*", 1), 0},
      {"add it again", REQUEST_ADDPROCUSER, textRights("Purge", "*", 1), 11304},
      {"an empty procedure pattern", REQUEST_ADDPROCUSER, text({"Purge", ""}), 11302},
      {"an unknown procedure pattern", REQUEST_GETPROCUSER, text({"Purge", "x"}), 11303},
      {"a pattern of an unknown procedure", REQUEST_GETPROCUSER, text({"Nope", "*"}), 11300},
      {"a nameless event", REQUEST_ADDEVENT, text({""}), 11305},
      {"delete an unknown event", REQUEST_DELETEEVENT, text({"Nope"}), 11306},
      {"get an unknown event", REQUEST_GETEVENT, text({"Nope"}), 11306},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(admin->Exchange(c.Code, c.Fill).GetCode(), c.Result);
  }
  TRemoteMessage got = admin->Exchange(REQUEST_GETUSER, text({"Carol"}));
  ASSERT_EQ(got.GetCode(), 0);
  EXPECT_EQ(got.ReadText(), "pw");
  EXPECT_EQ(got.ReadText(), "a user");
  EXPECT_EQ(got.ReadByte(), 0);
  EXPECT_EQ(got.ReadU16(), 7);
  got = admin->Exchange(REQUEST_GETDBUSER, text({"Sales", "c*"}));
  ASSERT_EQ(got.GetCode(), 0);
  EXPECT_EQ(got.ReadU32(), 3u);
  got = admin->Exchange(REQUEST_GETDBNAMES);
  EXPECT_EQ(TAdminClient::ReadNames(got), std::vector<std::string>{"Sales"});
  got = admin->Exchange(REQUEST_GETDB, text({"Sales"}));
  EXPECT_EQ(got.ReadText(), "d");
  EXPECT_EQ(got.ReadText(), "");

  // An event, written and read back item by item.
  auto event = [](const std::string& name, uint8_t kind) {
    return [name, kind](TRemoteMessage& m) {
      m.AddText(name);
      m.AddText("nightly");
      m.AddByte(kind);
      TAdminClient::AddDouble(m, 46000);
      TAdminClient::AddDouble(m, 47000);
      TAdminClient::AddDouble(m, 2.0 / 24);
      TAdminClient::AddDouble(m, 4.0 / 24);
      m.AddU16(2);
      const uint8_t days[7] = {0, 1, 0, 0, 0, 1, 0};
      m.AddItem(days, 7);
      m.AddByte(36);
      m.AddByte(6);
      const uint8_t months[12] = {1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0};
      m.AddItem(months, 12);
    };
  };
  EXPECT_EQ(admin->Exchange(REQUEST_ADDEVENT, event("Backup", 4)).GetCode(), 0);
  EXPECT_EQ(admin->Exchange(REQUEST_ADDEVENT, event("backup", 4)).GetCode(), 11307);
  EXPECT_EQ(admin->Exchange(REQUEST_MODIFYEVENT, event("Nope", 4)).GetCode(), 11306);
  EXPECT_EQ(admin->Exchange(REQUEST_MODIFYEVENT, event("Backup", 3)).GetCode(), 0);
  got = admin->Exchange(REQUEST_GETEVENT, text({"Backup"}));
  ASSERT_EQ(got.GetCode(), 0);
  EXPECT_EQ(got.ReadText(), "nightly");
  EXPECT_EQ(got.ReadByte(), 3);
  EXPECT_EQ(TAdminClient::ReadDouble(got), 46000);
  EXPECT_EQ(TAdminClient::ReadDouble(got), 47000);
  EXPECT_EQ(TAdminClient::ReadDouble(got), 2.0 / 24);
  EXPECT_EQ(TAdminClient::ReadDouble(got), 4.0 / 24);
  EXPECT_EQ(got.ReadU16(), 2);
  EXPECT_EQ(got.ReadItem(), (std::vector<uint8_t>{0, 1, 0, 0, 0, 1, 0}));
  EXPECT_EQ(got.ReadByte(), 36);
  EXPECT_EQ(got.ReadByte(), 6);
  EXPECT_EQ(got.ReadItem().size(), 12u);
  // One item more than the request carried: a float64 the server adds, 0 for this event.
  EXPECT_EQ(TAdminClient::ReadDouble(got), 0);
  got = admin->Exchange(REQUEST_GETEVENTNAMES);
  EXPECT_EQ(TAdminClient::ReadNames(got), std::vector<std::string>{"Backup"});
}

TEST_F(AdminServerTest, AnOlderClientNeitherSendsNorReadsMaxConnections) {
  // Version 40800 goes into the handshake, and the server reads and writes the user items to suit
  // it: the add below ends at the administrator flag.
  auto older = Admin(40800);
  ASSERT_EQ(older->Exchange(REQUEST_ADDUSER, [](TRemoteMessage& m) {
                   m.AddText("erin");
                   m.AddText("pw");
                   m.AddText("");
                   m.AddByte(1);
                 }).GetCode(),
            0);
  TRemoteMessage got = older->Exchange(REQUEST_GETUSER, [](TRemoteMessage& m) {
    m.AddText("erin");
  });
  ASSERT_EQ(got.GetCode(), 0);
  got.ReadText();
  got.ReadText();
  EXPECT_EQ(got.ReadByte(), 1);
  // Nothing follows the flag for this client, so reading a further item has to throw.
  EXPECT_THROW(got.ReadU16(), std::exception);
  auto current = Admin();
  got = current->Exchange(REQUEST_GETUSER, [](TRemoteMessage& m) { m.AddText("erin"); });
  got.ReadText();
  got.ReadText();
  got.ReadByte();
  // The older client could not give a limit, and the server filled in 100.
  EXPECT_EQ(got.ReadU16(), 100);
}

TEST_F(AdminServerTest, SettingsKeepAConnectionTimeOutOfAtLeastAMinute) {
  auto admin = Admin();
  ASSERT_EQ(admin->Exchange(REQUEST_MODIFYCONFIG, [](TRemoteMessage& m) {
                   m.AddByte(1);
                   m.AddU16(50);
                   // Below the minimum: the 30 is read back as 60, while the neighbouring 50 and
                   // 10 come back unchanged.
                   m.AddU16(30);
                   m.AddU16(10);
                   m.AddU16(600);
                   m.AddU16(8);
                   m.AddText("");
                   m.AddU32(2);
                   m.AddText("127.0.0.*");
                   m.AddText("*");
                   m.AddU32(1);
                   m.AddText("10.1.*");
                 }).GetCode(),
            0);
  TRemoteMessage got = admin->Exchange(REQUEST_GETCONFIG);
  ASSERT_EQ(got.GetCode(), 0);
  EXPECT_EQ(got.ReadByte(), 1);
  EXPECT_EQ(got.ReadU16(), 50);
  EXPECT_EQ(got.ReadU16(), 60);
  EXPECT_EQ(got.ReadU16(), 10);
  EXPECT_EQ(got.ReadU16(), 600);
  EXPECT_EQ(got.ReadU16(), 8);
  got.ReadText();
  EXPECT_EQ(TAdminClient::ReadNames(got), (std::vector<std::string>{"127.0.0.*", "*"}));
  EXPECT_EQ(TAdminClient::ReadNames(got), std::vector<std::string>{"10.1.*"});
  // A count of names that the request cannot hold is refused, nothing changed.
  EXPECT_NE(admin->Exchange(REQUEST_MODIFYCONFIG, [](TRemoteMessage& m) {
                   m.AddByte(0);
                   for (int i = 0; i < 5; ++i) m.AddU16(100);
                   m.AddText("");
                   m.AddU32(100000000);
                 }).GetCode(),
            0);
  got = admin->Exchange(REQUEST_GETCONFIG);
  // The refused request led with 0, so reading 1 shows that not even its first item was applied.
  EXPECT_EQ(got.ReadByte(), 1);
}

TEST_F(AdminServerTest, ServerFactsAndTheMainListener) {
  auto admin = Admin();
  EXPECT_EQ(admin->Exchange(REQUEST_GETSERVERNAME).ReadText(), "Vault");
  EXPECT_EQ(admin->Exchange(REQUEST_GETSERVERDESC).ReadText(), "The test's server");
  EXPECT_EQ(admin->Exchange(REQUEST_GETMAINPORT).ReadI32(), Port);
  EXPECT_EQ(admin->Exchange(REQUEST_GETADMINPORT).ReadI32(), AdminPort);
  EXPECT_EQ(admin->Exchange(REQUEST_GETMAINADDRESS).ReadText(), "127.0.0.1");
  TRemoteMessage got = admin->Exchange(REQUEST_GETMEMORYUSAGE);
  EXPECT_EQ(TAdminClient::ReadDouble(got), 0);
  EXPECT_GE(admin->Exchange(REQUEST_GETUPTIME).ReadI64(), 0);
  EXPECT_GT(admin->Exchange(REQUEST_GETLOGCOUNT).ReadI32(), 0);
  EXPECT_EQ(admin->Exchange(REQUEST_STOPSERVER).GetCode(), 0);
  // The uptime is -1 while the main server is stopped. A running one may report 0 just after its
  // start, so the other checks ask for at least 0.
  EXPECT_EQ(admin->Exchange(REQUEST_GETUPTIME).ReadI64(), -1);
  EXPECT_EQ(admin->Exchange(REQUEST_GETCONNECTEDSESSIONS).ReadI32(), 0);
  // The admin listener goes on; the main one starts again.
  EXPECT_EQ(admin->Exchange(REQUEST_STARTSERVER).GetCode(), 0);
  EXPECT_GE(admin->Exchange(REQUEST_GETUPTIME).ReadI64(), 0);
}

TEST_F(AdminServerTest, SessionsOfTheMainServerAreListedDisconnectedAndRemoved) {
  TRawClient client(*engine, Server->GetMainPort());
  ASSERT_EQ(client.Connect().GetCode(), 0);
  ASSERT_EQ(client.Login("Admin", "KTPlume"), 0);
  auto admin = Admin();
  // The admin connection is open as well, yet the count is 1: it covers sessions of the main
  // server.
  EXPECT_EQ(admin->Exchange(REQUEST_GETSESSIONS).ReadI32(), 1);
  // Sessions are numbered from 1, so with one session 0 and 2 lie just outside the range on either
  // side.
  for (int32_t number : {0, 2}) {
    TRemoteMessage info = admin->Exchange(REQUEST_GETSESSIONINFO,
                                          [&](TRemoteMessage& m) { m.AddI32(number); });
    EXPECT_EQ(info.ReadByte(), 0);
    EXPECT_THROW(info.ReadByte(), std::exception) << "only the byte 0";
  }
  TRemoteMessage info =
      admin->Exchange(REQUEST_GETSESSIONINFO, [](TRemoteMessage& m) { m.AddI32(1); });
  ASSERT_EQ(info.ReadByte(), 1);
  EXPECT_EQ(info.ReadU32(), client.SessionID);
  TAdminClient::ReadDouble(info);
  TAdminClient::ReadDouble(info);
  EXPECT_EQ(info.ReadText(), "Admin");
  EXPECT_EQ(info.ReadText(), "127.0.0.1");

  // Disconnected: the connection ends, the session stays as a dead one.
  info = admin->Exchange(REQUEST_DISCONNECTSESSION,
                         [&](TRemoteMessage& m) { m.AddU32(client.SessionID); });
  EXPECT_EQ(info.ReadByte(), 1);
  EXPECT_TRUE(client.ClosedByServer());
  // Both counts are needed to tell the states apart: a dead session is in the first and not in the
  // second.
  EXPECT_EQ(admin->Exchange(REQUEST_GETSESSIONS).ReadI32(), 1);
  EXPECT_EQ(admin->Exchange(REQUEST_GETCONNECTEDSESSIONS).ReadI32(), 0);
  // Removed: gone.
  info = admin->Exchange(REQUEST_REMOVESESSION,
                         [&](TRemoteMessage& m) { m.AddU32(client.SessionID); });
  EXPECT_EQ(info.ReadByte(), 1);
  EXPECT_EQ(admin->Exchange(REQUEST_GETSESSIONS).ReadI32(), 0);
  info = admin->Exchange(REQUEST_REMOVESESSION,
                         [&](TRemoteMessage& m) { m.AddU32(client.SessionID); });
  EXPECT_EQ(info.ReadByte(), 0);
}

// Clients keep sending while an administrator removes their sessions: each request
// gets its answer or the connection ends cleanly, and nothing is used after it is
// freed (the sanitizer builds watch that).
// VIZARA_STRESS_SECONDS sets how long (3 seconds unless set).
TEST_F(AdminServerTest, SessionsRemovedWhileTheirClientsKeepSending) {
  // Unset or empty keeps 3; otherwise the result is at least 1, so 0 or a text without a leading
  // number gives 1 second.
  int seconds = 3;
  if (const char* text = std::getenv("VIZARA_STRESS_SECONDS"); text != nullptr && *text != 0)
    seconds = std::max(1, std::atoi(text));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::atomic<int> answered{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    // The threads share the locals by reference, so they have to be joined before the function
    // returns; answered and failures are atomic because four threads add to them.
    clients.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) {
        try {
          TRawClient client(*engine, Port);
          if (client.Connect().GetCode() != 0 || client.Login("Admin", "KTPlume") != 0) continue;
          for (int n = 0; n < 50; ++n) {
            TRemoteMessage reply = client.Exchange(REQUEST_GETSERVERNAME);
            // Counts a reply that arrives but is wrong; a connection cut in the middle throws and
            // is accepted below.
            if (reply.GetCode() != 0 || reply.ReadText() != "Vault") ++failures;
            ++answered;
          }
        } catch (const std::exception&) {
          // The connection ended: a clean disconnect.
        }
      }
    });
  }
  auto admin = Admin();
  int removed = 0;
  while (std::chrono::steady_clock::now() < until) {
    const int32_t count = admin->Exchange(REQUEST_GETSESSIONS).ReadI32();
    // Walks down from the last number. The clients come and go meanwhile, so a number may name no
    // session by the time it is asked for; the byte 0 then skips it.
    for (int32_t number = count; number >= 1; --number) {
      TRemoteMessage info = admin->Exchange(
          REQUEST_GETSESSIONINFO, [&](TRemoteMessage& m) { m.AddI32(number); });
      if (info.ReadByte() == 0) continue;
      const uint32_t id = info.ReadU32();
      // Even numbers are removed and odd ones disconnected, so both paths run against busy
      // clients: with 4 sessions, 4 and 2 are removed and 3 and 1 disconnected.
      const uint16_t code = number % 2 == 0 ? REQUEST_REMOVESESSION : REQUEST_DISCONNECTSESSION;
      // The reply byte is 1 when the session was found and 0 when it was gone, so the sum counts
      // the successes.
      removed += admin->Exchange(code, [&](TRemoteMessage& m) { m.AddU32(id); }).ReadByte();
    }
  }
  // A client looks at the deadline between connections, so it may still finish its 50 requests
  // after it. The totals are checked once no thread adds to them.
  for (std::thread& thread : clients) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(answered, 0);
  EXPECT_GT(removed, 0);
}

TEST_F(AdminServerTest, RefusedAdminLoginsSlowDownTheAddress) {
  // From one refusal to the next takes at least the delay the first one set, however
  // long the client takes to come back; the first login's wait is its own time.
  std::vector<double> waits;
  std::chrono::steady_clock::time_point refused;
  for (int i = 0; i < 4; ++i) {
    // A new connection for each try, so a delay that carries over must belong to the address and
    // not to the connection.
    TAdminClient client(*engine, AdminPort);
    ASSERT_EQ(client.Connect(), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Login("Admin", "wrong"), VIZARA_REMOTEINVLOGIN);
    const auto now = std::chrono::steady_clock::now();
    // Timing from the previous refusal counts the time spent on reconnecting as part of the delay.
    // With refusals at 1.0 s and 1.4 s the value is 0.4 s, even if the client spent 0.1 s of it on
    // the handshake. In the first round there is no earlier refusal, so it counts from start.
    waits.push_back(std::chrono::duration<double>(now - (i == 0 ? start : refused)).count());
    refused = now;
  }
  // A first refusal waits nothing (the throttle's own test says so exactly); the bound
  // leaves room for a loaded machine.
  EXPECT_LT(waits[0], 0.5);
  EXPECT_GE(waits[3], 0.36);
  EXPECT_TRUE(Logged("Repeated invalid logins, further logins from this address are delayed", ""));
  // The right password still gets in.
  Admin();
}

}  // namespace
}  // namespace vizara
