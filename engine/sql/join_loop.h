// TJoinLoop: the nested loop over the source tables of a SELECT with joins. It gives
// each source table a level (TJoin) in the order of SourceTables, places every
// conjunct of the WHERE clause and of the JOIN clauses on the first level at which
// all the tables it reads are positioned, and walks the levels like an odometer: the
// last level turns fastest, and a level that runs out of rows hands back to the one
// before it. Over inner joins only, the levels may be taken in another order than the
// FROM list (the planner chooses it, TQueryPlanner::OrderJoins); the rows are the same.
//
// A LEFT OUTER join covers a run of levels (one table, or for a RIGHT OUTER join read
// as LEFT OUTER, every table joined before it). When no combination of rows of those
// levels satisfies the conditions of the join for the current outer rows, the join
// yields one row in which every column of its tables reads NULL, in the result, in
// the conditions checked after the joins and in the later levels. A condition that
// reads a table of an OUTER join nested in the scope it belongs to (the WHERE clause,
// or an ON condition) is therefore checked once that join is complete, never while
// the table is being matched.
#pragma once

#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/join.h"
#include "engine/sql/query_plan.h"

namespace vizara {

class TJoinLoop {
 public:
  explicit TJoinLoop(TDataQuery& query);

  // Makes the levels in the planned order, places the conditions and sets up the
  // filters; run after the preparation bound the columns of every condition.
  void Build(const TJoinPlan& plan);
  // Calls row on every joined row that passes the conditions; row returns False to
  // stop the walk. driverRow is called on each new row of the driver table and may
  // stop the walk too. False when stopped.
  bool Run(const std::function<bool()>& row, const std::function<bool()>& driverRow);
  // The same over the joined rows of the driver's current row, which the caller has
  // read into its record buffer: the driver's own conditions that a filter of its
  // cursor did not answer are checked here, those of its filters are the caller's.
  bool RunDriverRow(const std::function<bool()>& row);

  // The table of the first level.
  TSourceTable& Driver() const;

  // "Scan Expression Execution" (the conditions checked on the joined rows) and
  // "Join Execution" of the plan; Build writes "Join Ordering".
  void WriteExecutionPlan() const;

 private:
  // A run of levels that a LEFT OUTER join covers, and the conditions checked once
  // all of them stand on a row (those that read an OUTER join nested in it).
  struct TGroup {
    std::size_t Start = 0;
    std::size_t End = 0;
    bool Matched = false;
    std::vector<TExpToken*> EndConditions;
  };
  // nullFrom: the groups that start there or later stand in NULLs for this walk.
  bool Walk(std::size_t level, std::size_t nullFrom);
  // The innermost group over a level, or -1.
  int32_t GroupOf(std::size_t level) const;
  // Places a condition of a scope (a group, or -1 for the whole statement).
  void Place(TExpToken* condition, int32_t scope);
  // The join description of the plan: the driver, then each table with the table it
  // is joined to and the conditions it is joined with, for the tables in that order
  // with each condition on the first table at which all it reads stand on a row.
  std::string DescribeOrder(const std::vector<TSourceTable*>& order,
                            const std::vector<std::vector<TExpToken*>>& conditions) const;
  std::string DescribeLevels() const;
  void WriteOrderingPlan(const std::string& declared) const;

  TDataQuery& Query;
  std::vector<std::unique_ptr<TJoin>> Levels;
  std::vector<TGroup> Groups;
  // By level: the groups that end there, innermost (latest start) first, and the
  // widest group that starts there (-1 for none); worked out once by Build.
  std::vector<std::vector<std::size_t>> EndingAt;
  std::vector<int32_t> StartingAt;
  std::vector<TExpToken*> Residual;  // checked on each joined row
  const std::function<bool()>* Row = nullptr;
  const std::function<bool()>* DriverRow = nullptr;
  bool Stopped = false;
  bool Reordered = false;
  // The level that may find its records ahead of a walk (TJoin::SeekAhead), or 0; the
  // driver rows the walk met, and the number of the one it stands on (from 0).
  std::size_t AheadLevel = 0;
  uint64_t DriverRows = 0;
  uint64_t AheadRow = 0;
};

// Whether a statement reads several tables (and so runs through the nested loop).
bool HasJoins(const TDataQuery& query);
// Whether a LEFT OUTER join is written (a RIGHT OUTER one is read as LEFT OUTER).
bool HasOuterJoins(const TDataQuery& query);
// The conditions that join the tables: the WHERE parts over several tables and, when
// no OUTER join is written, the ON conditions of the inner joins.
std::vector<TExpToken*> JoinConjuncts(const TDataQuery& query);

// The joined rows of an UPDATE or DELETE over several tables, the WHERE applied as
// for a SELECT; the changed table stays the first level. row is called on each. The
// loop is handed back with its filters in place, for the rows to be met again once
// they are locked (RunDriverRow).
std::unique_ptr<TJoinLoop> GatherJoinedRows(TDataQuery& query, const std::function<void()>& row);

}  // namespace vizara
