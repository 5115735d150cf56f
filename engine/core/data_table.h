// TDataTable: one table of one open database as one engine session sees it. It owns
// the table's three files (data, index, BLOB), the table's password and the
// bookkeeping of the locks it holds; every cursor of the session on the table works
// through it.
//
// It names, creates, opens, closes, renames, empties and deletes the three files
// together; takes the table read, write and transaction locks through its lock-file
// slot and the record, all-records and semaphore bytes of the data file; notices
// other processes' writes through the data header's change counter (then drops its
// cached buffers and re-reads its headers); and writes changes back so that every
// write to any of the three files raises that counter. Inside a transaction it writes
// nothing and defers its record and table unlocks until the transaction ends.
//
// Invariants:
// - A record number is set in at most one of LockedRecords and DeferredUnlocks; while
//   TableLocked or TableUnlockDeferred is set both are empty.
// - A record locked ahead (LockedAhead) is set in neither of them; records are locked
//   ahead only inside a transaction and released when it commits or ends.
// - The BLOB file is created, opened and used only when the table has BLOB fields.
// - TableLocks is set only while the files are open, and never for an exclusive
//   table or one whose files are read-only on disk.
// - Every error carries the display name as table and the directory's display name as
//   database.
//
// REQUIRES: one thread at a time (the session's). Sessions of one process that open
// the same table have separate TDataTable objects over shared file objects.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/blob_file.h"
#include "engine/core/data_file.h"
#include "engine/core/index_file.h"
#include "engine/core/lock_file.h"
#include "engine/core/records_bitmap.h"
#include "engine/core/table_journal.h"
#include "engine/core/table_services.h"
#include "platform/private_folder.h"

namespace vizara {

// Record-lock bitmaps start with this many records and grow on demand.
inline constexpr int32_t kInitialLockBitmapSize = 8192;

// The backup of the index file that a change still has to commit, waiting under a name
// of the claim that is held as long as it lies there while an older backup keeps the
// backup name.
struct TPendingIndexBackup {
  std::unique_ptr<TTempFolderHold> Claim;
  std::string Name;  // "" when the backup took the backup name at once, or none was made
};

class TDataTable {
 public:
  // The files' registry is the engine's unless one is given (tests).
  explicit TDataTable(TTableDirectory* directory, TFileRegistry* registry = nullptr);
  virtual ~TDataTable();
  TDataTable(const TDataTable&) = delete;
  TDataTable& operator=(const TDataTable&) = delete;

  // ---- Lifecycle and files ----
  void BuildFileNames(bool setTemporary);
  void Open(bool uncounted, bool checkHeaders);
  void Close(bool discardTemporary, bool uncounted);
  // indexes holds the 32 slots: 0 primary, 1 to secondaryCount secondary, 31 full-text.
  void CreateTable(uint32_t localeID, uint16_t userMajor, uint16_t userMinor, bool encrypted,
                   const std::string& password, const std::string& description,
                   int32_t indexPageSize, int32_t blobBlockSize, int32_t lastAutoIncValue,
                   uint16_t fieldCount, const FieldDescriptor* fields, int32_t secondaryCount,
                   const IndexDescriptor* indexes);
  void DeleteFiles();
  void Rename(TTableDirectory* target, std::string_view newName, bool asBackup);
  // Before this closed table's files leave its name (renamed, made the backup, or
  // replaced by other files): a dead writer's commit in the table's journal, which
  // names the table by name alone, is finished on the table's own files, never to be
  // redone onto files that take the name later; the journal of a table whose data file
  // is gone goes.
  void SettleJournalBeforeFilesLeave();
  void EmptyFiles();
  void EmptyIndexFile();
  void BackupIndexFile(TTableDirectory* directory);
  // Before a change that still has to commit rewrites the index file: the backup of
  // the index file as it is now. Without an older backup it takes the backup name at
  // once (one whose change never commits is the index file's own bytes, which the next
  // open drops as stale). An older backup keeps the name until the change has
  // committed, the new one waiting under a name of the process's claim of the
  // directory's folder, held until SettleIndexBackup: a process killed before then
  // leaves the older backup in place and the new one to the folder's next sweep.
  TPendingIndexBackup BackupIndexFileBeforeCommit(TTableDirectory* directory);
  // Once the change committed, the waiting backup takes the older one's place as one
  // unit (TTableFileReplace); once it failed, the waiting backup goes, or the backup
  // made under the backup name goes as a stale one.
  void SettleIndexBackup(TTableDirectory* directory, TPendingIndexBackup& pending,
                         bool committed);
  void RestoreIndexFile(TTableDirectory* directory, bool skipRestore, bool deleteBackup);
  // Drops the index backup that a killed index build left beside the table. An index
  // build writes nothing into the index file while its backup exists, so such a
  // backup is the index file's own bytes, or the first of them when the copy was cut
  // short: the index file is whole without it, and the index the build was making is
  // absent. Any other backup (one kept by a rewrite) is left alone.
  void DropStaleIndexBackup();

  // ---- Locks ----
  bool ReadLock();
  void ReadUnlock();
  bool WriteLock();
  void WriteUnlock();
  bool LockRecord(int32_t n);
  void UnlockRecord(int32_t n);
  void UnlockAllRecords(bool deferredOnly);
  // Inside a transaction, locks the bytes of records (ascending) that a run is about
  // to lock one by one, with a few calls to the system however many they are;
  // LockRecord then takes each without a call of its own. Only while the table's
  // write lock can be had at once: for that moment it keeps every other record
  // locker of the table out (they lock under the table's read lock), so nobody meets
  // the bytes between the records held on the way. Records held already, or whose
  // bytes another holds, are left to LockRecord. Nothing at all for a few records, or
  // when the lock file locks nothing.
  void LockRecordsAhead(const std::vector<int32_t>& ascending);
  // Gives up the byte of a record locked ahead that the run does not lock after all
  // (nothing when it was not locked ahead).
  void ReleaseRecordAhead(int32_t n);
  // Gives up the bytes of every record locked ahead and not taken by LockRecord.
  void ReleaseRecordsAhead();
  bool IsRecordLocked(int32_t n) const { return LockedRecords.GetBit(n); }
  bool IsRecordUnlockDeferred(int32_t n) const { return DeferredUnlocks.GetBit(n); }
  bool LockTable();
  void UnlockTable();
  bool LockSemaphore(int32_t n);
  bool UnlockSemaphore(int32_t n);
  void UnlockAllSemaphores();
  // Reads the files again when another process changed them, finishing a dead writer's
  // journal first. readLockedHere: the table's read lock was taken for this look only,
  // so a recovery may give it back while it waits for the write lock.
  bool RefreshIfChanged(bool readLockedHere = false);

  // ---- Transactions, flushing, cache ----
  void BeginTransaction();
  void CommitTransaction(bool forceOSFlush, bool end);
  // Commits the transaction of several tables as one unit: every table's changes reach
  // its files through the journals of one commit (table_journal.h). The tables of a
  // restricted transaction are write-locked in the order given, which is their slot
  // order. end: the transaction ends, else it goes on after the write.
  static void CommitTransactions(const std::vector<TDataTable*>& tables, bool forceOSFlush,
                                 bool end);
  void RollbackTransaction();
  // Work that must go into the table's next commit and changes its files (held-back
  // index keys): the commit runs it under its write lock once it gathers the table's
  // writes for the journal, so that the changed buffers the work pushes out of the
  // cache go to the journal at once, where the transaction would spill them to a file
  // of its own first. It runs once; a failure fails the commit. Empty: none.
  void SetCommitPreparation(std::function<void()> prepare) {
    CommitPreparation = std::move(prepare);
  }
  void WriteChanges(bool trim, bool forceDataHeader, bool forceIndexHeader, bool forceBlobHeader,
                    bool forceOSFlush);
  void MarkHeadersChanged(bool data, bool index, bool blob);
  // The marks of that many changes of the data and index headers, settled together
  // (a run of appends): the change counters move on by times.
  void MarkHeadersChanged(uint32_t times);
  void DiscardBuffers(bool trim, bool reReadHeaders = false, bool reReadIndexDescriptors = false);
  void FlushOSBuffers();
  // Finishes or drops the journal that a dead writer left for this table, taking the
  // table's write lock for it when not held; True when there was one. yieldReadLock: a
  // read lock held is given back while the write lock is waited for, and taken again
  // after the recovery.
  bool RecoverJournal(bool yieldReadLock = false);
  void ReadHeaders();
  // The field and index descriptors as the files hold them: the open reads them before
  // a dead writer's journal is redone, which may have changed them (an index added).
  void ReadDefinitions();
  void CheckHeaders();
  // The checks of CheckHeaders on headers that a repair has mended, each failure
  // raised naming its file: a repair never leaves a table that the open refuses.
  void CheckRepairedHeaders();
  // Refuses (15878, naming the data file) a table whose locale this system lacks: the
  // keys of its strings cannot be built in their order, so no repair can mend it.
  void CheckRepairLocale();
  void ResetHeaders();
  void VerifyRepairFiles(TCacheCursor* cursor, bool verifyOnly, bool& dataOk, bool& indexOk,
                         bool& blobOk);
  // The data header's BLOB block size against the blocks the records name (see
  // blob_block_size.h); a repair puts the size found there. False when they disagreed.
  bool VerifyBlobBlockSize(TCacheCursor* cursor, bool verifyOnly);

  // ---- Passwords and encryption ----
  void AcquirePasswordByDigest(const TMD5Digest& storedDigest);
  void AcquirePasswordByText(const std::string& text, TMD5Digest& storedDigest);
  void EncryptBuffer(uint8_t* buffer, int32_t length);
  void DecryptBuffer(uint8_t* buffer, int32_t length);
  void InitDataHeader(uint32_t localeID, uint16_t userMajor, uint16_t userMinor, bool encrypted,
                      const std::string& password, const std::string& description,
                      int32_t indexPageSize, int32_t blobBlockSize, int32_t lastAutoIncValue);
  std::string GetPassword() const { return Password.Text; }

  // ---- Data file ----
  int32_t GetRecordCount() const { return DataFile->GetRecordCount(); }
  void SetRecordCount(int32_t count) { DataFile->SetRecordCount(count); }
  void IncRecordCount() { DataFile->IncRecordCount(); }
  void DecRecordCount() { DataFile->DecRecordCount(); }
  uint16_t GetFieldCount() const { return DataFile->GetFieldCount(); }
  uint16_t GetBlobFieldCount() const { return DataFile->GetBlobFieldCount(); }
  uint16_t GetRecordSize() const { return DataFile->GetRecordSize(); }
  int32_t GetBlobBlockSize() const { return DataFile->GetBlobBlockSize(); }
  int32_t GetIndexPageSize() const { return DataFile->GetIndexPageSize(); }
  uint32_t GetLocaleID() const { return DataFile->GetLocaleID(); }
  uint16_t GetUserMajorVersion() const { return DataFile->GetUserMajorVersion(); }
  uint16_t GetUserMinorVersion() const { return DataFile->GetUserMinorVersion(); }
  FieldDescriptor* GetFieldDef(int32_t position) { return DataFile->GetFieldDef(position); }
  void SetFieldDef(int32_t position, const FieldDescriptor& d) {
    DataFile->SetFieldDef(position, d);
  }
  FieldDescriptor* FindFieldDefByNumber(int32_t number) {
    return DataFile->FindFieldDefByNumber(number);
  }
  FieldDescriptor* FindFieldDefByName(std::string_view name) {
    return DataFile->FindFieldDefByName(name);
  }
  int32_t FindFieldIndex(std::string_view name) const { return DataFile->FindFieldIndex(name); }
  std::string GetDescription() const { return DataFile->GetDescription(); }
  double GetLastUpdated() const { return DataFile->GetLastUpdated(); }
  bool IsEncrypted() const { return DataFile->IsEncrypted(); }
  int32_t GetLastRecordID() const { return DataFile->GetLastRecordID(); }
  void SetLastRecordID(int32_t id) { DataFile->SetLastRecordID(id); }
  int32_t AdvanceNextRecordID() { return DataFile->AdvanceRecordID(); }
  int32_t GetLastAutoIncValue() const { return DataFile->GetLastAutoIncValue(); }
  void SetLastAutoIncValue(int32_t value) { DataFile->SetLastAutoIncValue(value); }
  int32_t NextBlobStamp() { return DataFile->NextBlobStamp(); }
  int32_t GetNextFreeRecord() const { return DataFile->GetNextFreeRecord(); }
  void SetFirstFreeRecord(int32_t record) { DataFile->SetFirstFreeRecord(record); }
  // A pinned record buffer; False when another process changed the table meanwhile.
  bool GetRecordBuffer(TCacheCursor* cursor, int32_t n, bool readAheadAllowed, int32_t direction,
                       TRecord*& record);
  void ReleaseRecordBuffer(TRecord* record) { DataFile->ReleaseBuffer(record); }
  // A free-standing record buffer of the table's record size.
  std::unique_ptr<TRecord> NewRecordBuffer();
  void FreeRecordBuffer(std::unique_ptr<TRecord>& record) { record.reset(); }
  void GetDataHeader(uint8_t* destination) const { DataFile->CopyHeader(destination); }
  void ReadHeaderCounters() { DataFile->ReadHeaderCounters(ReplyReader()); }

  // ---- Index file ----
  int32_t GetSecondaryIndexCount() const { return IndexFile->GetSecondaryCount(); }
  void SetSecondaryIndexCount(int32_t count) { IndexFile->SetSecondaryCount(count); }
  bool HasDefaultPrimaryIndex() const { return IndexFile->HasDefaultPrimaryIndex(); }
  const IndexDescriptor& GetIndexDef(int32_t slot) const { return IndexFile->GetIndexDef(slot); }
  void SetIndexDef(int32_t slot, const IndexDescriptor& d) { IndexFile->SetIndexDef(slot, d); }
  void UpdateIndexDef(int32_t slot, const IndexDescriptor& d) {
    IndexFile->UpdateIndexDef(slot, d);
  }
  bool IndexExists(std::string_view name) const { return IndexFile->IndexNameExists(name); }
  void DefinePrimaryIndex(const IndexDescriptor& d) { IndexFile->SetPrimaryIndex(d); }
  void DefineSecondaryIndex(const IndexDescriptor& d) { IndexFile->AddIndex(d); }
  void DeleteIndexDef(int32_t slot, bool remove) { IndexFile->DeleteIndex(slot, remove); }
  int32_t GetIndexRootPage(int32_t slot) const { return IndexFile->GetRootPage(slot); }
  void SetIndexRootPage(int32_t slot, int32_t page) { IndexFile->SetRootPage(slot, page); }
  int32_t GetIndexDataRootPage(int32_t slot) const { return IndexFile->GetDataRootPage(slot); }
  void SetIndexDataRootPage(int32_t slot, int32_t page) { IndexFile->SetDataRootPage(slot, page); }
  int32_t GetNextFreeIndexPage() const { return IndexFile->GetNextFreePage(); }
  void SetFirstFreeIndexPage(int32_t page) { IndexFile->SetFirstFreePage(page); }
  // A pinned page for the index slot; False when another process changed the table.
  bool GetIndexPage(TCacheCursor* cursor, int32_t slot, int32_t n, TPage*& page);
  void ReleaseIndexPage(TPage* page) { IndexFile->ReleaseBuffer(page); }
  // The page when the cache holds it, else null (see TBufferedFile::PeekCached).
  const TPage* PeekIndexPage(int32_t n) const;
  std::unique_ptr<TPage> NewIndexPage(int32_t slot);
  void FreeIndexPage(std::unique_ptr<TPage>& page) { page.reset(); }
  void GetIndexHeader(uint8_t* destination) const { IndexFile->CopyHeader(destination); }

  // ---- BLOB file (without BLOB fields: 0, nothing, or True) ----
  int32_t GetNextFreeBlobBlock() const;
  void SetFirstFreeBlobBlock(int32_t block);
  bool GetBlobBlock(TCacheCursor* cursor, int32_t n, bool readAheadAllowed, int32_t direction,
                    TBlock*& block);
  void ReleaseBlobBlock(TBlock* block);
  void GetBlobHeader(uint8_t* destination) const;

  // ---- All three files ----
  // Stamps of the definitions as held now (definitions_stamp.h).
  uint64_t GetIndexDefinitionsStamp() const { return IndexFile->Definitions.Stamp; }
  uint64_t GetFieldDefinitionsStamp() const { return DataFile->DescriptorStamp; }
  int32_t GetDataUpdateCounter() const { return DataFile->ChangeCounter(); }
  int32_t GetIndexUpdateCounter() const { return IndexFile->ChangeCounter(); }
  int32_t GetBlobUpdateCounter() const;
  int32_t GetLastRecordNumber() const { return DataFile->LastItemNumber(); }
  int32_t GetLastIndexPage() const { return IndexFile->LastItemNumber(); }
  int32_t GetLastBlobBlock() const;
  int64_t GetDataFileSize() const;
  int64_t GetIndexFileSize() const;
  int64_t GetBlobFileSize() const;

  // ---- Session and directory ----
  TTableSession& GetSession() const { return Directory->GetTableSession(); }
  bool IsRemote() const { return GetSession().IsRemote(); }
  // A table no other process or cursor can see: opened exclusively as a temporary table
  // of this process (a canned result, an intermediate store). It takes no locks and
  // writes no journal (a crash discards it anyway), and its opener may leave its
  // record hashes to be computed when a row leaves it.
  bool IsPrivate() const { return Exclusive && Temporary && !ReadOnly && !IsRemote(); }
  std::vector<uint8_t> ReadReplyItem() { return GetSession().ReadReplyItem(); }
  bool AskPassword() { return GetSession().AskPassword(); }
  bool FindPasswordByText(const std::string& text, TTablePassword& password) {
    return GetSession().FindPasswordByText(text, password);
  }
  bool FindPasswordByDigest(const TMD5Digest& digest, TTablePassword& password) {
    return GetSession().FindPasswordByDigest(digest, password);
  }
  std::string GetDatabaseDisplayName() const { return Directory->GetDisplayName(); }
  std::string GetDisplayName() const { return AlternateName.empty() ? TableName : AlternateName; }
  void ReadRemoteHeaders();

  // ---- Counters ----
  void IncOpenCount() { ++OpenCount; }
  void DecOpenCount() {
    if (OpenCount > 0) --OpenCount;
  }
  void IncCursorCount() { ++CursorCount; }
  void DecCursorCount() {
    if (CursorCount > 0) --CursorCount;
  }

  TTableDirectory* Directory;
  int16_t OpenCount = 0;
  int16_t CursorCount = 0;
  std::string TableName;
  std::string AlternateName;
  bool Opened = false;
  bool Exclusive = false;
  bool ReadOnly = false;
  bool ReadOnlyOnDisk = false;
  bool Temporary = false;
  TDataTableLocks* TableLocks = nullptr;
  TRecordsBitmap LockedRecords;
  TRecordsBitmap DeferredUnlocks;
  // Inside a transaction an append at the end locks the bytes of the next records
  // with its own in one call, for the next appends to take without a call of their
  // own. Those records lie past the end of the file: no other writer can append while
  // the transaction lasts and no one can lock a record that is not there, so the bytes
  // held early change nothing another process sees; they go when the transaction ends.
  // AheadFirst to AheadLast are the ones held and not yet taken by an append (none
  // when first > last); they are set in neither bitmap.
  int32_t AheadFirst = 1;
  int32_t AheadLast = 0;
  // The records locked ahead by LockRecordsAhead and not yet taken by LockRecord.
  TRecordsBitmap LockedAhead;
  int32_t LockedAheadCount = 0;
  bool TableLocked = false;
  bool TableUnlockDeferred = false;
  TRecordsBitmap Semaphores;
  bool RebuildIndex = false;
  bool InTransaction = false;
  bool Written = false;
  TTablePassword Password;

 private:
  class FileOwner;
  [[noreturn]] void RaiseTableError(uint16_t code) const;
  ReplyItemReader ReplyReader();
  bool HasBlobFields() const;
  bool BlobOpen() const { return HasBlobFields() && BlobFile->Opened; }
  bool RestrictedTransaction() const { return Directory->GetRestrictedTransaction(); }
  void CloseFiles();
  // The index file's bytes on the disk (changes written first) into a new file.
  void CopyIndexFileTo(const std::string& name);
  // Tries the byte lock once and then up to the session's retry count more times.
  bool RetryByteLock(const std::function<bool()>& tryLock);
  // Outside a transaction: unlocks every record set in the bitmap and clears it in
  // both bitmaps (10242 when a byte stays locked).
  void ReleaseRecordBytes(TRecordsBitmap& bitmap);
  // Gives up the bytes held ahead of the appends (AheadFirst to AheadLast).
  void ReleaseAheadBytes();
  // Locks wanted[first, last) ahead, all together or, where another holds a byte
  // among them, in halves.
  void LockAheadPart(const std::vector<int32_t>& wanted, std::size_t first, std::size_t last);
  // Writes one file's changed items, header and descriptors; True when its header was
  // written.
  bool WriteFileChanges(TBufferedFile& file, bool forceHeader, bool forceOSFlush,
                        const std::function<bool()>& writeDescriptors);
  // Writes the changed items, headers and descriptors of the three files, into the
  // journal while the files gather.
  void WriteFiles(bool forceDataHeader, bool forceIndexHeader, bool forceBlobHeader,
                  bool forceOSFlush);
  // Runs write for each table, with its files gathering into its journal where it has
  // one, and commits what was gathered as one unit. A failure drops what the journalled
  // tables hold in memory, for their files to be read again.
  static void WriteTogether(const std::vector<TDataTable*>& tables, bool trim, bool forceOSFlush,
                            const std::function<void(TDataTable&)>& write);
  // The journal of a local table on disk that may be written; made on first use.
  TTableJournal* GetJournal();
  TJournalFiles JournalFiles();
  void SetGathering(bool on);
  std::string BareName() const;
  // The journal's name: the data file's as it is spelled on disk, with the journal
  // extension.
  std::string JournalFileName() const;
  // Finishes the commit of a dead writer that the journal holds, if any.
  void SettleJournal();
  void DeleteJournalFile(const std::string& journal);
  // The name of the index backup of this table in the directory.
  std::string IndexBackupName(TTableDirectory* directory) const;
  void TrimCaches();
  class JournalPeers;
  // Once a transaction ends, the heap it left behind goes back to the system when its
  // caches had grown, or its commit had gathered, at least kReturnMemoryBytes.
  void ReturnTransactionMemory();
  static constexpr int64_t kReturnMemoryBytes = 8 << 20;
  // What trimming took off grown caches, and what commits gathered, since then.
  int64_t TrimmedCacheBytes = 0;

  std::unique_ptr<FileOwner> Owner;  // made before the files, which point at it
  std::unique_ptr<TTableJournal> Journal;
  std::function<void()> CommitPreparation;
  // The caches may not match the files (a commit failed after its journal may have
  // been written, a journal was redone, a refresh failed half-way): the next look at
  // the files checks the journal and reads everything again, whatever the data
  // header's counter says.
  bool CachesStale = false;

 public:
  std::unique_ptr<TDataFile> DataFile;
  std::unique_ptr<TIndexFile> IndexFile;
  std::unique_ptr<TBlobFile> BlobFile;
};

// Tests: called at the named points of an index backup's life ("backup" before the
// copy, "backed up" after it, "restore" before it is copied back or dropped, "dropped"
// once deleted); a test may end the process there. Empty: no faults.
void SetIndexBackupFault(std::function<void(std::string_view step)> fault);

// Tests: called at the steps of a table's delete ("journal" before its journal goes,
// "file" before each of its files, the data file last); a test may end the process
// there. Empty: no faults.
void SetTableDeleteFault(std::function<void(std::string_view step)> fault);

// Tests: called with the table's name before a read lock of the table is taken afresh
// (none of its locks held), where another process may change the table unhindered.
// Empty: no faults.
void SetTableReadLockFault(std::function<void(std::string_view step)> fault);

}  // namespace vizara
