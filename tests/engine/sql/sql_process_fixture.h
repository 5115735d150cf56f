// A database in a temporary folder for tests that start other processes: the parent
// makes it before any child starts and closes it again, so that it holds no file open
// when it forks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/query_statement.h"
#include "platform/byte_codec.h"
#include "tests/engine/core/lock_waits.h"
#include "tests/engine/sql/sql_rows.h"
#include "tests/support/temp_dir.h"

namespace vizara::test {

class SqlProcessFixture : public ::testing::Test {
 protected:
  // shortLockWaits: a lock wait that must fail fails at once.
  explicit SqlProcessFixture(bool shortLockWaits = true) : ShortLockWaits(shortLockWaits) {}

  void SetUp() override {
    if (ShortLockWaits) ShortenTableLockWaits(*engine);
    engine->Startup("vizara.lck");
  }
  void TearDown() override { engine->Shutdown(); }

  // Opens the database, hands it and a statement on it to make, and closes it again.
  void MakeDatabase(const std::function<void(TDataDirectory&, TQueryStatement&)>& make) {
    TDataSession session(*engine);
    TDataDirectory* directory = session.OpenDirectory("", dir.str(), false, false, false);
    {
      TQueryStatement statement(*directory);
      make(*directory, statement);
    }
    session.CloseAllDirectories();
  }

  // Runs a statement that must succeed.
  static void Run(TQueryStatement& statement, const std::string& text) {
    ASSERT_EQ(RunStatement(statement, text).Code, 0) << text;
  }

  // Appends rows 1..count to the table, in one transaction, with the row's number in
  // its first field (an integer) and the other fields left empty.
  static void AppendNumbered(TDataDirectory& directory, const std::string& table,
                             int32_t count) {
    TDataCursor cursor(directory, false);
    cursor.SetTableName(table);
    cursor.OpenCursor();
    directory.StartTransaction(false, nullptr);
    std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
    for (int32_t i = 1; i <= count; ++i) {
      cursor.InitRecord(*record);
      uint8_t value[4];
      PutI32(value, i);
      cursor.SetFieldValue(1, *record, value, false, false);
      cursor.AppendRecord(*record, false, true, false, false, false);
    }
    directory.Commit(false, true, false);
  }

  TempDir dir;
  TStandaloneEngine engine;

 private:
  bool ShortLockWaits;
};

}  // namespace vizara::test
