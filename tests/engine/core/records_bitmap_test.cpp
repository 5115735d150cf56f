/*
 * Checks TRecordsBitmap, which keeps one bit per record and counts records from 1, against a plain
 * vector of bools. Fixed cases pin sizes, spare bits and answers at the edges, while two random
 * tests apply each operation to bitmap and model alike and compare them after every step.
 * ExpectSame also reads the raw words through GetBits; ExpectSameAsStored keeps to single-bit,
 * count and search calls so that narrow stored spans last from step to step. A failed ASSERT
 * leaves only the helper it stands in, so the random loops ask HasFatalFailure before going on.
 */
#include "engine/core/records_bitmap.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace vizara {
namespace {

// The model: element n - 1 is record n.
using Model = std::vector<bool>;

// Walks up from the record after r and stores the count-th set one in r; when fewer are left, r
// keeps its value. With records 2, 5 and 9 set, r = 2 and count = 2 gives 9. The 64-bit counter
// keeps r + 1 from overflowing.
bool ModelFindNext(const Model& m, int32_t& r, int32_t count) {
  if (count < 1) count = 1;
  for (int64_t n = int64_t(r) + 1; n <= int64_t(m.size()); ++n) {
    // A start below 0 passes through numbers under 1, which the first test skips before they can
    // index the vector. The count goes down for set records only, because it stands last in the
    // condition.
    if (n >= 1 && m[std::size_t(n - 1)] && --count == 0) {
      r = int32_t(n);
      return true;
    }
  }
  return false;
}

// The mirror of ModelFindNext, starting at the record before r. A start beyond the end is pulled
// back to the last record, so r = 78 and r = 500 both begin at 77 in a model of 77; r = 1 leaves
// nothing to look at.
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

// Length of the unbroken run of set records that begins at r itself, cut off at limit. With 3, 4
// and 5 set, r = 3 gives 3, or 2 under a limit of 2. A clear start, a start outside the records or
// a limit below 1 gives 0.
int32_t ModelRunUp(const Model& m, int32_t r, int32_t limit) {
  int32_t count = 0;
  for (int64_t n = r; n >= 1 && n <= int64_t(m.size()) && count < limit; ++n) {
    if (!m[std::size_t(n - 1)]) break;
    ++count;
  }
  return count;
}

// Compares the size first, since the loop below asks the bitmap for as many records as the model
// holds. The number of set bits is then checked apart from the single bits, which would catch
// stray bits that no valid record number reaches.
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
    // With 33 records the tail is 1, so the second word shifted right by 1 must be 0. A tail of 0
    // means that the last word is full, and the shift would then leave valid bits standing; hence
    // the condition above.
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
  // 0 is the place before the first record, where an upward search over everything starts; 1 has
  // no record below it for the downward search.
  int32_t r = 0;
  EXPECT_FALSE(b.FindNextSetBit(r));
  r = 1;
  EXPECT_FALSE(b.FindPriorSetBit(r));
}

// Records cut off by a smaller count must be cleared and not just hidden: if 60 and 90 kept their
// bits, growing back to 100 would bring them to life again.
TEST(RecordsBitmap, ShrinkingDropsTheRecordsAbove) {
  TRecordsBitmap b;
  b.SetBitCount(100);
  b.SetBit(10);
  b.SetBit(60);
  b.SetBit(90);
  // 50 records need two words, or 8 bytes, yet the size stays at the 16 bytes that 100 records
  // took.
  b.SetBitCount(50);
  EXPECT_TRUE(b.GetBit(10));
  EXPECT_EQ(b.CountSetBits(), 1);
  EXPECT_EQ(b.GetByteSize(), 16);  // never shrunk
  b.SetBitCount(100);
  EXPECT_FALSE(b.GetBit(60));
  EXPECT_FALSE(b.GetBit(90));
  EXPECT_EQ(b.CountSetBits(), 1);
  // A count of 0 is the exception to keeping the size: the byte size drops to 0 and there are no
  // words to point to.
  b.SetBitCount(0);
  EXPECT_EQ(b.GetByteSize(), 0);
  EXPECT_EQ(b.GetBits(), nullptr);
}

// 33 is one full word and one bit, so 31 bits of the second word belong to no record. Inverting a
// full bitmap must leave these clear too; otherwise the count after it would be 31 instead of 0.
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

// At an exact multiple of 32 the tail is 0, which stands for a full last word and not for an empty
// one. Masking the last word by a tail of 0 would lose 32 records here.
TEST(RecordsBitmap, SixtyFourRecordsAreTwoWholeWords) {
  TRecordsBitmap b;
  b.SetBitCount(64);
  EXPECT_EQ(b.GetTailBits(), 0);
  EXPECT_EQ(b.GetWordCount(), 2);
  EXPECT_EQ(b.GetRoundedCount(), 64);
  b.SetAllBits();
  EXPECT_EQ(b.CountSetBits(), 64);
}

// Inverting an empty bitmap of 5 must set 5 bits, not the whole word of 32.
TEST(RecordsBitmap, FewerThanThirtyTwoRecords) {
  TRecordsBitmap b;
  b.SetBitCount(5);
  EXPECT_EQ(b.GetTailBits(), 5);
  EXPECT_EQ(b.GetRoundedCount(), 32);
  b.InvertBits();
  EXPECT_EQ(b.CountSetBits(), 5);
}

// Record 77 is bit 12 of the third word, so the upward search has to pass two empty words. The
// second search finds nothing above 77 and must leave r alone. Starting at 78, one past the end,
// is how a downward search takes in the last record.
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
  // Records 200 to 193 in the partly used last word make 8, and 192 to 161 make a whole word of
  // 32. The fortieth is therefore the lowest bit of a full word, where skipping that word by its
  // count alone would go one too far.
  ASSERT_TRUE(b.FindPriorSetBit(r, 40));
  EXPECT_EQ(r, 161);
  r = 0;
  ASSERT_TRUE(b.FindNextSetBit(r, 40));
  EXPECT_EQ(r, 40);
  r = 5;
  ASSERT_TRUE(b.FindNextSetBit(r, 0));  // a count below 1 searches like 1
  EXPECT_EQ(r, 6);
}

// Writes outside 1 to 10 neither fail nor grow the bitmap. Record 11 is the telling one: its bit
// would fit into the first word, so only a check against the count, not against the storage, keeps
// it out.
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
  // The target starts out larger and full, so any bit that Assign failed to replace would show in
  // the count below.
  b.SetBitCount(500);
  b.SetAllBits();
  b.Assign(a);
  EXPECT_EQ(b.GetBitCount(), 70);
  EXPECT_EQ(b.CountSetBits(), 2);
  EXPECT_TRUE(b.GetBit(3));
  EXPECT_TRUE(b.GetBit(70));
}

// The fixed seed makes a failing run repeat step for step. Both bitmaps are resized together here,
// so AND and OR meet equal sizes; differing sizes are left to the large random test.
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
    // Twelve numbers are drawn, and operations with two case labels come up twice as often as the
    // others.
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
        // Draws up to two numbers past the end and from -2 below the start, which the bitmap must
        // ignore. The model needs its own range test, because indexing a vector is not checked.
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
          // With no records this can draw only 1, which is already past the end, so an empty
          // bitmap gets its share of ignored writes.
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
        // The copy is filled to a size of its own first, so Assign has to cut it down or extend it
        // as well as overwrite the old ones.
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
        // Counts of -1 and 0 are meant to come up: the searches take them as 1, while a run with
        // such a limit has length 0.
        const int32_t count = pick(-1, 40);
        int32_t got = start, want = start;
        if (pick(0, 1)) {
          const bool found = bitmap.FindNextSetBit(got, count);
          ASSERT_EQ(found, ModelFindNext(model, want, count)) << "next " << start << " " << count;
        } else {
          const bool found = bitmap.FindPriorSetBit(got, count);
          ASSERT_EQ(found, ModelFindPrior(model, want, count)) << "prior " << start << " " << count;
        }
        // This holds for failed searches too, where both numbers must still be the start.
        ASSERT_EQ(got, want);
        // The run of set records from the start, counted a word at a time.
        ASSERT_EQ(bitmap.CountSetRunUp(start, count), ModelRunUp(model, start, count))
            << "run " << start << " " << count;
        break;
      }
    }
    ExpectSame(bitmap, model);
    if (HasFatalFailure()) return;
  }
}

// A few bits far apart in a large bitmap, the stretches between them empty words in the
// span (outside the span all clear, or all set around a cleared stretch): every search
// from every start agrees with the model.
TEST(RecordsBitmap, SearchesCrossLongRunsOfEmptyWords) {
  struct Case {
    const char* Name;
    // Chooses the background on which Bits are set: all records set except a cleared stretch in
    // the middle, or all clear.
    bool OnesOutside;
    std::vector<int32_t> Bits;
  };
  constexpr int32_t kCount = 4000;
  const std::vector<Case> cases = {
      {"one bit", false, {1801}},
      {"span ends", false, {1, kCount}},
      {"word and block edges", false, {32, 33, 256, 257, 512, 769, 3968, 3969}},
      {"ones around a cleared stretch", true, {1000, 1001, 2222}},
      {"nothing in a cleared stretch", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TRecordsBitmap bitmap;
    bitmap.SetBitCount(kCount);
    Model model(kCount, false);
    if (c.OnesOutside) {
      // Records 801 to 3200 are bits 800 to 3199, which is exactly words 25 to 99, so the cleared
      // stretch begins and ends on word edges with full words on both sides.
      bitmap.SetAllBits();
      model.assign(kCount, true);
      // Records 801..3200 cleared: their words become the stored span.
      for (int32_t r = 801; r <= 3200; ++r) {
        bitmap.ClearBit(r);
        model[std::size_t(r - 1)] = false;
      }
    } else {
      // Touches both ends and clears them again, so the words in between come into the span while
      // the bitmap stays empty. The model needs no change for this.
      bitmap.SetBit(1);
      bitmap.SetBit(kCount);
      bitmap.ClearBit(1);
      bitmap.ClearBit(kCount);
    }
    for (const int32_t r : c.Bits) {
      bitmap.SetBit(r);
      model[std::size_t(r - 1)] = true;
    }
    // Tries every start near either end, including 0 and one past the last record, and each
    // thirteenth in between. As 13 shares no factor with 32, these starts fall on every bit
    // position of a word in turn.
    for (int32_t start = 0; start <= kCount + 1; start += start < 40 || start > kCount - 40 ? 1 : 13) {
      for (const int32_t count : {1, 2, 3, 40}) {
        int32_t got = start, want = start;
        ASSERT_EQ(bitmap.FindNextSetBit(got, count), ModelFindNext(model, want, count))
            << "next from " << start << " count " << count;
        ASSERT_EQ(got, want) << "next from " << start << " count " << count;
        // The upward search may have moved both numbers, so the downward one needs the start put
        // back.
        got = want = start;
        ASSERT_EQ(bitmap.FindPriorSetBit(got, count), ModelFindPrior(model, want, count))
            << "prior from " << start << " count " << count;
        ASSERT_EQ(got, want) << "prior from " << start << " count " << count;
      }
    }
  }
}

// Looks at each of the 32 bits in turn, slow but plain enough to be the measure for the faster
// counts.
int PlainBitCount(uint32_t x) {
  int n = 0;
  for (int i = 0; i < 32; ++i) n += (x >> i) & 1u;
  return n;
}

TEST(RecordsBitmap, WordCountsMatchAPlainCount) {
  std::mt19937 rng(7);
  std::vector<uint32_t> words = {0u, 1u, 0x80000000u, 0xFFFFFFFFu, 0x55555555u, 0xAAAAAAAAu,
                                 0x0F0F0F0Fu, 0x7FFFFFFFu, 0xFFFFFFFEu};
  for (int i = 0; i < 2000; ++i) {
    // Sparse, dense and uniform words.
    const uint32_t a = uint32_t(rng());
    const uint32_t b = uint32_t(rng());
    // On average the AND of two random words has 8 bits set, the OR 24 and a single word 16.
    words.push_back(i % 3 == 0 ? a & b : i % 3 == 1 ? a | b : a);
  }
  int64_t plain = 0;
  for (const uint32_t w : words) {
    ASSERT_EQ(BitsInWord(w), PlainBitCount(w)) << std::hex << w;
    plain += PlainBitCount(w);
  }
  EXPECT_EQ(BitsInWords(words.data(), words.size()), plain);
  EXPECT_EQ(BitsInWordsPortable(words.data(), words.size()), plain);
  // Odd lengths and an unaligned start, where the instruction path counts pairs.
  for (std::size_t start = 0; start < 3; ++start) {
    // A length of 0 belongs to the table as well and must count nothing, whatever the start.
    for (std::size_t length = 0; length < 6; ++length) {
      int64_t want = 0;
      for (std::size_t i = 0; i < length; ++i) want += PlainBitCount(words[start + i]);
      EXPECT_EQ(BitsInWords(words.data() + start, length), want) << start << " " << length;
      EXPECT_EQ(BitsInWordsPortable(words.data() + start, length), want);
    }
  }
}

// The same model, checked without storing every word first (GetBits would), so that
// the bitmaps keep their stored spans narrow while whole-bitmap operations and single
// bits far apart mix.
void ExpectSameAsStored(const TRecordsBitmap& b, const Model& m) {
  ASSERT_EQ(b.GetBitCount(), int32_t(m.size()));
  int32_t set = 0;
  // Record numbers begin at 1, so 0 can stand for no set record in both first and last.
  int32_t first = 0;
  int32_t last = 0;
  for (std::size_t i = 0; i < m.size(); ++i) {
    ASSERT_EQ(b.GetBit(int32_t(i + 1)), m[i]) << "record " << i + 1;
    if (m[i]) {
      if (first == 0) first = int32_t(i + 1);
      last = int32_t(i + 1);
      ++set;
    }
  }
  ASSERT_EQ(b.CountSetBits(), set);
  int32_t r = 0;
  ASSERT_EQ(b.FindNextSetBit(r), first != 0);
  if (first != 0) {
    ASSERT_EQ(r, first);
  }
  // Starting one past the end takes in the last record, just as the upward search starts at 0 to
  // take in the first. An empty model makes both searches fail.
  r = b.GetBitCount() + 1;
  ASSERT_EQ(b.FindPriorSetBit(r), last != 0);
  if (last != 0) {
    ASSERT_EQ(r, last);
  }
  ASSERT_FALSE(b.GetBit(b.GetBitCount() + 1));
}

// Unlike in the smaller random test, the two bitmaps may differ in size, by separate resizing and
// by swaps and assignments that carry the size along. Model and bitmap must therefore change
// together in every case below.
TEST(RecordsBitmap, LargeSparseAndFullBitmapsMatchTheModel) {
  std::mt19937 rng(20261213);
  auto pick = [&](int32_t lo, int32_t hi) {
    return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
  };
  TRecordsBitmap bitmap, other;
  Model model, otherModel;
  for (int step = 0; step < 6000; ++step) {
    const int32_t n = int32_t(model.size());
    // The numbers 14 to 16 have no case of their own and fall to the default, so searches make up
    // three draws in seventeen.
    switch (pick(0, 16)) {
      case 0: {
        // Growing and shrinking, also while the words outside the span are all ones.
        static const int32_t sizes[] = {0, 1, 31, 32, 33, 64, 65, 1000, 1024, 1025, 2047, 3000};
        // One time in three takes a listed size; otherwise the size drifts by up to 70 records, a
        // little over two words, and stops at 0.
        const int32_t size = pick(0, 2) == 0 ? sizes[pick(0, 11)] : std::max(0, n + pick(-70, 70));
        bitmap.SetBitCount(size);
        model.resize(std::size_t(size), false);
        // In about a third of the resizes the other bitmap keeps its size, which is how the two
        // come apart.
        if (pick(0, 2) != 0) {
          other.SetBitCount(size);
          otherModel.resize(std::size_t(size), false);
        }
        break;
      }
      case 1:
      case 2: {
        const int32_t r = pick(-1, n + 1);
        if (pick(0, 1)) {
          bitmap.SetBit(r);
          if (r >= 1 && r <= n) model[std::size_t(r - 1)] = true;
        } else {
          bitmap.ClearBit(r);
          if (r >= 1 && r <= n) model[std::size_t(r - 1)] = false;
        }
        break;
      }
      case 3: {
        // The range follows the other bitmap's own size, as n speaks only for the first.
        const int32_t on = int32_t(otherModel.size());
        const int32_t r = pick(1, on + 1);
        if (pick(0, 1)) {
          other.SetBit(r);
          if (r <= on) otherModel[std::size_t(r - 1)] = true;
        } else {
          other.ClearBit(r);
          if (r <= on) otherModel[std::size_t(r - 1)] = false;
        }
        break;
      }
      case 4:
        if (pick(0, 1)) {
          other.SetAllBits();
          otherModel.assign(otherModel.size(), true);
        } else {
          other.ClearAllBits();
          otherModel.assign(otherModel.size(), false);
        }
        break;
      case 5: {
        // Beyond the other's bits an AND clears, an OR keeps.
        bitmap.AndWith(other);
        // The size test comes first and keeps the index inside the other model. With 100 records
        // here and 64 there, records 65 to 100 come out clear.
        for (int32_t i = 0; i < n; ++i) {
          const bool theirs = std::size_t(i) < otherModel.size() && otherModel[std::size_t(i)];
          model[std::size_t(i)] = model[std::size_t(i)] && theirs;
        }
        break;
      }
      case 6: {
        // Bits that the other bitmap holds beyond n are left out: an OR does not make this one
        // longer, which the size check after the step confirms.
        bitmap.OrWith(other);
        for (int32_t i = 0; i < n; ++i) {
          const bool theirs = std::size_t(i) < otherModel.size() && otherModel[std::size_t(i)];
          model[std::size_t(i)] = model[std::size_t(i)] || theirs;
        }
        break;
      }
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
        if (pick(0, 1)) {
          other.Assign(bitmap);
          otherModel = model;
        } else {
          bitmap.Assign(other);
          model = otherModel;
        }
        break;
      case 10: {
        // Copies and moves keep the bits; a moved-from bitmap is empty.
        TRecordsBitmap copy(bitmap);
        TRecordsBitmap moved(std::move(copy));
        EXPECT_EQ(copy.GetBitCount(), 0);
        ExpectSameAsStored(moved, model);
        bitmap = std::move(moved);
        EXPECT_EQ(moved.GetBitCount(), 0);
        break;
      }
      case 11: {
        std::swap(bitmap, other);
        std::swap(model, otherModel);
        break;
      }
      case 12: {
        // Now and then every word is stored, and the stored words agree.
        const uint32_t* words = bitmap.GetBits();
        // Runs over whole words, so the bits past n are read too and must be clear. With 40
        // records that is 64 bits, of which 40 to 63 belong to no record.
        for (int32_t i = 0; i < bitmap.GetWordCount() * 32; ++i) {
          const bool bit = ((words[i / 32] >> (i % 32)) & 1u) != 0;
          ASSERT_EQ(bit, i < n && model[std::size_t(i)]) << "bit " << i;
        }
        break;
      }
      case 13: {
        // Record numbers read at a stride, as an index walk passes a leaf's entries, in
        // either direction; numbers outside 1..n among them read as clear.
        const int32_t count = pick(1, 120);
        const std::ptrdiff_t stride = pick(4, 13);
        std::vector<uint8_t> entries(std::size_t(count) * std::size_t(stride) + 4);
        std::vector<int32_t> numbers;
        for (int32_t i = 0; i < count; ++i) {
          // About one number in ten lies between -3 and 0, and the others reach three past the
          // end, so entries that match no record are mixed in.
          const int32_t r = pick(0, 9) == 0 ? pick(-3, 0) : pick(1, n + 3);
          numbers.push_back(r);
          for (int b = 0; b < 4; ++b) {
            // The number goes in lowest byte first: -2 is stored as FE FF FF FF. Strides that are
            // not a multiple of 4 put numbers at unaligned addresses.
            entries[std::size_t(i * stride + b)] = uint8_t(uint32_t(r) >> (8 * b));
          }
        }
        const bool down = pick(0, 1) == 1;
        // The answer is the place in reading order, not in memory: going down through 5 entries, a
        // hit in the last one is place 0. It stays -1 when no entry names a set record.
        int32_t want = -1;
        for (int32_t place = 0; place < count && want < 0; ++place) {
          const int32_t r = numbers[std::size_t(down ? count - 1 - place : place)];
          if (r >= 1 && r <= n && model[std::size_t(r - 1)]) want = place;
        }
        // Going down starts at the last entry and steps by the negative stride.
        const uint8_t* first = entries.data() + (down ? std::ptrdiff_t(count - 1) * stride : 0);
        ASSERT_EQ(bitmap.FirstSetAmong(first, down ? -stride : stride, count), want)
            << count << " at " << stride << (down ? " down" : " up");
        break;
      }
      default: {
        const int32_t start = pick(-1, n + 2);
        // Up to 400 set records span more than twelve words, so the long searches have whole words
        // to count through; the short counts stop within a word or near it.
        const int32_t count = pick(0, 3) == 0 ? pick(-1, 2) : pick(1, 400);
        int32_t got = start, want = start;
        if (pick(0, 1)) {
          const bool found = bitmap.FindNextSetBit(got, count);
          ASSERT_EQ(found, ModelFindNext(model, want, count)) << "next " << start << " " << count;
        } else {
          const bool found = bitmap.FindPriorSetBit(got, count);
          ASSERT_EQ(found, ModelFindPrior(model, want, count)) << "prior " << start << " " << count;
        }
        ASSERT_EQ(got, want);
        // Long runs of set records, also through words outside the span.
        const int32_t limit = count * 8;
        // The limit is eight times the search count, up to 3200, so a run can be stopped by the
        // end of the bitmap as well as by the limit. A count of -1 gives -8, and so a run of 0.
        ASSERT_EQ(bitmap.CountSetRunUp(start, limit), ModelRunUp(model, start, limit))
            << "run " << start << " " << limit;
        break;
      }
    }
    ExpectSameAsStored(bitmap, model);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
// A record-lock bitmap grows by one record with every append. Its words move seldom,
// and every bit set on the way stays set.
TEST(RecordsBitmap, GrowingARecordAtATimeMovesTheWordsSeldom) {
  TRecordsBitmap b;
  int moves = 0;
  const uint32_t* where = nullptr;
  for (int32_t n = 1; n <= 200000; ++n) {
    b.SetBitCount(n);
    if (n % 7 == 0) b.SetBit(n);
    // A changed address counts as a move, the first one away from null included.
    if (b.GetBits() != where) ++moves;
    where = b.GetBits();
  }
  // 200000 records fill 6250 words, so growing by a single word each time could move them
  // thousands of times. A limit of 120 requires the storage to grow in larger steps.
  EXPECT_LE(moves, 120);
  EXPECT_EQ(b.CountSetBits(), 200000 / 7);
  // Each search goes on from the record the last one found. The final hit is 199997, the 28571st
  // multiple of 7, and nothing follows it.
  int32_t r = 0;
  for (int32_t expected = 7; expected <= 200000; expected += 7) {
    ASSERT_TRUE(b.FindNextSetBit(r));
    ASSERT_EQ(r, expected);
  }
  EXPECT_FALSE(b.FindNextSetBit(r));
}

}  // namespace vizara
