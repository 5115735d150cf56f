// Stamps of a table's definitions: each change of the index or field definitions a
// table holds in memory (read from the files, defined, removed or repaired) gives them
// a new stamp. A reader that keeps something made from the definitions (a cursor's key
// descriptions) keeps the stamps it was made under and makes it again when they
// differ. Stamps are unique in the process, so definitions read by a table object that
// replaced another at the same address never pass for the old ones.
#pragma once

#include <atomic>
#include <cstdint>

namespace vizara {

// A stamp never handed out before in this process; never 0.
inline uint64_t NextDefinitionsStamp() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace vizara
