// The test of x [NOT] IN (SELECT ...): the sub-query ran once into a result of its
// own, and each test puts a filter "column = value" on that result (built on the first
// test, its value set again on each later one), so the index over the result's one
// column answers it. A NULL value is in no result.
#include <algorithm>

#include "engine/core/data_types.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/data_query.h"

namespace vizara {

void TDataQuery::FilterSubQuery(TExpToken& inToken) {
  SubQueryMatches = 0;
  const TExpToken* value = inToken.GetArgument(0);
  if (value == nullptr || value->IsNull != 0 || ResultCursor == nullptr || ResultFields.empty()) {
    return;
  }
  TDataCursor& cursor = *ResultCursor;
  if (SubQueryFilter == nullptr) {
    const TResultField& only = *ResultFields.front();
    auto column = std::make_unique<TExpToken>();
    column->Kind = kKindColumn;
    column->Owner = &cursor;
    column->FieldNumber = static_cast<int16_t>(only.ResultNumber);
    column->Name = only.ResultName;
    column->DataType = only.ResultType.DataType;
    column->SubType = only.ResultType.SubType;
    column->SetDataSize(std::max<int32_t>(only.ResultType.Size, 1));
    column->Scale = only.ResultType.Scale;
    auto constant = std::make_unique<TExpToken>();
    constant->Kind = kKindConstant;
    auto equal = std::make_unique<TExpToken>();
    equal->Kind = kKindBinary;
    equal->Code = kCodeEqual;
    equal->DataType = kTypeBoolean;
    column->Parent = equal.get();
    constant->Parent = equal.get();
    SubQueryValue = constant.get();
    equal->Left = std::move(column);
    equal->Right = std::move(constant);
    SubQueryValue->AssignValue(*value);
    SubQueryFilter = cursor.AddFilter(nullptr, nullptr, equal.release(), true, nullptr, false,
                                      false, false, false);
    cursor.ActivateFilter(SubQueryFilter);
  } else {
    SubQueryValue->AssignValue(*value);
    cursor.RefreshFilterValues(
        SubQueryFilter, nullptr, this,
        [this](IExpressionOwner*, void* record, TExpToken& column) {
          ReadResultColumnValue(*static_cast<TRecord*>(record), column);
        },
        static_cast<LocaleId>(LocaleID));
  }
  SubQueryMatches = cursor.GetRecordCount();
}

}  // namespace vizara
