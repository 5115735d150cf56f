// An upgraded table is shared between processes like any other: after the upgrade of
// an old table (BLOB blocks repacked to the new size), three processes append records
// with BLOBs of several blocks at once; the table then verifies clean, every index
// matches the data, and every value, old and new, reads back whole.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_types.h"
#include "engine/core/table_file_swap.h"
#include "platform/private_folder.h"
#include "tests/engine/core/child_process.h"
#include "tests/engine/core/lock_waits.h"
#include "tests/engine/cursor/legacy_table_writer.h"
#include "tests/engine/cursor/rewrite_fixture.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

namespace lt = test::legacy_tables;
using test::ChildChannel;
using test::ChildProcess;
namespace fs = std::filesystem;

constexpr int kWriters = 3;
constexpr int kRowsEach = 12;

std::string MemoOf(const std::string& code) {
  std::string text;
  while (text.size() < 2600) text += code + ";";
  return text;
}

// ID auto-increment, Code string(12) unique, Name string(20) non-unique, Memo BLOB;
// five old records, one of them deleted.
lt::OldTable OldStock() {
  lt::OldTable t;
  t.Version = 3;
  t.BlockSize = 500;  // grows to 504: the chains are repacked
  auto field = [](const char* name, uint8_t type, uint8_t sub = 0, uint8_t size = 0) {
    lt::OldField f;
    f.Name = name;
    f.Type = type;
    f.SubType = sub;
    f.Size = size;
    return f;
  };
  t.Fields = {field("ID", kTypeInteger, kSubAutoInc), field("Code", kTypeString, 0, 12),
              field("Name", kTypeString, 0, 20), field("Memo", kTypeBlob, kSubMemo)};
  lt::OldIndex byCode;
  byCode.Name = "ByCode";
  byCode.Fields = {2};
  byCode.Unique = true;
  lt::OldIndex byName;
  byName.Name = "ByName";
  byName.Fields = {3};
  t.Secondary = {byCode, byName};
  for (int i = 1; i <= 5; ++i) {
    lt::OldRecord r;
    r.Deleted = i == 2;
    const std::string code = "old" + std::to_string(i);
    lt::OldValue id, c, n, m;
    id.Null = c.Null = n.Null = m.Null = false;
    id.Int = i;
    c.Text = code;
    n.Text = "n" + std::to_string(i % 2);
    m.Text = MemoOf(code);
    r.Values = {id, c, n, m};
    t.Records.push_back(r);
  }
  return t;
}

class UpgradeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ShortenTableLockWaits(*engine);
    engine->TableWriteLockRetryCount = 200;  // three writers queue for the table
    engine->Startup("vizara.lck");
    lt::WriteOldTable(dir.str(), "Stock", OldStock());
  }
  // Upgraded and closed before any child: the parent holds no file open when it forks.
  void UpgradeHere() {
    TDataSession session(*engine);
    session.SetPrivateDir(work.str());
    TDataDirectory* directory = session.OpenDirectory("", dir.str(), false, false, false);
    {
      TDataCursor cursor(*directory, false);
      cursor.SetTableName("Stock");
      cursor.Exclusive = true;
      cursor.UpgradeTable(false, false);
    }
    session.CloseAllDirectories();
  }
  void TearDown() override { engine->Shutdown(); }

  test::TempDir dir;
  test::TempDir work;
  TStandaloneEngine engine;
};

TEST_F(UpgradeProcessTest, ProcessesShareTheUpgradedTable) {
  UpgradeHere();
  const std::string path = dir.str();
  std::vector<std::unique_ptr<ChildProcess>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::make_unique<ChildProcess>([path, w](ChildChannel& channel) {
      TDataSession session(*DataEngine());
      session.SetLockRetryCount(50);
      session.SetLockWaitTime(10);
      TDataDirectory* directory = session.OpenDirectory("", path, false, false, false);
      {
        TDataCursor cursor(*directory, false);
        cursor.SetTableName("Stock");
        cursor.OpenCursor();
        channel.Send('o');
        channel.Receive();
        for (int k = 0; k < kRowsEach; ++k) {
          const std::string code = "p" + std::to_string(w) + "-" + std::to_string(k);
          std::unique_ptr<TRecord> record = test::NewRecord(cursor);
          test::SetText(cursor, *record, 2, code);
          test::SetText(cursor, *record, 3, "n" + std::to_string(k % 3));
          test::SetBlobText(cursor, *record, 4, MemoOf(code));
          test::Append(cursor, *record);
          cursor.FreeAllBlobs(true, true);
        }
        cursor.CloseCursor(false);
      }
      session.CloseAllDirectories();
      return 0;
    }));
  }
  for (auto& w : writers) EXPECT_EQ(w->Receive(), 'o');
  for (auto& w : writers) w->Send('g');
  for (auto& w : writers) EXPECT_EQ(w->Wait(), 0);

  TDataSession session(*engine);
  TDataDirectory* directory = session.OpenDirectory("", dir.str(), false, false, false);
  {
    TDataCursor verifier(*directory, false);
    verifier.SetTableName("Stock");
    verifier.Exclusive = true;
    EXPECT_TRUE(verifier.RepairTable(true, false, false, false, false));
  }
  {
    TDataCursor cursor(*directory, false);
    cursor.SetTableName("Stock");
    cursor.OpenCursor();
    EXPECT_EQ(cursor.GetTotalRecordCount(), 4 + kWriters * kRowsEach);
    const std::vector<test::Row> rows = test::ReadRows(cursor, "ByCode");
    EXPECT_EQ(int(rows.size()), 4 + kWriters * kRowsEach);
    for (const test::Row& row : rows) {
      EXPECT_EQ(row.Values[3], MemoOf(row.Values[1])) << row.Values[1];
    }
    test::ExpectIndexesMatchData(cursor);
    cursor.CloseCursor(false);
  }
  session.CloseAllDirectories();
}

// A process killed in the middle of an upgrade (after each converted file, the data
// file first, and in the repair that finishes the new table) leaves the old table as
// it was; the next upgrade converts it all.
TEST_F(UpgradeProcessTest, KilledUpgradeFinishesWhenRunAgain) {
  const std::string path = dir.str();
  const std::string workPath = work.str();
  const auto before = test::FolderFiles(path);
  for (const std::string point : {"Field definitions of", "5 records of", "Index definitions of",
                                  "BLOB header of", "Repair of table"}) {
    SCOPED_TRACE(point);
    ChildProcess upgrader([&](ChildChannel& channel) {
      TDataSession session(*DataEngine());
      session.SetPrivateDir(workPath);
      TDataDirectory* directory = session.OpenDirectory("", path, false, false, false);
      TDataCursor cursor(*directory, false);
      cursor.SetTableName("Stock");
      cursor.Exclusive = true;
      cursor.SetLogMessageCallback(nullptr, [&](void*, const std::string& text) {
        if (text.rfind(point, 0) != 0) return;
        channel.Send('k');
        channel.Receive();  // never answered: the parent kills the process here
      });
      cursor.UpgradeTable(false, false);
      return 1;
    });
    ASSERT_EQ(upgrader.Receive(), 'k');
    kill(upgrader.Pid(), SIGKILL);
    EXPECT_EQ(upgrader.Wait(), 255 + SIGKILL);
    EXPECT_EQ(test::FolderFiles(path), before);
  }
  UpgradeHere();
  TDataSession session(*engine);
  TDataDirectory* directory = session.OpenDirectory("", path, false, false, false);
  {
    TDataCursor verifier(*directory, false);
    verifier.SetTableName("Stock");
    verifier.Exclusive = true;
    EXPECT_TRUE(verifier.RepairTable(true, false, false, false, false));
    TDataCursor cursor(*directory, false);
    cursor.SetTableName("Stock");
    cursor.OpenCursor();
    const std::vector<test::Row> rows = test::ReadRows(cursor, "ByCode");
    ASSERT_EQ(rows.size(), 4u);
    for (const test::Row& row : rows) EXPECT_EQ(row.Values[3], MemoOf(row.Values[1]));
    test::ExpectIndexesMatchData(cursor);
    cursor.CloseCursor(false);
  }
  session.CloseAllDirectories();
}

// With the work table in the database's folder: a process killed at each step of the
// upgrade (each line of its log, each step of its file swap) leaves the old table or
// the upgraded one, and of its work nothing but names of its claim of the folder.
// Run again, the upgrade (which sweeps the folder when it claims it) and a sweep leave
// exactly what an upgrade that was never killed leaves.
TEST_F(UpgradeProcessTest, KilledUpgradeInTheDatabaseFolderLeavesOnlyClaimedNames) {
  const std::string path = dir.str();
  engine->CreateTempTablesInDatabase = true;
  auto freshOldTable = [&] {
    for (const std::string& name : test::FileNames(path)) fs::remove(path + name);
    lt::WriteOldTable(path, "Stock", OldStock());
  };
  UpgradeHere();
  const std::set<std::string> upgraded = test::FileNames(path);
  bool finished = false;
  for (int n = 1; !finished && n < 100; ++n) {
    SCOPED_TRACE(n);
    freshOldTable();
    ChildProcess upgrader([&](ChildChannel& channel) {
      int calls = 0;
      auto step = [&](std::string_view) {
        if (++calls != n) return;
        channel.Send('k');
        raise(SIGKILL);
      };
      SetTableFileSwapFault(step);
      TDataSession session(*DataEngine());
      TDataDirectory* directory = session.OpenDirectory("", path, false, false, false);
      TDataCursor cursor(*directory, false);
      cursor.SetTableName("Stock");
      cursor.Exclusive = true;
      cursor.SetLogMessageCallback(nullptr, [&](void*, const std::string&) { step("log"); });
      cursor.UpgradeTable(false, false);
      channel.Send('0');
      return 0;
    });
    finished = upgrader.Receive() == '0';
    ASSERT_EQ(upgrader.Wait(), finished ? 0 : 255 + SIGKILL);
    for (const std::string& name : test::FileNames(path)) {
      const bool own = name.rfind("Stock.", 0) == 0;
      EXPECT_TRUE(own || name.rfind("vz", 0) == 0) << name;
    }
    UpgradeHere();
    SweepTempFolder(path);
    EXPECT_EQ(test::FileNames(path), upgraded);
    TDataSession session(*engine);
    TDataDirectory* directory = session.OpenDirectory("", path, false, false, false);
    {
      TDataCursor verifier(*directory, false);
      verifier.SetTableName("Stock");
      verifier.Exclusive = true;
      EXPECT_TRUE(verifier.RepairTable(true, false, false, false, false));
      TDataCursor cursor(*directory, false);
      cursor.SetTableName("Stock");
      cursor.OpenCursor();
      const std::vector<test::Row> rows = test::ReadRows(cursor, "ByCode");
      ASSERT_EQ(rows.size(), 4u);
      for (const test::Row& row : rows) EXPECT_EQ(row.Values[3], MemoOf(row.Values[1]));
      test::ExpectIndexesMatchData(cursor);
      cursor.CloseCursor(false);
    }
    session.CloseAllDirectories();
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace vizara
