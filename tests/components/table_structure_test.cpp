// Table structure: field and index definitions to 768-byte descriptors byte for byte,
// the slot rules, the limits, and tables created and restructured by the engine from
// definitions, read back and checked against their data and every index.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "components/database_component.h"
#include "components/table_structure.h"
#include "engine/core/engine_error.h"
#include "engine/cursor/data_cursor.h"
#include "platform/byte_codec.h"
#include "tests/components/component_fixture.h"
#include "tests/engine/cursor/rewrite_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/numbered.h"

namespace vizara::components {
namespace {

using Image = std::array<uint8_t, kDescriptorSize>;

// Stores one length byte at offset and the characters after it, leaving the rest of the slot as it
// was, so the expected images have to start zeroed. With a single length byte, the text must stay
// below 256 characters.
void PutText(Image& image, int offset, const std::string& text) {
  image[std::size_t(offset)] = uint8_t(text.size());
  std::memcpy(&image[std::size_t(offset) + 1], text.data(), text.size());
}

// Hands each attribute of the definition to the conversion and returns the whole 768 bytes, so a
// comparison covers the padding and the unused text tails as well as the values.
Image FieldImage(const TVIZARAFieldDef& def) {
  Image image;
  image.fill(0xAA);  // every byte the conversion does not write must come out zero
  FieldDefToDescriptor(image.data(), def.Name(), def.FieldNo, def.Compression, def.CharCase,
                       def.Description, def.MaxValue, def.MinValue, def.DefaultValue,
                       def.Required(), def.Size(), def.DataType());
  return image;
}

// Pins the field layout with a value in nearly every slot. The text slots follow from their
// capacities: a name takes 1 + 60 bytes, so 2 + 61 = 63 starts the description, and 63 + 101 = 164
// starts the type byte.
TEST(FieldDescriptorImage, IsWrittenByteForByte) {
  TVIZARAFieldDefs defs(nullptr);
  TVIZARAFieldDef* def = defs.Add(7, "Amount", fw::ftString, 35, true, "'none'", "'a'", "'z'",
                                  "what is owed", fcUpperCase, 4);
  Image expected{};
  expected[0] = 7;
  PutText(expected, 2, "Amount");
  PutText(expected, 63, "what is owed");
  expected[164] = 1;
  expected[166] = 35;
  expected[174] = 1;
  expected[175] = 1;  // upper case, as the data file stores it
  // Minimum, maximum and default texts lie back to back at 101 bytes each: 176, 277 and 378, which
  // ends at 479, the compression byte. Swapping two of these arguments in the conversion would
  // show up here.
  PutText(expected, 176, "'a'");
  PutText(expected, 277, "'z'");
  PutText(expected, 378, "'none'");
  expected[479] = 4;
  EXPECT_EQ(FieldImage(*def), expected);
  // Changing the character case alone must move byte 175 from 1 to 2, and reading the image back
  // must give the same enum value, so the stored code and the enum are checked in both directions.
  def->CharCase = fcLowerCase;
  EXPECT_EQ(FieldImage(*def)[175], 2);
  EXPECT_EQ(DescriptorToFieldDef(FieldImage(*def).data()).CharCase, fcLowerCase);
}

// Covers the mapping from component field types to the engine's type, subtype, size and scale,
// then the cutting of texts longer than their slots.
TEST(FieldDescriptorImage, SizesTypesAndCutTexts) {
  struct Case {
    TFieldType type;
    int32_t size;
    uint8_t engineType, subType;
    uint16_t storedSize;
    uint8_t scale;
  };
  // The size given means different things by type. A GUID is stored as 38 whether 0 or 38 was
  // given, a BCD field's 4 goes to the scale byte and leaves the stored size 0, and strings and
  // byte types keep their size as it is.
  const Case cases[] = {
      {fw::ftGuid, 0, 1, 50, 38, 0},        {fw::ftGuid, 38, 1, 50, 38, 0},
      {fw::ftBCD, 4, 8, 0, 0, 4},           {fw::ftFixedChar, 12, 1, 31, 12, 0},
      {fw::ftWideString, 9, 1, 32, 9, 0},   {fw::ftBytes, 16, 9, 0, 16, 0},
      {fw::ftVarBytes, 40, 15, 0, 40, 0},   {fw::ftMemo, 0, 3, 22, 0, 0},
      {fw::ftFmtMemo, 0, 3, 22, 0, 0},      {fw::ftGraphic, 0, 3, 26, 0, 0},
      {fw::ftOraClob, 0, 3, 0, 0, 0},       {fw::ftAutoInc, 0, 6, 29, 0, 0},
      {fw::ftCurrency, 0, 7, 21, 0, 0},     {fw::ftDateTime, 0, 11, 0, 0, 0},
      {fw::ftLargeint, 0, 18, 0, 0, 0},     {fw::ftVariant, 0, 0, 0, 0, 0},
      {fw::ftInteger, 0, 6, 0, 0, 0},       {fw::ftWord, 0, 12, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Image image;
    FieldDefToDescriptor(image.data(), "F", 1, 0, fcNoChange, "", "", "", "", false, c.size,
                         c.type);
    EXPECT_EQ(image[164], c.engineType) << fw::FieldTypeName(c.type);
    EXPECT_EQ(image[165], c.subType) << fw::FieldTypeName(c.type);
    EXPECT_EQ(GetU16(&image[166]), c.storedSize) << fw::FieldTypeName(c.type);
    EXPECT_EQ(image[168], c.scale) << fw::FieldTypeName(c.type);
  }
  Image image;
  // Each text is longer than its slot: 70 characters for a name of 60, and 130, 101 and 120 for
  // slots of 100. The length byte must hold the cut length, and byte 479 must stay 0 because the
  // default text ends just before it.
  FieldDefToDescriptor(image.data(), std::string(70, 'N'), 1, 0, fcNoChange,
                       std::string(130, 'D'), std::string(101, 'X'), "", std::string(120, 'V'),
                       false, 10, fw::ftString);
  EXPECT_EQ(image[2], 60);
  EXPECT_EQ(image[63], 100);
  EXPECT_EQ(image[277], 100);
  EXPECT_EQ(image[378], 100);
  EXPECT_EQ(image[479], 0);
  // Cutting loses the tail for good: the default of 120 characters comes back as 100, without an
  // error on either side.
  const TFieldDefValues back = DescriptorToFieldDef(image.data());
  EXPECT_EQ(back.Name, std::string(60, 'N'));
  EXPECT_EQ(back.DefaultValue, std::string(100, 'V'));
}

// Offers three fields numbered 1 to 3 for index definitions to refer to. Index images hold field
// numbers rather than names, so the expected bytes in these tests depend on this order.
class IndexImages : public ::testing::Test {
 protected:
  void SetUp() override {
    Fields.Add(1, "Code", fw::ftString, 10);
    Fields.Add(2, "Name", fw::ftString, 20);
    Fields.Add(3, "Born", fw::ftDate);
  }
  // Converts one index definition over a buffer filled with 0x55, so a byte the conversion leaves
  // out fails the comparison. The false passed on marks the index as an ordinary one, not the text
  // index.
  Image Build(const std::string& name, const std::string& fields, TIndexOptions options,
              const std::string& descFields = "", TIndexCompression compression = icNone) {
    Image image;
    image.fill(0x55);
    IndexDefToDescriptor(image.data(), name, fields, options, descFields, compression, false,
                         Fields);
    return image;
  }
  TVIZARAFieldDefs Fields{nullptr};
};

TEST_F(IndexImages, AreWrittenByteForByte) {
  Image expected{};
  PutText(expected, 0, "ByNameCode");
  expected[126] = 1;
  expected[127] = 1;
  // The key field count. One descending flag per key field follows from byte 131, room for 128 of
  // them, and the two-byte field numbers start at 131 + 128 = 259.
  expected[128] = 1;
  expected[129] = 2;
  expected[130] = 4;
  expected[132] = 1;  // Code, the second key field, sorts descending
  PutU16(&expected[259], 2);
  PutU16(&expected[261], 1);
  // The pseudo fields take negative numbers: RecordID is -1 and RecordHash is -2, stored as 0xFFFF
  // and 0xFFFE.
  PutU16(&expected[263], 0xFFFF);
  PutU16(&expected[265], 0xFFFE);
  // The field list is deliberately untidy: a space after a separator and names in other cases must
  // still resolve. Born is listed as descending but is no key field, so it sets no flag and is
  // missing from DescFields when read back.
  const Image built =
      Build("ByNameCode", "Name; Code;recordid;RECORDHASH",
            TIndexOptions{fw::ixUnique, fw::ixCaseInsensitive, fw::ixDescending}, "Code;Born",
            icTrailingByte);
  EXPECT_EQ(built, expected);

  const TIndexDefValues back = DescriptorToIndexDef(built.data(), 3, Fields);
  EXPECT_EQ(back.Name, "ByNameCode");
  EXPECT_EQ(back.Fields, "Name;Code;RecordID;RecordHash");
  EXPECT_EQ(back.DescFields, "Code");
  EXPECT_EQ(back.Options, (TIndexOptions{fw::ixUnique, fw::ixCaseInsensitive, fw::ixDescending}));
  EXPECT_EQ(back.Compression, icTrailingByte);
  // Being primary is not stored in the image. It follows from the slot number, so the same bytes
  // read as slot 0 gain ixPrimary, while slot 3 above did not.
  EXPECT_TRUE(DescriptorToIndexDef(built.data(), 0, Fields).Options.Has(fw::ixPrimary));
}

// Checks the ends of the index layout: the cut at 128 key fields, the text index flag behind them,
// and how unknown names and unknown numbers are treated.
TEST_F(IndexImages, KeepAtMost128FieldsAndNameUnknownFields) {
  std::string fields;
  for (int i = 0; i < 130; ++i) fields += (i % 2 == 0 ? "Code;" : "Name;");
  const Image built = Build(std::string(70, 'I'), fields, {});
  EXPECT_EQ(built[0], 60);
  EXPECT_EQ(built[130], 128);
  // The last number kept is entry 127, counted from 0. Odd entries are Name, hence field 2. The
  // numbers end at 259 + 256 = 515, so a 129th one would spill into the text index flag, which
  // must still be 0.
  EXPECT_EQ(GetU16(&built[259 + 2 * 127]), 2);
  EXPECT_EQ(built[515], 0);
  EXPECT_EQ(MessageOf([&] { Build("X", "Code;Missing", {}); }), "Field 'Missing' not found");
  // An unknown name is refused in the descending list too, unlike Born above, which exists but is
  // not part of the key.
  EXPECT_EQ(MessageOf([&] { Build("X", "Code", {}, "Missing"); }), "Field 'Missing' not found");

  Image text;
  IndexDefToDescriptor(text.data(), kTextIndexDefName, "Name", {}, "", icFull, true, Fields);
  EXPECT_EQ(text[515], 1);
  EXPECT_EQ(text[129], 3);
  // A key field number past the definitions is left out when read back.
  Image stray = Build("Stray", "Code;Name", {});
  // Overwrites the first key field number with 9 although just three fields are defined. Reading
  // must skip that entry and keep Name instead of raising an error.
  PutU16(&stray[259], 9);
  EXPECT_EQ(DescriptorToIndexDef(stray.data(), 1, Fields).Fields, "Name");
}

// Checks how definitions are dealt to the slots: the primary index in slot 0, the others behind it
// in their given order, and the text index in slot 31.
TEST(IndexSlots, PrimaryMovesToSlotZero) {
  TVIZARAFieldDefs fields(nullptr);
  fields.Add("Code", fw::ftString, 10);
  fields.Add("Name", fw::ftString, 20);
  TVIZARAIndexDefs indexes(nullptr);
  indexes.Add("ByName", "Name", {});
  indexes.Add("PK", "RecordID", {fw::ixPrimary, fw::ixUnique});
  indexes.Add("ByCode", "Code", {fw::ixUnique});
  // The call reorders the caller's collection as well as filling the descriptors, so the
  // definitions and the slots can be compared by position afterwards. PK moves from place 1 to 0
  // and pushes ByName back by one.
  const TTableDescriptors built = BuildTableDescriptors(fields, indexes, "Name", true);
  EXPECT_EQ(indexes.Items(0)->Name(), "PK");
  EXPECT_EQ(indexes.Items(1)->Name(), "ByName");
  EXPECT_EQ(indexes.Items(2)->Name(), "ByCode");
  EXPECT_EQ(built.SecondaryCount, 2);
  EXPECT_EQ(built.Indexes[0].GetName(), "PK");
  EXPECT_EQ(built.Indexes[0].GetFieldNumber(0), -1);
  EXPECT_EQ(built.Indexes[1].GetName(), "ByName");
  EXPECT_EQ(built.Indexes[2].GetName(), "ByCode");
  EXPECT_EQ(built.Indexes[3], IndexDescriptor{});
  EXPECT_EQ(built.Indexes[31].GetName(), "Sys Text");
  // The text index is built from the separate field list argument, here Name, which received
  // number 2 on create. It is not counted in SecondaryCount.
  EXPECT_EQ(built.Indexes[31].GetFieldNumber(0), 2);
  EXPECT_EQ(built.Indexes[31].data()[515], 1);

  // Without a primary definition slot 0 stays zero for the engine's default one.
  TVIZARAIndexDefs secondaries(nullptr);
  secondaries.Add("ByName", "Name", {});
  const TTableDescriptors plain = BuildTableDescriptors(fields, secondaries, "", true);
  EXPECT_EQ(plain.Indexes[0], IndexDescriptor{});
  EXPECT_EQ(plain.Indexes[1].GetName(), "ByName");
  EXPECT_EQ(plain.SecondaryCount, 1);

  // PK2 is the second definition with ixPrimary, and one slot 0 cannot hold both, so the move is
  // refused.
  indexes.Add("PK2", "Code", {fw::ixPrimary});
  EXPECT_EQ(MessageOf([&] { MovePrimaryIndexFirst(indexes); }),
            "Only one primary index allowed per table");
  TVIZARAIndexDefs twice(nullptr);
  // Index names are compared without regard to case, and the message quotes the later of the two.
  twice.AddIndexDef()->SetName("Same");
  twice.AddIndexDef()->SetName("SAME");
  EXPECT_EQ(MessageOf([&] { MovePrimaryIndexFirst(twice); }), "Duplicate index name 'SAME'");
}

// Separates the two numbering rules and then tests the limits of the index and field arrays.
TEST(IndexSlots, NumbersFieldsOnCreateOnlyAndRefusesOverruns) {
  TVIZARAFieldDefs fields(nullptr);
  fields.Add(5, "A", fw::ftInteger);
  fields.Add(2, "B", fw::ftInteger);
  fields.Add(0, "New1", fw::ftInteger);
  fields.Add(0, "New2", fw::ftInteger);
  TVIZARAIndexDefs none(nullptr);
  // With the last argument false, as for an alter, existing numbers stay because they identify the
  // stored fields. A 0 means new and receives the largest number plus one: 5 is the largest, so
  // the new fields get 6 and 7.
  BuildTableDescriptors(fields, none, "", false);
  EXPECT_EQ(fields.Items(0)->FieldNo, 5);
  EXPECT_EQ(fields.Items(1)->FieldNo, 2);
  EXPECT_EQ(fields.Items(2)->FieldNo, 6);
  EXPECT_EQ(fields.Items(3)->FieldNo, 7);
  // On create the same definitions are renumbered by position, 5, 2, 6, 7 becoming 1, 2, 3, 4,
  // whatever they held before.
  const TTableDescriptors created = BuildTableDescriptors(fields, none, "", true);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(fields.Items(i)->FieldNo, i + 1);
    EXPECT_EQ(created.Fields[std::size_t(i)].FieldNumber, i + 1);
  }

  TVIZARAIndexDefs many(nullptr);
  // Without a primary definition slot 0 is reserved, and slot 31 belongs to the text index, which
  // leaves slots 1 to 30. The 31st secondary therefore does not fit.
  for (int i = 0; i < 31; ++i) many.Add(test::Numbered("I", i), "A", {});
  EXPECT_EQ(MessageOf([&] { BuildTableDescriptors(fields, many, "", true); }),
            "Too many index definitions");
  // Making the last definition primary moves it to slot 0 and leaves 30 secondaries, which just
  // fit. One more index exceeds the limit again.
  many.Items(30)->SetOptions({fw::ixPrimary});
  EXPECT_EQ(BuildTableDescriptors(fields, many, "", true).SecondaryCount, 30);
  many.Add("I31", "A", {});
  EXPECT_EQ(MessageOf([&] { BuildTableDescriptors(fields, many, "", true); }),
            "Too many index definitions");

  TVIZARAFieldDefs wide(nullptr);
  for (int i = 0; i < 1025; ++i) wide.Add(0, test::Numbered("F", i), fw::ftInteger);
  EXPECT_EQ(MessageOf([&] { BuildTableDescriptors(wide, none, "", true); }),
            "Too many field definitions");
  EXPECT_EQ(wide.Items(0)->FieldNo, 0);  // refused before anything changed
}

// ---------------------------------------------------------------------------------
// Against the engine
// ---------------------------------------------------------------------------------

class TableStructureTest : public ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    Database = std::make_unique<TVIZARADatabase>(nullptr);
    Database->SetDatabaseName("StructureDB");
    UseFolder(*Database, Folder.str());
    Database->Open();
  }
  // Cursors go first because each was built on the database's handle, and the base class is torn
  // down last, reversing the order of SetUp.
  void TearDown() override {
    Cursors.clear();
    Database.reset();
    ComponentTest::TearDown();
  }
  // The fixture owns each cursor until TearDown. The returned reference stays valid while the
  // vector grows, since the vector holds pointers and not the cursors themselves.
  TDataCursor& NewCursor(const std::string& table, bool exclusive) {
    Cursors.push_back(std::make_unique<TDataCursor>(*Database->Handle(), false));
    Cursors.back()->SetTableName(table);
    Cursors.back()->Exclusive = exclusive;
    return *Cursors.back();
  }
  // Works on the fixture's Fields and Indexes and changes them: afterwards the fields are numbered
  // 1 to n and the primary index comes first.
  void Create(const std::string& table, TTableParams params = {}) {
    TDataCursor& cursor = NewCursor(table, true);
    CreateTableFromDefs(cursor, Fields, Indexes, params);
  }
  // Restructures the table to match the fixture's collections. Load them with ReadBack first,
  // since the field numbers tell which stored field each definition stands for.
  void Alter(const std::string& table, bool suppressBackups = true) {
    TDataCursor& cursor = NewCursor(table, true);
    TTableParams params;
    params.LastAutoIncValue = -1;
    AlterTableFromDefs(cursor, Fields, Indexes, params, suppressBackups, false, false);
  }
  // Re-reads both collections from the table, as a program does before an alter.
  void ReadBack(const std::string& table) {
    TDataCursor& cursor = NewCursor(table, false);
    cursor.OpenCursor();
    // Fields must be read before indexes: index descriptors hold field numbers, and ReadIndexDefs
    // looks their names up in this collection.
    ReadFieldDefs(cursor, Fields);
    ReadIndexDefs(cursor, Fields, Indexes);
    cursor.CloseCursor(false);
  }
  // "Staff": many field kinds and six indexes of every sort, primary given last.
  void StaffDefinitions() {
    Fields.Clear();
    Fields.Add("StaffID", fw::ftGuid, 38, false, "CURRENT_GUID");
    Fields.Add("Code", fw::ftString, 12, true, "", "", "", "staff code", fcUpperCase);
    Fields.Add("Name", fw::ftString, 40);
    Fields.Add("Born", fw::ftDate);
    Fields.Add("Salary", fw::ftCurrency, 0, false, "", "0", "1000000");
    Fields.Add("Grade", fw::ftSmallint);
    Fields.Add("Active", fw::ftBoolean, 0, false, "True");
    Fields.Add("Notes", fw::ftMemo, 0, false, "", "", "", "", fcNoChange, 6);
    Fields.Add("Rate", fw::ftBCD, 4);
    Fields.Add("Seq", fw::ftAutoInc);
    Indexes.Clear();
    Indexes.Add("ByName", "Name", {fw::ixCaseInsensitive});
    Indexes.Add("ByCode", "Code", {fw::ixUnique});
    Indexes.Add("ByBornName", "Born;Name", {}, "Born");
    Indexes.Add("BySalary", "Salary", {fw::ixDescending}, "", icDuplicateByte);
    Indexes.Add("ByGradeSeq", "Grade;Seq", {}, "", icFull);
    // Given last and without a name, so that a create has to move it to slot 0 and the read back
    // has to cope with an empty name.
    Indexes.Add("", "StaffID", {fw::ixPrimary, fw::ixUnique});
  }

  // Declared first and so destroyed last, after the members that work on files inside the folder.
  test::TempDir Folder;
  std::unique_ptr<TVIZARADatabase> Database;
  std::vector<std::unique_ptr<TDataCursor>> Cursors;
  TVIZARAFieldDefs Fields{nullptr};
  TVIZARAIndexDefs Indexes{nullptr};
};

// Turns every definition into one line of text with all its attributes, so two collections compare
// as plain vectors and a failure prints the definition that differs.
std::vector<std::string> Describe(const TVIZARAFieldDefs& fields) {
  std::vector<std::string> result;
  for (int i = 0; i < fields.Count(); ++i) {
    const TVIZARAFieldDef* d = fields.Items(i);
    result.push_back(std::to_string(d->FieldNo) + " " + d->Name() + " " +
                     fw::FieldTypeName(d->DataType()) + " " + std::to_string(d->Size()) + " " +
                     (d->Required() ? "req " : "") + d->DefaultValue + "|" + d->MinValue + "|" +
                     d->MaxValue + "|" + d->Description + "|" + std::to_string(d->CharCase) +
                     "|" + std::to_string(d->Compression));
  }
  return result;
}

// Options become four digits in the order primary, unique, descending, case insensitive: ByCode
// gives 0100 and the primary index 1100.
std::vector<std::string> Describe(const TVIZARAIndexDefs& indexes) {
  std::vector<std::string> result;
  for (int i = 0; i < indexes.Count(); ++i) {
    const TVIZARAIndexDef* d = indexes.Items(i);
    std::string options;
    for (fw::TIndexOption o : {fw::ixPrimary, fw::ixUnique, fw::ixDescending,
                               fw::ixCaseInsensitive}) {
      options += d->Options().Has(o) ? "1" : "0";
    }
    result.push_back(d->Name() + " [" + d->Fields() + "] desc[" + d->DescFields() + "] " +
                     options + " c" + std::to_string(d->Compression));
  }
  return result;
}

TEST_F(TableStructureTest, ACreatedTableReadsBackTheSameDefinitions) {
  StaffDefinitions();
  Create("Staff");
  // The primary index went first; the field numbers are 1..n.
  const std::vector<std::string> fieldsGiven = Describe(Fields);
  // Both snapshots are taken after Create, because it renumbers the fields and reorders the
  // indexes. Taken earlier, they would differ from what the table returns.
  const std::vector<std::string> indexesGiven = Describe(Indexes);
  ASSERT_EQ(Indexes.Items(0)->Options().Has(fw::ixPrimary), true);

  ReadBack("Staff");
  EXPECT_EQ(Describe(Fields), fieldsGiven);
  EXPECT_EQ(Describe(Indexes), indexesGiven);

  // The engine's own descriptors hold the bytes the definitions give, apart from what
  // only the engine writes (stored sizes and offsets, key sizes).
  TDataCursor& cursor = NewCursor("Staff", false);
  cursor.OpenCursor();
  const TTableDescriptors expected = BuildTableDescriptors(Fields, Indexes, "", true);
  // Field numbers count from 1 and the descriptor array from 0, hence the n - 1 below.
  for (int32_t n = 1; n <= cursor.FieldCount; ++n) {
    // Bytes 169-173 (stored size and offset) and the cursor's own bytes from 480 on
    // are the engine's.
    FieldDescriptorImage stored = EncodeFieldDescriptor(cursor.GetFieldDef(n));
    FieldDescriptorImage given = EncodeFieldDescriptor(expected.Fields[std::size_t(n - 1)]);
    for (FieldDescriptorImage* image : {&stored, &given}) {
      // The end of a fill range is exclusive, so this clears 169 to 173 and leaves the required
      // flag at 174 in the comparison. Both images are cleared alike.
      std::fill(image->begin() + 169, image->begin() + 174, 0);
      std::fill(image->begin() + 480, image->end(), 0);
    }
    EXPECT_EQ(stored, given) << "field " << n;
  }
  for (int32_t slot = 0; slot <= cursor.GetIndexCount(); ++slot) {
    // Taken as a copy, so zeroing the key size below does not touch the descriptor the open cursor
    // works with.
    IndexDescriptor stored = cursor.GetIndexDef(slot);
    const IndexDescriptor& given = expected.Indexes[std::size_t(slot)];
    stored.SetKeySize(0);
    EXPECT_EQ(stored, given) << "slot " << slot;
  }
  cursor.CloseCursor(false);
}

// With no index definitions slot 0 is passed on empty, and the engine fills in a primary index on
// RecordID. Its name is empty, so the display name has to supply readable text.
TEST_F(TableStructureTest, ATableWithoutIndexesReadsBackItsDefaultPrimary) {
  Fields.Add("Name", fw::ftString, 20);
  Create("Plain");
  ReadBack("Plain");
  ASSERT_EQ(Indexes.Count(), 1);
  EXPECT_EQ(Indexes.Items(0)->Name(), "");
  EXPECT_EQ(Indexes.Items(0)->Fields(), "RecordID");
  EXPECT_TRUE(Indexes.Items(0)->Options().Has(fw::ixPrimary));
  EXPECT_EQ(Indexes.Items(0)->GetDisplayName(), "<Primary>");
}

TEST_F(TableStructureTest, CreatingATableThatExistsFailsAndLeavesItsFiles) {
  StaffDefinitions();
  Create("Staff");
  const auto before = test::FolderFiles(Folder.str());
  // Stays 0 if the second create raises nothing, and the check against 13060 then fails.
  uint16_t code = 0;
  try {
    Create("Staff");
  } catch (const EVIZARAEngineError& error) {
    code = error.ErrorCode;
  }
  EXPECT_EQ(code, 13060);
  EXPECT_EQ(test::FolderFiles(Folder.str()), before);
}

TEST_F(TableStructureTest, HiddenFieldsGetNoDefinition) {
  Fields.Add("A", fw::ftInteger);
  Fields.Add("B", fw::ftInteger);
  Create("Hidden");
  TDataCursor& cursor = NewCursor("Hidden", false);
  cursor.OpenCursor();
  // Set on the open cursor's descriptor, not through a restructure. A is then skipped while B
  // keeps its number 2, so a definition's position and its number can differ.
  cursor.GetFieldDef(1).Hidden = 1;
  const std::vector<TFieldDefValues> values = ReadFieldDefValues(cursor);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].Name, "B");
  EXPECT_EQ(values[0].FieldNo, 2);
  cursor.CloseCursor(false);
}

TEST_F(TableStructureTest, AnAlterInsertingAFieldKeepsEveryValueAndIndex) {
  StaffDefinitions();
  Create("Staff");
  {
    TDataCursor& cursor = NewCursor("Staff", false);
    cursor.OpenCursor();
    for (int i = 0; i < 300; ++i) {
      std::unique_ptr<TRecord> record = test::NewRecord(cursor);
      test::SetText(cursor, *record, 2, test::Numbered("C", 1000 + i));
      // Multiplying by 37 scatters the names, and the remainder leaves 101 different ones: rows 0
      // and 101 both get "Name 0". The name index thus holds duplicates in mixed order, while the
      // codes stay distinct for the unique index.
      test::SetText(cursor, *record, 3, "Name " + std::to_string((i * 37) % 101));
      test::SetInt(cursor, *record, 4, 40000 + (i * 13) % 50);
      uint8_t small[2];
      PutI16(small, int16_t(i % 7));
      cursor.SetFieldValue(6, *record, small, false, false);
      if (i % 3 == 0) test::SetBlobText(cursor, *record, 8, "memo " + std::to_string(i));
      test::Append(cursor, *record);
      cursor.FreeAllBlobs(true, true);
    }
    cursor.CloseCursor(false);
  }
  // Reads the named fields of every row and checks all indexes on the way. Columns are chosen by
  // name since an alter shifts the numbers: Born is field 4 at first and field 5 once Title is
  // inserted.
  auto valuesByName = [&](const std::vector<std::string>& names) {
    // Read through a local cursor: the check walks the index pages themselves.
    TDataCursor cursor(LocalDirectory(*Database, Folder.str()), false);
    cursor.SetTableName("Staff");
    cursor.OpenCursor();
    std::vector<std::vector<std::string>> rows;
    std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
    // Physical order does not depend on any index, so a faulty index cannot hide or reorder rows
    // here. Comparing the results also requires the alter to keep the rows in their order.
    cursor.SwitchToIndex(kPhysicalOrderSlot);
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.get()) == 0) {
      std::vector<std::string> row;
      for (const std::string& name : names) {
        const int32_t n = cursor.GetFieldDefByName(name).FieldNumber;
        row.push_back(test::FieldText(cursor, *cursor.CurrentRecord, n));
      }
      rows.push_back(row);
    }
    test::ExpectIndexesMatchData(cursor);
    cursor.CloseCursor(false);
    return rows;
  };
  const std::vector<std::string> kept = {"Code", "Name", "Born", "Notes"};
  const auto before = valuesByName(kept);
  ASSERT_EQ(before.size(), 300u);

  ReadBack("Staff");
  Fields.Insert(3, "Title", fw::ftString, 30, false, "'none'");
  Indexes.Add("ByTitleName", "Title;Name", {});
  Alter("Staff");
  EXPECT_EQ(Fields.Items(3)->Name(), "Title");
  EXPECT_EQ(Fields.Items(3)->FieldNo, 11);  // the largest number plus one
  for (int i = 0; i < Fields.Count(); ++i) {
    if (i != 3) {
      // The definitions still carry the old table's numbers after the alter: Born, now at position
      // 4, keeps 4. The new numbering shows once the definitions are read back.
      EXPECT_EQ(Fields.Items(i)->FieldNo, i < 3 ? i + 1 : i) << i;
    }
  }
  EXPECT_EQ(valuesByName(kept), before);

  ReadBack("Staff");
  ASSERT_EQ(Fields.Count(), 11);
  EXPECT_EQ(Fields.Items(3)->Name(), "Title");
  EXPECT_EQ(Fields.Items(3)->FieldNo, 4);
  EXPECT_EQ(Indexes.Find("ByTitleName")->Fields(), "Title;Name");
  // The indexes must follow their fields to the new numbers. ByBornName was built on fields 4 and
  // 3 and now has to refer to 5 and 3, under the same names.
  EXPECT_EQ(Indexes.Find("ByBornName")->Fields(), "Born;Name");
  EXPECT_EQ(Indexes.Find("ByGradeSeq")->Fields(), "Grade;Seq");

  // A second alter deleting a field and an index, with backups kept.
  Fields.Delete(Fields.IndexOf("Salary"));
  Indexes.Delete(Indexes.IndexOf("BySalary"));
  Alter("Staff", false);
  const auto after = valuesByName(kept);
  EXPECT_EQ(after, before);
  ReadBack("Staff");
  EXPECT_EQ(Fields.IndexOf("Salary"), -1);
  EXPECT_EQ(Indexes.IndexOf("BySalary"), -1);
  // Six indexes at first, plus ByTitleName, minus BySalary.
  EXPECT_EQ(Indexes.Count(), 6);
}

}  // namespace
}  // namespace vizara::components
