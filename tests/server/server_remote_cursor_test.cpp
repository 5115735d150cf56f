// The engine's own cursor on a remote session against the server in this process:
// navigation, read-ahead, record reads and posts, locate, record blocks and
// semaphores give what a local cursor on the same table gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_types.h"
#include "engine/core/data_session.h"
#include "engine/core/error_codes.h"
#include "engine/core/engine_error.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/index_keys.h"
#include "engine/remote/remote_client.h"
#include "engine/sql/query_statement.h"
#include "tests/server/cursor_wire.h"
#include "tests/server/server_fixture.h"
#include "tests/support/calc_fields.h"

namespace vizara {
namespace {

using test::ServerFixture;
using test::TWireSession;

// The rows SetUp puts into items. Row r has the id r * 10 and the name n followed by r, so row 3
// is (30, 'n3'); the record numbers and expected lists in the tests rest on this.
constexpr int32_t kRows = 6;

// Two clients share one server here. Admin sends SQL as raw requests and prepares the tables;
// Remote is an engine session whose directory carries the cursors and statements under test. What
// a cursor posts therefore travels to the server and is read back from there.
class ServerRemoteCursorTest : public ServerFixture {
 protected:
  // googletest runs the constructor before SetUp, so the folder exists and the database is in the
  // configuration before the base class's SetUp runs.
  ServerRemoteCursorTest() {
    std::filesystem::create_directories(Folder.path() / "db");
    Config->AddDatabase({"Sales", (Folder.path() / "db").string() + "/", {{"*", AllRights}}});
  }

  // The order matters: the base class first, then the table through Admin, and last the remote
  // session that opens the database holding it. An ASSERT that fails here leaves the later members
  // null, which TearDown allows for.
  void SetUp() override {
    RegisterRemoteClient();
    ServerFixture::SetUp();
    Admin = LoggedIn();
    TWireSession wire(*Admin);
    const uint32_t sales = wire.OpenDatabase("Sales");
    ASSERT_EQ(wire.Run(sales, "CREATE TABLE items (id INTEGER, name VARCHAR(10), "
                              "PRIMARY KEY (id))"),
              0);
    for (int32_t i = 1; i <= kRows; ++i) {
      std::string text = "INSERT INTO items VALUES (";
      text += std::to_string(i * 10);
      text += ", 'n";
      text += std::to_string(i);
      text += "')";
      // Run gives the number of rows touched, so an insert answers 1 where the CREATE TABLE above
      // answers 0.
      ASSERT_EQ(wire.Run(sales, text), 1);
    }
    Remote = std::make_unique<TDataSession>(*engine);
    Remote->RemoteTimeout = 10;
    Remote->RemoteUser = "Admin";
    Remote->RemotePassword = "KTPlume";
    Remote->RemoteAddress = "127.0.0.1";
    Remote->RemotePort = Port;
    Remote->SetRemote(true);
    Remote->Connect();
    Remote->Login();
    Directory = Remote->OpenDirectory("Sales", "", false, false, true);
    ASSERT_NE(Directory, nullptr);
  }

  // Takes things down from the inside out: the cursor stands on the directory, the directory on
  // the session, and the session needs a server to log out from. The null checks cover a SetUp
  // that stopped halfway.
  void TearDown() override {
    Cursor.reset();
    if (Directory != nullptr) Remote->CloseDirectory(Directory, false);
    if (Remote) Remote->Logout();
    Remote.reset();
    Admin.reset();
    ServerFixture::TearDown();
  }

  // Opens a new cursor on items and keeps it in the fixture. The reference is good until Cursor is
  // reset or replaced, so a test holds one such cursor at a time.
  TDataCursor& OpenItems() {
    Cursor = std::make_unique<TDataCursor>(*Directory, false);
    Cursor->SetTableName("items");
    Cursor->OpenCursor(false);
    return *Cursor;
  }

  // Reads field 1 as a four-byte integer. A null comes back as -1, an id that no row in these
  // tests has. The record must have the layout of the cursor passed with it.
  static int32_t IdOf(TDataCursor& cursor, const TRecord& record) {
    uint8_t value[8] = {};
    bool isNull = true;
    cursor.GetFieldValue(1, record, value, isNull);
    int32_t id = 0;
    std::memcpy(&id, value, 4);
    return isNull ? -1 : id;
  }

  // Starts in front of the first record, so the first GetNextRecord gives row 1, and goes on until
  // a code other than 0. It leaves the cursor at the end: a caller that wants a certain record has
  // to position again.
  std::vector<int32_t> ReadAll(TDataCursor& cursor) {
    std::vector<int32_t> ids;
    std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.get()) == 0) ids.push_back(IdOf(cursor, *record));
    return ids;
  }

  std::unique_ptr<test::TRawClient> Admin;
  std::unique_ptr<TDataSession> Remote;
  // Opened by Remote and handed back to it with CloseDirectory, hence a plain pointer.
  TDataDirectory* Directory = nullptr;
  // Held by the fixture and not by the test, so that TearDown can drop it before Directory even
  // when an ASSERT ends the test early.
  std::unique_ptr<TDataCursor> Cursor;
};

TEST_F(ServerRemoteCursorTest, NavigationAndReadAheadGiveTheTableInKeyOrder) {
  TDataCursor& cursor = OpenItems();
  EXPECT_EQ(cursor.FieldCount, 2);
  const std::vector<int32_t> expected = {10, 20, 30, 40, 50, 60};
  EXPECT_EQ(ReadAll(cursor), expected);
  // Two divides the six rows evenly, four leaves a rest of two, and a hundred is more than the
  // table has. The rows must be the same each time.
  for (const int32_t ahead : {2, 4, 100}) {
    cursor.ReadAheadCount = ahead;
    EXPECT_EQ(ReadAll(cursor), expected) << ahead;
  }
  // Backwards after a read-ahead that ran past the end.
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  std::vector<int32_t> backwards;
  // ReadAheadCount is still 100 here. Going back must start at 60, wherever the records fetched
  // ahead have left the server.
  cursor.SetToEnd();
  while (cursor.GetPriorRecord(record.get()) == 0) backwards.push_back(IdOf(cursor, *record));
  EXPECT_EQ(backwards, std::vector<int32_t>(expected.rbegin(), expected.rend()));
  // Record numbers start at 1 and follow the key order, so number 3 is id 30.
  EXPECT_TRUE(cursor.SetToRecNo(3));
  EXPECT_EQ(cursor.GetCurRecord(record.get(), false), 0);
  EXPECT_EQ(IdOf(cursor, *record), 30);
  EXPECT_EQ(cursor.GetRecordNumber(), 3);
  EXPECT_EQ(cursor.GetRecordCount(), kRows);
  // Numbers outside the records leave the cursor in a crack and say so.
  EXPECT_FALSE(cursor.SetToRecNo(0));
  EXPECT_TRUE(cursor.BOF);
  // Seven is one past the last row, as 0 above is one before the first; the two flags tell the
  // sides apart.
  EXPECT_FALSE(cursor.SetToRecNo(kRows + 1));
  EXPECT_TRUE(cursor.EOF_);
}

TEST_F(ServerRemoteCursorTest, PostsLocateAndBlocksChangeTheServersTable) {
  TDataCursor& cursor = OpenItems();
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  // The new row starts as a copy of row 1. Only the id is changed, to 99, since the primary key
  // does not allow 10 a second time.
  ASSERT_TRUE(cursor.SetToRecNo(1));
  ASSERT_EQ(cursor.GetCurRecord(record.get(), false), 0);
  int32_t id = 99;
  uint8_t value[8] = {};
  std::memcpy(value, &id, 4);
  cursor.SetFieldValue(1, *record, value, false, false);
  cursor.AppendRecord(*record, true, true, false, false, false);
  EXPECT_EQ(cursor.GetTotalRecordCount(), kRows + 1);

  // Only field 1 is filled in, because the field list below names that field alone. The buffer
  // value still holds 99.
  std::unique_ptr<TRecord> search = cursor.MakeRecordBuffer();
  cursor.SetFieldValue(1, *search, value, false, false);
  const int16_t fields[1] = {1};
  std::unique_ptr<TRecord> found = cursor.MakeRecordBuffer();
  ASSERT_TRUE(cursor.Locate(1, fields, search.get(), false, 0, found.get()));
  EXPECT_EQ(IdOf(cursor, *found), 99);
  // Deletes the row that Locate has just found, which brings the count back to six.
  cursor.DeleteRecord(*found, true);
  EXPECT_EQ(cursor.GetTotalRecordCount(), kRows);
  id = 12345;
  std::memcpy(value, &id, 4);
  cursor.SetFieldValue(1, *search, value, false, false);
  // No row has this id. The result record may be null when only the answer matters.
  EXPECT_FALSE(cursor.Locate(1, fields, search.get(), false, 0, nullptr));

  const int32_t keyLength = cursor.GetKeyLength();
  std::vector<uint8_t> images(std::size_t(10) * cursor.RecordSize);
  std::vector<uint8_t> keys(std::size_t(10) * std::size_t(keyLength));
  int32_t count = 10;
  // count goes in as the room in the buffers, 10, and comes back as the records read, 6. Getting
  // fewer than asked for is reported as VIZARA_EOF, with the records still delivered.
  EXPECT_EQ(cursor.ReadFirstRecordBlock(count, images.data(), keys.data()), VIZARA_EOF);
  EXPECT_EQ(count, kRows);
  // The last two records go by their keys.
  int32_t deleted = 0;
  // Image i starts at i * RecordSize and key i at i * keyLength. An offset of four therefore
  // points at the fifth row, and the two deleted are ids 50 and 60.
  cursor.DeleteRecordBlock(2, deleted, images.data() + std::size_t(4) * cursor.RecordSize,
                           keys.data() + std::size_t(4) * std::size_t(keyLength));
  EXPECT_EQ(deleted, 2);
  EXPECT_EQ(ReadAll(cursor), (std::vector<int32_t>{10, 20, 30, 40}));

  EXPECT_TRUE(cursor.LockSemaphore(7));
  EXPECT_TRUE(cursor.UnlockSemaphore(7));
}

// Switching the index by slot moves the server's cursor too: the order and the keys
// of the next positioned requests are the new index's. Physical order, which the
// server cannot be asked for, is refused and leaves both cursors where they were.
TEST_F(ServerRemoteCursorTest, SwitchingTheIndexBySlotKeepsTheServerInStep) {
  {
    TWireSession wire(*Admin);
    const uint32_t sales = wire.OpenDatabase("Sales");
    ASSERT_EQ(wire.Run(sales, "CREATE INDEX byname ON items (name)"), 0);
    // With the names n1 to n6 both indexes would give the same order. Renaming id 10 to z moves it
    // from first to last, so a cursor left on the wrong index is noticed.
    ASSERT_EQ(wire.Run(sales, "UPDATE items SET name = 'z' WHERE id = 10"), 1);
  }
  TDataCursor& cursor = OpenItems();
  // Slot 0 is the primary key; byname, created above before the cursor was opened, is slot 1.
  cursor.SwitchToIndex(1);
  const std::vector<int32_t> byName = {20, 30, 40, 50, 60, 10};
  EXPECT_EQ(ReadAll(cursor), byName);
  // A key of the index's own width finds the record.
  std::unique_ptr<TRecord> search = cursor.MakeRecordBuffer();
  const char name[] = "z";
  cursor.SetFieldValue(2, *search, name, false, false);
  std::unique_ptr<TRecord> found = cursor.MakeRecordBuffer();
  // The search goes by the name now. A server still on the primary key would take these bytes for
  // a key of another index.
  ASSERT_TRUE(cursor.Find(false, search->Data.data(), 1, false, 0, found.get()));
  EXPECT_EQ(IdOf(cursor, *found), 10);

  try {
    cursor.SwitchToIndex(kPhysicalOrderSlot);
    ADD_FAILURE() << "physical order was selected on a remote cursor";
  } catch (const EVIZARAEngineError& error) {
    EXPECT_EQ(error.ErrorCode, VIZARA_REMOTEINVREQUEST);
  }
  // The refusal must come before anything has moved: the slot is checked on the client, and
  // reading the rows again in name order checks the server.
  EXPECT_EQ(cursor.IndexSlot, 1);
  EXPECT_EQ(ReadAll(cursor), byName);

  cursor.SwitchToIndex(0);
  EXPECT_EQ(ReadAll(cursor), (std::vector<int32_t>{10, 20, 30, 40, 50, 60}));
  uint8_t key[4];
  const int32_t id = 40;
  std::memcpy(key, &id, 4);
  cursor.SetFieldValue(1, *search, key, false, false);
  // The same check in the other direction: after going back to slot 0, a key built from the id has
  // to find its row.
  ASSERT_TRUE(cursor.Find(false, search->Data.data(), 1, false, 0, found.get()));
  EXPECT_EQ(IdOf(cursor, *found), 40);
}

// The image of the current record is the server's current record.
TEST_F(ServerRemoteCursorTest, TheCurrentRecordImageIsTheServersCurrentRecord) {
  TDataCursor& cursor = OpenItems();
  ASSERT_TRUE(cursor.SetToRecNo(4));
  // Nothing has been read into a record yet, so the image has to come from the position set by
  // SetToRecNo. The second check, after GetNextRecord, shows that the image follows the cursor.
  EXPECT_EQ(IdOf(cursor, cursor.GetCurrentRecordImage()), 40);
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  ASSERT_EQ(cursor.GetNextRecord(record.get()), 0);
  EXPECT_EQ(IdOf(cursor, cursor.GetCurrentRecordImage()), 50);
}

// A posted BLOB value is stored under the server's buffer, whatever reference the
// client's record carries; a clone of the record brings its own copies of the values.
TEST_F(ServerRemoteCursorTest, BlobValuesArePostedAndClonedThroughTheServersBuffers) {
  {
    TWireSession wire(*Admin);
    ASSERT_EQ(wire.Run(wire.OpenDatabase("Sales"),
                       "CREATE TABLE memos (id INTEGER, memo MEMO, PRIMARY KEY (id))"),
              0);
  }
  Cursor = std::make_unique<TDataCursor>(*Directory, false);
  Cursor->SetTableName("memos");
  Cursor->OpenCursor(false);
  TDataCursor& cursor = *Cursor;
  // Appends a row with its memo. The value is opened on the record in mode 2, written from offset
  // 0, and goes along when AppendRecord posts the record; memoOf opens in mode 1 to read.
  auto post = [&](int32_t id, const std::string& text) {
    std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
    uint8_t value[8] = {};
    std::memcpy(value, &id, 4);
    cursor.SetFieldValue(1, *record, value, false, false);
    int32_t size = 0;
    cursor.OpenBlob(2, *record, 2, false, false, size, false);
    cursor.WriteBlob(2, *record, 0, text.data(), int32_t(text.size()), false);
    cursor.AppendRecord(*record, true, true, false, false, false);
  };
  // OpenBlob reports the size, which sets the length of the text to read. The value is freed
  // afterwards, so the same record buffer can be used for the next row.
  auto memoOf = [&](TRecord& record) {
    int32_t size = 0;
    cursor.OpenBlob(2, record, 1, false, false, size, false);
    std::string text(std::size_t(std::max(size, 0)), '\0');
    int32_t copied = 0;
    cursor.ReadBlob(2, record, 0, text.data(), size, copied, false);
    cursor.FreeBlob(2, record, false, false);
    return text;
  };
  // A short value, an empty one and one of 3000 bytes; the keys put them at record numbers 1, 2
  // and 3.
  post(1, "first memo");
  post(2, "");
  post(3, std::string(3000, 'x'));
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  cursor.SetToBegin();
  std::vector<std::string> memos;
  std::vector<bool> nulls;
  while (cursor.GetNextRecord(record.get()) == 0) {
    bool isNull = false;
    uint8_t reference[4] = {};
    // The null flag is taken before memoOf opens the value, so it is the state the record arrived
    // with. The four bytes are only a reference and are not compared.
    cursor.GetFieldValue(2, *record, reference, isNull);
    nulls.push_back(isNull);
    memos.push_back(memoOf(*record));
  }
  EXPECT_EQ(memos, (std::vector<std::string>{"first memo", "", std::string(3000, 'x')}));
  // An empty value leaves the field null.
  EXPECT_EQ(nulls, (std::vector<bool>{false, true, false}));

  ASSERT_TRUE(cursor.SetToRecNo(1));
  std::unique_ptr<TRecord> clone = cursor.MakeRecordBuffer();
  // The clone still has the id of record 1, so it gets a new one before it is appended; the
  // primary key would refuse the old one.
  ASSERT_EQ(cursor.CloneCurRecord(clone.get()), 0);
  int32_t id = 4;
  uint8_t value[8] = {};
  std::memcpy(value, &id, 4);
  cursor.SetFieldValue(1, *clone, value, false, false);
  cursor.AppendRecord(*clone, true, true, false, false, false);
  // Id 4 is the highest key, which makes it record number 4.
  ASSERT_TRUE(cursor.SetToRecNo(4));
  ASSERT_EQ(cursor.GetCurRecord(record.get(), false), 0);
  EXPECT_EQ(IdOf(cursor, *record), 4);
  EXPECT_EQ(memoOf(*record), "first memo");
  // The original keeps its value.
  ASSERT_TRUE(cursor.SetToRecNo(1));
  ASSERT_EQ(cursor.GetCurRecord(record.get(), false), 0);
  EXPECT_EQ(memoOf(*record), "first memo");
}

TEST_F(ServerRemoteCursorTest, ALockedRecordIsChangedOrLetGoInStepWithTheServer) {
  TDataCursor& cursor = OpenItems();
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  ASSERT_TRUE(cursor.SetToRecNo(2));
  // A lock checks the record against the image the caller read before.
  ASSERT_EQ(cursor.GetCurRecord(record.get(), false), 0);
  // The second round shows that CancelRecord has let the record go and that it can be locked once
  // more.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(cursor.GetCurRecord(record.get(), true), 0) << round;
    cursor.CancelRecord();
  }
  ASSERT_EQ(cursor.GetCurRecord(record.get(), true), 0);
  const int32_t id = 25;
  uint8_t value[8] = {};
  std::memcpy(value, &id, 4);
  cursor.SetFieldValue(1, *record, value, false, false);
  // Changing 20 to 25 keeps the row between 10 and 30, so it is still record number 2 when the
  // test comes back to it below.
  cursor.ModifyRecord(*record, true, true, false);
  EXPECT_EQ(ReadAll(cursor), (std::vector<int32_t>{10, 25, 30, 40, 50, 60}));
  // The lock went with the change: the record can be locked again.
  ASSERT_TRUE(cursor.SetToRecNo(2));
  ASSERT_EQ(cursor.GetCurRecord(record.get(), false), 0);
  EXPECT_EQ(cursor.GetCurRecord(record.get(), true), 0);
  // Lets go of the last lock, so that none is held when the cursor is closed.
  cursor.CancelRecord();
}

// Calculated fields the client adds to a remote cursor are computed by the client:
// records still travel at the server's width, and every record read, found, read in a
// block or posted comes back with their values.
TEST_F(ServerRemoteCursorTest, ClientCalculatedFieldsFollowTheServersRecords) {
  TDataCursor& cursor = OpenItems();
  // Taken before the calculated fields are added, so this is the width of the server's records.
  // RecordSize grows afterwards, while GetRemoteRecordSize must stay at this value.
  const uint16_t width = cursor.RecordSize;
  std::vector<TCalcExpression> trees;
  FieldDescriptor twice;
  twice.Name = "Twice";
  twice.DataType = kTypeInteger;
  FieldDescriptor label;
  label.Name = "Label";
  label.DataType = kTypeString;
  label.Size = 20;
  test::AddCalcFields(cursor, {{twice, "id * 2"}, {label, "name + '!'"}}, trees);
  ASSERT_EQ(cursor.FieldCount, 4);
  ASSERT_GT(cursor.RecordSize, width);
  EXPECT_EQ(cursor.GetRemoteRecordSize(), width);

  // Each record as "id twice label".
  const auto show = [&](const TRecord& record) {
    uint8_t value[32] = {};
    bool isNull = true;
    cursor.GetFieldValue(3, record, value, isNull);
    int32_t doubled = 0;
    std::memcpy(&doubled, value, 4);
    std::string text = std::to_string(IdOf(cursor, record));
    text += ' ';
    text += isNull ? std::string("null") : std::to_string(doubled);
    std::memset(value, 0, sizeof value);
    cursor.GetFieldValue(4, record, value, isNull);
    text += ' ';
    text += isNull ? std::string("null") : std::string(reinterpret_cast<const char*>(value));
    return text;
  };
  // What show should give for an unchanged row: row 2 is "20 40 n2!", from 20 * 2 and 'n2' + '!'.
  const auto expected = [](int32_t row) {
    std::string text = std::to_string(row * 10);
    text += ' ';
    text += std::to_string(row * 20);
    text += " n";
    text += std::to_string(row);
    text += '!';
    return text;
  };

  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  // One record at a time, then blocks of four, the last of which has only two rows left to bring.
  // The values must be computed for records that were fetched ahead as well.
  for (const int32_t ahead : {1, 4}) {
    cursor.ReadAheadCount = ahead;
    cursor.SetToBegin();
    for (int32_t row = 1; row <= kRows; ++row) {
      ASSERT_EQ(cursor.GetNextRecord(record.get()), 0) << ahead;
      EXPECT_EQ(show(*record), expected(row)) << ahead;
    }
    EXPECT_EQ(cursor.GetNextRecord(record.get()), VIZARA_EOF);
    // After running past the end, one step back is the last row again, and it too must have its
    // values.
    ASSERT_EQ(cursor.GetPriorRecord(record.get()), 0);
    EXPECT_EQ(show(*record), expected(kRows));
  }

  // A block: the records lie at the client's own stride.
  const int32_t keyLength = cursor.GetKeyLength();
  // The filler makes bytes that the block read leaves unwritten stand out, where zeros could pass
  // for a value.
  std::vector<uint8_t> images(std::size_t(kRows) * cursor.RecordSize, 0xEE);
  std::vector<uint8_t> keys(std::size_t(kRows) * std::size_t(keyLength));
  int32_t count = 3;
  // Three of six rows are asked for, so the block is full and the code is 0, not VIZARA_EOF.
  ASSERT_EQ(cursor.ReadFirstRecordBlock(count, images.data(), keys.data()), 0);
  ASSERT_EQ(count, 3);
  for (int32_t i = 0; i < count; ++i) {
    // Cuts out image i at the client's wider RecordSize. Had the images been laid out at the
    // server's width, the second would already start in the wrong place.
    record->Data.assign(images.begin() + std::ptrdiff_t(i) * cursor.RecordSize,
                        images.begin() + std::ptrdiff_t(i + 1) * cursor.RecordSize);
    EXPECT_EQ(show(*record), expected(i + 1));
  }

  // A post: the edited record's values follow the change, the server's copy has it.
  ASSERT_TRUE(cursor.SetToRecNo(2));
  ASSERT_EQ(cursor.GetCurRecord(record.get(), false), 0);
  EXPECT_EQ(show(*record), expected(2));
  ASSERT_EQ(cursor.GetCurRecord(record.get(), true), 0);
  const int32_t id = 25;
  uint8_t value[8] = {};
  std::memcpy(value, &id, 4);
  cursor.SetFieldValue(1, *record, value, false, false);
  // The calculated fields follow as soon as the id is set, before anything is posted: 25 * 2 is
  // 50.
  EXPECT_EQ(show(*record), "25 50 n2!");
  cursor.ModifyRecord(*record, true, true, false);
  // Read again after the post, so the comparison is with the stored row and not with the edited
  // buffer.
  ASSERT_EQ(cursor.GetCurRecord(record.get(), false), 0);
  EXPECT_EQ(show(*record), "25 50 n2!");

  // An added record from packed values, the local fields' values among them.
  std::vector<uint8_t> packed;
  const int32_t added = 70;
  // A packed value is one leading byte, set to 1 here, followed by the field's PhysicalSize bytes.
  // The calculated fields need their places as well, since the block is laid out by the client's
  // FieldCount.
  for (int32_t f = 1; f <= cursor.FieldCount; ++f) {
    std::vector<uint8_t> field(std::size_t(cursor.GetFieldDef(f).PhysicalSize) + 1, 0);
    field[0] = 1;
    if (f == 1) std::memcpy(field.data() + 1, &added, 4);
    if (f == 2) std::memcpy(field.data() + 1, "n7", 2);
    // A label that the result must not show: the record comes back with n7! computed from its
    // name.
    if (f == 4) std::memcpy(field.data() + 1, "ignored", 7);
    packed.insert(packed.end(), field.begin(), field.end());
  }
  std::unique_ptr<TRecord> posted = cursor.MakeRecordBuffer();
  std::vector<uint8_t> bookmark(std::size_t(keyLength), 0);
  count = 0;
  // count goes in as 0 and comes back as the number of records added. The new row follows the
  // pattern of the others, so expected(7) describes it: "70 140 n7!".
  cursor.AddRecordBlock(count, packed.data(), *posted, bookmark.data());
  EXPECT_EQ(count, 1);
  EXPECT_EQ(posted->Data[0], 0);
  EXPECT_EQ(show(*posted), expected(7));

  // Locate and find hand back the record with its values.
  std::unique_ptr<TRecord> search = cursor.MakeRecordBuffer();
  // value still holds 25 from the edit above; it is overwritten with 70 for the Find further down.
  cursor.SetFieldValue(1, *search, value, false, false);
  const int16_t fields[1] = {1};
  std::unique_ptr<TRecord> found = cursor.MakeRecordBuffer();
  ASSERT_TRUE(cursor.Locate(1, fields, search.get(), false, 0, found.get()));
  EXPECT_EQ(show(*found), "25 50 n2!");
  std::memcpy(value, &added, 4);
  cursor.SetFieldValue(1, *search, value, false, false);
  ASSERT_TRUE(cursor.Find(false, search->Data.data(), 1, false, 0, found.get()));
  EXPECT_EQ(show(*found), expected(7));
  // The cursor goes now, while trees still exists; TearDown would drop it only after the test's
  // locals are gone.
  Cursor.reset();
}

// The rows of a SELECT as the ids of their first column, and the rows a change
// touched, through a statement of the given directory.
struct TStatementRun {
  int32_t Rows = 0;
  std::vector<int32_t> Ids;
};

// Prepares and runs one statement. The cursor stays null for a statement without a result;
// otherwise the first column is copied out while the statement is still alive, with -1 for a null.
// For a COUNT(*) the one id is the count itself.
TStatementRun RunStatement(TDataDirectory& directory, const std::string& text) {
  TQueryStatement statement(directory);
  statement.Prepare(text);
  TDataCursor* cursor = nullptr;
  std::string plan;
  statement.Execute(cursor, TStatementParams{}, false, plan);
  TStatementRun run;
  run.Rows = statement.RowsAffected;
  if (cursor != nullptr) {
    std::unique_ptr<TRecord> record = cursor->MakeRecordBuffer();
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.get()) == 0) {
      uint8_t value[8] = {};
      bool isNull = true;
      cursor->GetFieldValue(1, *record, value, isNull);
      int32_t id = 0;
      std::memcpy(&id, value, 4);
      run.Ids.push_back(isNull ? -1 : id);
    }
  }
  return run;
}

TEST_F(ServerRemoteCursorTest, RemoteStatementsGiveTheRowsAndCountsOfLocalOnes) {
  // Opens the same folder directly, without the server, to have something to compare the remote
  // results with.
  TDataSession local(*engine);
  TDataDirectory* folder =
      local.OpenDirectory("Local", (Folder.path() / "db").string() + "/", false, false, true);
  struct TCase {
    const char* Text;
    int32_t Rows;
  };
  // Ids 40, 50 and 60 are above 30, hence 3 rows. After the delete and the insert the table has
  // six rows again, from 20 to 70.
  const TCase changes[] = {{"UPDATE items SET name = 'z' WHERE id > 30", 3},
                           {"DELETE FROM items WHERE id = 10", 1},
                           {"INSERT INTO items VALUES (70, 'seven')", 1}};
  // The changes run through the server only; the local session then has to see them in the files.
  for (const TCase& c : changes) {
    EXPECT_EQ(RunStatement(*Directory, c.Text).Rows, c.Rows) << c.Text;
  }
  for (const char* select :
       {"SELECT * FROM items", "SELECT id, name FROM items WHERE name = 'z' ORDER BY id DESC",
        "SELECT COUNT(*) FROM items"}) {
    const TStatementRun remote = RunStatement(*Directory, select);
    const TStatementRun here = RunStatement(*folder, select);
    EXPECT_EQ(remote.Ids, here.Ids) << select;
    EXPECT_EQ(remote.Rows, here.Rows) << select;
    // Two empty results would also be equal, so the rows are required as well.
    EXPECT_FALSE(remote.Ids.empty()) << select;
  }
  local.CloseDirectory(folder, false);
}

TEST_F(ServerRemoteCursorTest, ACallbackFilterAsksTheClientOncePerRecordAndActivation) {
  constexpr int32_t kMany = 2048;
  {
    // The table is filled through a local session that is closed again before the remote cursor
    // opens it. The inner block ends the statement before its directory is closed.
    TDataSession local(*engine);
    TDataDirectory* folder = local.OpenDirectory(
        "Local", (Folder.path() / "db").string() + "/", false, false, true);
    {
      TQueryStatement statement(*folder);
      auto run = [&](const std::string& text) {
        statement.Prepare(text);
        TDataCursor* result = nullptr;
        std::string plan;
        statement.Execute(result, TStatementParams{}, false, plan);
      };
      run("CREATE TABLE many (id INTEGER)");
      for (int32_t i = 1; i <= kMany; ++i)
        run("INSERT INTO many (id) VALUES (" + std::to_string(i) + ")");
    }
    local.CloseDirectory(folder, false);
  }
  Cursor = std::make_unique<TDataCursor>(*Directory, false);
  TDataCursor& cursor = *Cursor;
  cursor.SetTableName("many");
  cursor.OpenCursor(false);
  // What the filter callback works with, reached through its data pointer: the cursor to read
  // fields with, a record buffer for the image and the number of calls so far.
  struct TAsked {
    TDataCursor* Cursor;
    std::unique_ptr<TRecord> Record;
    int32_t Count = 0;
  } asked{&cursor, cursor.MakeRecordBuffer()};
  TFilter* filter = cursor.AddFilter(
      &asked, nullptr, nullptr, false,
      [](void* data, uint16_t size, const uint8_t* image, int32_t) {
        // Copies the image into a record so that IdOf can read it, never more than the buffer
        // holds, and keeps the even ids.
        auto* counted = static_cast<TAsked*>(data);
        ++counted->Count;
        TRecord& record = *counted->Record;
        std::memcpy(record.Data.data(), image, std::min<std::size_t>(record.Data.size(), size));
        return IdOf(*counted->Cursor, record) % 2 == 0;
      },
      false, false, false, false);
  // Activation asks for all 2048 records at once, and reading the 1024 that pass asks nothing
  // more, so the count is the same before and after ReadAll. The second activation asks anew,
  // which makes 4096.
  for (int round = 1; round <= 2; ++round) {
    cursor.ActivateFilter(filter);
    EXPECT_EQ(asked.Count, kMany * round) << round;
    EXPECT_EQ(int32_t(ReadAll(cursor).size()), kMany / 2);
    EXPECT_EQ(asked.Count, kMany * round) << round;
    cursor.DeactivateFilter(filter);
  }
}

}  // namespace
}  // namespace vizara
