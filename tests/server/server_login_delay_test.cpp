// Refused logins cost time per client address: each refusal in a row doubles the wait
// of the address's next login up to a cap, a good login still gets in and resets the
// address, and nobody else waits meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/core/error_codes.h"
#include "engine/core/request_codes.h"
#include "server/login_throttle.h"
#include "tests/server/server_fixture.h"

namespace vizara {
namespace {

using test::ServerFixture;
using test::TRawClient;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class ServerLoginDelayTest : public ServerFixture {};

TEST_F(ServerLoginDelayTest, RefusedLoginsSlowDownTheAddressAndAGoodLoginStillGetsIn) {
  auto other = LoggedIn("bob", "bobpass");
  // A refusal puts the address's next turn its delay after itself: from one refusal to
  // the next takes at least that delay, however long the client takes to come back.
  // The first login's wait is its own time.
  std::vector<double> waits;
  Clock::time_point refused;
  for (int i = 0; i < 6; ++i) {
    TRawClient client(*engine, Port);
    ASSERT_EQ(client.Connect().GetCode(), 0);
    const auto start = Clock::now();
    EXPECT_EQ(client.Login("Admin", "wrong"), VIZARA_REMOTEINVLOGIN);
    waits.push_back(SecondsSince(i == 0 ? start : refused));
    refused = Clock::now();
  }
  // The bounds on logins that must not wait leave room for a loaded machine: a login
  // that did wait would take seconds, and that no refusal yet means no wait at all is
  // the throttle's own test below.
  EXPECT_LT(waits[0], 0.5);
  for (std::size_t i = 1; i < waits.size(); ++i) {
    const double delay = double(server::TLoginThrottle::DelayAfter(int32_t(i)).count()) / 1000;
    EXPECT_GE(waits[i], delay * 0.9) << i;
  }
  EXPECT_GT(waits[5], waits[2] * 3);

  // While a login waits its turn, the other requests of a logged-in client are served.
  TRawClient waiting(*engine, Port);
  ASSERT_EQ(waiting.Connect().GetCode(), 0);
  waiting.Send(REQUEST_LOGIN, [](TRemoteMessage& m) {
    m.AddU32(8);
    m.AddItem("xxxxxxxx", 8);
  });
  const auto served = Clock::now();
  EXPECT_EQ(other->Exchange(REQUEST_GETSERVERNAME).GetCode(), 0);
  EXPECT_LT(SecondsSince(served), 1.0);  // the waiting login's turn is 3.2 seconds away
  EXPECT_EQ(waiting.Receive().GetCode(), VIZARA_REMOTEINVLOGIN);

  // The right password still gets in, after its turn, and resets the address.
  TRawClient good(*engine, Port);
  ASSERT_EQ(good.Connect().GetCode(), 0);
  const auto start = Clock::now();
  EXPECT_EQ(good.Login("Admin", "KTPlume"), 0);
  EXPECT_LE(SecondsSince(start), double(server::kMaxLoginDelayMs) / 1000 + 1.5);
  TRawClient after(*engine, Port);
  ASSERT_EQ(after.Connect().GetCode(), 0);
  const auto again = Clock::now();
  EXPECT_EQ(after.Login("Admin", "wrong"), VIZARA_REMOTEINVLOGIN);
  EXPECT_LT(SecondsSince(again), 1.0);  // not reset, it would wait the 4 second cap
}

TEST(LoginThrottleTest, TheDelayDoublesUpToItsCap) {
  EXPECT_EQ(server::TLoginThrottle::DelayAfter(0).count(), 0);
  EXPECT_EQ(server::TLoginThrottle::DelayAfter(1).count(), server::kFirstLoginDelayMs);
  EXPECT_EQ(server::TLoginThrottle::DelayAfter(2).count(), 2 * server::kFirstLoginDelayMs);
  EXPECT_EQ(server::TLoginThrottle::DelayAfter(50).count(), server::kMaxLoginDelayMs);
  server::TLoginThrottle throttle;
  // Logins that come together from one address queue up behind each other.
  throttle.Refused("10.0.0.1");
  throttle.Refused("10.0.0.1");
  const auto first = throttle.TakeTurn("10.0.0.1");
  const auto second = throttle.TakeTurn("10.0.0.1");
  EXPECT_GE((second - first).count(), 2 * server::kFirstLoginDelayMs - 5);
  EXPECT_EQ(throttle.TakeTurn("10.0.0.2").count(), 0);
  throttle.Accepted("10.0.0.1");
  EXPECT_EQ(throttle.TakeTurn("10.0.0.1").count(), 0);
}

}  // namespace
}  // namespace vizara
