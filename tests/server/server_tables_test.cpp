// Table maintenance through the server: filters and indexes of a remote cursor, an
// alteration run by the server while the client's cursor shows its progress and
// answers its data-lost questions, a client that drops during such a question, and
// the database rights of the table, index and transfer requests.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/core/error_codes.h"
#include "engine/core/request_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/remote/remote_client.h"
#include "tests/engine/cursor/rewrite_fixture.h"
#include "tests/server/server_fixture.h"
#include "platform/byte_codec.h"
#include "tests/support/numbered.h"

namespace vizara {
namespace {

using test::ServerFixture;
using test::TRawClient;

// A table's fields and indexes as an alteration takes them.
struct TStructure {
  // Held from position 0, while the cursor numbers fields from 1: field 3 is Fields[2].
  std::vector<FieldDescriptor> Fields;
  // Slots 0 to IndexCount are filled, and the text index has a slot of its own at kTextIndexSlot.
  std::array<IndexDescriptor, kIndexSlotCount> Indexes{};
  // Slot 0 is not counted, so a count of 1 means that slots 0 and 1 are in use.
  int32_t IndexCount = 0;
};

class ServerTablesTest : public ServerFixture {
 protected:
  ServerTablesTest() {
    std::filesystem::create_directories(Folder.path() / "db");
    // "Sales" and "Guarded" below are two names for the same folder and differ only in who may do
    // what.
    Config->AddDatabase({"Sales", DatabasePath(), {{"*", AllRights}}});
    // User u<n> holds every right on "Guarded" but right n.
    std::vector<server::TMemoryConfiguration::TDatabaseUser> access;
    for (int32_t right = 0; right <= 10; ++right) {
      std::string user = "u";
      user += std::to_string(right);
      Config->AddUser({user, "pw", false, 100, 0});
      // Clears a single bit: for u3 the mask is 1 << 3, or 8, and the other rights stay.
      access.push_back({user, AllRights & ~(1u << right)});
    }
    Config->AddDatabase({"Guarded", DatabasePath(), access});
  }

  void SetUp() override {
    ServerFixture::SetUp();
    // "Stock" with ten records, made beside the server by a session of its own.
    WithLocalDirectory([](TDataDirectory& directory) {
      TDataCursor creator(directory, false);
      creator.SetTableName("Stock");
      test::CreateWith(creator, test::StockDef());
      TDataCursor cursor(directory, false);
      cursor.SetTableName("Stock");
      cursor.OpenCursor();
      // Qty runs 0, 10, ... 90 and the names repeat every three records; the filter test counts on
      // these quantities.
      for (int i = 0; i < 10; ++i)
        test::AppendStock(cursor, test::Numbered("code", i), test::Numbered("n", i % 3), i * 10,
                          "");
      cursor.CloseCursor(false);
    });
  }

  std::string DatabasePath() const { return (Folder.path() / "db").string() + "/"; }

  // Opens the database folder directly, past the server, and closes it again after the body. The
  // body has to close its own cursors, since the directory is gone once it returns.
  template <typename Body>
  void WithLocalDirectory(Body body) {
    TDataSession session(*engine);
    TDataDirectory* directory = session.OpenDirectory("Local", DatabasePath(), false, false, true);
    body(*directory);
    session.CloseDirectory(directory, false);
  }

  // The structure with Name (field 3) turned into an integer: its texts cannot convert.
  TStructure NameAsInteger() {
    TStructure s;
    WithLocalDirectory([&](TDataDirectory& directory) {
      TDataCursor cursor(directory, false);
      cursor.SetTableName("Stock");
      cursor.OpenCursor();
      // Field numbers start at 1 and include the last one, hence the <= in the condition.
      for (int32_t p = 1; p <= cursor.GetTableFieldCount(); ++p)
        s.Fields.push_back(*cursor.Table->GetFieldDef(p));
      s.IndexCount = 1;
      // The bound is inclusive because slot 0 comes on top of the counted index: with IndexCount
      // 1, slots 0 and 1 are copied.
      for (int32_t slot = 0; slot <= s.IndexCount; ++slot)
        s.Indexes[std::size_t(slot)] = cursor.GetIndexDef(slot);
      s.Indexes[kTextIndexSlot] = cursor.GetIndexDef(kTextIndexSlot);
      cursor.CloseCursor(false);
    });
    s.Fields[2].DataType = kTypeInteger;
    s.Fields[2].Size = 0;
    // Runs after the type and size are set, so that the physical size follows from the new type
    // and not from the old text field.
    SetPhysicalFieldSize(s.Fields[2]);
    return s;
  }

  std::vector<std::string> Names() {
    std::vector<std::string> names;
    WithLocalDirectory([&](TDataDirectory& directory) {
      TDataCursor cursor(directory, false);
      cursor.SetTableName("Stock");
      cursor.OpenCursor();
      // Values[2] is the third column, Name. After the alteration the same position holds the
      // integer or a null.
      for (const test::Row& row : test::ReadRows(cursor)) names.push_back(row.Values[2]);
      cursor.CloseCursor(false);
    });
    return names;
  }
};

// A client engine of its own, logged in to the test's server.
class TRemoteClient {
 public:
  // Brings up a separate engine and session in the order they depend on each other: the engine
  // starts first, the remote settings are filled in before the session is made remote and
  // connects, and the directory is opened only after the login.
  explicit TRemoteClient(int32_t port) {
    RegisterRemoteClient();
    Engine->Startup("vzclient.lck");
    Session = std::make_unique<TDataSession>(*Engine);
    Session->RemoteTimeout = 10;
    Session->RemoteUser = "Admin";
    Session->RemotePassword = "KTPlume";
    Session->RemoteAddress = "127.0.0.1";
    Session->RemotePort = port;
    Session->SetRemote(true);
    Session->Connect();
    Session->Login();
    Directory = Session->OpenDirectory("Sales", "", false, false, true);
  }
  // Undoes the constructor in reverse. The session is destroyed while its engine is still running,
  // because it was built on that engine.
  ~TRemoteClient() {
    Session->CloseDirectory(Directory, false);
    Session->Logout();
    Session.reset();
    Engine->Shutdown();
  }

  // Declared before Session so that it is constructed first and destroyed last.
  TStandaloneEngine Engine;
  std::unique_ptr<TDataSession> Session;
  // Not owned through this pointer: it comes from the session and is given back with
  // CloseDirectory.
  TDataDirectory* Directory = nullptr;
};

// The cursor of a remote session filters, indexes and renames through its server.
TEST_F(ServerTablesTest, ARemoteCursorFiltersIndexesAndRenamesThroughTheServer) {
  int64_t localSize = 0;
  // The size is measured locally before the remote cursor opens the table exclusively.
  WithLocalDirectory([&](TDataDirectory& directory) {
    TDataCursor local(directory, false);
    local.SetTableName("Stock");
    local.OpenCursor();
    localSize = local.TableSize();
    local.CloseCursor(false);
  });
  TRemoteClient client(Port);
  TDataCursor cursor(*client.Directory, false);
  cursor.SetTableName("Stock");
  cursor.Exclusive = true;
  EXPECT_EQ(cursor.TableSize(), 0) << "a closed cursor";
  cursor.OpenCursor();
  // The size of the table's files, as the server sees them.
  EXPECT_GT(localSize, 0);
  EXPECT_EQ(cursor.TableSize(), localSize);
  // The client's own test passes the records with an even ID.
  int32_t asked = 0;
  TFilter* even = cursor.AddFilter(
      nullptr, nullptr, nullptr, false,
      [&](void*, uint16_t, const uint8_t* image, int32_t) {
        ++asked;
        // Reads the record's ID straight from its raw image, where it lies at byte 26.
        return GetI32(image + 26) % 2 == 0;
      },
      false, false, false, false);
  cursor.ActivateFilter(even);
  // The callback runs in the client and has to see each of the ten records at least once. Repeated
  // calls are allowed, so only a lower bound is checked.
  EXPECT_GE(asked, 10);
  EXPECT_EQ(cursor.GetRecordCount(), 5);
  TFilter* large = cursor.AddFilter(nullptr, "Qty >= 50", nullptr, true, nullptr, false, false,
                                    false, false);
  // Active filters combine, so a record must pass both: Qty >= 50 leaves 50 to 90, and the even
  // IDs among those are three.
  cursor.ActivateFilter(large);
  EXPECT_EQ(cursor.GetRecordCount(), 3);  // Qty 50, 70 and 90
  cursor.DeactivateFilter(even);
  // Only the quantity filter is left, which passes 50, 60, 70, 80 and 90.
  EXPECT_EQ(cursor.GetRecordCount(), 5);
  // A null filter drops all of them at once, and the ten records are back.
  cursor.DropFilter(nullptr);
  EXPECT_EQ(cursor.GetRecordCount(), 10);

  // The index is on field 4, Qty. The table starts with two indexes, so the count goes to 3 and
  // returns to 2 after the deletion.
  cursor.AddSecondaryIndex(test::MakeIndex("ByQty", {4}, false), false, false, false);
  EXPECT_EQ(cursor.GetIndexCount(), 3);
  cursor.DeleteIndex("ByQty");
  EXPECT_EQ(cursor.GetIndexCount(), 2);
  cursor.CloseCursor(false);

  // Renaming is done on the closed cursor, and the two checks below show that the table moved and
  // was not copied.
  cursor.RenameTable("Goods");
  EXPECT_TRUE(client.Directory->TableExists("Goods", false, false));
  EXPECT_FALSE(client.Directory->TableExists("Stock", false, false));
}

TEST_F(ServerTablesTest, ARemoteAlterShowsProgressAndAsksTheClientBeforeLosingData) {
  const TStructure s = NameAsInteger();
  struct TCase {
    bool Continue;
    std::vector<std::string> Names;
  };
  const std::vector<std::string> before = Names();
  const std::vector<std::string> lost(10, "<null>");
  // The refusing case has to come first: it leaves the table as it was, while the accepting one
  // changes it for good.
  for (const TCase& c : {TCase{false, before}, TCase{true, lost}}) {
    SCOPED_TRACE(c.Continue);
    TRemoteClient client(Port);
    TDataCursor cursor(*client.Directory, false);
    cursor.SetTableName("Stock");
    cursor.Exclusive = true;
    std::vector<int16_t> percents;
    std::vector<uint8_t> causes;
    std::vector<std::string> contexts;
    // Both callbacks are set before AlterTable, which calls them back while the server does the
    // work.
    cursor.SetProgressCallback(nullptr,
                               [&](void*, int16_t percent) { percents.push_back(percent); });
    cursor.SetDataLostCallback(nullptr, [&](void*, uint8_t cause, const std::string& context,
                                            bool& continueOn, bool&) {
      causes.push_back(cause);
      contexts.push_back(context);
      // False stops the alteration at the first question; true lets this value become null and the
      // work go on.
      continueOn = c.Continue;
    });
    const TCharSet none{};
    cursor.AlterTable(0, 1, 0, false, "", "altered", 4096, 1024, -1, nullptr, none, none, true,
                      true, true, int32_t(s.Fields.size()), s.Fields.data(), s.IndexCount,
                      s.Indexes.data());
    // Refused, the question came once; accepted, once per record.
    ASSERT_EQ(causes.size(), c.Continue ? 10u : 1u);
    EXPECT_EQ(contexts[0], "Name");
    // Only a finished alteration has to report 100 percent; a refused one may stop at any point.
    if (c.Continue) {
      ASSERT_FALSE(percents.empty());
      EXPECT_EQ(percents.back(), 100);
    }
    // Read locally, past the client: unchanged names after a refusal, ten nulls after consent,
    // since none of the texts is a number.
    EXPECT_EQ(Names(), c.Names);
  }
}

// Builds an ALTERTABLE request for the structure, progress and data-lost wanted.
void AddAlterItems(TRemoteMessage& m, uint32_t cursor, const TStructure& s) {
  m.AddU32(cursor);
  m.AddText("Stock");
  m.AddI32(0);
  m.AddU16(1);
  m.AddU16(0);
  m.AddByte(0);
  m.AddText("");
  m.AddText("altered");
  m.AddI32(4096);
  m.AddI32(1024);
  m.AddI32(-1);
  m.AddI32(-1);
  m.AddText("");
  m.AddText("");
  m.AddByte(1);  // no backup
  m.AddByte(1);  // progress
  m.AddByte(1);  // data lost
  // The number of fields precedes the fields, so the reader knows how many images to take.
  m.AddU16(uint16_t(s.Fields.size()));
  for (const FieldDescriptor& field : s.Fields) {
    const FieldDescriptorImage image = EncodeFieldDescriptor(field);
    m.AddItem(image.data(), int32_t(image.size()));
  }
  // The count leaves out slot 0 and the text index: a 1 here is followed by three descriptors, for
  // slots 0 and 1 and the text slot.
  m.AddByte(uint8_t(s.IndexCount));
  for (int32_t slot = 0; slot <= s.IndexCount; ++slot)
    m.AddItem(s.Indexes[std::size_t(slot)].data(), kIndexDescriptorSize);
  m.AddItem(s.Indexes[kTextIndexSlot].data(), kIndexDescriptorSize);
}

uint32_t OpenSales(TRawClient& client) {
  TRemoteMessage reply = client.Exchange(REQUEST_OPENDATADIR, [](TRemoteMessage& m) {
    m.AddText("Sales");
    m.AddByte(0);
  });
  EXPECT_EQ(reply.GetCode(), 0);
  // Reads the handle only from a successful reply; a failed one marks the test as failed and gives
  // 0.
  return reply.GetCode() == 0 ? reply.ReadU32() : 0;
}

uint32_t NewCursor(TRawClient& client, uint32_t database) {
  TRemoteMessage reply =
      client.Exchange(REQUEST_CREATECURSOR, [&](TRemoteMessage& m) { m.AddU32(database); });
  EXPECT_EQ(reply.GetCode(), 0);
  return reply.GetCode() == 0 ? reply.ReadU32() : 0;
}

// A client gone during the question agreed to nothing: the table stays as it was.
TEST_F(ServerTablesTest, AClientThatDropsDuringADataLostQuestionStopsTheAlter) {
  const TStructure s = NameAsInteger();
  const std::vector<std::string> before = Names();
  {
    auto client = LoggedIn();
    const uint32_t database = OpenSales(*client);
    const uint32_t cursor = NewCursor(*client, database);
    // Sent without waiting for the answer, because the server sends callbacks on the same
    // connection before the request's own reply.
    client->Send(REQUEST_ALTERTABLE, [&](TRemoteMessage& m) { AddAlterItems(m, cursor, s); });
    // Progress may come first; the question comes before any value is given up.
    for (;;) {
      TRemoteMessage callback = client->Receive();
      ASSERT_EQ(callback.GetCode(), VIZARA_REMOTECALLBACK);
      const uint16_t kind = callback.ReadU16();
      // Kind 2 is a progress report and needs no answer here, so the loop goes on to the next
      // message.
      if (kind == 2) continue;
      ASSERT_EQ(kind, 6);
      // The cause byte precedes the field name and has to be read to get to it.
      callback.ReadByte();
      EXPECT_EQ(callback.ReadText(), "Name");
      // Meanwhile other requests are served, but the database in use stays open.
      EXPECT_EQ(client->Exchange(REQUEST_GETSERVERNAME).GetCode(), 0);
      // The running alteration still uses this database, so closing it is refused and the handle
      // stays valid.
      EXPECT_EQ(client
                    ->Exchange(REQUEST_CLOSEDATADIR,
                               [&](TRemoteMessage& m) { m.AddU32(database); })
                    .GetCode(),
                VIZARA_REMOTEINVREQUEST);
      // Leaves with the question unanswered; the end of the block then destroys the client and
      // drops the connection.
      break;
    }
  }
  // The table is read only after the server has let go of the connection, because the alteration
  // may hold it until then.
  ASSERT_TRUE(test::WaitFor([&] { return Server->GetConnectedSessionCount() == 0; }));
  EXPECT_EQ(Names(), before);
}

TEST_F(ServerTablesTest, EachTableRequestNeedsItsRightOnTheDatabase) {
  struct TCase {
    uint16_t Code;
    int32_t Right;
  };
  // Pairs each request with the number of the right it needs. Rights 2, 9 and 10 guard none of
  // these, so users lacking them must not be refused for rights anywhere in the list.
  const TCase cases[] = {
      {REQUEST_CREATETABLE, 4},    {REQUEST_ALTERTABLE, 5},       {REQUEST_REPAIRTABLE, 8},
      {REQUEST_UPGRADETABLE, 8},   {REQUEST_EMPTYTABLE, 3},       {REQUEST_DELETETABLE, 6},
      {REQUEST_RENAMETABLE, 7},    {REQUEST_OPTIMIZETABLE, 8},    {REQUEST_COPYTABLE, 4},
      {REQUEST_IMPORTTABLE, 1},    {REQUEST_ADDPRIMARYINDEX, 4},  {REQUEST_ADDSECONDARYINDEX, 4},
      {REQUEST_DELETEINDEX, 6},    {REQUEST_DELETEALLINDEXES, 6},
  };
  // Without the read right the database does not open at all.
  for (int32_t right = 1; right <= 10; ++right) {
    std::string user = "u";
    user += std::to_string(right);
    auto client = LoggedIn(user, "pw");
    TRemoteMessage opened = client->Exchange(REQUEST_OPENDATADIR, [](TRemoteMessage& m) {
      m.AddText("Guarded");
      m.AddByte(0);
    });
    ASSERT_EQ(opened.GetCode(), 0);
    const uint32_t cursor = NewCursor(*client, opened.ReadU32());
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Code);
      // The request carries the cursor alone and is incomplete for every code. It can therefore
      // never succeed or change the table, and the same cursor serves the whole list.
      TRemoteMessage reply = client->Exchange(c.Code, [&](TRemoteMessage& m) { m.AddU32(cursor); });
      if (c.Right == right) {
        // The missing right has to be reported ahead of the missing items, which shows that rights
        // are checked first. The refusal names the user and the database, read just below.
        ASSERT_EQ(reply.GetCode(), VIZARA_REMOTENOTAUTH) << user;
        EXPECT_EQ(reply.ReadText(), user);
        EXPECT_EQ(reply.ReadText(), "Guarded");
      } else {
        EXPECT_NE(reply.GetCode(), VIZARA_REMOTENOTAUTH) << user;
        // With the right in place, the incomplete request still has to fail, but for another
        // reason.
        EXPECT_NE(reply.GetCode(), 0) << user;
      }
    }
  }
}

}  // namespace
}  // namespace vizara
