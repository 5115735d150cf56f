// Fixed cases of the B+tree: the first key, the split point, the first root split, the
// left edge, root collapse, compressed splits, the searches and the errors.
#include "engine/cursor/index_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <vector>

#include "engine/core/error_codes.h"
#include "engine/core/keys.h"
#include "index_tree_fakes.h"

namespace vizara {
namespace {

using test::Bytes;
using test::MemoryPageSource;

// Drives the B+tree over pages held in memory and compares the result with exact page numbers,
// entry counts, chain links and error codes. SmallTree owns the page source, the key description
// and the path, and hands out a new TIndexTree over them for each operation, so what one call
// leaves behind reaches the next through those members. Most trees use pages so small that a
// handful of keys splits leaves and inner pages. The expected page numbers follow from the order
// in which pages are taken, so changing the order of the inserts changes them too.
constexpr int32_t kSlot = 1;

// Gives the engine error code the action throws, or 0 when it throws nothing. Exceptions of other
// types pass through and fail the test. The context is written only on an engine error, so one
// reused between calls keeps its earlier content otherwise.
uint16_t ErrorOf(const std::function<void()>& action, ErrorContext* context = nullptr) {
  try {
    action();
  } catch (const EVIZARAEngineError& e) {
    if (context != nullptr) *context = e.Context;
    return e.ErrorCode;
  }
  return 0;
}

// An index on one bytes field; keys are [1][field bytes] (+ RecordID when not unique).
class SmallTree {
 public:
  // keySize counts the whole key: the flag byte, the field and, when not unique, four bytes of
  // RecordID. Key() writes four number bytes after the flag, so the least sizes are 5 for a unique
  // index and 9 for one that is not.
  SmallTree(int32_t pageSize, int32_t keySize, uint8_t compression = 0, bool unique = true)
      : Source(pageSize), KeySize(keySize) {
    // The field gets what the flag and suffix leave: 5 - 1 = 4 bytes when unique, and 9 - 1 - 4 =
    // 4 when not.
    Field = test::BytesField(1, uint16_t(keySize - 1 - (unique ? 0 : 4)), 25);
    IndexDescriptor d;
    d.SetName("ByNumber");
    d.SetKeySize(uint16_t(keySize));
    d.SetUnique(unique);
    d.SetCompression(compression);
    d.SetFieldCount(1);
    d.SetFieldNumber(0, 1);
    Source.Definitions.Descriptors[kSlot] = d;
    LoadKeyDescription(Description, kSlot, d,
                       [this](int16_t n) { return n == 1 ? &Field : nullptr; }, 0, {});
  }

  // The number big-endian at the front of the field, the rest `fill`.
  Bytes Key(int32_t value, uint8_t fill = 0) const {
    // The fill also covers the last four bytes of a non-unique key, where the RecordID stands, so
    // equal numbers with different fills are different keys. In a key of 5 bytes the number
    // overwrites all of it but the flag, and the fill has no effect.
    Bytes key(size_t(KeySize), fill);
    key[0] = 1;
    IntegerToKey(value, key.data() + 1);
    return key;
  }
  TIndexTree Tree() { return TIndexTree(Source, Description, Path); }
  // The value doubles as the record number, which lets tests read an entry pointer and know which
  // key it belongs to.
  void Insert(int32_t value, uint8_t fill = 0) { Tree().InsertKey(Key(value, fill).data(), value); }
  // The key is built anew, so the fill must be the one the value was inserted with.
  void Delete(int32_t value, uint8_t fill = 0) {
    Tree().DeleteExistingKey(Key(value, fill).data());
  }
  int32_t Root() { return Source.GetRootPage(kSlot); }
  std::unique_ptr<TPage> Page(int32_t n) { return Source.Peek(kSlot, n); }
  // Takes any 1-based entry, on leaves and inner pages alike, and reads KeySize bytes of its key.
  // For 10 the number bytes are 80 00 00 0A, and flipping the top bit gives 10 again; 7F FF FF FF
  // gives -1.
  int32_t FirstValue(const TPage& page, int32_t entry) {
    Bytes key(page.GetEntryKey(entry), page.GetEntryKey(entry) + KeySize);
    // Recover the value from its key form: the sign bit is inverted.
    return int32_t(uint32_t(GetU32BE(key.data() + 1)) ^ 0x80000000u);
  }
  static uint32_t GetU32BE(const uint8_t* p) {
    // Each byte is widened to unsigned before its shift; a plain int would have the top byte
    // shifted into its sign bit.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }

  MemoryPageSource Source;
  int32_t KeySize;
  FieldDescriptor Field;
  TKeyDescription Description;
  // Shared by the successive trees that Tree() makes, as are Source and Description.
  TIndexPath Path;
};

// Leaf pages of 54 payload bytes hold 6 keys of 5 bytes; inner pages 4 entries.
constexpr int32_t kTinyPage = kIndexPageHeaderSize + 54;

TEST(IndexTree, FirstKeyMakesARootLeafAndTheLastDeleteFreesIt) {
  SmallTree t(1024, 5);
  t.Insert(42);
  ASSERT_EQ(t.Root(), 1);
  EXPECT_EQ(t.Page(1)->GetPageType(), kPageRootLeaf);
  EXPECT_EQ(t.Page(1)->GetKeyCount(), 1);
  EXPECT_EQ(t.Page(1)->GetEntryPointer(1), 42);
  t.Delete(42);
  // Root page 0 stands for an index without any pages.
  EXPECT_EQ(t.Root(), 0);
  EXPECT_EQ(t.Source.Definitions.GetFirstFreePage(), 1);
  EXPECT_EQ(t.Page(1)->GetKeyCount(), 0);
  // The freed page is handed out again.
  t.Insert(7);
  EXPECT_EQ(t.Root(), 1);
  EXPECT_EQ(t.Source.Definitions.GetFirstFreePage(), 0);
  // Still one page in all: the second insert took page 1 from the free chain instead of adding a
  // page.
  EXPECT_EQ(t.Source.GetLastPage(), 1);
}

TEST(IndexTree, SevenEntriesSplitFourAndThreeUnderANewRoot) {
  SmallTree t(kTinyPage, 5);
  // The key that overfills the page does not go to its end (see the in-order fill).
  t.Insert(70);
  for (int32_t v = 1; v <= 5; ++v) t.Insert(v * 10);
  EXPECT_EQ(t.Root(), 1);
  EXPECT_EQ(t.Page(1)->GetKeyCount(), 6);
  t.Insert(60);
  // Page 2 is the new right half, page 3 the new root.
  ASSERT_EQ(t.Root(), 3);
  auto root = t.Page(3);
  auto left = t.Page(1);
  auto right = t.Page(2);
  EXPECT_EQ(root->GetPageType(), kPageRootInner);
  ASSERT_EQ(root->GetKeyCount(), 2);
  // The old root page keeps the left half and its number, so only the right half and the root
  // above them need new pages.
  EXPECT_EQ(root->GetEntryPointer(1), 1);
  EXPECT_EQ(root->GetEntryPointer(2), 2);
  EXPECT_EQ(root->GetSubtreeCount(1), 4);
  EXPECT_EQ(root->GetSubtreeCount(2), 3);
  // An inner entry carries the first key of its child, here 10 and 50.
  EXPECT_EQ(t.FirstValue(*root, 1), 10);
  EXPECT_EQ(t.FirstValue(*root, 2), 50);
  // Page 1 was the root leaf and must lose that type once a root stands above it.
  EXPECT_EQ(left->GetPageType(), kPageLeaf);
  EXPECT_EQ(right->GetPageType(), kPageLeaf);
  EXPECT_EQ(left->GetKeyCount(), 4);
  EXPECT_EQ(right->GetKeyCount(), 3);
  EXPECT_EQ(left->GetNextPage(), 2);
  EXPECT_EQ(right->GetPriorPage(), 1);
  EXPECT_EQ(left->GetPriorPage(), 0);
  EXPECT_EQ(right->GetNextPage(), 0);
  EXPECT_TRUE(t.Tree().VerifySubtree(3, nullptr, 7));
}

// Keys that come in order fill their pages: a split at the end of the last page of a
// level keeps every entry but the new one, on leaves and on inner pages alike. Keys
// that come in reverse still split pages in halves.
TEST(IndexTree, KeysInOrderFillTheirPages) {
  struct Case {
    const char* Name;
    bool Reverse;
  };
  for (const Case c : {Case{"in order", false}, Case{"in reverse", true}}) {
    SCOPED_TRACE(c.Name);
    SmallTree t(kTinyPage, 5);
    constexpr int32_t kKeys = 200;
    for (int32_t i = 1; i <= kKeys; ++i) t.Insert(c.Reverse ? kKeys + 1 - i : i);
    ASSERT_TRUE(t.Tree().VerifySubtree(t.Root(), t.Key(1).data(), kKeys));
    // Walk every level along its chain from its first page.
    int32_t first = t.Root();
    int32_t levels = 0;
    int32_t seen = 0;
    for (;;) {
      ++levels;
      int32_t pages = 0;
      int32_t notFull = 0;
      int32_t n = first;
      int32_t prior = 0;
      std::unique_ptr<TPage> page;
      while (n != 0) {
        page = t.Page(n);
        EXPECT_EQ(page->GetPriorPage(), prior);
        ++pages;
        // The last page of a level is left out, since even an in-order fill may leave it partly
        // empty: 200 keys make 33 full leaves and one of 2.
        if (page->GetNextPage() != 0 && page->GetKeyCount() < page->GetMaxKeys()) ++notFull;
        // Inner pages are skipped so that each key is counted once, on the leaf level.
        if (IsLeafPageType(page->GetPageType())) seen += page->GetKeyCount();
        prior = n;
        n = page->GetNextPage();
      }
      if (c.Reverse) {
        // A level of one page has no page with a successor to count, and with two the only one
        // counted may happen to be full, so the check starts at three.
        if (pages > 2) {
          EXPECT_GT(notFull, 0) << "level " << levels;
        }
      } else {
        EXPECT_EQ(notFull, 0) << "level " << levels;
      }
      auto head = t.Page(first);
      if (IsLeafPageType(head->GetPageType())) break;
      // The first entry of a level's first page leads to the first page of the level below, where
      // the next chain walk starts.
      first = head->GetEntryPointer(1);
    }
    EXPECT_EQ(seen, kKeys);
    EXPECT_GE(levels, 3);
    // In order, the 200 keys take the fewest leaves of 6 keys.
    if (!c.Reverse) {
      // 200 keys at 6 a leaf need 34 leaves; at 4 entries a page these need 9 inner pages, those
      // 3, and those one root: 47 pages, with none taken and left unused.
      EXPECT_EQ(t.Source.GetLastPage(), 34 + 9 + 3 + 1);
    }
  }
}

TEST(IndexTree, ASmallestKeyRisesAlongTheLeftEdge) {
  SmallTree t(kTinyPage, 5);
  // 39 ascending keys fill 7 leaves under 2 inner pages and a root, so the new smallest key has
  // two levels above the leaf to reach.
  for (int32_t v = 10; v < 400; v += 10) t.Insert(v);
  auto root = t.Page(t.Root());
  ASSERT_EQ(root->GetPageType(), kPageRootInner);
  ASSERT_TRUE(IsInnerPageType(t.Page(root->GetEntryPointer(1))->GetPageType()));
  // The first leaf is full with 10 to 60, so this insert also splits it while the first keys above
  // it change.
  t.Insert(1);
  // Read again, because the insert can change the root's entries and even which page is the root.
  root = t.Page(t.Root());
  EXPECT_EQ(t.FirstValue(*root, 1), 1);
  auto inner = t.Page(root->GetEntryPointer(1));
  EXPECT_EQ(t.FirstValue(*inner, 1), 1);
  EXPECT_EQ(t.FirstValue(*t.Page(inner->GetEntryPointer(1)), 1), 1);
  EXPECT_TRUE(t.Tree().VerifySubtree(t.Root(), t.Key(1).data(), 40));
}

TEST(IndexTree, AnInnerRootWithOneEntryGivesWayToItsChild) {
  SmallTree t(kTinyPage, 5);
  for (int32_t v = 1; v <= 7; ++v) t.Insert(v);
  ASSERT_EQ(t.Page(t.Root())->GetPageType(), kPageRootInner);
  // In-order inserts left 1 to 6 on page 1 and 7 alone on page 2. Deleting 5 and 6 only shortens
  // the left leaf; deleting 7 empties the right one.
  for (int32_t v = 5; v <= 7; ++v) t.Delete(v);
  // The right leaf emptied and went; the root kept one entry and was replaced.
  ASSERT_EQ(t.Root(), 1);
  auto root = t.Page(1);
  EXPECT_EQ(root->GetPageType(), kPageRootLeaf);
  EXPECT_EQ(root->GetKeyCount(), 4);
  EXPECT_EQ(root->GetPriorPage(), 0);
  EXPECT_EQ(root->GetNextPage(), 0);
  EXPECT_TRUE(t.Tree().VerifySubtree(1, nullptr, 4));
}

TEST(IndexTree, ACompressedSplitMovesEntriesUntilBothHalvesFit) {
  SmallTree t(1024, 100, kCompressBoth);
  // Ten short keys (their zero tails are cut) sort before ten keys without zeros; the
  // half of the split that gets the long keys by count does not fit.
  for (int32_t v = 1; v <= 10; ++v) t.Insert(v);
  // The fill leaves no zero tail to cut, and neighbours such as 101 and 102 share only their first
  // four bytes, so a long key keeps at least 96 of its 100 bytes.
  for (int32_t v = 101; v <= 110; ++v) t.Insert(v, 0x5A);
  ASSERT_EQ(t.Page(t.Root())->GetPageType(), kPageRootInner);
  auto root = t.Page(t.Root());
  ASSERT_EQ(root->GetKeyCount(), 2);
  auto left = t.Page(root->GetEntryPointer(1));
  auto right = t.Page(root->GetEntryPointer(2));
  EXPECT_EQ(left->GetKeyCount() + right->GetKeyCount(), 20);
  // More than half of the 20 keys on the left shows that the boundary moved past the middle,
  // towards the long keys.
  EXPECT_GT(left->GetKeyCount(), 10);
  EXPECT_LE(left->GetCompressedSize(), left->Payload());
  EXPECT_LE(right->GetCompressedSize(), right->Payload());
  EXPECT_TRUE(t.Tree().VerifySubtree(t.Root(), nullptr, 20));
}

TEST(IndexTree, SearchesInsideOnePage) {
  SmallTree t(1024, 5);
  for (int32_t v : {10, 20, 30}) t.Insert(v);
  auto page = t.Page(1);
  const ErrorContext none;
  auto search = [&](int32_t v, TPageSearch rule) {
    return SearchPage(t.Description, *page, t.Key(v).data(), 5, rule, none);
  };
  EXPECT_EQ(search(25, TPageSearch::LastAtOrBelow).Position, 2);
  // No key is at or below 5, yet the rule answers the first entry, so a caller must not take the
  // position as proof that the key there is small enough.
  EXPECT_EQ(search(5, TPageSearch::LastAtOrBelow).Position, 1);
  EXPECT_EQ(search(35, TPageSearch::LastAtOrBelow).Position, 3);
  // Insert alone may answer 0, meaning in front of the first entry.
  EXPECT_EQ(search(5, TPageSearch::Insert).Position, 0);
  EXPECT_EQ(search(25, TPageSearch::FirstAtOrAbove).Position, 3);
  EXPECT_EQ(search(15, TPageSearch::FirstAtOrAbove).Position, 2);
  // Above the last key the answer stays at the last entry, here 30, although that key is below 35.
  EXPECT_EQ(search(35, TPageSearch::FirstAtOrAbove).Position, 3);
  EXPECT_TRUE(search(20, TPageSearch::LastAtOrBelow).Found);
  EXPECT_EQ(search(20, TPageSearch::LastAtOrBelow).Position, 2);

  // The logical number goes in as that of the page's first entry and comes out as that of the
  // entry settled on.
  int64_t logical = 1;
  const TPageSearchResult scan = ScanPageInRange(t.Description, *page, t.Key(20).data(),
                                                 t.Key(30).data(), false, logical, none);
  EXPECT_TRUE(scan.Found);
  EXPECT_EQ(scan.Position, 2);
  EXPECT_EQ(logical, 2);
  logical = 1;
  const TPageSearchResult beyond = ScanPageInRange(t.Description, *page, t.Key(25).data(),
                                                   t.Key(40).data(), true, logical, none);
  EXPECT_FALSE(beyond.Found);
  // With the flag set, the scan settles on 30, the first key above the missing 25.
  EXPECT_EQ(beyond.Position, 3);

  logical = 1;
  const TPageSearchResult pastEnd = ScanPageInRange(t.Description, *page, t.Key(25).data(),
                                                    t.Key(22).data(), true, logical, none);
  // The first key at or above 25 is 30, which lies past the upper bound of 22, so the result falls
  // back to 20 at position 2.
  EXPECT_EQ(pastEnd.Position, 2);
  EXPECT_EQ(logical, 2);
  logical = 1;
  const TPageSearchResult stepBack = ScanPageInRange(t.Description, *page, t.Key(15).data(),
                                                     t.Key(40).data(), false, logical, none);
  EXPECT_FALSE(stepBack.Found);
  // With the flag clear, a missing 15 gives the entry before the first key above it: 10, not 20.
  EXPECT_EQ(stepBack.Position, 1);
  EXPECT_EQ(logical, 1);

  TPage empty(nullptr, &t.Source.Definitions, nullptr, 1011);
  empty.Clear(kSlot);
  // An empty page has no entry to settle on, so the search reports corruption instead of a
  // position.
  EXPECT_EQ(ErrorOf([&] {
              SearchPage(t.Description, empty, t.Key(1).data(), 5, TPageSearch::LastAtOrBelow,
                         none);
            }),
            VIZARA_INDEXCORRUPT);
}

// A page of many number keys is searched from a guess of where the value lies: every
// rule must settle where the definition of the rule says, for keys spread evenly, in
// clusters, with one far outlier, and with equal keys when only the number is compared.
TEST(IndexTree, SearchesOfManyNumberKeysSettleWhereTheRulesSay) {
  struct Case {
    const char* Name;
    std::function<int32_t(int32_t)> Value;  // the i-th key's number, i from 0, ascending
    int32_t Count;
    // When false, keys get the four-byte suffix, filled differently for each equal number, so the
    // tree accepts repeats of a number.
    bool Unique;
  };
  const Case cases[] = {
      {"even", [](int32_t i) { return i * 10; }, 300, true},
      {"dense", [](int32_t i) { return i - 150; }, 300, true},
      {"squares", [](int32_t i) { return i * i; }, 200, true},
      {"clusters", [](int32_t i) { return (i / 20) * 100000 + i; }, 300, true},
      {"outlier", [](int32_t i) { return i < 299 ? i * 3 : 2000000000; }, 300, true},
      {"negative", [](int32_t i) { return -2000000000 + i * 7919; }, 300, true},
      {"equal", [](int32_t i) { return (i / 3) * 5; }, 300, false},
      {"equal runs", [](int32_t i) { return i < 100 ? 7 : (i < 200 ? 9 : 1000 + i); }, 300, false},
  };
  const ErrorContext none;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The page is large enough to keep every case on a single root leaf; the key count asserted
    // below guards that, as a split would leave an inner page here.
    SmallTree t(8192, c.Unique ? 5 : 9, 0, c.Unique);
    for (int32_t i = 0; i < c.Count; ++i) t.Insert(c.Value(i), uint8_t(i % 251 + 1));
    auto page = t.Page(t.Root());
    ASSERT_EQ(page->GetKeyCount(), c.Count);
    std::vector<int32_t> values;
    for (int32_t e = 1; e <= c.Count; ++e) values.push_back(t.FirstValue(*page, e));
    ASSERT_TRUE(std::is_sorted(values.begin(), values.end()));
    // The two extremes lie outside every case, so both ends of the page are tried even where the
    // neighbours of a key are keys themselves.
    std::vector<int32_t> sought = {std::numeric_limits<int32_t>::min(),
                                   std::numeric_limits<int32_t>::max()};
    for (const int32_t v : values) {
      // The largest number of any case is 2000000000, so adding 1 cannot overflow.
      for (const int32_t d : {-1, 0, 1}) sought.push_back(v + d);
    }
    for (const int32_t v : sought) {
      // The first key above v, 1-based (Count + 1 when none is).
      const auto above = int32_t(std::upper_bound(values.begin(), values.end(), v) -
                                 values.begin()) + 1;
      const bool present = std::binary_search(values.begin(), values.end(), v);
      for (const TPageSearch rule :
           {TPageSearch::LastAtOrBelow, TPageSearch::FirstAtOrAbove, TPageSearch::Insert}) {
        SCOPED_TRACE(v);
        SCOPED_TRACE(int(rule));
        // Only the flag and the number are compared, 5 bytes, so in the non-unique cases several
        // entries can match.
        const TPageSearchResult r = SearchPage(t.Description, *page, t.Key(v).data(), 5, rule, none);
        EXPECT_EQ(r.Found, present);
        if (present) {
          ASSERT_GE(r.Position, 1);
          EXPECT_EQ(values[size_t(r.Position - 1)], v);
          // Among equal numbers any matching entry will do: in the equal case 5 stands at entries
          // 4 to 6 and each passes. Unique keys have one right position.
          if (c.Unique) {
            EXPECT_EQ(r.Position, above - 1);
          }
        } else if (rule == TPageSearch::FirstAtOrAbove) {
          EXPECT_EQ(r.Position, std::min(above, c.Count));
        } else if (above > 1) {
          EXPECT_EQ(r.Position, above - 1);
        } else {
          // Every key is above v here, so Insert answers 0 and LastAtOrBelow stays at entry 1.
          EXPECT_EQ(r.Position, rule == TPageSearch::Insert ? 0 : 1);
        }
      }
    }
  }
}

TEST(IndexTree, DescentsGiveLogicalRecordNumbers) {
  SmallTree t(kTinyPage, 5);
  for (int32_t v = 1; v <= 60; ++v) t.Insert(v * 2);
  TIndexTree tree = t.Tree();
  TDescentResult r;
  ASSERT_TRUE(tree.Descend(nullptr, 0, TDescent::First, false, r));
  EXPECT_EQ(r.Logical, 1);
  EXPECT_EQ(r.Leaf->GetEntryPointer(r.Entry), 2);
  ASSERT_TRUE(tree.Descend(nullptr, 0, TDescent::Last, false, r));
  EXPECT_EQ(r.Logical, 60);
  EXPECT_EQ(r.Leaf->GetEntryPointer(r.Entry), 120);
  ASSERT_TRUE(tree.Descend(t.Key(31).data(), 5, TDescent::Seek, true, r));
  // Descend returns true for the missing 31 as well; whether the key matched is told by Found
  // alone.
  EXPECT_FALSE(r.Found);
  ASSERT_TRUE(tree.Descend(t.Key(32).data(), 5, TDescent::Seek, true, r));
  EXPECT_TRUE(r.Found);
  // 32 is the sixteenth even number: two full leaves of 6 lie before it, and it is the fourth
  // entry of the third.
  EXPECT_EQ(r.Logical, 16);
  ASSERT_TRUE(tree.DescendToLogical(33, r));
  // The way back from number to key: the 33rd key is 66.
  EXPECT_EQ(r.Leaf->GetEntryPointer(r.Entry), 66);
  EXPECT_EQ(tree.GetKeyCount(), 60);
}

TEST(IndexTree, KeysOfASpanGoIntoTheBitmap) {
  SmallTree t(kTinyPage, 5);
  for (int32_t v = 1; v <= 40; ++v) t.Insert(v);
  TIndexTree tree = t.Tree();
  TDescentResult r;
  // Finds the leaf and entry where the span starts; the bitmap call goes on from there up to key
  // 27, which is included, across several leaves.
  ASSERT_TRUE(tree.Descend(t.Key(5).data(), 5, TDescent::FirstAtOrAbove, false, r));
  TRecordsBitmap bitmap;
  bitmap.SetBitCount(64);
  // Starts as true so that the check after the call shows the call itself cleared it.
  bool changed = true;
  int32_t entry = r.Entry;
  tree.AddKeysToBitmap(r.Leaf, bitmap, t.Key(27).data(), entry, changed);
  EXPECT_FALSE(changed);
  for (int32_t v = 1; v <= 40; ++v) EXPECT_EQ(bitmap.GetBit(v), v >= 5 && v <= 27) << v;
}

TEST(IndexTree, FreeSubtreeReturnsEveryPage) {
  SmallTree t(kTinyPage, 5);
  for (int32_t v = 1; v <= 50; ++v) t.Insert(v);
  // Nothing has been freed so far, so every page up to the last one belongs to the tree.
  const int32_t pages = t.Source.GetLastPage();
  t.Tree().FreeSubtree(t.Root());
  // The test clears the root number itself, so the index does not go on naming a freed page.
  t.Source.SetRootPage(kSlot, 0);
  int32_t count = 0;
  for (int32_t n = t.Source.Definitions.GetFirstFreePage(); n != 0; n = t.Page(n)->GetNextPage()) {
    ++count;
  }
  EXPECT_EQ(count, pages);
}

// A damaged tree whose inner page points back at itself, or at a page another entry
// already reaches, is refused as corrupt before anything is freed.
TEST(IndexTree, FreeSubtreeRefusesADamagedTreeAndLeavesTheFreeChain) {
  struct Damage {
    const char* Name;
    bool PointAtRoot;  // else: the second entry repeats the first
  };
  for (const Damage damage : {Damage{"loop", true}, Damage{"shared page", false}}) {
    SCOPED_TRACE(damage.Name);
    SmallTree t(kTinyPage, 5);
    for (int32_t v = 1; v <= 50; ++v) t.Insert(v);
    const int32_t root = t.Root();
    ASSERT_TRUE(IsInnerPageType(t.Page(root)->GetPageType()));
    TPage* raw = nullptr;
    ASSERT_TRUE(t.Source.FetchPage(kSlot, root, raw));
    // Entry 2 now leads either back up to the root, a loop, or to the child that entry 1 already
    // has. The root must be an inner page for its entry to be a child pointer.
    raw->SetEntryPointer(2, damage.PointAtRoot ? root : raw->GetEntryPointer(1));
    t.Source.ReleasePage(raw);
    EXPECT_EQ(ErrorOf([&] { t.Tree().FreeSubtree(root); }), VIZARA_INDEXCORRUPT);
    // No page on the free chain means the damage was found before the first page was released.
    EXPECT_EQ(t.Source.Definitions.GetFirstFreePage(), 0);
  }
}

TEST(IndexTree, ErrorsNameTheTableAndTheIndex) {
  SmallTree t(kTinyPage, 5);
  ErrorContext context;
  // The tree has no root yet, and deleting from it is an error rather than a silent no-op.
  EXPECT_EQ(ErrorOf([&] { t.Tree().DeleteKey(t.Key(1).data()); }, &context), VIZARA_INDEXCORRUPT);
  EXPECT_EQ(context.Table, "Orders");
  t.Insert(1);
  EXPECT_EQ(ErrorOf([&] { t.Delete(2); }), VIZARA_INDEXCORRUPT);
  EXPECT_EQ(ErrorOf([&] { t.Tree().ReplaceKey(t.Key(2).data(), t.Key(3).data(), 3); }),
            VIZARA_INDEXCORRUPT);
  EXPECT_EQ(ErrorOf([&] { t.Insert(1); }, &context), VIZARA_KEYVIOL);
  EXPECT_EQ(context.Index, "ByNumber");
  // The refused duplicate leaves the key that was there in place.
  EXPECT_TRUE(t.Tree().KeyExists(t.Key(1).data()));

  // A copy, so that clearing the name leaves the fixture's description as it was. Without an index
  // name the error reports "Primary".
  TKeyDescription primary = t.Description;
  primary.IndexName.clear();
  EXPECT_EQ(ErrorOf([&] { RaiseKeyViolation(primary, t.Source.Context()); }, &context),
            VIZARA_KEYVIOL);
  EXPECT_EQ(context.Index, "Primary");
  EXPECT_EQ(context.Table, "Orders");
}

TEST(IndexTree, ARootTypePageBelowTheRootCannotSplit) {
  SmallTree t(kTinyPage, 5);
  for (int32_t v = 1; v <= 7; ++v) t.Insert(v * 10);
  // Damage: the right leaf claims to be a root.
  TPage* raw = nullptr;
  ASSERT_TRUE(t.Source.FetchPage(kSlot, 2, raw));
  raw->SetPageType(kPageRootLeaf);
  t.Source.ReleasePage(raw);
  uint16_t code = 0;
  // Page 2 holds 70 and takes 71 to 75; 76 is its seventh key and needs the split that the root
  // type forbids. The loop stops at the first error.
  for (int32_t v = 71; v <= 80 && code == 0; ++v) code = ErrorOf([&] { t.Insert(v); });
  EXPECT_EQ(code, VIZARA_TABLEFULL);
}

TEST(IndexTree, ARootOfTheWrongTypeIsCorrupt) {
  SmallTree t(kTinyPage, 5);
  t.Insert(1);
  TPage* raw = nullptr;
  ASSERT_TRUE(t.Source.FetchPage(kSlot, 1, raw));
  raw->SetPageType(kPageLeaf);
  t.Source.ReleasePage(raw);
  EXPECT_EQ(ErrorOf([&] { t.Insert(2); }), VIZARA_INDEXCORRUPT);
  EXPECT_FALSE(t.Tree().VerifySubtree(1, nullptr, 2));
  // A page number the tree never reached gives false, not an exception.
  EXPECT_FALSE(t.Tree().VerifySubtree(99, nullptr, 1));
}

TEST(IndexTree, ReplaceMovesAKey) {
  SmallTree t(kTinyPage, 5);
  for (int32_t v = 1; v <= 20; ++v) t.Insert(v);
  // The new key belongs at the far end, so the entry leaves the first leaf and goes in at the last
  // one, with its record number given anew.
  t.Tree().ReplaceKey(t.Key(3).data(), t.Key(300).data(), 300);
  EXPECT_FALSE(t.Tree().KeyExists(t.Key(3).data()));
  EXPECT_TRUE(t.Tree().CheckKeyRecord(t.Key(300).data(), 300));
  // The key is present, but a different record number is enough for the check to fail.
  EXPECT_FALSE(t.Tree().CheckKeyRecord(t.Key(300).data(), 301));
}

}  // namespace
}  // namespace vizara
