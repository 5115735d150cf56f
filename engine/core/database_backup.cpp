/*
 * Packs whole tables of a database into one backup file, reads back such a file's header, and
 * restores chosen tables from it. The file is a header followed by one group of sections per
 * table: data, index and, when the table has BLOB fields, BLOB. The file is read forward in one
 * pass, so the read functions must mirror the write functions field by field. A remote directory
 * sends the job to its server as one request. Local backups and restores run under the directory's
 * transaction lock, and a restore swaps in each table separately once its files are complete.
 */
#include "engine/core/database_backup.h"

#include <array>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/core/date_text.h"
#include "engine/core/file_registry.h"
#include "engine/core/lock_file.h"
#include "engine/core/table_file_swap.h"
#include "platform/byte_codec.h"
#include "platform/files.h"
#include "platform/locale.h"
#include "platform/private_folder.h"
#include "platform/short_string.h"
#include "platform/strings.h"
#include "platform/system.h"

namespace vizara {

// ---------------------------------------------------------------------------------
// Codec

bool IsAcceptedBackupSignature(const TDataEngine& engine, const TMD5Digest& signature) {
  // LocalBackup writes only EngineSignatureDigest; the default digest is accepted on reading as
  // well, so a file that carries either one can be listed and restored.
  return MD5DigestsEqual(signature, engine.EngineSignatureDigest) ||
         MD5DigestsEqual(signature, engine.DefaultSignatureDigest);
}

// Stores a length byte and then the text: "abc" takes 4 bytes, an empty text the single byte 0.
// The length byte holds at most 255, so the text has to go through CutShort before its size is
// taken.
void WriteBackupText(TEngineFile& file, std::string_view text) {
  const std::string cut = CutShort(text);
  const uint8_t length = uint8_t(cut.size());
  file.Write(&length, 1);
  // A write of 0 bytes would truncate the file.
  if (length > 0) file.Write(cut.data(), length);
}

void WriteBackupInt32(TEngineFile& file, int32_t value) {
  uint8_t bytes[4];
  PutI32(bytes, value);
  file.Write(bytes, 4);
}

void WriteBackupInt64(TEngineFile& file, int64_t value) {
  uint8_t bytes[8];
  PutI64(bytes, value);
  file.Write(bytes, 8);
}

// Field order is the file format: signature, version, time, description, table count, names. With
// an empty description and the one table "Orders", the part after the signature takes 8 + 8 + 1 +
// 4 + 7 = 28 bytes. A change here needs the same change in ReadBackupHeader.
void WriteBackupHeader(TEngineFile& file, const TBackupFileHeader& header) {
  file.Write(header.Signature.data(), kBackupSignatureSize);
  WriteBackupInt64(file, header.Version);
  uint8_t time[8];
  PutF64(time, header.Time);
  file.Write(time, 8);
  WriteBackupText(file, header.Description);
  WriteBackupInt32(file, int32_t(header.Tables.size()));
  for (const std::string& name : header.Tables) WriteBackupText(file, name);
}

std::string ReadBackupText(TEngineFile& file) {
  uint8_t length = 0;
  file.Read(&length, 1);
  std::string text(length, '\0');
  if (length > 0) file.Read(text.data(), length);
  return text;
}

int32_t ReadBackupInt32(TEngineFile& file) {
  uint8_t bytes[4];
  file.Read(bytes, 4);
  return GetI32(bytes);
}

int64_t ReadBackupInt64(TEngineFile& file) {
  uint8_t bytes[8];
  file.Read(bytes, 8);
  return GetI64(bytes);
}

void ReadBackupHeader(TEngineFile& file, const TDataEngine& engine, TBackupFileHeader& header,
                      const ErrorContext& context) {
  file.Read(header.Signature.data(), kBackupSignatureSize);
  // Checked before anything else is read, so that the bytes of some other kind of file are never
  // taken for text lengths or a table count.
  if (!IsAcceptedBackupSignature(engine, header.Signature)) RaiseError(VIZARA_BADSIGNATURE, context);
  header.Version = ReadBackupInt64(file);
  uint8_t time[8];
  file.Read(time, 8);
  header.Time = GetF64(time);
  header.Description = ReadBackupText(file);
  const int32_t count = ReadBackupInt32(file);
  // A negative count can only come from a damaged file. Without this check the loop below would
  // read no names and the header would pass as one of an empty backup.
  if (count < 0) RaiseError(VIZARA_BADSIGNATURE, context);
  header.Tables.clear();
  for (int32_t i = 0; i < count; ++i) header.Tables.push_back(ReadBackupText(file));
}

// Reads the name and size that stand before the bytes of an index or BLOB section. A data section
// does not fit this shape, because the BLOB field count lies between its name and its size;
// LocalRestore reads that one field by field.
TBackupSectionHead ReadBackupSectionHead(TEngineFile& file, const ErrorContext& context) {
  TBackupSectionHead head;
  head.FileName = ReadBackupText(file);
  head.Size = ReadBackupInt64(file);
  // Callers pass the size on as the number of bytes to skip or extract, so a negative one is
  // refused here.
  if (head.Size < 0) RaiseError(VIZARA_BADSIGNATURE, context);
  return head;
}

// ---------------------------------------------------------------------------------
// Helpers of the directory's backup and restore

namespace {

std::string NowText(const TDataEngine& engine) {
  return FormatDateTime("c", NowLocal(), engine.GetFormatSettings());
}

// The progress of one table file: the directory reports it under the file's real
// name, whatever scratch name the bytes pass through.
struct TFileProgress {
  TDataDirectory* Directory;
  std::string FileName;
};

// The context is the address of a TFileProgress on the caller's stack, which has to outlive the
// copy call that reports through it. The file name handed in by the copy is ignored in favour of
// the one in the context.
void ReportFileProgress(void* context, const std::string&, uint16_t percent) {
  auto* progress = static_cast<TFileProgress*>(context);
  progress->Directory->ReportProgress(progress->FileName, percent);
}

// Holds one of the directory's locks until the scope ends; a failed release is
// swallowed when the scope ends through an exception, else raised.
class TDirectoryLockHold {
 public:
  using Unlock = void (TDataDirectoryLocks::*)();
  // Takes over a lock that the caller already holds; it acquires nothing itself. Callers lock
  // first and construct this next, so a lock that could not be taken is never released.
  TDirectoryLockHold(TDataDirectoryLocks& locks, Unlock unlock) : Locks(locks), Release(unlock) {}
  // Destructors are noexcept by default, and a release that raised would then end the process;
  // noexcept(false) lets the error reach the caller on the normal path.
  ~TDirectoryLockHold() noexcept(false) {
    if (std::uncaught_exceptions() > Uncaught) {
      try {
        (Locks.*Release)();
      } catch (...) {
      }
    } else {
      (Locks.*Release)();
    }
  }
  // A copy would release the same lock a second time.
  TDirectoryLockHold(const TDirectoryLockHold&) = delete;
  TDirectoryLockHold& operator=(const TDirectoryLockHold&) = delete;

 private:
  TDataDirectoryLocks& Locks;
  Unlock Release;
  // The count when the hold was made, not zero, is the measure. A hold made while another
  // exception is already unwinding starts at 1 and, if its own scope ends normally, still sees 1,
  // so its release error is raised and not swallowed.
  int Uncaught = std::uncaught_exceptions();
};

// One file of a table being restored: extracted under a scratch name first and swapped
// in only when every file of the table is complete.
struct TRestoredFile {
  // FinalName serves the progress reports; the swap is given the scratch name and works from the
  // directory's path and the table's name.
  std::string FinalName;
  std::string ScratchName;
  // Also the slot in TTableFileSwap::NewFiles: 0, 1 and 2 in this order.
  std::size_t Kind;  // data, index, BLOB
};

// A backup file never takes the place of a file: not of an earlier backup, not of a
// file of another program, and not of a table's file. Nor does it start a table file
// of its own among the database's tables.
void CheckBackupTarget(const TDataEngine& engine, TFileRegistry& files, const std::string& name,
                       const std::string& databasePath, const ErrorContext& context) {
  // Looks on disk even when the database is in memory, since the backup itself is a disk file.
  if (files.FileExists(name, false)) RaiseError(VIZARA_OSEACCES, context);
  std::error_code error;
  std::filesystem::path folder = std::filesystem::path(ResolveOSFileName(name)).parent_path();
  if (folder.empty()) folder = ".";
  const std::string database = ResolveOSFileName(databasePath.empty() ? "." : databasePath);
  // Compares the folders themselves, not their spelling, so a relative and an absolute path to the
  // database's folder match. Outside that folder a table file's extension is allowed. With the
  // error argument a folder that cannot be looked up gives false instead of an exception.
  if (!std::filesystem::equivalent(folder, database, error)) return;
  const std::string extension = ExtractFileExt(name);
  for (const std::string* tableExtension :
       {&engine.TableDataExtension, &engine.TableIndexExtension, &engine.TableBlobExtension,
        &engine.TableJournalExtension}) {
    if (CompareShortText(extension, *tableExtension) == 0) RaiseError(VIZARA_OSEACCES, context);
  }
}

// An empty name or a missing file is no error, but a delete that fails still raises, which is why
// the cleanup in LocalRestore wraps each call.
void DeleteQuietly(TFileRegistry& files, bool inMemory, const std::string& name) {
  if (!name.empty() && files.FileExists(name, inMemory)) files.DeleteFile(name, inMemory);
}

// Puts the extracted files in the place of the table's files as one unit, through the
// table file swap: a failure leaves the old table as it was, and a process killed on
// the way leaves a swap log that the next opening of the table settles, to the old
// table or the restored one whole. Old files of a kind the backup lacks go as well.
void SwapInRestoredFiles(TDataDirectory& directory, const std::string& tableName,
                         const std::vector<TRestoredFile>& restored) {
  TDataEngine& engine = directory.Session.Engine;
  {
    // The old table's journal is settled while its own files are still in place; left behind, it
    // would be found by name beside the restored files. The table object ends with this block,
    // before the swap touches the files.
    TDataTable old(&directory);
    old.TableName = tableName;
    old.SettleJournalBeforeFilesLeave();
  }
  TTableFileSwap swap;
  swap.Files = &engine.Files();
  swap.InMemory = directory.IsMemory();
  swap.TablePath = directory.Path;
  swap.TableName = directory.StoredTableName(tableName);
  swap.Database = directory.GetDisplayName();
  swap.NamedNewFiles = true;
  // A slot without a restored file keeps its default, as the BLOB slot does when the backed-up
  // table has no BLOB fields.
  for (const TRestoredFile& file : restored) swap.NewFiles[file.Kind] = file.ScratchName;
  swap.Run();
}

}  // namespace

// ---------------------------------------------------------------------------------
// Backup

bool TDataDirectory::Backup(std::string_view backupFileName, std::string_view description,
                            uint8_t level, const std::vector<std::string>& tables,
                            bool progressCallbacks, bool logCallbacks) {
  // A table writes nothing to its files during a transaction, and the backup copies file bytes, so
  // uncommitted changes would be missing from it. The two callback flags matter to a remote
  // directory only; a local backup reports in any case.
  CommitActiveTransaction();
  if (IsRemote())
    return RemoteBackup(backupFileName, description, level, tables, progressCallbacks,
                        logCallbacks);
  return LocalBackup(backupFileName, description, level, tables);
}

bool TDataDirectory::RemoteBackup(std::string_view backupFileName, std::string_view description,
                                  uint8_t level, const std::vector<std::string>& tables,
                                  bool progressCallbacks, bool logCallbacks) {
  // The server reads these values by position, so their order and widths are part of the protocol.
  // The names are preceded by their count, and the reply is one byte, nonzero for success.
  TDirectoryRequest request(*this, REQUEST_BACKUP);
  request.AddText(backupFileName);
  request.AddText(description);
  request.AddByte(level);
  request.AddInt32(int32_t(tables.size()));
  for (const std::string& name : tables) request.AddText(name);
  request.AddByte(progressCallbacks ? 1 : 0);
  request.AddByte(logCallbacks ? 1 : 0);
  request.Execute();
  return request.ReadByte() != 0;
}

// Any failure inside the outer try is logged and becomes False; callers get the reason from the
// log, not from an exception.
bool TDataDirectory::LocalBackup(std::string_view backupFileName, std::string_view description,
                                 uint8_t level, const std::vector<std::string>& tables) {
  TDataEngine& engine = Session.Engine;
  const std::string display = GetDisplayName();
  const std::string fileName = CutShort(backupFileName);
  ReportLog("Backup of database " + display + " started at " + NowText(engine));
  try {
    DirectoryLocks->TransLockDirectory();
    TDirectoryLockHold transaction(*DirectoryLocks, &TDataDirectoryLocks::TransUnlockDirectory);

    TEngineFile stream;
    stream.FileName = CheckShortName(backupFileName, display);
    // Has to come before the inner try, as does CreateNew: the handler there deletes the backup
    // file, and a target refused because it already exists must not reach it.
    CheckBackupTarget(engine, engine.Files(), stream.FileName, Path,
                      {.Database = display, .Table = stream.FileName});
    stream.Exclusive = true;
    stream.CreateNew();
    ReportLog("Backup file " + fileName + " created");
    try {
      // Declared inside the try so that access is given up before the handler, or the normal path
      // after it, closes the file.
      FileAccessGuard streamAccess(stream.File);
      TBackupFileHeader header;
      header.Signature = engine.EngineSignatureDigest;
      header.Time = NowLocal();
      header.Description = CutShort(description);
      // The names are stored as the caller listed them, while each section carries the table's
      // actual file names. LocalRestore uses only the number of names here and finds tables by
      // their data file's name.
      header.Tables = tables;
      WriteBackupHeader(stream, header);

      for (const std::string& listed : tables) {
        const std::string name = BareTableName(listed);
        ReportLog("Starting backup of table " + name);
        TDataTable* table = OpenTable(name, "", false, false, false, false, false, true);
        try {
          // The size recorded is taken under the file's access lock together with the
          // copy, so it is exactly the number of bytes the section holds.
          auto appendFile = [&](TEngineFile& source, const char* label) {
            FileAccessGuard sourceAccess(source.File);
            const int64_t size = source.GetSize();
            WriteBackupInt64(stream, size);
            ReportLog("Backing up table " + name + label + std::to_string(size) + " bytes");
            TFileProgress progress{this, source.FileName};
            source.AppendToStream(stream, level, &progress, &ReportFileProgress,
                                  GetProgressStep());
          };
          const int32_t blobFields = table->GetBlobFieldCount();
          WriteBackupText(stream, ExtractFileName(table->DataFile->FileName));
          // Stands between the data file's name and its size, and tells the reader whether a BLOB
          // section follows the index. It is written even when 0, since the reader always expects
          // it.
          WriteBackupInt32(stream, blobFields);
          appendFile(*table->DataFile, " (data) ");
          WriteBackupText(stream, ExtractFileName(table->IndexFile->FileName));
          appendFile(*table->IndexFile, " (index) ");
          if (blobFields != 0) {
            WriteBackupText(stream, ExtractFileName(table->BlobFile->FileName));
            appendFile(*table->BlobFile, " (BLOBs) ");
          }
          ReportLog("Backup of table " + name + " completed");
        } catch (...) {
          // An error while releasing the table is dropped so that the one that stopped the copy is
          // the one reported. On the normal path below, a failed release does count and fails the
          // whole backup.
          try {
            ReleaseTable(table, false, false, false, false);
          } catch (...) {
          }
          throw;
        }
        ReleaseTable(table, false, false, false, false);
      }
    } catch (...) {
      // An unfinished backup file is worse than none.
      try {
        stream.Close();
        stream.Delete();
      } catch (...) {
      }
      throw;
    }
    stream.Close();
  } catch (const std::exception& error) {
    ReportLog("Error during backup of database " + display + " - " + error.what());
    return false;
  } catch (...) {
    ReportLog("Error during backup of database " + display + " - ");
    return false;
  }
  ReportLog("Backup of database " + display + " completed at " + NowText(engine));
  return true;
}

// ---------------------------------------------------------------------------------
// Backup information

bool TDataDirectory::GetBackupInfo(std::string_view backupFileName, std::string& description,
                                   double& backupTime, std::vector<std::string>& tables) {
  // Cleared here for both paths, because RemoteBackupInfo only appends to the list.
  tables.clear();
  if (IsRemote()) return RemoteBackupInfo(backupFileName, description, backupTime, tables);
  try {
    TEngineFile stream;
    stream.FileName = CheckShortName(backupFileName, GetDisplayName());
    stream.Exclusive = true;
    stream.Open();
    TBackupFileHeader header;
    {
      FileAccessGuard access(stream.File);
      ReadBackupHeader(stream, Session.Engine, header,
                       {.Database = GetDisplayName(), .Table = stream.FileName});
    }
    stream.Close();
    // The results are set only after the whole header has been read, so a failed local call leaves
    // description and backupTime as they were and the table list empty.
    description = header.Description;
    backupTime = header.Time;
    tables = header.Tables;
    return true;
  } catch (...) {
    tables.clear();
    return false;
  }
}

bool TDataDirectory::RemoteBackupInfo(std::string_view backupFileName, std::string& description,
                                      double& backupTime, std::vector<std::string>& tables) {
  TDirectoryRequest request(*this, REQUEST_BACKUPINFO);
  request.AddText(backupFileName);
  request.Execute();
  const bool result = request.ReadByte() != 0;
  // The reply carries these values whatever the result byte says, so they are read in full even
  // for a failure.
  description = request.ReadText();
  backupTime = request.ReadDouble();
  const int32_t count = request.ReadInt32();
  for (int32_t i = 0; i < count; ++i) tables.push_back(request.ReadText());
  return result;
}

// ---------------------------------------------------------------------------------
// Restore

bool TDataDirectory::Restore(std::string_view backupFileName,
                             const std::vector<std::string>& tables, bool progressCallbacks,
                             bool logCallbacks) {
  // Ends the open transaction first, so that none of its changes are still waiting to be written
  // when the restore replaces the files beneath them.
  CommitActiveTransaction();
  if (IsRemote()) return RemoteRestore(backupFileName, tables, progressCallbacks, logCallbacks);
  return LocalRestore(backupFileName, tables);
}

bool TDataDirectory::RemoteRestore(std::string_view backupFileName,
                                   const std::vector<std::string>& tables,
                                   bool progressCallbacks, bool logCallbacks) {
  TDirectoryRequest request(*this, REQUEST_RESTORE);
  request.AddText(backupFileName);
  request.AddInt32(int32_t(tables.size()));
  for (const std::string& name : tables) request.AddText(name);
  request.AddByte(progressCallbacks ? 1 : 0);
  request.AddByte(logCallbacks ? 1 : 0);
  request.Execute();
  return request.ReadByte() != 0;
}

// Walks the backup once, extracting or skipping every section by its exact size. Each table is its
// own unit: when the third of three fails, the first two stay restored and the result is False. A
// wanted name that the backup does not hold is passed over without an error.
bool TDataDirectory::LocalRestore(std::string_view backupFileName,
                                  const std::vector<std::string>& tables) {
  TDataEngine& engine = Session.Engine;
  TFileRegistry& files = engine.Files();
  const bool inMemory = IsMemory();
  const std::string display = GetDisplayName();
  const std::string fileName = CutShort(backupFileName);
  const ErrorContext invalid{.Database = display, .Table = fileName};
  std::vector<std::string> wanted;
  for (const std::string& listed : tables) wanted.push_back(BareTableName(listed));

  ReportLog("Restore of database " + display + " started at " + NowText(engine));
  try {
    DirectoryLocks->TransLockDirectory();
    TDirectoryLockHold transaction(*DirectoryLocks, &TDataDirectoryLocks::TransUnlockDirectory);
    TEngineFile stream;
    stream.FileName = CheckShortName(backupFileName, display);
    stream.Exclusive = true;
    stream.Open();
    ReportLog("Backup file " + fileName + " read");
    // Taken only once the backup file has opened, so a missing file fails before others are shut
    // out. The holds are destroyed in reverse order, which gives up this lock before the
    // transaction lock.
    DirectoryLocks->WriteLockDirectory();
    TDirectoryLockHold write(*DirectoryLocks, &TDataDirectoryLocks::WriteUnlockDirectory);
    // The extracted files take names of the process's claim of the folder: a process
    // killed while it extracts leaves them to the folder's next sweep.
    const std::unique_ptr<TTempFolderHold> claim =
        inMemory ? nullptr : std::make_unique<TTempFolderHold>(Path);
    {
      FileAccessGuard streamAccess(stream.File);
      TBackupFileHeader header;
      ReadBackupHeader(stream, engine, header, invalid);

      for (std::size_t entry = 0; entry < header.Tables.size(); ++entry) {
        const std::string dataName = ReadBackupText(stream);
        const int32_t blobFields = ReadBackupInt32(stream);
        const int64_t dataSize = ReadBackupInt64(stream);
        if (dataSize < 0) RaiseError(VIZARA_BADSIGNATURE, invalid);
        // The table is identified by its data file's name without the extension, not by the
        // header's list.
        const std::string storedBase = ExtractFileBaseName(dataName, engine.TableDataExtension);
        const std::string* name = nullptr;
        for (const std::string& candidate : wanted) {
          if (CompareShortText(candidate, storedBase) == 0) {
            // Points into wanted, which must not change while the loop runs.
            name = &candidate;
            break;
          }
        }
        if (name == nullptr) {
          // An unwanted table still has to be stepped over section by section; being off by one
          // byte would make the next length byte or size come from the middle of file contents.
          stream.SkipInStream(stream, dataSize);
          const TBackupSectionHead index = ReadBackupSectionHead(stream, invalid);
          stream.SkipInStream(stream, index.Size);
          if (blobFields != 0) {
            const TBackupSectionHead blob = ReadBackupSectionHead(stream, invalid);
            stream.SkipInStream(stream, blob.Size);
          }
          continue;
        }

        ReportLog("Starting restore of table " + *name);
        std::vector<TRestoredFile> restored;
        try {
          // Only the wanted table's own files, by their bare names in this directory.
          auto restoreFile = [&](const std::string& storedName, int64_t size, std::size_t kind,
                                 const std::string& extension, const char* label) {
            // The stored name comes from the backup file and is joined to Path below, so a path
            // part could lead out of the directory. For the table "Orders", an index section named
            // for "Customers" is refused even though the data section matched.
            if (HasPathPart(storedName) ||
                CompareShortText(storedName, *name + extension) != 0)
              RaiseError(VIZARA_BADSIGNATURE, invalid);
            TRestoredFile file;
            file.FinalName = CheckShortName(Path + storedName, display);
            file.ScratchName = files.MakeTempFileName(Path, ".tmp", inMemory);
            file.Kind = kind;
            TEngineFile destination;
            destination.FileName = file.ScratchName;
            destination.InMemory = inMemory;
            destination.Exclusive = true;
            destination.CreateNew();
            // Listed as soon as the file exists and before any bytes are extracted, so a failure
            // half-way still gets it deleted by the handler below.
            restored.push_back(file);
            ReportLog("Restoring table " + *name + label + std::to_string(size) + " bytes");
            TFileProgress progress{this, file.FinalName};
            try {
              destination.ExtractFromStream(stream, &progress, size, &ReportFileProgress,
                                            GetProgressStep());
            } catch (...) {
              // The scratch file is closed before the cleanup tries to delete it, and a failing
              // close must not hide the extraction error.
              try {
                destination.Close();
              } catch (...) {
              }
              throw;
            }
            destination.Close();
          };
          restoreFile(dataName, dataSize, 0, engine.TableDataExtension, " (data) ");
          const TBackupSectionHead index = ReadBackupSectionHead(stream, invalid);
          restoreFile(index.FileName, index.Size, 1, engine.TableIndexExtension, " (indexes) ");
          if (blobFields != 0) {
            const TBackupSectionHead blob = ReadBackupSectionHead(stream, invalid);
            restoreFile(blob.FileName, blob.Size, 2, engine.TableBlobExtension, " (BLOBs) ");
          }
          // Reached only when each section of this table has been extracted and closed; until then
          // the old table's files are untouched.
          SwapInRestoredFiles(*this, storedBase, restored);
        } catch (...) {
          // Also runs when the swap itself fails. Scratch files that no longer lie under their
          // name are skipped by DeleteQuietly, and one that cannot be deleted does not keep the
          // others from being tried.
          for (const TRestoredFile& file : restored) {
            try {
              DeleteQuietly(files, inMemory, file.ScratchName);
            } catch (...) {
            }
          }
          throw;
        }
        ReportLog("Restore of table " + *name + " completed");
      }
    }
    stream.Close();
  } catch (const std::exception& error) {
    ReportLog("Error during restore of database " + display + " - " + error.what());
    return false;
  } catch (...) {
    ReportLog("Error during restore of database " + display + " - ");
    return false;
  }
  ReportLog("Restore of database " + display + " completed at " + NowText(engine));
  return true;
}

}  // namespace vizara
