// The test of x [NOT] IN (SELECT ...): the sub-query ran once into a result of its
// own. When the result's one column is of integers and the tested value an integer or
// a float, the first test of a run reads the column's values into a sorted list held
// in memory and each test looks its value up there. Otherwise (or when the result is
// too big to hold) each test puts a filter "column = value" on that result (built on
// the first test, its value set again on each later one), so the index over the
// result's one column answers it. Under the dialect's equality NULL equals NULL: a NULL value is in a
// result that holds a NULL, as it is in a list that holds one.
#include <algorithm>
#include <cmath>

#include "engine/core/data_types.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_render.h"
#include "engine/expr/exp_value.h"
#include "engine/sql/data_query.h"
#include "engine/sql/plan_writer.h"
#include "platform/byte_codec.h"

namespace vizara {

namespace {

// Values a result may hold in memory for its tests (8 bytes each).
constexpr std::size_t kMaxHeldValues = std::size_t{4} << 20;

// The non-NULL values of an integer field of every row of the cursor, sorted and
// without repeats, and whether a row holds NULL; False when there are more than may
// be held.
bool ReadIntegerValues(TDataCursor& cursor, int32_t field, uint8_t type,
                       std::vector<int64_t>& values, bool& holdsNull) {
  values.clear();
  holdsNull = false;
  const int64_t count = cursor.GetRecordCount();
  if (count < 0 || static_cast<uint64_t>(count) > kMaxHeldValues) return false;
  values.reserve(static_cast<std::size_t>(count));
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  cursor.SetToBegin();
  for (;;) {
    const uint16_t code = cursor.GetNextRecord(record.get());
    if (code == VIZARA_EOF) break;
    if (code != 0) cursor.CheckError(code, "");
    if (TDataCursor::GetRecordState(*record) != 0) continue;
    alignas(8) uint8_t bytes[8] = {};
    bool isNull = false;
    cursor.GetFieldValue(field, *record, bytes, isNull);
    if (isNull) {
      holdsNull = true;
      continue;
    }
    if (values.size() == kMaxHeldValues) {
      values.clear();
      values.shrink_to_fit();
      return false;
    }
    values.push_back(expvalue::ReadIntegerValue(type, bytes));
  }
  cursor.SetToBegin();
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return true;
}

// Sorted values whose span is at most this many bits per value (plus a small floor)
// are also held as a bit set, which answers a test without a search.
constexpr uint64_t kBitsPerValue = 64;
constexpr uint64_t kMinBits = uint64_t{1} << 16;

void MakeValueBits(const std::vector<int64_t>& values, std::vector<uint64_t>& bits,
                   int64_t& lowest) {
  bits.clear();
  lowest = 0;
  if (values.empty()) return;
  // The span in unsigned arithmetic: the values may cover the whole 64-bit range.
  const uint64_t span =
      static_cast<uint64_t>(values.back()) - static_cast<uint64_t>(values.front());
  if (span >= std::max<uint64_t>(kMinBits, values.size() * kBitsPerValue)) return;
  lowest = values.front();
  bits.assign(static_cast<std::size_t>(span / 64 + 1), 0);
  for (const int64_t value : values) {
    const uint64_t at = static_cast<uint64_t>(value) - static_cast<uint64_t>(lowest);
    bits[static_cast<std::size_t>(at / 64)] |= uint64_t{1} << (at % 64);
  }
}

bool HoldsValue(const std::vector<int64_t>& values, const std::vector<uint64_t>& bits,
                int64_t lowest, int64_t key) {
  if (bits.empty()) return std::binary_search(values.begin(), values.end(), key);
  const uint64_t at = static_cast<uint64_t>(key) - static_cast<uint64_t>(lowest);
  if (at / 64 >= bits.size()) return false;
  return ((bits[static_cast<std::size_t>(at / 64)] >> (at % 64)) & 1) != 0;
}

}  // namespace

void TDataQuery::FilterSubQuery(TExpToken& inToken) {
  Run.SubQueryMatches = 0;
  const TExpToken* value = inToken.GetArgument(0);
  if (value == nullptr || ResultCursor == nullptr || Prepared.ResultFields.empty()) return;
  TDataCursor& cursor = *ResultCursor;
  ReadSubQueryValues();
  if (Run.SubQueryValuesHeld && value->IsNull != 0) {
    if (!Run.SubQueryPlanWritten && GetWantPlan()) WriteSubQueryPlan(inToken);
    Run.SubQueryMatches = Run.SubQueryHoldsNull ? 1 : 0;
    return;
  }
  if (Run.SubQueryValuesHeld && expvalue::IsIntegerType(value->DataType)) {
    if (!Run.SubQueryPlanWritten && GetWantPlan()) WriteSubQueryPlan(inToken);
    const int64_t key = expvalue::ReadIntegerValue(value->DataType, value->Value());
    Run.SubQueryMatches =
        HoldsValue(Run.SubQueryValues, Run.SubQueryBits, Run.SubQueryLowest, key) ? 1 : 0;
    return;
  }
  // A float equals a whole number (compared as floats) only when it is whole itself.
  // Below 2^53 every whole number is a float of its own, so the held values answer
  // exactly; a float -0 is the whole number 0.
  if (Run.SubQueryValuesHeld && value->DataType == kTypeFloat &&
      std::fabs(GetF64(value->Value())) < 9007199254740992.0) {
    if (!Run.SubQueryPlanWritten && GetWantPlan()) WriteSubQueryPlan(inToken);
    const double number = GetF64(value->Value());
    Run.SubQueryMatches = std::trunc(number) == number &&
                                  HoldsValue(Run.SubQueryValues, Run.SubQueryBits,
                                             Run.SubQueryLowest, static_cast<int64_t>(number))
                              ? 1
                              : 0;
    return;
  }
  if (Run.SubQueryFilter == nullptr) {
    const TResultField& only = *Prepared.ResultFields.front();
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
    Run.SubQueryValue = source.get();
    Run.SubQueryFilter = cursor.AddFilter(nullptr, nullptr, equal.release(), true, nullptr, false,
                                      GetWantPlan(), false, false);
    Run.SubQueryFilter->OuterValues.push_back({slot, std::move(source)});
    cursor.ActivateFilter(Run.SubQueryFilter);
  }
  Run.SubQueryValue->SetBufferSize(std::max(value->ValueCapacity(), TExpToken::kMinBufferSize));
  Run.SubQueryValue->AssignValue(*value);
  TDataQuery* outer = Outer != nullptr ? Outer : this;
  cursor.RefreshFilterValues(
      Run.SubQueryFilter, nullptr, outer,
      [outer](IExpressionOwner*, void*, TExpToken& column) {
        outer->ReadSourceColumnValue(column);
      },
      static_cast<LocaleId>(outer->Prepared.Options.LocaleID));
  Run.SubQueryMatches = cursor.GetRecordCount();
  // The filter's cost is known once it holds its first tested value.
  if (!Run.SubQueryPlanWritten && GetWantPlan()) WriteSubQueryPlan(inToken);
}

void TDataQuery::ReadSubQueryValues() {
  if (Run.SubQueryValuesRead) return;
  Run.SubQueryValuesRead = true;
  const TResultField& only = *Prepared.ResultFields.front();
  Run.SubQueryValuesHeld = expvalue::IsIntegerType(only.ResultType.DataType) &&
                           ReadIntegerValues(*ResultCursor, only.ResultNumber,
                                             only.ResultType.DataType, Run.SubQueryValues,
                                             Run.SubQueryHoldsNull);
  if (Run.SubQueryValuesHeld) {
    MakeValueBits(Run.SubQueryValues, Run.SubQueryBits, Run.SubQueryLowest);
  }
}

const std::vector<int64_t>* TDataQuery::HeldIntegerValues(TExpToken& inToken, bool& holdsNull) {
  holdsNull = false;
  if (ResultCursor == nullptr || Prepared.ResultFields.empty()) return nullptr;
  ReadSubQueryValues();
  if (!Run.SubQueryValuesHeld) return nullptr;
  // The plan says what a test of the held values says.
  if (!Run.SubQueryPlanWritten && GetWantPlan()) WriteSubQueryPlan(inToken);
  holdsNull = Run.SubQueryHoldsNull;
  return &Run.SubQueryValues;
}

void TDataQuery::WriteSubQueryPlan(const TExpToken& inToken) {
  Run.SubQueryPlanWritten = true;
  TPlanWriter plan(*this);
  plan.Section("Sub-Query Execution");
  if (Run.SubQueryFilter == nullptr) {
    plan.Condition(&inToken, std::string("is ") + TPlanWriter::LevelWord(2) +
                                 " and will be answered from the " +
                                 std::to_string(Run.SubQueryValues.size()) +
                                 " values of the sub-query held in memory");
    return;
  }
  const TFilter& filter = *Run.SubQueryFilter;
  // The filter was made with no tested value yet: its cost is estimated again for the
  // value it now holds.
  if (filter.Expression != nullptr && ResultCursor != nullptr) {
    ResultCursor->EvaluateFilterToken(filter.Expression, true);
  }
  const int64_t cost = filter.Expression != nullptr ? filter.Expression->EstimatedCost : 0;
  plan.Condition(&inToken, std::string(filter.Rewritten ? "has been rewritten and is " : "is ") +
                               TPlanWriter::LevelWord(filter.OptimizeLevel) +
                               " and is estimated to cost " + std::to_string(cost) +
                               " bytes per candidate row");
}

}  // namespace vizara
