#include "platform/private_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "platform/locale.h"
#include "platform/strings.h"

namespace vizara {

namespace {

constexpr std::string_view kNameStart = "vz";
constexpr std::string_view kLockExtension = ".lock";

// The folder as the operating system names it, without a trailing "/".
std::string OSFolder(std::string_view folder) {
  std::string path = AnsiToUTF8(folder);
  std::replace(path.begin(), path.end(), kPathDelim, kAltPathDelim);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

int OpenNoFollow(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The descriptor still names the file at the path: nobody took the name away between
// the open and the lock.
bool StillNamed(int fd, const std::string& path) {
  struct stat held{};
  struct stat named{};
  return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::vector<std::string> FolderEntries(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.substr(0, kNameStart.size()) == kNameStart) names.emplace_back(name);
  }
  closedir(dir);
  return names;
}

bool IsTokenText(std::string_view token) {
  if (token.empty() || token.front() == '-' || token.back() == '-') return false;
  return std::all_of(token.begin(), token.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

// The token of a lock file's name, "" for any other name.
std::string LockToken(std::string_view name) {
  if (name.size() <= kNameStart.size() + kLockExtension.size()) return {};
  if (name.substr(name.size() - kLockExtension.size()) != kLockExtension) return {};
  const std::string_view token = name.substr(
      kNameStart.size(), name.size() - kNameStart.size() - kLockExtension.size());
  return IsTokenText(token) ? std::string(token) : std::string();
}

std::string LockPath(const std::string& folder, const std::string& token) {
  return folder + "/" + std::string(kNameStart) + token + std::string(kLockExtension);
}

// Deletes the file unless someone has it open; folders are left alone.
bool DeleteUnused(const std::string& path) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (!S_ISREG(st.st_mode)) return unlink(path.c_str()) == 0;
  const int fd = OpenNoFollow(path, O_RDONLY);
  if (fd < 0) return false;
  const bool deleted = LockClaimNow(fd) && StillNamed(fd, path) && unlink(path.c_str()) == 0;
  close(fd);
  return deleted;
}

// The files of a token whose lock the caller holds.
int32_t DeleteTokenFiles(const std::string& folder, const std::string& token) {
  const std::string prefix = TempNamePrefix(token);
  int32_t deleted = 0;
  for (const std::string& name : FolderEntries(folder)) {
    if (name.compare(0, prefix.size(), prefix) == 0 && DeleteUnused(folder + "/" + name)) {
      ++deleted;
    }
  }
  return deleted;
}

int32_t Sweep(const std::string& folder) {
  int32_t deleted = 0;
  for (const std::string& name : FolderEntries(folder)) {
    const std::string token = LockToken(name);
    if (token.empty()) continue;
    const std::string path = folder + "/" + name;
    const int fd = OpenNoFollow(path, O_RDONLY);
    if (fd < 0) continue;
    // A lock anyone holds, this process included, belongs to a living process.
    if (LockClaimNow(fd) && StillNamed(fd, path)) {
      deleted += DeleteTokenFiles(folder, token);
      if (unlink(path.c_str()) == 0) ++deleted;
    }
    close(fd);
  }
  return deleted;
}

enum class TClaimResult { kClaimed, kHeld, kFailed };

TClaimResult TryClaim(const std::string& folder, const std::string& token, int& heldFd) {
  const std::string path = LockPath(folder, token);
  for (int attempt = 0; attempt < 8; ++attempt) {
    bool created = true;
    int fd = OpenNoFollow(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST) {
      created = false;
      fd = OpenNoFollow(path, O_RDWR);
      if (fd < 0 && errno == ENOENT) continue;  // swept away meanwhile
    }
    if (fd < 0) return TClaimResult::kFailed;
    if (!LockClaimNow(fd)) {
      close(fd);
      if (created) continue;  // a sweeper looks at it; it will be gone in a moment
      return TClaimResult::kHeld;
    }
    if (!StillNamed(fd, path)) {
      close(fd);
      continue;
    }
    // Taken over from a process that is gone: its files go first.
    if (!created) DeleteTokenFiles(folder, token);
    heldFd = fd;
    return TClaimResult::kClaimed;
  }
  return TClaimResult::kFailed;
}

struct TClaim {
  pid_t Owner = 0;
  int Fd = -1;
  std::string Token;
  // Holds that end before the process does; a kept claim lasts as long as it.
  int Holds = 0;
  bool Kept = false;
};

// Never destroyed: claims are held until the process ends, also while other objects
// are torn down at exit.
struct TClaims {
  std::mutex Mutex;
  std::map<std::string, TClaim> ByFolder;
};

TClaims& Claims() {
  static TClaims* claims = new TClaims;
  return *claims;
}

}  // namespace

bool LockClaimNow(int fd) {
  int result;
  do {
    result = flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

std::string TempNamePrefix(std::string_view token) {
  std::string prefix(kNameStart);
  prefix.append(token);
  prefix.push_back('_');
  return prefix;
}

std::string UserTempFolderName() {
  std::string base = "/tmp";
  if (const char* env = std::getenv("TMPDIR"); env != nullptr && env[0] == '/') base = env;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  base.append("/vizara-user-");
  base.append(std::to_string(geteuid()));
  base.push_back('/');
  std::string text;
  if (!UTF8ToAnsi(base, text)) text = "/tmp/vizara-user-" + std::to_string(geteuid()) + "/";
  return text;
}

TPrivateFolderCheck PreparePrivateFolder(std::string_view folder) {
  const std::string path = OSFolder(folder);
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return TPrivateFolderCheck::kCannotCreate;
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return TPrivateFolderCheck::kCannotCreate;
  if (!S_ISDIR(st.st_mode)) return TPrivateFolderCheck::kNotAFolder;
  if (st.st_uid != geteuid()) return TPrivateFolderCheck::kForeignOwner;
  if ((st.st_mode & 077) != 0) return TPrivateFolderCheck::kOpenToOthers;
  return TPrivateFolderCheck::kReady;
}

int32_t SweepTempFolder(std::string_view folder) { return Sweep(OSFolder(folder)); }

namespace {

// The process's claim of the folder, made (after a sweep) when it has none; nullptr
// when the folder takes no claim. The caller holds the claims' mutex.
TClaim* Claim(TClaims& claims, const std::string& path) {
  const pid_t self = getpid();
  auto found = claims.ByFolder.find(path);
  if (found != claims.ByFolder.end()) {
    if (found->second.Owner == self) return &found->second;
    // Inherited through a fork: the lock stays with the parent, the child claims its own.
    close(found->second.Fd);
    claims.ByFolder.erase(found);
  }
  Sweep(path);
  const std::string pid = std::to_string(self);
  for (int suffix = 0; suffix < 100; ++suffix) {
    std::string token = pid;
    if (suffix > 0) {
      token.push_back('-');
      token.append(std::to_string(suffix));
    }
    int fd = -1;
    const TClaimResult result = TryClaim(path, token, fd);
    if (result == TClaimResult::kFailed) return nullptr;
    if (result == TClaimResult::kHeld) continue;  // the same id in another process space
    TClaim& claim = claims.ByFolder[path];
    claim = TClaim{self, fd, token};
    return &claim;
  }
  return nullptr;
}

}  // namespace

std::string ClaimTempFolder(std::string_view folder) {
  TClaims& claims = Claims();
  std::lock_guard<std::mutex> guard(claims.Mutex);
  TClaim* claim = Claim(claims, OSFolder(folder));
  if (claim == nullptr) return {};
  claim->Kept = true;
  return claim->Token;
}

bool IsOwnTempName(std::string_view osPath) {
  const std::size_t slash = osPath.rfind('/');
  if (slash == std::string_view::npos) return false;
  const std::string folder(osPath.substr(0, slash == 0 ? 1 : slash));
  const std::string_view name = osPath.substr(slash + 1);
  if (name.substr(0, kNameStart.size()) != kNameStart) return false;
  TClaims& claims = Claims();
  std::lock_guard<std::mutex> guard(claims.Mutex);
  const auto found = claims.ByFolder.find(folder);
  if (found == claims.ByFolder.end() || found->second.Owner != getpid()) return false;
  const std::string prefix = TempNamePrefix(found->second.Token);
  return name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix;
}

std::string HeldTempFolderToken(std::string_view folder) {
  TClaims& claims = Claims();
  std::lock_guard<std::mutex> guard(claims.Mutex);
  auto found = claims.ByFolder.find(OSFolder(folder));
  if (found == claims.ByFolder.end() || found->second.Owner != getpid()) return {};
  return found->second.Token;
}

TTempFolderHold::TTempFolderHold(std::string_view folder) : Folder(OSFolder(folder)) {
  TClaims& claims = Claims();
  std::lock_guard<std::mutex> guard(claims.Mutex);
  TClaim* claim = Claim(claims, Folder);
  if (claim == nullptr) return;
  ++claim->Holds;
  Token = claim->Token;
}

// The lock file goes while it is still locked: a sweeper that opened it meanwhile
// finds it no longer named and leaves it.
TTempFolderHold::~TTempFolderHold() {
  if (Token.empty()) return;
  TClaims& claims = Claims();
  std::lock_guard<std::mutex> guard(claims.Mutex);
  auto found = claims.ByFolder.find(Folder);
  if (found == claims.ByFolder.end() || found->second.Owner != getpid()) return;
  TClaim& claim = found->second;
  if (--claim.Holds > 0 || claim.Kept) return;
  const std::string path = LockPath(Folder, claim.Token);
  if (StillNamed(claim.Fd, path)) unlink(path.c_str());
  close(claim.Fd);
  claims.ByFolder.erase(found);
}

}  // namespace vizara
