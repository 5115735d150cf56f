// Running one store in a process of its own: its figures come back through a pipe as
// lines of text, so that the peak memory of each store is its own.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_common.h"

namespace vizara::bench {

namespace {


std::string Serialize(const SuiteResult& result) {
  std::ostringstream out;
  out.precision(17);
  for (const Figure& f : result.Figures) {
    out << "F\t" << f.Name << '\t' << f.Ops << '\t' << f.Seconds << '\t' << f.Check << '\t'
        << f.Note << '\t' << f.Rows << '\n';
  }
  out << "M\t" << result.PeakRssKB << '\t' << result.StartRssKB << '\t' << result.LaterPeakRssKB
      << '\n';
  out << "S\t" << result.FileBytes << '\t' << result.FileDetail << '\n';
  if (!result.Error.empty()) {
    std::string error = result.Error;
    for (char& c : error) {
      if (c == '\n' || c == '\t') c = ' ';
    }
    out << "E\t" << error << '\n';
  }
  return out.str();
}

SuiteResult Deserialize(const std::string& text) {
  SuiteResult result;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
      const std::size_t tab = line.find('\t', start);
      parts.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (parts[0] == "F" && parts.size() >= 5) {
      result.Figures.push_back({parts[1], std::stoll(parts[2]), std::stod(parts[3]),
                                std::stoll(parts[4]), parts.size() >= 6 ? parts[5] : ""});
      if (parts.size() >= 7) result.Figures.back().Rows = std::stoll(parts[6]);
    } else if (parts[0] == "M" && parts.size() == 4) {
      result.PeakRssKB = std::stoll(parts[1]);
      result.StartRssKB = std::stoll(parts[2]);
      result.LaterPeakRssKB = std::stoll(parts[3]);
    } else if (parts[0] == "S" && parts.size() >= 2) {
      result.FileBytes = std::stoll(parts[1]);
      if (parts.size() >= 3) result.FileDetail = parts[2];
    } else if (parts[0] == "E" && parts.size() >= 2) {
      result.Error = parts[1];
    }
  }
  return result;
}

}  // namespace

bool RunInProcess(const std::function<SuiteResult()>& suite, SuiteResult& result) {
  int up[2];
  if (pipe(up) != 0) return false;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(up[0]);
    SettleDisk();
    int code = 0;
    std::string text;
    try {
      text = Serialize(suite());
    } catch (const std::exception& error) {
      std::fprintf(stderr, "store failed: %s\n", error.what());
      code = 2;
    } catch (...) {
      std::fprintf(stderr, "store failed: unknown exception\n");
      code = 2;
    }
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(up[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += std::size_t(n);
    }
    close(up[1]);
    _exit(code);
  }
  close(up[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(up[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, std::size_t(n));
  }
  close(up[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result = Deserialize(text);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && result.Error.empty();
}

}  // namespace vizara::bench
