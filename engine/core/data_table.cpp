#include "engine/core/data_table.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/blob_block_size.h"
#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/engine_hooks.h"
#include "engine/core/error_codes.h"
#include "engine/core/fault_hook.h"
#include "engine/core/kept_locks.h"
#include "engine/core/lock_wait_call_off.h"
#include "engine/core/step_runner.h"
#include "engine/core/table_file_swap.h"
#include "platform/files.h"
#include "platform/short_string.h"
#include "platform/strings.h"
#include "platform/system.h"

namespace vizara {

namespace {

TFaultHook& IndexBackupFaults() {
  static TFaultHook hook;
  return hook;
}

void InjectIndexBackupFault(std::string_view step) { IndexBackupFaults().Inject(step); }

}  // namespace

void SetIndexBackupFault(std::function<void(std::string_view step)> fault) {
  IndexBackupFaults().Set(std::move(fault));
}

namespace {

TFaultHook& TableDeleteFaults() {
  static TFaultHook hook;
  return hook;
}

}  // namespace

void SetTableDeleteFault(std::function<void(std::string_view step)> fault) {
  TableDeleteFaults().Set(std::move(fault));
}

namespace {

TFaultHook& TableReadLockFaults() {
  static TFaultHook hook;
  return hook;
}

}  // namespace

void SetTableReadLockFault(std::function<void(std::string_view step)> fault) {
  TableReadLockFaults().Set(std::move(fault));
}

namespace {

constexpr int32_t kDefaultSemaphoreCount = 1024;

int64_t SemaphoreCount() {
  const TDataEngine* engine = DataEngine();
  return engine != nullptr && engine->MaxSemaphoreCount > 0 ? engine->MaxSemaphoreCount
                                                            : kDefaultSemaphoreCount;
}

// Tables exist only inside an engine: without one no file can be named.
const TDataEngine& Eng() {
  const TDataEngine* engine = DataEngine();
  if (engine == nullptr) RaiseError(VIZARA_OSENOENT);
  return *engine;
}

// An append locks the record after the last: the bitmap grows by half again at once
// rather than by a bit per record.
void GrowTo(TRecordsBitmap& bitmap, int32_t n) {
  const int32_t count = bitmap.GetBitCount();
  if (n <= count) return;
  bitmap.SetBitCount(int32_t(std::clamp<int64_t>(int64_t(count) + count / 2, n, INT32_MAX)));
}

}  // namespace

// ---------------------------------------------------------------------------------
// What the three files see of their table.

class TDataTable::FileOwner : public TIndexBlobTable, public TIndexFieldSource {
 public:
  explicit FileOwner(TDataTable& table) : Table(table) {}

  bool InTransaction() const override { return Table.InTransaction; }
  bool Written() const override { return Table.Written; }
  void SetWritten() override { Table.Written = true; }
  bool ForceBufferFlush() const override { return Table.GetSession().GetForceBufferFlush(); }
  std::string TableName() const override { return Table.GetDisplayName(); }
  std::string DatabaseName() const override { return Table.GetDatabaseDisplayName(); }
  bool IsLocal() const override { return !Table.IsRemote(); }
  void EncryptBuffer(uint8_t* buffer, int32_t length) override {
    Table.EncryptBuffer(buffer, length);
  }
  void DecryptBuffer(uint8_t* buffer, int32_t length) override {
    Table.DecryptBuffer(buffer, length);
  }
  void AcquirePasswordByDigest(const TMD5Digest& digest) override {
    Table.AcquirePasswordByDigest(digest);
  }
  bool IsEncrypted() const override { return Table.DataFile->IsEncrypted(); }
  int32_t IndexPageSize() const override { return Table.DataFile->GetIndexPageSize(); }
  int32_t BlobBlockSize() const override { return Table.DataFile->GetBlobBlockSize(); }
  const TIndexFieldSource& DataFields() const override { return *this; }
  const FieldDescriptor* FieldAtPosition(int32_t position) const override {
    return Table.DataFile->GetFieldDef(position);
  }
  const FieldDescriptor* FieldByNumber(int32_t number) const override {
    return Table.DataFile->FindFieldDefByNumber(number);
  }

 private:
  TDataTable& Table;
};

// ---------------------------------------------------------------------------------
// Lifecycle

TDataTable::TDataTable(TTableDirectory* directory, TFileRegistry* registry)
    : Directory(directory), Owner(std::make_unique<FileOwner>(*this)) {
  LockedRecords.SetBitCount(kInitialLockBitmapSize);
  DeferredUnlocks.SetBitCount(kInitialLockBitmapSize);
  Semaphores.SetBitCount(int32_t(SemaphoreCount()));
  DataFile = std::make_unique<TDataFile>(Owner.get(), registry);
  IndexFile = std::make_unique<TIndexFile>(Owner.get(), registry);
  BlobFile = std::make_unique<TBlobFile>(Owner.get(), registry);
}

TDataTable::~TDataTable() {
  Quietly([this] { Close(true, false); });
  // A close that stayed open (a transaction, kept tables) still must not leave
  // handles behind a freed table.
  if (Opened) Quietly([this] { CloseFiles(); });
}

void TDataTable::RaiseTableError(uint16_t code) const {
  RaiseError(code, {.Database = GetDatabaseDisplayName(), .Table = GetDisplayName()});
}

ReplyItemReader TDataTable::ReplyReader() {
  return [this] { return ReadReplyItem(); };
}

bool TDataTable::HasBlobFields() const { return DataFile->GetBlobFieldCount() != 0; }

void TDataTable::BuildFileNames(bool setTemporary) {
  const TDataEngine& engine = Eng();
  const std::string path = Directory->GetPath();
  const std::string& dataExtension = engine.TableDataExtension;
  auto name = [&](const std::string& ordinary, const std::string& temporary) {
    return CheckShortName(
        path + ReplaceFileExt(TableName, dataExtension, Temporary ? temporary : ordinary),
        GetDatabaseDisplayName());
  };
  DataFile->FileName = name(engine.TableDataExtension, engine.TableDataTempExtension);
  IndexFile->FileName = name(engine.TableIndexExtension, engine.TableIndexTempExtension);
  BlobFile->FileName = name(engine.TableBlobExtension, engine.TableBlobTempExtension);
  for (TEngineFile* file :
       {static_cast<TEngineFile*>(DataFile.get()), static_cast<TEngineFile*>(IndexFile.get()),
        static_cast<TEngineFile*>(BlobFile.get())}) {
    file->Exclusive = Exclusive;
    file->ReadOnly = ReadOnly;
    file->InMemory = Directory->IsMemory();
    file->Temporary = setTemporary && Temporary;
  }
}

void TDataTable::Open(bool uncounted, bool checkHeaders) {
  if (!uncounted) IncOpenCount();
  if (Opened) return;
  if (IsRemote()) {
    Opened = true;
    return;
  }
  try {
    RebuildIndex = false;
    Opened = true;
    BuildFileNames(true);
    if (!Directory->IsMemory()) {
      RecoverTableFileSwap(DataFile->Registry(), false, Directory->GetPath(),
                           StripFileExt(TableName, Eng().TableDataExtension),
                           GetDatabaseDisplayName());
    }
    DataFile->Open();
    try {
      IndexFile->Open();
    } catch (const EVIZARAEngineError& error) {
      // Only a missing index file is rebuilt; a short or damaged one is reported, so
      // that nobody loses an index without being told.
      if (error.ErrorCode != VIZARA_OSENOENT) throw;
      IndexFile->Close();
      IndexFile->CreateNew();
      IndexFile->SaveHeader(true);
      IndexFile->WriteDescriptors(true);
      IndexFile->Close();
      IndexFile->Open();
      RebuildIndex = true;
    }
    // A repair goes by the fields, which it mends the header's BLOB field count from:
    // a damaged count must neither leave the BLOB file of BLOB fields unread (their
    // BLOBs would be dropped as pointing nowhere) nor look for one that never was.
    const bool blob = checkHeaders ? HasBlobFields() : DataFile->DescribesBlobFields();
    // The blocks are read by the size the data file's header gives: a size no block
    // can have is that header's damage, which only a repair opens past (to find the
    // size the blocks have).
    if (blob && checkHeaders && !IsValidBlobBlockSize(DataFile->GetBlobBlockSize())) {
      DataFile->RaiseHeaderCorrupt();
    }
    BlobFile->AnyBlockSize = !checkHeaders;
    if (blob) BlobFile->Open();
    ReadOnlyOnDisk =
        DataFile->ReadOnlyOnDisk || IndexFile->ReadOnlyOnDisk || (blob && BlobFile->ReadOnlyOnDisk);
    ReadOnly =
        ReadOnlyOnDisk || DataFile->ReadOnly || IndexFile->ReadOnly || (blob && BlobFile->ReadOnly);

    const bool privateFiles = IsPrivate();
    DataFile->PrivateFile = privateFiles;
    IndexFile->PrivateFile = privateFiles;
    BlobFile->PrivateFile = privateFiles;
    if (privateFiles) {
      // Only this process writes the files of a private table: emptying it cuts them
      // only where something went beyond their ends of now.
      DataFile->TakeEndAsCut();
      IndexFile->TakeEndAsCut();
      if (blob) BlobFile->TakeEndAsCut();
    }
    TableLocks = nullptr;
    if (!Exclusive && !ReadOnlyOnDisk) {
      if (TDataDirectoryLocks* locks = Directory->GetDirectoryLocks()) {
        TableLocks = locks->GetTableLocks(TableName);
      }
    }
    if (TableLocks != nullptr) {
      const bool took = TableLocks->ReadLock();
      try {
        const bool redone = RecoverJournal(took);
        ReadHeaders();
        if (redone) ReadDefinitions();
        if (checkHeaders) CheckHeaders();
      } catch (...) {
        if (took) Quietly([this] { TableLocks->ReadUnlock(); });
        throw;
      }
      if (took) TableLocks->ReadUnlock();
    } else {
      if (RecoverJournal()) {
        ReadHeaders();
        ReadDefinitions();
      }
      // A table held alone is read through the same headers: one that a shared open
      // refuses would be read as garbage here, and written over where it points.
      if (checkHeaders) CheckHeaders();
    }
    // After the journal: the index file is whole before the backup is judged by it.
    DropStaleIndexBackup();
  } catch (...) {
    // A failed open leaves nothing open, whatever the database's keep-open setting.
    Quietly([this] { CloseFiles(); });
    Opened = false;
    if (!uncounted) DecOpenCount();
    throw;
  }
}

void TDataTable::CloseFiles() {
  TStepRunner steps;
  steps.Run([this] { UnlockAllRecords(false); });
  steps.Run([this] { UnlockAllSemaphores(); });
  steps.Run([this] { ReadUnlock(); });
  steps.Run([this] { WriteUnlock(); });
  steps.Run([this] {
    if (IndexFile->Opened) IndexFile->Close();
  });
  steps.Run([this] {
    if (BlobFile->Opened) BlobFile->Close();
  });
  steps.Run([this] {
    if (DataFile->Opened) DataFile->Close();
  });
  steps.Run([this] {
    if (Journal == nullptr) return;
    // An empty journal goes with the last user of the table; another process that
    // still has it open keeps it (the delete is refused).
    const bool empty = GetExactFileSize(Journal->FileName()) >= 0 && !Journal->Pending();
    Journal->Close();
    if (empty) DeleteEngineFile(Journal->FileName());
    Journal.reset();
  });
  CachesStale = false;
  TableLocks = nullptr;
  RebuildIndex = false;
  Written = false;
  Opened = false;
  steps.Finish();
}

void TDataTable::Close(bool discardTemporary, bool uncounted) {
  if (!Opened) return;
  if (!uncounted) DecOpenCount();
  if (InTransaction) return;
  if (!uncounted && Directory->GetKeepTablesOpen() && !Exclusive) return;
  if (OpenCount > 0) return;
  Quietly([this] { RollbackTransaction(); });
  if (IsRemote()) {
    TStepRunner steps;
    steps.Run([this] { UnlockAllRecords(false); });
    Opened = false;
    steps.Finish();
    return;
  }
  TStepRunner steps;
  if (Exclusive && !ReadOnly) {
    steps.Run([&] {
      if (Temporary && discardTemporary) {
        DiscardBuffers(true);
      } else {
        WriteChanges(true, false, false, false, false);
      }
    });
  }
  steps.Run([this] { CloseFiles(); });
  steps.Finish();
}

void TDataTable::CreateTable(uint32_t localeID, uint16_t userMajor, uint16_t userMinor,
                             bool encrypted, const std::string& password,
                             const std::string& description, int32_t indexPageSize,
                             int32_t blobBlockSize, int32_t lastAutoIncValue, uint16_t fieldCount,
                             const FieldDescriptor* fields, int32_t secondaryCount,
                             const IndexDescriptor* indexes) {
  IncOpenCount();
  Opened = true;
  if (IsRemote()) return;
  bool dataCreated = false;
  bool indexCreated = false;
  bool blobCreated = false;
  try {
    BuildFileNames(false);
    DataFile->CreateNew();
    dataCreated = true;
    if (encrypted) GetSession().AddPassword(password);
    InitDataHeader(localeID, userMajor, userMinor, encrypted, password, description, indexPageSize,
                   blobBlockSize, lastAutoIncValue == -1 ? 0 : lastAutoIncValue);
    DataFile->SetFieldDescriptors(fieldCount, fields);
    DataFile->SaveHeader(true);
    DataFile->WriteDescriptors();

    IndexFile->CreateNew();
    indexCreated = true;
    if (indexes != nullptr) {
      IndexFile->SetPrimaryIndex(indexes[0]);
      for (int32_t slot = 1; slot <= secondaryCount && slot < kTextIndexSlot; ++slot) {
        IndexFile->AddIndex(indexes[slot]);
      }
      IndexFile->SetIndexDef(kTextIndexSlot, indexes[kTextIndexSlot]);
    }
    IndexFile->SaveHeader(true);
    IndexFile->WriteDescriptors(true);

    if (HasBlobFields()) {
      BlobFile->CreateNew();
      blobCreated = true;
      BlobFile->SaveHeader(true);
    }
  } catch (...) {
    // Only what this call created is removed: a file of the same name that was there
    // before (and that the create refused to replace) is not ours to delete.
    auto drop = [](TEngineFile& file, bool created) {
      Quietly([&] {
        if (file.Opened) file.Close();
      });
      if (created) Quietly([&] { file.Delete(); });
    };
    drop(*BlobFile, blobCreated);
    drop(*IndexFile, indexCreated);
    drop(*DataFile, dataCreated);
    Opened = false;
    DecOpenCount();
    throw;
  }
}

// A journal names its table only by name, so one that outlived its table would be
// redone onto the next table of that name. It therefore goes first, once a dead
// writer's commit in it is finished, and the data file goes last: a delete killed part
// way leaves the table showing, for the delete to be done again, rather than files
// that no table owns and that block a new table of the name.
void TDataTable::DeleteFiles() {
  if (IsRemote()) return;
  if (!Opened) BuildFileNames(true);
  // A missing table fails as the delete of its data file does.
  if (!DataFile->Exists()) DataFile->Delete();
  if (!Directory->IsMemory()) {
    // A table too damaged to open still goes; its dead writer's commit goes with it.
    if (!Opened) Quietly([this] { SettleJournal(); });
    TableDeleteFaults().Inject("journal");
    DeleteJournalFile(JournalFileName());
  }
  for (TEngineFile* file : {static_cast<TEngineFile*>(BlobFile.get()),
                            static_cast<TEngineFile*>(IndexFile.get())}) {
    if (!file->Exists()) continue;
    TableDeleteFaults().Inject("file");
    file->Delete();
  }
  TableDeleteFaults().Inject("file");
  DataFile->Delete();
}

// Refused while another process has the journal open.
void TDataTable::DeleteJournalFile(const std::string& journal) {
  TFileRegistry& files = DataFile->Registry();
  if (!files.FileExists(journal, false)) return;
  const int32_t result = files.DeleteFile(journal, false);
  if (result < 0)
    RaiseError(uint16_t(-result), {.Database = GetDatabaseDisplayName(), .Table = journal});
}

// A dead writer's commit is finished before the table's files move or go: its journal
// belongs to the table by name alone. Exclusive, since no other process may have the
// table open then.
void TDataTable::SettleJournal() {
  TTableJournal journal(JournalFileName());
  if (!journal.Pending()) return;
  journal.Close();
  const bool exclusive = Exclusive;
  Exclusive = true;
  try {
    Open(false, false);
    Close(true, false);
  } catch (...) {
    Exclusive = exclusive;
    throw;
  }
  Exclusive = exclusive;
}

void TDataTable::SettleJournalBeforeFilesLeave() {
  if (IsRemote() || Directory->IsMemory()) return;
  BuildFileNames(true);
  // A journal that outlived its table's data file belongs to no table.
  if (!DataFile->Exists()) {
    DeleteJournalFile(JournalFileName());
    return;
  }
  SettleJournal();
}

void TDataTable::Rename(TTableDirectory* target, std::string_view newName, bool asBackup) {
  if (IsRemote()) return;
  const TDataEngine& engine = Eng();
  BuildFileNames(true);
  const std::string bareNewName =
      StripFileExt(ExtractFileName(newName), engine.TableDataExtension);
  // Every file name has the data file's length.
  CheckShortName(target->GetPath() + bareNewName + engine.TableDataExtension,
                 GetDatabaseDisplayName());
  // Under the new name, or as a backup, nobody would find the journal.
  SettleJournalBeforeFilesLeave();
  if (!asBackup) {
    // Nor may a journal that a table once of the new name left be redone onto this one.
    if (!target->IsMemory()) {
      const std::string newBase = target->GetPath() + bareNewName;
      if (!DataFile->Registry().FileExists(newBase + engine.TableDataExtension, false))
        DeleteJournalFile(
            CheckShortName(newBase + engine.TableJournalExtension, GetDatabaseDisplayName()));
    }
    TTableFileRename rename;
    rename.Files = &DataFile->Registry();
    rename.InMemory = Directory->IsMemory();
    rename.TablePath = Directory->GetPath();
    rename.TableName = StripFileExt(TableName, engine.TableDataExtension);
    rename.NewPath = target->GetPath();
    rename.NewName = bareNewName;
    rename.Database = GetDatabaseDisplayName();
    rename.Run();
    TableName = CutShort(newName);
    return;
  }
  // The files take the backup names as one unit, replacing older backups: a run killed
  // part way leaves the swap log that the next opening of the table settles.
  TTableFileSwap swap;
  swap.Files = &DataFile->Registry();
  swap.InMemory = Directory->IsMemory();
  swap.TablePath = Directory->GetPath();
  swap.TableName = StripFileExt(TableName, engine.TableDataExtension);
  swap.NamedNewFiles = true;
  swap.KeepBackup = true;
  swap.BackupPath = target->GetPath();
  swap.BackupName = bareNewName;
  swap.Database = GetDatabaseDisplayName();
  swap.Run();
}

void TDataTable::EmptyFiles() {
  if (InTransaction || GetJournal() == nullptr) {
    ResetHeaders();
    DiscardBuffers(true);
    return;
  }
  // The cut files and their new headers reach the disk as one.
  DiscardBuffers(true);
  WriteTogether({this}, false, false, [](TDataTable& table) {
    table.ResetHeaders();
    table.WriteFiles(true, true, true, false);
  });
}

void TDataTable::EmptyIndexFile() {
  IndexFile->ResetHeader();
  IndexFile->DiscardBuffers();
}

void TDataTable::BackupIndexFile(TTableDirectory* directory) {
  CopyIndexFileTo(IndexBackupName(directory));
}

void TDataTable::CopyIndexFileTo(const std::string& name) {
  WriteChanges(false, false, false, false, false);
  InjectIndexBackupFault("backup");
  IndexFile->CopyToCompressedFile(name, 0, nullptr, nullptr, 0);
  InjectIndexBackupFault("backed up");
}

TPendingIndexBackup TDataTable::BackupIndexFileBeforeCommit(TTableDirectory* directory) {
  TPendingIndexBackup pending;
  TFileRegistry& files = IndexFile->Registry();
  const bool inMemory = directory->IsMemory();
  if (!files.FileExists(IndexBackupName(directory), inMemory)) {
    BackupIndexFile(directory);
    return pending;
  }
  if (!inMemory) pending.Claim = std::make_unique<TTempFolderHold>(directory->GetPath());
  pending.Name = files.MakeTempFileName(directory->GetPath(), ".tmp", inMemory);
  try {
    CopyIndexFileTo(pending.Name);
  } catch (...) {
    Quietly([&] { files.DeleteFile(pending.Name, inMemory); });
    throw;
  }
  return pending;
}

void TDataTable::SettleIndexBackup(TTableDirectory* directory, TPendingIndexBackup& pending,
                                   bool committed) {
  if (pending.Name.empty()) {
    if (!committed) DropStaleIndexBackup();
    return;
  }
  TFileRegistry& files = IndexFile->Registry();
  const bool inMemory = directory->IsMemory();
  const std::string name = std::exchange(pending.Name, std::string());
  if (committed) {
    TTableFileReplace replace;
    replace.Files = &files;
    replace.InMemory = inMemory;
    replace.TablePath = directory->GetPath();
    replace.TableName = StripFileExt(TableName, Eng().TableDataExtension);
    replace.NewFile = name;
    replace.Target = IndexBackupName(directory);
    replace.Database = GetDatabaseDisplayName();
    // The change stands whatever becomes of its backup: one that cannot take the
    // older one's place (the replace undoes itself) leaves the older one.
    Quietly([&] { replace.Run(); });
  }
  if (files.FileExists(name, inMemory)) files.DeleteFile(name, inMemory);
  pending.Claim.reset();
}

std::string TDataTable::IndexBackupName(TTableDirectory* directory) const {
  const TDataEngine& engine = Eng();
  return directory->GetPath() +
         ReplaceFileExt(TableName, engine.TableDataExtension, engine.TableIndexBackupExtension);
}

void TDataTable::DropStaleIndexBackup() {
  if (Directory->IsMemory() || ReadOnlyOnDisk) return;
  TFileRegistry& files = IndexFile->Registry();
  const std::string backupName = IndexBackupName(Directory);
  if (!files.FileExists(backupName, false)) return;
  TEngineFile backup(&files);
  backup.FileName = backupName;
  backup.Exclusive = true;
  try {
    backup.Open();
  } catch (const EVIZARAEngineError&) {
    return;  // held by another process: not the leftover of a dead one
  }
  bool stale = false;
  try {
    const int64_t size = backup.GetSize();
    FileAccessGuard guard(IndexFile->File);
    if (size <= IndexFile->GetSize()) {
      // The header's change counter comes first, so a kept backup of another index
      // file differs within the first block read.
      constexpr int32_t kChunk = 65536;
      std::vector<uint8_t> mine(kChunk), theirs(kChunk);
      backup.Seek(kSeekFromStart, 0);
      IndexFile->Seek(kSeekFromStart, 0);
      stale = true;
      for (int64_t at = 0; stale && at < size; at += kChunk) {
        const int32_t count = int32_t(std::min<int64_t>(kChunk, size - at));
        if (backup.Read(theirs.data(), count, true) != count ||
            IndexFile->Read(mine.data(), count, true) != count ||
            std::memcmp(mine.data(), theirs.data(), std::size_t(count)) != 0) {
          stale = false;
        }
      }
    }
  } catch (...) {
    Quietly([&] { backup.Close(); });
    throw;
  }
  backup.Close();
  // A delete that fails leaves the backup for the next open to judge.
  if (stale) files.DeleteFile(backupName, false);
}

void TDataTable::RestoreIndexFile(TTableDirectory* directory, bool skipRestore, bool deleteBackup) {
  const std::string backupName = IndexBackupName(directory);
  InjectIndexBackupFault("restore");
  if (!skipRestore) IndexFile->CopyFromCompressedFile(backupName, nullptr, nullptr, 0);
  TEngineFile backup(&IndexFile->Registry());
  backup.FileName = backupName;
  backup.InMemory = directory->IsMemory();
  backup.Exclusive = true;
  if (deleteBackup) {
    if (backup.Exists()) backup.Delete();
    InjectIndexBackupFault("dropped");
    return;
  }
  if (directory == Directory || !backup.Exists()) return;
  backup.Open();
  try {
    backup.CopyToCompressedFile(Directory->GetPath() + ExtractFileName(backupName), 0, nullptr,
                                nullptr, 0);
  } catch (...) {
    Quietly([&] { backup.Close(); });
    throw;
  }
  backup.Close();
  backup.Delete();
}

// ---------------------------------------------------------------------------------
// Table locks and change detection

bool TDataTable::RefreshIfChanged(bool readLockedHere) {
  // A writer applies the data header first: a changed counter is the sign to look for
  // the journal of one that died.
  if (!DataFile->RefreshHeader() && !CachesStale) return false;
  // The header just read may be newer than everything else cached: until all of it
  // is read again, a failure on the way (a recovery that cannot take the write lock)
  // leaves the next look to start over, whatever the counter then says.
  CachesStale = true;
  if (RecoverJournal(readLockedHere)) DataFile->LoadHeader();
  DataFile->DiscardBuffers();
  if (IndexFile->Opened) {
    IndexFile->LoadHeader();
    IndexFile->DiscardBuffers();
  }
  if (BlobOpen()) {
    BlobFile->LoadHeader();
    BlobFile->DiscardBuffers();
  }
  CachesStale = false;
  return true;
}

bool TDataTable::ReadLock() {
  if (TableLocks == nullptr || TableLocked) return false;
  if (!TableLocks->Holds(kTableReadLocked | kTableWriteLocked | kTableTransLocked)) {
    TableReadLockFaults().Inject(TableLocks->TableName);
  }
  if (!TableLocks->ReadLock()) return false;
  try {
    return RefreshIfChanged(true);
  } catch (...) {
    // The caller never learns that it holds the lock: it must not outlive the failure.
    Quietly([this] { TableLocks->ReadUnlock(); });
    throw;
  }
}

void TDataTable::ReadUnlock() {
  if (TableLocks == nullptr || TableLocked) return;
  TableLocks->ReadUnlock();
}

bool TDataTable::WriteLock() {
  if (TableLocks == nullptr || TableLocked) return false;
  const bool took = !TableLocks->Holds(kTableWriteLocked);
  const bool tookTransaction = TableLocks->WriteLock(!InTransaction);
  try {
    // A dead writer's commit over several tables may have stood without touching this
    // one yet: its journal is finished before this writer's own replaces it. (Inside a
    // transaction nobody else has written the table since it began.)
    if (!InTransaction) RecoverJournal();
    if (!tookTransaction) return false;
    return RefreshIfChanged();
  } catch (...) {
    // The caller never learns that it holds the lock: it must not outlive the failure.
    if (took) Quietly([this, tookTransaction] { TableLocks->WriteUnlock(tookTransaction); });
    throw;
  }
}

void TDataTable::WriteUnlock() {
  if (TableLocks == nullptr || TableLocked) return;
  TableLocks->WriteUnlock(!InTransaction);
}

bool TDataTable::RetryByteLock(const std::function<bool()>& tryLock) {
  const TTableSession& session = GetSession();
  const uint32_t retries = session.GetLockRetryCount();
  const uint16_t waitTime = session.GetLockWaitTime();
  for (uint32_t tries = 0;; ++tries) {
    if (tryLock()) return true;
    if (tries >= retries || TLockWaitCallOff::CalledOff()) return false;
    TKeptLocks::ReleaseBeforeWait();
    if (waitTime > 0) std::this_thread::sleep_for(std::chrono::milliseconds(waitTime));
  }
}

bool TDataTable::LockRecord(int32_t n) {
  if (TableLocked || TableUnlockDeferred) return false;
  if (n <= 0 || LockedRecords.GetBit(n)) RaiseTableError(VIZARA_RECLOCKFAILED);
  bool changed = false;
  if (!DeferredUnlocks.GetBit(n) && !IsRemote()) {
    const TTableSession& session = GetSession();
    if (!session.GetStrictChangeDetection()) changed = ReadLock();
    const uint32_t retries = session.GetLockRetryCount();
    const uint16_t waitTime = session.GetLockWaitTime();
    // How many records' bytes an append at the end locks at once.
    constexpr int32_t kAheadRecords = 1024;
    bool held = false;
    if (LockedAhead.GetBit(n)) {
      LockedAhead.ClearBit(n);
      --LockedAheadCount;
      held = true;
    } else if (AheadFirst <= AheadLast && n == AheadFirst) {
      ++AheadFirst;
      held = true;
    } else if (InTransaction && n == GetLastRecordNumber() + 1) {
      ReleaseAheadBytes();
      const TDataEngine* engine = DataEngine();
      const int32_t last = int32_t(std::min<int64_t>(
          int64_t(n) + kAheadRecords - 1, engine != nullptr ? engine->RecordLockCount : n));
      if (DataFile->LockRecordBytes(n, last)) {
        AheadFirst = n + 1;
        AheadLast = last;
        held = true;
      }
    } else if (n > AheadFirst && n <= AheadLast) {
      ReleaseAheadBytes();
    }
    for (uint32_t tries = 0; !held && !DataFile->LockRecordByte(n);) {
      // The holder of the record may need the table write lock to finish: our read
      // byte must not keep it waiting while we wait for the record.
      ReadUnlock();
      TKeptLocks::ReleaseBeforeWait();
      if (++tries > retries || TLockWaitCallOff::CalledOff()) RaiseTableError(VIZARA_RECLOCKFAILED);
      if (waitTime > 0) std::this_thread::sleep_for(std::chrono::milliseconds(waitTime));
      if (ReadLock()) changed = true;
    }
  }
  GrowTo(LockedRecords, n);
  GrowTo(DeferredUnlocks, n);
  LockedRecords.SetBit(n);
  DeferredUnlocks.ClearBit(n);
  return changed;
}

void TDataTable::ReleaseRecordBytes(TRecordsBitmap& bitmap) {
  // Each record's byte is released as UnlockRecord would, but neighbours in the file
  // go in one call: a transaction that touched many records ends in a few calls. The
  // records go in slices from the highest number down, as their bytes lie in the file:
  // the list of one slice, not of a whole transaction's records, is held at a time.
  constexpr std::size_t kSliceRecords = 16384;
  std::vector<int32_t> numbers;
  int32_t n = bitmap.GetBitCount() + 1;
  for (;;) {
    numbers.clear();
    while (numbers.size() < kSliceRecords && bitmap.FindPriorSetBit(n)) numbers.push_back(n);
    if (numbers.empty()) return;
    std::reverse(numbers.begin(), numbers.end());
    const std::size_t released = DataFile->UnlockRecordBytes(numbers);
    // The bytes go from the highest number down; those left are still held.
    for (std::size_t i = 0; i < released; ++i) {
      const int32_t number = numbers[numbers.size() - 1 - i];
      LockedRecords.ClearBit(number);
      DeferredUnlocks.ClearBit(number);
    }
    if (released < numbers.size()) RaiseTableError(VIZARA_UNLOCKFAILED);
  }
}

void TDataTable::LockRecordsAhead(const std::vector<int32_t>& ascending) {
  // Fewer records cost little one by one.
  constexpr std::size_t kFewest = 16;
  if (ascending.size() < kFewest || !InTransaction || ReadOnly || IsRemote() || TableLocked ||
      TableUnlockDeferred || TableLocks == nullptr ||
      TableLocks->DirectoryLocks->LockingDisabled || !TableLocks->Holds(kTableTransLocked)) {
    return;
  }
  const TDataEngine* engine = DataEngine();
  if (engine == nullptr) return;
  std::vector<int32_t> wanted;
  wanted.reserve(ascending.size());
  for (const int32_t n : ascending) {
    if (n < 1 || n > engine->RecordLockCount || (!wanted.empty() && n <= wanted.back())) continue;
    if (LockedRecords.GetBit(n) || DeferredUnlocks.GetBit(n) || LockedAhead.GetBit(n)) continue;
    if (AheadFirst <= AheadLast && n >= AheadFirst && n <= AheadLast) continue;
    wanted.push_back(n);
  }
  if (wanted.size() < kFewest) return;
  // The transaction byte keeps every other writer out; the write lock keeps out the
  // readers, and every record locker is one.
  const bool took = !TableLocks->Holds(kTableWriteLocked);
  if (took && !TableLocks->TryWriteLock()) return;
  try {
    LockAheadPart(wanted, 0, wanted.size());
  } catch (...) {
    if (took) Quietly([this] { TableLocks->WriteUnlock(false); });
    throw;
  }
  if (took) TableLocks->WriteUnlock(false);
}

void TDataTable::LockAheadPart(const std::vector<int32_t>& wanted, std::size_t first,
                               std::size_t last) {
  // Below this many, the records another holds a byte among go one by one.
  constexpr std::size_t kSmallest = 8;
  const std::vector<int32_t> part(wanted.begin() + std::ptrdiff_t(first),
                                  wanted.begin() + std::ptrdiff_t(last));
  if (DataFile->LockRecordByteSet(part)) {
    GrowTo(LockedAhead, part.back());
    for (const int32_t n : part) LockedAhead.SetBit(n);
    LockedAheadCount += int32_t(part.size());
    return;
  }
  if (last - first < 2 * kSmallest) return;
  const std::size_t middle = first + (last - first) / 2;
  LockAheadPart(wanted, first, middle);
  LockAheadPart(wanted, middle, last);
}

void TDataTable::ReleaseRecordAhead(int32_t n) {
  if (!LockedAhead.GetBit(n)) return;
  if (!DataFile->UnlockRecordByte(n)) RaiseTableError(VIZARA_UNLOCKFAILED);
  LockedAhead.ClearBit(n);
  --LockedAheadCount;
}

void TDataTable::ReleaseRecordsAhead() {
  if (LockedAheadCount == 0) return;
  std::vector<int32_t> numbers;
  numbers.reserve(std::size_t(LockedAheadCount));
  int32_t n = 0;
  while (LockedAhead.FindNextSetBit(n)) numbers.push_back(n);
  const std::size_t released = DataFile->UnlockRecordBytes(numbers);
  // The bytes go from the highest number down; those left are still held.
  for (std::size_t i = 0; i < released; ++i) LockedAhead.ClearBit(numbers[numbers.size() - 1 - i]);
  LockedAheadCount -= int32_t(released);
  if (released < numbers.size()) RaiseTableError(VIZARA_UNLOCKFAILED);
}

void TDataTable::ReleaseAheadBytes() {
  if (AheadFirst > AheadLast) return;
  std::vector<int32_t> numbers;
  numbers.reserve(std::size_t(AheadLast - AheadFirst + 1));
  for (int32_t n = AheadFirst; n <= AheadLast; ++n) numbers.push_back(n);
  const std::size_t released = IsRemote() ? numbers.size() : DataFile->UnlockRecordBytes(numbers);
  // The bytes go from the highest number down; those left are still held.
  AheadLast -= int32_t(released);
  if (AheadFirst > AheadLast) {
    AheadFirst = 1;
    AheadLast = 0;
    return;
  }
  RaiseTableError(VIZARA_UNLOCKFAILED);
}

void TDataTable::UnlockRecord(int32_t n) {
  if (TableLocked || TableUnlockDeferred) return;
  if (n <= 0 || (!LockedRecords.GetBit(n) && !DeferredUnlocks.GetBit(n))) {
    RaiseTableError(VIZARA_UNLOCKFAILED);
  }
  if (InTransaction) {
    GrowTo(DeferredUnlocks, n);
    DeferredUnlocks.SetBit(n);
    LockedRecords.ClearBit(n);
    return;
  }
  if (!IsRemote() && !DataFile->UnlockRecordByte(n)) RaiseTableError(VIZARA_UNLOCKFAILED);
  LockedRecords.ClearBit(n);
  DeferredUnlocks.ClearBit(n);
}

void TDataTable::UnlockAllRecords(bool deferredOnly) {
  auto walk = [this](TRecordsBitmap& bitmap) {
    if (!InTransaction && !IsRemote() && !TableLocked && !TableUnlockDeferred) {
      ReleaseRecordBytes(bitmap);
      return;
    }
    int32_t n = 0;
    while (bitmap.FindNextSetBit(n)) UnlockRecord(n);
  };
  ReleaseRecordsAhead();
  if (deferredOnly) {
    walk(DeferredUnlocks);
    if (!InTransaction) ReleaseAheadBytes();
    if (TableUnlockDeferred) UnlockTable();
    return;
  }
  // Everything: the records still held and those whose unlock a transaction deferred,
  // so that a close never leaves a byte locked behind it.
  walk(LockedRecords);
  walk(DeferredUnlocks);
  ReleaseAheadBytes();
  if (TableLocked || TableUnlockDeferred) UnlockTable();
}

bool TDataTable::LockTable() {
  if (TableLocked || LockedAheadCount > 0 || LockedRecords.CountSetBits() > 0 ||
      DeferredUnlocks.CountSetBits() > 0) {
    RaiseTableError(VIZARA_LOCKED);
  }
  bool changed = false;
  if (!TableUnlockDeferred && !IsRemote()) {
    ReleaseAheadBytes();
    if (!RetryByteLock([this] { return DataFile->LockAllRecordBytes(); })) {
      RaiseTableError(VIZARA_LOCKED);
    }
    if (TableLocks != nullptr && TableLocks->LockState == 0) {
      try {
        changed = RefreshIfChanged();
      } catch (...) {
        Quietly([this] { DataFile->UnlockAllRecordBytes(); });
        throw;
      }
    }
  }
  TableUnlockDeferred = false;
  TableLocked = true;
  return changed;
}

void TDataTable::UnlockTable() {
  if (!TableLocked && !TableUnlockDeferred) RaiseTableError(VIZARA_UNLOCKFAILED);
  if (InTransaction) {
    TableUnlockDeferred = true;
    TableLocked = false;
    return;
  }
  if (!IsRemote() && !DataFile->UnlockAllRecordBytes()) RaiseTableError(VIZARA_UNLOCKFAILED);
  TableLocked = false;
  TableUnlockDeferred = false;
}

bool TDataTable::LockSemaphore(int32_t n) {
  if (n < 1 || n > SemaphoreCount()) return false;
  if (IsRemote()) RaiseTableError(VIZARA_REMOTECONNECT);
  if (!RetryByteLock([this, n] { return DataFile->LockSemaphoreByte(n); })) return false;
  GrowTo(Semaphores, n);
  Semaphores.SetBit(n);
  return true;
}

bool TDataTable::UnlockSemaphore(int32_t n) {
  if (n < 1 || n > SemaphoreCount()) return false;
  if (IsRemote()) RaiseTableError(VIZARA_REMOTECONNECT);
  if (!DataFile->UnlockSemaphoreByte(n)) return false;
  Semaphores.ClearBit(n);
  return true;
}

void TDataTable::UnlockAllSemaphores() {
  int32_t n = 0;
  while (Semaphores.FindNextSetBit(n)) {
    if (!UnlockSemaphore(n)) Semaphores.ClearBit(n);
  }
}

// ---------------------------------------------------------------------------------
// Transactions, flushing and cache

void TDataTable::BeginTransaction() {
  if (ReadOnly || InTransaction) return;
  if (!IsRemote()) {
    if (Exclusive) WriteChanges(false, false, false, false, false);
    if (RestrictedTransaction()) {
      if (TableLocks != nullptr && TableLocks->TransLock()) {
        try {
          RecoverJournal();
          RefreshIfChanged();
        } catch (...) {
          // The transaction does not begin, so nothing would ever give the byte back;
          // held, it would also spare the next begin its look at the files.
          Quietly([this] { TableLocks->TransUnlock(); });
          throw;
        }
      }
    } else {
      if (TableLocks != nullptr) TableLocks->LockState |= kTableTransLocked;
      RecoverJournal();
      RefreshIfChanged();
    }
  }
  InTransaction = true;
}

void TDataTable::RollbackTransaction() {
  if (ReadOnly || !InTransaction) return;
  InTransaction = false;
  TStepRunner steps;
  if (!IsRemote()) steps.Run([this] { DiscardBuffers(true, true); });
  steps.Run([this] { UnlockAllRecords(true); });
  if (!IsRemote() && RestrictedTransaction() && TableLocks != nullptr) {
    steps.Run([this] { TableLocks->TransUnlock(); });
  }
  steps.Run([this] { ReturnTransactionMemory(); });
  steps.Finish();
}

// A large transaction leaves its buffers, and the bookkeeping of the record locks it
// held, spread over a heap that the allocator would otherwise keep.
void TDataTable::ReturnTransactionMemory() {
  // Returning the heap hands back each free stretch of a page or more with a system
  // call of its own, again for every slice the caches move in: worth it only where
  // what the transaction left free is itself large. A batched statement's commits
  // gather far more in all than ever lies free at once.
  auto muchFree = [] {
    const int64_t free = FreeHeapBytes();  // a walk of the heap's free lists
    return free < 0 || free >= kReturnMemoryBytes;
  };
  if (TrimmedCacheBytes >= kReturnMemoryBytes && !IsRemote() && muchFree()) {
    // The buffers kept were made all through the transaction and lie spread over its
    // heap: moved into fresh allocations, which lie together, they no longer hold on
    // to the pages around them. The allocator keeps freed places of a size in lists
    // of their own, in the order they were freed, and would hand those out for the
    // copies: the free memory is returned first, which joins those places up.
    ReturnFreeMemory();
    if (DataFile->Opened) DataFile->CompactBuffers();
    if (IndexFile->Opened) IndexFile->CompactBuffers();
    if (BlobOpen()) BlobFile->CompactBuffers();
    ReturnFreeMemory();
  }
  TrimmedCacheBytes = 0;
}

void TDataTable::CommitTransaction(bool forceOSFlush, bool end) {
  CommitTransactions({this}, forceOSFlush, end);
}

void TDataTable::CommitTransactions(const std::vector<TDataTable*>& all, bool forceOSFlush,
                                    bool end) {
  std::vector<TDataTable*> tables;
  for (TDataTable* table : all)
    if (!table->ReadOnly && table->InTransaction) tables.push_back(table);
  // A restricted transaction write-locks its tables only now; in slot order, so that
  // two commits never wait on each other in a circle.
  std::vector<TDataTable*> locked;
  auto unlock = [&locked](bool withTransaction) {
    TStepRunner steps;
    for (auto it = locked.rbegin(); it != locked.rend(); ++it) {
      TDataTable* table = *it;
      steps.Run([table, withTransaction] { table->TableLocks->WriteUnlock(withTransaction); });
    }
    locked.clear();
    steps.Finish();
  };
  try {
    for (TDataTable* table : tables) {
      if (table->IsRemote() || !table->RestrictedTransaction() || table->TableLocks == nullptr)
        continue;
      table->TableLocks->WriteLock(false);
      locked.push_back(table);
    }
  } catch (...) {
    Quietly([&] { unlock(false); });
    throw;
  }
  std::vector<TDataTable*> local;
  for (TDataTable* table : tables) {
    table->InTransaction = false;
    if (!table->IsRemote()) local.push_back(table);
  }
  try {
    WriteTogether(local, end, forceOSFlush, [forceOSFlush](TDataTable& table) {
      table.WriteFiles(false, false, false, forceOSFlush);
    });
  } catch (...) {
    // The transaction stays open, for a rollback to release what it holds.
    for (TDataTable* table : tables) table->InTransaction = true;
    Quietly([&] { unlock(false); });
    throw;
  }
  unlock(end);
  for (TDataTable* table : tables) {
    if (!end) table->InTransaction = true;
    table->UnlockAllRecords(true);
    if (end) table->ReturnTransactionMemory();
  }
}

bool TDataTable::WriteFileChanges(TBufferedFile& file, bool forceHeader, bool forceOSFlush,
                                  const std::function<bool()>& writeDescriptors) {
  const bool items = file.WriteChanged(false);
  const bool header = file.SaveHeader(forceHeader || items);
  const bool descriptors = writeDescriptors ? writeDescriptors() : false;
  // A gathering file is synced by its commit.
  if ((items || header || descriptors) && file.Gatherer == nullptr &&
      (forceOSFlush || GetSession().GetForceBufferFlush())) {
    file.Flush();
  }
  return header;
}

void TDataTable::WriteFiles(bool forceDataHeader, bool forceIndexHeader, bool forceBlobHeader,
                            bool forceOSFlush) {
  bool dataHeaderSaved = false;
  bool otherHeaderSaved = false;
  if (DataFile->Opened) {
    dataHeaderSaved = WriteFileChanges(*DataFile, forceDataHeader, forceOSFlush,
                                       [this] { return DataFile->WriteDescriptors(); });
  }
  if (IndexFile->Opened) {
    otherHeaderSaved |= WriteFileChanges(*IndexFile, forceIndexHeader, forceOSFlush,
                                         [this] { return IndexFile->WriteDescriptors(false); });
  }
  if (BlobOpen()) {
    otherHeaderSaved |= WriteFileChanges(*BlobFile, forceBlobHeader, forceOSFlush, {});
  }
  // Other processes watch only the data header's counter: any write to the index or
  // BLOB file must move it too.
  if (DataFile->Opened && !dataHeaderSaved && otherHeaderSaved) {
    DataFile->SaveHeader(true);
    if (DataFile->Gatherer == nullptr && (forceOSFlush || GetSession().GetForceBufferFlush()))
      DataFile->Flush();
  }
}

void TDataTable::WriteChanges(bool trim, bool forceDataHeader, bool forceIndexHeader,
                              bool forceBlobHeader, bool forceOSFlush) {
  if (ReadOnly) return;
  if (InTransaction) {
    MarkHeadersChanged(forceDataHeader, forceIndexHeader, forceBlobHeader);
    return;
  }
  WriteTogether({this}, trim, forceOSFlush, [&](TDataTable& table) {
    table.WriteFiles(forceDataHeader, forceIndexHeader, forceBlobHeader, forceOSFlush);
  });
}

void TDataTable::WriteTogether(const std::vector<TDataTable*>& tables, bool trim,
                               bool forceOSFlush, const std::function<void(TDataTable&)>& write) {
  std::vector<TJournalTarget> targets;
  bool sync = forceOSFlush;
  try {
    for (TDataTable* table : tables) {
      TTableJournal* journal = table->GetJournal();
      std::function<void()> prepare = std::move(table->CommitPreparation);
      table->CommitPreparation = nullptr;
      if (journal == nullptr) {
        if (prepare) prepare();
        write(*table);
        continue;
      }
      journal->Begin();
      table->SetGathering(true);
      try {
        if (prepare) prepare();
        write(*table);
      } catch (...) {
        table->SetGathering(false);
        throw;
      }
      table->SetGathering(false);
      sync = sync || table->GetSession().GetForceBufferFlush();
      if (!journal->Gathered()) continue;
      // A large commit's buffers leave free heap behind them.
      if (journal->GatheredBytes() >= kReturnMemoryBytes)
        table->TrimmedCacheBytes += journal->GatheredBytes();
      targets.push_back({journal, table->JournalFiles(), table->BareName()});
    }
    CommitJournals(targets, sync);
  } catch (...) {
    // What the journalled tables gathered is marked written in their caches but may
    // not have reached their files: they read their files again, and look at their
    // journals first.
    for (TDataTable* table : tables) {
      if (table->Journal == nullptr) continue;
      table->Journal->Abandon();
      table->CachesStale = true;
      Quietly([table] { table->DiscardBuffers(true, true, false); });
    }
    throw;
  }
  if (trim)
    for (TDataTable* table : tables) table->TrimCaches();
}

void TDataTable::TrimCaches() {
  if (DataFile->Opened) TrimmedCacheBytes += DataFile->TrimCache();
  if (IndexFile->Opened) TrimmedCacheBytes += IndexFile->TrimCache();
  if (BlobOpen()) TrimmedCacheBytes += BlobFile->TrimCache();
}

// ---------------------------------------------------------------------------------
// The journal

std::string TDataTable::BareName() const {
  return ReplaceFileExt(TableName, Eng().TableDataExtension, "");
}

std::string TDataTable::JournalFileName() const {
  const TDataEngine& engine = Eng();
  if (Temporary || Directory->IsMemory() || IsRemote()) {
    return ReplaceFileExt(DataFile->FileName, engine.TableDataExtension, engine.TableJournalExtension);
  }
  // A journal names its table by name alone: every process finds it under the data
  // file's spelling on disk, whatever spelling it opened the table by.
  const std::string path = Directory->GetPath();
  return CheckShortName(path + StoredTableFileName(path, BareName()) + engine.TableJournalExtension,
                        GetDatabaseDisplayName());
}

TTableJournal* TDataTable::GetJournal() {
  if (Journal != nullptr) return Journal.get();
  // A temporary table (a canned result) is its opener's alone and goes with it: a
  // crash leaves nothing anyone recovers, so its changes reach the files directly.
  if (ReadOnly || Temporary || Directory->IsMemory() || IsRemote() || !DataFile->Opened) {
    return nullptr;
  }
  Journal = std::make_unique<TTableJournal>(JournalFileName());
  return Journal.get();
}

TJournalFiles TDataTable::JournalFiles() {
  return {DataFile->Opened ? DataFile.get() : nullptr, IndexFile->Opened ? IndexFile.get() : nullptr,
          BlobOpen() ? BlobFile.get() : nullptr};
}

void TDataTable::SetGathering(bool on) {
  DataFile->Gatherer = on ? &Journal->Gatherer(0) : nullptr;
  IndexFile->Gatherer = on ? &Journal->Gatherer(1) : nullptr;
  BlobFile->Gatherer = on ? &Journal->Gatherer(2) : nullptr;
}

// The other tables of a dead writer's commit, as a recovery reaches them: through this
// database's lock file and files of their own.
class TDataTable::JournalPeers : public TJournalPeers {
 public:
  explicit JournalPeers(TDataTable& table) : Table(table) {}

  // Spelled as the table's data file is on disk, as the table's own journal is.
  std::string JournalName(const std::string& table) override {
    return FileName(StoredTableFileName(Table.Directory->GetPath(), table),
                    Eng().TableJournalExtension);
  }

  std::unique_ptr<TJournalPeer> Acquire(const std::string& table) override {
    auto peer = std::make_unique<Peer>(Table, table);
    peer->Lock();
    peer->OpenFiles(*this);
    return peer;
  }

 private:
  std::string FileName(const std::string& table, const std::string& extension) const {
    return CheckShortName(Table.Directory->GetPath() + table + extension,
                          Table.GetDatabaseDisplayName());
  }

  class Peer : public TJournalPeer {
   public:
    Peer(TDataTable& owner, const std::string& table)
        : Owner(owner), Name(table), Own(nullptr) {}
    ~Peer() override {
      for (auto& file : Files_)
        if (file != nullptr && file->Opened) Quietly([&] { file->Close(); });
      if (Locks != nullptr) Quietly([this] { Locks->WriteUnlock(false); });
    }
    void Lock() {
      TDataDirectoryLocks* locks = Owner.Directory->GetDirectoryLocks();
      if (locks == nullptr) return;
      TDataTableLocks* entry = locks->GetTableLocks(Name);
      if (entry->Holds(kTableWriteLocked)) return;
      entry->WriteLock(false);
      Locks = entry;
    }
    void OpenFiles(JournalPeers& peers) {
      const TDataEngine& engine = Eng();
      Own = std::make_unique<TTableJournal>(peers.JournalName(Name));
      const std::string* extensions[3] = {&engine.TableDataExtension, &engine.TableIndexExtension,
                                          &engine.TableBlobExtension};
      for (std::size_t kind = 0; kind < Files_.size(); ++kind) {
        auto file = std::make_unique<TEngineFile>(&Owner.DataFile->Registry());
        file->FileName = peers.FileName(Name, *extensions[kind]);
        if (!file->Exists()) continue;
        file->Open();
        Files_[kind] = std::move(file);
      }
    }
    TTableJournal& Journal() override { return *Own; }
    TJournalFiles Files() override {
      return {Files_[0].get(), Files_[1].get(), Files_[2].get()};
    }

   private:
    TDataTable& Owner;
    std::string Name;
    std::unique_ptr<TTableJournal> Own;
    std::array<std::unique_ptr<TEngineFile>, 3> Files_{};
    TDataTableLocks* Locks = nullptr;
  };

  TDataTable& Table;
};

bool TDataTable::RecoverJournal(bool yieldReadLock) {
  TTableJournal* journal = GetJournal();
  if (journal == nullptr || !journal->Pending()) return false;
  const bool lock = TableLocks != nullptr && !TableLocks->Holds(kTableWriteLocked);
  // Two readers that found the journal at once would each wait for the write lock, and
  // so for the other's read byte, until one of them gave up.
  const bool yield = lock && yieldReadLock && TableLocks->Holds(kTableReadLocked);
  if (yield) TableLocks->ReadUnlock();
  if (lock) TableLocks->WriteLock(false);
  try {
    JournalPeers peers(*this);
    vizara::RecoverJournal(*journal, JournalFiles(), peers);
  } catch (...) {
    if (lock) Quietly([this] { TableLocks->WriteUnlock(false); });
    throw;
  }
  if (lock) TableLocks->WriteUnlock(false);
  if (yield) TableLocks->ReadLock();
  // The files may have changed beneath the caches, whatever their counter says: the
  // next look reads them all again.
  CachesStale = true;
  return true;
}

void TDataTable::MarkHeadersChanged(uint32_t times) {
  if (times == 0) return;
  if (DataFile->Opened) DataFile->HeaderChanged(times);
  if (IndexFile->Opened) IndexFile->HeaderChanged(times);
}

void TDataTable::MarkHeadersChanged(bool data, bool index, bool blob) {
  if (data && DataFile->Opened) DataFile->HeaderChanged();
  if (index && IndexFile->Opened) IndexFile->HeaderChanged();
  if (blob && BlobOpen()) BlobFile->HeaderChanged();
}

void TDataTable::DiscardBuffers(bool trim, bool reReadHeaders, bool reReadIndexDescriptors) {
  if (DataFile->Opened) {
    DataFile->DiscardBuffers();
    if (trim) TrimmedCacheBytes += DataFile->TrimCache();
    if (reReadHeaders) DataFile->LoadHeader();
  }
  if (IndexFile->Opened) {
    IndexFile->DiscardBuffers();
    if (trim) TrimmedCacheBytes += IndexFile->TrimCache();
    if (reReadHeaders) IndexFile->LoadHeader();
    if (reReadIndexDescriptors) IndexFile->ReadDescriptors();
  }
  if (BlobOpen()) {
    BlobFile->DiscardBuffers();
    if (trim) TrimmedCacheBytes += BlobFile->TrimCache();
    if (reReadHeaders) BlobFile->LoadHeader();
  }
}

void TDataTable::FlushOSBuffers() {
  if (ReadOnly || GetSession().GetForceBufferFlush()) return;
  if (DataFile->Opened) DataFile->Flush();
  if (IndexFile->Opened) IndexFile->Flush();
  if (BlobOpen()) BlobFile->Flush();
}

void TDataTable::ReadHeaders() {
  DataFile->LoadHeader();
  IndexFile->LoadHeader();
  if (HasBlobFields()) BlobFile->LoadHeader();
}

void TDataTable::ReadDefinitions() {
  DataFile->ReadDescriptors();
  IndexFile->ReadDescriptors();
}

void TDataTable::CheckRepairedHeaders() {
  auto check = [this](TBufferedFile& file) {
    try {
      file.CheckHeader();
    } catch (const EVIZARAEngineError& error) {
      RaiseError(error.ErrorCode,
                 {.Database = GetDatabaseDisplayName(), .Table = ExtractFileName(file.FileName)});
    }
  };
  check(*DataFile);
  if (!RebuildIndex) check(*IndexFile);
  if (HasBlobFields()) check(*BlobFile);
}

void TDataTable::CheckRepairLocale() {
  if (DataFile->LocaleAvailable()) return;
  RaiseError(VIZARA_CANNOTLOADLDDRV,
             {.Database = GetDatabaseDisplayName(), .Table = ExtractFileName(DataFile->FileName)});
}

void TDataTable::CheckHeaders() {
  DataFile->CheckHeader();
  if (!RebuildIndex) IndexFile->CheckHeader();
  if (HasBlobFields()) BlobFile->CheckHeader();
}

void TDataTable::ResetHeaders() {
  if (DataFile->Opened) DataFile->ResetHeader();
  if (IndexFile->Opened) IndexFile->ResetHeader();
  if (BlobOpen()) BlobFile->ResetHeader();
}

void TDataTable::VerifyRepairFiles(TCacheCursor* cursor, bool verifyOnly, bool& dataOk,
                                   bool& indexOk, bool& blobOk) {
  dataOk = DataFile->VerifyRepair(cursor, verifyOnly);
  // Before the BLOB file's own checks, which cut it to whole blocks of that size. A
  // verify leaves a wrong BLOB field count as it found it: the BLOB file is checked
  // where the fields have one (it is open then), whatever the count says.
  if (BlobFile->Opened && !VerifyBlobBlockSize(cursor, verifyOnly)) dataOk = false;
  indexOk = IndexFile->VerifyRepair(cursor, verifyOnly);
  blobOk = BlobFile->Opened ? BlobFile->VerifyRepair(cursor, verifyOnly) : true;
}

bool TDataTable::VerifyBlobBlockSize(TCacheCursor* cursor, bool verifyOnly) {
  // Enciphered blocks are deciphered whole, by their size: nothing to judge them by.
  if (IsEncrypted()) return true;
  const int32_t stored = DataFile->GetBlobBlockSize();
  const int32_t found = FindBlobBlockSize(*BlobFile, SampleBlobChainStarts(*DataFile, 16), stored);
  if (found == stored) return true;
  if (cursor != nullptr) {
    cursor->DoLogMessage(verifyOnly ? "Invalid BLOB block size in table header"
                                    : "Invalid BLOB block size in table header, error fixed");
  }
  if (!verifyOnly) {
    DataFile->SetBlobBlockSize(found);
    // The cached blocks were read at the old size.
    BlobFile->DiscardBuffers();
    BlobFile->ResetCache();
  }
  return false;
}

// ---------------------------------------------------------------------------------
// Passwords and encryption

void TDataTable::AcquirePasswordByDigest(const TMD5Digest& storedDigest) {
  TTablePassword found;
  while (!FindPasswordByDigest(storedDigest, found)) {
    if (!AskPassword()) RaiseTableError(VIZARA_NOTSUFFTABLERIGHTS);
  }
  Password = found;
}

void TDataTable::AcquirePasswordByText(const std::string& text, TMD5Digest& storedDigest) {
  TTablePassword found;
  while (!FindPasswordByText(text, found)) {
    if (!AskPassword()) RaiseTableError(VIZARA_NOTSUFFTABLERIGHTS);
  }
  Password = found;
  storedDigest = Password.Digest;
  TDataEngine* engine = DataEngine();
  if (engine == nullptr || Password.CipherContext == nullptr) {
    RaiseTableError(VIZARA_NOTSUFFTABLERIGHTS);
  }
  engine->EncryptBuffer(*Password.CipherContext, storedDigest.data(), int32_t(storedDigest.size()));
}

void TDataTable::EncryptBuffer(uint8_t* buffer, int32_t length) {
  TDataEngine* engine = DataEngine();
  // Writing plain bytes into an encrypted table would corrupt it.
  if (engine == nullptr || Password.CipherContext == nullptr) {
    RaiseTableError(VIZARA_NOTSUFFTABLERIGHTS);
  }
  engine->EncryptBuffer(*Password.CipherContext, buffer, length);
}

void TDataTable::DecryptBuffer(uint8_t* buffer, int32_t length) {
  TDataEngine* engine = DataEngine();
  if (engine == nullptr || Password.CipherContext == nullptr) {
    RaiseTableError(VIZARA_NOTSUFFTABLERIGHTS);
  }
  engine->DecryptBuffer(*Password.CipherContext, buffer, length);
}

void TDataTable::InitDataHeader(uint32_t localeID, uint16_t userMajor, uint16_t userMinor,
                                bool encrypted, const std::string& password,
                                const std::string& description, int32_t indexPageSize,
                                int32_t blobBlockSize, int32_t lastAutoIncValue) {
  TMD5Digest digest{};
  if (encrypted) AcquirePasswordByText(password, digest);
  DataFile->InitHeader(localeID, userMajor, userMinor, description, indexPageSize, blobBlockSize,
                       lastAutoIncValue, encrypted, digest);
}

// ---------------------------------------------------------------------------------
// Buffers and sizes

bool TDataTable::GetRecordBuffer(TCacheCursor* cursor, int32_t n, bool readAheadAllowed,
                                 int32_t direction, TRecord*& record) {
  TBuffer* buffer = nullptr;
  const bool ok = DataFile->GetBuffer(cursor, 0, n, readAheadAllowed, direction, buffer);
  record = static_cast<TRecord*>(buffer);
  return ok;
}

std::unique_ptr<TRecord> TDataTable::NewRecordBuffer() {
  std::unique_ptr<TBuffer> buffer = DataFile->NewBuffer();
  return std::unique_ptr<TRecord>(static_cast<TRecord*>(buffer.release()));
}

bool TDataTable::GetIndexPage(TCacheCursor* cursor, int32_t slot, int32_t n, TPage*& page) {
  TBuffer* buffer = nullptr;
  const bool ok = IndexFile->GetBuffer(cursor, slot, n, false, kReadNoDirection, buffer);
  page = static_cast<TPage*>(buffer);
  return ok;
}

const TPage* TDataTable::PeekIndexPage(int32_t n) const {
  return static_cast<const TPage*>(IndexFile->PeekCached(n));
}

std::unique_ptr<TPage> TDataTable::NewIndexPage(int32_t slot) {
  std::unique_ptr<TBuffer> buffer = IndexFile->NewBuffer();
  buffer->Clear(slot);
  return std::unique_ptr<TPage>(static_cast<TPage*>(buffer.release()));
}

int32_t TDataTable::GetNextFreeBlobBlock() const {
  return HasBlobFields() ? BlobFile->GetNextFreeBlock() : 0;
}

void TDataTable::SetFirstFreeBlobBlock(int32_t block) {
  if (HasBlobFields()) BlobFile->SetFirstFreeBlock(block);
}

bool TDataTable::GetBlobBlock(TCacheCursor* cursor, int32_t n, bool readAheadAllowed,
                              int32_t direction, TBlock*& block) {
  block = nullptr;
  if (!HasBlobFields()) return true;
  TBuffer* buffer = nullptr;
  const bool ok = BlobFile->GetBuffer(cursor, 0, n, readAheadAllowed, direction, buffer);
  block = static_cast<TBlock*>(buffer);
  return ok;
}

void TDataTable::ReleaseBlobBlock(TBlock* block) {
  if (HasBlobFields() && block != nullptr) BlobFile->ReleaseBuffer(block);
}

void TDataTable::GetBlobHeader(uint8_t* destination) const {
  if (HasBlobFields()) BlobFile->CopyHeader(destination);
}

int32_t TDataTable::GetBlobUpdateCounter() const {
  return HasBlobFields() ? BlobFile->ChangeCounter() : 0;
}

int32_t TDataTable::GetLastBlobBlock() const {
  return HasBlobFields() ? BlobFile->LastItemNumber() : 0;
}

int64_t TDataTable::GetDataFileSize() const {
  return DataFile->HeaderSize() + int64_t(DataFile->LastItemNumber()) * DataFile->ImageSize();
}

int64_t TDataTable::GetIndexFileSize() const {
  return IndexFile->HeaderSize() + int64_t(IndexFile->LastItemNumber()) * IndexFile->ImageSize();
}

int64_t TDataTable::GetBlobFileSize() const {
  if (!HasBlobFields()) return 0;
  return BlobFile->HeaderSize() + int64_t(BlobFile->LastItemNumber()) * BlobFile->ImageSize();
}

void TDataTable::ReadRemoteHeaders() {
  const std::vector<uint8_t> readOnly = ReadReplyItem();
  const std::vector<uint8_t> readOnlyOnDisk = ReadReplyItem();
  ReadOnly = !readOnly.empty() && readOnly[0] != 0;
  ReadOnlyOnDisk = !readOnlyOnDisk.empty() && readOnlyOnDisk[0] != 0;
  if (ReadOnlyOnDisk) ReadOnly = true;
  std::string password;
  DataFile->ReadRemoteHeader(ReplyReader(), Directory->GetServerVersion(), password);
  if (!password.empty()) Password.Text = CutShort(password);
  IndexFile->ReadRemoteHeader(ReplyReader());
  BlobFile->ReadRemoteHeader(ReplyReader());
}

}  // namespace vizara
