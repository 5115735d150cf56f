// TGroupMemory: the groups of a grouped SELECT, held in memory while the candidate rows
// go by, so that a row costs a hash look-up instead of a search of the result table's
// index and a change of its record.
//
// Groups are found by the bytes of the result's "GroupBy" index key, which is how the
// index itself tells groups apart; they are written to the result table once, in the
// order they first appeared, so that their records get the same record IDs (and ties
// of the result order the same order) as when each group went to the table as soon as
// it appeared.
//
// The groups lie in one block of fixed-size chunks, each group a record image followed
// by its key bytes, numbered in the order they appeared; an open-addressing table of
// group numbers finds them. A group costs its record and key bytes and a few bytes of
// table, with no allocation of its own.
//
// Above a memory bound the holder is full: the caller writes the groups out and goes
// on through the result table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_file.h"
#include "engine/cursor/index_keys.h"
#include "engine/sql/entry_block.h"

namespace vizara {

class TDataCursor;
class TDataQuery;

class TGroupMemory {
 public:
  explicit TGroupMemory(TDataCursor& result);
  ~TGroupMemory();
  TGroupMemory(const TGroupMemory&) = delete;
  TGroupMemory& operator=(const TGroupMemory&) = delete;

  // Groups can be told apart by their key bytes: the result is a local table without
  // BLOB columns, and its group key holds no text compared under a locale.
  static bool CanHoldGroups(TDataQuery& query, TDataCursor& result);

  // The held group of the row's key (built on the result's current index), or nullptr
  // after taking a copy of the row as a new group. The group comes in a record of the
  // holder's own, which stays valid, and whose changes are kept, until the next call.
  TRecord* FindOrAdd(const TRecord& row);
  // Appends the held groups to the result table in the order they appeared and
  // forgets them, giving their memory back as it goes; finish (when given) sees each
  // group just before it is appended. The result's primary key ends with the record
  // ID each append hands out, so no key can be there already and the unique checks
  // are skipped.
  void WriteGroups(const std::function<void(TRecord& group)>& finish = {});

  bool Full() const { return Bytes > Limit(); }
  void Clear();

  // The memory bound in bytes; tests lower it to reach the path beyond it.
  static std::size_t Limit();
  static void SetLimit(std::size_t bytes);

 private:
  // Writes the record handed out back to its group.
  void PutBackCurrent();

  TDataCursor& Result;
  // Groups: a record image followed by the key bytes.
  TEntryBlock Groups;
  std::size_t RecordSize = 0;
  // The record FindOrAdd hands out, and the group it holds.
  static constexpr std::size_t kNoGroup = SIZE_MAX;
  std::unique_ptr<TRecord> Current;
  std::size_t CurrentGroup = kNoGroup;
  std::array<uint8_t, kKeyBufferSize> KeyBytes{};
  std::size_t Bytes = 0;
};

}  // namespace vizara
