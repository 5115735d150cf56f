/*
 * Builds index keys from records held in memory and checks that their bytes and their order are
 * what the index fields ask for. A test fills a record through a small table of fields, turns it
 * into a key under a description made from field numbers, and compares two such keys or looks at
 * the bytes of one. Where exact bytes are expected they come mostly from the engine's own
 * encoders, so those checks pin the layout of a key rather than the encoding of a number.
 * Descriptions that do not fit their table must end in an error code, and full-text keys are put
 * together by hand because they have a layout of their own.
 */
#include "engine/cursor/index_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/error_codes.h"
#include "engine/core/index_definitions.h"
#include "engine/core/keys.h"
#include "engine/core/table_format.h"
#include "platform/byte_codec.h"
#include "platform/locale.h"
#include "tests/support/numbered.h"

namespace vizara {
namespace {

using Bytes = std::vector<uint8_t>;

// Turns a thrown engine error into its code so that a test can compare it; 0 means the action
// returned normally. An exception of another type is not caught here and fails the test.
uint16_t ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EVIZARAEngineError& e) {
    return e.ErrorCode;
  }
  return 0;
}

// A table of six fields laid out after the 25-byte record header, each a null flag
// followed by its stored bytes.
class KeyTable {
 public:
  // The numbers start at 1 and must follow the order of the Add calls in the constructor, because
  // a field is found at position number - 1.
  enum : int16_t { kInt = 1, kText = 2, kFloat = 3, kSmall = 4, kLarge = 5, kDate = 6 };

  KeyTable() {
    Add(kTypeInteger, 4);
    Add(kTypeString, 11);
    Add(kTypeFloat, 8);
    Add(kTypeSmallInt, 2);
    Add(kTypeLargeInt, 8);
    Add(kTypeDate, 4);
    // The RecordID stands apart from the other fields under number -1. Its offset points into the
    // record header, where the value has no null flag in front of it.
    RecordID.FieldNumber = -1;
    RecordID.DataType = kTypeInteger;
    RecordID.PhysicalSize = 4;
    RecordID.Offset = record_header::kRecordID;
  }

  // A number the table does not have gives null, which is how a test offers a definition that
  // names a missing field. The pointers stay valid because fields are added only in the
  // constructor.
  const FieldDescriptor* Lookup(int16_t n) const {
    if (n == -1) return &RecordID;
    if (n < 1 || n > int16_t(Fields.size())) return nullptr;
    return &Fields[size_t(n - 1)];
  }

  // fields: (number, descending) pairs.
  TKeyDescription Index(std::initializer_list<std::pair<int16_t, bool>> fields, bool unique = true,
                        bool caseInsensitive = false, uint32_t locale = 0, uint8_t slot = 1) {
    IndexDescriptor d;
    d.SetName("Idx");
    int i = 0;
    int32_t size = 0;
    for (const auto& [number, descending] : fields) {
      d.SetFieldNumber(i, number);
      d.SetFieldDescending(i, descending);
      // The lookup is not checked for null here, so an index may name only -1 or 1 to 6. The sum
      // of the spans becomes the declared key size.
      size += KeyFieldSpan(*Lookup(number));
      ++i;
    }
    d.SetFieldCount(uint8_t(i));
    d.SetUnique(unique);
    d.SetCaseInsensitive(caseInsensitive);
    // A key that is not unique carries the RecordID behind its fields, so it needs 4 bytes more:
    // one integer field gives 5 + 4 = 9.
    d.SetKeySize(uint16_t(size + (unique ? 0 : 4)));
    TKeyDescription k;
    LoadKeyDescription(k, slot, d, [this](int16_t n) { return Lookup(n); }, locale, {});
    return k;
  }

  // All field bytes start as zero, so every null flag says NULL and a test sets only the fields it
  // wants to hold a value.
  Bytes NewRecord(int32_t recordID = 1) const {
    Bytes r(size_t(RecordSize), 0);
    PutI32(&r[record_header::kRecordID], recordID);
    return r;
  }
  // Only the flag is cleared; the old value bytes stay behind it, which lets a test check that a
  // NULL's leftovers do not reach the key.
  static void SetNull(Bytes& r, const FieldDescriptor& f) { r[f.Offset] = 0; }
  void SetInt(Bytes& r, int16_t n, int32_t v) const {
    Put(r, n, [&](uint8_t* p) { PutI32(p, v); });
  }
  void SetSmall(Bytes& r, int16_t n, int16_t v) const {
    Put(r, n, [&](uint8_t* p) { PutI16(p, v); });
  }
  void SetLarge(Bytes& r, int16_t n, int64_t v) const {
    Put(r, n, [&](uint8_t* p) { PutI64(p, v); });
  }
  void SetFloat(Bytes& r, int16_t n, double v) const {
    Put(r, n, [&](uint8_t* p) { PutF64(p, v); });
  }
  // The terminator is copied too, so a text may have at most 10 characters in its 11 bytes. A
  // shorter text leaves part of the old one behind its terminator: "app" over "apple" still holds
  // the "e".
  void SetText(Bytes& r, int16_t n, const std::string& v) const {
    Put(r, n, [&](uint8_t* p) { std::memcpy(p, v.c_str(), v.size() + 1); });
  }

  // The buffer is filled with 0xEE first, so a key byte that BuildKey left unwritten would show up
  // in a comparison with expected bytes. The key is cut to its length only afterwards, as building
  // gets the full buffer.
  Bytes Key(const TKeyDescription& k, const Bytes& record) const {
    Bytes key(kKeyBufferSize, 0xEE);
    BuildKey(k, record.data(), int32_t(record.size()), key.data(), {});
    key.resize(k.KeyLength);
    return key;
  }

  std::vector<FieldDescriptor> Fields;
  FieldDescriptor RecordID;
  int32_t RecordSize = 0;

 private:
  // Places the next field right behind the last one, one flag byte plus its size. With the 25-byte
  // header, the integer starts at 25, the text at 30 and the float at 42; the six fields take 43
  // bytes, and with 8 spare bytes the record is 76 long.
  void Add(uint8_t type, uint16_t size) {
    FieldDescriptor f;
    f.FieldNumber = int16_t(Fields.size() + 1);
    f.Name = test::Numbered("F", f.FieldNumber);
    f.DataType = type;
    f.Size = size;
    f.PhysicalSize = size;
    f.Offset = uint16_t(record_header::kSize + NextOffset);
    NextOffset += size + 1;
    Fields.push_back(f);
    RecordSize = int32_t(record_header::kSize) + NextOffset + 8;
  }
  // Marks the field as not NULL and hands the writer the first byte behind the flag. The writer
  // must keep to the field's size, or it runs into the flag of the next field.
  template <typename F>
  void Put(Bytes& r, int16_t n, F write) const {
    const FieldDescriptor& f = Fields[size_t(n - 1)];
    r[f.Offset] = 1;
    write(&r[f.Offset + 1u]);
  }
  // Counted from the end of the record header, not from the start of the record.
  int32_t NextOffset = 0;
};

// Compares over the whole key length; tests of partial lengths call CompareKeys themselves.
int Compare(const TKeyDescription& k, const Bytes& a, const Bytes& b) {
  return CompareKeys(k, a.data(), b.data(), k.KeyLength);
}

TEST(IndexKeys, NullSortsFirstAscendingAndLastDescending) {
  KeyTable t;
  for (bool descending : {false, true}) {
    const TKeyDescription k = t.Index({{KeyTable::kInt, descending}});
    Bytes r = t.NewRecord();
    const Bytes null = t.Key(k, r);
    // The flag byte is 0 for NULL and 1 for a value in both directions, so a descending field is
    // not stored differently here: the reversal has to come from the comparison.
    EXPECT_EQ(null[0], 0);
    t.SetInt(r, KeyTable::kInt, -5);
    const Bytes minus = t.Key(k, r);
    EXPECT_EQ(minus[0], 1);
    t.SetInt(r, KeyTable::kInt, 7);
    const Bytes seven = t.Key(k, r);
    // Ascending order is NULL, -5, 7. For a descending field every expected sign flips, the one
    // against NULL included, while equal keys stay equal.
    const int s = descending ? -1 : 1;
    EXPECT_EQ(Compare(k, null, minus), -s);
    EXPECT_EQ(Compare(k, minus, seven), -s);
    EXPECT_EQ(Compare(k, seven, null), s);
    EXPECT_EQ(Compare(k, seven, seven), 0);
  }
}

TEST(IndexKeys, ADescendingFieldReversesOnlyItself) {
  KeyTable t;
  const TKeyDescription k = t.Index({{KeyTable::kInt, false}, {KeyTable::kSmall, true}});
  auto key = [&](int32_t a, int16_t b) {
    Bytes r = t.NewRecord();
    t.SetInt(r, KeyTable::kInt, a);
    t.SetSmall(r, KeyTable::kSmall, b);
    return t.Key(k, r);
  };
  // With equal first fields the descending second one decides, so 5 comes before 3. In the next
  // two checks the first fields differ, and the second must not matter.
  EXPECT_EQ(Compare(k, key(1, 5), key(1, 3)), -1);
  EXPECT_EQ(Compare(k, key(1, 3), key(2, 9)), -1);
  EXPECT_EQ(Compare(k, key(2, -9), key(1, 9)), 1);
}

TEST(IndexKeys, APartialLengthComparesTheLeadingFieldsOnly) {
  KeyTable t;
  // The integer takes key bytes 0 to 4 and the small integer bytes 5 to 7, so a length of 5 ends
  // exactly between them and 8 is the whole key.
  const TKeyDescription k = t.Index({{KeyTable::kInt, false}, {KeyTable::kSmall, false}});
  Bytes r = t.NewRecord();
  t.SetInt(r, KeyTable::kInt, 4);
  t.SetSmall(r, KeyTable::kSmall, 1);
  const Bytes a = t.Key(k, r);
  t.SetSmall(r, KeyTable::kSmall, 2);
  const Bytes b = t.Key(k, r);
  EXPECT_EQ(CompareKeys(k, a.data(), b.data(), 5), 0);
  EXPECT_EQ(CompareKeys(k, a.data(), b.data(), 6), 0);  // the second null byte only
  EXPECT_EQ(CompareKeys(k, a.data(), b.data(), 8), -1);
  EXPECT_EQ(CompareKeys(k, a.data(), b.data(), 0), 0);
  t.SetInt(r, KeyTable::kInt, 5);
  const Bytes c = t.Key(k, r);
  EXPECT_EQ(CompareKeys(k, a.data(), c.data(), 3), 0);  // inside the first field
  EXPECT_EQ(CompareKeys(k, a.data(), c.data(), 5), -1);
}

// Compares every value with every other in both directions and with itself, so a comparison that
// is right only one way round fails too. Nine values make 81 comparisons.
template <typename T, typename Set>
void ExpectNumericOrder(KeyTable& t, int16_t field, std::vector<T> values, Set set) {
  const TKeyDescription k = t.Index({{field, false}});
  std::vector<std::pair<T, Bytes>> keys;
  for (T v : values) {
    Bytes r = t.NewRecord();
    set(r, v);
    keys.emplace_back(v, t.Key(k, r));
  }
  for (const auto& [a, ka] : keys) {
    for (const auto& [b, kb] : keys) {
      const int expected = a < b ? -1 : (b < a ? 1 : 0);
      // The conversion to double serves only the failure message; large 64-bit values may be
      // rounded there, but the expected order comes from the values themselves.
      EXPECT_EQ(Compare(k, ka, kb), expected) << double(a) << " vs " << double(b);
    }
  }
}

TEST(IndexKeys, NumericKeysOrderAsNumbers) {
  KeyTable t;
  // The values cross the sign (-1, 0) and a byte boundary (255, 256), where comparing plain stored
  // bytes would go wrong. The smallest integer is written as a difference because its digits alone
  // do not fit an int.
  ExpectNumericOrder<int32_t>(t, KeyTable::kInt,
                              {-2147483647 - 1, -70000, -1, 0, 1, 255, 256, 70000, 2147483647},
                              [&](Bytes& r, int32_t v) { t.SetInt(r, KeyTable::kInt, v); });
  ExpectNumericOrder<int16_t>(t, KeyTable::kSmall, {-32768, -300, -1, 0, 1, 300, 32767},
                              [&](Bytes& r, int16_t v) { t.SetSmall(r, KeyTable::kSmall, v); });
  ExpectNumericOrder<int64_t>(t, KeyTable::kLarge,
                              {INT64_MIN, -5000000000LL, -1, 0, 1, 5000000000LL, INT64_MAX},
                              [&](Bytes& r, int64_t v) { t.SetLarge(r, KeyTable::kLarge, v); });
  // Negative doubles need care: their raw bits grow with the magnitude, so -1e300 would come after
  // -2.5 if the bits were compared as they are.
  ExpectNumericOrder<double>(t, KeyTable::kFloat,
                             {-1e300, -2.5, -1e-300, 0.0, 1e-300, 0.5, 2.5, 1e300},
                             [&](Bytes& r, double v) { t.SetFloat(r, KeyTable::kFloat, v); });
  ExpectNumericOrder<int32_t>(t, KeyTable::kDate, {1, 693594, 739000},
                              [&](Bytes& r, int32_t v) { t.SetInt(r, KeyTable::kDate, v); });
}

TEST(IndexKeys, ANonUniqueKeyEndsWithTheRecordIDInAscendingOrder) {
  KeyTable t;
  const TKeyDescription k = t.Index({{KeyTable::kInt, true}}, false);
  EXPECT_EQ(k.KeyLength, 9);
  Bytes r3 = t.NewRecord(3);
  Bytes r9 = t.NewRecord(9);
  t.SetInt(r3, KeyTable::kInt, 10);
  t.SetInt(r9, KeyTable::kInt, 10);
  const Bytes a = t.Key(k, r3);
  const Bytes b = t.Key(k, r9);
  // The suffix starts at byte 5, behind the flag and the four bytes of the integer. It stays
  // ascending although the field is descending, so of two equal values record 3 comes before
  // record 9.
  Bytes suffix(4);
  IntegerToKey(3, suffix.data());
  EXPECT_TRUE(std::equal(suffix.begin(), suffix.end(), a.begin() + 5));
  EXPECT_EQ(Compare(k, a, b), -1);
  t.SetInt(r9, KeyTable::kInt, 11);
  EXPECT_EQ(Compare(k, a, t.Key(k, r9)), 1);  // the descending field still leads
}

TEST(IndexKeys, StringsCompareAsBytesWithoutALocale) {
  KeyTable t;
  const TKeyDescription k = t.Index({{KeyTable::kText, false}});
  Bytes r = t.NewRecord();
  t.SetText(r, KeyTable::kText, "Zebra");
  const Bytes upper = t.Key(k, r);
  t.SetText(r, KeyTable::kText, "apple");
  const Bytes lower = t.Key(k, r);
  // As bytes, "Z" (0x5A) lies below "a" (0x61), so the capital comes first; with a locale the next
  // test expects the opposite.
  EXPECT_EQ(Compare(k, upper, lower), -1);
  t.SetText(r, KeyTable::kText, "app");
  EXPECT_EQ(Compare(k, t.Key(k, r), lower), -1);  // a prefix comes first
}

TEST(IndexKeys, ALocaleCollatesStringFields) {
  KeyTable t;
  const TKeyDescription k =
      t.Index({{KeyTable::kText, false}}, true, false, MakeLocaleId(0x0409, 0));
  Bytes r = t.NewRecord();
  t.SetText(r, KeyTable::kText, "Zebra");
  const Bytes zebra = t.Key(k, r);
  t.SetText(r, KeyTable::kText, "apple");
  const Bytes apple = t.Key(k, r);
  EXPECT_EQ(Compare(k, apple, zebra), -1);
  // A fresh record that was never given a text, so its string field is NULL.
  Bytes n = t.NewRecord();
  EXPECT_EQ(Compare(k, t.Key(k, n), apple), -1);  // NULL first
  // A length that stops after the null byte compares nothing of the text.
  EXPECT_EQ(CompareKeys(k, apple.data(), zebra.data(), 1), 0);
}

TEST(IndexKeys, ACaseInsensitiveIndexHoldsUpperCasedStringsAndLeavesTheRecord) {
  KeyTable t;
  const TKeyDescription k = t.Index({{KeyTable::kText, false}}, true, true);
  Bytes r = t.NewRecord();
  t.SetText(r, KeyTable::kText, "mIxEd");
  // A copy to show that upper-casing happens in the key and not in the record, which a caller
  // still needs as it was.
  const Bytes before = r;
  const Bytes key = t.Key(k, r);
  EXPECT_EQ(r, before);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&key[1])), "MIXED");
  t.SetText(r, KeyTable::kText, "MIXED");
  EXPECT_EQ(Compare(k, key, t.Key(k, r)), 0);
}

TEST(IndexKeys, TheRecordIDIndexAndZeroFilledTail) {
  KeyTable t;
  const TKeyDescription k = t.Index({{-1, false}});
  EXPECT_EQ(k.KeyLength, 5);
  // The key's flag is 1 although the header stores none for the RecordID: it counts as a value
  // that is never NULL.
  const Bytes key = t.Key(k, t.NewRecord(77));
  Bytes expected(5);
  expected[0] = 1;
  IntegerToKey(77, expected.data() + 1);
  EXPECT_EQ(key, expected);

  // Bytes no field covers are zero.
  TKeyDescription wide = k;
  // The field fills 5 bytes, so a length of 9 leaves bytes 5 to 8 uncovered; the 0xEE in the
  // buffer must be replaced by zeros there.
  wide.KeyLength = 9;
  Bytes buffer(9, 0xEE);
  const Bytes record = t.NewRecord(77);
  BuildKey(wide, record.data(), int32_t(record.size()), buffer.data(), {});
  EXPECT_EQ(Bytes(buffer.begin() + 5, buffer.end()), Bytes(4, 0));
}

// A field of each fixed-size type keys as its encoding behind the flag; a NULL keys as
// the zeroed value, whatever bytes it still holds behind its flag.
TEST(IndexKeys, FixedSizeFieldsKeyAsTheirValueAndNullsAsZero) {
  const struct {
    uint8_t Type;
    uint16_t Size;
  } cases[] = {{kTypeInteger, 4}, {kTypeDate, 4},  {kTypeTime, 4},      {kTypeWord, 2},
               {kTypeBoolean, 2}, {kTypeSmallInt, 2}, {kTypeFloat, 8}, {kTypeTimestamp, 8},
               {kTypeLargeInt, 8}, {kTypeBytes, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.Type));
    FieldDescriptor field;
    field.FieldNumber = 1;
    field.Name = "F";
    field.DataType = c.Type;
    field.Size = c.Size;
    field.PhysicalSize = c.Size;
    field.Offset = uint16_t(record_header::kSize);
    IndexDescriptor index;
    index.SetName("Idx");
    index.SetFieldNumber(0, 1);
    index.SetFieldCount(1);
    index.SetUnique(true);
    index.SetKeySize(uint16_t(c.Size + 1));
    TKeyDescription k;
    LoadKeyDescription(k, 1, index, [&](int16_t) { return &field; }, 0, {});
    // The record ends exactly with its only field, so building must accept a field that reaches
    // the last byte.
    Bytes record(record_header::kSize + c.Size + 1u, 0);
    for (const bool null : {false, true}) {
      // Stored bytes with the sign bit set and every byte different.
      for (uint16_t i = 0; i < c.Size; ++i)
        record[record_header::kSize + 1u + i] = uint8_t(0x81 + 7 * i);
      record[field.Offset] = null ? 0 : 1;
      Bytes value(64, 0);
      if (!null) std::memcpy(value.data(), &record[record_header::kSize + 1u], c.Size);
      Bytes expected(c.Size + 1u, 0);
      // For a NULL the value is still all zeros, so the expected key is the encoding of zero and
      // not of the leftover bytes. The flag is set after encoding, so that it is right in both
      // cases.
      EncodeKeyField(field, value.data(), expected.data(), false, 0);
      expected[0] = null ? 0 : 1;
      Bytes key(kKeyBufferSize, 0xEE);
      BuildKey(k, record.data(), int32_t(record.size()), key.data(), {});
      key.resize(c.Size + 1u);
      EXPECT_EQ(key, expected) << (null ? "NULL" : "value");
    }
  }
}

// A key of number fields laid out once (TNumberKey) is the key BuildKey builds: values,
// NULLs over leftover bytes, the RecordID as a field and as the suffix of a key that is
// not unique, a descending field, a key wider than its fields; a string field, a record
// too short for a field and a key too short for its fields are not taken.
TEST(IndexKeys, NumberKeysLaidOutOnceAreTheKeysBuilt) {
  KeyTable t;
  using K = KeyTable;
  struct Case {
    TKeyDescription Description;
    bool Taken;
  };
  // Two 5-byte fields make 10 bytes, widened to 16 to leave a tail of 6. The other key needs 5 + 9
  // = 14 bytes and is cut to 13, one too few for its last field.
  TKeyDescription wide = t.Index({{K::kInt, false}, {-1, false}});
  wide.KeyLength = uint16_t(wide.KeyLength + 6);
  TKeyDescription cut = t.Index({{K::kInt, false}, {K::kLarge, false}});
  cut.KeyLength = uint16_t(cut.KeyLength - 1);
  const Case cases[] = {
      {t.Index({{K::kInt, false}, {-1, false}}), true},
      {t.Index({{K::kFloat, false}, {K::kSmall, false}, {K::kDate, false}}, false), true},
      {t.Index({{K::kLarge, true}, {K::kInt, false}}, false), true},
      {t.Index({{-1, false}}), true},
      {wide, true},
      {t.Index({{K::kInt, false}, {K::kText, false}}), false},
      {cut, false},
  };
  const int32_t values[] = {0, 1, -1, 77, -2147483647 - 1, 2147483647};
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    SCOPED_TRACE(c);
    const TKeyDescription& k = cases[c].Description;
    TNumberKey plan;
    EXPECT_EQ(plan.Take(k, t.RecordSize), cases[c].Taken);
    EXPECT_EQ(plan.Usable(), cases[c].Taken);
    // A plan that was not taken must not be used to build, so nothing is left to compare for this
    // case.
    if (!cases[c].Taken) continue;
    for (std::size_t i = 0; i < std::size(values); ++i) {
      const int32_t v = values[i];
      // The value also serves as the RecordID, so negative and extreme numbers pass through the
      // RecordID field and the suffix too.
      Bytes record = t.NewRecord(v);
      t.SetInt(record, K::kInt, v);
      t.SetFloat(record, K::kFloat, v * 0.25);
      t.SetSmall(record, K::kSmall, int16_t(v));
      // Widened before the multiplication, since three times the largest 32-bit value does not fit
      // an int.
      t.SetLarge(record, K::kLarge, int64_t(v) * 3);
      t.SetInt(record, K::kDate, v / 2);
      // Every other row has NULLs that still hold their old bytes.
      if (i % 2 == 1) {
        // The small integer and the date keep their values, so one key can mix NULLs with values.
        for (const int16_t n : {K::kInt, K::kFloat, K::kLarge}) {
          K::SetNull(record, t.Fields[std::size_t(n - 1)]);
        }
      }
      Bytes built(kKeyBufferSize, 0xEE);
      plan.Build(record.data(), built.data());
      built.resize(k.KeyLength);
      EXPECT_EQ(built, t.Key(k, record)) << v;
    }
  }
  // A record too short for the integer field.
  EXPECT_FALSE(TNumberKey().Take(cases[0].Description, t.Fields[K::kInt - 1].Offset + 4));
}

TEST(IndexKeys, DescriptionsOfPhysicalOrderAndDamagedDefinitions) {
  KeyTable t;
  TKeyDescription k = t.Index({{KeyTable::kInt, false}});
  EXPECT_EQ(GetKeyLength(k), 5);
  // A cleared description means physical order. Its KeyLength is 0, yet GetKeyLength answers 4, so
  // the two are not interchangeable.
  ClearKeyDescription(k);
  EXPECT_TRUE(k.IsPhysicalOrder());
  EXPECT_EQ(GetKeyLength(k), 4);
  EXPECT_EQ(k.KeyLength, 0);

  IndexDescriptor d;
  d.SetFieldCount(1);
  // The table has six fields, so the lookup of field 40 gives null and loading must refuse the
  // definition.
  d.SetFieldNumber(0, 40);
  d.SetKeySize(5);
  EXPECT_EQ(
      ErrorOf([&] { LoadKeyDescription(k, 1, d, [&](int16_t n) { return t.Lookup(n); }, 0, {}); }),
      VIZARA_HEADERCORRUPT);
  // The field number is made valid again, so that only the key size is left to be refused: the
  // integer needs 5 bytes with its flag.
  d.SetFieldNumber(0, KeyTable::kInt);
  d.SetKeySize(4);  // too small for the field
  EXPECT_EQ(
      ErrorOf([&] { LoadKeyDescription(k, 1, d, [&](int16_t n) { return t.Lookup(n); }, 0, {}); }),
      VIZARA_HEADERCORRUPT);
  // A record shorter than its fields.
  const TKeyDescription good = t.Index({{KeyTable::kLarge, false}});
  // The large integer's flag is at offset 54, beyond the 30 bytes given. The length passed to
  // BuildKey has to stop it from reading past the record.
  Bytes shortRecord(30, 0);
  Bytes key(kKeyBufferSize);
  EXPECT_EQ(ErrorOf([&] { BuildKey(good, shortRecord.data(), 30, key.data(), {}); }),
            VIZARA_HEADERCORRUPT);
}

TEST(IndexKeys, FullTextKeysCompareFieldWordAndRecord) {
  KeyTable t;
  TKeyDescription k;
  IndexDescriptor d;
  d.SetName("Sys Text");
  d.SetKeySize(68);
  d.SetFieldCount(1);
  d.SetFieldNumber(0, KeyTable::kText);
  d.SetNoCounts(true);
  d.SetCompression(3);
  LoadKeyDescription(k, kTextIndexSlot, d, [&](int16_t n) { return t.Lookup(n); }, 0, {});
  // Lays out the 68 bytes by hand: the flag at 0, the field number at 1, the word from 3,
  // zero-filled up to 63, and the record number at 64. A word longer than 61 bytes would run into
  // the record number.
  auto key = [](uint16_t field, const char* word, int32_t record) {
    Bytes b(68, 0);
    b[0] = 1;
    WordToKey(field, b.data() + 1);
    std::memcpy(b.data() + 3, word, std::strlen(word));
    IntegerToKey(record, b.data() + 64);
    return b;
  };
  // The length passed is 0, which makes keys of an ordinary index equal; a full-text key is
  // compared whole all the same. Field number leads, then word, then record: "APPLE" of field 3
  // comes after "ZOO" of field 2.
  EXPECT_EQ(CompareKeys(k, key(2, "APPLE", 9).data(), key(2, "BANANA", 1).data(), 0), -1);
  EXPECT_EQ(CompareKeys(k, key(2, "APPLE", 9).data(), key(2, "APPLE", 10).data(), 0), -1);
  EXPECT_EQ(CompareKeys(k, key(3, "APPLE", 1).data(), key(2, "ZOO", 1).data(), 0), 1);
  EXPECT_EQ(CompareKeys(k, key(2, "APPLE", 9).data(), key(2, "APPLE", 9).data(), 0), 0);
}

}  // namespace
}  // namespace vizara
