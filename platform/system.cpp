/*
 * Turns answers from the kernel and the C library into the forms the engine uses: text, day-number
 * date-times, 32-bit ticks, GUIDs and ten-thousandths. Both wall-clock routines pass through
 * ToDateTime, and both the GUIDs and the random generator's seed draw on FillRandom. A failed read
 * of the directory or host name records the OS error and yields an empty string, while an
 * unreadable kernel version yields 0. No set-up call or order among the routines is needed; the
 * generator is seeded on first use in each thread.
 */
#include "platform/system.h"

#include <malloc.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/locale.h"
#include "platform/os_error.h"
#include "platform/short_string.h"

namespace vizara {
namespace {

constexpr double kUnixEpochDays = 25569.0;  // 1970-01-01 as days since 1899-12-30
constexpr double kMsPerDay = 86400000.0;

double ToDateTime(int64_t secondsSinceEpoch, int64_t milliseconds) {
  // Day number and time of day apart, so the fraction is the exact time of day.
  int64_t days = secondsSinceEpoch / 86400;
  int64_t secondOfDay = secondsSinceEpoch % 86400;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1 the
  // pair 0 and -1 becomes day -1, second 86399: the last second of 1969-12-31.
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  return kUnixEpochDays + double(days) + double(secondOfDay * 1000 + milliseconds) / kMsPerDay;
}

// Names from the operating system as engine text.
std::string EngineText(const std::string& utf8) {
  std::string text;
  UTF8ToAnsi(utf8, text);
  return text;
}

void FillRandom(void* buffer, std::size_t length) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < length) {
    // The kernel may deliver fewer bytes than asked for, or be interrupted by a signal; the loop
    // resumes at the first byte not yet filled.
    const ssize_t n = getrandom(bytes + done, length - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += std::size_t(n);
  }
  if (done < length) {
    // Without the kernel's source (very old kernels) fall back to the library's.
    std::random_device device;
    for (; done < length; ++done) bytes[done] = uint8_t(device());
  }
}

}  // namespace

std::string GetWorkingDirectory() {
  std::vector<char> buffer(4096);
  // A path that does not fit in the 4096 bytes makes the call fail too, and so also ends in "".
  if (getcwd(buffer.data(), buffer.size()) == nullptr) {
    SetLastOSErrorFromErrno(errno);
    return {};
  }
  return CutShort(EngineText(buffer.data()));
}

std::string LocalComputerName() {
  char name[256] = {};
  // The last byte is withheld from the call and stays zero, so a name cut to fit is still
  // terminated.
  if (gethostname(name, sizeof name - 1) != 0) {
    SetLastOSErrorFromErrno(errno);
    return {};
  }
  std::string result(name);
  result = result.substr(0, result.find('.'));
  return result.substr(0, 15);
}

uint32_t CurrentProcessId() { return uint32_t(getpid()); }

uint32_t CurrentThreadId() { return uint32_t(syscall(SYS_gettid)); }

int64_t OSVersionNumber() {
  utsname info{};
  if (uname(&info) != 0) return 0;
  const char* p = info.release;
  const char* end = p + std::strlen(p);
  int64_t major = 0;
  auto r = std::from_chars(p, end, major);
  if (r.ec != std::errc()) return 0;
  // "major.minor" read back as a currency value: the minor digits are decimals, so
  // 6.1 and 6.10 are the same and 5.12 is 5.12.
  int64_t fraction = 0;
  int64_t scale = 1000;
  if (r.ptr < end && *r.ptr == '.')
    for (const char* q = r.ptr + 1; q < end && *q >= '0' && *q <= '9' && scale > 0; ++q) {
      // For "5.12.3" the digits add 1 * 1000 and 2 * 100, giving 51200, which is below the 52000
      // of "5.2". After four digits scale reaches 0 and further ones are ignored.
      fraction += (*q - '0') * scale;
      scale /= 10;
    }
  return major * 10000 + fraction;
}

int32_t OSPlatformId() { return 2; }

uint32_t GetTicks() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The narrowing keeps the count modulo 2^32, so it starts again from 0 about every 49.7 days.
  return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

double NowUTC() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ToDateTime(int64_t(ts.tv_sec), int64_t(ts.tv_nsec / 1000000));
}

double NowLocal() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  const time_t seconds = ts.tv_sec;
  localtime_r(&seconds, &local);
  // The offset, in seconds east of UTC and valid for this very moment, is added before the split
  // into days, so the date moves with it: 23:30 UTC at +3600 becomes 00:30 of the next day.
  return ToDateTime(int64_t(ts.tv_sec) + local.tm_gmtoff, int64_t(ts.tv_nsec / 1000000));
}

void NewGUIDBytes(uint8_t (&guid)[16]) {
  FillRandom(guid, sizeof guid);
  // Byte 7 is the high byte of the little-endian third group, so NewGUIDString prints it before
  // byte 6 and the 4 leads that group.
  guid[7] = uint8_t((guid[7] & 0x0F) | 0x40);  // version 4 (high nibble of the third group)
  guid[8] = uint8_t((guid[8] & 0x3F) | 0x80);  // variant 1
}

std::string NewGUIDString() {
  uint8_t g[16];
  NewGUIDBytes(g);
  // The first three groups are little-endian integers in the GUID's memory layout.
  const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = "{";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    const uint8_t b = g[order[i]];
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  text.push_back('}');
  return text;
}

uint32_t RandomNumber(uint32_t range) {
  // Must come before the distribution below, whose bounds are inclusive: range - 1 would wrap to
  // the largest value for 0.
  if (range == 0) return 0;
  thread_local std::mt19937 generator = [] {
    uint32_t seed[8];
    FillRandom(seed, sizeof seed);
    std::seed_seq sequence(std::begin(seed), std::end(seed));
    return std::mt19937(sequence);
  }();
  return std::uniform_int_distribution<uint32_t>(0, range - 1)(generator);
}

void ReturnFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

int64_t FreeHeapBytes() {
#if defined(__GLIBC__)
  const struct mallinfo2 info = mallinfo2();
  return int64_t(info.fordblks);
#else
  return -1;
#endif
}

void ResizeBuffer(int32_t size, std::unique_ptr<uint8_t[]>& buffer, int32_t& currentSize,
                  bool allowShrink) {
  if (size <= 0) {
    if (currentSize > 0) {
      buffer.reset();
      currentSize = 0;
    }
    return;
  }
  if (size > currentSize || (size < currentSize && allowShrink)) {
    // Allocated before the old buffer is touched, so a failed allocation throws with buffer and
    // currentSize unchanged. currentSize must be the buffer's real length, since the copy relies
    // on it. Pointers into the old buffer dangle after the move.
    auto fresh = std::make_unique<uint8_t[]>(std::size_t(size));  // zero-filled
    if (buffer && currentSize > 0)
      std::memcpy(fresh.get(), buffer.get(), std::size_t(std::min(size, currentSize)));
    buffer = std::move(fresh);
    currentSize = size;
  }
}

int32_t RoundUpToMultiple(int32_t value, int32_t step) {
  // The test for 0 comes first because the remainder by zero is undefined. For 10 and 4 the
  // division gives 2, and (2 + 1) * 4 is 12.
  if (step == 0 || value % step == 0) return value;
  return (value / step + 1) * step;
}

}  // namespace vizara
