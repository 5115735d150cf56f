#include "engine/core/buffer_map.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>

namespace vizara {
namespace {

struct Item {
  explicit Item(int32_t n) : Number(n) {}
  int32_t Number;
};

// Checks the map against a plain map of the same numbers: every present number is
// found with its own item, and absent neighbours are not.
void ExpectSame(const TBufferMap<Item>& map, const std::map<int32_t, Item*>& model) {
  ASSERT_EQ(map.Count(), int32_t(model.size()));
  for (const auto& [number, item] : model) {
    ASSERT_EQ(map.Find(number), item) << number;
    if (model.count(number + 1) == 0) {
      ASSERT_EQ(map.Find(number + 1), nullptr) << number + 1;
    }
  }
  int32_t visited = 0;
  map.ForEach([&](const Item* item) {
    ++visited;
    ASSERT_EQ(model.at(item->Number), item);
  });
  EXPECT_EQ(visited, int32_t(model.size()));
}

// Inserts and removes against a plain map. The number pools mix runs of consecutive
// numbers (which share slot groups), numbers that lie a table size apart (which
// share home slots) and scattered ones, so that removals shift long probe runs.
TEST(BufferMapTest, FollowsAPlainMap) {
  struct Case {
    const char* name;
    int32_t span;  // numbers are drawn from 1..span
    int32_t steps;
  };
  const Case cases[] = {{"dense", 64, 4000}, {"runs", 5000, 20000}, {"wide", 1 << 30, 20000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(7);
    TBufferMap<Item> map;
    std::map<int32_t, Item*> model;
    for (int32_t step = 0; step < c.steps; ++step) {
      int32_t number = 1 + int32_t(random() % uint32_t(c.span));
      if (random() % 4 == 0) number = 1 + (number - 1) % 256 + 1024 * int32_t(random() % 8);
      if (model.count(number) != 0 && random() % 3 != 0) {
        std::unique_ptr<Item> item = map.Remove(number);
        ASSERT_NE(item, nullptr);
        ASSERT_EQ(item.get(), model[number]);
        model.erase(number);
      } else if (model.count(number) == 0) {
        auto item = std::make_unique<Item>(number);
        model[number] = item.get();
        map.Insert(number, std::move(item));
      }
      EXPECT_EQ(map.Remove((1 << 30) + 10 + step), nullptr);  // beyond every pool
      if (step % 997 == 0) ExpectSame(map, model);
    }
    ExpectSame(map, model);
    // Emptying and shrinking keeps the rest findable.
    while (model.size() > 10) {
      ASSERT_NE(map.Remove(model.begin()->first), nullptr);
      model.erase(model.begin());
    }
    map.ShrinkToFit();
    ExpectSame(map, model);
  }
}

// A map trimmed to a seventh of its entries, as a cache after a long transaction, gives
// back most of its slots.
TEST(BufferMapTest, ShrinkingGivesBackTheSlotsOfATrimmedMap) {
  TBufferMap<Item> map;
  std::map<int32_t, Item*> model;
  for (int32_t n = 1; n <= 70000; ++n) {
    auto item = std::make_unique<Item>(n);
    model[n] = item.get();
    map.Insert(n, std::move(item));
  }
  const std::size_t grown = map.SlotCount();
  for (int32_t n = 1; n <= 60000; ++n) {
    ASSERT_NE(map.Remove(n), nullptr);
    model.erase(n);
  }
  map.ShrinkToFit();
  EXPECT_LE(map.SlotCount(), grown / 4);
  EXPECT_GE(map.SlotCount() * 3, std::size_t(10000) * 4) << "at most three-quarters full";
  ExpectSame(map, model);
}

// A run of consecutive numbers of a large map, and numbers exactly one table size
// apart, are all found after the run is removed again in the order it was cached.
TEST(BufferMapTest, RunsAndCollidingNumbers) {
  TBufferMap<Item> map;
  std::map<int32_t, Item*> model;
  auto add = [&](int32_t number) {
    auto item = std::make_unique<Item>(number);
    model[number] = item.get();
    map.Insert(number, std::move(item));
  };
  for (int32_t n = 1; n <= 3000; ++n) add(n);
  const std::size_t slots = map.SlotCount();
  for (int32_t k = 1; k <= 40; ++k) add(17 + k * int32_t(slots));
  ExpectSame(map, model);
  for (int32_t n = 3000; n >= 1; --n) {
    ASSERT_NE(map.Remove(n), nullptr) << n;
    model.erase(n);
  }
  ExpectSame(map, model);
}

}  // namespace
}  // namespace vizara
