// Key ranges of the current index: the lowest and highest keys, the next and prior key
// of a value by digit arithmetic over the key bytes, the low and high keys of a
// comparison with a constant, and counting and collecting the keys of a range from
// the index pages alone.
//
// Every key routine here works with the same key description, field encoder and key
// comparison as the key builder (index_keys.h), and string bytes step through the
// locale's sort order as CompareKeys orders them; a range built any other way would
// miss keys.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/error_codes.h"
#include "engine/core/pattern_match.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/key_range_list.h"
#include "engine/cursor/navigation_support.h"
#include "engine/expr/exp_evaluator.h"
#include "platform/byte_codec.h"
#include "platform/exceptions.h"

namespace vizara {

namespace {

constexpr int kMaxRestarts = 16;
// A key of the current index (every index's key fits).
using TKeyBuffer = std::array<uint8_t, kKeyBufferSize>;
// The full-text key: bytes 0..2 null byte and field number, 3..63 the word, 64..67
// the RecordID.
constexpr int32_t kTextWordFirst = 3;
constexpr int32_t kTextWordLast = 63;
constexpr int32_t kTextRecordIDFirst = 64;
// A NextKey or PriorKey over a locale string raises one byte through at most every
// character of the sort order before it carries; this bounds the repetitions of a
// key whose bytes collate equal to their neighbours.
constexpr int32_t kMaxKeySteps = 4096;

// What one key byte is: its field's data type (0 beyond the fields), whether it is
// the field's null byte, and whether its field sorts descending.
struct TKeyByte {
  uint8_t Type = 0;
  bool NullByte = false;
  bool Descending = false;
};

TKeyByte DescribeKeyByte(const TKeyDescription& keys, int32_t p) {
  TKeyByte b;
  if (keys.IsTextIndex()) {
    if (p < kTextWordFirst) {
      b.Type = kTypeWord;
    } else if (p <= kTextWordLast) {
      b.Type = kTypeString;
    } else if (p < kTextRecordIDFirst + 4) {
      b.Type = kTypeInteger;
    }
    return b;
  }
  int32_t position = 0;
  for (int i = 0; i < keys.KeyFieldCount; ++i) {
    const FieldDescriptor& field = *keys.KeyFields[std::size_t(i)];
    const int32_t span = GetKeyFieldSize(field) + 1;
    if (p < position + span) {
      b.Type = field.DataType;
      b.NullByte = p == position;
      b.Descending = keys.KeyFieldFlags[std::size_t(i)] != 0;
      return b;
    }
    position += span;
  }
  return b;
}

bool IsTextType(uint8_t type) { return type == kTypeString || type == kTypeBlob; }

bool IsNumericType(uint8_t type) {
  switch (type) {
    case kTypeSmallInt:
    case kTypeInteger:
    case kTypeWord:
    case kTypeLargeInt:
    case kTypeFloat:
    case kTypeBCD: return true;
    default: return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------
// Sort-order characters

int32_t TDataCursor::SortCharPosition(uint8_t c) const {
  for (int32_t i = 0; i < 256; ++i) {
    if (SortTable[std::size_t(i)] == c) return i;
  }
  return 0;
}

uint8_t TDataCursor::NextSortChar(uint8_t c) const {
  int32_t i = SortCharPosition(c) + 1;
  uint8_t last = c;
  for (; i < 256; ++i) {
    last = SortTable[std::size_t(i)];
    if (CompareLocaleChars(LocaleID, char(last), char(c)) != 0) return last;
  }
  return last;
}

uint8_t TDataCursor::PriorSortChar(uint8_t c) const {
  int32_t i = SortCharPosition(c) - 1;
  uint8_t last = c;
  for (; i >= 0; --i) {
    last = SortTable[std::size_t(i)];
    if (CompareLocaleChars(LocaleID, char(last), char(c)) != 0) return last;
  }
  return last;
}

bool TDataCursor::IsLowestSortChar(uint8_t c) const {
  return c == SortTable[0] || CompareLocaleChars(LocaleID, char(c), char(SortTable[0])) == 0;
}

bool TDataCursor::IsHighestSortChar(uint8_t c) const {
  return c == SortTable[255] || CompareLocaleChars(LocaleID, char(c), char(SortTable[255])) == 0;
}

// ---------------------------------------------------------------------------------
// Key bytes as digits

uint8_t TDataCursor::KeyByteType(int32_t position) {
  TNavigator nav(*this);
  return DescribeKeyByte(nav.Keys, position).Type;
}

bool TDataCursor::KeyByteDescending(int32_t position) {
  TNavigator nav(*this);
  return DescribeKeyByte(nav.Keys, position).Descending;
}

namespace {

// The digit rules of one key byte: strings step through the sort order, other bytes
// (and every null byte) by value; a descending field counts the other way round.
struct TDigits {
  TDataCursor& C;
  const TKeyDescription& Keys;

  bool Text(const TKeyByte& b) const { return b.Type == kTypeString && !b.NullByte; }
  bool AtTop(const TKeyByte& b, uint8_t v, bool up) const {
    const bool high = up != b.Descending;
    if (Text(b)) return high ? C.IsHighestSortChar(v) : C.IsLowestSortChar(v);
    return high ? v == 255 : v == 0;
  }
  uint8_t Bottom(const TKeyByte& b, bool up) const {
    const bool low = up != b.Descending;
    if (Text(b)) return low ? C.SortTable[0] : C.SortTable[255];
    return low ? 0 : 255;
  }
  uint8_t Step(const TKeyByte& b, uint8_t v, bool up) const {
    const bool raise = up != b.Descending;
    if (Text(b)) return raise ? C.NextSortChar(v) : C.PriorSortChar(v);
    return raise ? uint8_t(v + 1) : uint8_t(v - 1);
  }
};

// One increment (up) or decrement of the key from byte p towards byte 0. Returns False
// when the key overflowed and was padded instead.
bool StepKey(TDataCursor& c, uint8_t* key, int32_t& p, int32_t fill, bool up) {
  TNavigator nav(c);
  const TDigits digits{c, nav.Keys};
  int32_t b = std::max(p, 0);
  while (b > 0) {
    const TKeyByte kind = DescribeKeyByte(nav.Keys, b);
    if (!digits.AtTop(kind, key[b], up)) break;
    key[b] = digits.Bottom(kind, up);
    --b;
  }
  const TKeyByte kind = DescribeKeyByte(nav.Keys, b);
  if (digits.AtTop(kind, key[b], up)) {
    if (kind.Type == kTypeString) {
      // Ascending strings run into their highest values going up, descending ones into
      // their lowest.
      if (up != kind.Descending) {
        c.PadKeyHigh(key, fill);
      } else {
        c.PadKeyLow(key, fill);
      }
    } else {
      std::memset(key, (up != kind.Descending) ? 255 : 0, std::size_t(std::max(fill, 0)));
    }
    p = b;
    return false;
  }
  key[b] = digits.Step(kind, key[b], up);
  p = b;
  return true;
}

// Where a locale string's stepping starts: the last significant byte, but not past
// the field's terminator (bytes after it take no part in the comparison).
int32_t TextStepStart(const TKeyDescription& keys, const uint8_t* key, int32_t n) {
  int32_t position = 0;
  for (int i = 0; i < keys.KeyFieldCount; ++i) {
    const int32_t span = GetKeyFieldSize(*keys.KeyFields[std::size_t(i)]) + 1;
    if (n - 1 < position + span) {
      for (int32_t b = position + 1; b < n - 1; ++b) {
        if (key[b] == 0) return b;
      }
      return n - 1;
    }
    position += span;
  }
  return n - 1;
}

bool AdjacentKey(TDataCursor& c, uint8_t* key, const uint8_t* original, uint8_t dataType,
                 int32_t n, bool up) {
  TNavigator nav(c);
  if (dataType == kTypeString && c.LocaleID != 0 && !nav.Keys.IsTextIndex()) {
    int32_t p = TextStepStart(nav.Keys, key, n);
    for (int32_t i = 0; i < kMaxKeySteps; ++i) {
      if (!StepKey(c, key, p, n, up)) return false;
      const int r = nav.Compare(key, original);
      if (up ? r > 0 : r < 0) return true;
    }
    return true;
  }
  int32_t p = dataType == kTypeString ? n - 1 : n;
  return StepKey(c, key, p, dataType == kTypeString ? n : n + 1, up);
}

}  // namespace

bool TDataCursor::IncrementKey(uint8_t* key, int32_t& position, int32_t fillLength) {
  return StepKey(*this, key, position, fillLength, true);
}

bool TDataCursor::DecrementKey(uint8_t* key, int32_t& position, int32_t fillLength) {
  return StepKey(*this, key, position, fillLength, false);
}

bool TDataCursor::NextKey(uint8_t* key, const uint8_t* original, uint8_t dataType, int32_t length) {
  return AdjacentKey(*this, key, original, dataType, length, true);
}

bool TDataCursor::PriorKey(uint8_t* key, const uint8_t* original, uint8_t dataType,
                           int32_t length) {
  return AdjacentKey(*this, key, original, dataType, length, false);
}

// ---------------------------------------------------------------------------------
// Lowest and highest keys

namespace {

void FillExtreme(TDataCursor& c, uint8_t* key, bool high) {
  TNavigator nav(c);
  const TKeyDescription& keys = nav.Keys;
  const uint8_t lowChar = c.SortTable[0];
  const uint8_t highChar = c.SortTable[255];
  if (keys.IsTextIndex()) {
    std::memset(key, high ? 255 : 0, kTextWordFirst);
    std::memset(key + kTextWordFirst, high ? highChar : lowChar, kTextWordLast - kTextWordFirst + 1);
    std::memset(key + kTextRecordIDFirst, high ? 255 : 0, 4);
    return;
  }
  // Every field from its null byte on takes its first (last) value in index order.
  c.PadKeyLow(key, 0);
  if (high) c.PadKeyHigh(key, 0);
}

}  // namespace

void TDataCursor::SetKeyLowest(uint8_t* key) { FillExtreme(*this, key, false); }

void TDataCursor::SetKeyHighest(uint8_t* key) { FillExtreme(*this, key, true); }

// ---------------------------------------------------------------------------------
// The keys of a comparison

void TDataCursor::BuildRangeKeys(uint8_t op, uint8_t dataType, int32_t fieldKeySize,
                                 int32_t prefixLength, uint8_t* lowKey, uint8_t* highKey,
                                 bool valueIsNull, bool keepNulls) {
  TNavigator nav(*this);
  const bool descending = nav.Keys.KeyFieldCount > 0 && nav.Keys.KeyFieldFlags[0] != 0;
  const bool text = dataType == kTypeString;
  const int32_t significant = prefixLength > 0 ? prefixLength + 1 : fieldKeySize;
  // Only the index's key length of a key is read; the rest of a buffer is not copied.
  const std::size_t length = std::min<std::size_t>(nav.Keys.KeyLength, kKeyBufferSize);
  if (!text && valueIsNull && (op == kCodeGreaterEqual || op == kCodeLessEqual)) op = kCodeEqual;
  switch (op) {
    case kCodeGreater:
    case kCodeLess:
    case kCodeGreaterEqual:
    case kCodeLessEqual: {
      if (descending) {
        op = op == kCodeGreater        ? kCodeLess
             : op == kCodeLess         ? kCodeGreater
             : op == kCodeGreaterEqual ? kCodeLessEqual
                                       : kCodeGreaterEqual;
      }
      TKeyBuffer original;
      std::memcpy(original.data(), lowKey, length);
      if (op == kCodeGreater) {
        if (valueIsNull) {
          if (!descending) lowKey[0] = 1;
        } else {
          NextKey(lowKey, original.data(), dataType, significant);
        }
      } else if (op == kCodeLess) {
        if (valueIsNull) {
          if (descending) lowKey[0] = 1;
        } else {
          PriorKey(lowKey, original.data(), dataType, significant);
        }
      }
      if (op == kCodeLess || op == kCodeLessEqual) {
        std::memcpy(highKey, lowKey, length);
        SetKeyLowest(lowKey);
      } else {
        SetKeyHighest(highKey);
      }
      const bool strict = op == kCodeGreater || op == kCodeLess;
      // Past the last value of its type (> 32767 of a small integer) the step carried
      // into the null byte; that end keeps it, so that the range holds no value
      // instead of every one.
      const bool carried = strict && !valueIsNull && !text &&
                           (op == kCodeGreater ? lowKey[0] : highKey[0]) != original[0];
      if (!keepNulls && !text && (strict || !valueIsNull)) {
        if (!carried || op != kCodeGreater) lowKey[0] = 1;
        if (!carried || op != kCodeLess) highKey[0] = 1;
      }
      break;
    }
    case kCodeEqual:
    case kCodeNotEqual:
      std::memcpy(highKey, lowKey, length);
      if (op == kCodeNotEqual && valueIsNull) {
        lowKey[0] = 1;
        highKey[0] = 1;
      }
      break;
    case kCodeBetween:
    case kCodeNotBetween:
      if (descending) std::swap_ranges(lowKey, lowKey + length, highKey);
      break;
    default: break;
  }
  int32_t e = prefixLength + 1;
  if (valueIsNull) {
    e = 1;
  } else if (prefixLength <= 0) {
    e = fieldKeySize + 1;
  }
  PadKeyLow(lowKey, e);
  PadKeyHigh(highKey, e);
}

// ---------------------------------------------------------------------------------
// Counting and collecting a range

namespace {

// The estimates of a filter's conditions count the ranges its filling then collects
// (an IN list: one range per item); a few hundred starts cover such a list.
constexpr std::size_t kMaxRangeStarts = 256;

void RememberRangeStart(TDataCursor& c, const TKeyDescription& keys, const uint8_t* lowKey,
                        int32_t page, int32_t entry) {
  if (c.Table == nullptr || page <= 0) return;
  if (c.RangeStarts.size() >= kMaxRangeStarts) {
    c.RangeStarts.clear();
    c.NextRangeStart = 0;
  }
  TDataCursor::TRangeStart start;
  start.Slot = keys.IndexSlot;
  start.Counter = c.Table->GetIndexUpdateCounter();
  start.Key.assign(lowKey, lowKey + keys.KeyLength);
  start.Page = page;
  start.Entry = entry;
  c.RangeStarts.push_back(std::move(start));
}

// The leaf and entry of the first key not below lowKey, from a remembered start that
// still holds: the index did not change since, and the page is a leaf whose entry
// before the start lies below lowKey while the start does not. Such a pair of
// neighbours fixes the place of lowKey in the index whatever happened meanwhile.
bool RecalledRangeStart(TDataCursor& c, TNavigator& nav, const uint8_t* lowKey,
                        TPinnedPage& leaf, int32_t& entry) {
  const std::size_t count = c.RangeStarts.size();
  if (count == 0 || c.Table == nullptr) return false;
  const int32_t counter = c.Table->GetIndexUpdateCounter();
  const std::size_t length = nav.Keys.KeyLength;
  // The fill asks for the ranges in the order the estimate counted them.
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = (c.NextRangeStart + i) % count;
    const TDataCursor::TRangeStart& start = c.RangeStarts[at];
    if (start.Slot != nav.Keys.IndexSlot || start.Key.size() != length ||
        std::memcmp(start.Key.data(), lowKey, length) != 0) {
      continue;
    }
    c.NextRangeStart = at + 1;
    if (start.Counter != counter || start.Page > c.GetLastIndexPage()) return false;
    TPinnedPage page;
    if (!nav.FetchLeaf(start.Page, page)) return false;
    const int32_t keys = page->GetKeyCount();
    if (start.Entry < 2 || start.Entry > keys ||
        nav.Compare(page->GetEntryKey(start.Entry - 1), lowKey) >= 0 ||
        nav.Compare(page->GetEntryKey(start.Entry), lowKey) < 0) {
      return false;
    }
    leaf = std::move(page);
    entry = start.Entry;
    return true;
  }
  return false;
}

}  // namespace

void TDataCursor::FillBitmapFromRange(const uint8_t* lowKey, const uint8_t* highKey,
                                      TRecordsBitmap& bitmap) {
  struct Unlock {
    TDataCursor& C;
    ~Unlock() {
      try {
        C.ReadUnlockTable();
      } catch (...) {
      }
    }
  } unlock{*this};
  bitmap.SetBitCount(GetPhysicalRecordCount());
  bitmap.ClearAllBits();
  if (Table == nullptr || IsPhysicalOrder()) return;
  TNavigator nav(*this);
  if (nav.Compare(lowKey, highKey) > 0) return;
  for (int attempt = 0;; ++attempt) {
    if (attempt > kMaxRestarts) RaiseCursorError(VIZARA_INDEXCORRUPT);
    TPinnedPage leaf;
    int32_t entry = 0;
    if (attempt > 0 || !RecalledRangeStart(*this, nav, lowKey, leaf, entry)) {
      TDescentResult result;
      if (!nav.Descend(lowKey, nav.Keys.KeyLength, TDescent::FirstAtOrAbove, false, result)) {
        continue;
      }
      if (!result.Leaf) return;
      leaf = std::move(result.Leaf);
      entry = result.Entry;
    }
    if (nav.Compare(leaf->GetEntryKey(entry), lowKey) < 0) {
      // Every key of this leaf lies below the range: it begins on the next leaf.
      const int32_t next = leaf->GetNextPage();
      if (next == 0) return;
      TPinnedPage following;
      if (!nav.FetchLeaf(next, following)) continue;
      leaf = std::move(following);
      entry = 1;
    }
    bool changed = false;
    TIndexPath path;
    TIndexTree tree(*this, nav.Keys, path);
    tree.AddKeysToBitmap(leaf, bitmap, highKey, entry, changed);
    if (!changed) return;
  }
}

int32_t TDataCursor::CountKeysInRange(const uint8_t* lowKey, const uint8_t* highKey) {
  struct Unlock {
    TDataCursor& C;
    ~Unlock() {
      try {
        C.ReadUnlockTable();
      } catch (...) {
      }
    }
  } unlock{*this};
  if (Table == nullptr || IsPhysicalOrder()) return 0;
  TNavigator nav(*this);
  if (nav.Compare(lowKey, highKey) > 0) return 0;
  for (int attempt = 0;; ++attempt) {
    if (attempt > kMaxRestarts) RaiseCursorError(VIZARA_INDEXCORRUPT);
    bool changed = false;
    // The ordinal of the first key not below low (0 when there is none), and of the
    // last key not above high. The descent's leaf is handed back.
    auto ordinal = [&](const uint8_t* key, bool first, TDescentResult& result) -> int64_t {
      if (!nav.Descend(key, nav.Keys.KeyLength,
                       first ? TDescent::FirstAtOrAbove : TDescent::LastAtOrBelow, false,
                       result)) {
        changed = true;
        return 0;
      }
      if (!result.Leaf) return 0;
      const int r = nav.Compare(result.Leaf->GetEntryKey(result.Entry), key);
      if (first ? r >= 0 : r <= 0) return result.Logical;
      // The descent ended on the neighbour of the wanted key.
      const int32_t neighbour = first ? result.Leaf->GetNextPage() : result.Leaf->GetPriorPage();
      if (neighbour == 0) return 0;
      TPinnedPage page;
      if (!nav.FetchLeaf(neighbour, page)) {
        changed = true;
        return 0;
      }
      if (first) return nav.Compare(page->GetEntryKey(1), key) < 0 ? 0 : result.Logical + 1;
      return nav.Compare(page->GetEntryKey(page->GetKeyCount()), key) > 0 ? 0
                                                                           : result.Logical - 1;
    };
    TDescentResult low;
    const int64_t first = ordinal(lowKey, true, low);
    if (changed) continue;
    if (first <= 0) return 0;
    if (low.Leaf && nav.Compare(low.Leaf->GetEntryKey(low.Entry), lowKey) >= 0) {
      RememberRangeStart(*this, nav.Keys, lowKey, low.Leaf->BufferNumber, low.Entry);
    }
    // A range that ends in the leaf where it begins (an equality, a short range) needs
    // no second descent: within a leaf the ordinals run one by one. (An index without
    // subtree counts has no ordinals to agree with; it keeps both descents.)
    if (nav.Keys.KeyNoCounts == 0 && low.Leaf &&
        nav.Compare(low.Leaf->GetEntryKey(low.Entry), lowKey) >= 0) {
      const TPage& leaf = *low.Leaf;
      const int32_t keys = leaf.GetKeyCount();
      if (nav.Compare(leaf.GetEntryKey(keys), highKey) > 0) {
        int32_t lo = low.Entry;
        if (nav.Compare(leaf.GetEntryKey(lo), highKey) > 0) return 0;
        // The last entry not above high: entry lo is not above it, entry hi is.
        int32_t hi = keys;
        while (hi - lo > 1) {
          const int32_t mid = lo + (hi - lo) / 2;
          if (nav.Compare(leaf.GetEntryKey(mid), highKey) <= 0) {
            lo = mid;
          } else {
            hi = mid;
          }
        }
        return lo - low.Entry + 1;
      }
    }
    low = TDescentResult{};
    TDescentResult high;
    const int64_t last = ordinal(highKey, false, high);
    if (changed) continue;
    if (last <= 0 || last < first) return 0;
    return int32_t(std::min<int64_t>(last - first + 1, INT32_MAX));
  }
}

// ---------------------------------------------------------------------------------
// Constants as key fields

namespace {

// The key field of a constant (its null byte and value, as the key builder encodes the
// field), for an index that is case-insensitive or not. False when the constant cannot
// be a value of the field: a text for a number, a number that does not convert to the
// field's type and back unchanged, a text too long for the field.
bool EncodeConstantKey(TDataCursor& c, const FieldDescriptor& field, const TExpToken& constant,
                       uint8_t* key, bool caseInsensitive) {
  key[0] = 1;
  // The value, zero-filled past its bytes; most fields fit the buffer on the stack.
  constexpr std::size_t kInlineValue = 256;
  std::array<uint8_t, kInlineValue> inlineValue;
  std::vector<uint8_t> largeValue;
  const std::size_t valueSize = std::max<std::size_t>(field.PhysicalSize, 64) + 1;
  uint8_t* value = inlineValue.data();
  if (valueSize > kInlineValue) {
    largeValue.resize(valueSize);
    value = largeValue.data();
  }
  std::memset(value, 0, valueSize);
  const uint8_t type = constant.DataType;
  if (field.DataType == kTypeString) {
    if (!IsTextType(type) || type == kTypeBlob) return false;
    const std::string text = constant.StringValue();
    // A text longer than the field can hold never equals a stored value: the index
    // cannot answer for it.
    if (text.size() + 1 > field.PhysicalSize || text.find('\0') != std::string::npos) return false;
    std::memcpy(value, text.data(), text.size());
  } else {
    if (IsTextType(type) || type == kTypeUnknown) return false;
    const uint8_t* source = constant.Value();
    if (type == field.DataType) {
      const int32_t size = std::min<int32_t>(field.PhysicalSize, constant.ValueCapacity());
      std::memcpy(value, source, std::size_t(std::max(size, 0)));
    } else {
      // A float stands for one whole number only below 2^53: past it a LARGEINT
      // compares with it as the float nearest it, so that several values equal it and
      // a key would find one of them.
      if (type == kTypeFloat && field.DataType == kTypeLargeInt &&
          !(std::fabs(GetF64(source)) < 0x1p53)) {
        return false;
      }
      // Only a conversion that gives the same value back serves a key; a value beyond
      // the field's range (1e300 for a WORD) does not convert at all. A float comes back
      // as a value, not as bytes: -0.0 comes back as the 0.0 it equals.
      std::array<uint8_t, 64> back{};
      try {
        ConvertTokenValue(type, source, field.DataType, field.PhysicalDecimals, value);
        ConvertTokenValue(field.DataType, value, type, constant.Scale, back.data());
      } catch (const EConvertError&) {
        return false;
      } catch (const EMathError&) {
        return false;
      }
      const int32_t size = GetTypeValueSize(type, constant.SubType);
      const bool same = type == kTypeFloat ? GetF64(back.data()) == GetF64(source)
                        : size > 0 &&
                            std::memcmp(back.data(), source, std::size_t(std::min(size, 64))) == 0;
      if (!same) return false;
      const bool numeric = IsNumericType(type) && IsNumericType(field.DataType);
      if (!numeric) return false;
    }
  }
  EncodeKeyField(field, value, key, caseInsensitive, c.LocaleID);
  return true;
}

}  // namespace

bool EmptyTextBound(uint8_t op, const FieldDescriptor& field, const TExpToken& constant) {
  const bool ordering = op == kCodeGreater || op == kCodeLess || op == kCodeGreaterEqual ||
                        op == kCodeLessEqual || op == kCodeBetween;
  return ordering && field.DataType == kTypeString && constant.IsNull == 0 &&
         IsTextType(constant.DataType) && constant.DataType != kTypeBlob &&
         constant.StringValue().empty();
}

bool NullBoundPassesNothing(uint8_t op, const FieldDescriptor& field, const TExpToken* constant) {
  if (field.DataType != kTypeString) return op == kCodeGreater || op == kCodeLess;
  return op == kCodeLess ||
         (op == kCodeGreater && (constant == nullptr || constant->DataType == kTypeUnknown));
}

// ---------------------------------------------------------------------------------
// The ranges of an IN list

namespace {

// The order of the current index's keys, as CompareKeys gives it. Where every field
// compares as ascending unsigned bytes (the key description says so once it is loaded)
// that is a plain byte comparison, done here inline; every other description goes
// through CompareKeys.
class TKeyOrder {
 public:
  explicit TKeyOrder(const TKeyDescription& keys)
      : Keys(keys), Length(keys.KeyLength), BytesOrder(keys.ByteOrder) {}

  int operator()(const uint8_t* a, const uint8_t* b) const {
    if (!BytesOrder) return CompareKeys(Keys, a, b, Length);
    int32_t i = 0;
    for (; i + 8 <= Length; i += 8) {
      uint64_t x;
      uint64_t y;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return BigEndian(x) < BigEndian(y) ? -1 : 1;
    }
    if (i + 4 <= Length) {
      uint32_t x;
      uint32_t y;
      std::memcpy(&x, a + i, 4);
      std::memcpy(&y, b + i, 4);
      if (x != y) return BigEndian(x) < BigEndian(y) ? -1 : 1;
      i += 4;
    }
    for (; i < Length; ++i) {
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
  }

  bool Bytes() const { return BytesOrder; }

  // The first eight bytes of a key (zero-padded) as a number: keys that compare as
  // bytes never have a prefix above that of a key they sort before.
  uint64_t Prefix(const uint8_t* key) const {
    uint64_t prefix = 0;
    const int32_t n = std::min<int32_t>(Length, 8);
    for (int32_t b = 0; b < n; ++b) prefix = (prefix << 8) | key[b];
    if (n > 0 && n < 8) prefix <<= 8 * (8 - n);
    return prefix;
  }

 private:
  // A word loaded from key bytes, as the number its bytes spell most significant first.
  static uint64_t BigEndian(uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(v);
    return v;
  }
  static uint32_t BigEndian(uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(v);
    return v;
  }

  const TKeyDescription& Keys;
  int32_t Length;
  bool BytesOrder;
};

}  // namespace

namespace {

// The equality ranges of count items over the cursor's current index, the key field of
// item i made by encode(i, low) (False: the item cannot be a key of the field; skip:
// it can match no record and gives no range).
template <typename Encode>
bool BuildItemRanges(TDataCursor& c, const FieldDescriptor& field, std::size_t count,
                     std::vector<uint8_t>& ranges, Encode encode) {
  TNavigator nav(c);
  const std::size_t length = nav.Keys.KeyLength;
  const int32_t size = GetKeyFieldSize(field);
  // The keys of an equality (BuildRangeKeys) are the value with the lowest and the
  // highest of everything after its field; those bytes do not depend on the value,
  // so they are made once.
  TKeyBuffer lowTail{}, highTail{};
  c.PadKeyLow(lowTail.data(), size + 1);
  c.PadKeyHigh(highTail.data(), size + 1);
  const std::size_t value = std::min<std::size_t>(std::size_t(size) + 1, length);
  std::vector<uint8_t> lows(count * length);
  const bool insensitive = nav.Keys.KeyCaseInsensitive != 0;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // As the comparison of one item builds its keys: from cleared buffers.
    uint8_t* low = lows.data() + kept * length;
    bool skip = false;
    if (!encode(i, low, insensitive, skip)) return false;
    if (skip) {
      std::memset(low, 0, length);
      continue;
    }
    if (length > value) std::memcpy(low + value, lowTail.data() + value, length - value);
    ++kept;
  }
  count = kept;
  // The ranges go in the order of their keys (equal ones in the order of the list):
  // the walks over the leaves take them so.
  const TKeyOrder order(nav.Keys);
  const uint8_t* base = lows.data();
  // Each item's position in the list with, where the keys compare as bytes, their first
  // eight bytes as a number (zero-padded, so a shorter key still sorts by it): most
  // comparisons of the sort are then one of two numbers.
  struct TItem {
    uint64_t Prefix;
    uint32_t Index;
  };
  std::vector<TItem> sorted(count);
  const bool bytes = nav.Keys.ByteOrder;
  for (std::size_t i = 0; i < count; ++i) {
    sorted[i] = TItem{bytes ? order.Prefix(base + i * length) : 0, uint32_t(i)};
  }
  const auto before = [&](const TItem& a, const TItem& b) {
    if (a.Prefix != b.Prefix) return a.Prefix < b.Prefix;
    const int r = length > 8 || !bytes ? order(base + a.Index * length, base + b.Index * length) : 0;
    return r != 0 ? r < 0 : a.Index < b.Index;
  };
  if (!std::is_sorted(sorted.begin(), sorted.end(), before)) {
    std::sort(sorted.begin(), sorted.end(), before);
  }
  ranges.resize(2 * length * count);
  uint8_t* out = ranges.data();
  for (const TItem& item : sorted) {
    const uint8_t* low = base + item.Index * length;
    std::memcpy(out, low, length);
    std::memcpy(out + length, low, value);
    if (length > value) std::memcpy(out + length + value, highTail.data() + value, length - value);
    out += 2 * length;
  }
  return true;
}

}  // namespace

bool BuildEqualityRanges(TDataCursor& c, const TExpToken& column, const TExpToken& in,
                         std::vector<uint8_t>& ranges) {
  ranges.clear();
  const FieldDescriptor* field = c.GetTableFieldDef(column.FieldNumber);
  if (field == nullptr || c.Table == nullptr || c.IsPhysicalOrder()) return false;
  const std::size_t count = in.ArgumentCount() > 0 ? in.ArgumentCount() - 1 : 0;
  return BuildItemRanges(c, *field, count, ranges,
                         [&](std::size_t i, uint8_t* low, bool insensitive, bool&) {
                           const TExpToken* item = in.GetArgument(i + 1);
                           if (item == nullptr || item->Kind != kKindConstant ||
                               item->IsNull != 0) {
                             return false;
                           }
                           return EncodeConstantKey(c, *field, *item, low, insensitive);
                         });
}

bool BuildIntegerEqualityRanges(TDataCursor& c, const TExpToken& column,
                                const std::vector<int64_t>& values, std::vector<uint8_t>& ranges) {
  ranges.clear();
  const FieldDescriptor* field = c.GetTableFieldDef(column.FieldNumber);
  if (field == nullptr || c.Table == nullptr || c.IsPhysicalOrder()) return false;
  int64_t lowest = INT64_MIN;
  int64_t highest = INT64_MAX;
  switch (field->DataType) {
    case kTypeSmallInt: lowest = INT16_MIN; highest = INT16_MAX; break;
    case kTypeWord: lowest = 0; highest = UINT16_MAX; break;
    case kTypeInteger: lowest = INT32_MIN; highest = INT32_MAX; break;
    case kTypeLargeInt: break;
    default: return false;
  }
  // Each value as a constant of the field's own type: its key is its bytes.
  TExpToken constant;
  constant.Kind = kKindConstant;
  constant.DataType = field->DataType;
  constant.SetDataSize(8);
  constant.IsNull = 0;
  return BuildItemRanges(
      c, *field, values.size(), ranges,
      [&](std::size_t i, uint8_t* low, bool insensitive, bool& skip) {
        const int64_t value = values[i];
        // A value the field cannot hold is in no record.
        skip = value < lowest || value > highest;
        if (skip) return true;
        uint8_t* bytes = constant.Value();
        switch (field->DataType) {
          case kTypeSmallInt: PutI16(bytes, static_cast<int16_t>(value)); break;
          case kTypeWord: PutU16(bytes, static_cast<uint16_t>(value)); break;
          case kTypeInteger: PutI32(bytes, static_cast<int32_t>(value)); break;
          default: PutI64(bytes, value); break;
        }
        return EncodeConstantKey(c, *field, constant, low, insensitive);
      });
}

namespace {

// The ranges laid end to end, walked in the order of their low keys over the leaves.
// Each range is placed from the leaf and entry where the one before it began when that
// leaf holds its place; one that ends inside its leaf is taken from that leaf alone.
class TRangeListWalk {
 public:
  TRangeListWalk(TDataCursor& cursor, const std::vector<uint8_t>& ranges)
      : C(cursor), Nav(cursor), Order(Nav.Keys), Ranges(ranges), Length(Nav.Keys.KeyLength) {
    const std::size_t count = Length == 0 ? 0 : ranges.size() / (2 * Length);
    Sorted.resize(count);
    for (std::size_t i = 0; i < count; ++i) Sorted[i] = i;
    const auto before = [this](std::size_t a, std::size_t b) { return Order(Low(a), Low(b)) < 0; };
    // BuildEqualityRanges lays them out in key order already.
    if (!std::is_sorted(Sorted.begin(), Sorted.end(), before)) {
      std::stable_sort(Sorted.begin(), Sorted.end(), before);
    }
  }

  // Calls inLeaf(leaf, first, end) for the entries [first, end) of a range that ends
  // inside one leaf, and across(low, high) for a range that reaches the end of its
  // leaf (Leaf and Entry then on its first key; across may move them, and sets changed
  // when the table changed underneath). False when the table changed.
  template <typename InLeaf, typename Across>
  bool Walk(InLeaf&& inLeaf, Across&& across) {
    Restart();
    for (std::size_t i = 0; i < Sorted.size(); ++i) {
      const uint8_t* low = Low(Sorted[i]);
      const uint8_t* high = High(Sorted[i]);
      if (Order(low, high) > 0) continue;
      bool none = false;
      if (!Place(low, none)) return false;
      // The ranges that follow begin no lower.
      if (none) return true;
      const TPage& leaf = *Leaf;
      const int32_t keys = leaf.GetKeyCount();
      const int32_t first = Entry;
      if (first < 1 || first > keys || Order(leaf.GetEntryKey(first), high) > 0) continue;
      // The first entry above high: galloping from the first one not above it.
      int32_t in = first;
      int32_t out = 0;
      for (int32_t step = 1;; step *= 2) {
        const int32_t probe = std::min(in + step, keys);
        if (probe == in) break;
        if (Order(leaf.GetEntryKey(probe), high) > 0) {
          out = probe;
          break;
        }
        in = probe;
      }
      if (out == 0) {
        bool changed = false;
        across(low, high, changed);
        if (changed) return false;
        // Leaf and Entry may have moved past keys that the next range holds.
        Restart();
        continue;
      }
      while (out - in > 1) {
        const int32_t mid = in + (out - in) / 2;
        if (Order(leaf.GetEntryKey(mid), high) <= 0) {
          in = mid;
        } else {
          out = mid;
        }
      }
      inLeaf(leaf, first, out);
    }
    return true;
  }

  TDataCursor& C;
  TNavigator Nav;
  TKeyOrder Order;
  TPinnedPage Leaf;
  int32_t Entry = 0;

 private:
  const uint8_t* Low(std::size_t i) const { return Ranges.data() + 2 * Length * i; }
  const uint8_t* High(std::size_t i) const { return Low(i) + Length; }

  void Restart() {
    Leaf.Release();
    Entry = 0;
  }

  // How many leaves after the held one to try before a descent, for a low key above
  // all of the held leaf's keys: where keys compare as bytes, the leaves the spread of
  // the held leaf's keys says lie between (the next one, or up to kMaxHops of them;
  // none when it is farther), else the next one.
  int32_t LeavesAhead(const uint8_t* low) const {
    constexpr uint64_t kMaxHops = 3;
    const int32_t keys = Leaf->GetKeyCount();
    if (!Order.Bytes() || keys < 2) return 1;
    const uint64_t first = Order.Prefix(Leaf->GetEntryKey(1));
    const uint64_t last = Order.Prefix(Leaf->GetEntryKey(keys));
    const uint64_t target = Order.Prefix(low);
    if (last <= first || target <= last) return 1;
    const uint64_t spans = (target - last) / (last - first);
    return spans < kMaxHops ? int32_t(spans) + 1 : 0;
  }

  // Places Leaf and Entry on the first key not below low. A held leaf was placed by a
  // range that begins no higher: every key ahead of its Entry lies below low, so the
  // place is on that leaf from Entry on, or on the next leaf when that one holds it
  // (its first key not below low, or its last key not below it); else a descent finds
  // it. None is set when no key lies at or above low; False when the table changed
  // underneath.
  bool Place(const uint8_t* low, bool& none) {
    none = false;
    if (Leaf) {
      int32_t lo = std::max(Entry, 1);
      int32_t hi = Leaf->GetKeyCount();
      if (Order(Leaf->GetEntryKey(hi), low) >= 0) {
        // The first entry not below low from Entry on: entry hi is not below it.
        while (lo < hi) {
          const int32_t mid = lo + (hi - lo) / 2;
          if (Order(Leaf->GetEntryKey(mid), low) < 0) {
            lo = mid + 1;
          } else {
            hi = mid;
          }
        }
        Entry = lo;
        return true;
      }
    }
    return PlaceBeyond(low, none);
  }

  // Place for a low key above every key of the held leaf, or without a held leaf: a
  // following leaf holds the place, found along the chain while the spread of the
  // keys says it is near, else by a descent.
  [[gnu::noinline]] bool PlaceBeyond(const uint8_t* low, bool& none) {
    if (Leaf) {
      int32_t lo = 1;
      int32_t hi = 1;
      const int32_t hops = LeavesAhead(low);
      for (int32_t hop = 0; hop < hops; ++hop) {
        const int32_t next = Leaf->GetNextPage();
        if (next == 0) {
          none = true;
          return true;
        }
        TPinnedPage following;
        if (!Nav.FetchLeaf(next, following)) return false;
        Leaf = std::move(following);
        const int32_t keys = Leaf->GetKeyCount();
        if (Order(Leaf->GetEntryKey(1), low) >= 0) {
          Entry = 1;
          return true;
        }
        if (Order(Leaf->GetEntryKey(keys), low) >= 0) {
          // Entry 1 lies below low and the last entry not: the place is in between.
          lo = 1;
          hi = keys;
          while (hi - lo > 1) {
            const int32_t mid = lo + (hi - lo) / 2;
            if (Order(Leaf->GetEntryKey(mid), low) < 0) {
              lo = mid;
            } else {
              hi = mid;
            }
          }
          Entry = hi;
          return true;
        }
      }
    }
    Restart();
    TDescentResult result;
    if (!Nav.Descend(low, int32_t(Length), TDescent::FirstAtOrAbove, false, result)) return false;
    if (!result.Leaf) {
      none = true;
      return true;
    }
    Leaf = std::move(result.Leaf);
    Entry = result.Entry;
    if (Order(Leaf->GetEntryKey(Entry), low) < 0) {
      // Every key of this leaf lies below the range: it begins on the next leaf.
      const int32_t next = Leaf->GetNextPage();
      if (next == 0) {
        none = true;
        return true;
      }
      TPinnedPage following;
      if (!Nav.FetchLeaf(next, following)) return false;
      Leaf = std::move(following);
      Entry = 1;
    }
    return true;
  }

  const std::vector<uint8_t>& Ranges;
  std::size_t Length;
  std::vector<std::size_t> Sorted;
};

}  // namespace

void FillBitmapFromRanges(TDataCursor& c, const std::vector<uint8_t>& ranges,
                          TRecordsBitmap& bitmap) {
  // The leaf a range ended on is kept for the next one: the lock stays for the walk.
  TReadLockScope scope(c);
  bitmap.SetBitCount(c.GetPhysicalRecordCount());
  bitmap.ClearAllBits();
  if (c.Table == nullptr || c.IsPhysicalOrder()) return;
  TRangeListWalk walk(c, ranges);
  for (int attempt = 0;; ++attempt) {
    if (attempt > kMaxRestarts) c.RaiseCursorError(VIZARA_INDEXCORRUPT);
    if (attempt > 0) bitmap.ClearAllBits();
    const bool done = walk.Walk(
        [&](const TPage& leaf, int32_t first, int32_t end) {
          for (int32_t e = first; e < end; ++e) bitmap.SetBit(leaf.GetEntryPointer(e));
        },
        [&](const uint8_t*, const uint8_t* high, bool& changed) {
          TIndexPath path;
          TIndexTree tree(c, walk.Nav.Keys, path);
          tree.AddKeysToBitmap(walk.Leaf, bitmap, high, walk.Entry, changed);
        });
    if (done) return;
  }
}

int64_t CountKeysInRanges(TDataCursor& c, const std::vector<uint8_t>& ranges) {
  TReadLockScope scope(c);
  if (c.Table == nullptr || c.IsPhysicalOrder()) return 0;
  TRangeListWalk walk(c, ranges);
  for (int attempt = 0;; ++attempt) {
    if (attempt > kMaxRestarts) c.RaiseCursorError(VIZARA_INDEXCORRUPT);
    int64_t total = 0;
    const bool done = walk.Walk(
        [&](const TPage&, int32_t first, int32_t end) { total += end - first; },
        [&](const uint8_t* low, const uint8_t* high, bool&) {
          // The range runs on past this leaf: counted by the ordinals of its ends.
          total += c.CountKeysInRange(low, high);
        });
    if (done) return total;
  }
}

// ---------------------------------------------------------------------------------
// The estimate of a comparison

bool TDataCursor::EncodeKeyConstant(const FieldDescriptor& field, const TExpToken& constant,
                                    uint8_t* key) {
  TNavigator nav(*this);
  return EncodeConstantKey(*this, field, constant, key, nav.Keys.KeyCaseInsensitive != 0);
}

int32_t TDataCursor::EstimateRangeCount(uint8_t op, const TExpToken& column,
                                        const TExpToken* constant, int32_t prefixLength) {
  const FieldDescriptor* field = GetTableFieldDef(column.FieldNumber);
  if (field == nullptr) return 0;
  const bool text = field->DataType == kTypeString;
  const bool isNull = constant == nullptr || constant->IsNull != 0 ||
                      EmptyTextBound(op, *field, *constant);
  if (isNull && NullBoundPassesNothing(op, *field, constant)) return 0;
  TKeyBuffer k1{}, k2{};
  if (!isNull && !EncodeKeyConstant(*field, *constant, k1.data())) {
    return GetPhysicalRecordCount();
  }
  const int32_t size = GetKeyFieldSize(*field);
  if (text && LocaleID != 0 && !isNull && prefixLength == 0 &&
      (op == kCodeGreater || op == kCodeLess || op == kCodeNotEqual)) {
    // As the evaluation counts it: the keys from the value on (or all) less the equal ones.
    TKeyBuffer low(k1), high{};
    if (op == kCodeNotEqual) {
      SetKeyLowest(low.data());
      SetKeyHighest(high.data());
    } else {
      BuildRangeKeys(op == kCodeGreater ? kCodeGreaterEqual : kCodeLessEqual, kTypeString, size, 0,
                     low.data(), high.data(), false, false);
    }
    BuildRangeKeys(kCodeEqual, kTypeString, size, 0, k1.data(), k2.data(), false, false);
    return std::max(CountKeysInRange(low.data(), high.data()) - CountKeysInRange(k1.data(), k2.data()), 0);
  }
  if (op == kCodeNotEqual && !isNull) {
    if (prefixLength > 0) {
      BuildRangeKeys(kCodeNotEqual, field->DataType, size, prefixLength, k1.data(), k2.data(),
                     false, false);
      return std::max(GetPhysicalRecordCount() - CountKeysInRange(k1.data(), k2.data()), 0);
    }
    TKeyBuffer k3(k1), k4{};
    BuildRangeKeys(kCodeLess, field->DataType, size, 0, k1.data(), k2.data(), false, true);
    BuildRangeKeys(kCodeGreater, field->DataType, size, 0, k3.data(), k4.data(), false, true);
    return CountKeysInRange(k1.data(), k2.data()) + CountKeysInRange(k3.data(), k4.data());
  }
  BuildRangeKeys(op, field->DataType, size, prefixLength, k1.data(), k2.data(), isNull, false);
  return CountKeysInRange(k1.data(), k2.data());
}

}  // namespace vizara
