// The SQL benchmark's workloads: the same tables, rows, indexes and statements on
// each side, each workload timed on its own.
//
// Tables: t (the table of Rows rows: key, 30-character name, float amount, day number
// and three group columns; indexes on name and amount), s (Rows/10 rows joined to t
// by key, with an unindexed copy of its key), r (1,000 rows) and q (100 rows) for the
// joins, a and c (empty copies of t's structure) for the inserts.
#include <cmath>
#include <string>
#include <vector>

#include "bench/sql_bench.h"

namespace vizara::bench {

// The prefix test works in both directions. With Only = {"6"}, Wants("6a") holds because "6a"
// starts with "6"; with Only = {"6a"}, Wants("6") holds so that the group is entered, and
// Wants("6b") then fails inside it. An empty list accepts everything.
bool SqlPlan::Wants(const std::string& id) const {
  if (Only.empty()) return true;
  for (const std::string& wanted : Only) {
    // "6" asks for every join; a group's "6" is wanted when "6a" is.
    if (id.rfind(wanted, 0) == 0 || wanted.rfind(id, 0) == 0) return true;
  }
  return false;
}

namespace {

// Each workload is a function of its own (never inlined), so that a profiler can
// collect one workload at a time.
#define VIZARA_WORKLOAD __attribute__((noinline))

// The workloads share the tables on Side, so one that changes t affects all that run after it.
// Each adds its figures to Result through Add, and most go through Statements, which prepares,
// times and releases one text.
class Workloads {
 public:
  Workloads(const SqlPlan& plan, SqlSide& side, SuiteResult& result)
      : Plan(plan), Side(side), Result(result), Engine(side.EngineDialect()) {}

  // The tables are created and loaded whatever the plan selects, because the later workloads read
  // them. Reading workloads come before Changes, which deletes rows from t, and Definitions comes
  // last because it alters the structure of t.
  void RunAll() {
    CreateTables();
    LoadInOneTransaction();
    LoadJoinTables();
    // Placed after the loads, so that the memory peak measured from here on is not that of filling
    // the tables.
    RestartPeakRss();
    if (Plan.Wants("1a")) InsertAutocommitted();
    if (Plan.Wants("1c")) InsertSelect();
    if (Plan.Wants("2")) PointSelects();
    if (Plan.Wants("3")) Ranges();
    if (Plan.Wants("4")) Scans();
    if (Plan.Wants("5")) Aggregates();
    if (Plan.Wants("6")) Joins();
    if (Plan.Wants("7")) SetOperations();
    if (Plan.Wants("8")) Changes();
    // CREATE INDEX and ALTER TABLE need t free of prepared statements.
    Side.Release();
    if (Plan.Wants("9")) Definitions();
  }

 private:
  const std::string& Pick(const std::string& ours, const std::string& theirs) const {
    return Engine ? ours : theirs;
  }

  // rows is what the workload read or changed; check is the value to compare between the sides,
  // and differs from rows only where a result's first value is tested.
  void Add(const std::string& name, const char* unit, int64_t ops, double seconds,
           int64_t rows, int64_t check) {
    Figure figure(name, ops, seconds, check, unit);
    figure.Rows = rows;
    Result.Figures.push_back(figure);
  }

  std::string TableText(const std::string& name, const std::string& columns) const {
    // The engine names its primary key in a clause of its own; SQLite's integer
    // primary key is the row id.
    if (Engine) return "CREATE TABLE " + name + " (id INTEGER, " + columns + ", PRIMARY KEY (id))";
    return "CREATE TABLE " + name + " (id INTEGER PRIMARY KEY, " + columns + ")";
  }

  void Begin() { Side.Exec(Engine ? "START TRANSACTION" : "BEGIN"); }
  void Commit() { Side.Exec("COMMIT"); }

  void CreateTables() {
    const std::string main =
        "name VARCHAR(30), amount FLOAT, dayno INTEGER, g10 INTEGER, g100 INTEGER, "
        "g100k INTEGER";
    // The indexes exist before any row does, so the insert figures include their upkeep. The same
    // column order in all three tables is what lets INSERT INTO c SELECT * FROM t fit.
    for (const char* name : {"t", "a", "c"}) {
      Side.Exec(TableText(name, main));
      // The table name is part of the index name because SQLite keeps index names unique in the
      // whole database, not per table.
      Side.Exec(std::string("CREATE INDEX ") + name + "_name ON " + name + " (name)");
      Side.Exec(std::string("CREATE INDEX ") + name + "_amount ON " + name + " (amount)");
    }
    Side.Exec(TableText("s", "tid INTEGER, rid INTEGER, k INTEGER, w INTEGER"));
    Side.Exec(TableText("r", "qid INTEGER, w INTEGER"));
    Side.Exec(TableText("q", "w INTEGER"));
  }

  // The values stand in the order of kInsertColumns and must change together with it. The group
  // columns are remainders of the key: id 123456 gives g10 = 6, g100 = 56 and g100k = 23456, so
  // one g100 value covers about 1% of the rows.
  static std::vector<SqlValue> MainValues(int32_t id) {
    const Row row = MakeRow(id);
    return {id, std::string(row.Name), row.Value, row.Day, id % 10, id % 100, id % 100000};
  }
  static constexpr const char* kInsertColumns =
      " (id, name, amount, dayno, g10, g100, g100k) VALUES (?, ?, ?, ?, ?, ?, ?)";

  // Preparing is left out of the time, while Begin and Commit are in it. The handle is not freed
  // here; the Release at the end of LoadJoinTables does that.
  VIZARA_WORKLOAD void LoadInOneTransaction() {
    const int insert = Side.Prepare(std::string("INSERT INTO t") + kInsertColumns);
    const Stopwatch watch;
    Begin();
    for (int32_t id = 1; id <= Plan.Rows; ++id) Side.Run(insert, MainValues(id));
    Commit();
    Add("1b INSERT, one transaction", "us", Plan.Rows, watch.Seconds(), Plan.Rows, Plan.Rows);
  }

  void LoadJoinTables() {
    const int s = Side.Prepare("INSERT INTO s (id, tid, rid, k, w) VALUES (?, ?, ?, ?, ?)");
    const int r = Side.Prepare("INSERT INTO r (id, qid, w) VALUES (?, ?, ?)");
    const int q = Side.Prepare("INSERT INTO q (id, w) VALUES (?, ?)");
    Begin();
    // Every reference finds its row: tid falls in 1..Rows, rid in 1..1000 and, below, qid in
    // 1..100. For id 999, rid is 1000; for id 1000 it is 1. Several s rows may share a tid. k
    // repeats the key without an index, and w lies in 0..999.
    for (int32_t id = 1; id <= Plan.Rows / 10; ++id) {
      Side.Run(s, {id, int32_t(1 + SplitMix(uint64_t(id)) % uint64_t(Plan.Rows)), 1 + id % 1000,
                   id, int32_t(SplitMix(uint64_t(id) + 5) % 1000)});
    }
    for (int32_t id = 1; id <= 1000; ++id) Side.Run(r, {id, 1 + id % 100, id * 7 % 1000});
    for (int32_t id = 1; id <= 100; ++id) Side.Run(q, {id, id});
    Commit();
    Side.Release();
  }

  // No transaction is open, so each insert commits by itself. The rows go into a, which keeps t at
  // exactly Plan.Rows rows for the workloads that follow.
  VIZARA_WORKLOAD void InsertAutocommitted() {
    const int insert = Side.Prepare(std::string("INSERT INTO a") + kInsertColumns);
    const Stopwatch watch;
    for (int32_t id = 1; id <= Plan.SingleInserts; ++id) Side.Run(insert, MainValues(id));
    Add("1a INSERT, autocommitted", "us", Plan.SingleInserts, watch.Seconds(),
        Plan.SingleInserts, Plan.SingleInserts);
    Side.Release();
  }

  VIZARA_WORKLOAD void InsertSelect() {
    const Stopwatch watch;
    // Exec prepares and runs inside the timed span, unlike the workloads that use a handle. It can
    // run only once, since a second pass would repeat the primary keys in c.
    const SqlOutcome outcome = Side.Exec("INSERT INTO c SELECT * FROM t");
    Add("1c INSERT ... SELECT whole table", "ms", 1, watch.Seconds(), outcome.Rows,
        outcome.Rows);
  }

  VIZARA_WORKLOAD void PointSelect(bool live) {
    const int select = Side.Prepare("SELECT * FROM t WHERE id = ?", live);
    // A fresh generator with the same seed makes the live and the canned run look up the same keys
    // in the same order, on both sides.
    Random random(Plan.Seed + 1);
    int64_t rows = 0;
    const Stopwatch watch;
    for (int32_t i = 0; i < Plan.PointSelects; ++i) {
      rows += Side.Run(select, {1 + random.Below(Plan.Rows)}).Rows;
    }
    Add(live ? "2a point SELECT by key, live" : "2b point SELECT by key, canned", "us",
        Plan.PointSelects, watch.Seconds(), rows, rows);
    Side.Release();
  }

  void PointSelects() {
    if (Plan.Wants("2a")) PointSelect(true);
    if (Plan.Wants("2b")) PointSelect(false);
  }

  // Statement runs of a prepared text with values from values(run); live as given.
  template <typename Values>
  void Statements(const std::string& name, const std::string& text, int32_t runs, bool live,
                  Values values, bool checkFirst = false) {
    // Prepared before the watch starts, so the figure holds only the runs, including the making of
    // their values.
    const int handle = Side.Prepare(text, live);
    int64_t rows = 0;
    double first = 0;
    const Stopwatch watch;
    for (int32_t run = 0; run < runs; ++run) {
      const SqlOutcome outcome = Side.Run(handle, values(run));
      rows += outcome.Rows;
      first += outcome.First;
    }
    // The first values are summed over the runs and rounded to a whole number. COUNT(*) over 1,000
    // rows in 5 runs gives a check of 5,000, where the row count would give only 5.
    Add(name, "ms", runs, watch.Seconds(), rows, checkFirst ? std::llround(first) : rows);
    // Each handle keeps its result and buffers: freed after its workload, as a program
    // would, so that the peak memory is that of one statement at a time.
    Side.Release();
  }

  // For texts without parameters, always canned. The identifier is the name up to its first space,
  // so "6b join, ..." is matched against the plan as "6b"; a new name must keep that form.
  void Statement(const std::string& name, const std::string& text, bool checkFirst = false) {
    if (!Plan.Wants(name.substr(0, name.find(' ')))) return;
    Statements(name, text, Plan.Statements, false, [](int32_t) { return std::vector<SqlValue>{}; },
               checkFirst);
  }

  VIZARA_WORKLOAD void Ranges() {
    struct Range {
      const char* Name;
      double Width;
      bool Ordered;
    };
    const Range ranges[] = {{"3a range 1% (indexed), live", 0.01, false},
                            {"3b range 10% (indexed), live", 0.10, false},
                            {"3c range 1% ORDER BY unindexed, canned", 0.01, true},
                            {"3d range 10% ORDER BY unindexed, canned", 0.10, true}};
    for (const Range& range : ranges) {
      if (!Plan.Wants(std::string(range.Name).substr(0, 2))) continue;
      // Restarting the generator for each entry gives 3a and 3c the same ranges, as their widths
      // are equal too, so they differ only in the ordering and in live against canned.
      Random random(Plan.Seed + 2);
      const double width = range.Width;
      std::string text = "SELECT * FROM t WHERE amount BETWEEN ? AND ?";
      if (range.Ordered) text += " ORDER BY dayno";
      Statements(range.Name, text, Plan.Statements, !range.Ordered, [&](int32_t) {
        // Scaling by 1 - width keeps the upper bound within 1: a draw of 0.5 with width 0.10 gives
        // 0.45 to 0.55.
        const double low = random.Unit() * (1 - width);
        return std::vector<SqlValue>{low, low + width};
      });
    }
  }

  // An index on name cannot narrow a pattern that starts with a wildcard, and the arithmetic is on
  // columns without an index, so both statements have to look at the whole table.
  VIZARA_WORKLOAD void Scans() {
    Statement("4a scan: name LIKE '%ab%'", "SELECT * FROM t WHERE name LIKE '%ab%'");
    Statement("4b scan: arithmetic", "SELECT * FROM t WHERE dayno * 2 - g10 > 1474000");
  }

  // The first three return a single row whatever the table holds, so their check is the value
  // itself; for the others the number of rows or groups is compared.
  VIZARA_WORKLOAD void Aggregates() {
    Statement("5a COUNT(*)", "SELECT COUNT(*) FROM t", true);
    Statement("5b MIN of indexed", "SELECT MIN(amount) FROM t", true);
    Statement("5c MAX of indexed", "SELECT MAX(amount) FROM t", true);
    Statement("5d SUM, AVG GROUP BY 10 groups",
              "SELECT g10, SUM(amount), AVG(amount) FROM t GROUP BY g10");
    Statement("5e SUM, AVG GROUP BY 100,000 groups",
              "SELECT g100k, SUM(amount), AVG(amount) FROM t GROUP BY g100k");
    Statement("5f DISTINCT, 10 values", "SELECT DISTINCT g10 FROM t");
    Statement("5g DISTINCT, all different", "SELECT DISTINCT name FROM t");
    // id breaks ties between equal days, so both sides must return the same ten rows.
    Statement("5h TOP 10 ORDER BY unindexed",
              Pick("SELECT * FROM t ORDER BY dayno, id TOP 10",
                   "SELECT * FROM t ORDER BY dayno, id LIMIT 10"));
  }

  // The expected row counts follow from the load. 6a and 6c give one row for each row of s, since
  // every reference has its match. In 6b, keys 1 to 100 equal their g100k and meet s.k. In 6d, s
  // holds only keys up to Rows / 10, so nine in ten rows of t stay unmatched but are still
  // returned.
  VIZARA_WORKLOAD void Joins() {
    Statement("6a join, inner side indexed",
              "SELECT s.id, t.name FROM s INNER JOIN t ON t.id = s.tid");
    Statement("6b join, inner side unindexed (100 outer rows)",
              "SELECT t.id, s.w FROM t INNER JOIN s ON s.k = t.g100k WHERE t.id <= 100");
    Statement("6c four-table chain",
              "SELECT s.id, t.name, r.w, q.w FROM s INNER JOIN t ON t.id = s.tid "
              "INNER JOIN r ON r.id = s.rid INNER JOIN q ON q.id = r.qid");
    Statement("6d LEFT JOIN, 90% without a match",
              "SELECT t.id, s.w FROM t LEFT OUTER JOIN s ON s.id = t.id");
    Statement("6e IN (SELECT ...), up to 100,000 outer rows",
              "SELECT id FROM t WHERE id <= 100000 AND id IN (SELECT tid FROM s WHERE w < 500)");
  }

  VIZARA_WORKLOAD void SetOperations() {
    // Two results of up to 100,000 rows each that overlap by half.
    const int32_t size = std::min(100000, Plan.Rows * 2 / 3);
    const std::string first = "SELECT id, dayno FROM t WHERE id <= " + std::to_string(size);
    const std::string second = "SELECT id, dayno FROM t WHERE id > " + std::to_string(size / 2) +
                               " AND id <= " + std::to_string(size / 2 + size);
    Statement("7a UNION", first + " UNION " + second);
    Statement("7b UNION ALL", first + " UNION ALL " + second);
    Statement("7c EXCEPT", first + " EXCEPT " + second);
  }

  // Updates run before deletes, which shrink t for whatever follows, so the rows 8d finds depend
  // on whether 8c ran. The updates touch only dayno, which has no index yet and is in no WHERE
  // clause here, so repeated runs still select by unchanged values.
  VIZARA_WORKLOAD void Changes() {
    auto ranges = [this](uint64_t salt) {
      // The generator is held by the closure and advances with each run, so the ranges differ
      // between runs but repeat from one side to the other.
      return [random = Random(Plan.Seed + salt)](int32_t) mutable {
        const double low = random.Unit() * 0.99;
        return std::vector<SqlValue>{low, low + 0.01};
      };
    };
    // Each run takes the next group, as deleting the same one again would find nothing: groups(50)
    // gives 50, 51 and so on. Values of g100 end at 99, so from the 51st run on 8d would match no
    // rows.
    auto groups = [](int32_t first) {
      return [first](int32_t run) { return std::vector<SqlValue>{first + run}; };
    };
    if (Plan.Wants("8a")) {
      Statements("8a UPDATE 1% by indexed WHERE",
                 "UPDATE t SET dayno = dayno + 1 WHERE amount BETWEEN ? AND ?", Plan.Changes,
                 false, ranges(20));
    }
    if (Plan.Wants("8b")) {
      Statements("8b UPDATE 1% by unindexed WHERE", "UPDATE t SET dayno = dayno + 1 WHERE g100 = ?",
                 Plan.Changes, false, groups(10));
    }
    if (Plan.Wants("8c")) {
      Statements("8c DELETE 1% by indexed WHERE", "DELETE FROM t WHERE amount BETWEEN ? AND ?",
                 Plan.Changes, false, ranges(30));
    }
    if (Plan.Wants("8d")) {
      Statements("8d DELETE 1% by unindexed WHERE", "DELETE FROM t WHERE g100 = ?", Plan.Changes,
                 false, groups(50));
    }
  }

  VIZARA_WORKLOAD void Definitions() {
    if (Plan.Wants("9a")) {
      const Stopwatch watch;
      Side.Exec("CREATE INDEX t_dayno ON t (dayno)");
      Add("9a CREATE INDEX", "ms", 1, watch.Seconds(), 0, 1);
    }
    if (Plan.Wants("9b")) {
      // The table as the alter finds it, copied by the engine itself: what a rewrite
      // of every record should cost.
      const Stopwatch watch;
      // The copy must come before the ALTER so that both work on the same columns and indexes,
      // t_dayno included if 9a ran. A side without this operation returns false and gets no
      // figure.
      if (Side.CopyTable("t", "t_copy")) {
        Add("9b' engine's copy of the table (alter's yardstick)", "ms", 1, watch.Seconds(), 0, 1);
      }
    }
    if (Plan.Wants("9b")) {
      const Stopwatch watch;
      Side.Exec("ALTER TABLE t ADD extra INTEGER");
      Add("9b ALTER TABLE ADD COLUMN", "ms", 1, watch.Seconds(), 0, 1);
    }
  }

  const SqlPlan& Plan;
  SqlSide& Side;
  SuiteResult& Result;
  // Asked once from the side at construction; it selects the dialect in TableText, Begin and Pick.
  const bool Engine;
};

}  // namespace

void RunSqlWorkloads(const SqlPlan& plan, SqlSide& side, SuiteResult& result) {
  Workloads(plan, side, result).RunAll();
}

}  // namespace vizara::bench
