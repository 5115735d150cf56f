// Stand-ins for the engine session and the database directory, for tests of the lock
// file and the shared table on their own: settings as plain fields, a password list
// with real cipher contexts, and a directory on a test folder (or in memory) that owns
// its lock-file object.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/engine_hooks.h"
#include "engine/core/file_registry.h"
#include "engine/core/lock_file.h"
#include "engine/core/md5.h"
#include "engine/core/table_services.h"

namespace vizara::test {

class FakeSession : public TTableSession {
 public:
  uint8_t GetLockRetryCount() const override { return LockRetryCount; }
  uint16_t GetLockWaitTime() const override { return LockWaitTime; }
  bool GetStrictChangeDetection() const override { return StrictChangeDetection; }
  bool GetForceBufferFlush() const override { return ForceBufferFlush; }
  bool IsRemote() const override { return false; }
  void AddPassword(const std::string& text) override {
    if (text.empty()) return;
    for (const auto& p : Passwords) {
      if (p->Text == text) return;
    }
    auto entry = std::make_unique<Entry>();
    entry->Text = text;
    MD5DigestString(text, entry->Digest);
    entry->Cipher = DataEngine()->CryptoInit(entry->Digest.data(), 16);
    Passwords.push_back(std::move(entry));
  }
  bool FindPasswordByText(const std::string& text, TTablePassword& password) override {
    for (const auto& p : Passwords) {
      if (p->Text == text) return Fill(*p, password);
    }
    return false;
  }
  bool FindPasswordByDigest(const TMD5Digest& stored, TTablePassword& password) override {
    for (const auto& p : Passwords) {
      TMD5Digest copy = stored;
      DataEngine()->DecryptBuffer(*p->Cipher, copy.data(), 16);
      if (MD5DigestsEqual(copy, p->Digest)) return Fill(*p, password);
    }
    return false;
  }
  bool AskPassword() override {
    ++PasswordRequests;
    return false;
  }
  std::vector<uint8_t> ReadReplyItem() override { return {}; }

  uint8_t LockRetryCount = 3;
  uint16_t LockWaitTime = 10;
  bool StrictChangeDetection = false;
  bool ForceBufferFlush = false;
  int PasswordRequests = 0;

 private:
  struct Entry {
    std::string Text;
    TMD5Digest Digest{};
    std::unique_ptr<TCipherContext> Cipher;
  };
  static bool Fill(Entry& entry, TTablePassword& password) {
    password.Text = entry.Text;
    password.Digest = entry.Digest;
    password.CipherContext = entry.Cipher.get();
    return true;
  }
  std::vector<std::unique_ptr<Entry>> Passwords;
};

class FakeDirectory : public TTableDirectory {
 public:
  // path with a trailing "/"; inMemory for the memory database.
  explicit FakeDirectory(std::string path, bool inMemory = false)
      : Path(std::move(path)), InMemory(inMemory) {}
  ~FakeDirectory() override = default;

  // Makes and opens the lock-file object, as the directory's constructor does.
  TDataDirectoryLocks& OpenLocks() {
    Locks = std::make_unique<TDataDirectoryLocks>(this);
    Locks->Open();
    return *Locks;
  }

  std::string GetPath() const override { return Path; }
  bool IsMemory() const override { return InMemory; }
  std::string GetDisplayName() const override { return "TestDB"; }
  bool GetKeepTablesOpen() const override { return KeepTablesOpen; }
  bool GetRestrictedTransaction() const override { return Restricted; }
  void GetTableNames(std::vector<std::string>& names) override {
    names.clear();
    EngineFileRegistry().ListFiles(InMemory, Path + "*" + DataEngine()->TableDataExtension, false,
                                   names);
  }
  TDataDirectoryLocks* GetDirectoryLocks() override { return Locks.get(); }
  TTableSession& GetTableSession() override { return Session; }

  std::string Path;
  bool InMemory;
  bool KeepTablesOpen = false;
  bool Restricted = false;
  FakeSession Session;
  std::unique_ptr<TDataDirectoryLocks> Locks;
};

// The engine error code a call raises, 0 when it raises nothing, -1 for a foreign
// exception.
inline int ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const EVIZARAEngineError& error) {
    return error.ErrorCode;
  } catch (...) {
    return -1;
  }
  return 0;
}

// An engine with its lock retries turned down, so that refused locks fail fast.
inline void StartFastEngine(TDataEngine& engine) {
  engine.TableReadLockRetryCount = 4;
  engine.TableReadLockWaitTime = 2;
  engine.TableWriteLockRetryCount = 4;
  engine.TableWriteLockWaitTime = 2;
  engine.TableTransLockRetryCount = 4;
  engine.TableTransLockWaitTime = 2;
  engine.Startup("vizara.lck");
}

}  // namespace vizara::test
