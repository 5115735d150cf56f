// What the expression language needs from the layers above it: the cursor or SQL
// query a token belongs to, the SQL statement handle that collects parameters and makes
// sub-queries, the source tables of LASTAUTOINC and IDENT_CURRENT, and the look-up of
// custom functions. The cursor and the SQL engine implement these; the expression layer
// only calls them, so it never includes a higher layer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/core/engine_hooks.h"

namespace vizara {

class TExpToken;
class TExpressionParser;
class ISubQueryFilter;

// Base of every object a token can name as its Owner (a cursor, an SQL query) and of
// the parser's owner (a cursor or an SQL statement handle). The expression layer tells
// the kinds apart with dynamic_cast on the interfaces below.
class IExpressionOwner {
 public:
  virtual ~IExpressionOwner() = default;
  // The sub-query behind an IN operand, asked for once per tested row: a virtual call
  // where a cast across the hierarchy cost more than the look-up it leads to.
  virtual ISubQueryFilter* AsSubQueryFilter() { return nullptr; }
};

// One table of a FROM clause; the evaluator later reads its open cursor.
class ISourceTable {
 public:
  virtual ~ISourceTable() = default;
};

// A parsed SQL statement (the SQL engine's TDataQuery).
class ISqlQuery : public IExpressionOwner {
 public:
  // Result mode and role of a sub-query: the parser asks for mode 1, role 2 (the
  // sub-query of an IN operand).
  virtual void SetSubQuerySettings(int32_t resultMode, int32_t role) = 0;
  // Reads one SELECT from the parser, starting at its current token (the keyword
  // SELECT) and stopping at the first token of no clause, which stays current.
  virtual void Parse(ISqlQuery* parent, TExpressionParser& parser) = 0;
  // Takes ownership of a nested query.
  virtual void AddSubQuery(std::unique_ptr<ISqlQuery> subQuery) = 0;
  // The raw text of the statement as it was read.
  virtual std::string StatementText() const = 0;
  // Creates a source table of this query named by the given table name (path allowed),
  // registers it in the query's list of auto-increment tables (the query owns it) and
  // returns it.
  virtual ISourceTable* AddAutoIncSourceTable(const std::string& tableName) = 0;
};

// The SQL statement handle (TQueryStatement) that owns a parser.
class IQueryStatement : public IExpressionOwner {
 public:
  // An empty parsed statement owned by this handle.
  virtual std::unique_ptr<ISqlQuery> CreateQuery() = 0;
  // Appends a "?" token to the parameter list; the list refers to it without owning it.
  virtual void AddParameter(TExpToken* parameter) = 0;
  // Takes a parameter back out of the list (its parse failed and the token is freed).
  virtual void RemoveParameter(TExpToken* parameter) = 0;
};

// Look-up of custom functions by name, without regard to case. The engine object
// answers it from its descriptor store (EngineFunctionCatalog); tests give their own.
class ICustomFunctionCatalog {
 public:
  virtual ~ICustomFunctionCatalog() = default;
  // The function's descriptor, or null when no function has that name.
  virtual const TCustomFunctionDescriptor* FindCustomFunction(std::string_view name) const = 0;
};

// The catalog of the process's engine object (none found while there is no engine).
const ICustomFunctionCatalog& EngineFunctionCatalog();

}  // namespace vizara
