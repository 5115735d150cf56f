// TResultRows: the per-row work on records of a canned result. A candidate row of the
// source tables becomes a result record (plain, calculated and aggregate columns, the
// hidden count and sum of AVG and STDDEV); a record is folded into its group's record;
// a finished group gets its averages, deviations and expressions over aggregates; and
// the running sums go through the groups in result order.
//
// Integer sums add with two's-complement wrapping of their 64-bit (or, for a 32-bit
// column, 32-bit) width, never through signed overflow.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/sql/column_copy.h"
#include "engine/sql/data_query.h"

namespace vizara {

// Converts a value (type, size and scale as given) in buffer, in place, to the type of
// the field it is stored in; False when it does not convert. A decimal value takes the
// field's scale even when both are decimals, so that equal values are stored alike
// (a value of another scale rounded half away from zero at the field's last place).
bool ConvertForField(uint8_t type, uint16_t size, uint8_t scale, const FieldDescriptor& field,
                     uint8_t* buffer);

class TResultRows {
 public:
  explicit TResultRows(TDataQuery& query);

  // Fills the record (initialised by the caller) from the current source rows.
  void BuildRow(TRecord& row);
  // Folds the row's aggregate values into the group's record.
  void AccumulateGroupRow(TRecord& row, TRecord& group);
  // AVG and STDDEV of a finished group.
  void FinishGroupRow(TRecord& group);
  void FillAggregateExpressions(TRecord& group);
  // The running sums of the groups in result order: call for each group in turn.
  void AddRunningSums(TRecord& group);
  // The lone COUNT(*) column of a single group answered by a record count.
  void StoreCount(TRecord& row, const TResultField& column, int32_t count);
  // Stores a value into a result field, converting it to the field's type.
  void StoreValue(TRecord& row, uint16_t number, const TColumnType& type, const TExpToken& value);

  static bool HasFinishingWork(const TDataQuery& query);

 private:
  struct TCell {
    bool IsNull = true;
    std::vector<uint8_t> Bytes;
  };
  TCell Read(TRecord& row, uint16_t number);
  // Reads into a cell whose bytes are kept from call to call.
  void ReadInto(TRecord& row, uint16_t number, TCell& cell);
  void Write(TRecord& row, uint16_t number, const TCell& cell);
  void StoreAggregateValue(TRecord& row, const TResultField& column, TExpToken& value);
  void WriteBlob(TRecord& row, uint16_t number, const TExpToken& value);

  // A column copied into every row, with its descriptors.
  struct TCopiedColumn {
    const TResultField* Column = nullptr;
    TSourceTable* Source = nullptr;
    TColumnCopy::TFields Fields;
  };
  // Whether every column of a row is copied (TColumnCopy): decided at the first row,
  // the copies then in Copies, in result order.
  bool CopiesWholeRow();
  void CopyWholeRow(TRecord& row);

  TDataQuery& Query;
  TDataCursor& Cursor;
  // The descriptors of each copied column (by result position), looked up at its first
  // row.
  std::vector<TColumnCopy::TFields> CopiedFields;
  enum class TWholeCopy : uint8_t { kUnknown, kYes, kNo };
  TWholeCopy WholeCopy = TWholeCopy::kUnknown;
  std::vector<TCopiedColumn> Copies;
  // The running sum of each RUNSUM column (by result position) while the groups go by.
  std::vector<TCell> Running;
  // Kept from value to value, so that a row costs no allocations.
  std::vector<uint8_t> Scratch;
  TCell ValueCell;
  TCell RunningCell;
  // The count of 1 that AVG and STDDEV store beside a row's value.
  TCell One;
  const TCell& OneCell();
};

}  // namespace vizara
