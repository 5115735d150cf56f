// Search, ranges and filters of a table data set: filter expressions and the record
// event, Locate, Lookup, the find operations, key ranges from key buffers, and the
// suspension of filters and range.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/application.h"
#include "tests/components/data_set_fixture.h"

namespace vizara::components {
namespace {

// Fills "People" with twenty records in which the loop number decides every value that is set.
// Record 7 has Age 7, Salary 1007 and the name "Person 07", so the tests can identify a record by
// its age.
class DataSetSearchTest : public DataSetTest {
 protected:
  void SetUp() override {
    DataSetTest::SetUp();
    // The writer is local to SetUp and its destructor closes the table, so each test opens a data
    // set of its own.
    auto writer = Table();
    writer->Open();
    // Ages 0..19; names "Person 00".."Person 19", every third in upper case.
    for (int i = 0; i < 20; ++i) {
      writer->Append();
      char name[32];
      // Numbers divisible by three give upper case, such as "PERSON 03" and "PERSON 12". The tests
      // on case sensitivity depend on which numbers these are.
      std::snprintf(name, sizeof name, i % 3 == 0 ? "PERSON %02d" : "Person %02d", i);
      writer->FieldByName("Name")->SetAsString(name);
      writer->FieldByName("Age")->SetAsInteger(i);
      writer->FieldByName("Salary")->SetAsFloat(1000.0 + i);
      writer->Post();
    }
  }
  void TearDown() override {
    // A test may install a handler that refers to its own local variables. It must be removed
    // here, because those variables are gone once the test body ends.
    fw::SetApplicationExceptionHandler(nullptr);
    DataSetTest::TearDown();
  }
  // Walks the data set from first to last, so it moves the current record and leaves the data set
  // at its end. Checks that depend on the position must come before it or position again.
  static std::vector<int> Ages(fw::TDataSet& table) {
    std::vector<int> ages;
    for (table.First(); !table.Eof(); table.Next()) ages.push_back(table.FieldByName("Age")->AsInteger());
    return ages;
  }
};

TEST_F(DataSetSearchTest, FilterTextAndOptions) {
  auto table = Table();
  // Text and switch are set before the table is opened, so this also covers a filter that takes
  // effect with the opening.
  table->SetFilterText("Age < 3");
  table->SetFiltered(true);
  table->Open();
  EXPECT_EQ(Ages(*table), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(table->RecordCount(), 3);
  ASSERT_EQ(table->Handle()->Filters.size(), 1u);
  // The address of the built filter is kept to show below that setting equal text does not build a
  // new one.
  const TFilter* built = table->Handle()->Filters[0].get();

  // The same text again keeps the filter but still goes to the first record.
  table->Last();
  table->SetFilterText("Age < 3");
  EXPECT_EQ(table->Handle()->Filters[0].get(), built);
  EXPECT_EQ(table->FieldByName("Age")->AsInteger(), 0);

  // The stored name is "PERSON 03", so the comparison finds nothing until case is ignored.
  // Changing the option alone must apply the same text again, and the count of one shows that the
  // old filter was replaced, not added to.
  table->SetFilterText("Name = 'person 03'");
  EXPECT_TRUE(table->IsEmpty());
  table->SetFilterOptions(fw::TFilterOptions{}.With(fw::foCaseInsensitive));
  EXPECT_EQ(Ages(*table), (std::vector<int>{3}));
  EXPECT_EQ(table->Handle()->Filters.size(), 1u);

  table->SetFiltered(false);
  EXPECT_EQ(table->RecordCount(), 20);
  // Empty text with filtering on restricts nothing, so the full twenty records remain.
  table->SetFilterText("");
  table->SetFiltered(true);
  EXPECT_EQ(table->RecordCount(), 20);
  EXPECT_EQ(table->FieldByName("Age")->AsInteger(), 0);
  EXPECT_THROW(table->SetFilterText("Age <"), EVIZARAEngineError);
}

TEST_F(DataSetSearchTest, RecordEventFilterAndItsFailures) {
  auto table = Table();
  table->Open();
  // The handler reads the record being tested through the data set's own fields, not through a
  // separate buffer.
  table->SetOnFilterRecord([](fw::TDataSet* dataSet, bool& accept) {
    accept = dataSet->FieldByName("Age")->AsInteger() % 2 == 0;
  });
  EXPECT_EQ(table->RecordCount(), 20);  // not filtered yet
  table->SetFiltered(true);
  EXPECT_EQ(Ages(*table), (std::vector<int>{0, 2, 4, 6, 8, 10, 12, 14, 16, 18}));
  // A record must pass both the text and the event: above 10 and even leaves 12, 14, 16 and 18.
  table->SetFilterText("Age > 10");
  EXPECT_EQ(Ages(*table), (std::vector<int>{12, 14, 16, 18}));

  // A handler that fails never lets through a record it would have hidden; the
  // failure reaches the application's handler.
  std::vector<std::string> reported;
  fw::SetApplicationExceptionHandler(
      [&](const std::exception& error) { reported.push_back(error.what()); });
  table->SetOnFilterRecord([](fw::TDataSet* dataSet, bool& accept) {
    const int age = dataSet->FieldByName("Age")->AsInteger();
    // Age 16 is the telling case: it is even and would be accepted, yet the exception leaves it
    // out. Age 13 is odd and would be hidden anyway.
    if (age == 13 || age == 16) throw std::runtime_error("handler failed");
    accept = age % 2 == 0;
  });
  EXPECT_EQ(Ages(*table), (std::vector<int>{12, 14, 18}));
  EXPECT_FALSE(reported.empty());
  EXPECT_EQ(reported.front(), "handler failed");
  // Without the event the text filter still applies, so the odd ages above 10 and age 16 come
  // back.
  table->SetOnFilterRecord(nullptr);
  EXPECT_EQ(Ages(*table), (std::vector<int>{11, 12, 13, 14, 15, 16, 17, 18, 19}));
}

TEST_F(DataSetSearchTest, LocateByOneOrSeveralFields) {
  auto table = Table();
  table->Open();
  EXPECT_TRUE(table->Locate("Name", Variant("Person 07"), {}));
  EXPECT_EQ(table->FieldByName("Age")->AsInteger(), 7);
  // Record 7 is stored as "Person 07", so the lower-case search fails. A failed search must leave
  // the current record where it was.
  EXPECT_FALSE(table->Locate("Name", Variant("person 07"), {}));
  EXPECT_EQ(table->FieldByName("Age")->AsInteger(), 7);
  EXPECT_TRUE(table->Locate("Name", Variant("person 09"), fw::TLocateOptions{}.With(fw::loCaseInsensitive)));
  EXPECT_EQ(table->FieldByName("Age")->AsInteger(), 9);
  // Several names begin with "Person 1", and the first of them is record 10. Record 12 would not
  // match, because its name is in upper case.
  EXPECT_TRUE(table->Locate("Name", Variant("Person 1"), fw::TLocateOptions{}.With(fw::loPartialKey)));
  EXPECT_EQ(table->FieldByName("Age")->AsInteger(), 10);
  // Several fields take an array with one value for each field, in the order of the names. Both
  // must match in one record, so 14 with 1015 finds nothing.
  EXPECT_TRUE(table->Locate("Age;Salary", Variant::Array({Variant(14), Variant(1014.0)}), {}));
  EXPECT_EQ(table->FieldByName("Name")->AsString(), "Person 14");
  EXPECT_FALSE(table->Locate("Age;Salary", Variant::Array({Variant(14), Variant(1015.0)}), {}));
  EXPECT_TRUE(table->Locate("Salary", Variant::Null(), {}) == false);

  // This makes 129 names in all, one before the loop and 128 added by it.
  std::string many = "Age";
  for (int i = 0; i < 128; ++i) many += ";Age";
  EXPECT_EQ(MessageOf([&] { table->Locate(many, Variant(1), {}); }), "Too many fields for locate");
  EXPECT_EQ(MessageOf([&] { table->Locate("", Variant(1), {}); }), "No fields specified for locate");
  EXPECT_EQ(MessageOf([&] { table->Locate("Notes", Variant("x"), {}); }),
            "Blob field 'Notes' not allowed in locate or lookup");
  EXPECT_EQ(MessageOf([&] { table->Locate("Nothing", Variant("x"), {}); }),
            "Field 'Nothing' not found");
  // The refused searches must not leave the data set in some temporary state.
  EXPECT_EQ(table->State(), fw::dsBrowse);
}

TEST_F(DataSetSearchTest, LookupLeavesTheCurrentRecord) {
  auto table = Table();
  table->Open();
  table->Locate("Age", Variant(5), {});
  EXPECT_EQ(table->Lookup("Age", Variant(12), "Name").AsString(), "PERSON 12");
  // One result field gives a plain value, while two give an array in the order of the names. A
  // search without a match gives null.
  const Variant both = table->Lookup("Name", Variant("Person 13"), "Age;Salary");
  ASSERT_TRUE(both.IsArray());
  EXPECT_EQ(both[0].AsInteger(), 13);
  EXPECT_DOUBLE_EQ(both[1].AsDouble(), 1013.0);
  EXPECT_TRUE(table->Lookup("Age", Variant(99), "Name").IsNull());
  EXPECT_EQ(table->FieldByName("Age")->AsInteger(), 5);
  // The step from 5 to 6 shows that the position in the table was kept too, and not merely the
  // field values on display.
  table->Next();
  EXPECT_EQ(table->FieldByName("Age")->AsInteger(), 6);
}

// Filtered is never switched on here. The find calls apply the filter text for their own duration,
// so they move among ages 17 to 19, and afterwards the data set shows its twenty records again.
TEST_F(DataSetSearchTest, FindUsesTheFiltersOfAnUnfilteredDataSet) {
  auto table = Table();
  table->Open();
  table->SetFilterText("Age >= 17");
  EXPECT_TRUE(table->FindFirst());
  EXPECT_EQ(table->FieldByName("Age")->AsInteger(), 17);
  EXPECT_TRUE(table->FindNext());
  EXPECT_EQ(table->FieldByName("Age")->AsInteger(), 18);
  EXPECT_TRUE(table->FindLast());
  EXPECT_EQ(table->FieldByName("Age")->AsInteger(), 19);
  // A find that fails stays on age 19, which is why the next backward step arrives at 18.
  EXPECT_FALSE(table->FindNext());
  EXPECT_TRUE(table->FindPrior());
  EXPECT_EQ(table->FieldByName("Age")->AsInteger(), 18);
  EXPECT_FALSE(table->FiltersForced());
  EXPECT_EQ(table->RecordCount(), 20);
  EXPECT_EQ(Ages(*table).size(), 20u);
}

TEST_F(DataSetSearchTest, RangesFromKeyBuffers) {
  auto table = Table();
  // The name must be set before Open, because CreateHandle reads it when it makes the cursor.
  table->IndexName = "ByAge";
  table->Open();
  ASSERT_EQ(table->KeyFieldCount(), 1);
  EXPECT_EQ(table->GetKeyField(0)->FieldName(), "Age");
  EXPECT_EQ(MessageOf([&] { table->GetKeyField(1); }), "Field index out of range");
  EXPECT_TRUE(table->FieldByName("Age")->IsIndexField());
  EXPECT_FALSE(table->FieldByName("Name")->IsIndexField());

  // While a key buffer is being edited, field assignments go into that buffer. Post then ends the
  // key edit and returns to browsing without storing a record. Fields outside the index are
  // refused, here Name under "ByAge".
  table->EditKeyBuffer(TVIZARADataSet::kRangeStart, true);
  EXPECT_EQ(table->State(), fw::dsSetKey);
  EXPECT_EQ(MessageOf([&] { table->FieldByName("Name")->SetAsString("x"); }),
            "Field 'Name' is not in the current index");
  table->FieldByName("Age")->SetAsInteger(5);
  table->Post();
  EXPECT_EQ(table->State(), fw::dsBrowse);
  table->EditKeyBuffer(TVIZARADataSet::kRangeEnd, true);
  table->FieldByName("Age")->SetAsInteger(8);
  table->Post();
  EXPECT_TRUE(table->ApplyRange());
  EXPECT_FALSE(table->ApplyRange());  // unchanged buffers: the cursor is not asked again
  // Both ends belong to the range, so 5 to 8 gives four records.
  EXPECT_EQ(Ages(*table), (std::vector<int>{5, 6, 7, 8}));
  EXPECT_EQ(table->RecordCount(), 4);

  // A cancelled key edit keeps the range as it was.
  table->EditKeyBuffer(TVIZARADataSet::kRangeEnd, true);
  table->FieldByName("Age")->SetAsInteger(15);
  // Had the cancelled 15 stayed in the end buffer, the buffers would count as changed and
  // ApplyRange would return true.
  table->Cancel();
  EXPECT_FALSE(table->ApplyRange());

  // Start and end from the values of other fields.
  auto master = Table();
  master->Open();
  master->Locate("Age", Variant(11), {});
  // The master's current Age, 11, becomes both the start and the end, which narrows the range to
  // the single record with that age.
  table->SetLinkRanges({master->FieldByName("Age")});
  EXPECT_TRUE(table->ApplyRange());
  EXPECT_EQ(Ages(*table), (std::vector<int>{11}));

  EXPECT_TRUE(table->ResetRange());
  // The range is already gone, so a second reset reports that there was nothing to do.
  EXPECT_FALSE(table->ResetRange());
  EXPECT_EQ(Ages(*table).size(), 20u);
}

TEST_F(DataSetSearchTest, SwitchingTheIndexFollowsTheNewKey) {
  auto table = Table();
  table->Open();
  // The default primary index is keyed on the RecordID, which has no field.
  ASSERT_EQ(table->KeyFieldCount(), 1);
  EXPECT_EQ(MessageOf([&] { table->GetKeyField(0); }), "Cannot access index field 'RecordID'");
  // A bookmark's size depends on the active index, so the size is noted before the switch. For the
  // same reason the bookmark used below is taken after it.
  const int bookmarkSize = table->BookmarkSize();
  table->SwitchIndex("ByName");
  // The switch changes the order under the data set, so its records are read again before the test
  // moves on.
  table->Resync({});
  EXPECT_EQ(table->KeyFieldCount(), 1);
  EXPECT_NE(table->BookmarkSize(), bookmarkSize);
  table->First();
  EXPECT_EQ(table->FieldByName("Name")->AsString(), "PERSON 00");
  const fw::TBookmark mark = table->GetBookmark();
  table->Last();
  table->GotoBookmark(mark);
  EXPECT_EQ(table->FieldByName("Name")->AsString(), "PERSON 00");
  EXPECT_THROW(table->SwitchIndex("NoSuchIndex"), EVIZARAEngineError);
}

TEST_F(DataSetSearchTest, SuspensionSavesAndRestoresFiltersAndRange) {
  auto table = Table();
  table->IndexName = "ByAge";
  table->Open();
  table->SetFilterText("Age <> 6");
  table->SetFiltered(true);
  table->EditKeyBuffer(TVIZARADataSet::kRangeStart, true);
  table->FieldByName("Age")->SetAsInteger(4);
  table->Post();
  table->EditKeyBuffer(TVIZARADataSet::kRangeEnd, true);
  table->FieldByName("Age")->SetAsInteger(7);
  table->Post();
  table->ApplyRange();
  // The range gives 4 to 7 and the filter removes 6, so the result shows that both are in force.
  EXPECT_EQ(Ages(*table), (std::vector<int>{4, 5, 7}));

  // Saving comes first, because it also resets the filter properties, and the clearing that
  // follows removes the filter and range themselves. Restoring must bring back both parts, which
  // the same three ages confirm.
  table->SaveFilterAndRangeState();
  EXPECT_FALSE(table->Filtered());
  EXPECT_EQ(table->Filter(), "");
  table->ClearFiltersAndRange();
  EXPECT_EQ(Ages(*table).size(), 20u);
  table->RestoreFilterAndRangeState();
  EXPECT_TRUE(table->Filtered());
  EXPECT_EQ(table->Filter(), "Age <> 6");
  EXPECT_EQ(Ages(*table), (std::vector<int>{4, 5, 7}));
}

}  // namespace
}  // namespace vizara::components
