#include "engine/core/table_file_swap.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/fault_hook.h"
#include "engine/core/engine_file.h"
#include "engine/core/error_codes.h"
#include "engine/core/file_registry.h"
#include "engine/core/md5.h"
#include "platform/byte_codec.h"
#include "platform/files.h"
#include "platform/locale.h"
#include "platform/short_string.h"
#include "platform/strings.h"
#include "platform/system.h"

namespace vizara {

namespace {

TFaultHook& Faults() {
  static TFaultHook hook;
  return hook;
}

void Inject(std::string_view step) { Faults().Inject(step); }

// ---------------------------------------------------------------------------------
// The plan: every rename in the order the swap makes them, then the parked files it
// deletes.

constexpr std::string_view kIncoming = "incoming";
constexpr std::string_view kPlace = "place";
constexpr std::string_view kDelete = "delete";

struct TSwapStep {
  std::string Step;
  std::string From;
  std::string To;  // empty: From is deleted
  bool IsRename() const { return !To.empty(); }
};

using TSwapPlan = std::vector<TSwapStep>;

// ---------------------------------------------------------------------------------
// The log: "<table>.swl" beside the table's files.
//
//   signature "VZSWAPL1"         8 bytes
//   step count                   u16
//   each step: name (u8 length + bytes), from and to (u16 length + bytes each; to is
//              empty for a delete); a name in the table's directory is stored without
//              the directory, so that a moved database still finds its files
//   MD5 digest of all of the above
//
// Its writer holds it open (the create's exclusive open) and keeps a byte-range lock
// on its first byte until it is gone; both die with the writer's process.

constexpr std::string_view kLogExtension = ".swl";
constexpr std::string_view kLogSignature = "VZSWAPL1";
constexpr int64_t kLogLockOffset = 0;
constexpr int64_t kLogLockLength = 1;
constexpr int64_t kLogMaxSize = 1 << 20;

std::string LogName(std::string_view tablePath, std::string_view tableName) {
  return CutShort(std::string(tablePath) + std::string(tableName) + std::string(kLogExtension));
}

// The bare name of the one file in the directory that is `name` but for letter case;
// none when no file or more than one matches.
std::optional<std::string> StoredFileName(std::string_view directory, std::string_view name) {
  const std::string found = ResolveOSFileName(std::string(directory) + std::string(name));
  std::string stored;
  if (!UTF8ToAnsi(found.substr(found.rfind('/') + 1), stored)) return std::nullopt;
  if (stored.size() != name.size() || CompareShortText(stored, name) != 0) return std::nullopt;
  return stored;
}

// The text's length (one or two bytes, low byte first), then its bytes.
void PutText(std::vector<uint8_t>& out, std::string_view text, int lengthBytes) {
  out.push_back(uint8_t(text.size()));
  if (lengthBytes == 2) out.push_back(uint8_t(text.size() >> 8));
  out.insert(out.end(), text.begin(), text.end());
}

// A name in the directory itself without the directory; any other name whole.
std::string Relative(std::string_view name, std::string_view directory) {
  if (name.substr(0, directory.size()) != directory) return std::string(name);
  const std::string_view rest = name.substr(directory.size());
  if (rest.find_first_of("/\\") != std::string_view::npos) return std::string(name);
  return std::string(rest);
}

std::string Absolute(std::string_view name, std::string_view directory) {
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos) return std::string(name);
  return CutShort(std::string(directory) + std::string(name));
}

std::vector<uint8_t> EncodeLog(const TSwapPlan& plan, std::string_view directory) {
  std::vector<uint8_t> out(kLogSignature.begin(), kLogSignature.end());
  out.push_back(uint8_t(plan.size()));
  out.push_back(uint8_t(plan.size() >> 8));
  for (const TSwapStep& step : plan) {
    PutText(out, step.Step, 1);
    PutText(out, Relative(step.From, directory), 2);
    PutText(out, Relative(step.To, directory), 2);
  }
  TMD5Digest digest;
  MD5DigestBuffer(out.data(), out.size(), digest);
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

// The plan of a whole log; none when it is cut short or damaged.
std::optional<TSwapPlan> DecodeLog(const std::vector<uint8_t>& in, std::string_view directory) {
  const std::size_t minimum = kLogSignature.size() + 2 + kMD5DigestSize;
  if (in.size() < minimum || std::string_view(reinterpret_cast<const char*>(in.data()),
                                              kLogSignature.size()) != kLogSignature) {
    return std::nullopt;
  }
  const std::size_t body = in.size() - kMD5DigestSize;
  TMD5Digest digest;
  MD5DigestBuffer(in.data(), body, digest);
  if (!std::equal(digest.begin(), digest.end(), in.begin() + std::ptrdiff_t(body))) {
    return std::nullopt;
  }
  std::size_t at = kLogSignature.size();
  auto text = [&](int lengthBytes, std::string& value) {
    if (at + std::size_t(lengthBytes) > body) return false;
    const std::size_t length = lengthBytes == 1 ? in[at] : GetU16(in.data() + at);
    at += std::size_t(lengthBytes);
    if (at + length > body) return false;
    value.assign(reinterpret_cast<const char*>(in.data() + at), length);
    at += length;
    return true;
  };
  const uint16_t count = GetU16(in.data() + at);
  at += 2;
  TSwapPlan plan(count);
  for (TSwapStep& step : plan) {
    if (!text(1, step.Step) || !text(2, step.From) || !text(2, step.To)) return std::nullopt;
    step.From = Absolute(step.From, directory);
    step.To = Absolute(step.To, directory);
  }
  if (at != body) return std::nullopt;
  return plan;
}

class TSwapLog {
 public:
  TSwapLog(TFileRegistry& files, std::string name) : File(&files) {
    File.FileName = std::move(name);
  }

  // Written whole and synced, and held, before the first rename.
  void Write(const TSwapPlan& plan, std::string_view directory, const std::string& database) {
    File.CreateNew();
    try {
      if (!File.LockRegion(true, kLogLockOffset, kLogLockLength)) {
        RaiseError(VIZARA_WRITELOCK, {.Database = database, .Table = File.FileName});
      }
      const std::vector<uint8_t> image = EncodeLog(plan, directory);
      File.Seek(kSeekFromStart, 0);
      File.Write(image.data(), int32_t(image.size()));
      File.Flush();
      // The log's name too must outlast a power cut before any rename.
      if (!FlushFileDirectory(File.FileName)) {
        RaiseError(VIZARA_WRITEERR, {.Database = database, .Table = File.FileName});
      }
    } catch (...) {
      Finish(true);
      throw;
    }
  }

  // False while another process or thread holds the log: its swap is running.
  bool Seize() {
    File.Exclusive = true;
    try {
      File.Open();
    } catch (const EVIZARAEngineError&) {
      return false;
    }
    if (!File.LockRegion(true, kLogLockOffset, kLogLockLength)) {
      File.Close();
      return false;
    }
    return true;
  }

  std::optional<TSwapPlan> Read(std::string_view directory) {
    const int64_t size = File.GetSize();
    if (size <= 0 || size > kLogMaxSize) return std::nullopt;
    std::vector<uint8_t> image(std::size_t(size), 0);
    File.Seek(kSeekFromStart, 0);
    if (File.Read(image.data(), int32_t(size), true) != int32_t(size)) return std::nullopt;
    return DecodeLog(image, directory);
  }

  // Lets go of the log: removed when its swap is settled, else left (closed, so no
  // longer held) for whoever next opens the table to settle it.
  void Finish(bool remove) {
    if (!File.Opened) return;
    File.Close();
    if (remove) File.Registry().DeleteFile(File.FileName, false);
  }

 private:
  TEngineFile File;
};

// ---------------------------------------------------------------------------------
// Settling a dead writer's swap

class TSwapRecovery {
 public:
  TSwapRecovery(TFileRegistry& files, const TSwapPlan& plan, std::string_view logName,
                std::string_view database)
      : Files(files), Plan(plan), Log(logName), Database(database) {
    while (Renames < Plan.size() && Plan[Renames].IsRename()) ++Renames;
    Placed = Renames;
    for (std::size_t i = 0; i < Renames; ++i) {
      if (Plan[i].Step == kPlace) Placed = i + 1;
    }
  }

  // True when the log may go: the files are the old or the new table again, or they
  // are not what the log describes (then nothing is touched).
  bool Settle() {
    DropCutCopies();
    const std::optional<std::size_t> done = RenamesDone();
    if (!done) return true;
    if (*done >= Placed) {
      for (std::size_t i = *done; i < Renames; ++i) Move(Plan[i].From, Plan[i].To);
      // The renames are durable before anything they replaced is deleted.
      bool clean = FlushFileDirectory(Log);
      for (std::size_t i = Renames; clean && i < Plan.size(); ++i) {
        if (!Exists(Plan[i].From)) continue;
        Changed = true;
        clean = Files.DeleteFile(Plan[i].From, false) >= 0;
      }
      return clean;
    }
    for (std::size_t i = *done; i-- > 0;) {
      const TSwapStep& step = Plan[i];
      if (step.Step != kIncoming) {
        Move(step.To, step.From);
      } else {
        // A new file is its dead writer's work, under the scratch name its one rename
        // gave it: nobody else's, and nobody will finish it now. Sent back, it would lie
        // in the work folder until a sweep, or for good where none runs.
        Files.DeleteFile(step.To, false);
      }
      Changed = true;
    }
    return true;
  }

  bool Changed = false;

 private:
  bool Exists(const std::string& name) { return Files.FileExists(name, false); }

  void Move(const std::string& from, const std::string& to) {
    const int32_t result = Files.RenameFile(from, false, to);
    if (result < 0) RaiseError(uint16_t(-result), {.Database = Database, .Table = from});
    Changed = true;
  }

  // A file brought in from another file system is copied before its source goes: a
  // death in between leaves both, and the copy in the table's directory is the one
  // that may be short.
  void DropCutCopies() {
    for (std::size_t i = 0; i < Renames; ++i) {
      const TSwapStep& step = Plan[i];
      if (step.Step == kIncoming && Exists(step.From) && Exists(step.To)) {
        Files.DeleteFile(step.To, false);
        Changed = true;
      }
    }
  }

  // The swap makes its renames one after the other, so the files are as some number
  // of them left them: the number whose outcome is exactly what exists. After the
  // last rename the parked files may be deleted or not. None: the files are not what
  // the log describes.
  //
  // Where a new file came from is not asked: its scratch name, made for its one
  // rename, tells whether the rename was made, while its first name lies in its
  // writer's work folder, whose sweep takes what the writer left there, and which a
  // process of a later writer's id may use again.
  std::optional<std::size_t> RenamesDone() {
    std::map<std::string, bool> expected;  // every name, as no rename left it
    std::set<std::string> sources;
    for (const TSwapStep& step : Plan) {
      expected.emplace(step.From, true);
      if (step.IsRename()) expected.emplace(step.To, false);
      if (step.Step == kIncoming) sources.insert(step.From);
    }
    std::map<std::string, bool> actual;
    for (const auto& [name, present] : expected) actual[name] = Exists(name);
    for (std::size_t done = 0;; ++done) {
      bool same = true;
      for (const auto& [name, present] : expected) {
        if (sources.count(name) != 0) continue;
        if (done == Renames && IsDeleted(name)) continue;
        if (actual[name] != present) same = false;
      }
      if (same) return done;
      if (done == Renames) return std::nullopt;
      expected[Plan[done].From] = false;
      expected[Plan[done].To] = true;
    }
  }

  bool IsDeleted(const std::string& name) const {
    for (std::size_t i = Renames; i < Plan.size(); ++i) {
      if (Plan[i].From == name) return true;
    }
    return false;
  }

  TFileRegistry& Files;
  const TSwapPlan& Plan;
  std::string Log;  // the log's name, in the table's directory
  std::string Database;
  std::size_t Renames = 0;
  // The number of renames after which every new file has the table's name.
  std::size_t Placed = 0;
};

}  // namespace

void SetTableFileSwapFault(std::function<void(std::string_view step)> fault) {
  Faults().Set(std::move(fault));
}

std::string MakeScratchFileName(TFileRegistry& files, bool inMemory, std::string_view directory,
                                std::string_view extension) {
  static std::atomic<uint32_t> counter{0};
  const std::string prefix =
      std::string(directory) + "vz" + std::to_string(CurrentThreadId()) + "s";
  for (;;) {
    const std::string candidate =
        CutShort(prefix + std::to_string(counter.fetch_add(1)) + std::string(extension) + ".swp");
    if (!files.FileExists(candidate, inMemory)) return candidate;
  }
}

namespace {

TSwapPlan PlanSwap(const TTableFileSwap& s) {
  const TDataEngine& engine = *DataEngine();
  struct TKind {
    const std::string& Ordinary;
    const std::string& Backup;
  };
  auto backupOf = [&s](std::size_t kind, const std::string& standard) -> const std::string& {
    return s.BackupExtensions[kind].empty() ? standard : s.BackupExtensions[kind];
  };
  const std::array<TKind, 3> kinds{{
      {engine.TableDataExtension, backupOf(0, engine.TableDataBackupExtension)},
      {engine.TableIndexExtension, backupOf(1, engine.TableIndexBackupExtension)},
      {engine.TableBlobExtension, backupOf(2, engine.TableBlobBackupExtension)},
  }};
  auto exists = [&s](const std::string& name) { return s.Files->FileExists(name, s.InMemory); };
  auto scratch = [&s](const std::string& extension) {
    return MakeScratchFileName(*s.Files, s.InMemory, s.TablePath, extension);
  };
  auto own = [&s](const std::string& extension) {
    return CutShort(s.TablePath + s.TableName + extension);
  };
  auto backup = [&s](const std::string& extension) {
    return s.BackupName.empty() ? CutShort(s.TablePath + s.TableName + extension)
                                : CutShort(s.BackupPath + s.BackupName + extension);
  };
  TSwapPlan plan;
  std::vector<std::string> parked;
  // 1. The new files into the table's directory, under scratch names.
  std::array<std::string, 3> incoming;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const std::string source =
        s.NamedNewFiles ? s.NewFiles[i] : CutShort(s.NewPath + s.NewName + kinds[i].Ordinary);
    if (source.empty() || !exists(source)) continue;
    incoming[i] = scratch(kinds[i].Ordinary);
    plan.push_back({std::string(kIncoming), source, incoming[i]});
  }
  // 2. The old files and older backups step aside.
  std::array<std::string, 3> oldParked;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (exists(own(kinds[i].Ordinary))) {
      oldParked[i] = scratch(kinds[i].Ordinary);
      plan.push_back({"park", own(kinds[i].Ordinary), oldParked[i]});
    }
    if (s.KeepBackup && exists(backup(kinds[i].Backup))) {
      parked.push_back(scratch(kinds[i].Backup));
      plan.push_back({"park backup", backup(kinds[i].Backup), parked.back()});
    }
  }
  // 3. The new files take the table's names, the data file's last: a table whose data
  // file shows is whole, and a recovery finishes its swap rather than undoing it.
  for (const std::size_t i : {std::size_t(1), std::size_t(2), std::size_t(0)}) {
    if (incoming[i].empty()) continue;
    plan.push_back({std::string(kPlace), incoming[i], own(kinds[i].Ordinary)});
  }
  // 4. The old files become the backup, or go.
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (oldParked[i].empty()) continue;
    if (s.KeepBackup) {
      plan.push_back({"backup", oldParked[i], backup(kinds[i].Backup)});
    } else {
      parked.push_back(oldParked[i]);
    }
  }
  for (const std::string& name : parked) plan.push_back({std::string(kDelete), name, ""});
  return plan;
}

}  // namespace

namespace {

// Makes the plan's renames under its log, then deletes what it parks (see
// TTableFileSwap for what a failure or a death leaves).
void RunPlan(TFileRegistry& files, bool inMemory, bool logged, const TSwapPlan& plan,
             const std::string& path, const std::string& logName, const std::string& database) {
  TSwapLog log(files, logName);
  if (logged) log.Write(plan, path, database);

  std::size_t done = 0;
  try {
    for (; done < plan.size() && plan[done].IsRename(); ++done) {
      const TSwapStep& step = plan[done];
      Inject(step.Step);
      const int32_t result = files.RenameFile(step.From, inMemory, step.To);
      if (result < 0) RaiseError(uint16_t(-result), {.Database = database, .Table = step.From});
    }
    Inject("done");
  } catch (...) {
    // Back to where everything was, newest rename first. A rename that cannot be
    // undone stops the undoing, so that the files stay as a number of the planned
    // renames left them and the log can settle them later.
    bool undone = true;
    while (undone && done > 0) {
      --done;
      undone = files.RenameFile(plan[done].To, inMemory, plan[done].From) >= 0;
    }
    log.Finish(undone);
    throw;
  }
  // Everything is in place: what was parked is no longer anybody's, once the renames
  // are durable. A file that cannot go keeps the log, so that the next opening of the
  // table deletes it.
  bool clean = inMemory || FlushFileDirectory(logName);
  for (std::size_t i = done; clean && i < plan.size(); ++i) {
    try {
      Inject(kDelete);
      clean = files.DeleteFile(plan[i].From, inMemory) >= 0;
    } catch (...) {
      clean = false;
    }
  }
  log.Finish(clean);
}

}  // namespace

std::string StoredTableFileName(std::string_view tablePath, std::string_view tableName) {
  const std::string extension = DataEngine()->TableDataExtension;
  const std::optional<std::string> stored =
      StoredFileName(tablePath, std::string(tableName) + extension);
  return stored ? stored->substr(0, tableName.size()) : std::string(tableName);
}

void TTableFileSwap::Run() {
  if (!InMemory) {
    // The log and the table's own names are spelled as the data file is on disk,
    // whatever spelling the caller was given: that is where a recovery looks.
    TableName = StoredTableFileName(TablePath, TableName);
    // A swap of this table that a dead process left is settled before a new one starts.
    RecoverTableFileSwap(*Files, false, TablePath, TableName, Database);
  }
  // Memory files die with their process, and so would a log of them.
  RunPlan(*Files, InMemory, !InMemory, PlanSwap(*this), TablePath, LogName(TablePath, TableName),
          Database);
}

void TTableFileRename::Run() {
  if (!InMemory) {
    // Spelled as the data file is on disk, for the recovery to find the log (see
    // TTableFileSwap::Run).
    TableName = StoredTableFileName(TablePath, TableName);
    // A swap or a rename of this table that a dead process left is settled first.
    RecoverTableFileSwap(*Files, false, TablePath, TableName, Database);
  }
  const TDataEngine& engine = *DataEngine();
  TSwapPlan plan;
  // The data file last: the table is there under its new name only once it is whole.
  for (const std::string* extension : {&engine.TableIndexExtension, &engine.TableBlobExtension,
                                       &engine.TableDataExtension}) {
    const std::string from = CutShort(TablePath + TableName + *extension);
    if (!Files->FileExists(from, InMemory)) continue;
    plan.push_back({"rename", from, CutShort(NewPath + NewName + *extension)});
  }
  // A new name that differs in case only finds the same files: the table opens under
  // either name after any number of the renames, and a log would be one that only
  // the old spelling finds.
  const bool caseOnly = TablePath == NewPath && CompareTableName(TableName, NewName) == 0;
  RunPlan(*Files, InMemory, !InMemory && !caseOnly, plan, TablePath, LogName(TablePath, TableName),
          Database);
}

void TTableFileReplace::Run() {
  if (!InMemory) {
    TableName = StoredTableFileName(TablePath, TableName);
    RecoverTableFileSwap(*Files, false, TablePath, TableName, Database);
  }
  // The extension (and so the name) of a scratch file tells its kind to whoever looks.
  const std::string extension(ExtractFileExt(Target));
  const std::string incoming = MakeScratchFileName(*Files, InMemory, TablePath, extension);
  TSwapPlan plan;
  plan.push_back({std::string(kIncoming), NewFile, incoming});
  std::string parked;
  if (Files->FileExists(Target, InMemory)) {
    parked = MakeScratchFileName(*Files, InMemory, TablePath, extension);
    plan.push_back({"park backup", Target, parked});
  }
  plan.push_back({std::string(kPlace), incoming, Target});
  if (!parked.empty()) plan.push_back({std::string(kDelete), parked, ""});
  RunPlan(*Files, InMemory, !InMemory, plan, TablePath, LogName(TablePath, TableName), Database);
}

bool RecoverTableFileSwap(TFileRegistry& files, bool inMemory, std::string_view tablePath,
                          std::string_view tableName, std::string_view database) {
  if (inMemory) return false;
  std::string logName = LogName(tablePath, tableName);
  if (GetExactFileSize(logName) < 0) {
    // The log is spelled as the data file was when the swap began. A data file under
    // exactly this spelling says the log would be too: one look, as for most tables.
    // Otherwise the name was spelled in another case, or the data file is away in the
    // middle of the swap; the one log that matches without regard to case is then
    // this table's, which no spelling of its name may miss.
    if (GetExactFileSize(CutShort(std::string(tablePath) + std::string(tableName) +
                                  DataEngine()->TableDataExtension)) >= 0) {
      return false;
    }
    const std::optional<std::string> stored =
        StoredFileName(tablePath, std::string(tableName) + std::string(kLogExtension));
    if (!stored) return false;
    logName = CutShort(std::string(tablePath) + *stored);
    if (GetExactFileSize(logName) < 0) return false;
  }
  TSwapLog log(files, logName);
  if (!log.Seize()) return false;
  // A log that does not read whole was cut short while it was written, before
  // the first rename: there is nothing to settle.
  const std::optional<TSwapPlan> plan = log.Read(tablePath);
  bool changed = false;
  if (plan) {
    TSwapRecovery recovery(files, *plan, logName, database);
    const bool settled = recovery.Settle();  // a failed rename raises; the log stays
    changed = recovery.Changed;
    log.Finish(settled);
  } else {
    log.Finish(true);
  }
  return changed;
}

}  // namespace vizara
