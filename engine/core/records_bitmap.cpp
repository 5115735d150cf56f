#include "engine/core/records_bitmap.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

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

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("popcnt"))) int64_t BitsInWordsInstruction(const uint32_t* words,
                                                                   std::size_t count) {
  int64_t total = 0;
  std::size_t i = 0;
  for (; i + 2 <= count; i += 2) {
    uint64_t pair;
    std::memcpy(&pair, words + i, sizeof pair);
    total += __builtin_popcountll(pair);
  }
  if (i < count) total += __builtin_popcount(words[i]);
  return total;
}

using TCountWords = int64_t (*)(const uint32_t*, std::size_t);

TCountWords ChooseCountWords() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("popcnt") ? BitsInWordsInstruction : BitsInWordsPortable;
}
#endif

}  // namespace

int64_t BitsInWordsPortable(const uint32_t* words, std::size_t count) {
  int64_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += BitsInWord(words[i]);
  return total;
}

int64_t BitsInWords(const uint32_t* words, std::size_t count) {
#if defined(__x86_64__) || defined(__i386__)
  static const TCountWords count_words = ChooseCountWords();
  return count_words(words, count);
#else
  return BitsInWordsPortable(words, count);
#endif
}

void TRecordsBitmap::Swap(TRecordsBitmap& other) noexcept {
  std::swap(Bits, other.Bits);
  std::swap(ByteSize, other.ByteSize);
  std::swap(BitCount, other.BitCount);
  std::swap(RoundedCount, other.RoundedCount);
  std::swap(TailBits, other.TailBits);
  std::swap(WordCount, other.WordCount);
  std::swap(SpanLo, other.SpanLo);
  std::swap(SpanHi, other.SpanHi);
  std::swap(OutsideWord, other.OutsideWord);
}

void TRecordsBitmap::ReallocBits(int32_t byteSize) {
  if (byteSize <= 0) {
    Bits.reset();
    ByteSize = 0;
  } else if (byteSize > ByteSize) {
    // A table's record-lock bitmaps grow by a record with every append: an allocation
    // that grows by an eighth at least is copied seldom, and no longer leaves a trail
    // of slightly smaller holes through the heap.
    if (ByteSize > 0) {
      const int64_t step = (int64_t(ByteSize) + ByteSize / 8 + 3) & ~int64_t(3);
      byteSize = int32_t(std::min<int64_t>(std::max<int64_t>(byteSize, step), INT32_MAX & ~3));
    }
    // The new words lie outside the span, where nothing is read: no zero-filling.
    std::unique_ptr<uint32_t[]> grown(new uint32_t[std::size_t(byteSize) / 4]);
    if (SpanHi > SpanLo) {
      std::memcpy(grown.get() + SpanLo, Bits.get() + SpanLo, std::size_t(SpanHi - SpanLo) * 4);
    }
    Bits = std::move(grown);
    ByteSize = byteSize;
  }
}

void TRecordsBitmap::Widen(int32_t lo, int32_t hi) const {
  if (lo >= hi) return;
  if (SpanLo >= SpanHi) SpanLo = SpanHi = lo;
  auto store = [this](int32_t from, int32_t to) {
    if (from >= to) return;
    std::fill(Bits.get() + from, Bits.get() + to, OutsideWord);
    if (to == WordCount) Bits[std::size_t(to - 1)] &= TailMask();
  };
  store(lo, SpanLo);
  store(SpanHi, hi);
  SpanLo = std::min(SpanLo, lo);
  SpanHi = std::max(SpanHi, hi);
}

const uint32_t* TRecordsBitmap::GetBits() const {
  if (!Bits) return nullptr;
  Widen(0, WordCount);
  return Bits.get();
}

void TRecordsBitmap::SetBitCount(int32_t count) {
  if (count < 0) count = 0;
  if (count == BitCount) return;
  if (count == 0) {
    ReallocBits(0);
    BitCount = RoundedCount = TailBits = WordCount = 0;
    SpanLo = SpanHi = 0;
    OutsideWord = 0;
    return;
  }
  const int32_t oldWords = WordCount;
  const bool growing = count > BitCount;
  bool storeNew = false;
  if (growing && OutsideWord != 0) {
    // The records above the old count start clear while the words outside the span
    // stay all ones: the span reaches to the old end (taking in the cut last word)
    // and the new words are stored as zeros.
    int32_t lo = SpanLo < SpanHi ? SpanLo : oldWords;
    if (TailBits != 0) lo = std::min(lo, oldWords - 1);
    Widen(lo, oldWords);
    storeNew = true;
  }
  BitCount = count;
  TailBits = count % 32;
  RoundedCount = TailBits != 0 ? (count / 32) * 32 + 32 : count;
  WordCount = RoundedCount / 32;
  ReallocBits(WordCount * 4);
  if (growing) {
    if (storeNew && WordCount > oldWords) {
      std::fill(Bits.get() + oldWords, Bits.get() + WordCount, 0u);
      if (SpanLo >= SpanHi) SpanLo = oldWords;
      SpanHi = WordCount;
    }
    return;
  }
  // Records above the new count are gone.
  SpanHi = std::min(SpanHi, WordCount);
  if (SpanLo >= SpanHi) {
    SpanLo = SpanHi = 0;
  } else if (SpanHi == WordCount) {
    Bits[std::size_t(WordCount - 1)] &= TailMask();
  }
}

void TRecordsBitmap::SetBit(int32_t recordNo) {
  if (recordNo < 1 || recordNo > BitCount) return;
  const uint32_t k = uint32_t(recordNo - 1);
  const int32_t w = int32_t(k / 32);
  const uint32_t bit = 1u << (k % 32);
  if (!InSpan(w)) {
    if ((OutsideWord & bit) != 0) return;
    Widen(w, w + 1);
  }
  Bits[std::size_t(w)] |= bit;
}

void TRecordsBitmap::ClearBit(int32_t recordNo) {
  if (recordNo < 1 || recordNo > BitCount) return;
  const uint32_t k = uint32_t(recordNo - 1);
  const int32_t w = int32_t(k / 32);
  const uint32_t bit = 1u << (k % 32);
  if (!InSpan(w)) {
    if ((OutsideWord & bit) == 0) return;
    Widen(w, w + 1);
  }
  Bits[std::size_t(w)] &= ~bit;
}

int32_t TRecordsBitmap::CountSetBits() const {
  int64_t total = 0;
  int64_t stored = 0;
  if (SpanLo < SpanHi) {
    total = BitsInWords(Bits.get() + SpanLo, std::size_t(SpanHi - SpanLo));
    stored = int64_t(SpanHi - SpanLo) * 32;
    if (SpanHi == WordCount && TailBits != 0) stored -= 32 - TailBits;
  }
  if (OutsideWord != 0) total += int64_t(BitCount) - stored;
  return int32_t(total);
}

// A filter of a hundred records over a million leaves runs of hundreds of zero
// words between its bits: they go by eight at a time.
int32_t TRecordsBitmap::SkipZeroWordsUp(int32_t w) const {
  const uint32_t* bits = Bits.get();
  while (w + 8 <= SpanHi) {
    uint64_t block[4];
    std::memcpy(block, bits + w, sizeof block);
    if ((block[0] | block[1] | block[2] | block[3]) != 0) break;
    w += 8;
  }
  while (w < SpanHi && bits[w] == 0) ++w;
  return w;
}

int32_t TRecordsBitmap::SkipZeroWordsDown(int32_t w) const {
  const uint32_t* bits = Bits.get();
  while (w - 8 >= SpanLo - 1) {
    uint64_t block[4];
    std::memcpy(block, bits + (w - 7), sizeof block);
    if ((block[0] | block[1] | block[2] | block[3]) != 0) break;
    w -= 8;
  }
  while (w >= SpanLo && bits[w] == 0) --w;
  return w;
}

int32_t TRecordsBitmap::CountSetRunUp(int32_t recordNo, int32_t limit) const {
  if (recordNo < 1 || recordNo > BitCount || limit < 1) return 0;
  int32_t count = 0;
  int64_t k = int64_t(recordNo) - 1;
  while (count < limit && k < BitCount) {
    const int shift = int(k % 32);
    // The bits past BitCount read as clear, so the run ends at the last record.
    const int ones = std::countr_zero(~(Word(int32_t(k / 32)) >> shift));
    count += ones;
    k += ones;
    if (ones < 32 - shift) break;
  }
  return std::min({count, limit, BitCount - recordNo + 1});
}

bool TRecordsBitmap::FindNextSetBit(int32_t& recordNo, int32_t count) const {
  if (count < 1) count = 1;
  // Bit index of recordNo + 1, in 64 bits so that no start overflows.
  const int64_t start = int64_t(recordNo) < 0 ? 0 : int64_t(recordNo);
  if (start + 1 > BitCount) return false;
  int32_t w = int32_t(start / 32);
  uint32_t word = Word(w) & (0xFFFFFFFFu << (start % 32));
  int32_t tally = 0;
  for (;;) {
    if (word != 0) {
      const int32_t wanted = count - tally;
      if (wanted == 1) {
        recordNo = w * 32 + std::countr_zero(word) + 1;
        return true;
      }
      const int bits = BitsInWord(word);
      if (bits >= wanted) {
        recordNo = w * 32 + NthSetBitUp(word, wanted) + 1;
        return true;
      }
      tally += bits;
    }
    if (++w >= WordCount) return false;
    if (InSpan(w) && Bits[std::size_t(w)] == 0) {
      w = SkipZeroWordsUp(w);
      if (w >= WordCount) return false;
    }
    if (OutsideWord == 0) {
      // Zero words outside the span hold nothing to find.
      if (w < SpanLo) w = SpanLo;
      if (w >= SpanHi) return false;
    } else if (!InSpan(w)) {
      // Whole words of ones outside the span add 32 each, up to the word that holds
      // the wanted bit; the cut last word is looked at on its own.
      int32_t end = w < SpanLo ? SpanLo : WordCount;
      if (end == WordCount && TailBits != 0) --end;
      const int32_t pass = std::min<int32_t>(end - w, (count - tally - 1) / 32);
      tally += pass * 32;
      w += pass;
      if (w >= WordCount) return false;
    }
    word = Word(w);
  }
}

bool TRecordsBitmap::FindPriorSetBit(int32_t& recordNo, int32_t count) const {
  if (count < 1) count = 1;
  if (recordNo <= 1 || BitCount == 0) return false;
  // Bit index of recordNo - 1, cut to the last record.
  const int64_t start = std::min<int64_t>(int64_t(recordNo) - 2, int64_t(BitCount) - 1);
  int32_t w = int32_t(start / 32);
  const int shift = 31 - int(start % 32);
  uint32_t word = Word(w) & (0xFFFFFFFFu >> shift);
  int32_t tally = 0;
  for (;;) {
    if (word != 0) {
      const int32_t wanted = count - tally;
      if (wanted == 1) {
        recordNo = w * 32 + (31 - std::countl_zero(word)) + 1;
        return true;
      }
      const int bits = BitsInWord(word);
      if (bits >= wanted) {
        recordNo = w * 32 + NthSetBitDown(word, wanted) + 1;
        return true;
      }
      tally += bits;
    }
    if (--w < 0) return false;
    if (InSpan(w) && Bits[std::size_t(w)] == 0) {
      w = SkipZeroWordsDown(w);
      if (w < 0) return false;
    }
    if (OutsideWord == 0) {
      if (w >= SpanHi) w = SpanHi - 1;
      if (w < SpanLo) return false;
    } else if (!InSpan(w)) {
      // The cut last word is looked at on its own; whole words of ones below it.
      if (!(w == WordCount - 1 && TailBits != 0)) {
        const int32_t begin = w >= SpanHi ? SpanHi : 0;
        const int32_t pass = std::min<int32_t>(w - begin + 1, (count - tally - 1) / 32);
        tally += pass * 32;
        w -= pass;
        if (w < 0) return false;
      }
    }
    word = Word(w);
  }
}

template <typename Op>
void TRecordsBitmap::Combine(const TRecordsBitmap& other, int32_t lo, int32_t hi,
                             uint32_t outside, Op op) {
  if (lo < hi) {
    // Each word is read before it is stored, and the span of this bitmap changes only
    // afterwards: the words still to come read as before.
    for (int32_t w = lo; w < hi; ++w) {
      const uint32_t theirs = w < other.WordCount ? other.Word(w) : 0u;
      Bits[std::size_t(w)] = op(Word(w), theirs) & MaskOf(w);
    }
    SpanLo = lo;
    SpanHi = hi;
  } else {
    SpanLo = SpanHi = 0;
  }
  OutsideWord = outside;
}

void TRecordsBitmap::AndWith(const TRecordsBitmap& other) {
  if (other.BitCount != BitCount) {
    Combine(other, 0, WordCount, 0, [](uint32_t a, uint32_t b) { return a & b; });
    return;
  }
  if (this == &other) return;
  const int32_t lo = other.SpanLo;
  const int32_t hi = other.SpanHi;
  const uint32_t* theirs = other.Bits.get();
  if (other.OutsideWord != 0) {
    // Outside the other's span every word stays; inside, a zero word outside this
    // span stays zero.
    if (OutsideWord != 0) {
      Widen(lo, hi);
      for (int32_t w = lo; w < hi; ++w) Bits[std::size_t(w)] &= theirs[w];
    } else {
      for (int32_t w = std::max(lo, SpanLo); w < std::min(hi, SpanHi); ++w) {
        Bits[std::size_t(w)] &= theirs[w];
      }
    }
    return;
  }
  // Outside the other's span every word becomes zero.
  if (OutsideWord != 0) {
    Combine(other, lo, hi, 0, [](uint32_t a, uint32_t b) { return a & b; });
    return;
  }
  const int32_t from = std::max(lo, SpanLo);
  const int32_t to = std::min(hi, SpanHi);
  if (from >= to) {
    SpanLo = SpanHi = 0;
    return;
  }
  for (int32_t w = from; w < to; ++w) Bits[std::size_t(w)] &= theirs[w];
  SpanLo = from;
  SpanHi = to;
}

void TRecordsBitmap::OrWith(const TRecordsBitmap& other) {
  if (other.BitCount != BitCount) {
    // Beyond the other's words this bitmap keeps its own.
    Combine(other, 0, WordCount, 0, [](uint32_t a, uint32_t b) { return a | b; });
    return;
  }
  if (this == &other) return;
  const int32_t lo = other.SpanLo;
  const int32_t hi = other.SpanHi;
  const uint32_t* theirs = other.Bits.get();
  if (other.OutsideWord == 0) {
    // Outside the other's span every word stays; inside, a word of ones outside this
    // span stays all ones.
    if (OutsideWord == 0) {
      Widen(lo, hi);
      for (int32_t w = lo; w < hi; ++w) Bits[std::size_t(w)] |= theirs[w];
    } else {
      for (int32_t w = std::max(lo, SpanLo); w < std::min(hi, SpanHi); ++w) {
        Bits[std::size_t(w)] |= theirs[w];
      }
    }
    return;
  }
  // Outside the other's span every word becomes all ones.
  Combine(other, lo, hi, 0xFFFFFFFFu, [](uint32_t a, uint32_t b) { return a | b; });
}

void TRecordsBitmap::InvertBits() {
  for (int32_t w = SpanLo; w < SpanHi; ++w) Bits[std::size_t(w)] = ~Bits[std::size_t(w)] & MaskOf(w);
  OutsideWord = ~OutsideWord;
}

void TRecordsBitmap::ClearAllBits() {
  SpanLo = SpanHi = 0;
  OutsideWord = 0;
}

void TRecordsBitmap::SetAllBits() {
  SpanLo = SpanHi = 0;
  OutsideWord = 0xFFFFFFFFu;
}

void TRecordsBitmap::Assign(const TRecordsBitmap& other) {
  if (&other == this) return;
  // Every bit is replaced: nothing of the old content needs keeping while resizing.
  SpanLo = SpanHi = 0;
  OutsideWord = 0;
  SetBitCount(other.BitCount);
  if (BitCount == 0) return;
  if (other.SpanLo < other.SpanHi) {
    std::memcpy(Bits.get() + other.SpanLo, other.Bits.get() + other.SpanLo,
                std::size_t(other.SpanHi - other.SpanLo) * 4);
  }
  SpanLo = other.SpanLo;
  SpanHi = other.SpanHi;
  OutsideWord = other.OutsideWord;
}

}  // namespace vizara
