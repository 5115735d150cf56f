// A process killed (SIGKILL) at a random moment of a CREATE INDEX that builds its tree
// from sorted keys: afterwards the table opens with every record as it was, each index
// it has holds every record under its own key, and it verifies clean.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/data_session.h"
#include "tests/engine/core/child_process.h"
#include "tests/engine/cursor/rewrite_fixture.h"
#include "tests/support/numbered.h"

namespace vizara {
namespace {

using test::ChildChannel;
using test::ChildProcess;
using test::Row;

constexpr int kRecords = 12000;
constexpr int kRounds = 10;

class BulkIndexKilledTest : public test::PostingFixture {
 protected:
  std::vector<Row> Seed() {
    test::TableDef def;
    def.Fields.push_back(test::MakeField(1, "Name", kTypeString, 24));
    def.Fields.push_back(test::MakeField(2, "Qty", kTypeInteger));
    def.PageSize = 1024;
    TDataCursor& creator = NewCursor("Big");
    test::CreateWith(creator, def);
    TDataCursor& cursor = Open();
    for (int i = 0; i < kRecords; ++i) {
      std::unique_ptr<TRecord> record = test::NewRecord(cursor);
      test::SetText(cursor, *record, 1, test::Numbered("name-", (i * 7919) % 997));
      test::SetInt(cursor, *record, 2, (i * 31) % 101);
      test::Append(cursor, *record);
    }
    std::vector<Row> rows = test::ReadRows(cursor);
    cursor.CloseCursor(false);
    return rows;
  }
  TDataCursor& Open() {
    TDataCursor& cursor = NewCursor("Big");
    cursor.Exclusive = true;
    cursor.OpenCursor();
    return cursor;
  }
};

// Builds the index in a process of its own; killed before it ends, as a rule.
int BuildIndex(const std::string& folder, const std::string& name, ChildChannel& channel) {
  TDataSession session(*DataEngine());
  TDataDirectory* directory = session.OpenDirectory("", folder, false, false, false);
  TDataCursor cursor(*directory, false);
  cursor.SetTableName("Big");
  cursor.Exclusive = true;
  cursor.OpenCursor();
  channel.Send('r');
  cursor.AddSecondaryIndex(test::MakeIndex(name, {1, 2}, false), false, false, false);
  cursor.CloseCursor(false);
  channel.Send('d');
  return 0;
}

TEST_F(BulkIndexKilledTest, AKilledIndexBuildLeavesTheTableWhole) {
  const std::vector<Row> seed = Seed();
  std::mt19937 random(20261215u);
  int finished = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string name = test::Numbered("ByNameQty", round);
    const std::string folder = Folder.str();
    ChildProcess child([&folder, &name](ChildChannel& channel) {
      return BuildIndex(folder, name, channel);
    });
    ASSERT_EQ(child.Receive(), 'r');
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
    kill(child.Pid(), SIGKILL);
    const int status = child.Wait();
    EXPECT_TRUE(status == 0 || status == 255 + SIGKILL) << status;
    if (status == 0) ++finished;

    TDataCursor& cursor = Open();
    EXPECT_EQ(test::ReadRows(cursor), seed);
    test::ExpectIndexesMatchData(cursor);
    cursor.CloseCursor(false);
    TDataCursor& verifier = NewCursor("Big");
    verifier.Exclusive = true;
    EXPECT_TRUE(verifier.RepairTable(true, false, false, false, false));
  }
  // Most rounds are killed in the build, not after it.
  EXPECT_LT(finished, kRounds);
}

}  // namespace
}  // namespace vizara
