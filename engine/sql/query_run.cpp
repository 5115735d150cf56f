/*
 * Defines the special members of the run state where the types behind its unique_ptr members are
 * included, and looks up or adds the per-tree programs when the quick check in Of misses.
 */
#include "engine/sql/query_run.h"

#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_program.h"

namespace vizara {

TQueryRun::TQueryRun() = default;
TQueryRun::~TQueryRun() = default;
TQueryRun::TQueryRun(TQueryRun&&) noexcept = default;
TQueryRun& TQueryRun::operator=(TQueryRun&&) noexcept = default;

TRunPrograms::TRunPrograms() = default;
TRunPrograms::~TRunPrograms() = default;
TRunPrograms::TRunPrograms(TRunPrograms&&) noexcept = default;
TRunPrograms& TRunPrograms::operator=(TRunPrograms&&) noexcept = default;

TExpressionProgram* TRunPrograms::Find(TExpToken& tree, IColumnImages& images) {
  const std::size_t count = Entries_.size();
  for (std::size_t k = 0; k < count; ++k) {
    // The scan starts at Next_ and wraps: with three entries and Next_ at 2 it looks at 2, 0, 1.
    const std::size_t at = Next_ + k < count ? Next_ + k : Next_ + k - count;
    TEntry& entry = Entries_[at];
    if (entry.Tree != &tree) continue;
    Next_ = at + 1 < count ? at + 1 : 0;
    if (entry.Program == nullptr) {
      entry.Program = std::make_unique<TExpressionProgram>(tree, &images);
    }
    return entry.Program.get();
  }
  // Next_ goes to 0, where the next row's first request looks.
  Entries_.push_back({&tree, nullptr});
  Next_ = 0;
  return nullptr;
}

}  // namespace vizara
