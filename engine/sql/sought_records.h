// TSoughtRecords: the records a joined level will look up by key during one walk,
// found ahead of it in key order. Look-ups made in the driver's order land on a
// different index leaf each time once the index is far larger than its cache, and
// each such leaf is read from the file again; made in key order, consecutive keys share
// their leaves and every leaf is read about once, and records that fit in the cache
// can be read into it in file order, several in one read. Only the record numbers are
// kept, by the driver's row: each pass still reads its record when it comes, and takes
// it only if the record still holds the key it was found by (else the pass looks the
// key up itself), so a pass gives the row it gave without them. Where the records are
// too many for the cache, the bytes of them the statement reads may be held in memory
// instead (Hold), read in file order, several in one read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace vizara {

class TSoughtRecords {
 public:
  // Driver rows beyond this many are not gathered: the walk looks their keys up one by
  // one.
  static constexpr std::size_t kMaxRows = std::size_t{1} << 17;

  // Forgets the keys and their records (and the memory they took).
  void Clear();
  // The key the passes of the driver's next row look up; sought False for a row whose
  // passes look up no key of their own (a NULL, or a value of another type). False when
  // there are too many rows to gather.
  bool Add(int64_t key, bool sought);
  // Finds the record of each key gathered with find (0: none), each key once, in key
  // order.
  void Resolve(const std::function<int32_t(int64_t key)>& find);
  // The record found for the key of driver row `row` (counted from 0 as gathered), or 0
  // when none was. The walk may meet other rows than were gathered (the driver changed
  // meanwhile): the pass checks that the record holds its key.
  int32_t Record(uint64_t row) const;
  // The records found, each once, in ascending order.
  std::vector<int32_t> FoundRecords() const;

  // Where a record's held bytes go (rowSize of them), or null for a record not found.
  using TPlace = std::function<uint8_t*(int32_t record)>;
  // Keeps rowSize bytes of each record found that read gives: read is called with the
  // records found (ascending) and fills the place of every record it takes, in that
  // order. A pass then takes its record's bytes from memory (Held) where it would read
  // the record.
  // Nothing is held where the records found would take more than maxBytes.
  void Hold(std::size_t rowSize, std::size_t maxBytes,
            const std::function<void(const std::vector<int32_t>& found, const TPlace& place)>& read);
  // The held bytes of the record found for driver row `row`, or null when none are.
  const uint8_t* Held(uint64_t row) const;

 private:
  std::vector<int64_t> Keys;     // by driver row, until Resolve
  std::vector<int32_t> Records;  // by driver row; -1 for a row that seeks nothing
  // By driver row, the place of its record's bytes in HeldBytes (kNoneHeld: none).
  std::vector<uint32_t> HeldPlaces;
  std::vector<uint8_t> HeldBytes;
  std::size_t HeldSize = 0;
};

}  // namespace vizara
