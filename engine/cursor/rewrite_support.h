// What optimize, copy and alter share: the progress counter, the callbacks kept across
// the cursor's own close, the work database, the new table being written, the copy
// of one record, and putting the new files in the old table's place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "platform/private_folder.h"

namespace vizara {

// Whole percents of a counted pass, reported when they grew by the session's step;
// 100 at the end unless that was the last value (also for an empty pass).
class TRewriteProgress {
 public:
  TRewriteProgress(TDataCursor& cursor, int32_t total);
  void Report(int32_t done);
  void Finish();

 private:
  TDataCursor& Cursor;
  int32_t Total;
  int32_t Step;
  int32_t Last = 0;
};

// A close of the cursor drops its callbacks; a maintenance run that opens and closes
// the caller's cursor itself keeps reporting through the caller's callbacks and leaves
// them bound as it found them.
class TCallbackKeeper {
 public:
  explicit TCallbackKeeper(TDataCursor& cursor);
  ~TCallbackKeeper();
  TCallbackKeeper(const TCallbackKeeper&) = delete;
  TCallbackKeeper& operator=(const TCallbackKeeper&) = delete;
  void Restore();

 private:
  TDataCursor& Cursor;
  TCursorCallback<TCursorProgressCallback> Progress;
  TCursorCallback<TCursorDataLostCallback> DataLost;
  TCursorCallback<TCursorLogMessageCallback> LogMessage;
};

// A database of the session opened for the length of a run.
class TWorkDatabase {
 public:
  // memory: the in-memory database; otherwise the directory at path.
  TWorkDatabase(TDataSession& session, bool memory, const std::string& path);
  // The database of that name at that path (as the session opens databases).
  TWorkDatabase(TDataSession& session, const std::string& name, const std::string& path);
  ~TWorkDatabase();
  TWorkDatabase(const TWorkDatabase&) = delete;
  TWorkDatabase& operator=(const TWorkDatabase&) = delete;
  TDataDirectory& Directory() { return *Dir; }

 private:
  TDataSession& Session;
  TDataDirectory* Dir = nullptr;
};

// The table a rewrite writes: a cursor of its own on the work database. Until Keep is
// called, the destructor closes the cursor and deletes whatever was made of the table,
// so a failed run leaves nothing behind in the work database.
class TNewTable {
 public:
  // The table gets a new temporary name in the directory, made under the process's
  // claim of the directory's folder, which is held while the table is there: a process
  // killed on the way leaves the table to whoever next claims the folder.
  TNewTable(TDataDirectory& directory, const std::string& displayName);
  ~TNewTable();
  TNewTable(const TNewTable&) = delete;
  TNewTable& operator=(const TNewTable&) = delete;

  TDataCursor& Cursor() { return *Target; }
  // After a successful CreateTable: opens the table for the copy (exclusive, keeping
  // RecordIDs, no triggers, physical order).
  void OpenForCopy();
  // The table's files stay (they are moved into place or are the copy's result).
  void Keep() { Kept = true; }
  void Discard();
  const std::string& Name() const { return TableName; }

 private:
  TDataDirectory& Dir;
  std::unique_ptr<TTempFolderHold> Hold;
  std::string TableName;
  std::unique_ptr<TDataCursor> Target;
  bool Kept = false;
};

// The value of BLOB field sourceField (a cursor field number of the source) of the
// source record, whole, into BLOB field targetField of the target's buffer (opened
// read/write there; the target's post writes it).
void CopyBlobValue(TDataCursor& source, int32_t sourceField, TRecord& sourceRecord,
                   TDataCursor& target, int32_t targetField, TRecord& buffer);

// The common step of optimize and copy: every source field i with targetOf[i - 1] != 0
// goes to that field of the target, NULLs as NULLs and BLOBs whole; the RecordID is
// kept, the hash too when keepHash (else it is computed for the new image); the record
// is appended to the target. The open BLOBs of both sides are released, also when the
// step fails.
void CopyOneRecord(TDataCursor& source, TRecord& sourceRecord, TDataCursor& target,
                   TRecord& buffer, const std::vector<int32_t>& targetOf, bool keepHash);

// Puts the closed new table's files in the place of the closed table tableName of
// directory tableDirectory (see TTableFileSwap): the old files become the backup when
// keepBackup, else they are deleted once the new ones are in place.
void ReplaceTableFiles(TDataDirectory& newDirectory, const std::string& newName,
                       TDataDirectory& tableDirectory, const std::string& tableName,
                       bool keepBackup);

// The full-text parameters of the open cursor's table (stop words, space and include
// characters), as the table keeps them.
void ReadTextParams(TDataCursor& cursor, std::unique_ptr<TLocaleStringList>& stopWords,
                    TCharSet& spaceChars, TCharSet& includeChars);

}  // namespace vizara
