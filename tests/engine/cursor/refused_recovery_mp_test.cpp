// A reader that finds a dead writer's commit half applied must redo its journal, which
// needs the table's write lock; while another process holds a read byte, that fails.
// The refused recovery must leave the reader as it was: holding no lock, and with
// nothing of what it cached taken for current. Before, the reader kept the new data
// header but not the index and BLOB headers that went with it, and its own next
// commit handed out the dead writer's BLOB blocks again; its read byte also stayed
// locked, so no other process could write the table.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/error_codes.h"
#include "engine/core/lock_file.h"
#include "engine/core/table_journal.h"
#include "engine/cursor/data_cursor.h"
#include "tests/engine/core/child_process.h"
#include "tests/engine/core/lock_waits.h"
#include "tests/engine/cursor/crash_campaign.h"
#include "tests/engine/cursor/rewrite_fixture.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

namespace crash = test::crash;
using test::ChildChannel;
using test::ChildProcess;

constexpr const char* kTable = "Accounts";

class RefusedRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ShortenTableLockWaits(*Engine, 20);
    Engine->Startup("vizara.lck");
    TDataSession session(*Engine);
    TDataDirectory* directory = session.OpenDirectory("", Dir.str(), false, false, false);
    {
      TDataCursor creator(*directory, false);
      creator.SetTableName(kTable);
      test::CreateWith(creator, crash::CampaignDef());
      TDataCursor cursor(*directory, false);
      cursor.SetTableName(kTable);
      cursor.OpenCursor();
      for (int i = 0; i < 6; ++i) Append(cursor);
    }
    session.CloseAllDirectories();
  }
  void TearDown() override { Engine->Shutdown(); }

  // A new row with a BLOB of several blocks, remembered as the table must hold it.
  crash::CampaignRow Row() {
    crash::CampaignRow row = Rows.NewRow(int32_t(Wanted.size() + 1));
    row.DataSize = 1500;
    Wanted[row.Base.Code] = row;
    return row;
  }
  void Append(TDataCursor& cursor) { crash::AppendCampaignRow(cursor, Row()); }

  TDataCursor& Open(TDataSession& session) {
    TDataDirectory* directory = session.OpenDirectory("", Dir.str(), false, false, false);
    Cursor = std::make_unique<TDataCursor>(*directory, false);
    Cursor->SetTableName(kTable);
    Cursor->OpenCursor();
    return *Cursor;
  }

  test::TempDir Dir;
  TStandaloneEngine Engine;
  crash::CampaignRows Rows{7, 20261215u};
  std::map<std::string, crash::CampaignRow> Wanted;
  std::unique_ptr<TDataCursor> Cursor;
};

TEST_F(RefusedRecoveryTest, AReaderThatCannotRedoADeadWritersCommitKeepsNoLockAndNoStaleCache) {
  // Every row is made here; the children append them.
  const crash::CampaignRow dead = Row();
  const crash::CampaignRow afterRefusal = Row();
  const crash::CampaignRow other = Row();

  // The reader: its caches hold the table as it is now.
  ChildProcess reader([this, &afterRefusal](ChildChannel& channel) {
    TDataSession session(*DataEngine());
    TDataCursor& cursor = Open(session);
    test::ReadRows(cursor);
    channel.Send('r');
    channel.Receive();
    // The dead writer's data header is there, its journal cannot be redone. (Records
    // in the cache are read without the lock: the lock is asked for as a read of a
    // record outside it would.)
    const uint16_t refused = test::CodeOf([&] {
      cursor.ReadLockTable();
      cursor.ReadUnlockTable();
    });
    channel.Send(refused == VIZARA_WRITELOCK ? 'x' : refused == 0 ? 'o' : 'e');
    channel.Receive();
    const uint16_t appended =
        test::CodeOf([&] { crash::AppendCampaignRow(cursor, afterRefusal); });
    channel.Send(appended == 0 ? 'k' : 'e');
    channel.Receive();
    return 0;
  });
  ASSERT_EQ(reader.Receive(), 'r');

  // The dead writer: its append reaches the data file, then it dies. Its journal is
  // whole, so the append stands.
  ChildProcess writer([this, &dead](ChildChannel&) {
    SetTableJournalFault([](std::string_view step) {
      if (step == "file") raise(SIGKILL);
    });
    TDataSession session(*DataEngine());
    TDataCursor& cursor = Open(session);
    crash::AppendCampaignRow(cursor, dead);
    return 0;
  });
  ASSERT_EQ(writer.Wait(), 255 + SIGKILL);

  // Another process reads the table: it holds a read byte and looks at nothing.
  ChildProcess holder([this, &other](ChildChannel& channel) {
    TDataSession session(*DataEngine());
    TDataDirectory* directory = session.OpenDirectory("", Dir.str(), false, false, false);
    TDataTableLocks* locks = directory->GetDirectoryLocks()->GetTableLocks(kTable);
    locks->ReadLock();
    channel.Send('r');
    channel.Receive();
    locks->ReadUnlock();
    channel.Send('u');
    channel.Receive();
    // A writer after the reader's own commit.
    TDataCursor& cursor = Open(session);
    const uint16_t appended = test::CodeOf([&] { crash::AppendCampaignRow(cursor, other); });
    channel.Send(appended == 0 ? 'k' : 'e');
    return 0;
  });
  ASSERT_EQ(holder.Receive(), 'r');

  reader.Send('g');
  EXPECT_EQ(reader.Receive(), 'x') << "the recovery was not refused";
  holder.Send('g');
  ASSERT_EQ(holder.Receive(), 'u');
  reader.Send('g');
  EXPECT_EQ(reader.Receive(), 'k') << "the reader could not append after the refusal";
  holder.Send('g');
  EXPECT_EQ(holder.Receive(), 'k') << "another writer was kept out";
  reader.Send('q');
  EXPECT_EQ(reader.Wait(), 0);
  EXPECT_EQ(holder.Wait(), 0);

  TDataSession session(*Engine);
  TDataDirectory* directory = session.OpenDirectory("", Dir.str(), false, false, false);
  {
    TDataCursor verifier(*directory, false);
    verifier.SetTableName(kTable);
    verifier.Exclusive = true;
    std::vector<std::string> log;
    verifier.SetLogMessageCallback(nullptr, [&](void*, const std::string& text) { log.push_back(text); });
    EXPECT_TRUE(verifier.RepairTable(true, false, false, false, false)) << ::testing::PrintToString(log);
  }
  TDataCursor cursor(*directory, false);
  cursor.SetTableName(kTable);
  cursor.OpenCursor();
  EXPECT_TRUE(test::CheckLedger(cursor, true, nullptr).empty());
  std::map<std::string, crash::StoredRow> stored;
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.get()) == 0) {
    crash::StoredRow row = crash::ReadCampaignRow(cursor, *record);
    stored[row.Base.Code] = row;
  }
  ASSERT_EQ(stored.size(), Wanted.size());
  for (const auto& [code, row] : Wanted) {
    const auto found = stored.find(code);
    ASSERT_NE(found, stored.end()) << code;
    EXPECT_TRUE(crash::SameCampaignRow(row, found->second)) << code;
  }
}

}  // namespace
}  // namespace vizara
