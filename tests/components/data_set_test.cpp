// Table data sets over the engine cursor: every field type through the framework's
// fields, several data sets on one table, navigation results, bookmarks, record
// counts, editing, cancelling and deleting, and the indexes checked after the writes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "components/blob_stream.h"
#include "engine/core/error_codes.h"
#include "platform/classes/stream.h"
#include "platform/rtl/date_time.h"
#include "tests/components/data_set_fixture.h"
#include "tests/support/numbered.h"

namespace vizara::components {
namespace {

// Tests append rows through one data set, then read them back through the same data set or a
// second one opened on the same table, so a value must survive the trip through storage and not
// just sit in a record buffer. AppendAnn and ExpectAnn are a pair built on the shared constants
// and PhotoBytes: the first writes a full row, the second checks the current record against it.
// The tests that end in VerifyTable close their data sets first. Each test makes its own rows, and
// the exact counts and IDs rely on the table starting empty.
const char* const kVacationKey = "{EBB39B33-6FF4-4E93-A8F4-D3C66AE7DD7B}";

const fw::TDateTime kBorn = fw::EncodeDate(1980, 5, 17);
// A TDateTime counts days, so a time alone is a fraction: 7:30:15 is 27015 of 86400 seconds, about
// 0.3127.
const fw::TDateTime kAlarm = fw::EncodeTime(7, 30, 15, 0);
// A leap day two seconds before midnight, so an error in either the date or the time part would
// easily tip it into another day.
const fw::TDateTime kStamp = fw::EncodeDate(2024, 2, 29) + fw::EncodeTime(23, 59, 58, 0);

// The product is cut to a byte, so values wrap: i = 36 gives 255 and i = 37 gives 262, stored as
// 6. The bytes repeat only after 256 steps, which makes a shifted or truncated blob compare
// unequal.
std::vector<uint8_t> PhotoBytes() {
  std::vector<uint8_t> bytes(5000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + 3);
  return bytes;
}

// Needs an open table and leaves it browsing on the new row. ID is the one field not set, as the
// table numbers it itself. A value changed here must be changed in ExpectAnn too.
void AppendAnn(fw::TDataSet& table) {
  table.Append();
  table.FieldByName("Name")->SetAsString("Ann");
  table.FieldByName("Age")->SetAsInteger(41);
  table.FieldByName("Salary")->SetAsFloat(1234.5);
  table.FieldByName("Active")->SetAsBoolean(true);
  table.FieldByName("Born")->SetAsDateTime(kBorn);
  table.FieldByName("Alarm")->SetAsDateTime(kAlarm);
  table.FieldByName("Stamp")->SetAsDateTime(kStamp);
  table.FieldByName("Key")->SetAsString(kVacationKey);
  // 3004 characters, long enough that a memo cut short would lose the " end" marker.
  table.FieldByName("Notes")->SetAsString(std::string(3000, 'n') + " end");
  fw::TMemoryStream photo;
  const std::vector<uint8_t> bytes = PhotoBytes();
  photo.Write(bytes.data(), int32_t(bytes.size()));
  // Write leaves the position behind the last byte; the rewind puts the load at the first one.
  photo.SetPosition(0);
  // LoadFromStream belongs to TBlobField while FieldByName gives a plain TField. The cast is
  // unchecked and relies on Photo being a blob field.
  static_cast<fw::TBlobField*>(table.FieldByName("Photo"))->LoadFromStream(photo);
  table.FieldByName("Small")->SetAsInteger(-5);
  table.Post();
}

// Checks the current record only, so the caller has to position the table first.
void ExpectAnn(fw::TDataSet& table) {
  EXPECT_EQ(table.FieldByName("Name")->AsString(), "Ann");
  EXPECT_EQ(table.FieldByName("Age")->AsInteger(), 41);
  EXPECT_DOUBLE_EQ(table.FieldByName("Salary")->AsFloat(), 1234.5);
  EXPECT_TRUE(table.FieldByName("Active")->AsBoolean());
  EXPECT_DOUBLE_EQ(table.FieldByName("Born")->AsDateTime(), kBorn);
  // Times are fractions that may be rounded in storage. The tolerance of 1e-9 day is about 0.09
  // milliseconds, so an error of one millisecond (about 1.2e-8) still fails. Born is a whole
  // number of days and is compared without this slack.
  EXPECT_NEAR(table.FieldByName("Alarm")->AsDateTime(), kAlarm, 1e-9);
  EXPECT_NEAR(table.FieldByName("Stamp")->AsDateTime(), kStamp, 1e-9);
  EXPECT_EQ(table.FieldByName("Key")->AsString(), kVacationKey);
  EXPECT_EQ(table.FieldByName("Notes")->AsString(), std::string(3000, 'n') + " end");
  EXPECT_EQ(table.FieldByName("Photo")->AsBytes(), PhotoBytes());
  EXPECT_EQ(table.FieldByName("Small")->AsInteger(), -5);
}

using DataSetCoreTest = DataSetTest;

TEST_F(DataSetCoreTest, EveryFieldTypeGoesInAndComesBack) {
  auto writer = Table();
  writer->Open();
  EXPECT_TRUE(writer->IsEmpty());
  EXPECT_TRUE(writer->Bof());
  EXPECT_TRUE(writer->Eof());
  EXPECT_EQ(writer->RecordCount(), 0);
  // An ASSERT, because the lookups by name below make no sense on a table of another shape.
  ASSERT_EQ(writer->FieldCount(), 12);
  EXPECT_EQ(writer->FieldByName("ID")->DataType(), fw::ftAutoInc);
  EXPECT_EQ(writer->FieldByName("Key")->DataType(), fw::ftGuid);
  EXPECT_EQ(writer->FieldByName("Notes")->DataType(), fw::ftMemo);
  EXPECT_EQ(writer->FieldByName("Photo")->DataType(), fw::ftGraphic);
  AppendAnn(*writer);
  EXPECT_EQ(writer->State(), fw::dsBrowse);
  EXPECT_EQ(writer->FieldByName("ID")->AsInteger(), 1);
  ExpectAnn(*writer);
  writer->Append();
  writer->FieldByName("Name")->SetAsString("Bob");
  writer->Post();
  EXPECT_EQ(writer->RecordCount(), 2);

  // A second data set on the same table reads both, NULLs as NULLs.
  auto reader = Table();
  reader->Open();
  EXPECT_EQ(reader->RecordCount(), 2);
  ExpectAnn(*reader);
  reader->Next();
  EXPECT_EQ(reader->FieldByName("Name")->AsString(), "Bob");
  EXPECT_EQ(reader->FieldByName("ID")->AsInteger(), 2);
  // These ten plus Name and ID make up the twelve fields; Bob's row set nothing but Name.
  for (const char* name : {"Age", "Salary", "Active", "Born", "Alarm", "Stamp", "Key", "Notes",
                           "Photo", "Small"}) {
    EXPECT_TRUE(reader->FieldByName(name)->IsNull()) << name;
  }
  EXPECT_EQ(reader->FieldByName("Notes")->AsString(), "");
  EXPECT_TRUE(reader->FieldByName("Born")->AsVariant().IsNull());
  // Standing on the last row is not yet Eof: it takes this further Next, which finds no record.
  reader->Next();
  EXPECT_TRUE(reader->Eof());
  reader->Close();
  writer->Close();
  EXPECT_TRUE(VerifyTable());
}

TEST_F(DataSetCoreTest, EditCancelAndDeleteKeepEveryIndexRight) {
  auto table = Table();
  table->Open();
  AppendAnn(*table);
  for (int i = 0; i < 30; ++i) {
    table->Append();
    // The numbers fall from 100 to 71 while rows are added, so name order runs against insertion
    // order and the indexes cannot be right by accident.
    table->FieldByName("Name")->SetAsString(test::Numbered("P", 100 - i));
    table->FieldByName("Age")->SetAsInteger(i % 7);
    table->FieldByName("Notes")->SetAsString("note " + std::to_string(i));
    table->Post();
  }
  auto other = Table();
  // Set before Open, so the data set starts out in age order and its first row is one of age 0.
  other->IndexName = "ByAge";
  other->Open();
  EXPECT_EQ(other->RecordCount(), 31);
  EXPECT_EQ(other->FieldByName("Age")->AsInteger(), 0);

  // Edit through one data set, seen by the other after a refresh.
  table->First();
  table->Edit();
  table->FieldByName("Age")->SetAsInteger(99);
  table->FieldByName("Notes")->SetAsString("changed");
  // During an edit the stored value stays readable beside the new one: 41 is still there after 99
  // was assigned.
  EXPECT_EQ(table->FieldByName("Age")->OldValue().AsInteger(), 41);
  table->Post();
  other->Refresh();
  // Ann's new age of 99 beats the 0 to 6 of the others, so her row must have moved to the end of
  // ByAge.
  other->Last();
  EXPECT_EQ(other->FieldByName("Age")->AsInteger(), 99);
  EXPECT_EQ(other->FieldByName("Notes")->AsString(), "changed");
  EXPECT_EQ(other->FieldByName("Name")->AsString(), "Ann");

  // A cancelled edit leaves the stored values, memo included.
  table->First();
  table->Edit();
  table->FieldByName("Age")->SetAsInteger(5);
  table->FieldByName("Notes")->SetAsString("never stored");
  table->Cancel();
  EXPECT_EQ(table->FieldByName("Age")->AsInteger(), 99);
  EXPECT_EQ(table->FieldByName("Notes")->AsString(), "changed");

  // Deletes through the secondary-index data set.
  other->First();
  int deleted = 0;
  // No Next in the loop: a delete leaves the cursor on the following row. Ages are i % 7, so i =
  // 0, 7, 14, 21 and 28 have age 0, five rows, and the loop stops at the first age 1. The Eof
  // check comes first to keep the age from being read past the end.
  while (!other->Eof() && other->FieldByName("Age")->AsInteger() == 0) {
    other->Delete();
    ++deleted;
  }
  EXPECT_EQ(deleted, 5);
  // 31 rows less the 5 deleted.
  EXPECT_EQ(other->RecordCount(), 26);
  table->Refresh();
  EXPECT_EQ(table->RecordCount(), 26);
  int seen = 0;
  // Walks the rows as well, since a stored count could be right while the index still led to
  // deleted records.
  for (table->First(); !table->Eof(); table->Next()) ++seen;
  EXPECT_EQ(seen, 26);
  table->Close();
  other->Close();
  EXPECT_TRUE(VerifyTable());
}

TEST_F(DataSetCoreTest, ManyMemoPostsLeaveNoBlobOpen) {
  // More posts than a cursor may hold open BLOBs: every post and cancel gives its back.
  auto table = Table();
  table->Open();
  for (int i = 0; i < 150; ++i) {
    table->Append();
    table->FieldByName("Name")->SetAsString(test::Numbered("M", i));
    table->FieldByName("Notes")->SetAsString("memo " + std::to_string(i));
    // Cancels i = 0, 3, ... 147, which is 50 of the 150, and leaves 100 posted rows. Both ways out
    // of an insert are thus taken many times on one cursor.
    if (i % 3 == 0) {
      table->Cancel();
    } else {
      table->Post();
    }
  }
  EXPECT_EQ(table->RecordCount(), 100);
  EXPECT_TRUE(table->Handle()->OpenBlobs.empty());
  for (table->First(); !table->Eof(); table->Next()) {
    table->Edit();
    // Reads the old memo and writes the new one within the same edit, so both uses of the blob
    // have to be released by the Post.
    table->FieldByName("Notes")->SetAsString(table->FieldByName("Notes")->AsString() + "!");
    table->Post();
  }
  EXPECT_TRUE(table->Handle()->OpenBlobs.empty());
  table->First();
  EXPECT_EQ(table->FieldByName("Notes")->AsString().back(), '!');
  table->Close();
  EXPECT_TRUE(VerifyTable());
}

TEST_F(DataSetCoreTest, NavigationEndsAreResultsNotErrors) {
  auto table = Table();
  table->Open();
  for (const char* name : {"a", "b", "c"}) {
    table->Append();
    table->FieldByName("Name")->SetAsString(name);
    table->Post();
  }
  table->First();
  EXPECT_TRUE(table->Bof());
  // Moving before the first row does not throw; it sets Bof and stays on "a".
  table->Prior();
  EXPECT_TRUE(table->Bof());
  EXPECT_EQ(table->FieldByName("Name")->AsString(), "a");
  EXPECT_EQ(table->RecNo(), 1);
  table->Last();
  EXPECT_TRUE(table->Eof());
  table->Next();
  EXPECT_TRUE(table->Eof());
  EXPECT_EQ(table->FieldByName("Name")->AsString(), "c");
  EXPECT_EQ(table->RecNo(), 3);
  table->SetRecNo(2);
  EXPECT_EQ(table->FieldByName("Name")->AsString(), "b");
  // Returns the distance really moved: from row 2 only one step back is possible, so -5 yields -1.
  EXPECT_EQ(table->MoveBy(-5), -1);

  // The last record deleted by another data set: reading the current record is the
  // error result, raised only when checking is asked for.
  auto other = Table();
  other->Open();
  while (!other->IsEmpty()) other->Delete();
  TRecordBuffer buffer = table->TempBuffer();
  // The false asks for a result code instead of an exception. This cursor still stands on a row
  // that the other data set has deleted.
  const fw::TGetResult quiet = table->GetRecord(buffer, fw::gmCurrent, false);
  // Any result but grOK will do here; the exception is expected only when the quiet call reported
  // grError.
  EXPECT_NE(quiet, fw::grOK);
  if (quiet == fw::grError) {
    EXPECT_THROW(table->GetRecord(buffer, fw::gmCurrent, true), EVIZARAEngineError);
  }
  // First positions the cursor anew, and only then does this data set find out that the table is
  // empty.
  table->First();
  EXPECT_TRUE(table->IsEmpty());
}

TEST_F(DataSetCoreTest, BookmarksCompareAndReturn) {
  auto table = Table();
  table->IndexName = "ByName";
  table->Open();
  // Added out of order, so that ByName (a, b, c, d) differs from the order of insertion.
  for (const char* name : {"d", "b", "a", "c"}) {
    table->Append();
    table->FieldByName("Name")->SetAsString(name);
    table->Post();
  }
  table->First();
  table->Next();
  // One step from "a", so this marks "b"; the next one marks "c". Comparison follows the index
  // order, not the order in which the rows were added.
  const fw::TBookmark b = table->GetBookmark();
  table->Next();
  const fw::TBookmark c = table->GetBookmark();
  EXPECT_EQ(table->CompareBookmarks(nullptr, nullptr), 0);
  // Null is a legal argument: two nulls are equal, and a null on the left gives 1, on the right
  // -1.
  EXPECT_EQ(table->CompareBookmarks(nullptr, c.data()), 1);
  EXPECT_EQ(table->CompareBookmarks(c.data(), nullptr), -1);
  EXPECT_EQ(table->CompareBookmarks(b.data(), c.data()), -1);
  EXPECT_EQ(table->CompareBookmarks(c.data(), b.data()), 1);
  EXPECT_EQ(table->CompareBookmarks(b.data(), b.data()), 0);
  table->Last();
  table->GotoBookmark(b);
  EXPECT_EQ(table->FieldByName("Name")->AsString(), "b");
  EXPECT_TRUE(table->BookmarkValid(c.data()));
}

TEST_F(DataSetCoreTest, RecordCountFollowsFilterRecordCounts) {
  auto table = Table();
  table->Open();
  for (int i = 0; i < 10; ++i) {
    table->Append();
    table->FieldByName("Age")->SetAsInteger(i);
    table->Post();
  }
  // Ages run from 0 to 9, so the filter keeps 0, 1, 2 and 3: four rows of ten.
  TFilter* filter = table->Handle()->AddFilter(nullptr, "Age < 4", nullptr, true, nullptr, true,
                                              false, false, false);
  table->Handle()->ActivateFilter(filter);
  // The switch sits on the engine, not on the data set. With it on, RecordCount gives the filtered
  // number and the data set stops being sequenced; with it off, the count is the whole table's
  // although the filter stays active.
  Engine()->FilterRecordCounts = true;
  EXPECT_EQ(table->RecordCount(), 4);
  EXPECT_FALSE(table->IsSequenced());
  Engine()->FilterRecordCounts = false;
  EXPECT_EQ(table->RecordCount(), 10);
  EXPECT_TRUE(table->IsSequenced());
  EXPECT_EQ(table->GetFilteredRecordCount(), 4);
  table->Handle()->DeactivateFilter(filter);
  EXPECT_EQ(table->RecordCount(), 10);
  // Put back to true, as the setting reaches beyond this table.
  Engine()->FilterRecordCounts = true;
}

TEST_F(DataSetCoreTest, CalculatedFieldsAndDefinitionsFromAClosedTable) {
  auto table = Table();
  // Reads the definitions without opening the table. The database is held just for the call, which
  // is why no database and no reasons remain afterwards.
  table->FieldDefs().Update();
  ASSERT_EQ(table->FieldDefs().Count(), 12);
  EXPECT_EQ(table->Database(), nullptr);
  EXPECT_EQ(table->Reasons(), 0);
  // Once a data set has fields of its own, opening it creates no automatic ones. Every stored
  // field therefore has to be made here, or only NextAge would exist.
  for (int i = 0; i < table->FieldDefs().Count(); ++i) table->FieldDefs().Items(i)->CreateField(table.get());
  // Owned by the table, which frees it; there is no delete to add.
  auto* next = new fw::TIntegerField(table.get());
  next->SetFieldName("NextAge");
  next->SetFieldKind(fw::fkCalculated);
  next->SetDataSet(table.get());
  table->OnCalcFields = [](fw::TDataSet* dataSet) {
    fw::TField* age = dataSet->FieldByName("Age");
    // Without a value in Age nothing is assigned, and NextAge stays NULL instead of becoming 1.
    if (!age->IsNull()) dataSet->FieldByName("NextAge")->SetAsInteger(age->AsInteger() + 1);
  };
  table->Open();
  table->Append();
  table->FieldByName("Age")->SetAsInteger(30);
  // Calculated already during the insert, before the Post.
  EXPECT_EQ(table->FieldByName("NextAge")->AsInteger(), 31);
  table->Post();
  table->Append();
  table->FieldByName("Name")->SetAsString("no age");
  table->Post();
  table->First();
  EXPECT_EQ(table->FieldByName("NextAge")->AsInteger(), 31);
  table->Next();
  EXPECT_TRUE(table->FieldByName("NextAge")->IsNull());
  table->Close();
  // The twelve stored fields and NextAge outlive the Close, because they were created by hand and
  // not by Open.
  EXPECT_EQ(table->FieldCount(), 13);
}

TEST_F(DataSetCoreTest, RefusedChangesAndMissingHandle) {
  // The base class used directly has no table to make a handle for, so Open fails and must leave
  // it inactive.
  TVIZARADataSet bare(nullptr);
  EXPECT_EQ(MessageOf([&] { bare.Open(); }), "Error creating table handle");
  EXPECT_FALSE(bare.Active());

  auto table = Table();
  table->Open();
  AppendAnn(*table);
  EXPECT_EQ(MessageOf([&] { table->FieldByName("Age")->SetAsInteger(1); }),
            "Table is not in edit or insert mode");
  table->Edit();
  EXPECT_EQ(MessageOf([&] {
              // Old values are refused even in edit mode, where setting Age itself would be
              // allowed.
              table->SetStateFieldValue(fw::dsOldValue, table->FieldByName("Age"), Variant(1));
            }),
            "Field 'Age' cannot be modified");
  table->FieldByName("Age")->ReadOnly = true;
  EXPECT_EQ(MessageOf([&] { table->FieldByName("Age")->SetAsInteger(1); }),
            "Field 'Age' cannot be modified");
  table->Cancel();

  // A read-only open refuses changes.
  auto reader = Table();
  reader->ReadOnlyOpen = true;
  reader->Open();
  EXPECT_FALSE(reader->CanModify());
  EXPECT_THROW(reader->Edit(), EDatabaseError);
}

TEST_F(DataSetCoreTest, AFailedPostKeepsTheRecordForAnotherTry) {
  auto table = Table("Codes");
  table->Open();
  table->Append();
  table->FieldByName("Code")->SetAsString("A");
  table->FieldByName("Notes")->SetAsString("first");
  table->Post();
  table->Append();
  table->FieldByName("Code")->SetAsString("A");
  table->FieldByName("Notes")->SetAsString("second");
  // The second "A" collides with the first. The failed Post must leave the insert pending with its
  // memo, so that changing Code alone is enough to post it.
  EXPECT_THROW(table->Post(), EVIZARAEngineError);
  EXPECT_EQ(table->State(), fw::dsInsert);
  EXPECT_EQ(table->FieldByName("Notes")->AsString(), "second");
  table->FieldByName("Code")->SetAsString("B");
  table->Post();
  EXPECT_EQ(table->RecordCount(), 2);

  // The same for an edit, then a cancel.
  table->First();
  table->Edit();
  // Now the edit collides with the row just stored as "B".
  table->FieldByName("Code")->SetAsString("B");
  table->FieldByName("Notes")->SetAsString("changed");
  EXPECT_THROW(table->Post(), EVIZARAEngineError);
  EXPECT_EQ(table->State(), fw::dsEdit);
  table->Cancel();
  EXPECT_EQ(table->FieldByName("Code")->AsString(), "A");
  EXPECT_EQ(table->FieldByName("Notes")->AsString(), "first");
  // Neither the failed posts nor the cancel may leave a memo open on the cursor.
  EXPECT_TRUE(table->Handle()->OpenBlobs.empty());
  table->Last();
  EXPECT_EQ(table->FieldByName("Notes")->AsString(), "second");
  table->Close();
  EXPECT_TRUE(VerifyTable("Codes"));
}

}  // namespace
}  // namespace vizara::components
