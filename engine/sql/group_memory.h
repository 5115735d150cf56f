// TGroupMemory: the groups of a grouped SELECT, and the rows a DISTINCT has already
// kept, held in memory while the candidate rows go by, so that a row costs a hash
// look-up instead of a search of the result table's index and a change of its record.
//
// Groups are found by the bytes of the result's "GroupBy" index key, which is how the
// index itself tells groups apart; they are written to the result table once, in the
// order they first appeared, so that their records get the same record IDs (and ties
// of the result order the same order) as when each group went to the table as soon as
// it appeared. DISTINCT rows are told apart by the same record hash the "Distinct"
// index holds; the rows themselves go to the table as they come.
//
// Above a memory bound the holder is full: the caller writes the groups out and goes
// on through the result table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/core/data_file.h"
#include "engine/core/md5.h"
#include "engine/cursor/index_keys.h"

namespace vizara {

class TDataCursor;
class TDataQuery;

class TGroupMemory {
 public:
  explicit TGroupMemory(TDataCursor& result);

  // Groups can be told apart by their key bytes: the result is a local table without
  // BLOB columns, and its group key holds no text compared under a locale.
  static bool CanHoldGroups(TDataQuery& query, TDataCursor& result);
  static bool CanHoldDistinct(TDataCursor& result);

  // The held group of the row's key (built on the result's current index), or nullptr
  // after taking a copy of the row as a new group.
  TRecord* FindOrAdd(const TRecord& row);
  // The held groups, in the order they appeared.
  const std::vector<std::unique_ptr<TRecord>>& GetGroups() const { return Groups; }
  // Appends the held groups to the result table in the order they appeared and
  // forgets them. The result's primary key ends with the record ID each append
  // hands out, so no key can be there already and the unique checks are skipped.
  void WriteGroups();

  // True when the hash was not held yet (and is now).
  bool AddHash(const TMD5Digest& hash);

  bool Full() const { return Bytes > Limit(); }
  void Clear();

  // The memory bound in bytes; tests lower it to reach the path beyond it.
  static std::size_t Limit();
  static void SetLimit(std::size_t bytes);

 private:
  struct THashOfDigest {
    std::size_t operator()(const TMD5Digest& digest) const;
  };

  TDataCursor& Result;
  std::unordered_map<std::string, std::size_t> Index;
  std::vector<std::unique_ptr<TRecord>> Groups;
  std::unordered_set<TMD5Digest, THashOfDigest> Hashes;
  std::array<uint8_t, kKeyBufferSize> KeyBytes{};
  std::string Key;
  std::size_t Bytes = 0;
};

}  // namespace vizara
