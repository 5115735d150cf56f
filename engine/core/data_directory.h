// TDataDirectory: one open database of one session: a directory on disk, the
// in-memory database "Memory", or a database on a database server. It keeps the
// registry of the session's shared tables in that database (TDataTable) and hands
// them to cursors and statements, creates, renames and deletes tables, runs
// transactions over its tables, and writes, describes and restores database backup
// files (database_backup.h).
//
// A local directory owns its lock-file object (TDataDirectoryLocks); a directory whose
// lock file cannot be used is read-only. For a remote session every operation that
// needs the server sends one request through the session's channel and the server
// runs the same operation locally.
//
// Invariants:
// - SharedTables is sorted by CompareTableName of the tables' names (trimmed, case
//   ignored) and holds at most one table per name.
// - TransactionTables is empty unless a restricted transaction is active; its tables
//   are registered and ordered by their lock slots (ascending).
// - UseCount never drops below 0.
// - Names that callers list (transaction tables, backup and restore lists) and names
//   tested for existence are reduced to their bare file names (as the cursor reduces
//   the names it is given), so none of them reaches outside the directory.
//
// REQUIRES: used by the thread of its session only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/safe_object.h"
#include "engine/core/sql_services.h"
#include "engine/core/table_services.h"

namespace vizara {

class TDataSession;
class TDataTable;
class TDataDirectoryLocks;
class TSessionChannel;
struct FieldDescriptor;
class IndexDescriptor;

// What the directory needs of the cursors it owns; the cursor implements it. A cursor
// registers itself when made (TDataDirectory::AddCursor) and removes itself when
// freed (TDataDirectory::RemoveCursor); the directory frees those still registered.
class TDirectoryCursor {
 public:
  virtual ~TDirectoryCursor() = default;
  // On a database server, after a client reconnected: the cursor's callbacks take the
  // new connection thread as their object.
  virtual void AttachServerThread(void* thread) = 0;
};

// Backup and restore progress: the step text and a whole percentage.
using TDirectoryProgressHandler = void(void* object, const std::string& text, uint16_t percent);
// Backup and restore log: one line of text.
using TDirectoryLogHandler = void(void* object, const std::string& text);

// The longest database name a directory keeps.
inline constexpr std::size_t kMaxDatabaseNameLength = 60;
// The longest table name at directory level (as the cursor keeps it).
inline constexpr std::size_t kMaxTableNameLength = 60;

class TDataDirectory : public TSafeObject, public TTableDirectory {
 public:
  TDataDirectory(TDataSession& session, std::string_view databaseName, std::string_view path);
  ~TDataDirectory() override;

  // ---- Life and bookkeeping ----
  void AddCursor(TDirectoryCursor* cursor);
  void RemoveCursor(TDirectoryCursor* cursor);
  void AddStatement(TStatementHandle* statement);
  void RemoveStatement(TStatementHandle* statement);
  void IncUseCount() { ++UseCount; }
  void DecUseCount() {
    if (UseCount > 0) --UseCount;
  }
  bool IsRemote() const;
  uint16_t GetProgressStep() const;
  // Raises 11013 with the table and the display name when the directory is read-only.
  void CheckWriteAccess(std::string_view tableName) const;
  void SetProgressHandler(void* object, std::function<TDirectoryProgressHandler> routine);
  void SetLogHandler(void* object, std::function<TDirectoryLogHandler> routine);
  // Locally the text is a table file name whose extension names the step.
  void ReportProgress(const std::string& text, uint16_t percent);
  void ReportLog(const std::string& text);
  void AttachServerThread(void* thread);

  // ---- TTableDirectory ----
  std::string GetPath() const override { return Path; }
  bool IsMemory() const override;
  std::string GetDisplayName() const override;
  bool GetKeepTablesOpen() const override { return KeepTablesOpen; }
  bool GetRestrictedTransaction() const override { return RestrictedTransaction; }
  int32_t GetServerVersion() const override;
  void GetTableNames(std::vector<std::string>& names) override;
  TDataDirectoryLocks* GetDirectoryLocks() override { return DirectoryLocks.get(); }
  TTableSession& GetTableSession() override;

  // ---- Remote requests ----
  // Sends the finished request and receives its reply; after a first failure the
  // session may reconnect (asking the user) and the request is sent once more.
  void ExecuteRequest();
  // Receives until a message is not a callback; progress and log callbacks go to the
  // bound handlers, any other kind ends the wait.
  void ReceiveReply();

  // ---- Tables ----
  bool FindTable(std::string_view tableName, int& index) const;
  // The definition as the shared table's CreateTable takes it; indexes holds the 32
  // slots (0 primary, 1 to secondaryCount secondary, 31 full-text).
  TDataTable* CreateTable(std::string_view tableName, uint32_t localeID, uint16_t userMajor,
                          uint16_t userMinor, bool encrypted, const std::string& password,
                          const std::string& description, int32_t indexPageSize,
                          int32_t blobBlockSize, int32_t lastAutoIncValue, uint16_t fieldCount,
                          const FieldDescriptor* fields, int32_t secondaryCount,
                          const IndexDescriptor* indexes, bool temporary);
  TDataTable* OpenTable(std::string_view tableName, std::string_view displayName, bool exclusive,
                        bool temporary, bool queryResult, bool querySource, bool uncounted,
                        bool checkHeaders);
  void ReleaseTable(TDataTable* table, bool discardTemporary, bool queryResult, bool querySource,
                    bool uncounted);
  void RenameTable(std::string_view tableName, TDataDirectory& targetDirectory,
                   std::string_view newName, bool asBackup);
  void DeleteTable(std::string_view tableName);
  bool TableExists(std::string_view tableName, bool registeredOnly, bool temporary);
  std::string MakeTempTableName();
  void ReleaseUnusedTables();

  // ---- Transactions ----
  // tables: the tables of a restricted transaction; none or empty for all.
  void StartTransaction(bool noRequest, const std::vector<std::string>* tables);
  void Commit(bool forceFlush, bool end, bool noRequest);
  void Rollback(bool noRequest);
  void CommitActiveTransaction();

  // ---- Backup and restore (database_backup.cpp) ----
  bool Backup(std::string_view backupFileName, std::string_view description, uint8_t level,
              const std::vector<std::string>& tables, bool progressCallbacks,
              bool logCallbacks);
  bool GetBackupInfo(std::string_view backupFileName, std::string& description,
                     double& backupTime, std::vector<std::string>& tables);
  bool Restore(std::string_view backupFileName, const std::vector<std::string>& tables,
               bool progressCallbacks, bool logCallbacks);

  // A table name as this level keeps it: without any directory part and without the
  // data extension. Never cut: a cut name can name another table.
  static std::string BareTableName(std::string_view tableName);
  // True for a bare name that can name a table file of its own: not empty, not "." or
  // "..", and not longer than the limit (a longer name must not be cut into another).
  static bool IsValidTableName(std::string_view tableName);
  // The bare name as the table's data file is named on disk: a name in another letter
  // case finds the one file that matches without regard to case, and files that are
  // rewritten keep that name. The bare name itself when there is no such file, and
  // for in-memory and remote databases.
  std::string StoredTableName(std::string_view tableName) const;
  // The bare name of a table to be created, opened, renamed or deleted; a name that
  // cannot name a table of its own is refused with 11010. Every name a caller gives
  // (cursor, component, statement, server request) passes here before it is used.
  std::string CheckedTableName(std::string_view tableName) const;

  TDataSession& Session;
  int32_t ServerHandle = 0;
  std::string DatabaseName;
  std::string Path;
  bool ReadOnly = false;
  bool KeepTablesOpen = false;
  std::unique_ptr<TDataDirectoryLocks> DirectoryLocks;
  std::vector<std::unique_ptr<TDataTable>> SharedTables;
  std::vector<TDataTable*> TransactionTables;
  // Registered cursors and statements; freed by the directory only when it is
  // destroyed (each removes itself when freed elsewhere).
  std::vector<TDirectoryCursor*> Cursors;
  std::vector<TStatementHandle*> Statements;
  int32_t UseCount = 0;
  bool TransactionActive = false;
  bool RestrictedTransaction = false;
  void* ProgressObject = nullptr;
  std::function<TDirectoryProgressHandler> ProgressHandler;
  void* LogObject = nullptr;
  std::function<TDirectoryLogHandler> LogHandler;
  // A database component made by the server for this database's handlers; freed with
  // the directory.
  std::shared_ptr<void> ServerDatabaseComponent;

 private:
  friend class TDirectoryRequest;
  [[noreturn]] void RaiseTableError(uint16_t code, std::string_view tableName) const;
  void InsertTable(std::unique_ptr<TDataTable> table);
  std::unique_ptr<TDataTable> TakeTable(TDataTable* table);
  // Closes the files of a table that stay open only because the database keeps its
  // tables open: a statement that makes, moves, deletes or takes the table to itself
  // finds nobody else holding it.
  void CloseKeptTable(TDataTable& table);
  int IndexOfTable(const TDataTable* table) const;
  bool LocalDatabase() const { return DirectoryLocks != nullptr; }
  // The local bodies of backup, backup information and restore.
  bool LocalBackup(std::string_view backupFileName, std::string_view description, uint8_t level,
                   const std::vector<std::string>& tables);
  bool LocalRestore(std::string_view backupFileName, const std::vector<std::string>& tables);
  bool RemoteBackup(std::string_view backupFileName, std::string_view description, uint8_t level,
                    const std::vector<std::string>& tables, bool progressCallbacks,
                    bool logCallbacks);
  bool RemoteRestore(std::string_view backupFileName, const std::vector<std::string>& tables,
                     bool progressCallbacks, bool logCallbacks);
  bool RemoteBackupInfo(std::string_view backupFileName, std::string& description,
                        double& backupTime, std::vector<std::string>& tables);
};

// One remote request of a directory: holds the session's request lock for its life,
// makes sure of the connection, sets the code and begins the message with the
// directory's ServerHandle. Execute finishes, sends (with one reconnect), receives
// past progress and log callbacks and raises the error the reply reports.
class TDirectoryRequest {
 public:
  TDirectoryRequest(TDataDirectory& directory, uint16_t code);
  ~TDirectoryRequest();
  TDirectoryRequest(const TDirectoryRequest&) = delete;
  TDirectoryRequest& operator=(const TDirectoryRequest&) = delete;

  void AddBytes(const void* bytes, int32_t length);
  void AddText(std::string_view text);
  void AddByte(uint8_t value);
  void AddInt32(int32_t value);
  void Execute();
  std::vector<uint8_t> ReadItem();
  std::string ReadText();
  uint8_t ReadByte();
  int32_t ReadInt32();
  double ReadDouble();

 private:
  TDataDirectory& Directory;
  TSessionChannel& Channel;
};

}  // namespace vizara
