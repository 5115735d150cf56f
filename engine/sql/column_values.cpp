// How expressions of a statement read their columns: a column bound to a source table
// reads that table's current row through the table's cursor; a column of the result
// reads a record of the result table. A column bound to nothing reads NULL.
#include <cstring>

#include "engine/core/data_file.h"
#include "engine/core/data_types.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_evaluator.h"
#include "engine/expr/exp_program.h"
#include "engine/sql/data_query.h"

namespace vizara {

namespace {

void SetColumnNull(TExpToken& column) {
  column.IsNull = 1;
  SetNullValue(column);
}

// The column's value matters only as NULL or not: the argument of COUNT, or a side of
// IS [NOT] NULL.
bool OnlyNullStateNeeded(const TExpToken& column) {
  const TExpToken* parent = column.Parent;
  if (parent == nullptr) return false;
  if (parent->Kind == kKindFunction && parent->Code == kCodeCount) return true;
  if (parent->Kind != kKindBinary ||
      (parent->Code != kCodeEqual && parent->Code != kCodeNotEqual)) {
    return false;
  }
  const TExpToken* other = parent->Left.get() == &column ? parent->Right.get() : parent->Left.get();
  return other != nullptr && other->Kind == kKindConstant && other->IsNull != 0;
}

bool IsTrue(const TExpToken& value) {
  return value.IsNull == 0 && value.DataType == kTypeBoolean && value.Value()[0] != 0;
}

// The source table of the statement that the column is bound to, or nullptr. The
// statement's few tables are compared first: a cast through the class hierarchy cost
// more than the rest of the read of a column, on every row.
TSourceTable* SourceTableOf(const TDataQuery& query, const TExpToken& column) {
  const ISourceTable* bound = column.SourceTable;
  if (bound == nullptr) return nullptr;
  for (const auto& table : query.Prepared.SourceTables) {
    if (static_cast<const ISourceTable*>(table.get()) == bound) return table.get();
  }
  return dynamic_cast<TSourceTable*>(column.SourceTable);
}

// The current rows of the statement's source tables, as the program of a run's row
// condition reads their columns in place: the fields whose bytes the source column
// read copies unchanged. A table standing in a row of NULLs, or without a row, has no
// image: its columns are read as ReadSourceColumnValue reads them.
class TSourceImages final : public IColumnImages {
 public:
  explicit TSourceImages(const TDataQuery& query) : Query(query) {}

  bool PlaceColumn(TExpToken& column, TColumnPlace& place) override {
    const TSourceTable* table = SourceTableOf(Query, column);
    if (table == nullptr || table->Cursor == nullptr || column.FieldNumber < 1) return false;
    const FieldDescriptor* field = table->Cursor->GetTableFieldDef(column.FieldNumber);
    if (field == nullptr || field->DataType != column.DataType ||
        !ReadsInPlace(field->DataType, field->PhysicalSize)) {
      return false;
    }
    for (std::size_t i = 0; i < Query.Prepared.SourceTables.size(); ++i) {
      if (Query.Prepared.SourceTables[i].get() != table) continue;
      place.Source = static_cast<int32_t>(i);
      place.Offset = field->Offset;
      place.Size = field->PhysicalSize;
      return true;
    }
    return false;
  }

  TRecordImage SourceImage(int32_t source) override {
    const TSourceTable& table = *Query.Prepared.SourceTables[static_cast<std::size_t>(source)];
    if (table.Cursor == nullptr || table.RecordBuffer == nullptr || table.NullRow) return {};
    return {table.RecordBuffer->Data.data(), table.RecordBuffer->Data.size()};
  }

 private:
  const TDataQuery& Query;
};

}  // namespace

void TDataQuery::ReadSourceColumnValue(TExpToken& column) {
  TSourceTable* table = SourceTableOf(*this, column);
  if (table == nullptr || table->Cursor == nullptr || table->RecordBuffer == nullptr ||
      column.FieldNumber == 0 || table->NullRow) {
    SetColumnNull(column);
    return;
  }
  if (column.DataType == kTypeBlob && OnlyNullStateNeeded(column)) {
    // A BLOB is not read whole for a question its reference answers.
    bool isNull = true;
    table->Cursor->GetTableFieldValue(column.FieldNumber, *table->RecordBuffer, nullptr, isNull);
    column.SetDataSize(1);
    column.Value()[0] = 0;
    column.IsNull = isNull ? 1 : 0;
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
      static_cast<LocaleId>(Prepared.Options.LocaleID));
}

void TDataQuery::EvaluateOverResult(TExpToken* tree, TRecord& record) {
  EvaluateExpression(
      tree, &record, this,
      [this](IExpressionOwner*, void* row, TExpToken& column) {
        ReadResultColumnValue(*static_cast<TRecord*>(row), column);
      },
      static_cast<LocaleId>(Prepared.Options.LocaleID));
}

namespace {

// The program a run evaluates the tree with over the source rows, or nullptr when the
// tree is walked.
TExpressionProgram* SourceProgram(TDataQuery& query, TExpToken* tree, TSourceImages& images) {
  if (TRunPrograms::Off) return nullptr;
  if (tree == query.Run.PostJoinCondition.get()) {
    // The run's own tree: its program goes with it when it is placed anew.
    if (tree->Program == nullptr) {
      tree->Program = std::make_unique<TExpressionProgram>(*tree, &images);
    }
    return tree->Program.get();
  }
  if (query.Run.Programs == nullptr) query.Run.Programs = std::make_unique<TRunPrograms>();
  return query.Run.Programs->Of(*tree, images);
}

void EvaluateThrough(TDataQuery& query, TExpToken* tree, TExpressionProgram* program,
                     TSourceImages& images) {
  if (program == nullptr) {
    query.EvaluateOverSource(tree);
    return;
  }
  if (program->EvaluateInPlace(&images)) return;
  program->Evaluate(
      &images, nullptr, &query,
      [&query](IExpressionOwner*, void*, TExpToken& column) {
        query.ReadSourceColumnValue(column);
      },
      static_cast<LocaleId>(query.Prepared.Options.LocaleID));
}

}  // namespace

void TDataQuery::EvaluateOverSourceRows(TExpToken* tree) {
  TSourceImages images(*this);
  EvaluateThrough(*this, tree, SourceProgram(*this, tree, images), images);
}

bool TDataQuery::SourceConditionHolds(TExpToken* condition) {
  if (condition == nullptr) return true;
  // Every condition on the source rows is one of the statement's trees or the run's
  // row condition, tested on every candidate row. Only its answer is wanted: a
  // comparison of whole numbers gives it without going through the root's token.
  TSourceImages images(*this);
  TExpressionProgram* program = SourceProgram(*this, condition, images);
  bool truth = false;
  const auto locale = static_cast<LocaleId>(Prepared.Options.LocaleID);
  if (program != nullptr && program->TestInPlace(&images, locale, truth)) {
    return truth && condition->DataType == kTypeBoolean;
  }
  EvaluateThrough(*this, condition, program, images);
  return IsTrue(*condition);
}

bool TDataQuery::ResultConditionHolds(TExpToken* condition, TRecord& record) {
  if (condition == nullptr) return true;
  EvaluateOverResult(condition, record);
  return IsTrue(*condition);
}

}  // namespace vizara
