// A file that lives only in the process: the tables of the in-memory database and
// memory tables. Its bytes sit in blocks of kMemoryFileChunkSize; each handle keeps
// its own 64-bit position.
//
// Invariants: Capacity is a multiple of kMemoryFileChunkSize and never below Size;
// every byte at or beyond Size reads as zero (a truncation zeroes the cut tail), so
// a later write past the end never brings old contents back. A block is allocated
// on its first write; until then it reads as zeros, which keeps far offsets cheap.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/base_file.h"

namespace vizara {

inline constexpr int64_t kMemoryFileChunkSize = 65528;

class TMemoryFile : public TBaseFile {
 public:
  explicit TMemoryFile(std::string_view fileName) : TBaseFile(fileName) {}

  bool IsMemoryFile() const override { return true; }
  int64_t GetSize() override;
  int32_t CreateNew() override;
  int32_t Read(int32_t handle, void* buffer, int32_t count) override;
  int32_t Write(int32_t handle, const void* buffer, int32_t count) override;
  int64_t Seek(int32_t handle, int16_t origin, int64_t offset) override;

  // Grows the blocks to cover n bytes (never shrinks); n <= 0 frees them all.
  void SetCapacity(int64_t n);

  int64_t Capacity = 0;

 private:
  void CopyOut(int64_t position, uint8_t* buffer, int64_t count) const;
  void CopyIn(int64_t position, const uint8_t* buffer, int64_t count);
  void ZeroRange(int64_t position, int64_t count);

  std::vector<std::unique_ptr<uint8_t[]>> Chunks;
};

}  // namespace vizara
