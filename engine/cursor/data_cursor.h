// TDataCursor: one caller's open view of one table of a database directory. The
// dataset components, the SQL engine and the database server make cursors on a
// TDataDirectory; every table operation (creation, posting, navigation, BLOBs,
// filters, maintenance) is a method of this one class, spread over the
// data_cursor_<topic>.cpp files.
//
// Every operation has a local body, which works on the shared TDataTable, and a
// remote body, which sends one request through the session's channel while the
// server runs the same operation on its own local cursor. The remote bodies go
// through the bridge section below.
//
// Invariants:
// - Table is set exactly while Active; a closed cursor holds no record buffers, no
//   CurrentPage, no field definitions and no callbacks.
// - FieldDefs holds FieldCount owned copies (1-based: FieldDefs[0] is field 1).
// - RecordSize is the data file's record size plus the value slot (data length + 1)
//   of each calculated field; every record buffer of the cursor has that size. A
//   remote cursor exchanges records at RemoteRecordSize, the server cursor's width.
// - PathDepth stays within 1..kMaxPathDepth.
// - Every engine error names GetDisplayName() as table and the directory's display
//   name as database.
//
// REQUIRES: one thread at a time (its owner's, or the server connection thread that
// serves it). The cursor has no lock of its own.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/blob_file.h"
#include "engine/core/buffered_file.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_file.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/core/data_types.h"
#include "engine/core/field_descriptor.h"
#include "engine/core/index_file.h"
#include "engine/core/index_format.h"
#include "engine/core/index_page.h"
#include "engine/core/records_bitmap.h"
#include "engine/core/safe_object.h"
#include "engine/expr/exp_evaluator.h"
#include "engine/expr/exp_parser.h"
#include "engine/expr/exp_services.h"
#include "engine/expr/exp_token.h"
#include "engine/expr/exp_verifier.h"
#include "engine/cursor/index_tree.h"
#include "platform/string_list.h"
#include "platform/strings.h"

namespace vizara {

class TDataCursor;
class TDeferredKeys;

// ---- Calculated-field expressions (data_cursor_calc.cpp) ----
// A descriptor's Expression is an id of this table, never a pointer: 0 is none, and an
// id whose tree is gone finds nothing. Whoever sets calculated fields on a cursor
// registers their trees (a TCalcExpression does it for the tree it owns) and keeps
// them alive while the cursor uses the descriptors.
int32_t RegisterCalcExpression(TExpToken* tree);
void UnregisterCalcExpression(int32_t handle);
TExpToken* FindCalcExpression(int32_t handle);

// An expression tree with its id, registered from construction to destruction.
class TCalcExpression {
 public:
  explicit TCalcExpression(std::unique_ptr<TExpToken> tree);
  ~TCalcExpression();
  TCalcExpression(TCalcExpression&& other) noexcept;
  TCalcExpression& operator=(TCalcExpression&& other) noexcept;
  TCalcExpression(const TCalcExpression&) = delete;
  TCalcExpression& operator=(const TCalcExpression&) = delete;
  int32_t Handle() const { return Handle_; }
  TExpToken* Tree() const { return Tree_.get(); }

 private:
  std::unique_ptr<TExpToken> Tree_;
  int32_t Handle_ = 0;
};

// ---- Sizes ----
inline constexpr int32_t kMaxCursorFields = 1024;  // FieldDefs entries
inline constexpr int32_t kMaxFieldNumber = 1023;   // highest field number callers pass
inline constexpr int32_t kMaxPathDepth = 64;       // levels of a B+tree path
inline constexpr int32_t kMaxKeyFields = 128;      // fields of one index key
inline constexpr int32_t kPositionKeySize = kMaxIndexKeySize + 1;  // 4,107
inline constexpr int32_t kMaxFilters = 64;
inline constexpr int32_t kMaxOpenBlobs = 128;
inline constexpr int32_t kMessageHeaderSize = 27;
inline constexpr int32_t kMaxTableNameChars = 60;
inline constexpr int32_t kMaxOriginChars = 100;
// Cursor index slots: 0 primary, 1..30 secondary, 31 full-text (index_format.h), 255
// physical order (index_keys.h).
// A value that is no slot, so that the first selection after an open takes effect.
inline constexpr uint8_t kNoIndexSlot = 128;
// The data header keeps the last-update time this many days below the engine's
// date-time value; the cursor state block carries the header's form.
inline constexpr double kLastUpdatedDayOffset = 693594.0;

// A reply code that announces a server callback before the final reply.
inline constexpr uint16_t kReplyCallback = 11284;
// From this server version on a record-error callback carries its retry byte.
inline constexpr int32_t kServerVersionRecordErrorRetry = 41900;
// Up to this server version calculated-field expressions need their token kinds upgraded.
inline constexpr int32_t kServerVersionOldTokenKinds = 40500;

// True for request codes that do not move the position (they leave LastRequestHeader).
bool IsNeutralRequestCode(uint16_t code);

// ---- Callbacks (each bound with its user data; a null routine disables it) ----
using TCursorStepProgressCallback = void(void* userData, const std::string& step, int16_t percent);
using TCursorLogMessageCallback = void(void* userData, const std::string& text);
using TCursorProgressCallback = void(void* userData, int16_t percent);
using TCursorDataLostCallback = void(void* userData, uint8_t cause, const std::string& context,
                                     bool& continueOn, bool& stopAsking);
// identifier (0 for a record being added), record size, the image, the stored image
// (or null), the error, update kind (0 add, 1 change, 2 delete), retry byte, action
// out (0 raise, 1 stop quietly, 2 try again).
using TCursorRecordErrorCallback = void(void* userData, int32_t recordID, uint16_t recordSize,
                                        const uint8_t* image, const uint8_t* storedImage,
                                        const std::exception_ptr& error, uint8_t updateKind,
                                        uint8_t retry, uint8_t& action);
// A record callback filter: True when the record passes.
using TCursorRecordFilter = bool(void* userData, uint16_t recordSize, const uint8_t* image,
                                 int32_t recordNumber);

template <typename Signature>
struct TCursorCallback {
  void* UserData = nullptr;
  std::function<Signature> Routine;
  bool Bound() const { return static_cast<bool>(Routine); }
  void Clear() {
    UserData = nullptr;
    Routine = nullptr;
  }
};

// One filter of a cursor: a prepared expression or a record callback, with the
// records that pass it (a local cursor's own evaluation; a remote cursor keeps only
// the server's handle and level).
struct TFilter {
  TDataCursor* Cursor = nullptr;  // not owned
  bool OwnsExpression = true;
  // The prepared tree; null for a callback filter. Owned when OwnsExpression is set,
  // else the caller keeps it alive while the filter exists.
  TExpToken* Expression = nullptr;
  std::unique_ptr<TExpToken> OwnedExpression;
  void* CallbackData = nullptr;
  std::function<TCursorRecordFilter> Callback;
  TRecordsBitmap Bitmap;
  bool Active = false;
  bool IsCallback = false;
  uint8_t OptimizeLevel = 0;
  bool Cumulative = false;
  int32_t RemoteHandle = 0;
  bool Rewritten = false;
  // Constants of the tree that stand for values of rows outside the table (the
  // outer rows of an SQL join or sub-query), each with the expression it stands for:
  // RefreshFilterValues evaluates them again.
  struct TOuterValue {
    TExpToken* Constant = nullptr;  // in Expression
    std::unique_ptr<TExpToken> Source;
  };
  std::vector<TOuterValue> OuterValues;
};

class TDataCursor : public TSafeObject,
                    public TDirectoryCursor,
                    public TCacheCursor,
                    public TIndexPageSource,
                    public IExpressionOwner,
                    public ISourceTable,
                    public ITextSearchSource,
                    public IAutoIncSource {
 public:
  // ======================================================================
  // Construction, naming and context (data_cursor.cpp)
  // ======================================================================
  // noServerCursor: on a remote session no server cursor is made (an SQL statement
  // fills ServerCursorID through ReadCursorInfo).
  TDataCursor(TDataDirectory& directory, bool noServerCursor);
  ~TDataCursor() override;
  TDataCursor(const TDataCursor&) = delete;
  TDataCursor& operator=(const TDataCursor&) = delete;

  void SetTableName(std::string_view name);
  void SetDisplayName(std::string_view name);
  std::string GetDisplayName() const;
  TDataSession& GetSession() const;
  std::string GetDatabaseDisplayName() const;
  bool IsRemote() const;
  int32_t GetServerVersion() const;
  uint16_t GetProgressStep() const;
  bool IsPhysicalOrder() const { return IndexSlot == kPhysicalOrderSlot; }
  // Raises the code with the cursor's table and database as context.
  [[noreturn]] void RaiseCursorError(uint16_t code, std::string_view message = {}) const;
  // Raises the code with the text as message unless it is 0.
  void CheckError(uint16_t code, std::string_view text) const;

  // Guards of table-changing operations.
  void RequireExclusive() const;
  void RequireWritable() const;
  void RequireClosed() const;
  void CommitBeforeChange();

  // ======================================================================
  // Open, close, state and change detection (data_cursor.cpp)
  // ======================================================================
  // requestDone: an SQL statement already holds the server's open reply and the
  // session's request lock.
  void OpenCursor(bool requestDone = false);
  // discardTemporary: the last use of an exclusive writable temporary table drops
  // its unwritten changes.
  void CloseCursor(bool discardTemporary);
  void Refresh();
  void SaveUpdateCounters();
  bool TableChanged() const;
  // reposition false: the caller sets the position next (SetToBegin and the like), so
  // the search for the current record again is spared.
  void Resync(bool reposition = true);
  void ResyncIfChanged();
  void ResyncForRead();

  // ======================================================================
  // Callbacks (data_cursor.cpp)
  // ======================================================================
  void SetStepProgressCallback(void* userData, std::function<TCursorStepProgressCallback> routine);
  void SetLogMessageCallback(void* userData, std::function<TCursorLogMessageCallback> routine);
  void SetProgressCallback(void* userData, std::function<TCursorProgressCallback> routine);
  void SetDataLostCallback(void* userData, std::function<TCursorDataLostCallback> routine);
  void SetRecordErrorCallback(void* userData, std::function<TCursorRecordErrorCallback> routine);
  void DoStepProgress(const std::string& step, int16_t percent);
  void DoLogMessage(const std::string& text) override;
  void DoProgress(int16_t percent);
  void DoDataLost(uint8_t cause, const std::string& context, bool& continueOn, bool& stopAsking);
  // Returns the action: 0 raise the error, 1 stop quietly, 2 try the record again.
  uint8_t DoRecordError(int32_t recordID, const uint8_t* image, uint8_t* storedImage,
                        const std::exception_ptr& error, uint8_t updateKind, uint8_t retry);
  void AttachServerThread(void* thread) override;

  // ======================================================================
  // Field definitions (data_cursor_fields.cpp)
  // ======================================================================
  void CopyTableFieldDefs();
  // Checks, then replaces the cursor's fields; calculated fields get value slots.
  void SetFieldDefs(int32_t count, const FieldDescriptor* const* fields, int32_t highestNumber);
  void InitFieldOrigins();
  void FreeFieldDefs();
  void CalcFields(TRecord& record);
  bool GetCalcColumnValue(TRecord& record, TExpToken& column);
  void LoadColumnValue(TRecord& record, TExpToken& column);
  // (data_cursor_calc.cpp) Stores an evaluated result into calculated field n.
  void StoreCalcResult(int32_t n, const FieldDescriptor& field, const TExpToken& result,
                       TRecord& record);
  // A calculated BLOB's value as bytes (a memo's without its terminator); False for
  // NULL and for a field without an expression.
  bool EvaluateCalcBlob(const FieldDescriptor& field, TRecord& record,
                        std::vector<uint8_t>& value);
  void StoreCalcBlob(const FieldDescriptor& field, const TExpToken& result, TRecord& record);
  static bool CalcBlobValue(const FieldDescriptor& field, const TExpToken& result,
                            std::vector<uint8_t>& value);
  // The slot of a calculated BLOB that nobody holds open: reference 0, and the null
  // flag set exactly when the computed value is not empty.
  void WriteCalcBlobSlot(const FieldDescriptor& field, TRecord& record, bool hasValue);
  // The first calculated field's slot starts here (the data file's record size).
  uint16_t GetPhysicalRecordSize() const;

  // Field look-ups (field access topic).
  FieldDescriptor& GetFieldDef(int32_t n);
  FieldDescriptor& GetFieldDefAt(int32_t position);
  FieldDescriptor* FindFieldDefByNumber(int32_t number);
  FieldDescriptor& GetFieldDefByName(std::string_view name);
  bool FieldExists(std::string_view name) const;
  FieldDescriptor* GetTableFieldDef(int32_t n);
  FieldDescriptor* GetTableFieldDefAt(int32_t position);
  FieldDescriptor* FindTableFieldDefByNumber(int32_t number);
  FieldDescriptor* FindTableFieldDefByName(std::string_view name);
  uint16_t GetTableFieldCount() const;
  int32_t GetTableFieldNumber(std::string_view name) const;
  FieldDescriptor* GetSourceFieldDef(std::string_view name);
  void SetTableFieldDef(int32_t n, const FieldDescriptor& descriptor);
  uint16_t GetBlobFieldCount() const;

  // ======================================================================
  // Thin forwarders onto the shared table (data_cursor_table.cpp)
  // ======================================================================
  int32_t GetNextFreeIndexPage() const;
  void SetFirstFreeIndexPage(int32_t page);
  int32_t GetIndexRootPage();
  void SetIndexRootPage(int32_t page);
  int32_t GetTextDataRootPage() const;
  void SetTextDataRootPage(int32_t page);
  bool GetIndexPage(int32_t n, TPage*& page);
  bool GetTextIndexPage(int32_t n, TPage*& page);
  void ReleaseIndexPage(TPage* page);
  std::unique_ptr<TPage> NewIndexPage();
  void FreeIndexPage(std::unique_ptr<TPage>& page);
  void PutPageOnFreeChain(TPage* page);
  TPage* GetRootPage();
  TPage* GetTextParamsPage();
  int32_t GetPathEntry() const;
  void SetPathEntry(int32_t entry);
  void ClearPathEntries();
  int32_t GetPathPage() const;
  void SetPathPage(int32_t page);
  void ClearPathPages();
  void PushPath();
  void PopPath();
  std::unique_ptr<TRecord> MakeRecordBuffer();
  void FreeRecordBuffer(std::unique_ptr<TRecord>& record);
  int32_t GetLastRecordID() const;
  void SetLastRecordID(int32_t id);
  int32_t AdvanceNextRecordID();
  void SetLastAutoIncValue(int32_t value);
  int32_t NextBlobStamp();
  static uint8_t GetRecordState(const TRecord& record);
  static void SetRecordState(TRecord& record, uint8_t state);
  static int32_t GetNextFreeLink(const TRecord& record);
  static void SetNextFreeLink(TRecord& record, int32_t link);
  static int32_t GetRecordID(const TRecord& record);
  static void SetRecordID(TRecord& record, int32_t id);
  static TMD5Digest GetRecordHash(const TRecord& record);
  static void SetRecordHash(TRecord& record, const TMD5Digest& hash);
  int32_t GetBlobStamp(int32_t fieldNumber, const TRecord& record, bool byTable);
  void SetBlobStamp(int32_t fieldNumber, TRecord& record, int32_t stamp, bool byTable);
  int32_t NextRecordNumber() const;
  void SetFirstFreeRecord(int32_t record);
  void FreeRecordSlot(TRecord* record);
  // False when another process changed the table meanwhile.
  bool GetRecordBuffer(int32_t n, bool readAheadAllowed, int32_t direction, TRecord*& record,
                       bool stamp);
  void ReleaseRecordBuffer(TRecord* record);
  int32_t GetNextFreeBlobBlock() const;
  void SetFirstFreeBlobBlock(int32_t block);
  void FreeBlobBlock(TBlock* block);
  bool GetBlobBlock(int32_t n, int32_t readAhead, TBlock*& block);
  void ReleaseBlobBlock(TBlock* block);
  int32_t GetLastIndexPage() const;
  int32_t GetLastBlobBlock() const;
  bool InTransaction() const;
  void SetRecordCount(int32_t count);
  void IncRecordCount();
  void DecRecordCount();
  int64_t GetDataFileSize() const;
  int64_t GetIndexFileSize() const;
  int64_t GetBlobFileSize() const;

  // Table settings, from the open table or from the data-file header when closed.
  int32_t GetLastAutoIncValue() override;  // also LASTAUTOINC of a source table
  int32_t GetBlobBlockSize();
  int32_t GetBlobPayloadSize();
  int32_t GetIndexPageSize();
  int32_t GetIndexPayloadSize();
  uint32_t GetLocaleID();
  uint16_t GetUserMajorVersion();
  uint16_t GetUserMinorVersion();
  std::string GetDescription();
  double GetLastUpdated();
  bool GetEncrypted();
  std::string GetPassword();
  // The 512-byte data-file header of the named table, open or not (upgrade topic).
  void GetDataHeader(uint8_t* header, std::string& password, int32_t maxPasswordLength = 255);
  void GetIndexFileHeader(uint8_t* header);
  void GetBlobFileHeader(uint8_t* header);
  // Converts the closed table from an older format to the current one
  // (data_cursor_upgrade.cpp); the remote flags only tell a server which callbacks to relay.
  void UpgradeTable(bool remoteStepProgress, bool remoteLog);

  // ---- TCacheCursor ----
  bool StrictChangeDetection() const override;
  bool ReadLockTable() override;  // True when the table was reloaded (see ReadLockCheckChanged)
  int32_t CountReadAheadRecords(int32_t limit, int32_t direction) override;
  int32_t ListScatteredRecords(int32_t n, int32_t* records, int32_t limit,
                               int32_t direction) override;
  int32_t GetBlobReadAheadCount(int32_t limit) override;

  // ---- TIndexPageSource (the B+tree works on the table's pages through these) ----
  bool FetchPage(int32_t slot, int32_t n, TPage*& page) override;
  void ReleasePage(TPage* page) override;
  void ReleaseUnchangedPage(TPage* page) override;
  int32_t GetRootPage(int32_t slot) override;
  void SetRootPage(int32_t slot, int32_t page) override;
  int32_t GetNextFreePage() override;
  void SetFirstFreePage(int32_t page) override;
  int32_t GetLastPage() override;
  int32_t GetPhysicalRecordCount() override;
  const ErrorContext& Context() override;

 private:
  // The records after n that the filter bitmap passes, in physical order (read-ahead).
  int32_t ListFilteredRecords(int32_t n, int32_t* records, int32_t limit, int32_t direction);
  // The names Context last composed and what it composed them from.
  struct TContextNames {
    bool Valid = false;
    const TDataDirectory* Directory = nullptr;
    bool Remote = false;
    ErrorContext Names;
  };
  TContextNames ContextNames;
  // After TableName or DisplayName changed.
  void DropContextNames() { ContextNames.Valid = false; }

 public:

  // ======================================================================
  // Remote bridge (data_cursor_remote.cpp)
  // ======================================================================
  TSessionChannel& Channel() const;
  void EnterRequestLock();
  void LeaveRequestLock();
  void EnsureConnected();
  void SetRequestCode(uint16_t code);
  void BeginRequest();
  void AddRequestItem(const void* bytes, int32_t length);
  void AddRequestInt32(int32_t value);
  void AddRequestByte(uint8_t value);
  void AddRequestText(std::string_view text);
  // The prefix of requests that act at the client's position: the server cursor, the
  // position key, BOF and EOF.
  void AddPositionedPrefix();
  void FinishRequest();
  void SendRequest();
  void ReceiveReply();
  void ProcessCallbacks();
  uint16_t GetReplyCode() const;
  void CheckReply();
  [[noreturn]] void RaiseRemoteError();
  int32_t ReadReplyItem(void* destination, int32_t capacity);
  std::vector<uint8_t> ReadReplyItem();
  uint16_t GetLastRequestCode() const;
  void KeepReplyCopy(const uint8_t* reply, int32_t length);
  void SetReplyCopySize(int32_t size);
  int32_t ReadBufferedItem(void* destination, int32_t capacity);
  void SkipBufferedItem();
  int32_t BufferedBytesLeft() const;
  void ReadCursorState();
  void ReadCursorStateFromCopy();
  void ReadCursorInfo();
  void ReadFieldDefs();
  void WriteTextIndexParams(const TStringList* stopWords, const TCharSet& spaceChars,
                            const TCharSet& includeChars);
  void ReadTextIndexParams();
  void ReadRemoteHeaders();
  void ReadHeaderCounters();
  void ReadHeaderCountersFromCopy();
  // An operation whose remote request is not written yet fails here with the
  // channel's connect error, or with the connect error when the channel has one.
  [[noreturn]] void RemoteUnavailable();
  // The remote bodies of the cursor operations (data_cursor_remote_ops.cpp): one
  // request each; positioned requests carry where this cursor stands.
  void RemoteRequest(uint16_t code, bool positioned, const std::function<void()>& items,
                     const std::function<void()>& reply);
  void ReadReplyRecord(TRecord* record);
  // Records cross the wire at the server cursor's width: the table's record plus the
  // slots of calculated fields the server computes. The slots of calculated fields
  // added on this side stay here, behind that width, and are computed here.
  uint16_t GetRemoteRecordSize() const;
  bool HasLocalCalcSlots() const;
  // Fills the local slots of a record read from a reply (zeroed when computed is
  // false, as a record the server cleared); only once the reply has been read, as
  // computing may send requests of its own.
  void CompleteRemoteRecord(TRecord* record, bool computed);
  // Record arrays: packed from this cursor's stride to the wire's, taken back from the
  // wire's stride into this cursor's (local slots left as they are), and completed.
  std::vector<uint8_t> PackRemoteRecords(const uint8_t* records, int32_t count) const;
  void UnpackRemoteRecords(const std::vector<uint8_t>& images, int32_t count, uint8_t* records);
  void CompleteRemoteRecords(uint8_t* records, int32_t count, bool byOutcome);
  void RemoteSetToBegin();
  void RemoteSetToEnd();
  void RemoteSetToRecNo(int32_t n);
  void RemoteSetToCursor(TDataCursor& other);
  bool RemoteSetToBookmark(const uint8_t* bookmark, bool restoreCrack, bool noLock);
  void RemoteSetIndexName(std::string_view name, uint8_t slot);
  void RemoteSwitchToIndex(uint8_t slot);
  void RemoteSetRange(bool keysGiven, const uint8_t* start, int32_t startFieldCount,
                      const uint8_t* end, int32_t endFieldCount);
  void RemoteResetRange();
  uint16_t RemoteGetCurRecord(TRecord* record, bool lock);
  uint16_t RemoteCloneCurRecord(TRecord* record);
  uint16_t RemoteFetch(uint16_t code, TRecord* record);
  void AddChangedBlobs();
  void MarkPostedBlobsStored();
  void RemoteAppendRecord(TRecord& record, bool reposition);
  void RemoteModifyRecord(TRecord& record, bool unlockAfter, bool reposition);
  void RemoteDeleteRecord(TRecord& record, bool reposition);
  void RemoteCancelRecord();
  void ForgetRemoteRecordLock();
  bool RemoteFind(bool keysGiven, const uint8_t* data, int32_t fieldCount, bool nearest,
                  uint16_t partialLength, TRecord* buffer);
  bool RemoteLocate(int32_t fieldCount, const int16_t* fieldNumbers, const TRecord& searchRecord,
                    bool caseInsensitive, uint16_t partialLength, TRecord* buffer);
  bool RemoteLockTable();
  void RemoteUnlockTable();
  void RemoteUnlockRecord(int32_t recordNumber);
  bool RemoteSemaphore(uint16_t code, int32_t number);
  void RemoteFlushBuffers(bool force, bool trim, bool data, bool index, bool blob);
  void RemoteFlushOSBuffers();
  int64_t RemoteTableSize();
  void ReadReplyBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks);
  uint16_t RemoteReadBlock(uint16_t code, const std::function<void()>& items, int32_t& count,
                           uint8_t* records, uint8_t* bookmarks);
  void RemoteRefreshRecordBlock(int32_t count, uint8_t* records, uint8_t* bookmarks);
  void RemotePostRecordBlock(uint16_t code, int32_t& count, const uint8_t* packed,
                             TRecord& record, uint8_t* bookmark);
  void RemoteDeleteRecordBlock(int32_t count, int32_t& deleted, uint8_t* records,
                               uint8_t* bookmarks);

  // ======================================================================
  // Keys and B+tree (index topic: data_cursor_index.cpp over index_keys/index_tree)
  // ======================================================================
  void BuildKey(const uint8_t* image, uint8_t* key);
  int32_t CompareKeys(const uint8_t* key1, const uint8_t* key2, uint16_t length) const;
  uint16_t GetKeyLength() const;
  bool IsUniqueIndex(int32_t slot) const;
  bool KeyExists(const uint8_t* key);
  void InsertKey(const uint8_t* key, int32_t recordNumber);
  // The same on the index that `keys` describes (a description of KeyDescriptionOf),
  // whichever index is current: a post that visits every index needs no switch.
  bool KeyExists(const TKeyDescription& keys, const uint8_t* key);
  void InsertKey(const TKeyDescription& keys, const uint8_t* key, int32_t recordNumber);
  // Fills the empty index that `keys` describes from its entries in ascending order
  // (TIndexTree::BuildFromSorted).
  void BuildIndexFromSorted(
      const TKeyDescription& keys,
      const std::function<std::size_t(const uint8_t** entries, std::size_t most)>& next);
  // Puts keys in ascending order into the index that `keys` describes, one descent per
  // leaf (TIndexTree::InsertSortedKeys).
  void InsertSortedKeys(const TKeyDescription& keys,
                        const std::function<bool(const uint8_t*&, int32_t&)>& next);
  void DeleteKey(const uint8_t* key);
  void DeleteExistingKey(const uint8_t* key);
  void ReplaceKey(const uint8_t* oldKey, const uint8_t* newKey, int32_t recordNumber);
  [[noreturn]] void RaiseKeyViolation();
  bool CheckKeyRecord(const uint8_t* key, int32_t recordNumber);
  bool VerifySubtree(int32_t page, const uint8_t* firstKey, int32_t keyCount);
  void FreeSubtree(int32_t page);
  void AddKeysToBitmap(TPage*& page, TRecordsBitmap& bitmap, const uint8_t* highKey, int32_t& entry,
                       bool& changed);
  void SelectIndexSlot(uint8_t slot);
  // Makes the current slot's description current: the Key* fields above and the one
  // that CurrentKeyDescription hands out. An unknown slot leaves it cleared.
  void LoadKeyDescription();
  // The description of the current index (of no index in physical order), loaded
  // again when the table's index or field definitions changed since it was built.
  const TKeyDescription& CurrentKeyDescription();
  // The same, shared by an operation that must keep it while the cursor switches
  // indexes or the definitions change.
  std::shared_ptr<const TKeyDescription> SharedKeyDescription();
  // The description of an index slot, built once per state of the definitions.
  std::shared_ptr<const TKeyDescription> KeyDescriptionOf(uint8_t slot);
  // The same, held by the cursor only: valid until the definitions change, which they
  // cannot while the caller holds the table for a post.
  const TKeyDescription& CachedKeyDescription(uint8_t slot);
  bool HasDefaultPrimaryIndex() const;
  int32_t GetIndexCount() const;
  void SetIndexCount(int32_t count);
  const IndexDescriptor& GetIndexDef(int32_t slot) const;

  // ======================================================================
  // Table creation, deletion, index definition (data_cursor_create.cpp)
  // ======================================================================
  // lastAutoIncValue -1 gives 0; indexes holds slots 0..31.
  void CreateTable(uint32_t localeID, uint16_t userMajor, uint16_t userMinor, bool encrypted,
                   const std::string& password, const std::string& description,
                   int32_t indexPageSize, int32_t blobBlockSize, int32_t lastAutoIncValue,
                   const TStringList* stopWords, const TCharSet& spaceChars,
                   const TCharSet& includeChars, bool replaceExisting, int32_t fieldCount,
                   const FieldDescriptor* fields, int32_t highestField, int32_t secondaryCount,
                   const IndexDescriptor* indexes, int32_t highestSlot);
  void DeleteTable();
  void RenameTable(std::string_view newName);
  void EmptyTable();
  void AddPrimaryIndex(const IndexDescriptor& index, bool discardDuplicates, bool progressWanted,
                       bool dataLostWanted);
  void AddSecondaryIndex(const IndexDescriptor& index, bool discardDuplicates, bool progressWanted,
                         bool dataLostWanted);
  void DeleteIndex(std::string_view name);
  void DeleteAllIndexes();
  void DeleteIndexSlot(int32_t slot, bool rebuild, bool deleteDefinition);
  void RebuildDefaultIndexes();
  void RebuildPrimaryIndex();
  void VerifyTableParams(uint32_t localeID, bool encrypted, const std::string& password,
                         int32_t indexPageSize, int32_t blobBlockSize, int32_t fieldCount,
                         FieldDescriptor* fields, int32_t secondaryCount, IndexDescriptor* indexes);
  void VerifyFieldDefs(bool assignOffsets, int32_t fieldCount, FieldDescriptor* fields,
                       bool calculatedAllowed);
  void VerifyIndexDefs(uint32_t localeID, int32_t indexPageSize, int32_t fieldCount,
                       const FieldDescriptor* fields, int32_t secondaryCount,
                       IndexDescriptor* indexes);
  int32_t CalcIndexPageSize(int32_t fieldCount, const FieldDescriptor* fields,
                            int32_t secondaryCount, const IndexDescriptor* indexes);
  void DefineIndex(int32_t slot, const IndexDescriptor& index);
  void UpdateIndex(int32_t slot, const IndexDescriptor& index);
  bool IndexExists(std::string_view name) const;
  bool FieldDefChanged(const FieldDescriptor& oldField, const FieldDescriptor& newField) const;
  bool IndexDefChanged(const IndexDescriptor& oldIndex, const IndexDescriptor& newIndex,
                       int32_t newFieldCount, const FieldDescriptor* newFields) const;
  void MapKeyFieldNumbers(IndexDescriptor& index);
  void RenumberFields();
  void UpgradeDefaultText(const std::string& text, uint8_t fieldType, std::string& result);
  bool FindIndexForFields(int32_t count, const int16_t* fieldNumbers, bool caseInsensitive,
                          bool descendingCheck, int32_t& slot);
  bool IndexMatchesFields(const IndexDescriptor& wanted, const IndexDescriptor& actual,
                          bool prefixAllowed, bool descendingCheck) const;

  // ======================================================================
  // Verify and repair (data_cursor_repair.cpp)
  // ======================================================================
  // True when no fault was found. verifyOnly writes nothing; adoptStamps lets a BLOB
  // block take the record's stamp instead of counting as a broken link; the remote
  // flags only tell a server which callbacks to relay; forceRebuild rebuilds every
  // index without checking it first.
  bool RepairTable(bool verifyOnly, bool adoptStamps, bool remoteStepProgress, bool remoteLog,
                   bool forceRebuild);
  // True when RepairRecordIDs holds id; position: where it stands or would go.
  bool FindRecordID(int32_t id, int32_t& position) const;
  // True when the chain starting at block is sound; a repair may return block 0 and
  // mends the chain's blocks.
  bool VerifyBlobChain(bool verifyOnly, int32_t& block, int32_t stamp, int32_t recordNumber,
                       int32_t recordID, bool adoptStamps);
  void VerifyRepairFiles(bool verifyOnly, bool& dataOk, bool& indexOk, bool& blobOk);
  // Copies the table's three files, as the run found them, to the backup extensions
  // (.dbk, .ibk, .bbk) beside it, replacing older backups. False when there is no
  // engine to name them (nothing copied).
  bool BackupFilesBeforeRepair();
  // Puts the backups BackupFilesBeforeRepair made back in place of the table's files,
  // after closing the cursor: a run that fails leaves the table as it found it. Never
  // raises (it runs while the failure leaves); a backup that cannot be put back stays
  // beside the table.
  void RestoreFilesAfterFailedRepair() noexcept;
  void EmptyIndexFile();

  // ======================================================================
  // Optimize, copy and alter (data_cursor_rewrite.cpp, data_cursor_optimize_table.cpp,
  // data_cursor_copy.cpp, data_cursor_alter.cpp)
  // ======================================================================
  // The remote flags only tell a server which callbacks to relay.
  int32_t OptimizeTable(std::string_view indexName, bool noBackup, bool remoteProgress);
  void CopyTable(std::string_view targetDatabase, std::string_view newTableName, bool copyIndexes,
                 bool remoteProgress);
  // stopWords null: keep the table's; empty character sets: keep the table's;
  // lastAutoIncValue -1: keep the table's. indexes holds slots 0..31.
  void AlterTable(uint32_t localeID, uint16_t userMajor, uint16_t userMinor, bool encrypted,
                  const std::string& password, const std::string& description,
                  int32_t indexPageSize, int32_t blobBlockSize, int32_t lastAutoIncValue,
                  const TStringList* stopWords, const TCharSet& spaceChars,
                  const TCharSet& includeChars, bool noBackup, bool remoteProgress,
                  bool remoteDataLost, int32_t fieldCount, const FieldDescriptor* fields,
                  int32_t indexCount, const IndexDescriptor* indexes);
  void BackupTableFiles();
  void MoveTableFiles(TDataDirectory& target, std::string_view newName);
  void BackupIndexFile(TDataDirectory& directory);
  void RestoreIndexFile(TDataDirectory& directory, bool skipRestore, bool deleteBackup);

  // ======================================================================
  // Import, export and table streams (data_cursor_transfer.cpp, import_parser.h)
  // ======================================================================
  // fields: fieldCount entries naming cursor fields (an import entry may be null: that
  // value is skipped). With headers set, an import takes its fields from the file's
  // first line and leaves the caller's list alone. The result is the number of
  // records appended or written. The remote flags only tell a server what to relay.
  int32_t ImportTable(const std::string& fileName, char delimiter, int32_t fieldCount,
                      const FieldDescriptor* const* fields, const std::string& dateFormat,
                      const std::string& timeFormat, char decimalSeparator, bool headers,
                      bool remoteProgress);
  int32_t ExportTable(const std::string& fileName, char delimiter, int32_t fieldCount,
                      const FieldDescriptor* const* fields, const std::string& dateFormat,
                      const std::string& timeFormat, char decimalSeparator, bool headers,
                      bool remoteProgress);
  // Modes: 0 the visible records; 1 the same with each record's identity; 2 every
  // record slot whose state byte is not 0, applied by record number when loaded. A
  // stream must be loaded in the mode it was saved in.
  void SaveToStream(std::vector<uint8_t>& stream, uint8_t mode, bool remoteProgress);
  void LoadFromStream(const uint8_t* stream, int32_t size, uint8_t mode, bool remoteProgress,
                      bool remoteRecordErrors);

  // ======================================================================
  // Record posting, field access and locks (data_cursor_post.cpp, data_cursor_field.cpp)
  // ======================================================================
  void InitRecord(TRecord& record);
  void ClearRecordBuffer(TRecord& record);
  void CheckConstraints(const TRecord& record);
  bool CheckLimit(const std::string& limit, uint8_t fieldType, const uint8_t* value, uint8_t kind);
  void AssignAutoIncValues(TRecord& record, bool afterStore);
  void AssignRecordID(TRecord& record, bool afterStore);
  void ComputeRecordHash(const TRecord& record, TMD5Digest& hash);
  // The bytes the record's hash is computed over (after the header; BLOB fields and
  // hidden result columns as zeros; in a query result a FLOAT of -0.0 as 0.0): two
  // records have the same hash exactly when these are the same. Points into the record
  // or into scratch; length 0 for an empty record. Scratch is a byte vector or a
  // record's bytes (TBufferBytes).
  template <class Scratch>
  const uint8_t* RecordHashImage(const TRecord& record, Scratch& scratch, std::size_t& length);
  // A query result's rows are the same when their values are, and -0.0 = 0.0 holds: so
  // in their images a FLOAT field (its null flag, then its value) holding -0.0 reads as
  // 0.0, as it does in an index key.
  static bool HoldsNegativeZero(const uint8_t* field);
  static void ClearZeroSign(uint8_t* field) {
    if (HoldsNegativeZero(field)) std::fill(field + 1, field + 9, uint8_t(0));
  }
  // Whether a field of a query result's image is one ClearZeroSign may change.
  static bool MayHoldSignedZero(const FieldDescriptor& field) {
    return field.DataType == kTypeFloat && field.PhysicalSize == 8;
  }
  // The record's hash as a reader outside the table must see it: the stored one, or,
  // while the table defers its hashes, the one computed now.
  TMD5Digest RecordHashOf(const TRecord& record);
  // A private table (TDataTable::IsPrivate) with no index on the RecordHash stores
  // its records with a zero hash; the hash is computed as a row leaves the table
  // (RecordHashOf, a read of the RecordHash field, a copy, an export).
  bool DefersRecordHashes() const { return HashesDeferred; }
  // Settles DefersRecordHashes for the table and indexes as they are now.
  void RefreshHashDeferral();
  // An append to a private table that needs no key checks holds back the keys of the
  // indexes that cannot refuse it, the primary index included, until the table is next
  // used through an index, or its structure changes, or it closes: a result that is
  // written and then read gets its indexes built from sorted keys.
  void HoldPrivateKeys(bool skipKeyChecks);
  void FlushPrivateKeys();
  // Puts in the keys left to the records (TDeferredKeys::Withhold) before a modify or
  // delete changes a stored record.
  void FlushWithheldKeys();
  // The held keys of one index alone: a use of one index needs no other built.
  void FlushPrivateKeys(int32_t slot);
  void AppendRecord(TRecord& record, bool reposition, bool computeHash, bool skipKeyChecks,
                    bool keepAutoInc, bool keepRecordNumber);
  // Whether an append goes the short way (AppendInPlaceAlone): an unchecked append to
  // the run of a private table, outside a transaction, with no BLOB, text index,
  // constraint, trigger or record-error hook that could take part in it.
  bool AppendsInPlaceAlone(bool skipKeyChecks, const TDataEngine* engine);
  // AppendRecord's steps for such an append: nothing it skips (locks of an exclusive
  // table, hooks, key checks, BLOBs, undo of an exclusive table) would do anything.
  void AppendInPlaceAlone(TRecord& record, bool reposition, bool computeHash, bool keepAutoInc,
                          bool keepRecordNumber);
  // The store of such an append, for it and for a run of them (TPrivateAppends): the
  // record's image goes into the data file as record n, its keys into their indexes or
  // held batches, with the cursor's position left alone. `keys`, when given, holds the
  // descriptions of slots 0..GetIndexCount(), and `numberKeys`, when given, the keys
  // of those slots laid out where they are usable. `windowed`: a window of appends
  // (TDataFile::BeginAppendsInPlace) holds record n already, and its owner marks the
  // headers changed for all its records at once.
  void StoreInPlaceAlone(int32_t n, TRecord& record, bool computeHash, bool keepAutoInc,
                         bool keepRecordNumber, const TKeyDescription* const* keys,
                         const TNumberKey* numberKeys = nullptr, bool windowed = false);
  // A private table that holds one record, in slot 1, takes record's fields in it in
  // place of emptying and appending: the stored image keeps its header (state, record
  // ID) and gets the record hash an append would give it. With KeepRecordIDs the image
  // takes record's ID instead, and the table's last record ID follows it, as an append
  // to the emptied table would leave them. A key that differs from the stored one's
  // moves to the new one in its index (the lone entry there). Nothing a modify or an
  // append could refuse or hook into may apply (constraints, triggers, BLOBs, a text
  // index, auto-increment fields, a transaction). False, with nothing changed, when the
  // table is not so.
  bool ReplaceLoneRecord(TRecord& record);
  void ModifyRecord(TRecord& record, bool unlockAfter, bool reposition, bool skipKeyChecks);
  void DeleteRecord(TRecord& record, bool reposition);
  void CancelRecord();
  void DiscardRecord(TRecord& record, int32_t skipSlot);
  // The record's keys leave every index slot but those marked (which do not hold
  // them); a marked full-text slot keeps its words.
  void DiscardRecord(TRecord& record, const std::array<bool, kIndexSlotCount>& skip);
  bool GetFieldValue(int32_t fieldNumber, const TRecord& record, void* destination, bool& isNull);
  void SetFieldValue(int32_t fieldNumber, TRecord& record, const void* source,
                     bool calculatedAllowed, bool blobEmpty);
  bool GetTableFieldValue(int32_t fieldNumber, const TRecord& record, void* destination,
                          bool& isNull);
  void SetTableFieldValue(int32_t fieldNumber, TRecord& record, const void* source, bool blobEmpty);
  bool ReadFieldValue(const FieldDescriptor& field, const TRecord& record, void* destination,
                      bool& isNull);
  void WriteFieldValue(const FieldDescriptor& field, TRecord& record, const void* source,
                       bool blobEmpty);
  // A remote cursor keeps no record buffer: its image is the server's current record,
  // fetched into a buffer the next call replaces; without one the error is raised.
  TRecord& GetCurrentRecordImage();

  bool WriteLockTable();
  void WriteUnlockTable();
  bool ReadLockCheckChanged();
  void ReadUnlockTable();
  bool LockRecord(int32_t recordNumber);
  void UnlockRecord(int32_t recordNumber, bool noRequest);
  bool LockTable();
  void UnlockTable();
  bool LockSemaphore(int32_t number);
  bool UnlockSemaphore(int32_t number);
  void FlushBuffers(bool force, bool trim, bool data, bool index, bool blob);
  void FlushOSBuffers();
  void DiscardBuffers(bool trim, bool reReadHeaders, bool reReadIndexDescriptors);
  int64_t TableSize();

  // ======================================================================
  // Navigation, record fetch, ranges and bookmarks (data_cursor_navigate.cpp)
  // ======================================================================
  void SetToBegin();
  void SetToEnd();
  bool SetToRecNo(int32_t n);
  void SetToCursor(TDataCursor& other);
  uint16_t GetCurRecord(TRecord* record, bool lock);
  uint16_t CloneCurRecord(TRecord* record);
  uint16_t GetNextRecord(TRecord* record);
  uint16_t GetPriorRecord(TRecord* record);
  bool SetToBookmark(const uint8_t* bookmark, bool restoreCrack, bool noLock);
  void GetBookmark(uint8_t* bookmark);
  void ClearBookmark(uint8_t* bookmark);
  int32_t CompareBookmarks(const uint8_t* a, const uint8_t* b) const;
  void SyncToClientPosition(const uint8_t* bookmark, bool clientBOF, bool clientEOF);
  void SetRange(bool keysGiven, const uint8_t* start, int32_t startFieldCount, const uint8_t* end,
                int32_t endFieldCount);
  void ResetRange();
  void SetIndexName(std::string_view name);
  // placed False: the caller places the cursor itself right after (at an end of the
  // new order or on a key), so the current record is not sought again in the new
  // order, a descent and a record read; the cursor has no position until then.
  void SwitchToIndex(uint8_t slot, bool placed = true);
  int32_t GetRecordNumber() const;
  int32_t GetPhysicalRecordNumber() const;
  int32_t GetRecordCount() const;
  int32_t GetTotalRecordCount() const;
  void ReadCurrentRecord(int32_t direction);
  // A forward walk's read of the position's record, copied out of the walk's
  // read-ahead block instead of through a buffer of the cache for each record. False
  // (CurrentRecord untouched) when the record is to be read the cached way. n: the
  // position's record (GetPhysicalRecordNumber).
  bool CopyWalkRecord(int32_t expectedID, int32_t n);
  // ReadCurrentRecord(1) after a step inside the kept leaf (StepKeptLeaf(true)), where
  // the data file holds the record's image at hand (TBufferedFile::HeldImage): the
  // read-back of a result, a step per row. False (nothing changed) otherwise.
  bool ReadSteppedRecord();
  // Reads record n and the set records of bitmap after it, a few at a time, into the
  // cache ahead of a pass over them in file order; the last record covered.
  int32_t PrefetchBitmapRecords(const TRecordsBitmap& bitmap, int32_t n);
  bool SeekKey(const uint8_t* key, bool nearest, bool restoreCrack);
  bool SeekExactKey(const uint8_t* key);
  bool SeekListKey(const uint8_t* key, bool& changed);
  bool GoFirst();
  bool GoLast();
  bool Skip(int32_t n);
  // One step of a walk in index order, taken inside the kept copy of the leaf while
  // that copy is known current; False where Skip has to look at the page, the cursor
  // untouched or (under filters, with nothing left in the copy that passes) on the
  // copy's edge entry, from where Skip(1) or Skip(-1) goes on as it would have.
  bool StepKeptLeaf(bool forward);
  // Whether a private table's cursor stands at its beginning as SetToBegin leaves it:
  // on the first entry of its order's first leaf, in a leaf copy that no page change of
  // the process has touched since, with no filter, range or held key in the way. Going
  // to the beginning again finds that same entry.
  bool StandsOnFirstEntry() const;
  bool SettleVisible(int32_t direction);
  void Reposition();
  void RefreshRangeAndFilters();
  void CalcRangeBounds();
  void ClearRange();
  void RecordChangedRefresh(int32_t recordNumber, const TRecord& newImage, const TRecord& oldImage);
  void RecordDeletedRefresh(int32_t recordNumber, const TRecord& image);
  void ReadPhysicalRecord(int32_t n);
  bool CurrentRecordHasKey(const uint8_t* key, int32_t length);
  const uint8_t* GetCurrentKey() const;
  int32_t GetBlobBlockCount(int32_t byteCount);
  bool StepNext();
  bool StepPrior();
  bool StepNextInRange();
  bool StepPriorInRange();
  bool StepNextFiltered();
  bool StepPriorFiltered();
  bool StepNextInRangeFiltered();
  bool StepPriorInRangeFiltered();
  bool NextLeafPage();
  bool PriorLeafPage();
  void ClearPosition();
  void PadKeyLow(uint8_t* key, int32_t fieldCount);
  void PadKeyHigh(uint8_t* key, int32_t fieldCount);
  bool EnterRange();
  void ActivateRange();
  void SetRangeStartKey(const uint8_t* key, int32_t length);
  bool SettlePhysical();
  void ReseekCurrentRecord();
  bool GoToPhysicalRecord(int32_t n);
  bool GoToRecordNumber(int32_t n);
  // A kept reply copy no longer answers a next/prior request of this code.
  bool NeedsRemoteFetch(uint16_t requestCode) const;

  // ======================================================================
  // BLOB access (data_cursor_blob.cpp)
  // ======================================================================
  void OpenBlob(uint16_t fieldNumber, TRecord& record, uint8_t mode, bool byTable, bool internal,
                int32_t& size, bool noRequest);
  void ReadBlob(uint16_t fieldNumber, TRecord& record, int32_t offset, void* destination,
                int32_t count, int32_t& copied, bool byTable);
  void WriteBlob(uint16_t fieldNumber, TRecord& record, int32_t offset, const void* source,
                 int32_t count, bool byTable);
  void TruncateBlob(uint16_t fieldNumber, TRecord& record, int32_t newSize, bool byTable);
  void GetBlobSize(uint16_t fieldNumber, TRecord& record, int32_t& size, bool byTable);
  void FreeBlob(uint16_t fieldNumber, TRecord& record, bool byTable, bool internal);
  void FreeAllBlobs(bool all, bool noRequest);
  // Frees the BLOBs the record holds open and unchanged; with changed, those changed
  // too, whose changes then go (a record that will not be written).
  void FreeRecordBlobs(TRecord& record, bool changed = false);
  void OpenRecordBlobs(TRecord& record, bool byTable);
  // On a bare image: the record-error callback hands images, not buffers.
  void ReleaseRecordBlobs(uint8_t* image, bool byTable);
  void EmptyRecordBlobs(TRecord& record);
  void StampChangedBlobs(TRecord& record, bool byTable);
  bool WriteChangedBlobs();
  void StoreBlobReferences(TRecord& record, bool byTable);
  TBlobBuffer* FindOpenBlob(int32_t handle);
  TBlobBuffer& CheckBlobHandle(int32_t handle);
  // Frees the buffer and takes it out of OpenBlobs (and of a post in progress).
  void RemoveOpenBlob(TBlobBuffer* blob);
  // changed: the chain no longer carries the buffer's stamp, or the table changed.
  void ReadBlobChain(TBlobBuffer& blob, bool& changed);
  // oldStamp: the stamp the stored chain must still carry (re-checked under the
  // write lock before the chain is reused or freed).
  void WriteBlobChain(TBlobBuffer& blob, int32_t oldStamp);
  void FreeBlobChain(TBlobBuffer& blob, TBlock* block, int32_t readAhead, int32_t oldStamp);
  void ClearBlobChain(TBlobBuffer& blob, int32_t oldStamp);
  // The open BLOBs of the record being posted, gathered by StampChangedBlobs from the
  // handles the posted image holds; written and stored back only for that image.
  struct TPostingBlob {
    TBlobBuffer* Buffer = nullptr;
    int32_t OldStamp = 0;
    uint16_t FieldNumber = 0;
    bool ByTable = false;
  };
  std::vector<TPostingBlob> PostingBlobs;

  // ======================================================================
  // Full-text index (data_cursor_text.cpp)
  // ======================================================================
  // Parameters: fetched once per cursor, read from a chain of raw pages of slot 31
  // and stored there when the cursor that set them closes. The list stays the
  // cursor's.
  void GetTextIndexParams();
  void SaveTextIndexParams();
  TLocaleStringList& GetStopWords();
  void GetSpaceChars(TCharSet& chars);
  void GetIncludeChars(TCharSet& chars);
  // Copies the words (none: no stop words) and both sets and marks them to be stored;
  // does not mark them loaded.
  void SetTextIndexParams(const TStringList* stopWords, const TCharSet& spaceChars,
                          const TCharSet& includeChars);
  void LoadTextIndexParams();
  // The reader's and the writer's step onto the next page of the chain when n bytes
  // no longer fit the current page's payload after position p.
  void CheckTextPageRoom(int32_t n, int32_t& p, TPage*& page);
  void EnsureTextPageRoom(int32_t n, int32_t& p, TPage*& page);
  // A raw page of slot 31 from the index file's free pages, pinned and marked changed.
  TPage* AllocTextPage();

  // Words: the counted word list of a text (each word once, its count as the
  // item's object); the wildcard flag keeps "*" in search words. A list from
  // NewTextWordList takes two words for one exactly when slot 31 takes their keys
  // for one, as the upkeep and the search do; a plain locale list ignores case by the
  // collation and can merge words whose keys differ.
  void SplitTextWords(const std::string& tableName, const std::string& fieldName,
                      std::string_view text, TLocaleStringList& words, bool wildcard);
  std::unique_ptr<TLocaleStringList> NewTextWordList() const;
  bool IsTextIndexField(int32_t fieldNumber);

  // Record upkeep. Each selects slot 31 and leaves it selected (the caller restores
  // its own index); record buffers are images of the table with their record number
  // in the header. Memos of the appended, changed or deleted image are the modified
  // open BLOBs whose handles it holds; rebuild and verify read the stored memos.
  void AddRecordWords(TRecord& record);
  // True when a word key was deleted or inserted.
  bool UpdateRecordWords(TRecord& newRecord, TRecord& oldRecord);
  void RemoveRecordWords(TRecord& record);
  // Maintenance: the words of one record added anew (rebuilds of slot 31), and the
  // check that every word of the record has its key pointing at the record.
  void IndexRecordWords(TRecord& record);
  bool VerifyRecordWords(TRecord& record);
  // Empties slot 31's tree (its parameter chain stays) and indexes the words of every
  // record, for a full-text index given to a table that already holds records.
  void RebuildTextIndex();

  // Per field, on the index the caller selected (slot 31).
  void AddWords(int16_t fieldID, const std::string& fieldName, std::string_view text,
                int32_t recordID, int32_t recordNumber);
  bool UpdateWords(int16_t fieldID, const std::string& fieldName, std::string_view newText,
                   std::string_view oldText, int32_t oldRecordID, int32_t newRecordID,
                   int32_t recordNumber);
  void RemoveWords(int16_t fieldID, const std::string& fieldName, std::string_view text,
                   int32_t recordID);
  bool CheckWords(int16_t fieldID, const std::string& fieldName, std::string_view text,
                  int32_t recordID, int32_t recordNumber);

  // One record's text searched (TEXTSEARCH) and counted (TEXTOCCURS); the field
  // number is not used.
  bool TextSearch(int16_t fieldNumber, const std::string& fieldName,
                  const std::string& searchText, const std::string& fieldText) override;
  int32_t TextOccurs(int16_t fieldNumber, const std::string& fieldName,
                     const std::string& searchText, const std::string& fieldText) override;

  // TEXTSEARCH in a filter. The comparison of a TEXTSEARCH with a constant is answered
  // through slot 31 only when the index gives exactly what the per-record search
  // would: a TRUE result wanted, a constant search text, a text-indexed column, and no
  // prefix word that the index cannot answer alike.
  bool TextSearchUsesIndex(const TExpToken& comparison);
  // The records whose field holds every search word; every live record when the text
  // has no word to search for (as the per-record search passes them all).
  void EvaluateTextSearch(TRecordsBitmap& bitmap, int16_t fieldNumber,
                          const std::string& fieldName, const std::string& searchText);
  // The smallest key count of the search words' ranges (0 without such a word); for
  // an index that keeps subtree counts.
  int32_t EstimateTextSearchCount(int16_t fieldNumber, const std::string& fieldName,
                                  const std::string& searchText);

  // ======================================================================
  // Filters (data_cursor_filter.cpp, data_cursor_filter_eval.cpp)
  // ======================================================================
  // Parameters as the callers pass them: callback data, expression text (null when
  // none), token tree (null when none), owns-token flag, callback, cumulative,
  // estimate, case-insensitive and no-partial-compare flags.
  TFilter* AddFilter(void* callbackData, const char* text, TExpToken* tree, bool ownsTree,
                     std::function<TCursorRecordFilter> callback, bool cumulative, bool estimate,
                     bool caseInsensitive, bool noPartialCompare);
  void DropFilter(TFilter* filter, bool localOnly = false);
  // reposition false: the caller sets the position next (as SQL does after putting its
  // WHERE on a cursor), so the search for the current record again is spared.
  void ActivateFilter(TFilter* filter, bool reposition = true);
  // Activates a filter that passes exactly the records whose key in the current index
  // is the key of image (none when image is null): one descent of a unique index finds
  // its one record instead of an evaluation over the table. The cursor is left on that
  // record unread, or where it was when there is none: the caller sets the position
  // next, as after ActivateFilter(filter, false). Where the filter is not the only
  // active one, a range is set or the index is not unique, the filter is evaluated as
  // ActivateFilter does.
  void ActivateFilterByKey(TFilter& filter, const TRecord* image);
  void DeactivateFilter(TFilter* filter);
  // Re-evaluates the outer-value constants of the filter (SQL joins and sub-queries,
  // TFilter::OuterValues) through the column callback, each converted to its
  // constant's type where that is exact, then recomputes the filter and re-positions.
  void RefreshFilterValues(TFilter* filter, void* record, IExpressionOwner* owner,
                           const TColumnCallback& callback, LocaleId locale);
  void FreeAllFilters();
  bool HasActiveCallbackFilter() const;
  bool RecordPassesFilters(const TRecord& record, int32_t recordNumber);
  void RecomputeFilter(TFilter& filter);
  void RecomputeAllFilters();
  void CountFilteredRecords();
  void BuildFilterKeyList();
  void RefreshRangeBitmap();
  void UpdateFilterState();
  void FilterRecordChanged(int32_t recordNumber, const TRecord& newImage);
  void FilterRecordDeleted(int32_t recordNumber);
  void UpdateFilterKeyList(int32_t recordNumber, const TRecord& newImage, const TRecord& oldImage);
  void RemoveFromFilterKeyList(const TRecord& image);
  // Binary search of FilterKeyList; index of the key, or where it would go.
  bool FindSortedKey(const uint8_t* key, int32_t& index) const;
  // Evaluates the filter into its bitmap; mode 10 tests only the bits set on entry.
  void RefreshFilter(TFilter& filter, uint8_t mode);
  bool CheckFilterRecord(TFilter& filter, int32_t recordNumber, const TRecord& image);
  // The column values of a filter's expression, read from the record image.
  void GetFilterColumnValue(void* record, TExpToken& column);
  // Clears the bits of slots that hold no live record.
  void RemoveDeletedRecords(TRecordsBitmap& bitmap);
  // A filter's expression: parsed, verified as boolean (10051 otherwise).
  std::unique_ptr<TExpToken> ParseFilterExpression(const std::string& text);
  void VerifyFilterExpression(TExpToken& tree);
  bool ResolveFilterColumn(TExpToken& column);

  // ======================================================================
  // Filter optimisation and index key ranges (data_cursor_optimize.cpp,
  // data_cursor_keyrange.cpp)
  // ======================================================================
  uint8_t EvaluateFilterToken(TExpToken* token, bool estimate);
  static uint8_t AndOptimizationLevel(uint8_t a, uint8_t b);
  static uint8_t OrOptimizationLevel(uint8_t a, uint8_t b);
  bool ReorderAndOperands(TExpToken* token, bool estimate);
  // Makes the best index led by the field the current one; False when none serves.
  bool FindIndexForField(int32_t fieldNumber, bool caseInsensitive, bool anyCase);
  void BuildRangeKeys(uint8_t op, uint8_t dataType, int32_t fieldKeySize, int32_t prefixLength,
                      uint8_t* lowKey, uint8_t* highKey, bool valueIsNull, bool keepNulls);
  void FillBitmapFromRange(const uint8_t* lowKey, const uint8_t* highKey, TRecordsBitmap& bitmap);
  int32_t CountKeysInRange(const uint8_t* lowKey, const uint8_t* highKey);
  int32_t EstimateRangeCount(uint8_t op, const TExpToken& column, const TExpToken* constant,
                             int32_t prefixLength);
  void SetKeyLowest(uint8_t* key);
  void SetKeyHighest(uint8_t* key);
  // False when the key overflowed (it was padded with its highest or lowest values).
  bool NextKey(uint8_t* key, const uint8_t* original, uint8_t dataType, int32_t length);
  bool PriorKey(uint8_t* key, const uint8_t* original, uint8_t dataType, int32_t length);
  bool IncrementKey(uint8_t* key, int32_t& position, int32_t fillLength);
  bool DecrementKey(uint8_t* key, int32_t& position, int32_t fillLength);
  uint8_t KeyByteType(int32_t position);
  bool KeyByteDescending(int32_t position);
  int32_t SortCharPosition(uint8_t c) const;
  uint8_t NextSortChar(uint8_t c) const;
  uint8_t PriorSortChar(uint8_t c) const;
  bool IsLowestSortChar(uint8_t c) const;
  bool IsHighestSortChar(uint8_t c) const;
  // Encodes a constant into a key field at key (null byte first) for the column;
  // False when the value cannot be stored in the field exactly (the index cannot
  // answer a comparison with it).
  bool EncodeKeyConstant(const FieldDescriptor& field, const TExpToken& constant, uint8_t* key);

  // ======================================================================
  // Find and locate (data_cursor_locate.cpp)
  // ======================================================================
  bool Find(bool keysGiven, const uint8_t* data, int32_t fieldCount, bool nearest,
            uint16_t partialLength, TRecord* buffer);
  bool Locate(int32_t fieldCount, const int16_t* fieldNumbers, const TRecord* searchRecord,
              bool caseInsensitive, uint16_t partialLength, TRecord* buffer);
  bool LocateByIndex(uint8_t slot, const TRecord& searchRecord, int32_t fieldCount, bool nearest,
                     uint16_t partialLength, TRecord* buffer);
  bool LocateByFilter(int32_t fieldCount, const int16_t* fieldNumbers, const TRecord& searchRecord,
                      bool caseInsensitive, uint16_t partialLength, TRecord* buffer);
  bool FindRecordByKey(const TRecord& image, TRecord* buffer);
  // The record whose key in the current (unique) index is the key of image, read into
  // record as the cursor reads its current record (stamped with its number, bytes past
  // the stored record zero), the cursor's position left as it was. False when no key
  // matches. For a look-up per row of another table (a join), which needs the record
  // and not a position to walk on from: neither the leaf nor a current record is made.
  bool ReadRecordByKey(const TRecord& image, TRecord& record);
  // The number of the record whose key in the current (unique) index is the key of
  // image, as ReadRecordByKey finds it, without reading the record; 0 when no key
  // matches. Look-ups made in key order share the leaves they pass through.
  int32_t RecordNumberByKey(const TRecord& image);
  // Record n read as ReadRecordByKey reads the record a key names; False when n names
  // no record of the table, or the table changed since the cursor last looked at it
  // (a look-up by key then settles which record is meant).
  bool ReadRecordAt(int32_t n, TRecord& record);
  // Whether ReadRecordByKey reads a record the cache lacks without caching it (the
  // table is far larger than its cache).
  bool LooksUpUncached();
  // Reads records (numbers in ascending order) into the cache ahead of reads of them
  // one at a time, those close together in one read; nothing when they would take more
  // than three quarters of the cache.
  void PrefetchRecords(const std::vector<int32_t>& records);
  // For records (numbers in ascending order) that the cache cannot take: calls each
  // with the stored image of every one of them the file holds as it stands (those close
  // together read in one read, each read under a read lock of its own; a deleted record
  // too), without caching them. Those left out (the cache holds them, or the table was
  // changed by another process meanwhile) are left to ReadRecordAt.
  void ReadRecordsUncached(const std::vector<int32_t>& records,
                           const std::function<void(int32_t n, const TRecord& record)>& each);
  // A mark of the table's records as this process knows them, and whether record n as
  // ReadRecordsUncached gave it under the mark generation is still the record as far
  // as this process knows (another process's change is seen by the next read of the
  // table instead).
  uint64_t RecordsGeneration() const { return Table->DataFile->Generation(); }
  bool UncachedRecordCurrent(int32_t n, uint64_t generation) const {
    return Table->DataFile->FileImageCurrent(n, generation);
  }
  bool SeekRecordKey(const TRecord* image, int32_t fieldCount);

  // ======================================================================
  // Record blocks (data_cursor_block.cpp)
  // ======================================================================
  uint16_t ReadFirstRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks);
  uint16_t ReadNextRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks);
  uint16_t ReadPriorRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks);
  uint16_t ReadLastRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks);
  uint16_t ReadAbsoluteRecordBlock(int32_t recordNumber, int32_t& count, uint8_t* records,
                                   uint8_t* bookmarks);
  uint16_t ReadBookmarkRecordBlock(int32_t skip, const uint8_t* bookmark, bool returnToBookmark,
                                   int32_t& count, uint8_t* records, uint8_t* bookmarks);
  void RefreshRecordBlock(int32_t count, uint8_t* records, uint8_t* bookmarks);
  void AddRecordBlock(int32_t& count, const uint8_t* packed, TRecord& record, uint8_t* bookmark);
  void UpdateRecordBlock(int32_t& count, const uint8_t* packed, TRecord& record, uint8_t* bookmark);
  void DeleteRecordBlock(int32_t count, int32_t& deleted, uint8_t* records, uint8_t* bookmarks);
  uint16_t FillBlockForward(int32_t& count, uint8_t* records, uint8_t* bookmarks);
  uint16_t FillBlockBackward(int32_t& count, uint8_t* records, uint8_t* bookmarks);

  // ======================================================================
  // Fields (the design order of the object; widths as stored)
  // ======================================================================
  TDataDirectory* Directory;
  TDataTable* Table = nullptr;
  int32_t ServerCursorID = 0;
  // Set only where DropContextNames follows: Context keeps names composed from them.
  std::string TableName;
  std::string DisplayName;
  int32_t DataUpdateCounter = 0;
  int32_t IndexUpdateCounter = 0;
  int32_t BlobUpdateCounter = 0;
  bool Active = false;
  bool Exclusive = false;
  bool ReadOnly = false;
  bool NoLocking = false;
  bool QueryResult = false;
  bool QuerySource = false;
  bool Temporary = false;
  bool UncountedOpen = false;
  bool RepairOpen = false;
  bool HashesDeferred = false;
  bool FieldsByNumber = false;
  bool KeepRecordIDs = false;
  bool NoTriggers = false;
  // Set by a bulk run that builds the non-unique secondary indexes afterwards in key
  // order: appends hand their keys to it instead of inserting them (not owned).
  TDeferredKeys* DeferredKeys = nullptr;
  // The keys a private table's bulk appends hold back on their own (see
  // HoldPrivateKeys); every use of an index puts them in first (GetRootPage).
  std::unique_ptr<TDeferredKeys> PrivateKeys;
  bool FlushingPrivateKeys = false;
  std::unique_ptr<TRecord> CurrentRecord;
  std::unique_ptr<TRecord> RemoteRecordImage;
  // A forward walk's read-ahead block (of the data file it was read from) and the
  // image a record is copied into before it becomes the current one.
  std::unique_ptr<TReadBlock> WalkBlock;
  const TDataFile* WalkBlockFile = nullptr;
  std::unique_ptr<TRecord> WalkImage;
  std::unique_ptr<TRecord> OldRecord;
  std::unique_ptr<TRecord> PostRecord;
  std::unique_ptr<TRecord> HashRecord;
  TCursorCallback<TCursorStepProgressCallback> StepProgressCallback;
  TCursorCallback<TCursorLogMessageCallback> LogMessageCallback;
  TCursorCallback<TCursorProgressCallback> ProgressCallback;
  TCursorCallback<TCursorDataLostCallback> DataLostCallback;
  int32_t RecordNumber = 0;
  std::unique_ptr<TPage> CurrentPage;
  int32_t PageEntry = 0;
  uint8_t PathDepth = 1;
  std::array<int32_t, kMaxPathDepth> PathPages{};
  std::array<int32_t, kMaxPathDepth> PathEntries{};
  int32_t PhysicalRecordNumber = 0;
  std::string IndexName;
  uint8_t IndexSlot = kNoIndexSlot;
  uint16_t KeyLength = 0;
  uint8_t KeyFieldCount = 0;
  std::array<int16_t, kMaxKeyFields + 1> KeyFieldNumbers{};  // 1-based
  uint8_t KeyCompression = 0;
  bool KeyDescending = false;
  bool KeyUnique = false;
  bool KeyCaseInsensitive = false;
  std::array<FieldDescriptor*, kMaxKeyFields + 1> KeyFields{};  // 1-based, not owned
  std::array<uint8_t, kMaxKeyFields + 1> KeyFieldFlags{};       // 1-based
  bool KeyNoCounts = false;
  // The key descriptions of the table's slots, each built when first asked for and
  // dropped together when the table or the stamps of its definitions differ (another
  // table object, definitions read again, an index added or removed, a repair).
  struct TKeyDescriptionCache {
    const TDataTable* Table = nullptr;
    uint64_t IndexStamp = 0;
    uint64_t FieldStamp = 0;
    uint32_t LocaleID = 0;
    bool ByNumber = false;
    std::array<std::shared_ptr<const TKeyDescription>, kIndexSlotCount> Slots;
  };
  TKeyDescriptionCache KeyDescriptions;
  std::shared_ptr<const TKeyDescription> CurrentKeys;
  bool EOF_ = false;  // after the last record (EOF is a macro of <cstdio>)
  bool BOF = false;   // before the first record
  int32_t RangeFirst = 0;
  int32_t RangeLast = 0;
  int32_t FilteredRecordCount = 0;
  // The end key lies directly after the start key.
  std::array<uint8_t, 2 * kKeyBufferSize> RangeKeys{};
  uint8_t* RangeStartKey() { return RangeKeys.data(); }
  uint8_t* RangeEndKey() { return RangeKeys.data() + kKeyBufferSize; }
  bool RangeActive = false;
  std::unique_ptr<TExpressionParser> Parser;
  std::unique_ptr<TExpressionVerifier> Verifier;
  std::vector<std::unique_ptr<TFilter>> Filters;
  bool UseFilterBitmap = false;
  std::unique_ptr<TRecordsBitmap> FilterBitmap;  // local cursors only
  int32_t FilterKeyListIndex = 0;
  std::unique_ptr<std::vector<std::vector<uint8_t>>> FilterKeyList;  // local cursors only
  int32_t FilterKeyListPos = 0;
  // Where a count of a key range found the range's first key (index slot, the index
  // file's change counter then, the low key, leaf page and entry): the filling of the
  // same range that follows the estimate starts there instead of descending again.
  struct TRangeStart {
    uint8_t Slot = 0;
    int32_t Counter = 0;
    std::vector<uint8_t> Key;
    int32_t Page = 0;
    int32_t Entry = 0;
  };
  std::vector<TRangeStart> RangeStarts;
  std::size_t NextRangeStart = 0;
  double LastFilterTime = 0.0;
  std::unique_ptr<TRecordsBitmap> RangeBitmap;  // local cursors only
  std::vector<std::unique_ptr<TBlobBuffer>> OpenBlobs;
  std::vector<std::unique_ptr<FieldDescriptor>> FieldDefs;  // FieldDefs[n - 1] is field n
  uint32_t LocaleID = 0;
  std::array<uint8_t, 256> SortTable{};
  uint16_t FieldCount = 0;
  uint16_t RecordSize = 0;
  // A remote cursor's record width on the server (see GetRemoteRecordSize).
  uint16_t RemoteRecordSize = 0;
  bool HasConstraints = false;
  bool HasDefaults = false;
  bool HasCalcFields = false;
  bool HasAutoInc = false;
  bool Calculating = false;
  std::array<uint8_t, kPositionKeySize> PositionKey{};
  int32_t RecordCount = 0;
  bool PositionSynced = true;
  std::array<uint8_t, kMessageHeaderSize> LastRequestHeader{};
  int32_t ReplyCopyPos = 0;
  std::array<uint8_t, kMessageHeaderSize> ReplyCopyHeader{};
  std::vector<uint8_t> ReplyCopy;
  int32_t ReplyCopyCapacity = 0;
  std::unique_ptr<TLocaleStringList> StopWords;
  TCharSet SpaceChars{};
  TCharSet IncludeChars{};
  bool TextParamsChanged = false;
  bool TextParamsLoaded = false;
  int32_t ReadAheadCount = 1;
  int32_t BlobReadAhead = 0;
  std::unique_ptr<std::vector<int32_t>> RepairRecordIDs;  // local cursors only, sorted
  // By block number, the chain (counted from 1 in the run) that a repair run found
  // the BLOB block in, 0 for none yet.
  std::vector<int32_t> RepairBlobClaims;
  int32_t RepairChainCount = 0;
  // Lookups of slot-31 keys during a repair run: one for each key that the records'
  // words give, which the entries of slot 31 may not outnumber.
  int64_t RepairWordKeyChecks = 0;
  // The component layer's trigger record; freed at close.
  std::shared_ptr<void> TriggerRecord;
  TCursorCallback<TCursorRecordErrorCallback> RecordErrorCallback;
  bool ChangeDetectionOff = false;
  // Set while Resync renews the filters and the position, and while a scan of every
  // record borrows the position (a filter's evaluation, in file order from wherever it
  // has come to). The pages and records read meanwhile take read locks of their own;
  // a change of another process that one of them finds is taken up once the renewal
  // is over (the change counters stay behind the table's until then), never from
  // inside it, where the position is the scan's and the filters are half made.
  bool InResync = false;
  // Set when the change check that opens an operation found the record the cursor
  // stood on gone (deleted, or its key changed) and re-positioning put the cursor on
  // the record after it: that record has not been read yet, so the operation's first
  // forward move takes it instead of stepping past it. Cleared when the operation ends.
  bool ResumeAtCurrent = false;
  // Counts the resyncs that re-positioned the cursor: a read that sees it move knows
  // that the record it read is the one re-positioning found.
  uint32_t Repositionings = 0;
  // Set by a resync that renewed the position of a forward step from the record a
  // walk read last, when it put the cursor back on that record or before it (nothing
  // the filters pass lies ahead of it any more): the step has yet to be taken.
  bool RepositionedBehind = false;
  // The page content clock when Skip last found CurrentPage a current copy of its leaf
  // (0: not known), with the index and page it held then.
  uint64_t KeptLeafClock = 0;
  uint8_t KeptLeafSlot = kNoIndexSlot;
  int32_t KeptLeafPage = 0;
  // Nesting of this cursor's own writes under the table write lock or inside a
  // transaction, where nobody else can change the table: the counters that move
  // meanwhile are its own, and the cursor takes them over when the writes end.
  int32_t OwnWriteDepth = 0;
  // Nesting of read-lock scopes (TReadLockScope): inside one, ReadUnlockTable keeps
  // the lock, and the outermost scope's end releases it.
  int32_t ReadScopeDepth = 0;
  // The position (index slot, leaf page, entry, record) that CurrentRecord was read
  // for. A position that moved since names its record by its own entry key:
  // CurrentRecord then still holds the record the cursor stood on before.
  struct TReadStamp {
    uint8_t Slot = kNoIndexSlot;
    int32_t Page = 0;
    int32_t Entry = 0;
    int32_t Record = 0;
    int32_t RecordID = 0;  // the RecordID read there; 0 when there was none
  };
  TReadStamp CurrentRecordStamp;
  void StampCurrentRecord();
  // The same where the caller has the position's record at hand.
  void StampCurrentRecord(int32_t record);
  bool PositionMovedSinceRead() const;
  // A move has put the position on a record that is not read yet (in either order).
  bool PositionUnread() const;
  // After a backward move whose record a change of another process took away: the
  // renewed position (the record after it, in the walk's wake) goes back to the
  // record before it. target: the move's record.
  void BackOffRenewedMove(int32_t target);
  // Reads the record a forward step from a read record landed on; where a change of
  // another process found by the read put the cursor back behind the walk
  // (RepositionedBehind), the step is taken again.
  void ReadSteppedForward();
  // The session works through a server (fixed when the cursor is made).
  bool RemoteSession = false;

  // Calculated-field expressions by the handle kept in a descriptor's Expression
  // (remote cursors own theirs; a local cursor's belong to whoever set them).
  std::vector<TCalcExpression> OwnedCalcExpressions;

 private:
  // Record n, which the current index names for a key, copied as ReadRecordByKey gives
  // it; False when the table changed since the look-up (it is made again).
  bool CopyKeyedRecord(int32_t n, TRecord& record);
  // The record number of the unique-key entry equal to key (0: none, or one past the
  // records); false when the descent met a table changed meanwhile and must be made again.
  bool FindKeyedEntry(const uint8_t* key, int32_t& n);
  // FindKeyedEntry's answer from the leaf its last descent ended on, without a descent:
  // False when that leaf cannot tell (it changed, left the cache, or the key may lie in
  // another leaf).
  bool FindInKeyedLeaf(const TKeyDescription& keys, const uint8_t* key, int32_t length,
                       int32_t& n);
  // The leaf the last descent of FindKeyedEntry ended on, and the page's content stamp
  // then. Look-ups in key order (a join's passes over consecutive keys, the keys of a
  // walk found ahead of it) mostly land on the same leaf.
  // Look-ups in no order miss it nearly always: after a few misses in a row it is
  // tried only now and then, until it answers again.
  struct TKeyedLeaf {
    const TDataTable* Table = nullptr;
    int32_t Slot = -1;
    int32_t Page = 0;
    uint64_t Stamp = 0;
    uint32_t Misses = 0;
    uint32_t Skipped = 0;
    bool Worth() {
      constexpr uint32_t kMissesTried = 4;
      constexpr uint32_t kSkippedAfterMisses = 16;
      if (Misses < kMissesTried) return true;
      if (++Skipped < kSkippedAfterMisses) return false;
      Skipped = 0;
      return true;
    }
  };
  TKeyedLeaf KeyedLeaf;
  // The key of a look-up (ReadRecordByKey, RecordNumberByKey), as BuildKey makes it:
  // for a key of number fields alone through the layout worked out once per key
  // description.
  void BuildLookUpKey(const uint8_t* image, uint8_t* key);
  struct TLookUpKey {
    std::shared_ptr<const TKeyDescription> Keys;
    int32_t RecordSize = 0;
    TNumberKey Number;
  };
  TLookUpKey LookUpKey;
  void LocalOpenCursor();
  void RemoteCreateCursor();
  void RemoteOpenCursor(bool requestDone);
  // A request whose only item is the server cursor's handle, with no reply items.
  void SendCursorRequest(uint16_t code);
  void LocalCloseCursor();
  void RemoteCloseCursor();
  void ReleaseOpenTable(bool discardTemporary);
  void ClearOpenState();
  void LocalRefresh();
  void RemoteRefresh();
  void AssignCalcFieldSlots();
  void SetFieldOrigin(FieldDescriptor& field) const;
};

// A stretch of the cursor's own writes (TDataCursor::OwnWriteDepth), made once the
// table write lock is held or inside a transaction. A change that arrived before it
// (through another cursor of the session) re-positions the cursor first; at its end
// the cursor remembers the counters its writes left.
class TOwnWrites {
 public:
  explicit TOwnWrites(TDataCursor& cursor);
  ~TOwnWrites();
  TOwnWrites(const TOwnWrites&) = delete;
  TOwnWrites& operator=(const TOwnWrites&) = delete;

 private:
  TDataCursor& Cursor;
};

// Many short index walks of one operation (the estimates of a filter's conditions,
// the ranges of an IN list) under one table read lock: each walk's own unlock is
// kept back until the scope ends. Without it every walk that misses the cache locks,
// checks for changes and unlocks again. Writers of other processes wait for the
// whole scope, so it spans only walks that read a few pages each.
class TReadLockScope {
 public:
  explicit TReadLockScope(TDataCursor& cursor) : Cursor(cursor) { ++Cursor.ReadScopeDepth; }
  ~TReadLockScope();
  TReadLockScope(const TReadLockScope&) = delete;
  TReadLockScope& operator=(const TReadLockScope&) = delete;

 private:
  TDataCursor& Cursor;
};

}  // namespace vizara
