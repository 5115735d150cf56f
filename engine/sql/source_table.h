// TSourceTable: one table a statement reads or changes (a FROM-list entry, a joined
// table, the target of INSERT, UPDATE or DELETE, or the table named by LASTAUTOINC or
// IDENT_CURRENT), and TJoinExpression, the parse record of one JOIN clause.
//
// The table name as the statement writes it (with "\" between path parts, "/" taken
// as "\", and ":" after a drive) is split here and only here into the database that
// holds the table and the bare table name; every later stage works with those two.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/expr/exp_services.h"
#include "engine/expr/exp_token.h"

namespace vizara {

class TDataQuery;

// The database name of the in-memory database.
inline constexpr std::string_view kMemoryDatabaseName = "Memory";

class TSourceTable : public ISourceTable {
 public:
  explicit TSourceTable(TDataQuery* query) : Query(query) {}
  ~TSourceTable() override = default;
  TSourceTable(const TSourceTable&) = delete;
  TSourceTable& operator=(const TSourceTable&) = delete;

  // The name as written: sets TableName and DatabaseName, and Alias while it is empty.
  void SetTableName(std::string_view name);
  void SetAlias(std::string_view alias);

  TDataQuery* Query;
  int16_t Number = 0;         // position in its query, in the order written
  std::string DatabaseName;   // a path, "Memory", or a server's database name
  std::string TableName;      // without path and data-file extension
  std::string Alias;          // the correlation name; the table name when none
  bool Exclusive = false;
  int32_t Line = 0;           // where the reference stands (not kept for DELETE)
  int32_t Column = 0;
};

// Join kinds of a JOIN clause.
enum TJoinKind : uint8_t {
  kJoinCartesian = 0,
  kJoinInner = 1,
  kJoinLeftOuter = 2,
  kJoinRightOuter = 3,
};

class TJoinExpression {
 public:
  TJoinExpression(TDataQuery* query, uint8_t kind, TSourceTable* table,
                  std::unique_ptr<TExpToken> condition)
      : Query(query), Kind(kind), Table(table), Condition(std::move(condition)) {}
  virtual ~TJoinExpression() = default;
  TJoinExpression(const TJoinExpression&) = delete;
  TJoinExpression& operator=(const TJoinExpression&) = delete;

  TDataQuery* Query;
  uint8_t Kind;
  TSourceTable* Table;  // one of the query's source tables
  std::unique_ptr<TExpToken> Condition;
};

}  // namespace vizara
