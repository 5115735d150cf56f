// The compact table of TEntryBlock against the plain one: the same keys, duplicates
// among them, give the same entry numbers through every doubling (where the compact
// table hashes its keys again), Find answers alike for keys held and keys never added,
// the compact table takes fewer bytes, and one that passes the entries its slots number
// turns into the plain table without losing an entry; and the hash the holders give the
// bytes of their keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include "engine/sql/entry_block.h"

namespace vizara::test {
namespace {

constexpr std::size_t kKeySize = 6;

uint64_t HashOfKey(const uint8_t* key, std::size_t size) {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(key), size));
}

// A key of n: few distinct values past the first ones, so that most keys come again.
std::vector<uint8_t> KeyOf(uint32_t n) {
  std::vector<uint8_t> key(kKeySize, 0);
  const uint32_t value = n < 20000 ? n : (n * 2654435761u) % 20000;
  std::memcpy(key.data(), &value, sizeof(value));
  key[5] = uint8_t(value % 7);
  return key;
}

class EntryBlockTest : public ::testing::Test {
 protected:
  void TearDown() override { TEntryBlock::SetCompactEntries(SIZE_MAX); }

  // Entries: a count of 4 bytes, then the key.
  static void StartBoth(TEntryBlock& plain, TEntryBlock& compact) {
    plain.Start(4 + kKeySize, 4, kKeySize);
    compact.Start(4 + kKeySize, 4, kKeySize, &HashOfKey);
  }

  static void Feed(TEntryBlock& plain, TEntryBlock& compact, uint32_t count) {
    for (uint32_t n = 0; n < count; ++n) {
      const std::vector<uint8_t> key = KeyOf(n);
      const uint64_t hash = HashOfKey(key.data(), key.size());
      bool addedPlain = false;
      bool addedCompact = false;
      const std::size_t a = plain.FindOrAdd(key.data(), hash, addedPlain);
      const std::size_t b = compact.FindOrAdd(key.data(), hash, addedCompact);
      ASSERT_EQ(a, b) << n;
      ASSERT_EQ(addedPlain, addedCompact) << n;
      ASSERT_EQ(std::memcmp(compact.At(b) + 4, key.data(), kKeySize), 0) << n;
      // The entry's other bytes are the holder's, and stay as it wrote them.
      uint32_t seen = 0;
      if (!addedCompact) std::memcpy(&seen, compact.At(b), sizeof(seen));
      ++seen;
      std::memcpy(compact.At(b), &seen, sizeof(seen));
    }
  }

  static void ExpectFoundAlike(const TEntryBlock& plain, const TEntryBlock& compact) {
    for (uint32_t n = 0; n < 20000; ++n) {
      const std::vector<uint8_t> key = KeyOf(n);
      const uint64_t hash = HashOfKey(key.data(), key.size());
      ASSERT_EQ(compact.Find(key.data(), hash), plain.Find(key.data(), hash)) << n;
      ASSERT_NE(compact.Find(key.data(), hash), TEntryBlock::kNone) << n;
      // A key of the same bytes but the last: never added.
      std::vector<uint8_t> other = key;
      other[5] = uint8_t(other[5] + 7);
      const uint64_t otherHash = HashOfKey(other.data(), other.size());
      ASSERT_EQ(compact.Find(other.data(), otherHash), TEntryBlock::kNone) << n;
    }
  }
};

TEST_F(EntryBlockTest, CompactTableFindsWhatThePlainOneFinds) {
  TEntryBlock plain;
  TEntryBlock compact;
  StartBoth(plain, compact);
  Feed(plain, compact, 100000);
  EXPECT_EQ(compact.Count(), 20000U);
  EXPECT_EQ(plain.Count(), 20000U);
  ExpectFoundAlike(plain, compact);
  EXPECT_LT(compact.Bytes(), plain.Bytes());
  EXPECT_LE(compact.Bytes(), compact.PeakBytes());
  // Every key came five times.
  uint64_t total = 0;
  for (std::size_t number = 0; number < compact.Count(); ++number) {
    uint32_t seen = 0;
    std::memcpy(&seen, compact.At(number), sizeof(seen));
    total += seen;
  }
  EXPECT_EQ(total, 100000U);
}

TEST_F(EntryBlockTest, CompactTableTurnsPlainPastItsNumbers) {
  for (const std::size_t limit : {std::size_t(1), std::size_t(777), std::size_t(19999)}) {
    TEntryBlock::SetCompactEntries(limit);
    TEntryBlock plain;
    TEntryBlock compact;
    StartBoth(plain, compact);
    Feed(plain, compact, 60000);
    EXPECT_EQ(compact.Count(), 20000U) << limit;
    ExpectFoundAlike(plain, compact);
    // Turned: the table is the plain one's.
    EXPECT_EQ(compact.Bytes(), plain.Bytes()) << limit;
  }
}

// The hash the holders give their rows' bytes: a change of any one bit of keys of any
// length, word-sized or not, changes it, and keys that differ in a few low bytes (as
// counters and short texts do) spread over the slots a table takes from the high half
// and over the tags it takes from the low byte.
TEST_F(EntryBlockTest, BytesHashedWholeAndSpread) {
  for (std::size_t length = 1; length <= 41; ++length) {
    std::vector<uint8_t> key(length, 0x5A);
    const uint64_t base = TEntryBlock::HashBytes(key.data(), length);
    for (std::size_t at = 0; at < length; ++at) {
      for (int bit = 0; bit < 8; ++bit) {
        key[at] ^= uint8_t(1 << bit);
        EXPECT_NE(TEntryBlock::HashBytes(key.data(), length), base)
            << "length " << length << " byte " << at << " bit " << bit;
        key[at] ^= uint8_t(1 << bit);
      }
    }
    // The same bytes as a longer key: a key's length is part of its hash.
    key.push_back(0);
    EXPECT_NE(TEntryBlock::HashBytes(key.data(), length + 1), base) << length;
  }
  constexpr uint32_t kKeys = 1u << 16;
  constexpr std::size_t kSlotBits = 12;
  for (const std::size_t length : {std::size_t(4), std::size_t(13), std::size_t(40)}) {
    std::vector<uint32_t> slots(std::size_t(1) << kSlotBits, 0);
    std::vector<uint32_t> tags(256, 0);
    std::vector<uint8_t> key(length, 0);
    for (uint32_t n = 0; n < kKeys; ++n) {
      std::memcpy(key.data(), &n, sizeof(n));
      const uint64_t hash = TEntryBlock::HashBytes(key.data(), length);
      ++slots[(hash >> 32) & (slots.size() - 1)];
      ++tags[hash & 0xFF];
    }
    // 16 keys a slot and 256 a tag on average.
    EXPECT_LE(*std::max_element(slots.begin(), slots.end()), 48U) << length;
    EXPECT_GE(*std::min_element(tags.begin(), tags.end()), 160U) << length;
    EXPECT_LE(*std::max_element(tags.begin(), tags.end()), 360U) << length;
  }
}

TEST_F(EntryBlockTest, DroppedTableFindsNothing) {
  TEntryBlock compact;
  compact.Start(kKeySize, 0, kKeySize, &HashOfKey);
  const std::vector<uint8_t> key = KeyOf(1);
  const uint64_t hash = HashOfKey(key.data(), key.size());
  EXPECT_EQ(compact.Find(key.data(), hash), TEntryBlock::kNone);
  bool added = false;
  EXPECT_EQ(compact.FindOrAdd(key.data(), hash, added), 0U);
  EXPECT_TRUE(added);
  compact.DropTable();
  EXPECT_EQ(compact.Find(key.data(), hash), TEntryBlock::kNone);
  EXPECT_EQ(compact.Count(), 1U);
  compact.Clear();
  EXPECT_FALSE(compact.Started());
  EXPECT_EQ(compact.Find(key.data(), hash), TEntryBlock::kNone);
}

}  // namespace
}  // namespace vizara::test
