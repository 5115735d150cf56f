// TRecordsBitmap: one bit per record number (1-based) with set operations; the
// shared table's in-process record locks, filters, ranges and queries.
//
// Bit k (0-based) of the array is bit (k mod 32) of word (k div 32); record n is bit
// n - 1. Invariant: every bit of the allocation above BitCount is 0; each operation
// keeps it so and the searches and counts rely on it. The allocation only grows,
// except that a count of 0 releases it.
//
// Record numbers outside 1..BitCount read as clear and are ignored by SetBit and
// ClearBit. Not thread-safe: the owner serialises its use.
#pragma once

#include <cstdint>
#include <vector>

namespace vizara {

class TRecordsBitmap {
 public:
  TRecordsBitmap() = default;

  void SetBitCount(int32_t count);
  bool GetBit(int32_t recordNo) const;
  void SetBit(int32_t recordNo);
  void ClearBit(int32_t recordNo);
  int32_t CountSetBits() const;
  // True when at least count (at least 1) set bits lie above recordNo; recordNo then
  // becomes the count-th of them going up. A start of 0 finds the first set record.
  // Otherwise False and recordNo is unchanged.
  bool FindNextSetBit(int32_t& recordNo, int32_t count = 1) const;
  // The same going down from recordNo - 1; a start of BitCount + 1 finds the last.
  bool FindPriorSetBit(int32_t& recordNo, int32_t count = 1) const;
  // Bit by bit over 1..BitCount; the other bitmap has the same BitCount.
  void AndWith(const TRecordsBitmap& other);
  void OrWith(const TRecordsBitmap& other);
  void InvertBits();
  void ClearAllBits();
  void SetAllBits();
  void Assign(const TRecordsBitmap& other);

  int32_t GetBitCount() const { return BitCount; }
  int32_t GetByteSize() const { return ByteSize; }
  int32_t GetRoundedCount() const { return RoundedCount; }
  int32_t GetTailBits() const { return TailBits; }
  int32_t GetWordCount() const { return WordCount; }
  // The words, WordCount of them in use (null when nothing is allocated).
  const uint32_t* GetBits() const { return Bits.empty() ? nullptr : Bits.data(); }

 private:
  void ReallocBits(int32_t byteSize);
  // The mask of the bits of the last word in use.
  uint32_t TailMask() const { return TailBits == 0 ? 0xFFFFFFFFu : (1u << TailBits) - 1; }

  std::vector<uint32_t> Bits;
  int32_t ByteSize = 0;
  int32_t BitCount = 0;
  int32_t RoundedCount = 0;
  int32_t TailBits = 0;
  int32_t WordCount = 0;
};

}  // namespace vizara
