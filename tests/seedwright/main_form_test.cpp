// The generator's runs, read back through the table cursor and compared with the
// schema written down from the rules (expected_schema.h): a fresh folder, a second
// run, partial databases, the older layouts, a failed open and a failure while the
// default rows are written.
#include "seedwright/main_form.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_hooks.h"
#include "components/database_component.h"
#include "components/table_component.h"
#include "platform/rtl/date_time.h"
#include "tests/seedwright/expected_schema.h"
#include "tests/seedwright/generator_fixture.h"

namespace vizara {
namespace {

namespace fw = vizara::framework;
using test::TExpectedField;
using test::TExpectedMark;
using test::TExpectedTable;
using test::TTestField;
using test::TTestRow;
using test::TTestValue;

// The engine type, subtype and size a field definition of the schema is stored with.
TTestField Stored(const TExpectedField& field) {
  // The lookup uses at(), so a type name that is not in this map throws and fails the test instead
  // of comparing against a made-up type.
  static const std::map<std::string, std::pair<uint8_t, uint8_t>> types = {
      {"ftGuid", {kTypeString, kSubGUID}},   {"ftString", {kTypeString, kSubNone}},
      {"ftMemo", {kTypeBlob, kSubMemo}},     {"ftBoolean", {kTypeBoolean, kSubNone}},
      {"ftInteger", {kTypeInteger, kSubNone}}, {"ftFloat", {kTypeFloat, kSubNone}},
      {"ftDate", {kTypeDate, kSubNone}},     {"ftDateTime", {kTypeTimestamp, kSubNone}}};
  const auto [type, subType] = types.at(field.Type);
  // A GUID is stored as text in braces: 32 hex digits, 4 hyphens and 2 braces make 38. The size in
  // the schema is therefore not used for ftGuid.
  const uint16_t size = field.Type == "ftGuid" ? 38 : uint16_t(field.Size);
  return {field.Name, type, subType, size, field.Default};
}

// Fields are compared through this text so that a mismatch prints the name, type, size and default
// of both sides.
std::string Describe(const TTestField& f) {
  return f.Name + " type " + std::to_string(f.DataType) + "/" + std::to_string(f.SubType) +
         " size " + std::to_string(f.Size) + " default '" + f.DefaultValue + "'";
}

// The order of the fields is kept, so comparing two of these lists also checks that each field
// stands at its place.
std::vector<std::string> Described(const std::vector<TTestField>& fields) {
  std::vector<std::string> result;
  for (const TTestField& f : fields) result.push_back(Describe(f));
  return result;
}

std::vector<TTestField> StoredFields(const TExpectedTable& table) {
  std::vector<TTestField> fields;
  for (const TExpectedField& f : table.Fields) fields.push_back(Stored(f));
  return fields;
}

// The reference points into a static list built on the first call, so callers may hold it for the
// rest of the run. An unknown name throws, so a misspelt table cannot pass as one without fields.
const TExpectedTable& ExpectedTable(const std::string& name) {
  static const std::vector<TExpectedTable> tables = test::ExpectedSchema();
  for (const TExpectedTable& table : tables) {
    if (table.Name == name) return table;
  }
  throw std::invalid_argument(name);
}

// The whole text has to match, braces included. A value that holds no string, null among them,
// gives a null pointer here and so false.
bool IsGuidText(const TTestValue& value) {
  static const std::regex form(
      "\\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\}");
  const auto* text = std::get_if<std::string>(&value);
  return text != nullptr && std::regex_match(*text, form);
}

// Work periods are stored in the order of their random keys; the expected order is
// the staff member's two periods, then the company's, each by start.
void SortWorkPeriods(std::vector<TTestRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const TTestRow& a, const TTestRow& b) {
    const auto order = [](const TTestRow& row) {
      // False sorts before true, so rows that do not carry the company key come first, those with
      // an empty StaffID included. Within each group the text form of the start decides. After
      // sorting four rows, 0 and 1 are the staff member's and 2 and 3 the company's.
      return std::make_pair(test::TextOf(row.at("StaffID")) == test::kDefaultCompanyKey,
                            test::ToText(row.at("WorkPeriodStart")));
    };
    return order(a) < order(b);
  });
}

// Null and empty text both count as empty. The null check stands first so that TextOf is called
// just for a value that is present.
bool IsEmpty(const TTestValue& value) {
  return std::holds_alternative<std::monostate>(value) || test::TextOf(value).empty();
}

class GeneratorRunTest : public test::GeneratorTest {
 protected:
  // Compares the stored fields and indexes of one table with the written-down schema, position by
  // position. The trace adds the table name to a failure, as callers run this in a loop.
  void ExpectSchemaOf(const std::string& tableName) {
    SCOPED_TRACE(tableName);
    const TExpectedTable& expected = ExpectedTable(tableName);
    EXPECT_EQ(Described(test::ReadTestTableFields(DataFolder(), tableName)),
              Described(StoredFields(expected)));
    const std::vector<test::TTestIndex> indexes =
        test::ReadTestTableIndexes(DataFolder(), tableName);
    // The loop below uses one subscript for both lists, so unequal lengths must stop here. The
    // assertion leaves this helper but not the calling test, which goes on with its next table.
    ASSERT_EQ(indexes.size(), expected.Indexes.size());
    for (std::size_t i = 0; i < indexes.size(); ++i) {
      const test::TExpectedIndex& want = expected.Indexes[i];
      EXPECT_EQ(indexes[i].Slot, int(i));
      // The engine keeps its primary index unnamed, whatever name it was given.
      EXPECT_EQ(indexes[i].Name, i == 0 ? "" : want.Name) << i;
      EXPECT_EQ(indexes[i].Fields, want.Fields) << want.Name;
      // Uniqueness is expected of the primary index and of no other.
      EXPECT_EQ(indexes[i].Unique, want.Primary) << want.Name;
      EXPECT_EQ(indexes[i].CaseInsensitive, want.CaseInsensitive) << want.Name;
    }
  }
};

TEST_F(GeneratorRunTest, AFreshFolderGetsTheFifteenTablesAndNineteenRows) {
  // The two clock readings enclose the run, so a row stamped with the current time must lie
  // between them.
  const double before = fw::Now();
  const test::TFakeGeneratorView view = Run();
  const double after = fw::Now();
  EXPECT_EQ(view.Calls, std::vector<std::string>{"close"});

  for (const TExpectedTable& table : test::ExpectedSchema()) ExpectSchemaOf(table.Name);

  std::map<std::string, std::vector<TTestRow>> rows;
  std::size_t total = 0;
  for (const TExpectedTable& table : test::ExpectedSchema()) {
    rows[table.Name] = Rows(table.Name);
    total += rows[table.Name].size();
  }
  // The expected rows are matched by position further down, which random key order would upset.
  SortWorkPeriods(rows["WorkPeriods"]);
  EXPECT_EQ(total, 19u);

  // Keys are new on each run, so the expected rows cannot spell them out. The real keys of the IT
  // department and the staff member are read here and stand in for the marks that refer to them.
  std::string itKey;
  for (const TTestRow& row : rows["Departments"]) {
    if (test::TextOf(row.at("DepartmentName")) == "IT") itKey = test::TextOf(row.at("DepartmentID"));
  }
  ASSERT_FALSE(itKey.empty());
  ASSERT_EQ(rows["Staffs"].size(), 1u);
  const std::string staffKey = test::TextOf(rows["Staffs"][0].at("StaffID"));

  int year = 0, month = 0, day = 0;
  // Gives the year for the JuneFirstLastYear mark: a run during 2024 expects 1 June 2023.
  fw::DecodeDate(before, year, month, day);
  std::map<std::string, std::size_t> next;
  std::set<std::string> keys;
  // next counts the expected rows met so far for each table, so the nth expected row of a table is
  // checked against the nth row read from it. Rows of different tables may be mixed in the list,
  // but the order within a table matters.
  for (const test::TExpectedRow& want : test::ExpectedDefaultRows()) {
    const std::size_t n = next[want.Table]++;
    // Guards the subscript on the next line when a table has fewer rows than expected.
    ASSERT_LT(n, rows[want.Table].size()) << want.Table;
    const TTestRow& row = rows[want.Table][n];
    // The first field of each table is taken as its key. One set serves all tables, so a key
    // repeated in a different table fails as well.
    const std::string key = test::TextOf(row.at(ExpectedTable(want.Table).Fields[0].Name));
    EXPECT_TRUE(keys.insert(key).second) << "keys are distinct: " << key;
    for (const auto& [field, value] : want.Values) {
      SCOPED_TRACE(want.Table + "[" + std::to_string(n) + "]." + field);
      const TTestValue& got = row.at(field);
      if (const auto* mark = std::get_if<TExpectedMark>(&value)) {
        switch (*mark) {
          case TExpectedMark::NewKey:
            EXPECT_TRUE(IsGuidText(got)) << test::ToText(got);
            break;
          case TExpectedMark::ITDepartmentKey:
            EXPECT_EQ(test::TextOf(got), itKey);
            break;
          case TExpectedMark::DefaultStaffKey:
            EXPECT_EQ(test::TextOf(got), staffKey);
            break;
          case TExpectedMark::Now: {
            ASSERT_TRUE(std::holds_alternative<double>(got));
            const double stamp = std::get<double>(got);
            // Date-times count in days, so 1.0 / 86400 is one second. The slack lets a stamp pass
            // that is stored more coarsely than the clock reading.
            EXPECT_GE(stamp, before - 1.0 / 86400);
            EXPECT_LE(stamp, after + 1.0 / 86400);
            break;
          }
          case TExpectedMark::JuneFirstLastYear:
            EXPECT_EQ(got, TTestValue(fw::EncodeDate(year - 1, 6, 1)));
            break;
        }
      } else if (const auto* text = std::get_if<std::string>(&value)) {
        EXPECT_EQ(got, TTestValue(*text));
      } else if (const auto* number = std::get_if<int>(&value)) {
        EXPECT_EQ(got, TTestValue(int32_t(*number)));
      } else if (const auto* real = std::get_if<double>(&value)) {
        ASSERT_TRUE(std::holds_alternative<double>(got)) << test::ToText(got);
        // Reals are compared with a tolerance, while text, integers and booleans must be equal.
        EXPECT_NEAR(std::get<double>(got), *real, 1e-9);
      } else {
        EXPECT_EQ(got, TTestValue(std::get<bool>(value)));
      }
    }
  }
  // The loop above shows that the expected rows are there; this catches surplus ones. A table
  // without expected rows has no entry in next, so the total of 19 is what speaks for it.
  for (const auto& [table, count] : next) EXPECT_EQ(rows[table].size(), count) << table;
  EXPECT_TRUE(std::holds_alternative<std::monostate>(rows["Staffs"][0].at("DeletedOn")));
  EXPECT_EQ(test::TextOf(rows["Company"][0].at("CompanyID")), test::kDefaultCompanyKey);
}

// Compares the folder's files byte for byte around a second run, so even a rewrite that left the
// rows equal but changed a byte would fail. TableFiles leaves out the lock file.
TEST_F(GeneratorRunTest, ASecondRunAddsNothingAndLeavesEveryFileAsItWas) {
  Run();
  const std::map<std::string, std::string> first = TableFiles();
  const test::TFakeGeneratorView view = Run();
  EXPECT_EQ(view.Calls, std::vector<std::string>{"close"});
  const std::map<std::string, std::string> second = TableFiles();
  std::vector<std::string> names;
  for (const auto& [name, bytes] : second) names.push_back(name);
  // The maps are sorted by name, so both name lists come out in the same order and a new or lost
  // file shows up in the comparison.
  std::vector<std::string> before;
  for (const auto& [name, bytes] : first) before.push_back(name);
  EXPECT_EQ(names, before) << "no backup files either";
  int tables = 0;
  for (const auto& [name, bytes] : first) {
    tables += name.ends_with(".dat");
    // The count is checked before at(), which would throw for a file that has gone.
    EXPECT_TRUE(second.count(name) && second.at(name) == bytes) << name << " changed";
  }
  EXPECT_EQ(tables, 15);
}

// A database with some tables missing: the missing ones are created and filled, and
// a key that another missing table would have given stays empty.
TEST_F(GeneratorRunTest, PartialDatabasesFillOnlyTheMissingTables) {
  enum class Owner { Unchanged, Empty, NewStaff };
  struct Case {
    std::vector<std::string> Missing;
    Owner StaffRows;  // who the default rules and the staff's work periods belong to
  };
  // With Staffs alone missing, the rules and periods still exist and keep their old rows. With
  // those two missing but Staffs present, the run makes no staff key, so their StaffID stays
  // empty. With all of them missing, the new staff member's key goes into both.
  const Case cases[] = {{{"Staffs"}, Owner::Unchanged},
                        {{"DefaultRules", "WorkPeriods"}, Owner::Empty},
                        {{"Staffs", "DefaultRules", "WorkPeriods", "Company"}, Owner::NewStaff}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Missing.back());
    // Each case starts from a complete database, so tables deleted for one case do not carry over
    // to the next.
    std::filesystem::remove_all(DataFolder());
    Run();
    const std::vector<TTestRow> departments = Rows("Departments");
    const std::vector<TTestRow> oldRules = Rows("DefaultRules");
    std::vector<TTestRow> oldPeriods = Rows("WorkPeriods");
    // Both the old and the new periods are sorted the same way, so that they can be compared by
    // position.
    SortWorkPeriods(oldPeriods);
    for (const std::string& table : c.Missing) DeleteTableFiles(table);

    const test::TFakeGeneratorView view = Run();
    EXPECT_EQ(view.Calls, std::vector<std::string>{"close"});
    EXPECT_EQ(Rows("Departments"), departments) << "an existing table gains no rows";
    const std::vector<TTestRow> staffs = Rows("Staffs");
    ASSERT_EQ(staffs.size(), 1u);
    // Departments exists in these cases, so the run creates no IT department whose key the new
    // staff row could take.
    if (c.Missing.front() == "Staffs") {
      EXPECT_TRUE(IsEmpty(staffs[0].at("DepartmentID"))) << test::ToText(staffs[0].at("DepartmentID"));
    }
    const std::vector<TTestRow> rules = Rows("DefaultRules");
    std::vector<TTestRow> periods = Rows("WorkPeriods");
    SortWorkPeriods(periods);
    ASSERT_EQ(rules.size(), 3u);
    ASSERT_EQ(periods.size(), 4u);
    switch (c.StaffRows) {
      case Owner::Unchanged:
        EXPECT_EQ(rules, oldRules);
        EXPECT_EQ(periods, oldPeriods);
        break;
      case Owner::Empty:
      case Owner::NewStaff: {
        const TTestValue owner = c.StaffRows == Owner::Empty ? TTestValue{} : staffs[0].at("StaffID");
        for (const TTestRow& rule : rules) EXPECT_EQ(rule.at("StaffID"), owner);
        // The sort puts the staff member's periods at 0 and 1, even when their StaffID is empty.
        EXPECT_EQ(periods[0].at("StaffID"), owner);
        EXPECT_EQ(periods[1].at("StaffID"), owner);
        break;
      }
    }
    // The company's key is a fixed constant, so its periods carry it whether or not Company itself
    // was created in the same run.
    EXPECT_EQ(test::TextOf(periods[2].at("StaffID")), test::kDefaultCompanyKey);
    EXPECT_EQ(test::TextOf(periods[3].at("StaffID")), test::kDefaultCompanyKey);
    EXPECT_EQ(Rows("Company").size(), 1u);
  }
}

// ---- older layouts ----

// The table as an older version wrote it: the schema's layout without the fields
// named.
test::TTestTable OlderLayout(const std::string& name, const std::set<std::string>& without) {
  // The remaining fields keep the order of the schema. Rows are left for the caller to add, since
  // they depend on which fields remain.
  test::TTestTable table{name, {}, {}};
  for (const TExpectedField& field : ExpectedTable(name).Fields) {
    if (!without.count(field.Name)) table.Fields.push_back(Stored(field));
  }
  return table;
}

// Gives the names of the fields that the upgrade of this table inserts, taken from the first entry
// for it. A table with no upgrade gives an empty set.
std::set<std::string> InsertedBy(const std::string& table) {
  for (const test::TExpectedUpgrade& upgrade : test::ExpectedUpgrades()) {
    if (upgrade.Table != table) continue;
    std::set<std::string> names;
    for (const TExpectedField& f : upgrade.Inserted) names.insert(f.Name);
    return names;
  }
  return {};
}

// A row giving every field of the table a value of its kind.
TTestRow FullRow(const test::TTestTable& table, int n) {
  TTestRow row;
  for (const TTestField& f : table.Fields) {
    // A field of a type not listed here is left out of the row.
    switch (f.DataType) {
      case kTypeString:
        // A GUID ends in eleven zeros and one digit, so n has to stay between 0 and 9. Other text
        // takes up to eight characters of the field name, followed by n, so that values differ
        // between fields and rows.
        row[f.Name] = f.SubType == kSubGUID ? std::string("{00000000-0000-0000-0000-00000000000") +
                                                  char('0' + n) + "}"
                                            : f.Name.substr(0, std::min<std::size_t>(f.Size, 8)) +
                                                  std::to_string(n);
        break;
      case kTypeBlob:
        row[f.Name] = "notes " + std::to_string(n);
        break;
      case kTypeInteger:
        row[f.Name] = int32_t(10 + n);
        break;
      case kTypeFloat:
        row[f.Name] = 1.5 + n;
        break;
      case kTypeBoolean:
        // Row 1 gets false and row 2 true, so a lost boolean shows in at least one of them,
        // whatever default replaced it.
        row[f.Name] = n % 2 == 0;
        break;
      case kTypeDate:
        // The day is 1 + n, so row 1 holds 2 March 2020 and row 2 holds 3 March.
        row[f.Name] = test::TestDateTime(2020, 3, 1 + n);
        break;
      case kTypeTimestamp:
        row[f.Name] = test::TestDateTime(2021, 4, 1 + n, 9, 30);
        break;
    }
  }
  return row;
}

TEST_F(GeneratorRunTest, OlderLayoutsGainTheNewFieldsAtTheirPlacesAndKeepTheirValues) {
  struct Case {
    std::string Table;
    std::set<std::string> Lacking;
  };
  // Staffs comes twice: once without any of the inserted fields and once lacking just three, so
  // that an upgrade is also tried on a table that already has some of them.
  const Case cases[] = {
      {"Staffs", InsertedBy("Staffs")},
      {"Staffs", {"DifferentWorkingHoursPerDay", "UseHolidayProfile", "HolidayProfileID"}},
      {"VacationTypes", InsertedBy("VacationTypes")},
      {"WorkPeriods", InsertedBy("WorkPeriods")},
      {"Company", InsertedBy("Company")},
  };
  for (const Case& c : cases) {
    // Reading the first name needs a non-empty set, so a table listed above must have an entry in
    // ExpectedUpgrades or name its fields itself.
    SCOPED_TRACE(c.Table + " lacking " + *c.Lacking.begin());
    std::filesystem::remove_all(DataFolder());
    test::TTestTable old = OlderLayout(c.Table, c.Lacking);
    old.Rows = {FullRow(old, 1), FullRow(old, 2)};
    test::WriteTestTables(DataFolder(), {old});

    const test::TFakeGeneratorView view = Run();
    EXPECT_EQ(view.Calls, std::vector<std::string>{"close"});
    // The full description is compared in order, so a new field added at the end instead of at its
    // place fails.
    EXPECT_EQ(Described(test::ReadTestTableFields(DataFolder(), c.Table)),
              Described(StoredFields(ExpectedTable(c.Table))));
    const std::vector<TTestRow> rows = Rows(c.Table);
    ASSERT_EQ(rows.size(), 2u) << "an upgraded table gains no default rows";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Goes through the values the old rows held. The inserted fields are not among them, so
      // their contents are not checked here. Rows are matched by position, so their order has to
      // survive too.
      for (const auto& [field, value] : old.Rows[i]) {
        EXPECT_EQ(rows[i].at(field), value) << field << ": " << test::ToText(rows[i].at(field));
      }
    }
  }
}

TEST_F(GeneratorRunTest, HolidayProfilesWithTextDatesEndWithADateFieldAtTheEnd) {
  // Nothing is left out: the table has its full layout, and just the type of HolidayDate is
  // changed below, at its usual place.
  std::set<std::string> none;
  test::TTestTable old = OlderLayout("HolidayProfiles", none);
  for (TTestField& f : old.Fields) {
    if (f.Name == "HolidayDate") f = {"HolidayDate", kTypeString, kSubNone, 20, ""};
  }
  // The three rows cover a date to convert, an empty text and a field that was never set. The last
  // two must both end as null, not as some zero date.
  old.Rows = {{{"HolidayName", std::string("Christmas")}, {"HolidayDate", std::string("2024-12-25")}},
              {{"HolidayName", std::string("Blank")}, {"HolidayDate", std::string("")}},
              {{"HolidayName", std::string("Unknown")}}};
  test::WriteTestTables(DataFolder(), {old});

  test::TFakeGeneratorView view = Run();
  EXPECT_EQ(view.Calls, std::vector<std::string>{"close"});
  // The converted field ends up last, so the expected layout is the schema without HolidayDate,
  // followed by a date field of that name.
  std::vector<TTestField> expected;
  for (const TExpectedField& f : ExpectedTable("HolidayProfiles").Fields) {
    if (f.Name != "HolidayDate") expected.push_back(Stored(f));
  }
  expected.push_back({"HolidayDate", kTypeDate, kSubNone, 0, ""});
  EXPECT_EQ(Described(test::ReadTestTableFields(DataFolder(), "HolidayProfiles")),
            Described(expected));
  const std::vector<TTestRow> rows = Rows("HolidayProfiles");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("HolidayName"), TTestValue(std::string("Christmas")));
  EXPECT_EQ(rows[0].at("HolidayDate"), TTestValue(test::TestDateTime(2024, 12, 25)));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(rows[1].at("HolidayDate")));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(rows[2].at("HolidayDate")));

  // The backup kept is the table with its text dates, not a later step's.
  std::ifstream backup(DataFolder() + "/HolidayProfiles.dbk", std::ios::binary);
  ASSERT_TRUE(backup.good());
  const std::string bytes((std::istreambuf_iterator<char>(backup)), std::istreambuf_iterator<char>());
  // The date can be found as plain characters just while the field holds text, so finding it shows
  // that the backup was taken before the conversion.
  EXPECT_NE(bytes.find("2024-12-25"), std::string::npos);

  // Current now: the next run leaves it alone.
  const std::map<std::string, std::string> files = TableFiles();
  view = Run();
  EXPECT_EQ(view.Calls, std::vector<std::string>{"close"});
  EXPECT_TRUE(TableFiles() == files);
}

TEST_F(GeneratorRunTest, HolidayProfilesKeepTheirIndexesThroughTheDateConversion) {
  // A first run creates the table with its real indexes, which a table written by OlderLayout
  // would not show.
  Run();
  const std::vector<test::TTestIndex> indexes = test::ReadTestTableIndexes(DataFolder(), "HolidayProfiles");
  // There must be an index besides the primary one, or the comparison at the end would prove
  // little.
  ASSERT_GT(indexes.size(), 1u);
  {
    // Back to the older layout: HolidayDate as text, the indexes as they are.
    components::TVIZARADatabase database(nullptr);
    database.SetDatabaseName("Older");
    database.SetDirectory(DataFolder());
    database.Open();
    components::TVIZARATable table(nullptr);
    table.SetDatabaseName("Older");
    table.SetTableName("HolidayProfiles");
    table.SetExclusive(true);
    // The definitions are read from the stored table first, so the altered layout differs from it
    // in HolidayDate alone.
    table.FieldDefs().Update();
    table.IndexDefs().Update();
    components::TVIZARAFieldDef* date = table.FieldDefs().Find("HolidayDate");
    date->SetDataType(fw::ftString);
    date->SetSize(20);
    table.AlterTable(0, 1, 0, false, "", "", 4096, 512, -1, "", nullptr, "", "", true);
  }
  // Reads the table anew on each call, so the same helper serves before and after the run. 0 means
  // that the field was not found.
  auto dateType = [&] {
    for (const TTestField& f : test::ReadTestTableFields(DataFolder(), "HolidayProfiles")) {
      if (f.Name == "HolidayDate") return f.DataType;
    }
    return uint8_t{0};
  };
  // Shows that the change to text took effect. Otherwise the run would have nothing to convert and
  // the test would pass for no reason.
  ASSERT_EQ(dateType(), kTypeString);

  const test::TFakeGeneratorView view = Run();
  EXPECT_EQ(view.Calls, std::vector<std::string>{"close"});
  EXPECT_EQ(dateType(), kTypeDate);
  const std::vector<test::TTestIndex> after = test::ReadTestTableIndexes(DataFolder(), "HolidayProfiles");
  // The counts must agree before both lists are read with one subscript.
  ASSERT_EQ(after.size(), indexes.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].Slot, indexes[i].Slot);
    EXPECT_EQ(after[i].Name, indexes[i].Name);
    EXPECT_EQ(after[i].Fields, indexes[i].Fields);
  }
}

// Covers a table that has neither the field nor rows to convert: it still has to end with a date
// field in the last place.
TEST_F(GeneratorRunTest, HolidayProfilesWithoutTheFieldAndWithoutRowsGetTheDateField) {
  test::TTestTable old = OlderLayout("HolidayProfiles", {"HolidayDate"});
  test::WriteTestTables(DataFolder(), {old});
  EXPECT_EQ(Run().Calls, std::vector<std::string>{"close"});
  const std::vector<TTestField> fields = test::ReadTestTableFields(DataFolder(), "HolidayProfiles");
  ASSERT_FALSE(fields.empty());
  EXPECT_EQ(Describe(fields.back()), Describe({"HolidayDate", kTypeDate, kSubNone, 0, ""}));
  // No field of this second name may remain beside the real one.
  for (const TTestField& f : fields) EXPECT_NE(f.Name, "HolidayDate1");
}

// ---- failures ----

TEST_F(GeneratorRunTest, AFailedOpenShowsTheCodeAndMessageAndStopsTheRun) {
  // A plain file takes the name of the data folder, so the database cannot be opened there. The
  // temporary stream closes at the end of this statement, before the generator starts.
  std::ofstream(DataFolder()) << "not a folder";
  test::TFakeGeneratorView view;
  // The form is built here rather than in Run, so that Completed() can be asked directly
  // afterwards.
  seedwright::TMainForm form(view, ProgramFolder());
  form.FormCreate();
  EXPECT_FALSE(form.Completed());
  ASSERT_EQ(view.Calls.size(), 1u) << "one box, and the window stays";
  ASSERT_EQ(view.Errors.size(), 1u);
  std::smatch match;
  // The dot does not match a line break, so the engine's message has to be a single line. match
  // refers into view.Errors[0], which must stay unchanged while the groups are read.
  ASSERT_TRUE(std::regex_match(view.Errors[0], match,
                               std::regex("Error occurred\\. \r\nError Code:([0-9]+)\r\nError Message:(.+)")))
      << view.Errors[0];
  EXPECT_GT(std::stoi(match[1].str()), 0);
  EXPECT_NE(match[2].str().find(match[1].str()), std::string::npos)
      << "the full message names the code";
}

TEST_F(GeneratorRunTest, ATableWhoseDefaultRowsFailIsGoneSoTheNextRunCreatesItWhole) {
  int inserts = 0;
  // The kind is tested first, so other triggers do not raise the count. It runs across tables and
  // is not reset between them; the third insert falls in Departments after two of its rows are in.
  DataEngine()->SetOnTrigger([&](int32_t kind, TEngineSession*, TDataDirectory*, TDataCursor*,
                                 int32_t, uint8_t*, uint8_t*) {
    if (kind == kTriggerBeforeInsert && ++inserts == 3) throw std::runtime_error("refused");
  });
  test::TFakeGeneratorView view = Run();
  // The hook holds a reference to the local counter, so it has to be removed before the test ends.
  // The second run below also needs it gone to write its rows unhindered.
  DataEngine()->SetOnTrigger(nullptr);
  // An exception thrown inside the engine's hook must reach the user as one error, and the window
  // must stay open.
  ASSERT_EQ(view.Errors.size(), 1u);
  EXPECT_EQ(view.CloseCount, 0);
  EXPECT_TRUE(TableExists("Users"));
  // An existing table gains no default rows, so a half-filled one would stay short for good. With
  // its files gone, the next run sees it as missing and writes all five rows.
  EXPECT_FALSE(TableExists("Departments")) << "two of its five rows were written";
  EXPECT_FALSE(TableExists("Staffs")) << "the run stopped";

  view = Run();
  EXPECT_EQ(view.Calls, std::vector<std::string>{"close"});
  EXPECT_EQ(Rows("Departments").size(), 5u);
  EXPECT_EQ(Rows("Staffs").size(), 1u);
}

}  // namespace
}  // namespace vizara
