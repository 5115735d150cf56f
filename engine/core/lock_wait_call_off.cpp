/*
 * Keeps one flag pointer per thread: an object installs its own and restores the previous one when
 * destroyed, so nested objects must end in reverse order.
 */
#include "engine/core/lock_wait_call_off.h"

namespace vizara {

namespace {

thread_local const std::atomic<bool>* gCalledOff = nullptr;

}  // namespace

TLockWaitCallOff::TLockWaitCallOff(const std::atomic<bool>& calledOff) : Outer(gCalledOff) {
  gCalledOff = &calledOff;
}

TLockWaitCallOff::~TLockWaitCallOff() { gCalledOff = Outer; }

bool TLockWaitCallOff::CalledOff() {
  return gCalledOff != nullptr && gCalledOff->load(std::memory_order_relaxed);
}

bool TLockWaitCallOff::Watched() { return gCalledOff != nullptr; }

}  // namespace vizara
