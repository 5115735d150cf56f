// The storage benchmark: the same workloads through the engine's cursor (twice: with
// the engine's default buffer settings and with data and index buffers of about the
// size of SQLite's default page cache) and through SQLite, at each table size, and
// one table of time per operation and ratios.
//
// Every store runs in a process of its own, so that its peak memory is its own and no
// store inherits another's caches or open files. The stores' processes run side by side
// and take turns workload by workload, and every 50 ms within a workload (except the bulk
// append and the two appending processes), so that the machine's slow stretches fall
// alike on every store's figure of a workload. Data files go to a scratch folder
// under the temporary directory, which is removed afterwards.
//
//   vizara_bench [--rows N[,N...]] [--store STORE[,STORE...]] [--bulk-limit S]
//                [--only ID[,ID...]] [--repeat N] [--passes N] [--cpu] [--keep]
//
// --store: the stores to run (engine, engine2mb, engine16mb, sqlite; default all; and
// control, a second engine2mb column run only when named: two columns of the same
// settings differ by the noise of the run, the yardstick for a difference between
// engine2mb and engine16mb).
// --only: after the bulk append, run only the workloads with these identifiers (the
// figure's leading "3a", "8c" and so on), for profiling one workload.
// --repeat: runs the range and filter workloads N times as often (default 1): their
// few operations take a millisecond or two, which one stall of a shared machine can
// double, and a profiler sees too little of them.
// --cpu: times are the processor time of the store's process instead of the time that
// passed (not for workload 7, whose two processes are timed from outside).
// --bulk-limit: seconds after which the one-transaction bulk append commits where it is
// (default 60); the rest of the rows then go in in transactions of 10,000.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_common.h"

namespace vizara::bench {

void ChangeKeys(const Plan& plan, std::vector<int32_t>& modify, std::vector<int32_t>& remove) {
  // A partial shuffle of 1..Rows: the first Changes ids are modified, the next deleted.
  Random random(plan.Seed + 3);
  std::vector<int32_t> ids(std::size_t(plan.Rows));
  for (int32_t i = 0; i < plan.Rows; ++i) ids[std::size_t(i)] = i + 1;
  const int32_t wanted = std::min(plan.Rows, 2 * plan.Changes);
  for (int32_t i = 0; i < wanted; ++i) {
    const int32_t j = i + random.Below(plan.Rows - i);
    std::swap(ids[std::size_t(i)], ids[std::size_t(j)]);
  }
  const int32_t half = wanted / 2;
  modify.assign(ids.begin(), ids.begin() + half);
  remove.assign(ids.begin() + half, ids.begin() + wanted);
}

namespace {

std::string FloatText(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// A day number (1 January of year 1 is day 1) as an SQL date literal.
std::string DateText(int32_t day) {
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::year{1} / 1 / 1} +
                                         std::chrono::days{day - 1}};
  char text[16];
  std::snprintf(text, sizeof text, "'%04d-%02u-%02u'", int(date.year()),
                unsigned(date.month()), unsigned(date.day()));
  return text;
}

}  // namespace

std::vector<FilterWorkload> FilterWorkloads(const Plan& plan) {
  std::vector<FilterWorkload> workloads(5);
  Random random(plan.Seed + 10);
  FilterWorkload& equal = workloads[0];
  equal.Name = "8a filter: indexed equality";
  for (int32_t i = 0; i < plan.EqualityFilterOpens; ++i) {
    const Row row = MakeRow(1 + random.Below(plan.Rows));
    equal.EngineTexts.push_back(std::string("Name = '") + row.Name + "'");
    equal.SqlConditions.push_back(std::string("name = '") + row.Name + "'");
  }
  FilterWorkload& range = workloads[1];
  range.Name = "8b filter: 1% range (indexed)";
  for (int32_t i = 0; i < plan.FilterOpens; ++i) {
    const double low = random.Unit() * (1.0 - plan.RangeWidth);
    const std::string bounds = FloatText(low) + " AND " + FloatText(low + plan.RangeWidth);
    range.EngineTexts.push_back("Value BETWEEN " + bounds);
    range.SqlConditions.push_back("value BETWEEN " + bounds);
  }
  FilterWorkload& in = workloads[2];
  in.Name = "8c filter: IN with 100 values";
  for (int32_t i = 0; i < plan.InFilterOpens; ++i) {
    std::string list;
    for (int v = 0; v < 100; ++v) {
      if (v > 0) list += ", ";
      list += std::to_string(1 + random.Below(plan.Rows));
    }
    in.EngineTexts.push_back("Id IN (" + list + ")");
    in.SqlConditions.push_back("id IN (" + list + ")");
  }
  FilterWorkload& scan = workloads[3];
  scan.Name = "8d filter: non-indexed comparison";
  for (int32_t i = 0; i < plan.FilterScans; ++i) {
    const int32_t day = kFirstDay + random.Below(7300);
    scan.EngineTexts.push_back("Day = " + DateText(day));
    scan.SqlConditions.push_back("day = " + std::to_string(day));
  }
  FilterWorkload& both = workloads[4];
  both.Name = "8e filter: indexed AND non-indexed";
  for (int32_t i = 0; i < plan.FilterOpens; ++i) {
    const double low = random.Unit() * (1.0 - plan.RangeWidth);
    const std::string bounds = FloatText(low) + " AND " + FloatText(low + plan.RangeWidth);
    const int32_t day = kFirstDay + 3650;
    both.EngineTexts.push_back("Value BETWEEN " + bounds + " AND Day > " + DateText(day));
    both.SqlConditions.push_back("value BETWEEN " + bounds + " AND day > " + std::to_string(day));
  }
  return workloads;
}

int64_t FolderBytes(const std::string& folder, std::string& detail) {
  int64_t total = 0;
  detail.clear();
  std::vector<std::pair<std::string, int64_t>> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    files.emplace_back(entry.path().filename().string(), int64_t(entry.file_size()));
  }
  std::sort(files.begin(), files.end());
  for (const auto& [name, size] : files) {
    total += size;
    if (!detail.empty()) detail += ", ";
    detail += name + " " + std::to_string(size);
  }
  return total;
}

// What the parent sends to start a round, and what a process sends back at its end.
struct RoundOrder {
  int32_t FirstId = 0;
  int32_t Count = 0;  // 0: no more rounds
};
struct RoundTimes {
  double Started = 0;
  double Stopped = 0;
};

bool ProcessRounds::Next(int32_t& firstId, int32_t& count) {
  const char ready = 'r';
  if (write(Out, &ready, 1) != 1) _exit(3);
  RoundOrder order;
  if (read(In, &order, sizeof order) != sizeof order) _exit(3);
  if (order.Count == 0) return false;
  firstId = order.FirstId;
  count = order.Count;
  Started = MonotonicSeconds();
  return true;
}

void ProcessRounds::Done() {
  const RoundTimes times{Started, MonotonicSeconds()};
  if (write(Out, &times, sizeof times) != sizeof times) _exit(3);
}

AppendingProcesses::AppendingProcesses(std::function<bool(ProcessRounds&)> body) {
  bool ok = true;
  for (Child& child : Children) ok = ok && Start(body, child);
  if (!ok) Finish();
}

AppendingProcesses::~AppendingProcesses() { Finish(); }

bool AppendingProcesses::Start(const std::function<bool(ProcessRounds&)>& body, Child& child) {
  int down[2];
  int up[2];
  if (pipe(down) != 0) return false;
  if (pipe(up) != 0) {
    close(down[0]);
    close(down[1]);
    return false;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    for (const int fd : {down[0], down[1], up[0], up[1]}) close(fd);
    return false;
  }
  if (pid == 0) {
    LeaveTurns();
    close(down[1]);
    close(up[0]);
    // The other child's pipes, made before this one, belong to the parent alone.
    for (const Child& other : Children) {
      if (other.ToChild >= 0) close(other.ToChild);
      if (other.FromChild >= 0) close(other.FromChild);
    }
    // Waits for the workload; a closed pipe ends a process that was never run.
    char start = 0;
    if (read(down[0], &start, 1) != 1 || start != 's') _exit(0);
    ProcessRounds rounds(up[1], down[0]);
    bool ok = false;
    try {
      ok = body(rounds);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "appending process: %s\n", error.what());
    } catch (...) {
      std::fprintf(stderr, "appending process: unknown failure\n");
    }
    _exit(ok ? 0 : 1);
  }
  close(down[0]);
  close(up[1]);
  child = {pid, down[1], up[0]};
  return true;
}

// Ends both processes: after the last round, or unused, or after a failure (the closed
// pipe ends the other process, where a write could meet a process that is gone).
bool AppendingProcesses::Finish() {
  bool ok = true;
  for (Child& child : Children) {
    if (child.Pid < 0) continue;
    if (child.ToChild >= 0) close(child.ToChild);
    if (child.FromChild >= 0) close(child.FromChild);
    int status = 0;
    waitpid(child.Pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
    child = Child{};
  }
  return ok;
}

bool AppendingProcesses::Run(int32_t firstId, int32_t perProcess, double& seconds) {
  // In rounds of a few tenths of a second, each a turn of its own, so that the stores
  // run side by side share the machine's slow stretches here too.
  constexpr int32_t kRoundRows = 2500;
  seconds = 0;
  MarkForTrace();
  bool ok = !Started && Children[0].Pid >= 0 && Children[1].Pid >= 0;
  Started = true;
  auto ready = [&](Child& child) {
    char mark = 0;
    return read(child.FromChild, &mark, 1) == 1 && mark == 'r';
  };
  auto send = [&](Child& child, const void* what, std::size_t size) {
    return write(child.ToChild, what, size) == ssize_t(size);
  };
  for (Child& child : Children) ok = ok && send(child, "s", 1);
  // Both are set up before the first round starts, and done with a round before the
  // next one.
  for (Child& child : Children) ok = ok && ready(child);
  for (int32_t done = 0; ok && done < perProcess;) {
    const int32_t rows = std::min(kRoundRows, perProcess - done);
    TakeTurn();
    for (int c = 0; c < 2; ++c) {
      const RoundOrder order{firstId + 2 * done + c * rows, rows};
      ok = ok && send(Children[c], &order, sizeof order);
    }
    double first = 1e300;
    double last = 0;
    for (Child& child : Children) {
      RoundTimes times;
      if (!ok || read(child.FromChild, &times, sizeof times) != sizeof times) {
        ok = false;
        break;
      }
      first = std::min(first, times.Started);
      last = std::max(last, times.Stopped);
    }
    for (Child& child : Children) ok = ok && ready(child);
    seconds += last - first;
    done += rows;
  }
  // No more rounds.
  const RoundOrder end{};
  for (Child& child : Children) ok = ok && send(child, &end, sizeof end);
  ok = Finish() && ok;
  if (!ok) seconds = 0;
  return ok;
}

namespace {

// ---------------------------------------------------------------------------------
// The table

double MicrosPerOp(const Figure& f) { return f.Ops > 0 ? f.Seconds * 1e6 / double(f.Ops) : 0; }

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

std::string MB(int64_t bytes) { return Fixed(double(bytes) / (1024.0 * 1024.0), 1) + " MB"; }

void PrintTable(const Plan& plan, const std::vector<SuiteRun>& runs) {
  std::printf("\n== %d rows ==\n", plan.Rows);
  const SuiteRun* sqlite = nullptr;
  for (const SuiteRun& run : runs) {
    if (run.Label == "sqlite") sqlite = &run;
  }
  std::printf("%-36s %9s", "workload (time per operation, us)", "ops");
  for (const SuiteRun& run : runs) std::printf(" %12s", run.Label.c_str());
  for (const SuiteRun& run : runs) {
    if (&run != sqlite && sqlite != nullptr) std::printf(" %16s", ("ratio " + run.Label).c_str());
  }
  std::printf("  check\n");
  std::vector<std::string> names;
  for (const SuiteRun& run : runs) {
    for (const Figure& f : run.Result.Figures) {
      if (std::find(names.begin(), names.end(), f.Name) == names.end()) names.push_back(f.Name);
    }
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    int64_t ops = 0;
    for (const SuiteRun& run : runs) {
      if (const Figure* f = FindFigure(run.Result, name)) ops = std::max(ops, f->Ops);
    }
    std::printf("%-36s %9lld", name.c_str(), static_cast<long long>(ops));
    for (const SuiteRun& run : runs) {
      const Figure* f = FindFigure(run.Result, name);
      std::printf(" %12s", f != nullptr ? Fixed(MicrosPerOp(*f), 3).c_str() : "-");
    }
    const Figure* base = sqlite != nullptr ? FindFigure(sqlite->Result, name) : nullptr;
    std::string check = "same";
    for (const SuiteRun& run : runs) {
      const Figure* f = FindFigure(run.Result, name);
      if (base != nullptr && f != nullptr && f->Check != base->Check) {
        check = (check == "same" ? "DIFFERS:" : check + ",") + " " + run.Label + " " +
                std::to_string(f->Check) + " vs " + std::to_string(base->Check);
      }
      if (&run == sqlite || sqlite == nullptr) continue;
      if (f != nullptr && base != nullptr && MicrosPerOp(*base) > 0) {
        std::printf(" %16s", Fixed(MicrosPerOp(*f) / MicrosPerOp(*base), 2).c_str());
      } else {
        std::printf(" %16s", "-");
      }
    }
    std::printf("  %s\n", check.c_str());
  }
  for (const SuiteRun& run : runs) {
    for (const Figure& f : run.Result.Figures) {
      if (!f.Note.empty()) {
        std::printf("%-10s %s: %s\n", run.Label.c_str(), f.Name.c_str(), f.Note.c_str());
      }
    }
  }
  for (const SuiteRun& run : runs) {
    std::printf("%-10s %s peak memory %s (at start %s; after the bulk append %s); files after "
                "the bulk append %s (%s)\n",
                run.Label.c_str(), run.Ok ? "" : "FAILED,", MB(run.Result.PeakRssKB * 1024).c_str(),
                MB(run.Result.StartRssKB * 1024).c_str(),
                MB(run.Result.LaterPeakRssKB * 1024).c_str(), MB(run.Result.FileBytes).c_str(),
                run.Result.FileDetail.c_str());
    if (!run.Result.Error.empty()) {
      std::printf("%-10s stopped: %s\n", run.Label.c_str(), run.Result.Error.c_str());
    }
  }
  std::fflush(stdout);
}

Plan PlanFor(int32_t rows, double bulkLimit, const std::vector<std::string>& only,
             int32_t repeat) {
  Plan plan;
  plan.Only = only;
  plan.Rows = rows;
  plan.BulkLimitSeconds = bulkLimit;
  // The reads repeat until each workload runs for a few tenths of a second at least:
  // one that took a few tens of milliseconds fitted in one or two of the turns the
  // stores take, and moved by up to a third from one run to the next with where its
  // turns fell (20 equality filters of a large table took under 1 ms, 1,000 still
  // 25 ms). A look-up, an equality filter and an IN list cost about the same at every
  // size.
  plan.Lookups = rows <= 10000 ? 300000 : 100000;
  plan.EqualityFilterOpens = 10000;
  plan.InFilterOpens = 1000;
  plan.Scans = std::max(3, 1000000 / rows);
  plan.Ranges = rows <= 10000 ? 4000 : rows <= 100000 ? 100 : 20;
  plan.SingleAppends = std::min(rows, 100000);
  plan.Changes = rows / 10;
  plan.ProcessAppends = std::min(rows / 2, 25000);
  plan.FilterOpens = rows <= 10000 ? 2000 : rows <= 100000 ? 100 : 20;
  plan.FilterScans = rows <= 10000 ? 300 : rows <= 100000 ? 30 : 3;
  plan.Scans *= repeat;
  plan.Ranges *= repeat;
  plan.FilterOpens *= repeat;
  plan.EqualityFilterOpens *= repeat;
  plan.InFilterOpens *= repeat;
  plan.FilterScans *= repeat;
  return plan;
}

std::vector<std::string> ParseList(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

std::vector<int32_t> ParseRows(const std::string& text) {
  std::vector<int32_t> rows;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    const long value = std::stol(item);
    if (value < 100 || value > 10000000) throw std::runtime_error("row count out of range: " + item);
    rows.push_back(int32_t(value));
  }
  return rows;
}

}  // namespace
}  // namespace vizara::bench

int main(int argc, char** argv) {
  using namespace vizara::bench;
  std::vector<int32_t> sizes = {10000, 100000, 1000000};
  std::vector<std::string> stores;  // empty: all
  std::vector<std::string> workloads;
  bool keep = false;
  double bulkLimit = 60;
  int32_t repeat = 1;
  int passes = 0;  // 0: by the table's size (PassesFor)
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--rows" && i + 1 < argc) {
        sizes = ParseRows(argv[++i]);
      } else if (arg == "--store" && i + 1 < argc) {
        stores = ParseList(argv[++i]);
      } else if (arg == "--bulk-limit" && i + 1 < argc) {
        bulkLimit = std::stod(argv[++i]);
      } else if (arg == "--only" && i + 1 < argc) {
        workloads = ParseList(argv[++i]);
      } else if (arg == "--repeat" && i + 1 < argc) {
        repeat = std::stoi(argv[++i]);
        if (repeat < 1 || repeat > 1000) throw std::runtime_error("repeat out of range");
      } else if (arg == "--passes" && i + 1 < argc) {
        passes = std::stoi(argv[++i]);
        if (passes < 1 || passes > 10) throw std::runtime_error("passes out of range");
      } else if (arg == "--cpu") {
        CpuTimeWatch = true;
      } else if (arg == "--keep") {
        keep = true;
      } else {
        std::fprintf(stderr,
                     "usage: %s [--rows N[,N...]] [--store STORE[,STORE...]] [--bulk-limit S] [--only ID[,ID...]] [--repeat N] [--passes N] [--cpu] [--keep]\n",
                     argv[0]);
        return 2;
      }
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 2;
  }

  const std::string scratch =
      (std::filesystem::temp_directory_path() / ("vizara-bench-" + std::to_string(getpid())))
          .string();
  std::filesystem::create_directories(scratch);

  EngineSettings defaults;
  EngineSettings sized;
  sized.DataBufferBytes = 2 * 1024 * 1024;
  sized.IndexBufferBytes = 2 * 1024 * 1024;
  sized.BufferCount = 65536;
  EngineSettings large;
  large.DataBufferBytes = 16 * 1024 * 1024;
  large.IndexBufferBytes = 16 * 1024 * 1024;
  large.BufferCount = 1 << 20;

  std::printf("Settings:\n");
  std::printf("  engine    local session, shared (not exclusive) cursor, pessimistic locking,\n");
  std::printf("            no forced flush; default buffers (data 32 KB, index 64 KB)\n");
  std::printf("  engine2mb as engine, data and index buffers 2 MB each (buffer count cap 65536)\n");
  std::printf("  engine16mb as engine, data and index buffers 16 MB each (buffer count cap 1048576)\n");
  if (std::find(stores.begin(), stores.end(), "control") != stores.end())
    std::printf("  control   as engine2mb, a second column of the same settings\n");
  std::printf("  sqlite    %s, journal_mode=WAL, synchronous=OFF, cache_size -4096 (4 MB, the "
              "engine2mb budget),\n", SqliteVersion().c_str());
  std::printf("            id INTEGER PRIMARY KEY, indexes on name and value; one prepared\n");
  std::printf("            statement per workload; autocommit outside workload 1; filters "
              "ORDER BY id\n");
  std::printf("  rows      integer key, string(30), float, date; secondary indexes on string "
              "and float\n");
  std::printf("  append/modify/delete outside a transaction: each post on its own (sqlite "
              "autocommit);\n");
  std::printf("            engine edits: SeekKey, GetCurRecord (with lock for a modify), "
              "ModifyRecord/DeleteRecord\n");
  std::printf("  bulk      one transaction, committed early after %.0f s (--bulk-limit); index "
              "pages 4 KB\n", bulkLimit);
  const std::string passCount =
      passes > 0 ? std::to_string(passes) + " per size" : "5 up to 10,000 rows, 3 up to 100,000, else 2";
  std::printf("  passes    %s; in each, every store runs in a fresh process and folder, "
              "all side by side\n            taking turns every workload and every 50 ms; a "
              "workload's time is its fastest pass (--passes)\n", passCount.c_str());
  std::printf("  ratio = store time per operation / sqlite time per operation (below 1.0: "
              "faster)\n");
  std::printf("  memory    peak resident size of the store's process; \"after the bulk append\": "
              "the peak of\n            workloads 3 to 7, restarted after the bulk append (what "
              "the store kept of it counts)\n");
  if (CpuTimeWatch) {
    std::printf("  times     processor time of the store's process (--cpu), wall time for workload 7\n");
  }
  std::printf("  scratch folder %s\n", scratch.c_str());
  std::fflush(stdout);

  int failures = 0;
  for (const int32_t rows : sizes) {
    const Plan plan = PlanFor(rows, bulkLimit, workloads, repeat);
    std::printf("\n%d rows: %d look-ups per index, %d full scans, %d ranges of 1%%, %d, %d, %d "
                "and %d filter opens (8a, 8c, 8b and 8e, 8d), %d single appends, %d "
                "modifications and deletions, 2 x %d concurrent appends\n",
                plan.Rows, plan.Lookups, plan.Scans, plan.Ranges, plan.EqualityFilterOpens,
                plan.InFilterOpens, plan.FilterOpens, plan.FilterScans, plan.SingleAppends, plan.Changes,
                plan.ProcessAppends);
    std::fflush(stdout);
    // Each pass runs every store once, each in a fresh folder (RunPasses).
    auto folder = [&](const std::string& label, int pass) {
      const std::string path =
          scratch + "/" + label + "-" + std::to_string(rows) + "-" + std::to_string(pass);
      std::filesystem::create_directories(path);
      return path;
    };
    std::vector<std::string> labels;
    std::vector<std::function<SuiteResult(int)>> suites;
    auto add = [&](const std::string& label, std::function<SuiteResult(int)> body) {
      if (!stores.empty() && std::find(stores.begin(), stores.end(), label) == stores.end()) return;
      labels.push_back(label);
      suites.push_back(std::move(body));
    };
    add("engine", [&](int pass) { return RunEngineSuite(plan, folder("engine", pass), defaults); });
    add("engine2mb", [&](int pass) { return RunEngineSuite(plan, folder("engine2mb", pass), sized); });
    add("engine16mb", [&](int pass) { return RunEngineSuite(plan, folder("engine16mb", pass), large); });
    if (std::find(stores.begin(), stores.end(), "control") != stores.end())
      add("control", [&](int pass) { return RunEngineSuite(plan, folder("control", pass), sized); });
    add("sqlite", [&](int pass) { return RunSqliteSuite(plan, folder("sqlite", pass)); });
    const std::vector<SuiteRun> runs =
        RunPasses(labels, suites, passes > 0 ? passes : PassesFor(rows));
    for (const SuiteRun& run : runs) failures += run.Ok ? 0 : 1;
    PrintTable(plan, runs);
    if (!keep) {
      std::error_code ignored;
      for (const auto& entry : std::filesystem::directory_iterator(scratch)) {
        std::filesystem::remove_all(entry.path(), ignored);
      }
    }
  }
  if (!keep) {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
  }
  return failures == 0 ? 0 : 1;
}
