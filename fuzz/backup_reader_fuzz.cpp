// Reads arbitrary bytes as a database backup file through the directory's backup
// information and restore, into the memory database or into a disk directory. Both
// report a damaged file by their result, so a failure is expected; a finding is a
// crash, a sanitizer report, an exception that escapes, a file left open or a
// directory lock left held, or any file that appears outside the scratch directory's
// database folder other than the backup file itself.
//
// Input: byte 0 holds flags, the rest is the file:
//   bit 0  the rest is the whole file; otherwise the file is an accepted signature
//          (bit 1: the default text's digest, else the engine's) followed by the rest
//   bit 2  restore into the disk directory instead of the memory database
//   bit 3  restore only "Orders" (other tables are stepped over); otherwise the
//          names the file's header lists
//   bit 4  restore a second time over what the first restore left
//
// Each process works in /tmp/vizara-backup-fuzz-<pid>/ ("in.vbk" and the database
// folder "db/"); the database folder is two levels down so that names reaching up
// one or two levels would still land where the check below sees them.
//
// With VIZARA_BACKUP_FUZZ_SEEDS set to a folder, start-up first writes seed inputs
// there: real backups of small tables at levels 0 and 6. VIZARA_BACKUP_FUZZ_VERBOSE
// prints the backup and restore log.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/core/database_backup.h"
#include "engine/core/engine_error.h"
#include "engine/core/file_registry.h"
#include "engine/core/lock_file.h"
#include "platform/system.h"
#include "tests/engine/core/directory_test_support.h"

namespace {

using namespace vizara;
namespace fs = std::filesystem;

constexpr size_t kMaxInput = 1u << 20;

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "backup_reader_fuzz: %s\n", what);
    std::abort();
  }
}

struct Scratch {
  fs::path Root;      // /tmp/vizara-backup-fuzz-<pid>
  fs::path Upper;     // Root/a
  fs::path Database;  // Root/a/db (the database folder)
  fs::path BackupFile;
};

struct FuzzState {
  TStandaloneEngine Engine;
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Memory = nullptr;
  TDataDirectory* Disk = nullptr;
  Scratch Paths;
  std::size_t LogLines = 0;
  std::size_t PhysicalFiles = 0;
  std::size_t MemoryFiles = 0;
  bool Verbose = false;
};

FuzzState* TheState = nullptr;

void RemoveScratch() {
  if (TheState == nullptr) return;
  std::error_code ignored;
  fs::remove_all(TheState->Paths.Root, ignored);
}

void BindHandlers(FuzzState& state, TDataDirectory& directory) {
  directory.SetLogHandler(&state, [](void* object, const std::string& text) {
    auto* fuzz = static_cast<FuzzState*>(object);
    fuzz->LogLines += text.size() > 0 ? 1 : 0;
    if (fuzz->Verbose) std::fprintf(stderr, "log: %s\n", text.c_str());
  });
  directory.SetProgressHandler(&state, [](void*, const std::string&, uint16_t percent) {
    Check(percent <= 100, "progress above 100");
  });
}

std::vector<uint8_t> ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWhole(const fs::path& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  Check(out.good(), "cannot write the scratch backup file");
}

// Real backups of the sample tables, as inputs (flags byte, then the file without its
// signature).
void WriteSeeds(FuzzState& state, const char* folder) {
  const fs::path source = state.Paths.Root / "seed-source";
  fs::create_directories(source);
  fs::create_directories(folder);
  TDataDirectory* directory =
      state.Session->OpenDirectory("SeedSource", source.string() + "/", false, false, false);
  test::CreateSampleTable(*directory, "Orders");
  test::CreateSampleTable(*directory, "Items", true);
  test::CreateSampleTable(*directory, "Notes");
  for (const char* name : {"Orders", "Items"}) {
    TDataTable* table = directory->OpenTable(name, "", false, false, false, false, false, true);
    for (int32_t qty : {10, 20, 30}) test::AppendSample(*table, qty);
    directory->ReleaseTable(table, false, false, false, false);
  }
  int count = 0;
  for (uint8_t level : {0, 6}) {
    for (const std::vector<std::string>& tables :
         {std::vector<std::string>{"Orders"}, std::vector<std::string>{"Orders", "Items", "Notes"}}) {
      const fs::path backup = state.Paths.Root / "seed.vbk";
      fs::remove(backup);
      Check(directory->Backup(backup.string(), "Seed", level, tables, false, false),
            "seed backup failed");
      const std::vector<uint8_t> bytes = ReadWhole(backup);
      for (uint8_t flags : {0x00, 0x04, 0x08, 0x10, 0x14}) {
        std::vector<uint8_t> seed{flags};
        seed.insert(seed.end(), bytes.begin() + kBackupSignatureSize, bytes.end());
        const fs::path out = fs::path(folder) / ("seed-" + std::to_string(count++));
        WriteWhole(out, seed.data(), seed.size());
      }
      fs::remove(backup);
    }
  }
  state.Session->CloseDirectory(directory, false);
  fs::remove_all(source);
}

FuzzState& State() {
  if (TheState != nullptr) return *TheState;
  auto* state = new FuzzState();
  TDataEngine& engine = *state->Engine;
  // A directory lock that is refused means an earlier input left it held: fail at
  // once instead of waiting.
  engine.TableReadLockRetryCount = 0;
  engine.TableWriteLockRetryCount = 0;
  engine.TableTransLockRetryCount = 0;
  engine.Startup("vizara.lck");
  state->Paths.Root = fs::path("/tmp") / ("vizara-backup-fuzz-" + std::to_string(CurrentProcessId()));
  state->Paths.Upper = state->Paths.Root / "a";
  state->Paths.Database = state->Paths.Upper / "db";
  state->Paths.BackupFile = state->Paths.Root / "in.vbk";
  std::error_code ignored;
  fs::remove_all(state->Paths.Root, ignored);
  fs::create_directories(state->Paths.Database);
  state->Verbose = std::getenv("VIZARA_BACKUP_FUZZ_VERBOSE") != nullptr;
  TheState = state;
  std::atexit(RemoveScratch);

  state->Session = std::make_unique<TDataSession>(engine);
  if (const char* seeds = std::getenv("VIZARA_BACKUP_FUZZ_SEEDS")) WriteSeeds(*state, seeds);
  state->Memory = state->Session->OpenDirectory("Memory", "", false, false, true);
  state->Disk = state->Session->OpenDirectory("Disk", state->Paths.Database.string() + "/",
                                              false, false, false);
  Check(!state->Disk->ReadOnly && !state->Memory->ReadOnly, "a fuzz directory is read-only");
  BindHandlers(*state, *state->Memory);
  BindHandlers(*state, *state->Disk);
  state->PhysicalFiles = engine.Files().PhysicalFiles.size();
  state->MemoryFiles = engine.Files().MemoryFiles.size();
  return *state;
}

// Both directory locks are free again: taking and releasing them succeeds.
void CheckLocksFree(TDataDirectory& directory) {
  TDataDirectoryLocks& locks = *directory.DirectoryLocks;
  try {
    locks.TransLockDirectory();
    locks.WriteLockDirectory();
    locks.WriteUnlockDirectory();
    locks.TransUnlockDirectory();
  } catch (const EVIZARAEngineError&) {
    Check(false, "a directory lock was left held");
  }
}

// The restore's own scratch files (".tmp" while a table is extracted, ".old" for the
// files a restored table replaces) never outlive the restore, whatever happened.
bool IsScratchName(const std::string& name) {
  const std::string extension = fs::path(name).extension().string();
  return extension == ".tmp" || extension == ".old";
}

// Removes what a restore made in the database, and makes sure it made nothing
// anywhere else under the scratch root.
void CleanUp(FuzzState& state) {
  TDataEngine& engine = *state.Engine;
  TFileRegistry& files = engine.Files();
  // Memory: every file but the memory database's lock file.
  std::vector<std::string> names;
  files.LockMemoryFiles();
  for (const auto& file : files.MemoryFiles) names.push_back(file->FileName);
  files.UnlockMemoryFiles();
  for (const std::string& name : names) {
    if (name == engine.LockFileName) continue;
    Check(!IsScratchName(name), "a restore left a scratch file in memory");
    Check(files.DeleteFile(name, true) == 0, "a restored memory file is still in use");
  }
  // Disk: the database folder keeps only its lock file; besides it the root holds
  // only the backup file and the folder above the database.
  for (const auto& entry : fs::directory_iterator(state.Paths.Database)) {
    if (entry.path().filename() == engine.LockFileName) continue;
    Check(entry.is_regular_file(), "a restore made a folder in the database");
    Check(!IsScratchName(entry.path().filename().string()), "a restore left a scratch file");
    fs::remove(entry.path());
  }
  for (const auto& entry : fs::directory_iterator(state.Paths.Upper)) {
    Check(entry.path() == state.Paths.Database, "a restore wrote beside the database folder");
  }
  for (const auto& entry : fs::directory_iterator(state.Paths.Root)) {
    Check(entry.path() == state.Paths.Upper || entry.path() == state.Paths.BackupFile,
          "a restore wrote outside the database folder");
  }
  Check(files.PhysicalFiles.size() == state.PhysicalFiles, "a disk file was left open");
  Check(files.MemoryFiles.size() == state.MemoryFiles, "a memory file was left behind");
}

}  // namespace

// The state is made before libFuzzer reads its corpus, so that the seeds it writes
// are there to be read.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  State();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzState& state = State();
  if (size < 1 || size > kMaxInput) return 0;
  const uint8_t flags = data[0];
  std::vector<uint8_t> file;
  if ((flags & 1) == 0) {
    const TMD5Digest& signature = (flags & 2) != 0 ? state.Engine->DefaultSignatureDigest
                                                   : state.Engine->EngineSignatureDigest;
    file.assign(signature.begin(), signature.end());
  }
  file.insert(file.end(), data + 1, data + size);
  WriteWhole(state.Paths.BackupFile, file.data(), file.size());

  TDataDirectory& directory = (flags & 4) != 0 ? *state.Disk : *state.Memory;
  const std::string backupName = state.Paths.BackupFile.string();
  std::string description;
  double time = 0;
  std::vector<std::string> names;
  const bool described = directory.GetBackupInfo(backupName, description, time, names);
  Check(described || names.empty(), "a failed description kept table names");
  std::vector<std::string> wanted = names;
  if ((flags & 8) != 0) wanted = {"Orders"};
  if (!wanted.empty()) {
    directory.Restore(backupName, wanted, false, false);
    if ((flags & 16) != 0) directory.Restore(backupName, wanted, false, false);
  }
  CheckLocksFree(directory);
  CleanUp(state);
  return 0;
}
