// The SQL benchmark: the same statements through the engine's statement handles and
// through SQLite, each side in a process of its own, at each table size; one table
// of time per operation (us) or per statement (ms), rows per second, the ratio and
// the peak memory of each side.
//
//   vizara_sql_bench [--rows N[,N...]] [--only ID[,ID...]] [--side engine|sqlite]
//                    [--statements N] [--passes N] [--cpu] [--keep]
//
// --only: run only the workloads whose identifiers begin so ("5", "6a", ...); the
// loading of the tables always runs. --statements: runs of each statement that reads
// much of the table (default: 10 up to 10,000 rows, 3 up to 100,000, 1 above).
// --passes: how many times both sides run, taking turns (default: 5 up to 10,000
// rows, 3 up to 100,000, else 2); each workload's figure is its fastest pass.
// --cpu: times are the processor time of the side's process.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/sql_bench.h"

namespace vizara::bench {
namespace {

// Time per operation in the figure's unit (its note: "us" or "ms").
double PerOp(const Figure& f) {
  if (f.Ops <= 0) return 0;
  return f.Seconds * (f.Note == "ms" ? 1e3 : 1e6) / double(f.Ops);
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

std::string RowsPerSecond(const Figure& f) {
  if (f.Rows <= 0 || f.Seconds <= 0) return "-";
  const double rate = double(f.Rows) / f.Seconds;
  if (rate >= 1e6) return Fixed(rate / 1e6, 2) + "M";
  if (rate >= 1e3) return Fixed(rate / 1e3, 1) + "k";
  return Fixed(rate, 0);
}

void PrintTable(int32_t rows, const std::vector<SuiteRun>& runs) {
  const SuiteRun* engine = nullptr;
  const SuiteRun* sqlite = nullptr;
  for (const SuiteRun& run : runs) (run.Label == "engine" ? engine : sqlite) = &run;
  std::printf("\n== SQL, %d rows ==\n", rows);
  std::printf("%-48s %7s %4s %11s %11s %7s %10s %10s  %s\n", "workload", "ops", "unit", "engine",
              "sqlite", "ratio", "eng rows/s", "sql rows/s", "check");
  std::vector<std::string> names;
  for (const SuiteRun& run : runs) {
    for (const Figure& f : run.Result.Figures) {
      if (std::find(names.begin(), names.end(), f.Name) == names.end()) names.push_back(f.Name);
    }
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const Figure* e = engine != nullptr ? FindFigure(engine->Result, name) : nullptr;
    const Figure* s = sqlite != nullptr ? FindFigure(sqlite->Result, name) : nullptr;
    const Figure* any = e != nullptr ? e : s;
    std::string check = "same";
    if (e != nullptr && s != nullptr && e->Check != s->Check) {
      check = "DIFFERS: " + std::to_string(e->Check) + " vs " + std::to_string(s->Check);
    } else if (e == nullptr || s == nullptr) {
      check = "-";
    }
    std::printf("%-48s %7lld %4s %11s %11s %7s %10s %10s  %s\n", name.c_str(),
                static_cast<long long>(any->Ops), any->Note.c_str(),
                e != nullptr ? Fixed(PerOp(*e), 3).c_str() : "-",
                s != nullptr ? Fixed(PerOp(*s), 3).c_str() : "-",
                e != nullptr && s != nullptr && PerOp(*s) > 0 ? Fixed(PerOp(*e) / PerOp(*s), 2).c_str()
                                                              : "-",
                e != nullptr ? RowsPerSecond(*e).c_str() : "-",
                s != nullptr ? RowsPerSecond(*s).c_str() : "-", check.c_str());
  }
  if (engine != nullptr) {
    const Figure* alter = FindFigure(engine->Result, "9b ALTER TABLE ADD COLUMN");
    const Figure* copy = FindFigure(engine->Result, "9b' engine's copy of the table (alter's yardstick)");
    if (alter != nullptr && copy != nullptr && PerOp(*copy) > 0) {
      std::printf("engine  ALTER ADD COLUMN / own copy of the table: %s\n",
                  Fixed(PerOp(*alter) / PerOp(*copy), 2).c_str());
    }
  }
  for (const SuiteRun& run : runs) {
    std::printf("%-7s %speak memory %.1f MB (at start %.1f MB; from the workloads after the "
                "load on %.1f MB)\n",
                run.Label.c_str(), run.Ok ? "" : "FAILED, ", double(run.Result.PeakRssKB) / 1024,
                double(run.Result.StartRssKB) / 1024, double(run.Result.LaterPeakRssKB) / 1024);
    if (!run.Result.Error.empty()) {
      std::printf("%-7s stopped: %s\n", run.Label.c_str(), run.Result.Error.c_str());
    }
  }
  std::fflush(stdout);
}

SqlPlan PlanFor(int32_t rows, int32_t statements, const std::vector<std::string>& only) {
  SqlPlan plan;
  plan.Rows = rows;
  plan.Only = only;
  plan.PointSelects = std::min(rows, 20000);
  plan.SingleInserts = std::min(rows, 10000);
  plan.Statements = statements > 0 ? statements : rows <= 10000 ? 10 : rows <= 100000 ? 3 : 1;
  plan.Changes = plan.Statements;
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

}  // namespace
}  // namespace vizara::bench

int main(int argc, char** argv) {
  using namespace vizara::bench;
  std::vector<int32_t> sizes = {10000, 100000, 1000000};
  std::vector<std::string> only;
  std::string side;
  int32_t statements = 0;
  int passes = 0;  // 0: by the table's size (PassesFor)
  bool keep = false;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--rows" && i + 1 < argc) {
        sizes.clear();
        for (const std::string& item : ParseList(argv[++i])) {
          const long value = std::stol(item);
          if (value < 1000 || value > 10000000) throw std::runtime_error("rows out of range: " + item);
          sizes.push_back(int32_t(value));
        }
      } else if (arg == "--only" && i + 1 < argc) {
        only = ParseList(argv[++i]);
      } else if (arg == "--side" && i + 1 < argc) {
        side = argv[++i];
      } else if (arg == "--statements" && i + 1 < argc) {
        statements = std::stoi(argv[++i]);
        if (statements < 1 || statements > 1000) throw std::runtime_error("statements out of range");
      } else if (arg == "--passes" && i + 1 < argc) {
        passes = std::stoi(argv[++i]);
        if (passes < 1 || passes > 10) throw std::runtime_error("passes out of range");
      } else if (arg == "--cpu") {
        CpuTimeWatch = true;
      } else if (arg == "--keep") {
        keep = true;
      } else {
        std::fprintf(stderr,
                     "usage: %s [--rows N[,N...]] [--only ID[,ID...]] [--side engine|sqlite] "
                     "[--statements N] [--passes N] [--cpu] [--keep]\n",
                     argv[0]);
        return 2;
      }
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 2;
  }
  const std::string scratch =
      (std::filesystem::temp_directory_path() / ("vizara-sql-bench-" + std::to_string(getpid())))
          .string();
  std::filesystem::create_directories(scratch);
  std::printf("SQL benchmark settings:\n");
  std::printf("  engine  local session, statement handles prepared once, no FLUSH; data and "
              "index buffers %d KB each\n", kSqlDataBufferBytes / 1024);
  std::printf("  sqlite  %s, journal_mode=WAL, synchronous=OFF, cache_size -%d (the engine's "
              "buffer budget)\n", sqlite3_libversion(),
              (kSqlDataBufferBytes + kSqlIndexBufferBytes) / 1024);
  std::printf("  rows    t: key, name(30), amount (float), dayno, g10, g100, g100k; indexes on "
              "name and amount;\n          s: rows/10, r: 1,000, q: 100 rows for the joins\n");
  std::printf("  unit    us per operation (row or execution) or ms per statement; ratio = "
              "engine / sqlite\n");
  std::printf("  results read to their end on both sides%s\n",
              CpuTimeWatch ? "; times are processor time (--cpu)" : "");
  std::fflush(stdout);
  int failures = 0;
  for (const int32_t rows : sizes) {
    const SqlPlan plan = PlanFor(rows, statements, only);
    // Each pass runs both sides once, each in a fresh folder (RunPasses).
    std::vector<std::string> labels;
    std::vector<std::function<SuiteResult(int)>> suites;
    auto add = [&](const std::string& label, SuiteResult (*body)(const SqlPlan&, const std::string&)) {
      if (!side.empty() && side != label) return;
      labels.push_back(label);
      suites.push_back([&plan, &scratch, rows, label, body](int pass) {
        const std::string folder =
            scratch + "/" + label + "-" + std::to_string(rows) + "-" + std::to_string(pass);
        std::filesystem::create_directories(folder);
        return body(plan, folder);
      });
    };
    add("engine", RunSqlEngine);
    add("sqlite", RunSqlSqlite);
    const int passesHere = passes > 0 ? passes : PassesFor(rows);
    std::printf("\n%d rows: %d point selects, %d single inserts, %d runs per statement, %d "
                "passes\n", rows, plan.PointSelects, plan.SingleInserts, plan.Statements,
                passesHere);
    std::fflush(stdout);
    const std::vector<SuiteRun> runs = RunPasses(labels, suites, passesHere);
    for (const SuiteRun& run : runs) failures += run.Ok ? 0 : 1;
    PrintTable(rows, runs);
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
