#include "engine/sql/sought_records.h"

#include <algorithm>
#include <utility>

namespace vizara {

namespace {

constexpr int32_t kNotSought = -1;

}  // namespace

void TSoughtRecords::Clear() {
  std::vector<int64_t>().swap(Keys);
  std::vector<int32_t>().swap(Records);
}

bool TSoughtRecords::Add(int64_t key, bool sought) {
  if (Keys.size() >= kMaxRows) return false;
  Keys.push_back(sought ? key : 0);
  Records.push_back(sought ? 0 : kNotSought);
  return true;
}

void TSoughtRecords::Resolve(const std::function<int32_t(int64_t key)>& find) {
  std::vector<std::pair<int64_t, uint32_t>> order;
  order.reserve(Keys.size());
  for (std::size_t row = 0; row < Keys.size(); ++row) {
    if (Records[row] != kNotSought) order.emplace_back(Keys[row], static_cast<uint32_t>(row));
  }
  std::sort(order.begin(), order.end());
  for (std::size_t i = 0; i < order.size();) {
    const int64_t key = order[i].first;
    const int32_t record = find(key);
    for (; i < order.size() && order[i].first == key; ++i) Records[order[i].second] = record;
  }
}

int32_t TSoughtRecords::Find(uint64_t row, int64_t key) const {
  if (row >= Keys.size() || Keys[row] != key) return 0;
  return std::max(Records[row], 0);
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

}  // namespace vizara
