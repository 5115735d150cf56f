/*
 * Checks that exclusive opens and range locks hold between processes. The parent keeps a file open
 * or a range locked through its own registry, then forks a child that tries the same file through
 * a fresh one. The child's exit code tells the parent whether the attempt was refused.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "engine/core/engine_error.h"
#include "engine/core/engine_file.h"
#include "engine/core/file_registry.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

// Runs the check in a child process with a registry of its own; the child's exit
// code is the engine error the check met (0 for none).
int InChild(const std::function<void(TFileRegistry&)>& check) {
  // The child gets a copy of the parent's memory, so a check that captures by reference still
  // finds its values.
  pid_t pid = fork();
  if (pid == 0) {
    int code = 0;
    {
      // The inner block destroys the registry before _exit, which runs no destructors.
      TFileRegistry registry;
      try {
        check(registry);
      } catch (const EVIZARAEngineError& e) {
        code = e.ErrorCode == VIZARA_OSEACCES ? 13 : e.ErrorCode == VIZARA_OSENOENT ? 10 : 1;
      } catch (...) {
        code = 2;
      }
    }
    // Returning would let the child run the remaining tests as well.
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which matches no expected result.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::unique_ptr<TEngineFile> Open(TFileRegistry& registry, const std::string& name, bool exclusive) {
  auto f = std::make_unique<TEngineFile>(&registry);
  f->FileName = name;
  f->Exclusive = exclusive;
  f->Open();
  return f;
}

TEST(EngineFileProcesses, AnExclusiveOpenShutsOutOtherProcesses) {
  test::TempDir dir;
  TFileRegistry registry;
  auto created = std::make_unique<TEngineFile>(&registry);
  created->FileName = dir.file("t.dat");
  created->CreateNew();
  created->Write("abc", 3);
  EXPECT_EQ(InChild([&](TFileRegistry& r) { Open(r, dir.file("t.dat"), false); }), 13);
  created->Close();

  auto shared = Open(registry, dir.file("t.dat"), false);
  EXPECT_EQ(InChild([&](TFileRegistry& r) { Open(r, dir.file("t.dat"), false); }), 0);
  EXPECT_EQ(InChild([&](TFileRegistry& r) { Open(r, dir.file("t.dat"), true); }), 13);
  EXPECT_EQ(InChild([&](TFileRegistry& r) {
              auto f = std::make_unique<TEngineFile>(&r);
              f->FileName = dir.file("t.dat");
              f->Delete();
            }),
            13);
  shared->Close();
  EXPECT_EQ(InChild([&](TFileRegistry& r) { Open(r, dir.file("t.dat"), true); }), 0);
}

TEST(EngineFileProcesses, RangeLocksAreSeenByOtherProcesses) {
  test::TempDir dir;
  TFileRegistry registry;
  auto created = std::make_unique<TEngineFile>(&registry);
  created->FileName = dir.file("l.dat");
  created->CreateNew();
  created->Close();
  auto mine = Open(registry, dir.file("l.dat"), false);
  // Covers bytes 1000 to 1009, so the child must fail at 1005 and succeed at 1010.
  ASSERT_TRUE(mine->LockRegion(true, 1000, 10));
  EXPECT_EQ(InChild([&](TFileRegistry& r) {
              auto f = Open(r, dir.file("l.dat"), false);
              // 3 and 4 are not used by InChild itself, so they tell which lock went wrong.
              if (f->LockRegion(true, 1005, 1)) _exit(3);
              if (!f->LockRegion(true, 1010, 1)) _exit(4);
            }),
            0);
}

}  // namespace
}  // namespace vizara
