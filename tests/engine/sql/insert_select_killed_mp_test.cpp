// An INSERT ... SELECT whose batch commits each write a journal of megabytes, the next
// commit writing over the pages the last one left, dies: killed by SIGKILL at a random
// moment, or ending itself at a named point of its n-th commit. A fresh process then
// finds the target sound (verify finds nothing), every index holding exactly its
// records, and the statement's rows there in whole batches: each commit whose journal
// was whole is there (redone when the death fell before it reached the files), nothing
// of the batch in flight is. The rounds carry on with the same database, so that each
// statement writes over the journal file the round before left.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/table_journal.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/query_statement.h"
#include "tests/engine/core/child_process.h"
#include "tests/engine/core/lock_waits.h"
#include "tests/engine/sql/sql_rows.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

using test::ChildChannel;
using test::ChildProcess;

constexpr int32_t kSourceRows = 30000;

enum class Death { Killed, JournalWritten, Applied };

struct Round {
  Death How;
  int32_t Commit;  // the commit whose named point ends the process (from 1)
};

class InsertSelectKilledTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ShortenTableLockWaits(*engine);
    // Large buffers make large batches: each commit's journal holds megabytes.
    engine->MaxTableDataBufferSize = 1 << 20;
    engine->Startup("vizara.lck");
    TDataSession session(*engine);
    TDataDirectory* directory = session.OpenDirectory("", dir.str(), false, false, false);
    {
      TQueryStatement statement(*directory);
      for (const char* text :
           {"CREATE TABLE src (a INTEGER, name VARCHAR(40), b FLOAT)",
            "CREATE TABLE dst (a INTEGER, name VARCHAR(40), b FLOAT, PRIMARY KEY (a))",
            "CREATE INDEX dst_name ON dst (name)", "CREATE INDEX dst_b ON dst (b)"}) {
        ASSERT_EQ(test::RunStatement(statement, text).Code, 0) << text;
      }
      ASSERT_EQ(test::RunStatement(statement, "START TRANSACTION").Code, 0);
      std::mt19937 random(72);
      for (int32_t i = 1; i <= kSourceRows; ++i) {
        // Names in no order, so that every batch reaches pages all over the name index.
        std::string name = "n" + std::to_string(random() % 1000000007u);
        name.resize(36, char('a' + i % 26));
        const std::string text = "INSERT INTO src VALUES (" + std::to_string(i) + ", '" + name +
                                 "', " + std::to_string(random() % 100000) + ".25)";
        ASSERT_EQ(test::RunStatement(statement, text).Code, 0) << text;
      }
      ASSERT_EQ(test::RunStatement(statement, "COMMIT").Code, 0);
      TDataCursor target(*directory, false);
      target.SetTableName("dst");
      target.OpenCursor();
      Interval = std::min<int32_t>(engine->MaxTableDataBufferSize * 2 / target.GetPhysicalRecordSize(),
                                   engine->MaxTableDataBufferCount);
    }
    session.CloseAllDirectories();
  }
  void TearDown() override { engine->Shutdown(); }

  // The statement in a process of its own, copying src with keys moved by offset.
  ChildProcess Writer(const Round& round, int32_t offset) {
    const std::string path = dir.str();
    return ChildProcess([path, round, offset](ChildChannel& channel) {
      int32_t commits = 0;
      if (round.How != Death::Killed) {
        const std::string_view point = round.How == Death::JournalWritten ? "journal" : "applied";
        SetTableJournalFault([point, round, &commits](std::string_view step) {
          if (step == "journal") ++commits;
          if (step == point && commits == round.Commit) _exit(9);
        });
      }
      TDataSession session(*DataEngine());
      TDataDirectory* directory = session.OpenDirectory("", path, false, false, false);
      TQueryStatement statement(*directory);
      channel.Send('g');
      const test::RunResult result = test::RunStatement(
          statement, "INSERT INTO dst SELECT a + " + std::to_string(offset) + ", name, b FROM src");
      return result.Code == 0 ? 0 : 20;
    });
  }

  // The rows of dst, each index walked whole; -1 when one index disagrees.
  int32_t CheckedRowCount(TDataCursor& cursor) {
    const int32_t total = cursor.GetTotalRecordCount();
    std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
    // Slot 0 is the primary index, the secondary ones follow.
    for (int32_t slot = 0; slot <= cursor.GetIndexCount(); ++slot) {
      cursor.SwitchToIndex(uint8_t(slot));
      cursor.SetToBegin();
      int32_t walked = 0;
      while (cursor.GetNextRecord(record.get()) == 0) ++walked;
      if (walked != total) {
        ADD_FAILURE() << "index slot " << slot << " holds " << walked << " of " << total;
        return -1;
      }
    }
    return total;
  }

  test::TempDir dir;
  TStandaloneEngine engine;
  int32_t Interval = 0;
};

TEST_F(InsertSelectKilledTest, EveryBatchThatCommittedIsWholeAndNothingElseIsThere) {
  ASSERT_LT(Interval * 2, kSourceRows);
  const std::vector<Round> rounds{{Death::Applied, 2},        {Death::JournalWritten, 3},
                                  {Death::Killed, 0},         {Death::JournalWritten, 1},
                                  {Death::Applied, 3},        {Death::Killed, 0},
                                  {Death::JournalWritten, 2}, {Death::Killed, 0}};
  std::mt19937 random(7);
  int32_t rows = 0;
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    const Round& round = rounds[r];
    SCOPED_TRACE("round " + std::to_string(r));
    {
      ChildProcess writer = Writer(round, int32_t(r + 1) * 1000000);
      ASSERT_EQ(writer.Receive(), 'g');
      if (round.How == Death::Killed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 400));
        kill(writer.Pid(), SIGKILL);
        const int status = writer.Wait();
        EXPECT_TRUE(status == 0 || status == 255 + SIGKILL) << status;
      } else {
        EXPECT_EQ(writer.Wait(), 9);
        // The journal the death left is whole and as large as a batch makes it.
        bool large = false;
        for (const auto& entry : std::filesystem::directory_iterator(dir.str())) {
          if (entry.path().extension() == engine->TableJournalExtension &&
              entry.file_size() > (std::size_t(1) << 20)) {
            large = true;
          }
        }
        EXPECT_TRUE(large);
      }
    }
    TDataSession session(*engine);
    TDataDirectory* directory = session.OpenDirectory("", dir.str(), false, false, false);
    {
      TDataCursor cursor(*directory, false);
      cursor.SetTableName("dst");
      cursor.OpenCursor();
      ASSERT_EQ(cursor.GetIndexCount(), 2);
      const int32_t total = CheckedRowCount(cursor);
      ASSERT_GE(total, rows);
      const int32_t added = total - rows;
      if (round.How == Death::Killed) {
        EXPECT_TRUE(added % Interval == 0 || added == kSourceRows) << added;
      } else {
        EXPECT_EQ(added, round.Commit * Interval);
      }
      rows = total;
    }
    {
      // Verify opens the table for itself alone.
      TDataCursor cursor(*directory, false);
      cursor.SetTableName("dst");
      cursor.Exclusive = true;
      std::vector<std::string> log;
      cursor.SetLogMessageCallback(nullptr,
                                   [&](void*, const std::string& text) { log.push_back(text); });
      EXPECT_TRUE(cursor.RepairTable(true, false, false, false, false))
          << (log.empty() ? std::string() : log.front());
    }
    {
      // Each row is its source row.
      TQueryStatement statement(*directory);
      const test::RunResult source = test::RunStatement(statement, "SELECT a, name, b FROM src");
      ASSERT_NE(source.Cursor, nullptr) << source.Message;
      const std::vector<std::string> sourceRows = test::ReadRows(*source.Cursor);
      const std::set<std::string> known(sourceRows.begin(), sourceRows.end());
      TQueryStatement copied(*directory);
      const test::RunResult target = test::RunStatement(
          copied, "SELECT a, name, b FROM dst");
      ASSERT_NE(target.Cursor, nullptr) << target.Message;
      const std::vector<std::string> targetRows = test::ReadRows(*target.Cursor);
      EXPECT_EQ(int32_t(targetRows.size()), rows);
      int32_t strangers = 0;
      for (const std::string& row : targetRows) {
        // The key without the round's offset.
        const std::size_t bar = row.find('|');
        const std::string key = std::to_string(std::stoi(row.substr(0, bar)) % 1000000);
        strangers += known.count(key + row.substr(bar)) == 0 ? 1 : 0;
      }
      EXPECT_EQ(strangers, 0);
    }
    session.CloseAllDirectories();
  }
}

}  // namespace
}  // namespace vizara
