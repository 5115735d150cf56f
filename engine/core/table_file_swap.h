// Puts a rewritten table's files in the place of the table they replace, as one unit.
//
// The new files first move into the table's directory under scratch names (across
// file systems the platform copies them), the old files and any older backups are
// parked under scratch names of their own, and only then do the new files take the
// table's names and the old ones the backup names. Every rename is logged; a failure
// at any step undoes the logged renames in reverse order, so the old table is back
// under its own names and the new files under theirs, and the failure goes on. Only
// after everything is in place are parked files deleted. No rename ever replaces a
// file (the registry refuses an existing target).
//
// REQUIRES: none of the files involved is open.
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

  void Run();
};

// Finishes or undoes the swap of a table's files that a killed process left half
// done, so that the table opens under its own names again; True when it changed
// anything. tablePath ends with its delimiter; tableName is bare.
bool RecoverTableFileSwap(TFileRegistry& files, bool inMemory, std::string_view tablePath,
                          std::string_view tableName, std::string_view database);

// Tests: called before each rename or delete of a swap with the step's name; a throw
// there stands for a failure of the file layer at that step. Empty: no faults.
void SetTableFileSwapFault(std::function<void(std::string_view step)> fault);

// A file name in the directory that exists nowhere yet, unique between the processes
// and threads of the machine (the full thread id, which Linux keeps unique among
// living threads of all processes, and a counter).
std::string MakeScratchFileName(TFileRegistry& files, bool inMemory, std::string_view directory,
                                std::string_view extension);

}  // namespace vizara
