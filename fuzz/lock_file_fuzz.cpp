// Opens arbitrary bytes as a directory's lock file ("vizara.lck") and looks a table
// name up in it, the way a table that opens asks for its slot. Engine errors are the
// expected outcome of a damaged list. Anything else is a finding: a crash, a
// sanitizer report, an exception of another kind, or a slot that a second directory
// object opening the same file afterwards does not agree on.
//
// Input: byte 0 is the length n of the table name, bytes 1 to n the name, the rest
// the lock file. The file is a memory file of a registry of its own, so each input
// starts from nothing and the locks are the memory file's.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/engine_file.h"
#include "engine/core/file_registry.h"
#include "engine/core/lock_file.h"
#include "engine/core/table_services.h"

namespace {

using namespace vizara;

TStandaloneEngine& FuzzEngine() {
  static TStandaloneEngine* engine = [] {
    auto* e = new TStandaloneEngine();
    // A lock that is refused is a finding here, not something to wait for.
    (*e)->TableReadLockRetryCount = 0;
    (*e)->TableWriteLockRetryCount = 0;
    (*e)->TableTransLockRetryCount = 0;
    (*e)->Startup("vizara.lck");
    return e;
  }();
  return *engine;
}

void Check(bool condition) {
  if (!condition) std::abort();
}

class FuzzSession : public TTableSession {
 public:
  uint8_t GetLockRetryCount() const override { return 0; }
  uint16_t GetLockWaitTime() const override { return 0; }
  bool GetStrictChangeDetection() const override { return false; }
  bool GetForceBufferFlush() const override { return false; }
  bool IsRemote() const override { return false; }
  void AddPassword(const std::string&) override {}
  bool FindPasswordByText(const std::string&, TTablePassword&) override { return false; }
  bool FindPasswordByDigest(const TMD5Digest&, TTablePassword&) override { return false; }
  bool AskPassword() override { return false; }
  std::vector<uint8_t> ReadReplyItem() override { return {}; }
};

// The memory database without a path; it holds no tables, so a lock file is only
// ever the one the input gives.
class FuzzDirectory : public TTableDirectory {
 public:
  std::string GetPath() const override { return ""; }
  bool IsMemory() const override { return true; }
  std::string GetDisplayName() const override { return "Memory"; }
  bool GetKeepTablesOpen() const override { return false; }
  bool GetRestrictedTransaction() const override { return false; }
  void GetTableNames(std::vector<std::string>& names) override { names.clear(); }
  TDataDirectoryLocks* GetDirectoryLocks() override { return nullptr; }
  TTableSession& GetTableSession() override { return Session; }

  FuzzSession Session;
};

// Takes and releases the slot's locks: the ranges of every slot must be free.
void ExerciseLocks(TDataTableLocks& locks) {
  Check(locks.ReadLock());
  locks.WriteLock(true);
  locks.ReadUnlock();
  locks.WriteUnlock(true);
  Check(locks.LockState == 0);
  Check(locks.TransLock());
  locks.TransUnlock();
  Check(locks.LockState == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TDataEngine& engine = *FuzzEngine();
  if (size < 1 || size > (2u << 20)) return 0;
  const size_t nameLength = std::min<size_t>(data[0], size - 1);
  const std::string name(reinterpret_cast<const char*>(data + 1), nameLength);
  const uint8_t* file = data + 1 + nameLength;
  const size_t fileSize = size - 1 - nameLength;

  TFileRegistry registry;
  {
    TEngineFile lockFile(&registry);
    lockFile.InMemory = true;
    lockFile.FileName = engine.LockFileName;
    lockFile.CreateNew();
    if (fileSize > 0) lockFile.Write(file, int32_t(fileSize));
    lockFile.Close();
  }

  FuzzDirectory directory;
  int slot = 0;
  {
    TDataDirectoryLocks locks(&directory, &registry);
    locks.Open();
    Check(!locks.LockingDisabled);
    for (int32_t i = 0; i < locks.GetTableCount(); ++i) Check(locks.Tables[i]->Slot == i + 1);
    Check(locks.GetTableCount() <= kMaxLockSlots);
    const int found = locks.FindTable(name);
    Check(found >= -1 && found < locks.GetTableCount());
    try {
      TDataTableLocks* entry = locks.GetTableLocks(name);
      Check(entry != nullptr);
      Check(entry->Slot >= 1 && entry->Slot <= locks.GetTableCount());
      Check(locks.Tables[entry->Slot - 1].get() == entry);
      slot = entry->Slot;
      ExerciseLocks(*entry);
    } catch (const EVIZARAEngineError&) {
    }
    // The list lock is free again whatever happened.
    locks.ListWriteLock();
    locks.ListWriteUnlock();
  }

  // A second directory object opening the file now sees the name in the same slot.
  if (slot > 0) {
    TDataDirectoryLocks again(&directory, &registry);
    again.Open();
    Check(again.FindTable(name) == slot - 1);
  }
  return 0;
}
