// The engine file: what the rest of the engine holds for one file on disk or in
// memory. It names the file, says where it lives and how to open it, holds one handle
// on the file's shared object (see file_registry.h) while open, and turns every
// failure into an engine error whose table context is GetContextName().
//
// Invariants: Handle > 0 and File set exactly while the file holds a handle; Opened
// from a successful Open or CreateNew until Close. Destroying an open file closes it.
// Callers that seek and then read or write a disk file hold the access lock around the
// pair (a FileAccessGuard on File), because every handle of a disk file shares one
// operating-system position.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/base_file.h"
#include "engine/core/file_registry.h"

namespace vizara {

class TEngineFile {
 public:
  // Without a registry the engine object's registry is used.
  explicit TEngineFile(TFileRegistry* registry = nullptr);
  virtual ~TEngineFile();
  TEngineFile(const TEngineFile&) = delete;
  TEngineFile& operator=(const TEngineFile&) = delete;

  virtual std::string GetContextName() const;
  virtual void Open();
  virtual void Close();
  virtual void CreateNew();
  virtual void Delete();
  virtual void Rename(std::string_view newName);
  virtual void CopyToCompressedFile(std::string_view copyName, uint8_t level,
                                    void* progressContext, FileProgressCallback callback,
                                    uint16_t progressStep);
  virtual void CopyFromCompressedFile(std::string_view copyName, void* progressContext,
                                      FileProgressCallback callback, uint16_t progressStep);
  virtual void AppendToStream(TEngineFile& stream, uint8_t level, void* progressContext,
                              FileProgressCallback callback, uint16_t progressStep);
  virtual void ExtractFromStream(TEngineFile& stream, void* progressContext, int64_t sectionSize,
                                 FileProgressCallback callback, uint16_t progressStep);
  virtual void SkipInStream(TEngineFile& stream, int64_t sectionSize);
  // Bytes read. Fewer than asked raise 9217 unless allowShort (then -1 reports a
  // failed disk read).
  virtual int32_t Read(void* buffer, int32_t count, bool allowShort = false);
  // A count of 0 truncates the file at the current position. A file opened
  // exclusively through this one handle skips a cut at the place it was last cut to
  // when nothing was written since.
  virtual void Write(const void* buffer, int32_t count);
  virtual void Flush();

  int64_t Seek(int16_t origin, int64_t offset);
  int64_t GetSize();
  bool LockRegion(bool lock, int64_t offset, int64_t length);
  // Locks count adjacent ranges of length bytes, each held as if locked on its own.
  bool LockRegionRun(int64_t offset, int64_t length, int64_t count);
  // Locks every one of the ranges (sorted by offset, apart), all or none.
  bool LockRegions(const std::vector<std::pair<int64_t, int64_t>>& ranges);
  // Unlocks held ranges (offset, length; sorted by offset); how many, from the first
  // on, were unlocked.
  std::size_t UnlockRegions(const std::vector<std::pair<int64_t, int64_t>>& ranges);
  bool Exists();
  void LockAccess();
  void UnlockAccess();

  TFileRegistry& Registry() const { return *Files; }

  bool InMemory = false;
  TBaseFile* File = nullptr;
  std::string FileName;
  int32_t Handle = 0;
  bool Exclusive = false;
  bool ReadOnly = false;
  bool ReadOnlyOnDisk = false;
  bool Opened = false;
  bool Temporary = false;
  bool Hidden = false;

  // The file's only writer takes the end the file has now as the end it last cut it
  // at: a cut there changes nothing, and costs no system call.
  void TakeEndAsCut();

 protected:
  [[noreturn]] void RaiseFileError(uint16_t code) const;
  // This handle, the file's only writer, cut the file at size and wrote nothing since.
  bool CutSince(int64_t size) const { return CutEnd >= 0 && CutEnd == size; }

 private:
  bool SoleWriter() const;

  TFileRegistry* Files;
  // Where this handle last cut the file, while nothing was written since; else -1.
  int64_t CutEnd = -1;
};

}  // namespace vizara
