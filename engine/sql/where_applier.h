// TWhereApplier: puts the WHERE parts that read one table (or none) to work before
// the rows are walked, each on the table the plan gave it (TWherePart). For the run's
// values each part becomes a filter of its table's cursor, answered through the
// indexes where they serve, or a condition checked on each candidate row (the run's
// PostJoinCondition). It runs in two passes around the choice of the join order:
// pass 1 filters what an index answers (a table that a LEFT OUTER join may stand in
// NULLs for keeps its conditions for the candidate rows instead, since a filter
// there would turn missing rows into NULL rows); pass 0 places the rest: with one
// table on each candidate row, with several as a filter unless filters are already
// in place and this one would cost more than all of them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/expr/exp_token.h"
#include "engine/sql/query_plan.h"

namespace vizara {

class TDataQuery;
class TSourceTable;
struct TFilter;

class TWhereApplier {
 public:
  explicit TWhereApplier(TDataQuery& query);

  // "WHERE Clause Execution" with its notes (when a plan is wanted).
  void WriteHeader();
  void Apply(uint8_t pass);
  // The whole WHERE of a statement without a join order to choose: the header and
  // both passes, or pass 0 alone for a live result.
  void ApplyAll();

 private:
  void ApplyPart(uint8_t pass, const TWherePart& part);
  void Filter(TExpToken* condition, std::unique_ptr<TExpToken> prepared, TSourceTable& table);
  void Install(TExpToken* condition, TFilter* added, TSourceTable& table);
  void PostJoin(TExpToken* condition, std::unique_ptr<TExpToken> prepared, TSourceTable& table,
                bool outer);

  TDataQuery& Query;
  bool Planned;
  // The parts pass 1 rated as served by an index.
  std::vector<const TExpToken*> Indexed;
};

}  // namespace vizara
