// A cursor notices what another process wrote to its table: by Refresh, and by the
// first step of a read with StrictChangeDetection.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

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

}  // namespace
}  // namespace vizara::test
