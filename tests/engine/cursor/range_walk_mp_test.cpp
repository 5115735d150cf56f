// A walk of a range on an index with duplicate keys and NULL keys, forward and back,
// steps inside its kept leaf while nothing changes; records deleted at and inside the
// range's bounds, records added there, and records moved into and out of the range by
// another cursor or another process are met as they are now when the walk goes on.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "tests/engine/cursor/child_change.h"
#include "tests/engine/cursor/navigation_fixture.h"

namespace vizara::test {
namespace {

constexpr int32_t kRows = 600;
// The rows a walk reads before the changes, at most.
constexpr std::size_t kRead = 150;

using TR = std::optional<int32_t>;

// R of row K as the table is filled: five values with many duplicates, and NULLs.
TR FilledR(int32_t k) { return k % 7 == 0 ? TR() : TR(k % 5); }

struct TModelRow {
  int32_t K = 0;
  TR R;
  int32_t ID = 0;
};

// The order of the index on R: NULLs first, then R, then the record ID.
bool Before(const TModelRow& a, const TModelRow& b) {
  return std::make_tuple(a.R.has_value(), a.R.value_or(0), a.ID) <
         std::make_tuple(b.R.has_value(), b.R.value_or(0), b.ID);
}

struct TRangeCase {
  TR Low;
  TR High;
  bool Forward;
  bool ByProcess;
  // The walk leaves change detection off (as a statement's own target does): it finds
  // another cursor's changes only by looking at its leaf.
  bool Quiet = false;
};

void PrintTo(const TRangeCase& c, std::ostream* out) {
  auto text = [](const TR& r) { return r ? std::to_string(*r) : std::string("NULL"); };
  *out << text(c.Low) << ".." << text(c.High) << (c.Forward ? " forward" : " back")
       << (c.ByProcess ? " by process" : " by cursor") << (c.Quiet ? " quiet" : "");
}

bool InRange(const TRangeCase& c, const TR& r) {
  const TModelRow row{0, r, 0};
  const TModelRow low{0, c.Low, 0};
  const TModelRow high{0, c.High, 0};
  // Compared on R alone: a bound holds every record ID of its key.
  auto before = [](const TModelRow& a, const TModelRow& b) {
    return std::make_tuple(a.R.has_value(), a.R.value_or(0)) <
           std::make_tuple(b.R.has_value(), b.R.value_or(0));
  };
  return !before(row, low) && !before(high, row);
}

// What the changer does: by K, the rows to delete and the rows whose R changes, and the
// rows added (K, R).
struct TChanges {
  std::vector<int32_t> Gone;
  std::vector<std::pair<int32_t, TR>> Moved;
  std::vector<std::pair<int32_t, TR>> Added;
};

void SetR(TDataCursor& cursor, TRecord& record, const TR& r) {
  if (r) {
    SetInt(cursor, record, 3, *r);
  } else {
    SetNull(cursor, record, 3);
  }
}

// Through a cursor of its own in file order.
void Apply(TDataCursor& cursor, const TChanges& changes) {
  cursor.SwitchToIndex(kPhysicalOrderSlot);
  std::unique_ptr<TRecord> image = cursor.MakeRecordBuffer();
  cursor.SetToBegin();
  while (cursor.GetNextRecord(image.get()) == 0) {
    const int32_t k = GetInt(cursor, *image, 1);
    if (std::find(changes.Gone.begin(), changes.Gone.end(), k) != changes.Gone.end()) {
      ASSERT_EQ(cursor.GetCurRecord(image.get(), true), 0);
      cursor.DeleteRecord(*image, false);
      continue;
    }
    for (const auto& [wanted, r] : changes.Moved) {
      if (wanted != k) continue;
      ASSERT_EQ(cursor.GetCurRecord(image.get(), true), 0);
      SetR(cursor, *image, r);
      cursor.ModifyRecord(*image, true, false, false);
    }
  }
  for (const auto& [k, r] : changes.Added) {
    std::unique_ptr<TRecord> added = Row(cursor, k, 0);
    SetR(cursor, *added, r);
    cursor.AppendRecord(*added, false, true, false, false, false);
  }
}

int ApplyInChild(const std::string& folder, const std::string& table, const TChanges& changes) {
  return ChangeTableInChild(folder, table, [&](TDataCursor& cursor) { Apply(cursor, changes); });
}

class RangeWalkTest : public NavigationFixture {
 protected:
  // The rows of the range in the walk's direction.
  static std::vector<TModelRow> InOrder(const std::vector<TModelRow>& rows, const TRangeCase& c) {
    std::vector<TModelRow> kept;
    for (const TModelRow& row : rows) {
      if (InRange(c, row.R)) kept.push_back(row);
    }
    std::sort(kept.begin(), kept.end(), Before);
    if (!c.Forward) std::reverse(kept.begin(), kept.end());
    return kept;
  }

  static std::vector<int32_t> Ks(const std::vector<TModelRow>& rows) {
    std::vector<int32_t> ks;
    for (const TModelRow& row : rows) ks.push_back(row.K);
    return ks;
  }

  std::vector<int32_t> Read(TDataCursor& cursor, bool forward, int count) {
    std::vector<int32_t> ks;
    std::unique_ptr<TRecord> image = cursor.MakeRecordBuffer();
    while (count < 0 || int(ks.size()) < count) {
      const uint16_t result =
          forward ? cursor.GetNextRecord(image.get()) : cursor.GetPriorRecord(image.get());
      if (result != 0) break;
      ks.push_back(GetInt(cursor, *image, 1));
    }
    return ks;
  }

  void Bound(TDataCursor& cursor, const TRangeCase& c) {
    std::unique_ptr<TRecord> low = NewRecord(cursor);
    std::unique_ptr<TRecord> high = NewRecord(cursor);
    SetR(cursor, *low, c.Low);
    SetR(cursor, *high, c.High);
    cursor.SetRange(false, low->Data.data(), 1, high->Data.data(), 1);
  }
};

TEST_F(RangeWalkTest, ARangeWalkMeetsChangesAtAndInsideItsBounds) {
  const std::vector<TRangeCase> cases = {
      {1, 3, true, false},   {1, 3, false, false},  {1, 3, true, true},    {1, 3, false, true},
      {TR(), TR(), true, false}, {TR(), 1, false, true}, {TR(), 1, true, true},
      {0, 4, false, false},      {1, 3, true, false, true}, {1, 3, false, false, true},
  };
  Session->SetStrictChangeDetection(true);
  int number = 0;
  for (const TRangeCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c));
    const std::string table = "Ranged" + std::to_string(number++);
    TDataCursor& walk = Create(NumbersDef(), table);
    std::vector<TModelRow> rows;
    for (int32_t k = 1; k <= kRows; ++k) {
      std::unique_ptr<TRecord> record = Row(walk, k, 0);
      SetR(walk, *record, FilledR(k));
      walk.AppendRecord(*record, false, true, false, false, false);
      rows.push_back({k, FilledR(k), k});
    }
    walk.SetIndexName("ByR");
    walk.ChangeDetectionOff = c.Quiet;
    Bound(walk, c);
    if (c.Forward) {
      walk.SetToBegin();
    } else {
      walk.SetToEnd();
    }
    const std::vector<TModelRow> all = InOrder(rows, c);
    const std::size_t read = std::min(kRead, all.size() / 2);
    ASSERT_GT(all.size(), read + 20);
    const std::vector<int32_t> first = Read(walk, c.Forward, int(read));
    ASSERT_EQ(first, Ks(std::vector<TModelRow>(all.begin(), all.begin() + std::ptrdiff_t(read))));
    const TModelRow last = all[read - 1];

    // Ahead of the walk: the next record, the record at the far bound, a record moved
    // out of the range and one moved into it; behind it the record at the near bound;
    // records added at both bounds and inside.
    TChanges changes;
    changes.Gone = {all[read].K, all.back().K, all.front().K, all[read + 5].K};
    changes.Moved = {{all[read + 2].K, TR(9)}};
    for (const TModelRow& row : rows) {
      if (!InRange(c, row.R) && row.R.has_value()) {
        changes.Moved.push_back({row.K, all[read + 10].R});
        break;
      }
    }
    int32_t next = kRows + 1;
    for (const TR& r : {c.Low, c.High, all[read + 10].R}) changes.Added.push_back({next++, r});

    if (c.ByProcess) {
      const pid_t pid = fork();
      if (pid == 0) _exit(ApplyInChild(Folder.str(), table, changes));
      int status = 0;
      waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(WEXITSTATUS(status), 0);
    } else {
      TDataCursor& other = Open(table);
      Apply(other, changes);
    }

    // The model after the changes; added rows take the record IDs after the last.
    std::vector<TModelRow> changed;
    for (TModelRow row : rows) {
      if (std::find(changes.Gone.begin(), changes.Gone.end(), row.K) != changes.Gone.end()) {
        continue;
      }
      for (const auto& [k, r] : changes.Moved) {
        if (k == row.K) row.R = r;
      }
      changed.push_back(row);
    }
    for (const auto& [k, r] : changes.Added) changed.push_back({k, r, k});
    std::vector<TModelRow> rest;
    for (const TModelRow& row : InOrder(changed, c)) {
      if (c.Forward ? Before(last, row) : Before(row, last)) rest.push_back(row);
    }
    EXPECT_EQ(Read(walk, c.Forward, -1), Ks(rest));
    EXPECT_TRUE(c.Forward ? walk.EOF_ : walk.BOF);
  }
}

}  // namespace
}  // namespace vizara::test
