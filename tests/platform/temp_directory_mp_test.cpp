// The process's temporary folder between processes: a process that ends removes its
// folder whole, a later process removes the folders of processes that are gone and
// empty folders without a claim, and nothing else: not a living process's folder, not
// one without a claim that holds anything, and nothing reached through a link.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "platform/system.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

namespace fs = std::filesystem;

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// A process with TMPDIR at base that takes its temporary folder, runs body in it, tells
// the parent over a pipe and then waits for the parent to end it, exits (its exit
// routines run) or is killed.
class FolderUser {
 public:
  enum class End { kWait, kExit, kKill };

  FolderUser(const fs::path& base, End end,
             const std::function<void(const fs::path&)>& body = nullptr) {
    int up[2];
    int down[2];
    if (pipe(up) != 0 || pipe(down) != 0) throw std::runtime_error("pipe failed");
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(up[0]);
      close(down[1]);
      setenv("TMPDIR", base.c_str(), 1);
      const std::string folder = GetTempDirectory();
      char ok = folder.empty() ? 'x' : 'r';
      if (!folder.empty() && body) body(fs::path(folder).parent_path());
      if (write(up[1], &ok, 1) != 1) _exit(120);
      if (end == End::kExit) std::exit(0);
      if (end == End::kKill) raise(SIGKILL);
      char c = 0;
      if (read(down[0], &c, 1) != 1) _exit(121);
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    toChild_ = down[1];
    char c = 0;
    ready_ = read(up[0], &c, 1) == 1 && c == 'r';
    close(up[0]);
    if (end != End::kWait) Wait();
  }
  ~FolderUser() {
    if (!waited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    close(toChild_);
  }
  FolderUser(const FolderUser&) = delete;
  FolderUser& operator=(const FolderUser&) = delete;

  bool Ready() const { return ready_; }
  // Killed while it waits.
  void Kill() {
    kill(pid_, SIGKILL);
    Wait();
  }

 private:
  void Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
  }

  pid_t pid_ = -1;
  int toChild_ = -1;
  bool ready_ = false;
  bool waited_ = false;
};

class TempDirectoryTest : public ::testing::Test {
 protected:
  fs::path Base() const { return Dir.path() / "base"; }
  fs::path Outside() const { return Dir.path() / "outside"; }

  void SetUp() override {
    fs::create_directories(Base());
    fs::create_directories(Outside());
    WriteText(Outside() / "kept.txt", "kept");
  }

  // What a process leaves in its folder: files, a folder of files, and links to a file
  // and to a folder outside.
  static void Fill(const fs::path& folder) {
    WriteText(folder / "vizara.lck", "lock");
    fs::create_directory(folder / "inner");
    WriteText(folder / "inner" / "spilled.tmp", "bytes");
    fs::create_symlink(fs::path(folder).parent_path().parent_path() / "outside" / "kept.txt",
                       folder / "to-file");
    fs::create_directory_symlink(fs::path(folder).parent_path().parent_path() / "outside",
                                 folder / "inner" / "to-folder");
  }

  void ExpectOutsideUntouched() {
    EXPECT_EQ(Names(Outside()), (std::set<std::string>{"kept.txt"}));
    EXPECT_EQ(ReadText(Outside() / "kept.txt"), "kept");
  }

  test::TempDir Dir;
};

TEST_F(TempDirectoryTest, AProcessThatEndsRemovesItsFolderWhole) {
  FolderUser user(Base(), FolderUser::End::kExit, Fill);
  ASSERT_TRUE(user.Ready());
  EXPECT_TRUE(Names(Base()).empty());
  ExpectOutsideUntouched();
}

TEST_F(TempDirectoryTest, ALaterProcessRemovesOnlyTheFoldersOfProcessesThatAreGone) {
  // Folders that no process of ours claims, and a link named as a folder is.
  fs::create_directory(Base() / "vizara-nOclaM");
  WriteText(Base() / "vizara-nOclaM" / "vizara.lck", "lock");
  fs::create_directory_symlink(Outside(), Base() / "vizara-LInked");
  fs::create_directory(Base() / "vizara-too-long");
  WriteText(Base() / "vizara-too-long" / "owner.lock", "");
  const std::set<std::string> strangers = Names(Base());
  auto newFolders = [&] {
    std::set<std::string> names;
    for (const std::string& name : Names(Base()))
      if (strangers.count(name) == 0) names.insert(name);
    return names;
  };

  FolderUser killed(Base(), FolderUser::End::kKill, Fill);
  ASSERT_TRUE(killed.Ready());
  const std::set<std::string> killedFolder = newFolders();
  ASSERT_EQ(killedFolder.size(), 1u);
  FolderUser living(Base(), FolderUser::End::kWait, Fill);
  ASSERT_TRUE(living.Ready());
  // The living process's first use took the killed one's folder away.
  const std::set<std::string> livingFolder = newFolders();
  ASSERT_EQ(livingFolder.size(), 1u);
  EXPECT_NE(livingFolder, killedFolder);
  const fs::path livingPath = Base() / *livingFolder.begin();

  // A folder whose claim is free, as a process that died leaves it.
  fs::create_directory(Base() / "vizara-gone00");
  WriteText(Base() / "vizara-gone00" / "owner.lock", "");
  WriteText(Base() / "vizara-gone00" / "vizara.lck", "");
  {
    FolderUser later(Base(), FolderUser::End::kExit);
    ASSERT_TRUE(later.Ready());
  }
  EXPECT_EQ(newFolders(), livingFolder);
  EXPECT_EQ(Names(livingPath), (std::set<std::string>{"owner.lock", "vizara.lck", "inner", "to-file"}));
  EXPECT_EQ(Names(livingPath / "inner"), (std::set<std::string>{"spilled.tmp", "to-folder"}));
  EXPECT_TRUE(fs::is_symlink(Base() / "vizara-LInked"));
  EXPECT_TRUE(fs::exists(Base() / "vizara-nOclaM" / "vizara.lck"));
  EXPECT_TRUE(fs::exists(Base() / "vizara-too-long" / "owner.lock"));
  ExpectOutsideUntouched();

  living.Kill();
  {
    FolderUser later(Base(), FolderUser::End::kExit);
    ASSERT_TRUE(later.Ready());
  }
  EXPECT_TRUE(newFolders().empty());
  EXPECT_EQ(Names(Base()), strangers);
  ExpectOutsideUntouched();
}

// An empty folder without a claim, as a process killed between making its folder and
// its claim, or between removing its claim and its folder, leaves it: the next process
// removes it, but neither a link named as a folder is nor the empty folder it names.
TEST_F(TempDirectoryTest, AnEmptyFolderWithoutAClaimGoesWithTheNextProcess) {
  fs::create_directory(Base() / "vizara-emPty0");
  fs::create_directory(Outside() / "empty");
  fs::create_directory_symlink(Outside() / "empty", Base() / "vizara-LInkd2");
  {
    FolderUser later(Base(), FolderUser::End::kExit);
    ASSERT_TRUE(later.Ready());
  }
  EXPECT_EQ(Names(Base()), (std::set<std::string>{"vizara-LInkd2"}));
  EXPECT_TRUE(fs::is_directory(Outside() / "empty"));
}

}  // namespace
}  // namespace vizara
