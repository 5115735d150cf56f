#include "engine/sql/distinct_rows.h"

#include <vector>

#include "engine/cursor/data_cursor.h"

namespace vizara {

TDistinctRows::TDistinctRows(TDataCursor& result)
    : Result(result), Bound(TRowImages::Bound()), Held(std::make_unique<TRowImages>(result, false)) {}

TDistinctRows::~TDistinctRows() = default;

bool TDistinctRows::Add(TRecord& row) {
  TMD5Digest hash{};
  if (Runs == nullptr) {
    // A row met before costs no hash: only a row kept gets one.
    bool added = false;
    Held->FindOrAdd(row, added, &hash);
    if (!added) return false;
    TDataCursor::SetRecordHash(row, hash);
    if (Held->Bytes() > Bound) Spill();
    return true;
  }
  Result.ComputeRecordHash(row, hash);
  TDataCursor::SetRecordHash(row, hash);
  Runs->AddCandidate(row, hash);
  return false;
}

void TDistinctRows::Spill() {
  Runs = std::make_unique<TDigestRuns>(Result, Bound);
  Held->Drain([this](const TMD5Digest& hash, int64_t) { Runs->Add(hash, TDigestRuns::kHeld, 0); });
  Held.reset();
}

void TDistinctRows::Finish(TRecord& row, const std::function<bool(TRecord& row)>& each) {
  Held.reset();
  if (Runs == nullptr) return;
  std::vector<bool> fresh(Runs->CandidateCount(), false);
  Runs->Merge([&fresh](const TDigestRuns::TValueSoFar& before, TDigestRuns::TKind kind,
                       uint64_t number) {
    if (kind == TDigestRuns::kCandidate && !before.Held && before.Candidates == 0) {
      fresh[number] = true;
    }
  });
  Runs->ForEachCandidate(fresh, false, row, [&each](TRecord& candidate, bool) { return each(candidate); });
  Runs.reset();
}

}  // namespace vizara
