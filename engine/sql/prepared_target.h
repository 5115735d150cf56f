// TPreparedTarget: the table a statement defines, changes or maintains, or the new
// table of a canned result, as preparation set it up: the database it lies in, an
// unopened cursor on it and, for the definition statements, the field and index
// descriptors they write. The statement's runs use it as prepared; only ALTER TABLE's
// preparation adds what it learns from the table (StructureChanged).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/core/field_descriptor.h"
#include "engine/core/index_format.h"

namespace vizara {

class TDataCursor;
class TDataDirectory;
class TDataQuery;
class TDataSession;

struct TPreparedTarget {
  TPreparedTarget();
  ~TPreparedTarget();
  TPreparedTarget(const TPreparedTarget&) = delete;
  TPreparedTarget& operator=(const TPreparedTarget&) = delete;

  // Directory and an unopened Cursor for that table of the query's database (a path
  // part names another database); an empty name gives a canned result's new table in
  // the session's private directory. Gives back an earlier target first.
  void Open(TDataQuery& query, std::string_view tableName);
  // Frees Cursor and gives back a database Open opened; never raises.
  void Release(TDataSession& session);

  // The statement's own database or one the session keeps open; not owned here.
  TDataDirectory* Directory = nullptr;
  std::unique_ptr<TDataCursor> Cursor;
  std::vector<FieldDescriptor> FieldDescriptors;
  // Slot 0 the primary index, then the secondary ones; slot 31 is never used here.
  std::array<IndexDescriptor, kIndexSlotCount> IndexDescriptors{};
  int32_t SecondaryIndexCount = 0;
  IndexDescriptor TextIndexDescriptor{};
  bool StructureChanged = false;
  // Directory was opened for this target and counts it as a user.
  bool DirectoryOpened = false;
};

}  // namespace vizara
