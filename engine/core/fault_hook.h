// A hook that tests set to stop an operation at one of its named steps (a throw, or
// the end of the process, stands for a failure or a crash there). Unset, it costs one
// atomic load, so that it may stand on paths as busy as a lock.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

namespace vizara {

class TFaultHook {
 public:
  void Set(std::function<void(std::string_view step)> fault) {
    std::lock_guard guard(Lock);
    Fault = std::move(fault);
    Armed.store(static_cast<bool>(Fault), std::memory_order_release);
  }
  // Calls the fault, if any, outside the lock: it may set another.
  void Inject(std::string_view step) {
    if (!Armed.load(std::memory_order_acquire)) return;
    std::function<void(std::string_view)> fault;
    {
      std::lock_guard guard(Lock);
      fault = Fault;
    }
    if (fault) fault(step);
  }

 private:
  std::mutex Lock;
  std::atomic<bool> Armed{false};
  std::function<void(std::string_view)> Fault;
};

}  // namespace vizara
