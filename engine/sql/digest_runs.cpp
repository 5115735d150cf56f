#include "engine/sql/digest_runs.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace vizara {

namespace {

constexpr int kKindShift = 62;
constexpr uint64_t kNumberMask = (uint64_t{1} << kKindShift) - 1;
// Entries read from a run at a time, and bytes of candidates written at a time.
constexpr std::size_t kReadEntries = 1024;
constexpr std::size_t kStagedBytes = std::size_t{64} << 10;
// A batch holds at least this many entries, so that a small bound still makes runs of
// some length.
constexpr std::size_t kLeastBatchEntries = 256;
// A batch this long is sorted by a byte first (SortBatch).
constexpr std::size_t kLeastRadixEntries = 1024;

}  // namespace

// Reads a run (or the last batch, still in memory) entry by entry.
class TDigestRuns::TRunReader {
 public:
  TRunReader(TSpillFile* file, const TRun& run) : File(file), Next(run.Offset), Left(run.Count) {
    Fill();
  }
  TRunReader(const TEntry* entries, std::size_t count) : Memory(entries), Left(count) {}

  bool Done() const { return Left == 0; }
  const TEntry& Current() const { return Memory != nullptr ? *Memory : Buffer[At]; }
  void Step() {
    --Left;
    if (Memory != nullptr) {
      ++Memory;
      return;
    }
    if (++At == Buffer.size() && Left != 0) Fill();
  }

 private:
  void Fill() {
    const std::size_t count = std::min(Left, kReadEntries);
    Buffer.resize(count);
    File->Read(Next, reinterpret_cast<uint8_t*>(Buffer.data()), count * sizeof(TEntry));
    Next += int64_t(count * sizeof(TEntry));
    At = 0;
  }

  TSpillFile* File = nullptr;
  const TEntry* Memory = nullptr;
  int64_t Next = 0;
  std::size_t Left = 0;
  std::vector<TEntry> Buffer;
  std::size_t At = 0;
};

void TDigestRuns::KeyOf(const uint8_t* image, std::size_t length, TMD5Digest& key) {
  if (length > key.size()) {
    MD5DigestBuffer(image, length, key);
    return;
  }
  key.fill(0);
  if (length != 0) std::memcpy(key.data(), image, length);
}

TDigestRuns::TDigestRuns(const TDataCursor& result, std::size_t batchBytes)
    : BatchEntries(std::max(batchBytes / sizeof(TEntry), kLeastBatchEntries)),
      Runs(result),
      Rows(result) {}

TDigestRuns::~TDigestRuns() = default;

void TDigestRuns::Add(const TMD5Digest& key, TKind kind, uint64_t number) {
  if (Batch.capacity() == 0) Batch.reserve(BatchEntries);
  TEntry entry{0, 0, (uint64_t{kind} << kKindShift) | (number & kNumberMask)};
  std::memcpy(&entry.High, key.data(), sizeof(entry.High));
  std::memcpy(&entry.Low, key.data() + sizeof(entry.High), sizeof(entry.Low));
  Batch.push_back(entry);
  if (Batch.size() >= BatchEntries) WriteRun();
}

void TDigestRuns::AddCandidate(const TRecord& row, const TMD5Digest& key) {
  if (RowSize == 0) RowSize = row.Data.size();
  Staged.insert(Staged.end(), row.Data.begin(), row.Data.begin() + std::ptrdiff_t(RowSize));
  if (Staged.size() >= kStagedBytes) FlushRows();
  Add(key, kCandidate, Candidates++);
}

void TDigestRuns::FlushRows() {
  Rows.Append(Staged.data(), Staged.size());
  Staged.clear();
}

void TDigestRuns::SortBatch(std::vector<TEntry>& batch) {
  if (batch.size() < kLeastRadixEntries) {
    std::sort(batch.begin(), batch.end());
    return;
  }
  const uint64_t first = batch.front().High;
  uint64_t differ = 0;
  for (const TEntry& entry : batch) differ |= entry.High ^ first;
  if (differ == 0) {
    std::sort(batch.begin(), batch.end());
    return;
  }
  // The bits above the highest that differs are the same in every entry: the eight
  // bits from it down order the entries as their first words do.
  const int top = 63 - __builtin_clzll(differ);
  const int shift = top >= 7 ? top - 7 : 0;
  const auto bucketOf = [shift](const TEntry& entry) {
    return std::size_t((entry.High >> shift) & 0xFF);
  };
  std::array<std::size_t, 256> next{};
  for (const TEntry& entry : batch) ++next[bucketOf(entry)];
  std::array<std::size_t, 256> end{};
  std::size_t place = 0;
  for (std::size_t b = 0; b < next.size(); ++b) {
    const std::size_t size = next[b];
    next[b] = place;
    place += size;
    end[b] = place;
  }
  // Each entry is swapped into the next free place of its bucket until every place of
  // a bucket holds one of its own.
  for (std::size_t b = 0; b < next.size(); ++b) {
    while (next[b] < end[b]) {
      TEntry& entry = batch[next[b]];
      const std::size_t home = bucketOf(entry);
      if (home == b) {
        ++next[b];
      } else {
        std::swap(entry, batch[next[home]++]);
      }
    }
  }
  std::size_t from = 0;
  for (const std::size_t to : end) {
    std::sort(batch.begin() + std::ptrdiff_t(from), batch.begin() + std::ptrdiff_t(to));
    from = to;
  }
}

void TDigestRuns::WriteRun() {
  SortBatch(Batch);
  const int64_t offset =
      Runs.Append(reinterpret_cast<const uint8_t*>(Batch.data()), Batch.size() * sizeof(TEntry));
  RunList.push_back(TRun{offset, Batch.size()});
  Batch.clear();
}

void TDigestRuns::Merge(const TEach& each) {
  SortBatch(Batch);
  std::vector<std::unique_ptr<TRunReader>> readers;
  for (const TRun& run : RunList) readers.push_back(std::make_unique<TRunReader>(&Runs, run));
  if (!Batch.empty()) readers.push_back(std::make_unique<TRunReader>(Batch.data(), Batch.size()));
  // The readers' next entries, copied out, in a heap with the least on top: the top is
  // replaced by its reader's next entry and sifted down, one pass an entry, and the
  // entries compared are at hand instead of behind their readers.
  struct THead {
    TEntry Entry;
    std::size_t Reader;
  };
  std::vector<THead> heads;
  heads.reserve(readers.size());
  for (std::size_t i = 0; i < readers.size(); ++i) {
    if (!readers[i]->Done()) heads.push_back(THead{readers[i]->Current(), i});
  }
  const auto siftDown = [&heads](std::size_t at) {
    const std::size_t size = heads.size();
    const THead moving = heads[at];
    for (;;) {
      std::size_t child = 2 * at + 1;
      if (child >= size) break;
      if (child + 1 < size && heads[child + 1].Entry < heads[child].Entry) ++child;
      if (!(heads[child].Entry < moving.Entry)) break;
      heads[at] = heads[child];
      at = child;
    }
    heads[at] = moving;
  };
  for (std::size_t i = heads.size() / 2; i-- > 0;) siftDown(i);
  TEntry value{};
  TMD5Digest key{};
  TValueSoFar before;
  bool started = false;
  while (!heads.empty()) {
    const TEntry entry = heads.front().Entry;
    TRunReader& reader = *readers[heads.front().Reader];
    reader.Step();
    if (!reader.Done()) {
      heads.front().Entry = reader.Current();
    } else {
      heads.front() = heads.back();
      heads.pop_back();
    }
    if (heads.size() > 1) siftDown(0);
    if (!started || !entry.SameKey(value)) {
      value = entry;
      std::memcpy(key.data(), &entry.High, sizeof(entry.High));
      std::memcpy(key.data() + sizeof(entry.High), &entry.Low, sizeof(entry.Low));
      before = TValueSoFar{};
      started = true;
    }
    const auto kind = static_cast<TKind>(entry.Tag >> kKindShift);
    const uint64_t number = entry.Tag & kNumberMask;
    each(key, before, kind, number);
    switch (kind) {
      case kHeld: before.Held = true; break;
      case kMemberRows: before.MemberRows += int64_t(number); break;
      case kResultRow: ++before.ResultRows; break;
      case kCandidate: ++before.Candidates; break;
    }
  }
  readers.clear();
  std::vector<TEntry>().swap(Batch);
  RunList.clear();
  Runs.Close();
}

void TDigestRuns::ForEachCandidate(const std::vector<bool>& marked, bool all, TRecord& row,
                                   const std::function<bool(TRecord& row, bool marked)>& each) {
  if (Candidates == 0) return;
  FlushRows();
  std::vector<uint8_t>().swap(Staged);
  const auto isMarked = [&marked](std::size_t k) { return k < marked.size() && marked[k]; };
  const std::size_t perRead = std::max<std::size_t>(kStagedBytes / RowSize, 1);
  std::vector<uint8_t> buffer;
  for (std::size_t first = 0; first < Candidates; first += perRead) {
    const std::size_t count = std::min(perRead, Candidates - first);
    bool wanted = all;
    for (std::size_t k = first; k < first + count && !wanted; ++k) wanted = isMarked(k);
    if (!wanted) continue;
    buffer.resize(count * RowSize);
    Rows.Read(int64_t(first * RowSize), buffer.data(), buffer.size());
    for (std::size_t k = 0; k < count; ++k) {
      const bool mark = isMarked(first + k);
      if (!mark && !all) continue;
      std::memcpy(row.Data.data(), buffer.data() + k * RowSize, std::min(RowSize, row.Data.size()));
      if (!each(row, mark)) {
        Rows.Close();
        return;
      }
    }
  }
  Rows.Close();
}

}  // namespace vizara
