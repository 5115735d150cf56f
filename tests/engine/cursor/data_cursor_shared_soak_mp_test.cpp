// A soak of eight processes posting into two shared tables with the default settings:
// each appends, modifies (key fields and BLOBs) and deletes rows it finds by key
// first, checks now and then that every index of a table walks in order both ways
// and holds exactly its records, and writes down what it committed. Afterwards every
// committed row must be there once with its content, and no post may have failed nor
// any locate landed on another record.
//
// The suite runs a short soak. A long one is run by hand, for example five minutes:
//   VIZARA_SOAK_SECONDS=300 ./build/cursor_data_cursor_shared_soak_mp_test
// Each process reports its figures on the standard error.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "tests/engine/core/child_process.h"
#include "tests/engine/cursor/ledger_workload.h"
#include "tests/support/temp_dir.h"
#include "platform/false_warnings.h"

namespace vizara {
namespace {

using test::ChildChannel;
using test::ChildProcess;

constexpr int kProcesses = 8;
constexpr int kTables = 2;
constexpr int kShortSoakSeconds = 20;
constexpr int kOperationsBetweenChecks = 250;

int SoakSeconds() {
  const char* text = std::getenv("VIZARA_SOAK_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : kShortSoakSeconds;
}

std::string TableName(int table) { return "Ledger" + std::to_string(table); }

std::string JournalPath(const std::string& folder, int table, int owner) {
  return folder + "/journal-" + std::to_string(table) + "-" + std::to_string(owner) + ".txt";
}

class SharedSoakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine->Startup("vizara.lck");
    TDataSession session(*engine);
    TDataDirectory* directory = session.OpenDirectory("", dir.str(), false, false, false);
    for (int table = 0; table < kTables; ++table) {
      TDataCursor creator(*directory, false);
      creator.SetTableName(TableName(table));
      test::CreateWith(creator, test::LedgerDef(true));
    }
    session.CloseAllDirectories();
  }
  void TearDown() override { engine->Shutdown(); }

  test::TempDir dir;
  TStandaloneEngine engine;
};

int RunSoakProcess(const std::string& folder, int owner, int seconds, ChildChannel& channel) {
  TDataSession session(*DataEngine());
  TDataDirectory* directory = session.OpenDirectory("", folder, false, false, false);
  std::vector<std::unique_ptr<TDataCursor>> cursors;
  std::vector<std::unique_ptr<TDataCursor>> checkers;
  std::vector<std::unique_ptr<test::LedgerWriter>> writers;
  for (int table = 0; table < kTables; ++table) {
    for (auto* list : {&cursors, &checkers}) {
      list->push_back(std::make_unique<TDataCursor>(*directory, false));
      list->back()->SetTableName(TableName(table));
      list->back()->OpenCursor();
    }
    writers.push_back(std::make_unique<test::LedgerWriter>(
        *cursors.back(), owner, 7919u * uint32_t(owner) + uint32_t(table), true));
  }
  channel.Receive();
  std::map<uint16_t, int64_t> errors;
  int64_t operations = 0;
  int64_t checks = 0;
  int64_t faults = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    const int table = int(writers[0]->Make.Pick(kTables));
    const uint16_t code = test::CodeOf([&] { writers[std::size_t(table)]->Step(); });
    if (code != 0) ++errors[code];
    ++operations;
    if (operations % kOperationsBetweenChecks == 0) {
      const std::vector<std::string> found =
          test::CheckLedger(*checkers[std::size_t(table)], true, nullptr);
      ++checks;
      if (!found.empty()) {
        ++faults;
        std::fprintf(stderr, "process %d, %s:\n%s", owner, TableName(table).c_str(),
                     test::JoinFaults(found).c_str());
      }
    }
  }
  int64_t wrongRows = 0;
  for (int table = 0; table < kTables; ++table) {
    test::WriteJournal(JournalPath(folder, table, owner), writers[std::size_t(table)]->Rows);
    wrongRows += writers[std::size_t(table)]->WrongRows;
  }
  std::string errorText;
  for (const auto& [code, count] : errors) {
    VZ_FALSE_WARNING_BEGIN("-Wrestrict")
    errorText += " " + std::to_string(code) + "x" + std::to_string(count);
    VZ_FALSE_WARNING_END
  }
  std::fprintf(stderr,
               "soak process %d: %lld operations in %d s, %lld checks, %lld faulty checks, "
               "%lld wrong rows, errors:%s\n",
               owner, static_cast<long long>(operations), seconds, static_cast<long long>(checks),
               static_cast<long long>(faults), static_cast<long long>(wrongRows),
               errorText.empty() ? " none" : errorText.c_str());
  writers.clear();
  checkers.clear();
  cursors.clear();
  session.CloseAllDirectories();
  return errors.empty() && faults == 0 && wrongRows == 0 ? 0 : 1;
}

TEST_F(SharedSoakTest, EightProcessesKeepBothTablesRight) {
  const std::string folder = dir.str();
  const int seconds = SoakSeconds();
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int owner = 1; owner <= kProcesses; ++owner) {
    children.push_back(std::make_unique<ChildProcess>([folder, owner, seconds](ChildChannel& c) {
      return RunSoakProcess(folder, owner, seconds, c);
    }));
  }
  for (auto& child : children) child->Send('g');
  for (std::size_t i = 0; i < children.size(); ++i) {
    EXPECT_EQ(children[i]->Wait(), 0) << "process " << i + 1;
  }
  // Every committed row once, with its content, and every index right.
  TDataSession session(*engine);
  TDataDirectory* directory = session.OpenDirectory("", folder, false, false, false);
  for (int table = 0; table < kTables; ++table) {
    std::map<std::string, test::LedgerRow> rows;
    for (int owner = 1; owner <= kProcesses; ++owner) {
      test::ReadJournal(JournalPath(folder, table, owner), rows);
    }
    TDataCursor checker(*directory, false);
    checker.SetTableName(TableName(table));
    checker.OpenCursor();
    EXPECT_EQ(test::JoinFaults(test::CheckLedger(checker, true, &rows)), "") << TableName(table);
    EXPECT_GT(rows.size(), 0u);
    checker.CloseCursor(false);
  }
  session.CloseAllDirectories();
}

}  // namespace
}  // namespace vizara
