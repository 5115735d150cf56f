// The thread's last operating-system error, kept as a Windows-compatible code so the
// engine maps it to its own codes in one place. A failing call records errno right
// after it fails (SetLastOSErrorFromErrno); the raw errno is kept for logs.
#pragma once

#include <cstdint>

namespace vizara {

// Windows-compatible codes the layer produces.
inline constexpr int32_t kOSFileNotFound = 2;
inline constexpr int32_t kOSPathNotFound = 3;
inline constexpr int32_t kOSTooManyOpenFiles = 4;
inline constexpr int32_t kOSAccessDenied = 5;
inline constexpr int32_t kOSInvalidHandle = 6;
inline constexpr int32_t kOSNotEnoughMemory = 8;
inline constexpr int32_t kOSInvalidDrive = 15;
inline constexpr int32_t kOSNotSameDevice = 17;
inline constexpr int32_t kOSSharingViolation = 32;
inline constexpr int32_t kOSLockViolation = 33;
inline constexpr int32_t kOSDiskFull = 112;
inline constexpr int32_t kOSAlreadyExists = 183;

// The calling thread's last OS error code (0 when none).
int32_t GetLastOSError();
void SetLastOSError(int32_t code);
// Maps errno to its Windows-compatible code, stores it and the raw errno.
void SetLastOSErrorFromErrno(int err);
// The errno behind the last error set through SetLastOSErrorFromErrno (0 otherwise).
int GetLastRawErrno();
// Windows-compatible code for an errno value.
int32_t ErrnoToOSError(int err);
// The engine error code for the thread's last OS error.
uint16_t OSErrorToEngineError();
// The engine error code for a given OS error code.
uint16_t OSErrorToEngineError(int32_t osError);

}  // namespace vizara
