/*
 * Turns the current source rows into records of the result cursor and folds those records into
 * groups. BuildRow fills one record; with grouping, AccumulateGroupRow adds it to its group's
 * record, using the hidden count and sum columns that TResultTable makes for AVG and STDDEV. A
 * complete group then goes through FinishGroupRow, then FillAggregateExpressions, which reads the
 * finished values, while AddRunningSums needs the groups in result order. Values pass between
 * these steps through the record fields themselves, so until it is finished a group's AVG field
 * holds a total and its STDDEV field a sum of squares. The scratch cells are shared by the methods
 * and hold a value only until the next read into them.
 */
#include "engine/sql/result_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/core/data_file.h"
#include "engine/core/data_types.h"
#include "engine/core/field_convert.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_evaluator.h"
#include "engine/sql/column_copy.h"
#include "platform/bcd.h"
#include "platform/exceptions.h"
#include "platform/byte_codec.h"
#include "platform/locale.h"

namespace vizara {

namespace {

// Room for any stored value but a string, and for a string's conversion.
constexpr std::size_t kValueRoom = 1024;

// Goes through unsigned arithmetic because signed overflow is undefined in C++: the largest int64
// plus 1 comes out as the smallest.
int64_t WrapAdd64(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

int32_t WrapAdd32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Adds the new value into the running one (both of the column's type).
void AddValues(uint8_t type, uint8_t scale, uint8_t* running, const uint8_t* value) {
  switch (type) {
    case kTypeDate:
    case kTypeInteger:
    case kTypeTime:
      PutI32(running, WrapAdd32(GetI32(running), GetI32(value)));
      break;
    // The operands are added as unsigned and the sum is cut back to 16 bits, so 32767 + 1 gives
    // -32768.
    case kTypeSmallInt:
      PutI16(running, static_cast<int16_t>(static_cast<uint16_t>(GetI16(running)) +
                                           static_cast<uint16_t>(GetI16(value))));
      break;
    case kTypeWord:
      PutU16(running, static_cast<uint16_t>(GetU16(running) + GetU16(value)));
      break;
    case kTypeLargeInt:
      PutI64(running, WrapAdd64(GetI64(running), GetI64(value)));
      break;
    case kTypeFloat:
    case kTypeTimestamp:
      PutF64(running, GetF64(running) + GetF64(value));
      break;
    // Decimals are added as integers counting ten-thousandths, 1.25 being 12500, then written back
    // at the column's scale.
    case kTypeBCD:
      CurrToBCDValue(scale, running, WrapAdd64(BCDValueToCurr(running), BCDValueToCurr(value)));
      break;
    // A type with no addition leaves the running value as it was.
    default:
      break;
  }
}

// Negative, 0 or positive as the new value sorts before, with or after the running one.
int CompareValues(uint8_t type, LocaleId locale, const uint8_t* value, const uint8_t* running) {
  // Compares instead of subtracting, so values far apart cannot overflow. A NaN is neither smaller
  // nor larger and gives 0, so it never replaces a running value.
  auto sign = [](auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); };
  switch (type) {
    case kTypeString:
      return LocaleCompareStr(locale, reinterpret_cast<const char*>(value),
                              reinterpret_cast<const char*>(running), 0, false);
    case kTypeSmallInt: return sign(GetI16(value), GetI16(running));
    case kTypeWord:
    case kTypeBoolean: return sign(GetU16(value), GetU16(running));
    case kTypeDate:
    case kTypeInteger:
    case kTypeTime: return sign(GetI32(value), GetI32(running));
    case kTypeLargeInt: return sign(GetI64(value), GetI64(running));
    case kTypeFloat:
    case kTypeTimestamp: return sign(GetF64(value), GetF64(running));
    case kTypeBCD: return sign(BCDValueToCurr(value), BCDValueToCurr(running));
    // Reading 8 bytes is within bounds because ReadInto gives each cell at least 9, zero filled
    // beyond the field's value.
    default: return std::memcmp(value, running, 8);
  }
}

// True for columns whose value is folded row by row. An expression over aggregates is left out, as
// it is computed from the group's record by FillAggregateExpressions.
bool IsAggregateColumn(const TResultField& column) {
  return column.AggregateKind != kAggregateNone && !column.AggregateExpression;
}

}  // namespace

// The result cursor is dereferenced here, so the result table must have been created and opened
// before this object is made.
TResultRows::TResultRows(TDataQuery& query) : Query(query), Cursor(*query.ResultCursor) {}

// Tells whether the groups need work after folding. COUNT, MIN, MAX and plain sums are complete
// once the last row is folded in.
bool TResultRows::HasFinishingWork(const TDataQuery& query) {
  const TParsedStatement& parsed = query.Parsed();
  return parsed.HasAvg || parsed.HasStdDev || parsed.HasRunSum || parsed.HasAggregateExpressions;
}

TResultRows::TCell TResultRows::Read(TRecord& row, uint16_t number) {
  TCell cell;
  ReadInto(row, number, cell);
  return cell;
}

void TResultRows::ReadInto(TRecord& row, uint16_t number, TCell& cell) {
  const FieldDescriptor& field = Cursor.GetFieldDef(number);
  // The cell gets at least 8 bytes and one spare zero: a 4-byte integer gets 9. The minimum covers
  // the fixed-width readers and the spare byte ends a text that fills its field. Assigning also
  // clears what the previous value left in a reused cell.
  cell.Bytes.assign(std::max<std::size_t>(field.PhysicalSize, 8) + 1, 0);
  bool isNull = true;
  Cursor.GetFieldValue(number, row, cell.Bytes.data(), isNull);
  cell.IsNull = isNull;
}

void TResultRows::Write(TRecord& row, uint16_t number, const TCell& cell) {
  Cursor.SetFieldValue(number, row, cell.IsNull ? nullptr : cell.Bytes.data(), false, false);
}

void TResultRows::WriteBlob(TRecord& row, uint16_t number, const TExpToken& value) {
  // Text, including a blob of subtype 22, is measured up to its first zero byte but never past
  // DataSize: a size of 10 holding abc and a zero writes 3 bytes. Other blobs are written at their
  // full DataSize, zeros included.
  const bool text = value.DataType == kTypeString ||
                    (value.DataType == kTypeBlob && value.SubType == 22);
  int32_t size = value.DataSize;
  if (text) size = static_cast<int32_t>(strnlen(reinterpret_cast<const char*>(value.Value()),
                                                static_cast<std::size_t>(std::max(size, 0))));
  int32_t opened = 0;
  Cursor.OpenBlob(number, row, 2, false, true, opened, false);
  if (size > 0) Cursor.WriteBlob(number, row, 0, value.Value(), size, false);
}

bool ConvertForField(uint8_t type, uint16_t size, uint8_t scale, const FieldDescriptor& field,
                     uint8_t* buffer) {
  if (type != field.DataType) {
    return ConvertFieldValue(type, size, scale, field.DataType, field.PhysicalSize,
                             field.PhysicalDecimals, buffer);
  }
  // Values already of the field's type stay as they are, except a decimal whose places, held in
  // the low bits of its second byte, differ from the field's.
  if (type != kTypeBCD || (buffer[1] & kBCDPlacesMask) == field.PhysicalDecimals) return true;
  int64_t currency = 0;
  if (!TryBCDValueToCurr(buffer, currency)) return false;
  // The amount has four places, so only fields with fewer need rounding. With 2 places the unit is
  // 100: 1.2350 is 12350, the rest 50 is half a unit, and 12300 + 100 gives 1.24. The remainder
  // keeps the sign of the amount, so -1.2350 becomes -1.24.
  if (field.PhysicalDecimals < 4) {
    int64_t unit = 1;
    for (int i = field.PhysicalDecimals; i < 4; ++i) unit *= 10;
    const int64_t rest = currency % unit;
    currency -= rest;
    const int64_t step = rest * 2 >= unit ? unit : (rest * 2 <= -unit ? -unit : 0);
    // Rounding up next to the int64 limit can overflow, which counts as a failed conversion.
    if (__builtin_add_overflow(currency, step, &currency)) return false;
  }
  // A number that the decimal format cannot take raises here; it is turned into False so that
  // callers handle a single kind of failure.
  try {
    CurrToBCDValue(field.PhysicalDecimals, buffer, currency);
  } catch (const EMathError&) {
    return false;
  }
  return true;
}

// Tries the cheapest way first: NULL, blob, direct store, and last a converted copy in Scratch.
// The token itself is never changed, because conversion works in place on the copy.
void TResultRows::StoreValue(TRecord& row, uint16_t number, const TColumnType& type,
                             const TExpToken& value) {
  if (value.IsNull != 0) {
    Cursor.SetFieldValue(number, row, nullptr, false, false);
    return;
  }
  if (type.DataType == kTypeBlob) {
    WriteBlob(row, number, value);
    return;
  }
  const FieldDescriptor& field = Cursor.GetFieldDef(number);
  // Both the declared size and the room behind the value must cover the field, since the cursor is
  // handed the value's own bytes. Strings may be shorter than the field and decimals may have
  // another scale, so both take the longer way.
  if (value.DataType == field.DataType && value.DataType != kTypeString &&
      value.DataType != kTypeBCD && value.DataType != kTypeBlob &&
      value.DataSize >= field.PhysicalSize &&
      value.ValueCapacity() >= field.PhysicalSize) {
    // A value of the field's own type and size needs no conversion: the field takes its
    // bytes as they are, not through a copy padded for converting.
    Cursor.SetFieldValue(number, row, value.Value(), false, false);
    return;
  }
  const std::size_t size = std::max<std::size_t>(value.DataSize, field.PhysicalSize);
  std::vector<uint8_t>& buffer = Scratch;
  // Zero filling ends a string and pads short values. The minimum room is there because a
  // conversion in place can need more bytes than the value had, as when a number becomes text.
  buffer.assign(std::max(size + 1, kValueRoom), 0);
  // Copies no more than the token really holds, even where DataSize claims more.
  std::memcpy(buffer.data(), value.Value(),
              std::min<std::size_t>(static_cast<std::size_t>(std::max(value.DataSize, 0)),
                                    static_cast<std::size_t>(value.ValueCapacity())));
  // A value that does not convert is stored as NULL; the row is kept and no error is raised.
  if (!ConvertForField(value.DataType, static_cast<uint16_t>(std::max(value.DataSize, 0)),
                       value.Scale, field, buffer.data())) {
    Cursor.SetFieldValue(number, row, nullptr, false, false);
    return;
  }
  Cursor.SetFieldValue(number, row, buffer.data(), false, false);
}

void TResultRows::StoreCount(TRecord& row, const TResultField& column, int32_t count) {
  TCell cell;
  cell.IsNull = false;
  cell.Bytes.assign(8, 0);
  // The width follows the column's result type, and AccumulateGroupRow reads the count back by the
  // same test, so the two must change together.
  if (column.ResultType.DataType == kTypeLargeInt) {
    PutI64(cell.Bytes.data(), count);
  } else {
    PutI32(cell.Bytes.data(), count);
  }
  Write(row, column.ResultNumber, cell);
}

// Built at first use and then only read. It is a 32-bit 1, matching the integer type the hidden
// count columns are created with.
const TResultRows::TCell& TResultRows::OneCell() {
  if (One.IsNull) {
    One.Bytes.assign(8, 0);
    PutI32(One.Bytes.data(), 1);
    One.IsNull = false;
  }
  return One;
}

// Stores the starting values of one row for a non-NULL argument. The caller has dealt with NULL
// already, which is why a count is simply 1 here.
void TResultRows::StoreAggregateValue(TRecord& row, const TResultField& column, TExpToken& value) {
  switch (column.AggregateKind) {
    case kAggregateCount:
      StoreCount(row, column, 1);
      return;
    case kAggregateStdDev: {
      // STDDEV spreads a value over three columns: 3 puts 3 in the sum column, 9 in the result
      // column and 1 in the count column. A separate token is used so that the evaluated argument
      // keeps its own type and value.
      TExpToken number;
      const double x = ValueAsFloat(value.DataType, value.Value());
      number.DataType = kTypeFloat;
      number.SetFloatValue(x);
      StoreValue(row, column.SumColumn, {kTypeFloat, 0, 8, 0}, number);
      number.SetFloatValue(x * x);
      StoreValue(row, column.ResultNumber, column.ResultType, number);
      Write(row, column.CountColumn, OneCell());
      return;
    }
    default:
      StoreValue(row, column.ResultNumber, column.ResultType, value);
      // The result column of AVG holds the total until FinishGroupRow divides it by this count.
      if (column.AggregateKind == kAggregateAvg) Write(row, column.CountColumn, OneCell());
      return;
  }
}

bool TResultRows::CopiesWholeRow() {
  if (WholeCopy != TWholeCopy::kUnknown) return WholeCopy == TWholeCopy::kYes;
  // The answer is set to no in advance, so each early return below is remembered and the check is
  // not repeated for later rows.
  WholeCopy = TWholeCopy::kNo;
  const std::vector<TSourceTable*>& copiedColumns = Query.Plan.CopiedColumns;
  const auto& columns = Query.Prepared.ResultFields;
  if (columns.empty() || copiedColumns.size() != columns.size()) return false;
  std::vector<TCopiedColumn> copies;
  copies.reserve(columns.size());
  for (std::size_t at = 0; at < columns.size(); ++at) {
    TSourceTable* source = copiedColumns[at];
    // One column that is not a plain copy, or whose source has no cursor, sends the whole row
    // through the general way in BuildRow.
    if (source == nullptr || source->Cursor == nullptr) return false;
    TCopiedColumn copy;
    copy.Column = columns[at].get();
    copy.Source = source;
    copy.Fields.SourceCursor = source->Cursor.get();
    copy.Fields.From = source->Cursor->GetTableFieldDef(copy.Column->Expression->FieldNumber);
    // The pointer is kept for all later rows, so the cursor's field descriptors must stay in place
    // while this object is in use.
    copy.Fields.To = &Cursor.GetFieldDef(copy.Column->ResultNumber);
    if (copy.Fields.From == nullptr) return false;
    copies.push_back(copy);
  }
  // Handed over only when every column has passed, so CopyWholeRow never meets a partial list.
  Copies = std::move(copies);
  WholeCopy = TWholeCopy::kYes;
  return true;
}

void TResultRows::CopyWholeRow(TRecord& row) {
  // The copies TColumnCopy::Copy makes, with what it looks up for each column settled
  // once; a column whose cursor changed, or whose field lies outside its record, goes
  // through Copy itself.
  for (TCopiedColumn& copy : Copies) {
    TSourceTable& source = *copy.Source;
    const TRecord* from = source.NullRow ? nullptr : source.RecordBuffer.get();
    if (from == nullptr) {
      // The row of NULLs of an outer join, as Copy stores it.
      Cursor.SetFieldValue(copy.Column->ResultNumber, row, nullptr, false, false);
      continue;
    }
    if (copy.Fields.SourceCursor == source.Cursor.get() && copy.Fields.From != nullptr) {
      const FieldDescriptor& field = *copy.Fields.From;
      const bool copied = field.DataType == kTypeString
                              ? TColumnCopy::CopyText(field, *from, *copy.Fields.To, row)
                              : TColumnCopy::CopyBytes(field, *from, *copy.Fields.To, row);
      if (copied) continue;
    }
    TColumnCopy::Copy(Cursor, row, *copy.Column, source, copy.Fields);
  }
  // Runs once after the last column is stored, so it sees the complete row.
  Cursor.CalcFields(row);
}

void TResultRows::BuildRow(TRecord& row) {
  if (CopiesWholeRow()) {
    CopyWholeRow(row);
    return;
  }
  const std::vector<TSourceTable*>& copiedColumns = Query.Plan.CopiedColumns;
  if (CopiedFields.size() < copiedColumns.size()) CopiedFields.resize(copiedColumns.size());
  // The position advances on both the copied and the computed way; otherwise later columns would
  // be matched with another column's source table and descriptors.
  std::size_t at = 0;
  for (const auto& column : Query.Prepared.ResultFields) {
    TSourceTable* copied = at < copiedColumns.size() ? copiedColumns[at] : nullptr;
    if (copied != nullptr) {
      TColumnCopy::Copy(Cursor, row, *column, *copied, CopiedFields[at++]);
      continue;
    }
    ++at;
    // Left unset for now: the aggregates it refers to are not known until the group is finished.
    if (column->AggregateExpression) continue;
    if (column->AggregateKind == kAggregateNone) {
      Query.EvaluateOverSourceRows(column->Expression.get());
      StoreValue(row, column->ResultNumber, column->ResultType, *column->Expression);
      continue;
    }
    // COUNT(*) counts the row whatever it contains, so nothing is evaluated.
    if (column->CountAll) {
      StoreCount(row, *column, 1);
      continue;
    }
    TExpToken* argument = column->Expression->GetArgument(0);
    if (argument == nullptr) {
      StoreCount(row, *column, 1);
      continue;
    }
    // Only the argument is evaluated over the source row, not the aggregate call around it. COUNT
    // over 5, NULL and 7 thus stores 1, 0 and 1, which fold to 2.
    Query.EvaluateOverSourceRows(argument);
    if (argument->IsNull != 0) {
      // A NULL counts as no value, so that a group of NULLs counts 0; every other
      // aggregate of it stays NULL, as the record starts.
      if (column->AggregateKind == kAggregateCount) StoreCount(row, *column, 0);
      continue;
    }
    StoreAggregateValue(row, *column, *argument);
  }
}

// The row must come from BuildRow, whose starting values are what gets folded. The group's record
// is read and written back column by column, and a NULL in it means that no value has arrived yet.
void TResultRows::AccumulateGroupRow(TRecord& row, TRecord& group) {
  const auto locale = static_cast<LocaleId>(Query.Prepared.Options.LocaleID);
  for (const auto& column : Query.Prepared.ResultFields) {
    if (!IsAggregateColumn(*column)) continue;
    const uint16_t number = column->ResultNumber;
    TCell& value = ValueCell;
    ReadInto(row, number, value);
    // Skips the hidden count and sum as well, so a NULL does not weigh in an average: 4, NULL and
    // 8 give a total of 12 and a count of 2.
    if (value.IsNull) continue;
    TCell& running = RunningCell;
    ReadInto(group, number, running);
    const uint8_t type = column->ResultType.DataType;
    switch (column->AggregateKind) {
      case kAggregateCount:
        // The row counts 1 for a value, 0 for a NULL (BuildRow).
        if (type == kTypeLargeInt) {
          PutI64(running.Bytes.data(), WrapAdd64(running.IsNull ? 0 : GetI64(running.Bytes.data()),
                                                 GetI64(value.Bytes.data())));
        } else {
          PutI32(running.Bytes.data(), WrapAdd32(running.IsNull ? 0 : GetI32(running.Bytes.data()),
                                                 GetI32(value.Bytes.data())));
        }
        break;
      case kAggregateMin:
      case kAggregateMax: {
        const int order = running.IsNull ? 0 : CompareValues(type, locale, value.Bytes.data(),
                                                              running.Bytes.data());
        // The first value is always taken; after that only a strictly smaller or larger one, so
        // among values that compare equal the earliest stays.
        const bool take = running.IsNull ||
                          (column->AggregateKind == kAggregateMin ? order < 0 : order > 0);
        if (take) running.Bytes = value.Bytes;
        break;
      }
      // Totals of sums, averages and running sums, and the squares of STDDEV, all add up here;
      // only their finishing differs.
      default:
        if (running.IsNull) {
          running.Bytes = value.Bytes;
        } else {
          AddValues(type, column->ResultType.Scale, running.Bytes.data(), value.Bytes.data());
        }
        break;
    }
    running.IsNull = false;
    Write(group, number, running);
    if (column->AggregateKind == kAggregateStdDev) {
      // The same two cells are read again for the hidden columns. This works because the running
      // value has already been written to the group, so the write above must stay before this
      // read.
      TCell& sum = RunningCell;
      ReadInto(group, column->SumColumn, sum);
      TCell& add = ValueCell;
      ReadInto(row, column->SumColumn, add);
      if (!add.IsNull) {
        if (sum.IsNull) {
          sum = add;
        } else {
          AddValues(kTypeFloat, 0, sum.Bytes.data(), add.Bytes.data());
        }
        Write(group, column->SumColumn, sum);
      }
    }
    if (column->AggregateKind == kAggregateAvg || column->AggregateKind == kAggregateStdDev) {
      TCell& count = RunningCell;
      ReadInto(group, column->CountColumn, count);
      // Adds 1 and not the row's own count cell: the record stands for one source row, and NULL
      // arguments have already been skipped.
      PutI32(count.Bytes.data(), WrapAdd32(count.IsNull ? 0 : GetI32(count.Bytes.data()), 1));
      count.IsNull = false;
      Write(group, column->CountColumn, count);
    }
  }
}

// Replaces the totals with the final values in the same fields, so it may run only once per group;
// a second run would divide an average again.
void TResultRows::FinishGroupRow(TRecord& group) {
  for (const auto& column : Query.Prepared.ResultFields) {
    if (column->AggregateKind != kAggregateAvg && column->AggregateKind != kAggregateStdDev) {
      continue;
    }
    TCell& value = ValueCell;
    ReadInto(group, column->ResultNumber, value);
    // A group without any value keeps NULL as its average or deviation.
    if (value.IsNull) continue;
    TCell& countCell = RunningCell;
    ReadInto(group, column->CountColumn, countCell);
    const int32_t count = countCell.IsNull ? 0 : GetI32(countCell.Bytes.data());
    uint8_t* v = value.Bytes.data();
    if (column->AggregateKind == kAggregateAvg) {
      switch (column->ResultType.DataType) {
        case kTypeDate:
        case kTypeInteger:
        case kTypeTime:
          // Integer averages drop the fraction: 7 over 2 gives 3 and -7 over 2 gives -3. The
          // guards avoid division by zero and the one quotient that does not fit, INT32_MIN by -1.
          PutI32(v, count == 0 || (GetI32(v) == INT32_MIN && count == -1) ? 0 : GetI32(v) / count);
          break;
        case kTypeLargeInt:
          PutI64(v, count == 0 ? 0 : GetI64(v) / count);
          break;
        case kTypeFloat:
        case kTypeTimestamp:
          PutF64(v, count == 0 ? 0.0 : GetF64(v) / count);
          break;
        case kTypeBCD: {
          const int64_t total = BCDValueToCurr(v);
          // Rounds to the nearest ten-thousandth: a total of 10 over 3 rows is 100000 / 3, so
          // 33333 or 3.3333. The column's scale is applied afterwards.
          const int64_t quotient =
              count == 0 ? 0
                         : static_cast<int64_t>(std::llround(static_cast<double>(total) / count));
          CurrToBCDValue(column->ResultType.Scale, v, quotient);
          break;
        }
        default:
          break;
      }
    } else {
      // Overwrites the cell that held the count, which has already been copied into a local.
      TCell& sumCell = RunningCell;
      ReadInto(group, column->SumColumn, sumCell);
      const double s = sumCell.IsNull ? 0.0 : GetF64(sumCell.Bytes.data());
      const double q = GetF64(v);
      double result = 0;
      // Sample deviation from the sums: for 2, 4 and 6 the sum is 12 and the squares 56, so (56 -
      // 144 / 3) / 2 is 4 and the result 2. The local called mean is the squared sum over the
      // count, not the average. A single value gives 0, and the floor at 0 keeps a rounding error
      // from reaching the square root as a negative number.
      if (count > 1) {
        const double mean = s * s / count;
        result = std::sqrt(std::max(0.0, (q - mean) / (count - 1)));
      }
      PutF64(v, result);
    }
    Write(group, column->ResultNumber, value);
  }
}

void TResultRows::FillAggregateExpressions(TRecord& group) {
  for (const auto& column : Query.Prepared.ResultFields) {
    if (!column->AggregateExpression) continue;
    // Evaluated against the group's own record, so averages and deviations must already be final
    // there.
    Query.EvaluateOverResult(column->Expression.get(), group);
    StoreValue(group, column->ResultNumber, column->ResultType, *column->Expression);
  }
}

void TResultRows::AddRunningSums(TRecord& group) {
  const std::size_t count = Query.Prepared.ResultFields.size();
  // Grows at the first group only; the totals must survive from one group to the next.
  if (Running.size() < count) Running.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const TResultField& column = *Query.Prepared.ResultFields[i];
    if (column.AggregateKind != kAggregateRunSum) continue;
    TCell value = Read(group, column.ResultNumber);
    TCell& running = Running[i];
    if (value.IsNull) {
      // A NULL group shows the total so far: 10, NULL and 5 become 10, 10 and 15. NULLs before the
      // first value stay NULL.
      if (!running.IsNull) Write(group, column.ResultNumber, running);
      continue;
    }
    if (running.IsNull) {
      // The first value is its own running sum and is already in the record, so nothing is
      // written.
      running = value;
      continue;
    }
    AddValues(column.ResultType.DataType, column.ResultType.Scale, running.Bytes.data(),
              value.Bytes.data());
    Write(group, column.ResultNumber, running);
  }
}

}  // namespace vizara
