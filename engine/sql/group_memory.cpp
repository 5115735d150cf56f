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

// What the hash tables add to each entry besides its key and record.
constexpr std::size_t kEntryOverhead = 96;

}  // namespace

std::size_t TGroupMemory::Limit() { return MemoryLimit.load(std::memory_order_relaxed); }

void TGroupMemory::SetLimit(std::size_t bytes) {
  MemoryLimit.store(bytes, std::memory_order_relaxed);
}

std::size_t TGroupMemory::THashOfDigest::operator()(const TMD5Digest& digest) const {
  std::size_t value = 0;
  std::memcpy(&value, digest.data(), std::min(sizeof(value), digest.size()));
  return value;
}

TGroupMemory::TGroupMemory(TDataCursor& result) : Result(result) {}

bool TGroupMemory::CanHoldDistinct(TDataCursor& result) { return !result.RemoteSession; }

bool TGroupMemory::CanHoldGroups(TDataQuery& query, TDataCursor& result) {
  if (result.RemoteSession || result.GetBlobFieldCount() != 0) return false;
  if (result.GetLocaleID() == 0) return true;
  // Under a locale, text keys of different bytes can still be the same key.
  for (const auto& item : query.GroupByItems) {
    if (result.GetFieldDef(item->ColumnNumber).DataType == kTypeString) return false;
  }
  return true;
}

TRecord* TGroupMemory::FindOrAdd(const TRecord& row) {
  const std::size_t length = std::min<std::size_t>(Result.GetKeyLength(), KeyBytes.size());
  Result.BuildKey(row.Data.data(), KeyBytes.data());
  Key.assign(reinterpret_cast<const char*>(KeyBytes.data()), length);
  const auto [place, added] = Index.try_emplace(Key, Groups.size());
  if (!added) return Groups[place->second].get();
  std::unique_ptr<TRecord> group = Result.MakeRecordBuffer();
  std::copy_n(row.Data.begin(), std::min(row.Data.size(), group->Data.size()),
              group->Data.begin());
  Bytes += group->Data.size() + length + kEntryOverhead;
  Groups.push_back(std::move(group));
  return nullptr;
}

void TGroupMemory::WriteGroups() {
  for (const std::unique_ptr<TRecord>& group : Groups) {
    Result.AppendRecord(*group, false, true, true, true, false);
  }
  Clear();
}

bool TGroupMemory::AddHash(const TMD5Digest& hash) {
  const bool added = Hashes.insert(hash).second;
  if (added) Bytes += hash.size() + kEntryOverhead;
  return added;
}

void TGroupMemory::Clear() {
  // Swapped out, so that the memory goes back at once.
  std::unordered_map<std::string, std::size_t>().swap(Index);
  std::vector<std::unique_ptr<TRecord>>().swap(Groups);
  std::unordered_set<TMD5Digest, THashOfDigest>().swap(Hashes);
  Bytes = 0;
}

}  // namespace vizara
