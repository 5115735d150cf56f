#include "engine/sql/distinct_rows.h"

#include <vector>

#include "engine/cursor/data_cursor.h"

namespace vizara {

TDistinctRows::TDistinctRows(TDataCursor& result)
    : Result(result),
      Bound(TRowImages::Bound()),
      Held(std::make_unique<TRowImages>(result, false)) {}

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
  std::size_t length = 0;
  static constexpr uint8_t kNoBytes = 0;
  const uint8_t* image = Result.RecordHashImage(row, Scratch, length);
  if (image == nullptr) image = &kNoBytes;
  MD5DigestBuffer(image, length, hash);
  TDataCursor::SetRecordHash(row, hash);
  TMD5Digest key = hash;
  if (length <= key.size()) TDigestRuns::KeyOf(image, length, key);
  Runs->AddCandidate(row, key);
  return false;
}

void TDistinctRows::Spill() {
  Runs = std::make_unique<TDigestRuns>(Result, Bound);
  Held->Drain([this](const TMD5Digest& key, int64_t) { Runs->Add(key, TDigestRuns::kHeld, 0); });
  Held.reset();
}

void TDistinctRows::Finish(TRecord& row, const std::function<bool(TRecord& row)>& each) {
  Held.reset();
  if (Runs == nullptr) return;
  std::vector<bool> fresh(Runs->CandidateCount(), false);
  Runs->Merge([&fresh](const TMD5Digest&, const TDigestRuns::TValueSoFar& before,
                       TDigestRuns::TKind kind, uint64_t number) {
    if (kind == TDigestRuns::kCandidate && !before.Held && before.Candidates == 0) {
      fresh[number] = true;
    }
  });
  Runs->ForEachCandidate(fresh, false, row,
                         [&each](TRecord& candidate, bool) { return each(candidate); });
  Runs.reset();
}

}  // namespace vizara
