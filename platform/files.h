// Files of the operating-system layer: open, create, read, write, lock and name
// operations with the semantics the engine was built on.
//
// Invariants:
// - Every open takes an advisory whole-file lock (flock): shared for a shared open,
//   exclusive for an exclusive open or a create. So an exclusive open is refused while
//   any other handle (in any process) has the file open, a shared open is refused while
//   another holds it exclusively, and a create never truncates a file open elsewhere.
//   Delete and rename take the exclusive lock for a moment and are refused while the
//   file is open anywhere else.
// - Byte-range locks are exclusive, never wait, may lie far beyond the end of the file,
//   are refused on any overlap (also through the same handle) and are released only by
//   an exact unlock or by closing the handle. They are open-file-description locks
//   (shared by nothing but the handle) plus a table of the ranges each handle holds.
// - Positions are kept per handle; reads and writes are pread/pwrite at that position
//   and loop over short counts and EINTR. Every descriptor is close-on-exec.
// - Names are engine text: "\" or "/" delimit, the bytes are Windows-1252. The exact
//   name is tried first, then a unique case-insensitive match in its directory.
// - A failing call returns its failure value and sets the thread's last OS error
//   (platform/os_error.h) before anything else can change it.
// - Read-only means the file's write bits are clear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vizara {

inline constexpr int32_t kInvalidFileHandle = -1;

// Origins of SeekEngineFile.
inline constexpr int32_t kSeekFromStart = 0;
inline constexpr int32_t kSeekFromCurrent = 1;
inline constexpr int32_t kSeekFromEnd = 2;

// 1 when the file's write bits are all clear, 0 when not, 255 when it cannot be read
// (last OS error then 2).
uint8_t GetFileReadOnly(std::string_view name);
// Last-write time as a local DOS date-time (date high 16 bits, time low 16 bits); -1
// when there is no such file, it is a directory, or the time does not fit the format.
int32_t GetFileDosAge(std::string_view name);
// True for an existing file that is not a directory.
bool PhysicalFileExists(std::string_view name);

// The size of the regular file under exactly this name (no other case is looked for),
// or -1 when there is none. One call of the operating system.
int64_t GetExactFileSize(std::string_view name);

// Handle of an existing file, or -1.
int32_t OpenEngineFile(std::string_view name, bool readOnly, bool exclusive, bool temporary,
                       bool hidden);
// Handle of a file created empty (replacing one of that name that no one has open),
// held exclusively until closed; -1 on failure. A temporary file is always new (never
// an existing file or a symbolic link) and gets mode 0600.
int32_t CreateEngineFile(std::string_view name, bool temporary, bool hidden);
// Handle of a new file in the directory that has no name, so that it goes with its
// handle, even when the process is killed; -1 on failure.
int32_t CreateUnnamedEngineFile(std::string_view directory);
bool CloseEngineFile(int32_t handle);
bool DeleteEngineFile(std::string_view name);
// Never replaces an existing file; across file systems the file is copied, synced and
// the original removed.
bool RenameEngineFile(std::string_view oldName, std::string_view newName);

bool LockFileRange(int32_t handle, int64_t offset, int64_t length);
bool UnlockFileRange(int32_t handle, int64_t offset, int64_t length);
// Locks count adjacent ranges of length bytes from offset with one call to the system;
// each is held afterwards as if locked on its own, and released by its own unlock.
// False, and none held, when any of them cannot be locked.
bool LockFileRangeRun(int32_t handle, int64_t offset, int64_t length, int64_t count);
// Locks every one of the ranges (offset, length; sorted by offset, apart from each
// other and from every range the handle holds), each held afterwards as if locked on
// its own; False, and none of them held, when one cannot be locked. The system gets
// one lock over them all and then an unlock of each stretch between them that the
// handle does not hold: many ranges cost a few passes over the system's list of the
// file's locks instead of one pass per range. For that moment the stretches between
// them are held too, so the caller keeps every other taker of those bytes out while
// it calls (as a table's write lock keeps record lockers out). A handle the system
// only lets read gets False (and locks one by one instead). A stretch between them
// that the system will not give back (it is short of memory) stays held by the handle
// until it closes.
bool LockFileRangeSet(int32_t handle, const std::vector<std::pair<int64_t, int64_t>>& ranges);
// Releases many held ranges at once, as UnlockFileRange would one by one. The ranges
// (offset, length) come sorted by offset and each is exactly a held range. Ranges with
// nothing else this handle holds between them go to the system as one unlock, so a
// transaction's record locks end in a few calls. The result is how many ranges, from
// the first on, were released; the rest stay held (and the last OS error is set).
std::size_t UnlockFileRanges(int32_t handle, const std::vector<std::pair<int64_t, int64_t>>& ranges);

// The new position, or -1 (bad handle or a position before the start).
int64_t SeekEngineFile(int32_t handle, int32_t origin, int64_t distance);
// Bytes read (fewer at the end of the file), -1 on failure.
int32_t ReadEngineFile(int32_t handle, void* buffer, int32_t count);
// Bytes written, -1 on failure.
int32_t WriteEngineFile(int32_t handle, const void* buffer, int32_t count);
// Copies the first count bytes of the file without a system call once the handle has
// a view of them: a read-only mapping shared with every process, so that a write
// through any handle of any process shows in it at once. False when the file is
// shorter than count or cannot be mapped (the caller then reads). The view goes with
// the handle, or when the file is cut shorter than the view.
// REQUIRES: no other process cuts the file shorter than count while the handle is open
// (reading a mapped page past the file's end faults).
bool ReadEngineFileHead(int32_t handle, void* buffer, int32_t count);
// The file ends at the current position.
bool TruncateEngineFile(int32_t handle);
bool FlushEngineFile(int32_t handle);
// Makes the names in the directory of the named file durable (after a create).
bool FlushFileDirectory(std::string_view name);

// Clears the list and adds the names (without directory) of the regular files that
// match the mask (a file name with "*" and "?", compared without regard to case), in
// case-insensitive name order. Directories, hidden files (names beginning with "."),
// other special files and names with no Windows-1252 form are skipped. Without
// keepExtensions each name loses its extension.
void ListFiles(std::vector<std::string>& list, std::string_view mask, bool keepExtensions);

// The name the operating system gets for an engine file name: "/" delimiters, UTF-8,
// with the exact name preferred and otherwise the unique case-insensitive match of
// each missing path component; components that match nothing stay as given.
std::string ResolveOSFileName(std::string_view name);

}  // namespace vizara
