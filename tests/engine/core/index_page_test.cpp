/*
 * Exercises TPage, the in-memory form of an index page, through loading, saving, editing and
 * copying. PageTest fills descriptor slots in Defs, and a page picks its key layout from them by
 * the slot given to Clear, which comes before any other use. Small hand-built images pin the
 * stored format and the errors. The later tests run the same entries along two or more paths, such
 * as appending against inserting or loading against building, and require equal answers and equal
 * saved bytes.
 */
#include "engine/core/index_page.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/index_definitions.h"
#include "index_blob_fakes.h"

namespace vizara {
namespace {

using Bytes = std::vector<uint8_t>;
// A small page makes the limits easy to reach: the 13 header bytes leave 51, enough for five plain
// entries of 9 bytes.
constexpr int32_t kPayload = 64 - kIndexPageHeaderSize;

// Returns 0 when the action raises nothing, so a missing error fails the comparison with the
// expected code. Exceptions of other types pass through and fail the test.
uint16_t ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EVIZARAEngineError& e) {
    return e.ErrorCode;
  }
  return 0;
}

class PageTest : public testing::Test {
 protected:
  // Slot 0 holds plain five-byte keys, slot 1 six-byte keys with shared leading bytes cut, and
  // slot 2 is slot 0 without subtree counts. Tests refer to these slots by number.
  PageTest() {
    IndexDescriptor dup;
    dup.SetKeySize(6);
    dup.SetUnique(true);
    dup.SetCompression(kCompressDuplicates);
    Defs.Descriptors[1] = dup;
    IndexDescriptor plain;
    plain.SetKeySize(5);
    plain.SetUnique(true);
    Defs.Descriptors[0] = plain;
    IndexDescriptor noCounts = plain;
    noCounts.SetNoCounts(true);
    Defs.Descriptors[2] = noCounts;
  }

  // Slots 3 and 4: ten-byte keys compressed at both ends and at their tails only, not
  // unique, so that the RecordID suffix stays whole.
  void AddCompressedSlots() {
    // Of the ten bytes, the last four are the suffix, so compression has six to work on. The
    // second descriptor is copied from the first and differs in its compression only.
    IndexDescriptor both;
    both.SetKeySize(10);
    both.SetCompression(kCompressBoth);
    Defs.Descriptors[3] = both;
    IndexDescriptor trailing = both;
    trailing.SetCompression(kCompressTrailing);
    Defs.Descriptors[4] = trailing;
  }
  // Keys of k bytes that share leading bytes and end in zeros now and then, in key
  // order of i.
  static Bytes KeyOf(int32_t k, int32_t i) {
    // KeyOf(6, 9) is 1 followed by five zeros, while KeyOf(6, 8) is 1, 8 and four zeros. Keys
    // longer than 6 also carry i in their last byte, inside the suffix of the ten-byte slots. At
    // least two bytes are needed.
    Bytes key(size_t(k), 0);
    key[0] = uint8_t(i / 7);
    key[1] = uint8_t(i % 3 == 0 ? 0 : i);
    if (k > 6) key[size_t(k) - 1] = uint8_t(i);
    return key;
  }

  // Builds a stored page by hand: type at byte 0, key count at 1, prior page 7 at 3, next page 9
  // at 7, packed size at 11 and entries from 13. The entries must fit kPayload, as their length is
  // not checked here. An empty vector skips the copy because its data pointer may be null.
  Bytes Image(uint8_t type, uint16_t keys, const Bytes& entries, uint16_t packed = 0) {
    Bytes image(size_t(kPayload + kIndexPageHeaderSize), 0);
    image[0] = type;
    PutU16(&image[1], keys);
    PutI32(&image[3], 7);
    PutI32(&image[7], 9);
    PutU16(&image[11], packed);
    if (!entries.empty()) std::memcpy(&image[13], entries.data(), entries.size());
    return image;
  }

  // Pages hold a pointer to these definitions, so they are members of the fixture and outlive the
  // pages that each test creates.
  TIndexDefinitions Defs;
  test::FakeTable Table;
};

TEST_F(PageTest, LoadsAndSavesTheDuplicateByteExample) {
  TPage page(nullptr, &Defs, nullptr, kPayload);
  // The image does not name its slot, so the layout must be chosen before Load can read the
  // entries.
  page.Clear(1);
  // The first entry takes 11 bytes. The second starts with the count 2 and stores only 44 0 0 0,
  // so reading it back must take 41 42 from the first: 11 + 9 = 20.
  const Bytes entries = {0x00, 0x41, 0x42, 0x43, 0, 0, 0, 1, 0, 0,
                         0,    0x02, 0x44, 0,    0, 0, 2, 0, 0, 0};
  const Bytes image = Image(kPageLeaf, 2, entries, 20);
  page.Load(image.data());
  ASSERT_EQ(page.GetKeyCount(), 2);
  EXPECT_EQ(Bytes(page.GetEntry(2), page.GetEntry(2) + 6), (Bytes{0x41, 0x42, 0x44, 0, 0, 0}));
  EXPECT_EQ(page.GetEntryPointer(2), 2);
  EXPECT_EQ(page.GetDupCount(2), 2);
  EXPECT_EQ(page.GetCompressedSize(), 20);
  EXPECT_EQ(page.GetPriorPage(), 7);
  EXPECT_EQ(page.GetNextPage(), 9);
  EXPECT_FALSE(page.Changed);

  // The filler shows that Save writes the whole page, including the zeros after the 20 packed
  // bytes.
  Bytes out(image.size(), 0xAA);
  page.Save(out.data());
  EXPECT_EQ(out, image);
}

TEST_F(PageTest, EncryptedPagesAreEncipheredAsAWhole) {
  Table.Encrypted = true;
  TPage page(nullptr, &Defs, &Table, kPayload);
  page.Clear(0);
  page.SetPageType(kPageRootLeaf);
  // InsertKey takes the number of entries that stay in front and turns it into the number of the
  // new entry, counted from 1. Here p goes in as 0 and comes out as 1, ready for SetEntryPointer.
  int32_t p = 0;
  const uint8_t key[5] = {1, 2, 3, 4, 5};
  page.InsertKey(key, p);
  page.SetEntryPointer(p, 77);
  Bytes out(size_t(kPayload + kIndexPageHeaderSize));
  page.Save(out.data());
  // The first byte on the page is the type, so finding it inverted shows that the header is
  // enciphered along with the entries.
  EXPECT_EQ(out[0], uint8_t(~kPageRootLeaf));
  TPage back(nullptr, &Defs, &Table, kPayload);
  back.Clear(0);
  back.Load(out.data());
  EXPECT_EQ(back.GetEntryPointer(1), 77);
}

struct DamagedPage {
  const char* what;
  int32_t slot;
  uint8_t type;
  uint16_t keys;
  Bytes entries;
};

TEST_F(PageTest, DamagedPagesRaiseIndexCorrupt) {
  // Five plain entries take 45 of the 51 bytes, and a sixth would need 54. On slot 1 a first entry
  // has nothing before it to share, and a count of 9 is more than the six bytes of a key.
  const std::vector<DamagedPage> cases = {
      {"key count beyond the page", 0, kPageLeaf, 60000, {}},
      {"key count one too many", 0, kPageLeaf, 6, {}},
      {"unknown page type with keys", 0, 9, 1, {1, 2, 3, 4, 5, 1, 0, 0, 0}},
      {"shared bytes in the first entry", 1, kPageLeaf, 1, {3, 1, 2, 3, 0, 0, 0, 0}},
      {"shared bytes beyond the key", 1, kPageLeaf, 2, {0, 1, 2, 3, 4, 5, 6, 1, 0, 0, 0, 9}},
      {"keys on a raw slot", kRawPageSlot, kPageLeaf, 1, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    TPage page(nullptr, &Defs, nullptr, kPayload);
    page.Clear(c.slot);
    const Bytes image = Image(c.type, c.keys, c.entries);
    EXPECT_EQ(ErrorOf([&] { page.Load(image.data()); }), VIZARA_INDEXCORRUPT) << c.what;
  }
}

TEST_F(PageTest, FreedPageWithoutKeysLoadsWhateverItsSlot) {
  TPage page(nullptr, &Defs, nullptr, kPayload);
  page.Clear(1);
  // The packed size of 300 is larger than the payload, yet it must not matter when the page has no
  // keys. The links are still read.
  const Bytes image = Image(kPageLeaf, 0, {}, 300);
  page.Load(image.data());
  EXPECT_EQ(page.GetKeyCount(), 0);
  EXPECT_EQ(page.GetNextPage(), 9);
}

TEST_F(PageTest, RawPageKeepsItsPayload) {
  TPage page(nullptr, &Defs, nullptr, kPayload);
  page.Clear(kRawPageSlot);
  Bytes payload(static_cast<size_t>(kPayload));
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 3);
  const Bytes image = Image(kPageRaw, 0, payload);
  page.Load(image.data());
  // A raw page has no entries to tell its length, so the whole payload counts as data and comes
  // back unchanged from Save.
  EXPECT_EQ(page.DataSize, kPayload);
  Bytes out(image.size());
  page.Save(out.data());
  EXPECT_EQ(out, image);
}

TEST_F(PageTest, InsertAndDeleteKeepOrderAndClampThePosition) {
  TPage page(nullptr, &Defs, nullptr, kPayload);
  page.Clear(0);
  page.SetPageType(kPageLeaf);
  for (uint8_t k : {3, 1, 2}) {
    const uint8_t key[5] = {k, 0, 0, 0, 0};
    // The wanted place is k - 1, limited to the end of the page. Key 3 goes to 0 in the empty
    // page, key 1 to 0 in front of it, and key 2 to 1 between them.
    int32_t p = k - 1 < page.GetKeyCount() ? k - 1 : page.GetKeyCount();
    page.InsertKey(key, p);
    page.SetEntryPointer(p, k * 10);
  }
  ASSERT_EQ(page.GetKeyCount(), 3);
  for (int32_t n = 1; n <= 3; ++n) EXPECT_EQ(page.GetEntryPointer(n), n * 10);
  // Deleting the last entry moves the position back to the new last one, 2, so the caller never
  // holds a number past the end. Asking for entry 3 afterwards raises an error.
  int32_t p = 3;
  page.DeleteKey(p);
  EXPECT_EQ(p, 2);
  EXPECT_EQ(page.GetKeyCount(), 2);
  EXPECT_EQ(ErrorOf([&] { page.GetEntry(3); }), VIZARA_INDEXCORRUPT);
  // On a leaf each entry stands for one key, so the totals follow from the number of entries.
  EXPECT_EQ(page.GetSubtreeCount(1), 1);
  EXPECT_EQ(page.GetTotalKeyCount(), 2);
  EXPECT_EQ(page.CountKeysBefore(2), 1);
}

TEST_F(PageTest, InnerPagesCountSubtrees) {
  TPage page(nullptr, &Defs, nullptr, kPayload);
  page.Clear(0);
  page.SetPageType(kPageRootInner);
  const uint8_t key[5] = {};
  for (int32_t i = 0; i < 3; ++i) {
    int32_t p = i;
    page.InsertKey(key, p);
    page.SetSubtreeCount(p, 10 * (i + 1));
  }
  // The counts 10, 20 and 30 become 10, 21 and 29. The total stays 60, and 31 keys lie before
  // entry 3.
  page.IncSubtreeCount(2);
  page.DecSubtreeCount(3);
  EXPECT_EQ(page.GetTotalKeyCount(), 10 + 21 + 29);
  EXPECT_EQ(page.CountKeysBefore(3), 31);
  // With a subtree count an entry takes 5 + 4 + 4 = 13 bytes and 3 fit in 51. Without it 9 bytes
  // are enough and 5 fit.
  EXPECT_EQ(page.GetMaxKeys(), kPayload / 13);

  TPage noCounts(nullptr, &Defs, nullptr, kPayload);
  noCounts.Clear(2);
  noCounts.SetPageType(kPageInner);
  int32_t p = 0;
  noCounts.InsertKey(key, p);
  // A layout without counts drops the value silently, and reading it gives 0.
  noCounts.SetSubtreeCount(1, 5);
  EXPECT_EQ(noCounts.GetSubtreeCount(1), 0);
  EXPECT_EQ(noCounts.GetMaxKeys(), kPayload / 9);
}

TEST_F(PageTest, OverfullPagesAreRecognisedAndNeverWritten) {
  TPage page(nullptr, &Defs, nullptr, kPayload);
  page.Clear(0);
  page.SetPageType(kPageLeaf);
  const uint8_t key[5] = {};
  // The loop runs one step past the limit: a page in memory may hold one entry too many, here 6
  // instead of 5, until its owner splits it or takes the entry out.
  for (int32_t i = 0; i <= page.GetMaxKeys(); ++i) {
    int32_t p = i;
    page.InsertKey(key, p);
  }
  EXPECT_TRUE(page.IsOverfull());
  // The 16 extra bytes catch a Save that writes past the page before it raises the error.
  Bytes out(size_t(kPayload + kIndexPageHeaderSize) + 16, 0xAA);
  EXPECT_EQ(ErrorOf([&] { page.Save(out.data()); }), VIZARA_INDEXCORRUPT);
  EXPECT_EQ(out.back(), 0xAA);

  TPage compressed(nullptr, &Defs, nullptr, kPayload);
  compressed.Clear(1);
  compressed.SetPageType(kPageLeaf);
  // The first bytes 0, 40, 80 and so on all differ, so nothing is shared and each entry takes 1 +
  // 6 + 4 = 11 bytes. Six make 66, more than the 51 available.
  for (uint8_t i = 0; i < 6; ++i) {
    const uint8_t k6[6] = {uint8_t(i * 40), 1, 1, 1, 1, 1};
    int32_t p = i;
    compressed.InsertKey(k6, p);
    compressed.UpdateCompressedSize(p, true);
  }
  EXPECT_EQ(compressed.GetCompressedSize(), 6 * 11);
  EXPECT_TRUE(compressed.IsOverfull());
  const int32_t kept = compressed.GetCompressedSize();
  // Computing the size afresh must agree with the sum built up by the single updates.
  compressed.CalcCompressedSize();
  EXPECT_EQ(compressed.GetCompressedSize(), kept);
}

TEST_F(PageTest, EmptyPagesAnswerWithoutEntries) {
  TPage page(nullptr, &Defs, nullptr, kPayload);
  page.Clear(0);
  page.SetPageType(kPageInner);
  // Cleared here so that the last check speaks only for the calls below: setting a pointer on an
  // empty page must not mark it changed.
  page.Changed = false;
  EXPECT_EQ(page.GetEntryPointer(1), 0);
  page.SetEntryPointer(1, 5);  // nothing to set
  EXPECT_EQ(page.GetSubtreeCount(1), 0);
  EXPECT_EQ(page.GetTotalKeyCount(), 0);
  EXPECT_FALSE(page.Changed);
}

// An inner page of 40 entries whose entry i counts i keys, in a page large enough.
constexpr int32_t kLargePayload = 1024 - kIndexPageHeaderSize;

// Clear comes first, so a page that is already in use can be filled again. All entries have the
// same key; the tests that use this look at counts and copies.
void FillInner(TPage& page, int32_t entries) {
  page.Clear(0);
  page.SetPageType(kPageInner);
  const uint8_t key[5] = {};
  for (int32_t i = 0; i < entries; ++i) {
    int32_t p = i;
    page.InsertKey(key, p);
    page.SetSubtreeCount(p, i + 1);
  }
}

// Adds the counts one at a time as a reference for CountKeysBefore. n may be one past the last
// entry, which gives the total.
int64_t CountsBefore(const TPage& page, int32_t n) {
  int64_t sum = 0;
  for (int32_t i = 1; i < n && i <= page.GetKeyCount(); ++i) sum += page.GetSubtreeCount(i);
  return sum;
}

TEST_F(PageTest, CountsBeforeAnEntryFollowEveryChange) {
  TPage page(nullptr, &Defs, nullptr, kLargePayload);
  FillInner(page, 40);
  // The changes build on one another, each acting on the page the previous one left, so their
  // order matters to the entry numbers used.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"set", [&] { page.SetSubtreeCount(20, 1000); }},
      {"increment", [&] { page.IncSubtreeCount(3); }},
      {"decrement", [&] { page.DecSubtreeCount(39); }},
      {"delete", [&] {
         int32_t p = 10;
         page.DeleteKey(p);
       }},
      {"insert", [&] {
         const uint8_t key[5] = {};
         int32_t p = 5;
         page.InsertKey(key, p);
         page.SetSubtreeCount(p, 77);
       }},
      {"written directly", [&] {
         // Writes the count of entry 31 straight into Data, at 30 entry sizes plus the offset of
         // the count. The page cannot notice such a write, so Touch has to follow.
         PutI32(page.Data.data() + size_t(IndexEntrySize(page.Layout())) * 30 +
                    size_t(EntryCountOffset(page.Layout())),
                555);
         page.Touch();
       }},
      {"cleared and refilled", [&] { FillInner(page, 25); }},
  };
  for (const auto& [name, change] : changes) {
    // Asking for every position before the change matters: if the page keeps sums, they are built
    // now and would be out of date after it.
    for (int32_t n = 1; n <= page.GetKeyCount() + 1; ++n) {
      ASSERT_EQ(page.CountKeysBefore(n), CountsBefore(page, n)) << "before " << name << ", " << n;
    }
    change();
    for (int32_t n = 1; n <= page.GetKeyCount() + 1; ++n) {
      ASSERT_EQ(page.CountKeysBefore(n), CountsBefore(page, n)) << "after " << name << ", " << n;
    }
  }
}

TEST_F(PageTest, ACopyIsCurrentUntilEitherPageChanges) {
  TPage source(nullptr, &Defs, nullptr, kLargePayload);
  TPage copy(nullptr, &Defs, nullptr, kLargePayload);
  source.BufferNumber = 12;
  const uint8_t key[5] = {1, 2, 3, 4, 5};
  // Even saving or loading the source ends the copy's claim to be current, although the keys stay
  // the same. On the copy's side, clearing it or setting a link is enough.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"source touched", [&] { source.Touch(); }},
      {"source key", [&] { source.SetEntryKey(key, 2); }},
      {"source pointer", [&] { source.SetEntryPointer(1, 99); }},
      {"source next page", [&] { source.SetNextPage(5); }},
      {"source saved", [&] {
         Bytes image(size_t(kLargePayload + kIndexPageHeaderSize), 0);
         source.Save(image.data());
       }},
      {"source loaded", [&] {
         Bytes image(size_t(kLargePayload + kIndexPageHeaderSize), 0);
         source.Save(image.data());
         source.Load(image.data());
       }},
      {"copy cleared", [&] { copy.Clear(0); }},
      {"copy changed", [&] { copy.SetPriorPage(3); }},
  };
  for (const auto& [name, change] : changes) {
    // Filling and assigning again gives each case a current copy to start from, whatever the
    // previous change did.
    FillInner(source, 4);
    copy.Assign(source);
    ASSERT_TRUE(copy.IsCopyOf(source)) << name;
    change();
    EXPECT_FALSE(copy.IsCopyOf(source)) << name;
  }
  // A page of another number with the same contents is no source of this copy.
  FillInner(source, 4);
  copy.Assign(source);
  TPage other(nullptr, &Defs, nullptr, kLargePayload);
  // This page gets the same contents from the same source, so only its buffer number, 13 instead
  // of 12, tells it apart.
  other.Assign(source);
  other.BufferNumber = 13;
  EXPECT_FALSE(copy.IsCopyOf(other));
}

// A page loaded from an image answers and changes exactly as one built entry by entry,
// whatever it is asked first: every read, a copy, and every kind of change.
TEST_F(PageTest, AppendedEntriesSaveAsEntriesInsertedOneByOne) {
  AddCompressedSlots();
  struct Kind {
    const char* what;
    int32_t slot;
    uint8_t type;
  };
  // Together these cover both page types, with and without subtree counts, and each way of
  // compressing a leaf.
  const std::vector<Kind> kinds = {
      {"plain leaf", 0, kPageLeaf},         {"inner with counts", 0, kPageInner},
      {"inner without counts", 2, kPageInner}, {"duplicates leaf", 1, kPageLeaf},
      {"both leaf", 3, kPageLeaf},          {"trailing leaf", 4, kPageLeaf}};
  for (const Kind& kind : kinds) {
    // Appended to a new page, and to one saved half way (entries kept as the image).
    for (const bool savedHalfWay : {false, true}) {
      const std::string what = std::string(kind.what) + (savedHalfWay ? ", saved" : "");
      TPage appended(nullptr, &Defs, nullptr, kLargePayload);
      appended.Clear(kind.slot);
      appended.SetPageType(kind.type);
      TPage inserted(nullptr, &Defs, nullptr, kLargePayload);
      inserted.Clear(kind.slot);
      inserted.SetPageType(kind.type);
      const int32_t k = appended.Layout().KeySize;
      Bytes half(size_t(kLargePayload + kIndexPageHeaderSize));
      int32_t i = 0;
      // The loop ends when AppendEntry refuses an entry, so i is then the number of entries taken
      // and also the index of the refused one.
      for (;; ++i) {
        // Saving after three entries puts the page in the form of its image, and the appends that
        // follow must carry on from there.
        if (savedHalfWay && i == 3) appended.Save(half.data());
        const Bytes key = KeyOf(k, i);
        if (!appended.AppendEntry(key.data(), 100 + i, 1000 + i)) break;
        int32_t at = i;
        inserted.InsertKey(key.data(), at);
        inserted.SetEntryPointer(at, 100 + i);
        inserted.SetSubtreeCount(at, 1000 + i);
        // The size is updated after the key is in place and at holds the entry's number; the
        // comparison below then checks both pages after every single entry.
        inserted.UpdateCompressedSize(at, true);
        ASSERT_EQ(appended.GetCompressedSize(), inserted.GetCompressedSize()) << what << ", " << i;
        ASSERT_FALSE(inserted.IsOverfull()) << what << ", " << i;
      }
      // The refused entry is the one that overfills the page, and leaves it as it was.
      const Bytes refused = KeyOf(k, i);
      int32_t at = i;
      inserted.InsertKey(refused.data(), at);
      inserted.UpdateCompressedSize(at, true);
      EXPECT_TRUE(inserted.IsOverfull()) << what;
      // Undoes the refused entry in the order removal needs: the size is corrected while the entry
      // is still there, and only then is it deleted. Both pages now hold the same i entries.
      inserted.UpdateCompressedSize(at, false);
      inserted.DeleteKey(at);
      EXPECT_EQ(appended.GetKeyCount(), i) << what;
      // More than three entries must have gone in, or the half-way save would never have been
      // followed by an append.
      ASSERT_GT(i, 3) << what;
      Bytes fromAppended(size_t(kLargePayload + kIndexPageHeaderSize));
      Bytes fromInserted(fromAppended.size());
      appended.Save(fromAppended.data());
      inserted.Save(fromInserted.data());
      EXPECT_EQ(fromAppended, fromInserted) << what;
    }
  }
}

// Leaf entries appended many at a time leave the page as appending them one by one
// does, up to the same refused entry, whatever the batches and wherever the page stands.
TEST_F(PageTest, LeafEntriesAppendedTogetherSaveAsAppendedOneByOne) {
  AddCompressedSlots();
  struct Kind {
    const char* what;
    int32_t slot;
  };
  const std::vector<Kind> kinds = {
      {"plain", 0}, {"duplicates", 1}, {"both", 3}, {"trailing", 4}};
  // The keys of KeyOf, each followed by its record number.
  auto entryOf = [](int32_t k, int32_t i) {
    // The record number sits directly behind the key, at offset k, and equals the pointer that the
    // other page gets through AppendEntry.
    Bytes entry = KeyOf(k, i);
    entry.resize(size_t(k) + 4);
    PutI32(entry.data() + k, 100 + i);
    return entry;
  };
  for (const Kind& kind : kinds) {
    // A plain entry takes 9 bytes, so about 112 fit in the large page. Batches of 1, 5 and 64 stop
    // in a later batch, while 150 and 1000 run into the limit within the first.
    for (const int32_t batch : {1, 5, 64, 150, 1000}) {
      // Appended to a new page, and to one saved after its first entries.
      for (const bool savedFirst : {false, true}) {
        const std::string what = std::string(kind.what) + ", batches of " +
                                 std::to_string(batch) + (savedFirst ? ", saved" : "");
        TPage single(nullptr, &Defs, nullptr, kLargePayload);
        TPage together(nullptr, &Defs, nullptr, kLargePayload);
        for (TPage* page : {&single, &together}) {
          page->Clear(kind.slot);
          page->SetPageType(kPageLeaf);
        }
        const int32_t k = single.Layout().KeySize;
        std::vector<Bytes> entries;
        // Far more entries than the page can take, so that filling ends with a refusal and not for
        // want of entries; the check after the first loop makes sure of it.
        for (int32_t i = 0; i < 2000; ++i) entries.push_back(entryOf(k, i));
        // The pointers are collected once entries is complete, because growing that vector could
        // move what it holds. The buffers must stay alive through all the calls below.
        std::vector<const uint8_t*> pointers;
        for (const Bytes& entry : entries) pointers.push_back(entry.data());
        int32_t one = 0;
        while (one < int32_t(entries.size()) &&
               single.AppendEntry(entries[size_t(one)].data(), 100 + one, 0)) {
          ++one;
        }
        ASSERT_LT(one, int32_t(entries.size())) << what;
        int32_t many = 0;
        Bytes image(size_t(kLargePayload + kIndexPageHeaderSize));
        if (savedFirst) {
          // The last argument tells where the record number starts in each entry. These three
          // entries count towards many, so the batches continue with the fourth.
          many = together.AppendLeafEntries(pointers.data(), 3, std::size_t(k));
          together.Save(image.data());
        }
        for (;;) {
          // The last batch is cut to what remains, and an empty one ends the loop. A batch taken
          // only in part means that the page is full.
          const int32_t count = std::min<int32_t>(batch, int32_t(pointers.size()) - many);
          if (count == 0) break;
          const int32_t taken =
              together.AppendLeafEntries(pointers.data() + many, count, std::size_t(k));
          many += taken;
          if (taken < count) break;
        }
        EXPECT_EQ(many, one) << what;
        EXPECT_EQ(together.GetKeyCount(), one) << what;
        EXPECT_EQ(together.GetCompressedSize(), single.GetCompressedSize()) << what;
        Bytes fromSingle(size_t(kLargePayload + kIndexPageHeaderSize));
        Bytes fromTogether(fromSingle.size());
        single.Save(fromSingle.data());
        together.Save(fromTogether.data());
        EXPECT_EQ(fromTogether, fromSingle) << what;
        // A full page takes no more.
        EXPECT_EQ(together.AppendLeafEntries(pointers.data() + many, 1, std::size_t(k)), 0)
            << what;
        EXPECT_EQ(together.GetKeyCount(), one) << what;
      }
    }
  }
}

TEST_F(PageTest, LoadedPagesAnswerAndChangeAsBuiltOnes) {
  struct Kind {
    const char* what;
    int32_t slot;
    uint8_t type;
  };
  const std::vector<Kind> kinds = {
      {"leaf", 0, kPageLeaf},
      {"inner with counts", 0, kPageInner},
      {"inner without counts", 2, kPageInner}};
  // Every change gets the page as a parameter, so that the same one can be applied to all four
  // pages. The key change passes a pointer into the very page it alters, which must still give the
  // right bytes if the page turns its entries into another form first.
  const std::vector<std::pair<const char*, std::function<void(TPage&)>>> changes = {
      {"nothing", [](TPage&) {}},
      {"key from its own entry", [](TPage& p) { p.SetEntryKey(p.GetEntryKey(4), 2); }},
      {"pointer", [](TPage& p) { p.SetEntryPointer(3, 333); }},
      {"count", [](TPage& p) { p.IncSubtreeCount(1); }},
      {"insert", [](TPage& p) {
         const uint8_t key[5] = {9, 9, 9, 9, 9};
         int32_t at = 2;
         p.InsertKey(key, at);
       }},
      {"delete", [](TPage& p) {
         int32_t at = 1;
         p.DeleteKey(at);
       }},
      {"type",
       [](TPage& p) {
         p.SetPageType(IsLeafPageType(p.GetPageType()) ? kPageInner : kPageLeaf);
       }},
      {"key count", [](TPage& p) { p.SetKeyCount(2); }},
  };
  // The assertions leave only this lambda, not the test. They come first because the loop reads
  // both pages by the key count of one.
  auto same = [](const TPage& a, const TPage& b, const std::string& what) {
    ASSERT_EQ(a.GetKeyCount(), b.GetKeyCount()) << what;
    ASSERT_EQ(a.GetPageType(), b.GetPageType()) << what;
    for (int32_t n = 1; n <= a.GetKeyCount(); ++n) {
      const int32_t k = a.Layout().KeySize;
      EXPECT_EQ(Bytes(a.GetEntryKey(n), a.GetEntryKey(n) + k),
                Bytes(b.GetEntryKey(n), b.GetEntryKey(n) + k))
          << what << ", " << n;
      EXPECT_EQ(a.GetEntryPointer(n), b.GetEntryPointer(n)) << what << ", " << n;
      EXPECT_EQ(a.GetSubtreeCount(n), b.GetSubtreeCount(n)) << what << ", " << n;
      EXPECT_EQ(a.GetDupCount(n), b.GetDupCount(n)) << what << ", " << n;
      EXPECT_EQ(a.CountKeysBefore(n), b.CountKeysBefore(n)) << what << ", " << n;
    }
    EXPECT_EQ(a.GetTotalKeyCount(), b.GetTotalKeyCount()) << what;
  };
  // Four pages of the same entries: built by changes (entries unpacked), saved once
  // (back in the image's form), loaded from that image, and a copy of the loaded one.
  for (const Kind& kind : kinds) {
    for (const auto& [name, change] : changes) {
      const std::string what = std::string(kind.what) + ", " + name;
      // Each call makes a fresh page with the same 12 entries, so built and saved start equal and
      // share nothing.
      auto build = [&] {
        auto page = std::make_unique<TPage>(nullptr, &Defs, nullptr, kLargePayload);
        page->Clear(kind.slot);
        page->SetPageType(kind.type);
        for (int32_t i = 0; i < 12; ++i) {
          const uint8_t key[5] = {uint8_t(10 + i), uint8_t(i), 0, 1, uint8_t(i * 7)};
          int32_t at = i;
          page->InsertKey(key, at);
          page->SetEntryPointer(at, 100 + i);
          page->SetSubtreeCount(at, 1000 + i);
        }
        return page;
      };
      const std::unique_ptr<TPage> built = build();
      const std::unique_ptr<TPage> saved = build();
      Bytes image(size_t(kLargePayload + kIndexPageHeaderSize));
      saved->Save(image.data());
      // Confirms that the page really keeps its entries as the image has them, otherwise the
      // comparisons below would not cover that form.
      EXPECT_TRUE(saved->KeepsPackedEntries()) << what;
      TPage loaded(nullptr, &Defs, nullptr, kLargePayload);
      loaded.Clear(kind.slot);
      loaded.Load(image.data());
      TPage copy(nullptr, &Defs, nullptr, kLargePayload);
      // The copy is made before loaded is asked anything, and it is not compared until after the
      // change. So the change is the first thing this page has to answer to, while the others have
      // been read in full.
      copy.Assign(loaded);
      same(*built, *saved, what + ", saved");
      same(*built, loaded, what + ", loaded");
      change(*built);
      change(*saved);
      change(loaded);
      change(copy);
      same(*built, *saved, what + ", saved");
      same(*built, loaded, what);
      same(*built, copy, what + ", copy");
      // Equal answers are not enough: the four pages must also save to the same bytes, whichever
      // form their entries were in when the change came.
      Bytes fromBuilt(image.size());
      built->Save(fromBuilt.data());
      for (TPage* page : {saved.get(), &loaded, &copy}) {
        Bytes again(image.size());
        page->Save(again.data());
        EXPECT_EQ(again, fromBuilt) << what;
      }
    }
  }
}

}  // namespace
}  // namespace vizara
