// A walk in file order steps from record to record through the bitmap and copies each
// record straight from its read-ahead block: records deleted, changed or added ahead
// of the walk, by another cursor of this process or by another process, show as they
// are now when the walk reaches them, and a filter's records stay those it passes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/cursor/index_keys.h"
#include "tests/engine/cursor/cursor_fixture.h"
#include "tests/engine/cursor/walk_changes.h"

namespace vizara::test {
namespace {

using TRow = TWalkRow;

class FileOrderWalkTest : public CursorFixture {
 protected:
  TDataCursor& Filled(int count, const std::string& table = "Customer") {
    CreateTableFiles(*Directory, table);
    TDataCursor& cursor = NewCursor(table);
    cursor.OpenCursor();
    for (int32_t id = 1; id <= count; ++id) AppendNamed(cursor, NameFor(id).c_str());
    cursor.SwitchToIndex(kPhysicalOrderSlot);
    return cursor;
  }

  // The rows the walk reads from where it stands to its end.
  static std::vector<TRow> Rest(TDataCursor& cursor) {
    std::vector<TRow> rows;
    std::unique_ptr<TRecord> image = cursor.MakeRecordBuffer();
    while (cursor.GetNextRecord(image.get()) == 0) rows.push_back(WalkRowOf(cursor, *image));
    return rows;
  }

  static std::vector<TRow> ById(std::vector<TRow> rows) {
    std::sort(rows.begin(), rows.end(), [](const TRow& a, const TRow& b) { return a.Id < b.Id; });
    return rows;
  }

  // Starts a walk and reads its first `count` rows.
  static std::vector<TRow> Start(TDataCursor& cursor, int count) {
    std::vector<TRow> rows;
    std::unique_ptr<TRecord> image = cursor.MakeRecordBuffer();
    cursor.SetToBegin();
    for (int i = 0; i < count && cursor.GetNextRecord(image.get()) == 0; ++i) {
      rows.push_back(WalkRowOf(cursor, *image));
    }
    return rows;
  }

  // The rows expected from id `from` on after the changes.
  static std::vector<TRow> Expected(int32_t from, int32_t last, const std::set<int32_t>& gone,
                                    const TRenames& renamed,
                                    int added) {
    std::vector<TRow> rows;
    for (int32_t id = from; id <= last; ++id) {
      if (gone.count(id) != 0) continue;
      TRow row{id, NameFor(id)};
      for (const auto& [wanted, name] : renamed) {
        if (wanted == id) row.Name = name;
      }
      rows.push_back(row);
    }
    for (int i = 1; i <= added; ++i) rows.push_back({last + i, "new"});
    return rows;
  }
};

TEST_F(FileOrderWalkTest, AWalkReadsEveryRecordOnceInFileOrder) {
  // More records than one read-ahead block holds.
  TDataCursor& cursor = Filled(3000);
  const std::vector<TRow> rows = Start(cursor, 5000);
  EXPECT_EQ(rows, Expected(1, 3000, {}, {}, 0));
  EXPECT_TRUE(cursor.EOF_);
  std::unique_ptr<TRecord> image = cursor.MakeRecordBuffer();
  EXPECT_EQ(cursor.GetNextRecord(image.get()), VIZARA_EOF);
}

// Another cursor of this process deletes, renames and appends ahead of the walk (the
// last record and a run of neighbours among the deleted). New records may take the
// slots the deleted ones left, all of them ahead of the walk: every one is met once.
TEST_F(FileOrderWalkTest, AWalkMeetsWhatAnotherCursorChangedAheadOfIt) {
  TDataCursor& walk = Filled(400);
  ASSERT_EQ(Start(walk, 100), Expected(1, 100, {}, {}, 0));
  TDataCursor& other = NewCursor("Customer");
  other.OpenCursor();
  other.SwitchToIndex(kPhysicalOrderSlot);
  const std::set<int32_t> gone = {50, 101, 102, 103, 250, 399, 400};
  const TRenames renamed = {{90, "x"}, {104, "y"}, {398, "z"}};
  ApplyChanges(other, {gone, renamed, 2});
  EXPECT_EQ(ById(Rest(walk)), Expected(101, 400, gone, renamed, 2));
}

// With strict change detection every read looks for another process's writes: the
// rest of the walk shows its deletions, renames and new records.
TEST_F(FileOrderWalkTest, AWalkMeetsWhatAnotherProcessChangedAheadOfIt) {
  Session->SetStrictChangeDetection(true);
  TDataCursor& walk = Filled(2500);
  ASSERT_EQ(Start(walk, 1000), Expected(1, 1000, {}, {}, 0));
  const std::set<int32_t> gone = {1001, 1500, 1501, 2499, 2500};
  const TRenames renamed = {{1002, "p"}, {2000, "q"}};
  const pid_t pid = fork();
  if (pid == 0) _exit(ApplyChangesInChild(Folder.str(), "Customer", {gone, renamed, 3}));
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ById(Rest(walk)), Expected(1001, 2500, gone, renamed, 3));
}

// Another cursor deletes the record the walk stands on and the one after it: the walk
// goes on with the first record left after them, or back to the one before them, in
// file order and in key order.
TEST_F(FileOrderWalkTest, AWalkWhoseRecordIsDeletedGoesOnWithTheNextOneLeft) {
  for (const int32_t slot : {int32_t(kPhysicalOrderSlot), kPrimaryIndexSlot}) {
    for (const bool forward : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "slot " << slot << (forward ? " forward" : " back"));
      const std::string table = "Walk" + std::to_string(slot) + (forward ? "f" : "b");
      TDataCursor& walk = Filled(300, table);
      walk.SwitchToIndex(uint8_t(slot));
      ASSERT_EQ(Start(walk, 100), Expected(1, 100, {}, {}, 0));
      TDataCursor& other = NewCursor(table);
      other.OpenCursor();
      other.SwitchToIndex(kPhysicalOrderSlot);
      const std::set<int32_t> gone = {100, 101};
      ApplyChanges(other, {gone, {}, 0});
      if (forward) {
        EXPECT_EQ(Rest(walk), Expected(102, 300, gone, {}, 0));
      } else {
        std::unique_ptr<TRecord> image = walk.MakeRecordBuffer();
        ASSERT_EQ(walk.GetPriorRecord(image.get()), 0);
        EXPECT_EQ(WalkRowOf(walk, *image).Id, 99);
      }
    }
  }
}

// In file order a filter's bitmap is what the walk steps through: records it hides
// stay hidden, and a passing record deleted by another cursor is passed over.
TEST_F(FileOrderWalkTest, AFilteredWalkReadsOnlyThePassingRecordsThatAreLeft) {
  TDataCursor& walk = Filled(600);
  TFilter* filter =
      walk.AddFilter(nullptr, "ID > 100 AND ID < 500 AND Name <> 'n300'", nullptr, true, nullptr,
                     false, true, false, false);
  walk.ActivateFilter(filter);
  ASSERT_EQ(Start(walk, 10), Expected(101, 110, {}, {}, 0));
  TDataCursor& other = NewCursor("Customer");
  other.OpenCursor();
  other.SwitchToIndex(kPhysicalOrderSlot);
  const std::set<int32_t> gone = {111, 200, 499, 550};
  ApplyChanges(other, {gone, {}, 0});
  walk.Refresh();
  std::set<int32_t> hidden = gone;
  hidden.insert(300);
  EXPECT_EQ(Rest(walk), Expected(111, 499, hidden, {}, 0));
  walk.DropFilter(filter);
}

}  // namespace
}  // namespace vizara::test
