#include "engine/sql/limited_rows.h"

#include "engine/cursor/data_cursor.h"
#include "engine/sql/data_query.h"
#include "engine/sql/result_rows.h"

namespace vizara {

namespace {

constexpr uint8_t kPrimarySlot = 0;

}  // namespace

TLimitedRows::TLimitedRows(TDataQuery& query, TResultRows& rows, TRecord& found, int32_t limit,
                           bool probe)
    : Result(*query.ResultCursor), Found(found), Limit(limit) {
  if (probe && limit > 0) {
    Probe = std::make_unique<TOrderProbe>(query, rows);
    if (!Probe->Usable()) Probe.reset();
  }
}

TLimitedRows::~TLimitedRows() = default;

bool TLimitedRows::Full() {
  if (Result.IndexSlot != kPrimarySlot || Result.GetRecordCount() < Limit) return false;
  if (LastKeyKnown) return true;
  Result.SetToEnd();
  if (Result.GetPriorRecord(&Found) != 0) return false;
  LastKey.assign(Result.GetKeyLength(), 0);
  Result.BuildKey(Found.Data.data(), LastKey.data());
  LastKeyKnown = true;
  return true;
}

bool TLimitedRows::Admits(const TRecord& row) {
  // A full result drops a row that sorts after its last one without appending it
  // first: appended, that row would be the one the trim deletes again.
  if (Limit == 0) return false;
  if (!Full()) return true;
  const std::size_t length = Result.GetKeyLength();
  CandidateKey.assign(length, 0);
  Result.BuildKey(row.Data.data(), CandidateKey.data());
  return Result.CompareKeys(CandidateKey.data(), LastKey.data(), uint16_t(length)) <= 0;
}

void TLimitedRows::Appended(const TTrimmed& trimmed) {
  LastKeyKnown = false;
  if (Result.GetRecordCount() > Limit) Trim(Result, Found, Limit, trimmed);
}

bool TLimitedRows::PassesOver() {
  // The test Admits makes, on a row of the ORDER BY columns alone: the key it builds
  // is the key the whole row would have.
  if (Probe == nullptr || !Full()) return false;
  if (ProbeKeys == nullptr) {
    ProbeKeys = Result.SharedKeyDescription();
    ProbeContext = &Result.Context();
  }
  const std::size_t length = Result.GetKeyLength();
  // The first ORDER BY column tells most candidates apart from the last row alone.
  if (ProbeKeys->KeyLength != 0 && Result.Table != nullptr && LastKey.size() >= length) {
    const int lead = Probe->CompareLead(*ProbeKeys, LastKey.data(), *ProbeContext);
    if (lead != 0) return lead > 0;
  }
  if (ProbeRow == nullptr) ProbeRow = Result.MakeRecordBuffer();
  Result.InitRecord(*ProbeRow);
  Probe->Build(*ProbeRow);
  CandidateKey.assign(length, 0);
  if (ProbeKeys->KeyLength == 0 || Result.Table == nullptr) {
    Result.BuildKey(ProbeRow->Data.data(), CandidateKey.data());
    return Result.CompareKeys(CandidateKey.data(), LastKey.data(), uint16_t(length)) > 0;
  }
  BuildKey(*ProbeKeys, ProbeRow->Data.data(), int32_t(Result.GetPhysicalRecordSize()),
           CandidateKey.data(), *ProbeContext);
  return CompareKeys(*ProbeKeys, CandidateKey.data(), LastKey.data(), int32_t(length)) > 0;
}

void TLimitedRows::Trim(TDataCursor& result, TRecord& found, int32_t limit,
                        const TTrimmed& trimmed) {
  if (limit < 0) return;
  const uint8_t slot = result.IndexSlot;
  if (slot != kPrimarySlot) result.SwitchToIndex(kPrimarySlot);
  while (result.GetRecordCount() > limit) {
    result.SetToEnd();
    if (result.GetPriorRecord(&found) != 0) break;
    if (trimmed) trimmed(found);
    result.DeleteRecord(found, false);
  }
  if (slot != kPrimarySlot) result.SwitchToIndex(slot);
}

}  // namespace vizara
