/*
 * Runs the platform functions for process identity, temporary folder, ticks, clock, GUIDs, random
 * numbers, rounding and buffers against the real system. The tests share no variables, so they can
 * run in any order. Checks that depend on time use margins instead of exact values, and the random
 * ones check form, range and spread. The buffer test is the one long sequence: each ResizeBuffer
 * call starts from the buffer and size that the call before it left.
 */
#include "platform/system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <ctime>
#include <set>
#include <string>

namespace vizara {
namespace {

TEST(SystemTest, Identities) {
  EXPECT_EQ(CurrentProcessId(), uint32_t(getpid()));
  EXPECT_EQ(CurrentThreadId(), uint32_t(getpid()));  // the main thread's id is the pid
  const std::string name = LocalComputerName();
  EXPECT_FALSE(name.empty());
  EXPECT_LE(name.size(), 15u);
  EXPECT_EQ(name.find('.'), std::string::npos);
  EXPECT_FALSE(GetWorkingDirectory().empty());
  EXPECT_GT(OSVersionNumber(), 10000);  // at least 1.0
  EXPECT_EQ(OSPlatformId(), 2);
}

TEST(SystemTest, TempDirectoryIsPrivate) {
  const std::string dir = GetTempDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  struct stat st{};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(GetTempDirectory(), dir);  // once per process
}

TEST(SystemTest, TicksWrap) {
  // The start is 16 ticks before the counter wraps to 0 and the end is 16 after it, so unsigned
  // subtraction gives 32.
  EXPECT_EQ(TicksBetween(0xFFFFFFFFu - 15, 16), 32u);
  EXPECT_EQ(TicksBetween(100, 150), 50u);
  const uint32_t a = GetTicks();
  usleep(20000);
  const uint32_t elapsed = TicksBetween(a, GetTicks());
  // The sleep is 20 ms; the lower bound leaves room for a coarse counter and the upper one for a
  // busy machine.
  EXPECT_GE(elapsed, 15u);
  EXPECT_LT(elapsed, 5000u);
}

TEST(SystemTest, NowUTCMatchesTheClock) {
  const double now = NowUTC();
  // Times are counted in days, with the Unix epoch at day 25569; noon adds 0.5.
  const double expected = 25569.0 + double(std::time(nullptr)) / 86400.0;
  EXPECT_NEAR(now, expected, 2.0 / 86400.0);
  EXPECT_NEAR(NowLocal(), now, 1.0);  // within a day of each other
}

TEST(SystemTest, GUIDText) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string g = NewGUIDString();
    ASSERT_EQ(g.size(), 38u);
    EXPECT_EQ(g.front(), '{');
    EXPECT_EQ(g.back(), '}');
    // After the brace at 0 come groups of 8, 4, 4, 4 and 12 digits, which puts the dashes at 9,
    // 14, 19 and 24.
    for (int pos : {9, 14, 19, 24}) EXPECT_EQ(g[pos], '-') << g;
    for (std::size_t k = 1; k < 37; ++k) {
      if (k == 9 || k == 14 || k == 19 || k == 24) continue;
      EXPECT_TRUE(std::isdigit(uint8_t(g[k])) || (g[k] >= 'A' && g[k] <= 'F')) << g;
    }
    EXPECT_EQ(g[15], '4') << g;  // version 4
    EXPECT_NE(std::string("89AB").find(g[20]), std::string::npos) << g;
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(SystemTest, RandomNumbersStayInRange) {
  std::set<uint32_t> values;
  for (int i = 0; i < 1000; ++i) {
    const uint32_t v = RandomNumber(10);
    EXPECT_LT(v, 10u);
    values.insert(v);
  }
  // With 1000 draws from ten values, a missing one is practically impossible unless the generator
  // is skewed.
  EXPECT_EQ(values.size(), 10u);
  // An empty range has no valid result, so 0 is the agreed answer.
  EXPECT_EQ(RandomNumber(0), 0u);
}

TEST(SystemTest, RoundUpToMultiple) {
  EXPECT_EQ(RoundUpToMultiple(10, 4), 12);
  EXPECT_EQ(RoundUpToMultiple(12, 4), 12);
  EXPECT_EQ(RoundUpToMultiple(0, 4), 0);
  EXPECT_EQ(RoundUpToMultiple(1, 512), 512);
  EXPECT_EQ(RoundUpToMultiple(7, 0), 7);
}

TEST(SystemTest, ResizeBuffer) {
  std::unique_ptr<uint8_t[]> buffer;
  int32_t size = 0;
  ResizeBuffer(8, buffer, size, false);
  ASSERT_EQ(size, 8);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(buffer[i], 0);
    buffer[i] = uint8_t(i + 1);
  }
  ResizeBuffer(16, buffer, size, false);
  ASSERT_EQ(size, 16);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(buffer[i], i + 1);
  for (int i = 8; i < 16; ++i) EXPECT_EQ(buffer[i], 0);
  const uint8_t* before = buffer.get();
  ResizeBuffer(8, buffer, size, false);  // no shrinking without the flag
  EXPECT_EQ(size, 16);
  EXPECT_EQ(buffer.get(), before);
  ResizeBuffer(4, buffer, size, true);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(buffer[3], 4);
  // Size 0 frees the buffer even without the shrink flag, unlike the request for 8 above.
  ResizeBuffer(0, buffer, size, false);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(buffer, nullptr);
  ResizeBuffer(-5, buffer, size, true);
  EXPECT_EQ(size, 0);
}

}  // namespace
}  // namespace vizara
