// Prepared statements that answer from one look into an index, run again and again
// while this process (through another statement) and another process change the
// table between the runs: a point SELECT by key, live and canned, with values that
// hit, miss, are NULL or do not fit the key column, and MIN and MAX of an indexed
// column with NULLs in it. Each run gives what the table holds then, and no run keeps
// the table's read lock: the other process's writes, with short lock waits, go
// through right after each run.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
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

// A row: v (NULL when empty) and name.
struct Row {
  std::optional<int32_t> V;
  std::string Name;
};
using Model = std::map<int32_t, Row>;

std::string VText(const std::optional<int32_t>& v) { return v ? std::to_string(*v) : "NULL"; }

std::string ValuesOf(int32_t id, const Row& row) {
  return "(" + std::to_string(id) + ", " + VText(row.V) + ", '" + row.Name + "')";
}

// The changes of one round, as statements and as their effect on the model. Odd rounds
// are made by the other process, even ones by this one through another statement.
struct Change {
  std::string Text;
  int32_t Id = 0;
  std::optional<Row> After;  // none: the row is deleted
};

std::vector<Change> RoundChanges(int32_t round, const Model& model) {
  std::vector<Change> changes;
  // The rows holding the lowest and highest v go, a new highest and a new lowest
  // come, a NULL takes a v and a v becomes NULL, a key named by the runs is renamed.
  std::optional<int32_t> lowest;
  std::optional<int32_t> highest;
  for (const auto& [id, row] : model) {
    if (!row.V) continue;
    if (!lowest || *row.V < *model.at(*lowest).V) lowest = id;
    if (!highest || *row.V > *model.at(*highest).V) highest = id;
  }
  if (lowest) changes.push_back({"DELETE FROM t WHERE id = " + std::to_string(*lowest), *lowest, {}});
  if (highest && highest != lowest) {
    const Row row{std::nullopt, model.at(*highest).Name};
    changes.push_back(
        {"UPDATE t SET v = NULL WHERE id = " + std::to_string(*highest), *highest, row});
  }
  const int32_t added = 1000 + round;
  const Row high{50000 + round, "h" + std::to_string(round)};
  changes.push_back({"INSERT INTO t VALUES " + ValuesOf(added, high), added, high});
  const int32_t low = 2000 + round;
  const Row small{-round, "l" + std::to_string(round)};
  changes.push_back({"INSERT INTO t VALUES " + ValuesOf(low, small), low, small});
  const int32_t renamed = 5 + round;
  if (model.count(renamed) != 0) {
    Row row = model.at(renamed);
    row.Name = "r" + std::to_string(round);
    changes.push_back({"UPDATE t SET name = '" + row.Name + "' WHERE id = " +
                           std::to_string(renamed),
                       renamed, row});
  }
  return changes;
}

void Apply(Model& model, const std::vector<Change>& changes) {
  for (const Change& change : changes) {
    if (change.After) {
      model[change.Id] = *change.After;
    } else {
      model.erase(change.Id);
    }
  }
}

// One integer parameter, or NULL; large: bound as a 64-bit integer.
struct Param {
  int64_t Number = 0;
  bool Null = false;
  bool Large = false;
};

std::vector<std::string> RunOnce(TQueryStatement& statement, const std::optional<Param>& param) {
  std::vector<FieldDescriptor> descriptors;
  std::vector<uint8_t> record;
  if (param) {
    FieldDescriptor descriptor;
    descriptor.DataType = param->Large ? kTypeLargeInt : kTypeInteger;
    descriptor.PhysicalSize = param->Large ? 8 : 4;
    descriptor.Offset = 0;
    descriptors.push_back(descriptor);
    record.assign(1 + descriptor.PhysicalSize, 0);
    record[0] = param->Null ? 0 : 1;
    if (param->Large) {
      PutLE<int64_t>(record.data() + 1, param->Number);
    } else {
      PutLE<int32_t>(record.data() + 1, static_cast<int32_t>(param->Number));
    }
  }
  TDataCursor* cursor = nullptr;
  std::string plan;
  statement.Execute(cursor, TStatementParams{descriptors, record, nullptr}, false, plan);
  if (cursor == nullptr) return {"no cursor"};
  std::vector<std::string> rows = test::ReadRows(*cursor);
  // A live result read to its end comes back to its first row as well.
  if (!rows.empty()) {
    std::unique_ptr<TRecord> buffer = cursor->MakeRecordBuffer();
    cursor->SetToBegin();
    EXPECT_NE(cursor->GetPriorRecord(buffer.get()), 0);
    EXPECT_EQ(cursor->GetNextRecord(buffer.get()), 0);
  }
  return rows;
}

std::vector<std::string> PointExpected(const Model& model, const Param& param) {
  if (param.Null) return {};
  const auto found = model.find(static_cast<int32_t>(param.Number));
  if (found == model.end() || found->first != param.Number) return {};
  return {std::to_string(found->first) + "|" + VText(found->second.V) + "|" + found->second.Name};
}

std::string EdgeExpected(const Model& model, bool lowest) {
  std::optional<int32_t> best;
  for (const auto& [id, row] : model) {
    if (row.V && (!best || (lowest ? *row.V < *best : *row.V > *best))) best = row.V;
  }
  return VText(best);
}

class LookUpRunsTest : public test::SqlProcessFixture {
 protected:
  void SetUp() override {
    test::SqlProcessFixture::SetUp();
    for (int32_t id = 1; id <= kRows; ++id) {
      Start[id] = Row{id % 7 == 0 ? std::nullopt : std::optional<int32_t>(id * 10),
                      "n" + std::to_string(id)};
    }
    MakeDatabase([this](TDataDirectory&, TQueryStatement& statement) {
      auto run = [&](const std::string& text) { Run(statement, text); };
      run("CREATE TABLE t (id INTEGER, v INTEGER, name VARCHAR(8), PRIMARY KEY (id))");
      run("CREATE INDEX tv ON t (v)");
      run("START TRANSACTION");
      for (const auto& [id, row] : Start) run("INSERT INTO t VALUES " + ValuesOf(id, row));
      run("COMMIT");
    });
  }
  Model Start;
};

constexpr int32_t kRounds = 6;

TEST_F(LookUpRunsTest, EachRunSeesTheLatestChangesAndLeavesTheTableFree) {
  const std::string path = dir.str();
  const Model start = Start;
  ChildProcess other([path, start](ChildChannel& channel) {
    TDataSession session(*DataEngine());
    TDataDirectory* directory = session.OpenDirectory("", path, false, false, false);
    Model model = start;
    int code = 0;
    {
      TQueryStatement statement(*directory);
      for (int32_t round = 1; round <= kRounds && code == 0; ++round) {
        if (channel.Receive() != 'g') {
          code = 10;
          break;
        }
        if (round % 2 == 0) {
          // This process's own statements keep their model in step.
          Apply(model, RoundChanges(round, model));
        } else {
          const std::vector<Change> changes = RoundChanges(round, model);
          for (const Change& change : changes) {
            if (test::RunStatement(statement, change.Text).Code != 0) code = 11;
          }
          Apply(model, changes);
        }
        channel.Send(code == 0 ? 'd' : 'f');
      }
    }
    session.CloseAllDirectories();
    return code;
  });
  TDataSession session(*engine);
  TDataDirectory* directory = session.OpenDirectory("", path, false, false, false);
  {
    TQueryStatement live(*directory);
    live.RequestLive = true;
    live.Prepare("SELECT id, v, name FROM t WHERE id = ?");
    ASSERT_TRUE(live.LiveResult);
    TQueryStatement canned(*directory);
    canned.Prepare("SELECT id, v, name FROM t WHERE id = ?");
    ASSERT_FALSE(canned.LiveResult);
    TQueryStatement lowest(*directory);
    lowest.Prepare("SELECT MIN(v) FROM t");
    TQueryStatement highest(*directory);
    highest.Prepare("SELECT MAX(v) FROM t");
    TQueryStatement changer(*directory);

    Model model = start;
    for (int32_t round = 0; round <= kRounds; ++round) {
      if (round > 0) {
        std::vector<Change> changes = RoundChanges(round, model);
        if (round % 2 == 0) {
          for (const Change& change : changes) {
            ASSERT_EQ(test::RunStatement(changer, change.Text).Code, 0) << change.Text;
          }
        }
        // The other process takes its write lock right after this one's runs.
        other.Send('g');
        ASSERT_EQ(other.Receive(), 'd') << "round " << round;
        Apply(model, changes);
      }
      std::vector<Param> params = {{1}, {7}, {kRows}, {0}, {-1}, {kRows + 1}, {.Null = true},
                                   {1000 + round}, {2000 + round}, {5 + round},
                                   {(int64_t(1) << 32) + 3, false, true}, {3, false, true}};
      for (const auto& [id, row] : model) {
        if (id % 5 == round % 5) params.push_back({id});
      }
      for (const Param& param : params) {
        const std::vector<std::string> expected = PointExpected(model, param);
        // Each value twice in a row, and then live and canned in turn.
        for (TQueryStatement* statement : {&live, &live, &canned, &canned, &live}) {
          ASSERT_EQ(RunOnce(*statement, param), expected)
              << "round " << round << " value " << param.Number << (param.Null ? " NULL" : "")
              << (statement == &live ? " live" : " canned");
        }
      }
      for (int repeat = 0; repeat < 2; ++repeat) {
        EXPECT_EQ(RunOnce(lowest, std::nullopt), std::vector<std::string>{EdgeExpected(model, true)})
            << "round " << round;
        EXPECT_EQ(RunOnce(highest, std::nullopt),
                  std::vector<std::string>{EdgeExpected(model, false)})
            << "round " << round;
      }
    }
  }
  session.CloseAllDirectories();
  EXPECT_EQ(other.Wait(), 0);
}

}  // namespace
}  // namespace vizara
