// Little-endian, unaligned reads and writes of fixed-width integers and floats.
// Everything on disk and on the wire goes through these; nothing casts a struct
// onto a buffer.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vizara {

// Copies sizeof(T) bytes out of the buffer without checking any length, so the caller must know
// that many are readable. Going through a local variable makes odd addresses legal, where reading
// through a cast T pointer would break the alignment and aliasing rules.
template <typename T>
inline T GetLE(const void* src) {
  static_assert(std::is_trivially_copyable_v<T>);
  T value;
  std::memcpy(&value, src, sizeof(T));  // x86_64 is little-endian
  return value;
}

// T is deduced from the argument and fixes how many bytes are written: PutLE(p, 5) stores four,
// while PutU16(p, 5) stores two. Use the fixed-width wrappers wherever the layout matters.
template <typename T>
inline void PutLE(void* dst, T value) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(dst, &value, sizeof(T));
}

inline uint8_t GetU8(const void* p) { return *static_cast<const uint8_t*>(p); }
inline uint16_t GetU16(const void* p) { return GetLE<uint16_t>(p); }
inline int16_t GetI16(const void* p) { return GetLE<int16_t>(p); }
inline uint32_t GetU32(const void* p) { return GetLE<uint32_t>(p); }
inline int32_t GetI32(const void* p) { return GetLE<int32_t>(p); }
inline int64_t GetI64(const void* p) { return GetLE<int64_t>(p); }
inline double GetF64(const void* p) { return GetLE<double>(p); }

inline void PutU8(void* p, uint8_t v) { *static_cast<uint8_t*>(p) = v; }
inline void PutU16(void* p, uint16_t v) { PutLE(p, v); }
inline void PutI16(void* p, int16_t v) { PutLE(p, v); }
inline void PutU32(void* p, uint32_t v) { PutLE(p, v); }
inline void PutI32(void* p, int32_t v) { PutLE(p, v); }
inline void PutI64(void* p, int64_t v) { PutLE(p, v); }
inline void PutF64(void* p, double v) { PutLE(p, v); }

// Big-endian stores, for byte-comparable keys.
inline void PutBE16(void* p, uint16_t v) {
  auto* b = static_cast<uint8_t*>(p);
  // High byte first makes memcmp order agree with numeric order for unsigned values: 1 becomes 00
  // 01 and 256 becomes 01 00. Little-endian would put 256 (00 01) before 1 (01 00).
  b[0] = uint8_t(v >> 8);
  b[1] = uint8_t(v);
}
inline void PutBE32(void* p, uint32_t v) {
  auto* b = static_cast<uint8_t*>(p);
  // The shifts run 24, 16, 8, 0, so 0x01020304 is stored as 01 02 03 04.
  for (int i = 0; i < 4; ++i) b[i] = uint8_t(v >> (24 - 8 * i));
}
inline void PutBE64(void* p, uint64_t v) {
  auto* b = static_cast<uint8_t*>(p);
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (56 - 8 * i));
}
inline uint16_t GetBE16(const void* p) {
  auto* b = static_cast<const uint8_t*>(p);
  return uint16_t((b[0] << 8) | b[1]);
}
inline uint32_t GetBE32(const void* p) {
  auto* b = static_cast<const uint8_t*>(p);
  uint32_t v = 0;
  // Each step moves the earlier bytes up by eight bits: 01 02 03 04 builds 0x01, 0x0102, 0x010203
  // and then 0x01020304.
  for (int i = 0; i < 4; ++i) v = (v << 8) | b[i];
  return v;
}
inline uint64_t GetBE64(const void* p) {
  auto* b = static_cast<const uint8_t*>(p);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

}  // namespace vizara
