// The one shared object per file name in a process. Every engine file that has the
// name open holds a numbered handle on it; the object serialises its own state and
// the calls it makes on behalf of its handles through its access lock.
//
// Invariants: handle numbers start at 1 and only grow for the life of the object
// (LastHandle), so a stale handle never reaches another user's position; Locks is
// sorted by offset and its ranges never overlap. Both locks are re-entrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.h"  // the origins of Seek

namespace vizara {

struct FileHandleEntry {
  int32_t Handle = 0;
  int64_t Position = 0;  // used by memory files; disk files share the OS position
};

struct FileLockEntry {
  int64_t Offset = 0;  // first locked byte
  int64_t Last = 0;    // last locked byte: Offset + Length - 1
  int64_t Length = 0;
};

class TBaseFile {
 public:
  explicit TBaseFile(std::string_view fileName);
  virtual ~TBaseFile() = default;
  TBaseFile(const TBaseFile&) = delete;
  TBaseFile& operator=(const TBaseFile&) = delete;

  virtual bool IsMemoryFile() const = 0;

  virtual int64_t GetSize() = 0;
  // New handle (positive), or a negative engine code.
  virtual int32_t CreateNew();
  virtual int32_t Open();
  virtual void Close(int32_t handle);
  // 0 or a negative engine code.
  virtual int32_t Rename(std::string_view newName);
  virtual int32_t Delete();
  // Bytes moved; -1 when the operating system failed.
  virtual int32_t Read(int32_t handle, void* buffer, int32_t count) = 0;
  virtual int32_t Write(int32_t handle, const void* buffer, int32_t count) = 0;
  virtual bool Flush(int32_t handle);
  virtual int64_t Seek(int32_t handle, int16_t origin, int64_t offset) = 0;
  // Copies the file's first count bytes as they are now for every process, without a
  // system call where the file allows it; False when the caller must read them.
  virtual bool ReadHead(void*, int32_t) { return false; }
  virtual bool LockRegion(int64_t offset, int64_t length);
  virtual bool UnlockRegion(int64_t offset, int64_t length);
  // Locks count adjacent ranges of length bytes from offset, each held as if locked on
  // its own; False, and none held, when one of them cannot be locked.
  virtual bool LockRegionRun(int64_t offset, int64_t length, int64_t count);
  // Locks every one of the ranges (offset, length; sorted by offset, apart from each
  // other), each held as if locked on its own; False, and none held, when one of them
  // cannot be locked.
  virtual bool LockRegions(const std::vector<std::pair<int64_t, int64_t>>& ranges);
  // Unlocks the ranges (offset, length; sorted by offset, each exactly a held range) in
  // turn; how many, from the first on, were unlocked.
  virtual std::size_t UnlockRegions(const std::vector<std::pair<int64_t, int64_t>>& ranges);

  void EnterAccess() { AccessLock.lock(); }
  void LeaveAccess() { AccessLock.unlock(); }
  void EnterLockList() { LockListLock.lock(); }
  void LeaveLockList() { LockListLock.unlock(); }

  bool Exclusive = false;
  bool ReadOnly = false;
  bool ReadOnlyOnDisk = false;
  bool Temporary = false;
  bool Hidden = false;
  std::string FileName;
  int64_t Size = 0;  // memory files only; disk files ask the operating system
  std::vector<FileLockEntry> Locks;
  int16_t HandleCount = 0;
  std::vector<FileHandleEntry> Handles;
  int32_t LastHandle = 0;

 protected:
  // Index of the handle's entry, or -1 for a handle this object never gave out.
  int FindHandle(int32_t handle) const;
  int32_t AddHandle();

  std::recursive_mutex AccessLock;
  std::recursive_mutex LockListLock;
};

// Holds a shared object's access lock for one scope; nothing without an object. An
// engine file passes its File, taken once, so the lock released is the one taken.
class FileAccessGuard {
 public:
  explicit FileAccessGuard(TBaseFile* file) : file_(file) {
    if (file_ != nullptr) file_->EnterAccess();
  }
  ~FileAccessGuard() {
    if (file_ != nullptr) file_->LeaveAccess();
  }
  FileAccessGuard(const FileAccessGuard&) = delete;
  FileAccessGuard& operator=(const FileAccessGuard&) = delete;

 private:
  TBaseFile* file_;
};

}  // namespace vizara
