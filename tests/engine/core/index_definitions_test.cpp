/*
 * Checks the rules that index definitions must keep, on a TIndexDefinitions in memory with no file
 * behind it. The fixture builds one sound set, with the default primary index in slot 0, ByName in
 * slot 1 and the text index in slot 31, and the tests change it through its methods or damage its
 * bytes directly. AddIndex, SetPrimaryIndex and CheckHeader refuse by throwing, which ErrorOf
 * turns into a code to compare. VerifyRepair reports lines of text instead, and Verify gathers
 * them, first leaving the damage alone and then repairing it.
 */
#include "engine/core/index_definitions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/table_format.h"
#include "index_blob_fakes.h"
#include "tests/support/numbered.h"

namespace vizara {
namespace {

constexpr int32_t kPayload = 4096 - kIndexPageHeaderSize;

// The key size is the caller's to get right; nothing here works it out. A unique index needs each
// field's size plus a null byte: Name takes 21 + 1 = 22, Age 2 + 1 = 3, both together 25. A
// non-unique index takes four bytes more, so ByName would then need 26.
IndexDescriptor Index(const std::string& name, std::vector<int16_t> fields, uint16_t keySize,
                      bool unique = true) {
  IndexDescriptor d;
  d.SetName(name);
  d.SetUnique(unique);
  d.SetFieldCount(uint8_t(fields.size()));
  for (size_t i = 0; i < fields.size(); ++i) d.SetFieldNumber(int(i), fields[i]);
  d.SetKeySize(keySize);
  return d;
}

// Slot 31 has a fixed shape: CheckHeader refuses another name or a missing no-counts flag, and
// VerifyRepair puts back a changed key size or compression. No field count is set, which would be
// a fault in a secondary index.
IndexDescriptor TextIndex() {
  IndexDescriptor d;
  d.SetName(kTextIndexName);
  d.SetKeySize(kTextIndexKeySize);
  d.SetCompression(kCompressBoth);
  d.SetNoCounts(true);
  return d;
}

class DefinitionsTest : public testing::Test {
 protected:
  // The order matters. The fields come first, because AddIndex looks up its key fields in them and
  // the numbers 1 to 4 follow the order of adding. AddIndex also raises the secondary count in the
  // header, while slots 0 and 31 are filled directly and are not part of that count.
  DefinitionsTest() {
    Fields.Add("Name", kTypeString, 21);
    Fields.Add("Age", kTypeSmallInt, 2);
    Fields.Add("Photo", kTypeBlob, 8, kSubGraphic);
    Fields.Add("Notes", kTypeBlob, 8, kSubMemo);
    SetHeaderVersion(Defs.Header.data(), kTableFileVersion);
    SetHeaderNextItem(Defs.Header.data(), 5);  // pages 1 to 4
    Defs.Descriptors[0] = TIndexDefinitions::DefaultPrimaryDescriptor();
    Defs.Descriptors[31] = TextIndex();
    Defs.AddIndex(Index("ByName", {1}, 22), Fields, Context);
  }

  // Returns 0 when the action throws nothing, so 0 stands for success in the comparisons. Only
  // EVIZARAEngineError is caught; another exception goes on to the test framework and fails the
  // test.
  uint16_t ErrorOf(const std::function<void()>& action, ErrorContext* seen = nullptr) {
    try {
      action();
    } catch (const EVIZARAEngineError& e) {
      if (seen != nullptr) *seen = e.Context;
      return e.ErrorCode;
    }
    return 0;
  }

  // Leaves the verdict in Clean and returns the lines in the order they were reported. With
  // verifyOnly false the repairs are made in Defs itself, so a caller that needs the damaged state
  // must copy it first.
  std::vector<std::string> Verify(bool verifyOnly) {
    std::vector<std::string> lines;
    Clean = Defs.VerifyRepair(Fields, kPayload, verifyOnly,
                              [&](const std::string& text) { lines.push_back(text); });
    return lines;
  }

  test::FakeFields Fields;
  TIndexDefinitions Defs;
  ErrorContext Context{.Database = "Shop", .Table = "Orders"};
  bool Clean = false;
};

TEST_F(DefinitionsTest, AddIndexRefusesBadDefinitions) {
  struct Case {
    const char* what;
    IndexDescriptor index;
    uint16_t code;
  };
  IndexDescriptor tooManyFields = Index("Wide", {1}, 22);
  // The count is raised after the descriptor was built with a single field number, so the count
  // alone breaks the limit.
  tooManyFields.SetFieldCount(129);
  const std::vector<Case> cases = {
      {"empty name", Index("", {1}, 22), VIZARA_INDEXNAMEREQUIRED},
      {"digit first", Index("1st", {1}, 22), VIZARA_INVALIDINDEXNAME},
      {"blank first", Index(" ByAge", {2}, 3), VIZARA_INVALIDINDEXNAME},
      {"same name", Index("byname", {2}, 3), VIZARA_INDEXEXISTS},
      {"same name with blanks", Index("BYNAME  ", {2}, 3), VIZARA_INDEXEXISTS},
      {"BLOB key field", Index("ByPhoto", {3}, 9), VIZARA_SEARCHCOLREQD},
      {"129 key fields", tooManyFields, VIZARA_INDEXLIMIT},
  };
  for (const auto& c : cases) {
    ErrorContext seen;
    EXPECT_EQ(ErrorOf([&] { Defs.AddIndex(c.index, Fields, Context); }, &seen), c.code) << c.what;
    EXPECT_EQ(seen.Table, "Orders") << c.what;
    EXPECT_EQ(seen.Index, c.index.GetName()) << c.what;
  }
  // A fault in one key field also puts that field's name in the context. Number 3 is Photo, the
  // third field the fixture adds.
  ErrorContext seen;
  ErrorOf([&] { Defs.AddIndex(Index("ByPhoto", {3}, 9), Fields, Context); }, &seen);
  EXPECT_EQ(seen.Field, "Photo");
  // ByName is still the one secondary index, so the refused definitions took no slot.
  EXPECT_EQ(Defs.GetSecondaryCount(), 1);
}

TEST_F(DefinitionsTest, ThirtyFirstSecondaryIndexIsRefused) {
  // ByName already holds slot 1, so the 29 indexes I2 to I30 fill slots 2 to 30. Slot 31 is the
  // text index's, which leaves no place for another.
  for (int i = 2; i <= 30; ++i)
    Defs.AddIndex(Index(test::Numbered("I", i), {2}, 3), Fields, Context);
  EXPECT_EQ(Defs.GetSecondaryCount(), 30);
  EXPECT_EQ(ErrorOf([&] { Defs.AddIndex(Index("Extra", {2}, 3), Fields, Context); }),
            VIZARA_INDEXLIMIT);
}

TEST_F(DefinitionsTest, PrimaryIndexIsDefinedOnce) {
  EXPECT_TRUE(Defs.HasDefaultPrimaryIndex());
  // Both the name and the non-unique setting must be overridden: the primary index has no name,
  // which is how it is told from the others, and it has to be unique.
  IndexDescriptor primary = Index("Ignored", {1, 2}, 25, false);
  // The root page of the old index must not outlive its definition, since the pages below it hold
  // keys of another shape. SetPrimaryIndex has to put it back to 0, no page.
  Defs.SetRootPage(0, 3);
  Defs.SetPrimaryIndex(primary, Fields, Context);
  EXPECT_EQ(Defs.GetIndexDef(0).GetName(), "");
  EXPECT_TRUE(Defs.GetIndexDef(0).GetUnique());
  EXPECT_EQ(Defs.GetIndexDef(0).GetFieldNumber(1), 2);
  EXPECT_EQ(Defs.GetRootPage(0), 0);
  EXPECT_FALSE(Defs.HasDefaultPrimaryIndex());
  // The slot takes a definition only while it holds the default index, so a second call fails
  // until the slot is emptied.
  EXPECT_EQ(ErrorOf([&] { Defs.SetPrimaryIndex(primary, Fields, Context); }),
            VIZARA_PRIMARYKEYREDEFINE);

  // Emptying the primary slot returns it to the default index.
  Defs.DeleteIndex(0, false);
  EXPECT_TRUE(Defs.HasDefaultPrimaryIndex());
  EXPECT_EQ(Defs.GetIndexDef(0).GetKeySize(), 5);
}

TEST_F(DefinitionsTest, RemovingSlotFiveOfThirtyShiftsTheLaterSlots) {
  for (int i = 2; i <= 30; ++i) {
    Defs.AddIndex(Index(test::Numbered("I", i), {2}, 3), Fields, Context);
    // The values differ from slot to slot and between the two arrays, so a shift that forgot one
    // array or moved it by the wrong distance would show.
    Defs.SetRootPage(i, i);
    Defs.SetDataRootPage(i, 100 + i);
  }
  Defs.DeleteIndex(5, true);
  EXPECT_EQ(Defs.GetSecondaryCount(), 29);
  // Slot 5 now holds all that slot 6 had: the name I6, root page 6 and data root page 106, which
  // is 101 + 5. Name and pages must move together, or an index would be read through another's
  // tree.
  for (int slot = 5; slot <= 29; ++slot) {
    EXPECT_EQ(Defs.GetIndexDef(slot).GetName(), test::Numbered("I", slot + 1));
    EXPECT_EQ(Defs.GetRootPage(slot), slot + 1);
    EXPECT_EQ(Defs.GetDataRootPage(slot), 101 + slot);
  }
  EXPECT_EQ(Defs.GetIndexDef(4).GetName(), "I4");
  // The last slot is emptied after the shift; otherwise I30 would stand in slots 29 and 30 at
  // once.
  EXPECT_EQ(Defs.GetIndexDef(30).GetName(), "");
  EXPECT_EQ(Defs.GetRootPage(30), 0);
  EXPECT_EQ(Defs.GetDataRootPage(30), 0);
  EXPECT_TRUE(Defs.DescriptorsChanged);
}

TEST_F(DefinitionsTest, IndexNamesAreFoundWithoutRegardToCase) {
  EXPECT_TRUE(Defs.IndexNameExists("BYNAME"));
  EXPECT_TRUE(Defs.IndexNameExists(""));  // the primary index
  EXPECT_FALSE(Defs.IndexNameExists("ByAge"));
}

TEST_F(DefinitionsTest, PagePointers) {
  // 0 means no page and is valid whatever the file holds. Any other pointer must be positive and
  // below the next item, 5 here, so 4 passes and 5 does not.
  EXPECT_TRUE(Defs.IsValidPagePointer(0));
  EXPECT_TRUE(Defs.IsValidPagePointer(4));
  EXPECT_FALSE(Defs.IsValidPagePointer(5));
  EXPECT_FALSE(Defs.IsValidPagePointer(-1));
  // With the next item at 1 the file has no pages, which leaves 0 as the only valid pointer.
  SetHeaderNextItem(Defs.Header.data(), 1);
  EXPECT_FALSE(Defs.IsValidPagePointer(1));
  EXPECT_TRUE(Defs.IsValidPagePointer(0));
}

TEST_F(DefinitionsTest, CheckHeaderFindsEachFault) {
  // The untouched definitions must pass, or the refusals below would say nothing about the damage.
  EXPECT_EQ(ErrorOf([&] { Defs.CheckHeader(Fields, kPayload, Context); }), 0);
  struct Case {
    const char* what;
    std::function<void(TIndexDefinitions&)> damage;
  };
  const std::vector<Case> cases = {
      {"free page beyond the file", [](auto& d) { SetHeaderFirstFree(d.Header.data(), 9); }},
      {"secondary name with a digit first", [](auto& d) { d.Descriptors[1].SetName("9x"); }},
      {"secondary name longer than 60",
       [](auto& d) { d.Descriptors[1].data()[index_desc::kName] = 61; }},
      {"duplicate secondary names",
       [](auto& d) {
         d.Descriptors[2] = d.Descriptors[1];
         d.Descriptors[2].SetName(" byname");
         // The count must take in slot 2, or the copy placed there would lie beyond the secondary
         // slots in use.
         d.Header[index_header::kSecondaryCount] = 2;
       }},
      {"named primary", [](auto& d) { d.Descriptors[0].SetName("P"); }},
      {"primary not unique", [](auto& d) { d.Descriptors[0].SetUnique(false); }},
      {"no field count", [](auto& d) { d.Descriptors[1].SetFieldCount(0); }},
      {"gap in the field numbers", [](auto& d) { d.Descriptors[1].SetFieldNumber(2, 2); }},
      {"unknown field", [](auto& d) { d.Descriptors[1].SetFieldNumber(0, 12); }},
      {"BLOB key field", [](auto& d) { d.Descriptors[1].SetFieldNumber(1, 3); }},
      {"root page beyond the file",
       [](auto& d) { PutI32(&d.Header[index_header::kRootPages + 4], 7); }},
      {"data root page negative",
       [](auto& d) { PutI32(&d.Header[index_header::kDataRootPages], -1); }},
      {"text index renamed", [](auto& d) { d.Descriptors[31].SetName("Text"); }},
      {"text index without the no-counts flag",
       [](auto& d) { d.Descriptors[31].SetNoCounts(false); }},
      {"text index on a number", [](auto& d) { d.Descriptors[31].SetFieldNumber(0, 2); }},
  };
  for (const auto& c : cases) {
    // The damage goes to a copy, so faults do not add up from case to case.
    TIndexDefinitions copy = Defs;
    c.damage(copy);
    EXPECT_EQ(ErrorOf([&] { copy.CheckHeader(Fields, kPayload, Context); }), VIZARA_HEADERCORRUPT)
        << c.what;
  }
  // A memo field may be indexed for text search; the string field too.
  TIndexDefinitions text = Defs;
  text.Descriptors[31].SetFieldNumber(0, 1);
  text.Descriptors[31].SetFieldNumber(1, 4);
  EXPECT_EQ(ErrorOf([&] { text.CheckHeader(Fields, kPayload, Context); }), 0);
}

TEST_F(DefinitionsTest, KeyLongerThanAThirdOfThePageIsRefused) {
  Fields.Add("Big", kTypeBytes, 1399);  // 1,400 key bytes with its null byte
  TIndexDefinitions copy = Defs;
  // The new field is number 5. The descriptor is put straight into the slot, so CheckHeader judges
  // it and not AddIndex.
  copy.Descriptors[1] = Index("ByBig", {5}, 1400);
  // A third of 4,096 bytes is 1,365 even before the page header is taken off, so 1,400 is too
  // long.
  EXPECT_EQ(ErrorOf([&] { copy.CheckHeader(Fields, kPayload, Context); }), VIZARA_HEADERCORRUPT);
  // The limit itself is allowed: a payload of 4,200 bytes holds exactly three such keys.
  EXPECT_EQ(ErrorOf([&] { copy.CheckHeader(Fields, 3 * 1400, Context); }), 0);
}

TEST_F(DefinitionsTest, CleanDefinitionsVerifyWithoutFindings) {
  EXPECT_TRUE(Verify(true).empty());
  EXPECT_TRUE(Clean);
}

// Both lists of lines belong to the same damage. They can differ in more than their endings, since
// a repair made early in the pass may remove a fault that a later step would have reported.
struct VerifyCase {
  const char* what;
  std::function<void(TIndexDefinitions&)> damage;
  std::vector<std::string> verifyLines;
  std::vector<std::string> repairLines;
  std::function<void(const TIndexDefinitions&)> repaired;
};

TEST_F(DefinitionsTest, VerifyAndRepairTexts) {
  const std::vector<VerifyCase> cases = {
      {"free page",
       [](auto& d) { SetHeaderFirstFree(d.Header.data(), 9); },
       {"Invalid free index page pointer"},
       {"Invalid free index page pointer, error fixed"},
       [](const auto& d) { EXPECT_EQ(d.GetFirstFreePage(), 9); }},
      {"bad first character",
       [](auto& d) { d.Descriptors[1].SetName("9x"); },
       {"Invalid index name for index 9x"},
       {"Invalid index name for index 9x, error fixed"},
       [](const auto& d) { EXPECT_EQ(d.GetIndexDef(1).GetName(), "_9x"); }},
      {"duplicate name",
       [](auto& d) {
         d.Descriptors[2] = d.Descriptors[1];
         d.Descriptors[2].SetName("BYNAME");
         d.Header[index_header::kSecondaryCount] = 2;
       },
       {"Duplicate index name for index ByName", "Duplicate index name for index BYNAME"},
       {"Duplicate index name for index ByName, error fixed"},
       [](const auto& d) {
         // The earlier slot is the one renamed. Nothing clashes with slot 2 after that, so the
         // repair gives one line, whereas verifying renames nothing and reports both slots.
         EXPECT_EQ(d.GetIndexDef(1).GetName(), "_ByName");
         EXPECT_EQ(d.GetIndexDef(2).GetName(), "BYNAME");
       }},
      {"primary with a name",
       [](auto& d) { d.Descriptors[0].SetName("P"); },
       {"Invalid primary index definition"},
       {"Invalid primary index definition, error fixed"},
       [](const auto& d) {
         EXPECT_EQ(d.GetIndexDef(0).GetName(), "");
         EXPECT_TRUE(d.HasDefaultPrimaryIndex());
       }},
      {"primary without fields",
       [](auto& d) { d.Descriptors[0] = IndexDescriptor(); },
       {"Invalid primary index definition", "Invalid key size of 0 for index "},
       {"Invalid primary index definition, error fixed"},
       [](const auto& d) {
         // The default descriptor is in place before the key sizes are checked, so the repair
         // gives no line about a key size of 0.
         EXPECT_TRUE(d.HasDefaultPrimaryIndex());
         EXPECT_EQ(d.GetIndexDef(0).GetKeySize(), 5);
       }},
      {"unknown field",
       [](auto& d) {
         // The fields are now 1, 12 and 2, and 12 is unknown. Removing it moves Age from position
         // 2 to 1, which leaves two fields and a key of 22 + 3 = 25 bytes.
         d.Descriptors[1].SetFieldNumber(1, 12);
         d.Descriptors[1].SetFieldNumber(2, 2);
         d.Descriptors[1].SetFieldCount(3);
       },
       {"Invalid field number 12 in index ByName", "Invalid key size of 22 for index ByName",
        "Invalid key field count of 3 for index ByName"},
       {"Invalid field number 12 in index ByName, error fixed and field removed from index",
        "Invalid key size of 22 for index ByName, error fixed",
        "Invalid key field count of 3 for index ByName, error fixed"},
       [](const auto& d) {
         EXPECT_EQ(d.GetIndexDef(1).GetFieldNumber(1), 2);
         EXPECT_EQ(d.GetIndexDef(1).GetFieldNumber(2), 0);
         EXPECT_EQ(d.GetIndexDef(1).GetFieldCount(), 2);
         EXPECT_EQ(d.GetIndexDef(1).GetKeySize(), 25);
       }},
      {"gap in fields",
       [](auto& d) { d.Descriptors[1].SetFieldNumber(2, 2); },
       {"Invalid field number 0 in index ByName", "Invalid key size of 22 for index ByName",
        "Invalid key field count of 1 for index ByName"},
       {"Invalid field number 0 in index ByName, error fixed and field removed from index",
        "Invalid key size of 22 for index ByName, error fixed",
        "Invalid key field count of 1 for index ByName, error fixed"},
       [](const auto& d) { EXPECT_EQ(d.GetIndexDef(1).GetFieldNumber(1), 2); }},
      {"stored key size of a non-unique index",
       [](auto& d) { d.Descriptors[1].SetUnique(false); },
       {"Invalid key size of 22 for index ByName"},
       {"Invalid key size of 22 for index ByName, error fixed"},
       [](const auto& d) { EXPECT_EQ(d.GetIndexDef(1).GetKeySize(), 26); }},
      {"all fields unknown",
       [](auto& d) {
         // Field 40 does not exist, so ByName loses its only key field and the index goes with it.
         // Second then moves from slot 2 to slot 1 and the count drops from 2 to 1.
         d.Descriptors[2] = Index("Second", {2}, 3);
         d.Descriptors[1].SetFieldNumber(0, 40);
         d.Header[index_header::kSecondaryCount] = 2;
       },
       {"Invalid field number 40 in index ByName", "Invalid key size of 0 for index ByName",
        "Invalid key field count of 1 for index ByName"},
       {"Invalid field number 40 in index ByName, error fixed and field removed from index",
        "Invalid key size of 0 for index ByName, error fixed and index removed",
        "Invalid key field count of 1 for index ByName, error fixed"},
       [](const auto& d) {
         EXPECT_EQ(d.GetSecondaryCount(), 1);
         EXPECT_EQ(d.GetIndexDef(1).GetName(), "Second");
         EXPECT_EQ(d.GetIndexDef(1).GetRemoveMark(), 0);
       }},
      {"root pages",
       [](auto& d) {
         // A slot's pointer takes four bytes, so + 4 reaches slot 1, ByName. Pages 7 and 8 both
         // lie beyond page 4, the last in the fixture.
         PutI32(&d.Header[index_header::kRootPages + 4], 7);
         PutI32(&d.Header[index_header::kDataRootPages + 4], 8);
       },
       {"Invalid root page pointer for index ByName",
        "Invalid data root page pointer for index ByName"},
       {"Invalid root page pointer for index ByName, error fixed",
        "Invalid data root page pointer for index ByName, error fixed"},
       [](const auto& d) { EXPECT_EQ(d.GetRootPage(1), 7); }},
      {"text index definition",
       [](auto& d) {
         // Two settings are wrong but one line reports them, as the definition is judged as a
         // whole; the repair restores both.
         d.Descriptors[31].SetKeySize(60);
         d.Descriptors[31].SetCompression(1);
       },
       {"Invalid index definition for index Sys Text"},
       {"Invalid index definition for index Sys Text, error fixed"},
       [](const auto& d) {
         EXPECT_EQ(d.GetIndexDef(31).GetKeySize(), 68);
         EXPECT_EQ(d.GetIndexDef(31).GetCompression(), 3);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Verify works on the fixture's own Defs, so the sound state is kept here and put back at the
    // end of each case.
    TIndexDefinitions saved = Defs;
    c.damage(Defs);
    // Taken after the damage, to show that verifying leaves the descriptors alone and that the
    // repair therefore meets the same faults.
    const TIndexDefinitions damaged = Defs;
    EXPECT_EQ(Verify(true), c.verifyLines);
    EXPECT_FALSE(Clean);
    EXPECT_EQ(Defs.Descriptors, damaged.Descriptors) << "verify changes nothing";
    std::vector<std::string> repair = Verify(false);
    EXPECT_EQ(repair, c.repairLines);
    c.repaired(Defs);
    EXPECT_EQ(GetHeaderVersion(Defs.Header.data()), kTableFileVersion);
    EXPECT_TRUE(Defs.DescriptorsChanged);
    Defs = saved;
  }
}

}  // namespace
}  // namespace vizara
