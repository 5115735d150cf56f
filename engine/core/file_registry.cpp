/*
 * Keeps shared file objects in two lists sorted by name, one for disk and one for memory, and runs
 * create, open, close, rename and delete on them. Each of these takes the list's lock, looks for
 * the entry, refuses a conflicting use by its handle count, and then lets the file object do the
 * work. A disk object leaves the list with its last handle, while a memory object stays, because
 * its entry is what makes the file exist. The locks are recursive since the operations call
 * FindFile, which locks again.
 */
#include "engine/core/file_registry.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/memory_file.h"
#include "engine/core/pattern_match.h"
#include "engine/core/physical_file.h"
#include "engine/core/private_directory.h"
#include "platform/files.h"
#include "platform/locale.h"
#include "platform/private_folder.h"
#include "platform/short_string.h"
#include "platform/strings.h"
#include "platform/system.h"

namespace vizara {

namespace {

// The cast comes before the minus, so the negation is done in signed 32-bit arithmetic.
constexpr int32_t kNotFound = -static_cast<int32_t>(VIZARA_OSENOENT);
constexpr int32_t kInUse = -static_cast<int32_t>(VIZARA_OSEACCES);

}  // namespace

TFileRegistry::TFileRegistry() = default;

// The inner block releases the disk lock before the memory lock is taken, so the two are not held
// together. Handle counts are not looked at: pointers given out earlier die here.
TFileRegistry::~TFileRegistry() {
  {
    std::lock_guard guard(PhysicalLock);
    FreePhysicalFiles();
  }
  std::lock_guard guard(MemoryLock);
  FreeMemoryFiles();
}

// Popping from the back fixes the order of destruction, which clear() would leave open.
void TFileRegistry::FreePhysicalFiles() {
  while (!PhysicalFiles.empty()) PhysicalFiles.pop_back();
}

void TFileRegistry::FreeMemoryFiles() {
  while (!MemoryFiles.empty()) MemoryFiles.pop_back();
}

std::unique_ptr<TBaseFile> TFileRegistry::NewFile(std::string_view name, bool inMemory) {
  if (inMemory) return std::make_unique<TMemoryFile>(name);
  return std::make_unique<TPhysicalFile>(name);
}

// Relies on the list being ordered by CompareFileObjectName. On a miss, low is the first entry
// that sorts after the name: with A, C, E and a search for D, mid 1 moves low to 2, mid 2 moves
// high to 1, and index becomes 2. An empty list gives 0. The index holds only while the caller
// keeps the lock.
bool TFileRegistry::FindFile(std::string_view name, bool inMemory, int& index) {
  std::lock_guard guard(Lock(inMemory));
  auto& list = List(inMemory);
  int low = 0;
  int high = static_cast<int>(list.size()) - 1;
  while (low <= high) {
    int mid = (low + high) / 2;
    int c = CompareFileObjectName(list[static_cast<std::size_t>(mid)]->FileName, name);
    if (c < 0) {
      low = mid + 1;
    } else if (c > 0) {
      high = mid - 1;
    } else {
      index = mid;
      return true;
    }
  }
  index = low;
  return false;
}

// Takes no lock for its own reads, so the caller must hold it. The name search is the quick way;
// if it misses or lands on another object, the scan compares pointers.
int TFileRegistry::IndexOf(TBaseFile* file, bool inMemory) {
  if (file == nullptr) return -1;
  int index = 0;
  if (FindFile(file->FileName, inMemory, index) &&
      List(inMemory)[static_cast<std::size_t>(index)].get() == file)
    return index;
  auto& list = List(inMemory);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].get() == file) return static_cast<int>(i);
  }
  return -1;
}

bool TFileRegistry::FileExists(std::string_view name, bool inMemory) {
  std::lock_guard guard(Lock(inMemory));
  int index = 0;
  if (FindFile(name, inMemory, index)) return true;
  // A disk file that nobody here has open is not in the list, so the disk is asked too.
  return !inMemory && PhysicalFileExists(name);
}

std::string TFileRegistry::MakeTempFileName(std::string_view directory,
                                            std::string_view extension, bool inMemory) {
  // The per-user folder is shared by every process of the user, and what is left in a
  // folder under a claim goes with the next sweep once its process is gone: there the
  // names are the process's own, as the temporary tables' are.
  const bool userFolder = !inMemory && IsUserPrivateDirectory(directory);
  if (userFolder || (!inMemory && !HeldTempFolderToken(directory).empty())) {
    const std::string base =
        AppendPathDelim(directory) + TempTableNamePrefix(directory, userFolder);
    for (uint32_t tries = 0; tries <= 0xFFFF; ++tries) {
      std::string candidate =
          CheckShortName(base + std::to_string(NextTempTableNumber()) + std::string(extension));
      if (!FileExists(candidate, inMemory)) return candidate;
    }
    return std::string();
  }
  // Widening to 64 bits lets even the lowest 32-bit id be negated. An id of -1234567 gives the
  // prefix 12345; threads may share a prefix, and the existence check then moves the counter on.
  int64_t id = static_cast<int32_t>(CurrentThreadId());
  std::string prefix = std::to_string(id < 0 ? -id : id).substr(0, 5);
  std::string base = AppendPathDelim(directory) + prefix;
  for (uint32_t counter = 0; counter <= 0xFFFF; ++counter) {
    std::string candidate = CheckShortName(base + std::to_string(counter) + std::string(extension));
    if (!FileExists(candidate, inMemory)) return candidate;
  }
  // Every name of this prefix is taken: no name, so that a create fails visibly.
  return std::string();
}

void TFileRegistry::ListFiles(bool inMemory, std::string_view mask, bool keepExtensions,
                              std::vector<std::string>& list) {
  list.clear();
  if (!inMemory) {
    // The qualifier reaches the namespace's function; a plain call would find this member instead.
    vizara::ListFiles(list, mask, keepExtensions);
    return;
  }
  std::lock_guard guard(MemoryLock);
  for (const auto& file : MemoryFiles) {
    if (!MatchWildcard(file->FileName, mask, false, "", false)) continue;
    std::string name = ExtractFileName(file->FileName);
    if (!keepExtensions) name = StripFileExt(name, "");
    list.push_back(name);
  }
}

int32_t TFileRegistry::CreateFile(std::string_view name, bool inMemory, TBaseFile*& file,
                                  bool temporary, bool hidden) {
  std::lock_guard guard(Lock(inMemory));
  file = nullptr;
  int index = 0;
  if (FindFile(name, inMemory, index)) {
    TBaseFile* existing = List(inMemory)[static_cast<std::size_t>(index)].get();
    if (existing->HandleCount > 0) return kInUse;
    existing->Exclusive = true;
    existing->ReadOnly = false;
    existing->Temporary = temporary;
    existing->Hidden = hidden;
    int32_t result = existing->CreateNew();
    if (result > 0) file = existing;
    return result;
  }
  auto fresh = NewFile(name, inMemory);
  fresh->Exclusive = true;
  fresh->Temporary = temporary;
  fresh->Hidden = hidden;
  int32_t result = fresh->CreateNew();
  if (result > 0) {
    // The pointer is taken before the move empties fresh. The list owns the object and the caller
    // only borrows it.
    file = fresh.get();
    auto& list = List(inMemory);
    list.insert(list.begin() + index, std::move(fresh));
  }
  return result;
}

int32_t TFileRegistry::OpenFile(std::string_view name, bool inMemory, TBaseFile*& file,
                                bool& readOnlyOnDisk, bool& readOnly, bool exclusive,
                                bool temporary, bool hidden) {
  std::lock_guard guard(Lock(inMemory));
  file = nullptr;
  int index = 0;
  TBaseFile* target = nullptr;
  int32_t result = 0;
  if (FindFile(name, inMemory, index)) {
    target = List(inMemory)[static_cast<std::size_t>(index)].get();
    if (target->HandleCount > 0) {
      // Sharing needs both sides to agree: one exclusive holder or one exclusive request is enough
      // to refuse.
      if (target->Exclusive || exclusive) return kInUse;
      target->ReadOnly = readOnly;
    } else {
      target->Exclusive = exclusive;
      target->Temporary = temporary;
      target->Hidden = hidden;
      target->ReadOnly = readOnly;
    }
    result = target->Open();
    if (result <= 0) return result;
  } else {
    if (inMemory) return kNotFound;
    auto fresh = NewFile(name, inMemory);
    fresh->Exclusive = exclusive;
    fresh->Temporary = temporary;
    fresh->Hidden = hidden;
    fresh->ReadOnly = readOnly;
    result = fresh->Open();
    // Returning here destroys the new object, so one that failed to open never enters the list.
    if (result <= 0) return result;
    target = fresh.get();
    auto& list = List(inMemory);
    list.insert(list.begin() + index, std::move(fresh));
  }
  file = target;
  readOnly = target->ReadOnly;
  readOnlyOnDisk = target->ReadOnlyOnDisk;
  return result;
}

int32_t TFileRegistry::CloseFile(TBaseFile* file, bool inMemory, int32_t handle) {
  std::lock_guard guard(Lock(inMemory));
  int index = IndexOf(file, inMemory);
  if (index < 0 || file->HandleCount <= 0) return kNotFound;
  file->Close(handle);
  if (file->HandleCount > 0) return 0;
  auto& list = List(inMemory);
  // Delete must run before erase, which destroys the object.
  if (file->Temporary) {
    file->Delete();
    list.erase(list.begin() + index);
  } else if (!inMemory) {
    list.erase(list.begin() + index);
  }
  return 0;
}

int32_t TFileRegistry::RenameFile(std::string_view oldName, bool inMemory,
                                  std::string_view newName) {
  std::lock_guard guard(Lock(inMemory));
  int index = 0;
  if (FindFile(newName, inMemory, index)) return kInUse;
  if (FindFile(oldName, inMemory, index)) {
    auto& list = List(inMemory);
    TBaseFile* file = list[static_cast<std::size_t>(index)].get();
    if (file->HandleCount > 0) return kInUse;
    int32_t result = file->Rename(newName);
    if (result < 0) return result;
    // The new name may sort elsewhere, so the entry is taken out and put back. Renaming A to D in
    // A, C, E leaves C, E, finds index 1 and gives C, D, E. The erase must precede the search,
    // because the moved-from slot is null and FindFile would dereference it.
    auto moved = std::move(list[static_cast<std::size_t>(index)]);
    list.erase(list.begin() + index);
    FindFile(moved->FileName, inMemory, index);
    list.insert(list.begin() + index, std::move(moved));
    return 0;
  }
  if (inMemory) return kNotFound;
  // An unlisted disk file is renamed through a temporary object that never joins the list; the
  // lock still keeps OpenFile from listing the name meanwhile.
  TPhysicalFile transient(oldName);
  return transient.Rename(newName);
}

int32_t TFileRegistry::DeleteFile(std::string_view name, bool inMemory) {
  std::lock_guard guard(Lock(inMemory));
  int index = 0;
  if (FindFile(name, inMemory, index)) {
    auto& list = List(inMemory);
    TBaseFile* file = list[static_cast<std::size_t>(index)].get();
    if (file->HandleCount > 0) return kInUse;
    int32_t result = file->Delete();
    // The entry goes even if Delete reported an error, which the caller still receives.
    list.erase(list.begin() + index);
    return result;
  }
  if (inMemory) return kNotFound;
  TPhysicalFile transient(name);
  return transient.Delete();
}

// One registry per process, as there is one engine object per process; the engine
// object reaches it through here and frees its objects at shut-down.
TFileRegistry& EngineFileRegistry() {
  static TFileRegistry registry;
  return registry;
}

}  // namespace vizara
