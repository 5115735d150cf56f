// The cursor and record requests over loopback: read-ahead and the re-sync that
// follows it, the rights each write needs, items of a fixed width, handles of the
// wrong kind, and statement results read through their cursors.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/core/error_codes.h"
#include "engine/core/request_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/query_statement.h"
#include "tests/server/cursor_wire.h"
#include "tests/server/server_fixture.h"

namespace vizara {
namespace {

using test::ReadRecords;
using test::ReadState;
using test::ServerFixture;
using test::TRawClient;
using test::TWireSession;
using test::TWireState;

// SetUp gives these rows the ids 1 to 5, and the tests rely on record numbers running the same
// way. Literals such as record 3, the expected 4 and 5, and the four rows of the last test depend
// on this count, so changing it means working them out again.
constexpr int32_t kRows = 5;

// Each test starts with a served database "Sales" holding the filled table items, and an Admin
// client already logged in. Wire sends its requests over Admin's connection, so a handle Wire
// obtained can also be used in a message a test builds by hand through Admin. Tests that need
// other rights, another session or another client version open clients of their own beside it.
class ServerCursorRequestsTest : public ServerFixture {
 protected:
  // The constructor runs before SetUp, so the database, its rights and the extra users are in the
  // configuration before the base fixture's SetUp.
  ServerCursorRequestsTest() {
    std::filesystem::create_directories(Folder.path() / "db");
    // The first matching pattern gives the rights: each "no<r>" user lacks right r.
    Config->AddDatabase({"Sales",
                         (Folder.path() / "db").string() + "/",
                         {{"bob", 1u},
                          {"noinsert", AllRights & ~2u},
                          {"noupdate", AllRights & ~4u},
                          {"nodelete", AllRights & ~8u},
                          {"*", AllRights}}});
    for (const char* user : {"noinsert", "noupdate", "nodelete"})
      Config->AddUser({user, "secret", false, 100, 0});
  }

  // The base SetUp has to come first, as the login needs its server. A failed ASSERT in here makes
  // the framework skip the test body, so no test runs on a half-filled table.
  void SetUp() override {
    ServerFixture::SetUp();
    Admin = LoggedIn();
    Wire = std::make_unique<TWireSession>(*Admin);
    Sales = Wire->OpenDatabase("Sales");
    ASSERT_EQ(Wire->Run(Sales, "CREATE TABLE items (id INTEGER, name VARCHAR(10), "
                               "PRIMARY KEY (id))"),
              0);
    // Run returns the number of rows affected, so each INSERT must give 1, where the CREATE TABLE
    // above gives 0. The rows are (1, 'n1') to (5, 'n5').
    for (int32_t i = 1; i <= kRows; ++i) {
      std::string text = "INSERT INTO items VALUES (";
      text += std::to_string(i);
      text += ", 'n";
      text += std::to_string(i);
      text += "')";
      ASSERT_EQ(Wire->Run(Sales, text), 1);
    }
  }

  // A cursor of the client open on the table.
  uint32_t OpenItems(TWireSession& wire, uint32_t database) {
    const uint32_t cursor = wire.CreateCursor(database);
    // ASSERT cannot be used in a function that returns a value, so a failed open is recorded as a
    // failure and the handle is returned anyway.
    EXPECT_EQ(wire.OpenCursor(cursor, "items").GetCode(), 0);
    return cursor;
  }

  // Declared before Wire, which is built on it: members are destroyed in reverse order, so Wire
  // goes first.
  std::unique_ptr<TRawClient> Admin;
  std::unique_ptr<TWireSession> Wire;
  uint32_t Sales = 0;
};

TEST_F(ServerCursorRequestsTest, ReadAheadStopsAtTheEndAndTheNextRequestResyncs) {
  const uint32_t cursor = OpenItems(*Wire, Sales);
  const TWireState third = Wire->StateOf(REQUEST_SETTORECNO, cursor, 3);
  ASSERT_EQ(third.RecordNumber, 3);
  // Five records are asked for from record 3, but only 4 and 5 follow. The reply then holds three
  // entries, the third reporting the end, rather than five.
  TRemoteMessage reply = Wire->Next(cursor, third, 5);
  ASSERT_EQ(reply.GetCode(), 0);
  const std::vector<test::TWireRecord> records = ReadRecords(reply);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].Result, 0);
  EXPECT_EQ(records[0].State.RecordNumber, 4);
  EXPECT_EQ(records[1].Result, 0);
  EXPECT_EQ(records[1].State.RecordNumber, 5);
  // The end is reported in the entry's own result while the reply's code stays 0, so a reader must
  // check each entry.
  EXPECT_EQ(records[2].Result, VIZARA_EOF);
  // The entry for the end still carries an image of full width, which keeps the entries uniform to
  // parse.
  EXPECT_EQ(records[0].Image.size(), records[2].Image.size());
  // The client shows record 4; the server cursor stands past the end and must come
  // back to the client's key before it moves on.
  TRemoteMessage again = Wire->Next(cursor, records[0].State, 1);
  ASSERT_EQ(again.GetCode(), 0);
  const std::vector<test::TWireRecord> next = ReadRecords(again);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].Result, 0);
  // Moving on from the server's own place would report the end here; record 5 shows that the step
  // was taken from the client's record 4.
  EXPECT_EQ(next[0].State.RecordNumber, 5);
  EXPECT_EQ(next[0].Image, records[1].Image);
}

TEST_F(ServerCursorRequestsTest, RecordBlocksReadWhatIsThereAndReportTheEnd) {
  const uint32_t cursor = OpenItems(*Wire, Sales);
  TRemoteMessage reply = Admin->Exchange(REQUEST_READFIRSTRECORDBLOCK, [&](TRemoteMessage& m) {
    m.AddU32(cursor);
    // Far more than the five rows, so the block must come back short and say so.
    m.AddI32(100);
  });
  ASSERT_EQ(reply.GetCode(), 0);
  // The reply is read strictly in sequence: result, cursor state, count, images, keys. The state
  // is not checked, but it must be read to reach the count behind it.
  EXPECT_EQ(reply.ReadU16(), VIZARA_EOF);
  ReadState(reply);
  EXPECT_EQ(reply.ReadI32(), kRows);
  const std::vector<uint8_t> images = reply.ReadItem();
  const std::vector<uint8_t> keys = reply.ReadItem();
  // The images lie end to end with equal widths, so the length must divide by the five rows; the
  // same holds for the keys.
  EXPECT_EQ(images.size() % kRows, 0u);
  EXPECT_EQ(keys.size() % kRows, 0u);
  // An empty item would pass the division check too, since 0 % 5 is 0.
  EXPECT_FALSE(keys.empty());
  // A count the request cannot hold is refused.
  EXPECT_EQ(Admin
                ->Exchange(REQUEST_READNEXTRECORDBLOCK,
                           [&](TRemoteMessage& m) {
                             m.AddU32(cursor);
                             m.AddI32(-1);
                           })
                .GetCode(),
            VIZARA_UNCOMPRESS);
}

// Each write needs its right, the block writes as much as the single-record ones.
// (A user without the read right cannot open the database in the first place.)
TEST_F(ServerCursorRequestsTest, EveryWriteChecksItsRight) {
  // One user and the request codes that must be refused for it. Every other code in the list below
  // must get past the rights check for that user.
  struct TCase {
    const char* User;
    std::vector<uint16_t> Refused;
  };
  const TCase cases[] = {
      {"noinsert", {REQUEST_APPENDRECORD, REQUEST_ADDRECORDBLOCK}},
      {"noupdate", {REQUEST_MODIFYRECORD, REQUEST_UPDATERECORDBLOCK}},
      {"nodelete", {REQUEST_DELETERECORD, REQUEST_DELETERECORDBLOCK}},
  };
  // OPENCURSOR stands first so that the writes after it name an open cursor.
  const std::vector<uint16_t> all = {REQUEST_OPENCURSOR,     REQUEST_APPENDRECORD,
                                     REQUEST_ADDRECORDBLOCK, REQUEST_MODIFYRECORD,
                                     REQUEST_UPDATERECORDBLOCK, REQUEST_DELETERECORD,
                                     REQUEST_DELETERECORDBLOCK};
  for (const TCase& c : cases) {
    auto client = LoggedIn(c.User, "secret");
    TWireSession wire(*client);
    const uint32_t database = wire.OpenDatabase("Sales");
    const uint32_t cursor = wire.CreateCursor(database);
    for (const uint16_t code : all) {
      // The writes carry the cursor handle and nothing else. A refusal for lack of rights
      // therefore has to be decided before the record items are looked at.
      TRemoteMessage reply = client->Exchange(code, [&](TRemoteMessage& m) {
        m.AddU32(cursor);
        if (code == REQUEST_OPENCURSOR) {
          m.AddText("items");
          m.AddByte(0);
          m.AddByte(0);
        }
      });
      const bool refused =
          std::find(c.Refused.begin(), c.Refused.end(), code) != c.Refused.end();
      if (refused) {
        ASSERT_EQ(reply.GetCode(), VIZARA_REMOTENOTAUTH) << c.User << " " << code;
        // A refusal names the user and then the database, in that order.
        EXPECT_EQ(reply.ReadText(), c.User);
        EXPECT_EQ(reply.ReadText(), "Sales");
      } else {
        // An allowed write may still fail, as its message has no record in it; only the rights
        // error is ruled out.
        EXPECT_NE(reply.GetCode(), VIZARA_REMOTENOTAUTH) << c.User << " " << code;
      }
    }
  }
}

TEST_F(ServerCursorRequestsTest, FixedWidthItemsMustHaveTheirWidth) {
  const uint32_t cursor = OpenItems(*Wire, Sales);
  const TWireState first = Wire->StateOf(REQUEST_SETTORECNO, cursor, 1);
  TRemoteMessage read = Wire->Next(cursor, first, 1);
  ASSERT_EQ(read.GetCode(), 0);
  // Reading on from record 1 gives the image of record 2. It serves as a sample of the right
  // width, and at(0) throws if nothing was read.
  const std::vector<uint8_t> image = ReadRecords(read).at(0).Image;
  // Sends the request with the given key and record while the other items stay the same, so a
  // different code can only come from those two.
  auto current = [&](const std::vector<uint8_t>& key, const std::vector<uint8_t>& record) {
    return Admin
        ->Exchange(REQUEST_GETCURRECORD,
                   [&](TRemoteMessage& m) {
                     m.AddU32(cursor);
                     m.AddItem(key.data(), int32_t(key.size()));
                     m.AddByte(0);
                     m.AddByte(0);
                     m.AddItem(record.data(), int32_t(record.size()));
                     m.AddByte(0);
                   })
        .GetCode();
  };
  EXPECT_EQ(current(first.Key, image), 0);
  // One byte short; the record below is one byte long, and then empty.
  std::vector<uint8_t> shortKey(first.Key.begin(), first.Key.end() - 1);
  EXPECT_EQ(current(shortKey, image), VIZARA_UNCOMPRESS);
  std::vector<uint8_t> longRecord = image;
  longRecord.push_back(0);
  EXPECT_EQ(current(first.Key, longRecord), VIZARA_UNCOMPRESS);
  EXPECT_EQ(current(first.Key, {}), VIZARA_UNCOMPRESS);

  // Sends a locate whose field count and field number vary while its items keep their proper
  // widths, so a refusal comes from the values inside them.
  auto locate = [&](int16_t count, int16_t field) {
    return Admin
        ->Exchange(REQUEST_LOCATE,
                   [&](TRemoteMessage& m) {
                     m.AddU32(cursor);
                     m.AddItem(first.Key.data(), int32_t(first.Key.size()));
                     m.AddByte(0);
                     m.AddByte(0);
                     // Low byte first: 129 goes out as 0x81 0x00 and -1 as 0xFF 0xFF.
                     uint8_t value[2] = {uint8_t(count), uint8_t(count >> 8)};
                     m.AddItem(value, 2);
                     uint8_t numbers[256] = {};
                     // Fills each of the 128 two-byte slots with the same field number, so the
                     // answer does not depend on which slots the count covers.
                     for (int i = 0; i < 128; ++i) {
                       numbers[2 * i] = uint8_t(field);
                       numbers[2 * i + 1] = uint8_t(field >> 8);
                     }
                     m.AddItem(numbers, 256);
                     m.AddItem(image.data(), int32_t(image.size()));
                     m.AddByte(0);
                     m.AddU16(0);
                     m.AddByte(0);
                   })
        .GetCode();
  };
  EXPECT_EQ(locate(1, 1), 0);
  // The list has 128 slots, so 129 is the first count that would run past it, though the item
  // itself is still 256 bytes.
  EXPECT_EQ(locate(129, 1), VIZARA_UNCOMPRESS);
  EXPECT_EQ(locate(-1, 1), VIZARA_UNCOMPRESS);
  // Fields are numbered from 1 and the table has two, so 0 and 3 are the nearest numbers outside
  // the range.
  EXPECT_EQ(locate(1, 0), VIZARA_UNCOMPRESS);
  EXPECT_EQ(locate(1, 3), VIZARA_UNCOMPRESS);
}

TEST_F(ServerCursorRequestsTest, HandlesMustNameLiveCursorsOfTheSession) {
  const uint32_t cursor = OpenItems(*Wire, Sales);
  const uint32_t other = OpenItems(*Wire, Sales);
  const TWireState at = Wire->StateOf(REQUEST_SETTOBEGIN, cursor);
  // Both positions use the same state, so the second handle is the only thing that differs between
  // the calls.
  auto toCursor = [&](uint32_t second) {
    return Admin
        ->Exchange(REQUEST_SETTOCURSOR,
                   [&](TRemoteMessage& m) {
                     test::AddPosition(m, cursor, at);
                     test::AddPosition(m, second, at);
                   })
        .GetCode();
  };
  // Only the handle is under test, so any outcome but an invalid request will do. This also proves
  // that the same handle is good before it is freed below.
  EXPECT_NE(toCursor(other), VIZARA_REMOTEINVREQUEST);
  EXPECT_EQ(toCursor(0xDEADBEEF), VIZARA_REMOTEINVREQUEST);
  EXPECT_EQ(toCursor(Sales), VIZARA_REMOTEINVREQUEST);  // a database, not a cursor
  auto bob = LoggedIn("bob", "bobpass");
  TWireSession bobWire(*bob);
  // The read right alone is enough for bob to open the cursor, so the refusal that follows
  // concerns whose handle it is.
  const uint32_t bobs = OpenItems(bobWire, bobWire.OpenDatabase("Sales"));
  EXPECT_EQ(toCursor(bobs), VIZARA_REMOTEINVREQUEST);  // another session's
  EXPECT_EQ(
      Admin->Exchange(REQUEST_FREECURSOR, [&](TRemoteMessage& m) { m.AddU32(other); }).GetCode(),
      0);
  EXPECT_EQ(toCursor(other), VIZARA_REMOTEINVREQUEST);
  EXPECT_EQ(
      Admin->Exchange(REQUEST_SETTOEND, [&](TRemoteMessage& m) { m.AddU32(other); }).GetCode(),
      VIZARA_REMOTEINVREQUEST);
}

// The table header block of OPENCURSOR carries the table's password from client
// version 41600 on: between the data-file header and the first field descriptor.
TEST_F(ServerCursorRequestsTest, TheTableHeaderBlockCarriesThePasswordFromVersion41600) {
  // One version just below the change and one exactly at it. Each gets its own connection, since
  // the version is given on connecting.
  for (const int64_t version : {int64_t(41500), int64_t(41600)}) {
    TRawClient client(*engine, Port);
    ASSERT_EQ(client.Connect(version).GetCode(), 0);
    ASSERT_EQ(client.Login("Admin", "KTPlume"), 0);
    TWireSession wire(client);
    const uint32_t database = wire.OpenDatabase("Sales");
    const uint32_t cursor = wire.CreateCursor(database);
    TRemoteMessage opened = wire.OpenCursor(cursor, "items");
    ASSERT_EQ(opened.GetCode(), 0) << version;
    EXPECT_EQ(opened.ReadByte(), 0);
    opened.ReadByte();
    EXPECT_EQ(opened.ReadItem().size(), 512u);
    // The text may be read only where it is sent: reading it for 41500 would take bytes of the
    // first field descriptor and shift every item after it. It is empty because the table was
    // created without a password.
    if (version >= 41600) {
      EXPECT_EQ(opened.ReadText(), "");
    }
    EXPECT_EQ(opened.ReadItem().size(), 768u) << version;  // the first field
    EXPECT_EQ(opened.ReadItem().size(), 768u) << version;  // the second field
    EXPECT_EQ(opened.ReadItem().size(), 512u) << version;  // the index-file header
    // A second cursor on the same table gets no headers: its state comes first.
    const uint32_t second = wire.CreateCursor(database);
    TRemoteMessage again = wire.OpenCursor(second, "items");
    ASSERT_EQ(again.GetCode(), 0);
    const TWireState state = ReadState(again);
    EXPECT_EQ(state.TotalRecordCount, kRows);
    EXPECT_EQ(again.ReadItem().size(), 1u);  // the index slot
    // The position counts from the start of the message, its 27-byte header included, so equality
    // means the payload was read to its last byte and nothing follows the index slot.
    EXPECT_EQ(again.GetPosition(), 27 + again.GetPayloadLength());
  }
}

// The rows a local SELECT gives, read through a local session of this process.
std::vector<std::vector<uint8_t>> LocalRows(TDataEngine& engine, const std::string& folder,
                                            const std::string& text) {
  // Opens the same folder the server is serving, with a session that does not go through the
  // server.
  TDataSession session(engine);
  TDataDirectory* directory = session.OpenDirectory("Local", folder, false, false, true);
  std::vector<std::vector<uint8_t>> rows;
  {
    // The inner block ends the statement, and the record buffer with it, before the directory they
    // depend on is closed.
    TQueryStatement statement(*directory);
    statement.Prepare(text, 1, 1);
    TDataCursor* cursor = nullptr;
    std::string plan;
    statement.Execute(cursor, TStatementParams{}, false, plan, false, false, false);
    std::unique_ptr<TRecord> record = cursor->MakeRecordBuffer();
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.get()) == 0) {
      // The hash as a reader sees it (a private result stores none).
      TDataCursor::SetRecordHash(*record, cursor->RecordHashOf(*record));
      // Copies exactly RecordSize bytes, so that the result can be compared byte for byte with an
      // image from the wire.
      rows.emplace_back(record->Data.begin(), record->Data.begin() + cursor->RecordSize);
    }
  }
  session.CloseDirectory(directory, false);
  return rows;
}

TEST_F(ServerCursorRequestsTest, StatementsGiveTheSameRowsAndCountsAsLocally) {
  // Ids 4 and 5 change here; id 1 then goes and id 9 is added, leaving 2, 3, 4, 5 and 9. The
  // SELECT for ids over 2 must therefore give 3, 4, 5 and 9.
  EXPECT_EQ(Wire->Run(Sales, "UPDATE items SET name = 'z' WHERE id > 3"), 2);
  EXPECT_EQ(Wire->Run(Sales, "DELETE FROM items WHERE id = 1"), 1);
  EXPECT_EQ(Wire->Run(Sales, "INSERT INTO items VALUES (9, 'nine')"), 1);
  const std::string select = "SELECT id, name FROM items WHERE id > 2 ORDER BY id";
  const uint32_t statement = Wire->CreateStatement(Sales);
  TRemoteMessage prepared = Wire->Prepare(statement, select);
  ASSERT_EQ(prepared.GetCode(), 0);
  EXPECT_EQ(prepared.ReadByte(), 1);  // SELECT
  const bool live = prepared.ReadByte() != 0;
  EXPECT_FALSE(live);
  // These values are not checked, but they have to be read in turn to reach the result's handle.
  prepared.ReadByte();
  prepared.ReadByte();
  prepared.ReadI32();
  // The handle of the result's cursor is already given on preparing, while the state to read from
  // comes only with the execution.
  const uint32_t result = prepared.ReadU32();
  EXPECT_FALSE(prepared.ReadText().empty());
  TRemoteMessage executed = Wire->Execute(statement);
  ASSERT_EQ(executed.GetCode(), 0);
  executed.ReadItem();
  EXPECT_EQ(executed.ReadI32(), 4);
  const TWireState start = ReadState(executed);
  TRemoteMessage rows = Wire->Next(result, start, 100);
  ASSERT_EQ(rows.GetCode(), 0);
  std::vector<std::vector<uint8_t>> remote;
  // A hundred rows are asked for, so the reply also has an entry for the end; only entries with
  // result 0 are rows.
  for (const test::TWireRecord& row : ReadRecords(rows))
    if (row.Result == 0) remote.push_back(row.Image);
  // Whole record images are compared, the hash included, which is why LocalRows fills it in.
  EXPECT_EQ(remote, LocalRows(*engine, (Folder.path() / "db").string() + "/", select));
  // Two empty lists would be equal as well, so the count is checked on its own.
  EXPECT_EQ(remote.size(), 4u);
  // The result goes with its statement; the freed statement's handle is stale.
  EXPECT_EQ(
      Admin->Exchange(REQUEST_FREECURSOR, [&](TRemoteMessage& m) { m.AddU32(result); }).GetCode(),
      VIZARA_REMOTEINVREQUEST);
  // Succeeds although the request to free its cursor was just refused: that refusal left the
  // statement in place.
  EXPECT_EQ(Admin->Exchange(REQUEST_FREESTMT, [&](TRemoteMessage& m) { m.AddU32(statement); })
                .GetCode(),
            0);
  EXPECT_EQ(Wire->Execute(statement).GetCode(), VIZARA_REMOTEINVREQUEST);
  // The result's handle was good for reading until its statement was freed, and now fails like the
  // statement's own.
  EXPECT_EQ(Wire->Next(result, start, 1).GetCode(), VIZARA_REMOTEINVREQUEST);
}

}  // namespace
}  // namespace vizara
