#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/core/buffered_file.h"

namespace vizara {
namespace {

// Checks the map against a plain map of the same items: every item number around the
// ones used is found with its own slot or not at all, and Next walks the same items.
void ExpectSame(const TSpillMap& map, const std::map<int32_t, int32_t>& model, int32_t last) {
  ASSERT_EQ(map.Count(), int32_t(model.size()));
  for (int32_t n = 1; n <= last + 1; ++n) {
    const auto it = model.find(n);
    ASSERT_EQ(map.Find(n), it == model.end() ? -1 : it->second) << "item " << n;
  }
  std::vector<int32_t> walked;
  for (int32_t n = map.Next(1); n != 0; n = map.Next(n + 1)) walked.push_back(n);
  std::vector<int32_t> expected;
  for (const auto& entry : model) expected.push_back(entry.first);
  ASSERT_EQ(walked, expected);
}

struct Step {
  bool Erase;
  int32_t Item;
  int32_t Slot;
};

struct Pattern {
  std::string Name;
  std::vector<Step> Steps;
};

std::vector<Pattern> Patterns() {
  std::vector<Pattern> patterns;
  constexpr int32_t kItems = 3000;  // a few pages of the map
  {
    // A bulk load: items in order to slots taken in turn, some loaded back.
    Pattern p{"in order", {}};
    for (int32_t n = 1; n <= kItems; ++n) p.Steps.push_back({false, n, n - 1});
    for (int32_t n = 5; n <= kItems; n += 7) p.Steps.push_back({true, n, 0});
    patterns.push_back(p);
  }
  {
    // In order, then items of the same pages spilled again to other slots, and an
    // item set again with the slot it has.
    Pattern p{"pattern broken", {}};
    for (int32_t n = 1; n <= kItems; ++n) p.Steps.push_back({false, n, n + 40});
    p.Steps.push_back({false, 1500, 1540});
    p.Steps.push_back({true, 1500, 0});
    p.Steps.push_back({false, 1500, 7});
    p.Steps.push_back({false, 2047, 2047});
    p.Steps.push_back({false, 2049, 9000});
    patterns.push_back(p);
  }
  {
    // A page emptied goes, and comes back with another distance.
    Pattern p{"page emptied", {}};
    for (int32_t n = 1024; n < 2048; ++n) p.Steps.push_back({false, n, n});
    for (int32_t n = 1024; n < 2048; ++n) p.Steps.push_back({true, n, 0});
    for (int32_t n = 2047; n >= 1024; n -= 3) p.Steps.push_back({false, n, 5000 + n});
    patterns.push_back(p);
  }
  {
    // Scattered items to slots in no order, erased and set again at random.
    Pattern p{"random", {}};
    std::mt19937 random(7);
    for (int32_t i = 0; i < 6000; ++i) {
      const int32_t n = 1 + int32_t(random() % kItems);
      p.Steps.push_back({random() % 3 == 0, n, int32_t(random() % 100000)});
    }
    patterns.push_back(p);
  }
  {
    // Items spilled to the gathering commit have slots past a large base.
    Pattern p{"kept slots", {}};
    for (int32_t n = 900; n <= 2100; ++n) p.Steps.push_back({false, n, (1 << 30) + n - 900});
    patterns.push_back(p);
  }
  return patterns;
}

TEST(SpillMapTest, FindsWhatWasSetWhateverTheOrder) {
  for (const Pattern& pattern : Patterns()) {
    SCOPED_TRACE(pattern.Name);
    TSpillMap map;
    std::map<int32_t, int32_t> model;
    int32_t last = 0;
    std::size_t done = 0;
    for (const Step& step : pattern.Steps) {
      last = std::max(last, step.Item);
      if (step.Erase) {
        map.Erase(step.Item);
        model.erase(step.Item);
      } else {
        map.Set(step.Item, step.Slot);
        model[step.Item] = step.Slot;
      }
      // Checked whole now and then, and at the end.
      if (++done % 997 == 0) {
        ASSERT_NO_FATAL_FAILURE(ExpectSame(map, model, last));
      }
    }
    ASSERT_NO_FATAL_FAILURE(ExpectSame(map, model, last));
    map.Clear();
    ASSERT_NO_FATAL_FAILURE(ExpectSame(map, {}, last));
  }
}

}  // namespace
}  // namespace vizara
