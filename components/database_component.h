// TVIZARADatabase: one database of a session (a directory of table files, the in-memory
// database "Memory", or a database on a server) as the framework's connection.
// Connecting asks the session's engine session for the directory; the data sets of the
// database register as its clients and are closed before it disconnects.
//
// Names keep the engine's "\" delimiter ("/" typed by a program becomes "\"); the
// engine turns it into "/" only where the path meets the file system.
#pragma once

#include <cstdint>
#include <string>

#include "components/component_types.h"
#include "engine/core/data_directory.h"
#include "platform/db/connection.h"

namespace vizara::components {

class TVIZARASession;
class TVIZARAParams;
class TVIZARAQuery;

class TVIZARADatabase : public fw::TCustomConnection {
 public:
  explicit TVIZARADatabase(fw::TComponent* owner);
  // A wrapper of a directory opened elsewhere (a hook adapter's, on a server thread):
  // bound to the given session or to none, never to the default session, which
  // another thread owns, and bound to none when its session goes first.
  TVIZARADatabase(TVIZARASession* session, TDataDirectory* directory);
  ~TVIZARADatabase() override;

  std::string EngineVersion() const { return kComponentEngineVersion; }
  void SetEngineVersion(const std::string&) {}
  const std::string& DatabaseName() const { return FDatabaseName; }
  // Raises "Database name '%s' is not valid" for a name with a path part (unless the
  // database is temporary), and the open and uniqueness errors.
  void SetDatabaseName(const std::string& value);
  const std::string& Directory() const { return FDirectory; }
  void SetDirectory(const std::string& value);
  const std::string& RemoteDatabase() const { return FRemoteDatabase; }
  void SetRemoteDatabase(const std::string& value);
  bool KeepConnection() const { return FKeepConnection; }
  void SetKeepConnection(bool value);
  bool KeepTablesOpen() const { return FKeepTablesOpen; }
  void SetKeepTablesOpen(bool value);
  const std::string& SessionName() const { return FSessionName; }
  void SetSessionName(const std::string& value);

  TVIZARASession* Session() const { return FSession; }
  TDataDirectory* Handle() const { return FDirectory_; }
  bool Temporary() const { return FTemporary; }
  void SetTemporary(bool value) { FTemporary = value; }
  int32_t UseCount() const { return FUseCount; }
  void IncUseCount() { ++FUseCount; }
  void DecUseCount() {
    if (FUseCount > 0) --FUseCount;
  }

  void CheckOpen() const;
  void CheckClosed() const;
  void CheckDatabaseName() const;
  virtual void Commit(bool forceFlush = false);
  virtual void Rollback();
  // A list restricts the transaction to the tables it names.
  virtual void StartTransaction(const std::vector<std::string>* tables = nullptr);
  void EndTransaction(bool commit, bool forceFlush);
  bool InTransaction() const;
  // Runs an SQL text (a script) through the given query, or through a temporary one,
  // with copies of the parameters when there are any; returns the rows affected. A
  // given query is left open on the result of a final SELECT.
  int32_t Execute(const std::string& sql, const TVIZARAParams* params = nullptr,
                  TVIZARAQuery* query = nullptr);
  void BindSession(bool raiseWhenMissing);
  // The session component asks its databases to follow it (auto-session owners).
  void BindToSession(TVIZARASession* session);
  // Closes the data sets registered with the database, last first.
  void CloseDataSets();
  // True while CloseDataSets runs: a data set closed by it hands nothing back to the
  // session, because the database is already on its way down.
  bool ClosingDataSets() const { return FClosingDataSets; }
  // Called by a session component that goes away while this database is in its list.
  void SessionGone(TVIZARASession* session);

  TNotifyEvent OnConnecting;
  TSteppedProgressEvent OnBackupProgress, OnRestoreProgress;
  TLogEvent OnBackupLog, OnRestoreLog;

 protected:
  bool GetConnected() const override { return FDirectory_ != nullptr; }
  void DoConnect() override;
  void DoDisconnect() override;
  void Loaded() override;
  void Notification(fw::TComponent* component, fw::TOperation operation) override;

 private:
  void CheckUniqueName(const std::string& name);
  void MoveToSession(TVIZARASession* session);

  TDataDirectory* FDirectory_ = nullptr;
  TVIZARASession* FSession = nullptr;
  bool FTemporary = false;
  int32_t FUseCount = 0;
  bool FAttached = false;
  bool FWrapper = false;
  bool FClosingDataSets = false;
  std::string FDatabaseName;
  std::string FDirectory;
  std::string FRemoteDatabase;
  bool FKeepConnection = true;
  bool FKeepTablesOpen = false;
  std::string FSessionName;
};

}  // namespace vizara::components
