// Puts a rewritten table's files in the place of the table they replace, as one unit.
//
// The new files first move into the table's directory under scratch names (across
// file systems the platform copies them), the old files and any older backups are
// parked under scratch names of their own, and only then do the new files take the
// table's names (the data file's last, so that a table that shows is whole) and the
// old ones the backup names. No rename ever replaces a file
// (the registry refuses an existing target). Only after everything is in place are
// parked files deleted.
//
// The whole plan (every rename, from and to, in order, then the parked files to
// delete) is worked out first and written to the table's swap log, "<table>.swl"
// beside its files, whole with a digest and synced, before the first rename. The
// swap holds the log open and keeps a byte-range lock on it until it removes it, so
// its process's death lets go of both. The log goes once the parked files are
// deleted; if it went first, a death in between would leave them behind for good.
//
// A failure at any step undoes the renames made so far in reverse order, so the old
// table is back under its own names and the new files under theirs, and the failure
// goes on; a rename that cannot be undone stops the undoing and leaves the log. A
// killed process leaves the log: RecoverTableFileSwap, which the opening of a table
// calls, finds which renames were made and finishes or undoes them. Memory files die
// with their process, so their swaps keep no log.
//
// REQUIRES: none of the files involved is open. The new files are the caller's own
// work (a table nobody else names), which the recovery of a dead caller's swap deletes.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

namespace vizara {

class TFileRegistry;

struct TTableFileSwap {
  TFileRegistry* Files = nullptr;
  bool InMemory = false;
  // Directory (with its delimiter) and bare name of the new table's files.
  std::string NewPath;
  std::string NewName;
  // Directory (with its delimiter) and bare name of the table being replaced.
  std::string TablePath;
  std::string TableName;
  // The old files take the backup extensions instead of being deleted.
  bool KeepBackup = false;
  // The database name that errors carry.
  std::string Database;
  // When set, the new files are these full names by kind (data, index, BLOB) instead of
  // NewPath + NewName with the table extensions; an empty name: no new file of that kind.
  bool NamedNewFiles = false;
  std::array<std::string, 3> NewFiles{};
  // The names the old files take when KeepBackup is set, as extensions by kind; empty:
  // the engine's backup extensions.
  std::array<std::string, 3> BackupExtensions{};
  // Directory (with its delimiter) and bare name of the backups, older ones replaced;
  // empty: the table's own.
  std::string BackupPath;
  std::string BackupName;

  void Run();
};

// Gives a closed table's files the names of another table, in the same directory or
// another, as one unit. The renames (the data file's last, so that the table shows
// under its new name only once it is whole) are planned and logged as a swap's are,
// in the swap log of the table under its old name: that is the name the table keeps
// until the last rename, and whose opening settles a killed rename by undoing the
// renames it made. A failure undoes them too. No rename replaces a file.
struct TTableFileRename {
  TFileRegistry* Files = nullptr;
  bool InMemory = false;
  // Directories (with their delimiters) and bare names, before and after.
  std::string TablePath;
  std::string TableName;
  std::string NewPath;
  std::string NewName;
  // The database name that errors carry.
  std::string Database;

  void Run();
};

// Gives a file of a table's directory the name of another file of the table (such as
// its index backup) in that file's place, as one unit: the new file is brought in
// under a scratch name, the file it replaces steps aside under one of its own, the new
// file takes the name, and only then does the replaced file go. The steps are planned
// and logged in the table's swap log as a swap's are, so that the next opening of the
// table settles a killed run: before the new file has the name, the file it replaces
// gets the name back and the new file goes; after, the replaced file goes. A failure
// is undone at once. No rename replaces a file.
struct TTableFileReplace {
  TFileRegistry* Files = nullptr;
  bool InMemory = false;
  // Directory (with its delimiter) and bare name of the table whose log is used.
  std::string TablePath;
  std::string TableName;
  // Full names: the new file (in the table's directory) and the name it takes there.
  std::string NewFile;
  std::string Target;
  // The database name that errors carry.
  std::string Database;

  void Run();
};

// The bare name of the table's data file as it is spelled on disk in tablePath (with
// its delimiter): a name in another letter case finds the one file that matches
// without regard to case. The name itself when no such file is there.
std::string StoredTableFileName(std::string_view tablePath, std::string_view tableName);

// Finishes or undoes the swap of a table's files that a killed process left half
// done, so that the table opens under its own names again; True when it changed
// anything. tablePath ends with its delimiter; tableName is bare.
//
// The log is found under any spelling of the name: a swap spells it as the data file is
// spelled on disk. Without a log it costs one existence check when the data file has
// exactly this spelling, else a look through the directory; a log whose swap still runs
// (held by its writer) is left alone. The renames are made one after the other, so the
// files are as the first n of them left them, for the one n whose outcome is exactly the
// set of named files that exist (where a new file came from is not asked: its scratch
// name tells). When every new file had taken the table's name the rest of the renames and
// the deletions are made, otherwise the n renames are undone newest first, but for the
// new files brought into the directory: those are deleted. The log then goes. A log cut
// short was being written, before any rename: it just goes, as does one that describes
// files other than those there (nothing is touched then). A rename that fails raises its
// error and keeps the log for a later try.
bool RecoverTableFileSwap(TFileRegistry& files, bool inMemory, std::string_view tablePath,
                          std::string_view tableName, std::string_view database);

// Tests: called before each rename of a swap with the step's name ("incoming", "park",
// "park backup", "place", "backup"; "rename" for those of a table rename), with "done"
// once every rename is made, and with "delete" before each parked file is deleted; a
// throw there stands for a failure of the file layer at that step (at "delete": the
// file stays, and so does the log for the next opening of the table to finish).
// Empty: no faults.
void SetTableFileSwapFault(std::function<void(std::string_view step)> fault);

// A file name in the directory that exists nowhere yet, unique between the processes
// and threads of the machine (the full thread id, which Linux keeps unique among
// living threads of all processes, and a counter). No temporary name of a folder's
// claims (platform/private_folder.h) looks like one: a sweep of the names of a process
// that is gone must not take files that a swap log names.
std::string MakeScratchFileName(TFileRegistry& files, bool inMemory, std::string_view directory,
                                std::string_view extension);

}  // namespace vizara
