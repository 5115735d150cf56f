/*
 * Checks the packing of index entries against literal images, byte-by-byte counts and random keys.
 * MakeEntries lays keys and pointers out unpacked, Pack sends them through PackIndexEntries, and
 * Ptr and Cat spell the expected image. The fixed cases pin the count bytes, the RecordID suffix,
 * the capacity limit and the refusal of damaged images. PackingProperty then packs and unpacks
 * sorted random keys for many layouts, and holds the size that UpdatePackedSize keeps step by step
 * against a full MeasurePackedEntries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "engine/core/index_page.h"
#include "platform/false_warnings.h"

namespace vizara {
namespace {

using Bytes = std::vector<uint8_t>;

// Unpacked entries built from keys and pointers.
Bytes MakeEntries(const IndexLayout& l, const std::vector<Bytes>& keys) {
  Bytes entries(keys.size() * size_t(IndexEntrySize(l)), 0);
  for (size_t i = 0; i < keys.size(); ++i) {
    uint8_t* e = entries.data() + i * size_t(IndexEntrySize(l));
    std::memcpy(e, keys[i].data(), size_t(l.KeySize));
    // Each pointer differs, so an expected image also shows that entries kept their order: the
    // first ends in Ptr(1000), the second in Ptr(1001).
    PutI32(e + EntryPointerOffset(l), int32_t(1000 + i));
  }
  return entries;
}

Bytes Pack(const IndexLayout& l, uint8_t type, const std::vector<Bytes>& keys) {
  Bytes entries = MakeEntries(l, keys);
  Bytes out(4096, 0xEE);
  const int32_t n = PackIndexEntries(l, type, entries.data(), int32_t(keys.size()), out.data(),
                                     int32_t(out.size()));
  EXPECT_GE(n, 0);
  // A refusal returns -1, which as size_t would ask for a huge vector. The clamp leaves an empty
  // result, and the failed expectation above reports the cause.
  out.resize(size_t(std::max(n, 0)));
  return out;
}

Bytes Ptr(int32_t v) {
  Bytes b(4);
  PutI32(b.data(), v);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

// The first entry shares nothing: 1 count byte, 6 key bytes and a 4-byte pointer make 11. The
// second shares 41 42, so it keeps 4 key bytes: 1 + 4 + 4 = 9, and 20 in all.
TEST(IndexPacking, DuplicateBytesExample) {
  const IndexLayout l{.KeySize = 6, .Unique = true, .Compression = kCompressDuplicates};
  const Bytes out = Pack(l, kPageLeaf, {{0x41, 0x42, 0x43, 0, 0, 0}, {0x41, 0x42, 0x44, 0, 0, 0}});
  EXPECT_EQ(out,
            Cat({{0x00, 0x41, 0x42, 0x43, 0, 0, 0}, Ptr(1000), {0x02, 0x44, 0, 0, 0}, Ptr(1001)}));
  EXPECT_EQ(out.size(), 20u);
}

// Three zeros are cut from the tail, which leaves the count, three key bytes and the pointer: 1 +
// 3 + 4 = 8.
TEST(IndexPacking, TrailingBytesExample) {
  const IndexLayout l{.KeySize = 6, .Unique = true, .Compression = kCompressTrailing};
  const Bytes out = Pack(l, kPageRootLeaf, {{0x41, 0x42, 0x43, 0, 0, 0}});
  EXPECT_EQ(out, Cat({{0x03, 0x41, 0x42, 0x43}, Ptr(1000)}));
  EXPECT_EQ(out.size(), 8u);
}

// The last four of the ten bytes are the suffix 80 00 00 07. The count of 4 covers the zeros in
// front of it, and the zeros inside it stay in the image.
TEST(IndexPacking, NonUniqueSuffixIsNeverCut) {
  const IndexLayout l{.KeySize = 10, .Unique = false, .Compression = kCompressTrailing};
  const Bytes out = Pack(l, kPageLeaf, {{0x41, 0x42, 0, 0, 0, 0, 0x80, 0, 0, 0x07}});
  EXPECT_EQ(out, Cat({{0x04, 0x41, 0x42, 0x80, 0x00, 0x00, 0x07}, Ptr(1000)}));
}

// The keys share 299 bytes, but only 254 may be counted, so the second entry stores 46 key bytes,
// 45 of them equal to the first key's. The sizes are 1 + 300 + 4 = 305 and 1 + 46 + 4 = 51.
TEST(IndexPacking, SharedPrefixIsCappedAt254) {
  const IndexLayout l{.KeySize = 300, .Unique = true, .Compression = kCompressDuplicates};
  Bytes a(300, 0x55), b(300, 0x55);
  b[299] = 0x56;
  EXPECT_EQ(CountDuplicateBytes(l, a.data(), b.data()), 254);
  const Bytes out = Pack(l, kPageLeaf, {a, b});
  EXPECT_EQ(out.size(), size_t(305 + (300 - 254 + 5)));
}

// The counts taken several bytes at a time agree with a byte-by-byte count for every
// key size, every place of the first difference and every length of a zero run.
TEST(IndexPacking, CountsAgreeWithAByteByByteCount) {
  std::mt19937 rng(11);
  for (const int32_t keySize : {1, 5, 7, 8, 9, 15, 16, 17, 34, 63, 255, 256, 300}) {
    for (const bool unique : {true, false}) {
      const IndexLayout l{.KeySize = keySize, .Unique = unique, .Compression = kCompressBoth};
      for (int round = 0; round < 200; ++round) {
        Bytes a(static_cast<size_t>(keySize));
        // No byte of the key is zero at first, so the only zeros are those planted below and the
        // length of the run is known.
        for (auto& byte : a) byte = uint8_t(1 + rng() % 200);
        Bytes b = a;
        // A value equal to keySize leaves both keys the same, which tests a key shared in full.
        // Otherwise one flipped bit makes sure that the bytes at that place differ.
        const int32_t differ = int32_t(rng() % uint32_t(keySize + 1));
        if (differ < keySize) b[size_t(differ)] = uint8_t(b[size_t(differ)] ^ (1u << (rng() % 8)));
        const int32_t expectedD = std::min({differ, keySize, kMaxPackCount});
        EXPECT_EQ(CountDuplicateBytes(l, a.data(), b.data()), expectedD) << keySize;

        // Zeros are counted backwards from here: the key's end, or the start of the suffix. A
        // non-unique key of 4 bytes or fewer has no room before the suffix and gets no zeros.
        const int32_t end = unique ? keySize : keySize - 4;
        const int32_t zeros = end > 0 ? int32_t(rng() % uint32_t(end + 1)) : 0;
        for (int32_t i = 0; i < zeros; ++i) a[size_t(end - 1 - i)] = 0;
        for (const int32_t d : {0, int32_t(rng() % uint32_t(keySize + 1))}) {
          int32_t expectedT = 0;
          // Shared bytes are never counted again as zeros. With keySize 9, not unique and d = 2,
          // the span is 3 and bytes 4, 3 and 2 are looked at; with d = 5 only the suffix is left
          // and the count must be 0.
          if (unique || keySize - d >= 5) {
            const int32_t span = unique ? keySize - d : keySize - d - 4;
            while (expectedT < span && expectedT < kMaxPackCount &&
                   a[size_t(end - 1 - expectedT)] == 0)
              ++expectedT;
          }
          EXPECT_EQ(CountTrailingZeros(l, a.data(), d), expectedT) << keySize << " " << d;
        }
      }
    }
  }
}

// Here the counts are subtree counts of 4 bytes: 5 + 4 + 4 = 13, or 9 without them. Inner entries
// get no compression bytes even though the layout asks for both kinds.
TEST(IndexPacking, InnerEntriesCarryCountsUnlessTheIndexKeepsNone) {
  IndexLayout l{.KeySize = 5, .Unique = true, .Compression = kCompressBoth};
  EXPECT_EQ(Pack(l, kPageInner, {{1, 2, 3, 4, 5}}).size(), 13u);
  EXPECT_EQ(Pack(l, kPageRootInner, {{1, 2, 3, 4, 5}}).size(), 13u);
  l.NoCounts = true;
  EXPECT_EQ(Pack(l, kPageInner, {{1, 2, 3, 4, 5}}).size(), 9u);
}

TEST(IndexPacking, FullCompressionCutsZerosBeforeTheSuffix) {
  const IndexLayout l{.KeySize = 10, .Unique = false, .Compression = kCompressBoth};
  const Bytes out =
      Pack(l, kPageLeaf,
           {{0x41, 0x42, 0x43, 0, 0, 0, 0, 0, 0, 1}, {0x41, 0x42, 0x44, 0, 0, 0, 0, 0, 0, 2}});
  // Second: d = 2, t = 3 (the zeros before the suffix), then 44 and the suffix.
  EXPECT_EQ(Bytes(out.begin() + 13, out.end()), Cat({{0x02, 0x03, 0x44, 0, 0, 0, 2}, Ptr(1001)}));
}

// Two plain entries need 20 bytes and the capacity is 12. The buffer is 3 bytes longer, so that a
// write just past the capacity would show at out[12].
TEST(IndexPacking, OverfullPageDoesNotPackPastCapacity) {
  const IndexLayout l{.KeySize = 6, .Unique = true};
  Bytes entries = MakeEntries(l, {{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 7}});
  Bytes out(15, 0xEE);
  EXPECT_EQ(PackIndexEntries(l, kPageLeaf, entries.data(), 2, out.data(), 12), -1);
  EXPECT_EQ(out[12], 0xEE);
}

struct DamageCase {
  const char* what;
  IndexLayout layout;
  Bytes image;
  int32_t keys;
};

TEST(IndexPacking, DamagedImagesAreRefused) {
  const IndexLayout dup{.KeySize = 6, .Unique = true, .Compression = kCompressDuplicates};
  const IndexLayout trail{.KeySize = 10, .Unique = false, .Compression = kCompressTrailing};
  const IndexLayout both{.KeySize = 6, .Unique = true, .Compression = kCompressBoth};
  const IndexLayout plain{.KeySize = 6, .Unique = true};
  // The suffix case cuts 7 bytes where a ten-byte key has only 6 before its suffix. The plain case
  // claims two keys of 10 bytes each over an image of 10.
  const std::vector<DamageCase> cases = {
      {"first entry shares bytes", dup, Cat({{0x02, 1, 2, 3, 4}, Ptr(1)}), 1},
      {"shared count above key size", dup, Cat({{0, 1, 2, 3, 4, 5, 6}, Ptr(1), {7}, Ptr(2)}), 2},
      {"trailing count into the suffix", trail, Cat({{0x07, 1, 2, 3}, Ptr(1)}), 1},
      {"counts above key size", both, Cat({{0, 7}, Ptr(1)}), 1},
      {"entry runs past the image", dup, {0x00, 1, 2, 3}, 1},
      {"more keys than bytes", plain, Cat({{1, 2, 3, 4, 5, 6}, Ptr(1)}), 2},
      {"count 255", both, Cat({{0, 255}, Ptr(1)}), 1},
  };
  for (const auto& c : cases) {
    Bytes entries(size_t(c.keys) * size_t(IndexEntrySize(c.layout)));
    EXPECT_EQ(UnpackIndexEntries(c.layout, kPageLeaf, c.image.data(), int32_t(c.image.size()),
                                 c.keys, entries.data()),
              -1)
        << c.what;
  }
}

// Keys with long shared prefixes and runs of zeros, in key order, so that every count
// rule is exercised; a non-unique key ends with a RecordID suffix.
std::vector<Bytes> RandomKeys(std::mt19937& rng, const IndexLayout& l, int count) {
  std::vector<Bytes> keys;
  const int body = l.Unique ? l.KeySize : l.KeySize - 4;
  for (int i = 0; i < count; ++i) {
    Bytes k(size_t(l.KeySize), 0);
    const int used = int(rng() % uint32_t(body + 1));
    // Few distinct byte values make shared prefixes likely, and the bytes from used onwards stay
    // zero to give tail runs.
    for (int j = 0; j < used; ++j) k[size_t(j)] = uint8_t(rng() % 3 == 0 ? 0 : 0x40 + rng() % 3);
    if (!l.Unique) PutBE32(k.data() + body, uint32_t(rng() % 5 == 0 ? 0 : rng()));
    keys.push_back(k);
  }
  // The vectors compare byte by byte from the front. Equal keys are not removed, even for unique
  // layouts, so an entry may share its whole key with the one before.
  VZ_FALSE_WARNING_BEGIN("-Wstringop-overread")
  std::sort(keys.begin(), keys.end());
  VZ_FALSE_WARNING_END
  return keys;
}

class PackingProperty : public testing::TestWithParam<std::tuple<int32_t, bool, uint8_t>> {};

TEST_P(PackingProperty, RoundTripAndIncrementalSize) {
  const auto [keySize, unique, compression] = GetParam();
  const IndexLayout l{.KeySize = keySize, .Unique = unique, .Compression = compression};
  // The seed depends on the parameters alone, so a failing combination repeats with the same keys.
  std::mt19937 rng(uint32_t(keySize * 31 + unique * 7 + compression));
  for (int round = 0; round < 20; ++round) {
    const int payload = 4096 - kIndexPageHeaderSize;
    const int count = int(rng() % 12);
    std::vector<Bytes> keys = RandomKeys(rng, l, count);

    // Round trip through the packed image.
    Bytes entries = MakeEntries(l, keys);
    Bytes image(size_t(payload), 0);
    const int32_t packed =
        PackIndexEntries(l, kPageLeaf, entries.data(), count, image.data(), payload);
    if (packed < 0) continue;  // 300-byte keys may not all fit
    // The filler makes any byte that unpacking leaves unset differ from the entries.
    Bytes back(entries.size(), 0xCC);
    ASSERT_EQ(UnpackIndexEntries(l, kPageLeaf, image.data(), payload, count, back.data()), packed);
    EXPECT_EQ(back, entries);  // counts included: both sides hold what the packer wrote

    // The same keys inserted in random order at their sorted places, and removed
    // again, keep the incremental size equal to the computed one.
    const int32_t es = IndexEntrySize(l);
    Bytes page;
    int32_t size = 0;
    std::vector<Bytes> order = keys;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<Bytes> held;
    for (const Bytes& key : order) {
      VZ_FALSE_WARNING_BEGIN("-Wstringop-overread")
      auto at = std::upper_bound(held.begin(), held.end(), key) - held.begin();
      VZ_FALSE_WARNING_END
      held.insert(held.begin() + at, key);
      Bytes entry(size_t(es), 0);
      std::memcpy(entry.data(), key.data(), key.size());
      page.insert(page.begin() + at * es, entry.begin(), entry.end());
      // The entry must already be in the page, and held already counts it. Positions here start at
      // 1, hence at + 1.
      UpdatePackedSize(l, kPageLeaf, page.data(), int32_t(held.size()), int32_t(at + 1), true,
                       size);
      // Measuring works on a copy because it may rewrite the count bytes; comparing the copy
      // afterwards checks those the incremental update left in the page.
      Bytes copy = page;
      EXPECT_EQ(size, compression == 0
                          ? 0
                          : MeasurePackedEntries(l, kPageLeaf, copy.data(), int32_t(held.size())));
      EXPECT_EQ(copy, page) << "count bytes differ from what the packer writes";
    }
    while (!held.empty()) {
      const auto at = int32_t(rng() % held.size());
      // On removal the order is reversed: the update runs while the entry is still in place and
      // counted, since its bytes and its neighbours' are needed to take its share off the size.
      UpdatePackedSize(l, kPageLeaf, page.data(), int32_t(held.size()), at + 1, false, size);
      held.erase(held.begin() + at);
      page.erase(page.begin() + at * es, page.begin() + (at + 1) * es);
      Bytes copy = page;
      EXPECT_EQ(size, compression == 0
                          ? 0
                          : MeasurePackedEntries(l, kPageLeaf, copy.data(), int32_t(held.size())));
      EXPECT_EQ(copy, page);
    }
    EXPECT_EQ(size, 0);
  }
}

// 4 key sizes, 2 kinds of uniqueness and 4 compression values give 32 layouts. Size 5 leaves one
// byte before the suffix of a non-unique key, and 300 goes beyond the count limit of 254.
INSTANTIATE_TEST_SUITE_P(AllLayouts, PackingProperty,
                         testing::Combine(testing::Values(5, 10, 68, 300), testing::Bool(),
                                          testing::Values(uint8_t(0), uint8_t(1), uint8_t(2),
                                                          uint8_t(3))));

}  // namespace
}  // namespace vizara
