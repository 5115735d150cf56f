/*
 * Creates version 1.x tables through the database engine and reads any table back as plain values
 * that a test can compare. A test takes the empty table descriptions, fills in rows by field name
 * and hands them over to be written; the readers reopen a table read-only and return its fields,
 * indexes or rows. SetValue and GetValue are the two directions of one mapping between variant
 * values and the engine's field bytes, so a change to one needs the same change in the other. Each
 * write or read call holds an EngineInUse until it returns, which lets it work with or without an
 * engine already running.
 */
#include "tests/portwell/support/v1_database.h"


#include <array>
#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_types.h"
#include "engine/core/date_time.h"
#include "engine/core/engine_error.h"
#include "engine/core/index_format.h"
#include "engine/cursor/data_cursor.h"
#include "platform/byte_codec.h"

namespace vizara::test {
namespace {

// The initialisers of these helpers run in the order name, data type, subtype, size, default
// value. Only text passes a size of its own.
TTestField Text(const std::string& name, uint16_t size) { return {name, kTypeString, 0, size, ""}; }
TTestField Memo(const std::string& name) { return {name, kTypeBlob, kSubMemo, 0, ""}; }
TTestField Integer(const std::string& name) { return {name, kTypeInteger, 0, 0, ""}; }
TTestField Float(const std::string& name) { return {name, kTypeFloat, 0, 0, ""}; }
TTestField Boolean(const std::string& name) { return {name, kTypeBoolean, 0, 0, ""}; }
TTestField Date(const std::string& name) { return {name, kTypeDate, 0, 0, ""}; }
TTestField Stamp(const std::string& name) { return {name, kTypeTimestamp, 0, 0, ""}; }

// Appends at the end, so the numbers of the fields already in the list stay as they were.
void AddRecordState(std::vector<TTestField>& fields) {
  fields.push_back(Stamp("CreatedOn"));
  fields.push_back(Stamp("LastModifiedOn"));
  fields.push_back(Stamp("DeletedOn"));
  fields.push_back(Boolean("Deleted"));
}

// The process's engine for the length of one call: the running one, or one of our own.
class EngineInUse {
 public:
  // Creating the standalone engine has to make DataEngine() return it, because the next check
  // dereferences that pointer.
  EngineInUse() {
    if (DataEngine() == nullptr) own_ = std::make_unique<TStandaloneEngine>();
    if (!DataEngine()->Active) {
      DataEngine()->Startup("vizara.lck");
      // Remembered so that the destructor shuts down only an engine started here; one that was
      // already active stays up for its other users.
      started_ = true;
    }
    session_ = std::make_unique<TDataSession>(*DataEngine());
  }
  // Directories and session go first because they depend on the engine; own_, if set, is destroyed
  // after this body has run.
  ~EngineInUse() {
    session_->CloseAllDirectories();
    session_.reset();
    if (started_) DataEngine()->Shutdown();
  }
  EngineInUse(const EngineInUse&) = delete;
  EngineInUse& operator=(const EngineInUse&) = delete;
  // The reference may be used only while this object lives, since the destructor closes the
  // session's directories.
  TDataDirectory& Open(const std::string& folder) {
    return *session_->OpenDirectory("", folder, false, false, false);
  }

 private:
  // Stays null when the process already had an engine.
  std::unique_ptr<TStandaloneEngine> own_;
  bool started_ = false;
  std::unique_ptr<TDataSession> session_;
};

// Ends the path with one slash: "v1/Data" becomes "v1/Data/", and a path that has the slash is
// unchanged. An empty path stays empty, as a slash would turn it into the root folder.
std::string FolderPath(const std::string& folder) {
  return folder.empty() || folder.back() == '/' ? folder : folder + "/";
}

// Creates the table without rows. WriteTestTables opens it afterwards with a second cursor to fill
// it.
void CreateTable(TDataDirectory& directory, const TTestTable& table) {
  std::vector<FieldDescriptor> fields;
  for (const TTestField& f : table.Fields) {
    FieldDescriptor d;
    // Field numbers start at 1 and follow the list order: the size is taken before the push, so
    // the first field gets 0 + 1.
    d.FieldNumber = int16_t(fields.size() + 1);
    d.Name = f.Name;
    d.DataType = f.DataType;
    d.SubType = f.SubType;
    d.Size = f.Size;
    d.DefaultValue = f.DefaultValue;
    fields.push_back(d);
  }
  std::array<IndexDescriptor, kIndexSlotCount> indexes{};  // the default primary index
  TDataCursor cursor(directory, false);
  cursor.SetTableName(table.Name);
  cursor.Exclusive = true;
  cursor.ReadOnly = false;
  const TCharSet none{};
  // The field array goes in with both its count and its highest index, so the ten fields of
  // Holidays pass 10 and 9. The index array is bounded by its highest slot in the same way.
  cursor.CreateTable(0, 1, 0, false, "", "", 4096, 512, -1, nullptr, none, none, true,
                     int32_t(fields.size()), fields.data(), int32_t(fields.size()) - 1, 0,
                     indexes.data(), kIndexSlotCount - 1);
}

// Leaves the BLOB open on return; the caller frees it once the record has been appended.
// Truncating to 0 first makes the text written at offset 0 the whole content.
void WriteMemo(TDataCursor& cursor, TRecord& record, uint16_t field, const std::string& text) {
  int32_t size = 0;
  cursor.OpenBlob(field, record, 2, false, false, size, false);
  cursor.TruncateBlob(field, record, 0, false);
  cursor.WriteBlob(field, record, 0, text.data(), int32_t(text.size()), false);
}

// Opening reports the size, which sets the buffer length; the text is then cut to the bytes
// actually copied. Unlike WriteMemo, this frees the BLOB itself.
std::string ReadMemo(TDataCursor& cursor, TRecord& record, uint16_t field) {
  int32_t size = 0;
  cursor.OpenBlob(field, record, 1, false, false, size, false);
  std::string text(std::size_t(size), '\0');
  int32_t copied = 0;
  cursor.ReadBlob(field, record, 0, text.data(), size, copied, false);
  cursor.FreeBlob(field, record, false, false);
  text.resize(std::size_t(copied));
  return text;
}

// Being noreturn, it lets the callers go straight on to std::get, and the default case needs no
// break.
[[noreturn]] void Mismatch(const TTestTable& table, const TTestField& field) {
  throw std::invalid_argument("test table " + table.Name + ": value of the wrong kind for " +
                              field.Name);
}

// Here n is the zero-based position in table.Fields, while the engine counts from 1, so position 0
// is written as field 1.
void SetValue(TDataCursor& cursor, TRecord& record, const TTestTable& table, std::size_t n,
              const TTestValue& value) {
  const TTestField& field = table.Fields[n];
  const int32_t number = int32_t(n + 1);
  // Tested before the field type, so NULL is accepted for a field of any type.
  if (std::holds_alternative<std::monostate>(value)) {
    cursor.SetFieldValue(number, record, nullptr, false, false);
    return;
  }
  // Eight bytes hold the widest value encoded below, a double; text and memos do not go through
  // this buffer.
  uint8_t bytes[8]{};
  switch (field.DataType) {
    case kTypeString: {
      if (!std::holds_alternative<std::string>(value)) Mismatch(table, field);
      const std::string text = std::get<std::string>(value);
      // The pointer is passed without a length, whereas a memo passes its byte count.
      cursor.SetFieldValue(number, record, text.c_str(), false, false);
      return;
    }
    case kTypeBlob:
      if (!std::holds_alternative<std::string>(value)) Mismatch(table, field);
      // Returns without SetFieldValue, because the memo's content goes in through the BLOB calls.
      WriteMemo(cursor, record, uint16_t(number), std::get<std::string>(value));
      return;
    case kTypeInteger:
      if (!std::holds_alternative<int32_t>(value)) Mismatch(table, field);
      PutI32(bytes, std::get<int32_t>(value));
      break;
    case kTypeFloat:
      if (!std::holds_alternative<double>(value)) Mismatch(table, field);
      PutF64(bytes, std::get<double>(value));
      break;
    case kTypeBoolean:
      if (!std::holds_alternative<bool>(value)) Mismatch(table, field);
      // A Boolean takes two bytes, 1 or 0, and GetValue reads back any nonzero value as true.
      PutU16(bytes, std::get<bool>(value) ? 1 : 0);
      break;
    case kTypeDate:
      if (!std::holds_alternative<double>(value)) Mismatch(table, field);
      // Only the day number is stored, so a time of day in the value is lost: noon reads back as
      // midnight of the same day.
      PutI32(bytes, DateTimeToTimeStamp(std::get<double>(value)).Date);
      break;
    case kTypeTimestamp:
      if (!std::holds_alternative<double>(value)) Mismatch(table, field);
      // Date and time are stored together as one count of milliseconds in a double.
      PutF64(bytes, TimeStampToMSecs(DateTimeToTimeStamp(std::get<double>(value))));
      break;
    default:
      Mismatch(table, field);
  }
  cursor.SetFieldValue(number, record, bytes, false, false);
}

TTestValue GetValue(TDataCursor& cursor, TRecord& record, const FieldDescriptor& field) {
  const int32_t number = field.FieldNumber;
  if (field.DataType == kTypeBlob) {
    // A memo's NULL state is read from the first byte of its field in the record, so no BLOB is
    // opened for an empty one.
    if (record.Data[field.Offset] == 0) return std::monostate{};
    return ReadMemo(cursor, record, uint16_t(number));
  }
  // The extra 16 bytes give fixed-width values room even where the size is 0, and the zero fill
  // leaves an end mark after a string that fills its field: size 100 gives 116 bytes.
  std::vector<uint8_t> bytes(std::size_t(field.Size) + 16, 0);
  bool isNull = false;
  cursor.GetFieldValue(number, record, bytes.data(), isNull);
  if (isNull) return std::monostate{};
  switch (field.DataType) {
    case kTypeString:
      return std::string(reinterpret_cast<const char*>(bytes.data()));
    case kTypeInteger:
      return GetI32(bytes.data());
    case kTypeFloat:
      return GetF64(bytes.data());
    case kTypeBoolean:
      return GetU16(bytes.data()) != 0;
    case kTypeDate:
      // Undoes the shift made on writing: the stored count of days less kDateDelta is the day
      // number of a date-time value.
      return double(GetI32(bytes.data()) - kDateDelta);
    case kTypeTimestamp:
      return TimeStampToDateTime(MSecsToTimeStamp(GetF64(bytes.data())));
    default:
      // Reached only for a value that is not NULL, since a NULL has already returned whatever its
      // type.
      throw std::invalid_argument("test table reader: no form for field " + field.Name);
  }
}

}  // namespace

// Returns fresh descriptions with no rows on each call, so a test can change its copy freely.
// Field order matters, as CreateTable numbers the fields by position.
std::vector<TTestTable> V1Tables() {
  std::vector<TTestTable> tables;
  tables.push_back({"Departments",
                    {Integer("DepartmentID"), Text("DepartmentName", 100), Memo("DepartmentDesc")},
                    {}});
  tables.push_back({"Staffs",
                    {Integer("StaffID"), Text("StaffName", 100), Text("Gender", 10),
                     Integer("DepartmentID"), Date("EnrollmentDate"), Date("Birthday"),
                     Integer("StartYear"), Boolean("DefaultHoliday"), Boolean("WorkMon"),
                     Boolean("WorkTue"), Boolean("WorkWed"), Boolean("WorkThu"),
                     Boolean("WorkFri"), Boolean("WorkSat"), Boolean("WorkSun")},
                    {}});
  tables.push_back({"SystemInfos",
                    {Text("SystemInfoName", 50), Text("SystemInfoValue", 255),
                     Text("SystemInfoNotes", 255)},
                    {}});
  tables.push_back({"Vacations",
                    {Integer("VacationID"), Integer("StaffID"), Text("VacationType", 50),
                     Memo("VacationNotes"), Stamp("Start"), Stamp("End"), Float("Duration"),
                     Float("CountedWorkHours"), Float("CountedWorkDays")},
                    {}});
  tables.push_back({"VacationTypes", {Integer("VacationTypeID"), Text("VacationTypeName", 50)}, {}});
  tables.push_back({"WorkPeriods",
                    {Integer("WorkPeriodID"), Integer("StaffID"), Stamp("WorkPeriodStart"),
                     Stamp("WorkPeriodEnd")},
                    {}});
  tables.push_back({"Rules",
                    {Integer("RuleID"), Integer("StaffID"), Float("VacLimit"), Float("SicLimit"),
                     Integer("Year")},
                    {}});
  tables.push_back({"Holidays",
                    {Integer("HolidayID"), Text("HolidayName", 100), Date("HolidayDate"),
                     Integer("StaffID"), Text("HolidayCountry", 50), Boolean("GlobalHoliday")},
                    {}});
  for (TTestTable& table : tables) {
    // SystemInfos is the one table that does not get the four record-state fields.
    if (table.Name != "SystemInfos") AddRecordState(table.Fields);
  }
  // The per-staff limits follow the record-state fields, as a later addition would.
  TTestTable& staffs = TableNamed(tables, "Staffs");
  // Staffs has 15 fields of its own and 4 for the record state, so these two become fields 20 and
  // 21. Adding them before the loop above would change those numbers.
  staffs.Fields.push_back(Float("VacationLimit"));
  staffs.Fields.push_back(Float("SickLeaveLimit"));
  return tables;
}

// The reference points into the caller's vector and becomes invalid if that vector reallocates. An
// unknown name throws, so a misspelt table cannot pass unnoticed.
TTestTable& TableNamed(std::vector<TTestTable>& tables, std::string_view name) {
  for (TTestTable& table : tables) {
    if (table.Name == name) return table;
  }
  throw std::invalid_argument("no test table " + std::string(name));
}

// Later fields move up one number, and a name that is not there changes nothing. Rows that still
// mention the removed field make WriteTestTables throw.
void RemoveField(TTestTable& table, std::string_view field) {
  std::erase_if(table.Fields, [&](const TTestField& f) { return f.Name == field; });
}

// Writes each table in full before starting the next. An exception leaves the tables already
// written in the folder.
void WriteTestTables(const std::string& folder, const std::vector<TTestTable>& tables) {
  std::filesystem::create_directories(folder);
  EngineInUse engine;
  TDataDirectory& directory = engine.Open(FolderPath(folder));
  for (const TTestTable& table : tables) {
    CreateTable(directory, table);
    TDataCursor cursor(directory, false);
    cursor.SetTableName(table.Name);
    cursor.Exclusive = true;
    cursor.OpenCursor();
    for (const TTestRow& row : table.Rows) {
      std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
      // Starts every row from an initialised record, so a field the row does not name keeps its
      // initial state and takes nothing from the row before.
      cursor.InitRecord(*record);
      std::vector<uint16_t> memos;
      for (const auto& [name, value] : row) {
        std::size_t n = 0;
        while (n < table.Fields.size() && table.Fields[n].Name != name) ++n;
        // The search stops at the size of the list when no name matches; throwing here also keeps
        // SetValue from indexing past the end.
        if (n == table.Fields.size()) {
          throw std::invalid_argument("test table " + table.Name + " has no field " + name);
        }
        SetValue(cursor, *record, table, n, value);
        const bool memo = table.Fields[n].DataType == kTypeBlob;
        // Only a memo with a value was opened by SetValue, so a NULL one has nothing to free. The
        // numbers kept are the engine's, counted from 1.
        if (memo && !std::holds_alternative<std::monostate>(value)) memos.push_back(uint16_t(n + 1));
      }
      // The memo BLOBs are still open at this point and are freed only after the record has been
      // appended.
      cursor.AppendRecord(*record, false, true, false, false, false);
      // A cursor holds only so many BLOBs open at once.
      for (const uint16_t field : memos) cursor.FreeBlob(field, *record, false, false);
    }
    cursor.CloseCursor(false);
  }
}

std::vector<TTestField> ReadTestTableFields(const std::string& folder, const std::string& table) {
  EngineInUse engine;
  TDataCursor cursor(engine.Open(FolderPath(folder)), false);
  cursor.SetTableName(table);
  cursor.ReadOnly = true;
  cursor.OpenCursor();
  std::vector<TTestField> fields;
  // Runs from 1 up to and including the count, because fields are numbered from 1.
  for (uint16_t n = 1; n <= cursor.GetTableFieldCount(); ++n) {
    const FieldDescriptor& d = cursor.GetFieldDef(n);
    fields.push_back({d.Name, d.DataType, d.SubType, d.Size, d.DefaultValue});
  }
  cursor.CloseCursor(false);
  return fields;
}

std::vector<TTestIndex> ReadTestTableIndexes(const std::string& folder, const std::string& table) {
  EngineInUse engine;
  TDataCursor cursor(engine.Open(FolderPath(folder)), false);
  cursor.SetTableName(table);
  cursor.ReadOnly = true;
  cursor.OpenCursor();
  std::vector<TTestIndex> indexes;
  // The bound is inclusive: a count of 2 reads slots 0, 1 and 2, and slot 0 is read even when the
  // count is 0.
  for (int32_t slot = 0; slot <= cursor.GetIndexCount(); ++slot) {
    const IndexDescriptor& d = cursor.GetIndexDef(slot);
    TTestIndex index{slot, d.GetName(), "", d.GetUnique(), d.GetCaseInsensitive()};
    for (int i = 0; i < d.GetFieldCount(); ++i) {
      const int16_t number = d.GetFieldNumber(i);
      // Negative numbers stand for the record's own keys, which have no field definition to look
      // up. An index on StaffID and then -1 is reported as "StaffID;RecordID".
      std::string name = number == -1   ? "RecordID"
                         : number == -2 ? "RecordHash"
                                        : cursor.GetFieldDef(uint16_t(number)).Name;
      index.Fields += (i > 0 ? ";" : "") + name;
    }
    indexes.push_back(index);
  }
  cursor.CloseCursor(false);
  return indexes;
}

std::vector<TTestRow> ReadTestTableRows(const std::string& folder, const std::string& table) {
  EngineInUse engine;
  TDataCursor cursor(engine.Open(FolderPath(folder)), false);
  cursor.SetTableName(table);
  cursor.ReadOnly = true;
  cursor.OpenCursor();
  std::vector<TTestRow> rows;
  // One buffer serves all rows; GetValue returns values of its own, so reading the next record
  // does not disturb the rows collected.
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  cursor.SetToBegin();
  // Any nonzero result ends the loop, so an empty table gives an empty list.
  while (cursor.GetNextRecord(record.get()) == 0) {
    TTestRow row;
    for (uint16_t n = 1; n <= cursor.GetTableFieldCount(); ++n) {
      const FieldDescriptor& d = cursor.GetFieldDef(n);
      // NULL fields are entered too, so each row names every field of the table, even those left
      // out when it was written.
      row[d.Name] = GetValue(cursor, *record, d);
    }
    rows.push_back(std::move(row));
  }
  cursor.CloseCursor(false);
  return rows;
}

// The whole part is the day and the fraction the time, so 18:00 adds 0.75. An impossible date such
// as 30 February throws.
double TestDateTime(int year, int month, int day, int hour, int minute) {
  TDateTime date = 0;
  TDateTime time = 0;
  if (!TryEncodeDate(year, month, day, date) || !TryEncodeTime(hour, minute, 0, 0, time)) {
    throw std::invalid_argument("no such date or time");
  }
  return date + time;
}

// Keeps the kinds apart in a failure message: the text 7 gives '7', the integer gives 7 and the
// double gives 7.000000. The quotes also tell the text NULL from a missing value.
std::string ToText(const TTestValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(const std::string& text) const { return "'" + text + "'"; }
    std::string operator()(int32_t n) const { return std::to_string(n); }
    std::string operator()(double d) const { return std::to_string(d); }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace vizara::test
