// THashImage: the bytes a result row's record hash is computed over
// (TDataCursor::RecordHashImage), for many rows of one result table. The places of the
// bytes that count are found once, from the table's fields: a row whose fields cover
// its whole image is taken in place, and any other is copied span by span into a
// buffer whose other bytes stay zero. A FLOAT field's -0.0 is given as 0.0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/core/data_file.h"

namespace vizara {

class TDataCursor;

class THashImage {
 public:
  explicit THashImage(TDataCursor& result);

  // The image of the row and its length, as RecordHashImage gives them; valid until the
  // next call.
  const uint8_t* Of(const TRecord& row, std::size_t& length);

 private:
  TDataCursor& Result;
  // The record's size up to its first calculated field.
  std::size_t Size = 0;
  // The row's own bytes are its image.
  bool InPlace = false;
  // The byte ranges [first, second) that count, in order, joined where they touch.
  std::vector<std::pair<std::size_t, std::size_t>> Spans;
  // The offsets of the FLOAT fields whose -0.0 the image gives as 0.0
  // (TDataCursor::ClearZeroSign).
  std::vector<std::size_t> SignedZeros;
  std::vector<uint8_t> Scratch;
  std::vector<uint8_t> Fallback;
};

}  // namespace vizara
