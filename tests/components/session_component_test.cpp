// The session component: its bounds, names, auto-sessions and activation.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "components/database_component.h"
#include "components/engine_component.h"
#include "components/session_component.h"
#include "components/table_component.h"
#include "tests/components/component_fixture.h"
#include "tests/engine/remote/scripted_peer.h"
#include "tests/support/temp_dir.h"

namespace vizara::components {
namespace {

using SessionComponentTest = ComponentTest;

// A timeout or ping interval below its bound is raised to the bound: 10 becomes 60 and 5 becomes
// 30. Progress steps out of range are dropped instead, so the value before them stays. The last
// checks read values that a new session has from the start.
TEST_F(SessionComponentTest, SettingsAreBoundedOrIgnored) {
  TVIZARASession session(nullptr);
  session.SetRemoteTimeout(10);
  EXPECT_EQ(session.RemoteTimeout(), 60);
  session.SetRemotePingInterval(5);
  EXPECT_EQ(session.RemotePingInterval(), 30);
  // 150 is not cut to an upper bound: the 20 a new session starts with stays, while 50 is taken.
  session.SetProgressSteps(150);
  EXPECT_EQ(session.ProgressSteps(), 20);
  session.SetProgressSteps(50);
  EXPECT_EQ(session.ProgressSteps(), 50);
  EXPECT_EQ(session.LockRetryCount(), 15);
  EXPECT_EQ(session.LockWaitTime(), 100);
  EXPECT_EQ(session.RemoteAddress(), "127.0.0.1");
  EXPECT_EQ(session.RemotePort(), 12005);
  EXPECT_TRUE(session.KeepConnections);
}

TEST_F(SessionComponentTest, NamesAreUniqueAndFixedWhileActive) {
  TVIZARASession session(nullptr);
  // Names are compared without regard to case, so this one meets the default session's.
  EXPECT_EQ(MessageOf([&] { session.SetSessionName("default"); }),
            "Session name 'default' already exists");
  session.SetSessionName("Work");
  // Giving a session the name it has already is not a duplicate.
  session.SetSessionName("Work");
  session.SetActive(true);
  EXPECT_TRUE(Session()->Active());  // the default session starts first
  EXPECT_EQ(MessageOf([&] { session.SetSessionName("Other"); }),
            "Cannot perform this operation on an active session");
  EXPECT_EQ(MessageOf([&] { session.SetSessionType(stRemote); }),
            "Cannot perform this operation on an active session");
  // A search also ignores case, and an empty name means the default session. FindSession returns
  // what it finds, while GetSession below raises an error for an unknown name.
  EXPECT_EQ(Engine()->FindSession("WORK"), &session);
  EXPECT_EQ(Engine()->FindSession(""), Session());
  EXPECT_EQ(MessageOf([] { Engine()->GetSession("Nope"); }), "Session name 'Nope' is not valid");
}

TEST_F(SessionComponentTest, EngineSessionNamesNeverCollide) {
  TVIZARASession a(nullptr);
  a.SetSessionName("Twin");
  a.SetActive(true);
  // Copied as a string, because the session is deactivated before the two names are compared.
  const std::string first = a.EngineSession()->SessionName;
  a.SetActive(false);
  a.SetActive(true);
  const std::string second = a.EngineSession()->SessionName;
  // A match at position 0 is a test for the prefix: the engine's name is the component's with an
  // underscore and a part that differs from one activation to the next.
  EXPECT_EQ(first.rfind("Twin_", 0), 0u);
  EXPECT_NE(first, second);
}

TEST_F(SessionComponentTest, AutoSessionNamesReuseFreedNumbers) {
  // Three owners, since one owner takes a single auto-session, as the refused constructor below
  // shows.
  fw::TComponent formA(nullptr), formB(nullptr), formC(nullptr);
  auto* a = new TVIZARASession(&formA);
  a->SetName("Sess");
  a->SetAutoSessionName(true);
  EXPECT_EQ(a->SessionName(), "Sess_1");
  auto* b = new TVIZARASession(&formB);
  b->SetName("Sess");
  b->SetAutoSessionName(true);
  EXPECT_EQ(b->SessionName(), "Sess_2");
  EXPECT_EQ(MessageOf([&] { a->SetSessionName("X"); }),
            "Cannot perform this operation on the active auto-session");
  // The constructor throws, so the language releases the memory and there is no object to delete.
  EXPECT_EQ(MessageOf([&] { new TVIZARASession(&formA); }), "This auto-session already exists");
  // Frees number 1 while b still holds 2, so the next session becomes Sess_1 and not Sess_3.
  delete a;
  auto* c = new TVIZARASession(&formC);
  c->SetName("Sess");
  c->SetAutoSessionName(true);
  EXPECT_EQ(c->SessionName(), "Sess_1");
  c->SetName("Renamed");
  // A new component name keeps the number, here 1.
  EXPECT_EQ(c->SessionName(), "Renamed_1");
}

// Databases and data sets of the owner, whether made before the auto-session or after
// it, take its name and follow it when it changes.
TEST_F(SessionComponentTest, AnAutoSessionNameReachesItsOwnersDatabasesAndDataSets) {
  fw::TComponent form(nullptr);
  auto* database = new TVIZARADatabase(&form);
  auto* before = new TVIZARATable(&form);
  auto* session = new TVIZARASession(&form);
  session->SetName("Sess");
  session->SetAutoSessionName(true);
  auto* after = new TVIZARATable(&form);
  auto* databaseAfter = new TVIZARADatabase(&form);
  TVIZARATable elsewhere(nullptr);
  struct Case {
    const char* What;
    // A function, not a stored string, so the second pass asks for the names again after the
    // rename.
    std::function<std::string()> Name;
  };
  const Case cases[] = {
      {"database", [&] { return database->SessionName(); }},
      {"data set made before", [&] { return before->SessionName(); }},
      {"data set made after", [&] { return after->SessionName(); }},
      {"database made after", [&] { return databaseAfter->SessionName(); }},
  };
  for (const char* expected : {"Sess_1", "Renamed_1"}) {
    for (const Case& c : cases) EXPECT_EQ(c.Name(), expected) << c.What;
    // Runs at the end of a pass: the first pass sees Sess_1, the second Renamed_1. The rename
    // after the second pass sets the same name again.
    session->SetName("Renamed");
  }
  // This table has no owner, so the form's auto-session does not reach it.
  EXPECT_EQ(elsewhere.SessionName(), "") << "another owner's data set";
}

TEST_F(SessionComponentTest, ARemoteSessionConnectsLogsInAndLogsOut) {
  TDataEngine& engine = *Engine()->GetDataEngine();
  std::vector<uint8_t> lockRetries;
  // The script plays the server for one connection in a fixed order: connect, login, session
  // parameters, logout. A session that sends something else shows up in the errors from Finish.
  test::TScriptedPeer peer(engine, {[&](test::TPeerConnection& c) {
                             c.AnswerConnect();
                             c.AnswerLogin();
                             TRemoteMessage params = c.Expect(REQUEST_SESSIONPARAMS);
                             // Two bytes come before the lock retry count in this message and are
                             // skipped.
                             params.ReadByte();
                             params.ReadByte();
                             lockRetries.push_back(params.ReadByte());
                             c.Reply(0);
                             c.Expect(REQUEST_LOGOUT);
                           }});
  TVIZARASession session(nullptr);
  session.SetSessionName("Far");
  session.SetSessionType(stRemote);
  // The peer's port is known once the peer exists, so the session is set up after it.
  session.SetRemotePort(peer.Port());
  session.SetRemoteUser("ann");
  session.SetRemotePassword("secret");
  session.SetLockRetryCount(9);
  session.SetActive(true);
  EXPECT_TRUE(session.EngineSession()->IsConnected());
  session.SetActive(false);
  // The script's errors are collected first; what it recorded is compared after that.
  for (const std::string& error : peer.Finish()) ADD_FAILURE() << error;
  EXPECT_EQ(lockRetries, std::vector<uint8_t>{9});
}

TEST_F(SessionComponentTest, ARemoteSessionWithoutAServerDoesNotActivate) {
  // A bound socket that does not listen refuses every connection to its port.
  const int reserved = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and bind lets the system choose a free one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(reserved, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t size = sizeof(address);
  // Asks which port the system chose; it is in network byte order, hence the ntohs below.
  getsockname(reserved, reinterpret_cast<sockaddr*>(&address), &size);
  TVIZARASession session(nullptr);
  session.SetSessionName("Far");
  session.SetSessionType(stRemote);
  session.SetRemotePort(ntohs(address.sin_port));
  const std::string message = MessageOf([&] { session.SetActive(true); });
  // The socket stays bound through the attempt, so no other program can start listening on that
  // port meanwhile.
  close(reserved);
  EXPECT_NE(message.find("11280"), std::string::npos) << message;
  EXPECT_FALSE(session.Active());
}

TEST_F(SessionComponentTest, PasswordsNeedAnActiveSession) {
  // The fixture's default session is not active yet, and a password is refused until it is.
  EXPECT_EQ(MessageOf([] { Session()->AddPassword("secret"); }),
            "Cannot perform this operation on an inactive session");
  Session()->SetActive(true);
  Session()->AddPassword("secret");
  // A remote session's passwords are kept by its session on the server.
  if (!Remote()) {
    EXPECT_TRUE(Session()->EngineSession()->HasPassword("secret"));
  }
  Session()->RemoveAllPasswords();
  if (!Remote()) {
    EXPECT_FALSE(Session()->EngineSession()->HasPassword("secret"));
  }
}

TEST_F(SessionComponentTest, DeactivationFreesTemporaryDatabasesAndClosesOthers) {
  // No component has this name, so the session makes a temporary one for it.
  TVIZARADatabase* temporary = Session()->OpenDatabase("Memory");
  EXPECT_TRUE(temporary->Temporary());
  EXPECT_TRUE(temporary->Connected());
  test::TempDir folder;
  auto* kept = new TVIZARADatabase(nullptr);
  kept->SetDatabaseName("Kept");
  UseFolder(*kept, folder.str());
  kept->SetConnected(true);
  EXPECT_EQ(Session()->DatabaseCount(), 2);
  // The temporary database is freed here, so its pointer must not be used any more.
  Session()->SetActive(false);
  // From two to one: the temporary database is gone and the other one is closed but still listed.
  EXPECT_EQ(Session()->DatabaseCount(), 1);
  EXPECT_FALSE(kept->Connected());
  // It was made without an owner, so it is deleted by hand.
  delete kept;
}

}  // namespace
}  // namespace vizara::components
