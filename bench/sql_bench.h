// The SQL benchmark's shared pieces: one side (the engine's statement handles or
// SQLite) as a small interface of prepared statements with values, the workloads as
// statement texts in both dialects, and the two sides' entry points.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "bench/bench_common.h"

namespace vizara::bench {

// One parameter value.
using SqlValue = std::variant<int32_t, double, std::string>;

// What one run of a statement gave: rows read from its result (or rows changed), and
// the first column of its first row (for results of one row, so that an aggregate
// that comes out wrong shows up in the check).
struct SqlOutcome {
  int64_t Rows = 0;
  double First = 0;
};

class SqlSide {
 public:
  virtual ~SqlSide() = default;
  // True for the engine's dialect (TOP, START TRANSACTION), false for SQLite's.
  virtual bool EngineDialect() const = 0;
  // Runs a statement once, without parameters.
  virtual SqlOutcome Exec(const std::string& text, bool live = false) = 0;
  // Prepares a statement once (live asks for a live result where the side has them,
  // which is decided when the statement is prepared); Run executes it again and again
  // with values and reads every row of its result.
  virtual int Prepare(const std::string& text, bool live = false) = 0;
  virtual SqlOutcome Run(int handle, const std::vector<SqlValue>& values) = 0;
  // Frees every prepared statement (the definition statements need the tables free).
  virtual void Release() = 0;
  // The engine's own copy of a whole table with its indexes, the yardstick of a table
  // rewrite; False where the side has no such operation.
  virtual bool CopyTable(const std::string& /*table*/, const std::string& /*copy*/) {
    return false;
  }
};

// The engine's buffer sizes for the SQL run (SQLite gets a cache of their sum).
inline constexpr int32_t kSqlDataBufferBytes = 2 * 1024 * 1024;
inline constexpr int32_t kSqlIndexBufferBytes = 2 * 1024 * 1024;
inline constexpr int32_t kSqlBufferCount = 65536;

// The sizes the plan of one table size asks for.
struct SqlPlan {
  int32_t Rows = 0;
  int32_t PointSelects = 0;    // executions of the prepared point select
  int32_t SingleInserts = 0;   // of each single-row insert workload
  int32_t Statements = 0;      // runs of each statement that reads much of the table
  int32_t Changes = 0;         // runs of each UPDATE and DELETE workload
  uint64_t Seed = 4321;
  std::vector<std::string> Only;  // workload identifiers to run; empty: all
  bool Wants(const std::string& id) const;
};

// Runs every workload of the plan on side (a fresh database behind it) and returns
// the figures; a figure's Ops counts statements or rows as its name says, its Check
// is the same on both sides when they did the same work, and its Note holds the rows
// the workload read or changed.
void RunSqlWorkloads(const SqlPlan& plan, SqlSide& side, SuiteResult& result);

SuiteResult RunSqlEngine(const SqlPlan& plan, const std::string& folder);
SuiteResult RunSqlSqlite(const SqlPlan& plan, const std::string& folder);

}  // namespace vizara::bench
