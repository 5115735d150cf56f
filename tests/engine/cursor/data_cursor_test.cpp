/*
 * Drives one table cursor directly through naming, opening, closing, callbacks, field definitions,
 * change counters, buffered replies and the index path. Tests that need a table first write its
 * files with CreateTableFiles, then name a cursor and open it, since the name is fixed while the
 * cursor is open. The fixture supplies the session, the directory and the folder, and errors are
 * mostly compared by code through ErrorCodeOf, where 0 means nothing was thrown. Tests that look
 * at local buffers, counters or lock files skip themselves when the directory is remote.
 */
#include "engine/cursor/data_cursor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "engine/core/error_codes.h"
#include "platform/byte_codec.h"
#include "tests/engine/cursor/cursor_fixture.h"

namespace vizara::test {
namespace {

using DataCursorTest = CursorFixture;

// A name too long for a table of its own is refused, never cut into another table's.
TEST_F(DataCursorTest, NameLosesPathAndExtensionAndIsNeverCut) {
  // Folder and extension are both stripped, so a full path to Customer.dat names the table
  // Customer.
  TDataCursor& cursor = NewCursor(Folder.str() + "Customer.dat");
  EXPECT_EQ(cursor.TableName, "Customer");
  cursor.SetTableName(std::string(60, 'x'));
  EXPECT_EQ(cursor.TableName, std::string(60, 'x'));
  EXPECT_EQ(cursor.GetDisplayName(), std::string(60, 'x'));
  // The refusal has to come before the name is stored: after the failed call the cursor still
  // carries the 60-character name.
  EXPECT_EQ(ErrorCodeOf([&] { cursor.SetTableName(std::string(80, 'x')); }), VIZARA_OSENOENT);
  EXPECT_EQ(cursor.TableName, std::string(60, 'x'));
  cursor.SetDisplayName("Kunden");
  EXPECT_EQ(cursor.GetDisplayName(), "Kunden");
}

// The names an error carries follow the cursor's names as they change.
TEST_F(DataCursorTest, ErrorNamesFollowTheCursorsNames) {
  TDataCursor& cursor = NewCursor("Customer");
  EXPECT_EQ(cursor.Context().Table, "Customer");
  EXPECT_EQ(cursor.Context().Database, cursor.GetDatabaseDisplayName());
  cursor.SetDisplayName("Shown");
  EXPECT_EQ(cursor.Context().Table, "Shown");
  // An empty display name means there is none, so the error context falls back to the table name.
  cursor.SetDisplayName("");
  EXPECT_EQ(cursor.Context().Table, "Customer");
  // With no display name in the way, a new table name must reach the error context at once, not at
  // the next open.
  cursor.SetTableName("Other");
  EXPECT_EQ(cursor.Context().Table, "Other");
  EXPECT_EQ(cursor.Context().Database, cursor.GetDatabaseDisplayName());
}

// Goes through a whole life of a cursor: open, open again, close, close again, reopen. What the
// open fills in (definitions, record buffers, index page, flags) the close must take back, or the
// reopen would start from stale state.
TEST_F(DataCursorTest, OpensAndClosesATableOfTheFileLayer) {
  if (Directory->IsRemote())
    GTEST_SKIP() << "reads the local cursor's record buffers, index page and folder path";
  CreateTableFiles(*Directory, "Customer");
  TDataCursor& cursor = NewCursor("Customer");
  cursor.OpenCursor();
  ASSERT_TRUE(cursor.Active);
  ASSERT_NE(cursor.Table, nullptr);
  EXPECT_FALSE(cursor.ReadOnly);
  EXPECT_FALSE(cursor.NoLocking);
  EXPECT_EQ(cursor.FieldCount, 2);
  EXPECT_EQ(cursor.RecordSize, cursor.Table->GetRecordSize());
  EXPECT_TRUE(cursor.HasAutoInc);
  EXPECT_TRUE(cursor.HasConstraints);
  EXPECT_TRUE(cursor.HasDefaults);
  EXPECT_FALSE(cursor.HasCalcFields);
  ASSERT_EQ(cursor.FieldDefs.size(), 2u);
  EXPECT_EQ(cursor.FieldDefs[1]->Name, "Name");
  EXPECT_EQ(cursor.FieldDefs[1]->Origin, "Customer.Name");
  // SourceField counts from 1 while FieldDefs is indexed from 0, so the second field has index 1
  // and source field 2.
  EXPECT_EQ(cursor.FieldDefs[1]->SourceField, 2);
  EXPECT_EQ(cursor.FieldDefs[1]->OriginDatabase, Directory->Path);
  ASSERT_NE(cursor.CurrentRecord, nullptr);
  ASSERT_NE(cursor.OldRecord, nullptr);
  ASSERT_NE(cursor.PostRecord, nullptr);
  ASSERT_NE(cursor.HashRecord, nullptr);
  // The buffer is sized from the open table's record size, which is why it cannot outlive the
  // close.
  EXPECT_EQ(cursor.CurrentRecord->DataSize, cursor.RecordSize);
  ASSERT_NE(cursor.CurrentPage, nullptr);
  EXPECT_EQ(cursor.IndexSlot, 0);
  // An empty table: the cursor stands at the beginning with both cracks set.
  EXPECT_TRUE(cursor.BOF);
  EXPECT_TRUE(cursor.EOF_);
  EXPECT_EQ(cursor.RangeFirst, 0);
  EXPECT_EQ(cursor.RangeLast, 0);
  EXPECT_EQ(cursor.GetDescription(), "customers");
  EXPECT_EQ(cursor.GetUserMinorVersion(), 2);

  cursor.OpenCursor();  // already open: nothing
  EXPECT_TRUE(cursor.Active);

  cursor.CloseCursor(false);
  // Closing resets the sizes and flags as well as the pointers, so nothing read from a closed
  // cursor can pass for the last table's layout.
  EXPECT_FALSE(cursor.Active);
  EXPECT_EQ(cursor.Table, nullptr);
  EXPECT_EQ(cursor.FieldCount, 0);
  EXPECT_EQ(cursor.RecordSize, 0);
  EXPECT_TRUE(cursor.FieldDefs.empty());
  EXPECT_EQ(cursor.CurrentRecord, nullptr);
  EXPECT_EQ(cursor.CurrentPage, nullptr);
  EXPECT_FALSE(cursor.HasAutoInc);
  cursor.CloseCursor(false);  // closed: nothing

  cursor.OpenCursor();  // and again
  EXPECT_TRUE(cursor.Active);
}

// The getters are called without an open and must fetch the values themselves, leaving the cursor
// closed as they found it.
TEST_F(DataCursorTest, SettingsOfAClosedTableComeFromItsHeader) {
  CreateTableFiles(*Directory, "Customer", "closed description");
  TDataCursor& cursor = NewCursor("Customer");
  EXPECT_EQ(cursor.GetDescription(), "closed description");
  EXPECT_EQ(cursor.GetUserMajorVersion(), 1);
  EXPECT_EQ(cursor.GetIndexPageSize(), 4096);
  // A page gives 13 of its bytes to overhead: 4096 - 13 leaves 4083 for the payload.
  EXPECT_EQ(cursor.GetIndexPayloadSize(), 4096 - 13);
  EXPECT_FALSE(cursor.GetEncrypted());
  EXPECT_FALSE(cursor.Active);
}

// Renaming an open cursor would part its name from the table it holds, so it is refused; the
// display name is only a label and may change.
TEST_F(DataCursorTest, TableNameCannotChangeWhileOpen) {
  CreateTableFiles(*Directory, "Customer");
  TDataCursor& cursor = NewCursor("Customer");
  cursor.OpenCursor();
  // Caught by hand rather than through ErrorCodeOf because the names inside the error are checked
  // too.
  try {
    cursor.SetTableName("Other");
    FAIL() << "no error";
  } catch (const EVIZARAEngineError& error) {
    EXPECT_EQ(error.ErrorCode, VIZARA_TABLEOPEN);
    EXPECT_EQ(error.Context.Table, "Customer");
  }
  EXPECT_EQ(cursor.TableName, "Customer");
  cursor.SetDisplayName("Shown");  // allowed while open
  EXPECT_EQ(ErrorCodeOf([&] { cursor.RequireClosed(); }), VIZARA_TABLEOPEN);
  EXPECT_EQ(ErrorCodeOf([&] { cursor.RequireExclusive(); }), VIZARA_NEEDEXCLACCESS);
  try {
    // The call above already proved that this throws; here only the name matters, which is now the
    // display name instead of Customer.
    cursor.RequireExclusive();
  } catch (const EVIZARAEngineError& error) {
    EXPECT_EQ(error.Context.Table, "Shown");
  }
  EXPECT_EQ(ErrorCodeOf([&] { cursor.RequireWritable(); }), 0);
}

// A failed open must leave no table behind: SetTableName refuses an open cursor, so the same
// cursor can move on to Customer only if it is really closed.
TEST_F(DataCursorTest, MissingTableLeavesTheCursorClosedAndUsable) {
  CreateTableFiles(*Directory, "Customer");
  TDataCursor& cursor = NewCursor("Nothing");
  EXPECT_NE(ErrorCodeOf([&] { cursor.OpenCursor(); }), 0);
  EXPECT_FALSE(cursor.Active);
  EXPECT_EQ(cursor.Table, nullptr);
  cursor.SetTableName("Customer");
  cursor.OpenCursor();
  EXPECT_TRUE(cursor.Active);
}

// The cursor asks for write access and is turned down by the file modes. It then opens read-only
// without locking instead of failing, and a later demand for write access gets the access error.
TEST_F(DataCursorTest, ReadOnlyFilesForceReadOnly) {
  if (Directory->IsRemote())
    GTEST_SKIP() << "reads the locking flags and change counters of a local cursor";
  CreateTableFiles(*Directory, "Customer");
  for (const char* extension : {".dat", ".idx"}) {
    ASSERT_EQ(::chmod(Folder.file(std::string("Customer") + extension).c_str(), 0444), 0);
  }
  TDataCursor& cursor = NewCursor("Customer");
  // Set explicitly so that the true found after the open can only come from the files.
  cursor.ReadOnly = false;
  cursor.OpenCursor();
  EXPECT_TRUE(cursor.ReadOnly);
  EXPECT_TRUE(cursor.NoLocking);
  EXPECT_FALSE(cursor.TableChanged());
  EXPECT_EQ(ErrorCodeOf([&] { cursor.RequireWritable(); }), VIZARA_OSEACCES);
  cursor.CloseCursor(false);
  // The forced flag stays: the caller asked for nothing else since.
  EXPECT_TRUE(cursor.ReadOnly);
  for (const char* extension : {".dat", ".idx"}) {
    ::chmod(Folder.file(std::string("Customer") + extension).c_str(), 0644);
  }
}

TEST_F(DataCursorTest, ExclusiveOpenTakesNoChangeDetection) {
  CreateTableFiles(*Directory, "Customer");
  TDataCursor& cursor = NewCursor("Customer");
  // Must be set before the open, which is when the table is taken for exclusive use.
  cursor.Exclusive = true;
  cursor.OpenCursor();
  EXPECT_FALSE(cursor.ReadOnly);
  EXPECT_FALSE(cursor.TableChanged());
  EXPECT_EQ(ErrorCodeOf([&] { cursor.RequireExclusive(); }), 0);
  // A refresh on an exclusive cursor must do no harm: the cursor stays open.
  cursor.Refresh();
  EXPECT_TRUE(cursor.Active);
}

// Each callback is stored with a data pointer that is handed back on every call; the address of
// tag stands in for the caller's object.
TEST_F(DataCursorTest, CallbacksDispatchAndAreClearedByClose) {
  CreateTableFiles(*Directory, "Customer");
  TDataCursor& cursor = NewCursor("Customer");
  cursor.OpenCursor();
  int tag = 0;
  std::string lastStep, lastLog, lastContext;
  int16_t lastPercent = -1, lastStepPercent = -1;
  void* seen = nullptr;
  cursor.SetProgressCallback(&tag, [&](void* data, int16_t percent) {
    seen = data;
    lastPercent = percent;
  });
  cursor.SetStepProgressCallback(&tag, [&](void*, const std::string& step, int16_t percent) {
    lastStep = step;
    lastStepPercent = percent;
  });
  cursor.SetLogMessageCallback(&tag, [&](void*, const std::string& text) { lastLog = text; });
  cursor.SetDataLostCallback(&tag, [&](void*, uint8_t cause, const std::string& context,
                                       bool& continueOn, bool& stopAsking) {
    // The cause is a number and to_string gives its digits, so cause 3 with context "field"
    // becomes "field3".
    lastContext = context + std::to_string(cause);
    continueOn = true;
    stopAsking = true;
  });
  cursor.DoProgress(40);
  EXPECT_EQ(lastPercent, 40);
  EXPECT_EQ(seen, &tag);
  cursor.DoStepProgress("Verifying", 10);
  EXPECT_EQ(lastStep, "Verifying");
  EXPECT_EQ(lastStepPercent, 10);
  // Log text is cut to 255 characters, so a message of 300 loses its last 45.
  cursor.DoLogMessage(std::string(300, 'l'));
  EXPECT_EQ(lastLog.size(), 255u);
  bool continueOn = false, stopAsking = false;
  cursor.DoDataLost(3, "field", continueOn, stopAsking);
  EXPECT_EQ(lastContext, "field3");
  EXPECT_TRUE(continueOn);
  EXPECT_TRUE(stopAsking);

  int thread = 0;
  // Attaching a server thread replaces the data pointer but keeps the bound function: the same
  // lambda now sees the address of thread instead of tag.
  cursor.AttachServerThread(&thread);
  cursor.DoProgress(50);
  EXPECT_EQ(seen, &thread);

  cursor.CloseCursor(false);
  EXPECT_FALSE(cursor.ProgressCallback.Bound());
  EXPECT_FALSE(cursor.StepProgressCallback.Bound());
  EXPECT_FALSE(cursor.LogMessageCallback.Bound());
  EXPECT_FALSE(cursor.DataLostCallback.Bound());
  // Put back to a value no progress call here passes, so a callback that survived the close would
  // show up as 60.
  lastPercent = -1;
  cursor.DoProgress(60);  // nothing bound: nothing happens
  EXPECT_EQ(lastPercent, -1);
}

TEST_F(DataCursorTest, RecordErrorCallbackChoosesTheAction) {
  CreateTableFiles(*Directory, "Customer");
  TDataCursor& cursor = NewCursor("Customer");
  cursor.OpenCursor();
  std::vector<uint8_t> image(cursor.RecordSize, 7);
  // With no callback bound the action is 0, and the missing second image and error are accepted.
  EXPECT_EQ(cursor.DoRecordError(5, image.data(), nullptr, nullptr, 1, 0), 0);
  int32_t seenID = 0;
  uint16_t seenSize = 0;
  uint8_t seenKind = 9;
  cursor.SetRecordErrorCallback(
      nullptr, [&](void*, int32_t id, uint16_t size, const uint8_t* first, const uint8_t*,
                   const std::exception_ptr& error, uint8_t kind, uint8_t retry, uint8_t& action) {
        seenID = id;
        seenSize = size;
        seenKind = kind;
        EXPECT_EQ(first[0], 7);
        EXPECT_NE(error, nullptr);
        EXPECT_EQ(retry, 1);
        // The action is passed by reference; what the callback leaves in it is what DoRecordError
        // returns.
        action = 2;
      });
  std::exception_ptr error = std::make_exception_ptr(std::runtime_error("x"));
  EXPECT_EQ(cursor.DoRecordError(5, image.data(), image.data(), error, 1, 1), 2);
  EXPECT_EQ(seenID, 5);
  EXPECT_EQ(seenSize, cursor.RecordSize);
  EXPECT_EQ(seenKind, 1);
}

// A calculated field is not stored in the table, so its value gets room after the stored record
// image, and the cursor's record size grows beyond the table's.
TEST_F(DataCursorTest, CalculatedFieldsGetValueSlotsBehindTheImage) {
  CreateTableFiles(*Directory, "Customer");
  TDataCursor& cursor = NewCursor("Customer");
  cursor.OpenCursor();
  const uint16_t stored = cursor.RecordSize;
  std::vector<FieldDescriptor> fields = CustomerFields();
  FieldDescriptor calc;
  calc.FieldNumber = 3;
  calc.Name = "Total";
  calc.DataType = kTypeInteger;
  SetPhysicalFieldSize(calc);
  calc.Calculated = 1;
  fields.push_back(calc);
  // The pointers are collected only after the last push_back, because a growing vector may move
  // its elements and leave earlier pointers dangling.
  std::vector<const FieldDescriptor*> pointers;
  for (const FieldDescriptor& f : fields) pointers.push_back(&f);
  cursor.SetFieldDefs(int32_t(pointers.size()), pointers.data(), kMaxFieldNumber);
  EXPECT_EQ(cursor.FieldCount, 3);
  EXPECT_TRUE(cursor.HasCalcFields);
  EXPECT_EQ(cursor.FieldDefs[2]->Offset, stored);
  // The slot takes the field's physical size plus one byte, added to the stored size.
  EXPECT_EQ(cursor.RecordSize, stored + calc.PhysicalSize + 1);
  cursor.InitFieldOrigins();
  EXPECT_EQ(cursor.FieldDefs[2]->Origin, "Customer.Total");
}

TEST_F(DataCursorTest, ChangeCountersAreSavedAndCompared) {
  if (Directory->IsRemote())
    GTEST_SKIP() << "compares a local cursor's change counters with the table files";
  CreateTableFiles(*Directory, "Customer");
  TDataCursor& cursor = NewCursor("Customer");
  cursor.OpenCursor();
  EXPECT_FALSE(cursor.TableChanged());
  // Changing the cursor's own saved counter makes it differ from the table's, just as a write by
  // another user would, without touching the files.
  cursor.DataUpdateCounter += 1;
  EXPECT_TRUE(cursor.TableChanged());
  // With detection off a resync does nothing, so the difference remains; once it is on again the
  // resync takes over the table's counters and the difference is gone.
  cursor.ChangeDetectionOff = true;
  cursor.ResyncIfChanged();
  EXPECT_TRUE(cursor.TableChanged());
  cursor.ChangeDetectionOff = false;
  cursor.ResyncIfChanged();
  EXPECT_FALSE(cursor.TableChanged());
}

TEST_F(DataCursorTest, RemoteCursorFailsCleanlyWithoutAClient) {
  if (Directory->IsRemote())
    GTEST_SKIP() << "needs a session without a server connection";
  Session->SetRemote(true);
  // The constructor throws, so no destructor runs for this cursor; it must not stay registered in
  // the directory, whose list would then point to a dead object.
  EXPECT_EQ(ErrorCodeOf([&] { TDataCursor cursor(*Directory, false); }), VIZARA_REMOTECONNECT);
  EXPECT_TRUE(Directory->Cursors.empty());
  {
    // With the second argument true the cursor is built without contacting a server and has no
    // server cursor yet; the missing connection shows only at the open.
    TDataCursor cursor(*Directory, true);
    EXPECT_EQ(cursor.ServerCursorID, 0);
    cursor.SetTableName("Customer");
    EXPECT_EQ(ErrorCodeOf([&] { cursor.OpenCursor(); }), VIZARA_REMOTECONNECT);
    EXPECT_FALSE(cursor.Active);
  }
  EXPECT_TRUE(Directory->Cursors.empty());
  Session->SetRemote(false);
}

TEST_F(DataCursorTest, NeutralRequestCodesAndTheKeptReplyCopy) {
  EXPECT_TRUE(IsNeutralRequestCode(310));
  EXPECT_TRUE(IsNeutralRequestCode(780));
  EXPECT_FALSE(IsNeutralRequestCode(250));
  EXPECT_FALSE(IsNeutralRequestCode(140));

  TDataCursor& cursor = NewCursor("Customer");
  // One item of 3 bytes, then a length that claims more than the 1 byte left.
  std::vector<uint8_t> reply(kMessageHeaderSize + 4 + 3 + 4 + 1, 0);
  // The message starts with its total length; the items follow the header, each as a four-byte
  // length and then its bytes.
  PutI32(reply.data(), int32_t(reply.size()));
  PutI32(reply.data() + kMessageHeaderSize, 3);
  std::memcpy(reply.data() + kMessageHeaderSize + 4, "abc", 3);
  PutI32(reply.data() + kMessageHeaderSize + 7, 9);  // claims more than is left
  cursor.KeepReplyCopy(reply.data(), int32_t(reply.size()));
  // Only what follows the header counts: 4 + 3 for the first item and 4 + 1 for the broken one
  // make 12.
  EXPECT_EQ(cursor.BufferedBytesLeft(), 12);
  char text[8] = {};
  EXPECT_EQ(cursor.ReadBufferedItem(text, sizeof text), 3);
  EXPECT_STREQ(text, "abc");
  // The second item claims 9 bytes with 1 left, so it must be refused before anything is copied.
  EXPECT_EQ(ErrorCodeOf([&] { cursor.ReadBufferedItem(text, sizeof text); }), VIZARA_UNCOMPRESS);
  // Cutting the copy to nothing leaves no length to read, so even skipping an item is an error.
  cursor.SetReplyCopySize(0);
  EXPECT_EQ(cursor.BufferedBytesLeft(), 0);
  EXPECT_EQ(ErrorCodeOf([&] { cursor.SkipBufferedItem(); }), VIZARA_UNCOMPRESS);
}

TEST_F(DataCursorTest, PathStaysWithinItsDepth) {
  TDataCursor& cursor = NewCursor("Customer");
  // The path has at least one level: popping at depth 1 changes nothing.
  cursor.PopPath();
  EXPECT_EQ(cursor.PathDepth, 1);
  cursor.SetPathPage(7);
  cursor.SetPathEntry(3);
  cursor.PushPath();
  EXPECT_EQ(cursor.PathDepth, 2);
  // Going back up must find page 7 and entry 3 as they were, since a push opens a new level and
  // leaves the one above alone.
  cursor.PopPath();
  EXPECT_EQ(cursor.GetPathPage(), 7);
  EXPECT_EQ(cursor.GetPathEntry(), 3);
  // Starting from depth 1, one push fewer than the limit fills the path exactly. A further push
  // means a tree deeper than the limit, which is reported as a corrupt index rather than written
  // past the end.
  for (int i = 1; i < kMaxPathDepth; ++i) cursor.PushPath();
  EXPECT_EQ(cursor.PathDepth, kMaxPathDepth);
  EXPECT_EQ(ErrorCodeOf([&] { cursor.PushPath(); }), VIZARA_INDEXCORRUPT);
  cursor.ClearPathPages();
  EXPECT_EQ(cursor.GetPathPage(), 0);
}

TEST_F(DataCursorTest, DestroyedCursorLeavesItsDirectory) {
  CreateTableFiles(*Directory, "Customer");
  {
    // Left open on purpose: the destructor alone has to release the table and take the cursor off
    // the directory's list.
    TDataCursor cursor(*Directory, false);
    EXPECT_EQ(Directory->Cursors.size(), 1u);
    cursor.SetTableName("Customer");
    cursor.OpenCursor();
  }
  EXPECT_TRUE(Directory->Cursors.empty());
  // Its table was released: an exclusive open now succeeds.
  TDataCursor& other = NewCursor("Customer");
  other.Exclusive = true;
  other.OpenCursor();
  EXPECT_TRUE(other.Active);
}

}  // namespace
}  // namespace vizara::test

namespace vizara::test {
namespace {

// The table's files stay writable here, so the read-only state can only come from the lock file:
// without usable locks the cursor must not write.
TEST_F(DataCursorTest, UnusableLockFileForcesReadOnly) {
  if (Directory->IsRemote())
    GTEST_SKIP() << "opens a directory of its own on a local folder";
  CreateTableFiles(*Directory, "Customer");
  // The directory is closed before the mode changes and opened anew afterwards, so that it meets
  // the lock file in its read-only state. The old Directory pointer is replaced below before a
  // cursor is made on it.
  Session->CloseAllDirectories();
  const std::string lockFile = Folder.file("vizara.lck");
  // The lock file may not exist yet, and chmod needs one, so an empty file is made in that case.
  if (!std::filesystem::exists(lockFile)) {
    FILE* file = std::fopen(lockFile.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
  }
  ASSERT_EQ(::chmod(lockFile.c_str(), 0444), 0);
  Directory = Session->OpenDirectory("", Folder.str(), false, false, false);
  TDataCursor& cursor = NewCursor("Customer");
  cursor.OpenCursor();
  EXPECT_TRUE(cursor.ReadOnly);
  EXPECT_TRUE(cursor.NoLocking);
  cursor.CloseCursor(false);
  ::chmod(lockFile.c_str(), 0644);
}

}  // namespace
}  // namespace vizara::test
