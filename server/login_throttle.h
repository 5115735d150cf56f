// TLoginThrottle: makes refused logins cost time per client address, on the main and
// the admin port alike. Each address's logins take turns: a login waits until the
// address's next turn, and each refusal in a row pushes that turn further (a delay
// that doubles from kFirstLoginDelayMs up to kMaxLoginDelayMs); an accepted login
// forgets the address. Only the connection that logs in waits; other clients, and
// the other requests of logged-in ones, are never held up.
//
// Thread-safe; the table of addresses is bounded (entries whose turn has long passed
// are dropped when it grows).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vizara::server {

inline constexpr int32_t kFirstLoginDelayMs = 100;
inline constexpr int32_t kMaxLoginDelayMs = 4000;
// A throttled address is logged at most once in this period.
inline constexpr int32_t kLoginDelayLogSeconds = 60;

class TLoginThrottle {
 public:
  using TClock = std::chrono::steady_clock;

  // Takes the address's next turn for a login; the time to wait for it.
  std::chrono::milliseconds TakeTurn(const std::string& address);
  // A refused login from the address; true when the delay it causes should be logged
  // now (once per address and period).
  bool Refused(const std::string& address);
  void Accepted(const std::string& address);
  // The delay after this many refusals in a row.
  static std::chrono::milliseconds DelayAfter(int32_t refusals);

 private:
  struct TAddress {
    int32_t Refusals = 0;
    TClock::time_point NextTurn{};
    TClock::time_point Logged{};
  };
  void PruneLocked(TClock::time_point now);

  std::mutex Lock;
  std::unordered_map<std::string, TAddress> Addresses;
};

}  // namespace vizara::server
