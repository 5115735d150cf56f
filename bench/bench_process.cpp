// Running a store in a process of its own: its figures come back through a pipe as
// lines of text, so that the peak memory of each store is its own. Several stores run
// side by side take turns workload by workload.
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

// The turn of a process that runs among others (RunInTurns): 'r' to the parent asks
// for a turn and ends the one before, 'g' from it grants the next.
int TurnOut = -1;
int TurnIn = -1;

void CloseTurns() {
  if (TurnOut >= 0) close(TurnOut);
  if (TurnIn >= 0) close(TurnIn);
  TurnOut = -1;
  TurnIn = -1;
}

// The child's side: runs the suite and sends its figures up `out`. Its turn, if any,
// ends before the figures go.
[[noreturn]] void RunChild(const std::function<SuiteResult()>& suite, int out) {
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
  CloseTurns();
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(out, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += std::size_t(n);
  }
  close(out);
  _exit(code);
}

// The parent's side: the child's figures, once it has ended.
bool Collect(pid_t pid, int in, SuiteResult& result) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(in, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, std::size_t(n));
  }
  close(in);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result = Deserialize(text);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && result.Error.empty();
}

// One byte from a turn pipe; 0 at its end.
char ReadTurn(int fd) {
  char c = 0;
  ssize_t n = 0;
  do {
    n = read(fd, &c, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1 ? c : 0;
}

}  // namespace

void TakeTurn() {
  if (TurnOut < 0) return;
  const char ready = 'r';
  if (write(TurnOut, &ready, 1) != 1 || ReadTurn(TurnIn) != 'g') _exit(3);
}

void LeaveTurns() { CloseTurns(); }

bool InTurns() { return TurnOut >= 0; }

const Figure* FindFigure(const SuiteResult& result, const std::string& name) {
  for (const Figure& f : result.Figures) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

void KeepFastest(SuiteResult& kept, const SuiteResult& later) {
  for (Figure& f : kept.Figures) {
    const Figure* other = FindFigure(later, f.Name);
    if (other != nullptr && other->Seconds < f.Seconds && other->Check == f.Check) {
      f.Seconds = other->Seconds;
    }
  }
  kept.PeakRssKB = std::max(kept.PeakRssKB, later.PeakRssKB);
  kept.LaterPeakRssKB = std::max(kept.LaterPeakRssKB, later.LaterPeakRssKB);
  if (kept.Error.empty()) kept.Error = later.Error;
}

void RunInTurns(const std::vector<std::function<SuiteResult()>>& suites, bool firstForward,
                std::vector<SuiteResult>& results, std::vector<bool>& ok) {
  struct Child {
    pid_t Pid = -1;
    int Figures = -1;
    int TurnTo = -1;
    int TurnFrom = -1;
    bool Waiting = false;
  };
  const std::size_t n = suites.size();
  std::vector<Child> children(n);
  results.assign(n, SuiteResult{});
  ok.assign(n, false);
  std::fflush(nullptr);
  for (std::size_t i = 0; i < n; ++i) {
    int figures[2];
    int down[2];
    int up[2];
    if (pipe(figures) != 0) continue;
    if (pipe(down) != 0) {
      close(figures[0]);
      close(figures[1]);
      continue;
    }
    if (pipe(up) != 0) {
      for (const int fd : {figures[0], figures[1], down[0], down[1]}) close(fd);
      continue;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      // The other children's pipes are the parent's business.
      for (std::size_t j = 0; j < i; ++j) {
        for (const int fd : {children[j].Figures, children[j].TurnTo, children[j].TurnFrom}) {
          if (fd >= 0) close(fd);
        }
      }
      close(figures[0]);
      close(down[1]);
      close(up[0]);
      TurnOut = up[1];
      TurnIn = down[0];
      RunChild(suites[i], figures[1]);
    }
    close(figures[1]);
    close(down[0]);
    close(up[1]);
    if (pid < 0) {
      for (const int fd : {figures[0], down[1], up[0]}) close(fd);
      continue;
    }
    children[i] = {pid, figures[0], down[1], up[0], false};
  }
  auto finish = [&](std::size_t i) {
    Child& child = children[i];
    close(child.TurnTo);
    close(child.TurnFrom);
    child.TurnTo = child.TurnFrom = -1;
    child.Waiting = false;
    ok[i] = Collect(child.Pid, child.Figures, results[i]);
    child.Pid = -1;
  };
  // Every process sets up before the first turn; one that ends instead has failed.
  for (std::size_t i = 0; i < n; ++i) {
    if (children[i].Pid < 0) continue;
    children[i].Waiting = ReadTurn(children[i].TurnFrom) == 'r';
    if (!children[i].Waiting) finish(i);
  }
  bool forward = firstForward;
  for (bool any = true; any; forward = !forward) {
    any = false;
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = forward ? k : n - 1 - k;
      Child& child = children[i];
      if (!child.Waiting) continue;
      any = true;
      const char go = 'g';
      // The turn lasts until the child asks for the next one or ends; an ended child's
      // figures are read before the next turn, so that its exit runs on no one's clock.
      if (write(child.TurnTo, &go, 1) != 1 || ReadTurn(child.TurnFrom) != 'r') finish(i);
    }
  }
}

std::vector<SuiteRun> RunPasses(const std::vector<std::string>& labels,
                                const std::vector<std::function<SuiteResult(int pass)>>& suites,
                                int passes) {
  std::vector<SuiteRun> runs(suites.size());
  for (int pass = 0; pass < passes; ++pass) {
    std::vector<std::function<SuiteResult()>> thisPass;
    for (const auto& suite : suites) thisPass.push_back([&suite, pass] { return suite(pass); });
    std::vector<SuiteResult> results;
    std::vector<bool> ok;
    const double started = MonotonicSeconds();
    RunInTurns(thisPass, pass % 2 == 0, results, ok);
    for (std::size_t i = 0; i < suites.size(); ++i) {
      SuiteRun& run = runs[i];
      if (pass == 0) {
        run.Label = labels[i];
        run.Ok = ok[i];
        run.Result = std::move(results[i]);
      } else {
        run.Ok = run.Ok && ok[i];
        KeepFastest(run.Result, results[i]);
      }
    }
    std::printf("  pass %d done in %.1f s\n", pass + 1, MonotonicSeconds() - started);
    std::fflush(stdout);
  }
  for (const SuiteRun& run : runs) {
    if (!run.Ok) std::printf("  %s FAILED\n", run.Label.c_str());
  }
  std::fflush(stdout);
  return runs;
}

}  // namespace vizara::bench
