#include "engine/core/crc32c.h"

#include <array>
#include <cstring>

namespace vizara {

namespace {

constexpr uint32_t kPolynomial = 0x82F63B78u;

const std::array<uint32_t, 256>& ByteTable() {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? kPolynomial ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

// The processor's instruction depends on the result of the one before, and takes
// three cycles; three independent lanes keep it busy every cycle. A lane's register
// after its bytes is moved past the lanes that follow it by a shift of the register
// (a product with x^(8 * lane length) modulo the polynomial, linear in the register),
// done through tables, one per byte of the register.
constexpr std::size_t kLaneBytes = 2048;

__attribute__((target("sse4.2"))) uint32_t RegisterOverBytes(uint32_t c, const uint8_t* bytes,
                                                              std::size_t count) {
  uint64_t c64 = c;
  for (; count >= 8; bytes += 8, count -= 8) {
    uint64_t word = 0;
    std::memcpy(&word, bytes, 8);
    c64 = __builtin_ia32_crc32di(c64, word);
  }
  uint32_t c32 = uint32_t(c64);
  for (; count > 0; ++bytes, --count) c32 = __builtin_ia32_crc32qi(c32, *bytes);
  return c32;
}

struct TLaneShift {
  std::array<std::array<uint32_t, 256>, 4> Tables{};
  uint32_t operator()(uint32_t c) const {
    return Tables[0][c & 0xFF] ^ Tables[1][(c >> 8) & 0xFF] ^ Tables[2][(c >> 16) & 0xFF] ^
           Tables[3][c >> 24];
  }
};

// Zero bytes leave a register shifted alone: the shift of each register byte value is
// that value run over a lane of zeros.
const TLaneShift& LaneShift() {
  static const TLaneShift shift = [] {
    TLaneShift s;
    static const uint8_t zeros[kLaneBytes] = {};
    for (std::size_t k = 0; k < 4; ++k) {
      for (uint32_t v = 0; v < 256; ++v) {
        s.Tables[k][v] = RegisterOverBytes(v << (8 * k), zeros, kLaneBytes);
      }
    }
    return s;
  }();
  return shift;
}

__attribute__((target("sse4.2"))) uint32_t CrcByInstruction(uint32_t crc, const uint8_t* bytes,
                                                             std::size_t count) {
  uint32_t c = ~crc;
  if (count >= 3 * kLaneBytes) {
    const TLaneShift& shift = LaneShift();
    for (; count >= 3 * kLaneBytes; bytes += 3 * kLaneBytes, count -= 3 * kLaneBytes) {
      uint64_t a = c;
      uint64_t b = 0;
      uint64_t d = 0;
      for (std::size_t i = 0; i < kLaneBytes; i += 8) {
        uint64_t wa = 0;
        uint64_t wb = 0;
        uint64_t wd = 0;
        std::memcpy(&wa, bytes + i, 8);
        std::memcpy(&wb, bytes + kLaneBytes + i, 8);
        std::memcpy(&wd, bytes + 2 * kLaneBytes + i, 8);
        a = __builtin_ia32_crc32di(a, wa);
        b = __builtin_ia32_crc32di(b, wb);
        d = __builtin_ia32_crc32di(d, wd);
      }
      c = shift(shift(uint32_t(a)) ^ uint32_t(b)) ^ uint32_t(d);
    }
  }
  return ~RegisterOverBytes(c, bytes, count);
}

uint32_t CrcByTable(uint32_t crc, const uint8_t* bytes, std::size_t count) {
  const std::array<uint32_t, 256>& table = ByteTable();
  uint32_t c = ~crc;
  for (; count > 0; ++bytes, --count) c = table[(c ^ *bytes) & 0xFF] ^ (c >> 8);
  return ~c;
}

}  // namespace

uint32_t Crc32C(uint32_t crc, const uint8_t* bytes, std::size_t count) {
  static const bool instruction = __builtin_cpu_supports("sse4.2");
  if (instruction) return CrcByInstruction(crc, bytes, count);
  return CrcByTable(crc, bytes, count);
}

}  // namespace vizara
