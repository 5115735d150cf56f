#include "engine/sql/live_key_filter.h"

#include <algorithm>
#include <cstdint>

#include "engine/core/data_types.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_prepare.h"
#include "engine/expr/exp_value.h"
#include "engine/sql/data_query.h"
#include "engine/sql/key_value.h"

namespace vizara {

TLiveKeyFilter::~TLiveKeyFilter() = default;

TDataCursor& TLiveKeyFilter::Cursor() const { return *Query.GetDriverTable()->Cursor; }

bool TLiveKeyFilter::Serves() const {
  const TKeySeekPlan& plan = Query.Plan.KeySeek;
  if (!plan.Planned() || plan.ColumnSide != 0 || !Query.Prepared.LiveResult ||
      Query.GetWantPlan() || Query.Prepared.WhereCondition == nullptr) {
    return false;
  }
  // A comparison with flags beyond the operator is prepared otherwise.
  const TExpToken& condition = *Query.Prepared.WhereCondition;
  if (condition.Kind != kKindBinary || condition.Code != kCodeEqual) return false;
  const TDataCursor& cursor = Cursor();
  return !cursor.RemoteSession && !cursor.RangeActive &&
         cursor.IndexSlot == static_cast<uint8_t>(plan.Slot);
}

bool TLiveKeyFilter::Kept() const {
  if (Filter == nullptr) return false;
  const auto& filters = Cursor().Filters;
  // The mark tells the filter from one that came to the same address since.
  return filters.size() == 1 && filters.front().get() == Filter &&
         filters.front()->CallbackData == this;
}

bool TLiveKeyFilter::Place() {
  TDataCursor& cursor = Cursor();
  TExpToken& condition = *Query.Prepared.WhereCondition;
  TExpToken* column = condition.Left.get();
  TExpToken* value = condition.Right.get();
  const auto locale = static_cast<LocaleId>(Query.Prepared.Options.LocaleID);
  const TColumnCallback columns = [this](IExpressionOwner*, void*, TExpToken& source) {
    Query.ReadSourceColumnValue(source);
  };
  auto giveUp = [&] {
    if (Kept()) cursor.FreeAllFilters();
    Filter = nullptr;
    return false;
  };
  if (column == nullptr || value == nullptr || value->Kind != kKindConstant) return giveUp();
  // The constant as preparation folds it against the column: a value of the column's
  // own type as it is, another one converted where that keeps it. Only a value of the
  // column's type names its key exactly; a NULL, a fraction or a text is left to the
  // general filter and its evaluation.
  Query.EvaluateOverSource(value);
  std::unique_ptr<TExpToken> folded;
  if (value->DataType != column->DataType) {
    folded = EvaluateToConstant(*column, *value, nullptr, &Query, columns, locale);
  }
  const TExpToken& constant = folded != nullptr ? *folded : *value;
  if (constant.IsNull != 0 || constant.DataType != column->DataType ||
      !expvalue::IsIntegerType(column->DataType)) {
    return giveUp();
  }
  if (!Kept()) {
    Filter = nullptr;
    std::unique_ptr<TExpToken> prepared =
        PrepareExpression(&condition, &Query, columns, locale, false, false);
    if (prepared == nullptr) Query.RaiseExecutionError("Internal error: table filter error");
    Filter = cursor.AddFilter(nullptr, nullptr, prepared.release(), true, nullptr, false, false,
                              false, false);
    Filter->CallbackData = this;
  }
  TExpToken& root = *Filter->Expression;
  if (root.Kind != kKindBinary || root.Right == nullptr || root.Right->Kind != kKindConstant) {
    return giveUp();
  }
  TExpToken& placed = *root.Right;
  placed.AssignValue(constant);
  placed.Text = constant.Text;
  if (Image == nullptr || Image->Data.size() != std::size_t(cursor.RecordSize)) {
    Image = cursor.MakeRecordBuffer();
    std::fill(Image->Data.begin(), Image->Data.end(), uint8_t(0));
  }
  const TExpToken& key = *root.Right;
  PutKeyValue(cursor, Query.Plan.KeySeek.Field, column->DataType,
              expvalue::ReadIntegerValue(key.DataType, key.Value()), *Image);
  cursor.ActivateFilterByKey(*Filter, Image.get());
  return true;
}

}  // namespace vizara
