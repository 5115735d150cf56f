// Ranges and master-detail links of the table component: a range of key values, a
// detail that follows its master through a two-field partial key, new detail rows
// taking the master's values, and rows selected for a provider by parameters.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "components/database_component.h"
#include "components/params.h"
#include "components/table_component.h"
#include "platform/db/data_source.h"
#include "platform/db/field.h"
#include "tests/components/component_fixture.h"
#include "tests/engine/cursor/rewrite_fixture.h"
#include "tests/support/temp_dir.h"

namespace vizara::components {
namespace {

class TableRangeTest : public ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    Database = std::make_unique<TVIZARADatabase>(nullptr);
    Database->SetDatabaseName("RangeDB");
    UseFolder(*Database, Folder.str());
    Database->Open();
    // Regions (Country, City) and their offices (Country, City, Office, Staff).
    TVIZARATable regions(nullptr);
    regions.SetDatabaseName("RangeDB");
    regions.SetTableName("Regions");
    regions.FieldDefs().Add("Country", fw::ftString, 10);
    regions.FieldDefs().Add("City", fw::ftString, 10);
    regions.IndexDefs().Add("PK", "Country;City", {fw::ixPrimary, fw::ixUnique});
    regions.CreateTable();
    regions.Open();
    for (const auto& [country, city] : std::vector<std::pair<std::string, std::string>>{
             {"DE", "Berlin"}, {"DE", "Bonn"}, {"FR", "Paris"}, {"IT", "Rome"}}) {
      regions.Insert();
      regions.FieldByName("Country")->SetAsString(country);
      regions.FieldByName("City")->SetAsString(city);
      regions.Post();
    }
    regions.Close();

    TVIZARATable offices(nullptr);
    offices.SetDatabaseName("RangeDB");
    offices.SetTableName("Offices");
    offices.FieldDefs().Add("Country", fw::ftString, 10);
    offices.FieldDefs().Add("City", fw::ftString, 10);
    offices.FieldDefs().Add("Office", fw::ftString, 20);
    offices.FieldDefs().Add("Staff", fw::ftInteger);
    offices.IndexDefs().Add("ByPlace", "Country;City;Office", {fw::ixUnique});
    offices.IndexDefs().Add("ByStaff", "Staff", {});
    offices.CreateTable();
    offices.Open();
    int staff = 0;
    for (const char* place : {"DE Berlin", "DE Berlin", "DE Bonn", "FR Paris", "FR Paris",
                                     "FR Paris", "DE Berlin"}) {
      offices.Insert();
      const std::string text = place;
      offices.FieldByName("Country")->SetAsString(text.substr(0, 2));
      offices.FieldByName("City")->SetAsString(text.substr(3));
      offices.FieldByName("Office")->SetAsString("Office " + std::to_string(staff));
      offices.FieldByName("Staff")->SetAsInteger(staff++);
      offices.Post();
    }
    offices.Close();
  }
  void TearDown() override {
    Database.reset();
    ComponentTest::TearDown();
  }
  std::unique_ptr<TVIZARATable> Table(const std::string& name) {
    auto table = std::make_unique<TVIZARATable>(nullptr);
    table->SetDatabaseName("RangeDB");
    table->SetTableName(name);
    return table;
  }
  static std::vector<std::string> Column(TVIZARATable& table, const std::string& field) {
    std::vector<std::string> values;
    for (table.First(); !table.Eof(); table.Next()) {
      values.push_back(table.FieldByName(field)->AsString());
    }
    return values;
  }

  test::TempDir Folder;
  std::unique_ptr<TVIZARADatabase> Database;
};

TEST_F(TableRangeTest, ARangeOfKeyValues) {
  auto offices = Table("Offices");
  offices->SetIndexName("ByStaff");
  offices->Open();
  offices->SetRangeStart();
  offices->FieldByName("Staff")->SetAsInteger(2);
  offices->SetRangeEnd();
  offices->FieldByName("Staff")->SetAsInteger(4);
  offices->ApplyRange();
  EXPECT_EQ(Column(*offices, "Staff"), (std::vector<std::string>{"2", "3", "4"}));
  // The same range again changes nothing, not even the position.
  offices->First();
  offices->Next();
  offices->SetRangeStart();
  offices->FieldByName("Staff")->SetAsInteger(2);
  offices->SetRangeEnd();
  offices->FieldByName("Staff")->SetAsInteger(4);
  offices->ApplyRange();
  EXPECT_EQ(offices->FieldByName("Staff")->AsInteger(), 3);
  offices->CancelRange();
  EXPECT_EQ(offices->RecordCount(), 7);
  offices->Close();
}

TEST_F(TableRangeTest, ADetailFollowsItsMasterThroughAPartialKey) {
  auto regions = Table("Regions");
  auto offices = Table("Offices");
  fw::TDataSource source(nullptr);
  source.SetDataSet(regions.get());
  offices->SetIndexFieldNames("Country;City;Office");
  offices->SetMasterFields("Country;City");
  offices->SetMasterSource(&source);
  EXPECT_EQ(offices->MasterSource(), &source);
  regions->Open();
  offices->Open();
  regions->First();  // DE Berlin
  EXPECT_EQ(Column(*offices, "Staff"), (std::vector<std::string>{"0", "1", "6"}));
  regions->Next();  // DE Bonn
  EXPECT_EQ(Column(*offices, "Staff"), (std::vector<std::string>{"2"}));
  regions->Next();  // FR Paris
  EXPECT_EQ(Column(*offices, "Office"),
            (std::vector<std::string>{"Office 3", "Office 4", "Office 5"}));
  regions->Next();  // IT Rome: no offices
  EXPECT_TRUE(offices->IsEmpty());

  // A new detail row takes the master's values in the leading key fields.
  offices->Insert();
  EXPECT_EQ(offices->FieldByName("Country")->AsString(), "IT");
  EXPECT_EQ(offices->FieldByName("City")->AsString(), "Rome");
  offices->FieldByName("Office")->SetAsString("Office 7");
  offices->FieldByName("Staff")->SetAsInteger(7);
  offices->Post();
  EXPECT_EQ(Column(*offices, "Staff"), (std::vector<std::string>{"7"}));

  std::vector<fw::TField*> master, detail;
  offices->GetDetailLinkFields(master, detail);
  ASSERT_EQ(master.size(), 2u);
  EXPECT_EQ(master[1]->FieldName(), "City");
  ASSERT_EQ(detail.size(), 3u);
  EXPECT_EQ(detail[2]->FieldName(), "Office");

  // A table cannot become the master of its own master.
  fw::TDataSource detailSource(nullptr);
  detailSource.SetDataSet(offices.get());
  EXPECT_EQ(MessageOf([&] { regions->SetMasterSource(&detailSource); }),
            "Circular data links are not allowed");
  offices->Close();
  regions->Close();
  source.SetDataSet(nullptr);
  detailSource.SetDataSet(nullptr);
  offices->SetMasterSource(nullptr);
}

TEST_F(TableRangeTest, ParametersSelectTheRowsOfAKey) {
  auto offices = Table("Offices");
  offices->SetIndexName("ByStaff");
  TVIZARAParams params(nullptr);
  params.AddParam()->SetValue(fw::Variant(int32_t(4)));
  offices->PSSetParams(&params);
  EXPECT_TRUE(offices->Active());
  EXPECT_EQ(Column(*offices, "Office"), (std::vector<std::string>{"Office 4"}));
  // A named parameter sets the field of its name.
  TVIZARAParams named(nullptr);
  TVIZARAParam* staff = named.AddParam();
  staff->SetName("Staff");
  staff->SetValue(fw::Variant(int32_t(6)));
  offices->PSSetParams(&named);
  EXPECT_EQ(Column(*offices, "Office"), (std::vector<std::string>{"Office 6"}));
  offices->PSSetParams(nullptr);
  EXPECT_EQ(offices->RecordCount(), 7);
  offices->Close();
}

}  // namespace
}  // namespace vizara::components
