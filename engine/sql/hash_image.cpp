/*
 * Turns a record into the bytes that are hashed and compared for its value, leaving out the record
 * header. The constructor settles once which byte spans count; Of then points into the row itself
 * where it can, and otherwise into a buffer reused for each row. So an image must be used before
 * the next call of Of or a change to the row.
 */
#include "engine/sql/hash_image.h"

#include <algorithm>
#include <cstring>

#include "engine/core/data_types.h"
#include "engine/core/table_format.h"
#include "engine/cursor/data_cursor.h"

namespace vizara {

THashImage::THashImage(TDataCursor& result)
    : Result(result), Size(result.GetPhysicalRecordSize()) {
  const std::size_t start = record_header::kSize;
  if (Size <= start) return;
  if (Result.GetBlobFieldCount() == 0 && !Result.QueryResult) {
    InPlace = true;
    return;
  }
  // BLOB fields and hidden result columns count as zeros: their bytes change without
  // the record's value changing.
  for (const std::unique_ptr<FieldDescriptor>& field : Result.FieldDefs) {
    if (field->Calculated != 0 || field->Hidden != 0 || field->DataType == kTypeBlob) continue;
    const std::size_t from = field->Offset;
    const std::size_t to = std::min(Size, from + 1 + field->PhysicalSize);
    if (from < to) Spans.emplace_back(from, to);
    // Only a whole field of one flag byte and eight value bytes qualifies; one cut off by Size
    // would be read past its end.
    if (TDataCursor::MayHoldSignedZero(*field) && to == from + 9) SignedZeros.push_back(from);
  }
  std::sort(Spans.begin(), Spans.end());
  std::vector<std::pair<std::size_t, std::size_t>> joined;
  for (const auto& span : Spans) {
    // Touching spans join too: 24 to 33 and 33 to 38 become 24 to 38, one copy instead of two.
    if (!joined.empty() && span.first <= joined.back().second) {
      joined.back().second = std::max(joined.back().second, span.second);
    } else {
      joined.push_back(span);
    }
  }
  Spans = std::move(joined);
  InPlace = Spans.size() == 1 && Spans.front().first <= start && Spans.front().second == Size;
  // Zeroed only here: Of never writes the gaps between spans, so they stay zero for every row.
  if (!InPlace || !SignedZeros.empty()) Scratch.assign(Size, 0);
}

const uint8_t* THashImage::Of(const TRecord& row, std::size_t& length) {
  const std::size_t start = record_header::kSize;
  // A record shorter than the table's is rare: the cursor's own rule takes it.
  if (Size <= start || row.Data.size() < Size) return Result.RecordHashImage(row, Fallback, length);
  length = Size - start;
  if (InPlace) {
    // The row is its own image unless it holds a -0.0 (rarely).
    bool signedZero = false;
    for (const std::size_t at : SignedZeros) {
      signedZero = signedZero || TDataCursor::HoldsNegativeZero(&row.Data[at]);
    }
    if (!signedZero) return row.Data.data() + start;
    std::memcpy(Scratch.data() + start, row.Data.data() + start, Size - start);
  } else {
    for (const auto& [from, to] : Spans) {
      std::memcpy(Scratch.data() + from, row.Data.data() + from, to - from);
    }
  }
  // The sign is cleared in the copy, as the row must keep its own bytes.
  for (const std::size_t at : SignedZeros) TDataCursor::ClearZeroSign(&Scratch[at]);
  return Scratch.data() + start;
}

}  // namespace vizara
