// Field and index definitions: the size rule, the type tables both ways, the reading
// of field descriptors, and the index look-ups.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "components/field_index_defs.h"
#include "tests/components/component_fixture.h"

namespace vizara::components {
namespace {

// Strings take 1 to 512, BCD takes 0 to 32 with zero allowed, and integers and memos take nothing
// but 0. The last row passes 65556, whose low 16 bits are 20, so it counts as a valid string size.
TEST(FieldSize, SuitsTheType) {
  struct Case {
    TFieldType type;
    uint32_t size;
    bool valid;
  };
  const Case cases[] = {
      {fw::ftString, 0, false},   {fw::ftString, 1, true},     {fw::ftString, 512, true},
      {fw::ftString, 513, false}, {fw::ftGuid, 38, true},      {fw::ftVarBytes, 600, false},
      {fw::ftBCD, 0, true},       {fw::ftBCD, 32, true},       {fw::ftBCD, 33, false},
      {fw::ftInteger, 0, true},   {fw::ftInteger, 4, false},   {fw::ftMemo, 0, true},
      {fw::ftMemo, 1, false},     {fw::ftString, 65536 + 20, true},  // only the low 16 bits
  };
  for (const Case& c : cases) {
    // MessageOf gives an empty string when nothing was raised, so an empty message stands for an
    // accepted size.
    EXPECT_EQ(MessageOf([&] { CheckFieldSize(c.type, c.size); }).empty(), c.valid)
        << fw::FieldTypeName(c.type) << " " << c.size;
  }
  EXPECT_EQ(MessageOf([] { CheckFieldSize(fw::ftInteger, 4); }), "Invalid field size");
}

TEST(FieldTypes, MapToEngineTypesAndBack) {
  struct Case {
    TFieldType type;
    uint8_t engine;
    uint8_t subType;
    int defaultSize;
  };
  // Several field types share one engine type and differ by subtype: GUID, string, fixed and wide
  // strings are all type 1, with subtypes 50, 0, 31 and 32. A field type without an engine
  // counterpart, such as ftVariant, gives 0 throughout.
  const Case cases[] = {
      {fw::ftGuid, 1, 50, 38},    {fw::ftMemo, 3, 22, 0},     {fw::ftCurrency, 7, 21, 0},
      {fw::ftAutoInc, 6, 29, 0},  {fw::ftGraphic, 3, 26, 0},  {fw::ftString, 1, 0, 20},
      {fw::ftBCD, 8, 0, 4},       {fw::ftFixedChar, 1, 31, 20}, {fw::ftWideString, 1, 32, 20},
      {fw::ftLargeint, 18, 0, 0}, {fw::ftVariant, 0, 0, 0},   {fw::ftArray, 21, 0, 10},
  };
  for (const Case& c : cases) {
    const TEngineFieldType engine = FieldTypeToEngine(c.type);
    EXPECT_EQ(engine.Type, c.engine) << fw::FieldTypeName(c.type);
    EXPECT_EQ(engine.SubType, c.subType) << fw::FieldTypeName(c.type);
    EXPECT_EQ(engine.DefaultSize, c.defaultSize) << fw::FieldTypeName(c.type);
  }
  // The way back is not one to one. ftLargeint maps to 18, yet 19 also reads as ftLargeint, and
  // subtype 33 gives ftMemo just as 22 does. Unmapped codes fall back to ftUnknown or, for BLOB
  // subtypes, to ftBlob.
  EXPECT_EQ(EngineTypeToFieldType(13), fw::ftInteger);
  EXPECT_EQ(EngineTypeToFieldType(19), fw::ftLargeint);
  EXPECT_EQ(EngineTypeToFieldType(24), fw::ftUnknown);
  EXPECT_EQ(BlobSubTypeToFieldType(33), fw::ftMemo);
  EXPECT_EQ(BlobSubTypeToFieldType(27), fw::ftBlob);
}

// A 768-byte field descriptor with the given type, subtype and sizes.
std::array<uint8_t, 768> Descriptor(uint8_t type, uint8_t subType, uint16_t size, uint8_t scale) {
  // The array starts as zeros, so whatever isn't set below reads as zero or as empty text.
  std::array<uint8_t, 768> d{};
  d[0] = 7;  // field number 7
  const std::string name = "Amount";
  // Texts are stored as a length byte followed by the characters, with no terminator. The default
  // value at 378 has the same form.
  d[2] = uint8_t(name.size());
  std::memcpy(&d[3], name.data(), name.size());
  d[164] = type;
  d[165] = subType;
  // The size is stored low byte first: 255 becomes FF 00.
  d[166] = uint8_t(size & 0xFF);
  d[167] = uint8_t(size >> 8);
  d[168] = scale;
  d[174] = 1;
  d[175] = 2;  // lower case, as the data file stores it
  const std::string fallback = "CURRENT_GUID";
  d[378] = uint8_t(fallback.size());
  std::memcpy(&d[379], fallback.data(), fallback.size());
  d[479] = 6;
  return d;
}

TEST(FieldDescriptors, ReadBackIntoDefinitionValues) {
  struct Case {
    uint8_t type;
    uint8_t subType;
    uint16_t size;
    uint8_t scale;
    TFieldType expected;
    uint16_t expectedSize;
  };
  // BCD takes its size from the scale byte, so size 0 with scale 4 reads as 4. Types without a
  // size drop a stored one, as the 99 of the date and time row shows. An unlisted BLOB subtype
  // such as 40 reads as ftBlob, and an unlisted type gives ftUnknown instead of an error.
  const Case cases[] = {
      {1, 50, 38, 0, fw::ftGuid, 38},    {1, 0, 255, 0, fw::ftString, 255},
      {1, 31, 10, 0, fw::ftFixedChar, 10}, {3, 22, 0, 0, fw::ftMemo, 0},
      {3, 26, 0, 0, fw::ftGraphic, 0},   {3, 40, 0, 0, fw::ftBlob, 0},
      {6, 29, 0, 0, fw::ftAutoInc, 0},   {7, 21, 0, 0, fw::ftCurrency, 0},
      {8, 0, 0, 4, fw::ftBCD, 4},        {15, 0, 16, 0, fw::ftVarBytes, 16},
      {11, 0, 99, 0, fw::ftDateTime, 0}, {30, 0, 0, 0, fw::ftUnknown, 0},
  };
  for (const Case& c : cases) {
    const auto descriptor = Descriptor(c.type, c.subType, c.size, c.scale);
    const TFieldDefValues values = DescriptorToFieldDef(descriptor.data());
    EXPECT_EQ(values.DataType, c.expected) << int(c.type) << "/" << int(c.subType);
    EXPECT_EQ(values.Size, c.expectedSize) << int(c.type) << "/" << int(c.subType);
    EXPECT_EQ(values.FieldNo, 7);
    EXPECT_EQ(values.Name, "Amount");
    EXPECT_TRUE(values.Required);
    EXPECT_EQ(values.CharCase, fcLowerCase);
    EXPECT_EQ(values.DefaultValue, "CURRENT_GUID");
    EXPECT_EQ(values.Compression, 6);
  }
}

TEST(FieldDefinitions, AddChecksBeforeStoring) {
  TVIZARAFieldDefs defs(nullptr);
  TVIZARAFieldDef* text = defs.Add("Name", fw::ftString, 0);
  // An explicit zero is stored as zero and is not taken as a request for the default.
  EXPECT_EQ(text->Size(), 0);  // the default 20 is replaced
  EXPECT_EQ(MessageOf([&] { defs.Add("Big", fw::ftString, 513); }), "Invalid field size");
  // The refused Add must leave no half-made definition behind, so the count is still 1.
  EXPECT_EQ(defs.Count(), 1);
  EXPECT_EQ(MessageOf([&] { defs.Add("Int", fw::ftInteger, 4); }), "Invalid field size");
  EXPECT_EQ(MessageOf([&] { defs.Add("", fw::ftInteger); }), "Field name missing");
  TVIZARAFieldDef* guid = defs.Add("Key", fw::ftGuid, 38, false, "CURRENT_GUID");
  EXPECT_EQ(MessageOf([&] { guid->SetSize(600); }), "Invalid field size");
  EXPECT_EQ(guid->Size(), 38);  // a refused size is never stored
  // A change of type replaces the size with the default of the new type: 0 for a memo, then 38
  // again for a GUID. Without this the old size could break the size rule for the new type.
  guid->SetDataType(fw::ftMemo);
  EXPECT_EQ(guid->Size(), 0);
  guid->SetDataType(fw::ftGuid);
  EXPECT_EQ(guid->Size(), 38);
  defs.Insert(0, "First", fw::ftBoolean);
  EXPECT_EQ(defs.Items(0)->Name(), "First");
  // Names are found regardless of case. The insertion at 0 moved the definition to another place,
  // but the pointer to it stays good.
  EXPECT_EQ(defs.Find("KEY"), guid);
  EXPECT_EQ(MessageOf([&] { defs.Find("Missing"); }), "Field 'Missing' not found");
  // Required and the faRequired attribute must agree: setting the one shows in the other.
  guid->SetRequired(true);
  EXPECT_TRUE(guid->Attributes().Has(fw::faRequired));
}

TEST(IndexDefinitions, AddAndLookUp) {
  TVIZARAIndexDefs defs(nullptr);
  TVIZARAIndexDef* primary = defs.Add("", "RecordID", {fw::ixPrimary, fw::ixUnique});
  EXPECT_EQ(primary->GetDisplayName(), "<Primary>");
  defs.Add("IDX_Pair", "Year;Month", {});
  // The fourth argument names the descending fields. Add sets ixDescending by itself, although the
  // options passed are empty.
  TVIZARAIndexDef* descending = defs.Add("IDX_Desc", "Day", {}, "Day");
  EXPECT_TRUE(descending->Options().Has(fw::ixDescending));
  // Index names are compared without regard to case, and the refused one isn't added, so the count
  // stays at 3.
  EXPECT_EQ(MessageOf([&] { defs.Add("idx_pair", "X", {}); }), "Duplicate index name 'idx_pair'");
  EXPECT_EQ(defs.Count(), 3);
  // An index serves when the wanted fields are its leading ones, so "Year" finds "Year;Month".
  // Whole field names are compared: "Yea" is a prefix of the text but not a field. This has to be
  // tested before IDX_Year exists, because an exact match would win.
  EXPECT_EQ(defs.GetIndexForFields("Year", false)->Name(), "IDX_Pair");
  EXPECT_EQ(defs.GetIndexForFields("Yea", false), nullptr);
  EXPECT_EQ(defs.GetIndexForFields("Day", false), nullptr);  // descending indexes never count
  // With true, only a case-insensitive index will do, and IDX_Pair isn't one even though its
  // fields match.
  EXPECT_EQ(defs.GetIndexForFields("year;month", true), nullptr);
  defs.Add("IDX_Year", "Year", {fw::ixCaseInsensitive});
  EXPECT_EQ(defs.GetIndexForFields("Year", false)->Name(), "IDX_Year");  // exact match first
  // GetIndexForFields reports a miss with a null pointer, while FindIndexForFields raises.
  EXPECT_EQ(MessageOf([&] { defs.FindIndexForFields("Nope"); }), "No index for fields 'Nope'");
  EXPECT_EQ(MessageOf([&] { defs.Find("Nope"); }), "Index 'Nope' not found");
  TVIZARAIndexDef* expression = defs.AddIndexDef();
  expression->SetFields("A");
  expression->SetOptions({fw::ixExpression});
  // An expression index has no field list, so Fields() reads as empty even though "A" was set
  // before.
  EXPECT_EQ(expression->Fields(), "");
}

}  // namespace
}  // namespace vizara::components
