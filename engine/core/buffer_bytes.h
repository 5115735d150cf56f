// The bytes of a cached item (TBuffer::Data): a byte vector whose storage may be room
// that the item's own allocation carries behind its object. A cached record is one
// allocation then, where an object and a vector of its bytes were two, each with its
// allocator header and rounding, and the handle takes 16 bytes instead of 24.
//
// It answers the part of a vector's interface its users take (size, data, element
// access, iteration, reserve, resize, assign, clear). Once the bytes outgrow the room
// they move to an allocation of their own, as a vector's would; the room is never
// freed here (it goes with the object that carries it).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>

namespace vizara {

class TBufferBytes {
 public:
  TBufferBytes() : Capacity(0), Owned(0) {}
  ~TBufferBytes() {
    if (Owned != 0) delete[] Bytes;
  }
  TBufferBytes(const TBufferBytes&) = delete;
  // Copies the bytes, keeping this one's storage where it is large enough.
  TBufferBytes& operator=(const TBufferBytes& other) {
    if (this != &other) {
      if (other.Count > Capacity) Reallocate(other.Count, false);
      if (other.Count > 0) std::memcpy(Bytes, other.Bytes, other.Count);
      Count = other.Count;
    }
    return *this;
  }

  // Takes capacity bytes at room, which outlive this object, as the storage; only
  // while it holds nothing and has no storage of its own.
  void UseRoom(uint8_t* room, std::size_t capacity) {
    if (Owned != 0 || Count != 0) return;
    Bytes = room;
    Capacity = uint32_t(capacity);
  }

  std::size_t size() const { return Count; }
  std::size_t capacity() const { return Capacity; }
  bool empty() const { return Count == 0; }
  uint8_t* data() { return Bytes; }
  const uint8_t* data() const { return Bytes; }
  uint8_t& operator[](std::size_t i) { return Bytes[i]; }
  const uint8_t& operator[](std::size_t i) const { return Bytes[i]; }
  uint8_t* begin() { return Bytes; }
  uint8_t* end() { return Bytes + Count; }
  const uint8_t* begin() const { return Bytes; }
  const uint8_t* end() const { return Bytes + Count; }

  void reserve(std::size_t capacity) {
    if (capacity > Capacity) Reallocate(capacity, true);
  }
  // Bytes that come into use take value.
  void resize(std::size_t size, uint8_t value = 0) {
    if (size > Capacity) Reallocate(std::max(size, std::size_t(Capacity) * 2), true);
    if (size > Count) std::memset(Bytes + Count, value, size - Count);
    Count = uint32_t(size);
  }
  void assign(std::size_t size, uint8_t value) {
    if (size > Capacity) Reallocate(size, false);
    if (size > 0) std::memset(Bytes, value, size);
    Count = uint32_t(size);
  }
  template <class Iterator>
    requires(!std::is_integral_v<Iterator>)
  void assign(Iterator first, Iterator last) {
    const std::size_t size = std::size_t(std::distance(first, last));
    if (size > Capacity) {
      // The source may lie in the storage being replaced.
      uint8_t* fresh = new uint8_t[size];
      std::copy(first, last, fresh);
      Adopt(fresh, size);
    } else {
      std::copy(first, last, Bytes);
    }
    Count = uint32_t(size);
  }
  void clear() { Count = 0; }

 private:
  void Reallocate(std::size_t capacity, bool keep) {
    uint8_t* fresh = new uint8_t[capacity];
    if (keep && Count > 0) std::memcpy(fresh, Bytes, Count);
    Adopt(fresh, capacity);
  }
  void Adopt(uint8_t* fresh, std::size_t capacity) {
    if (Owned != 0) delete[] Bytes;
    Bytes = fresh;
    Capacity = uint32_t(capacity);
    Owned = 1;
  }

  uint8_t* Bytes = nullptr;
  uint32_t Count = 0;
  uint32_t Capacity : 31;
  uint32_t Owned : 1;  // Bytes is an allocation of this object's own
};

}  // namespace vizara
