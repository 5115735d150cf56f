/*
 * Checks a whole number against the range of its key column's type, encodes it at that width and
 * stores it in the record image.
 */
#include "engine/sql/key_value.h"

#include <cstdint>

#include "engine/core/data_types.h"
#include "engine/cursor/data_cursor.h"
#include "platform/byte_codec.h"

namespace vizara {

bool PutKeyValue(TDataCursor& cursor, int32_t field, uint8_t columnType, int64_t number,
                 TRecord& image) {
  uint8_t bytes[8] = {};
  bool fits = true;
  switch (columnType) {
    case kTypeSmallInt:
      fits = number >= INT16_MIN && number <= INT16_MAX;
      PutI16(bytes, static_cast<int16_t>(number));
      break;
    case kTypeWord:
      fits = number >= 0 && number <= UINT16_MAX;
      PutU16(bytes, static_cast<uint16_t>(number));
      break;
    case kTypeInteger:
      fits = number >= INT32_MIN && number <= INT32_MAX;
      PutI32(bytes, static_cast<int32_t>(number));
      break;
    // Every other type takes all 64 bits, so fits stays True.
    default:
      PutI64(bytes, number);
      break;
  }
  // Written even when fits is False: 70000 for kTypeSmallInt goes in wrapped, as 4464, so the
  // result must be checked.
  cursor.SetTableFieldValue(field, image, bytes, false);
  return fits;
}

}  // namespace vizara
