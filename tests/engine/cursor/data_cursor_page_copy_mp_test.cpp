// The cursor's private copy of its current leaf against another process: a reader
// stands in the middle of a leaf, another process inserts, deletes and moves keys of
// that leaf, and the reader's next steps follow the page as the other process left it.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "tests/engine/core/child_process.h"
#include "tests/engine/core/lock_waits.h"
#include "tests/engine/cursor/navigation_fixture.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

using test::ChildChannel;
using test::ChildProcess;

// One process's session with one open cursor on the table, on index "ByK".
struct Process {
  explicit Process(const std::string& path) : Session(*DataEngine()) {
    Session.SetStrictChangeDetection(true);
    TDataDirectory* directory = Session.OpenDirectory("", path, false, false, false);
    Cursor = std::make_unique<TDataCursor>(*directory, false);
    Cursor->SetTableName("Copies");
    Cursor->OpenCursor();
    Cursor->SetIndexName("ByK");
  }
  // The cursor was built on a directory opened by the session, so it has to go before the
  // directories close.
  ~Process() {
    Cursor.reset();
    Session.CloseAllDirectories();
  }
  // Declared before Cursor so that it is constructed first and destroyed last.
  TDataSession Session;
  std::unique_ptr<TDataCursor> Cursor;
};

class PageCopyProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ShortenTableLockWaits(*engine);
    // Has to come before the first session, here and in the child processes, since sessions are
    // built on a started engine.
    engine->Startup("vizara.lck");
    // Made and closed before any child: the parent holds no file open when it forks.
    TDataSession session(*engine);
    TDataDirectory* directory = session.OpenDirectory("", dir.str(), false, false, false);
    {
      // The inner scope ends both cursors before CloseAllDirectories runs.
      TDataCursor creator(*directory, false);
      creator.SetTableName("Copies");
      test::CreateWith(creator, test::NumbersDef());
      TDataCursor cursor(*directory, false);
      cursor.SetTableName("Copies");
      cursor.OpenCursor();
      // 300 rows, ten apart, so that the test can later put 105 and 115 between existing keys and
      // 5 before the first.
      for (int32_t k = 10; k <= 3000; k += 10) test::AppendRow(cursor, k, k % 7);
    }
    session.CloseAllDirectories();
  }
  void TearDown() override { engine->Shutdown(); }

  // Members are destroyed in reverse order, so the engine goes before the folder it worked in.
  test::TempDir dir;
  TStandaloneEngine engine;
};

void SeekK(TDataCursor& cursor, int32_t k) {
  std::unique_ptr<TRecord> image = test::KeyImage(cursor, 1, k);
  // The key is a temporary that lives until the whole expression ends, so its pointer is valid
  // during the seek. A miss throws, because callers go on to edit or delete the row found.
  if (!cursor.SeekKey(test::KeyOf(cursor, *image).data(), false, false)) {
    throw std::runtime_error("key not found");
  }
}

// Moves the row with key k to newK.
void MoveK(TDataCursor& cursor, int32_t k, int32_t newK) {
  SeekK(cursor, k);
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  if (cursor.GetCurRecord(record.get(), false) != 0 || cursor.GetCurRecord(record.get(), true) != 0) {
    throw std::runtime_error("record not read");
  }
  // Only K changes; R stays with the row. Moving 2500 to 115 therefore carries R = 2500 mod 7 = 1
  // along, which the expected rows below rely on.
  test::SetInt(cursor, *record, 1, newK);
  cursor.ModifyRecord(*record, true, true, false);
}

TEST_F(PageCopyProcessTest, StepsFollowTheOtherProcesssChangesToTheLeaf) {
  const std::string path = dir.str();
  std::map<int32_t, int32_t> rows;  // K -> R as the writer leaves them
  for (int32_t k = 10; k <= 3000; k += 10) rows[k] = k % 7;
  // The same edits the writer makes, in the same order; a change to one side needs the same change
  // to the other.
  rows[105] = 1;
  rows.erase(110);
  rows.erase(2500);
  rows[115] = 2500 % 7;
  rows.erase(130);
  rows[5] = 130 % 7;
  std::vector<int32_t> after;
  std::vector<int32_t> all;
  // A std::map iterates in key order, so both lists come out as index "ByK" should deliver them:
  // 289 keys above 100, and 300 in all.
  for (const auto& [k, r] : rows) {
    all.push_back(k);
    if (k > 100) after.push_back(k);
  }

  ChildProcess reader([path, after, all](ChildChannel& channel) {
    Process p(path);
    TDataCursor& c = *p.Cursor;
    std::unique_ptr<TRecord> record = c.MakeRecordBuffer();
    c.SetToBegin();
    // Stops on the record with K = 100, which leaves the cursor standing between rows that the
    // writer is about to change.
    while (c.GetNextRecord(record.get()) == 0 && test::CurrentK(c) < 100) {
    }
    if (test::CurrentK(c) != 100) return 2;
    channel.Send('p');
    // Blocks until the parent has heard that the writer is done, so the next step is the first one
    // after the changes. It should give 105, then 115 and 120, with 110 gone.
    channel.Receive();
    std::vector<int32_t> seen;
    while (c.GetNextRecord(record.get()) == 0) seen.push_back(test::GetInt(c, *record, 1));
    if (seen != after) return 3;
    std::vector<int32_t> back;
    while (c.GetPriorRecord(record.get()) == 0) back.insert(back.begin(), test::GetInt(c, *record, 1));
    // Each failure has its own exit code: 2 for the starting position, 3 for the forward walk, 4
    // for the backward one.
    return back == all ? 0 : 4;
  });
  ChildProcess writer([path](ChildChannel& channel) {
    Process p(path);
    // No edit is made until the parent knows that the reader has reached 100.
    channel.Receive();
    test::AppendRow(*p.Cursor, 105, 1);
    SeekK(*p.Cursor, 110);
    std::unique_ptr<TRecord> record = p.Cursor->MakeRecordBuffer();
    if (p.Cursor->GetCurRecord(record.get(), false) != 0) return 2;
    p.Cursor->DeleteRecord(*record, true);
    MoveK(*p.Cursor, 2500, 115);
    // This row moves from ahead of the reader to behind it: the forward walk must not meet 130,
    // while the backward walk must end on 5.
    MoveK(*p.Cursor, 130, 5);
    channel.Send('w');
    return 0;
  });
  // The parent passes the turn: reader in place, writer edits, writer done, reader goes on.
  // Another order would let the reader walk before or during the edits.
  ASSERT_EQ(reader.Receive(), 'p');
  writer.Send('g');
  ASSERT_EQ(writer.Receive(), 'w');
  reader.Send('g');
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_EQ(reader.Wait(), 0);

  // Every index of the table against the rows.
  TDataSession session(*engine);
  TDataDirectory* directory = session.OpenDirectory("", path, false, false, false);
  {
    TDataCursor checker(*directory, false);
    checker.SetTableName("Copies");
    checker.OpenCursor();
    std::unique_ptr<TRecord> record = checker.MakeRecordBuffer();
    for (const char* index : {"ByK", "ByR", ""}) {
      checker.SetIndexName(index);
      std::map<int32_t, int32_t> seen;
      std::vector<std::pair<int32_t, int32_t>> order;
      checker.SetToBegin();
      while (checker.GetNextRecord(record.get()) == 0) {
        const int32_t k = test::GetInt(checker, *record, 1);
        const int32_t r = test::GetInt(checker, *record, 3);
        seen[k] = r;
        order.emplace_back(r, k);
      }
      // The map compares content but merges repeated keys; the strict order check on "ByK" is what
      // rules out a key met twice.
      EXPECT_EQ(seen, rows) << index;
      if (std::string(index) == "ByK") {
        for (std::size_t i = 1; i < order.size(); ++i) EXPECT_LT(order[i - 1].second, order[i].second);
      } else if (std::string(index) == "ByR") {
        // Equal neighbours are allowed here because R takes just the values 0 to 6 across 300
        // rows.
        for (std::size_t i = 1; i < order.size(); ++i) EXPECT_LE(order[i - 1].first, order[i].first);
      }
    }
  }
  session.CloseAllDirectories();
}

}  // namespace
}  // namespace vizara
