// A walk in index order steps inside its kept copy of the leaf while no page changed
// since it last looked at the page: records deleted (a whole leaf's worth among them),
// changed or added ahead of the walk, by another cursor of this process or by another
// process, show as they are now when the walk reaches them, forward and backward, with
// and without a filter or a range.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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

constexpr int32_t kRows = 3000;
constexpr int kRead = 500;
constexpr int kAdded = 3;

using TRow = TWalkRow;
using TChanges = TWalkChanges;

// Ahead of a forward walk that read IDs 1..kRead; a backward walk gets the mirror image.
TChanges ChangesAhead(bool forward) {
  TChanges ahead;
  ahead.Added = kAdded;
  std::set<int32_t> gone = {kRead + 1, 1200, kRows - 2, kRows - 1, kRows};
  // A run long enough to empty whole leaves.
  for (int32_t id = 700; id < 1000; ++id) gone.insert(id);
  TRenames renamed = {{kRead + 2, "x"}, {1500, "y"}, {kRows - 3, "z"}};
  auto mirror = [forward](int32_t id) { return forward ? id : kRows + 1 - id; };
  for (const int32_t id : gone) ahead.Gone.insert(mirror(id));
  for (const auto& [id, name] : renamed) ahead.Renamed.push_back({mirror(id), name});
  return ahead;
}

// Sparse: a filter that passes a few records of each leaf and none of the leaves in
// the middle of the table, though too many for the sorted key list.
enum class TLimit { None, Filter, Range, Sparse, SparseRange };
enum class TChanger { Cursor, Process };

struct TWalkCase {
  bool Forward;
  TLimit Limit;
  TChanger By;
};

constexpr int32_t kRangeLow = 100;
constexpr int32_t kRangeHigh = kRows - 100;

constexpr const char* kSparseFilter = "(ID MOD 23 = 4 AND (ID < 1000 OR ID > 2000)) OR Name = 'y'";

bool PassesSparse(const TRow& row) {
  return (row.Id % 23 == 4 && (row.Id < 1000 || row.Id > 2000)) || row.Name == "y";
}

bool Passes(TLimit limit, const TRow& row) {
  const bool inRange = row.Id >= kRangeLow && row.Id <= kRangeHigh;
  switch (limit) {
    case TLimit::Filter: return row.Id != 1300 && row.Name != "n1800" && row.Name != "y";
    case TLimit::Range: return inRange;
    case TLimit::Sparse: return PassesSparse(row);
    case TLimit::SparseRange: return inRange && PassesSparse(row);
    default: return true;
  }
}

class IndexOrderWalkTest : public CursorFixture {
 protected:
  TDataCursor& Filled(const std::string& table) {
    CreateTableFiles(*Directory, table);
    TDataCursor& cursor = NewCursor(table);
    cursor.OpenCursor();
    for (int32_t id = 1; id <= kRows; ++id) AppendNamed(cursor, NameFor(id).c_str());
    cursor.SwitchToIndex(kPrimaryIndexSlot);
    return cursor;
  }

  std::unique_ptr<TRecord> KeyImage(TDataCursor& cursor, int32_t id) {
    std::unique_ptr<TRecord> image = cursor.MakeRecordBuffer();
    cursor.InitRecord(*image);
    // The primary index is in RecordID order, and records 1..kRows got RecordIDs 1..kRows.
    cursor.SetRecordID(*image, id);
    return image;
  }

  void Limit(TDataCursor& cursor, TLimit limit) {
    if (limit == TLimit::Filter) {
      TFilter* filter = cursor.AddFilter(nullptr, "ID <> 1300 AND Name <> 'n1800' AND Name <> 'y'",
                                         nullptr, true, nullptr, false, true, false, false);
      cursor.ActivateFilter(filter);
      return;
    }
    if (limit == TLimit::Sparse || limit == TLimit::SparseRange) {
      TFilter* filter =
          cursor.AddFilter(nullptr, kSparseFilter, nullptr, true, nullptr, false, true, false, false);
      cursor.ActivateFilter(filter);
    }
    if (limit == TLimit::Range || limit == TLimit::SparseRange) {
      std::unique_ptr<TRecord> low = KeyImage(cursor, kRangeLow);
      std::unique_ptr<TRecord> high = KeyImage(cursor, kRangeHigh);
      cursor.SetRange(false, low->Data.data(), 1, high->Data.data(), 1);
    }
  }

  // Reads up to `count` rows in the walk's direction (all that are left for -1).
  static std::vector<TRow> Read(TDataCursor& cursor, bool forward, int count) {
    std::vector<TRow> rows;
    std::unique_ptr<TRecord> image = cursor.MakeRecordBuffer();
    while (count < 0 || int(rows.size()) < count) {
      const uint16_t result = forward ? cursor.GetNextRecord(image.get())
                                      : cursor.GetPriorRecord(image.get());
      if (result != 0) break;
      rows.push_back(WalkRowOf(cursor, *image));
    }
    return rows;
  }

  // The rows of IDs first..last (in the walk's direction) after the changes.
  static std::vector<TRow> Expected(bool forward, int32_t first, int32_t last, TLimit limit,
                                    const TChanges* changes) {
    std::vector<TRow> rows;
    const int32_t step = forward ? 1 : -1;
    for (int32_t id = first; id != last + step; id += step) {
      if (changes != nullptr && changes->Gone.count(id) != 0) continue;
      TRow row{id, NameFor(id)};
      if (changes != nullptr) {
        for (const auto& [wanted, name] : changes->Renamed) {
          if (wanted == id) row.Name = name;
        }
      }
      if (Passes(limit, row)) rows.push_back(row);
    }
    if (changes != nullptr && forward) {
      for (int32_t i = 1; i <= kAdded; ++i) {
        const TRow row{kRows + i, "new"};
        if (Passes(limit, row)) rows.push_back(row);
      }
    }
    return rows;
  }
};

TEST_F(IndexOrderWalkTest, AWalkMeetsWhatOthersChangedAheadOfIt) {
  const std::vector<TWalkCase> cases = {
      {true, TLimit::None, TChanger::Cursor},     {false, TLimit::None, TChanger::Cursor},
      {true, TLimit::Filter, TChanger::Cursor},   {false, TLimit::Filter, TChanger::Cursor},
      {true, TLimit::Range, TChanger::Cursor},    {false, TLimit::Range, TChanger::Cursor},
      {true, TLimit::None, TChanger::Process},    {false, TLimit::None, TChanger::Process},
      {true, TLimit::Filter, TChanger::Process},  {false, TLimit::Filter, TChanger::Process},
      {true, TLimit::Range, TChanger::Process},   {false, TLimit::Range, TChanger::Process},
      {true, TLimit::Sparse, TChanger::Cursor},   {false, TLimit::Sparse, TChanger::Cursor},
      {true, TLimit::Sparse, TChanger::Process},  {false, TLimit::Sparse, TChanger::Process},
      {true, TLimit::SparseRange, TChanger::Cursor},
      {false, TLimit::SparseRange, TChanger::Process},
  };
  Session->SetStrictChangeDetection(true);
  int number = 0;
  for (const TWalkCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << number << (c.Forward ? " forward" : " back")
                                      << " limit " << int(c.Limit) << " by " << int(c.By));
    const std::string table = "Walk" + std::to_string(number++);
    TDataCursor& walk = Filled(table);
    Limit(walk, c.Limit);
    if (c.Forward) {
      walk.SetToBegin();
    } else {
      walk.SetToEnd();
    }
    // The first kRead IDs from the walk's end, as far as the limit lets them through.
    const int32_t start = c.Forward ? 1 : kRows;
    const int32_t turn = c.Forward ? kRead : kRows + 1 - kRead;
    const std::vector<TRow> first = Expected(c.Forward, start, turn, c.Limit, nullptr);
    ASSERT_EQ(Read(walk, c.Forward, int(first.size())), first);
    const TChanges changes = ChangesAhead(c.Forward);
    if (c.By == TChanger::Cursor) {
      TDataCursor& other = NewCursor(table);
      other.OpenCursor();
      other.SwitchToIndex(kPhysicalOrderSlot);
      ApplyChanges(other, changes);
    } else {
      const pid_t pid = fork();
      if (pid == 0) _exit(ApplyChangesInChild(Folder.str(), table, changes));
      int status = 0;
      waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(WEXITSTATUS(status), 0);
    }
    const int32_t next = c.Forward ? turn + 1 : turn - 1;
    const int32_t end = c.Forward ? kRows : 1;
    EXPECT_EQ(Read(walk, c.Forward, -1), Expected(c.Forward, next, end, c.Limit, &changes));
    EXPECT_TRUE(c.Forward ? walk.EOF_ : walk.BOF);
  }
}

// A cursor that leaves change detection off (as a statement's own target does) finds a
// change of its leaf made by another cursor only by looking at the page: records
// deleted next to it, whose slots new records take, are not met again.
TEST_F(IndexOrderWalkTest, AWalkWithoutChangeDetectionStillSeesItsLeafChange) {
  for (const bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "back");
    const std::string table = forward ? "Quiet" : "QuietBack";
    TDataCursor& walk = Filled(table);
    walk.ChangeDetectionOff = true;
    if (forward) {
      walk.SetToBegin();
    } else {
      walk.SetToEnd();
    }
    const int32_t turn = forward ? 20 : kRows - 19;
    ASSERT_EQ(Read(walk, forward, 20), Expected(forward, forward ? 1 : kRows, turn, TLimit::None,
                                                nullptr));
    TDataCursor& other = NewCursor(table);
    other.OpenCursor();
    other.SwitchToIndex(kPhysicalOrderSlot);
    const int32_t step = forward ? 1 : -1;
    TChanges changes{
        {turn + step, turn + 2 * step, turn + 3 * step}, {{turn + 4 * step, "r"}}, kAdded};
    ApplyChanges(other, changes);
    std::vector<TRow> rest = Read(walk, forward, -1);
    std::vector<TRow> expected =
        Expected(forward, turn + step, forward ? kRows : 1, TLimit::None, &changes);
    EXPECT_EQ(rest, expected);
  }
}

// A walk turned round inside the kept leaf reads back what it read, and a record
// another cursor appends behind a walk is met when the walk comes back over its place.
TEST_F(IndexOrderWalkTest, AWalkTurnedRoundReadsBackWhatItRead) {
  TDataCursor& walk = Filled("Turn");
  walk.SetToBegin();
  const std::vector<TRow> first = Read(walk, true, 40);
  ASSERT_EQ(first, Expected(true, 1, 40, TLimit::None, nullptr));
  std::vector<TRow> back = Read(walk, false, -1);
  EXPECT_EQ(back, Expected(false, 39, 1, TLimit::None, nullptr));
  EXPECT_TRUE(walk.BOF);
  TDataCursor& other = NewCursor("Turn");
  other.OpenCursor();
  other.SwitchToIndex(kPhysicalOrderSlot);
  ApplyChanges(other, TChanges{{2, 3}, {{4, "four"}}, kAdded});
  std::vector<TRow> again = Read(walk, true, 3);
  EXPECT_EQ(again, (std::vector<TRow>{{1, "n1"}, {4, "four"}, {5, "n5"}}));
}

// A walk set to its beginning has read nothing yet. Another process lets a record
// through the walk's filter that lies before the first one the walk stood by: the walk
// reads it first, then the one it stood by, and the rest.
TEST_F(IndexOrderWalkTest, AWalkAtItsBeginningReadsWhatCameThroughBeforeItsFirstRecord) {
  Session->SetStrictChangeDetection(true);
  TDataCursor& walk = Filled("Begin");
  {
    TDataCursor& other = NewCursor("Begin");
    other.OpenCursor();
    other.SwitchToIndex(kPhysicalOrderSlot);
    ApplyChanges(other, TChanges{{}, {{1, "y"}, {2, "y"}}, 0});
  }
  Limit(walk, TLimit::Filter);
  walk.SetToBegin();
  const pid_t pid = fork();
  if (pid == 0) _exit(ApplyChangesInChild(Folder.str(), "Begin", TChanges{{}, {{1, "n1"}}, 0}));
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Read(walk, true, 3), (std::vector<TRow>{{1, "n1"}, {3, "n3"}, {4, "n4"}}));
}

}  // namespace
}  // namespace vizara::test
