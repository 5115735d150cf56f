// The version 2.x database as the generator must build it, written down as plain data
// for the tests to compare with: the fifteen tables in the order they are created,
// their fields (position, name, field type, size, default text) and indexes, the
// fields the upgrades insert into older layouts, and the nineteen default rows.
//
// Field types are the data-set framework's names ("ftGuid", "ftString", "ftMemo",
// "ftBoolean", "ftInteger", "ftFloat", "ftDate", "ftDateTime"); an empty default means
// none. A default row names the fields it sets; every other field keeps its default or
// stays NULL. Values that are only known at run time are markers.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vizara::test {

// These keys are fixed rather than generated, because default rows of different tables refer to
// them: a DefaultRules row names its type by the same text that is the VacationTypeID of a
// VacationTypes row.
inline constexpr const char* kVacationTypeKey = "{EBB39B33-6FF4-4E93-A8F4-D3C66AE7DD7B}";
inline constexpr const char* kSickLeaveTypeKey = "{9C0C667D-5480-4358-A3C0-8FE295D10792}";
inline constexpr const char* kPersonalTypeKey = "{12135A60-C8A8-4CFC-9F15-A2DC7A72FEBF}";
// Besides being the CompanyID of the default company, this key stands in the StaffID field of two
// default WorkPeriods rows.
inline constexpr const char* kDefaultCompanyKey = "{30E108FD-19B6-44D0-BE65-9A2A236910BD}";

// The helpers below fill this struct by position in braces, so changing the order of its members
// silently changes what they build. Position counts from 0, and Size stays 0 for types that have
// no length of their own.
struct TExpectedField {
  int Position = 0;
  std::string Name;
  std::string Type;
  int Size = 0;
  std::string Default;
};

// This too is filled by position: name, fields, primary, case-insensitive. Swapping the two flags
// would still compile.
struct TExpectedIndex {
  std::string Name;    // "" for an unnamed index
  std::string Fields;  // "A;B" for several; "RecordID" is the record identifier
  bool Primary = false;  // a primary index is also unique
  bool CaseInsensitive = false;
};

// Fields stand in position order and the primary index comes first in Indexes; the schema test
// relies on both.
struct TExpectedTable {
  std::string Name;
  std::vector<TExpectedField> Fields;
  std::vector<TExpectedIndex> Indexes;
};

// Run-time values of the default rows.
enum class TExpectedMark {
  NewKey,             // a fresh braced GUID text, distinct from every other key
  ITDepartmentKey,    // the DepartmentID of the department "IT"
  DefaultStaffKey,    // the StaffID of the default staff member
  Now,                // the date and time of the run
  JuneFirstLastYear,  // 1 June of the year before the run's year
};

using TExpectedValue = std::variant<std::string, int, double, bool, TExpectedMark>;

// Values is a list of pairs and not a map, so the order of the fields is kept. The first pair must
// be the table's key field, which the tests check.
struct TExpectedRow {
  std::string Table;
  std::vector<std::pair<std::string, TExpectedValue>> Values;
};

// Fields an upgrade inserts into an older layout, at their positions.
struct TExpectedUpgrade {
  // The positions are those of the finished table, not of the older one.
  std::string Table;
  std::vector<TExpectedField> Inserted;
};

namespace expected_schema_detail {

// A braced GUID text has 38 characters: 32 hexadecimal digits, 4 hyphens and 2 braces. Each table
// starts with one such field at position 0.
inline TExpectedField Key(int position, const std::string& name) {
  return {position, name, "ftGuid", 38, "CURRENT_GUID"};
}
// A reference to another record: the same type and size as a key but without a default, so it
// stays NULL unless a row sets it.
inline TExpectedField Guid(int position, const std::string& name) {
  return {position, name, "ftGuid", 38, ""};
}
// The size is passed only where it differs from 255, such as 38 for a GUID kept as text or 10 for
// a colour.
inline TExpectedField Text(int position, const std::string& name, int size = 255) {
  return {position, name, "ftString", size, ""};
}
// The size is fixed at 0, so this suits types without a length. Called with "ftGuid" it yields a
// GUID field of size 0, which the upgrade list makes use of.
inline TExpectedField Of(int position, const std::string& name, const std::string& type,
                         const std::string& defaultText = "") {
  return {position, name, type, 0, defaultText};
}
// Nothing is renumbered here: the caller must give the added fields positions that continue from
// the last one. The second parameter is a vector by value, so a braced list can be passed
// directly.
inline void Append(std::vector<TExpectedField>& fields, std::vector<TExpectedField> more) {
  fields.insert(fields.end(), more.begin(), more.end());
}
// Takes the four positions from first to first + 3. A table that has these fields must append them
// last, because the schema test finds them by counting back from the end. Only Deleted has a
// default.
inline std::vector<TExpectedField> RecordState(int first) {
  return {Of(first, "CreatedOn", "ftDateTime"), Of(first + 1, "LastModifiedOn", "ftDateTime"),
          Of(first + 2, "DeletedOn", "ftDateTime"), Of(first + 3, "Deleted", "ftBoolean", "False")};
}
// Takes seven positions, Monday first, so Week(11) fills 11 to 17 and the next field belongs at
// 18. The days have no default and stay NULL unless a row sets them.
inline std::vector<TExpectedField> Week(int first) {
  std::vector<TExpectedField> fields;
  const char* days[] = {"WorkMon", "WorkTue", "WorkWed", "WorkThu", "WorkFri", "WorkSat",
                        "WorkSun"};
  for (int i = 0; i < 7; ++i) fields.push_back(Of(first + i, days[i], "ftBoolean"));
  return fields;
}
// Most tables leave the primary index unnamed; the name is passed only by the profile tables.
inline TExpectedIndex PrimaryOn(const std::string& fields, const std::string& name = "") {
  return {name, fields, true, false};
}
// The index name is built from the field name, so this fits one field only. With "A;B" the
// semicolon would end up in the name.
inline TExpectedIndex On(const std::string& field) { return {"IDX_" + field, field, false, false}; }
inline TExpectedIndex CaseInsensitiveOn(const std::string& field) {
  return {"IDX_" + field, field, false, true};
}
// The two rules tables share this layout and differ only in the name of the key. Seven fields at 0
// to 6 are followed by the record state at 7 to 10, which makes eleven.
inline std::vector<TExpectedField> RulesFields(const std::string& key) {
  std::vector<TExpectedField> f = {Key(0, key),
                                   Guid(1, "StaffID"),
                                   Guid(2, "VacationTypeID"),
                                   Of(3, "RuleLimit", "ftFloat"),
                                   Of(4, "Year", "ftInteger"),
                                   Of(5, "Month", "ftInteger"),
                                   Of(6, "Day", "ftInteger")};
  Append(f, RecordState(7));
  return f;
}

}  // namespace expected_schema_detail

// Builds a new copy on each call, so a caller may change its result freely. The order of the
// push_back calls is the creation order that the tests compare.
inline std::vector<TExpectedTable> ExpectedSchema() {
  using namespace expected_schema_detail;
  std::vector<TExpectedTable> tables;

  // One variable serves table after table: push_back copies it, and the next assignment replaces
  // its whole content. StaffID is text of 38 characters in this table, while the other tables hold
  // it as a GUID field.
  std::vector<TExpectedField> f = {Key(0, "UserID"), Text(1, "UserName"),
                                   Text(2, "UserPassword"), Text(3, "StaffID", 38)};
  Append(f, RecordState(4));
  tables.push_back({"Users", f,
                    {PrimaryOn("RecordID"), On("UserID"), On("StaffID"), On("UserName"),
                     On("Deleted")}});

  f = {Key(0, "DepartmentID"), Text(1, "DepartmentName"), Of(2, "DepartmentDesc", "ftMemo")};
  Append(f, RecordState(3));
  tables.push_back({"Departments", f,
                    {PrimaryOn("RecordID"), On("DepartmentID"), On("Deleted"),
                     CaseInsensitiveOn("DepartmentName")}});

  f = {Key(0, "StaffID"),
       Text(1, "StaffName"),
       Text(2, "Gender"),
       Guid(3, "DepartmentID"),
       Of(4, "EnrollmentDate", "ftDate"),
       Of(5, "Birthday", "ftDate"),
       Text(6, "Email"),
       Of(7, "StaffNotes", "ftMemo"),
       Of(8, "StartYear", "ftInteger"),
       Of(9, "DefaultHoliday", "ftBoolean", "False"),
       Of(10, "DifferentWorkingHoursPerDay", "ftBoolean", "False")};
  // The positions have to join up by hand: 0 to 10 above, the week at 11 to 17, six more fields at
  // 18 to 23 and the record state at 24 to 27. Inserting a field means shifting each number after
  // it.
  Append(f, Week(11));
  Append(f, {Of(18, "UseWorkPeriodProfile", "ftBoolean", "False"),
             Of(19, "UseHolidayProfile", "ftBoolean", "False"), Guid(20, "WorkPeriodProfileID"),
             Guid(21, "HolidayProfileID"), Text(22, "EmployeeID"),
             Of(23, "Inactive", "ftBoolean", "False")});
  Append(f, RecordState(24));
  tables.push_back({"Staffs", f,
                    {PrimaryOn("RecordID"), On("StaffID"), On("Deleted"), On("DepartmentID"),
                     CaseInsensitiveOn("StaffName")}});

  f = {Key(0, "HolidayID"),          Text(1, "HolidayName"),
       Of(2, "HolidayDate", "ftDate"), Guid(3, "StaffID"),
       Text(4, "HolidayCountry"),    Of(5, "GlobalHoliday", "ftBoolean", "False")};
  Append(f, RecordState(6));
  tables.push_back({"Holidays", f,
                    {PrimaryOn("RecordID"), On("HolidayID"), On("StaffID"), On("Deleted"),
                     CaseInsensitiveOn("HolidayName")}});

  tables.push_back({"SpecialRules", RulesFields("SpecialRuleID"),
                    {PrimaryOn("RecordID"), On("SpecialRuleID"), On("StaffID"),
                     On("VacationTypeID"), On("Deleted")}});
  tables.push_back({"DefaultRules", RulesFields("DefaultRuleID"),
                    {PrimaryOn("RecordID"), On("DefaultRuleID"), On("StaffID"),
                     On("VacationTypeID"), On("Deleted")}});

  f = {Key(0, "VacationID"),
       Guid(1, "VacationTypeID"),
       Text(2, "VacationType"),
       Of(3, "VacationNotes", "ftMemo"),
       Of(4, "Start", "ftDateTime"),
       Of(5, "End", "ftDateTime"),
       Of(6, "Duration", "ftFloat"),
       Of(7, "CountedWorkHours", "ftFloat"),
       Of(8, "CountedWorkDays", "ftFloat"),
       Guid(9, "StaffID")};
  Append(f, RecordState(10));
  // The index over StaffID and Start is written out in full, because On would put the semicolon
  // into its name.
  tables.push_back({"Vacations", f,
                    {PrimaryOn("RecordID"), On("VacationID"), On("VacationTypeID"),
                     On("VacationType"), On("Start"), On("End"), On("StaffID"), On("Deleted"),
                     {"IDX_StaffID_Start", "StaffID;Start", false, false}}});

  // The colour texts of the default rows, such as "$00E22B8A", have 9 characters and so fit the
  // size of 10.
  f = {Key(0, "VacationTypeID"),
       Text(1, "VacationTypeName"),
       Text(2, "VacationColor", 10),
       Of(3, "VacationTypeCalcOption", "ftInteger", "0"),
       Of(4, "VacationTypeYearOffset", "ftInteger", "0"),
       Of(5, "VacationTypeNotes", "ftMemo")};
  Append(f, RecordState(6));
  tables.push_back({"VacationTypes", f,
                    {PrimaryOn("RecordID"), On("VacationTypeID"), On("VacationTypeName"),
                     On("Deleted")}});

  f = {Key(0, "WorkPeriodID"), Of(1, "WorkPeriodStart", "ftDateTime"),
       Of(2, "WorkPeriodEnd", "ftDateTime"), Of(3, "DayOfWeek", "ftInteger", "-1"),
       Guid(4, "StaffID")};
  Append(f, RecordState(5));
  // The primary index is on the key field itself and not on RecordID. As a primary index is also
  // unique, no further index on WorkPeriodID is listed.
  tables.push_back({"WorkPeriods", f, {PrimaryOn("WorkPeriodID"), On("StaffID"), On("Deleted")}});

  // This is the one table without record-state fields. The schema test exempts it by name, and its
  // default rows must not set CreatedOn, LastModifiedOn or Deleted.
  f = {Key(0, "SystemInfoID"), Text(1, "SystemInfoName"), Text(2, "SystemInfoValue"),
       Text(3, "SystemInfoNotes")};
  tables.push_back({"SystemInfos", f, {PrimaryOn("RecordID")}});

  f = {Key(0, "CompanyID"),
       Text(1, "CompanyName"),
       Of(2, "CompanyDesc", "ftMemo"),
       Text(3, "CompanyInfo"),
       Of(4, "FiscalYearStartOn", "ftDateTime"),
       Of(5, "CalcOption", "ftInteger", "0")};
  // The week fills 6 to 12, which puts the next field at 13 and the record state at 14 to 17.
  Append(f, Week(6));
  Append(f, {Of(13, "IndependentCalcOptionForEachType", "ftBoolean", "False")});
  Append(f, RecordState(14));
  tables.push_back({"Company", f,
                    {PrimaryOn("RecordID"), On("CompanyID"), On("CompanyName"), On("Deleted")}});

  // WorkPeriodProfileID is text of 38 characters here but a GUID key in WorkPeriodProfileNames.
  // HolidayProfileID differs between its two tables in the same way.
  f = {Key(0, "WorkPeriodID"), Text(1, "WorkPeriodProfileID", 38),
       Of(2, "WorkPeriodStart", "ftDateTime"), Of(3, "WorkPeriodEnd", "ftDateTime"),
       Of(4, "DayOfWeek", "ftInteger", "-1")};
  Append(f, RecordState(5));
  tables.push_back({"WorkPeriodProfiles", f,
                    {PrimaryOn("WorkPeriodID", "IDX_WorkPeriodID"), On("WorkPeriodProfileID"),
                     On("Deleted")}});

  f = {Key(0, "HolidayID"), Text(1, "HolidayProfileID", 38), Text(2, "HolidayName"),
       Of(3, "HolidayDate", "ftDate"), Text(4, "HolidayCountry")};
  Append(f, RecordState(5));
  tables.push_back({"HolidayProfiles", f,
                    {PrimaryOn("HolidayID", "IDX_HolidayID"), On("HolidayProfileID"),
                     On("Deleted")}});

  f = {Key(0, "HolidayProfileID"), Text(1, "HolidayProfileName")};
  Append(f, RecordState(2));
  tables.push_back({"HolidayProfileNames", f,
                    {PrimaryOn("HolidayProfileID", "IDX_HolidayProfileID"),
                     On("HolidayProfileName"), On("Deleted")}});

  f = {Key(0, "WorkPeriodProfileID"), Text(1, "WorkPeriodProfileName"),
       Of(2, "DifferentWorkingHoursPerDay", "ftBoolean", "False")};
  // The week fills 3 to 9, so the record state starts at 10.
  Append(f, Week(3));
  Append(f, RecordState(10));
  tables.push_back({"WorkPeriodProfileNames", f,
                    {PrimaryOn("WorkPeriodProfileID", "IDX_WorkPeriodProfileID"),
                     On("WorkPeriodProfileName"), On("Deleted")}});
  return tables;
}

// The two GUID fields of the Staffs upgrade are inserted with size 0; the table gives
// every GUID field 38 characters, so they end up as in a new table.
inline std::vector<TExpectedUpgrade> ExpectedUpgrades() {
  using namespace expected_schema_detail;
  // Entries are in ascending position, so each number is right once the earlier fields are in. In
  // Staffs the week first stands at 10 to 16; inserting at 10 moves it to 11 to 17, and the next
  // field then goes in at 18.
  return {
      {"Staffs",
       {Of(10, "DifferentWorkingHoursPerDay", "ftBoolean", "False"),
        Of(18, "UseWorkPeriodProfile", "ftBoolean", "False"),
        Of(19, "UseHolidayProfile", "ftBoolean", "False"), Of(20, "WorkPeriodProfileID", "ftGuid"),
        Of(21, "HolidayProfileID", "ftGuid"), Text(22, "EmployeeID"),
        Of(23, "Inactive", "ftBoolean", "False")}},
      {"VacationTypes",
       {Of(3, "VacationTypeCalcOption", "ftInteger", "0"),
        Of(4, "VacationTypeYearOffset", "ftInteger", "0"), Of(5, "VacationTypeNotes", "ftMemo")}},
      {"WorkPeriods", {Of(3, "DayOfWeek", "ftInteger", "-1")}},
      {"Company", {Of(13, "IndependentCalcOptionForEachType", "ftBoolean", "False")}},
  };
}

// The default rows in the order they are written. Rows of tables with record-state
// fields also set CreatedOn, LastModifiedOn (now) and Deleted (False); DeletedOn stays
// NULL.
inline std::vector<TExpectedRow> ExpectedDefaultRows() {
  using M = TExpectedMark;
  std::vector<TExpectedRow> rows;
  // The state fields are added at the end, which keeps the key as the first value of the row. The
  // row is taken by value, so a braced temporary can be passed and returned.
  const auto withState = [](TExpectedRow row) {
    row.Values.push_back({"CreatedOn", M::Now});
    row.Values.push_back({"LastModifiedOn", M::Now});
    row.Values.push_back({"Deleted", false});
    return row;
  };
  // Departments come first because the staff row refers to the one named "IT". The names are
  // wrapped in std::string since TExpectedValue also holds bool, which a bare const char* can turn
  // into under older variant rules.
  for (const char* name : {"Admin", "Finance", "HR", "IT", "Sales & Marketing"}) {
    rows.push_back(withState(
        {"Departments", {{"DepartmentID", M::NewKey}, {"DepartmentName", std::string(name)}}}));
  }
  rows.push_back(withState({"Staffs",
                            {{"StaffID", M::NewKey},
                             {"DepartmentID", M::ITDepartmentKey},
                             {"StaffName", std::string("John Doe")},
                             {"EnrollmentDate", M::JuneFirstLastYear},
                             {"DefaultHoliday", true},
                             {"WorkMon", true},
                             {"WorkTue", true},
                             {"WorkWed", true},
                             {"WorkThu", true},
                             {"WorkFri", true},
                             {"WorkSat", false},
                             {"WorkSun", false},
                             {"Gender", std::string("Male")}}}));
  // The limits are written as 12.0 and not 12, because an int literal would select the int
  // alternative of TExpectedValue while RuleLimit is a float field.
  const std::pair<const char*, double> limits[] = {
      {kVacationTypeKey, 12.0}, {kSickLeaveTypeKey, 5.0}, {kPersonalTypeKey, 2.0}};
  // These rows name vacation types whose own rows are only written afterwards. That order is part
  // of the expected data.
  for (const auto& [type, limit] : limits) {
    rows.push_back(withState({"DefaultRules",
                              {{"DefaultRuleID", M::NewKey},
                               {"StaffID", M::DefaultStaffKey},
                               {"VacationTypeID", std::string(type)},
                               {"RuleLimit", limit}}}));
  }
  const char* types[][3] = {{kVacationTypeKey, "Vacation", "$00E22B8A"},
                            {kSickLeaveTypeKey, "Sick Leave", "$007280FA"},
                            {kPersonalTypeKey, "Personal", "$00E16941"}};
  for (const auto& type : types) {
    rows.push_back(withState({"VacationTypes",
                              {{"VacationTypeID", std::string(type[0])},
                               {"VacationTypeName", std::string(type[1])},
                               {"VacationColor", std::string(type[2])},
                               {"VacationTypeCalcOption", 0},
                               {"VacationTypeYearOffset", 0}}}));
  }
  const TExpectedValue owners[] = {M::DefaultStaffKey, M::DefaultStaffKey,
                                   std::string(kDefaultCompanyKey),
                                   std::string(kDefaultCompanyKey)};
  // Even rows are mornings and odd ones afternoons. Rows 0 and 1 give the default staff member 8
  // to 12 and 13 to 17 o'clock; rows 2 and 3 give the same hours to the company key.
  for (int i = 0; i < 4; ++i) {
    const bool morning = i % 2 == 0;
    // Times are fractions of a day: 8.0 / 24 is about 0.333 and 13.0 / 24 about 0.542. The
    // dividend must be a double, since 8 / 24 in integers would be 0.
    rows.push_back(withState({"WorkPeriods",
                              {{"WorkPeriodID", M::NewKey},
                               {"StaffID", owners[i]},
                               {"WorkPeriodStart", morning ? 8.0 / 24 : 13.0 / 24},
                               {"WorkPeriodEnd", morning ? 12.0 / 24 : 17.0 / 24},
                               {"DayOfWeek", -1}}}));
  }
  // No withState here, as SystemInfos lacks those fields. The value is the text "8", because
  // SystemInfoValue is a string field.
  rows.push_back({"SystemInfos",
                  {{"SystemInfoID", M::NewKey},
                   {"SystemInfoName", std::string("WorkHourQty")},
                   {"SystemInfoValue", std::string("8")}}});
  rows.push_back({"SystemInfos",
                  {{"SystemInfoID", M::NewKey},
                   {"SystemInfoName", std::string("GlobalLoginCheck")},
                   {"SystemInfoValue", std::string("0")}}});
  // The company comes last, after the work periods that already carry its key. It completes the
  // count: 5 + 1 + 3 + 3 + 4 + 2 + 1 = 19 rows.
  rows.push_back(withState({"Company",
                            {{"CompanyID", std::string(kDefaultCompanyKey)},
                             {"CompanyName", std::string("Your Company's Name")},
                             {"FiscalYearStartOn", M::Now},
                             {"CalcOption", 0},
                             {"WorkMon", true},
                             {"WorkTue", true},
                             {"WorkWed", true},
                             {"WorkThu", true},
                             {"WorkFri", true},
                             {"WorkSat", false},
                             {"WorkSun", false},
                             {"IndependentCalcOptionForEachType", false}}}));
  return rows;
}

}  // namespace vizara::test
