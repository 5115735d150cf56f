// TDistinctProbe: the source bytes of a DISTINCT row whose columns are all copied from
// source fields (TColumnCopy), for a DISTINCT of few values. A row is a function of
// those bytes (a field's null flag and, when it holds a value, its bytes), so a source
// row whose bytes were met before gives a row that is met before: it is passed over
// without building the row, hashing it or asking the rows held (TDistinctRows).
//
// Only the first few different byte strings are remembered, and none once more are
// met: the rows held stay few, so none of them goes to a run, and a passed-over row is
// one the rows held would have found. A row is never passed over on any other ground.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/sql/data_query.h"

namespace vizara {

class TDistinctProbe {
 public:
  explicit TDistinctProbe(TDataQuery& query);

  bool Usable() const { return !Columns.empty(); }
  // True when the current source rows give a row met before (then it need not be
  // built); else the row is remembered, while the probe still remembers rows.
  bool Met();

  // The most byte strings remembered.
  static constexpr std::size_t kMaxRemembered = 64;

 private:
  struct TColumn {
    const TSourceTable* Source = nullptr;
    // The field's null flag in the source record, and its value bytes after it.
    std::size_t Offset = 0;
    std::size_t Size = 0;
  };

  static constexpr std::size_t kSlots = 128;
  static constexpr int16_t kEmpty = -1;

  // The current rows' bytes into Key; False when a record is too short for a field.
  bool MakeKey();
  static uint64_t HashOf(const uint8_t* bytes, std::size_t length);

  std::vector<TColumn> Columns;
  std::size_t KeyLength = 0;
  std::vector<uint8_t> Key;
  // The remembered byte strings, KeyLength apart, and their places by hash.
  std::vector<uint8_t> Remembered;
  std::size_t Count = 0;
  std::array<int16_t, kSlots> Slots{};
  bool Full = false;
};

}  // namespace vizara
