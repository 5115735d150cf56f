// Calculated fields of a cursor: values computed from the current record through the
// expression evaluator, following the record as the cursor moves and after a post.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_wire.h"
#include "platform/byte_codec.h"
#include "tests/engine/cursor/rewrite_fixture.h"
#include "tests/support/calc_fields.h"

namespace vizara::test {
namespace {

// "Items": Qty integer, Price float, First string(10), Last string(10), Note memo;
// index "ByQty" on Qty.
TableDef ItemsDef() {
  TableDef def;
  def.Fields = {MakeField(1, "Qty", kTypeInteger), MakeField(2, "Price", kTypeFloat),
                MakeField(3, "First", kTypeString, 10), MakeField(4, "Last", kTypeString, 10),
                MakeField(5, "Note", kTypeBlob, 0, kSubMemo)};
  // Slot 0 belongs to the primary index, so the first secondary one goes into slot 1. The key {1}
  // names Qty by its field number, counted from 1.
  def.Indexes[1] = MakeIndex("ByQty", {1}, false);
  def.SecondaryCount = 1;
  return def;
}

// A channel whose reply is a list of items, as a server's result would send them.
class ReplyChannel : public TSessionChannel {
 public:
  // The version is what GetServerVersion answers. The tests that read a result pass 42500 or 40500
  // to pose as a newer or an older server.
  explicit ReplyChannel(int32_t version) : Version(version) {}
  // Not connected, so that the session takes its Remote setting.
  bool IsConnected() const override { return false; }
  bool IsLoggedIn() const override { return true; }
  int32_t GetServerVersion() const override { return Version; }
  void EnterRequestLock() override {}
  void LeaveRequestLock() override {}
  void EnsureConnected() override {}
  void ReconnectWithPrompt() override {}
  void SetRequestCode(uint16_t) override {}
  uint16_t GetRequestCode() const override { return 0; }
  void BeginRequest() override {}
  void AddRequestItem(const void*, int32_t) override {}
  void FinishRequest() override {}
  void SendRequest() override {}
  void ReceiveReply(uint16_t& callbackKind) override { callbackKind = 0; }
  void ExecuteRequest() override {}
  uint16_t GetReplyCode() const override { return 0; }
  // Hands out the scripted items in the order they were added, one per call. A reader that asks
  // for more than the script holds gets the engine error VIZARA_UNCOMPRESS instead of an item, so
  // a wrong idea of the reply's layout ends in an error code and not in a read past the end.
  std::vector<uint8_t> ReadReplyItem() override {
    if (Next >= Items.size()) RaiseError(VIZARA_UNCOMPRESS);
    return Items[Next++];
  }
  void CheckReply() override {}
  void SendSessionParams() override {}
  void Connect() override {}
  void Login() override {}
  void Logout() override {}
  void StartPing() override {}
  void StopPing() override {}
  void Disconnect() override {}
  void FreeCipherContext() override {}

  // Each number becomes an item of its own, encoded by the byte codec. The scripts use the
  // two-byte form for the field count and the four-byte form for the length of an expression.
  void AddInt16(int16_t v) {
    std::vector<uint8_t> item(2);
    PutI16(item.data(), v);
    Items.push_back(item);
  }
  void AddInt32(int32_t v) {
    std::vector<uint8_t> item(4);
    PutI32(item.data(), v);
    Items.push_back(item);
  }
  int32_t Version;
  std::vector<std::vector<uint8_t>> Items;
  // Index of the first item not yet read; it only moves forward, so each reply needs a new
  // channel.
  std::size_t Next = 0;
};

// Gives each test a table opened by name, helpers that add calculated fields to a cursor, and
// typed reads of their values. The field definitions refer to an expression only by an id, so the
// fixture holds the compiled trees itself in Trees; once a tree is destroyed its id finds nothing
// and the field is no longer computed.
class DataCursorCalcTest : public PostingFixture {
 protected:
  // Creates the table through one cursor, closes that one and returns a second cursor opened by
  // name, so the test works with definitions read from the stored table and not with those left
  // over from creating it.
  TDataCursor& Create(const TableDef& def, const std::string& name) {
    TDataCursor& creator = NewCursor(name);
    CreateWith(creator, def);
    creator.CloseCursor(false);
    return Open(name);
  }
  TDataCursor& Open(const std::string& name) {
    TDataCursor& cursor = NewCursor(name);
    cursor.OpenCursor();
    return cursor;
  }

  // The copies in Images were made by the fixture's cursors, so they go before the base teardown
  // runs. Trees is left to the destructor, which means the expressions still exist during that
  // teardown.
  void TearDown() override {
    Images.clear();
    PostingFixture::TearDown();
  }

  // The record the cursor stands on with its calculated values: its own buffer, or
  // for a remote cursor (which keeps none) a copy read from the server.
  TRecord& Current(TDataCursor& cursor) {
    // For a local cursor the reference is to the live buffer, whose contents change as the cursor
    // moves. For a remote one each call adds a new copy to Images; the records are held by
    // pointer, so references returned earlier stay valid when the vector grows.
    if (!cursor.IsRemote()) return *cursor.CurrentRecord;
    Images.push_back(cursor.MakeRecordBuffer());
    cursor.GetCurRecord(Images.back().get(), false);
    return *Images.back();
  }

  std::unique_ptr<TExpToken> Compile(TDataCursor& cursor, const std::string& text) {
    return CompileCalcExpression(cursor, text);
  }

  // The compiled expressions are added to Trees, so they last until the test ends unless it clears
  // the vector. Call it once the cursor is open, since the new fields are numbered behind the
  // stored ones: in Items the first is 6.
  void AddCalcFields(TDataCursor& cursor,
                     const std::vector<std::pair<FieldDescriptor, std::string>>& calcs) {
    test::AddCalcFields(cursor, calcs, Trees);
  }

  static void AppendItem(TDataCursor& cursor, int32_t qty, double price, const std::string& first,
                         const std::string& last) {
    // The new record starts with its fields NULL and Note is never set here, so rows made this way
    // have a NULL memo.
    std::unique_ptr<TRecord> record = NewRecord(cursor);
    SetInt(cursor, *record, 1, qty);
    uint8_t bytes[8];
    PutF64(bytes, price);
    cursor.SetFieldValue(2, *record, bytes, false, false);
    SetText(cursor, *record, 3, first);
    SetText(cursor, *record, 4, last);
    cursor.AppendRecord(*record, true, true, false, false, false);
  }

  // NULL comes back as -999.0, a value that no row here computes, so a NULL field fails a
  // comparison instead of passing for 0.
  static double GetFloat(TDataCursor& cursor, const TRecord& record, int32_t field) {
    uint8_t bytes[8]{};
    bool isNull = false;
    cursor.GetFieldValue(field, record, bytes, isNull);
    return isNull ? -999.0 : GetF64(bytes);
  }

  // The number 0 is only a placeholder. AddCalcFields gives the field its place after the stored
  // ones, while a test that builds its definitions by hand has to set FieldNumber itself.
  static FieldDescriptor Calc(const std::string& name, uint8_t type, uint16_t size = 0) {
    return MakeField(0, name, type, size);
  }

  std::vector<TCalcExpression> Trees;
  std::vector<std::unique_ptr<TRecord>> Images;
};

TEST_F(DataCursorCalcTest, ValuesFollowTheCurrentRecordAsTheCursorMoves) {
  TDataCursor& cursor = Create(ItemsDef(), "Items");
  // FullName needs 21 characters to hold its longest value: 10 for First, 1 for the space and 10
  // for Last. The two fields become numbers 6 and 7, which makes the field count 5 + 2 = 7.
  AddCalcFields(cursor, {{Calc("Total", kTypeFloat), "Qty * Price"},
                         {Calc("FullName", kTypeString, 21), "First + ' ' + Last"}});
  ASSERT_TRUE(cursor.HasCalcFields);
  ASSERT_EQ(cursor.FieldCount, 7);
  AppendItem(cursor, 2, 1.5, "Ann", "Lee");
  AppendItem(cursor, 3, 10.0, "Bob", "Marsh");
  AppendItem(cursor, 1, 0.25, "Cy", "Young");

  cursor.SetIndexName("ByQty");
  cursor.SetToBegin();
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  // In the order of Qty and not of appending: 1 * 0.25 for Cy, 2 * 1.5 for Ann and 3 * 10.0 for
  // Bob. A value left over from the record before would differ at each step.
  const std::vector<std::pair<double, std::string>> expected = {
      {0.25, "Cy Young"}, {3.0, "Ann Lee"}, {30.0, "Bob Marsh"}};
  for (const auto& [total, name] : expected) {
    ASSERT_EQ(cursor.GetNextRecord(record.get()), 0);
    EXPECT_DOUBLE_EQ(GetFloat(cursor, Current(cursor), 6), total);
    EXPECT_EQ(GetText(cursor, Current(cursor), 7), name);
    // The caller's copy carries the calculated values too.
    EXPECT_DOUBLE_EQ(GetFloat(cursor, *record, 6), total);
    EXPECT_EQ(GetText(cursor, *record, 7), name);
  }
  // The fourth read passes the end. The cursor then stands behind the last record, so the first
  // step back gives Bob again (30.0) and the second gives Ann.
  EXPECT_EQ(cursor.GetNextRecord(record.get()), VIZARA_EOF);
  ASSERT_EQ(cursor.GetPriorRecord(record.get()), 0);
  EXPECT_DOUBLE_EQ(GetFloat(cursor, Current(cursor), 6), 30.0);
  ASSERT_EQ(cursor.GetPriorRecord(record.get()), 0);
  EXPECT_EQ(GetText(cursor, Current(cursor), 7), "Ann Lee");
}

TEST_F(DataCursorCalcTest, ValuesFollowFieldChangesAndAPost) {
  TDataCursor& cursor = Create(ItemsDef(), "Items");
  AddCalcFields(cursor, {{Calc("Total", kTypeFloat), "Qty * Price"},
                         {Calc("FullName", kTypeString, 21), "First + ' ' + Last"}});
  AppendItem(cursor, 4, 2.5, "Dee", "Ray");
  cursor.SetToBegin();
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  ASSERT_EQ(cursor.GetNextRecord(record.get()), 0);
  EXPECT_DOUBLE_EQ(GetFloat(cursor, Current(cursor), 6), 10.0);

  // Editing: each change of a stored field recomputes the record's calculated fields.
  ASSERT_EQ(cursor.GetCurRecord(record.get(), true), 0);
  // Only Qty changes, so the total becomes 6 * 2.5 = 15. The value is read from the caller's
  // record, which shows that the recomputing happens on the field change and does not wait for the
  // post.
  SetInt(cursor, *record, 1, 6);
  EXPECT_DOUBLE_EQ(GetFloat(cursor, *record, 6), 15.0);
  SetText(cursor, *record, 3, "Eve");
  EXPECT_EQ(GetText(cursor, *record, 7), "Eve Ray");
  // The current record is untouched until the post.
  EXPECT_DOUBLE_EQ(GetFloat(cursor, Current(cursor), 6), 10.0);
  cursor.ModifyRecord(*record, true, true, false);

  // Fetches the record again after the post, so the values checked below belong to what the cursor
  // now holds and not to the edited copy.
  ASSERT_EQ(cursor.GetCurRecord(record.get(), false), 0);
  EXPECT_DOUBLE_EQ(GetFloat(cursor, Current(cursor), 6), 15.0);
  EXPECT_EQ(GetText(cursor, Current(cursor), 7), "Eve Ray");

  // A second cursor on the same table, opened after the post, sees the stored values.
  TDataCursor& other = Open("Items");
  // Calculated fields belong to a cursor and not to the table, so the second cursor starts with
  // the five stored fields and needs its own definition. Its total of 15 can only come from the
  // posted Qty of 6.
  AddCalcFields(other, {{Calc("Total", kTypeFloat), "Qty * Price"}});
  other.SetToBegin();
  std::unique_ptr<TRecord> copy = other.MakeRecordBuffer();
  ASSERT_EQ(other.GetNextRecord(copy.get()), 0);
  EXPECT_DOUBLE_EQ(GetFloat(other, Current(other), 6), 15.0);
}

TEST_F(DataCursorCalcTest, DefinitionsSetAgainKeepTheRecordSizeAndTheBuffersFitIt) {
  if (Directory->IsRemote()) GTEST_SKIP() << "reads the sizes of the cursor's own record buffers";
  TDataCursor& cursor = Create(ItemsDef(), "Items");
  AppendItem(cursor, 2, 1.5, "Ann", "Lee");
  // Counts the stored fields only, 5 for Items, and so stays the same however often the
  // definitions are set. The calculated field is number stored + 1 in every round.
  const int32_t stored = cursor.GetTableFieldCount();
  // With 130 rounds of a 512-character slot, a size that grew each time would gain at least 66560
  // bytes, more than the 65535 that a uint16_t can hold.
  uint16_t size = 0;
  // Slots piled up behind the old ones would pass the largest record within these rounds.
  for (int round = 0; round < 130; ++round) {
    std::vector<FieldDescriptor> fields;
    for (int32_t n = 1; n <= stored; ++n) fields.push_back(*cursor.GetTableFieldDef(n));
    FieldDescriptor wide = Calc("Wide", kTypeString, 512);
    wide.FieldNumber = int16_t(stored + 1);
    // The physical size follows from the type and length, so it is worked out after both are set
    // and before the cursor lays out its record from the definitions.
    SetPhysicalFieldSize(wide);
    wide.Calculated = 1;
    // Every round compiles a new expression and keeps the earlier ones too, so the id in the
    // definitions that the cursor still holds remains valid until SetFieldDefs replaces them.
    Trees.emplace_back(Compile(cursor, "First + ' ' + Last"));
    wide.Expression = Trees.back().Handle();
    fields.push_back(wide);
    // The pointers are taken only when the list is complete, because a push_back may move the
    // descriptors and leave earlier pointers dangling.
    std::vector<const FieldDescriptor*> pointers;
    for (const FieldDescriptor& f : fields) pointers.push_back(&f);
    try {
      cursor.SetFieldDefs(int32_t(pointers.size()), pointers.data(), kMaxFieldNumber);
    } catch (const EVIZARAEngineError& e) {
      FAIL() << "round " << round << ": " << e.what();
    }
    // The first round adds the slot and sets the size to compare with; each later round must
    // replace that slot and arrive at the same size.
    if (round == 0) size = cursor.RecordSize;
    ASSERT_EQ(cursor.RecordSize, size);
  }
  // The record is larger than its stored part by the 512 characters of the slot and at least one
  // byte more.
  EXPECT_GT(size, cursor.GetPhysicalRecordSize() + 512);
  // The cursor's own buffers were allocated before the slot existed, so each of them has to grow
  // along with the definitions.
  for (TRecord* record : {cursor.CurrentRecord.get(), cursor.OldRecord.get(), cursor.PostRecord.get(),
                          cursor.HashRecord.get()}) {
    EXPECT_GE(record->DataSize, int32_t(size));
  }
  cursor.SetToBegin();
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  ASSERT_EQ(cursor.GetNextRecord(record.get()), 0);
  EXPECT_EQ(GetText(cursor, *cursor.CurrentRecord, stored + 1), "Ann Lee");
  // A post compares and releases through the old image, which must hold the slots.
  ASSERT_EQ(cursor.GetCurRecord(record.get(), true), 0);
  SetText(cursor, *record, 3, "Ada");
  cursor.ModifyRecord(*record, true, true, false);
  ASSERT_EQ(cursor.GetCurRecord(record.get(), false), 0);
  EXPECT_EQ(GetText(cursor, *cursor.CurrentRecord, stored + 1), "Ada Lee");
}

TEST_F(DataCursorCalcTest, NullOperandsAndANullMemoColumn) {
  TDataCursor& cursor = Create(ItemsDef(), "Items");
  AddCalcFields(cursor, {{Calc("Total", kTypeFloat), "Qty * Price"},
                         {Calc("NoteLength", kTypeInteger), "LENGTH(Note)"}});
  // Only Qty is set, so Price and Note both go into the table as NULL.
  std::unique_ptr<TRecord> row = NewRecord(cursor);
  SetInt(cursor, *row, 1, 7);
  cursor.AppendRecord(*row, true, true, false, false, false);
  cursor.SetToBegin();
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  ASSERT_EQ(cursor.GetNextRecord(record.get()), 0);
  // NULL Price: the product is NULL, and so is the field.
  bool isNull = false;
  uint8_t bytes[8]{};
  cursor.GetFieldValue(6, Current(cursor), bytes, isNull);
  EXPECT_TRUE(isNull);
  // The NULL memo reads as an empty text: its length is 0, computed and not NULL.
  EXPECT_EQ(GetInt(cursor, Current(cursor), 7), 0);
}

TEST_F(DataCursorCalcTest, MemoColumnIsReadWhole) {
  TDataCursor& cursor = Create(ItemsDef(), "Items");
  AddCalcFields(cursor, {{Calc("NoteLength", kTypeInteger), "LENGTH(Note)"}});
  std::unique_ptr<TRecord> row = NewRecord(cursor);
  SetInt(cursor, *row, 1, 1);
  // The length is computed from the memo's whole text, so a read that stopped at a first portion
  // would give less than 3000.
  const std::string text(3000, 'x');
  int32_t size = 0;
  // The BLOB has to be open on this record before anything can be written into it. The write then
  // puts the whole text in at position 0, and the post stores it with the row.
  cursor.OpenBlob(5, *row, 2, false, false, size, false);
  cursor.WriteBlob(5, *row, 0, text.data(), int32_t(text.size()), false);
  cursor.AppendRecord(*row, true, true, false, false, false);
  cursor.SetToBegin();
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  ASSERT_EQ(cursor.GetNextRecord(record.get()), 0);
  EXPECT_EQ(GetInt(cursor, Current(cursor), 6), 3000);
}

// "Notes": Qty integer, First and Last string(10), Note memo, Pic graphic; indexes
// "ByQty" (not unique) and "ByLast".
TableDef NotesDef() {
  TableDef def;
  def.Fields = {MakeField(1, "Qty", kTypeInteger), MakeField(2, "First", kTypeString, 10),
                MakeField(3, "Last", kTypeString, 10),
                MakeField(4, "Note", kTypeBlob, 0, kSubMemo),
                MakeField(5, "Pic", kTypeBlob, 0, kSubGraphic)};
  def.Indexes[1] = MakeIndex("ByQty", {1}, false);
  def.Indexes[2] = MakeIndex("ByLast", {3}, false);
  def.SecondaryCount = 2;
  // With blocks this small the 3000-byte memo below needs at least six of them and the 700-byte
  // picture at least two, so the test covers values stored as chains and not just in a single
  // block.
  def.BlockSize = 512;
  return def;
}

// Built from the iterators, so zero bytes in a picture are kept and the result can be compared
// with what GetBlobText returns.
std::string Text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::vector<uint8_t> Bytes(int32_t count, int seed) {
  std::vector<uint8_t> bytes(static_cast<std::size_t>(count));
  // Fills the buffer with a repeatable pattern: seed 1 gives 1, 32, 63 and so on. It repeats every
  // 251 bytes, which does not line up with blocks of 512, so a block read from the wrong place
  // shows up as a difference.
  for (int32_t i = 0; i < count; ++i) bytes[std::size_t(i)] = uint8_t((i * 31 + seed) % 251);
  return bytes;
}

// Calculated BLOBs compute their values from the record, follow it through navigation
// and edits, and never reach the BLOB file: posting and deleting records that carry
// them leaves the table's files consistent.
TEST_F(DataCursorCalcTest, CalculatedBlobsReadTheirValuesAndStayOutOfTheBlobFile) {
  TDataCursor& cursor = Create(NotesDef(), "Notes");
  const auto addCalcs = [this](TDataCursor& c) {
    // Label is computed text, while the other two take the whole value of a stored BLOB column,
    // one memo and one graphic. They become fields 6, 7 and 8 behind the five stored ones.
    AddCalcFields(c, {{MakeField(0, "Label", kTypeBlob, 0, kSubMemo), "First + ' ' + Last"},
                      {MakeField(0, "NoteCopy", kTypeBlob, 0, kSubMemo), "Note"},
                      {MakeField(0, "PicCopy", kTypeBlob, 0, kSubGraphic), "Pic"}});
  };
  addCalcs(cursor);
  ASSERT_EQ(cursor.FieldCount, 8);

  struct Expected {
    int32_t Qty;
    std::string First, Last, Note;
    std::vector<uint8_t> Pic;
  };
  // Listed in the order of appending; the tests below pick rows by their place in this list. An
  // empty Note or Pic stands for a column left NULL.
  std::vector<Expected> rows = {{3, "Ann", "Lee", std::string(3000, 'n'), Bytes(700, 1)},
                                {1, "Bob", "Marsh", "short", {}},
                                {2, "Cy", "Young", "", Bytes(40, 2)}};
  for (const Expected& row : rows) {
    std::unique_ptr<TRecord> record = NewRecord(cursor);
    SetInt(cursor, *record, 1, row.Qty);
    SetText(cursor, *record, 2, row.First);
    SetText(cursor, *record, 3, row.Last);
    if (!row.Note.empty()) SetBlobText(cursor, *record, 4, row.Note);
    if (!row.Pic.empty()) SetBlobText(cursor, *record, 5, Text(row.Pic));
    // The new record's own calculated values are there before the post.
    EXPECT_EQ(GetBlobText(cursor, *record, 6), row.First + " " + row.Last);
    Append(cursor, *record);
    // The post does not end the use of the BLOBs opened on this record; they are released here.
    // The check after the loop relies on it, as it expects no open BLOB to remain.
    cursor.FreeRecordBlobs(*record);
  }
  EXPECT_TRUE(cursor.OpenBlobs.empty());

  // Long values are compared whole but not printed.
  const auto expectRow = [](TDataCursor& c, TRecord& record, const Expected& row) {
    // GetBlobText gives "<null>" for a NULL BLOB, so an empty expected value is turned into the
    // same text. A copy of a NULL column must itself be NULL.
    const auto orNull = [](const std::string& text) { return text.empty() ? "<null>" : text; };
    EXPECT_EQ(GetBlobText(c, record, 6), row.First + " " + row.Last);
    EXPECT_TRUE(GetBlobText(c, record, 7) == orNull(row.Note)) << row.First;
    EXPECT_TRUE(GetBlobText(c, record, 8) == orNull(Text(row.Pic))) << row.First;
  };
  // Through the index, forwards and back: the current record and the caller's copy.
  cursor.SetIndexName("ByQty");
  cursor.SetToBegin();
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  // Places in the rows list in the order of Qty: Bob has 1, Cy has 2 and Ann has 3.
  for (const int i : {1, 2, 0}) {
    ASSERT_EQ(cursor.GetNextRecord(record.get()), 0);
    expectRow(cursor, Current(cursor), rows[std::size_t(i)]);
    expectRow(cursor, *record, rows[std::size_t(i)]);
  }
  // The cursor still stands on Ann, so the steps back give Cy and then Bob.
  for (const int i : {2, 1}) {
    ASSERT_EQ(cursor.GetPriorRecord(record.get()), 0);
    expectRow(cursor, Current(cursor), rows[std::size_t(i)]);
  }
  EXPECT_TRUE(cursor.OpenBlobs.empty());

  // An edit: a reader that holds the label open sees it follow the record; writes
  // into a calculated value change nothing, and the post leaves it alone.
  cursor.SetToEnd();
  ASSERT_EQ(cursor.GetPriorRecord(record.get()), 0);  // Ann
  ASSERT_EQ(cursor.GetCurRecord(record.get(), true), 0);
  int32_t size = 0;
  // Opened while First is still "Ann", so the size is that of "Ann Lee", 7 characters. The label
  // stays open across the change of First that follows.
  cursor.OpenBlob(6, *record, 2, false, false, size, false);
  EXPECT_EQ(size, 7);
  SetText(cursor, *record, 2, "Ada");
  std::string label(16, '\0');
  int32_t copied = 0;
  // The buffer is larger than the label, so copied tells how much of it is valid; the rest still
  // holds the zeros it was filled with.
  cursor.ReadBlob(6, *record, 0, label.data(), int32_t(label.size()), copied, false);
  EXPECT_EQ(label.substr(0, std::size_t(copied)), "Ada Lee");
  // Neither call may raise an error or alter the label. Writing "xyz" and cutting to 0 would both
  // show in the size, which has to stay at the 7 characters of "Ada Lee".
  cursor.WriteBlob(6, *record, 0, "xyz", 3, false);
  cursor.TruncateBlob(6, *record, 0, false);
  cursor.GetBlobSize(6, *record, size, false);
  EXPECT_EQ(size, 7);
  // The record is posted while the label is still open, and the label is freed only afterwards, so
  // the post has to cope with an open calculated BLOB.
  cursor.ModifyRecord(*record, true, true, false);
  cursor.FreeBlob(6, *record, false, false);
  rows[0].First = "Ada";
  expectRow(cursor, *record, rows[0]);
  ASSERT_EQ(cursor.GetCurRecord(record.get(), false), 0);
  expectRow(cursor, Current(cursor), rows[0]);

  // Deleting a record with calculated BLOBs frees only its stored chains.
  cursor.SetToBegin();
  ASSERT_EQ(cursor.GetNextRecord(record.get()), 0);  // Bob
  cursor.DeleteRecord(*record, true);
  // Removes Bob from the expected rows as well. Cy moves from place 2 to place 1, which the last
  // loop depends on.
  rows.erase(rows.begin() + 1);
  EXPECT_TRUE(cursor.OpenBlobs.empty());
  // Closed before the files are read and before the verifier opens the table for itself alone.
  cursor.CloseCursor(false);

  // No file holds a computed label.
  for (const auto& [name, bytes] : FolderFiles(Folder.str())) {
    // First and Last are stored as separate columns, so the joined text with its space can be in a
    // file only if a computed value was written there. Both the edited and the deleted row are
    // searched for.
    for (const std::string label : {"Ada Lee", "Cy Young", "Bob Marsh"}) {
      EXPECT_EQ(std::search(bytes.begin(), bytes.end(), label.begin(), label.end()), bytes.end())
          << name << " holds " << label;
    }
  }
  TDataCursor& verifier = NewCursor("Notes");
  // Has to be set before RepairTable is called, since it decides how the table is opened.
  verifier.Exclusive = true;
  EXPECT_TRUE(verifier.RepairTable(true, false, false, false, false));

  TDataCursor& reader = Open("Notes");
  addCalcs(reader);
  ExpectIndexesMatchData(reader);
  reader.SetIndexName("ByQty");
  reader.SetToBegin();
  for (const int i : {1, 0}) {  // Cy, Ada
    // The buffer was made by the first cursor. It fits this one because both have the same stored
    // fields and the same calculated ones added by addCalcs.
    ASSERT_EQ(reader.GetNextRecord(record.get()), 0);
    expectRow(reader, Current(reader), rows[std::size_t(i)]);
  }
}

TEST_F(DataCursorCalcTest, AStaleExpressionIdLeavesTheSlotAlone) {
  TDataCursor& cursor = Create(ItemsDef(), "Items");
  AddCalcFields(cursor, {{Calc("Total", kTypeFloat), "Qty * Price"}});
  Trees.clear();  // the trees are gone; their ids find nothing
  // Appending and reading both try to compute Total and find no expression for its id. Neither may
  // fail for that, and the field keeps the NULL it started with.
  AppendItem(cursor, 2, 2.0, "A", "B");
  cursor.SetToBegin();
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  ASSERT_EQ(cursor.GetNextRecord(record.get()), 0);
  bool isNull = false;
  uint8_t bytes[8]{};
  cursor.GetFieldValue(6, Current(cursor), bytes, isNull);
  EXPECT_TRUE(isNull);
  EXPECT_EQ(FindCalcExpression(cursor.GetFieldDef(6).Expression), nullptr);
}

TEST_F(DataCursorCalcTest, TheCursorAnswersTheLastAutoIncValue) {
  TDataCursor& cursor = Create(PeopleDef(), "People");
  AppendPerson(cursor, "a", "Ann");
  AppendPerson(cursor, "b", "Bob");
  // Asked through the interface and not through the cursor's own type. The table is new, so the
  // two appended rows were numbered 1 and 2.
  IAutoIncSource& source = cursor;
  EXPECT_EQ(source.GetLastAutoIncValue(), 2);
}

// The field definitions of a server-side result carry their expressions in the wire
// form; an old server numbers the token kinds the older way.
TEST_F(DataCursorCalcTest, FieldDefinitionsOfAResultBringTheirExpressions) {
  if (Directory->IsRemote())
    GTEST_SKIP() << "feeds a scripted reply channel to a local cursor in place of a server";
  for (const int32_t version : {42500, 40500}) {
    SCOPED_TRACE(version);
    // Each round makes its own table, so the second does not meet the one left by the first.
    const std::string name = "Items" + std::to_string(version);
    TDataCursor& cursor = Create(ItemsDef(), name);
    AppendItem(cursor, 3, 2.5, "Al", "Bo");
    std::vector<FieldDescriptor> fields;
    // Taken as copies, because ReadFieldDefs replaces the cursor's own definitions while the reply
    // built from these is being read.
    for (int32_t n = 1; n <= cursor.FieldCount; ++n) fields.push_back(cursor.GetFieldDef(n));
    FieldDescriptor total = Calc("Total", kTypeFloat);
    total.FieldNumber = 6;
    SetPhysicalFieldSize(total);
    total.Calculated = 1;
    total.Expression = 12345;  // the server's id, meaningless here
    fields.push_back(total);

    auto channel = std::make_unique<ReplyChannel>(version);
    // The reply starts with the field count, followed by one image per field. A calculated field
    // is followed by two more items, the length of its expression and the bytes: six fields with
    // one calculated make 1 + 6 + 2 = 9 items.
    channel->AddInt16(int16_t(fields.size()));
    for (const FieldDescriptor& field : fields) {
      const FieldDescriptorImage image = EncodeFieldDescriptor(field);
      channel->Items.emplace_back(image.begin(), image.end());
      if (field.Calculated != 0) {
        std::unique_ptr<TExpToken> tree = Compile(cursor, "Qty * Price");
        // Renumbers the tokens of the tree in place, so it has to run before the tree is written
        // out. The tree is compiled anew for each reply and not used for anything else.
        if (version <= kOldKindNumberingVersion) DowngradeTokenKinds(tree.get());
        std::vector<uint8_t> wire;
        const int32_t length = WriteExpression(tree.get(), wire);
        channel->AddInt32(length);
        channel->Items.push_back(wire);
      }
    }
    Session->SetChannel(std::move(channel));
    // Remote is on only while the definitions are read, so that they come from the channel. With
    // it off again, the navigation below reads the local table.
    Session->SetRemote(true);
    cursor.ReadFieldDefs();
    Session->SetRemote(false);

    ASSERT_EQ(cursor.FieldCount, 6);
    // An expression that arrives in a reply is owned by the cursor and not by Trees. The id sent
    // along with it is replaced by that of the decoded tree, which the lookup below must find.
    ASSERT_EQ(cursor.OwnedCalcExpressions.size(), 1u);
    EXPECT_NE(cursor.GetFieldDef(6).Expression, 12345);
    EXPECT_EQ(FindCalcExpression(cursor.GetFieldDef(6).Expression),
              cursor.OwnedCalcExpressions[0].Tree());
    cursor.SetToBegin();
    std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
    ASSERT_EQ(cursor.GetNextRecord(record.get()), 0);
    // 3 * 2.5 = 7.5 for both versions: if the older token numbers were taken for the newer ones,
    // the expression would not give this product.
    EXPECT_DOUBLE_EQ(GetFloat(cursor, Current(cursor), 6), 7.5);
  }
}

TEST_F(DataCursorCalcTest, ADamagedExpressionOfAResultIsRefused) {
  if (Directory->IsRemote())
    GTEST_SKIP() << "feeds a scripted reply channel to a local cursor in place of a server";
  TDataCursor& cursor = Create(ItemsDef(), "Items");
  FieldDescriptor total = Calc("Total", kTypeFloat);
  // This reply holds a single field, so the calculated one is number 1.
  total.FieldNumber = 1;
  SetPhysicalFieldSize(total);
  total.Calculated = 1;
  std::unique_ptr<TExpToken> tree = Compile(cursor, "Qty * Price");
  std::vector<uint8_t> wire;
  WriteExpression(tree.get(), wire);
  const uint16_t before = cursor.FieldCount;
  for (const int damage : {0, 1}) {
    auto channel = std::make_unique<ReplyChannel>(42500);
    channel->AddInt16(1);
    const FieldDescriptorImage image = EncodeFieldDescriptor(total);
    channel->Items.emplace_back(image.begin(), image.end());
    // Works on a copy, so that each kind of damage starts from the intact bytes.
    std::vector<uint8_t> bytes = wire;
    if (damage == 0) {
      channel->AddInt32(int32_t(bytes.size()) + 1);  // length item disagrees
    } else {
      // Here the length item agrees with the bytes sent, so comparing the two finds nothing wrong;
      // the decoder itself has to notice that the expression ends too early.
      bytes.resize(bytes.size() - 3);  // cut short
      channel->AddInt32(int32_t(bytes.size()));
    }
    channel->Items.push_back(bytes);
    Session->SetChannel(std::move(channel));
    Session->SetRemote(true);
    // CodeOf turns the raised error into its code, so the line that switches Remote off again is
    // reached in the failing case too.
    const uint16_t code = CodeOf([&] { cursor.ReadFieldDefs(); });
    Session->SetRemote(false);
    EXPECT_NE(code, 0);
    // A refused reply has to leave the cursor as it was: the old field count stands and no
    // half-read expression is kept.
    EXPECT_EQ(cursor.FieldCount, before);
    EXPECT_TRUE(cursor.OwnedCalcExpressions.empty());
  }
}

}  // namespace
}  // namespace vizara::test
