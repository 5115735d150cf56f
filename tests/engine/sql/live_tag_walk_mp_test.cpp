// Processes move rows between the keys of an index while others walk a live result
// in the index's order: every row nobody moves comes exactly once, with its own key,
// in every walk, whether the walker holds the table's read lock over each read or
// trusts the change counters it last read.
//
// VIZARA_WALK_SECONDS sets how long the processes run (default 4).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/sql/query_statement.h"
#include "tests/engine/core/child_process.h"
#include "tests/engine/sql/change_campaign.h"
#include "tests/engine/sql/sql_process_fixture.h"
#include "tests/engine/sql/statement_link.h"

namespace vizara {
namespace {

using test::ChildChannel;
using test::ChildProcess;

constexpr int32_t kRows = 240;
constexpr int32_t kOwners = 4;  // owner 0's rows stand still
constexpr int32_t kTags = 6;

class LiveTagWalkTest : public test::SqlProcessFixture {
 protected:
  void SetUp() override {
    test::SqlProcessFixture::SetUp();
    MakeDatabase([](TDataDirectory&, TQueryStatement& statement) {
      Run(statement, "CREATE TABLE m (id INTEGER, own INTEGER, tag INTEGER, hits INTEGER, "
                     "PRIMARY KEY (id))");
      Run(statement, "CREATE INDEX m_tag ON m (tag)");
      Run(statement, "START TRANSACTION");
      for (int32_t id = 1; id <= kRows; ++id)
        Run(statement, "INSERT INTO m VALUES (" + std::to_string(id) + ", " +
                           std::to_string(id % kOwners) + ", " + std::to_string(id % kTags) +
                           ", 0)");
      Run(statement, "COMMIT");
    });
  }
};

int Seconds() {
  const char* text = std::getenv("VIZARA_WALK_SECONDS");
  return text != nullptr && *text != 0 ? std::atoi(text) : 4;
}

TEST_F(LiveTagWalkTest, RowsNobodyMovesComeOnceInEveryLiveWalk) {
  const std::string path = dir.str();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds());
  std::vector<std::unique_ptr<ChildProcess>> children;
  // Movers: owners 1 to 3 move their rows between tags, one by one and in groups, and
  // count hits on rows of every owner.
  for (int32_t owner = 1; owner < kOwners; ++owner) {
    children.push_back(std::make_unique<ChildProcess>([path, owner, until](ChildChannel& channel) {
      TDataSession session(*DataEngine());
      TDataDirectory* directory = session.OpenDirectory("", path, false, false, false);
      int result = 0;
      {
        test::TStatementLink link(*directory);
        std::mt19937 random(uint32_t(owner) * 7919u);
        channel.Send('r');
        while (std::chrono::steady_clock::now() < until) {
          const int kind = int(random() % 10);
          if (kind < 6) {
            const int32_t id = owner + kOwners * int32_t(random() % (kRows / kOwners));
            link.Run("UPDATE m SET tag = ? WHERE id = ?", {int32_t(random() % kTags), id});
          } else if (kind < 8) {
            link.Run("UPDATE m SET tag = ? WHERE own = ? AND tag = ?",
                     {int32_t(random() % kTags), owner, int32_t(random() % kTags)});
          } else {
            link.Run("UPDATE m SET hits = hits + 1 WHERE tag = ?", {int32_t(random() % kTags)});
          }
        }
      }
      session.CloseAllDirectories();
      return result;
    }));
  }
  // Walkers: two hold the read lock over each read, two trust their counters.
  for (const bool strict : {true, false, true, false}) {
    children.push_back(std::make_unique<ChildProcess>([path, strict, until](ChildChannel& channel) {
      TDataSession session(*DataEngine());
      session.SetStrictChangeDetection(strict);
      TDataDirectory* directory = session.OpenDirectory("", path, false, false, false);
      int result = 0;
      {
        test::TStatementLink link(*directory);
        channel.Send('r');
        int walks = 0;
        while (result == 0 && std::chrono::steady_clock::now() < until) {
          const auto rows = link.Select("SELECT id, own, tag FROM m WHERE tag >= ? ORDER BY tag",
                                        {0}, true);
          if (!rows) continue;
          ++walks;
          std::map<int32_t, int32_t> still;
          for (const std::string& row : *rows) {
            const auto v = test::changes::Numbers(row);
            if (v[1] != 0) continue;
            if (!still.emplace(int32_t(v[0]), int32_t(v[2])).second) {
              std::fprintf(stderr, "walk %d (%s): row %d twice\n", walks,
                           strict ? "strict" : "counters", int(v[0]));
              result = 1;
            }
          }
          for (int32_t id = kOwners; id <= kRows; id += kOwners) {
            const auto it = still.find(id);
            if (it == still.end() || it->second != id % kTags) {
              std::fprintf(stderr, "walk %d (%s): row %d %s\n", walks, strict ? "strict" : "counters",
                           int(id), it == still.end() ? "missed" : "with another tag");
              result = 1;
            }
          }
          if (result != 0) {
            std::string order;
            for (const std::string& row : *rows) order += " " + row;
            std::fprintf(stderr, "the walk read:%s\n", order.c_str());
          }
        }
      }
      session.CloseAllDirectories();
      return result;
    }));
  }
  for (auto& child : children) ASSERT_EQ(child->Receive(), 'r');
  for (auto& child : children) EXPECT_EQ(child->Wait(), 0);
}

}  // namespace
}  // namespace vizara
