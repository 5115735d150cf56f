// TRowImages: rows of one result table held by the bytes their record hash is computed
// over (TDataCursor::RecordHashImage), each with a count. Two rows are the same row
// exactly when those bytes are, which is when their record hashes are: DISTINCT and the
// set operations compare their rows here without working out a hash for each.
//
// Where the rows held pass half the holders' bound (Bound) and a row's bytes are longer
// than its record hash, the rows are held by their record hashes from then on, as the
// result table's own indexes tell rows apart. Past the bound itself the holder's owner
// turns the rows into runs (Drain, TDigestRuns).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/core/data_file.h"
#include "engine/core/md5.h"
#include "engine/sql/entry_block.h"
#include "engine/sql/hash_image.h"

namespace vizara {

class TDataCursor;

class TRowImages {
 public:
  static constexpr std::size_t kNone = TEntryBlock::kNone;

  // counted: each row held has a count (Count, SetCount). compact: the rows are found
  // through the compact table (TEntryBlock), which holds more of them within the bound
  // and hashes them again as it grows. hashed: every row added has its record hash
  // worked out (FindOrAdd is given hash), so a row held by its bytes keeps that hash
  // beside them, and the turn to hashes (and Drain) take it instead of working it out
  // again.
  TRowImages(TDataCursor& result, bool counted, bool compact = false, bool hashed = false);

  // The entry of the row; when there was none, a new one (with the count 0), and added
  // is set, and hash (when given) gets the row's record hash.
  std::size_t FindOrAdd(const TRecord& row, bool& added, TMD5Digest* hash = nullptr);
  // The entry of the row, or kNone.
  std::size_t Find(const TRecord& row);
  // Find for a row whose record hash is known: a holder of hashes takes it instead of
  // working it out again.
  std::size_t Find(const TRecord& row, const TMD5Digest& hash);
  int64_t Count(std::size_t entry) const;
  // The rows held.
  std::size_t Count() const { return Block.Count(); }
  void SetCount(std::size_t entry, int64_t count);
  // The bytes held, and those the next new row would take to grow the table: a holder
  // that keeps this within its bound keeps its memory within it.
  std::size_t Bytes() const { return Block.PeakBytes(); }
  // Calls each on the key of every row held (TDigestRuns::KeyOf), with its count (0
  // when not counted), in the order the rows came, and forgets the rows as it goes.
  void Drain(const std::function<void(const TMD5Digest& key, int64_t count)>& each);

  // The bytes of rows a DISTINCT or a set operation holds in memory before it sets
  // them aside in runs (TDigestRuns): what a table's index buffers may take (at least
  // 1 MB), as the result's index would hold them, and no more than the statement's
  // memory bound (TGroupMemory::Limit).
  static std::size_t Bound();

 private:
  // The bytes the row is held by (its image, or its record hash), with their hash.
  const uint8_t* KeyOf(const TRecord& row, uint64_t& hash);
  // Holds the rows by their record hashes from now on.
  void TurnToHashes();
  // The record hash of the entry's row: the one kept beside its bytes, else worked out.
  void DigestOf(const uint8_t* entry, TMD5Digest& digest) const;

  THashImage Images;
  const std::size_t CountSize;
  // The bytes held by images past which the rows are held by their hashes.
  const std::size_t TurnAt;
  TEntryBlock Block;
  std::size_t ImageLength = 0;
  bool Hashes = false;
  const bool Compact;
  const bool KeepsHashes;
  // Whether the entries held by images keep their rows' record hashes after the bytes.
  bool DigestsKept = false;
  // The image of the row last asked for, and its record hash (valid while Hashed).
  const uint8_t* Image = nullptr;
  TMD5Digest Digest{};
  bool Hashed = false;
};

}  // namespace vizara
