// Random inserts and deletes on B+trees of several shapes, checked after every batch
// against a std::map of the same keys: same keys in the same order, logical record
// numbers equal to ranks, the subtree checks pass, every page is either in the tree or
// on the free chain, and the level chains and separators are consistent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "engine/core/keys.h"
#include "index_tree_fakes.h"

namespace vizara {
namespace {

using test::Bytes;

// Keys in the order the tree keeps them: byte by byte, a shorter key before its longer
// continuation. Spelled out because g++ 12 reports a false over-long read inside the
// standard comparison of byte vectors in optimised builds.
struct ByteOrder {
  // The common length is compared first, so {1, 2} sorts before {1, 2, 0} and after {1, 1, 9}. The
  // tree keys of one model all have KeySize bytes, so there the first test settles each pair of
  // different keys.
  bool operator()(const Bytes& a, const Bytes& b) const {
    const int order = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    return order != 0 ? order < 0 : a.size() < b.size();
  }
};
using test::MemoryPageSource;

constexpr int32_t kSlot = 1;

// Gives a third of the page body, rounded down, unless kMaxIndexKeySize is smaller, so the bytes
// of three uncompressed keys never exceed one page body.
int32_t LargestKey(int32_t pageSize) {
  return std::min(kMaxIndexKeySize, (pageSize - kIndexPageHeaderSize) / 3);
}

// One tree shape. KeySize counts the whole key: the leading byte, the field and, when Unique is
// false, the record ID suffix.
struct ModelConfig {
  int32_t PageSize;
  int32_t KeySize;  // 0 = the largest allowed
  uint8_t Compression;
  bool Unique;
  bool NoCounts = false;  // inner entries without subtree counts (the full-text kind)
};

// Applies each operation to the tree and to a std::map, then compares the two. Model and Keys must
// hold the same keys at all times: Model gives the order and the record numbers, Keys lets Delete
// pick a random key by position without walking the map.
class TreeModel {
 public:
  // The seed is built from the shape alone, so a failing shape fails the same way on the next run.
  // It uses the resolved KeySize, not the 0 that asks for the largest: page size 1024, key size 5,
  // compression 0 and unique give 134144 + 35 + 0 + 1 = 134180.
  explicit TreeModel(const ModelConfig& config)
      : Source(config.PageSize),
        KeySize(config.KeySize == 0 ? LargestKey(config.PageSize) : config.KeySize),
        Unique(config.Unique),
        NoCounts(config.NoCounts),
        Random(uint32_t(config.PageSize * 131 + KeySize * 7 + config.Compression * 3 +
                        (config.Unique ? 1 : 0))) {
    // What remains of the key for the field: a unique key of 5 bytes leaves 4, one of 100 bytes
    // leaves 99.
    FieldSize = KeySize - 1 - (Unique ? 0 : kRecordIDSuffixSize);
    Field = test::BytesField(1, uint16_t(FieldSize), 25);
    IndexDescriptor d;
    d.SetName("ByValue");
    d.SetKeySize(uint16_t(KeySize));
    d.SetUnique(Unique);
    d.SetCompression(config.Compression);
    d.SetFieldCount(1);
    d.SetFieldNumber(0, 1);
    d.SetNoCounts(NoCounts);
    Source.Definitions.Descriptors[kSlot] = d;
    LoadKeyDescription(Description, kSlot, d,
                       [this](int16_t n) { return n == 1 ? &Field : nullptr; }, 0, {});
  }

  // Builds the leading byte, the field and the optional suffix. The number goes in with its high
  // byte first so that comparing bytes orders keys as comparing numbers would: 300 becomes 0, 0,
  // 1, 44.
  Bytes MakeKey(uint32_t value, int32_t recordID) const {
    Bytes key(size_t(KeySize), 0);
    key[0] = 1;
    uint8_t* field = key.data() + 1;
    uint8_t be[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8),
                     uint8_t(value)};
    // A field shorter than four bytes takes the low bytes of the number, where the values differ:
    // in two bytes 300 is 1, 44. A field of no bytes copies nothing.
    const int32_t head = std::min(FieldSize, 4);
    std::memcpy(field, be + (4 - head), size_t(head));
    if (FieldSize > 4) {
      // A value-dependent run after the number, then zeros: shared leading bytes and
      // cut trailing zeros both get exercised.
      const int32_t run = int32_t((value * 2654435761u) >> 9) % (FieldSize - 4 + 1);
      // The run is 0 to FieldSize - 4 bytes long. For value 3 and a field of 99 bytes the product
      // wraps to 3668339987, shifted 7164726, and modulo 96 that is 54: 54 bytes of 0x41, then 41
      // zeros left from the initial fill.
      std::memset(field + 4, value % 3 == 0 ? 0x41 : int(value & 0xFF), size_t(run));
    }
    // Keys with equal fields differ only here, which is what lets a non-unique index hold the same
    // value many times.
    if (!Unique) IntegerToKey(recordID, key.data() + 1 + FieldSize);
    return key;
  }

  void Insert() {
    const int32_t recordID = ++LastRecordID;
    // Without uniqueness only 40 values are drawn, so long stretches of keys share their whole
    // field. Unique keys come from about a million values, and the rare repeat is skipped below
    // before the tree sees it.
    const uint32_t value = Unique ? uint32_t(Random() % (1u << 20)) : uint32_t(Random() % 40);
    Bytes key = MakeKey(value, recordID);
    if (Model.count(key) != 0) return;
    Tree().InsertKey(key.data(), recordID);
    Model[key] = recordID;
    Keys.push_back(key);
  }

  // A batch of new keys in ascending order through InsertSortedKeys; with
  // endOnDuplicate, an existing key goes in after about half of them, and the insert
  // stops at it as InsertKey would refuse it: the keys before it stay in.
  void InsertSorted(int count, bool endOnDuplicate = false) {
    // The map sorts the batch, as InsertSortedKeys takes ascending keys, and drops a value drawn
    // twice within it.
    std::map<Bytes, int32_t, ByteOrder> batch;
    for (int i = 0; i < count; ++i) {
      const int32_t recordID = ++LastRecordID;
      const uint32_t value = Unique ? uint32_t(Random() % (1u << 20)) : uint32_t(Random() % 40);
      Bytes key = MakeKey(value, recordID);
      if (Model.count(key) == 0) batch.emplace(std::move(key), recordID);
    }
    std::vector<std::pair<Bytes, int32_t>> keys(batch.begin(), batch.end());
    // Index of the key the tree must refuse, or keys.size() when there is none. With three new
    // keys and an existing one that sorts before the third, refused becomes 2, the list grows to
    // four, and the first two keys are expected to stay.
    size_t refused = keys.size();
    if (endOnDuplicate && !Keys.empty()) {
      const Bytes& existing = Keys[Random() % Keys.size()];
      const auto at = std::lower_bound(keys.begin(), keys.end(), existing,
                                       [](const auto& entry, const Bytes& key) {
                                         return ByteOrder()(entry.first, key);
                                       });
      refused = size_t(at - keys.begin());
      keys.insert(at, {existing, Model[existing]});
    }
    size_t next = 0;
    // Hands out one key per call and returns false at the end. The pointers lead into the vector
    // keys, which must not change until InsertSortedKeys returns.
    const auto take = [&](const uint8_t*& key, int32_t& recordNumber) {
      if (next == keys.size()) return false;
      key = keys[next].first.data();
      recordNumber = keys[next].second;
      ++next;
      return true;
    };
    if (refused < keys.size()) {
      EXPECT_THROW(Tree().InsertSortedKeys(take), EVIZARAEngineError);
    } else {
      Tree().InsertSortedKeys(take);
    }
    // Only keys before the refused one are recorded. The refused key is in the model already, and
    // those after it were never inserted.
    for (size_t i = 0; i < std::min(refused, keys.size()); ++i) {
      Model[keys[i].first] = keys[i].second;
      Keys.push_back(keys[i].first);
    }
  }

  void Delete() {
    if (Keys.empty()) return;
    const size_t i = Random() % Keys.size();
    // Copied first, because the slot is then overwritten with the last key so that removal need
    // not shift the vector.
    Bytes key = Keys[i];
    Keys[i] = Keys.back();
    Keys.pop_back();
    Tree().DeleteExistingKey(key.data());
    Model.erase(key);
  }

  // A new TIndexTree for each operation, so nothing held inside one carries over to the next; the
  // pages and the root stay in Source.
  TIndexTree Tree() { return TIndexTree(Source, Description, Path); }

  // ---- Checks ----
  void Check() {
    // Batches change the height of the tree, so the first leaf met in each check sets the depth
    // anew.
    LeafDepth = -1;
    const int32_t root = Source.GetRootPage(kSlot);
    std::set<int32_t> seen;
    if (Model.empty()) {
      EXPECT_EQ(root, 0);
    } else {
      ASSERT_NE(root, 0);
      CheckStructure(root, seen);
      TIndexTree tree = Tree();
      EXPECT_TRUE(tree.VerifySubtree(root, nullptr, int64_t(Model.size())));
      if (!NoCounts) {
        EXPECT_EQ(tree.GetKeyCount(), int64_t(Model.size()));
        CheckLogicalNumbers();
      }
    }
    // Every page is in the tree or on the free chain, once.
    for (int32_t n = Source.Definitions.GetFirstFreePage(); n != 0;) {
      // The set already holds the tree's pages, so this catches a page that is both in use and
      // free, and it also ends the loop if the chain runs in a circle.
      ASSERT_TRUE(seen.insert(n).second) << "page " << n << " twice";
      n = Source.Peek(kSlot, n)->GetNextPage();
    }
    // Together with the check for repeats this finds lost pages: one in neither place leaves the
    // set smaller than the last page number. For an empty model, all pages must be on the free
    // chain.
    EXPECT_EQ(int32_t(seen.size()), Source.GetLastPage());
  }

  // Walk collects the pages of each level from left to right and the leaf entries in tree order;
  // the sibling links and the entries are then compared with those lists.
  void CheckStructure(int32_t root, std::set<int32_t>& seen) {
    std::vector<std::vector<int32_t>> levels;
    std::vector<std::pair<Bytes, int32_t>> leafEntries;
    Walk(root, 0, nullptr, -1, levels, leafEntries, seen);
    for (const auto& level : levels) {
      for (size_t i = 0; i < level.size(); ++i) {
        auto page = Source.Peek(kSlot, level[i]);
        EXPECT_EQ(page->GetPriorPage(), i == 0 ? 0 : level[i - 1]) << "page " << level[i];
        EXPECT_EQ(page->GetNextPage(), i + 1 == level.size() ? 0 : level[i + 1])
            << "page " << level[i];
      }
    }
    // Must stop here on a difference, as the loop below indexes leafEntries by position in the
    // model.
    ASSERT_EQ(leafEntries.size(), Model.size());
    size_t i = 0;
    for (const auto& [key, record] : Model) {
      ASSERT_EQ(leafEntries[i].first, key) << "entry " << i + 1;
      ASSERT_EQ(leafEntries[i].second, record) << "entry " << i + 1;
      ++i;
    }
  }

  // Checks a page and then its children, depth first. firstKey is the parent's separator, null for
  // the root; count is the parent's subtree count, or -1 when there is none to compare.
  void Walk(int32_t n, size_t depth, const uint8_t* firstKey, int64_t count,
            std::vector<std::vector<int32_t>>& levels,
            std::vector<std::pair<Bytes, int32_t>>& leafEntries, std::set<int32_t>& seen) {
    ASSERT_TRUE(seen.insert(n).second) << "page " << n << " reached twice";
    auto page = Source.Peek(kSlot, n);
    if (levels.size() <= depth) levels.resize(depth + 1);
    levels[depth].push_back(n);
    const uint8_t type = page->GetPageType();
    if (depth == 0) {
      EXPECT_TRUE(type == kPageRootInner || type == kPageRootLeaf);
    } else {
      EXPECT_TRUE(type == kPageInner || type == kPageLeaf) << "page " << n;
    }
    ASSERT_GE(page->GetKeyCount(), 1) << "page " << n;
    EXPECT_FALSE(page->IsOverfull()) << "page " << n;
    if (firstKey != nullptr) {
      // A separator must equal the first key of its child exactly; a lower bound is not enough.
      EXPECT_EQ(std::memcmp(firstKey, page->GetEntryKey(1), size_t(KeySize)), 0) << "page " << n;
    }
    for (int32_t i = 2; i <= page->GetKeyCount(); ++i) {
      EXPECT_LT(std::memcmp(page->GetEntryKey(i - 1), page->GetEntryKey(i), size_t(KeySize)), 0)
          << "page " << n << " entry " << i;
    }
    if (IsLeafPageType(type)) {
      if (LeafDepth < 0) LeafDepth = int(depth);
      EXPECT_EQ(LeafDepth, int(depth)) << "leaves at different depths";
      for (int32_t i = 1; i <= page->GetKeyCount(); ++i) {
        const uint8_t* key = page->GetEntryKey(i);
        leafEntries.emplace_back(Bytes(key, key + KeySize), page->GetEntryPointer(i));
      }
      if (count >= 0) {
        EXPECT_EQ(count, page->GetKeyCount()) << "page " << n;
      }
      return;
    }
    int64_t total = 0;
    for (int32_t i = 1; i <= page->GetKeyCount(); ++i) {
      const uint8_t* key = page->GetEntryKey(i);
      const Bytes separator(key, key + KeySize);
      total += page->GetSubtreeCount(i);
      Walk(page->GetEntryPointer(i), depth + 1, separator.data(),
           NoCounts ? -1 : page->GetSubtreeCount(i),
           levels, leafEntries, seen);
    }
    // Counts must add up at each level: entries of 3, 4 and 5 need a parent entry of 12. The root
    // has no parent entry, so Check compares its total through GetKeyCount.
    if (count >= 0 && !NoCounts) {
      EXPECT_EQ(count, total) << "page " << n;
    }
  }

  void CheckLogicalNumbers() {
    TIndexTree tree = Tree();
    // Samples about 40 ranks, plus the last key: 1000 keys give a stride of 25 and ranks 1, 26, 51
    // and so on. Below 80 keys every one is checked.
    const size_t stride = std::max<size_t>(1, Model.size() / 40);
    int64_t rank = 1;
    for (auto it = Model.begin(); it != Model.end(); ++it, ++rank) {
      if ((rank - 1) % int64_t(stride) != 0 && rank != int64_t(Model.size())) continue;
      TDescentResult found;
      ASSERT_TRUE(tree.Descend(it->first.data(), KeySize, TDescent::Exact, false, found));
      ASSERT_TRUE(found.Found) << "rank " << rank;
      EXPECT_EQ(found.Logical, rank);
      EXPECT_EQ(found.Leaf->GetEntryPointer(found.Entry), it->second);
      // The reverse of the lookup above: descending by rank must arrive at the key that the
      // descent by key gave this rank.
      TDescentResult byNumber;
      ASSERT_TRUE(tree.DescendToLogical(rank, byNumber));
      ASSERT_TRUE(byNumber.Leaf);
      EXPECT_EQ(byNumber.Logical, rank);
      EXPECT_EQ(Bytes(byNumber.Leaf->GetEntryKey(byNumber.Entry),
                      byNumber.Leaf->GetEntryKey(byNumber.Entry) + KeySize),
                it->first);
      EXPECT_TRUE(tree.CheckKeyRecord(it->first.data(), it->second));
    }
  }

  MemoryPageSource Source;
  int32_t KeySize;
  bool Unique;
  bool NoCounts;
  int32_t FieldSize = 0;
  FieldDescriptor Field;
  TKeyDescription Description;
  TIndexPath Path;
  std::mt19937 Random;
  std::map<Bytes, int32_t, ByteOrder> Model;
  std::vector<Bytes> Keys;
  // Goes up even when a key is then skipped, so no record ID is used twice.
  int32_t LastRecordID = 0;
  int LeafDepth = -1;
};

class IndexTreeModel : public testing::TestWithParam<std::tuple<int32_t, int32_t, int, bool>> {};

TEST_P(IndexTreeModel, AgreesWithAMapThroughGrowthAndShrinkage) {
  const auto [pageSize, keySize, compression, unique] = GetParam();
  TreeModel model({pageSize, keySize, uint8_t(compression), unique});
  // Fewer keys where each page holds few of them: the trees are deep already.
  const int batch = keySize == 5 ? 250 : 60;
  const int growBatches = keySize == 5 ? 14 : 8;
  std::uniform_int_distribution<int> percent(0, 99);
  for (int b = 0; b < growBatches; ++b) {
    for (int i = 0; i < batch; ++i) {
      // Three inserts to one delete, so a batch of 250 adds roughly 125 keys while pages still
      // lose entries in between.
      if (percent(model.Random) < 75) model.Insert(); else model.Delete();
    }
    model.Check();
    // A failed ASSERT in a helper leaves only that helper, so the test itself has to stop before
    // it works on a broken tree.
    if (testing::Test::HasFailure()) return;
  }
  // Deletes outnumber inserts three to one, so the model drains. It may empty and refill inside a
  // batch, since the condition is tested only between batches; that also covers growth from an
  // emptied tree.
  while (!model.Model.empty()) {
    for (int i = 0; i < batch; ++i) {
      if (percent(model.Random) < 25) model.Insert(); else model.Delete();
    }
    model.Check();
    if (testing::Test::HasFailure()) return;
  }
  model.Check();
}

// Sorted batches of keys put in one descent per leaf, from an empty tree up and
// between random deletes, land as single inserts would: the same checks hold after
// every batch, and a batch that meets an existing key keeps the keys before it.
TEST_P(IndexTreeModel, SortedBatchesAgreeWithAMap) {
  const auto [pageSize, keySize, compression, unique] = GetParam();
  TreeModel model({pageSize, keySize, uint8_t(compression), unique});
  const int batch = keySize == 5 ? 400 : 90;
  std::uniform_int_distribution<int> percent(0, 99);
  for (int b = 0; b < 10; ++b) {
    // The third, sixth and ninth batches carry an existing key.
    model.InsertSorted(batch, b % 3 == 2);
    model.Check();
    if (testing::Test::HasFailure()) return;
    for (int i = 0; i < batch / 3; ++i) {
      if (percent(model.Random) < 50) model.Delete(); else model.Insert();
    }
    model.Check();
    if (testing::Test::HasFailure()) return;
  }
}

TEST(IndexTreeModelNoCounts, AgreesWithAMapWithoutSubtreeCounts) {
  TreeModel model({1024, 68, kCompressBoth, true, true});
  std::uniform_int_distribution<int> percent(0, 99);
  for (int b = 0; b < 8; ++b) {
    for (int i = 0; i < 100; ++i) {
      if (percent(model.Random) < 75) model.Insert(); else model.Delete();
    }
    model.Check();
    if (testing::Test::HasFailure()) return;
  }
  while (!model.Model.empty()) {
    // Delete does nothing once the model is empty, so the last batch may run past the final key.
    for (int i = 0; i < 100; ++i) model.Delete();
    model.Check();
    if (testing::Test::HasFailure()) return;
  }
}

// 2 page sizes, 3 key sizes, 4 compression settings and both kinds of uniqueness make 48 shapes,
// each run through both tests. Key size 0 asks for the largest key the page size allows.
INSTANTIATE_TEST_SUITE_P(Shapes, IndexTreeModel,
                         testing::Combine(testing::Values(1024, 4096), testing::Values(5, 100, 0),
                                          testing::Values(0, 1, 2, 3), testing::Bool()));

}  // namespace
}  // namespace vizara
