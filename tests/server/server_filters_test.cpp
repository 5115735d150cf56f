// Filters, BLOBs, indexes and transfers of an open server cursor, spoken to over
// loopback: a callback filter whose per-record question the client answers (and
// meanwhile asks other things), a client that drops during that question, a BLOB
// written and read back through its buffer, an index added and deleted, and import
// and export files kept inside the database's folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/core/error_codes.h"
#include "engine/core/request_codes.h"
#include "engine/core/safe_object.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_wire.h"
#include "platform/byte_codec.h"
#include "tests/engine/cursor/rewrite_fixture.h"
#include "tests/server/server_fixture.h"
#include "tests/support/numbered.h"

namespace vizara {
namespace {

using test::ServerFixture;
using test::TRawClient;

// Where the client's cursor stands, as the state block of a reply gives it.
struct TClientPosition {
  // The test never looks inside the key: it comes out of one reply and goes back unchanged with
  // the next request through AddPosition.
  std::vector<uint8_t> Key;
  uint8_t BOF = 0;
  // The underscore keeps the name clear of the EOF macro of the C standard library.
  uint8_t EOF_ = 0;
  int32_t RecordCount = 0;
};

// Reads the state block from where the reply stands now, so whatever precedes it, such as the
// evaluation time of an activation, must be read first. The items nobody needs are still read, in
// wire order, because that is the only way to reach the key and the two flags behind them.
TClientPosition ReadState(TRemoteMessage& reply) {
  TClientPosition position;
  reply.ReadI32();
  reply.ReadI32();
  position.RecordCount = reply.ReadI32();
  reply.ReadI32();
  reply.ReadI32();
  reply.ReadItem();
  reply.ReadI32();
  position.Key = reply.ReadItem();
  position.BOF = reply.ReadByte();
  position.EOF_ = reply.ReadByte();
  return position;
}

class ServerFiltersTest : public ServerFixture {
 protected:
  // The base constructor has already made Folder and Config, and the server starts only in SetUp,
  // so the database is part of the configuration before the server first uses it.
  ServerFiltersTest() {
    std::filesystem::create_directories(Folder.path() / "db");
    Config->AddDatabase({"Sales", (Folder.path() / "db").string() + "/", {{"*", AllRights}}});
  }

  void SetUp() override {
    // The base starts the engine, which the local session below works on, so it has to come first.
    ServerFixture::SetUp();
    TDataSession session(*engine);
    TDataDirectory* directory =
        session.OpenDirectory("Local", (Folder.path() / "db").string() + "/", false, false, true);
    {
      // Both cursors refer to the directory, so the block ends their lives before CloseDirectory.
      // One cursor creates the table, a second one opens and fills it.
      TDataCursor creator(*directory, false);
      creator.SetTableName("Stock");
      test::CreateWith(creator, test::StockDef());
      TDataCursor cursor(*directory, false);
      cursor.SetTableName("Stock");
      cursor.OpenCursor();
      // Ten rows with quantities 0 to 9. Only the first has a memo, the ten characters "first
      // memo" that the BLOB test counts on.
      for (int i = 0; i < 10; ++i)
        test::AppendStock(cursor, test::Numbered("code", i), test::Numbered("n", i % 3), i,
                          i == 0 ? "first memo" : "");
      cursor.CloseCursor(false);
    }
    session.CloseDirectory(directory, false);
  }

  // A cursor on "Stock" opened by the client, standing on its first record.
  uint32_t OpenStock(TRawClient& client, TClientPosition& position, bool exclusive = false) {
    // The database is opened once and its handle shared by later cursors of the same client. A
    // test that changes clients must set Database back to 0, or the new client would send a handle
    // it never opened.
    if (Database == 0) {
      TRemoteMessage opened = client.Exchange(REQUEST_OPENDATADIR, [](TRemoteMessage& m) {
        m.AddText("Sales");
        m.AddByte(0);
      });
      EXPECT_EQ(opened.GetCode(), 0);
      Database = opened.ReadU32();
    }
    TRemoteMessage made =
        client.Exchange(REQUEST_CREATECURSOR, [&](TRemoteMessage& m) { m.AddU32(Database); });
    EXPECT_EQ(made.GetCode(), 0);
    const uint32_t cursor = made.ReadU32();
    TRemoteMessage open = client.Exchange(REQUEST_OPENCURSOR, [&](TRemoteMessage& m) {
      m.AddU32(cursor);
      m.AddText("Stock");
      m.AddByte(exclusive ? 1 : 0);
      m.AddByte(0);
    });
    EXPECT_EQ(open.GetCode(), 0);
    // The reply to this request carries the first state block, which later requests must send back
    // to say where the client stands.
    TRemoteMessage begin =
        client.Exchange(REQUEST_SETTOBEGIN, [&](TRemoteMessage& m) { m.AddU32(cursor); });
    EXPECT_EQ(begin.GetCode(), 0);
    // EXPECT_EQ does not stop the test, so a failed reply is not parsed as a state block and the
    // caller's position stays as it was.
    if (begin.GetCode() == 0) position = ReadState(begin);
    return cursor;
  }

  // The four items that open a request which depends on the position: cursor, key, BOF and EOF, in
  // that order. Whatever else the request needs is added by the caller behind them.
  static void AddPosition(TRemoteMessage& m, uint32_t cursor, const TClientPosition& position) {
    m.AddU32(cursor);
    m.AddItem(position.Key.data(), int32_t(position.Key.size()));
    m.AddByte(position.BOF);
    m.AddByte(position.EOF_);
  }

  // Returns the number by which REQUEST_ACTIVATEFILTER names the filter; adding alone asks no
  // question yet. Two option bytes follow the cursor here, while a client of 40500 sends three and
  // so builds its own request.
  static int32_t AddCallbackFilter(TRawClient& client, uint32_t cursor) {
    TRemoteMessage added = client.Exchange(REQUEST_ADDCALLBACKFILTER, [&](TRemoteMessage& m) {
      m.AddU32(cursor);
      m.AddByte(0);
      m.AddByte(0);
    });
    EXPECT_EQ(added.GetCode(), 0);
    return added.ReadI32();
  }

  // Handle of the opened database, 0 while none is open. The test framework makes a new fixture
  // object per test, so it does not carry over.
  uint32_t Database = 0;
};

// The client passes the records with an even ID; while the first question waits it
// reads on with another cursor and may not free the busy one.
TEST_F(ServerFiltersTest, ACallbackFilterAsksTheClientPerRecordAndServesNestedRequests) {
  auto client = LoggedIn();
  TClientPosition position;
  TClientPosition other;
  const uint32_t cursor = OpenStock(*client, position);
  const uint32_t second = OpenStock(*client, other);
  const int32_t filter = AddCallbackFilter(*client, cursor);
  // Sent without Exchange, because the next message is not the reply but a question. The loop
  // below receives both kinds and tells them apart by their code.
  client->Send(REQUEST_ACTIVATEFILTER, [&](TRemoteMessage& m) {
    AddPosition(m, cursor, position);
    m.AddI32(filter);
  });
  int32_t questions = 0;
  for (;;) {
    TRemoteMessage message = client->Receive();
    // Any code but VIZARA_REMOTECALLBACK ends the activation. Its reply holds an eight-byte item
    // in front of the state block, which must be taken off before ReadState can run.
    if (message.GetCode() != VIZARA_REMOTECALLBACK) {
      ASSERT_EQ(message.GetCode(), 0);
      uint8_t seconds[8];
      EXPECT_EQ(message.ReadItem(seconds, 8), 8);
      // Ten consecutive IDs hold five even ones, so half of the table passes.
      EXPECT_EQ(ReadState(message).RecordCount, 5);
      break;
    }
    ASSERT_EQ(message.ReadU16(), 1);
    const std::vector<uint8_t> image = message.ReadItem();
    message.ReadI32();
    // The ID takes bytes 26 to 29, so an image under 30 bytes must stop the test before GetI32
    // reads past its end.
    ASSERT_GE(image.size(), 30u);
    // ID is the first field, after the 25-byte record header and its null byte.
    const int32_t id = GetI32(image.data() + 26);
    // The extra requests are made once, during the first question. They travel over the same
    // connection and get their own replies, while the activation stays unanswered until the
    // callback response below.
    if (questions++ == 0) {
      TRemoteMessage next = client->Exchange(REQUEST_GETNEXTRECORD, [&](TRemoteMessage& m) {
        AddPosition(m, second, other);
        m.AddI32(1);
      });
      EXPECT_EQ(next.GetCode(), 0);
      // The refusal must leave the activation going: the loop carries on with this cursor and
      // still expects its five records.
      EXPECT_EQ(client->Exchange(REQUEST_FREECURSOR, [&](TRemoteMessage& m) { m.AddU32(cursor); })
                    .GetCode(),
                VIZARA_REMOTEINVREQUEST);
    }
    // One byte decides the record: ID 4 gives 1 and passes, ID 5 gives 0 and is left out. The
    // server goes on with the activation after this answer.
    client->Send(REQUEST_CALLBACKRESPONSE,
                 [&](TRemoteMessage& m) { m.AddByte(id % 2 == 0 ? 1 : 0); });
  }
  // Every record was asked about at least once (re-positioning may ask again).
  EXPECT_GE(questions, 10);
}

TEST_F(ServerFiltersTest, AClientThatDropsDuringAFilterQuestionFailsTheRecord) {
  // Both numbers are kept outside the block, since the client is gone by the time the server's
  // cursor is looked up with them.
  uint32_t cursor = 0;
  uint32_t session = 0;
  {
    auto client = LoggedIn();
    session = client->SessionID;
    TClientPosition position;
    cursor = OpenStock(*client, position);
    const int32_t filter = AddCallbackFilter(*client, cursor);
    client->Send(REQUEST_ACTIVATEFILTER, [&](TRemoteMessage& m) {
      AddPosition(m, cursor, position);
      m.AddI32(filter);
    });
    // The question is received but not answered. Leaving the block destroys the client, so the
    // server is left waiting for a response that does not come.
    TRemoteMessage question = client->Receive();
    ASSERT_EQ(question.GetCode(), VIZARA_REMOTECALLBACK);
    EXPECT_EQ(question.ReadU16(), 1);
  }
  // The server notices the lost connection on its own threads, so the count is polled. Looking at
  // the cursor earlier could catch the filter still at work.
  ASSERT_TRUE(test::WaitFor([&] { return Server->GetConnectedSessionCount() == 0; }));
  // The session waits for a reconnect; its cursor kept the filter, which nothing passed.
  TDataCursor* kept = FindSafeObject<TDataCursor>(cursor, session);
  ASSERT_NE(kept, nullptr);
  // Ten rows are in the table, so 0 shows that the unanswered question counted as a refusal and
  // did not let records through.
  EXPECT_EQ(kept->GetRecordCount(), 0);
}

TEST_F(ServerFiltersTest, ABlobIsWrittenAndReadBackThroughItsBuffer) {
  auto client = LoggedIn();
  TClientPosition position;
  const uint32_t cursor = OpenStock(*client, position);
  // Reading one record on from the start gives the row with the memo. Its image comes last in the
  // reply, so the number and the state block are read first, though the state is not kept.
  TRemoteMessage read = client->Exchange(REQUEST_GETNEXTRECORD, [&](TRemoteMessage& m) {
    AddPosition(m, cursor, position);
    m.AddI32(1);
  });
  ASSERT_EQ(read.GetCode(), 0);
  EXPECT_EQ(read.ReadI16(), 0);
  ReadState(read);
  // The BLOB requests carry the whole record image, and the replies to opening and writing return
  // a new one. The test replaces its copy each time, so the following request sends what the
  // server last gave out.
  std::vector<uint8_t> record = read.ReadItem();
  auto open = [&](uint8_t mode) {
    return client->Exchange(REQUEST_OPENBLOB, [&](TRemoteMessage& m) {
      m.AddU32(cursor);
      // Field 5 is the memo, the same number in the open, write, size, read and free requests.
      m.AddU16(5);
      m.AddItem(record.data(), int32_t(record.size()));
      m.AddByte(mode);
      m.AddByte(0);
      m.AddByte(0);
    });
  };
  TRemoteMessage opened = open(2);
  ASSERT_EQ(opened.GetCode(), 0);
  record = opened.ReadItem();
  // The length and then the content of the value arrive with the open itself: "first memo" has 10
  // characters.
  EXPECT_EQ(opened.ReadI32(), 10);
  const std::vector<uint8_t> value = opened.ReadItem();
  EXPECT_EQ(std::string(value.begin(), value.end()), "first memo");

  const std::string extra = " and more";
  TRemoteMessage put = client->Exchange(REQUEST_PUTBLOB, [&](TRemoteMessage& m) {
    m.AddU32(cursor);
    m.AddU16(5);
    m.AddItem(record.data(), int32_t(record.size()));
    // Offset 10 is the end of the old value, so the nine characters of " and more" are appended
    // and nothing is overwritten.
    m.AddI32(10);
    m.AddI32(int32_t(extra.size()));
    m.AddText(extra);
    m.AddByte(0);
  });
  ASSERT_EQ(put.GetCode(), 0);
  record = put.ReadItem();
  TRemoteMessage size = client->Exchange(REQUEST_GETBLOBSIZE, [&](TRemoteMessage& m) {
    m.AddU32(cursor);
    m.AddU16(5);
    m.AddItem(record.data(), int32_t(record.size()));
    m.AddByte(0);
  });
  ASSERT_EQ(size.GetCode(), 0);
  // 10 old characters plus 9 new ones make 19. The size is asked for before anything is written to
  // the table, so it comes from the buffer.
  EXPECT_EQ(size.ReadI32(), 19);
  // Asked for more than there is, the rest of the value comes.
  TRemoteMessage got = client->Exchange(REQUEST_GETBLOB, [&](TRemoteMessage& m) {
    m.AddU32(cursor);
    m.AddU16(5);
    m.AddItem(record.data(), int32_t(record.size()));
    // Offsets count from 0, so 6 skips "first ". Of the 19 characters 13 remain, and the 1000
    // asked for is cut down to them.
    m.AddI32(6);
    m.AddI32(1000);
    m.AddByte(0);
  });
  ASSERT_EQ(got.GetCode(), 0);
  EXPECT_EQ(got.ReadI32(), 13);
  const std::vector<uint8_t> tail = got.ReadItem();
  EXPECT_EQ(std::string(tail.begin(), tail.end()), "memo and more");
  // A record of the wrong width is refused before the cursor sees it.
  record.push_back(0);
  EXPECT_EQ(client
                ->Exchange(REQUEST_FREEBLOB,
                           [&](TRemoteMessage& m) {
                             m.AddU32(cursor);
                             m.AddU16(5);
                             m.AddItem(record.data(), int32_t(record.size()));
                             m.AddByte(0);
                           })
                .GetCode(),
            VIZARA_UNCOMPRESS);
  // This request names only the cursor and sends no record image, so it works although the test's
  // copy now has the wrong width.
  EXPECT_EQ(client->Exchange(REQUEST_FREEALLBLOBS, [&](TRemoteMessage& m) {
                     m.AddU32(cursor);
                     m.AddByte(1);
                   }).GetCode(),
            0);
}

TEST_F(ServerFiltersTest, AnIndexIsAddedAndDeletedOnTheOpenCursor) {
  auto client = LoggedIn();
  TClientPosition position;
  const uint32_t cursor = OpenStock(*client, position, true);
  // The number in braces is the field the index is built on: field 4 holds the quantity.
  const IndexDescriptor index = test::MakeIndex("ByQty", {4}, false);
  TRemoteMessage added = client->Exchange(REQUEST_ADDSECONDARYINDEX, [&](TRemoteMessage& m) {
    AddPosition(m, cursor, position);
    m.AddItem(index.data(), kIndexDescriptorSize);
    m.AddByte(0);
    m.AddByte(0);
  });
  ASSERT_EQ(added.GetCode(), 0);
  // The position is replaced by the one in the reply, so the delete request below starts from
  // where the server last said the cursor stands.
  position = ReadState(added);
  EXPECT_EQ(position.RecordCount, 10);
  // The server runs in this process, so the test can look at its cursor object directly instead of
  // asking over the connection.
  TDataCursor& server = CheckSafeObject<TDataCursor>(cursor, client->SessionID);
  // The table came with two indexes; the new one makes three, and the deletion below brings it
  // back to two.
  EXPECT_EQ(server.GetIndexCount(), 3);
  TRemoteMessage deleted = client->Exchange(REQUEST_DELETEINDEX, [&](TRemoteMessage& m) {
    AddPosition(m, cursor, position);
    m.AddText("ByQty");
  });
  ASSERT_EQ(deleted.GetCode(), 0);
  EXPECT_EQ(server.GetIndexCount(), 2);
  // The same name a second time, when the index is already gone, must be refused by name.
  TRemoteMessage unknown = client->Exchange(REQUEST_DELETEINDEX, [&](TRemoteMessage& m) {
    AddPosition(m, cursor, position);
    m.AddText("ByQty");
  });
  EXPECT_EQ(unknown.GetCode(), VIZARA_INVALIDINDEXNAME);
}


TEST_F(ServerFiltersTest, ImportAndExportFilesStayInsideTheDatabaseFolder) {
  auto client = LoggedIn();
  TClientPosition position;
  const uint32_t cursor = OpenStock(*client, position, true);
  FieldDescriptor code;
  code.Name = "Code";
  const FieldDescriptorImage column = EncodeFieldDescriptor(code);
  // Export and import take the same items in the same order, so one function serves both and the
  // file is read back with the separators and formats it was written with. It captures the
  // position by reference and thus uses the newer one after the table is emptied.
  auto transfer = [&](uint16_t request, const std::string& file) {
    return client->Exchange(request, [&](TRemoteMessage& m) {
      AddPosition(m, cursor, position);
      m.AddText(file);
      m.AddByte(',');
      // The number of columns, followed by that many encoded field descriptors. Only the code
      // column is transferred.
      m.AddU16(1);
      m.AddItem(column.data(), int32_t(column.size()));
      m.AddText("yyyy-mm-dd");
      m.AddText("hh:nn:ss");
      m.AddByte('.');
      m.AddByte(0);
      m.AddByte(0);
    });
  };
  // Three ways out of the folder: one step up, an absolute path, and a path that enters a
  // subfolder and then climbs twice, so that "db/sub/../../out.txt" ends beside "db".
  for (const char* name : {"../out.txt", "/tmp/out.txt", "sub/../../out.txt"}) {
    EXPECT_EQ(transfer(REQUEST_EXPORTTABLE, name).GetCode(), VIZARA_OSEACCES) << name;
    EXPECT_EQ(transfer(REQUEST_IMPORTTABLE, name).GetCode(), VIZARA_OSEACCES) << name;
  }
  // Both relative names would have landed here, so this shows that the export was refused before
  // it created a file.
  EXPECT_FALSE(std::filesystem::exists(Folder.path() / "out.txt"));
  TRemoteMessage exported = transfer(REQUEST_EXPORTTABLE, "out.txt");
  ASSERT_EQ(exported.GetCode(), 0);
  // A plain name is taken relative to the database's folder, not to the working directory of the
  // process.
  EXPECT_TRUE(std::filesystem::exists(Folder.path() / "db" / "out.txt"));
  // Emptied, the table takes its codes back from the file.
  TRemoteMessage emptied =
      client->Exchange(REQUEST_EMPTYTABLE, [&](TRemoteMessage& m) { m.AddU32(cursor); });
  ASSERT_EQ(emptied.GetCode(), 0);
  position = ReadState(emptied);
  EXPECT_EQ(position.RecordCount, 0);
  TRemoteMessage imported = transfer(REQUEST_IMPORTTABLE, "out.txt");
  ASSERT_EQ(imported.GetCode(), 0);
  // One record per exported row comes back, which also shows that the refused imports did not add
  // to the count.
  EXPECT_EQ(ReadState(imported).RecordCount, 10);
}

// An expression filter from an older client: one of 41000 sends a spare option item
// that the server passes over; one of 40500 numbers the tokens the old way, which the
// server renumbers before use, and gets no evaluation time with the activation.
TEST_F(ServerFiltersTest, AnExpressionFilterOfAnOlderClientFiltersAsANewOnesDoes) {
  // The expression as a client prepares it against the table.
  std::vector<uint8_t> current;
  {
    TDataSession session(*engine);
    TDataDirectory* directory =
        session.OpenDirectory("Local", (Folder.path() / "db").string() + "/", false, false, true);
    {
      TDataCursor local(*directory, false);
      local.SetTableName("Stock");
      local.OpenCursor();
      // A local cursor turns the text into a token tree for this table. The tree is reached
      // through the cursor's filter, so it is written to bytes before the cursor closes.
      TFilter* filter = local.AddFilter(nullptr, "Qty >= 4 AND Qty < 9", nullptr, true, nullptr,
                                        false, false, false, false);
      ASSERT_NE(filter, nullptr);
      ASSERT_NE(filter->Expression, nullptr);
      WriteExpression(filter->Expression, current);
      local.CloseCursor(false);
    }
    session.CloseDirectory(directory, false);
  }
  std::vector<uint8_t> old;
  {
    std::unique_ptr<TExpToken> tree;
    // The bytes are read into a separate tree, which is then renumbered. This way both forms stand
    // for the same condition and current keeps the new numbers.
    ReadExpression(current.data(), current.size(), tree);
    DowngradeTokenKinds(tree.get());
    WriteExpression(tree.get(), old);
  }
  struct Case {
    int64_t Version;
    bool Spare;
    bool Time;
    const std::vector<uint8_t>* Expression;
  };
  // The cases show that the two differences do not change together: 41000 still sends the spare
  // item but gets the time, 40500 sends it and gets no time, and 42500 sends none and gets the
  // time.
  for (const Case& c : {Case{41000, true, true, &current}, Case{40500, true, false, &old},
                        Case{42500, false, true, &current}}) {
    // LoggedIn connects without naming a version, so the client is built by hand here.
    auto client = std::make_unique<TRawClient>(*engine, Port);
    ASSERT_EQ(client->Connect(c.Version).GetCode(), 0);
    ASSERT_EQ(client->Login("Admin", "KTPlume"), 0);
    // The handle left by the previous case belongs to another client, so OpenStock has to open the
    // database again.
    Database = 0;
    TClientPosition position;
    const uint32_t cursor = OpenStock(*client, position);
    TRemoteMessage added = client->Exchange(REQUEST_ADDEXPRFILTER, [&](TRemoteMessage& m) {
      m.AddU32(cursor);
      m.AddI32(int32_t(c.Expression->size()));
      m.AddItem(c.Expression->data(), int32_t(c.Expression->size()));
      m.AddByte(1);
      m.AddByte(0);
      // The spare byte stands between the other options, so sending it or leaving it out shifts
      // the last one. The server can only tell by the version given at connect.
      if (c.Spare) m.AddByte(0);
      m.AddByte(0);
    });
    ASSERT_EQ(added.GetCode(), 0) << c.Version;
    const int32_t filter = added.ReadI32();
    EXPECT_LE(added.ReadByte(), 2) << c.Version;
    TRemoteMessage activated = client->Exchange(REQUEST_ACTIVATEFILTER, [&](TRemoteMessage& m) {
      AddPosition(m, cursor, position);
      m.AddI32(filter);
    });
    ASSERT_EQ(activated.GetCode(), 0) << c.Version;
    // The time stands in front of the state block. Reading it for a version that gets none would
    // take state items for it and spoil the record count.
    if (c.Time) {
      EXPECT_EQ(activated.ReadItem().size(), 8u) << c.Version;
    }
    // Quantities 4, 5, 6, 7 and 8 meet the condition, so all three versions must end with five
    // records.
    EXPECT_EQ(ReadState(activated).RecordCount, 5) << c.Version;
  }
}

// Older clients send a spare filter option and no data-lost wish, and get no
// evaluation time with an activation.
TEST_F(ServerFiltersTest, OlderClientsSendAndGetTheItemsOfTheirVersion) {
  auto client = std::make_unique<TRawClient>(*engine, Port);
  ASSERT_EQ(client->Connect(40500).GetCode(), 0);
  ASSERT_EQ(client->Login("Admin", "KTPlume"), 0);
  TClientPosition position;
  const uint32_t cursor = OpenStock(*client, position, true);
  TRemoteMessage added = client->Exchange(REQUEST_ADDCALLBACKFILTER, [&](TRemoteMessage& m) {
    m.AddU32(cursor);
    m.AddByte(0);
    m.AddByte(0);  // the spare option
    m.AddByte(0);
  });
  ASSERT_EQ(added.GetCode(), 0);
  const int32_t filter = added.ReadI32();
  client->Send(REQUEST_ACTIVATEFILTER, [&](TRemoteMessage& m) {
    AddPosition(m, cursor, position);
    m.AddI32(filter);
  });
  for (;;) {
    TRemoteMessage message = client->Receive();
    // Any number of questions may come before the reply. Answering 1 to all of them keeps the ten
    // records.
    if (message.GetCode() == VIZARA_REMOTECALLBACK) {
      client->Send(REQUEST_CALLBACKRESPONSE, [](TRemoteMessage& m) { m.AddByte(1); });
      continue;
    }
    ASSERT_EQ(message.GetCode(), 0);
    // The state block is read at once, without an item in front of it, which is how the test sees
    // that this version gets no evaluation time.
    position = ReadState(message);
    EXPECT_EQ(position.RecordCount, 10);
    break;
  }
  const IndexDescriptor index = test::MakeIndex("ByQty", {4}, false);
  client->Send(REQUEST_ADDSECONDARYINDEX, [&](TRemoteMessage& m) {
    AddPosition(m, cursor, position);
    m.AddItem(index.data(), kIndexDescriptorSize);
    // One option byte ends the request here, where the current client in the index test sends two.
    m.AddByte(0);
  });
  // The new index order asks the filter again.
  TRemoteMessage indexed = client->Receive();
  // Adding the index with a filter active can bring questions before the reply, so Exchange would
  // mistake the first of them for the answer. The loop answers until another code arrives.
  while (indexed.GetCode() == VIZARA_REMOTECALLBACK) {
    EXPECT_EQ(indexed.ReadU16(), 1);
    client->Send(REQUEST_CALLBACKRESPONSE, [](TRemoteMessage& m) { m.AddByte(1); });
    indexed = client->Receive();
  }
  ASSERT_EQ(indexed.GetCode(), 0);
  EXPECT_EQ(ReadState(indexed).RecordCount, 10);
}

}  // namespace
}  // namespace vizara
