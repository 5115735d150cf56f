/*
 * Keeps the handle table and the list of locked byte ranges behind one file name. Handles, name
 * and size change under AccessLock and ranges under LockListLock, so the two kinds of work do not
 * wait for each other. Nothing here reaches a disk: reading, writing and seeking are left to
 * derived classes, and the base Rename, Delete and Flush just report success.
 */
#include "engine/core/base_file.h"

#include <algorithm>

#include "platform/short_string.h"

namespace vizara {

TBaseFile::TBaseFile(std::string_view fileName) : FileName(CutShort(fileName)) {
  Handles.reserve(64);
}

int TBaseFile::FindHandle(int32_t handle) const {
  for (std::size_t i = 0; i < Handles.size(); ++i) {
    if (Handles[i].Handle == handle) return static_cast<int>(i);
  }
  return -1;
}

int32_t TBaseFile::AddHandle() {
  std::lock_guard guard(AccessLock);
  ++LastHandle;
  Handles.push_back({LastHandle, 0});
  ++HandleCount;
  return LastHandle;
}

int32_t TBaseFile::CreateNew() {
  // AddHandle takes the same lock again, which works because the mutex is recursive; holding it
  // here makes the reset of the size and the new handle one step.
  std::lock_guard guard(AccessLock);
  Size = 0;
  return AddHandle();
}

int32_t TBaseFile::Open() { return AddHandle(); }

void TBaseFile::Close(int32_t handle) {
  std::lock_guard guard(AccessLock);
  int index = FindHandle(handle);
  // An unknown or already closed handle is ignored, so HandleCount drops once per handle.
  if (index < 0) return;
  Handles.erase(Handles.begin() + index);
  --HandleCount;
}

int32_t TBaseFile::Rename(std::string_view newName) {
  std::lock_guard guard(AccessLock);
  FileName = CutShort(newName);
  return 0;
}

int32_t TBaseFile::Delete() { return 0; }

bool TBaseFile::Flush(int32_t) { return true; }

bool TBaseFile::LockRegion(int64_t offset, int64_t length) {
  if (length <= 0) return false;
  std::lock_guard guard(LockListLock);
  // Last byte computed without signed overflow for ranges that reach the top.
  int64_t last = static_cast<int64_t>(static_cast<uint64_t>(offset) + static_cast<uint64_t>(length) - 1);
  if (last < offset) return false;
  // With sorted, disjoint ranges just the two neighbours can collide: while 10 to 19 is held, a
  // request at 15 fails on the previous range's Last.
  auto pos = std::lower_bound(Locks.begin(), Locks.end(), offset,
                              [](const FileLockEntry& e, int64_t o) { return e.Offset < o; });
  if (pos != Locks.end() && pos->Offset == offset) return false;
  if (pos != Locks.begin() && std::prev(pos)->Last >= offset) return false;
  if (pos != Locks.end() && pos->Offset <= last) return false;
  // Kept as an index because reserve may move the storage and invalidate pos.
  auto index = pos - Locks.begin();
  if (Locks.size() == Locks.capacity()) Locks.reserve(Locks.size() + 1024);
  Locks.insert(Locks.begin() + index, {offset, last, length});
  return true;
}

bool TBaseFile::LockRegionRun(int64_t offset, int64_t length, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    if (LockRegion(offset + i * length, length)) continue;
    while (i-- > 0) UnlockRegion(offset + i * length, length);
    return false;
  }
  return true;
}

bool TBaseFile::LockRegions(const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (LockRegion(ranges[i].first, ranges[i].second)) continue;
    while (i-- > 0) UnlockRegion(ranges[i].first, ranges[i].second);
    return false;
  }
  return true;
}

std::size_t TBaseFile::UnlockRegions(const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  // Stops at the first range that is not held, so the result is also that range's index.
  std::size_t done = 0;
  while (done < ranges.size() && UnlockRegion(ranges[done].first, ranges[done].second)) ++done;
  return done;
}

bool TBaseFile::UnlockRegion(int64_t offset, int64_t) {
  std::lock_guard guard(LockListLock);
  auto pos = std::lower_bound(Locks.begin(), Locks.end(), offset,
                              [](const FileLockEntry& e, int64_t o) { return e.Offset < o; });
  if (pos == Locks.end() || pos->Offset != offset) return false;
  Locks.erase(pos);
  return true;
}

}  // namespace vizara
