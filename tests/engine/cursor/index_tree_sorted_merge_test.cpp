// Sorted batches put into a tree a leaf at a time (InsertSortedKeys) against the same
// keys inserted one by one (InsertKey) into a tree of its own: after every batch both
// hold the same entries in the same order, the merged tree passes the subtree checks
// and its level chains run through every page of their level. Keys of text (upper and
// lower case alike when the index ignores case) and an integer, ascending or
// descending, with and without the RecordID suffix, packed or not, on small pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/core/table_format.h"
#include "index_tree_fakes.h"

namespace vizara {
namespace {

using test::Bytes;
using test::MemoryPageSource;

constexpr int32_t kSlot = 1;

struct MergeCase {
  const char* Name;
  bool Descending;
  bool CaseInsensitive;
  bool Unique;
  uint8_t Compression;
};

void PrintTo(const MergeCase& c, std::ostream* out) { *out << c.Name; }

// Records of two fields after the record header: a text of 15 characters and an
// integer, each a null flag followed by its bytes.
class KeyMaker {
 public:
  explicit KeyMaker(const MergeCase& c) {
    Text.FieldNumber = 1;
    Text.Name = "Name";
    Text.DataType = kTypeString;
    Text.Size = 16;
    Text.PhysicalSize = 16;
    Text.Offset = uint16_t(record_header::kSize);
    Number.FieldNumber = 2;
    Number.Name = "Number";
    Number.DataType = kTypeInteger;
    Number.Size = 4;
    Number.PhysicalSize = 4;
    Number.Offset = uint16_t(record_header::kSize + 17);
    RecordID.FieldNumber = -1;
    RecordID.DataType = kTypeInteger;
    RecordID.PhysicalSize = 4;
    RecordID.Offset = record_header::kRecordID;
    RecordSize = int32_t(record_header::kSize) + 17 + 5;

    Descriptor.SetName("ByName");
    Descriptor.SetFieldCount(2);
    Descriptor.SetFieldNumber(0, 1);
    Descriptor.SetFieldNumber(1, 2);
    Descriptor.SetDescending(c.Descending);
    Descriptor.SetCaseInsensitive(c.CaseInsensitive);
    Descriptor.SetUnique(c.Unique);
    Descriptor.SetCompression(c.Compression);
    const auto lookup = [this](int16_t n) -> const FieldDescriptor* {
      if (n == 1) return &Text;
      if (n == 2) return &Number;
      if (n == -1) return &RecordID;
      return nullptr;
    };
    Descriptor.SetKeySize(uint16_t(KeyFieldSpan(Text) + KeyFieldSpan(Number) +
                                   (c.Unique ? 0 : kRecordIDSuffixSize)));
    LoadKeyDescription(Description, kSlot, Descriptor, lookup, 0, {});
  }

  // The key of value v for record id: texts that share long beginnings and differ in
  // letter case by the record, ordered by v.
  Bytes Key(int32_t v, int32_t id) const {
    Bytes record(size_t(RecordSize), 0);
    PutI32(&record[record_header::kRecordID], id);
    std::string text = "shared-" + std::to_string(100000 + v / 4);
    if (id % 2 == 0) std::transform(text.begin(), text.end(), text.begin(), ::toupper);
    record[Text.Offset] = 1;
    std::memcpy(&record[Text.Offset + 1u], text.c_str(), text.size() + 1);
    record[Number.Offset] = 1;
    PutI32(&record[Number.Offset + 1u], v % 4);
    Bytes key(kKeyBufferSize, 0);
    BuildKey(Description, record.data(), RecordSize, key.data(), {});
    key.resize(size_t(Description.KeyLength));
    return key;
  }

  int Compare(const Bytes& a, const Bytes& b) const {
    return CompareKeys(Description, a.data(), b.data(), Description.KeyLength);
  }

  FieldDescriptor Text;
  FieldDescriptor Number;
  FieldDescriptor RecordID;
  int32_t RecordSize = 0;
  IndexDescriptor Descriptor;
  TKeyDescription Description;
};

struct Entry {
  Bytes Key;
  int32_t Record = 0;
};

class Trees {
 public:
  explicit Trees(const MergeCase& c) : Keys(c), Single(kPageSize), Merged(kPageSize) {
    Single.Definitions.Descriptors[kSlot] = Keys.Descriptor;
    Merged.Definitions.Descriptors[kSlot] = Keys.Descriptor;
  }

  TIndexTree Tree(MemoryPageSource& source) {
    return TIndexTree(source, Keys.Description, &source == &Single ? SinglePath : MergedPath);
  }

  // Keys of both trees put in one by one.
  void InsertEach(const std::vector<Entry>& entries) {
    for (const Entry& e : entries) {
      Tree(Single).InsertKey(e.Key.data(), e.Record);
      Tree(Merged).InsertKey(e.Key.data(), e.Record);
      ++Count;
    }
  }

  // A batch in key order through InsertSortedKeys on the merged tree; one by one on the
  // other up to the first key that either refuses, which ends both.
  void InsertBatch(std::vector<Entry> entries) {
    std::stable_sort(entries.begin(), entries.end(), [this](const Entry& a, const Entry& b) {
      return Keys.Compare(a.Key, b.Key) < 0;
    });
    bool refusedOne = false;
    for (const Entry& e : entries) {
      try {
        Tree(Single).InsertKey(e.Key.data(), e.Record);
        ++Count;
      } catch (const EVIZARAEngineError&) {
        refusedOne = true;
        break;
      }
    }
    std::size_t next = 0;
    const auto take = [&](const uint8_t*& key, int32_t& record) {
      if (next == entries.size()) return false;
      key = entries[next].Key.data();
      record = entries[next].Record;
      ++next;
      return true;
    };
    if (refusedOne) {
      EXPECT_THROW(Tree(Merged).InsertSortedKeys(take), EVIZARAEngineError);
    } else {
      Tree(Merged).InsertSortedKeys(take);
    }
  }

  std::vector<Entry> Leaves(MemoryPageSource& source) {
    std::vector<Entry> found;
    int32_t n = source.GetRootPage(kSlot);
    if (n == 0) return found;
    for (auto page = source.Peek(kSlot, n); !IsLeafPageType(page->GetPageType());
         page = source.Peek(kSlot, n)) {
      n = page->GetEntryPointer(1);
    }
    int32_t prior = 0;
    while (n != 0) {
      auto page = source.Peek(kSlot, n);
      EXPECT_EQ(page->GetPriorPage(), prior) << "page " << n;
      EXPECT_FALSE(page->IsOverfull()) << "page " << n;
      for (int32_t i = 1; i <= page->GetKeyCount(); ++i) {
        const uint8_t* key = page->GetEntryKey(i);
        found.push_back({Bytes(key, key + Keys.Description.KeyLength), page->GetEntryPointer(i)});
      }
      prior = n;
      n = page->GetNextPage();
    }
    return found;
  }

  void Check() {
    const std::vector<Entry> single = Leaves(Single);
    const std::vector<Entry> merged = Leaves(Merged);
    ASSERT_EQ(single.size(), Count);
    ASSERT_EQ(merged.size(), single.size());
    for (std::size_t i = 0; i < single.size(); ++i) {
      ASSERT_EQ(merged[i].Key, single[i].Key) << "entry " << i;
      ASSERT_EQ(merged[i].Record, single[i].Record) << "entry " << i;
    }
    const int32_t root = Merged.GetRootPage(kSlot);
    ASSERT_NE(root, 0);
    EXPECT_TRUE(Tree(Merged).VerifySubtree(root, nullptr, int64_t(Count)));
    EXPECT_EQ(Tree(Merged).GetKeyCount(), int64_t(Count));
  }

  static constexpr int32_t kPageSize = 1024;
  KeyMaker Keys;
  MemoryPageSource Single;
  MemoryPageSource Merged;
  TIndexPath SinglePath;
  TIndexPath MergedPath;
  std::size_t Count = 0;
};

class SortedMerge : public testing::TestWithParam<MergeCase> {};

TEST_P(SortedMerge, HoldsTheKeysOfSingleInserts) {
  Trees trees(GetParam());
  std::mt19937 random(7);
  int32_t id = 0;
  const auto batch = [&](int32_t from, int32_t to, int count) {
    std::vector<Entry> entries;
    for (int i = 0; i < count; ++i) {
      const int32_t v = from + int32_t(random() % uint32_t(to - from));
      ++id;
      entries.push_back({trees.Keys.Key(v, id), id});
    }
    return entries;
  };
  const auto drop = [&](std::vector<Entry> entries) {
    // Equal keys within a batch (a unique index over repeated values) are left to
    // the refusal case below.
    std::vector<Entry> kept;
    for (Entry& e : entries) {
      const bool twice = std::any_of(kept.begin(), kept.end(), [&](const Entry& k) {
        return trees.Keys.Compare(k.Key, e.Key) == 0;
      });
      if (!twice) kept.push_back(std::move(e));
    }
    return kept;
  };
  const auto absent = [&](std::vector<Entry> entries) {
    const std::vector<Entry> existing = trees.Leaves(trees.Single);
    std::erase_if(entries, [&](const Entry& e) {
      return std::binary_search(existing.begin(), existing.end(), e,
                                [&](const Entry& a, const Entry& b) {
                                  return trees.Keys.Compare(a.Key, b.Key) < 0;
                                });
    });
    return entries;
  };

  // A root leaf of a few keys overfilled by one batch into many pages and a new root.
  trees.InsertEach(drop(batch(40000, 41000, 6)));
  trees.InsertBatch(absent(drop(batch(40000, 41000, 700))));
  trees.Check();
  if (HasFailure()) return;
  // Batches below, after and among the keys there are: whole runs of new pages, and
  // leaves that take a few keys in place or split into several pages.
  for (const auto& [from, to, count] : {std::tuple{0, 40000, 300}, std::tuple{41000, 90000, 900},
                                        std::tuple{40000, 41000, 400},
                                        std::tuple{0, 90000, 60}, std::tuple{0, 90000, 1500}}) {
    trees.InsertBatch(absent(drop(batch(from, to, count))));
    trees.Check();
    if (HasFailure()) return;
  }
  // A batch holding a key the tree has: the keys before it go in, it is refused.
  std::vector<Entry> meets = absent(drop(batch(0, 90000, 200)));
  const std::vector<Entry> existing = trees.Leaves(trees.Single);
  meets.push_back(existing[existing.size() / 2]);
  trees.InsertBatch(meets);
  trees.Check();
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SortedMerge,
    testing::Values(MergeCase{"Plain", false, false, false, kCompressNone},
                    MergeCase{"PlainUnique", false, false, true, kCompressNone},
                    MergeCase{"Descending", true, false, false, kCompressNone},
                    MergeCase{"CaseInsensitiveUnique", false, true, true, kCompressNone},
                    MergeCase{"DescendingCaseInsensitivePacked", true, true, false, kCompressBoth},
                    MergeCase{"PackedLeading", false, false, false, kCompressDuplicates},
                    MergeCase{"PackedTrailingUnique", false, true, true, kCompressTrailing}),
    [](const testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace vizara
