#include "engine/sql/row_images.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "engine/core/data_engine.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/digest_runs.h"
#include "engine/sql/group_memory.h"

namespace vizara {

namespace {

// Each entry: its count (when counted), then the bytes the row is held by.
constexpr std::size_t kCountSize = sizeof(int64_t);

int64_t CountAt(const TEntryBlock& block, std::size_t entry) {
  int64_t count = 0;
  std::memcpy(&count, block.At(entry), kCountSize);
  return count;
}

void SetCountAt(TEntryBlock& block, std::size_t entry, int64_t count) {
  std::memcpy(block.At(entry), &count, kCountSize);
}

// A record hash is spread evenly: its first bytes serve as the table's hash.
uint64_t HashOfDigestBytes(const uint8_t* bytes, std::size_t) {
  uint64_t value = 0;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

uint64_t HashOfDigest(const TMD5Digest& digest) { return HashOfDigestBytes(digest.data(), 0); }

// Long rows are held by their bytes while they take no more than half the bound: a
// DISTINCT of few values, or a set operation of small results, saves the hash of each
// row met again; many different rows are held more cheaply by their hashes, as the
// result's index would hold them.
std::size_t TurnBytes() { return TRowImages::Bound() / 2; }

}  // namespace

TRowImages::TRowImages(TDataCursor& result, bool counted, bool compact, bool hashed)
    : Images(result),
      CountSize(counted ? kCountSize : 0),
      TurnAt(TurnBytes()),
      Compact(compact),
      KeepsHashes(hashed) {}

const uint8_t* TRowImages::KeyOf(const TRecord& row, uint64_t& hash) {
  static constexpr uint8_t kNoBytes = 0;
  std::size_t length = 0;
  Image = Images.Of(row, length);
  if (Image == nullptr) Image = &kNoBytes;
  Hashed = false;
  // Every row of the table has an image of the same length.
  if (!Block.Started()) {
    ImageLength = length;
    // Only bytes longer than a hash are ever turned into one.
    DigestsKept = KeepsHashes && length > Digest.size();
    Block.Start(CountSize + length + (DigestsKept ? Digest.size() : 0), CountSize, length,
                Compact ? &TEntryBlock::HashBytes : nullptr);
  }
  if (!Hashes) {
    hash = TEntryBlock::HashBytes(Image, length);
    return Image;
  }
  MD5DigestBuffer(Image, length, Digest);
  Hashed = true;
  hash = HashOfDigest(Digest);
  return Digest.data();
}

std::size_t TRowImages::FindOrAdd(const TRecord& row, bool& added, TMD5Digest* hash) {
  uint64_t keyHash = 0;
  const uint8_t* key = KeyOf(row, keyHash);
  std::size_t entry = Block.FindOrAdd(key, keyHash, added);
  if (!added) return entry;
  if (CountSize != 0) SetCount(entry, 0);
  if (hash != nullptr || DigestsKept) {
    if (!Hashed) {
      MD5DigestBuffer(Image, ImageLength, Digest);
      Hashed = true;
    }
    if (hash != nullptr) *hash = Digest;
    if (DigestsKept) {
      std::memcpy(Block.At(entry) + CountSize + ImageLength, Digest.data(), Digest.size());
    }
  }
  if (!Hashes && ImageLength > Digest.size() && Block.Bytes() > TurnAt) {
    TurnToHashes();
    if (!Hashed) {
      MD5DigestBuffer(Image, ImageLength, Digest);
      Hashed = true;
    }
    entry = Block.Find(Digest.data(), HashOfDigest(Digest));
  }
  return entry;
}

std::size_t TRowImages::Find(const TRecord& row) {
  if (!Block.Started()) return kNone;
  uint64_t hash = 0;
  const uint8_t* key = KeyOf(row, hash);
  return Block.Find(key, hash);
}

std::size_t TRowImages::Find(const TRecord& row, const TMD5Digest& hash) {
  if (!Block.Started()) return kNone;
  if (!Hashes) return Find(row);
  return Block.Find(hash.data(), HashOfDigest(hash));
}

int64_t TRowImages::Count(std::size_t entry) const { return CountAt(Block, entry); }

void TRowImages::SetCount(std::size_t entry, int64_t count) { SetCountAt(Block, entry, count); }

void TRowImages::Drain(const std::function<void(const TMD5Digest& key, int64_t count)>& each) {
  TMD5Digest key{};
  Block.DropTable();
  for (std::size_t number = 0; number < Block.Count(); ++number) {
    const uint8_t* entry = Block.At(number);
    if (Hashes) {
      std::memcpy(key.data(), entry + CountSize, key.size());
    } else if (DigestsKept) {
      // A key longer than a hash is that hash (TDigestRuns::KeyOf).
      DigestOf(entry, key);
    } else {
      TDigestRuns::KeyOf(entry + CountSize, ImageLength, key);
    }
    each(key, CountSize != 0 ? CountAt(Block, number) : 0);
    Block.Done(number);
  }
  Block.Clear();
  Hashes = false;
  DigestsKept = false;
}

std::size_t TRowImages::Bound() {
  const TDataEngine* engine = DataEngine();
  const std::size_t budget =
      engine != nullptr ? std::size_t(std::max(engine->MaxTableIndexBufferSize, 0)) : 0;
  return std::min(TGroupMemory::Limit(), std::max(budget, std::size_t(1) << 20));
}

void TRowImages::TurnToHashes() {
  TEntryBlock hashes;
  hashes.Start(CountSize + Digest.size(), CountSize, Digest.size(),
               Compact ? &HashOfDigestBytes : nullptr);
  TMD5Digest digest{};
  Block.DropTable();
  for (std::size_t number = 0; number < Block.Count(); ++number) {
    const uint8_t* entry = Block.At(number);
    DigestOf(entry, digest);
    bool added = false;
    const std::size_t at = hashes.FindOrAdd(digest.data(), HashOfDigest(digest), added);
    if (CountSize != 0) {
      const int64_t count = CountAt(Block, number);
      SetCountAt(hashes, at, added ? count : CountAt(hashes, at) + count);
    }
    Block.Done(number);
  }
  Block.Clear();
  Block = std::move(hashes);
  Hashes = true;
  DigestsKept = false;
}

void TRowImages::DigestOf(const uint8_t* entry, TMD5Digest& digest) const {
  if (DigestsKept) {
    std::memcpy(digest.data(), entry + CountSize + ImageLength, digest.size());
  } else {
    MD5DigestBuffer(entry + CountSize, ImageLength, digest);
  }
}

}  // namespace vizara
