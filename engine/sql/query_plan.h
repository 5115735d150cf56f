// TQueryPlan: what the planner (TQueryPlanner) decided for a prepared SELECT, UPDATE or
// DELETE, once per Prepare. The executors follow it on every run until the next
// Prepare; a run only evaluates what its parameter values change.
#pragma once

#include <cstdint>
#include <vector>

namespace vizara {

class TSourceTable;
class TExpToken;

// The generator that makes a canned result's rows.
enum class TRowGenerator : uint8_t {
  kRows,            // one result row per qualifying source row
  kDistinctRows,    // DISTINCT: duplicates dropped (TDistinctRows)
  kGroupedRows,     // GROUP BY: one row per group, through the "GroupBy" index
  kSingleGroupRow,  // aggregates without GROUP BY: one row
  kIdentityRow,     // SELECT @@IDENTITY
};

// A WHERE of the form column = value that names at most one row: the column an integer
// one of the only source table and the only key field of a unique index, the value one
// a run gives (a constant or a parameter). Such a run looks the row up in that index
// instead of building a filter, marking it over the table and dropping it again.
struct TKeySeekPlan {
  int32_t Slot = -1;  // the unique index; -1: the WHERE takes the filters
  int32_t Field = 0;  // the key column's field number
  int32_t ColumnSide = 0;  // 0: the column is the comparison's left operand, 1: its right

  bool Planned() const { return Slot >= 0; }
};

// The joins of one run: the conditions that join the tables (the WHERE parts over
// several tables, and the ON conditions of inner joins when no OUTER join is written)
// and the order of the levels, the driver first.
struct TJoinPlan {
  std::vector<TExpToken*> Conjuncts;
  std::vector<TSourceTable*> Order;
  bool Reordered = false;  // the order is not the FROM order
};

// A part of the WHERE condition that reads one table (or none), as preparation left
// it, with the table it is put on (the first table for a part of none) and whether a
// LEFT OUTER join may stand in NULLs for that table, which then checks the part on each
// candidate row instead of filtering its cursor. Table is null for a part over several
// tables that no AND splits, which a run refuses.
struct TWherePart {
  TExpToken* Condition = nullptr;
  TSourceTable* Table = nullptr;
  bool OuterTarget = false;
};

struct TQueryPlan {
  TRowGenerator Generator = TRowGenerator::kRows;
  // The rows form several groups (GROUP BY), as opposed to the single group of
  // aggregates alone.
  bool Grouped = false;
  TKeySeekPlan KeySeek;
  // The WHERE parts in the order written; each run builds their filters from its
  // values (TWhereApplier).
  std::vector<TWherePart> WhereParts;
  // A canned result's columns by result position: the source table a bare column is
  // copied from into each row (TColumnCopy), null for a column that is evaluated.
  std::vector<TSourceTable*> CopiedColumns;
};

}  // namespace vizara
