#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os_error.h"
#include "platform/private_folder.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

using test::TempDir;

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A handle closed at the end of the scope.
class Handle {
 public:
  explicit Handle(int32_t h) : h_(h) {}
  ~Handle() {
    if (h_ >= 0) CloseEngineFile(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  int32_t get() const { return h_; }
  bool ok() const { return h_ >= 0; }
  void close() {
    EXPECT_TRUE(CloseEngineFile(h_));
    h_ = -1;
  }

 private:
  int32_t h_;
};

class FilesTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path(const std::string& name) const { return dir_.file(name); }
};

TEST_F(FilesTest, CreateWriteSeekReadTruncate) {
  Handle h(CreateEngineFile(path("t.dat"), false, false));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(WriteEngineFile(h.get(), "hello world", 11), 11);
  EXPECT_EQ(SeekEngineFile(h.get(), kSeekFromCurrent, 0), 11);
  EXPECT_EQ(SeekEngineFile(h.get(), kSeekFromStart, 6), 6);
  char buffer[16] = {};
  EXPECT_EQ(ReadEngineFile(h.get(), buffer, 16), 5);  // fewer at the end
  EXPECT_STREQ(buffer, "world");
  EXPECT_EQ(ReadEngineFile(h.get(), buffer, 16), 0);
  EXPECT_EQ(SeekEngineFile(h.get(), kSeekFromEnd, -6), 5);
  EXPECT_TRUE(TruncateEngineFile(h.get()));
  EXPECT_TRUE(FlushEngineFile(h.get()));
  EXPECT_EQ(SeekEngineFile(h.get(), kSeekFromEnd, 0), 5);
  // Far positions are fine; the gap reads as zeros.
  EXPECT_EQ(SeekEngineFile(h.get(), kSeekFromStart, int64_t(5) << 32), int64_t(5) << 32);
  EXPECT_EQ(WriteEngineFile(h.get(), "x", 1), 1);
  EXPECT_EQ(SeekEngineFile(h.get(), kSeekFromEnd, 0), (int64_t(5) << 32) + 1);
  EXPECT_EQ(SeekEngineFile(h.get(), kSeekFromStart, 5), 5);
  EXPECT_TRUE(TruncateEngineFile(h.get()));
  h.close();
  EXPECT_EQ(ReadText(path("t.dat")), "hello");
}

// An unnamed file works like any other, and nothing of it shows in its directory;
// an exact-name size sees only regular files under exactly that name.
TEST_F(FilesTest, AnUnnamedFileLeavesNothingInItsDirectory) {
  Handle h(CreateUnnamedEngineFile(dir_.str()));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(WriteEngineFile(h.get(), "spilled", 7), 7);
  EXPECT_EQ(SeekEngineFile(h.get(), kSeekFromStart, 2), 2);
  char buffer[8] = {};
  EXPECT_EQ(ReadEngineFile(h.get(), buffer, 5), 5);
  EXPECT_STREQ(buffer, "illed");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  h.close();

  EXPECT_EQ(GetExactFileSize(path("j.jnl")), -1);
  std::ofstream(path("j.jnl")) << "abc";
  EXPECT_EQ(GetExactFileSize(path("j.jnl")), 3);
  EXPECT_EQ(GetExactFileSize(path("J.JNL")), -1);
  EXPECT_EQ(GetExactFileSize(dir_.str()), -1);
}

// A write larger than what one system call is given goes out in pieces: every byte
// lands where it belongs, and the position moves past the whole write.
TEST_F(FilesTest, LargeWritesArriveWhole) {
  Handle h(CreateEngineFile(path("big.dat"), false, false));
  ASSERT_TRUE(h.ok());
  std::vector<uint8_t> bytes(1000 * 1000 + 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + i / 251);
  ASSERT_EQ(SeekEngineFile(h.get(), kSeekFromStart, 512), 512);
  ASSERT_EQ(WriteEngineFile(h.get(), bytes.data(), int32_t(bytes.size())), int32_t(bytes.size()));
  EXPECT_EQ(SeekEngineFile(h.get(), kSeekFromCurrent, 0), int64_t(512 + bytes.size()));
  std::vector<uint8_t> back(bytes.size());
  ASSERT_EQ(SeekEngineFile(h.get(), kSeekFromStart, 512), 512);
  ASSERT_EQ(ReadEngineFile(h.get(), back.data(), int32_t(back.size())), int32_t(back.size()));
  EXPECT_EQ(back, bytes);
}

TEST_F(FilesTest, FailuresSetTheLastError) {
  EXPECT_EQ(OpenEngineFile(path("missing.dat"), false, false, false, false), -1);
  EXPECT_EQ(OSErrorToEngineError(), 11010);
  EXPECT_EQ(OpenEngineFile(path("nodir/x.dat"), false, false, false, false), -1);
  EXPECT_EQ(OSErrorToEngineError(), 11010);
  EXPECT_EQ(OpenEngineFile(dir_.path().string(), true, false, false, false), -1);
  EXPECT_EQ(OSErrorToEngineError(), 11013);  // a directory is no engine file
  EXPECT_EQ(ReadEngineFile(12345, nullptr, 0), -1);
  EXPECT_EQ(OSErrorToEngineError(), 11014);
  EXPECT_FALSE(CloseEngineFile(12345));
  EXPECT_EQ(GetLastOSError(), kOSInvalidHandle);

  Handle h(CreateEngineFile(path("t.dat"), false, false));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(SeekEngineFile(h.get(), kSeekFromStart, -1), -1);
  EXPECT_EQ(SeekEngineFile(h.get(), 7, 0), -1);
}

TEST_F(FilesTest, ReadOnlyHandleRefusesWrites) {
  WriteText(path("r.dat"), "abc");
  Handle h(OpenEngineFile(path("r.dat"), true, false, false, false));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(WriteEngineFile(h.get(), "x", 1), -1);
  EXPECT_EQ(OSErrorToEngineError(), 11013);
  EXPECT_FALSE(TruncateEngineFile(h.get()));
  char buffer[4] = {};
  EXPECT_EQ(ReadEngineFile(h.get(), buffer, 3), 3);
  EXPECT_STREQ(buffer, "abc");
}

TEST_F(FilesTest, ReadOnlyAttribute) {
  EXPECT_EQ(GetFileReadOnly(path("missing")), 255);
  EXPECT_EQ(GetLastOSError(), 2);
  EXPECT_EQ(OSErrorToEngineError(), 11010);
  WriteText(path("f.dat"), "abc");
  EXPECT_EQ(GetFileReadOnly(path("f.dat")), 0);
  chmod(path("f.dat").c_str(), 0444);
  EXPECT_EQ(GetFileReadOnly(path("f.dat")), 1);
  // Write bits clear: no writable open and no replacing create, even for root.
  EXPECT_EQ(OpenEngineFile(path("f.dat"), false, false, false, false), -1);
  EXPECT_EQ(OSErrorToEngineError(), 11013);
  EXPECT_EQ(CreateEngineFile(path("f.dat"), false, false), -1);
  EXPECT_EQ(OSErrorToEngineError(), 11013);
  EXPECT_FALSE(DeleteEngineFile(path("f.dat")));
  EXPECT_EQ(OSErrorToEngineError(), 11013);
  Handle h(OpenEngineFile(path("f.dat"), true, false, false, false));
  EXPECT_TRUE(h.ok());
  EXPECT_EQ(ReadText(path("f.dat")), "abc");
}

TEST_F(FilesTest, DosAgeAndExistence) {
  WriteText(path("a.dat"), "x");
  tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 2;  // March
  local.tm_mday = 15;
  local.tm_hour = 13;
  local.tm_min = 45;
  local.tm_sec = 31;
  local.tm_isdst = -1;
  const time_t t = mktime(&local);
  timeval times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimes(path("a.dat").c_str(), times), 0);
  const int32_t age = GetFileDosAge(path("a.dat"));
  const uint32_t date = uint32_t(age) >> 16, time = uint32_t(age) & 0xFFFF;
  EXPECT_EQ(date >> 9, 2024u - 1980u);
  EXPECT_EQ((date >> 5) & 15, 3u);
  EXPECT_EQ(date & 31, 15u);
  EXPECT_EQ(time >> 11, 13u);
  EXPECT_EQ((time >> 5) & 63, 45u);
  EXPECT_EQ(time & 31, 15u);  // two-second steps
  EXPECT_TRUE(PhysicalFileExists(path("a.dat")));

  EXPECT_EQ(GetFileDosAge(dir_.path().string()), -1);
  EXPECT_FALSE(PhysicalFileExists(dir_.path().string()));
  EXPECT_EQ(GetFileDosAge(path("none")), -1);
  EXPECT_FALSE(PhysicalFileExists(path("none")));

  // A time the DOS format cannot hold: no age, but the file exists all the same.
  timeval old[2] = {{86400 * 365, 0}, {86400 * 365, 0}};
  ASSERT_EQ(utimes(path("a.dat").c_str(), old), 0);
  EXPECT_EQ(GetFileDosAge(path("a.dat")), -1);
  EXPECT_TRUE(PhysicalFileExists(path("a.dat")));
}

TEST_F(FilesTest, NamesExactFirstThenUniqueCaseInsensitive) {
  WriteText(path("Staffs.DAT"), "staffs");
  Handle h(OpenEngineFile(path("staffs.dat"), true, false, false, false));
  ASSERT_TRUE(h.ok());
  char buffer[8] = {};
  EXPECT_EQ(ReadEngineFile(h.get(), buffer, 6), 6);
  EXPECT_STREQ(buffer, "staffs");
  EXPECT_TRUE(PhysicalFileExists(path("STAFFS.dat")));

  // Backslashes delimit as well.
  std::string backslashed = dir_.path().string() + "\\Staffs.DAT";
  EXPECT_TRUE(PhysicalFileExists(backslashed));

  // Two candidates: only the exact name opens.
  WriteText(path("a.dat"), "lower");
  WriteText(path("A.DAT"), "upper");
  EXPECT_TRUE(PhysicalFileExists(path("a.dat")));
  EXPECT_TRUE(PhysicalFileExists(path("A.DAT")));
  EXPECT_FALSE(PhysicalFileExists(path("a.DAT")));

  // A directory part in another case.
  mkdir(path("Data").c_str(), 0755);
  WriteText(path("Data/x.dat"), "x");
  EXPECT_TRUE(PhysicalFileExists(path("DATA\\X.DAT")));
}

// A temporary name of this process (its claim's prefix, in a folder it claimed) is made
// and used as spelled: a file of another case is not it. Other names still find theirs.
TEST_F(FilesTest, ThisProcessTakesItsTemporaryNamesExactly) {
  const std::string token = ClaimTempFolder(dir_.path().string() + "/");
  ASSERT_FALSE(token.empty());
  const std::string prefix = TempNamePrefix(token);
  std::string upper = prefix;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  WriteText(path(upper + "1.DAT"), "another's");
  EXPECT_FALSE(PhysicalFileExists(path(prefix + "1.dat")));
  EXPECT_TRUE(PhysicalFileExists(path(upper + "1.DAT")));

  WriteText(path("Other.DAT"), "x");
  EXPECT_TRUE(PhysicalFileExists(path("other.dat")));
}

TEST_F(FilesTest, NonAsciiNamesGoOutAsUtf8) {
  Handle h(CreateEngineFile(path("Caf\xE9.dat"), false, false));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(access(path("Caf\xC3\xA9.dat").c_str(), F_OK), 0);
  std::vector<std::string> list;
  ListFiles(list, path("*.dat"), true);
  EXPECT_EQ(list, std::vector<std::string>{"Caf\xE9.dat"});
}

TEST_F(FilesTest, ListFiles) {
  for (const char* name : {"Staffs.dat", "holidays.DAT", "Staffs.idx", ".hidden.dat", "b.dat"})
    WriteText(path(name), "x");
  mkdir(path("sub.dat").c_str(), 0755);
  symlink("/dev/null", path("dev.dat").c_str());
  std::vector<std::string> list = {"stale"};
  ListFiles(list, path("*.dat"), false);
  EXPECT_EQ(list, (std::vector<std::string>{"b", "holidays", "Staffs"}));
  ListFiles(list, dir_.str() + "*.dat", true);
  EXPECT_EQ(list, (std::vector<std::string>{"b.dat", "holidays.DAT", "Staffs.dat"}));
  ListFiles(list, path("S?affs.*"), true);
  EXPECT_EQ(list, (std::vector<std::string>{"Staffs.dat", "Staffs.idx"}));
  ListFiles(list, path("nothing*"), true);
  EXPECT_TRUE(list.empty());
  ListFiles(list, path("nodir/*.dat"), true);
  EXPECT_TRUE(list.empty());
}

TEST_F(FilesTest, ShareModesWithinTheProcess) {
  WriteText(path("s.dat"), "data");
  Handle shared1(OpenEngineFile(path("s.dat"), false, false, false, false));
  Handle shared2(OpenEngineFile(path("s.dat"), true, false, false, false));
  ASSERT_TRUE(shared1.ok());
  ASSERT_TRUE(shared2.ok());
  EXPECT_EQ(OpenEngineFile(path("s.dat"), false, true, false, false), -1);
  EXPECT_EQ(GetLastOSError(), kOSSharingViolation);
  EXPECT_EQ(OSErrorToEngineError(), 11013);
  EXPECT_EQ(CreateEngineFile(path("s.dat"), false, false), -1);
  EXPECT_EQ(OSErrorToEngineError(), 11013);
  EXPECT_EQ(ReadText(path("s.dat")), "data");  // the refused create truncated nothing
  shared1.close();
  shared2.close();

  Handle exclusive(OpenEngineFile(path("s.dat"), false, true, false, false));
  ASSERT_TRUE(exclusive.ok());
  EXPECT_EQ(OpenEngineFile(path("s.dat"), false, true, false, false), -1);
  EXPECT_EQ(OSErrorToEngineError(), 11013);
  EXPECT_EQ(OpenEngineFile(path("s.dat"), true, false, false, false), -1);
  EXPECT_EQ(OSErrorToEngineError(), 11013);
}

// A file held open is the one its name leads to, however other openers delete it and
// make it again around the open: a handle on a file that has lost its name (taken
// between the open and its share lock) writes where nobody reads. Each opener writes
// a token of its own through its handle and must find it under the name while it
// holds the file; the deleters' refusals while it does are expected.
TEST_F(FilesTest, AnOpenFileIsTheOneItsNameLeadsTo) {
  const std::string name = path("j.jnl");
  WriteText(name, "");
  std::atomic<bool> stop{false};
  std::atomic<int> held{0};
  std::atomic<int> lost{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; !stop; ++round) {
        const int32_t h = OpenEngineFile(name, false, false, false, false);
        if (h < 0) continue;
        const std::string token = std::to_string(t) + ":" + std::to_string(round);
        // Only this opener writes at its own place; the name must show what it wrote.
        const int64_t at = 64 * t;
        bool found = SeekEngineFile(h, kSeekFromStart, at) == at &&
                     WriteEngineFile(h, token.data(), int32_t(token.size())) == int32_t(token.size());
        const std::string seen = ReadText(name);
        found = found && seen.size() >= std::size_t(at) + token.size() &&
                seen.compare(std::size_t(at), token.size(), token) == 0;
        ++held;
        if (!found) ++lost;
        CloseEngineFile(h);
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      DeleteEngineFile(name);
      const int32_t h = CreateEngineFile(name, false, false);
      if (h >= 0) CloseEngineFile(h);
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_GT(held.load(), 100);
  EXPECT_EQ(lost.load(), 0) << "of " << held.load() << " opens";
}

TEST_F(FilesTest, CreateReplacesAClosedFile) {
  WriteText(path("c.dat"), "old contents");
  Handle h(CreateEngineFile(path("c.dat"), false, false));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(SeekEngineFile(h.get(), kSeekFromEnd, 0), 0);
  // A created file is held exclusively until it is closed.
  EXPECT_EQ(OpenEngineFile(path("c.dat"), true, false, false, false), -1);
}

TEST_F(FilesTest, TemporaryFilesArePrivateAndNeverFollowLinks) {
  Handle h(CreateEngineFile(path("tmp.dat"), true, true));
  ASSERT_TRUE(h.ok());
  struct stat st{};
  ASSERT_EQ(stat(path("tmp.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  WriteText(path("target"), "keep");
  symlink(path("target").c_str(), path("link.dat").c_str());
  EXPECT_EQ(CreateEngineFile(path("link.dat"), true, false), -1);
  EXPECT_EQ(ReadText(path("target")), "keep");
  EXPECT_EQ(CreateEngineFile(path("target"), true, false), -1);
  EXPECT_EQ(OSErrorToEngineError(), 11013);
  EXPECT_EQ(ReadText(path("target")), "keep");
}

TEST_F(FilesTest, LocksWithinTheProcess) {
  Handle a(CreateEngineFile(path("l.dat"), false, false));
  a.close();
  Handle h1(OpenEngineFile(path("l.dat"), false, false, false, false));
  Handle h2(OpenEngineFile(path("l.dat"), false, false, false, false));
  ASSERT_TRUE(h1.ok());
  ASSERT_TRUE(h2.ok());
  EXPECT_TRUE(LockFileRange(h1.get(), 100, 10));
  EXPECT_FALSE(LockFileRange(h1.get(), 105, 1));   // overlap through the same handle
  EXPECT_FALSE(LockFileRange(h1.get(), 100, 10));  // locks are not counted
  EXPECT_FALSE(LockFileRange(h2.get(), 109, 5));   // overlap through another handle
  EXPECT_TRUE(LockFileRange(h2.get(), 110, 5));    // adjacent is fine
  EXPECT_TRUE(LockFileRange(h1.get(), 90, 10));
  // Only an exact unlock releases.
  EXPECT_FALSE(UnlockFileRange(h1.get(), 100, 5));
  EXPECT_FALSE(UnlockFileRange(h1.get(), 90, 20));
  EXPECT_FALSE(UnlockFileRange(h2.get(), 100, 10));
  EXPECT_FALSE(LockFileRange(h2.get(), 100, 1));
  EXPECT_TRUE(UnlockFileRange(h1.get(), 100, 10));
  EXPECT_FALSE(UnlockFileRange(h1.get(), 100, 10));
  EXPECT_TRUE(LockFileRange(h2.get(), 100, 1));
  // The merged neighbours stay locked after their middle was released.
  EXPECT_FALSE(LockFileRange(h2.get(), 95, 1));
  EXPECT_TRUE(UnlockFileRange(h1.get(), 90, 10));
  EXPECT_TRUE(LockFileRange(h2.get(), 95, 1));
  // Far beyond the end of the file.
  const int64_t far = 0x7FFFFFFFFFFF0000;
  EXPECT_TRUE(LockFileRange(h1.get(), far, 65535));
  EXPECT_FALSE(LockFileRange(h2.get(), far + 65534, 1));
  EXPECT_FALSE(LockFileRange(h2.get(), 0x7FFFFFFFFFFFFFFE, 1));  // the last byte of it
  EXPECT_FALSE(LockFileRange(h2.get(), -1, 1));
  EXPECT_FALSE(LockFileRange(h2.get(), 0, 0));
  EXPECT_FALSE(LockFileRange(h2.get(), INT64_MAX, 2));
  // Closing releases everything the handle held.
  h1.close();
  EXPECT_TRUE(LockFileRange(h2.get(), far, 65535));
  EXPECT_TRUE(LockFileRange(h2.get(), 90, 5));
}

// A transaction holds a lock per record, mostly of neighbouring records: each of them
// stays a lock of its own, taken and released in any order.
TEST_F(FilesTest, NeighbouringLocksStaySeparate) {
  Handle a(CreateEngineFile(path("n.dat"), false, false));
  a.close();
  Handle h1(OpenEngineFile(path("n.dat"), false, false, false, false));
  Handle h2(OpenEngineFile(path("n.dat"), false, false, false, false));
  ASSERT_TRUE(h1.ok());
  ASSERT_TRUE(h2.ok());
  // Taken out of order, so that new locks join runs on either side and runs join up.
  std::vector<int64_t> order;
  for (int64_t i = 0; i < 100; ++i) order.push_back(1000 + (i * 37) % 100);
  for (const int64_t byte : order) ASSERT_TRUE(LockFileRange(h1.get(), byte, 1)) << byte;
  EXPECT_TRUE(LockFileRange(h1.get(), 1100, 2));  // another length beside them
  for (const int64_t byte : {1000, 1050, 1099, 1100, 1101}) {
    EXPECT_FALSE(LockFileRange(h1.get(), byte, 1)) << byte;
    EXPECT_FALSE(LockFileRange(h2.get(), byte, 1)) << byte;
  }
  EXPECT_TRUE(LockFileRange(h2.get(), 999, 1));
  EXPECT_TRUE(LockFileRange(h2.get(), 1102, 1));
  // Only one lock at a time is released, never two neighbours or a part of one.
  EXPECT_FALSE(UnlockFileRange(h1.get(), 1050, 2));
  EXPECT_FALSE(UnlockFileRange(h1.get(), 1100, 1));
  EXPECT_FALSE(UnlockFileRange(h2.get(), 1050, 1));
  EXPECT_TRUE(UnlockFileRange(h1.get(), 1050, 1));
  EXPECT_FALSE(UnlockFileRange(h1.get(), 1050, 1));
  EXPECT_TRUE(LockFileRange(h2.get(), 1050, 1));
  EXPECT_FALSE(LockFileRange(h2.get(), 1049, 1));
  EXPECT_FALSE(LockFileRange(h2.get(), 1051, 1));
  for (const int64_t byte : order) {
    if (byte == 1050) continue;
    EXPECT_TRUE(UnlockFileRange(h1.get(), byte, 1)) << byte;
  }
  EXPECT_TRUE(UnlockFileRange(h1.get(), 1100, 2));
  EXPECT_TRUE(LockFileRange(h2.get(), 1000, 50));
  EXPECT_TRUE(LockFileRange(h2.get(), 1051, 51));
}

TEST_F(FilesTest, ManyLocksReleasedTogetherKeepWhatLiesBetween) {
  Handle a(CreateEngineFile(path("m.dat"), false, false));
  a.close();
  Handle h1(OpenEngineFile(path("m.dat"), false, false, false, false));
  Handle h2(OpenEngineFile(path("m.dat"), false, false, false, false));
  ASSERT_TRUE(h1.ok());
  ASSERT_TRUE(h2.ok());
  // Scattered single bytes, a byte in the middle that stays, and a longer range.
  for (const int64_t byte : {100, 101, 105, 110, 120, 130}) ASSERT_TRUE(LockFileRange(h1.get(), byte, 1));
  ASSERT_TRUE(LockFileRange(h1.get(), 200, 4));
  const std::vector<std::pair<int64_t, int64_t>> release{
      {100, 1}, {101, 1}, {105, 1}, {120, 1}, {130, 1}, {200, 4}};
  EXPECT_EQ(UnlockFileRanges(h1.get(), release), release.size());
  for (const auto& [offset, length] : release) {
    EXPECT_TRUE(LockFileRange(h2.get(), offset, length)) << offset;
    EXPECT_TRUE(UnlockFileRange(h2.get(), offset, length)) << offset;
  }
  // The byte between them is still held, and still only by an exact unlock.
  EXPECT_FALSE(LockFileRange(h2.get(), 110, 1));
  EXPECT_FALSE(UnlockFileRange(h1.get(), 100, 1));
  // Bytes nobody held in the gaps are free for the other handle, and the first one
  // can take its released bytes again.
  EXPECT_TRUE(LockFileRange(h2.get(), 102, 3));
  EXPECT_TRUE(LockFileRange(h1.get(), 100, 2));
  EXPECT_TRUE(UnlockFileRange(h1.get(), 110, 1));
  EXPECT_TRUE(UnlockFileRange(h1.get(), 100, 2));
  EXPECT_TRUE(UnlockFileRange(h2.get(), 102, 3));
}

TEST_F(FilesTest, ManyLocksReleasedTogetherStopAtOneNotHeld) {
  Handle a(CreateEngineFile(path("s.dat"), false, false));
  a.close();
  Handle h1(OpenEngineFile(path("s.dat"), false, false, false, false));
  Handle h2(OpenEngineFile(path("s.dat"), false, false, false, false));
  ASSERT_TRUE(h1.ok());
  ASSERT_TRUE(h2.ok());
  for (const int64_t byte : {10, 20, 40}) ASSERT_TRUE(LockFileRange(h1.get(), byte, 1));
  // 30 is not held: 10 and 20 go, 30 and what follows stay as they were.
  EXPECT_EQ(UnlockFileRanges(h1.get(), {{10, 1}, {20, 1}, {30, 1}, {40, 1}}), 2U);
  EXPECT_TRUE(LockFileRange(h2.get(), 10, 11));
  EXPECT_FALSE(LockFileRange(h2.get(), 40, 1));
  EXPECT_TRUE(UnlockFileRange(h1.get(), 40, 1));
  EXPECT_EQ(UnlockFileRanges(h1.get(), {}), 0U);
  EXPECT_EQ(UnlockFileRanges(-1, {{10, 1}}), 0U);
}

// A run of ranges locked in one call is held as the ranges locked one by one: each
// goes by its own unlock, the others stay, and a run that meets a held range (the
// handle's own or another's) is refused whole.
TEST_F(FilesTest, ARunOfRangesLockedAtOnceIsHeldRangeByRange) {
  Handle a(CreateEngineFile(path("r.dat"), false, false));
  a.close();
  Handle h1(OpenEngineFile(path("r.dat"), false, false, false, false));
  Handle h2(OpenEngineFile(path("r.dat"), false, false, false, false));
  ASSERT_TRUE(h1.ok());
  ASSERT_TRUE(h2.ok());
  ASSERT_TRUE(LockFileRangeRun(h1.get(), 100, 1, 50));
  EXPECT_FALSE(LockFileRange(h2.get(), 149, 1));
  EXPECT_FALSE(LockFileRangeRun(h1.get(), 149, 1, 2));
  EXPECT_FALSE(UnlockFileRange(h1.get(), 100, 2));
  EXPECT_TRUE(UnlockFileRange(h1.get(), 120, 1));
  EXPECT_TRUE(LockFileRange(h2.get(), 120, 1));
  EXPECT_EQ(UnlockFileRanges(h1.get(), {{100, 1}, {101, 1}, {149, 1}}), 3U);
  EXPECT_TRUE(LockFileRange(h2.get(), 100, 2));
  // 102 to 148 are still the first handle's: a run of the second across them is
  // refused and leaves nothing of it held.
  EXPECT_FALSE(LockFileRangeRun(h2.get(), 140, 1, 12));
  std::vector<std::pair<int64_t, int64_t>> rest;
  for (int64_t byte = 140; byte <= 148; ++byte) rest.emplace_back(byte, 1);
  EXPECT_EQ(UnlockFileRanges(h1.get(), rest), rest.size());
  EXPECT_TRUE(LockFileRangeRun(h2.get(), 140, 1, 12));
  // Ranges longer than a byte.
  ASSERT_TRUE(LockFileRangeRun(h2.get(), 200, 4, 3));
  EXPECT_TRUE(UnlockFileRange(h2.get(), 204, 4));
  EXPECT_FALSE(UnlockFileRange(h2.get(), 200, 12));
  EXPECT_TRUE(UnlockFileRange(h2.get(), 200, 4));
  EXPECT_TRUE(UnlockFileRange(h2.get(), 208, 4));
  EXPECT_FALSE(LockFileRangeRun(h2.get(), 10, 0, 3));
  EXPECT_FALSE(LockFileRangeRun(h2.get(), 10, 1, 0));
  EXPECT_FALSE(LockFileRangeRun(-1, 10, 1, 2));
}

// A set of scattered ranges locked in one call is held as the ranges locked one by
// one: the bytes between them stay free, those the handle held among them stay held,
// and a set that meets a held range (the handle's own or another's) is refused whole.
TEST_F(FilesTest, ASetOfRangesLockedAtOnceIsHeldRangeByRange) {
  Handle a(CreateEngineFile(path("t.dat"), false, false));
  a.close();
  Handle h1(OpenEngineFile(path("t.dat"), false, false, false, false));
  Handle h2(OpenEngineFile(path("t.dat"), false, false, false, false));
  ASSERT_TRUE(h1.ok());
  ASSERT_TRUE(h2.ok());
  // The first handle's own bytes among the set: one alone, a run, a longer range.
  ASSERT_TRUE(LockFileRange(h1.get(), 150, 1));
  ASSERT_TRUE(LockFileRangeRun(h1.get(), 170, 1, 3));
  ASSERT_TRUE(LockFileRange(h1.get(), 300, 5));
  const std::vector<std::pair<int64_t, int64_t>> set{
      {100, 1}, {102, 1}, {140, 2}, {160, 1}, {173, 1}, {299, 1}, {305, 3}, {400, 1}};
  ASSERT_TRUE(LockFileRangeSet(h1.get(), set));
  struct Probe {
    int64_t Byte;
    bool Held;
  };
  const Probe probes[] = {{99, false},  {100, true},  {101, false}, {102, true},  {103, false},
                          {139, false}, {140, true},  {141, true},  {142, false}, {149, false},
                          {150, true},  {151, false}, {160, true},  {169, false}, {170, true},
                          {172, true},  {173, true},  {174, false}, {298, false}, {299, true},
                          {302, true},  {305, true},  {307, true},  {308, false}, {399, false},
                          {400, true},  {401, false}};
  for (const Probe& probe : probes) {
    EXPECT_EQ(LockFileRange(h2.get(), probe.Byte, 1), !probe.Held) << probe.Byte;
    if (!probe.Held) {
      EXPECT_TRUE(UnlockFileRange(h2.get(), probe.Byte, 1));
    }
  }
  // Each range goes by its own exact unlock; the bytes held before stay.
  EXPECT_FALSE(UnlockFileRange(h1.get(), 140, 1));
  EXPECT_TRUE(UnlockFileRange(h1.get(), 140, 2));
  EXPECT_TRUE(UnlockFileRange(h1.get(), 160, 1));
  EXPECT_TRUE(LockFileRange(h2.get(), 140, 10));
  EXPECT_TRUE(LockFileRange(h2.get(), 151, 10));
  EXPECT_FALSE(LockFileRange(h2.get(), 150, 1));
  EXPECT_EQ(
      UnlockFileRanges(h1.get(), {{100, 1}, {102, 1}, {173, 1}, {299, 1}, {305, 3}, {400, 1}}),
      6U);
  EXPECT_FALSE(LockFileRange(h2.get(), 300, 1));
  EXPECT_TRUE(LockFileRange(h2.get(), 305, 3));
  // Refused whole: a range the handle holds, a byte another handle holds, ranges out of
  // order or overlapping each other.
  EXPECT_FALSE(LockFileRangeSet(h1.get(), {{10, 1}, {150, 1}, {500, 1}}));
  EXPECT_FALSE(LockFileRangeSet(h1.get(), {{10, 1}, {306, 1}, {500, 1}}));
  EXPECT_FALSE(LockFileRangeSet(h1.get(), {{10, 1}, {5, 1}}));
  EXPECT_FALSE(LockFileRangeSet(h1.get(), {{10, 2}, {11, 1}}));
  EXPECT_FALSE(LockFileRangeSet(h1.get(), {{10, 0}}));
  EXPECT_TRUE(LockFileRange(h2.get(), 10, 1));
  EXPECT_TRUE(LockFileRange(h2.get(), 500, 1));
  EXPECT_TRUE(LockFileRangeSet(h1.get(), {}));
  EXPECT_FALSE(LockFileRangeSet(-1, {{10, 1}}));
}

TEST_F(FilesTest, TheHighestLockableByte) {
  Handle h(CreateEngineFile(path("top.dat"), false, false));
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(LockFileRange(h.get(), 0x7FFFFFFFFFFFFFFE, 1));
  EXPECT_TRUE(LockFileRange(h.get(), 0x7FFFFFFFFFFFFFFD, 1));
  EXPECT_TRUE(UnlockFileRange(h.get(), 0x7FFFFFFFFFFFFFFE, 1));
  EXPECT_TRUE(UnlockFileRange(h.get(), 0x7FFFFFFFFFFFFFFD, 1));
  EXPECT_FALSE(LockFileRange(h.get(), INT64_MAX, 1));  // would end past the largest offset
}

TEST_F(FilesTest, DeleteAndRename) {
  WriteText(path("d.dat"), "d");
  {
    Handle h(OpenEngineFile(path("d.dat"), true, false, false, false));
    ASSERT_TRUE(h.ok());
    EXPECT_FALSE(DeleteEngineFile(path("d.dat")));
    EXPECT_EQ(OSErrorToEngineError(), 11013);
    EXPECT_FALSE(RenameEngineFile(path("d.dat"), path("e.dat")));
    EXPECT_EQ(OSErrorToEngineError(), 11013);
  }
  WriteText(path("other.dat"), "other");
  EXPECT_FALSE(RenameEngineFile(path("d.dat"), path("other.dat")));  // never replaces
  EXPECT_EQ(GetLastOSError(), kOSAlreadyExists);
  EXPECT_EQ(ReadText(path("other.dat")), "other");
  EXPECT_FALSE(RenameEngineFile(path("d.dat"), path("OTHER.DAT")));
  EXPECT_TRUE(RenameEngineFile(path("d.dat"), path("e.dat")));
  EXPECT_EQ(ReadText(path("e.dat")), "d");
  EXPECT_FALSE(PhysicalFileExists(path("d.dat")));
  EXPECT_TRUE(RenameEngineFile(path("e.dat"), path("E.DAT")));  // a change of case
  EXPECT_EQ(access(path("E.DAT").c_str(), F_OK), 0);
  EXPECT_NE(access(path("e.dat").c_str(), F_OK), 0);
  EXPECT_FALSE(RenameEngineFile(path("missing"), path("x")));
  EXPECT_EQ(OSErrorToEngineError(), 11010);
  EXPECT_TRUE(DeleteEngineFile(path("E.DAT")));
  EXPECT_FALSE(DeleteEngineFile(path("E.DAT")));
  EXPECT_EQ(OSErrorToEngineError(), 11010);
  mkdir(path("dir").c_str(), 0755);
  EXPECT_FALSE(DeleteEngineFile(path("dir")));
  EXPECT_EQ(OSErrorToEngineError(), 11013);
}

TEST_F(FilesTest, RenameAcrossFileSystemsCopies) {
  struct stat here{}, there{};
  ASSERT_EQ(stat(dir_.path().c_str(), &here), 0);
  if (stat("/dev/shm", &there) != 0 || there.st_dev == here.st_dev ||
      access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no second file system to rename onto";
  char pattern[] = "/dev/shm/vizara-platform-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string target = std::string(pattern) + "/moved.dat";
  std::string contents(200000, '\0');
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = char(i * 7);
  WriteText(path("m.dat"), contents);
  chmod(path("m.dat").c_str(), 0640);
  EXPECT_TRUE(RenameEngineFile(path("m.dat"), target));
  EXPECT_FALSE(PhysicalFileExists(path("m.dat")));
  EXPECT_EQ(ReadText(target), contents);
  struct stat st{};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Still never over an existing file.
  WriteText(path("n.dat"), "n");
  EXPECT_FALSE(RenameEngineFile(path("n.dat"), target));
  EXPECT_EQ(ReadText(target), contents);
  unlink(target.c_str());
  rmdir(pattern);
}

}  // namespace
}  // namespace vizara
