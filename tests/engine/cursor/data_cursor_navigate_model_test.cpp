// A model test of navigation: random moves, seeks, ranges and index switches of one
// cursor against a sorted std::vector of the rows, with rows appended, changed and
// deleted through a second cursor in between. After every step the record the cursor
// stands on, its record number, the record count and the crack flags must agree with
// the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/error_codes.h"
#include "tests/engine/cursor/navigation_fixture.h"

namespace vizara {
namespace {

using test::CurrentID;

// One table row as the model knows it. ID and Slot are taken from the engine after the append, K
// and R are chosen by the test.
struct Row {
  int32_t ID = 0;
  int32_t K = 0;
  int32_t R = 0;
  int32_t Slot = 0;
};

// The orders the cursor can navigate by.
enum class Order { Primary, ByK, ByR, Physical };

using SortKey = std::tuple<int64_t, int64_t>;

// Maps a row to a pair whose natural ordering is the order of the index. R has just ten values, so
// ID breaks its ties; the other keys are unique and leave the second part at 0. With R 3, the rows
// with ID 7 and 9 sort as (3, 7) and (3, 9).
SortKey KeyOf(Order order, const Row& row) {
  switch (order) {
    case Order::Primary: return {row.ID, 0};
    case Order::ByK: return {row.K, 0};
    case Order::ByR: return {row.R, row.ID};
    case Order::Physical: return {row.Slot, 0};
  }
  return {0, 0};
}

// The expected state of the navigating cursor. Pos keeps a row even on a crack: BOF goes with the
// first row and EOF_ with the last, and both flags together mean that nothing is visible.
class Model {
 public:
  std::vector<Row> Rows;
  Order Current = Order::Primary;
  std::optional<std::pair<int32_t, int32_t>> Range;  // on K, only with Order::ByK
  // Position: the index in Visible(), or -1 without one.
  int32_t Pos = -1;
  bool BOF = true;
  bool EOF_ = true;

  // Built afresh on each call from Rows, Range and Current. A change to one of these can therefore
  // make Pos point at a different row, and the caller has to set it anew.
  std::vector<Row> Visible() const {
    std::vector<Row> rows;
    for (const Row& row : Rows) {
      // Both bounds belong to the range. With the low bound above the high one nothing is visible.
      if (Range && (row.K < Range->first || row.K > Range->second)) continue;
      rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
      return KeyOf(Current, a) < KeyOf(Current, b);
    });
    return rows;
  }
  const Row* Find(int32_t id) const {
    for (const Row& row : Rows) {
      if (row.ID == id) return &row;
    }
    return nullptr;
  }
  // The first visible row at or after the key, else the last; -1 when none.
  int32_t NearestFrom(const SortKey& key) const {
    const std::vector<Row> rows = Visible();
    if (rows.empty()) return -1;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // With keys 10, 20 and 30, a search from 25 gives index 2, and so does one from 35, through
      // the fallback after the loop.
      if (KeyOf(Current, rows[i]) >= key) return int32_t(i);
    }
    return int32_t(rows.size()) - 1;
  }
};

// Nav is the cursor under test and Writer a second cursor on the same table that makes the outside
// changes. Each helper performs one operation on the cursor and the same one on M; Check then
// compares the two.
class NavigateModelTest : public test::NavigationFixture {
 protected:
  void SetUp() override {
    test::NavigationFixture::SetUp();
    // Create makes the table that the writer opens on the next line, so the order matters.
    Nav = &Create(test::NumbersDef(), "Model");
    Writer = &Open("Model");
    Buffer = Nav->MakeRecordBuffer();
  }

  // The model takes the cursor's place after an operation whose crack flags it does
  // not predict; the record must still be one the model shows.
  void Adopt() {
    const std::vector<Row> rows = M.Visible();
    // Both flags set means an empty view, where there is no current record to look up.
    if (Nav->BOF && Nav->EOF_) {
      M.Pos = -1;
      M.BOF = M.EOF_ = true;
      return;
    }
    M.Pos = -1;
    // Looked up by ID, which is unique, since the position may have shifted with the rows.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].ID == CurrentID(*Nav)) M.Pos = int32_t(i);
    }
    ASSERT_GE(M.Pos, 0) << "the cursor stands on a record the model does not show";
    M.BOF = Nav->BOF;
    M.EOF_ = Nav->EOF_;
  }

  void Check(const std::string& step) {
    SCOPED_TRACE(step);
    const std::vector<Row> rows = M.Visible();
    // The count is asserted first and Pos right after it, because the row lookup below would
    // otherwise index outside the vector.
    ASSERT_EQ(Nav->GetRecordCount(), int32_t(rows.size()));
    if (rows.empty()) {
      EXPECT_TRUE(Nav->BOF && Nav->EOF_);
      EXPECT_EQ(Nav->GetRecordNumber(), 0);
      return;
    }
    ASSERT_GE(M.Pos, 0);
    ASSERT_LT(M.Pos, int32_t(rows.size()));
    const Row& row = rows[std::size_t(M.Pos)];
    ASSERT_EQ(CurrentID(*Nav), row.ID) << "at model position " << M.Pos;
    EXPECT_EQ(test::CurrentK(*Nav), row.K);
    EXPECT_EQ(Nav->GetPhysicalRecordNumber(), row.Slot);
    // Record numbers count from 1 in index order, and are 0 in physical order.
    EXPECT_EQ(Nav->GetRecordNumber(), M.Current == Order::Physical ? 0 : M.Pos + 1);
    EXPECT_EQ(Nav->BOF, M.BOF);
    EXPECT_EQ(Nav->EOF_, M.EOF_);
  }

  void Next() {
    const int32_t count = int32_t(M.Visible().size());
    const uint16_t result = Nav->GetNextRecord(Buffer.get());
    if (count == 0) {
      EXPECT_EQ(result, VIZARA_EOF);
      return;
    }
    // From the BOF crack the first read delivers row 0 and does not skip to row 1.
    if (M.BOF) {
      M.Pos = 0;
      M.BOF = M.EOF_ = false;
    } else if (M.Pos + 1 < count) {
      ++M.Pos;
      M.BOF = M.EOF_ = false;
    } else {
      // Past the last row the cursor keeps standing on it and just raises EOF_, so repeated calls
      // give the same answer.
      M.EOF_ = true;
      M.BOF = false;
    }
    EXPECT_EQ(result, M.EOF_ ? VIZARA_EOF : 0);
  }

  void Prior() {
    const int32_t count = int32_t(M.Visible().size());
    const uint16_t result = Nav->GetPriorRecord(Buffer.get());
    if (count == 0) {
      EXPECT_EQ(result, VIZARA_BOF);
      return;
    }
    // The mirror of Next: leaving the EOF crack delivers the last row, on which Pos already
    // stands.
    if (M.EOF_) {
      M.Pos = count - 1;
      M.BOF = M.EOF_ = false;
    } else if (M.Pos > 0) {
      --M.Pos;
      M.BOF = M.EOF_ = false;
    } else {
      M.BOF = true;
      M.EOF_ = false;
    }
    EXPECT_EQ(result, M.BOF ? VIZARA_BOF : 0);
  }

  // Counts from Pos even on a crack, which differs from Next: at BOF, with Pos 0, a skip of 1
  // leads to row 1. Among 10 rows, a skip of 5 from Pos 8 ends on Pos 9 with EOF_ set, while a
  // skip of 1 reaches the same row without it.
  void SkipBy(int32_t n) {
    if (n == 0) return;
    const int32_t count = int32_t(M.Visible().size());
    {
      // The skip and the read of the record it ends on share one frame, which the inner block
      // closes before the model moves on.
      TReadFrame frame(*Nav);
      Nav->Skip(n);
      Nav->ReadCurrentRecord(0);
    }
    if (count == 0) return;
    const int32_t target = M.Pos + n;
    if (target >= count) {
      M.Pos = count - 1;
      M.EOF_ = true;
      M.BOF = false;
    } else if (target < 0) {
      M.Pos = 0;
      M.BOF = true;
      M.EOF_ = false;
    } else {
      M.Pos = target;
      M.BOF = M.EOF_ = false;
    }
  }

  void ToRecNo(int32_t n) {
    const int32_t count = int32_t(M.Visible().size());
    const bool result = Nav->SetToRecNo(n);
    if (count == 0) return;
    // A number out of bounds still moves the cursor, to the nearer end and onto its crack.
    if (n < 1) {
      M.Pos = 0;
      M.BOF = true;
      M.EOF_ = false;
    } else if (n > count) {
      M.Pos = count - 1;
      M.EOF_ = true;
      M.BOF = false;
    } else {
      M.Pos = n - 1;
      M.BOF = M.EOF_ = false;
    }
    // In physical order the cursor goes to the requested row as well, but the call returns false.
    EXPECT_EQ(result, M.Current != Order::Physical && n >= 1 && n <= count);
  }

  // Expects the first row with K at or above k. It needs Order::ByK, since the key is built from K
  // and the rows are scanned by K.
  void Seek(int32_t k) {
    const std::vector<Row> rows = M.Visible();
    std::unique_ptr<TRecord> image = test::KeyImage(*Nav, 1, k);
    const std::vector<uint8_t> key = test::KeyOf(*Nav, *image);
    bool found = false;
    {
      TReadFrame frame(*Nav);
      found = Nav->SeekKey(key.data(), true, false);
      Nav->ReadCurrentRecord(0);
    }
    // Without rows there is no position to predict, and the lookup at the end would have no
    // element.
    if (rows.empty()) return;
    M.BOF = M.EOF_ = false;
    // A key outside the range is held to the range's first or last row without a crack. For range
    // 10..50 with 40 as the highest row, k = 60 gives 40 with EOF_ clear, while k = 45 gives 40
    // with EOF_ set.
    if (M.Range && k < M.Range->first) {
      M.Pos = 0;
    } else if (M.Range && k > M.Range->second) {
      M.Pos = int32_t(rows.size()) - 1;
    } else {
      M.Pos = -1;
      for (std::size_t i = 0; i < rows.size() && M.Pos < 0; ++i) {
        if (rows[i].K >= k) M.Pos = int32_t(i);
      }
      if (M.Pos < 0) {
        M.Pos = int32_t(rows.size()) - 1;
        M.EOF_ = true;
      }
    }
    EXPECT_EQ(found, rows[std::size_t(M.Pos)].K == k && !(M.Range && (k < M.Range->first ||
                                                                        k > M.Range->second)));
  }

  // Operations after which the cursor is re-positioned on its record by key: the model
  // predicts the record when the cursor stood on one without a crack.
  template <typename Body>
  void Repositioning(Body&& body) {
    // Copied before the body runs, since the body changes M's rows, order or range. The body must
    // leave M.Pos alone: it is used below as an index into this copy.
    const std::vector<Row> before = M.Visible();
    std::optional<SortKey> old;
    std::optional<int32_t> oldID;
    if (M.Pos >= 0 && !M.BOF && !M.EOF_ && !before.empty()) {
      oldID = before[std::size_t(M.Pos)].ID;
    }
    body();
    // The old row's values are ordered by the index that is current after the body. If a row's K
    // goes from 20 to 300 under ByK, the cursor is expected at the first key from 20 on and does
    // not follow the row. After a switch of index the same row is found again by its key there.
    if (oldID) {
      // The cursor seeks the key of the image it held, old values included.
      old = KeyOf(M.Current, before[std::size_t(M.Pos)]);
      const std::vector<Row> rows = M.Visible();
      int32_t expected = M.NearestFrom(*old);
      if (M.Range && M.Current == Order::ByK) {
        const int32_t k = before[std::size_t(M.Pos)].K;
        // An empty range leaves -1 in either case, and then no record is compared.
        if (k < M.Range->first) expected = rows.empty() ? -1 : 0;
        if (k > M.Range->second) expected = int32_t(rows.size()) - 1;
      }
      if (expected >= 0) {
        EXPECT_EQ(CurrentID(*Nav), rows[std::size_t(expected)].ID)
            << "re-positioned record after " << StepName << " (order " << int(M.Current)
            << ", was " << *oldID << ")";
      }
    }
    // Comes after the comparison, as it overwrites Pos with wherever the cursor really is.
    Adopt();
  }

  void Append(int32_t k, int32_t r) {
    Repositioning([&] {
      std::unique_ptr<TRecord> record = test::Row(*Writer, k, r);
      Writer->AppendRecord(*record, true, true, false, false, false);
      Row row;
      // ID and slot are assigned by the append, so the model row can be completed only after it.
      row.ID = Writer->GetLastRecordID();
      row.K = k;
      row.R = r;
      row.Slot = Writer->PhysicalRecordNumber;
      EXPECT_EQ(CurrentID(*Writer), row.ID) << "the writer stands on its new row";
      M.Rows.push_back(row);
      // Done inside the body, so that the navigating cursor has taken in the new row before its
      // position is compared.
      Nav->Refresh();
    });
  }

  // Changes (or deletes) the row with the given ID through the writer.
  void Change(int32_t id, std::optional<int32_t> newK, int32_t newR) {
    Writer->SetIndexName("");
    std::unique_ptr<TRecord> image = test::KeyImage(*Writer, 1, 0);
    // The record is sought by its ID; the K of 0 put into the image plays no part.
    TDataCursor::SetRecordID(*image, id);
    {
      TReadFrame frame(*Writer);
      std::vector<uint8_t> key(kKeyBufferSize, 0);
      Writer->BuildKey(image->Data.data(), key.data());
      ASSERT_TRUE(Writer->SeekKey(key.data(), false, false));
      Writer->ReadCurrentRecord(0);
    }
    std::unique_ptr<TRecord> record = Writer->MakeRecordBuffer();
    ASSERT_EQ(Writer->GetCurRecord(record.get(), false), 0);
    auto it = std::find_if(M.Rows.begin(), M.Rows.end(), [&](const Row& r) { return r.ID == id; });
    ASSERT_NE(it, M.Rows.end());
    // No new K means delete.
    if (!newK) {
      Writer->DeleteRecord(*record, true);
      M.Rows.erase(it);
    } else {
      ASSERT_EQ(Writer->GetCurRecord(record.get(), true), 0);
      test::SetInt(*Writer, *record, 1, *newK);
      test::SetInt(*Writer, *record, 3, newR);
      Writer->ModifyRecord(*record, true, true, false);
      // ID and Slot stay as they are, so a change moves the row in ByK and ByR but not in the
      // primary or physical order.
      it->K = *newK;
      it->R = newR;
    }
  }

  std::string StepName;
  TDataCursor* Nav = nullptr;
  TDataCursor* Writer = nullptr;
  std::unique_ptr<TRecord> Buffer;
  Model M;
};

TEST_F(NavigateModelTest, RandomWalkAgreesWithASortedVector) {
  std::mt19937 random(20261212);
  auto pick = [&](int32_t low, int32_t high) {
    return std::uniform_int_distribution<int32_t>(low, high)(random);
  };
  // Draws until it meets a K that no row has, which keeps ByK unique. It ends only while one of
  // the 1001 values is free.
  auto unusedK = [&] {
    for (;;) {
      const int32_t k = pick(-500, 500);
      if (std::none_of(M.Rows.begin(), M.Rows.end(), [&](const Row& r) { return r.K == k; })) {
        return k;
      }
    }
  };
  Nav->SetToBegin();
  // Each append also checks the re-positioning, so the walk starts from a state already compared
  // 250 times.
  for (int i = 0; i < 250; ++i) Append(unusedK(), pick(0, 9));
  Check("start");
  // Enough rows for trees of more than one level in every index.
  ASSERT_GT(Nav->GetLastIndexPage(), 8);
  const char* names[] = {"", "ByK", "ByR"};
  for (int step = 0; step < 3000 && !HasFatalFailure(); ++step) {
    // Repeated case labels act as weights: "next" has three of the 18 numbers, most other kinds
    // have one.
    const int kind = pick(0, 17);
    StepName = std::to_string(step) + " kind " + std::to_string(kind);
    // Stays empty when the drawn operation does not apply to the current state; the check after
    // the switch is then left out.
    std::string what;
    switch (kind) {
      case 0: case 1: case 2:
        what = "next";
        Next();
        break;
      case 3: case 4:
        what = "prior";
        Prior();
        break;
      case 5: {
        const int32_t n = pick(-12, 12);
        what = "skip " + std::to_string(n);
        SkipBy(n);
        break;
      }
      case 6: {
        const int32_t n = pick(-1, int32_t(M.Visible().size()) + 2);
        what = "recno " + std::to_string(n);
        ToRecNo(n);
        break;
      }
      case 7:
        if (M.Current != Order::ByK) break;
        what = "seek";
        // Reaches 20 beyond the possible keys on both sides, so seeks before the first and after
        // the last row occur too.
        Seek(pick(-520, 520));
        break;
      case 8: {
        if (M.Current != Order::ByK) break;
        const int32_t lo = pick(-500, 500);
        // The end may lie up to 20 below the start, which gives empty ranges.
        const int32_t hi = lo + pick(-20, 400);
        what = "range " + std::to_string(lo) + ".." + std::to_string(hi);
        Repositioning([&] {
          std::unique_ptr<TRecord> start = test::KeyImage(*Nav, 1, lo);
          std::unique_ptr<TRecord> end = test::KeyImage(*Nav, 1, hi);
          Nav->SetRange(false, start->Data.data(), 0, end->Data.data(), 0);
          // Set inside the body, because the expected position is worked out with the new range in
          // force.
          M.Range = std::make_pair(lo, hi);
        });
        break;
      }
      case 9: {
        const int which = pick(0, 3);
        what = "index " + std::to_string(which);
        const Order wanted = which == 3   ? Order::Physical
                             : which == 0 ? Order::Primary
                             : which == 1 ? Order::ByK
                                          : Order::ByR;
        // Selecting the current index again changes nothing, its range included.
        if (wanted == M.Current) {
          if (which == 3) {
            Nav->SwitchToIndex(kPhysicalOrderSlot);
          } else {
            Nav->SetIndexName(names[which]);
          }
          // The model is left untouched here, so Check confirms that the cursor did not move
          // either.
          break;
        }
        Repositioning([&] {
          if (which == 3) {
            Nav->SwitchToIndex(kPhysicalOrderSlot);
          } else {
            Nav->SetIndexName(names[which]);
          }
          M.Current = wanted;
          // The range is on K and applies to ByK only, so it goes with the switch.
          M.Range.reset();
        });
        break;
      }
      case 10:
        what = "begin";
        Nav->SetToBegin();
        // On an empty view the model keeps both flags set, as Adopt left them.
        if (!M.Visible().empty()) {
          M.Pos = 0;
          M.BOF = true;
          M.EOF_ = false;
        }
        break;
      case 11:
        what = "end";
        Nav->SetToEnd();
        if (!M.Visible().empty()) {
          M.Pos = int32_t(M.Visible().size()) - 1;
          M.EOF_ = true;
          M.BOF = false;
        }
        break;
      case 12: case 13:
        what = "append";
        Append(unusedK(), pick(0, 9));
        break;
      case 14: {
        if (M.Rows.empty()) break;
        const Row row = M.Rows[std::size_t(pick(0, int32_t(M.Rows.size()) - 1))];
        what = "change " + std::to_string(row.ID);
        // In half of the cases K stays and R alone is redrawn, so the row can move in ByR while
        // keeping its place in ByK.
        const int32_t k = pick(0, 1) == 0 ? row.K : unusedK();
        Repositioning([&] {
          Change(row.ID, k, pick(0, 9));
          Nav->Refresh();
        });
        break;
      }
      case 15: {
        // Keeps the table from running empty: with fewer than five rows nothing is deleted.
        if (M.Rows.size() < 5) break;
        const Row row = M.Rows[std::size_t(pick(0, int32_t(M.Rows.size()) - 1))];
        what = "delete " + std::to_string(row.ID);
        Repositioning([&] {
          Change(row.ID, std::nullopt, 0);
          Nav->Refresh();
        });
        break;
      }
      case 16: {
        // A row appended through the navigating cursor itself: it stands on it.
        what = "own append";
        const int32_t k = unusedK();
        const int32_t r = pick(0, 9);
        // Noted before the append. From a crack the test makes no prediction and takes over the
        // cursor's position through Adopt.
        const bool clear = M.Pos >= 0 && !M.BOF && !M.EOF_;
        std::unique_ptr<TRecord> record = test::Row(*Nav, k, r);
        Nav->AppendRecord(*record, true, true, false, false, false);
        Row row;
        row.ID = Nav->GetLastRecordID();
        row.K = k;
        row.R = r;
        // Read from the record buffer after the append has filled it in; when the range hides the
        // new row the cursor need not be standing on it.
        row.Slot = GetI32(record->Data.data() + 1);
        M.Rows.push_back(row);
        const bool visible = !M.Range || (k >= M.Range->first && k <= M.Range->second);
        if (clear && visible) {
          EXPECT_EQ(CurrentID(*Nav), row.ID) << "on the appended row";
        }
        Adopt();
        break;
      }
      case 17: {
        // The current row deleted through the navigating cursor itself.
        if (M.Rows.size() < 5 || M.Pos < 0 || M.BOF || M.EOF_) break;
        what = "own delete";
        Repositioning([&] {
          std::unique_ptr<TRecord> record = Nav->MakeRecordBuffer();
          ASSERT_EQ(Nav->GetCurRecord(record.get(), false), 0);
          // The ID is taken before the delete, while the record still exists, and then removes the
          // same row from the model.
          const int32_t id = TDataCursor::GetRecordID(*record);
          Nav->DeleteRecord(*record, true);
          std::erase_if(M.Rows, [&](const Row& r) { return r.ID == id; });
        });
        break;
      }
    }
    if (what.empty()) continue;
    Check(std::to_string(step) + ": " + what);
  }
}

}  // namespace
}  // namespace vizara
