// Record posting in one process: field reads and writes, defaults, constraints,
// auto-increment and RecordID counters, the RecordHash, append, modify and delete with
// their unique checks, triggers and the record-error event.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/core/date_time.h"
#include "engine/core/engine_hooks.h"
#include "engine/core/error_codes.h"
#include "engine/core/md5.h"
#include "platform/byte_codec.h"
#include "tests/engine/cursor/cursor_fixture.h"
#include "tests/engine/cursor/posting_support.h"
#include "tests/support/numbered.h"

namespace vizara {
namespace {

using test::CodeOf;
using test::MakeField;
using test::MakeIndex;
using test::TableDef;

// The tests mostly post through a cursor from Create and then look at the result from three sides:
// the cursor's current image, the stored image and the bytes of the files.
class PostTest : public test::PostingFixture {
 protected:
  // One cursor creates the table and a second one opens it. Exclusive has to be set before
  // OpenCursor to count for that opening. The fixture keeps the cursors in Cursors, so the
  // returned reference ends when that list is cleared.
  TDataCursor& Create(const TableDef& def, const std::string& name, bool exclusive = false) {
    TDataCursor& creator = NewCursor(name);
    test::CreateWith(creator, def);
    TDataCursor& cursor = NewCursor(name);
    cursor.Exclusive = exclusive;
    cursor.OpenCursor();
    return cursor;
  }
  // The handlers capture locals of the test body by reference, and these are gone by now. They are
  // taken off before the base fixture tears down, so that nothing it does can call into them.
  void TearDown() override {
    if (DataEngine() != nullptr) {
      DataEngine()->SetOnTrigger(nullptr);
      DataEngine()->SetOnRecordError(nullptr);
    }
    test::PostingFixture::TearDown();
  }
};

TEST_F(PostTest, StringsLoseTrailingBlanksAndEmptyIsNull) {
  TableDef def;
  def.Fields = {MakeField(1, "S", kTypeString, 5), MakeField(2, "F", kTypeString, 5, kSubFixed),
                MakeField(3, "U", kTypeString, 5), MakeField(4, "B", kTypeBoolean)};
  // This setting turns the text to upper case as it is stored: "abc" reads back as "ABC".
  def.Fields[2].CharCase = 1;
  TDataCursor& cursor = Create(def, "Strings");
  std::unique_ptr<TRecord> record = test::NewRecord(cursor);
  test::SetText(cursor, *record, 1, "ab  ");
  EXPECT_EQ(test::GetText(cursor, *record, 1), "ab");
  test::SetText(cursor, *record, 1, "abcdefgh");
  EXPECT_EQ(test::GetText(cursor, *record, 1), "abcde") << "cut to the field size";
  test::SetText(cursor, *record, 1, "   ");
  EXPECT_EQ(test::GetText(cursor, *record, 1), "<null>");
  test::SetText(cursor, *record, 2, "ab  ");
  EXPECT_EQ(test::GetText(cursor, *record, 2), "ab  ") << "fixed characters keep their blanks";
  test::SetText(cursor, *record, 3, "abc");
  EXPECT_EQ(test::GetText(cursor, *record, 3), "ABC");
  // A boolean takes two bytes. Any value other than zero, here 7, is stored as 1; the mask below
  // drops the upper half of the 32-bit value that GetInt returns.
  uint8_t flag[2] = {7, 0};
  cursor.SetFieldValue(4, *record, flag, false, false);
  EXPECT_EQ(test::GetInt(cursor, *record, 4) & 0xFFFF, 1) << "booleans are 0 or 1";
  test::SetNull(cursor, *record, 4);
  bool isNull = false;
  // A NULL field returns false and needs no destination, so a null pointer will do.
  EXPECT_FALSE(cursor.GetFieldValue(4, *record, nullptr, isNull));
  EXPECT_TRUE(isNull);
  // The table has four fields; asking for number 9 raises 9985.
  EXPECT_EQ(CodeOf([&] { test::GetText(cursor, *record, 9); }), 9985);
  // RecordID reads from the header and is never NULL.
  cursor.SetRecordID(*record, 77);
  int32_t id = 0;
  // Field number -1 addresses the RecordID.
  EXPECT_TRUE(cursor.GetFieldValue(-1, *record, &id, isNull));
  EXPECT_EQ(id, 77);
}

// A wide string holds two bytes per character, zero bytes inside characters included,
// up to its declared number of characters; its index keys carry the whole value.
TEST_F(PostTest, WideStringsHoldTwoBytesPerCharacter) {
  TableDef def;
  def.Fields = {MakeField(1, "W", kTypeString, 4, kSubWide), MakeField(2, "N", kTypeInteger)};
  def.Indexes[1] = MakeIndex("ByW", {1}, true);
  def.SecondaryCount = 1;
  TDataCursor& cursor = Create(def, "Wide");
  // Four characters of two bytes make 8, and one more byte, zero in both expected images, makes 9.
  ASSERT_EQ(cursor.GetFieldDef(1).PhysicalSize, 9);
  struct Case {
    std::vector<uint8_t> Given;     // characters, zero character ended
    std::vector<uint8_t> Stored;    // the field's 9 data bytes
  };
  const Case cases[] = {
      // "A", U+0100, "B" and a trailing blank, which goes.
      {{0x41, 0, 0, 1, 0x42, 0, 0x20, 0, 0, 0}, {0x41, 0, 0, 1, 0x42, 0, 0, 0, 0}},
      // Cut to four characters.
      {{1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 0, 0}, {1, 1, 2, 2, 3, 3, 4, 4, 0}},
  };
  int32_t n = 0;
  // The cases go in one after the other into a new table, so n is both the value of field N and
  // the record number that StoredImage and SetToRecNo use.
  for (const Case& c : cases) {
    std::unique_ptr<TRecord> record = test::NewRecord(cursor);
    cursor.SetFieldValue(1, *record, c.Given.data(), false, false);
    test::SetInt(cursor, *record, 2, ++n);
    test::Append(cursor, *record);
    const std::vector<uint8_t> image = test::StoredImage(cursor, n);
    const FieldDescriptor& field = cursor.GetFieldDef(1);
    // A field begins with its null flag, 1 for a value that is present. The data follows at Offset
    // + 1, so the 9 bytes end just before Offset + 10.
    EXPECT_EQ(image[field.Offset], 1);
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + field.Offset + 1,
                                   image.begin() + field.Offset + 10),
              c.Stored);
    // Filled with 0xEE so that a read which stopped at a zero byte, or left out the closing zeros,
    // would leave a trace.
    std::vector<uint8_t> read(9, 0xEE);
    bool isNull = true;
    std::unique_ptr<TRecord> current = test::NewRecord(cursor);
    ASSERT_TRUE(cursor.SetToRecNo(n));
    ASSERT_EQ(cursor.GetCurRecord(current.get(), false), 0);
    EXPECT_TRUE(cursor.GetFieldValue(1, *current, read.data(), isNull));
    EXPECT_EQ(read, c.Stored);
  }
  // Values equal in their first byte but not after it are two keys of a unique index.
  std::unique_ptr<TRecord> other = test::NewRecord(cursor);
  // The bytes 41 00 00 02 against 41 00 00 01 of the first case: the first difference is in the
  // fourth byte. A key that ended at the first zero byte would hold 41 for both, and the append
  // would fail as a duplicate.
  const uint8_t differsLater[] = {0x41, 0, 0, 2, 0, 0};
  cursor.SetFieldValue(1, *other, differsLater, false, false);
  test::SetInt(cursor, *other, 2, 3);
  EXPECT_EQ(CodeOf([&] { test::Append(cursor, *other); }), 0);
  // Blanks are trimmed by whole characters here too, and since nothing remains the field turns
  // NULL.
  const uint8_t blanks[] = {0x20, 0, 0x20, 0, 0, 0};
  cursor.SetFieldValue(1, *other, blanks, false, false);
  bool isNull = false;
  EXPECT_FALSE(cursor.GetFieldValue(1, *other, nullptr, isNull));
  EXPECT_TRUE(isNull);
}

// NewRecord fills in the defaults, so the test reads them from a buffer that has never been
// posted. The texts are converted by the type of their field.
TEST_F(PostTest, DefaultValues) {
  TableDef def;
  def.Fields = {MakeField(1, "G", kTypeString, 20), MakeField(2, "G38", kTypeString, 38),
                MakeField(3, "D", kTypeDate),       MakeField(4, "TS", kTypeTimestamp),
                MakeField(5, "N", kTypeInteger),    MakeField(6, "S", kTypeString, 10),
                MakeField(7, "B", kTypeBoolean),    MakeField(8, "F", kTypeFloat),
                MakeField(9, "T", kTypeTime),       MakeField(10, "L", kTypeLargeInt)};
  // The two spellings show that letter case does not matter. A GUID text has 32 digits, 4 hyphens
  // and 2 braces, 38 characters, so field 2 takes it whole while field 1 keeps the first 20 and
  // loses the closing brace.
  def.Fields[0].DefaultValue = "current_guid";
  def.Fields[1].DefaultValue = "CURRENT_GUID";
  def.Fields[2].DefaultValue = "2024-02-29";
  def.Fields[3].DefaultValue = "CURRENT_DATE";
  def.Fields[4].DefaultValue = "-12";
  def.Fields[5].DefaultValue = "abc";
  def.Fields[6].DefaultValue = "True";
  def.Fields[7].DefaultValue = "2.5";
  def.Fields[8].DefaultValue = "10:30";
  // More than 4294967295, the largest unsigned 32-bit value, so a conversion through 32 bits would
  // change it.
  def.Fields[9].DefaultValue = "9000000000";
  TDataCursor& cursor = Create(def, "Defaults");
  std::unique_ptr<TRecord> record = test::NewRecord(cursor);
  const std::string guid = test::GetText(cursor, *record, 2);
  ASSERT_EQ(guid.size(), 38u);
  EXPECT_EQ(guid.front(), '{');
  EXPECT_EQ(guid.back(), '}');
  const std::string cut = test::GetText(cursor, *record, 1);
  EXPECT_EQ(cut.size(), 20u);
  EXPECT_EQ(cut.front(), '{');
  bool isNull = false;
  int32_t day = 0;
  cursor.GetFieldValue(3, *record, &day, isNull);
  // The stored day number is compared with the engine's own conversion of the same text; 2024 is a
  // leap year, so February 29 is a valid date.
  EXPECT_EQ(day, DateTimeToTimeStamp(SQLStrToDate("2024-02-29")).Date);
  double stamp = 0;
  cursor.GetFieldValue(4, *record, &stamp, isNull);
  // A timestamp counts milliseconds and a day has 86400000 of them, so no remainder means no time
  // of day.
  EXPECT_EQ(std::fmod(stamp, 86400000.0), 0.0) << "today at midnight";
  EXPECT_GT(stamp, 0.0);
  EXPECT_EQ(test::GetInt(cursor, *record, 5), -12);
  EXPECT_EQ(test::GetText(cursor, *record, 6), "abc");
  EXPECT_EQ(test::GetInt(cursor, *record, 7) & 0xFFFF, 1);
  double f = 0;
  cursor.GetFieldValue(8, *record, &f, isNull);
  EXPECT_EQ(f, 2.5);
  // A time is stored as milliseconds since midnight: 10:30 is 630 minutes, 37800 seconds, 37800000
  // milliseconds.
  EXPECT_EQ(test::GetInt(cursor, *record, 9), (10 * 60 + 30) * 60 * 1000);
  int64_t large = 0;
  cursor.GetFieldValue(10, *record, &large, isNull);
  EXPECT_EQ(large, 9000000000LL);
}

TEST_F(PostTest, Constraints) {
  TableDef def;
  def.Fields = {MakeField(1, "Req", kTypeString, 10), MakeField(2, "Min", kTypeString, 10),
                MakeField(3, "Range", kTypeInteger)};
  def.Fields[0].Required = 1;
  def.Fields[1].MinValue = "b";
  def.Fields[2].MinValue = "1";
  def.Fields[2].MaxValue = "10";
  TDataCursor& cursor = Create(def, "Checks");
  // A new record for each call, so that no value of a refused post carries over into the next one.
  auto post = [&](const std::string& req, const std::string& min, int32_t value) {
    std::unique_ptr<TRecord> record = test::NewRecord(cursor);
    test::SetText(cursor, *record, 1, req);
    test::SetText(cursor, *record, 2, min);
    test::SetInt(cursor, *record, 3, value);
    return CodeOf([&] { test::Append(cursor, *record); });
  };
  EXPECT_EQ(post("   ", "c", 5), 9732) << "a blank required string is NULL";
  EXPECT_EQ(post("x", "", 5), 9730) << "a NULL string is the empty text";
  EXPECT_EQ(post("x", "a", 5), 9730);
  // Both bounds belong to the range: 0 is below the minimum and 11 above the maximum, each with
  // its own code, while 10 and 1 pass further down, as does "b" for the text minimum.
  EXPECT_EQ(post("x", "c", 0), 9730);
  EXPECT_EQ(post("x", "c", 11), 9731);
  EXPECT_EQ(post("x", "c", 10), 0);
  EXPECT_EQ(post("x", "b", 1), 0);
  EXPECT_EQ(cursor.GetTotalRecordCount(), 2);
  try {
    // An untouched record breaks two rules, for Req is missing and the empty Min lies below "b".
    // The error must name Req, and the table with it.
    std::unique_ptr<TRecord> record = test::NewRecord(cursor);
    test::Append(cursor, *record);
    FAIL();
  } catch (const EVIZARAEngineError& error) {
    EXPECT_EQ(error.Context.Field, "Req");
    EXPECT_EQ(error.Context.Table, "Checks");
  }
}

// The counter goes 1, 2, then 50 by the explicit value, then 51, and stays at 51 when 7 is given.
// The next number thus always lies above the highest one used so far, until the counter wraps.
TEST_F(PostTest, AutoIncrementAndRecordIDCounters) {
  TDataCursor& cursor = Create(test::PeopleDef(), "People");
  std::unique_ptr<TRecord> a = test::AppendPerson(cursor, "a", "Ann");
  std::unique_ptr<TRecord> b = test::AppendPerson(cursor, "b", "Bob", true);
  // The append with true as its last argument leaves the new record as the cursor's current one,
  // which is what CurrentImage reads.
  EXPECT_EQ(test::GetInt(cursor, test::CurrentImage(cursor), 1), 2);
  EXPECT_EQ(cursor.GetRecordID(test::CurrentImage(cursor)), 2);
  // An explicit larger value is kept and raises the counter.
  std::unique_ptr<TRecord> c = test::NewRecord(cursor);
  test::SetInt(cursor, *c, 1, 50);
  test::SetText(cursor, *c, 2, "c");
  test::Append(cursor, *c, true);
  EXPECT_EQ(cursor.GetLastAutoIncValue(), 50);
  std::unique_ptr<TRecord> d = test::AppendPerson(cursor, "d", "Dan", true);
  EXPECT_EQ(test::GetInt(cursor, test::CurrentImage(cursor), 1), 51);
  // A smaller explicit value does not lower it.
  std::unique_ptr<TRecord> e = test::NewRecord(cursor);
  test::SetInt(cursor, *e, 1, 7);
  test::SetText(cursor, *e, 2, "e");
  test::Append(cursor, *e, true);
  EXPECT_EQ(cursor.GetLastAutoIncValue(), 51);
  EXPECT_EQ(cursor.GetPhysicalRecordCount(), 5);
  // A remote append's reply carries the cursor's state, not the caller's record.
  if (!cursor.IsRemote()) {
    // The record number is a 32-bit value at byte 1 of the record header, right after the state
    // byte.
    EXPECT_EQ(GetI32(e->Data.data() + 1), 5) << "the caller's buffer learns its record number";
  }
}

TEST_F(PostTest, CountersWrapAndKeepWorking) {
  TableDef def = test::PeopleDef();
  // One below the largest 32-bit signed value. The first append still gets 2147483647, and the
  // next one has to begin again at 1, not at a negative number or at 0.
  def.LastAutoInc = 2147483646;
  TDataCursor& cursor = Create(def, "Wrap");
  // The RecordID counter is set in the table's header, which a remote cursor reaches
  // only through the server's own posts.
  std::unique_ptr<TDataCursor> files = test::OpenOnServedFiles(cursor);
  // With no separate cursor on the files the table is local, and its own cursor can set the
  // header.
  TDataCursor& header = files ? *files : cursor;
  header.SetLastRecordID(2147483646);
  // The header must be on disk before the appends, and a separate cursor on the files is closed
  // again, so that the posts count on from the new value.
  header.FlushBuffers(true, false, true, false, false);
  if (files) files->CloseCursor(false);
  test::AppendPerson(cursor, "a", "max", true);
  EXPECT_EQ(test::GetInt(cursor, test::CurrentImage(cursor), 1), 2147483647);
  EXPECT_EQ(cursor.GetRecordID(test::CurrentImage(cursor)), 2147483647);
  test::AppendPerson(cursor, "b", "one", true);
  EXPECT_EQ(test::GetInt(cursor, test::CurrentImage(cursor), 1), 1);
  EXPECT_EQ(cursor.GetRecordID(test::CurrentImage(cursor)), 1);
  // A third append is needed because a counter that stayed at its maximum would hand out 1 once
  // more; 2 shows that the wrapped value was stored.
  test::AppendPerson(cursor, "c", "two", true);
  EXPECT_EQ(test::GetInt(cursor, test::CurrentImage(cursor), 1), 2) << "the counter followed the wrap";
  EXPECT_EQ(cursor.GetRecordID(test::CurrentImage(cursor)), 2);
  EXPECT_EQ(cursor.GetLastAutoIncValue(), 2);
}

TEST_F(PostTest, RecordHashIsTheDigestOfTheFields) {
  TDataCursor& cursor = Create(test::PeopleDef(), "People");
  test::AppendPerson(cursor, "a", "Ann", true);
  const TRecord& stored = test::CurrentImage(cursor);
  TMD5Digest expected{};
  // The digest starts behind the 25 header bytes and runs to the physical end of the record. State
  // and record number lie in that header, so they have no part in the hash.
  MD5DigestBuffer(stored.Data.data() + 25, cursor.GetPhysicalRecordSize() - 25, expected);
  EXPECT_EQ(cursor.GetRecordHash(stored), expected);
}

// The files and the counter are recorded before the refused append and compared after it. A number
// taken from the counter and not given back would show twice: in GetLastAutoIncValue, and in the
// next record getting 3 instead of 2.
TEST_F(PostTest, DuplicateUniqueKeyChangesNothing) {
  TDataCursor& cursor = Create(test::PeopleDef(), "People");
  test::AppendPerson(cursor, "a", "Ann");
  const std::vector<uint8_t> data = test::FileBytes(Folder.file("People.dat"));
  const std::vector<uint8_t> index = test::FileBytes(Folder.file("People.idx"));
  const int32_t lastAutoInc = cursor.GetLastAutoIncValue();
  std::unique_ptr<TRecord> dup = test::NewRecord(cursor);
  test::SetText(cursor, *dup, 2, "a");
  EXPECT_EQ(CodeOf([&] { test::Append(cursor, *dup); }), 9729);
  EXPECT_EQ(test::FileBytes(Folder.file("People.dat")), data);
  EXPECT_EQ(test::FileBytes(Folder.file("People.idx")), index);
  EXPECT_EQ(cursor.GetLastAutoIncValue(), lastAutoInc);
  EXPECT_EQ(cursor.GetTotalRecordCount(), 1);
  // No lock stays behind: the same cursor posts again at once.
  EXPECT_EQ(cursor.Table->LockedRecords.CountSetBits(), 0);
  test::AppendPerson(cursor, "b", "Bob", true);
  EXPECT_EQ(test::GetInt(cursor, test::CurrentImage(cursor), 1), 2);
}

// "Items": Id integer with a unique primary index, Name string(10) with a non-unique
// secondary one, and with `uniqueName` a unique one.
test::TableDef ItemsDef(bool uniqueName) {
  test::TableDef def;
  def.Fields.push_back(MakeField(1, "Id", kTypeInteger));
  def.Fields.push_back(MakeField(2, "Name", kTypeString, 10));
  // Slot 0 holds the primary index. It is selected by the empty name, yet a refused post reports
  // it as "Primary".
  def.Indexes[0] = MakeIndex("", {1}, true);
  def.Indexes[1] = MakeIndex("ByName", {2}, uniqueName);
  // Counts the indexes from slot 1 on; the primary one is not included.
  def.SecondaryCount = 1;
  return def;
}

// A refusal passes through to the caller as an exception, which RefusingIndex relies on.
void AppendItem(TDataCursor& cursor, int32_t id, const std::string& name) {
  std::unique_ptr<TRecord> record = test::NewRecord(cursor);
  test::SetInt(cursor, *record, 1, id);
  test::SetText(cursor, *record, 2, name);
  test::Append(cursor, *record);
}

// The index name that a refused append reports (empty when it was not refused).
std::string RefusingIndex(TDataCursor& cursor, int32_t id, const std::string& name) {
  try {
    AppendItem(cursor, id, name);
  } catch (const EVIZARAEngineError& error) {
    // An exception with another code also fails the test here, so a returned name stands for a
    // duplicate key.
    EXPECT_EQ(error.ErrorCode, 9729);
    return error.Context.Index;
  }
  return "";
}

// The Ids in the order of an index, and the number of records it holds.
std::vector<int32_t> IdsInOrder(TDataCursor& cursor, const std::string& index) {
  // Selecting an index changes the cursor's order, so the function goes back to the primary one at
  // the end and the caller's later calls find that order again. A missing or leftover key shows up
  // as a wrong number of Ids.
  cursor.SetIndexName(index);
  std::unique_ptr<TRecord> record = test::NewRecord(cursor);
  std::vector<int32_t> ids;
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.get()) == 0) ids.push_back(test::GetInt(cursor, *record, 1));
  cursor.SetIndexName("");
  return ids;
}

struct DuplicateAppendCase {
  const char* Name;
  bool InTransaction;
  int32_t DuplicateId;  // 3: the last key (the right edge of the index), 1: the first
};

// A class of its own because the parameters belong to the fixture type; the tests of PostTest take
// none.
class DuplicatePrimaryAppendTest : public PostTest,
                                   public ::testing::WithParamInterface<DuplicateAppendCase> {};

// A unique primary index refuses an equal key on an append, wherever it lies in the
// index and in or out of a transaction, and the refusal changes nothing: no file byte
// outside a transaction, no key in any index, no record, no lock; the next append goes
// in as if none had been tried.
TEST_P(DuplicatePrimaryAppendTest, IsRefusedAndChangesNothing) {
  const DuplicateAppendCase& c = GetParam();
  TDataCursor& cursor = Create(ItemsDef(false), "Items");
  // Started before the first append, so that all posts of the test, the refused ones included,
  // fall within the one transaction.
  if (c.InTransaction) Directory->StartTransaction(false, nullptr);
  // The names run against the Ids, so the two indexes have different orders: by Id 1, 2, 3 and by
  // name "a", "b", "c", which is 3, 1, 2.
  AppendItem(cursor, 1, "b");
  AppendItem(cursor, 2, "c");
  AppendItem(cursor, 3, "a");
  const std::vector<uint8_t> data = test::FileBytes(Folder.file("Items.dat"));
  const std::vector<uint8_t> index = test::FileBytes(Folder.file("Items.idx"));
  // The name "d" is new to the table, so the Id is the one thing that can be refused.
  EXPECT_EQ(RefusingIndex(cursor, c.DuplicateId, "d"), "Primary");
  if (!c.InTransaction) {
    EXPECT_EQ(test::FileBytes(Folder.file("Items.dat")), data);
    EXPECT_EQ(test::FileBytes(Folder.file("Items.idx")), index);
  }
  EXPECT_EQ(cursor.Table->LockedRecords.CountSetBits(), 0);
  EXPECT_EQ(cursor.GetTotalRecordCount(), 3);
  AppendItem(cursor, 4, "e");
  // Id 4 went in just now and is the last key. The check has to find it although, within a
  // transaction, it has not been committed yet.
  EXPECT_EQ(RefusingIndex(cursor, 4, "f"), "Primary");
  if (c.InTransaction) Directory->Commit(false, true, false);
  EXPECT_EQ(cursor.GetTotalRecordCount(), 4);
  EXPECT_EQ(IdsInOrder(cursor, ""), (std::vector<int32_t>{1, 2, 3, 4}));
  // The refused "d" and "f" are absent. A name key written before the refusal would give a fifth
  // entry here.
  EXPECT_EQ(IdsInOrder(cursor, "ByName"), (std::vector<int32_t>{3, 1, 2, 4}));
}

INSTANTIATE_TEST_SUITE_P(Cases, DuplicatePrimaryAppendTest,
                         ::testing::Values(DuplicateAppendCase{"LastKeyShared", false, 3},
                                           DuplicateAppendCase{"FirstKeyShared", false, 1},
                                           DuplicateAppendCase{"LastKeyInTransaction", true, 3},
                                           DuplicateAppendCase{"FirstKeyInTransaction", true, 1}),
                         [](const auto& info) { return std::string(info.param.Name); });

// With two unique indexes the primary one is checked first: a record equal in both
// is refused for the primary key, one equal only in the secondary for that.
TEST_F(PostTest, DuplicateAppendNamesTheFirstUniqueIndexItBreaks) {
  // The refusals run from (1, "a"), equal in both keys, to (2, "a") and (1, "b"), each equal in
  // one.
  TDataCursor& cursor = Create(ItemsDef(true), "Items");
  AppendItem(cursor, 1, "a");
  EXPECT_EQ(RefusingIndex(cursor, 1, "a"), "Primary");
  EXPECT_EQ(RefusingIndex(cursor, 2, "a"), "ByName");
  EXPECT_EQ(RefusingIndex(cursor, 1, "b"), "Primary");
  EXPECT_EQ(cursor.GetTotalRecordCount(), 1);
  // This append also proves that the refusals left nothing behind: had (2, "a") put its Id into
  // the primary index before the name was refused, key 2 would now be taken.
  EXPECT_EQ(RefusingIndex(cursor, 2, "b"), "");
  EXPECT_EQ(IdsInOrder(cursor, "ByName"), (std::vector<int32_t>{1, 2}));
}

// The first change aims at the code of record 2 and is refused; the second takes a free code.
// After it "a" must be free and "z" taken, which two appends test from the outside.
TEST_F(PostTest, ModifyReplacesChangedKeysAndChecksUniqueness) {
  TDataCursor& cursor = Create(test::PeopleDef(), "People");
  test::AppendPerson(cursor, "a", "Ann");
  test::AppendPerson(cursor, "b", "Bob");
  test::ReadForEdit(cursor, 1);
  std::unique_ptr<TRecord> edit = test::EditCopy(cursor);
  test::SetText(cursor, *edit, 2, "b");
  EXPECT_EQ(CodeOf([&] { cursor.ModifyRecord(*edit, true, false, false); }), 9729);
  // Read again so that the second edit starts from the stored record and not from the refused
  // copy.
  test::ReadForEdit(cursor, 1);
  edit = test::EditCopy(cursor);
  test::SetText(cursor, *edit, 2, "z");
  test::SetText(cursor, *edit, 3, "Anne");
  cursor.ModifyRecord(*edit, true, false, false);
  EXPECT_EQ(test::GetText(cursor, test::CurrentImage(cursor), 3), "Anne");
  EXPECT_EQ(cursor.GetRecordID(test::CurrentImage(cursor)), 1) << "the RecordID stays";
  // The old key is free again, the new one taken.
  test::AppendPerson(cursor, "a", "Al");
  std::unique_ptr<TRecord> dup = test::NewRecord(cursor);
  test::SetText(cursor, *dup, 2, "z");
  EXPECT_EQ(CodeOf([&] { test::Append(cursor, *dup); }), 9729);
  // The append in between used the same cursor, so record 1 has to be read again before its code
  // is checked.
  test::ReadForEdit(cursor, 1);
  EXPECT_EQ(test::GetText(cursor, test::CurrentImage(cursor), 2), "z");
}

// Changing a code means removing the old key and adding the new one. With the old key missing the
// removal fails partway through the post, which then has to take back whatever it has done so far.
TEST_F(PostTest, FailedModifyLeavesTheFilesAsTheyWere) {
  TDataCursor& cursor = Create(test::PeopleDef(), "People");
  test::AppendPerson(cursor, "a", "Ann");
  test::AppendPerson(cursor, "b", "Bob");
  // A damaged secondary index: the key of record 1 is missing. The damage is done on
  // the files, for a remote table behind the server's back.
  std::unique_ptr<TDataCursor> files = test::OpenOnServedFiles(cursor);
  TDataCursor& damager = files ? *files : cursor;
  test::ReadForEdit(damager, 1);
  std::array<uint8_t, kKeyBufferSize> key{};
  // BuildKey and DeleteExistingKey work on the selected slot, so the secondary index is selected
  // first and the primary one put back afterwards.
  damager.SelectIndexSlot(1);
  damager.BuildKey(damager.CurrentRecord->Data.data(), key.data());
  damager.DeleteExistingKey(key.data());
  damager.SelectIndexSlot(0);
  // The damage has to reach the files before their bytes are recorded, or the comparison below
  // would count it as a change made by the failed post.
  damager.FlushBuffers(true, false, true, true, false);
  if (files) files->CloseCursor(false);
  const std::vector<uint8_t> data = test::FileBytes(Folder.file("People.dat"));
  const std::vector<uint8_t> index = test::FileBytes(Folder.file("People.idx"));
  test::ReadForEdit(cursor, 1);
  std::unique_ptr<TRecord> edit = test::EditCopy(cursor);
  test::SetText(cursor, *edit, 2, "q");
  test::SetText(cursor, *edit, 3, "Changed");
  EXPECT_EQ(CodeOf([&] { cursor.ModifyRecord(*edit, true, false, false); }), 8965);
  EXPECT_EQ(test::FileBytes(Folder.file("People.dat")), data);
  EXPECT_EQ(test::FileBytes(Folder.file("People.idx")), index);
  // Nothing half-done waits in the cache for the next flush.
  test::AppendPerson(cursor, "c", "Cid");
  std::vector<uint8_t> image = test::StoredImage(cursor, 1);
  // The code text lies at 31: 25 header bytes, 5 for the ID with its null flag, and 1 for the null
  // flag of the code.
  EXPECT_STREQ(reinterpret_cast<const char*>(image.data() + 31), "a");
  EXPECT_EQ(cursor.Table->LockedRecords.CountSetBits(), 0);
}

// The cursor under test reads the record, another one changes it on disk, and the post must be
// refused. If the check compared just the RecordHash it would find the two images equal and let
// the post through.
TEST_F(PostTest, OptimisticModifySeesAChangedMemo) {
  TableDef def;
  def.Fields = {MakeField(1, "Name", kTypeString, 10),
                MakeField(2, "Notes", kTypeBlob, 0, kSubMemo)};
  TDataCursor& cursor = Create(def, "Memos");
  Session->SetLockProtocol(1);
  std::unique_ptr<TRecord> record = test::NewRecord(cursor);
  test::SetText(cursor, *record, 1, "x");
  test::Append(cursor, *record);
  test::ReadForEdit(cursor, 1);
  // Another cursor changes only the memo: its reference and stamp, which the
  // RecordHash leaves out. For a remote table that cursor works on the files.
  std::unique_ptr<TDataCursor> files = test::OpenOnServedFiles(cursor);
  // The new cursor is the last entry of Cursors, which the next line depends on.
  if (!files) NewCursor("Memos").OpenCursor();
  TDataCursor& other = files ? *files : *Cursors.back();
  TRecord* stored = nullptr;
  // GetRecordBuffer lends a buffer of the cursor; it goes back through ReleaseRecordBuffer once
  // the bytes are changed.
  other.GetRecordBuffer(1, false, 0, stored, true);
  const std::size_t at = other.GetFieldDef(2).Offset;
  // The null flag of the memo is at the field's offset and its first block number at 1, so 5 is
  // the next 32-bit value of the reference. Record 1 has no memo text, so a new value here touches
  // no other data.
  PutI32(stored->Data.data() + at + 5, 4711);
  // The bytes were changed directly in the buffer, so the flush has to be told that there is
  // something to write.
  stored->Changed = true;
  other.ReleaseRecordBuffer(stored);
  other.FlushBuffers(true, false, true, false, true);
  other.ReadUnlockTable();
  if (files) files->CloseCursor(false);
  std::unique_ptr<TRecord> edit = test::EditCopy(cursor);
  test::SetText(cursor, *edit, 1, "y");
  EXPECT_EQ(CodeOf([&] { cursor.ModifyRecord(*edit, true, false, false); }), 8708);
  // The same edit passes once the record has been read again, so the refusal came from the
  // outdated image and not from the memo value itself.
  test::ReadForEdit(cursor, 1);
  edit = test::EditCopy(cursor);
  test::SetText(cursor, *edit, 1, "y");
  EXPECT_EQ(CodeOf([&] { cursor.ModifyRecord(*edit, true, false, false); }), 0);
}

TEST_F(PostTest, MemoIsWrittenWithTheRecordAndFreedWithIt) {
  TableDef def;
  def.Fields = {MakeField(1, "Name", kTypeString, 10),
                MakeField(2, "Notes", kTypeBlob, 0, kSubMemo)};
  // A memo of 100 characters does not fit in one block of this size, so the test works with a
  // chain of blocks.
  def.BlockSize = 64;
  TDataCursor& cursor = Create(def, "Memos");
  std::unique_ptr<TRecord> record = test::NewRecord(cursor);
  test::SetText(cursor, *record, 1, "x");
  int32_t size = 0;
  // Mode 2 opens the memo for writing and mode 1, further down, for reading. OpenBlob returns the
  // current length in size. Each opening in this test is matched by a FreeBlob on the same record
  // buffer.
  cursor.OpenBlob(2, *record, 2, false, false, size, false);
  const std::string text(100, 'm');
  cursor.WriteBlob(2, *record, 0, text.data(), int32_t(text.size()), false);
  test::Append(cursor, *record);
  // Comes after the append: until then the buffer's open memo holds the text that the post has to
  // write.
  cursor.FreeBlob(2, *record, false, false);
  const std::size_t at = cursor.GetFieldDef(2).Offset;
  const std::vector<uint8_t> image = test::StoredImage(cursor, 1);
  const int32_t first = GetI32(image.data() + at + 1);
  EXPECT_GT(first, 0) << "the stored image holds the first block";
  EXPECT_EQ(image[at], 1);
  // Read back through a copy of the stored record.
  test::ReadForEdit(cursor, 1);
  std::unique_ptr<TRecord> copy = test::EditCopy(cursor);
  cursor.OpenBlob(2, *copy, 1, false, false, size, false);
  // ASSERT, because the read below asks for exactly 100 bytes.
  ASSERT_EQ(size, 100);
  std::string back(100, '\0');
  int32_t copied = 0;
  cursor.ReadBlob(2, *copy, 0, back.data(), 100, copied, false);
  EXPECT_EQ(back, text);
  cursor.FreeBlob(2, *copy, false, false);
  // Deleting the record gives its blocks back; the next memo reuses them.
  if (cursor.IsRemote()) GTEST_SKIP() << "the free-block chain is the server table's own";
  // Taken while the memo still exists, so it marks how far the blob file reaches with one memo of
  // 100 characters.
  const int32_t lastBlock = cursor.GetLastBlobBlock();
  test::ReadForEdit(cursor, 1);
  copy = test::EditCopy(cursor);
  cursor.DeleteRecord(*copy, false);
  // The head of the free chain must now be a block within the old extent, not one beyond the end.
  EXPECT_LE(cursor.GetNextFreeBlobBlock(), lastBlock);
  record = test::NewRecord(cursor);
  cursor.OpenBlob(2, *record, 2, false, false, size, false);
  cursor.WriteBlob(2, *record, 0, text.data(), int32_t(text.size()), false);
  test::Append(cursor, *record);
  cursor.FreeBlob(2, *record, false, false);
  // A second memo of the same length fits exactly into the freed blocks, so the last block number
  // must not grow.
  EXPECT_EQ(cursor.GetLastBlobBlock(), lastBlock);
}

TEST_F(PostTest, DeleteFreesTheSlotForTheNextAppend) {
  TDataCursor& cursor = Create(test::PeopleDef(), "People");
  test::AppendPerson(cursor, "a", "Ann");
  test::AppendPerson(cursor, "b", "Bob");
  test::AppendPerson(cursor, "c", "Cid");
  // Record 2 stays in between, so the freed slots are not neighbours and the file cannot simply
  // become shorter.
  for (int32_t n : {1, 3}) {
    test::ReadForEdit(cursor, n);
    std::unique_ptr<TRecord> copy = test::EditCopy(cursor);
    cursor.DeleteRecord(*copy, false);
  }
  EXPECT_EQ(cursor.GetTotalRecordCount(), 1);
  // The freed slots are reused (their free-chain links are read first), then the file
  // grows again.
  test::AppendPerson(cursor, "a", "Ann 2", true);
  const int32_t first = cursor.GetPhysicalRecordNumber();
  test::AppendPerson(cursor, "c", "Cid 2", true);
  const int32_t second = cursor.GetPhysicalRecordNumber();
  test::AppendPerson(cursor, "d", "Dan", true);
  // Which freed slot comes first is left open; the smaller number must be 1 and the larger 3. With
  // slot 2 still in use the third append then has to take a new slot, 4.
  EXPECT_EQ(std::min(first, second), 1);
  EXPECT_EQ(std::max(first, second), 3);
  EXPECT_EQ(cursor.GetPhysicalRecordNumber(), 4);
  EXPECT_EQ(cursor.GetTotalRecordCount(), 4);
  // Deleting the deleted record again fails.
  test::ReadForEdit(cursor, 2);
  std::unique_ptr<TRecord> copy = test::EditCopy(cursor);
  cursor.DeleteRecord(*copy, false);
  // The number is set by hand so that the second delete aims at the slot just freed, with the copy
  // that was valid before.
  cursor.PhysicalRecordNumber = 2;
  EXPECT_EQ(CodeOf([&] { cursor.DeleteRecord(*copy, false); }), 8708);
}

TEST_F(PostTest, DeletingARecordLockedForEditingFreesItsLock) {
  TDataCursor& cursor = Create(test::PeopleDef(), "People");
  test::AppendPerson(cursor, "a", "Ann");
  // The copy comes from the cursor's own fetches here, not from ReadForEdit, since the lock is to
  // be taken by the second fetch with true.
  std::unique_ptr<TRecord> copy = cursor.MakeRecordBuffer();
  cursor.SetToBegin();
  ASSERT_EQ(cursor.GetNextRecord(copy.get()), 0);
  // The edit's lock, as a pessimistic edit takes it.
  ASSERT_EQ(cursor.GetCurRecord(copy.get(), true), 0);
  ASSERT_TRUE(cursor.Table->IsRecordLocked(1));
  cursor.DeleteRecord(*copy, false);
  EXPECT_FALSE(cursor.Table->IsRecordLocked(1));
  // The append that reuses the freed slot takes its lock.
  test::AppendPerson(cursor, "b", "Bob", true);
  // Number 1 shows that the freed slot was used again; a lock left on it from the deleted record
  // would stand in the way of this append.
  EXPECT_EQ(cursor.GetPhysicalRecordNumber(), 1);
}

// A model beside the table: random appends, changes and deletes with a small set of
// unique codes, so that key violations happen often; after every step the stored
// records must be the model's.
TEST_F(PostTest, RandomPostsAgreeWithAModel) {
  TDataCursor& cursor = Create(test::PeopleDef(), "Model");
  std::map<int32_t, std::pair<std::string, std::string>> model;  // record number -> code, name
  // A fixed seed gives the same sequence in each run, so a step number in a failure message leads
  // back to the same posts.
  std::mt19937 random(7);
  // Record numbers begin at 1, so 0 as the exception excludes none. A change passes its own
  // number, because a record that keeps its code does not collide with itself.
  auto codeTaken = [&](const std::string& code, int32_t except) {
    for (const auto& [n, row] : model) {
      if (n != except && row.first == code) return true;
    }
    return false;
  };
  for (int step = 0; step < 400; ++step) {
    // 40 codes over 400 steps make collisions common. The name carries the step number, so a
    // stored name tells which step wrote it last.
    const std::string code = test::Numbered("c", random() % 40);
    const std::string name = test::Numbered("n", step);
    const int what = int(random() % 3);
    // With an empty model there is nothing to change or delete, so the step becomes an append
    // whatever was drawn.
    if (what == 0 || model.empty()) {
      std::unique_ptr<TRecord> record = test::NewRecord(cursor);
      test::SetText(cursor, *record, 2, code);
      test::SetText(cursor, *record, 3, name);
      const uint16_t result = CodeOf([&] { test::Append(cursor, *record, true); });
      if (codeTaken(code, 0)) {
        ASSERT_EQ(result, 9729) << step;
      } else {
        ASSERT_EQ(result, 0) << step;
        // The record number is taken from the cursor because an append may reuse the slot of a
        // deleted record and then does not get the highest number. A refused append leaves the
        // model alone.
        model[cursor.GetPhysicalRecordNumber()] = {code, name};
      }
    } else {
      auto it = model.begin();
      std::advance(it, random() % model.size());
      const int32_t n = it->first;
      test::ReadForEdit(cursor, n);
      std::unique_ptr<TRecord> edit = test::EditCopy(cursor);
      if (what == 1) {
        test::SetText(cursor, *edit, 2, code);
        test::SetText(cursor, *edit, 3, name);
        const uint16_t result = CodeOf([&] { cursor.ModifyRecord(*edit, true, false, false); });
        if (codeTaken(code, n)) {
          ASSERT_EQ(result, 9729) << step;
        } else {
          ASSERT_EQ(result, 0) << step;
          // Same record number, new contents: a change does not move the record to another slot.
          it->second = {code, name};
        }
      } else {
        ASSERT_EQ(CodeOf([&] { cursor.DeleteRecord(*edit, false); }), 0) << step;
        model.erase(it);
      }
    }
    ASSERT_EQ(cursor.GetTotalRecordCount(), int32_t(model.size())) << step;
  }
  // Runs over the physical slots, deleted ones included, so a record the model does not know must
  // be marked as deleted and cannot stay behind unnoticed.
  for (int32_t n = 1; n <= cursor.GetPhysicalRecordCount(); ++n) {
    const std::vector<uint8_t> image = test::StoredImage(cursor, n);
    const auto it = model.find(n);
    if (it == model.end()) {
      EXPECT_EQ(image[0], kRecordStateDeleted) << n;
      continue;
    }
    EXPECT_STREQ(reinterpret_cast<const char*>(image.data() + 31), it->second.first.c_str());
    // The name text begins 12 bytes after the code text: 11 bytes of code data and the null flag
    // of the name.
    EXPECT_STREQ(reinterpret_cast<const char*>(image.data() + 31 + 12),
                 it->second.second.c_str());
  }
  // The table opens again with consistent headers.
  cursor.CloseCursor(false);
  // Destroys the cursors, so `cursor` must not be used from here on.
  Cursors.clear();
  TDataCursor& again = NewCursor("Model");
  again.OpenCursor();
  EXPECT_EQ(again.GetTotalRecordCount(), int32_t(model.size()));
}

TEST_F(PostTest, TriggersAndTheRecordErrorEvent) {
  TDataCursor& cursor = Create(test::PeopleDef(), "People");
  std::vector<int32_t> kinds;
  DataEngine()->SetOnTrigger([&](int32_t kind, TEngineSession*, TDataDirectory*, TDataCursor*,
                                 int32_t, uint8_t*, uint8_t*) { kinds.push_back(kind); });
  int errors = 0;
  // The handler captures this variable by reference, so each new value decides how the next
  // failure is answered.
  int32_t answer = kRecordActionRetry;
  DataEngine()->SetOnRecordError([&](int32_t kind, TEngineSession*, TDataDirectory*, TDataCursor* c,
                                     int32_t, uint8_t* record, const std::exception&,
                                     int32_t& action) {
    ++errors;
    EXPECT_EQ(kind, kRecordErrorInsert);
    // Correct the record and try again. The code field lies after the 4-byte ID and the
    // null flags: its text starts at 25 + 5 + 1.
    (void)c;
    // The 6 bytes take in the closing zero. The null flag before the text is already 1 from the
    // SetText on the record.
    std::memcpy(record + 31, "fixed", 6);
    action = answer;
  });
  test::AppendPerson(cursor, "a", "Ann");
  EXPECT_EQ(kinds, (std::vector<int32_t>{0, 1}));
  kinds.clear();
  std::unique_ptr<TRecord> dup = test::NewRecord(cursor);
  test::SetText(cursor, *dup, 2, "a");
  cursor.AppendRecord(*dup, true, true, false, false, false);
  EXPECT_EQ(errors, 1);
  // The first 0 belongs to the attempt with "a", which fails before its after trigger. The retry
  // with "fixed" then adds 0 and 1.
  EXPECT_EQ(kinds, (std::vector<int32_t>{0, 0, 1})) << "a retry starts with the before trigger";
  EXPECT_EQ(test::GetText(cursor, test::CurrentImage(cursor), 2), "fixed");
  // From here a correction no longer helps: both "a" and "fixed" are stored, so the record is a
  // duplicate with either text. That is why the last two appends of this test get 9729.
  answer = kRecordActionAbort;
  std::unique_ptr<TRecord> again = test::NewRecord(cursor);
  test::SetText(cursor, *again, 2, "a");
  EXPECT_EQ(CodeOf([&] { test::Append(cursor, *again); }), 0) << "a silent abort";
  answer = kRecordActionFail;
  EXPECT_EQ(CodeOf([&] { test::Append(cursor, *again); }), 9729);
  // The setting of the engine's own internal cursors: the wire has no place for it.
  if (cursor.IsRemote()) GTEST_SKIP() << "a remote cursor's posts run the server's triggers";
  cursor.NoTriggers = true;
  errors = 0;
  EXPECT_EQ(CodeOf([&] { test::Append(cursor, *again); }), 9729);
  EXPECT_EQ(errors, 0) << "no events without triggers";
}

// An after-insert or after-update trigger that fails reaches the record-error event
// like any other failure: its answer decides between raising and a silent abort.
TEST_F(PostTest, AfterTriggersThatFailTakeTheRecordErrorPath) {
  TDataCursor& cursor = Create(test::PeopleDef(), "People");
  // No trigger has kind -1, so with this value the handler lets all posts pass.
  int32_t failing = -1;
  DataEngine()->SetOnTrigger([&](int32_t kind, TEngineSession*, TDataDirectory*, TDataCursor*,
                                 int32_t, uint8_t*, uint8_t*) {
    if (kind == failing) RaiseError(VIZARA_RECLOCKFAILED);
  });
  std::vector<int32_t> kinds;
  int32_t answer = kRecordActionFail;
  DataEngine()->SetOnRecordError([&](int32_t kind, TEngineSession*, TDataDirectory*, TDataCursor*,
                                     int32_t, uint8_t*, const std::exception&, int32_t& action) {
    kinds.push_back(kind);
    action = answer;
  });
  struct Case {
    int32_t Trigger;
    int32_t Answer;
    uint16_t Raised;
  };
  const Case cases[] = {
      {kTriggerAfterInsert, kRecordActionFail, VIZARA_RECLOCKFAILED},
      {kTriggerAfterInsert, kRecordActionAbort, 0},
      {kTriggerAfterUpdate, kRecordActionFail, VIZARA_RECLOCKFAILED},
      {kTriggerAfterUpdate, kRecordActionAbort, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    kinds.clear();
    answer = c.Answer;
    // Switched off while the record is prepared. In the update cases an append has to succeed
    // first, and the failure is switched on just before the post under test.
    failing = -1;
    std::unique_ptr<TRecord> record = test::NewRecord(cursor);
    // A new code for each case, "k" with a rising number, keeps a duplicate key from causing the
    // failure in place of the trigger.
    test::SetText(cursor, *record, 2, test::Numbered("k", n++));
    if (c.Trigger == kTriggerAfterInsert) {
      failing = c.Trigger;
      EXPECT_EQ(CodeOf([&] { test::Append(cursor, *record); }), c.Raised);
      // One event, of the kind that fits the post; an update reports kRecordErrorUpdate in the
      // other branch.
      EXPECT_EQ(kinds, std::vector<int32_t>{kRecordErrorInsert});
    } else {
      test::Append(cursor, *record, true);
      test::ReadForEdit(cursor, cursor.GetPhysicalRecordNumber());
      std::unique_ptr<TRecord> edit = test::EditCopy(cursor);
      test::SetText(cursor, *edit, 3, "changed");
      failing = c.Trigger;
      EXPECT_EQ(CodeOf([&] { cursor.ModifyRecord(*edit, true, false, false); }), c.Raised);
      EXPECT_EQ(kinds, std::vector<int32_t>{kRecordErrorUpdate});
    }
  }
}

// The table is empty and the record was never stored, so 11013 for the change and the delete shows
// that the read-only check comes before the search for a record.
TEST_F(PostTest, ReadOnlyCursorCannotPost) {
  TDataCursor& cursor = Create(test::PeopleDef(), "People");
  std::unique_ptr<TRecord> record = test::NewRecord(cursor);
  cursor.ReadOnly = true;
  EXPECT_EQ(CodeOf([&] { test::Append(cursor, *record); }), 11013);
  EXPECT_EQ(CodeOf([&] { cursor.ModifyRecord(*record, true, false, false); }), 11013);
  EXPECT_EQ(CodeOf([&] { cursor.DeleteRecord(*record, false); }), 11013);
}

TEST_F(PostTest, ExclusiveTableWritesAtCloseAndTableSize) {
  TDataCursor& cursor = Create(test::PeopleDef(), "People", true);
  const int64_t before = cursor.TableSize();
  test::AppendPerson(cursor, "a", "Ann");
  test::AppendPerson(cursor, "b", "Bob");
  // The close has to come first: it writes what the exclusive cursor still holds, and it gives the
  // table free for the second cursor to open.
  cursor.CloseCursor(false);
  EXPECT_EQ(cursor.TableSize(), 0) << "a closed cursor";
  TDataCursor& reader = NewCursor("People");
  reader.OpenCursor();
  EXPECT_EQ(reader.GetTotalRecordCount(), 2);
  // Compared with the size of the empty table, so the two records must have reached the files.
  EXPECT_GT(reader.TableSize(), before);
}

}  // namespace
}  // namespace vizara
