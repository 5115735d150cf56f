// A cursor notices what another process wrote to its table: by Refresh, and by the
// first step of a read with StrictChangeDetection; a filter's records read into the
// cache ahead of its walk are read again after such a change.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "platform/byte_codec.h"
#include "tests/engine/cursor/cursor_fixture.h"

namespace vizara::test {
namespace {

// In a fresh process: appends `count` records to the table the way a cursor posts
// (write lock, change, write-back, unlock). Exit status 0 on success.
int AppendInChild(const std::string& folder, const std::string& tableName, int count) {
  try {
    TStandaloneEngine engine;
    StartTestEngine(*engine);
    {
      TDataSession session(*engine);
      TDataDirectory* directory = session.OpenDirectory("", folder, false, false, false);
      TDataTable* table =
          directory->OpenTable(tableName, "", false, false, false, false, false, true);
      for (int i = 0; i < count; ++i) {
        if (!table->WriteLock()) {
          // Not reloaded: fine; the lock is held all the same.
        }
        const int32_t n = table->GetLastRecordNumber() + 1;
        TRecord* record = nullptr;
        table->GetRecordBuffer(nullptr, n, false, 0, record);
        record->SetRecordID(table->AdvanceNextRecordID());
        record->Data[25] = 1;
        PutI32(record->Data.data() + 26, n);
        record->Changed = true;
        table->ReleaseRecordBuffer(record);
        table->IncRecordCount();
        table->WriteChanges(true, false, false, false, false);
        table->WriteUnlock();
      }
      directory->ReleaseTable(table, false, false, false, false);
      session.CloseAllDirectories();
    }
    engine->Shutdown();
    return 0;
  } catch (...) {
    return 1;
  }
}

int RunChild(const std::string& folder, const std::string& tableName, int count) {
  const pid_t pid = fork();
  if (pid == 0) _exit(AppendInChild(folder, tableName, count));
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// In a fresh process: renames the customers with the given IDs through a cursor.
// Exit status 0 on success.
int RenameInChild(const std::string& folder, const std::vector<std::pair<int32_t, const char*>>& names) {
  try {
    TStandaloneEngine engine;
    StartTestEngine(*engine);
    {
      TDataSession session(*engine);
      TDataDirectory* directory = session.OpenDirectory("", folder, false, false, false);
      {
        TDataCursor cursor(*directory, false);
        cursor.SetTableName("Customer");
        cursor.OpenCursor();
        std::unique_ptr<TRecord> image = cursor.MakeRecordBuffer();
        cursor.SetToBegin();
        while (cursor.GetNextRecord(image.get()) == 0) {
          int32_t id = 0;
          bool isNull = false;
          cursor.GetFieldValue(1, *image, &id, isNull);
          for (const auto& [wanted, name] : names) {
            if (id != wanted) continue;
            if (cursor.GetCurRecord(image.get(), true) != 0) return 2;
            char text[21] = {};
            std::snprintf(text, sizeof text, "%s", name);
            cursor.SetFieldValue(2, *image, text, false, false);
            cursor.ModifyRecord(*image, true, true, false);
          }
        }
      }
      session.CloseAllDirectories();
    }
    engine->Shutdown();
    return 0;
  } catch (...) {
    return 1;
  }
}

using DataCursorMultiProcessTest = CursorFixture;

TEST_F(DataCursorMultiProcessTest, RefreshSeesAnotherProcessesWrite) {
  CreateTableFiles(*Directory, "Customer");
  TDataCursor& cursor = NewCursor("Customer");
  cursor.OpenCursor();
  EXPECT_EQ(cursor.GetTotalRecordCount(), 0);
  EXPECT_EQ(cursor.RangeLast, 0);
  const int32_t counter = cursor.DataUpdateCounter;

  ASSERT_EQ(RunChild(Folder.str(), "Customer", 3), 0);

  // Without StrictChangeDetection a read only compares the remembered counters, which
  // nothing has moved in this process yet.
  cursor.ResyncForRead();
  cursor.ReadUnlockTable();
  EXPECT_EQ(cursor.DataUpdateCounter, counter);

  cursor.Refresh();
  EXPECT_NE(cursor.DataUpdateCounter, counter);
  EXPECT_EQ(cursor.GetTotalRecordCount(), 3);
  EXPECT_FALSE(cursor.TableChanged());
}

TEST_F(DataCursorMultiProcessTest, StrictChangeDetectionResyncsOnRead) {
  CreateTableFiles(*Directory, "Customer");
  Session->SetStrictChangeDetection(true);
  TDataCursor& cursor = NewCursor("Customer");
  cursor.OpenCursor();
  const int32_t counter = cursor.DataUpdateCounter;
  ASSERT_EQ(RunChild(Folder.str(), "Customer", 2), 0);
  cursor.ResyncForRead();
  cursor.ReadUnlockTable();
  EXPECT_NE(cursor.DataUpdateCounter, counter);
  EXPECT_EQ(cursor.GetTotalRecordCount(), 2);
}

TEST_F(DataCursorMultiProcessTest, ExclusiveCursorKeepsOthersOut) {
  CreateTableFiles(*Directory, "Customer");
  TDataCursor& cursor = NewCursor("Customer");
  cursor.Exclusive = true;
  cursor.OpenCursor();
  EXPECT_NE(RunChild(Folder.str(), "Customer", 1), 0);
  cursor.CloseCursor(false);
  EXPECT_EQ(RunChild(Folder.str(), "Customer", 1), 0);
  cursor.Exclusive = false;
  cursor.OpenCursor();
  EXPECT_EQ(cursor.GetTotalRecordCount(), 1);
}

// The few records of a filter are read into the cache a batch at a time ahead of its
// walk; after another process changed some of them, the refreshed filter and its walk
// show the records as they are now.
TEST_F(DataCursorMultiProcessTest, AFilterRereadsItsRecordsAfterAnotherProcessesChange) {
  Engine->TableFilterIndexThreshhold = 100;  // the walk goes through the key list
  CreateTableFiles(*Directory, "Customer");
  TDataCursor& cursor = NewCursor("Customer");
  cursor.OpenCursor();
  std::unique_ptr<TRecord> image = cursor.MakeRecordBuffer();
  for (int i = 1; i <= 600; ++i) {
    cursor.InitRecord(*image);
    char text[21] = {};
    std::snprintf(text, sizeof text, "%s", i % 50 == 0 ? "x" : "n");
    cursor.SetFieldValue(2, *image, text, false, false);
    cursor.AppendRecord(*image, false, true, false, false, false);
  }
  TFilter* filter = cursor.AddFilter(nullptr, "Name = 'x'", nullptr, true, nullptr, false, true,
                                     false, false);
  cursor.ActivateFilter(filter);
  auto walk = [&] {
    std::vector<int32_t> ids;
    cursor.SetToBegin();
    while (cursor.GetNextRecord(image.get()) == 0) {
      int32_t id = 0;
      bool isNull = false;
      cursor.GetFieldValue(1, *image, &id, isNull);
      ids.push_back(id);
    }
    return ids;
  };
  std::vector<int32_t> expected;
  for (int32_t id = 50; id <= 600; id += 50) expected.push_back(id);
  ASSERT_EQ(walk(), expected);
  ASSERT_EQ(cursor.FilterKeyList->size(), expected.size());

  const pid_t pid = fork();
  if (pid == 0) _exit(RenameInChild(Folder.str(), {{100, "y"}, {101, "x"}, {450, "z"}}));
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  cursor.Refresh();
  expected = {50, 101, 150, 200, 250, 300, 350, 400, 500, 550, 600};
  EXPECT_EQ(walk(), expected);
  EXPECT_EQ(cursor.GetRecordCount(), int32_t(expected.size()));
  cursor.DropFilter(filter);
}

}  // namespace
}  // namespace vizara::test
