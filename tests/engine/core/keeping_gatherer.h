// A commit's gatherer that keeps what it gathers in memory: regions in the order
// added, which applied in that order give what the table files would hold. Kept
// pieces lie one after the other in one store, so that a place inside a piece finds
// the bytes from there on, as in a journal.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/core/buffered_file.h"
#include "engine/core/engine_file.h"

namespace vizara::test {

class KeepingGatherer : public TWriteGatherer {
 public:
  void Add(int64_t offset, const void* bytes, int32_t count) override {
    const auto* from = static_cast<const uint8_t*>(bytes);
    regions.push_back({offset, std::vector<uint8_t>(from, from + count), -1});
  }
  void Cut(int64_t) override {}
  bool Keeps() const override { return true; }
  int64_t AddKept(int64_t offset, const void* bytes, int32_t count) override {
    Add(offset, bytes, count);
    const auto* from = static_cast<const uint8_t*>(bytes);
    regions.back().place = int64_t(store.size());
    store.insert(store.end(), from, from + count);
    return regions.back().place;
  }
  void ReadKept(int64_t place, void* bytes, int32_t count) override {
    // Never past the piece the place lies in.
    const auto piece = std::find_if(regions.begin(), regions.end(), [&](const Region& r) {
      return r.place >= 0 && place >= r.place && place < r.place + int64_t(r.bytes.size());
    });
    ASSERT_NE(piece, regions.end());
    ASSERT_LE(place + count, piece->place + int64_t(piece->bytes.size()));
    std::memcpy(bytes, store.data() + place, std::size_t(count));
  }
  // Writes the regions into the file, as the commit's journal would.
  void Apply(TEngineFile& file) {
    for (const Region& region : regions) {
      file.Seek(kSeekFromStart, region.offset);
      file.TEngineFile::Write(region.bytes.data(), int32_t(region.bytes.size()));
    }
  }
  // The regions that write the byte at offset.
  int Writes(int64_t offset) const {
    return int(std::count_if(regions.begin(), regions.end(), [offset](const Region& r) {
      return offset >= r.offset && offset < r.offset + int64_t(r.bytes.size());
    }));
  }
  struct Region {
    int64_t offset;
    std::vector<uint8_t> bytes;
    int64_t place;  // in the store; -1: not kept
  };
  std::vector<Region> regions;
  std::vector<uint8_t> store;
};

}  // namespace vizara::test
