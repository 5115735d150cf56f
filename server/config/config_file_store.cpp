/*
 * Reads whole files into memory and replaces a file so that its name refers to either the old or
 * the new content. The readers report failure by returning false, while the replacement raises an
 * engine error carrying the OS error code. A replacement goes through a temporary file beside the
 * target, which is written, flushed, closed and then renamed, in that order.
 */
#include "server/config/config_file_store.h"

#include <filesystem>
#include <system_error>

#include "engine/core/engine_error.h"
#include "platform/files.h"
#include "platform/os_error.h"

namespace vizara {

namespace {

[[noreturn]] void RaiseFileError(const std::string& name) {
  ErrorContext context;
  context.Table = name;
  RaiseError(FetchOSError(), context);
}

bool WriteAll(int32_t handle, const std::vector<uint8_t>& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Steps of at most 1 GiB keep the count within int32_t. A partial write is continued from
    // where it stopped.
    const std::size_t step = std::min<std::size_t>(bytes.size() - at, 1u << 30);
    const int32_t written = WriteEngineFile(handle, bytes.data() + at, int32_t(step));
    if (written <= 0) return false;
    at += std::size_t(written);
  }
  return true;
}

}  // namespace

bool ReadWholeEngineFile(int32_t handle, std::vector<uint8_t>& bytes) {
  const int64_t size = SeekEngineFile(handle, kSeekFromEnd, 0);
  // The size must fit the int32_t count of a single read. The seek back matters, as measuring left
  // the position at the end.
  if (size < 0 || size > INT32_MAX || SeekEngineFile(handle, kSeekFromStart, 0) != 0) {
    return false;
  }
  bytes.assign(std::size_t(size), 0);
  std::size_t at = 0;
  while (at < bytes.size()) {
    const int32_t got = ReadEngineFile(handle, bytes.data() + at, int32_t(bytes.size() - at));
    if (got <= 0) return false;  // a short read is a failure: the file was cut meanwhile
    at += std::size_t(got);
  }
  return true;
}

bool ReadWholeFileNamed(const std::string& name, std::vector<uint8_t>& bytes) {
  const int32_t handle = OpenEngineFile(name, true, false, false, false);
  if (handle == kInvalidFileHandle) return false;
  const bool ok = ReadWholeEngineFile(handle, bytes);
  CloseEngineFile(handle);
  return ok;
}

void ReplaceFileAtomically(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string temporary = name + ".tmp";
  // A kill during an earlier replacement may have left one.
  if (PhysicalFileExists(temporary) && !DeleteEngineFile(temporary)) RaiseFileError(temporary);
  const int32_t handle = CreateEngineFile(temporary, true, false);
  if (handle == kInvalidFileHandle) RaiseFileError(temporary);
  // Flushed before the rename, so the name cannot come to refer to content that is not yet on
  // disk.
  const bool written = WriteAll(handle, bytes) && FlushEngineFile(handle);
  if (!written) {
    // The code is fetched first, since closing and deleting may change the last OS error.
    const uint16_t code = FetchOSError();
    CloseEngineFile(handle);
    DeleteEngineFile(temporary);
    ErrorContext context;
    context.Table = name;
    RaiseError(code, context);
  }
  CloseEngineFile(handle);
  // The one rename that replaces: the name holds the old file until it holds the new.
  std::error_code error;
  std::filesystem::rename(ResolveOSFileName(temporary), ResolveOSFileName(name), error);
  if (error) {
    // The rename reports through error, so its value is stored where FetchOSError looks.
    SetLastOSErrorFromErrno(error.value());
    const uint16_t code = FetchOSError();
    DeleteEngineFile(temporary);
    ErrorContext context;
    context.Table = name;
    RaiseError(code, context);
  }
  FlushFileDirectory(name);
}

}  // namespace vizara
