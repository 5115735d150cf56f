// The server program against clients that misbehave: silent connections, half a
// header, garbage, oversized lengths, decompression bombs, clients that never read
// their replies, that drop in the middle of a request or of a callback, and a client
// killed while its transaction holds a table or while it holds record locks. After each the server goes on serving
// a well-behaved client, and what it stored stays whole.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/core/request_codes.h"
#include "engine/remote/remote_client.h"
#include "platform/byte_codec.h"
#include "tests/engine/core/child_process.h"
#include "tests/server/raw_client.h"
#include "tests/server/server_site.h"
#include "tests/server/statement_client.h"

namespace vizara {
namespace {

using test::TServerSite;
using test::TStatementClient;

constexpr int32_t kHeaderSize = 27;

class ServerFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterRemoteClient();
    engine->Startup("vizara.lck");
  }
  void TearDown() override { engine->Shutdown(); }

  void StartSite(test::TSiteSettings settings = {}) {
    Site = std::make_unique<TServerSite>(*engine, settings);
    Port = Site->Start().Port;
    TStatementClient client(*engine, Port);
    client.Start();
    const uint32_t statement = client.CreateStatement(client.OpenDatabase(test::kLoadDatabase));
    ASSERT_EQ(client.Run(statement, "CREATE TABLE probe (a INTEGER)"), 0);
    ASSERT_EQ(client.Run(statement, "CREATE TABLE wide (id INTEGER, v INTEGER, PRIMARY KEY (id))"),
              0);
    ASSERT_EQ(client.Run(statement, "CREATE INDEX wide_v ON wide (v)"), 0);
    ASSERT_EQ(client.Prepare(statement, "INSERT INTO wide (id, v) VALUES (?, ?)"), 0);
    for (int32_t i = 1; i <= kWideRows; ++i) ASSERT_EQ(client.Execute(statement, {i, i}).Code, 0);
    client.Logout();
  }

  // A well-behaved client logs in and runs a statement; the number of rows of probe
  // holding the value, counted by a no-op update.
  int32_t Serve(int32_t value = 1) {
    TStatementClient client(*engine, Port);
    client.Start();
    const uint32_t statement = client.CreateStatement(client.OpenDatabase(test::kLoadDatabase));
    EXPECT_EQ(client.Prepare(statement, "INSERT INTO probe (a) VALUES (?)"), 0);
    EXPECT_EQ(client.Execute(statement, {value}).Code, 0);
    EXPECT_EQ(client.Prepare(statement, "UPDATE probe SET a = a WHERE a = ?"), 0);
    const test::TExecuted counted = client.Execute(statement, {value});
    EXPECT_EQ(counted.Code, 0);
    client.Logout();
    return counted.RowsAffected;
  }

  std::unique_ptr<TStatementClient> LoggedIn() {
    auto client = std::make_unique<TStatementClient>(*engine, Port);
    client->Start();
    return client;
  }

  // The body of a child whose client inserts the value into probe in a transaction
  // that holds the table, tells 'h' and waits to be killed.
  std::function<int(test::ChildChannel&)> HoldingProbe(int32_t value) {
    return [this, value](test::ChildChannel& channel) {
      TStatementClient client(*engine, Port);
      client.Start();
      const uint32_t statement = client.CreateStatement(client.OpenDatabase(test::kLoadDatabase));
      if (client.Run(statement, "START TRANSACTION WITH probe") != 0) return 1;
      if (client.Prepare(statement, "INSERT INTO probe (a) VALUES (?)") != 0) return 2;
      if (client.Execute(statement, {value}).Code != 0) return 3;
      channel.Send('h');
      for (;;) pause();
    };
  }

  // A client whose insert of the value into probe (statement insert) is sent and,
  // held up by the table's transaction, gets no reply.
  std::unique_ptr<TStatementClient> InsertWaitingForProbe(int32_t value, uint32_t& insert) {
    auto client = LoggedIn();
    insert = client->CreateStatement(client->OpenDatabase(test::kLoadDatabase));
    EXPECT_EQ(client->Prepare(insert, "INSERT INTO probe (a) VALUES (?)"), 0);
    client->Send(REQUEST_EXECUTESTMT, [&](TRemoteMessage& m) {
      TStatementClient::AddExecuteItems(m, insert, {value}, false);
    });
    EXPECT_FALSE(client->Socket.WaitReadable(1000));
    return client;
  }

  // Stops the server and checks the tables it wrote.
  void StopAndVerify() {
    ASSERT_EQ(Site->Server->Stop(), 0) << Site->Server->Log();
    const auto wide = test::ReadVerifiedTable(*engine, Site->DatabaseFolder(), "wide");
    EXPECT_EQ(int32_t(wide.size()), kWideRows);
    test::ReadVerifiedTable(*engine, Site->DatabaseFolder(), "probe");
  }

  static constexpr int32_t kWideRows = 3000;
  TStandaloneEngine engine;
  std::unique_ptr<TServerSite> Site;
  int32_t Port = 0;
};

std::vector<uint8_t> Header(TDataEngine& engine, uint32_t total, uint32_t payload) {
  std::vector<uint8_t> header(kHeaderSize, 0);
  std::memcpy(header.data(), engine.EngineSignatureDigest.data(), 16);
  PutU32(header.data() + 16, total);
  PutU16(header.data() + 21, REQUEST_GETSERVERNAME);
  PutU32(header.data() + 23, payload);
  return header;
}

// True when the server closes the client's connection. The wait is generous: a
// machine busy with other work can take a while to inflate a bomb to its limit.
bool ClosedByServer(TStatementClient& client) {
  uint8_t byte = 0;
  try {
    while (client.Socket.WaitReadable(60000)) {
      if (client.Socket.Receive(&byte, 1) == 0) return true;
    }
  } catch (...) {
    return true;
  }
  return false;
}

TEST_F(ServerFaultsTest, SilentHalfSentAndGarbageConnectionsLeaveTheOthersServed) {
  StartSite();
  std::vector<std::unique_ptr<test::TRawClient>> stalled;
  // Connections that never send a byte, more than the thread cache holds.
  for (int i = 0; i < 100; ++i)
    stalled.push_back(std::make_unique<test::TRawClient>(*engine, Port));
  // Half a header, before and after a login.
  const std::vector<uint8_t> header = Header(*engine, 64, 8);
  stalled.push_back(std::make_unique<test::TRawClient>(*engine, Port));
  stalled.back()->Socket.Send(header.data(), 10);
  auto loggedIn = LoggedIn();
  loggedIn->Socket.Send(header.data(), 13);
  EXPECT_EQ(Serve(), 1);

  // Garbage: the connection is closed, with or without a login first.
  std::mt19937 random(5);
  std::vector<uint8_t> garbage(4096);
  for (uint8_t& byte : garbage) byte = uint8_t(random());
  {
    test::TRawClient raw(*engine, Port);
    raw.SendRaw(garbage.data(), garbage.size());
    EXPECT_TRUE(raw.ClosedByServer());
  }
  {
    auto client = LoggedIn();
    client->Socket.Send(garbage.data(), int32_t(garbage.size()));
    EXPECT_TRUE(ClosedByServer(*client));
  }
  EXPECT_EQ(Serve(2), 1);
  StopAndVerify();
}

TEST_F(ServerFaultsTest, OversizedLengthsAndDecompressionBombsEndOnlyTheirConnection) {
  StartSite();
  struct TCase {
    uint32_t Total;
    uint32_t Payload;
  };
  for (const TCase& c : {TCase{0xFFFFFFF8u, 8}, TCase{0x7FFFFFF8u, 8}, TCase{1u << 27, 8},
                         TCase{3, 0}, TCase{64, 0xFFFFFF00u}}) {
    auto client = LoggedIn();
    std::vector<uint8_t> frame = Header(*engine, c.Total, c.Payload);
    frame.resize(64, 0);
    client->Socket.Send(frame.data(), int32_t(frame.size()));
    EXPECT_TRUE(ClosedByServer(*client)) << c.Total << " " << c.Payload;
  }
  EXPECT_EQ(Serve(1), 1);
  // 100 MiB of zeros compress to a small frame; inflated it passes every limit.
  for (const bool encrypted : {false, true}) {
    test::TStatementClientOptions options;
    options.Encrypted = encrypted;
    options.Compression = 9;
    TStatementClient client(*engine, Port, options);
    client.Start();
    std::vector<uint8_t> zeros(100u << 20, 0);
    client.Send(REQUEST_GETSERVERNAME,
                [&](TRemoteMessage& m) { m.AddItem(zeros.data(), int32_t(zeros.size())); });
    EXPECT_TRUE(ClosedByServer(client));
  }
  EXPECT_EQ(Serve(2), 1);
  StopAndVerify();
}

TEST_F(ServerFaultsTest, AClientThatNeverReadsItsRepliesHoldsOnlyItsOwnThread) {
  StartSite();
  auto reader = LoggedIn();
  TRemoteMessage request = reader->Finished(REQUEST_GETSERVERDESC, {});
  // Requests until neither the socket nor the server takes more: the server's
  // replies fill the socket towards this client, which reads none of them.
  int32_t sent = 0;
  for (; sent < 200000 && reader->Socket.WaitWritable(200); ++sent) {
    int32_t at = 0;
    while (at < request.GetTotalLength()) {
      if (!reader->Socket.WaitWritable(2000)) break;
      at += reader->Socket.Send(request.Buffer().data() + at, request.GetTotalLength() - at);
    }
    if (at < request.GetTotalLength()) break;
  }
  EXPECT_GT(sent, 1000);
  EXPECT_EQ(Serve(1), 1);
  EXPECT_EQ(Serve(2), 1);
  reader.reset();
  EXPECT_EQ(Serve(3), 1);
  StopAndVerify();
}

TEST_F(ServerFaultsTest, ADropInTheMiddleOfARequestOrOfACallbackLeavesTheTablesWhole) {
  StartSite();
  {
    // Half of a request's payload, then gone.
    auto client = LoggedIn();
    const std::vector<uint8_t> header = Header(*engine, 1024, 1000);
    client->Socket.Send(header.data(), kHeaderSize);
    std::vector<uint8_t> half(500, 0);
    client->Socket.Send(half.data(), int32_t(half.size()));
  }
  EXPECT_EQ(Serve(1), 1);
  {
    // A long update sent, and the client gone before its reply.
    auto client = LoggedIn();
    const uint32_t statement = client->CreateStatement(client->OpenDatabase(test::kLoadDatabase));
    ASSERT_EQ(client->Prepare(statement, "UPDATE wide SET v = v + ?"), 0);
    client->Send(REQUEST_EXECUTESTMT, [&](TRemoteMessage& m) {
      TStatementClient::AddExecuteItems(m, statement, {1}, false);
    });
  }
  EXPECT_EQ(Serve(2), 1);
  {
    // The same with progress callbacks: the client takes the first and drops.
    auto client = LoggedIn();
    const uint32_t statement = client->CreateStatement(client->OpenDatabase(test::kLoadDatabase));
    ASSERT_EQ(client->Prepare(statement, "UPDATE wide SET v = v + ?"), 0);
    client->Send(REQUEST_EXECUTESTMT, [&](TRemoteMessage& m) {
      TStatementClient::AddExecuteItems(m, statement, {1000000}, true);
    });
    TRemoteMessage callback = client->Receive();
    EXPECT_EQ(callback.GetCode(), VIZARA_REMOTECALLBACK);
    EXPECT_EQ(callback.ReadU16(), 3);
  }
  EXPECT_EQ(Serve(3), 1);
  StopAndVerify();
}

TEST_F(ServerFaultsTest, AKilledClientsTransactionIsSweptAndItsTableFreed) {
  test::TSiteSettings settings;
  settings.DeadSessionInterval = 1;
  settings.DeadSessionExpiry = 1;
  StartSite(settings);
  test::ChildProcess child(HoldingProbe(77));
  ASSERT_EQ(child.Receive(), 'h');
  // Another session's write waits for the table while the transaction holds it.
  uint32_t insert = 0;
  auto other = InsertWaitingForProbe(78, insert);
  ::kill(child.Pid(), SIGKILL);
  EXPECT_EQ(child.Wait(), 255 + SIGKILL);
  // The dead session is swept, its transaction rolled back and the table free again:
  // the waiting write goes through.
  EXPECT_EQ(other->Receive().GetCode(), 0);
  EXPECT_TRUE(Site->Server->LogShows("Dead session removed", std::chrono::seconds(10)))
      << Site->Server->Log();
  ASSERT_EQ(other->Prepare(insert, "UPDATE probe SET a = a WHERE a = ?"), 0);
  EXPECT_EQ(other->Execute(insert, {77}).RowsAffected, 0);
  EXPECT_EQ(other->Execute(insert, {78}).RowsAffected, 1);
  other->Logout();
  EXPECT_EQ(Serve(79), 1);
  StopAndVerify();
}

// A stopping server frees the sessions of dropped connections, and the transactions
// they hold, only after its connection threads have ended. A thread waiting for a
// table such a transaction holds gives its wait up when told to end, so the server
// stops at once and cleanly rather than when the wait runs out (98 seconds).
TEST_F(ServerFaultsTest, AStopEndsAWaitForATableADroppedSessionHolds) {
  StartSite();
  test::ChildProcess child(HoldingProbe(77));
  ASSERT_EQ(child.Receive(), 'h');
  ::kill(child.Pid(), SIGKILL);
  EXPECT_EQ(child.Wait(), 255 + SIGKILL);
  uint32_t insert = 0;
  auto other = InsertWaitingForProbe(78, insert);
  StopAndVerify();
  // The dropped session's insert was rolled back, the waiting one given up.
  EXPECT_TRUE(test::ReadVerifiedTable(*engine, Site->DatabaseFolder(), "probe").empty());
}

// The engine's own remote session with a cursor on the wide table, as an application
// holds one.
class TRemoteCursorClient {
 public:
  TRemoteCursorClient(TDataEngine& engine, int32_t port) : Session(engine) {
    Session.RemoteTimeout = 10;
    Session.RemoteUser = "Admin";
    Session.RemotePassword = "KTPlume";
    Session.RemoteAddress = "127.0.0.1";
    Session.RemotePort = port;
    Session.SetRemote(true);
    Session.Connect();
    Session.Login();
    Directory = Session.OpenDirectory(test::kLoadDatabase, "", false, false, true);
    Cursor = std::make_unique<TDataCursor>(*Directory, false);
    Cursor->SetTableName("wide");
    Cursor->OpenCursor(false);
    Record = Cursor->MakeRecordBuffer();
  }
  ~TRemoteCursorClient() {
    try {
      Cursor.reset();
      Session.CloseDirectory(Directory, false);
      Session.Logout();
    } catch (...) {
    }
  }

  // Reads the record at the position, then locks it (a lock checks the record against
  // the image read before); false when another session holds it.
  bool Lock(int32_t recordNumber) {
    try {
      return Cursor->SetToRecNo(recordNumber) && Cursor->GetCurRecord(Record.get(), false) == 0 &&
             Cursor->GetCurRecord(Record.get(), true) == 0;
    } catch (const EVIZARAEngineError&) {
      return false;
    }
  }

  int32_t Field(int32_t field) {
    uint8_t value[8] = {};
    bool isNull = true;
    Cursor->GetFieldValue(field, *Record, value, isNull);
    int32_t number = 0;
    std::memcpy(&number, value, 4);
    return isNull ? -1 : number;
  }

  // Changes v of the locked record and posts it, which lets the lock go.
  void SetValueAndPost(int32_t v) {
    uint8_t value[8] = {};
    std::memcpy(value, &v, 4);
    Cursor->SetFieldValue(2, *Record, value, false, false);
    Cursor->ModifyRecord(*Record, true, true, false);
  }

  TDataSession Session;
  TDataDirectory* Directory = nullptr;
  std::unique_ptr<TDataCursor> Cursor;
  std::unique_ptr<TRecord> Record;
};

TEST_F(ServerFaultsTest, AKilledClientsRecordLocksAreSweptAndTheRecordsFreed) {
  test::TSiteSettings settings;
  settings.DeadSessionInterval = 1;
  settings.DeadSessionExpiry = 1;
  StartSite(settings);
  constexpr int32_t kLocked = 3;
  test::ChildProcess child([this](test::ChildChannel& channel) {
    TRemoteCursorClient client(*engine, Port);
    for (int32_t n = 1; n <= kLocked; ++n)
      if (!client.Lock(n)) return n;
    channel.Send('h');
    for (;;) pause();
  });
  ASSERT_EQ(child.Receive(), 'h') << "child ended with " << child.Wait();
  {
    TRemoteCursorClient other(*engine, Port);
    // A refused lock is reported after a few tries rather than the default fifteen.
    other.Session.SetLockRetryCount(2);
    for (int32_t n = 1; n <= kLocked; ++n) EXPECT_FALSE(other.Lock(n)) << n;
    // An unlocked record beside them is free all along.
    ASSERT_TRUE(other.Lock(kLocked + 1));
    other.Cursor->CancelRecord();
    ::kill(child.Pid(), SIGKILL);
    EXPECT_EQ(child.Wait(), 255 + SIGKILL);
    // The dead session is swept with its cursor and its locks: the records can be
    // locked and changed.
    bool freed = false;
    for (int attempt = 0; attempt < 150 && !freed; ++attempt) {
      freed = other.Lock(1);
      if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(freed) << Site->Server->Log();
    EXPECT_TRUE(Site->Server->LogShows("Dead session removed", std::chrono::seconds(10)))
        << Site->Server->Log();
    other.SetValueAndPost(-1);
    for (int32_t n = 2; n <= kLocked; ++n) {
      ASSERT_TRUE(other.Lock(n)) << n;
      other.SetValueAndPost(-n);
    }
    for (int32_t n = 1; n <= kLocked; ++n) {
      ASSERT_TRUE(other.Cursor->SetToRecNo(n));
      ASSERT_EQ(other.Cursor->GetCurRecord(other.Record.get(), false), 0);
      EXPECT_EQ(other.Field(1), n);
      EXPECT_EQ(other.Field(2), -n);
    }
  }
  EXPECT_EQ(Serve(5), 1);
  StopAndVerify();
}

}  // namespace
}  // namespace vizara
