// What the walk tests change under a walking cursor, through another cursor of this
// process or in a fresh process: records deleted, renamed and appended, on a table of
// the customer layout whose records are numbered by their IDs and named after them.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/cursor/index_keys.h"
#include "tests/engine/cursor/child_change.h"
#include "tests/engine/cursor/cursor_fixture.h"

namespace vizara::test {

struct TWalkRow {
  int32_t Id = 0;
  std::string Name;
  bool operator==(const TWalkRow&) const = default;
};

inline void PrintTo(const TWalkRow& row, std::ostream* out) { *out << row.Id << ":" << row.Name; }

inline TWalkRow WalkRowOf(TDataCursor& cursor, const TRecord& image) {
  TWalkRow row;
  bool isNull = false;
  cursor.GetFieldValue(1, image, &row.Id, isNull);
  char text[21] = {};
  cursor.GetFieldValue(2, image, text, isNull);
  row.Name = isNull ? std::string() : std::string(text);
  return row;
}

inline void AppendNamed(TDataCursor& cursor, const std::string& name) {
  std::unique_ptr<TRecord> image = cursor.MakeRecordBuffer();
  cursor.InitRecord(*image);
  char text[21] = {};
  std::snprintf(text, sizeof text, "%s", name.c_str());
  cursor.SetFieldValue(2, *image, text, false, false);
  cursor.AppendRecord(*image, false, true, false, false, false);
}

// The name a record is given when the table is filled.
inline std::string NameFor(int32_t id) { return "n" + std::to_string(id); }

using TRenames = std::vector<std::pair<int32_t, std::string>>;

// The IDs deleted, the records renamed, and how many records named "new" are appended
// (their IDs follow the last one).
struct TWalkChanges {
  std::set<int32_t> Gone;
  TRenames Renamed;
  int Added = 0;
};

// Through `cursor`, walking its table from the beginning.
inline void ApplyChanges(TDataCursor& cursor, const TWalkChanges& changes) {
  std::unique_ptr<TRecord> image = cursor.MakeRecordBuffer();
  cursor.SetToBegin();
  while (cursor.GetNextRecord(image.get()) == 0) {
    const int32_t id = WalkRowOf(cursor, *image).Id;
    if (changes.Gone.count(id) != 0) {
      ASSERT_EQ(cursor.GetCurRecord(image.get(), true), 0);
      cursor.DeleteRecord(*image, false);
      continue;
    }
    for (const auto& [wanted, name] : changes.Renamed) {
      if (id != wanted) continue;
      ASSERT_EQ(cursor.GetCurRecord(image.get(), true), 0);
      char text[21] = {};
      std::snprintf(text, sizeof text, "%s", name.c_str());
      cursor.SetFieldValue(2, *image, text, false, false);
      cursor.ModifyRecord(*image, true, false, false);
    }
  }
  for (int i = 0; i < changes.Added; ++i) AppendNamed(cursor, "new");
}

// The same in a fresh process, on its own cursor in file order. Exit status 0 on success.
inline int ApplyChangesInChild(const std::string& folder, const std::string& table,
                               const TWalkChanges& changes) {
  return ChangeTableInChild(folder, table, [&](TDataCursor& cursor) {
    cursor.SwitchToIndex(kPhysicalOrderSlot);
    ApplyChanges(cursor, changes);
  });
}

}  // namespace vizara::test
