#include "engine/sql/group_memory.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "engine/core/data_types.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/index_keys.h"
#include "engine/sql/data_query.h"

namespace vizara {

namespace {

// Bytes of groups and kept rows held in memory for one statement, like the rows a join
// holds.
std::atomic<std::size_t> MemoryLimit{std::size_t{64} << 20};

}  // namespace

std::size_t TGroupMemory::Limit() { return MemoryLimit.load(std::memory_order_relaxed); }

void TGroupMemory::SetLimit(std::size_t bytes) {
  MemoryLimit.store(bytes, std::memory_order_relaxed);
}

TGroupMemory::TGroupMemory(TDataCursor& result) : Result(result) {}

TGroupMemory::~TGroupMemory() = default;

bool TGroupMemory::CanHoldGroups(TDataQuery& query, TDataCursor& result) {
  if (result.RemoteSession || result.GetBlobFieldCount() != 0) return false;
  if (result.GetLocaleID() == 0) return true;
  // Under a locale, text keys of different bytes can still be the same key.
  for (const uint16_t number : query.Prepared.GroupByColumns) {
    if (result.GetFieldDef(number).DataType == kTypeString) return false;
  }
  return true;
}

// ---- Groups ----

void TGroupMemory::PutBackCurrent() {
  if (CurrentGroup == kNoGroup) return;
  std::memcpy(Groups.At(CurrentGroup), Current->Data.data(), RecordSize);
}

TRecord* TGroupMemory::FindOrAdd(const TRecord& row) {
  const std::size_t keySize = std::min<std::size_t>(Result.GetKeyLength(), KeyBytes.size());
  if (!Groups.Started()) {
    Current = Result.MakeRecordBuffer();
    RecordSize = Current->Data.size();
    Groups.Start(RecordSize + keySize, RecordSize, keySize);
    CurrentGroup = kNoGroup;
  }
  Result.BuildKey(row.Data.data(), KeyBytes.data());
  const uint64_t hash = TEntryBlock::HashBytes(KeyBytes.data(), keySize);
  bool added = false;
  const std::size_t number = Groups.FindOrAdd(KeyBytes.data(), hash, added);
  if (!added) {
    if (number != CurrentGroup) {
      PutBackCurrent();
      std::memcpy(Current->Data.data(), Groups.At(number), RecordSize);
      CurrentGroup = number;
    }
    return Current.get();
  }
  // A new group: the row's image (a fresh record's bytes where the row is shorter).
  // The record handed out last stays its group's.
  uint8_t* place = Groups.At(number);
  const std::size_t copied = std::min(row.Data.size(), RecordSize);
  std::memcpy(place, row.Data.data(), copied);
  if (copied < RecordSize) {
    const std::unique_ptr<TRecord> blank = Result.MakeRecordBuffer();
    std::memcpy(place + copied, blank->Data.data() + copied, RecordSize - copied);
  }
  Bytes = Groups.Bytes();
  return nullptr;
}

void TGroupMemory::WriteGroups(const std::function<void(TRecord& group)>& finish) {
  if (Groups.Started()) {
    PutBackCurrent();
    CurrentGroup = kNoGroup;
    Groups.DropTable();
    for (std::size_t number = 0; number < Groups.Count(); ++number) {
      std::memcpy(Current->Data.data(), Groups.At(number), RecordSize);
      if (finish) finish(*Current);
      Result.AppendRecord(*Current, false, true, true, true, false);
      Groups.Done(number);
    }
  }
  Clear();
}

void TGroupMemory::Clear() {
  Groups.Clear();
  Current.reset();
  CurrentGroup = kNoGroup;
  Bytes = 0;
}

}  // namespace vizara
