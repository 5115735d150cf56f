// Callbacks to the client while a request runs: the client's other requests are
// served meanwhile, except those that would replace the connection's session, and
// the interrupted request goes on with the client's answer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "engine/core/data_session.h"
#include "engine/core/error_codes.h"
#include "engine/core/request_codes.h"
#include "server/connection_thread.h"
#include "tests/server/server_fixture.h"

namespace vizara {
namespace {

using test::ServerFixture;
using test::TRawClient;

class ServerCallbacksTest : public ServerFixture {
 protected:
  // This runs in the constructor, so the configuration already lists Work when SetUp calls the
  // base fixture's SetUp.
  ServerCallbacksTest() { Config->AddProcedure({"Work", {{"*", 1}}}); }

  void SetUp() override {
    // The procedure reports progress once and keeps what the client answered.
    engine->SetOnServerProcedure([this](TEngineSession* session, const std::string&,
                                        const TProcedureParams&, TProcedureParams&) {
      // The cast is to a reference, so a session of another type throws std::bad_cast instead of
      // passing unnoticed.
      auto& data = dynamic_cast<TDataSession&>(*session);
      // Starting from false means that a session with no bound progress handler stores false in
      // Aborted.
      bool abort = false;
      const auto& handler = data.ProcedureProgressHandler;
      if (handler.Bound()) handler.Routine(handler.Object, "halfway", 50, abort);
      Aborted = abort;
    });
    ServerFixture::SetUp();
  }

  // Atomic because the procedure writes it while serving a request, whereas the test body reads it
  // from its own thread.
  std::atomic<bool> Aborted{false};
};

TEST_F(ServerCallbacksTest, RequestsDuringACallbackAreServedAndTheAnswerReachesTheRequest) {
  auto client = LoggedIn();
  client->Send(REQUEST_PROCEDURE, [](TRemoteMessage& m) {
    m.AddText("Work");
    m.AddU16(0);
  });
  // The first message after the request is the callback, not the reply: the procedure is still
  // inside its progress handler and cannot finish until the answer is sent.
  TRemoteMessage callback = client->Receive();
  ASSERT_EQ(callback.GetCode(), VIZARA_REMOTECALLBACK);
  EXPECT_EQ(callback.ReadU16(), 7);
  EXPECT_EQ(callback.ReadText(), "halfway");
  EXPECT_EQ(callback.ReadU16(), 50);
  EXPECT_EQ(callback.ReadByte(), 0);

  TRemoteMessage name = client->Exchange(REQUEST_GETSERVERNAME);
  EXPECT_EQ(name.GetCode(), 0);
  for (uint16_t code : {REQUEST_CONNECTPARAMS, REQUEST_RECONNECT, REQUEST_LOGIN, REQUEST_LOGOUT})
    EXPECT_EQ(client->Exchange(code).GetCode(), VIZARA_REMOTEINVREQUEST) << code;

  // The byte 1 comes back to the procedure as abort = true, which the check of Aborted below
  // confirms. The next message is then the reply to the procedure request sent at the start.
  client->Send(REQUEST_CALLBACKRESPONSE, [](TRemoteMessage& m) { m.AddByte(1); });
  TRemoteMessage reply = client->Receive();
  ASSERT_EQ(reply.GetCode(), 0);
  EXPECT_EQ(reply.ReadU16(), 0);
  EXPECT_TRUE(Aborted);
  // The connection goes on as before.
  EXPECT_EQ(client->Exchange(REQUEST_GETSERVERNAME).GetCode(), 0);
}

TEST_F(ServerCallbacksTest, CallbacksNestAtMostEightDeep) {
  auto client = LoggedIn();
  // Returns the code of the first message after the request: a callback while the procedure waits,
  // or 0 once it has completed. Calls that end in a callback stay open and stack up.
  auto call = [&] {
    client->Send(REQUEST_PROCEDURE, [](TRemoteMessage& m) {
      m.AddText("Work");
      m.AddU16(0);
    });
    return client->Receive().GetCode();
  };
  for (int depth = 1; depth <= server::kMaxCallbackDepth; ++depth)
    ASSERT_EQ(call(), VIZARA_REMOTECALLBACK) << depth;
  // One deeper: the procedure's progress goes unreported and the call completes.
  EXPECT_EQ(call(), 0);
  // Each answer releases one waiting call, whose reply must arrive before the next answer is sent.
  // With a limit of 8, eight answers bring eight replies.
  for (int depth = server::kMaxCallbackDepth; depth >= 1; --depth) {
    client->Send(REQUEST_CALLBACKRESPONSE, [](TRemoteMessage& m) { m.AddByte(0); });
    EXPECT_EQ(client->Receive().GetCode(), 0) << depth;
  }
  EXPECT_EQ(client->Exchange(REQUEST_GETSERVERNAME).GetCode(), 0);
}

TEST_F(ServerCallbacksTest, AClientThatDropsDuringACallbackLeavesADeadSession) {
  {
    // The client lives only in this block, so leaving it drops the connection with the callback
    // still unanswered.
    auto client = LoggedIn();
    client->Send(REQUEST_PROCEDURE, [](TRemoteMessage& m) {
      m.AddText("Work");
      m.AddU16(0);
    });
    EXPECT_EQ(client->Receive().GetCode(), VIZARA_REMOTECALLBACK);
  }
  // The server notices the drop in its own time, so the count is polled.
  EXPECT_TRUE(test::WaitFor([&] { return Server->GetConnectedSessionCount() == 0; }));
  EXPECT_FALSE(Aborted);
  // The session is no longer connected but still counts as held.
  EXPECT_EQ(Server->GetSessionCount(), 1);
}

}  // namespace
}  // namespace vizara
