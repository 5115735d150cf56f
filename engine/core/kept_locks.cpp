/*
 * Keeps one list per thread of lock holders and their release callbacks, and empties it by calling
 * each callback before the thread waits.
 */
#include "engine/core/kept_locks.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace vizara {

namespace {

std::vector<std::pair<void*, TKeptLocks::TRelease>>& Holders() {
  thread_local std::vector<std::pair<void*, TKeptLocks::TRelease>> holders;
  return holders;
}

}  // namespace

void TKeptLocks::Register(void* holder, TRelease release) {
  auto& holders = Holders();
  const auto known = std::find_if(holders.begin(), holders.end(),
                                  [holder](const auto& entry) { return entry.first == holder; });
  // A holder already listed keeps its first callback, so registering twice still gives one
  // release.
  if (known == holders.end()) holders.emplace_back(holder, release);
}

void TKeptLocks::Unregister(void* holder) {
  auto& holders = Holders();
  holders.erase(std::remove_if(holders.begin(), holders.end(),
                               [holder](const auto& entry) { return entry.first == holder; }),
                holders.end());
}

void TKeptLocks::ReleaseBeforeWait() {
  auto& holders = Holders();
  if (holders.empty()) return;
  // A release unregisters its holder: the list is taken over first.
  const auto releasing = std::move(holders);
  // Callbacks that register or unregister now change this emptied list, not the one being walked
  // below.
  holders.clear();
  for (const auto& [holder, release] : releasing) release(holder);
}

}  // namespace vizara
