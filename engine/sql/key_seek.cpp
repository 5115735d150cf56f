#include "engine/sql/key_seek.h"

#include <algorithm>
#include <cstring>

#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_value.h"
#include "engine/sql/data_query.h"
#include "engine/sql/key_value.h"

namespace vizara {

TKeySeek::TKeySeek(TDataQuery& query)
    : Query(query), Driver(query.GetDriverTable()), Image(query.RunRecords.Sought) {}

bool TKeySeek::Prepare() {
  // The planner chose the look-up when the query was prepared; a run that writes a
  // plan takes the filters, which the plan text shows.
  const TKeySeekPlan& plan = Query.Plan.KeySeek;
  if (!plan.Planned() || Query.GetWantPlan() || Driver == nullptr) return false;
  TExpToken& condition = *Query.Prepared.WhereCondition;
  TExpToken* column = plan.ColumnSide == 0 ? condition.Left.get() : condition.Right.get();
  TExpToken* value = plan.ColumnSide == 0 ? condition.Right.get() : condition.Left.get();
  if (column == nullptr || value == nullptr || value->Kind != kKindConstant) return false;
  TDataCursor& cursor = *Driver->Cursor;
  Query.EvaluateOverSource(value);
  if (value->IsNull != 0 || !expvalue::IsIntegerType(value->DataType)) return false;
  const int64_t number = expvalue::ReadIntegerValue(value->DataType, value->Value());
  TDataQuery::TRunRecords::Keep(Image, cursor);
  std::fill(Image->Data.begin(), Image->Data.end(), uint8_t(0));
  Misses = !PutKeyValue(cursor, plan.Field, column->DataType, number, *Image);
  Field = plan.Field;
  Slot = plan.Slot;
  // The cursor stays in this index between runs, as the next run wants it; the seek
  // places it.
  if (cursor.IndexSlot != static_cast<uint8_t>(plan.Slot)) {
    cursor.SwitchToIndex(static_cast<uint8_t>(plan.Slot), false);
  }
  return true;
}

bool TKeySeek::Read() {
  if (Misses) return false;
  TDataCursor& cursor = *Driver->Cursor;
  // The table has no filters, range or row condition here: the record goes straight
  // into the row, as a join's look-up takes it, without a position (a leaf copy and a
  // current record) that nothing reads.
  TRecord& row = *Driver->RecordBuffer;
  if (!cursor.ReadRecordByKey(*Image, row)) return false;
  if (TDataCursor::GetRecordState(row) != 0) return false;
  uint8_t read[9] = {};
  uint8_t sought[9] = {};
  bool readNull = true;
  bool soughtNull = true;
  cursor.GetTableFieldValue(Field, row, read, readNull);
  cursor.GetTableFieldValue(Field, *Image, sought, soughtNull);
  return !readNull && !soughtNull && std::memcmp(read, sought, sizeof read) == 0;
}

}  // namespace vizara
