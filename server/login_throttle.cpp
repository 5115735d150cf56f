/*
 * Keeps, per client address, a count of refusals and the time of its next turn, and turns the two
 * into a waiting time. TakeTurn only computes the wait and reserves the turn; the caller does the
 * waiting, then reports the outcome through Refused or Accepted. One lock guards the table.
 */
#include "server/login_throttle.h"

#include <algorithm>

namespace vizara::server {

namespace {

constexpr std::size_t kPruneAt = 4096;

}  // namespace

// Gives 100 ms after 1 refusal, 200 after 2, 3200 after 6; the seventh step reaches 6400 and is
// cut to 4000. The loop stops at the maximum, so a large count cannot overflow the delay.
std::chrono::milliseconds TLoginThrottle::DelayAfter(int32_t refusals) {
  if (refusals <= 0) return std::chrono::milliseconds(0);
  int64_t delay = kFirstLoginDelayMs;
  for (int32_t i = 1; i < refusals && delay < kMaxLoginDelayMs; ++i) delay *= 2;
  return std::chrono::milliseconds(std::min<int64_t>(delay, kMaxLoginDelayMs));
}

std::chrono::milliseconds TLoginThrottle::TakeTurn(const std::string& address) {
  std::lock_guard<std::mutex> guard(Lock);
  const TClock::time_point now = TClock::now();
  auto found = Addresses.find(address);
  if (found == Addresses.end()) return std::chrono::milliseconds(0);
  TAddress& entry = found->second;
  // With 2 refusals and a turn that is due now, the first login waits 0 ms, the next 200 ms and
  // the third 400 ms.
  const TClock::time_point turn = std::max(now, entry.NextTurn);
  // Logins that come together from one address queue up behind each other.
  entry.NextTurn = turn + DelayAfter(entry.Refusals);
  // Rounded up, so the caller does not wake before its turn.
  return std::chrono::ceil<std::chrono::milliseconds>(turn - now);
}

bool TLoginThrottle::Refused(const std::string& address) {
  std::lock_guard<std::mutex> guard(Lock);
  const TClock::time_point now = TClock::now();
  // Pruned before the entry is looked up, since erasing could leave the reference dangling.
  if (Addresses.size() >= kPruneAt) PruneLocked(now);
  TAddress& entry = Addresses[address];
  ++entry.Refusals;
  // The later time wins, so a refusal never shortens a queue that TakeTurn has already extended.
  entry.NextTurn = std::max(entry.NextTurn, now + DelayAfter(entry.Refusals));
  const bool loggedLately = entry.Logged != TClock::time_point{} &&
                            now - entry.Logged < std::chrono::seconds(kLoginDelayLogSeconds);
  // A single refusal, perhaps a typing error, is not reported.
  if (entry.Refusals < 2 || loggedLately) return false;
  entry.Logged = now;
  return true;
}

void TLoginThrottle::Accepted(const std::string& address) {
  std::lock_guard<std::mutex> guard(Lock);
  Addresses.erase(address);
}

// The caller holds Lock. Logged is never later than NextTurn, so a dropped entry's log period is
// over too and forgetting it cannot cause an early second entry.
void TLoginThrottle::PruneLocked(TClock::time_point now) {
  const auto forgotten = std::chrono::seconds(kLoginDelayLogSeconds);
  std::erase_if(Addresses, [&](const auto& entry) {
    return entry.second.NextTurn + forgotten < now;
  });
}

}  // namespace vizara::server
