// The test of x [NOT] IN (SELECT ...): the sub-query ran once into a result of its
// own, and each test puts a filter "column = value" on that result (built on the first
// test, its value set again on each later one), so the index over the result's one
// column answers it. A NULL value is in no result.
#include <algorithm>

#include "engine/core/data_types.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_render.h"
#include "engine/sql/data_query.h"
#include "engine/sql/plan_writer.h"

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
    // The tested value, typed as the result column and set again for each test.
    auto constant = std::make_unique<TExpToken>();
    constant->Kind = kKindConstant;
    constant->DataType = column->DataType;
    constant->SubType = column->SubType;
    constant->Scale = column->Scale;
    constant->SetDataSize(column->DataSize);
    constant->IsNull = 1;
    auto equal = std::make_unique<TExpToken>();
    equal->Kind = kKindBinary;
    equal->Code = kCodeEqual;
    equal->DataType = kTypeBoolean;
    column->Parent = equal.get();
    constant->Parent = equal.get();
    TExpToken* slot = constant.get();
    equal->Left = std::move(column);
    equal->Right = std::move(constant);
    auto source = std::make_unique<TExpToken>();
    source->Kind = kKindConstant;
    SubQueryValue = source.get();
    SubQueryFilter = cursor.AddFilter(nullptr, nullptr, equal.release(), true, nullptr, false,
                                      GetWantPlan(), false, false);
    SubQueryFilter->OuterValues.push_back({slot, std::move(source)});
    cursor.ActivateFilter(SubQueryFilter);
    if (GetWantPlan()) WriteSubQueryPlan(inToken);
  }
  SubQueryValue->SetBufferSize(std::max(value->ValueCapacity(), TExpToken::kMinBufferSize));
  SubQueryValue->AssignValue(*value);
  TDataQuery* outer = ParentQuery != nullptr ? ParentQuery : this;
  cursor.RefreshFilterValues(
      SubQueryFilter, nullptr, outer,
      [outer](IExpressionOwner*, void*, TExpToken& column) { outer->ReadSourceColumnValue(column); },
      static_cast<LocaleId>(outer->LocaleID));
  SubQueryMatches = cursor.GetRecordCount();
}

void TDataQuery::WriteSubQueryPlan(const TExpToken& inToken) {
  TPlanWriter plan(*this);
  plan.Section("Sub-Query Execution");
  const TFilter& filter = *SubQueryFilter;
  const int64_t cost = filter.Expression != nullptr ? filter.Expression->EstimatedCost : 0;
  plan.Condition(&inToken, std::string(filter.Rewritten ? "has been rewritten and is " : "is ") +
                               TPlanWriter::LevelWord(filter.OptimizeLevel) +
                               " and is estimated to cost " + std::to_string(cost) +
                               " bytes per candidate row");
}

}  // namespace vizara
