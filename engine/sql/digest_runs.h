// TDigestRuns: rows of a DISTINCT or a set operation told apart by their record hashes
// once they no longer fit in memory. Each row leaves an entry (its key, KeyOf, and a
// tag) in a batch; a full batch is sorted and written as a run to a temporary file
// beside the result (TSpillFile), so that memory holds one batch whatever the number
// of rows. Merge then reads the runs together in the order of their hashes, and so
// meets the entries of one value one after another, in the order of their tags:
//   kHeld         the value is in the result already and has been dealt with (the
//                 rows held in memory when the memory bound was reached);
//   kMemberRows   a member of a set operation has this many rows of the value;
//   kResultRow    a row of the result, by its place in the file (places grow in the
//                 order the rows came);
//   kCandidate    a row that would go to the result if new, set aside here whole and
//                 numbered in the order it came, so that the rows that go are added
//                 later in that order (ForEachCandidate), with the record IDs they
//                 would have got as they came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/core/data_file.h"
#include "engine/core/md5.h"
#include "engine/cursor/spill_file.h"

namespace vizara {

class TDataCursor;

class TDigestRuns {
 public:
  enum TKind : uint8_t { kHeld = 0, kMemberRows = 1, kResultRow = 2, kCandidate = 3 };

  // The value's entries met before the one handed to Merge's callback.
  struct TValueSoFar {
    bool Held = false;
    int64_t MemberRows = 0;
    int64_t ResultRows = 0;
    int64_t Candidates = 0;
  };

  // The key a row is told apart by: the bytes its record hash is computed over where
  // they are no longer than a hash (every row of a table has as many), else that hash.
  static void KeyOf(const uint8_t* image, std::size_t length, TMD5Digest& key);

  // batchBytes: the entries held in memory before a run is written.
  TDigestRuns(const TDataCursor& result, std::size_t batchBytes);
  ~TDigestRuns();
  TDigestRuns(const TDigestRuns&) = delete;
  TDigestRuns& operator=(const TDigestRuns&) = delete;

  // number: the count of kMemberRows, the place of kResultRow.
  void Add(const TMD5Digest& key, TKind kind, uint64_t number);
  // Sets the row's bytes aside as the next candidate.
  void AddCandidate(const TRecord& row, const TMD5Digest& key);
  std::size_t CandidateCount() const { return Candidates; }

  // Calls each on every entry, value by value, with what came before it of its value;
  // the entries are done with.
  using TEach = std::function<void(const TMD5Digest& key, const TValueSoFar& before, TKind kind,
                                   uint64_t number)>;
  void Merge(const TEach& each);
  // Calls each on the candidates marked (every candidate, with its mark, when all), in
  // the order they came, in the record given (a record of the result); stops when each
  // returns False. The candidates are done with.
  void ForEachCandidate(const std::vector<bool>& marked, bool all, TRecord& row,
                        const std::function<bool(TRecord& row, bool marked)>& each);

 private:
  // The key as two words, compared as numbers: any order of the keys serves, as long
  // as every run has the same.
  struct TEntry {
    uint64_t High;
    uint64_t Low;
    uint64_t Tag;
    bool operator<(const TEntry& other) const {
      if (High != other.High) return High < other.High;
      if (Low != other.Low) return Low < other.Low;
      return Tag < other.Tag;
    }
    bool SameKey(const TEntry& other) const { return High == other.High && Low == other.Low; }
  };
  struct TRun {
    int64_t Offset = 0;
    std::size_t Count = 0;
  };
  class TRunReader;
  // Sorts a batch: by a byte of the first word's highest bits that differ, in place,
  // then each byte's entries by the whole entry.
  static void SortBatch(std::vector<TEntry>& batch);
  void WriteRun();
  void FlushRows();

  std::size_t BatchEntries;
  std::vector<TEntry> Batch;
  TSpillFile Runs;
  std::vector<TRun> RunList;
  // The candidates' bytes, staged before they go to their file.
  TSpillFile Rows;
  std::vector<uint8_t> Staged;
  std::size_t RowSize = 0;
  std::size_t Candidates = 0;
};

}  // namespace vizara
