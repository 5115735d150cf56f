// The shared object of a file on disk. All its handles share the one operating-system
// handle and so the one file position; byte-range locks are the operating system's.
//
// Invariant: HasOSHandle exactly while a handle is open; OSHandle is then the
// operating system's handle, else 0.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/core/base_file.h"

namespace vizara {

class TPhysicalFile : public TBaseFile {
 public:
  explicit TPhysicalFile(std::string_view fileName) : TBaseFile(fileName) {}
  ~TPhysicalFile() override;

  bool IsMemoryFile() const override { return false; }
  int64_t GetSize() override;
  int32_t CreateNew() override;
  int32_t Open() override;
  void Close(int32_t handle) override;
  int32_t Rename(std::string_view newName) override;
  int32_t Delete() override;
  int32_t Read(int32_t handle, void* buffer, int32_t count) override;
  int32_t Write(int32_t handle, const void* buffer, int32_t count) override;
  bool Flush(int32_t handle) override;
  int64_t Seek(int32_t handle, int16_t origin, int64_t offset) override;
  bool ReadHead(void* buffer, int32_t count) override;
  bool LockRegion(int64_t offset, int64_t length) override;
  bool UnlockRegion(int64_t offset, int64_t length) override;
  // One system call for the whole run.
  bool LockRegionRun(int64_t offset, int64_t length, int64_t count) override;
  // One lock over them all and an unlock of each stretch between them; see
  // LockFileRangeSet for what the caller must keep out meanwhile.
  bool LockRegions(const std::vector<std::pair<int64_t, int64_t>>& ranges) override;
  // Neighbouring ranges are released by one system call.
  std::size_t UnlockRegions(const std::vector<std::pair<int64_t, int64_t>>& ranges) override;

  int32_t OSHandle = 0;
  bool HasOSHandle = false;
  // The operating-system handle was opened for reading only, whatever later opens ask.
  bool HandleReadOnly = false;
};

}  // namespace vizara
