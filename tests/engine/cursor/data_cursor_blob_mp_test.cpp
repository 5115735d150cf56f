// BLOBs between real processes: a reader whose record image predates another
// process's rewrite opens the new value, and one whose record was deleted meanwhile
// gets 8708; a navigating process re-finds its record by key after another process
// changed the table.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/error_codes.h"
#include "tests/engine/core/child_process.h"
#include "tests/engine/core/lock_waits.h"
#include "tests/engine/cursor/navigation_fixture.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

using test::ChildChannel;
using test::ChildProcess;
using test::CodeOf;

// One process's session with one open cursor on the table.
struct Process {
  explicit Process(const std::string& path, bool strict = false) : Session(*DataEngine()) {
    Session.SetStrictChangeDetection(strict);
    Session.SetLockRetryCount(20);
    Session.SetLockWaitTime(10);
    TDataDirectory* directory = Session.OpenDirectory("", path, false, false, false);
    Cursor = std::make_unique<TDataCursor>(*directory, false);
    Cursor->SetTableName("Memos");
    Cursor->OpenCursor();
  }
  ~Process() {
    Cursor.reset();
    Session.CloseAllDirectories();
  }
  // The row with key k read as the current record; its image.
  std::unique_ptr<TRecord> Read(int32_t k) {
    Cursor->SetIndexName("ByK");
    std::unique_ptr<TRecord> image = test::KeyImage(*Cursor, 1, k);
    const std::vector<uint8_t> key = test::KeyOf(*Cursor, *image);
    {
      TReadFrame frame(*Cursor);
      if (!Cursor->SeekKey(key.data(), false, false)) return nullptr;
    }
    std::unique_ptr<TRecord> record = Cursor->MakeRecordBuffer();
    if (Cursor->GetCurRecord(record.get(), false) != 0) return nullptr;
    return record;
  }
  TDataSession Session;
  std::unique_ptr<TDataCursor> Cursor;
};

class BlobProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ShortenTableLockWaits(*engine);
    engine->Startup("vizara.lck");
    // Made and closed before any child: the parent holds no file open when it forks.
    TDataSession session(*engine);
    TDataDirectory* directory = session.OpenDirectory("", dir.str(), false, false, false);
    {
      TDataCursor creator(*directory, false);
      creator.SetTableName("Memos");
      test::CreateWith(creator, test::NumbersDef(true, 512));
      creator.CloseCursor(false);
      TDataCursor cursor(*directory, false);
      cursor.SetTableName("Memos");
      cursor.OpenCursor();
      for (int32_t k = 1; k <= 40; ++k) {
        std::unique_ptr<TRecord> record = test::Row(cursor, k, k % 4);
        test::WriteMemo(cursor, *record, test::Bytes(1000, k));
        cursor.AppendRecord(*record, true, true, false, false, false);
      }
    }
    session.CloseAllDirectories();
  }
  void TearDown() override { engine->Shutdown(); }

  test::TempDir dir;
  TStandaloneEngine engine;
};

TEST_F(BlobProcessTest, ReaderSeesRewriteAndDeletion) {
  const std::string path = dir.str();
  ChildProcess reader([path](ChildChannel& channel) {
    Process p(path);
    std::unique_ptr<TRecord> first = p.Read(1);
    std::unique_ptr<TRecord> second = p.Read(2);
    if (first == nullptr || second == nullptr) return 10;
    channel.Send('r');
    channel.Receive();
    if (test::ReadMemo(*p.Cursor, *first) != test::Bytes(1300, 77)) return 11;
    int32_t size = 0;
    const uint16_t code =
        CodeOf([&] { p.Cursor->OpenBlob(4, *second, 1, false, false, size, false); });
    return code == VIZARA_KEYORRECDELETED ? 0 : 12;
  });
  ChildProcess writer([path](ChildChannel& channel) {
    Process p(path);
    channel.Receive();
    std::unique_ptr<TRecord> first = p.Read(1);
    if (first == nullptr || p.Cursor->GetCurRecord(first.get(), true) != 0) return 20;
    test::WriteMemo(*p.Cursor, *first, test::Bytes(1300, 77));
    p.Cursor->ModifyRecord(*first, true, true, false);
    std::unique_ptr<TRecord> second = p.Read(2);
    if (second == nullptr) return 21;
    p.Cursor->DeleteRecord(*second, true);
    channel.Send('w');
    return 0;
  });
  ASSERT_EQ(reader.Receive(), 'r');
  writer.Send('g');
  ASSERT_EQ(writer.Receive(), 'w');
  reader.Send('g');
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_EQ(reader.Wait(), 0);
}

TEST_F(BlobProcessTest, NavigatorKeepsItsRecordAcrossAnotherProcessesChanges) {
  const std::string path = dir.str();
  ChildProcess navigator([path](ChildChannel& channel) {
    // Every read takes the read lock, which notices the other process's writes.
    Process p(path, true);
    TDataCursor& c = *p.Cursor;
    c.SetIndexName("ByK");
    if (!c.SetToRecNo(20)) return 30;
    const int32_t id = test::CurrentID(c);
    channel.Send('n');
    channel.Receive();
    // Rows 1..10 are gone and a new row 0 came first: the same record, a new number.
    std::unique_ptr<TRecord> record = c.MakeRecordBuffer();
    if (c.GetCurRecord(record.get(), false) != 0) return 31;
    if (TDataCursor::GetRecordID(*record) != id) return 32;
    if (c.GetRecordNumber() != 11 || c.GetRecordCount() != 31) {
      std::fprintf(stderr, "number %d count %d\n", c.GetRecordNumber(), c.GetRecordCount());
      return 33;
    }
    if (c.GetNextRecord(record.get()) != 0 || test::GetInt(c, *record, 1) != 21) return 34;
    channel.Send('m');
    channel.Receive();
    // Its record is gone now: the cursor stands on the nearest one after it.
    if (c.GetCurRecord(record.get(), false) != 0) return 35;
    if (test::GetInt(c, *record, 1) != 22) return 36;
    return 0;
  });
  ChildProcess writer([path](ChildChannel& channel) {
    Process p(path);
    channel.Receive();
    for (int32_t k = 1; k <= 10; ++k) {
      std::unique_ptr<TRecord> record = p.Read(k);
      if (record == nullptr) return 40;
      p.Cursor->DeleteRecord(*record, true);
    }
    std::unique_ptr<TRecord> fresh = test::Row(*p.Cursor, 0, 0);
    p.Cursor->AppendRecord(*fresh, true, true, false, false, false);
    channel.Send('c');
    channel.Receive();
    std::unique_ptr<TRecord> gone = p.Read(21);
    if (gone == nullptr) return 41;
    p.Cursor->DeleteRecord(*gone, true);
    channel.Send('d');
    return 0;
  });
  ASSERT_EQ(navigator.Receive(), 'n');
  writer.Send('g');
  ASSERT_EQ(writer.Receive(), 'c');
  navigator.Send('g');
  if (navigator.Receive() != 'm') {
    writer.Send('g');
    FAIL() << "navigator " << navigator.Wait() << ", writer " << writer.Wait();
  }
  writer.Send('g');
  ASSERT_EQ(writer.Receive(), 'd');
  navigator.Send('g');
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_EQ(navigator.Wait(), 0);
}

}  // namespace
}  // namespace vizara
