// Index keys: the description of the index a cursor works on, the byte-comparable key
// of a record for that index, and the comparison of two keys.
//
// A key is, per key field in the index's field order, one null byte (1 value, 0 NULL)
// and the field's encoded bytes, then for a non-unique index the record's RecordID as
// a 4-byte suffix that makes every key of the index unique. Keys are fixed-size (the
// description's KeyLength) and zero-filled, so keys compare without decoding: numbers
// and dates are stored so that unsigned byte order is value order, a descending field
// reverses only its own comparison, and only string fields of a table with a locale go
// through the locale's collation. The RecordID suffix always compares ascending.
//
// Invariant of a loaded description: KeyFields[i] is non-null for i < KeyFieldCount,
// and the fields' key spans fit inside KeyLength, so building and comparing keys never
// reads or writes past a key buffer of KeyLength bytes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/core/engine_error.h"
#include "engine/core/field_descriptor.h"
#include "engine/core/index_format.h"

namespace vizara {

// The slot that means physical record order (no index).
inline constexpr uint8_t kPhysicalOrderSlot = 255;
// Size of the key buffers callers keep.
inline constexpr int32_t kKeyBufferSize = kMaxIndexKeySize;

// The description of the current index, loaded from the slot's index descriptor.
// Arrays are indexed from 0 here (key field 1 is element 0).
struct TKeyDescription {
  uint8_t IndexSlot = kPhysicalOrderSlot;
  std::string IndexName;
  uint16_t KeyLength = 0;
  uint8_t KeyFieldCount = 0;
  std::array<int16_t, kMaxIndexKeyFields> KeyFieldNumbers{};
  std::array<const FieldDescriptor*, kMaxIndexKeyFields> KeyFields{};
  std::array<uint8_t, kMaxIndexKeyFields> KeyFieldFlags{};  // 1 = descending
  uint8_t KeyDescending = 0;
  uint8_t KeyCaseInsensitive = 0;
  uint8_t KeyUnique = 0;
  uint8_t KeyCompression = 0;
  uint8_t KeyNoCounts = 0;
  uint32_t LocaleID = 0;
  // Set when the description is loaded and every field compares as ascending unsigned
  // bytes (no descending field, no string field under a locale): a comparison is then
  // one byte comparison over the whole length. False means "compare field by field",
  // which is right for any description.
  bool ByteOrder = false;

  bool IsPhysicalOrder() const { return IndexSlot == kPhysicalOrderSlot; }
  bool IsTextIndex() const { return IndexSlot == kTextIndexSlot; }
};

// Finds the table's descriptor of a key field number (-1 RecordID, -2 RecordHash);
// nullptr when the table has no such field.
using TKeyFieldLookup = std::function<const FieldDescriptor*(int16_t fieldNumber)>;

// Clears the description to physical record order.
void ClearKeyDescription(TKeyDescription& description);

// Fills the description of a slot from its descriptor. A key field that the table does
// not have, or key fields that do not fit the stored key size, mean damaged
// definitions: 8961 with the context. The cursor builds each index's description once,
// through TDataCursor::KeyDescriptionOf, and keeps it until the definitions change.
void LoadKeyDescription(TKeyDescription& description, uint8_t slot,
                        const IndexDescriptor& descriptor, const TKeyFieldLookup& lookup,
                        uint32_t localeID, const ErrorContext& context);

// Writes the key of a record image (recordSize bytes) into key, which holds at least
// KeyLength bytes. A field whose bytes lie outside the image means a damaged table
// definition: 8961 with the context.
void BuildKey(const TKeyDescription& description, const uint8_t* record, int32_t recordSize,
              uint8_t* key, const ErrorContext& context);

// The key bytes BuildKey writes for one number, date, time or timestamp field of a
// record (its null byte, then the value) at key; False, with nothing written, for a
// field of another kind or size. The record holds the field's bytes (the caller's
// check), for one field's part of a key without the whole key.
bool BuildNumberKeyField(const FieldDescriptor& field, const uint8_t* record, uint8_t* key);

// The key of an index whose fields are all numbers, dates, times, timestamps or the
// RecordID (a result's primary key ends with it), laid out once: Build writes the bytes
// BuildKey writes, without the checks and the scratch copies BuildKey makes per key.
class TNumberKey {
 public:
  // Lays the key out; False (and Build unusable) for a key with a field of another
  // kind, or one whose bytes would lie outside a record of recordSize bytes or the key.
  bool Take(const TKeyDescription& description, int32_t recordSize);
  bool Usable() const { return Ready; }
  void Build(const uint8_t* record, uint8_t* key) const;

  // How a field is keyed from its stored bytes: None for a field of another type, or
  // one whose stored size is not the one its encoding reads.
  enum class TKind : uint8_t { None, Integer, Word, SmallInt, Float, LargeInt };
  static TKind KindOf(const FieldDescriptor& field);
  // Writes the key bytes of a value of that kind (value null: a NULL).
  static void Encode(TKind kind, const uint8_t* value, uint8_t* dest);

 private:
  struct TPart {
    int32_t Value = 0;  // offset of the value in the record
    int32_t At = 0;     // offset of the null byte in the key
    bool Pseudo = false;
    TKind Kind = TKind::None;
  };
  // Keys of more fields are built by BuildKey.
  static constexpr int32_t kMostParts = 16;
  std::array<TPart, kMostParts> Parts{};
  int32_t Count = 0;
  int32_t Length = 0;
  int32_t SuffixAt = -1;  // the RecordID suffix of a key that is not unique
  bool Filled = false;    // the parts and suffix write every byte of the key
  bool Ready = false;
};
// -1, 0 or 1: how key a sorts against key b over the first `length` bytes. A length
// that ends inside the key compares only the leading fields (partial keys, ranges).
int CompareKeys(const TKeyDescription& description, const uint8_t* a, const uint8_t* b,
                int32_t length);

// The word of a full-text key: bytes 3 to 63, the word upper-cased and zero-padded.
inline constexpr int32_t kTextKeyWordOffset = 3;
inline constexpr int32_t kTextKeyWordLength = 61;

// -1, 0 or 1: how the words of two full-text keys sort in the index, over their first
// `length` characters (at most kTextKeyWordLength). Under a locale this is its
// collation, case-sensitive (the words are upper-cased), so keys whose bytes differ
// can still be the same key.
int CompareTextKeyWords(uint32_t localeID, const uint8_t* a, const uint8_t* b,
                        int32_t length = kTextKeyWordLength);

// The position key length: 4 (a physical record number) in physical order, else the
// key length.
inline int32_t GetKeyLength(const TKeyDescription& description) {
  return description.IsPhysicalOrder() ? 4 : description.KeyLength;
}

// 9729 with the index name ("Primary" when it has none) and the context's table.
[[noreturn]] void RaiseKeyViolation(const TKeyDescription& description,
                                    const ErrorContext& context);

}  // namespace vizara
