// TRowImages: rows of one result table held by the bytes their record hash is computed
// over (TDataCursor::RecordHashImage), each with a count. Two rows are the same row
// exactly when those bytes are, which is when their record hashes are: a set operation
// compares its rows here without working out a hash for each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/core/data_file.h"
#include "engine/sql/entry_block.h"

namespace vizara {

class TDataCursor;

class TRowImages {
 public:
  static constexpr std::size_t kNone = TEntryBlock::kNone;

  explicit TRowImages(TDataCursor& result);

  // The entry of the row; when there was none, a new one with the count 0, and added
  // is set.
  std::size_t FindOrAdd(const TRecord& row, bool& added);
  // The entry of the row, or kNone.
  std::size_t Find(const TRecord& row);
  int64_t Count(std::size_t entry) const;
  void SetCount(std::size_t entry, int64_t count);
  std::size_t Bytes() const { return Block.Bytes(); }

 private:
  const uint8_t* Image(const TRecord& row, std::size_t& length, uint64_t& hash);

  TDataCursor& Result;
  TEntryBlock Block;
  std::vector<uint8_t> Scratch;
};

}  // namespace vizara
