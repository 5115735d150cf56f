// The data-set contract driven through a vector-backed data set: navigation, editing,
// required fields, calculated fields, filters, bookmarks, master-detail links and the
// order of the Before/After events of each operation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/db/data_set.h"
#include "platform/db/data_source.h"
#include "tests/platform/framework/vector_data_set.h"

namespace vizara::framework {
namespace {

using testing::Column;
using testing::VectorDataSet;

// Name is the one required column, so tests that post a new record fill it in first.
std::vector<Column> PeopleColumns() {
  return {{"Id", ftInteger, 0, false}, {"Name", ftString, 20, true}, {"Dept", ftInteger, 0, false}};
}

// Each test gets three fresh rows in a data set that is still closed, so it can set filters,
// links, persistent fields or events before calling Open.
class PeopleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    People.AddRow({"1", "Ann", "10"});
    People.AddRow({"2", "Bob", "20"});
    People.AddRow({"3", "Cid", "10"});
  }
  // Walks the real cursor from the first record to Eof, so the data set must be open and is left
  // at its end. Tests that need a certain record afterwards have to move there again. Filters and
  // master links apply, so the result is the visible records in order.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    People.First();
    while (!People.Eof()) {
      names.push_back(People.FieldByName("Name")->AsString());
      People.Next();
    }
    return names;
  }
  // Records every Before/After event and OnNewRecord.
  void RecordEvents() {
    // Makes one handler per event. The name is captured by value because the handler runs long
    // after this call has returned; Events is reached through the fixture.
    auto record = [this](const char* name) {
      return [this, name](TDataSet*) { Events.push_back(name); };
    };
    People.BeforeOpen = record("BeforeOpen");
    People.AfterOpen = record("AfterOpen");
    People.BeforeClose = record("BeforeClose");
    People.AfterClose = record("AfterClose");
    People.BeforeInsert = record("BeforeInsert");
    People.AfterInsert = record("AfterInsert");
    People.BeforeEdit = record("BeforeEdit");
    People.AfterEdit = record("AfterEdit");
    People.BeforePost = record("BeforePost");
    People.AfterPost = record("AfterPost");
    People.BeforeCancel = record("BeforeCancel");
    People.AfterCancel = record("AfterCancel");
    People.BeforeDelete = record("BeforeDelete");
    People.AfterDelete = record("AfterDelete");
    People.BeforeScroll = record("BeforeScroll");
    People.AfterScroll = record("AfterScroll");
    People.OnNewRecord = record("OnNewRecord");
  }

  VectorDataSet People{nullptr, PeopleColumns()};
  std::vector<std::string> Events;
};

TEST_F(PeopleTest, NavigationSetsBofAndEof) {
  People.Open();
  EXPECT_TRUE(People.Bof());
  EXPECT_FALSE(People.Eof());
  EXPECT_EQ(People.FieldByName("Name")->AsString(), "Ann");
  EXPECT_EQ(People.RecNo(), 1);
  // Prior on the first record stays there and keeps Bof set. Bof clears only once Next has really
  // moved.
  People.Prior();
  EXPECT_TRUE(People.Bof());
  EXPECT_EQ(People.FieldByName("Name")->AsString(), "Ann");
  People.Next();
  EXPECT_FALSE(People.Bof());
  EXPECT_EQ(People.FieldByName("Name")->AsString(), "Bob");
  People.Last();
  EXPECT_TRUE(People.Eof());
  EXPECT_EQ(People.FieldByName("Name")->AsString(), "Cid");
  // Next at the end does not move either: Eof stays set and Cid remains readable.
  People.Next();
  EXPECT_TRUE(People.Eof());
  EXPECT_EQ(People.FieldByName("Id")->AsInteger(), 3);
  // MoveBy returns the distance actually covered. From record 3 only two steps back are possible,
  // so -5 yields -2, and running into the start sets Bof.
  EXPECT_EQ(People.MoveBy(-5), -2);
  EXPECT_TRUE(People.Bof());
  EXPECT_EQ(People.RecordCount(), 3);
  EXPECT_EQ(Names(), (std::vector<std::string>{"Ann", "Bob", "Cid"}));
}

TEST_F(PeopleTest, EmptyDataSetIsBofAndEof) {
  VectorDataSet empty(nullptr, PeopleColumns());
  empty.Open();
  EXPECT_TRUE(empty.Bof());
  EXPECT_TRUE(empty.Eof());
  EXPECT_TRUE(empty.IsEmpty());
  // Fields can still be read without a record and give null, whereas Delete needs a record and
  // throws.
  EXPECT_TRUE(empty.FieldByName("Name")->IsNull());
  EXPECT_THROW(empty.Delete(), EDatabaseError);
}

TEST_F(PeopleTest, InsertPostAndCancel) {
  People.Open();
  People.Next();  // Bob
  // Insert places the new record before the current one, so Eve lands between Ann and Bob. After
  // Post she is the current record.
  People.Insert();
  EXPECT_EQ(People.State(), dsInsert);
  People.FieldByName("Id")->SetAsInteger(9);
  People.FieldByName("Name")->SetAsString("Eve");
  EXPECT_TRUE(People.Modified());
  People.Post();
  EXPECT_EQ(People.State(), dsBrowse);
  EXPECT_EQ(People.FieldByName("Name")->AsString(), "Eve");
  EXPECT_EQ(Names(), (std::vector<std::string>{"Ann", "Eve", "Bob", "Cid"}));

  // Names has left the cursor at the end, so the position is set explicitly. Cancel then drops the
  // new record and returns to Cid, with the count still at 4, the three original rows plus Eve.
  People.Last();
  People.Insert();
  People.FieldByName("Name")->SetAsString("Gone");
  People.Cancel();
  EXPECT_EQ(People.FieldByName("Name")->AsString(), "Cid");
  EXPECT_EQ(People.RecordCount(), 4);

  // Append puts the record last wherever the cursor stands.
  People.Append();
  People.FieldByName("Name")->SetAsString("Zed");
  People.Post();
  EXPECT_EQ(Names().back(), "Zed");
}

TEST_F(PeopleTest, EditPostCancelAndDelete) {
  People.Open();
  People.Edit();
  People.FieldByName("Name")->SetAsString("Anna");
  // While editing, OldValue still gives the value from before the change.
  EXPECT_EQ(People.FieldByName("Name")->OldValue().AsString(), "Ann");
  People.Post();
  People.Next();
  People.Edit();
  People.FieldByName("Name")->SetAsString("Bobby");
  People.Cancel();
  EXPECT_EQ(People.FieldByName("Name")->AsString(), "Bob");
  // The record after the deleted one becomes current, so Cid follows Bob without a call to Next.
  People.Delete();
  EXPECT_EQ(People.FieldByName("Name")->AsString(), "Cid");
  EXPECT_EQ(Names(), (std::vector<std::string>{"Anna", "Cid"}));
  // Moving away from a modified record posts it.
  People.First();
  People.Edit();
  People.FieldByName("Dept")->SetAsInteger(99);
  People.Next();
  // Coming back reads the value from the stored record, which proves that Next posted it and did
  // not just keep it in the edit buffer.
  People.First();
  EXPECT_EQ(People.FieldByName("Dept")->AsInteger(), 99);
}

TEST_F(PeopleTest, RequiredFieldMustHaveAValue) {
  People.AddPersistentFields();
  People.Open();
  People.Append();
  People.FieldByName("Id")->SetAsInteger(4);
  try {
    People.Post();
    FAIL() << "post without the required field";
  } catch (const EDatabaseError& error) {
    EXPECT_STREQ(error.what(), "Field 'Name' must have a value");
  }
  // A refused Post leaves the data set in insert state with its values kept, so filling in the
  // missing Name and posting again is enough.
  EXPECT_EQ(People.State(), dsInsert);
  People.FieldByName("Name")->SetAsString("Dan");
  People.Post();
  EXPECT_EQ(People.RecordCount(), 4);
}

TEST_F(PeopleTest, CalculatedFieldsFollowTheRecord) {
  People.AddPersistentFields();
  // The field object is created before Open and the same pointer serves for the whole test, across
  // record moves and edits.
  TField* label = People.AddCalcField(ftString, "Label", 30);
  // Called with the fields reading the current record, so "Ann" and 1 give "Ann#1".
  People.OnCalcFields = [](TDataSet* data) {
    data->FieldByName("Label")->SetAsString(data->FieldByName("Name")->AsString() + "#" +
                                            data->FieldByName("Id")->AsString());
  };
  People.Open();
  EXPECT_EQ(label->AsString(), "Ann#1");
  People.Next();
  EXPECT_EQ(label->AsString(), "Bob#2");
  People.Edit();
  People.FieldByName("Name")->SetAsString("Rob");
  EXPECT_EQ(label->AsString(), "Rob#2");  // recomputed on the field change
  People.Cancel();
  // Cancel restores Name, and the label is calculated again from it.
  EXPECT_EQ(label->AsString(), "Bob#2");
}

TEST_F(PeopleTest, FilterCallbackHidesRecords) {
  // While the callback runs, the fields read the record being tested, not the one the user last
  // stood on.
  People.SetOnFilterRecord([](TDataSet* data, bool& accept) {
    accept = data->FieldByName("Dept")->AsInteger() == 10;
  });
  People.SetFiltered(true);
  People.Open();
  EXPECT_EQ(Names(), (std::vector<std::string>{"Ann", "Cid"}));
  // The count covers accepted records only: Ann and Cid are in department 10, Bob is not.
  EXPECT_EQ(People.RecordCount(), 2);
  // Switching the filter off takes effect on the open data set, with no need to close and open it
  // again.
  People.SetFiltered(false);
  EXPECT_EQ(Names().size(), 3u);
}

TEST_F(PeopleTest, BookmarksReturnToTheirRecord) {
  People.Open();
  People.Next();
  const TBookmark bob = People.GetBookmark();
  ASSERT_EQ(bob.size(), 4u);
  People.Last();
  const TBookmark cid = People.GetBookmark();
  // The result follows record order: Bob before Cid gives -1. Two null bookmarks are equal, and a
  // null first bookmark against a real one gives 1.
  EXPECT_EQ(People.CompareBookmarks(bob.data(), cid.data()), -1);
  EXPECT_EQ(People.CompareBookmarks(nullptr, nullptr), 0);
  EXPECT_EQ(People.CompareBookmarks(nullptr, cid.data()), 1);
  People.GotoBookmark(bob);
  EXPECT_EQ(People.FieldByName("Name")->AsString(), "Bob");
  EXPECT_TRUE(People.BookmarkValid(bob.data()));
  People.Delete();
  // A bookmark dies with its record. It does not slide on to the record that took its place, and
  // going to it throws.
  EXPECT_FALSE(People.BookmarkValid(bob.data()));
  EXPECT_THROW(People.GotoBookmark(bob), EDatabaseError);
}

TEST_F(PeopleTest, LocateMovesToTheMatch) {
  People.Open();
  // The field names are separated by semicolons and the array holds one value per field in the
  // same order. Dept 10 alone would stop at Ann; together with the name it reaches Cid.
  EXPECT_TRUE(People.Locate("Dept;Name", Variant::Array({Variant(int32_t(10)), Variant("Cid")}), {}));
  EXPECT_EQ(People.FieldByName("Id")->AsInteger(), 3);
  // Without loCaseInsensitive "cid" does not match "Cid", and a failed search leaves the cursor
  // where it was.
  EXPECT_FALSE(People.Locate("Name", Variant("cid"), {}));
  EXPECT_EQ(People.FieldByName("Id")->AsInteger(), 3);
  EXPECT_TRUE(People.Locate("Name", Variant("ann"), {loCaseInsensitive}));
  EXPECT_EQ(People.FieldByName("Id")->AsInteger(), 1);
}

TEST_F(PeopleTest, FieldByNameOfAMissingFieldNamesTheDataSet) {
  People.SetName("People");
  People.Open();
  try {
    People.FieldByName("Nope");
    FAIL();
  } catch (const EDatabaseError& error) {
    // The component name set above becomes the prefix of the message.
    EXPECT_STREQ(error.what(), "People: Field 'Nope' not found");
  }
}

// People shows the rows whose Dept equals the DeptId of the current master record, and follows
// each move of the master: 10 gives Ann and Cid, 20 gives Bob, 30 gives none.
TEST_F(PeopleTest, MasterDetailLinkFollowsTheMaster) {
  VectorDataSet depts(nullptr, {{"DeptId", ftInteger, 0, false}, {"Title", ftString, 10, false}});
  depts.AddRow({"10", "Sales"});
  depts.AddRow({"20", "IT"});
  depts.AddRow({"30", "HR"});
  TDataSource source(nullptr);
  source.SetDataSet(&depts);
  People.DetailField = "Dept";
  People.SetMasterFields("DeptId");
  People.SetMasterSource(&source);
  depts.Open();
  People.Open();
  EXPECT_EQ(Names(), (std::vector<std::string>{"Ann", "Cid"}));
  depts.Next();
  EXPECT_EQ(Names(), (std::vector<std::string>{"Bob"}));
  depts.Next();
  EXPECT_TRUE(People.IsEmpty());
  depts.Close();
  // A closed master no longer restricts the detail, so all three rows are back.
  EXPECT_EQ(Names().size(), 3u);
  // A master that is this data set's own detail would close a circle.
  TDataSource peopleSource(nullptr);
  peopleSource.SetDataSet(&People);
  EXPECT_THROW(depts.SetMasterSource(&peopleSource), EDatabaseError);
  // People belongs to the fixture and outlives the local source and depts, so the link is cut
  // before they are destroyed.
  People.SetMasterSource(nullptr);
}

TEST_F(PeopleTest, EventOrderOfEachOperation) {
  RecordEvents();
  struct Case {
    const char* name;
    std::function<void()> action;
    std::vector<std::string> expected;
  };
  // The cases run in order on the one data set, each starting from the state the last one left.
  // "append" leaves an untouched new record, so the next case cancels it before scrolling, where a
  // modified one would be posted.
  std::vector<Case> cases = {
      {"open", [&] { People.Open(); }, {"BeforeOpen", "AfterOpen", "AfterScroll"}},
      {"next", [&] { People.Next(); }, {"BeforeScroll", "AfterScroll"}},
      {"insert", [&] { People.Insert(); },
       {"BeforeInsert", "BeforeScroll", "OnNewRecord", "AfterInsert", "AfterScroll"}},
      {"post insert",
       [&] {
         // Fills the required column, so that Post runs through to AfterPost.
         People.FieldByName("Name")->SetAsString("New");
         People.Post();
       },
       {"BeforePost", "AfterPost"}},
      {"edit", [&] { People.Edit(); }, {"BeforeEdit", "AfterEdit"}},
      {"cancel", [&] { People.Cancel(); }, {"BeforeCancel", "AfterCancel"}},
      {"append", [&] { People.Append(); },
       {"BeforeInsert", "BeforeScroll", "OnNewRecord", "AfterInsert", "AfterScroll"}},
      {"scroll away unmodified", [&] { People.First(); },
       {"BeforeCancel", "AfterCancel", "BeforeScroll", "AfterScroll"}},
      {"delete", [&] { People.Delete(); },
       {"BeforeDelete", "BeforeScroll", "AfterDelete", "AfterScroll"}},
      {"close", [&] { People.Close(); }, {"BeforeClose", "AfterClose"}},
  };
  for (Case& c : cases) {
    Events.clear();
    c.action();
    EXPECT_EQ(Events, c.expected) << c.name;
  }
}

TEST_F(PeopleTest, PostErrorEventCanRetryOrAbort) {
  People.Open();
  int calls = 0;
  People.OnPostError = [&](TDataSet*, const std::exception&, TDataAction& action) {
    // The handler picks the outcome of each failed attempt: calls 1 and 2 retry, call 3 aborts.
    // Five failures are set up, so the abort and not a success ends the loop.
    action = ++calls < 3 ? daRetry : daAbort;
  };
  People.FailPosts = 5;
  People.Edit();
  People.FieldByName("Name")->SetAsString("X");
  EXPECT_THROW(People.Post(), EAbort);
  EXPECT_EQ(calls, 3);
  // Aborting keeps the edit open with "X" still pending, so the later Post needs no new Edit.
  EXPECT_EQ(People.State(), dsEdit);
  // With one failure left, the first attempt calls the handler once and the retry succeeds.
  People.FailPosts = 1;
  calls = 0;
  People.OnPostError = [&](TDataSet*, const std::exception&, TDataAction& action) {
    ++calls;
    action = daRetry;
  };
  People.Post();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(People.FieldByName("Name")->AsString(), "X");
}

TEST_F(PeopleTest, DisabledControlsSendOneChangeWhenEnabled) {
  TDataSource source(nullptr);
  source.SetDataSet(&People);
  int changes = 0;
  source.OnDataChange = [&](TDataSource*, TField*) { ++changes; };
  People.Open();
  // Discards the notices caused by opening.
  changes = 0;
  People.DisableControls();
  People.Next();
  People.Next();
  EXPECT_EQ(changes, 0);
  // The two moves made while disabled are reported as a single change here.
  People.EnableControls();
  EXPECT_EQ(changes, 1);
  People.Next();  // finds the end
  // The count is taken after the call that discovers the end, because that call may send a notice
  // of its own.
  const int atEnd = changes;
  People.Next();
  EXPECT_EQ(changes, atEnd);  // at Eof nothing moves and nothing is sent
  People.Prior();
  EXPECT_EQ(changes, atEnd + 1);
  EXPECT_EQ(source.State(), dsBrowse);
  People.Close();
  EXPECT_EQ(source.State(), dsInactive);
}

TEST_F(PeopleTest, ReadOnlyDataSetRefusesChanges) {
  People.ReadOnlyData = true;
  People.Open();
  EXPECT_THROW(People.Insert(), EDatabaseError);
  EXPECT_THROW(People.Edit(), EDatabaseError);
  // The refusal comes before any change of state, so the data set goes on browsing.
  EXPECT_EQ(People.State(), dsBrowse);
}

TEST_F(PeopleTest, PropertiesOfAnOpenDataSetAreRefused) {
  People.Open();
  EXPECT_THROW(People.FieldByName("Name")->SetFieldName("Other"), EDatabaseError);
  // The two checks are opposites: CheckInactive throws while the data set is open, CheckActive
  // once it is closed.
  EXPECT_THROW(People.CheckInactive(), EDatabaseError);
  People.Close();
  EXPECT_THROW(People.CheckActive(), EDatabaseError);
}

}  // namespace
}  // namespace vizara::framework
