// The cursor object itself: life, naming, guards, opening and closing, change
// detection and the event callbacks.
#include "engine/cursor/data_cursor.h"

#include <array>
#include <exception>
#include <optional>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/lock_file.h"
#include "engine/core/step_runner.h"
#include "engine/cursor/deferred_keys.h"
#include "engine/cursor/navigation_support.h"
#include "platform/byte_codec.h"
#include "platform/short_string.h"
#include "platform/strings.h"

namespace vizara {

namespace {

std::string BareName(std::string_view name) {
  const TDataEngine* engine = DataEngine();
  const std::string extension = engine != nullptr ? engine->TableDataExtension : ".dat";
  return CutShort(ExtractFileBaseName(name, extension), kMaxTableNameChars);
}

}  // namespace

bool IsNeutralRequestCode(uint16_t code) {
  switch (code) {
    case 310:
    case 320:
    case 400:
    case 410:
    case 420:
    case 430:
    case 440:
    case 640:
    case 650:
    case 660:
    case 670:
    case 680:
    case 690:
    case 700:
    case 710:
    case 720:
    case 730:
    case 780:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------------
// Construction and destruction

TDataCursor::TDataCursor(TDataDirectory& directory, bool noServerCursor) : Directory(&directory) {
  Directory->AddCursor(this);
  try {
    Parser = std::make_unique<TExpressionParser>(this);
    Verifier = std::make_unique<TExpressionVerifier>(this);
    StopWords = std::make_unique<TLocaleStringList>();
    StopWords->SetDuplicates(TDuplicates::dupIgnore);
    StopWords->SetSorted(true);
    ReadAheadCount = 1;
    RemoteSession = IsRemote();
    if (!RemoteSession) {
      TextParamsChanged = false;
      TextParamsLoaded = false;
      FilterBitmap = std::make_unique<TRecordsBitmap>();
      RangeBitmap = std::make_unique<TRecordsBitmap>();
      FilterKeyList = std::make_unique<std::vector<std::vector<uint8_t>>>();
      RepairRecordIDs = std::make_unique<std::vector<int32_t>>();
      DataUpdateCounter = IndexUpdateCounter = BlobUpdateCounter = 0;
    } else if (noServerCursor) {
      ServerCursorID = 0;
    } else {
      RemoteCreateCursor();
    }
    PositionSynced = true;
  } catch (...) {
    Directory->RemoveCursor(this);
    throw;
  }
}

TDataCursor::~TDataCursor() {
  Quietly([this] { CloseCursor(true); });
  Quietly([this] { Directory->RemoveCursor(this); });
  // The server's cursor goes with this one; a failure of that request is never
  // reported (the server frees it with the session at the latest).
  if (RemoteSession && !QueryResult && ServerCursorID != 0)
    Quietly([this] { SendCursorRequest(REQUEST_FREECURSOR); });
  OpenBlobs.clear();
  Filters.clear();
  SetReplyCopySize(0);
}

// ---------------------------------------------------------------------------------
// Naming and context

void TDataCursor::SetTableName(std::string_view name) {
  if (Active) RaiseCursorError(VIZARA_TABLEOPEN);
  // Refused, never cut: a cut name can name another table, which a delete, a rename or
  // a create with replace would then destroy.
  std::string bare = Directory->CheckedTableName(name);
  if (bare != TableName) {
    TableName = std::move(bare);
    DropContextNames();
  }
}

void TDataCursor::SetDisplayName(std::string_view name) {
  std::string bare = BareName(name);
  if (bare != DisplayName) {
    DisplayName = std::move(bare);
    DropContextNames();
  }
}

std::string TDataCursor::GetDisplayName() const {
  return DisplayName.empty() ? TableName : DisplayName;
}

TDataSession& TDataCursor::GetSession() const { return Directory->Session; }

std::string TDataCursor::GetDatabaseDisplayName() const { return Directory->GetDisplayName(); }

bool TDataCursor::IsRemote() const { return GetSession().IsRemote(); }

int32_t TDataCursor::GetServerVersion() const { return Directory->GetServerVersion(); }

uint16_t TDataCursor::GetProgressStep() const { return GetSession().GetProgressStep(); }

void TDataCursor::RaiseCursorError(uint16_t code, std::string_view message) const {
  ErrorContext context;
  context.Database = GetDatabaseDisplayName();
  context.Table = GetDisplayName();
  context.Message = std::string(message);
  RaiseError(code, context);
}

void TDataCursor::CheckError(uint16_t code, std::string_view text) const {
  if (code != 0) RaiseCursorError(code, text);
}

// ---------------------------------------------------------------------------------
// Guards

void TDataCursor::RequireExclusive() const {
  if (!Exclusive) RaiseCursorError(VIZARA_NEEDEXCLACCESS);
}

void TDataCursor::RequireWritable() const {
  if (ReadOnly) RaiseCursorError(VIZARA_OSEACCES);
}

void TDataCursor::RequireClosed() const {
  if (Active) RaiseCursorError(VIZARA_TABLEOPEN);
}

void TDataCursor::CommitBeforeChange() {
  // A change of the table's structure, or a copy, starts from complete indexes; the
  // holder knew the indexes as they were.
  FlushPrivateKeys();
  if (DeferredKeys == PrivateKeys.get()) DeferredKeys = nullptr;
  PrivateKeys.reset();
  // A canned query result is private to its statement; anything else must not mix
  // its change into an open transaction of the directory.
  if (QueryResult && !QuerySource) return;
  Directory->CommitActiveTransaction();
}

// ---------------------------------------------------------------------------------
// Open and close

void TDataCursor::OpenCursor(bool requestDone) {
  if (Active) return;
  if (RemoteSession) {
    RemoteOpenCursor(requestDone);
  } else {
    LocalOpenCursor();
  }
}

void TDataCursor::LocalOpenCursor() {
  FieldDefs.clear();
  IndexSlot = kNoIndexSlot;
  Table = Directory->OpenTable(TableName, DisplayName, Exclusive, Temporary, QueryResult,
                               QuerySource, UncountedOpen, !(RepairOpen || FieldsByNumber));
  Active = true;
  try {
    if (Table->ReadOnly) ReadOnly = true;
    // Read-only files and a lock file that cannot be used both mean: no table locks,
    // so the cursor must not write (nobody else could see it consistently).
    const TDataDirectoryLocks* locks = Directory->GetDirectoryLocks();
    NoLocking = Table->ReadOnlyOnDisk || (!Exclusive && locks != nullptr && locks->LockingDisabled);
    if (NoLocking) ReadOnly = true;

    LocaleID = Table->GetLocaleID();
    if (TDataEngine* engine = DataEngine()) engine->GetSortOrderTable(LocaleID, SortTable);
    FieldCount = Table->GetFieldCount();
    RecordSize = Table->GetRecordSize();

    SaveUpdateCounters();
    CopyTableFieldDefs();
    RefreshHashDeferral();

    CurrentRecord = MakeRecordBuffer();
    OldRecord = MakeRecordBuffer();
    PostRecord = MakeRecordBuffer();
    HashRecord = MakeRecordBuffer();
    CurrentPage = NewIndexPage();

    PageEntry = 1;
    RecordNumber = 1;
    RangeFirst = 1;
    RangeLast = GetTotalRecordCount();
    RangeActive = false;
    RangeKeys.fill(0);
    UseFilterBitmap = false;
    FilteredRecordCount = 0;
    FilterKeyListPos = 0;
    BOF = false;
    EOF_ = false;

    if (Table->RebuildIndex) {
      RebuildDefaultIndexes();
      Table->RebuildIndex = false;
      RangeFirst = 1;
      RangeLast = GetTotalRecordCount();
    }
    if (RepairOpen) return;

    SelectIndexSlot(QuerySource ? kPhysicalOrderSlot : uint8_t(kPrimaryIndexSlot));
    RefreshRangeAndFilters();
    SetToBegin();
  } catch (...) {
    Quietly([this] { CloseCursor(true); });
    throw;
  }
}

void TDataCursor::RemoteCreateCursor() {
  TRequestLockGuard lock(Channel());
  EnsureConnected();
  SetRequestCode(REQUEST_CREATECURSOR);
  BeginRequest();
  AddRequestInt32(Directory->ServerHandle);
  FinishRequest();
  ReceiveReply();
  CheckReply();
  uint8_t handle[4] = {};
  if (ReadReplyItem(handle, 4) != 4) RaiseCursorError(VIZARA_UNCOMPRESS);
  ServerCursorID = GetI32(handle);
}

void TDataCursor::SendCursorRequest(uint16_t code) {
  TRequestLockGuard lock(Channel());
  EnsureConnected();
  SetRequestCode(code);
  BeginRequest();
  AddRequestInt32(ServerCursorID);
  FinishRequest();
  ReceiveReply();
  CheckReply();
}

void TDataCursor::RemoteOpenCursor(bool requestDone) {
  FieldDefs.clear();
  IndexSlot = kNoIndexSlot;
  Table = Directory->OpenTable(TableName, DisplayName, Exclusive, Temporary, QueryResult,
                               QuerySource, UncountedOpen, true);
  Active = true;
  try {
    uint8_t slot = kPrimaryIndexSlot;
    {
      // A statement that already has the reply holds the lock and keeps it.
      std::optional<TRequestLockGuard> lock;
      if (!requestDone) {
        lock.emplace(Channel());
        EnsureConnected();
        SetRequestCode(REQUEST_OPENCURSOR);
        BeginRequest();
        AddRequestInt32(ServerCursorID);
        AddRequestText(TableName);
        AddRequestByte(Exclusive ? 1 : 0);
        AddRequestByte(ReadOnly ? 1 : 0);
        FinishRequest();
        ReceiveReply();
        CheckReply();
      }
      if (QueryResult != QuerySource || Table->CursorCount == 1) ReadRemoteHeaders();
      if (Table->ReadOnly) ReadOnly = true;
      ReadCursorState();
      if (ReadReplyItem(&slot, 1) != 1) RaiseCursorError(VIZARA_UNCOMPRESS);
    }
    LocaleID = Table->GetLocaleID();
    if (TDataEngine* engine = DataEngine()) engine->GetSortOrderTable(LocaleID, SortTable);
    FieldCount = Table->GetFieldCount();
    RecordSize = Table->GetRecordSize();
    RemoteRecordSize = RecordSize;
    CopyTableFieldDefs();
    UseFilterBitmap = false;
    RangeActive = false;
    SelectIndexSlot(slot);
  } catch (...) {
    Quietly([this] { CloseCursor(true); });
    throw;
  }
}

void TDataCursor::CloseCursor(bool discardTemporary) {
  if (!Active) return;
  TStepRunner steps;
  // A private table closed with its changes discarded needs none of its held keys.
  if (discardTemporary && PrivateKeys != nullptr) PrivateKeys->Drop();
  steps.Run([this] { FlushPrivateKeys(); });
  if (RemoteSession) {
    steps.Run([this] { RemoteCloseCursor(); });
  } else {
    steps.Run([this] { LocalCloseCursor(); });
  }
  steps.Run([&] { ReleaseOpenTable(discardTemporary); });
  ClearOpenState();
  steps.Finish();
}

void TDataCursor::RemoteCloseCursor() {
  // The close request's errors never reach the caller: the cursor closes anyway.
  if (!QueryResult && ServerCursorID != 0)
    Quietly([this] { SendCursorRequest(REQUEST_CLOSECURSOR); });
  Quietly([this] { FreeAllBlobs(true, true); });
  Quietly([this] { FreeAllFilters(); });
  UseFilterBitmap = false;
  RangeActive = false;
}

void TDataCursor::LocalCloseCursor() {
  // Every step runs; the first failure is reported after the cursor is closed.
  TStepRunner steps;
  auto step = [&](auto&& body) { steps.Run(body); };
  step([this] { FreeAllBlobs(true, true); });
  step([this] { FreeAllFilters(); });
  UseFilterBitmap = false;
  if (FilterKeyList) FilterKeyList->clear();
  if (WalkBlock) WalkBlock->Reset();
  WalkBlockFile = nullptr;
  RangeActive = false;
  RangeKeys.fill(0);
  FreeRecordBuffer(CurrentRecord);
  FreeRecordBuffer(OldRecord);
  FreeRecordBuffer(PostRecord);
  FreeRecordBuffer(HashRecord);
  // The walk's image belongs to this table's data file, which the close may free.
  if (WalkImage) FreeRecordBuffer(WalkImage);
  CurrentPage.reset();
  PageEntry = 0;
  RecordNumber = 0;
  RangeFirst = 0;
  RangeLast = 0;
  FilteredRecordCount = 0;
  BOF = false;
  EOF_ = false;
  if (TextParamsChanged && Table != nullptr) step([this] { SaveTextIndexParams(); });
  TriggerRecord.reset();
  steps.Finish();
}

void TDataCursor::ReleaseOpenTable(bool discardTemporary) {
  if (Table == nullptr) return;
  TDataTable* table = Table;
  Table = nullptr;
  Directory->ReleaseTable(table, discardTemporary, QueryResult, QuerySource, UncountedOpen);
}

void TDataCursor::ClearOpenState() {
  LocaleID = 0;
  FreeFieldDefs();
  FieldCount = 0;
  RecordSize = 0;
  RemoteRecordSize = 0;
  HasConstraints = HasDefaults = HasCalcFields = HasAutoInc = false;
  StepProgressCallback.Clear();
  LogMessageCallback.Clear();
  ProgressCallback.Clear();
  DataLostCallback.Clear();
  // Whatever failed on the way, a closed cursor holds nothing of the table.
  CurrentRecord.reset();
  OldRecord.reset();
  PostRecord.reset();
  HashRecord.reset();
  CurrentPage.reset();
  if (DeferredKeys == PrivateKeys.get()) DeferredKeys = nullptr;
  PrivateKeys.reset();
  Active = false;
}

// ---------------------------------------------------------------------------------
// Change detection

void TDataCursor::Refresh() {
  if (!Active) return;
  if (RemoteSession) {
    RemoteRefresh();
    return;
  }
  LocalRefresh();
}

void TDataCursor::RemoteRefresh() {
  TRequestLockGuard lock(Channel());
  EnsureConnected();
  SetRequestCode(REQUEST_REFRESH);
  BeginRequest();
  AddPositionedPrefix();
  FinishRequest();
  ReceiveReply();
  CheckReply();
  ReadCursorState();
}

void TDataCursor::LocalRefresh() {
  // The read lock re-reads the table's change counters and resyncs when another
  // process wrote.
  struct Unlock {
    TDataCursor* Cursor;
    ~Unlock() {
      try {
        Cursor->ReadUnlockTable();
      } catch (...) {
      }
    }
  };
  ReadLockTable();
  Unlock unlock{this};
}

void TDataCursor::SaveUpdateCounters() {
  if (Table == nullptr) return;
  DataUpdateCounter = Table->GetDataUpdateCounter();
  IndexUpdateCounter = Table->GetIndexUpdateCounter();
  BlobUpdateCounter = Table->GetBlobFieldCount() > 0 ? Table->GetBlobUpdateCounter() : 0;
}

bool TDataCursor::TableChanged() const {
  if (Exclusive || NoLocking || Table == nullptr || OwnWriteDepth > 0) return false;
  const int32_t blob = Table->GetBlobFieldCount() > 0 ? Table->GetBlobUpdateCounter() : 0;
  return DataUpdateCounter != Table->GetDataUpdateCounter() ||
         IndexUpdateCounter != Table->GetIndexUpdateCounter() || BlobUpdateCounter != blob;
}

namespace {

// A resync leaves the table's read lock as it found it. The routines it runs let the
// lock go when they end, as a public operation does (a filter that fills its bitmap
// from an index, a count of a range); under a resync that would let another process
// commit between two of its reads, and a change found inside a resync starts no
// other: the position would stand where the older state of the table put it while the
// record read there came from the newer one. A lock taken inside the resync is given
// back at its end, unless its caller held one.
class TResyncReadLock {
 public:
  explicit TResyncReadLock(TDataCursor& cursor) : C(cursor), Held(Holds(cursor)) {
    ++C.ReadScopeDepth;
  }
  ~TResyncReadLock() {
    if (--C.ReadScopeDepth > 0 || Held || !Holds(C)) return;
    try {
      C.ReadUnlockTable();
    } catch (...) {
    }
  }
  TResyncReadLock(const TResyncReadLock&) = delete;
  TResyncReadLock& operator=(const TResyncReadLock&) = delete;

 private:
  static bool Holds(const TDataCursor& cursor) {
    return cursor.Table != nullptr && cursor.Table->TableLocks != nullptr &&
           cursor.Table->TableLocks->Holds(kTableReadLocked);
  }
  TDataCursor& C;
  const bool Held;
};

}  // namespace

void TDataCursor::Resync(bool reposition) {
  if (RemoteSession || !Active || InResync) return;
  TRenewalScope renewal(*this);
  const TResyncReadLock lock(*this);
  SaveUpdateCounters();
  RefreshRangeAndFilters();
  if (!reposition) return;
  // The record stood on, when the cursor stood on one it has read. A move whose record
  // is not read yet (a read that found the change) takes the record re-positioning
  // finds as its own: that one is read next, and the move must not take it again.
  const bool stood = !BOF && !EOF_ && CurrentRecord != nullptr && !PositionUnread();
  // A step that found the change on its way (a leaf it crossed to) left the position
  // on an entry it has not read; CurrentRecord is still the record it read last.
  // Re-positioning puts the cursor at or after that entry, or, where no record the
  // filters pass lies there, back on the last one before it. A record ahead of the one
  // read last is one the walk has not read: the step, started again, takes it as its
  // own (Skip), and a read takes it as the record it reads. Any other is behind the
  // walk, and the step is taken again from there, also when the step's read found the
  // change.
  const bool stepping = !stood && !BOF && !EOF_ && CurrentRecord != nullptr &&
                        PositionMovedSinceRead();
  RepositionedBehind = false;
  const int32_t stoodID = stood || stepping ? GetRecordID(*CurrentRecord) : 0;
  const int32_t stoodAt = GetPhysicalRecordNumber();
  const bool physical = IsPhysicalOrder();
  std::array<uint8_t, kKeyBufferSize> stoodKey{};
  if (stoodID != 0 && !physical) BuildKey(CurrentRecord->Data.data(), stoodKey.data());
  ++Repositionings;
  Reposition();
  // Re-positioning lands at or after the old key (or, in file order, the old slot), or
  // sets a crack; but where no key is left after it, it falls back on the last one
  // before, as in file order on the last slot before, whose record the cursor has
  // passed already.
  if (BOF || EOF_) return;
  if (stepping && stoodID == 0) {
    // No record read to measure by (the last read found none): what re-positioning
    // finds at or after the entry is the step's.
    ResumeAtCurrent = true;
    return;
  }
  if (stoodID == 0) return;
  // Ahead: another record than the one read last, at or after its place.
  bool ahead = false;
  if (GetRecordID(*CurrentRecord) != stoodID) {
    if (physical) {
      ahead = GetPhysicalRecordNumber() > stoodAt;
    } else {
      std::array<uint8_t, kKeyBufferSize> key{};
      BuildKey(CurrentRecord->Data.data(), key.data());
      ahead = CompareKeys(key.data(), stoodKey.data(), KeyLength) >= 0;
    }
  }
  if (ahead) {
    ResumeAtCurrent = true;
  } else if (stepping) {
    // A read that found the change must not take that record as the step's
    // (ReadSteppedForward).
    RepositionedBehind = true;
  }
}

void TDataCursor::ResyncIfChanged() {
  if (ChangeDetectionOff || !TableChanged()) return;
  // The resync reads pages and records: under the read lock they all come from one
  // state of the table (see TResyncReadLock).
  const TDataTableLocks* locks = Table->TableLocks;
  if (locks == nullptr || locks->Holds(kTableReadLocked | kTableWriteLocked | kTableTransLocked)) {
    Resync();
    return;
  }
  TReadLockScope scope(*this);
  ReadLockTable();
}

TOwnWrites::TOwnWrites(TDataCursor& cursor) : Cursor(cursor) {
  if (Cursor.OwnWriteDepth == 0 && Cursor.TableChanged()) Cursor.Resync();
  // The cursor's own writes may move keys to other pages before the index's change
  // counter moves.
  Cursor.RangeStarts.clear();
  ++Cursor.OwnWriteDepth;
}

TOwnWrites::~TOwnWrites() {
  if (--Cursor.OwnWriteDepth == 0) Cursor.SaveUpdateCounters();
}

void TDataCursor::StampCurrentRecord() { StampCurrentRecord(GetPhysicalRecordNumber()); }

void TDataCursor::StampCurrentRecord(int32_t record) {
  CurrentRecordStamp.Slot = IndexSlot;
  CurrentRecordStamp.Page = CurrentPage != nullptr ? CurrentPage->BufferNumber : 0;
  CurrentRecordStamp.Entry = PageEntry;
  CurrentRecordStamp.Record = record;
  CurrentRecordStamp.RecordID =
      CurrentRecord != nullptr && CurrentRecordStamp.Record != 0 ? GetRecordID(*CurrentRecord) : 0;
}

bool TDataCursor::PositionMovedSinceRead() const {
  // Only a move within one index is told apart: after an index switch the entry
  // belongs to the old index, and CurrentRecord is the record to look for.
  if (CurrentRecordStamp.Slot != IndexSlot || IsPhysicalOrder()) return false;
  const int32_t page = CurrentPage != nullptr ? CurrentPage->BufferNumber : 0;
  return CurrentRecordStamp.Page != page || CurrentRecordStamp.Entry != PageEntry ||
         CurrentRecordStamp.Record != GetPhysicalRecordNumber();
}

bool TDataCursor::PositionUnread() const {
  if (PositionMovedSinceRead()) return true;
  return IsPhysicalOrder() && CurrentRecordStamp.Slot == IndexSlot &&
         CurrentRecordStamp.Record != GetPhysicalRecordNumber();
}

void TDataCursor::ResyncForRead() {
  if (GetSession().GetStrictChangeDetection()) {
    ReadLockTable();
  } else {
    ResyncIfChanged();
  }
}

// ---------------------------------------------------------------------------------
// Callbacks

void TDataCursor::SetStepProgressCallback(void* userData,
                                          std::function<TCursorStepProgressCallback> routine) {
  StepProgressCallback.UserData = userData;
  StepProgressCallback.Routine = std::move(routine);
}

void TDataCursor::SetLogMessageCallback(void* userData,
                                        std::function<TCursorLogMessageCallback> routine) {
  LogMessageCallback.UserData = userData;
  LogMessageCallback.Routine = std::move(routine);
}

void TDataCursor::SetProgressCallback(void* userData,
                                      std::function<TCursorProgressCallback> routine) {
  ProgressCallback.UserData = userData;
  ProgressCallback.Routine = std::move(routine);
}

void TDataCursor::SetDataLostCallback(void* userData,
                                      std::function<TCursorDataLostCallback> routine) {
  DataLostCallback.UserData = userData;
  DataLostCallback.Routine = std::move(routine);
}

void TDataCursor::SetRecordErrorCallback(void* userData,
                                         std::function<TCursorRecordErrorCallback> routine) {
  RecordErrorCallback.UserData = userData;
  RecordErrorCallback.Routine = std::move(routine);
}

void TDataCursor::DoStepProgress(const std::string& step, int16_t percent) {
  if (StepProgressCallback.Bound()) {
    StepProgressCallback.Routine(StepProgressCallback.UserData, CutShort(step), percent);
  }
}

void TDataCursor::DoLogMessage(const std::string& text) {
  if (LogMessageCallback.Bound()) {
    LogMessageCallback.Routine(LogMessageCallback.UserData, CutShort(text));
  }
}

void TDataCursor::DoProgress(int16_t percent) {
  if (ProgressCallback.Bound()) ProgressCallback.Routine(ProgressCallback.UserData, percent);
}

void TDataCursor::DoDataLost(uint8_t cause, const std::string& context, bool& continueOn,
                             bool& stopAsking) {
  if (DataLostCallback.Bound()) {
    DataLostCallback.Routine(DataLostCallback.UserData, cause, CutShort(context), continueOn,
                             stopAsking);
  }
}

uint8_t TDataCursor::DoRecordError(int32_t recordID, const uint8_t* image, uint8_t* storedImage,
                                   const std::exception_ptr& error, uint8_t updateKind,
                                   uint8_t retry) {
  uint8_t action = 0;
  if (!RecordErrorCallback.Bound()) return action;
  struct ReleaseBlobs {
    TDataCursor* Cursor;
    uint8_t* Stored;
    ~ReleaseBlobs() {
      // The stored image may hold open BLOBs the handler read; they go with the call.
      if (Stored == nullptr || Cursor->Table == nullptr || Cursor->GetBlobFieldCount() == 0) {
        return;
      }
      try {
        Cursor->ReleaseRecordBlobs(Stored, false);
      } catch (...) {
      }
    }
  } release{this, storedImage};
  RecordErrorCallback.Routine(RecordErrorCallback.UserData, recordID, RecordSize, image,
                              storedImage, error, updateKind, retry, action);
  return action;
}

void TDataCursor::AttachServerThread(void* thread) {
  if (StepProgressCallback.Bound()) StepProgressCallback.UserData = thread;
  if (LogMessageCallback.Bound()) LogMessageCallback.UserData = thread;
  if (ProgressCallback.Bound()) ProgressCallback.UserData = thread;
  if (DataLostCallback.Bound()) DataLostCallback.UserData = thread;
  for (const std::unique_ptr<TFilter>& filter : Filters) {
    if (filter->IsCallback) filter->CallbackData = thread;
  }
}

}  // namespace vizara
