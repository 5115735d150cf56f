// The update object link of the data sets and the filling of an update statement's
// parameters from old and new field values; OnUpdateRecord as the provider's apply.
#include <gtest/gtest.h>

#include "components/params.h"
#include "platform/db/database_error.h"
#include "components/update_object.h"
#include "tests/components/data_set_fixture.h"

namespace vizara::components {
namespace {

using UpdateObjectTest = DataSetTest;

TEST_F(UpdateObjectTest, AnUpdateObjectBelongsToOneDataSet) {
  TTestTable first;
  TTestTable second;
  {
    // The object lives in an inner scope, so it is destroyed while both data sets still exist and
    // second can be asked for its link afterwards.
    TVIZARADataSetUpdateObject object(nullptr);
    first.SetUpdateObject(&object);
    EXPECT_EQ(object.DataSet(), &first);
    // The link is kept at both ends, so handing the object to second must also clear the pointer
    // held by first.
    second.SetUpdateObject(&object);
    EXPECT_EQ(object.DataSet(), &second);
    EXPECT_EQ(first.UpdateObject(), nullptr);
    EXPECT_EQ(second.UpdateObject(), &object);
  }
  // The object going away leaves no dangling link.
  EXPECT_EQ(second.UpdateObject(), nullptr);
}

TEST_F(UpdateObjectTest, OldPrefixedParametersTakeTheValueBeforeTheChange) {
  auto table = Table();
  table->Open();
  table->Append();
  table->FieldByName("Name")->SetAsString("Ann");
  table->FieldByName("Age")->SetAsInteger(41);
  table->Post();
  table->Edit();
  // Post stored 41 and this edit stays unposted, so the row has both an old age, 41, and a new
  // one, 42, while the parameters are filled.
  table->FieldByName("Age")->SetAsInteger(42);

  TVIZARAParams params(nullptr);
  // The lower-case old_name must match both prefix and field, and Unknown matches no field.
  for (const char* name : {"OLD_Age", "Age", "old_name", "Name", "Unknown"}) {
    params.AddParam()->SetName(name);
  }
  // A value set beforehand shows that a parameter without a field keeps what it had.
  params.Items(4)->SetValue(Variant(7));
  AssignUpdateParams(table.get(), params);
  EXPECT_EQ(params.Items(0)->Value().AsInteger(), 41);
  EXPECT_EQ(params.Items(1)->Value().AsInteger(), 42);
  EXPECT_EQ(params.Items(2)->Value().AsString(), "Ann");
  EXPECT_EQ(params.Items(3)->Value().AsString(), "Ann");
  EXPECT_EQ(params.Items(4)->Value().AsInteger(), 7);
  table->Cancel();

  // The provider's apply goes through OnUpdateRecord when it answers applied.
  EXPECT_FALSE(table->PSUpdateRecord(fw::ukModify, table.get()));
  // Starts at a kind other than the one passed, so the later comparison proves that the handler
  // ran.
  fw::TUpdateKind seen = fw::ukInsert;
  table->OnUpdateRecord = [&](fw::TDataSet*, fw::TUpdateKind kind, fw::TUpdateAction& action) {
    seen = kind;
    EXPECT_EQ(action, fw::uaFail);
    action = fw::uaApplied;
  };
  EXPECT_TRUE(table->PSUpdateRecord(fw::ukModify, table.get()));
  EXPECT_EQ(seen, fw::ukModify);
}

TEST_F(UpdateObjectTest, EngineErrorsBecomeUpdateErrorsWithTheirCodes) {
  auto table = Table();
  table->TableName = "Missing";
  std::exception_ptr failure;
  try {
    table->Open();
  } catch (...) {
    failure = std::current_exception();
  }
  ASSERT_TRUE(failure);
  const fw::EUpdateError previous("earlier", 9729, 0);
  try {
    // Rethrowing brings out the type inside the exception pointer. The code 9729 of the previous
    // error has to travel along as PreviousError.
    std::rethrow_exception(table->PSGetUpdateException(failure, &previous));
  } catch (const fw::EUpdateError& error) {
    EXPECT_NE(error.ErrorCode, 0);
    EXPECT_EQ(error.PreviousError, 9729);
  }
  // An exception from outside the engine comes back as the very same pointer.
  const std::exception_ptr plain = std::make_exception_ptr(std::runtime_error("plain"));
  EXPECT_EQ(table->PSGetUpdateException(plain, nullptr), plain);
}

}  // namespace
}  // namespace vizara::components
