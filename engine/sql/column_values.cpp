// How expressions of a statement read their columns: a column bound to a source table
// reads that table's current row through the table's cursor; a column of the result
// reads a record of the result table. A column bound to nothing reads NULL.
#include <cstring>

#include "engine/core/data_file.h"
#include "engine/core/data_types.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_evaluator.h"
#include "engine/sql/data_query.h"

namespace vizara {

namespace {

void SetColumnNull(TExpToken& column) {
  column.IsNull = 1;
  SetNullValue(column);
}

bool IsTrue(const TExpToken& value) {
  return value.IsNull == 0 && value.DataType == kTypeBoolean && value.Value()[0] != 0;
}

}  // namespace

void TDataQuery::ReadSourceColumnValue(TExpToken& column) {
  auto* table = dynamic_cast<TSourceTable*>(column.SourceTable);
  if (table == nullptr || table->Cursor == nullptr || table->RecordBuffer == nullptr ||
      column.FieldNumber == 0) {
    SetColumnNull(column);
    return;
  }
  table->Cursor->LoadColumnValue(*table->RecordBuffer, column);
}

void TDataQuery::ReadResultColumnValue(TRecord& record, TExpToken& column) {
  if (ResultCursor == nullptr || column.FieldNumber == 0) {
    SetColumnNull(column);
    return;
  }
  ResultCursor->LoadColumnValue(record, column);
}

void TDataQuery::EvaluateOverSource(TExpToken* tree) {
  EvaluateExpression(
      tree, nullptr, this,
      [this](IExpressionOwner*, void*, TExpToken& column) { ReadSourceColumnValue(column); },
      static_cast<LocaleId>(LocaleID));
}

void TDataQuery::EvaluateOverResult(TExpToken* tree, TRecord& record) {
  EvaluateExpression(
      tree, &record, this,
      [this](IExpressionOwner*, void* row, TExpToken& column) {
        ReadResultColumnValue(*static_cast<TRecord*>(row), column);
      },
      static_cast<LocaleId>(LocaleID));
}

bool TDataQuery::SourceConditionHolds(TExpToken* condition) {
  if (condition == nullptr) return true;
  EvaluateOverSource(condition);
  return IsTrue(*condition);
}

bool TDataQuery::ResultConditionHolds(TExpToken* condition, TRecord& record) {
  if (condition == nullptr) return true;
  EvaluateOverResult(condition, record);
  return IsTrue(*condition);
}

}  // namespace vizara
