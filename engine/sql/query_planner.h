// TQueryPlanner: decides how a prepared query reaches its rows. Once per Prepare, what
// does not depend on the values of a run: which table each WHERE part goes on, and
// for a SELECT the generator of its rows, whether its WHERE is answered by a look-up
// in a unique index and which result columns are copied from a source row as they are
// (TQueryPlan), which the query keeps until the next Prepare. For each run, what does:
// the filters the WHERE parts become for the run's values (which an index may answer),
// and over several tables the join order, which weighs the counts those filters leave
// (TJoinPlan); the executor walks the loop it returns and the plan text shows the same
// order.
#pragma once

#include <memory>
#include <vector>

#include "engine/sql/query_plan.h"

namespace vizara {

class TDataQuery;
class TJoinLoop;

class TQueryPlanner {
 public:
  explicit TQueryPlanner(TDataQuery& query) : Query(query) {}

  TQueryPlan Plan() const;
  // For this run: puts each planned part of the WHERE condition on its table, as a
  // cursor filter when the result is live, when a lone aggregate is answered without a
  // scan, or when an index serves it; else as a condition checked on each candidate
  // row.
  void PlaceWhere();
  // The joins of this run, with the WHERE parts placed and their plan written.
  std::unique_ptr<TJoinLoop> PlanJoins();

 private:
  TRowGenerator ChooseGenerator() const;
  TKeySeekPlan PlanKeySeek() const;
  std::vector<TSourceTable*> PlanCopiedColumns() const;
  std::vector<TWherePart> PlanWhereParts() const;
  // Whether a LEFT OUTER join may stand in NULLs for the table.
  bool IsOuterTarget(const TSourceTable& table) const;
  // The level order: the FROM order, or, for inner joins only and unless
  // NOJOINOPTIMIZE is given or an index of the first table gives the result's order,
  // the table with the fewest rows first and then, at each step, a table joined to
  // those placed (one an index reaches from them first, then the one with the fewest
  // rows); a driver whose order leaves a join to a full read where the declared order
  // has an index gives way to the next fewest. With JOINOPTIMIZECOSTS a table's rows
  // are those its own conditions leave, as far as an index can tell.
  TJoinPlan OrderJoins() const;

  // Read only, but the owner through which the cost of a table's own conditions is
  // evaluated.
  TDataQuery& Query;
};

}  // namespace vizara
