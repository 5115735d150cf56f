// TOrderProbe: the ORDER BY columns of a candidate row alone, for a TOP n whose rows
// are kept in order as they come. Once n rows are kept, most candidates sort after
// the last of them and are dropped unseen; their key is made from these columns
// (the result's primary key is the ORDER BY columns and the record ID), so the rest
// of the row need not be built for them.
//
// The probe serves only a select list of plain columns and constants: leaving a
// column unevaluated for a dropped row then changes nothing a caller could see (no
// error of an expression is skipped, no BLOB is opened). An ORDER BY column that
// TColumnCopy serves is copied field to field.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/cursor/index_keys.h"
#include "engine/sql/data_query.h"
#include "engine/sql/result_rows.h"

namespace vizara {

class TOrderProbe {
 public:
  TOrderProbe(TDataQuery& query, TResultRows& rows);

  bool Usable() const { return !Columns.empty(); }
  // Fills the row (initialised by the caller) with the ORDER BY columns only, as the
  // whole row would hold them.
  void Build(TRecord& row);
  // How the candidate's first key field sorts against that of `last`, a key of the
  // result's primary index (keys): its key bytes are made straight from the source
  // record, without a row. 0 when they are equal or the field is not copied so: then
  // the whole key decides.
  int CompareLead(const TKeyDescription& keys, const uint8_t* last, const ErrorContext& context);

 private:
  struct TColumn {
    TResultField* Field = nullptr;
    // The source table the column is copied from (TColumnCopy), else nullptr.
    TSourceTable* Source = nullptr;
    // Where a copied column lies in the source record and in the row (its null flag,
    // then Size bytes): the copy is the field's bytes, as TColumnCopy writes them.
    int32_t SourceOffset = -1;
    int32_t RowOffset = -1;
    int32_t Size = 0;
  };

  static void PlaceCopiedField(TDataQuery& query, TColumn& column);
  static void CopyField(const TColumn& column, TRecord& row);

  // The description of the first key field alone as it lies in the source record,
  // made for the result's key description `LeadFor` (null: none made yet).
  bool PrepareLead(const TKeyDescription& keys);

  TDataQuery& Query;
  TResultRows& Rows;
  std::vector<TColumn> Columns;
  const TKeyDescription* LeadFor = nullptr;
  bool LeadUsable = false;
  TKeyDescription Lead;
  FieldDescriptor LeadField;
  std::array<uint8_t, kKeyBufferSize> LeadKey{};
};

}  // namespace vizara
