#include "platform/files.h"

#include "platform/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/locale.h"
#include "platform/os_error.h"
#include "platform/private_folder.h"
#include "platform/strings.h"

namespace vizara {
namespace {

constexpr int32_t kOSInvalidParameter = 87;
constexpr int32_t kOSNegativeSeek = 131;
constexpr int32_t kOSNotLocked = 158;

// The most one write system call hands the kernel: a larger write makes the page
// cache build large folios, and later small writes into them cost in proportion to
// their size (see Register).
constexpr std::size_t kLargestSingleWrite = 64 * 1024;

// ---- Names ----

bool WriteBitsClear(const struct stat& st) {
  return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

bool Exists(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

// The entry of the directory whose name equals the component without regard to case, when
// exactly one does; "" otherwise.
std::string UniqueCaseInsensitiveMatch(const std::string& directory, const std::string& part) {
  std::string wanted;
  if (!UTF8ToAnsi(part, wanted)) return {};
  DIR* dir = opendir(directory.empty() ? "." : directory.c_str());
  if (dir == nullptr) return {};
  std::string found;
  int matches = 0;
  while (dirent* entry = readdir(dir)) {
    std::string ansi;
    if (!UTF8ToAnsi(entry->d_name, ansi)) continue;
    if (CompareShortText(ansi, wanted) == 0) {
      found = entry->d_name;
      ++matches;
    }
  }
  closedir(dir);
  return matches == 1 ? found : std::string();
}

std::string OSForm(std::string_view name) {
  std::string path = AnsiToUTF8(name);
  std::replace(path.begin(), path.end(), kPathDelim, kAltPathDelim);
  return path;
}

struct StatResult {
  bool ok = false;
  struct stat st{};
};

StatResult StatName(const std::string& osName) {
  StatResult r;
  r.ok = stat(osName.c_str(), &r.st) == 0;
  if (!r.ok) SetLastOSErrorFromErrno(errno);
  return r;
}

// ---- Open handles ----

// The ranges one handle holds. Each lock is released only by an unlock of exactly its
// range, so neighbours never merge; yet a transaction holds a lock per record it
// touched, mostly of neighbouring records: a run of adjacent ranges of one length is
// kept as one entry (its start, the length and how many).
class HeldRanges {
 public:
  // Whether a held range shares a byte with [offset, offset + length).
  bool Overlaps(int64_t offset, int64_t length) const {
    auto after = runs_.lower_bound(offset + length);
    if (after == runs_.begin()) return false;
    const auto before = std::prev(after);
    return before->first + before->second.Length * before->second.Count > offset;
  }
  // Holds count adjacent ranges of length bytes from offset on.
  // REQUIRES: !Overlaps(offset, length * count).
  void Add(int64_t offset, int64_t length, int64_t count = 1) {
    auto next = runs_.lower_bound(offset);
    const int64_t end = offset + length * count;
    if (next != runs_.begin()) {
      auto before = std::prev(next);
      Run& run = before->second;
      if (run.Length == length && before->first + length * run.Count == offset) {
        run.Count += count;
        // It may now meet the run after it.
        if (next != runs_.end() && next->second.Length == length && next->first == end) {
          run.Count += next->second.Count;
          runs_.erase(next);
        }
        return;
      }
    }
    if (next != runs_.end() && next->second.Length == length && next->first == end) {
      const Run run{length, next->second.Count + count};
      runs_.erase(next);
      runs_.emplace(offset, run);
      return;
    }
    runs_.emplace(offset, Run{length, count});
  }
  // Takes the leading ranges of ranges[0, count) that are held one after the other
  // inside one run (a transaction releasing the records it appended); returns how
  // many, 0 when the first is not exactly one held range.
  std::size_t RemoveLeading(const std::pair<int64_t, int64_t>* ranges, std::size_t count) {
    if (count == 0) return 0;
    const int64_t offset = ranges[0].first;
    const int64_t length = ranges[0].second;
    auto after = runs_.upper_bound(offset);
    if (after == runs_.begin()) return 0;
    const auto at = std::prev(after);
    const int64_t start = at->first;
    const Run run = at->second;
    if (run.Length != length || (offset - start) % length != 0) return 0;
    const int64_t index = (offset - start) / length;
    if (index >= run.Count) return 0;
    int64_t taken = 1;
    while (std::size_t(taken) < count && index + taken < run.Count &&
           ranges[taken].second == length && ranges[taken].first == offset + taken * length) {
      ++taken;
    }
    if (index == 0 && taken == run.Count) {
      runs_.erase(at);
    } else if (index == 0) {
      // The run keeps its tail: its node moves to the new start, nothing allocated.
      auto node = runs_.extract(at);
      node.key() = offset + taken * length;
      node.mapped().Count = run.Count - taken;
      runs_.insert(after, std::move(node));
    } else {
      at->second.Count = index;
      if (index + taken < run.Count) {
        runs_.emplace_hint(after, offset + taken * length, Run{length, run.Count - index - taken});
      }
    }
    return std::size_t(taken);
  }
  // False when [offset, offset + length) is not exactly one held range.
  bool Remove(int64_t offset, int64_t length) {
    const std::pair<int64_t, int64_t> range{offset, length};
    return RemoveLeading(&range, 1) == 1;
  }
  void clear() { runs_.clear(); }
  // Calls visit(start, end) for each stretch of [from, to) that no held range covers,
  // from the highest down.
  template <typename Visit>
  void ForEachFreeStretchDown(int64_t from, int64_t to, Visit&& visit) const {
    int64_t end = to;
    auto at = runs_.lower_bound(to);
    while (end > from) {
      if (at == runs_.begin()) {
        visit(from, end);
        return;
      }
      --at;
      const int64_t runEnd = at->first + at->second.Length * at->second.Count;
      if (runEnd <= from) {
        visit(from, end);
        return;
      }
      if (runEnd < end) visit(runEnd, end);
      end = at->first;
    }
  }

 private:
  struct Run {
    int64_t Length;
    int64_t Count;
  };
  std::map<int64_t, Run> runs_;
};

struct OpenFile {
  int fd = -1;
  bool readOnly = false;
  bool fdWritable = false;
  std::mutex mutex;  // position and lock table
  int64_t position = 0;
  // Held ranges by start offset; they never overlap, so a look-up is a search.
  HeldRanges locks;
  // The shared view of the file's first headLength bytes (ReadEngineFileHead); none
  // once the descriptor is closed or the file is cut shorter.
  void* head = nullptr;
  std::size_t headLength = 0;
  // The file system refused a mapping: it is not asked again.
  bool headRefused = false;
};

void DropHead(OpenFile& file) {
  if (file.head == nullptr) return;
  munmap(file.head, file.headLength);
  file.head = nullptr;
  file.headLength = 0;
}

class HandleTable {
 public:
  void Add(int32_t handle, std::shared_ptr<OpenFile> file) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[handle] = std::move(file);
  }
  std::shared_ptr<OpenFile> Find(int32_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(handle);
    return it == files_.end() ? nullptr : it->second;
  }
  std::shared_ptr<OpenFile> Remove(int32_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(handle);
    if (it == files_.end()) return nullptr;
    auto file = std::move(it->second);
    files_.erase(it);
    return file;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<int32_t, std::shared_ptr<OpenFile>> files_;
};

HandleTable& Handles() {
  static HandleTable* table = new HandleTable;  // outlives every static destructor
  return *table;
}

std::shared_ptr<OpenFile> FindOrFail(int32_t handle) {
  auto file = Handles().Find(handle);
  if (!file) SetLastOSError(kOSInvalidHandle);
  return file;
}

// A handle closed by another thread while this one waited for it is a bad handle.
bool StillOpen(const OpenFile& file) {
  if (file.fd >= 0) return true;
  SetLastOSError(kOSInvalidHandle);
  return false;
}

// Takes the share-mode lock; on refusal closes the descriptor and reports a sharing
// violation.
bool TakeShareLock(int fd, bool exclusive) {
  while (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    close(fd);
    if (err == EWOULDBLOCK)
      SetLastOSError(kOSSharingViolation);
    else
      SetLastOSErrorFromErrno(err);
    return false;
  }
  return true;
}

// Whether the name still leads to the file open on fd. A delete or rename holds the
// file exclusively only for its own moment: one that falls between another opener's
// open and that opener's share lock leaves the opener holding a file the name no
// longer leads to, whose writes nobody else would read (a journal written there is
// never found). follow: the name was opened through a symbolic link, if it is one.
bool StillUnderName(int fd, const std::string& path, bool follow) {
  struct stat held{};
  struct stat named{};
  if (fstat(fd, &held) != 0) return false;
  if ((follow ? stat(path.c_str(), &named) : lstat(path.c_str(), &named)) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// How often an open that found its file gone from under its name opens the name again:
// each time another process deleted or renamed it in the moment between the open and
// the share lock.
constexpr int kReopenTries = 1000;

// A descriptor of the file under the name, share-locked: open() opens the name (with
// its checks; a negative result, its error set, is handed back), and the open is made
// again while the file it gave has left the name before the lock was taken.
template <class Open>
int OpenLockedUnderName(const std::string& path, bool exclusive, bool follow, Open open) {
  for (int tries = 0;; ++tries) {
    const int fd = open();
    if (fd < 0) return fd;
    if (!TakeShareLock(fd, exclusive)) return -1;
    if (StillUnderName(fd, path, follow)) return fd;
    close(fd);
    if (tries == kReopenTries) {
      SetLastOSError(kOSSharingViolation);
      return -1;
    }
  }
}

int OpenDescriptor(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Only regular files are engine files; a directory is "access denied" as on the
// system the engine was built for.
bool CheckRegular(int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    SetLastOSErrorFromErrno(errno);
    close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    SetLastOSError(kOSAccessDenied);
    return false;
  }
  return true;
}

int32_t Register(int fd, bool readOnly, bool fdWritable) {
  // The engine reads ahead itself, in whole items. The kernel's own read-ahead would
  // fill the page cache with large folios, and a small write into a large folio
  // costs the kernel time in proportion to the folio's size (on ext4 several times
  // the cost of the write itself), which is what every post of a shared table does.
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  auto file = std::make_shared<OpenFile>();
  file->fd = fd;
  file->readOnly = readOnly;
  file->fdWritable = fdWritable;
  Handles().Add(int32_t(fd), std::move(file));
  return int32_t(fd);
}

// An existing file that another process can reach while we work on its name: held
// with the exclusive share lock, so delete and rename see whether anyone has it open.
int OpenForNameChange(const std::string& path) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) {
    SetLastOSErrorFromErrno(errno);
    return -1;
  }
  if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && WriteBitsClear(st))) {
    SetLastOSError(kOSAccessDenied);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) return -2;  // links and special files: nothing to guard
  // The file the name led to when we looked may have gone since: changing the name
  // would then change another file, which someone may hold open.
  return OpenLockedUnderName(path, true, false, [&path] {
    const int opened = OpenDescriptor(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (opened >= 0) return opened;
    if (errno == EACCES) return -2;  // unreadable: the name can change all the same
    SetLastOSErrorFromErrno(errno);
    return -1;
  });
}

bool CopyFileContents(int from, const std::string& toPath, mode_t mode) {
  const int to = OpenDescriptor(toPath, O_WRONLY | O_CREAT | O_EXCL, mode & 07777);
  if (to < 0) {
    SetLastOSErrorFromErrno(errno);
    return false;
  }
  std::vector<char> buffer(1 << 16);
  int64_t offset = 0;
  bool ok = true;
  int err = 0;
  for (;;) {
    const ssize_t n = pread(from, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      err = errno;
      break;
    }
    if (n == 0) break;
    ssize_t written = 0;
    while (written < n) {
      const ssize_t w = pwrite(to, buffer.data() + written, std::size_t(n - written), offset + written);
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        err = errno;
        break;
      }
      written += w;
    }
    if (!ok) break;
    offset += n;
  }
  if (ok && fsync(to) != 0) {
    ok = false;
    err = errno;
  }
  close(to);
  if (!ok) {
    unlink(toPath.c_str());
    SetLastOSErrorFromErrno(err);
  }
  return ok;
}

// ---- Wildcards ----

bool MatchMask(std::string_view mask, std::string_view name) {
  if (mask == "*" || mask == "*.*") return true;
  // Iterative "*" and "?" matching with one back-tracking point.
  std::size_t m = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (m < mask.size() && mask[m] == '*') {
      star = m++;
      resume = n;
    } else if (m < mask.size() &&
               (mask[m] == '?' || AnsiUpperChar(mask[m]) == AnsiUpperChar(name[n]))) {
      ++m;
      ++n;
    } else if (star != std::string_view::npos) {
      m = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

}  // namespace

std::string ResolveOSFileName(std::string_view name) {
  const std::string path = OSForm(name);
  // A temporary name of this process is made as spelled: missing as spelled, it is
  // missing (the walk would read a folder that many processes fill, for nothing).
  if (path.empty() || Exists(path) || IsOwnTempName(path)) return path;
  // Walk the components; one missing under its exact name takes the one entry of its
  // directory that matches without regard to case.
  std::string resolved;
  std::size_t pos = 0;
  if (path[0] == '/') {
    resolved = "/";
    pos = 1;
  }
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    const std::string part = path.substr(pos, next - pos);
    if (!part.empty()) {
      std::string candidate = resolved + part;
      if (!Exists(candidate) && part != "." && part != "..") {
        const std::string match = UniqueCaseInsensitiveMatch(resolved, part);
        if (!match.empty()) candidate = resolved + match;
      }
      resolved = candidate;
    }
    if (next < path.size()) resolved.push_back('/');
    pos = next + 1;
  }
  return resolved;
}

uint8_t GetFileReadOnly(std::string_view name) {
  const StatResult r = StatName(ResolveOSFileName(name));
  if (!r.ok) {
    SetLastOSError(kOSFileNotFound);
    return 255;
  }
  return WriteBitsClear(r.st) ? 1 : 0;
}

int32_t GetFileDosAge(std::string_view name) {
  const StatResult r = StatName(ResolveOSFileName(name));
  if (!r.ok || S_ISDIR(r.st.st_mode)) return -1;
  tm local{};
  const time_t seconds = r.st.st_mtim.tv_sec;
  if (localtime_r(&seconds, &local) == nullptr) return -1;
  const int year = local.tm_year + 1900;
  if (year < 1980 || year > 2107) return -1;
  const uint32_t date = uint32_t(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  const uint32_t time = uint32_t((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  return int32_t((date << 16) | time);
}

bool PhysicalFileExists(std::string_view name) {
  // Existence is what stat says, not whether the time fits the DOS format.
  const StatResult r = StatName(ResolveOSFileName(name));
  return r.ok && !S_ISDIR(r.st.st_mode);
}

int64_t GetExactFileSize(std::string_view name) {
  struct stat st{};
  if (stat(OSForm(name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return int64_t(st.st_size);
}

int32_t OpenEngineFile(std::string_view name, bool readOnly, bool exclusive, bool temporary,
                       bool hidden) {
  (void)temporary;  // hints only: nothing on this platform acts on them
  (void)hidden;
  const std::string path = ResolveOSFileName(name);
  bool fdWritable = true;
  const int fd = OpenLockedUnderName(path, exclusive, true, [&] {
    fdWritable = true;
    int opened = OpenDescriptor(path, O_RDWR | O_NONBLOCK);
    if (opened < 0 && readOnly && (errno == EACCES || errno == EROFS || errno == EPERM)) {
      // A read-only handle of a file we may not write: locks through it can only be
      // shared ones, which is all a read-only table takes.
      fdWritable = false;
      opened = OpenDescriptor(path, O_RDONLY | O_NONBLOCK);
    }
    if (opened < 0) {
      SetLastOSErrorFromErrno(errno);
      return -1;
    }
    if (!CheckRegular(opened)) return -1;
    if (!readOnly) {
      struct stat st{};
      if (fstat(opened, &st) == 0 && WriteBitsClear(st)) {  // also for root
        close(opened);
        SetLastOSError(kOSAccessDenied);
        return -1;
      }
    }
    return opened;
  });
  if (fd < 0) return kInvalidFileHandle;
  return Register(fd, readOnly, fdWritable);
}

int32_t CreateUnnamedEngineFile(std::string_view directory) {
  const std::string path = ResolveOSFileName(directory);
  int fd = OpenDescriptor(path.empty() ? std::string(1, '.') : path, O_RDWR | O_TMPFILE, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a new name, taken away at once.
    for (int tries = 0; tries < 100 && fd < 0; ++tries) {
      const std::string name = path + (path.empty() || path.back() == '/' ? "" : "/") + "vz" +
                               std::to_string(RandomNumber(0x7FFFFFFF)) + ".tmp";
      fd = OpenDescriptor(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
      if (fd >= 0) unlink(name.c_str());
      else if (errno != EEXIST) break;
    }
  }
  if (fd < 0) {
    SetLastOSErrorFromErrno(errno);
    return kInvalidFileHandle;
  }
  return Register(fd, false, true);
}

int32_t CreateEngineFile(std::string_view name, bool temporary, bool hidden) {
  (void)hidden;
  const std::string path = ResolveOSFileName(name);
  // A temporary name was chosen because nothing had it: anything there now was put
  // there by someone else and is left alone.
  const int flags = O_RDWR | O_CREAT | O_NONBLOCK | (temporary ? O_EXCL | O_NOFOLLOW : 0);
  // The exclusive lock first: the bytes of a file someone has open stay untouched.
  const int fd = OpenLockedUnderName(path, true, !temporary, [&] {
    const int opened = OpenDescriptor(path, flags, temporary ? 0600 : 0666);
    if (opened < 0) {
      SetLastOSErrorFromErrno(errno);
      return -1;
    }
    if (!CheckRegular(opened)) return -1;
    struct stat st{};
    if (fstat(opened, &st) == 0 && WriteBitsClear(st)) {
      close(opened);
      SetLastOSError(kOSAccessDenied);
      return -1;
    }
    return opened;
  });
  if (fd < 0) return kInvalidFileHandle;
  if (ftruncate(fd, 0) != 0) {
    SetLastOSErrorFromErrno(errno);
    close(fd);
    return kInvalidFileHandle;
  }
  return Register(fd, false, true);
}

bool CloseEngineFile(int32_t handle) {
  auto file = Handles().Remove(handle);
  if (!file) {
    SetLastOSError(kOSInvalidHandle);
    return false;
  }
  std::lock_guard<std::mutex> lock(file->mutex);
  // Closing the only descriptor of the open file description drops its range locks
  // and its share lock together.
  const int fd = file->fd;
  DropHead(*file);
  file->fd = -1;
  file->locks.clear();
  if (close(fd) != 0 && errno != EINTR) {
    SetLastOSErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool DeleteEngineFile(std::string_view name) {
  const std::string path = ResolveOSFileName(name);
  const int fd = OpenForNameChange(path);
  if (fd == -1) return false;
  const bool ok = unlink(path.c_str()) == 0;
  const int err = errno;
  if (fd >= 0) close(fd);
  if (!ok) SetLastOSErrorFromErrno(err);
  return ok;
}

bool RenameEngineFile(std::string_view oldName, std::string_view newName) {
  const std::string from = ResolveOSFileName(oldName);
  const std::string to = ResolveOSFileName(newName);
  struct stat fromStat{}, toStat{};
  if (lstat(from.c_str(), &fromStat) != 0) {
    SetLastOSErrorFromErrno(errno);
    return false;
  }
  // A new name that finds the same file only differs in case: a rename in place.
  std::string target = to;
  if (lstat(to.c_str(), &toStat) == 0) {
    if (toStat.st_dev != fromStat.st_dev || toStat.st_ino != fromStat.st_ino) {
      SetLastOSError(kOSAlreadyExists);
      return false;
    }
    target = to.substr(0, to.rfind('/') + 1) + OSForm(ExtractFileName(newName));
    if (target == from) return true;
  }
  const int fd = OpenForNameChange(from);
  if (fd == -1) return false;
  auto finish = [fd](bool ok, int err) {
    if (fd >= 0) close(fd);
    if (!ok) SetLastOSErrorFromErrno(err);
    return ok;
  };
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
    return finish(true, 0);
  int err = errno;
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
    // File systems without the no-replace flag: a new link fails when the name exists.
    if (link(from.c_str(), target.c_str()) == 0) {
      if (unlink(from.c_str()) == 0) return finish(true, 0);
      err = errno;
      unlink(target.c_str());
      return finish(false, err);
    }
    err = errno;
  }
  if (err != EXDEV) return finish(false, err);
  if (fd < 0) return finish(false, err);
  if (!CopyFileContents(fd, target, fromStat.st_mode)) {
    const int copyError = GetLastRawErrno();
    return finish(false, copyError ? copyError : EIO);
  }
  if (unlink(from.c_str()) != 0) {
    err = errno;
    unlink(target.c_str());
    return finish(false, err);
  }
  return finish(true, 0);
}

// A handle the system only lets us read can take no write lock, and read locks share:
// two read-only handles would both hold the same bytes. After taking its read lock
// such a handle asks whether any other handle holds a byte of the range; when one
// does, the range is not ours. Two handles racing for one range may then both give
// up, never both hold it; the callers retry.
static bool AloneOnRange(int fd, int64_t offset, int64_t length) {
  struct flock probe{};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = offset;
  probe.l_len = length;
  while (fcntl(fd, F_OFD_GETLK, &probe) != 0) {
    if (errno != EINTR) return false;
  }
  return probe.l_type == F_UNLCK;
}

bool LockFileRangeRun(int32_t handle, int64_t offset, int64_t length, int64_t count) {
  auto file = FindOrFail(handle);
  if (!file) return false;
  if (offset < 0 || length <= 0 || count <= 0 || length > (INT64_MAX - offset) / count) {
    SetLastOSError(kOSInvalidParameter);
    return false;
  }
  const int64_t span = length * count;
  std::lock_guard<std::mutex> lock(file->mutex);
  if (!StillOpen(*file)) return false;
  // The same handle's own ranges: the system's locks would merge with them silently.
  if (file->locks.Overlaps(offset, span)) {
    SetLastOSError(kOSLockViolation);
    return false;
  }
  struct flock fl{};
  fl.l_type = file->fdWritable ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = span;
  while (fcntl(file->fd, F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES)
      SetLastOSError(kOSLockViolation);
    else
      SetLastOSErrorFromErrno(errno);
    return false;
  }
  if (!file->fdWritable && !AloneOnRange(file->fd, offset, span)) {
    fl.l_type = F_UNLCK;
    while (fcntl(file->fd, F_OFD_SETLK, &fl) != 0 && errno == EINTR) {
    }
    SetLastOSError(kOSLockViolation);
    return false;
  }
  file->locks.Add(offset, length, count);
  return true;
}

bool LockFileRange(int32_t handle, int64_t offset, int64_t length) {
  return LockFileRangeRun(handle, offset, length, 1);
}

static bool SetRangeLock(int fd, short type, int64_t start, int64_t end) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = end - start;
  while (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    if (type != F_UNLCK && (errno == EAGAIN || errno == EACCES))
      SetLastOSError(kOSLockViolation);
    else
      SetLastOSErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool LockFileRangeSet(int32_t handle, const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  auto file = FindOrFail(handle);
  if (!file) return false;
  if (ranges.empty()) return true;
  int64_t previousEnd = 0;
  for (const auto& [offset, length] : ranges) {
    if (offset < previousEnd || length <= 0 || length > INT64_MAX - offset) {
      SetLastOSError(kOSInvalidParameter);
      return false;
    }
    previousEnd = offset + length;
  }
  std::lock_guard<std::mutex> lock(file->mutex);
  if (!StillOpen(*file)) return false;
  if (!file->fdWritable) {
    SetLastOSError(kOSLockViolation);
    return false;
  }
  for (const auto& [offset, length] : ranges) {
    if (file->locks.Overlaps(offset, length)) {
      SetLastOSError(kOSLockViolation);
      return false;
    }
  }
  const int64_t first = ranges.front().first;
  const int64_t last = ranges.back().first + ranges.back().second;
  // The system merges the handle's own locks inside into the one lock: those stay
  // held when the stretches between the ranges go.
  if (!SetRangeLock(file->fd, F_WRLCK, first, last)) return false;
  // From the highest stretch down: the system keeps a handle's locks in the order of
  // their offsets and finds the one to cut at once while it is the lowest.
  std::vector<std::pair<int64_t, int64_t>> kept;
  for (std::size_t i = ranges.size() - 1; i > 0; --i) {
    const int64_t from = ranges[i - 1].first + ranges[i - 1].second;
    file->locks.ForEachFreeStretchDown(from, ranges[i].first, [&](int64_t start, int64_t end) {
      if (!SetRangeLock(file->fd, F_UNLCK, start, end)) kept.emplace_back(start, end - start);
    });
  }
  for (const auto& [offset, length] : ranges) file->locks.Add(offset, length);
  // A stretch the system would not give back is known as held, so that nothing else
  // of this handle takes it for free; it goes when the handle closes.
  for (const auto& [offset, length] : kept) file->locks.Add(offset, length);
  return true;
}

bool UnlockFileRange(int32_t handle, int64_t offset, int64_t length) {
  auto file = FindOrFail(handle);
  if (!file) return false;
  std::lock_guard<std::mutex> lock(file->mutex);
  if (!StillOpen(*file)) return false;
  if (!file->locks.Remove(offset, length)) {
    SetLastOSError(kOSNotLocked);
    return false;
  }
  struct flock fl{};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = length;
  while (fcntl(file->fd, F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    SetLastOSErrorFromErrno(errno);
    // Still held.
    file->locks.Add(offset, length);
    return false;
  }
  return true;
}

std::size_t UnlockFileRanges(int32_t handle,
                             const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  auto file = FindOrFail(handle);
  if (!file) return 0;
  std::lock_guard<std::mutex> lock(file->mutex);
  if (!StillOpen(*file)) return 0;
  // Every range leaves the table first, so that the gaps between them show only what
  // the handle keeps.
  std::size_t removed = 0;
  while (removed < ranges.size()) {
    const std::size_t taken =
        file->locks.RemoveLeading(ranges.data() + removed, ranges.size() - removed);
    if (taken == 0) break;
    removed += taken;
  }
  std::size_t released = 0;
  while (released < removed) {
    const int64_t start = ranges[released].first;
    int64_t end = start + ranges[released].second;
    std::size_t next = released + 1;
    while (next < removed && ranges[next].first >= end &&
           (ranges[next].first == end || !file->locks.Overlaps(end, ranges[next].first - end))) {
      end = ranges[next].first + ranges[next].second;
      ++next;
    }
    struct flock fl{};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = end - start;
    bool ok = true;
    while (fcntl(file->fd, F_OFD_SETLK, &fl) != 0) {
      if (errno == EINTR) continue;
      SetLastOSErrorFromErrno(errno);
      ok = false;
      break;
    }
    if (!ok) break;
    released = next;
  }
  // Whatever was not released is still held.
  for (std::size_t i = released; i < removed; ++i) file->locks.Add(ranges[i].first, ranges[i].second);
  if (removed < ranges.size() && released == removed) SetLastOSError(kOSNotLocked);
  return released;
}

int64_t SeekEngineFile(int32_t handle, int32_t origin, int64_t distance) {
  auto file = FindOrFail(handle);
  if (!file) return -1;
  std::lock_guard<std::mutex> lock(file->mutex);
  if (!StillOpen(*file)) return -1;
  int64_t base = 0;
  switch (origin) {
    case kSeekFromStart: base = 0; break;
    case kSeekFromCurrent: base = file->position; break;
    case kSeekFromEnd: {
      struct stat st{};
      if (fstat(file->fd, &st) != 0) {
        SetLastOSErrorFromErrno(errno);
        return -1;
      }
      base = st.st_size;
      break;
    }
    default: SetLastOSError(kOSInvalidParameter); return -1;
  }
  if ((distance > 0 && base > INT64_MAX - distance) || base + distance < 0) {
    SetLastOSError(kOSNegativeSeek);
    return -1;
  }
  file->position = base + distance;
  return file->position;
}

int32_t ReadEngineFile(int32_t handle, void* buffer, int32_t count) {
  auto file = FindOrFail(handle);
  if (!file) return -1;
  if (count < 0) {
    SetLastOSError(kOSInvalidParameter);
    return -1;
  }
  std::lock_guard<std::mutex> lock(file->mutex);
  if (!StillOpen(*file)) return -1;
  auto* bytes = static_cast<char*>(buffer);
  int32_t done = 0;
  while (done < count) {
    const ssize_t n = pread(file->fd, bytes + done, std::size_t(count - done), file->position + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastOSErrorFromErrno(errno);
      return -1;
    }
    if (n == 0) break;
    done += int32_t(n);
  }
  file->position += done;
  return done;
}

int32_t WriteEngineFile(int32_t handle, const void* buffer, int32_t count) {
  auto file = FindOrFail(handle);
  if (!file) return -1;
  if (file->readOnly) {
    SetLastOSError(kOSAccessDenied);
    return -1;
  }
  if (count < 0) {
    SetLastOSError(kOSInvalidParameter);
    return -1;
  }
  std::lock_guard<std::mutex> lock(file->mutex);
  if (!StillOpen(*file)) return -1;
  const auto* bytes = static_cast<const char*>(buffer);
  int32_t done = 0;
  while (done < count) {
    const std::size_t piece = std::min(std::size_t(count - done), kLargestSingleWrite);
    const ssize_t n = pwrite(file->fd, bytes + done, piece, file->position + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastOSErrorFromErrno(errno);
      file->position += done;
      return -1;
    }
    done += int32_t(n);
  }
  file->position += done;
  return done;
}

bool TruncateEngineFile(int32_t handle) {
  auto file = FindOrFail(handle);
  if (!file) return false;
  if (file->readOnly) {
    SetLastOSError(kOSAccessDenied);
    return false;
  }
  std::lock_guard<std::mutex> lock(file->mutex);
  if (!StillOpen(*file)) return false;
  while (ftruncate(file->fd, file->position) != 0) {
    if (errno == EINTR) continue;
    SetLastOSErrorFromErrno(errno);
    return false;
  }
  if (file->position < int64_t(file->headLength)) DropHead(*file);
  return true;
}

bool ReadEngineFileHead(int32_t handle, void* buffer, int32_t count) {
  if (count <= 0) return false;
  auto file = Handles().Find(handle);
  if (!file) return false;
  std::lock_guard<std::mutex> lock(file->mutex);
  if (file->fd < 0) return false;
  const std::size_t length = std::size_t(count);
  if (file->head == nullptr || file->headLength < length) {
    if (file->headRefused) return false;
    DropHead(*file);
    // A page wholly past the end faults when read: only bytes the file has are viewed.
    struct stat st{};
    if (fstat(file->fd, &st) != 0 || st.st_size < int64_t(length)) return false;
    void* view = mmap(nullptr, length, PROT_READ, MAP_SHARED, file->fd, 0);
    if (view == MAP_FAILED) {
      file->headRefused = true;
      return false;
    }
    file->head = view;
    file->headLength = length;
  }
  std::memcpy(buffer, file->head, length);
  return true;
}

bool FlushEngineFile(int32_t handle) {
  auto file = FindOrFail(handle);
  if (!file) return false;
  std::lock_guard<std::mutex> lock(file->mutex);
  if (!StillOpen(*file)) return false;
  if (fsync(file->fd) != 0) {
    SetLastOSErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool FlushFileDirectory(std::string_view name) {
  std::string directory = OSForm(ExtractFilePath(name));
  if (directory.empty()) directory.push_back('.');
  const int fd = OpenDescriptor(directory, O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    SetLastOSErrorFromErrno(errno);
    return false;
  }
  const bool ok = fsync(fd) == 0;
  if (!ok) SetLastOSErrorFromErrno(errno);
  close(fd);
  return ok;
}

void ListFiles(std::vector<std::string>& list, std::string_view mask, bool keepExtensions) {
  list.clear();
  const std::string directory = ExtractFilePath(mask);
  const std::string pattern = ExtractFileName(mask);
  const std::string osDirectory = directory.empty() ? std::string(".") : ResolveOSFileName(directory);
  DIR* dir = opendir(osDirectory.c_str());
  if (dir == nullptr) {
    SetLastOSErrorFromErrno(errno);
    return;
  }
  const int dirFd = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;  // hidden, and the two directory links
    struct stat st{};
    if (fstatat(dirFd, entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string ansi;
    if (!UTF8ToAnsi(entry->d_name, ansi) || !MatchMask(pattern, ansi)) continue;
    list.push_back(keepExtensions ? ansi : StripFileExt(ansi, ""));
  }
  closedir(dir);
  std::stable_sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
    return CompareShortText(a, b) < 0;
  });
}

}  // namespace vizara
