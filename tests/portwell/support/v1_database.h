// Test tables written and read through the engine's table cursor: the version 1.x
// database of the migration (a folder of this engine's tables with the table and field
// names the migration reads), and a plain reader that later tests compare the
// migrated tables with.
//
// A value is NULL (std::monostate), text (string and memo fields), an integer, a float,
// a boolean, or, for date and timestamp fields, a date-time as a double counting days
// since 30 December 1899. A row names only the fields it sets; the others stay NULL.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vizara::test {

struct TTestField {
  std::string Name;
  uint8_t DataType = 0;  // engine type code (engine/core/data_types.h)
  uint8_t SubType = 0;
  uint16_t Size = 0;  // strings only
  std::string DefaultValue;  // the field's default value text
};

// An index as stored: slot 0 is the primary index; key fields named, "RecordID" for
// the record identifier, joined by ";".
struct TTestIndex {
  int Slot = 0;
  std::string Name;
  std::string Fields;
  bool Unique = false;
  bool CaseInsensitive = false;
};

using TTestValue = std::variant<std::monostate, std::string, int32_t, double, bool>;
using TTestRow = std::map<std::string, TTestValue>;

struct TTestTable {
  std::string Name;
  std::vector<TTestField> Fields;
  std::vector<TTestRow> Rows;
};

// The eight tables of a version 1.x database, empty: Departments, Staffs, SystemInfos,
// Vacations, VacationTypes, WorkPeriods, Rules, Holidays. Keys (DepartmentID, StaffID,
// HolidayID) are integers; the migration reads them as text.
std::vector<TTestTable> V1Tables();
TTestTable& TableNamed(std::vector<TTestTable>& tables, std::string_view name);
// Takes a field out of a table's layout (for layouts that lack what the migration reads).
void RemoveField(TTestTable& table, std::string_view field);

// Creates the folder when it is missing and writes each table into it, replacing a
// table of that name. Uses the process's running engine, or starts one for the call.
void WriteTestTables(const std::string& folder, const std::vector<TTestTable>& tables);
// The table's fields in order.
std::vector<TTestField> ReadTestTableFields(const std::string& folder, const std::string& table);
// The table's indexes, slot 0 first; the full-text slot is left out.
std::vector<TTestIndex> ReadTestTableIndexes(const std::string& folder, const std::string& table);
// Every row in physical order, every field present.
std::vector<TTestRow> ReadTestTableRows(const std::string& folder, const std::string& table);

// A date-time from its parts (for rows and expectations).
double TestDateTime(int year, int month, int day, int hour = 0, int minute = 0);
// Readable form of a value, for test messages.
std::string ToText(const TTestValue& value);
// The text of a value that holds text; "" for NULL and other kinds.
inline std::string TextOf(const TTestValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return "";
}

}  // namespace vizara::test
