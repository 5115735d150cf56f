// TJoinLoop: the nested loop over the source tables of a SELECT with joins. It gives
// each source table a level (TJoin) in the order of SourceTables, places every
// conjunct of the WHERE clause and of the JOIN clauses on the first level at which
// all the tables it reads are positioned, and walks the levels like an odometer: the
// last level turns fastest, and a level that runs out of rows hands back to the one
// before it. Over inner joins only, the levels may be taken in another order than the
// FROM list (see ChooseOrder); the rows are the same.
//
// A LEFT OUTER level whose table has no row that satisfies its ON condition for the
// current outer rows yields one row in which every column of its table reads NULL,
// in the result, in the conditions checked after the joins and in the later levels.
// A WHERE conjunct (or the ON condition of an inner join, which means the same) that
// reads a LEFT OUTER table is therefore checked only on the joined rows, never while
// that table is being matched.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/join.h"

namespace vizara {

class TJoinLoop {
 public:
  explicit TJoinLoop(TDataQuery& query);

  // Places the conditions and sets up the filters; run after the preparation bound
  // the columns of every condition.
  void Build();
  // Calls row on every joined row that passes the conditions; row returns False to
  // stop the walk. driverRow is called on each new row of the driver table and may
  // stop the walk too. False when stopped.
  bool Run(const std::function<bool()>& row, const std::function<bool()>& driverRow);

  // The table of the first level.
  TSourceTable& Driver() const;

  // The plan lines of the join order and of each level.
  std::vector<std::string> Describe() const;

 private:
  bool Walk(std::size_t level);
  // The level order: the FROM order, or, for inner joins only and unless
  // NOJOINOPTIMIZE is given or an index of the first table gives the result's order,
  // the table with the fewest rows first and then, at each step, a table joined to
  // those placed (the one with the fewest rows). With JOINOPTIMIZECOSTS a table's
  // rows are those its own conditions leave, as far as an index can tell.
  std::vector<TSourceTable*> ChooseOrder(const std::vector<TExpToken*>& conjuncts);

  TDataQuery& Query;
  std::vector<std::unique_ptr<TJoin>> Levels;
  std::vector<TExpToken*> Residual;  // checked on each joined row
  const std::function<bool()>* Row = nullptr;
  const std::function<bool()>* DriverRow = nullptr;
  bool Stopped = false;
  bool Reordered = false;
};

// Whether a SELECT reads several tables (and so runs through the nested loop).
bool HasJoins(const TDataQuery& query);

}  // namespace vizara
