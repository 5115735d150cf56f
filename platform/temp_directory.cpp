// The process's private folder for temporary files, "vizara-XXXXXX" under $TMPDIR (when
// absolute) or /tmp, mode 0700.
//
// The folder holds a claim: "owner.lock", created exclusively and locked (flock) as
// long as the process lives; the kernel lets the lock go when the process ends,
// however it ends (a forked child shares it while it lives). A normal exit removes the
// folder whole. The first use in a process sweeps the folders of processes that are
// gone: only a real folder of this user, named as these are, whose claim nobody holds.
// The sweeper locks the claim before anything in the folder goes, and a process that
// finds its new claim taken away makes another folder. A folder without a claim that
// holds anything (left by a process that kept none) is left alone; an empty one goes:
// its maker died before its claim was in, or its owner while it removed it (the claim
// goes before the folder), and a maker whose folder goes before its claim is in makes
// another. Nothing is followed through a link, either to reach a folder or inside one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/locale.h"
#include "platform/os_error.h"
#include "platform/private_folder.h"
#include "platform/short_string.h"
#include "platform/system.h"

namespace vizara {
namespace {

constexpr std::string_view kFolderStart = "vizara-";
constexpr std::size_t kFolderNameSize = 13;  // "vizara-XXXXXX"
constexpr char kClaimName[] = "owner.lock";
// How deep a sweep goes into folders that were made inside a temporary folder.
constexpr int kMaxDepth = 16;

std::mutex gTempMutex;
std::string gTempDirectory;
pid_t gTempOwner = 0;
int gClaim = -1;

// Names from the operating system as engine text.
std::string EngineTextOf(const std::string& utf8) {
  std::string text;
  UTF8ToAnsi(utf8, text);
  return text;
}

int OpenAt(int folder, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = openat(folder, name, flags | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The descriptor still is what the folder names so.
bool StillNamed(int fd, int folder, const char* name) {
  struct stat held{};
  struct stat named{};
  return fstat(fd, &held) == 0 && fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::vector<std::string> Entries(int folder) {
  std::vector<std::string> names;
  const int copy = dup(folder);
  if (copy < 0) return names;
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    close(copy);
    return names;
  }
  rewinddir(dir);
  while (dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(dir);
  return names;
}

// Deletes what the folder holds but the claim: links themselves, never what they
// name; folders emptied first.
void EmptyFolder(int folder, int depth) {
  for (const std::string& name : Entries(folder)) {
    if (depth == 0 && name == kClaimName) continue;
    struct stat st{};
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      unlinkat(folder, name.c_str(), 0);
      continue;
    }
    if (depth >= kMaxDepth) continue;
    const int inner = OpenAt(folder, name.c_str(), O_RDONLY | O_DIRECTORY);
    if (inner < 0) continue;
    EmptyFolder(inner, depth + 1);
    close(inner);
    unlinkat(folder, name.c_str(), AT_REMOVEDIR);
  }
}

// Removes the folder of the claim the caller holds.
void RemoveClaimed(int parent, const char* name, int folder) {
  EmptyFolder(folder, 0);
  unlinkat(folder, kClaimName, 0);
  unlinkat(parent, name, AT_REMOVEDIR);
}

bool IsFolderName(std::string_view name) {
  if (name.size() != kFolderNameSize || name.substr(0, kFolderStart.size()) != kFolderStart)
    return false;
  for (const char c : name.substr(kFolderStart.size())) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

void SweepGoneFolders(const std::string& base) {
  const int parent = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return;
  for (const std::string& name : Entries(parent)) {
    if (!IsFolderName(name)) continue;
    const int folder = OpenAt(parent, name.c_str(), O_RDONLY | O_DIRECTORY);
    if (folder < 0) continue;
    struct stat st{};
    if (fstat(folder, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) {
      const int claim = OpenAt(folder, kClaimName, O_RDONLY);
      if (claim >= 0) {
        // A claim anyone holds, this process included, belongs to a living process.
        if (LockClaimNow(claim) && StillNamed(claim, folder, kClaimName) &&
            StillNamed(folder, parent, name.c_str())) {
          RemoveClaimed(parent, name.c_str(), folder);
        }
        close(claim);
      } else if (errno == ENOENT && StillNamed(folder, parent, name.c_str())) {
        // Only an empty folder is removed.
        unlinkat(parent, name.c_str(), AT_REMOVEDIR);
      }
    }
    close(folder);
  }
  close(parent);
}

// Makes the folder and takes its claim; the folder's path, "" when it cannot be made.
std::string MakeClaimedFolder(const std::string& base) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string path = base + "/" + std::string(kFolderStart) + "XXXXXX";
    if (mkdtemp(path.data()) == nullptr) {
      SetLastOSErrorFromErrno(errno);
      return {};
    }
    chmod(path.c_str(), 0700);
    const int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) continue;
    const int claim = OpenAt(folder, kClaimName, O_RDWR | O_CREAT | O_EXCL, 0600);
    // A sweeper that took the claim before this process locked it removes the folder.
    const bool held = claim >= 0 && LockClaimNow(claim) && StillNamed(claim, folder, kClaimName);
    close(folder);
    if (held) {
      gClaim = claim;
      return path;
    }
    if (claim >= 0) close(claim);
  }
  SetLastOSError(kOSAccessDenied);
  return {};
}

void RemoveTempDirectory() {
  std::lock_guard<std::mutex> lock(gTempMutex);
  // Only the process that made it: a forked child that exits leaves its parent's.
  if (gTempDirectory.empty() || gTempOwner != getpid()) return;
  const std::size_t slash = gTempDirectory.rfind('/');
  const std::string base = slash == 0 ? std::string("/") : gTempDirectory.substr(0, slash);
  const std::string name = gTempDirectory.substr(slash + 1);
  const int parent = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent >= 0) {
    const int folder = OpenAt(parent, name.c_str(), O_RDONLY | O_DIRECTORY);
    if (folder >= 0) {
      RemoveClaimed(parent, name.c_str(), folder);
      close(folder);
    }
    close(parent);
  }
  if (gClaim >= 0) close(gClaim);
  gClaim = -1;
  gTempDirectory.clear();
}

}  // namespace

std::string GetTempDirectory() {
  std::lock_guard<std::mutex> lock(gTempMutex);
  if (!gTempDirectory.empty() && gTempOwner == getpid())
    return CutShort(EngineTextOf(gTempDirectory + "/"));
  // Inherited through a fork: the parent's claim stays with the parent's descriptor.
  if (gClaim >= 0) close(gClaim);
  gClaim = -1;
  std::string base = "/tmp";
  if (const char* env = std::getenv("TMPDIR"); env != nullptr && env[0] == '/') base = env;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  SweepGoneFolders(base);
  const std::string path = MakeClaimedFolder(base);
  if (path.empty()) return {};
  const bool first = gTempOwner == 0;
  gTempDirectory = path;
  gTempOwner = getpid();
  if (first) std::atexit(RemoveTempDirectory);
  return CutShort(EngineTextOf(gTempDirectory + "/"));
}

}  // namespace vizara
