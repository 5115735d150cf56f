/*
 * Runs a callback on a worker thread that sleeps on a condition variable until a flag set by
 * another thread wakes or ends it.
 */
#include "engine/remote/ping_thread.h"

#include <utility>

namespace vizara {

TPingThread::TPingThread(std::function<void()> ping)
    : Ping(std::move(ping)), Worker([this] { Execute(); }) {}

TPingThread::~TPingThread() {
  Terminate();
  if (Worker.joinable()) Worker.join();
}

void TPingThread::Wake() {
  {
    std::lock_guard<std::mutex> guard(Mutex);
    Woken = true;
  }
  Signal.notify_one();
}

void TPingThread::Terminate() {
  {
    std::lock_guard<std::mutex> guard(Mutex);
    Terminated = true;
  }
  Signal.notify_one();
}

void TPingThread::Execute() {
  std::unique_lock<std::mutex> lock(Mutex);
  for (;;) {
    Signal.wait(lock, [this] { return Woken || Terminated; });
    if (Terminated) return;
    Woken = false;
    // Unlocked while pinging, so Wake and Terminate need not wait for a ping.
    lock.unlock();
    Ping();
    lock.lock();
  }
}

}  // namespace vizara
