// The pieces the three table rewrites share (rewrite_support.h), and the cursor's
// file operations of table maintenance: backing up and moving a table's files and
// backing up and restoring its index file.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/step_runner.h"
#include "engine/core/table_file_swap.h"
#include "engine/cursor/rewrite_support.h"
#include "platform/byte_codec.h"
#include "platform/short_string.h"

namespace vizara {

// ---------------------------------------------------------------------------------
// Progress and callbacks

TRewriteProgress::TRewriteProgress(TDataCursor& cursor, int32_t total)
    : Cursor(cursor), Total(total), Step(std::max<int32_t>(cursor.GetProgressStep(), 1)) {}

// Progress is measured from the last percentage reported, not from fixed marks. With Step 10, Last
// 20 and Total 300, done 89 gives 29 and stays silent, while done 93 gives 31 and is reported; the
// next report then waits for 41. Step is at least 1, so a percentage is not sent twice in a row.
void TRewriteProgress::Report(int32_t done) {
  // An empty table would divide by zero here; its only report is the 100 from Finish.
  if (Total <= 0) return;
  const int32_t percent = int32_t(double(done) / double(Total) * 100.0);
  if (percent >= Last + Step) {
    Last = percent;
    Cursor.DoProgress(int16_t(percent));
  }
}

// Closes the gap that Step leaves below 100. Last guards against a second 100 if Report already
// reached it or Finish is called again.
void TRewriteProgress::Finish() {
  if (Last != 100) {
    Last = 100;
    Cursor.DoProgress(100);
  }
}

// Takes copies of the cursor's three callbacks, so the caller may replace them while the keeper
// lives. The cursor is held by reference and must outlive the keeper.
TCallbackKeeper::TCallbackKeeper(TDataCursor& cursor)
    : Cursor(cursor),
      Progress(cursor.ProgressCallback),
      DataLost(cursor.DataLostCallback),
      LogMessage(cursor.LogMessageCallback) {}

// Runs even after an explicit Restore, so a callback set on the cursor between the two is
// overwritten when the scope ends.
TCallbackKeeper::~TCallbackKeeper() { Restore(); }

void TCallbackKeeper::Restore() {
  Cursor.ProgressCallback = Progress;
  Cursor.DataLostCallback = DataLost;
  Cursor.LogMessageCallback = LogMessage;
}

// ---------------------------------------------------------------------------------
// Work database and the new table

TWorkDatabase::TWorkDatabase(TDataSession& session, bool memory, const std::string& path)
    : Session(session) {
  // The path argument counts only when memory is false.
  Dir = memory ? session.OpenDirectory("Memory", "", false, false, false)
               : session.OpenDirectory("", path, false, false, false);
}

TWorkDatabase::TWorkDatabase(TDataSession& session, const std::string& name,
                             const std::string& path)
    : Session(session) {
  Dir = session.OpenDirectory(name, path, false, false, false);
}

TWorkDatabase::~TWorkDatabase() {
  // An exception leaving a destructor would end the program, hence Quietly. If OpenDirectory
  // throws in a constructor, this destructor does not run and there is nothing to close.
  Quietly([this] { Session.CloseDirectory(Dir, false); });
}

TNewTable::TNewTable(TDataDirectory& directory, const std::string& displayName)
    : Dir(directory),
      Hold(directory.IsMemory() || directory.IsRemote()
               ? nullptr
               : std::make_unique<TTempFolderHold>(directory.Path)),
      TableName(TDataDirectory::BareTableName(directory.MakeTempTableName())) {
  // The cursor is only named and configured here; the table is neither created nor opened until
  // later calls.
  Target = std::make_unique<TDataCursor>(Dir, false);
  Target->SetTableName(TableName);
  Target->SetDisplayName(displayName);
  Target->Temporary = false;
  Target->Exclusive = true;
  Target->ReadOnly = false;
}

TNewTable::~TNewTable() {
  if (!Kept) Discard();
}

// The cursor is closed and destroyed before the table is deleted, so that it no longer holds the
// files. A repeated call finds Target null and goes straight to the existence check, which also
// covers a table that was never created. Kept is tested by the destructor alone, not here.
void TNewTable::Discard() {
  if (Target != nullptr) {
    Quietly([this] { Target->CloseCursor(true); });
    Target.reset();
  }
  Quietly([this] {
    if (Dir.TableExists(TableName, false, false)) Dir.DeleteTable(TableName);
  });
}

void TNewTable::OpenForCopy() {
  Target->OpenCursor();
  // Without this the append would not keep the ID that CopyOneRecord puts into the buffer.
  Target->KeepRecordIDs = true;
  Target->NoTriggers = true;
  Target->SwitchToIndex(kPhysicalOrderSlot);
}

// ---------------------------------------------------------------------------------
// Copying one record

void CopyBlobValue(TDataCursor& source, int32_t sourceField, TRecord& sourceRecord,
                   TDataCursor& target, int32_t targetField, TRecord& buffer) {
  int32_t size = 0;
  // The open must come before GetFieldValue, which would otherwise return the stored reference
  // instead of the handle CheckBlobHandle needs. Both BLOBs stay open on return; CopyOneRecord
  // frees them after its append.
  source.OpenBlob(uint16_t(sourceField), sourceRecord, 1, false, true, size, false);
  // The record now holds the open buffer's handle in place of the reference.
  bool isNull = true;
  uint8_t bytes[8]{};
  source.GetFieldValue(sourceField, sourceRecord, bytes, isNull);
  TBlobBuffer& blob = source.CheckBlobHandle(GetI32(bytes));
  int32_t targetSize = 0;
  target.OpenBlob(uint16_t(targetField), buffer, 2, false, true, targetSize, false);
  target.WriteBlob(uint16_t(targetField), buffer, 0, blob.Data.data(), blob.Size, false);
}

// targetOf is indexed by source field number less one and holds target field numbers counted from
// 1, with 0 for a dropped field. With {2, 0, 1}, source field 1 goes to target field 2, field 2 is
// skipped and field 3 goes to target field 1.
void CopyOneRecord(TDataCursor& source, TRecord& sourceRecord, TDataCursor& target,
                   TRecord& buffer, const std::vector<int32_t>& targetOf, bool keepHash) {
  // Declared first so that the buffers are freed on every exit, exceptions included, but not
  // before AppendRecord has finished with the record that refers to them. It frees all open BLOBs
  // of both cursors, not just those of this record.
  struct ReleaseBlobs {
    TDataCursor& S;
    TDataCursor& T;
    ~ReleaseBlobs() {
      Quietly([this] { S.FreeAllBlobs(true, true); });
      Quietly([this] { T.FreeAllBlobs(true, true); });
    }
  } release{source, target};
  // Target fields that no source field maps to keep what InitRecord gives them.
  target.InitRecord(buffer);
  std::vector<uint8_t> value;
  const int32_t count = std::min<int32_t>(source.FieldCount, int32_t(targetOf.size()));
  for (int32_t i = 1; i <= count; ++i) {
    const int32_t t = targetOf[std::size_t(i - 1)];
    if (t == 0) continue;
    const FieldDescriptor& field = source.GetFieldDef(i);
    // The buffer has room for at least 8 bytes plus a spare zero: a 2-byte field gets 9, a 20-byte
    // field 21. Assigning anew also clears the previous field's bytes.
    value.assign(std::max<std::size_t>(field.PhysicalSize, 8) + 1, 0);
    bool isNull = true;
    source.GetFieldValue(i, sourceRecord, value.data(), isNull);
    if (isNull) {
      target.SetFieldValue(t, buffer, nullptr, false, false);
    } else if (field.DataType == kTypeBlob) {
      CopyBlobValue(source, i, sourceRecord, target, t, buffer);
    } else {
      target.SetFieldValue(t, buffer, value.data(), false, false);
    }
  }
  TDataCursor::SetRecordID(buffer, TDataCursor::GetRecordID(sourceRecord));
  // A source that defers its hashes holds none to keep.
  const bool kept = keepHash && !source.DefersRecordHashes();
  if (kept) TDataCursor::SetRecordHash(buffer, TDataCursor::GetRecordHash(sourceRecord));
  // The third argument is the reverse of kept, so it is true exactly when no source hash was put
  // into the buffer.
  target.AppendRecord(buffer, false, !kept, false, true, false);
}

// ---------------------------------------------------------------------------------
// Putting the new files in place

void ReplaceTableFiles(TDataDirectory& newDirectory, const std::string& newName,
                       TDataDirectory& tableDirectory, const std::string& tableName,
                       bool keepBackup) {
  // Checked before the swap is set up, while the files of both tables are still untouched.
  tableDirectory.CheckWriteAccess(tableName);
  TTableFileSwap swap;
  swap.Files = &tableDirectory.Session.Engine.Files();
  // One flag, taken from the table's own directory, covers both paths, so the new table must lie
  // in the same kind of storage.
  swap.InMemory = tableDirectory.IsMemory();
  swap.NewPath = newDirectory.Path;
  swap.NewName = TDataDirectory::BareTableName(newName);
  swap.TablePath = tableDirectory.Path;
  swap.TableName = tableDirectory.StoredTableName(tableName);
  swap.KeepBackup = keepBackup;
  swap.Database = tableDirectory.GetDisplayName();
  swap.Run();
}

void ReadTextParams(TDataCursor& cursor, std::unique_ptr<TLocaleStringList>& stopWords,
                    TCharSet& spaceChars, TCharSet& includeChars) {
  // An open cursor fetches the table's stored parameters first, so that a rewrite
  // carries them over instead of the engine's defaults; a closed one passes none.
  stopWords.reset();
  spaceChars = TCharSet{};
  includeChars = TCharSet{};
  if (cursor.Table != nullptr) cursor.GetTextIndexParams();
  if (!cursor.TextParamsLoaded) return;
  stopWords = std::make_unique<TLocaleStringList>();
  // Locale, duplicate handling and sorting are set before the first Add, so each word is placed in
  // the source's order and repeats are dropped.
  stopWords->SetLocaleID(cursor.StopWords->GetLocaleID());
  stopWords->SetDuplicates(TDuplicates::dupIgnore);
  stopWords->SetSorted(true);
  for (int32_t i = 0; i < cursor.StopWords->Count(); ++i) stopWords->Add(cursor.StopWords->Get(i));
  spaceChars = cursor.SpaceChars;
  includeChars = cursor.IncludeChars;
}

// ---------------------------------------------------------------------------------
// The cursor's file operations

void TDataCursor::BackupTableFiles() {
  // Pending changes are committed first, and the cursor must be closed because the files are
  // handled as a whole.
  CommitBeforeChange();
  RequireClosed();
  if (RemoteSession) RemoteUnavailable();
  // Source and destination are the same table; the final true sets this apart from the move below,
  // which passes false.
  Directory->RenameTable(TableName, *Directory, TableName, true);
}

void TDataCursor::MoveTableFiles(TDataDirectory& target, std::string_view newName) {
  CommitBeforeChange();
  RequireClosed();
  if (RemoteSession) RemoteUnavailable();
  Directory->RenameTable(TableName, target, newName, false);
}

// Works through Table, so unlike the two operations above it needs an open cursor.
void TDataCursor::BackupIndexFile(TDataDirectory& directory) {
  if (RemoteSession) RemoteUnavailable();
  Table->BackupIndexFile(&directory);
}

// Needs an open cursor as well; both flags are passed on to Table unchanged.
void TDataCursor::RestoreIndexFile(TDataDirectory& directory, bool skipRestore,
                                   bool deleteBackup) {
  if (RemoteSession) RemoteUnavailable();
  Table->RestoreIndexFile(&directory, skipRestore, deleteBackup);
}

}  // namespace vizara
