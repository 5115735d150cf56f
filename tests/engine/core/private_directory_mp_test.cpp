// Temporary tables of several processes in the one per-user private folder: names
// never collide, and what a killed process left is swept by the next process that
// uses the folder, while the tables of a process that still lives stay.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdlib>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "platform/private_folder.h"
#include "tests/engine/core/child_process.h"
#include "tests/engine/core/directory_test_support.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

using test::ChildChannel;
using test::ChildProcess;

namespace fs = std::filesystem;

constexpr int kTablesPerProcess = 30;

class PrivateDirectoryProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The per-user folder of this test's own temporary folder.
    if (const char* before = std::getenv("TMPDIR")) Before = before;
    setenv("TMPDIR", tmp.path().c_str(), 1);
    test::StartQuickEngine(*engine);
  }
  void TearDown() override {
    if (engine->Active) engine->Shutdown();
    if (Before.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", Before.c_str(), 1);
    }
  }
  fs::path UserFolder() const {
    std::string name = UserTempFolderName();
    name.pop_back();
    return fs::path(name);
  }
  // The names in the user folder that belong to the process's claims.
  std::vector<std::string> FilesOf(pid_t pid) const {
    std::vector<std::string> names;
    const std::string token = "vz" + std::to_string(pid);
    for (const auto& entry : fs::directory_iterator(UserFolder())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(token + "_", 0) == 0 || name == token + ".lock") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir tmp;
  std::string Before;
  TStandaloneEngine engine;
};

// In a child: a session on its private folder that makes temporary tables there, each
// holding one row with a value of its own.
struct TempTableMaker {
  TempTableMaker() : Session(*DataEngine()) {
    Directory = Session.OpenDirectory("", Session.GetPrivateDir(), false, false, false);
  }
  std::string Make(int32_t value) {
    const std::string name = TDataDirectory::BareTableName(Directory->MakeTempTableName());
    test::CreateSampleTable(*Directory, name);
    TDataTable* table = Directory->OpenTable(name, "", false, false, false, false, false, true);
    test::AppendSample(*table, value);
    Directory->ReleaseTable(table, false, false, false, false);
    return name;
  }
  int32_t Read(const std::string& name) {
    TDataTable* table = Directory->OpenTable(name, "", false, false, false, false, false, true);
    const int32_t value = test::ReadSampleQty(*table, 1);
    Directory->ReleaseTable(table, false, false, false, false);
    return value;
  }
  TDataSession Session;
  TDataDirectory* Directory = nullptr;
};

TEST_F(PrivateDirectoryProcessTest, ProcessesMakingTemporaryTablesAtOnceNeverShareAName) {
  const std::string listing = tmp.str();
  auto body = [listing](int id) {
    return [listing, id](ChildChannel& channel) {
      TempTableMaker maker;
      channel.Send('r');
      channel.Receive();  // both start together
      std::vector<std::string> names;
      for (int i = 0; i < kTablesPerProcess; ++i) names.push_back(maker.Make(id * 1000 + i));
      // Every table still holds the row this process wrote into it.
      for (int i = 0; i < kTablesPerProcess; ++i) {
        if (maker.Read(names[std::size_t(i)]) != id * 1000 + i) return 1;
      }
      std::ofstream out(listing + "names-" + std::to_string(id));
      for (const std::string& name : names) out << name << "\n";
      return 0;
    };
  };
  ChildProcess first(body(1));
  ChildProcess second(body(2));
  ASSERT_EQ(first.Receive(), 'r');
  ASSERT_EQ(second.Receive(), 'r');
  first.Send('g');
  second.Send('g');
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(second.Wait(), 0);

  std::set<std::string> all;
  for (int id : {1, 2}) {
    std::ifstream in(tmp.file("names-" + std::to_string(id)));
    std::string name;
    int count = 0;
    while (std::getline(in, name)) {
      EXPECT_TRUE(all.insert(name).second) << name << " was made twice";
      ++count;
    }
    EXPECT_EQ(count, kTablesPerProcess);
  }
}

TEST_F(PrivateDirectoryProcessTest, AKilledProcesssTablesAreSweptAtTheNextStartAndALiveOnesStay) {
  auto holder = [](ChildChannel& channel) {
    TempTableMaker maker;
    for (int i = 0; i < 3; ++i) maker.Make(i);
    channel.Send('m');
    channel.Receive();  // lives until told
    return 0;
  };
  ChildProcess killed(holder);
  ChildProcess living(holder);
  ASSERT_EQ(killed.Receive(), 'm');
  ASSERT_EQ(living.Receive(), 'm');
  const std::vector<std::string> livingFiles = FilesOf(living.Pid());
  // Three tables of data and index files, and the claim.
  EXPECT_GE(FilesOf(killed.Pid()).size(), 7u);
  EXPECT_GE(livingFiles.size(), 7u);
  kill(killed.Pid(), SIGKILL);
  EXPECT_EQ(killed.Wait(), 255 + SIGKILL);
  EXPECT_FALSE(FilesOf(killed.Pid()).empty());

  // The next process to use the folder clears it of what the dead one left.
  ChildProcess next([](ChildChannel&) {
    TDataSession session(*DataEngine());
    return session.GetPrivateDir().empty() ? 1 : 0;
  });
  EXPECT_EQ(next.Wait(), 0);
  EXPECT_TRUE(FilesOf(killed.Pid()).empty());
  EXPECT_EQ(FilesOf(living.Pid()), livingFiles);

  living.Send('x');
  EXPECT_EQ(living.Wait(), 0);
}

}  // namespace
}  // namespace vizara
