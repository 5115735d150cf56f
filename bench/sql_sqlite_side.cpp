// The SQLite side of the SQL benchmark: WAL journal, synchronous=OFF and a page cache
// of the engine's buffer budget; every statement prepared once and stepped to its end.
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "bench/sql_bench.h"

namespace vizara::bench {

namespace {

// Statements lives in a vector whose indexes are the handles given to the caller, so entries may
// be dropped only from the back or all together. The connection and its statements belong to this
// object, which cannot be copied, since two owners would finalize and close the same handles
// twice.
class SqliteSide : public SqlSide {
 public:
  explicit SqliteSide(const std::string& path) {
    // sqlite3_open normally hands back a connection even when it fails, which lets Fail read the
    // message from it.
    if (sqlite3_open(path.c_str(), &Handle) != SQLITE_OK) Fail("open");
    Exec("PRAGMA journal_mode=WAL", false);
    Exec("PRAGMA synchronous=OFF", false);
    // A negative cache_size counts KiB rather than pages: (2 MiB + 2 MiB) / 1024 gives -4096.
    Exec("PRAGMA cache_size=-" +
             std::to_string((kSqlDataBufferBytes + kSqlIndexBufferBytes) / 1024),
         false);
  }
  ~SqliteSide() override {
    for (sqlite3_stmt* statement : Statements) sqlite3_finalize(statement);
    sqlite3_close_v2(Handle);
  }
  SqliteSide(const SqliteSide&) = delete;
  SqliteSide& operator=(const SqliteSide&) = delete;
  bool EngineDialect() const override { return false; }

  // The temporary statement is the last entry, so removing it leaves the handles prepared earlier
  // valid. If Run throws, it stays in the list until Release or the destructor finalizes it.
  SqlOutcome Exec(const std::string& text, bool live) override {
    const int handle = Prepare(text, live);
    const SqlOutcome outcome = Run(handle, {});
    sqlite3_finalize(Statements.back());
    Statements.pop_back();
    return outcome;
  }

  int Prepare(const std::string& text, bool) override {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(Handle, text.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      Fail(text);
    }
    Statements.push_back(statement);
    return int(Statements.size()) - 1;
  }

  // Every handle given out before is invalid afterwards, and numbering starts at 0 again.
  void Release() override {
    for (sqlite3_stmt* statement : Statements) sqlite3_finalize(statement);
    Statements.clear();
  }

  SqlOutcome Run(int handle, const std::vector<SqlValue>& values) override {
    sqlite3_stmt* statement = Statements[std::size_t(handle)];
    int number = 1;
    for (const SqlValue& value : values) {
      if (const int32_t* integer = std::get_if<int32_t>(&value)) {
        sqlite3_bind_int(statement, number, *integer);
      } else if (const double* real = std::get_if<double>(&value)) {
        sqlite3_bind_double(statement, number, *real);
      } else {
        const std::string& text = std::get<std::string>(value);
        // SQLITE_TRANSIENT makes SQLite take its own copy; the binding outlives this call, while
        // the caller's values may be temporaries.
        sqlite3_bind_text(statement, number, text.data(), int(text.size()), SQLITE_TRANSIENT);
      }
      ++number;
    }
    SqlOutcome outcome;
    // A statement without result columns yields no rows to count, so its figure comes from
    // sqlite3_changes instead.
    const bool rows = sqlite3_column_count(statement) > 0;
    for (;;) {
      const int step = sqlite3_step(statement);
      if (step == SQLITE_DONE) break;
      if (step != SQLITE_ROW) {
        sqlite3_reset(statement);
        Fail(sqlite3_sql(statement));
      }
      if (outcome.Rows == 0) outcome.First = sqlite3_column_double(statement, 0);
      ++outcome.Rows;
    }
    if (!rows) outcome.Rows = sqlite3_changes(Handle);
    // Without the reset, the next run could not bind new values to this statement. The old
    // bindings stay until overwritten.
    sqlite3_reset(statement);
    return outcome;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error("sqlite: " + what + ": " + sqlite3_errmsg(Handle));
  }

  sqlite3* Handle = nullptr;
  std::vector<sqlite3_stmt*> Statements;
};

}  // namespace

SuiteResult RunSqlSqlite(const SqlPlan& plan, const std::string& folder) {
  SuiteResult result;
  result.StartRssKB = PeakRssKB();
  try {
    // The tables are created without IF NOT EXISTS, so the folder must not hold a bench.db that
    // already has them. Figures added before an exception stay in result beside the error.
    SqliteSide side(folder + "/bench.db");
    RunSqlWorkloads(plan, side, result);
  } catch (const std::exception& error) {
    result.Error = error.what();
  }
  result.PeakRssKB = PeakRssKB();
  result.LaterPeakRssKB = RecentPeakRssKB();
  return result;
}

}  // namespace vizara::bench
