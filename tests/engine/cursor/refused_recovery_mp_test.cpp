// A process that finds a dead writer's commit half applied (as it reads, or as it
// begins a transaction) must redo its journal, which needs the table's write lock;
// while another process holds a read byte, that fails. The refused recovery must leave
// the process as it was: holding no lock it took, and with nothing of what it cached
// taken for current. Before, a reader kept the new data header but not the index and
// BLOB headers that went with it, and its own next commit handed out the dead writer's
// BLOB blocks again; a restricted transaction that failed to begin kept the table's
// transaction byte, so the next one skipped its look at the files and wrote over rows
// committed meanwhile.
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
    Directory = session.OpenDirectory("", Dir.str(), false, false, false);
    Cursor = std::make_unique<TDataCursor>(*Directory, false);
    Cursor->SetTableName(kTable);
    Cursor->OpenCursor();
    return *Cursor;
  }

  test::TempDir Dir;
  TStandaloneEngine Engine;
  crash::CampaignRows Rows{7, 20261215u};
  std::map<std::string, crash::CampaignRow> Wanted;
  TDataDirectory* Directory = nullptr;
  std::unique_ptr<TDataCursor> Cursor;
};

// What the reader was doing when the recovery was refused, and how it writes after.
enum class Refused { Read, RestrictedTransaction, WholeTransaction };

class RefusedRecoveryKindTest : public RefusedRecoveryTest,
                                public ::testing::WithParamInterface<Refused> {
 protected:
  // The step that finds the dead writer's commit: a lock as a read of a record outside
  // the cache takes it (cached records are read without the lock), or the start of a
  // transaction.
  void Look() {
    switch (GetParam()) {
      case Refused::Read:
        Cursor->ReadLockTable();
        Cursor->ReadUnlockTable();
        break;
      case Refused::RestrictedTransaction: {
        const std::vector<std::string> tables = {kTable};
        Directory->StartTransaction(false, &tables);
        break;
      }
      case Refused::WholeTransaction: Directory->StartTransaction(false, nullptr); break;
    }
  }
  void Write(const crash::CampaignRow& row) {
    if (GetParam() == Refused::Read) return crash::AppendCampaignRow(*Cursor, row);
    Look();
    crash::AppendCampaignRow(*Cursor, row);
    Directory->Commit(false, true, false);
  }
};

TEST_P(RefusedRecoveryKindTest, AReaderThatCannotRedoADeadWritersCommitKeepsNoLockAndNoStaleCache) {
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
    // The dead writer's data header is there, its journal cannot be redone.
    const uint16_t refused = test::CodeOf([&] { Look(); });
    channel.Send(refused == VIZARA_WRITELOCK ? 'x' : refused == 0 ? 'o' : 'e');
    channel.Receive();
    const uint16_t written = test::CodeOf([&] { Write(afterRefusal); });
    channel.Send(written == 0 ? 'k' : 'e');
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

INSTANTIATE_TEST_SUITE_P(Kinds, RefusedRecoveryKindTest,
                         ::testing::Values(Refused::Read, Refused::RestrictedTransaction,
                                           Refused::WholeTransaction),
                         [](const ::testing::TestParamInfo<Refused>& info) {
                           switch (info.param) {
                             case Refused::Read: return std::string("Read");
                             case Refused::RestrictedTransaction: return std::string("RestrictedTransaction");
                             case Refused::WholeTransaction: return std::string("WholeTransaction");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace vizara
