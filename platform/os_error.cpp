/*
 * Turns errno values into Windows-compatible codes and those into 16-bit engine codes, in two
 * separate switches. The last code and its errno live in thread-local variables, so one thread's
 * failure does not show in another's. EROFS, for example, is stored as 5 and read back as 11013.
 */
#include "platform/os_error.h"

#include <cerrno>

namespace vizara {
namespace {
thread_local int32_t tLastOSError = 0;
thread_local int tLastRawErrno = 0;
}  // namespace

int32_t GetLastOSError() { return tLastOSError; }

void SetLastOSError(int32_t code) {
  tLastOSError = code;
  // Cleared so that a log does not pair this code with the errno of an earlier failure.
  tLastRawErrno = 0;
}

void SetLastOSErrorFromErrno(int err) {
  tLastOSError = ErrnoToOSError(err);
  tLastRawErrno = err;
}

int GetLastRawErrno() { return tLastRawErrno; }

int32_t ErrnoToOSError(int err) {
  switch (err) {
    case 0: return 0;
    case ENOENT: return kOSFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return kOSPathNotFound;
    case EMFILE:
    case ENFILE: return kOSTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY: return kOSAccessDenied;
    case EBADF: return kOSInvalidHandle;
    case ENOMEM: return kOSNotEnoughMemory;
    case ENODEV:
    case ENXIO: return kOSInvalidDrive;
    case EXDEV: return kOSNotSameDevice;
    case EWOULDBLOCK: return kOSSharingViolation;
    case EEXIST: return kOSAlreadyExists;
    case ENOSPC:
    case EDQUOT: return kOSDiskFull;
    // The offset keeps errno 5 (EIO), as 0x10005, from passing for access denied, which is 5.
    default: return 0x10000 + err;  // outside every Windows code the engine maps
  }
}

uint16_t OSErrorToEngineError() { return OSErrorToEngineError(tLastOSError); }

uint16_t OSErrorToEngineError(int32_t osError) {
  switch (osError) {
    case 2:
    case 3: return 11010;
    case 4: return 11012;
    case 5:
    case 32:
    case 65:
    case 183: return 11013;
    case 6: return 11014;
    case 8:
    case 14: return 11016;
    case 15: return 11023;
    case 17: return 11025;
    // Code 0 lands here too, so ask only after a failure.
    default: return 11047;
  }
}

}  // namespace vizara
