// The engine session: its settings, its passwords, the databases it shares by path and
// counts by use, its handlers, and the point where a remote session takes over.
#include "engine/core/data_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/error_codes.h"
#include "platform/private_folder.h"
#include "platform/strings.h"
#include "platform/system.h"
#include "tests/engine/core/directory_test_support.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

using test::EngineErrorOf;

// A channel that is connected and logged in and only records what it is asked.
class RecordingChannel : public TSessionChannel {
 public:
  // The channel only borrows the vector. Tests declare it before the session that takes the
  // channel over, so the log outlives the channel writing into it.
  explicit RecordingChannel(std::vector<std::string>* calls) : Calls(calls) {}
  // A constant true has consequences in the session: while the channel reports a connection,
  // SetRemote and SetRemoteEncryption leave their settings alone.
  bool IsConnected() const override { return true; }
  bool IsLoggedIn() const override { return true; }
  int32_t GetServerVersion() const override { return 42500; }
  // The lock calls are logged with the request calls, so a test can check that a request sits
  // entirely between them.
  void EnterRequestLock() override { Calls->push_back("lock"); }
  void LeaveRequestLock() override { Calls->push_back("unlock"); }
  void EnsureConnected() override {}
  void ReconnectWithPrompt() override {}
  // The code is logged as decimal text, so REQUEST_ADDPASSWORD shows up as "code 80".
  void SetRequestCode(uint16_t code) override { Calls->push_back("code " + std::to_string(code)); }
  uint16_t GetRequestCode() const override { return 0; }
  void BeginRequest() override {}
  // The bytes come with a length and need no terminating zero. A password of six characters is
  // logged as "item secret".
  void AddRequestItem(const void* bytes, int32_t length) override {
    Calls->push_back("item " + std::string(static_cast<const char*>(bytes), std::size_t(length)));
  }
  void FinishRequest() override {}
  void SendRequest() override {}
  void ReceiveReply(uint16_t& kind) override { kind = 0; }
  void ExecuteRequest() override { Calls->push_back("execute"); }
  uint16_t GetReplyCode() const override { return 0; }
  std::vector<uint8_t> ReadReplyItem() override { return {}; }
  void CheckReply() override {}
  void SendSessionParams() override { Calls->push_back("params"); }
  void Connect() override {}
  void Login() override {}
  void Logout() override {}
  void StartPing() override {}
  void StopPing() override {}
  void Disconnect() override {}
  void FreeCipherContext() override {}

  std::vector<std::string>* Calls;
};

class DataSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { test::StartQuickEngine(*engine); }
  // Sessions are locals of the test bodies, so they are gone before the engine they refer to shuts
  // down.
  void TearDown() override { engine->Shutdown(); }

  TStandaloneEngine engine;
  // The framework builds a new fixture for each test, so databases opened here cannot leak into
  // the next test.
  test::TempDir dir;
};

// Other tests build on these values: AnUnchangedSettingSendsNothing sets the retry count to 15
// again and expects no traffic because that is the default.
TEST_F(DataSessionTest, StartsLocalWithTheDefaultSettings) {
  TDataSession session(*engine);
  EXPECT_FALSE(session.Remote);
  EXPECT_EQ(session.ProgressSteps, 20);
  EXPECT_EQ(session.LockRetryCount, 15);
  EXPECT_EQ(session.LockWaitTime, 100);
  EXPECT_EQ(session.LockProtocol, 0);
  EXPECT_FALSE(session.ForceBufferFlush);
  EXPECT_FALSE(session.StrictChangeDetection);
  EXPECT_EQ(session.RemoteAddress, "127.0.0.1");
  EXPECT_EQ(session.RemotePort, 12005);
  EXPECT_EQ(session.RemoteTimeout, 300);
  // Compared with the engine's own field rather than a literal, so the test holds whatever default
  // the engine carries.
  EXPECT_EQ(session.RemoteEncryptionPassword, engine->DefaultEncryptionPassword);
  EXPECT_TRUE(session.PrivateDir.empty());  // the per-user folder
}

TEST_F(DataSessionTest, ProgressStepIsTheShareOfOneReport) {
  TDataSession session(*engine);
  // Pairs of step count and expected percentage. The step is 100 divided by the count in whole
  // numbers: 100 / 3 gives 33, and 100 / 200 gives 0. A count of zero cannot be divided by and
  // yields 100, the same as a single report.
  const std::pair<uint16_t, uint16_t> cases[] = {{0, 100}, {3, 33}, {20, 5}, {1, 100}, {200, 0}};
  for (const auto& [steps, step] : cases) {
    session.SetProgressSteps(steps);
    EXPECT_EQ(session.GetProgressStep(), step) << steps;
  }
}

TEST_F(DataSessionTest, PrivateDirectoryIsTrimmedWithADelimiterAndFallsBackToThePerUserOne) {
  TDataSession session(*engine);
  session.SetPrivateDir("  /tmp/private  ");
  // Blanks go from both ends and a backslash is added, even though the path itself is written with
  // forward slashes.
  EXPECT_EQ(session.GetPrivateDir(), "/tmp/private\\");
  session.SetPrivateDir("");
  // The field stays empty and the fallback appears only in the getter, so an empty setting remains
  // recognisable as "use the per-user folder".
  EXPECT_EQ(session.PrivateDir, "");
  EXPECT_EQ(session.GetPrivateDir(), UserTempFolderName());
}

TEST_F(DataSessionTest, AddingAPasswordTwiceKeepsOneEntry) {
  TDataSession session(*engine);
  session.AddPassword("secret");
  session.AddPassword("secret");
  // An empty text is ignored without an error, so the list still has one entry below.
  session.AddPassword("");
  ASSERT_EQ(session.Passwords.size(), 1u);
  EXPECT_TRUE(session.HasPassword("secret"));
  EXPECT_NE(session.Passwords[0]->CipherContext, nullptr);
  // A size above zero goes with a cipher context the password built for itself. A borrowed context
  // has size 0, as the Assign test shows.
  EXPECT_GT(session.Passwords[0]->CipherContextSize, 0);
}

TEST_F(DataSessionTest, ARemovedPasswordComesBackAsTheSameObject) {
  TDataSession session(*engine);
  session.AddPassword("secret");
  // The pointer may be kept across the removal because the object moves to RemovedPasswords
  // instead of being freed. That is also what makes the address comparison below meaningful.
  TDataPassword* first = session.FindPasswordByText("secret");
  session.RemovePassword("secret");
  EXPECT_FALSE(session.HasPassword("secret"));
  ASSERT_EQ(session.RemovedPasswords.size(), 1u);
  session.AddPassword("secret");
  EXPECT_EQ(session.FindPasswordByText("secret"), first);
  // Coming back takes the object out of the removed list, so it is in one list at a time.
  EXPECT_TRUE(session.RemovedPasswords.empty());
}

TEST_F(DataSessionTest, PasswordsCompareWithCase) {
  TDataSession session(*engine);
  session.AddPassword("Secret");
  // The different case makes this an unknown password, and removing an unknown password is not an
  // error.
  session.RemovePassword("secret");
  EXPECT_TRUE(session.HasPassword("Secret"));
  EXPECT_EQ(session.FindPasswordByText("SECRET"), nullptr);
}

TEST_F(DataSessionTest, RemovingAllMovesThemLastFirst) {
  TDataSession session(*engine);
  session.AddPassword("one");
  session.AddPassword("two");
  session.RemoveAllPasswords();
  EXPECT_TRUE(session.Passwords.empty());
  ASSERT_EQ(session.RemovedPasswords.size(), 2u);
  // The list was "one", "two" and is emptied from its end, so "two" arrives first in the removed
  // list.
  EXPECT_EQ(session.RemovedPasswords[0]->Text, "two");
  EXPECT_EQ(session.RemovedPasswords[1]->Text, "one");
}

TEST_F(DataSessionTest, AStoredDigestFindsThePasswordThatEnciphersIt) {
  TDataSession session(*engine);
  session.AddPassword("alpha");
  session.AddPassword("beta");
  TDataPassword* beta = session.FindPasswordByText("beta");
  // A table stores the digest enciphered under itself.
  TMD5Digest stored = beta->Digest;
  // The buffer is enciphered in place, hence the copy above: passing the password's own digest
  // would overwrite the value that later comparisons need.
  engine->EncryptBuffer(*beta->CipherContext, stored.data(), int32_t(stored.size()));
  // Proves that the bytes really changed. Otherwise the search below could succeed by comparing
  // two plain digests.
  EXPECT_NE(stored, beta->Digest);
  // "alpha" was added first and must be rejected, so this also covers a search with a wrong
  // password in the list.
  EXPECT_EQ(session.FindPasswordByDigest(stored), beta);
  EXPECT_FALSE(session.FindPasswordByText("alpha")->MatchesDigest(stored));

  // This overload fills a caller's structure. The cipher context in it is the same pointer the
  // password holds, not a copy, so the structure must not be used after that password is gone.
  TTablePassword found;
  ASSERT_TRUE(session.FindPasswordByDigest(stored, found));
  EXPECT_EQ(found.Text, "beta");
  EXPECT_EQ(found.CipherContext, beta->CipherContext);

  session.RemovePassword("beta");
  // The object still exists in RemovedPasswords, but the search by digest does not look there. A
  // removed password must stop opening tables.
  EXPECT_EQ(session.FindPasswordByDigest(stored), nullptr);
}

TEST_F(DataSessionTest, AssignBorrowsTheOthersCipherContext) {
  TDataSession session(*engine);
  TDataPassword owner(&session);
  owner.SetText("gamma");
  // Declared after the owner and therefore destroyed first, while the context it borrows still
  // exists.
  TDataPassword copy(&session);
  copy.Assign(owner);
  EXPECT_EQ(copy.Text, "gamma");
  EXPECT_EQ(copy.Digest, owner.Digest);
  EXPECT_EQ(copy.CipherContext, owner.CipherContext);
  // The size of 0 beside a usable pointer marks the context as borrowed.
  EXPECT_EQ(copy.CipherContextSize, 0);
}

TEST_F(DataSessionTest, OpeningADirectoryTwiceSharesItAndCountsTheUses) {
  TDataSession session(*engine);
  TDataDirectory* first = session.OpenDirectory("Sales", dir.str(), false, false, false);
  // With the last argument false the path alone decides, after trimming, so the name "Other" has
  // no effect. The true asks for KeepTablesOpen, but the setting of the first open stays.
  TDataDirectory* second = session.OpenDirectory("Other", "  " + dir.str() + "  ", true, false, false);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->UseCount, 2);
  EXPECT_FALSE(first->KeepTablesOpen);
  EXPECT_EQ(session.Directories.size(), 1u);

  // Each open needs its own close. The count goes from 2 to 1 here and the database stays; the
  // second close takes it to 0 and drops it from the list, after which the pointer must not be
  // used.
  session.CloseDirectory(first, false);
  ASSERT_EQ(session.Directories.size(), 1u);
  EXPECT_EQ(first->UseCount, 1);
  session.CloseDirectory(first, false);
  EXPECT_TRUE(session.Directories.empty());
}

TEST_F(DataSessionTest, MatchNameKeepsDatabasesOfOnePathApart) {
  TDataSession session(*engine);
  TDataDirectory* sales = session.OpenDirectory("Sales", dir.str(), false, false, true);
  TDataDirectory* other = session.OpenDirectory("Other", dir.str(), false, false, true);
  // With the last argument true, name and path must both fit. The name is trimmed and compared
  // without case, so " sales " finds "Sales" while "Other" got a database of its own.
  TDataDirectory* again = session.OpenDirectory(" sales ", dir.str(), false, false, true);
  EXPECT_NE(sales, other);
  EXPECT_EQ(sales, again);
}

TEST_F(DataSessionTest, TheMemoryDatabaseHasNoPathAndMatchesWithoutCase) {
  TDataSession session(*engine);
  // The name is what makes the empty path legal here. Under another name an empty path means the
  // working directory, as the next test shows.
  TDataDirectory* memory = session.OpenDirectory("Memory", "", false, false, true);
  EXPECT_EQ(memory->Path, "");
  EXPECT_TRUE(memory->IsMemory());
  EXPECT_EQ(session.OpenDirectory("memory", "", false, false, true), memory);
  EXPECT_EQ(memory->UseCount, 2);
}

TEST_F(DataSessionTest, AnEmptyPathOpensTheCurrentDirectory) {
  // The working directory belongs to the whole process, so it has to be put back for the tests
  // that follow.
  const std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    // The inner block ends the session and its database before the process leaves the folder.
    TDataSession session(*engine);
    TDataDirectory* current = session.OpenDirectory("Here", "", false, false, false);
    // Compared with what the system reports, not with dir.str(), because the two spellings can
    // differ, for instance when the temporary folder is reached through a symbolic link.
    EXPECT_EQ(current->Path, AppendPathDelim(GetWorkingDirectory()));
  }
  std::filesystem::current_path(saved);
}

TEST_F(DataSessionTest, ClosingAnUnknownOrClosedDirectoryDoesNothing) {
  TDataSession session(*engine);
  TDataSession other(*engine);
  TDataDirectory* foreign = other.OpenDirectory("Sales", dir.str(), false, false, false);
  // A session acts only on databases in its own list. Counting this one down would take away a use
  // that the other session still relies on.
  session.CloseDirectory(foreign, false);
  EXPECT_EQ(foreign->UseCount, 1);
  EXPECT_EQ(other.Directories.size(), 1u);
}

TEST_F(DataSessionTest, TheEngineMakesDataSessions) {
  // The factory has to be registered before CreateSession, since it decides which session type the
  // engine builds.
  RegisterDataSessionFactory();
  TEngineSession* made = nullptr;
  engine->CreateSession(made);
  auto* session = dynamic_cast<TDataSession*>(made);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(&session->Engine, &*engine);
  // The engine made the session, so the engine frees it; a plain delete would bypass its
  // bookkeeping.
  engine->FreeSession(made);
}

TEST_F(DataSessionTest, ARemoteSessionWithoutAClientRefusesToConnect) {
  TDataSession session(*engine);
  session.SetRemote(true);
  session.RemoteAddress = "db.example";
  // Caught by hand rather than with EngineErrorOf because the server name in the error's context
  // is checked as well as the code.
  try {
    session.AddPassword("secret");
    FAIL() << "no error";
  } catch (const EVIZARAEngineError& error) {
    EXPECT_EQ(error.ErrorCode, VIZARA_REMOTECONNECT);
    EXPECT_EQ(error.Context.Server, "db.example");
  }
  // The failed request must not fall back to the local list, or the client would believe in a
  // password the server never received.
  EXPECT_TRUE(session.Passwords.empty());
  EXPECT_EQ(EngineErrorOf([&] { session.OpenDirectory("Sales", "", false, false, false); }),
            VIZARA_REMOTECONNECT);
  // Statement handles follow the server without a request.
  TDataDirectory* directory = session.OpenDirectory("Sales", "", false, true, false);
  // Nothing local stands behind a remote database: it has no path and no lock object.
  EXPECT_EQ(directory->Path, "");
  EXPECT_EQ(directory->DirectoryLocks, nullptr);
  // Closing a remote database never fails.
  session.CloseDirectory(directory, false);
  EXPECT_TRUE(session.Directories.empty());
}

TEST_F(DataSessionTest, ARemoteSessionForwardsPasswordsAndKeepsNoList) {
  std::vector<std::string> calls;
  TDataSession session(*engine);
  session.SetRemote(true);
  session.SetChannel(std::make_unique<RecordingChannel>(&calls));
  session.AddPassword("secret");
  session.RemoveAllPasswords();
  EXPECT_TRUE(session.Passwords.empty());
  // Each request is enclosed in its own lock and unlock, which keeps requests sharing a channel
  // from mixing. Removing all passwords needs no item, so its code is followed directly by the
  // execute.
  const std::vector<std::string> expected = {"lock", "code 80", "item secret", "execute", "unlock",
                                             "lock", "code 100", "execute", "unlock"};
  EXPECT_EQ(calls, expected);
}

TEST_F(DataSessionTest, AnUnchangedSettingSendsNothing) {
  std::vector<std::string> calls;
  TDataSession session(*engine);
  session.SetRemote(true);
  session.SetChannel(std::make_unique<RecordingChannel>(&calls));
  session.SetLockRetryCount(15);
  EXPECT_TRUE(calls.empty());
  // A real change is sent at once, as one parameter message rather than a request with a code.
  session.SetLockRetryCount(3);
  EXPECT_EQ(calls, std::vector<std::string>{"params"});
  // Connected: the remote settings stay as they were.
  session.SetRemote(false);
  session.SetRemoteEncryption(true);
  EXPECT_TRUE(session.Remote);
  EXPECT_FALSE(session.RemoteEncryption);
}

TEST_F(DataSessionTest, InProcessModeParksThePasswordHandler) {
  TDataSession session(*engine);
  int asked = 0;
  // The handler is a plain function without captures, so its state travels through the object
  // pointer. What it leaves in the second argument becomes the result of AskPassword.
  session.SetPasswordHandler(&asked, [](void* object, bool& again) {
    ++*static_cast<int*>(object);
    again = true;
  });
  EXPECT_TRUE(session.AskPassword());
  session.SetInProcessMode(true);
  EXPECT_TRUE(session.GetInProcessMode());
  EXPECT_TRUE(session.SavedPasswordHandler.Bound());
  // In-process code binds its own handler; the parked one comes back afterwards.
  session.SetPasswordHandler(nullptr, nullptr);
  EXPECT_FALSE(session.AskPassword());
  session.SetInProcessMode(false);
  EXPECT_FALSE(session.SavedPasswordHandler.Bound());
  EXPECT_TRUE(session.AskPassword());
  // Only the first and the last question reached the handler; the one in between found none bound
  // and answered false.
  EXPECT_EQ(asked, 2);
}

TEST_F(DataSessionTest, ServesRemoteClientsOnlyOnAServerOutsideInProcessMode) {
  TDataSession session(*engine);
  EXPECT_FALSE(session.ServesRemoteClient());
  engine->IsServer = true;
  EXPECT_TRUE(session.ServesRemoteClient());
  session.SetInProcessMode(true);
  EXPECT_FALSE(session.ServesRemoteClient());
  // The flag belongs to the engine, not the session, so it is reset before the session and the
  // engine are taken down.
  engine->IsServer = false;
}

TEST_F(DataSessionTest, AttachingAServerThreadRepointsBoundHandlersOnly) {
  TDataSession session(*engine);
  int owner = 0;
  int thread = 0;
  session.SetPasswordHandler(&owner, [](void*, bool&) {});
  session.SetRemoteTimeoutHandler(&owner, [](void*, bool&) {});
  TDataDirectory* directory = session.OpenDirectory("Sales", dir.str(), false, false, false);
  directory->SetLogHandler(&owner, [](void*, const std::string&) {});
  // The session passes to another thread's object. Handlers never bound keep their null object,
  // and the open databases' handlers follow the same rule.
  session.AttachServerThread(&thread);
  EXPECT_EQ(session.PasswordHandler.Object, &thread);
  EXPECT_EQ(session.RemoteTimeoutHandler.Object, &thread);
  EXPECT_EQ(session.RemoteLoginHandler.Object, nullptr);
  EXPECT_EQ(directory->LogObject, &thread);
  EXPECT_EQ(directory->ProgressObject, nullptr);

  // In in-process mode the parked handler is the one that talks to the client.
  int later = 0;
  // Entering the mode parks the handler that now points to the first thread, which leaves the
  // active place free for in-process code.
  session.SetInProcessMode(true);
  session.SetPasswordHandler(&owner, [](void*, bool&) {});
  session.AttachServerThread(&later);
  EXPECT_EQ(session.SavedPasswordHandler.Object, &later);
  // The active handler belongs to in-process code here, so attaching a thread must leave it alone.
  EXPECT_EQ(session.PasswordHandler.Object, &owner);
}

// The numbers travel between client and server, so both sides must agree on them. Literals are
// used here so that renumbering a constant fails the test.
TEST_F(DataSessionTest, TheRequestCodesKeepTheirNumbers) {
  EXPECT_EQ(REQUEST_OPENDATADIR, 60);
  EXPECT_EQ(REQUEST_CLOSEDATADIR, 70);
  EXPECT_EQ(REQUEST_ADDPASSWORD, 80);
  EXPECT_EQ(REQUEST_DELPASSWORD, 90);
  EXPECT_EQ(REQUEST_DELALLPASSWORDS, 100);
}

}  // namespace
}  // namespace vizara
