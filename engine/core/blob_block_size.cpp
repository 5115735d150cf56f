/*
 * Finds a BLOB file's block size by testing candidates against evidence from the records.
 * SampleBlobChainStarts collects first-block numbers and stamps from the data file, and
 * FindBlobBlockSize counts for each candidate size how many of those stamps turn up where the
 * blocks would then begin. The stored size is tried first and wins ties, so a sound table costs
 * one round of reads.
 */
#include "engine/core/blob_block_size.h"

#include <algorithm>
#include <cstddef>

#include "engine/core/base_file.h"
#include "engine/core/blob_file.h"
#include "engine/core/data_file.h"
#include "engine/core/data_types.h"
#include "engine/core/table_format.h"
#include "platform/byte_codec.h"

namespace vizara {

namespace {

constexpr int32_t kSmallestBlockSize = 64;
constexpr int32_t kBlockSizeStep = 8;
constexpr int32_t kFallbackBlockSize = 512;

// Reads count bytes at offset straight from the file; false when the file ends first.
bool ReadBytesAt(TEngineFile& file, int64_t offset, void* bytes, int32_t count) {
  // Seek and Read share the file position, so the lock spans both.
  FileAccessGuard guard(file.File);
  if (file.Seek(kSeekFromStart, offset) != offset) return false;
  return file.Read(bytes, count, true) == count;
}

int32_t CountStampedStarts(TBlobFile& blob, const std::vector<TBlobChainStart>& starts,
                           int32_t blockSize, int64_t fileSize) {
  int32_t stamped = 0;
  for (const TBlobChainStart& start : starts) {
    // Blocks count from 1 after the header: under size 512, block 3 begins 1024 bytes past it.
    const int64_t at = kBlobHeaderSize + int64_t(start.Block - 1) * blockSize;
    if (at + kBlockHeaderSize > fileSize) continue;
    uint8_t stamp[4];
    if (ReadBytesAt(blob, at + block_header::kBlobID, stamp, 4) && GetI32(stamp) == start.Stamp) {
      ++stamped;
    }
  }
  return stamped;
}

}  // namespace

bool IsValidBlobBlockSize(int32_t size) {
  return size >= kSmallestBlockSize && size <= kMaxBlobBlockSize && size % kBlockSizeStep == 0;
}

std::vector<TBlobChainStart> SampleBlobChainStarts(TDataFile& data, int32_t limit) {
  std::vector<TBlobChainStart> starts;
  const int32_t recordSize = data.GetRecordSize();
  const int32_t records = data.GetNextRecordNumber() - 1;
  if (recordSize <= 0 || records <= 0 || limit <= 0 || data.GetBlobFieldCount() == 0) return starts;
  std::vector<const FieldDescriptor*> blobFields;
  for (const auto& field : data.Descriptors) {
    // A BLOB field takes 9 bytes in the record: a flag byte, a 4-byte block number and a 4-byte
    // stamp.
    if (field->DataType == kTypeBlob && field->Offset + 9 <= recordSize) {
      blobFields.push_back(field.get());
    }
  }
  if (blobFields.empty()) return starts;
  // A few records from all over the file: damage in one stretch leaves the others.
  const int32_t step = std::max(records / (limit * 4), 1);
  std::vector<uint8_t> image(std::size_t(recordSize), 0);
  // With 10,000 records and a limit of 10 the step is 250, so at most 40 records are read.
  for (int32_t n = 1; n <= records && int32_t(starts.size()) < limit; n += step) {
    const int64_t at = data.HeaderSize() + int64_t(n - 1) * recordSize;
    if (!ReadBytesAt(data, at, image.data(), recordSize)) break;
    if (image[record_header::kState] == kRecordStateDeleted) continue;
    for (const FieldDescriptor* field : blobFields) {
      const uint8_t* value = image.data() + field->Offset;
      const int32_t block = GetI32(value + 1);
      if (value[0] == 0 || block <= 1) continue;
      starts.push_back({block, GetI32(value + 5)});
      if (int32_t(starts.size()) == limit) break;
    }
  }
  return starts;
}

int32_t FindBlobBlockSize(TBlobFile& blob, const std::vector<TBlobChainStart>& starts,
                          int32_t stored) {
  const bool storedValid = IsValidBlobBlockSize(stored);
  if (starts.empty()) return storedValid ? stored : kFallbackBlockSize;
  const int64_t fileSize = blob.GetSize();
  const int32_t all = int32_t(starts.size());
  int32_t best = stored;
  // An unusable stored size starts at -1, so it can never win a tie against a candidate.
  int32_t bestCount = storedValid ? CountStampedStarts(blob, starts, stored, fileSize) : -1;
  if (bestCount == all) return stored;
  // The sizes that divide the blocks evenly first: a file that was not cut has one.
  const int64_t blockBytes = fileSize - kBlobHeaderSize;
  // Sizes are tried in ascending order within each pass, and a later one must hold strictly more
  // stamps to replace the best. When the file has no bytes past its header, the alignment test is
  // skipped.
  for (const bool aligned : {true, false}) {
    for (int32_t size = kSmallestBlockSize; size <= kMaxBlobBlockSize; size += kBlockSizeStep) {
      if (size == stored || (blockBytes > 0 && (blockBytes % size == 0) != aligned)) continue;
      const int32_t count = CountStampedStarts(blob, starts, size, fileSize);
      if (count > bestCount) {
        best = size;
        bestCount = count;
        if (count == all) return best;
      }
    }
  }
  // No stamp matched under any size, so the samples decide nothing and the stored size stays if a
  // block can have it.
  if (bestCount > 0) return best;
  return storedValid ? stored : kFallbackBlockSize;
}

}  // namespace vizara
