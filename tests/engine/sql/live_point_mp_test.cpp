// A prepared live SELECT that names one row by its key, run again and again while
// another process changes that row: the result refreshed and read again without a new
// run shows the row as the other process left it, and each run gives the row its value
// names then, also where the key's row went and came back in another place of the file.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_types.h"
#include "engine/sql/query_statement.h"
#include "platform/byte_codec.h"
#include "tests/engine/core/child_process.h"
#include "tests/engine/core/lock_waits.h"
#include "tests/engine/sql/sql_process_fixture.h"
#include "tests/engine/sql/sql_rows.h"
#include "tests/support/temp_dir.h"

namespace vizara {
namespace {

using test::ChildChannel;
using test::ChildProcess;

constexpr int32_t kRows = 60;

class LivePointProcessTest : public test::SqlProcessFixture {
 protected:
  void SetUp() override {
    test::SqlProcessFixture::SetUp();
    MakeDatabase([](TDataDirectory&, TQueryStatement& statement) {
      auto run = [&](const std::string& text) { Run(statement, text); };
      run("CREATE TABLE t (id INTEGER, name VARCHAR(8), PRIMARY KEY (id))");
      run("START TRANSACTION");
      for (int32_t i = 1; i <= kRows; ++i) {
        run("INSERT INTO t VALUES (" + std::to_string(i) + ", 'n" + std::to_string(i) + "')");
      }
      run("COMMIT");
    });
  }
};

std::vector<std::string> RunWith(TQueryStatement& statement, int32_t key, TDataCursor*& cursor) {
  FieldDescriptor descriptor;
  descriptor.DataType = kTypeInteger;
  descriptor.PhysicalSize = 4;
  descriptor.Offset = 0;
  const std::vector<FieldDescriptor> descriptors{descriptor};
  std::vector<uint8_t> record(5, 0);
  record[0] = 1;
  PutI32(record.data() + 1, key);
  std::string plan;
  cursor = nullptr;
  statement.Execute(cursor, TStatementParams{descriptors, record, nullptr}, false, plan);
  if (cursor == nullptr) return {"no cursor"};
  return test::ReadRows(*cursor);
}

TEST_F(LivePointProcessTest, RunsAndRereadsSeeTheOtherProcessesChanges) {
  const std::string path = dir.str();
  // Round 1: row 6 renamed, 4 gone, 99 new. Round 2: row 6 deleted and made again
  // (in another slot), row 7 renamed.
  ChildProcess other([path](ChildChannel& channel) {
    TDataSession session(*DataEngine());
    TDataDirectory* directory = session.OpenDirectory("", path, false, false, false);
    {
      TQueryStatement statement(*directory);
      const std::vector<std::vector<const char*>> rounds = {
          {"UPDATE t SET name = 'x6' WHERE id = 6", "DELETE FROM t WHERE id = 4",
           "INSERT INTO t VALUES (99, 'n99')"},
          {"DELETE FROM t WHERE id = 6", "INSERT INTO t VALUES (6, 'y6')",
           "UPDATE t SET name = 'x7' WHERE id = 7"}};
      for (const auto& round : rounds) {
        if (channel.Receive() != 'g') return 10;
        for (const char* text : round) {
          if (test::RunStatement(statement, text).Code != 0) return 11;
        }
        channel.Send('d');
      }
    }
    session.CloseAllDirectories();
    return 0;
  });
  TDataSession session(*engine);
  TDataDirectory* directory = session.OpenDirectory("", path, false, false, false);
  {
    TQueryStatement point(*directory);
    point.RequestLive = true;
    point.Prepare("SELECT id, name FROM t WHERE id = ?");
    ASSERT_TRUE(point.LiveResult);
    TDataCursor* cursor = nullptr;
    EXPECT_EQ(RunWith(point, 4, cursor), std::vector<std::string>{"4|n4"});
    EXPECT_EQ(RunWith(point, 6, cursor), std::vector<std::string>{"6|n6"});

    other.Send('g');
    ASSERT_EQ(other.Receive(), 'd');
    cursor->Refresh();
    EXPECT_EQ(test::ReadRows(*cursor), std::vector<std::string>{"6|x6"});
    EXPECT_EQ(cursor->GetRecordCount(), 1);
    EXPECT_EQ(RunWith(point, 4, cursor), std::vector<std::string>{});
    EXPECT_EQ(RunWith(point, 99, cursor), std::vector<std::string>{"99|n99"});
    EXPECT_EQ(RunWith(point, 6, cursor), std::vector<std::string>{"6|x6"});

    other.Send('g');
    ASSERT_EQ(other.Receive(), 'd');
    EXPECT_EQ(other.Wait(), 0);
    cursor->Refresh();
    EXPECT_EQ(test::ReadRows(*cursor), std::vector<std::string>{"6|y6"});
    EXPECT_EQ(RunWith(point, 6, cursor), std::vector<std::string>{"6|y6"});
    EXPECT_EQ(cursor->GetRecordCount(), 1);
    EXPECT_EQ(RunWith(point, 7, cursor), std::vector<std::string>{"7|x7"});
    EXPECT_EQ(RunWith(point, kRows + 1, cursor), std::vector<std::string>{});
    EXPECT_EQ(RunWith(point, 6, cursor), std::vector<std::string>{"6|y6"});
  }
  session.CloseAllDirectories();
}

}  // namespace
}  // namespace vizara
