#include "engine/sql/distinct_rows.h"

#include <vector>

#include "engine/cursor/data_cursor.h"

namespace vizara {

// The rows are held through the compact table: a DISTINCT of many different rows
// holds nearly twice as many of them within the bound before it sets rows aside.
TDistinctRows::TDistinctRows(TDataCursor& result)
    : Result(result),
      Images(result),
      Bound(TRowImages::Bound()),
      Held(std::make_unique<TRowImages>(result, false, true, true)) {}

TDistinctRows::~TDistinctRows() = default;

bool TDistinctRows::Add(TRecord& row) {
  TMD5Digest hash{};
  ++Met;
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
  const uint8_t* image = Images.Of(row, length);
  if (image == nullptr) image = &kNoBytes;
  MD5DigestBuffer(image, length, hash);
  // A row of a value held before the bound was reached is dropped as it comes.
  if (Held != nullptr && Held->Find(row, hash) != TRowImages::kNone) return false;
  TDataCursor::SetRecordHash(row, hash);
  TMD5Digest key = hash;
  if (length <= key.size()) TDigestRuns::KeyOf(image, length, key);
  Runs->AddCandidate(row, key);
  return false;
}

void TDistinctRows::Spill() {
  Runs = std::make_unique<TDigestRuns>(Result, Bound);
  // A look-up of each row to come among those held costs about a third of what an
  // entry of the runs costs in its sort and merge: the rows held stay while the rows
  // to come are fewer than twice as many, and go into the runs otherwise (or when how
  // many come is not known).
  const int64_t toCome = Expected >= 0 ? Expected - Met : -1;
  if (toCome >= 0 && toCome <= 2 * int64_t(Held->Count())) return;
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

TRowsInResult::TRowsInResult(TDataCursor& result)
    : Result(result),
      Bound(TRowImages::Bound()),
      Rows(std::make_unique<TRowImages>(result, true)) {}

TRowsInResult::~TRowsInResult() = default;

bool TRowsInResult::Holds(const TRecord& row) {
  const std::size_t entry = Rows->Find(row);
  return entry != TRowImages::kNone && Rows->Count(entry) > 0;
}

void TRowsInResult::Entered(const TRecord& row) {
  bool added = false;
  Rows->SetCount(Rows->FindOrAdd(row, added), 1);
}

void TRowsInResult::Left(const TRecord& row) {
  const std::size_t entry = Rows->Find(row);
  if (entry != TRowImages::kNone) Rows->SetCount(entry, 0);
}

bool TRowsInResult::Full() {
  if (Over) return true;
  if (Rows->Bytes() <= Bound) return false;
  // The values gone again are let go: the rows of the result are taken in anew.
  Rows = std::make_unique<TRowImages>(Result, true);
  const std::unique_ptr<TRecord> row = Result.MakeRecordBuffer();
  Result.SetToBegin();
  while (Result.GetNextRecord(row.get()) == 0) {
    if (TDataCursor::GetRecordState(*row) == 0) Entered(*row);
  }
  Over = Rows->Bytes() > Bound;
  if (Over) Rows.reset();
  return Over;
}

}  // namespace vizara
