/*
 * Decides from the prepared query whether a candidate row's sort columns can be produced on their
 * own, then produces them in two ways. CompareLead makes only the first key field straight from
 * the source record, and Build fills a row with the collected ORDER BY columns for when that gives
 * no decision. Both read the source tables' current record buffers and NullRow flags, so the
 * sources must still stand on the candidate. The constructor settles the columns and their offsets
 * once; the description of the lead key is made on first use and kept.
 */
#include "engine/sql/order_probe.h"

#include <algorithm>
#include <cstring>

#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/index_format.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/column_copy.h"

namespace vizara {

namespace {

bool PlainColumn(const TResultField& column) {
  if (column.AggregateExpression || column.AggregateKind != kAggregateNone ||
      column.Expression == nullptr || column.ResultType.DataType == kTypeBlob) {
    return false;
  }
  const uint8_t kind = column.Expression->Kind;
  return kind == kKindColumn || kind == kKindConstant;
}

}  // namespace

TOrderProbe::TOrderProbe(TDataQuery& query, TResultRows& rows) : Query(query), Rows(rows) {
  if (!query.Parsed().HasOrderBy || query.Parsed().OrderByItems.empty()) return;
  // The whole select list is tested, not just the ORDER BY columns, because one column that must
  // be evaluated for every row rules the probe out.
  for (const auto& column : query.Prepared.ResultFields) {
    if (!PlainColumn(*column)) return;
  }
  // The key holds as many ORDER BY columns as the result's primary index does.
  const std::size_t count =
      std::min<std::size_t>(query.Parsed().OrderByItems.size(), kMaxIndexKeyFields - 1);
  // Collected locally so that a return half way leaves the member empty and Usable() false, never
  // a key with columns missing.
  std::vector<TColumn> columns;
  for (std::size_t i = 0; i < count; ++i) {
    const uint16_t number = query.Prepared.OrderByColumns[i];
    const auto& results = query.Prepared.ResultFields;
    // Column number 0 matches nothing, so an ORDER BY item without a result column turns the probe
    // off.
    const auto found = std::find_if(results.begin(), results.end(), [number](const auto& column) {
      return number != 0 && column->ResultNumber == number;
    });
    if (found == results.end()) return;
    TColumn column{found->get(), TColumnCopy::SourceOf(query, **found)};
    PlaceCopiedField(query, column);
    columns.push_back(column);
  }
  Columns = std::move(columns);
}

// A copied column whose bytes go from field to field as they are: both fields plain
// (no calculated field to refresh on the row, no pseudo field of a record header).
void TOrderProbe::PlaceCopiedField(TDataQuery& query, TColumn& column) {
  TDataCursor* result = query.ResultCursor;
  // Each early return leaves SourceOffset at -1, which sends Build to TColumnCopy::Copy and makes
  // PrepareLead refuse the column.
  if (column.Source == nullptr || result == nullptr || result->HasCalcFields) return;
  const FieldDescriptor* source =
      column.Source->Cursor->GetTableFieldDef(column.Field->Expression->FieldNumber);
  const FieldDescriptor& target = result->GetFieldDef(column.Field->ResultNumber);
  if (source == nullptr || source->FieldNumber <= 0 || target.FieldNumber <= 0 ||
      source->Calculated != 0 || target.Calculated != 0 ||
      source->PhysicalSize != target.PhysicalSize) {
    return;
  }
  column.SourceOffset = source->Offset;
  column.RowOffset = target.Offset;
  column.Size = source->PhysicalSize;
}

// Does no bounds check of its own; Build makes it first. With SourceOffset 10 and Size 4, the null
// flag is byte 10 and the value bytes 11 to 14.
void TOrderProbe::CopyField(const TColumn& column, TRecord& row) {
  const TSourceTable& source = *column.Source;
  const std::size_t size = std::size_t(column.Size);
  uint8_t* to = row.Data.data() + column.RowOffset;
  const TRecord* from = source.NullRow ? nullptr : source.RecordBuffer.get();
  const uint8_t* at = from != nullptr ? from->Data.data() + column.SourceOffset : nullptr;
  if (at != nullptr && at[0] != 0) {
    std::memcpy(to + 1, at + 1, size);
    to[0] = 1;
  } else {
    // A NULL gets zeroed value bytes, whatever the source record holds behind its cleared flag.
    std::memset(to + 1, 0, size);
    to[0] = 0;
  }
}

void TOrderProbe::Build(TRecord& row) {
  for (const TColumn& column : Columns) {
    TResultField& field = *column.Field;
    TSourceTable* source = column.Source;
    if (source == nullptr) {
      Query.EvaluateOverSource(field.Expression.get());
      Rows.StoreValue(row, field.ResultNumber, field.ResultType, *field.Expression);
      continue;
    }
    const TRecord* from = source->NullRow ? nullptr : source->RecordBuffer.get();
    // The extra 1 is the null flag: offset 10 and size 4 need a record of at least 15 bytes. A
    // source without a record needs no such room, as CopyField then writes NULL.
    if (column.SourceOffset >= 0 &&
        std::size_t(column.RowOffset) + 1 + std::size_t(column.Size) <= row.Data.size() &&
        (from == nullptr ||
         std::size_t(column.SourceOffset) + 1 + std::size_t(column.Size) <= from->Data.size())) {
      CopyField(column, row);
      continue;
    }
    TColumnCopy::Copy(*Query.ResultCursor, row, field, *source);
  }
}

bool TOrderProbe::PrepareLead(const TKeyDescription& keys) {
  // The answer is kept by the description's address. LeadUsable is cleared before the tests, so a
  // refusal is remembered as well as a success.
  if (LeadFor == &keys) return LeadUsable;
  LeadFor = &keys;
  LeadUsable = false;
  if (Columns.empty() || keys.IsPhysicalOrder() || keys.IsTextIndex() || keys.KeyFieldCount < 1 ||
      keys.KeyFields[0] == nullptr) {
    return false;
  }
  const TColumn& column = Columns.front();
  if (column.Source == nullptr || column.SourceOffset < 0 ||
      keys.KeyFieldNumbers[0] != int16_t(column.Field->ResultNumber)) {
    return false;
  }
  // The result's field, read at its place in the source record: the copy moves its
  // bytes unchanged, so the key made there is the key the row would have.
  LeadField = *keys.KeyFields[0];
  if (int32_t(LeadField.PhysicalSize) != column.Size || LeadField.FieldNumber <= 0) return false;
  LeadField.Offset = uint16_t(column.SourceOffset);
  Lead = keys;
  Lead.KeyFieldCount = 1;
  // Lead points at this object's own LeadField, which must therefore keep its place and content
  // while Lead is in use.
  Lead.KeyFields[0] = &LeadField;
  Lead.KeyUnique = 1;
  const int32_t length = 1 + GetKeyFieldSize(LeadField);
  // A lead longer than the whole key could not be compared as a prefix of it.
  if (length > keys.KeyLength) return false;
  Lead.KeyLength = uint16_t(length);
  LeadUsable = true;
  return true;
}

int TOrderProbe::CompareLead(const TKeyDescription& keys, const uint8_t* last,
                             const ErrorContext& context) {
  if (!PrepareLead(keys)) return 0;
  const TColumn& column = Columns.front();
  const TSourceTable& source = *column.Source;
  const TRecord* from = source.NullRow ? nullptr : source.RecordBuffer.get();
  if (from == nullptr ||
      std::size_t(column.SourceOffset) + 1 + std::size_t(column.Size) > from->Data.size()) {
    return 0;
  }
  // When the number routine declines the field, the general key builder makes the same one-field
  // key.
  if (!BuildNumberKeyField(LeadField, from->Data.data(), LeadKey.data())) {
    BuildKey(Lead, from->Data.data(), int32_t(from->Data.size()), LeadKey.data(), context);
  }
  // Only the lead's bytes are compared, so 0 means a tie on the first field and says nothing of
  // the fields after it.
  return CompareKeys(keys, LeadKey.data(), last, Lead.KeyLength);
}

}  // namespace vizara
