/*
 * Keeps texts in fixed 256-byte slots of a record and reads them back in place.
 */
#include "engine/remote/trace_record.h"

#include <algorithm>
#include <cstring>

namespace vizara {

void PutTraceText(TTraceRecord& record, std::size_t offset, std::string_view text) {
  // A text of 300 characters keeps its first 255, the length byte's limit.
  const std::size_t length = std::min<std::size_t>(text.size(), 255);
  uint8_t* slot = record.Bytes.data() + offset;
  std::memset(slot, 0, 256);
  slot[0] = uint8_t(length);
  std::memcpy(slot + 1, text.data(), length);
}

std::string_view GetTraceText(const TTraceRecord& record, std::size_t offset) {
  const uint8_t* slot = record.Bytes.data() + offset;
  // The view points into the record and must not outlive it.
  return std::string_view(reinterpret_cast<const char*>(slot + 1), slot[0]);
}

}  // namespace vizara
