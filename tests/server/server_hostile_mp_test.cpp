// The server program against peers that try to wear it out rather than break it:
// connections that never log in, frames announced far larger than what is sent,
// senders that trickle, a process out of descriptors, and plain clients where only
// encrypted ones are wanted. Each time a well-behaved client is served within
// seconds and the server stays within its bounds.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/error_codes.h"
#include "engine/core/request_codes.h"
#include "engine/remote/remote_client.h"
#include "platform/byte_codec.h"
#include "tests/server/raw_client.h"
#include "tests/server/server_site.h"
#include "tests/server/statement_client.h"

namespace vizara {
namespace {

using test::TServerSite;
using test::TStatementClient;
using Clock = std::chrono::steady_clock;

constexpr int32_t kHeaderSize = 27;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// True when the server has closed the socket (or closes it within waitMs).
bool Closed(TDataSocket& socket, int32_t waitMs) {
  uint8_t byte = 0;
  try {
    while (socket.WaitReadable(waitMs)) {
      if (socket.Receive(&byte, 1) == 0) return true;
    }
  } catch (...) {
    return true;
  }
  return !socket.Connected();
}

class ServerHostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterRemoteClient();
    engine->Startup("vizara.lck");
  }
  void TearDown() override { engine->Shutdown(); }

  void StartSite(test::TSiteSettings settings = {}, std::vector<std::string> extra = {},
                 rlim_t descriptorLimit = 0, test::TStatementClientOptions options = {}) {
    Site = std::make_unique<TServerSite>(*engine, settings);
    Port = Site->Start(extra, descriptorLimit).Port;
    Options = options;
    TStatementClient client(*engine, Port, Options);
    client.Start();
    const uint32_t statement = client.CreateStatement(client.OpenDatabase(test::kLoadDatabase));
    ASSERT_EQ(client.Run(statement, "CREATE TABLE probe (a INTEGER)"), 0);
    client.Logout();
  }

  // A well-behaved client logs in, adds a row and reads the rows back; the seconds
  // it took.
  double Serve(int32_t value) {
    const auto start = Clock::now();
    TStatementClient client(*engine, Port, Options);
    client.Start();
    const uint32_t statement = client.CreateStatement(client.OpenDatabase(test::kLoadDatabase));
    EXPECT_EQ(client.Prepare(statement, "INSERT INTO probe (a) VALUES (?)"), 0);
    EXPECT_EQ(client.Execute(statement, {value}).Code, 0);
    EXPECT_EQ(client.Prepare(statement, "SELECT a FROM probe"), 0);
    EXPECT_EQ(client.Execute(statement).Code, 0);
    client.Logout();
    return SecondsSince(start);
  }

  std::vector<uint8_t> Header(uint32_t total, uint32_t payload) {
    std::vector<uint8_t> header(kHeaderSize, 0);
    std::memcpy(header.data(), engine->EngineSignatureDigest.data(), 16);
    PutU32(header.data() + 16, total);
    PutU16(header.data() + 21, REQUEST_GETSERVERNAME);
    PutU32(header.data() + 23, payload);
    return header;
  }

  TStandaloneEngine engine;
  std::unique_ptr<TServerSite> Site;
  int32_t Port = 0;
  test::TStatementClientOptions Options;
};

TEST_F(ServerHostileTest, PeersThatNeverLogInKeepNoClientOutAndEndWithTheirWindow) {
  StartSite();
  std::vector<std::unique_ptr<test::TRawClient>> peers;
  for (int i = 0; i < 1100; ++i) {
    try {
      peers.push_back(std::make_unique<test::TRawClient>(*engine, Port));
      peers.back()->Send(REQUEST_PING);
    } catch (const std::exception&) {
      // A peer the server already let go of.
    }
  }
  const auto opened = Clock::now();
  EXPECT_LT(Serve(1), 8.0) << Site->Server->Log();
  // Pinging on does not keep a connection beyond its window (10 seconds).
  while (SecondsSince(opened) < 11.5) {
    for (std::size_t i = 0; i < peers.size(); i += 50) {
      try {
        peers[i]->Send(REQUEST_PING);
      } catch (const std::exception&) {
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // A window starts at the server's accept, which a loaded machine may reach seconds
  // after the peer connected; without a window the pinging peers stayed past a minute.
  const auto deadline = opened + std::chrono::seconds(25);
  int32_t open = 0;
  for (auto& peer : peers) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (!Closed(peer->Socket, int32_t(std::max<int64_t>(left, 10)))) ++open;
  }
  EXPECT_EQ(open, 0);
  EXPECT_LT(Serve(2), 8.0);
  EXPECT_EQ(Site->Server->Stop(), 0);
}

TEST_F(ServerHostileTest, AnnouncedFramesReserveNothingBeforeTheirBytesCome) {
  StartSite();
  std::vector<std::unique_ptr<TStatementClient>> announcers;
  const std::vector<uint8_t> header = Header(64u << 20, (64u << 20) - kHeaderSize);
  for (int i = 0; i < 50; ++i) {
    announcers.push_back(std::make_unique<TStatementClient>(*engine, Port));
    announcers.back()->Start();
    announcers.back()->Socket.Send(header.data(), kHeaderSize);
    uint8_t some[100] = {};
    announcers.back()->Socket.Send(some, sizeof some);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(Site->ServerResidentKiB(), 512 * 1024);
  EXPECT_LT(Serve(1), 5.0);
  EXPECT_EQ(Site->Server->Stop(), 0);
}

TEST_F(ServerHostileTest, OutOfDescriptorsTheAcceptThreadWaitsInsteadOfSpinning) {
  StartSite({}, {}, 64);
  std::vector<std::unique_ptr<test::TRawClient>> peers;
  for (int i = 0; i < 100; ++i) {
    try {
      peers.push_back(std::make_unique<test::TRawClient>(*engine, Port));
    } catch (const std::exception&) {
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int64_t before = Site->Server->ProcessorTicks();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int64_t used = Site->Server->ProcessorTicks() - before;
  // Two seconds of spinning would be about 200 ticks.
  EXPECT_LT(used, 40);
  peers.clear();
  EXPECT_LT(Serve(1), 5.0);
  EXPECT_EQ(Site->Server->Stop(), 0);
}

TEST_F(ServerHostileTest, EncryptedOnlyRefusesPlainClientsAndFilesArePrivate) {
  test::TStatementClientOptions encrypted;
  encrypted.Encrypted = true;
  StartSite({}, {"--encrypted-only"}, 0, encrypted);
  {
    test::TRawClient plain(*engine, Port);
    EXPECT_EQ(plain.Connect().GetCode(), VIZARA_REMOTEENCRYPTREQ);
  }
  Serve(1);
  EXPECT_NE(Site->Server->Log().find("default encryption password"), std::string::npos)
      << Site->Server->Log();
  int32_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Site->DatabaseFolder())) {
    struct stat status {};
    ASSERT_EQ(::stat(entry.path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 077, 0u) << entry.path();
    ++files;
  }
  EXPECT_GT(files, 0);
  EXPECT_EQ(Site->Server->Stop(), 0);
}

TEST_F(ServerHostileTest, HelpGoesToTheStandardOutputAndExitsZero) {
  test::TempDir folder;
  const std::string output = folder.file("help.txt");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int file = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (file < 0 || ::dup2(file, 1) < 0) ::_exit(126);
    ::execl(VIZARA_SERVER_PROGRAM, VIZARA_SERVER_PROGRAM, "--help", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(output);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("usage: vizara-server"), std::string::npos) << text;
  EXPECT_NE(text.find("--encrypted-only"), std::string::npos) << text;
}

}  // namespace
}  // namespace vizara
