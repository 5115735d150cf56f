#include "engine/cursor/index_keys.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/error_codes.h"
#include "engine/core/keys.h"
#include "engine/core/table_format.h"
#include "platform/byte_codec.h"
#include "platform/locale.h"

namespace vizara {
namespace {

// The full-text key: null byte and field number, the upper-cased word, the RecordID.
constexpr int32_t kTextRecordIDOffset = kTextKeyWordOffset + kTextKeyWordLength;

int Sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

// Key bytes of equal length in unsigned byte order, reversed for a descending field.
// Both sides are key buffers of at least `count` bytes. Keys are short, so eight bytes
// at a time read as big-endian words beat a call of memcmp.
int CompareKeyBytes(const uint8_t* a, const uint8_t* b, std::size_t count, bool descending) {
  int r = 0;
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      r = x < y ? -1 : 1;
      return descending ? -r : r;
    }
  }
  if (i + 4 <= count) {
    uint32_t x;
    uint32_t y;
    std::memcpy(&x, a + i, 4);
    std::memcpy(&y, b + i, 4);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap32(x);
        y = __builtin_bswap32(y);
      }
      r = x < y ? -1 : 1;
      return descending ? -r : r;
    }
    i += 4;
  }
  for (; i < count; ++i) {
    if (a[i] != b[i]) {
      r = a[i] < b[i] ? -1 : 1;
      return descending ? -r : r;
    }
  }
  return 0;
}

bool IsPseudoField(int16_t number) {
  return number == kRecordIDFieldNumber || number == kRecordHashFieldNumber;
}

// Locale comparison of two string key fields of `length` bytes. A length of 0 compares
// nothing (the locale routine would read it as "whole texts"); a locale that cannot be
// used falls back to byte order so that the order stays total.
int CompareStringField(uint32_t localeID, const uint8_t* a, const uint8_t* b, int32_t length) {
  if (length <= 0) return 0;
  const int r = LocaleCompareStr(localeID, reinterpret_cast<const char*>(a),
                                 reinterpret_cast<const char*>(b), std::size_t(length), false);
  if (r == -2) return CompareBytes(a, b, std::size_t(length), false);
  return Sign(r);
}

}  // namespace

// A number whose stored size is what its encoder reads is encoded straight from the
// record (value null: a NULL, which keys as the zero every NULL is stored with), as
// the copy padded with zeros that other fields take would give it.
TNumberKey::TKind TNumberKey::KindOf(const FieldDescriptor& field) {
  switch (field.DataType) {
    case kTypeDate:
    case kTypeInteger:
    case kTypeTime:
      return field.PhysicalSize == 4 ? TKind::Integer : TKind::None;
    case kTypeBoolean:
    case kTypeWord:
      return field.PhysicalSize == 2 ? TKind::Word : TKind::None;
    case kTypeSmallInt:
      return field.PhysicalSize == 2 ? TKind::SmallInt : TKind::None;
    case kTypeFloat:
    case kTypeTimestamp:
      return field.PhysicalSize == 8 ? TKind::Float : TKind::None;
    case kTypeLargeInt:
      return field.PhysicalSize == 8 ? TKind::LargeInt : TKind::None;
    default:
      return TKind::None;
  }
}

void TNumberKey::Encode(TKind kind, const uint8_t* value, uint8_t* dest) {
  switch (kind) {
    case TKind::Integer:
      IntegerToKey(value != nullptr ? GetI32(value) : 0, dest);
      break;
    case TKind::Word:
      WordToKey(value != nullptr ? GetU16(value) : 0, dest);
      break;
    case TKind::SmallInt:
      SmallIntToKey(value != nullptr ? GetI16(value) : 0, dest);
      break;
    case TKind::Float:
      FloatToKey(value != nullptr ? GetF64(value) : 0.0, dest);
      break;
    case TKind::LargeInt:
      LargeIntToKey(value != nullptr ? GetI64(value) : 0, dest);
      break;
    case TKind::None:
      break;
  }
}

namespace {

// TNumberKey's encoding of the field; False for a field it does not encode.
bool EncodeStoredNumber(const FieldDescriptor& field, const uint8_t* value, uint8_t* dest) {
  const TNumberKey::TKind kind = TNumberKey::KindOf(field);
  if (kind == TNumberKey::TKind::None) return false;
  TNumberKey::Encode(kind, value, dest);
  return true;
}

int CompareTextKeys(const TKeyDescription& d, const uint8_t* a, const uint8_t* b) {
  int r = CompareKeyBytes(a, b, kTextKeyWordOffset, false);
  if (r != 0) return r;
  r = CompareTextKeyWords(d.LocaleID, a + kTextKeyWordOffset, b + kTextKeyWordOffset);
  if (r != 0) return r;
  return CompareKeyBytes(a + kTextRecordIDOffset, b + kTextRecordIDOffset, 4, false);
}

}  // namespace

int CompareTextKeyWords(uint32_t localeID, const uint8_t* a, const uint8_t* b, int32_t length) {
  return CompareStringField(localeID, a, b, std::min(length, kTextKeyWordLength));
}

void ClearKeyDescription(TKeyDescription& d) {
  d = TKeyDescription{};
}

void LoadKeyDescription(TKeyDescription& d, uint8_t slot, const IndexDescriptor& descriptor,
                        const TKeyFieldLookup& lookup, uint32_t localeID,
                        const ErrorContext& context) {
  ClearKeyDescription(d);
  if (slot == kPhysicalOrderSlot) return;
  d.IndexSlot = slot;
  d.IndexName = descriptor.GetName();
  d.KeyLength = descriptor.GetKeySize();
  d.KeyFieldCount = std::min<uint8_t>(descriptor.GetFieldCount(), kMaxIndexKeyFields);
  d.KeyDescending = descriptor.GetDescending() ? 1 : 0;
  d.KeyCaseInsensitive = descriptor.GetCaseInsensitive() ? 1 : 0;
  d.KeyUnique = descriptor.GetUnique() ? 1 : 0;
  d.KeyCompression = descriptor.GetCompression();
  d.KeyNoCounts = descriptor.GetNoCounts() ? 1 : 0;
  d.LocaleID = localeID;
  if (d.KeyLength > kMaxIndexKeySize) RaiseError(VIZARA_HEADERCORRUPT, context);
  int32_t span = 0;
  bool byteOrder = true;
  for (int i = 0; i < d.KeyFieldCount; ++i) {
    d.KeyFieldNumbers[size_t(i)] = descriptor.GetFieldNumber(i);
    d.KeyFieldFlags[size_t(i)] = descriptor.GetFieldDescending(i) ? 1 : 0;
    const FieldDescriptor* field = lookup ? lookup(d.KeyFieldNumbers[size_t(i)]) : nullptr;
    if (field == nullptr) RaiseError(VIZARA_HEADERCORRUPT, context);
    d.KeyFields[size_t(i)] = field;
    span += GetKeyFieldSize(*field) + 1;
    if (d.KeyFieldFlags[size_t(i)] != 0 || (d.LocaleID != 0 && field->DataType == kTypeString)) {
      byteOrder = false;
    }
  }
  // The field-by-field comparison walks adjacent byte spans from the first byte on, each
  // ascending and in byte order here, and the rest (the RecordID suffix) ascending too.
  d.ByteOrder = byteOrder && !d.IsTextIndex();
  // The full-text key has a layout of its own; every other key is its fields' spans
  // plus the RecordID suffix of a non-unique index.
  if (!d.IsTextIndex()) {
    if (d.KeyUnique == 0) span += kRecordIDSuffixSize;
    if (span > d.KeyLength) RaiseError(VIZARA_HEADERCORRUPT, context);
  } else if (d.KeyLength != kTextIndexKeySize) {
    RaiseError(VIZARA_HEADERCORRUPT, context);
  }
}

bool BuildNumberKeyField(const FieldDescriptor& field, const uint8_t* record, uint8_t* key) {
  if (IsPseudoField(field.FieldNumber)) return false;
  const bool hasValue = record[field.Offset] != 0;
  if (!EncodeStoredNumber(field, hasValue ? record + field.Offset + 1 : nullptr, key + 1)) {
    return false;
  }
  key[0] = hasValue ? 1 : 0;
  return true;
}

void BuildKey(const TKeyDescription& d, const uint8_t* record, int32_t recordSize, uint8_t* key,
              const ErrorContext& context) {
  std::memset(key, 0, d.KeyLength);
  if (recordSize < int32_t(record_header::kSize)) RaiseError(VIZARA_HEADERCORRUPT, context);
  // The encoder may upper-case in place, so it works on a copy of the value. BCD values
  // are read through a full-size scratch even if the stored size is short.
  constexpr size_t kInlineValue = 256;
  uint8_t inlineValue[kInlineValue];
  std::vector<uint8_t> largeValue;
  int32_t p = 0;
  for (int i = 0; i < d.KeyFieldCount; ++i) {
    const FieldDescriptor& field = *d.KeyFields[size_t(i)];
    const int32_t keySize = GetKeyFieldSize(field);
    // Pseudo-fields keep their value at their offset and are never NULL; every other
    // field has its null flag at the offset and the value after it.
    const bool pseudo = IsPseudoField(field.FieldNumber);
    const int32_t valueOffset = pseudo ? field.Offset : field.Offset + 1;
    if (valueOffset + int32_t(field.PhysicalSize) > recordSize || p + 1 + keySize > d.KeyLength) {
      RaiseError(VIZARA_HEADERCORRUPT, context);
    }
    const bool hasValue = pseudo || record[field.Offset] != 0;
    key[p] = hasValue ? 1 : 0;
    if (EncodeStoredNumber(field, hasValue ? record + valueOffset : nullptr, key + p + 1)) {
      p += keySize + 1;
      continue;
    }
    const size_t scratch = std::max<size_t>(field.PhysicalSize, 34);
    uint8_t* value = inlineValue;
    if (scratch > kInlineValue) {
      largeValue.resize(scratch);
      value = largeValue.data();
    }
    // A NULL field keys as the zeroed value every NULL is stored with, whatever bytes a
    // damaged or repaired record still holds behind its flag: two NULLs must meet in a
    // unique index as they do when posted.
    if (hasValue) {
      std::memcpy(value, record + valueOffset, field.PhysicalSize);
      std::memset(value + field.PhysicalSize, 0, scratch - field.PhysicalSize);
    } else {
      std::memset(value, 0, scratch);
    }
    EncodeKeyField(field, value, key + p, d.KeyCaseInsensitive != 0, d.LocaleID);
    p += keySize + 1;
  }
  if (d.KeyUnique == 0) {
    if (p + kRecordIDSuffixSize > d.KeyLength) RaiseError(VIZARA_HEADERCORRUPT, context);
    IntegerToKey(GetI32(record + record_header::kRecordID), key + p);
  }
}

bool TNumberKey::Take(const TKeyDescription& d, int32_t recordSize) {
  Ready = false;
  if (d.IsPhysicalOrder() || d.IsTextIndex() || recordSize < int32_t(record_header::kSize) ||
      d.KeyFieldCount > kMostParts) {
    return false;
  }
  int32_t p = 0;
  for (int i = 0; i < d.KeyFieldCount; ++i) {
    const FieldDescriptor* field = d.KeyFields[size_t(i)];
    if (field == nullptr) return false;
    const TKind kind = KindOf(*field);
    if (kind == TKind::None) return false;
    const int32_t keySize = GetKeyFieldSize(*field);
    const bool pseudo = IsPseudoField(field->FieldNumber);
    const int32_t valueOffset = pseudo ? field->Offset : field->Offset + 1;
    if (valueOffset + int32_t(field->PhysicalSize) > recordSize || p + 1 + keySize > d.KeyLength) {
      return false;
    }
    Parts[size_t(i)] = TPart{valueOffset, p, pseudo, kind};
    p += keySize + 1;
  }
  SuffixAt = -1;
  if (d.KeyUnique == 0) {
    if (p + kRecordIDSuffixSize > d.KeyLength) return false;
    SuffixAt = p;
    p += kRecordIDSuffixSize;
  }
  Count = d.KeyFieldCount;
  Length = d.KeyLength;
  // Each part writes its flag and every byte of its value (its stored size): parts that
  // reach the key's end leave no byte to clear.
  Filled = p == Length;
  Ready = true;
  return true;
}

void TNumberKey::Build(const uint8_t* record, uint8_t* key) const {
  if (!Filled) std::memset(key, 0, std::size_t(Length));
  for (int32_t i = 0; i < Count; ++i) {
    const TPart& part = Parts[size_t(i)];
    // A field's NULL flag is the byte before its value.
    const bool hasValue = part.Pseudo || record[part.Value - 1] != 0;
    key[part.At] = hasValue ? 1 : 0;
    Encode(part.Kind, hasValue ? record + part.Value : nullptr, key + part.At + 1);
  }
  if (SuffixAt >= 0) IntegerToKey(GetI32(record + record_header::kRecordID), key + SuffixAt);
}

int CompareKeys(const TKeyDescription& d, const uint8_t* a, const uint8_t* b, int32_t length) {
  const int32_t n = std::min<int32_t>(length, d.KeyLength);
  if (d.ByteOrder) return n > 0 ? CompareKeyBytes(a, b, std::size_t(n), false) : 0;
  if (d.IsTextIndex()) return CompareTextKeys(d, a, b);
  int32_t t = 0;
  for (int i = 0; i < d.KeyFieldCount && t < n; ++i) {
    const FieldDescriptor& field = *d.KeyFields[size_t(i)];
    const int32_t s = GetKeyFieldSize(field);
    const bool descending = d.KeyFieldFlags[size_t(i)] != 0;
    int r = 0;
    if (d.LocaleID != 0 && field.DataType == kTypeString) {
      r = CompareKeyBytes(a + t, b + t, 1, descending);
      if (r != 0) return r;
      const int32_t count = std::min(s, n - t - 1);
      r = CompareStringField(d.LocaleID, a + t + 1, b + t + 1, count);
      if (descending) r = -r;
      t += count + 1;
    } else {
      const int32_t count = std::min(s + 1, n - t);
      r = CompareKeyBytes(a + t, b + t, std::size_t(std::max(count, 0)), descending);
      t += count;
    }
    if (r != 0) return r;
  }
  if (t < n) return CompareKeyBytes(a + t, b + t, std::size_t(n - t), false);
  return 0;
}

void RaiseKeyViolation(const TKeyDescription& d, const ErrorContext& context) {
  ErrorContext c = context;
  c.Index = d.IndexName.empty() ? "Primary" : d.IndexName;
  RaiseError(VIZARA_KEYVIOL, c);
}

}  // namespace vizara
