// Table creation with its definition checks, deletion, renaming, emptying, and index
// definition: adding with the build from the records, deleting, and the helpers of
// ALTER TABLE and UPGRADE TABLE.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/error_codes.h"
#include "engine/core/index_definitions.h"
#include "tests/engine/cursor/cursor_fixture.h"
#include "tests/engine/cursor/posting_support.h"
#include "tests/support/numbered.h"

namespace vizara {
namespace {

using test::CodeOf;
using test::CreateWith;
using test::MakeField;
using test::MakeIndex;
using test::TableDef;

// Runs table definitions through a cursor and judges the result by error code, by the files in the
// folder and by the descriptors read back. A TableDef goes through TryCreate on a cursor of its
// own, and a further cursor then reads or alters what was stored. The index tests derive from this
// fixture and start from a prepared table with repeated codes, so that building a unique index
// must either drop rows or give up. Where another cursor follows an exclusive one on the same
// table, the exclusive one is closed first.
class CreateTableTest : public test::PostingFixture {
 protected:
  // Turns a creation into its error code, with 0 for success, so that accepted and refused
  // definitions can be checked by the same comparison.
  uint16_t TryCreate(const TableDef& def, const std::string& name = "T") {
    TDataCursor& cursor = NewCursor(name);
    return CodeOf([&] { CreateWith(cursor, def); });
  }
  // One file of the three is enough for true, so a false result proves that neither data, index
  // nor BLOB file was left behind.
  bool TableFilesExist(const std::string& name) {
    return std::filesystem::exists(Folder.file(name + ".dat")) ||
           std::filesystem::exists(Folder.file(name + ".idx")) ||
           std::filesystem::exists(Folder.file(name + ".blb"));
  }
  // Exclusive has to be set before OpenCursor, since the open is what takes the table in that
  // mode. EmptyTable, for one, refuses a cursor opened without it.
  TDataCursor& OpenExclusive(const std::string& name) {
    TDataCursor& cursor = NewCursor(name);
    cursor.Exclusive = true;
    cursor.OpenCursor();
    return cursor;
  }
};

// The smallest definition that passes all the checks: field number 1, a string of 20. Cases change
// one aspect of it, so a refusal can be traced to that change.
TableDef OneStringField(uint16_t size = 20, uint8_t subType = 0) {
  TableDef def;
  def.Fields.push_back(MakeField(1, "Name", kTypeString, size, subType));
  return def;
}

// One row of the table of checks. Change edits a fresh valid definition, Code is the expected
// error or 0 for acceptance, and What labels a failed expectation.
struct DefinitionCase {
  const char* What;
  std::function<void(TableDef&)> Change;
  uint16_t Code;
};

TEST_F(CreateTableTest, DefinitionChecksGiveTheirCodesAndLeaveNoFiles) {
  // Limits are tested from both sides where possible. Sizes round up to a multiple of 8 before
  // their check: 1020 becomes 1024 and passes, while 1016 is already a multiple, stays below the
  // minimum and is refused.
  const std::vector<DefinitionCase> cases = {
      {"page size 1020 rounds to 1024", [](TableDef& d) { d.PageSize = 1020; }, 0},
      {"page size 16385 rounds to 16392", [](TableDef& d) { d.PageSize = 16385; }, 9487},
      {"page size 1016", [](TableDef& d) { d.PageSize = 1016; }, 9487},
      {"block size 60 rounds to 64", [](TableDef& d) { d.BlockSize = 60; }, 0},
      {"block size 56", [](TableDef& d) { d.BlockSize = 56; }, 9498},
      {"names A and a",
       [](TableDef& d) {
         // Field names are compared without case, so these two count as the same name.
         d.Fields = {MakeField(1, "A", kTypeInteger), MakeField(2, "a", kTypeInteger)};
       },
       10038},
      {"name RecordID", [](TableDef& d) { d.Fields[0].Name = "recordid"; }, 10038},
      {"name starting with a digit", [](TableDef& d) { d.Fields[0].Name = "1st"; }, 10038},
      {"blank name", [](TableDef& d) { d.Fields[0].Name = "   "; }, 10038},
      {"string of 512", [](TableDef& d) { d.Fields[0].Size = 512; }, 0},
      {"string of 513", [](TableDef& d) { d.Fields[0].Size = 513; }, 10000},
      {"string of 0", [](TableDef& d) { d.Fields[0].Size = 0; }, 10000},
      {"wide string of 256", [](TableDef& d) { d.Fields[0] = MakeField(1, "W", 1, 256, kSubWide); },
       0},
      {"wide string of 257", [](TableDef& d) { d.Fields[0] = MakeField(1, "W", 1, 257, kSubWide); },
       10000},
      {"type 0", [](TableDef& d) { d.Fields[0].DataType = 0; }, 10000},
      {"type 13", [](TableDef& d) { d.Fields[0] = MakeField(1, "X", 13); }, 10000},
      {"type 14", [](TableDef& d) { d.Fields[0] = MakeField(1, "X", 14); }, 10000},
      {"type 16", [](TableDef& d) { d.Fields[0] = MakeField(1, "X", 16); }, 10000},
      {"type 17", [](TableDef& d) { d.Fields[0] = MakeField(1, "X", 17); }, 10000},
      {"type 19", [](TableDef& d) { d.Fields[0] = MakeField(1, "X", 19); }, 10000},
      {"type 18", [](TableDef& d) { d.Fields[0] = MakeField(1, "X", kTypeLargeInt); }, 0},
      {"same field number",
       [](TableDef& d) { d.Fields.push_back(MakeField(1, "Other", kTypeInteger)); }, 10000},
      {"compression of a string", [](TableDef& d) { d.Fields[0].Compression = 1; }, 10000},
      {"calculated field", [](TableDef& d) { d.Fields[0].Calculated = 1; }, 10000},
      {"bad default",
       [](TableDef& d) {
         // The default text must be readable as a value of the field's type, and "x" is no
         // integer.
         d.Fields[0] = MakeField(1, "N", kTypeInteger);
         d.Fields[0].DefaultValue = "x";
       },
       10006},
      {"blank password",
       [](TableDef& d) {
         // A password is checked only when Encrypted is set: the same blank text passes in the
         // case without encryption further down.
         d.Encrypted = true;
         d.Password = "   ";
       },
       10015},
      {"password of 129",
       [](TableDef& d) {
         d.Encrypted = true;
         d.Password = std::string(129, 'p');
       },
       10015},
      {"password of 128",
       [](TableDef& d) {
         d.Encrypted = true;
         d.Password = std::string(128, 'p');
       },
       0},
      {"password without encryption", [](TableDef& d) { d.Password = "   "; }, 0},
      {"no fields", [](TableDef& d) { d.Fields.clear(); }, 9492},
      {"31 secondary indexes", [](TableDef& d) { d.SecondaryCount = 31; }, 9487},
      {"bad locale", [](TableDef& d) { d.Locale = 0x7FFF; }, 15878},
      {"index name missing",
       [](TableDef& d) {
         // A secondary index needs a name. The primary index does not: AddPrimaryIndex takes an
         // empty one in a later test.
         d.Indexes[1] = MakeIndex("", {1}, false);
         d.SecondaryCount = 1;
       },
       10022},
      {"index name with digit",
       [](TableDef& d) {
         d.Indexes[1] = MakeIndex("9x", {1}, false);
         d.SecondaryCount = 1;
       },
       10022},
      {"duplicate index name",
       [](TableDef& d) {
         // The names differ only in case, which makes them duplicates. That one index is unique
         // and the other is not makes no difference.
         d.Indexes[1] = MakeIndex("Ix", {1}, false);
         d.Indexes[2] = MakeIndex("IX", {1}, true);
         d.SecondaryCount = 2;
       },
       10027},
      {"unknown key field",
       [](TableDef& d) {
         // The definition has field 1 only, so key field 7 refers to nothing.
         d.Indexes[1] = MakeIndex("Ix", {7}, false);
         d.SecondaryCount = 1;
       },
       10023},
      {"gap in key fields",
       [](TableDef& d) {
         d.Indexes[1] = MakeIndex("Ix", {1}, false);
         // Positions count from 0. MakeIndex fills position 0, this line fills position 2, and
         // position 1 stays empty: key fields must follow each other without a hole.
         d.Indexes[1].SetFieldNumber(2, 1);
         d.SecondaryCount = 1;
       },
       10023},
      {"BLOB key field",
       [](TableDef& d) {
         d.Fields.push_back(MakeField(2, "Memo", kTypeBlob, 0, kSubMemo));
         d.Indexes[1] = MakeIndex("Ix", {2}, false);
         d.SecondaryCount = 1;
       },
       12292},
      {"full text over an integer",
       [](TableDef& d) {
         d.Fields.push_back(MakeField(2, "N", kTypeInteger));
         // Slot 31 is the full-text index. It is checked although SecondaryCount is left alone,
         // because it does not count as a secondary index.
         d.Indexes[31] = MakeIndex("", {2}, false);
       },
       12292},
      {"record over 65534 bytes",
       [](TableDef& d) {
         d.Fields.clear();
         // Each string takes its 512 bytes, a terminator and a null flag, 514 in all. 130 of them
         // make 66820 bytes, over the limit even before the record's own leading bytes are added.
         for (int16_t i = 1; i <= 130; ++i) {
           d.Fields.push_back(MakeField(i, test::Numbered("F", i), kTypeString, 512));
         }
       },
       9477},
      {"key over a third of the page",
       [](TableDef& d) {
         d.PageSize = 1024;
         // The key is the string with its terminator, 338 bytes, and one flag byte: 339 against a
         // limit of 337. The index is unique, so no RecordID suffix plays a part.
         d.Fields[0].Size = 337;  // 338 + 1 > (1024 - 13) / 3 = 337
         d.Indexes[1] = MakeIndex("Ix", {1}, true);
         d.SecondaryCount = 1;
       },
       10026},
      {"non-unique key of 4106 with its RecordID",
       [](TableDef& d) {
         // With this page size a third of the page is (16384 - 13) / 3 = 5457 bytes, well above
         // the key. The refusal therefore comes from a separate upper limit on key length, not
         // from the page rule.
         d.PageSize = 16384;
         d.Fields = {MakeField(1, "A", kTypeString, 511), MakeField(2, "B", kTypeString, 511),
                     MakeField(3, "C", kTypeString, 511), MakeField(4, "D", kTypeString, 511),
                     MakeField(5, "E", kTypeString, 511), MakeField(6, "F", kTypeString, 511),
                     MakeField(7, "G", kTypeString, 511), MakeField(8, "H", kTypeString, 510)};
         // 7 x 513 + 512 = 4103 key bytes: 4107 with the suffix.
         d.Indexes[1] = MakeIndex("Ix", {1, 2, 3, 4, 5, 6, 7, 8}, false);
         d.SecondaryCount = 1;
       },
       10026},
      {"unique key of 4103",
       [](TableDef& d) {
         d.PageSize = 16384;
         d.Fields = {MakeField(1, "A", kTypeString, 511), MakeField(2, "B", kTypeString, 511),
                     MakeField(3, "C", kTypeString, 511), MakeField(4, "D", kTypeString, 511),
                     MakeField(5, "E", kTypeString, 511), MakeField(6, "F", kTypeString, 511),
                     MakeField(7, "G", kTypeString, 511), MakeField(8, "H", kTypeString, 510)};
         // The same eight fields as in the case before. Without the 4-byte RecordID suffix of a
         // non-unique index the key stays at 4103 bytes and is accepted, so the suffix counts
         // towards this limit.
         d.Indexes[1] = MakeIndex("Ix", {1, 2, 3, 4, 5, 6, 7, 8}, true);
         d.SecondaryCount = 1;
       },
       0},
  };
  int n = 0;
  for (const DefinitionCase& c : cases) {
    // A fresh definition for each case, or the changes of earlier cases would add up.
    TableDef def = OneStringField();
    c.Change(def);
    // Each case gets a table name of its own. Files left by one case can then neither block the
    // next creation nor be mistaken for its result.
    const std::string name = test::Numbered("T", n++);
    EXPECT_EQ(TryCreate(def, name), c.Code) << c.What;
    if (c.Code != 0) {
      EXPECT_FALSE(TableFilesExist(name)) << c.What;
    } else {
      EXPECT_TRUE(std::filesystem::exists(Folder.file(name + ".dat"))) << c.What;
    }
  }
}

TEST_F(CreateTableTest, RoundedSizesAreStored) {
  TableDef def = OneStringField();
  def.PageSize = 1020;
  def.BlockSize = 60;
  // The memo field gives the block size something to apply to, and the BLOB file is expected
  // because of it.
  def.Fields.push_back(MakeField(2, "Memo", kTypeBlob, 0, kSubMemo));
  ASSERT_EQ(TryCreate(def, "Sizes"), 0);
  TDataCursor& cursor = NewCursor("Sizes");
  EXPECT_EQ(cursor.GetIndexPageSize(), 1024);
  EXPECT_EQ(cursor.GetBlobBlockSize(), 64);
  EXPECT_TRUE(std::filesystem::exists(Folder.file("Sizes.blb")));
}

TEST_F(CreateTableTest, ExistingTableNeedsOverwrite) {
  ASSERT_EQ(TryCreate(OneStringField(), "Twice"), 0);
  // The bytes are kept to show that a refused creation does not touch the existing table. The
  // second definition has a size of 30 instead of 20, so a silent overwrite would also show in the
  // field definition.
  const std::vector<uint8_t> before = test::FileBytes(Folder.file("Twice.dat"));
  EXPECT_EQ(TryCreate(OneStringField(30), "Twice"), 13060);
  EXPECT_EQ(test::FileBytes(Folder.file("Twice.dat")), before);
  TableDef replace = OneStringField(30);
  replace.Replace = true;
  EXPECT_EQ(TryCreate(replace, "Twice"), 0);
  TDataCursor& cursor = OpenExclusive("Twice");
  EXPECT_EQ(cursor.GetFieldDef(1).Size, 30);
}

TEST_F(CreateTableTest, NamesAreTrimmedAndOffsetsAssigned) {
  TableDef def;
  // The integer is given a size of 99, and 3 decimals below, to show that creation clears
  // attributes its type does not use.
  def.Fields = {MakeField(1, " Name ", kTypeString, 20), MakeField(2, "Count", kTypeInteger, 99)};
  def.Fields[1].Decimals = 3;
  ASSERT_EQ(TryCreate(def, "Trim"), 0);
  TDataCursor& cursor = OpenExclusive("Trim");
  EXPECT_EQ(cursor.GetFieldDef(1).Name, "Name");
  EXPECT_EQ(cursor.GetFieldDef(1).Offset, 25);
  // An offset points at the field's null flag, with the value behind it. The first field starts at
  // 25 and takes 1 flag byte plus 20 characters and a terminator, so the second starts at 47.
  EXPECT_EQ(cursor.GetFieldDef(2).Offset, 25 + 21 + 1);
  EXPECT_EQ(cursor.GetFieldDef(2).Size, 0) << "only strings and bytes keep a size";
  EXPECT_EQ(cursor.GetFieldDef(2).Decimals, 0);
  EXPECT_EQ(cursor.GetFieldDef(2).PhysicalSize, 4);
}

TEST_F(CreateTableTest, PrimaryWithoutFieldsIsTheRecordIDIndex) {
  ASSERT_EQ(TryCreate(OneStringField(), "Pk"), 0);
  TDataCursor& cursor = OpenExclusive("Pk");
  const IndexDescriptor& primary = cursor.GetIndexDef(0);
  EXPECT_EQ(primary.GetKeySize(), 5);
  // No real field stands behind the default primary key: -1 in the first position marks the
  // RecordID.
  EXPECT_EQ(primary.GetFieldNumber(0), -1);
  EXPECT_TRUE(primary.GetUnique());
  EXPECT_TRUE(cursor.HasDefaultPrimaryIndex());
  // The definition names no full-text index, yet creation fills slot 31 with a system one that has
  // fixed properties.
  const IndexDescriptor& text = cursor.GetIndexDef(31);
  EXPECT_EQ(text.GetName(), "Sys Text");
  EXPECT_EQ(text.GetKeySize(), 68);
  EXPECT_EQ(text.GetCompression(), 3);
  EXPECT_TRUE(text.GetNoCounts());
}

TEST_F(CreateTableTest, KeyOfAThirdOfThePageIsAcceptedForANonUniqueIndex) {
  TableDef def = OneStringField(336);  // 337 + 1 = 338 > 337
  def.PageSize = 1024;
  // This is the largest string that fits: its key equals the limit exactly, so the comparison must
  // refuse only what is greater.
  def.Fields[0].Size = 335;  // 336 + 1 = 337 = (1024 - 13) / 3
  def.Indexes[1] = MakeIndex("Ix", {1}, false);
  def.SecondaryCount = 1;
  ASSERT_EQ(TryCreate(def, "Third"), 0);
  TDataCursor& cursor = OpenExclusive("Third");
  // The stored key size includes the 4-byte RecordID suffix, 341 in all. The check against a third
  // of the page is made without it, or this index would have been refused.
  EXPECT_EQ(cursor.GetIndexDef(1).GetKeySize(), 337 + 4);
}

TEST_F(CreateTableTest, IndexPageSizeForResultTables) {
  TDataCursor& cursor = NewCursor("Q");
  std::vector<FieldDescriptor> fields = {MakeField(1, "A", kTypeString, 250),
                                         MakeField(2, "B", kTypeString, 500)};
  // CalcIndexPageSize works on bare arrays here, with no table creation to derive the physical
  // sizes, so they are set first.
  for (FieldDescriptor& f : fields) SetPhysicalFieldSize(f);
  std::array<IndexDescriptor, 32> indexes{};
  EXPECT_EQ(cursor.CalcIndexPageSize(2, fields.data(), 0, indexes.data()), 4096);
  indexes[1] = MakeIndex("A", {1}, false);  // 252 + 4
  EXPECT_EQ(cursor.CalcIndexPageSize(2, fields.data(), 1, indexes.data()), 4096);
  // Naming field A twice is a quick way to a longer key, 2 x 252 = 504 bytes, which moves the
  // result up to the next page size.
  indexes[1] = MakeIndex("A", {1, 1}, true);  // 504
  EXPECT_EQ(cursor.CalcIndexPageSize(2, fields.data(), 1, indexes.data()), 8192);
  indexes[1] = MakeIndex("B", {2}, true);  // 502
  // This key takes 252 + 502 = 754 bytes. The longest key decides the page size, so the shorter
  // index in slot 1 does not hold it down.
  indexes[2] = MakeIndex("AB", {1, 2}, true);
  EXPECT_EQ(cursor.CalcIndexPageSize(2, fields.data(), 2, indexes.data()), 16384);
  indexes[2] = MakeIndex("X", {9}, true);
  EXPECT_EQ(CodeOf([&] { cursor.CalcIndexPageSize(2, fields.data(), 2, indexes.data()); }), 10023);
}

TEST_F(CreateTableTest, DeleteAndRenameNeedAClosedCursorAndAnExistingTable) {
  ASSERT_EQ(TryCreate(OneStringField(), "Old"), 0);
  TDataCursor& missing = NewCursor("Missing");
  // Only some error is required here; the code for a table that does not exist is left open.
  EXPECT_NE(CodeOf([&] { missing.DeleteTable(); }), 0);
  TDataCursor& open = OpenExclusive("Old");
  EXPECT_EQ(CodeOf([&] { open.DeleteTable(); }), 10031);
  // The same table can be renamed and deleted only once this cursor has let go of it.
  open.CloseCursor(false);
  TDataCursor& renamer = NewCursor("Old");
  EXPECT_EQ(CodeOf([&] { renamer.RenameTable("New"); }), 0);
  EXPECT_FALSE(TableFilesExist("Old"));
  EXPECT_TRUE(std::filesystem::exists(Folder.file("New.dat")));
  TDataCursor& deleter = NewCursor("New");
  EXPECT_EQ(CodeOf([&] { deleter.DeleteTable(); }), 0);
  EXPECT_FALSE(TableFilesExist("New"));
}

TEST_F(CreateTableTest, EmptyTableRemovesEveryRecord) {
  ASSERT_EQ(TryCreate(test::PeopleDef(), "People"), 0);
  TDataCursor& cursor = OpenExclusive("People");
  test::AppendPerson(cursor, "a", "Ann");
  test::AppendPerson(cursor, "b", "Bob");
  EXPECT_EQ(cursor.GetTotalRecordCount(), 2);
  cursor.EmptyTable();
  EXPECT_EQ(cursor.GetTotalRecordCount(), 0);
  // The physical count covers record slots, so 0 means that the slots are gone and not merely
  // marked as deleted.
  EXPECT_EQ(cursor.GetPhysicalRecordCount(), 0);
  // The same person goes in again, which shows that emptying left the table usable and its indexes
  // without the old keys.
  test::AppendPerson(cursor, "a", "Ann again");
  EXPECT_EQ(cursor.GetTotalRecordCount(), 1);
  cursor.CloseCursor(false);
  TDataCursor& shared = NewCursor("People");
  shared.OpenCursor();
  EXPECT_EQ(CodeOf([&] { shared.EmptyTable(); }), 10253);
}

// Starts each test from table Dups with codes a, b, a, c, b in records 1 to 5 and no secondary
// index. A unique index on Code therefore meets two surplus rows, the third and the fifth.
class AddIndexTest : public CreateTableTest {
 protected:
  void SetUp() override {
    CreateTableTest::SetUp();
    TableDef def;
    def.Fields = {MakeField(1, "Code", kTypeString, 10), MakeField(2, "Name", kTypeString, 20)};
    ASSERT_EQ(TryCreate(def, "Dups"), 0);
    TDataCursor& cursor = OpenExclusive("Dups");
    for (const char* code : {"a", "b", "a", "c", "b"}) {
      std::unique_ptr<TRecord> record = test::NewRecord(cursor);
      test::SetText(cursor, *record, 1, code);
      test::SetText(cursor, *record, 2, std::string("name ") + code);
      test::Append(cursor, *record);
    }
    cursor.CloseCursor(false);
    // Drops the cursors used for the setup, so each test begins with its own. The reference above
    // must not be used after this.
    Cursors.clear();
  }
  // Reads the stored records in physical order, independent of the indexes under test. Deleted
  // slots are skipped by their state byte.
  std::vector<std::string> Codes(TDataCursor& cursor) {
    std::vector<std::string> codes;
    for (int32_t n = 1; n <= cursor.GetPhysicalRecordCount(); ++n) {
      std::vector<uint8_t> image = test::StoredImage(cursor, n);
      if (image[0] == kRecordStateDeleted) continue;
      // Code is the first field: its null flag is at 25, its text starts at 26 and ends at the
      // zero terminator. The offset holds only while Code stays first.
      codes.push_back(reinterpret_cast<const char*>(image.data() + 26));
    }
    return codes;
  }
};

// With continueOn set, the build drops each row whose key is already taken and goes on. The first
// row of each code survives: a, b, a, c, b becomes a, b, c.
TEST_F(AddIndexTest, ContinueDropsTheLaterDuplicates) {
  TDataCursor& cursor = OpenExclusive("Dups");
  int asked = 0;
  cursor.SetDataLostCallback(
      nullptr, [&](void*, uint8_t cause, const std::string& context, bool& continueOn, bool&) {
        ++asked;
        EXPECT_EQ(cause, 1);
        EXPECT_NE(context.find("Duplicate key"), std::string::npos);
        continueOn = true;
      });
  std::vector<int16_t> percents;
  cursor.SetProgressCallback(nullptr, [&](void*, int16_t p) { percents.push_back(p); });
  cursor.AddSecondaryIndex(MakeIndex("ByCode", {1}, true), false, false, false);
  // One question for each surplus row, not one for each build.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(Codes(cursor), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(cursor.GetTotalRecordCount(), 3);
  EXPECT_EQ(cursor.GetIndexCount(), 1);
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  EXPECT_FALSE(std::filesystem::exists(Folder.file("Dups.ibk"))) << "the backup is gone";
  // The new index refuses a duplicate from now on.
  std::unique_ptr<TRecord> record = test::NewRecord(cursor);
  // Code c is still in the table, so the append has to fail with the same code as a stopped build.
  test::SetText(cursor, *record, 1, "c");
  EXPECT_EQ(CodeOf([&] { test::Append(cursor, *record); }), 9729);
}

// Answering false at the first duplicate ends the build with the key violation. The index file
// comes back from its backup, and no row may have been deleted by then.
TEST_F(AddIndexTest, StopRestoresTheIndexFileAndKeepsEveryRow) {
  const std::vector<uint8_t> indexBefore = test::FileBytes(Folder.file("Dups.idx"));
  TDataCursor& cursor = OpenExclusive("Dups");
  cursor.SetDataLostCallback(nullptr, [&](void*, uint8_t, const std::string&, bool& continueOn,
                                          bool&) { continueOn = false; });
  EXPECT_EQ(CodeOf([&] {
              cursor.AddSecondaryIndex(MakeIndex("ByCode", {1}, true), false, false, false);
            }),
            9729);
  EXPECT_EQ(cursor.GetIndexCount(), 0);
  EXPECT_EQ(Codes(cursor), (std::vector<std::string>{"a", "b", "a", "c", "b"}));
  cursor.CloseCursor(false);
  // Only the file's length is compared, so the test does not demand identical bytes. Reopening the
  // table then shows that it is usable.
  EXPECT_EQ(test::FileBytes(Folder.file("Dups.idx")).size(), indexBefore.size());
  EXPECT_FALSE(std::filesystem::exists(Folder.file("Dups.ibk")));
  TDataCursor& again = OpenExclusive("Dups");
  EXPECT_EQ(again.GetTotalRecordCount(), 5);
  EXPECT_EQ(again.GetIndexCount(), 0);
}

// With nobody to ask, a duplicate ends the build just as a refusal does: rows are not dropped
// without consent.
TEST_F(AddIndexTest, WithoutACallbackNothingIsDropped) {
  TDataCursor& cursor = OpenExclusive("Dups");
  EXPECT_EQ(CodeOf([&] {
              cursor.AddSecondaryIndex(MakeIndex("ByCode", {1}, true), false, false, false);
            }),
            9729);
  EXPECT_EQ(cursor.GetTotalRecordCount(), 5);
}

TEST_F(AddIndexTest, DiscardDuplicatesAndNonUniqueIndexes) {
  TDataCursor& cursor = OpenExclusive("Dups");
  cursor.AddSecondaryIndex(MakeIndex("ByName", {2}, false), false, false, false);
  EXPECT_EQ(cursor.GetIndexDef(1).GetKeySize(), 22 + 4);
  // The first flag, set to true, discards duplicates without asking, so no callback is needed.
  // ByName already exists at this point, and its build lost no rows because it is not unique.
  cursor.AddPrimaryIndex(MakeIndex("", {1}, true), true, false, false);
  EXPECT_EQ(Codes(cursor), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(cursor.HasDefaultPrimaryIndex());
  // A defined primary index is not replaced. It has to be deleted first, which sets the default
  // one again.
  EXPECT_EQ(CodeOf([&] { cursor.AddPrimaryIndex(MakeIndex("", {2}, true), true, false, false); }),
            9993);
  EXPECT_EQ(CodeOf([&] {
              cursor.AddSecondaryIndex(MakeIndex("byname", {1}, false), false, false, false);
            }),
            10027);
  // Deleting the index named "" resets the primary index to the default.
  cursor.DeleteIndex("");
  EXPECT_TRUE(cursor.HasDefaultPrimaryIndex());
  EXPECT_EQ(cursor.GetTotalRecordCount(), 3);
  EXPECT_EQ(CodeOf([&] { cursor.DeleteIndex("Nothing"); }), 10022);
  // The name is found without regard to case or surrounding blanks.
  cursor.DeleteIndex(" byname ");
  EXPECT_EQ(cursor.GetIndexCount(), 0);
  cursor.AddSecondaryIndex(MakeIndex("ByName", {2}, false), false, false, false);
  cursor.AddSecondaryIndex(MakeIndex("ByCode", {1}, true), false, false, false);
  cursor.DeleteAllIndexes();
  EXPECT_EQ(cursor.GetIndexCount(), 0);
  EXPECT_TRUE(cursor.HasDefaultPrimaryIndex());
}

TEST_F(CreateTableTest, ComparisonsForAlterTable) {
  ASSERT_EQ(TryCreate(test::PeopleDef(), "People"), 0);
  TDataCursor& cursor = OpenExclusive("People");
  // Both descriptors are copies that can be changed freely. The first argument is the old
  // definition, the second the new one.
  FieldDescriptor a = cursor.GetFieldDef(2);
  FieldDescriptor b = a;
  EXPECT_FALSE(cursor.FieldDefChanged(a, b));
  b.DefaultValue = "X";
  a.DefaultValue = "x";
  EXPECT_FALSE(cursor.FieldDefChanged(a, b)) << "texts compare without case";
  b.Required = 1;
  EXPECT_TRUE(cursor.FieldDefChanged(a, b));
  FieldDescriptor i = cursor.GetFieldDef(1);
  FieldDescriptor j = i;
  i.SubType = 0;
  EXPECT_TRUE(cursor.FieldDefChanged(i, j)) << "becoming auto-increment is a change";

  std::vector<FieldDescriptor> fields = {cursor.GetFieldDef(1), cursor.GetFieldDef(2),
                                         cursor.GetFieldDef(3)};
  const IndexDescriptor& index = cursor.GetIndexDef(1);
  EXPECT_FALSE(cursor.IndexDefChanged(index, index, 3, fields.data()));
  // The index definition is compared with itself, so the change can only come from the field list:
  // a key field of another physical size changes the key, and the index must be rebuilt.
  fields[1].PhysicalSize = 31;
  EXPECT_TRUE(cursor.IndexDefChanged(index, index, 3, fields.data()));
  fields.erase(fields.begin() + 1);
  // The index still names the field just erased, and a key field missing from the list is an error
  // rather than a difference.
  EXPECT_EQ(CodeOf([&] { cursor.IndexDefChanged(index, index, 2, fields.data()); }), 9985);
  EXPECT_TRUE(cursor.IndexExists("bycode"));
  EXPECT_FALSE(cursor.IndexExists("other"));
}

// The old words are replaced only for date and time types and in any letter case. NOW on a string
// and 1.5 on a float come back as they were. No table is opened for this, since the result depends
// on the text and type alone.
TEST_F(CreateTableTest, OldDefaultTexts) {
  TDataCursor& cursor = NewCursor("X");
  std::string out;
  cursor.UpgradeDefaultText("NOW", kTypeTimestamp, out);
  EXPECT_EQ(out, "CURRENT_TIMESTAMP");
  cursor.UpgradeDefaultText("date", kTypeTimestamp, out);
  EXPECT_EQ(out, "CURRENT_DATE");
  cursor.UpgradeDefaultText("Date", kTypeDate, out);
  EXPECT_EQ(out, "CURRENT_DATE");
  cursor.UpgradeDefaultText("TIME", kTypeTime, out);
  EXPECT_EQ(out, "CURRENT_TIME");
  cursor.UpgradeDefaultText("NOW", kTypeString, out);
  EXPECT_EQ(out, "NOW");
  cursor.UpgradeDefaultText("", kTypeDate, out);
  EXPECT_EQ(out, "");
  cursor.UpgradeDefaultText("1.5", kTypeFloat, out);
  EXPECT_EQ(out, "1.5");
}

}  // namespace
}  // namespace vizara
