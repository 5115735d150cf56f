// The main server's requests in process: handles that must name the session's own
// live objects, the rights of a database, file names confined to the database's
// folder, the user's own entries, procedures, password changes and the log record.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/error_codes.h"
#include "engine/core/request_codes.h"
#include "server/server_log.h"
#include "tests/server/server_fixture.h"

namespace vizara {
namespace {

using test::ServerFixture;
using test::TRawClient;

// Tests log clients in through the shared fixture, write each request's fields in order inside a
// lambda, and check the reply's code before reading its payload. The fixture's constructor
// configures two databases over one folder and one procedure. Open turns a database name into a
// handle, which TableNames and Backup then send back as probes of what the session may do with it.
// The log and address tests at the end need no server and call the record functions and the
// configuration directly.
constexpr uint32_t kReadRight = 1;

class ServerRequestsTest : public ServerFixture {
 protected:
  ServerRequestsTest() {
    std::filesystem::create_directories(Folder.path() / "db");
    // The order of the entries matters. The user bob matches "*" first and so gets kReadRight,
    // although his own entry grants AllRights; with the entries swapped, the tests that expect his
    // backup and stream load to be refused would fail.
    Config->AddDatabase({"Sales", (Folder.path() / "db").string() + "/",
                         {{"*", kReadRight}, {"bob", AllRights}}});
    // No entry here matches bob, so this database must look absent to him. The default login is
    // still expected to see it listed, even with a mask of 0.
    Config->AddDatabase({"Secret", (Folder.path() / "db").string() + "/", {{"Admin", 0}}});
    Config->AddProcedure({"Reserved", {{"Admin", 1}}});
  }

  // Opens the database; its handle, or 0 with the error in code.
  uint32_t Open(TRawClient& client, const std::string& name, uint16_t* code = nullptr) {
    TRemoteMessage reply = client.Exchange(REQUEST_OPENDATADIR, [&](TRemoteMessage& m) {
      m.AddText(name);
      m.AddByte(0);
    });
    if (code != nullptr) *code = reply.GetCode();
    // The payload is a handle only when the code is 0; an error reply carries texts there instead.
    // Callers that need a usable handle check for 0 themselves.
    return reply.GetCode() == 0 ? reply.ReadU32() : 0;
  }

  // Serves as a probe for a handle: code 0 means it names an open database of this very session,
  // and VIZARA_REMOTEINVREQUEST means it does not.
  uint16_t TableNames(TRawClient& client, uint32_t handle) {
    return client.Exchange(REQUEST_GETTABLENAMES, [&](TRemoteMessage& m) { m.AddU32(handle); })
        .GetCode();
  }

  // Returns the whole reply rather than its code, because a refusal carries the user and database
  // names that a caller may go on to read.
  TRemoteMessage Backup(TRawClient& client, uint32_t handle, const std::string& file) {
    return client.Exchange(REQUEST_BACKUP, [&](TRemoteMessage& m) {
      m.AddU32(handle);
      m.AddText(file);
      m.AddText("nightly");
      m.AddByte(6);
      m.AddU32(0);
      m.AddByte(0);
      m.AddByte(0);
    });
  }
};

TEST_F(ServerRequestsTest, AHandleNamesOnlyALiveObjectOfItsOwnSession) {
  auto ann = LoggedIn();
  auto bob = LoggedIn("bob", "bobpass");
  const uint32_t memory = Open(*ann, "Memory");
  ASSERT_NE(memory, 0u);
  EXPECT_EQ(TableNames(*ann, memory), 0);
  // The number is valid, but only in the other session, so handles must be looked up per session
  // and not in a table common to all of them.
  EXPECT_EQ(TableNames(*bob, memory), VIZARA_REMOTEINVREQUEST);
  EXPECT_EQ(TableNames(*ann, memory + 1000), VIZARA_REMOTEINVREQUEST);
  ASSERT_EQ(ann->Exchange(REQUEST_CLOSEDATADIR, [&](TRemoteMessage& m) { m.AddU32(memory); })
                .GetCode(),
            0);
  // The same number worked before the close, so a closed handle must go stale at once.
  EXPECT_EQ(TableNames(*ann, memory), VIZARA_REMOTEINVREQUEST);
  // A cursor handle is no database handle.
  const uint32_t sales = Open(*ann, "Sales");
  TRemoteMessage cursor =
      ann->Exchange(REQUEST_CREATECURSOR, [&](TRemoteMessage& m) { m.AddU32(sales); });
  ASSERT_EQ(cursor.GetCode(), 0);
  // This handle is live and belongs to the right session but names another kind of object, so the
  // lookup has to check the kind as well as the number.
  EXPECT_EQ(TableNames(*ann, cursor.ReadU32()), VIZARA_REMOTEINVREQUEST);
}

TEST_F(ServerRequestsTest, EachClientHasItsOwnMemoryDatabase) {
  auto ann = LoggedIn();
  auto bob = LoggedIn("bob", "bobpass");
  // Two failed opens would both give 0, so the inequality also rules out that both were refused.
  // The two spellings differ in case on purpose.
  EXPECT_NE(Open(*ann, "MEMORY"), Open(*bob, "memory"));
}

TEST_F(ServerRequestsTest, UnknownAndUnreadableDatabasesAreNotFound) {
  auto bob = LoggedIn("bob", "bobpass");
  // The first name is not configured at all, while the second is but gives bob no right. Both must
  // draw the same code, so that the reply does not tell him which databases exist.
  for (const char* name : {"Nowhere", "Secret"}) {
    TRemoteMessage reply = bob->Exchange(REQUEST_OPENDATADIR, [&](TRemoteMessage& m) {
      m.AddText(name);
      m.AddByte(0);
    });
    EXPECT_EQ(reply.GetCode(), VIZARA_REMOTENODB) << name;
    // Texts are read strictly in order, so the first one has to be consumed to reach the database
    // name in second place.
    reply.ReadText();
    EXPECT_EQ(reply.ReadText(), name);
  }
}

TEST_F(ServerRequestsTest, AMissingRightNamesTheUserAndTheDatabase) {
  // This user has no entry of his own and matches only "*", which lets him open Sales but not back
  // it up. He must be added before he can log in.
  Config->AddUser({"carl", "carlpass", false, 100, 0});
  auto carl = LoggedIn("carl", "carlpass");
  const uint32_t sales = Open(*carl, "Sales");
  ASSERT_NE(sales, 0u);
  TRemoteMessage reply = Backup(*carl, sales, "nightly.bkp");
  EXPECT_EQ(reply.GetCode(), VIZARA_REMOTENOTAUTH);
  EXPECT_EQ(reply.ReadText(), "carl");
  EXPECT_EQ(reply.ReadText(), "Sales");
}

TEST_F(ServerRequestsTest, BackupFilesStayInsideTheDatabaseFolder) {
  auto admin = LoggedIn();
  const uint32_t sales = Open(*admin, "Sales");
  // Three ways out of the folder: a parent step, an absolute path, and a path that starts inside
  // but climbs back out. The last one, "sub/../../x.bkp", comes down to "../x.bkp", so checking
  // only the start of the name would not catch it.
  for (const char* name : {"../x.bkp", "/tmp/x.bkp", "sub/../../x.bkp"}) {
    EXPECT_EQ(Backup(*admin, sales, name).GetCode(), VIZARA_OSEACCES) << name;
  }
  // The database lives in "db" below this folder, so this is where the first and third names would
  // have landed.
  EXPECT_FALSE(std::filesystem::exists(Folder.path() / "x.bkp"));
  // The accepted name shows that the refusals above came from the paths, not from a missing right
  // or a badly formed request.
  TRemoteMessage inside = Backup(*admin, sales, "nightly.bkp");
  EXPECT_EQ(inside.GetCode(), 0);
}

TEST_F(ServerRequestsTest, TheFirstMatchingPatternGivesTheRights) {
  auto bob = LoggedIn("bob", "bobpass");
  const uint32_t sales = Open(*bob, "Sales");
  EXPECT_EQ(Backup(*bob, sales, "nightly.bkp").GetCode(), VIZARA_REMOTENOTAUTH);
}

TEST_F(ServerRequestsTest, StreamsNeedTheInsertRightAndAnOpenCursor) {
  auto bob = LoggedIn("bob", "bobpass");
  const uint32_t sales = Open(*bob, "Sales");
  TRemoteMessage made =
      bob->Exchange(REQUEST_CREATECURSOR, [&](TRemoteMessage& m) { m.AddU32(sales); });
  ASSERT_EQ(made.GetCode(), 0);
  const uint32_t cursor = made.ReadU32();
  // Both calls send identical fields apart from the handle, so a different answer can come only
  // from the handle.
  auto load = [&](uint32_t handle) {
    return bob->Exchange(REQUEST_LOADFROMSTREAM, [&](TRemoteMessage& m) {
      m.AddU32(handle);
      m.AddItem(nullptr, 0);
      m.AddByte(0);
      m.AddByte(0);
      m.AddI32(0);
      m.AddItem(nullptr, 0);
      m.AddByte(0);
      m.AddByte(0);
      m.AddByte(0);
    });
  };
  TRemoteMessage refused = load(cursor);
  // The cursor is not open at this point either, yet the reply speaks of the missing right: rights
  // are checked before the state of the cursor.
  EXPECT_EQ(refused.GetCode(), VIZARA_REMOTENOTAUTH);
  EXPECT_EQ(refused.ReadText(), "bob");
  EXPECT_EQ(refused.ReadText(), "Sales");
  // Flipping one high bit gives a number that differs from the live handle. It must be refused as
  // an invalid handle, not matched on its low bits.
  EXPECT_EQ(load(cursor ^ 0x40000000u).GetCode(), VIZARA_REMOTEINVREQUEST);
  TRemoteMessage saved = bob->Exchange(REQUEST_SAVETOSTREAM, [&](TRemoteMessage& m) {
    m.AddU32(cursor);
    m.AddItem(nullptr, 0);
    m.AddByte(0);
    m.AddByte(0);
    m.AddByte(0);
    m.AddByte(0);
  });
  // The cursor was never opened.
  EXPECT_EQ(saved.GetCode(), VIZARA_REMOTEINVREQUEST);
  // After three refusals the session must still answer an ordinary request.
  EXPECT_EQ(bob->Exchange(REQUEST_GETSERVERNAME).GetCode(), 0);
}

TEST_F(ServerRequestsTest, AUserReadsOnlyHisOwnRightsEntry) {
  auto bob = LoggedIn("bob", "bobpass");
  TRemoteMessage own = bob->Exchange(REQUEST_GETDBUSER, [](TRemoteMessage& m) {
    m.AddText("Sales");
    // The upper-case spelling must find the entry for "bob". The answer is that entry's own mask,
    // AllRights, and not the kReadRight that he gets in practice from the earlier "*" entry.
    m.AddText("BOB");
  });
  ASSERT_EQ(own.GetCode(), 0);
  EXPECT_EQ(own.ReadU32(), AllRights);
  EXPECT_EQ(bob->Exchange(REQUEST_GETDBUSER,
                          [](TRemoteMessage& m) {
                            m.AddText("Sales");
                            // This entry exists and even decides bob's rights, but it is not under
                            // his name, so it is reported as not found.
                            m.AddText("*");
                          })
                .GetCode(),
            VIZARA_REMOTENODBUSER);
}

TEST_F(ServerRequestsTest, DatabaseNamesAreThoseTheUserMayRead) {
  auto bob = LoggedIn("bob", "bobpass");
  TRemoteMessage reply = bob->Exchange(REQUEST_GETDBNAMES);
  ASSERT_EQ(reply.GetCode(), 0);
  // The reply starts with a count, followed by that many names. Secret is left out for bob, while
  // the default login below gets both.
  ASSERT_EQ(reply.ReadU32(), 1u);
  EXPECT_EQ(reply.ReadText(), "Sales");
  auto admin = LoggedIn();
  EXPECT_EQ(admin->Exchange(REQUEST_GETDBNAMES).ReadU32(), 2u);
}

TEST_F(ServerRequestsTest, AProcedureTheUserMayNotRunIsRefused) {
  auto bob = LoggedIn("bob", "bobpass");
  TRemoteMessage reply = bob->Exchange(REQUEST_PROCEDURE, [](TRemoteMessage& m) {
    m.AddText("Reserved");
    // A count of zero parameters keeps the request well formed, so the refusal comes from bob
    // having no entry for this procedure.
    m.AddU16(0);
  });
  EXPECT_EQ(reply.GetCode(), 11300);
}

TEST_F(ServerRequestsTest, AUserChangesOnlyHisOwnPassword) {
  auto bob = LoggedIn("bob", "bobpass");
  // Another user's account is answered as if it did not exist, rather than as forbidden.
  EXPECT_EQ(bob->Exchange(840,
                          [](TRemoteMessage& m) {
                            m.AddText("Admin");
                            m.AddText("mine");
                          })
                .GetCode(),
            VIZARA_REMOTENOUSER);
  EXPECT_EQ(bob->Exchange(840,
                          [](TRemoteMessage& m) {
                            // The user name matches whatever its case, but the new password
                            // differs from the old one only in case and must be stored exactly as
                            // sent.
                            m.AddText("Bob");
                            m.AddText("BobPass");
                          })
                .GetCode(),
            0);
  EXPECT_EQ(Config->GetUserPassword("bob"), "BobPass");
  EXPECT_EQ(Config->GetUserPassword("Admin"), "KTPlume");
}

TEST_F(ServerRequestsTest, CountsThatOutrunTheirMessageAreRefused) {
  auto bob = LoggedIn("bob", "bobpass");
  const uint32_t sales = Open(*bob, "Sales");
  TRemoteMessage reply = bob->Exchange(REQUEST_STARTTRANS, [&](TRemoteMessage& m) {
    m.AddU32(sales);
    // The count promises 2,147,483,647 items and no bytes follow it. The server has to notice that
    // the message is too short and answer with an error.
    m.AddU32(0x7FFFFFFF);
  });
  EXPECT_EQ(reply.GetCode(), VIZARA_UNCOMPRESS);
  TRemoteMessage block = bob->Exchange(REQUEST_PROCEDURE, [](TRemoteMessage& m) {
    m.AddText("Reserved");
    m.AddU16(60000);
  });
  // Only a nonzero code is required, as bob may not run this procedure in the first place and the
  // 60,000 announced parameters are absent too.
  EXPECT_NE(block.GetCode(), 0);
}

TEST(ServerLogTest, TheRecordHoldsEachFieldAtItsOffsetCutToItsWidth) {
  server::TLogEntry entry;
  entry.EventType = server::kLogWarning;
  entry.Category = 12;
  entry.DateTime = 46000.25;
  // Three texts are longer than their fields, to show the cut: 300 characters become 255, 70
  // become 60 and 40 become 30.
  entry.Message = std::string(300, 'm');
  entry.ClientVersion = 42300;
  entry.ClientAddress = std::string(70, 'a');
  entry.Encrypted = 1;
  entry.UserName = std::string(40, 'u');
  entry.RequestCode = 20;
  entry.RequestName = "REQUEST_LOGIN";
  entry.ThreadID = 4321;
  entry.SessionID = -5;
  const TLogRecord record = server::MakeLogRecord(entry);
  const uint8_t* b = record.Bytes.data();
  EXPECT_EQ(b[8], 1);
  EXPECT_EQ(b[9], 12);
  // Each text is a length byte followed by a fixed-width field, so a short text does not move what
  // comes after it. The address length at 282 plus 1 and 60 gives 343 for the encrypted flag, and
  // the user name length at 344 plus 1 and 30 gives 375 for the request code.
  EXPECT_EQ(b[10], 255);
  EXPECT_EQ(b[282], 60);
  EXPECT_EQ(b[343], 1);
  EXPECT_EQ(b[344], 30);
  EXPECT_EQ(b[375], 20);
  EXPECT_EQ(b[377], 13);
  EXPECT_EQ(b[408], 0xE1);  // 4321 = 0x10E1
  // The low byte comes first: -5 is 0xFFFFFFFB in 32 bits, so 0xFB stands at the field's first
  // offset.
  EXPECT_EQ(b[412], 0xFB);
  const server::TLogEntry back = server::ReadLogRecord(record);
  // The entry above never sets this field, so the number is supplied by the logging code.
  EXPECT_EQ(back.ServerVersion, 42500);
  EXPECT_EQ(back.ClientVersion, 42300);
  // A fraction of .25 is exact in binary, so comparing for equality is sound here.
  EXPECT_EQ(back.DateTime, 46000.25);
  EXPECT_EQ(back.Message, std::string(255, 'm'));
  EXPECT_EQ(back.UserName, std::string(30, 'u'));
  EXPECT_EQ(back.SessionID, -5);
}

TEST(ServerLogTest, ALineOfTheTextLogQuotesWhatAClientSentOnOneLine) {
  // A database name and a user name as a client may send them, with a forged entry
  // behind a line break and a terminal control; the record keeps them as sent.
  server::TLogEntry entry;
  entry.EventType = server::kLogError;
  entry.DateTime = 46000.25;
  entry.Message = "The database 'x\n2026-12-16 information [6] Login' does not exist";
  entry.ClientAddress = "127.0.0.1";
  entry.UserName = "ev\ril\x1B[2J\\";
  const TLogRecord record = server::MakeLogRecord(entry);
  EXPECT_EQ(server::ReadLogRecord(record).Message, entry.Message);
  const std::string line = server::FormatLogRecord(record);
  EXPECT_EQ(line.find_first_of(std::string("\n\r\x1B\x7F", 4)), std::string::npos) << line;
  // A control character becomes a backslash, an x and two upper-case hex digits. The backslash
  // itself is written as \x5C, so a client cannot send text that reads like an escape made by the
  // formatter.
  EXPECT_NE(line.find("'x\\x0A2026-12-16 information [6] Login'"), std::string::npos) << line;
  EXPECT_NE(line.find("; user ev\\x0Dil\\x1B[2J\\x5C"), std::string::npos) << line;
  EXPECT_NE(line.find("; address 127.0.0.1"), std::string::npos) << line;
}

TEST(ServerAddressTest, PatternsMatchAfterNormalising) {
  server::TMemoryConfiguration config;
  config.SetAddresses({"192.168.*"}, {"192.168.1.5"});
  struct TCase {
    const char* Address;
    bool Allowed;
  };
  for (const TCase& c : {TCase{"192.168.1.4", true}, TCase{"192.168.1.5", false},
                         TCase{"::ffff:192.168.1.4", true}, TCase{"::FFFF:192.168.1.5", false},
                         TCase{"10.0.0.1", false}})
    EXPECT_EQ(config.IsAddressAllowed(c.Address), c.Allowed) << c.Address;
  // An empty allow list admits nobody, and the call replaces the earlier lists: had "192.168.*"
  // stayed in force, this address would be allowed.
  config.SetAddresses({}, {});
  EXPECT_FALSE(config.IsAddressAllowed("192.168.1.4"));
}

}  // namespace
}  // namespace vizara
