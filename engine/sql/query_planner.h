// TQueryPlanner: decides, from a prepared SELECT, what does not depend on the values
// of a run: the generator of its rows and whether its WHERE is answered by a look-up
// in a unique index (TQueryPlan). It reads the query and changes nothing; the query
// keeps the plan it returns until the next Prepare.
#pragma once

#include "engine/sql/query_plan.h"

namespace vizara {

class TDataQuery;

class TQueryPlanner {
 public:
  explicit TQueryPlanner(const TDataQuery& query) : Query(query) {}

  TQueryPlan Plan() const;

 private:
  TRowGenerator ChooseGenerator() const;
  TKeySeekPlan PlanKeySeek() const;

  const TDataQuery& Query;
};

}  // namespace vizara
