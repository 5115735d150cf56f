// Running statements in the SQL tests and reading their results as text: each row
// becomes "v1|v2|..." (NULL as "NULL"), visible columns only, in the cursor's order.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/query_statement.h"
#include "platform/bcd.h"
#include "platform/byte_codec.h"

namespace vizara::test {

// A whole-number setting of a campaign from the environment, or the fallback.
inline int Setting(const char* name, int fallback) {
  const char* text = std::getenv(name);
  // An unset variable and an empty one both give the fallback. Text that does not start with a
  // number gives 0, not the fallback, because atoi reports no failure.
  return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

// Descriptors and a value record for 32-bit integers, one per value, as a statement's
// parameters.
struct IntegerParams {
  // Lays the record out as one flag byte set to 1 followed by the value's four bytes,
  // little-endian. Offset is taken before the bytes are added, so it points at the flag byte: the
  // values 7 and 9 get offsets 0 and 5 in a record of 10 bytes.
  explicit IntegerParams(const std::vector<int32_t>& values) {
    for (const int32_t value : values) {
      FieldDescriptor descriptor;
      descriptor.DataType = kTypeInteger;
      descriptor.PhysicalSize = 4;
      descriptor.Offset = static_cast<uint16_t>(Record.size());
      Descriptors.push_back(descriptor);
      Record.push_back(1);
      Record.resize(Record.size() + 4);
      PutLE<int32_t>(Record.data() + Record.size() - 4, value);
    }
  }
  TStatementParams Params() const { return {Descriptors, Record, nullptr}; }
  std::vector<FieldDescriptor> Descriptors;
  std::vector<uint8_t> Record;
};

// Code stays 0 when the statement ran; Line and Column mean something only with an error. Cursor
// stays null for a statement without a result, so check it before reading rows.
struct RunResult {
  uint16_t Code = 0;
  std::string Message;
  int32_t Line = 0;
  int32_t Column = 0;
  bool Completed = false;
  TDataCursor* Cursor = nullptr;
};

// Prepare and Execute share one catch, so the result does not tell which of them failed. The
// statement runs with empty parameters, and exceptions of other types pass through to the caller.
inline RunResult RunStatement(TQueryStatement& statement, const std::string& text) {
  RunResult result;
  try {
    statement.Prepare(text);
    std::string plan;
    result.Completed = statement.Execute(result.Cursor, TStatementParams{}, false, plan);
  } catch (const EVIZARAEngineError& error) {
    result.Code = error.ErrorCode;
    result.Message = error.Context.Message;
    result.Line = error.Context.Line;
    result.Column = error.Context.Column;
  }
  return result;
}

inline std::string FieldText(TDataCursor& cursor, const FieldDescriptor& field, int32_t number,
                             TRecord& record) {
  if (field.DataType == kTypeBlob) {
    TExpToken token;
    token.FieldNumber = static_cast<int16_t>(number);
    bool isNull = false;
    // Only the null flag is wanted here, so no value buffer is passed; the bytes come from the
    // blob calls below.
    cursor.GetFieldValue(number, record, nullptr, isNull);
    if (isNull) return "NULL";
    int32_t size = 0;
    cursor.OpenBlob(static_cast<uint16_t>(number), record, 1, false, true, size, false);
    // The size is clamped so that a negative one cannot turn into a huge string. An empty blob
    // skips the read and gives empty text, which stays distinct from "NULL".
    std::string bytes(static_cast<std::size_t>(std::max(size, 0)), '\0');
    int32_t copied = 0;
    if (size > 0) cursor.ReadBlob(static_cast<uint16_t>(number), record, 0, bytes.data(), size, copied, false);
    cursor.FreeBlob(static_cast<uint16_t>(number), record, false, true);
    return bytes;
  }
  // At least 9 zeroed bytes: the 8-byte reads below stay inside the buffer even for a narrow
  // field, and the extra byte ends a string that fills its field. A size of 20 gives 21 bytes, a
  // size of 4 gives 9.
  std::vector<uint8_t> value(std::max<std::size_t>(field.PhysicalSize, 8) + 1, 0);
  bool isNull = false;
  cursor.GetFieldValue(number, record, value.data(), isNull);
  if (isNull) return "NULL";
  const uint8_t* v = value.data();
  char text[64];
  switch (field.DataType) {
    case kTypeString: return std::string(reinterpret_cast<const char*>(v));
    case kTypeBoolean: return GetU16(v) != 0 ? "TRUE" : "FALSE";
    case kTypeSmallInt: return std::to_string(GetI16(v));
    case kTypeWord: return std::to_string(GetU16(v));
    case kTypeDate:
    case kTypeTime:
    // Dates and times come out as their stored 32-bit number, not as calendar text.
    case kTypeInteger: return std::to_string(GetI32(v));
    case kTypeLargeInt: return std::to_string(GetI64(v));
    case kTypeFloat:
    case kTypeTimestamp:
      // Six significant digits, so 1234567.0 reads "1.23457e+06" and two timestamps that lie close
      // together can read the same.
      std::snprintf(text, sizeof text, "%.6g", GetF64(v));
      return text;
    case kTypeBCD:
      // The value arrives scaled by 10000, so 125000 reads "12.5000".
      std::snprintf(text, sizeof text, "%.4f", static_cast<double>(BCDValueToCurr(v)) / 10000.0);
      return text;
    default: return "?";
  }
}

// A row's visible columns, each as FieldText gives it, joined by "|".
inline std::string RowText(TDataCursor& cursor, TRecord& record) {
  std::string row;
  bool first = true;
  for (int32_t i = 1; i <= cursor.FieldCount; ++i) {
    const FieldDescriptor& field = cursor.GetFieldDefAt(i);
    // Hidden columns are skipped before the separator is written. The flag, not the column number,
    // decides on the "|", since column 1 may itself be hidden.
    if (field.Hidden != 0) continue;
    if (!first) row += "|";
    first = false;
    row += FieldText(cursor, field, i, record);
  }
  return row;
}

// The rows of the cursor from its beginning in its current order.
inline std::vector<std::string> ReadRows(TDataCursor& cursor) {
  std::vector<std::string> rows;
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  // One record buffer serves the whole loop, so each row must become text before the next fetch
  // overwrites it. Any nonzero return ends the list.
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.get()) == 0) rows.push_back(RowText(cursor, *record));
  return rows;
}

// Skips hidden columns as RowText does, so the names line up with the values of a row.
inline std::vector<std::string> ColumnNames(TDataCursor& cursor) {
  std::vector<std::string> names;
  for (int32_t i = 1; i <= cursor.FieldCount; ++i) {
    const FieldDescriptor& field = cursor.GetFieldDefAt(i);
    if (field.Hidden == 0) names.push_back(field.Name);
  }
  return names;
}

}  // namespace vizara::test
