// Share modes and byte-range locks between real processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "platform/files.h"
#include "platform/os_error.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

using test::TempDir;

// Far past the end of the test file. A range of 65535 bytes from here has its last byte at
// 0x7FFFFFFFFFFFFFFE, so offset plus length is exactly INT64_MAX and does not overflow.
constexpr int64_t kFar = 0x7FFFFFFFFFFF0000;

// The stream is a temporary, destroyed at the end of the statement, so the text has been flushed
// and the file closed on return.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Reads through a plain stream, not an engine handle, so the bytes can be checked while a Child
// holds the file open. A file that cannot be opened gives an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A forked process running a body that talks to the test through two pipes, one byte
// at a time. The child never returns into the test framework.
class Child {
 public:
  // The body runs inside this constructor, in the forked copy, so whatever it captured by
  // reference or through this is still alive there. Both sides use the same two members: in_ is
  // the end to read from, out_ the end to write to.
  explicit Child(const std::function<void(Child&)>& body) {
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      // Each side closes the ends it does not use. A pipe reports its end only when every write
      // end is closed, so a child that kept down[1] would wait forever after the parent had closed
      // its own.
      close(down[1]);
      close(up[0]);
      in_ = down[0];
      out_ = up[1];
      body(*this);
      // Skips exit handlers, static destructors and the flushing of stdio buffers, all copied from
      // the test process, which will run its own.
      _exit(0);
    }
    close(down[0]);
    close(up[1]);
    in_ = up[0];
    out_ = down[1];
  }
  // Closing out_ comes before Wait: a child blocked in Receive then gets 0 and runs to its end,
  // where the other order could wait forever. Later children inherit the write ends of earlier
  // ones, so they have to go first; locals are destroyed newest first, which gives that order.
  ~Child() {
    if (pid_ > 0) {
      close(out_);
      Wait();
    }
    close(in_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Send(char c) {
    if (write(out_, &c, 1) != 1) std::abort();
  }
  // 0 when the other side has gone.
  char Receive() {
    // The zero byte differs from the character '0', so a child that died is not taken for one
    // reporting a refusal.
    char c = 0;
    return read(in_, &c, 1) == 1 ? c : 0;
  }
  void Kill() { kill(pid_, SIGKILL); }
  // Gives the exit code, or 128 plus the signal number, so a child ended by SIGKILL gives 137. It
  // does not tell the child to stop; do that first. Later calls return the stored status instead
  // of waiting for a process already reaped.
  int Wait() {
    if (pid_ <= 0) return status_;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int status_ = -1;
};

char Flag(bool ok) { return ok ? '1' : '0'; }

// The child opens the file, says whether that worked, and keeps it open until told.
std::function<void(Child&)> HoldOpen(const std::string& path, bool exclusive) {
  // Captured by value, since the returned function outlives the parameters of this call.
  return [path, exclusive](Child& c) {
    const int32_t h = OpenEngineFile(path, false, exclusive, false, false);
    c.Send(Flag(h >= 0));
    // Any byte ends the wait, and so does the end of the pipe.
    c.Receive();
    if (h >= 0) CloseEngineFile(h);
  };
}

// Each test gets a new fixture and so a fresh file of 14 bytes; the head view tests depend on that
// length and on the first eight bytes.
class FilesMultiProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.file("shared.dat");
    WriteText(file_, "precious bytes");
  }
  TempDir dir_;
  std::string file_;
};

TEST_F(FilesMultiProcessTest, ExclusiveOpenRefusedWhileOpenElsewhere) {
  Child child(HoldOpen(file_, false));
  // Waiting for the flag orders the two processes: without it the open below could run before the
  // child has the file.
  ASSERT_EQ(child.Receive(), '1');
  EXPECT_EQ(OpenEngineFile(file_, false, true, false, false), -1);
  EXPECT_EQ(GetLastOSError(), kOSSharingViolation);
  EXPECT_EQ(OSErrorToEngineError(), 11013);
  // Shared opens live side by side.
  const int32_t shared = OpenEngineFile(file_, true, false, false, false);
  EXPECT_GE(shared, 0);
  CloseEngineFile(shared);
  child.Send('x');
  // The child closes its handle before it exits, so after Wait the exclusive open below does not
  // race with it.
  EXPECT_EQ(child.Wait(), 0);
  const int32_t h = OpenEngineFile(file_, false, true, false, false);
  EXPECT_GE(h, 0);
  CloseEngineFile(h);
}

TEST_F(FilesMultiProcessTest, SharedOpenRefusedWhileHeldExclusively) {
  Child child(HoldOpen(file_, true));
  ASSERT_EQ(child.Receive(), '1');
  EXPECT_EQ(OpenEngineFile(file_, false, false, false, false), -1);
  EXPECT_EQ(OSErrorToEngineError(), 11013);
  EXPECT_EQ(OpenEngineFile(file_, true, false, false, false), -1);
  EXPECT_EQ(OpenEngineFile(file_, false, true, false, false), -1);
  child.Send('x');
  EXPECT_EQ(child.Wait(), 0);
  const int32_t h = OpenEngineFile(file_, false, false, false, false);
  EXPECT_GE(h, 0);
  CloseEngineFile(h);
}

TEST_F(FilesMultiProcessTest, OtherProcessRefusedWhileWeHoldExclusively) {
  const int32_t h = OpenEngineFile(file_, false, true, false, false);
  ASSERT_GE(h, 0);
  Child child([this](Child& c) {
    const int32_t shared = OpenEngineFile(file_, true, false, false, false);
    // The error is checked in the child, because after the fork what its open records is not
    // visible to the parent.
    c.Send(Flag(shared < 0 && OSErrorToEngineError() == 11013));
  });
  EXPECT_EQ(child.Receive(), '1');
  EXPECT_EQ(child.Wait(), 0);
  CloseEngineFile(h);
}

TEST_F(FilesMultiProcessTest, CreateOverAFileOpenElsewhereKeepsItsBytes) {
  Child child(HoldOpen(file_, false));
  ASSERT_EQ(child.Receive(), '1');
  EXPECT_EQ(CreateEngineFile(file_, false, false), -1);
  EXPECT_EQ(OSErrorToEngineError(), 11013);
  // The refusal has to come before the file is cut. With the holder gone, the same create succeeds
  // and empties it.
  EXPECT_EQ(ReadText(file_), "precious bytes");
  child.Send('x');
  EXPECT_EQ(child.Wait(), 0);
  const int32_t h = CreateEngineFile(file_, false, false);
  ASSERT_GE(h, 0);
  CloseEngineFile(h);
  EXPECT_EQ(ReadText(file_), "");
}

TEST_F(FilesMultiProcessTest, DeleteAndRenameRefusedWhileOpenElsewhere) {
  const std::string renamed = dir_.file("renamed.dat");
  Child child(HoldOpen(file_, false));
  ASSERT_EQ(child.Receive(), '1');
  // POSIX itself lets an open file be unlinked or renamed, so these refusals depend on the engine
  // functions checking for other holders.
  EXPECT_FALSE(DeleteEngineFile(file_));
  EXPECT_EQ(OSErrorToEngineError(), 11013);
  EXPECT_FALSE(RenameEngineFile(file_, renamed));
  EXPECT_EQ(OSErrorToEngineError(), 11013);
  EXPECT_EQ(ReadText(file_), "precious bytes");
  child.Send('x');
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_TRUE(RenameEngineFile(file_, renamed));
  EXPECT_TRUE(DeleteEngineFile(renamed));
}

TEST_F(FilesMultiProcessTest, ByteRangeLocksAcrossProcesses) {
  // The child holds bytes 100 to 109 and the far range, then moves one step per byte received:
  // release the near range, close the handle, exit.
  Child child([this](Child& c) {
    const int32_t h = OpenEngineFile(file_, false, false, false, false);
    const bool locked = h >= 0 && LockFileRange(h, 100, 10) && LockFileRange(h, kFar, 65535);
    c.Send(Flag(locked));
    c.Receive();
    // Only the exact range unlocks.
    const bool partialRefused = !UnlockFileRange(h, 100, 5) && !UnlockFileRange(h, kFar, 1);
    const bool exact = UnlockFileRange(h, 100, 10);
    c.Send(Flag(partialRefused && exact));
    c.Receive();
    c.Send(Flag(CloseEngineFile(h)));  // the far lock goes with the handle
    c.Receive();
  });
  ASSERT_EQ(child.Receive(), '1');

  const int32_t h = OpenEngineFile(file_, false, false, false, false);
  ASSERT_GE(h, 0);
  EXPECT_FALSE(LockFileRange(h, 105, 1));  // overlap refused at once
  // Bytes 95 to 100, meeting the held range in its first byte alone.
  EXPECT_FALSE(LockFileRange(h, 95, 6));
  EXPECT_TRUE(LockFileRange(h, 110, 1));   // just after it
  EXPECT_TRUE(LockFileRange(h, 99, 1));    // just before it
  // The last byte of the far range; the next line reaches its first byte from just below.
  EXPECT_FALSE(LockFileRange(h, kFar + 65534, 1));
  EXPECT_FALSE(LockFileRange(h, kFar - 1, 2));

  child.Send('u');
  ASSERT_EQ(child.Receive(), '1');
  EXPECT_TRUE(LockFileRange(h, 105, 1));
  EXPECT_FALSE(LockFileRange(h, kFar + 100, 1));  // still held

  child.Send('c');
  ASSERT_EQ(child.Receive(), '1');
  // The child is still running, so closing the handle freed this range, not the end of the
  // process.
  EXPECT_TRUE(LockFileRange(h, kFar + 100, 1));
  child.Send('x');
  EXPECT_EQ(child.Wait(), 0);
  CloseEngineFile(h);
}

// Handles opened read-only because the file may not be written lock exclusively too:
// semaphores and record locks of a read-only table must exclude each other.
TEST_F(FilesMultiProcessTest, ReadOnlyHandlesLockExclusively) {
  // Only a user without the right to write the file gets a read-only descriptor; a
  // superuser test drops to the unprivileged user in its children.
  chmod(file_.c_str(), 0444);
  // Lets the unprivileged user pass through the folder to the file, which mode 0444 lets it read.
  chmod(dir_.path().c_str(), 0755);
  const bool root = geteuid() == 0;
  if (root && access(dir_.path().parent_path().c_str(), X_OK) != 0)
    GTEST_SKIP() << "the temporary folder is not reachable by an unprivileged user";
  // Makes a child body that answers 's' when it cannot drop its rights, 'o' when the open fails,
  // and otherwise whether the lock was granted. It then tries byte 105 for each 't' and ends on
  // anything else.
  auto readOnlyHolder = [this, root](int64_t offset, int64_t length) {
    return [this, root, offset, length](Child& c) {
      // The group goes first: once the user is changed, the process no longer has the right to
      // change its group. This happens in the child, so the test process keeps its rights.
      if (root && (setgid(65534) != 0 || setuid(65534) != 0)) {
        c.Send('s');
        return;
      }
      const int32_t h = OpenEngineFile(file_, true, false, false, false);
      if (h < 0) {
        c.Send('o');
        return;
      }
      c.Send(Flag(LockFileRange(h, offset, length)));
      while (c.Receive() == 't') c.Send(Flag(LockFileRange(h, 105, 1)));
      CloseEngineFile(h);
    };
  };
  Child first(readOnlyHolder(100, 10));
  const char firstLocked = first.Receive();
  if (firstLocked == 's') GTEST_SKIP() << "this machine does not let the test drop its rights";
  ASSERT_EQ(firstLocked, '1');
  Child second(readOnlyHolder(105, 10));
  EXPECT_EQ(second.Receive(), '0');  // overlaps the first one's bytes
  Child third(readOnlyHolder(110, 1));
  EXPECT_EQ(third.Receive(), '1');   // just after them
  third.Send('t');
  EXPECT_EQ(third.Receive(), '0');   // still the first one's byte

  // A writable handle and a read-only one exclude each other both ways.
  const int32_t h = OpenEngineFile(file_, true, false, false, false);
  ASSERT_GE(h, 0);
  EXPECT_FALSE(LockFileRange(h, 109, 1));
  EXPECT_TRUE(LockFileRange(h, 120, 5));
  Child fourth(readOnlyHolder(122, 1));
  // Byte 122 lies inside 120 to 124, which this process has just locked.
  EXPECT_EQ(fourth.Receive(), '0');
  first.Send('x');
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_TRUE(LockFileRange(h, 100, 5));  // the first one's lock went with it
  for (Child* c : {&second, &third, &fourth}) c->Send('x');
  CloseEngineFile(h);
}

TEST_F(FilesMultiProcessTest, LocksGoWithAProcessThatDies) {
  Child child([this](Child& c) {
    const int32_t h = OpenEngineFile(file_, false, false, false, false);
    c.Send(Flag(h >= 0 && LockFileRange(h, 0, 1)));
    c.Receive();  // killed while waiting here
  });
  ASSERT_EQ(child.Receive(), '1');
  const int32_t h = OpenEngineFile(file_, false, false, false, false);
  ASSERT_GE(h, 0);
  EXPECT_FALSE(LockFileRange(h, 0, 1));
  child.Kill();
  // Kill merely sends the signal. Wait returns once the process has ended, so the lock below is
  // not tried too early.
  child.Wait();
  EXPECT_TRUE(LockFileRange(h, 0, 1));
  CloseEngineFile(h);
}

TEST_F(FilesMultiProcessTest, OurLocksHoldAgainstAnotherProcess) {
  const int32_t h = OpenEngineFile(file_, false, false, false, false);
  ASSERT_GE(h, 0);
  ASSERT_TRUE(LockFileRange(h, kFar, 65535));
  // Closing another handle of the same file here must not drop our lock.
  const int32_t other = OpenEngineFile(file_, true, false, false, false);
  ASSERT_GE(other, 0);
  // With classic fcntl record locks, closing any descriptor of a file drops all the locks the
  // process has on it; the child below would then get the far byte.
  CloseEngineFile(other);
  Child child([this](Child& c) {
    const int32_t mine = OpenEngineFile(file_, false, false, false, false);
    // Byte 0 must be granted as well, which shows that the refusal concerns the range and not the
    // whole file.
    c.Send(Flag(mine >= 0 && !LockFileRange(mine, kFar + 10, 1) && LockFileRange(mine, 0, 1)));
  });
  EXPECT_EQ(child.Receive(), '1');
  EXPECT_EQ(child.Wait(), 0);
  CloseEngineFile(h);
}

TEST_F(FilesMultiProcessTest, TheHeadViewShowsAnotherProcesssWriteAtOnce) {
  const int32_t h = OpenEngineFile(file_, false, false, false, false);
  ASSERT_GE(h, 0);
  char head[8] = {};
  ASSERT_TRUE(ReadEngineFileHead(h, head, 8));
  EXPECT_EQ(std::string(head, 8), "precious");
  // The writer has a handle and a view of its own; neither syncs.
  Child writer([path = file_](Child& c) {
    const int32_t w = OpenEngineFile(path, false, false, false, false);
    char own[8] = {};
    const bool viewed = w >= 0 && ReadEngineFileHead(w, own, 8);
    SeekEngineFile(w, kSeekFromStart, 0);
    // Sent after the write but before the close, so the parent looks while the writer still has
    // its handle open.
    c.Send(Flag(viewed && WriteEngineFile(w, "PRECIOUS", 8) == 8));
    c.Receive();
    CloseEngineFile(w);
  });
  ASSERT_EQ(writer.Receive(), '1');
  ASSERT_TRUE(ReadEngineFileHead(h, head, 8));
  EXPECT_EQ(std::string(head, 8), "PRECIOUS");
  writer.Send('x');
  EXPECT_EQ(writer.Wait(), 0);
  CloseEngineFile(h);
}

TEST_F(FilesMultiProcessTest, TheHeadViewIsRefusedBeyondTheFileAndGoesWithACut) {
  const int32_t h = OpenEngineFile(file_, false, false, false, false);
  ASSERT_GE(h, 0);
  char head[32] = {};
  EXPECT_FALSE(ReadEngineFileHead(h, head, 32)) << "the file has 14 bytes";
  ASSERT_TRUE(ReadEngineFileHead(h, head, 14));
  // The cut is made at the current position, so this seek sets the new length to 4 bytes.
  SeekEngineFile(h, kSeekFromStart, 4);
  ASSERT_TRUE(TruncateEngineFile(h));
  // The same 14 bytes were readable before the cut; now the request goes past the end and is
  // refused whole, not shortened.
  EXPECT_FALSE(ReadEngineFileHead(h, head, 14));
  ASSERT_TRUE(ReadEngineFileHead(h, head, 4));
  EXPECT_EQ(std::string(head, 4), "prec");
  CloseEngineFile(h);
  EXPECT_FALSE(ReadEngineFileHead(h, head, 4)) << "a closed handle has no view";
}

}  // namespace
}  // namespace vizara
