// The lock file of a database directory and the byte-range locks taken on it.
//
// The lock file ("vizara.lck" by default) lists the directory's table names; a name's
// place in the list is its slot. Far beyond the end of the file lie the regions that
// processes lock: the list region, one transaction byte per slot and one 65,535-byte
// range per slot (the layout is the engine's, computed at start-up). A table reader
// holds one random byte of its slot's range, a writer the whole range, so any number
// of readers share a table and a writer waits for all of them.
//
// TDataDirectoryLocks is the lock file of one open local directory; it owns one
// TDataTableLocks per listed table. TDataTableLocks takes a table's read, write and
// transaction locks.
//
// Invariants:
// - Tables[i]->Slot == i + 1, and the names are those of the file's list in order: the
//   list only grows, and a name keeps its slot while the file exists.
// - Two directory objects on the same directory (in any process) agree on every slot:
//   the file is only ever made complete and then published under its name, so there
//   is one list, and a loser of a race to create it reads the winner's.
// - LockState bits record what this object holds: a failed lock leaves its bit clear,
//   a failed unlock leaves it set.
// - With LockingDisabled every lock and unlock succeeds without touching the file and
//   the list is neither read nor written; the directory is then read-only.
//
// REQUIRES: one thread at a time per directory object (the session's). Different
// directory objects of one process lock through the one shared file object, which
// refuses overlapping ranges to each other as the operating system does between
// processes. Threads of this process that wait for a range with a pause (a write lock,
// a transaction byte, the list write lock) wait in line for it (TRangeWaitQueues):
// released ranges go to them in arrival order, not to whoever polls first. Readers
// do not line up: a reader that holds its byte may still need the write lock, and
// the writers ahead of it would wait for that very byte.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/engine_file.h"
#include "engine/core/table_services.h"

namespace vizara {

class TDataDirectoryLocks;

// Bits of TDataTableLocks::LockState.
inline constexpr uint8_t kTableReadLocked = 1;
inline constexpr uint8_t kTableWriteLocked = 2;
inline constexpr uint8_t kTableTransLocked = 4;

// The most tables one directory can list.
inline constexpr int32_t kMaxLockSlots = 4096;

// The one form of a table name that the lock slots (and the directory's registry)
// use: trimmed, without the data extension, at most 255 characters. So "Orders" and
// "Orders.dat" are the same table.
std::string NormalizeTableName(std::string_view name);

class TDataTableLocks {
 public:
  explicit TDataTableLocks(TDataDirectoryLocks* directoryLocks);

  // False and nothing done when read, write or transaction is held already.
  bool ReadLock();
  void ReadUnlock();
  // True when this call took the transaction byte.
  bool WriteLock(bool withTransaction);
  void WriteUnlock(bool withTransaction);
  // The write lock (without the transaction byte) when it can be had at once; False,
  // and nothing held, while anyone else reads or writes the table. True when it is
  // held already.
  bool TryWriteLock();
  bool TransLock();
  void TransUnlock();

  bool Holds(uint8_t bits) const { return (LockState & bits) != 0; }

  TDataDirectoryLocks* DirectoryLocks;
  int32_t Slot = 0;
  std::string TableName;
  uint8_t LockState = 0;
  // The transaction byte was locked by this slot itself, not covered by the
  // directory's transaction lock; only then does the slot release it.
  bool TransByteOwned = false;
  uint16_t ReadByte = 0;

 private:
  [[noreturn]] void RaiseLockError(uint16_t code, bool withTable = true) const;
  bool LockWriteRange(uint16_t retries, uint16_t waitTime);
  bool UnlockWriteRange();
  // A write lock taken while this entry held its read byte is the range around that
  // byte (SplitByte, 0 when the write lock is the whole range); the byte itself then
  // belongs to the write lock once the read lock is released.
  uint16_t SplitByte = 0;
  bool SplitHoldsReadByte = false;
  int64_t RangeStart() const;
  int64_t TransByte() const;
};

class TDataDirectoryLocks {
 public:
  // The lock file's registry is the engine's unless one is given (tests).
  explicit TDataDirectoryLocks(TTableDirectory* directory, TFileRegistry* registry = nullptr);
  ~TDataDirectoryLocks();
  TDataDirectoryLocks(const TDataDirectoryLocks&) = delete;
  TDataDirectoryLocks& operator=(const TDataDirectoryLocks&) = delete;

  // Opens or creates the lock file; never raises.
  void Open();
  void ReadTableList();
  void WriteTableList();
  // The slot entry of the table, added to the file when new (9480 when the list is full).
  TDataTableLocks* GetTableLocks(std::string_view tableName);
  int FindTable(std::string_view tableName) const;

  void ListReadLock();
  void ListReadUnlock();
  void ListWriteLock();
  void ListWriteUnlock();
  void TransLockDirectory();
  void TransUnlockDirectory();
  void WriteLockDirectory();
  void WriteUnlockDirectory();

  // r is drawn from 1 to 65534 for every try; start + r - 1 is the byte locked.
  bool LockRandomByte(uint16_t& r, uint16_t retries, int64_t start, uint16_t waitTime);
  bool UnlockByte(uint16_t r, int64_t start);
  bool LockRange(uint16_t retries, uint16_t waitTime, int64_t start, int64_t length);
  bool UnlockRange(int64_t start, int64_t length);

  std::string GetDisplayName() const;
  int32_t GetTableCount() const { return static_cast<int32_t>(Tables.size()); }

  TTableDirectory* Directory;
  TEngineFile LockFile;
  std::vector<uint8_t> ListBuffer;
  int32_t ListBufferSize = 0;
  int32_t ChangeCounter = 0;
  uint16_t ListReadByte = 0;
  std::vector<std::unique_ptr<TDataTableLocks>> Tables;
  bool LockingDisabled = false;
  // The byte of the presence region this object holds while it has the file open
  // (0 when it holds none). Whoever can lock the whole region is the file's only user.
  uint16_t PresenceByte = 0;

 private:
  friend class TDataTableLocks;
  [[noreturn]] void RaiseDirectoryError(uint16_t code) const;
  void AddEntry(std::string_view name);
  // Raises the counter and writes the whole list through the file.
  void WriteList(TEngineFile& file);
  void ReleaseListBuffer();
  // Makes the file complete under a scratch name and publishes it; False when another
  // process or session published one first (its list is then the one to read).
  bool CreateLockFile(const std::string& lockName);
  void SetAllStates(uint8_t bit, bool on);
  int64_t PresenceStart() const;
  void TakePresence();
  void DropPresence();
  // Reads the list; a list that cannot be read is rebuilt from the directory's table
  // names when nobody else has the file open (its contents are only the slot list),
  // else the read error, which names the lock file, goes on up. Needs the list write
  // lock.
  void ReadTableListOrRebuild();
};

}  // namespace vizara
