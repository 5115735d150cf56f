// TServerThread: the connection thread of the main database server: its request
// dispatcher, the handlers of the connection, login, session, database, password,
// transaction, backup, statement, procedure and server-information requests, the
// right checks, and the handlers it binds into the client's engine session.
//
// Every handle a client sends is looked up among the live objects of its own session
// and of the expected kind (FindSafeObject with the session's id as owner); anything
// else is answered 11308 and never dereferenced.
//
// Refusals beyond those of the message format: a second connect or reconnect on one
// connection, and a login on a session that is logged in, get 11308; the third
// refused login closes the connection.
//
// Objects in use: the dispatcher looks up each request kind in one table that says
// which object the request names (session, database, statement, cursor; the filters,
// BLOBs and streams of a cursor count as the cursor) and whether it changes it. While
// a request runs, its object and the objects that object stands on are marked busy;
// a request nested in a callback wait that would change a busy object (or the
// session, or anything a freed database or statement takes with it) gets 11308 and
// the interrupted request goes on. What a request reads for its own run (the client's
// position on its cursor) is its own: a nested request leaves the interrupted
// request's as it was.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/engine_hooks.h"
#include "server/connection_thread.h"

namespace vizara {
class TDataDirectory;
class TDataSession;
class TDataCursor;
class TRecord;
class TQueryStatement;
}  // namespace vizara

namespace vizara::server {

class TServerSession;

// Marks objects in use for as long as a request runs, so that a request nested in one
// of its callbacks cannot change them.
class TBusyGuard {
 public:
  TBusyGuard(std::vector<uint32_t>& busy, const std::vector<uint32_t>& handles)
      : Busy(busy), Count(handles.size()) {
    Busy.insert(Busy.end(), handles.begin(), handles.end());
  }
  ~TBusyGuard() { Busy.resize(Busy.size() - Count); }
  TBusyGuard(const TBusyGuard&) = delete;
  TBusyGuard& operator=(const TBusyGuard&) = delete;

 private:
  std::vector<uint32_t>& Busy;
  std::size_t Count;
};

// The object a request names by its first item, and what the request does to it.
enum class TRequestObject : uint8_t { None, Session, Database, Statement, Cursor };
enum class TRequestUse : uint8_t { Reads, Changes };

inline constexpr int32_t kMaxRefusedLogins = 3;

class TServerThread : public TBaseThread {
 public:
  explicit TServerThread(TDatabaseServer& server);

  // Binds the engine session's server-side handlers to this thread.
  void BindEngineSession(TServerSession& session);

  // The right check of one right number (0 to 10) on a database of this session.
  void CheckRight(TDataDirectory& directory, int32_t right);

 protected:
  void StartConnection() override;
  void EndConnection() override;
  void Connect() override;
  void Reconnect() override;
  void Login() override;
  void DispatchLoggedIn(uint16_t code) override;

 private:
  TServerSession& ServerSession();
  TDataSession& EngineSession();
  uint32_t Owner();
  TDataDirectory& ReadDatabase();
  void CheckOpen(TDataCursor& cursor);
  TQueryStatement& ReadStatement();
  std::vector<std::string> ReadNames();
  void WriteNames(const std::vector<std::string>& names);
  // The same with an int32 count.
  void WriteNamesI32(const std::vector<std::string>& names);
  uint32_t RightsOf(TDataDirectory& directory);
  bool IsBusy(uint32_t handle) const;
  // The objects a request names by its first item: those it uses (marked busy while
  // it runs) and those a change of it reaches. The request is read again from its
  // first item afterwards.
  void RequestObjects(TRequestObject object, std::vector<uint32_t>& used,
                      std::vector<uint32_t>& reached);
  void ReadParams(TProcedureParams& params);
  void WriteParams(const TProcedureParams& params);

  // ---- Handlers ----
  void Logout();
  void SessionParams();
  void DeleteAllMemoryTables();
  void GetTableNames();
  void OpenDatabase();
  void CloseDatabase();
  void AddPassword();
  void RemovePassword();
  void RemoveAllPasswords();
  void StartTransaction();
  void Commit();
  void Rollback();
  void Backup();
  void GetBackupInfo();
  void Restore();
  void CreateCursor();
  void LoadFromStream();
  void SaveToStream();
  void CreateStatement();
  // The result cursor of a statement made available to the client (handle, owner).
  void PublishResultCursor(TDataCursor& cursor, bool live);
  void PrepareStatement();
  void ExecuteStatement();
  void FreeStatement();
  void SaveResult();
  void ChangePassword();
  void GetDatabaseNames();
  void GetProcedureNames();
  void GetDatabaseUser();
  void GetServerName();
  void GetServerDescription();
  void GetDateTime();
  void GetUTCDateTime();
  void CallProcedure();
  // Tables and indexes (table_requests.cpp)
  void GetDataHeader();
  void TableExists();
  void TableSize();
  void CreateTable();
  void AlterTable();
  void RepairTable();
  void UpgradeTable();
  void EmptyTable();
  void DeleteTable();
  void RenameTable();
  void OptimizeTable();
  void CopyTable();
  void ImportTable();
  void ExportTable();
  void AddPrimaryIndex();
  void AddSecondaryIndex();
  void DeleteIndex();
  void DeleteAllIndexes();
  void GetTextIndexParams();
  // BLOBs (blob_requests.cpp)
  void OpenBlob();
  void FreeBlob();
  void FreeAllBlobs();
  void GetBlob();
  void PutBlob();
  void TruncateBlob();
  void GetBlobSize();
  // Filters (filter_requests.cpp)
  void AddExprFilter();
  void AddCallbackFilter();
  void DropFilter();
  void ActivateFilter();
  void DeactivateFilter();

  // ---- Common frame of the requests on a cursor ----
  // The handler reads the cursor's handle (11308 unless it names a cursor of this
  // session) and checks the database right it needs (kNoRight: none, else 0 to 10,
  // 11288 naming user and database); an open cursor is required unless said
  // otherwise. A positioned request then reads the position triple (ReadPosition),
  // its own items, and moves the cursor to where the client stands (SyncPosition)
  // before the operation; most replies end with the cursor state block.
  static constexpr int32_t kNoRight = -1;
  TDataCursor& ReadCursor(int32_t right, bool mustBeOpen = true);
  void ReadPosition(TDataCursor& cursor);
  void SyncPosition(TDataCursor& cursor);
  // Items of a fixed width (record images, keys, descriptors): any other length
  // gives 15002.
  void ReadFixedItem(void* destination, int32_t width);
  std::vector<uint8_t> ReadFixedItem(int32_t width);
  // A count the client sends for items of at least minItemBytes each: negative or
  // more than the request still holds gives 15002.
  int32_t ReadItemCount(int64_t minItemBytes);
  // The current index's key length (the position key's length; 4 in physical order).
  static int32_t KeyWidth(TDataCursor& cursor);

  // ---- Cursor blocks ----
  void WriteCursorState(TDataCursor& cursor);
  // A record image for the client, carrying its hash even where the table defers it.
  void AddRecordItem(TDataCursor& cursor, TRecord& record);
  void WriteTableHeaders(TDataCursor& cursor);
  void WriteCursorInfo(TDataCursor& cursor);
  void WriteFieldDefs(TDataCursor& cursor);
  // A record's BLOB values of APPENDRECORD and MODIFYRECORD into the cursor's buffers.
  void ReadBlobValues(TDataCursor& cursor, TRecord& record);
  void BindCursorProgress(TDataCursor& cursor, bool wanted);
  void BindCursorStepProgress(TDataCursor& cursor, bool wanted);
  void BindCursorLog(TDataCursor& cursor, bool wanted);
  void BindCursorDataLost(TDataCursor& cursor, bool wanted);
  // Names a closed server cursor's table for a maintenance request.
  void NameClosedTable(TDataCursor& cursor, const std::string& tableName);
  void AddIndex(bool primary);
  void ChangeFilter(int32_t change);
  void Transfer(bool import);

  // ---- Cursor and record handlers ----
  void OpenCursor();
  void CloseCursor();
  void FreeCursor();
  void SetIndexName();
  void SetToBegin();
  void SetToEnd();
  void SetToRecNo();
  void SetToCursor();
  void GetCurRecord();
  void CloneCurRecord();
  void GetNextRecord();
  void GetPriorRecord();
  void ReadRecords(bool forward);
  void AppendRecord();
  void ModifyRecord();
  void DeleteRecord();
  void CancelRecord();
  void FlushBuffers();
  void FlushOSBuffers();
  void Refresh();
  void SetToBookmark();
  void Find();
  void Locate();
  void SetRange();
  void ResetRange();
  void LockTable();
  void UnlockTable();
  void UnlockRecord();
  void LockSemaphore();
  void UnlockSemaphore();
  void ReadNextRecordBlock();
  void ReadPriorRecordBlock();
  void ReadFirstRecordBlock();
  void ReadLastRecordBlock();
  void ReadAbsoluteRecordBlock();
  void ReadBookmarkRecordBlock();
  void RefreshRecordBlock();
  void AddRecordBlock();
  void UpdateRecordBlock();
  // The shared body of ADDRECORDBLOCK and UPDATERECORDBLOCK: reads the record, its key
  // and the packed values, runs post on the busy cursor and answers the count.
  using TRecordBlockPost =
      std::function<void(TDataCursor&, int32_t&, const uint8_t*, TRecord&, uint8_t*)>;
  void PostRecordBlock(int32_t right, const TRecordBlockPost& post);
  void DeleteRecordBlock();
  void ReadRecordBlock(uint16_t (TDataCursor::*read)(int32_t& count, uint8_t* records,
                                                    uint8_t* keys));
  void WriteRecordBlock(TDataCursor& cursor, uint16_t result, int32_t count,
                        const std::vector<uint8_t>& records, const std::vector<uint8_t>& keys);

  // ---- Callbacks bound into the engine objects ----
  bool PasswordCallback();
  void StepProgressCallback(const std::string& text, uint16_t percent);
  void LogMessageCallback(const std::string& text);
  bool FilterCallback(uint16_t recordSize, const uint8_t* image, int32_t recordNumber);
  void DataLostCallback(uint8_t cause, const std::string& context, bool& continueOn,
                        bool& stopAsking);
  void ProcedureProgressCallback(const std::string& status, int32_t percent, bool& abort);
  void RecordErrorCallback(int32_t recordID, uint16_t recordSize, const uint8_t* image,
                           const uint8_t* storedImage, const std::exception_ptr& error,
                           uint8_t updateKind, uint8_t retry, uint8_t& action);

  // This connection counted one of its user's connections.
  bool HoldsUserConnection = false;
  int32_t RefusedLogins = 0;
  struct TPosition {
    std::vector<uint8_t> Key;
    bool BOF = false;
    bool EOF_ = false;
  } PendingPosition;
  // Handles of the objects that requests interrupted by a callback are using.
  std::vector<uint32_t> Busy;
  // The last identity given to a server filter; filters are named by it on the wire.
  int32_t LastFilterHandle = 0;
};

}  // namespace vizara::server
