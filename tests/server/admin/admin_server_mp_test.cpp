// The admin server of the server program: changes made through it are in the
// configuration file, so they hold after the program is stopped and started again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/error_codes.h"
#include "engine/core/request_codes.h"
#include "tests/server/admin/admin_client.h"
#include "tests/server/raw_client.h"
#include "tests/server/server_process.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

using test::TAdminClient;
using test::TServerProcess;

// Starts the server program twice on one configuration file and checks through the second run what
// the first was told. The engine of the fixture serves the clients in this process, while Options
// gives both runs the same file in Folder and the same admin port. The test adds a user and a
// database and changes the settings, stops the first run, then reads the values back over a new
// admin connection and logs in as the new user on the main port.
class AdminProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { engine->Startup("vizara.lck"); }
  void TearDown() override { engine->Shutdown(); }

  std::vector<std::string> Options() {
    return {"--config", Folder.file("vault.scf"), "--admin-port", std::to_string(AdminPort)};
  }

  test::TempDir Folder;
  TStandaloneEngine engine;
  // Picked once for the fixture, so both runs and their clients agree on it.
  int32_t AdminPort = test::FreeLoopbackPort();
};

TEST_F(AdminProgramTest, ChangesMadeThroughTheAdminServerSurviveARestart) {
  {
    // The block ends this process object and its clients before the second run takes the same port
    // and file.
    TServerProcess server(Options());
    TAdminClient plain(*engine, AdminPort);
    EXPECT_EQ(plain.Connect(false), VIZARA_REMOTEENCRYPTREQ);
    TAdminClient admin(*engine, AdminPort);
    admin.Open();
    EXPECT_EQ(admin.Exchange(REQUEST_ADDUSER, [](TRemoteMessage& m) {
                     m.AddText("frank");
                     m.AddText("frankpass");
                     m.AddText("night shift");
                     m.AddByte(0);
                     m.AddU16(3);
                   }).GetCode(),
              0);
    EXPECT_EQ(admin.Exchange(REQUEST_ADDDB, [&](TRemoteMessage& m) {
                     m.AddText("Sales");
                     m.AddText("sales data");
                     m.AddText(Folder.file("sales"));
                   }).GetCode(),
              0);
    EXPECT_EQ(admin.Exchange(REQUEST_MODIFYCONFIG, [](TRemoteMessage& m) {
                     m.AddByte(0);
                     m.AddU16(40);
                     // Read back as 60 after the restart: a connection time-out under a minute is
                     // raised.
                     m.AddU16(30);
                     m.AddU16(20);
                     m.AddU16(600);
                     m.AddU16(8);
                     m.AddText("");
                     m.AddU32(1);
                     m.AddText("*");
                     m.AddU32(0);
                   }).GetCode(),
              0);
    EXPECT_EQ(server.Stop(), 0) << server.Log();
  }
  TServerProcess server(Options());
  TAdminClient admin(*engine, AdminPort);
  admin.Open();
  TRemoteMessage got = admin.Exchange(REQUEST_GETUSER, [](TRemoteMessage& m) {
    m.AddText("frank");
  });
  ASSERT_EQ(got.GetCode(), 0);
  EXPECT_EQ(got.ReadText(), "frankpass");
  EXPECT_EQ(got.ReadText(), "night shift");
  EXPECT_EQ(got.ReadByte(), 0);
  EXPECT_EQ(got.ReadU16(), 3);
  // Added as Sales and found as sales, so case does not count in a database name.
  got = admin.Exchange(REQUEST_GETDB, [](TRemoteMessage& m) { m.AddText("sales"); });
  ASSERT_EQ(got.GetCode(), 0);
  EXPECT_EQ(got.ReadText(), "sales data");
  got = admin.Exchange(REQUEST_GETCONFIG);
  ASSERT_EQ(got.GetCode(), 0);
  // Items are read in order, so the first byte is taken off to reach the numbers.
  got.ReadByte();
  EXPECT_EQ(got.ReadU16(), 40);
  EXPECT_EQ(got.ReadU16(), 60);
  EXPECT_EQ(got.ReadU16(), 20);
  // The new user logs in to the main server.
  test::TRawClient client(*engine, server.Port);
  ASSERT_EQ(client.Connect().GetCode(), 0);
  EXPECT_EQ(client.Login("frank", "frankpass"), 0);
  EXPECT_EQ(server.Stop(), 0) << server.Log();
  EXPECT_NE(server.Log().find("Admin login"), std::string::npos) << server.Log();
}

}  // namespace
}  // namespace vizara
