// Conversion of one engine value from one data type to another, in place in a
// caller's value buffer (CAST, ALTER TABLE, import, stream loading, assignment through
// the components), and two small helpers beside it.
//
// Contract of the value buffer: on entry it holds the source value in its first
// source-size bytes; on return its first destination-size bytes hold the converted
// value. A string result is written whole with its terminating zero (at most 256
// bytes), so a caller converting to a string passes a buffer of at least 256 bytes
// and also at least max(source size, destination size) bytes; it cuts the text to
// its destination size itself.
//
// A False result means the value could not be converted; the buffer then holds the
// destination type's zero (an empty text for a string) and the caller must not use it
// as a value. Nothing is raised.
#pragma once

#include <cstdint>

namespace vizara {

bool ConvertFieldValue(uint8_t sourceType, uint16_t sourceSize, uint8_t sourceScale,
                       uint8_t destType, uint16_t destSize, uint8_t destScale,
                       uint8_t* buffer);

// 0 stays 0, every other value gives 1.
uint16_t NormalizeBoolean(uint16_t value);

// -1, 0 or 1 by the sign of the value.
int32_t SignOf(int32_t value);

}  // namespace vizara
