// TResultTable: the table of a canned SELECT result (or of SELECT INTO), made at the
// end of preparation: one field per result column in result order, the hidden count
// and sum columns behind AVG and STDDEV, a primary index that gives the result its
// order, and a "GroupBy" or "Distinct" index that grouping and DISTINCT find their
// rows through. It also opens the target: a new temporary table in the session's
// private folder for a plain SELECT, the named table for SELECT INTO.
#pragma once

#include <vector>

#include "engine/core/field_descriptor.h"
#include "engine/core/index_format.h"
#include "engine/sql/data_query.h"

namespace vizara {

class TResultTable {
 public:
  explicit TResultTable(TDataQuery& query);

  // Opens the target, builds the definition and creates and opens the table.
  void CreateResultTable();

 private:
  void OpenResultTarget();
  void BuildFields();
  void AddHiddenColumns();
  void BuildIndexes();
  void BuildPrimaryFromDriver(IndexDescriptor& primary);
  int32_t BlobBlockSize() const;

  TDataQuery& Query;
  std::vector<FieldDescriptor> Fields;
  std::array<IndexDescriptor, kIndexSlotCount> Indexes{};
  int32_t SecondaryCount = 0;
};

}  // namespace vizara
