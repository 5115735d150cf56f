// The server's sessions over loopback: dead sessions and their sweep under a clock
// the test sets, idle connections, reconnects, connection limits and the log.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/error_codes.h"
#include "engine/core/request_codes.h"
#include "tests/server/server_fixture.h"

namespace vizara {
namespace {

using test::ServerFixture;
using test::TRawClient;
using test::WaitFor;

// Drives a live server over loopback sockets and checks what becomes of its sessions when
// connections drop, time out, are taken over or are refused. A test changes the settings or the
// clock, acts as one or more raw clients, then compares reply codes, session counts and the
// connections counted per user. A logged-in session outlives its connection, so dead sessions are
// made by dropping a client and can be taken up again by id. The server notices a dropped socket
// in its own time, so counts that depend on it are polled with WaitFor.
class ServerSessionsTest : public ServerFixture {
 protected:
  // Logs in a client and drops its connection; the session's id.
  uint32_t DeadSession() {
    uint32_t id = 0;
    {
      // The inner block destroys the client, which drops the connection before the wait below
      // begins.
      auto client = LoggedIn();
      id = client->SessionID;
    }
    // Without this wait a sweep or a reconnect could still find the session connected. The count
    // covers the whole server, so the helper works only while no other client is connected.
    EXPECT_TRUE(WaitFor([&] { return Server->GetConnectedSessionCount() == 0; }));
    return id;
  }

  std::vector<uint32_t> SessionIDs() {
    std::vector<uint32_t> ids;
    server::TSessionInfo info;
    // Positions start at 1, and the first one past the end makes GetSessionInfo return false,
    // which ends the loop.
    for (int32_t n = 1; Server->GetSessionInfo(n, info); ++n) ids.push_back(info.SessionID);
    return ids;
  }

  void SetSettings(const std::function<void(server::TServerSettings&)>& change) {
    // The settings are copied, changed and put back whole, so the fields a test does not touch
    // keep their values.
    server::TServerSettings settings = Config->GetSettings();
    change(settings);
    Config->SetSettings(settings);
  }
};

TEST_F(ServerSessionsTest, TheSweepKeepsTheOldestDeadSessionsUpToTheLimit) {
  SetSettings([](server::TServerSettings& s) { s.MaxDeadSessions = 2; });
  std::vector<uint32_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(DeadSession());
  ASSERT_EQ(Server->GetSessionCount(), 4);
  Server->RemoveDeadSessions();
  // With a limit of 2 and four dead sessions, the two made last go. Comparing vectors also checks
  // that the survivors are listed in the order they were made.
  EXPECT_EQ(SessionIDs(), (std::vector<uint32_t>{ids[0], ids[1]}));
}

TEST_F(ServerSessionsTest, ADeadSessionExpiresOnlyPastItsAge) {
  DeadSession();
  // The clock counts in days: 43200 of 86400 seconds adds half a day. A session exactly that old
  // must survive the sweep.
  Clock = Clock + 43200.0 / 86400.0;
  Server->RemoveDeadSessions();
  EXPECT_EQ(Server->GetSessionCount(), 1);
  // Another second and a half brings the age to 43201.5 seconds, just past the limit.
  Clock = Clock + 1.5 / 86400.0;
  Server->RemoveDeadSessions();
  EXPECT_EQ(Server->GetSessionCount(), 0);
}

TEST_F(ServerSessionsTest, SessionIdsAreNotCounted) {
  const uint32_t a = DeadSession();
  const uint32_t b = DeadSession();
  EXPECT_NE(a, b);
  // The smaller id is taken from the larger because unsigned subtraction wraps: 5 - 7 would give a
  // huge number and pass. Ids from a counter would differ by 1 and fail here.
  EXPECT_GT(a > b ? a - b : b - a, 16u);
}

TEST_F(ServerSessionsTest, AnIdleConnectionIsClosedAndItsSessionTakenUpAgain) {
  SetSettings([](server::TServerSettings& s) { s.ConnectionTimeout = 1; });
  auto client = LoggedIn();
  const uint32_t id = client->SessionID;
  EXPECT_TRUE(client->ClosedByServer(5000));
  ASSERT_TRUE(WaitFor([&] { return Server->GetConnectedSessionCount() == 0; }));
  EXPECT_EQ(Server->GetSessionCount(), 1);
  server::TSessionInfo info;
  ASSERT_TRUE(Server->GetSessionInfo(1, info));
  // A dead session has no current address but still remembers the one it was last used from.
  EXPECT_EQ(info.CurrentAddress, "");
  EXPECT_EQ(info.LastAddress, "127.0.0.1");
  TRawClient again(*engine, Port);
  ASSERT_EQ(again.Reconnect(id).GetCode(), 0);
  // The reconnected session answers a request without logging in a second time.
  EXPECT_EQ(again.Exchange(REQUEST_GETSERVERNAME).GetCode(), 0);
}

TEST_F(ServerSessionsTest, AWholeMessageMustArriveWithinTheConnectionTimeOut) {
  SetSettings([](server::TServerSettings& s) { s.ConnectionTimeout = 2; });
  auto client = LoggedIn();
  // A header announcing a long message, then a byte at a time, each well within the
  // wait of a single read.
  TRemoteMessage request(*engine);
  request.SetCode(REQUEST_GETSERVERNAME);
  request.Begin();
  // The filler makes the message far longer than the 64 bytes sent at first, so the server is left
  // waiting for the rest.
  std::vector<uint8_t> filler(4096, 0);
  request.AddItem(filler.data(), int32_t(filler.size()));
  TMessageShape shape;
  shape.PeerVersion = kEngineVersion;
  request.Finish(shape);
  client->Socket.Send(request.Buffer().data(), 64);
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (int32_t at = 64; at < request.GetTotalLength() && !closed; ++at) {
    // A send may throw once the server has closed the socket. That is an expected way for the loop
    // to end, so ClosedByServer decides the outcome instead.
    try {
      client->Socket.Send(request.Buffer().data() + at, 1);
    } catch (...) {
    }
    closed = client->ClosedByServer(500);
  }
  EXPECT_TRUE(closed);
  // If each byte restarted the time-out, the trickle could go on for thousands of rounds; the
  // bound shows that the time-out of 2 covers the message as a whole.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 4.0);
}

TEST_F(ServerSessionsTest, AReconnectTakesTheSessionFromAConnectionThatStillHoldsIt) {
  auto first = LoggedIn();
  TRawClient second(*engine, Port);
  ASSERT_EQ(second.Reconnect(first->SessionID).GetCode(), 0);
  EXPECT_TRUE(first->ClosedByServer());
  EXPECT_EQ(second.Exchange(REQUEST_GETSERVERNAME).GetCode(), 0);
  // One session, connected once: the reconnect moved it to the second connection and made no new
  // one.
  EXPECT_EQ(Server->GetSessionCount(), 1);
  EXPECT_EQ(Server->GetConnectedSessionCount(), 1);
}

TEST_F(ServerSessionsTest, AReconnectNeedsTheSessionsTagNameAndAddress) {
  const uint32_t id = DeadSession();
  struct TCase {
    uint32_t Session;
    uint32_t Tag;
    std::string Name;
  };
  // Each case spoils one thing: the tag, the name, then the session id. Flipping the lowest bit
  // gives an id that surely differs, such as 9 for 8.
  for (const TCase& c : {TCase{id, 0x1234, "testhost4242"}, TCase{id, kRemoteClientTag, "other"},
                         TCase{id ^ 1u, kRemoteClientTag, "testhost4242"}}) {
    TRawClient client(*engine, Port);
    EXPECT_EQ(client.Reconnect(c.Session, c.Tag, c.Name).GetCode(), VIZARA_REMOTECONNECT);
    EXPECT_TRUE(client.ClosedByServer());
  }
  // The refused attempts neither used up the dead session nor left sessions of their own.
  EXPECT_EQ(Server->GetSessionCount(), 1);
}

TEST_F(ServerSessionsTest, ASecondHandshakeOnOneConnectionIsRefused) {
  auto client = LoggedIn();
  EXPECT_EQ(client->Connect().GetCode(), VIZARA_REMOTEINVREQUEST);
  EXPECT_TRUE(client->ClosedByServer());
  EXPECT_TRUE(WaitFor([&] { return Config->GetUserConnections("Admin") == 0; }));
  // Only the connection is lost; the logged-in session stays behind as a dead one.
  EXPECT_EQ(Server->GetSessionCount(), 1);
}

TEST_F(ServerSessionsTest, TheConnectionLimitRefusesTheNextLogin) {
  SetSettings([](server::TServerSettings& s) { s.MaxConnections = 2; });
  // Sessions that never log in count against a cap of their own, not this limit.
  std::vector<std::unique_ptr<TRawClient>> connectedOnly;
  for (int i = 0; i < 5; ++i) {
    connectedOnly.push_back(std::make_unique<TRawClient>(*engine, Port));
    EXPECT_EQ(connectedOnly.back()->Connect().GetCode(), 0);
  }
  auto first = LoggedIn();
  auto second = LoggedIn("bob", "bobpass");
  TRawClient third(*engine, Port);
  // Connecting still succeeds at the limit; the refusal comes with the login.
  EXPECT_EQ(third.Connect().GetCode(), 0);
  EXPECT_EQ(third.Login("Admin", "KTPlume"), VIZARA_REMOTEMAXCONNECT);
  EXPECT_TRUE(third.ClosedByServer());
  // The refused login must not stay counted: only the connection held by first remains for this
  // user.
  EXPECT_TRUE(WaitFor([&] { return Config->GetUserConnections("Admin") == 1; }));
  // A logged-in client that leaves makes room.
  second.reset();
  // The fourth login has to wait until the server has released the place, or it could be refused
  // too.
  EXPECT_TRUE(WaitFor([&] { return Config->GetUserConnections("bob") == 0; }));
  auto fourth = LoggedIn("bob", "bobpass");
  EXPECT_EQ(fourth->Exchange(REQUEST_GETSERVERNAME).GetCode(), 0);
}

TEST_F(ServerSessionsTest, AUserConnectionIsHeldFromLoginToTheEndOfTheConnection) {
  {
    auto client = LoggedIn("bob", "bobpass");
    EXPECT_EQ(Config->GetUserConnections("bob"), 1);
  }
  EXPECT_TRUE(WaitFor([&] { return Config->GetUserConnections("bob") == 0; }));
}

TEST_F(ServerSessionsTest, ASessionThatNeverLoggedInIsFreedWithItsConnection) {
  {
    TRawClient client(*engine, Port);
    ASSERT_EQ(client.Connect().GetCode(), 0);
    EXPECT_EQ(Server->GetSessionCount(), 1);
  }
  EXPECT_TRUE(WaitFor([&] { return Server->GetSessionCount() == 0; }));
}

TEST_F(ServerSessionsTest, AnotherThreadEndsASessionOnlyThroughItsConnection) {
  auto kept = LoggedIn("bob", "bobpass");
  auto removed = LoggedIn();
  ASSERT_TRUE(Server->DisconnectSessionByID(kept->SessionID));
  EXPECT_TRUE(kept->ClosedByServer());
  ASSERT_TRUE(Server->RemoveSessionByID(removed->SessionID));
  EXPECT_TRUE(removed->ClosedByServer());
  // Disconnecting leaves a dead session behind while removing deletes it, so of the two only kept
  // is still listed.
  EXPECT_EQ(Server->GetSessionCount(), 1);
  EXPECT_EQ(Server->GetConnectedSessionCount(), 0);
  EXPECT_TRUE(WaitFor([&] { return Config->GetUserConnections("Admin") == 0; }));
  EXPECT_FALSE(Server->RemoveSessionByID(removed->SessionID));
  TRawClient again(*engine, Port);
  EXPECT_EQ(again.Reconnect(kept->SessionID).GetCode(), 0);
}

TEST_F(ServerSessionsTest, DeniedLoginsAreRefused) {
  SetSettings([](server::TServerSettings& s) { s.DenyLogins = true; });
  TRawClient client(*engine, Port);
  ASSERT_EQ(client.Connect().GetCode(), 0);
  EXPECT_EQ(client.Login("Admin", "KTPlume"), VIZARA_REMOTENOLOGIN);
}

TEST_F(ServerSessionsTest, ABlockedAddressIsRefused) {
  // The client's address matches both lists, and the blocking one wins.
  Config->SetAddresses({"*"}, {"127.0.0.*"});
  TRawClient client(*engine, Port);
  EXPECT_EQ(client.Connect().GetCode(), VIZARA_REMOTEADDRESSBLOCK);
  EXPECT_TRUE(client.ClosedByServer());
}

}  // namespace
}  // namespace vizara
