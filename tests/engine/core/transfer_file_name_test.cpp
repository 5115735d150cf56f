// Which file an export or import may use: the caller's own name locally, a name kept
// inside the database's folder for a session that serves a remote client.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/transfer_file_name.h"
#include "platform/strings.h"
#include "tests/support/temp_dir.h"

namespace vizara::test {
namespace {

// Checks the name rules on real folders: SetUp builds a database folder with a subfolder and a
// symbolic link that leads out to a sibling folder, then opens it through a session. The tests
// choose the local or the remote rules through IsServer on the engine, and Resolve turns the
// outcome into a number that a loop can compare. TearDown undoes this from the inside out:
// directories, session, engine.
class TransferFileNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Engine->Startup("vizara.lck");
    Session = std::make_unique<TDataSession>(*Engine);
    std::filesystem::create_directories(Folder.str() + "/db/sub");
    std::filesystem::create_directories(Folder.str() + "/elsewhere");
    std::filesystem::create_directory_symlink(Folder.str() + "/elsewhere",
                                              Folder.str() + "/db/out");
    Directory = Session->OpenDirectory("", Folder.str() + "/db", false, false, false);
  }
  void TearDown() override {
    Engine->IsServer = false;
    Session->CloseAllDirectories();
    Session.reset();
    Engine->Shutdown();
  }
  // The engine's code, or 0 when the name was accepted.
  uint16_t Resolve(const std::string& name) {
    // Only engine errors become a code; any other exception leaves Resolve and fails the test.
    try {
      ResolveTransferFileName(*Session, *Directory, name);
    } catch (const EVIZARAEngineError& error) {
      return error.ErrorCode;
    }
    return 0;
  }

  TStandaloneEngine Engine;
  TempDir Folder;
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Directory = nullptr;
};

TEST_F(TransferFileNameTest, ALocalSessionUsesTheNameAsGiven) {
  const std::string outside = Folder.str() + "/elsewhere/x.csv";
  EXPECT_EQ(ResolveTransferFileName(*Session, *Directory, outside),
            NormalizePathDelimiters(outside));
  EXPECT_EQ(Resolve("../x.csv"), 0);
}

TEST_F(TransferFileNameTest, ARemoteClientStaysInsideTheDatabaseFolder) {
  Engine->IsServer = true;
  // Without this the cases could run under the local rules, where even ../x.csv is accepted.
  ASSERT_TRUE(Session->ServesRemoteClient());
  struct Case {
    std::string Name;
    bool Allowed;
  };
  // sub/../../x.csv climbs out after going one level down, sub/.. names the database folder itself
  // and no file, and out/x.csv has no dots to climb with but passes through the link.
  const std::vector<Case> cases = {
      {"x.csv", true},
      {"sub/x.csv", true},
      {"sub/./x.csv", true},
      {"/etc/passwd", false},
      {"\\etc\\passwd", false},
      {"c:x.csv", false},
      {"../x.csv", false},
      {"sub/../../x.csv", false},
      {"sub/..", false},
      {"out/x.csv", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Resolve(c.Name), c.Allowed ? 0 : VIZARA_OSEACCES) << c.Name;
  }
  // An accepted name comes back as a full path under the database folder.
  EXPECT_EQ(ResolveTransferFileName(*Session, *Directory, "sub/x.csv"),
            AppendPathDelim(Directory->GetPath()) + NormalizePathDelimiters("sub/x.csv"));
}

}  // namespace
}  // namespace vizara::test
