// Process, machine, time and memory routines of the operating-system layer.
//
// None of them reads LANG or LC_*. The temporary directory is private to the process
// (created once, mode 0700, removed whole at a normal exit; a later process removes
// one whose process is gone). Ticks are 32-bit and wrap; TicksBetween absorbs one
// wrap. All routines are reentrant.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vizara {

// The process's current directory ("" when it cannot be read).
std::string GetWorkingDirectory();
// The process's private directory for temporary files, with a trailing "/". Created on
// first use under $TMPDIR (when absolute) or /tmp, after the folders that processes
// now gone left there are removed; "" when it cannot be created.
std::string GetTempDirectory();
// The machine's name, at most 15 characters (the host name up to its first ".").
std::string LocalComputerName();
uint32_t CurrentProcessId();
uint32_t CurrentThreadId();

// The kernel's version as a currency value (ten-thousandths): major.minor, so 6.1 is
// 61000. Only the choice of case mapping into a copy depends on it.
int64_t OSVersionNumber();
// 2: the multi-user family (case mapping never goes through a copy on this platform).
int32_t OSPlatformId();

// Milliseconds of a monotonic clock, 32-bit, wrapping.
uint32_t GetTicks();
constexpr uint32_t TicksBetween(uint32_t start, uint32_t end) { return end - start; }
// Current date-time (days since 1899-12-30) in UTC, to the millisecond.
double NowUTC();
// Current date-time in local time, to the millisecond.
double NowLocal();

// A new random GUID as "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::string NewGUIDString();
// 16 random bytes in the layout of a GUID (version 4).
void NewGUIDBytes(uint8_t (&guid)[16]);
// A random number in [0, range) from the calling thread's generator, seeded from the
// operating system; 0 for a range of 0.
uint32_t RandomNumber(uint32_t range);

// Gives the pages of freed heap memory back to the operating system. The allocator
// keeps what a large, short-lived structure freed otherwise; the call walks the whole
// heap, so it belongs after such a structure is gone, not in a loop.
void ReturnFreeMemory();
// The bytes of freed heap memory that the allocator holds, of which ReturnFreeMemory
// could give back the whole pages; -1 where the allocator does not tell.
int64_t FreeHeapBytes();

// Grows, shrinks or frees a buffer: a size of 0 or less frees it; a larger size keeps
// the contents and zero-fills the new bytes; a smaller one shrinks only when allowed.
void ResizeBuffer(int32_t size, std::unique_ptr<uint8_t[]>& buffer, int32_t& currentSize,
                  bool allowShrink);
// value when it is a multiple of step, else the next multiple above (step 0: value).
int32_t RoundUpToMultiple(int32_t value, int32_t step);

}  // namespace vizara
