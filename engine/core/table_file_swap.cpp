#include "engine/core/table_file_swap.h"

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/file_registry.h"
#include "platform/short_string.h"
#include "platform/system.h"

namespace vizara {

namespace {

std::mutex& FaultLock() {
  static std::mutex lock;
  return lock;
}

std::function<void(std::string_view)>& Fault() {
  static std::function<void(std::string_view)> fault;
  return fault;
}

void Inject(std::string_view step) {
  std::function<void(std::string_view)> fault;
  {
    std::lock_guard guard(FaultLock());
    fault = Fault();
  }
  if (fault) fault(step);
}

struct TRename {
  std::string From;
  std::string To;
};

class TSwapRun {
 public:
  explicit TSwapRun(TTableFileSwap& swap) : S(swap) {}

  void Rename(const std::string& from, const std::string& to, std::string_view step) {
    Inject(step);
    const int32_t result = S.Files->RenameFile(from, S.InMemory, to);
    if (result < 0) RaiseError(uint16_t(-result), {.Database = S.Database, .Table = from});
    Done.push_back({from, to});
  }

  // Back to where everything was, newest rename first; a rename that cannot be undone
  // does not stop the others.
  void Undo() {
    for (auto it = Done.rbegin(); it != Done.rend(); ++it) {
      try {
        S.Files->RenameFile(it->To, S.InMemory, it->From);
      } catch (...) {
      }
    }
    Done.clear();
  }

  bool Exists(const std::string& name) { return S.Files->FileExists(name, S.InMemory); }

  TTableFileSwap& S;
  std::vector<TRename> Done;
};

}  // namespace

void SetTableFileSwapFault(std::function<void(std::string_view step)> fault) {
  std::lock_guard guard(FaultLock());
  Fault() = std::move(fault);
}

std::string MakeScratchFileName(TFileRegistry& files, bool inMemory, std::string_view directory,
                                std::string_view extension) {
  static std::atomic<uint32_t> counter{0};
  const std::string prefix =
      std::string(directory) + "vz" + std::to_string(CurrentThreadId()) + "_";
  for (;;) {
    const std::string candidate = CutShort(
        prefix + std::to_string(counter.fetch_add(1)) + std::string(extension) + ".swp");
    if (!files.FileExists(candidate, inMemory)) return candidate;
  }
}

void TTableFileSwap::Run() {
  const TDataEngine& engine = *DataEngine();
  struct TKind {
    const std::string& Ordinary;
    const std::string& Backup;
  };
  auto backupOf = [this](std::size_t kind, const std::string& standard) -> const std::string& {
    return BackupExtensions[kind].empty() ? standard : BackupExtensions[kind];
  };
  const std::array<TKind, 3> kinds{{
      {engine.TableDataExtension, backupOf(0, engine.TableDataBackupExtension)},
      {engine.TableIndexExtension, backupOf(1, engine.TableIndexBackupExtension)},
      {engine.TableBlobExtension, backupOf(2, engine.TableBlobBackupExtension)},
  }};
  TSwapRun run(*this);
  std::vector<std::string> parked;
  try {
    // 1. The new files into the table's directory, under scratch names.
    std::array<std::string, 3> incoming;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      const std::string source =
          NamedNewFiles ? NewFiles[i] : CutShort(NewPath + NewName + kinds[i].Ordinary);
      if (source.empty() || !run.Exists(source)) continue;
      incoming[i] = MakeScratchFileName(*Files, InMemory, TablePath, kinds[i].Ordinary);
      run.Rename(source, incoming[i], "incoming");
    }
    // 2. The old files and older backups step aside.
    std::array<std::string, 3> oldParked;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      const std::string current = CutShort(TablePath + TableName + kinds[i].Ordinary);
      if (run.Exists(current)) {
        oldParked[i] = MakeScratchFileName(*Files, InMemory, TablePath, kinds[i].Ordinary);
        run.Rename(current, oldParked[i], "park");
      }
      const std::string backup = CutShort(TablePath + TableName + kinds[i].Backup);
      if (KeepBackup && run.Exists(backup)) {
        const std::string aside = MakeScratchFileName(*Files, InMemory, TablePath, kinds[i].Backup);
        run.Rename(backup, aside, "park backup");
        parked.push_back(aside);
      }
    }
    // 3. The new files take the table's names.
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      if (incoming[i].empty()) continue;
      run.Rename(incoming[i], CutShort(TablePath + TableName + kinds[i].Ordinary), "place");
    }
    // 4. The old files become the backup, or go.
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      if (oldParked[i].empty()) continue;
      if (KeepBackup) {
        run.Rename(oldParked[i], CutShort(TablePath + TableName + kinds[i].Backup), "backup");
      } else {
        parked.push_back(oldParked[i]);
      }
    }
    Inject("done");
  } catch (...) {
    run.Undo();
    throw;
  }
  // Everything is in place: what was parked is no longer anybody's.
  for (const std::string& name : parked) {
    Files->DeleteFile(name, InMemory);
  }
}

bool RecoverTableFileSwap(TFileRegistry&, bool, std::string_view, std::string_view,
                          std::string_view) {
  return false;
}

}  // namespace vizara
