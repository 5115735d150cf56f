// The engine objects' requests through the remote client: a session's passwords and
// databases, a database's transaction, a cursor's server cursor.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/remote/remote_client.h"
#include "tests/engine/remote/scripted_peer.h"

namespace vizara {
namespace {

using test::TPeerConnection;
using test::TScriptedPeer;

// Runs real session, directory and cursor objects against a scripted peer. The script states which
// requests must arrive and in what order, and stores their items for the test to compare.
class RemoteBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registers the client before any session exists, so that the sessions made in Open get their
    // channel from it.
    RegisterRemoteClient();
    engine->Startup("vizara.lck");
  }
  void TearDown() override {
    // The session goes first because it refers to the engine, and the factory is emptied last so
    // that it doesn't outlast the test.
    session.reset();
    engine->Shutdown();
    SetSessionChannelFactory({});
  }

  // The peer must already be listening, since its port is read here and Connect and Login run at
  // once. Its script therefore has to begin with AnswerConnect and AnswerLogin.
  void Open(TScriptedPeer& peer) {
    session = std::make_unique<TDataSession>(*engine);
    session->RemoteTimeout = 5;
    session->RemoteUser = "ann";
    session->RemotePassword = "secret";
    session->RemotePort = peer.Port();
    session->SetRemote(true);
    session->Connect();
    session->Login();
  }

  // Mismatches noted by the peer become test failures here. Call it before comparing what the
  // script stored, when the conversation is over.
  static void Expect(TScriptedPeer& peer) {
    for (const std::string& error : peer.Finish()) ADD_FAILURE() << error;
  }

  TStandaloneEngine engine;
  std::unique_ptr<TDataSession> session;
};

TEST_F(RemoteBridgeTest, SessionAndDatabaseRequestsReachTheServer) {
  std::vector<std::string> seen;
  TScriptedPeer peer(*engine, {[&](TPeerConnection& c) {
                       c.AnswerConnect();
                       c.AnswerLogin();
                       seen.push_back(c.Expect(REQUEST_ADDPASSWORD).ReadText());
                       c.Reply(0);
                       TRemoteMessage open = c.Expect(REQUEST_OPENDATADIR);
                       seen.push_back(open.ReadText());
                       seen.push_back(std::to_string(open.ReadByte()));
                       // The reply's first item, 5, becomes the directory's ServerHandle. The
                       // start and close requests below must send that handle back.
                       c.Reply(0, [](TRemoteMessage& r) {
                         r.AddI32(5);
                         r.AddByte(0);
                       });
                       TRemoteMessage start = c.Expect(REQUEST_STARTTRANS);
                       seen.push_back(std::to_string(start.ReadI32()));
                       seen.push_back(std::to_string(start.ReadI32()));
                       c.Reply(0);
                       seen.push_back(std::to_string(c.Expect(REQUEST_CLOSEDATADIR).ReadI32()));
                       c.Reply(0);
                       c.Expect(REQUEST_LOGOUT);
                     }});
  Open(peer);
  session->AddPassword("table secret");
  TDataDirectory* directory = session->OpenDirectory("Sales", "", true, false, false);
  EXPECT_EQ(directory->ServerHandle, 5);
  directory->StartTransaction(false, nullptr);
  session->CloseDirectory(directory, false);
  session->Logout();
  Expect(peer);
  // In order: the password, the database name, the first flag of OpenDirectory as 1, handle 5 and
  // a 0 from the transaction start, and handle 5 again from the close.
  EXPECT_EQ(seen, (std::vector<std::string>{"table secret", "Sales", "1", "5", "0", "5"}));
}

TEST_F(RemoteBridgeTest, ACursorMakesAndFreesItsServerCursor) {
  std::vector<int32_t> handles;
  TScriptedPeer peer(*engine, {[&](TPeerConnection& c) {
                       c.AnswerConnect();
                       c.AnswerLogin();
                       c.Expect(REQUEST_OPENDATADIR);
                       c.Reply(0, [](TRemoteMessage& r) {
                         r.AddI32(3);
                         r.AddByte(0);
                       });
                       // Creating a cursor sends the directory's handle, 3, while freeing it sends
                       // the cursor's own id, 11, taken from the reply.
                       handles.push_back(c.Expect(REQUEST_CREATECURSOR).ReadI32());
                       c.Reply(0, [](TRemoteMessage& r) { r.AddI32(11); });
                       handles.push_back(c.Expect(REQUEST_FREECURSOR).ReadI32());
                       c.Reply(0);
                       c.Expect(REQUEST_CLOSEDATADIR);
                       c.Reply(0);
                       c.Expect(REQUEST_LOGOUT);
                     }});
  Open(peer);
  TDataDirectory* directory = session->OpenDirectory("Sales", "", false, false, false);
  {
    // The inner block destroys the cursor before the directory closes, which is the order the
    // script expects: the free request first, then the close.
    TDataCursor cursor(*directory, false);
    EXPECT_EQ(cursor.ServerCursorID, 11);
  }
  session->CloseDirectory(directory, false);
  session->Logout();
  Expect(peer);
  EXPECT_EQ(handles, (std::vector<int32_t>{3, 11}));
}

}  // namespace
}  // namespace vizara
