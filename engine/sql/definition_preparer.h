// TDefinitionPreparer: turns the parse records of CREATE TABLE, CREATE INDEX and
// ALTER TABLE into the field and index descriptors their executors hand to the
// cursor. Column names are resolved here, so that a definition naming an unknown
// column fails at preparation, at its place in the statement, before any file changes.
//
// Invariants: FieldDescriptors never holds more than the field limit, no slot past the
// index slots is written, and no index gets more key fields than a descriptor holds;
// a statement that would break one is refused first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/field_descriptor.h"
#include "engine/core/index_format.h"

namespace vizara {

class TDataQuery;
class TDataCursor;
class TCreateField;
class TCreateIndex;
class TExpToken;

class TDefinitionPreparer {
 public:
  explicit TDefinitionPreparer(TDataQuery& query) : Query(query) {}

  void PrepareCreateTable();
  void PrepareCreateIndex();
  void PrepareAlterTable();

 private:
  void ResetDescriptors();
  // The cursor settings under which the definitions are read: an exclusive open of
  // the real table.
  void SetReadSettings(TDataCursor& cursor);
  void FillField(FieldDescriptor& field, const TCreateField& definition) const;
  // numbered: the index numbers fields by their position (a new table) instead of by
  // the stored number.
  void FillIndex(IndexDescriptor& index, const TCreateIndex& definition,
                 const std::vector<FieldDescriptor>& fields, bool byPosition) const;
  void FillTextIndex(const std::vector<FieldDescriptor>& fields, bool byPosition);
  int16_t ResolveColumn(const std::string& name, const TExpToken* token,
                        const std::vector<FieldDescriptor>& fields, bool byPosition) const;
  void CheckKeyFieldCount(const TCreateIndex& definition) const;
  // extra: the column that would go past the limit.
  void CheckFieldCount(std::size_t count, const TCreateField& extra) const;
  void AlterColumns(int16_t highestNumber);
  void AlterPrimaryIndex();
  [[noreturn]] void RaiseAt(int32_t line, int32_t column, const std::string& message) const;

  TDataQuery& Query;
};

}  // namespace vizara
