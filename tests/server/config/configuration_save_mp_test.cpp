// Real processes around the configuration file: this test binary starts itself as a
// child that saves over and over (or holds the file), and the parent kills it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "server/config/server_configuration.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

constexpr const char* kChildFile = "VZ_CONFIG_CHILD_FILE";
constexpr const char* kChildMode = "VZ_CONFIG_CHILD_MODE";

// The child reports each finished step as one line on this descriptor.
constexpr int kReportFd = 3;

void Report(const std::string& line) {
  const std::string text = line + "\n";
  if (write(kReportFd, text.data(), text.size()) != ssize_t(text.size())) _exit(3);
}

// A password of 255 bytes that do not compress, the same for the same user in every process.
std::string PasswordOf(int user) {
  std::mt19937 bytes(uint32_t(user) + 1);
  std::string password(255, ' ');
  for (char& c : password) c = char(33 + bytes() % 90);
  return password;
}

// Runs only inside a child started by the tests below.
TEST(ConfigurationChild, Run) {
  const char* file = std::getenv(kChildFile);
  const char* mode = std::getenv(kChildMode);
  if (file == nullptr || mode == nullptr) GTEST_SKIP() << "started by the tests below only";
  TStandaloneEngine engine;
  TConfiguration config(*engine);
  config.SetFileName(file);
  config.SetPassword("child password");
  config.LoadFromFile();
  if (std::string(mode) == "hold") {
    Report("held");
    for (;;) pause();
  }
  for (int i = 0;; ++i) {
    config.AddUser("user" + std::to_string(i), PasswordOf(i), "", false, 1);
    Report("saved");
  }
}

class Child {
 public:
  Child(const std::string& file, const char* mode) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    std::fflush(nullptr);
    Pid = fork();
    if (Pid == 0) {
      if (fds[0] != kReportFd) close(fds[0]);
      if (fds[1] != kReportFd) {
        dup2(fds[1], kReportFd);
        close(fds[1]);
      }
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, STDOUT_FILENO);
      setenv(kChildFile, file.c_str(), 1);
      setenv(kChildMode, mode, 1);
      execl("/proc/self/exe", "child", "--gtest_filter=ConfigurationChild.Run", nullptr);
      _exit(127);
    }
    close(fds[1]);
    Out = fds[0];
  }
  ~Child() {
    Kill();
    close(Out);
  }
  // Waits for count more lines; false when the child ended first.
  bool WaitLines(int count) {
    char c = 0;
    while (count > 0) {
      if (read(Out, &c, 1) != 1) return false;
      if (c == '\n') --count;
    }
    return true;
  }
  void Kill() {
    if (Pid <= 0) return;
    kill(Pid, SIGKILL);
    int status = 0;
    waitpid(Pid, &status, 0);
    Pid = -1;
  }

 private:
  pid_t Pid = -1;
  int Out = -1;
};

class ConfigurationProcessTest : public ::testing::Test {
 protected:
  std::unique_ptr<TConfiguration> Make() {
    auto config = std::make_unique<TConfiguration>(*engine);
    config->SetLogHandler(
        [this](TConfigLogKind, uint8_t, const std::string& text) { log.push_back(text); });
    config->SetFileName(fileName);
    config->SetPassword("child password");
    return config;
  }

  TStandaloneEngine engine;
  test::TempDir dir;
  std::string fileName = dir.file("server.scf");
  std::vector<std::string> log;
};

TEST_F(ConfigurationProcessTest, AKillDuringSavesLeavesALoadableFile) {
  std::mt19937 random(12345);
  int previousUsers = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    {
      Child child(fileName, "save");
      ASSERT_TRUE(child.WaitLines(1 + int(random() % 8)));
      // Somewhere inside one of the next saves.
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
      child.Kill();
    }
    auto config = Make();
    config->LoadFromFile();
    EXPECT_TRUE(log.empty()) << log.front();
    const TConfigurationData data = config->GetData();
    // Every round's child starts over at user0, so the users are a prefix of its saves.
    const int users = int(data.Users.size()) - 1;  // and Admin
    EXPECT_GE(users, 1);
    for (int i = 0; i < users; ++i) {
      EXPECT_TRUE(config->CheckLogin("user" + std::to_string(i), PasswordOf(i))) << i;
    }
    previousUsers = users;
  }
  EXPECT_GT(previousUsers, 0);
}

TEST_F(ConfigurationProcessTest, AFileHeldByAnotherProcessIsAStartFailure) {
  {
    auto config = Make();
    config->LoadFromFile();
    ASSERT_TRUE(config->AddUser("bob", "x", "", false, 1));
  }
  Child child(fileName, "hold");
  ASSERT_TRUE(child.WaitLines(1));
  auto config = Make();
  try {
    config->LoadFromFile();
    FAIL() << "loaded a file another process holds";
  } catch (const EVIZARAEngineError& error) {
    EXPECT_EQ(error.ErrorCode, VIZARA_TABLEOPEN);
  }
  child.Kill();
  config->LoadFromFile();
  EXPECT_TRUE(config->CheckLogin("bob", "x"));
}

}  // namespace
}  // namespace vizara
