// A change made to a table by another process: the forked child opens the table on an
// engine of its own and runs the change on a cursor of it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "tests/engine/cursor/cursor_fixture.h"

namespace vizara::test {

// The exit status for the child: 0 when the change was made, 2 when one of its
// assertions failed, 1 when it threw. exclusive: the cursor opens the table alone (a
// change of its structure).
inline int ChangeTableInChild(const std::string& folder, const std::string& table,
                              const std::function<void(TDataCursor&)>& change,
                              bool exclusive = false) {
  // The child inherits the parent's failures so far: only its own count.
  const ::testing::TestResult* result =
      ::testing::UnitTest::GetInstance()->current_test_info()->result();
  const int before = result->total_part_count();
  auto failedHere = [&] {
    for (int i = before; i < result->total_part_count(); ++i) {
      if (result->GetTestPartResult(i).failed()) return true;
    }
    return false;
  };
  try {
    TStandaloneEngine engine;
    StartTestEngine(*engine);
    {
      TDataSession session(*engine);
      TDataDirectory* directory = session.OpenDirectory("", folder, false, false, false);
      {
        TDataCursor cursor(*directory, false);
        cursor.SetTableName(table);
        cursor.Exclusive = exclusive;
        cursor.OpenCursor();
        change(cursor);
        if (failedHere()) return 2;
      }
      session.CloseAllDirectories();
    }
    engine->Shutdown();
    return 0;
  } catch (...) {
    return 1;
  }
}

}  // namespace vizara::test
