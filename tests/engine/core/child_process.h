// A forked child process for tests that need real processes: the child runs a body and
// exits with the body's result; parent and child talk through two pipes, one byte at a
// time, so each side can wait for the other at the points that matter.
//
// Fork only while the parent holds no engine file open: a child shares its parent's
// open file descriptions, and byte-range locks taken through a shared description do
// not exclude each other.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace vizara::test {

class ChildProcess;

// One line from a child to its parent over a pipe of their own, in one write, so that
// a kill never leaves half of it (lines stay far below the pipe's atomic size); a
// parent that has gone ends the child.
inline void SendLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n <= 0) _exit(123);
    at += std::size_t(n);
  }
}

// The child's end of the two pipes.
class ChildChannel {
 public:
  ChildChannel(int in, int out) : in_(in), out_(out) {}
  void Send(char c) {
    if (write(out_, &c, 1) != 1) _exit(120);
  }
  // Exits the child when the parent has gone.
  char Receive() {
    char c = 0;
    if (read(in_, &c, 1) != 1) _exit(121);
    return c;
  }

 private:
  int in_;
  int out_;
};

class ChildProcess {
 public:
  // The body's result (0 to 255) becomes the child's exit status; an exception that
  // escapes it gives 122.
  explicit ChildProcess(const std::function<int(ChildChannel&)>& body) {
    int down[2];
    int up[2];
    if (pipe(down) != 0 || pipe(up) != 0) throw std::runtime_error("pipe failed");
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      ChildChannel channel(down[0], up[1]);
      int result = 122;
      try {
        result = body(channel);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "child %d: %s\n", int(getpid()), error.what());
        result = 122;
      } catch (...) {
        result = 122;
      }
      _exit(result & 0xFF);
    }
    close(down[0]);
    close(up[1]);
    toChild_ = down[1];
    fromChild_ = up[0];
  }
  ~ChildProcess() {
    if (toChild_ >= 0) close(toChild_);
    if (fromChild_ >= 0) close(fromChild_);
    if (pid_ > 0 && !waited_) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Send(char c) {
    if (write(toChild_, &c, 1) != 1) throw std::runtime_error("child gone");
  }
  // 0 when the child closed its end (it ended).
  char Receive() {
    char c = 0;
    if (read(fromChild_, &c, 1) != 1) return 0;
    return c;
  }
  pid_t Pid() const { return pid_; }

  // The child's exit status, or 255 + signal when it was killed.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 255 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  bool waited_ = false;
};

}  // namespace vizara::test
