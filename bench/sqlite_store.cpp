// The SQLite side of the storage benchmark: the plan's workloads as the statements a
// careful SQLite user would write, each prepared once per workload.
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_common.h"

namespace vizara::bench {

std::string SqliteVersion() { return sqlite3_libversion(); }

namespace {

class Database {
 public:
  explicit Database(const std::string& path) {
    if (sqlite3_open(path.c_str(), &Handle) != SQLITE_OK) Fail("open");
    // Before the first statement: two processes that open the database at once
    // otherwise see "database is locked" on the journal mode.
    sqlite3_busy_timeout(Handle, 60000);
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=OFF");
    // The engine2mb column holds 2 MB of data and 2 MB of index buffers: SQLite gets the
    // same budget, so that the ratios compare caches of one size.
    Exec("PRAGMA cache_size=-4096");
  }
  ~Database() { sqlite3_close_v2(Handle); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(Handle, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      const std::string text = message != nullptr ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error(std::string("sqlite: ") + sql + ": " + text);
    }
  }
  [[noreturn]] void Fail(const char* what) {
    throw std::runtime_error(std::string("sqlite ") + what + ": " + sqlite3_errmsg(Handle));
  }
  sqlite3* Handle = nullptr;
};

class Statement {
 public:
  Statement(Database& db, const char* sql) : Db(db) {
    if (sqlite3_prepare_v2(db.Handle, sql, -1, &Handle, nullptr) != SQLITE_OK) db.Fail(sql);
  }
  ~Statement() { sqlite3_finalize(Handle); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Runs a statement that returns no rows.
  void Run() {
    if (sqlite3_step(Handle) != SQLITE_DONE) Db.Fail("step");
    sqlite3_reset(Handle);
  }
  Database& Db;
  sqlite3_stmt* Handle = nullptr;
};

// The row must live until the statement has run: the name is bound without a copy.
void BindRow(Statement& s, const Row& row) {
  sqlite3_bind_int(s.Handle, 1, row.Id);
  sqlite3_bind_text(s.Handle, 2, row.Name, kNameLength, SQLITE_STATIC);
  sqlite3_bind_double(s.Handle, 3, row.Value);
  sqlite3_bind_int(s.Handle, 4, row.Day);
}

// Reads every column of the current row; the check sums what was read.
int64_t ReadColumns(sqlite3_stmt* s) {
  const int32_t id = sqlite3_column_int(s, 0);
  const unsigned char* name = sqlite3_column_text(s, 1);
  const double value = sqlite3_column_double(s, 2);
  const int32_t day = sqlite3_column_int(s, 3);
  return int64_t(id) + (name != nullptr ? name[0] : 0) + int64_t(value > 0.5) + (day & 1);
}

const char* kInsert = "INSERT INTO t(id, name, value, day) VALUES (?, ?, ?, ?)";

}  // namespace

namespace {

void RunSuite(const Plan& plan, const std::string& folder, SuiteResult& result) {
  result.StartRssKB = PeakRssKB();
  const std::string path = folder + "/bench.db";
  AppendingProcesses appenders([&path](ProcessRounds& rounds) {
    Database db(path);
    Statement insert(db, kInsert);
    int32_t firstId = 0;
    int32_t count = 0;
    while (rounds.Next(firstId, count)) {
      for (int32_t id = firstId; id < firstId + count; ++id) {
        const Row row = MakeRow(id);
        BindRow(insert, row);
        insert.Run();
      }
      rounds.Done();
    }
    return true;
  });
  {
    Database db(path);
    db.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, value REAL, day INTEGER)");
    db.Exec("CREATE INDEX t_name ON t(name)");
    db.Exec("CREATE INDEX t_value ON t(value)");

    // 1. Bulk append in one transaction.
    {
      Statement insert(db, kInsert);
      BulkLoad(
          plan, [&] { db.Exec("BEGIN"); },
          [&](int32_t id) {
            const Row row = MakeRow(id);
            BindRow(insert, row);
            insert.Run();
          },
          [&] { db.Exec("COMMIT"); }, result.Figures);
    }
    // The size on disk with every page in the database file.
    db.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    result.FileBytes = FolderBytes(folder, result.FileDetail);
    SettleDisk();
    RestartPeakRss();

    // 3. Point look-ups.
    if (plan.Wants("3a")) {
      Statement byKey(db, "SELECT id, name, value, day FROM t WHERE id = ?");
      Random random(plan.Seed + 1);
      int64_t found = 0;
      Stopwatch watch;
      for (int32_t i = 0; i < plan.Lookups; ++i) {
        if (i % 256 == 0) watch.Share();
        sqlite3_bind_int(byKey.Handle, 1, 1 + random.Below(plan.Rows));
        if (sqlite3_step(byKey.Handle) == SQLITE_ROW) {
          ReadColumns(byKey.Handle);
          ++found;
        }
        sqlite3_reset(byKey.Handle);
      }
      result.Figures.push_back({"3a look-up by primary key", plan.Lookups, watch.Seconds(), found});
    }
    if (plan.Wants("3b")) {
      Statement byName(db, "SELECT id, name, value, day FROM t WHERE name = ?");
      Random random(plan.Seed + 2);
      int64_t found = 0;
      Stopwatch watch;
      for (int32_t i = 0; i < plan.Lookups; ++i) {
        if (i % 256 == 0) watch.Share();
        const Row row = MakeRow(1 + random.Below(plan.Rows));
        sqlite3_bind_text(byName.Handle, 1, row.Name, kNameLength, SQLITE_STATIC);
        if (sqlite3_step(byName.Handle) == SQLITE_ROW) {
          ReadColumns(byName.Handle);
          ++found;
        }
        sqlite3_reset(byName.Handle);
      }
      result.Figures.push_back(
          {"3b look-up by secondary (string)", plan.Lookups, watch.Seconds(), found});
    }

    // 4. Full scan in key order.
    if (plan.Wants("4")) {
      Statement scan(db, "SELECT id, name, value, day FROM t ORDER BY id");
      int64_t rows = 0;
      Stopwatch watch;
      for (int32_t i = 0; i < plan.Scans; ++i) {
        while (sqlite3_step(scan.Handle) == SQLITE_ROW) {
          ReadColumns(scan.Handle);
          if (++rows % 65536 == 0) watch.Share();
        }
        sqlite3_reset(scan.Handle);
      }
      result.Figures.push_back({"4 full scan in key order (per row)", rows, watch.Seconds(), rows});
    }

    // 5. Ranges of 1% of the rows by the float index.
    if (plan.Wants("5")) {
      Statement range(db,
                      "SELECT id, name, value, day FROM t WHERE value >= ? AND value <= ? "
                      "ORDER BY value");
      Random random(plan.Seed + 4);
      int64_t rows = 0;
      Stopwatch watch;
      for (int32_t i = 0; i < plan.Ranges; ++i) {
        watch.Share();
        const double low = random.Unit() * (1.0 - plan.RangeWidth);
        sqlite3_bind_double(range.Handle, 1, low);
        sqlite3_bind_double(range.Handle, 2, low + plan.RangeWidth);
        while (sqlite3_step(range.Handle) == SQLITE_ROW) {
          ReadColumns(range.Handle);
          ++rows;
        }
        sqlite3_reset(range.Handle);
      }
      result.Figures.push_back(
          {"5 range 1% by secondary (float)", plan.Ranges, watch.Seconds(), rows});
    }

    // 8. Filters: the same conditions as WHERE clauses, each statement prepared and run
    // once, as the engine parses and evaluates each filter once.
    for (const FilterWorkload& workload : FilterWorkloads(plan)) {
      if (!plan.Wants(workload.Name)) continue;
      int64_t rows = 0;
      Stopwatch watch;
      for (const std::string& condition : workload.SqlConditions) {
        watch.Share();
        // The engine walks a filter in primary key order: SQLite delivers the same rows
        // in the same order.
        const std::string sql =
            "SELECT id, name, value, day FROM t WHERE " + condition + " ORDER BY id";
        Statement select(db, sql.c_str());
        while (sqlite3_step(select.Handle) == SQLITE_ROW) {
          ReadColumns(select.Handle);
          ++rows;
        }
      }
      result.Figures.push_back(
          {workload.Name, int64_t(workload.SqlConditions.size()), watch.Seconds(), rows});
    }

    // 2. Appends outside a transaction.
    if (plan.Wants("2")) {
      Statement insert(db, kInsert);
      Stopwatch watch;
      for (int32_t i = 1; i <= plan.SingleAppends; ++i) {
        if (i % 64 == 0) watch.Share();
        const Row row = MakeRow(plan.Rows + i);
        BindRow(insert, row);
        insert.Run();
      }
      result.Figures.push_back(
          {"2 append, each post on its own", plan.SingleAppends, watch.Seconds(),
           plan.SingleAppends});
    }

    // 6. Modify and delete 10% at random, each on its own.
    std::vector<int32_t> modify;
    std::vector<int32_t> remove;
    ChangeKeys(plan, modify, remove);
    SettleDisk();
    if (plan.Wants("6a")) {
      Statement update(db, "UPDATE t SET value = ? WHERE id = ?");
      int64_t changed = 0;
      Stopwatch watch;
      int32_t done = 0;
      for (const int32_t id : modify) {
        if (++done % 64 == 0) watch.Share();
        sqlite3_bind_double(update.Handle, 1, MakeRow(id, 1).Value);
        sqlite3_bind_int(update.Handle, 2, id);
        update.Run();
        changed += sqlite3_changes(db.Handle);
      }
      result.Figures.push_back(
          {"6a modify 10% at random", int64_t(modify.size()), watch.Seconds(), changed});
    }
    SettleDisk();
    if (plan.Wants("6b")) {
      Statement erase(db, "DELETE FROM t WHERE id = ?");
      int64_t deleted = 0;
      Stopwatch watch;
      int32_t done = 0;
      for (const int32_t id : remove) {
        if (++done % 64 == 0) watch.Share();
        sqlite3_bind_int(erase.Handle, 1, id);
        erase.Run();
        deleted += sqlite3_changes(db.Handle);
      }
      result.Figures.push_back(
          {"6b delete 10% at random", int64_t(remove.size()), watch.Seconds(), deleted});
    }
  }

  // 7. Two processes appending at the same time, each row on its own.
  SettleDisk();
  if (plan.Wants("7")) {
    const int32_t first = plan.Rows + plan.SingleAppends + 1;
    double seconds = 0;
    const bool ok = appenders.Run(first, plan.ProcessAppends, seconds);
    int64_t rows = 0;
    {
      Database db(path);
      Statement count(db, "SELECT count(*) FROM t WHERE id >= ?");
      sqlite3_bind_int(count.Handle, 1, first);
      if (sqlite3_step(count.Handle) == SQLITE_ROW) rows = sqlite3_column_int64(count.Handle, 0);
    }
    if (!ok) rows = -1;
    result.Figures.push_back(
        {"7 two processes appending (per row)", 2 * int64_t(plan.ProcessAppends), seconds, rows});
  }
  result.PeakRssKB = PeakRssKB();
  result.LaterPeakRssKB = RecentPeakRssKB();
}

}  // namespace

SuiteResult RunSqliteSuite(const Plan& plan, const std::string& folder) {
  SuiteResult result;
  try {
    RunSuite(plan, folder, result);
  } catch (const std::exception& error) {
    result.Error = error.what();
    result.PeakRssKB = PeakRssKB();
  }
  return result;
}

}  // namespace vizara::bench
