// TColumnCopy: a result column that is a bare column of a source table, of a
// fixed-size type stored alike in the table and the result (the integers, FLOAT, the
// dates and times), goes into a result row as the field's bytes, copied from the
// table's current row. Evaluating the column and storing its value comes to the same
// bytes, through the evaluator and a conversion that has nothing to convert. INSERT ...
// SELECT copies such columns into the target's records by the same rule.
//
// A text column of a plain string field, going into a string field of the same size
// that changes no letter case, is copied as the store of its value writes it (its text
// up to the terminator, within the field's room, trailing blanks dropped, empty text
// NULL): PlanCopiedColumns takes those too (SourceOf with texts).
#pragma once

#include "engine/sql/data_query.h"

namespace vizara {

class TColumnCopy {
 public:
  // The source table the column is copied from, or nullptr when it is evaluated; text
  // columns only when texts is set (their bytes are not the stored field's as they are).
  static TSourceTable* SourceOf(TDataQuery& query, const TResultField& column,
                                bool texts = false);
  // Copies the column from source's current row (NULL on a row of NULLs of an OUTER
  // join, as the column reads there) into the result row.
  static void Copy(TDataCursor& result, TRecord& row, const TResultField& column,
                   TSourceTable& source);
  // The field descriptors of a copy, looked up once for a run of rows: the source's
  // field (nullptr when it has none) and the result's, as Copy looks them up.
  struct TFields {
    const TDataCursor* SourceCursor = nullptr;
    const FieldDescriptor* From = nullptr;
    const FieldDescriptor* To = nullptr;
  };
  // Copy with the descriptors held in fields, looked up again when the source table's
  // cursor is not the one they were looked up on.
  static void Copy(TDataCursor& result, TRecord& row, const TResultField& column,
                   TSourceTable& source, TFields& fields);

  // Whether a stored field's value goes from one record image into another field as its
  // bytes: a fixed-size type stored as it is read, of one type and size on both sides.
  static bool StoredAlike(const FieldDescriptor& from, const FieldDescriptor& to);
  // Copies a field's NULL flag and bytes from one image into the other (a NULL as
  // zeros), as reading the value and storing it writes them, for two fields
  // StoredAlike. False, with nothing written, when either lies outside its image.
  static bool CopyBytes(const FieldDescriptor& from, const TRecord& source,
                        const FieldDescriptor& to, TRecord& target);
  // Whether a plain string field's text goes into the other field as CopyText writes it.
  static bool TextAlike(const FieldDescriptor& from, const FieldDescriptor& to);
  // Writes the text of one field into the other as storing its value would, for two
  // fields TextAlike. False, with nothing written, when either lies outside its image.
  static bool CopyText(const FieldDescriptor& from, const TRecord& source,
                       const FieldDescriptor& to, TRecord& target);
};

}  // namespace vizara
