#include "engine/core/records_bitmap.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vizara {

namespace {

// The position of the n-th (1-based) set bit of x counted from bit 0 upwards.
int NthSetBitUp(uint32_t x, int n) {
  for (int i = 1; i < n; ++i) x &= x - 1;
  return std::countr_zero(x);
}

// The position of the n-th (1-based) set bit of x counted from bit 31 downwards.
int NthSetBitDown(uint32_t x, int n) {
  int bit = 31 - std::countl_zero(x);
  for (int i = 1; i < n; ++i) {
    x &= ~(1u << bit);
    bit = 31 - std::countl_zero(x);
  }
  return bit;
}

}  // namespace

void TRecordsBitmap::ReallocBits(int32_t byteSize) {
  if (byteSize <= 0) {
    Bits.clear();
    Bits.shrink_to_fit();
    ByteSize = 0;
  } else if (byteSize > ByteSize) {
    Bits.resize(std::size_t(byteSize) / 4, 0);
    ByteSize = byteSize;
  }
}

void TRecordsBitmap::SetBitCount(int32_t count) {
  if (count < 0) count = 0;
  if (count == BitCount) return;
  const int32_t oldWords = WordCount;
  BitCount = count;
  TailBits = count % 32;
  RoundedCount = TailBits != 0 ? (count / 32) * 32 + 32 : count;
  WordCount = RoundedCount / 32;
  ReallocBits(WordCount * 4);
  if (WordCount < oldWords || TailBits != 0) {
    // Records above the new count are gone: clear them so the invariant holds.
    const int32_t end = std::min<int32_t>(oldWords, int32_t(Bits.size()));
    for (int32_t w = WordCount; w < end; ++w) Bits[std::size_t(w)] = 0;
    if (WordCount > 0) Bits[std::size_t(WordCount - 1)] &= TailMask();
  }
}

bool TRecordsBitmap::GetBit(int32_t recordNo) const {
  if (recordNo < 1 || recordNo > BitCount) return false;
  const uint32_t k = uint32_t(recordNo - 1);
  return (Bits[k / 32] >> (k % 32)) & 1u;
}

void TRecordsBitmap::SetBit(int32_t recordNo) {
  if (recordNo < 1 || recordNo > BitCount) return;
  const uint32_t k = uint32_t(recordNo - 1);
  Bits[k / 32] |= 1u << (k % 32);
}

void TRecordsBitmap::ClearBit(int32_t recordNo) {
  if (recordNo < 1 || recordNo > BitCount) return;
  const uint32_t k = uint32_t(recordNo - 1);
  Bits[k / 32] &= ~(1u << (k % 32));
}

int32_t TRecordsBitmap::CountSetBits() const {
  int32_t total = 0;
  for (int32_t w = 0; w < WordCount; ++w) total += std::popcount(Bits[std::size_t(w)]);
  return total;
}

bool TRecordsBitmap::FindNextSetBit(int32_t& recordNo, int32_t count) const {
  if (count < 1) count = 1;
  // Bit index of recordNo + 1, in 64 bits so that no start overflows.
  int64_t start = int64_t(recordNo) < 0 ? 0 : int64_t(recordNo);
  if (start + 1 > BitCount) return false;
  int32_t w = int32_t(start / 32);
  uint32_t word = Bits[std::size_t(w)] & (0xFFFFFFFFu << (start % 32));
  int32_t tally = 0;
  for (;;) {
    const int bits = std::popcount(word);
    if (tally + bits >= count) {
      recordNo = w * 32 + NthSetBitUp(word, count - tally) + 1;
      return true;
    }
    tally += bits;
    if (++w >= WordCount) return false;
    word = Bits[std::size_t(w)];
  }
}

bool TRecordsBitmap::FindPriorSetBit(int32_t& recordNo, int32_t count) const {
  if (count < 1) count = 1;
  if (recordNo <= 1 || BitCount == 0) return false;
  // Bit index of recordNo - 1, cut to the last record.
  const int64_t start = std::min<int64_t>(int64_t(recordNo) - 2, int64_t(BitCount) - 1);
  int32_t w = int32_t(start / 32);
  const int shift = 31 - int(start % 32);
  uint32_t word = Bits[std::size_t(w)] & (0xFFFFFFFFu >> shift);
  int32_t tally = 0;
  for (;;) {
    const int bits = std::popcount(word);
    if (tally + bits >= count) {
      recordNo = w * 32 + NthSetBitDown(word, count - tally) + 1;
      return true;
    }
    tally += bits;
    if (--w < 0) return false;
    word = Bits[std::size_t(w)];
  }
}

void TRecordsBitmap::AndWith(const TRecordsBitmap& other) {
  for (int32_t w = 0; w < WordCount; ++w) {
    Bits[std::size_t(w)] &= w < other.WordCount ? other.Bits[std::size_t(w)] : 0u;
  }
}

void TRecordsBitmap::OrWith(const TRecordsBitmap& other) {
  const int32_t n = std::min(WordCount, other.WordCount);
  for (int32_t w = 0; w < n; ++w) Bits[std::size_t(w)] |= other.Bits[std::size_t(w)];
  if (WordCount > 0) Bits[std::size_t(WordCount - 1)] &= TailMask();
}

void TRecordsBitmap::InvertBits() {
  for (int32_t w = 0; w < WordCount; ++w) Bits[std::size_t(w)] = ~Bits[std::size_t(w)];
  if (WordCount > 0) Bits[std::size_t(WordCount - 1)] &= TailMask();
}

void TRecordsBitmap::ClearAllBits() { std::fill(Bits.begin(), Bits.end(), 0u); }

void TRecordsBitmap::SetAllBits() {
  for (int32_t w = 0; w < WordCount; ++w) Bits[std::size_t(w)] = 0xFFFFFFFFu;
  if (WordCount > 0) Bits[std::size_t(WordCount - 1)] &= TailMask();
}

void TRecordsBitmap::Assign(const TRecordsBitmap& other) {
  if (&other == this) return;
  SetBitCount(other.BitCount);
  const std::size_t bytes = std::size_t(std::min(ByteSize, other.ByteSize));
  if (bytes > 0) std::memcpy(Bits.data(), other.Bits.data(), bytes);
}

}  // namespace vizara
