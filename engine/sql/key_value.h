// The value of a whole-number key column written into a record image, as a seek by the
// key reads it from there.
#pragma once

#include <cstdint>

namespace vizara {

class TDataCursor;
class TRecord;

// Writes number into the integer key column field of image, in the column's type;
// False when the column cannot hold it (then the value names no row).
bool PutKeyValue(TDataCursor& cursor, int32_t field, uint8_t columnType, int64_t number,
                 TRecord& image);

}  // namespace vizara
