// TSelectParser: the grammar of SELECT, shared by a statement's own SELECT, the SELECT
// of INSERT ... SELECT, the members of UNION, INTERSECT and EXCEPT and the sub-queries
// of IN predicates. Members are chained flat on the first query, which stands for the
// combined result and alone takes the ORDER BY and options that follow the chain.
#pragma once

#include "engine/sql/clause_parser.h"

namespace vizara {

class TSelectParser : public TClauseParser {
 public:
  using TClauseParser::TClauseParser;

  // Starts at the token after "SELECT".
  void ParseSelect();

 private:
  void ParseSelectItem(TResultField& item);
  void ParseInto();
  void ParseGroupBy();
  void ParseGroupByItem(TGroupByField& item);
  void ParseHaving();
  void ParseOrderBy();
  void ParseOrderByItem(TOrderByField& item);
  void ParseTop();
  void ParseSelectOptions();
  void ParseSetOperations();
  void AddImplicitOrderBy();
  // The largest column number an ORDER BY or GROUP BY item may name.
  int64_t VisibleColumnLimit() const;
  void SetAggregateKind(TResultField& column, const TExpToken& call);
  // Each aggregate call inside an item that is no aggregate itself becomes a hidden
  // column; a column outside every call is refused.
  void CollectAggregates(const TExpToken& expression);
};

}  // namespace vizara
