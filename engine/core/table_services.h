// What the lock file and the shared table need of the engine session and of the
// database directory that own them. The session and the directory implement these
// two interfaces; the lock file and the shared table know their owners only through
// them, so both can be built and tested on their own.
//
// TTablePassword is the shared table's copy of a session password: its text, its
// digest and a reference to the cipher context that the session's password object
// owns. The session keeps its password objects (active or removed) for its whole
// life, so the reference never outlives the context.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/md5.h"

namespace vizara {

class TCipherContext;
class TDataDirectoryLocks;

struct TTablePassword {
  std::string Text{};
  TMD5Digest Digest{};
  TCipherContext* CipherContext = nullptr;  // not owned; nullptr when there is none
};

// The session settings and services a shared table uses.
class TTableSession {
 public:
  virtual ~TTableSession() = default;
  // Further tries of a record, all-records or semaphore lock, and the pause in ms.
  virtual uint8_t GetLockRetryCount() const = 0;
  virtual uint16_t GetLockWaitTime() const = 0;
  // With it set, a cursor operation holds the table read lock around its work.
  virtual bool GetStrictChangeDetection() const = 0;
  virtual bool GetForceBufferFlush() const = 0;
  // The session talks to a database server.
  virtual bool IsRemote() const = 0;
  // The session's password list: add one (nothing for an empty or known text), find
  // the first active password by text or by a table's stored digest.
  virtual void AddPassword(const std::string& text) = 0;
  virtual bool FindPasswordByText(const std::string& text, TTablePassword& password) = 0;
  virtual bool FindPasswordByDigest(const TMD5Digest& storedDigest, TTablePassword& password) = 0;
  // Asks the application for a password; False when the handler gives up.
  virtual bool AskPassword() = 0;
  // The next item of the current remote reply.
  virtual std::vector<uint8_t> ReadReplyItem() = 0;
};

// The database directory as its lock file and its shared tables see it.
class TTableDirectory {
 public:
  virtual ~TTableDirectory() = default;
  // The directory with a trailing delimiter ("" for the memory database without one).
  virtual std::string GetPath() const = 0;
  virtual bool IsMemory() const = 0;
  // The name messages use for the database.
  virtual std::string GetDisplayName() const = 0;
  // Tables stay open when their last cursor closes.
  virtual bool GetKeepTablesOpen() const = 0;
  // The open transaction covers only a list of tables.
  virtual bool GetRestrictedTransaction() const = 0;
  // The server's version (scaled by 10,000) of a remote database; 0 for a local one.
  virtual int32_t GetServerVersion() const { return 0; }
  // The names (without extension) of the tables the database holds now.
  virtual void GetTableNames(std::vector<std::string>& names) = 0;
  // The lock-file object of a local database; nullptr for a remote one.
  virtual TDataDirectoryLocks* GetDirectoryLocks() = 0;
  virtual TTableSession& GetTableSession() = 0;
};

}  // namespace vizara
