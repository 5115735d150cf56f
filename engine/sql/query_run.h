// TQueryRun: the state of one execution of a prepared query. Each Execute of the query
// starts from a fresh one, so nothing a run found or placed (the WHERE parts it put on
// the source tables for its parameter values, what an IN sub-query's result answered)
// carries into the next run; what preparation decided stays on the query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/expr/exp_token.h"

namespace vizara {

struct TFilter;
class TReadLockScope;
class TExpressionProgram;
class IColumnImages;

// The programs a run lays out for the statement's trees that it evaluates over many
// source rows (ON conditions, select-list expressions, aggregate arguments). The trees
// stay for the whole Prepare, but a program places columns in the source tables as
// they are open, and its quick rules follow the types the trees were verified with
// for this run's parameters: so a program lasts one run. A tree evaluated on one row
// only is walked, as laying it out would cost more than the walk.
class TRunPrograms {
 public:
  TRunPrograms();
  ~TRunPrograms();
  TRunPrograms(TRunPrograms&&) noexcept;
  TRunPrograms& operator=(TRunPrograms&&) noexcept;

  // The tree's program, laid out from images on the tree's second evaluation; nullptr
  // on its first. The tree must stay unchanged for the rest of the run.
  TExpressionProgram* Of(TExpToken& tree, IColumnImages& images) {
    if (Next_ < Entries_.size()) {
      TEntry& entry = Entries_[Next_];
      if (entry.Tree == &tree && entry.Program != nullptr) {
        Next_ = Next_ + 1 < Entries_.size() ? Next_ + 1 : 0;
        return entry.Program.get();
      }
    }
    return Find(tree, images);
  }

  // While set, every tree is walked: the tests hold the programs' results against the
  // walk's with it.
  static inline bool Off = false;

 private:
  TExpressionProgram* Find(TExpToken& tree, IColumnImages& images);

  struct TEntry {
    const TExpToken* Tree = nullptr;
    std::unique_ptr<TExpressionProgram> Program;
  };
  // Few and asked for in the same order on every row: the entry after the last one
  // found is looked at first.
  std::vector<TEntry> Entries_;
  std::size_t Next_ = 0;
};

struct TQueryRun {
  TQueryRun();
  ~TQueryRun();
  TQueryRun(TQueryRun&&) noexcept;
  TQueryRun& operator=(TQueryRun&&) noexcept;

  // The WHERE placement of this run (TWhereApplier). PostJoinCondition: the parts
  // checked on each candidate row, which no cursor filter answers. PreJoinFiltered and
  // PreJoinCost: filters were put on source cursors before the joins, at that summed
  // cost in bytes.
  std::unique_ptr<TExpToken> PostJoinCondition;
  bool PreJoinFiltered = false;
  uint64_t PreJoinCost = 0;

  // An IN sub-query's answers during the statement around it (sub_query_filter.cpp):
  // the filter of its result and the value it compares with, made on the first test;
  // the count of matching rows of the last test; the values of an integer result
  // column, sorted, read on the first test when they can be held (then no filter is
  // made), and whether the result holds a NULL beside them; whether "Sub-Query
  // Execution" was written.
  TFilter* SubQueryFilter = nullptr;
  TExpToken* SubQueryValue = nullptr;
  int64_t SubQueryMatches = 0;
  bool SubQueryValuesRead = false;
  bool SubQueryValuesHeld = false;
  bool SubQueryHoldsNull = false;
  bool SubQueryPlanWritten = false;
  std::vector<int64_t> SubQueryValues;
  // The same values as bits from SubQueryLowest on, when they lie close enough
  // together; empty otherwise.
  std::vector<uint64_t> SubQueryBits;
  int64_t SubQueryLowest = 0;

  // A lone source table's read lock from the statement's first look at the table to
  // the end of its WHERE set-up: the look and the key seeks of the set-up then take
  // one lock instead of one each.
  std::unique_ptr<TReadLockScope> SetUpReadLock;

  // Made on the run's first tree evaluated over many rows.
  std::unique_ptr<TRunPrograms> Programs;
};

}  // namespace vizara
