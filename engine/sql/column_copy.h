// TColumnCopy: a result column that is a bare column of a source table, of a
// fixed-size type stored alike in the table and the result (the integers, FLOAT, the
// dates and times), goes into a result row as the field's bytes, copied from the
// table's current row. Evaluating the column and storing its value comes to the same
// bytes, through the evaluator and a conversion that has nothing to convert.
#pragma once

#include "engine/sql/data_query.h"

namespace vizara {

class TColumnCopy {
 public:
  // The source table the column is copied from, or nullptr when it is evaluated.
  static TSourceTable* SourceOf(TDataQuery& query, const TResultField& column);
  // Copies the column from source's current row (NULL on a row of NULLs of an OUTER
  // join, as the column reads there) into the result row.
  static void Copy(TDataCursor& result, TRecord& row, const TResultField& column,
                   TSourceTable& source);
};

}  // namespace vizara
