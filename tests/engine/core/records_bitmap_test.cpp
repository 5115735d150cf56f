#include "engine/core/records_bitmap.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace vizara {
namespace {

// The model: element n - 1 is record n.
using Model = std::vector<bool>;

bool ModelFindNext(const Model& m, int32_t& r, int32_t count) {
  if (count < 1) count = 1;
  for (int64_t n = int64_t(r) + 1; n <= int64_t(m.size()); ++n) {
    if (n >= 1 && m[std::size_t(n - 1)] && --count == 0) {
      r = int32_t(n);
      return true;
    }
  }
  return false;
}

bool ModelFindPrior(const Model& m, int32_t& r, int32_t count) {
  if (count < 1) count = 1;
  for (int64_t n = std::min<int64_t>(int64_t(r) - 1, int64_t(m.size())); n >= 1; --n) {
    if (m[std::size_t(n - 1)] && --count == 0) {
      r = int32_t(n);
      return true;
    }
  }
  return false;
}

void ExpectSame(const TRecordsBitmap& b, const Model& m) {
  ASSERT_EQ(b.GetBitCount(), int32_t(m.size()));
  int32_t set = 0;
  for (std::size_t i = 0; i < m.size(); ++i) {
    ASSERT_EQ(b.GetBit(int32_t(i + 1)), m[i]) << "record " << i + 1;
    set += m[i];
  }
  ASSERT_EQ(b.CountSetBits(), set);
  // Bits above the count stay clear in the last word.
  if (b.GetWordCount() > 0 && b.GetTailBits() != 0) {
    ASSERT_EQ(b.GetBits()[b.GetWordCount() - 1] >> b.GetTailBits(), 0u);
  }
}

TEST(RecordsBitmap, StartsEmpty) {
  TRecordsBitmap b;
  EXPECT_EQ(b.GetBitCount(), 0);
  EXPECT_EQ(b.GetByteSize(), 0);
  EXPECT_EQ(b.GetBits(), nullptr);
  EXPECT_FALSE(b.GetBit(0));
  EXPECT_FALSE(b.GetBit(1));
  int32_t r = 0;
  EXPECT_FALSE(b.FindNextSetBit(r));
  r = 1;
  EXPECT_FALSE(b.FindPriorSetBit(r));
}

TEST(RecordsBitmap, ShrinkingDropsTheRecordsAbove) {
  TRecordsBitmap b;
  b.SetBitCount(100);
  b.SetBit(10);
  b.SetBit(60);
  b.SetBit(90);
  b.SetBitCount(50);
  EXPECT_TRUE(b.GetBit(10));
  EXPECT_EQ(b.CountSetBits(), 1);
  EXPECT_EQ(b.GetByteSize(), 16);  // never shrunk
  b.SetBitCount(100);
  EXPECT_FALSE(b.GetBit(60));
  EXPECT_FALSE(b.GetBit(90));
  EXPECT_EQ(b.CountSetBits(), 1);
  b.SetBitCount(0);
  EXPECT_EQ(b.GetByteSize(), 0);
  EXPECT_EQ(b.GetBits(), nullptr);
}

TEST(RecordsBitmap, ThirtyThreeRecords) {
  TRecordsBitmap b;
  b.SetBitCount(33);
  EXPECT_EQ(b.GetRoundedCount(), 64);
  EXPECT_EQ(b.GetTailBits(), 1);
  EXPECT_EQ(b.GetWordCount(), 2);
  b.SetAllBits();
  EXPECT_EQ(b.CountSetBits(), 33);
  b.InvertBits();
  EXPECT_EQ(b.CountSetBits(), 0);
}

TEST(RecordsBitmap, SixtyFourRecordsAreTwoWholeWords) {
  TRecordsBitmap b;
  b.SetBitCount(64);
  EXPECT_EQ(b.GetTailBits(), 0);
  EXPECT_EQ(b.GetWordCount(), 2);
  EXPECT_EQ(b.GetRoundedCount(), 64);
  b.SetAllBits();
  EXPECT_EQ(b.CountSetBits(), 64);
}

TEST(RecordsBitmap, FewerThanThirtyTwoRecords) {
  TRecordsBitmap b;
  b.SetBitCount(5);
  EXPECT_EQ(b.GetTailBits(), 5);
  EXPECT_EQ(b.GetRoundedCount(), 32);
  b.InvertBits();
  EXPECT_EQ(b.CountSetBits(), 5);
}

TEST(RecordsBitmap, FindsTheOnlySetBitAtTheEnd) {
  TRecordsBitmap b;
  b.SetBitCount(77);
  b.SetBit(77);
  int32_t r = 0;
  ASSERT_TRUE(b.FindNextSetBit(r, 1));
  EXPECT_EQ(r, 77);
  EXPECT_FALSE(b.FindNextSetBit(r, 1));
  EXPECT_EQ(r, 77);
  r = 78;
  ASSERT_TRUE(b.FindPriorSetBit(r, 1));
  EXPECT_EQ(r, 77);
}

TEST(RecordsBitmap, PriorSearchCountsWholeWords) {
  TRecordsBitmap b;
  b.SetBitCount(200);
  b.SetAllBits();
  int32_t r = 201;
  ASSERT_TRUE(b.FindPriorSetBit(r, 40));
  EXPECT_EQ(r, 161);
  r = 0;
  ASSERT_TRUE(b.FindNextSetBit(r, 40));
  EXPECT_EQ(r, 40);
  r = 5;
  ASSERT_TRUE(b.FindNextSetBit(r, 0));  // a count below 1 searches like 1
  EXPECT_EQ(r, 6);
}

TEST(RecordsBitmap, OutOfRangeRecordsAreIgnored) {
  TRecordsBitmap b;
  b.SetBitCount(10);
  b.SetBit(0);
  b.SetBit(-5);
  b.SetBit(11);
  b.SetBit(1000000);
  EXPECT_EQ(b.CountSetBits(), 0);
  EXPECT_FALSE(b.GetBit(11));
  EXPECT_FALSE(b.GetBit(-1));
}

TEST(RecordsBitmap, AssignCopiesCountAndBits) {
  TRecordsBitmap a, b;
  a.SetBitCount(70);
  a.SetBit(3);
  a.SetBit(70);
  b.SetBitCount(500);
  b.SetAllBits();
  b.Assign(a);
  EXPECT_EQ(b.GetBitCount(), 70);
  EXPECT_EQ(b.CountSetBits(), 2);
  EXPECT_TRUE(b.GetBit(3));
  EXPECT_TRUE(b.GetBit(70));
}

TEST(RecordsBitmap, RandomOperationsMatchTheModel) {
  std::mt19937 rng(20261212);
  auto pick = [&](int32_t lo, int32_t hi) {
    return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
  };
  TRecordsBitmap bitmap, other;
  Model model, otherModel;
  auto resize = [](TRecordsBitmap& b, Model& m, int32_t n) {
    b.SetBitCount(n);
    m.resize(std::size_t(n), false);
  };
  for (int step = 0; step < 20000; ++step) {
    const int32_t n = int32_t(model.size());
    switch (pick(0, 11)) {
      case 0: {
        // Sizes around word boundaries, and now and then none at all.
        static const int32_t sizes[] = {0, 1, 31, 32, 33, 63, 64, 65, 95, 96, 97, 130, 257};
        const int32_t size = pick(0, 3) == 0 ? sizes[pick(0, 12)] : pick(0, 300);
        resize(bitmap, model, size);
        resize(other, otherModel, size);
        break;
      }
      case 1:
      case 2: {
        const int32_t r = pick(-2, n + 2);
        bitmap.SetBit(r);
        if (r >= 1 && r <= n) model[std::size_t(r - 1)] = true;
        break;
      }
      case 3: {
        const int32_t r = pick(-2, n + 2);
        bitmap.ClearBit(r);
        if (r >= 1 && r <= n) model[std::size_t(r - 1)] = false;
        break;
      }
      case 4: {
        for (int i = 0; i < 20; ++i) {
          const int32_t r = pick(1, n + 1);
          other.SetBit(r);
          if (r <= n) otherModel[std::size_t(r - 1)] = true;
        }
        const int32_t c = pick(1, n + 1);
        other.ClearBit(c);
        if (c <= n) otherModel[std::size_t(c - 1)] = false;
        break;
      }
      case 5:
        bitmap.AndWith(other);
        for (int32_t i = 0; i < n; ++i) model[std::size_t(i)] = model[std::size_t(i)] && otherModel[std::size_t(i)];
        break;
      case 6:
        bitmap.OrWith(other);
        for (int32_t i = 0; i < n; ++i) model[std::size_t(i)] = model[std::size_t(i)] || otherModel[std::size_t(i)];
        break;
      case 7:
        bitmap.InvertBits();
        model.flip();
        break;
      case 8:
        if (pick(0, 1)) {
          bitmap.SetAllBits();
          model.assign(model.size(), true);
        } else {
          bitmap.ClearAllBits();
          model.assign(model.size(), false);
        }
        break;
      case 9:
        if (pick(0, 5) == 0) {
          TRecordsBitmap copy;
          copy.SetBitCount(pick(0, 400));
          copy.SetAllBits();
          copy.Assign(bitmap);
          ExpectSame(copy, model);
        }
        break;
      case 10:
      case 11: {
        const int32_t start = pick(-1, n + 2);
        const int32_t count = pick(-1, 40);
        int32_t got = start, want = start;
        if (pick(0, 1)) {
          const bool found = bitmap.FindNextSetBit(got, count);
          ASSERT_EQ(found, ModelFindNext(model, want, count)) << "next " << start << " " << count;
        } else {
          const bool found = bitmap.FindPriorSetBit(got, count);
          ASSERT_EQ(found, ModelFindPrior(model, want, count)) << "prior " << start << " " << count;
        }
        ASSERT_EQ(got, want);
        break;
      }
    }
    ExpectSame(bitmap, model);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace vizara
