// TResultColumns: the select list of a query turned into its result columns during
// preparation: star expansion, typing, binding to the source tables, names, the hidden
// helper columns of aggregates inside expressions, the checks that tie aggregates to
// GROUP BY, the binding of ORDER BY, GROUP BY and HAVING to result columns, the search
// for an index that delivers the ORDER BY order, and the single-aggregate shortcut.
//
// It works on the query it is made for and keeps nothing of its own; every error is an
// 11949 error through the statement's verifier at the token the rule names.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/expr/exp_verifier.h"
#include "engine/sql/data_query.h"

namespace vizara {

// The column resolvers: each binds a column token of the query's expressions, or
// answers false for a name it cannot bind.
bool ResolveSourceColumn(TDataQuery& query, TExpToken& column);
bool ResolveResultColumn(TDataQuery& query, TExpToken& column);

// A column resolver on the statement's verifier for one scope: the verifier outlives
// the preparation that binds its columns, so it keeps no resolver past it.
class TColumnResolverScope {
 public:
  TColumnResolverScope(TExpressionVerifier& verifier, TDataQuery& query, TColumnResolver resolver)
      : Verifier(verifier) {
    Verifier.SetColumnResolver(&query, std::move(resolver));
  }
  ~TColumnResolverScope() { Verifier.SetColumnResolver(nullptr, nullptr); }
  TColumnResolverScope(const TColumnResolverScope&) = delete;
  TColumnResolverScope& operator=(const TColumnResolverScope&) = delete;

 private:
  TExpressionVerifier& Verifier;
};

class TResultColumns {
 public:
  explicit TResultColumns(TDataQuery& query);

  void BuildResultColumns();
  void CheckOrderBy();
  void CheckGroupBy();
  void CheckDistinct();
  void FindOrderByIndex();
  bool HasOnlyAggregates() const;
  bool CanAnswerAggregateDirectly();
  // HAVING: verified against the source columns, its aggregate calls replaced by the
  // result columns that compute them, and verified again against the result.
  void PrepareHaving();

 private:
  void ExpandStars();
  void AddTableColumns(TSourceTable& table, const TExpToken* star,
                       std::vector<std::unique_ptr<TResultField>>& into);
  void TypeColumn(TResultField& column);
  void BindAndName(TResultField& column, std::vector<std::string>& names);
  void ReplaceAggregateCalls(TExpToken& expression);
  void ResolveHaving(std::unique_ptr<TExpToken>& token);
  template <typename Item>
  void CheckItems(const std::vector<std::unique_ptr<Item>>& items,
                  std::vector<uint16_t>& columns, const char* limitText,
                  const char* numberText, const char* nameText);

  TDataQuery& Query;
  TExpressionVerifier& Verifier;
};

}  // namespace vizara
