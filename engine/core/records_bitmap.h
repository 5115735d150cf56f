// TRecordsBitmap: one bit per record number (1-based) with set operations; the
// shared table's in-process record locks, filters, ranges and queries.
//
// Bit k (0-based) of the array is bit (k mod 32) of word (k div 32); record n is bit
// n - 1. Invariant: every bit above BitCount reads as 0; each operation keeps it so
// and the searches and counts rely on it. The allocation only grows, except that a
// count of 0 releases it.
//
// Filters open and drop bitmaps of the whole table many times while only a few of
// their bits differ from their neighbours': clearing, setting, copying and counting
// must not cost the table's size each time. Only a span of words [SpanLo, SpanHi) is
// stored; every word outside it is all zeros or all ones (OutsideWord, cut to
// BitCount in the last word) and its stored bytes mean nothing. The span widens as
// bits outside it change, and collapses when the whole bitmap is cleared, set or
// taken over from another.
//
// Record numbers outside 1..BitCount read as clear and are ignored by SetBit and
// ClearBit. Not thread-safe: the owner serialises its use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/byte_codec.h"

namespace vizara {

// The set bits of one word, without a library call (the build targets processors
// that may lack a population-count instruction).
inline int BitsInWord(uint32_t x) {
  x = x - ((x >> 1) & 0x55555555u);
  x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0Fu;
  return int((x * 0x01010101u) >> 24);
}

// The set bits of count words: with the processor's population-count instruction
// where it has one, else word by word as BitsInWord.
int64_t BitsInWords(const uint32_t* words, std::size_t count);
// The same, always without the instruction.
int64_t BitsInWordsPortable(const uint32_t* words, std::size_t count);

class TRecordsBitmap {
 public:
  TRecordsBitmap() = default;
  TRecordsBitmap(const TRecordsBitmap& other) { Assign(other); }
  TRecordsBitmap& operator=(const TRecordsBitmap& other) {
    Assign(other);
    return *this;
  }
  TRecordsBitmap(TRecordsBitmap&& other) noexcept { Swap(other); }
  TRecordsBitmap& operator=(TRecordsBitmap&& other) noexcept {
    if (&other != this) {
      TRecordsBitmap gone;
      Swap(other);
      other.Swap(gone);
    }
    return *this;
  }

  void SetBitCount(int32_t count);
  // In the header: walks test a bit for each index entry they pass.
  bool GetBit(int32_t recordNo) const {
    if (recordNo < 1 || recordNo > BitCount) return false;
    const uint32_t k = uint32_t(recordNo - 1);
    return (Word(int32_t(k / 32)) >> (k % 32)) & 1u;
  }
  // The first of count record numbers, stored as 32-bit little-endian values step bytes
  // apart from at on (step may be negative), whose bit is set: its place (0 on), or -1
  // when none is. An index walk asks this of a leaf's entries at a time.
  int32_t FirstSetAmong(const uint8_t* at, std::ptrdiff_t step, int32_t count) const {
    // Record n is bit n - 1: a record number below 1 wraps past every bit.
    const uint32_t bits = uint32_t(BitCount);
    const uint32_t lo = uint32_t(SpanLo) * 32;
    const uint32_t width = uint32_t(SpanHi - SpanLo) * 32;
    const uint32_t* words = Bits.get();
    for (int32_t place = 0; place < count; ++place) {
      const uint32_t k = GetU32(at + std::ptrdiff_t(place) * step) - 1u;
      if (k >= bits) continue;
      const uint32_t word = k - lo < width ? words[k >> 5] : OutsideWord;
      if ((word >> (k & 31)) & 1u) return place;
    }
    return -1;
  }
  void SetBit(int32_t recordNo);
  void ClearBit(int32_t recordNo);
  int32_t CountSetBits() const;
  // True when at least count (at least 1) set bits lie above recordNo; recordNo then
  // becomes the count-th of them going up. A start of 0 finds the first set record.
  // Otherwise False and recordNo is unchanged.
  bool FindNextSetBit(int32_t& recordNo, int32_t count = 1) const;
  // The same going down from recordNo - 1; a start of BitCount + 1 finds the last.
  bool FindPriorSetBit(int32_t& recordNo, int32_t count = 1) const;
  // How many records from recordNo on are set without a gap, at most limit: a word
  // at a time, for a read-ahead that counts the run of present records.
  int32_t CountSetRunUp(int32_t recordNo, int32_t limit) const;
  // Bit by bit over 1..BitCount; the other bitmap has the same BitCount.
  void AndWith(const TRecordsBitmap& other);
  void OrWith(const TRecordsBitmap& other);
  void InvertBits();
  void ClearAllBits();
  void SetAllBits();
  void Assign(const TRecordsBitmap& other);
  void Swap(TRecordsBitmap& other) noexcept;

  int32_t GetBitCount() const { return BitCount; }
  int32_t GetByteSize() const { return ByteSize; }
  int32_t GetRoundedCount() const { return RoundedCount; }
  int32_t GetTailBits() const { return TailBits; }
  int32_t GetWordCount() const { return WordCount; }
  // The words, WordCount of them in use (null when nothing is allocated); every word
  // is stored from then on.
  const uint32_t* GetBits() const;

 private:
  void ReallocBits(int32_t byteSize);
  // The mask of the bits of the last word in use.
  uint32_t TailMask() const { return TailBits == 0 ? 0xFFFFFFFFu : (1u << TailBits) - 1; }
  uint32_t MaskOf(int32_t w) const { return w == WordCount - 1 ? TailMask() : 0xFFFFFFFFu; }
  bool InSpan(int32_t w) const { return w >= SpanLo && w < SpanHi; }
  // The value of word w, stored or not.
  uint32_t Word(int32_t w) const { return InSpan(w) ? Bits[std::size_t(w)] : OutsideWord & MaskOf(w); }
  // The first stored word from w up that is not zero, or SpanHi; w is in the span.
  int32_t SkipZeroWordsUp(int32_t w) const;
  // The first stored word from w down that is not zero, or SpanLo - 1; w is in the span.
  int32_t SkipZeroWordsDown(int32_t w) const;
  // Stores the words lo..hi - 1 and those between them and the span.
  void Widen(int32_t lo, int32_t hi) const;
  // this := op(this, other) over the words lo..hi - 1, which become the span.
  template <typename Op>
  void Combine(const TRecordsBitmap& other, int32_t lo, int32_t hi, uint32_t outside, Op op);

  std::unique_ptr<uint32_t[]> Bits;
  int32_t ByteSize = 0;
  int32_t BitCount = 0;
  int32_t RoundedCount = 0;
  int32_t TailBits = 0;
  int32_t WordCount = 0;
  // Storing words does not change the bits: GetBits may do it on a constant bitmap.
  mutable int32_t SpanLo = 0;
  mutable int32_t SpanHi = 0;
  uint32_t OutsideWord = 0;
};

}  // namespace vizara
