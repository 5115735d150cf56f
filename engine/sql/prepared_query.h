// TPreparedQuery: what preparation decided about a query's rows and result, made once
// per Prepare (TStatementPreparer, TResultColumns, TResultTable and the join preparer)
// and only read by the runs that follow until the next Prepare. The parse stage never
// writes here and a run changes nothing of it but the positions and rows of the
// source tables' cursors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/expr/exp_token.h"
#include "engine/sql/definition_items.h"
#include "engine/sql/select_items.h"
#include "engine/sql/source_table.h"
#include "engine/sql/update_items.h"

namespace vizara {

class TCalcExpression;
class TDataQuery;


struct TPreparedQuery {
  TPreparedQuery();
  ~TPreparedQuery();
  TPreparedQuery(const TPreparedQuery&) = delete;
  TPreparedQuery& operator=(const TPreparedQuery&) = delete;

  // What a preparation of the query starts from: its statement as written, with stages
  // of its own for the nested queries and copies of its source tables and joins, of
  // its ON, WHERE and HAVING trees and of its select list, update columns and values,
  // whose "?" tokens take the places of the written ones in parameters (the
  // statement's list), so that each Execute binds into the copies.
  void Start(TDataQuery& query, std::vector<TExpToken*>& parameters);
  // Appends copies of the query's hidden columns written to ResultFields.
  void AddHiddenColumns(TDataQuery& query, std::vector<TExpToken*>& parameters);

  // The nested queries' stages, made over the nested queries as written in the same
  // order (the SELECT of an INSERT ... SELECT and the IN sub-queries; the members of
  // set operations), which each prepare and run: the IN operands of the copied trees
  // name these. Declared first, so that they go last.
  std::vector<std::unique_ptr<TDataQuery>> SubQueries;
  std::vector<std::unique_ptr<TDataQuery>> SetMembers;

  // Rows of several tables are joined: the FROM list names several, or WHERE holds
  // conditions between tables.
  bool MultipleTables = false;
  TTableOptions Options;

  // The result is the driver table's cursor with the WHERE as its filters (live), and
  // that cursor is what the caller reads.
  bool LiveResult = false;
  bool ResultIsSourceCursor = false;
  // The columns are aggregates only, without GROUP BY: the result is one group.
  bool ImplicitGrouping = false;
  // That one group is a lone MIN, MAX or COUNT answered without a scan: from the index
  // in ShortcutIndex, or (-1) from the table's count.
  bool AggregateShortcut = false;
  int32_t ShortcutIndex = -1;
  // A driver-table index yields the ORDER BY order.
  bool OrderByIndexFound = false;
  uint8_t OrderByIndex = 0;
  bool OrderByCalculated = false;
  bool HasBlobColumns = false;
  bool CalculatedBlob = false;
  bool HasAggregateColumns = false;
  bool HasOtherColumns = false;
  // The WHERE condition preparation verifies and the runs evaluate, a copy of the one
  // written: the parts that read one table (or none) once preparation took out the
  // rest. Empty without WHERE, or when every part reads several tables.
  std::unique_ptr<TExpToken> WhereCondition;
  // The WHERE parts that read several tables: join conditions and conditions checked
  // on the joined rows (taken out of the WHERE condition by preparation).
  std::unique_ptr<TExpToken> ResidualCondition;
  // The HAVING condition the runs check on each group, a copy of the one written
  // whose aggregate calls preparation replaced by the result columns that hold them.
  std::unique_ptr<TExpToken> HavingCondition;
  // The result column (1-based) each ORDER BY and each GROUP BY item names: the number
  // written, or the column its name found.
  std::vector<uint16_t> OrderByColumns;
  std::vector<uint16_t> GroupByColumns;
  // The result columns: copies of the select list written, which preparation
  // expands ("*" as the tables' columns), completes with the hidden columns
  // (AddHiddenColumns) and binds.
  std::vector<std::unique_ptr<TResultField>> ResultFields;
  // INSERT and UPDATE: the target columns bound to the changed table (with "*" as the
  // table's columns) and their values (for an INSERT ... SELECT the SELECT's result
  // columns), copies of the ones written that the statement's parameters point into.
  std::vector<std::unique_ptr<TUpdateField>> UpdateFields;
  std::vector<std::unique_ptr<TUpdateValue>> UpdateValues;
  // The calculated fields of a live result, registered for the driver cursor.
  std::vector<std::unique_ptr<TCalcExpression>> LiveExpressions;
  // The source tables, copies of the ones written, in the order the joins read them
  // (a RIGHT OUTER join moves its table in front of what it joins) with the driver or
  // the changed table first; preparation opens them. They go before the live
  // expressions their cursors' calculated fields refer to.
  std::vector<std::unique_ptr<TSourceTable>> SourceTables;
  // The JOIN clauses on those tables, copies of the ones written with ON trees of
  // their own; a RIGHT OUTER join reads here as the LEFT OUTER join it stands for.
  std::vector<std::unique_ptr<TJoinExpression>> JoinExpressions;
  // The tables LASTAUTOINC and IDENT_CURRENT name in the conditions, columns and
  // values above, one for each call, added as their verification meets the call and
  // opened by preparation; each run reads their cursors' last values.
  std::vector<std::unique_ptr<TSourceTable>> AutoIncTables;
};

}  // namespace vizara
