/*
 * Implements file access over a table of equal-sized blocks. Read, Write and Seek lock AccessLock,
 * look the handle up and work at that handle's own position, which Read and Write move on by the
 * bytes they handled. CopyOut, CopyIn and ZeroRange split a range at block borders; they and
 * SetCapacity take no lock themselves, and the methods here call them with it held. A write has to
 * raise Capacity before it copies, as CopyIn indexes Chunks without a check.
 */
#include "engine/core/memory_file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vizara {

int64_t TMemoryFile::GetSize() {
  std::lock_guard guard(AccessLock);
  return Size;
}

int32_t TMemoryFile::CreateNew() {
  std::lock_guard guard(AccessLock);
  SetCapacity(0);
  return TBaseFile::CreateNew();
}

void TMemoryFile::SetCapacity(int64_t n) {
  if (n <= 0) {
    Chunks.clear();
    Capacity = 0;
    return;
  }
  // Rounds up to whole blocks: 65,529 bytes need two, so Capacity becomes 131,056. The new entries
  // stay null until something is written to them.
  int64_t chunks = (n + kMemoryFileChunkSize - 1) / kMemoryFileChunkSize;
  if (chunks * kMemoryFileChunkSize <= Capacity) return;
  Chunks.resize(static_cast<std::size_t>(chunks));
  Capacity = chunks * kMemoryFileChunkSize;
}

void TMemoryFile::CopyOut(int64_t position, uint8_t* buffer, int64_t count) const {
  while (count > 0) {
    int64_t chunk = position / kMemoryFileChunkSize;
    int64_t inChunk = position % kMemoryFileChunkSize;
    // Stops at the block's end: a read of 100 bytes at position 65,500 takes 28 from block 0 and
    // 72 from block 1.
    int64_t n = std::min(count, kMemoryFileChunkSize - inChunk);
    const auto& block = Chunks[static_cast<std::size_t>(chunk)];
    if (block)
      std::memcpy(buffer, block.get() + inChunk, static_cast<std::size_t>(n));
    else
      std::memset(buffer, 0, static_cast<std::size_t>(n));
    buffer += n;
    position += n;
    count -= n;
  }
}

void TMemoryFile::CopyIn(int64_t position, const uint8_t* buffer, int64_t count) {
  while (count > 0) {
    int64_t chunk = position / kMemoryFileChunkSize;
    int64_t inChunk = position % kMemoryFileChunkSize;
    int64_t n = std::min(count, kMemoryFileChunkSize - inChunk);
    auto& block = Chunks[static_cast<std::size_t>(chunk)];
    // make_unique zeroes the block, so the parts around the written bytes still read as zeros.
    if (!block) block = std::make_unique<uint8_t[]>(static_cast<std::size_t>(kMemoryFileChunkSize));
    std::memcpy(block.get() + inChunk, buffer, static_cast<std::size_t>(n));
    buffer += n;
    position += n;
    count -= n;
  }
}

void TMemoryFile::ZeroRange(int64_t position, int64_t count) {
  // There are no blocks past Capacity to clear; a negative count just skips the loop.
  count = std::min(count, Capacity - position);
  while (count > 0) {
    int64_t chunk = position / kMemoryFileChunkSize;
    int64_t inChunk = position % kMemoryFileChunkSize;
    int64_t n = std::min(count, kMemoryFileChunkSize - inChunk);
    auto& block = Chunks[static_cast<std::size_t>(chunk)];
    // A missing block reads as zeros already, so none is allocated for it.
    if (block) std::memset(block.get() + inChunk, 0, static_cast<std::size_t>(n));
    position += n;
    count -= n;
  }
}

int32_t TMemoryFile::Read(int32_t handle, void* buffer, int32_t count) {
  std::lock_guard guard(AccessLock);
  int index = FindHandle(handle);
  if (index < 0 || count <= 0) return 0;
  int64_t& position = Handles[static_cast<std::size_t>(index)].Position;
  // Exactly at the end n becomes 0; further on it would be negative.
  if (position < 0 || position > Size) return 0;
  int64_t n = std::min<int64_t>(count, Size - position);
  CopyOut(position, static_cast<uint8_t*>(buffer), n);
  position += n;
  return static_cast<int32_t>(n);
}

int32_t TMemoryFile::Write(int32_t handle, const void* buffer, int32_t count) {
  std::lock_guard guard(AccessLock);
  int index = FindHandle(handle);
  if (index < 0 || count < 0) return 0;
  int64_t& position = Handles[static_cast<std::size_t>(index)].Position;
  if (position < 0) return 0;
  if (count == 0) {
    // Truncate (or extend) to the position. The cut tail is zeroed so that the
    // bytes beyond the end always read as zero, as a disk file's would.
    if (position < Size)
      ZeroRange(position, Size - position);
    else
      SetCapacity(position);
    // A cut keeps the blocks and Capacity. Other handles may now stand past the end, where Read
    // returns 0.
    Size = position;
    return 0;
  }
  // Checked before the sum is made, since a signed overflow would be undefined.
  if (position > INT64_MAX - count) return 0;
  int64_t end = position + count;
  if (end > Capacity) SetCapacity(end);
  CopyIn(position, static_cast<const uint8_t*>(buffer), count);
  if (end > Size) Size = end;
  position = end;
  return count;
}

int64_t TMemoryFile::Seek(int32_t handle, int16_t origin, int64_t offset) {
  std::lock_guard guard(AccessLock);
  int index = FindHandle(handle);
  if (index < 0) return 0;
  int64_t& position = Handles[static_cast<std::size_t>(index)].Position;
  switch (origin) {
    case kSeekFromStart: position = offset; break;
    // Unsigned sums: a wild offset gives a wild position, never undefined behaviour.
    case kSeekFromCurrent:
      position = static_cast<int64_t>(static_cast<uint64_t>(position) + static_cast<uint64_t>(offset));
      break;
    case kSeekFromEnd:
      position = static_cast<int64_t>(static_cast<uint64_t>(Size) + static_cast<uint64_t>(offset));
      break;
    default: break;
  }
  // The position is not checked here: one past the end is allowed, and Read and Write return 0 at
  // a negative one.
  return position;
}

}  // namespace vizara
