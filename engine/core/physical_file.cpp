/*
 * Carries out the operations of a shared disk file on one operating-system handle. The first open
 * obtains the handle, later opens only join it, and the close that brings HandleCount to 0 gives
 * it back. The operations hold AccessLock for the length of one call, and those that need the
 * handle answer with a failure value or 0 when there is none. Failed creates, opens, renames and
 * deletes return a negated engine code.
 */
#include "engine/core/physical_file.h"

#include "engine/core/engine_error.h"
#include "platform/files.h"

namespace vizara {

namespace {

// The negated engine code of the operating-system error just recorded.
int32_t FailedCall() { return -static_cast<int32_t>(FetchOSError()); }

}  // namespace

// Takes no lock, so no other thread may still be using the object.
TPhysicalFile::~TPhysicalFile() {
  if (HasOSHandle) CloseEngineFile(OSHandle);
}

// Seeks to the end to learn the size, which moves the position shared by all handles; seek again
// before reading or writing. A result of 0 can mean an empty file or no handle.
int64_t TPhysicalFile::GetSize() {
  std::lock_guard guard(AccessLock);
  if (!HasOSHandle) return 0;
  return SeekEngineFile(OSHandle, kSeekFromEnd, 0);
}

int32_t TPhysicalFile::CreateNew() {
  std::lock_guard guard(AccessLock);
  if (HasOSHandle) {
    CloseEngineFile(OSHandle);
    // Cleared before the create, so that a failed create leaves no closed handle behind for the
    // destructor to close again.
    HasOSHandle = false;
    OSHandle = 0;
  }
  int32_t handle = CreateEngineFile(FileName, Temporary, Hidden);
  if (handle < 0) return FailedCall();
  OSHandle = handle;
  HasOSHandle = true;
  HandleReadOnly = false;
  return TBaseFile::CreateNew();
}

int32_t TPhysicalFile::Open() {
  std::lock_guard guard(AccessLock);
  if (HandleCount == 0 || !HasOSHandle) {
    ReadOnlyOnDisk = false;
    // 255 reports a failed query and 1 a file marked read-only, which is then opened for reading
    // only from the start.
    uint8_t attribute = GetFileReadOnly(FileName);
    if (attribute == 255) return FailedCall();
    if (attribute == 1) {
      ReadOnly = true;
      ReadOnlyOnDisk = true;
    }
    int32_t handle = OpenEngineFile(FileName, ReadOnly, Exclusive, Temporary, Hidden);
    if (handle < 0) {
      if (ReadOnly) return FailedCall();
      // Write access was refused, so reading alone is tried; if that fails too, the code returned
      // is the one of this second attempt.
      handle = OpenEngineFile(FileName, true, Exclusive, Temporary, Hidden);
      if (handle < 0) return FailedCall();
      ReadOnly = true;
    }
    OSHandle = handle;
    HasOSHandle = true;
    HandleReadOnly = ReadOnly;
  } else if (HandleReadOnly) {
    // Later opens share the first open's handle, which cannot write.
    ReadOnly = true;
  }
  return TBaseFile::Open();
}

void TPhysicalFile::Close(int32_t handle) {
  std::lock_guard guard(AccessLock);
  // The base class goes first because the test below needs the count as it stands after this
  // close.
  TBaseFile::Close(handle);
  if (HandleCount == 0 && HasOSHandle) {
    CloseEngineFile(OSHandle);
    OSHandle = 0;
    HasOSHandle = false;
  }
}

int32_t TPhysicalFile::Rename(std::string_view newName) {
  std::lock_guard guard(AccessLock);
  // The disk comes first: the base class takes up the new name only once the file really bears it.
  if (!RenameEngineFile(FileName, newName)) return FailedCall();
  return TBaseFile::Rename(newName);
}

int32_t TPhysicalFile::Delete() {
  std::lock_guard guard(AccessLock);
  if (HasOSHandle) {
    // A temporary file is deleted right after its last handle closed; any other
    // delete comes through the registry only when no handle is open.
    CloseEngineFile(OSHandle);
    OSHandle = 0;
    HasOSHandle = false;
  }
  if (!DeleteEngineFile(FileName)) return FailedCall();
  return 0;
}

// The handle number is ignored, as the position belongs to the file. The lock covers this call
// alone, so a caller must itself keep a Seek and the Read that depends on it together.
int32_t TPhysicalFile::Read(int32_t, void* buffer, int32_t count) {
  std::lock_guard guard(AccessLock);
  if (!HasOSHandle) return -1;
  return ReadEngineFile(OSHandle, buffer, count);
}

// A count of 0 asks for truncation, not for an empty write, and the buffer is then not used.
int32_t TPhysicalFile::Write(int32_t, const void* buffer, int32_t count) {
  std::lock_guard guard(AccessLock);
  if (!HasOSHandle) return -1;
  if (count == 0) {
    // A truncation that failed must not read as done.
    return TruncateEngineFile(OSHandle) ? 0 : -1;
  }
  return WriteEngineFile(OSHandle, buffer, count);
}

bool TPhysicalFile::Flush(int32_t) {
  std::lock_guard guard(AccessLock);
  if (!HasOSHandle) return false;
  return FlushEngineFile(OSHandle);
}

int64_t TPhysicalFile::Seek(int32_t, int16_t origin, int64_t offset) {
  std::lock_guard guard(AccessLock);
  if (!HasOSHandle) return 0;
  return SeekEngineFile(OSHandle, origin, offset);
}

bool TPhysicalFile::ReadHead(void* buffer, int32_t count) {
  std::lock_guard guard(AccessLock);
  if (!HasOSHandle) return false;
  return ReadEngineFileHead(OSHandle, buffer, count);
}

bool TPhysicalFile::LockRegion(int64_t offset, int64_t length) {
  std::lock_guard guard(AccessLock);
  if (!HasOSHandle) return false;
  return LockFileRange(OSHandle, offset, length);
}

bool TPhysicalFile::LockRegionRun(int64_t offset, int64_t length, int64_t count) {
  std::lock_guard guard(AccessLock);
  if (!HasOSHandle) return false;
  return LockFileRangeRun(OSHandle, offset, length, count);
}

bool TPhysicalFile::LockRegions(const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  std::lock_guard guard(AccessLock);
  if (!HasOSHandle) return false;
  return LockFileRangeSet(OSHandle, ranges);
}

std::size_t TPhysicalFile::UnlockRegions(const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  std::lock_guard guard(AccessLock);
  if (!HasOSHandle) return 0;
  return UnlockFileRanges(OSHandle, ranges);
}

bool TPhysicalFile::UnlockRegion(int64_t offset, int64_t length) {
  std::lock_guard guard(AccessLock);
  if (!HasOSHandle) return false;
  return UnlockFileRange(OSHandle, offset, length);
}

}  // namespace vizara
