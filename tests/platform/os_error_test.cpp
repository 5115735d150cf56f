/*
 * Checks the translation of a POSIX errno to a Windows error code and from there to a 16-bit
 * engine code, and the storage of the last error. A setter stores the error, and the getters and
 * the OSErrorToEngineError call without an argument read it back, so every test sets a value
 * first. That stored state belongs to one thread.
 */
#include "platform/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace vizara {
namespace {

struct ErrnoCase {
  int err;
  int32_t osError;
  uint16_t engineCode;
};

TEST(OSErrorTest, ErrnoToWindowsCodeToEngineCode) {
  // EIO is expected as 0x10000 + EIO. On Linux that is 0x10005, which cannot be mistaken for code
  // 5, the one EACCES gives.
  const ErrnoCase cases[] = {
      {ENOENT, 2, 11010},  {ENOTDIR, 3, 11010}, {ENAMETOOLONG, 3, 11010},
      {EMFILE, 4, 11012},  {ENFILE, 4, 11012},  {EACCES, 5, 11013},
      {EPERM, 5, 11013},   {EROFS, 5, 11013},   {EISDIR, 5, 11013},
      {EBADF, 6, 11014},   {ENOMEM, 8, 11016},  {ENODEV, 15, 11023},
      {EXDEV, 17, 11025},  {EWOULDBLOCK, 32, 11013}, {EEXIST, 183, 11013},
      {ENOSPC, 112, 11047}, {EIO, 0x10000 + EIO, 11047},
  };
  for (const auto& c : cases) {
    SetLastOSErrorFromErrno(c.err);
    EXPECT_EQ(GetLastOSError(), c.osError) << c.err;
    EXPECT_EQ(GetLastRawErrno(), c.err);
    EXPECT_EQ(OSErrorToEngineError(), c.engineCode) << c.err;
  }
}

struct CodeCase {
  int32_t osError;
  uint16_t engineCode;
};

TEST(OSErrorTest, WindowsCodeToEngineCode) {
  const CodeCase cases[] = {
      {2, 11010},  {3, 11010},  {4, 11012},  {5, 11013},   {32, 11013}, {65, 11013},
      {183, 11013}, {6, 11014}, {8, 11016},  {14, 11016},  {15, 11023}, {17, 11025},
      {112, 11047}, {33, 11047}, {0, 11047}, {-1, 11047},
  };
  for (const auto& c : cases) EXPECT_EQ(OSErrorToEngineError(c.osError), c.engineCode) << c.osError;
}

TEST(OSErrorTest, SetDirectlyClearsRawErrno) {
  SetLastOSErrorFromErrno(ENOENT);
  // This is the same code that ENOENT gave, so the raw errno alone shows that the second setter
  // ran.
  SetLastOSError(kOSFileNotFound);
  EXPECT_EQ(GetLastOSError(), 2);
  EXPECT_EQ(GetLastRawErrno(), 0);
}

TEST(OSErrorTest, EachThreadHasItsOwn) {
  SetLastOSError(kOSAccessDenied);
  int32_t seen = -1;
  std::thread other([&seen] {
    seen = GetLastOSError();
    SetLastOSError(kOSInvalidHandle);
  });
  // Joining first makes the other thread's write to seen visible here without a data race.
  other.join();
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(GetLastOSError(), kOSAccessDenied);
}

}  // namespace
}  // namespace vizara
