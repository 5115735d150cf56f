// The storage benchmark's shared pieces: the rows every store writes (made from the
// row number alone, so that no store keeps a copy of the data set in memory), the
// workload plan of one table size, the figures one workload returns, and the two
// stores' entry points.
//
// Every store runs the same plan on a table of integer key, 30-character string,
// float and date, with secondary indexes on the string and on the float; each
// workload returns its operation count, its wall time and a check count that must be
// the same for every store (rows found, rows read), so that a store that skips work
// shows up in the table instead of looking fast.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vizara::bench {

inline uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

inline constexpr int kNameLength = 30;
// First day of the generated dates: 1 January 2000 as a day number counted from
// 1 January of year 1 (day 1).
inline constexpr int32_t kFirstDay = 730120;

struct Row {
  int32_t Id = 0;
  char Name[kNameLength + 1]{};
  double Value = 0;
  int32_t Day = 0;
};

// Row `id` of the data set; `salt` changes the float for modifications.
inline Row MakeRow(int32_t id, uint64_t salt = 0) {
  Row row;
  row.Id = id;
  uint64_t h = SplitMix(uint64_t(id));
  for (int i = 0; i < kNameLength; ++i) {
    if (i % 12 == 0) h = SplitMix(h + uint64_t(i));
    row.Name[i] = char('a' + (h % 26));
    h /= 26;
  }
  row.Name[kNameLength] = '\0';
  const uint64_t v = SplitMix(uint64_t(id) * 31 + 7 + salt * 0x1000003ull);
  row.Value = double(v >> 11) * (1.0 / 9007199254740992.0);
  row.Day = kFirstDay + int32_t(SplitMix(uint64_t(id) + 99) % 7300);
  return row;
}

// A deterministic generator for the random choices of the workloads.
class Random {
 public:
  explicit Random(uint64_t seed) : State(seed) {}
  uint64_t Next() { return State = SplitMix(State); }
  int32_t Below(int32_t n) { return int32_t(Next() % uint64_t(n)); }
  double Unit() { return double(Next() >> 11) * (1.0 / 9007199254740992.0); }

 private:
  uint64_t State;
};

// What one table size asks of every store.
struct Plan {
  int32_t Rows = 0;            // rows of the bulk append (ids 1..Rows)
  int32_t Lookups = 0;         // point look-ups per index
  int32_t Scans = 0;           // full scans (each row counts as an operation)
  int32_t Ranges = 0;          // range reads of 1% of the rows
  int32_t SingleAppends = 0;   // appends outside a transaction (ids after Rows)
  int32_t Changes = 0;         // rows modified, and rows deleted (10%)
  int32_t ProcessAppends = 0;  // appends of each of the two processes
  int32_t FilterOpens = 0;     // opens of the indexed range filters (8b, 8e)
  int32_t EqualityFilterOpens = 0;  // opens of the equality filter (8a), cheap at any size
  int32_t InFilterOpens = 0;   // opens of the IN list filter (8c)
  int32_t FilterScans = 0;     // opens of the filter that reads every record
  double RangeWidth = 0.01;    // of the float's [0, 1) spread: 1% of the rows
  uint64_t Seed = 12345;
  // A bulk append that is still running after this long commits where it is, and the
  // rest of the rows go in in transactions of BatchRows (so that the other workloads
  // still run on a full table); the figure says so.
  double BulkLimitSeconds = 60;
  int32_t BatchRows = 10000;
  // The workloads to run after the bulk append, by the identifier that begins their
  // figure's name ("3a", "8c", ...); empty runs them all.
  std::vector<std::string> Only;

  bool Wants(const std::string& figureName) const {
    if (Only.empty()) return true;
    const std::string id = figureName.substr(0, figureName.find(' '));
    return std::find(Only.begin(), Only.end(), id) != Only.end();
  }
};

struct Figure {
  Figure() = default;
  Figure(std::string name, int64_t ops, double seconds, int64_t check, std::string note = {})
      : Name(std::move(name)), Ops(ops), Seconds(seconds), Check(check), Note(std::move(note)) {}
  std::string Name;
  int64_t Ops = 0;
  double Seconds = 0;
  int64_t Check = 0;
  std::string Note;
  int64_t Rows = 0;  // rows the operations read or changed (SQL benchmark only)
};

struct SuiteResult {
  std::vector<Figure> Figures;
  int64_t PeakRssKB = 0;       // of the process that ran the store
  int64_t StartRssKB = 0;      // the same process before its first workload
  int64_t LaterPeakRssKB = 0;  // its peak from the workload after the bulk append on
  int64_t FileBytes = 0;       // the table's files after the bulk append
  std::string FileDetail;      // the files and their sizes
  std::string Error;           // why the store stopped early (figures so far are kept)
};

const Figure* FindFigure(const SuiteResult& result, const std::string& name);

// Folds a later pass of a store into the first: each figure keeps the faster time,
// and a check that differs between passes is kept as the first pass's (the table
// shows it against the other side's); the memory figures keep the larger.
void KeepFastest(SuiteResult& kept, const SuiteResult& later);

// What one suite (a store, a side) gave over its passes.
struct SuiteRun {
  std::string Label;
  bool Ok = false;
  SuiteResult Result;
};

// Runs the suites passes times. Each pass runs every suite once, in a process of its
// own, all side by side and taking turns workload by workload (RunInTurns), so that a
// slow stretch of the machine falls on the same workload of every suite; every other
// pass begins its turns from the last suite. suites[i] is given the pass number (for a
// fresh folder). A workload's figure is its fastest pass (the machine's hiccups only
// ever slow a pass down), the memory figures the largest (KeepFastest). A line tells
// the end of each pass, and one each suite that failed.
std::vector<SuiteRun> RunPasses(const std::vector<std::string>& labels,
                                const std::vector<std::function<SuiteResult(int pass)>>& suites,
                                int passes);

// A pass over a small table takes seconds, and one stall of the machine can stretch a
// workload of a few tenths of a second by a tenth: more passes give each workload more
// chances at a quiet stretch.
inline int PassesFor(int32_t rows) { return rows <= 10000 ? 5 : rows <= 100000 ? 3 : 2; }

// Runs each suite in a forked process of its own, all at once but one at a time: the
// processes set up together, then take turns workload by workload (TakeTurn), in the
// order of suites, every other round in reverse (from the first when firstForward).
// A slow stretch of the machine then falls on the same workload of every store, not on
// the whole run of one. results[i] is what suite i returned; ok[i] is false when its
// process failed or its result carries an error (the figures so far are kept).
void RunInTurns(const std::vector<std::function<SuiteResult()>>& suites, bool firstForward,
                std::vector<SuiteResult>& results, std::vector<bool>& ok);

// Set by --cpu: a stopwatch then measures the processor time of its process (user and
// system), which the other loads of a shared machine inflate far less than the time
// that passes.
inline bool CpuTimeWatch = false;

// With VIZARA_BENCH_MARKS set, every workload begins with a call that a system-call
// trace shows (an access() of "vizara-bench-mark"), so that `strace -f` output splits
// into the workloads' own calls.
inline void MarkForTrace() {
  static const bool wanted = std::getenv("VIZARA_BENCH_MARKS") != nullptr;
  if (wanted) (void)::access("vizara-bench-mark", F_OK);
}

// Stores that run side by side (RunInTurns) take turns: each workload of a store waits
// here for its turn, which lasts until its next workload or its end. Outside such a run
// it returns at once.
void TakeTurn();
// A process forked by a store's process takes no turns of its own.
void LeaveTurns();

// Whether this process takes turns with others (RunInTurns).
bool InTurns();

class Stopwatch {
 public:
  Stopwatch() : Start((TakeTurn(), MarkForTrace(), Now())) {}
  double Seconds() const { return Spent + Now() - Start; }

  // Called between the operations of a workload, every few of them: once the
  // clock has run for a slice, the other stores take their turns before the workload
  // goes on, off the clock. Their slices of the same workload then interleave with
  // this one's, and a slow stretch of the machine of a second or two falls on all of
  // them alike. A no-op outside a run in turns.
  void Share() {
    if (!InTurns()) return;
    const double now = Now();
    if (now - Start < kSliceSeconds) return;
    Spent += now - Start;
    TakeTurn();
    Start = Now();
  }

 private:
  static constexpr double kSliceSeconds = 0.05;
  static double Now() {
    if (CpuTimeWatch) {
      timespec now{};
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
      return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  double Start;
  double Spent = 0;
};

// Writes out what earlier work left dirty in the page cache (the previous store's
// files, a bulk append, a run of single posts), so that the system's background
// write-back lands on no workload's clock. Every store gets the same calls, outside
// its timed parts; a single timing otherwise moved by a third from run to run.
inline void SettleDisk() { ::sync(); }

inline double MonotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The peak since the last RestartPeakRss (or since the start); 0 where unknown.
inline int64_t RecentPeakRssKB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

// The peak before the last RestartPeakRss, which restarts the process's own count.
inline int64_t& EarlierPeakRssKB() {
  static int64_t peak = 0;
  return peak;
}

// The peak of the whole process so far.
inline int64_t PeakRssKB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return std::max({int64_t(usage.ru_maxrss), EarlierPeakRssKB(), RecentPeakRssKB()});
}

// Starts a new peak of the resident size (Linux): the peak of the workloads that
// follow is then their own, not that of a one-transaction bulk append before them.
// Whatever the store kept of that transaction's memory counts.
inline void RestartPeakRss() {
  EarlierPeakRssKB() = PeakRssKB();
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Workload 1 for every store: appends ids 1..Rows in one transaction (begin, append,
// commit), within the plan's time limit.
template <typename Begin, typename Append, typename Commit>
void BulkLoad(const Plan& plan, Begin begin, Append append, Commit commit,
              std::vector<Figure>& figures) {
  int32_t done = 0;
  {
    const Stopwatch watch;
    begin();
    while (done < plan.Rows) {
      append(++done);
      if (done % 1000 == 0 && done < plan.Rows && watch.Seconds() > plan.BulkLimitSeconds) break;
    }
    commit();
    Figure figure{"1 bulk append (one transaction)", done, watch.Seconds(), done, {}};
    if (done < plan.Rows) {
      figure.Note = "stopped after " + std::to_string(done) + " rows at the " +
                    std::to_string(int(plan.BulkLimitSeconds)) + " s limit (commit included)";
    }
    figures.push_back(figure);
  }
  if (done == plan.Rows) return;
  const int32_t rest = plan.Rows - done;
  const Stopwatch watch;
  while (done < plan.Rows) {
    begin();
    for (int32_t i = 0; i < plan.BatchRows && done < plan.Rows; ++i) append(++done);
    commit();
  }
  figures.push_back({"1r rest, " + std::to_string(plan.BatchRows) + "-row transactions",
                     rest, watch.Seconds(), rest, {}});
}

// One filter workload: the same condition as engine filter text and as an SQL WHERE
// condition, once per open.
struct FilterWorkload {
  std::string Name;
  std::vector<std::string> EngineTexts;
  std::vector<std::string> SqlConditions;
};

// The filter workloads of a plan (indexed equality, a 1% range, IN with 100 values, a
// non-indexed comparison, an indexed AND a non-indexed condition).
std::vector<FilterWorkload> FilterWorkloads(const Plan& plan);

// The keys of the modifications and of the deletions: distinct ids of 1..rows, the
// deletions disjoint from the modifications.
void ChangeKeys(const Plan& plan, std::vector<int32_t>& modify, std::vector<int32_t>& remove);

// The sum of the sizes of the files in a folder; detail lists them.
int64_t FolderBytes(const std::string& folder, std::string& detail);

// Engine buffer settings of one run (0 keeps the engine's default).
struct EngineSettings {
  int32_t DataBufferBytes = 0;
  int32_t IndexBufferBytes = 0;
  int32_t BufferCount = 0;
};

// Each runs the whole plan in a fresh folder and removes nothing (the caller does).
SuiteResult RunEngineSuite(const Plan& plan, const std::string& folder,
                           const EngineSettings& settings);
SuiteResult RunSqliteSuite(const Plan& plan, const std::string& folder);
std::string SqliteVersion();

// One of the two appending processes' side of the rounds: Next reports the process
// ready (after its set-up, or after its round before) and waits for the parent's next
// round, the ids to append; Done ends the round's clock.
class ProcessRounds {
 public:
  ProcessRounds(int toParent, int fromParent) : Out(toParent), In(fromParent) {}
  // False when no round is left.
  bool Next(int32_t& firstId, int32_t& count);
  void Done();

 private:
  int Out;
  int In;
  double Started = 0;
};

// The concurrent workload's two appending processes. They are forked when the store's
// process starts, before it has done any work, and wait: a process forked later took
// over the heap that the store's earlier workloads had grown and left in pieces, and
// allocated from all over it (the children of a store with 16 MB caches ran 3-8%
// slower than those of a store with 2 MB caches even when both used 2 MB caches).
// Each runs body(rounds) once, when Run is first called: it sets up, then appends the
// ids of every round that rounds.Next hands it. The rows go in in rounds of at most
// 2,500 per process, each round a turn of its own (TakeTurn), and the processes keep
// their caches from one round to the next. Processes that were never run end unused.
class AppendingProcesses {
 public:
  explicit AppendingProcesses(std::function<bool(ProcessRounds&)> body);
  ~AppendingProcesses();
  AppendingProcesses(const AppendingProcesses&) = delete;
  AppendingProcesses& operator=(const AppendingProcesses&) = delete;

  // Appends the ids first id on to 2 x perProcess once. The figure's time is the sum
  // of the rounds', each from the common start to the last stop. False when a process
  // failed or was not started; runs once.
  bool Run(int32_t firstId, int32_t perProcess, double& seconds);

 private:
  struct Child {
    pid_t Pid = -1;
    int ToChild = -1;
    int FromChild = -1;
  };
  bool Start(const std::function<bool(ProcessRounds&)>& body, Child& child);
  bool Finish();

  Child Children[2];
  bool Started = false;
};

}  // namespace vizara::bench
