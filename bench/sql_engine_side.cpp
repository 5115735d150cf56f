// The engine side of the SQL benchmark: every statement through a statement handle of
// a local session (prepared once, executed with a parameter record), every result read
// to its end through the cursor the handle gives back.
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/sql_bench.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/query_statement.h"
#include "platform/byte_codec.h"

namespace vizara::bench {

namespace {

// The first visible column of the cursor's record as a number (0 for other types).
double FirstValue(TDataCursor& cursor, TRecord& record) {
  for (int32_t i = 1; i <= cursor.FieldCount; ++i) {
    const FieldDescriptor& field = cursor.GetFieldDefAt(i);
    if (field.Hidden != 0) continue;
    uint8_t value[512] = {};
    if (field.PhysicalSize > sizeof(value) || field.DataType == kTypeBlob) return 0;
    bool isNull = false;
    cursor.GetFieldValue(i, record, value, isNull);
    if (isNull) return 0;
    switch (field.DataType) {
      case kTypeSmallInt: return GetI16(value);
      case kTypeWord: return GetU16(value);
      case kTypeDate:
      case kTypeTime:
      case kTypeInteger: return GetI32(value);
      case kTypeLargeInt: return double(GetI64(value));
      case kTypeFloat: return GetF64(value);
      default: return 0;
    }
  }
  return 0;
}

class EngineSide : public SqlSide {
 public:
  explicit EngineSide(TDataDirectory& directory) : Directory(directory) {}
  bool EngineDialect() const override { return true; }

  SqlOutcome Exec(const std::string& text, bool live) override {
    TQueryStatement statement(Directory);
    statement.RequestLive = live;
    statement.Prepare(text);
    TReading reading;
    return Execute(statement, {}, reading);
  }

  int Prepare(const std::string& text, bool live) override {
    Statements.push_back(std::make_unique<THandle>(Directory));
    Statements.back()->Statement.RequestLive = live;
    Statements.back()->Statement.Prepare(text);
    return int(Statements.size()) - 1;
  }

  void Release() override { Statements.clear(); }

  bool CopyTable(const std::string& table, const std::string& copy) override {
    TDataCursor cursor(Directory, false);
    cursor.SetTableName(table);
    cursor.OpenCursor();
    cursor.CopyTable("", copy, true, false);
    cursor.CloseCursor(false);
    return true;
  }

  SqlOutcome Run(int handle, const std::vector<SqlValue>& values) override {
    THandle& prepared = *Statements[std::size_t(handle)];
    return Execute(prepared.Statement, values, prepared.Reading);
  }

 private:
  // The record a result is read into, kept with its prepared statement from run to run
  // as a program keeps its buffers: made again only for another result cursor.
  struct TReading {
    const TDataCursor* Cursor = nullptr;
    std::unique_ptr<TRecord> Record;
  };
  struct THandle {
    explicit THandle(TDataDirectory& directory) : Statement(directory) {}
    TQueryStatement Statement;
    TReading Reading;
  };

  SqlOutcome Execute(TQueryStatement& statement, const std::vector<SqlValue>& values,
                     TReading& reading) {
    // The descriptors are kept from run to run and only their type, size and place are
    // set, as a program that binds values to a prepared statement keeps its parameter
    // layout: making seven descriptors (each with its strings) per row cost more than
    // a prepared insert's own work on the engine's side.
    Descriptors.resize(values.size());
    Record.clear();
    for (std::size_t i = 0; i < values.size(); ++i) {
      const SqlValue& value = values[i];
      FieldDescriptor& descriptor = Descriptors[i];
      descriptor.Offset = uint16_t(Record.size());
      Record.push_back(1);
      if (const int32_t* integer = std::get_if<int32_t>(&value)) {
        descriptor.DataType = kTypeInteger;
        descriptor.PhysicalSize = 4;
        Record.resize(Record.size() + 4);
        PutLE<int32_t>(Record.data() + Record.size() - 4, *integer);
      } else if (const double* number = std::get_if<double>(&value)) {
        descriptor.DataType = kTypeFloat;
        descriptor.PhysicalSize = 8;
        Record.resize(Record.size() + 8);
        std::memcpy(Record.data() + Record.size() - 8, number, 8);
      } else {
        const std::string& text = std::get<std::string>(value);
        descriptor.DataType = kTypeString;
        descriptor.PhysicalSize = uint16_t(text.size() + 1);
        Record.insert(Record.end(), text.begin(), text.end());
        Record.push_back(0);
      }
    }
    TDataCursor* cursor = nullptr;
    std::string plan;
    statement.Execute(cursor, TStatementParams{Descriptors, Record, nullptr}, false, plan);
    SqlOutcome outcome;
    if (cursor == nullptr) {
      outcome.Rows = statement.RowsAffected;
      return outcome;
    }
    if (reading.Cursor != cursor || reading.Record == nullptr) {
      reading.Record = cursor->MakeRecordBuffer();
      reading.Cursor = cursor;
    }
    TRecord* record = reading.Record.get();
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record) == 0) {
      if (outcome.Rows == 0) outcome.First = FirstValue(*cursor, *record);
      ++outcome.Rows;
    }
    return outcome;
  }

  TDataDirectory& Directory;
  std::vector<std::unique_ptr<THandle>> Statements;
  std::vector<FieldDescriptor> Descriptors;
  std::vector<uint8_t> Record;
};

std::string Describe(const std::exception& error) {
  if (const auto* engine = dynamic_cast<const EVIZARAEngineError*>(&error)) {
    return "engine error " + std::to_string(engine->ErrorCode) + ": " + error.what() + " " +
           engine->Context.Message;
  }
  return error.what();
}

}  // namespace

SuiteResult RunSqlEngine(const SqlPlan& plan, const std::string& folder) {
  SuiteResult result;
  result.StartRssKB = PeakRssKB();
  try {
    TStandaloneEngine standalone;
    standalone->MaxTableDataBufferSize = kSqlDataBufferBytes;
    standalone->MaxTableIndexBufferSize = kSqlIndexBufferBytes;
    standalone->MaxTableDataBufferCount = kSqlBufferCount;
    standalone->MaxTableIndexBufferCount = kSqlBufferCount;
    standalone->Startup("vizara.lck");
    try {
      TDataSession session(*DataEngine());
      TDataDirectory* directory = session.OpenDirectory("", folder, false, false, false);
      {
        EngineSide side(*directory);
        RunSqlWorkloads(plan, side, result);
      }
      session.CloseAllDirectories();
    } catch (const std::exception& error) {
      result.Error = Describe(error);
    }
    standalone->Shutdown();
  } catch (const std::exception& error) {
    if (result.Error.empty()) result.Error = Describe(error);
  }
  result.PeakRssKB = PeakRssKB();
  result.LaterPeakRssKB = RecentPeakRssKB();
  return result;
}

}  // namespace vizara::bench
