#include "engine/sql/identity_value.h"

#include <map>
#include <mutex>

namespace vizara {

namespace {

std::mutex& IdentityLock() {
  static std::mutex lock;
  return lock;
}

std::map<const TDataSession*, int32_t>& IdentityValues() {
  static std::map<const TDataSession*, int32_t> values;
  return values;
}

}  // namespace

int32_t LastIdentityValue(const TDataSession& session) {
  std::lock_guard<std::mutex> guard(IdentityLock());
  const auto found = IdentityValues().find(&session);
  return found != IdentityValues().end() ? found->second : 0;
}

void SetLastIdentityValue(const TDataSession& session, int32_t value) {
  std::lock_guard<std::mutex> guard(IdentityLock());
  IdentityValues()[&session] = value;
}

void ForgetIdentityValue(const TDataSession& session) {
  std::lock_guard<std::mutex> guard(IdentityLock());
  IdentityValues().erase(&session);
}

}  // namespace vizara
