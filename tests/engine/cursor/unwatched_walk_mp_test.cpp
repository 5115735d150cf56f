// A walk whose session leaves strict change detection off finds another process's
// change only when a read misses its buffers: the read that finds it renews the
// cursor's filters and position, and the walk goes on from the record it stepped to
// (or, that record gone, the next one in the walk's direction), reading every record
// once, in order, wherever the change falls, also when another change is found while
// the filters are being renewed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/index_keys.h"
#include "tests/engine/cursor/cursor_fixture.h"
#include "tests/engine/cursor/walk_changes.h"

namespace vizara::test {
namespace {

constexpr int32_t kRows = 1000;

struct TWalkCase {
  bool Physical;
  bool Filtered;
  bool Forward;
  // Read in blocks of records, each block one operation, rather than one by one.
  bool Blocks = false;
};

class UnwatchedWalkTest : public CursorFixture {
 protected:
  void SetUp() override {
    CursorFixture::SetUp();
    Session->SetStrictChangeDetection(false);
  }
  void TearDown() override {
    SetTableReadLockFault(nullptr);
    CursorFixture::TearDown();
  }

  // Filled and closed again, so that the walk meets the table with empty buffers.
  void Fill(const std::string& table) {
    CreateTableFiles(*Directory, table);
    TDataCursor cursor(*Directory, false);
    cursor.SetTableName(table);
    cursor.OpenCursor();
    Directory->StartTransaction(false, nullptr);
    for (int32_t id = 1; id <= kRows; ++id) AppendNamed(cursor, NameFor(id).c_str());
    Directory->Commit(false, true, false);
  }

  // Renames a few records in another process, and deletes the records `gone` names.
  void ChangeInChild(const std::string& table, const std::string& name,
                     const std::set<int32_t>& gone = {}) {
    TWalkChanges changes;
    changes.Gone = gone;
    for (int32_t id = 3; id <= kRows; id += 97) changes.Renamed.push_back({id, name});
    const std::string folder = Folder.str();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(ApplyChangesInChild(folder, table, changes));
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }

  TDataCursor& Walk(const std::string& table, const TWalkCase& c) {
    TDataCursor& walk = NewCursor(table);
    walk.OpenCursor();
    walk.SwitchToIndex(c.Physical ? kPhysicalOrderSlot : kPrimaryIndexSlot);
    if (c.Filtered) {
      TFilter* filter = walk.AddFilter(nullptr, "ID MOD 3 <> 0", nullptr, true, nullptr, false,
                                       true, false, false);
      walk.ActivateFilter(filter);
    }
    if (c.Forward) {
      walk.SetToBegin();
    } else {
      walk.SetToEnd();
    }
    return walk;
  }

  // The IDs of the next `count` records in the walk's direction (all that are left
  // for -1).
  static std::vector<int32_t> Read(TDataCursor& walk, const TWalkCase& c, int count) {
    std::vector<int32_t> ids;
    std::unique_ptr<TRecord> image = walk.MakeRecordBuffer();
    while (count < 0 || int(ids.size()) < count) {
      if (!c.Blocks) {
        const uint16_t result =
            c.Forward ? walk.GetNextRecord(image.get()) : walk.GetPriorRecord(image.get());
        if (result != 0) break;
        ids.push_back(WalkRowOf(walk, *image).Id);
        continue;
      }
      int32_t got = count < 0 ? 16 : std::min(16, count - int(ids.size()));
      std::vector<uint8_t> records(std::size_t(got) * walk.RecordSize);
      std::vector<uint8_t> bookmarks(std::size_t(got) * std::size_t(walk.GetKeyLength()));
      const uint16_t result =
          c.Forward ? walk.ReadNextRecordBlock(got, records.data(), bookmarks.data())
                    : walk.ReadPriorRecordBlock(got, records.data(), bookmarks.data());
      std::vector<int32_t> block;
      for (int32_t i = 0; i < got; ++i) {
        std::copy_n(records.data() + std::size_t(i) * walk.RecordSize, walk.RecordSize,
                    image->Data.begin());
        block.push_back(WalkRowOf(walk, *image).Id);
      }
      // A block read backward holds its records in ascending order.
      if (!c.Forward) std::reverse(block.begin(), block.end());
      ids.insert(ids.end(), block.begin(), block.end());
      if (result != 0 || got == 0) break;
    }
    return ids;
  }

  // Where the walk read wrongly: the first place it differs from what it should read.
  static std::string FirstDifference(const std::vector<int32_t>& read,
                                     const std::vector<int32_t>& wanted) {
    std::size_t i = 0;
    while (i < read.size() && i < wanted.size() && read[i] == wanted[i]) ++i;
    if (i == read.size() && i == wanted.size()) return "";
    auto at = [i](const std::vector<int32_t>& ids) {
      return i < ids.size() ? std::to_string(ids[i]) : std::string("the end");
    };
    return "read " + std::to_string(read.size()) + " of " + std::to_string(wanted.size()) +
           "; at " + std::to_string(i) + " read " + at(read) + ", not " + at(wanted);
  }

  // The IDs the walk should read, without those deleted.
  static std::vector<int32_t> Every(const TWalkCase& c, const std::set<int32_t>& gone = {}) {
    std::vector<int32_t> ids;
    for (int32_t i = 1; i <= kRows; ++i) {
      const int32_t id = c.Forward ? i : kRows + 1 - i;
      if ((!c.Filtered || id % 3 != 0) && gone.count(id) == 0) ids.push_back(id);
    }
    return ids;
  }

  // A walk without strict change detection may still read a deleted record from the
  // buffers it holds: each of those may come or not, in its place.
  static std::vector<int32_t> Unheld(const std::vector<int32_t>& read,
                                     const std::set<int32_t>& gone) {
    std::vector<int32_t> kept;
    for (const int32_t id : read) {
      if (gone.count(id) == 0) kept.push_back(id);
    }
    return kept;
  }
};

TEST_F(UnwatchedWalkTest, EveryRecordIsReadOnceWhereverAChangeIsFound) {
  // Every combination of file order, filter, direction and blocks (the bits of c).
  int number = 0;
  for (int bits = 0; bits < 16; ++bits) {
    for (const int cut : {1, 29, 150}) {
      const TWalkCase c{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) == 0, (bits & 8) != 0};
      const bool forward = c.Forward;
      SCOPED_TRACE(::testing::Message() << (c.Physical ? "file" : "index") << " order"
                                        << (c.Filtered ? ", filtered" : "")
                                        << (forward ? ", forward" : ", back")
                                        << (c.Blocks ? ", in blocks" : "") << ", cut " << cut);
      const std::string table = "Walk" + std::to_string(number++);
      Fill(table);
      TDataCursor& walk = Walk(table, c);
      std::vector<int32_t> ids = Read(walk, c, cut);
      // Every other record, so that the record a read that finds the change has
      // moved to is gone wherever that read falls, and a run of them.
      std::set<int32_t> gone;
      for (int32_t id = 1; id <= kRows; id += 2) gone.insert(id);
      for (int32_t id = 400; id < 460; ++id) gone.insert(id);
      for (const int32_t id : ids) gone.erase(id);
      ChangeInChild(table, "x", gone);
      for (const int32_t id : Read(walk, c, -1)) ids.push_back(id);
      EXPECT_EQ(FirstDifference(Unheld(ids, gone), Every(c, gone)), "");
      // In order, none twice.
      std::vector<int32_t> ordered = ids;
      if (!forward) std::reverse(ordered.begin(), ordered.end());
      EXPECT_TRUE(std::adjacent_find(ordered.begin(), ordered.end(), std::greater_equal<>()) ==
                  ordered.end());
      Cursors.clear();
    }
  }
}

// The read that finds the first change renews the filter by reading every record, and
// keeps the read lock until the walk's position is renewed too; a second change lands
// before one of the read locks that follow, in the middle of a step or of a read. The
// position the walk goes on from is the one it had before the renewal, not the scan's,
// and a step that finds the change on its way takes the record re-positioning finds.
TEST_F(UnwatchedWalkTest, AChangeFoundWhileTheFilterIsRenewedKeepsTheWalksPlace) {
  int number = 0;
  for (const bool physical : {false, true}) {
    for (const bool forward : {true, false}) {
      for (const int lock : {2, 3, 4, 5, 6}) {
        const TWalkCase c{physical, true, forward, false};
        SCOPED_TRACE(::testing::Message() << (physical ? "file" : "index") << " order"
                                          << (forward ? ", forward" : ", back")
                                          << ", second change before lock " << lock);
        const std::string table = "Renewed" + std::to_string(number++);
        Fill(table);
        TDataCursor& walk = Walk(table, c);
        std::vector<int32_t> ids = Read(walk, c, 10);
        ChangeInChild(table, "x");
        int locks = 0;
        SetTableReadLockFault([&](std::string_view) {
          if (++locks != lock) return;
          SetTableReadLockFault(nullptr);
          ChangeInChild(table, "y");
        });
        for (const int32_t id : Read(walk, c, -1)) ids.push_back(id);
        SetTableReadLockFault(nullptr);
        EXPECT_GE(locks, lock);
        EXPECT_EQ(FirstDifference(ids, Every(c)), "");
        Cursors.clear();
      }
    }
  }
}

// A filter made while the cursor stands on a record reads every record in file order,
// a few under each read lock; a change found between two of them leaves the cursor on
// its record, not on the one the scan had come to.
TEST_F(UnwatchedWalkTest, AChangeFoundWhileAFilterIsMadeKeepsTheCursorsRecord) {
  int number = 0;
  for (const bool physical : {false, true}) {
    for (const int lock : {1, 2, 4, 6}) {
      SCOPED_TRACE(::testing::Message() << (physical ? "file" : "index") << " order"
                                        << ", change before lock " << lock);
      const std::string table = "Made" + std::to_string(number++);
      Fill(table);
      const TWalkCase c{physical, false, true};
      TDataCursor& walk = Walk(table, c);
      ASSERT_EQ(Read(walk, c, 500).back(), 500);
      int locks = 0;
      SetTableReadLockFault([&](std::string_view) {
        if (++locks != lock) return;
        SetTableReadLockFault(nullptr);
        ChangeInChild(table, "y");
      });
      TFilter* filter =
          walk.AddFilter(nullptr, "ID MOD 3 <> 0", nullptr, true, nullptr, false, true, false, false);
      walk.ActivateFilter(filter);
      SetTableReadLockFault(nullptr);
      EXPECT_GE(locks, lock);
      std::unique_ptr<TRecord> image = walk.MakeRecordBuffer();
      ASSERT_EQ(walk.GetCurRecord(image.get(), false), 0);
      EXPECT_EQ(WalkRowOf(walk, *image).Id, 500);
      EXPECT_EQ(Read(walk, c, 2), (std::vector<int32_t>{502, 503}));
      Cursors.clear();
    }
  }
}

// A walk whose filter lets through only the records at its start has read them all;
// the next read steps through every record the filter turns down to the end, and back
// to the last one it read, to stand on the end crack. A change found anywhere on that
// way (before the n-th read lock) must not hand out a record read before.
TEST_F(UnwatchedWalkTest, AChangeFoundPastTheLastRecordThroughTheFilterGivesNoRecordAgain) {
  int number = 0;
  for (int bits = 0; bits < 4; ++bits) {
    const bool forward = (bits & 1) == 0;
    const bool blocks = (bits & 2) != 0;
    for (const int lock : {1, 2, 3, 4, 5, 6, 8, 11}) {
      SCOPED_TRACE(::testing::Message() << (forward ? "forward" : "back")
                                        << (blocks ? ", in blocks" : "")
                                        << ", second change before lock " << lock);
      const std::string table = "Edge" + std::to_string(number++);
      Fill(table);
      TDataCursor& walk = NewCursor(table);
      walk.OpenCursor();
      walk.SwitchToIndex(kPrimaryIndexSlot);
      // The first (last) 40 records, by a test no index answers.
      const std::string test = forward ? "ID MOD 1001 <= 40" : "ID MOD 1001 > 960";
      walk.ActivateFilter(
          walk.AddFilter(nullptr, test.c_str(), nullptr, true, nullptr, false, true, false, false));
      if (forward) {
        walk.SetToBegin();
      } else {
        walk.SetToEnd();
      }
      const TWalkCase c{false, false, forward, blocks};
      std::vector<int32_t> ids = Read(walk, c, 40);
      ASSERT_EQ(ids.size(), 40U);
      // Records the filter turns down go, between the walk and the end it heads for.
      std::set<int32_t> gone;
      for (int32_t id = 500; id < 520; ++id) gone.insert(id);
      ChangeInChild(table, "x", gone);
      int locks = 0;
      SetTableReadLockFault([&](std::string_view) {
        if (++locks != lock) return;
        SetTableReadLockFault(nullptr);
        std::set<int32_t> more;
        for (int32_t id = 600; id < 620; ++id) more.insert(id);
        ChangeInChild(table, "y", more);
      });
      const std::vector<int32_t> again = Read(walk, c, -1);
      SetTableReadLockFault(nullptr);
      std::string text;
      for (const int32_t id : again) text += " " + std::to_string(id);
      EXPECT_EQ(text, "");
      Cursors.clear();
    }
  }
}

// A step from the last record a walk read goes, within the leaf it holds, to the next
// record its filter passed; the read of that record misses the cache (of one record)
// and finds that another process deleted it. Re-positioning finds nothing the filter
// passes after it and settles back on the record the walk read last: that record must
// not come again as the step's.
TEST_F(UnwatchedWalkTest, AStepWhoseReadFindsItsRecordGoneGivesNoRecordAgain) {
  Engine->MaxTableDataBufferSize = 1;
  int number = 0;
  for (const bool blocks : {false, true}) {
    SCOPED_TRACE(blocks ? "in blocks" : "one by one");
    const std::string table = "Gone" + std::to_string(number++);
    Fill(table);
    TDataCursor& walk = NewCursor(table);
    walk.OpenCursor();
    walk.SwitchToIndex(kPrimaryIndexSlot);
    walk.ActivateFilter(walk.AddFilter(nullptr, "ID MOD 1001 = 100 OR ID MOD 1001 = 350", nullptr,
                                       true, nullptr, false, true, false, false));
    walk.SetToBegin();
    const TWalkCase c{false, false, true, blocks};
    std::vector<int32_t> ids = Read(walk, c, 1);
    int32_t lockedAt = 0;
    SetTableReadLockFault([&](std::string_view) {
      SetTableReadLockFault(nullptr);
      lockedAt = walk.GetPhysicalRecordNumber();
      ChangeInChild(table, "y", {350});
    });
    for (const int32_t id : Read(walk, c, -1)) ids.push_back(id);
    SetTableReadLockFault(nullptr);
    EXPECT_EQ(lockedAt, 350);
    EXPECT_EQ(ids, std::vector<int32_t>{100});
    Cursors.clear();
  }
}

}  // namespace
}  // namespace vizara::test
