// Entries of sorted runs merged back: every entry comes once, in the order of its key
// and then its tag, with the entries of its value met before it counted, whatever the
// runs' lengths and however the keys are spread (random keys met many times, keys that
// differ only in their last bits, keys alike in their first word, small numbers as a
// short row's bytes give them). Batches are long enough to be sorted by a byte first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/sql/digest_runs.h"
#include "tests/engine/sql/sql_fixture.h"
#include "tests/engine/sql/sql_rows.h"

namespace vizara::test {
namespace {

// Checks the merge of TDigestRuns against a plain sorted list. Every entry is given both to the
// runs and to a model in memory; the model is sorted and walked to work out what each entry should
// find counted before it. Merge then reports its entries through a callback, and the two lists are
// compared one by one. The table and its query serve only to supply the cursor that the runs are
// built on.
struct TModelEntry {
  uint64_t High;
  uint64_t Low;
  uint8_t Kind;
  uint64_t Number;
  bool operator<(const TModelEntry& other) const {
    return std::tie(High, Low, Kind, Number) <
           std::tie(other.High, other.Low, other.Kind, other.Number);
  }
};

// Lays the two words into the 16 bytes in the machine's own byte order. The merge callback takes
// them out the same way, so both sides compare the same numbers.
TMD5Digest KeyOf(uint64_t high, uint64_t low) {
  TMD5Digest key{};
  std::memcpy(key.data(), &high, sizeof(high));
  std::memcpy(key.data() + sizeof(high), &low, sizeof(low));
  return key;
}

struct TSeen {
  uint64_t High;
  uint64_t Low;
  uint8_t Kind;
  uint64_t Number;
  // This and the two counts below give the state before the entry, without its own share.
  bool Held;
  int64_t MemberRows;
  int64_t ResultRows;
  bool operator==(const TSeen& other) const {
    return std::tie(High, Low, Kind, Number, Held, MemberRows, ResultRows) ==
           std::tie(other.High, other.Low, other.Kind, other.Number, other.Held,
                    other.MemberRows, other.ResultRows);
  }
};

class DigestRunsTest : public SqlFixture {};

TEST_F(DigestRunsTest, MergedEntriesComeInKeyOrderWithTheirValuesSoFar) {
  if (Remote()) GTEST_SKIP() << "the runs lie beside a local table";
  MustRun("CREATE TABLE t (id INTEGER, PRIMARY KEY (id))");
  MustRun("INSERT INTO t (id) VALUES (1)");
  RunResult result = MustRun("SELECT id FROM t");
  ASSERT_NE(result.Cursor, nullptr);

  // The fixed seed lets a failure be met again on the next run.
  std::mt19937_64 random(72);
  using TShape = std::function<std::pair<uint64_t, uint64_t>(int)>;
  const std::vector<std::pair<std::string, TShape>> shapes = {
      {"random keys met again",
       [&](int) {
         // 40000 entries share 5000 values, so a key comes about eight times. The odd multiplier
         // spreads the first word over its whole range and still gives each value a word of its
         // own.
         const uint64_t value = random() % 5000;
         return std::make_pair(value * 0x9E3779B97F4A7C15ull, value);
       }},
      {"last bits",
       [&](int) { return std::make_pair(uint64_t(random() % 100), uint64_t(random() % 7)); }},
      {"one first word",
       [&](int) { return std::make_pair(uint64_t(42), uint64_t(random() % 3000)); }},
      {"small numbers",
       [&](int i) {
         // 7919 and 20000 have no common factor, so 20000 steps in a row meet each number from 1
         // to 20000 once and the 40000 entries meet each key twice. Step 0 gives 1 shifted by 8
         // with the low bit set, which is 257.
         return std::make_pair((uint64_t(1 + (i * 7919) % 20000) << 8) | 1, uint64_t(0));
       }},
  };
  for (const auto& [name, shape] : shapes) {
    // Reckoned at 24 bytes an entry, the small size gives 36000 bytes, far too little for 40000
    // entries, so many runs have to be merged. The large one has room for them all.
    for (const std::size_t batchEntries : {std::size_t(1500), std::size_t(100000)}) {
      TDigestRuns runs(*result.Cursor, batchEntries * 24);
      std::vector<TModelEntry> model;
      for (int i = 0; i < 40000; ++i) {
        const auto [high, low] = shape(i);
        const auto kind = static_cast<TDigestRuns::TKind>(random() % 3);
        // A kHeld entry carries no count, so its number is fixed at 0; the others draw 0 to 999.
        const uint64_t number = kind == TDigestRuns::kHeld ? 0 : random() % 1000;
        runs.Add(KeyOf(high, low), kind, number);
        model.push_back({high, low, uint8_t(kind), number});
      }
      std::sort(model.begin(), model.end());
      std::vector<TSeen> expected;
      TDigestRuns::TValueSoFar before;
      for (std::size_t i = 0; i < model.size(); ++i) {
        const TModelEntry& entry = model[i];
        // A new key starts from nothing again. The test for the first entry keeps the look back
        // inside the list.
        if (i == 0 || entry.High != model[i - 1].High || entry.Low != model[i - 1].Low) {
          before = TDigestRuns::TValueSoFar{};
        }
        // Recorded before the entry is added in. A kMemberRows entry of 5 thus reports the old
        // sum, and the next entry of the same key sees 5 more; a kResultRow adds one whatever its
        // number.
        expected.push_back({entry.High, entry.Low, entry.Kind, entry.Number, before.Held,
                            before.MemberRows, before.ResultRows});
        if (entry.Kind == TDigestRuns::kHeld) before.Held = true;
        if (entry.Kind == TDigestRuns::kMemberRows) before.MemberRows += int64_t(entry.Number);
        if (entry.Kind == TDigestRuns::kResultRow) ++before.ResultRows;
      }
      std::vector<TSeen> seen;
      runs.Merge([&](const TMD5Digest& key, const TDigestRuns::TValueSoFar& so,
                     TDigestRuns::TKind kind, uint64_t number) {
        uint64_t high = 0;
        uint64_t low = 0;
        std::memcpy(&high, key.data(), sizeof(high));
        std::memcpy(&low, key.data() + sizeof(high), sizeof(low));
        seen.push_back({high, low, uint8_t(kind), number, so.Held, so.MemberRows, so.ResultRows});
      });
      // Checked first because the loop below indexes both lists by the length of one.
      ASSERT_EQ(seen.size(), expected.size()) << name << " " << batchEntries;
      for (std::size_t i = 0; i < seen.size(); ++i) {
        ASSERT_TRUE(seen[i] == expected[i]) << name << " " << batchEntries << " entry " << i;
      }
    }
  }
}

}  // namespace
}  // namespace vizara::test
