/*
 * Turns the keys of a walk's driver rows into record numbers in one sorted pass, then answers by
 * row. Add is called once per row in walk order, Resolve once after the last Add, and Record after
 * that. Hold is an optional step after Resolve that copies record bytes into memory for Held to
 * return. Records stays indexed by row throughout, while Keys serves as sort space in Resolve and
 * is freed by its end.
 */
#include "engine/sql/sought_records.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace vizara {

namespace {

constexpr int32_t kNotSought = -1;
constexpr uint32_t kNoneHeld = UINT32_MAX;

}  // namespace

void TSoughtRecords::Clear() {
  // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
  std::vector<int64_t>().swap(Keys);
  std::vector<int32_t>().swap(Records);
  std::vector<uint32_t>().swap(HeldPlaces);
  std::vector<uint8_t>().swap(HeldBytes);
  HeldSize = 0;
}

bool TSoughtRecords::Add(int64_t key, bool sought) {
  if (Records.size() >= kMaxRows) return false;
  Keys.push_back(sought ? key : 0);
  // A sought row starts at 0, so it reads as not found until Resolve fills it in; -1 keeps Resolve
  // from looking up the placeholder key.
  Records.push_back(sought ? 0 : kNotSought);
  return true;
}

void TSoughtRecords::Resolve(const std::function<int32_t(int64_t key)>& find) {
  // Each key once, in ascending order, its record given to every row that sought it.
  auto resolve = [&](std::size_t count, auto keyAt, auto rowAt) {
    for (std::size_t i = 0; i < count;) {
      const int64_t key = keyAt(i);
      const int32_t record = find(key);
      // Equal keys are adjacent after sorting, so this inner loop spends one find on all rows that
      // share a key.
      for (; i < count && keyAt(i) == key; ++i) Records[rowAt(i)] = record;
    }
  };
  int64_t lowest = INT64_MAX;
  int64_t highest = INT64_MIN;
  std::size_t sought = 0;
  for (std::size_t row = 0; row < Records.size(); ++row) {
    if (Records[row] == kNotSought) continue;
    lowest = std::min(lowest, Keys[row]);
    highest = std::max(highest, Keys[row]);
    ++sought;
  }
  if (sought == 0) {
    std::vector<int64_t>().swap(Keys);
    return;
  }
  // The subtraction is unsigned because the distance between two int64 keys can overflow a signed
  // one.
  if (static_cast<uint64_t>(highest) - static_cast<uint64_t>(lowest) <= UINT32_MAX) {
    // Keys within 2^32 of each other sort with their rows as one number each, in the
    // memory the keys took: (key - lowest) above, the row below.
    std::size_t count = 0;
    for (std::size_t row = 0; row < Records.size(); ++row) {
      if (Records[row] == kNotSought) continue;
      const uint64_t offset = static_cast<uint64_t>(Keys[row]) - static_cast<uint64_t>(lowest);
      // Keys 10, 7, 10 in rows 0 to 2 become 3<<32|0, 0<<32|1, 3<<32|2, which sort to rows 1, 0,
      // 2. Writing in place is sound because count never passes row.
      Keys[count++] = static_cast<int64_t>(offset << 32 | row);
    }
    Keys.resize(count);
    // An offset of 2^31 or more sets the sign bit, so a signed compare would put the largest keys
    // first.
    std::sort(Keys.begin(), Keys.end(), [](int64_t a, int64_t b) {
      return static_cast<uint64_t>(a) < static_cast<uint64_t>(b);
    });
    resolve(
        count,
        [&](std::size_t i) {
          return static_cast<int64_t>(static_cast<uint64_t>(lowest) +
                                      (static_cast<uint64_t>(Keys[i]) >> 32));
        },
        [&](std::size_t i) { return static_cast<std::size_t>(Keys[i] & 0xFFFFFFFF); });
  } else {
    std::vector<std::pair<int64_t, uint32_t>> order;
    order.reserve(sought);
    for (std::size_t row = 0; row < Records.size(); ++row) {
      if (Records[row] != kNotSought) order.emplace_back(Keys[row], static_cast<uint32_t>(row));
    }
    std::vector<int64_t>().swap(Keys);
    std::sort(order.begin(), order.end());
    resolve(
        order.size(), [&](std::size_t i) { return order[i].first; },
        [&](std::size_t i) { return static_cast<std::size_t>(order[i].second); });
  }
  // The walk needs the records alone: whether a record still holds its row's key is
  // for the pass to check.
  std::vector<int64_t>().swap(Keys);
}

int32_t TSoughtRecords::Record(uint64_t row) const {
  // The clamp turns the -1 of a row that sought nothing into 0.
  return row < Records.size() ? std::max(Records[row], 0) : 0;
}

std::vector<int32_t> TSoughtRecords::FoundRecords() const {
  std::vector<int32_t> found;
  found.reserve(Records.size());
  for (const int32_t record : Records) {
    if (record > 0) found.push_back(record);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

void TSoughtRecords::Hold(
    std::size_t rowSize, std::size_t maxBytes,
    const std::function<void(const std::vector<int32_t>& found, const TPlace& place)>& read) {
  const std::vector<int32_t> found = FoundRecords();
  // Dividing avoids an overflow of the product: with 40-byte rows and 100 bytes allowed, 100 / 40
  // = 2, so three records are not held.
  if (found.empty() || rowSize == 0 || found.size() > maxBytes / rowSize) return;
  HeldSize = rowSize;
  HeldBytes.assign(found.size() * rowSize, 0);
  std::vector<bool> taken(found.size(), false);
  std::size_t next = 0;
  // The search only moves forward, so records must be asked for in ascending order. With 4, 9, 15
  // found, asking for 9 gives the second place, and asking for 4 after that gives null.
  read(found, [&](int32_t record) -> uint8_t* {
    while (next < found.size() && found[next] < record) ++next;
    if (next == found.size() || found[next] != record) return nullptr;
    taken[next] = true;
    return HeldBytes.data() + next * rowSize;
  });
  HeldPlaces.assign(Records.size(), kNoneHeld);
  for (std::size_t row = 0; row < Records.size(); ++row) {
    if (Records[row] <= 0) continue;
    const auto at = static_cast<std::size_t>(
        std::lower_bound(found.begin(), found.end(), Records[row]) - found.begin());
    // Rows that found the same record share one place; a record that read never asked for stays
    // kNoneHeld.
    if (taken[at]) HeldPlaces[row] = static_cast<uint32_t>(at);
  }
}

const uint8_t* TSoughtRecords::Held(uint64_t row) const {
  if (row >= HeldPlaces.size() || HeldPlaces[row] == kNoneHeld) return nullptr;
  return HeldBytes.data() + std::size_t{HeldPlaces[row]} * HeldSize;
}

}  // namespace vizara
