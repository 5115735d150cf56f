// The per-user private folder: made private when missing, refused when anyone else
// could reach into it, and swept of what processes that are gone left there.
#include "engine/core/private_directory.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <stdlib.h>

#include <cstdlib>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/error_codes.h"
#include "engine/core/file_registry.h"
#include "platform/private_folder.h"
#include "tests/engine/core/directory_test_support.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

namespace fs = std::filesystem;

class PrivateDirectoryTest : public ::testing::Test {
 protected:
  // The per-user folder of this test's own temporary folder.
  void SetUp() override {
    if (const char* before = std::getenv("TMPDIR")) Before = before;
    setenv("TMPDIR", tmp.path().c_str(), 1);
  }
  void TearDown() override {
    if (Before.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", Before.c_str(), 1);
    }
  }
  fs::path UserFolder() const { return tmp.path() / ("vizara-user-" + std::to_string(geteuid())); }

  test::TempDir tmp;
  std::string Before;
  TStandaloneEngine engine;
};

TEST_F(PrivateDirectoryTest, TheDefaultFolderIsMadePrivateToTheUser) {
  TDataSession session(*engine);
  const std::string folder = session.GetPrivateDir();
  EXPECT_EQ(folder, UserFolder().string() + "/");
  struct stat st{};
  ASSERT_EQ(lstat(UserFolder().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());

  // Work files of the engine there are named as the process's own too.
  const std::string work = engine->Files().MakeTempFileName(folder, ".tmp", false);
  EXPECT_EQ(work.rfind(folder + "vz" + std::to_string(getpid()) + "_", 0), 0u) << work;

  // A folder of the session's own is taken as it is; an empty one goes back.
  session.SetPrivateDir(" " + tmp.str() + "own ");
  EXPECT_EQ(session.GetPrivateDir(), tmp.str() + "own\\");
  session.SetPrivateDir("");
  EXPECT_EQ(session.GetPrivateDir(), folder);
}

TEST_F(PrivateDirectoryTest, AFolderOthersCouldReachIsRefused) {
  struct Case {
    const char* Name;
    std::function<void(const fs::path&)> Spoil;
  };
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directory(elsewhere);
  chmod(elsewhere.c_str(), 0700);
  std::vector<Case> cases = {
      {"open to the group",
       [](const fs::path& p) {
         fs::create_directory(p);
         chmod(p.c_str(), 0750);
       }},
      {"open to others",
       [](const fs::path& p) {
         fs::create_directory(p);
         chmod(p.c_str(), 0703);
       }},
      {"a link to a private folder",
       [&elsewhere](const fs::path& p) { fs::create_directory_symlink(elsewhere, p); }},
      {"a file", [](const fs::path& p) { std::ofstream(p) << "x"; }},
  };
  if (geteuid() == 0) {
    cases.push_back({"another user's", [](const fs::path& p) {
                       fs::create_directory(p);
                       chmod(p.c_str(), 0700);
                       EXPECT_EQ(chown(p.c_str(), 65534, 65534), 0);
                     }});
  }
  for (const Case& c : cases) {
    fs::remove_all(UserFolder());
    c.Spoil(UserFolder());
    TDataSession session(*engine);
    EXPECT_EQ(test::EngineErrorOf([&] { session.GetPrivateDir(); }), VIZARA_OSEACCES) << c.Name;
    // Nothing was put into it.
    if (fs::is_directory(fs::symlink_status(UserFolder()))) {
      EXPECT_TRUE(fs::is_empty(UserFolder())) << c.Name;
    }
    EXPECT_TRUE(fs::is_empty(elsewhere)) << c.Name;
  }
}

TEST_F(PrivateDirectoryTest, AClaimSweepsOnlyWhatProcessesThatAreGoneLeft) {
  const fs::path folder = tmp.path() / "work";
  fs::create_directory(folder);
  auto touch = [&folder](const std::string& name) { std::ofstream(folder / name) << "x"; };
  // A process that is gone: its lock is held by nobody.
  touch("vz4000000.lock");
  touch("vz4000000_0.dat");
  touch("vz4000000_0.idx");
  // A process that lives: its lock is held.
  touch("vz4000001.lock");
  touch("vz4000001_0.dat");
  const int held = open((folder / "vz4000001.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  // Files of no claim, and files that only look alike.
  touch("vz4000002_0.dat");
  touch("vz40000001_0.dat");
  touch("orders.dat");

  const std::string prefix = TempTableNamePrefix(folder.string() + "/", true);
  EXPECT_EQ(prefix, "vz" + std::to_string(getpid()) + "_");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  const std::vector<std::string> expected = {
      "orders.dat",      "vz4000001.lock", "vz4000001_0.dat", "vz40000001_0.dat",
      "vz4000002_0.dat", "vz" + std::to_string(getpid()) + ".lock"};
  std::vector<std::string> sortedExpected = expected;
  std::sort(sortedExpected.begin(), sortedExpected.end());
  EXPECT_EQ(left, sortedExpected);
  // The claim is made once per process and folder.
  EXPECT_EQ(TempTableNamePrefix(folder.string() + "/", true), prefix);
  close(held);
}

}  // namespace
}  // namespace vizara
