// TPingThread: sends a remote session's keep-alive pings on a thread of its own, so
// that the ping timer's thread never waits for the session's request lock.
//
// A wake-up is a flag under the thread's mutex, not a pulse: one that comes while the
// thread is busy sending is kept and served next, so pings never stop for good.
// Wake-ups that come while one is still waiting are one ping.
//
// The destructor ends and joins the thread; it must not run on the thread itself.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vizara {

class TPingThread {
 public:
  // Starts the thread; ping runs once per wake-up, never concurrently with itself.
  explicit TPingThread(std::function<void()> ping);
  ~TPingThread();
  TPingThread(const TPingThread&) = delete;
  TPingThread& operator=(const TPingThread&) = delete;

  void Wake();
  void Terminate();

 private:
  void Execute();

  std::function<void()> Ping;
  std::mutex Mutex;
  std::condition_variable Signal;
  bool Woken = false;
  bool Terminated = false;
  std::thread Worker;  // last: started when every other member is ready
};

}  // namespace vizara
