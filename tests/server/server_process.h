// The server program run as a real process for a test: started in a folder of its
// own on a free loopback port, its error output (the server log) kept in a file, and
// stopped with SIGTERM.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vizara::test {

// A loopback port that nothing listens on at the moment of asking.
inline int32_t FreeLoopbackPort() {
  const int handle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(handle);
    throw std::runtime_error("no free port");
  }
  ::close(handle);
  return ntohs(address.sin_port);
}

inline bool CanConnect(int32_t port) {
  const int handle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      ::connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(handle);
  return connected;
}

class TServerProcess {
 public:
  // The program built with the tests, or the one VIZARA_TEST_SERVER_PROGRAM names (a
  // build with sanitizers, say).
  static std::string Program() {
    const char* other = std::getenv("VIZARA_TEST_SERVER_PROGRAM");
    return other != nullptr && *other != 0 ? other : VIZARA_SERVER_PROGRAM;
  }

  // descriptorLimit: when not 0, the process's soft and hard limit of open descriptors.
  explicit TServerProcess(std::vector<std::string> extra = {},
                          std::vector<std::string> environment = {}, rlim_t descriptorLimit = 0) {
    Port = FreeLoopbackPort();
    // The port just asked for is free again once asked: the next answer may repeat it.
    do AdminPort = FreeLoopbackPort();
    while (AdminPort == Port);
    std::vector<std::string> args = {Program(), "--address", "127.0.0.1", "--port",
                                     std::to_string(Port), "--admin-port",
                                     std::to_string(AdminPort)};
    args.insert(args.end(), extra.begin(), extra.end());
    LogFile = Folder.file("server.log");
    Pid = ::fork();
    if (Pid == 0) {
      if (::chdir(Folder.path().c_str()) != 0) ::_exit(126);
      FILE* log = std::freopen(LogFile.c_str(), "w", stderr);
      if (log == nullptr) ::_exit(126);
      for (const std::string& setting : environment) ::putenv(const_cast<char*>(setting.c_str()));
      if (descriptorLimit != 0) {
        const rlimit limit{descriptorLimit, descriptorLimit};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
      }
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !CanConnect(Port); ++i) {
      int status = 0;
      if (::waitpid(Pid, &status, WNOHANG) == Pid) {
        Pid = -1;
        const std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                                  : "signal " + std::to_string(WTERMSIG(status));
        throw std::runtime_error("the server ended at start (" + how + "): " + Log());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  ~TServerProcess() {
    if (Pid > 0) {
      ::kill(Pid, SIGKILL);
      int status = 0;
      ::waitpid(Pid, &status, 0);
    }
  }

  // Sends SIGTERM; the exit status, or -1 when it did not end normally in time.
  int Stop() {
    if (Pid <= 0) return -1;
    ::kill(Pid, SIGTERM);
    for (int i = 0; i < 400; ++i) {
      int status = 0;
      if (::waitpid(Pid, &status, WNOHANG) == Pid) {
        Pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    PrintStacks();
    return -1;
  }

  // The stacks of the server's threads, on the test's error output, where a debugger
  // is at hand: what a server that does not end was waiting for.
  void PrintStacks() const {
    if (Pid <= 0 || ::access("/usr/bin/gdb", X_OK) != 0) return;
    const std::string command = "/usr/bin/gdb -p " + std::to_string(Pid) +
                                " -batch -ex 'thread apply all bt' 1>&2 2>/dev/null";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "no stacks of the server\n");
  }

  // The processor time the process has used so far, in clock ticks.
  int64_t ProcessorTicks() const {
    std::ifstream stat("/proc/" + std::to_string(Pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    int64_t user = 0;
    int64_t system = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
      if (number == 14) user = std::stoll(field);
      if (number == 15) system = std::stoll(field);
    }
    return user + system;
  }

  std::string Log() const {
    std::ifstream in(LogFile);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Whether the log shows text within the time given. What an event frees may be seen
  // by another session before the event's line is written.
  bool LogShows(const std::string& text, std::chrono::milliseconds within) const {
    const auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (Log().find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  TempDir Folder;
  std::string LogFile;
  int32_t Port = 0;
  int32_t AdminPort = 0;
  pid_t Pid = -1;
};

}  // namespace vizara::test
