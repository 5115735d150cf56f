#include "engine/core/lock_file.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/kept_locks.h"
#include "engine/core/lock_wait_call_off.h"
#include "engine/core/keys.h"
#include "engine/core/range_wait_queue.h"
#include "engine/core/step_runner.h"
#include "platform/byte_codec.h"
#include "platform/locale.h"
#include "platform/short_string.h"
#include "platform/strings.h"
#include "platform/system.h"

namespace vizara {

namespace {

// The list lock is not an engine setting: it is held only for a few small reads and
// writes, so it always waits the same way.
constexpr uint16_t kListLockRetryCount = 32768;
constexpr uint16_t kListLockWaitTime = 3;
constexpr int kOpenTries = 11;
constexpr int kOpenPauseMs = 100;
constexpr int32_t kMaxListLength = 4 + kMaxLockSlots * 256;

const TDataEngine& Eng() {
  const TDataEngine* engine = DataEngine();
  if (engine == nullptr) RaiseError(VIZARA_READLOCK);
  return *engine;
}

// The pause before another try; false when the thread's lock waits are called off.
bool Pause(uint16_t ms) {
  if (TLockWaitCallOff::CalledOff()) return false;
  TKeptLocks::ReleaseBeforeWait();
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return true;
}

// 1 to 65534, 1 twice as likely as any other value.
uint16_t DrawRandomByte() {
  const uint32_t value = RandomNumber(65535);
  return static_cast<uint16_t>(value < 1 ? 1 : value);
}

}  // namespace

std::string NormalizeTableName(std::string_view name) {
  const TDataEngine* engine = DataEngine();
  const std::string extension = engine != nullptr ? engine->TableDataExtension : ".dat";
  return ReplaceFileExt(name, extension, "");
}

// ---------------------------------------------------------------------------------
// TDataTableLocks

TDataTableLocks::TDataTableLocks(TDataDirectoryLocks* directoryLocks)
    : DirectoryLocks(directoryLocks) {}

void TDataTableLocks::RaiseLockError(uint16_t code, bool withTable) const {
  ErrorContext context;
  if (withTable) context.Table = TableName;
  context.Database = DirectoryLocks->GetDisplayName();
  RaiseError(code, context);
}

int64_t TDataTableLocks::RangeStart() const {
  const TDataEngine& engine = Eng();
  return engine.TableRangeBase - int64_t(Slot) * engine.TableRangeSize;
}

int64_t TDataTableLocks::TransByte() const { return Eng().ListRegionBase - Slot; }

bool TDataTableLocks::ReadLock() {
  if (LockState != 0) return false;
  const TDataEngine& engine = Eng();
  uint16_t r = 0;
  if (!DirectoryLocks->LockRandomByte(r, engine.TableReadLockRetryCount, RangeStart(),
                                      engine.TableReadLockWaitTime)) {
    RaiseLockError(VIZARA_READLOCK);
  }
  ReadByte = r;
  LockState |= kTableReadLocked;
  return true;
}

void TDataTableLocks::ReadUnlock() {
  if (!Holds(kTableReadLocked)) return;
  if (Holds(kTableWriteLocked) && SplitByte != 0) {
    // The byte closes the hole in the write range: it stays locked as part of the
    // write lock until the write unlock.
    SplitHoldsReadByte = true;
    LockState &= uint8_t(~kTableReadLocked);
    return;
  }
  if (!DirectoryLocks->UnlockByte(ReadByte, RangeStart())) RaiseLockError(VIZARA_READUNLOCK);
  LockState &= uint8_t(~kTableReadLocked);
}

bool TDataTableLocks::LockWriteRange(uint16_t retries, uint16_t waitTime) {
  const int64_t start = RangeStart();
  const int64_t length = Eng().TableRangeSize;
  if (!Holds(kTableReadLocked) || DirectoryLocks->LockingDisabled) {
    SplitByte = 0;
    return DirectoryLocks->LockRange(retries, waitTime, start, length);
  }
  // Our own read byte is part of the range: lock everything around it, so that the
  // read lock stays held and no other reader or writer gets in between.
  const int64_t own = start + ReadByte - 1;
  const int64_t below = own - start;
  const int64_t above = start + length - own - 1;
  for (uint32_t tries = 0;; ++tries) {
    bool lowOk = below == 0 || DirectoryLocks->LockRange(0, 0, start, below);
    bool highOk = lowOk && (above == 0 || DirectoryLocks->LockRange(0, 0, own + 1, above));
    if (lowOk && highOk) {
      SplitByte = ReadByte;
      SplitHoldsReadByte = false;
      return true;
    }
    if (lowOk && below != 0) DirectoryLocks->UnlockRange(start, below);
    if (tries >= retries || !Pause(waitTime)) return false;
  }
}

bool TDataTableLocks::UnlockWriteRange() {
  const int64_t start = RangeStart();
  const int64_t length = Eng().TableRangeSize;
  if (SplitByte == 0) return DirectoryLocks->UnlockRange(start, length);
  const int64_t own = start + SplitByte - 1;
  const int64_t below = own - start;
  const int64_t above = start + length - own - 1;
  bool ok = below == 0 || DirectoryLocks->UnlockRange(start, below);
  ok = (above == 0 || DirectoryLocks->UnlockRange(own + 1, above)) && ok;
  if (SplitHoldsReadByte) ok = DirectoryLocks->UnlockByte(SplitByte, start) && ok;
  // The range's waiters in this process line up under its start, whichever part went.
  if (above != 0) TRangeWaitQueues::Released(DirectoryLocks->LockFile.File, start);
  SplitByte = 0;
  SplitHoldsReadByte = false;
  return ok;
}

bool TDataTableLocks::WriteLock(bool withTransaction) {
  if (Holds(kTableWriteLocked)) return false;
  const TDataEngine& engine = Eng();
  bool tookTransaction = false;
  if (withTransaction && !Holds(kTableTransLocked)) {
    if (!DirectoryLocks->LockRange(engine.TableWriteLockRetryCount, engine.TableWriteLockWaitTime,
                                   TransByte(), 1)) {
      RaiseLockError(VIZARA_WRITELOCK);
    }
    LockState |= kTableTransLocked;
    TransByteOwned = true;
    tookTransaction = true;
  }
  if (LockWriteRange(engine.TableWriteLockRetryCount, engine.TableWriteLockWaitTime)) {
    LockState |= kTableWriteLocked;
    return tookTransaction;
  }
  if (tookTransaction) {
    DirectoryLocks->UnlockRange(TransByte(), 1);
    LockState &= uint8_t(~kTableTransLocked);
    TransByteOwned = false;
  }
  RaiseLockError(VIZARA_WRITELOCK);
}

bool TDataTableLocks::TryWriteLock() {
  if (Holds(kTableWriteLocked)) return true;
  if (!LockWriteRange(0, 0)) return false;
  LockState |= kTableWriteLocked;
  return true;
}

void TDataTableLocks::WriteUnlock(bool withTransaction) {
  if (Holds(kTableWriteLocked)) {
    if (!UnlockWriteRange()) RaiseLockError(VIZARA_WRITEUNLOCK);
    LockState &= uint8_t(~kTableWriteLocked);
  }
  if (withTransaction && TransByteOwned) {
    if (!DirectoryLocks->UnlockRange(TransByte(), 1)) RaiseLockError(VIZARA_WRITEUNLOCK);
    LockState &= uint8_t(~kTableTransLocked);
    TransByteOwned = false;
  }
}

bool TDataTableLocks::TransLock() {
  if (Holds(kTableTransLocked)) return false;
  const TDataEngine& engine = Eng();
  if (!DirectoryLocks->LockRange(engine.TableTransLockRetryCount, engine.TableTransLockWaitTime,
                                 TransByte(), 1)) {
    RaiseLockError(VIZARA_TRANSLOCK, false);
  }
  LockState |= kTableTransLocked;
  TransByteOwned = true;
  return true;
}

void TDataTableLocks::TransUnlock() {
  // A byte covered by the directory's transaction lock is released with that lock.
  if (!TransByteOwned) return;
  if (!DirectoryLocks->UnlockRange(TransByte(), 1)) RaiseLockError(VIZARA_TRANSUNLOCK);
  LockState &= uint8_t(~kTableTransLocked);
  TransByteOwned = false;
}

// ---------------------------------------------------------------------------------
// TDataDirectoryLocks

TDataDirectoryLocks::TDataDirectoryLocks(TTableDirectory* directory, TFileRegistry* registry)
    : Directory(directory), LockFile(registry) {}

TDataDirectoryLocks::~TDataDirectoryLocks() {
  // The file may stay open for another session of this process: its presence byte
  // would otherwise stay behind.
  Quietly([this] { DropPresence(); });
  Tables.clear();
  Quietly([this] { LockFile.Close(); });
  ReleaseListBuffer();
}

std::string TDataDirectoryLocks::GetDisplayName() const {
  return Directory != nullptr ? Directory->GetDisplayName() : std::string();
}

void TDataDirectoryLocks::RaiseDirectoryError(uint16_t code) const {
  RaiseError(code, {.Database = GetDisplayName()});
}

void TDataDirectoryLocks::ReleaseListBuffer() {
  ListBuffer.clear();
  ListBuffer.shrink_to_fit();
  ListBufferSize = 0;
}

void TDataDirectoryLocks::AddEntry(std::string_view name) {
  auto entry = std::make_unique<TDataTableLocks>(this);
  entry->Slot = static_cast<int32_t>(Tables.size()) + 1;
  entry->TableName = CutShort(name);
  Tables.push_back(std::move(entry));
}

void TDataDirectoryLocks::SetAllStates(uint8_t bit, bool on) {
  for (auto& entry : Tables) {
    if (on) {
      entry->LockState |= bit;
    } else {
      entry->LockState &= uint8_t(~bit);
    }
  }
}

void TDataDirectoryLocks::Open() {
  LockingDisabled = false;
  try {
    const TDataEngine& engine = Eng();
    LockFile.FileName = CutShort(Directory->GetPath() + engine.LockFileName);
    LockFile.InMemory = Directory->IsMemory();
    LockFile.Hidden = true;
    LockFile.Exclusive = false;
    LockFile.ReadOnly = false;
  } catch (...) {
    LockingDisabled = true;
    return;
  }

  bool exists = false;
  Quietly([&] { exists = LockFile.Exists(); });
  if (!exists) {
    try {
      if (!CreateLockFile(LockFile.FileName)) {
        // Another process or session published its file first: its list is the one.
        Tables.clear();
        ChangeCounter = 0;
      }
    } catch (...) {
      Tables.clear();
      ChangeCounter = 0;
      LockingDisabled = true;
    }
    Quietly([&] { exists = LockFile.Exists(); });
  }

  bool opened = false;
  if (exists) {
    for (int attempt = 0; attempt < kOpenTries; ++attempt) {
      try {
        LockFile.Open();
        opened = true;
        break;
      } catch (...) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kOpenPauseMs));
      bool still = false;
      Quietly([&] { still = LockFile.Exists(); });
      if (!still) break;
    }
  }
  if (!opened) {
    LockingDisabled = true;
    return;
  }
  // A file this process cannot write cannot carry its locks either.
  LockingDisabled = LockFile.ReadOnlyOnDisk || LockFile.ReadOnly;
  Quietly([this] { TakePresence(); });
  if (Tables.empty()) {
    try {
      ListWriteLock();
      try {
        ReadTableListOrRebuild();
      } catch (...) {
        Quietly([this] { ListWriteUnlock(); });
        throw;
      }
      ListWriteUnlock();
    } catch (...) {
      // Open never raises; a damaged list shows again at the next slot look-up.
    }
  }
}

// The presence region lies below the directory write region, clear of every other
// range of the map.
int64_t TDataDirectoryLocks::PresenceStart() const {
  const TDataEngine& engine = Eng();
  return engine.TableRangeBase - engine.DirectoryWriteSize - engine.ListRegionSize;
}

void TDataDirectoryLocks::TakePresence() {
  if (LockingDisabled || PresenceByte != 0) return;
  uint16_t r = 0;
  if (LockRandomByte(r, 64, PresenceStart(), 1)) PresenceByte = r;
}

void TDataDirectoryLocks::DropPresence() {
  if (LockingDisabled || PresenceByte == 0) return;
  const uint16_t r = PresenceByte;
  PresenceByte = 0;
  UnlockByte(r, PresenceStart());
}

void TDataDirectoryLocks::ReadTableListOrRebuild() {
  try {
    ReadTableList();
    return;
  } catch (const EVIZARAEngineError& error) {
    if (error.ErrorCode != VIZARA_READERR) throw;
  }
  // Alone when the whole presence region can be locked once this object's own byte
  // is given back; every other user, in this process or another, holds a byte of it.
  DropPresence();
  const TDataEngine& engine = Eng();
  const bool alone = LockRange(0, 0, PresenceStart(), engine.ListRegionSize);
  if (!alone) {
    Quietly([this] { TakePresence(); });
    RaiseError(VIZARA_READERR, {.Database = GetDisplayName(), .Table = LockFile.FileName});
  }
  try {
    std::vector<std::string> names;
    Directory->GetTableNames(names);
    // Slots this object already knows stay where they are: its open tables hold them.
    for (const auto& name : names) {
      if (GetTableCount() >= kMaxLockSlots) break;
      if (FindTable(name) < 0) AddEntry(NormalizeTableName(name));
    }
    WriteTableList();
  } catch (...) {
    Quietly([&] { UnlockRange(PresenceStart(), engine.ListRegionSize); });
    Quietly([this] { TakePresence(); });
    throw;
  }
  UnlockRange(PresenceStart(), engine.ListRegionSize);
  TakePresence();
}

bool TDataDirectoryLocks::CreateLockFile(const std::string& lockName) {
  std::vector<std::string> names;
  Directory->GetTableNames(names);
  Tables.clear();
  ChangeCounter = 0;
  for (const auto& name : names) {
    if (GetTableCount() >= kMaxLockSlots) break;
    AddEntry(NormalizeTableName(name));
  }

  // The list is written complete under a scratch name and then renamed without
  // replacing: of two processes that create the file at once, exactly one name wins,
  // and nobody ever sees a half-written list.
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, ".%08x%08x.new", CurrentProcessId(),
                RandomNumber(0xFFFFFFFFu));
  TEngineFile scratch(&LockFile.Registry());
  scratch.FileName = lockName + suffix;
  scratch.InMemory = LockFile.InMemory;
  scratch.Hidden = true;
  scratch.CreateNew();
  try {
    WriteList(scratch);
    scratch.Close();
  } catch (...) {
    Quietly([&] { scratch.Close(); });
    Quietly([&] { scratch.Delete(); });
    throw;
  }
  try {
    scratch.Rename(lockName);
  } catch (...) {
    Quietly([&] { scratch.Delete(); });
    bool exists = false;
    Quietly([&] { exists = LockFile.Exists(); });
    if (exists) return false;
    throw;
  }
  return true;
}

void TDataDirectoryLocks::WriteList(TEngineFile& file) {
  int64_t length = 4;
  for (const auto& entry : Tables) length += 1 + int64_t(entry->TableName.size());
  // The counter stays positive even after a damaged one: 0 would read as "never read"
  // to every other opener.
  int32_t next = NextCounterValue(ChangeCounter);
  if (next <= 0) next = 1;
  ListBufferSize = int32_t(4 + length);
  ListBuffer.assign(std::size_t(ListBufferSize), 0);
  PutI32(ListBuffer.data(), next);
  PutI32(ListBuffer.data() + 4, int32_t(length));
  std::size_t at = 8;
  for (const auto& entry : Tables) {
    ListBuffer[at++] = uint8_t(entry->TableName.size());
    for (char c : entry->TableName) ListBuffer[at++] = uint8_t(c);
  }
  try {
    FileAccessGuard guard(file.File);
    file.Seek(kSeekFromStart, 0);
    file.Write(ListBuffer.data(), ListBufferSize);
    file.Flush();
  } catch (...) {
    ReleaseListBuffer();
    // What the file holds now is unknown: the next read takes whatever is there.
    ChangeCounter = 0;
    throw;
  }
  ChangeCounter = next;
  ReleaseListBuffer();
}

void TDataDirectoryLocks::ReadTableList() {
  if (LockingDisabled) return;
  FileAccessGuard guard(LockFile.File);
  uint8_t head[8]{};
  LockFile.Seek(kSeekFromStart, 0);
  LockFile.Read(head, 4);
  const int32_t counter = GetI32(head);
  // 0 is what an object holds before its first read, so a list carrying it (only a
  // damaged one can) is read every time rather than never.
  if (counter == ChangeCounter && ChangeCounter != 0) return;
  LockFile.Read(head + 4, 4);
  const int32_t length = GetI32(head + 4);
  if (length < 4 || length > kMaxListLength) {
    RaiseError(VIZARA_READERR, {.Database = GetDisplayName(), .Table = LockFile.FileName});
  }
  ListBufferSize = length - 4;
  ListBuffer.assign(std::size_t(ListBufferSize), 0);
  try {
    if (ListBufferSize > 0) LockFile.Read(ListBuffer.data(), ListBufferSize);
    // Walk the whole list before taking anything from it, so a damaged list adds no
    // slot at all.
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < ListBuffer.size()) {
      const std::size_t size = ListBuffer[at];
      if (at + 1 + size > ListBuffer.size()) {
        RaiseError(VIZARA_READERR, {.Database = GetDisplayName(), .Table = LockFile.FileName});
      }
      names.emplace_back(reinterpret_cast<const char*>(ListBuffer.data() + at + 1), size);
      at += 1 + size;
    }
    for (std::size_t i = Tables.size(); i < names.size() && GetTableCount() < kMaxLockSlots; ++i) {
      AddEntry(names[i]);
    }
  } catch (...) {
    ReleaseListBuffer();
    throw;
  }
  // Only a list read whole counts as read.
  ChangeCounter = counter;
  ReleaseListBuffer();
}

void TDataDirectoryLocks::WriteTableList() {
  if (LockingDisabled) return;
  WriteList(LockFile);
}

int TDataDirectoryLocks::FindTable(std::string_view tableName) const {
  const std::string name = NormalizeTableName(tableName);
  for (std::size_t i = 0; i < Tables.size(); ++i) {
    if (CompareShortText(Tables[i]->TableName, name) == 0) return static_cast<int>(i);
  }
  return -1;
}

TDataTableLocks* TDataDirectoryLocks::GetTableLocks(std::string_view tableName) {
  const std::string name = NormalizeTableName(tableName);
  ListWriteLock();
  TDataTableLocks* result = nullptr;
  try {
    ReadTableListOrRebuild();
    const int index = FindTable(name);
    if (index >= 0) {
      result = Tables[std::size_t(index)].get();
    } else {
      if (GetTableCount() >= kMaxLockSlots) RaiseDirectoryError(VIZARA_DATABASEFULL);
      AddEntry(name);
      try {
        WriteTableList();
      } catch (...) {
        Tables.pop_back();
        throw;
      }
      result = Tables.back().get();
    }
  } catch (...) {
    Quietly([this] { ListWriteUnlock(); });
    throw;
  }
  ListWriteUnlock();
  return result;
}

void TDataDirectoryLocks::ListReadLock() {
  if (!LockRandomByte(ListReadByte, kListLockRetryCount, Eng().ListRegionBase, kListLockWaitTime)) {
    RaiseDirectoryError(VIZARA_LOCKREADLOCK);
  }
}

void TDataDirectoryLocks::ListReadUnlock() {
  if (!UnlockByte(ListReadByte, Eng().ListRegionBase)) RaiseDirectoryError(VIZARA_LOCKREADUNLOCK);
}

void TDataDirectoryLocks::ListWriteLock() {
  const TDataEngine& engine = Eng();
  if (!LockRange(kListLockRetryCount, kListLockWaitTime, engine.ListRegionBase,
                 engine.ListRegionSize)) {
    RaiseDirectoryError(VIZARA_LOCKWRITELOCK);
  }
}

void TDataDirectoryLocks::ListWriteUnlock() {
  const TDataEngine& engine = Eng();
  if (!UnlockRange(engine.ListRegionBase, engine.ListRegionSize)) {
    RaiseDirectoryError(VIZARA_LOCKWRITEUNLOCK);
  }
}

void TDataDirectoryLocks::TransLockDirectory() {
  const TDataEngine& engine = Eng();
  if (!LockRange(engine.TableTransLockRetryCount, engine.TableTransLockWaitTime,
                 engine.ListRegionBase - engine.TransRegionSize, engine.TransRegionSize)) {
    RaiseDirectoryError(VIZARA_TRANSLOCK);
  }
  SetAllStates(kTableTransLocked, true);
}

void TDataDirectoryLocks::TransUnlockDirectory() {
  const TDataEngine& engine = Eng();
  if (!UnlockRange(engine.ListRegionBase - engine.TransRegionSize, engine.TransRegionSize)) {
    RaiseDirectoryError(VIZARA_TRANSUNLOCK);
  }
  SetAllStates(kTableTransLocked, false);
}

void TDataDirectoryLocks::WriteLockDirectory() {
  const TDataEngine& engine = Eng();
  if (!LockRange(engine.TableWriteLockRetryCount, engine.TableWriteLockWaitTime,
                 engine.TableRangeBase - engine.DirectoryWriteSize, engine.DirectoryWriteSize)) {
    RaiseDirectoryError(VIZARA_TRANSLOCK);
  }
  SetAllStates(kTableWriteLocked, true);
}

void TDataDirectoryLocks::WriteUnlockDirectory() {
  const TDataEngine& engine = Eng();
  if (!UnlockRange(engine.TableRangeBase - engine.DirectoryWriteSize, engine.DirectoryWriteSize)) {
    RaiseDirectoryError(VIZARA_TRANSUNLOCK);
  }
  SetAllStates(kTableWriteLocked, false);
}

bool TDataDirectoryLocks::LockRandomByte(uint16_t& r, uint16_t retries, int64_t start,
                                         uint16_t waitTime) {
  r = DrawRandomByte();
  if (LockingDisabled) return true;
  for (uint32_t tries = 0;; ++tries) {
    if (LockFile.LockRegion(true, start + r - 1, 1)) return true;
    if (tries >= retries || !Pause(waitTime)) return false;
    r = DrawRandomByte();
  }
}

bool TDataDirectoryLocks::UnlockByte(uint16_t r, int64_t start) {
  if (LockingDisabled) return true;
  const bool unlocked = LockFile.LockRegion(false, start + r - 1, 1);
  if (unlocked) TRangeWaitQueues::Released(LockFile.File, start);
  return unlocked;
}

bool TDataDirectoryLocks::LockRange(uint16_t retries, uint16_t waitTime, int64_t start,
                                    int64_t length) {
  if (LockingDisabled) return true;
  // No range is empty in the engine's layout; an empty one means the layout was never
  // computed (the engine is not started), and waiting would not change that.
  if (length <= 0) return false;
  auto tryLock = [&] { return LockFile.LockRegion(true, start, length); };
  if (retries > 0 && waitTime > 0) {
    // Waits in line with the other threads of this process that want the range.
    return TRangeWaitQueues::Acquire(LockFile.File, start, retries, waitTime, tryLock);
  }
  for (uint32_t tries = 0;; ++tries) {
    if (tryLock()) return true;
    if (tries >= retries || !Pause(waitTime)) return false;
  }
}

bool TDataDirectoryLocks::UnlockRange(int64_t start, int64_t length) {
  if (LockingDisabled) return true;
  const bool unlocked = LockFile.LockRegion(false, start, length);
  if (unlocked) TRangeWaitQueues::Released(LockFile.File, start);
  return unlocked;
}

}  // namespace vizara
