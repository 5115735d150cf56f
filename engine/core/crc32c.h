// CRC-32C (Castagnoli, reflected, initial and final value all ones): the checksum of
// journals. A journal is summed once per commit, and a large commit sums tens of
// megabytes, so the sum must cost little beside the write.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vizara {

// The checksum of the bytes continued from crc (0 for the first piece): summing a text
// in pieces gives the sum of the whole.
uint32_t Crc32C(uint32_t crc, const uint8_t* bytes, std::size_t count);

}  // namespace vizara
